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
#include <set>
#include <thread>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/net/session.h"

namespace platform::net::detail {

using Clock = std::chrono::steady_clock;

foundation::Error url_error(std::int64_t code, std::string description, const std::optional<foundation::Url>& url);

// Wakes the event threads of the engines in use (any thread).
void wake_engine();

// A one-shot answer from a handler that may run on any thread, at any time,
// more than once (later calls are ignored). Setting it wakes the engine,
// whose transfer waits for it.
template <class T>
struct Answer {
  platform::Mutex m;
  std::optional<T> value GUARDED_BY(m);
  bool set(T v) EXCLUDES(m) {
    {
      platform::MutexLock lk(m);
      if (value) return false;
      value = std::move(v);
    }
    wake_engine();
    return true;
  }
  bool ready() EXCLUDES(m) {
    platform::MutexLock lk(m);
    return value.has_value();
  }
  std::optional<T> get() EXCLUDES(m) {
    platform::MutexLock lk(m);
    return value;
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

// The engine's lock (Engine below, engine.cpp): it guards the queue of
// waiting tasks and each session's count of running tasks per host.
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

  // One curl share per session for its connections, TLS sessions and DNS,
  // never shared with another session: a connection whose server one
  // session's delegate trusted serves no other session. Only the event thread
  // of the session's engine runs its transfers, so the share's cache is used
  // by one thread.
  // The session lends its easy handles to the engine, most recently used first.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  platform::Mutex easy_m;
  std::vector<CURL*> easy_pool GUARDED_BY(easy_m);
  CURL* acquire_easy();
  void release_easy(CURL* easy);
  // The session's open sockets (curl's connections) and, once connected,
  // their local and peer ports: a transfer finds its connection's socket by
  // them, a reused one too. Event thread only (and the session's end).
  struct SocketPorts {
    long local = -1, peer = -1;
  };
  std::map<curl_socket_t, SocketPorts> sockets;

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
  // The engine that runs this session's transfers (an index into the engines).
  const std::size_t engine;

  std::shared_ptr<SessionDelegate> delegate_snapshot() EXCLUDES(m);
  bool implements(Callback cb);
  // Runs fn on the delegate queue with the session and its delegate (null when none).
  // `last_of_transfer`: the last calls of a transfer, posted by the engine
  // thread that drives it; when no drain is under way that thread may drain
  // the calls itself after its turn (see Engine), saving two thread
  // hand-offs per task.
  void post(std::function<void(Session&, SessionDelegate*)> fn, bool last_of_transfer = false);
  // Delegate calls waiting for the queue: one operation at a time runs them
  // in order, so they never overlap and a busy session needs no hop per call.
  platform::Mutex calls_m;
  std::deque<std::function<void(Session&, SessionDelegate*)>> calls GUARDED_BY(calls_m);
  bool draining GUARDED_BY(calls_m) = false;
  void drain_calls(Session& session);
  // Runs a drain on this thread when the delegate queue lets it start at
  // once, else adds it to the queue.
  void drain_here_or_queue(const std::shared_ptr<Session>& session);
  // Adds a drain to the delegate queue.
  void queue_drain(const std::shared_ptr<Session>& session);

  std::uint64_t make_id(const std::shared_ptr<Task>& task);
  // A task was resumed for the first time.
  void start(const std::shared_ptr<Task>& task);
  // Queues the completion of a task (after its other callbacks).
  void complete(const std::shared_ptr<Task>& task, std::optional<foundation::Error> error,
                std::optional<Bytes> data = std::nullopt, std::optional<foundation::Url> location = std::nullopt,
                std::optional<TaskMetrics> metrics = std::nullopt, bool last_of_transfer = false);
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

struct Run;

// A drain of delegate calls the engine's driving thread owes after its turn.
struct InlineDrain {
  std::shared_ptr<SessionCore> core;
  std::shared_ptr<Session> session;
};
// The driving thread's list during its turn (when it may drain), else null.
std::vector<InlineDrain>*& engine_inline_drains();

// The transfer engine: one event thread at a time drives every transfer of
// its sessions on one curl multi handle. The process has kEngines engines and
// each session is given one in turn when it is made, so the connections (and
// TLS handshakes) of different sessions run side by side while a session's
// connection cache is only ever used by one thread. A transfer holds no
// thread: it waits for the network, for its delegate's answers and while
// suspended as a state of its run, so one stalled transfer never delays
// another. Tasks wait in their engine's queue until their session's host has
// a free slot (`max_connections_per_host`).
//
// The driving thread holds the baton (`drive_m_`). After a turn that ended
// transfers it delivers the completions of one session itself when its
// delegate queue is idle (the other sessions' go to their queues), with the
// baton put down: a task the handler starts is picked up by
// the same thread as soon as the handler returns (same thread, same
// connection, no hand-off per link of a chain). A standby thread watches: a
// handler still running after kGrace has its baton taken, and the standby
// drives on; the late thread becomes the standby. submit() and wake() may be
// called from any thread; the rest runs on the driving thread.
class Engine {
 public:
  static constexpr std::size_t kEngines = 4;
  // The engine of a session; every engine (the reset and curl's set-up).
  static Engine& of(const SessionCore& core);
  static const std::array<Engine*, kEngines>& all();
  // The index the next session made is given.
  static std::size_t next_index();
  void submit(std::shared_ptr<Task> task);
  // A task was ever submitted here.
  bool used() const { return used_.load(std::memory_order_acquire); }
  // Something a transfer waits for changed (resumed, suspended, cancelled, an
  // answer came, the network went).
  void wake();
  // Ends every transfer and every queued task as cancelled (each completion
  // posted once, outside the engine's locks) and joins the engine's threads
  // (tests).
  void shutdown();

 private:
  Engine();
  ~Engine();
  void thread_main(bool driver) NO_THREAD_SAFETY_ANALYSIS;
  // Drives while this thread holds the baton (taken by the caller); returns
  // once it put the baton down and another thread took it, or the engine
  // stopped. The baton passes between threads: no static analysis.
  void drive() NO_THREAD_SAFETY_ANALYSIS;
  // Waits as the standby (`counted`: already in standbys_), and drives when
  // a delivering thread's handler runs past its grace.
  void standby(bool counted) NO_THREAD_SAFETY_ANALYSIS;
  std::shared_ptr<Task> take_locked() REQUIRES(engine_mutex());
  void start_run(std::shared_ptr<Task> task) REQUIRES(drive_m_);
  // Waits for sockets, the next deadline or a wake-up.
  void wait() REQUIRES(drive_m_);
  // Delivers the turn's completions with the baton down; true when this
  // thread took the baton back.
  bool deliver_inline(std::vector<InlineDrain>& drains) NO_THREAD_SAFETY_ANALYSIS;
  void spawn_locked(bool driver) REQUIRES(engine_mutex());
  // True when this thread delivers completions with the baton down and no
  // turn has begun since: a change needs no wake-up then.
  bool needs_no_wake_locked() const REQUIRES(engine_mutex());
  void wake_now();

  CURLM* multi_ = nullptr;
  std::atomic<bool> used_{false};
  std::deque<std::shared_ptr<Task>> pending_ GUARDED_BY(engine_mutex());
  std::vector<std::thread> threads_ GUARDED_BY(engine_mutex());
  bool stopping_ GUARDED_BY(engine_mutex()) = false;
  bool driving_ GUARDED_BY(engine_mutex()) = false;  // a driving thread exists (started, not yet ended)
  // A thread holds the baton and its turn has begun; cleared when the baton
  // goes down for a delivery.
  bool turn_held_ GUARDED_BY(engine_mutex()) = false;
  std::atomic<bool> woken_{false};
  std::atomic<bool> stop_flag_{false};  // stopping_, for the standby (which holds standby_m_)

  platform::Mutex drive_m_;  // the baton
  std::vector<std::unique_ptr<Run>> runs_ GUARDED_BY(drive_m_);
  std::map<CURL*, Run*> by_easy_ GUARDED_BY(drive_m_);

  // Threads the engine keeps at most (the driver, standbys, and threads still
  // in a handler that outlasted its grace).
  static constexpr std::size_t kMaxThreads = 4;
  // The standby's watch: `delivering_` holds the start (steady ticks) of
  // every delivery running with the baton down, one slot per delivering
  // thread (0: free), written without a lock; a standby takes the baton
  // kGrace after the oldest. It stays awake (timed waits) until
  // `watch_until_`, so along a chain it wakes about once per kWatch, not once
  // per link; a delivery wakes a standby only when none is in a timed wait.
  platform::Mutex standby_m_;
  std::condition_variable standby_cv_;
  int standbys_ GUARDED_BY(standby_m_) = 0;  // threads waiting as standby
  std::atomic<int> watchers_{0};             // standbys in a timed wait (changed under standby_m_)
  std::array<std::atomic<std::int64_t>, kMaxThreads> delivering_{};
  std::atomic<std::int64_t> watch_until_{0};
  // Marks a delivery that began at `start` (steady ticks); its slot.
  std::size_t mark_delivery(std::int64_t start);
  // The start of the oldest delivery running, else 0.
  std::int64_t oldest_delivery() const;
};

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
