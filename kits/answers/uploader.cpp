// The answers uploader and the upload operation.
#include "kits/answers/uploader.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kits/answers/log_files.h"
#include "kits/answers/metadata.h"
#include "kits/answers/upload_request.h"
#include "kits/network/response_handler.h"
#include "platform/dispatch/queue.h"
#include "platform/os/process_info.h"

namespace kits {

namespace fd = platform::foundation;
namespace net = platform::net;
namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;

namespace {

// Every uploader message goes to the shared logger under the "ANSUploader" label.
void uploader_log(std::string_view message) { ANSLogger::sharedLogger().logWithLabel("ANSUploader", message); }

// Empty strings become "(null)", so the error user info never holds an empty path or name.
std::string uploader_or_null(const std::string& text) { return text.empty() ? std::string("(null)") : text; }

}  // namespace

ANSUploaderDelegate::~ANSUploaderDelegate() = default;

void ANSUploaderDelegate::uploaderSessionDidReceiveChallenge(ANSUploader&, CLSURLSession&, const net::Challenge&,
                                                            net::ChallengeHandler completionHandler) {
  completionHandler(net::AuthDisposition::perform_default, std::nullopt);
}

// The session's delegate. It holds the uploader weakly: the platform's
// session holds its delegate, and the uploader holds the session.
class ANSUploader::SessionDelegate final : public CLSURLSessionDelegate {
 public:
  explicit SessionDelegate(std::weak_ptr<ANSUploader> uploader) : uploader_(std::move(uploader)) {}

  // Only these three calls are reported as handled; other session delegate calls are not routed
  // here.
  bool respondsTo(CLSURLSessionDelegateCall call) const override {
    return call == CLSURLSessionDelegateCall::didBecomeInvalid ||
           call == CLSURLSessionDelegateCall::didReceiveChallenge || call == CLSURLSessionDelegateCall::taskDidComplete;
  }
  void URLSessionDidBecomeInvalidWithError(CLSURLSession& session, std::optional<fd::Error> error) override {
    auto uploader = uploader_.lock();
    if (!uploader) return;
    // A session the uploader dropped ends here once its tasks have; that is no error.
    auto& retired = uploader->retiredSessions_;
    // Matched by address, because the platform passes the session by reference while the uploader
    // holds shared pointers.
    const auto it = std::find_if(retired.begin(), retired.end(), [&](const auto& s) { return s.get() == &session; });
    if (it != retired.end()) {
      retired.erase(it);
      return;
    }
    uploader_log("Error: session has become invalid " + (error ? error->description() : std::string("(null)")));
  }
  void URLSessionDidReceiveChallenge(CLSURLSession& session, const net::Challenge& challenge,
                                     net::ChallengeHandler completion) override {
    auto uploader = uploader_.lock();
    auto delegate = uploader ? uploader->delegate() : nullptr;
    // With the uploader or its delegate gone, the challenge still gets the default answer.
    if (!delegate) {
      completion(net::AuthDisposition::perform_default, std::nullopt);
      return;
    }
    delegate->uploaderSessionDidReceiveChallenge(*uploader, session, challenge, std::move(completion));
  }
  void URLSessionTaskDidCompleteWithError(CLSURLSession&, CLSURLSessionTask& task,
                                          std::optional<fd::Error> error) override {
    // Completions that arrive after the uploader is gone are dropped.
    if (auto uploader = uploader_.lock()) uploader->handleTaskCompleted(task, std::move(error));
  }

