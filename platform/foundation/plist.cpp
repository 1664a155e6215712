// Property lists: binary through plist_binary, XML through libplist (with a
// nesting check ahead of it and conversion between its nodes and Values), and
// file reads and atomic writes with their error codes.
#include "platform/foundation/plist.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/fd_io.h"
#include "platform/foundation/plist_binary.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "platform/foundation/utf8_check.h"

namespace platform::foundation::plist {

namespace {

// Lets Node pass a libplist node to plist_free when it goes out of scope. to_node releases each
// child once it is appended to its parent, so only the root's owner frees the tree.
struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

// Every plist error is in the Cocoa domain, and its only user-info entry is the debug description.
Error cocoa(std::int64_t code, std::string text) {
  return Error(std::string(cocoa_error::domain), code, Dict{{std::string(key_debug_description), Value(std::move(text))}});
}
// Read failures use property_list_read_corrupt and write failures use property_list_write_invalid,
// whatever the cause.
Error read_error(std::string text) { return cocoa(cocoa_error::property_list_read_corrupt, std::move(text)); }
Error write_error(std::string text) { return cocoa(cocoa_error::property_list_write_invalid, std::move(text)); }

// ---- input checks ahead of libplist -------------------------------------------
// libplist recurses over nesting when converting and freeing; this check
// bounds it before libplist sees XML input.

constexpr std::string_view binary_magic = "bplist00";

// Nesting of array and dict elements in an XML plist. Returns an error text
// when deeper than max_depth or when the tags do not pair up.
std::string check_xml_nesting(std::span<const std::uint8_t> b) {
  // Views the input bytes as characters without copying. This is a tag scanner that tracks only
  // array and dict elements, not a full XML parser.
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  // A stack of the array and dict elements that are open at the current position.
  std::string open_tags;   // 'a' for array, 'd' for dict
  std::size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    // Moves i past the next `end`. If there is none, it moves i to the end of the input, which
    // ends the loop.
    auto skip_past = [&](std::string_view end) {
      std::size_t e = s.find(end, i);
      i = e == std::string_view::npos ? s.size() : e + end.size();
    };
    std::string_view rest = s.substr(i);
    // Comments and CDATA may hold '<' or tag-like text, so they are skipped whole and never
    // counted as tags.
    if (rest.starts_with("<!--")) {
      skip_past("-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
      continue;
    }
    // The name is the run of ASCII letters after '<' or '</'. So "<?xml" and "<!DOCTYPE" give an
    // empty name and are passed over.
    const bool closing = rest.starts_with("</");
    std::size_t name_start = i + (closing ? 2 : 1), name_end = name_start;
    while (name_end < s.size() && ((s[name_end] >= 'a' && s[name_end] <= 'z') || (s[name_end] >= 'A' && s[name_end] <= 'Z')))
      ++name_end;
    const std::string_view name = s.substr(name_start, name_end - name_start);
    const std::size_t tag_end = s.find('>', name_end);
    // A tag with no '>' ends the scan without an error text, leaving the input for libplist to
    // judge.
    if (tag_end == std::string_view::npos) return {};
    i = tag_end + 1;
    if (name != "array" && name != "dict") continue;
    // Either 'a' for array or 'd' for dict, the same letters stored in open_tags.
    const char kind = name[0];
    if (closing) {
      // A closing tag must match the innermost open element. For example, "<array></dict>" fails
      // here.
      if (open_tags.empty() || open_tags.back() != kind) return "Unbalanced property list tags";
      open_tags.pop_back();
    } else if (s[tag_end - 1] != '/') {
      open_tags.push_back(kind);
      // The 513th array or dict open at once returns this error.
      if (open_tags.size() > static_cast<std::size_t>(max_depth)) return "Property list nesting too deep";
    }
  }
  // Elements still open at the end are not reported here. libplist sees that input.
  return {};
}

// ---- libplist nodes to Values -------------------------------------------------

// plist_get_date_val truncates the fraction to whole microseconds and drops
// its sign; the exact stored value is found among the neighbours. A stored
// time beyond the 32-bit seconds range (or NaN) comes back as INT32_MIN
// seconds or a nonsense fraction and is refused.
std::optional<Date> date_of(plist_t node) {
  std::int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  // A seconds value of INT32_MIN, or a fraction outside 0..999999, is the sign of a time libplist
  // could not hold.
  if (sec == std::numeric_limits<std::int32_t>::min() || usec < 0 || usec > 999999) return std::nullopt;
  // Tries the fraction with both signs, then one microsecond more with both signs. The first
  // candidate whose node compares equal to the stored one gives the Date.
  for (std::int32_t u : {usec, -usec, usec + 1, -(usec + 1)}) {
    Node candidate(plist_new_date(sec, u));
    if (plist_compare_node_value(node, candidate.get())) return Date::from_reference_date(sec + u / 1e6);
  }
  // When no candidate matches, the fraction goes on the side of the seconds' sign. For example, -3
  // s and 250000 µs give -3.25.
  return Date::from_reference_date(sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6);
}

// Converts node into out (in place, so containers fill their elements without
// moving them); an error when it cannot be represented.
std::optional<Error> to_value(plist_t node, int depth, Value& out) {
  // The root is depth 0, so libplist's recursion stays within max_depth + 1 levels.
  if (depth > max_depth) return read_error("Property list nesting too deep");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = Value(b != 0);
      return std::nullopt;
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // This pairs with the unsigned cast in to_node, so a negative integer written there reads
      // back unchanged.
      out = Value(static_cast<std::int64_t>(u));
      return std::nullopt;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out = Value(d);
      return std::nullopt;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      std::uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      // The length comes from libplist, and a null pointer gives an empty string.
      out = Value(p ? std::string(p, len) : std::string());
      return std::nullopt;
    }
    case PLIST_DATA: {
      std::uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      const auto* u = reinterpret_cast<const std::uint8_t*>(p);
      out = Value(p ? Bytes(u, u + len) : Bytes());
      return std::nullopt;
    }
    case PLIST_DATE: {
      auto date = date_of(node);
      if (!date) return read_error("Property list date out of range");
      out = Value(*date);
      return std::nullopt;
    }
    case PLIST_UID: {
      std::uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      // A UID has no Value kind of its own. It becomes a one-entry dict under "CF$UID".
      out = Value(Dict{{"CF$UID", Value(static_cast<std::int64_t>(uid))}});
      return std::nullopt;
    }
    case PLIST_ARRAY: {
      out = Value(Array{});
      // The reference comes after the assignment. Each element is converted in place through the
      // reference that emplace_back returns, and the recursive call finishes before the next
      // emplace_back.
      Array& a = *out.array();
      a.reserve(plist_array_get_size(node));
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      // The iterator is freed on every return, including an error from a child.
      std::unique_ptr<void, decltype(&std::free)> guard(it, &std::free);
      for (plist_t item = nullptr;;) {
        item = nullptr;
        plist_array_next_item(node, it, &item);
        if (!item) break;
        // The first child error stops the conversion and is passed up. out is then left partly
        // filled.
        if (auto error = to_value(item, depth + 1, a.emplace_back())) return error;
      }
      return std::nullopt;
    }
    case PLIST_DICT: {
      out = Value(Dict{});
      Dict& d = *out.dict();
      d.reserve(plist_dict_get_size(node));
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      std::unique_ptr<void, decltype(&std::free)> guard(it, &std::free);
      for (;;) {
        // The key is fetched separately: libplist asserts when asked for the
        // text of a key that is not a string.
        plist_t item = nullptr;
        plist_dict_next_item(node, it, nullptr, &item);
        if (!item) break;
        plist_t key_node = plist_dict_item_get_key(item);
        // A dict whose key node is missing or not a key is refused instead of being passed to
        // plist_get_key_val.
        if (!key_node || plist_get_node_type(key_node) != PLIST_KEY) return read_error("Property list dictionary key is not a string");
        char* key = nullptr;
        plist_get_key_val(key_node, &key);
        std::unique_ptr<char, decltype(&std::free)> key_guard(key, &std::free);
        // A repeated key keeps its first place and takes the later value.
        Value& slot = d.set(key ? std::string(key) : std::string(), Value());
        if (auto error = to_value(item, depth + 1, slot)) return error;
      }
      return std::nullopt;
    }
    // Any other node type, such as a null node, has no Value form.
    default: return read_error("Unknown property list object");
  }
}

