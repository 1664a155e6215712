// The session reporter on a started engine and a ManualClock: when a session
// start is pending and when "_s" is logged, the session flags and
// properties, engagement ("_e", its timer and notification), resignation,
// screen changes, the interval setters, and the engine's background-session
// steps with the installed sessions seam.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/config/scheduler.h"
#include "analytics/facade/davidovivove.h"
#include "analytics/sessions/session_reporter.h"
#include "platform/foundation/notification.h"
#include "tests/analytics/sessions/session_support.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
using analytics::APMPersistedConfig;
using analytics::APMSessionReporter;
using analytics_test::EventListenerRecorder;
using analytics_test::eventsNamed;
using analytics_test::MonitorRecorder;

// The session timeout the tests assume for a fresh reporter: an activity one second beyond it
// counts as expired, and `setTimeoutSessionInterval(kSessionTimeout)` restores it after a change.
constexpr double kSessionTimeout = 1800;

class SessionReporterTest : public analytics_test::SessionEngineTest {
 protected:
  void SetUp() override {
    startEngine();
    // The reporter built in each test shares this persisted config with the engine, so flags set
    // here are the ones it reads.
    persisted_ = APMPersistedConfig::sharedInstance();
  }

  // A reporter with reporting on, made while the app is inactive.
  std::shared_ptr<APMSessionReporter> makeReporter() {
    // `active_` starts false, so the reporter is built while the app counts as inactive; each test
    // calls `setActive(true)` before activating it.
    auto reporter = APMSessionReporter::initWithPersistedConfig(persisted_);
    reporter->setReportingEnabled(true);
    return reporter;
  }

  // The last activity lies `seconds` of wall clock back.
  void lastActivityAgo(double seconds) { persisted_->setLastSessionActivityClockTime(now() - seconds); }

  // Drains the entry before filtering, because logged events reach the listener only after the
  // entry has run. The drain's result is checked, so a failed drain is reported instead of passing
  // as an empty list.
  std::vector<analytics_test::SeenEvent> seen(EventListenerRecorder& listener, const std::string& name) {
    EXPECT_TRUE(analytics_test::drainEntry());
    return eventsNamed(listener.events(), name);
  }

  APMPersistedConfig* persisted_ = nullptr;
};

TEST_F(SessionReporterTest, AnExpiredActivationArmsTheMinimumAndTenSecondsActiveLogTheStart) {
  auto reporter = makeReporter();
  EXPECT_FALSE(persisted_->startNewSession());  // made while inactive
  EventListenerRecorder listener;
  lastActivityAgo(kSessionTimeout + 1);
  setActive(true);
  reporter->handleAppDidBecomeActive();
  EXPECT_TRUE(persisted_->startNewSession());
  ASSERT_TRUE(reporter->sessionStartTimer().hasActiveTimer());
  // Without engagement carried over, the start waits the full default minimum: 10 seconds after
  // activation.
  EXPECT_DOUBLE_EQ(*reporter->sessionStartTimer().scheduledTimestamp(), now() + 10);

  // 9.5 seconds stays below the 10-second minimum, so no "_s" yet. The next 0.5 reaches it
  // exactly.
  advance(9.5);
  EXPECT_TRUE(seen(listener, "_s").empty());
  advance(0.5);
  const auto starts = seen(listener, "_s");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].origin, "auto");
  EXPECT_FALSE(persisted_->startNewSession());
  // Logging the start also stamps the last activity with the start's wall-clock time, so the
  // session is no longer expired.
  EXPECT_DOUBLE_EQ(persisted_->lastSessionActivityClockTime(), now());
  EXPECT_FALSE(reporter->isSessionExpired());
}

