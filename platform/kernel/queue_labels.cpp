// The crash-time queue-label table and its interned labels.
#include "platform/kernel/queue_labels.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/thread_safety.h"
#include "platform/kernel/threads.h"

namespace platform::kernel {

namespace {

// A slot is free while tid is 0. A thread claims it by compare-and-swap on tid and stores its
// label afterwards, so a reader may briefly see a claimed tid whose label is still nullptr.
struct QueueLabelSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<const char*> label{nullptr};
};
QueueLabelSlot g_queue_label_slots[kQueueLabelSlots];

// 0 is read as getpid(), because the initial thread's id equals the process id.
std::atomic<pid_t> g_queue_label_main_tid{0};  // 0 = the process's initial thread
std::atomic<const char*> g_queue_label_main_label{nullptr};

struct QueueLabelSlotHolder {
  QueueLabelSlot* slot = nullptr;
  // The label is cleared before the tid is released. In the other order, another thread could
  // claim the freed slot and then have its new label wiped by this late nullptr store.
  ~QueueLabelSlotHolder() {
    if (slot) {
      slot->label.store(nullptr, std::memory_order_release);
      slot->tid.store(0, std::memory_order_release);
    }
  }
};
thread_local QueueLabelSlotHolder queue_label_slot_holder;

pid_t queue_label_main_tid() {
  const pid_t m = g_queue_label_main_tid.load(std::memory_order_acquire);
  return m != 0 ? m : ::getpid();
}

// Scans all 512 slots and returns the first slot whose tid matches. That label may be nullptr.
const char* queue_label_slot_label(pid_t tid) {
  for (auto& s : g_queue_label_slots) {
    if (s.tid.load(std::memory_order_acquire) == tid) return s.label.load(std::memory_order_acquire);
  }
  return nullptr;
}

}  // namespace

// std::less<> lets find take the string_view without building a std::string. Set nodes never move,
// so each c_str() pointer stays valid while later labels are inserted.
const char* intern_queue_label(std::string_view label) {
  struct Table {
    platform::Mutex mutex;
    std::set<std::string, std::less<>> labels GUARDED_BY(mutex);
  };
  static Table* table = new Table;  // never destroyed: used until exit
  platform::MutexLock lock(table->mutex);
  auto it = table->labels.find(label);
  if (it == table->labels.end()) it = table->labels.emplace(label).first;
  return it->c_str();
}

// nullptr with no slot claimed returns without claiming one. nullptr with a slot stores nullptr
// but keeps the slot for the thread.
void set_current_thread_queue_label(const char* interned) {
  QueueLabelSlotHolder& holder = queue_label_slot_holder;
  if (!holder.slot) {
    if (!interned) return;
    const pid_t tid = current_thread_id();
    for (auto& s : g_queue_label_slots) {
      pid_t expected = 0;
      // The relaxed pre-check skips the compare-and-swap on slots that are already taken.
      if (s.tid.load(std::memory_order_relaxed) == 0 &&
          s.tid.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
        holder.slot = &s;
        break;
      }
    }
    if (!holder.slot) return;  // table full: the thread goes unlabelled
  }
  holder.slot->label.store(interned, std::memory_order_release);
}

void set_main_thread_queue(pid_t tid, const char* interned) {
  g_queue_label_main_label.store(interned, std::memory_order_release);
  g_queue_label_main_tid.store(tid, std::memory_order_release);
}

bool queue_label_for_thread(pid_t tid, char* out, std::size_t n) {
  if (tid == 0 || out == nullptr || n == 0) return false;
  const char* label = queue_label_slot_label(tid);
  // The main thread's queue is the main queue even between blocks.
  if (!label && tid == queue_label_main_tid()) label = g_queue_label_main_label.load(std::memory_order_acquire);
  if (!label) return false;
  std::size_t i = 0;
  // Copies at most n-1 bytes. For example, n = 4 and "main" give "mai" plus the NUL.
  for (; i + 1 < n && label[i] != '\0'; ++i) out[i] = label[i];
  out[i] = '\0';
  return true;
}

std::size_t queue_label_entries(QueueLabelEntry* out, std::size_t max) {
  std::size_t k = 0;
  const pid_t main_tid = queue_label_main_tid();
  const char* main_label = g_queue_label_main_label.load(std::memory_order_acquire);
  bool main_listed = false;
  for (auto& s : g_queue_label_slots) {
    if (k >= max) break;
    const pid_t tid = s.tid.load(std::memory_order_acquire);
    const char* label = s.label.load(std::memory_order_acquire);
    if (tid == 0) continue;
    // A main-thread slot without a label falls back to the main queue's label. The main thread is
    // appended after the scan only when no slot listed it and there is room.
    if (tid == main_tid) {
      if (!label) label = main_label;
      main_listed = label != nullptr;
    }
    if (label) out[k++] = QueueLabelEntry{tid, label};
  }
  if (!main_listed && main_label && k < max) out[k++] = QueueLabelEntry{main_tid, main_label};
  return k;
}

}  // namespace platform::kernel
