// The ad exposure reporter: open ad units with their measuring intervals,
// the unit ("_xu") and total ("_xa") exposure events, and the cuts at screen
// changes, engagement ticks, activation and resignation.
#include "analytics/sessions/ad_exposure_reporter.h"

#include <utility>
#include <vector>

#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/model/event.h"
#include "analytics/identity/environment.h"
#include "analytics/sessions/session_reporter.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/notification.h"

namespace analytics {

namespace {

using platform::foundation::Dict;
using platform::foundation::Value;

APMMonitor& adExposureMonitor() { return APMMeasurement::monitor(); }

// The current screen's parameters; empty without screen tracking.
Dict adExposureCurrentScreenParameters() {
  // Without an installed screens seam the exposure events carry no screen parameters.
  const auto screens = APMScreensSeamInstalled();
  return screens ? screens->screenParameters() : Dict();
}

}  // namespace

// Touched on the reporter's queue only. Units keep the order they opened in.
struct APMAdExposureReporter::State {
  // count is the number of begin calls not yet matched by an end; startTime is the start of the
  // unit's current measuring interval.
  struct Unit {
    std::string id;
    std::int64_t count = 0;
    double startTime = 0;
  };
  std::vector<Unit> units;
  double adExposureStartTime = 0;

  // Linear search over units; the list is capped at kMaxAdUnits entries.
  Unit* find(const std::string& id) {
    for (auto& unit : units) {
      if (unit.id == id) return &unit;
    }
    return nullptr;
  }
};

APMAdExposureReporter::APMAdExposureReporter(Passkey)
    : queue_(platform::dispatch::Queue::serial("APMAdExposureReporter")), state_(std::make_unique<State>()) {
  // Gives the total exposure interval a start before any unit has opened.
  state_->adExposureStartTime = currentTime();
}

namespace {
// The shared reporter, made on first use and kept for the life of the
// process: the engagement observation refers to it. A test reset retires it
// (kept too) and the next use makes one that observes the new device.
struct AdExposureShared {
  platform::Mutex mutex;
  std::shared_ptr<APMAdExposureReporter> current GUARDED_BY(mutex);
  std::vector<std::shared_ptr<APMAdExposureReporter>> retired GUARDED_BY(mutex);
};

AdExposureShared& adExposureShared() {
  static auto* shared = new AdExposureShared();
  return *shared;
}
}  // namespace

void resetAdExposureReporterForTesting() {
  AdExposureShared& shared = adExposureShared();
  platform::MutexLock lock(shared.mutex);
  // The old reporter moves to retired rather than being released, and the next sharedInstance call
  // builds a fresh one.
  if (shared.current) shared.retired.push_back(std::exchange(shared.current, nullptr));
}

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::sharedInstance() {
  AdExposureShared& shared = adExposureShared();
  platform::MutexLock lock(shared.mutex);
  // Created under the lock, so concurrent first calls share one reporter.
  if (!shared.current) shared.current = create();
  return shared.current;
}

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::create() {
  auto reporter = std::make_shared<APMAdExposureReporter>(Passkey{});
  // Called after make_shared because weak_from_this is empty while the constructor runs; observing
  // there would make a handler that never fires.
  reporter->observeEngagementTimer();
  return reporter;
}

APMAdExposureReporter::~APMAdExposureReporter() {
  if (observation_) observation_->remove();
}

void APMAdExposureReporter::observeEngagementTimer() {
  // The handler holds only a weak reference, so the notification center never keeps the reporter
  // alive, and the handler does nothing once it is gone.
  std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
  observation_ = std::make_unique<platform::foundation::ObserverToken>(
      platform::foundation::NotificationCenter::default_center().add_observer(
          this, std::string(kAPMSessionReporterEngagementTimerDidFire), nullptr, nullptr,
          [weak](const platform::foundation::Notification&) {
            if (auto self = weak.lock()) self->handleEngagementTimer();
          }));
}

double APMAdExposureReporter::currentTime() {
  const double uptime = platform::dispatch::uptime();
  return uptime < 0 ? -1 : uptime;
}

// ---- units -------------------------------------------------------------------------

void APMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    adExposureMonitor().logWithLevel(kAPMLogWarningMonitored, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // The time is taken before the block is queued, so time spent waiting on the queue is not
  // counted in the exposure.
  const double time = currentTime();
  auto self = shared_from_this();
  queue_.async([self, adUnitID, time] {
    State& state = *self->state_;
    if (state.units.size() >= kMaxAdUnits) {
      adExposureMonitor().logWithLevel(kAPMLogWarningMonitored, 1002, "Reached limit on ad units. Ignoring ad unit with ID", Value(adUnitID));
      return;
    }
    // Opening the first unit restarts the total interval, so "_xa" measures only time during which
    // at least one unit was open.
    if (state.units.empty()) state.adExposureStartTime = time;
    State::Unit* unit = state.find(adUnitID);
    if (!unit) {
      // A unit that is already open keeps its original start time; only its count rises.
      state.units.push_back({adUnitID, 0, time});
      unit = &state.units.back();
    }
    ++unit->count;
  });
}

void APMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    adExposureMonitor().logWithLevel(kAPMLogWarningMonitored, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double time = currentTime();
  const Dict screen = adExposureCurrentScreenParameters();
  // Runs synchronously on the same serial queue as the asynchronous begin, so an end always sees
  // every begin queued before it; capturing by reference is possible because sync waits.
  queue_.sync([&] {
    State& state = *state_;
    State::Unit* unit = state.find(adUnitID);
    if (!unit) {
      adExposureMonitor().logWithLevel(kAPMLogWarningMonitored, 1004, "Unknown ad unit. Ignoring ad unit with ID", Value(adUnitID));
      return;
    }
    // Nested begins need matching ends; only the last end closes the unit.
    if (unit->count >= 2) {
      --unit->count;
      return;
    }
    // Logged before the unit is erased because the logger reads the unit's start time; after
    // erasing it would measure 0 ms and log nothing.
    logAdUnitExposureEventOnSerialQueue(adUnitID, time, screen);
    std::erase_if(state.units, [&](const State::Unit& u) { return u.id == adUnitID; });
    // Closing the last open unit also ends the total interval and restarts it at the same moment.
    if (state.units.empty()) {
      logAdExposureEventOnSerialQueue(time, screen);
      state.adExposureStartTime = time;
    }
  });
}

void APMAdExposureReporter::logExposureEventsWithScreenParameters(const Dict& screenParameters) {
  const double time = currentTime();
  queue_.sync([&] { logExposureEventsOnSerialQueue(time, screenParameters); });
}

// ---- screen reporter side ----------------------------------------------------------

void APMAdExposureReporter::handleScreenDidChangeFromScreen(const ScreenParameters& previousScreen,
                                                            const ScreenParameters&) {
  // Exposure up to the change is credited to the screen being left; the first screen, with no
  // previous one, cuts nothing.
  if (previousScreen) logExposureEventsWithScreenParameters(*previousScreen);
}

void APMAdExposureReporter::handleEngagementTimer() {
  logExposureEventsWithScreenParameters(adExposureCurrentScreenParameters());
}

void APMAdExposureReporter::handleAppDidBecomeActive() {
  const double time = currentTime();
  // Restarts every interval so that time spent inactive is not counted in the next cut.
  queue_.sync([&] { updateStartTimesOnSerialQueue(time); });
}

void APMAdExposureReporter::handleAppWillResignActiveWithScreen(const ScreenParameters& screen) {
  // An empty or missing screen falls back to the current screen's parameters.
  const Dict parameters = screen && !screen->empty() ? *screen : adExposureCurrentScreenParameters();
  const double time = currentTime();
  queue_.sync([&] { logExposureEventsOnSerialQueue(time, parameters); });
}

// ---- queue side --------------------------------------------------------------------

void APMAdExposureReporter::logExposureEventsOnSerialQueue(double endTime, const Dict& screenParameters) {
  State& state = *state_;
  // With no open unit nothing is logged and no start time is moved.
  if (state.units.empty()) return;
  for (const auto& unit : state.units) logAdUnitExposureEventOnSerialQueue(unit.id, endTime, screenParameters);
  logAdExposureEventOnSerialQueue(endTime, screenParameters);
  // Start times reset even when the events were skipped as too short or while reporting was off,
  // so such intervals are discarded rather than carried into the next one.
  updateStartTimesOnSerialQueue(endTime);
}

void APMAdExposureReporter::logAdExposureEventOnSerialQueue(double endTime, const Dict& screenParameters) {
  if (!isReportingEnabled()) {
    adExposureMonitor().logWithLevel(kAPMLogWarningMonitored, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!APMIsAppActive()) {
    adExposureMonitor().logWithLevel(kAPMLogDebug, 1010, "Ad exposure not logged. App is not active.");
    return;
  }
  // Measured from the last cut or activation; e.g. a cut 0.8 s after the previous one gives under
  // 1000 ms and no event.
  const std::int64_t ms = APMMillisecondsFromSeconds(endTime - state_->adExposureStartTime);
  if (ms <= 999) {
    adExposureMonitor().logWithLevel(kAPMLogDebug, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  Dict parameters = screenParameters;
  parameters.set("_xt", Value(ms));
  APMAnalytics::logInternalEventWithOrigin("am", "_xa", parameters);
}

void APMAdExposureReporter::logAdUnitExposureEventOnSerialQueue(const std::string& adUnitID, double endTime,
                                                                const Dict& screenParameters) {
  if (!isReportingEnabled()) {
    adExposureMonitor().logWithLevel(kAPMLogWarningMonitored, 1007, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    adExposureMonitor().logWithLevel(kAPMLogWarningMonitored, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!APMIsAppActive()) {
    adExposureMonitor().logWithLevel(kAPMLogDebug, 1011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  const State::Unit* unit = state_->find(adUnitID);
  // A unit no longer in the list measures from endTime itself, giving 0 ms and no event.
  const std::int64_t ms = APMMillisecondsFromSeconds(endTime - (unit ? unit->startTime : endTime));
  if (ms <= 999) {
    adExposureMonitor().logWithLevel(kAPMLogDebug, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  Dict parameters = screenParameters;
  parameters.set("_ai", Value(adUnitID));
  parameters.set("_xt", Value(ms));
  APMAnalytics::logInternalEventWithOrigin("am", "_xu", parameters);
}

void APMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  State& state = *state_;
  if (state.units.empty()) return;
  // All units and the total share the same cut time after each reset.
  for (auto& unit : state.units) unit.startTime = time;
  state.adExposureStartTime = time;
}

}  // namespace analytics
