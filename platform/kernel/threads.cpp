// Threads for crash-time capture: /proc/self/task listing, the suspension
// handshake, full names, alternate signal stacks and statistics.
#include "platform/kernel/threads.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform::kernel {

namespace {

// ---- small helpers (async-signal-safe) ----------------------------------------------------

long threads_futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

std::size_t threads_write_decimal(char* out, std::uint64_t value) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Reads a whole small file into buffer (zero-terminated); bytes read or -1.
long threads_read_file(const char* path, char* buffer, std::size_t length) {
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  std::size_t total = 0;
  while (total + 1 < length) {
    const long n = ::syscall(SYS_read, fd, buffer + total, length - 1 - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::syscall(SYS_close, fd);
  buffer[total] = '\0';
  return static_cast<long>(total);
}

const char* threads_parse_number(const char* p, std::uint64_t* value) {
  while (*p == ' ' || *p == '\t') ++p;
  std::uint64_t v = 0;
  bool any = false;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
    any = true;
  }
  *value = v;
  return any ? p : nullptr;
}

std::uint64_t threads_page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// ---- suspension -----------------------------------------------------------------------------

enum : std::uint32_t { kSlotIdle = 0, kSlotRequested = 1, kSlotCaptured = 2, kSlotAbandoned = 3 };

struct ThreadsSuspendSlot {
  std::atomic<ThreadId> tid;
  std::atomic<std::uint32_t> state;
  std::uint32_t generation;
  MachineContext context;
};

ThreadsSuspendSlot g_threads_slots[kMaxThreads];
std::atomic<std::size_t> g_threads_slot_count{0};
std::atomic<std::uint32_t> g_threads_resume_generation{0};
std::atomic<bool> g_threads_handler_installed{false};

void threads_suspend_handler(int, siginfo_t*, void* raw) {
  const int savedErrno = errno;
  const ThreadId self = current_thread_id();
  const std::size_t count = g_threads_slot_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    ThreadsSuspendSlot& slot = g_threads_slots[i];
    if (slot.tid.load(std::memory_order_acquire) != self) continue;
    slot.context = MachineContext::from(*static_cast<const ucontext_t*>(raw));
    std::uint32_t expected = kSlotRequested;
    if (!slot.state.compare_exchange_strong(expected, kSlotCaptured, std::memory_order_acq_rel)) break;
    threads_futex(&slot.state, FUTEX_WAKE_PRIVATE, 1, nullptr);
    const std::uint32_t generation = slot.generation;
    while (g_threads_resume_generation.load(std::memory_order_acquire) == generation) {
      threads_futex(&g_threads_resume_generation, FUTEX_WAIT_PRIVATE, generation, nullptr);
    }
    break;
  }
  errno = savedErrno;
}

// ---- names ----------------------------------------------------------------------------------

struct ThreadsNameSlot {
  std::atomic<ThreadId> tid;
  char name[64];
};
ThreadsNameSlot g_threads_names[kMaxThreads];

bool threads_read_comm(ThreadId thread, char* buffer, std::size_t length) {
  char path[64] = "/proc/self/task/";
  std::size_t n = std::strlen(path);
  n += threads_write_decimal(path + n, static_cast<std::uint64_t>(thread));
  std::memcpy(path + n, "/comm", 6);
  char comm[32];
  const long read = threads_read_file(path, comm, sizeof comm);
  if (read <= 0) return false;
  std::size_t end = static_cast<std::size_t>(read);
  while (end > 0 && (comm[end - 1] == '\n')) --end;
  comm[end] = '\0';
  std::size_t copy = end < length - 1 ? end : length - 1;
  std::memcpy(buffer, comm, copy);
  buffer[copy] = '\0';
  return true;
}

// ---- alternate stack --------------------------------------------------------------------------

struct ThreadsAltStack {
  void* mapping = nullptr;
  std::size_t size = 0;
  stack_t previous{};
  ~ThreadsAltStack() {
    if (!mapping) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK)) return;  // never unmap under a handler
    // Put back what the thread had (a sanitizer's own stack, which it unmaps itself), else disable.
    stack_t restore = previous;
    if (restore.ss_flags & SS_DISABLE || restore.ss_sp == nullptr) {
      restore = stack_t{};
      restore.ss_flags = SS_DISABLE;
    } else {
      restore.ss_flags = 0;
    }
    ::sigaltstack(&restore, nullptr);
    ::munmap(mapping, size);
  }
};
thread_local ThreadsAltStack t_threads_alt_stack;

}  // namespace

