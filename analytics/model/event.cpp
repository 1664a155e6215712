// The measured event: creation, copies, flags, screen entries, message
// conversion and parameter normalisation.
#include "analytics/model/event.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "analytics/model/event_parameters.h"
#include "analytics/model/measurement_fields.h"
#include "analytics/model/name_tables.h"
#include "analytics/model/validator.h"
#include "analytics/monitor/monitor.h"
#include "wire/runtime/encoded_fields.h"

namespace analytics {

namespace fnd = platform::foundation;

namespace {

namespace mf = measurement_fields;

// Cap on public parameter names, used both by the fast-path test and by the final trimming in
// normalizedParametersForParameters.
constexpr std::size_t kMaxPublicParameters = 25;
constexpr std::int64_t kMaxShownNameLength = 40;
constexpr std::int64_t kMaxShownValueLength = 256;
// This is 256 plus the three dots isAlreadyTrimmed looks for; such a value is not trimmed again.
constexpr std::size_t kTrimmedValueLength = 259;


APMMonitor& eventMonitor() { return APMMonitor::shared(); }

bool isAlreadyTrimmed(const std::string& text) {
  return APMCodePointLength(text) == kTrimmedValueLength && text.ends_with("...");
}

// Text the internal-name check passes: 1 to maxLength of "_", ASCII letters
// and digits (one byte each, so bytes are code points). Other text may pass
// too; it takes the full check.
bool eventIsPlainName(std::string_view text, std::size_t maxLength) {
  // Each accepted character is one byte, so the byte count checked against maxLength equals the
  // code point count.
  if (text.empty() || text.size() > maxLength) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// An origin both origin checks pass: plain, or plain before the forwarded suffix.
bool eventIsPlainOrigin(std::string_view origin) {
  constexpr auto kSuffix = APMDataTypeValidator::kForwardedOriginSuffix;
  // The suffix is removed once, so a bare origin and the same origin with the forwarded suffix
  // both take the fast path.
  if (origin.ends_with(kSuffix)) origin.remove_suffix(kSuffix.size());
  return eventIsPlainName(origin, APMDataTypeValidator::kMaxEventOriginLength);
}

// Parameters the non-public normalisation returns unchanged without a log:
// plain keys of at most 40, APMValue entries, strings of at most 256 bytes
// (no more code points, so none is refused and no "_ev" is trimmed), at most
// 25 public names.
bool eventHasPlainParameters(const fnd::Dict& parameters) {
  // Any key, value or count outside the plain set sends the caller down the full validation path;
  // the data is not rejected.
  std::size_t publicCount = 0;
  for (const auto& [key, object] : parameters) {
    if (!eventIsPlainName(key, APMDataTypeValidator::kMaxEventNameLength)) return false;
    const APMValue* value = APMValueIn(object);
    if (value == nullptr) return false;
    if (value->isString()) {
      const std::string* text = value->value().string();
      if (text == nullptr ||
          text->size() > static_cast<std::size_t>(APMDataTypeValidator::kMaxInternalEventParameterValueLength)) {
        return false;
      }
    }
    // Keys without a leading underscore count as public here, and more than 25 of them fails the
    // test.
    if (key.front() != '_') ++publicCount;
  }
  return publicCount <= kMaxPublicParameters;
}

// Writes message pieces through a pointer into room made beforehand.
struct EventWireWriter {
  // at is the next byte to write; the caller must already have made room for all of it, because
  // the writer only advances the pointer.
  std::uint8_t* at;

  // Writes groups of seven bits, low group first, with the high bit marking that more follow. For
  // example, 300 becomes 0xAC 0x02, and a 64-bit value takes at most ten bytes.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      *at++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(value);
  }
  void text(std::uint64_t key, const std::string& bytes) {
    varint(key);
    varint(bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    at += bytes.size();
  }
  // The eight bytes go low byte first, as the fixed64 wire type requires.
  void fixed64(std::uint64_t key, std::uint64_t bits) {
    varint(key);
    for (int i = 0; i < 8; ++i) *at++ = static_cast<std::uint8_t>(bits >> (8 * i));
  }
};

}  // namespace

std::int64_t APMMillisecondsFromSeconds(double seconds) {
  // Truncates toward zero, so 1.9999 s gives 1999 ms and -1.5 s gives -1500 ms. NaN gives 0, and
  // values at or past the int64 range, infinities included, clamp to its ends, so the cast below
  // stays defined.
  const double ms = std::trunc(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return INT64_MAX;
  if (ms <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(ms);
}

APMEventRef APMEvent::initWithOrigin(std::string_view origin, bool isPublic, std::string_view name, double timestamp,
                                     double previousTimestamp, const fnd::Dict& parameters) {
  const fnd::Value originValue(origin);
  std::int64_t failure = 0;
  // The origin passes as forwarded, or as internal when the only forwarded failure is that it is
  // not forwarded; any other forwarded failure rejects the event.
  if (!APMDataTypeValidator::isValidForwardedEventOrigin(originValue, &failure)) {
    if (failure != kAPMValidatorNotForwarded) return nullptr;
    if (!APMDataTypeValidator::isValidInternalEventOrigin(originValue, nullptr)) return nullptr;
  }
  const fnd::Value nameValue(name);
  if (isPublic && !APMDataTypeValidator::isValidPublicEventName(nameValue, nullptr)) return nullptr;
  if (!APMDataTypeValidator::isValidInternalEventName(nameValue, nullptr)) return nullptr;
  // A previous timestamp after the current one is only logged; the event is still created.
  if (timestamp < previousTimestamp) {
    eventMonitor().logWithLevel(kAPMLogWarningMonitored, 16002, "Event created with previous timestamp after current timestamp");
  }
  auto event = std::make_shared<APMEvent>(Token{}, std::string(origin), std::string(name), timestamp,
                                          previousTimestamp);
  // Empty input gives nullopt and leaves parameters_ empty; otherwise the normalised dictionary
  // replaces it.
  if (auto normalized = normalizedParametersForParameters(parameters, isPublic)) {
    event->parameters_ = std::move(*normalized);
  }
  // Written after normalisation, so "_o" always holds the checked origin and overwrites any "_o"
  // the caller passed.
  event->parameters_.set("_o", APMValueObject(APMValue::initWithString(originValue)));
  // A "_c" that arrived among the parameters is dropped when the value and currency check fails;
  // the event itself still succeeds.
  if (event->isConversion() && !APMCheckValueAndCurrency(event->parameters_)) event->parameters_.erase("_c");
  return event;
}

APMEventRef APMEvent::initWithStoredFields(std::string origin, std::string name, double timestamp,
                                           double previousTimestamp, fnd::Dict parameters) {
  // Plain stored fields skip the validators and normalisation, and anything else goes through
  // initWithOrigin as an internal event. For plain input, both paths must give the same event.
  if (!eventIsPlainOrigin(origin) || !eventIsPlainName(name, APMDataTypeValidator::kMaxEventNameLength) || !eventHasPlainParameters(parameters)) {
    return initWithOrigin(origin, false, name, timestamp, previousTimestamp, parameters);
  }
  if (timestamp < previousTimestamp) {
    eventMonitor().logWithLevel(kAPMLogWarningMonitored, 16002, "Event created with previous timestamp after current timestamp");
  }
  fnd::Value originValue(origin);
  auto event = std::make_shared<APMEvent>(Token{}, std::move(origin), std::move(name), timestamp, previousTimestamp);
  event->parameters_ = std::move(parameters);
  event->parameters_.set("_o", APMValueObject(APMValue::initWithString(originValue)));
  if (event->isConversion() && !APMCheckValueAndCurrency(event->parameters_)) event->parameters_.erase("_c");
  return event;
}

APMEventRef APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  // Copies rerun initWithOrigin as internal events, so a copy can be nullptr or carry different
  // parameters when the stored data fails the checks.
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, parameters_);
}

APMEventRef APMEvent::copyWithParameters(const fnd::Dict& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

APMEventRef APMEvent::copy() const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters_);
}

// Tells whether copy() would give back an equal event and log nothing, without building the copy.
bool APMEvent::copiesUnchanged() const {
  // copy() is initWithOrigin(origin, false, ...), which for these fields is
  // initWithStoredFields: the parameters as they stand, "_o" set in place and
  // the conversion check. Neither changes anything here, and no check logs.
  if (!eventIsPlainOrigin(origin_) || !eventIsPlainName(name_, APMDataTypeValidator::kMaxEventNameLength) ||
      !eventHasPlainParameters(parameters_)) {
    return false;
  }
  // A copy would log 16002 here, so a reversed pair does not count as unchanged.
  if (timestamp_ < previousTimestamp_) return false;  // 16002
  const fnd::Value* originEntry = parameters_.find("_o");
  const APMValue* origin = originEntry != nullptr ? APMValueIn(*originEntry) : nullptr;
  const std::string* originText = origin != nullptr && origin->isString() ? origin->value().string() : nullptr;
  // The copy rewrites "_o" from origin_, so nothing changes only if that entry already holds the
  // same text as a string value.
  if (originText == nullptr || *originText != origin_) return false;
  // With no "value" the value-and-currency check passes and changes nothing.
  return !isConversion() || !parameters_.contains("value");
}

bool APMEvent::isFlagSet(std::string_view key) const {
  // Only an int64 of exactly 1 counts as set; a missing key, 0, a string or a double all read as
  // off.
  const APMValueRef value = APMValueFrom(parameters_.get(key));
  return value && value->isInt64() && value->int64Value() == 1;
}

void APMEvent::setFlag(std::string_view key, bool on) {
  // Off removes the key instead of storing 0, so an absent key and an off flag look the same.
  if (on) {
    parameters_.set(std::string(key), APMValueObject(APMValue::initWithInt64(1)));
  } else {
    parameters_.erase(key);
  }
}

bool APMEvent::isConversion() const { return isFlagSet("_c"); }

void APMEvent::setConversion(bool conversion) {
  if (conversion) {
    // Switching conversion on is refused silently when the value and currency check fails, leaving
    // the event unchanged.
    if (!APMCheckValueAndCurrency(parameters_)) return;
    setFlag("_c", true);
    const APMValueRef error = APMValueFrom(parameters_.get("_err"));
    // Only the conversion-limit error is cleared, the one that switching conversion off records
    // below; other error codes stay.
    if (error && error->isInt64() && error->int64Value() == kAPMErrorConversionEventLimitReached) {
      parameters_.erase("_err");
    }
    return;
  }
  setFlag("_c", false);
  APMSetErrorCodeParameter(parameters_, kAPMErrorConversionEventLimitReached);
}

bool APMEvent::isRealtime() const {
  // Unlike isFlagSet, a present "_r" that is not an int64 is logged as an error before it reads as
  // false.
  const fnd::Value* entry = parameters_.find("_r");
  if (entry == nullptr) return false;
  const APMValueRef value = APMValueFrom(*entry);
  if (!value || !value->isInt64()) {
    eventMonitor().logWithLevel(kAPMLogErrorMonitored, 16006, "Realtime parameter must be an int64. Event name", fnd::Value(name_));
    return false;
  }
  return value->int64Value() == 1;
}

void APMEvent::setRealtime(bool realtime) { setFlag("_r", realtime); }

bool APMEvent::isDebug() const { return isFlagSet("_dbg"); }

void APMEvent::setDebug(bool debug) { setFlag("_dbg", debug); }

bool APMEvent::addScreenParameters(const fnd::Dict& screen) {
  // Every check comes before the first write, so a false return leaves parameters_ untouched.
  // Screen parameters already present are never replaced.
  if (screen.empty() || APMHasScreenParameters(parameters_)) return false;
  const fnd::Value* screenClass = screen.find("_sc");
  const fnd::Value* screenID = screen.find("_si");
  if (screenClass == nullptr || screenID == nullptr) return false;

  // A string or a string APMValue, as its text.
  const auto textOf = [](const fnd::Value& object) -> std::optional<std::string> {
    if (object.is_string()) return *object.string();
    const APMValueRef value = APMValueFrom(object);
    return value ? value->stringValue() : std::nullopt;
  };
  const auto classText = textOf(*screenClass);
  if (!classText) return false;
  if (!APMDataTypeValidator::isValidScreenParameterValue(fnd::Value(*classText), nullptr)) {
    eventMonitor().logWithLevel(kAPMLogWarningMonitored, 16003, "Received invalid screen class", fnd::Value(*classText));
    return false;
  }
  const APMValueRef idValue = APMValueFrom(*screenID);
  // The instance must be a plain number or an int64 APMValue; strings are refused even when they
  // hold digits.
  if (!screenID->is_number() && !(idValue && idValue->isInt64())) return false;
  const fnd::Value* screenName = screen.find("_sn");
  if (screenName != nullptr) {
    const auto nameText = textOf(*screenName);
    if (!nameText) return false;
    if (!APMDataTypeValidator::isValidScreenParameterValue(fnd::Value(*nameText), nullptr)) {
      eventMonitor().logWithLevel(kAPMLogWarningMonitored, 16004, "Received invalid screen name", fnd::Value(*nameText));
      return false;
    }
  }
  const APMValueRef classValue = APMValue::valueFromObject(*screenClass);
  const APMValueRef instanceValue = APMValue::valueFromObject(*screenID);
  if (!classValue || !instanceValue) return false;
  parameters_.set("_sc", APMValueObject(classValue));
  parameters_.set("_si", APMValueObject(instanceValue));
  if (screenName != nullptr) {
    // A screen name that fails conversion is skipped silently, and class, instance and true still
    // stand.
    if (const APMValueRef nameValue = APMValue::valueFromObject(*screenName)) {
      parameters_.set("_sn", APMValueObject(nameValue));
    }
  }
  return true;
}

template <class F>
void APMEvent::forEachEncodableParameter(F&& visit) const {
  for (const auto& [key, entry] : parameters_) {
    const APMValue* value = APMValueIn(entry);
    // Entries that are not APMValue objects are logged with 16005 and skipped, so neither encoder
    // sees them.
    if (value == nullptr) {
      eventMonitor().logWithLevel(kAPMLogErrorMonitored, 16005, "Invalid event param value. Event name, param name",
                             fnd::Value(APMPublicEventNameDescription(fnd::Value(name_))),
                             fnd::Value(APMPublicParameterNameDescription(fnd::Value(key))));
      continue;
    }
    visit(key, *value);
  }
}

std::shared_ptr<wire::RIDUZEvent> APMEvent::protoEvent(std::optional<double> previousTimestamp) const {
  auto message = wire::RIDUZEvent::make();
  if (!message) return nullptr;
  wire::NANOSetString(message.get(), mf::kEventName, name_);
  const double previous = previousTimestamp.value_or(previousTimestamp_);
  // A previous timestamp of zero, negative or at most DBL_EPSILON is left out. A given argument
  // replaces the stored value.
  if (previous > DBL_EPSILON) {
    wire::NANOSetInt64(message.get(), mf::kEventPreviousTimestamp, APMMillisecondsFromSeconds(previous));
  }
  wire::NANOSetInt64(message.get(), mf::kEventTimestamp, APMMillisecondsFromSeconds(timestamp_));
  fnd::Array params;
  forEachEncodableParameter([&](const std::string& key, const APMValue& value) {
    auto param = wire::RIDUZEventParam::make();
    if (!param) return;
    wire::NANOSetString(param.get(), mf::kParamName, key);
    if (value.isDouble()) {
      wire::NANOSetDouble(param.get(), mf::kParamDouble, value.doubleValue());
    } else if (value.isInt64()) {
      wire::NANOSetInt64(param.get(), mf::kParamInt64, value.int64Value());
    } else if (const auto text = value.stringValue()) {
      wire::NANOSetString(param.get(), mf::kParamString, *text);
    }
    // A value that is none of double, int64 or string still adds a parameter carrying only its
    // name.
    params.push_back(fnd::Value::object(param));
  });
  wire::NANOSetArray(message.get(), mf::kEventParams, std::move(params));
  return message;
}

void APMEvent::appendEncodedProtoEvent(fnd::Bytes& out, std::optional<double> previousTimestamp) const {
  appendEncoded(out, previousTimestamp, true);
}

void APMEvent::appendEncodedProtoEventWithoutName(fnd::Bytes& out) const { appendEncoded(out, std::nullopt, false); }

// Hand-encodes each parameter as a length-delimited sub-message, then appends the name if asked,
// the timestamp and the previous timestamp. The tags are read from the message type tables, so
// they agree with protoEvent.
void APMEvent::appendEncoded(fnd::Bytes& out, std::optional<double> previousTimestamp, bool withName) const {
  const auto& eventFields = wire::RIDUZEvent::type().fields;
  const auto& paramFields = wire::RIDUZEventParam::type().fields;
  const auto key = [](std::uint32_t tag, std::uint32_t wireType) {
    // A key is the tag shifted left three bits with the wire type below; for example, tag 2 with
    // wire type 2 gives 0x12.
    return static_cast<std::uint64_t>(tag) << 3 | wireType;
  };
  const std::uint64_t paramsKey = key(eventFields[mf::kEventParams].tag, wire::kWireLengthDelimited);
  const std::uint64_t nameKey = key(paramFields[mf::kParamName].tag, wire::kWireLengthDelimited);
  const std::uint64_t doubleKey = key(paramFields[mf::kParamDouble].tag, wire::kWireFixed64);
  const std::uint64_t intKey = key(paramFields[mf::kParamInt64].tag, wire::kWireVarint);
  const std::uint64_t stringKey = key(paramFields[mf::kParamString].tag, wire::kWireLengthDelimited);
  forEachEncodableParameter([&](const std::string& name, const APMValue& value) {
    const std::string* text = value.isString() ? value.value().string() : nullptr;
    // Room for the keys, lengths and numbers (ten bytes each at most) and the texts.
    const std::size_t start = out.size();
    // The 64 bytes cover these five pieces at up to ten bytes each: the params key, the name key,
    // the name length, the value key and the number or string length. They also cover the one-byte
    // length and up to nine more bytes from widening it.
    out.resize(start + 64 + name.size() + (text != nullptr ? text->size() : 0));
    EventWireWriter writer{out.data() + start};
    writer.varint(paramsKey);
    // The parameter message goes behind a one-byte length, widened afterwards
    // in the rare case it is 128 bytes or more.
    std::uint8_t* length = writer.at++;
    writer.text(nameKey, name);
    if (value.isDouble()) {
      std::uint64_t bits = 0;
      const double number = value.doubleValue();
      std::memcpy(&bits, &number, sizeof bits);
      writer.fixed64(doubleKey, bits);
    } else if (value.isInt64()) {
      writer.varint(intKey);
      writer.varint(static_cast<std::uint64_t>(value.int64Value()));
    } else if (text != nullptr) {
      writer.text(stringKey, *text);
    }
    const auto bodySize = static_cast<std::size_t>(writer.at - (length + 1));
    if (bodySize < 0x80) {
      *length = static_cast<std::uint8_t>(bodySize);
    } else {
      // For a 200-byte body the varint is 0xC8 0x01, so extra is 1: the body moves one byte right
      // and both length bytes go where the single byte was.
      std::uint8_t prefix[10];
      EventWireWriter prefixWriter{prefix};
      prefixWriter.varint(bodySize);
      const auto extra = static_cast<std::size_t>(prefixWriter.at - prefix) - 1;
      std::memmove(length + 1 + extra, length + 1, bodySize);
      std::memcpy(length, prefix, extra + 1);
      writer.at += extra;
    }
    // Trims the buffer back to the bytes actually written, dropping unused reserve.
    out.resize(static_cast<std::size_t>(writer.at - out.data()));
  });
  if (withName) {
    wire::NANOAppendLengthDelimitedField(
        out, eventFields[mf::kEventName].tag,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name_.data()), name_.size()));
  }
  // The milliseconds are cast to uint64, so a negative timestamp encodes as a ten-byte varint,
  // like any negative int64 field.
  wire::NANOAppendVarintField(out, eventFields[mf::kEventTimestamp].tag,
                              static_cast<std::uint64_t>(APMMillisecondsFromSeconds(timestamp_)));
  const double previous = previousTimestamp.value_or(previousTimestamp_);
  if (previous > DBL_EPSILON) {
    wire::NANOAppendVarintField(out, eventFields[mf::kEventPreviousTimestamp].tag,
                                static_cast<std::uint64_t>(APMMillisecondsFromSeconds(previous)));
  }
}

