#pragma once
// Internals shared by the session, the engine and the connection adapter.
// Engine workers, delegate queues and callers' threads share these; each
// structure says what guards it.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/net/session.h"

namespace platform::net::detail {

using Clock = std::chrono::steady_clock;

foundation::Error url_error(std::int64_t code, std::string description, const std::optional<foundation::Url>& url);

// A one-shot answer from a handler that may run on any thread, at any time,
// more than once (later calls are ignored).
template <class T>
struct Answer {
  platform::Mutex m;
  std::condition_variable cv;
  std::optional<T> value GUARDED_BY(m);
  bool set(T v) EXCLUDES(m) {
    {
      platform::MutexLock lk(m);
      if (value) return false;
      value = std::move(v);
    }
    cv.notify_all();
    return true;
  }
};

// What a task runs: its body, its convenience completion, resume information.
struct Transfer {
  enum class Body { none, data, file, stream_first, stream_asked };
  Body body = Body::none;
  Bytes body_data;
  std::filesystem::path body_file;
  Session::DataCompletion data_completion;
  Session::DownloadCompletion download_completion;
  bool has_completion() const { return static_cast<bool>(data_completion) || static_cast<bool>(download_completion); }

  // Download resume.
  struct Resume {
    std::int64_t offset = 0;
    std::filesystem::path file;
    std::string etag, last_modified;
  };
  std::optional<Resume> resume;
  std::optional<foundation::Error> fail_at_start;  // the task fails at resume with this error

  // Cancel producing resume data.
  std::function<void(std::optional<Bytes>)> resume_data_handler;

  std::atomic<bool> network_lost{false};
  std::string host_key;
};

// The worker pool's lock (Engine below, engine.cpp): it guards the pool's
// state and each session's count of running tasks per host.
platform::Mutex& engine_mutex();

// The registry of live sessions and the shared session: their accessors
// REQUIRE registry_mutex (session_core.cpp).
extern platform::Mutex registry_mutex;
std::shared_ptr<Session>& shared_session() REQUIRES(registry_mutex);
// Adds a session to the registry.
void register_core(const std::shared_ptr<SessionCore>& core);
// The live background session of that identifier, else null.
std::shared_ptr<SessionCore> find_background(std::string_view identifier);

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  SessionCore(Configuration c, std::shared_ptr<SessionDelegate> d, std::shared_ptr<dispatch::OperationQueue> q);
  ~SessionCore();

  Configuration config;
  std::shared_ptr<dispatch::OperationQueue> queue;
  std::weak_ptr<Session> owner;
  bool is_shared = false;

  // One curl share per session for TLS sessions and DNS, never shared with
  // another session. Connections are not shared between threads (curl does not
  // support one connection cache in concurrent transfers): each easy handle
  // keeps its own, and the session lends its handles to the workers, most
  // recently used first, so keep-alive connections stay with the session.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  platform::Mutex easy_m;
  std::vector<CURL*> easy_pool GUARDED_BY(easy_m);
  CURL* acquire_easy();
  void release_easy(CURL* easy);

  platform::Mutex m;
  std::shared_ptr<SessionDelegate> delegate GUARDED_BY(m);
  std::shared_ptr<Session> keep_alive GUARDED_BY(m);                     // while started tasks are outstanding
  std::map<std::uint64_t, std::shared_ptr<Task>> started GUARDED_BY(m);  // until their completion has run
  std::map<std::uint64_t, std::weak_ptr<Task>> unstarted GUARDED_BY(m);
  std::uint64_t next_id GUARDED_BY(m) = 1;
  enum class Validity { valid, finishing, invalid };
  Validity validity GUARDED_BY(m) = Validity::valid;
  bool background_events_pending GUARDED_BY(m) = false;
  std::uint64_t network_observer = 0;
  std::map<std::string, int> running_per_host GUARDED_BY(engine_mutex());

  std::shared_ptr<SessionDelegate> delegate_snapshot() EXCLUDES(m);
  bool implements(Callback cb);
  // Runs fn on the delegate queue with the session and its delegate (null when none).
  // `from_worker`: posted by an engine worker as the last call of its
  // transfer; when no drain is under way the worker drains the calls itself
  // once it has put the transfer away, on the delegate queue when that is idle
  // (see Engine::worker), saving two thread hand-offs per task.
  void post(std::function<void(Session&, SessionDelegate*)> fn, bool from_worker = false);
  // Delegate calls waiting for the queue: one operation at a time runs them
  // in order, so they never overlap and a busy session needs no hop per call.
  platform::Mutex calls_m;
  std::deque<std::function<void(Session&, SessionDelegate*)>> calls GUARDED_BY(calls_m);
  bool draining GUARDED_BY(calls_m) = false;
  void drain_calls(Session& session);
  // Runs a drain on this thread when the delegate queue lets it start at
  // once, else adds it to the queue.
  void drain_here_or_queue(const std::shared_ptr<Session>& session);

