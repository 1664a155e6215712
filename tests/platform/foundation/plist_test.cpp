// Property lists in XML and binary: round trips, dates, hand-built binary
// graphs, refused input (3840, 3851), and atomic file writes that leave no
// temporary.
#include "platform/foundation/plist.h"
#include "platform/testing/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "platform/testing/reset.h"

#include "plist_compare.h"

namespace fs = std::filesystem;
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

// The extremes of a 64-bit integer, used to check that neither format narrows or overflows
// integers at either end.
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Gives each test its own fresh temporary directory and removes it afterwards, so the file tests
// can check exactly which names a write left behind.
class PlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer;
    // `data()` on a non-const string gives one.
    std::string tmpl = (fs::temp_directory_path() / "plist_test.XXXXXX").string();
    // A failed ASSERT here only leaves SetUp, but gtest then skips the test body, so no test runs
    // with an empty `dir_`.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Removed recursively, so files and folders that a failed test leaves behind do not build up
    // in the temp directory.
    fs::remove_all(dir_);
    platform::testing::reset();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Directory order is unspecified; sorting the names lets tests compare them with a fixed
    // expected list.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

// One value of every kind that both formats must carry: booleans, zero, the int64 extremes, a tiny
// negative real, a string with multibyte UTF-8 and XML-special characters, empty data, a
// whole-second date (XML keeps only whole seconds) and nested containers. "z" comes before "a" so
// that a sorting writer would fail the in-order key check.
Value sample() {
  return Dict{{"true", true},
              {"false", false},
              {"zero", 0},
              {"int", 42},
              {"minus one", -1},
              {"int64 min", int64_min},
              {"int64 max", int64_max},
              {"real", 0.1},
              {"whole real", 2.0},
              {"negative real", -1.5e-300},
              {"string", "h\xc3\xa9llo <&> \"q\" 'a' \xf0\x9f\x98\x80"},
              {"empty string", ""},
              {"data", Bytes{0x00, 0x01, 0xfe, 0xff}},
              {"empty data", Bytes{}},
              {"date", Date{1600000000}},
              {"array", Array{1, "two", Array{}, Dict{}, Array{true, Array{-1}}}},
              {"nested", Dict{{"z", 1}, {"a", Dict{{"deep", Array{false, 3.25}}}}}}};
}

Bytes serialized(const Value& v, Format f) {
  auto out = plist::serialize(v, f);
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the message, and
  // so `error()`, is only evaluated when there is no value.
  EXPECT_TRUE(out.has_value()) << out.error().description();
  // On failure it gives empty bytes, which parse refuses, so the calling test fails with a message
  // instead of crashing.
  return out.has_value() ? *out : Bytes{};
}

TEST_F(PlistTest, RoundTripsInBothFormats) {
  const Value original = sample();
  for (Format f : {Format::xml, Format::binary}) {
    auto back = plist::parse(serialized(original, f));
    ASSERT_TRUE(back.has_value()) << back.error().description();
    // plist_same_kinds also tells true from 1, 2.0 from 2 and -0.0 from 0.0, which Value's ==
    // alone would let through; the label names the format that failed.
    EXPECT_TRUE(plist_same_kinds(original, *back)) << (f == Format::xml ? "xml" : "binary");
  }
}

TEST_F(PlistTest, TopLevelScalarsRoundTrip) {
  // Each kind also stands alone as the top-level object, including the most negative integer and
  // non-ASCII-free data of one byte.
  for (const Value& v : {Value(true), Value(-1), Value(int64_min), Value(2.5), Value("s"), Value(Bytes{9}), Value(Date{1e9})})
    for (Format f : {Format::xml, Format::binary}) {
      auto back = plist::parse(serialized(v, f));
      ASSERT_TRUE(back.has_value()) << pf::describe(v);
      EXPECT_TRUE(plist_same_kinds(v, *back));
    }
}

