#pragma once
// The utilities layer of the core logger (GUL*): owns the system-log client
// (facility "com.dozada.utilities.logger"), the current level, the debug mode
// and the line format "<version> - <service>[<code>] <message>". The core
// layer (core/logger/logger.h) sits on it.
//
// Threads: every function may be called from any thread. Messages are
// formatted on the caller's thread; the client is only touched on the serial
// queue "GULLoggingClientQueue", so lines from one thread keep their order.
// GULLoggerWaitForQueue must not be called from a block on that queue.
//
// Each level has a formatting entry (printf-style, arguments checked at
// compile time) and a "...Message" entry taking a finished text, which is
// never read as a format.
#include <cstdarg>
#include <string_view>

namespace core {

enum GULLoggerLevel : int {
  GULLoggerLevelError = 3,
  GULLoggerLevelWarning = 4,
  GULLoggerLevelNotice = 5,
  GULLoggerLevelInfo = 6,
  GULLoggerLevelDebug = 7,
  GULLoggerLevelMin = GULLoggerLevelError,
  GULLoggerLevelMax = GULLoggerLevelDebug,
};

// Service names of the utilities.
inline constexpr std::string_view kGULLoggerLogger = "[GULLogger]";
inline constexpr std::string_view kGULLoggerSwizzler = "[DozadaUtilities/AppDelegateSwizzler]";

// Once per process: opens the client, level 5, filter up to 5, the logging
// queue. Every other function runs it first.
void GULLoggerInitialize();
// Levels outside 3-7 are logged as I-COR000023 and ignored; 5-7 are ignored
// in App Store builds.
void GULSetLoggerLevel(GULLoggerLevel level);
bool GULIsLoggableLevel(GULLoggerLevel level);
void GULLoggerSetVersionText(std::string_view version);
void GULLoggerAddStandardErrorOutput();
// Debug mode on and level 7, unless the app is from the App Store.
void GULLoggerTurnOnDebugMode();
// Returns once the logging queue has run everything queued before the call.
void GULLoggerWaitForQueue();
// Tests: waits for the queued lines, then puts the layer back to its first-use
// state (level, debug mode, version text; the next use opens a new client).
void GULLoggerResetForTesting();

void GULLogBasic(GULLoggerLevel level, std::string_view service, bool force, std::string_view code, const char* format,
                 va_list args) __attribute__((format(printf, 5, 0)));
void GULLogBasicMessage(GULLoggerLevel level, std::string_view service, bool force, std::string_view code,
                        std::string_view message);

void GULLogError(std::string_view service, bool force, std::string_view code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void GULLogWarning(std::string_view service, bool force, std::string_view code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void GULLogNotice(std::string_view service, bool force, std::string_view code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void GULLogInfo(std::string_view service, bool force, std::string_view code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void GULLogDebug(std::string_view service, bool force, std::string_view code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void GULLogErrorMessage(std::string_view service, bool force, std::string_view code, std::string_view message);
void GULLogWarningMessage(std::string_view service, bool force, std::string_view code, std::string_view message);
void GULLogNoticeMessage(std::string_view service, bool force, std::string_view code, std::string_view message);
void GULLogInfoMessage(std::string_view service, bool force, std::string_view code, std::string_view message);
void GULLogDebugMessage(std::string_view service, bool force, std::string_view code, std::string_view message);

struct GULLoggerWrapper {
  // GULLogBasic with force false.
  static void logWithLevel(GULLoggerLevel level, std::string_view service, std::string_view code, const char* message,
                           va_list args) __attribute__((format(printf, 4, 0)));
};

}  // namespace core
