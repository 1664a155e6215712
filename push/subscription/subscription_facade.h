#pragma once
// The facade's subscription part (`RerAviror` gathers it, push/reraviror.h):
// the state objects, observers and snapshot (state_objects.cpp), the token,
// notification types and ids (token.cpp), registration (registration.cpp),
// prompt and switches (prompt.cpp), e-mail (email.cpp), tags and posting
// (tags.cpp).
// Any thread: state sits under its own mutexes and atomics; blocks handed to
// the app run on the main queue unless a call says otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "push/client/client.h"
#include "push/client/request.h"

namespace platform::dispatch {
class Queue;
}
namespace platform::ui {
class Application;
}

namespace push {

class RerAvirorNotificationSettings;
class OSPendingCallbacks;
class OSPermissionState;
class OSSubscriptionState;
class OSEmailSubscriptionState;
class OSPermissionSubscriptionState;
class OSPermissionObserver;
class OSSubscriptionObserver;
class OSEmailSubscriptionObserver;
template <class Observer, class Arg>
class OSObservable;
template <class State>
class OSStateChanges;

class RerAvirorSubscription {
 public:
  // ---- shortcuts (state_objects.cpp) ----
  // The current subscription state's player id; the current e-mail state's
  // player id and auth code.
  static std::optional<std::string> mUserId();
  static std::optional<std::string> mEmailUserId();
  static std::optional<std::string> mEmailAuthToken();

  // ---- token, notification types, prompt, ids (token.cpp) ----
  // True when a token request is under way.
  static bool registerForAPNsToken();
  // The value sent as "notification_types": an error status, -14, -18, -19, -2 or the OS bits.
  static std::int32_t getNotificationTypes();
  static void setSubscriptionErrorStatus(std::int32_t errorType);
  static void updateNotificationTypes(std::int32_t notificationTypes);
  // The push token while it may be used: permission accepted, status above -2.
  static std::optional<std::string> getUsableDeviceToken();
  static void promptForPushNotificationsWithUserResponse(std::function<void(bool accepted)> completion);
  static void registerForPushNotifications();
  using OSIdsAvailableBlock =
      std::function<void(const std::string& userId, const std::optional<std::string>& pushToken)>;
  static void IdsAvailable(OSIdsAvailableBlock idsAvailableBlock);
  static void fireIdsAvailableCallback();
  // The platform delivered a push token; its text is the bytes in lower-case hex.
  static void didRegisterForRemoteNotifications(platform::ui::Application* app, const foundation::Bytes& deviceToken);
  // The platform refused a push token: sets the error status of the code.
  static void handleDidFailRegisterForRemoteNotification(const foundation::Error& error);

  // ---- registration (registration.cpp) ----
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
  // The target of the facade's delayed main-thread work ("registerUser", "sendTagsToServer").
  static const void* performTarget();

  // ---- deferred work a registration hands over or releases ----
  // The waiting tag changes (nullopt when none), cleared; the callbacks of the
  // calls that made them are moved into `callbacks` and cleared too (tags.cpp).
  static std::optional<foundation::Dict> takePendingTags(std::vector<std::shared_ptr<OSPendingCallbacks>>& callbacks);
  static bool hasPendingTags();
  // Sends the waiting tag changes; registration schedules it on the main run
  // loop with performTarget() and "sendTagsToServer" (tags.cpp).
  static void sendTagsToServer();
  // Runs the parked setEmail call, if any, and clears it (email.cpp).
  static void replayPendingEmail();
  static void emailChangedWithNewEmailPlayerId(const std::string& emailPlayerId);
  // Syncs the parked hashed e-mail address, if any, and clears it (prompt.cpp).
  static void syncPendingHashedEmail();
  // Runs the parked getTags call, if any, and clears it (tags.cpp).
  static void runPendingGetTags();

  // ---- prompt and switches (prompt.cpp) ----
  // The fall-back shows the settings dialog when the user refused before; the
  // block then gets NO at once.
  static void promptForPushNotificationsWithUserResponse(std::function<void(bool accepted)> completion,
                                                         bool fallbackToSettings);
  static void presentAppSettings();
  static void setSubscription(bool enable);
  static void setLocationShared(bool enable);
  static bool locationShared();
  // Parked (as given) until a player id exists, then sent as digests of the trimmed address.
  static void syncHashedEmail(const std::optional<std::string>& email);
  static std::optional<std::string> hashedEmailToSync();
  // Queue the block on the main queue; nothing for an empty block.
  static void callSuccessBlockOnMainThread(std::function<void()> block);
  static void callFailureBlockOnMainThread(std::function<void(const foundation::Error& error)> block,
                                           const foundation::Error& error);

  // ---- e-mail (email.cpp) ----
  // Local refusals and "already exists" answer on the caller's thread, the
  // service's answers on the main queue.
  static void setEmail(const std::string& email);
  static void setEmail(const std::string& email, std::function<void()> successBlock,
                       std::function<void(const foundation::Error& error)> failureBlock);
  static void setEmail(const std::string& email, const std::optional<std::string>& emailAuthHashToken);
  static void setEmail(const std::string& email, const std::optional<std::string>& emailAuthHashToken,
                       std::function<void()> successBlock,
                       std::function<void(const foundation::Error& error)> failureBlock);
  static void logoutEmail();
  static void logoutEmailWithSuccess(std::function<void()> successBlock,
                                     std::function<void(const foundation::Error& error)> failureBlock);

