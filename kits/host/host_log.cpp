// Debug-mode console lines of the kit host.
#include "kits/host/host_log.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/foundation/console.h"
#include "platform/os/process_info.h"

namespace kits {

namespace {

// 0: follow the arguments, 1: off, 2: on.
std::atomic<int> g_host_log_mode{0};

}  // namespace

// An explicit setting (1 or 2) wins; with mode 0 the process arguments are searched on every call
// for an element equal to "-FIRDebugEnabled".
bool FABHostDebugEnabled() {
  const int mode = g_host_log_mode.load(std::memory_order_relaxed);
  if (mode != 0) return mode == 2;
  const auto& arguments = platform::os::ProcessInfo::shared().arguments();
  return std::find(arguments.begin(), arguments.end(), "-FIRDebugEnabled") != arguments.end();
}

void FABHostSetDebugEnabled(std::optional<bool> enabled) {
  // Maps nullopt to 0, false to 1 and true to 2; relaxed order is enough because only this one int
  // is read.
  g_host_log_mode.store(enabled ? (*enabled ? 2 : 1) : 0, std::memory_order_relaxed);
}

void FABHostLog(std::string_view line) {
  if (FABHostDebugEnabled()) platform::foundation::console::log_line(line);
}

}  // namespace kits
