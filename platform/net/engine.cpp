// The worker pool: up to 16 threads, each running one transfer at a time on
// an easy handle borrowed from the task's session.
#include "platform/net/transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/base/thread_safety.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/net/session_internal.h"
#include "platform/kernel/threads.h"

namespace platform::net::detail {

namespace {

constexpr int kMaxWorkers = 16;
// How long an idle worker looks for new work before it sleeps.
constexpr auto kIdleSpin = std::chrono::microseconds(200);
// How long a task started from a completion waits for the delivering worker
// before a looking worker takes it (a handler that runs on, or blocks).
constexpr auto kDeferGrace = std::chrono::microseconds(50);
// How long the watcher guards after the last task left for its worker, and
// so how often at most it wakes along a chain of them: a handler that blocks
// while the watcher sleeps has its task taken within about this much.
constexpr auto kWatch = std::chrono::milliseconds(1);
// How many idle workers may look at once: one per processor, so a burst of
// requests finds its workers awake.
int max_spinners() {
  static const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxWorkers);
  return n;
}


}  // namespace

// ---- the worker pool ---------------------------------------------------------

Engine::Engine() { curl_global_init(CURL_GLOBAL_DEFAULT); }

platform::Mutex& engine_mutex() {
  static auto* m = new platform::Mutex;  // lives for the process, as the engine does
  return *m;
}

Engine& Engine::shared() {
  static Engine* engine = new Engine();  // lives for the process; workers are joined by shutdown()
  return *engine;
}

namespace {
// Set on a worker while it delivers a completion on its own thread.
thread_local bool delivering_here = false;
// Set once that delivery has left a task for this worker (one at most).
thread_local bool deferred_here = false;
std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
}  // namespace

void Engine::submit(std::shared_ptr<Task> task) {
  platform::MutexLock lk(engine_mutex());
  pending_.push_back(std::move(task));
  // While shutting down the task only waits (and is dropped with the rest):
  // starting it, or clearing the flag, would keep workers from ending.
  if (stopping_) return;
  if (delivering_here && !deferred_here && (spinners_ > 0 || watcher_ || elect_watcher_locked())) {
    // The first task started from the completion this worker is delivering:
    // the worker runs it once the handler returns (same thread, same
    // connection), a looking worker or the watcher if the handler runs on.
    auto now = Clock::now();
    deferred_here = true;
    ++deferring_;
    if (deferred_since_.load(std::memory_order_relaxed) == 0) deferred_since_.store(ticks(now), std::memory_order_relaxed);
    watch_until_.store(ticks(now + kWatch), std::memory_order_relaxed);
    return;
  }
  dispatch_locked();
  if (idle_.empty() && static_cast<int>(pending_.size()) > starting_ && static_cast<int>(threads_.size()) < kMaxWorkers) {
    ++starting_;
    threads_.emplace_back([this] { worker(); });
  }
}

bool Engine::elect_watcher_locked() {
  if (idle_.empty()) return false;
  // Nobody looks: the most recently idle worker wakes once and then guards
  // left tasks from a timed sleep.
  watcher_ = idle_.back();
  watcher_->cv.notify_one();
  return true;
}

void Engine::wake() {
  platform::MutexLock lk(engine_mutex());
  dispatch_locked();
}

void Engine::dispatch_locked() {
  if (stopping_) return;
  while (!idle_.empty()) {
    auto task = take_locked();
    if (!task) return;
    // The most recently idle worker that is still looking, else the most
    // recently idle one that is not the watcher, else the watcher.
    Worker* w = nullptr;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->spinning) {
        w = *it;
        break;
      }
      if (!w && *it != watcher_) w = *it;
    }
    if (!w) w = idle_.back();
    if (w->spinning) {
      w->spinning = false;
      --spinners_;
    }
    if (w == watcher_) {
      watcher_ = nullptr;
      poke_watcher_locked();
    }
    std::erase(idle_, w);
    w->task = std::move(task);
    w->handed.store(true, std::memory_order_release);
    w->cv.notify_one();  // under the lock: the worker cannot be gone yet
    // Tasks still left for their workers keep a guard when their looking
    // worker or watcher was just given work.
    if (deferring_ > 0 && spinners_ == 0 && !watcher_) elect_watcher_locked();
  }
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
    if (!cancelled && (suspended || running >= std::max(1, core.config.max_connections_per_host))) continue;
    ++running;
    auto taken = std::move(task);
    pending_.erase(it);
    return taken;
  }
  return nullptr;
}

