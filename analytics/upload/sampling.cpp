// Event sampling: the per-name roll, the daily exemption, the "_ep"/"_eid"
// pairing and the sampling state written back to the aggregates rows.
#include "analytics/upload/sampling.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "analytics/config/remote_config.h"
#include "analytics/engine/measurement.h"
#include "analytics/model/measurement_fields.h"
#include "analytics/store/database.h"
#include "platform/base/guarded_slot.h"
#include "platform/security/random.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

namespace mf = measurement_fields;

APMMonitor& samplingMonitor() { return APMMeasurement::monitor(); }

// The installed source; it lives for the process.
platform::GuardedSlot<APMSamplingRandomSource>& samplingRandomSlot() {
  // A function-local static is built on first use, and its initialisation is thread-safe under the
  // language rules.
  static platform::GuardedSlot<APMSamplingRandomSource> slot;
  return slot;
}

// The installed source wins when set; an empty source falls back to the platform random.
// APMIsEventBundledAfterRoll keeps an event only when this returns 0.
std::uint32_t samplingRoll(std::uint32_t upper) {
  const APMSamplingRandomSource source = samplingRandomSlot().get();
  return source ? source(upper) : platform::security::random_uniform(upper);
}

using SamplingParams = std::vector<std::shared_ptr<wire::RIDUZEventParam>>;

// Collects the event's parameter objects in order. A missing array gives an empty list, and items
// that are not parameters are skipped.
SamplingParams samplingParamsOf(const wire::RIDUZEvent& event) {
  SamplingParams params;
  const auto items = wire::NANOGetArray(&event, mf::kEventParams, &wire::RIDUZEventParam::type());
  for (const Value& item : items.value_or(fd::Array{})) {
    if (auto param = item.object<wire::RIDUZEventParam>()) params.push_back(std::move(param));
  }
  return params;
}

std::string samplingParamName(const wire::RIDUZEventParam& param) {
  return wire::NANOGetString(&param, mf::kParamName).value_or("");
}

// Linear scan that returns the first parameter with that name; a parameter without a name matches
// only an empty `name`.
std::shared_ptr<wire::RIDUZEventParam> samplingFindParam(const SamplingParams& params, std::string_view name) {
  for (const auto& param : params) {
    if (samplingParamName(*param) == name) return param;
  }
  return nullptr;
}

// Whether the list already holds `name` (23156).
bool APMParametersContainName(const SamplingParams& params, std::string_view name) {
  if (!samplingFindParam(params, name)) return false;
  samplingMonitor().logWithLevel(kAPMLogWarningMonitored, 23156, "Event parameter already exists. Parameter name", Value(std::string(name)));
  return true;
}

// Appends an integer parameter unless one of that name exists.
void samplingAddIntParam(wire::RIDUZEvent& event, std::string_view name, std::int64_t value, std::int64_t failureCode,
                         std::string_view failureText) {
  // The whole parameter array is rebuilt from the list read here: existing parameters keep their
  // order and the new one goes last. When the name already exists or creation fails (logged with
  // failureCode), the event is left as it was.
  const SamplingParams params = samplingParamsOf(event);
  if (APMParametersContainName(params, name)) return;
  auto param = wire::RIDUZEventParam::make();
  if (!param) {
    samplingMonitor().logWithLevel(kAPMLogErrorMonitored, failureCode, failureText);
    return;
  }
  wire::NANOSetString(param.get(), mf::kParamName, name);
  wire::NANOSetInt64(param.get(), mf::kParamInt64, value);
  fd::Array items;
  for (const auto& existing : params) items.push_back(Value::object(existing));
  items.push_back(Value::object(param));
  wire::NANOSetArray(&event, mf::kEventParams, std::move(items));
}

void samplingAddRate(wire::RIDUZEvent& event, std::int64_t rate) {
  samplingAddIntParam(event, "_sr", rate, 23153, "Failed to create sampling rate parameter");
}
void samplingAddExempt(wire::RIDUZEvent& event) {
  samplingAddIntParam(event, "_efs", 1, 23158, "Failed to create exempt from sampling parameter");
}

// Returns nullopt when the parameter is absent or has no integer field, so a string-valued "_eid"
// counts as missing.
std::optional<std::int64_t> samplingIntParam(const SamplingParams& params, std::string_view name) {
  const auto param = samplingFindParam(params, name);
  if (!param || !wire::NANOHasField(param.get(), mf::kParamInt64)) return std::nullopt;
  return wire::NANOGetInt64(param.get(), mf::kParamInt64);
}

// Like samplingIntParam but for the string field; "_en" must be a string parameter to be found.
std::optional<std::string> samplingStringParam(const SamplingParams& params, std::string_view name) {
  const auto param = samplingFindParam(params, name);
  if (!param || !wire::NANOHasField(param.get(), mf::kParamString)) return std::nullopt;
  return wire::NANOGetString(param.get(), mf::kParamString);
}

// A stored null or non-integer value never matches.
bool samplingSameID(const Value& stored, std::int64_t eid) {
  const auto id = stored.as_int();
  return id && *id == eid;
}

