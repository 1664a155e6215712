// The device's system log as the scenario player reads it: the records
// appended to Logs/system.log since boot, also across a move of the full log
// to system.log.1 meanwhile.
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/base/guarded_slot.h"
#include "platform/os/syslog.h"
#include "platform/os/system.h"
#include "platform/sim/internal.h"
#include "platform/sim/output.h"

namespace platform::sim {

namespace {

// The system log file at boot: which file it was and its size then.
struct Mark {
  dev_t device = 0;
  ino_t inode = 0;  // 0: no log at boot
  std::uintmax_t size = 0;
};

platform::GuardedSlot<Mark>& mark() {
  static platform::GuardedSlot<Mark> start;
  return start;
}

bool is_marked(const std::filesystem::path& path, const Mark& at) {
  struct stat st {};
  return at.inode != 0 && ::stat(path.c_str(), &st) == 0 && st.st_dev == at.device && st.st_ino == at.inode;
}

// The whole lines of `path` from `start` on; a record still being written has
// no line break yet: it waits for the next read.
void read_lines(const std::filesystem::path& path, std::uintmax_t start, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(start));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;
    lines.push_back(std::move(line));
  }
}

}  // namespace

std::vector<std::string> system_log_lines() {
  const Mark start = mark().get();
  std::vector<std::string> lines;
  const auto path = os::system_log_file();
  if (path.empty()) return lines;
  if (is_marked(path, start) || start.inode == 0) {
    read_lines(path, start.size, lines);
  } else {
    // The log of boot reached its bound and was moved: its rest, then the new log.
    const auto older = os::syslog::older_log_file();
    if (is_marked(older, start)) read_lines(older, start.size, lines);
    read_lines(path, 0, lines);
  }
  return lines;
}

namespace detail {

void mark_system_log_start() {
  Mark at;
  const auto path = os::system_log_file();
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0)
    at = {st.st_dev, st.st_ino, static_cast<std::uintmax_t>(st.st_size)};
  mark().set(at);
}

void reset_system_log_mark() { mark().set(Mark{}); }

}  // namespace detail
}  // namespace platform::sim
