// E-mail subscription: creating, updating and logging out the e-mail player
// record, and the setEmail call parked until registration and the per-app
// parameters.
#include "push/subscription/email.h"

#include "platform/base/thread_safety.h"
#include "platform/os/preferences.h"
#include "push/client/client.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"
#include "push/subscription/stored_keys.h"
#include "push/subscription/token.h"

namespace push {

namespace {

// The device type sent when the e-mail player record is created.
constexpr std::int64_t kEmailDeviceType = 11;

// Never destroyed: an answer may still replay a parked call while the process exits.
platform::Mutex& g_pendingMutex = *new platform::Mutex;
// Holds at most one parked call. Parking again replaces the older call, and the replaced call's
// blocks are never called.
std::shared_ptr<RerAvirorSetEmailParameters>& g_pendingEmailParameters GUARDED_BY(g_pendingMutex) =
    *new std::shared_ptr<RerAvirorSetEmailParameters>;

// All four local errors use code 0. The invalid-address and logout errors use kEmailErrorDomain;
// the auth-required and missing-player-id errors use kEmailAuthErrorDomain.
foundation::Error invalidEmailError() {
  return foundation::Error(std::string(kEmailErrorDomain), 0, {{"error", "Email is invalid"}});
}

foundation::Error authRequiredError() {
  return foundation::Error(std::string(kEmailAuthErrorDomain), 0,
                           {{"error",
                             "Email authentication (auth token) is set to REQUIRED for this application. Please "
                             "provide an auth token from your backend server or change the setting in the RerAviror "
                             "dashboard."}});
}

foundation::Error logoutWithoutRecordError() {
  return foundation::Error(
      std::string(kEmailErrorDomain), 0,
      {{"error",
        "Attempted to log out of the user's email with RerAviror. The user does not currently have an email player "
        "ID and is not logged in, so it is not possible to log out of the email for this device"}});
}

foundation::Error missingEmailPlayerIdError() {
  return foundation::Error(std::string(kEmailAuthErrorDomain), 0, {{"error", "Missing RerAviror Email Player ID"}});
}

// The answer's "id" when it is a non-empty text.
std::optional<std::string> playerIdOf(const std::optional<foundation::Dict>& result) {
  // A missing answer, a missing or non-text "id" or an empty one all give nullopt, which the
  // create path treats as a failure.
  if (!result) return std::nullopt;
  const foundation::Value* id = result->find("id");
  if (!id || !id->string() || id->string()->empty()) return std::nullopt;
  return *id->string();
}

// Turns an e-mail block into the client's result block: the response body is dropped and the block
// is handed to the main-thread helper.
OSResultSuccessBlock successOnMain(OSEmailSuccessBlock block) {
  return [block = std::move(block)](const std::optional<foundation::Dict>&) { callSuccessBlockOnMainThread(block); };
}

OSFailureBlock failureOnMain(OSEmailFailureBlock block) {
  return [block = std::move(block)](const foundation::Error& error) { callFailureBlockOnMainThread(block, error); };
}

}  // namespace

std::shared_ptr<RerAvirorSetEmailParameters> RerAvirorSetEmailParameters::withEmail(
    std::string email, std::optional<std::string> authToken, OSEmailSuccessBlock successBlock,
    OSEmailFailureBlock failureBlock) {
  auto parameters = std::make_shared<RerAvirorSetEmailParameters>();
  parameters->email = std::move(email);
  parameters->authToken = std::move(authToken);
  parameters->successBlock = std::move(successBlock);
  parameters->failureBlock = std::move(failureBlock);
  return parameters;
}

// Copies the shared pointer under the lock, so the caller sees the parked call while it stays in
// place for replayPendingEmail.
std::shared_ptr<RerAvirorSetEmailParameters> pendingEmailParameters() {
  platform::MutexLock lock(g_pendingMutex);
  return g_pendingEmailParameters;
}

void RerAvirorEmail::resetForTesting() {
  platform::MutexLock lock(g_pendingMutex);
  g_pendingEmailParameters.reset();
}

void RerAvirorEmail::setEmail(const std::string& email) {
  // Each overload checks consent under its own selector-style name before forwarding. The
  // innermost overload checks again under its own name.
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("setEmail:")) return;
  setEmail(email, OSEmailSuccessBlock{}, OSEmailFailureBlock{});
}

