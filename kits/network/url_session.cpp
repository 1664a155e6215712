// CLSURLSession: the availability test, the configurations, and the
// pass-through session over net::Session.
#include "kits/network/url_session.h"

#include "platform/foundation/value.h"
#include "platform/net/http.h"
#include "platform/runtime/runtime.h"

namespace kits {

namespace fd = platform::foundation;
namespace net = platform::net;
namespace rt = platform::rt;
namespace dispatch = platform::dispatch;

namespace {

// The first selector is also what NSURLSessionShouldBeUsed probes on the configuration class.
const rt::ClassSel<rt::Id(std::string)> urlSessionBackgroundConfigurationWithIdentifier{
    "backgroundSessionConfigurationWithIdentifier:"};
const rt::ClassSel<rt::Id(std::string)> urlSessionBackgroundConfiguration{"backgroundSessionConfiguration:"};

// The platform's configuration a wrapper configuration stands for.
net::Configuration urlSessionPlatformConfiguration(const CLSURLSessionConfiguration& configuration) {
  // A configuration made while the platform session was usable already holds the platform's
  // configuration. Otherwise a default one is built, and only HTTPAdditionalHeaders are carried
  // over.
  if (configuration.platform) return *configuration.platform;
  net::Configuration made = net::Configuration::default_config();
  for (const auto& field : configuration.HTTPAdditionalHeaders) made.http_additional_headers.add(field.name, field.value);
  return made;
}

class PassThroughTask final : public CLSURLSessionTask {
 public:
  PassThroughTask(std::shared_ptr<net::Task> task, Kind kind) : task_(std::move(task)), kind_(kind) {}
  Kind kind() const override { return kind_; }
  // The description travels with the platform's task from here on, so a
  // task listed or reported later carries it.
  void resume() override {
    // A description set on the wrapper before resume is copied onto the platform task; one set
    // after resume is not passed on.
    task_->task_description = taskDescription;
    task_->resume();
  }
  void cancel() override { task_->cancel(); }
  std::optional<net::Request> originalRequest() const override { return task_->original_request(); }
  std::shared_ptr<const net::Response> response() const override { return task_->response(); }
  std::optional<fd::Error> error() const override { return task_->error(); }
  std::shared_ptr<net::Task> platformTask() const override { return task_; }

 private:
  std::shared_ptr<net::Task> task_;
  Kind kind_;
};

// Any kind other than download or upload maps to data. Each call makes a new wrapper, so two
// callbacks for one platform task get distinct wrapper objects; compare them through
// platformTask().
std::shared_ptr<CLSURLSessionTask> urlSessionWrapTask(net::Task& task) {
  const auto kind = task.kind() == net::Task::Kind::download ? CLSURLSessionTask::Kind::download
                    : task.kind() == net::Task::Kind::upload ? CLSURLSessionTask::Kind::upload
                                                             : CLSURLSessionTask::Kind::data;
  auto wrapped = std::make_shared<PassThroughTask>(task.shared_from_this(), kind);
  // The wrapper starts with the platform task's current description.
  wrapped->taskDescription = task.task_description;
  return wrapped;
}

class PassThroughSession;

// The platform session's delegate: refuses the redirects that would take the
// credentials away, and forwards the calls the wrapper's delegate (if any)
// answers.
class PassThroughDelegate final : public net::SessionDelegate {
 public:
  explicit PassThroughDelegate(std::shared_ptr<CLSURLSessionDelegate> delegate) : delegate_(std::move(delegate)) {}
  // This link is weak because the wrapper session owns the platform session, which holds this
  // adapter; a strong link would form a cycle. It is set only after the wrapper exists.
  std::weak_ptr<CLSURLSession> owner;