APMEventRef APMEvent::initWithEventProto(const wire::RIDUZEvent* proto) {
  if (proto == nullptr) return nullptr;
  // A missing name becomes empty text. Name, origin and parameters are all checked again by
  // initWithOrigin at the end, which may return nullptr.
  const std::string name = wire::NANOGetString(proto, mf::kEventName).value_or("");
  const std::int64_t timestamp = wire::NANOGetInt64(proto, mf::kEventTimestamp);
  const std::int64_t previousTimestamp = wire::NANOGetInt64(proto, mf::kEventPreviousTimestamp);
  const auto items = wire::NANOGetArray(proto, mf::kEventParams, &wire::RIDUZEventParam::type());
  std::string origin;
  fnd::Dict parameters;
  for (const fnd::Value& item : items.value_or(fnd::Array{})) {
    const auto param = item.object<wire::RIDUZEventParam>();
    if (!param) continue;
    const auto paramName = wire::NANOGetString(param.get(), mf::kParamName);
    if (!paramName) {
      eventMonitor().logWithLevel(kAPMLogErrorMonitored, 15000, "Ignoring parameter. Parameter name is nil. Event name", fnd::Value(name));
      continue;
    }
    // "_o" is pulled out as the origin, and initWithOrigin writes it back later. An "_o" without a
    // string fails the whole conversion with 15001.
    if (*paramName == "_o") {
      const auto text = wire::NANOGetString(param.get(), mf::kParamString);
      if (!text) {
        eventMonitor().logWithLevel(kAPMLogErrorMonitored, 15001,
                               "Cannot create an event from event proto. Origin parameter is not a string. Event name",
                               fnd::Value(name));
        return nullptr;
      }
      origin = *text;
      continue;
    }
    APMValueRef value;
    // The type is chosen by which field is present: string first, then int64, then double. A
    // parameter with none of these is logged with 15002 and skipped.
    if (wire::NANOHasField(param.get(), mf::kParamString)) {
      value = APMValue::initWithString(fnd::Value(wire::NANOGetString(param.get(), mf::kParamString).value_or("")));
    } else if (wire::NANOHasField(param.get(), mf::kParamInt64)) {
      value = APMValue::initWithInt64(wire::NANOGetInt64(param.get(), mf::kParamInt64));
    } else if (wire::NANOHasField(param.get(), mf::kParamDouble)) {
      value = APMValue::initWithDouble(wire::NANOGetDouble(param.get(), mf::kParamDouble));
    }
    if (!value) {
      eventMonitor().logWithLevel(
          kAPMLogWarningMonitored, 15002,
          "Unknown event parameter type from converting an event proto into APMEvent instance. Event param name",
          fnd::Value(APMPublicParameterNameDescription(fnd::Value(*paramName))));
      continue;
    }
    parameters.set(*paramName, APMValueObject(value));
  }
  // Milliseconds become seconds: 1500 ms is 1.5 s. A proto with no "_o" gets an empty origin,
  // which is left to the origin checks.
  return initWithOrigin(origin, false, name, static_cast<double>(timestamp) / 1000.0,
                        static_cast<double>(previousTimestamp) / 1000.0, parameters);
}

