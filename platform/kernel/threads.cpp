// Thread list, names, statistics, suspension and alternate stacks; see threads.h.
#include "platform/kernel/threads.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <linux/futex.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace platform::kernel {
namespace {

// errno is kept across every crash-time entry point.
class ThreadsErrnoKeeper {
 public:
  ThreadsErrnoKeeper() : saved_(errno) {}
  ~ThreadsErrnoKeeper() { errno = saved_; }
  ThreadsErrnoKeeper(const ThreadsErrnoKeeper&) = delete;
  ThreadsErrnoKeeper& operator=(const ThreadsErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Read at load time: a function-local static would take a guard lock on first use.
const long threads_page_size_value = sysconf(_SC_PAGESIZE);

long threads_page_size() { return threads_page_size_value > 0 ? threads_page_size_value : 4096; }

// Appends the decimal form of v to p; returns the end.
char* threads_append_uint(char* p, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* threads_append(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

// Reads a whole small file into buf (NUL-terminated); the byte count, -1 on failure.
long threads_read_file(const char* path, char* buf, std::size_t size) {
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  std::size_t used = 0;
  while (used + 1 < size) {
    const long n = syscall(SYS_read, fd, buf + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  syscall(SYS_close, fd);
  buf[used] = '\0';
  return static_cast<long>(used);
}

const char* threads_parse_uint(const char* p, unsigned long long* out) {
  while (*p == ' ' || *p == '\t') ++p;
  unsigned long long v = 0;
  bool any = false;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    ++p;
    any = true;
  }
  if (!any) return nullptr;
  *out = v;
  return p;
}

// --- name table ---

constexpr std::size_t kThreadsNameSlots = 512;
constexpr std::size_t kThreadsNameBytes = 64;

struct ThreadsNameSlot {
  std::atomic<ThreadId> tid{0};
  // Bumped to odd while the name is written, so a crash-time reader can tell a
  // torn copy.
  std::atomic<unsigned> sequence{0};
  char name[kThreadsNameBytes];
};

ThreadsNameSlot threads_name_table[kThreadsNameSlots];

struct ThreadsNameOwner {
  ThreadsNameSlot* slot = nullptr;
  ~ThreadsNameOwner() {
    if (slot != nullptr) slot->tid.store(0, std::memory_order_release);
  }
};
thread_local ThreadsNameOwner threads_name_owner;

// --- suspension ---

struct ThreadsSuspendSlot {
  std::atomic<ThreadId> tid{0};
  std::atomic<int> acked{0};  // futex word
  std::atomic<int> released{0};  // resume_thread let this one go on alone
  MachineContext context{};
};

ThreadsSuspendSlot threads_suspend_slots[kMaxSuspendedThreads];
std::atomic<std::size_t> threads_suspend_count{0};
std::atomic<int> threads_parked{0};       // futex word: 1 while threads must stay parked
std::atomic<int> threads_inside{0};       // futex word: threads inside the handler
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
std::atomic<int> threads_never{0};  // futex word parked threads wait on; never changes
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

// --- alternate stack ---

struct ThreadsAltStack {
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  stack_t previous{};
  ~ThreadsAltStack() {
    if (mapping == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0) return;
    if ((previous.ss_flags & SS_DISABLE) != 0 || previous.ss_sp == nullptr) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    } else {
      previous.ss_flags = 0;
      sigaltstack(&previous, nullptr);
    }
    munmap(mapping, mapping_size);
    mapping = nullptr;
  }
};
thread_local ThreadsAltStack threads_alt_stack;

}  // namespace

ThreadId current_thread_id() { return static_cast<ThreadId>(syscall(SYS_gettid)); }

std::size_t list_threads(ThreadId* out, std::size_t max) { return list_threads(out, max, nullptr, 0, nullptr); }

std::size_t list_threads(ThreadId* out, std::size_t max, const ThreadId* first, std::size_t first_count,
                         std::size_t* total) {
  ThreadsErrnoKeeper keep;
  if (total != nullptr) *total = 0;
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return 0;
  alignas(8) char buf[2048];
  std::size_t count = 0;
  std::size_t listed = 0;
  // Which threads of `first` the directory holds (at most 64 of them are looked for).
  constexpr std::size_t kFirstMax = 64;
  if (first == nullptr || first_count > kFirstMax) first_count = first == nullptr ? 0 : kFirstMax;
  bool present[kFirstMax] = {};
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      unsigned long long tid = 0;
      const char* end = threads_parse_uint(name, &tid);
      if (end != nullptr && *end == '\0' && tid > 0) {
        ++listed;
        for (std::size_t i = 0; i < first_count; ++i) {
          if (first[i] == static_cast<ThreadId>(tid)) present[i] = true;
        }
        if (count < max) out[count++] = static_cast<ThreadId>(tid);
      }
      off += reclen;
    }
  }
  syscall(SYS_close, fd);
  if (total != nullptr) *total = listed;
  if (listed <= max || first_count == 0) return count;
  // Not all fit: the threads of `first` go ahead, the others keep their order
  // behind them and the last ones drop out.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bool isFirst = false;
    for (std::size_t k = 0; k < first_count; ++k) isFirst = isFirst || (present[k] && out[i] == first[k]);
    if (!isFirst) out[kept++] = out[i];
  }
  std::size_t ahead = 0;
  for (std::size_t k = 0; k < first_count; ++k) {
    bool seen = false;
    for (std::size_t j = 0; j < k; ++j) seen = seen || (present[j] && first[j] == first[k]);
    if (present[k] && !seen) ++ahead;
  }
  if (ahead > max) ahead = max;
  const std::size_t behind = kept < max - ahead ? kept : max - ahead;
  for (std::size_t i = behind; i > 0; --i) out[ahead + i - 1] = out[i - 1];
  std::size_t at = 0;
  for (std::size_t k = 0; k < first_count && at < ahead; ++k) {
    bool seen = false;
    for (std::size_t j = 0; j < k; ++j) seen = seen || (present[j] && first[j] == first[k]);
    if (present[k] && !seen) out[at++] = first[k];
  }
  return ahead + behind;
}

void set_current_thread_name(std::string_view name) {
  char kernel_name[16];
  const std::size_t short_len = name.size() < 15 ? name.size() : 15;
  std::memcpy(kernel_name, name.data(), short_len);
  kernel_name[short_len] = '\0';
  prctl(PR_SET_NAME, kernel_name, 0, 0, 0);

  ThreadsNameSlot* slot = threads_name_owner.slot;
  if (slot == nullptr) {
    const ThreadId self = current_thread_id();
    for (ThreadsNameSlot& candidate : threads_name_table) {
      ThreadId expected = 0;
      if (candidate.tid.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
        slot = &candidate;
        break;
      }
    }
    if (slot == nullptr) return;  // table full: the kernel's short name remains
    threads_name_owner.slot = slot;
  }
  const std::size_t len = name.size() < kThreadsNameBytes - 1 ? name.size() : kThreadsNameBytes - 1;
  slot->sequence.fetch_add(1, std::memory_order_acq_rel);
  std::memcpy(slot->name, name.data(), len);
  slot->name[len] = '\0';
  slot->sequence.fetch_add(1, std::memory_order_release);
}

bool thread_name(ThreadId tid, char* buf, std::size_t len) {
  ThreadsErrnoKeeper keep;
  if (buf == nullptr || len == 0) return false;
  buf[0] = '\0';
  for (ThreadsNameSlot& slot : threads_name_table) {
    if (slot.tid.load(std::memory_order_acquire) != tid) continue;
    char copy[kThreadsNameBytes];
    for (int attempt = 0; attempt < 4; ++attempt) {
      const unsigned before = slot.sequence.load(std::memory_order_acquire);
      if ((before & 1U) != 0) continue;
      std::memcpy(copy, slot.name, sizeof copy);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.sequence.load(std::memory_order_relaxed) != before) continue;
      copy[kThreadsNameBytes - 1] = '\0';
      std::size_t n = 0;
      while (copy[n] != '\0' && n + 1 < len) {
        buf[n] = copy[n];
        ++n;
      }
      buf[n] = '\0';
      return true;
    }
    break;  // being renamed: fall back to comm
  }
  char path[64];
  char* p = threads_append(path, "/proc/self/task/");
  p = threads_append_uint(p, static_cast<unsigned long>(tid));
  p = threads_append(p, "/comm");
  *p = '\0';
  char comm[32];
  const long n = threads_read_file(path, comm, sizeof comm);
  if (n < 0) return false;
  // The kernel ends the name with one line end; a newline inside it is the name's own.
  std::size_t length = static_cast<std::size_t>(n);
  if (length > 0 && comm[length - 1] == '\n') --length;
  std::size_t i = 0;
  while (i < length && comm[i] != '\0' && i + 1 < len) {
    buf[i] = comm[i];
    ++i;
  }
  buf[i] = '\0';
  return true;
}

