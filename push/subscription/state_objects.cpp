// The facade's state objects: the permission adapter, the current and last
// permission, subscription and e-mail states, their change observables, the
// observers and the snapshot, and their reset.
#include <atomic>
#include <mutex>

#include "platform/dispatch/queue_checker.h"
#include "push/client/startup.h"
#include "push/client/startup_facade.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/notification_settings_adapters.h"
#include "push/subscription/states.h"
#include "push/subscription/subscription_facade.h"

namespace push {

namespace {

// The facade state shared by the main thread, the registration queue and the
// REST completion threads. Re-entrant: creating the current permission state
// lets the adapter write into it.
struct FacadeState {
  std::recursive_mutex mutex;
  std::shared_ptr<RerAvirorNotificationSettings> permissionAdapter;
  std::shared_ptr<OSPermissionState> currentPermission, lastPermission;
  std::shared_ptr<OSSubscriptionState> currentSubscription, lastSubscription;
  std::shared_ptr<OSEmailSubscriptionState> currentEmail, lastEmail;
  std::shared_ptr<OSPermissionChangesObservable> permissionObservable;
  std::shared_ptr<OSSubscriptionChangesObservable> subscriptionObservable;
  std::shared_ptr<OSEmailSubscriptionChangesObservable> emailObservable;
  std::atomic<bool> shouldDelaySubscriptionSettingsUpdate{false};
  std::atomic<std::int32_t> lastNotificationTypes{-1};
};

FacadeState& state() {
  static FacadeState* s = new FacadeState();
  return *s;
}

}  // namespace

// ---- state objects ----

std::shared_ptr<RerAvirorNotificationSettings> RerAvirorSubscription::osNotificationSettings() {
  {
    std::lock_guard lock(state().mutex);
    if (state().permissionAdapter) return state().permissionAdapter;
  }
  // Made outside the lock: an adapter's set-up may read facade state.
  auto made = makeNotificationSettingsAdapter();
  std::lock_guard lock(state().mutex);
  if (!state().permissionAdapter) state().permissionAdapter = std::move(made);
  return state().permissionAdapter;
}

void RerAvirorSubscription::setOsNotificationSettings(std::shared_ptr<RerAvirorNotificationSettings> adapter) {
  std::lock_guard lock(state().mutex);
  state().permissionAdapter = std::move(adapter);
}

std::shared_ptr<OSPermissionState> RerAvirorSubscription::currentPermissionState() {
  auto& s = state();
  std::shared_ptr<OSPermissionState> current;
  {
    std::lock_guard lock(s.mutex);
    if (s.currentPermission) return s.currentPermission;
    // Stored before it is filled: the adapter writes into the facade's current state.
    current = std::make_shared<OSPermissionState>();
    s.currentPermission = current;
  }
  // Observer tables are never entered under the facade lock: a change holds
  // its table's lock while it reads the facade's previous state.
  current->initAsTo();
  lastPermissionState();
  current->observable()->addObserver(std::make_shared<OSPermissionChangedInternalObserver>());
  return current;
}

std::shared_ptr<OSPermissionState> RerAvirorSubscription::lastPermissionState() {
  std::lock_guard lock(state().mutex);
  if (!state().lastPermission) state().lastPermission = OSPermissionState::initAsFrom();
  return state().lastPermission;
}

void RerAvirorSubscription::setLastPermissionState(std::shared_ptr<OSPermissionState> last) {
  std::lock_guard lock(state().mutex);
  state().lastPermission = std::move(last);
}

std::shared_ptr<OSSubscriptionState> RerAvirorSubscription::currentSubscriptionState() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.currentSubscription) return s.currentSubscription;
  }
  auto permission = currentPermissionState();
  auto current = OSSubscriptionState::initAsToWithPermision(permission->accepted());
  {
    std::lock_guard lock(s.mutex);
    if (s.currentSubscription) return s.currentSubscription;
    s.currentSubscription = current;
    s.lastNotificationTypes = permission->notificationTypes();
  }
  permission->observable()->addObserver(current);
  current->observable()->addObserver(std::make_shared<OSSubscriptionChangedInternalObserver>());
  return current;
}

std::shared_ptr<OSSubscriptionState> RerAvirorSubscription::lastSubscriptionState() {
  std::lock_guard lock(state().mutex);
  if (!state().lastSubscription) state().lastSubscription = OSSubscriptionState::initAsFrom();
  return state().lastSubscription;
}

void RerAvirorSubscription::setLastSubscriptionState(std::shared_ptr<OSSubscriptionState> last) {
  std::lock_guard lock(state().mutex);
  state().lastSubscription = std::move(last);
}

std::shared_ptr<OSEmailSubscriptionState> RerAvirorSubscription::currentEmailSubscriptionState() {
  auto& s = state();
  auto current = OSEmailSubscriptionState::init();
  {
    std::lock_guard lock(s.mutex);
    if (s.currentEmail) return s.currentEmail;
    s.currentEmail = current;
  }
  current->observable()->addObserver(std::make_shared<OSEmailSubscriptionChangedInternalObserver>());
  return current;
}

std::shared_ptr<OSEmailSubscriptionState> RerAvirorSubscription::lastEmailSubscriptionState() {
  std::lock_guard lock(state().mutex);
  if (!state().lastEmail) state().lastEmail = OSEmailSubscriptionState::init();
  return state().lastEmail;
}

void RerAvirorSubscription::setLastEmailSubscriptionState(std::shared_ptr<OSEmailSubscriptionState> last) {
  std::lock_guard lock(state().mutex);
  state().lastEmail = std::move(last);
}

