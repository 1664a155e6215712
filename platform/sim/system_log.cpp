// The device's system log as the scenario player reads it: the records
// appended to Logs/system.log since boot that are still on disk, in
// system.log.1 after the full log was moved there, and places in the log
// (a file and an offset) that hold across those moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/base/guarded_slot.h"
#include "platform/os/syslog.h"
#include "platform/os/system.h"
#include "platform/sim/internal.h"
#include "platform/sim/output.h"

namespace platform::sim {

// One file of the log, held open: while a place names it, its inode number
// cannot be given to a newer log, so the file is known again after moves.
struct SystemLogFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;

  explicit SystemLogFile(int descriptor) : fd(descriptor) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      device = st.st_dev;
      inode = st.st_ino;
    }
  }
  ~SystemLogFile() { ::close(fd); }
  SystemLogFile(const SystemLogFile&) = delete;
  SystemLogFile& operator=(const SystemLogFile&) = delete;

  bool same_as(const SystemLogFile* other) const { return other && other->device == device && other->inode == inode; }
};

namespace {

using File = std::shared_ptr<const SystemLogFile>;

// Where the records since boot begin: in the log found at boot, past its size
// then. Without a log at boot the first log made since is read whole, and the
// older log found then (if any) is left out.
struct Boot {
  SystemLogPosition start;
  File older_at_boot;
};

platform::GuardedSlot<Boot>& boot_mark() {
  static platform::GuardedSlot<Boot> slot;
  return slot;
}

File open_log_file(const std::filesystem::path& path) {
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const SystemLogFile>(fd);
}

bool still_named(const std::filesystem::path& path, const File& file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return !file && errno == ENOENT;
  return file && st.st_dev == file->device && st.st_ino == file->inode;
}

// The two files of the log as one moment saw them, older first (either may
// be missing). A move between the two opens is seen by the check that
// system.log still names the file opened first: the pair is then taken again.
std::pair<File, File> log_files() {
  const auto path = os::system_log_file();
  if (path.empty()) return {};
  const auto older_path = os::syslog::older_log_file();
  std::pair<File, File> files;
  for (int attempt = 0; attempt < 8; ++attempt) {
    File newer = open_log_file(path);
    File older = open_log_file(older_path);
    files = {older, newer};
    if (still_named(path, newer)) break;
  }
  if (files.first && files.first->same_as(files.second.get())) files.first = nullptr;
  return files;
}

// The whole records of `file` from `offset` on, each with the place past it;
// a record still being written has no line break yet: it waits for the next
// read. An offset past the end (the log emptied by a move that failed) reads
// the file from its start.
void read_records(const File& file, std::uint64_t offset, std::vector<SystemLogRecord>& out) {
  struct stat st {};
  if (!file || ::fstat(file->fd, &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset > size) offset = 0;
  std::string pending;
  std::uint64_t at = offset;  // where `pending` begins
  char buffer[64 * 1024];
  for (std::uint64_t read_at = offset;;) {
    const ssize_t n = ::pread(file->fd, buffer, sizeof buffer, static_cast<off_t>(read_at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read_at += static_cast<std::uint64_t>(n);
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      at += nl + 1 - begin;
      out.push_back({pending.substr(begin, nl - begin), {file, at}});
    }
    pending.erase(0, begin);
  }
}

}  // namespace

std::vector<SystemLogRecord> system_log_records(const std::optional<SystemLogPosition>& after) {
  const Boot boot = boot_mark().get();
  const SystemLogPosition from = after.value_or(boot.start);
  const auto [older, newer] = log_files();
  std::vector<SystemLogRecord> records;
  if (newer && newer->same_as(from.file.get())) {
    read_records(newer, from.offset, records);
    return records;
  }
  if (older && older->same_as(from.file.get())) {
    read_records(older, from.offset, records);
  } else if (older && !(from.file == nullptr && older->same_as(boot.older_at_boot.get()))) {
    // The place's file has left the disk (moved twice since): what is on disk
    // came after it. Without a log at boot, the older log of then is not the boot's.
    read_records(older, 0, records);
  }
  read_records(newer, 0, records);
  return records;
}

std::vector<std::string> system_log_lines() {
  std::vector<std::string> lines;
  for (SystemLogRecord& record : system_log_records()) lines.push_back(std::move(record.text));
  return lines;
}

namespace detail {

void mark_system_log_start() {
  Boot at;
  if (File log = open_log_file(os::system_log_file())) {
    struct stat st {};
    if (::fstat(log->fd, &st) == 0) at.start = {log, static_cast<std::uint64_t>(st.st_size)};
  } else {
    at.older_at_boot = open_log_file(os::syslog::older_log_file());
  }
  boot_mark().set(std::move(at));
}

void reset_system_log_mark() { boot_mark().set(Boot{}); }

}  // namespace detail
}  // namespace platform::sim
