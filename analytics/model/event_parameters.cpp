// Error parameters, internal error events, child events, screen helpers and
// the value-and-currency rule.
#include "analytics/model/event_parameters.h"

#include <algorithm>
#include <new>

#include "analytics/model/name_tables.h"
#include "analytics/model/validator.h"
#include "analytics/monitor/monitor.h"
#include "analytics/support/strings.h"
#include "platform/base/guarded_slot.h"
#include "platform/foundation/text.h"

namespace analytics {

namespace fnd = platform::foundation;

namespace {

// Cap, in code points, on the "_ev" text when the shown value is a parameter key or a list's group
// name.
constexpr std::int64_t kMaxShownParameterNameLength = 40;
// Cap used when the shown value is the literal key "value" or "currency" in the value-and-currency
// check.
constexpr std::int64_t kMaxShownParameterValueLength = 256;
// A list with more entries than this loses all of its child events and records error
// TooManyExtraParamEvents.
constexpr std::size_t kMaxListItems = 1000;

APMMonitor& parametersMonitor() { return APMMonitor::shared(); }

// The installed sink; it lives for the process.
platform::GuardedSlot<APMInternalEventSink>& sinkSlot() {
  // A function-local static, so it is built on first use, and C++ makes that first build safe
  // across threads.
  static platform::GuardedSlot<APMInternalEventSink> slot;
  return slot;
}

void logInternalEvent(const fnd::Dict& parameters) {
  // The sink is read again on each call, so an event logged before any sink is installed is
  // dropped without a trace.
  const APMInternalEventSink sink = sinkSlot().get();
  if (sink) sink("auto", "_err", parameters);
}

fnd::Value int64Object(std::int64_t value) { return APMValueObject(APMValue::initWithInt64(value)); }

// The first `maxLength` code points of `text` plus "...", through a UTF-32
// buffer of exactly maxLength + 3 code points; the UTF-16 cut on failure.
std::string trimmedText(const std::string& text, std::int64_t maxLength) {
  // Each UTF-32 code point takes four bytes; the buffer holds maxLength points plus three dots,
  // e.g. maxLength 40 gives 172 bytes.
  const auto length = static_cast<std::size_t>(maxLength);
  const std::size_t bytes = (length + 3) * 4;
  std::string result;
  bool made = false;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bytes]);
  if (!buffer) {
    parametersMonitor().logWithLevel(kAPMLogErrorSilent, 18000, "Failed to malloc bytes for trimming. Bytes",
                           fnd::Value(static_cast<long long>(bytes)));
  } else {
    const std::span<std::uint8_t> span(buffer.get(), bytes);
    // Asking for at most length*4 bytes keeps the last 12 bytes free for the three dots written
    // below.
    const std::size_t written = apm_getUTF32Bytes(text, span, length * 4);
    // Each dot is written as a little-endian UTF-32 unit: '.' in the low byte and three zero
    // bytes.
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t at = written + i * 4;
      span[at] = '.';
      span[at + 1] = span[at + 2] = span[at + 3] = 0;
    }
    // Only the written points and the dots are decoded, so any unused tail of the buffer is never
    // read.
    if (auto decoded = fnd::text::decode(span.first(written + 12), fnd::text::Encoding::utf32le)) {
      result = std::move(*decoded);
      made = true;
    } else {
      parametersMonitor().logWithLevel(kAPMLogErrorSilent, 18001, "Trimmed UTF32 string was nil");
    }
  }
  // Fallback when the allocation or the decode failed: cut by UTF-16 units instead of code points.
  if (!made) {
    // Whole code points up to `length` UTF-16 units.
    std::size_t units = 0;
    std::u32string points;
    for (char32_t c : fnd::text::to_utf32(text)) {
      // A code point above 0xFFFF needs a surrogate pair and so counts as two units. With length
      // 3, "ab😀c" keeps "ab", because the emoji would bring the count to 4.
      const std::size_t width = c > 0xFFFF ? 2 : 1;
      // Stopping at the first point that does not fit keeps the prefix contiguous, so a later
      // one-unit point is never added after a gap.
      if (units + width > length) break;
      units += width;
      points.push_back(c);
    }
    fnd::Bytes utf32;
    for (char32_t c : points) {
      for (int shift = 0; shift < 32; shift += 8) utf32.push_back(static_cast<std::uint8_t>(c >> shift));
    }
    // When this decode fails the prefix is empty and the result is just "...".
    const std::string prefix = fnd::text::decode(utf32, fnd::text::Encoding::utf32le).value_or("");
    result = prefix + "...";
  }
  return result;
}

