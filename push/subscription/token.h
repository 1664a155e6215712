#pragma once
// The push token: asking the platform for one, what its answer or refusal
// stores, the notification-types value and the ids-available block.
// Any thread: the block sits under a mutex; it is called on the main queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::ui {
class Application;
}

namespace push {

namespace foundation = platform::foundation;

class RerAvirorToken {
 public:
  // True when a token request is under way.
  static bool registerForAPNsToken();
  // The value sent as "notification_types": an error status, -14, -18, -19, -2 or the OS bits.
  static std::int32_t getNotificationTypes();
  static void setSubscriptionErrorStatus(std::int32_t errorType);
  static void updateNotificationTypes(std::int32_t notificationTypes);
  // The push token while it may be used: permission accepted, status above -2.
  static std::optional<std::string> getUsableDeviceToken();
  static void registerForPushNotifications();
  using OSIdsAvailableBlock =
      std::function<void(const std::string& userId, const std::optional<std::string>& pushToken)>;
  static void IdsAvailable(OSIdsAvailableBlock idsAvailableBlock);
  static void fireIdsAvailableCallback();
  // The platform delivered a push token; its text is the bytes in lower-case hex.
  static void didRegisterForRemoteNotifications(platform::ui::Application* app, const foundation::Bytes& deviceToken);
  // The platform refused a push token: sets the error status of the code.
  static void handleDidFailRegisterForRemoteNotification(const foundation::Error& error);

  // Forgets the ids-available block and the declared remote notification mode (tests).
  static void resetForTesting();
};

}  // namespace push
