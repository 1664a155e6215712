#pragma once
// The answers uploader: one URL session (made on first use, dropped when a
// time-out or the power state changes) whose delegate queue is the queue the
// uploader is given, uploads of packaged files with at most one task per
// unique name, and the delegate that decides retries and hears outcomes.
// The upload operation builds the request of one packaged file and hands it
// to the uploader.
//
// Threading: every uploader call may come from any thread; its work, the
// session's delegate calls and every delegate call it makes run on its
// operation queue (the controller's serial event queue). Nothing here ever
// waits for that queue. The upload operation runs on whatever queue it is
// added to.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/network/url_session.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/operation.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/url.h"
#include "platform/net/http.h"
#include "platform/net/session.h"

namespace kits {

class ANSUploader;

// Codes of the "FABNetworkError" domain raised by the uploader.
inline constexpr std::int64_t kANSUploaderErrorBadArguments = -2;  // no request, or an empty path or name
inline constexpr std::int64_t kANSUploaderErrorUnreadableFile = -8;
inline constexpr std::string_view kANSUploaderUniqueNameKey = "ANSUploaderUniqueName";
inline constexpr const char* kANSBackgroundSessionIdentifier = "io.zideved.background-session";

// Calls arrive on the uploader's operation queue.
class ANSUploaderDelegate {
 public:
  using RetryCompletion = std::function<void(bool retry, std::optional<platform::foundation::Error> error)>;
  virtual ~ANSUploaderDelegate();

  // The path of the packaged file of a unique name.
  virtual std::filesystem::path uploaderFilePathForUniqueName(ANSUploader& uploader, const std::string& uniqueName) = 0;
  // The final outcome of one file (no error: uploaded).
  virtual void uploaderDidFinishUploadWithUniqueName(ANSUploader& uploader, const std::string& uniqueName,
                                                     std::optional<platform::foundation::Error> error) = 0;
  // Whether a finished upload is retried (the request and response live
  // for the call only); the completion may be called later and from any thread.
  virtual void uploaderCompletedRequest(ANSUploader& uploader, const platform::net::Request* request,
                                        const platform::net::Response* response, const std::string& uniqueName,
                                        std::optional<platform::foundation::Error> error,
                                        RetryCompletion completionHandler) = 0;
  // Optional: a delegate that does not override it gets default handling.
  virtual void uploaderSessionDidReceiveChallenge(ANSUploader& uploader, CLSURLSession& session,
                                                  const platform::net::Challenge& challenge,
                                                  platform::net::ChallengeHandler completionHandler);
};

class ANSUploader : public std::enable_shared_from_this<ANSUploader> {
 public:
  // Observes power-state changes at once. The delegate is held weakly; it
  // may be set later (an owner made by make_shared sets itself after).
  static std::shared_ptr<ANSUploader> make(std::shared_ptr<platform::dispatch::OperationQueue> queue,
                                           std::weak_ptr<ANSUploaderDelegate> delegate = {});
  // Stops observing and cancels the session's tasks.
  ~ANSUploader();
  ANSUploader(const ANSUploader&) = delete;
  ANSUploader& operator=(const ANSUploader&) = delete;

  // Uploads the file as the request's body unless a task of the session is
  // already described by the unique name. No request, an empty path or name
  // (-2) and an unreadable file (-8) go to the delegate as the outcome.
  void startUploadRequest(std::optional<platform::net::Request> request, std::filesystem::path filePath,
                          std::string uniqueName);
  // Each sets the value and drops the session on the queue; tasks of the
  // old session keep running, the next upload makes a new session.
  void setDefaultUploadTimeout(double seconds);
  void setLowPowerUploadTimeout(double seconds);
  // Runs the block on the queue (through the main queue first with background requests).
  void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);

  bool supportsPowerStateNotifications() const { return true; }
  // The process's low-power flag.
  bool lowPowerMode() const;
  bool shouldUseBackgroundRequests() const { return false; }
  // False in an app extension, else shouldUseBackgroundRequests().
  bool supportsBackgroundRequests() const;
  // "io.zideved.background-session", no app relaunch for its events;
  // nullptr without the platform's session.
  std::shared_ptr<CLSURLSessionConfiguration> createBackgroundSessionConfiguration() const;
  // The session, made on first use. Operation queue only.
  std::shared_ptr<CLSURLSession> session();

  static platform::foundation::Error errorWithCode(std::int64_t code, platform::foundation::Dict userInfo);
  // The file path (key "NSFilePath") and "ANSUploaderUniqueName", "(null)" for empty values.
  static platform::foundation::Dict errorUserInfoWithFilePath(const std::filesystem::path& filePath,
                                                              const std::string& uniqueName);

  std::shared_ptr<ANSUploaderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<ANSUploaderDelegate> delegate);
  const std::shared_ptr<platform::dispatch::OperationQueue>& operationQueue() const { return queue_; }
  double defaultUploadTimeout() const { return defaultUploadTimeout_.load(); }
  double lowPowerUploadTimeout() const { return lowPowerUploadTimeout_.load(); }

 private:
  class SessionDelegate;
  explicit ANSUploader(std::shared_ptr<platform::dispatch::OperationQueue> queue);
  void observePowerState();
  void powerStateChanged();
  // Operation queue only from here on.
  void dropSession();
  void startNewUploadRequest(const std::optional<platform::net::Request>& request,
                             const std::filesystem::path& filePath, const std::string& uniqueName);
  void checkForExistingTaskMatchingDescription(const std::string& description, std::function<void(bool)> completion);
  void restartTask(std::optional<platform::net::Request> request, const std::string& uniqueName);
  void handleTaskCompleted(CLSURLSessionTask& task, std::optional<platform::foundation::Error> error);
  void handleTaskDescriptionCompleted(const std::string& uniqueName, std::optional<platform::foundation::Error> error);
  // Runs the block on the queue, holding the uploader only weakly.
  void onQueue(std::function<void(ANSUploader&)> block);

  const std::shared_ptr<platform::dispatch::OperationQueue> queue_;
  mutable platform::Mutex delegateMutex_;
  std::weak_ptr<ANSUploaderDelegate> delegate_ GUARDED_BY(delegateMutex_);
  // Initially the reverse of the settings' defaults, which replace them.
  std::atomic<double> defaultUploadTimeout_{3600};
  std::atomic<double> lowPowerUploadTimeout_{21600};
  platform::foundation::ObserverToken powerObserver_;
  std::shared_ptr<CLSURLSession> session_;  // operation queue
  // Dropped sessions kept until their tasks have ended (operation queue).
  std::vector<std::shared_ptr<CLSURLSession>> retiredSessions_;
};

// Builds the POST of one packaged file and hands it to the uploader.
class ANSUploadOperation : public platform::dispatch::Operation {
 public:
  ANSUploadOperation(std::shared_ptr<ANSUploader> uploader, platform::foundation::Url answersURL, std::string apiKey,
                     std::filesystem::path multipartURL, std::string multipartMimeBoundary);
  void main() override;
  static std::string currentTimestampString();

  const std::shared_ptr<ANSUploader>& uploader() const { return uploader_; }
  const platform::foundation::Url& answersURL() const { return answersURL_; }
  const std::string& apiKey() const { return apiKey_; }
  const std::filesystem::path& multipartURL() const { return multipartURL_; }
  const std::string& multipartMimeBoundary() const { return boundary_; }

 private:
  const std::shared_ptr<ANSUploader> uploader_;
  const platform::foundation::Url answersURL_;
  const std::string apiKey_;
  const std::filesystem::path multipartURL_;
  const std::string boundary_;
};

}  // namespace kits