  bool implements(net::Callback callback) const override {
    // Redirects are claimed even without a wrapper delegate, so the credential check runs for
    // every task.
    if (callback == net::Callback::task_redirect) return true;
    // Without a delegate, no other callback is claimed and the platform's defaults apply. The
    // callbacks below dereference delegate_ unchecked because they are only claimed when it
    // exists.
    if (!delegate_) return false;
    switch (callback) {
      case net::Callback::session_invalid: return delegate_->respondsTo(CLSURLSessionDelegateCall::didBecomeInvalid);
      case net::Callback::session_challenge: return delegate_->respondsTo(CLSURLSessionDelegateCall::didReceiveChallenge);
      case net::Callback::background_events_finished:
        return delegate_->respondsTo(CLSURLSessionDelegateCall::didFinishEventsForBackgroundSession);
      case net::Callback::task_complete: return delegate_->respondsTo(CLSURLSessionDelegateCall::taskDidComplete);
      case net::Callback::data_response:
        return delegate_->respondsTo(CLSURLSessionDelegateCall::dataTaskDidReceiveResponse);
      case net::Callback::data_received: return delegate_->respondsTo(CLSURLSessionDelegateCall::dataTaskDidReceiveData);
      case net::Callback::download_finished:
        return delegate_->respondsTo(CLSURLSessionDelegateCall::downloadTaskDidFinishDownloading);
      // Callbacks not listed above never reach the wrapper delegate.
      default: return false;
    }
  }
  void did_become_invalid(net::Session&, std::optional<fd::Error> error) override {
    // Once the wrapper session is gone, invalidation is dropped rather than forwarded.
    if (auto session = owner.lock()) delegate_->URLSessionDidBecomeInvalidWithError(*session, std::move(error));
  }
  void did_receive_challenge(net::Session&, const net::Challenge& challenge, net::ChallengeHandler handler) override {
    auto session = owner.lock();
    // If the wrapper is gone, the challenge is still answered, with default handling, so it is not
    // left pending.
    if (!session) return handler(net::AuthDisposition::perform_default, std::nullopt);
    delegate_->URLSessionDidReceiveChallenge(*session, challenge, std::move(handler));
  }
  void did_finish_events_for_background_session(net::Session&) override {
    if (auto session = owner.lock()) delegate_->URLSessionDidFinishEventsForBackgroundURLSession(*session);
  }
  void did_complete(net::Session&, net::Task& task, std::optional<fd::Error> error) override {
    if (auto session = owner.lock()) delegate_->URLSessionTaskDidCompleteWithError(*session, *urlSessionWrapTask(task), std::move(error));
  }
  void will_perform_redirection(net::Session&, net::Task& task, const net::Response& response, net::Request newRequest,
                                std::function<void(std::optional<net::Request>)> handler) override {
    const auto sent = task.original_request();
    if (!sent || !CLSURLSessionRedirectKeepsCredentials(*sent, newRequest)) return handler(std::nullopt);
    auto session = owner.lock();
    if (!session || !delegate_ || !delegate_->respondsTo(CLSURLSessionDelegateCall::taskWillPerformHTTPRedirection)) {
      // A redirect that passes the check goes on unchanged when no delegate asks to see it.
      return handler(std::move(newRequest));
    }
    delegate_->URLSessionTaskWillPerformHTTPRedirection(*session, *urlSessionWrapTask(task), response,
                                                        std::move(newRequest), std::move(handler));
  }
  void did_receive_response(net::Session&, net::DataTask& task, const net::Response& response,
                            std::function<void(net::ResponseDisposition)> handler) override {
    auto session = owner.lock();
    // If the wrapper is gone, the response is allowed so the task can continue.
    if (!session) return handler(net::ResponseDisposition::allow);
    delegate_->URLSessionDataTaskDidReceiveResponse(*session, *urlSessionWrapTask(task), response, std::move(handler));
  }
  void did_receive_data(net::Session&, net::DataTask& task, const net::Bytes& data) override {
    if (auto session = owner.lock()) delegate_->URLSessionDataTaskDidReceiveData(*session, *urlSessionWrapTask(task), data);
  }
  void did_finish_downloading(net::Session&, net::DownloadTask& task, const fd::Url& location) override {
    if (auto session = owner.lock()) {
      delegate_->URLSessionDownloadTaskDidFinishDownloadingToURL(*session, *urlSessionWrapTask(task), location);
    }
  }

 private:
  std::shared_ptr<CLSURLSessionDelegate> delegate_;
};

class PassThroughSession final : public CLSURLSession {
 public:
  PassThroughSession(std::shared_ptr<net::Session> session, std::shared_ptr<CLSURLSessionConfiguration> configuration,
                     std::shared_ptr<CLSURLSessionDelegate> delegate, std::shared_ptr<dispatch::OperationQueue> queue)
      : session_(std::move(session)), configuration_(std::move(configuration)), delegate_(std::move(delegate)),
        queue_(std::move(queue)) {}

