#pragma once
// Console and system-log capture for tests. Any thread: lines may come from
// pool threads.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/thread_safety.h"

namespace platform::testing {

// While alive, captures the console's standard output, standard error and
// logged lines, and the system-log lines, instead of writing them out.
class CaptureSinks {
 public:
  CaptureSinks();
  ~CaptureSinks();
  CaptureSinks(const CaptureSinks&) = delete;
  CaptureSinks& operator=(const CaptureSinks&) = delete;

  std::string out() const;                       // everything written to standard output
  std::string err() const;                       // everything written to standard error
  std::vector<std::string> log_lines() const;    // console::log_line() lines
  std::vector<std::string> system_log() const;   // lines that reached the system log
  void clear();

 private:
  // Shared with the installed sinks: a line written on another thread while
  // the capture goes away lands here instead of in freed memory.
  struct Record {
    platform::Mutex mutex;
    std::string out GUARDED_BY(mutex);
    std::string err GUARDED_BY(mutex);
    std::vector<std::string> log GUARDED_BY(mutex);
    std::vector<std::string> system_log GUARDED_BY(mutex);
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace platform::testing
