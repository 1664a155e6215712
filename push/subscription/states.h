/*
 * Declares the permission, push subscription and e-mail subscription state objects, which hold
 * values read from and written to the user defaults and notify their own observable when a setter
 * changes a watched value. The initAsFrom factories load a previous state from the "_LAST" keys,
 * persistAsFrom writes one back, and compare reports whether two states differ in the fields that
 * matter. OSStateChanges pairs a from and a to state for the application's observers.
 * OSSubscriptionState also observes OSPermissionState so that it can follow the accepted flag.
 * Every state object must be owned by a shared_ptr, because notifying uses shared_from_this.
 */
#pragma once
// The permission, subscription and e-mail subscription states and their
// change objects (the facade's internal observers, which turn a change into a
// from/to pair for the application's observers, are the state objects').
// Any thread: state fields sit under per-object mutexes; the application's
// observers are called on the main queue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"
#include "push/subscription/observable.h"

namespace push {

namespace foundation = platform::foundation;

class OSPermissionState;
class OSSubscriptionState;
class OSEmailSubscriptionState;
class RerAvirorNotificationSettings;

// Observers of a state object's own table (called at once).
class OSPermissionStateObserver {
 public:
  virtual ~OSPermissionStateObserver() = default;
  // Receives the live state object that changed, not a copy, because notify passes
  // shared_from_this(); reads made later also see later changes.
  virtual void onChanged(const std::shared_ptr<OSPermissionState>& state) = 0;
};
class OSSubscriptionStateObserver {
 public:
  virtual ~OSSubscriptionStateObserver() = default;
  virtual void onChanged(const std::shared_ptr<OSSubscriptionState>& state) = 0;
};
class OSEmailSubscriptionStateObserver {
 public:
  virtual ~OSEmailSubscriptionStateObserver() = default;
  virtual void onChanged(const std::shared_ptr<OSEmailSubscriptionState>& state) = 0;
};

// A from/to pair. `to` is a copy of the state when the change was reported,
// `from` the stored previous state.
template <class State>
class OSStateChanges {
 public:
  // Returns the pointer under the change object's mutex; the state it points to is shared, not
  // copied.
  std::shared_ptr<State> to() const {
    platform::MutexLock lock(mutex_);
    return to_;
  }
  void setTo(std::shared_ptr<State> state) {
    platform::MutexLock lock(mutex_);
    to_ = std::move(state);
  }
  std::shared_ptr<State> from() const {
    platform::MutexLock lock(mutex_);
    return from_;
  }
  void setFrom(std::shared_ptr<State> state) {
    platform::MutexLock lock(mutex_);
    from_ = std::move(state);
  }
  foundation::Dict toDictionary() const;
  std::string description() const;

 private:
  mutable platform::Mutex mutex_;
  // Either side may be null; toDictionary then gives an empty Value and description prints
  // "(null)" for that side.
  std::shared_ptr<State> to_ GUARDED_BY(mutex_), from_ GUARDED_BY(mutex_);
};

using OSPermissionStateChanges = OSStateChanges<OSPermissionState>;
using OSSubscriptionStateChanges = OSStateChanges<OSSubscriptionState>;
using OSEmailSubscriptionStateChanges = OSStateChanges<OSEmailSubscriptionState>;

// The application's observers (held weakly, called on the main queue).
class OSPermissionObserver {
 public:
  virtual ~OSPermissionObserver() = default;
  virtual void onOSPermissionChanged(const std::shared_ptr<OSPermissionStateChanges>& stateChanges) = 0;
};
class OSSubscriptionObserver {
 public:
  virtual ~OSSubscriptionObserver() = default;
  virtual void onOSSubscriptionChanged(const std::shared_ptr<OSSubscriptionStateChanges>& stateChanges) = 0;
};
class OSEmailSubscriptionObserver {
 public:
  virtual ~OSEmailSubscriptionObserver() = default;
  virtual void onOSEmailSubscriptionChanged(const std::shared_ptr<OSEmailSubscriptionStateChanges>& stateChanges) = 0;
};

using OSPermissionStateObservable = OSObservable<OSPermissionStateObserver, OSPermissionState>;
using OSSubscriptionStateObservable = OSObservable<OSSubscriptionStateObserver, OSSubscriptionState>;
using OSEmailSubscriptionStateObservable = OSObservable<OSEmailSubscriptionStateObserver, OSEmailSubscriptionState>;
using OSPermissionChangesObservable = OSObservable<OSPermissionObserver, OSPermissionStateChanges>;
using OSSubscriptionChangesObservable = OSObservable<OSSubscriptionObserver, OSSubscriptionStateChanges>;
using OSEmailSubscriptionChangesObservable = OSObservable<OSEmailSubscriptionObserver, OSEmailSubscriptionStateChanges>;

// The values status() returns; toDictionary exposes these integers, so renumbering them changes
// the dictionary output.
enum OSPermissionStatus : std::int64_t {
  OSPermissionStatusNotDetermined = 0,
  OSPermissionStatusDenied = 1,
  OSPermissionStatusAuthorized = 2,
  OSPermissionStatusProvisional = 3,
};

// Flags are atomics that any thread can read without a lock; only observable_ sits under a mutex.
class OSPermissionState : public std::enable_shared_from_this<OSPermissionState> {
 public:
  // The previous state from the "_LAST" keys.
  static std::shared_ptr<OSPermissionState> initAsFrom();
  // Asks the permission adapter (nothing without one), which fills the
  // facade's current state.
  void initAsTo(RerAvirorNotificationSettings* adapter);
  // Writes the five flags initAsFrom reads, then synchronizes before returning.
  void persistAsFrom() const;
  // Detached object with the same flags and no observable, so a change to it reaches none of this
  // object's observers.
  std::shared_ptr<OSPermissionState> copy() const;
  // True when the two differ (accepted, then derived answeredPrompt and hasPrompted).
  bool compare(const OSPermissionState& other) const;

