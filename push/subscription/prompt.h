#pragma once
// The permission prompt and its fall-back to the system settings, the
// location switch and the hashed e-mail sync. The subscription switch sends
// a types update and is registration's (registration.h).
// Any thread: the switch is an atomic, the parked address sits under a mutex;
// the prompt's dialog and blocks run on the main queue.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace push {

// The platform's URL that opens this application's page in the system settings.
inline constexpr std::string_view kOpenSettingsURLString = "app-settings:";

inline constexpr std::string_view kSettingsFallbackMessageKey = "Reraviror_settings_fallback_message";
inline constexpr std::string_view kSettingsFallbackDefaultMessage =
    "You currently have notifications turned off for this application. You can open Settings to re-enable them";

class RerAvirorPrompt {
 public:
  static void promptForPushNotificationsWithUserResponse(std::function<void(bool accepted)> completion);
  // The fall-back shows the settings dialog when the user refused before; the
  // block then gets NO at once.
  static void promptForPushNotificationsWithUserResponse(std::function<void(bool accepted)> completion,
                                                         bool fallbackToSettings);
  static void presentAppSettings();
  static void setLocationShared(bool enable);
  static bool locationShared();
  // Parked (as given) until a player id exists, then sent as digests of the trimmed address.
  static void syncHashedEmail(const std::optional<std::string>& email);
  static std::optional<std::string> hashedEmailToSync();
  // Syncs the parked hashed e-mail address, if any, and clears it.
  static void syncPendingHashedEmail();

  // The switches and the parked address back to load values (tests).
  static void resetForTesting();
};

}  // namespace push
