// Device registration with the push service: when a registration runs, the
// record it sends, what its answer stores and the work it releases; the
// push-token and notification-types updates and the purchase report; and
// what starts them: the platform's token or refusal, the prompt's answer and
// the subscription switch.
#include "push/subscription/registration.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/bundle.h"
#include "platform/os/facts.h"
#include "platform/os/preferences.h"
#include "platform/os/process_info.h"
#include "platform/os/profile.h"
#include "platform/ui/application.h"
#include "push/client/client.h"
#include "push/client/device_facts.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/stored_keys.h"
#include "push/client/utilities.h"
#include "push/subscription/email.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/prompt.h"
#include "push/subscription/registration_sources.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"
#include "push/subscription/stored_keys.h"
#include "push/subscription/tags.h"
#include "push/subscription/token.h"

namespace push {

namespace {

namespace dispatch = platform::dispatch;

// Label of the lazily created serial queue on which registerUserInternal runs.
constexpr std::string_view kRegisterQueueLabel = "com.reraviror.regiseruser";
// Seconds that must pass since the stored session time before a normal-priority registration runs
// again. For example, with last 100.0 and now 125.0 the gap is 25, so it is skipped; at 131.0 it
// runs.
constexpr double kSessionSeconds = 30.0;
// Delay, in seconds, before pending tags are sent after a successful registration.
constexpr double kTagsSendDelay = 5.0;

platform::os::UserDefaults& registrationDefaults() { return platform::os::UserDefaults::standard(); }

// Process-wide registration state. The mutex guards the queue, the parked token blocks and the
// awaiting token; the two flags are atomics read without it.
struct RegistrationState {
  platform::Mutex mutex;  // the queue and the pending token blocks
  std::optional<dispatch::Queue> queue GUARDED_BY(mutex);
  OSResultSuccessBlock pendingTokenSuccess GUARDED_BY(mutex);
  OSFailureBlock pendingTokenFailure GUARDED_BY(mutex);
  // A token kept for the next registration because there was no player id
  // to give it to; the one token the registration's answer may still send.
  std::optional<std::string> tokenAwaitingPlayer GUARDED_BY(mutex);
  // inProgress blocks further registrations until the success or failure handler clears it.
  // nextHighPriority lets the next registration skip the session window.
  std::atomic<bool> inProgress{false}, nextHighPriority{false};
};

RegistrationState& reg() {
  // Allocated once and never destroyed, so it stays usable during static destruction.
  static RegistrationState* s = new RegistrationState();
  return *s;
}

double registrationNow() { return dispatch::Clock::current().now_since_1970(); }

// Passes no method name; true means consent is missing and the caller must stop.
bool consentMissing() { return RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt); }

// The "id" of one reply: present only as a non-empty string.
std::optional<std::string> replyId(const std::map<std::string, foundation::Dict>& results, const std::string& key) {
  // For example, {"push": {"id": ""}} gives nullopt, the same as a missing key or a non-string id.
  auto it = results.find(key);
  if (it == results.end()) return std::nullopt;
  const auto* text = it->second.get("id").string();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::string errorText(const std::map<std::string, foundation::Error>& errors, const std::string& key) {
  auto it = errors.find(key);
  // A missing key gives "(null)", so the log line always has text.
  return it == errors.end() ? "(null)" : it->second.description();
}

void answerTagCallbacks(const std::vector<std::shared_ptr<OSPendingCallbacks>>& callbacks,
                        const std::optional<foundation::Dict>& tags) {
  for (const auto& callback : callbacks) {
    // Each callback receives the tags that were sent, which may be nullopt.
    if (auto success = callback->successBlock()) success(tags);
  }
}

void failTagCallbacks(const std::vector<std::shared_ptr<OSPendingCallbacks>>& callbacks,
                      const std::map<std::string, foundation::Error>& errors) {
  // The push error is preferred over the email error; with neither, callbacks get a
  // default-constructed Error.
  auto it = errors.find("push");
  if (it == errors.end()) it = errors.find("email");
  const foundation::Error error = it == errors.end() ? foundation::Error() : it->second;
  for (const auto& callback : callbacks) {
    if (auto failure = callback->failureBlock()) failure(error);
  }
}

// Gives the player its push token (the PUT of a token update).
void sendPushToken(const std::string& userId, const std::string& deviceToken, OSResultSuccessBlock successBlock,
                   OSFailureBlock failureBlock) {
  writeLogLine(kLogVerbose, "Calling RerAviror PUT updated pushToken!");
  // The notification types are read at send time, not taken from the record; the three trailing
  // fields are left empty.
  auto request = OSRequestUpdateDeviceToken::withUserId(userId, RerAvirorSettings::app_id(), deviceToken,
                                                        RerAvirorToken::getNotificationTypes(), std::nullopt,
                                                        std::nullopt, std::nullopt);
  RerAvirorClient::sharedClient().executeRequest(std::move(request), std::move(successBlock),
                                                 std::move(failureBlock));
  // Fires ids-available right after the request is queued, without waiting for its answer.
  RerAvirorToken::fireIdsAvailableCallback();
}

void registrationSucceeded(const std::map<std::string, foundation::Dict>& results,
                           const std::optional<foundation::Dict>& sentTags,
                           const std::optional<std::string>& sentToken,
                           const std::vector<std::shared_ptr<OSPendingCallbacks>>& tagCallbacks) {
  auto& s = reg();
  // A success clears the priority a failure may have set, so the next registration waits for the
  // session window again.
  s.nextHighPriority = false;
  RerAvirorRegistration::updateLastSessionDateTime();

  // The email reply is handled first. A changed email player id is reported only when an earlier
  // id existed and an auth code is set. For example, with previous "x", reply "y" and an auth code
  // present, emailChangedWithNewEmailPlayerId("y") is called.
  if (auto emailId = replyId(results, "email")) {
    auto email = RerAvirorStateObjects::currentEmailSubscriptionState();
    const auto previous = email->emailUserId();
    if (previous && *previous != *emailId && email->emailAuthCode())
      RerAvirorEmail::emailChangedWithNewEmailPlayerId(*emailId);
    email->setEmailUserId(*emailId);
    registrationDefaults().set(kEmailPlayerIdKey, std::optional<foundation::Value>(std::in_place, *emailId));
  }

  const auto playerId = replyId(results, "push");
  auto subscription = RerAvirorStateObjects::currentSubscriptionState();
  if (playerId) {
    subscription->setUserId(*playerId);
    // Pending email work is replayed once a push player id exists.
    RerAvirorEmail::replayPendingEmail();
    registrationDefaults().set(kPlayerIdKey, std::optional<foundation::Value>(std::in_place, *playerId));
  }
  // Cleared only once the player id is in place: a registerUser on another
  // thread in between would otherwise find neither and create a second player.
  s.inProgress = false;

  // Without a push player id nothing below runs: tag callbacks stay unanswered and the parked
  // token blocks stay parked.
  if (playerId) {
    answerTagCallbacks(tagCallbacks, sentTags);
    if (auto token = subscription->pushToken()) {
      // Handed over once: a later registration must not answer them again.
      OSResultSuccessBlock success;
      OSFailureBlock failure;
      std::optional<std::string> awaiting;
      {
        platform::MutexLock lock(s.mutex);
        // The blocks and the awaiting token are taken in one locked step, so only one answer can
        // hand them out. The explicit nullptr and reset leave the fields known to be empty after
        // the moves.
        success = std::move(s.pendingTokenSuccess);
        failure = std::move(s.pendingTokenFailure);
        s.pendingTokenSuccess = nullptr;
        s.pendingTokenFailure = nullptr;
        awaiting = std::move(s.tokenAwaitingPlayer);
        s.tokenAwaitingPlayer.reset();
      }
      // Example: the record went out without a token (sentToken nullopt), and token "ab" arrived
      // meanwhile, so it is both current and awaiting; it is PUT directly. Otherwise
      // updateDeviceToken normally finds the same stored token and just calls success with no
      // data.
      if (awaiting == token && token != sentToken) {
        // A token that came without a player id while the record was on the
        // wire (its own registerUser was dropped): the service has not seen
        // it yet. A token given to an existing player went out on its own.
        sendPushToken(*playerId, *token, std::move(success), std::move(failure));
      } else {
        RerAvirorRegistration::updateDeviceToken(*token, std::move(success), std::move(failure));
      }
    }
    // Tags queued after this record was built are sent once the delay has passed.
    if (RerAvirorTags::hasPendingTags()) {
      performOnMainThreadAfterDelay(RerAvirorTags::performTarget(), "sendTagsToServer", kTagsSendDelay,
                                    [] { RerAvirorTags::sendTagsToServer(); });
    }
    if (auto sources = registrationSources()) sources->sendLocation();
    RerAvirorPrompt::syncPendingHashedEmail();
    RerAvirorToken::fireIdsAvailableCallback();
    // Sends only if the types changed since registrationRecord recorded them.
    RerAvirorRegistration::sendNotificationTypesUpdate();
    RerAvirorTags::runPendingGetTags();
  }
  // Runs on both branches, so stored ids and the session time are flushed.
  registrationDefaults().synchronize();
}

void registrationFailed(const std::map<std::string, foundation::Error>& errors,
                        const std::vector<std::shared_ptr<OSPendingCallbacks>>& tagCallbacks) {
  auto& s = reg();
  // Cleared so a retry can run. The session time is not updated, and setting nextHighPriority lets
  // the retry skip the session window.
  s.inProgress = false;
  // Both keys are always logged; a request with no error logs "(null)".
  for (const std::string key : {"push", "email"}) {
    writeLogLine(kLogError,
                 "Encountered error during " + key + " registration with RerAviror: " + errorText(errors, key));
  }
  s.nextHighPriority = true;
  failTagCallbacks(tagCallbacks, errors);
}

}  // namespace

void RerAvirorRegistration::resetForTesting() {
  {
    auto& s = reg();
    platform::MutexLock lock(s.mutex);
    s.queue.reset();
    s.pendingTokenSuccess = nullptr;
    s.pendingTokenFailure = nullptr;
    s.tokenAwaitingPlayer.reset();
    s.inProgress = false;
    s.nextHighPriority = false;
  }
  // Also resets the subscription status to -1, outside the registration lock.
  RerAvirorSettings::setMSubscriptionStatus(-1);
}

// ---- when a registration runs ----

bool RerAvirorRegistration::shouldRegisterNow() {
  // Also called from registerUserInternal on the queue, so the in-progress check is repeated
  // there.
  if (consentMissing() || reg().inProgress) return false;
  const double last = registrationDefaults().real(kLastClosedTimeKey);
  // Zero means no session time has been stored yet; the current time is stored and registration
  // goes ahead.
  if (last == 0) {
    updateLastSessionDateTime();
    return true;
  }
  if (isHighPriorityCall()) return true;
  // Otherwise registration runs only once the session window has passed.
  return registrationNow() - last > kSessionSeconds;
}

bool RerAvirorRegistration::isHighPriorityCall() {
  // With no user id every call counts as high priority, so an unregistered device registers
  // whenever inProgress and consent allow.
  if (!RerAvirorStateObjects::currentSubscriptionState()->userId()) return true;
  return reg().nextHighPriority;
}

void RerAvirorRegistration::setNextRegistrationHighPriority(bool value) { reg().nextHighPriority = value; }
bool RerAvirorRegistration::nextRegistrationHighPriority() { return reg().nextHighPriority; }
bool RerAvirorRegistration::registrationInProgress() { return reg().inProgress; }

void RerAvirorRegistration::updateLastSessionDateTime() {
  // Stored as seconds since 1970 and flushed at once.
  registrationDefaults().set(kLastClosedTimeKey, std::optional<foundation::Value>(std::in_place, registrationNow()));
  registrationDefaults().synchronize();
}

std::optional<dispatch::Queue> RerAvirorRegistration::getRegisterQueue() {
  platform::MutexLock lock(reg().mutex);
  // Returns a copy; it is nullopt until the first registerUser creates the queue, and again after
  // resetForTesting.
  return reg().queue;
}

void RerAvirorRegistration::registerUser() {
  if (consentMissing()) return;
  const double launched = RerAvirorSettings::launchTimeSince1970();
  // While an APNs answer is pending and launch was less than apnsWaitWindow seconds ago,
  // registration is postponed so the token can join the first record. A launch time of 0 skips the
  // wait.
  if (RerAvirorSettings::waitingForApnsResponse() && launched > 0 &&
      registrationNow() - launched < RerAvirorSettings::apnsWaitWindow()) {
    registerUserAfterDelay();
    return;
  }
  dispatch::Queue queue = [] {
    auto& s = reg();
    platform::MutexLock lock(s.mutex);
    // Created under the mutex, so concurrent first callers share one serial queue and
    // registerUserInternal runs never overlap.
    if (!s.queue) s.queue = dispatch::Queue::serial(std::string(kRegisterQueueLabel));
    return *s.queue;
  }();
  queue.async([] { registerUserInternal(); });
}

void RerAvirorRegistration::registerUserAfterDelay() {
  // Only the delayed registration: a scheduled tag send stays.
  cancelMainThreadPerform(RerAvirorTags::performTarget(), "registerUser");
  performOnMainThreadAfterDelay(RerAvirorTags::performTarget(), "registerUser",
                                RerAvirorSettings::registrationRetryDelay(), [] { registerUser(); });
}

// ---- the record ----

foundation::Dict RerAvirorRegistration::registrationRecord() {
  foundation::Dict record;
  // An absent base value leaves out only its own key.
  if (auto appId = RerAvirorSettings::app_id()) record.set("app_id", *appId);
  record.set("device_os", platform::ui::Device::current().system_version());
  record.set("timezone", static_cast<std::int64_t>(platform::os::ProcessInfo::shared().seconds_from_gmt()));
  record.set("device_type", std::int64_t{0});
  if (const auto vendorId = platform::ui::Device::current().identifier_for_vendor();
      vendorId != foundation::Uuid()) {
    record.set("ad_id", vendorId.string());
  }
  record.set("sdk", RerAvirorSettings::sdk_version_raw());

  if (const std::string machine = platform::os::uname().machine; !machine.empty()) record.set("device_model", machine);
  const auto& bundle = platform::os::Bundle::main();
  if (const auto* version = bundle.object_for_info_key("CFBundleVersion").string())
    record.set("game_version", *version);
  record.set("net_type", getNetType());
  // The SDK type and bundle id go only into registrations made while no user id exists.
  if (!RerAvirorStateObjects::currentSubscriptionState()->userId()) {
    record.set("sdk_type", RerAvirorSettings::mSDKType());
    if (auto identifier = bundle.identifier()) record.set("ios_bundle", *identifier);
  }
  if (const auto& languages = platform::os::profile().preferred_languages; !languages.empty())
    record.set("language", languages.front());
  const std::int32_t types = RerAvirorToken::getNotificationTypes();
  // sendNotificationTypesUpdate compares against this recorded value, so the same types are not
  // sent again.
  RerAvirorStateObjects::setLastNotificationTypes(types);
  record.set("notification_types", std::int64_t{types});
  if (auto adId = advertisingIdentifierText()) record.set("as_id", *adId);
  if (auto carrier = carrierNameText()) record.set("carrier", *carrier);
  // Only modes 1 to 3 are sent; any other value leaves the key out.
  if (const auto mode = RerAvirorMobileProvision::releaseMode(); mode >= 1 && mode <= 3)
    record.set("test_type", static_cast<std::int64_t>(mode));
  return record;
}

void RerAvirorRegistration::registerUserInternal() {
  // Rechecked on the queue, because state may have changed since registerUser queued this call.
  if (consentMissing() || !shouldRegisterNow()) return;
  auto sources = registrationSources();
  if (sources) sources->trackInfluenceOpenEvent();
  // Only registrationSucceeded or registrationFailed clears this flag.
  reg().inProgress = true;
  // This run replaces any delayed registerUser still scheduled.
  cancelMainThreadPerform(RerAvirorTags::performTarget(), "registerUser");

  foundation::Dict record = registrationRecord();
  std::vector<std::shared_ptr<OSPendingCallbacks>> tagCallbacks;
  // Pending tags and their callbacks are taken out of the tag store; this registration's outcome
  // answers those callbacks.
  std::optional<foundation::Dict> tags = RerAvirorTags::takePendingTags(tagCallbacks);
  if (tags) record.set("tags", *tags);

  writeLogLine(kLogVerbose, "Calling RerAviror create/on_session");

  // The location is consumed here, even if the registration fails.
  if (auto location = sources ? sources->takeLastLocation() : std::nullopt) {
    record.set("lat", location->latitude);
    record.set("long", location->longitude);
    record.set("loc_acc_vert", location->verticalAccuracy);
    record.set("loc_acc", location->horizontalAccuracy);
  }

  auto subscription = RerAvirorStateObjects::currentSubscriptionState();
  // Push and email records are copies of the common record. Only the push record carries the
  // token, which is kept as sentToken for the answer.
  foundation::Dict pushRecord = record;
  const auto sentToken = subscription->pushToken();
  if (sentToken) pushRecord.set("identifier", *sentToken);
  std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
  // Passes the current user id, which is nullopt before the first successful registration.
  requests["push"] = OSRequestRegisterUser::withData(std::move(pushRecord), subscription->userId());

  auto email = RerAvirorStateObjects::currentEmailSubscriptionState();
  const auto emailUserId = email->emailUserId();
  const auto authCode = email->emailAuthCode();
  // Email registers only when an email player id exists and either no auth is required or an auth
  // code is present.
  if (emailUserId && (!email->requiresEmailAuth() || authCode)) {
    foundation::Dict emailRecord = record;
    emailRecord.set("device_type", std::int64_t{11});
    if (authCode) emailRecord.set("email_auth_hash", *authCode);
    requests["email"] = OSRequestRegisterUser::withData(std::move(emailRecord), emailUserId);
  }

  // Both requests go out together. Success gets results keyed "push" and "email"; failure gets
  // errors under the same keys.
  RerAvirorClient::sharedClient().executeSimultaneousRequests(
      std::move(requests),
      [tags, sentToken, tagCallbacks](const std::map<std::string, foundation::Dict>& results) {
        registrationSucceeded(results, tags, sentToken, tagCallbacks);
      },
      [tagCallbacks](const std::map<std::string, foundation::Error>& errors) {
        registrationFailed(errors, tagCallbacks);
      });
}

// ---- push token ----

void RerAvirorRegistration::updateDeviceToken(const std::string& deviceToken, OSResultSuccessBlock successBlock,
                                              OSFailureBlock failureBlock) {
  constexpr std::string_view kName = "updateDeviceToken:onSuccess:onFailure:";
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(kName)) return;
  writeLogLine(kLogVerbose, kName);
  auto adapter = RerAvirorStateObjects::osNotificationSettings();
  // Any token arrival counts as a positive APNs answer for the adapter.
  if (adapter) adapter->onAPNsResponse(true);

