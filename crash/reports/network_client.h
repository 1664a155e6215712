#pragma once
// CLSNetworkClient: the transport of packaged crash reports. A file goes up
// through a background URL session when background requests are supported,
// else through a foreground session; an urgent report without background
// sessions is one blocking send on the calling thread. Every task carries the
// file's path relative to the crash data root as its description, which
// de-duplicates uploads and names the file again at completion. Retryable
// outcomes restart after the server's delay, without limit.
//
// Threading: the session's delegate queue is the crash reporting work queue
// (`operationQueue`); task starts, restarts, completions and the delegate's
// finish calls run there, except the blocking send, which runs and reports on
// the thread that submitted it. Retry delays wait on the default global queue.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kits/network/certificate_pinner.h"
#include "kits/network/url_session.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/operation.h"
#include "platform/foundation/error.h"
#include "platform/net/http.h"

namespace crash {

class CLSFileManager;
class CLSNetworkClient;

inline constexpr std::string_view kCLSNetworkErrorDomain = "CLSNetworkError";
// The file could not be read when an upload task was to be made, or it lies
// outside the crash data root.
inline constexpr std::int64_t kCLSNetworkErrorFileUnreadable = -2;
inline constexpr const char* kCLSNetworkClientBackgroundIdentifier =
    "com.vidudur.divavozovid.ios.crash.background-session";

class CLSNetworkClientDelegate {
 public:
  virtual ~CLSNetworkClientDelegate();
  // Asked once, at the client's creation.
  virtual bool networkClientCanUseBackgroundSessions(CLSNetworkClient& client) = 0;
  // The upload of the file at `path` (absolute) has finished; no error on success.
  virtual void networkClientDidFinishUploadWithPath(CLSNetworkClient& client, const std::string& path,
                                                    std::optional<platform::foundation::Error> error) = 0;
};

class CLSNetworkClient : public std::enable_shared_from_this<CLSNetworkClient> {
 public:
  using TaskList = kits::CLSURLSession::TaskList;

  static std::shared_ptr<CLSNetworkClient> initWithQueue(std::shared_ptr<platform::dispatch::OperationQueue> queue,
                                                         std::shared_ptr<CLSFileManager> fileManager,
                                                         std::weak_ptr<CLSNetworkClientDelegate> delegate);
  // Cancels the session's tasks and invalidates it.
  ~CLSNetworkClient();

  // A pinner over the process-wide pinned set.
  static std::shared_ptr<kits::FABCertificatePinner> pinner();
  // The URL session wrapper's answer (the platform's session classes are present).
  static bool NSURLSessionAvailable();
  // Not in an app extension, a URL session available, and the delegate allowed it.
  bool supportsBackgroundRequests() const;

  // Made on first use and kept; nullptr (with its line) when it cannot be
  // made, and the next use tries again.
  std::shared_ptr<kits::CLSURLSession> session();

  // With background requests the block goes to the main operation queue;
  // otherwise it runs at once on the calling thread.
  void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);

  // `filePath` is absolute. Immediate: startImmediateUploadRequest. Otherwise
  // a task starts on the work queue unless one with the file's description
  // is running.
  void startUploadRequest(const platform::net::Request& request, const std::string& filePath, bool immediately);
  // With background requests a new task; otherwise the blocking send.
  void startImmediateUploadRequest(const platform::net::Request& request, const std::string& filePath);
  // An upload task from the file with its description, resumed; an
  // unreadable file, or one outside the root, tells the delegate -2 on the
  // work queue.
  void startNewUploadRequest(const platform::net::Request& request, const std::string& filePath);

  std::string rootPath() const;
  // root + "/" + description; nullopt for an empty description (it would
  // name the root itself).
  std::optional<std::string> absolutePathForRelativeTaskPath(const std::string& relative) const;
  // The path without root + "/"; nullopt (with its diagnostic line) for a
  // path outside the root or the root itself.
  std::optional<std::string> relativeTaskPathForAbsolutePath(const std::string& absolute) const;

