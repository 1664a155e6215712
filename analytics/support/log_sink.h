#pragma once
// The analytics log levels and message type, and the road support's own
// messages take. Support sits below the monitor: the monitor installs its
// shared instance here when the program starts, and a message sent while
// nothing is installed (a program without the monitor) goes nowhere.
// Any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/value.h"

namespace analytics {

// The analytics log levels. The monitor's table gives each its name, its
// core-logger level, and whether it is printed and whether it is counted in the
// monitoring data; any other number behaves as a silent, counted warning.
enum APMLogLevel : std::int64_t {
  kAPMLogError = 0,             // "ERROR": printed, not counted
  kAPMLogErrorMonitored = 1,    // "ERROR": printed and counted
  kAPMLogErrorSilent = 2,       // "ERROR": counted, never printed
  kAPMLogWarning = 3,           // "WARNING": printed, not counted
  kAPMLogWarningMonitored = 4,  // "WARNING": printed and counted
  kAPMLogWarningSilent = 5,     // "WARNING": counted, never printed
  kAPMLogNotice = 6,            // "NOTICE": printed, not counted
  kAPMLogDebug = 7,             // "DEBUG": printed only at the core logger's debug level
};

// A message text that may be absent (nil).
using APMMessage = std::optional<std::string_view>;

// Logs one message with its contexts (APMMonitor::logWithLevel).
using APMSupportLogSink = void (*)(std::int64_t level, std::int64_t messageCode, APMMessage message,
                                   const platform::foundation::Array& contexts);

// Replaces the installed sink (nullptr: none).
void APMInstallSupportLogSink(APMSupportLogSink sink);
// Sends one message to the installed sink, if any.
void APMSupportLog(std::int64_t level, std::int64_t messageCode, APMMessage message,
                   const platform::foundation::Array& contexts = {});

}  // namespace analytics