bool process_stats(ProcessStats* out) {
  ThreadsErrnoKeeper keep;
  if (out == nullptr) return false;
  char statm[256];
  if (threads_read_file("/proc/self/statm", statm, sizeof statm) <= 0) return false;
  unsigned long long size = 0, resident = 0;
  const char* p = threads_parse_uint(statm, &size);
  if (p == nullptr || threads_parse_uint(p, &resident) == nullptr) return false;
  rusage usage{};
  if (syscall(SYS_getrusage, RUSAGE_SELF, &usage) != 0) return false;
  const auto page = static_cast<std::uint64_t>(threads_page_size());
  out->virtual_bytes = size * page;
  out->resident_bytes = resident * page;
  out->user_time_us = static_cast<std::uint64_t>(usage.ru_utime.tv_sec) * 1000000 +
                      static_cast<std::uint64_t>(usage.ru_utime.tv_usec);
  out->system_time_us = static_cast<std::uint64_t>(usage.ru_stime.tv_sec) * 1000000 +
                        static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
  return true;
}

bool vm_stats(VmStats* out) {
  ThreadsErrnoKeeper keep;
  if (out == nullptr) return false;
  char info[8192];
  if (threads_read_file("/proc/meminfo", info, sizeof info) <= 0) return false;
  struct Field {
    const char* key;
    std::uint64_t* target;
    bool found;
  } fields[] = {{"Active:", &out->active_bytes, false},
                {"Inactive:", &out->inactive_bytes, false},
                {"Unevictable:", &out->wired_bytes, false},
                {"MemFree:", &out->free_bytes, false}};
  for (const char* line = info; *line != '\0';) {
    for (Field& field : fields) {
      const std::size_t key_len = std::strlen(field.key);
      if (std::strncmp(line, field.key, key_len) != 0) continue;
      unsigned long long kib = 0;
      if (threads_parse_uint(line + key_len, &kib) != nullptr) {
        *field.target = kib * 1024;
        field.found = true;
      }
    }
    while (*line != '\0' && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
  for (const Field& field : fields) {
    if (!field.found) return false;
  }
  return true;
}

int suspend_signal() { return SIGRTMIN + 3; }

void install_suspend_handler() {
  bool expected = false;
  if (!threads_handler_installed.compare_exchange_strong(expected, true)) return;
  struct sigaction action{};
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

namespace {

// The one bounded call under way: its thread, its timer's token and where
// the bound's signal jumps back to.
struct ThreadsBoundCall {
  std::atomic<bool> busy{false};
  std::atomic<ThreadId> thread{0};
  std::atomic<int> token{0};
  std::atomic<int> over{0};  // the function returned or was cut: a late signal is stale
  void (*function)(void*) = nullptr;
  void* argument = nullptr;
  sigjmp_buf back;
  struct sigaction previous {};
};
ThreadsBoundCall threads_bound_call;
std::atomic<int> threads_bound_tokens{0};

void threads_bound_handler(int signal, siginfo_t* info, void* context) {
  ThreadsBoundCall& call = threads_bound_call;
  if (info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_int == call.token.load() &&
      current_thread_id() == call.thread.load()) {
    // The bound's own: a stale one (the call is over) is dropped.
    if (call.over.exchange(1) == 0) siglongjmp(call.back, 1);
    return;
  }
  // Not the bound's signal: the action from before the call, when it was a
  // function of its own.
  ThreadsErrnoKeeper keep;
  const struct sigaction& previous = call.previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_DFL) &&
        reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_IGN)) {
      previous.sa_sigaction(signal, info, context);
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
}

// The call itself, with no locals for the jump back to clobber: false when
// the bound's signal cut it short.
__attribute__((noinline)) bool threads_bound_run() {
  if (sigsetjmp(threads_bound_call.back, 0) != 0) return false;
  threads_bound_call.function(threads_bound_call.argument);
  // Over before this frame goes: a later signal of the bound jumps nowhere.
  return threads_bound_call.over.exchange(1) == 0;
}

}  // namespace

int bound_signal() { return SIGRTMIN + 4; }

bool call_bounded(void (*function)(void*), void* argument, long bound_ns) {
  ThreadsErrnoKeeper keep;
  if (function == nullptr) return true;
  ThreadsBoundCall& call = threads_bound_call;
  bool idle = false;
  if (bound_ns <= 0 || !call.busy.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    function(argument);  // another bounded call is under way
    return true;
  }
  const int signal = bound_signal();
  const ThreadId self = current_thread_id();
  const int token = threads_bound_tokens.fetch_add(1, std::memory_order_relaxed) + 1;
  call.token.store(token);
  call.over.store(0);
  call.thread.store(self);
  struct sigaction action {};
  action.sa_sigaction = threads_bound_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  int timer = -1;
  bool armed = sigaction(signal, &action, &call.previous) == 0;
  if (armed) {
    // A timer of the kernel's own (no thread of the C library), aimed at this thread.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event.sigev_value.sival_int = token;
    event._sigev_un._tid = self;
    itimerspec when{};
    when.it_value.tv_sec = bound_ns / 1000000000L;
    when.it_value.tv_nsec = bound_ns % 1000000000L;
    armed = syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) == 0;
    if (armed && syscall(SYS_timer_settime, timer, 0, &when, nullptr) != 0) {
      syscall(SYS_timer_delete, timer);
      armed = false;
    }
    if (!armed) sigaction(signal, &call.previous, nullptr);
  }
  if (!armed) {
    call.thread.store(0);
    call.busy.store(false, std::memory_order_release);
    function(argument);
    return true;
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigset_t before;
  pthread_sigmask(SIG_UNBLOCK, &only, &before);
  call.function = function;
  call.argument = argument;
  const bool returned = threads_bound_run();
  // The timer's signal is blocked before the timer goes, and one it queued
  // already is taken here, so none reaches the action put back.
  pthread_sigmask(SIG_BLOCK, &only, nullptr);
  syscall(SYS_timer_delete, timer);
  const timespec none{0, 0};
  siginfo_t stale{};
  while (sigtimedwait(&only, &stale, &none) == signal) {
  }
  sigaction(signal, &call.previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  call.thread.store(0);
  call.busy.store(false, std::memory_order_release);
  return returned;
}

void ensure_alt_stack() {
  ThreadsAltStack& own = threads_alt_stack;
  if (own.mapping != nullptr) return;
  const auto page = static_cast<std::size_t>(threads_page_size());
  const std::size_t size = kAltStackSize + page;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  mprotect(mapping, page, PROT_NONE);  // guard below the stack
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  stack_t previous{};
  if (sigaltstack(&stack, &previous) != 0) {
    munmap(mapping, size);
    return;
  }
  own.previous = previous;
  own.mapping = mapping;
  own.mapping_size = size;
}

bool has_own_alt_stack() {
  const ThreadsAltStack& own = threads_alt_stack;
  if (own.mapping == nullptr) return false;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
  return current.ss_sp == static_cast<char*>(own.mapping) + threads_page_size();
}

}  // namespace platform::kernel

// ---- every thread gets its alternate stack ---------------------------------
//
// pthread_create is interposed for the whole process (the program's own
// definition comes before the C library's, for the C++ library's std::thread
// and every other library too): the new thread installs its alternate signal
// stack before it runs its start routine, so a stack overflow on any thread
// reaches the crash handlers.
namespace {

using ThreadsCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadsStart {
  void* (*routine)(void*);
  void* argument;
};

// Start records in static slots, not on the heap: a thread may be started
// while another holds the allocator's lock (the crash road's own tests do).
// When every slot is taken, the record gets a page of its own (mmap takes no
// lock of the allocator's), given back by the new thread.
constexpr std::size_t kThreadsStartSlots = 256;
struct ThreadsStartSlot {
  std::atomic<bool> used{false};
  bool mapped = false;  // a record of its own page, not a slot
  ThreadsStart start{};
};
ThreadsStartSlot threads_start_slots[kThreadsStartSlots];
// Slots a start may take (tests lower it to reach the mapped records).
std::atomic<std::size_t> threads_start_slot_limit{kThreadsStartSlots};

ThreadsStartSlot* threads_take_start_record() {
  const std::size_t limit = threads_start_slot_limit.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < limit && i < kThreadsStartSlots; ++i) {
    ThreadsStartSlot& slot = threads_start_slots[i];
    bool expected = false;
    if (slot.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return &slot;
  }
  void* page = mmap(nullptr, sizeof(ThreadsStartSlot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  auto* record = new (page) ThreadsStartSlot;
  record->used.store(true, std::memory_order_relaxed);
  record->mapped = true;
  return record;
}

void threads_give_back_start_record(ThreadsStartSlot* record) {
  if (record->mapped) {
    munmap(record, sizeof(ThreadsStartSlot));
  } else {
    record->used.store(false, std::memory_order_release);
  }
}

void* threads_start_with_alt_stack(void* raw) {
  auto* record = static_cast<ThreadsStartSlot*>(raw);
  const ThreadsStart start = record->start;
  threads_give_back_start_record(record);
  platform::kernel::ensure_alt_stack();
  return start.routine(start.argument);
}

}  // namespace

// A sanitizer runtime's own pthread_create, when one is linked in: it
// registers the thread with the sanitizer (its stack scanned for leaks, its
// accesses tracked). A runtime linked into the program itself is not "next"
// to it, so the C library's would bypass it.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

namespace {

ThreadsCreateFunction threads_next_create() {
  static const auto next = __interceptor_pthread_create != nullptr
                               ? &__interceptor_pthread_create
                               : reinterpret_cast<ThreadsCreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) noexcept {
  const ThreadsCreateFunction next = threads_next_create();
  if (next == nullptr) return EAGAIN;
  ThreadsStartSlot* record = threads_take_start_record();
  if (record == nullptr) return EAGAIN;  // out of memory: no thread without its stack
  record->start = ThreadsStart{routine, argument};
  const int result = next(thread, attributes, &threads_start_with_alt_stack, record);
  if (result != 0) threads_give_back_start_record(record);
  return result;
}

// ---- threads the C library starts itself ------------------------------------
//
// A SIGEV_THREAD notification (timer_create, mq_notify) runs its function on
// a thread the C library starts through its internal entry, which the
// pthread_create above never sees. The notification's function is swapped for
// a trampoline that installs the thread's alternate stack first. The C library
// hands the function only the notification's value, and a callback may still
// start after its timer is deleted, so nothing per value or per timer is
// kept: each trampoline is bound, for the process, to one distinct function,
// and the value goes through unchanged. The first kNotifyTrampolines
// functions take fixed trampolines; later ones take stubs made in pages of
// their own (kThreadsNotifyChunkSlots a chunk), so memory grows with the
// distinct functions only.
namespace {

using ThreadsNotifyFunction = void (*)(sigval);

std::atomic<ThreadsNotifyFunction> threads_notify_functions[platform::kernel::kNotifyTrampolines];

// Every trampoline ends here: the thread is set up for capture, then the
// caller's function runs with the caller's value.
void threads_notify_run(sigval value, ThreadsNotifyFunction function) {
  platform::kernel::ensure_alt_stack();
  // The C library starts these threads with every signal blocked, and a
  // fault under a blocked signal ends the process before any handler runs:
  // the fault signals and the suspension signal are let through.
  sigset_t through{};
  sigemptyset(&through);
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigaddset(&through, fault);
  sigaddset(&through, platform::kernel::suspend_signal());
  pthread_sigmask(SIG_UNBLOCK, &through, nullptr);
  function(value);
}

template <std::size_t Index>
void threads_notify_trampoline(sigval value) {
  threads_notify_run(value, threads_notify_functions[Index].load(std::memory_order_acquire));
}

template <std::size_t... Index>
constexpr std::array<ThreadsNotifyFunction, sizeof...(Index)> threads_notify_trampoline_table(
    std::index_sequence<Index...>) {
  return {&threads_notify_trampoline<Index>...};
}

constexpr std::array<ThreadsNotifyFunction, platform::kernel::kNotifyTrampolines> threads_notify_trampolines =
    threads_notify_trampoline_table(std::make_index_sequence<platform::kernel::kNotifyTrampolines>());

// A chunk of made stubs: a code page (read and execute only once written)
// followed by a data page. Stub i (16 bytes) loads functions[i] into the
// second argument's register and jumps to `entry` (threads_notify_run) with
// the value untouched in the first:
//   movq functions[i](%rip), %rsi   48 8B 35 disp32
//   jmpq *entry(%rip)               FF 25 disp32
//   int3 x3
// The stubs are written before the code page turns executable and never
// change; binding a stub is a compare-and-swap on its data slot. Chunks are
// never unmapped (a deleted timer's callback may start at any later time).
constexpr std::size_t kThreadsNotifyStubSize = 16;
constexpr std::size_t kThreadsNotifyChunkSlots = 256;
static_assert(kThreadsNotifyStubSize * kThreadsNotifyChunkSlots <= 4096);

struct ThreadsNotifyChunkData {
  void (*entry)(sigval, ThreadsNotifyFunction) = nullptr;
  std::atomic<char*> next{nullptr};  // the next chunk's code page
  std::atomic<ThreadsNotifyFunction> functions[kThreadsNotifyChunkSlots] = {};
};

std::atomic<char*> threads_notify_chunks{nullptr};  // the first chunk's code page

ThreadsNotifyChunkData* threads_notify_chunk_data(char* code) {
  return reinterpret_cast<ThreadsNotifyChunkData*>(code + platform::kernel::threads_page_size());
}

void threads_notify_put_displacement(unsigned char* at, const void* target, const unsigned char* next_instruction) {
  const auto displacement = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(target) -
                                                      reinterpret_cast<std::intptr_t>(next_instruction));
  std::memcpy(at, &displacement, sizeof displacement);
}

// A new chunk's code page, its stubs written and executable; nullptr when
// the pages cannot be mapped or made executable.
char* threads_notify_new_chunk() {
  const auto page = static_cast<std::size_t>(platform::kernel::threads_page_size());
  void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* code = static_cast<char*>(mapping);
  auto* data = new (code + page) ThreadsNotifyChunkData;
  data->entry = &threads_notify_run;
  for (std::size_t i = 0; i < kThreadsNotifyChunkSlots; ++i) {
    auto* stub = reinterpret_cast<unsigned char*>(code + i * kThreadsNotifyStubSize);
    stub[0] = 0x48;
    stub[1] = 0x8B;
    stub[2] = 0x35;
    threads_notify_put_displacement(stub + 3, &data->functions[i], stub + 7);
    stub[7] = 0xFF;
    stub[8] = 0x25;
    threads_notify_put_displacement(stub + 9, &data->entry, stub + 13);
    stub[13] = stub[14] = stub[15] = 0xCC;
  }
  if (mprotect(code, page, PROT_READ | PROT_EXEC) != 0) {
    munmap(mapping, 2 * page);
    return nullptr;
  }
  return code;
}

ThreadsNotifyFunction threads_notify_stub(char* code, std::size_t slot) {
  return reinterpret_cast<ThreadsNotifyFunction>(code + slot * kThreadsNotifyStubSize);
}

// The slot of `slots` bound to `function`, bound now when a free one comes
// first; -1 when every slot is bound to another function. Slots are bound in
// order and stay bound, so a function is bound to one slot only.
template <std::size_t Count>
long threads_notify_bind(std::atomic<ThreadsNotifyFunction> (&slots)[Count], ThreadsNotifyFunction function) {
  for (std::size_t i = 0; i < Count; ++i) {
    ThreadsNotifyFunction bound = slots[i].load(std::memory_order_acquire);
    if (bound == nullptr && slots[i].compare_exchange_strong(bound, function, std::memory_order_acq_rel)) {
      return static_cast<long>(i);
    }
    if (bound == function) return static_cast<long>(i);
  }
  return -1;
}

// The trampoline bound to `function` (bound now when none is): a fixed one,
// else a made stub. nullptr only when a chunk is needed and cannot be made.
ThreadsNotifyFunction threads_notify_trampoline_for(ThreadsNotifyFunction function) {
  if (const long fixed = threads_notify_bind(threads_notify_functions, function); fixed >= 0) {
    return threads_notify_trampolines[static_cast<std::size_t>(fixed)];
  }
  std::atomic<char*>* link = &threads_notify_chunks;
  for (;;) {
    char* code = link->load(std::memory_order_acquire);
    if (code == nullptr) {
      char* fresh = threads_notify_new_chunk();
      if (fresh == nullptr) return nullptr;
      if (link->compare_exchange_strong(code, fresh, std::memory_order_acq_rel)) {
        code = fresh;
      } else {
        // Another thread linked one first.
        munmap(fresh, 2 * static_cast<std::size_t>(platform::kernel::threads_page_size()));
      }
    }
    ThreadsNotifyChunkData* data = threads_notify_chunk_data(code);
    if (const long slot = threads_notify_bind(data->functions, function); slot >= 0) {
      return threads_notify_stub(code, static_cast<std::size_t>(slot));
    }
    link = &data->next;
  }
}

// What the caller's notification becomes: `wrapped`, a copy with the function
// swapped, or the caller's own when it is no SIGEV_THREAD one.
enum class ThreadsNotifyWrap { kUnchanged, kWrapped, kFailed };

ThreadsNotifyWrap threads_wrap_notification(const sigevent* event, sigevent* wrapped) {
  if (event == nullptr || event->sigev_notify != SIGEV_THREAD || event->sigev_notify_function == nullptr) {
    return ThreadsNotifyWrap::kUnchanged;
  }
  const ThreadsNotifyFunction trampoline = threads_notify_trampoline_for(event->sigev_notify_function);
  if (trampoline == nullptr) return ThreadsNotifyWrap::kFailed;
  *wrapped = *event;
  wrapped->sigev_notify_function = trampoline;
  return ThreadsNotifyWrap::kWrapped;
}

template <typename Function>
Function threads_next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int timer_create(clockid_t clock, sigevent* event,
                                                                  timer_t* timer) noexcept {
  using Function = int (*)(clockid_t, sigevent*, timer_t*);
  static const auto next = threads_next<Function>("timer_create");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  sigevent wrapped{};
  switch (threads_wrap_notification(event, &wrapped)) {
    case ThreadsNotifyWrap::kUnchanged: return next(clock, event, timer);
    case ThreadsNotifyWrap::kWrapped: return next(clock, &wrapped, timer);
    case ThreadsNotifyWrap::kFailed: break;
  }
  errno = EAGAIN;  // no callback runs without its set-up
  return -1;
}

extern "C" __attribute__((visibility("default"))) int mq_notify(mqd_t queue, const sigevent* event) noexcept {
  using Function = int (*)(mqd_t, const sigevent*);
  static const auto next = threads_next<Function>("mq_notify");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  sigevent wrapped{};
  switch (threads_wrap_notification(event, &wrapped)) {
    case ThreadsNotifyWrap::kUnchanged: return next(queue, event);
    case ThreadsNotifyWrap::kWrapped: return next(queue, &wrapped);
    case ThreadsNotifyWrap::kFailed: break;
  }
  errno = ENOMEM;  // no callback runs without its set-up
  return -1;
}

namespace platform::kernel {

void limit_start_slots_for_testing(std::size_t slots) {
  threads_start_slot_limit.store(slots < kThreadsStartSlots ? slots : kThreadsStartSlots, std::memory_order_relaxed);
}

std::size_t notify_trampolines_bound() {
  std::size_t bound = 0;
  for (const auto& function : threads_notify_functions) bound += function.load(std::memory_order_acquire) != nullptr;
  for (char* code = threads_notify_chunks.load(std::memory_order_acquire); code != nullptr;) {
    ThreadsNotifyChunkData* data = threads_notify_chunk_data(code);
    for (const auto& function : data->functions) bound += function.load(std::memory_order_acquire) != nullptr;
    code = data->next.load(std::memory_order_acquire);
  }
  return bound;
}

}  // namespace platform::kernel
