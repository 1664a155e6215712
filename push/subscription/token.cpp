// Token requests, the notification-types value and the ids-available block.
#include "push/subscription/token.h"

#include <atomic>
#include <string>

#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "platform/ui/application.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/states.h"
#include "push/subscription/stored_keys.h"
#include "push/subscription/subscription_facade.h"

namespace push {

namespace {

std::atomic<bool> g_remoteNotificationModeDeclared{false};

struct IdsState {
  platform::Mutex mutex;
  RerAvirorToken::OSIdsAvailableBlock block GUARDED_BY(mutex);
};
IdsState& ids() {
  static IdsState* s = new IdsState();
  return *s;
}

// The permission state as the adapter reports it; the facade's current one without an adapter.
std::shared_ptr<OSPermissionState> permissionFromAdapter() {
  if (auto adapter = RerAvirorSubscription::osNotificationSettings()) {
    if (auto state = adapter->getNotificationPermissionState()) return state;
  }
  return RerAvirorSubscription::currentPermissionState();
}

bool remoteNotificationModeDeclared() {
  const auto& modes = platform::os::Bundle::main().object_for_info_key("UIBackgroundModes");
  if (const auto* list = modes.array()) {
    for (const auto& mode : *list)
      if (mode == foundation::Value("remote-notification")) return true;
  }
  return false;
}

}  // namespace

bool RerAvirorToken::registerForAPNsToken() {
  if (!isIOSVersionGreaterOrEqual(8.0)) return false;
  if (RerAvirorSettings::waitingForApnsResponse()) return true;
  g_remoteNotificationModeDeclared = remoteNotificationModeDeclared();
  if (!permissionFromAdapter()->accepted() && !g_remoteNotificationModeDeclared) return false;
  if (RerAvirorSettings::mSubscriptionStatus() < -9) return false;
  writeLogLine(kLogVerbose, "Firing registerForRemoteNotifications");
  RerAvirorSettings::setWaitingForApnsResponse(true);
  if (auto* app = platform::ui::Application::shared()) app->register_for_remote_notifications();
  return true;
}

std::int32_t RerAvirorToken::getNotificationTypes() {
  const std::int32_t status = RerAvirorSettings::mSubscriptionStatus();
  writeLogLine(kLogVerbose, "getNotificationTypes:mSubscriptionStatus: " + std::to_string(status));
  if (status < -9) return status;
  auto subscription = RerAvirorSubscription::currentSubscriptionState();
  if (RerAvirorSettings::waitingForApnsResponse() && !subscription->pushToken()) return -14;
  auto permission = permissionFromAdapter();
  if (!permission->provisional() && !permission->hasPrompted()) return -18;
  if (!permission->provisional() && !permission->answeredPrompt()) return -19;
  if (!subscription->userSubscriptionSetting()) return -2;
  return permission->notificationTypes();
}

void RerAvirorToken::setSubscriptionErrorStatus(std::int32_t errorType) {
  writeLogLine(kLogVerbose, "setSubscriptionErrorStatus: " + std::to_string(errorType));
  RerAvirorSettings::setMSubscriptionStatus(errorType);
  if (RerAvirorSubscription::currentSubscriptionState()->userId()) {
    RerAvirorSubscription::sendNotificationTypesUpdate();
  } else {
    RerAvirorSubscription::registerUser();
  }
}

void RerAvirorToken::updateNotificationTypes(std::int32_t notificationTypes) {
  writeLogLine(kLogVerbose, "updateNotificationTypes called: " + std::to_string(notificationTypes));
  if (!isIOSVersionGreaterOrEqual(10.0)) {
    auto& defaults = platform::os::UserDefaults::standard();
    defaults.set(kPromptAnsweredKey, std::optional<foundation::Value>(std::in_place, true));
    defaults.synchronize();
  }
  const bool startedRegister = registerForAPNsToken();
  writeLogLine(kLogVerbose, std::string("startedRegister: ") + (startedRegister ? "1" : "0"));
  if (auto adapter = RerAvirorSubscription::osNotificationSettings())
    adapter->onNotificationPromptResponse(notificationTypes);
  if (RerAvirorSettings::mSubscriptionStatus() == -2) return;
  auto subscription = RerAvirorSubscription::currentSubscriptionState();
  if (!subscription->userId() && !startedRegister) {
    RerAvirorSubscription::registerUser();
  } else if (subscription->pushToken()) {
    RerAvirorSubscription::sendNotificationTypesUpdate();
  }
  if (getUsableDeviceToken()) fireIdsAvailableCallback();
}

std::optional<std::string> RerAvirorToken::getUsableDeviceToken() {
  if (RerAvirorSettings::mSubscriptionStatus() <= -2) return std::nullopt;
  if (!RerAvirorSubscription::currentPermissionState()->accepted()) return std::nullopt;
  return RerAvirorSubscription::currentSubscriptionState()->pushToken();
}

void RerAvirorToken::registerForPushNotifications() {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("registerForPushNotifications:")) return;
  RerAvirorPrompt::promptForPushNotificationsWithUserResponse(nullptr);
}

