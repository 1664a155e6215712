// The suspension of the other threads with their register states, the fault
// contexts kept for it and the bounded park of a thread that faulted while
// another records (async-signal-safe); see threads.h.
#include "platform/kernel/threads.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/kernel/threads_internal.h"

namespace platform::kernel {
namespace {

struct ThreadsSuspendSlot {
  std::atomic<ThreadId> tid{0};
  std::atomic<int> acked{0};     // futex word
  std::atomic<int> released{0};  // resume_thread let this one go on alone
  MachineContext context{};
};

ThreadsSuspendSlot threads_suspend_slots[kMaxSuspendedThreads];
std::atomic<std::size_t> threads_suspend_count{0};
std::atomic<int> threads_parked{0};  // futex word: 1 while threads must stay parked
std::atomic<int> threads_inside{0};  // futex word: threads inside the handler
std::atomic<bool> threads_suspending{false};
std::atomic<long> threads_ack_deadline_ns{0};  // acknowledgements of this suspension come by then
std::atomic<bool> threads_handler_installed{false};

constexpr long kThreadsAckWaitNs = 200L * 1000 * 1000;

// Threads parked after a fault, with the state they faulted in.
struct ThreadsParkedSlot {
  std::atomic<ThreadId> tid{0};
  std::atomic<int> ready{0};
  MachineContext context{};
};
constexpr std::size_t kThreadsParkedSlots = 64;
ThreadsParkedSlot threads_parked_slots[kThreadsParkedSlots];
std::atomic<int> threads_never{0};            // futex word parked threads wait on; never changes
std::atomic<long> threads_last_resume_ns{0};  // CLOCK_MONOTONIC of the last resume (0: none)

// The fault state of a parked thread, when it left one.
const MachineContext* threads_parked_context(ThreadId self) {
  for (ThreadsParkedSlot& slot : threads_parked_slots) {
    if (slot.tid.load(std::memory_order_acquire) == self && slot.ready.load(std::memory_order_acquire) != 0) {
      return &slot.context;
    }
  }
  return nullptr;
}

long threads_futex(std::atomic<int>* word, int op, int value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, timeout, nullptr, 0);
}

long threads_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// Waits until *word != value or the deadline passes; false on timeout.
bool threads_wait_while(std::atomic<int>* word, int value, long deadline_ns) {
  while (word->load(std::memory_order_acquire) == value) {
    const long left = deadline_ns - threads_now_ns();
    if (left <= 0) return false;
    timespec ts{left / 1000000000L, left % 1000000000L};
    threads_futex(word, FUTEX_WAIT_PRIVATE, value, &ts);
  }
  return true;
}

// Waits until no thread is inside the suspension handler or the deadline passes.
void threads_wait_until_outside(long deadline_ns) {
  for (int inside = threads_inside.load(); inside != 0; inside = threads_inside.load()) {
    if (!threads_wait_while(&threads_inside, inside, deadline_ns)) return;
  }
}

void threads_suspend_handler(int, siginfo_t*, void* raw) {
  ThreadsErrnoKeeper keep;
  if (threads_parked.load(std::memory_order_acquire) == 0) return;  // late or stray signal
  threads_inside.fetch_add(1, std::memory_order_acq_rel);
  const ThreadId self = current_thread_id();
  const std::size_t count = threads_suspend_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    ThreadsSuspendSlot& slot = threads_suspend_slots[i];
    if (slot.tid.load(std::memory_order_acquire) != self) continue;
    const MachineContext* parked = threads_parked_context(self);
    slot.context = parked ? *parked : MachineContext::from(*static_cast<ucontext_t*>(raw));
    slot.acked.store(1, std::memory_order_release);
    threads_futex(&slot.acked, FUTEX_WAKE_PRIVATE, 1, nullptr);
    while (threads_parked.load(std::memory_order_acquire) == 1 && slot.released.load(std::memory_order_acquire) == 0) {
      threads_futex(&threads_parked, FUTEX_WAIT_PRIVATE, 1, nullptr);
    }
    break;
  }
  if (threads_inside.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    threads_futex(&threads_inside, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }
}

}  // namespace

int suspend_signal() { return SIGRTMIN + 3; }

void install_suspend_handler() {
  bool expected = false;
  if (!threads_handler_installed.compare_exchange_strong(expected, true)) return;
  struct sigaction action {};
  action.sa_sigaction = threads_suspend_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(suspend_signal(), &action, nullptr) != 0) threads_handler_installed.store(false);
}

namespace {

// The thread list of a suspension, written only by the thread that holds
// threads_suspending (kept off the alternate stack the caller may run on).
ThreadId threads_listing[kMaxSuspendedThreads + 1];

// Signals the listed threads but `self` and waits for their acknowledgements;
// the caller holds threads_suspending.
bool threads_suspend_listed(ThreadId self, const ThreadId* tids, std::size_t listed) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < listed && count < kMaxSuspendedThreads; ++i) {
    if (tids[i] == self || tids[i] <= 0) continue;
    ThreadsSuspendSlot& slot = threads_suspend_slots[count++];
    slot.acked.store(0, std::memory_order_relaxed);
    slot.released.store(0, std::memory_order_relaxed);
    slot.context = MachineContext{};
    slot.tid.store(tids[i], std::memory_order_relaxed);
  }
  threads_suspend_count.store(count, std::memory_order_release);
  threads_parked.store(1, std::memory_order_release);
  const pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
  for (std::size_t i = 0; i < count; ++i) {
    ThreadsSuspendSlot& slot = threads_suspend_slots[i];
    if (syscall(SYS_tgkill, pid, slot.tid.load(std::memory_order_relaxed), suspend_signal()) != 0) {
      slot.tid.store(0, std::memory_order_release);  // exited since the listing
    }
  }
  // Each thread's acknowledgement is waited for when its state is asked for:
  // the caller's work on the first threads overlaps the others' stopping.
  threads_ack_deadline_ns.store(threads_now_ns() + kThreadsAckWaitNs, std::memory_order_release);
  return true;
}

