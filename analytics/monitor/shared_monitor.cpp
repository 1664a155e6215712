// The process-wide monitor: made at the first use with the library version,
// retired by the analytics test reset; support's messages go to it.
#include <atomic>
#include <vector>

#include "analytics/monitor/monitor.h"
#include "analytics/support/library_version.h"
#include "platform/base/guarded_slot.h"

namespace analytics {

namespace {

// Monitors live for the process: queued work may still reach one while the
// process ends, so a test reset retires the current one (after its queue ran)
// and the next use makes a new one. Every log reads `sharedMonitorCurrent`
// without a lock; the slot's lock serialises making and retiring it.
constinit std::atomic<APMMonitor*> sharedMonitorCurrent{nullptr};

platform::GuardedSlot<std::vector<APMMonitor*>>& sharedMonitorRetired() {  // never freed
  static platform::GuardedSlot<std::vector<APMMonitor*>> slot;
  return slot;
}

void sharedMonitorSupportSink(std::int64_t level, std::int64_t messageCode, APMMessage message,
                              const platform::foundation::Array& contexts) {
  APMMonitor::shared().logWithLevel(level, messageCode, message, contexts);
}

// Installed when the program starts, before any support call can log.
[[maybe_unused]] const bool sharedMonitorSinkInstalled = (APMInstallSupportLogSink(&sharedMonitorSupportSink), true);

}  // namespace

APMMonitor& APMMonitor::shared() {
  if (APMMonitor* monitor = sharedMonitorCurrent.load(std::memory_order_acquire)) return *monitor;
  return sharedMonitorRetired().update([](std::vector<APMMonitor*>&) -> APMMonitor& {
    if (APMMonitor* monitor = sharedMonitorCurrent.load(std::memory_order_relaxed)) return *monitor;
    auto* monitor = new APMMonitor(APMLibraryVersion());
    sharedMonitorCurrent.store(monitor, std::memory_order_release);
    return *monitor;
  });
}

void resetSharedMonitorForTesting() {
  sharedMonitorRetired().update([](std::vector<APMMonitor*>& retired) {
    APMMonitor* monitor = sharedMonitorCurrent.exchange(nullptr);
    if (!monitor) return;
    monitor->waitForQueue();
    retired.push_back(monitor);
  });
}

}  // namespace analytics
