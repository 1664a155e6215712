// Request and its four kinds: task and delegate access, resume/suspend/cancel
// with lifecycle notifications, credentials, the debug and curl descriptions,
// and the task factories run on the manager's queue after the adapter.
#include "http/request.h"

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/utf8_check.h"

namespace Duvarel {

// ---- Request ----------------------------------------------------------------------

Request::Request(std::shared_ptr<net::Session> session, RequestTask requestTask, std::optional<Error> error)
    : session_(std::move(session)), originalTask_(std::move(requestTask.factory)), timing_(std::make_shared<Timing>()) {
  // The delegate class follows the task kind; stream tasks get the base TaskDelegate.
  switch (requestTask.kind) {
    case RequestTask::Kind::data: taskDelegate_ = std::make_shared<DataTaskDelegate>(std::move(requestTask.task)); break;
    case RequestTask::Kind::download:
      taskDelegate_ = std::make_shared<DownloadTaskDelegate>(std::move(requestTask.task));
      break;
    case RequestTask::Kind::upload: taskDelegate_ = std::make_shared<UploadTaskDelegate>(std::move(requestTask.task)); break;
    case RequestTask::Kind::stream: taskDelegate_ = std::make_shared<TaskDelegate>(std::move(requestTask.task)); break;
  }
  // The construction error, possibly none, is stored on the delegate.
  taskDelegate_->setError(std::move(error));
  // The first operation queued on the delegate queue records the end time; it captures the shared
  // timing block, not this, so it can run after the Request is gone.
  taskDelegate_->queue().add([timing = timing_] {
    platform::MutexLock lk(timing->m);
    timing->end = dispatch::absolute_time();
  });
}

Request::~Request() = default;

std::shared_ptr<TaskDelegate> Request::taskDelegate() const {
  // The lock covers only the pointer copy; callers use the returned delegate without holding it.
  platform::MutexLock lk(taskDelegateLock_);
  return taskDelegate_;
}
void Request::setTaskDelegate(std::shared_ptr<TaskDelegate> delegate) {
  platform::MutexLock lk(taskDelegateLock_);
  taskDelegate_ = std::move(delegate);
}

std::shared_ptr<net::Task> Request::task() const {
  auto delegate = taskDelegate();  // taskDelegateLock released before the task lock is taken
  return delegate->task();
}

// No task means no request here; the subclasses fall back to the request stored in their original
// task.
std::optional<URLRequest> Request::request() const {
  auto t = task();
  if (!t) return std::nullopt;
  return t->original_request();
}

std::shared_ptr<const net::Response> Request::response() const {
  auto t = task();
  if (!t) return nullptr;
  auto r = t->response();
  // A response without a status code counts as none.
  if (!r || !r->status) return nullptr;
  return r;
}

Request& Request::authenticate(const std::string& user, const std::string& password,
                               net::Credential::Persistence persistence) {
  return authenticate(net::Credential::for_user(user, password, persistence));
}
Request& Request::authenticate(net::Credential credential) {
  // Stored on the delegate; returns this request so calls can be chained.
  taskDelegate()->setCredential(std::move(credential));
  return *this;
}

std::optional<std::pair<std::string, std::string>> Request::authorizationHeader(const std::string& user,
                                                                                const std::string& password) {
  // User and password are joined by a colon and Base64 encoded: a and b give Basic YTpi. Text that
  // is not valid UTF-8 gives no header.
  std::string text = user + ":" + password;
  if (!foundation::detail::utf8_valid(text)) return std::nullopt;
  return std::pair<std::string, std::string>{"Authorization", "Basic " + foundation::base64_encode(foundation::to_bytes(text))};
}

void Request::postLifecycle(const std::string& name, const std::shared_ptr<net::Task>& task) {
  // With no observers for this name nothing is built or posted.
  if (!foundation::NotificationCenter::default_center().has_observers(name)) return;
  foundation::ObjectRef sender = weak_from_this().lock();
  // The sender is a strong reference when the request is owned by a shared_ptr, else an unowned
  // reference to this.
  if (!sender) sender = foundation::unowned_ref(this);
  foundation::Dict info{{Notification::Key::task, foundation::Value::object(task)}};
  foundation::NotificationCenter::default_center().post(foundation::Notification(name, std::move(sender), std::move(info)));
}

void Request::resume() {
  auto t = task();
  // Without a task, resuming unsuspends the delegate queue, so its queued operations, such as the
  // end-time record, run at once.
  if (!t) {
    taskDelegate()->queue().set_suspended(false);
    return;
  }
  {
    platform::MutexLock lk(timing_->m);
    // Only the first resume sets the start time; a resume after a suspend keeps it.
    if (!timing_->start) timing_->start = dispatch::absolute_time();
  }
  t->resume();
  postLifecycle(Notification::Name::Task::didResume, t);
}

void Request::suspend() {
  auto t = task();
  // Without a task suspend does nothing and posts no notification.
  if (!t) return;
  t->suspend();
  postLifecycle(Notification::Name::Task::didSuspend, t);
}

void Request::cancel() {
  // The request is marked cancelled even when it has no task yet.
  markCancelled();
  auto t = task();
  if (!t) return;
  t->cancel();
  postLifecycle(Notification::Name::Task::didCancel, t);
}

// The flag is set before the task is read, and a retry sets its new task
// before reading the flag: one of the two always sees the other.
void Request::markCancelled() {
  std::function<void()> waiting;
  {
    platform::MutexLock lk(cancelLock_);
    cancelled_ = true;
    // The waiting callback is moved out under the lock and run after it is released, so it may
    // call back into this request.
    waiting = std::move(onCancelWhileRetryWaits_);
    onCancelWhileRetryWaits_ = nullptr;
  }
  if (waiting) waiting();
}

bool Request::isCancelled() const {
  platform::MutexLock lk(cancelLock_);
  return cancelled_;
}

// Returns false when already cancelled, so no retry starts; otherwise stores the callback
// markCancelled will run once.
bool Request::awaitRetry(std::function<void()> onCancel) {
  platform::MutexLock lk(cancelLock_);
  if (cancelled_) return false;
  onCancelWhileRetryWaits_ = std::move(onCancel);
  return true;
}

void Request::endRetryWait() {
  std::function<void()> dropped;  // released outside the lock
  platform::MutexLock lk(cancelLock_);
  // Swapping leaves the stored callback empty, so a later cancel runs nothing.
  dropped.swap(onCancelWhileRetryWaits_);
}

Error Request::cancelledError() const {
  foundation::Dict info;
  info.set(std::string(foundation::key_localized_description), "cancelled");
  // The failing URL keys are added only when the request has a URL.
  if (auto r = request(); r && r->url) {
    info.set(std::string(foundation::key_failing_url), r->url->absolute_string());
    info.set(std::string(foundation::key_failing_url_string), r->url->absolute_string());
  }
  return Error(foundation::Error(std::string(foundation::url_error::domain), foundation::url_error::cancelled, std::move(info)));
}

std::optional<double> Request::startTime() const {
  // Start and end times share one mutex with the end-time operation queued in the constructor.
  platform::MutexLock lk(timing_->m);
  return timing_->start;
}
void Request::setStartTime(std::optional<double> t) {
  platform::MutexLock lk(timing_->m);
  timing_->start = t;
}
std::optional<double> Request::endTime() const {
  platform::MutexLock lk(timing_->m);
  return timing_->end;
}
void Request::setEndTime(std::optional<double> t) {
  platform::MutexLock lk(timing_->m);
  timing_->end = t;
}

void Request::addValidation(std::function<void()> validation) {
  platform::MutexLock lk(validationsLock_);
  validations_.push_back(std::move(validation));
}
// A copy is returned so callers run the validations without holding the lock.
std::vector<std::function<void()>> Request::validations() const {
  platform::MutexLock lk(validationsLock_);
  return validations_;
}

std::string Request::description() const {
  std::vector<std::string> parts;
  if (auto r = request()) {
    parts.push_back(r->method);
    if (r->url) parts.push_back(r->url->absolute_string());
  }
  if (auto resp = response()) parts.push_back("(" + std::to_string(*resp->status) + ")");
  std::string out;
  // Parts are joined by single spaces, as in GET, the URL, then (200); a request with no task or
  // stored request gives an empty string.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out;
}

namespace {
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // The search resumes after the inserted text, so replacing a quote with backslash-quote never
    // rescans the quote just written.
    pos += to.size();
  }
  return s;
}
}  // namespace

