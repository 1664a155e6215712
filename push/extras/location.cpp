// Location tracking: one fix per process from the platform location manager,
// kept as the last location and sent at once and then on a timer.
#include "push/extras/location.h"

#include <mutex>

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

// Main-thread state; the last fix also under its own lock, as registration
// reads it from its queue.
struct LocationState {
  // The delegate handed to the location manager; created once by sharedInstance.
  std::shared_ptr<RerAvirorLocation> instance;
  std::shared_ptr<location::Manager> locationManager;
  // Set after start_updating and never cleared outside resetForTesting, so updates start at most
  // once per process.
  bool updatesStarted = false;
  // Set when the 2 s first-start delay has run; later getLocation calls go straight to
  // internalGetLocation.
  bool firstStartDelayed = false;
  // Makes did_update send at once only for the first fix and makes later sends re-arm the timer.
  bool locationSentOnce = false;
  // Run-loop timer id; 0 means no timer is known.
  dispatch::TimerId locationSendTimer = 0;
  // Kept so onfocus can re-arm a replaced timer for the time it had left.
  double timerFireDate = 0;  // seconds since 1970
  ui::BackgroundTaskId backgroundTask = ui::background_task_invalid;
};

// Never destroyed: registration reads the fix from its own queue. The state
// lock is re-entered: starting updates holds it while it asks for the shared
// instance, a focus change while it schedules the send timer, and both take
// it again.
std::recursive_mutex& g_stateMutex = *new std::recursive_mutex;
platform::Mutex& g_lastLocationMutex = *new platform::Mutex;
// The most recent fix; read by sendLocation and taken (cleared) by takeLastLocation.
std::optional<OSLastLocation> g_lastLocation GUARDED_BY(g_lastLocationMutex);

// Allocated once and never destroyed, like the mutexes above.
LocationState& st() {
  static LocationState* s = new LocationState();
  return *s;
}

double now() { return dispatch::Clock::current().now_since_1970(); }

// No application object counts as not active, so the background delay is chosen.
bool applicationActive() {
  auto* app = ui::Application::shared();
  return app && app->state() == ui::ApplicationState::active;
}

bool hasInfoKey(std::string_view key) { return !platform::os::Bundle::main().object_for_info_key(key).is_null(); }

// True only when the UIBackgroundModes array in the main bundle's info dictionary holds the string
// "location"; a missing or non-array value gives false.
bool backgroundModesHoldLocation() {
  const auto* modes = platform::os::Bundle::main().object_for_info_key("UIBackgroundModes").array();
  if (!modes) return false;
  for (const auto& mode : *modes)
    if (mode.string() && *mode.string() == "location") return true;
  return false;
}

// A one-shot send timer on the main run loop, replacing (and invalidating)
// the stored one.
void scheduleSendTimer(double delay) {
  auto& loop = dispatch::RunLoop::main();
  std::lock_guard lock(g_stateMutex);
  auto& s = st();
  if (s.locationSendTimer) loop.invalidate(s.locationSendTimer);
  // A repeat interval of zero makes the timer one-shot; each later send re-arms it through
  // resetSendTimer.
  s.locationSendTimer = loop.add_timer(dispatch::Duration(delay), dispatch::Duration(0),
                                       [] { RerAvirorLocation::sendLocation(); });
  // Fire date stored as wall-clock seconds for the remaining-time arithmetic in onfocus and
  // sendTimerRemaining.
  s.timerFireDate = now() + delay;
}

}  // namespace

std::shared_ptr<RerAvirorLocation> RerAvirorLocation::sharedInstance() {
  std::lock_guard lock(g_stateMutex);
  if (!st().instance) st().instance = std::make_shared<RerAvirorLocation>();
  return st().instance;
}

std::optional<OSLastLocation> RerAvirorLocation::lastLocation() {
  platform::MutexLock lock(g_lastLocationMutex);
  return g_lastLocation;
}

void RerAvirorLocation::clearLastLocation() {
  platform::MutexLock lock(g_lastLocationMutex);
  g_lastLocation.reset();
}

