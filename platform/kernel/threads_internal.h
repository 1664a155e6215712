#pragma once
// What the kernel's thread sources share, for them only: errno kept across
// the crash-time entry points, the page size read at load time, reading a
// small /proc file and numbers without the C library's formatting, and the
// table of full thread names (set_current_thread_name writes it,
// thread_name reads it at crash time). Async-signal-safe.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "platform/kernel/threads.h"

namespace platform::kernel {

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
inline const long threads_page_size_value = sysconf(_SC_PAGESIZE);

inline long threads_page_size() { return threads_page_size_value > 0 ? threads_page_size_value : 4096; }

// Appends the decimal form of v to p; returns the end.
inline char* threads_append_uint(char* p, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

inline char* threads_append(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

// Reads a whole small file into buf (NUL-terminated); the byte count, -1 on failure.
inline long threads_read_file(const char* path, char* buf, std::size_t size) {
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

inline const char* threads_parse_uint(const char* p, unsigned long long* out) {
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

inline ThreadsNameSlot threads_name_table[kThreadsNameSlots];

}  // namespace platform::kernel
