// The console's sinks, each taken under a lock as a shared pointer so a sink
// being replaced stays alive for a line in flight; the defaults write to
// descriptors 1 and 2.
#include "platform/foundation/console.h"

#include <memory>

#include "platform/base/guarded_slot.h"
#include "platform/foundation/fd_io.h"

namespace platform::foundation::console {
namespace {

// A console line that cannot be written has nowhere to report to.
void write_fd(int fd, std::string_view bytes) { (void)fd_io::write_all(fd, bytes); }

struct Sinks {
  std::shared_ptr<Sink> out;
  std::shared_ptr<Sink> err;
  std::shared_ptr<Sink> log;
  std::shared_ptr<Sink> system_log;
};

// Never destroyed: threads still running at exit may write a line.
platform::GuardedSlot<Sinks>& sinks() {
  static platform::GuardedSlot<Sinks> slot;
  return slot;
}

std::shared_ptr<Sink> load(std::shared_ptr<Sink> Sinks::*which) {
  return sinks().update([which](Sinks& s) { return s.*which; });
}

void store(std::shared_ptr<Sink> Sinks::*which, Sink sink) {
  std::shared_ptr<Sink> made = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  // The sink replaced is let go outside the lock.
  sinks().update([which, &made](Sinks& s) { (s.*which).swap(made); });
}

}  // namespace

void out(std::string_view bytes) {
  if (auto s = load(&Sinks::out)) (*s)(bytes);
  else write_fd(1, bytes);
}

void out_line(std::string_view line) { out(std::string(line) + "\n"); }

void err(std::string_view bytes) {
  if (auto s = load(&Sinks::err)) (*s)(bytes);
  else write_fd(2, bytes);
}

void err_line(std::string_view line) { err(std::string(line) + "\n"); }

void log_line(std::string_view line) {
  if (auto s = load(&Sinks::log)) (*s)(line);
  else write_fd(2, std::string(line) + "\n");
  if (auto s = load(&Sinks::system_log)) (*s)(line);
}

void set_out_sink(Sink sink) { store(&Sinks::out, std::move(sink)); }
void set_err_sink(Sink sink) { store(&Sinks::err, std::move(sink)); }
void set_log_sink(Sink sink) { store(&Sinks::log, std::move(sink)); }
void set_system_log(Sink sink) { store(&Sinks::system_log, std::move(sink)); }

void reset_for_testing() { sinks().set(Sinks{}); }

}  // namespace platform::foundation::console