std::shared_ptr<OSPermissionChangesObservable> RerAvirorSubscription::permissionStateChangesObserver() {
  std::lock_guard lock(state().mutex);
  if (!state().permissionObservable) {
    state().permissionObservable = std::make_shared<OSPermissionChangesObservable>(
        [](OSPermissionObserver& o, const std::shared_ptr<OSPermissionStateChanges>& c) { o.onOSPermissionChanged(c); });
  }
  return state().permissionObservable;
}

std::shared_ptr<OSSubscriptionChangesObservable> RerAvirorSubscription::subscriptionStateChangesObserver() {
  std::lock_guard lock(state().mutex);
  if (!state().subscriptionObservable) {
    state().subscriptionObservable = std::make_shared<OSSubscriptionChangesObservable>(
        [](OSSubscriptionObserver& o, const std::shared_ptr<OSSubscriptionStateChanges>& c) {
          o.onOSSubscriptionChanged(c);
        });
  }
  return state().subscriptionObservable;
}

std::shared_ptr<OSEmailSubscriptionChangesObservable> RerAvirorSubscription::emailSubscriptionStateChangesObserver() {
  std::lock_guard lock(state().mutex);
  if (!state().emailObservable) {
    state().emailObservable = std::make_shared<OSEmailSubscriptionChangesObservable>(
        [](OSEmailSubscriptionObserver& o, const std::shared_ptr<OSEmailSubscriptionStateChanges>& c) {
          o.onOSEmailSubscriptionChanged(c);
        });
  }
  return state().emailObservable;
}

bool RerAvirorSubscription::shouldDelaySubscriptionSettingsUpdate() {
  return state().shouldDelaySubscriptionSettingsUpdate;
}
void RerAvirorSubscription::setShouldDelaySubscriptionSettingsUpdate(bool value) {
  state().shouldDelaySubscriptionSettingsUpdate = value;
}
std::int32_t RerAvirorSubscription::lastNotificationTypes() { return state().lastNotificationTypes; }
void RerAvirorSubscription::setLastNotificationTypes(std::int32_t value) { state().lastNotificationTypes = value; }

// ---- shortcuts ----

std::optional<std::string> RerAvirorSubscription::mUserId() { return currentSubscriptionState()->userId(); }
std::optional<std::string> RerAvirorSubscription::mEmailUserId() {
  return currentEmailSubscriptionState()->emailUserId();
}
std::optional<std::string> RerAvirorSubscription::mEmailAuthToken() {
  return currentEmailSubscriptionState()->emailAuthCode();
}

// ---- observers and the snapshot ----

void RerAvirorSubscription::addPermissionObserver(const std::shared_ptr<OSPermissionObserver>& observer) {
  permissionStateChangesObserver()->addObserver(observer);
  auto current = currentPermissionState();
  if (current->compare(*lastPermissionState())) OSPermissionChangedInternalObserver::fireChangesObserver(current);
}

void RerAvirorSubscription::removePermissionObserver(const OSPermissionObserver* observer) {
  permissionStateChangesObserver()->removeObserver(observer);
}

void RerAvirorSubscription::addSubscriptionObserver(const std::shared_ptr<OSSubscriptionObserver>& observer) {
  subscriptionStateChangesObserver()->addObserver(observer);
  auto current = currentSubscriptionState();
  if (current->compare(*lastSubscriptionState())) OSSubscriptionChangedInternalObserver::fireChangesObserver(current);
}

void RerAvirorSubscription::removeSubscriptionObserver(const OSSubscriptionObserver* observer) {
  subscriptionStateChangesObserver()->removeObserver(observer);
}

void RerAvirorSubscription::addEmailSubscriptionObserver(const std::shared_ptr<OSEmailSubscriptionObserver>& observer) {
  emailSubscriptionStateChangesObserver()->addObserver(observer);
  auto current = currentEmailSubscriptionState();
  if (current->compare(*lastEmailSubscriptionState()))
    OSEmailSubscriptionChangedInternalObserver::fireChangesObserver(current);
}

void RerAvirorSubscription::removeEmailSubscriptionObserver(const OSEmailSubscriptionObserver* observer) {
  emailSubscriptionStateChangesObserver()->removeObserver(observer);
}

std::shared_ptr<OSPermissionSubscriptionState> RerAvirorSubscription::getPermissionSubscriptionState() {
  auto snapshot = std::make_shared<OSPermissionSubscriptionState>();
  snapshot->setSubscriptionStatus(currentSubscriptionState());
  snapshot->setPermissionStatus(currentPermissionState());
  snapshot->setEmailSubscriptionStatus(currentEmailSubscriptionState());
  return snapshot;
}

void resetFacadeForTesting() {
  RerAvirorStartup::setRequiresUserPrivacyConsent(false);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.subscriptionObservable.reset();
  s.emailObservable.reset();
  s.shouldDelaySubscriptionSettingsUpdate = false;
}

void RerAvirorSubscription::clearStatics() {
  // Registration work already queued ends before the state it writes is reset.
  if (auto queue = getRegisterQueue(); queue && !platform::dispatch::QueueChecker(*queue).is_current()) {
    queue->sync([] {});
  }
  clearStartupStatics();
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.permissionAdapter.reset();
  s.currentPermission.reset();
  s.lastPermission.reset();
  s.currentSubscription.reset();
  s.lastSubscription.reset();
  s.currentEmail.reset();
  s.lastEmail.reset();
  s.permissionObservable.reset();
  s.lastNotificationTypes = -1;
}

}  // namespace push
