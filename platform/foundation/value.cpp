// Dict and Value: look-ups, numeric comparison across kinds, and the printed
// description; hex and base64 coding.
#include "platform/foundation/value.h"

#include "platform/dispatch/clock.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace platform::foundation {

// ---- Dict -------------------------------------------------------------------

Dict::Dict(std::initializer_list<Entry> entries) {
  // Goes through set(), so a repeated key replaces the earlier value but keeps the position where
  // the key first appeared.
  for (const auto& e : entries) set(e.first, e.second);
}

// Linear scan in insertion order; the first matching entry wins.
const Value* Dict::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dict::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// A missing key yields the shared null value, so the returned reference stays valid for the life
// of the process.
const Value& Dict::get(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value::null_value();
}

// An existing key is overwritten in place and keeps its position; a new key goes to the end.
Value& Dict::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return entries_.emplace_back(std::move(key), std::move(value)).second;
}

// Does not look for the key, so duplicates can arise; find, get, set and erase then reach only the
// first of them.
Value& Dict::append(std::string key, Value value) {
  return entries_.emplace_back(std::move(key), std::move(value)).second;
}

// Removes only the first entry with this key.
bool Dict::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> Dict::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Ignores order: sizes must match, and each key of `a` must be found in `b` with an equal value.
bool operator==(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// ---- Value ------------------------------------------------------------------

const Value& Value::null_value() {
  // Never destroyed: pool threads may still read it while the process exits.
  static const Value* const null = new Value();
  return *null;
}

std::optional<bool> Value::as_bool() const {
  switch (kind()) {
    case Kind::boolean: return std::get<bool>(v_);
    case Kind::integer: return std::get<std::int64_t>(v_) != 0;
    // NaN compares unequal to 0.0, so a NaN real counts as true.
    case Kind::real: return std::get<double>(v_) != 0.0;
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> Value::as_int() const {
  switch (kind()) {
    case Kind::boolean: return std::get<bool>(v_) ? 1 : 0;
    case Kind::integer: return std::get<std::int64_t>(v_);
    case Kind::real: {
      double d = std::get<double>(v_);
      // NaN maps to 0 and out-of-range reals clamp to the int64 limits. The upper literal rounds
      // to 2^63 as a double, so 2^63 and above clamp. Other values truncate toward zero, e.g. -2.7
      // gives -2.
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<double> Value::as_double() const {
  switch (kind()) {
    case Kind::boolean: return std::get<bool>(v_) ? 1.0 : 0.0;
    // Integers beyond 2^53 in magnitude may round, e.g. 2^53 + 1 becomes 2^53.
    case Kind::integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::real: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

const Opaque* Value::opaque_of(const std::type_info& type) const {
  const Opaque* o = opaque();
  // Returns the payload only when its stored type tag matches `type` exactly. Otherwise it returns
  // null, as it also does for non-objects.
  return o && o->type == std::type_index(type) ? o : nullptr;
}

const Value& Value::operator[](std::string_view key) const {
  if (const Dict* d = dict()) return d->get(key);
  return null_value();
}

const Value& Value::operator[](std::size_t index) const {
  // Gives the null value for a non-array or an index past the end.
  if (const Array* a = array(); a && index < a->size()) return (*a)[index];
  return null_value();
}

namespace {

// Exact numeric equality across integer and real, as number objects compare.
bool numbers_equal(const Value& a, const Value& b) {
  // An integer against a real compares exactly. The real must be finite, whole and within [-2^63,
  // 2^63) before conversion. So the real 2^63 never equals INT64_MAX, even though INT64_MAX
  // converts to that same double.
  if (a.is_real() || b.is_real()) {
    // Plain IEEE comparison: NaN never equals NaN, and 0.0 equals -0.0.
    if (a.is_real() && b.is_real()) return *a.as_double() == *b.as_double();
    const Value& r = a.is_real() ? a : b;
    const Value& i = a.is_real() ? b : a;
    double d = *r.as_double();
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(d) == *i.as_int();
  }
  return *a.as_int() == *b.as_int();
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Numbers are compared before kinds, so integer 3 equals real 3.0.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::null: return true;
    case Value::Kind::string: return *a.string() == *b.string();
    case Value::Kind::data: return *a.data() == *b.data();
    case Value::Kind::date: return *a.date() == *b.date();
    case Value::Kind::array: return *a.array() == *b.array();
    case Value::Kind::dict: return *a.dict() == *b.dict();
    // Objects are equal only when they hold the same pointer.
    case Value::Kind::object: return a.opaque()->ptr == b.opaque()->ptr;
    default: return false;
  }
}

// ---- text helpers -----------------------------------------------------------

std::string pointer_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

std::string format_real(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Zero keeps its sign in the text, so -0.0 prints as "-0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // to_chars without a precision writes the shortest text that reads back to the same double, e.g.
  // 0.1 gives "0.1".
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Skips spaces and angle brackets, so data_description text such as "<dead beef>" parses back to 4
// bytes. An odd digit count, any other character or an empty result gives nullopt.
std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '<' || c == '>') continue;
    int v = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                       : -1;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0 || out.empty()) return std::nullopt;
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string data_description(std::span<const std::uint8_t> bytes) {
  std::string out = "<";
  // Groups of four bytes are separated by spaces, e.g. bytes 01 to 05 give "<01020304 05>"; no
  // bytes give "<>".
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    if (i) out.push_back(' ');
    out += hex_lower(bytes.subspan(i, std::min<std::size_t>(4, bytes.size() - i)));
  }
  out.push_back('>');
  return out;
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters; the one or two bytes left over are
  // handled after the loop.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], kB64[n & 63]};
  }
  if (std::size_t rest = bytes.size() - i; rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], '=', '='};
  } else if (rest == 2) {
    // Example "Ma": n = 0x4D6100, whose six-bit indices are 19, 22 and 4, so the output is "TWE=".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], '='};
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Input must be padded to a multiple of 4 and holds no whitespace.
  if (text.size() % 4 != 0) return std::nullopt;
  auto index = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and nothing after it.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
        // A pad still shifts in six zero bits, so the group stays 24 bits wide. One pad then drops
        // the last byte, and two pads drop the last two.
        n <<= 6;
        continue;
      }
      // Once padding has started, a data character fails, e.g. "ab=c".
      if (pad) return std::nullopt;
      int v = index(c);
      if (v < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 0xff));
  }
  return out;
}

// ---- description ------------------------------------------------------------

namespace {

// Bytes of 0x80 and above count as plain, so UTF-8 text stays unquoted. The empty string is always
// quoted, as "".
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
                 c == '/' || c == ':' || c == '.' || c == '-' || c >= 0x80;
    if (!plain) return true;
  }
  return false;
}

