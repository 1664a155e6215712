// crash_child's fault under std::sort, built without frame pointers: the
// comparator faults inside libstdc++'s sort, called from crash_child_outer.
#include <algorithm>
#include <vector>

#include "tests/crash/children/crash_child_faults.h"

namespace {
// Starts true, so the comparator cannot fault before crash_child_sort_fault has set it from its
// own argument.
volatile bool crash_child_sort_dry = true;
volatile int crash_child_sort_calls = 0;
// Read through a volatile pointer, so the compiler must emit the null store rather than drop it.
volatile int* volatile crash_child_sort_null = nullptr;
}  // namespace

extern "C" __attribute__((noinline, no_sanitize("undefined"))) bool crash_child_sort_compare(int a, int b) {
  crash_child_sort_calls = crash_child_sort_calls + 1;
  // Sorting 64 values takes more than 20 comparisons, so in a non-dry run the fault lands inside
  // std::sort.
  if (!crash_child_sort_dry && crash_child_sort_calls == 20) *crash_child_sort_null = a;
  return a < b;
}

extern "C" __attribute__((noinline)) void crash_child_sort_fault(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  crash_child_sort_dry = dry;
  // Reset on every run, so a dry run's calls do not move the fault to a different comparison.
  crash_child_sort_calls = 0;
  std::vector<int> values(64);
  // 37 is odd and so coprime with 64, making the values a shuffled permutation of 0 to 63: i=1
  // gives 37, i=2 gives 10.
  for (int i = 0; i < 64; ++i) values[static_cast<std::size_t>(i)] = (i * 37) % 64;
  std::sort(values.begin(), values.end(), crash_child_sort_compare);
  asm volatile("" ::: "memory");
}