// ---- Values to libplist nodes -------------------------------------------------

Expected<Node> to_node(const Value& v, int depth) {
  if (depth > max_depth) return write_error("Property list nesting too deep");
  switch (v.kind()) {
    // Null and object Values have no property-list form, so they are refused rather than dropped.
    case Value::Kind::null: return write_error("Property list invalid for format (null)");
    case Value::Kind::object: return write_error("Property list invalid for format (object)");
    case Value::Kind::boolean: return Node(plist_new_bool(*v.as_bool() ? 1 : 0));
    // Negative integers keep their bit pattern. For example, -1 is stored as 2^64 - 1 and to_value
    // casts it back to -1.
    case Value::Kind::integer: return Node(plist_new_uint(static_cast<std::uint64_t>(*v.as_int())));
    case Value::Kind::real: return Node(plist_new_real(*v.as_double()));
    case Value::Kind::string: {
      // The string reaches libplist through c_str(), so an embedded NUL would cut it short. This
      // check refuses such strings first.
      if (!detail::utf8_valid_without_nul(*v.string())) return write_error("Property list string holds NUL or invalid UTF-8");
      return Node(plist_new_string(v.string()->c_str()));
    }
    case Value::Kind::data: {
      const Bytes& b = *v.data();
      return Node(plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Value::Kind::date: {
      const double since = v.date()->since_reference_date();
      double whole = std::trunc(since);
      // Splits the time into whole seconds toward zero and rounded microseconds. Rounding can
      // reach a full second: 5.9999996 gives 5 s and 1000000 µs, which becomes 6 s and 0 µs.
      double micros = std::round((since - whole) * 1e6);
      if (std::fabs(micros) >= 1e6) {
        whole += micros > 0 ? 1 : -1;
        micros = 0;
      }
      // The limits are exclusive, so INT32_MIN seconds, which date_of treats as out of range, is
      // never written. A NaN or infinite time is refused by the isfinite test.
      if (!std::isfinite(since) || whole <= std::numeric_limits<std::int32_t>::min() ||
          whole >= std::numeric_limits<std::int32_t>::max())
        return write_error("Property list date out of range");
      // For a negative time the microseconds are negative too. date_of tries that sign among its
      // candidates when reading.
      return Node(plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>(micros)));
    }
    case Value::Kind::array: {
      Node array(plist_new_array());
      for (const Value& item : *v.array()) {
        auto child = to_node(item, depth + 1);
        // Returning the child's error frees the partly built array through its Node.
        if (!child) return child;
        // Ownership passes to the parent node, which frees the child with itself.
        plist_array_append_item(array.get(), child->release());
      }
      return array;
    }
    case Value::Kind::dict: {
      Node dict(plist_new_dict());
      for (const auto& [key, item] : *v.dict()) {
        // Keys also reach libplist through c_str(), so they get the same NUL and UTF-8 check as
        // strings.
        if (!detail::utf8_valid_without_nul(key)) return write_error("Property list key holds NUL or invalid UTF-8");
        auto child = to_node(item, depth + 1);
        if (!child) return child;
        plist_dict_set_item(dict.get(), key.c_str(), child->release());
      }
      return dict;
    }
  }
  // Reached only for a kind that the switch does not list.
  return write_error("Property list invalid for format");
}

// ---- files ----------------------------------------------------------------------

Error file_error(int err, std::int64_t code, const std::filesystem::path& path) {
  // The user info holds the path and the underlying POSIX error, with strerror's text as that
  // error's localized description.
  Dict info{{std::string(key_file_path), Value(path.string())}};
  info.set(std::string(key_underlying_error),
           Value::object(std::make_shared<Error>(std::string(posix_error::domain), err,
                                                 Dict{{std::string(key_localized_description), Value(std::strerror(err))}})));
  return Error(std::string(cocoa_error::domain), code, std::move(info));
}

// Missing path components map to no-such-file and permission failures to no-permission. Every
// other errno maps to unknown.
std::int64_t read_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return cocoa_error::file_read_no_such_file;
    case EACCES:
    case EPERM: return cocoa_error::file_read_no_permission;
    default: return cocoa_error::file_read_unknown;
  }
}

