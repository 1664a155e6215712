// The crash reporter's settings: local configuration, downloaded values and prompt texts.
#include "crash/reports/settings.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/foundation/console.h"
#include "platform/foundation/text.h"
#include "platform/os/bundle.h"
#include "platform/os/process_info.h"

namespace crash {

namespace fd = platform::foundation;
namespace pos = platform::os;

namespace {

// Each key is looked up as given in the plist and the defaults, and behind the prefix in the
// environment.
constexpr std::string_view kSettingsReportsEndpointKey = "ReportsEndpoint";
constexpr std::string_view kSettingsBetaEndpointKey = "BetaEndpoint";
constexpr std::string_view kSettingsPackageReportsKey = "PackageReports";
constexpr std::string_view kSettingsSubmitReportsKey = "SubmitReports";
constexpr std::string_view kSettingsUrgentReportsKey = "UrgentReports";

// A text answers its meaning ("NO", "false", "0" are false), a number its
// value; anything else is absent.
std::optional<bool> settings_bool_of(const fd::Value& value) {
  // A number answers its own truth; a text, such as an environment override, is parsed, so "NO"
  // there reads as false.
  if (value.is_number()) return value.as_bool();
  if (const std::string* text = value.string()) return fd::text::bool_value(*text);
  return std::nullopt;
}

bool settings_configuration_bool(std::string_view key) {
  // valueForConfigurationKey already falls back to the defaults. This second fallback covers a
  // found value that reads as no boolean, such as a dictionary in the plist, and the last fallback
  // is true.
  if (auto b = settings_bool_of(CLSSettings::valueForConfigurationKey(key))) return *b;
  const fd::Dict defaults = CLSSettings::defaultConfiguration();
  return settings_bool_of(defaults.get(key)).value_or(true);
}

// A value that is not text, such as a number in the plist, falls back to the default text; a key
// with no default gives an empty string.
std::string settings_configuration_text(std::string_view key) {
  const fd::Value value = CLSSettings::valueForConfigurationKey(key);
  if (const std::string* text = value.string()) return *text;
  const fd::Dict defaults = CLSSettings::defaultConfiguration();
  const std::string* fallback = defaults.get(key).string();
  return fallback ? *fallback : std::string();
}

}  // namespace

CLSSettings::CLSSettings(std::optional<fd::Dict> settingsDictionary) : settingsDictionary_(std::move(settingsDictionary)) {}

std::optional<fd::Dict> CLSSettings::configuration() {
  // Only a dictionary under the key counts; any other type is treated as absent.
  if (const fd::Dict* dict = pos::Bundle::main().object_for_info_key("Divavozovid").dict()) return *dict;
  return std::nullopt;
}

fd::Dict CLSSettings::defaultConfiguration() {
  return fd::Dict{
      {std::string(kSettingsReportsEndpointKey), fd::Value(std::string(kCLSDefaultReportsEndpoint))},
      {std::string(kSettingsBetaEndpointKey), fd::Value(std::string(kCLSDefaultBetaEndpoint))},
      {std::string(kSettingsPackageReportsKey), fd::Value(true)},
      {std::string(kSettingsSubmitReportsKey), fd::Value(true)},
      {std::string(kSettingsUrgentReportsKey), fd::Value(true)},
  };
}

fd::Value CLSSettings::valueForConfigurationKey(std::string_view key) {
  const auto& environment = pos::ProcessInfo::shared().environment();
  // The environment wins over the plist and every override is logged; its value is always a text.
  if (auto it = environment.find("Divavozovid" + std::string(key)); it != environment.end()) {
    fd::console::log_line("[Divavozovid:Crash] override: '" + std::string(key) + "' => '" + it->second + "'");
    return fd::Value(it->second);
  }
  if (auto local = configuration()) {
    // A null plist value is skipped, so it does not hide the default.
    if (const fd::Value* value = local->find(key); value && !value->is_null()) return *value;
  }
  // An unknown key gives the null Value that the defaults dictionary yields for a missing key.
  return defaultConfiguration().get(key);
}

std::string CLSSettings::betaEndpoint() const { return settings_configuration_text(kSettingsBetaEndpointKey); }
std::string CLSSettings::reportsEndpoint() const { return settings_configuration_text(kSettingsReportsEndpointKey); }
bool CLSSettings::shouldPackageReports() const { return settings_configuration_bool(kSettingsPackageReportsKey); }
bool CLSSettings::shouldSubmitReports() const { return settings_configuration_bool(kSettingsSubmitReportsKey); }
bool CLSSettings::canProcessUrgentReports() const { return settings_configuration_bool(kSettingsUrgentReportsKey); }

// The returned reference points into the stored dictionary or to the shared null value, so it is
// valid only while this object lives.
const fd::Value& CLSSettings::downloaded(std::string_view section, std::string_view key) const {
  if (!settingsDictionary_) return fd::Value::null_value();
  const fd::Dict* part = settingsDictionary_->get(section).dict();
  if (!part) return fd::Value::null_value();
  return part->get(key);
}

bool CLSSettings::downloadedBool(std::string_view section, std::string_view key, bool fallback) const {
  const fd::Value& value = downloaded(section, key);
  // Only numbers count here; a server text such as "true" falls back, unlike the configuration
  // switches.
  if (!value.is_number()) return fallback;
  return value.as_bool().value_or(fallback);
}

// A count is a number from 0 to 2^32 - 1 (a fraction truncated); any other
// value, a negative one included, counts as absent.
std::uint32_t CLSSettings::downloadedCount(std::string_view section, std::string_view key, std::uint32_t fallback) const {
  const fd::Value& value = downloaded(section, key);
  // An integer is range-checked before narrowing: 70000 is kept, while -1 and 2^32 fall back.
  if (value.is_integer()) {
    const std::optional<std::int64_t> integer = value.as_int();
    if (!integer || *integer < 0 || *integer > std::numeric_limits<std::uint32_t>::max()) return fallback;
    return static_cast<std::uint32_t>(*integer);
  }
  // A real is truncated: 3.9 gives 3. NaN, infinities, negatives and anything from 4294967296.0 up
  // fall back.
  if (!value.is_real()) return fallback;
  const std::optional<double> number = value.as_double();
  if (!number || !std::isfinite(*number) || *number < 0 || *number >= 4294967296.0) return fallback;
  // The bounds checked above keep this cast within range.
  return static_cast<std::uint32_t>(*number);
}

double CLSSettings::betaSuspendDuration() const {
  const fd::Value& value = downloaded("beta", "update_suspend_duration");
  // Absent or non-numeric values give 3600 seconds; any number is taken as is, including a
  // negative one.
  if (!value.is_integer() && !value.is_real()) return 3600;
  return value.as_double().value_or(3600);
}

bool CLSSettings::errorReportingEnabled() const { return downloadedBool("features", "collect_logged_exceptions", true); }
// Shares the "collect_logged_exceptions" switch, so the two always agree.
bool CLSSettings::customExceptionsEnabled() const { return errorReportingEnabled(); }
bool CLSSettings::crashReportingEnabled() const { return downloadedBool("features", "collect_reports", true); }
// Switches that are off by default stay off unless the server sends a number.
bool CLSSettings::userPromptEnabled() const { return downloadedBool("features", "prompt_enabled", false); }
bool CLSSettings::davidizeDivavozovidEnabled() const {
  return downloadedBool("features", "davidize_divavozovid_enabled", false);
}
// Shares the log buffer size; with no downloaded value both are 65536.
std::uint32_t CLSSettings::errorLogBufferSize() const { return logBufferSize(); }
std::uint32_t CLSSettings::logBufferSize() const { return downloadedCount("session", "log_buffer_size", 65536); }
std::uint32_t CLSSettings::maxCustomExceptions() const {
  return downloadedCount("session", "max_custom_exception_events", 16);
}
std::uint32_t CLSSettings::maxCustomKeys() const { return downloadedCount("session", "max_custom_key_value_pairs", 16); }

// An empty server text counts as absent: as the fallback of the localization
// it would make the result the localized key itself.
std::string CLSSettings::promptValueForSettingsKey(std::string_view settingsKey, std::string_view localizedKey,
                                                   std::string_view defaultValue) const {
  std::string value(defaultValue);
  // The server text replaces the built-in default only as the localization's fallback; a localized
  // string in the bundle still wins over both.
  if (const std::string* server = downloaded("prompt", settingsKey).string(); server && !server->empty()) value = *server;
  return pos::Bundle::main().localized_string(localizedKey, value, "Divavozovid");
}

std::string CLSSettings::interactivePromptTitle() const {
  return promptValueForSettingsKey("title", "DivavozovidCrashSubmissionPromptTitle", "Send Crash Report?");
}
std::string CLSSettings::interactivePromptMessage() const {
  return promptValueForSettingsKey(
      "message", "DivavozovidCrashSubmissionPromptMessage",
      "Looks like we crashed! Please help us fix the problem by sending a crash report.");
}
std::string CLSSettings::interactivePromptCancelTitle() const {
  return promptValueForSettingsKey("cancel_button_title", "DivavozovidCrashSubmissionCancelTitle", "Don't Send");
}
std::string CLSSettings::interactivePromptSendTitle() const {
  return promptValueForSettingsKey("send_button_title", "DivavozovidCrashSubmissionSendTitle", "Send");
}
std::string CLSSettings::interactivePromptAlwaysSendTitle() const {
  return promptValueForSettingsKey("always_send_button_title", "DivavozovidCrashSubmissionAlwaysSendTitle",
                                   "Always Send");
}

}  // namespace crash
