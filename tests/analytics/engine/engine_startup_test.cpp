// The engine's start-up and schedule: the wipe rule, the first-open hour,
// creation with an empty app ID, the first-open and app-update events of a
// start, and updateSchedule against an upload double.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/identity/keychain.h"
#include "analytics/support/files.h"
#include "analytics/upload/uploader.h"
#include "platform/dispatch/clock.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"
#include "tests/analytics/engine/engine_support.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
using analytics::APMAnalytics;
using analytics::APMMeasurement;
using analytics_test::EventListenerRecorder;
using analytics_test::MonitorRecorder;
using platform::testing::ManualClock;

// Counts how often one monitor code occurs in the recorded codes, so a test can require an exact
// number of reports and not just that a code was seen.
std::ptrdiff_t startupCountOf(const std::vector<std::int64_t>& codes, std::int64_t code) {
  return std::count(codes.begin(), codes.end(), code);
}

// Each row gives the app ID and four stored or current IDs to shouldWipeDataWithAppID, along with
// the expected answer. If a row fails, the message prints its five inputs, with "-" for an unset
// one.
TEST(AnalyticsEngineRules, WipeRuleTable) {
  struct Case {
    std::optional<std::string> app, g, a, pg, pa;
    bool wipe;
  };
  // Row fields left as none reach the rule as unset optionals. The last row checks that an empty
  // string acts the same as an unset value.
  const std::optional<std::string> none;
  const std::vector<Case> cases{
      {"x", "G1", none, "G2", none, true},   // both Dozada IDs set and different
      {"x", "G1", none, "G1", none, false},  // the same
      {"x", "G1", "A1", "G1", "A2", false},  // the Dozada IDs decide
      {"x", "G1", none, none, "A1", true},   // (1)
      {"x", "G1", "A1", none, "A2", true},   // (2)
      {"x", "G1", "A1", none, "A1", false},  // (2) with equal VeZaz IDs
      {"x", none, "A1", "G1", none, true},   // (3)
      {"", none, "A1", "G1", none, false},   // (3) without an app ID
      {"x", none, none, none, "A1", true},   // (4)
      {"A1", none, none, none, "A1", false}, // (4) with the app ID equal to the stored VeZaz ID
      {"x", none, none, none, none, false},
      {"x", "", "", "", "", false},          // empty texts count as unset
  };
  // The rows are independent, so one failing row does not stop the others from being checked.
  for (const auto& c : cases) {
    EXPECT_EQ(APMMeasurement::shouldWipeDataWithAppID(c.app, c.g, c.a, c.pg, c.pa), c.wipe)
        << c.app.value_or("-") << " " << c.g.value_or("-") << " " << c.a.value_or("-") << " "
        << c.pg.value_or("-") << " " << c.pa.value_or("-");
  }
}

// The result is always strictly later than the input. A time that is exactly on the hour still
// moves a full 3600000 ms forward.
TEST(AnalyticsEngineRules, FirstOpenTimeMovesToTheNextFullHour) {
  constexpr std::int64_t ten = 1599991200000;  // 2020-09-13T10:00:00.000Z
  // The input is exactly on an hour, so the result is ten + 3600000 and not ten itself.
  EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(ten), ten + 3600000);
  // ten + 3599000 is one second before the next hour, and it still rounds to ten + 3600000.
  EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(ten + 3599000), ten + 3600000);
  // Even one millisecond past the hour rounds up to the same next hour.
  EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(ten + 1), ten + 3600000);
}

class AnalyticsEngineStartupTest : public analytics_test::AnalyticsEngineTest {};

TEST_F(AnalyticsEngineStartupTest, AnEmptyAppIDNeverMakesAnEngine) {
  // No engine is made here, so the entry's queue stays suspended. This flag stops TearDown from
  // waiting on that queue.
  entryStarts_ = false;
  boot();
  MonitorRecorder monitor;
  // The empty app ID is refused, and the monitor sees code 23170.
  APMMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt);
  // A second call with the test's real app ID also leaves no shared instance. This shows that the
  // refused empty-ID attempt is not retried or replaced.
  APMMeasurement::initializeSharedInstanceWithAppID(std::string(analytics_test::kTestAppID), true, false, std::nullopt);
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
  // The count must be exactly one, so the second call reports nothing under 23170.
  EXPECT_EQ(startupCountOf(monitor.codes(), 23170), 1);
}

