// The crash report upload client: the session, task starts with their
// descriptions, the blocking send, completions, restarts and trust.
#include "crash/reports/network_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "crash/capture/context.h"
#include "crash/capture/utilities.h"
#include "crash/reports/file_manager.h"
#include "kits/network/pinned_certificates.h"
#include "kits/network/response_handler.h"
#include "kits/selectors.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/console.h"
#include "platform/foundation/stream.h"
#include "platform/net/session.h"

namespace crash {

namespace fd = platform::foundation;
namespace net = platform::net;
namespace dispatch = platform::dispatch;

namespace {

// Writes the line to the console only in debug mode; otherwise the message is dropped.
void network_client_debug_line(const std::string& line) {
  if (kits::diviviDebugMode()) fd::console::log_line(line);
}

// The shortest restart delay: a "Retry-After" of 0, a fraction or a date
// already past would otherwise restart the upload at once, again and again.
constexpr double kNetworkClientMinimumRetryDelay = 2.0;

// An HTTP date (IMF-fixdate, the obsolete RFC 850 and asctime forms) as
// seconds since 1970, else nothing.
std::optional<double> network_client_http_date(const std::string& text) {
  // Tries each of the three HTTP date forms in turn, and the first that parses the whole text
  // wins.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Zero-initialised, so any field a format does not set (such as the weekday) is zero rather
    // than garbage when timegm reads it.
    struct tm parts {};
    const char* end = ::strptime(text.c_str(), format, &parts);
    // A format that stops before the end of the text, or fails, is skipped: trailing characters
    // mean the text is not in this form.
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC, which matches the GMT these formats carry, so the local time
    // zone never shifts the result.
    const time_t seconds = ::timegm(&parts);
    // timegm's -1 is its failure value, so that format is abandoned and the next is tried.
    if (seconds == static_cast<time_t>(-1)) continue;
    return static_cast<double>(seconds);
  }
  return std::nullopt;
}

// A regular file that opens for reading.
bool network_client_file_readable(const std::string& path) {
  struct stat info {};
  // Directories, sockets and missing paths fail here, before any open is attempted.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Opening is the real readability test, since permissions can refuse what stat allows; O_CLOEXEC
  // keeps the probe descriptor out of any exec'd child.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The session's delegate: forwards to the client while it lives, so the
// session (which holds its delegate until invalidated) does not keep the
// client alive.
class NetworkClientSessionDelegate final : public kits::CLSURLSessionDelegate {
 public:
  // Holds only a weak reference, so the session keeping this delegate does not keep the client
  // alive, and the client's destructor can still run and invalidate it.
  explicit NetworkClientSessionDelegate(std::weak_ptr<CLSNetworkClient> client) : client_(std::move(client)) {}

  // Names the five session calls this delegate handles; each of them is forwarded below.
  bool respondsTo(kits::CLSURLSessionDelegateCall call) const override {
    using Call = kits::CLSURLSessionDelegateCall;
    return call == Call::didBecomeInvalid || call == Call::didReceiveChallenge || call == Call::taskDidComplete ||
           call == Call::didFinishEventsForBackgroundSession || call == Call::taskWillPerformHTTPRedirection;
  }
  void URLSessionTaskWillPerformHTTPRedirection(kits::CLSURLSession& session, kits::CLSURLSessionTask& task,
                                                const net::Response& response, net::Request newRequest,
                                                std::function<void(std::optional<net::Request>)> completion) override {
    auto client = client_.lock();
    // With the client gone, the redirect is refused, so the task ends with the redirect answer
    // instead of following it unchecked.
    if (!client) return completion(std::nullopt);
    client->URLSessionTaskWillPerformHTTPRedirection(session, task, response, std::move(newRequest), std::move(completion));
  }
  void URLSessionDidBecomeInvalidWithError(kits::CLSURLSession& session, std::optional<fd::Error> error) override {
    if (auto client = client_.lock()) client->URLSessionDidBecomeInvalidWithError(session, std::move(error));
  }
  void URLSessionDidReceiveChallenge(kits::CLSURLSession& session, const net::Challenge& challenge,
                                     net::ChallengeHandler completion) override {
    auto client = client_.lock();
    // With the client gone, the challenge is cancelled rather than given default handling, so no
    // connection proceeds without the pinner.
    if (!client) return completion(net::AuthDisposition::cancel, std::nullopt);
    client->URLSessionDidReceiveChallenge(session, challenge, std::move(completion));
  }
  void URLSessionDidFinishEventsForBackgroundURLSession(kits::CLSURLSession& session) override {
    if (auto client = client_.lock()) client->URLSessionDidFinishEventsForBackgroundURLSession(session);
  }
  void URLSessionTaskDidCompleteWithError(kits::CLSURLSession& session, kits::CLSURLSessionTask& task,
                                          std::optional<fd::Error> error) override {
    if (auto client = client_.lock()) client->URLSessionTaskDidCompleteWithError(session, task, std::move(error));
  }

 private:
  // Locked on each call; an expired pointer turns every notification into a no-op or the refusal
  // shown above.
  std::weak_ptr<CLSNetworkClient> client_;
};

// The blocking send's session delegate: only redirects are asked, and one
// that drops the body or would take the credential headers elsewhere (see
// kits::CLSURLSessionRedirectKeepsCredentials) is not followed; one that
// keeps both reads the file anew.
class NetworkClientBlockingDelegate final : public net::SessionDelegate {
 public:
  NetworkClientBlockingDelegate(net::Request sent, std::string filePath)
      : sent_(std::move(sent)), filePath_(std::move(filePath)) {}
  bool implements(net::Callback callback) const override {
    // Only these two callbacks are claimed, so every other session event takes the session's
    // default behaviour.
    return callback == net::Callback::task_redirect || callback == net::Callback::task_body_stream;
  }
  void will_perform_redirection(net::Session&, net::Task&, const net::Response&, net::Request newRequest,
                                std::function<void(std::optional<net::Request>)> handler) override {
    // Both checks must pass: the credential headers must stay on an allowed destination, and the
    // method, and with it the body, must be kept.
    if (!kits::CLSURLSessionRedirectKeepsCredentials(sent_, newRequest) ||
        !CLSNetworkClient::redirectKeepsTheBody(sent_, newRequest)) {
      return handler(std::nullopt);
    }
    handler(std::move(newRequest));
  }
  void need_new_body_stream(net::Session&, net::Task&,
                            std::function<void(std::shared_ptr<fd::InputStream>)> handler) override {
    // Each request for a body gets a fresh stream opened on the file, because the stream already
    // sent has been consumed and cannot be replayed after a followed redirect.
    handler(fd::InputStream::from_file(std::filesystem::path(filePath_)));
  }

 private:
  const net::Request sent_;
  const std::string filePath_;
};

// Shared between the waiting thread and the task's completion, and held by a shared_ptr the
// completion captures, so an answer arriving after the wait has timed out still writes into live
// memory.
struct NetworkClientBlockingState {
  platform::Mutex mutex;
  std::condition_variable cv;
  bool done GUARDED_BY(mutex) = false;
  std::shared_ptr<const net::Response> response GUARDED_BY(mutex);
  std::optional<fd::Error> error GUARDED_BY(mutex);
};

// Sends the request on the calling thread and waits for its answer, or for
// the timeout and a second of grace, which cancels it (no response then). A
// session of its own, so that the redirect rule above applies.
std::shared_ptr<const net::Response> network_client_blocking_send(const net::Request& request,
                                                                  const std::string& filePath) {
  // A fresh session with the default configuration per send, carrying the blocking delegate, which
  // knows the original request and the file to reopen.
  auto session = net::Session::make(net::Configuration::default_config(),
                                    std::make_shared<NetworkClientBlockingDelegate>(request, filePath));
  if (!session) return nullptr;
  auto state = std::make_shared<NetworkClientBlockingState>();
  // The completion only stores the outcome and wakes the waiter; the body bytes are ignored, since
  // only the response is returned.
  auto task = session->data_task(request, [state](std::optional<net::Bytes>, std::shared_ptr<const net::Response> response,
                                                  std::optional<fd::Error> error) {
    {
      platform::MutexLock lock(state->mutex);
      state->response = std::move(response);
      state->error = std::move(error);
      state->done = true;
    }
    state->cv.notify_all();
  });
  // Without a task there is nothing to wait for; the session is torn down at once so it does not
  // linger.
  if (!task) {
    session->invalidate_and_cancel();
    return nullptr;
  }
  task->resume();
  platform::MutexLock lock(state->mutex);
  // Waits at most the request timeout plus one second (a 30 s timeout waits 31 s); the predicate
  // guards against spurious wakeups, and answered is false only if done never became true.
  const bool answered = state->cv.wait_for(lock.native(), std::chrono::duration<double>(request.timeout + 1.0), [&] {
    state->mutex.assert_held();
    return state->done;
  });
  // Taken while the lock is held; an answer arriving after the wait is not used.
  const std::shared_ptr<const net::Response> answer = state->error ? nullptr : state->response;
  lock.unlock();
  // On timeout the task is cancelled and the session invalidated with cancellation, and the caller
  // gets nullptr just as for a transport error.
  if (!answered) {
    task->cancel();
    session->invalidate_and_cancel();
    return nullptr;
  }
  // Lets the finished task wind down and then invalidates the session, so it releases its delegate
  // and does not outlive this call.
  session->finish_tasks_and_invalidate();
  return answer;
}

}  // namespace

CLSNetworkClientDelegate::~CLSNetworkClientDelegate() = default;

// Builds the error every unreadable-file refusal hands the delegate, carrying the offending path
// under "path" in its user info.
fd::Error CLSNetworkClientUnreadableFileError(const std::string& path) {
  fd::Error error;
  error.domain = std::string(kCLSNetworkErrorDomain);
  error.code = kCLSNetworkErrorFileUnreadable;
  error.user_info.set("path", fd::Value(path));
  return error;
}

// A tag defined only in this file: since code elsewhere cannot create one, the public constructor
// is reachable only through initWithQueue, which guarantees the client is owned by a shared_ptr,
// as weak_from_this requires.
struct CLSNetworkClient::Private {};

CLSNetworkClient::CLSNetworkClient(const Private&, std::shared_ptr<dispatch::OperationQueue> queue,
                                   std::shared_ptr<CLSFileManager> fileManager,
                                   std::weak_ptr<CLSNetworkClientDelegate> delegate)
    : operationQueue_(std::move(queue)), certPinner_(pinner()), delegate_(std::move(delegate)),
      fileManager_(std::move(fileManager)) {}

std::shared_ptr<CLSNetworkClient> CLSNetworkClient::initWithQueue(std::shared_ptr<dispatch::OperationQueue> queue,
                                                                  std::shared_ptr<CLSFileManager> fileManager,
                                                                  std::weak_ptr<CLSNetworkClientDelegate> delegate) {
  // The delegate is passed as a weak pointer, so the client never keeps it alive; it is stored
  // before the background question is asked.
  auto client = std::make_shared<CLSNetworkClient>(Private{}, std::move(queue), std::move(fileManager), delegate);
  // The background permission is asked once, here; with the delegate already gone it stays false
  // and only foreground uploads are used.
  if (auto strong = delegate.lock())
    client->setCanUseBackgroundSession(strong->networkClientCanUseBackgroundSessions(*client));
  // Logged once at creation, so a debug run shows why uploads will not use the background session.
  if (!client->supportsBackgroundRequests()) {
    network_client_debug_line(
        "[Divavozovid:Crash:Client] Background session uploading not supported, asynchronous uploading will be used");
  }
  return client;
}

CLSNetworkClient::~CLSNetworkClient() {
  // Cancels any running uploads and invalidates the session, so the session stops calling back
  // into a client that no longer exists.
  if (session_) session_->invalidateAndCancel();
}

std::shared_ptr<kits::FABCertificatePinner> CLSNetworkClient::pinner() {
  // The pinned set is parsed when a challenge first needs it, not at start.
  return std::make_shared<kits::FABCertificatePinner>(kits::FABCertificatePinner::FromSource{},
                                                      &kits::FABPinnedCertificates);
}

bool CLSNetworkClient::NSURLSessionAvailable() { return kits::CLSURLSession::NSURLSessionShouldBeUsed(); }

// Checked in this order on every call; the delegate's answer is consulted last, under the mutex.
bool CLSNetworkClient::supportsBackgroundRequests() const {
  if (CLSApplicationIsExtension()) return false;
  if (!NSURLSessionAvailable()) return false;
  return canUseBackgroundSession();
}

std::shared_ptr<kits::CLSURLSession> CLSNetworkClient::session() {
  platform::MutexLock lock(mutex_);
  if (session_) return session_;
  std::shared_ptr<kits::CLSURLSessionConfiguration> configuration;
  // Reads the flag directly because mutex_ is already held; the same three conditions as
  // supportsBackgroundRequests decide for a background configuration.
  if (CLSApplicationIsExtension() == false && NSURLSessionAvailable() && canUseBackgroundSession_) {
    configuration = kits::CLSURLSessionConfiguration::backgroundSessionConfiguration(kCLSNetworkClientBackgroundIdentifier);
    if (configuration) {
      // Launch events are switched off both on the wrapper and on the platform configuration it
      // carries, when that is present.
      configuration->setSessionSendsLaunchEvents(false);
      if (configuration->platform) configuration->platform->sends_launch_events = false;
    }
  }
  // Used when background sessions are not allowed, or when the background configuration could not
  // be made.
  if (!configuration) configuration = kits::CLSURLSessionConfiguration::defaultSessionConfiguration();
  std::shared_ptr<kits::CLSURLSession> made;
  if (configuration) {
    made = kits::CLSURLSession::sessionWithConfiguration(
        configuration, std::make_shared<NetworkClientSessionDelegate>(weak_from_this()), operationQueue_);
  }
  // Nothing is cached on failure, so the next caller tries to build the session again.
  if (!made) {
    fd::console::log_line("[Divavozovid:Crash:Client] Failed to initialize");
    return nullptr;
  }
  // Cached under the lock, so concurrent callers all share this single session.
  session_ = made;
  return session_;
}

void CLSNetworkClient::attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block) {
  // A missing block is ignored rather than invoked.
  if (!block) return;
  // With background requests the block is queued on the main operation queue, so it runs later and
  // never on the calling thread.
  if (supportsBackgroundRequests()) {
    dispatch::OperationQueue::main().add(std::move(block));
  } else {
    block();
  }
}

