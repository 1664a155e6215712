// Binary property lists: the object-graph check, a reader from bytes to
// Values and a writer from Values to bytes, without an intermediate tree.
#include "platform/foundation/plist_binary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/foundation/plist.h"
#include "platform/foundation/text_utf8.h"

namespace platform::foundation::plist::binary {

namespace {

constexpr std::string_view malformed_binary = "Malformed binary property list";
constexpr std::size_t trailer_size = 32;

// A big-endian unsigned of n bytes; UINT64_MAX (out of range everywhere) when
// it does not fit 64 bits.
std::uint64_t big_endian(const std::uint8_t* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (v >> 56) return std::numeric_limits<std::uint64_t>::max();
    v = (v << 8) | p[i];
  }
  return v;
}

}  // namespace

// ---- object-graph check -------------------------------------------------------
// Bounds nesting and the expansion of objects shared by several references
// before anything is built, so a reader can recurse and copy shared objects.

std::string check_graph(std::span<const std::uint8_t> b) {
  const std::string malformed(malformed_binary);
  if (b.size() < 8 + trailer_size) return malformed;
  const std::uint8_t* t = b.data() + b.size() - trailer_size;
  const unsigned offset_size = t[6], ref_size = t[7];
  const std::uint64_t count = big_endian(t + 8, 8), top = big_endian(t + 16, 8), table = big_endian(t + 24, 8);
  if (offset_size < 1 || ref_size < 1) return malformed;
  if (count == 0 || top >= count || table >= b.size() || count > (b.size() - table) / offset_size) return malformed;

  // Type, element count and first content byte of an object.
  auto header = [&](std::uint64_t obj, unsigned& type, std::uint64_t& n, std::uint64_t& pos) {
    const std::uint64_t off = big_endian(b.data() + table + obj * offset_size, offset_size);
    if (off >= b.size()) return false;
    type = b[off] >> 4;
    n = b[off] & 0x0F;
    pos = off + 1;
    if (n == 0x0F && (type == 0x4 || type == 0x5 || type == 0x6 || type >= 0xA)) {
      if (pos >= b.size() || (b[pos] >> 4) != 0x1) return false;
      const unsigned len = 1u << (b[pos] & 0x0F);
      if (len > 8 || len > b.size() - pos - 1) return false;
      n = big_endian(b.data() + pos + 1, len);
      pos += 1 + len;
    }
    return true;
  };

  // A dict key holding NUL is refused here (libplist, given such a key,
  // asserts), and so is a key whose text cannot be read. Keys of other kinds
  // are left to the reader, which refuses them.
  enum class Key { fine, nul, unreadable };
  auto check_key = [&](std::uint64_t obj) {
    unsigned type = 0;
    std::uint64_t n = 0, pos = 0;
    if (obj >= count || !header(obj, type, n, pos)) return Key::unreadable;
    const std::uint64_t unit = type == 0x5 || type == 0x7 ? 1 : type == 0x6 ? 2 : 0;
    if (unit == 0) return type == 0x9 || type == 0xB || type >= 0xE ? Key::unreadable : Key::fine;
    if (n > (b.size() - pos) / unit) return Key::unreadable;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t* c = b.data() + pos + i * unit;
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) return Key::nul;
    }
    return Key::fine;
  };

  // Refs of a container object (container), or leaf for any other object.
  // problem is set for an object outside the input, a container or dict key
  // that cannot be read, and a key that holds NUL.
  enum class Kind { container, leaf };
  std::string problem;
  auto children = [&](std::uint64_t obj, std::uint64_t& start, std::uint64_t& n) {
    constexpr unsigned no_type = 0x10;   // the object lies outside the input
    unsigned type = no_type;
    std::uint64_t pos = 0;
    if (!header(obj, type, n, pos)) {
      if (type == no_type || type == 0xA || type == 0xC || type == 0xD) problem = malformed;
      return Kind::leaf;
    }
    if (type != 0xA && type != 0xC && type != 0xD) return Kind::leaf;
    const std::uint64_t keys = type == 0xD ? n : 0;
    if (type == 0xD) {
      if (n > std::numeric_limits<std::uint64_t>::max() / 2) {
        problem = malformed;
        return Kind::leaf;
      }
      n *= 2;
    }
    if (n > (b.size() - pos) / ref_size) {
      problem = malformed;
      return Kind::leaf;
    }
    start = pos;
    for (std::uint64_t i = 0; i < keys && problem.empty(); ++i) {
      switch (check_key(big_endian(b.data() + pos + i * ref_size, ref_size))) {
        case Key::fine: break;
        case Key::nul: problem = "Property list dictionary key holds NUL"; break;
        case Key::unreadable: problem = malformed; break;
      }
    }
    return Kind::container;
  };

  // Depth-first walk with memoised height and expanded size per object. A
  // frame rereads its current ref once the child it pushed is done.
  const std::uint64_t max_expanded = (std::uint64_t{1} << 20) + 32 * std::uint64_t{b.size()};
  enum : std::uint8_t { unseen, open, done };
  struct Object {
    std::uint8_t state = unseen;
    std::uint32_t height = 0;     // leaves 0, containers 1 + deepest child
    std::uint64_t expanded = 1;   // objects after expanding shared refs
  };
  struct Frame {
    std::uint64_t obj, start, n, next = 0;
    std::uint32_t max_child = 0;
    std::uint64_t size = 1;
  };
  // Kept per thread between calls while small (the stack is bounded by
  // max_depth): a fresh table of this size on every parse makes malloc
  // consolidate the chunks the previous parse freed, which cost more than
  // the walk itself.
  constexpr std::size_t kept_objects = std::size_t{1} << 16;
  thread_local std::vector<Object> objects;
  thread_local std::vector<Frame> stack;
  struct Release {
    ~Release() {
      if (objects.capacity() > kept_objects) std::vector<Object>().swap(objects);
    }
  } release;
  objects.assign(count, Object{});
  stack.clear();
  {
    std::uint64_t start = 0, n = 0;
    const Kind kind = children(top, start, n);
    if (!problem.empty() || kind == Kind::leaf) return problem;
    objects[top].state = open;
    stack.push_back({top, start, n});
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.n) {
      Object& o = objects[f.obj];
      o.state = done;
      o.height = f.max_child + 1;
      o.expanded = f.size;
      if (o.height > static_cast<std::uint32_t>(max_depth)) return "Property list nesting too deep";
      stack.pop_back();
      continue;
    }
    const std::uint64_t child = big_endian(b.data() + f.start + f.next * ref_size, ref_size);
    if (child >= count) return malformed;
    Object& c = objects[child];
    if (c.state == open) return "Property list object refers to itself";
    if (c.state == unseen) {
      std::uint64_t start = 0, n = 0;
      const Kind kind = children(child, start, n);
      if (!problem.empty()) return problem;
      if (kind == Kind::container) {
        if (stack.size() >= static_cast<std::size_t>(max_depth)) return "Property list nesting too deep";
        c.state = open;
        stack.push_back({child, start, n});   // f and c are not used past this point
        continue;
      }
      c.state = done;
    }
    f.max_child = std::max(f.max_child, c.height);
    f.size += c.expanded;
    if (f.size > max_expanded) return "Property list expands too far";
    ++f.next;
  }
  return {};
}