  static bool taskArrayHasTaskMatchingDescription(const TaskList& tasks, const std::string& description);
  // The handler gets whether any data, upload or download task of the
  // session has the description (false without a session).
  void checkSessionForTasksMatchingDescription(const std::shared_ptr<kits::CLSURLSession>& session,
                                               const std::string& description,
                                               std::function<void(bool found)> completion);
  // On the work queue.
  void checkForExistingTaskMatchingDescription(const std::string& description,
                                               std::function<void(bool found)> completion);
  // After Retry-After (2 s when missing or negative), on the work queue.
  void runAfterRetryValueFromResponse(const platform::net::Response* response, std::function<void()> block);
  void restartTask(const std::shared_ptr<kits::CLSURLSessionTask>& task);
  void handleTaskCompletedWithError(const std::shared_ptr<kits::CLSURLSessionTask>& task,
                                    std::optional<platform::foundation::Error> error);
  void handleTaskDescriptionCompletedWithError(const std::string& description,
                                               std::optional<platform::foundation::Error> error);

  // Session delegate calls (work queue).
  void URLSessionDidBecomeInvalidWithError(kits::CLSURLSession& session, std::optional<platform::foundation::Error> error);
  void URLSessionDidReceiveChallenge(kits::CLSURLSession& session, const platform::net::Challenge& challenge,
                                     platform::net::ChallengeHandler completion);
  void URLSessionDidFinishEventsForBackgroundURLSession(kits::CLSURLSession& session);
  void URLSessionTaskDidCompleteWithError(kits::CLSURLSession& session, kits::CLSURLSessionTask& task,
                                          std::optional<platform::foundation::Error> error);
  // Follows a redirect that keeps the method, and with it the body (307,
  // 308); one that turns the upload into another method (301, 302, 303 to a
  // GET) is not followed, so the redirect answer ends the task and the file
  // stays in prepared. The session asks only about redirects that stay on
  // the report host over https (kits::CLSURLSessionRedirectKeepsCredentials);
  // it refuses the others itself, with the same outcome.
  void URLSessionTaskWillPerformHTTPRedirection(kits::CLSURLSession& session, kits::CLSURLSessionTask& task,
                                                const platform::net::Response& response,
                                                platform::net::Request newRequest,
                                                std::function<void(std::optional<platform::net::Request>)> completion);
  // Whether a redirect from `sent` to `next` still carries the body.
  static bool redirectKeepsTheBody(const platform::net::Request& sent, const platform::net::Request& next);

  std::shared_ptr<CLSNetworkClientDelegate> delegate() const;
  void setDelegate(std::weak_ptr<CLSNetworkClientDelegate> delegate);
  const std::shared_ptr<platform::dispatch::OperationQueue>& operationQueue() const { return operationQueue_; }
  const std::shared_ptr<kits::FABCertificatePinner>& certPinner() const { return certPinner_; }
  std::function<void()> backgroundCompletionHandler() const;
  void setBackgroundCompletionHandler(std::function<void()> handler);
  bool canUseBackgroundSession() const;
  void setCanUseBackgroundSession(bool on);
  std::shared_ptr<CLSFileManager> fileManager() const;
  void setFileManager(std::shared_ptr<CLSFileManager> fileManager);

  struct Private;
  CLSNetworkClient(const Private&, std::shared_ptr<platform::dispatch::OperationQueue> queue,
                   std::shared_ptr<CLSFileManager> fileManager, std::weak_ptr<CLSNetworkClientDelegate> delegate);

 private:
  void tellDelegate(const std::string& path, std::optional<platform::foundation::Error> error);
  void tellDelegateOnQueue(const std::string& path, platform::foundation::Error error);

  const std::shared_ptr<platform::dispatch::OperationQueue> operationQueue_;
  const std::shared_ptr<kits::FABCertificatePinner> certPinner_;
  mutable platform::Mutex mutex_;
  std::weak_ptr<CLSNetworkClientDelegate> delegate_ GUARDED_BY(mutex_);
  std::shared_ptr<CLSFileManager> fileManager_ GUARDED_BY(mutex_);
  std::shared_ptr<kits::CLSURLSession> session_ GUARDED_BY(mutex_);
  std::function<void()> backgroundCompletionHandler_ GUARDED_BY(mutex_);
  bool canUseBackgroundSession_ GUARDED_BY(mutex_) = false;
};

// The "CLSNetworkError" -2 error for the file.
platform::foundation::Error CLSNetworkClientUnreadableFileError(const std::string& path);

}  // namespace crash
