// Encoded-message surgery against the message classes: scanning, tag-ordered
// replacement compared with set-and-encode, and the decodability check
// compared with the decoder.

#include <functional>
#include <random>

#include "platform/foundation/console.h"
#include "tests/wire/wire_test_support.h"
#include "wire/runtime/encoded_fields.h"

namespace wire {
namespace {

using test::hex;

TEST(EncodedFields, ScanReadsEveryTopLevelFieldAndRefusesMalformedBytes) {
  // 1: varint 150, 2: "ab", 3: fixed64, 4: fixed32.
  const Bytes bytes = hex("089601" "12026162" "190102030405060708" "2501020304");
  // Each scanned field records its tag and wire type, its whole span (offset and size) and its
  // value span (value_offset and value_size).
  const auto fields = NANOScanFields(bytes);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 4u);
  EXPECT_EQ((*fields)[0].tag, 1u);
  // Field 1 spans 08 96 01, one key byte and a two-byte varint: 0x16 + 1 * 128 = 150.
  EXPECT_EQ((*fields)[0].size, 3u);
  EXPECT_EQ((*fields)[1].wire_type, kWireLengthDelimited);
  // Field 2 starts at offset 3. After its key and length bytes, its two-byte value starts at 5.
  EXPECT_EQ((*fields)[1].value_offset, 5u);
  EXPECT_EQ((*fields)[1].value_size, 2u);
  // The key plus eight fixed bytes make 9, so the fixed32 field starts at 3 + 4 + 9 = 16.
  EXPECT_EQ((*fields)[2].size, 9u);
  EXPECT_EQ((*fields)[3].offset, 16u);
  EXPECT_EQ(NANOFindLengthDelimited(bytes, *fields, 2), "ab");
  EXPECT_EQ(NANOFindLengthDelimited(bytes, *fields, 1), std::nullopt);  // not length-delimited

