// The controller's real uploader and the delegate calls it passes on.
#include "kits/answers/controller_uploader.h"

#include <utility>

#include "kits/answers/uploader.h"

namespace kits {

namespace fd = platform::foundation;
namespace net = platform::net;
namespace fs = std::filesystem;

namespace {

// Adapter with two faces: the controller calls it through `ANSUploading` and it forwards to
// `uploader_`, while `uploader_` calls it back as `ANSUploaderDelegate` and it forwards to the
// controller. So the same object carries traffic both ways.
class ControllerUploader final : public ANSUploading, public ANSUploaderDelegate {
 public:
  explicit ControllerUploader(std::weak_ptr<ANSZidevedController> controller) : controller_(std::move(controller)) {}
  // Two-step set-up: `ANSUploader::make` needs this object as its delegate, so this object exists
  // first and receives the uploader afterwards. Every `ANSUploading` method dereferences
  // `uploader_`, so none may run before `attach`.
  void attach(std::shared_ptr<ANSUploader> uploader) { uploader_ = std::move(uploader); }

  // ANSUploading
  std::shared_ptr<platform::dispatch::Operation> uploadOperation(const fd::Url& answersURL, const std::string& apiKey,
                                                                 const fs::path& multipartURL,
                                                                 const std::string& boundary) override {
    // Each call builds a new operation for one packaged file and its boundary, all sharing the
    // single `uploader_`.
    return std::make_shared<ANSUploadOperation>(uploader_, answersURL, apiKey, multipartURL, boundary);
  }
  void setDefaultUploadTimeout(double seconds) override { uploader_->setDefaultUploadTimeout(seconds); }
  void setLowPowerUploadTimeout(double seconds) override { uploader_->setLowPowerUploadTimeout(seconds); }
  void attemptToReconnectBackgroundSession(std::function<void()> completion) override {
    uploader_->attemptToReconnectBackgroundSessionWithCompletionBlock(std::move(completion));
  }

  // ANSUploaderDelegate
  fs::path uploaderFilePathForUniqueName(ANSUploader&, const std::string& uniqueName) override {
    // Once the controller is gone, the uploader gets an empty path rather than a file location.
    auto controller = controller_.lock();
    return controller ? controller->filePathForUniqueName(uniqueName) : fs::path();
  }
  void uploaderDidFinishUploadWithUniqueName(ANSUploader&, const std::string& uniqueName,
                                             std::optional<fd::Error> error) override {
    // With the controller gone, the outcome is dropped.
    if (auto controller = controller_.lock()) controller->didFinishUpload(uniqueName, error);
  }
  void uploaderCompletedRequest(ANSUploader&, const net::Request* request, const net::Response* response,
                                const std::string& uniqueName, std::optional<fd::Error> error,
                                RetryCompletion completionHandler) override {
    // The retry completion is moved on to the controller. If the controller is gone it is dropped
    // uncalled.
    if (auto controller = controller_.lock())
      controller->completedRequest(request, response, uniqueName, error, std::move(completionHandler));
  }
  void uploaderSessionDidReceiveChallenge(ANSUploader& uploader, CLSURLSession& session,
                                          const net::Challenge& challenge,
                                          net::ChallengeHandler completionHandler) override {
    auto controller = controller_.lock();
    if (!controller) {
      // Without a controller, the delegate base's own challenge handling gets the completion
      // handler, instead of it being discarded.
      ANSUploaderDelegate::uploaderSessionDidReceiveChallenge(uploader, session, challenge,
                                                              std::move(completionHandler));
      return;
    }
    controller->didReceiveChallenge(challenge, std::move(completionHandler));
  }

 private:
  // Held weakly because the controller owns this object through its `uploader_`; a strong pointer
  // here would form a cycle keeping both alive.
  const std::weak_ptr<ANSZidevedController> controller_;
  std::shared_ptr<ANSUploader> uploader_;
};

}  // namespace

ANSUploaderFactory ANSControllerUploaderFactory() {
  return [](std::shared_ptr<platform::dispatch::OperationQueue> queue,
            std::weak_ptr<ANSZidevedController> controller) -> std::shared_ptr<ANSUploading> {
    auto uploading = std::make_shared<ControllerUploader>(std::move(controller));
    // If `make` yields null, the factory returns null and the controller runs with no uploader.
    // The adapter made above is then released with it.
    auto uploader = ANSUploader::make(std::move(queue), uploading);
    if (!uploader) return nullptr;
    uploading->attach(std::move(uploader));
    return uploading;
  };
}

}  // namespace kits