// The text with each byte of an invalid UTF-8 sequence replaced by U+FFFD,
// one per byte as code points are counted: shown text reaches the upload's
// string fields, which must hold UTF-8.
std::string shownValidText(const std::string& text) {
  // Text that already encodes as UTF-8 is returned as it is; only other text is rebuilt point by
  // point.
  if (fnd::text::encode(text, fnd::text::Encoding::utf8)) return text;
  fnd::Bytes utf32;
  for (char32_t c : fnd::text::to_utf32(text)) {
    for (int shift = 0; shift < 32; shift += 8) utf32.push_back(static_cast<std::uint8_t>(c >> shift));
  }
  return fnd::text::decode(utf32, fnd::text::Encoding::utf32le).value_or("");
}

}  // namespace

const std::map<std::int64_t, std::string>& APMErrorCodeNames() {
  // A fixed code-to-name table, built once on first call and kept for the process.
  static const std::map<std::int64_t, std::string> names{
      {0, "NoError"},
      {1, "InvalidRUVAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlacklisted"},
      {12, "UserPropertyIsBlacklisted"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
      {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"},
  };
  return names;
}

// Replaces the sink through the slot, so internal events logged from now on go to the new sink.
void APMSetInternalEventSink(APMInternalEventSink sink) { sinkSlot().set(std::move(sink)); }

void APMLogInternalErrorEvent(std::int64_t code) {
  // NoError is never logged as an internal event.
  if (code == kAPMErrorNone) return;
  logInternalEvent(fnd::Dict{{"_err", int64Object(code)}});
}

void APMLogInternalErrorEventWithValue(std::int64_t code, const fnd::Value& value, std::int64_t maxLength,
                                       const fnd::Value& lengthSource) {
  if (code == kAPMErrorNone) return;
  fnd::Dict parameters{{"_err", int64Object(code)}};
  // The length source is passed on, which adds "_el", when it is a string longer than maxLength,
  // or whenever it is non-null and the code is InvalidParameterValue or UserPropertyValueTooLong.
  // For example, maxLength 100 with a source of 120 code points gives "_el" 120.
  const bool longSource = lengthSource.is_string() &&
                          static_cast<std::int64_t>(APMCodePointLength(*lengthSource.string())) > maxLength;
  const bool useSource = !lengthSource.is_null() && (longSource || code == kAPMErrorInvalidParameterValue ||
                                                     code == kAPMErrorUserPropertyValueTooLong);
  APMAddErrorValueParameters(parameters, value, maxLength, useSource ? lengthSource : fnd::Value());
  logInternalEvent(parameters);
}

void APMAddErrorParameters(fnd::Dict& parameters, std::int64_t code, const fnd::Value& value, std::int64_t maxLength,
                           const fnd::Value& lengthSource) {
  // Any existing "_err", "_ev" or "_el" keeps the first error, so later failures in the same set
  // record nothing.
  if (parameters.contains("_ev") || parameters.contains("_el") || parameters.contains("_err")) return;
  parameters.set("_err", int64Object(code));
  APMAddErrorValueParameters(parameters, value, maxLength, lengthSource);
}

void APMAddErrorValueParameters(fnd::Dict& parameters, const fnd::Value& value, std::int64_t maxLength,
                                const fnd::Value& lengthSource) {
  if (parameters.contains("_ev") || parameters.contains("_el")) return;
  // The shown text is "(nil)" for null, the string itself for a string, or the class name of any
  // other value, always made into valid UTF-8.
  std::string shown =
      shownValidText(value.is_null() ? "(nil)" : value.is_string() ? *value.string() : APMClassName(value));
  // A negative maxLength turns trimming off.
  if (maxLength >= 0 && static_cast<std::int64_t>(APMCodePointLength(shown)) > maxLength) {
    shown = trimmedText(shown, maxLength);
  }
  parameters.set("_ev", APMValueObject(APMValue::initWithString(fnd::Value(shown))));
  // "_el" is added only when a length source is given; a source that is not a string records
  // length 0.
  if (!lengthSource.is_null()) {
    const std::int64_t length =
        lengthSource.is_string() ? static_cast<std::int64_t>(APMCodePointLength(*lengthSource.string())) : 0;
    parameters.set("_el", int64Object(length));
  }
}

void APMSetErrorCodeParameter(fnd::Dict& parameters, std::int64_t code) {
  // Unlike APMAddErrorParameters, only "_err" is checked, and no "_ev" or "_el" is added.
  if (!parameters.contains("_err")) parameters.set("_err", int64Object(code));
}

bool APMIsPublicName(const fnd::Value& name) {
  // Non-string and empty names log and count as not public; otherwise a name is public unless it
  // starts with '_'.
  if (!name.is_string()) {
    parametersMonitor().logWithLevel(kAPMLogErrorMonitored, 18002, "Unable to check the name. Name is not a string");
    return false;
  }
  if (name.string()->empty()) {
    parametersMonitor().logWithLevel(kAPMLogErrorMonitored, 18003, "Unable to check the name. Name is empty");
    return false;
  }
  return name.string()->front() != '_';
}

bool APMIsErrorEvent(const APMEvent* event) {
  if (event == nullptr) return false;
  if (event->name().empty()) {
    parametersMonitor().logWithLevel(kAPMLogErrorMonitored, 18004, "Unable to check the event name. Name is empty");
    return false;
  }
  return event->name() == "_err";
}

bool APMParametersContainList(const fnd::Dict& parameters) {
  // True when any entry holds an array, which is the case that needs child events.
  return std::any_of(parameters.begin(), parameters.end(), [](const auto& entry) { return entry.second.is_array(); });
}

std::optional<std::vector<std::string>> APMValidListParameterKeys(const fnd::Dict& parameters, bool isPublicEvent,
                                                                  fnd::Dict* errorParameters) {
  // Empty parameters give nullopt rather than an empty list.
  if (parameters.empty()) return std::nullopt;
  // A stable en_US localized sort fixes the order in which lists become children, and so which
  // error is recorded first.
  std::vector<std::string> keys = parameters.keys();
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return fnd::text::localized_compare(a, b, "en_US") < 0;
  });
  std::vector<std::string> result;
  for (const std::string& key : keys) {
    // isValidParameterKey records its own error for a refused key.
    if (!APMEvent::isValidParameterKey(fnd::Value(key), isPublicEvent, errorParameters)) continue;
    const fnd::Value& value = parameters.get(key);
    // A value of another type is logged and recorded as an error, but its key is still returned;
    // APMCreateChildEvents then uses only numbers, strings and arrays.
    if (!value.is_number() && !value.is_string() && !value.is_array()) {
      parametersMonitor().logWithLevel(
          kAPMLogErrorMonitored, 18005, "Invalid event parameter. Parameter must be a number, string or array. Param key, param value",
          fnd::Value(APMPublicParameterNameDescription(fnd::Value(key))), value);
      if (errorParameters != nullptr) {
        APMAddErrorParameters(*errorParameters, kAPMErrorInvalidParameterValue, fnd::Value(key), kMaxShownParameterNameLength,
                              fnd::Value());
      }
    }
    result.push_back(key);
  }
  return result;
}

