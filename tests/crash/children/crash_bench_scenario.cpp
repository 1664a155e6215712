// Deep sleepers for the crash benchmark; see crash_bench_scenario.h.
#include "tests/crash/children/crash_bench_scenario.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/threads.h"

namespace crash_bench {
namespace {

// Bumped once by each thread that reaches the bottom level; start_deep_sleepers yields until it
// reaches `count`.
std::atomic<std::size_t> bench_scenario_parked{0};

// Each level runs the next inside std::call_once, so depth 20 leaves 20 nested call_once frames on
// the stack; the bottom never returns, so every flag stays mid-call.
__attribute__((noinline)) void bench_scenario_descend(std::once_flag* flags, std::size_t level, std::size_t depth) {
  if (level == depth) {
    bench_scenario_parked.fetch_add(1);
    for (;;) pause();  // the child ends by its fault
  }
  std::call_once(flags[level], [&] { bench_scenario_descend(flags, level + 1, depth); });
  // Keeps this level's frame on the stack under the deeper ones.
  asm volatile("" ::: "memory");  // no tail call
}

}  // namespace

void start_deep_sleepers(std::size_t count, std::size_t depth) {
  for (std::size_t i = 0; i < count; ++i) {
    std::thread([i, depth] {
      platform::kernel::set_current_thread_name("bench-sleeper-" + std::to_string(i + 1));
      // Each thread gets its own flags, one per level.
      std::vector<std::once_flag> flags(depth);
      bench_scenario_descend(flags.data(), 0, depth);
    }).detach();
  }
  while (bench_scenario_parked.load() < count) std::this_thread::yield();
}

}  // namespace crash_bench