  std::shared_ptr<CLSURLSessionTask> dataTaskWithRequest(net::Request request, DataCompletion completion) override {
    auto task = session_->data_task(std::move(request), std::move(completion));
    return task ? std::make_shared<PassThroughTask>(task, CLSURLSessionTask::Kind::data) : nullptr;
  }
  std::shared_ptr<CLSURLSessionTask> uploadTaskWithRequest(net::Request request, const fd::Url& file,
                                                           DataCompletion completion) override {
    auto task = session_->upload_task(std::move(request), file, std::move(completion));
    return task ? std::make_shared<PassThroughTask>(task, CLSURLSessionTask::Kind::upload) : nullptr;
  }
  std::shared_ptr<CLSURLSessionTask> downloadTaskWithRequest(net::Request request,
                                                             DownloadCompletion completion) override {
    auto task = session_->download_task(std::move(request), std::move(completion));
    return task ? std::make_shared<PassThroughTask>(task, CLSURLSessionTask::Kind::download) : nullptr;
  }
  void getTasksWithCompletionHandler(std::function<void(TaskList, TaskList, TaskList)> handler) override {
    session_->get_tasks([handler = std::move(handler)](std::vector<std::shared_ptr<net::DataTask>> data,
                                                        std::vector<std::shared_ptr<net::UploadTask>> uploads,
                                                        std::vector<std::shared_ptr<net::DownloadTask>> downloads) {
      TaskList d, u, l;
      for (auto& task : data) d.push_back(urlSessionWrapTask(*task));
      for (auto& task : uploads) u.push_back(urlSessionWrapTask(*task));
      for (auto& task : downloads) l.push_back(urlSessionWrapTask(*task));
      handler(std::move(d), std::move(u), std::move(l));
    });
  }
  void invalidateAndCancel() override { session_->invalidate_and_cancel(); }
  void finishTasksAndInvalidate() override { session_->finish_tasks_and_invalidate(); }
  // The delegate is held weakly, so this returns null once every other owner has released it.
  std::shared_ptr<CLSURLSessionDelegate> delegate() const override { return delegate_.lock(); }
  std::shared_ptr<dispatch::OperationQueue> delegateQueue() const override { return queue_; }
  std::shared_ptr<CLSURLSessionConfiguration> configuration() const override { return configuration_; }
  std::shared_ptr<net::Session> platformSession() const override { return session_; }

 private:
  std::shared_ptr<net::Session> session_;
  std::shared_ptr<CLSURLSessionConfiguration> configuration_;
  // The platform session holds the delegate until it is invalidated; the
  // delegate usually holds this wrapper.
  std::weak_ptr<CLSURLSessionDelegate> delegate_;
  std::shared_ptr<dispatch::OperationQueue> queue_;
};

}  // namespace

bool CLSURLSessionRedirectKeepsCredentials(const net::Request& sent, const net::Request& next) {
  // A request without a URL never keeps credentials.
  if (!sent.url || !next.url) return false;
  const bool sentHttps = net::iequals(sent.url->scheme().value_or(""), "https");
  const bool nextHttps = net::iequals(next.url->scheme().value_or(""), "https");
  const bool nextHttp = net::iequals(next.url->scheme().value_or(""), "http");
  // Going to https is always allowed; going to http is allowed only from a non-https request; any
  // other target scheme is refused. So http→https passes, while https→http and http→ftp fail.
  if (!nextHttps && (sentHttps || !nextHttp)) return false;
  const auto port = [](const fd::Url& url) {
    const std::string scheme = url.scheme().value_or("");
    return url.port().value_or(net::iequals(scheme, "https") ? 443 : net::iequals(scheme, "http") ? 80 : -1);
  };
  const auto sentHost = sent.url->host();
  const auto nextHost = next.url->host();
  // Hosts are compared ignoring case, and both URLs must have one.
  return sentHost && nextHost && net::iequals(*sentHost, *nextHost) && port(*sent.url) == port(*next.url);
}

CLSURLSessionDelegate::~CLSURLSessionDelegate() = default;

void CLSURLSessionDelegate::URLSessionDidReceiveChallenge(CLSURLSession&, const net::Challenge&,
                                                          net::ChallengeHandler completion) {
  // The base delegate leaves the challenge to the platform's default handling.
  completion(net::AuthDisposition::perform_default, std::nullopt);
}

void CLSURLSessionDelegate::URLSessionDataTaskDidReceiveResponse(CLSURLSession&, CLSURLSessionTask&,
                                                                 const net::Response&,
                                                                 std::function<void(net::ResponseDisposition)> completion) {
  // The base delegate lets every response through.
  completion(net::ResponseDisposition::allow);
}

void CLSURLSessionDelegate::URLSessionTaskWillPerformHTTPRedirection(
    CLSURLSession&, CLSURLSessionTask&, const net::Response&, net::Request newRequest,
    std::function<void(std::optional<net::Request>)> completion) {
  // The base delegate follows the redirect unchanged.
  completion(std::move(newRequest));
}

CLSURLSessionTask::~CLSURLSessionTask() = default;
CLSURLSession::~CLSURLSession() = default;

// ---- configurations -----------------------------------------------------------

std::shared_ptr<CLSURLSessionConfiguration> CLSURLSessionConfiguration::defaultSessionConfiguration() {
  auto made = std::make_shared<CLSURLSessionConfiguration>();
  // Without platform session support, the configuration carries no platform configuration, and the
  // session is built from HTTPAdditionalHeaders alone.
  if (CLSURLSession::NSURLSessionShouldBeUsed()) made->platform = net::Configuration::default_config();
  return made;
}

std::shared_ptr<CLSURLSessionConfiguration> CLSURLSessionConfiguration::ephemeralSessionConfiguration() {
  auto made = std::make_shared<CLSURLSessionConfiguration>();
  if (CLSURLSession::NSURLSessionShouldBeUsed()) made->platform = net::Configuration::ephemeral();
  return made;
}

std::shared_ptr<CLSURLSessionConfiguration> CLSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    const std::string& identifier) {
  // Background configurations exist only with the platform session. The result is nullptr when it
  // is unusable, when the class is missing, or when neither selector returns a configuration
  // object.
  if (!CLSURLSession::NSURLSessionShouldBeUsed()) return nullptr;
  rt::Class* cls = rt::Runtime::shared().find("NSURLSessionConfiguration");
  if (!cls) return nullptr;
  auto object = rt::send_if_responds(*cls, urlSessionBackgroundConfigurationWithIdentifier, identifier);
  // The second selector is tried only when the first yields no object.
  if (!object) object = rt::send_if_responds(*cls, urlSessionBackgroundConfiguration, identifier);
  auto platformObject = object ? std::dynamic_pointer_cast<net::ConfigurationObject>(*object) : nullptr;
  if (!platformObject) return nullptr;
  auto made = std::make_shared<CLSURLSessionConfiguration>();
  made->platform = platformObject->configuration;
  return made;
}

