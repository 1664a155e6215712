// Location tracking: one fix per process from the platform location manager,
// kept as the last location and sent at once and then on a timer.
#include "push/extras/location.h"

#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/bundle.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"
#include "push/client/client.h"
#include "push/client/device_facts.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/extras/extras_facade.h"
#include "push/subscription/prompt.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"

namespace push {

namespace dispatch = platform::dispatch;
namespace location = platform::location;
namespace ui = platform::ui;

namespace {

// Main-thread state under its own lock (location can be asked for from any
// thread). A step that needs the lock while it is held takes the state it
// guards (the `Locked` helpers below), so the lock is never taken twice.
struct LocationState {
  platform::Mutex mutex;
  std::shared_ptr<RerAvirorLocation> instance GUARDED_BY(mutex);
  std::shared_ptr<location::Manager> locationManager GUARDED_BY(mutex);
  bool updatesStarted GUARDED_BY(mutex) = false;
  bool firstStartDelayed GUARDED_BY(mutex) = false;
  bool locationSentOnce GUARDED_BY(mutex) = false;
  dispatch::TimerId locationSendTimer GUARDED_BY(mutex) = 0;
  double timerFireDate GUARDED_BY(mutex) = 0;  // seconds since 1970
  ui::BackgroundTaskId backgroundTask GUARDED_BY(mutex) = ui::background_task_invalid;
};

// The last fix, in a slot of its own: registration reads and clears it from
// its queue, also while the process ends.
platform::GuardedSlot<std::optional<OSLastLocation>>& lastFix() {
  static platform::GuardedSlot<std::optional<OSLastLocation>> fix;
  return fix;
}

LocationState& st() {
  static LocationState* s = new LocationState();
  return *s;
}

double now() { return dispatch::Clock::current().now_since_1970(); }

bool applicationActive() {
  auto* app = ui::Application::shared();
  return app && app->state() == ui::ApplicationState::active;
}

bool hasInfoKey(std::string_view key) { return !platform::os::Bundle::main().object_for_info_key(key).is_null(); }

bool backgroundModesHoldLocation() {
  const auto* modes = platform::os::Bundle::main().object_for_info_key("UIBackgroundModes").array();
  if (!modes) return false;
  for (const auto& mode : *modes)
    if (mode.string() && *mode.string() == "location") return true;
  return false;
}

// A one-shot send timer on the main run loop, replacing (and invalidating)
// the stored one.
void scheduleSendTimerLocked(LocationState& s, double delay) REQUIRES(s.mutex) {
  auto& loop = dispatch::RunLoop::main();
  if (s.locationSendTimer) loop.invalidate(s.locationSendTimer);
  s.locationSendTimer = loop.add_timer(dispatch::Duration(delay), dispatch::Duration(0),
                                       [] { RerAvirorLocation::sendLocation(); });
  s.timerFireDate = now() + delay;
}

std::shared_ptr<RerAvirorLocation> sharedInstanceLocked(LocationState& s) REQUIRES(s.mutex) {
  if (!s.instance) s.instance = std::make_shared<RerAvirorLocation>();
  return s.instance;
}

// The app's background task for a send behind, kept to be ended later.
void beginTaskLocked(LocationState& s) REQUIRES(s.mutex) {
  auto* app = ui::Application::shared();
  if (!app) return;
  s.backgroundTask = app->begin_background_task(std::nullopt, [] { RerAvirorLocation::endTask(); });
}

}  // namespace

std::shared_ptr<RerAvirorLocation> RerAvirorLocation::sharedInstance() {
  auto& s = st();
  platform::MutexLock lock(s.mutex);
  return sharedInstanceLocked(s);
}

std::optional<OSLastLocation> RerAvirorLocation::lastLocation() { return lastFix().get(); }

void RerAvirorLocation::clearLastLocation() { lastFix().set(std::nullopt); }

void RerAvirorLocation::getLocation(bool prompt) {
  bool delayed;
  {
    auto& s = st();
    platform::MutexLock lock(s.mutex);
    delayed = s.firstStartDelayed;
  }
  if (delayed) {
    internalGetLocation(prompt);
    return;
  }
  dispatch::Queue::main().after(dispatch::Duration(kFirstStartDelaySeconds), [prompt] {
    {
      auto& s = st();
      platform::MutexLock lock(s.mutex);
      s.firstStartDelayed = true;
    }
    internalGetLocation(prompt);
  });
}

void RerAvirorLocation::internalGetLocation(bool prompt) {
  auto& s = st();
  platform::MutexLock lock(s.mutex);
  if (s.updatesStarted) return;
  if (!platform::rt::Runtime::shared().find(location::kManagerClass)) return;
  if (!location::Manager::services_enabled()) return;
  if (location::Manager::authorization_status() == location::AuthorizationStatus::not_determined && !prompt) return;
  auto manager = location::Manager::make();
  if (!manager) return;
  s.locationManager = manager;
  manager->set_delegate(sharedInstanceLocked(s));

  if (isIOSVersionGreaterOrEqual(8.0)) {
    const bool alwaysDescription =
        hasInfoKey("NSLocationAlwaysUsageDescription") || hasInfoKey("NSLocationAlwaysAndWhenInUseUsageDescription");
    if (backgroundModesHoldLocation() && alwaysDescription) {
      manager->request_always_authorization();
      if (isIOSVersionGreaterOrEqual(9.0)) manager->allows_background_location_updates = true;
    } else if (hasInfoKey("NSLocationWhenInUseUsageDescription")) {
      manager->request_when_in_use_authorization();
    } else {
      writeLogLine(kLogError,
                   "Include a privacy NSLocationAlwaysUsageDescription or NSLocationWhenInUseUsageDescription in "
                   "your info.plist to request location permissions.");
    }
  }
  manager->start_updating();
  s.updatesStarted = true;
}

void RerAvirorLocation::did_update(location::Manager& manager, std::vector<location::Location> locations) {
  if (RerAvirorSettings::requiresUserPrivacyConsent()) return;
  manager.stop_updating();
  if (locations.empty()) return;
  const auto& fix = locations.back();
  lastFix().set(OSLastLocation{fix.latitude, fix.longitude, fix.vertical_accuracy, fix.horizontal_accuracy});
  bool hasTimer, sentOnce;
  {
    auto& s = st();
    platform::MutexLock lock(s.mutex);
    hasTimer = s.locationSendTimer != 0;
    sentOnce = s.locationSentOnce;
  }
  if (!hasTimer) resetSendTimer();
  if (!sentOnce) sendLocation();
}

void RerAvirorLocation::did_fail(location::Manager&, foundation::Error error) {
  writeLogLine(kLogError, "CLLocationManager did fail with error: " + error.description());
}

void RerAvirorLocation::resetSendTimer() {
  const double delay = applicationActive() ? kForegroundSendDelaySeconds : kBackgroundSendDelaySeconds;
  auto& s = st();
  platform::MutexLock lock(s.mutex);
  scheduleSendTimerLocked(s, delay);
}

void RerAvirorLocation::sendLocation() {
  if (RerAvirorSettings::requiresUserPrivacyConsent()) return;
  const auto fix = lastLocation();
  const auto userId = RerAvirorStateObjects::mUserId();
  if (!fix || !userId) return;
  bool sentBefore;
  {
    auto& s = st();
    platform::MutexLock lock(s.mutex);
    sentBefore = s.locationSentOnce;
    s.locationSentOnce = true;
  }
  if (sentBefore) resetSendTimer();

  const auto appId = RerAvirorSettings::app_id();
  const auto netType = getNetType();
  const bool background = !applicationActive();
  std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
  if (const auto emailUserId = RerAvirorStateObjects::mEmailUserId()) {
    requests["email"] = OSRequestSendLocation::withUserId(emailUserId, appId, *fix, netType, background,
                                                          RerAvirorStateObjects::mEmailAuthToken());
  }
  requests["push"] = OSRequestSendLocation::withUserId(userId, appId, *fix, netType, background, std::nullopt);
  RerAvirorClient::sharedClient().executeSimultaneousRequests(std::move(requests), nullptr, nullptr);
}

void RerAvirorLocation::onfocus(bool inFocus) {
  if (RerAvirorSettings::requiresUserPrivacyConsent()) return;
  auto& s = st();
  platform::MutexLock lock(s.mutex);
  if (!s.locationManager || !s.updatesStarted) return;
  const double remaining = s.locationSendTimer ? s.timerFireDate - now() : 0;
  const double delay =
      remaining > 0 ? remaining : (inFocus ? kForegroundSendDelaySeconds : kBackgroundSendDelaySeconds);
  if (inFocus) {
    if (s.locationSendTimer && s.locationSentOnce) scheduleSendTimerLocked(s, delay);
    return;
  }
  if (location::Manager::authorization_status() == location::AuthorizationStatus::authorized_always) {
    beginTaskLocked(s);
    scheduleSendTimerLocked(s, delay);
  } else {
    // Forgotten, not invalidated: a send already scheduled still happens.
    s.locationSendTimer = 0;
  }
}

void RerAvirorLocation::beginTask() {
  auto* app = ui::Application::shared();
  if (!app) return;
  const auto id = app->begin_background_task(std::nullopt, [] { endTask(); });
  auto& s = st();
  platform::MutexLock lock(s.mutex);
  s.backgroundTask = id;
}

void RerAvirorLocation::endTask() {
  ui::BackgroundTaskId id;
  {
    auto& s = st();
    platform::MutexLock lock(s.mutex);
    id = s.backgroundTask;
    s.backgroundTask = ui::background_task_invalid;
  }
  if (auto* app = ui::Application::shared(); app && id != ui::background_task_invalid) app->end_background_task(id);
}

void RerAvirorLocation::resetForTesting() {
  auto& s = st();
  platform::MutexLock lock(s.mutex);
  if (s.locationSendTimer) dispatch::RunLoop::main().invalidate(s.locationSendTimer);
  s.instance.reset();
  s.locationManager.reset();
  s.updatesStarted = false;
  s.firstStartDelayed = false;
  s.locationSentOnce = false;
  s.locationSendTimer = 0;
  s.timerFireDate = 0;
  s.backgroundTask = ui::background_task_invalid;
  clearLastLocation();
}

std::optional<double> RerAvirorLocation::sendTimerRemaining() {
  auto& s = st();
  platform::MutexLock lock(s.mutex);
  if (!s.locationSendTimer) return std::nullopt;
  return s.timerFireDate - now();
}

// ---- facade ----

void RerAvirorExtras::getLocation(bool prompt) { RerAvirorLocation::getLocation(prompt); }

void RerAvirorExtras::promptLocation() {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("promptLocation")) return;
  getLocation(true);
}

void RerAvirorExtras::onfocus(const std::string& state) { RerAvirorLocation::onfocus(state == "1"); }

void RerAvirorExtras::sendLocation() { RerAvirorLocation::sendLocation(); }

std::optional<OSLastLocation> RerAvirorExtras::takeLastLocation() {
  if (!RerAvirorPrompt::locationShared()) return std::nullopt;
  return lastFix().exchange(std::nullopt);
}

}  // namespace push
