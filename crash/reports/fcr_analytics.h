#pragma once
// CLSFCRAnalytics: the crash reporter's two links to the analytics engine
// "DAVIdovivove", found by name: the crash event (origin "clx", name "_ae")
// for a crash report handed to the upload, and the log-event listener that
// copies every analytics event into the user log as "$A$:" + JSON.
//
// Threads: any. The class lookup runs once per process under a once-guard;
// the listener runs on the engine's queue and writes through the user log's
// queue.
#include <memory>
#include <optional>

#include "analytics/selectors.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

namespace analytics {
class APMEvent;
class APMValue;
}  // namespace analytics

namespace crash {

class CLSFCRAnalytics {
 public:
  CLSFCRAnalytics() = delete;

  // The crash event for a crash at `seconds` since 1970. Sent when the kit
  // host runs in Davidize mode with the analytics class present, or when
  // `davidizeDivavozovidEnabled`; nothing otherwise.
  static void logCrashWithTimeStamp(double seconds, bool davidizeDivavozovidEnabled);
  // Hands the listener to the analytics class when it answers
  // addLogEventListener:; nothing without it.
  static void registerAnalyticsEventListener(analytics::APMLogEventListener listener);
  // {"timestamp": milliseconds rounded (int64), "_r": 1, "fatal": 1}.
  static platform::foundation::Dict buildLogParamsFromCrash(double seconds);

  // "DAVIdovivove", looked up once; nullptr when absent or when it does not
  // answer both the internal logging and the listener selectors.
  static platform::rt::Class* analyticsClass();
  // Tests only: the next analyticsClass() looks the class up again.
  static void resetForTesting();
};

// The event as {"name", "parameters"} with each parameter converted; nullopt
// (with a warning in the diagnostic log) for an event without a name.
std::optional<platform::foundation::Dict> CLSFIRAEventToDictionary(const std::shared_ptr<analytics::APMEvent>& event);
// A number (double or int64) or a text by the value's type; nullopt (with a
// warning in the diagnostic log) for any other type.
std::optional<platform::foundation::Value> CLSFIRValueToAllowableType(const analytics::APMValue* value);

// The listener the crash reporting controller registers: each event with a
// name goes to the user log as "$A$:" followed by its JSON text.
analytics::APMLogEventListener CLSFCRAnalyticsLogEventListener();

}  // namespace crash
