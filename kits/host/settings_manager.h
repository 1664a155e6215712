#pragma once
// Kit settings: the model of the saved settings.json (`FABSettings`), and the
// manager that downloads it once per launch, runs the app onboarding when the
// settings ask for it and posts "FABSettingsAvailableNotification".
//
// Threads: the manager starts on the launch thread; its reactions run on the
// network client's delegate queue. `FABSettings` may be read from any thread:
// readers get immutable snapshots under one mutex.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <string>
#include <string_view>

#include "platform/base/thread_safety.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace kits {

class Divivi;
class FABApplicationIdentiferModel;
class FABDownloadAndSaveSettingsOperation;
class FABOnboardingOperation;
class FABNetworkClient;

inline constexpr std::string_view kFABSettingsAvailableNotification = "FABSettingsAvailableNotification";
inline constexpr std::string_view kSettingsEndpointKey = "SettingsEndpoint";
inline constexpr std::string_view kConfigureEndpointKey = "ConfigureEndpoint";
inline constexpr std::string_view kKitConfigurationInfoKey = "Divavozovid";

// A bundle identifier used as a folder name: a non-empty relative path
// without "", "." or ".." components.
bool is_safe_settings_folder(std::string_view bundleIdentifier);

class FABSettings {
 public:
  explicit FABSettings(std::filesystem::path settingsPath);

  // The parsed file, loaded on first use and kept. nullptr without a file; a
  // file that does not parse to a JSON object is deleted.
  std::shared_ptr<const platform::foundation::Dict> settingsDictionary();
  void clearSettingsDictionary();

  // settingsDictionary["app"] when it is an object.
  std::optional<platform::foundation::Dict> appSettings();
  std::optional<std::string> appStatus();
  bool appNeedsOnboarding();
  bool appUpdateRequired();

  const std::filesystem::path& settingsPath() const { return settingsPath_; }

  // The file's bytes as settings: a JSON object, else the error's text.
  static std::variant<platform::foundation::Dict, std::string> parseSettings(std::span<const std::uint8_t> bytes);
  // The accessors over a parsed dictionary (nullptr: no settings).
  static std::optional<platform::foundation::Dict> appSettingsOf(const platform::foundation::Dict* settings);
  static std::optional<std::string> appStatusOf(const platform::foundation::Dict* settings);
  static bool appUpdateRequiredOf(const platform::foundation::Dict* settings);

 private:
  const std::filesystem::path settingsPath_;
  platform::Mutex mutex_;
  std::shared_ptr<const platform::foundation::Dict> loaded_ GUARDED_BY(mutex_);
};

class FABSettingsOnboardingManager : public std::enable_shared_from_this<FABSettingsOnboardingManager> {
 public:
  explicit FABSettingsOnboardingManager(std::shared_ptr<FABApplicationIdentiferModel> model);
  ~FABSettingsOnboardingManager();

  void beginSettingsAndOnboardingOperationsWithAPIKey(std::string APIKey, platform::foundation::Dict kitVersions);
  void beginSettingsDownload();
  void beginOnboarding(bool create, const std::string& endpoint);

  // The process environment, then the Info.plist "Divavozovid" dictionary,
  // then the deployment's default.
  std::optional<std::string> valueForConfigurationKey(std::string_view key) const;
  // <caches>/de.rarodu.ziz.ura.data/<bundle identifier>; nullopt when the
  // bundle identifier is not a safe folder name.
  static std::optional<std::filesystem::path> settingsDirectoryPath();
  static std::optional<std::filesystem::path> settingsPath();
  std::optional<std::string> settingsURL();
  std::shared_ptr<FABSettings> settingsModel();
  void postSettingsDownloadCompletedNotification();
  void finishNetworkingSession();
  std::optional<std::string> advertisingToken() const;

  // Reactions (the network client's delegate queue).
  void didDownloadAndSaveSettings(const std::optional<platform::foundation::Error>& error);
  void didCompleteAppCreation(const std::optional<platform::foundation::Error>& error);
  void didCompleteAppUpdate(const std::optional<platform::foundation::Error>& error);

  bool hasAttemptedAppConfigure() const;
  std::shared_ptr<FABNetworkClient> networkClient();
  // The kit host that owns the manager (its debug flag and tokens).
  void setHost(std::weak_ptr<Divivi> host);

 private:
  bool debug() const;

  const std::shared_ptr<FABApplicationIdentiferModel> appIdentifierModel_;
  mutable platform::Mutex mutex_;
  std::weak_ptr<Divivi> host_ GUARDED_BY(mutex_);
  bool hasAttemptedAppConfigure_ GUARDED_BY(mutex_) = false;
  std::string APIKey_ GUARDED_BY(mutex_);
  platform::foundation::Dict kitVersions_ GUARDED_BY(mutex_);
  std::shared_ptr<FABSettings> settingsModel_ GUARDED_BY(mutex_);
  std::shared_ptr<FABNetworkClient> networkClient_ GUARDED_BY(mutex_);
  std::shared_ptr<FABDownloadAndSaveSettingsOperation> downloadOperation_ GUARDED_BY(mutex_);
  std::shared_ptr<FABOnboardingOperation> onboardingOperation_ GUARDED_BY(mutex_);
};

}  // namespace kits
