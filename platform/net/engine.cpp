// The transfer engines: in each, one event thread at a time drives the
// transfers of its sessions on one curl multi handle; tasks wait in a queue
// for their session's host slots; completions are delivered by the driving
// thread when their queue is idle, a standby taking over the driving from a
// handler that runs on. Each session is given an engine in turn.
#include <algorithm>
#include <chrono>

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

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// The engine whose completion handlers this thread runs with the baton down
// (deliver_inline), else null.
thread_local const Engine* engine_delivering_here = nullptr;
Clock::time_point from_ticks(std::int64_t t) { return Clock::time_point(Clock::duration(t)); }
}  // namespace

platform::Mutex& engine_mutex() {
  static auto* m = new platform::Mutex;  // lives for the process, as the engine does
  return *m;
}

void wake_engine() {
  for (Engine* engine : Engine::all()) {
    if (engine->used()) engine->wake();
  }
}

Engine::Engine() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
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
    auto* made = new std::array<Engine*, kEngines>();
    for (auto& engine : *made) engine = new Engine();
    return made;
  }();
  return *engines;
}

Engine& Engine::of(const SessionCore& core) { return *all()[core.engine % kEngines]; }

std::size_t Engine::next_index() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kEngines;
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

void Engine::submit(std::shared_ptr<Task> task) {
  {
    platform::MutexLock lk(engine_mutex());
    pending_.push_back(std::move(task));
    used_.store(true, std::memory_order_release);
    // While shutting down the task only waits (and is ended with the rest).
    if (stopping_) return;
    if (!driving_) spawn_locked(true);
    if (needs_no_wake_locked()) return;
  }
  wake_now();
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
    platform::MutexLock lk(engine_mutex());
    if (needs_no_wake_locked()) return;
  }
  wake_now();
}

void Engine::wake_now() {
  woken_.store(true, std::memory_order_release);
  curl_multi_wakeup(multi_);
}

std::shared_ptr<Task> Engine::take_locked() {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    auto& task = *it;
    bool cancelled, suspended;
    {
      platform::MutexLock lk(task->m_);
      cancelled = task->cancelled_;
      suspended = task->state_ == TaskState::suspended;
    }
    auto& core = *task->session_;
    auto& running = core.running_per_host[task->transfer_->host_key];
    // A cancelled task takes no slot's turn: it ends at once.
    if (!cancelled && (suspended || running >= std::max(1, core.config.max_connections_per_host))) continue;
    ++running;
    auto taken = std::move(task);
    pending_.erase(it);
    return taken;
  }
  return nullptr;
}

void Engine::start_run(std::shared_ptr<Task> task) {
  auto core = task->session_;
  CURL* easy = core->acquire_easy();
  auto run = std::make_unique<Run>(easy, task, *task->transfer_, core);
  Run* r = run.get();
  r->multi = multi_;
  by_easy_[easy] = r;
  r->release = [this, r]() NO_THREAD_SAFETY_ANALYSIS {  // runs on the driving thread
    by_easy_.erase(r->easy);
    r->core->release_easy(r->easy);
    platform::MutexLock lk(engine_mutex());
    --r->core->running_per_host[r->tr.host_key];
  };
  runs_.push_back(std::move(run));
  r->start();
}

void Engine::thread_main(bool driver) {
  kernel::ensure_alt_stack();
  if (driver) {
    drive_m_.lock();
    drive();
  }
  standby(/*counted=*/!driver);
}

void Engine::drive() {
  std::vector<InlineDrain> drains;
  for (;;) {
    woken_.store(false, std::memory_order_relaxed);
    bool stopping, may_deliver;
    std::vector<std::shared_ptr<Task>> fresh;
    {
      platform::MutexLock lk(engine_mutex());
      turn_held_ = true;
      stopping = stopping_;
      if (!stopping) {
        while (auto task = take_locked()) fresh.push_back(std::move(task));
      }
      if (stopping && runs_.empty()) {
        driving_ = false;
        turn_held_ = false;
        drive_m_.unlock();
        return;
      }
      // Completions are delivered here only while another thread can drive.
      may_deliver = !stopping && threads_.size() < kMaxThreads;
    }
    if (!may_deliver && !stopping) {
      platform::MutexLock sl(standby_m_);
      may_deliver = standbys_ > 0;
    }
    engine_inline_drains() = may_deliver ? &drains : nullptr;
    bool work = !fresh.empty();
    for (auto& task : fresh) start_run(std::move(task));

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = by_easy_.find(msg->easy_handle);
      if (it == by_easy_.end()) continue;
      work = true;
      it->second->hop_ended(msg->data.result);
    }
    for (std::size_t i = 0; i < runs_.size(); ++i) runs_[i]->service(stopping);
    engine_inline_drains() = nullptr;
    const auto before = runs_.size();
    std::erase_if(runs_, [](const std::unique_ptr<Run>& r) { return r->done; });
    if (runs_.size() != before) work = true;  // host slots came free
    if (!drains.empty()) {
      if (!deliver_inline(drains)) return;
      continue;
    }
    if (!work) wait();
  }
}

