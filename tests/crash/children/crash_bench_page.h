#pragma once
// The page the crash-report benchmark shares with its faulting child (a memfd
// the child inherits), and the raw writes the benchmark compares the crash
// path with.
//
// The child stamps the page from any thread, the crash callback from inside
// the crash handler (clock_gettime, relaxed atomics and the write counter
// only: async-signal-safe). The parent reads it after the child has ended.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crash/capture/record_file.h"

namespace crash_bench {

struct Page {
  std::atomic<std::uint64_t> faultNs;           // CLOCK_MONOTONIC just before the fault
  std::atomic<std::uint64_t> callbackNs;        // the crash callback's stamp
  std::atomic<std::uint64_t> writesAtFault;     // CLSFileWriteCallCount() then
  std::atomic<std::uint64_t> writesAtCallback;
  std::atomic<std::uint64_t> logBytesAtFault;   // size of sdk.log just before the fault
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

inline constexpr std::size_t kPageSize = 4096;
static_assert(sizeof(Page) <= kPageSize);

inline std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A zeroed page in a memfd that children inherit; -1 on failure.
inline int create_page_fd() {
  const int fd = memfd_create("crash-bench-page", 0);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(kPageSize)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Maps the page of `fd` (nullptr on failure); the mapping stays for the process.
inline Page* map_page(int fd) {
  void* p = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Page*>(p);
}

// Child side, just before the fault.
inline void stamp_fault(Page* page, const char* sdkLogPath) {
  struct stat st{};
  page->logBytesAtFault.store(stat(sdkLogPath, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                              std::memory_order_relaxed);
  page->writesAtFault.store(crash::CLSFileWriteCallCount(), std::memory_order_relaxed);
  page->faultNs.store(now_ns(), std::memory_order_release);
}

// Child side, from the crash callback.
inline void stamp_callback(Page* page) {
  page->writesAtCallback.store(crash::CLSFileWriteCallCount(), std::memory_order_relaxed);
  page->callbackNs.store(now_ns(), std::memory_order_release);
}

// Writes `bytes` to `fd` in exactly `calls` write(2) calls (at least one, at
// most one per byte, the chunks as even as they divide). The number of calls
// made; 0 when a write fails or comes up short.
inline std::uint64_t write_in_calls(int fd, std::string_view bytes, std::uint64_t calls) {
  calls = std::clamp<std::uint64_t>(calls, 1, std::max<std::uint64_t>(bytes.size(), 1));
  const std::uint64_t base = bytes.size() / calls;
  std::uint64_t extra = bytes.size() % calls;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < calls; ++i) {
    const std::size_t length = static_cast<std::size_t>(base + (extra > 0 ? 1 : 0));
    if (extra > 0) --extra;
    if (::write(fd, bytes.data() + at, length) != static_cast<ssize_t>(length)) return 0;
    at += length;
  }
  return calls;
}

// The raw road for one crash: the bytes the crash added to the record and to
// sdk.log, written into fresh files in `folder` with `calls` write(2) calls in
// all (sdk.log is written a whole line per call: it takes one call per line
// while the record keeps the rest; each file takes at least one).
// Nanoseconds spent; 0 on failure.
inline std::uint64_t raw_crash_writes(const std::string& folder, std::string_view record, std::string_view log,
                                      std::uint64_t calls) {
  const auto lines = static_cast<std::uint64_t>(std::count(log.begin(), log.end(), '\n'));
  const std::uint64_t logCalls =
      log.empty() ? 0 : std::clamp<std::uint64_t>(lines, 1, calls > 1 ? calls - 1 : 1);
  const std::uint64_t recordCalls = calls > logCalls ? calls - logCalls : 1;
  const std::string recordPath = folder + "/signal.clsrecord";
  const std::string logPath = folder + "/sdk.log";
  const std::uint64_t start = now_ns();
  const int recordFd = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  bool ok = recordFd >= 0 && logFd >= 0;
  if (ok) ok = write_in_calls(recordFd, record, recordCalls) != 0;
  if (ok && !log.empty()) ok = write_in_calls(logFd, log, logCalls) != 0;
  if (recordFd >= 0) ::close(recordFd);
  if (logFd >= 0) ::close(logFd);
  const std::uint64_t spent = now_ns() - start;
  return ok ? std::max<std::uint64_t>(spent, 1) : 0;
}

}  // namespace crash_bench
