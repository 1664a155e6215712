// The capture's sinks, installed for its lifetime and writing into a shared,
// locked record.
#include "platform/testing/capture.h"

#include "platform/base/thread_safety.h"
#include "platform/foundation/console.h"

namespace platform::testing {

namespace console = foundation::console;

// Each sink lambda holds its own copy of the record's shared pointer rather than `this`, and takes
// the record's mutex before writing. Standard output and standard error append each chunk to one
// string, while the log and system-log sinks keep one vector entry per call.
CaptureSinks::CaptureSinks() {
  auto r = record_;
  console::set_out_sink([r](std::string_view b) {
    platform::MutexLock l(r->mutex);
    r->out.append(b);
  });
  console::set_err_sink([r](std::string_view b) {
    platform::MutexLock l(r->mutex);
    r->err.append(b);
  });
  console::set_log_sink([r](std::string_view b) {
    platform::MutexLock l(r->mutex);
    r->log.emplace_back(b);
  });
  console::set_system_log([r](std::string_view b) {
    platform::MutexLock l(r->mutex);
    r->system_log.emplace_back(b);
  });
}

// Replaces all four sinks that the constructor installed. Nothing here waits for a sink call
// already running on another thread.
CaptureSinks::~CaptureSinks() {
  console::set_out_sink(nullptr);
  console::set_err_sink(nullptr);
  console::set_log_sink(nullptr);
  console::set_system_log(nullptr);
}

// Each getter copies its field under the lock, so the caller gets a snapshot that later writes
// from other threads do not change.
std::string CaptureSinks::out() const {
  platform::MutexLock l(record_->mutex);
  return record_->out;
}
std::string CaptureSinks::err() const {
  platform::MutexLock l(record_->mutex);
  return record_->err;
}
std::vector<std::string> CaptureSinks::log_lines() const {
  platform::MutexLock l(record_->mutex);
  return record_->log;
}
std::vector<std::string> CaptureSinks::system_log() const {
  platform::MutexLock l(record_->mutex);
  return record_->system_log;
}

// One lock covers all four fields, so a concurrent reader never sees some of them cleared and
// others not.
void CaptureSinks::clear() {
  platform::MutexLock l(record_->mutex);
  record_->out.clear();
  record_->err.clear();
  record_->log.clear();
  record_->system_log.clear();
}

}  // namespace platform::testing
