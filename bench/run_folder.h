#pragma once
// The folder a benchmark binary keeps for its whole run (a booted device and
// what the benchmarks wrote into it), removed once the benchmarks are done.
// Main thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <system_error>

#include "platform/dispatch/queue.h"

namespace bench {

// Removes `folder` (nothing when empty) once the pool's work has ended.
inline void remove_run_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  platform::dispatch::wait_until_idle();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Runs every registered benchmark, as BENCHMARK_MAIN does, then removes
// `folder` as the run left it (empty when no benchmark made it).
inline int run_and_remove(int argc, char** argv, const std::filesystem::path& folder) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_run_folder(folder);
  return 0;
}

}  // namespace bench
