#pragma once
// The push token: asking the platform for one, the notification-types value,
// the token while it may be used and the ids-available block. What the
// platform's answer or refusal sends is registration's (registration.h).
// Any thread: the block sits under a mutex; it is called on the main queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace push {

class RerAvirorToken {
 public:
  // True when a token request is under way.
  static bool registerForAPNsToken();
  // The value sent as "notification_types": an error status, -14, -18, -19, -2 or the OS bits.
  static std::int32_t getNotificationTypes();
  // The push token while it may be used: permission accepted, status above -2.
  static std::optional<std::string> getUsableDeviceToken();
  static void registerForPushNotifications();
  using OSIdsAvailableBlock =
      std::function<void(const std::string& userId, const std::optional<std::string>& pushToken)>;
  static void IdsAvailable(OSIdsAvailableBlock idsAvailableBlock);
  static void fireIdsAvailableCallback();

  // Forgets the ids-available block and the declared remote notification mode (tests).
  static void resetForTesting();
};

}  // namespace push