// The day of a time in milliseconds under the account's offset.
std::int32_t samplingDayOf(std::int64_t milliseconds, std::int32_t offsetMinutes) {
  return static_cast<std::int32_t>(
      std::trunc((static_cast<double>(milliseconds) / 1000.0 + offsetMinutes * 60.0) / 86400.0));
}

std::string samplingParamsDescription(const SamplingParams& params) {
  std::string text;
  for (const auto& param : params) {
    if (!text.empty()) text += ", ";
    text += samplingParamName(*param);
  }
  return text;
}

}  // namespace

// Replaces the roll source for the whole process. Passing an empty source restores the platform
// random.
void APMSetSamplingRandomSource(APMSamplingRandomSource source) { samplingRandomSlot().set(std::move(source)); }

// An event is sampled only when sampling is enabled and its name has a rate. A configured rate of
// 0 or 1 is logged as invalid (23154) and leaves the event unsampled.
bool APMCanEventBeSampled(const APMRemoteConfig& config, std::string_view name) {
  if (!config.isEventSamplingEnabled() || !config.eventHasSamplingRate(name)) return false;
  if (config.samplingRateForEvent(name) <= 1) {
    samplingMonitor().logWithLevel(kAPMLogWarningMonitored, 23154, "Invalid sampling rate provided");
    return false;
  }
  return true;
}

// A rate of N keeps the event only when the roll over N returns 0; rates of 1 or less always keep
// it.
bool APMIsEventBundledAfterRoll(std::int32_t rate) {
  if (rate <= 1) return true;
  return samplingRoll(static_cast<std::uint32_t>(rate)) == 0;
}