TEST_F(AnalyticsEngineStartupTest, AFirstStartReportsFirstOpenAtTheLoadTime) {
  // The clock is fixed in seconds since 1970 and lands exactly on an hour. This lets the event
  // timestamps and the rounded first-open time be compared exactly.
  auto clock = ManualClock::install(1599991200.0);  // 10:00:00.000
  boot();
  EventListenerRecorder listener;
  APMAnalytics::load();
  APMAnalytics::startWithAppID(std::string(analytics_test::kTestAppID), "fa", analytics_test::startOptions());
  // "_f" and "_e" are expected in this order, and both carry the load time unchanged.
  ASSERT_TRUE(listener.waitFor(2));
  const auto events = listener.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "_f");
  EXPECT_EQ(events[1].name, "_e");
  EXPECT_EQ(events[0].timestamp, 1599991200.0);
  EXPECT_EQ(events[1].timestamp, 1599991200.0);
  // A first open is expected to carry "_pfo" 0, and the engagement event "_et" 1.
  EXPECT_EQ(events[0].parameter("_pfo"), fd::Value(0));
  EXPECT_EQ(events[1].parameter("_et"), fd::Value(1));

  auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  // The attribute arrives in a callback. The promise lets the test thread block until it is
  // called, within the kEngineHang hang limit.
  std::promise<analytics::APMUserAttributeRef> firstOpenTime;
  engine->userAttributeWithName("_fot", [&](analytics::APMUserAttributeRef attribute) {
    firstOpenTime.set_value(attribute);
  });
  auto future = firstOpenTime.get_future();
  ASSERT_EQ(future.wait_for(analytics_test::kEngineHang), std::future_status::ready);
  const auto fot = future.get();
  ASSERT_TRUE(fot);
  // 1599994800000 equals 1599991200000 + 3600000. The load time is exactly on the hour, so the
  // next-hour rule moves it a full hour forward.
  EXPECT_EQ(fot->value()->int64Value(), 1599994800000);  // 11:00
  // The stored "_f" raised the keychain's count of first opens.
  EXPECT_EQ(analytics::APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "org.example.intranet"), "1");
}

TEST_F(AnalyticsEngineStartupTest, AnAppVersionChangeLogsTheUpdateWithThePreviousVersion) {
  // The bundle reports version 1.1, while the persisted config is set to 1.0 before start. This
  // gives the start a version change to detect.
  boot({}, fd::Dict{{"CFBundleShortVersionString", fd::Value("1.1")}});
  analytics::APMPersistedConfig::sharedInstance()->setAppVersion("1.0");
  EventListenerRecorder listener;
  APMAnalytics::startWithAppID(std::string(analytics_test::kTestAppID), "fa", analytics_test::startOptions());
  // At least three events are awaited. "_au" is then searched for by name, so the test does not
  // depend on where it falls among the start's events.
  ASSERT_TRUE(listener.waitFor(3));
  const auto events = listener.events();
  const auto update = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "_au"; });
  ASSERT_NE(update, events.end());
  EXPECT_EQ(update->origin, "auto");
  EXPECT_EQ(update->parameter("_pv"), fd::Value("1.0"));
  // After the start, the persisted version has been moved to the bundle's current version, so the
  // next start would see no change.
  EXPECT_EQ(analytics::APMPersistedConfig::sharedInstance()->appVersion(), "1.1");
}

TEST_F(AnalyticsEngineStartupTest, ADatabaseThatCannotOpenLeavesAnalyticsOffUntilTheNextEnabling) {
  boot();
  const std::filesystem::path folder =
      std::filesystem::path(analytics::APMApplicationSupportPath(APMMeasurement::kDatabaseName)).parent_path();
  // Both attempts of the component start fail to make the database's folder
  // (the store tries twice in each).
  for (int i = 0; i < 4; ++i) {
    platform::testing::fail_next(platform::testing::FileOp::create_directory, folder, EACCES);
  }
  MonitorRecorder monitor;
  EventListenerRecorder listener;
  APMAnalytics::startWithAppID(std::string(analytics_test::kTestAppID), "fa", analytics_test::startOptions());
  // drainEntry only makes sure the start has been handed to the engine. The worker drains below
  // let the component start finish, including its second attempt.
  ASSERT_TRUE(analytics_test::drainEntry());
  auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  // Two drains are needed because work run on the worker can queue more worker work, such as the
  // retried component start.
  for (int i = 0; i < 2; ++i) analytics_test::drainWorker(*engine);
  // A single 23011 is expected even though the start tried twice. No 23012 or 23016 is expected
  // while the folder cannot be made.
  EXPECT_EQ(startupCountOf(monitor.codes(), 23011), 1);
  EXPECT_EQ(startupCountOf(monitor.codes(), 23012), 0);
  EXPECT_EQ(startupCountOf(monitor.codes(), 23016), 0);
  // A failed start leaves the engine turned off, with no database object.
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_EQ(engine->database(), nullptr);

  // By now all four queued faults are used up, so enabling again can make the folder and open the
  // database.
  APMAnalytics::setAnalyticsEnabled(true);
  ASSERT_TRUE(analytics_test::drainEntry());
  analytics_test::drainWorker(*engine);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_EQ(startupCountOf(monitor.codes(), 23016), 1);
  // Re-enabling reports 23016 and 23012 once each. The events held back until now start with the
  // first-open "_f".
  EXPECT_EQ(startupCountOf(monitor.codes(), 23012), 1);
  ASSERT_TRUE(engine->database());
  ASSERT_TRUE(listener.waitFor(2));
  EXPECT_EQ(listener.names()[0], "_f");
}