TEST_F(PlistTest, FormatsLookAsExpected) {
  const Value v = Dict{{"on", true}, {"n", -1}, {"x", 1.0}};
  const std::string xml = pf::to_string(serialized(v, Format::xml));
  EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
  EXPECT_NE(xml.find("<key>on</key>"), std::string::npos);
  EXPECT_NE(xml.find("<true/>"), std::string::npos);
  EXPECT_NE(xml.find("<integer>-1</integer>"), std::string::npos);
  EXPECT_NE(xml.find("<real>"), std::string::npos);
  // Keys are written in insertion order: "on" was inserted before "x", so its key must appear
  // first.
  EXPECT_LT(xml.find("<key>on</key>"), xml.find("<key>x</key>"));
  // Binary output starts with the eight-byte "bplist00" magic.
  EXPECT_EQ(pf::to_string(serialized(v, Format::binary)).substr(0, 8), "bplist00");
}

TEST_F(PlistTest, ReadsHandWrittenXml) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- <array> in a comment does not nest -->
  <key>CFBundleIdentifier</key><string>org.example.intranet</string>
  <key>Enabled</key><false/>
  <key>Count</key><integer>-5</integer>
  <key>When</key><date>2001-01-01T00:00:10Z</date>
  <key>Blob</key><data>AAEC/w==</data>
  <key>Ratio</key><real>0.25</real>
  <key>Enabled</key><true/>
</dict>
</plist>)";
  // The input has a DOCTYPE, a comment holding a tag, and the key "Enabled" twice; none of these
  // may break the parse.
  auto v = plist::parse(pf::to_bytes(xml));
  ASSERT_TRUE(v.has_value()) << v.error().description();
  // A duplicate key keeps the place of its first occurrence, so "Enabled" stays second and the
  // keys stay unique.
  EXPECT_EQ(v->dict()->keys(), (std::vector<std::string>{"CFBundleIdentifier", "Enabled", "Count", "When", "Blob", "Ratio"}));
  EXPECT_EQ(*(*v)["CFBundleIdentifier"].string(), "org.example.intranet");
  EXPECT_TRUE((*v)["Enabled"].is_bool());
  EXPECT_EQ((*v)["Enabled"].as_bool(), true);   // the later duplicate wins
  EXPECT_TRUE((*v)["Count"].is_integer());
  EXPECT_EQ((*v)["Count"].as_int(), -5);
  // Ten seconds after 2001-01-01 is 978307210 seconds after 1970, which puts the 2001 reference
  // date at 978307200.
  EXPECT_EQ((*v)["When"], Value(Date{978307210}));
  EXPECT_EQ((*v)["Blob"], Value(Bytes{0, 1, 2, 0xff}));
  EXPECT_TRUE((*v)["Ratio"].is_real());
}

TEST_F(PlistTest, BinaryDatesKeepMicrosecondsAndSign) {
  struct Case {
    const char* name;
    double since_1970;
  };
  // The times straddle the 2001 reference date, since the binary format stores seconds relative to
  // it and negative fractions are where rounding goes wrong.
  const Case cases[] = {
      {"quarter second", 1600000000.25},
      {"microseconds", 1600000000.123456},
      {"half second before 2001", Date::reference_offset - 0.5},
      {"a second and a quarter before 2001", Date::reference_offset - 1.25},
      {"1970", 0.0},
      {"1970 plus a fraction", 0.75},
      {"reference date", Date::reference_offset},
      {"2060", 2840140800.999999},
  };
  for (const auto& c : cases) {
    auto back = plist::parse(serialized(Value(Date{c.since_1970}), Format::binary));
    ASSERT_TRUE(back.has_value()) << c.name;
    ASSERT_TRUE(back->is_date()) << c.name;
    // A tolerance of one microsecond: a double of seconds near 1.6e9 cannot hold every microsecond
    // exactly.
    EXPECT_NEAR(back->date()->since_1970, c.since_1970, 1e-6) << c.name;
  }
  // Exact when the time is a whole number of microseconds representable both ways.
  auto exact = plist::parse(serialized(Value(Date{Date::reference_offset - 0.5}), Format::binary));
  // Half a second before 2001 is -0.5 seconds in reference time, exact in binary, so this one is
  // compared with ==.
  EXPECT_EQ(*exact->date(), Date{Date::reference_offset - 0.5});
}