// An immediate upload skips the duplicate check entirely, and may start a second task for the same
// file.
void CLSNetworkClient::startUploadRequest(const net::Request& request, const std::string& filePath, bool immediately) {
  if (immediately) {
    startImmediateUploadRequest(request, filePath);
    return;
  }
  // The description doubles as the duplicate key and as the way back to the file at completion,
  // e.g. root "/r" and file "/r/a/b" give "a/b".
  const auto description = relativeTaskPathForAbsolutePath(filePath);
  if (!description) {
    // No description would name the file again at completion: refuse.
    tellDelegateOnQueue(filePath, CLSNetworkClientUnreadableFileError(filePath));
    return;
  }
  // A weak capture, so a client destroyed before the check finishes does not start an upload.
  std::weak_ptr<CLSNetworkClient> weak = weak_from_this();
  // The check runs on the work queue, and the start happens only when no data, upload or download
  // task already carries this description.
  checkForExistingTaskMatchingDescription(*description, [weak, request, filePath](bool found) {
    auto self = weak.lock();
    if (!self) return;
    if (found) {
      network_client_debug_line("[Divavozovid:Crash:Client] A task currently exists for this upload, skipping");
      return;
    }
    self->startNewUploadRequest(request, filePath);
  });
}

// When background requests are supported this is just a new task, so uploading stays asynchronous
// even when asked to be immediate.
void CLSNetworkClient::startImmediateUploadRequest(const net::Request& request, const std::string& filePath) {
  if (supportsBackgroundRequests()) {
    startNewUploadRequest(request, filePath);
    return;
  }
  // Checked before sending; an unreadable file only logs a warning here and the delegate is not
  // told.
  if (!network_client_file_readable(filePath)) {
    CLSSDKLogWarn("Error: file unreadable\n");
    return;
  }
  // The body is swapped for a stream on the file, so the report is read from disk while sending
  // rather than loaded whole.
  net::Request blocking = request;
  blocking.body.reset();
  blocking.body_stream = fd::InputStream::from_file(std::filesystem::path(filePath));
  // Blocks the calling thread until the answer arrives or the timeout plus grace passes; nullptr
  // stands for timeout, transport error or a session that could not be made.
  const auto response = network_client_blocking_send(blocking, filePath);
  // Only a success classification tells the delegate, with no error; every other outcome,
  // including a nullptr response, tells nobody.
  kits::FABNetworkResponseHandler::clientResponseType(response.get(), [&](unsigned type, int) {
    if (type == kits::kFABNetworkResponseSuccess) tellDelegate(filePath, std::nullopt);
  });
}