bool APMEvent::isValidParameterKey(const fnd::Value& key, bool isPublicEvent, fnd::Dict* errorParameters) {
  std::int64_t failure = 0;
  // The public check runs only for public events, and the internal check follows it. The failure
  // code of the last check that ran picks the error.
  bool valid = !isPublicEvent || APMDataTypeValidator::isValidPublicEventParameterName(key, &failure);
  if (valid) valid = APMDataTypeValidator::isValidInternalEventParameterName(key, &failure);
  if (valid) return true;
  // Only the first bad key adds error entries, because once "_err" exists later failures stay
  // silent. A failure of kAPMValidatorNoFailure adds none either.
  if (failure != kAPMValidatorNoFailure && errorParameters != nullptr && !errorParameters->contains("_err")) {
    // A non-string key is shown by its class name. A shown name over 40 code points is also passed
    // whole as the last argument.
    const fnd::Value shown = key.is_string() ? key : fnd::Value(APMClassName(key));
    const bool longName = static_cast<std::int64_t>(APMCodePointLength(*shown.string())) > kMaxShownNameLength;
    APMAddErrorParameters(*errorParameters,
                          failure == kAPMValidatorReserved ? kAPMErrorParameterNameIsReserved
                                                           : kAPMErrorInvalidParameterName,
                          shown, kMaxShownNameLength, longName ? shown : fnd::Value());
  }
  return false;
}

