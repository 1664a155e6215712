// safe_read: process_vm_readv, with a pipe round trip when the call is refused.
#include "platform/kernel/safe_read.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform::kernel {

namespace {

// Source addresses below 4096 fail at once, without a system call.
constexpr std::uintptr_t kSafeReadLowest = 4096;
constexpr std::size_t kSafeReadChunk = 4096;  // <= PIPE_BUF: one atomic pipe write

// -1 means not created. The write end is claimed by compare-and-swap, and the read end is
// published after it, so seeing fds[0] >= 0 implies both are set.
std::atomic<int> g_safe_read_fds[2] = {-1, -1};
std::atomic_flag g_safe_read_busy = ATOMIC_FLAG_INIT;

bool safe_read_make_pipe() {
  if (g_safe_read_fds[0].load(std::memory_order_acquire) >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  int expected = -1;
  // The loser closes its own pipe and spins until the winner stores the read end.
  if (!g_safe_read_fds[1].compare_exchange_strong(expected, fds[1], std::memory_order_acq_rel)) {
    ::close(fds[0]);
    ::close(fds[1]);
    while (g_safe_read_fds[0].load(std::memory_order_acquire) < 0) {
    }
    return true;
  }
  g_safe_read_fds[0].store(fds[0], std::memory_order_release);
  return true;
}

// Made when the library loads, so a crash never has to create it.
[[maybe_unused]] const bool g_safe_read_pipe_ready = safe_read_make_pipe();

// Empties whatever a failed round left in the pipe.
void safe_read_drain(int rfd) {
  char sink[256];
  while (::read(rfd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

// Copies through the pipe: write() takes bytes from src in kernel mode, so an unreadable address
// makes write fail instead of faulting the process. The bytes are then read back into dst. The
// busy flag serializes callers, because interleaved rounds on the one shared pipe would mix their
// bytes.
bool safe_read_through_pipe(const void* src, void* dst, std::size_t len) {
  if (reinterpret_cast<std::uintptr_t>(src) < kSafeReadLowest) return false;
  if (len == 0) return true;
  if (!safe_read_make_pipe()) return false;
  const int rfd = g_safe_read_fds[0].load(std::memory_order_acquire);
  const int wfd = g_safe_read_fds[1].load(std::memory_order_acquire);
  while (g_safe_read_busy.test_and_set(std::memory_order_acquire)) {
  }
  const int saved_errno = errno;
  bool ok = true;
  auto* from = static_cast<const char*>(src);
  auto* to = static_cast<char*>(dst);
  std::size_t done = 0;
  while (ok && done < len) {
    const std::size_t chunk = len - done < kSafeReadChunk ? len - done : kSafeReadChunk;
    const ssize_t w = ::write(wfd, from + done, chunk);
    // A short or failed write ends the copy. Examples are an unreadable page, or a full pipe,
    // since the pipe is non-blocking. The drain then discards any partial bytes.
    if (w != static_cast<ssize_t>(chunk)) {
      ok = false;
      break;
    }
    std::size_t got = 0;
    while (got < chunk) {
      const ssize_t r = ::read(rfd, to + done + got, chunk - got);
      if (r <= 0) {
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    done += got;
  }
  if (!ok) safe_read_drain(rfd);
  errno = saved_errno;
  g_safe_read_busy.clear(std::memory_order_release);
  return ok;
}

bool safe_read(const void* src, void* dst, std::size_t len) {
  if (reinterpret_cast<std::uintptr_t>(src) < kSafeReadLowest) return false;
  if (len == 0) return true;
  const int saved_errno = errno;
  iovec local{dst, len};
  iovec remote{const_cast<void*>(src), len};
  // Reading its own pid copies memory without faulting. A partial count, when a later page is
  // unreadable, counts as failure. Only EPERM or ENOSYS fall back to the pipe. errno is restored
  // so that callers such as signal handlers see their own value unchanged.
  const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  const int err = errno;
  errno = saved_errno;
  if (n == static_cast<ssize_t>(len)) return true;
  if (n < 0 && (err == EPERM || err == ENOSYS)) return safe_read_through_pipe(src, dst, len);
  return false;
}

}  // namespace platform::kernel