  // Derived chain: accepted_ implies answeredPrompt(), which implies hasPrompted(). Example:
  // accepted_ true with both other raw flags false still gives true for all three.
  bool hasPrompted() const { return answeredPrompt() || hasPrompted_; }
  bool answeredPrompt() const { return accepted_ || answeredPrompt_; }
  bool accepted() const { return accepted_; }
  bool provisional() const { return provisional_; }
  // Same value as provisional().
  bool isProvisional() const { return provisional_; }
  bool reachable() const { return provisional_ || accepted_; }
  bool providesAppNotificationSettings() const { return providesAppNotificationSettings_; }
  // Not read or written by persistAsFrom, copy or compare.
  std::int32_t notificationTypes() const { return notificationTypes_; }
  std::int64_t status() const;
  std::string statusAsString() const;

  // These two notify only when the derived getter's value changes, not the raw flag.
  void setHasPrompted(bool value);
  void setAnsweredPrompt(bool value);
  // These two notify when the raw flag changes; setProvisional also stores and synchronizes first.
  void setAccepted(bool value);
  void setProvisional(bool value);
  // Stores the flag only; there is no notify and no write to storage until persistAsFrom.
  void setProvidesAppNotificationSettings(bool value) { providesAppNotificationSettings_ = value; }
  void setReachable(bool value) { reachable_ = value; }
  void setNotificationTypes(std::int32_t value) { notificationTypes_ = value; }

  std::shared_ptr<OSPermissionStateObservable> observable();
  void setObservable(std::shared_ptr<OSPermissionStateObservable> observable);

  std::string description() const;
  foundation::Dict toDictionary() const;

 private:
  void notify();

  std::atomic<bool> hasPrompted_{false}, answeredPrompt_{false}, providesAppNotificationSettings_{false},
      accepted_{false}, provisional_{false}, reachable_{false};
  std::atomic<std::int32_t> notificationTypes_{0};
  // Guards observable_ only; the flags do not need it.
  mutable platform::Mutex observableMutex_;
  std::shared_ptr<OSPermissionStateObservable> observable_ GUARDED_BY(observableMutex_);
};

// Also a permission observer: onChanged passes the permission's accepted flag to setAccepted.
class OSSubscriptionState : public OSPermissionStateObserver, public std::enable_shared_from_this<OSSubscriptionState> {
 public:
  // Builds a current state: ids come from the current keys, and accepted comes from the argument.
  static std::shared_ptr<OSSubscriptionState> initAsToWithPermision(bool permission);
  static std::shared_ptr<OSSubscriptionState> initAsFrom();
  void persistAsFrom() const;
  std::shared_ptr<OSSubscriptionState> copy() const;
  // True when the two differ; an absent id or token compares equal to "".
  bool compare(const OSSubscriptionState& other) const;

  // Follows the permission state's accepted flag.
  void onChanged(const std::shared_ptr<OSPermissionState>& state) override;

  std::optional<std::string> userId() const;
  std::optional<std::string> pushToken() const;
  bool userSubscriptionSetting() const { return userSubscriptionSetting_; }
  bool accpeted() const { return accpeted_; }
  // Raised by setAccepted while settings ask for a delay; in this class only
  // setDelayedObserverUpdate clears it.
  bool delayedObserverUpdate() const { return delayedObserverUpdate_; }
  // Takes mutex_; true only with userId and pushToken present, the switch on and accepted set.
  bool subscribed() const;