TEST_F(SessionReporterTest, AResignCancelsTheStartAndAReactivationWithinTheTimeoutRearmsIt) {
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  lastActivityAgo(kSessionTimeout + 1);
  setActive(true);
  reporter->handleAppDidBecomeActive();
  advance(4);
  // The resign comes 4 seconds into the pending start. It cancels both timers but leaves the
  // pending-start flag set.
  reporter->handleAppWillResignActiveWithScreen(std::nullopt);
  setActive(false);
  EXPECT_FALSE(reporter->sessionStartTimer().hasActiveTimer());
  EXPECT_FALSE(reporter->userEngagementTimer().hasActiveTimer());
  EXPECT_TRUE(persisted_->startNewSession());
  // The engagement added is measured from the restart by the resign's own
  // engagement event, so almost nothing is carried over.
  EXPECT_NEAR(persisted_->engagementTimeBeforeSessionStart(), 0, 1e-6);
  const auto engagements = seen(listener, "_e");
  ASSERT_EQ(engagements.size(), 1u);
  // The 4 seconds spent active before the resign become 4 × 1000 = 4000 ms in "_et".
  EXPECT_EQ(engagements[0].parameter("_et"), fd::Value(4000));

  // 100 seconds is well within the 1800-second timeout, so the reactivation keeps the pending
  // start and re-arms it. Nearly nothing was carried over, so it gets the full 10 seconds again.
  advance(100);
  EXPECT_FALSE(reporter->isSessionExpired());
  setActive(true);
  reporter->handleAppDidBecomeActive();
  ASSERT_TRUE(reporter->sessionStartTimer().hasActiveTimer());
  EXPECT_NEAR(*reporter->sessionStartTimer().scheduledTimestamp(), now() + 10, 1e-6);
  advance(10);
  EXPECT_EQ(seen(listener, "_s").size(), 1u);
}

TEST_F(SessionReporterTest, ExpiryIsStrictlyMoreThanTheTimeoutEitherWayOnTheWallClock) {
  auto reporter = makeReporter();
  const struct {
    double ago;
    bool expired;
  } cases[] = {{kSessionTimeout, false}, {kSessionTimeout + 0.001, true}, {0, false},
               {-kSessionTimeout - 1, true}};  // a clock set back
  // The cases cover exactly the timeout (not expired) and 1 ms beyond it (expired). They also
  // cover a last activity 1801 seconds in the future, which is expired as well because the
  // distance is measured either way.
  for (const auto& c : cases) {
    lastActivityAgo(c.ago);
    EXPECT_EQ(reporter->isSessionExpired(), c.expired) << c.ago;
  }
  // A shorter timeout takes effect at once: with 60 seconds, an activity 61 seconds back is
  // expired.
  reporter->setTimeoutSessionInterval(60);
  lastActivityAgo(61);
  EXPECT_TRUE(reporter->isSessionExpired());
}

TEST_F(SessionReporterTest, SessionFlagsDecideTheStartParametersAndTheProperties) {
  const struct {
    bool idEnabled;
    bool numberEnabled;
  } cases[] = {{true, true}, {false, false}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.idEnabled) + std::to_string(c.numberEnabled));
    applySettings({{"measurement.sessions.session_id_enabled", c.idEnabled ? "1" : "0"},
                   {"measurement.sessions.session_number_enabled", c.numberEnabled ? "1" : "0"}});
    // Both properties are seeded with 7, so the absence checks below pass only if a disabled flag
    // makes the start clear the stored property.
    analytics::APMAnalytics::setInternalUserProperty(fd::Value(7), "_sid");
    analytics::APMAnalytics::setInternalUserProperty(fd::Value(7), "_sno");
    // With 4 stored, an enabled number makes the start carry and store 5.
    persisted_->setSessionNumber(4);
    auto reporter = makeReporter();
    EventListenerRecorder listener;
    lastActivityAgo(kSessionTimeout + 1);
    setActive(true);
    reporter->handleAppDidBecomeActive();
    advance(10);
    const auto starts = seen(listener, "_s");
    ASSERT_EQ(starts.size(), 1u);
    // "_sid" is the whole clock seconds at the start. The test clock starts with a fraction, so
    // the cast shows the truncation.
    const std::int64_t clockSeconds = static_cast<std::int64_t>(now());
    EXPECT_EQ(starts[0].parameter("_sid"), c.idEnabled ? fd::Value(clockSeconds) : fd::Value());
    EXPECT_EQ(starts[0].parameter("_sno"), c.numberEnabled ? fd::Value(5) : fd::Value());
    const auto sid = storedProperty("_sid");
    const auto sno = storedProperty("_sno");
    if (c.idEnabled) {
      ASSERT_TRUE(sid);
      EXPECT_EQ(sid->value()->int64Value(), clockSeconds);
    } else {
      EXPECT_FALSE(sid);
    }
    if (c.numberEnabled) {
      ASSERT_TRUE(sno);
      EXPECT_EQ(sno->value()->int64Value(), 5);
    } else {
      EXPECT_FALSE(sno);
    }
    // The stored counter advances only when numbering is enabled; otherwise it stays at the seeded
    // 4.
    EXPECT_EQ(persisted_->sessionNumber(), c.numberEnabled ? 5 : 4);
    // Each case ends the session and moves past the timeout, so the next case's reporter starts
    // from an expired session.
    reporter->handleAppWillResignActiveWithScreen(std::nullopt);
    setActive(false);
    advance(kSessionTimeout + 1);
  }
}