  std::uint64_t make_id(const std::shared_ptr<Task>& task);
  // A task was resumed for the first time.
  void start(const std::shared_ptr<Task>& task);
  // Queues the completion of a task (after its other callbacks).
  void complete(const std::shared_ptr<Task>& task, std::optional<foundation::Error> error,
                std::optional<Bytes> data = std::nullopt, std::optional<foundation::Url> location = std::nullopt,
                std::optional<TaskMetrics> metrics = std::nullopt, bool from_worker = false);
  // On the delegate queue, after a started task's completion ran.
  void task_done(std::uint64_t id);
  // A data task became a download: the new task, registered and running.
  std::shared_ptr<Task> adopt_download(const std::shared_ptr<Task>& data_task, const Response& response);
  // Ends a task without callbacks (the data task that became a download).
  void complete_silently(const std::shared_ptr<Task>& task);
  // Lets go of m while it posts the invalidation.
  void maybe_finish_invalidation_locked() REQUIRES(m);
  void network_changed(bool reachable);
};

// The worker pool: up to 16 threads, each running a task on an easy handle
// borrowed from the task's session. A task
// goes straight to the worker that went idle last; an idle worker keeps
// looking for work for a short while before it sleeps, so back-to-back
// requests need no wake-up.
class Engine {
 public:
  static Engine& shared();
  void submit(std::shared_ptr<Task> task);
  // Pending tasks may have become runnable (resumed or cancelled).
  void wake();
  void shutdown();  // joins the workers (tests)

 private:
  struct Worker {
    std::condition_variable cv;
    std::shared_ptr<Task> task GUARDED_BY(engine_mutex());  // handed over while idle
    std::atomic<bool> handed{false};  // task is set (read without the lock while spinning)
    bool spinning GUARDED_BY(engine_mutex()) = false;  // looking for work before it sleeps
  };

  Engine();
  void worker();
  std::shared_ptr<Task> take_locked() REQUIRES(engine_mutex());
  // Hands runnable pending tasks to idle workers, those still looking first.
  void dispatch_locked() REQUIRES(engine_mutex());
  // Makes an idle worker the watcher of left tasks; false when none is idle.
  bool elect_watcher_locked() REQUIRES(engine_mutex());

  std::deque<std::shared_ptr<Task>> pending_ GUARDED_BY(engine_mutex());
  std::vector<std::thread> threads_ GUARDED_BY(engine_mutex());
  std::vector<Worker*> idle_ GUARDED_BY(engine_mutex());  // most recently idle last
  int starting_ GUARDED_BY(engine_mutex()) = 0;   // spawned, not yet looking for work
  int spinners_ GUARDED_BY(engine_mutex()) = 0;   // idle workers still looking before they sleep
  bool stopping_ GUARDED_BY(engine_mutex()) = false;
  // A task started from a completion its worker is delivering is left for
  // that worker (same thread, same connection); `deferred_since_` (steady
  // clock ticks, 0: none) lets a looking worker or the watcher take it when
  // the handler keeps running. The watcher is one idle worker that sleeps
  // with a deadline (no spinning) until `watch_until_`, so that a chain of
  // such tasks always has a guard without a hand-off or a wake-up per link.
  std::atomic<std::int64_t> deferred_since_{0};
  int deferring_ GUARDED_BY(engine_mutex()) = 0;  // workers in a completion handler that left a task for themselves
  std::atomic<std::int64_t> watch_until_{0};
  Worker* watcher_ GUARDED_BY(engine_mutex()) = nullptr;  // the idle worker guarding left tasks, else null
  // The watcher sleeps on its own lock, so that its wake-ups never contend
  // with the engine's (a collision costs the delivering worker a futex
  // wake). A poke (a task handed to it, shutdown) ends its sleep.
  platform::Mutex watch_m_;
  std::condition_variable watch_cv_;
  bool watch_poked_ GUARDED_BY(watch_m_) = false;
  void watch(Worker& self);
  void poke_watcher_locked() REQUIRES(engine_mutex());
};

// A drain of delegate calls an engine worker owes after its transfer.
struct DeferredDrain {
  std::shared_ptr<SessionCore> core;
  std::shared_ptr<Session> session;
};
// The calling worker's slot while it runs a transfer, else null.
DeferredDrain*& worker_deferred_drain();

// Runs one task on an easy handle to its end (completion queued).
void run_transfer(CURL* easy, const std::shared_ptr<Task>& task);

// One line of a response head as curl hands it over (line end included or not).
struct HeaderLine {
  enum class Kind { status, end, field, other };
  Kind kind = Kind::other;
  int status = 0;                // Kind::status: the code, 0 when unreadable
  std::string_view name, value;  // Kind::field, trimmed
};
HeaderLine parse_header_line(std::string_view line);

// The scheme and realm of the first challenge of a WWW-/Proxy-Authenticate value.
struct AuthOffer {
  std::string scheme;  // "basic" or "digest"
  std::string realm;
};
std::optional<AuthOffer> parse_auth_offer(std::string_view value);

std::filesystem::path download_directory();
std::optional<Transfer::Resume> parse_resume_data(const Bytes& data, std::optional<foundation::Url>* url);

void reset_for_testing();
void reset_sync_session();

}  // namespace platform::net::detail