std::string quoted_text(std::string_view s) {
  if (!needs_quotes(s)) return std::string(s);
  std::string out = "\"";
  // Only the quote, backslash, newline, tab and carriage return are escaped; other bytes are
  // copied raw.
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string date_text(const Date& d) {
  // Flooring keeps times before 1970 from rounding toward zero, e.g. -0.5 becomes -1, which prints
  // as 1969-12-31 23:59:59 +0000.
  double secs = std::floor(d.since_1970);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

void describe_into(const Value& v, std::string& out, int level, bool nested);

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

// `level` is the nesting depth, four spaces per level. `nested` is true for array elements and
// dictionary values, so quoting applies only there; a top-level string prints raw.
void describe_into(const Value& v, std::string& out, int level, bool nested) {
  switch (v.kind()) {
    // Inside containers, descriptions that need quoting (null's "<null>", a
    // date, an object's "<Name: 0x...>") are quoted like strings.
    case Value::Kind::null: out += nested ? quoted_text("<null>") : "<null>"; return;
    // Booleans print as 1 and 0.
    case Value::Kind::boolean: out += *v.as_bool() ? "1" : "0"; return;
    case Value::Kind::integer: out += std::to_string(*v.as_int()); return;
    case Value::Kind::real: out += format_real(*v.as_double()); return;
    case Value::Kind::string: out += nested ? quoted_text(*v.string()) : *v.string(); return;
    case Value::Kind::data: out += data_description(*v.data()); return;
    case Value::Kind::date: out += nested ? quoted_text(date_text(*v.date())) : date_text(*v.date()); return;
    case Value::Kind::object: {
      const Opaque* o = v.opaque();
      std::string text = o->describe ? o->describe(o->ptr.get())
                                     : "<" + std::string(o->class_name) + ": " + pointer_text(o->ptr.get()) + ">";
      out += nested ? quoted_text(text) : text;
      return;
    }
    case Value::Kind::array: {
      // Each element goes on its own line, one level deeper, with commas between elements. For
      // example, [1, "a b"] at level 0 gives "(\n    1,\n    \"a b\"\n)".
      out += "(\n";
      const Array& a = *v.array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        indent(out, level + 1);
        describe_into(a[i], out, level + 1, true);
        if (i + 1 < a.size()) out += ",";
        out += "\n";
      }
      indent(out, level);
      out += ")";
      return;
    }
    case Value::Kind::dict: {
      out += "{\n";
      // Entries appear in insertion order. Keys always go through quoted_text, and every entry,
      // the last included, ends with ";".
      for (const auto& [key, value] : *v.dict()) {
        indent(out, level + 1);
        out += quoted_text(key);
        out += " = ";
        describe_into(value, out, level + 1, true);
        out += ";\n";
      }
      indent(out, level);
      out += "}";
      return;
    }
  }
}

}  // namespace

std::string describe(const Value& value) {
  std::string out;
  // Starts at depth 0 with nested false, so a bare string, date or null is written unquoted.
  describe_into(value, out, 0, false);
  return out;
}

}  // namespace platform::foundation

namespace platform::foundation {
// The process clock, so a test's ManualClock controls it.
Date Date::now() { return Date{dispatch::Clock::current().now_since_1970()}; }
}  // namespace platform::foundation