  void setUserId(std::optional<std::string> userId);
  void setPushToken(std::optional<std::string> pushToken);
  void setUserSubscriptionSetting(bool value);
  // Checks the delay setting and notifies when subscribed() changes.
  void setAccepted(bool value);
  // Raw store: there is no delay check and no notify.
  void setAccpeted(bool value) { accpeted_ = value; }
  void setDelayedObserverUpdate(bool value) { delayedObserverUpdate_ = value; }

  std::shared_ptr<OSSubscriptionStateObservable> observable();
  void setObservable(std::shared_ptr<OSSubscriptionStateObservable> observable);

  std::string description() const;
  foundation::Dict toDictionary() const;

 private:
  void notify();

  // userSubscriptionSetting_ starts true, the same value the factories give when the subscription
  // key is missing.
  std::atomic<bool> userSubscriptionSetting_{true}, accpeted_{false}, delayedObserverUpdate_{false};
  // Guards the two texts and observable_; observable() takes it, so the setters notify only after
  // releasing it.
  mutable platform::Mutex mutex_;
  std::optional<std::string> userId_ GUARDED_BY(mutex_), pushToken_ GUARDED_BY(mutex_);
  std::shared_ptr<OSSubscriptionStateObservable> observable_ GUARDED_BY(mutex_);
};

class OSEmailSubscriptionState : public std::enable_shared_from_this<OSEmailSubscriptionState> {
 public:
  // Reads "EMAIL_ADDRESS", "GT_REQUIRE_EMAIL_AUTH", "GT_EMAIL_AUTH_CODE" and "GT_EMAIL_PLAYER_ID".
  static std::shared_ptr<OSEmailSubscriptionState> init();
  // Writes the same four keys init reads, then synchronizes.
  void persist() const;
  std::shared_ptr<OSEmailSubscriptionState> copy() const;
  // Compares address and user id only; absent compares equal to "".
  bool compare(const OSEmailSubscriptionState& other) const;

  bool requiresEmailAuth() const { return requiresEmailAuth_; }
  std::optional<std::string> emailUserId() const;
  std::optional<std::string> emailAddress() const;
  std::optional<std::string> emailAuthCode() const;
  // Depends only on whether emailUserId is present; an empty id still counts.
  bool subscribed() const { return emailUserId().has_value(); }

  // Notifies on every present id (a C++ text is never "the very object" stored).
  void setEmailUserId(std::optional<std::string> emailUserId);
  // Neither setter notifies or stores; persist() writes the values.
  void setEmailAddress(std::optional<std::string> emailAddress);
  void setEmailAuthCode(std::optional<std::string> emailAuthCode);
  void setRequiresEmailAuth(bool value) { requiresEmailAuth_ = value; }

  std::shared_ptr<OSEmailSubscriptionStateObservable> observable();
  void setObservable(std::shared_ptr<OSEmailSubscriptionStateObservable> observable);

  std::string description() const;
  foundation::Dict toDictionary() const;

 private:
  // Read without a lock; copy() copies it before taking any lock.
  std::atomic<bool> requiresEmailAuth_{false};
  // Guards the three texts and observable_; description reads them all in one hold.
  mutable platform::Mutex mutex_;
  std::optional<std::string> emailUserId_ GUARDED_BY(mutex_), emailAddress_ GUARDED_BY(mutex_),
      emailAuthCode_ GUARDED_BY(mutex_);
  std::shared_ptr<OSEmailSubscriptionStateObservable> observable_ GUARDED_BY(mutex_);
};

// The snapshot handed out by getPermissionSubscriptionState: the live state objects.
class OSPermissionSubscriptionState {
 public:
  // Each accessor locks on its own, so reading two of them is not one atomic snapshot.
  std::shared_ptr<OSPermissionState> permissionStatus() const;
  void setPermissionStatus(std::shared_ptr<OSPermissionState> state);
  std::shared_ptr<OSSubscriptionState> subscriptionStatus() const;
  void setSubscriptionStatus(std::shared_ptr<OSSubscriptionState> state);
  std::shared_ptr<OSEmailSubscriptionState> emailSubscriptionStatus() const;
  void setEmailSubscriptionStatus(std::shared_ptr<OSEmailSubscriptionState> state);

  std::string description() const;
  foundation::Dict toDictionary() const;

 private:
  // Guards only the three pointers, not the state objects they point to.
  mutable platform::Mutex mutex_;
  std::shared_ptr<OSPermissionState> permission_ GUARDED_BY(mutex_);
  std::shared_ptr<OSSubscriptionState> subscription_ GUARDED_BY(mutex_);
  std::shared_ptr<OSEmailSubscriptionState> email_ GUARDED_BY(mutex_);
};

}  // namespace push
