// The session reporter: session starts ("_s"), engagement ("_e"), the
// session user properties and the sessions seam the engine asks for its
// reporter.
#include "analytics/sessions/session_reporter.h"

#include <cmath>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/environment.h"
#include "analytics/model/value.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification.h"

namespace analytics {

namespace {

using platform::foundation::Dict;
using platform::foundation::Value;

APMMonitor& sessionMonitor() { return APMMeasurement::monitor(); }

Value sessionInt64(std::int64_t value) { return Value(value); }

// Seconds to a 64-bit integer, truncated toward zero (saturating).
std::int64_t sessionTruncated(double seconds) {
  // NaN is checked first, and anything at or beyond ±2^63 is clamped, because casting those
  // doubles to int64 is undefined behaviour. Other values truncate toward zero, so 1700000000.9
  // gives 1700000000 and -2.5 gives -2.
  if (std::isnan(seconds)) return 0;
  if (seconds >= 9.2233720368547758e18) return INT64_MAX;
  if (seconds <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(seconds);
}

// The engine reaches the session reporter and the session start events through this seam. Each
// call forwards to initWithPersistedConfig or APMCreateSessionStartEvent, and APMSessionsInstall
// registers it.
class SessionsSeam final : public APMSessionsSeam {
 public:
  std::shared_ptr<APMSessionReporting> makeSessionReporter(APMPersistedConfig* persistedConfig) override {
    return APMSessionReporter::initWithPersistedConfig(persistedConfig);
  }
  APMEventRef createSessionStartEvent(std::optional<std::int64_t> sessionNumber, double timestamp) override {
    return APMCreateSessionStartEvent(sessionNumber, timestamp);
  }
};

}  // namespace

APMSessionReporter::APMSessionReporter(Passkey) {}

// The intervals start at the remote config defaults, and the engagement clock starts now. The
// timeout must be stored before shouldStartNewSession runs below, because isSessionExpired reads
// it. With a persisted config, a new session is marked pending only if the app is active and the
// last activity has expired, and the engagement carried toward the start is reset.
std::shared_ptr<APMSessionReporter> APMSessionReporter::initWithPersistedConfig(APMPersistedConfig* persistedConfig) {
  auto reporter = std::make_shared<APMSessionReporter>(Passkey{});
  const auto config = APMMeasurement::remoteConfig();
  reporter->persistedConfig_ = persistedConfig;
  reporter->minimumSessionInterval_ = config->sessionDefaultMinimumInterval();
  reporter->timeoutSessionInterval_ = config->sessionDefaultTimeoutInterval();
  reporter->engagementStartUptime_ = reporter->currentUptime();
  if (persistedConfig) {
    persistedConfig->setStartNewSession(reporter->shouldStartNewSession());
    persistedConfig->setEngagementTimeBeforeSessionStart(0);
  }
  reporter->sessionStartTimer_ = std::make_unique<APMAlarm>(platform::dispatch::Queue::main(), "Session timer");
  reporter->userEngagementTimer_ = std::make_unique<APMAlarm>(platform::dispatch::Queue::main(), "Engagement timer");
  return reporter;
}

// Returns nullptr when there is no shared engine, or when the engine's reporter is not an
// APMSessionReporter, since the dynamic cast fails.
std::shared_ptr<APMSessionReporter> APMSessionReporter::engineReporter() {
  if (!APMMeasurement::hasSharedInstance()) return nullptr;
  const auto engine = APMMeasurement::sharedInstance();
  if (!engine) return nullptr;
  return std::dynamic_pointer_cast<APMSessionReporter>(engine->sessionReporter());
}

// Cancelling stops pending fires. Blocks already queued hold only weak pointers, so they find
// nothing to call.
APMSessionReporter::~APMSessionReporter() {
  if (sessionStartTimer_) sessionStartTimer_->cancel();
  if (userEngagementTimer_) userEngagementTimer_->cancel();
}

// ---- clocks ------------------------------------------------------------------------

double APMSessionReporter::currentClockTime() const {
  return platform::dispatch::Clock::current().now_since_1970();
}

double APMSessionReporter::currentUptime() const {
  // The monotonic time since boot: setting the wall clock moves neither it
  // nor the engagement measured on it.
  const double uptime = platform::dispatch::uptime();
  // Any negative reading from the platform is reported as -1.
  return uptime < 0 ? -1 : uptime;
}

double APMSessionReporter::incurredEngagementTime() const {
  // This is the engagement since the clock last restarted: uptime 103.5 against a start of 100.0
  // gives 3.5 seconds. A negative result (33004) is returned as 0.
  const double incurred = currentUptime() - engagementStartUptime_.load();
  if (incurred < 0) {
    sessionMonitor().logWithLevel(kAPMLogWarningMonitored, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0;
  }
  return incurred;
}

// ---- session state -----------------------------------------------------------------

bool APMSessionReporter::shouldStartNewSession() { return APMIsAppActive() && isSessionExpired(); }

// The absolute difference counts a wall clock moved backwards as elapsed time too. For example,
// last 1000, now 2900 and timeout 1800 gives 1900 > 1800, so the session is expired; a difference
// exactly equal to the timeout is not. Without a persisted config, last is 0.
bool APMSessionReporter::isSessionExpired() {
  const double last = persistedConfig_ ? persistedConfig_->lastSessionActivityClockTime() : 0;
  return std::fabs(currentClockTime() - last) > timeoutSessionInterval_.load();
}

bool APMSessionReporter::startPending() const { return persistedConfig_ && persistedConfig_->startNewSession(); }

// Fails when background sessions are off in remote config or the session has already expired.
// Otherwise it stamps the activity time, which pushes the expiry forward.
bool APMSessionReporter::extendSession() {
  if (!APMMeasurement::remoteConfig()->sessionBackgroundEnabled() || isSessionExpired()) return false;
  if (persistedConfig_) persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

// The session number is incremented only when session numbers are enabled. The pending flag is
// always cleared and activity stamped, so the same start cannot fire twice.
void APMSessionReporter::updatePropertiesForNewSessionStart() {
  if (!persistedConfig_) return;
  if (APMMeasurement::remoteConfig()->sessionNumberEnabled()) {
    persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
  }
  persistedConfig_->setStartNewSession(false);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

APMUserAttributeRef APMSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) {
  // The session ID is the timestamp truncated to whole seconds: 1700000000.75 gives 1700000000.
  return APMUserAttribute::initWithOrigin("auto", "_sid", APMValue::initWithInt64(sessionTruncated(timestamp)),
                                          timestamp);
}

APMUserAttributeRef APMSessionReporter::sessionNumberProperty() {
  const std::int64_t number = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  return APMUserAttribute::initWithOrigin("auto", "_sno", APMValue::initWithInt64(number), currentClockTime());
}

// ---- settings ----------------------------------------------------------------------

void APMSessionReporter::setReportingEnabled(bool enabled) {
  // Enabling reporting starts each timer only when it is needed and not already running, so
  // nothing is scheduled twice. Disabling leaves the timers running, and the events check the flag
  // when they fire.
  reportingEnabled_ = enabled;
  if (!enabled) return;
  if (startPending() && !sessionStartTimer_->hasActiveTimer()) rescheduleSessionStartTimer();
  if (APMIsAppActive() && !userEngagementTimer_->hasActiveTimer()) rescheduleUserEngagementTimer();
}

void APMSessionReporter::setMinimumSessionInterval(double seconds) {
  // A negative interval is logged (33000) and clamped to 0. A running start timer is rescheduled
  // so that the new minimum applies.
  if (seconds < 0) {
    sessionMonitor().logWithLevel(kAPMLogWarningMonitored, 33000, "Received negative minimum session duration. Setting to 0.0 instead");
    seconds = 0;
  }
  minimumSessionInterval_ = seconds;
  if (startPending() && sessionStartTimer_->hasActiveTimer()) rescheduleSessionStartTimer();
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0) {
    sessionMonitor().logWithLevel(kAPMLogWarningMonitored, 33001, "Received negative timeout session duration. Setting to 0.0 instead");
    seconds = 0;
  }
  timeoutSessionInterval_ = seconds;
}

// ---- activation, resignation, screens ----------------------------------------------

void APMSessionReporter::handleAppDidBecomeActive() {
  // Becoming active always restarts the engagement clock and timer. While a start is pending, the
  // _sid and _sno user properties are cleared until _s is logged, either at once or after the
  // start timer.
  engagementStartUptime_ = currentUptime();
  rescheduleUserEngagementTimer();
  if (!persistedConfig_) return;
  if (shouldStartNewSession()) {
    persistedConfig_->setStartNewSession(true);
    persistedConfig_->setEngagementTimeBeforeSessionStart(0);
  }
  if (!persistedConfig_->startNewSession()) return;
  setSessionID(std::nullopt, std::nullopt);
  if (APMMeasurement::remoteConfig()->sessionImmediateStartEnabled()) {
    logSessionStartEvent();
  } else {
    rescheduleSessionStartTimer();
  }
}

void APMSessionReporter::handleAppWillResignActiveWithScreen(const ScreenParameters& screen) {
  // The engagement event is logged first, so the time added below is measured from its restart.
  // The event resets engagementStartUptime_.
  logUserEngagementEventWithScreen(screen);
  userEngagementTimer_->cancel();
  if (startPending()) {
    sessionStartTimer_->cancel();
    // Measured from the restart of the engagement event just logged.
    persistedConfig_->setEngagementTimeBeforeSessionStart(persistedConfig_->engagementTimeBeforeSessionStart() +
                                                          incurredEngagementTime());
  }
}

void APMSessionReporter::handleScreenDidChangeFromScreen(const ScreenParameters& previousScreen,
                                                         const ScreenParameters&) {
  // Only logs when at least one second of engagement has built up. After a 0.6 s screen nothing is
  // logged, and that time stays counted toward the next event.
  if (previousScreen && incurredEngagementTime() >= 1.0) logUserEngagementEventWithScreen(previousScreen);
}

// ---- events and timers -------------------------------------------------------------

void APMSessionReporter::rescheduleSessionStartTimer() {
  sessionMonitor().logWithLevel(kAPMLogDebug, 33002, "Scheduling session start timer");
  const double before = persistedConfig_ ? persistedConfig_->engagementTimeBeforeSessionStart() : 0;
  std::weak_ptr<APMSessionReporter> weak = weak_from_this();
  // The delay is the minimum less the engagement already carried, so a minimum of 10 with 4
  // carried fires after 6 seconds.
  sessionStartTimer_->runAfterDelay(minimumSessionInterval_.load() - before, [weak] {
    if (auto self = weak.lock()) self->logSessionStartEvent();
  });
}

void APMSessionReporter::rescheduleUserEngagementTimer() {
  sessionMonitor().logWithLevel(kAPMLogDebug, 33003, "Scheduling user engagement timer");
  std::weak_ptr<APMSessionReporter> weak = weak_from_this();
  userEngagementTimer_->runAfterDelay(APMMeasurement::remoteConfig()->sessionEventUserEngagementInterval(), [weak] {
    // The notification is posted on every fire, even when the reporter is gone.
    platform::foundation::NotificationCenter::default_center().post(
        std::string(kAPMSessionReporterEngagementTimerDidFire));
    if (auto self = weak.lock()) self->logUserEngagementEvent();
  });
}

void APMSessionReporter::logSessionStartEvent() {
  // While inactive nothing changes: a pending start stays pending for the next activation.
  if (!APMIsAppActive()) {
    sessionMonitor().logWithLevel(kAPMLogDebug, 33005, "Session start event not logged. Application is not active");
    return;
  }
  // Runs before the reporting check, so session counting and the pending flag advance even while
  // reporting is off.
  updatePropertiesForNewSessionStart();
  if (!isReportingEnabled()) return;
  const auto config = APMMeasurement::remoteConfig();
  std::optional<std::int64_t> sessionID;
  std::optional<std::int64_t> sessionNumber;
  Dict parameters;
  if (config->sessionIDEnabled()) {
    // The session ID is the wall clock in whole seconds at the moment of the start.
    sessionID = sessionTruncated(currentClockTime());
    parameters.set("_sid", sessionInt64(*sessionID));
  }
  if (config->sessionNumberEnabled()) {
    sessionNumber = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
    parameters.set("_sno", sessionInt64(*sessionNumber));
  }
  // The user properties take the same values as the event parameters. A disabled one is cleared.
  setSessionID(sessionID, sessionNumber);
  APMAnalytics::logInternalEventWithOrigin("auto", "_s", parameters);
}

void APMSessionReporter::logUserEngagementEvent() { logUserEngagementEventWithScreen(std::nullopt); }

void APMSessionReporter::logUserEngagementEventWithScreen(const ScreenParameters& screen) {
  if (!APMIsAppActive()) {
    sessionMonitor().logWithLevel(kAPMLogDebug, 33006, "User engagement event not logged. Application is not active");
    return;
  }
  if (isReportingEnabled()) {
    Dict parameters;
    // Engagement is sent as milliseconds, measured from the last restart of the engagement clock.
    parameters.set("_et", sessionInt64(APMMillisecondsFromSeconds(incurredEngagementTime())));
    if (screen) {
      // Only these three screen keys are copied, and any that are absent are skipped.
      for (const char* key : {"_sn", "_sc", "_si"}) {
        if (const Value* value = screen->find(key)) parameters.set(key, *value);
      }
    }
    APMAnalytics::logInternalEventWithOrigin("auto", "_e", parameters);
  }
  // Runs whether or not reporting is on, so the engagement clock restarts, activity is stamped and
  // the timer loop keeps going.
  engagementStartUptime_ = currentUptime();
  if (persistedConfig_) persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
}

void APMSessionReporter::setSessionID(std::optional<std::int64_t> sessionID,
                                      std::optional<std::int64_t> sessionNumber) {
  // An empty Value is passed when a field is absent, which clears that user property.
  APMAnalytics::setInternalUserProperty(sessionID ? sessionInt64(*sessionID) : Value(), "_sid");
  APMAnalytics::setInternalUserProperty(sessionNumber ? sessionInt64(*sessionNumber) : Value(), "_sno");
}

// ---- builders and the seam ---------------------------------------------------------

APMEventRef APMCreateSessionStartEvent(std::optional<std::int64_t> sessionNumber, double timestamp) {
  Dict parameters;
  // _sid comes from the given timestamp, not from the current clock. _sno is added whenever a
  // number is passed, without checking whether session numbers are enabled.
  if (APMMeasurement::remoteConfig()->sessionIDEnabled()) {
    parameters.set("_sid", sessionInt64(sessionTruncated(timestamp)));
  }
  if (sessionNumber) parameters.set("_sno", sessionInt64(*sessionNumber));
  return APMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, parameters);
}

// Registers the seam that the engine asks for its session reporter and session start events.
void APMSessionsInstall() { APMInstallSessionsSeam(std::make_shared<SessionsSeam>()); }

}  // namespace analytics
