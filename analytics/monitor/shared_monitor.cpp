// The process-wide monitor: made at the first use with the library version,
// retired by the analytics test reset; support's messages go to it.
#include <atomic>
#include <vector>

#include "analytics/monitor/monitor.h"
#include "analytics/support/library_version.h"
#include "platform/base/thread_safety.h"

namespace analytics {

namespace {

// Monitors live for the process: queued work may still reach one while the
// process ends, so a test reset retires the current one (after its queue ran)
// and the next use makes a new one.
struct SharedMonitorSlot {
  platform::Mutex mutex;
  std::atomic<APMMonitor*> current{nullptr};
  std::vector<APMMonitor*> retired GUARDED_BY(mutex);  // never freed
};

SharedMonitorSlot& sharedMonitorSlot() {
  static auto* s = new SharedMonitorSlot();
  return *s;
}

void sharedMonitorSupportSink(std::int64_t level, std::int64_t messageCode, APMMessage message,
                              const platform::foundation::Array& contexts) {
  APMMonitor::shared().logWithLevel(level, messageCode, message, contexts);
}

// Installed when the program starts, before any support call can log.
[[maybe_unused]] const bool sharedMonitorSinkInstalled = (APMInstallSupportLogSink(&sharedMonitorSupportSink), true);

}  // namespace

APMMonitor& APMMonitor::shared() {
  SharedMonitorSlot& s = sharedMonitorSlot();
  if (APMMonitor* monitor = s.current.load(std::memory_order_acquire)) return *monitor;
  platform::MutexLock lock(s.mutex);
  if (APMMonitor* monitor = s.current.load(std::memory_order_relaxed)) return *monitor;
  auto* monitor = new APMMonitor(APMLibraryVersion());
  s.current.store(monitor, std::memory_order_release);
  return *monitor;
}

void resetSharedMonitorForTesting() {
  SharedMonitorSlot& s = sharedMonitorSlot();
  platform::MutexLock lock(s.mutex);
  APMMonitor* monitor = s.current.exchange(nullptr);
  if (!monitor) return;
  monitor->waitForQueue();
  s.retired.push_back(monitor);
}

}  // namespace analytics
