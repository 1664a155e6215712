// The analytics entry: calls made before the start wait in call order with
// their call times, invalid public names become "_err" events, the
// interceptor and the listeners, ad events, and enabling after a deactivated
// start.
#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "analytics/engine/analytics_entry.h"
#include "analytics/model/event_parameters.h"
#include "analytics/engine/measurement.h"
#include "platform/foundation/plist.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/manual_clock.h"
#include "tests/analytics/engine/engine_support.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
using analytics::APMAnalytics;
using analytics_test::EventListenerRecorder;
using analytics_test::MonitorRecorder;
using platform::testing::ManualClock;
using namespace std::chrono_literals;

// Fixture whose start() always passes origin "fa" and forwards the enabled and deactivated flags
// to startOptions; the refused-start test shows that another origin can make a start be refused.
class AnalyticsEntryTest : public analytics_test::AnalyticsEngineTest {
 protected:
  void start(bool enabled = true, bool deactivated = false) {
    APMAnalytics::startWithAppID(std::string(analytics_test::kTestAppID), "fa",
                                 analytics_test::startOptions(enabled, deactivated));
  }
};

// The tests compare exact counts, not mere presence, so a code reported twice fails as surely as
// one never reported.
std::ptrdiff_t countOf(const std::vector<std::int64_t>& codes, std::int64_t code) {
  return std::count(codes.begin(), codes.end(), code);
}

TEST_F(AnalyticsEntryTest, CallsBeforeTheStartRunAfterItInCallOrderWithTheirCallTimes) {
  // The clock is installed before boot() and before any call, so each queued call records a time
  // the test controls: t0, then t0 + 5, then t0 + 10.
  auto clock = ManualClock::install();
  boot();
  EventListenerRecorder listener;
  const double t0 = clock->now_since_1970();
  APMAnalytics::logEventWithName("first_event", {{"step", fd::Value(1)}});
  clock->advance(5s);
  APMAnalytics::logInternalEventWithOrigin("auto", "_internal", {});
  clock->advance(5s);
  APMAnalytics::logEventWithName("second_event", {});
  // A user property is not an event, so it adds nothing to the three events counted below.
  APMAnalytics::setUserPropertyString(fd::Value("blue"), "color");
  // The reset is queued last, after the clock's final advance, so it carries t0 + 10; the final
  // check reads that value back as the load timestamp.
  APMAnalytics::resetAnalyticsData();
  // Nothing runs before the start.
  ASSERT_TRUE(listener.events().empty());
  start();
  ASSERT_TRUE(listener.waitFor(3));
  // Draining the entry after waitFor makes sure no queued call is still in flight when the
  // listener's events are filtered and counted.
  ASSERT_TRUE(analytics_test::drainEntry());
  // The start's own automatic events ("_f", "_e") aside.
  std::vector<analytics_test::SeenEvent> events;
  for (const auto& event : listener.events()) {
    if (event.name != "_f" && event.name != "_e") events.push_back(event);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "first_event");
  EXPECT_EQ(events[0].origin, "app");
  EXPECT_EQ(events[0].timestamp, t0);
  EXPECT_EQ(events[0].parameter("step"), fd::Value(1));
  EXPECT_EQ(events[1].name, "_internal");
  EXPECT_EQ(events[1].origin, "auto");
  EXPECT_EQ(events[1].timestamp, t0 + 5);
  EXPECT_EQ(events[2].name, "second_event");
  EXPECT_EQ(events[2].timestamp, t0 + 10);
  // The reset moved the load time to its call.
  EXPECT_EQ(APMAnalytics::loadTimestamp(), t0 + 10);
}

TEST_F(AnalyticsEntryTest, AnInvalidPublicNameGivesOneErrorEventAndNoEventOfThatName) {
  boot();
  EventListenerRecorder listener;
  start();
  // A name starting with a digit yields "_err" 2 with "_ev" holding the rejected name; the
  // reserved prefix below yields "_err" 13, and neither name is ever logged itself.
  APMAnalytics::logEventWithName("1starts_with_digit", {});
  APMAnalytics::logEventWithName("ga_reserved", {});
  ASSERT_TRUE(listener.waitFor(2));
  ASSERT_TRUE(analytics_test::drainEntry());
  const auto events = listener.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "_err");
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_EQ(events[0].parameter("_err"), fd::Value(2));
  EXPECT_EQ(events[0].parameter("_ev"), fd::Value("1starts_with_digit"));
  EXPECT_EQ(events[1].name, "_err");
  EXPECT_EQ(events[1].parameter("_err"), fd::Value(13));
}