std::optional<std::vector<APMEventRef>> APMCreateListChildEvents(const fnd::Array& list, std::string_view origin,
                                                                 bool isPublicEvent, std::string_view mainName,
                                                                 const fnd::Value& groupName, std::int64_t eventID,
                                                                 fnd::Dict* errorParameters, double timestamp) {
  // The name checks log before the empty check, so an empty list with a valid name and group gives
  // nullopt silently.
  if (mainName.empty()) {
    parametersMonitor().logWithLevel(kAPMLogErrorMonitored, 18006, "Cannot create child events. Main event name cannot be nil");
    return std::nullopt;
  }
  if (groupName.is_null()) {
    parametersMonitor().logWithLevel(kAPMLogErrorMonitored, 18007, "Cannot create child events. Event's group name cannot be nil");
    return std::nullopt;
  }
  if (list.empty()) return std::nullopt;
  const fnd::Value mainNameValue(mainName);
  const auto recordError = [&](std::int64_t code) {
    if (errorParameters != nullptr) {
      APMAddErrorParameters(*errorParameters, code, groupName, kMaxShownParameterNameLength, fnd::Value());
    }
  };
  if (list.size() > kMaxListItems) {
    parametersMonitor().logWithLevel(
        kAPMLogErrorMonitored, 18008, "Event has too many extra param events. Dropping all of extra param events. Event name",
        fnd::Value(APMPublicEventNameDescription(mainNameValue)));
    recordError(kAPMErrorTooManyExtraParamEvents);
    return std::nullopt;
  }
  std::vector<APMEventRef> children;
  std::int64_t index = 0;
  for (const fnd::Value& item : list) {
    // A non-dictionary item stops the walk and returns the children built so far, not nullopt.
    if (!item.is_dict()) {
      parametersMonitor().logWithLevel(kAPMLogErrorMonitored, 18009, "Invalid extra param structure. Must be a dictionary. Parameters", item);
      recordError(kAPMErrorInvalidParameterValue);
      return children;
    }
    // Empty dictionaries are skipped without taking an index, so "_i" stays contiguous.
    if (item.dict()->empty()) continue;
    APMEventRef child;
    if (auto normalized = APMEvent::normalizedParametersForParameters(*item.dict(), isPublicEvent);
        normalized && !normalized->empty()) {
      // These link each child to its main event: the shared event id, the list's key, the main
      // name and the child's position.
      normalized->set("_eid", int64Object(eventID));
      normalized->set("_gn", groupName);
      normalized->set("_en", fnd::Value(mainName));
      normalized->set("_i", int64Object(index));
      // Children are non-public "_ep" events with previous timestamp 0.
      child = APMEvent::initWithOrigin(origin, false, "_ep", timestamp, 0, *normalized);
      if (!child) {
        parametersMonitor().logWithLevel(kAPMLogErrorSilent, 18011, "Cannot create a child event. Original name, group name",
                               fnd::Value(APMPublicEventNameDescription(mainNameValue)),
                               fnd::Value(APMPublicParameterNameDescription(groupName)));
      }
    }
    // A dictionary that normalises to nothing, or a child that cannot be built, drops the whole
    // list.
    if (!child) {
      parametersMonitor().logWithLevel(
          kAPMLogErrorMonitored, 18010, "Couldn't create extra param event. Original event name, param key, param value",
          fnd::Value(APMPublicEventNameDescription(mainNameValue)),
          fnd::Value(APMPublicParameterNameDescription(groupName)), fnd::Value(list));
      recordError(kAPMErrorInvalidParameterValue);
      return std::nullopt;
    }
    children.push_back(std::move(child));
    ++index;
  }
  return children;
}

