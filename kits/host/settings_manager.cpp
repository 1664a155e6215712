// The settings and onboarding manager: the download, the reaction chain, the
// onboarding start and the settings notification.
#include "kits/host/settings_manager.h"

#include "kits/deployment.h"
#include "kits/host/divivi.h"
#include "platform/foundation/notification.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"
#include "platform/os/process_info.h"

namespace kits {

namespace fnd = platform::foundation;
namespace os = platform::os;

FABSettingsOnboardingManager::FABSettingsOnboardingManager(std::shared_ptr<FABApplicationIdentiferModel> model)
    : appIdentifierModel_(std::move(model)) {}

FABSettingsOnboardingManager::~FABSettingsOnboardingManager() = default;

void FABSettingsOnboardingManager::setHost(std::weak_ptr<Divivi> host) {
  platform::MutexLock lock(mutex_);
  host_ = std::move(host);
}

// The weak host is copied under mutex_ and called after the lock is released, so no call into the
// host runs while mutex_ is held.
bool FABSettingsOnboardingManager::debug() const {
  std::shared_ptr<Divivi> host;
  {
    platform::MutexLock lock(mutex_);
    host = host_.lock();
  }
  return host && host->debug();
}

// Lookup order is the process environment, then the kit configuration dictionary in the main
// bundle's info, then built-in deployment defaults for the two endpoint keys only. An environment
// value therefore overrides the bundle.
std::optional<std::string> FABSettingsOnboardingManager::valueForConfigurationKey(std::string_view key) const {
  const auto& environment = os::ProcessInfo::shared().environment();
  if (auto it = environment.find(std::string(key)); it != environment.end()) return it->second;
  const fnd::Value& configuration = os::Bundle::main().object_for_info_key(kKitConfigurationInfoKey);
  if (const std::string* value = configuration[key].string()) return *value;
  if (key == kSettingsEndpointKey) return std::string(deployment::kSettingsEndpoint);
  if (key == kConfigureEndpointKey) return std::string(deployment::kConfigureEndpoint);
  return std::nullopt;
}

// For example, the identifier "com.example.app" gives
// caches/<kHostKitIdentifier>.data/com.example.app. A missing identifier becomes "", which
// is_safe_settings_folder rejects.
std::optional<std::filesystem::path> FABSettingsOnboardingManager::settingsDirectoryPath() {
  const std::string bundleIdentifier = os::Bundle::main().identifier().value_or("");
  if (!is_safe_settings_folder(bundleIdentifier)) return std::nullopt;
  return os::FileManager::shared().url_for(os::Directory::caches) / (std::string(kHostKitIdentifier) + ".data") /
         bundleIdentifier;
}

std::optional<std::filesystem::path> FABSettingsOnboardingManager::settingsPath() {
  auto directory = settingsDirectoryPath();
  if (!directory) return std::nullopt;
  return *directory / "settings.json";
}

// Created once per manager under mutex_, so every caller shares the same cache of the parsed file.
std::shared_ptr<FABSettings> FABSettingsOnboardingManager::settingsModel() {
  platform::MutexLock lock(mutex_);
  if (!settingsModel_) {
    // An unsafe folder name gives a model on no file: it reads as no settings.
    settingsModel_ = std::make_shared<FABSettings>(settingsPath().value_or(std::filesystem::path()));
  }
  return settingsModel_;
}

void FABSettingsOnboardingManager::postSettingsDownloadCompletedNotification() {
  if (debug()) Divivi::log("[Divivi] Settings are available for consumption");
  fnd::NotificationCenter::default_center().post(std::string(kFABSettingsAvailableNotification));
}

std::optional<std::string> FABSettingsOnboardingManager::advertisingToken() const {
  std::shared_ptr<Divivi> host;
  {
    platform::MutexLock lock(mutex_);
    host = host_.lock();
  }
  return host ? host->advertisingToken() : std::nullopt;
}

bool FABSettingsOnboardingManager::hasAttemptedAppConfigure() const {
  platform::MutexLock lock(mutex_);
  return hasAttemptedAppConfigure_;
}

// The key and kit versions are stored before the download starts, so the later onboarding step can
// use them.
void FABSettingsOnboardingManager::beginSettingsAndOnboardingOperationsWithAPIKey(std::string APIKey,
                                                                                 fnd::Dict kitVersions) {
  {
    platform::MutexLock lock(mutex_);
    APIKey_ = std::move(APIKey);
    kitVersions_ = std::move(kitVersions);
  }
  beginSettingsDownload();
}

// Failure ends the session with no retry. On success, the freshly saved file decides between
// create, update or nothing.
void FABSettingsOnboardingManager::didDownloadAndSaveSettings(const std::optional<fnd::Error>& error) {
  if (error) {
    Divivi::log("[Divivi] failed to download settings " + error->description());
    finishNetworkingSession();
    return;
  }
  const bool debugOn = debug();
  if (debugOn) Divivi::log("[Divivi] settings downloaded successfully");
  std::shared_ptr<FABSettings> model = settingsModel();
  // The cache must be dropped, or the model would keep answering from the file that the download
  // just replaced.
  model->clearSettingsDictionary();
  // Onboarding is tried at most once per run. The download after a create takes this branch, posts
  // the notification and ends the session.
  if (hasAttemptedAppConfigure()) {
    if (debugOn) Divivi::log("[Divivi] App already onboarded in this run of the app");
    postSettingsDownloadCompletedNotification();
    finishNetworkingSession();
    return;
  }
  bool create = false;
  // A create does not post the notification yet. didCompleteAppCreation downloads again, and that
  // download posts it.
  if (model->appNeedsOnboarding()) {
    if (debugOn) Divivi::log("[Divivi] Starting onboarding with app create");
    create = true;
  } else {
    postSettingsDownloadCompletedNotification();
    if (!model->appUpdateRequired()) {
      finishNetworkingSession();
      return;
    }
    if (debugOn) Divivi::log("[Divivi] Starting onboarding with app update");
  }
  {
    platform::MutexLock lock(mutex_);
    // The flag is set before onboarding starts, so a download that finishes later takes the
    // already-onboarded branch.
    hasAttemptedAppConfigure_ = true;
  }
  // A missing configure endpoint becomes "".
  beginOnboarding(create, valueForConfigurationKey(kConfigureEndpointKey).value_or(""));
}

// A failed create ends the session. A successful one drops the operation and downloads the
// settings again to learn the new status.
void FABSettingsOnboardingManager::didCompleteAppCreation(const std::optional<fnd::Error>& error) {
  if (error) {
    Divivi::log("[Divivi] unable to complete application configure: " + error->description());
    finishNetworkingSession();
    return;
  }
  {
    platform::MutexLock lock(mutex_);
    onboardingOperation_.reset();
  }
  if (debug()) Divivi::log("[Divivi] completed configure");
  beginSettingsDownload();
}

// An update ends the session in every case and does not download again. The settings notification
// was already posted before the update began.
void FABSettingsOnboardingManager::didCompleteAppUpdate(const std::optional<fnd::Error>& error) {
  finishNetworkingSession();
  if (error) {
    Divivi::log("[Divivi] unable to complete application update: " + error->description());
    return;
  }
  {
    platform::MutexLock lock(mutex_);
    onboardingOperation_.reset();
  }
  if (debug()) Divivi::log("[Divivi] completed application update");
}

}  // namespace kits