// A binary plist holding one date, stored as seconds since 2001.
Bytes binary_date(double since_2001) {
  // The eight-byte magic comes first, so the single object starts at byte 8.
  Bytes out = pf::to_bytes("bplist00");
  out.push_back(0x33);
  std::uint64_t bits = 0;
  // Copies the double's bit pattern without a cast that would convert its value.
  std::memcpy(&bits, &since_2001, sizeof bits);
  // Writes the 64 bits most significant byte first, shifting 56, 48 and so on down to 0.
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
  // One-entry offset table with one-byte entries, pointing at the date just written.
  out.push_back(8);   // offset table: object 0 at byte 8
  const std::uint8_t trailer[32] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17};
  // Appends the fixed 32-byte trailer after the offset table.
  out.insert(out.end(), trailer, trailer + 32);
  return out;
}

TEST_F(PlistTest, DatesOutsideTheSupportedRangeAreRefusedOnRead) {
  // A small negative reference time, a quarter second before 2001, is inside the range and must be
  // read.
  auto fine = plist::parse(binary_date(-0.25));
  ASSERT_TRUE(fine.has_value()) << fine.error().description();
  EXPECT_EQ(*fine->date(), Date::from_reference_date(-0.25));
  // Times far from 2001 in either direction, and NaN, must be refused as malformed input instead
  // of turned into a Date.
  for (double far : {63113904000.0, -63114076800.0, 3e9, std::nan("")}) {
    auto v = plist::parse(binary_date(far));
    ASSERT_FALSE(v.has_value()) << far;
    EXPECT_EQ(v.error().code, 3840);
  }
  // The XML reader keeps the same range: a year-4001 date is also refused with the same code.
  auto xml = plist::parse(pf::to_bytes("<plist><date>4001-01-01T00:00:00Z</date></plist>"));
  ASSERT_FALSE(xml.has_value());
  EXPECT_EQ(xml.error().code, 3840);
}

TEST_F(PlistTest, XmlDatesKeepWholeSeconds) {
  // The fraction is dropped, not rounded: 1600000000.75 comes back as 1600000000.
  auto back = plist::parse(serialized(Value(Date{1600000000.75}), Format::xml));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->date(), Date{1600000000});
  // A whole day before 2001 is negative in reference time; whole-second negative values must
  // survive XML exactly.
  auto before = plist::parse(serialized(Value(Date{Date::reference_offset - 86400}), Format::xml));
  EXPECT_EQ(*before->date(), Date{Date::reference_offset - 86400});
}

TEST_F(PlistTest, WhatNoPropertyListHoldsIs3851) {
  struct Case {
    const char* name;
    Value value;
  };
  // Each case is a value that Value can hold but no property list can: null, wrapped objects,
  // strings or keys holding NUL, broken UTF-8 and out-of-range dates, checked nested as well as at
  // the top.
  const Case cases[] = {
      {"null", Value()},
      {"null in array", Array{1, Value()}},
      {"null in dict", Dict{{"a", Dict{{"b", Value()}}}}},
      {"object", Dict{{"o", Value::object(std::make_shared<int>(3))}}},
      {"string with NUL", Array{std::string("a\0b", 3)}},
      {"key with NUL", Dict{{std::string("k\0", 2), 1}}},
      {"invalid UTF-8", Array{std::string("\xc3", 1)}},
      {"date beyond 2069", Array{Date{Date::reference_offset + 3e9}}},
      {"date NaN", Array{Date{std::nan("")}}},
  };
  for (const auto& c : cases) {
    for (Format f : {Format::xml, Format::binary}) {
      auto out = plist::serialize(c.value, f);
      ASSERT_FALSE(out.has_value()) << c.name;
      // Both formats must report the same domain and code for values they refuse.
      EXPECT_EQ(out.error().domain, "NSCocoaErrorDomain");
      EXPECT_EQ(out.error().code, 3851) << c.name;
    }
  }
  Value deep = Array{};
  // The loop wraps max_depth + 5 times around the innermost empty array, giving max_depth + 6
  // levels, past the limit the writer must enforce.
  for (int i = 0; i < plist::max_depth + 5; ++i) deep = Array{std::move(deep)};
  EXPECT_EQ(plist::serialize(deep, Format::binary).error().code, 3851);
}

