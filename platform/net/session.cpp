// Session configurations and session objects: making sessions, the shared
// session, task factories, invalidation and the runtime classes.
#include "platform/net/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/clock.h"
#include "platform/net/session_core.h"
#include "platform/net/session_internal.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/runtime/runtime.h"

namespace platform::net {

using foundation::Error;
using foundation::Url;
namespace ue = foundation::url_error;

// ---- configuration ------------------------------------------------------------

Configuration Configuration::default_config() {
  // Uses the shared cookie storage; every other field keeps the struct's defaults.
  Configuration c;
  c.cookie_storage = CookieStorage::shared();
  return c;
}

Configuration Configuration::ephemeral() {
  Configuration c;
  // Gets its own in-memory cookie storage, so its cookies are not shared with other sessions.
  c.cookie_storage = CookieStorage::make_in_memory();
  return c;
}

Configuration Configuration::background(std::string identifier) {
  // Built from default_config, so it also uses the shared cookie storage. The identifier is what
  // find_background and deliver_background_events match against.
  Configuration c = default_config();
  c.identifier = std::move(identifier);
  return c;
}

// ---- sessions -------------------------------------------------------------------

Session::Session(rt::Class& cls, std::shared_ptr<detail::SessionCore> core) : rt::Object(cls), core_(std::move(core)) {}

Session::~Session() = default;

// Registers the runtime classes first, so the find below returns a class; it is dereferenced when
// the session is made. Without a queue, a new one with one concurrent operation runs delegate
// calls one at a time.
std::shared_ptr<Session> Session::make(Configuration configuration, std::shared_ptr<SessionDelegate> delegate,
                                       std::shared_ptr<dispatch::OperationQueue> delegate_queue) {
  register_runtime_classes();
  auto* cls = rt::Runtime::shared().find("NSURLSession");
  if (!delegate_queue) {
    delegate_queue = std::make_shared<dispatch::OperationQueue>("platform.net.session-delegate");
    delegate_queue->set_max_concurrent(1);
  }
  auto core = std::make_shared<detail::SessionCore>(std::move(configuration), std::move(delegate), std::move(delegate_queue));
  auto session = std::make_shared<Session>(*cls, core);
  // Set before the observer and the registry see the core, because SessionCore::post drops every
  // call when the owner cannot be locked.
  core->owner = session;
  std::weak_ptr<detail::SessionCore> weak = core;
  // The observer holds the core weakly, so it does not keep the core alive; once the core is gone
  // the callback does nothing. Lost reachability reaches network_changed, which flags and wakes
  // the started tasks.
  core->network_observer = os::add_network_observer([weak](const os::NetworkState& state) {
    if (auto c = weak.lock()) c->network_changed(state.reachable);
  });
  detail::register_core(core);
  return session;
}

// The static mutex serializes first callers, so only one shared session is made. The registry lock
// is dropped before make() because make() takes registry_mutex itself in register_core. is_shared
// is set before the session is published, which turns both invalidation calls into no-ops for it.
std::shared_ptr<Session> Session::shared() {
  static platform::Mutex shared_mutex;
  platform::MutexLock lk(shared_mutex);
  {
    platform::MutexLock registry(detail::registry_mutex);
    if (auto& s = detail::shared_session()) return s;
  }
  auto made = make(Configuration::default_config());
  made->core_->is_shared = true;
  platform::MutexLock registry(detail::registry_mutex);
  auto& s = detail::shared_session();
  s = made;
  return s;
}

const Configuration& Session::configuration() const { return core_->config; }
// The returned pointer outlives the snapshot only while the core still holds the delegate.
// Invalidation lets go of it.
SessionDelegate* Session::delegate() const { return core_->delegate_snapshot().get(); }
dispatch::OperationQueue& Session::delegate_queue() { return *core_->queue; }

namespace {
// Ids come from next_id under the core lock, so each task of a session gets a distinct increasing
// id. A request asking for use_protocol takes the configuration's cache policy instead. made()
// records the task as unstarted.
template <class T>
std::shared_ptr<T> new_task(const std::shared_ptr<detail::SessionCore>& core, std::optional<Request> request) {
  std::uint64_t id;
  {
    platform::MutexLock lk(core->m);
    id = core->next_id++;
  }
  if (request && request->cache_policy == CachePolicy::use_protocol) request->cache_policy = core->config.request_cache_policy;
  auto task = std::make_shared<T>(core, id, std::move(request));
  core->made(task, id);
  return task;
}
}  // namespace

// A missing URL does not fail here. It is kept as fail_at_start, and start() completes the task
// with bad_url on resume. A task with no request at all also counts as missing a URL.
void Session::check_url(Task& task) {
  bool has_url;
  {
    platform::MutexLock lk(task.m_);
    has_url = task.original_ && task.original_->url;
  }
  if (!has_url) task.transfer_->fail_at_start = detail::url_error(ue::bad_url, {}, std::nullopt);
}

std::shared_ptr<DataTask> Session::data_task(Request request, DataCompletion completion) {
  auto task = new_task<DataTask>(core_, std::move(request));
  check_url(*task);
  task->transfer_->data_completion = std::move(completion);
  return task;
}

// The request is copied into new_task, not moved, because request.url is read again for the
// background-session error. In a background session the task is still returned but fails when it
// starts.
std::shared_ptr<UploadTask> Session::upload_task(Request request, Bytes body, DataCompletion completion) {
  auto task = new_task<UploadTask>(core_, request);
  check_url(*task);
  auto& tr = *task->transfer_;
  tr.body = detail::Transfer::Body::data;
  tr.body_data = std::move(body);
  tr.data_completion = std::move(completion);
  if (core_->config.identifier) {
    tr.fail_at_start = detail::url_error(ue::unknown, "Upload tasks from data are not supported in background sessions.",
                                         request.url);
  }
  return task;
}

// The file is not checked here; only its path is stored.
std::shared_ptr<UploadTask> Session::upload_task(Request request, const Url& file, DataCompletion completion) {
  auto task = new_task<UploadTask>(core_, request);
  check_url(*task);
  auto& tr = *task->transfer_;
  tr.body = detail::Transfer::Body::file;
  tr.body_file = file.file_path();
  tr.data_completion = std::move(completion);
  return task;
}

// The body is asked of need_new_body_stream. The default delegate answers nullptr, so without a
// delegate the task fails.
std::shared_ptr<UploadTask> Session::upload_task_streamed(Request request) {
  auto task = new_task<UploadTask>(core_, request);
  check_url(*task);
  task->transfer_->body = detail::Transfer::Body::stream_asked;
  return task;
}

std::shared_ptr<DownloadTask> Session::download_task(Request request, DownloadCompletion completion) {
  auto task = new_task<DownloadTask>(core_, request);
  check_url(*task);
  task->transfer_->download_completion = std::move(completion);
  return task;
}

// On unreadable data `url` stays nullopt, so the task has no request and the error carries no URL.
// check_url is skipped here; the decode error takes its place.
std::shared_ptr<DownloadTask> Session::download_task_with_resume_data(Bytes resume_data, DownloadCompletion completion) {
  std::optional<Url> url;
  auto resume = detail::parse_resume_data(resume_data, &url);
  std::optional<Request> request;
  if (url) request = Request(*url);
  auto task = new_task<DownloadTask>(core_, request);
  auto& tr = *task->transfer_;
  tr.download_completion = std::move(completion);
  if (!resume) {
    tr.fail_at_start = detail::url_error(ue::cannot_decode_raw_data, "The resume data could not be read.", url);
  } else {
    tr.resume = std::move(resume);
  }
  return task;
}

// Runs on the delegate queue. The started map is copied under the core lock, and state() is read
// afterwards because it takes each task's own lock. Only running tasks are reported. Unstarted
// tasks are not in `started`, and stream tasks are dropped.
void Session::get_tasks(std::function<void(std::vector<std::shared_ptr<DataTask>>, std::vector<std::shared_ptr<UploadTask>>,
                                           std::vector<std::shared_ptr<DownloadTask>>)> handler) {
  auto core = core_;
  core->post([core, handler](Session&, SessionDelegate*) {
    std::vector<std::shared_ptr<DataTask>> data;
    std::vector<std::shared_ptr<UploadTask>> uploads;
    std::vector<std::shared_ptr<DownloadTask>> downloads;
    std::vector<std::shared_ptr<Task>> tasks;
    {
      platform::MutexLock lk(core->m);
      for (auto& [id, t] : core->started) tasks.push_back(t);
    }
    for (auto& t : tasks) {
      if (t->state() != TaskState::running) continue;
      switch (t->kind()) {
        case Task::Kind::data: data.push_back(std::static_pointer_cast<DataTask>(t)); break;
        case Task::Kind::upload: uploads.push_back(std::static_pointer_cast<UploadTask>(t)); break;
        case Task::Kind::download: downloads.push_back(std::static_pointer_cast<DownloadTask>(t)); break;
        case Task::Kind::stream: break;
      }
    }
    handler(std::move(data), std::move(uploads), std::move(downloads));
  });
}

// Does nothing for the shared session or once invalidation has begun. keep_alive holds the session
// strongly until the started tasks end. With none started, the invalidation finishes now. The
// moved-out session is released only after the lock, so its destruction never runs under core_->m.
void Session::finish_tasks_and_invalidate() {
  if (core_->is_shared) return;
  platform::MutexLock lk(core_->m);
  if (core_->validity != detail::SessionCore::Validity::valid) return;
  core_->validity = detail::SessionCore::Validity::finishing;
  if (!core_->keep_alive) core_->keep_alive = core_->owner.lock();
  core_->maybe_finish_invalidation_locked();
  if (core_->started.empty()) {
    auto release = std::move(core_->keep_alive);
    lk.unlock();
  }
}

// Both started tasks and live unstarted ones are gathered under the lock. The session is
// invalidated before the cancels, so a gathered task resumed later fails at start as invalidated.
// cancel() runs outside the core lock.
void Session::invalidate_and_cancel() {
  if (core_->is_shared) return;
  std::vector<std::shared_ptr<Task>> tasks;
  {
    platform::MutexLock lk(core_->m);
    for (auto& [id, t] : core_->started) tasks.push_back(t);
    for (auto& [id, w] : core_->unstarted) {
      if (auto t = w.lock()) tasks.push_back(t);
    }
  }
  finish_tasks_and_invalidate();
  for (auto& t : tasks) t->cancel();
}

// Returns false only when no live session has the identifier. If tasks are started, the flag makes
// task_done post the call once the last one ends; otherwise the call is posted now, after the lock
// is released.
bool deliver_background_events(std::string_view identifier) {
  auto core = detail::find_background(identifier);
  if (!core) return false;
  platform::MutexLock lk(core->m);
  if (!core->started.empty()) {
    core->background_events_pending = true;
    return true;
  }
  lk.unlock();
  core->post([](Session& s, SessionDelegate* d) {
    if (d && d->implements(Callback::background_events_finished)) d->did_finish_events_for_background_session(s);
  });
  return true;
}

// The static mutex makes concurrent calls register each class once. Each class is checked
// separately, so a class already defined is left as it is.
void register_runtime_classes() {
  static platform::Mutex mutex;
  platform::MutexLock lk(mutex);
  auto& runtime = rt::Runtime::shared();
  if (!runtime.find("NSURLSession")) {
    // The factory yields nullptr: sessions come only from Session::make, not from the runtime.
    rt::ClassBuilder<Session>("NSURLSession", "NSObject").image("CFNetwork").factory([]() -> rt::Id { return nullptr; }).define(runtime);
  }
  if (!runtime.find("NSURLSessionConfiguration")) {
    rt::ClassBuilder<ConfigurationObject>("NSURLSessionConfiguration", "NSObject")
        .image("CFNetwork")
        .factory([](rt::Class& cls) -> rt::Id { return std::make_shared<ConfigurationObject>(cls, Configuration::default_config()); })
        .class_method(rt::ClassSel<rt::Id(std::string)>("backgroundSessionConfigurationWithIdentifier:"),
                      [](rt::Class& cls, std::string identifier) -> rt::Id {
                        // The class method hands back a configuration built by
                        // Configuration::background, wrapped as a runtime object.
                        return std::make_shared<ConfigurationObject>(cls, Configuration::background(std::move(identifier)));
                      })
        .define(runtime);
  }
}

}  // namespace platform::net
