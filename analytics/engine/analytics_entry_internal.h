#pragma once
// The class-level state of the analytics entry and the queues its source
// files share. Threads: the state's atomics from any thread, its blocks and
// listeners under its mutex (changed and read on the serial queue).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/operation.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/base/thread_safety.h"

namespace analytics::entry_internal {

using platform::foundation::Dict;
using platform::foundation::Value;

inline APMMonitor& analyticsEntryMonitor() { return APMMeasurement::monitor(); }
inline double now() { return platform::dispatch::Clock::current().now_since_1970(); }

// Class-level state of the entry. The load timestamp and the deactivated flag
// are atomics; the blocks and listeners sit under the mutex (they are changed
// on the serial queue, and read there). The operation queue holds the calls
// made before the start: suspended until the start releases it.
struct EntryState {
  EntryState() {
    operations.set_max_concurrent(1);
    operations.set_suspended(true);
  }
  std::atomic<double> loadTimestamp{now()};
  std::atomic<bool> collectionDeactivated{false};
  std::atomic<bool> analyticsEnabled{false};
  std::once_flag startOnce;
  std::once_flag proxyOnce;
  platform::Mutex mutex;
  APMAnalytics::Interceptor interceptor GUARDED_BY(mutex);
  APMAnalytics::OpenURLListener openURLListener GUARDED_BY(mutex);
  std::optional<std::map<std::uint64_t, APMLogEventListener>> listeners GUARDED_BY(mutex);
  std::uint64_t nextListenerID GUARDED_BY(mutex) = 1;
  platform::dispatch::OperationQueue operations{std::string(APMAnalytics::kOperationQueueName)};
};

// The current state, made on first use; a test reset retires it and the next
// use makes a fresh one.
EntryState& state();
platform::dispatch::OperationQueue& operationQueue();
const platform::dispatch::Queue& serialQueue();
// The serial queue's checker.
const platform::dispatch::QueueChecker& serialQueueChecker();
const platform::dispatch::Queue& timestampQueue();

}  // namespace analytics::entry_internal
