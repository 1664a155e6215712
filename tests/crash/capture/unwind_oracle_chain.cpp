// Call chains built with -O2 -fomit-frame-pointer for the unwinder's oracle
// tests: a probe runs inside a qsort callback (libc) and inside a std::sort
// comparator, so the unwinder must cross frames without frame pointers.
#include "tests/crash/capture/unwind_oracle_chain.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

UnwindOracleProbe g_unwind_oracle_probe = nullptr;
void* g_unwind_oracle_arg = nullptr;
int g_unwind_oracle_calls = 0;

extern "C" int unwind_oracle_compare(const void* a, const void* b) {
  if (g_unwind_oracle_calls++ == 0) g_unwind_oracle_probe(g_unwind_oracle_arg);
  const int x = *static_cast<const int*>(a);
  const int y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

}  // namespace

__attribute__((noinline)) void unwind_oracle_through_qsort(UnwindOracleProbe probe, void* arg) {
  g_unwind_oracle_probe = probe;
  g_unwind_oracle_arg = arg;
  g_unwind_oracle_calls = 0;
  int values[] = {3, 1, 2};
  std::qsort(values, 3, sizeof values[0], unwind_oracle_compare);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void unwind_oracle_through_sort(UnwindOracleProbe probe, void* arg) {
  g_unwind_oracle_calls = 0;
  std::vector<int> values = {5, 3, 9, 1, 7};
  std::sort(values.begin(), values.end(), [&](int a, int b) {
    if (g_unwind_oracle_calls++ == 0) probe(arg);
    return a < b;
  });
  asm volatile("" ::: "memory");
}
