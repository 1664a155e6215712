// Device registration with the push service: when a registration runs, the
// record it sends, what its answer stores and the work it releases; the
// push-token and notification-types updates and the purchase report.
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
#include "push/subscription/notification_settings.h"
#include "push/subscription/registration_sources.h"
#include "push/subscription/states.h"
#include "push/subscription/stored_keys.h"
#include "push/subscription/subscription_facade.h"

namespace push {

namespace {

namespace dispatch = platform::dispatch;

constexpr std::string_view kRegisterQueueLabel = "com.reraviror.regiseruser";
constexpr double kSessionSeconds = 30.0;
constexpr double kTagsSendDelay = 5.0;

platform::os::UserDefaults& registrationDefaults() { return platform::os::UserDefaults::standard(); }

struct RegistrationState {
  platform::Mutex mutex;  // the queue and the pending token blocks
  std::optional<dispatch::Queue> queue GUARDED_BY(mutex);
  OSResultSuccessBlock pendingTokenSuccess GUARDED_BY(mutex);
  OSFailureBlock pendingTokenFailure GUARDED_BY(mutex);
  // A token kept for the next registration because there was no player id
  // to give it to; the one token the registration's answer may still send.
  std::optional<std::string> tokenAwaitingPlayer GUARDED_BY(mutex);
  std::atomic<bool> inProgress{false}, nextHighPriority{false};
};

RegistrationState& reg() {
  static RegistrationState* s = new RegistrationState();
  return *s;
}

double registrationNow() { return dispatch::Clock::current().now_since_1970(); }

bool consentMissing() { return RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt); }

// The "id" of one reply: present only as a non-empty string.
std::optional<std::string> replyId(const std::map<std::string, foundation::Dict>& results, const std::string& key) {
  auto it = results.find(key);
  if (it == results.end()) return std::nullopt;
  const auto* text = it->second.get("id").string();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::string errorText(const std::map<std::string, foundation::Error>& errors, const std::string& key) {
  auto it = errors.find(key);
  return it == errors.end() ? "(null)" : it->second.description();
}

void answerTagCallbacks(const std::vector<std::shared_ptr<OSPendingCallbacks>>& callbacks,
                        const std::optional<foundation::Dict>& tags) {
  for (const auto& callback : callbacks) {
    if (auto success = callback->successBlock()) success(tags);
  }
}

void failTagCallbacks(const std::vector<std::shared_ptr<OSPendingCallbacks>>& callbacks,
                      const std::map<std::string, foundation::Error>& errors) {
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
  auto request = OSRequestUpdateDeviceToken::withUserId(userId, RerAvirorSettings::app_id(), deviceToken,
                                                        RerAvirorSubscription::getNotificationTypes(), std::nullopt,
                                                        std::nullopt, std::nullopt);
  RerAvirorClient::sharedClient().executeRequest(std::move(request), std::move(successBlock),
                                                 std::move(failureBlock));
  RerAvirorSubscription::fireIdsAvailableCallback();
}

void registrationSucceeded(const std::map<std::string, foundation::Dict>& results,
                           const std::optional<foundation::Dict>& sentTags,
                           const std::optional<std::string>& sentToken,
                           const std::vector<std::shared_ptr<OSPendingCallbacks>>& tagCallbacks) {
  auto& s = reg();
  s.nextHighPriority = false;
  RerAvirorSubscription::updateLastSessionDateTime();

  if (auto emailId = replyId(results, "email")) {
    auto email = RerAvirorSubscription::currentEmailSubscriptionState();
    const auto previous = email->emailUserId();
    if (previous && *previous != *emailId && email->emailAuthCode())
      RerAvirorSubscription::emailChangedWithNewEmailPlayerId(*emailId);
    email->setEmailUserId(*emailId);
    registrationDefaults().set(kEmailPlayerIdKey, std::optional<foundation::Value>(std::in_place, *emailId));
  }

  const auto playerId = replyId(results, "push");
  auto subscription = RerAvirorSubscription::currentSubscriptionState();
  if (playerId) {
    subscription->setUserId(*playerId);
    RerAvirorSubscription::replayPendingEmail();
    registrationDefaults().set(kPlayerIdKey, std::optional<foundation::Value>(std::in_place, *playerId));
  }
  // Cleared only once the player id is in place: a registerUser on another
  // thread in between would otherwise find neither and create a second player.
  s.inProgress = false;

  if (playerId) {
    answerTagCallbacks(tagCallbacks, sentTags);
    if (auto token = subscription->pushToken()) {
      // Handed over once: a later registration must not answer them again.
      OSResultSuccessBlock success;
      OSFailureBlock failure;
      std::optional<std::string> awaiting;
      {
        platform::MutexLock lock(s.mutex);
        success = std::move(s.pendingTokenSuccess);
        failure = std::move(s.pendingTokenFailure);
        s.pendingTokenSuccess = nullptr;
        s.pendingTokenFailure = nullptr;
        awaiting = std::move(s.tokenAwaitingPlayer);
        s.tokenAwaitingPlayer.reset();
      }
      if (awaiting == token && token != sentToken) {
        // A token that came without a player id while the record was on the
        // wire (its own registerUser was dropped): the service has not seen
        // it yet. A token given to an existing player went out on its own.
        sendPushToken(*playerId, *token, std::move(success), std::move(failure));
      } else {
        RerAvirorSubscription::updateDeviceToken(*token, std::move(success), std::move(failure));
      }
    }
    if (RerAvirorSubscription::hasPendingTags()) {
      performOnMainThreadAfterDelay(RerAvirorSubscription::performTarget(), "sendTagsToServer", kTagsSendDelay,
                                    [] { RerAvirorSubscription::sendTagsToServer(); });
    }
    if (auto sources = registrationSources()) sources->sendLocation();
    RerAvirorSubscription::syncPendingHashedEmail();
    RerAvirorSubscription::fireIdsAvailableCallback();
    RerAvirorSubscription::sendNotificationTypesUpdate();
    RerAvirorSubscription::runPendingGetTags();
  }
  registrationDefaults().synchronize();
}

void registrationFailed(const std::map<std::string, foundation::Error>& errors,
                        const std::vector<std::shared_ptr<OSPendingCallbacks>>& tagCallbacks) {
  auto& s = reg();
  s.inProgress = false;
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
  RerAvirorSettings::setMSubscriptionStatus(-1);
}

const void* RerAvirorRegistration::performTarget() {
  static const char target = 0;
  return &target;
}

// ---- when a registration runs ----

bool RerAvirorRegistration::shouldRegisterNow() {
  if (consentMissing() || reg().inProgress) return false;
  const double last = registrationDefaults().real(kLastClosedTimeKey);
  if (last == 0) {
    updateLastSessionDateTime();
    return true;
  }
  if (isHighPriorityCall()) return true;
  return registrationNow() - last > kSessionSeconds;
}

bool RerAvirorRegistration::isHighPriorityCall() {
  if (!RerAvirorSubscription::currentSubscriptionState()->userId()) return true;
  return reg().nextHighPriority;
}

void RerAvirorRegistration::setNextRegistrationHighPriority(bool value) { reg().nextHighPriority = value; }
bool RerAvirorRegistration::nextRegistrationHighPriority() { return reg().nextHighPriority; }
bool RerAvirorRegistration::registrationInProgress() { return reg().inProgress; }

void RerAvirorRegistration::updateLastSessionDateTime() {
  registrationDefaults().set(kLastClosedTimeKey, std::optional<foundation::Value>(std::in_place, registrationNow()));
  registrationDefaults().synchronize();
}

std::optional<dispatch::Queue> RerAvirorRegistration::getRegisterQueue() {
  platform::MutexLock lock(reg().mutex);
  return reg().queue;
}

void RerAvirorRegistration::registerUser() {
  if (consentMissing()) return;
  const double launched = RerAvirorSettings::launchTimeSince1970();
  if (RerAvirorSettings::waitingForApnsResponse() && launched > 0 &&
      registrationNow() - launched < RerAvirorSettings::apnsWaitWindow()) {
    registerUserAfterDelay();
    return;
  }
  dispatch::Queue queue = [] {
    auto& s = reg();
    platform::MutexLock lock(s.mutex);
    if (!s.queue) s.queue = dispatch::Queue::serial(std::string(kRegisterQueueLabel));
    return *s.queue;
  }();
  queue.async([] { registerUserInternal(); });
}

void RerAvirorRegistration::registerUserAfterDelay() {
  // Only the delayed registration: a scheduled tag send stays.
  cancelMainThreadPerform(performTarget(), "registerUser");
  performOnMainThreadAfterDelay(performTarget(), "registerUser", RerAvirorSettings::registrationRetryDelay(),
                                [] { registerUser(); });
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
  if (!RerAvirorSubscription::currentSubscriptionState()->userId()) {
    record.set("sdk_type", RerAvirorSettings::mSDKType());
    if (auto identifier = bundle.identifier()) record.set("ios_bundle", *identifier);
  }
  if (const auto& languages = platform::os::profile().preferred_languages; !languages.empty())
    record.set("language", languages.front());
  const std::int32_t types = RerAvirorSubscription::getNotificationTypes();
  RerAvirorSubscription::setLastNotificationTypes(types);
  record.set("notification_types", std::int64_t{types});
  if (auto adId = advertisingIdentifierText()) record.set("as_id", *adId);
  if (auto carrier = carrierNameText()) record.set("carrier", *carrier);
  if (const auto mode = RerAvirorMobileProvision::releaseMode(); mode >= 1 && mode <= 3)
    record.set("test_type", static_cast<std::int64_t>(mode));
  return record;
}

void RerAvirorRegistration::registerUserInternal() {
  if (consentMissing() || !shouldRegisterNow()) return;
  auto sources = registrationSources();
  if (sources) sources->trackInfluenceOpenEvent();
  reg().inProgress = true;
  cancelMainThreadPerform(performTarget(), "registerUser");

  foundation::Dict record = registrationRecord();
  std::vector<std::shared_ptr<OSPendingCallbacks>> tagCallbacks;
  std::optional<foundation::Dict> tags = RerAvirorSubscription::takePendingTags(tagCallbacks);
  if (tags) record.set("tags", *tags);

  writeLogLine(kLogVerbose, "Calling RerAviror create/on_session");

  if (auto location = sources ? sources->takeLastLocation() : std::nullopt) {
    record.set("lat", location->latitude);
    record.set("long", location->longitude);
    record.set("loc_acc_vert", location->verticalAccuracy);
    record.set("loc_acc", location->horizontalAccuracy);
  }

  auto subscription = RerAvirorSubscription::currentSubscriptionState();
  foundation::Dict pushRecord = record;
  const auto sentToken = subscription->pushToken();
  if (sentToken) pushRecord.set("identifier", *sentToken);
  std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
  requests["push"] = OSRequestRegisterUser::withData(std::move(pushRecord), subscription->userId());

  auto email = RerAvirorSubscription::currentEmailSubscriptionState();
  const auto emailUserId = email->emailUserId();
  const auto authCode = email->emailAuthCode();
  if (emailUserId && (!email->requiresEmailAuth() || authCode)) {
    foundation::Dict emailRecord = record;
    emailRecord.set("device_type", std::int64_t{11});
    if (authCode) emailRecord.set("email_auth_hash", *authCode);
    requests["email"] = OSRequestRegisterUser::withData(std::move(emailRecord), emailUserId);
  }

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
  auto adapter = RerAvirorSubscription::osNotificationSettings();
  if (adapter) adapter->onAPNsResponse(true);

  auto subscription = RerAvirorSubscription::currentSubscriptionState();
  const auto stored = subscription->pushToken();
  reg().nextHighPriority = stored != deviceToken || RerAvirorSubscription::getNotificationTypes() !=
                                                        RerAvirorSubscription::lastNotificationTypes();

  const auto userId = subscription->userId();
  if (!userId) {
    subscription->setPushToken(deviceToken);
    {
      platform::MutexLock lock(reg().mutex);
      reg().pendingTokenSuccess = std::move(successBlock);
      reg().pendingTokenFailure = std::move(failureBlock);
      reg().tokenAwaitingPlayer = deviceToken;
    }
    auto decide = [](const std::shared_ptr<OSPermissionState>& state) {
      if (state && (state->answeredPrompt() || state->provisional())) {
        registerUser();
      } else {
        registerUserAfterDelay();
      }
    };
    if (adapter) {
      adapter->getNotificationPermissionState(decide);
    } else {
      decide(RerAvirorSubscription::currentPermissionState());
    }
    return;
  }

  if (stored == deviceToken) {
    if (successBlock) successBlock(std::nullopt);
    return;
  }

  subscription->setPushToken(deviceToken);
  {
    platform::MutexLock lock(reg().mutex);
    reg().tokenAwaitingPlayer.reset();  // this token goes out now
  }
  sendPushToken(*userId, deviceToken, std::move(successBlock), std::move(failureBlock));
}

// ---- notification types ----

bool RerAvirorRegistration::sendNotificationTypesUpdate() {
  if (consentMissing()) return false;
  const std::int32_t types = RerAvirorSubscription::getNotificationTypes();
  auto subscription = RerAvirorSubscription::currentSubscriptionState();
  const auto userId = subscription->userId();
  if (types == -1 || !userId || types == RerAvirorSubscription::lastNotificationTypes()) return false;

  if (!subscription->pushToken() && RerAvirorSubscription::registerForAPNsToken()) return true;

  RerAvirorSubscription::setLastNotificationTypes(types);
  RerAvirorSubscription::setShouldDelaySubscriptionSettingsUpdate(true);
  // Either answer ends the delay, so subscription observers hear the delayed change.
  auto endDelay = [] { endSubscriptionSettingsDelay(); };
  auto request = OSRequestUpdateNotificationTypes::withUserId(userId, RerAvirorSettings::app_id(), types);
  RerAvirorClient::sharedClient().executeRequest(
      std::move(request), [endDelay](const std::optional<foundation::Dict>&) { endDelay(); },
      [endDelay](const foundation::Error&) { endDelay(); });
  if (RerAvirorSubscription::getUsableDeviceToken()) RerAvirorSubscription::fireIdsAvailableCallback();
  return true;
}

void RerAvirorRegistration::endSubscriptionSettingsDelay() {
  RerAvirorSubscription::setShouldDelaySubscriptionSettingsUpdate(false);
  auto current = RerAvirorSubscription::currentSubscriptionState();
  if (current->delayedObserverUpdate()) current->setAccepted(RerAvirorSubscription::getNotificationTypes() > 0);
}

// ---- purchases ----

void RerAvirorRegistration::sendPurchases(const foundation::Array& purchases) {
  if (consentMissing()) return;
  const auto userId = RerAvirorSubscription::currentSubscriptionState()->userId();
  if (!userId) return;
  std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
  requests["push"] = OSRequestSendPurchases::withUserId(userId, RerAvirorSettings::app_id(), purchases);
  auto email = RerAvirorSubscription::currentEmailSubscriptionState();
  if (auto emailUserId = email->emailUserId()) {
    requests["email"] =
        OSRequestSendPurchases::withUserId(emailUserId, email->emailAuthCode(), RerAvirorSettings::app_id(), purchases);
  }
  RerAvirorClient::sharedClient().executeSimultaneousRequests(std::move(requests), nullptr, nullptr);
}

}  // namespace push
