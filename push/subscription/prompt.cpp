// The prompt's fall-back to the system settings, the location switch and the
// hashed e-mail address.
#include "push/subscription/prompt.h"

#include <atomic>

#include "platform/base/thread_safety.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "platform/ui/application.h"
#include "push/client/client.h"
#include "push/client/device_facts.h"
#include "push/client/dialog.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"
#include "push/subscription/stored_keys.h"

namespace push {

namespace {

// Location sharing starts enabled, and resetForTesting returns it to true. It is atomic, so the
// setter and getter need no lock.
std::atomic<bool> g_locationShared{true};
// Never destroyed, like the rest of the facade state.
platform::Mutex& g_hashedEmailMutex = *new platform::Mutex;
// Holds the untrimmed address given to syncHashedEmail while no user id exists. It is
// heap-allocated and never freed, so it outlives static destruction.
std::optional<std::string>& g_hashedEmailToSync GUARDED_BY(g_hashedEmailMutex) = *new std::optional<std::string>;

// White space (spaces and tabs) off both ends; line breaks stay.
std::string trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string promptLocalized(std::string_view key) { return platform::os::Bundle::main().localized_string(key, ""); }

}  // namespace

void RerAvirorPrompt::promptForPushNotificationsWithUserResponse(std::function<void(bool accepted)> completion) {
  // Without privacy consent nothing happens and completion is never called.
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(
          "promptForPushNotificationsWithUserResponse:"))
    return;
  writeLogLine(kLogVerbose, std::string("registerForPushNotifications Called:waitingForApnsResponse: ") +
                                (RerAvirorSettings::waitingForApnsResponse() ? "1" : "0"));
  // Marked before the adapter is asked; this is what lets the fall-back overload detect a refusal
  // later. With no adapter, completion is dropped.
  RerAvirorStateObjects::currentPermissionState()->setHasPrompted(true);
  if (auto adapter = RerAvirorStateObjects::osNotificationSettings())
    adapter->promptForNotifications(std::move(completion));
}

void RerAvirorPrompt::promptForPushNotificationsWithUserResponse(std::function<void(bool accepted)> completion,
                                                                 bool fallbackToSettings) {
  auto adapter = RerAvirorStateObjects::osNotificationSettings();
  // Falls back only when it was requested, a prompt was already shown, an adapter exists and it
  // reports zero types. On a first call ever, hasPrompted is false, so the normal prompt runs.
  const bool fallback = fallbackToSettings && RerAvirorStateObjects::currentPermissionState()->hasPrompted() &&
                        adapter && adapter->getNotificationTypes() == 0;
  if (!fallback) {
    promptForPushNotificationsWithUserResponse(std::move(completion));
    return;
  }
  // Completion gets false at once, whatever the user later picks in the dialog.
  if (completion) completion(false);
  const auto& plistMessage = platform::os::Bundle::main().object_for_info_key(kSettingsFallbackMessageKey);
  // A string under the Info.plist key takes precedence over the localized default message.
  std::string message =
      plistMessage.string() ? *plistMessage.string() : promptLocalized(kSettingsFallbackDefaultMessage);
  RerAvirorDialogController::sharedInstance()->presentDialogWithTitle(
      promptLocalized("Open Settings"), std::move(message), promptLocalized("Open Settings"), promptLocalized("Cancel"),
      [](bool accepted) {
        // Only the confirming button opens the settings page; Cancel does nothing.
        if (accepted) presentAppSettings();
      });
}

void RerAvirorPrompt::presentAppSettings() {
  // Below 10.0 the call returns silently.
  if (!isIOSVersionGreaterOrEqual(10.0)) return;
  const auto url = foundation::Url::parse(kOpenSettingsURLString);
  if (!url) return;
  auto* app = platform::ui::Application::shared();
  if (app && app->can_open_url(*url)) {
    app->open_url(*url, foundation::Dict{}, nullptr);
  } else {
    writeLogLine(kLogError, "Unable to open settings for this application");
  }
}

void RerAvirorPrompt::setLocationShared(bool enable) { g_locationShared = enable; }
bool RerAvirorPrompt::locationShared() { return g_locationShared; }

void RerAvirorPrompt::syncHashedEmail(const std::optional<std::string>& email) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("syncHashedEmail:")) return;
  // A missing address only logs a warning and is not parked.
  if (!email) {
    writeLogLine(kLogWarn, "RerAviror syncHashedEmail: The provided email is nil");
    return;
  }
  const std::string trimmed = trimBlanks(*email);
  if (!isValidEmail(trimmed)) {
    writeLogLine(kLogWarn, "RerAviror syncHashedEmail: The provided email is invalid");
    return;
  }
  const auto userId = RerAvirorStateObjects::currentSubscriptionState()->userId();
  // With no user id yet, the address is parked as given (not trimmed) and replaces any earlier
  // parked one. syncPendingHashedEmail sends it once registration has stored a player id.
  if (!userId) {
    platform::MutexLock lock(g_hashedEmailMutex);
    g_hashedEmailToSync = *email;
    return;
  }
  // Sent without success or failure blocks, so no outcome is reported.
  RerAvirorClient::sharedClient().executeRequest(
      OSRequestSyncHashedEmail::withUserId(userId, RerAvirorSettings::app_id(), trimmed, getNetType()), nullptr,
      nullptr);
}

void RerAvirorPrompt::syncPendingHashedEmail() {
  std::optional<std::string> parked;
  {
    platform::MutexLock lock(g_hashedEmailMutex);
    // The swap empties the parked value under the lock, and the sync runs outside it. If there is
    // still no user id, syncHashedEmail parks the address again.
    parked.swap(g_hashedEmailToSync);
  }
  if (parked) syncHashedEmail(parked);
}

std::optional<std::string> RerAvirorPrompt::hashedEmailToSync() {
  platform::MutexLock lock(g_hashedEmailMutex);
  return g_hashedEmailToSync;
}

void RerAvirorPrompt::resetForTesting() {
  g_locationShared = true;
  platform::MutexLock lock(g_hashedEmailMutex);
  g_hashedEmailToSync.reset();
}

}  // namespace push
