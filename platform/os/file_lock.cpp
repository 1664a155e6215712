// The lock file beside a stored file: opened 0600, flock tried without
// blocking until it is free or the wait runs out.
#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform::os {

namespace fs = std::filesystem;

fs::path FileLock::lock_file_for(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".lock");
}

FileLock::FileLock(const fs::path& file, std::chrono::milliseconds wait) {
  const fs::path lock_file = lock_file_for(file);
  fd_ = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  // Polled: flock has no timed form. The pauses grow from 1 ms to 20 ms, so a
  // short hold costs little and a long one few wake-ups.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error_ = errno;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      error_ = ETIMEDOUT;
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::close(fd_);
  fd_ = -1;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // the only descriptor: closing it releases the lock
}

}  // namespace platform::os
