// The thread list, full names and process statistics as crash time reads
// them (async-signal-safe); see threads.h.
#include "platform/kernel/threads.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/kernel/threads_internal.h"

namespace platform::kernel {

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

}  // namespace platform::kernel
