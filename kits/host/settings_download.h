#pragma once
// FABDownloadAndSaveSettingsOperation: one GET of the kit settings with the
// kit host's headers, saved as settings.json in place of the previous file.
//
// Threads: started on the caller's thread; the completion runs on the network
// client's delegate queue, where the delegate is told.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kits/network/network_operation.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/url.h"

namespace kits {

class FABNetworkClient;

class FABDownloadAndSaveSettingsOperation : public FABNetworkOperation {
 public:
  // operation:didDownloadAndSaveSettingsWithError:.
  using Delegate = std::function<void(FABDownloadAndSaveSettingsOperation&, std::optional<platform::foundation::Error>)>;

  FABDownloadAndSaveSettingsOperation(std::string APIKey, Delegate delegate,
                                      std::optional<platform::foundation::Url> settingsURL,
                                      std::filesystem::path settingsDirectoryPath,
                                      std::filesystem::path settingsFilePath, std::optional<std::string> installIdentifier,
                                      std::weak_ptr<FABNetworkClient> networkClient);

  std::string className() const override { return "FABDownloadAndSaveSettingsOperation"; }
  // The base request, then "GET" and the six settings headers in order.
  platform::net::Request mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
      const platform::foundation::Url& url) const override;
  void main() override;

  std::optional<platform::foundation::Error> error() const;
  const std::optional<platform::foundation::Url>& settingsURL() const { return settingsURL_; }

  // Puts the downloaded file in place: written beside the old one, then
  // renamed over it, so a failure keeps the previous settings.
  static std::optional<platform::foundation::Error> saveDownloadedFile(const std::filesystem::path& downloaded,
                                                                     const std::filesystem::path& directory,
                                                                     const std::filesystem::path& file);

 private:
  void finish(std::optional<platform::foundation::Error> error);

  Delegate delegate_;
  const std::optional<platform::foundation::Url> settingsURL_;
  const std::filesystem::path settingsDirectoryPath_;
  const std::filesystem::path settingsFilePath_;
  // nullopt: the installation header is left out.
  const std::optional<std::string> installIdentifier_;
  const std::weak_ptr<FABNetworkClient> networkClient_;
  mutable platform::Mutex errorMutex_;
  std::optional<platform::foundation::Error> error_ GUARDED_BY(errorMutex_);
};

}  // namespace kits