std::string Request::curlRepresentation() const {
  std::vector<std::string> parts{"$ curl -v"};
  auto r = request();
  // A request without a URL host gives a fixed message instead of a command.
  if (!r || !r->url || !r->url->host()) return "$ curl command could not be created";
  const foundation::Url& url = *r->url;
  const std::string host = *url.host();

  // GET is curl's default, so -X is added only for other methods.
  if (r->method != "GET") parts.push_back("-X " + r->method);

  // Sessions share the process-wide credential storage.
  net::ProtectionSpace space{host, url.port().value_or(0), url.scheme().value_or(""), host,
                             std::string(net::ProtectionSpace::method_http_basic)};
  // Credentials are looked up for HTTP basic auth on the URL's host, port (0 when absent) and
  // scheme.
  auto stored = net::CredentialStorage::shared()->credentials(space);
  auto addCredential = [&](const net::Credential& c) {
    if (c.user_password) parts.push_back("-u " + c.user_password->first + ":" + c.user_password->second);
  };
  // Stored credentials win; the delegate's credential is used only when storage has none for this
  // space.
  if (!stored.empty()) {
    for (const auto& c : stored) addCredential(c);
  } else if (auto c = taskDelegate()->credential()) {
    addCredential(*c);
  }

  const net::Configuration& config = session_->configuration();
  // Cookies are listed only when the session sets cookies and has storage; the joined text drops
  // its trailing semicolon, giving a=1;b=2.
  if (config.should_set_cookies && config.cookie_storage) {
    auto cookies = config.cookie_storage->cookies_for(url);
    if (!cookies.empty()) {
      std::string text;
      for (const auto& c : cookies) text += c.name + "=" + c.value + ";";
      text.pop_back();
      parts.push_back("-b \"" + text + "\"");
    }
  }

  std::vector<std::pair<std::string, std::string>> headers;
  // Cookie headers are skipped, as cookies go in -b; a name seen again replaces the earlier value
  // by exact match, so request headers override the session's additional headers.
  auto merge = [&](const net::Headers& from) {
    for (const auto& f : from) {
      if (f.name == "Cookie") continue;
      auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == f.name; });
      if (it != headers.end()) it->second = f.value;
      else headers.emplace_back(f.name, f.value);
    }
  };
  merge(config.http_additional_headers);
  merge(r->headers);
  // Double quotes in values are escaped to fit the quoted -H argument.
  for (const auto& [field, value] : headers) parts.push_back("-H \"" + field + ": " + replaceAll(value, "\"", "\\\"") + "\"");

  if (r->body) {
    std::string text = foundation::to_string(*r->body);
    // The body is included only when it is valid UTF-8. An already escaped quote is escaped again
    // first, then every quote, so a backslash-quote ends as three backslashes and a quote.
    if (foundation::detail::utf8_valid(text)) {
      text = replaceAll(text, "\\\"", "\\\\\"");
      text = replaceAll(text, "\"", "\\\"");
      parts.push_back("-d \"" + text + "\"");
    }
  }

  parts.push_back("\"" + url.absolute_string() + "\"");
  std::string out;
  // Parts after the first start a new line behind a backslash continuation and a tab.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " \\\n\t" : "") + parts[i];
  return out;
}