TEST_F(AnalyticsEntryTest, TheInterceptorGetsPublicEventsAndTheirResendReachesTheEngine) {
  boot();
  // Fixed screen parameters let the test check that "_sc" and "_si" are added to public events
  // before the interceptor sees them.
  analytics::APMInstallScreensSeam(std::make_shared<analytics_test::FixedScreens>(
      fd::Dict{{"_sc", fd::Value("HomeController")}, {"_si", fd::Value(42)}}));
  EventListenerRecorder listener;
  struct Intercepted {
    std::string origin, name;
    fd::Dict parameters;
    double timestamp = 0;
  };
  std::promise<Intercepted> intercepted;
  bool once = false;
  APMAnalytics::setLogEventInterceptor(
      [&](const std::string& origin, const std::string& name, const fd::Dict& parameters, double timestamp) {
        // A promise accepts set_value only once, so the flag keeps any later interception from
        // throwing inside the engine's call.
        if (once) return;
        once = true;
        intercepted.set_value({origin, name, parameters, timestamp});
      });
  start();
  // Internal events pass the interceptor.
  APMAnalytics::logInternalEventWithOrigin("auto", "_internal", {});
  APMAnalytics::logEventWithOrigin("app+gtm", "picked_item", {{"item", fd::Value("cup")}});
  auto future = intercepted.get_future();
  // The wait is bounded by kEngineHang, so a missing interception fails the test instead of
  // hanging it.
  ASSERT_EQ(future.wait_for(analytics_test::kEngineHang), std::future_status::ready);
  const Intercepted seen = future.get();
  EXPECT_EQ(seen.origin, "app+gtm");
  EXPECT_EQ(seen.name, "picked_item");
  EXPECT_EQ(seen.parameters.get("item"), fd::Value("cup"));
  EXPECT_EQ(seen.parameters.get("_sc"), fd::Value("HomeController"));
  EXPECT_EQ(seen.parameters.get("_si"), fd::Value(42));
  ASSERT_TRUE(listener.waitFor(1));
  // The intercepted public event does not reach the listener; only the internal one does, because
  // internal events pass the interceptor.
  EXPECT_EQ(listener.names(), std::vector<std::string>{"_internal"});

  // Sent back with ignoreInterceptor: the screen entries become the added screen parameters again.
  APMAnalytics::logEventWithOrigin(seen.origin, true, seen.name, seen.parameters, seen.timestamp, false, true);
  ASSERT_TRUE(listener.waitFor(2));
  const auto events = listener.events();
  EXPECT_EQ(events[1].name, "picked_item");
  EXPECT_EQ(events[1].timestamp, seen.timestamp);
  EXPECT_EQ(events[1].parameter("item"), fd::Value("cup"));
  EXPECT_EQ(events[1].parameter("_sc"), fd::Value("HomeController"));
  EXPECT_EQ(events[1].parameter("_si"), fd::Value(42));
  // The seam is cleared so later tests do not get these fixed screen parameters.
  analytics::APMInstallScreensSeam(nullptr);
}

TEST_F(AnalyticsEntryTest, AdEventsSkipTheInterceptorAndTheListeners) {
  boot();
  EventListenerRecorder listener;
  int interceptions = 0;
  APMAnalytics::setLogEventInterceptor(
      [&](const std::string&, const std::string&, const fd::Dict&, double) { ++interceptions; });
  start();
  APMAnalytics::logInternalEventWithOrigin("am", "_ad", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_xa", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_xu", {});
  // "_marker" is logged last and is the only one of the four expected at the listener; once it
  // arrives, the three earlier events have been handled and were skipped.
  APMAnalytics::logInternalEventWithOrigin("auto", "_marker", {});
  ASSERT_TRUE(listener.waitFor(1));
  ASSERT_TRUE(analytics_test::drainEntry());
  EXPECT_EQ(listener.names(), std::vector<std::string>{"_marker"});
  EXPECT_EQ(interceptions, 0);
}

