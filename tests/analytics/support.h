#pragma once
// Shared set-up of the analytics tests: a booted temporary device with chosen
// launch arguments and Info.plist keys, a recorder of monitor calls, and the
// analytics lines of the system log.
// Test thread; the monitor recorder records from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/monitor/monitor.h"
#include "core/logger/logger.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"
#include "platform/os/profile.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "tests/core/fixture.h"

namespace analytics_test {

// One monitor call seen by the test observer.
struct MonitorCall {
  std::int64_t level;
  std::int64_t code;
  std::optional<std::string> message;
  platform::foundation::Array contexts;
};

// Records every monitor call while alive. The monitor calls a copy of the
// observer outside its lock, so a call already under way when the recorder
// goes writes into state the copy keeps alive.
class MonitorRecorder {
 public:
  MonitorRecorder() {
    analytics::APMMonitor::setObserverForTesting([state = state_](std::int64_t level, std::int64_t code,
                                                                  analytics::APMMessage message,
                                                                  const platform::foundation::Array& contexts) {
      std::lock_guard lock(state->mutex);
      state->calls.push_back({level, code, message ? std::optional<std::string>(*message) : std::nullopt, contexts});
    });
  }
  ~MonitorRecorder() { analytics::APMMonitor::setObserverForTesting({}); }
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  std::vector<MonitorCall> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::vector<std::int64_t> codes() const {
    std::vector<std::int64_t> result;
    for (const auto& call : calls()) result.push_back(call.code);
    return result;
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->calls.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<MonitorCall> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A race latch for a hook the product calls (an identifier read, say). Armed
// for `callers`, each arrival waits until that many are inside; disarmed,
// arrivals pass. The waits are hang checks only.
class ArrivalGate {
 public:
  void arm(int callers) {
    std::lock_guard lock(mutex_);
    awaited_ = callers;
    arrived_ = 0;
  }
  void disarm() { arm(0); }
  void arrive() {
    std::unique_lock lock(mutex_);
    if (awaited_ == 0) return;
    ++arrived_;
    inside_.notify_all();
    inside_.wait_for(lock, kHang, [&] { return arrived_ >= awaited_; });
  }
  // Until the first armed arrival is inside.
  bool waitForFirst() {
    std::unique_lock lock(mutex_);
    return inside_.wait_for(lock, kHang, [&] { return arrived_ > 0; });
  }

 private:
  static constexpr std::chrono::seconds kHang{30};
  std::mutex mutex_;
  std::condition_variable inside_;
  int awaited_ = 0;  // under `mutex_`
  int arrived_ = 0;  // under `mutex_`
};

// Every analytics test ends with the dispatch queues drained: work a test
// queued (the shared monitor's printing and saving, the core logger's lines)
// does not run into the next test's device boot. Registered once per binary.
class DrainQueuesAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { platform::dispatch::wait_until_idle(); }
};
inline const bool kQueuesDrainedAfterEachTest = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DrainQueuesAfterEachTest);
  return true;
}();

// The messages of the core logger's system-log records that carry `service`
// (everything after the version text), once the logging queue is drained.
inline std::vector<std::string> loggedLines(const std::string& service = "<DurArudirovizo>") {
  core::GULLoggerWaitForQueue();
  std::vector<std::string> lines;
  for (const auto& record : core_test::system_log_records()) {
    const auto at = record.message.find(service);
    if (at != std::string::npos) lines.push_back(record.message.substr(at));
  }
  return lines;
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Tests that reach the shared monitor without a device. Its queued work ends
// before the test does, and the platform is reset after it: what the monitor
// stored without a device lives only in the preferences' memory, where the
// next test's device would otherwise find it.
class AnalyticsUnbootedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::dispatch::wait_until_idle();
    platform::testing::reset();
  }
};

// Boots a temporary device with the given launch arguments and Info.plist keys.
class AnalyticsDeviceTest : public ::testing::Test {
 protected:
  void boot(std::vector<std::string> arguments = {}, platform::foundation::Dict info = {}) {
    device_.emplace("analytics-test", std::move(info));
    platform::os::DeviceProfile profile;
    profile.launch_arguments = std::move(arguments);
    ASSERT_TRUE(device_->boot({.profile = profile}));
  }
  const platform::testing::TempDevice& device() const { return *device_; }

  std::optional<platform::testing::TempDevice> device_;
};

}  // namespace analytics_test
