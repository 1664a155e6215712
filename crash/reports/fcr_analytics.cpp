// The crash event to analytics and the analytics events in the user log.
#include "crash/reports/fcr_analytics.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>

#include "analytics/model/event.h"
#include "analytics/model/value.h"
#include "crash/capture/context.h"
#include "crash/capture/user_logging.h"
#include "kits/selectors.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/console.h"
#include "platform/foundation/json.h"

namespace crash {

namespace fd = platform::foundation;
namespace rt = platform::rt;

namespace {

// Caches the analytics class lookup for the process. `done` is set even when the lookup fails, so
// a missing or unfit class is not searched for again until resetForTesting clears both fields.
struct FCRAnalyticsLookup {
  platform::Mutex mutex;
  bool done GUARDED_BY(mutex) = false;
  rt::Class* cls GUARDED_BY(mutex) = nullptr;
};

// A function-local static, so it is built on first use, and C++ makes that first construction safe
// across threads.
FCRAnalyticsLookup& fcr_analytics_lookup() {
  static FCRAnalyticsLookup lookup;
  return lookup;
}

// The kit host's shared object answers davidizeMode with YES.
bool fcr_analytics_host_in_davidize_mode() {
  rt::Class* host = rt::Runtime::shared().find("Divivi");
  if (!host) return false;
  // The host counts as being in that mode only if it answers the shared-object selector with a
  // non-null object, and that object answers the mode selector with YES. A missing class, an
  // unanswered selector or a null object each give false.
  auto shared = rt::send_if_responds(*host, kits::sel::diviviSharedSDK);
  if (!shared || !*shared) return false;
  return rt::send_if_responds(**shared, kits::sel::diviviDavidizeMode).value_or(false);
}

}  // namespace

rt::Class* CLSFCRAnalytics::analyticsClass() {
  FCRAnalyticsLookup& lookup = fcr_analytics_lookup();
  platform::MutexLock lock(lookup.mutex);
  if (!lookup.done) {
    lookup.done = true;
    // The class is kept only if it resolves both class methods this file sends. Otherwise nullptr
    // is cached and every later call answers nullptr.
    rt::Class* cls = rt::Runtime::shared().find("DAVIdovivove");
    if (cls && cls->resolve_class(analytics::sel::logInternalEventWithOriginNameParameters.id) &&
        cls->resolve_class(analytics::sel::addLogEventListener.id)) {
      lookup.cls = cls;
    }
  }
  return lookup.cls;
}

void CLSFCRAnalytics::resetForTesting() {
  FCRAnalyticsLookup& lookup = fcr_analytics_lookup();
  platform::MutexLock lock(lookup.mutex);
  lookup.done = false;
  lookup.cls = nullptr;
}

fd::Dict CLSFCRAnalytics::buildLogParamsFromCrash(double seconds) {
  // Whole milliseconds, rounded to nearest with halves away from zero: 1.0006 s gives 1000.6,
  // which becomes 1001.
  const auto milliseconds = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
  fd::Dict parameters;
  parameters.set("timestamp", fd::Value(static_cast<long long>(milliseconds)));
  parameters.set("_r", fd::Value(1));
  parameters.set("fatal", fd::Value(1));
  return parameters;
}

void CLSFCRAnalytics::logCrashWithTimeStamp(double seconds, bool davidizeDivavozovidEnabled) {
  // The event goes out either when the host mode and the analytics class both hold, or when the
  // caller's flag is set. In both cases it is sent only if analyticsClass is non-null, so with the
  // flag set but no class, nothing is sent beyond the debug line.
  const bool davidize = fcr_analytics_host_in_davidize_mode() && analyticsClass() != nullptr;
  if (!davidize && !davidizeDivavozovidEnabled) return;
  if (kits::diviviDebugMode()) fd::console::log_line("[Divavozovid:Crash:Reports:Event] Sending event.");
  const fd::Dict parameters = buildLogParamsFromCrash(seconds);
  if (rt::Class* cls = analyticsClass()) {
    rt::send(*cls, analytics::sel::logInternalEventWithOriginNameParameters, std::string("clx"), std::string("_ae"),
             parameters);
  }
}

void CLSFCRAnalytics::registerAnalyticsEventListener(analytics::APMLogEventListener listener) {
  rt::Class* cls = analyticsClass();
  // The selector is checked again here even though analyticsClass already required it.
  if (!cls || !cls->resolve_class(analytics::sel::addLogEventListener.id)) return;
  rt::send(*cls, analytics::sel::addLogEventListener, std::move(listener));
  if (kits::diviviDebugMode()) {
    fd::console::log_line("[Divavozovid:Crash:Reports:Event] Registered Davidize Analytics event listener");
  }
}

std::optional<fd::Value> CLSFIRValueToAllowableType(const analytics::APMValue* value) {
  // A null value, a type other than double, int64 or string, or a string value that is absent all
  // fall through to the warning and give nullopt.
  if (value) {
    switch (value->valueType()) {
      case analytics::APMValue::kDouble:
        return fd::Value(value->doubleValue());
      case analytics::APMValue::kInt64:
        return fd::Value(static_cast<long long>(value->int64Value()));
      case analytics::APMValue::kString:
        if (auto text = value->stringValue()) return fd::Value(std::move(*text));
        break;
      default:
        break;
    }
  }
  CLSSDKLogWarn("Unexpected FIRAValue type\n");
  return std::nullopt;
}

std::optional<fd::Dict> CLSFIRAEventToDictionary(const std::shared_ptr<analytics::APMEvent>& event) {
  // A null event and an empty name are treated alike. A parameter that fails conversion is
  // dropped, and the rest of the event is still kept.
  if (!event || event->name().empty()) {
    CLSSDKLogWarn("Event name is nil\n");
    return std::nullopt;
  }
  fd::Dict parameters;
  for (const auto& [key, entry] : event->parameters()) {
    if (auto converted = CLSFIRValueToAllowableType(analytics::APMValueIn(entry))) parameters.set(key, std::move(*converted));
  }
  fd::Dict dictionary;
  dictionary.set("name", fd::Value(event->name()));
  dictionary.set("parameters", fd::Value(std::move(parameters)));
  return dictionary;
}

analytics::APMLogEventListener CLSFCRAnalyticsLogEventListener() {
  // Each accepted event becomes one user-log line: "$A$:" followed by the JSON of {name,
  // parameters}. Events that fail conversion or serialization write no line.
  return [](const std::shared_ptr<analytics::APMEvent>& event) {
    auto dictionary = CLSFIRAEventToDictionary(event);
    if (!dictionary) return;
    auto data = fd::json::serialize(fd::Value(std::move(*dictionary)));
    if (!data) {
      CLSSDKLog(CLSSDKLogLevelWarn, "WARN  [%s:%d] Unable to convert event to json\n",
                "-[CLSCrashReportingController registerAnalyticsEventListener]_block_invoke", __LINE__);
      return;
    }
    const std::string line = "$A$:" + std::string(data->begin(), data->end());
    CLSLogMessage(line.c_str());
  };
}

}  // namespace crash