// Refuses before touching the session when the file is outside the root or cannot be read,
// reporting -2 to the delegate on the work queue.
void CLSNetworkClient::startNewUploadRequest(const net::Request& request, const std::string& filePath) {
  const auto description = relativeTaskPathForAbsolutePath(filePath);
  if (!description || !network_client_file_readable(filePath)) {
    tellDelegateOnQueue(filePath, CLSNetworkClientUnreadableFileError(filePath));
    return;
  }
  // With no session the upload is dropped silently and the delegate is not told.
  auto current = session();
  if (!current) return;
  // An upload from the file itself, which background sessions require, rather than from an
  // in-memory body.
  auto task = current->uploadTaskWithRequest(request, fd::Url::file(std::filesystem::path(filePath)));
  if (!task) return;
  // Set before resume, so a duplicate check or a completion that sees the task also sees its
  // description.
  task->taskDescription = *description;
  task->resume();
}

// With no file manager the root is empty, which makes every absolute path fail
// relativeTaskPathForAbsolutePath.
std::string CLSNetworkClient::rootPath() const {
  auto manager = fileManager();
  return manager ? manager->rootPath() : std::string();
}

// Joins root and description: root "/r" with "a/b" gives "/r/a/b".
std::optional<std::string> CLSNetworkClient::absolutePathForRelativeTaskPath(const std::string& relative) const {
  if (relative.empty()) return std::nullopt;
  return rootPath() + "/" + relative;
}

