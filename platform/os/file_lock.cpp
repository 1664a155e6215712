// The lock file beside a stored file: a turnstile byte and a lock byte taken
// with open-file-description locks, polled until free, the holders' process
// ids kept in the file so a waiter can tell a stopped holder from a busy one.
#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/foundation/fd_io.h"

namespace platform::os {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Byte ranges of the lock file: the lock, the turnstile, and where each
// holder writes its process id (fixed-width text).
constexpr off_t kLockByte = 0;
constexpr off_t kTurnByte = 1;
constexpr off_t kLockHolderAt = 16;
constexpr off_t kTurnHolderAt = 32;
constexpr std::size_t kPidWidth = 12;

// 0, or the errno (EAGAIN or EACCES while another description holds the byte).
int set_lock(int fd, short type, off_t at) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

void note_holder(int fd, off_t at) {
  char text[kPidWidth + 1];
  std::snprintf(text, sizeof text, "%11d\n", static_cast<int>(::getpid()));
  (void)!::pwrite(fd, text, kPidWidth, at);
}

pid_t holder(int fd, off_t at) {
  char text[kPidWidth + 1] = {};
  if (::pread(fd, text, kPidWidth, at) != static_cast<ssize_t>(kPidWidth)) return 0;
  return static_cast<pid_t>(std::atol(text));
}

// Whether the process is stopped (by a signal or a debugger); false when that
// cannot be told.
bool is_stopped(pid_t pid) {
  if (pid <= 0) return false;
  foundation::Bytes bytes;
  if (foundation::fd_io::read_file("/proc/" + std::to_string(pid) + "/stat", bytes) != 0) return false;
  const std::string line(bytes.begin(), bytes.end());
  // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'T' || state == 't';
}

// Takes the byte at `at`, recording this process at `holder_at`. 0, ETIMEDOUT
// or the errno of the lock call.
int take(int fd, off_t at, off_t holder_at, Clock::time_point deadline, std::chrono::milliseconds stopped_wait) {
  auto pause = std::chrono::milliseconds(1);
  Clock::time_point stopped_since{};  // when the holder was first seen stopped; epoch: not stopped
  for (;;) {
    const int e = set_lock(fd, F_WRLCK, at);
    if (e == 0) {
      note_holder(fd, holder_at);
      return 0;
    }
    if (e != EAGAIN && e != EACCES && e != EINTR) return e;
    const auto now = Clock::now();
    if (is_stopped(holder(fd, holder_at))) {
      if (stopped_since == Clock::time_point{}) stopped_since = now;
      if (now - stopped_since >= stopped_wait) return ETIMEDOUT;
    } else {
      stopped_since = {};
    }
    if (now >= deadline) return ETIMEDOUT;
    // Polled: the lock calls have no timed form. Short pauses first, so a
    // short hold costs little.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(8));
  }
}

}  // namespace

fs::path FileLock::lock_file_for(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".lock");
}

FileLock::FileLock(const fs::path& file, std::chrono::milliseconds stopped_wait, std::chrono::milliseconds longest) {
  const fs::path lock_file = lock_file_for(file);
  // Not blocking: a FIFO or device planted at the name must not hold the caller.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = errno;  // ELOOP: a symbolic link at the name, left alone
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    ::close(fd);
    return;
  }
  // Only a regular file of one link is ours: another name of the same file (a
  // hard link planted at the lock's name) would have its mode and bytes changed.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    error_ = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
    ::close(fd);
    return;
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);  // whatever the umask took
  const auto deadline = Clock::now() + longest;
  // The turnstile first: a holder coming back for the lock waits behind those already waiting.
  if (int e = take(fd, kTurnByte, kTurnHolderAt, deadline, stopped_wait)) {
    error_ = e;
    ::close(fd);
    return;
  }
  const int e = take(fd, kLockByte, kLockHolderAt, deadline, stopped_wait);
  (void)set_lock(fd, F_UNLCK, kTurnByte);
  if (e != 0) {
    error_ = e;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // the only descriptor: closing it releases the lock
}

}  // namespace platform::os
