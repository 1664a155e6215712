#pragma once
// Helpers the APMAudience source files share: the monitor and the
// configuration they read, database failure checks, whole seconds and the
// repeated message fields of the audience records.
// Thread: as APMAudience (the engine's worker queue).
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/monitor/monitor.h"
#include "analytics/support/errors.h"
#include "platform/foundation/value.h"
#include "wire/measurement/measurement.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics::audience_internal {

using wire::RIDUZDynamicFilterResultTimestamp;
using wire::RIDUZResultData;
using wire::RIDUZSequenceFilterResultTimestamp;
using DynamicTimestamps = std::vector<std::shared_ptr<wire::RIDUZDynamicFilterResultTimestamp>>;
using SequenceTimestamps = std::vector<std::shared_ptr<wire::RIDUZSequenceFilterResultTimestamp>>;

inline APMMonitor& audienceMonitor() { return APMMonitor::shared(); }

// The configuration whose limits are read, at each use: the one set for
// tests, else the current one.
std::shared_ptr<APMRemoteConfig> settings();

// A database call failed when it answered nothing and set an error.
inline bool failed(bool answered, const std::optional<platform::foundation::Error>& error) { return !answered && error.has_value(); }

inline platform::foundation::Value errorContext(const std::optional<platform::foundation::Error>& error) {
  return error ? APMErrorContext(*error) : platform::foundation::Value();
}

// Seconds as whole seconds, truncated; saturating, NaN as 0.
inline std::int64_t wholeSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  if (seconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

template <class T>
std::vector<std::shared_ptr<T>> messages(const wire::NANOMessageBase* message, std::int32_t index) {
  std::vector<std::shared_ptr<T>> items;
  for (const platform::foundation::Value& item : wire::NANOGetArray(message, index, &T::type()).value_or(platform::foundation::Array{})) {
    if (auto object = item.object<T>()) items.push_back(std::move(object));
  }
  return items;
}

template <class T>
platform::foundation::Array messageArray(const std::vector<std::shared_ptr<T>>& items) {
  platform::foundation::Array array;
  for (const auto& item : items) array.push_back(platform::foundation::Value::object(item));
  return array;
}

}  // namespace analytics::audience_internal
