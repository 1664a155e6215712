// The client's logger over the core logger.
#include "identity/logger.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/logger/logger.h"
#include "platform/base/thread_safety.h"

namespace identity {

namespace {

// Holds the one observer and the mutex that guards it; the observer stays empty until
// setTestObserver is called.
struct ObserverSlot {
  platform::Mutex mutex;
  FIRInstanceIDLogger::Observer observer GUARDED_BY(mutex);
};
// A function-local static, so the slot is built on first use by whichever thread logs first, with
// no dependence on the order in which other globals are set up.
ObserverSlot& observerSlot() {
  static ObserverSlot slot;
  return slot;
}

// Copies the observer under the mutex and calls the copy only after releasing it, so an observer
// that logs again or replaces itself does not wait on the same mutex. The observer sees each
// message before the core logger does.
void logLine(core::FIRLoggerLevel level, long code, std::string_view msg) {
  FIRInstanceIDLogger::Observer copy;
  {
    ObserverSlot& slot = observerSlot();
    platform::MutexLock lock(slot.mutex);
    copy = slot.observer;
  }
  if (copy) copy(level, code, std::string(msg));
  core::FIRLogBasicMessage(level, core::kFIRLoggerInstanceID, FIRInstanceIDLogger::formatMessageCode(code), msg);
}

}  // namespace

// Pads the code to six digits: 13001 becomes "I-IID013001".
std::string FIRInstanceIDLogger::formatMessageCode(long code) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "I-IID%06ld", code);
  return buffer;
}

// The function-name argument is ignored at every level.
void FIRInstanceIDLogger::logFuncDebug(const char*, long messageCode, std::string_view msg) {
  logLine(core::FIRLoggerLevelDebug, messageCode, msg);
}
void FIRInstanceIDLogger::logFuncInfo(const char*, long messageCode, std::string_view msg) {
  logLine(core::FIRLoggerLevelInfo, messageCode, msg);
}
void FIRInstanceIDLogger::logFuncNotice(const char*, long messageCode, std::string_view msg) {
  logLine(core::FIRLoggerLevelNotice, messageCode, msg);
}
void FIRInstanceIDLogger::logFuncWarning(const char*, long messageCode, std::string_view msg) {
  logLine(core::FIRLoggerLevelWarning, messageCode, msg);
}
void FIRInstanceIDLogger::logFuncError(const char*, long messageCode, std::string_view msg) {
  logLine(core::FIRLoggerLevelError, messageCode, msg);
}

void FIRInstanceIDLogger::setTestObserver(Observer o) {
  ObserverSlot& slot = observerSlot();
  platform::MutexLock lock(slot.mutex);
  slot.observer = std::move(o);
}

FIRInstanceIDLogger& FIRInstanceIDDefaultLogger() {
  // Allocated and never deleted, so the reference stays valid during static destruction.
  static FIRInstanceIDLogger* logger = new FIRInstanceIDLogger();
  return *logger;
}

// Measures with a null buffer first, then formats. The va_copy is needed because the measuring
// pass consumes its list. For "%d-%s" with 7 and "ab", size is 4, the buffer holds 5 and the
// result is "7-ab". A size of zero or a negative error gives an empty string.
std::string FIRInstanceIDFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (size > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<std::size_t>(size));
  }
  va_end(args);
  return text;
}

}  // namespace identity
