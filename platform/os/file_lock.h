#pragma once
// An exclusive lock on one stored file, shared with every process of the
// device: an flock on the lock file "<folder>/.<name>.lock" beside it (the
// file itself is replaced by every atomic write, so it cannot carry the lock).
// The lock file is 0600 and never removed; the lock goes with its holder's
// descriptor, so a killed holder leaves nothing held.
//
// A stopped holder (SIGSTOP, a debugger) would hold it for good, so a wait
// is bounded: past it the caller gives up and keeps its change for later.
// Threads of one process exclude each other too.
//
// Any thread; the object belongs to the thread that took the lock.
#include <chrono>
#include <filesystem>

namespace platform::os {

class FileLock {
 public:
  // Takes the lock of `file`, waiting at most `wait` (real time) for another
  // holder. The folder must exist.
  FileLock(const std::filesystem::path& file, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Why the lock is not held: ETIMEDOUT when the wait ran out, else the errno
  // of opening or locking the lock file; 0 when held.
  int error() const { return error_; }

  // The lock file of `file`.
  static std::filesystem::path lock_file_for(const std::filesystem::path& file);

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace platform::os