APMEventRef APMAddChildEventCount(const APMEventRef& mainEvent, std::int64_t eventID,
                                  const std::vector<std::int64_t>& childCounts, const fnd::Dict& errorParameters) {
  // Counts are summed into "_epc", e.g. {2, 3} gives 5; "_eid" is set only for a positive total,
  // and error entries overwrite any same-named parameters.
  if (!mainEvent) return nullptr;
  fnd::Dict parameters = mainEvent->parameters();
  std::int64_t total = 0;
  for (std::int64_t count : childCounts) total += count;
  parameters.set("_epc", fnd::Value(static_cast<long long>(total)));
  if (total > 0) parameters.set("_eid", fnd::Value(static_cast<long long>(eventID)));
  for (const auto& [key, value] : errorParameters) parameters.set(key, value);
  return mainEvent->copyWithParameters(parameters);
}

std::optional<std::vector<APMEventRef>> APMCreateChildEvents(std::int64_t eventID, std::string_view name,
                                                             std::string_view origin, const fnd::Dict& parameters,
                                                             bool isPublicEvent, double timestamp) {
  fnd::Dict errors;
  const auto keys = APMValidListParameterKeys(parameters, isPublicEvent, &errors);
  // Slot 0 of the result is reserved for the main event and filled in below; if even this plain
  // event cannot be built, nothing is returned.
  APMEventRef placeholder = APMEvent::initWithOrigin("auto", false, "dummy_event", timestamp, 0, fnd::Dict{});
  if (!placeholder) {
    parametersMonitor().logWithLevel(kAPMLogErrorSilent, 18012, "Cannot create dummy main event!");
    return std::nullopt;
  }
  std::vector<APMEventRef> result{placeholder};
  fnd::Dict mainParameters;
  std::vector<std::int64_t> counts;
  // nullopt keys, for empty parameters, leave the main event without parameters.
  for (const std::string& key : keys.value_or(std::vector<std::string>{})) {
    const fnd::Value& value = parameters.get(key);
    if (value.is_number() || value.is_string()) {
      mainParameters.set(key, value);
    } else if (value.is_array()) {
      const auto children =
          APMCreateListChildEvents(*value.array(), origin, isPublicEvent, name, fnd::Value(key), eventID, &errors,
                                   timestamp);
      // A list that yields no children leaves its key off the main event entirely.
      if (!children || children->empty()) continue;
      const auto count = static_cast<std::int64_t>(children->size());
      for (const APMEventRef& child : *children) {
        fnd::Dict childParameters = child->parameters();
        // For example, "items" holding 3 dictionaries gives three children with "_i" 0 to 2 and
        // "_ll" 3, and the main event gets "items" 3. A child whose copy fails is skipped, but
        // "_ll" still counts it.
        childParameters.set("_ll", int64Object(count));
        if (APMEventRef counted = child->copyWithParameters(childParameters)) result.push_back(std::move(counted));
      }
      mainParameters.set(key, fnd::Value(static_cast<long long>(count)));
      counts.push_back(count);
    }
  }
  // If the main event fails its checks, APMAddChildEventCount gets nullptr and answers nullptr,
  // which leads to 18013 below.
  const APMEventRef main = APMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, mainParameters);
  const APMEventRef counted = APMAddChildEventCount(main, eventID, counts, errors);
  if (!counted) {
    parametersMonitor().logWithLevel(kAPMLogErrorMonitored, 18013, "Main event is nil. Origin, name, params", fnd::Value(origin),
                           fnd::Value(APMPublicEventNameDescription(fnd::Value(name))), fnd::Value(mainParameters));
    return std::nullopt;
  }
  // The result is the main event first, then the children in sorted-key order and list order.
  result.front() = counted;
  return result;
}

