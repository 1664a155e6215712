// System log clients: the line format, the filter mask, extra outputs and
// appends to the device's system.log (0600, never through a link), moved to
// system.log.1 at its bound.
#include "platform/os/syslog.h"

#include "platform/foundation/fd_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/base/guarded_slot.h"
#include "platform/dispatch/clock.h"
#include "platform/os/detail.h"
#include "platform/os/process_info.h"
#include "platform/os/system.h"

namespace platform::os::syslog {

namespace {

// Keeps this process's appends (and moves of the full log) one at a time.
// Never destroyed: a pool thread may still log at exit.
platform::GuardedSlot<bool>& log_lock() {
  static platform::GuardedSlot<bool> slot;
  return slot;
}

// The default client, opened on first use. Never destroyed, as above.
platform::GuardedSlot<std::shared_ptr<Client>>& default_client_slot() {
  static platform::GuardedSlot<std::shared_ptr<Client>> slot;
  return slot;
}

// A log line that cannot be written has nowhere to report to.
void write_all(int fd, std::string_view bytes) { (void)foundation::fd_io::write_all(fd, bytes); }

int open_log(const std::string& path, int extra) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, 0600);
}

// The log open for appending, made when missing, 0600: a regular file of one
// name. Anything else at the name goes first (the name only: a link's target
// is left as it is); a folder there leaves no log. -1 when none can be had.
int open_own_log(const std::string& path, struct stat& st) {
  bool fresh = false;  // after a removal: only a file made by this open will do
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = open_log(path, fresh ? O_EXCL : 0);
    if (fd < 0) {
      struct stat named {};
      if (errno == EEXIST) {  // made meanwhile by another process: look at it again
        fresh = false;
        continue;
      }
      if (errno != ELOOP || ::lstat(path.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) return -1;
      ::unlink(path.c_str());  // a symbolic link: the link goes, its target stays
      fresh = true;
      continue;
    }
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
      return fd;
    }
    // A second name of another file, or a FIFO or device: this name goes if it still names it.
    struct stat named {};
    const bool same = ::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino &&
                      !S_ISDIR(named.st_mode);
    ::close(fd);
    if (!same) return -1;
    ::unlink(path.c_str());
    fresh = true;
  }
  return -1;
}

// Moves a log that `line_size` more bytes would take past the bound to the
// older file. One process moves it (the others find the name taken by a new
// file and append there); a failed move empties the log instead, so it stays
// bounded. Returns the descriptor to append to.
int rotate_if_full(const std::string& path, int fd, const struct stat& st, std::size_t line_size) {
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) + line_size <= file_bound) return fd;
  // Not waiting: a process stopped while holding it must not stop every log.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fd;
  struct stat named {};
  struct stat now {};
  const bool still_full = ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &now) == 0 && named.st_dev == now.st_dev &&
                          named.st_ino == now.st_ino &&
                          static_cast<std::uint64_t>(now.st_size) + line_size > file_bound;
  if (!still_full) {
    ::close(fd);  // moved meanwhile: the new log is opened below
  } else if (::rename(path.c_str(), (path + ".1").c_str()) == 0) {
    ::close(fd);
  } else {
    (void)::ftruncate(fd, 0);
    return fd;  // still locked: released with the descriptor
  }
  struct stat fresh {};
  return open_own_log(path, fresh);
}

// "2026-12-10T12:58:15.123Z"
std::string iso_time(double since_1970) {
  double whole = std::floor(since_1970);
  std::time_t t = static_cast<std::time_t>(whole);
  int millis = static_cast<int>((since_1970 - whole) * 1000);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, std::min(millis, 999));
  return buf;
}

}  // namespace

std::string_view level_name(int level) {
  static constexpr std::string_view names[] = {"Emergency", "Alert", "Critical", "Error",
                                               "Warning",   "Notice", "Info",    "Debug"};
  return level >= 0 && level <= 7 ? names[level] : "Unknown";
}

std::shared_ptr<Client> Client::open(std::optional<std::string> ident, std::string facility, bool echo_stderr) {
  auto client = std::make_shared<Client>(std::move(ident), std::move(facility));
  if (echo_stderr) client->add_output(2);
  return client;
}

Client::Client(std::optional<std::string> ident, std::string facility)
    : ident_(std::move(ident)), facility_(std::move(facility)) {}

void Client::set_filter(std::uint32_t level_mask) {
  platform::MutexLock lock(mutex_);
  filter_ = level_mask;
}

std::uint32_t Client::filter() const {
  platform::MutexLock lock(mutex_);
  return filter_;
}

void Client::add_output(int fd) {
  platform::MutexLock lock(mutex_);
  if (fd >= 0 && std::find(outputs_.begin(), outputs_.end(), fd) == outputs_.end()) outputs_.push_back(fd);
}

void Client::log(int level, std::string_view message) {
  if (level < emergency || level > debug) level = debug;
  std::string line;
  std::vector<int> outputs;
  {
    platform::MutexLock lock(mutex_);
    if (!(filter_ & mask(level))) return;
    outputs = outputs_;
    const ProcessInfo& info = ProcessInfo::shared();
    line = iso_time(dispatch::Clock::current().now_since_1970()) + " " + (ident_ ? *ident_ : info.process_name()) +
           "[" + std::to_string(info.pid()) + "] " + facility_ + " " + std::string(level_name(level)) + ": ";
  }
  // One record per line: line breaks inside the message are written as "\n".
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c != '\r') line.push_back(c);
  }
  line.push_back('\n');

  log_lock().update([&](bool&) {
    if (booted()) {
      // Debug lines may carry credentials: the log is the owner's only, like its folder.
      const std::string path = system_log_file().string();
      struct stat st {};
      int fd = open_own_log(path, st);
      if (fd >= 0) fd = rotate_if_full(path, fd, st, line.size());
      if (fd >= 0) {
        write_all(fd, line);
        ::close(fd);
      }
    }
    for (int fd : outputs) write_all(fd, line);
  });
}

std::filesystem::path older_log_file() {
  const std::filesystem::path log = system_log_file();
  return log.empty() ? log : std::filesystem::path(log.string() + ".1");
}

std::shared_ptr<Client> default_client() {
  return default_client_slot().update([](std::shared_ptr<Client>& client) {
    if (!client) client = Client::open(std::nullopt, "user", false);
    return client;
  });
}

void log(int level, std::string_view message) { default_client()->log(level, message); }

}  // namespace platform::os::syslog

namespace platform::os::detail {
void reset_syslog() { syslog::default_client_slot().set(nullptr); }
}  // namespace platform::os::detail
