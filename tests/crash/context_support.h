#pragma once
// Test helpers around the crash reporting context: waiting for its set-up to
// finish and for the work queued on its logging queue. Test thread only.
#include <chrono>
#include <thread>

#include "crash/capture/context.h"

namespace crash_test {

// The set-up's last block marks the context initialised; 30 s only catch a hang.
inline bool wait_for_context_initialized() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!crash::CLSContextIsInitialized() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return crash::CLSContextIsInitialized();
}

// Returns after the writes queued so far and the swaps and compactions those
// writes queued from their own blocks.
inline bool drain_logging_queue() {
  const auto queue = crash::CLSContextLoggingQueue();
  if (!queue) return false;
  queue->sync([] {});
  queue->sync([] {});
  return true;
}

}  // namespace crash_test
