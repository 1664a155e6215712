#pragma once
// The transfer engines: one thread at a time drives every transfer of an
// engine's sessions on one curl multi handle. The process has kEngines
// engines and each session is given one when it is made: the one with the
// fewest transfers running, in turn among equals. The connections (and TLS
// handshakes) of different sessions thus run side by side, and a new
// session keeps off an engine whose thread another session's transfer
// holds (a handshake waiting for the system trust anchors at start-up). A
// session has a lane (its connection cache) on each engine its host slots
// reach, each only ever used by that engine's thread; its transfers run on its own engine's lane
// but for host slots past the first Lane::kLaneSlots, which the session's
// engine gives to the next engines (adopt()). A transfer holds no thread: it
// waits for the network, for its delegate's answers and while suspended as a
// state of its run, so one stalled transfer never delays another. Tasks wait
// in their session's engine's queue, by session and host, until their
// session's host has a free slot (`max_connections_per_host`). Before it
// sleeps the driving thread polls its sockets for a short while (wait()).
//
// Threads: the driving thread holds the baton (`baton()`), which guards the
// engine's runs and its sessions' connections. After a turn that ended
// transfers it delivers the completions of one session itself when its
// delegate queue is idle (the other sessions' go to their queues), with the
// baton put down: a task the handler starts is picked up by the same thread
// as soon as the handler returns (same thread, same connection, no hand-off
// per link of a chain). A standby thread watches: a handler still running
// kGrace after it put the baton down has the baton taken, and the standby
// drives on; the late thread becomes the standby. submit(), adopt(), wake(),
// queue_changed(), close_connections() and free_slot() may be called from any
// thread; the engine's own lock (`m_`) guards the queue and its threads.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/net/baton.h"
#include "platform/net/session_core.h"

namespace platform::net::detail {

struct Run;

// A drain of delegate calls the engine's driving thread owes after its turn.
struct InlineDrain {
  std::shared_ptr<SessionCore> core;
  std::shared_ptr<Session> session;
};
// The driving thread's list during its turn (when it may drain), else null.
std::vector<InlineDrain>*& engine_inline_drains();

class Engine {
 public:
  static constexpr std::size_t kEngines = 4;
  // The engine of a session; every engine (the reset and curl's set-up).
  static Engine& of(const SessionCore& core) { return core.engine; }
  std::size_t index() const { return index_; }
  static const std::array<Engine*, kEngines>& all();
  // The engine the next session made is given: the fewest runs, the next in
  // turn among equals.
  static Engine& next();
  Baton& baton() RETURN_CAPABILITY(baton_) { return baton_; }

  void submit(std::shared_ptr<Task> task) EXCLUDES(m_);
  // Another engine's session task that holds host slot `slot` of its queue
  // there and runs on this engine's lane of the session.
  void adopt(std::shared_ptr<Task> task, int slot) EXCLUDES(m_);
  // A task was ever submitted here.
  bool used() const { return used_.load(std::memory_order_acquire); }
  // Something a running transfer waits for changed (an answer came, the
  // network went).
  void wake() EXCLUDES(m_);
  // A task was resumed, suspended or cancelled: the next turn also looks
  // through the queue (a cancelled task ends at once, a resumed one may
  // start).
  void queue_changed() EXCLUDES(m_);
  // The session's invalidation completed: its connections close at the next
  // turn.
  void close_connections(std::shared_ptr<SessionCore> core) EXCLUDES(m_);
  // Ends every transfer and every queued task as cancelled (each completion
  // posted once, outside the engine's locks) and joins the engine's threads
  // (tests).
  void shutdown() EXCLUDES(m_);

  // A session's curl handles are cleaned up on whichever thread lets go of
  // it last (one delivering a completion with the baton down, a delegate
  // queue, a caller), which holds no baton. Its destructor asks first: true,
  // and the exit waits (bounded) until it says cleanup_ended(); false once the
  // process exits, when the TLS library is torn down or about to be: it
  // hands its handles to keep_at_exit(), which keeps them to the end.
  static bool cleanup_begins();
  static void cleanup_ended();
  static void keep_at_exit(std::vector<void*> handles);

 private:
  explicit Engine(std::size_t index);
  ~Engine();
  // At exit, before the TLS and curl libraries' own exit handlers: every
  // engine stops driving (its baton is kept by the exiting thread).
  static void stop_for_exit();

