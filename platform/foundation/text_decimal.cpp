// Decimal: a sign, up to 38 significant digits and a power-of-ten exponent.

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "platform/foundation/text.h"

namespace platform::foundation::text {

namespace {

// Canonical mantissas never exceed this many digits; normalize rounds off anything longer, half
// up.
constexpr std::size_t max_digits = 38;
// Exponents below this are raised to it by rounding off low digits. Exponents above max_exponent
// are still accepted while the mantissa has room to take the excess back as trailing zeros.
constexpr int min_exponent = -128;
constexpr int max_exponent = 127;

// Each thread keeps its own cache of separators, keyed by locale name. The returned reference
// stays valid because map nodes do not move and entries are never erased. If ICU fails or returns
// an empty symbol, "." is used.
const std::string& decimal_separator(std::string_view locale) {
  thread_local std::map<std::string, std::string, std::less<>> separators;
  auto it = separators.find(locale);
  if (it != separators.end()) return it->second;
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(icu::Locale(std::string(locale).c_str()), status);
  std::string separator = ".";
  if (U_SUCCESS(status)) {
    separator.clear();
    symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(separator);
    if (separator.empty()) separator = ".";
  }
  return separators.emplace(std::string(locale), std::move(separator)).first->second;
}

// Drops `count` low digits, rounding half up; dropping them all leaves zero.
void drop_low_digits(std::string& digits, int& exponent, std::size_t count) {
  if (count == 0) return;
  if (count > digits.size()) {
    digits.clear();
    return;
  }
  // Only the most significant dropped digit decides rounding. For example, "1249" dropping 2 looks
  // at '4' and gives "12", while "1250" gives "13".
  bool round_up = digits[digits.size() - count] >= '5';
  digits.resize(digits.size() - count);
  exponent += static_cast<int>(count);
  // A carry can lengthen the mantissa: "9996" dropping 1 gives "999", which carries to "000", then
  // gets a leading '1' for "1000". When count equals the size, a leading digit of 5 or more still
  // yields "1".
  if (round_up) {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
}

// Each removed zero moves one power of ten into the exponent, so "1200" with exponent 0 becomes
// "12" with exponent 2.
void strip_trailing_zeros(std::string& digits, int& exponent) {
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
}

// Brings raw digits into canonical form; false on overflow.
bool normalize(std::string& digits, int& exponent) {
  // The canonical form has no leading or trailing zeros, at most 38 digits, and an exponent of at
  // least min_exponent. Zero is an empty mantissa with exponent 0.
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    digits.clear();
    exponent = 0;
    return true;
  }
  digits.erase(0, first);
  strip_trailing_zeros(digits, exponent);
  if (digits.size() > max_digits) {
    drop_low_digits(digits, exponent, digits.size() - max_digits);
    if (digits.size() > max_digits) drop_low_digits(digits, exponent, 1);   // carry made a 39th digit
    strip_trailing_zeros(digits, exponent);
  }
  // The exponent is lifted to the minimum by rounding. For example, "123" with exponent -130 drops
  // 2 digits and becomes "1" with exponent -128. When every digit is dropped, the value becomes
  // zero.
  if (exponent < min_exponent) {
    drop_low_digits(digits, exponent, static_cast<std::size_t>(min_exponent - exponent));
    strip_trailing_zeros(digits, exponent);
    if (digits.empty()) exponent = 0;
  }
  // Trailing zeros can be moved back into the mantissa while it has room.
  return digits.empty() || exponent <= max_exponent + static_cast<int>(max_digits - digits.size());
}

}  // namespace

// Unsigned negation gives the magnitude of INT64_MIN (2^63) without signed overflow. At most 19
// digits keeps normalize from rounding.
Decimal::Decimal(std::int64_t value) {
  negative_ = value < 0;
  std::uint64_t magnitude = negative_ ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  digits_ = std::to_string(magnitude);
  normalize(digits_, exponent_);
  // Zero is never stored as negative.
  if (digits_.empty()) negative_ = false;
}

Decimal Decimal::nan() {
  Decimal d;
  d.nan_ = true;
  return d;
}

// The accepted grammar is an optional sign, digits, then the locale's separator and more digits,
// then an optional e/E with an optional sign and at least one digit. The whole text must be
// consumed, so surrounding spaces yield NaN.
Decimal Decimal::parse(std::string_view text, std::string_view locale) {
  const std::string& separator = decimal_separator(locale);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  int exponent = 0;
  std::size_t count = 0;
  auto is_digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  for (; is_digit(i); ++i, ++count) digits += text[i];
  // Every fraction digit lowers the exponent by one: "12.34" becomes digits "1234" with exponent
  // -2. Both ".5" and "5." are accepted.
  if (text.substr(i).starts_with(separator)) {
    i += separator.size();
    for (; is_digit(i); ++i, ++count) {
      digits += text[i];
      --exponent;
    }
  }
  // count covers the digits on both sides of the separator, so a lone sign or separator is NaN.
  if (count == 0) return nan();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (!is_digit(i)) return nan();
    long e = 0;
    // The clamp keeps e inside int range. "1e999999" then overflows in normalize and gives NaN,
    // while "1e-999999" rounds to zero.
    for (; is_digit(i); ++i) e = std::min(e * 10 + (text[i] - '0'), 100000L);
    exponent += static_cast<int>(exp_negative ? -e : e);
  }
  if (i != text.size()) return nan();
  Decimal d;
  if (!normalize(digits, exponent)) return nan();
  d.digits_ = std::move(digits);
  d.exponent_ = exponent;
  // "-0" parses as positive zero.
  d.negative_ = negative && !d.digits_.empty();
  return d;
}