bool APMHasScreenParameters(const fnd::Dict& parameters) {
  return parameters.contains("_si") || parameters.contains("_sc") || parameters.contains("_sn");
}

fnd::Dict APMCopyScreenParameters(const fnd::Dict& parameters) {
  fnd::Dict result;
  for (const char* key : {"_sn", "_sc", "_si"}) {
    // Only the screen entries that are present are copied; a missing key is not added.
    if (const fnd::Value* value = parameters.find(key)) result.set(key, *value);
  }
  return result;
}

bool APMCheckValueAndCurrency(fnd::Dict& parameters) {
  const fnd::Value* value = parameters.find("value");
  // Without "value" there is nothing to check. The result is false exactly when "value" has been
  // removed, whether it was not numeric or lacked a valid currency.
  if (value == nullptr) return true;
  if (!APMDataTypeValidator::isValidNumericValue(*value, nullptr)) {
    parameters.erase("value");
    APMAddErrorParameters(parameters, kAPMErrorValueIsNotNumeric, fnd::Value("value"), kMaxShownParameterValueLength,
                          fnd::Value());
    return false;
  }
  // A numeric value is kept only with a valid currency code; otherwise "value" is removed and
  // "currency" stays.
  if (APMDataTypeValidator::isValidCurrencyCode(parameters.get("currency"), nullptr)) return true;
  parametersMonitor().logWithLevel(kAPMLogWarning, 18014,
                         "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in the "
                         "currency parameter.");
  parameters.erase("value");
  APMAddErrorParameters(parameters, kAPMErrorCurrencyCodeIsMissingOrInvalid, fnd::Value("currency"),
                        kMaxShownParameterValueLength, fnd::Value());
  return false;
}

}  // namespace analytics