  auto subscription = RerAvirorStateObjects::currentSubscriptionState();
  const auto stored = subscription->pushToken();
  // A new token, or types that differ from the last record, makes the next registration skip the
  // session window.
  reg().nextHighPriority =
      stored != deviceToken || RerAvirorToken::getNotificationTypes() != RerAvirorStateObjects::lastNotificationTypes();

  const auto userId = subscription->userId();
  // With no player id, the token is stored and the blocks are parked; they replace blocks parked
  // by an earlier call, which are then never called. registrationSucceeded sends or confirms the
  // token later.
  if (!userId) {
    subscription->setPushToken(deviceToken);
    {
      platform::MutexLock lock(reg().mutex);
      reg().pendingTokenSuccess = std::move(successBlock);
      reg().pendingTokenFailure = std::move(failureBlock);
      reg().tokenAwaitingPlayer = deviceToken;
    }
    auto decide = [](const std::shared_ptr<OSPermissionState>& state) {
      // Registers now if the prompt was answered or permission is provisional; otherwise it
      // retries after the registration delay.
      if (state && (state->answeredPrompt() || state->provisional())) {
        registerUser();
      } else {
        registerUserAfterDelay();
      }
    };
    if (adapter) {
      adapter->getNotificationPermissionState(decide);
    } else {
      decide(RerAvirorStateObjects::currentPermissionState());
    }
    return;
  }

