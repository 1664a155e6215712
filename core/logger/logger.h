#pragma once
// The core logger (FIR*), the layer every subsystem logs through: reads the
// launch arguments "-FIRLoggerForceSTDERR", "-FIRDebugEnabled",
// "-FIRDebugDisabled" and the sticky defaults key
// "/dozada/davidize/debug_mode" once, then forwards to the utilities layer
// (core/logger/utilities_logger.h, included here: its levels and entries are
// part of this header's interface).
//
// Threads: every function may be called from any thread; lines are written
// on the utilities layer's queue "GULLoggingClientQueue".
//
// Each level has a formatting entry (printf-style, arguments checked at
// compile time) and a "...Message" entry taking a finished text, which is
// never read as a format.
#include <cstdarg>
#include <string_view>

#include "core/logger/utilities_logger.h"

namespace core {

using FIRLoggerLevel = GULLoggerLevel;
inline constexpr FIRLoggerLevel FIRLoggerLevelError = GULLoggerLevelError;
inline constexpr FIRLoggerLevel FIRLoggerLevelWarning = GULLoggerLevelWarning;
inline constexpr FIRLoggerLevel FIRLoggerLevelNotice = GULLoggerLevelNotice;
inline constexpr FIRLoggerLevel FIRLoggerLevelInfo = GULLoggerLevelInfo;
inline constexpr FIRLoggerLevel FIRLoggerLevelDebug = GULLoggerLevelDebug;

// Service names.
inline constexpr std::string_view kFIRLoggerCore = "[Davidize/Core]";
inline constexpr std::string_view kFIRLoggerAnalytics = "[Davidize/Analytics]";
inline constexpr std::string_view kFIRLoggerInstanceID = "[Davidize/InstanceID]";

// The version text the core layer puts at the head of every line.
inline constexpr std::string_view kFIRLoggerVersion = "5.12.0";
inline constexpr std::string_view kFIRLoggerDebugModeKey = "/dozada/davidize/debug_mode";

// Once per process; run by the first FIRLogBasic or FIRSetLoggerLevel.
void FIRLoggerInitialize();
void FIRSetLoggerLevel(FIRLoggerLevel level);
// Tests: both layers back to their first-use state, so the next use reads the
// launch arguments and the stored key again.
void FIRLoggerResetForTesting();

void FIRLogBasic(FIRLoggerLevel level, std::string_view service, std::string_view code, const char* format,
                 va_list args) __attribute__((format(printf, 4, 0)));
void FIRLogBasicMessage(FIRLoggerLevel level, std::string_view service, std::string_view code,
                        std::string_view message);

void FIRLogError(std::string_view service, std::string_view code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void FIRLogWarning(std::string_view service, std::string_view code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void FIRLogDebug(std::string_view service, std::string_view code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void FIRLogErrorMessage(std::string_view service, std::string_view code, std::string_view message);
void FIRLogWarningMessage(std::string_view service, std::string_view code, std::string_view message);
void FIRLogDebugMessage(std::string_view service, std::string_view code, std::string_view message);

struct FIRLoggerWrapper {
  // FIRLogBasic.
  static void logWithLevel(FIRLoggerLevel level, std::string_view service, std::string_view code, const char* message,
                           va_list args) __attribute__((format(printf, 4, 0)));
};

}  // namespace core