// The engine's upload with settable answers to the schedule's questions; the
// schedule itself is the real one.
struct ScheduleAnswers {
  // These fields are atomics because the test thread writes them while the engine's worker reads
  // them through the double's overrides.
  std::atomic<bool> hasData{true};
  // This is an absolute time in the same seconds-since-1970 units as the clock's now. 0 makes the
  // schedule report 23025.
  std::atomic<double> next{0};
  // This counts how many times the schedule asked the uploader to end its background task.
  std::atomic<int> terminated{0};
};

// This uploader keeps its real base built from the engine's parts. It only replaces the answers
// the schedule asks for, so it never uploads anything.
class ScheduleDouble : public analytics::APMUploader {
 public:
  ScheduleDouble(analytics::APMUploadParts parts, std::shared_ptr<ScheduleAnswers> answers)
      : APMUploader(std::move(parts)), answers_(std::move(answers)) {}
  bool hasDataToUpload() override { return answers_->hasData; }
  double nextUploadingTime() override { return answers_->next; }
  // This is empty so that a scheduled upload cannot change the answers or the database during the
  // test.
  void uploadData() override {}
  void terminateBackgroundTask() override { ++answers_->terminated; }

 private:
  std::shared_ptr<ScheduleAnswers> answers_;
};

class UploadDouble : public analytics::APMUploadSeam {
 public:
  std::shared_ptr<ScheduleAnswers> answers = std::make_shared<ScheduleAnswers>();
  // Every uploader the engine builds shares the same ScheduleAnswers, so the test's writes reach
  // whichever one the engine holds.
  std::shared_ptr<analytics::APMUploading> makeUploading(analytics::APMUploadParts parts) override {
    return std::make_shared<ScheduleDouble>(std::move(parts), answers);
  }
  void handleAppDidFinishLaunching(const fd::Dict&) override {}
  void logNetworkMessage(std::int64_t, std::int64_t, const std::optional<std::string>&,
                         const std::vector<fd::Value>&) override {}
};