// ---- task factories -------------------------------------------------------------

namespace {
Expected<URLRequest> adapted(const URLRequest& request, const std::shared_ptr<RequestAdapter>& adapter) {
  // Without an adapter the request passes unchanged; an adapter failure is wrapped in AdaptError.
  if (!adapter) return request;
  Expected<URLRequest> r = adapter->adapt(request);
  if (!r) return Error(AdaptError(r.error()));
  return r;
}

template <class Make>
std::shared_ptr<net::Task> makeOn(const dispatch::Queue& queue, Make make) {
  // A task factory called on the manager's own queue would wait for itself.
  DCHECK_NOT_ON_QUEUE(dispatch::QueueChecker(queue));
  std::shared_ptr<net::Task> task;
  // The caller blocks until the factory has run on the queue, which keeps the by-reference
  // captures valid.
  queue.sync([&] { task = make(); });
  return task;
}
}  // namespace

Expected<std::shared_ptr<net::Task>> DataRequest::Requestable::task(net::Session& session,
                                                                    const std::shared_ptr<RequestAdapter>& adapter,
                                                                    const dispatch::Queue& queue) const {
  auto r = adapted(urlRequest, adapter);
  // An adapter error returns before any task exists.
  if (!r) return r.error();
  return makeOn(queue, [&] { return session.data_task(*r); });
}