void RerAvirorEmail::setEmail(const std::string& email, OSEmailSuccessBlock successBlock,
                              OSEmailFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("setEmail:withSuccess:withFailure:")) return;
  setEmail(email, std::nullopt, std::move(successBlock), std::move(failureBlock));
}

void RerAvirorEmail::setEmail(const std::string& email, const std::optional<std::string>& emailAuthHashToken) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("setEmail:withEmailAuthHashToken:")) return;
  setEmail(email, emailAuthHashToken, OSEmailSuccessBlock{}, OSEmailFailureBlock{});
}

void RerAvirorEmail::setEmail(const std::string& email, const std::optional<std::string>& emailAuthHashToken,
                              OSEmailSuccessBlock successBlock, OSEmailFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(
          "setEmail:withEmailAuthHashToken:withSuccess:withFailure:"))
    return;
  const std::optional<std::string>& hash = emailAuthHashToken;

  // An invalid address logs a warning, calls the failure block on the caller's thread and parks
  // nothing.
  if (!isValidEmail(email)) {
    writeLogLine(kLogWarn, "Invalid email (" + email + ") passed to setEmail");
    if (failureBlock) failureBlock(invalidEmailError());
    return;
  }
  auto emailState = RerAvirorStateObjects::currentEmailSubscriptionState();
  // When the app requires e-mail auth, a missing or empty hash is refused at once, before any
  // comparison with the stored address.
  if (emailState->requiresEmailAuth() && (!hash || hash->empty())) {
    if (failureBlock) failureBlock(authRequiredError());
    return;
  }
  const auto storedAddress = emailState->emailAddress();
  if (storedAddress && *storedAddress == email && emailState->emailAuthCode() == hash) {
    writeLogLine(kLogVerbose, "Email already exists, there is no need to call setEmail again");
    if (successBlock) successBlock();
    return;
  }

  const auto userId = RerAvirorStateObjects::currentSubscriptionState()->userId();
  // The call parks when there is no push player id yet, or when a hash is given before the per-app
  // parameters have arrived. A call with a player id and no hash goes ahead even without the
  // parameters.
  if (!userId || (!RerAvirorSettings::iosParamsReceived() && hash)) {
    writeLogLine(kLogVerbose,
                 "iOS Parameters for this application has not yet been downloaded. Delaying call to setEmail: until "
                 "the parameters have been downloaded.");
    platform::MutexLock lock(g_pendingMutex);
    // Parked under the mutex. replayPendingEmail later calls this same overload, so every check
    // above runs again.
    g_pendingEmailParameters =
        RerAvirorSetEmailParameters::withEmail(email, hash, std::move(successBlock), std::move(failureBlock));
    return;
  }

  const auto appId = RerAvirorSettings::app_id();
  auto& client = RerAvirorClient::sharedClient();
  // With an e-mail player id already stored, only that record gets the new address and hash. No
  // create request is sent and the push player's record is not updated.
  if (const auto emailUserId = emailState->emailUserId()) {
    // The existing record takes the new address; the stored address stays as it was.
    client.executeRequest(
        OSRequestUpdateDeviceToken::withUserId(emailUserId, appId, email, std::nullopt, std::nullopt, hash,
                                               std::nullopt),
        successOnMain(std::move(successBlock)), failureOnMain(failureBlock));
    return;
  }

  // Otherwise two requests run in sequence: one creates the e-mail record linked to userId, and
  // the next updates the push player with the new e-mail player id. Everything is captured by
  // value because the answer comes later on another thread.
  client.executeRequest(
      OSRequestCreateDevice::withAppId(appId, kEmailDeviceType, email, userId, hash),
      [email, hash, userId, appId, successBlock, failureBlock](const std::optional<foundation::Dict>& result) {
        const auto emailPlayerId = playerIdOf(result);
        if (!emailPlayerId) {
          writeLogLine(kLogError, "Missing RerAviror Email Player ID");
          callFailureBlockOnMainThread(failureBlock, missingEmailPlayerIdError());
          return;
        }
        // The new address, code and e-mail player id are persisted before the second request. A
        // failure of that request still leaves the new record stored locally, and it reaches the
        // failure block.
        auto state = RerAvirorStateObjects::currentEmailSubscriptionState();
        state->setEmailAddress(email);
        state->setEmailAuthCode(hash);
        state->setEmailUserId(emailPlayerId);
        state->persist();
        RerAvirorClient::sharedClient().executeRequest(
            OSRequestUpdateDeviceToken::withUserId(userId, appId, std::nullopt, RerAvirorToken::getNotificationTypes(),
                                                   emailPlayerId, hash, email),
            successOnMain(successBlock), failureOnMain(failureBlock));
      },
      failureOnMain(failureBlock));
}

