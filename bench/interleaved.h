#pragma once
// Runs the registered benchmarks with the pairs' sides taking turns, so a
// burst of load on the machine falls on both sides of a pair. Main thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

// Initialises the library with random interleaving on, then runs every
// benchmark; 1 when the command line had an argument it does not know.
inline int run_interleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