// The output is always positional, never scientific: "12" with exponent 3 prints "12000".
std::string Decimal::text() const {
  if (nan_) return "NaN";
  if (digits_.empty()) return "0";
  std::string out = negative_ ? "-" : "";
  if (exponent_ >= 0) {
    out += digits_;
    out.append(static_cast<std::size_t>(exponent_), '0');
    return out;
  }
  // point is where the decimal point falls within the mantissa. "1234" with exponent -2 gives 2,
  // so "12.34"; "5" with exponent -3 gives -2, so "0.005".
  long point = static_cast<long>(digits_.size()) + exponent_;
  if (point > 0) {
    out += digits_.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits_.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits_;
  }
  return out;
}

double Decimal::to_double() const {
  if (nan_) return std::numeric_limits<double>::quiet_NaN();
  if (digits_.empty()) return 0.0;
  // For example, "15" with exponent -1 becomes "15e-1", and from_chars reads 1.5. The sign is
  // applied afterwards.
  std::string scientific = digits_ + "e" + std::to_string(exponent_);
  double value = 0;
  std::from_chars(scientific.data(), scientific.data() + scientific.size(), value);
  return negative_ ? -value : value;
}

Decimal Decimal::abs() const {
  Decimal d = *this;
  d.negative_ = false;
  return d;
}

// 38 nines at exponent 127 is the largest magnitude normalize accepts, since its top digit sits at
// position 165.
Decimal Decimal::max() {
  Decimal d;
  d.digits_.assign(max_digits, '9');
  d.exponent_ = max_exponent;
  return d;
}

Decimal Decimal::scaled_by_power_of_ten(int power) const {
  if (nan_ || digits_.empty()) return *this;
  // Far beyond either end: no rounding or carry can bring it back.
  long exponent = static_cast<long>(exponent_) + power;
  // The arithmetic is done in long so that a large power cannot overflow int. The clamp below
  // keeps the int cast in range, and such values still round to zero in normalize.
  if (exponent > 2L * (max_exponent + static_cast<long>(max_digits))) return nan();
  exponent = std::max(exponent, 2L * (min_exponent - static_cast<long>(max_digits)));
  std::string digits = digits_;
  int e = static_cast<int>(exponent);
  if (!normalize(digits, e)) return nan();
  Decimal d;
  d.digits_ = std::move(digits);
  d.exponent_ = e;
  d.negative_ = negative_ && !d.digits_.empty();
  return d;
}

// Reports the value only when it is an integer that fits std::int64_t.
std::optional<std::int64_t> Decimal::exact_integer() const {
  if (nan_) return std::nullopt;
  if (digits_.empty()) return 0;
  if (exponent_ < 0) return std::nullopt;   // canonical digits carry no trailing zeros: a fraction
  // int64 holds at most 19 digits, and any 19-digit magnitude fits in uint64.
  if (digits_.size() + static_cast<std::size_t>(exponent_) > 19) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : digits_) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  for (int i = 0; i < exponent_; ++i) magnitude *= 10;   // at most 19 digits: no wrap
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative_) {
    // A negative value may reach 2^63, which becomes INT64_MIN through unsigned negation.
    if (magnitude > limit + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// NaN is unordered with every value, including another NaN. Zero is never negative, so it falls
// into the same-sign path against positive values.
std::partial_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.nan_ || b.nan_) return std::partial_ordering::unordered;
  if (a.negative_ != b.negative_) return a.negative_ ? std::partial_ordering::less : std::partial_ordering::greater;
  // Same sign: compare magnitudes, then flip for negatives.
  auto magnitude = [&]() -> std::strong_ordering {
    // Zero compares below any nonzero magnitude.
    if (a.digits_.empty() || b.digits_.empty()) return !a.digits_.empty() <=> !b.digits_.empty();
    // top is the position just above the leading digit. For "12" with exponent 1 (120) and "5"
    // with exponent 2 (500), both are 3. Comparing "12" with "5" then correctly reports 120 < 500.
    long top_a = static_cast<long>(a.digits_.size()) + a.exponent_;
    long top_b = static_cast<long>(b.digits_.size()) + b.exponent_;
    if (top_a != top_b) return top_a <=> top_b;
    int c = a.digits_.compare(b.digits_);   // aligned at the top digit; a prefix is the smaller
    return c <=> 0;
  }();
  // Between negatives, the larger magnitude is the smaller value.
  if (a.negative_) return 0 <=> magnitude;
  return magnitude;
}

}  // namespace platform::foundation::text
