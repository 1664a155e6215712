// Token requests, the notification-types value, the usable token and the
// ids-available block.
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
#include "push/subscription/prompt.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"
#include "push/subscription/stored_keys.h"

namespace push {

namespace {

// Refreshed from the bundle on each registerForAPNsToken call that gets past the version and
// waiting checks.
std::atomic<bool> g_remoteNotificationModeDeclared{false};

struct IdsState {
  platform::Mutex mutex;
  // One block at most; IdsAvailable replaces any earlier one.
  RerAvirorToken::OSIdsAvailableBlock block GUARDED_BY(mutex);
};
IdsState& ids() {
  static IdsState* s = new IdsState();
  return *s;
}

// The permission state as the adapter reports it; the facade's current one without an adapter.
std::shared_ptr<OSPermissionState> permissionFromAdapter() {
  // The adapter's own state wins; its absence, or a null state from it, falls back to the facade's
  // current permission state.
  if (auto adapter = RerAvirorStateObjects::osNotificationSettings()) {
    if (auto state = adapter->getNotificationPermissionState()) return state;
  }
  return RerAvirorStateObjects::currentPermissionState();
}

bool remoteNotificationModeDeclared() {
  const auto& modes = platform::os::Bundle::main().object_for_info_key("UIBackgroundModes");
  // True only when UIBackgroundModes is an array holding the exact string "remote-notification".
  if (const auto* list = modes.array()) {
    for (const auto& mode : *list)
      if (mode == foundation::Value("remote-notification")) return true;
  }
  return false;
}

}  // namespace

bool RerAvirorToken::registerForAPNsToken() {
  if (!isIOSVersionGreaterOrEqual(8.0)) return false;
  // While an answer is awaited, the call reports a request under way without asking again.
  if (RerAvirorSettings::waitingForApnsResponse()) return true;
  g_remoteNotificationModeDeclared = remoteNotificationModeDeclared();
  // A token is requested only with accepted permission or the declared background mode.
  if (!permissionFromAdapter()->accepted() && !g_remoteNotificationModeDeclared) return false;
  if (RerAvirorSettings::mSubscriptionStatus() < -9) return false;
  writeLogLine(kLogVerbose, "Firing registerForRemoteNotifications");
  // The waiting flag is set before the platform is asked, so a repeat call during the request
  // returns early.
  RerAvirorSettings::setWaitingForApnsResponse(true);
  if (auto* app = platform::ui::Application::shared()) app->register_for_remote_notifications();
  return true;
}

std::int32_t RerAvirorToken::getNotificationTypes() {
  const std::int32_t status = RerAvirorSettings::mSubscriptionStatus();
  writeLogLine(kLogVerbose, "getNotificationTypes:mSubscriptionStatus: " + std::to_string(status));
  // The checks run in priority order. A status of -12 returns as is; then a wait without a token
  // gives -14, a permission that is neither provisional nor prompted gives -18, one prompted but
  // unanswered gives -19, and the user's setting off gives -2.
  if (status < -9) return status;
  auto subscription = RerAvirorStateObjects::currentSubscriptionState();
  if (RerAvirorSettings::waitingForApnsResponse() && !subscription->pushToken()) return -14;
  auto permission = permissionFromAdapter();
  if (!permission->provisional() && !permission->hasPrompted()) return -18;
  if (!permission->provisional() && !permission->answeredPrompt()) return -19;
  if (!subscription->userSubscriptionSetting()) return -2;
  return permission->notificationTypes();
}

std::optional<std::string> RerAvirorToken::getUsableDeviceToken() {
  // Any status at or below -2, including -2 for the user's setting off, withholds the token.
  if (RerAvirorSettings::mSubscriptionStatus() <= -2) return std::nullopt;
  if (!RerAvirorStateObjects::currentPermissionState()->accepted()) return std::nullopt;
  return RerAvirorStateObjects::currentSubscriptionState()->pushToken();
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
    // Both checks run before any dispatch, so with no block or no user id nothing is queued.
    if (!ids().block) return;
  }
  if (!RerAvirorStateObjects::currentSubscriptionState()->userId()) return;
  // The user id and token are read again on the main queue, since they can change before it runs.
  dispatch_async_on_main_queue([] {
    const auto userId = RerAvirorStateObjects::currentSubscriptionState()->userId();
    const auto token = getUsableDeviceToken();
    OSIdsAvailableBlock block;
    {
      platform::MutexLock lock(ids().mutex);
      block = ids().block;
      // The block is kept until a usable token exists. A call with no token yet may be followed by
      // another once a token arrives.
      if (token) ids().block = nullptr;
    }
    // Called outside the lock, so the block may call IdsAvailable without deadlocking.
    if (block && userId) block(*userId, token);
  });
}

void RerAvirorToken::resetForTesting() {
  g_remoteNotificationModeDeclared = false;
  // Declared before the lock, so the old block is destroyed after the mutex is released.
  RerAvirorToken::OSIdsAvailableBlock released;
  platform::MutexLock lock(ids().mutex);
  released.swap(ids().block);
}

}  // namespace push