  struct Case {
    const char* name;
    const char* bytes;
  };
  // 0b is tag 1 with wire type 3, 0001 names tag 0, and 80 ends inside the key.
  const Case malformed[] = {
      {"truncated varint", "0896"},     {"length past the end", "120361"}, {"truncated fixed64", "1901020304"},
      {"truncated fixed32", "250102"},  {"group start", "0b"},             {"tag zero", "0001"},
      {"wire type 7", "0f00"},          {"key past the end", "80"},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(NANOScanFields(hex(c.bytes)));
  }
  // Empty bytes scan as an empty field list, not as a failure.
  EXPECT_TRUE(NANOScanFields(Bytes{}));
}

TEST(EncodedFields, ReplacementWritesWhatTheMessageClassesEncode) {
  // A bundle with fields below, between and above the replaced tags.
  auto base = RIDUZMeasurementBundle::make();
  NANOSetInt32(base.get(), 0, 1);              // tag 1
  NANOSetString(base.get(), 8, "ios");          // tag 8
  NANOSetString(base.get(), 14, "app");         // tag 14
  NANOSetInt64(base.get(), 17, 50300);          // tag 17
  NANOSetString(base.get(), 19, "ad");          // tag 19
  NANOSetInt32(base.get(), 24, 7);              // tag 23
  auto event = RIDUZEvent::make();
  NANOSetString(event.get(), 1, "e");
  NANOSetArray(base.get(), 1, Array{Value::object(event), Value::object(event)});  // tag 2, twice

  struct Case {
    const char* name;
    std::int64_t uploadTime;   // index 3, tag 4
    std::int64_t libraryAtUpload;  // index 18, tag 18
    std::int32_t retries;          // index 35, tag 39 (0: left alone)
    bool preset;                   // the fields already hold other values
  };
  const Case cases[] = {
      {"absent fields", 1600000000123, 50300, 0, false},
      {"present fields replaced", 1600000000999, 50301, 3, true},
      {"negative values as ten-byte varints", -5, -1, -2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the base record, so earlier cases leave nothing
    // behind.
    auto message = RIDUZMeasurementBundle::initWithMessageInfo(base->messageInfo());
    if (c.preset) {
      NANOSetInt64(message.get(), 3, 1);
      NANOSetInt64(message.get(), 18, 2);
      NANOSetInt32(message.get(), 35, 9);
    }
    // before is the encoding that gets patched. expected is what the class writes after the same
    // values are set through its setters.
    const auto before = message->protoBuffer();
    ASSERT_TRUE(before);
    NANOSetInt64(message.get(), 3, c.uploadTime);
    NANOSetInt64(message.get(), 18, c.libraryAtUpload);
    if (c.retries != 0) NANOSetInt32(message.get(), 35, c.retries);
    const auto expected = message->protoBuffer();
    ASSERT_TRUE(expected);

    Bytes time, library, retry;
    // Casting to uint64 keeps the two's complement bits, so negative values become ten-byte
    // varints, as the encoder writes them.
    NANOAppendVarintField(time, 4, static_cast<std::uint64_t>(c.uploadTime));
    NANOAppendVarintField(library, 18, static_cast<std::uint64_t>(c.libraryAtUpload));
    // retries is widened to int64 first, so -2 is sign-extended and takes ten bytes, matching the
    // encoder's form for a negative int32.
    NANOAppendVarintField(retry, 39, static_cast<std::uint64_t>(static_cast<std::int64_t>(c.retries)));
    // Replacements are listed in ascending tag order. Tag 39 is added only when the case sets
    // retries, so with 0 that field stays as it was.
    std::vector<NANOFieldReplacement> replacements{{4, time}, {18, library}};
    if (c.retries != 0) replacements.push_back({39, retry});
    const auto fields = NANOScanFields(*before);
    ASSERT_TRUE(fields);
    Bytes out;
    // out is compared with the class's encoding byte for byte, so each replaced tag must lose any
    // old copy and appear where the encoder's tag order puts it.
    ASSERT_TRUE(NANOReplaceFields(*before, *fields, replacements, out));
    EXPECT_EQ(test::to_hex(out), test::to_hex(*expected));
  }
}

TEST(EncodedFields, SplicedRepeatedFieldAndLengthDelimitedHelpersMatchTheEncoder) {
  auto head = RIDUZMeasurementBundle::make();
  NANOSetInt32(head.get(), 0, 1);           // tag 1, before the events
  NANOSetString(head.get(), 14, "app");     // after them
  std::vector<std::shared_ptr<RIDUZEvent>> events;
  Bytes spliced;
  // Names of one, zero and 200 characters give event encodings whose lengths need one byte in the
  // first two cases and two bytes in the last.
  for (const std::string& name : {std::string("a"), std::string(), std::string(200, 'x')}) {
    auto event = RIDUZEvent::make();
    NANOSetString(event.get(), 1, name);
    NANOSetInt64(event.get(), 2, 1000);
    const auto bytes = event->protoBuffer();
    ASSERT_TRUE(bytes);
    // A length-delimited tag 2 field costs one key byte, the length varint (one byte below 128,
    // two above it here) and the payload.
    EXPECT_EQ(NANOLengthDelimitedFieldSize(2, bytes->size()), bytes->size() + 1 + (bytes->size() < 128 ? 1 : 2));
    // The three events are appended in order as repeated tag 2 fields.
    NANOAppendLengthDelimitedField(spliced, 2, *bytes);
    events.push_back(event);
  }
  const auto headBytes = head->protoBuffer();
  ASSERT_TRUE(headBytes);
  const auto fields = NANOScanFields(*headBytes);
  ASSERT_TRUE(fields);
  // The head has no tag 2, so the splice must land between tag 1 and tag 14, which is where the
  // encoder writes the events.
  const NANOFieldReplacement replacement{2, spliced};
  Bytes out;
  ASSERT_TRUE(NANOReplaceFields(*headBytes, *fields, std::span(&replacement, 1), out));

  Array items;
  for (const auto& event : events) items.push_back(Value::object(event));
  // Setting the same events as the list at index 1 gives the reference encoding.
  NANOSetArray(head.get(), 1, items);
  const auto expected = head->protoBuffer();
  ASSERT_TRUE(expected);
  EXPECT_EQ(test::to_hex(out), test::to_hex(*expected));
}

TEST(EncodedFields, DecodabilityAgreesWithTheDecoder) {
  // Every message type, filled and encoded by the runtime: decodable.
  for (const MessageDescriptor* type : test::all_messages()) {
    SCOPED_TRACE(type->class_name);
    auto message = test::make(*type);
    test::populate(*message, 2);
    const auto bytes = message->protoBuffer();
    ASSERT_TRUE(bytes);
    // Every encoded type must pass both the check and the decoder.
    EXPECT_TRUE(NANOIsDecodable(*type, *bytes));
    EXPECT_TRUE(test::decode_as(*type, *bytes));
  }

  const auto& bundle = RIDUZMeasurementBundle::type();
  struct Case {
    const char* name;
    const char* bytes;
    bool decodable;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"unknown field skipped", "f80301", true},
      {"string with a varint wire type: read from the value", "4001", true},  // tag 8
      {"event with a varint wire type: not a message", "1001", false},         // tag 2
      {"int32 with a length-delimited wire type", "0a0101", false},         // tag 1
      {"event with a truncated inner field", "12020a05", false},           // tag 2 -> params
      {"event with a well-formed inner field", "1203120161", true},        // tag 2 -> name "a"
      {"audience result with packed status bits", "ea010612040a020101", true},  // tag 29 -> 2 -> 1, packed
      {"truncated top level", "0896", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    // The check and a real decode must give the same verdict for each case.
    EXPECT_EQ(NANOIsDecodable(bundle, bytes), c.decodable);
    EXPECT_EQ(test::decode_as(bundle, bytes) != nullptr, c.decodable);
  }
}

TEST(EncodedFields, DecodabilityFollowsTheDecodersVarintAndWireTypeRules) {
  const auto& bundle = RIDUZMeasurementBundle::type();
  struct Case {
    const char* name;
    const char* bytes;
    bool decodable;
  };
  const Case cases[] = {
      // tag 4 (int64): a ten-byte varint's last byte carries bit 63 only.
      {"int64, ten bytes ending 01", "20ffffffffffffffffff01", true},
      {"int64, ten bytes ending 02", "20ffffffffffffffffff02", false},
      {"int64, ten bytes ending 7f", "20808080808080808080" "7f", false},
      {"int64, eleven bytes", "20ffffffffffffffffff8100", false},
      // tag 29 (repeated message, ResultData status packed): same rule inside.
      {"packed status, ten bytes ending 01", "ea010e120c0a0affffffffffffffffff01", true},
      {"packed status, ten bytes ending 02", "ea010e120c0a0affffffffffffffffff02", false},
      {"packed status, empty", "ea01041202" "0a00", false},
      // Unknown fields: a varint of any length is skipped.
      {"unknown varint, eleven bytes", "f803ffffffffffffffffff8100", true},
      {"unknown varint, fifteen bytes", "f803" "8080808080808080808080808080" "00", true},
      {"unknown varint, truncated", "f803ffff", false},
      // Keys: zero padding past bit 31, sign extension only with bit 31 set.
      {"key padded to ten bytes", "a0808080808080808000" "01", true},  // tag 4
      {"key padded to eleven bytes", "a080808080808080808000" "01", false},
      {"key with bit 31: sign extended", "f8ffffffffffffffff01" "00", true},
      {"key over 32 bits", "f8ffffffff1f" "00", false},
      // tag 8 (a text) under a varint: the value's bytes, ten at most.
      {"text under a varint, ten bytes", "40ffffffffffffffffff7f", true},
      {"text under a varint, eleven bytes", "40ffffffffffffffffffff01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    EXPECT_EQ(NANOIsDecodable(bundle, bytes), c.decodable);
    EXPECT_EQ(test::decode_as(bundle, bytes) != nullptr, c.decodable);
    // Whatever decodes must also scan.
    if (c.decodable) {
      EXPECT_TRUE(NANOScanFields(bytes));
    }
  }
}

TEST(EncodedFields, ScanReadsKeysAndUnknownVarintsAsTheDecoderDoes) {
  // A bundle (tag 1 = 7, tag 14 = "app") with one unknown field in front, in
  // forms a writer may use; the scan, the check and the decoder agree, and
  // the retry count (tag 39) is replaced in place as the upload queue does.
  const auto& bundle = RIDUZMeasurementBundle::type();
  struct Case {
    const char* name;
    const char* unknown;
    std::uint32_t tag;  // of the unknown field
    bool readable;
  };
  const Case cases[] = {
      {"unknown varint, eleven bytes", "f803 ffffffffffffffffffff01", 63, true},
      {"unknown varint, fifteen bytes", "f803 8080808080808080808080808080 00", 63, true},
      {"key with bit 31, sign-extended to ten bytes", "f8ffffffffffffffff01 00", 0x1fffffff, true},
      {"key with bit 31, sign-extended in five bytes, then an int", "f8ffffff7f 05", 0x1fffffff, true},
      {"key with bit 31 in five bytes, not extended", "f8ffffff0f 05", 0x1fffffff, true},
      {"key padded to eleven bytes", "f883808080808080808000 05", 63, false},
      {"key over 32 bits", "f8ffffffff1f 05", 0, false},
      {"key of five bytes with stray high bits", "f8ffffff3f 05", 0, false},
      {"unknown varint swallowing the next key", "f803ffff", 63, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each unknown prefix is followed by 08 07 (tag 1 = 7) and 72 03 app (tag 14), which together
    // take seven bytes.
    const Bytes bytes = hex(std::string(c.unknown) + " 0807 7203617070");
    const auto fields = NANOScanFields(bytes);
    EXPECT_EQ(fields.has_value(), c.readable);
    EXPECT_EQ(NANOIsDecodable(bundle, bytes), c.readable);
    const auto decoded = test::decode_as(bundle, bytes);
    EXPECT_EQ(decoded != nullptr, c.readable);
    if (!c.readable || !fields || !decoded) continue;
    ASSERT_EQ(fields->size(), 3u);
    EXPECT_EQ((*fields)[0].tag, c.tag);
    // The unknown field covers every byte except those last seven.
    EXPECT_EQ((*fields)[0].size, bytes.size() - 7);
    EXPECT_EQ((*fields)[1].tag, 1u);
    EXPECT_EQ(NANOFindLengthDelimited(bytes, *fields, 14), "app");

    Bytes retry, out;
    // Tag 39 is absent from the input, so the replacement adds it. Decoding the result checks the
    // new field and the fields that were kept.
    NANOAppendVarintField(retry, 39, 4);
    const NANOFieldReplacement replacement{39, retry};
    ASSERT_TRUE(NANOReplaceFields(bytes, *fields, std::span(&replacement, 1), out));
    const auto replaced = RIDUZMeasurementBundle::initWithBuffer(out);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(NANOGetInt32(replaced.get(), 35), 4);  // index 35 holds tag 39
    EXPECT_EQ(NANOGetInt32(replaced.get(), 0), 7);
    EXPECT_EQ(NANOGetString(replaced.get(), 14), "app");
  }
}

TEST(EncodedFields, DecodabilityRefusesASingularMessageUnderAnotherWireType) {
  // Filter tag 1 is a singular StringFilter, tag 2 a singular NumberFilter;
  // the fixed-width values hold bytes that would read as a StringFilter.
  const auto& filter = measurement::kFilter;
  // 0801 and 1001 are varints under tags 1 and 2, while 09 and 0d put fixed64 and fixed32 values
  // under tag 1. All four must be refused.
  for (const char* bytes : {"0801", "090801080108010801", "0d08010801", "1001"}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(NANOIsDecodable(filter, hex(bytes)));
    EXPECT_EQ(test::decode_as(filter, hex(bytes)), nullptr);
  }
  // An empty length-delimited tag 1 is an empty StringFilter, and it is accepted.
  EXPECT_TRUE(NANOIsDecodable(filter, hex("0a00")));
  EXPECT_NE(test::decode_as(filter, hex("0a00")), nullptr);
}

// Mutated encodings of every message type: the check and the decoder agree.
class EncodedDecodability : public ::testing::Test {
 protected:
  void SetUp() override {
    // Output is discarded while the fixture runs, because many refused inputs make the decoder
    // print errors. TearDown resets the sink with nullptr.
    platform::foundation::console::set_out_sink([](std::string_view) {});
  }
  void TearDown() override { platform::foundation::console::set_out_sink(nullptr); }

  void expectAgreement(const MessageDescriptor& type, const Bytes& bytes, const char* how) {
    ++checked_;
    // Three answers are gathered for each input: the typed check, a real decode and the untyped
    // scan.
    const bool check = NANOIsDecodable(type, bytes);
    const bool decoded = test::decode_as(type, bytes) != nullptr;
    // The scan knows no type: it reads whatever decodes (and may read more).
    const bool scanned = NANOScanFields(bytes).has_value();
    accepted_ += decoded ? 1 : 0;
    // Every disagreement is counted, but only the first 20 are reported with their bytes. A
    // decoded input that fails to scan counts as a disagreement.
    if ((check != decoded || (decoded && !scanned)) && disagreements_++ < 20) {
      ADD_FAILURE() << type.class_name << " " << how << ": check " << check << ", decoder " << decoded << ", scan "
                    << scanned << "\n"
                    << test::to_hex(bytes);
    }
  }

  std::size_t checked_ = 0;
  std::size_t accepted_ = 0;
  std::size_t disagreements_ = 0;
};

// Writes value as a base-128 varint, low seven bits first, so 300 gives AC 02.
void encodedVarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

using FieldEdit = std::function<void(std::span<const std::uint8_t> bytes, const NANOEncodedField& field, Bytes& out)>;

// Copies `bytes` with the `target`-th field (counted in pre-order through
// every payload that scans as fields) written by `edit`, and the lengths of
// the payloads around it fixed. `target` ends below zero once it was met.
Bytes encodedRewrite(std::span<const std::uint8_t> bytes, long& target, const FieldEdit& edit) {
  Bytes out;
  const auto fields = NANOScanFields(bytes);
  // Bytes that do not scan, such as many text payloads, are copied unchanged and have no fields to
  // number.
  if (!fields) return Bytes(bytes.begin(), bytes.end());
  for (const auto& field : *fields) {
    const auto whole = bytes.subspan(field.offset, field.size);
    // Once the target has been edited, every later field is copied as it is.
    if (target < 0) {
      out.insert(out.end(), whole.begin(), whole.end());
      continue;
    }
    // Each field, at any depth, uses up one count before its payload is visited, which gives
    // pre-order numbering.
    if (target-- == 0) {
      edit(bytes, field, out);
      continue;
    }
    if (field.wire_type != kWireLengthDelimited) {
      out.insert(out.end(), whole.begin(), whole.end());
      continue;
    }
    // A length-delimited payload is rewritten recursively, then wrapped again under its tag with a
    // length that fits the new payload.
    const Bytes inner = encodedRewrite(bytes.subspan(field.value_offset, field.value_size), target, edit);
    NANOAppendLengthDelimitedField(out, field.tag, inner);
  }
  return out;
}

// Counts the way encodedRewrite walks: each field, plus every field inside a payload that scans.
// Targets 0 to count - 1 therefore reach each field once.
long encodedFieldCount(std::span<const std::uint8_t> bytes) {
  const auto fields = NANOScanFields(bytes);
  if (!fields) return 0;
  long count = 0;
  for (const auto& field : *fields) {
    ++count;
    if (field.wire_type == kWireLengthDelimited)
      count += encodedFieldCount(bytes.subspan(field.value_offset, field.value_size));
  }
  return count;
}

void encodedKeyBytes(Bytes& out, std::uint32_t tag, std::uint32_t wireType) {
  // Shifts the tag past the three wire-type bits, so tag 2 with wire type 2 gives 0x12.
  encodedVarint(out, (std::uint64_t{tag} << 3) | wireType);
}

// Field edits: each turns one field into what a damaged or unusual writer
// might have put there.
std::vector<std::pair<std::string, FieldEdit>> encodedFieldEdits() {
  std::vector<std::pair<std::string, FieldEdit>> edits;
  const auto value = [](std::span<const std::uint8_t> bytes, const NANOEncodedField& f) {
    return bytes.subspan(f.value_offset, f.value_size);
  };
  for (std::uint32_t wireType = 0; wireType < 8; ++wireType) {
    // The key gets the new wire type while the value bytes stay. For a length-delimited field
    // value_offset lies past the length, so the length is written back first.
    edits.emplace_back("wire type " + std::to_string(wireType), [=](auto bytes, const auto& f, Bytes& out) {
      encodedKeyBytes(out, f.tag, wireType);
      const auto rest = bytes.subspan(f.value_offset, f.offset + f.size - f.value_offset);
      if (f.wire_type == kWireLengthDelimited) encodedVarint(out, f.value_size);
      out.insert(out.end(), rest.begin(), rest.end());
    });
  }
  // A varint value spread over 10 or 11 bytes with a given last byte.
  for (std::size_t length : {9u, 10u, 11u}) {
    for (std::uint8_t last : {0x00, 0x01, 0x02, 0x7f}) {
      edits.emplace_back("varint of " + std::to_string(length) + " bytes ending " + std::to_string(last),
                         [=](auto bytes, const auto& f, Bytes& out) {
                           encodedKeyBytes(out, f.tag, kWireVarint);
                           Bytes number;
                           // A varint field keeps its own value bytes, and any other field gets
                           // the value 1. The bytes are cut to length - 1, marked as continued,
                           // padded with 80 and closed with last, so 96 01 at length 10 ending 01
                           // becomes 96 81, seven 80s, then 01.
                           if (f.wire_type == kWireVarint) {
                             const auto v = value(bytes, f);
                             number.assign(v.begin(), v.end());
                           } else {
                             number.push_back(1);
                           }
                           number.resize(std::min(number.size(), length - 1));
                           for (auto& b : number) b |= 0x80;
                           while (number.size() < length - 1) number.push_back(0x80);
                           number.push_back(last);
                           out.insert(out.end(), number.begin(), number.end());
                         });
    }
  }
  // These values sit at the 31-, 32- and 64-bit limits, including the 64-bit sign extension of
  // 0x80000000. Each is written as a plain varint under the field's tag, whatever wire type the
  // field had.
  for (std::uint64_t number : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x7fffffff}, std::uint64_t{0xffffffff},
                               std::uint64_t{0x100000000}, std::uint64_t{0xffffffff80000000},
                               std::uint64_t{0x8000000000000000}, ~std::uint64_t{0}}) {
    edits.emplace_back("varint " + std::to_string(number), [=](auto, const auto& f, Bytes& out) {
      NANOAppendVarintField(out, f.tag, number);
    });
  }
  // The key padded with zero bytes past its value, up to 11 bytes.
  for (std::size_t length : {5u, 6u, 10u, 11u}) {
    // The key's varint bytes are marked as continued, padded with 80 to length - 1 and closed with
    // 00, so key 08 at length 5 becomes 88 80 80 80 00. The old key is skipped by stepping past
    // its high-bit bytes and one more.
    edits.emplace_back("key of " + std::to_string(length) + " bytes", [=](auto bytes, const auto& f, Bytes& out) {
      Bytes key;
      encodedKeyBytes(key, f.tag, f.wire_type);
      for (auto& b : key) b |= 0x80;
      while (key.size() < length - 1) key.push_back(0x80);
      key.push_back(0);
      out.insert(out.end(), key.begin(), key.end());
      const auto rest = bytes.subspan(f.offset, f.size);
      std::size_t skip = 0;  // the original key's bytes
      while (rest[skip] & 0x80) ++skip;
      out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(skip + 1), rest.end());
    });
  }
  // Before the field: an unknown field (a tag no message uses) holding a
  // long varint, or under a sign-extended key.
  for (std::size_t length : {1u, 10u, 11u, 16u}) {
    // Writes the key of tag 0x1ffffff as a varint, then length - 1 FF bytes closed by 7F, so
    // length 1 gives just 7F. The edited field follows untouched.
    edits.emplace_back("unknown varint of " + std::to_string(length) + " bytes", [=](auto bytes, const auto& f, Bytes& out) {
      encodedKeyBytes(out, 0x1ffffff, kWireVarint);
      for (std::size_t i = 1; i < length; ++i) out.push_back(0xff);
      out.push_back(0x7f);
      const auto whole = bytes.subspan(f.offset, f.size);
      out.insert(out.end(), whole.begin(), whole.end());
    });
  }
  edits.emplace_back("unknown field under a sign-extended key", [](auto bytes, const auto& f, Bytes& out) {
    const Bytes key = hex("f8ffffffffffffffff01");  // tag 0x1fffffff, varint
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(5);
    const auto whole = bytes.subspan(f.offset, f.size);
    out.insert(out.end(), whole.begin(), whole.end());
  });
  edits.emplace_back("unknown field under a five-byte sign-extended key", [](auto bytes, const auto& f, Bytes& out) {
    const Bytes key = hex("f8ffffff7f");  // tag 0x1fffffff, varint; bits 32 to 34 repeat bit 31
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(5);
    const auto whole = bytes.subspan(f.offset, f.size);
    out.insert(out.end(), whole.begin(), whole.end());
  });
  // Replaces the field with an empty length-delimited field under the same tag, whatever its wire
  // type was.
  edits.emplace_back("empty payload", [](auto, const auto& f, Bytes& out) {
    NANOAppendLengthDelimitedHeader(out, f.tag, 0);
  });
  edits.emplace_back("twice", [](auto bytes, const auto& f, Bytes& out) {
    const auto whole = bytes.subspan(f.offset, f.size);
    out.insert(out.end(), whole.begin(), whole.end());
    out.insert(out.end(), whole.begin(), whole.end());
  });
  // Writes nothing, which removes the field.
  edits.emplace_back("dropped", [](auto, const auto&, Bytes&) {});
  return edits;
}

TEST_F(EncodedDecodability, EveryFieldEditOfEveryTypeAgreesWithTheDecoder) {
  const auto edits = encodedFieldEdits();
  for (const MessageDescriptor* type : test::all_messages()) {
    // Only seed 0 runs.
    for (int seed = 0; seed < 1; ++seed) {
      auto message = test::make(*type);
      test::populate(*message, 2, seed);
      const auto encoded = message->protoBuffer();
      ASSERT_TRUE(encoded);
      const Bytes base(encoded->begin(), encoded->end());
      expectAgreement(*type, base, "as encoded");
      const long fields = encodedFieldCount(base);
      // Every field position meets every edit. target is copied into left because encodedRewrite
      // counts it down.
      for (long target = 0; target < fields; ++target) {
        for (const auto& [name, edit] : edits) {
          long left = target;
          expectAgreement(*type, encodedRewrite(base, left, edit), name.c_str());
        }
      }
    }
  }
  EXPECT_EQ(disagreements_, 0u) << "of " << checked_;
  // Both answers occur often enough to mean something.
  EXPECT_GT(accepted_, checked_ / 10);
  // Fewer than 90 percent of the inputs may decode, so refusals must be common too.
  EXPECT_LT(accepted_, checked_ - checked_ / 10);
}

TEST_F(EncodedDecodability, RandomByteMutationsOfEveryTypeAgreeWithTheDecoder) {
  // The fixed seed gives the same mutations on every run.
  std::mt19937 random(78);
  // pick draws from 0 to n - 1, so it needs n of at least one. The step loop stops on an empty
  // buffer because the position draw would then have no valid range.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // Bytes common in these encodings: zero, one, the edges of a seven-bit group, and the keys 0x08,
  // 0x0a and 0x12 of tags 1 and 2.
  const std::uint8_t interesting[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0xff, 0x0a, 0x12, 0x08};
  for (const MessageDescriptor* type : test::all_messages()) {
    auto message = test::make(*type);
    test::populate(*message, 2, 3);
    const auto encoded = message->protoBuffer();
    ASSERT_TRUE(encoded);
    const Bytes base(encoded->begin(), encoded->end());
    for (int round = 0; round < 1500; ++round) {
      Bytes bytes = base;
      const int steps = 1 + static_cast<int>(pick(3));
      for (int step = 0; step < steps && !bytes.empty(); ++step) {
        const std::size_t at = pick(bytes.size());
        // There are six mutations: a random byte, one flipped bit, a byte from the list above
        // written or inserted, a byte erased, or the buffer cut at the position.
        switch (pick(6)) {
          case 0: bytes[at] = static_cast<std::uint8_t>(pick(256)); break;
          case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
          case 2: bytes[at] = interesting[pick(sizeof interesting)]; break;
          case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), interesting[pick(sizeof interesting)]); break;
          case 4: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: bytes.resize(at); break;
        }
      }
      expectAgreement(*type, bytes, "random bytes");
    }
  }
  EXPECT_EQ(disagreements_, 0u) << "of " << checked_;
  // More than 5 percent of the mutated inputs must still decode.
  EXPECT_GT(accepted_, checked_ / 20);
}

}  // namespace
}  // namespace wire
