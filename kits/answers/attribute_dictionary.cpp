// The answers attribute map: the refusal order, the UTF-16 length cut and
// the decimal micros of prices.
#include "kits/answers/attribute_dictionary.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/foundation/console.h"
#include "platform/foundation/text_utf8.h"

namespace kits {

namespace fd = platform::foundation;
using fd::text::Decimal;

namespace {

// Every refusal and truncation notice in this file goes through here as one console line.
void answers_attr_console(const std::string& line) { fd::console::log_line(line); }

// Builds the "key:value" text that ends each refusal line, from the printed form of each side.
std::string answers_attr_entry(const fd::Value& key, const fd::Value& value) {
  return fd::describe(key) + ":" + fd::describe(value);
}

// A number or decimal object read as a decimal, for the price comparison.
std::optional<Decimal> answers_attr_decimal(const fd::Value& value) {
  if (auto d = ANSDecimalFromValue(value)) return d;
  if (value.is_integer() || value.is_bool()) return Decimal(*value.as_int());
  if (value.is_real()) {
    double v = *value.as_double();
    if (!std::isfinite(v)) return Decimal::nan();
    // A finite double is parsed from its printed text, not converted from its binary value, so the
    // decimal follows what the double prints as.
    return Decimal::parse(fd::describe(fd::Value(v)));
  }
  return std::nullopt;
}

}  // namespace

fd::Value ANSDecimalValue(const Decimal& decimal) { return fd::Value::object(std::make_shared<Decimal>(decimal)); }

std::optional<Decimal> ANSDecimalFromValue(const fd::Value& value) {
  if (auto d = value.object<Decimal>()) return *d;
  return std::nullopt;
}

std::size_t ANSUTF16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    // A malformed sequence consumes one byte and counts as U+FFFD, one unit, so the loop always
    // advances. Example: "a" followed by an emoji above U+FFFF gives 1 + 2 = 3 units.
    if (!fd::detail::utf8_next(text, i, cp, len)) cp = 0xFFFD, len = 1;
    units += cp > 0xFFFF ? 2 : 1;
    i += len;
  }
  return units;
}

std::string ANSTruncateToUTF16Units(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!fd::detail::utf8_next(text, i, cp, len)) cp = 0xFFFD, len = 1;
    std::size_t width = cp > 0xFFFF ? 2 : 1;
    // Example with limit 3 on "ab" plus an emoji: a and b reach 2 units, the emoji would make 4,
    // so the loop stops and "ab" (2 units) is returned.
    if (units + width > limit) break;   // a pair across the cut goes whole
    units += width;
    i += len;
  }
  // The result is a byte prefix that ends on a character boundary, since `i` only moves by whole
  // sequences.
  return std::string(text.substr(0, i));
}

ANSAttributeDictionary::ANSAttributeDictionary(const fd::Dict& dictionary) {
  // At most 21 entries can be stored, because addAttribute refuses only once the map already holds
  // more than 20.
  raw_.reserve(std::min(dictionary.size(), kANSMaximumAttributeCount + 1));
  for (const auto& [key, value] : dictionary) addAttribute(value, fd::Value(key));
}

void ANSAttributeDictionary::addAttribute(const fd::Value& value, const fd::Value& key) {
  // A null key or value is dropped without a console line.
  if (value.is_null() || key.is_null()) return;
  // The checks run in a fixed order: count, then key type, then value type. The count test comes
  // first, so with 21 entries even a replacement of an existing key is refused.
  if (raw_.size() > kANSMaximumAttributeCount) {
    answers_attr_console("[Zideved] Maximum number of Event attributes exceeded. Ignoring entry " +
                         answers_attr_entry(key, value));
    return;
  }
  if (!key.is_string()) {
    answers_attr_console("[Zideved] Event attribute keys must be of type NSString. Ignoring entry " +
                         answers_attr_entry(key, value));
    return;
  }
  if (!validAttributeValue(value)) {
    answers_attr_console("[Zideved] Event attribute values must be of type NSString or NSNumber. Ignoring entry " +
                         answers_attr_entry(key, value));
    return;
  }
  fd::Value normalised = serializeAttributeValue(value);
  // The key is cut to 100 units, so two long keys that share their first 100 units land on the
  // same entry and the later one wins.
  std::string stored_key = truncateString(*key.string());
  // A value that normalises to null (a decimal NaN or a non-finite double) removes any earlier
  // entry under the key instead of storing null.
  if (normalised.is_null()) {
    raw_.erase(stored_key);
  } else {
    raw_.set(std::move(stored_key), std::move(normalised));
  }
}

