// The permission, subscription and e-mail subscription states: their stored
// values, comparisons and change objects.
#include "push/subscription/states.h"

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/os/preferences.h"
#include "push/client/settings.h"
#include "push/client/stored_keys.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/stored_keys.h"

namespace push {

namespace {

// Every read and write in this file goes through the standard defaults returned here, so all the
// state classes share one store.
platform::os::UserDefaults& statesDefaults() { return platform::os::UserDefaults::standard(); }

// A synchronize of the app's defaults on a queue of its own, in the order
// asked. Never destroyed: a write may still be under way at exit.
void synchronizeStatesDefaultsAside() {
  // A function-local static, created once, so every deferred synchronize lands on the same serial
  // queue and runs in the order asked.
  static const platform::dispatch::Queue* const queue =
      new platform::dispatch::Queue(platform::dispatch::Queue::serial("com.reraviror.states.defaults"));
  // The task captures nothing, so a pending synchronize keeps no state object alive.
  queue->async([] { statesDefaults().synchronize(); });
}

// Returns nothing both when the key is missing and when it holds a value that is not text, so a
// stored bool reads as absent.
std::optional<std::string> storedText(std::string_view key) {
  auto value = statesDefaults().object(key);
  if (!value) return std::nullopt;
  if (const auto* text = value->string()) return *text;
  return std::nullopt;
}
// Absent text removes the key instead of storing an empty value, so storedText reads it back as
// absent; the change reaches disk only when the caller synchronizes.
void storeText(std::string_view key, const std::optional<std::string>& text) {
  if (text) {
    statesDefaults().set(key, foundation::Value(*text));
  } else {
    statesDefaults().remove(key);
  }
}
// A missing key and a value that is not a bool both read as false.
bool storedBool(std::string_view key) {
  auto value = statesDefaults().object(key);
  return value && value->as_bool().value_or(false);
}

std::string d(bool b) { return b ? "1" : "0"; }
// "(null)" marks absent text, so it stays distinct from an empty string, which prints as nothing.
std::string textOrNull(const std::optional<std::string>& t) { return t ? *t : "(null)"; }
// Absent text becomes an empty Value in the dictionaries, not an empty string.
foundation::Value valueOrNull(const std::optional<std::string>& t) { return t ? foundation::Value(*t) : foundation::Value(); }

// Chosen at compile time; any State other than the permission and subscription types gets the
// e-mail name.
template <class State>
constexpr std::string_view changesClassName() {
  if constexpr (std::is_same_v<State, OSPermissionState>) return "OSPermissionStateChanges";
  if constexpr (std::is_same_v<State, OSSubscriptionState>) return "OSSubscriptionStateChanges";
  return "OSEmailSubscriptionStateChanges";
}

// A null state prints "(null)"; dictOrNull below turns one into an empty Value, so a change object
// with only one side set still converts.
template <class State>
std::string describeOrNull(const std::shared_ptr<State>& s) {
  return s ? s->description() : "(null)";
}
template <class State>
foundation::Value dictOrNull(const std::shared_ptr<State>& s) {
  return s ? foundation::Value(s->toDictionary()) : foundation::Value();
}

}  // namespace

// ---- change objects ----

template <class State>
foundation::Dict OSStateChanges<State>::toDictionary() const {
  return {{"from", dictOrNull(from())}, {"to", dictOrNull(to())}};
}

template <class State>
std::string OSStateChanges<State>::description() const {
  // from() and to() each take the change object's mutex separately. The output looks like
  // "<OSPermissionStateChanges:\nfrom: ...,\nto:   ...\n>".
  return "<" + std::string(changesClassName<State>()) + ":\nfrom: " + describeOrNull(from()) +
         ",\nto:   " + describeOrNull(to()) + "\n>";
}

// The member definitions live only in this file, so other files can link against these three
// instantiations alone; a new State type needs its own line here.
template class OSStateChanges<OSPermissionState>;
template class OSStateChanges<OSSubscriptionState>;
template class OSStateChanges<OSEmailSubscriptionState>;

// ---- OSPermissionState ----

std::shared_ptr<OSPermissionState> OSPermissionState::initAsFrom() {
  // Only the five flags that persistAsFrom writes are read; reachable_ and notificationTypes_ keep
  // false and 0.
  auto state = std::make_shared<OSPermissionState>();
  state->hasPrompted_ = storedBool(kHasPromptedLastKey);
  state->answeredPrompt_ = storedBool(kPromptAnsweredLastKey);
  state->accepted_ = storedBool(kAcceptedNotificationLastKey);
  state->provisional_ = storedBool(kProvisionalAuthorizationLastKey);
  // This key has no "_LAST" variant; persistAsFrom writes the same key.
  state->providesAppNotificationSettings_ = storedBool(kProvidesAppNotificationSettingsKey);
  return state;
}

void OSPermissionState::initAsTo(RerAvirorNotificationSettings* adapter) {
  // The adapter call is skipped for null; this object's fields are not set here.
  if (adapter) adapter->getNotificationPermissionState();
}

void OSPermissionState::persistAsFrom() const {
  // Writes exactly the keys initAsFrom reads, and the synchronize below runs on the calling
  // thread, so the values are on disk when this returns.
  statesDefaults().set(kHasPromptedLastKey, foundation::Value(hasPrompted_.load()));
  statesDefaults().set(kPromptAnsweredLastKey, foundation::Value(answeredPrompt_.load()));
  statesDefaults().set(kAcceptedNotificationLastKey, foundation::Value(accepted_.load()));
  statesDefaults().set(kProvisionalAuthorizationLastKey, foundation::Value(provisional_.load()));
  statesDefaults().set(kProvidesAppNotificationSettingsKey, foundation::Value(providesAppNotificationSettings_.load()));
  statesDefaults().synchronize();
}

std::shared_ptr<OSPermissionState> OSPermissionState::copy() const {
  // Copies the raw flags, so the derived getters come out the same. The copy has no observable,
  // and reachable_ and notificationTypes_ stay at false and 0.
  auto c = std::make_shared<OSPermissionState>();
  c->hasPrompted_ = hasPrompted_.load();
  c->answeredPrompt_ = answeredPrompt_.load();
  c->accepted_ = accepted_.load();
  c->provisional_ = provisional_.load();
  c->providesAppNotificationSettings_ = providesAppNotificationSettings_.load();
  return c;
}

bool OSPermissionState::compare(const OSPermissionState& other) const {
  // Uses the derived getters, so raw flags that derive the same values compare equal; provisional
  // and providesAppNotificationSettings are not compared. Example: accepted_ true on both sides,
  // with answeredPrompt_ false on one side and true on the other, reports no difference.
  return accepted() != other.accepted() || answeredPrompt() != other.answeredPrompt() ||
         hasPrompted() != other.hasPrompted();
}

std::int64_t OSPermissionState::status() const {
  // The order sets precedence. Example: accepted_ false, answeredPrompt_ true and provisional_
  // true give Denied (1); only provisional_ true gives Provisional (3).
  if (accepted()) return OSPermissionStatusAuthorized;
  if (answeredPrompt()) return OSPermissionStatusDenied;
  if (provisional()) return OSPermissionStatusProvisional;
  return OSPermissionStatusNotDetermined;
}

std::string OSPermissionState::statusAsString() const {
  switch (status()) {
    case OSPermissionStatusDenied:
      return "Denied";
    case OSPermissionStatusAuthorized:
      return "Authorized";
    case OSPermissionStatusProvisional:
      return "Provisional";
    // Any other status() value prints as "NotDetermined".
    default:
      return "NotDetermined";
  }
}

void OSPermissionState::setHasPrompted(bool value) {
  // The storage block is keyed on the raw flag, while the notify below is keyed on the derived
  // hasPrompted().
  if (hasPrompted_ != value) {
    // Once stored (every launch after the first prompt) the write only moves
    // the key's change time: it is synchronised aside, so the caller (the
    // launch, on the main thread) does not wait for its syncs. A value not
    // stored yet is on disk when this returns.
    const auto stored = statesDefaults().object(kHasPromptedKey);
    // Counts as stored only when the key holds a bool that is true; a missing key, a value that is
    // not a bool or false takes the synchronous path.
    const bool storedAlready = stored && stored->is_bool() && *stored->as_bool();
    statesDefaults().set(kHasPromptedKey, foundation::Value(true));
    if (storedAlready) {
      synchronizeStatesDefaultsAside();
    } else {
      statesDefaults().synchronize();
    }
  }
  // Compares the derived value. Example: with accepted_ true, setHasPrompted(true) from false
  // keeps the raw change, but hasPrompted() is true before and after, so no observer is told.
  const bool before = hasPrompted();
  hasPrompted_ = value;
  if (before != hasPrompted()) notify();
}

void OSPermissionState::setProvisional(bool value) {
  // exchange stores the new value and returns the old one in one step, so two threads setting the
  // same value notify only once.
  if (provisional_.exchange(value) == value) return;
  // The flag is written and synchronized before observers hear of the change.
  statesDefaults().set("RERAVIROR_PROVISIONAL_AUTHORIZATION", foundation::Value(value));
  statesDefaults().synchronize();
  notify();
}

void OSPermissionState::setAnsweredPrompt(bool value) {
  // Derived compare: while accepted_ is true, answeredPrompt() stays true whatever this flag
  // holds, so nothing is notified.
  const bool before = answeredPrompt();
  answeredPrompt_ = value;
  if (before != answeredPrompt()) notify();
}

void OSPermissionState::setAccepted(bool value) {
  // A raw change here also flips the derived answeredPrompt() and hasPrompted(), and there is no
  // separate notification for them.
  if (accepted_.exchange(value) != value) notify();
}

std::shared_ptr<OSPermissionStateObservable> OSPermissionState::observable() {
  // Created lazily under observableMutex_, so callers that race on first use still get the same
  // observable.
  platform::MutexLock lock(observableMutex_);
  if (!observable_) observable_ = std::make_shared<OSPermissionStateObservable>();
  return observable_;
}

void OSPermissionState::setObservable(std::shared_ptr<OSPermissionStateObservable> observable) {
  platform::MutexLock lock(observableMutex_);
  // Later notify() calls reach the observable set here; observers on the previous one are no
  // longer reached through this object.
  observable_ = std::move(observable);
}

// shared_from_this needs the object to be owned by a shared_ptr, which every factory in this file
// provides; observers get the live object.
void OSPermissionState::notify() { observable()->notifyChange(shared_from_this()); }

std::string OSPermissionState::description() const {
  // Example for an accepted state: "<OSPermissionState: hasPrompted: 1, status: Authorized,
  // provisional: 0>".
  return "<OSPermissionState: hasPrompted: " + d(hasPrompted()) + ", status: " + statusAsString() +
         ", provisional: " + d(provisional()) + ">";
}

foundation::Dict OSPermissionState::toDictionary() const {
  // status goes in as its integer, not the name from statusAsString().
  return {{"hasPrompted", hasPrompted()}, {"status", status()}, {"provisional", provisional()}};
}

// ---- OSSubscriptionState ----

std::shared_ptr<OSSubscriptionState> OSSubscriptionState::initAsToWithPermision(bool permission) {
  auto state = std::make_shared<OSSubscriptionState>();
  state->accpeted_ = permission;
  {
    platform::MutexLock lock(state->mutex_);  // a new object: the lock is for the analysis
    state->userId_ = storedText(kPlayerIdKey);
    state->pushToken_ = storedText(kDeviceTokenKey);
  }
  // Any stored value under kSubscriptionKey means the switch is off; only a missing key gives
  // true.
  state->userSubscriptionSetting_ = !statesDefaults().object(kSubscriptionKey).has_value();
  return state;
}

std::shared_ptr<OSSubscriptionState> OSSubscriptionState::initAsFrom() {
  auto state = std::make_shared<OSSubscriptionState>();
  {
    platform::MutexLock lock(state->mutex_);  // a new object: the lock is for the analysis
    state->userId_ = storedText(kPlayerIdLastKey);
    state->pushToken_ = storedText(kDeviceTokenLastKey);
  }
  state->userSubscriptionSetting_ = !statesDefaults().object(kSubscriptionLastKey).has_value();
  // Unlike initAsToWithPermision, accepted comes from storage here.
  state->accpeted_ = storedBool(kPermissionAcceptedLastKey);
  return state;
}

void OSSubscriptionState::persistAsFrom() const {
  // Stores "no" for false and removes the key for true, so the presence test in initAsFrom reads
  // the same flag back.
  if (!userSubscriptionSetting_) {
    statesDefaults().set(kSubscriptionLastKey, foundation::Value("no"));
  } else {
    statesDefaults().remove(kSubscriptionLastKey);
  }
  // Absent ids remove their "_LAST" keys instead of storing empty text.
  storeText(kPlayerIdLastKey, userId());
  storeText(kDeviceTokenLastKey, pushToken());
  statesDefaults().set(kPermissionAcceptedLastKey, foundation::Value(accpeted_.load()));
  statesDefaults().synchronize();
}

std::shared_ptr<OSSubscriptionState> OSSubscriptionState::copy() const {
  auto c = std::make_shared<OSSubscriptionState>();
  {
    // Locks this object first, then the copy; the copy is new and unshared, so no thread holds its
    // mutex in the other order.
    platform::MutexLock lock(mutex_);
    platform::MutexLock copyLock(c->mutex_);
    c->userId_ = userId_;
    c->pushToken_ = pushToken_;
  }
  // delayedObserverUpdate_ and the observable are not copied, so the copy starts with false and no
  // observers.
  c->userSubscriptionSetting_ = userSubscriptionSetting_.load();
  c->accpeted_ = accpeted_.load();
  return c;
}

bool OSSubscriptionState::compare(const OSSubscriptionState& other) const {
  // Example: an absent userId against "" is no difference. The raw accepted flag is compared, not
  // subscribed().
  return userId().value_or("") != other.userId().value_or("") ||
         pushToken().value_or("") != other.pushToken().value_or("") ||
         userSubscriptionSetting() != other.userSubscriptionSetting() || accpeted() != other.accpeted();
}

// Goes through setAccepted, so both the delay check and the notify based on subscribed() apply.
void OSSubscriptionState::onChanged(const std::shared_ptr<OSPermissionState>& state) { setAccepted(state->accepted()); }

std::optional<std::string> OSSubscriptionState::userId() const {
  platform::MutexLock lock(mutex_);
  return userId_;
}

std::optional<std::string> OSSubscriptionState::pushToken() const {
  platform::MutexLock lock(mutex_);
  return pushToken_;
}

bool OSSubscriptionState::subscribed() const {
  platform::MutexLock lock(mutex_);
  // Example: userId "" counts as present; with a token, the switch on and accepted set, this is
  // true.
  return userId_ && pushToken_ && userSubscriptionSetting_ && accpeted_;
}

void OSSubscriptionState::setUserId(std::optional<std::string> userId) {
  bool changed;
  {
    platform::MutexLock lock(mutex_);
    // A change counts whenever either side is absent. Example: "a" to "a" sends no notify, and
    // absent to absent notifies.
    changed = !userId_ || !userId || *userId_ != *userId;
    userId_ = std::move(userId);
  }
  // Notifies after the lock is released, because observable() takes the same mutex_; unlike
  // setPushToken, nothing is stored.
  if (changed) notify();
}

void OSSubscriptionState::setPushToken(std::optional<std::string> pushToken) {
  bool changed;
  {
    platform::MutexLock lock(mutex_);
    changed = !pushToken_ || !pushToken || *pushToken_ != *pushToken;
    // Copied, not moved, because the value is also written to storage below.
    pushToken_ = pushToken;
  }
  if (!changed) return;
  // The new token, or the removal of the key when it is absent, is on disk before observers are
  // told.
  storeText(kDeviceTokenKey, pushToken);
  statesDefaults().synchronize();
  notify();
}

void OSSubscriptionState::setUserSubscriptionSetting(bool value) {
  if (userSubscriptionSetting_.exchange(value) != value) notify();
}

void OSSubscriptionState::setAccepted(bool value) {
  // Sampled before any change, so the notify tracks subscribed() and not the raw flag.
  const bool before = subscribed();
  // While a delay is asked for, value is not applied; only delayedObserverUpdate_ is raised.
  if (RerAvirorSettings::shouldDelaySubscriptionSettingsUpdate()) {
    delayedObserverUpdate_ = true;
    return;
  }
  accpeted_ = value;
  // Example: userId and token present, switch on, accpeted_ false to true: subscribed() goes from
  // false to true, so observers are told; with no userId both reads are false and nothing is sent.
  if (before != subscribed()) notify();
}

std::shared_ptr<OSSubscriptionStateObservable> OSSubscriptionState::observable() {
  // Shares mutex_ with the texts, so this must not be called while mutex_ is held.
  platform::MutexLock lock(mutex_);
  if (!observable_) observable_ = std::make_shared<OSSubscriptionStateObservable>();
  return observable_;
}

void OSSubscriptionState::setObservable(std::shared_ptr<OSSubscriptionStateObservable> observable) {
  platform::MutexLock lock(mutex_);
  observable_ = std::move(observable);
}

void OSSubscriptionState::notify() { observable()->notifyChange(shared_from_this()); }

std::string OSSubscriptionState::description() const {
  return "<OSSubscriptionState: userId: " + textOrNull(userId()) + ", pushToken: " + textOrNull(pushToken()) +
         ", userSubscriptionSetting: " + d(userSubscriptionSetting()) + ", subscribed: " + d(subscribed()) + ">";
}

foundation::Dict OSSubscriptionState::toDictionary() const {
  return {{"userId", valueOrNull(userId())},
          {"pushToken", valueOrNull(pushToken())},
          {"userSubscriptionSetting", userSubscriptionSetting()},
          {"subscribed", subscribed()}};
}

// ---- OSEmailSubscriptionState ----

std::shared_ptr<OSEmailSubscriptionState> OSEmailSubscriptionState::init() {
  auto state = std::make_shared<OSEmailSubscriptionState>();
  // The lock stays held until return, across the storage reads.
  platform::MutexLock lock(state->mutex_);  // a new object: the lock is for the analysis
  state->emailAddress_ = storedText(kEmailAddressKey);
  state->requiresEmailAuth_ = storedBool(kRequireEmailAuthKey);
  state->emailAuthCode_ = storedText(kEmailAuthCodeKey);
  state->emailUserId_ = storedText(kEmailPlayerIdKey);
  return state;
}

// Writes the four keys that init() reads; absent texts remove their keys, and the synchronize runs
// on the calling thread.
void OSEmailSubscriptionState::persist() const {
  storeText(kEmailAddressKey, emailAddress());
  statesDefaults().set(kRequireEmailAuthKey, foundation::Value(requiresEmailAuth_.load()));
  storeText(kEmailAuthCodeKey, emailAuthCode());
  storeText(kEmailPlayerIdKey, emailUserId());
  statesDefaults().synchronize();
}

std::shared_ptr<OSEmailSubscriptionState> OSEmailSubscriptionState::copy() const {
  // init() first loads stored values, then every field is overwritten with this object's, so the
  // result matches this object, not storage; the copy has no observable.
  auto c = init();
  c->requiresEmailAuth_ = requiresEmailAuth_.load();
  platform::MutexLock lock(mutex_);
  platform::MutexLock copyLock(c->mutex_);
  c->emailAuthCode_ = emailAuthCode_;
  c->emailUserId_ = emailUserId_;
  c->emailAddress_ = emailAddress_;
  return c;
}

bool OSEmailSubscriptionState::compare(const OSEmailSubscriptionState& other) const {
  // Only address and user id are compared, so a change to the auth code or requiresEmailAuth
  // reports no difference; absent equals "".
  return emailAddress().value_or("") != other.emailAddress().value_or("") ||
         emailUserId().value_or("") != other.emailUserId().value_or("");
}

std::optional<std::string> OSEmailSubscriptionState::emailUserId() const {
  platform::MutexLock lock(mutex_);
  return emailUserId_;
}
std::optional<std::string> OSEmailSubscriptionState::emailAddress() const {
  platform::MutexLock lock(mutex_);
  return emailAddress_;
}
std::optional<std::string> OSEmailSubscriptionState::emailAuthCode() const {
  platform::MutexLock lock(mutex_);
  return emailAuthCode_;
}

void OSEmailSubscriptionState::setEmailUserId(std::optional<std::string> emailUserId) {
  bool changed;
  {
    platform::MutexLock lock(mutex_);
    // Notifies unless both the old and the new value are absent.
    changed = emailUserId.has_value() || emailUserId_.has_value();
    emailUserId_ = std::move(emailUserId);
  }
  // Runs after the lock ends, because observable() takes mutex_.
  if (changed) observable()->notifyChange(shared_from_this());
}

void OSEmailSubscriptionState::setEmailAddress(std::optional<std::string> emailAddress) {
  // No notify and no storage write; persist() stores the value.
  platform::MutexLock lock(mutex_);
  emailAddress_ = std::move(emailAddress);
}

void OSEmailSubscriptionState::setEmailAuthCode(std::optional<std::string> emailAuthCode) {
  platform::MutexLock lock(mutex_);
  emailAuthCode_ = std::move(emailAuthCode);
}

std::shared_ptr<OSEmailSubscriptionStateObservable> OSEmailSubscriptionState::observable() {
  // Lazily created under mutex_, the same mutex that guards the texts.
  platform::MutexLock lock(mutex_);
  if (!observable_) observable_ = std::make_shared<OSEmailSubscriptionStateObservable>();
  return observable_;
}

void OSEmailSubscriptionState::setObservable(std::shared_ptr<OSEmailSubscriptionStateObservable> observable) {
  platform::MutexLock lock(mutex_);
  observable_ = std::move(observable);
}

std::string OSEmailSubscriptionState::description() const {
  // Reads the fields directly under one lock, because the getters would take mutex_ again.
  platform::MutexLock lock(mutex_);
  return "<OSEmailSubscriptionState: emailAddress: " + textOrNull(emailAddress_) +
         ", emailUserId: " + textOrNull(emailUserId_) + ">";
}

foundation::Dict OSEmailSubscriptionState::toDictionary() const {
  // requiresEmailAuth and the auth code are left out.
  return {{"emailUserId", valueOrNull(emailUserId())}, {"emailAddress", valueOrNull(emailAddress())}};
}

// ---- OSPermissionSubscriptionState ----

std::shared_ptr<OSPermissionState> OSPermissionSubscriptionState::permissionStatus() const {
  platform::MutexLock lock(mutex_);
  // Hands out the live state object, so callers see later changes to it.
  return permission_;
}
void OSPermissionSubscriptionState::setPermissionStatus(std::shared_ptr<OSPermissionState> state) {
  platform::MutexLock lock(mutex_);
  permission_ = std::move(state);
}
std::shared_ptr<OSSubscriptionState> OSPermissionSubscriptionState::subscriptionStatus() const {
  platform::MutexLock lock(mutex_);
  return subscription_;
}
void OSPermissionSubscriptionState::setSubscriptionStatus(std::shared_ptr<OSSubscriptionState> state) {
  platform::MutexLock lock(mutex_);
  subscription_ = std::move(state);
}
std::shared_ptr<OSEmailSubscriptionState> OSPermissionSubscriptionState::emailSubscriptionStatus() const {
  platform::MutexLock lock(mutex_);
  return email_;
}
void OSPermissionSubscriptionState::setEmailSubscriptionStatus(std::shared_ptr<OSEmailSubscriptionState> state) {
  platform::MutexLock lock(mutex_);
  email_ = std::move(state);
}

std::string OSPermissionSubscriptionState::description() const {
  // The e-mail state is left out here but present in toDictionary.
  return "<OSPermissionSubscriptionState:\npermissionStatus: " + describeOrNull(permissionStatus()) +
         ",\nsubscriptionStatus: " + describeOrNull(subscriptionStatus()) + "\n>";
}

foundation::Dict OSPermissionSubscriptionState::toDictionary() const {
  // Null members become empty Values.
  return {{"permissionStatus", dictOrNull(permissionStatus())},
          {"subscriptionStatus", dictOrNull(subscriptionStatus())},
          {"emailSubscriptionStatus", dictOrNull(emailSubscriptionStatus())}};
}

}  // namespace push