// A binary plist whose objects are all arrays, each given as its refs to
// other objects.
Bytes binary_graph(const std::vector<std::vector<std::uint16_t>>& arrays, std::uint64_t top = 0) {
  // Objects follow the magic; each one's start is recorded for the offset table before its bytes
  // are written.
  Bytes out = pf::to_bytes("bplist00");
  std::vector<std::uint32_t> offsets;
  for (const auto& refs : arrays) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    // A count under 15 fits in the low four bits of the marker byte; a larger count sets all four
    // and follows with 0x11 and the count as two big-endian bytes.
    if (refs.size() < 15) {
      out.push_back(static_cast<std::uint8_t>(0xA0 | refs.size()));
    } else {
      out.push_back(0xAF);
      out.push_back(0x11);
      out.push_back(static_cast<std::uint8_t>(refs.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(refs.size()));
    }
    for (std::uint16_t r : refs) {
      // Each ref is two bytes, big-endian, matching the ref size written into the trailer.
      out.push_back(static_cast<std::uint8_t>(r >> 8));
      out.push_back(static_cast<std::uint8_t>(r));
    }
  }
  // The offset table starts right after the last object; its position goes into the trailer.
  const std::uint64_t table = out.size();
  for (std::uint32_t off : offsets)
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(off >> s));
  auto put64 = [&](std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  // Trailer: six unused zero bytes, the offset and ref sizes, then the object count, the top
  // object index and the table position as 64-bit values.
  for (int i = 0; i < 6; ++i) out.push_back(0);
  out.push_back(4);   // offset size
  out.push_back(2);   // ref size
  put64(arrays.size());
  put64(top);
  put64(table);
  return out;
}

// A chain of depth nested arrays: object i holds object i + 1.
std::vector<std::vector<std::uint16_t>> chain(int depth) {
  std::vector<std::vector<std::uint16_t>> arrays;
  // Object i refers only to i + 1; refs are 16-bit, so a chain can have at most 65536 objects, and
  // chain(60000) fits.
  for (int i = 0; i < depth - 1; ++i) arrays.push_back({static_cast<std::uint16_t>(i + 1)});
  // The last object is empty, so chain(1) (and any depth below 1) gives a single empty array.
  arrays.push_back({});
  return arrays;
}

TEST_F(PlistTest, HandBuiltBinaryGraphs) {
  // Sanity: the builder makes what libplist reads.
  auto pair = plist::parse(binary_graph({{1, 1}, {}}));
  ASSERT_TRUE(pair.has_value()) << pair.error().description();
  EXPECT_EQ(*pair, Value(Array{Array{}, Array{}}));
  // A chain exactly max_depth long is accepted, so the limit counts every array including the
  // innermost.
  auto fine = plist::parse(binary_graph(chain(plist::max_depth)));
  ASSERT_TRUE(fine.has_value()) << fine.error().description();

  struct Case {
    const char* name;
    std::vector<std::vector<std::uint16_t>> arrays;
  };
  std::vector<Case> cases = {
      {"contains itself", {{0}}},
      {"cycle of two", {{1}, {0}}},
      {"deeper than the limit", chain(plist::max_depth + 1)},
      {"very deep", chain(60000)},
  };
  // Each level refers twice to the next: 2^40 objects once expanded.
  std::vector<std::vector<std::uint16_t>> doubling;
  // 41 objects in all; the last one is empty, and each of the other forty refers to the next one
  // twice.
  for (std::uint16_t i = 0; i < 40; ++i) doubling.push_back({static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(i + 1)});
  doubling.push_back({});
  cases.push_back({"expands exponentially", doubling});
  for (const auto& c : cases) {
    auto v = plist::parse(binary_graph(c.arrays));
    ASSERT_FALSE(v.has_value()) << c.name;
    // Cycles, excess depth and exponential expansion are all reported as malformed input, not as a
    // crash or a hang.
    EXPECT_EQ(v.error().code, 3840) << c.name;
  }
}

