#pragma once
// The folder a benchmark binary keeps for its whole run (a booted device and
// what the benchmarks wrote into it), removed once the benchmarks are done.
// Main thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <system_error>

#include "bench/interleaved.h"
#include "platform/dispatch/queue.h"

namespace bench {

// Removes `folder` (nothing when empty) once the pool's work has ended.
inline void remove_run_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  platform::dispatch::wait_until_idle();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Runs every registered benchmark, the pairs' sides taking turns
// (run_interleaved), then removes `folder` as the run left it (empty when no
// benchmark made it).
inline int run_and_remove(int argc, char** argv, const std::filesystem::path& folder) {
  const int code = run_interleaved(argc, argv);
  remove_run_folder(folder);
  return code;
}

}  // namespace bench
