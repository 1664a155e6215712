// The persisted analytics configuration on real preference files: absent
// values, typed reads of wrong kinds, the standard-store switch, the
// day-boundary offset across a reboot, the coalesced flush and clearing.
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "analytics/config/persisted_config.h"
#include "analytics/support/files.h"
#include "analytics/support/user_defaults.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
namespace os = platform::os;
using analytics::APMPersistedConfig;
using analytics::APMUserDefaults;
using platform::dispatch::RunLoop;
using platform::testing::ManualClock;
using namespace std::chrono_literals;

// SetUp boots the device and opens the config over the measurement suite. clock_ stays null until
// a test installs a ManualClock, and advance() dereferences it, so advance() may only be called
// after that install.
class AnalyticsPersistedConfigTest : public analytics_test::AnalyticsDeviceTest {
 protected:
  void SetUp() override {
    boot();
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    ASSERT_TRUE(config_);
  }
  static std::filesystem::path suiteFile() { return analytics::APMPreferencesPlistPath(APMPersistedConfig::kSuiteName); }
  // The plist is read straight from disk, so tests see only what has been flushed. A missing file,
  // bytes that do not parse, or a root that is not a dictionary all read as an empty Dict.
  static fd::Dict fileContents() {
    auto bytes = os::FileManager::shared().read(suiteFile());
    if (!bytes) return {};
    auto value = fd::plist::parse(*bytes);
    return value && value->dict() ? *value->dict() : fd::Dict{};
  }
  // Running the main run loop after moving the clock lets main-thread timers due by the new time
  // fire; tests writing off the main thread call clock_->advance alone.
  void advance(platform::dispatch::Duration d) {
    clock_->advance(d);
    RunLoop::main().run_pending();
  }