ThreadId current_thread_id() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

std::size_t list_threads(ThreadId* out, std::size_t max) {
  const int fd =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return 0;
  alignas(8) char buffer[4096];
  std::size_t count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const char* record = buffer + offset;
      std::uint16_t recordLength = 0;
      std::memcpy(&recordLength, record + 16, sizeof recordLength);
      const char* name = record + 19;
      std::uint64_t tid = 0;
      const char* end = threads_parse_number(name, &tid);
      if (end && *end == '\0' && tid > 0 && count < max) out[count++] = static_cast<ThreadId>(tid);
      offset += recordLength;
    }
  }
  ::syscall(SYS_close, fd);
  return count;
}

bool ensure_alt_stack() {
  ThreadsAltStack& stack = t_threads_alt_stack;
  if (stack.mapping) return true;
  const std::size_t guard = threads_page_size();
  const std::size_t size = kAltStackSize + guard;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  ::mprotect(mapping, guard, PROT_NONE);  // stacks grow down: the guard sits below
  stack_t installed{};
  installed.ss_sp = static_cast<char*>(mapping) + guard;
  installed.ss_size = kAltStackSize;
  installed.ss_flags = 0;
  stack_t previous{};
  if (::sigaltstack(&installed, &previous) != 0) {
    ::munmap(mapping, size);
    return false;
  }
  stack.previous = previous;
  stack.mapping = mapping;
  stack.size = size;
  return true;
}

int suspend_signal() { return SIGRTMIN + 3; }

void install_suspend_handler() {
  bool expected = false;
  if (!g_threads_handler_installed.compare_exchange_strong(expected, true)) return;
  struct sigaction action {};
  action.sa_sigaction = threads_suspend_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(suspend_signal(), &action, nullptr);
}

bool suspend_all_other_threads(ThreadId self) {
  if (!g_threads_handler_installed.load()) return false;
  ThreadId threads[kMaxThreads];
  const std::size_t listed = list_threads(threads, kMaxThreads);
  const std::uint32_t generation = g_threads_resume_generation.load(std::memory_order_acquire);
  std::size_t count = 0;
  for (std::size_t i = 0; i < listed; ++i) {
    if (threads[i] == self) continue;
    ThreadsSuspendSlot& slot = g_threads_slots[count++];
    slot.generation = generation;
    slot.state.store(kSlotRequested, std::memory_order_relaxed);
    slot.tid.store(threads[i], std::memory_order_release);
  }
  g_threads_slot_count.store(count, std::memory_order_release);
  const pid_t pid = ::getpid();
  for (std::size_t i = 0; i < count; ++i) {
    ThreadsSuspendSlot& slot = g_threads_slots[i];
    if (::syscall(SYS_tgkill, pid, slot.tid.load(), suspend_signal()) != 0) {
      std::uint32_t expected = kSlotRequested;
      slot.state.compare_exchange_strong(expected, kSlotAbandoned);
    }
  }
  // One shared deadline of about 200 ms for every answer.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += 200 * 1000 * 1000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  for (std::size_t i = 0; i < count; ++i) {
    ThreadsSuspendSlot& slot = g_threads_slots[i];
    while (slot.state.load(std::memory_order_acquire) == kSlotRequested) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
      if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += 1000000000;
      }
      if (left.tv_sec < 0) {
        std::uint32_t expected = kSlotRequested;
        slot.state.compare_exchange_strong(expected, kSlotAbandoned);
        break;
      }
      threads_futex(&slot.state, FUTEX_WAIT_PRIVATE, kSlotRequested, &left);
    }
  }
  return true;
}