// A binary plist holding {key: true}, the key given as its object bytes;
// object refs and offsets take the given widths.
Bytes binary_dict_with_key(const Bytes& key_object, unsigned ref_size = 1, unsigned offset_size = 1) {
  // Writes `width` bytes big-endian; positions at or past the eighth byte are zeros, since
  // shifting a 64-bit value by 64 or more is undefined. With width 9 and v = 1 it writes 0 x8 then
  // 1.
  auto put = [](Bytes& out, std::uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
  };
  Bytes out = pf::to_bytes("bplist00");
  // The marker of a one-entry dict, at byte 8, followed by the key's ref and the value's ref.
  out.push_back(0xD1);
  // Key is object 1 and value is object 2; the dict itself is object 0.
  put(out, 1, ref_size);
  put(out, 2, ref_size);
  const std::uint64_t key_at = out.size();
  out.insert(out.end(), key_object.begin(), key_object.end());
  const std::uint64_t value_at = out.size();
  out.push_back(0x09);   // true
  const std::uint64_t table = out.size();
  // The dict at 8, then the key and the value, in object order.
  for (std::uint64_t at : {std::uint64_t{8}, key_at, value_at}) put(out, at, offset_size);
  put(out, 0, 6);
  out.push_back(static_cast<std::uint8_t>(offset_size));
  out.push_back(static_cast<std::uint8_t>(ref_size));
  // Three objects, the dict as top object, then the table position.
  put(out, 3, 8);       // objects
  put(out, 0, 8);       // top
  put(out, table, 8);
  return out;
}

TEST_F(PlistTest, BinaryKeysHoldingNulAreRefused) {
  // A plain eight-bit string key and a UTF-16 key are both read; the UTF-16 one comes back as
  // UTF-8.
  auto plain = plist::parse(binary_dict_with_key({0x53, 'a', '-', 'b'}));
  ASSERT_TRUE(plain.has_value()) << plain.error().description();
  EXPECT_EQ(*plain, Value(Dict{{"a-b", true}}));
  auto wide = plist::parse(binary_dict_with_key({0x62, 0x00, 'a', 0x00, 0xe9}));
  ASSERT_TRUE(wide.has_value()) << wide.error().description();
  EXPECT_EQ(*wide, Value(Dict{{"a\xc3\xa9", true}}));

  // Each of these keys is refused with the parse error code rather than accepted or aborting.
  for (const Bytes& key : {Bytes{0x53, 'a', 0, 'b'}, Bytes{0x62, 0x00, 'a', 0x00, 0x00}, Bytes{0x10, 0x05}}) {
    auto v = plist::parse(binary_dict_with_key(key));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, 3840);
  }

  // Ref and offset widths past 8 bytes are beyond what the input checks read,
  // yet libplist reads them: a UTF-16 key holding NUL is still refused, not
  // an abort, and a plain key is still read.
  const std::pair<unsigned, unsigned> widths[] = {{1, 1}, {2, 4}, {8, 8}, {9, 1}, {16, 1}, {1, 9}, {9, 9}};
  // Widths of 9 and 16 add leading zero bytes through `put`, so each ref and offset keeps its
  // value.
  for (auto [ref_size, offset_size] : widths) {
    auto fine = plist::parse(binary_dict_with_key({0x62, 0x00, 'a', 0x00, 0xe9}, ref_size, offset_size));
    ASSERT_TRUE(fine.has_value()) << "refs " << ref_size << ", offsets " << offset_size << ": " << fine.error().description();
    EXPECT_EQ(*fine, Value(Dict{{"a\xc3\xa9", true}}));
    auto nul = plist::parse(binary_dict_with_key({0x62, 0x00, 'a', 0x00, 0x00}, ref_size, offset_size));
    ASSERT_FALSE(nul.has_value()) << "refs " << ref_size << ", offsets " << offset_size;
    EXPECT_EQ(nul.error().domain, "NSCocoaErrorDomain");
    EXPECT_EQ(nul.error().code, 3840);
  }
}

