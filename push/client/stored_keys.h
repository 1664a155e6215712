#pragma once
// Standard user-defaults keys that start-up shares with the areas above it
// (each key defined once, here or in push/subscription/stored_keys.h).
// Constants only: any thread.
#include <string_view>

namespace push {

// The application id start-up stored; a different one clears the player id.
inline constexpr std::string_view kAppIdKey = "GT_APP_ID";
// The player id the service gave (start-up, registration, the subscription state).
inline constexpr std::string_view kPlayerIdKey = "GT_PLAYER_ID";
// Set once the legacy permission adapter registered with the OS.
inline constexpr std::string_view kRegisteredWithAppleKey = "GT_REGISTERED_WITH_APPLE";
// The user's privacy-consent answer.
inline constexpr std::string_view kConsentGrantedKey = "GDPR_CONSENT_GRANTED";
// Open launch URLs in the app (absent: YES, stored on first use).
inline constexpr std::string_view kInAppLaunchURLKey = "RERAVIROR_INAPP_LAUNCH_URL";
// The per-app parameters asked for provisional authorization.
inline constexpr std::string_view kUsesProvisionalPushAuthorizationKey =
    "RERAVIROR_USES_PROVISIONAL_PUSH_AUTHORIZATION";

}  // namespace push
