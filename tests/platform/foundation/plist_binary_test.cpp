// Binary property lists read and written without libplist: round trips of
// every kind, the bytes the writer makes, libplist as a second reader and
// writer, edge cases of hand-made input and refused input (3840).
#include "platform/foundation/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "plist_compare.h"

namespace pf = platform::foundation;
namespace plist = platform::foundation::plist;
using plist_testing::plist_same_kinds;
using pf::Array;
using pf::Bytes;
using pf::Date;
using pf::Dict;
using pf::Value;
using plist::Format;

namespace {

// Writes a value as a binary plist and records a test failure if the writer refuses it. On refusal
// it returns empty bytes so the loop calling it can go on to its next case.
Bytes bplist_write(const Value& v) {
  auto out = plist::serialize(v, Format::binary);
  EXPECT_TRUE(out.has_value()) << out.error().description();
  return out.has_value() ? *out : Bytes{};
}

// Reads n bytes as one big-endian unsigned number. For example, the bytes {0x01, 0x00} with n of 2
// give 256.
std::uint64_t bplist_be(const std::uint8_t* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The fields of the 32-byte trailer that close every binary plist: the width of each offset-table
// entry, the width of each object ref, the object count, the index of the top object, and the byte
// position of the offset table.
struct BplistTrailer {
  unsigned offset_size, ref_size;
  std::uint64_t count, top, table;
};
// The trailer is the last 32 bytes. Its bytes 6 and 7 hold the offset and ref widths, and the
// three 8-byte big-endian fields after them hold count, top and table.
BplistTrailer bplist_trailer(const Bytes& b) {
  const std::uint8_t* t = b.data() + b.size() - 32;
  return {t[6], t[7], bplist_be(t + 8, 8), bplist_be(t + 16, 8), bplist_be(t + 24, 8)};
}

// A document of the given object bytes (refs already encoded), object 0 first
// at byte 8. offsets replaces entries of the offset table (by index).
struct BplistDoc {
  // Each entry is one object's complete encoding, marker byte first, with any refs already written
  // at ref_size width.
  std::vector<Bytes> objects;
  // Writing the trailer takes both widths as they stand, even 0 or 9, so a case can build a
  // trailer no writer would make. ref_size does not re-encode the refs already inside objects.
  unsigned ref_size = 1, offset_size = 1;
  std::uint64_t top = 0;
  // Pairs of (object index, byte position) that overwrite the computed offset. This lets a case
  // point an object at the header, past the end or into the offset table. In aggregate
  // initialisation the order is objects, ref_size, offset_size, top, offsets, count.
  std::vector<std::pair<std::size_t, std::uint64_t>> offsets = {};
  std::uint64_t count = 0;   // 0: the number of objects
};
// Lays out "bplist00", then the objects back to back from byte 8, then the offset table, then the
// trailer. For one object {0x10, 0xFF}, the object sits at 8 and the table at 10, holding the
// single byte 08; 32 trailer bytes follow, 43 bytes in all.
Bytes bplist_build(const BplistDoc& d) {
  // Writes v big-endian in width bytes. Any width beyond 8 gets leading zero bytes, so offset 8 at
  // width 9 comes out as eight 0x00 bytes and then 0x08.
  auto put = [](Bytes& out, std::uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
  };
  Bytes out = pf::to_bytes("bplist00");
  std::vector<std::uint64_t> at;
  for (const Bytes& o : d.objects) {
    at.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  // The overrides are applied after every real position is known, so an override changes only the
  // table and never moves any object bytes.
  for (auto [index, off] : d.offsets) at[index] = off;
  const std::uint64_t table = out.size();
  for (std::uint64_t off : at) put(out, off, d.offset_size);
  // The six unused bytes at the start of the trailer.
  put(out, 0, 6);
  out.push_back(static_cast<std::uint8_t>(d.offset_size));
  out.push_back(static_cast<std::uint8_t>(d.ref_size));
  // A count of 0 stands for the true number of objects, so cases only set count when it has to
  // disagree with the objects given.
  put(out, d.count ? d.count : d.objects.size(), 8);
  put(out, d.top, 8);
  put(out, table, 8);
  return out;
}
// A one-object document whose object is the top, with one-byte refs and one-byte offsets.
Bytes bplist_one(Bytes object) { return bplist_build({{std::move(object)}}); }

// libplist reads bytes, writes them as XML, and our XML road reads that.
std::optional<Value> bplist_libplist_read(const Bytes& b) {
  plist_t root = nullptr;
  // On refusal libplist leaves root null, which the next check turns into nullopt.
  plist_from_bin(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()), &root);
  if (!root) return std::nullopt;
  char* xml = nullptr;
  std::uint32_t len = 0;
  plist_to_xml(root, &xml, &len);
  plist_free(root);
  // The result goes through libplist's XML text and our XML reader. Only what XML text carries
  // survives, which is why the date cases use whole seconds and why negative zero is left out when
  // this helper is used.
  auto v = plist::parse(Bytes(xml, xml + len));
  plist_to_xml_free(xml);
  // Our XML reader refusing libplist's output also counts as not read.
  if (!v) return std::nullopt;
  return *v;
}

// libplist reads an XML document and writes it as a binary plist.
Bytes bplist_libplist_write(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  // A document libplist cannot read is a test failure here. The empty result then makes our reader
  // fail the next assertion.
  EXPECT_NE(root, nullptr);
  if (!root) return {};
  char* bin = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  plist_free(root);
  Bytes out(bin, bin + len);
  plist_to_bin_free(bin);
  return out;
}

// The two extremes of a signed 64-bit integer, used for both the largest positive and the most
// negative integer cases.
constexpr std::int64_t bplist_int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t bplist_int64_max = std::numeric_limits<std::int64_t>::max();

struct BplistCase {
  const char* name;
  Value value;
};

// Every kind, with the sizes where the encoding changes. Dates in whole
// seconds so the XML road (whole seconds) carries them too.
std::vector<BplistCase> bplist_kinds() {
  // Fifteen elements is the first count whose length no longer fits in the marker byte. Three
  // hundred elements needs a two-byte length. Either way, the container's refs follow that length.
  Array fifteen, three_hundred;
  for (int i = 0; i < 15; ++i) fifteen.push_back(i);
  // Only 40 distinct strings occur among the 300 elements, so a writer that shares equal leaves
  // can point many refs at one object.
  for (int i = 0; i < 300; ++i) three_hundred.push_back("item " + std::to_string(i % 40));
  Dict many;
  // Twenty dicts' worth of keys, each valued by a two-element array whose string repeats every
  // three keys.
  for (int i = 0; i < 20; ++i) many.set("key " + std::to_string(i), Array{i, "v" + std::to_string(i % 3)});
  return {
      {"true", true},
      {"false", false},
      {"ints at width limits", Array{0, 1, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, bplist_int64_max}},
      {"negative ints", Array{-1, -256, -4294967296LL, bplist_int64_min}},
      {"reals", Array{0.0, 0.1, 1.5, -2.25e-300, 1e300, 3.0}},
      {"negative zero", Array{-0.0}},
      {"ints and reals of one value stay apart", Array{1, 1.0, true, 0, 0.0, false}},
      {"empty string", ""},
      {"ASCII", "plain text"},
      {"fourteen and fifteen characters", Array{std::string(14, 'x'), std::string(15, 'y')}},
      {"long string", std::string(70000, 'z')},
      {"two-byte UTF-8", "h\xc3\xa9llo"},
      {"three-byte UTF-8", "\xe2\x82\xac and \xef\xbf\xbd"},
      {"outside the basic plane", "smile \xf0\x9f\x98\x80 and \xf4\x8f\xbf\xbf"},
      {"long UTF-16", std::string(40, 'a') + "\xc3\xa9"},
      {"data", Array{Bytes{}, Bytes{0}, Bytes(15, 0xAB), Bytes(300, 0x01)}},
      {"dates", Array{Date{0}, Date{Date::reference_offset}, Date{Date::reference_offset - 86400}, Date{2840140800}}},
      {"empty containers", Array{Array{}, Dict{}}},
      {"fifteen elements", fifteen},
      {"three hundred elements", three_hundred},
      {"many keys", many},
      {"keys equal to values", Dict{{"a", "a"}, {"b", Dict{{"a", "b"}}}}},
      {"nested", Dict{{"z", 1}, {"a", Dict{{"deep", Array{false, 3.25, Array{Array{"x"}}}}}}}},
      {"archive-like UID dict", Dict{{"$objects", Array{"$null", Dict{{"CF$UID", 3}}}}}},
  };
}

// Every case must come back through our own reader as a value of the same kinds it went in with.
TEST(PlistBinary, EveryKindRoundTrips) {
  for (const auto& c : bplist_kinds()) {
    const Bytes b = bplist_write(c.value);
    auto back = plist::parse(b);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().description();
    EXPECT_TRUE(plist_same_kinds(c.value, *back)) << c.name;
  }
}

TEST(PlistBinary, LibplistReadsWhatWeWrite) {
  for (const auto& c : bplist_kinds()) {
    if (std::string(c.name) == "negative zero") continue;   // libplist's XML text drops the sign
    auto theirs = bplist_libplist_read(bplist_write(c.value));
    ASSERT_TRUE(theirs.has_value()) << c.name;
    EXPECT_TRUE(plist_same_kinds(c.value, *theirs)) << c.name;
  }
}

TEST(PlistBinary, WeReadWhatLibplistWrites) {
  // Our XML reader's result for this text is the reference. libplist turns the same text into
  // binary, and ours must read that binary to the same value.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>ints</key><array><integer>0</integer><integer>255</integer><integer>70000</integer>
    <integer>-5</integer><integer>9223372036854775807</integer><integer>-9223372036854775808</integer></array>
  <key>reals</key><array><real>0.5</real><real>0.1</real><real>-1e300</real></array>
  <key>flags</key><array><true/><false/><true/></array>
  <key>text</key><array><string>plain</string><string>h&#233;llo &#x1F600;</string><string></string>
    <string>plain</string><string>a string of more than fifteen characters</string></array>
  <key>data</key><data>AAEC/w==</data>
  <key>when</key><date>2020-09-13T12:26:40Z</date>
  <key>before</key><date>1999-12-31T23:59:59Z</date>
  <key>nested</key><dict><key>plain</key><dict/><key>list</key><array><array/></array></dict>
  <key>uid</key><dict><key>CF$UID</key><integer>7</integer></dict>
</dict>
</plist>)";
  // The XML reader must accept the text, or there is nothing to compare against.
  auto expected = plist::parse(pf::to_bytes(xml));
  ASSERT_TRUE(expected.has_value()) << expected.error().description();
  // Our binary reader on libplist's binary form of the same text.
  auto ours = plist::parse(bplist_libplist_write(xml));
  ASSERT_TRUE(ours.has_value()) << ours.error().description();
  EXPECT_TRUE(plist_same_kinds(*expected, *ours));

  // A larger document from libplist, with keys shared by many dicts.
  std::string big = "<plist version=\"1.0\"><array>";
  // Names repeat every 50 dicts, and every dict uses the same three keys, so the binary form
  // refers to recurring strings many times.
  for (int i = 0; i < 2000; ++i)
    big += "<dict><key>name</key><string>n" + std::to_string(i % 50) + "</string><key>index</key><integer>" + std::to_string(i) +
           "</integer><key>on</key>" + (i % 2 ? "<true/>" : "<false/>") + "</dict>";
  big += "</array></plist>";
  auto big_expected = plist::parse(pf::to_bytes(big));
  ASSERT_TRUE(big_expected.has_value());
  auto big_ours = plist::parse(bplist_libplist_write(big));
  ASSERT_TRUE(big_ours.has_value()) << big_ours.error().description();
  EXPECT_TRUE(plist_same_kinds(*big_expected, *big_ours));
}

TEST(PlistBinary, LargeDocumentWithSharedKeysRoundTrips) {
  Array items;
  items.reserve(10000);
  // Each element holds six keys, some with values that repeat across elements, which pushes the
  // object count and file size past the limits checked below.
  for (int i = 0; i < 10000; ++i)
    items.emplace_back(Dict{{"name", "item " + std::to_string(i % 100)}, {"index", i}, {"ratio", i / 8.0}, {"on", i % 3 == 0},
                         {"tags", Array{"a", "b"}}, {"when", Date{1600000000.0 + i}}});
  const Value doc = Dict{{"items", std::move(items)}, {"count", 10000}};
  const Bytes b = bplist_write(doc);
  // The trailer shows which ref and offset widths the writer picked for a document this size.
  const BplistTrailer t = bplist_trailer(b);
  EXPECT_EQ(t.ref_size, 2u);      // some 50,000 objects
  EXPECT_EQ(t.offset_size, 4u);   // past 64 KiB
  auto back = plist::parse(b);
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_TRUE(plist_same_kinds(doc, *back));
  auto theirs = bplist_libplist_read(b);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(plist_same_kinds(doc, *theirs));
}

TEST(PlistBinary, WriterEncodesEachKindCompactly) {
  // The bytes of a top-level scalar's object, between the header and the
  // offset table.
  struct Case {
    const char* name;
    Value value;
    Bytes object;
  };
  // Each expected object is the encoding of one top-level scalar or empty container. The real and
  // date are eight-byte big-endian doubles. For the date, the stored double is 0.5, the seconds
  // after Date::reference_offset. A string holding a non-ASCII character is written as big-endian
  // UTF-16 with a 0x6 marker. Negative integers take the eight-byte form.
  const Case cases[] = {
      {"true", true, {0x09}},
      {"false", false, {0x08}},
      {"zero", 0, {0x10, 0x00}},
      {"one byte", 255, {0x10, 0xFF}},
      {"two bytes", 256, {0x11, 0x01, 0x00}},
      {"four bytes", 65536, {0x12, 0x00, 0x01, 0x00, 0x00}},
      {"eight bytes", 4294967296LL, {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"negative", -2, {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"real", 1.5, {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"date", Date{Date::reference_offset + 0.5}, {0x33, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0}},
      {"ASCII", "ab", {0x52, 'a', 'b'}},
      {"UTF-16", "\xc3\xa9", {0x61, 0x00, 0xE9}},
      {"surrogate pair", "\xf0\x9f\x98\x80", {0x62, 0xD8, 0x3D, 0xDE, 0x00}},
      {"length after the marker", std::string(15, 'x'),
       [] { Bytes b{0x5F, 0x10, 0x0F}; b.resize(18, 'x'); return b; }()},
      {"two-byte length", Bytes(256, 7), [] { Bytes b{0x4F, 0x11, 0x01, 0x00}; b.resize(260, 7); return b; }()},
      {"data", Bytes{1, 2}, {0x42, 0x01, 0x02}},
      {"empty array", Array{}, {0xA0}},
      {"empty dict", Dict{}, {0xD0}},
  };
  for (const auto& c : cases) {
    const Bytes b = bplist_write(c.value);
    // Every document has at least the 8-byte header and the 32-byte trailer.
    ASSERT_GE(b.size(), 8u + 32u) << c.name;
    EXPECT_EQ(pf::to_string(b).substr(0, 8), "bplist00") << c.name;
    const BplistTrailer t = bplist_trailer(b);
    EXPECT_EQ(t.count, 1u) << c.name;
    EXPECT_EQ(t.top, 0u) << c.name;
    // One object with one-byte offsets makes the offset table a single byte just before the
    // trailer. The object is therefore everything from byte 8 up to the table.
    ASSERT_EQ(t.table, b.size() - 32 - 1) << c.name;
    // The object's bytes must match the expected encoding exactly, marker and length included.
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + static_cast<std::ptrdiff_t>(t.table)), c.object) << c.name;
  }
}

TEST(PlistBinary, WriterSharesEqualLeavesAndSizesRefsToFit) {
  // The top dict, "a" (key and value), "b", the array, 1 and "c"; the two
  // empty arrays stay apart.
  const Bytes shared = bplist_write(Dict{{"a", "a"}, {"b", Array{"a", 1, 1}}, {"c", 1}, {"d", Array{Array{}, Array{}}}});
  // Equal strings and equal integers are each written once, but containers are not shared. So "a"
  // is one object, 1 is one object, and the two empty arrays are two.
  EXPECT_EQ(bplist_trailer(shared).count, 10u);   // + "d", its array and the two empty ones
  // Traced by hand: the dict D1 01 01 uses ref 1 for both key and value, and "a" is 51 61 at byte
  // 11. The offset table 08 0B starts at 13. The trailer gives widths 1 and 1, count 2, top 0 and
  // table 0x0D.
  const Bytes golden = bplist_write(Dict{{"a", "a"}});
  EXPECT_EQ(golden, (Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD1, 0x01, 0x01, 0x51, 'a', 0x08, 0x0B,
                           0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D}));

  struct Case {
    const char* name;
    int elements;
    unsigned ref_size, offset_size;
  };
  // The object count is the elements plus the array itself. For example, 300 elements make 301
  // objects, one past what a one-byte ref can index, so refs grow to two bytes.
  const Case cases[] = {{"few", 10, 1, 1}, {"past 256 objects", 300, 2, 2}, {"past 65,536 objects", 70000, 4, 4}};
  for (const auto& c : cases) {
    Array a;
    a.reserve(static_cast<std::size_t>(c.elements));
    for (int i = 0; i < c.elements; ++i) a.emplace_back(i);
    const Bytes b = bplist_write(a);
    const BplistTrailer t = bplist_trailer(b);
    EXPECT_EQ(t.count, static_cast<std::uint64_t>(c.elements) + 1) << c.name;
    EXPECT_EQ(t.ref_size, c.ref_size) << c.name;
    EXPECT_EQ(t.offset_size, c.offset_size) << c.name;
  }
}

TEST(PlistBinary, WriterRefusesWhatNoPropertyListHolds) {
  Value deep = Array{};
  // Starting from an empty array, each pass adds one enclosing level, so the innermost array lands
  // exactly at max_depth.
  for (int i = 0; i < plist::max_depth; ++i) deep = Array{std::move(deep)};
  EXPECT_TRUE(plist::serialize(deep, Format::binary).has_value());   // innermost at max_depth
  // One more level puts the innermost array past max_depth, which the writer must refuse.
  deep = Array{std::move(deep)};
  const BplistCase cases[] = {
      {"null", Value()},
      {"object", Array{Value::object(std::make_shared<int>(1))}},
      {"NUL in a string", Dict{{"k", std::string("a\0", 2)}}},
      {"NUL after non-ASCII", Array{std::string("\xc3\xa9\0", 3)}},
      {"invalid UTF-8", Array{std::string("\xed\xa0\x80", 3)}},
      {"invalid UTF-8 key", Dict{{std::string("\xff", 1), 1}}},
      {"date before 1933", Array{Date{Date::reference_offset - 2147483648.0}}},
      {"infinite date", Array{Date{INFINITY}}},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    auto out = plist::serialize(c.value, Format::binary);
    ASSERT_FALSE(out.has_value()) << c.name;
    // The writer's refusals all carry code 3851, while the reader's use 3840.
    EXPECT_EQ(out.error().domain, "NSCocoaErrorDomain") << c.name;
    EXPECT_EQ(out.error().code, 3851) << c.name;
  }
}

// Hand-made input the reader accepts, and what it reads.
TEST(PlistBinary, ReaderEdgeCases) {
  // A UID reads back as a dict holding the single key "CF$UID", which is how these cases state
  // what a UID marker yields.
  auto uid = [](std::int64_t n) { return Value(Dict{{"CF$UID", n}}); };
  struct Case {
    const char* name;
    Bytes input;
    Value expected;
  };
  const Case reads[] = {
      {"1-byte int is unsigned", bplist_one({0x10, 0xFF}), 255},
      {"4-byte int is unsigned", bplist_one({0x12, 0xFF, 0xFF, 0xFF, 0xFE}), 4294967294LL},
      {"8-byte int is the 64 bits", bplist_one({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), -2},
      {"16-byte int keeps the low 64 bits", bplist_one({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}), 5},
      {"16-byte negative int", bplist_one({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), -2},
      {"4-byte real widens", bplist_one({0x22, 0x3F, 0xC0, 0, 0}), 1.5},
      {"date keeps its double", bplist_one({0x33, 0xC1, 0xDF, 0xFF, 0xFF, 0xFF, 0xE0, 0, 0}), Date::from_reference_date(-2147483647.5)},
      {"date just inside the range", bplist_one({0x33, 0x41, 0xDF, 0xFF, 0xFF, 0xFF, 0xE0, 0, 0}), Date::from_reference_date(2147483647.5)},
      // 621692800.0000057 seconds: a fraction finer than the microseconds the writer keeps.
      {"date to whole microseconds", bplist_one({0x33, 0x41, 0xC2, 0x87, 0x23, 0xC0, 0x00, 0x00, 0x30}),
       Date::from_reference_date(621692800.0 + 6 / 1e6)},
      {"ASCII holding UTF-8 reads as such", bplist_one({0x52, 0xC3, 0xA9}), "\xc3\xa9"},
      {"ASCII ends at NUL", bplist_one({0x53, 'a', 0, 'b'}), "a"},
      {"UTF-16 keeps NUL", bplist_one({0x63, 0, 'a', 0, 0, 0, 'b'}), std::string("a\0b", 3)},
      {"UTF-16 byte order mark is a character", bplist_one({0x62, 0xFE, 0xFF, 0, 'a'}), "\xef\xbb\xbf" "a"},
      {"empty UTF-16", bplist_one({0x60}), ""},   // libplist refuses it
      {"length as a 16-byte int", bplist_one({0x5F, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'x', 'y'}), "xy"},
      {"length after the marker below 15", bplist_one({0x5F, 0x10, 3, 'x', 'y', 'z'}), "xyz"},
      {"UID of 3 bytes", bplist_one({0x82, 1, 2, 3}), uid(66051)},
      {"UID of 7 bytes", bplist_one({0x86, 0, 0, 0, 0, 0, 0, 9}), uid(9)},
      {"UID of 9 bytes keeps the low 64 bits", bplist_one({0x88, 1, 0, 0, 0, 0, 0, 0, 0, 9}), uid(9)},
      {"UID of 8 bytes within 32 bits", bplist_one({0x87, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), uid(4294967295LL)},
      {"set reads as an array", bplist_build({{{0xC2, 1, 2}, {0x10, 1}, {0x10, 2}}}), Array{1, 2}},
      {"shared object expands", bplist_build({{{0xA3, 1, 1, 1}, {0x51, 'a'}}}), Array{"a", "a", "a"}},
      {"key and value one object", bplist_build({{{0xD1, 1, 1}, {0x51, 'a'}}}), Dict{{"a", "a"}}},
      {"repeated key: first place, last value",
       bplist_build({{{0xD3, 1, 2, 1, 3, 4, 5}, {0x51, 'a'}, {0x51, 'b'}, {0x10, 1}, {0x10, 2}, {0x10, 3}}}), Dict{{"a", 3}, {"b", 2}}},
      {"object read from the header", bplist_build({{{0xA1, 1}, {0x10, 1}}, 1, 1, 0, {{1, 0}}}), Array{"\xe7\x81\xac\xe6\xa5\xb3"}},
      {"top object not first", bplist_build({{{0x00}, {0x10, 3}}, 1, 1, 1}), 3},
      {"unreferenced objects are not read", bplist_build({{{0x10, 1}, {0x00}, {0xFF}}}), 1},
      {"refs and offsets of 3 bytes", bplist_build({{{0xA1, 0, 0, 1}, {0x10, 1}}, 3, 3}), Array{1}},
      {"refs of 9 bytes", bplist_build({{{0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x10, 1}}, 9, 1}), Array{1}},
      {"fewer objects than offsets", bplist_build({{{0xA1, 1}, {0x10, 1}, {0x10, 2}}, 1, 1, 0, {}, 2}), Array{1}},
  };
  // Each input must read without error to a value of the expected kinds. For example, "repeated
  // key" has keys a, b, a with values 1, 2, 3 and must read as a=3, b=2, with a first.
  for (const auto& c : reads) {
    auto v = plist::parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().description();
    EXPECT_TRUE(plist_same_kinds(c.expected, *v)) << c.name;
    // What reads, and can be written, is written and read back unchanged.
    if (auto again = plist::serialize(*v, plist::Format::binary)) {
      auto back = plist::parse(*again);
      ASSERT_TRUE(back.has_value()) << c.name;
      EXPECT_TRUE(plist_same_kinds(*v, *back)) << c.name << " written again";
    }
  }
}

// Malformed or unrepresentable input: 3840, never a crash.
TEST(PlistBinary, ReaderRefusesMalformedInput) {
  const Bytes good = bplist_write(Dict{{"a", Array{1, "b"}}});
  // Builds depth nested arrays. Object i is a one-element array whose two-byte ref points at
  // object i+1, and the last object is an empty array. Two-byte refs and four-byte offsets let the
  // chain reach up to 65,536 objects without overflowing a ref.
  auto chain = [](int depth) {
    BplistDoc d;
    d.ref_size = 2;
    d.offset_size = 4;
    for (int i = 0; i < depth - 1; ++i)
      d.objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    d.objects.push_back({0xA0});
    return bplist_build(d);
  };
  struct Case {
    const char* name;
    Bytes input;
  };
  // Each input breaks one rule. For example, in "offset into the offset table" the objects take
  // bytes 8 to 10, the table starts at 11, and object 1's offset is set to 11. In "string runs
  // into the offset table", the marker 0x53 claims three bytes but only two come before the table.
  const Case cases[] = {
      {"truncated trailer", Bytes(good.begin(), good.end() - 1)},
      {"no objects", bplist_build({})},
      {"offset past the offset table", bplist_build({{{0xA1, 1}, {0x10, 1}}, 1, 1, 0, {{1, 200}}})},
      {"offset into the offset table", bplist_build({{{0xA1, 1}, {0x09}}, 1, 1, 0, {{1, 11}}})},
      {"ref out of range", bplist_build({{{0xA1, 7}, {0x10, 1}}})},
      {"top out of range", bplist_build({{{0x10, 1}}, 1, 1, 3})},
      {"more objects than offsets", bplist_build({{{0xA1, 1}, {0x10, 1}}, 1, 1, 0, {}, 3})},
      {"zero ref size", bplist_build({{{0xA1, 1}, {0x10, 1}}, 0, 1})},
      {"ref of 9 bytes beyond 64 bits", bplist_build({{{0xA1, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x10, 1}}, 9, 1})},
      {"self reference", bplist_build({{{0xA1, 0}}})},
      {"self reference through a key", bplist_build({{{0xD1, 0, 1}, {0x09}}})},
      {"too deep", chain(plist::max_depth + 1)},
      {"NUL in an ASCII key", bplist_build({{{0xD1, 1, 2}, {0x53, 'a', 0, 'b'}, {0x09}}})},
      {"NUL in a UTF-16 key", bplist_build({{{0xD1, 1, 2}, {0x62, 0, 'a', 0, 0}, {0x09}}})},
      {"integer key", bplist_build({{{0xD1, 1, 2}, {0x10, 1}, {0x09}}})},
      {"UID key", bplist_build({{{0xD1, 1, 2}, {0x80, 1}, {0x09}}})},
      {"array key", bplist_build({{{0xD1, 1, 2}, {0xA0}, {0x09}}})},
      {"length marker not an integer", bplist_one({0x5F, 0x20, 2, 'x', 'y'})},
      {"container length of 16 bytes", bplist_build({{{0xAF, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, {0x09}}})},
      {"string runs into the offset table", bplist_one({0x53, 'x', 'y'})},
      {"data past the end", bplist_one({0x4F, 0x10, 100, 1})},
      {"int runs into the offset table", bplist_build({{{0xA1, 1}, {0x11, 1}}})},
      {"lone high surrogate", bplist_one({0x62, 0xD8, 0x3D, 0x00, 'a'})},
      {"lone low surrogate", bplist_one({0x61, 0xDE, 0x00})},
      {"surrogates reversed", bplist_one({0x62, 0xDE, 0x00, 0xD8, 0x3D})},
      {"lone surrogate in a key", bplist_build({{{0xD1, 1, 2}, {0x61, 0xD8, 0x00}, {0x09}}})},
      {"ASCII that is not UTF-8", bplist_one({0x52, 'a', 0xE9})},
      {"ASCII key that is not UTF-8", bplist_build({{{0xD1, 1, 2}, {0x51, 0xE9}, {0x09}}})},
      {"int of 32 bytes", [] { Bytes b{0x15}; b.resize(33, 1); return bplist_one(b); }()},
      {"real of 1 byte", bplist_one({0x20, 0x40})},
      {"real of 16 bytes", bplist_one({0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"date of 4 bytes", bplist_one({0x32, 0x3F, 0xC0, 0, 0})},
      {"date NaN", bplist_one({0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0})},
      {"date at 2^31 seconds", bplist_one({0x33, 0x41, 0xE0, 0, 0, 0, 0, 0, 0})},
      {"date at -2^31 seconds", bplist_one({0x33, 0xC1, 0xE0, 0, 0, 0, 0, 0, 0})},
      {"UID of 9 bytes beyond 32 bits", bplist_one({0x88, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"UID beyond 32 bits", bplist_one({0x87, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"null", bplist_one({0x00})},
      {"fill", bplist_one({0x0F})},
      {"null in an array", bplist_build({{{0xA1, 1}, {0x00}}})},
      {"unknown marker 0x01", bplist_one({0x01})},
      {"type 0x7", bplist_one({0x72, 'a', 'b'})},
      {"type 0x9", bplist_one({0x91, 0x10})},
      {"type 0xB", bplist_one({0xB1, 0x10})},
      {"type 0xE", bplist_one({0xE1, 0x10})},
      {"type 0xF", bplist_one({0xF1, 0x10})},
  };
  for (const auto& c : cases) {
    auto v = plist::parse(c.input);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().domain, "NSCocoaErrorDomain") << c.name;
    EXPECT_EQ(v.error().code, 3840) << c.name;
  }
  // A chain exactly max_depth deep still reads, so the refusal above comes from the one extra
  // level.
  EXPECT_TRUE(plist::parse(chain(plist::max_depth)).has_value());
}

TEST(PlistBinary, RefusalsNameTheProblem) {
  // Returns "accepted" when parsing succeeds, so a wrongly accepted input fails the comparison
  // with a readable value instead of reaching the error.
  auto text = [](const Bytes& b) {
    auto v = plist::parse(b);
    // On refusal, the reason is the NSDebugDescription string in the error's user_info.
    return v.has_value() ? std::string("accepted") : *v.error().user_info.get("NSDebugDescription").string();
  };
  // An array whose only ref is 0 points back at itself, object 0.
  EXPECT_EQ(text(bplist_build({{{0xA1, 0}}})), "Property list object refers to itself");
  EXPECT_EQ(text(bplist_build({{{0xD1, 1, 2}, {0x10, 1}, {0x09}}})), "Property list dictionary key is not a string");
  EXPECT_EQ(text(bplist_build({{{0xD1, 1, 2}, {0x53, 'a', 0, 'b'}, {0x09}}})), "Property list dictionary key holds NUL");
  EXPECT_EQ(text(bplist_one({0x61, 0xDC, 0x00})), "Property list string holds a lone surrogate");
  EXPECT_EQ(text(bplist_one({0x51, 0x80})), "Property list string is not valid UTF-8");
  EXPECT_EQ(text(bplist_one({0x33, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0})), "Property list date out of range");
  EXPECT_EQ(text(bplist_one({0x00})), "Malformed binary property list");
}

}  // namespace
