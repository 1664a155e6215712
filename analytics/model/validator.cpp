// Name and value checks of the analytics model.
#include "analytics/model/validator.h"

#include <vector>

#include "analytics/model/name_tables.h"
#include "analytics/model/value.h"
#include "analytics/monitor/monitor.h"
#include "platform/foundation/text.h"

namespace analytics {

namespace fnd = platform::foundation;
namespace text = platform::foundation::text;

namespace {

// Checks names and values in layers. isValidString handles null, type, emptiness and code-point
// length; isValidInternalName adds the character set; isValidPublicName adds a leading letter; the
// per-use checks add reserved table names and prefixes. Values must be wrapped APMValue objects,
// and only string values get a length check. Entry points reset the optional failure code to 0,
// stop at the first failing step, write its code and usually log one monitor message. Kinds 3 and
// 5 log at the monitored-warning level and stay silent on empty input; other kinds log at the
// monitored-error level.
constexpr std::string_view kTooLong = " is too long. The maximum supported length is ";
constexpr std::string_view kTooShort = " is too short. The minimum supported length is ";

// Writes only when the caller passed a slot; a null pointer means the caller does not want the
// code.
void setFailure(APMDataTypeValidator::FailureCode out, std::int64_t code) {
  if (out != nullptr) *out = code;
}

// Records the code and returns false, so every refusal is a single return statement.
bool fail(APMDataTypeValidator::FailureCode out, std::int64_t failure) {
  setFailure(out, failure);
  return false;
}

void logMessage(std::int64_t level, std::int64_t code, const std::string& message, const fnd::Array& contexts = {}) {
  APMMonitor::shared().logWithLevel(level, code, message, contexts);
}

// Letters are the letter categories without non-base marks; name characters
// add decimal digits and "_".
bool isAPMLetter(char32_t c) { return text::is_letter(c) && !text::is_nonbase_mark(c); }
// So "my_event2" passes, while "my-event" fails at "-".
bool isNameCharacter(char32_t c) { return c == U'_' || isAPMLetter(c) || text::is_decimal_digit(c); }

// Only kinds 3 and 5 count here: they log at the monitored-warning level and skip the empty-string
// message. Kinds 6 and 9 are treated like names.
bool isValueKind(std::int64_t kind) { return kind == kAPMKindEventParameterValue || kind == kAPMKindUserPropertyValue; }

// substr clamps to the text length, so a prefix longer than the text compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The nil and type test of value checks.
bool checkValue(const fnd::Value& value, std::int64_t kind, APMDataTypeValidator::FailureCode failureCode) {
  if (value.is_null()) {
    logMessage(kAPMLogWarning, 13004, APMValidatorTypeName(kind, " cannot be nil"));
    return fail(failureCode, kAPMValidatorRequired);
  }
  if (!APMValueFrom(value)) {
    logMessage(kAPMLogWarning, 13005, APMValidatorTypeName(kind, " must be a APMValue instance. value"), {APMClassName(value)});
    return fail(failureCode, kAPMValidatorWrongType);
  }
  return true;
}

// Looks up public names (keys), so "screen_view" is reserved, while its code "_vs" is not found.
bool tableHasKey(const fnd::Dict& table, std::string_view name) { return table.contains(name); }

}  // namespace

std::string APMValidatorTypeName(std::int64_t kind, std::string_view suffix) {
  static constexpr std::string_view kPrefixes[] = {"Event name",
                                                   "Event origin",
                                                   "Event parameter name",
                                                   "Event parameter value",
                                                   "User property name",
                                                   "User property value",
                                                   "Screen parameter value",
                                                   "Conditional user property origin",
                                                   "Conditional user property name",
                                                   "Conditional user property value"};
  // Kinds 0 to 9 index the prefixes: kind 4 with " must start with a letter" gives "User property
  // name must start with a letter", and kind 12 gives "Object must start with a letter".
  std::string result(kind >= 0 && kind < 10 ? kPrefixes[kind] : "Object");
  result += suffix;
  return result;
}

bool APMDataTypeValidator::isValidString(const fnd::Value& object, std::int64_t minLength, std::int64_t maxLength,
                                         std::int64_t type, FailureCode failureCode) {
  // Reset first, so a pass leaves 0 even if the slot held an older code.
  setFailure(failureCode, kAPMValidatorNoFailure);
  const std::int64_t level = isValueKind(type) ? kAPMLogWarningMonitored : kAPMLogErrorMonitored;
  if (object.is_null()) {
    logMessage(level, 13001, APMValidatorTypeName(type, " is required and can't be nil"));
    return fail(failureCode, kAPMValidatorRequired);
  }
  if (!object.is_string()) {
    logMessage(level, 13000, APMValidatorTypeName(type, " must be of type NSString"), {object});
    return fail(failureCode, kAPMValidatorWrongType);
  }
  const std::string& string = *object.string();
  // Emptiness is tested before length, so with a minimum of 1 an empty string fails as Required
  // (1), not TooShort (7); with a minimum of 0 it passes.
  if (minLength >= 1 && string.empty()) {
    if (!isValueKind(type)) logMessage(level, 13001, APMValidatorTypeName(type, " is required and can't be empty"));
    return fail(failureCode, kAPMValidatorRequired);
  }
  // Counts code points, not bytes: "日本" counts 2, though it is 6 UTF-8 bytes.
  const auto length = static_cast<std::int64_t>(APMCodePointLength(string));
  if (length > maxLength) {
    logMessage(level, 13000, APMValidatorTypeName(type, std::string(kTooLong) + std::to_string(maxLength)), {object});
    return fail(failureCode, kAPMValidatorTooLong);
  }
  if (length < minLength) {
    logMessage(level, 13000, APMValidatorTypeName(type, std::string(kTooShort) + std::to_string(minLength)), {object});
    return fail(failureCode, kAPMValidatorTooShort);
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalName(const fnd::Value& name, std::int64_t maxLength, std::int64_t type,
                                               FailureCode failureCode) {
  // Minimum 1, so names are never empty. Every code point must then be a letter, decimal digit or
  // underscore; "my-event" fails at "-" with BadCharacters (3) and log 13002.
  if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
  for (char32_t c : text::to_utf32(*name.string())) {
    if (!isNameCharacter(c)) {
      logMessage(kAPMLogErrorMonitored, 13002, APMValidatorTypeName(type, " must contain only letters, numbers, or underscores"), {name});
      return fail(failureCode, kAPMValidatorBadCharacters);
    }
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicName(const fnd::Value& name, std::int64_t maxLength, std::int64_t type,
                                             FailureCode failureCode) {
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  const std::u32string points = text::to_utf32(*name.string());
  // The first code point must be a letter: "_start" and "1st" fail with BadCharacters (3) and log
  // 13003.
  if (points.empty() || !isAPMLetter(points.front())) {
    logMessage(kAPMLogErrorMonitored, 13003, APMValidatorTypeName(type, " must start with a letter"), {name});
    return fail(failureCode, kAPMValidatorBadCharacters);
  }
  return true;
}

bool APMDataTypeValidator::isValidValue(const fnd::Value& value, std::int64_t minLength, std::int64_t maxLength,
                                        std::int64_t type, FailureCode failureCode) {
  setFailure(failureCode, kAPMValidatorNoFailure);
  if (!checkValue(value, type, failureCode)) return false;
  const APMValueRef apmValue = APMValueFrom(value);
  // apmValue is non-null because checkValue passed. Int64 and double values pass with no range
  // check; only strings go on to the length check, on the unwrapped Value.
  if (!apmValue->isString()) return true;
  return isValidString(apmValue->value(), minLength, maxLength, type, failureCode);
}

bool APMDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  // Case-sensitive: "GA_total" does not match.
  return startsWith(name, "davidize_") || startsWith(name, "dozada_") || startsWith(name, "ga_");
}

bool APMDataTypeValidator::isValidPublicEventName(const fnd::Value& name, FailureCode failureCode) {
  if (!isValidPublicName(name, kMaxEventNameLength, kAPMKindEventName, failureCode)) return false;
  // Exact match against the event table's public names, so "first_open" is refused with Reserved
  // (4). The table test runs before the prefix test, so a name logs at most one of 13006 and
  // 13007.
  if (tableHasKey(APMEventNameTable(), *name.string())) {
    logMessage(kAPMLogErrorMonitored, 13006, "Event name is reserved. Ignoring event", {name});
    return fail(failureCode, kAPMValidatorReserved);
  }
  if (hasReservedPrefixes(*name.string())) {
    logMessage(kAPMLogErrorMonitored, 13007, "Event name uses reserved prefix. Ignoring event", {name});
    return fail(failureCode, kAPMValidatorReserved);
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventName(const fnd::Value& name, FailureCode failureCode) {
  return isValidInternalName(name, kMaxEventNameLength, kAPMKindEventName, failureCode);
}

bool APMDataTypeValidator::isValidPublicEventParameterName(const fnd::Value& name, FailureCode failureCode) {
  // Unlike events, there is no table check here: parameter-table names such as "session_id" pass,
  // and only prefixes are refused.
  if (!isValidPublicName(name, kMaxEventNameLength, kAPMKindEventParameterName, failureCode)) return false;
  if (hasReservedPrefixes(*name.string())) {
    logMessage(kAPMLogErrorMonitored, 13008, "Parameter name uses reserved prefix. Ignoring parameter", {name});
    return fail(failureCode, kAPMValidatorReserved);
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventParameterName(const fnd::Value& name, FailureCode failureCode) {
  return isValidInternalName(name, kMaxEventNameLength, kAPMKindEventParameterName, failureCode);
}

bool APMDataTypeValidator::isValidPublicEventParameterValue(const fnd::Value& value, FailureCode failureCode) {
  // Strings of 0 to 100 code points, so an empty string passes; the internal variant allows up to
  // 256.
  return isValidValue(value, 0, 100, kAPMKindEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterValue(const fnd::Value& value, FailureCode failureCode) {
  return isValidValue(value, 0, kMaxInternalEventParameterValueLength, kAPMKindEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventOrigin(const fnd::Value& origin, FailureCode failureCode) {
  return isValidInternalName(origin, kMaxEventOriginLength, kAPMKindEventOrigin, failureCode);
}

bool APMDataTypeValidator::isValidForwardedEventOrigin(const fnd::Value& origin, FailureCode failureCode) {
  constexpr std::string_view kSuffix = kForwardedOriginSuffix;
  setFailure(failureCode, kAPMValidatorNoFailure);
  // A non-string or a missing suffix fails without a log entry; null gives Required (1), and other
  // types give WrongType (5).
  if (!origin.is_string()) return fail(failureCode, origin.is_null() ? kAPMValidatorRequired : kAPMValidatorWrongType);
  const std::string& text = *origin.string();
  if (text.empty()) return fail(failureCode, kAPMValidatorRequired);
  // Compares the tail byte for byte: "app+gtm" goes on to check "app", while "app+GTM" fails with
  // NotForwarded (6).
  if (text.size() < kSuffix.size() || text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return fail(failureCode, kAPMValidatorNotForwarded);
  }
  // The part before the suffix is checked as an origin of 1 to 32 code points; "+gtm" alone leaves
  // an empty remainder and fails as Required, with 13001 logged.
  return isValidInternalName(fnd::Value(text.substr(0, text.size() - kSuffix.size())), kMaxEventOriginLength, kAPMKindEventOrigin,
                             failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeName(const fnd::Value& name, FailureCode failureCode) {
  // Limit of 24 code points; refuses table keys such as "user_id" first, then the reserved
  // prefixes.
  if (!isValidPublicName(name, 24, kAPMKindUserPropertyName, failureCode)) return false;
  if (tableHasKey(APMUserPropertyNameTable(), *name.string())) {
    logMessage(kAPMLogErrorMonitored, 13009, "User property name is reserved. Ignoring user property", {name});
    return fail(failureCode, kAPMValidatorReserved);
  }
  if (hasReservedPrefixes(*name.string())) {
    logMessage(kAPMLogErrorMonitored, 13010, "User property name uses reserved prefix. Ignoring user property", {name});
    return fail(failureCode, kAPMValidatorReserved);
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalUserAttributeName(const fnd::Value& name, FailureCode failureCode) {
  return isValidInternalName(name, 24, kAPMKindUserPropertyName, failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeValue(const fnd::Value& value, FailureCode failureCode) {
  return isValidValue(value, 1, 36, kAPMKindUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeValue(const fnd::Value& value, std::string_view name,
                                                             FailureCode failureCode) {
  // Only the exact name "_id" gets 256. The minimum of 1 refuses empty strings without a log,
  // since kind 5 is a value kind.
  return isValidValue(value, 1, name == "_id" ? 256 : 36, kAPMKindUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidScreenParameterValue(const fnd::Value& value, FailureCode failureCode) {
  // Takes a plain string Value rather than an APMValue: 1 to 100 code points, logged at the error
  // level.
  return isValidString(value, 1, 100, kAPMKindScreenParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyOrigin(const fnd::Value& origin, FailureCode failureCode) {
  // Origins of conditional properties get up to 32 code points, the same limit as event origins.
  return isValidInternalName(origin, 32, kAPMKindConditionalUserPropertyOrigin, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyName(const fnd::Value& name, FailureCode failureCode) {
  // Internal check only: no leading-letter, table or prefix test, so "_x" passes.
  return isValidInternalName(name, 24, kAPMKindConditionalUserPropertyName, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyValue(const fnd::Value& value, FailureCode failureCode) {
  // Kind 9 is not a value kind, so an empty string here logs 13001 at the error level, unlike user
  // property values.
  return isValidValue(value, 1, 36, kAPMKindConditionalUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidNumericValue(const fnd::Value& value, FailureCode failureCode) {
  setFailure(failureCode, kAPMValidatorNoFailure);
  if (!checkValue(value, kAPMKindEventParameterValue, failureCode)) return false;
  const APMValueRef apmValue = APMValueFrom(value);
  // Booleans become kInt64 in APMValue::valueFromObject, so a boolean wrapped that way passes as
  // numeric.
  if (apmValue->isInt64() || apmValue->isDouble()) return true;
  const auto string = apmValue->stringValue();
  // The log context is the string form, or a null Value for any other non-numeric type.
  logMessage(kAPMLogWarning, 13011,
             APMValidatorTypeName(kAPMKindEventParameterValue, " must be specified with a numeric type. value"),
             {string ? fnd::Value(*string) : fnd::Value()});
  return fail(failureCode, kAPMValidatorNotNumeric);
}

bool APMDataTypeValidator::isValidCurrencyCode(const fnd::Value& value, FailureCode failureCode) {
  constexpr std::size_t kCurrencyLength = 3;
  setFailure(failureCode, kAPMValidatorNoFailure);
  if (!checkValue(value, kAPMKindEventParameterValue, failureCode)) return false;
  const APMValueRef apmValue = APMValueFrom(value);
  // Length counts UTF-16 units, and every code point must be a letter of any script or case: "USD"
  // and "eur" pass, while "US1", "US" and "€€€" fail.
  if (const auto string = apmValue->stringValue(); string && APMUTF16Length(*string) == kCurrencyLength) {
    bool letters = true;
    for (char32_t c : text::to_utf32(*string)) letters = letters && isAPMLetter(c);
    if (letters) return true;
  }
  // Reached by every non-string value too; logs the underlying Value with 13012 and returns
  // BadCurrency (9).
  logMessage(kAPMLogWarning, 13012,
             APMValidatorTypeName(kAPMKindEventParameterValue,
                                  " must contain a " + std::to_string(kCurrencyLength) +
                                      "-letter ISO_4217 currency code. value"),
             {apmValue->value()});
  return fail(failureCode, kAPMValidatorBadCurrency);
}

}  // namespace analytics