std::shared_ptr<CLSURLSessionConfiguration> CLSURLSessionConfiguration::copy() const {
  auto made = std::make_shared<CLSURLSessionConfiguration>();
  // The copy is a new object, so changing its fields later leaves the original untouched.
  made->platform = platform;
  made->HTTPAdditionalHeaders = HTTPAdditionalHeaders;
  return made;
}

// ---- sessions -----------------------------------------------------------------

bool CLSURLSession::NSURLSessionShouldBeUsed() {
  auto& runtime = rt::Runtime::shared();
  // The platform session is used only when both classes exist and the configuration class resolves
  // the background-configuration selector.
  if (!runtime.find("NSURLSession")) return false;
  rt::Class* configuration = runtime.find("NSURLSessionConfiguration");
  return configuration && configuration->resolve_class(urlSessionBackgroundConfigurationWithIdentifier.id);
}

std::shared_ptr<CLSURLSession> CLSURLSession::sessionWithConfiguration(
    const std::shared_ptr<CLSURLSessionConfiguration>& configuration) {
  return sessionWithConfiguration(configuration, nullptr, nullptr);
}

std::shared_ptr<CLSURLSession> CLSURLSession::sessionWithConfiguration(
    const std::shared_ptr<CLSURLSessionConfiguration>& configuration, std::shared_ptr<CLSURLSessionDelegate> delegate,
    std::shared_ptr<dispatch::OperationQueue> delegateQueue) {
  if (!configuration) return nullptr;
  if (!NSURLSessionShouldBeUsed()) {
    // The fallback session needs a queue for delegate calls, so a serial default queue is made
    // when a delegate comes without one.
    if (delegate && !delegateQueue) delegateQueue = newDefaultDelegateQueue();
    // A copy is passed, so later changes the caller makes to the configuration do not reach the
    // fallback session.
    return detail::makeFallbackURLSession(configuration->copy(), std::move(delegate), std::move(delegateQueue));
  }
  // The adapter is made even with a null delegate, so redirect checks still run.
  auto adapter = std::make_shared<PassThroughDelegate>(delegate);
  auto platformSession = net::Session::make(urlSessionPlatformConfiguration(*configuration), adapter, delegateQueue);
  // If the platform session cannot be made, no wrapper is returned.
  if (!platformSession) return nullptr;
  auto session = std::make_shared<PassThroughSession>(platformSession, configuration, std::move(delegate),
                                                      std::move(delegateQueue));
  // Callbacks that arrive before this line see an expired owner and take the default paths above.
  adapter->owner = session;
  return session;
}

std::shared_ptr<dispatch::OperationQueue> CLSURLSession::newDefaultDelegateQueue() {
  // This static's address serves only as a stable per-process text in the queue's name.
  static const char kClassAddress = 0;
  auto queue = std::make_shared<dispatch::OperationQueue>("CLSURLSession " + fd::pointer_text(&kClassAddress));
  // With one operation at a time, delegate calls on this queue run one after another.
  queue->set_max_concurrent(1);
  return queue;
}

}  // namespace kits
