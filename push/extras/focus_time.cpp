// The focus-time tracker: time in front counted, kept while unreported and
// sent as an "on_focus" ping; the registration refresh on coming to the front.
#include "push/extras/focus_time.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/preferences.h"
#include "platform/ui/application.h"
#include "push/client/client.h"
#include "push/client/device_facts.h"
#include "push/client/settings.h"
#include "push/extras/extras_facade.h"
#include "push/subscription/badge.h"
#include "push/subscription/registration.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"
#include "push/subscription/stored_keys.h"

namespace push {

namespace dispatch = platform::dispatch;
namespace ui = platform::ui;

namespace {

// Key in the standard user defaults under which seconds in front that are not yet reported survive
// between launches; kept in step with the cached value in TrackerState.
constexpr std::string_view kUnsentActiveTimeKey = "GT_UNSENT_ACTIVE_TIME";

// The tracker's process-wide state, all under one mutex because lifecycle calls and the background
// ping thread both touch it.
struct TrackerState {
  platform::Mutex mutex;
  // Starts as true, so a first onFocus(true) returns early and the first real transition is coming
  // to the front.
  bool focusState GUARDED_BY(mutex) = true;  // YES: in the background
  // Seconds since 1970 of the last move to the front; 0 until then, which makes a first background
  // elapsed time far above kMaxElapsedSeconds, so it is dropped.
  double lastOpenedTime GUARDED_BY(mutex) = 0;
  // Empty and -1 both mean the defaults have not been read yet; getUnsentActiveTime fills it.
  std::optional<double> unsentActiveTime GUARDED_BY(mutex);  // the cache; -1 means "read the defaults"
  // The single background task held while a ping is sent; background_task_invalid when none is
  // held.
  ui::BackgroundTaskId backgroundTask GUARDED_BY(mutex) = ui::background_task_invalid;
};

// Allocated once and never destroyed, so the ping block can still reach it while the process
// exits.
TrackerState& focusTimeState() {
  static TrackerState* s = new TrackerState();
  return *s;
}

platform::os::UserDefaults& focusDefaults() { return platform::os::UserDefaults::standard(); }

}  // namespace

// Ignores repeated reports of the same state. Going behind adds this session to the unsent time
// and pings once the total reaches kMinPingSeconds; coming in front records the open time,
// refreshes the registration and reports a cleared badge.
void RerAvirorTracker::onFocus(bool toBackground) {
  if (RerAvirorSettings::requiresUserPrivacyConsent()) return;
  auto& s = focusTimeState();
  {
    platform::MutexLock lock(s.mutex);
    // The state is flipped under the lock before any work, so two racing calls with the same value
    // run the body only once.
    if (toBackground == s.focusState) return;
    s.focusState = toBackground;
  }
  const double now = dispatch::Clock::current().now_since_1970();
  double activeTotal = 0;
  bool badgeWasSet = false;

  if (toBackground) {
    focusDefaults().set(kLastClosedTimeKey, std::optional<foundation::Value>(std::in_place, now));
    focusDefaults().synchronize();
    double lastOpened;
    {
      platform::MutexLock lock(s.mutex);
      lastOpened = s.lastOpenedTime;
    }
    // Example: opened at 1000, now 1020 gives 20.5 s; with 5 s unsent the total 25.5 is below 30
    // and is only saved. A later 10 s session gives 10.5 + 25.5 = 36, which is sent.
    const double elapsed = now - lastOpened + 0.5;
    // A negative span (clock moved back) or one over a day (86400 s) is thrown away and not added
    // to the unsent time.
    if (elapsed < 0 || elapsed > kMaxElapsedSeconds) return;
    activeTotal = getUnsentActiveTime() + elapsed;
    if (activeTotal < kMinPingSeconds) {
      saveUnsentActiveTime(activeTotal);
      return;
    }
  } else {
    setLastOpenedTime(now);
    // registerUser runs only when a user id exists and no notification-types update was sent.
    if (!RerAvirorRegistration::sendNotificationTypesUpdate() && RerAvirorStateObjects::mUserId())
      RerAvirorRegistration::registerUser();
    badgeWasSet = RerAvirorBadge::clearBadgeCount(false);
  }

  const auto userId = RerAvirorStateObjects::mUserId();
  if (!userId) return;
  const auto appId = RerAvirorSettings::app_id();
  const auto emailUserId = RerAvirorStateObjects::mEmailUserId();
  const auto emailAuthToken = RerAvirorStateObjects::mEmailAuthToken();

  if (!toBackground) {
    // Coming to the front only sends a request, with 0 active time, when clearing the badge
    // reported that it was set.
    if (!badgeWasSet) return;
    std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
    requests["push"] = OSRequestOnFocus::withUserId(userId, appId, 0, std::nullopt);
    if (emailUserId) requests["email"] = OSRequestOnFocus::withUserId(emailUserId, appId, 0, emailAuthToken);
    RerAvirorClient::sharedClient().executeSimultaneousRequests(std::move(requests), nullptr, nullptr);
    return;
  }

  // Reset before the async send, since activeTotal already carries the whole sum into the block; a
  // later session then starts counting from zero.
  saveUnsentActiveTime(0);
  dispatch::Queue::global().async([userId, appId, emailUserId, emailAuthToken, activeTotal] {
    // Holds a background task around the requests so they can go out while the application is
    // behind; ended once executeSimultaneousRequests returns.
    beginBackgroundFocusTask();
    const auto netType = getNetType();
    std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
    requests["push"] =
        OSRequestOnFocus::withUserId(userId, appId, std::string("ping"), 1, activeTotal, netType, std::nullopt);
    if (emailUserId) {
      requests["email"] = OSRequestOnFocus::withUserId(emailUserId, appId, std::string("ping"), 1, activeTotal,
                                                       netType, emailAuthToken);
    }
    RerAvirorClient::sharedClient().executeSimultaneousRequests(std::move(requests), nullptr, nullptr);
    endBackgroundFocusTask();
  });
}

// Reads the defaults only while the cache is empty or -1; a missing stored value yields 0, and the
// cache stays empty, so the next call reads the defaults again.
double RerAvirorTracker::getUnsentActiveTime() {
  auto& s = focusTimeState();
  platform::MutexLock lock(s.mutex);
  if (!s.unsentActiveTime) s.unsentActiveTime = -1;
  if (static_cast<std::int64_t>(*s.unsentActiveTime) == -1) {
    const auto stored = focusDefaults().object(kUnsentActiveTimeKey);
    s.unsentActiveTime = stored ? stored->as_double() : std::nullopt;
  }
  return s.unsentActiveTime.value_or(0);
}

// The cache and the defaults are both written, so the value survives the process even if it ends
// before the next ping.
void RerAvirorTracker::saveUnsentActiveTime(double seconds) {
  {
    platform::MutexLock lock(focusTimeState().mutex);
    focusTimeState().unsentActiveTime = seconds;
  }
  focusDefaults().set(kUnsentActiveTimeKey, std::optional<foundation::Value>(std::in_place, seconds));
  focusDefaults().synchronize();
}

void RerAvirorTracker::beginBackgroundFocusTask() {
  auto* app = ui::Application::shared();
  if (!app) return;
  // The expiration handler ends the same task, so the platform's deadline cannot leave it open.
  const auto id = app->begin_background_task(std::nullopt, [] { endBackgroundFocusTask(); });
  platform::MutexLock lock(focusTimeState().mutex);
  focusTimeState().backgroundTask = id;
}

// The id is taken and cleared under the lock, so only one caller of this function and the
// expiration handler ends a given task.
void RerAvirorTracker::endBackgroundFocusTask() {
  ui::BackgroundTaskId id;
  {
    platform::MutexLock lock(focusTimeState().mutex);
    id = focusTimeState().backgroundTask;
    focusTimeState().backgroundTask = ui::background_task_invalid;
  }
  if (auto* app = ui::Application::shared(); app && id != ui::background_task_invalid) app->end_background_task(id);
}

void RerAvirorTracker::setLastOpenedTime(double secondsSince1970) {
  platform::MutexLock lock(focusTimeState().mutex);
  focusTimeState().lastOpenedTime = secondsSince1970;
}

void RerAvirorTracker::resetLocals() {
  auto& s = focusTimeState();
  platform::MutexLock lock(s.mutex);
  s.focusState = true;
  s.lastOpenedTime = 0;
  s.unsentActiveTime.reset();
  s.backgroundTask = ui::background_task_invalid;
}

void RerAvirorExtras::onFocus(bool toBackground) { RerAvirorTracker::onFocus(toBackground); }

}  // namespace push
