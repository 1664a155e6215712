#pragma once
// CLSURLSession and its companions: one way to make URL sessions and tasks.
// With the platform's session classes registered ("NSURLSession", and
// "NSURLSessionConfiguration" answering
// backgroundSessionConfigurationWithIdentifier:) every call passes through
// to net::Session; otherwise a fallback runs each task as a net::Connection
// on the main run loop and reports with the same delegate calls.
//
// Redirects: every request made through these sessions carries the kit's
// credential headers (API key, developer token, installation id), so a
// session follows a redirect only when CLSURLSessionRedirectKeepsCredentials
// allows it, before its delegate is asked; any other redirect answer ends the
// task (pass-through and fallback alike).
//
// Threading: sessions and tasks may be used from any thread. Delegate calls
// run on the session's delegate queue. Fallback connections and download
// streams deliver on the main run loop (which must turn), and every task
// moves its callbacks onto its own serial queue at once; convenience
// completions run there. Pass-through completions run on the delegate queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/operation.h"
#include "platform/foundation/error.h"
#include "platform/foundation/url.h"
#include "platform/net/http.h"
#include "platform/net/session.h"

namespace kits {

class CLSURLSession;
class CLSURLSessionTask;

// The fallback's fields; a pass-through configuration carries the
// platform's own instead (`platform`). Of the fallback's fields only the
// additional headers affect requests.
class CLSURLSessionConfiguration {
 public:
  // The platform's default (or ephemeral) configuration when its session is
  // available, else a new fallback configuration.
  static std::shared_ptr<CLSURLSessionConfiguration> defaultSessionConfiguration();
  static std::shared_ptr<CLSURLSessionConfiguration> ephemeralSessionConfiguration();
  // The platform's background configuration; nullptr without the platform's session.
  static std::shared_ptr<CLSURLSessionConfiguration> backgroundSessionConfigurationWithIdentifier(
      const std::string& identifier);
  static std::shared_ptr<CLSURLSessionConfiguration> backgroundSessionConfiguration(const std::string& identifier) {
    return backgroundSessionConfigurationWithIdentifier(identifier);
  }

  // A copy carrying only the additional headers (and the platform configuration).
  std::shared_ptr<CLSURLSessionConfiguration> copy() const;

  bool sessionSendsLaunchEvents() const { return false; }
  void setSessionSendsLaunchEvents(bool) {}

  std::optional<platform::net::Configuration> platform;  // pass-through only
  std::shared_ptr<void> URLCache;
  platform::net::Headers HTTPAdditionalHeaders;
  unsigned HTTPCookieAcceptPolicy = 0;
  double timeoutIntervalForRequest = 0;
  double timeoutIntervalForResource = 0;
  bool allowsCellularAccess = false;
};

// Whether a task first sent as `sent` may follow a redirect to `next`: it
// stays on the same host (any case) and port, and a request sent over https
// stays on https. Any thread.
bool CLSURLSessionRedirectKeepsCredentials(const platform::net::Request& sent, const platform::net::Request& next);

// The delegate calls a session makes (the platform's names).
enum class CLSURLSessionDelegateCall { didBecomeInvalid, didReceiveChallenge, taskDidComplete, dataTaskDidReceiveResponse,
                                       dataTaskDidReceiveData, downloadTaskDidFinishDownloading,
                                       didFinishEventsForBackgroundSession, taskWillPerformHTTPRedirection };

class CLSURLSessionDelegate {
 public:
  virtual ~CLSURLSessionDelegate();
  // Whether the delegate answers the call; a declined call gets the default.
  virtual bool respondsTo(CLSURLSessionDelegateCall) const { return true; }

  virtual void URLSessionDidBecomeInvalidWithError(CLSURLSession&, std::optional<platform::foundation::Error>) {}
  // A background session's events after a relaunch for it (pass-through only).
  virtual void URLSessionDidFinishEventsForBackgroundURLSession(CLSURLSession&) {}
  // Default handling unless overridden.
  virtual void URLSessionDidReceiveChallenge(CLSURLSession&, const platform::net::Challenge&,
                                             platform::net::ChallengeHandler completion);
  virtual void URLSessionTaskDidCompleteWithError(CLSURLSession&, CLSURLSessionTask&,
                                                  std::optional<platform::foundation::Error>) {}
  // A redirect the task is about to follow (one the session allows, see
  // above): the completion gets the request to send next, or nullopt to stop
  // there (the redirect response then ends the task). Follows unless
  // overridden; the fallback follows every allowed redirect without asking.
  virtual void URLSessionTaskWillPerformHTTPRedirection(CLSURLSession&, CLSURLSessionTask&,
                                                        const platform::net::Response& response,
                                                        platform::net::Request newRequest,
                                                        std::function<void(std::optional<platform::net::Request>)> completion);
  // Allow unless overridden; the fallback ignores the answer.
  virtual void URLSessionDataTaskDidReceiveResponse(CLSURLSession&, CLSURLSessionTask&, const platform::net::Response&,
                                                    std::function<void(platform::net::ResponseDisposition)> completion);
  virtual void URLSessionDataTaskDidReceiveData(CLSURLSession&, CLSURLSessionTask&, const platform::net::Bytes&) {}
  // The file is removed once this returns.
  virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(CLSURLSession&, CLSURLSessionTask&,
                                                               const platform::foundation::Url&) {}
};

class CLSURLSessionTask : public std::enable_shared_from_this<CLSURLSessionTask> {
 public:
  enum class Kind { data, upload, download };
  virtual ~CLSURLSessionTask();