  // The same token for an existing player gets success with no data and sends no request.
  if (stored == deviceToken) {
    if (successBlock) successBlock(std::nullopt);
    return;
  }

  subscription->setPushToken(deviceToken);
  {
    platform::MutexLock lock(reg().mutex);
    // Cleared so a later registration answer does not send this token again.
    reg().tokenAwaitingPlayer.reset();  // this token goes out now
  }
  sendPushToken(*userId, deviceToken, std::move(successBlock), std::move(failureBlock));
}

// ---- notification types ----

bool RerAvirorRegistration::sendNotificationTypesUpdate() {
  if (consentMissing()) return false;
  const std::int32_t types = RerAvirorToken::getNotificationTypes();
  auto subscription = RerAvirorStateObjects::currentSubscriptionState();
  const auto userId = subscription->userId();
  // Nothing is sent without consent or a player id, for a types value of -1, or for types equal to
  // the last ones recorded.
  if (types == -1 || !userId || types == RerAvirorStateObjects::lastNotificationTypes()) return false;

  // When there is no token and registerForAPNsToken reports that it started, true is returned and
  // nothing is sent. If it reports false, the update goes out without a token.
  if (!subscription->pushToken() && RerAvirorToken::registerForAPNsToken()) return true;

  RerAvirorStateObjects::setLastNotificationTypes(types);
  // The delay is set before sending; endSubscriptionSettingsDelay on either answer lifts it.
  RerAvirorSettings::setShouldDelaySubscriptionSettingsUpdate(true);
  // Either answer ends the delay, so subscription observers hear the delayed change.
  auto endDelay = [] { endSubscriptionSettingsDelay(); };
  auto request = OSRequestUpdateNotificationTypes::withUserId(userId, RerAvirorSettings::app_id(), types);
  RerAvirorClient::sharedClient().executeRequest(
      std::move(request), [endDelay](const std::optional<foundation::Dict>&) { endDelay(); },
      [endDelay](const foundation::Error&) { endDelay(); });
  if (RerAvirorToken::getUsableDeviceToken()) RerAvirorToken::fireIdsAvailableCallback();
  return true;
}

