// The reachability checker: status from flags, reports to the delegate, the
// replaceable platform table, and the checker over the platform's reachability.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/logger/utilities_logger.h"
#include "core/network/reachability_checker.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/reachability.h"
#include "platform/os/system.h"
#include "tests/core/fixture.h"

namespace {

using namespace core;
namespace rf = platform::net::reach_flags;
using platform::dispatch::RunLoop;

// implements() returns the constructor flag, which lets one class stand in for both an accepted
// and a refused delegate.
class RecordingReachabilityDelegate : public GULReachabilityDelegate {
 public:
  explicit RecordingReachabilityDelegate(bool conforms = true) : conforms_(conforms) {}
  bool implements() const override { return conforms_; }
  void reachabilityStatusChanged(GULReachabilityChecker&, GULReachabilityStatus status) override {
    statuses.push_back(status);
  }
  // Statuses are kept as ints so tests can compare whole sequences against plain integer lists.
  std::vector<int> statuses;

 private:
  bool conforms_;
};

// A platform table that records its calls and hands the callback to the test.
struct FakeReachabilityApi {
  int created = 0, scheduled = 0, unscheduled = 0, released = 0;
  // The checker hands its callback to the table. It is kept here so the test can fire reports with
  // chosen flags.
  GULReachabilityCallback callback;
  bool failSchedule = false;

