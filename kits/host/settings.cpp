// The model of the saved kit settings file.
#include "kits/host/settings_manager.h"

#include "kits/host/divivi.h"
#include "platform/foundation/json.h"
#include "platform/foundation/text.h"
#include "platform/os/file_manager.h"

namespace kits {

namespace fnd = platform::foundation;
namespace os = platform::os;

// Accepts a relative path whose parts are all non-empty and none is "." or "..". For example,
// "com.example.app" passes, while "/a", "a//b", "a/../b" and "a/" fail.
bool is_safe_settings_folder(std::string_view bundleIdentifier) {
  if (bundleIdentifier.empty() || bundleIdentifier.front() == '/') return false;
  std::size_t start = 0;
  // Using <= lets the loop test the part after a trailing slash. For "a/", start becomes 2, which
  // equals the size, so the empty last part is rejected.
  while (start <= bundleIdentifier.size()) {
    const std::size_t slash = bundleIdentifier.find('/', start);
    const std::string_view part =
        bundleIdentifier.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

FABSettings::FABSettings(std::filesystem::path settingsPath) : settingsPath_(std::move(settingsPath)) {}

// Returns either the parsed dictionary or a reason string, which settingsDictionary logs before
// deleting the file.
std::variant<fnd::Dict, std::string> FABSettings::parseSettings(std::span<const std::uint8_t> bytes) {
  auto parsed = fnd::json::parse(bytes);
  if (!parsed) return parsed.error().localized_description();
  // A file that does not hold a JSON object counts as corrupt.
  if (fnd::Dict* dict = parsed->dict()) return std::move(*dict);
  return std::string("The settings are not a JSON object.");
}

// A null settings pointer, a missing "app" key or a non-dictionary value all give nullopt.
// Otherwise a copy of the dictionary is returned.
std::optional<fnd::Dict> FABSettings::appSettingsOf(const fnd::Dict* settings) {
  if (!settings) return std::nullopt;
  if (const fnd::Dict* app = settings->get("app").dict()) return *app;
  return std::nullopt;
}

std::optional<std::string> FABSettings::appStatusOf(const fnd::Dict* settings) {
  auto app = appSettingsOf(settings);
  if (!app) return std::nullopt;
  if (const std::string* status = app->get("status").string()) return *status;
  return std::nullopt;
}

// A string goes through text::bool_value. A number counts as true when it is non-zero, so 1 gives
// true and 0 gives false. Any other type gives false.
bool FABSettings::appUpdateRequiredOf(const fnd::Dict* settings) {
  auto app = appSettingsOf(settings);
  if (!app) return false;
  const fnd::Value& value = app->get("update_required");
  if (const std::string* text = value.string()) return fnd::text::bool_value(*text);
  return value.is_number() && value.as_double().value_or(0) != 0;
}

// The parsed file is cached in loaded_ under mutex_, so repeated callers share one copy until
// clearSettingsDictionary.
std::shared_ptr<const fnd::Dict> FABSettings::settingsDictionary() {
  platform::MutexLock lock(mutex_);
  if (loaded_) return loaded_;
  os::FileManager& files = os::FileManager::shared();
  auto bytes = files.read(settingsPath_);
  // A read failure is not cached, so the next call tries the file again.
  if (!bytes) return nullptr;
  auto parsed = parseSettings(*bytes);
  if (const std::string* reason = std::get_if<std::string>(&parsed)) {
    Divivi::log("[Divivi] Could not load settings with error: " + *reason);
    (void)files.remove_item(settingsPath_);
    return nullptr;
  }
  loaded_ = std::make_shared<const fnd::Dict>(std::move(std::get<fnd::Dict>(parsed)));
  return loaded_;
}

void FABSettings::clearSettingsDictionary() {
  platform::MutexLock lock(mutex_);
  loaded_.reset();
}

std::optional<fnd::Dict> FABSettings::appSettings() { return appSettingsOf(settingsDictionary().get()); }

std::optional<std::string> FABSettings::appStatus() { return appStatusOf(settingsDictionary().get()); }

// Only the exact status "new" counts. A missing status gives nullopt, which compares unequal.
bool FABSettings::appNeedsOnboarding() { return appStatus() == "new"; }

bool FABSettings::appUpdateRequired() { return appUpdateRequiredOf(settingsDictionary().get()); }

}  // namespace kits