void RerAvirorRegistration::endSubscriptionSettingsDelay() {
  RerAvirorSettings::setShouldDelaySubscriptionSettingsUpdate(false);
  auto current = RerAvirorStateObjects::currentSubscriptionState();
  // Accepted is re-set from the current types only when an observer update was held back.
  if (current->delayedObserverUpdate()) current->setAccepted(RerAvirorToken::getNotificationTypes() > 0);
}

// ---- purchases ----

void RerAvirorRegistration::sendPurchases(const foundation::Array& purchases) {
  if (consentMissing()) return;
  const auto userId = RerAvirorStateObjects::currentSubscriptionState()->userId();
  if (!userId) return;
  std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
  requests["push"] = OSRequestSendPurchases::withUserId(userId, RerAvirorSettings::app_id(), purchases);
  auto email = RerAvirorStateObjects::currentEmailSubscriptionState();
  if (auto emailUserId = email->emailUserId()) {
    requests["email"] =
        OSRequestSendPurchases::withUserId(emailUserId, email->emailAuthCode(), RerAvirorSettings::app_id(), purchases);
  }
  RerAvirorClient::sharedClient().executeSimultaneousRequests(std::move(requests), nullptr, nullptr);
}

// ---- what sends them: the platform's token or refusal, the prompt's answer, the switch ----

