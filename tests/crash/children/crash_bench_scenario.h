#pragma once
// The crash benchmark's scene in the faulting child: sleeping threads parked
// deep in nested calls through libstdc++ and libc. Main thread of the child.
#include <cstddef>

namespace crash_bench {

// Starts `count` threads named "bench-sleeper-<n>", each `depth` nested
// std::call_once levels deep (pthread_once in libc, the once proxy in
// libstdc++), and returns once all of them sleep there for good.
void start_deep_sleepers(std::size_t count, std::size_t depth);

}  // namespace crash_bench