TEST_F(AnalyticsEntryTest, ListenersAreRemovedByTokenAndAnUnknownTokenIsReported) {
  boot();
  MonitorRecorder monitor;
  start();
  // An empty callback is refused with a null token, and removing a null token must not crash.
  EXPECT_EQ(APMAnalytics::addLogEventListener({}), nullptr);
  APMAnalytics::removeLogEventListener(nullptr);
  int calls = 0;
  auto token = APMAnalytics::addLogEventListener([&](const analytics::APMEventRef&) { ++calls; });
  ASSERT_NE(token, nullptr);
  APMAnalytics::removeLogEventListener(token);
  // Removing the same token twice; the monitor checks below expect 25012, 25013 and 25015 to be
  // reported exactly once each.
  APMAnalytics::removeLogEventListener(token);
  // A fresh recorder and an event logged after the removal prove that dispatch happened, so calls
  // == 0 means the removed listener was skipped, not merely that it was called late.
  EventListenerRecorder recorder;
  APMAnalytics::logInternalEventWithOrigin("auto", "_after_removal", {});
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(calls, 0);
  const auto codes = monitor.codes();
  EXPECT_EQ(countOf(codes, 25012), 1);
  EXPECT_EQ(countOf(codes, 25013), 1);
  EXPECT_EQ(countOf(codes, 25015), 1);
}

TEST_F(AnalyticsEntryTest, EnablingAfterADeactivatedStartChangesNothing) {
  boot();
  MonitorRecorder monitor;
  EventListenerRecorder listener;
  // Started enabled but deactivated; the later setAnalyticsEnabled(true) must leave both the entry
  // and the engine disabled.
  start(true, true);
  APMAnalytics::setAnalyticsEnabled(true);
  APMAnalytics::logInternalEventWithOrigin("auto", "_while_deactivated", {});
  ASSERT_TRUE(analytics_test::drainEntry());
  auto engine = analytics::APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  // The worker is drained as well, so the engine has handled the logged event before the monitor
  // codes and the enabled state are read.
  analytics_test::drainWorker(*engine);
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_TRUE(listener.events().empty());
  const auto codes = monitor.codes();
  // No 23012 is reported, since the enabling changed nothing.
  EXPECT_EQ(countOf(codes, 23012), 0);
  // Disabling still disables: the engine says so.
  EXPECT_EQ(countOf(codes, 23013), 1);
  // The event still reached the engine, which dropped it.
  EXPECT_GE(countOf(codes, 23049), 1);
}

TEST_F(AnalyticsEntryTest, UserIDAndPropertyValuesOfTheWrongTypeAreReported) {
  boot();
  MonitorRecorder monitor;
  start();
  // An integer user ID and a double property value are the wrong types; together with the off-main
  // screen call below, 25004, 25003 and 25025 are each expected once.
  APMAnalytics::setUserID(fd::Value(12));
  APMAnalytics::setUserPropertyString(fd::Value(3.5), "color");
  std::promise<void> offMain;
  std::thread([&] {
    APMAnalytics::setScreenName("Home", "HomeController");
    offMain.set_value();
  }).detach();
  // Waiting on the promise makes sure the detached thread's call has finished before the monitor
  // codes are read.
  offMain.get_future().wait();
  const auto codes = monitor.codes();
  EXPECT_EQ(countOf(codes, 25004), 1);
  EXPECT_EQ(countOf(codes, 25003), 1);
  EXPECT_EQ(countOf(codes, 25025), 1);
}