TEST_F(SessionReporterTest, SessionNumbersCountUpFromSessionToSession) {
  applySettings({{"measurement.sessions.session_number_enabled", "1"}});
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  // Each loop moves 1801 seconds first, so every activation is expired and arms a new start. With
  // the fresh engine's stored number, the starts are numbered 1, 2 and 3.
  for (int session = 1; session <= 3; ++session) {
    advance(kSessionTimeout + 1);
    setActive(true);
    reporter->handleAppDidBecomeActive();
    advance(10);
    reporter->handleAppWillResignActiveWithScreen(std::nullopt);
    setActive(false);
  }
  const auto starts = seen(listener, "_s");
  ASSERT_EQ(starts.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(starts[i].parameter("_sno"), fd::Value(i + 1));
}

TEST_F(SessionReporterTest, ImmediateStartLogsTheStartAtActivation) {
  applySettings({{"measurement.sessions.immediate_start_enabled", "1"}});
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  lastActivityAgo(kSessionTimeout + 1);
  setActive(true);
  reporter->handleAppDidBecomeActive();
  // With immediate start on, activation logs "_s" directly instead of arming the start timer, and
  // it clears the pending flag.
  EXPECT_FALSE(reporter->sessionStartTimer().hasActiveTimer());
  EXPECT_EQ(seen(listener, "_s").size(), 1u);
  EXPECT_FALSE(persisted_->startNewSession());
}

TEST_F(SessionReporterTest, ANegativeMinimumBecomesZeroAndStartsAtOnce) {
  auto reporter = makeReporter();
  MonitorRecorder monitor;
  reporter->setMinimumSessionInterval(-5);
  reporter->setTimeoutSessionInterval(-1);
  // Negative intervals are clamped to 0.
  EXPECT_EQ(reporter->minimumSessionInterval(), 0);
  EXPECT_EQ(reporter->timeoutSessionInterval(), 0);
  const auto codes = monitor.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 33000), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 33001), codes.end());
  // The timeout is restored so the expiry below uses the usual 1800 seconds. The minimum stays 0,
  // so `advance(0)` only has to turn the run loop for the start to fire.
  reporter->setTimeoutSessionInterval(kSessionTimeout);

  EventListenerRecorder listener;
  lastActivityAgo(kSessionTimeout + 1);
  setActive(true);
  reporter->handleAppDidBecomeActive();
  advance(0);
  EXPECT_EQ(seen(listener, "_s").size(), 1u);
}

TEST_F(SessionReporterTest, EngagementGatheredBeyondTheMinimumGivesANegativeDelayThatFiresAtOnce) {
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  persisted_->setStartNewSession(true);
  // 15 seconds of engagement already exceed the 10-second minimum. The remaining delay is 10 − 15
  // = −5, so the alarm is due at once and `advance(0)` fires it.
  persisted_->setEngagementTimeBeforeSessionStart(15);
  lastActivityAgo(60);  // not expired: the pending start stays as stored
  setActive(true);
  reporter->handleAppDidBecomeActive();
  advance(0);
  EXPECT_EQ(seen(listener, "_s").size(), 1u);
  EXPECT_FALSE(persisted_->startNewSession());
}

TEST_F(SessionReporterTest, ChangingTheMinimumRearmsAPendingStart) {
  auto reporter = makeReporter();
  lastActivityAgo(kSessionTimeout + 1);
  setActive(true);
  reporter->handleAppDidBecomeActive();
  // Changing the minimum while a start is pending re-arms it from now with the new interval: now +
  // 30.
  reporter->setMinimumSessionInterval(30);
  EXPECT_NEAR(*reporter->sessionStartTimer().scheduledTimestamp(), now() + 30, 1e-6);
}

TEST_F(SessionReporterTest, EngagementTimeIsTruncatedToMilliseconds) {
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  lastActivityAgo(60);
  setActive(true);
  reporter->handleAppDidBecomeActive();
  advance(2.9999);
  reporter->logUserEngagementEvent();
  const auto engagements = seen(listener, "_e");
  ASSERT_EQ(engagements.size(), 1u);
  EXPECT_EQ(engagements[0].origin, "auto");
  // 2.9999 seconds becomes 2999 ms: the fraction of a millisecond is dropped, not rounded up.
  EXPECT_EQ(engagements[0].parameter("_et"), fd::Value(2999));
  EXPECT_NEAR(reporter->incurredEngagementTime(), 0, 1e-6);  // measuring restarted
}

