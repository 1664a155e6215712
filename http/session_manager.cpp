// The session manager: the shared manager and default headers (reset for
// tests), creation and binding to its session delegate, and every request
// factory, including the failed ones that carry their error to the handlers.
#include "http/session_manager.h"

#include "http/default_headers.h"
#include "http/retry_wait.h"
#include "platform/base/guarded_slot.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/uuid.h"

#include <mutex>
#include <optional>

namespace Duvarel {

namespace {
// Gives every manager its own serial queue, and the random UUID keeps the labels distinct between
// managers. The queue is passed to each task factory along with the session and the adapter.
dispatch::Queue makeManagerQueue() {
  return dispatch::Queue::serial("org.duvarel.session-manager." + foundation::Uuid::random().string());
}
// The global utility-priority queue on which the retrier is asked and the retry delay runs.
dispatch::Queue utilityQueue() { return dispatch::Queue::global(dispatch::Qos::utility); }
}  // namespace

namespace {
// The shared manager and the default headers, made on first use; a test reset
// drops both, so the next use reads the (new) device again. Never destroyed.
struct SessionManagerShared {
  std::optional<HTTPHeaders> headers;
  std::shared_ptr<SessionManager> manager;

  // Builds the headers on the first call after a reset and returns the stored ones after that.
  const HTTPHeaders& defaultHeaders() {
    if (!headers) headers = makeDefaultHeaders();
    return *headers;
  }
};

// A function-local static, so the slot is built on the first call whatever order other statics
// start in.
platform::GuardedSlot<SessionManagerShared>& sessionManagerShared() {
  static platform::GuardedSlot<SessionManagerShared> slot;
  return slot;
}
}  // namespace

// Managers already handed out by shared() keep living with their callers; only later calls build a
// new one.
void SessionManager::resetSharedForTesting() { sessionManagerShared().set({}); }

HTTPHeaders SessionManager::defaultHeaders() {
  // The lambda returns by value, so the caller gets its own copy of the headers rather than a
  // reference into the slot.
  return sessionManagerShared().update([](SessionManagerShared& s) { return s.defaultHeaders(); });
}

std::shared_ptr<SessionManager> SessionManager::shared() {
  return sessionManagerShared().update([](SessionManagerShared& s) {
    // The first call builds the manager from the default configuration plus every default header.
    // Later calls return the same manager until a test reset.
    if (!s.manager) {
      auto configuration = net::Configuration::default_config();
      // Copies each default header into the configuration's additional headers before the session
      // is built from it.
      for (const auto& [name, value] : s.defaultHeaders()) configuration.http_additional_headers.set(name, value);
      s.manager = init(std::move(configuration));
    }
    return s.manager;
  });
}

std::shared_ptr<SessionManager> SessionManager::init(net::Configuration configuration,
                                                     std::shared_ptr<SessionDelegate> delegate,
                                                     std::shared_ptr<ServerTrustPolicyManager> serverTrustPolicyManager) {
  return make<SessionManager>(std::move(configuration), std::move(delegate), std::move(serverTrustPolicyManager));
}

std::shared_ptr<SessionManager> SessionManager::initWithSession(
    std::shared_ptr<net::Session> session, std::shared_ptr<SessionDelegate> delegate,
    std::shared_ptr<ServerTrustPolicyManager> serverTrustPolicyManager) {
  // Returns null unless the session already reports this delegate. The cast picks the
  // net::SessionDelegate base so both pointers refer to the same subobject, which matters because
  // SessionDelegate has two bases.
  if (!session || !delegate || session->delegate() != static_cast<net::SessionDelegate*>(delegate.get())) return nullptr;
  return make<SessionManager>(std::move(session), std::move(delegate), std::move(serverTrustPolicyManager));
}

// session_ is built from delegate_ in this initializer list, which works only because delegate_ is
// declared before session_ and so is initialized first.
SessionManager::SessionManager(net::Configuration configuration, std::shared_ptr<SessionDelegate> delegate,
                               std::shared_ptr<ServerTrustPolicyManager> serverTrustPolicyManager)
    : queue_(makeManagerQueue()),
      delegate_(std::move(delegate)),
      session_(net::Session::make(std::move(configuration), delegate_)) {
  attachServerTrustPolicyManager(*session_, std::move(serverTrustPolicyManager));
}

SessionManager::SessionManager(std::shared_ptr<net::Session> session, std::shared_ptr<SessionDelegate> delegate,
                               std::shared_ptr<ServerTrustPolicyManager> serverTrustPolicyManager)
    : queue_(makeManagerQueue()), delegate_(std::move(delegate)), session_(std::move(session)) {
  attachServerTrustPolicyManager(*session_, std::move(serverTrustPolicyManager));
}

// Invalidates the session and cancels its outstanding tasks once the last owner lets go of the
// manager.
SessionManager::~SessionManager() { session_->invalidate_and_cancel(); }

// Uses weak_from_this, which is empty until a shared_ptr owns the manager, so this must run after
// construction rather than from a constructor.
void SessionManager::bind() {
  std::weak_ptr<SessionManager> weakSelf = weak_from_this();
  delegate_->setSessionManager(weakSelf);
  // Replaces any earlier closure for this event. It holds the manager weakly, so it does nothing
  // once the manager is gone, and the handler runs on the main queue.
  delegate_->setSessionDidFinishEventsForBackgroundURLSession([weakSelf](net::Session&) {
    auto self = weakSelf.lock();
    if (!self) return;
    dispatch::Queue::main().async([self] {
      // The handler is read when the main-queue block runs, not when the event arrives. It is
      // called after fieldsLock_ is released, because the getter returns a copy.
      if (auto handler = self->backgroundCompletionHandler()) handler();
    });
  });
}

// Each field read or write takes fieldsLock_ for that one step only. The task factories below read
// the adapter once per task they make, so a new adapter applies to later tasks and retries.
std::shared_ptr<RequestAdapter> SessionManager::adapter() const {
  platform::MutexLock lk(fieldsLock_);
  return adapter_;
}
void SessionManager::setAdapter(std::shared_ptr<RequestAdapter> adapter) {
  platform::MutexLock lk(fieldsLock_);
  adapter_ = std::move(adapter);
}
std::function<void()> SessionManager::backgroundCompletionHandler() const {
  platform::MutexLock lk(fieldsLock_);
  return backgroundCompletionHandler_;
}
void SessionManager::setBackgroundCompletionHandler(std::function<void()> handler) {
  platform::MutexLock lk(fieldsLock_);
  backgroundCompletionHandler_ = std::move(handler);
}

template <class R>
void SessionManager::finishTaskPath(const std::shared_ptr<R>& request, const std::shared_ptr<net::Task>& task) {
  delegate_->setRequestForTask(*task, request);  // registered before it may start
  // Without immediate start, the request is left for the caller to resume; it is already in the
  // table either way.
  if (startRequestsImmediately()) request->resume();
}

// ---- data -------------------------------------------------------------------------

std::shared_ptr<DataRequest> SessionManager::makeDataRequest(const URLConvertible& url, HTTPMethod method,
                                                             std::optional<Parameters> parameters,
                                                             const ParameterEncoding& encoding,
                                                             std::optional<HTTPHeaders> headers) {
  Expected<URLRequest> built = makeURLRequest(url, method, headers);
  // Building failed, so there is no URL request to keep. The failed request then has no original
  // task, and retry() returns false for it.
  if (!built) return SessionManager::makeFailedDataRequest(std::nullopt, built.error());
  Expected<URLRequest> encoded = encoding.encode(*built, parameters);
  // Encoding failed after building, so the unencoded request is kept as the failed request's
  // original task.
  if (!encoded) return SessionManager::makeFailedDataRequest(*built, encoded.error());
  return makeDataRequestWithURLRequest(*encoded);
}

std::shared_ptr<DataRequest> SessionManager::makeDataRequestWithURLRequest(const URLRequestConvertible& urlRequest) {
  Expected<URLRequest> converted = urlRequest.asURLRequest();
  if (!converted) return SessionManager::makeFailedDataRequest(std::nullopt, converted.error());
  // The requestable goes into the request as its original task, so retry() can ask it for a fresh
  // task later.
  auto requestable = std::make_shared<const DataRequest::Requestable>(std::move(converted).value());
  auto task = requestable->task(*session_, adapter(), queue_);
  // A failed task keeps the converted URL request in the failed request. If the error is an
  // AdaptError and a retrier is set, the retrier is then consulted.
  if (!task) return SessionManager::makeFailedDataRequest(requestable->urlRequest, task.error());
  auto request = std::make_shared<DataRequest>(session_, Request::RequestTask::data(requestable, *task));
  finishTaskPath(request, *task);
  return request;
}

std::shared_ptr<DataRequest> SessionManager::makeFailedDataRequest(std::optional<URLRequest> urlRequest,
                                                                   const Error& error) {
  std::shared_ptr<const TaskConvertible> requestable;
  if (urlRequest) requestable = std::make_shared<const DataRequest::Requestable>(std::move(*urlRequest));
  // The request stores the unwrapped error, while the AdaptError check below tests the error as it
  // was passed in.
  Error underlying = underlyingError(error);
  auto request = std::make_shared<DataRequest>(session_, Request::RequestTask::data(requestable, nullptr), underlying);
  // Only adapt errors are offered to the retrier, and only when one is set. The request is then
  // not resumed here, since consultRetrier resumes or retries it once the retrier answers.
  if (auto retrier = this->retrier(); retrier && error.is<AdaptError>()) {
    SessionManager::consultRetrier(retrier, request, underlying);
    return request;
  }
  if (startRequestsImmediately()) request->resume();
  return request;
}

// ---- download ---------------------------------------------------------------------

std::shared_ptr<DownloadRequest> SessionManager::makeDownloadRequest(const URLConvertible& url, HTTPMethod method,
                                                                     std::optional<Parameters> parameters,
                                                                     const ParameterEncoding& encoding,
                                                                     std::optional<HTTPHeaders> headers,
                                                                     DownloadDestination destination) {
  Expected<URLRequest> built = makeURLRequest(url, method, headers);
  if (!built) return SessionManager::makeFailedDownloadRequest(std::nullopt, std::move(destination), built.error());
  Expected<URLRequest> encoded = encoding.encode(*built, parameters);
  if (!encoded) return SessionManager::makeFailedDownloadRequest(std::nullopt, std::move(destination), encoded.error());
  return makeDownloadRequestWithURLRequest(*encoded, std::move(destination));
}

std::shared_ptr<DownloadRequest> SessionManager::makeDownloadRequestWithURLRequest(const URLRequestConvertible& urlRequest,
                                                                                   DownloadDestination destination) {
  Expected<URLRequest> converted = urlRequest.asURLRequest();
  if (!converted) return SessionManager::makeFailedDownloadRequest(std::nullopt, std::move(destination), converted.error());
  // Wraps the converted request as a Downloadable, so fresh and resumed downloads share one path.
  return SessionManager::makeDownloadRequestWithDownloadable(Downloadable::request(std::move(converted).value()),
                                                             std::move(destination));
}

std::shared_ptr<DownloadRequest> SessionManager::makeDownloadRequestResumingWithData(Bytes resumeData,
                                                                                     DownloadDestination destination) {
  // Resume data skips URL conversion; the bytes go straight into the Downloadable.
  return SessionManager::makeDownloadRequestWithDownloadable(Downloadable::resumeData(std::move(resumeData)),
                                                             std::move(destination));
}

std::shared_ptr<DownloadRequest> SessionManager::makeDownloadRequestWithDownloadable(const Downloadable& downloadable,
                                                                                     DownloadDestination destination) {
  // Copied into a shared const factory that becomes the request's original task, so retry() can
  // remake the download from it, including from resume data.
  auto factory = std::make_shared<const Downloadable>(downloadable);
  auto task = factory->task(*session_, adapter(), queue_);
  if (!task) return SessionManager::makeFailedDownloadRequest(downloadable, std::move(destination), task.error());
  auto request = std::make_shared<DownloadRequest>(session_, Request::RequestTask::download(factory, *task));
  // The destination is set before the request is entered and possibly started, so it is in place
  // whenever the download finishes. The cast relies on a DownloadRequest's task delegate being a
  // DownloadTaskDelegate.
  std::static_pointer_cast<DownloadTaskDelegate>(request->taskDelegate())->setDestination(std::move(destination));
  finishTaskPath(request, *task);
  return request;
}

std::shared_ptr<DownloadRequest> SessionManager::makeFailedDownloadRequest(std::optional<Downloadable> downloadable,
                                                                           DownloadDestination destination,
                                                                           const Error& error) {
  std::shared_ptr<const TaskConvertible> factory;
  if (downloadable) factory = std::make_shared<const Downloadable>(std::move(*downloadable));
  Error underlying = underlyingError(error);
  auto request = std::make_shared<DownloadRequest>(session_, Request::RequestTask::download(factory, nullptr), underlying);
  // Failed downloads get their destination too, so a later retry that succeeds has one.
  std::static_pointer_cast<DownloadTaskDelegate>(request->taskDelegate())->setDestination(std::move(destination));
  if (auto retrier = this->retrier(); retrier && error.is<AdaptError>()) {
    SessionManager::consultRetrier(retrier, request, underlying);
    return request;
  }
  if (startRequestsImmediately()) request->resume();
  return request;
}

// ---- upload -----------------------------------------------------------------------

std::shared_ptr<UploadRequest> SessionManager::makeFileUploadRequest(const foundation::Url& fileURL,
                                                                     const URLConvertible& url, HTTPMethod method,
                                                                     std::optional<HTTPHeaders> headers) {
  Expected<URLRequest> built = makeURLRequest(url, method, headers);
  if (!built) return SessionManager::makeFailedUploadRequest(std::nullopt, built.error());
  return makeFileUploadRequestWithURLRequest(fileURL, *built);
}

std::shared_ptr<UploadRequest> SessionManager::makeFileUploadRequestWithURLRequest(const foundation::Url& fileURL,
                                                                                   const URLRequestConvertible& urlRequest) {
  Expected<URLRequest> converted = urlRequest.asURLRequest();
  if (!converted) return SessionManager::makeFailedUploadRequest(std::nullopt, converted.error());
  // The file URL and the converted request travel together in the Uploadable, which later makes
  // the upload task.
  return SessionManager::makeUploadRequestWithUploadable(Uploadable::file(fileURL, std::move(converted).value()));
}

std::shared_ptr<UploadRequest> SessionManager::makeDataUploadRequest(Bytes data, const URLConvertible& url,
                                                                     HTTPMethod method, std::optional<HTTPHeaders> headers) {
  Expected<URLRequest> built = makeURLRequest(url, method, headers);
  if (!built) return SessionManager::makeFailedUploadRequest(std::nullopt, built.error());
  return makeDataUploadRequestWithURLRequest(std::move(data), *built);
}

std::shared_ptr<UploadRequest> SessionManager::makeDataUploadRequestWithURLRequest(Bytes data,
                                                                                   const URLRequestConvertible& urlRequest) {
  Expected<URLRequest> converted = urlRequest.asURLRequest();
  if (!converted) return SessionManager::makeFailedUploadRequest(std::nullopt, converted.error());
  return SessionManager::makeUploadRequestWithUploadable(Uploadable::data(std::move(data), std::move(converted).value()));
}

std::shared_ptr<UploadRequest> SessionManager::makeStreamUploadRequest(std::shared_ptr<foundation::InputStream> stream,
                                                                       const URLConvertible& url, HTTPMethod method,
                                                                       std::optional<HTTPHeaders> headers) {
  Expected<URLRequest> built = makeURLRequest(url, method, headers);
  if (!built) return SessionManager::makeFailedUploadRequest(std::nullopt, built.error());
  return makeStreamUploadRequestWithURLRequest(std::move(stream), *built);
}

std::shared_ptr<UploadRequest> SessionManager::makeStreamUploadRequestWithURLRequest(
    std::shared_ptr<foundation::InputStream> stream, const URLRequestConvertible& urlRequest) {
  Expected<URLRequest> converted = urlRequest.asURLRequest();
  if (!converted) return SessionManager::makeFailedUploadRequest(std::nullopt, converted.error());
  return SessionManager::makeUploadRequestWithUploadable(Uploadable::stream(std::move(stream), std::move(converted).value()));
}

std::shared_ptr<UploadRequest> SessionManager::makeUploadRequestWithUploadable(const Uploadable& uploadable) {
  auto factory = std::make_shared<const Uploadable>(uploadable);
  auto task = factory->task(*session_, adapter(), queue_);
  if (!task) return SessionManager::makeFailedUploadRequest(uploadable, task.error());
  auto request = std::make_shared<UploadRequest>(session_, Request::RequestTask::upload(factory, *task));
  // Stream uploads answer the session's request for a new body stream with the same stream object.
  // The closure holds a shared reference, which keeps the stream alive as long as the task
  // delegate keeps the closure.
  if (auto* s = std::get_if<Uploadable::Stream>(&factory->value)) {
    request->taskDelegate()->setTaskNeedNewBodyStream(
        [stream = s->stream](net::Session&, net::Task&) { return stream; });
  }
  finishTaskPath(request, *task);
  return request;
}

std::shared_ptr<UploadRequest> SessionManager::makeFailedUploadRequest(std::optional<Uploadable> uploadable,
                                                                       const Error& error) {
  std::shared_ptr<const TaskConvertible> factory;
  if (uploadable) factory = std::make_shared<const Uploadable>(std::move(*uploadable));
  Error underlying = underlyingError(error);
  auto request = std::make_shared<UploadRequest>(session_, Request::RequestTask::upload(factory, nullptr), underlying);
  if (auto retrier = this->retrier(); retrier && error.is<AdaptError>()) {
    SessionManager::consultRetrier(retrier, request, underlying);
    return request;
  }
  if (startRequestsImmediately()) request->resume();
  return request;
}

// ---- stream -----------------------------------------------------------------------

std::shared_ptr<StreamRequest> SessionManager::makeStreamRequest(const std::string& hostName, int port) {
  return SessionManager::makeStreamRequestWithStreamable(Streamable::stream(hostName, port));
}

std::shared_ptr<StreamRequest> SessionManager::makeStreamRequestWithNetService(const NetService& netService) {
  return SessionManager::makeStreamRequestWithStreamable(Streamable::netService(netService));
}

std::shared_ptr<StreamRequest> SessionManager::makeStreamRequestWithStreamable(const Streamable& streamable) {
  auto factory = std::make_shared<const Streamable>(streamable);
  auto task = factory->task(*session_, adapter(), queue_);
  if (!task) {
    // Kept as thrown, never offered to the retrier, never registered.
    auto request = std::make_shared<StreamRequest>(session_, Request::RequestTask::stream(nullptr, nullptr), task.error());
    if (startRequestsImmediately()) request->resume();
    return request;
  }
  auto request = std::make_shared<StreamRequest>(session_, Request::RequestTask::stream(factory, *task));
  finishTaskPath(request, *task);
  return request;
}

// ---- retry ------------------------------------------------------------------------

bool SessionManager::retry(const std::shared_ptr<Request>& request) {
  // originalTask is the factory kept at creation. A request that failed before it had a URL
  // request has none, and a cancelled request is never remade.
  auto original = request->originalTask();
  if (!original || request->isCancelled()) return false;
  // Made with the current adapter, so an adapter changed since the first attempt applies to the
  // retry.
  auto task = original->task(*session_, adapter(), queue_);
  if (!task) {
    // The new task's failure replaces the request's error; the caller sees false and decides what
    // follows.
    request->taskDelegate()->setError(underlyingError(task.error()));
    return false;
  }
  // The replaced task's entry is cleared, so the request is found only under the new task's
  // identifier.
  if (auto old = request->task()) delegate_->setRequestForTask(*old, nullptr);
  request->taskDelegate()->setTask(*task);
  // The count, the start time and the cleared end time all describe the new attempt from here on.
  request->incrementRetryCount();
  request->setStartTime(dispatch::absolute_time());
  request->setEndTime(std::nullopt);
  // Registered before it starts: a task that fails at once would otherwise
  // complete before its caller enters it, and the request would never finish.
  delegate_->setRequestForTask(**task, request);
  // A cancel while the task was made found the old one: this one goes too,
  // completing with the cancelled error instead of being sent.
  if (request->isCancelled()) (*task)->cancel();
  else (*task)->resume();
  return true;
}

void SessionManager::consultRetrier(const std::shared_ptr<RequestRetrier>& retrier,
                                    const std::shared_ptr<Request>& request, const Error& error) {
  std::weak_ptr<SessionManager> weakSelf = weak_from_this();
  // A cancel while the retrier decides or the delay runs delivers the
  // cancelled error at once; the wait then ends without a retry.
  std::weak_ptr<Request> weakRequest = request;
  // Sets the cancelled error before unsuspending the task delegate's queue, so anything queued
  // there runs with that error. A request already gone is skipped.
  auto deliverCancelled = [weakRequest] {
    auto cancelled = weakRequest.lock();
    if (!cancelled) return;
    auto delegate = cancelled->taskDelegate();
    delegate->setError(cancelled->cancelledError());
    delegate->queue().set_suspended(false);
  };
  auto wait = RetryWait::begin(request, deliverCancelled);
  // If no wait begins, nothing is offered to the retrier and the cancelled error is delivered at
  // once.
  if (!wait) return deliverCancelled();
  // The retrier is asked off the caller's thread. The request is held strongly for the wait, and
  // the manager only weakly, so the wait does not keep the manager alive.
  utilityQueue().async([weakSelf, retrier, request, error, wait] {
    auto self = weakSelf.lock();
    if (!self) return;
    // Only the first answer passes wait->answer(). Each later step locks the manager again and
    // stops quietly if it is gone.
    retrier->shouldRetry(self, request, error, [weakSelf, request, wait](bool shouldRetry, double timeDelay) {
      if (!wait->answer()) return;  // a second answer is ignored
      auto manager = weakSelf.lock();
      if (!manager) return;
      if (!shouldRetry) {
        if (!wait->end()) return;  // cancelled while the retrier decided
        // Declined: the failed request is resumed like any other failed request when immediate
        // start is on.
        if (manager->startRequestsImmediately()) request->resume();
        return;
      }
      // The strong reference is dropped before the delay, so the manager can be destroyed while
      // the timer runs; the delayed block locks it again.
      manager.reset();
      DispatchQueue::after(utilityQueue(), timeDelay, [weakSelf, request, wait] {
        auto later = weakSelf.lock();
        if (!later) return;
        if (!wait->end()) return;                           // cancelled during the delay
        if (later->SessionManager::retry(request)) return;  // entered by retry() before it resumed
        if (request->isCancelled()) {
          // Cancelled while the task was to be made: nothing was made.
          request->taskDelegate()->setError(request->cancelledError());
          request->taskDelegate()->queue().set_suspended(false);
          return;
        }
        // Otherwise the retry could not be made, for instance because task creation failed and
        // retry() stored that error. The request is resumed to finish with it.
        if (later->startRequestsImmediately()) request->resume();
      });
    });
  });
}

}  // namespace Duvarel
