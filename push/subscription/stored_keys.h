#pragma once
// Standard user-defaults keys of the subscription area and the areas above it
// (each key defined once, here or in push/client/stored_keys.h).
// Constants only: any thread.
#include <string_view>

namespace push {

// The subscription state: push token, its last-heard copies and the switch.
inline constexpr std::string_view kDeviceTokenKey = "GT_DEVICE_TOKEN";
inline constexpr std::string_view kDeviceTokenLastKey = "GT_DEVICE_TOKEN_LAST";
inline constexpr std::string_view kPlayerIdLastKey = "GT_PLAYER_ID_LAST";
inline constexpr std::string_view kSubscriptionKey = "RERAVIROR_SUBSCRIPTION";
inline constexpr std::string_view kSubscriptionLastKey = "RERAVIROR_SUBSCRIPTION_LAST";
inline constexpr std::string_view kPermissionAcceptedLastKey = "RERAVIROR_PERMISSION_ACCEPTED_LAST";

// The permission state's last-heard copies and the prompt's answer.
inline constexpr std::string_view kHasPromptedKey = "OS_HAS_PROMPTED_FOR_NOTIFICATIONS";
inline constexpr std::string_view kHasPromptedLastKey = "OS_HAS_PROMPTED_FOR_NOTIFICATIONS_LAST";
inline constexpr std::string_view kPromptAnsweredKey = "OS_NOTIFICATION_PROMPT_ANSWERED";
inline constexpr std::string_view kPromptAnsweredLastKey = "OS_NOTIFICATION_PROMPT_ANSWERED_LAST";
inline constexpr std::string_view kAcceptedNotificationLastKey = "RERAVIROR_ACCEPTED_NOTIFICATION_LAST";
inline constexpr std::string_view kProvisionalAuthorizationLastKey = "RERAVIROR_PROVISIONAL_AUTHORIZATION_LAST";
inline constexpr std::string_view kProvidesAppNotificationSettingsKey = "OS_APP_PROVIDES_NOTIFICATION_SETTINGS";

// The e-mail state.
inline constexpr std::string_view kEmailAddressKey = "EMAIL_ADDRESS";
inline constexpr std::string_view kRequireEmailAuthKey = "GT_REQUIRE_EMAIL_AUTH";
inline constexpr std::string_view kEmailAuthCodeKey = "GT_EMAIL_AUTH_CODE";
inline constexpr std::string_view kEmailPlayerIdKey = "GT_EMAIL_PLAYER_ID";

// When the app last left the foreground: registration's session count and
// focus time (extras) read and write it.
inline constexpr std::string_view kLastClosedTimeKey = "GT_LAST_CLOSED_TIME";

}  // namespace push