// Takes the one suspension; false when the handler is missing or one is under way.
bool threads_begin_suspension() {
  if (!threads_handler_installed.load(std::memory_order_acquire)) return false;
  bool expected = false;
  if (!threads_suspending.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  // Threads of an earlier round still leaving the handler must not see the new one.
  threads_wait_until_outside(threads_now_ns() + kThreadsAckWaitNs);
  return true;
}

}  // namespace

bool suspend_all_other_threads(ThreadId self) {
  ThreadsErrnoKeeper keep;
  if (!threads_begin_suspension()) return false;
  const std::size_t listed = list_threads(threads_listing, kMaxSuspendedThreads + 1);
  if (listed == 0) {
    threads_suspending.store(false, std::memory_order_release);
    return false;
  }
  return threads_suspend_listed(self, threads_listing, listed);
}

bool suspend_threads(ThreadId self, const ThreadId* threads, std::size_t count) {
  ThreadsErrnoKeeper keep;
  if (threads == nullptr || count == 0) return false;
  if (!threads_begin_suspension()) return false;
  return threads_suspend_listed(self, threads, count);
}

void resume_all_other_threads() {
  ThreadsErrnoKeeper keep;
  if (!threads_suspending.load(std::memory_order_acquire)) {
    threads_last_resume_ns.store(threads_now_ns(), std::memory_order_release);
    threads_futex(&threads_never, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);  // parked threads count anew
    return;
  }
  threads_parked.store(0, std::memory_order_release);
  threads_futex(&threads_parked, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  // Not waited for here (a crash's callback would wait on the scheduler): the
  // next suspension waits until the released threads have left the handler.
  const std::size_t count = threads_suspend_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    threads_suspend_slots[i].acked.store(0, std::memory_order_relaxed);
    threads_suspend_slots[i].tid.store(0, std::memory_order_relaxed);
  }
  threads_suspend_count.store(0, std::memory_order_release);
  threads_last_resume_ns.store(threads_now_ns(), std::memory_order_release);
  threads_futex(&threads_never, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);  // parked threads count anew
  threads_suspending.store(false, std::memory_order_release);
}

void resume_thread(ThreadId tid) {
  ThreadsErrnoKeeper keep;
  if (tid == 0 || !threads_suspending.load(std::memory_order_acquire)) return;
  const std::size_t count = threads_suspend_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    ThreadsSuspendSlot& slot = threads_suspend_slots[i];
    if (slot.tid.load(std::memory_order_relaxed) != tid) continue;
    slot.released.store(1, std::memory_order_release);
    // Every parked thread wakes on the one word; the others find their slot
    // still held and wait again.
    threads_futex(&threads_parked, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    return;
  }
}

bool thread_state(ThreadId tid, MachineContext* out) {
  ThreadsErrnoKeeper keep;
  if (out == nullptr || tid == 0 || !threads_suspending.load(std::memory_order_acquire)) return false;
  const std::size_t count = threads_suspend_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    ThreadsSuspendSlot& slot = threads_suspend_slots[i];
    if (slot.tid.load(std::memory_order_relaxed) != tid) continue;
    if (slot.acked.load(std::memory_order_acquire) == 0 &&
        !threads_wait_while(&slot.acked, 0, threads_ack_deadline_ns.load(std::memory_order_acquire))) {
      return false;
    }
    *out = slot.context;
    return true;
  }
  return false;
}

void keep_fault_context(const ucontext_t* context) {
  const ThreadId self = current_thread_id();
  if (context == nullptr) {
    for (ThreadsParkedSlot& slot : threads_parked_slots) {
      if (slot.tid.load(std::memory_order_acquire) != self) continue;
      slot.ready.store(0, std::memory_order_release);
      slot.tid.store(0, std::memory_order_release);
    }
    return;
  }
  for (ThreadsParkedSlot& slot : threads_parked_slots) {
    ThreadId expected = 0;
    if (!slot.tid.compare_exchange_strong(expected, self, std::memory_order_acq_rel) && expected != self) continue;
    slot.ready.store(0, std::memory_order_release);
    slot.context = MachineContext::from(*context);
    slot.ready.store(1, std::memory_order_release);
    return;
  }
}

void park_faulted_thread(long claimed_at_ns) {
  ThreadsErrnoKeeper keep;
  const long claimed = claimed_at_ns > 0 ? claimed_at_ns : threads_now_ns();
  for (;;) {
    // Until the recording's resume the record is still being written: only a
    // recording that never ends is cut, by the longer bound.
    const long resumed = threads_last_resume_ns.load(std::memory_order_acquire);
    const long left = resumed >= claimed ? resumed + kParkBoundNs - threads_now_ns()
                                         : claimed + kParkRecordingBoundNs - threads_now_ns();
    if (left <= 0) return;
    // A suspension while parked runs its handler here and returns (EINTR).
    timespec ts{left / 1000000000L, left % 1000000000L};
    threads_futex(&threads_never, FUTEX_WAIT_PRIVATE, 0, &ts);
  }
}

}  // namespace platform::kernel