// Engagement is measured on the uptime: the wall clock set forward a month
// (or back) while the app is in front changes nothing of it.
TEST_F(SessionReporterTest, SettingTheWallClockLeavesTheEngagementTimeAlone) {
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  MonitorRecorder monitor;
  lastActivityAgo(60);
  setActive(true);
  reporter->handleAppDidBecomeActive();
  advance(5);
  // Between the 5 and 7 seconds of uptime, the wall clock jumps forward 30 days. "_et" is still 5
  // + 7 = 12 seconds, or 12000 ms.
  clock_->set_now_since_1970(now() + 30 * 86400.0);
  advance(7);
  reporter->handleAppWillResignActiveWithScreen(std::nullopt);
  setActive(false);
  auto engagements = seen(listener, "_e");
  ASSERT_EQ(engagements.size(), 1u);
  EXPECT_EQ(engagements[0].parameter("_et"), fd::Value(12000));

  setActive(true);
  reporter->handleAppDidBecomeActive();
  advance(3);
  // After a new activation, 3 seconds pass, the wall clock moves back 30 days, then 2 more seconds
  // pass. The event reports 3 + 2 = 5000 ms.
  clock_->set_now_since_1970(now() - 30 * 86400.0);
  advance(2);
  reporter->logUserEngagementEvent();
  engagements = seen(listener, "_e");
  ASSERT_EQ(engagements.size(), 2u);
  EXPECT_EQ(engagements[1].parameter("_et"), fd::Value(5000));
  const auto codes = monitor.codes();
  EXPECT_EQ(std::find(codes.begin(), codes.end(), 33004), codes.end()) << "never a negative engagement";
}

TEST_F(SessionReporterTest, TheEngagementTickPostsItsNotificationBeforeTheEvent) {
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  lastActivityAgo(60);
  const double lastActivity = persisted_->lastSessionActivityClockTime();
  setActive(true);
  reporter->handleAppDidBecomeActive();
  std::vector<double> activityAtTick;
  // The observer is added after activation, so it sees only the engagement timer's tick. It
  // records the last activity at the moment the notification is posted.
  auto token = fd::NotificationCenter::default_center().add_observer(
      nullptr, std::string(analytics::kAPMSessionReporterEngagementTimerDidFire), nullptr, nullptr,
      [&](const fd::Notification& note) {
        EXPECT_EQ(note.object, nullptr);
        activityAtTick.push_back(persisted_->lastSessionActivityClockTime());
      });
  advance(3600);  // the default engagement interval
  token.remove();
  ASSERT_EQ(activityAtTick.size(), 1u);
  EXPECT_EQ(activityAtTick[0], lastActivity);  // the engagement event had not run yet
  const auto engagements = seen(listener, "_e");
  ASSERT_EQ(engagements.size(), 1u);
  // The full 3600-second interval is reported as 3600000 ms.
  EXPECT_EQ(engagements[0].parameter("_et"), fd::Value(3600000));
  EXPECT_TRUE(reporter->userEngagementTimer().hasActiveTimer());  // re-armed
}

TEST_F(SessionReporterTest, AScreenChangeChargesEngagementOfASecondOrMoreToTheLeftScreen) {
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  lastActivityAgo(60);
  setActive(true);
  reporter->handleAppDidBecomeActive();
  const fd::Dict home{{"_sc", fd::Value("HomeController")}, {"_si", fd::Value(11)}};
  const fd::Dict cart{{"_sc", fd::Value("CartController")}, {"_si", fd::Value(12)}};
  advance(0.5);
  // Only half a second has passed, below one second, so the change charges nothing. Measuring is
  // not restarted.
  reporter->handleScreenDidChangeFromScreen(home, cart);
  EXPECT_TRUE(seen(listener, "_e").empty());
  advance(0.5);
  reporter->handleScreenDidChangeFromScreen(std::nullopt, cart);  // no screen left: nothing
  EXPECT_TRUE(seen(listener, "_e").empty());
  // The same change now comes 0.5 + 0.5 = 1 second after activation. That meets the threshold, so
  // one "_e" of 1000 ms is logged, tagged with the left screen's "_sc" and "_si", and measuring
  // restarts.
  reporter->handleScreenDidChangeFromScreen(home, cart);
  const auto engagements = seen(listener, "_e");
  ASSERT_EQ(engagements.size(), 1u);
  EXPECT_EQ(engagements[0].parameter("_et"), fd::Value(1000));
  EXPECT_EQ(engagements[0].parameter("_sc"), fd::Value("HomeController"));
  EXPECT_EQ(engagements[0].parameter("_si"), fd::Value(11));
  EXPECT_NEAR(reporter->incurredEngagementTime(), 0, 1e-6);
}

