// The transfer engine: one event thread drives every transfer on one curl
// multi handle; tasks wait in a queue for their session's host slots.
#include <algorithm>
#include <chrono>

#include "platform/base/thread_safety.h"
#include "platform/kernel/threads.h"
#include "platform/net/session_internal.h"
#include "platform/net/transfer.h"

namespace platform::net::detail {

namespace {
// The longest the event thread sleeps while transfers run: it reads their
// sockets' received bytes (the idle clock) and a test's clock this often.
constexpr auto kLook = std::chrono::milliseconds(250);
}  // namespace

platform::Mutex& engine_mutex() {
  static auto* m = new platform::Mutex;  // lives for the process, as the engine does
  return *m;
}

void wake_engine() { Engine::shared().wake(); }

Engine::Engine() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
}

Engine::~Engine() = default;

Engine& Engine::shared() {
  static Engine* engine = new Engine();  // lives for the process; its thread is joined by shutdown()
  return *engine;
}

void Engine::submit(std::shared_ptr<Task> task) {
  {
    platform::MutexLock lk(engine_mutex());
    pending_.push_back(std::move(task));
    // While shutting down the task only waits (and is dropped with the rest).
    if (stopping_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  wake();
}

void Engine::wake() {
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
  r->release = [this, r] {
    by_easy_.erase(r->easy);
    r->core->release_easy(r->easy);
    platform::MutexLock lk(engine_mutex());
    --r->core->running_per_host[r->tr.host_key];
  };
  runs_.push_back(std::move(run));
  r->start();
}

void Engine::loop() {
  kernel::ensure_alt_stack();
  for (;;) {
    woken_.store(false, std::memory_order_relaxed);
    bool stopping;
    std::vector<std::shared_ptr<Task>> fresh;
    {
      platform::MutexLock lk(engine_mutex());
      stopping = stopping_;
      if (!stopping) {
        while (auto task = take_locked()) fresh.push_back(std::move(task));
      }
    }
    if (stopping && runs_.empty()) break;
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
    const auto before = runs_.size();
    std::erase_if(runs_, [](const std::unique_ptr<Run>& r) { return r->done; });
    if (runs_.size() != before) work = true;  // host slots came free
    // The thread sleeps in poll when idle: no looking for work by spinning or
    // yielding, which on a loaded machine takes the processor from the
    // threads the transfers wait for (the measurements are in performance.md).
    if (!work) wait();
  }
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
  std::thread thread;
  {
    platform::MutexLock lk(engine_mutex());
    stopping_ = true;
    thread.swap(thread_);
  }
  wake();
  if (thread.joinable()) thread.join();
  platform::MutexLock lk(engine_mutex());
  pending_.clear();
  stopping_ = false;
}

}  // namespace platform::net::detail