Expected<std::shared_ptr<net::Task>> DownloadRequest::Downloadable::task(net::Session& session,
                                                                        const std::shared_ptr<RequestAdapter>& adapter,
                                                                        const dispatch::Queue& queue) const {
  // Resume data skips the adapter: the task is made from the bytes alone.
  if (const Bytes* resume = data()) return makeOn(queue, [&] { return session.download_task_with_resume_data(*resume); });
  auto r = adapted(*urlRequest(), adapter);
  if (!r) return r.error();
  return makeOn(queue, [&] { return session.download_task(*r); });
}

const URLRequest& UploadRequest::Uploadable::urlRequest() const {
  // Every variant holds a urlRequest, so the visitor reads it whichever is stored.
  return std::visit([](const auto& v) -> const URLRequest& { return v.urlRequest; }, value);
}

Expected<std::shared_ptr<net::Task>> UploadRequest::Uploadable::task(net::Session& session,
                                                                    const std::shared_ptr<RequestAdapter>& adapter,
                                                                    const dispatch::Queue& queue) const {
  auto r = adapted(urlRequest(), adapter);
  if (!r) return r.error();
  // Bytes and files get their own upload tasks; any other value gets a streamed upload task.
  if (auto* d = std::get_if<Data>(&value)) return makeOn(queue, [&] { return session.upload_task(*r, d->data); });
  if (auto* f = std::get_if<File>(&value)) return makeOn(queue, [&] { return session.upload_task(*r, f->file); });
  return makeOn(queue, [&] { return session.upload_task_streamed(*r); });
}

Expected<std::shared_ptr<net::Task>> StreamRequest::Streamable::task(net::Session& session,
                                                                    const std::shared_ptr<RequestAdapter>&,
                                                                    const dispatch::Queue& queue) const {
  // The adapter is not used: stream tasks come from a host and port or from a service's domain,
  // type and name.
  if (auto* hp = std::get_if<HostPort>(&value))
    return makeOn(queue, [&] { return session.stream_task(hp->hostName, hp->port); });
  const auto& service = std::get<NetService>(value);
  return makeOn(queue, [&] { return session.stream_task_for_service(service.domain, service.type, service.name); });
}

// ---- DataRequest ------------------------------------------------------------------

// A data request whose task became a download task holds a download delegate:
// the data operations then do nothing.
std::shared_ptr<DataTaskDelegate> DataRequest::dataDelegate() const {
  return std::dynamic_pointer_cast<DataTaskDelegate>(taskDelegate());
}

std::optional<URLRequest> DataRequest::request() const {
  if (auto r = Request::request()) return r;
  // Before a task exists the request comes from the Requestable given at construction.
  if (auto* requestable = dynamic_cast<const Requestable*>(originalTask().get())) return requestable->urlRequest;
  return std::nullopt;
}

std::shared_ptr<Progress> DataRequest::progress() const {
  if (auto delegate = dataDelegate()) return delegate->progress();
  // Without a data delegate a new zero progress is returned, not one the task updates.
  return std::make_shared<Progress>(0);
}

DataRequest& DataRequest::streamData(std::function<void(const Bytes&)> closure) {
  if (auto delegate = dataDelegate()) delegate->setDataStream(std::move(closure));
  return *this;
}

DataRequest& DataRequest::observeDownloadProgress(ProgressClosure closure, std::optional<dispatch::Queue> queue) {
  if (auto delegate = dataDelegate())
    delegate->setProgressHandler(ProgressHandler{std::move(closure), queue.value_or(dispatch::Queue::main())});
  return *this;
}

