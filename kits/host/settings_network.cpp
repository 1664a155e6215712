// The settings manager's network roads: its pinned client, the settings URL,
// the download, the onboarding start and the client's end.
#include "kits/host/settings_manager.h"

#include "kits/host/divivi.h"
#include "kits/host/host_identifiers.h"
#include "kits/host/onboarding.h"
#include "kits/host/settings_download.h"
#include "kits/network/network_client.h"
#include "kits/network/pinned_certificates.h"
#include "kits/network/url_builder.h"

namespace kits {

namespace fnd = platform::foundation;

std::shared_ptr<FABNetworkClient> FABSettingsOnboardingManager::networkClient() {
  platform::MutexLock lock(mutex_);
  // The pinned set is parsed when a challenge first needs it (never in debug mode).
  if (!networkClient_) {
    // Creates the client on first call and hands the same instance to every later caller, so the
    // download and onboarding operations share one client and finishNetworkingSession reaches the
    // one both use.
    networkClient_ = FABNetworkClient::make(nullptr, std::function<FABNetworkClient::Certificates()>(&FABPinnedCertificates));
  }
  return networkClient_;
}

// Builds <SettingsEndpoint>/spi/v2/platforms/<host platform>/apps/<bundle identifier>/settings,
// with the platform and bundle identifier escaped, followed by the query parameters derived from
// the app identifier model.
std::optional<std::string> FABSettingsOnboardingManager::settingsURL() {
  auto endpoint = valueForConfigurationKey(kSettingsEndpointKey);
  // A missing endpoint configuration value gives an empty base; the path components are still
  // appended to it.
  FABURLBuilder builder = FABURLBuilder::URLWithBase(endpoint.value_or(""));
  builder.appendComponent("/spi/v2/platforms/");
  builder.escapeAndAppendComponent(kHostPlatform);
  builder.appendComponent("/apps/");
  builder.escapeAndAppendComponent(settings_bundle_identifier());
  builder.appendComponent("/settings");
  // Each name/value pair becomes one query parameter; appendValueForQueryParam takes the value
  // first and the name second.
  for (const auto& [name, value] : settings_query_parameters(appIdentifierModel_.get()))
    builder.appendValueForQueryParam(value, name);
  return builder.URLString();
}

void FABSettingsOnboardingManager::beginSettingsDownload() {
  // The completion captures only a weak reference, so a pending download never keeps the manager
  // alive; once the manager is gone the result is dropped.
  std::weak_ptr<FABSettingsOnboardingManager> weak = weak_from_this();
  auto url = settingsURL();
  // A URL string that fails to parse reaches the operation as nullopt rather than stopping the
  // download here.
  std::optional<fnd::Url> parsed = url ? fnd::Url::parse(*url) : std::nullopt;
  std::string APIKey;
  {
    platform::MutexLock lock(mutex_);
    // The key is copied out under the lock because the operation's arguments include
    // networkClient(), which takes mutex_ itself.
    APIKey = APIKey_;
  }
  auto operation = std::make_shared<FABDownloadAndSaveSettingsOperation>(
      std::move(APIKey),
      [weak](FABDownloadAndSaveSettingsOperation&, std::optional<fnd::Error> error) {
        if (auto self = weak.lock()) self->didDownloadAndSaveSettings(error);
      },
      parsed, settingsDirectoryPath().value_or(std::filesystem::path()),
      settingsPath().value_or(std::filesystem::path()), install_identifier_of(appIdentifierModel_.get()),
      networkClient());
  {
    platform::MutexLock lock(mutex_);
    // Stored before start so the manager holds the operation for as long as it runs.
    downloadOperation_ = operation;
  }
  operation->start();
}

void FABSettingsOnboardingManager::beginOnboarding(bool create, const std::string& endpoint) {
  std::weak_ptr<FABSettingsOnboardingManager> weak = weak_from_this();
  std::shared_ptr<FABOnboardingOperation> previous;
  std::string APIKey;
  fnd::Dict kitVersions;
  {
    platform::MutexLock lock(mutex_);
    // Moving out leaves the slot empty until the new operation is stored; the old one is cancelled
    // after the lock is released.
    previous = std::move(onboardingOperation_);
    APIKey = APIKey_;
    kitVersions = kitVersions_;
  }
  if (previous) previous->cancel();
  auto operation = std::make_shared<FABOnboardingOperation>(
      [weak](FABOnboardingOperation& op, std::optional<fnd::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        // The operation's own shouldCreate() picks the reaction, so creation and update results
        // reach separate handlers.
        if (op.shouldCreate()) {
          self->didCompleteAppCreation(error);
        } else {
          self->didCompleteAppUpdate(error);
        }
      },
      create, std::move(APIKey), std::move(kitVersions), appIdentifierModel_, endpoint, networkClient());
  {
    platform::MutexLock lock(mutex_);
    onboardingOperation_ = operation;
  }
  operation->start();
}

void FABSettingsOnboardingManager::finishNetworkingSession() {
  std::shared_ptr<FABNetworkClient> client;
  {
    platform::MutexLock lock(mutex_);
    client = networkClient_;
  }
  // When no client was ever made there is nothing to cancel.
  if (client) client->invalidateAndCancel();
}

}  // namespace kits