TEST_F(SessionReporterTest, InactiveOrSilentReportingLogsNothingButKeepsTheRightState) {
  auto reporter = makeReporter();
  EventListenerRecorder listener;
  MonitorRecorder monitor;
  persisted_->setStartNewSession(true);
  // `setActive` has not been called yet, so the app counts as inactive: both calls return without
  // an event or any state change. Each leaves a monitor code.
  reporter->logSessionStartEvent();
  reporter->logUserEngagementEvent();
  EXPECT_TRUE(persisted_->startNewSession());  // nothing happened while inactive
  const auto codes = monitor.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 33005), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 33006), codes.end());

  // Reporting off: the start still updates the stored session, without an event.
  reporter->setReportingEnabled(false);
  // Marking the app active without an activation is enough for the start to run. With reporting
  // off, it still updates the stored session.
  setActive(true);
  reporter->logSessionStartEvent();
  EXPECT_FALSE(persisted_->startNewSession());
  EXPECT_DOUBLE_EQ(persisted_->lastSessionActivityClockTime(), now());
  advance(5);
  reporter->logUserEngagementEvent();
  // With reporting off, the engagement call still consumes the 5 seconds it measured, even though
  // no event is logged.
  EXPECT_NEAR(reporter->incurredEngagementTime(), 0, 1e-6);
  EXPECT_TRUE(seen(listener, "_s").empty());
  EXPECT_TRUE(seen(listener, "_e").empty());

  // Switching reporting on arms the engagement timer of an active app.
  reporter->userEngagementTimer().cancel();
  reporter->setReportingEnabled(true);
  EXPECT_TRUE(reporter->userEngagementTimer().hasActiveTimer());
}

TEST(SessionStartEventBuilder, CarriesTheTruncatedTimestampAndTheGivenNumber) {
  // The builder keeps the fractional timestamp, sets no previous timestamp, and adds "_sno" from
  // the given number. Passing no number omits "_sno".
  const auto event = analytics::APMCreateSessionStartEvent(3, 1600000000.75);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), "_s");
  EXPECT_EQ(event->origin(), "auto");
  EXPECT_EQ(event->timestamp(), 1600000000.75);
  EXPECT_EQ(event->previousTimestamp(), 0);
  const auto* sno = event->parameters().find("_sno");
  ASSERT_TRUE(sno);
  EXPECT_EQ(analytics::APMValueFrom(*sno)->int64Value(), 3);
  EXPECT_FALSE(event->parameters().find("_sid"));  // session IDs are off by default
  EXPECT_FALSE(analytics::APMCreateSessionStartEvent(std::nullopt, 1)->parameters().find("_sno"));
}

// The engine after the analytics classes registered (which installs the
// sessions seam): its reporter is the session reporter, and the intake's
// background steps reach it.
class SessionSeamEngineTest : public analytics_test::SessionEngineTest {
 protected:
  void SetUp() override {
    // The seam must not be installed yet. Registering the analytics classes is what installs it,
    // and TearDown removes it again so the next test's first assertion holds.
    ASSERT_FALSE(analytics::APMSessionsSeamInstalled());
    analytics::register_runtime_classes();
    ASSERT_TRUE(analytics::APMSessionsSeamInstalled());
    startEngine();
  }
  void TearDown() override {
    // The seam is removed before the base TearDown, so the next test's SetUp again finds it
    // uninstalled.
    analytics::APMInstallSessionsSeam(nullptr);
    SessionEngineTest::TearDown();
  }
};

