// The facade's state objects: the permission adapter, the current and last
// permission, subscription and e-mail states, their change observables, the
// observers and the snapshot, and their reset.
#include "push/subscription/state_objects.h"

#include <atomic>
#include <vector>

#include "platform/base/thread_safety.h"
#include "push/client/settings.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/notification_settings_adapters.h"
#include "push/subscription/states.h"

namespace push {

namespace {

// The facade state shared by the main thread, the registration queue and the
// REST completion threads. Nothing under the lock calls out of this file but
// to read stored values: the adapter and the state objects are made, filled
// and observed outside it (creating the current permission state lets the
// adapter write into it, through currentPermissionState).
struct FacadeState {
  // The one lock for every GUARDED_BY field below; lastNotificationTypes is an atomic and is read
  // and written without it.
  platform::Mutex mutex;
  std::shared_ptr<RerAvirorNotificationSettings> permissionAdapter GUARDED_BY(mutex);
  // The current objects are the live states, each made once on first use; the last objects are the
  // stored previous states, made by initAsFrom when none is stored and then replaced by copies
  // from the internal observers.
  std::shared_ptr<OSPermissionState> currentPermission GUARDED_BY(mutex), lastPermission GUARDED_BY(mutex);
  std::shared_ptr<OSSubscriptionState> currentSubscription GUARDED_BY(mutex), lastSubscription GUARDED_BY(mutex);
  std::shared_ptr<OSEmailSubscriptionState> currentEmail GUARDED_BY(mutex), lastEmail GUARDED_BY(mutex);
  std::shared_ptr<OSPermissionChangesObservable> permissionObservable GUARDED_BY(mutex);
  std::shared_ptr<OSSubscriptionChangesObservable> subscriptionObservable GUARDED_BY(mutex);
  std::shared_ptr<OSEmailSubscriptionChangesObservable> emailObservable GUARDED_BY(mutex);
  // Stays -1 until currentSubscriptionState first stores the permission's notification types;
  // clearStateObjects puts it back to -1.
  std::atomic<std::int32_t> lastNotificationTypes{-1};
};

// Allocated once and never deleted, so the mutex and the objects it guards are not destroyed at
// process exit while another thread may still use them.
FacadeState& state() {
  static FacadeState* s = new FacadeState();
  return *s;
}

// Internal observers: each change of a current state becomes a change object
// for the application's observers; when one was registered, a copy of the
// state becomes the stored previous state and is persisted.
class OSPermissionChangedInternalObserver : public OSPermissionStateObserver {
 public:
  // Reached through the current permission state's observable on each change; it passes on the
  // live state, and fireChangesObserver takes the copies.
  void onChanged(const std::shared_ptr<OSPermissionState>& state) override { fireChangesObserver(state); }
  static void fireChangesObserver(const std::shared_ptr<OSPermissionState>& state);
};
class OSSubscriptionChangedInternalObserver : public OSSubscriptionStateObserver {
 public:
  void onChanged(const std::shared_ptr<OSSubscriptionState>& state) override { fireChangesObserver(state); }
  static void fireChangesObserver(const std::shared_ptr<OSSubscriptionState>& state);
};
class OSEmailSubscriptionChangedInternalObserver : public OSEmailSubscriptionStateObserver {
 public:
  void onChanged(const std::shared_ptr<OSEmailSubscriptionState>& state) override { fireChangesObserver(state); }
  static void fireChangesObserver(const std::shared_ptr<OSEmailSubscriptionState>& state);
};

}  // namespace

// ---- internal observers ----

void OSPermissionChangedInternalObserver::fireChangesObserver(const std::shared_ptr<OSPermissionState>& state) {
  // The change runs from the stored previous state to a copy of the live one, so later changes to
  // the live state do not alter what observers already received.
  auto changes = std::make_shared<OSPermissionStateChanges>();
  changes->setFrom(RerAvirorStateObjects::lastPermissionState());
  changes->setTo(state->copy());
  // Only when notifyChange reports a registered observer does the previous state advance and get
  // persisted; with none, the old previous state stays, so an observer added later still hears the
  // whole change since then.
  if (RerAvirorStateObjects::permissionStateChangesObserver()->notifyChange(changes)) {
    auto last = state->copy();
    RerAvirorStateObjects::setLastPermissionState(last);
    last->persistAsFrom();
  }
}

void OSSubscriptionChangedInternalObserver::fireChangesObserver(const std::shared_ptr<OSSubscriptionState>& state) {
  auto changes = std::make_shared<OSSubscriptionStateChanges>();
  changes->setFrom(RerAvirorStateObjects::lastSubscriptionState());
  changes->setTo(state->copy());
  if (RerAvirorStateObjects::subscriptionStateChangesObserver()->notifyChange(changes)) {
    auto last = state->copy();
    RerAvirorStateObjects::setLastSubscriptionState(last);
    last->persistAsFrom();
  }
}

void OSEmailSubscriptionChangedInternalObserver::fireChangesObserver(
    const std::shared_ptr<OSEmailSubscriptionState>& state) {
  auto changes = std::make_shared<OSEmailSubscriptionStateChanges>();
  changes->setFrom(RerAvirorStateObjects::lastEmailSubscriptionState());
  changes->setTo(state->copy());
  if (RerAvirorStateObjects::emailSubscriptionStateChangesObserver()->notifyChange(changes)) {
    auto last = state->copy();
    RerAvirorStateObjects::setLastEmailSubscriptionState(last);
    // The e-mail state is persisted with persist(), not persistAsFrom, and its stored previous
    // state is made with the same init() as the current one.
    last->persist();
  }
}

// ---- state objects ----

std::shared_ptr<RerAvirorNotificationSettings> RerAvirorStateObjects::osNotificationSettings() {
  {
    platform::MutexLock lock(state().mutex);
    // Fast path: an adapter installed with setOsNotificationSettings or made earlier is returned
    // as it is.
    if (state().permissionAdapter) return state().permissionAdapter;
  }
  // Made outside the lock: an adapter's set-up may read facade state.
  auto made = makeNotificationSettingsAdapter();
  platform::MutexLock lock(state().mutex);
  // If another thread stored an adapter while this one was being made, the stored one wins and
  // this one is dropped, so every caller ends up with the same adapter.
  if (!state().permissionAdapter) state().permissionAdapter = std::move(made);
  return state().permissionAdapter;
}

void RerAvirorStateObjects::setOsNotificationSettings(std::shared_ptr<RerAvirorNotificationSettings> adapter) {
  platform::MutexLock lock(state().mutex);
  // Replaces the adapter for later callers only; a current permission state that was already made
  // is not filled again from the new one.
  state().permissionAdapter = std::move(adapter);
}

std::shared_ptr<OSPermissionState> RerAvirorStateObjects::currentPermissionState() {
  auto& s = state();
  std::shared_ptr<OSPermissionState> current;
  {
    platform::MutexLock lock(s.mutex);
    if (s.currentPermission) return s.currentPermission;
    // Stored before it is filled: the adapter writes into the facade's current state.
    current = std::make_shared<OSPermissionState>();
    s.currentPermission = current;
  }
  // Observer tables are never entered under the facade lock: a change holds
  // its table's lock while it reads the facade's previous state.
  current->initAsTo(osNotificationSettings().get());
  // Makes the stored previous state now, if none exists yet, so it is in place before any change
  // can reach the internal observer attached next.
  lastPermissionState();
  // From here on, each change of the live permission state reaches the application's permission
  // observers through the internal observer.
  current->observable()->addObserver(std::make_shared<OSPermissionChangedInternalObserver>());
  return current;
}

std::shared_ptr<OSPermissionState> RerAvirorStateObjects::lastPermissionState() {
  platform::MutexLock lock(state().mutex);
  if (!state().lastPermission) state().lastPermission = OSPermissionState::initAsFrom();
  return state().lastPermission;
}

void RerAvirorStateObjects::setLastPermissionState(std::shared_ptr<OSPermissionState> last) {
  platform::MutexLock lock(state().mutex);
  state().lastPermission = std::move(last);
}

std::shared_ptr<OSSubscriptionState> RerAvirorStateObjects::currentSubscriptionState() {
  auto& s = state();
  {
    platform::MutexLock lock(s.mutex);
    if (s.currentSubscription) return s.currentSubscription;
  }
  // currentPermissionState takes the same lock and adds an observer, so it runs between the two
  // locked sections rather than inside one.
  auto permission = currentPermissionState();
  // The new subscription state starts from whether the permission is accepted at this moment.
  auto current = OSSubscriptionState::initAsToWithPermision(permission->accepted());
  {
    platform::MutexLock lock(s.mutex);
    // Checked again: another thread may have stored a subscription state while this one was built;
    // that one is returned, and this one is dropped before it gets any observer.
    if (s.currentSubscription) return s.currentSubscription;
    s.currentSubscription = current;
    // The permission's notification types at the moment the subscription state is first made
    // become the last notification-types value.
    s.lastNotificationTypes = permission->notificationTypes();
  }
  // The subscription state observes the permission state, so permission changes reach it; its own
  // changes then go to the internal subscription observer.
  permission->observable()->addObserver(current);
  current->observable()->addObserver(std::make_shared<OSSubscriptionChangedInternalObserver>());
  return current;
}

std::shared_ptr<OSSubscriptionState> RerAvirorStateObjects::lastSubscriptionState() {
  platform::MutexLock lock(state().mutex);
  if (!state().lastSubscription) state().lastSubscription = OSSubscriptionState::initAsFrom();
  return state().lastSubscription;
}

void RerAvirorStateObjects::setLastSubscriptionState(std::shared_ptr<OSSubscriptionState> last) {
  platform::MutexLock lock(state().mutex);
  state().lastSubscription = std::move(last);
}

std::shared_ptr<OSEmailSubscriptionState> RerAvirorStateObjects::currentEmailSubscriptionState() {
  auto& s = state();
  // Made before the lock and simply dropped when one is already stored; the single locked section
  // both checks and stores.
  auto current = OSEmailSubscriptionState::init();
  {
    platform::MutexLock lock(s.mutex);
    if (s.currentEmail) return s.currentEmail;
    s.currentEmail = current;
  }
  current->observable()->addObserver(std::make_shared<OSEmailSubscriptionChangedInternalObserver>());
  return current;
}

std::shared_ptr<OSEmailSubscriptionState> RerAvirorStateObjects::lastEmailSubscriptionState() {
  platform::MutexLock lock(state().mutex);
  if (!state().lastEmail) state().lastEmail = OSEmailSubscriptionState::init();
  return state().lastEmail;
}

void RerAvirorStateObjects::setLastEmailSubscriptionState(std::shared_ptr<OSEmailSubscriptionState> last) {
  platform::MutexLock lock(state().mutex);
  state().lastEmail = std::move(last);
}

std::shared_ptr<OSPermissionChangesObservable> RerAvirorStateObjects::permissionStateChangesObserver() {
  platform::MutexLock lock(state().mutex);
  if (!state().permissionObservable) {
    state().permissionObservable = std::make_shared<OSPermissionChangesObservable>(
        [](OSPermissionObserver& o, const std::shared_ptr<OSPermissionStateChanges>& c) { o.onOSPermissionChanged(c); });
  }
  return state().permissionObservable;
}

std::shared_ptr<OSSubscriptionChangesObservable> RerAvirorStateObjects::subscriptionStateChangesObserver() {
  platform::MutexLock lock(state().mutex);
  if (!state().subscriptionObservable) {
    state().subscriptionObservable = std::make_shared<OSSubscriptionChangesObservable>(
        [](OSSubscriptionObserver& o, const std::shared_ptr<OSSubscriptionStateChanges>& c) {
          o.onOSSubscriptionChanged(c);
        });
  }
  return state().subscriptionObservable;
}

std::shared_ptr<OSEmailSubscriptionChangesObservable> RerAvirorStateObjects::emailSubscriptionStateChangesObserver() {
  platform::MutexLock lock(state().mutex);
  if (!state().emailObservable) {
    state().emailObservable = std::make_shared<OSEmailSubscriptionChangesObservable>(
        [](OSEmailSubscriptionObserver& o, const std::shared_ptr<OSEmailSubscriptionStateChanges>& c) {
          o.onOSEmailSubscriptionChanged(c);
        });
  }
  return state().emailObservable;
}

void RerAvirorStateObjects::forgetPlayerId() {
  std::shared_ptr<OSSubscriptionState> current;
  {
    platform::MutexLock lock(state().mutex);
    current = state().currentSubscription;
  }
  // Outside the lock: the change reaches the observer tables.
  if (current && current->userId()) current->setUserId(std::nullopt);
}

// Atomic, so these two never take the facade mutex.
std::int32_t RerAvirorStateObjects::lastNotificationTypes() { return state().lastNotificationTypes; }
void RerAvirorStateObjects::setLastNotificationTypes(std::int32_t value) { state().lastNotificationTypes = value; }

// ---- shortcuts ----

std::optional<std::string> RerAvirorStateObjects::mUserId() { return currentSubscriptionState()->userId(); }
std::optional<std::string> RerAvirorStateObjects::mEmailUserId() {
  return currentEmailSubscriptionState()->emailUserId();
}
std::optional<std::string> RerAvirorStateObjects::mEmailAuthToken() {
  return currentEmailSubscriptionState()->emailAuthCode();
}

// ---- observers and the snapshot ----

void RerAvirorStateObjects::addPermissionObserver(const std::shared_ptr<OSPermissionObserver>& observer) {
  // The observer is added before the comparison, so the immediate fire below reaches it.
  permissionStateChangesObserver()->addObserver(observer);
  auto current = currentPermissionState();
  // When compare reports a difference from the stored previous state, the change is fired now; it
  // goes to every registered permission observer, not just the new one, and advances the stored
  // previous state.
  if (current->compare(*lastPermissionState())) OSPermissionChangedInternalObserver::fireChangesObserver(current);
}

// Removal goes by address, so it is the same object that was passed to addPermissionObserver.
void RerAvirorStateObjects::removePermissionObserver(const OSPermissionObserver* observer) {
  permissionStateChangesObserver()->removeObserver(observer);
}

void RerAvirorStateObjects::addSubscriptionObserver(const std::shared_ptr<OSSubscriptionObserver>& observer) {
  subscriptionStateChangesObserver()->addObserver(observer);
  auto current = currentSubscriptionState();
  // Same pattern as for permission; making the current subscription state here also makes the
  // current permission state first if it does not exist yet.
  if (current->compare(*lastSubscriptionState())) OSSubscriptionChangedInternalObserver::fireChangesObserver(current);
}

void RerAvirorStateObjects::removeSubscriptionObserver(const OSSubscriptionObserver* observer) {
  subscriptionStateChangesObserver()->removeObserver(observer);
}

void RerAvirorStateObjects::addEmailSubscriptionObserver(const std::shared_ptr<OSEmailSubscriptionObserver>& observer) {
  emailSubscriptionStateChangesObserver()->addObserver(observer);
  auto current = currentEmailSubscriptionState();
  // An e-mail change found here is likewise fired to all e-mail observers and persists the new
  // previous state.
  if (current->compare(*lastEmailSubscriptionState()))
    OSEmailSubscriptionChangedInternalObserver::fireChangesObserver(current);
}

void RerAvirorStateObjects::removeEmailSubscriptionObserver(const OSEmailSubscriptionObserver* observer) {
  emailSubscriptionStateChangesObserver()->removeObserver(observer);
}

std::shared_ptr<OSPermissionSubscriptionState> RerAvirorStateObjects::getPermissionSubscriptionState() {
  // A new snapshot on each call; it holds the live state objects, which keep changing after it is
  // returned.
  auto snapshot = std::make_shared<OSPermissionSubscriptionState>();
  snapshot->setSubscriptionStatus(currentSubscriptionState());
  snapshot->setPermissionStatus(currentPermissionState());
  snapshot->setEmailSubscriptionStatus(currentEmailSubscriptionState());
  return snapshot;
}

void RerAvirorStateObjects::resetForTesting() {
  // The consent requirement goes back to false before the lock is taken.
  RerAvirorSettings::setRequiresUserPrivacyConsent(false);
  auto& s = state();
  platform::MutexLock lock(s.mutex);
  // Only these two observables are dropped here; the permission observable is dropped by
  // clearStateObjects.
  s.subscriptionObservable.reset();
  s.emailObservable.reset();
}

void RerAvirorStateObjects::clearStateObjects() {
  auto& s = state();
  // Let go of after the lock: a last owner's destructor runs outside it.
  std::vector<std::shared_ptr<const void>> released;
  platform::MutexLock lock(s.mutex);
  // Moving out leaves each field null, so each getter makes a fresh object on its next call; the
  // subscription and e-mail observables are kept, together with their registered observers.
  released = {std::move(s.permissionAdapter),   std::move(s.currentPermission),   std::move(s.lastPermission),
              std::move(s.currentSubscription), std::move(s.lastSubscription),    std::move(s.currentEmail),
              std::move(s.lastEmail),           std::move(s.permissionObservable)};
  // Back to the load value, so the next currentSubscriptionState stores the permission's types
  // again.
  s.lastNotificationTypes = -1;
}

}  // namespace push