  virtual Kind kind() const = 0;
  virtual void resume() = 0;
  virtual void cancel() = 0;
  virtual std::optional<platform::net::Request> originalRequest() const = 0;
  virtual std::shared_ptr<const platform::net::Response> response() const = 0;
  virtual std::optional<platform::foundation::Error> error() const = 0;
  // The platform's task when passing through; nullptr in the fallback.
  virtual std::shared_ptr<platform::net::Task> platformTask() const { return nullptr; }

  // Passing through, it is handed to the platform's task at resume, and the
  // tasks listed or reported by the session carry the platform's.
  std::string taskDescription;
};

class CLSURLSession : public std::enable_shared_from_this<CLSURLSession> {
 public:
  using DataCompletion = platform::net::Session::DataCompletion;
  using DownloadCompletion = platform::net::Session::DownloadCompletion;
  using TaskList = std::vector<std::shared_ptr<CLSURLSessionTask>>;

  // A class named "NSURLSession" exists and "NSURLSessionConfiguration"
  // answers backgroundSessionConfigurationWithIdentifier:.
  static bool NSURLSessionShouldBeUsed();
  static std::shared_ptr<CLSURLSession> sessionWithConfiguration(
      const std::shared_ptr<CLSURLSessionConfiguration>& configuration);
  // Pass-through: the platform's session with the same three arguments.
  // Fallback: nullptr for a null configuration; a new default queue when a
  // delegate comes without one; a copy of the configuration.
  static std::shared_ptr<CLSURLSession> sessionWithConfiguration(
      const std::shared_ptr<CLSURLSessionConfiguration>& configuration, std::shared_ptr<CLSURLSessionDelegate> delegate,
      std::shared_ptr<platform::dispatch::OperationQueue> delegateQueue);
  // An operation queue named "CLSURLSession 0x..." running one operation at a time.
  static std::shared_ptr<platform::dispatch::OperationQueue> newDefaultDelegateQueue();

  virtual ~CLSURLSession();

  // Tasks are returned unstarted. A task with a completion does not tell the delegate.
  virtual std::shared_ptr<CLSURLSessionTask> dataTaskWithRequest(platform::net::Request request,
                                                                 DataCompletion completion = {}) = 0;
  virtual std::shared_ptr<CLSURLSessionTask> uploadTaskWithRequest(platform::net::Request request,
                                                                   const platform::foundation::Url& file,
                                                                   DataCompletion completion = {}) = 0;
  virtual std::shared_ptr<CLSURLSessionTask> downloadTaskWithRequest(platform::net::Request request,
                                                                     DownloadCompletion completion = {}) = 0;
  std::shared_ptr<CLSURLSessionTask> downloadTaskWithURL(const platform::foundation::Url& url) {
    return downloadTaskWithRequest(platform::net::Request(url));
  }
  // (data, upload, download) on the delegate queue.
  virtual void getTasksWithCompletionHandler(std::function<void(TaskList, TaskList, TaskList)> handler) = 0;
  virtual void invalidateAndCancel() = 0;
  virtual void finishTasksAndInvalidate() = 0;

  virtual std::shared_ptr<CLSURLSessionDelegate> delegate() const = 0;
  virtual std::shared_ptr<platform::dispatch::OperationQueue> delegateQueue() const = 0;
  virtual std::shared_ptr<CLSURLSessionConfiguration> configuration() const = 0;
  // The platform's session when passing through; nullptr in the fallback.
  virtual std::shared_ptr<platform::net::Session> platformSession() const { return nullptr; }

  std::string sessionDescription;
};

// Names of the fallback's private queues and of its download error.
inline constexpr const char* kCLSURLSessionQueueLabel = "com.divavozovid.URLSession";
inline constexpr const char* kCLSURLSessionTaskQueueLabel = "com.divavozovid.URLSessionTask";
inline constexpr std::string_view kCLSURLSessionDownloadTaskErrorDomain = "CLSURLSessionDownloadTaskError";

namespace detail {
std::shared_ptr<CLSURLSession> makeFallbackURLSession(std::shared_ptr<CLSURLSessionConfiguration> configuration,
                                                      std::shared_ptr<CLSURLSessionDelegate> delegate,
                                                      std::shared_ptr<platform::dispatch::OperationQueue> queue);
}  // namespace detail

}  // namespace kits