void RerAvirorRegistration::setSubscriptionErrorStatus(std::int32_t errorType) {
  writeLogLine(kLogVerbose, "setSubscriptionErrorStatus: " + std::to_string(errorType));
  RerAvirorSettings::setMSubscriptionStatus(errorType);
  // With a player id the new status reaches the service through a types update; otherwise it goes
  // through a new registration.
  if (RerAvirorStateObjects::currentSubscriptionState()->userId()) {
    sendNotificationTypesUpdate();
  } else {
    registerUser();
  }
}

void RerAvirorRegistration::updateNotificationTypes(std::int32_t notificationTypes) {
  writeLogLine(kLogVerbose, "updateNotificationTypes called: " + std::to_string(notificationTypes));
  // Below 10.0, reaching here counts as the prompt being answered; applyTypes reads this stored
  // flag.
  if (!isIOSVersionGreaterOrEqual(10.0)) {
    auto& defaults = platform::os::UserDefaults::standard();
    defaults.set(kPromptAnsweredKey, std::optional<foundation::Value>(std::in_place, true));
    defaults.synchronize();
  }
  // The token is requested before the adapter hears the answer.
  const bool startedRegister = RerAvirorToken::registerForAPNsToken();
  writeLogLine(kLogVerbose, std::string("startedRegister: ") + (startedRegister ? "1" : "0"));
  if (auto adapter = RerAvirorStateObjects::osNotificationSettings())
    adapter->onNotificationPromptResponse(notificationTypes);
  // A status of -2 stops here: no registration, no types update and no ids-available.
  if (RerAvirorSettings::mSubscriptionStatus() == -2) return;
  auto subscription = RerAvirorStateObjects::currentSubscriptionState();
  // With no player id and no token request started, registration runs now. If a token request
  // started, its arrival drives registration through updateDeviceToken.
  if (!subscription->userId() && !startedRegister) {
    registerUser();
  } else if (subscription->pushToken()) {
    sendNotificationTypesUpdate();
  }
  if (RerAvirorToken::getUsableDeviceToken()) RerAvirorToken::fireIdsAvailableCallback();
}

