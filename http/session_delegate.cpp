// The session delegate: stored override closures, the request table, and each
// URL session callback routed to its override or to the request's task
// delegate; task completion runs validations and the retrier.
#include "http/session_delegate.h"

#include "http/retry_wait.h"
#include "http/server_trust.h"
#include "http/session_manager.h"
#include "platform/foundation/notification.h"
#include "platform/os/process_info.h"

namespace Duvarel {

// Fields come from the DUVAREL_SESSION_CLOSURES list, one per override; the four stream-task
// closures are kept type-erased in std::any and typed again by castClosure below.
struct SessionDelegate::Closures {
#define DUVAREL_FIELD(Type, getter, setter) Type getter;
  DUVAREL_SESSION_CLOSURES(DUVAREL_FIELD)
#undef DUVAREL_FIELD
  std::any streamTaskReadClosed, streamTaskWriteClosed, streamTaskBetterRouteDiscovered, streamTaskDidBecomeInputStream;
};

// closures_ is made once here and not reset; every accessor dereferences it without a check.
SessionDelegate::SessionDelegate() : closures_(std::make_unique<Closures>()) {}
SessionDelegate::~SessionDelegate() = default;

// Each getter returns a copy taken under closuresLock_, so callers run the closure outside the
// lock and a concurrent setter cannot swap it mid-call.
#define DUVAREL_CLOSURE(Type, getter, setter)             \
  SessionDelegate::Type SessionDelegate::getter() const { \
    platform::MutexLock lk(closuresLock_);                \
    return closures_->getter;                             \
  }                                                       \
  void SessionDelegate::setter(Type closure) {            \
    platform::MutexLock lk(closuresLock_);                \
    closures_->getter = std::move(closure);               \
  }
DUVAREL_SESSION_CLOSURES(DUVAREL_CLOSURE)
#undef DUVAREL_CLOSURE

std::any SessionDelegate::storedStreamClosure(StreamClosure which) const {
  platform::MutexLock lk(closuresLock_);
  // An unlisted enumerator falls through to an empty any.
  switch (which) {
    case StreamClosure::readClosed: return closures_->streamTaskReadClosed;
    case StreamClosure::writeClosed: return closures_->streamTaskWriteClosed;
    case StreamClosure::betterRouteDiscovered: return closures_->streamTaskBetterRouteDiscovered;
    case StreamClosure::didBecomeInputStream: return closures_->streamTaskDidBecomeInputStream;
  }
  return {};
}

void SessionDelegate::setStoredStreamClosure(StreamClosure which, std::any value) {
  platform::MutexLock lk(closuresLock_);
  switch (which) {
    case StreamClosure::readClosed: closures_->streamTaskReadClosed = std::move(value); break;
    case StreamClosure::writeClosed: closures_->streamTaskWriteClosed = std::move(value); break;
    case StreamClosure::betterRouteDiscovered: closures_->streamTaskBetterRouteDiscovered = std::move(value); break;
    case StreamClosure::didBecomeInputStream: closures_->streamTaskDidBecomeInputStream = std::move(value); break;
  }
}

namespace {
// An empty any or one holding another type yields an empty closure, which callers read as not set.
template <class F>
F castClosure(const std::any& value) {
  if (const F* f = std::any_cast<F>(&value)) return *f;
  return nullptr;
}
// An empty closure is stored as an empty any, so a cleared override reads back as absent in
// implements().
template <class F>
std::any eraseClosure(F f) {
  return f ? std::any(std::move(f)) : std::any();
}
}  // namespace

// Generates a typed getter and setter pair over the type-erased storage for each stream closure.
#define DUVAREL_STREAM_CLOSURE(Type, getter, setter, which)                                              \
  SessionDelegate::Type SessionDelegate::getter() const { return castClosure<Type>(storedStreamClosure(which)); } \
  void SessionDelegate::setter(Type closure) { setStoredStreamClosure(which, eraseClosure(std::move(closure))); }
DUVAREL_STREAM_CLOSURE(StreamTaskReadClosed, streamTaskReadClosed, setStreamTaskReadClosed, StreamClosure::readClosed)
DUVAREL_STREAM_CLOSURE(StreamTaskWriteClosed, streamTaskWriteClosed, setStreamTaskWriteClosed, StreamClosure::writeClosed)
DUVAREL_STREAM_CLOSURE(StreamTaskBetterRouteDiscovered, streamTaskBetterRouteDiscovered,
                       setStreamTaskBetterRouteDiscovered, StreamClosure::betterRouteDiscovered)
DUVAREL_STREAM_CLOSURE(StreamTaskDidBecomeInputStream, streamTaskDidBecomeInputStream, setStreamTaskDidBecomeInputStream,
                       StreamClosure::didBecomeInputStream)
#undef DUVAREL_STREAM_CLOSURE

std::shared_ptr<RequestRetrier> SessionDelegate::retrier() const {
  // The retrier shares closuresLock_ with the closures; the returned shared copy stays usable
  // after the lock is released.
  platform::MutexLock lk(closuresLock_);
  return retrier_;
}
void SessionDelegate::setRetrier(std::shared_ptr<RequestRetrier> retrier) {
  platform::MutexLock lk(closuresLock_);
  retrier_ = std::move(retrier);
}
std::shared_ptr<SessionManager> SessionDelegate::sessionManager() const {
  platform::MutexLock lk(closuresLock_);
  // Weak: lock() gives nullptr once the manager is gone, and did_complete then completes the task
  // without validation or retry.
  return sessionManager_.lock();
}
void SessionDelegate::setSessionManager(std::weak_ptr<SessionManager> manager) {
  platform::MutexLock lk(closuresLock_);
  sessionManager_ = std::move(manager);
}

// Requests are keyed by the task's identifier as int64 and guarded by lock_, which is separate
// from closuresLock_.
std::shared_ptr<Request> SessionDelegate::requestForTask(const net::Task& task) const {
  platform::MutexLock lk(lock_);
  auto it = requests_.find(static_cast<std::int64_t>(task.identifier()));
  return it == requests_.end() ? nullptr : it->second;
}

void SessionDelegate::setRequestForTask(const net::Task& task, std::shared_ptr<Request> request) {
  platform::MutexLock lk(lock_);
  auto id = static_cast<std::int64_t>(task.identifier());
  // A null request erases the entry; otherwise it adds or replaces the task's request.
  if (request) requests_[id] = std::move(request);
  else requests_.erase(id);
}

std::size_t SessionDelegate::requestCount() const {
  platform::MutexLock lk(lock_);
  return requests_.size();
}

// ---- availability -----------------------------------------------------------------

bool SessionDelegate::implements(net::Callback callback) const {
  using C = net::Callback;
  // For the cases listed here a callback counts as implemented only when a closure of either form
  // is set; every callback not listed is reported as implemented.
  switch (callback) {
    case C::background_events_finished: return sessionDidFinishEventsForBackgroundURLSession() != nullptr;
    case C::session_invalid: return sessionDidBecomeInvalidWithError() != nullptr;
    case C::session_challenge:
      return sessionDidReceiveChallenge() != nullptr || sessionDidReceiveChallengeWithCompletion() != nullptr;
    case C::task_redirect:
      return taskWillPerformHTTPRedirection() != nullptr || taskWillPerformHTTPRedirectionWithCompletion() != nullptr;
    case C::data_response:
      return dataTaskDidReceiveResponse() != nullptr || dataTaskDidReceiveResponseWithCompletion() != nullptr;
    case C::stream_read_closed:
    case C::stream_write_closed:
    case C::stream_better_route:
    case C::stream_became_streams: {
      // Below OS major version 9 all four stream callbacks are reported regardless of the
      // closures.
      if (platform::os::ProcessInfo::shared().operating_system_version().major < 9) return true;
      if (callback == C::stream_read_closed) return streamTaskReadClosed() != nullptr;
      if (callback == C::stream_write_closed) return streamTaskWriteClosed() != nullptr;
      if (callback == C::stream_better_route) return streamTaskBetterRouteDiscovered() != nullptr;
      return streamTaskDidBecomeInputStream() != nullptr;
    }
    default: return true;
  }
}

// ---- session-level ----------------------------------------------------------------

void SessionDelegate::did_become_invalid(Session& session, std::optional<foundation::Error> error) {
  // The platform error is wrapped in Error; no error passes nullopt.
  if (auto f = sessionDidBecomeInvalidWithError()) f(session, error ? std::optional<Error>(Error(*error)) : std::nullopt);
}

void SessionDelegate::did_receive_challenge(Session& session, const net::Challenge& challenge,
                                            net::ChallengeHandler handler) {
  // A completion-form override owns the handler and must call it; nothing else runs.
  if (auto f = sessionDidReceiveChallengeWithCompletion()) return f(session, challenge, std::move(handler));
  // The default answer is perform_default with no credential; a synchronous override replaces it,
  // otherwise server-trust challenges go to the session's policy manager, whose nullopt keeps the
  // default.
  ChallengeAnswer answer{net::AuthDisposition::perform_default, std::nullopt};
  if (auto f = sessionDidReceiveChallenge()) {
    answer = f(session, challenge);
  } else if (challenge.space.authentication_method == net::auth_method_server_trust) {
    if (auto evaluated = evaluateServerTrust(session, challenge)) answer = std::move(*evaluated);
  }
  handler(answer.first, std::move(answer.second));
}

void SessionDelegate::did_finish_events_for_background_session(Session& session) {
  if (auto f = sessionDidFinishEventsForBackgroundURLSession()) f(session);
}

// ---- task-level -------------------------------------------------------------------

void SessionDelegate::will_perform_redirection(Session& session, Task& task, const net::Response& response,
                                               net::Request newRequest, RequestHandler handler) {
  // The completion form takes the handler; otherwise the new request is followed as is, unless a
  // synchronous override returns a replacement, nullopt included.
  if (auto f = taskWillPerformHTTPRedirectionWithCompletion()) return f(session, task, response, newRequest, std::move(handler));
  std::optional<net::Request> follow = std::move(newRequest);
  if (auto f = taskWillPerformHTTPRedirection()) follow = f(session, task, response, *follow);
  handler(std::move(follow));
}

void SessionDelegate::task_did_receive_challenge(Session& session, Task& task, const net::Challenge& challenge,
                                                 net::ChallengeHandler handler) {
  // Precedence: completion override, synchronous override, the request's task delegate, then the
  // session-level challenge path.
  if (auto f = taskDidReceiveChallengeWithCompletion()) return f(session, task, challenge, std::move(handler));
  if (auto f = taskDidReceiveChallenge()) {
    auto [disposition, credential] = f(session, task, challenge);
    return handler(disposition, std::move(credential));
  }
  if (auto request = requestForTask(task))
    return request->taskDelegate()->didReceiveChallenge(session, task, challenge, std::move(handler));
  did_receive_challenge(session, challenge, std::move(handler));
}

void SessionDelegate::need_new_body_stream(Session& session, Task& task, StreamHandler handler) {
  if (auto f = taskNeedNewBodyStreamWithCompletion()) return f(session, task, std::move(handler));
  if (auto f = taskNeedNewBodyStream()) return handler(f(session, task));
  if (auto request = requestForTask(task)) {
    auto hook = request->taskDelegate()->taskNeedNewBodyStream();
    // A task delegate without the hook answers nullptr.
    return handler(hook ? hook(session, task) : nullptr);
  }
  handler(nullptr);  // no stream: the task fails
}

void SessionDelegate::did_send_body_data(Session& session, Task& task, std::int64_t sent, std::int64_t totalSent,
                                         std::int64_t totalExpected) {
  // A set override takes all body progress; otherwise only an upload delegate gets it, and other
  // delegate kinds ignore it.
  if (auto f = taskDidSendBodyData()) return f(session, task, sent, totalSent, totalExpected);
  auto request = requestForTask(task);
  if (!request) return;
  if (auto upload = std::dynamic_pointer_cast<UploadTaskDelegate>(request->taskDelegate()))
    upload->didSendBodyData(session, task, sent, totalSent, totalExpected);
}

void SessionDelegate::did_finish_collecting_metrics(Session&, Task& task, const net::TaskMetrics& metrics) {
  // The metrics are copied into a new shared object handed to the task delegate.
  if (auto request = requestForTask(task)) request->taskDelegate()->setMetrics(std::make_shared<net::TaskMetrics>(metrics));
}

void SessionDelegate::did_complete(Session& session, Task& task, std::optional<foundation::Error> platformError) {
  std::optional<Error> error;
  if (platformError) error = Error(std::move(*platformError));
  auto request = requestForTask(task);
  auto manager = sessionManager();
  // Without a request or a live manager, validations and the retrier are skipped and the platform
  // error stands.
  if (!request || !manager) return completeTask(session, task, error);

  // Validations run before the delegate's error is read, so an error they leave there is seen; a
  // delegate error replaces the platform error.
  for (const auto& validation : request->validations()) validation();
  if (auto delegateError = request->taskDelegate()->error()) error = delegateError;

  auto retrier = this->retrier();
  // Only a failure with a retrier set goes on to the retry path; success or no retrier completes
  // now.
  if (!retrier || !error) return completeTask(session, task, error);

  // The session and task are held strongly for the asynchronous callbacks below, while the
  // delegate is held weakly so a pending retry does not keep it alive.
  std::weak_ptr<SessionDelegate> weakSelf = weak_from_this();
  auto sessionRef = std::static_pointer_cast<net::Session>(session.shared_from_this());
  auto taskRef = task.shared_from_this();
  // A cancel while the retrier decides or the delay runs completes the task
  // at once with the cancelled error.
  auto wait = RetryWait::begin(request, [weakSelf, sessionRef, taskRef, cancelled = request->cancelledError()] {
    // The cancelled error is taken when the wait begins; if the delegate is gone the cancel does
    // nothing.
    if (auto self = weakSelf.lock()) self->completeTask(*sessionRef, *taskRef, cancelled);
  });
  // A cancelled request is not made again: the retrier is not asked.
  if (!wait) return completeTask(session, task, request->cancelledError());

  // A copy of the final error is captured by value into the retrier callback and the delayed
  // block.
  Error decided = *error;
  // The retrier may answer on any thread and more than once; answer() and end() keep only the
  // first answer and the first ending.
  retrier->shouldRetry(manager, request, decided, [=](bool shouldRetry, double timeDelay) {
    if (!wait->answer()) return;  // a second answer is ignored
    auto self = weakSelf.lock();
    if (!self) return;
    if (!shouldRetry) {
      if (!wait->end()) return;  // cancelled while the retrier decided
      return self->completeTask(*sessionRef, *taskRef, decided);
    }
    // Example: an answer of (true, 2.0) schedules this block after a delay of 2.0 on the utility
    // queue; if a cancel settles the wait first, end() returns false there and the block stops.
    DispatchQueue::after(dispatch::Queue::global(dispatch::Qos::utility), timeDelay, [=] {
      auto strongSelf = weakSelf.lock();
      if (!strongSelf) return;
      if (!wait->end()) return;  // cancelled before the retry
      // The manager is read again since it may have gone during the delay.
      auto strongManager = strongSelf->sessionManager();
      // retry() enters the new task before resuming it; entering it again here
      // could follow its completion and leave a stale entry behind.
      if (strongManager && strongManager->retry(request)) return;
      // No manager or a failed retry completes with the cancelled error if the request was
      // cancelled meanwhile, otherwise with the decided error.
      strongSelf->completeTask(*sessionRef, *taskRef, request->isCancelled() ? request->cancelledError() : decided);
    });
  });
}

void SessionDelegate::completeTask(net::Session& session, net::Task& task, const std::optional<Error>& error) {
  // Order: the override, the task delegate, the notification, then removal from the table.
  if (auto f = taskDidComplete()) f(session, task, error);
  if (auto request = requestForTask(task)) request->taskDelegate()->didCompleteWithError(session, task, error);

  // The user info copies the response data: built only when someone listens.
  if (auto& center = foundation::NotificationCenter::default_center(); center.has_observers(Notification::Name::Task::didComplete)) {
    foundation::Dict info{{Notification::Key::task, foundation::Value::object(task.shared_from_this())}};
    // The request is still in the table here because the entry is removed only at the end.
    if (auto request = requestForTask(task)) {
      auto data = std::dynamic_pointer_cast<DataTaskDelegate>(request->taskDelegate());
      // Response data is attached only for data delegates that buffer it, not when they have a
      // data stream.
      if (data && !data->dataStream()) info.set(Notification::Key::responseData, foundation::Value(data->mutableData()));
    }
    center.post(foundation::Notification(Notification::Name::Task::didComplete, this, std::move(info)));
  }
  // Removed last so the lookups above still find the request; a later callback for this task finds
  // none.
  setRequestForTask(task, nullptr);
}

// ---- data tasks -------------------------------------------------------------------

void SessionDelegate::did_receive_response(Session& session, net::DataTask& task, const net::Response& response,
                                           DispositionHandler handler) {
  if (auto f = dataTaskDidReceiveResponseWithCompletion()) return f(session, task, response, std::move(handler));
  // Without overrides the response is allowed.
  auto disposition = net::ResponseDisposition::allow;
  if (auto f = dataTaskDidReceiveResponse()) disposition = f(session, task, response);
  handler(disposition);
}

void SessionDelegate::did_become_download_task(Session& session, net::DataTask& task, net::DownloadTask& download) {
  if (auto f = dataTaskDidBecomeDownloadTask()) return f(session, task, download);
  // The request is looked up by the download task's identifier, and its task delegate is replaced
  // by a download delegate for that task; with no request registered under it, nothing changes.
  if (auto request = requestForTask(download))
    request->setTaskDelegate(std::make_shared<DownloadTaskDelegate>(download.shared_from_this()));
}

void SessionDelegate::did_receive_data(Session& session, net::DataTask& task, const Bytes& data) {
  if (auto f = dataTaskDidReceiveData()) return f(session, task, data);
  auto request = requestForTask(task);
  if (!request) return;
  // Only a data delegate receives the bytes; other delegate kinds drop them.
  if (auto delegate = std::dynamic_pointer_cast<DataTaskDelegate>(request->taskDelegate()))
    delegate->didReceiveData(session, task, data);
}

void SessionDelegate::will_cache_response(Session& session, net::DataTask& task, net::CachedResponse proposed,
                                          CacheHandler handler) {
  // Precedence: completion override, synchronous override, the data delegate's hook; with none the
  // proposed response is passed back unchanged.
  if (auto f = dataTaskWillCacheResponseWithCompletion()) return f(session, task, proposed, std::move(handler));
  if (auto f = dataTaskWillCacheResponse()) return handler(f(session, task, proposed));
  if (auto request = requestForTask(task)) {
    if (auto delegate = std::dynamic_pointer_cast<DataTaskDelegate>(request->taskDelegate())) {
      if (auto hook = delegate->dataTaskWillCacheResponse()) return handler(hook(session, task, proposed));
    }
  }
  handler(std::move(proposed));
}

// ---- download tasks ---------------------------------------------------------------

void SessionDelegate::did_finish_downloading(Session& session, net::DownloadTask& task, const foundation::Url& location) {
  if (auto f = downloadTaskDidFinishDownloadingToURL()) return f(session, task, location);
  auto request = requestForTask(task);
  if (!request) return;
  // Only a download delegate is told of the file location.
  if (auto delegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(request->taskDelegate()))
    delegate->didFinishDownloading(session, task, location);
}

void SessionDelegate::did_write_data(Session& session, net::DownloadTask& task, std::int64_t written, std::int64_t total,
                                     std::int64_t expected) {
  if (auto f = downloadTaskDidWriteData()) return f(session, task, written, total, expected);
  auto request = requestForTask(task);
  if (!request) return;
  // Write progress goes only to a download delegate.
  if (auto delegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(request->taskDelegate()))
    delegate->didWriteData(session, task, written, total, expected);
}

void SessionDelegate::did_resume_at_offset(Session& session, net::DownloadTask& task, std::int64_t offset,
                                           std::int64_t expected) {
  if (auto f = downloadTaskDidResumeAtOffset()) return f(session, task, offset, expected);
  auto request = requestForTask(task);
  if (!request) return;
  auto delegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(request->taskDelegate());
  if (!delegate) return;
  // The delegate's own hook replaces the default progress update.
  if (auto hook = delegate->downloadTaskDidResumeAtOffset()) return hook(session, task, offset, expected);
  // Default: progress is set from the resume point, e.g. offset 400 and expected 1000 give 400 of
  // 1000 units done.
  auto progress = delegate->progress();
  progress->setTotalUnitCount(expected);
  progress->setCompletedUnitCount(offset);
}

// ---- stream tasks -----------------------------------------------------------------

void SessionDelegate::read_closed(Session& session, net::StreamTask& task) {
  // Stream callbacks go only to the overrides; no request or task delegate is involved.
  if (auto f = streamTaskReadClosed()) f(session, task);
}
void SessionDelegate::write_closed(Session& session, net::StreamTask& task) {
  if (auto f = streamTaskWriteClosed()) f(session, task);
}
void SessionDelegate::better_route_discovered(Session& session, net::StreamTask& task) {
  if (auto f = streamTaskBetterRouteDiscovered()) f(session, task);
}
void SessionDelegate::did_become_input_stream(Session& session, net::StreamTask& task,
                                              std::shared_ptr<foundation::InputStream> input,
                                              std::shared_ptr<foundation::OutputStream> output) {
  if (auto f = streamTaskDidBecomeInputStream()) f(session, task, std::move(input), std::move(output));
}

}  // namespace Duvarel