// Loads every aggregates row into a cache keyed by name, decides each event in input order while
// updating that cache, and then writes the sampling fields back. The result is nullopt on a query
// or update failure, with `error` filled only when the database gave one.
std::optional<std::vector<std::shared_ptr<wire::RIDUZEvent>>> APMSampleEvents(
    APMDatabase& database, const APMRemoteConfig& config, const std::vector<std::shared_ptr<wire::RIDUZEvent>>& events,
    APMErrorOut error) {
  std::optional<fd::Error> failure;
  // Returns nullopt so that each `return fail(...)` produces the function's empty optional. The
  // error is copied out only when both the out-parameter and a failure exist.
  const auto fail = [&](std::int64_t code, APMMessage text, const Value& context) {
    if (context.is_null()) {
      samplingMonitor().logWithLevel(kAPMLogErrorMonitored, code, text, failure ? APMErrorContext(*failure) : Value());
    } else {
      samplingMonitor().logWithLevel(kAPMLogErrorMonitored, code, text, context, failure ? APMErrorContext(*failure) : Value());
    }
    if (error && failure) *error = failure;
    return std::nullopt;
  };
  const auto all = database.allEventAggregates(&failure);
  if (!all) return fail(23157, "Unable to query all event aggregates for cache. error", Value());
  std::map<std::string, std::shared_ptr<APMEventAggregates>> cache;
  for (const auto& aggregates : *all) {
    // Null rows are skipped, and a later row with the same name replaces an earlier one.
    if (aggregates) cache[aggregates->name()] = aggregates;
  }
  const std::int32_t offsetMinutes = config.analyticsAccountTimeZoneOffsetMinutes();
  const bool offsetEnabled = config.isTimeZoneOffsetEnabled();

  std::vector<std::shared_ptr<wire::RIDUZEvent>> kept;
  for (const auto& event : events) {
    if (!event) continue;
    const auto name = wire::NANOGetString(event.get(), mf::kEventName);
    if (!name || name->empty()) {
      samplingMonitor().logWithLevel(kAPMLogErrorMonitored, 23155, "Dropping event at sampling. Event has no name");
      continue;
    }
    const SamplingParams params = samplingParamsOf(*event);
    // An "_ep" event is never rolled itself. It follows the decision already recorded for the
    // event named by its "_en", and it is dropped (23160) without both "_en" and "_eid".
    if (*name == "_ep") {
      const auto mainName = samplingStringParam(params, "_en");
      const auto eid = samplingIntParam(params, "_eid");
      if (!mainName || !eid) {
        samplingMonitor().logWithLevel(kAPMLogErrorMonitored, 23160, "Missing parameter(s) from an extra param event. Event name, parameters",
                                       Value(*name), Value(samplingParamsDescription(params)));
        continue;
      }
      // The cache already holds this batch's earlier decisions, so an "_ep" placed after its main
      // event in `events` sees that event's outcome. An "_ep" whose main name has no entry is kept
      // unchanged.
      const auto found = cache.find(*mainName);
      if (found != cache.end()) {
        const auto& entry = *found->second;
        // The same "_eid" as the last dropped event means the main event lost its roll, so its
        // extra parameters are dropped too.
        if (!entry.lastSampledComplexEventID().is_null() && samplingSameID(entry.lastSampledComplexEventID(), *eid)) {
          continue;
        }
        // Otherwise the main event's rate (only when it is 2 or more) and its exemption are copied
        // onto the "_ep" as "_sr" and "_efs".
        if (entry.lastSamplingRate() >= 2) samplingAddRate(*event, entry.lastSamplingRate());
        if (entry.lastExemptFromSampling()) samplingAddExempt(*event);
      }
      kept.push_back(event);
      continue;
    }

    // operator[] inserts an empty slot for a new name, which gets fresh zeroed aggregates. Names
    // that are in no stored row are skipped at write-back.
    auto& slot = cache[*name];
    if (!slot) slot = APMEventAggregates::initWithName(*name, 0, 0, 0);
    // When the aggregates cannot be made, the event is kept unsampled.
    if (!slot) {
      kept.push_back(event);
      continue;
    }
    APMEventAggregates& entry = *slot;
    const auto eid = samplingIntParam(params, "_eid");
    // Unless this event repeats the last dropped "_eid", the carried-over state is reset to rate
    // 1, not exempt and no dropped ID. The roll below runs in either case.
    if (!eid || !samplingSameID(entry.lastSampledComplexEventID(), *eid)) {
      entry.setLastSampledComplexEventID(Value());
      entry.setLastSamplingRate(1);
      entry.setLastExemptFromSampling(false);
    }
    const std::int64_t millis = wire::NANOGetInt64(event.get(), mf::kEventTimestamp);
    const double seconds = static_cast<double>(millis) / 1000.0;
    const std::int32_t day = samplingDayOf(millis, offsetMinutes);
    const auto markBundled = [&] {
      entry.setLastBundledTimestamp(seconds);
      entry.setLastBundledDay(day);
    };
    // Unsampleable events are kept without "_sr", but they still record the bundled time and day
    // used for the daily exemption.
    if (!APMCanEventBeSampled(config, *name)) {
      markBundled();
      kept.push_back(event);
      continue;
    }
    const std::int32_t rate = config.samplingRateForEvent(*name);
    // Won the roll: kept with its rate as "_sr", and any recorded dropped ID is cleared.
    if (APMIsEventBundledAfterRoll(rate)) {
      entry.setLastSamplingRate(rate);
      entry.setLastSampledComplexEventID(Value());
      markBundled();
      samplingAddRate(*event, rate);
      kept.push_back(event);
      continue;
    }
    // Lost the roll: the event is still kept when it is the first of its name that day. With the
    // offset enabled, day numbers are compared, and a stored day of 0 falls back to the day of the
    // event's previous timestamp. Otherwise the events must be at least 24 hours apart in either
    // direction; for example, last bundled at 1,000 s and this event at 87,400 s is exactly 86,400
    // s and counts.
    bool firstOfDay;
    if (offsetEnabled) {
      std::int32_t lastDay = entry.lastBundledDay();
      if (lastDay == 0) lastDay = samplingDayOf(wire::NANOGetInt64(event.get(), mf::kEventPreviousTimestamp), offsetMinutes);
      firstOfDay = lastDay != day;
    } else {
      firstOfDay = std::fabs(entry.lastBundledTimestamp() - seconds) >= 86400.0;
    }
    entry.setLastSamplingRate(rate);
    // An exempt event carries both "_sr" and "_efs" = 1.
    if (firstOfDay) {
      markBundled();
      samplingAddRate(*event, rate);
      samplingAddExempt(*event);
      entry.setLastExemptFromSampling(true);
      kept.push_back(event);
      continue;
    }
    // Dropped: the event is not added to `kept`. Its "_eid" is recorded so that later "_ep" events
    // and events with the same ID can see the drop; without an "_eid" the ID stays null from the
    // reset above.
    if (eid) entry.setLastSampledComplexEventID(Value(static_cast<long long>(*eid)));
  }

  // Each cached name is re-read so that only the five sampling fields are overwritten. The loop
  // stops at the first query error (23151) or update failure (23152), and names written before
  // that point stay written.
  for (const auto& [name, entry] : cache) {
    if (!entry) continue;
    failure.reset();
    auto stored = database.eventAggregatesWithName(name, &failure);
    if (!stored) {
      if (failure) return fail(23151, "Unable to query event aggregates to update database. Name, error", Value(name));
      continue;  // a name never stored keeps no state
    }
    // A zero timestamp means never bundled, so it does not replace the stored time; the other four
    // fields are always written.
    if (entry->lastBundledTimestamp() != 0) stored->setLastBundledTimestamp(entry->lastBundledTimestamp());
    stored->setLastSamplingRate(entry->lastSamplingRate());
    stored->setLastSampledComplexEventID(entry->lastSampledComplexEventID());
    stored->setLastExemptFromSampling(entry->lastExemptFromSampling());
    stored->setLastBundledDay(entry->lastBundledDay());
    if (!database.updateEventAggregates(stored.get(), &failure)) {
      return fail(23152, "Failed to update event aggregates after removing removing events due to sampling. Error",
                  Value());
    }
  }
  // The kept events stay in their input order.
  return kept;
}

}  // namespace analytics