void RerAvirorRegistration::didRegisterForRemoteNotifications(platform::ui::Application*,
                                                              const foundation::Bytes& deviceToken) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  // Empty token bytes are ignored, and the APNs wait flag stays set.
  if (deviceToken.empty()) {
    writeLogLine(kLogError, "Device token from Apple is empty; it is ignored");
    return;
  }
  // For example, bytes {0xAB, 0x01} become "ab01".
  const std::string token = foundation::hex_lower(deviceToken);
  writeLogLine(kLogInfo, "Device Registered with Apple: " + token);
  RerAvirorSettings::setWaitingForApnsResponse(false);
  // Without an app id the token is dropped, after the wait flag has already been cleared.
  if (!RerAvirorSettings::app_id()) return;
  updateDeviceToken(
      token,
      [](const std::optional<foundation::Dict>&) {
        writeLogLine(kLogInfo, "Device Registered with RerAviror: " +
                                   RerAvirorStateObjects::currentSubscriptionState()->userId().value_or("(null)"));
      },
      [](const foundation::Error& error) {
        writeLogLine(kLogError, "Error in RerAviror Registration: " + error.description());
      });
}

void RerAvirorRegistration::handleDidFailRegisterForRemoteNotification(const foundation::Error& error) {
  RerAvirorSettings::setWaitingForApnsResponse(false);
  std::int32_t status;
  std::string message;
  // The status is picked from the error code and message; for example, code 3010 gives -15.
  // setSubscriptionErrorStatus then sends it.
  if (error.code == 3000) {
    if (error.localized_description().find("no valid 'aps-environment'") != std::string::npos) {
      status = -13;
      message =
          "ERROR! 'Push Notification' capability not turned on! Enable it in Xcode under 'Project Target' -> "
          "Capability.";
    } else {
      status = -17;
      message = "ERROR! Unknown 3000 error returned from APNs when getting a push token: " + error.description();
    }
  } else if (error.code == 3010) {
    status = -15;
    message =
        "Error! iOS Simulator does not support push! Please test on a real iOS device. Error: " + error.description();
  } else {
    status = -16;
    message = "Error registering for Apple push notifications! Error: " + error.description();
  }
  setSubscriptionErrorStatus(status);
  writeLogLine(kLogError, message);
  // Ends a pending prompt with false.
  if (auto adapter = RerAvirorStateObjects::osNotificationSettings()) adapter->onAPNsResponse(false);
}

void RerAvirorRegistration::setSubscription(bool enable) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("setSubscription:")) return;
  auto& defaults = platform::os::UserDefaults::standard();
  // Enabling removes the key; disabling stores "no".
  defaults.set(kSubscriptionKey, enable ? std::nullopt : std::optional<foundation::Value>(std::in_place, "no"));
  defaults.synchronize();
  RerAvirorSettings::setShouldDelaySubscriptionSettingsUpdate(true);
  RerAvirorStateObjects::currentSubscriptionState()->setUserSubscriptionSetting(enable);
  // Only an update sent records its types; without one (no player id yet, no
  // change, a token still to come) no answer would ever end the delay, and
  // subscription observers would stay silent for the rest of the process.
  const std::int32_t before = RerAvirorStateObjects::lastNotificationTypes();
  if (RerAvirorSettings::app_id()) sendNotificationTypesUpdate();
  // For example, with no app id nothing is sent, the types stay equal to before, and the delay is
  // ended here.
  if (RerAvirorStateObjects::lastNotificationTypes() == before) endSubscriptionSettingsDelay();
}

}  // namespace push