// Writing also maps a read-only file system to no-permission, and a full disk or exceeded quota to
// out-of-space.
std::int64_t write_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return cocoa_error::file_no_such_file;
    case EACCES:
    case EPERM:
    case EROFS: return cocoa_error::file_write_no_permission;
    case ENOSPC:
    case EDQUOT: return cocoa_error::file_write_out_of_space;
    default: return cocoa_error::file_write_unknown;
  }
}

}  // namespace

Expected<Value> parse(std::span<const std::uint8_t> bytes) {
  // Empty input is refused before the format is chosen.
  if (bytes.empty()) return read_error("Cannot parse a property list from empty data");
  // libplist takes a 32-bit length, so larger input is refused before the cast in the call to
  // plist_from_xml.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return read_error("Property list too large");
  // The first eight bytes "bplist00" select the binary reader. A shorter input gives a shorter
  // view, so it never matches and goes to the XML path.
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 8)) == binary_magic) {
    Value value;
    // binary::read reports a failure as non-empty text and fills value only on success.
    if (std::string problem = binary::read(bytes, value); !problem.empty()) return read_error(std::move(problem));
    return value;
  }
  // The nesting check runs before libplist converts or frees a deeply nested tree.
  if (std::string problem = check_xml_nesting(bytes); !problem.empty()) return read_error(problem);
  plist_t raw = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &raw);
  Node root(raw);
  // A null root means libplist refused the input, whatever the reason.
  if (!root) return read_error("Malformed or unsupported property list (XML and binary only)");
  Value value;
  if (auto error = to_value(root.get(), 0, value)) return *std::move(error);
  return value;
}