TEST_F(PlistTest, MalformedInputIs3840) {
  const Bytes good_binary = serialized(sample(), Format::binary);
  const Bytes good_xml = serialized(sample(), Format::xml);
  // Builds `depth` nested arrays inside <plist>, so the depth limit can be probed from both sides.
  auto nested_xml = [](int depth) {
    std::string s = "<plist>";
    for (int i = 0; i < depth; ++i) s += "<array>";
    for (int i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>";
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Empty input, other text formats, cut-off binary, a binary header on noise, and structural XML
  // faults must all give the same error.
  const Case cases[] = {
      {"empty", {}},
      {"garbage", pf::to_bytes("garbage")},
      {"old-style ASCII dict", pf::to_bytes("{ a = b; }")},
      {"old-style ASCII array", pf::to_bytes("(1, 2)")},
      {"JSON", pf::to_bytes(R"({"a":1})")},
      {"magic only", pf::to_bytes("bplist00")},
      {"binary truncated", Bytes(good_binary.begin(), good_binary.end() - 10)},
      {"binary missing the trailer", Bytes(good_binary.begin(), good_binary.end() - 32)},
      {"binary header on noise", [] { Bytes b = pf::to_bytes("bplist00"); b.resize(200, 0xAB); return b; }()},
      {"XML truncated", Bytes(good_xml.begin(), good_xml.begin() + static_cast<std::ptrdiff_t>(good_xml.size() / 2))},
      {"XML empty plist", pf::to_bytes("<plist></plist>")},
      {"XML unknown element", pf::to_bytes("<plist><foo/></plist>")},
      {"XML dict without keys", pf::to_bytes("<plist><dict><integer>1</integer></dict></plist>")},
      {"XML tags crossed", pf::to_bytes("<plist><array><dict></array></dict></plist>")},
      {"XML too deep", pf::to_bytes(nested_xml(plist::max_depth + 1))},
      {"XML very deep", pf::to_bytes(nested_xml(400000))},
  };
  for (const auto& c : cases) {
    auto v = plist::parse(c.bytes);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().domain, "NSCocoaErrorDomain") << c.name;
    EXPECT_EQ(v.error().code, 3840) << c.name;
  }
  // One level less than "XML too deep" is accepted, so the XML limit matches the binary one.
  EXPECT_TRUE(plist::parse(pf::to_bytes(nested_xml(plist::max_depth))).has_value());
}

// ---- files --------------------------------------------------------------------

TEST_F(PlistTest, FilesRoundTripInBothFormats) {
  for (Format f : {Format::xml, Format::binary}) {
    // A separate file per format, so both stay to be checked afterwards.
    const fs::path path = dir_ / (f == Format::xml ? "a.plist" : "b.plist");
    ASSERT_TRUE(plist::write_file_atomically(sample(), path, f).has_value());
    auto back = plist::read_file(path);
    ASSERT_TRUE(back.has_value()) << back.error().description();
    EXPECT_TRUE(plist_same_kinds(sample(), *back));
  }
  EXPECT_EQ(platform::testing::read_file(dir_ / "a.plist").substr(0, 5), "<?xml");  // XML is the default format
  EXPECT_EQ(platform::testing::read_file(dir_ / "b.plist").substr(0, 8), "bplist00");
  // Only the two written files exist: no temporary remains beside them.
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.plist", "b.plist"}));
}

TEST_F(PlistTest, AtomicWriteReplacesTheOldFileAndLeavesNoTemporary) {
  const fs::path path = dir_ / "prefs.plist";
  ASSERT_TRUE(plist::write_file_atomically(Dict{{"v", 1}, {"old", true}}, path).has_value());
  // Sets a mode unlike the default one, so the next check shows whether replacing the file keeps
  // it.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(plist::write_file_atomically(Dict{{"v", 2}}, path, Format::binary).has_value());
  auto back = plist::read_file(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Value(Dict{{"v", 2}}));
  // The replacement took the file's place without leaving a temporary beside it.
  EXPECT_EQ(entries(), (std::vector<std::string>{"prefs.plist"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);   // the replaced file's permissions stay
}

TEST_F(PlistTest, NewFilesFollowTheUmaskAndSecretsAreTheOwnersOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // On a failed stat this returns 010000, which no value masked with 07777 can equal, so a
    // missing file fails the comparison.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 010000u;
  };
  struct Case {
    mode_t umask;
    unsigned plain;  // a new file without owner_only: 0644 less the umask, as every platform writer
  };
  // Expected plain modes are 0644 with the umask bits cleared: 022 and 002 leave 0644, 077 leaves
  // 0600, and 0277 leaves 0644 & 0500 = 0400.
  const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0644}, {0, 0644}, {0277, 0400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << c.umask);
    // The umask in decimal (18 for 022) keeps the file names of each case apart.
    const std::string tag = std::to_string(c.umask);
    const fs::path plain = dir_ / ("plain" + tag + ".plist"), secret = dir_ / ("secret" + tag + ".plist");
    const mode_t old_mask = ::umask(c.umask);
    const bool wrote_plain = plist::write_file_atomically(Dict{{"v", 1}}, plain).has_value();
    const bool wrote_secret =
        plist::write_file_atomically(Dict{{"key", "k"}}, secret, Format::binary, plist::Access::owner_only).has_value();
    // Rewriting an existing open file as a secret closes it.
    const bool rewrote = plist::write_file_atomically(Dict{{"v", 2}}, plain, Format::xml, plist::Access::owner_only)
                             .has_value();
    const bool reopened_plain = plist::write_file_atomically(Dict{{"v", 3}}, plain).has_value();
    ::umask(old_mask);
    // The umask was put back just before, so a failing assert does not leak it into later tests.
    ASSERT_TRUE(wrote_plain && wrote_secret && rewrote && reopened_plain);
    EXPECT_EQ(mode(secret), 0600u);
    // The last plain write replaced an existing owner-only file, so it keeps that file's 0600
    // rather than the umask.
    EXPECT_EQ(mode(plain), 0600u);  // kept from the owner-only rewrite
    fs::remove(plain);
    ::umask(c.umask);
    // After the file is removed, a plain write creates it anew and so follows the umask.
    const bool fresh = plist::write_file_atomically(Dict{{"v", 4}}, plain).has_value();
    ::umask(old_mask);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode(plain), c.plain);
  }
  // Nothing but the files themselves: no temporary is left behind.
  EXPECT_EQ(entries().size(), 2 * std::size(cases));
}