void ANSAttributeDictionary::addBooleanAttribute(const fd::Value& value, const fd::Value& key) {
  fd::Value serialized = serializeSuccess(value);
  // A non-string key is passed on unchanged, so addAttribute refuses it with its key-type line.
  addAttribute(serialized, key.is_string() ? fd::Value(truncateString(*key.string())) : key);
}

void ANSAttributeDictionary::addPriceAttribute(const fd::Value& price, const fd::Value& key) {
  // An unreadable or too-large price becomes null, which addAttribute then drops; only the
  // too-large case prints its own line.
  fd::Value micros = serializePriceToMicros(price);
  addAttribute(micros, key.is_string() ? fd::Value(truncateString(*key.string())) : key);
}

std::string ANSAttributeDictionary::description() const { return fd::describe(fd::Value(raw_)); }

bool ANSAttributeDictionary::validAttributeValue(const fd::Value& value) {
  // A decimal number object counts as a valid value even though it is an object, not a plain
  // number.
  return value.is_string() || value.is_number() || ANSDecimalFromValue(value).has_value();
}

fd::Value ANSAttributeDictionary::serializeAttributeValue(const fd::Value& value) {
  if (value.is_string()) return fd::Value(truncateString(*value.string()));
  return serializeNumber(value);
}

std::string ANSAttributeDictionary::truncateString(std::string_view text) {
  if (ANSUTF16Length(text) <= kANSMaximumAttributeLength) return std::string(text);
  answers_attr_console("[Zideved] Maximum length for an Event attributes exceeded. Truncating to " +
                       std::to_string(kANSMaximumAttributeLength) + " characters.");
  return ANSTruncateToUTF16Units(text, kANSMaximumAttributeLength);
}

fd::Value ANSAttributeDictionary::serializeSuccess(const fd::Value& success) {
  if (success.is_null()) return {};
  // A value with no boolean reading serialises as "false".
  return fd::Value(success.as_bool().value_or(false) ? "true" : "false");
}

fd::Value ANSAttributeDictionary::serializePriceToMicros(const fd::Value& price) {
  if (price.is_null()) return {};
  std::optional<Decimal> decimal = answers_attr_decimal(price);
  if (!decimal) return {};
  // Capping at the decimal maximum divided by 10^6 keeps the ×10^6 scaling below from overflowing;
  // the cap is computed once.
  static const Decimal largest_price = Decimal::max().scaled_by_power_of_ten(-6);
  if (*decimal > largest_price) {
    answers_attr_console("[Zideved] Maximum value for a price attribute exceeded. Ignoring price attribute with value: " +
                         fd::describe(price));
    return {};
  }
  // Example: a price of 9.99 is stored as the decimal 9990000.
  return ANSDecimalValue(decimal->scaled_by_power_of_ten(6));
}

fd::Value ANSAttributeDictionary::serializeNumber(const fd::Value& number) {
  if (auto d = ANSDecimalFromValue(number)) return d->is_nan() ? fd::Value() : number;
  // A non-finite double cannot be written as JSON: dropped like the decimal NaN.
  if (number.is_real() && !std::isfinite(*number.as_double())) return {};
  return number;
}

}  // namespace kits