Expected<Bytes> serialize(const Value& value, Format format) {
  // Binary output is written by plist_binary without going through libplist nodes.
  if (format == Format::binary) {
    Bytes bytes;
    if (std::string problem = binary::write(value, bytes); !problem.empty()) return write_error(std::move(problem));
    return bytes;
  }
  auto root = to_node(value, 0);
  if (!root) return root.error();
  char* out = nullptr;
  std::uint32_t len = 0;
  // libplist allocates the text. It is copied into Bytes and then freed with plist_to_xml_free.
  plist_to_xml(root->get(), &out, &len);
  if (!out) return write_error("Property list could not be written");
  Bytes bytes(reinterpret_cast<const std::uint8_t*>(out), reinterpret_cast<const std::uint8_t*>(out) + len);
  plist_to_xml_free(out);
  return bytes;
}

Expected<Value> read_file(const std::filesystem::path& path) {
  Bytes bytes;
  // fd_io::read_file returns an errno value, with 0 for success.
  int err = fd_io::read_file(path, bytes);
  if (err != 0) return file_error(err, read_code(err), path);
  return parse(bytes);
}

Expected<void> write_file_atomically(const Value& value, const std::filesystem::path& path, Format format,
                                     Access access) {
  // Serializing first means a value that cannot be written fails before anything on disk is
  // touched.
  auto bytes = serialize(value, format);
  if (!bytes) return bytes.error();
  // A non-zero errno from the atomic write is mapped by write_code and reported with the path.
  if (int err = atomic_file::write(path, *bytes, access)) return file_error(err, write_code(err), path);
  return {};
}

}  // namespace platform::foundation::plist