  // Every function in the table captures `this`, so the fake must outlive every call the checker
  // makes through it. The tests reset the checker before the fakes go out of scope where that
  // matters.
  GULReachabilityApi api() {
    GULReachabilityApi a;
    a.createWithNameFn = [this](std::string_view) -> GULReachabilityRef {
      ++created;
      // Each create returns a fresh non-null reference, so only the counters tell the calls apart.
      return std::make_shared<int>(0);
    };
    a.setCallbackFn = [this](const GULReachabilityRef&, GULReachabilityCallback cb) {
      callback = std::move(cb);
      return true;
    };
    a.scheduleWithRunLoopFn = [this](const GULReachabilityRef&, RunLoop&) {
      ++scheduled;
      return !failSchedule;
    };
    a.unscheduleFromRunLoopFn = [this](const GULReachabilityRef&, RunLoop&) {
      ++unscheduled;
      return true;
    };
    a.releaseFn = [this](GULReachabilityRef) { ++released; };
    return a;
  }
};

class GULReachabilityCheckerTest : public core_test::CoreDeviceTest {
 protected:
  void SetUp() override {
    boot();
    // Debug level makes the checker's debug messages visible to countMessages.
    GULSetLoggerLevel(GULLoggerLevelDebug);
    delegate_ = std::make_shared<RecordingReachabilityDelegate>();
  }
  // Counts records containing the text anywhere, so a message fragment without its prefix also
  // matches.
  static int countMessages(const std::string& text) {
    GULLoggerWaitForQueue();
    int n = 0;
    for (const auto& r : core_test::system_log_records()) n += r.message.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<RecordingReachabilityDelegate> delegate_;
};

TEST_F(GULReachabilityCheckerTest, StatusFollowsTheFlagBits) {
  struct Case {
    std::uint32_t flags;
    GULReachabilityStatus status;
  };
  // A reachable bit alone gives Wi-Fi and is_wwan turns it into cellular. connection_required
  // means not reachable unless connection_on_traffic or connection_on_demand is set, and
  // intervention_required cancels that. Without the reachable bit the result is always not
  // reachable.
  const std::vector<Case> cases = {
      {rf::reachable, kGULReachabilityViaWifi},
      {rf::reachable | rf::is_wwan, kGULReachabilityViaCellular},
      {rf::reachable | rf::connection_required, kGULReachabilityNotReachable},
      {rf::reachable | rf::connection_required | rf::connection_on_traffic, kGULReachabilityViaWifi},
      {rf::reachable | rf::connection_required | rf::connection_on_traffic | rf::intervention_required,
       kGULReachabilityNotReachable},
      {rf::reachable | rf::connection_required | rf::connection_on_demand | rf::is_wwan, kGULReachabilityViaCellular},
      {0, kGULReachabilityNotReachable},
      {rf::is_wwan | rf::connection_on_traffic, kGULReachabilityNotReachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(GULReachabilityChecker::statusForFlags(c.flags), c.status);
  }
}

TEST_F(GULReachabilityCheckerTest, ReplacedTableReportsOnlyNewStatuses) {
  auto checker = GULReachabilityChecker::initWithReachabilityDelegate(delegate_, "analytics.example.net");
  ASSERT_TRUE(checker);
  FakeReachabilityApi fake;
  checker->setReachabilityApi(fake.api());

  ASSERT_TRUE(checker->start());
  // A second start creates and schedules nothing new, yet logs the monitoring message again; hence
  // the count of 2.
  ASSERT_TRUE(checker->start());
  EXPECT_EQ(fake.created, 1);
  EXPECT_EQ(fake.scheduled, 1);
  EXPECT_TRUE(checker->isActive());
  EXPECT_EQ(countMessages("[GULReachability][I-REA902003] Monitoring the network status"), 2);

  ASSERT_TRUE(fake.callback);
  // The second and the last report repeat the status before them.
  for (std::uint32_t flags : std::vector<std::uint32_t>{rf::reachable,
                                                        rf::reachable | rf::connection_required | rf::connection_on_traffic,
                                                        0, rf::reachable | rf::is_wwan, rf::reachable | rf::is_wwan}) {
    fake.callback(flags);
  }
  EXPECT_EQ(delegate_->statuses, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(checker->reachabilityStatus(), kGULReachabilityViaCellular);
  EXPECT_EQ(countMessages("[I-REA902004] Network status has changed. Code:3, status:Connected"), 1);
  EXPECT_EQ(countMessages("[I-REA902004] Network status has changed. Code:1, status:Disconnected"), 1);

  // Running: the table stays as it is.
  FakeReachabilityApi other;
  // While the checker is running the new table is refused with a log line, and `fake` stays in use
  // until stop.
  checker->setReachabilityApi(other.api());
  EXPECT_EQ(countMessages("[GULReachability][I-REA902000] Cannot change reachability API while reachability is "
                          "running. Call stop first."),
            1);

  checker->stop();
  EXPECT_EQ(fake.unscheduled, 1);
  EXPECT_EQ(fake.released, 1);
  EXPECT_FALSE(checker->isActive());
  // Stopping unschedules and releases the reference once, and resets the status to unknown.
  EXPECT_EQ(checker->reachabilityStatus(), kGULReachabilityUnknown);
  EXPECT_EQ(delegate_->statuses.size(), 3u);  // stop tells nobody

  // Stopped: the table can be replaced, and the first report after a new start always arrives.
  checker->setReachabilityApi(other.api());
  ASSERT_TRUE(checker->start());
  EXPECT_EQ(other.created, 1);
  other.callback(rf::reachable | rf::is_wwan);
  // Since stop reset the status, the same cellular flags are reported again as a change.
  EXPECT_EQ(delegate_->statuses, (std::vector<int>{2, 1, 3, 3}));

  // Going away stops it.
  checker.reset();
  EXPECT_EQ(other.unscheduled, 1);
  EXPECT_EQ(other.released, 1);
}

TEST_F(GULReachabilityCheckerTest, FailedScheduleReleasesTheReference) {
  auto checker = GULReachabilityChecker::initWithReachabilityDelegate(delegate_, "analytics.example.net");
  FakeReachabilityApi fake;
  fake.failSchedule = true;
  checker->setReachabilityApi(fake.api());
  // A schedule failure makes start return false, releases the just-created reference, and never
  // logs that monitoring began.
  EXPECT_FALSE(checker->start());
  EXPECT_FALSE(checker->isActive());
  EXPECT_EQ(fake.released, 1);
  EXPECT_EQ(countMessages("[GULReachability][I-REA902002] Failed to start reachability handle"), 1);
  EXPECT_EQ(countMessages("Monitoring the network status"), 0);
}

TEST_F(GULReachabilityCheckerTest, InvalidHostAndRefusedDelegate) {
  // An empty host gives nullptr and logs that the host is invalid.
  EXPECT_EQ(GULReachabilityChecker::initWithReachabilityDelegate(delegate_, ""), nullptr);
  EXPECT_EQ(countMessages("[GULReachability][I-REA902001] Invalid host specified"), 1);

  auto checker = GULReachabilityChecker::initWithReachabilityDelegate(delegate_, "analytics.example.net");
  auto refused = std::make_shared<RecordingReachabilityDelegate>(false);
  // A delegate whose implements() is false is refused with a log line, and the previous delegate
  // stays set.
  checker->setReachabilityDelegate(refused);
  EXPECT_EQ(countMessages("[GULReachability][I-NET902005] Reachability delegate doesn't conform to Reachability "
                          "protocol."),
            1);
  EXPECT_EQ(checker->reachabilityDelegate().lock(), delegate_);
  // A cleared delegate is accepted.
  checker->setReachabilityDelegate({});
  EXPECT_EQ(checker->reachabilityDelegate().lock(), nullptr);
}

TEST_F(GULReachabilityCheckerTest, PlatformTableReportsAtStartAndOnChanges) {
  platform::os::set_network_state({.wwan = true});
  auto checker = GULReachabilityChecker::initWithReachabilityDelegate(delegate_, "analytics.example.net");
  ASSERT_TRUE(checker->start());
  // The platform table's first report is posted to the main run loop, not delivered inside start.
  EXPECT_TRUE(delegate_->statuses.empty());
  RunLoop::main().run_pending();
  EXPECT_EQ(delegate_->statuses, std::vector<int>{3});  // unprompted, on a steady network

  // Both changes happen before the pump, and both reports are still delivered in order.
  platform::os::set_network_state({.reachable = false});
  platform::os::set_network_state({});
  RunLoop::main().run_pending();
  EXPECT_EQ(delegate_->statuses, (std::vector<int>{3, 1, 2}));

  // Nothing after stop or destruction.
  checker->stop();
  platform::os::set_network_state({.reachable = false});
  // The restart sees an unreachable network, but the checker is destroyed before the run loop is
  // pumped. So neither that report nor the later change reaches the delegate.
  ASSERT_TRUE(checker->start());
  checker.reset();
  platform::os::set_network_state({});
  RunLoop::main().run_pending();
  EXPECT_EQ(delegate_->statuses, (std::vector<int>{3, 1, 2}));
}

}  // namespace