// ---- DownloadRequest --------------------------------------------------------------

std::shared_ptr<DownloadTaskDelegate> DownloadRequest::downloadDelegate() const {
  // The constructor makes a DownloadTaskDelegate for the download kind, which this static cast
  // relies on.
  return std::static_pointer_cast<DownloadTaskDelegate>(taskDelegate());
}

std::optional<URLRequest> DownloadRequest::request() const {
  if (auto r = Request::request()) return r;
  if (auto* downloadable = dynamic_cast<const Downloadable*>(originalTask().get())) {
    if (auto* r = downloadable->urlRequest()) return *r;
  }
  return std::nullopt;
}

void DownloadRequest::cancel() {
  markCancelled();
  auto delegate = downloadDelegate();
  auto t = delegate->task();
  if (!t) return;
  // Download tasks are cancelled producing resume data, which the callback hands to the delegate
  // later; other tasks are cancelled plainly.
  if (auto download = std::dynamic_pointer_cast<net::DownloadTask>(t)) {
    download->cancel_producing_resume_data([delegate](std::optional<Bytes> data) { delegate->setResumeData(std::move(data)); });
  } else {
    t->cancel();
  }
  postLifecycle(Notification::Name::Task::didCancel, t);
}

std::optional<Bytes> DownloadRequest::resumeData() const { return downloadDelegate()->resumeData(); }
std::shared_ptr<Progress> DownloadRequest::progress() const { return downloadDelegate()->progress(); }

DownloadRequest& DownloadRequest::observeDownloadProgress(ProgressClosure closure, std::optional<dispatch::Queue> queue) {
  downloadDelegate()->setProgressHandler(ProgressHandler{std::move(closure), queue.value_or(dispatch::Queue::main())});
  return *this;
}

namespace {
// A single path component: no "/" or NUL, not "." or "..", else "Unknown".
std::string safeBaseName(std::string_view name) {
  // A suggested name such as ../x, a/b or an empty one becomes Unknown, so the file stays in the
  // chosen folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return "Unknown";
  return std::string(name);
}
}  // namespace

DownloadDestination DownloadRequest::suggestedDownloadDestination(platform::os::Directory directory,
                                                                  SearchPathDomain domain) {
  return [directory, domain](const foundation::Url& temporaryURL, const net::Response& response) {
    std::vector<foundation::Url> urls;
    // Only the user domain bit is looked at; with it unset or no folder found, the file keeps its
    // temporary URL.
    if ((static_cast<unsigned>(domain) & static_cast<unsigned>(SearchPathDomain::user)) != 0) {
      auto path = platform::os::FileManager::shared().url_for(directory);
      if (!path.empty()) urls.push_back(foundation::Url::file(path, true));
    }
    if (urls.empty()) return std::pair{temporaryURL, DownloadOptions()};
    auto name = safeBaseName(response.suggested_filename.value_or(""));
    return std::pair{urls.front().appending_path_component(name), DownloadOptions()};
  };
}

// ---- UploadRequest ----------------------------------------------------------------

std::optional<URLRequest> UploadRequest::request() const {
  if (auto r = DataRequest::request()) return r;
  // DataRequest's lookup is tried first, then the request inside the Uploadable given at
  // construction.
  if (auto* uploadable = dynamic_cast<const Uploadable*>(originalTask().get())) return uploadable->urlRequest();
  return std::nullopt;
}

std::shared_ptr<Progress> UploadRequest::uploadProgress() const {
  // A request whose delegate is not an upload delegate reports a new zero progress.
  if (auto delegate = std::dynamic_pointer_cast<UploadTaskDelegate>(taskDelegate())) return delegate->uploadProgress();
  return std::make_shared<Progress>(0);
}

UploadRequest& UploadRequest::observeUploadProgress(ProgressClosure closure, std::optional<dispatch::Queue> queue) {
  // Without an upload delegate the handler is dropped and never runs.
  if (auto delegate = std::dynamic_pointer_cast<UploadTaskDelegate>(taskDelegate()))
    delegate->setUploadProgressHandler(ProgressHandler{std::move(closure), queue.value_or(dispatch::Queue::main())});
  return *this;
}

}  // namespace Duvarel
