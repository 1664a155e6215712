#pragma once
// Device registration with the push service: when a registration runs, the
// record it sends, what its answer stores and the work it releases; the
// push-token and notification-types updates and the purchase report; and
// what starts them: the platform's token or refusal, the prompt's answer and
// the subscription switch.
// Any thread: registrations run on the registration queue; the queue and the
// pending token blocks sit under a mutex, the flags are atomics.
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "push/client/client.h"

namespace platform::dispatch {
class Queue;
}
namespace platform::ui {
class Application;
}

namespace push {

namespace foundation = platform::foundation;

class RerAvirorRegistration {
 public:
  // Starts a registration on the registration queue, or later while the
  // first push token may still come.
  static void registerUser();
  // registerUser on the main run loop after registrationRetryDelay; replaces an earlier one.
  static void registerUserAfterDelay();
  // Builds and sends the registration record (on the registration queue).
  static void registerUserInternal();
  static bool shouldRegisterNow();
  static bool isHighPriorityCall();
  static void setNextRegistrationHighPriority(bool value);
  static bool nextRegistrationHighPriority();
  static bool registrationInProgress();
  static void updateLastSessionDateTime();
  // The queue "com.reraviror.regiseruser"; nullopt before the first registration.
  static std::optional<platform::dispatch::Queue> getRegisterQueue();
  // The record's keys in order, from the current facts (no consent or timing checks).
  static foundation::Dict registrationRecord();
  // Gives the service a new push token; before a player id exists the blocks
  // wait for the registration that makes one.
  static void updateDeviceToken(const std::string& deviceToken, OSResultSuccessBlock successBlock,
                                OSFailureBlock failureBlock);
  // Sends the notification-types value when it changed; true when sent or
  // left to the token request now under way.
  static bool sendNotificationTypesUpdate();
  // Ends the delay of subscription observers that a types update began. Once an
  // acceptance was held back, each end re-applies the types of that moment
  // (above 0: accepted); the held-back mark is never cleared.
  static void endSubscriptionSettingsDelay();
  static void sendPurchases(const foundation::Array& purchases);

  // ---- what sends them ----
  // The platform delivered a push token; its text is the bytes in lower-case
  // hex, handed to updateDeviceToken.
  static void didRegisterForRemoteNotifications(platform::ui::Application* app, const foundation::Bytes& deviceToken);
  // The platform refused a push token: sets the error status of the code.
  static void handleDidFailRegisterForRemoteNotification(const foundation::Error& error);
  // Sets the error status, then sends the types update, or registers without a player id.
  static void setSubscriptionErrorStatus(std::int32_t errorType);
  // The prompt's answer or a settings change: asks for a token when allowed,
  // then registers or sends the types update.
  static void updateNotificationTypes(std::int32_t notificationTypes);
  // The subscription switch: stored, then sent as a types update ("-2" while off).
  static void setSubscription(bool enable);

  // The registration queue, the in-progress and priority flags, the pending
  // token blocks and the error status back to load values (tests, once no
  // registration is running).
  static void resetForTesting();
};

}  // namespace push