 private:
  std::weak_ptr<ANSUploader> uploader_;
};

std::shared_ptr<ANSUploader> ANSUploader::make(std::shared_ptr<dispatch::OperationQueue> queue,
                                               std::weak_ptr<ANSUploaderDelegate> delegate) {
  // There is no uploader without a queue: all its work and the session's delegate calls run there.
  if (!queue) return nullptr;
  std::shared_ptr<ANSUploader> uploader(new ANSUploader(std::move(queue)));
  uploader->setDelegate(std::move(delegate));
  // Called only after the shared_ptr owns the uploader, because observePowerState uses
  // weak_from_this, which is empty inside the constructor.
  uploader->observePowerState();
  return uploader;
}

ANSUploader::ANSUploader(std::shared_ptr<dispatch::OperationQueue> queue) : queue_(std::move(queue)) {}

ANSUploader::~ANSUploader() {
  // Removing the observer ends power-state callbacks. invalidateAndCancel on the current session
  // and on each retired session stops their remaining tasks.
  powerObserver_.remove();
  if (session_) session_->invalidateAndCancel();
  for (const auto& retired : retiredSessions_) retired->invalidateAndCancel();
}

std::shared_ptr<ANSUploaderDelegate> ANSUploader::delegate() const {
  // Locked because delegate() and setDelegate may run on any thread. The weak pointer is turned
  // into a strong one so the delegate lives through the caller's use.
  platform::MutexLock lock(delegateMutex_);
  return delegate_.lock();
}

void ANSUploader::setDelegate(std::weak_ptr<ANSUploaderDelegate> delegate) {
  platform::MutexLock lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void ANSUploader::onQueue(std::function<void(ANSUploader&)> block) {
  std::weak_ptr<ANSUploader> weak = weak_from_this();
  // The block holds the uploader only weakly. Queued work therefore does not keep it alive, and
  // the work is skipped if the uploader is destroyed before it runs.
  queue_->add([weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

// ---- power state and session ----------------------------------------------------

void ANSUploader::observePowerState() {
  if (!supportsPowerStateNotifications()) return;
  std::weak_ptr<ANSUploader> weak = weak_from_this();
  // The notification is delivered on the operation queue, so powerStateChanged and the session
  // drop it causes run there like all other session work.
  powerObserver_ = fd::NotificationCenter::default_center().add_observer(
      this, platform::os::kPowerStateDidChangeNotification, nullptr, queue_.get(), [weak](const fd::Notification&) {
        if (auto self = weak.lock()) self->powerStateChanged();
      });
}

// Dropping the session makes the next session() read the low-power state again, which chooses its
// time-out and cellular access.
void ANSUploader::powerStateChanged() { dropSession(); }

bool ANSUploader::lowPowerMode() const { return platform::os::ProcessInfo::shared().low_power_mode_enabled(); }

bool ANSUploader::supportsBackgroundRequests() const {
  // App extensions never get background sessions; elsewhere the answer is whatever
  // shouldUseBackgroundRequests returns.
  if (ANSApplication::hostApplication().isExtension()) return false;
  return shouldUseBackgroundRequests();
}

std::shared_ptr<CLSURLSessionConfiguration> ANSUploader::createBackgroundSessionConfiguration() const {
  auto configuration = CLSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(kANSBackgroundSessionIdentifier);
  if (!configuration) return nullptr;
  // Launch events are turned off on both the wrapper and, when present, the platform
  // configuration.
  configuration->setSessionSendsLaunchEvents(false);
  if (configuration->platform) configuration->platform->sends_launch_events = false;
  return configuration;
}

void ANSUploader::setDefaultUploadTimeout(double seconds) {
  onQueue([seconds](ANSUploader& self) {
    // Atomic because the getters may be read from any thread. The session is dropped after the
    // store, so the next session() uses the new time-out.
    self.defaultUploadTimeout_.store(seconds);
    self.dropSession();
  });
}

void ANSUploader::setLowPowerUploadTimeout(double seconds) {
  onQueue([seconds](ANSUploader& self) {
    // Same order as for the default time-out: store, then drop.
    self.lowPowerUploadTimeout_.store(seconds);
    self.dropSession();
  });
}

void ANSUploader::dropSession() {
  if (!session_) return;
  // Its running tasks still report here; the platform's session is let go
  // once they have ended. A fallback session would stop reporting, so it is
  // only kept.
  if (session_->platformSession()) session_->finishTasksAndInvalidate();
  // Moved into retiredSessions_ so it stays alive until URLSessionDidBecomeInvalidWithError finds
  // and erases it. The reset leaves session_ empty for the next session() call.
  retiredSessions_.push_back(std::move(session_));
  session_.reset();
}

std::shared_ptr<CLSURLSession> ANSUploader::session() {
  if (session_) return session_;
  std::shared_ptr<CLSURLSessionConfiguration> configuration;
  // A background configuration is tried first. The default one is used when background requests
  // are not supported or the configuration cannot be made.
  if (supportsBackgroundRequests()) configuration = createBackgroundSessionConfiguration();
  if (!configuration) configuration = CLSURLSessionConfiguration::defaultSessionConfiguration();
  const bool lowPower = lowPowerMode();
  // Low power picks the low-power time-out and turns cellular access off. With the initial values,
  // that is 21600 seconds instead of 3600.
  const double timeout = lowPower ? lowPowerUploadTimeout_.load() : defaultUploadTimeout_.load();
  configuration->allowsCellularAccess = !lowPower;
  configuration->timeoutIntervalForResource = timeout;
  if (configuration->platform) {
    configuration->platform->allows_cellular_access = !lowPower;
    configuration->platform->timeout_for_resource = timeout;
  }
  // The session's delegate holds the uploader weakly. Its callbacks run on queue_, the same queue
  // where dropSession and retiredSessions_ are used.
  session_ = CLSURLSession::sessionWithConfiguration(
      configuration, std::make_shared<SessionDelegate>(weak_from_this()), queue_);
  return session_;
}

void ANSUploader::attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block) {
  if (!block) return;
  auto queue = queue_;
  // An empty block is ignored above. With background requests, the block passes through the main
  // queue before it is added to the operation queue; otherwise it is added directly.
  if (supportsBackgroundRequests()) {
    dispatch::Queue::main().async([queue, block = std::move(block)] { queue->add(block); });
    return;
  }
  queue->add(std::move(block));
}

// ---- errors ---------------------------------------------------------------------

fd::Error ANSUploader::errorWithCode(std::int64_t code, fd::Dict userInfo) {
  return fd::Error(std::string(kFABNetworkErrorDomain), code, std::move(userInfo));
}

fd::Dict ANSUploader::errorUserInfoWithFilePath(const fs::path& filePath, const std::string& uniqueName) {
  fd::Dict info;
  // An empty path gives "(null)" under the file-path key.
  info.set(std::string(fd::key_file_path), uploader_or_null(filePath.string()));
  info.set(std::string(kANSUploaderUniqueNameKey), uploader_or_null(uniqueName));
  return info;
}

// ---- uploads --------------------------------------------------------------------

void ANSUploader::startUploadRequest(std::optional<net::Request> request, fs::path filePath, std::string uniqueName) {
  // Everything runs on the operation queue: first a duplicate check against the session's tasks,
  // then a new upload only if no task matches.
  onQueue([request = std::move(request), filePath = std::move(filePath),
           uniqueName = std::move(uniqueName)](ANSUploader& self) {
    std::weak_ptr<ANSUploader> weak = self.weak_from_this();
    // The callback holds the uploader weakly and keeps its own copies of the request, path and
    // name, since it runs only when the session reports its tasks.
    self.checkForExistingTaskMatchingDescription(uniqueName, [weak, request, filePath, uniqueName](bool exists) {
      auto uploader = weak.lock();
      if (!uploader) return;
      if (exists) {
        uploader_log("A task currently exists for '" + uniqueName + "', skipping");
        return;
      }
      uploader->startNewUploadRequest(request, filePath, uniqueName);
    });
  });
}

void ANSUploader::checkForExistingTaskMatchingDescription(const std::string& description,
                                                          std::function<void(bool)> completion) {
  // Asking for the session creates one if none exists, so a dropped session is replaced before the
  // check. Without a session, nothing can match.
  auto current = session();
  if (!current) {
    completion(false);
    return;
  }
  current->getTasksWithCompletionHandler(
      [description, completion = std::move(completion)](CLSURLSession::TaskList data, CLSURLSession::TaskList uploads,
                                                        CLSURLSession::TaskList downloads) {
        const auto matches = [&](const CLSURLSession::TaskList& tasks) {
          return std::any_of(tasks.begin(), tasks.end(),
                             [&](const auto& task) { return task && task->taskDescription == description; });
        };
        // A task matches when its description equals the unique name in any of the three lists;
        // null tasks are skipped.
        completion(matches(uploads) || matches(data) || matches(downloads));
      });
}

void ANSUploader::startNewUploadRequest(const std::optional<net::Request>& request, const fs::path& filePath,
                                        const std::string& uniqueName) {
  std::optional<fd::Error> failure;
  // Argument checks come first, so an empty path reports -2 rather than -8. Only after they pass
  // is the file tested for read access.
  if (!request || filePath.empty() || uniqueName.empty()) {
    failure = errorWithCode(kANSUploaderErrorBadArguments, errorUserInfoWithFilePath(filePath, uniqueName));
  } else if (::access(filePath.c_str(), R_OK) != 0) {
    failure = errorWithCode(kANSUploaderErrorUnreadableFile, errorUserInfoWithFilePath(filePath, uniqueName));
  }
  if (failure) {
    // The failure is delivered on a later turn of the queue, never from inside this call, and
    // becomes the file's final outcome.
    onQueue([uniqueName, failure](ANSUploader& self) { self.handleTaskDescriptionCompleted(uniqueName, failure); });
    return;
  }
  auto current = session();
  auto task = current ? current->uploadTaskWithRequest(*request, fd::Url::file(filePath)) : nullptr;
  if (!task) return;
  // The description is set before resume, so the duplicate check and the completion handler can
  // find the task by its unique name.
  task->taskDescription = uniqueName;
  task->resume();
}

void ANSUploader::handleTaskCompleted(CLSURLSessionTask& task, std::optional<fd::Error> error) {
  auto delegate = this->delegate();
  if (!delegate) return;
  // The request is copied into an optional that the retry completion captures. A retry can then
  // resend it after the pointer given to the delegate is no longer valid.
  const std::optional<net::Request> request = task.originalRequest();
  const std::shared_ptr<const net::Response> response = task.response();
  const std::string uniqueName = task.taskDescription;
  std::weak_ptr<ANSUploader> weak = weak_from_this();
  delegate->uploaderCompletedRequest(
      *this, request ? &*request : nullptr, response.get(), uniqueName, std::move(error),
      [weak, request, uniqueName](bool retry, std::optional<fd::Error> answerError) {
        auto uploader = weak.lock();
        if (!uploader) return;
        // The completion may come from any thread, so both the retry and the final outcome are
        // moved back onto the operation queue.
        if (retry) {
          ANSLogger::sharedLogger().log("Retrying task with name " + uniqueName);
          // A retry goes through restartTask and startUploadRequest, so it passes the same
          // duplicate check as a first upload.
          uploader->onQueue([request, uniqueName](ANSUploader& self) { self.restartTask(request, uniqueName); });
          return;
        }
        uploader->onQueue([uniqueName, answerError](ANSUploader& self) {
          self.handleTaskDescriptionCompleted(uniqueName, answerError);
        });
      });
}

void ANSUploader::restartTask(std::optional<net::Request> request, const std::string& uniqueName) {
  auto delegate = this->delegate();
  // The path is asked of the delegate again. Without a delegate, the path is empty and the
  // restarted upload fails the argument check.
  const fs::path path = delegate ? delegate->uploaderFilePathForUniqueName(*this, uniqueName) : fs::path();
  startUploadRequest(std::move(request), path, uniqueName);
}

void ANSUploader::handleTaskDescriptionCompleted(const std::string& uniqueName, std::optional<fd::Error> error) {
  // With no delegate set, the outcome is dropped.
  if (auto delegate = this->delegate()) delegate->uploaderDidFinishUploadWithUniqueName(*this, uniqueName, std::move(error));
}

// ---- the upload operation ---------------------------------------------------------

ANSUploadOperation::ANSUploadOperation(std::shared_ptr<ANSUploader> uploader, fd::Url answersURL, std::string apiKey,
                                       fs::path multipartURL, std::string multipartMimeBoundary)
    : uploader_(std::move(uploader)), answersURL_(std::move(answersURL)), apiKey_(std::move(apiKey)),
      multipartURL_(std::move(multipartURL)), boundary_(std::move(multipartMimeBoundary)) {}

std::string ANSUploadOperation::currentTimestampString() { return ANSCurrentTimestampString(); }

void ANSUploadOperation::main() {
  auto request = ANSUploadRequest(answersURL_, apiKey_, multipartURL_, boundary_);
  // The unique name is the file's stem, so renaming the packaged file changes the name used for
  // duplicate checks and for looking up its path on retry.
  const std::string uniqueName = ANSUploadUniqueName(multipartURL_);
  ANSLogger::sharedLogger().log("Transmitting packaged events for '" + uniqueName + "'.");
  // Without an uploader, the operation only logs. The upload itself runs later on the uploader's
  // queue, not on this operation's queue.
  if (uploader_) uploader_->startUploadRequest(std::move(request), multipartURL_, uniqueName);
}

}  // namespace kits