// Starts that are refused leave no engine and run nothing queued.
TEST_F(AnalyticsEntryTest, RefusedStartsLogTheirCodeAndMakeNoEngine) {
  boot();
  EventListenerRecorder listener;
  // This event is logged before any start, and since every start below is refused, it must never
  // reach the listener.
  APMAnalytics::logEventWithName("queued_event", {});
  struct Case {
    const char* name;
    std::vector<const char*> classes;
    bool serviceFile;
    const char* origin;
    std::int64_t code;
  };
  // Each case lists the runtime classes to define, whether the service plist exists, the origin
  // passed to the start, and the one refusal code it must report.
  const std::vector<Case> cases{
      {"older framework", {"FIRADatabase", "DAVIdovivove"}, false, "fa", 25029},
      {"facade present, origin not fa", {"DAVIdovivove"}, false, "app", 25026},
      {"no facade but a service file", {}, true, "fa", 25027},
  };
  const auto serviceFile = device().bundle() / "VuzoraZedudid-Udor.plist";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::rt::Runtime::Scope scope;
    for (const char* name : c.classes) platform::rt::Runtime::shared().define({.name = name, .superclass = "NSObject"});
    // The plist is removed at the start of each case, so only the case that asks for it sees one;
    // removing a missing file just returns false.
    std::filesystem::remove(serviceFile);
    if (c.serviceFile) {
      ASSERT_TRUE(fd::plist::write_file_atomically(fd::Value(fd::Dict{{"DOZADA_APP_ID", fd::Value("1:x")}}), serviceFile));
    }
    MonitorRecorder monitor;
    APMAnalytics::startWithAppID(std::string(analytics_test::kTestAppID), c.origin, analytics_test::startOptions());
    const auto codes = monitor.codes();
    EXPECT_EQ(countOf(codes, c.code), 1);
    // Each case must report only its own refusal code, never either of the other two.
    for (std::int64_t other : {25026, 25027, 25029}) {
      if (other != c.code) {
        EXPECT_EQ(countOf(codes, other), 0) << other;
      }
    }
  }
  std::filesystem::remove(serviceFile);
  // The dispatch queues are waited out before checking, so an engine built asynchronously would be
  // visible by now.
  platform::dispatch::wait_until_idle();
  EXPECT_FALSE(analytics::APMMeasurement::hasSharedInstance());
  EXPECT_TRUE(listener.events().empty()) << "the queued event stays queued";
  entryStarts_ = false;  // no engine started: the entry's queue stays suspended
}

// The test reset puts the entry and the engine back to their first use: on
// the next device, calls wait for a start again and the start makes a new
// engine that sees a first open.
TEST_F(AnalyticsEntryTest, AfterATestResetCallsWaitForTheNextStartWhichMakesANewEngine) {
  boot();
  std::shared_ptr<analytics::APMMeasurement> first;
  {
    EventListenerRecorder listener;
    start();
    ASSERT_TRUE(listener.waitFor(1));
    first = analytics::APMMeasurement::sharedInstance();
    ASSERT_TRUE(first);
    EXPECT_TRUE(APMAnalytics::isAnalyticsEnabled());
  }
  // The entry is drained before the device goes, so no call from the first start reaches the reset
  // or the next boot.
  ASSERT_TRUE(analytics_test::drainEntry());
  device_.reset();  // the platform's test reset runs, then the device goes
  boot();
  // After the reset neither the shared engine nor the enabled state carries over.
  EXPECT_FALSE(analytics::APMMeasurement::hasSharedInstance());
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  EventListenerRecorder listener;
  APMAnalytics::logEventWithName("after_reset", {});
  // Idling the queues first means that any event not held by the entry would already have reached
  // the listener.
  platform::dispatch::wait_until_idle();
  EXPECT_TRUE(listener.events().empty()) << "held until the start";
  start();
  ASSERT_TRUE(listener.waitFor(3));
  ASSERT_TRUE(analytics_test::drainEntry());
  const auto second = analytics::APMMeasurement::sharedInstance();
  ASSERT_TRUE(second);
  // The new start must build a separate engine object, not reuse the one from before the reset.
  EXPECT_NE(second, first);
  EXPECT_TRUE(APMAnalytics::isAnalyticsEnabled());
  const auto names = listener.names();
  EXPECT_NE(std::find(names.begin(), names.end(), "_f"), names.end()) << "a first open on the new device";
  EXPECT_NE(std::find(names.begin(), names.end(), "after_reset"), names.end());
}

}  // namespace