  // ---- tags and posting (tags.cpp) ----
  // Changes join one batch sent 5 s after the last change; its blocks get the
  // outcome on the main queue.
  static void sendTag(const std::string& key, const std::optional<std::string>& value);
  static void sendTag(const std::string& key, const std::optional<std::string>& value,
                      OSResultSuccessBlock successBlock, OSFailureBlock failureBlock);
  static void sendTags(const foundation::Dict& keyValuePair);
  static void sendTags(const foundation::Dict& keyValuePair, OSResultSuccessBlock successBlock,
                       OSFailureBlock failureBlock);
  static void sendTagsWithJsonString(std::string_view jsonString);
  // The reply's "tags", on the REST client's completion thread.
  static void getTags(OSResultSuccessBlock successBlock);
  static void getTags(OSResultSuccessBlock successBlock, OSFailureBlock failureBlock);
  static void deleteTag(const std::string& key);
  static void deleteTag(const std::string& key, OSResultSuccessBlock successBlock, OSFailureBlock failureBlock);
  static void deleteTags(const std::vector<std::string>& keys);
  static void deleteTags(const std::vector<std::string>& keys, OSResultSuccessBlock successBlock,
                         OSFailureBlock failureBlock);
  static void deleteTagsWithJsonString(std::string_view jsonString);
  static void postNotification(const foundation::Dict& jsonData);
  static void postNotification(const foundation::Dict& jsonData, OSResultSuccessBlock successBlock,
                               OSFailureBlock failureBlock);
  static void postNotificationWithJsonString(std::string_view jsonString, OSResultSuccessBlock successBlock,
                                             OSFailureBlock failureBlock);
  // Top-level dates become ISO 8601 text in the device's time zone.
  static void convertDatesToISO8061Strings(foundation::Dict& data);
  static std::string parseNSErrorAsJsonString(const foundation::Error& error);

  // ---- state objects, created on first use (state_objects.cpp) ----
  // The permission adapter for the OS version, made on first use unless one
  // was installed.
  static std::shared_ptr<RerAvirorNotificationSettings> osNotificationSettings();
  static void setOsNotificationSettings(std::shared_ptr<RerAvirorNotificationSettings> adapter);

  static std::shared_ptr<OSPermissionState> currentPermissionState();
  static std::shared_ptr<OSPermissionState> lastPermissionState();
  static void setLastPermissionState(std::shared_ptr<OSPermissionState> state);
  static std::shared_ptr<OSSubscriptionState> currentSubscriptionState();
  static std::shared_ptr<OSSubscriptionState> lastSubscriptionState();
  static void setLastSubscriptionState(std::shared_ptr<OSSubscriptionState> state);
  static std::shared_ptr<OSEmailSubscriptionState> currentEmailSubscriptionState();
  static std::shared_ptr<OSEmailSubscriptionState> lastEmailSubscriptionState();
  static void setLastEmailSubscriptionState(std::shared_ptr<OSEmailSubscriptionState> state);

  static std::shared_ptr<OSObservable<OSPermissionObserver, OSStateChanges<OSPermissionState>>>
  permissionStateChangesObserver();
  static std::shared_ptr<OSObservable<OSSubscriptionObserver, OSStateChanges<OSSubscriptionState>>>
  subscriptionStateChangesObserver();
  static std::shared_ptr<OSObservable<OSEmailSubscriptionObserver, OSStateChanges<OSEmailSubscriptionState>>>
  emailSubscriptionStateChangesObserver();

  static bool shouldDelaySubscriptionSettingsUpdate();
  static void setShouldDelaySubscriptionSettingsUpdate(bool value);
  static std::int32_t lastNotificationTypes();
  static void setLastNotificationTypes(std::int32_t value);

  // ---- observers and the snapshot (state_objects.cpp) ----
  // An added observer hears at once about a change since the stored previous state.
  static void addPermissionObserver(const std::shared_ptr<OSPermissionObserver>& observer);
  static void removePermissionObserver(const OSPermissionObserver* observer);
  static void addSubscriptionObserver(const std::shared_ptr<OSSubscriptionObserver>& observer);
  static void removeSubscriptionObserver(const OSSubscriptionObserver* observer);
  static void addEmailSubscriptionObserver(const std::shared_ptr<OSEmailSubscriptionObserver>& observer);
  static void removeEmailSubscriptionObserver(const OSEmailSubscriptionObserver* observer);
  // The live current state objects, not copies.
  static std::shared_ptr<OSPermissionSubscriptionState> getPermissionSubscriptionState();

  // The start-up statics and this part's state objects back to load values
  // (tests and a fresh start).
  static void clearStatics();
};

// Test support: the facade's observables and consent flag back to their
// first-use values.
void resetFacadeForTesting();
// Test support: forgets the ids-available block and the declared remote
// notification mode.
void resetTokenForTesting();

}  // namespace push