TEST_F(SessionSeamEngineTest, ExtendSessionInTheBackgroundKeepsOrStartsTheSession) {
  // With the seam, the engine's session reporter is an `APMSessionReporter`, and
  // `engineReporter()` hands out that same instance.
  ASSERT_TRUE(std::dynamic_pointer_cast<APMSessionReporter>(engine_->sessionReporter()));
  EXPECT_EQ(APMSessionReporter::engineReporter(), engine_->sessionReporter());
  EXPECT_TRUE(APMSessionReporter::engineReporter()->isReportingEnabled());  // the enabled engine switched it on
  applySettings({{"measurement.sessions.background_sessions_enabled", "1"},
                 {"measurement.sessions.session_number_enabled", "1"}});
  auto* persisted = APMPersistedConfig::sharedInstance();
  EventListenerRecorder listener;
  const fd::Dict extend{{"extend_session", fd::Value(1)}};

  // 1000 seconds back is within the timeout. The extend-session event only moves the last activity
  // to now, and no "_s" is logged.
  persisted->setLastSessionActivityClockTime(now() - 1000);
  const auto number = persisted->sessionNumber();
  analytics::APMAnalytics::logEventWithName("background_work", extend);
  // `storedEvents` is called for its draining: the entry and the worker finish the event before
  // the checks.
  storedEvents();
  EXPECT_DOUBLE_EQ(persisted->lastSessionActivityClockTime(), now());  // kept
  EXPECT_TRUE(eventsNamed(listener.events(), "_s").empty());

  // Just past the timeout, the same event makes the worker start a new session numbered one above
  // the stored counter.
  persisted->setLastSessionActivityClockTime(now() - kSessionTimeout - 1);
  analytics::APMAnalytics::logEventWithName("background_work", extend);
  storedEvents();
  // The worker logs "_s" back through the entry, which tells the listener.
  EXPECT_TRUE(analytics_test::drainEntry());
  const auto starts = eventsNamed(listener.events(), "_s");
  ASSERT_EQ(starts.size(), 1u);  // started on the worker
  EXPECT_EQ(starts[0].parameter("_sno"), fd::Value(number + 1));
  EXPECT_FALSE(APMSessionReporter::engineReporter()->isSessionExpired());
}

TEST_F(SessionSeamEngineTest, AnExtendSessionValueOtherThanTheInteger1OnlyLogs) {
  applySettings({{"measurement.sessions.background_sessions_enabled", "1"}});
  auto* persisted = APMPersistedConfig::sharedInstance();
  EventListenerRecorder listener;
  // 2, the string "1" and 1.5 are each not the integer 1. None of them extends the session; each
  // adds exactly one occurrence of that monitor code.
  for (const fd::Value& value : {fd::Value(2), fd::Value("1"), fd::Value(1.5)}) {
    SCOPED_TRACE(fd::describe(value));
    analytics_test::MonitorRecorder monitor;
    persisted->setLastSessionActivityClockTime(now() - 1000);
    analytics::APMAnalytics::logEventWithName("background_work", fd::Dict{{"extend_session", value}});
    storedEvents();
    const auto codes = monitor.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 23179), 1);
    // The last activity keeps its seeded value, 1000 seconds back.
    EXPECT_DOUBLE_EQ(persisted->lastSessionActivityClockTime(), now() - 1000) << "not extended";
  }
  EXPECT_TRUE(analytics_test::drainEntry());
  EXPECT_TRUE(eventsNamed(listener.events(), "_s").empty());
}

// A reset replaces the reporter on the worker while the main thread keeps
// asking for it, as at every activation and screen change: each read answers
// a whole reporter (the thread sanitizer tree reports any unguarded hand-over).
TEST_F(SessionSeamEngineTest, AResetReplacesTheReporterWhileTheMainThreadReadsIt) {
  const auto first = APMSessionReporter::engineReporter();
  ASSERT_TRUE(first);
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    // Three resets on another thread each replace the engine's reporter while the loop below keeps
    // reading it.
    for (int i = 0; i < 3; ++i) engine_->resetAnalyticsData();
    done = true;
  });
  // The resets end by themselves: a failed assertion waits for them.
  struct Join {
    // The guard joins the thread on any early return from a failed `ASSERT`, so the thread is
    // never destroyed while still joinable.
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join_resetter{resetter};
  int reads = 0;
  // `reads == 0` forces at least one read even if all resets finish before the loop begins.
  while (!done || reads == 0) {
    const auto reporter = APMSessionReporter::engineReporter();
    ASSERT_TRUE(reporter);
    ++reads;
  }
  // Joined explicitly before the final checks. The guard's destructor then finds the thread no
  // longer joinable.
  resetter.join();
  const auto last = APMSessionReporter::engineReporter();
  ASSERT_TRUE(last);
  // After the resets, the engine holds a different reporter than the first, and `engineReporter()`
  // returns the engine's current one.
  EXPECT_NE(last, first);
  EXPECT_EQ(last, engine_->sessionReporter());
}

}  // namespace