bool Engine::deliver_inline(std::vector<InlineDrain>& drains) {
  {
    platform::MutexLock lk(engine_mutex());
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
  const auto mine = ticks(now);
  // The baton goes down before a standby is told: one that looks finds it
  // free (or taken by a thread that drives), never held by this thread.
  drive_m_.unlock();
  const std::size_t slot = mark_delivery(mine);
  watch_until_.store(ticks(now + kWatch), std::memory_order_relaxed);
  // A standby in a timed wait looks again by itself. The mark is stored
  // before watchers_ is read, and a standby lowers watchers_ before it
  // reads the marks (both sequentially consistent): one of the two sees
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
  delivering_[slot].store(0);
  if (drive_m_.try_lock()) return true;
  // The standby drives: it may be asleep on sockets while the handler queued work.
  wake_now();
  return false;
}

std::size_t Engine::mark_delivery(std::int64_t start) {
  // Each engine thread delivers at most once at a time, and there are at
  // most kMaxThreads of them: a slot is free.
  for (;;) {
    for (std::size_t i = 0; i < delivering_.size(); ++i) {
      std::int64_t free = 0;
      if (delivering_[i].compare_exchange_strong(free, start)) return i;
    }
    std::this_thread::yield();
  }
}

std::int64_t Engine::oldest_delivery() const {
  std::int64_t oldest = 0;
  for (const auto& slot : delivering_) {
    const auto start = slot.load();
    if (start != 0 && (oldest == 0 || start < oldest)) oldest = start;
  }
  return oldest;
}

void Engine::standby(bool counted) {
  platform::MutexLock sl(standby_m_);
  if (!counted) ++standbys_;
  const auto grace = std::chrono::duration_cast<Clock::duration>(kGrace).count();
  for (;;) {
    // standby_m_ is taken after the engine's lock, never before it.
    if (stop_flag_.load(std::memory_order_acquire)) break;
    const auto now = ticks(Clock::now());
    // Every delivery counts, not only the latest: a handler that blocks
    // stays in the set while later ones come and go.
    const std::int64_t oldest = oldest_delivery();
    bool driven = false;  // another thread holds the baton
    if (oldest != 0 && now - oldest >= grace) {
      if (drive_m_.try_lock()) {
        // A handler runs on: drive without it.
        --standbys_;
        sl.unlock();
        {
          platform::MutexLock lk(engine_mutex());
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
    if (oldest != 0 && !driven) {
      ++watchers_;
      standby_cv_.wait_until(sl.native(), from_ticks(oldest + grace + 1));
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
      const auto due = r->next_deadline();
      if (due == Clock::time_point::max()) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      limit = std::min(limit, std::max(left, std::chrono::milliseconds(0)));
    }
  }
  if (woken_.load(std::memory_order_acquire)) return;
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(limit.count()), nullptr);
}

void Engine::shutdown() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lk(engine_mutex());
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
      platform::MutexLock lk(engine_mutex());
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
  std::deque<std::shared_ptr<Task>> dropped;
  {
    platform::MutexLock lk(engine_mutex());
    dropped.swap(pending_);
    driving_ = false;
    stopping_ = false;
    stop_flag_.store(false);
    watch_until_.store(0);
  }
  // A task still queued (waiting for a host slot, or suspended before it
  // began) ends as a cancel ends it: its completion comes once, with -999.
  for (auto& task : dropped) {
    std::optional<foundation::Url> url;
    {
      platform::MutexLock lk(task->m_);
      if (!task->finished_) {
        task->cancelled_ = true;
        task->state_ = TaskState::canceling;
      }
      if (task->original_) url = task->original_->url;
    }
    task->session_->complete(task, url_error(foundation::url_error::cancelled, {}, url));
  }
}

}  // namespace platform::net::detail
