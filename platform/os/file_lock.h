#pragma once
// An exclusive lock on one stored file, shared with every process of the
// device, kept on the lock file "<folder>/.<name>.lock" beside it (the file
// itself is replaced by every atomic write, so it cannot carry the lock). The
// lock file is 0600 and never removed. Anything else at its name, a symbolic
// link, a second name of another file (a hard link), a folder or a FIFO, is
// left as it is and the lock is not taken.
//
// The lock is an open-file-description lock on the lock file's first byte, so
// it goes with its holder: a killed holder leaves nothing held, and two
// threads of one process exclude each other too. Waiters pass a turnstile
// (the second byte) first, so a holder that wants the lock again queues
// behind a waiter instead of taking it back at once: under steady use by two
// processes they take turns. Each holder writes its process id into the lock
// file for the waiters.
//
// A waiter waits while the holder runs, up to `longest`; once it sees the
// holder stopped (SIGSTOP, a debugger) it waits `stopped_wait` more, then
// gives up, and the caller keeps its change for later.
//
// Any thread; the object belongs to the thread that took the lock.
#include <chrono>
#include <filesystem>

namespace platform::os {

class FileLock {
 public:
  // Takes the lock of `file`, waiting as described above. The folder must exist.
  FileLock(const std::filesystem::path& file, std::chrono::milliseconds stopped_wait,
           std::chrono::milliseconds longest = std::chrono::seconds(30));
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Why the lock is not held: ETIMEDOUT when a wait ran out; ELOOP for a
  // symbolic link at the lock file's name, EMLINK for a file with more than
  // one name, EINVAL for something other than a regular file; else the errno
  // of opening or locking the lock file; 0 when held.
  int error() const { return error_; }

  // The lock file of `file`.
  static std::filesystem::path lock_file_for(const std::filesystem::path& file);

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace platform::os