std::optional<fnd::Dict> APMEvent::normalizedParametersForParameters(const fnd::Dict& parameters, bool isPublicEvent) {
  // nullopt makes initWithOrigin keep its empty dictionary; any non-empty input yields a
  // dictionary, possibly holding only error entries.
  if (parameters.empty()) return std::nullopt;
  std::vector<std::string> removed;
  fnd::Dict extra;
  for (const auto& [key, object] : parameters) {
    // removed lists keys to leave out. extra collects error entries and converted values, which
    // override originals in the merge below.
    if (!isValidParameterKey(fnd::Value(key), isPublicEvent, &extra)) {
      removed.push_back(key);
      continue;
    }
    const APMValueRef value = APMValue::valueFromObject(object);
    if (!value) {
      removed.push_back(key);
      eventMonitor().logWithLevel(kAPMLogWarningMonitored, 16000, "Event parameter value must be of type NSString or NSNumber. Type",
                             fnd::Value(APMClassName(object)));
      continue;
    }
    const fnd::Value valueObject = APMValueObject(value);
    std::int64_t failure = 0;
    // Public events test the value against the public rules first; a failure there refuses the key
    // before the internal rule is tried.
    bool refused = isPublicEvent && !APMDataTypeValidator::isValidPublicEventParameterValue(valueObject, &failure);
    bool keptTrimmed = false;
    if (!refused) {
      // "_ev" skips the internal value check. A text over 256 code points that is not already
      // trimmed goes to APMAddErrorValueParameters instead of being refused.
      if (key == "_ev") {
        const auto text = value->stringValue();
        if (text && static_cast<std::int64_t>(APMCodePointLength(*text)) > kMaxShownValueLength &&
            !isAlreadyTrimmed(*text)) {
          keptTrimmed = !extra.contains("_ev") && !extra.contains("_el");
          APMAddErrorValueParameters(extra, fnd::Value(*text), kMaxShownValueLength, fnd::Value(*text));
        }
      } else {
        refused = !APMDataTypeValidator::isValidInternalEventParameterValue(valueObject, &failure);
      }
    }
    if (refused) {
      removed.push_back(key);
      // Only a too-long value adds error entries, and only while no "_err" exists; other refusals
      // just drop the key.
      if (failure == kAPMValidatorTooLong && !extra.contains("_err")) {
        const auto text = value->stringValue();
        APMAddErrorParameters(extra, kAPMErrorInvalidParameterValue, fnd::Value(key), kMaxShownNameLength,
                              text ? fnd::Value(*text) : fnd::Value());
      }
      continue;
    }
    // A value that was not already an APMValue is stored converted in extra and replaces the
    // original in the merge. When keptTrimmed is set, it is not added.
    if (!APMValueFrom(object) && !keptTrimmed) extra.set(key, valueObject);
  }

  fnd::Dict result;
  // If every key was removed, only extra survives. With nothing removed and nothing extra, the
  // input is copied unchanged. Otherwise the kept originals are merged and extra overwrites
  // matching keys.
  if (removed.size() == parameters.size()) {
    result = std::move(extra);
  } else if (removed.empty() && extra.empty()) {
    result = parameters;
  } else {
    for (const auto& [key, object] : parameters) {
      if (std::find(removed.begin(), removed.end(), key) == removed.end()) result.set(key, object);
    }
    for (const auto& [key, object] : extra) result.set(key, object);
  }

  std::size_t publicCount = 0;
  for (const auto& [key, object] : result) publicCount += APMIsPublicName(fnd::Value(key)) ? 1 : 0;
  // Over the cap, public keys are dropped from the end of their sorted order; with 27 public
  // names, the two that sort last go. Then the error code is set and an error logged.
  if (publicCount > kMaxPublicParameters) {
    std::vector<std::string> keys = result.keys();
    std::sort(keys.begin(), keys.end());
    for (auto it = keys.rbegin(); it != keys.rend() && publicCount > kMaxPublicParameters; ++it) {
      if (APMIsPublicName(fnd::Value(*it))) {
        result.erase(*it);
        --publicCount;
      }
    }
    APMSetErrorCodeParameter(result, kAPMErrorParameterLimitReached);
    eventMonitor().logWithLevel(kAPMLogErrorMonitored, 16001,
                           "Event cannot contain more than " + std::to_string(kMaxPublicParameters) + " parameters");
  }
  return result;
}

}  // namespace analytics
