#pragma once
// Deployment values of the kit host: the default base URLs of the settings
// endpoint and of the API endpoint (app onboarding). The Info.plist
// dictionary "Divavozovid" and the process environment override them.
// Constants only: any thread.
#include <string_view>

namespace kits::deployment {

inline constexpr std::string_view kSettingsEndpoint = "https://settings.example.net";
inline constexpr std::string_view kConfigureEndpoint = "https://settings.example.net";

}  // namespace kits::deployment