// Calls made before the first 2 s delay has run each schedule their own delayed start, since the
// flag is only set when a delayed block runs; the updatesStarted check then lets only the first
// one start.
void RerAvirorLocation::getLocation(bool prompt) {
  bool delayed;
  {
    std::lock_guard lock(g_stateMutex);
    delayed = st().firstStartDelayed;
  }
  if (delayed) {
    internalGetLocation(prompt);
    return;
  }
  dispatch::Queue::main().after(dispatch::Duration(kFirstStartDelaySeconds), [prompt] {
    {
      std::lock_guard lock(g_stateMutex);
      st().firstStartDelayed = true;
    }
    internalGetLocation(prompt);
  });
}

void RerAvirorLocation::internalGetLocation(bool prompt) {
  std::lock_guard lock(g_stateMutex);
  auto& s = st();
  if (s.updatesStarted) return;
  // Each guard returns before updatesStarted is set, so a later call can still start tracking.
  if (!platform::rt::Runtime::shared().find(location::kManagerClass)) return;
  if (!location::Manager::services_enabled()) return;
  // With permission not yet asked and no prompt wanted, nothing starts, which keeps the permission
  // dialog from appearing.
  if (location::Manager::authorization_status() == location::AuthorizationStatus::not_determined && !prompt) return;
  auto manager = location::Manager::make();
  if (!manager) return;
  s.locationManager = manager;
  // Delegate set before start_updating so the first fix reaches did_update.
  manager->set_delegate(sharedInstance());

  if (isIOSVersionGreaterOrEqual(8.0)) {
    const bool alwaysDescription =
        hasInfoKey("NSLocationAlwaysUsageDescription") || hasInfoKey("NSLocationAlwaysAndWhenInUseUsageDescription");
    // Always authorization needs both the "location" background mode and an always usage
    // description; otherwise when-in-use is requested when its description exists.
    if (backgroundModesHoldLocation() && alwaysDescription) {
      manager->request_always_authorization();
      if (isIOSVersionGreaterOrEqual(9.0)) manager->allows_background_location_updates = true;
    } else if (hasInfoKey("NSLocationWhenInUseUsageDescription")) {
      manager->request_when_in_use_authorization();
    } else {
      // Only logged: updates still start below, under whatever permission already exists.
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
  // Stopped after the first batch, so each process takes one fix.
  manager.stop_updating();
  if (locations.empty()) return;
  // The last element of the batch is used as the fix.
  const auto& fix = locations.back();
  {
    platform::MutexLock lock(g_lastLocationMutex);
    g_lastLocation = OSLastLocation{fix.latitude, fix.longitude, fix.vertical_accuracy, fix.horizontal_accuracy};
  }
  bool hasTimer, sentOnce;
  {
    std::lock_guard lock(g_stateMutex);
    hasTimer = st().locationSendTimer != 0;
    sentOnce = st().locationSentOnce;
  }
  // The first fix arms the timer, and the send below goes out at once; later timer sends keep the
  // cycle going.
  if (!hasTimer) resetSendTimer();
  if (!sentOnce) sendLocation();
}

void RerAvirorLocation::did_fail(location::Manager&, foundation::Error error) {
  writeLogLine(kLogError, "CLLocationManager did fail with error: " + error.description());
}

void RerAvirorLocation::resetSendTimer() {
  scheduleSendTimer(applicationActive() ? kForegroundSendDelaySeconds : kBackgroundSendDelaySeconds);
}

// Nothing goes out without both a fix and a push user id. The first send only sets
// locationSentOnce; each later send, coming from the timer, arms the next timer first.
void RerAvirorLocation::sendLocation() {
  if (RerAvirorSettings::requiresUserPrivacyConsent()) return;
  const auto fix = lastLocation();
  const auto userId = RerAvirorStateObjects::mUserId();
  if (!fix || !userId) return;
  bool sentBefore;
  {
    std::lock_guard lock(g_stateMutex);
    sentBefore = st().locationSentOnce;
    st().locationSentOnce = true;
  }
  if (sentBefore) resetSendTimer();

  const auto appId = RerAvirorSettings::app_id();
  const auto netType = getNetType();
  // The request reports whether the application was behind when the fix was sent.
  const bool background = !applicationActive();
  std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
  // The email record gets its own request, with its auth token, only when an email user id exists.
  if (const auto emailUserId = RerAvirorStateObjects::mEmailUserId()) {
    requests["email"] = OSRequestSendLocation::withUserId(emailUserId, appId, *fix, netType, background,
                                                          RerAvirorStateObjects::mEmailAuthToken());
  }
  requests["push"] = OSRequestSendLocation::withUserId(userId, appId, *fix, netType, background, std::nullopt);
  RerAvirorClient::sharedClient().executeSimultaneousRequests(std::move(requests), nullptr, nullptr);
}

// Does nothing before tracking has started. Example: a timer due at 1300 checked at 1100 has 200 s
// left and is re-armed for 200 s; with no timer or none left, 300 s in front or 585 s behind is
// used.
void RerAvirorLocation::onfocus(bool inFocus) {
  if (RerAvirorSettings::requiresUserPrivacyConsent()) return;
  std::lock_guard lock(g_stateMutex);
  auto& s = st();
  if (!s.locationManager || !s.updatesStarted) return;
  const double remaining = s.locationSendTimer ? s.timerFireDate - now() : 0;
  const double delay =
      remaining > 0 ? remaining : (inFocus ? kForegroundSendDelaySeconds : kBackgroundSendDelaySeconds);
  if (inFocus) {
    // In front, only an existing timer after the first send is re-armed; otherwise nothing
    // changes.
    if (s.locationSendTimer && s.locationSentOnce) scheduleSendTimer(delay);
    return;
  }
  // Behind, sends continue only with always authorization, under a background task.
  if (location::Manager::authorization_status() == location::AuthorizationStatus::authorized_always) {
    beginTask();
    scheduleSendTimer(delay);
  } else {
    // Forgotten, not invalidated: a send already scheduled still happens.
    s.locationSendTimer = 0;
  }
}

void RerAvirorLocation::beginTask() {
  auto* app = ui::Application::shared();
  if (!app) return;
  // The expiration handler ends the task, clearing the stored id.
  const auto id = app->begin_background_task(std::nullopt, [] { endTask(); });
  std::lock_guard lock(g_stateMutex);
  st().backgroundTask = id;
}

void RerAvirorLocation::endTask() {
  ui::BackgroundTaskId id;
  {
    std::lock_guard lock(g_stateMutex);
    id = st().backgroundTask;
    st().backgroundTask = ui::background_task_invalid;
  }
  if (auto* app = ui::Application::shared(); app && id != ui::background_task_invalid) app->end_background_task(id);
}

// Invalidates the timer before the whole state, manager and delegate included, is replaced with
// fresh values.
void RerAvirorLocation::resetForTesting() {
  std::lock_guard lock(g_stateMutex);
  auto& s = st();
  if (s.locationSendTimer) dispatch::RunLoop::main().invalidate(s.locationSendTimer);
  s = LocationState{};
  clearLastLocation();
}

// Fire date minus now, so the value turns negative once the fire time has passed while the id is
// still stored.
std::optional<double> RerAvirorLocation::sendTimerRemaining() {
  std::lock_guard lock(g_stateMutex);
  if (!st().locationSendTimer) return std::nullopt;
  return st().timerFireDate - now();
}

// ---- facade ----

void RerAvirorExtras::getLocation(bool prompt) { RerAvirorLocation::getLocation(prompt); }

// Without the needed privacy consent the error is logged and nothing starts.
void RerAvirorExtras::promptLocation() {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("promptLocation")) return;
  getLocation(true);
}

// Only the exact string "1" means in focus.
void RerAvirorExtras::onfocus(const std::string& state) { RerAvirorLocation::onfocus(state == "1"); }

void RerAvirorExtras::sendLocation() { RerAvirorLocation::sendLocation(); }

// Swap hands out the fix and empties the store in one locked step, so each fix goes into at most
// one registration record.
std::optional<OSLastLocation> RerAvirorExtras::takeLastLocation() {
  if (!RerAvirorPrompt::locationShared()) return std::nullopt;
  platform::MutexLock lock(g_lastLocationMutex);
  std::optional<OSLastLocation> fix;
  fix.swap(g_lastLocation);
  return fix;
}

}  // namespace push
