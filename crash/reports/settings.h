#pragma once
// CLSSettings: the crash reporter's configuration. Endpoints and processing
// switches come from the process environment ("Divavozovid" + key), then the
// Info.plist dictionary "Divavozovid", then the built-in defaults; features,
// limits and prompt texts from the downloaded kit settings dictionary it is
// given, each value type-checked (a wrong type counts as absent).
//
// Threading: immutable after construction; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace crash {

inline constexpr std::string_view kCLSDefaultReportsEndpoint = "https://reports.example.net";
inline constexpr std::string_view kCLSDefaultBetaEndpoint = "https://beta.example.net";

class CLSSettings {
 public:
  // The downloaded settings, a dictionary of sections; nullopt when none.
  explicit CLSSettings(std::optional<platform::foundation::Dict> settingsDictionary);

  // The main bundle's Info.plist dictionary "Divavozovid"; nullopt when absent or not a dictionary.
  static std::optional<platform::foundation::Dict> configuration();
  // "ReportsEndpoint", "BetaEndpoint", and "PackageReports", "SubmitReports", "UrgentReports" all YES.
  static platform::foundation::Dict defaultConfiguration();
  // The environment (printing the override line), then configuration(), then
  // defaultConfiguration(); a null Value for an unknown key.
  static platform::foundation::Value valueForConfigurationKey(std::string_view key);

  std::string betaEndpoint() const;
  double betaSuspendDuration() const;   // seconds
  std::string reportsEndpoint() const;
  bool shouldPackageReports() const;
  bool shouldSubmitReports() const;
  bool canProcessUrgentReports() const;
  bool errorReportingEnabled() const;
  bool customExceptionsEnabled() const;
  bool crashReportingEnabled() const;
  bool userPromptEnabled() const;
  bool davidizeDivavozovidEnabled() const;
  std::uint32_t errorLogBufferSize() const;
  std::uint32_t logBufferSize() const;
  std::uint32_t maxCustomExceptions() const;
  std::uint32_t maxCustomKeys() const;

  // The main bundle's localization of `localizedKey` in the table
  // "Divavozovid", falling back to the "prompt" section's text, falling back
  // to `defaultValue`.
  std::string promptValueForSettingsKey(std::string_view settingsKey, std::string_view localizedKey,
                                        std::string_view defaultValue) const;
  std::string interactivePromptTitle() const;
  std::string interactivePromptMessage() const;
  std::string interactivePromptCancelTitle() const;
  std::string interactivePromptSendTitle() const;
  std::string interactivePromptAlwaysSendTitle() const;

  const std::optional<platform::foundation::Dict>& settingsDictionary() const { return settingsDictionary_; }

 private:
  // settingsDictionary[section][key]; null when any of them is missing or not a dictionary.
  const platform::foundation::Value& downloaded(std::string_view section, std::string_view key) const;
  bool downloadedBool(std::string_view section, std::string_view key, bool fallback) const;
  std::uint32_t downloadedCount(std::string_view section, std::string_view key, std::uint32_t fallback) const;

  std::optional<platform::foundation::Dict> settingsDictionary_;
};

}  // namespace crash