void Engine::worker() {
  kernel::ensure_alt_stack();
  Worker self;
  platform::MutexLock lk(engine_mutex());
  --starting_;
  std::shared_ptr<Task> task;
  const auto grace = std::chrono::duration_cast<Clock::duration>(kDeferGrace).count();
  for (;;) {
    if (!task && !stopping_) task = take_locked();
    if (!task) {
      if (stopping_) break;
      idle_.push_back(&self);
      if (spinners_ < max_spinners()) {
        // Back-to-back requests arrive within a few hops: look for them
        // before sleeping, yielding the processor meanwhile.
        self.spinning = true;
        ++spinners_;
        lk.unlock();
        auto until = ticks(Clock::now() + kIdleSpin);
        while (!self.handed.load(std::memory_order_acquire)) {
          auto now = ticks(Clock::now());
          auto since = deferred_since_.load(std::memory_order_relaxed);
          if (since != 0 && now - since > grace) break;
          if (now >= until) break;
          std::this_thread::yield();
        }
        lk.lock();
        if (self.spinning) {
          self.spinning = false;
          --spinners_;
        }
      }
      while (!self.handed.load(std::memory_order_relaxed) && !stopping_) {
        const auto now = ticks(Clock::now());
        const auto since = deferred_since_.load(std::memory_order_relaxed);
        if (since != 0 && now - since > grace) {
          // The handler runs on: take the task left for its worker.
          deferred_since_.store(0, std::memory_order_relaxed);
          if (watcher_ == &self) watcher_ = nullptr;
          std::erase(idle_, &self);
          task = take_locked();
          if (task) {
            dispatch_locked();
            break;
          }
          idle_.push_back(&self);
          continue;
        }
        // While tasks are being left, one idle worker guards them from a
        // timed sleep of its own (see watch()).
        const auto watch_end = watch_until_.load(std::memory_order_relaxed);
        if (!watcher_ && now < watch_end) watcher_ = &self;
        if (watcher_ == &self) {
          if (since == 0 && now >= watch_end) {
            watcher_ = nullptr;
            continue;
          }
          lk.unlock();
          watch(self);
          lk.lock();
          continue;
        }
        if (since != 0) {
          self.cv.wait_until(lk.native(), Clock::time_point(Clock::duration(since + grace)));
        } else {
          self.cv.wait(lk.native());
        }
      }
      if (watcher_ == &self) watcher_ = nullptr;
      if (!task) {
        if (!self.handed.load(std::memory_order_relaxed)) {
          std::erase(idle_, &self);
          break;
        }
        self.handed.store(false, std::memory_order_relaxed);
        task = std::move(self.task);
      }
    }
    lk.unlock();
    auto core = task->session_;
    CURL* easy = core->acquire_easy();
    DeferredDrain deferred;  // the task's completion, when this worker is to deliver it
    worker_deferred_drain() = &deferred;
    run_transfer(easy, task);
    worker_deferred_drain() = nullptr;
    core->release_easy(easy);
    auto key = task->transfer_->host_key;
    task.reset();
    lk.lock();
    --core->running_per_host[key];
    if (deferred.core) {
      // The handle and the host slot are back first, so a task the completion
      // starts reuses the connection.
      dispatch_locked();
      lk.unlock();
      delivering_here = true;
      deferred.core->drain_here_or_queue(deferred.session);
      delivering_here = false;
      deferred = {};
      lk.lock();
      if (deferred_here) {
        deferred_here = false;
        if (--deferring_ == 0) deferred_since_.store(0, std::memory_order_relaxed);
      }
    }
    // A task held back by the host limit may run now: this worker takes the
    // first, idle ones the rest.
    if (!stopping_) task = take_locked();
    if (task) dispatch_locked();
    lk.unlock();
    core.reset();
    lk.lock();
  }
  lk.unlock();
}

void Engine::watch(Worker& self) {
  // Without the engine's lock: wakes when the oldest left task is due, else
  // at the end of the watch, which each left task moves on (about once per
  // kWatch along a chain, not once per link), or when poked.
  const auto grace = std::chrono::duration_cast<Clock::duration>(kDeferGrace).count();
  platform::MutexLock wl(watch_m_);
  while (!watch_poked_ && !self.handed.load(std::memory_order_acquire)) {
    const auto now = ticks(Clock::now());
    const auto since = deferred_since_.load(std::memory_order_relaxed);
    const auto watch_end = watch_until_.load(std::memory_order_relaxed);
    if (since != 0 && now - since > grace) break;
    if (since == 0 && now >= watch_end) break;
    const auto due = since != 0 ? since + grace + 1 : watch_end;
    watch_cv_.wait_until(wl.native(), Clock::time_point(Clock::duration(due)));
  }
  watch_poked_ = false;
}

void Engine::poke_watcher_locked() {
  {
    platform::MutexLock wl(watch_m_);
    watch_poked_ = true;
  }
  watch_cv_.notify_all();
}

void Engine::shutdown() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lk(engine_mutex());
    stopping_ = true;
    poke_watcher_locked();
    for (auto* w : idle_) w->cv.notify_one();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  platform::MutexLock lk(engine_mutex());
  pending_.clear();
  idle_.clear();
  spinners_ = 0;
  deferring_ = 0;
  deferred_since_.store(0);
  watch_until_.store(0);
  watcher_ = nullptr;
  {
    platform::MutexLock wl(watch_m_);
    watch_poked_ = false;
  }
  stopping_ = false;
}

}  // namespace platform::net::detail
