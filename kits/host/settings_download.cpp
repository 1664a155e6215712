// The settings download: request headers, the download task and saving the
// file in place of the previous one.
#include "kits/host/settings_download.h"

#include "kits/host/divivi.h"
#include "kits/network/host_facts.h"
#include "kits/network/network_client.h"
#include "platform/os/file_manager.h"

namespace kits {

namespace fnd = platform::foundation;
namespace net = platform::net;
namespace os = platform::os;

// The client is held weakly. main locks it and fails with bad_url if it has gone.
FABDownloadAndSaveSettingsOperation::FABDownloadAndSaveSettingsOperation(
    std::string APIKey, Delegate delegate, std::optional<fnd::Url> settingsURL,
    std::filesystem::path settingsDirectoryPath, std::filesystem::path settingsFilePath,
    std::optional<std::string> installIdentifier, std::weak_ptr<FABNetworkClient> networkClient)
    : FABNetworkOperation(std::move(APIKey)),
      delegate_(std::move(delegate)),
      settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)),
      settingsFilePath_(std::move(settingsFilePath)),
      installIdentifier_(std::move(installIdentifier)),
      networkClient_(std::move(networkClient)) {}

// Starts from the base request with its default headers and timeout. Each header is then set, or
// removed when its value is nullopt, so a value the base added cannot remain for a missing fact.
// Accept and the client version are always set.
net::Request FABDownloadAndSaveSettingsOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const fnd::Url& url) const {
  net::Request request = FABNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(url);
  request.method = "GET";
  auto setOrRemove = [&](std::string_view field, const std::optional<std::string>& value) {
    if (value) {
      request.headers.set(field, *value);
    } else {
      request.headers.remove(field);
    }
  };
  setOrRemove("Accept", "application/json");
  setOrRemove("X-Divavozovid-Installation-ID", installIdentifier_);
  setOrRemove("X-Divavozovid-Device-Model", FABHostModel());
  setOrRemove("X-Divavozovid-OS-Build-Version", FABHostOSBuild());
  setOrRemove("X-Divavozovid-OS-Display-Version", FABHostOSDisplayVersion());
  setOrRemove("X-Divavozovid-API-Client-Version", std::string(kHostKitVersion));
  return request;
}

std::optional<fnd::Error> FABDownloadAndSaveSettingsOperation::error() const {
  platform::MutexLock lock(errorMutex_);
  return error_;
}

// Stores the error under its lock before telling the delegate, so error() inside the delegate
// matches. Unlike onboarding, the delegate is told on every path.
void FABDownloadAndSaveSettingsOperation::finish(std::optional<fnd::Error> error) {
  {
    platform::MutexLock lock(errorMutex_);
    error_ = error;
  }
  if (delegate_) delegate_(*this, error);
  finishWithError(std::move(error));
}

// Reads the temporary download, creates the settings folder, then writes the file atomically. The
// first failing step's error is returned, and nullopt means saved.
std::optional<fnd::Error> FABDownloadAndSaveSettingsOperation::saveDownloadedFile(
    const std::filesystem::path& downloaded, const std::filesystem::path& directory,
    const std::filesystem::path& file) {
  os::FileManager& files = os::FileManager::shared();
  auto bytes = files.read(downloaded);
  if (!bytes) return bytes.error();
  if (auto made = files.create_directory(directory, true); !made) return made.error();
  if (auto written = files.write_atomically(file, *bytes); !written) return written.error();
  return std::nullopt;
}

void FABDownloadAndSaveSettingsOperation::main() {
  auto client = networkClient_.lock();
  // An empty file path is what the manager's model gets from an unsafe folder name. The operation
  // then fails without starting a request.
  if (!settingsURL_ || !client || settingsFilePath_.empty()) {
    // No URL, client or settings folder: nothing to download into.
    finish(fnd::Error(std::string(fnd::url_error::domain), fnd::url_error::bad_url));
    return;
  }
  net::Request request = mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*settingsURL_);
  auto self = std::static_pointer_cast<FABDownloadAndSaveSettingsOperation>(shared_from_this());
  // The second argument is 1 here, and the completion gets the downloaded file's location rather
  // than its bytes.
  client->startDownloadTaskWithRequest(
      std::move(request), 1,
      [self](std::optional<fnd::Url> location, std::shared_ptr<const net::Response>, std::optional<fnd::Error> error) {
        if (error) {
          self->finish(std::move(error));
          return;
        }
        // A success with no location is reported as cannot_open_file, so the delegate never sees
        // success without a saved file.
        std::optional<fnd::Error> saveError =
            location ? saveDownloadedFile(location->path(), self->settingsDirectoryPath_, self->settingsFilePath_)
                     : std::optional<fnd::Error>(fnd::Error(std::string(fnd::url_error::domain),
                                                            fnd::url_error::cannot_open_file));
        if (saveError) Divivi::log("[Divivi] Unable to complete settings download " + saveError->description());
        // On success, saveError is nullopt and the delegate is told with no error.
        self->finish(std::move(saveError));
      });
}

}  // namespace kits
