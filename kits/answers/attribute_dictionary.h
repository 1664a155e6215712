#pragma once
// The attribute map of an answers event: validation and normalisation of
// every attribute (count, key and value types, length cut, booleans, prices
// as decimal micros), and the decimal number object attributes may hold.
// No shared state; a map belongs to the thread that builds it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/text.h"
#include "platform/foundation/value.h"

namespace platform::foundation {
// A decimal number object inside a Value ("NSDecimalNumber").
template <>
struct ObjectTraits<text::Decimal> {
  static constexpr std::string_view class_name = "NSDecimalNumber";
  static std::string describe(const text::Decimal& d) { return d.text(); }
};
}  // namespace platform::foundation

namespace kits {

// A Value holding a decimal number object.
platform::foundation::Value ANSDecimalValue(const platform::foundation::text::Decimal& decimal);
// The decimal number a Value holds, or nullopt when it holds none.
std::optional<platform::foundation::text::Decimal> ANSDecimalFromValue(const platform::foundation::Value& value);

// The length of UTF-8 text in UTF-16 units (characters above U+FFFF count 2).
std::size_t ANSUTF16Length(std::string_view text);
// The first `limit` UTF-16 units of the text; when the cut would split a
// surrogate pair, the character is left out whole (one unit fewer).
std::string ANSTruncateToUTF16Units(std::string_view text, std::size_t limit);

inline constexpr std::size_t kANSMaximumAttributeCount = 20;    // refused when the map holds more
inline constexpr std::size_t kANSMaximumAttributeLength = 100;  // UTF-16 units of keys and strings

class ANSAttributeDictionary {
 public:
  ANSAttributeDictionary() = default;
  // Every pair offered to addAttribute in the dictionary's order.
  explicit ANSAttributeDictionary(const platform::foundation::Dict& dictionary);

  // Null values or keys are ignored. Refusals print their console line.
  void addAttribute(const platform::foundation::Value& value, const platform::foundation::Value& key);
  // "true"/"false" by the value's boolean reading; a null value stores nothing.
  void addBooleanAttribute(const platform::foundation::Value& value, const platform::foundation::Value& key);
  // The price (a decimal number object) as decimal micros.
  void addPriceAttribute(const platform::foundation::Value& price, const platform::foundation::Value& key);

  // The stored map (the raw dictionary itself).
  const platform::foundation::Dict& dictionaryRepresentation() const& { return raw_; }
  platform::foundation::Dict dictionaryRepresentation() && { return std::move(raw_); }
  std::string description() const;

  // The normalisation steps, exposed as the map uses them.
  static bool validAttributeValue(const platform::foundation::Value& value);
  static platform::foundation::Value serializeAttributeValue(const platform::foundation::Value& value);
  static std::string truncateString(std::string_view text);
  static platform::foundation::Value serializeSuccess(const platform::foundation::Value& success);
  static platform::foundation::Value serializePriceToMicros(const platform::foundation::Value& price);
  // Null for the decimal NaN and for a non-finite double; any other number unchanged.
  static platform::foundation::Value serializeNumber(const platform::foundation::Value& number);

 private:
  platform::foundation::Dict raw_;
};

}  // namespace kits