void resume_all_other_threads() {
  g_threads_resume_generation.fetch_add(1, std::memory_order_acq_rel);
  threads_futex(&g_threads_resume_generation, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

bool thread_state(ThreadId thread, MachineContext* out) {
  if (!out) return false;
  const std::size_t count = g_threads_slot_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const ThreadsSuspendSlot& slot = g_threads_slots[i];
    if (slot.tid.load(std::memory_order_acquire) != thread) continue;
    if (slot.state.load(std::memory_order_acquire) != kSlotCaptured) return false;
    *out = slot.context;
    return true;
  }
  return false;
}

void set_current_thread_name(const char* name) {
  if (!name) return;
  const ThreadId self = current_thread_id();
  char shortName[16];
  std::strncpy(shortName, name, sizeof shortName - 1);
  shortName[sizeof shortName - 1] = '\0';
  ::prctl(PR_SET_NAME, shortName, 0, 0, 0);
  ThreadsNameSlot* chosen = nullptr;
  for (ThreadsNameSlot& slot : g_threads_names) {
    if (slot.tid.load(std::memory_order_acquire) == self) {
      chosen = &slot;
      break;
    }
  }
  for (std::size_t i = 0; !chosen && i < kMaxThreads; ++i) {
    ThreadId expected = 0;
    if (g_threads_names[i].tid.compare_exchange_strong(expected, self)) chosen = &g_threads_names[i];
  }
  if (!chosen) return;
  chosen->tid.store(0, std::memory_order_release);  // hidden while written
  std::strncpy(chosen->name, name, sizeof chosen->name - 1);
  chosen->name[sizeof chosen->name - 1] = '\0';
  chosen->tid.store(self, std::memory_order_release);
}

bool thread_name(ThreadId thread, char* buffer, std::size_t length) {
  if (!buffer || length == 0) return false;
  char comm[16] = {};
  const bool hasComm = threads_read_comm(thread, comm, sizeof comm);
  for (const ThreadsNameSlot& slot : g_threads_names) {
    if (slot.tid.load(std::memory_order_acquire) != thread) continue;
    // A reused thread id shows itself by a comm that is not the name's prefix.
    if (hasComm && std::strncmp(slot.name, comm, 15) != 0) break;
    std::strncpy(buffer, slot.name, length - 1);
    buffer[length - 1] = '\0';
    return true;
  }
  if (!hasComm) return false;
  std::strncpy(buffer, comm, length - 1);
  buffer[length - 1] = '\0';
  return true;
}

bool process_stats(ProcessStats* out) {
  if (!out) return false;
  char buffer[256];
  if (threads_read_file("/proc/self/statm", buffer, sizeof buffer) <= 0) return false;
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  const char* p = threads_parse_number(buffer, &size);
  if (!p || !threads_parse_number(p, &resident)) return false;
  const std::uint64_t page = threads_page_size();
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return false;
  out->virtualBytes = size * page;
  out->residentBytes = resident * page;
  out->userMicroseconds = static_cast<std::uint64_t>(usage.ru_utime.tv_sec) * 1000000 +
                          static_cast<std::uint64_t>(usage.ru_utime.tv_usec);
  out->systemMicroseconds = static_cast<std::uint64_t>(usage.ru_stime.tv_sec) * 1000000 +
                            static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
  return true;
}

bool vm_stats(VmStats* out) {
  if (!out) return false;
  char buffer[8192];
  if (threads_read_file("/proc/meminfo", buffer, sizeof buffer) <= 0) return false;
  struct Field {
    const char* key;
    std::uint64_t* value;
    bool found;
  } fields[] = {{"Active:", &out->active, false},
                {"Inactive:", &out->inactive, false},
                {"Unevictable:", &out->wired, false},
                {"MemFree:", &out->free, false}};
  for (const char* line = buffer; *line;) {
    for (Field& field : fields) {
      const std::size_t keyLength = std::strlen(field.key);
      if (std::strncmp(line, field.key, keyLength) != 0) continue;
      std::uint64_t kilobytes = 0;
      if (threads_parse_number(line + keyLength, &kilobytes)) {
        *field.value = kilobytes * 1024;
        field.found = true;
      }
    }
    const char* next = std::strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  for (const Field& field : fields) {
    if (!field.found) return false;
  }
  return true;
}

}  // namespace platform::kernel