std::optional<std::string> CLSNetworkClient::relativeTaskPathForAbsolutePath(const std::string& absolute) const {
  const std::string root = rootPath();
  const std::string prefix = root + "/";
  // Rejects an empty root, a path equal to the root with or without its slash ("/r/" is no longer
  // than the prefix), and a sibling such as "/rx/a", which lacks the "/r/" prefix.
  if (root.empty() || absolute.size() <= prefix.size() || absolute.compare(0, prefix.size(), prefix) != 0) {
    CLSSDKLogWarn("Error: path '%s' is not at the root '%s'\n", absolute.c_str(), root.c_str());
    return std::nullopt;
  }
  return absolute.substr(prefix.size());
}

// Null entries are skipped, and a match needs the exact same description.
bool CLSNetworkClient::taskArrayHasTaskMatchingDescription(const TaskList& tasks, const std::string& description) {
  for (const auto& task : tasks) {
    if (task && task->taskDescription == description) return true;
  }
  return false;
}

void CLSNetworkClient::checkSessionForTasksMatchingDescription(const std::shared_ptr<kits::CLSURLSession>& session,
                                                               const std::string& description,
                                                               std::function<void(bool)> completion) {
  // With no session there can be no running task, so the handler hears false at once, on the
  // calling thread.
  if (!session) {
    completion(false);
    return;
  }
  // The answer arrives in the session's task listing callback, not before this call returns.
  session->getTasksWithCompletionHandler(
      [description, completion = std::move(completion)](TaskList data, TaskList uploads, TaskList downloads) {
        // A match in any of the three task kinds counts as a duplicate.
        completion(taskArrayHasTaskMatchingDescription(data, description) ||
                   taskArrayHasTaskMatchingDescription(uploads, description) ||
                   taskArrayHasTaskMatchingDescription(downloads, description));
      });
}

