// Session plumbing: the delegate defaults, the session core that lends curl
// handles, starts tasks and runs delegate calls in order on the delegate
// queue, and the registry of live sessions with its test reset.
#include "platform/net/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/clock.h"
#include "platform/net/engine.h"
#include "platform/net/session_core.h"
#include "platform/net/session_internal.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/runtime/runtime.h"


namespace platform::net {

using foundation::Error;
using foundation::Url;
namespace ue = foundation::url_error;

// ---- delegate defaults ----------------------------------------------------------

SessionDelegate::~SessionDelegate() = default;

void SessionDelegate::did_receive_challenge(Session&, const Challenge&, ChallengeHandler handler) {
  handler(AuthDisposition::perform_default, std::nullopt);
}
void SessionDelegate::will_perform_redirection(Session&, Task&, const Response&, Request new_request,
                                               std::function<void(std::optional<Request>)> handler) {
  handler(std::move(new_request));
}
void SessionDelegate::task_did_receive_challenge(Session&, Task&, const Challenge&, ChallengeHandler handler) {
  handler(AuthDisposition::perform_default, std::nullopt);
}
void SessionDelegate::need_new_body_stream(Session&, Task&, std::function<void(std::shared_ptr<foundation::InputStream>)> handler) {
  handler(nullptr);
}
void SessionDelegate::did_receive_response(Session&, DataTask&, const Response&, std::function<void(ResponseDisposition)> handler) {
  handler(ResponseDisposition::allow);
}
void SessionDelegate::will_cache_response(Session&, DataTask&, CachedResponse proposed,
                                          std::function<void(std::optional<CachedResponse>)> handler) {
  handler(std::move(proposed));
}

namespace detail {

platform::Mutex registry_mutex;

std::shared_ptr<Session>& shared_session() {
  static auto* s = new std::shared_ptr<Session>();
  return *s;
}

namespace {

std::vector<std::weak_ptr<SessionCore>>& all_cores() REQUIRES(registry_mutex) {
  static auto* cores = new std::vector<std::weak_ptr<SessionCore>>();
  return *cores;
}

std::string host_key(const std::optional<Url>& url) {
  if (!url) return {};
  return url->scheme().value_or("") + "://" + url->host().value_or("") + ":" + std::to_string(url->port().value_or(0));
}

}  // namespace

SessionCore::SessionCore(Configuration c, std::shared_ptr<SessionDelegate> d,
                         std::shared_ptr<dispatch::OperationQueue> q)
    : config(std::move(c)), queue(std::move(q)), engine(Engine::next()), baton(engine.baton()), delegate(std::move(d)) {
  // The lanes its host slots can reach: its own engine's, and one more per
  // kLaneSlots slots past the first (each a curl share made now).
  const auto& engines = Engine::all();
  const int slots = std::max(1, config.max_connections_per_host);
  const auto reached =
      std::min<std::size_t>(engines.size(), static_cast<std::size_t>((slots - 1) / Lane::kLaneSlots + 1));
  lanes.resize(engines.size());
  for (std::size_t i = 0; i < reached; ++i) {
    Engine& e = *engines[(engine.index() + i) % engines.size()];
    lanes[e.index()] = std::make_unique<Lane>(*this, e);
  }
  // Its own lane's connections are closed at invalidation whatever ran.
  lanes[engine.index()]->used.store(true);
}

SessionCore::~SessionCore() {
  ending_ = true;
  if (network_observer) os::remove_network_observer(network_observer);
  // Cleaning the shares up closes their TLS connections: once the process
  // exits, the handles stay to its end instead.
  if (!Engine::cleanup_begins()) {
    std::vector<void*> handles(easy_pool.begin(), easy_pool.end());
    for (auto& lane : lanes) {
      if (lane && lane->share) handles.push_back(std::exchange(lane->share, nullptr));
    }
    Engine::keep_at_exit(std::move(handles));
    return;
  }
  for (CURL* easy : easy_pool) curl_easy_cleanup(easy);
  lanes.clear();
  Engine::cleanup_ended();
}

Lane& SessionCore::lane_on(const Engine& e) {
  assert(lanes[e.index()]);
  return *lanes[e.index()];
}

Lane& SessionCore::lane_of_slot(int slot) {
  const std::size_t next = slot < 0 ? 0 : static_cast<std::size_t>(slot / Lane::kLaneSlots);
  return lane_on(*Engine::all()[(engine.index() + next) % lanes.size()]);
}

void SessionCore::wake_engines(bool queue_changed) {
  if (queue_changed)
    engine.queue_changed();
  else
    engine.wake();
  for (auto& lane : lanes) {
    if (lane && &lane->engine != &engine && lane->used.load()) lane->engine.wake();
  }
}

Lane::Lane(SessionCore& c, Engine& e) : core(c), engine(e), baton(e.baton()) {
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

Lane::~Lane() {
  // Cleaned up with the session (its destructor runs, no engine reaches it).
  if (share) curl_share_cleanup(share);
}

void Lane::close_connections() {
  // No handle uses the share between transfers, and an invalid session
  // starts none: its cache closes its connections as it goes.
  if (share && curl_share_cleanup(share) == CURLSHE_OK) share = nullptr;
}

CURL* SessionCore::acquire_easy() {
  {
    platform::MutexLock lk(easy_m);
    if (!easy_pool.empty()) {
      CURL* easy = easy_pool.back();
      easy_pool.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (!easy) throw std::bad_alloc();
  return easy;
}

void SessionCore::release_easy(CURL* easy) {
  if (!easy) return;
  platform::MutexLock lk(easy_m);
  easy_pool.push_back(easy);
}

std::shared_ptr<SessionDelegate> SessionCore::delegate_snapshot() {
  platform::MutexLock lk(m);
  return delegate;
}

bool SessionCore::implements(Callback cb) {
  auto d = delegate_snapshot();
  return d && d->implements(cb);
}

void SessionCore::post(std::function<void(Session&, SessionDelegate*)> fn, bool last_of_transfer) {
  auto session = owner.lock();
  if (!session) return;
  {
    platform::MutexLock lk(calls_m);
    calls.push_back(std::move(fn));
    if (draining) return;
    draining = true;
  }
  if (auto* drains = last_of_transfer ? engine_inline_drains() : nullptr) {
    drains->push_back({shared_from_this(), std::move(session)});
    return;
  }
  queue->add([self = shared_from_this(), session = std::move(session)] { self->drain_calls(*session); });
}

void SessionCore::drain_here_or_queue(const std::shared_ptr<Session>& session) {
  auto self = shared_from_this();
  if (queue->try_run_here([&self, &session] { self->drain_calls(*session); })) return;
  queue->add([self, session] { self->drain_calls(*session); });
}

void SessionCore::queue_drain(const std::shared_ptr<Session>& session) {
  queue->add([self = shared_from_this(), session] { self->drain_calls(*session); });
}

void SessionCore::drain_calls(Session& session) {
  constexpr int kBatch = 64;  // then the queue's other operations get a turn
  for (int n = 0; n < kBatch; ++n) {
    std::function<void(Session&, SessionDelegate*)> fn;
    {
      platform::MutexLock lk(calls_m);
      if (calls.empty()) {
        draining = false;
        return;
      }
      fn = std::move(calls.front());
      calls.pop_front();
    }
    auto d = delegate_snapshot();
    fn(session, d.get());
  }
  queue->add([self = shared_from_this(), session = std::static_pointer_cast<Session>(session.shared_from_this())] {
    self->drain_calls(*session);
  });
}

void SessionCore::made(const std::shared_ptr<Task>& task, std::uint64_t id) {
  task->transfer_->session = owner.lock();
  platform::MutexLock lk(m);
  unstarted[id] = task;
}

void SessionCore::start(const std::shared_ptr<Task>& task) {
  std::optional<Error> fail;
  std::optional<Url> url;
  {
    platform::MutexLock lk(task->m_);
    if (task->original_) url = task->original_->url;
  }
  {
    platform::MutexLock lk(m);
    unstarted.erase(task->identifier());
    started[task->identifier()] = task;
    if (!keep_alive) keep_alive = owner.lock();
    if (validity != Validity::valid && !is_shared) {
      fail = url_error(ue::cancelled, "The session was invalidated.", url);
    }
  }
  auto& tr = *task->transfer_;
  if (!fail && tr.fail_at_start) fail = tr.fail_at_start;
  bool cancelled;
  {
    platform::MutexLock lk(task->m_);
    cancelled = task->cancelled_;
  }
  if (!fail && cancelled) fail = url_error(ue::cancelled, {}, url);
  if (!fail && !os::network_state().reachable) fail = url_error(ue::not_connected_to_internet, {}, url);
  if (fail) {
    complete(task, fail);
    return;
  }
  if (task->kind() == Task::Kind::stream) {
    std::function<void(std::optional<Error>)> hook;
    {
      platform::MutexLock lk(task->m_);
      hook = task->cancel_hook_;
    }
    if (hook) hook(std::nullopt);
    return;
  }
  tr.host_key = host_key(url);
  engine.submit(task);
}

void SessionCore::complete(const std::shared_ptr<Task>& task, std::optional<Error> error, std::optional<Bytes> data,
                           std::optional<Url> location, std::optional<TaskMetrics> metrics, bool last_of_transfer) {
  {
    platform::MutexLock lk(task->m_);
    if (task->finished_) return;
    task->finished_ = true;
  }
  auto self = shared_from_this();
  post(
      [self, task, error, data = std::move(data), location, metrics = std::move(metrics)](Session& s,
                                                                                          SessionDelegate* d) mutable {
        {
          platform::MutexLock lk(task->m_);
          task->set_state_locked(TaskState::completed);
          task->error_ = error;
        }
        auto& tr = *task->transfer_;
        auto response = task->response();
        if (location) {
          if (tr.download_completion)
            tr.download_completion(location, response, std::nullopt);
          else if (d && d->implements(Callback::download_finished))
            d->did_finish_downloading(s, static_cast<DownloadTask&>(*task), *location);
          std::error_code ec;
          std::filesystem::remove(location->file_path(), ec);
        }
        if (metrics && d && d->implements(Callback::task_metrics)) d->did_finish_collecting_metrics(s, *task, *metrics);
        if (tr.data_completion) {
          // The body goes to the handler by move: a large answer is held once.
          std::optional<Bytes> body;
          if (!error) body = data ? std::move(*data) : Bytes{};
          tr.data_completion(std::move(body), response, error);
        } else if (tr.download_completion) {
          if (!location) tr.download_completion(std::nullopt, response, error);
        } else if (d && d->implements(Callback::task_complete)) {
          d->did_complete(s, *task, error);
        }
        tr.session.reset();  // the drain holds the session meanwhile
        self->task_done(task->identifier());
      },
      last_of_transfer);
}

void SessionCore::complete_silently(const std::shared_ptr<Task>& task) {
  {
    platform::MutexLock lk(task->m_);
    task->finished_ = true;
  }
  auto self = shared_from_this();
  post([self, task](Session&, SessionDelegate*) {
    {
      platform::MutexLock lk(task->m_);
      task->set_state_locked(TaskState::completed);
    }
    self->task_done(task->identifier());
  });
}

std::shared_ptr<Task> SessionCore::adopt_download(const std::shared_ptr<Task>& data_task, const Response& response) {
  std::uint64_t id;
  {
    platform::MutexLock lk(m);
    id = next_id++;
  }
  auto download = std::make_shared<DownloadTask>(shared_from_this(), id, data_task->current_request());
  download->transfer_ = data_task->transfer_;
  {
    platform::MutexLock lk(download->m_);
    download->set_state_locked(TaskState::running);
    download->started_ = true;
    download->response_ = std::make_shared<const Response>(response);
    download->expected_receive_ = response.expected_content_length;
  }
  platform::MutexLock lk(m);
  started[id] = download;
  return download;
}

void SessionCore::task_done(std::uint64_t id) {
  std::shared_ptr<Session> release;
  platform::MutexLock lk(m);
  started.erase(id);
  if (!started.empty()) return;
  if (background_events_pending) {
    background_events_pending = false;
    lk.unlock();
    post([](Session& s, SessionDelegate* d) {
      if (d && d->implements(Callback::background_events_finished)) d->did_finish_events_for_background_session(s);
    });
    lk.lock();
  }
  maybe_finish_invalidation_locked();
  if (started.empty()) release = std::move(keep_alive);
  lk.unlock();
}

void SessionCore::maybe_finish_invalidation_locked() {
  if (validity != Validity::finishing || !started.empty()) return;
  validity = Validity::invalid;
  auto self = shared_from_this();
  m.unlock();
  // Its kept connections serve nothing any more.
  if (!is_shared) {
    for (auto& lane : lanes) {
      if (lane && lane->used.load()) lane->engine.close_connections(self);
    }
  }
  post([self](Session& s, SessionDelegate* d) {
    if (d && d->implements(Callback::session_invalid)) d->did_become_invalid(s, std::nullopt);
    std::shared_ptr<SessionDelegate> released;
    platform::MutexLock g(self->m);
    released = std::move(self->delegate);
  });
  m.lock();
}

void SessionCore::network_changed(bool reachable) {
  if (reachable) return;
  std::vector<std::shared_ptr<Task>> tasks;
  {
    platform::MutexLock lk(m);
    for (auto& [id, t] : started) tasks.push_back(t);
  }
  for (auto& t : tasks) {
    t->transfer_->network_lost = true;
    t->cv_.notify_all();
    if (t->kind() == Task::Kind::stream) t->cancel();
  }
  wake_engines(/*queue_changed=*/false);
}

namespace {
// One round of the reset: the sessions registered now (false when there were
// none), the synchronous session and the worker pool.
bool reset_registered_sessions() {
  std::vector<std::shared_ptr<SessionCore>> cores;
  {
    platform::MutexLock lk(registry_mutex);
    for (auto& w : all_cores()) {
      if (auto c = w.lock()) cores.push_back(std::move(c));
    }
    all_cores().clear();
    shared_session().reset();
  }
  for (auto& c : cores) {
    std::vector<std::shared_ptr<Task>> tasks;
    {
      platform::MutexLock lk(c->m);
      for (auto& [id, t] : c->started) tasks.push_back(t);
    }
    for (auto& t : tasks) t->cancel();
  }
  reset_sync_session();
  for (Engine* engine : Engine::all()) engine->shutdown();
  for (auto& c : cores) {
    if (!c->queue) continue;
    // The main operation queue drains only on the main run loop: waiting for it
    // there would never end. Its operations go with the dispatch reset.
    if (c->queue.get() == &dispatch::OperationQueue::main() && dispatch::is_main_thread()) continue;
    c->queue->wait_until_all_finished();
  }
  // Tasks whose completion has not run (one posted to the main queue, not
  // drained here): let go of them and of the session they keep alive. The sessions are over, so each lets
  // go of its delegate as an invalidation would: a delegate that holds its
  // session (a client that owns one) is freed with it.
  for (auto& c : cores) {
    std::map<std::uint64_t, std::shared_ptr<Task>> dropped;
    std::shared_ptr<Session> session;
    std::shared_ptr<SessionDelegate> delegate;
    {
      platform::MutexLock lk(c->m);
      dropped.swap(c->started);
      session = std::move(c->keep_alive);
      delegate = std::move(c->delegate);
    }
  }
  return !cores.empty();
}
}  // namespace

void reset_for_testing() {
  // The transfers' threads are joined and the delegate queues drained below:
  // a callback in a timed wait on a ManualClock would keep them forever.
  dispatch::TimedWaitsExpire expire;
  // A completion drained by one round may start a task on a new session (the
  // next step of a download chain): the rounds go on until none is left.
  for (int round = 0; round < 8 && reset_registered_sessions(); ++round) {
  }
}

void register_core(const std::shared_ptr<SessionCore>& core) {
  platform::MutexLock lk(registry_mutex);
  auto& cores = all_cores();
  std::erase_if(cores, [](const std::weak_ptr<SessionCore>& w) { return w.expired(); });
  cores.push_back(core);
}

std::shared_ptr<SessionCore> find_background(std::string_view identifier) {
  platform::MutexLock lk(registry_mutex);
  for (auto& w : all_cores()) {
    auto c = w.lock();
    if (c && c->config.identifier && *c->config.identifier == identifier && !c->owner.expired()) return c;
  }
  return nullptr;
}

}  // namespace detail

std::size_t tasks_in_flight() {
  std::vector<std::shared_ptr<detail::SessionCore>> cores;
  {
    platform::MutexLock lk(detail::registry_mutex);
    for (auto& w : detail::all_cores()) {
      if (auto c = w.lock()) cores.push_back(std::move(c));
    }
  }
  std::vector<std::shared_ptr<Task>> tasks;
  for (auto& c : cores) {
    platform::MutexLock lk(c->m);
    for (auto& [id, t] : c->started) tasks.push_back(t);
  }
  // A task leaves `started` once its completion has been delivered.
  return static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), [](const std::shared_ptr<Task>& t) {
    return t->state() != TaskState::suspended;
  }));
}

void reset_for_testing() {
  detail::reset_for_testing();
  set_timeouts_on_dispatch_clock_for_testing(false);
  reset_cookie_storage_for_testing();
  reset_credential_storage_for_testing();
}

}  // namespace platform::net
