// The transfer engines: in each, one thread at a time drives the transfers
// of its sessions on one curl multi handle; tasks wait in queues by session
// and host for their host slots; completions are delivered by the driving
// thread when their queue is idle, a standby taking over the driving from a
// handler that runs on. Each session is given an engine in turn; a busy
// session's host slots past the fourth run on its lanes of the next engines.
#include "platform/net/engine.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/base/thread_safety.h"
#include "platform/kernel/threads.h"
#include "platform/net/session_internal.h"
#include "platform/net/transfer.h"

namespace platform::net::detail {

namespace {
// The longest the driving thread sleeps while transfers run: it reads their
// sockets' received bytes (the idle clock) and a test's clock this often.
constexpr auto kLook = std::chrono::milliseconds(250);
// How long a completion handler delivered by the driving thread may run
// before the standby drives on without it.
constexpr auto kGrace = std::chrono::microseconds(500);
// How long the standby stays in timed waits after a delivery began, so a
// chain of them wakes it about once per kWatch.
constexpr auto kWatch = std::chrono::milliseconds(2);
// Connections a session's cache keeps open once their transfers end (each
// session has a cache of its own, shared by its handles).
constexpr long kIdleConnections = 64;
// The longest the driving thread looks at its sockets without sleeping before
// it blocks: an answer or a submit that comes within it needs no wake-up of
// a sleeping thread (tens of microseconds on a virtual machine's idle core),
// which a request's round trip on loopback would otherwise pay twice. The
// look shortens while it finds nothing (see wait()).
constexpr auto kSpin = std::chrono::microseconds(150);
// How long the exiting thread waits for each engine's turn to end.
constexpr auto kExitWait = std::chrono::seconds(2);

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point from_ticks(std::int64_t t) { return Clock::time_point(Clock::duration(t)); }

// The engine whose completion handlers this thread runs with the baton down
// (deliver_inline), else null.
thread_local const Engine* engine_delivering_here = nullptr;

// Sessions' clean-ups of their curl handles against the exit (see
// Engine::cleanup_begins). Live for the process.
struct CleanupGate {
  platform::Mutex m;
  std::condition_variable cv;
  int cleaning GUARDED_BY(m) = 0;  // clean-ups under way
  bool exiting GUARDED_BY(m) = false;
  std::vector<void*> kept GUARDED_BY(m);  // handles left to the process's end
};
CleanupGate& cleanup_gate() {
  static auto* gate = new CleanupGate;
  return *gate;
}
}  // namespace

void wake_engine(Engine& engine) { engine.wake(); }

std::vector<InlineDrain>*& engine_inline_drains() {
  thread_local std::vector<InlineDrain>* slot = nullptr;
  return slot;
}

Engine::Engine(std::size_t index) : index_(index) {
  spin_ = kSpin;
  multi_ = curl_multi_init();
  // curl's default cache size (four per handle in the multi at that moment)
  // shrinks as transfers end, so the last of a burst to end closed warm
  // connections that the next burst opened again.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
}

Engine::~Engine() = default;

const std::array<Engine*, Engine::kEngines>& Engine::all() {
  // Live for the process; their threads are joined by shutdown().
  static const auto* engines = [] {
    // The TLS library and curl register their exit handlers when they start;
    // the engines' handler, registered after them, runs before them.
    OPENSSL_init_ssl(0, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* made = new std::array<Engine*, kEngines>();
    for (std::size_t i = 0; i < kEngines; ++i) (*made)[i] = new Engine(i);
    std::atexit(&Engine::stop_for_exit);
    return made;
  }();
  return *engines;
}

Engine& Engine::next() {
  static std::atomic<std::size_t> next{0};
  const auto& engines = all();
  const std::size_t first = next.fetch_add(1, std::memory_order_relaxed);
  Engine* least = engines[first % kEngines];
  for (std::size_t i = 1; i < kEngines; ++i) {
    Engine* e = engines[(first + i) % kEngines];
    if (e->running_.load(std::memory_order_relaxed) < least->running_.load(std::memory_order_relaxed)) least = e;
  }
  return *least;
}

bool Engine::cleanup_begins() {
  auto& gate = cleanup_gate();
  platform::MutexLock lk(gate.m);
  if (gate.exiting) return false;
  ++gate.cleaning;
  return true;
}

void Engine::cleanup_ended() {
  auto& gate = cleanup_gate();
  {
    platform::MutexLock lk(gate.m);
    --gate.cleaning;
  }
  gate.cv.notify_all();
}

void Engine::keep_at_exit(std::vector<void*> handles) {
  auto& gate = cleanup_gate();
  platform::MutexLock lk(gate.m);
  gate.kept.insert(gate.kept.end(), handles.begin(), handles.end());
}

void Engine::stop_for_exit() {
  // A session let go from now on keeps its curl handles: the TLS library's
  // exit handler comes next. A clean-up under way ends first (its thread
  // may be one delivering a completion, which holds no baton).
  {
    auto& gate = cleanup_gate();
    platform::MutexLock lk(gate.m);
    gate.exiting = true;
    const auto deadline = Clock::now() + kExitWait;
    while (gate.cleaning > 0 && gate.cv.wait_until(lk.native(), deadline) == std::cv_status::no_timeout) {
    }
  }
  // A thread left driving would run curl and TLS code while the libraries'
  // exit handlers tear them down. Each engine's baton is taken and kept: the
  // threads that would take it next find it held and stop.
  for (Engine* engine : all()) engine->exiting_.store(true, std::memory_order_release);
  for (Engine* engine : all()) {
    {
      platform::MutexLock sl(engine->standby_m_);
      engine->standby_cv_.notify_all();
    }
    engine->wake_now();
    // exit() from a curl callback: this thread drives, nobody else does.
    if (engine->baton_.held_here()) continue;
    engine->baton_.keep_until(Clock::now() + kExitWait);
  }
}

void Engine::spawn_locked(bool driver) {
  if (driver) {
    driving_ = true;
  } else {
    platform::MutexLock sl(standby_m_);
    ++standbys_;  // counted from now, so the next turn spawns no second one
  }
  threads_.emplace_back([this, driver] { thread_main(driver); });
}

bool Engine::needs_no_wake_locked() const {
  // A handler delivered with the baton down that nobody has taken since:
  // whichever thread takes it next (this one once the handler returns, or a
  // standby) begins a turn after this, which sees what the handler queued or
  // changed. A chain of requests started from their completion handlers
  // thus wakes no thread.
  return engine_delivering_here == this && !turn_held_;
}

void Engine::wake() {
  if (engine_delivering_here == this) {
    platform::MutexLock lk(m_);
    if (needs_no_wake_locked()) return;
  }
  wake_now();
}

void Engine::queue_changed() {
  {
    platform::MutexLock lk(m_);
    if (queued_ > 0) rescan_ = true;
    if (needs_no_wake_locked()) return;
  }
  wake_now();
}

void Engine::close_connections(std::shared_ptr<SessionCore> core) {
  {
    platform::MutexLock lk(m_);
    closing_.push_back(std::move(core));
    if (!driving_) return;  // closed by the next turn, or with the session
    if (needs_no_wake_locked()) return;
  }
  wake_now();
}

void Engine::wake_now() {
  // One wake-up per turn: the turn that clears the mark sees every change
  // made before it was set (a burst of submits makes one system call).
  if (woken_.exchange(true)) return;
  curl_multi_wakeup(multi_);
}

void Engine::start_or_give(Slotted queued) {
  // A cancelled task (no slot) ends here at once.
  Lane& lane = queued.task->session_->lane_of_slot(queued.slot);
  if (&lane.engine == this) return start_run(std::move(queued));
  lane.used.store(true);
  lane.engine.adopt(std::move(queued.task), queued.slot);
}

void Engine::start_run(Slotted queued) {
  auto& task = queued.task;
  auto core = task->session_;
  Lane& lane = core->lane_of_slot(queued.slot);
  assert(&lane.engine == this);
  CURL* easy = core->acquire_easy();
  auto run = std::make_unique<Run>(easy, task, *task->transfer_, core, lane, queued.slot, multi_);
  Run* r = run.get();
  by_easy_[easy] = r;
  runs_.push_back(std::move(run));
  running_.store(runs_.size(), std::memory_order_relaxed);
  check_run(baton_, *r);
  r->start();
}

void Engine::end_run(Run& run) {
  by_easy_.erase(run.easy);
  run.core->release_easy(run.easy);
  Engine& home = run.core->engine;
  home.free_slot(*run.core, run.tr.host_key, run.slot, /*wake=*/&home != this);
}

void Engine::thread_main(bool driver) {
  kernel::ensure_alt_stack();
  if (driver) {
    baton_.take();
    drive();
  }
  standby(/*counted=*/!driver);
}

void Engine::drive() {
  std::vector<InlineDrain> drains;
  for (;;) {
    woken_.store(false);
    bool stopping, may_deliver;
    std::vector<Slotted> fresh, adopted;
    std::vector<std::shared_ptr<SessionCore>> closing;
    {
      platform::MutexLock lk(m_);
      turn_held_ = true;
      stopping = stopping_;
      if (exiting_.load(std::memory_order_acquire) || (stopping && runs_.empty())) {
        driving_ = false;
        turn_held_ = false;
        baton_.put_down();
        return;
      }
      if (!stopping) {
        take_queued_locked(fresh);
        adopted.swap(adopted_);
      }
      closing.swap(closing_);
      // Completions are delivered here only while another thread can drive.
      may_deliver = !stopping && threads_.size() < kMaxThreads;
    }
    if (!may_deliver && !stopping) {
      platform::MutexLock sl(standby_m_);
      may_deliver = standbys_ > 0;
    }
    for (auto& core : closing) {
      Lane& lane = core->lane_on(*this);
      check_lane(baton_, lane);
      lane.close_connections();
    }
    closing.clear();
    engine_inline_drains() = may_deliver ? &drains : nullptr;
    bool work = !fresh.empty() || !adopted.empty();
    for (auto& queued : fresh) start_or_give(std::move(queued));
    for (auto& queued : adopted) start_run(std::move(queued));

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = by_easy_.find(msg->easy_handle);
      if (it == by_easy_.end()) continue;
      work = true;
      Run& run = *it->second;
      check_run(baton_, run);
      run.hop_ended(msg->data.result);
    }
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      Run& run = *runs_[i];
      check_run(baton_, run);
      run.service(stopping);
    }
    engine_inline_drains() = nullptr;
    // A finished run gives its handle and host slot back before its
    // completion is delivered, so a task the completion starts reuses the
    // connection.
    const auto before = runs_.size();
    std::erase_if(runs_, [this](const std::unique_ptr<Run>& r) REQUIRES(baton_) {
      check_run(baton_, *r);
      if (!r->done()) return false;
      end_run(*r);
      return true;
    });
    if (runs_.size() != before) {
      work = true;  // host slots came free
      running_.store(runs_.size(), std::memory_order_relaxed);
    }
    if (!drains.empty()) {
      deliver_inline(drains);
      if (!baton_.try_take()) {
        // The standby drives: it may be asleep on sockets while the handler queued work.
        wake_now();
        return;
      }
      down_since_.store(0);
      continue;
    }
    if (!work) wait();
  }
}

