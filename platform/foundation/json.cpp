// JSON reading through nlohmann's ordered_json with a nesting check first,
// and our own writer with its fixed escapes, number forms and layout.
#include "platform/foundation/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/utf8_check.h"

namespace platform::foundation::json {

namespace {

using ordered_json = nlohmann::ordered_json;

// Every parse failure uses this one domain and code, so callers can tell failures apart only by
// the debug-description text.
Error read_error(std::string text) {
  return Error(std::string(cocoa_error::domain), cocoa_error::json_invalid,
               Dict{{std::string(key_debug_description), Value(std::move(text))}});
}

// Write failures have the same layout but the property_list_write_invalid code.
Error write_error(std::string text) {
  return Error(std::string(cocoa_error::domain), cocoa_error::property_list_write_invalid,
               Dict{{std::string(key_debug_description), Value(std::move(text))}});
}

// Deepest array/object nesting of the text, counted outside strings. Stops
// counting once past the limit.
bool nesting_within_limit(std::span<const std::uint8_t> bytes) {
  // depth counts brackets outside strings; a backslash skips the next byte, so an escaped quote
  // doesn't end a string. For example, ["[["] reaches depth 1. Unbalanced closers like ]]] only
  // drive depth negative; the parser rejects such text later.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint8_t c = bytes[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns at the first bracket past max_depth, so text nested deeper never reaches the
      // parser.
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Builds the Value straight from the parser's events. A repeated key keeps
// its first position and takes the last value (Dict::set). The containers
// still open sit on the stack; none of them grows while a child is open, so
// the pointers stay valid.
class Builder {
 public:
  using string_t = ordered_json::string_t;

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(std::int64_t i) { return put(Value(i)); }
  // Non-negative integers up to INT64_MAX stay integers; larger ones, e.g. 18446744073709551615,
  // become doubles and may lose precision.
  bool number_unsigned(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return put(Value(static_cast<std::int64_t>(u)));
    return put(Value(static_cast<double>(u)));
  }
  // The number's source text is ignored; only the parsed double is kept.
  bool number_float(double d, const string_t&) { return put(Value(d)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(ordered_json::binary_t&) { return put(Value()); }  // JSON text has none
  bool start_object(std::size_t) { return open(Value(Dict())); }
  // The key waits here until the next value is placed, which moves it into the Dict.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array())); }
  bool end_array() { return close(); }
  // Returning false stops sax_parse, which then returns false; parse() reads this message through
  // error().
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Value& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // With no container open, the value becomes the root; otherwise it is appended to an open array
  // or set under key_ in an open dict. The returned reference points at the stored copy, not the
  // argument.
  Value& place(Value v) {
    if (open_.empty()) return root_ = std::move(v);
    Value& parent = *open_.back();
    if (Array* a = parent.array()) return a->emplace_back(std::move(v));
    return parent.dict()->set(std::move(key_), std::move(v));
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value container) {
    // A container is stored first and filled afterward, so its children land in the copy inside
    // its parent.
    open_.push_back(&place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  std::optional<std::string> error_;
};

// Names the value kinds that JSON cannot hold, for the write error's message.
const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::data: return "NSData";
    case Value::Kind::date: return "NSDate";
    case Value::Kind::object: return "object";
    default: return "value";
  }
}

// Writer keeps references to the caller's buffer and options, so both must outlive it; depth is 0
// for the top value and rises by one per container.
class Writer {
 public:
  Writer(Bytes& out, const WriteOptions& options) : out_(out), options_(options) {}

  // Writes value; on failure returns the reason and leaves out_ partial.
  std::optional<Error> write(const Value& v, int depth) {
    // A value at depth max_depth is still allowed, so a container there can only be written when
    // empty; its first child fails.
    if (depth > max_depth) return write_error("JSON nesting too deep");
    switch (v.kind()) {
      case Value::Kind::null: put("null"); return std::nullopt;
      case Value::Kind::boolean: put(*v.as_bool() ? "true" : "false"); return std::nullopt;
      case Value::Kind::integer: {
        // 24 bytes hold any int64, which is at most 20 characters with its sign, so to_chars
        // cannot run out of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, *v.as_int());
        out_.insert(out_.end(), buf, r.ptr);
        return std::nullopt;
      }
      case Value::Kind::real: {
        double d = *v.as_double();
        // NaN and the infinities are refused because JSON has no form for them.
        if (!std::isfinite(d)) return write_error("Invalid number value (" + format_real(d) + ") in JSON write");
        put(format_real(d));
        return std::nullopt;
      }
      case Value::Kind::string: return string(*v.string());
      case Value::Kind::array: return array(*v.array(), depth);
      case Value::Kind::dict: return dict(*v.dict(), depth);
      case Value::Kind::data:
      case Value::Kind::date:
      case Value::Kind::object:
        return write_error(std::string("Invalid type in JSON write (") + kind_name(v.kind()) + ")");
    }
    // Reached only for a kind value outside the listed cases.
    return write_error("Invalid type in JSON write");
  }

 private:
  void put(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void put(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void newline(int level) {
    // Two spaces per level, e.g. level 2 writes a newline and four spaces.
    put('\n');
    out_.insert(out_.end(), static_cast<std::size_t>(level) * 2, ' ');
  }

  // Pretty output closes on its own line; an empty container is "[\n\n]".
  void close(char bracket, bool empty, int depth) {
    // At depth 1 an empty array prints as "[", two newlines, two spaces, then "]".
    if (options_.pretty) {
      if (empty) put('\n');
      newline(depth);
    }
    put(bracket);
  }

  std::optional<Error> string(std::string_view s) {
    // The string is checked before its opening quote is written.
    if (!detail::utf8_valid(s)) return write_error("Invalid UTF-8 string in JSON write");
    static constexpr char hex[] = "0123456789abcdef";
    put('"');
    // Unescaped bytes are copied a run at a time and flushed only at an escape or at the end. For
    // "a", newline, "b": at i=1, "a" and "\n" are written and run becomes 2; the end writes "b".
    std::size_t run = 0;   // start of the pending unescaped run
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      const char* esc = nullptr;
      char u[7];
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        // Forward slashes are always escaped, although JSON allows them bare.
        case '/': esc = "\\/"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default:
          if (c < 0x20) {
            u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = hex[c >> 4], u[5] = hex[c & 15], u[6] = 0;
            esc = u;
          }
      }
      if (!esc) continue;
      put(s.substr(run, i - run));
      put(esc);
      run = i + 1;
    }
    put(s.substr(run));
    put('"');
    return std::nullopt;
  }

  std::optional<Error> array(const Array& a, int depth) {
    put('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      // In pretty mode the newline follows the comma, so [1,2] prints as "[", newline, "  1,",
      // newline, "  2", newline, "]".
      if (i) put(',');
      if (options_.pretty) newline(depth + 1);
      if (auto e = write(a[i], depth + 1)) return e;
    }
    close(']', a.empty(), depth);
    return std::nullopt;
  }

  std::optional<Error> dict(const Dict& d, int depth) {
    std::vector<const Dict::Entry*> entries;
    entries.reserve(d.size());
    for (const auto& e : d) entries.push_back(&e);
    // Without sorted_keys, the Dict's own order is kept; for parsed text, that is the order in
    // which each key first appeared.
    if (options_.sorted_keys)
      std::sort(entries.begin(), entries.end(), [](const Dict::Entry* a, const Dict::Entry* b) { return a->first < b->first; });
    put('{');
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) put(',');
      if (options_.pretty) newline(depth + 1);
      // Keys go through string(), so they are escaped and UTF-8 checked like any other string.
      if (auto e = string(entries[i]->first)) return e;
      // Pretty mode puts a space on both sides of the colon.
      put(options_.pretty ? " : " : ":");
      if (auto e = write(entries[i]->second, depth + 1)) return e;
    }
    close('}', entries.empty(), depth);
    return std::nullopt;
  }

  Bytes& out_;
  const WriteOptions& options_;
};

// Only arrays and dicts may stand at the top when fragments are not allowed.
bool is_container(const Value& v) { return v.is_array() || v.is_dict(); }

}  // namespace

Expected<Value> parse(std::span<const std::uint8_t> bytes, ReadOptions options) {
  // Empty input fails before the depth scan or the parser runs.
  if (bytes.empty()) return read_error("Unable to parse empty data.");
  if (!nesting_within_limit(bytes)) return read_error("JSON nesting deeper than " + std::to_string(max_depth) + " levels.");
  Builder builder;
  std::optional<std::string> failure;
  try {
    // A failed parse without an exception takes the Builder's message, or an empty one if none was
    // recorded.
    if (!ordered_json::sax_parse(bytes.begin(), bytes.end(), &builder)) failure = builder.error().value_or("");
  } catch (const ordered_json::exception& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    // Running out of memory on huge input becomes a read error instead of propagating.
    return read_error("JSON text too large.");
  }
  if (failure) {
    std::string& what = *failure;
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos)
      what.erase(0, end + 2);
    return read_error("Invalid JSON: " + what);
  }
  Value& root = builder.root();
  // A top-level scalar such as 42 is refused unless allow_fragments is set.
  if (!options.allow_fragments && !is_container(root))
    return read_error("JSON text did not start with array or object and option to allow fragments not set.");
  return std::move(root);
}

Expected<Value> parse(std::string_view text, ReadOptions options) {
  return parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

// Serializes into a scratch buffer with default options and discards the bytes; the value is valid
// only if it is a container and nothing inside it fails, e.g. a non-finite number, invalid UTF-8,
// data, dates or objects, or nesting that is too deep.
bool is_valid_object(const Value& value) {
  if (!is_container(value)) return false;
  Bytes scratch;
  WriteOptions options;
  return !Writer(scratch, options).write(value, 0);
}

Expected<Bytes> serialize(const Value& value, WriteOptions options) {
  if (!options.fragments_allowed && !is_container(value)) return write_error("Invalid top-level type in JSON write");
  Bytes out;
  // On failure the partly written buffer is dropped and only the error is returned.
  if (auto e = Writer(out, options).write(value, 0)) return *e;
  return out;
}

}  // namespace platform::foundation::json