// ---- reader -------------------------------------------------------------------

namespace {

// The low 64 bits of a big-endian unsigned of n bytes.
std::uint64_t low_bits(const std::uint8_t* p, std::uint64_t n) {
  std::uint64_t v = 0;
  for (std::uint64_t i = n > 8 ? n - 8 : 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Objects lie between the file's start and the offset table; a reference is
// an index into that table. Runs after check_graph, which bounds nesting,
// cycles and expansion; every read is still bounds-checked here.
// Seconds since 2001 as binary dates keep them: whole seconds (toward zero)
// and whole microseconds of the same sign, rounded. Reader and writer share
// it, so a date read and written again comes back bit for bit.
struct Microseconds {
  double whole, micros;
  double value() const { return whole + micros / 1e6; }
};
Microseconds whole_microseconds(double since) {
  Microseconds m{std::trunc(since), 0};
  m.micros = std::round((since - m.whole) * 1e6);
  if (std::fabs(m.micros) >= 1e6) {
    m.whole += m.micros > 0 ? 1 : -1;
    m.micros = 0;
  }
  return m;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b.data()), size_(b.size()) {}

  std::string_view run(Value& out) {
    if (size_ < 8 + trailer_size) return malformed_binary;
    const std::uint8_t* t = b_ + size_ - trailer_size;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = big_endian(t + 8, 8);
    const std::uint64_t top = big_endian(t + 16, 8);
    table_ = big_endian(t + 24, 8);
    // The offset table ends before the trailer.
    if (offset_size_ < 1 || ref_size_ < 1 || table_ > size_ - trailer_size || top >= count_ ||
        count_ > (size_ - trailer_size - table_) / offset_size_)
      return malformed_binary;
    if (!value(top, 0, out)) return error_;
    return {};
  }

 private:
  bool fail(std::string_view text) {
    error_ = text;
    return false;
  }

  // Where object ref starts; false when the ref or its offset is out of range.
  bool locate(std::uint64_t ref, std::uint64_t& off) const {
    if (ref >= count_) return false;
    off = big_endian(b_ + table_ + ref * offset_size_, offset_size_);
    return off < table_;
  }

  // Element count of the object at off (from its marker's low nibble or the
  // integer after it) and where its content starts.
  bool length(std::uint64_t off, std::uint64_t& n, std::uint64_t& pos) const {
    n = b_[off] & 0x0F;
    pos = off + 1;
    if (n != 0x0F) return true;
    if (pos >= table_ || (b_[pos] >> 4) != 0x1) return false;
    const std::uint64_t width = std::uint64_t{1} << (b_[pos] & 0x0F);
    if (width > table_ - pos - 1) return false;
    n = low_bits(b_ + pos + 1, width);
    pos += 1 + width;
    return true;
  }

  // The string object at off, of type 0x5 (ASCII) or 0x6 (UTF-16BE), as UTF-8.
  bool text(std::uint64_t off, std::string& out) {
    std::uint64_t n = 0, pos = 0;
    if (!length(off, n, pos)) return fail(malformed_binary);
    const std::uint8_t* p = b_ + pos;
    if ((b_[off] >> 4) == 0x5) {
      if (n > table_ - pos) return fail(malformed_binary);
      // Text ends at a NUL, as it always has read.
      if (const void* nul = std::memchr(p, 0, n)) n = static_cast<const std::uint8_t*>(nul) - p;
      const std::string_view s(reinterpret_cast<const char*>(p), n);
      if (!detail::utf8_valid(s)) return fail("Property list string is not valid UTF-8");
      out.assign(s);
      return true;
    }
    if (n > (table_ - pos) / 2) return fail(malformed_binary);
    out.clear();
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      char32_t c = static_cast<char32_t>(p[2 * i] << 8 | p[2 * i + 1]);
      if (c >= 0xD800 && c <= 0xDFFF) {
        const char32_t low = i + 1 < n ? static_cast<char32_t>(p[2 * i + 2] << 8 | p[2 * i + 3]) : 0;
        if (c > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return fail("Property list string holds a lone surrogate");
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
      detail::utf8_append(out, c);
    }
    return true;
  }

  std::uint64_t ref_at(std::uint64_t pos) const { return big_endian(b_ + pos, ref_size_); }

  bool value(std::uint64_t ref, int depth, Value& out) {
    if (depth > max_depth) return fail("Property list nesting too deep");
    std::uint64_t off = 0;
    if (!locate(ref, off)) return fail(malformed_binary);
    const std::uint8_t marker = b_[off];
    const unsigned low = marker & 0x0F;
    const std::uint64_t room = table_ - off - 1;   // content bytes before the offset table
    switch (marker >> 4) {
      case 0x0:
        if (marker != 0x08 && marker != 0x09) return fail(malformed_binary);
        out = Value(marker == 0x09);
        return true;
      case 0x1: {
        // 1, 2 and 4 bytes unsigned; 8 bytes as the 64 bits; 16 bytes keep the low 64.
        const std::uint64_t width = std::uint64_t{1} << low;
        if (low > 4 || width > room) return fail(malformed_binary);
        out = Value(static_cast<std::int64_t>(low_bits(b_ + off + 1, width)));
        return true;
      }
      case 0x2: {
        if ((low != 2 && low != 3) || (std::uint64_t{1} << low) > room) return fail(malformed_binary);
        if (low == 2) out = Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(low_bits(b_ + off + 1, 4)))));
        else out = Value(std::bit_cast<double>(low_bits(b_ + off + 1, 8)));
        return true;
      }
      case 0x3: {
        if (marker != 0x33 || room < 8) return fail(malformed_binary);
        const double since = std::bit_cast<double>(low_bits(b_ + off + 1, 8));
        if (!(since > -2147483648.0 && since < 2147483648.0)) return fail("Property list date out of range");
        out = Value(Date::from_reference_date(whole_microseconds(since).value()));
        return true;
      }
      case 0x4: {
        std::uint64_t n = 0, pos = 0;
        if (!length(off, n, pos) || n > table_ - pos) return fail(malformed_binary);
        out = Value(Bytes(b_ + pos, b_ + pos + n));
        return true;
      }
      case 0x5:
      case 0x6: {
        std::string s;
        if (!text(off, s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 0x8: {
        // Keyed-archive UIDs: 1 to 16 bytes (past 8 the low 64 bits count), at
        // most 32 bits of value.
        const std::uint64_t width = low + 1;
        if (width > room) return fail(malformed_binary);
        const std::uint64_t uid = low_bits(b_ + off + 1, width);
        if (uid > std::numeric_limits<std::uint32_t>::max()) return fail(malformed_binary);
        out = Value(Dict{{"CF$UID", Value(static_cast<std::int64_t>(uid))}});
        return true;
      }
      case 0xA:
      case 0xC: {   // a set reads as an array
        std::uint64_t n = 0, pos = 0;
        if (!length(off, n, pos) || n > (table_ - pos) / ref_size_) return fail(malformed_binary);
        out = Value(Array{});
        Array& a = *out.array();
        a.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i)
          if (!value(ref_at(pos + i * ref_size_), depth + 1, a.emplace_back())) return false;
        return true;
      }
      case 0xD: {
        std::uint64_t n = 0, pos = 0;
        if (!length(off, n, pos) || n > (table_ - pos) / ref_size_ / 2) return fail(malformed_binary);
        out = Value(Dict{});
        Dict& d = *out.dict();
        d.reserve(n);
        const std::uint64_t values = pos + n * ref_size_;
        for (std::uint64_t i = 0; i < n; ++i) {
          std::uint64_t key_off = 0;
          if (!locate(ref_at(pos + i * ref_size_), key_off)) return fail(malformed_binary);
          const unsigned key_type = b_[key_off] >> 4;
          if (key_type != 0x5 && key_type != 0x6) return fail("Property list dictionary key is not a string");
          std::string key;
          if (!text(key_off, key)) return false;
          // A repeated key keeps its first place and takes the later value.
          Value& slot = d.set(std::move(key), Value());
          if (!value(ref_at(values + i * ref_size_), depth + 1, slot)) return false;
        }
        return true;
      }
      default: return fail(malformed_binary);
    }
  }

  const std::uint8_t* b_;
  std::uint64_t size_;
  std::uint64_t table_ = 0, count_ = 0;
  unsigned offset_size_ = 1, ref_size_ = 1;
  std::string_view error_;
};

}  // namespace

std::string read(std::span<const std::uint8_t> bytes, Value& out) {
  if (std::string problem = check_graph(bytes); !problem.empty()) return problem;
  return std::string(Reader(bytes).run(out));
}

// ---- writer -------------------------------------------------------------------

namespace {

// Objects are numbered depth first, the top object 0. Leaves equal in kind and
// value are written once (strings and dict keys share); containers are not.
class Writer {
 public:
  std::string_view run(const Value& value, Bytes& out) {
    std::uint32_t top = 0;
    if (!add(value, 0, top)) return error_;
    emit(out);
    return {};
  }