void CLSNetworkClient::checkForExistingTaskMatchingDescription(const std::string& description,
                                                               std::function<void(bool)> completion) {
  std::weak_ptr<CLSNetworkClient> weak = weak_from_this();
  // Runs on the work queue, so both the lookup and the session creation it may trigger happen
  // there.
  operationQueue_->add([weak, description, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->checkSessionForTasksMatchingDescription(self->session(), description, std::move(completion));
  });
}

// The block runs on the work queue after a delay of at least two seconds.
void CLSNetworkClient::runAfterRetryValueFromResponse(const net::Response* response, std::function<void()> block) {
  // The handler's value is taken first and is kept whenever the Retry-After header is absent or
  // does not parse as an HTTP date.
  double delay = kits::FABNetworkResponseHandler::retryValueForResponse(response);
  // A date is the time to restart at: the delay is the seconds until it.
  const auto header = response ? response->header_fields.get("Retry-After") : std::nullopt;
  if (const auto date = header ? network_client_http_date(*header) : std::nullopt) {
    // A date becomes the seconds left until it: a date 30 s ahead gives 30, and one 10 s past
    // gives -10.
    delay = *date - dispatch::Clock::current().now_since_1970();
  }
  // Any delay under two seconds becomes two, so -10, 0 or 0.5 all wait 2 s, preventing a tight
  // restart loop.
  CLSAddOperationAfter(operationQueue_, std::move(block), std::max(delay, kNetworkClientMinimumRetryDelay));
}