  void thread_main(bool driver) EXCLUDES(baton_);
  // Drives while this thread holds the baton (taken by the caller); returns
  // once it put the baton down and another thread took it, or the engine
  // stopped.
  void drive() RELEASE(baton_);
  // Waits as the standby (`counted`: already in standbys_), and drives when
  // a delivering thread's handler runs past its grace.
  void standby(bool counted) EXCLUDES(baton_);
  // A task to start and the host slot it holds (-1: none, a cancelled task).
  struct Slotted {
    std::shared_ptr<Task> task;
    int slot = -1;
  };
  // The queued tasks that may start now (a free host slot, or cancelled).
  void take_queued_locked(std::vector<Slotted>& out) REQUIRES(m_);
  // Starts a task here, or gives it to the engine of its slot's lane.
  void start_or_give(Slotted queued) REQUIRES(baton_);
  void start_run(Slotted queued) REQUIRES(baton_);
  // Gives a finished run's handle back, and its host slot to the session's
  // engine.
  void end_run(Run& run) REQUIRES(baton_);
  // A run of a session queued here ended (on any engine): its host slot is
  // free. `wake`: the run was another engine's, so this one looks at the
  // queue again.
  void free_slot(const SessionCore& core, const std::string& host, int slot, bool wake) EXCLUDES(m_);
  // Waits for sockets, the next deadline or a wake-up.
  void wait() REQUIRES(baton_);
  // Puts the baton down and delivers the turn's completions.
  void deliver_inline(std::vector<InlineDrain>& drains) RELEASE(baton_);
  void spawn_locked(bool driver) REQUIRES(m_);
  // A task was queued or given here: starts a driving thread when none is;
  // true when the engine is to be woken.
  bool task_added_locked() REQUIRES(m_);
  // True when this thread delivers completions with the baton down and no
  // turn has begun since: a change needs no wake-up then.
  bool needs_no_wake_locked() const REQUIRES(m_);
  void wake_now();

  const std::size_t index_;
  CURLM* multi_ = nullptr;
  std::atomic<bool> used_{false};
  // The size of runs_, for next() on any thread.
  std::atomic<std::size_t> running_{0};

  platform::Mutex m_;
  // Tasks waiting for a slot, by session and host, with the count of the
  // running ones; `ready_` names the queues that may start a task now. A
  // queue with nothing running or waiting stays for the session's next
  // request to that host (a chain makes none per link) until kIdleQueues
  // of them are left, when they go.
  struct HostQueue {
    int slots = 1;
    int running = 0;
    bool ready = false;  // in ready_
    std::deque<std::shared_ptr<Task>> waiting;
    std::vector<char> taken;  // by slot: held by a run
    // The lowest free slot (one is free while running < slots).
    int take_slot();
  };
  struct HostKey {
    const SessionCore* core;
    std::string host;
  };
  struct HostOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.core != b.core) return std::less<const SessionCore*>()(a.core, b.core);
      return std::string_view(a.host) < std::string_view(b.host);
    }
  };
  struct HostKeyView {
    const SessionCore* core;
    std::string_view host;
  };
  static constexpr std::size_t kIdleQueues = 64;
  // The queue of a session and host, made when missing.
  HostQueue& host_queue_locked(const SessionCore& core, const std::string& host) REQUIRES(m_);
  void mark_ready_locked(HostQueue& queue) REQUIRES(m_);
  std::map<HostKey, HostQueue, HostOrder> hosts_ GUARDED_BY(m_);
  std::vector<HostQueue*> ready_ GUARDED_BY(m_);
  std::size_t idle_queues_ GUARDED_BY(m_) = 0;  // queues with nothing running or waiting
  bool rescan_ GUARDED_BY(m_) = false;          // a queued task changed: look through every queue
  std::size_t queued_ GUARDED_BY(m_) = 0;
  std::vector<std::shared_ptr<SessionCore>> closing_ GUARDED_BY(m_);
  std::vector<Slotted> adopted_ GUARDED_BY(m_);  // given by other engines, not started yet
  std::vector<std::thread> threads_ GUARDED_BY(m_);
  bool stopping_ GUARDED_BY(m_) = false;
  bool driving_ GUARDED_BY(m_) = false;  // a driving thread exists (started, not yet ended)
  // A thread holds the baton and its turn has begun; cleared when the baton
  // goes down for a delivery.
  bool turn_held_ GUARDED_BY(m_) = false;
  std::atomic<bool> woken_{false};
  std::atomic<bool> stop_flag_{false};  // stopping_, for the standby (which holds standby_m_)
  std::atomic<bool> exiting_{false};    // the process exits: drive no more

  Baton baton_;
  std::vector<std::unique_ptr<Run>> runs_ GUARDED_BY(baton_);
  // How long wait() polls without sleeping first (up to kSpin).
  Clock::duration spin_ GUARDED_BY(baton_);
  std::map<CURL*, Run*> by_easy_ GUARDED_BY(baton_);

  // Threads the engine keeps at most (the driver, standbys, and threads still
  // in a handler that outlasted its grace).
  static constexpr std::size_t kMaxThreads = 4;
  // The standby's watch: `down_since_` holds when a delivering thread put the
  // baton down (steady ticks; 0 while a thread holds it), and a standby takes
  // the baton kGrace after that. It stays awake (timed waits) until
  // `watch_until_`, so along a chain it wakes about once per kWatch, not once
  // per link; a delivery wakes a standby only when none is in a timed wait.
  platform::Mutex standby_m_;
  std::condition_variable standby_cv_;
  int standbys_ GUARDED_BY(standby_m_) = 0;  // threads waiting as standby
  std::atomic<int> watchers_{0};             // standbys in a timed wait (changed under standby_m_)
  std::atomic<std::int64_t> down_since_{0};
  std::atomic<std::int64_t> watch_until_{0};
};

}  // namespace platform::net::detail