void Engine::deliver_inline(std::vector<InlineDrain>& drains) {
  {
    platform::MutexLock lk(m_);
    // Set again by the next turn, of whichever thread takes the baton.
    turn_held_ = false;
    if (threads_.size() < kMaxThreads) {
      platform::MutexLock sl(standby_m_);
      if (standbys_ == 0) {
        sl.unlock();
        spawn_locked(false);
      }
    }
  }
  const auto now = Clock::now();
  // The baton goes down before a standby is told: one that looks finds it
  // free (or taken by a thread that drives), never held by this thread.
  baton_.put_down();
  down_since_.store(ticks(now));
  watch_until_.store(ticks(now + kWatch), std::memory_order_relaxed);
  // A standby in a timed wait looks again by itself. The mark is stored
  // before watchers_ is read, and a standby lowers watchers_ before it
  // reads the mark (both sequentially consistent): one of the two sees
  // the other, so no delivery goes unwatched.
  if (watchers_.load() == 0) {
    platform::MutexLock sl(standby_m_);
    standby_cv_.notify_one();
  }
  // One drain runs here; the others go to their queues first, so a handler
  // that blocks (or waits for another session's completion) holds up no
  // other session's calls.
  for (std::size_t i = 1; i < drains.size(); ++i) drains[i].core->queue_drain(drains[i].session);
  engine_delivering_here = this;
  drains.front().core->drain_here_or_queue(drains.front().session);
  engine_delivering_here = nullptr;
  drains.clear();
}

