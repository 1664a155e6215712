// The core layer of the core logger: launch-argument and defaults switches,
// then forwarding to the utilities layer.
#include "core/logger/logger.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/os/preferences.h"
#include "platform/os/process_info.h"

namespace core {

namespace {

// Guards the first use (and a test reset); g_core_logger_ready is read without it.
platform::Mutex g_core_logger_mutex;
// Stored only after initialize() has finished, with release order, so a thread that reads true
// with acquire also sees everything that run did; only a test reset sets it back to false.
std::atomic<bool> g_core_logger_ready{false};

// Matches whole arguments only, so "-FIRDebugEnabledX" does not count as "-FIRDebugEnabled".
bool has_argument(const std::vector<std::string>& arguments, std::string_view argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

void log_formatted(FIRLoggerLevel level, std::string_view service, std::string_view code, const char* format,
                   va_list args) __attribute__((format(printf, 4, 0)));
// Every formatting entry of this layer ends here: the launch switches are read first, then the
// line goes on with force false, so nothing logged through the core layer is forced past the
// level.
void log_formatted(FIRLoggerLevel level, std::string_view service, std::string_view code, const char* format,
                   va_list args) {
  FIRLoggerInitialize();
  GULLogBasic(level, service, false, code, format, args);
}

// Whether the debug-mode switches ask for debug mode; keeps the stored key in step.
bool debug_mode_chosen(const std::vector<std::string>& arguments) {
  platform::os::UserDefaults& defaults = platform::os::UserDefaults::standard();
  const bool stored = defaults.boolean(kFIRLoggerDebugModeKey);
  // "-FIRDebugDisabled" wins and clears the key. Otherwise debug mode is on if the key was stored
  // or "-FIRDebugEnabled" is given, and the key is written true. So one launch with
  // "-FIRDebugEnabled" keeps debug mode on in later launches until a launch with
  // "-FIRDebugDisabled".
  if (has_argument(arguments, "-FIRDebugDisabled")) {
    defaults.remove(kFIRLoggerDebugModeKey);
    return false;
  }
  if (!stored && !has_argument(arguments, "-FIRDebugEnabled")) return false;
  const platform::foundation::Value on(true);
  defaults.set(kFIRLoggerDebugModeKey, on);
  return true;
}

void initialize() {
  // Setting the version text already runs the utilities layer's first use, so the
  // GULLoggerInitialize below returns at once. Standard error output is added before debug mode
  // raises the level to 7.
  GULLoggerSetVersionText(kFIRLoggerVersion);
  const std::vector<std::string>& arguments = platform::os::ProcessInfo::shared().arguments();
  const bool force_stderr = has_argument(arguments, "-FIRLoggerForceSTDERR");
  const bool debug_mode = debug_mode_chosen(arguments);
  GULLoggerInitialize();
  if (force_stderr) GULLoggerAddStandardErrorOutput();
  if (debug_mode) GULLoggerTurnOnDebugMode();
}

}  // namespace

void FIRLoggerInitialize() {
  // Double-checked: the lock-free read skips the mutex once ready. The second read, under the
  // lock, keeps two first callers from both running initialize().
  if (g_core_logger_ready.load(std::memory_order_acquire)) return;
  platform::MutexLock lock(g_core_logger_mutex);
  if (g_core_logger_ready.load(std::memory_order_relaxed)) return;
  initialize();
  g_core_logger_ready.store(true, std::memory_order_release);
}

void FIRLoggerResetForTesting() {
  // The core mutex is held across the utilities reset, so a concurrent first use waits until both
  // layers are back to their first-use state and then reads the switches again.
  platform::MutexLock lock(g_core_logger_mutex);
  g_core_logger_ready.store(false, std::memory_order_release);
  GULLoggerResetForTesting();
}

void FIRSetLoggerLevel(FIRLoggerLevel level) {
  FIRLoggerInitialize();
  GULSetLoggerLevel(level);
}

void FIRLogBasic(FIRLoggerLevel level, std::string_view service, std::string_view code, const char* format,
                 va_list args) {
  log_formatted(level, service, code, format, args);
}

void FIRLogBasicMessage(FIRLoggerLevel level, std::string_view service, std::string_view code,
                        std::string_view message) {
  FIRLoggerInitialize();
  GULLogBasicMessage(level, service, false, code, message);
}

#define CORE_FIR_LEVEL_ENTRIES(Name, Level)                                                                  \
  void FIRLog##Name(std::string_view service, std::string_view code, const char* format, ...) {          \
    va_list args;                                                                                        \
    va_start(args, format);                                                                              \
    log_formatted(Level, service, code, format, args);                                                   \
    va_end(args);                                                                                        \
  }                                                                                                      \
  void FIRLog##Name##Message(std::string_view service, std::string_view code, std::string_view message) { \
    FIRLogBasicMessage(Level, service, code, message);                                                   \
  }

CORE_FIR_LEVEL_ENTRIES(Error, FIRLoggerLevelError)
CORE_FIR_LEVEL_ENTRIES(Warning, FIRLoggerLevelWarning)
CORE_FIR_LEVEL_ENTRIES(Debug, FIRLoggerLevelDebug)

#undef CORE_FIR_LEVEL_ENTRIES

void FIRLoggerWrapper::logWithLevel(FIRLoggerLevel level, std::string_view service, std::string_view code,
                                    const char* message, va_list args) {
  log_formatted(level, service, code, message, args);
}

}  // namespace core