// A restart is a new task built from the same file and request; the old task itself is never
// resumed.
void CLSNetworkClient::restartTask(const std::shared_ptr<kits::CLSURLSessionTask>& task) {
  if (!task) return;
  const auto path = absolutePathForRelativeTaskPath(task->taskDescription);
  if (!path) return;
  // The task's original request is reused, or an empty request when the task has none;
  // startNewUploadRequest checks the file again before uploading.
  startNewUploadRequest(task->originalRequest().value_or(net::Request{}), *path);
}

// Completion first asks the response handler to classify the outcome, then either schedules a
// restart or reports to the delegate.
void CLSNetworkClient::handleTaskCompletedWithError(const std::shared_ptr<kits::CLSURLSessionTask>& task,
                                                    std::optional<fd::Error> error) {
  if (!task) return;
  // May be null after a transport error; the handler receives the raw pointer either way.
  const auto response = task->response();
  const net::Request original = task->originalRequest().value_or(net::Request{});
  kits::FABNetworkResponseHandler::handleCompletedResponse(
      response.get(), original, error, [&](bool retry, std::optional<fd::Error> classified) {
        if (retry) {
          std::weak_ptr<CLSNetworkClient> weak = weak_from_this();
          // The task is held strongly until the delay ends, so its description is still available;
          // the client is held weakly.
          runAfterRetryValueFromResponse(response.get(), [weak, task] {
            if (auto self = weak.lock()) self->restartTask(task);
          });
          return;
        }
        // The classified error, not the raw transport error, is what the delegate receives.
        handleTaskDescriptionCompletedWithError(task->taskDescription, std::move(classified));
      });
}

void CLSNetworkClient::handleTaskDescriptionCompletedWithError(const std::string& description,
                                                               std::optional<fd::Error> error) {
  // An empty description would resolve to the root itself: nobody is told.
  const auto path = absolutePathForRelativeTaskPath(description);
  if (!path) return;
  tellDelegate(*path, std::move(error));
}

// Invalidation is only logged in debug mode; session_ keeps pointing at the invalid session.
void CLSNetworkClient::URLSessionDidBecomeInvalidWithError(kits::CLSURLSession&, std::optional<fd::Error> error) {
  network_client_debug_line("[Divavozovid:Crash:Client] session became invalid: " +
                            (error ? error->description() : std::string("(null)")));
}

void CLSNetworkClient::URLSessionDidReceiveChallenge(kits::CLSURLSession&, const net::Challenge& challenge,
                                                     net::ChallengeHandler completion) {
  // Debug mode gives default trust handling and bypasses certificate pinning.
  if (kits::diviviDebugMode()) {
    completion(net::AuthDisposition::perform_default, std::nullopt);
    return;
  }
  // Outside debug mode the pinner alone decides the challenge.
  certPinner_->handleChallenge(challenge, completion);
}