void Engine::standby(bool counted) {
  platform::MutexLock sl(standby_m_);
  if (!counted) ++standbys_;
  const auto grace = std::chrono::duration_cast<Clock::duration>(kGrace).count();
  for (;;) {
    // standby_m_ is taken after the engine's lock, never before it.
    if (stop_flag_.load(std::memory_order_acquire)) break;
    if (exiting_.load(std::memory_order_acquire)) {
      // The process exits: the thread parks until it ends (a thread that
      // returned would be one nobody joined).
      for (;;) standby_cv_.wait(sl.native());
    }
    const auto now = ticks(Clock::now());
    // The grace runs from when the latest delivery put the baton down: a
    // handler that blocks is left behind once a thread drives again, and
    // the deliveries after it each get their own grace.
    const std::int64_t since = down_since_.load();
    bool driven = false;  // another thread holds the baton
    if (since != 0 && now - since >= grace) {
      if (baton_.try_take()) {
        // A handler runs on: drive without it.
        down_since_.store(0);
        --standbys_;
        sl.unlock();
        {
          platform::MutexLock lk(m_);
          driving_ = true;
        }
        drive();
        sl.lock();
        ++standbys_;
        continue;
      }
      // It puts the baton down only for a delivery of its own, which wakes
      // a standby, or takes a turn of the watch.
      driven = true;
    }
    const auto watch_end = watch_until_.load(std::memory_order_relaxed);
    if (since != 0 && !driven) {
      ++watchers_;
      standby_cv_.wait_until(sl.native(), from_ticks(since + grace + 1));
      --watchers_;
    } else if (now < watch_end) {
      ++watchers_;
      standby_cv_.wait_until(sl.native(), from_ticks(watch_end));
      --watchers_;
    } else {
      standby_cv_.wait(sl.native());
    }
  }
  --standbys_;
}