void RerAvirorToken::IdsAvailable(OSIdsAvailableBlock idsAvailableBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("IdsAvailable:")) return;
  {
    platform::MutexLock lock(ids().mutex);
    ids().block = std::move(idsAvailableBlock);
  }
  fireIdsAvailableCallback();
}

void RerAvirorToken::fireIdsAvailableCallback() {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  {
    platform::MutexLock lock(ids().mutex);
    if (!ids().block) return;
  }
  if (!RerAvirorSubscription::currentSubscriptionState()->userId()) return;
  dispatch_async_on_main_queue([] {
    const auto userId = RerAvirorSubscription::currentSubscriptionState()->userId();
    const auto token = getUsableDeviceToken();
    OSIdsAvailableBlock block;
    {
      platform::MutexLock lock(ids().mutex);
      block = ids().block;
      if (token) ids().block = nullptr;
    }
    if (block && userId) block(*userId, token);
  });
}

// ---- token arrival ----

void RerAvirorToken::didRegisterForRemoteNotifications(platform::ui::Application*,
                                                       const foundation::Bytes& deviceToken) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  if (deviceToken.empty()) {
    writeLogLine(kLogError, "Device token from Apple is empty; it is ignored");
    return;
  }
  const std::string token = foundation::hex_lower(deviceToken);
  writeLogLine(kLogInfo, "Device Registered with Apple: " + token);
  RerAvirorSettings::setWaitingForApnsResponse(false);
  if (!RerAvirorSettings::app_id()) return;
  RerAvirorSubscription::updateDeviceToken(
      token,
      [](const std::optional<foundation::Dict>&) {
        writeLogLine(kLogInfo, "Device Registered with RerAviror: " +
                                   RerAvirorSubscription::currentSubscriptionState()->userId().value_or("(null)"));
      },
      [](const foundation::Error& error) {
        writeLogLine(kLogError, "Error in RerAviror Registration: " + error.description());
      });
}

void RerAvirorToken::handleDidFailRegisterForRemoteNotification(const foundation::Error& error) {
  RerAvirorSettings::setWaitingForApnsResponse(false);
  std::int32_t status;
  std::string message;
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
    message = "Error! iOS Simulator does not support push! Please test on a real iOS device. Error: " +
              error.description();
  } else {
    status = -16;
    message = "Error registering for Apple push notifications! Error: " + error.description();
  }
  setSubscriptionErrorStatus(status);
  writeLogLine(kLogError, message);
  if (auto adapter = RerAvirorSubscription::osNotificationSettings()) adapter->onAPNsResponse(false);
}

void RerAvirorToken::resetForTesting() {
  g_remoteNotificationModeDeclared = false;
  RerAvirorToken::OSIdsAvailableBlock released;
  platform::MutexLock lock(ids().mutex);
  released.swap(ids().block);
}

}  // namespace push
