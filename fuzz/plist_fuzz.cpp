// Property-list reader: XML and binary input of any shape. Binary input the
// reader accepts must come back unchanged through the writer and reader, and
// must read the same through libplist when libplist reads it too; input only
// one of them reads must be one of the known differences. Aborts otherwise.
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <plist/plist.h>

#include "platform/foundation/plist.h"
#include "platform/foundation/plist_binary.h"

namespace pf = platform::foundation;
namespace plist = platform::foundation::plist;

namespace {

// Dates within 2 µs: the writer keeps whole microseconds and libplist hands
// out the fraction truncated; from libplist (signless) the sign of a date
// within a second of 2001 is not known.
bool same(const pf::Value& a, const pf::Value& b, bool signless = false) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case pf::Value::Kind::real: {
      const double x = *a.as_double(), y = *b.as_double();
      return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    }
    case pf::Value::Kind::date: {
      const double x = a.date()->since_reference_date(), y = b.date()->since_reference_date();
      return std::fabs(x - y) < 2e-6 || (signless && std::fabs(x) < 1 && std::fabs(x + y) < 2e-6);
    }
    case pf::Value::Kind::array: {
      const pf::Array &x = *a.array(), &y = *b.array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i], signless)) return false;
      return true;
    }
    case pf::Value::Kind::dict: {
      const pf::Dict &x = *a.dict(), &y = *b.dict();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second, signless)) return false;
      return true;
    }
    default: return a == b;
  }
}

// A string holding NUL (UTF-16 text keeps it) or a date past the writer's
// range (the reader takes up to 2^31 seconds, the writer up to 2^31 - 1).
bool unwritable(const pf::Value& v) {
  if (const std::string* s = v.string()) return s->find('\0') != std::string::npos;
  if (const pf::Date* d = v.date()) return std::fabs(d->since_reference_date()) >= 2147483646.0;
  if (const pf::Array* a = v.array()) {
    for (const pf::Value& item : *a)
      if (unwritable(item)) return true;
  }
  if (const pf::Dict* d = v.dict()) {
    for (const auto& [key, item] : *d)
      if (unwritable(item)) return true;
  }
  return false;
}

// Whether an object of the input is empty UTF-16 text, which libplist
// refuses (wherever it is referenced from, even when a repeated key drops it).
bool holds_empty_utf16(std::span<const std::uint8_t> b) {
  const std::uint8_t* t = b.data() + b.size() - 32;
  const unsigned offset_size = t[6];
  auto be = [](const std::uint8_t* p, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  };
  const std::uint64_t count = be(t + 8, 8), table = be(t + 24, 8);
  if (offset_size > 8) return true;   // not worth reading: call it a yes
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t off = be(b.data() + table + i * offset_size, offset_size);
    if (off >= b.size()) continue;
    if (b[off] == 0x60) return true;
    if (b[off] == 0x6F && off + 1 < b.size() && (b[off + 1] >> 4) == 1) {
      const std::uint64_t width = std::uint64_t{1} << (b[off + 1] & 0x0F);
      bool zero = off + 2 + width <= b.size();
      for (std::uint64_t k = 0; zero && k < width; ++k) zero = b[off + 2 + k] == 0;
      if (zero) return true;
    }
  }
  return false;
}

// libplist's tree as a Value, the way the XML road converts it.
std::optional<pf::Value> from_node(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return pf::Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return pf::Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return pf::Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      std::uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      return pf::Value(p ? std::string(p, len) : std::string());
    }
    case PLIST_DATA: {
      std::uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      const auto* u = reinterpret_cast<const std::uint8_t*>(p);
      return pf::Value(p ? pf::Bytes(u, u + len) : pf::Bytes());
    }
    case PLIST_DATE: {
      // The fraction comes without its sign.
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return pf::Value(pf::Date::from_reference_date(sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6));
    }
    case PLIST_UID: {
      std::uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      return pf::Value(pf::Dict{{"CF$UID", pf::Value(static_cast<std::int64_t>(uid))}});
    }
    case PLIST_ARRAY: {
      pf::Array a;
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        auto item = from_node(plist_array_get_item(node, i));
        if (!item) return std::nullopt;
        a.push_back(*std::move(item));
      }
      return pf::Value(std::move(a));
    }
    case PLIST_DICT: {
      pf::Dict d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        auto value = from_node(item);
        d.set(key ? std::string(key) : std::string(), value ? *std::move(value) : pf::Value());
        std::free(key);
        if (!value) {
          std::free(it);
          return std::nullopt;
        }
      }
      std::free(it);
      return pf::Value(std::move(d));
    }
    default: return std::nullopt;
  }
}

// Refusals where libplist reads something unsound: text that is not UTF-8, a
// lone surrogate (libplist drops it), a date outside the range (libplist has
// no other).
bool known_refusal(const pf::Error& e) {
  const std::string* text = e.user_info.get("NSDebugDescription").string();
  if (!text) return false;
  for (std::string_view known : {"Property list string is not valid UTF-8", "Property list string holds a lone surrogate",
                                 "Property list date out of range"})
    if (*text == known) return true;
  return false;
}

// Names the disagreement, then aborts.
[[noreturn]] void disagree(const char* what, const pf::Expected<pf::Value>& ours) {
  std::fprintf(stderr, "plist_fuzz: %s (ours: %s)\n", what,
               ours ? pf::describe(*ours).c_str() : ours.error().description().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto value = plist::parse(input);
  if (size < 8 || std::memcmp(data, "bplist00", 8) != 0) {
    if (value) (void)plist::serialize(*value, plist::Format::binary);
    return 0;
  }

  if (value) {
    auto bytes = plist::serialize(*value, plist::Format::binary);
    if (!bytes) {
      if (!unwritable(*value)) disagree("the writer refuses what the reader read", value);
    } else {
      auto back = plist::parse(*bytes);
      if (!back || !same(*value, *back)) disagree("a round trip changes the value", value);
    }
  }

  // libplist asserts on some input the graph check refuses; it is not given it.
  if (!plist::binary::check_graph(input).empty()) return 0;
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &root);
  if (root) {
    auto theirs = from_node(root);
    plist_free(root);
    if (value) {
      if (!theirs || !same(*value, *theirs, true)) disagree("libplist reads another value", value);
    } else if (theirs && !known_refusal(value.error())) {
      disagree("libplist reads what we refuse", value);
    }
  } else if (value && !holds_empty_utf16(input)) {
    disagree("libplist refuses what we read", value);   // it refuses empty UTF-16 text only
  }
  return 0;
}
