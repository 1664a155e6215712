#pragma once
// The core of a session: its configuration, delegate and delegate queue, the
// tasks it started, its curl handles and its lanes of connections. Callers'
// threads, the delegate queue and the engines' threads use it; the task lists
// and the delegate are guarded by `m`, the delegate calls waiting for the
// queue by `calls_m`, and each lane's connections (curl share, sockets) by
// the baton of the lane's engine: only the thread driving that engine touches
// them.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cassert>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/net/baton.h"
#include "platform/net/session_internal.h"

namespace platform::net::detail {

struct Run;
struct SessionCore;

// A session's connections on one engine. A session's transfers run on its
// own engine's lane; host slots past the first kLaneSlots of a host go to the
// lanes of the engines after it, so a busy session's transfers are driven
// by more than one thread. A slot always maps to the same lane, so a lane
// keeps at most its slots' connections to a host.
struct Lane {
  static constexpr int kLaneSlots = 4;
  Lane(SessionCore& c, Engine& e);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  SessionCore& core;
  Engine& engine;
  Baton& baton;
  // The session's own engine's lane, or another that was given a run: its
  // engine is woken with the session's and its connections close with the
  // session's.
  std::atomic<bool> used{false};

  // One curl share per lane for its connections, TLS sessions and DNS,
  // never shared with another session: a connection whose server one
  // session's delegate trusted serves no other session. Closed (null) once
  // the session's invalidation completed.
  // Only the baton's holder uses it, so curl is given no lock callbacks: a
  // handle joins it for a hop and leaves at the hop's end, and the
  // destructor cleans it up when no handle is in it.
  CURLSH* share GUARDED_BY(baton) = nullptr;
  // Closes the lane's connections (the engine, after invalidation).
  void close_connections() REQUIRES(baton);
  // The lane's open sockets (curl's connections) and, once connected,
  // their local and peer ports: a transfer finds its connection's socket by
  // them, a reused one too.
  struct SocketPorts {
    long local = -1, peer = -1;
  };
  std::map<curl_socket_t, SocketPorts> sockets GUARDED_BY(baton);
  // curl's close-socket callback (its data is the lane): curl closes a
  // connection inside the baton holder's call, or while the session's
  // destructor cleans its shares up (no other thread reaches the session
  // then).
  static int closesocket_cb(void* arg, curl_socket_t fd);
  void assert_connections_here() const ASSERT_CAPABILITY(baton);
  // The transfer each of the lane's TLS connections serves now, by the
  // connection's SSL_CTX (whose data names the lane).
  std::map<const void*, Run*> tls_users GUARDED_BY(baton);
};

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  SessionCore(Configuration c, std::shared_ptr<SessionDelegate> d, std::shared_ptr<dispatch::OperationQueue> q);
  ~SessionCore();

  Configuration config;
  std::shared_ptr<dispatch::OperationQueue> queue;
  std::weak_ptr<Session> owner;
  bool is_shared = false;

  // The engine that queues this session's tasks and drives its first lane,
  // and its baton.
  Engine& engine;
  Baton& baton;
  // By engine, in the engines' order: a lane on each engine its host slots
  // can reach (made with the session), else null.
  std::vector<std::unique_ptr<Lane>> lanes;
  Lane& lane_on(const Engine& e);
  // The lane of a host slot: the session's engine's for the first
  // kLaneSlots (and for no slot, -1), the next engines' for the ones after.
  Lane& lane_of_slot(int slot);
  // Wakes the engines that run the session's transfers (a task was
  // cancelled, suspended or resumed, or the network changed).
  void wake_engines(bool queue_changed);
  bool ending_ = false;  // the destructor runs

  // The session lends its easy handles to the engine, most recently used first.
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

  // A task was made (not started yet). It keeps the session object until it
  // completes: a task resumed after its caller let go of the session still
  // has it for its delegate calls and its completion.
  void made(const std::shared_ptr<Task>& task, std::uint64_t id);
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

inline void Lane::assert_connections_here() const { assert(core.ending_ || baton.held_here()); }

// A lane of the engine whose baton `held` this thread holds: its connections
// are guarded by that same baton.
inline void check_lane(const Baton& held, const Lane& lane) REQUIRES(held) ASSERT_CAPABILITY(lane.baton) {
  assert(&held == &lane.baton);
  (void)held;
  (void)lane;
}

}  // namespace platform::net::detail
