#pragma once
// The facade's state objects: the permission adapter, the current and last
// permission, subscription and e-mail states, their change observables (fed
// by the internal observers of state_objects.cpp), the application's
// observers and the snapshot; the player-id shortcuts.
// Any thread: the objects sit under one mutex, made on first use; observer
// tables are never entered under it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace push {

class RerAvirorNotificationSettings;
class OSPermissionState;
class OSSubscriptionState;
class OSEmailSubscriptionState;
class OSPermissionSubscriptionState;
class OSPermissionObserver;
class OSSubscriptionObserver;
class OSEmailSubscriptionObserver;
template <class Observer, class Arg>
class OSObservable;
template <class State>
class OSStateChanges;

class RerAvirorStateObjects {
 public:
  // ---- shortcuts ----
  // The current subscription state's player id; the current e-mail state's
  // player id and auth code.
  static std::optional<std::string> mUserId();
  static std::optional<std::string> mEmailUserId();
  static std::optional<std::string> mEmailAuthToken();

  // ---- state objects, created on first use ----
  // The permission adapter for the OS version, made on first use unless one
  // was installed.
  static std::shared_ptr<RerAvirorNotificationSettings> osNotificationSettings();
  static void setOsNotificationSettings(std::shared_ptr<RerAvirorNotificationSettings> adapter);

  static std::shared_ptr<OSPermissionState> currentPermissionState();
  static std::shared_ptr<OSPermissionState> lastPermissionState();
  static void setLastPermissionState(std::shared_ptr<OSPermissionState> state);
  static std::shared_ptr<OSSubscriptionState> currentSubscriptionState();
  static std::shared_ptr<OSSubscriptionState> lastSubscriptionState();
  static void setLastSubscriptionState(std::shared_ptr<OSSubscriptionState> state);
  static std::shared_ptr<OSEmailSubscriptionState> currentEmailSubscriptionState();
  static std::shared_ptr<OSEmailSubscriptionState> lastEmailSubscriptionState();
  static void setLastEmailSubscriptionState(std::shared_ptr<OSEmailSubscriptionState> state);

  static std::shared_ptr<OSObservable<OSPermissionObserver, OSStateChanges<OSPermissionState>>>
  permissionStateChangesObserver();
  static std::shared_ptr<OSObservable<OSSubscriptionObserver, OSStateChanges<OSSubscriptionState>>>
  subscriptionStateChangesObserver();
  static std::shared_ptr<OSObservable<OSEmailSubscriptionObserver, OSStateChanges<OSEmailSubscriptionState>>>
  emailSubscriptionStateChangesObserver();

  // The current subscription state, once made, lets go of its player id
  // (the stored one was removed: it belongs to another application id);
  // observers hear the change. Nothing is made for it.
  static void forgetPlayerId();

  static std::int32_t lastNotificationTypes();
  static void setLastNotificationTypes(std::int32_t value);

  // ---- observers and the snapshot ----
  // An added observer hears at once about a change since the stored previous state.
  static void addPermissionObserver(const std::shared_ptr<OSPermissionObserver>& observer);
  static void removePermissionObserver(const OSPermissionObserver* observer);
  static void addSubscriptionObserver(const std::shared_ptr<OSSubscriptionObserver>& observer);
  static void removeSubscriptionObserver(const OSSubscriptionObserver* observer);
  static void addEmailSubscriptionObserver(const std::shared_ptr<OSEmailSubscriptionObserver>& observer);
  static void removeEmailSubscriptionObserver(const OSEmailSubscriptionObserver* observer);
  // The live current state objects, not copies.
  static std::shared_ptr<OSPermissionSubscriptionState> getPermissionSubscriptionState();

  // The adapter, the state objects and the permission observable back to
  // load values (clearStatics).
  static void clearStateObjects();
  // Also the other observables and the consent requirement (tests).
  static void resetForTesting();
};

}  // namespace push