TEST(AnalyticsEngineSchedule, UpdateScheduleAgainstAnUploadDouble) {
  testing::Harness h;
  auto seam = std::make_shared<UploadDouble>();
  // The seam has to be installed before initWithAppID, because the engine builds its uploader
  // through the seam at creation.
  analytics::APMInstallUploadSeam(seam);
  ScheduleAnswers* const upload = seam->answers.get();
  // Deactivated: the engine never starts its components, only its schedule is driven.
  auto engine = APMMeasurement::initWithAppID(std::string(analytics_test::kTestAppID), true, true, std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->network());
  MonitorRecorder monitor;
  // This clears the monitor and runs updateSchedule synchronously on the worker queue. It returns
  // only the calls made by that one run.
  const auto schedule = [&] {
    monitor.clear();
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("AnalyticsEngineTest:2", [&] { engine->updateSchedule(); });
    return monitor.calls();
  };
  const auto codeOf = [](const std::vector<analytics_test::MonitorCall>& calls, std::int64_t code) {
    return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.code == code; }) != calls.end();
  };
  // This is wall-clock time, read once. The expected alarm times below allow 5 s for the time that
  // passes during the test.
  const double now = platform::dispatch::Clock::current().now_since_1970();

  // With no data to upload, the schedule stops at 23024, before looking at upload times.
  upload->hasData = false;
  EXPECT_TRUE(codeOf(schedule(), 23024));
  upload->hasData = true;
  upload->next = 0;
  EXPECT_TRUE(codeOf(schedule(), 23025));
  // Ten minutes ahead of now. The checks below depend on this being the first armed time.
  upload->next = now + 600;
  // The network check only applies when the machine starts offline. The engine then registers
  // itself as the reachability delegate, and the test waits for connectivity before continuing.
  if (!engine->network()->isNetworkConnected()) {
    EXPECT_TRUE(codeOf(schedule(), 23026));
    EXPECT_EQ(engine->network()->reachabilityDelegate(), engine);
    ASSERT_TRUE(h.run_until([&] { return engine->network()->isNetworkConnected(); }));
  }
  // Due in 10 minutes: armed.
  EXPECT_TRUE(codeOf(schedule(), 23028));
  ASSERT_TRUE(engine->alarm().scheduledTimestamp());
  EXPECT_NEAR(*engine->alarm().scheduledTimestamp(), now + 600, 5);
  // An alarm due earlier than the next upload stays.
  upload->next = now + 1200;
  // 23027 reports that an existing alarm is kept because it is due before the later upload at now
  // + 1200.
  EXPECT_TRUE(codeOf(schedule(), 23027));
  EXPECT_NEAR(*engine->alarm().scheduledTimestamp(), now + 600, 5);
  // A sooner upload re-arms it.
  upload->next = now + 60;
  // now + 60 is earlier than the armed now + 600, so the alarm is replaced with 23028.
  EXPECT_TRUE(codeOf(schedule(), 23028));
  EXPECT_NEAR(*engine->alarm().scheduledTimestamp(), now + 60, 5);

  // A back-off that started 10 s ago moves the earlier alarm to its end.
  const double interval = APMMeasurement::remoteConfig()->uploadingBackoffInterval();
  // The back-off started 10 s ago, so it ends at now - 10 + interval. That is later than the
  // requested now + 120, and the alarm is set to the back-off's end.
  engine->persistedConfig()->setLastBackoffTimestamp(now - 10);
  upload->next = now + 120;
  EXPECT_TRUE(codeOf(schedule(), 23028));
  EXPECT_NEAR(*engine->alarm().scheduledTimestamp(), now - 10 + interval, 5);
  // This clears the back-off so the suspension step below is not pushed to the back-off's end.
  engine->persistedConfig()->setLastBackoffTimestamp(0);

  // Suspended 10 minutes ago: about 3000 s left, the alarm is cancelled.
  const double uptime = platform::dispatch::uptime();
  // The suspension time is set on the worker queue, which is where the uploader's state is used.
  // It is measured on the uptime clock, not wall-clock time.
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("AnalyticsEngineTest:4", [&] {
    analytics::APMUploaderOf(*engine)->setSuspendedUploadTimestampForTesting(uptime - 600);
  });
  const int terminatedBefore = upload->terminated;
  const auto calls = schedule();
  const auto suspended = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.code == 23023; });
  ASSERT_NE(suspended, calls.end());
  ASSERT_EQ(suspended->contexts.size(), 1u);
  // The single context is the remaining wait. It is expected near 3000 s when 600 s of the
  // suspension have already passed.
  EXPECT_NEAR(suspended->contexts[0].as_double().value_or(0), 3000, 5);
  EXPECT_FALSE(engine->alarm().scheduledTimestamp());
  // While uploads are suspended, the schedule cancels the alarm and ends the background task
  // exactly once.
  EXPECT_EQ(upload->terminated, terminatedBefore + 1);
  // This removes the seam so the following tests build engines without the double.
  analytics::APMInstallUploadSeam(nullptr);
}

// No seam is installed here, so the engine has no uploader double to ask. updateSchedule must
// finish without arming an alarm.
TEST(AnalyticsEngineSchedule, WithoutAnUploadSeamNothingIsArmed) {
  testing::Harness h;
  auto engine = APMMeasurement::initWithAppID(std::string(analytics_test::kTestAppID), true, true, std::nullopt);
  ASSERT_TRUE(engine);
  // The monitor starts after the engine's creation, so only codes from the updateSchedule call are
  // counted.
  MonitorRecorder monitor;
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("AnalyticsEngineTest:3", [&] { engine->updateSchedule(); });
  EXPECT_FALSE(engine->alarm().scheduledTimestamp());
  // None of the five schedule codes used in the previous test may appear.
  for (std::int64_t code : {23024, 23025, 23026, 23027, 23028}) EXPECT_EQ(startupCountOf(monitor.codes(), code), 0) << code;
}

}  // namespace
