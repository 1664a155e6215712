// The engines' queues: tasks wait by session and host for a host slot of
// their session's engine; a slot past a lane's share goes with its task to
// the engine of the session's lane for it, and comes back when the run ends.
#include "platform/net/engine.h"

#include <algorithm>

#include "platform/net/session_internal.h"
#include "platform/net/transfer.h"

namespace platform::net::detail {

void Engine::submit(std::shared_ptr<Task> task) {
  {
    platform::MutexLock lk(m_);
    auto& queue = host_queue_locked(*task->session_, task->transfer_->host_key);
    if (queue.running == 0 && queue.waiting.empty()) --idle_queues_;
    queue.waiting.push_back(std::move(task));
    mark_ready_locked(queue);
    ++queued_;
    if (!task_added_locked()) return;
  }
  wake_now();
}

void Engine::adopt(std::shared_ptr<Task> task, int slot) {
  {
    platform::MutexLock lk(m_);
    adopted_.push_back({std::move(task), slot});
    if (!task_added_locked()) return;
  }
  wake_now();
}

bool Engine::task_added_locked() {
  used_.store(true, std::memory_order_release);
  // While shutting down the task only waits (and is ended with the rest).
  if (stopping_) return false;
  if (!driving_) spawn_locked(true);
  return !needs_no_wake_locked();
}

Engine::HostQueue& Engine::host_queue_locked(const SessionCore& core, const std::string& host) {
  auto it = hosts_.find(HostKeyView{&core, host});
  if (it == hosts_.end()) {
    if (idle_queues_ >= kIdleQueues) {
      // Queues with nothing running or waiting are never in ready_.
      std::erase_if(hosts_,
                    [](const auto& entry) { return entry.second.running == 0 && entry.second.waiting.empty(); });
      idle_queues_ = 0;
    }
    it = hosts_.emplace(HostKey{&core, host}, HostQueue{}).first;
    ++idle_queues_;
  }
  // Set each time: an idle queue may have outlived its session, and a
  // session made later at the same address finds it.
  it->second.slots = std::max(1, core.config.max_connections_per_host);
  return it->second;
}

int Engine::HostQueue::take_slot() {
  for (std::size_t i = 0;; ++i) {
    if (i == taken.size()) taken.push_back(0);
    if (!taken[i]) {
      taken[i] = 1;
      return static_cast<int>(i);
    }
  }
}

void Engine::mark_ready_locked(HostQueue& queue) {
  if (queue.ready) return;
  queue.ready = true;
  ready_.push_back(&queue);
}

void Engine::take_queued_locked(std::vector<Slotted>& out) {
  if (queued_ == 0) {
    for (HostQueue* queue : ready_) queue->ready = false;
    ready_.clear();
    rescan_ = false;
    return;
  }
  // After a resume, suspend or cancel every queue is looked through whole
  // (a cancelled task ends at once, wherever it waits); otherwise a queue
  // is looked at up to its first task that must wait for a slot.
  const bool whole = rescan_;
  if (rescan_) {
    rescan_ = false;
    for (auto& [key, queue] : hosts_) {
      if (!queue.waiting.empty()) mark_ready_locked(queue);
    }
  }
  for (HostQueue* ready : ready_) {
    auto& queue = *ready;
    queue.ready = false;
    const int slots = queue.slots;
    for (auto it = queue.waiting.begin(); it != queue.waiting.end();) {
      const bool cancelled = (*it)->cancelled_seen_.load(std::memory_order_acquire);
      const bool suspended = !cancelled && (*it)->suspended_seen_.load(std::memory_order_acquire);
      // A cancelled task takes no slot's turn: it ends at once. A suspended
      // one waits without a slot.
      if (!cancelled && (suspended || queue.running >= slots)) {
        if (!suspended && !whole) break;
        ++it;
        continue;
      }
      ++queue.running;
      --queued_;
      out.push_back({std::move(*it), cancelled ? -1 : queue.take_slot()});
      it = queue.waiting.erase(it);
    }
    // Looked at again once a slot frees, a task comes or a queued one changes.
  }
  ready_.clear();
}

void Engine::free_slot(const SessionCore& core, const std::string& host, int slot, bool wake) {
  {
    platform::MutexLock lk(m_);
    auto it = hosts_.find(HostKeyView{&core, host});
    if (it == hosts_.end()) return;
    auto& queue = it->second;
    --queue.running;
    if (slot >= 0 && static_cast<std::size_t>(slot) < queue.taken.size()) queue.taken[slot] = 0;
    if (!queue.waiting.empty()) {
      mark_ready_locked(queue);
    } else {
      if (queue.running <= 0) ++idle_queues_;
      wake = false;
    }
    // `wake` comes from another engine's driving thread, never one that
    // delivers this engine's completions: the waiting task needs a wake-up.
    if (!wake) return;
  }
  wake_now();
}

}  // namespace platform::net::detail