 private:
  enum class Tag : std::uint8_t { boolean, integer, real, date, data, ascii, utf16, array, dict };
  struct Object {
    Tag tag;
    std::uint64_t bits = 0;       // boolean, integer, real, date: the value; utf16: its unit count
    std::string_view bytes;       // data and strings
    std::uint32_t first_ref = 0;  // array and dict: their refs in refs_, dict keys first
    std::uint32_t refs = 0;
  };

  bool fail(std::string_view text) {
    error_ = text;
    return false;
  }

  static bool by_bytes(Tag t) { return t == Tag::data || t == Tag::ascii || t == Tag::utf16; }

  static std::size_t hash(Tag t, std::uint64_t bits, std::string_view bytes) {
    const std::size_t h = by_bytes(t) ? std::hash<std::string_view>{}(bytes) : bits * 0x9E3779B97F4A7C15ull;
    return (h ^ (h >> 29) ^ (static_cast<std::size_t>(t) * 0xBF58476D1CE4E5B9ull)) * 0x94D049BB133111EBull;
  }

  // The slot holding the leaf equal to (t, bits, bytes), or the empty slot
  // where it goes. Strings look up as Tag::ascii whatever their encoding.
  std::uint32_t& slot(Tag t, std::uint64_t bits, std::string_view bytes) {
    if (slots_.empty() || leaves_ * 2 >= slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(t, bits, bytes) & mask;; i = (i + 1) & mask) {
      std::uint32_t& s = slots_[i];
      if (s == 0) return s;
      const Object& o = objects_[s - 1];
      const Tag ot = o.tag == Tag::utf16 ? Tag::ascii : o.tag;
      if (ot == t && (by_bytes(t) ? o.bytes == bytes : o.bits == bits)) return s;
    }
  }

  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t s : old) {
      if (s == 0) continue;
      const Object& o = objects_[s - 1];
      const Tag t = o.tag == Tag::utf16 ? Tag::ascii : o.tag;
      std::size_t i = hash(t, o.bits, o.bytes) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  // The number of the leaf, added when new.
  std::uint32_t leaf(Tag t, std::uint64_t bits, std::string_view bytes = {}) {
    std::uint32_t& s = slot(t, bits, bytes);
    if (s == 0) {
      objects_.push_back({t, bits, bytes});
      s = static_cast<std::uint32_t>(objects_.size());
      ++leaves_;
      content_ += bytes.size();
    }
    return s - 1;
  }

  // A string's number; false when it holds NUL or invalid UTF-8. UTF-16 when
  // any byte is beyond ASCII.
  bool string(std::string_view s, std::uint32_t& id) {
    std::uint32_t& sl = slot(Tag::ascii, 0, s);
    if (sl != 0) {
      id = sl - 1;
      return true;
    }
    if (!detail::utf8_valid_without_nul(s)) return false;
    // UTF-16 units: one per sequence, two for one of four bytes.
    Tag t = Tag::ascii;
    std::uint64_t units = 0;
    for (const char ch : s) {
      const auto b = static_cast<unsigned char>(ch);
      if (b >= 0x80) t = Tag::utf16;
      units += (b & 0xC0) != 0x80 ? (b >= 0xF0 ? 2 : 1) : 0;
    }
    objects_.push_back({t, units, s});
    sl = static_cast<std::uint32_t>(objects_.size());
    id = sl - 1;
    ++leaves_;
    content_ += 2 * s.size();
    return true;
  }

  // Adds v and what it holds; its number in id.
  bool add(const Value& v, int depth, std::uint32_t& id) {
    if (depth > max_depth) return fail("Property list nesting too deep");
    std::uint32_t n = 0;
    switch (v.kind()) {
      case Value::Kind::null: return fail("Property list invalid for format (null)");
      case Value::Kind::object: return fail("Property list invalid for format (object)");
      case Value::Kind::boolean: n = leaf(Tag::boolean, *v.as_bool() ? 1 : 0); break;
      case Value::Kind::integer: n = leaf(Tag::integer, static_cast<std::uint64_t>(*v.as_int())); break;
      case Value::Kind::real: n = leaf(Tag::real, std::bit_cast<std::uint64_t>(*v.as_double())); break;
      case Value::Kind::string:
        if (!string(*v.string(), n)) return fail("Property list string holds NUL or invalid UTF-8");
        break;
      case Value::Kind::data: {
        const Bytes& b = *v.data();
        n = leaf(Tag::data, 0, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        break;
      }
      case Value::Kind::date: {
        // Whole microseconds, within the 32-bit seconds range.
        const double since = v.date()->since_reference_date();
        const Microseconds m = whole_microseconds(since);
        if (!std::isfinite(since) || m.whole <= std::numeric_limits<std::int32_t>::min() ||
            m.whole >= std::numeric_limits<std::int32_t>::max())
          return fail("Property list date out of range");
        n = leaf(Tag::date, std::bit_cast<std::uint64_t>(m.value()));
        break;
      }
      case Value::Kind::array: {
        const Array& a = *v.array();
        n = container(Tag::array, a.size());
        const std::size_t first = objects_[n].first_ref;
        for (std::size_t i = 0; i < a.size(); ++i) {
          std::uint32_t child = 0;
          if (!add(a[i], depth + 1, child)) return false;
          refs_[first + i] = child;
        }
        break;
      }
      case Value::Kind::dict: {
        const Dict& d = *v.dict();
        n = container(Tag::dict, d.size());
        const std::size_t first = objects_[n].first_ref;
        std::size_t i = 0;
        for (const auto& [key, item] : d) {
          std::uint32_t key_id = 0, child = 0;
          if (!string(key, key_id)) return fail("Property list key holds NUL or invalid UTF-8");
          if (!add(item, depth + 1, child)) return false;
          refs_[first + i] = key_id;
          refs_[first + d.size() + i] = child;
          ++i;
        }
        break;
      }
    }
    id = n;
    return true;
  }

  // Adds a container of n elements with room for its refs; its number.
  // Callers store refs by index: refs_ grows while the elements are added.
  std::uint32_t container(Tag t, std::size_t n) {
    const std::size_t refs = t == Tag::dict ? 2 * n : n;
    objects_.push_back({t, 0, {}, static_cast<std::uint32_t>(refs_.size()), static_cast<std::uint32_t>(n)});
    refs_.resize(refs_.size() + refs);
    return static_cast<std::uint32_t>(objects_.size() - 1);
  }

  static unsigned width_of(std::uint64_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8; }
  static unsigned log2_of(unsigned width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

  static std::uint8_t* put(std::uint8_t* p, std::uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    return p;
  }
  // A marker with its element count: in the low nibble, or an integer after.
  static std::uint8_t* head(std::uint8_t* p, unsigned type, std::uint64_t n) {
    if (n < 15) {
      *p++ = static_cast<std::uint8_t>(type << 4 | n);
      return p;
    }
    *p++ = static_cast<std::uint8_t>(type << 4 | 0x0F);
    const unsigned w = width_of(n);
    *p++ = static_cast<std::uint8_t>(0x10 | log2_of(w));
    return put(p, n, w);
  }

  void emit(Bytes& out) {
    const std::size_t count = objects_.size();
    const unsigned ref_size = width_of(count - 1);
    // Markers and counts take at most 10 bytes per object, offsets at most 8.
    out.resize(8 + content_ + count * 18 + refs_.size() * ref_size + trailer_size);
    std::uint8_t* const start = out.data();
    std::memcpy(start, "bplist00", 8);
    std::uint8_t* p = start + 8;
    std::vector<std::uint64_t> offsets(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Object& o = objects_[i];
      offsets[i] = static_cast<std::uint64_t>(p - start);
      switch (o.tag) {
        case Tag::boolean: *p++ = o.bits ? 0x09 : 0x08; break;
        case Tag::integer: {
          const unsigned w = static_cast<std::int64_t>(o.bits) < 0 ? 8 : width_of(o.bits);
          *p++ = static_cast<std::uint8_t>(0x10 | log2_of(w));
          p = put(p, o.bits, w);
          break;
        }
        case Tag::real:
          *p++ = 0x23;
          p = put(p, o.bits, 8);
          break;
        case Tag::date:
          *p++ = 0x33;
          p = put(p, o.bits, 8);
          break;
        case Tag::data:
        case Tag::ascii:
          p = head(p, o.tag == Tag::data ? 0x4 : 0x5, o.bytes.size());
          if (!o.bytes.empty()) std::memcpy(p, o.bytes.data(), o.bytes.size());
          p += o.bytes.size();
          break;
        case Tag::utf16: p = utf16(head(p, 0x6, o.bits), o.bytes); break;
        case Tag::array:
        case Tag::dict: {
          p = head(p, o.tag == Tag::array ? 0xA : 0xD, o.refs);
          const std::size_t refs = o.tag == Tag::dict ? 2 * std::size_t{o.refs} : o.refs;
          for (std::size_t r = 0; r < refs; ++r) p = put(p, refs_[o.first_ref + r], ref_size);
          break;
        }
      }
    }
    const std::uint64_t table = static_cast<std::uint64_t>(p - start);
    const unsigned offset_size = width_of(offsets.back());   // offsets only grow
    for (std::uint64_t off : offsets) p = put(p, off, offset_size);
    std::memset(p, 0, 6);
    p += 6;
    *p++ = static_cast<std::uint8_t>(offset_size);
    *p++ = static_cast<std::uint8_t>(ref_size);
    p = put(p, count, 8);
    p = put(p, 0, 8);   // the top object
    p = put(p, table, 8);
    out.resize(static_cast<std::size_t>(p - start));
  }

  // UTF-8 (checked valid) as UTF-16BE units.
  static std::uint8_t* utf16(std::uint8_t* p, std::string_view s) {
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
      char32_t c = 0;
      detail::utf8_next(s, i, c, len);
      if (c >= 0x10000) {
        c -= 0x10000;
        p = put(p, 0xD800 + (c >> 10), 2);
        c = 0xDC00 + (c & 0x3FF);
      }
      p = put(p, c, 2);
    }
    return p;
  }

  std::vector<Object> objects_;
  std::vector<std::uint32_t> refs_;
  std::vector<std::uint32_t> slots_;   // leaf number + 1; 0 when empty
  std::size_t leaves_ = 0;
  std::size_t content_ = 0;            // bound on the bytes of data and strings
  std::string_view error_;
};

}  // namespace

std::string write(const Value& value, Bytes& out) {
  Writer writer;
  return std::string(writer.run(value, out));
}

}  // namespace platform::foundation::plist::binary