void Engine::wait() {
  long timeout = -1;
  curl_multi_timeout(multi_, &timeout);
  auto limit = std::chrono::milliseconds(timeout < 0 ? 1000 * 60 * 60 : timeout);
  if (!runs_.empty()) {
    limit = std::min<std::chrono::milliseconds>(limit, kLook);
    const auto now = Run::deadline_now();
    for (const auto& r : runs_) {
      check_run(baton_, *r);
      const auto due = r->next_deadline();
      if (due == Clock::time_point::max()) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      limit = std::min(limit, std::max(left, std::chrono::milliseconds(0)));
    }
  }
  if (woken_.load(std::memory_order_acquire)) return;
  const auto timeout_ms = static_cast<int>(limit.count());
  if (spin_.count() > 0 && limit.count() > 0) {
    // A wake-up that comes during a poll without a wait may be consumed by
    // it: woken_, set before the wake-up is written, is read after each.
    const auto until = Clock::now() + std::min<Clock::duration>(spin_, limit);
    do {
      int ready = 0;
      curl_multi_poll(multi_, nullptr, 0, 0, &ready);
      if (ready > 0 || woken_.load(std::memory_order_acquire)) {
        spin_ = std::min<Clock::duration>(kSpin, spin_ * 2);
        return;
      }
    } while (Clock::now() < until);
  }
  const auto slept = Clock::now();
  curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
  // Spins that find nothing shorten the next (on a busy machine they take
  // the processor from the threads that would answer); a sleep that a
  // longer spin would have saved lengthens it again.
  if (Clock::now() - slept < kSpin)
    spin_ = std::min<Clock::duration>(kSpin, std::max<Clock::duration>(spin_ * 2, kSpin / 8));
  else
    spin_ = spin_ / 2 < kSpin / 16 ? Clock::duration::zero() : spin_ / 2;
}

void Engine::shutdown() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lk(m_);
    stopping_ = true;
    stop_flag_.store(true, std::memory_order_release);
  }
  {
    platform::MutexLock sl(standby_m_);
    standby_cv_.notify_all();
  }
  wake_now();
  // Threads may still be spawned by a driver delivering completions: join
  // until none is left.
  for (;;) {
    {
      platform::MutexLock lk(m_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) {
      {
        platform::MutexLock sl(standby_m_);
        standby_cv_.notify_all();
      }
      wake_now();
      t.join();
    }
    threads.clear();
  }
  std::vector<std::shared_ptr<Task>> dropped;
  std::vector<Slotted> given;
  std::vector<std::shared_ptr<SessionCore>> closing;
  {
    platform::MutexLock lk(m_);
    for (auto& [key, queue] : hosts_) {
      for (auto& task : queue.waiting) dropped.push_back(std::move(task));
    }
    given.swap(adopted_);
    hosts_.clear();
    ready_.clear();
    idle_queues_ = 0;
    queued_ = 0;
    rescan_ = false;
    closing.swap(closing_);
    driving_ = false;
    stopping_ = false;
    stop_flag_.store(false);
    down_since_.store(0);
    watch_until_.store(0);
  }
  {
    // No thread drives now.
    baton_.take();
    for (auto& core : closing) {
      Lane& lane = core->lane_on(*this);
      check_lane(baton_, lane);
      lane.close_connections();
    }
    baton_.put_down();
  }
  // Tasks another engine gave this one and that never started: their slots
  // go back to their sessions' engines, and they end as the queued ones do.
  for (auto& queued : given) {
    auto& core = *queued.task->session_;
    core.engine.free_slot(core, queued.task->transfer_->host_key, queued.slot, /*wake=*/false);
    dropped.push_back(std::move(queued.task));
  }
  // A task still queued (waiting for a host slot, or suspended before it
  // began) ends as a cancel ends it: its completion comes once, with -999.
  for (auto& task : dropped) {
    std::optional<foundation::Url> url;
    {
      platform::MutexLock lk(task->m_);
      if (!task->finished_) task->set_state_locked(TaskState::canceling);
      if (task->original_) url = task->original_->url;
    }
    task->session_->complete(task, url_error(foundation::url_error::cancelled, {}, url));
  }
}

}  // namespace platform::net::detail