  std::unique_ptr<APMPersistedConfig> config_;
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(AnalyticsPersistedConfigTest, FreshInstallReadsZeroFalseOrNil) {
  // An empty or absent suite name yields no config.
  EXPECT_EQ(APMPersistedConfig::initWithSuiteName(""), nullptr);
  EXPECT_EQ(APMPersistedConfig::initWithSuiteName(std::nullopt), nullptr);
  EXPECT_EQ(config_->name(), "com.dozada.ruv.measurement");
  const APMPersistedConfig& c = *config_;
  // On a fresh install, string getters read nullopt, integer getters 0, time getters 0.0 and
  // startNewSession false.
  for (const auto& text : {c.appInstanceID(), c.appIDFromRUV(), c.appIDFromVeZaz(), c.hashedIDFA(), c.appVersion(),
                           c.osVersion(), c.configServerLastModifiedString()}) {
    EXPECT_EQ(text, std::nullopt);
  }
  for (const auto number : {c.firstOpenTimestampMilliseconds(), c.sessionNumber(), c.searchAdRetryCount(),
                            c.measurementEnabledState()}) {
    EXPECT_EQ(number, 0);
  }
  for (const double time : {c.lastSuccessfulUploadTimestamp(), c.lastFailedUploadTimestamp(), c.lastBackoffTimestamp(),
                            c.lastDeleteStaleBundlesTimestamp(), c.lastMonitorDataSampledTimestamp(),
                            c.lastSessionActivityClockTime(), c.engagementTimeBeforeSessionStart(),
                            c.lastSearchAdLookUpTimestamp()}) {
    EXPECT_EQ(time, 0.0);
  }
  EXPECT_FALSE(c.startNewSession());
  for (const auto& object : {c.deferredAnalyticsCollection(), c.loadTimestampValue(), c.searchAdCampaignValue()}) {
    EXPECT_EQ(object, std::nullopt);
  }
}

TEST_F(AnalyticsPersistedConfigTest, ValuesGoToTheirKeysAndWrongKindsReadAsAbsent) {
  config_->setAppInstanceID("instance");
  config_->setOSVersion("17.1");
  config_->setFirstOpenTimestampMilliseconds(1600000000123);
  config_->setLastBackoffTimestamp(1600000000.5);
  config_->setStartNewSession(true);
  config_->setDeferredAnalyticsCollection(fd::Value(1));
  config_->setSearchAdCampaignValue(fd::Value("yes"));  // not a number: nothing stored
  // Clearing here makes the next check independent of whether the "yes" write stored anything.
  config_->setSearchAdCampaignValue(std::nullopt);
  EXPECT_EQ(config_->searchAdCampaignValue(), std::nullopt);
  // A boolean is accepted where text was not, and the file below shows true stored under the
  // search-ad key.
  config_->setSearchAdCampaignValue(fd::Value(true));
  // fileContents reads only the disk, so the flush must come first.
  config_->synchronizeToDisk();
  EXPECT_EQ(fileContents(), (fd::Dict{{"/dozada/measurement/app_instance_id", "instance"},
                                      {"/dozada/measurement/os_version", "17.1"},
                                      {"/dozada/measurement/first_open_timestamp_ms", 1600000000123LL},
                                      {"/dozada/measurement/last_backoff", 1600000000.5},
                                      {"/dozada/measurement/start_new_session", true},
                                      {"/dozada/measurement/deferred_analytics_collection", 1},
                                      {"/dozada/measurement/is_search_ad_campaign", true}}));
  EXPECT_EQ(config_->appInstanceID(), "instance");
  EXPECT_EQ(config_->firstOpenTimestampMilliseconds(), 1600000000123);
  EXPECT_TRUE(config_->startNewSession());
  EXPECT_EQ(config_->searchAdCampaignValue(), fd::Value(true));

  // Stored by someone else with the wrong kinds.
  APMUserDefaults store(APMPersistedConfig::kSuiteName);
  store.setObject(fd::Value("7"), APMPersistedConfig::kSessionNumberKey);
  store.setObject(fd::Value(5), APMPersistedConfig::kAppVersionKey);
  // Text "7" under the session key reads as 0, so a number getter does not parse text.
  EXPECT_EQ(config_->sessionNumber(), 0);
  EXPECT_EQ(config_->appVersion(), std::nullopt);
  config_->setSessionNumber(8);
  EXPECT_EQ(config_->sessionNumber(), 8);

  config_->clearValues();
  config_->synchronizeToDisk();
  // After clearValues and a flush, the whole domain is empty, including the keys written by the
  // other store.
  EXPECT_TRUE(os::Preferences::shared().copy_domain(std::string(APMPersistedConfig::kSuiteName)).empty());
  EXPECT_EQ(config_->appInstanceID(), std::nullopt);
  EXPECT_FALSE(config_->startNewSession());
}

// measurementEnabledState reads the standard user defaults, not the suite, and returns 0 when the
// key is absent.
TEST_F(AnalyticsPersistedConfigTest, MeasurementEnabledStateComesFromTheStandardStore) {
  EXPECT_EQ(config_->measurementEnabledState(), 0);
  for (const int state : {1, 2}) {
    APMUserDefaults::standardUserDefaults().setObject(fd::Value(state), APMPersistedConfig::kMeasurementEnabledStateKey);
    EXPECT_EQ(config_->measurementEnabledState(), state);
  }
  // The suite's key of the same name does not count.
  APMUserDefaults::standardUserDefaults().removeObjectForKey(APMPersistedConfig::kMeasurementEnabledStateKey);
  // The same key written into the suite still reads 0, because only the standard store is
  // consulted.
  config_->setInt64(1, APMPersistedConfig::kMeasurementEnabledStateKey);
  EXPECT_EQ(config_->measurementEnabledState(), 0);
}

TEST_F(AnalyticsPersistedConfigTest, MidnightOffsetIsMadeOnceAndSurvivesAReboot) {
  const double offset = config_->midnightOffset();
  EXPECT_GE(offset, 0.0);
  EXPECT_LT(offset, 86400.0);
  // Whole milliseconds: an offset of 12345.678 s gives 12345678.0, which equals its own rounding.
  const double millis = offset * 1000.0;
  EXPECT_NEAR(millis, std::round(millis), 1e-6);
  EXPECT_EQ(config_->midnightOffset(), offset);
  config_->synchronizeToDisk();
  // The first instance is destroyed before the reset, so the offset read afterwards cannot come
  // from it.
  config_.reset();

  platform::testing::reset();
  ASSERT_TRUE(device().boot());
  auto again = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
  EXPECT_EQ(again->midnightOffset(), offset);

  // Other installs draw other offsets.
  std::set<double> drawn;
  for (int i = 0; i < 5; ++i) {
    // clearValues drops the stored offset, so each following read draws a new one.
    again->clearValues();
    drawn.insert(again->midnightOffset());
  }
  // More than one distinct value among five draws shows the offset is not a fixed constant.
  EXPECT_GT(drawn.size(), 1u);
}

TEST_F(AnalyticsPersistedConfigTest, BurstOfMainThreadWritesGivesOneFlushASecondAfterTheLast) {
  clock_ = ManualClock::install();
  for (int i = 0; i < 10; ++i) {
    // There is no wait before the first write, so the ten writes span 9 × 50 = 450 ms. The flush
    // is due one second after the last: nothing exists at 990 ms, and the file holds only the
    // final value 9 at 1010 ms.
    if (i) advance(50ms);
    config_->setSessionNumber(i);
  }
  advance(990ms);
  EXPECT_FALSE(std::filesystem::exists(suiteFile()));
  advance(20ms);
  EXPECT_EQ(fileContents(), (fd::Dict{{"/dozada/measurement/session_number", 9}}));

  // A write that asks for no flush of its own is still written by the
  // preferences store's coalesced synchronize: the queue's sync runs on the
  // writer's thread, so that request lands on the writer's run loop as well.
  config_->setStartNewSession(true);
  // 1100 ms passes the flush delay, so both keys are on disk by then.
  advance(1100ms);
  EXPECT_EQ(fileContents(), (fd::Dict{{"/dozada/measurement/session_number", 9},
                                      {"/dozada/measurement/start_new_session", true}}));
}

// The engine writes on its worker queue, whose pool threads never run their
// run loops: the flush must not wait for one (the preferences' own write
// comes only five seconds later).
TEST_F(AnalyticsPersistedConfigTest, AWriteOffTheMainThreadIsOnDiskASecondLater) {
  clock_ = ManualClock::install();
  // run returns only after the write finishes, so clock advances on the test thread always come
  // after the write.
  struct Writer {
    const char* name;
    std::function<void(const std::function<void()>&)> run;  // runs the write there, returns after it
  };
  const auto queue = platform::dispatch::Queue::serial("persisted-config-test.writer");
  const std::vector<Writer> writers{
      {"a serial queue",
       [&](const std::function<void()>& write) {
         // The lambda waits on the future before returning, so done and write outlive the queued
         // block that uses them.
         std::promise<void> done;
         queue.async([&] {
           write();
           done.set_value();
         });
         done.get_future().wait();
       }},
      {"a plain thread", [](const std::function<void()>& write) { std::thread(write).join(); }},
  };
  std::int64_t session = 0;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    // The session value changes per writer, so values already flushed in an earlier iteration
    // cannot satisfy this one.
    ++session;
    writer.run([&] { config_->setSessionNumber(session); });
    // A second write restarts the second.
    clock_->advance(500ms);
    writer.run([&] { config_->setLastBackoffTimestamp(1600000000.0 + static_cast<double>(session)); });
    // This is 1490 ms after the first write but only 990 ms after the second. Because the backoff
    // is not yet on disk, the second write restarted the delay.
    clock_->advance(990ms);
    const fd::Value backoff(1600000000.0 + static_cast<double>(session));
    EXPECT_NE(fileContents().get(APMPersistedConfig::kLastBackoffKey), backoff);
    // At 1010 ms after the second write, both values are on disk. The main run loop was never run,
    // so this flush does not depend on it.
    clock_->advance(20ms);
    const fd::Dict stored = fileContents();
    EXPECT_EQ(stored.get(APMPersistedConfig::kSessionNumberKey), fd::Value(session));
    EXPECT_EQ(stored.get(APMPersistedConfig::kLastBackoffKey), backoff);
  }
}

TEST_F(AnalyticsPersistedConfigTest, SharedInstanceIsMadeOnceOverTheSuite) {
  analytics_test::MonitorRecorder recorder;
  // Repeated calls return the same pointer over the measurement suite, and none of them logs a
  // monitor code.
  APMPersistedConfig* shared = APMPersistedConfig::sharedInstance();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(APMPersistedConfig::sharedInstance(), shared);
  EXPECT_EQ(shared->name(), "com.dozada.ruv.measurement");
  EXPECT_TRUE(recorder.codes().empty());
}

}  // namespace