void CLSNetworkClient::URLSessionDidFinishEventsForBackgroundURLSession(kits::CLSURLSession&) {
  // A copy taken under the mutex; with none stored, the line is logged and nothing runs.
  auto handler = backgroundCompletionHandler();
  if (!handler) {
    fd::console::log_line("[Divavozovid:Crash:Client] background callback is nil?");
    return;
  }
  // The stored handler runs on the main operation queue.
  dispatch::OperationQueue::main().add(std::move(handler));
  std::weak_ptr<CLSNetworkClient> weak = weak_from_this();
  // Cleared later on the work queue, after the handler has been queued, so it is not handed out
  // twice.
  operationQueue_->add([weak] {
    if (auto self = weak.lock()) self->setBackgroundCompletionHandler(nullptr);
  });
}

void CLSNetworkClient::URLSessionTaskDidCompleteWithError(kits::CLSURLSession&, kits::CLSURLSessionTask& task,
                                                          std::optional<fd::Error> error) {
  // Requires the task to be owned by a shared_ptr, so the restart path can hold it beyond this
  // call.
  handleTaskCompletedWithError(task.shared_from_this(), std::move(error));
}

// A POST redirected to a POST passes, and a POST turned into a GET fails.
bool CLSNetworkClient::redirectKeepsTheBody(const net::Request& sent, const net::Request& next) {
  // The platform keeps the method only when it keeps the body.
  return next.method == sent.method;
}

void CLSNetworkClient::URLSessionTaskWillPerformHTTPRedirection(kits::CLSURLSession&, kits::CLSURLSessionTask& task,
                                                                const net::Response& response, net::Request newRequest,
                                                                std::function<void(std::optional<net::Request>)> completion) {
  // A task without an original request compares against an empty request, so only a redirect whose
  // method matches that empty request's method is followed.
  const net::Request sent = task.originalRequest().value_or(net::Request{});
  // Followed unchanged; the session then asks for the new host's credentials and trust as usual.
  if (redirectKeepsTheBody(sent, newRequest)) return completion(std::move(newRequest));
  network_client_debug_line("[Divavozovid:Crash:Client] Not following a redirect that drops the report (" +
                            std::to_string(response.status.value_or(0)) + ")");
  // Refusing ends the task with the redirect response itself, which completion then classifies
  // like any other answer.
  completion(std::nullopt);
}

void CLSNetworkClient::tellDelegate(const std::string& path, std::optional<fd::Error> error) {
  // The delegate is locked under the mutex, but the call is made after that lock is released, so
  // the delegate may call back into the client.
  if (auto strong = delegate()) strong->networkClientDidFinishUploadWithPath(*this, path, std::move(error));
}

void CLSNetworkClient::tellDelegateOnQueue(const std::string& path, fd::Error error) {
  // The finish call is deferred to the work queue, so a caller starting an upload never hears of
  // its failure synchronously, and a client destroyed meanwhile reports nothing.
  std::weak_ptr<CLSNetworkClient> weak = weak_from_this();
  operationQueue_->add([weak, path, error = std::move(error)]() mutable {
    if (auto self = weak.lock()) self->tellDelegate(path, std::move(error));
  });
}

// Each accessor below takes mutex_ for its field alone, so the fields may be read and set from any
// thread.
std::shared_ptr<CLSNetworkClientDelegate> CLSNetworkClient::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_.lock();
}
void CLSNetworkClient::setDelegate(std::weak_ptr<CLSNetworkClientDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}
std::function<void()> CLSNetworkClient::backgroundCompletionHandler() const {
  platform::MutexLock lock(mutex_);
  return backgroundCompletionHandler_;
}
void CLSNetworkClient::setBackgroundCompletionHandler(std::function<void()> handler) {
  platform::MutexLock lock(mutex_);
  backgroundCompletionHandler_ = std::move(handler);
}
bool CLSNetworkClient::canUseBackgroundSession() const {
  platform::MutexLock lock(mutex_);
  return canUseBackgroundSession_;
}
void CLSNetworkClient::setCanUseBackgroundSession(bool on) {
  platform::MutexLock lock(mutex_);
  canUseBackgroundSession_ = on;
}
std::shared_ptr<CLSFileManager> CLSNetworkClient::fileManager() const {
  platform::MutexLock lock(mutex_);
  return fileManager_;
}
void CLSNetworkClient::setFileManager(std::shared_ptr<CLSFileManager> fileManager) {
  platform::MutexLock lock(mutex_);
  fileManager_ = std::move(fileManager);
}

}  // namespace crash