TEST_F(PlistTest, FailedWritesLeaveTheOldFileAndNoTemporary) {
  const fs::path path = dir_ / "keep.plist";
  ASSERT_TRUE(plist::write_file_atomically(Dict{{"v", 1}}, path).has_value());
  const std::string before = platform::testing::read_file(path);

  // The value is refused before any bytes are written, so the existing file keeps its old
  // contents.
  auto invalid = plist::write_file_atomically(Dict{{"v", Value()}}, path);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, 3851);
  EXPECT_EQ(platform::testing::read_file(path), before);

  // The destination is a folder: the rename fails after the temporary file was written.
  fs::create_directory(dir_ / "folder");
  auto onto_folder = plist::write_file_atomically(Dict{{"v", 2}}, dir_ / "folder", Format::binary);
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error().domain, "NSCocoaErrorDomain");
  // The error names the destination path and carries the underlying error as a wrapped object.
  EXPECT_EQ(*onto_folder.error().user_info.get("NSFilePath").string(), (dir_ / "folder").string());
  EXPECT_NE(onto_folder.error().user_info.get("NSUnderlyingError").object<pf::Error>(), nullptr);

  auto no_folder = plist::write_file_atomically(Dict{{"v", 3}}, dir_ / "missing" / "x.plist");
  ASSERT_FALSE(no_folder.has_value());
  // A missing parent folder fails with its own code, distinct from the parse and write codes.
  EXPECT_EQ(no_folder.error().code, 4);

  // None of the failed writes left a temporary, either in the directory or in the folder.
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "keep.plist"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  EXPECT_EQ(platform::testing::read_file(path), before);
}

TEST_F(PlistTest, ReadFileErrors) {
  auto missing = plist::read_file(dir_ / "absent.plist");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().domain, "NSCocoaErrorDomain");
  // A missing file gets its own code, and the error names the path that was asked for.
  EXPECT_EQ(missing.error().code, 260);
  EXPECT_EQ(*missing.error().user_info.get("NSFilePath").string(), (dir_ / "absent.plist").string());

  auto folder = plist::read_file(dir_);
  ASSERT_FALSE(folder.has_value());
  // A directory is not reported as missing but with a separate, more general code.
  EXPECT_EQ(folder.error().code, 256);

  std::ofstream(dir_ / "junk.plist") << "{ not = a plist; }";
  // Text in the old ASCII style is refused as malformed input, like any unparsable content.
  auto junk = plist::read_file(dir_ / "junk.plist");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().code, 3840);

  std::ofstream(dir_ / "empty.plist").close();
  // An empty file is refused as malformed input, not as a missing file.
  EXPECT_EQ(plist::read_file(dir_ / "empty.plist").error().code, 3840);
}

}  // namespace