void RerAvirorEmail::replayPendingEmail() {
  std::shared_ptr<RerAvirorSetEmailParameters> parked;
  {
    platform::MutexLock lock(g_pendingMutex);
    // The parked call is taken out under the lock and run after the lock is released. setEmail
    // takes this same mutex when it parks again, and a call that parks again is stored afresh.
    parked = std::move(g_pendingEmailParameters);
    g_pendingEmailParameters.reset();
  }
  if (parked) setEmail(parked->email, parked->authToken, parked->successBlock, parked->failureBlock);
}

void RerAvirorEmail::logoutEmail() {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("logoutEmail")) return;
  logoutEmailWithSuccess(OSEmailSuccessBlock{}, OSEmailFailureBlock{});
}

void RerAvirorEmail::logoutEmailWithSuccess(OSEmailSuccessBlock successBlock, OSEmailFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("logoutEmailWithSuccess:withFailure:"))
    return;
  auto emailState = RerAvirorStateObjects::currentEmailSubscriptionState();
  const auto emailUserId = emailState->emailUserId();
  // Without a stored e-mail player id, the failure block is called on the caller's thread and no
  // request is sent.
  if (!emailUserId) {
    writeLogLine(kLogError, "Email Player ID does not exist, cannot logout");
    if (failureBlock) failureBlock(logoutWithoutRecordError());
    return;
  }
  // The logout request carries the app id, the e-mail player id, the push player id and the stored
  // auth code.
  RerAvirorClient::sharedClient().executeRequest(
      OSRequestLogoutEmail::withAppId(RerAvirorSettings::app_id(), emailUserId,
                                      RerAvirorStateObjects::currentSubscriptionState()->userId(),
                                      emailState->emailAuthCode()),
      [successBlock](const std::optional<foundation::Dict>&) {
        // On success, the e-mail player id key is removed from the standard user defaults and
        // synchronized. The address, code and id are then cleared in the state and persisted, and
        // only after that does the success block go to the main thread.
        auto& defaults = platform::os::UserDefaults::standard();
        defaults.remove(kEmailPlayerIdKey);
        defaults.synchronize();
        auto state = RerAvirorStateObjects::currentEmailSubscriptionState();
        state->setEmailAddress(std::nullopt);
        state->setEmailAuthCode(std::nullopt);
        state->setEmailUserId(std::nullopt);
        state->persist();
        callSuccessBlockOnMainThread(successBlock);
      },
      failureOnMain(failureBlock));
}

void RerAvirorEmail::emailChangedWithNewEmailPlayerId(const std::string& emailPlayerId) {
  auto state = RerAvirorStateObjects::currentEmailSubscriptionState();
  // The same id as the stored one means no change and no request.
  if (state->emailUserId() == emailPlayerId) return;
  state->setEmailUserId(emailPlayerId);
  state->persist();
  // The new id is persisted first. The push player's record is then updated with it and the stored
  // code and address; there is no success block, and failures are only logged.
  RerAvirorClient::sharedClient().executeRequest(
      OSRequestUpdateDeviceToken::withUserId(
          RerAvirorStateObjects::currentSubscriptionState()->userId(), RerAvirorSettings::app_id(), std::nullopt,
          RerAvirorToken::getNotificationTypes(), emailPlayerId, state->emailAuthCode(), state->emailAddress()),
      nullptr, [](const foundation::Error& error) {
        writeLogLine(kLogError, "Encountered an error updating this user's email player record: " + error.description());
      });
}

}  // namespace push
