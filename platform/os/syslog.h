#pragma once
// The device's system log. Each message becomes one line
//   <ISO time> <process>[<pid>] <facility> <Level>: message
// appended to <device>/Logs/system.log and copied to the client's added outputs.
// The log is 0600 in a 0700 folder whatever the umask: debug lines may carry
// credentials. Anything else at its name (a symbolic link, a second name of
// another file, a FIFO) is removed and a new log made; the link's target is
// left as it is.
// The log is bounded: a line that would take system.log past file_bound
// first moves it to system.log.1 (replacing the older one), so the pair
// holds at most twice the bound. Processes sharing the log may each add a
// line past the bound while one of them moves it.
// A line break inside a message is written as a backslash and "n".
// Any thread; each message is appended whole.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/thread_safety.h"

namespace platform::os::syslog {

enum Level : int { emergency = 0, alert, critical, error, warning, notice, info, debug };

constexpr std::uint32_t mask(int level) { return 1u << level; }
constexpr std::uint32_t mask_upto(int level) { return (2u << level) - 1; }

std::string_view level_name(int level);  // "Emergency" ... "Debug"

// The size system.log is kept under, in bytes.
inline constexpr std::uint64_t file_bound = 4u << 20;
// Where system.log goes when it reaches the bound: <device>/Logs/system.log.1;
// empty before boot.
std::filesystem::path older_log_file();

class Client {
 public:
  // `ident` replaces the process name in the lines; `echo_stderr` adds
  // standard error as an output.
  static std::shared_ptr<Client> open(std::optional<std::string> ident, std::string facility, bool echo_stderr);

  // Levels whose bit is set are logged; all levels pass until set.
  void set_filter(std::uint32_t level_mask);
  std::uint32_t filter() const;
  void add_output(int fd);
  void log(int level, std::string_view message);

  Client(std::optional<std::string> ident, std::string facility);

 private:
  mutable platform::Mutex mutex_;
  std::optional<std::string> ident_ GUARDED_BY(mutex_);
  std::string facility_ GUARDED_BY(mutex_);
  std::uint32_t filter_ GUARDED_BY(mutex_) = mask_upto(debug);
  std::vector<int> outputs_ GUARDED_BY(mutex_);
};

// The default client (facility "user"): NSLog lines and the platform's own messages.
void log(int level, std::string_view message);
std::shared_ptr<Client> default_client();

}  // namespace platform::os::syslog
