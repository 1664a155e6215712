// Golden byte vectors in both directions, and the encoded form read back by
// protoc's raw decoder.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/testing/capture.h"
#include "platform/testing/files.h"
#include "tests/wire/wire_test_support.h"

namespace wire {
namespace {

using test::hex;
using test::to_hex;

// Reads the record slot at index as a byte string; for bytes fields a null slot means the field is
// absent, which is why the checks assert non-null before reading length.
const NANOByteString* byte_string(const NANOMessageBase& m, int index) {
  return static_cast<const NANOByteString*>(m.messageInfo()->values[index]);
}

// One table row: the type to build, a filler that sets fields through the public setters, the
// expected encoding as spaced hex text parsed by hex(), and assertions run on the message decoded
// from those bytes.
struct Golden {
  const char* name;
  const MessageDescriptor* type;
  std::function<void(NANOMessageBase&)> fill;
  const char* bytes;
  std::function<void(const NANOMessageBase&)> check;  // on the decoded message
};

TEST(WireGolden, EncodesAndDecodesTheTabledBytes) {
  // Each expected string is a key (tag << 3 | wire type) followed by the value; for instance tag
  // 26 as a varint key is 26 << 3 = 208, encoded D0 01, and tag 39 gives 312, encoded B8 02; the
  // log event case stores zig-zag(-1) = 1 after key 78 (tag 15), while the other -1 cases show
  // five-byte unsigned or ten-byte sign-extended forms.
  const Golden cases[] = {
      {"bundle index 6 carries tag 26", &measurement::kMeasurementBundle,
       [](NANOMessageBase& m) { NANOSetInt64(&m, 6, 5); }, "D0 01 05",
       [](const NANOMessageBase& m) {
         // Checking that index 7 stays unset guards against tag 26 landing in a neighbouring slot.
         EXPECT_EQ(NANOGetInt64(&m, 6), 5);
         EXPECT_FALSE(NANOHasField(&m, 7));
       }},
      {"bundle index 20 carries tag 27", &measurement::kMeasurementBundle,
       [](NANOMessageBase& m) { NANOSetString(&m, 20, "v"); }, "DA 01 01 76",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetString(&m, 20), "v"); }},
      {"bundle index 21 carries tag 20", &measurement::kMeasurementBundle,
       [](NANOMessageBase& m) { NANOSetBool(&m, 21, true); }, "A0 01 01",
       [](const NANOMessageBase& m) { EXPECT_TRUE(NANOGetBool(&m, 21)); }},
      {"bundle index 35 carries tag 39", &measurement::kMeasurementBundle,
       [](NANOMessageBase& m) { NANOSetInt32(&m, 35, 3); }, "B8 02 03",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetInt32(&m, 35), 3); }},
      {"bundle index 36 carries tag 41", &measurement::kMeasurementBundle,
       [](NANOMessageBase& m) { NANOSetString(&m, 36, "a"); }, "CA 02 01 61",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetString(&m, 36), "a"); }},
      {"log event index 12 is zig-zag", &diagnostics::kLogEvent,
       [](NANOMessageBase& m) { NANOSetInt64(&m, 12, -1); }, "78 01",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetInt64(&m, 12), -1); }},
      {"test_code item -1 is five bytes", &diagnostics::kLogEvent,
       [](NANOMessageBase& m) { NANOSetArray(&m, 16, Array{Value(-1)}); }, "A0 01 FF FF FF FF 0F",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetArray(&m, 16, nullptr), Array{Value(-1)}); }},
      {"core configuration index 0 is tag 16, index 1 tag 1", &diagnostics::kICoreConfiguration,
       [](NANOMessageBase& m) {
         // Index 0 is set first, yet the expected bytes put tag 1 (index 1, 08 03) before tag 16
         // (80 01 02), so output must be ordered by tag, not by index or by set order.
         NANOSetInt32(&m, 0, 2);
         NANOSetInt32(&m, 1, 3);
       },
       "08 03 80 01 02",
       [](const NANOMessageBase& m) {
         EXPECT_EQ(NANOGetInt32(&m, 0), 2);
         EXPECT_EQ(NANOGetInt32(&m, 1), 3);
       }},
      {"log source -1 is a signed varint", &diagnostics::kLogRequest,
       [](NANOMessageBase& m) { NANOSetInt32(&m, 3, -1); }, "10 FF FF FF FF FF FF FF FF FF 01",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetInt32(&m, 3), -1); }},
      {"number filter enum -1 is unsigned", &measurement::kNumberFilter,
       [](NANOMessageBase& m) { NANOSetInt32(&m, 0, -1); }, "08 FF FF FF FF 0F",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetInt32(&m, 0), -1); }},
      {"repeated enum item -1 is unsigned", &diagnostics::kICoreConfiguration,
       [](NANOMessageBase& m) { NANOSetArray(&m, 8, Array{Value(-1), Value(2)}); }, "30 FF FF FF FF 0F 30 02",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetArray(&m, 8, nullptr), (Array{Value(-1), Value(2)})); }},
      {"singular int32 -1 takes ten bytes", &measurement::kEvent,
       [](NANOMessageBase& m) { NANOSetInt32(&m, 4, -1); }, "28 FF FF FF FF FF FF FF FF FF 01",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetInt32(&m, 4), -1); }},
      {"uint64 items", &measurement::kResultData,
       [](NANOMessageBase& m) { NANOSetArray(&m, 0, Array{Value(-1), Value(5)}); },
       "08 FF FF FF FF FF FF FF FF FF 01 08 05",
       [](const NANOMessageBase& m) { EXPECT_EQ(NANOGetArray(&m, 0, nullptr), (Array{Value(-1), Value(5)})); }},
      {"event param float and double", &measurement::kEventParam,
       [](NANOMessageBase& m) {
         // The float setter takes the record slot rather than the message; key 25 is tag 4 with
         // the fixed32 wire type (4 << 3 | 5 = 37), followed by 1.5f in little-endian order, then
         // key 29 is tag 5 fixed64 carrying 2.0.
         NANOSetFloatValue(&m.messageInfo()->values[3], 1.5f);
         NANOSetDouble(&m, 4, 2.0);
       },
       "25 00 00 C0 3F 29 00 00 00 00 00 00 00 40",
       [](const NANOMessageBase& m) {
         float f;
         // The slot points at the float's four bytes, so memcpy reads them without an aliasing
         // cast.
         std::memcpy(&f, m.messageInfo()->values[3], sizeof f);
         EXPECT_EQ(f, 1.5f);
         EXPECT_EQ(NANOGetDouble(&m, 4), 2.0);
       }},
      {"user attribute float", &measurement::kUserAttribute,
       [](NANOMessageBase& m) { NANOSetFloatValue(&m.messageInfo()->values[4], -2.0f); }, "2D 00 00 00 C0",
       [](const NANOMessageBase& m) {
         float f;
         std::memcpy(&f, m.messageInfo()->values[4], sizeof f);
         EXPECT_EQ(f, -2.0f);
       }},
      {"log event bytes fields", &diagnostics::kLogEvent,
       [](NANOMessageBase& m) {
         // Three cases: two bytes, an empty value and a single zero byte; the empty one must still
         // be written as 32 00 (tag 6, length 0), so an explicitly set empty bytes field counts as
         // present.
         NANOSetBytes(&m, 7, Bytes{1, 2});
         NANOSetBytes(&m, 8, Bytes{});
         NANOSetBytes(&m, 13, Bytes{0});
       },
       "22 02 01 02 32 00 92 01 01 00",
       [](const NANOMessageBase& m) {
         ASSERT_NE(byte_string(m, 7), nullptr);
         EXPECT_EQ(byte_string(m, 7)->length, 2u);
         EXPECT_EQ(byte_string(m, 7)->bytes[1], 2);
         ASSERT_NE(byte_string(m, 8), nullptr);  // present and empty
         EXPECT_EQ(byte_string(m, 8)->length, 0u);
         // A present empty value keeps a non-null buffer pointer, which tells it apart from an
         // absent field whose slot is null.
         EXPECT_NE(byte_string(m, 8)->bytes, nullptr);
         EXPECT_EQ(byte_string(m, 13)->length, 1u);
       }},
      {"empty message", &diagnostics::kLogRequest, [](NANOMessageBase&) {}, "",
       [](const NANOMessageBase& m) { EXPECT_FALSE(NANOHasField(&m, 2)); }},
  };
  // Each case checks both directions: the filled message must encode to the table bytes, the table
  // bytes must decode to a message passing the case's checks, and re-encoding that decoded message
  // must give the same bytes again.
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = test::make(*c.type);
    c.fill(*m);
    auto encoded = m->protoBuffer();
    // protoBuffer answers an optional; an empty one means encoding failed, and the case stops
    // here.
    ASSERT_TRUE(encoded.has_value());
    // Comparing to_hex strings rather than Bytes makes a mismatch print as readable spaced hex.
    EXPECT_EQ(to_hex(*encoded), to_hex(hex(c.bytes)));
    // Decoding starts from the table bytes, not the encoder's output, so the decoder is tested
    // apart from the encoder.
    auto decoded = test::decode_as(*c.type, hex(c.bytes));
    ASSERT_TRUE(decoded);
    c.check(*decoded);
    EXPECT_EQ(to_hex(*decoded->protoBuffer()), to_hex(hex(c.bytes)));
  }
}

// Runs protoc's raw decoder over the bytes and answers its text.
std::string decode_raw(const Bytes& bytes) {
  // The process id in the file name keeps concurrent test processes from overwriting each other's
  // input.
  auto path = std::filesystem::temp_directory_path() / ("wire_raw_" + std::to_string(::getpid()) + ".bin");
  EXPECT_TRUE(platform::testing::write_file(path, bytes)) << path;
  // protoc reads the file through the shell redirect and prints each field as its tag number with
  // the raw value, nested messages as "tag {" blocks.
  std::string command = "protoc --decode_raw < " + path.string();
  std::string text;
  // If popen fails the text stays empty, so every later find in the caller fails and reports the
  // missing line.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // A non-zero status means protoc was not found or rejected the bytes.
    EXPECT_EQ(::pclose(pipe), 0);
  }
  // The file is removed on every path, including after a failed write or popen.
  std::filesystem::remove(path);
  return text;
}

TEST(WireGolden, ProtocReadsAMeasurementBatch) {
  // Builds batch, bundle, event and two param entries so protoc must parse three levels of nested
  // length-delimited messages.
  auto param = RIDUZEventParam::make();
  NANOSetString(param.get(), 0, "currency");
  NANOSetString(param.get(), 1, "EUR");
  auto event = RIDUZEvent::make();
  NANOSetString(event.get(), 1, "purchase");
  NANOSetInt64(event.get(), 2, 1700000000123);
  // The same param object is placed twice, so the repeated field must emit two separate entries;
  // the rfind check below needs two distinct occurrences of the currency line.
  NANOSetArray(event.get(), 0, Array{Value::object(param), Value::object(param)});
  auto bundle = RIDUZMeasurementBundle::make();
  NANOSetInt32(bundle.get(), 0, 1);
  NANOSetInt64(bundle.get(), 6, 1699999999000);
  NANOSetString(bundle.get(), 8, "ios");
  NANOSetString(bundle.get(), 20, "vendor-1");
  NANOSetInt32(bundle.get(), 35, 2);
  NANOSetArray(bundle.get(), 1, Array{Value::object(event)});
  auto batch = RIDUZMeasurementBatch::make();
  NANOSetArray(batch.get(), 0, Array{Value::object(bundle)});

  // Expected lines pair each index with its tag as in the golden table: bundle index 6 is 26, 20
  // is 27, 35 is 39, and event index 2 appears as tag 3.
  const std::string text = decode_raw(*batch->protoBuffer());
  for (const char* expected : {"1 {", "2 {", "1: \"currency\"", "2: \"EUR\"", "2: \"purchase\"", "3: 1700000000123",
                               "26: 1699999999000", "8: \"ios\"", "27: \"vendor-1\"", "39: 2"}) {
    // On failure the message prints the missing line followed by the whole protoc output.
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Two parameters, each with its own tag.
  EXPECT_NE(text.find("1: \"currency\""), text.rfind("1: \"currency\""));
}

TEST(WireGolden, ProtocReadsALogRequest) {
  auto ios = CLRPBIosClientInfo::make();
  NANOSetString(ios.get(), 4, "iPhone10,3");
  auto client = CLRPBClientInfo::make();
  NANOSetInt32(client.get(), 0, 2);
  NANOSetMessage(client.get(), 3, ios.get());
  auto event = CLRPBLogEvent::make();
  // Index 12 of the log event is zig-zag encoded, so -3600 reaches protoc as 7199 (2 × 3600 − 1)
  // under tag 15.
  NANOSetInt64(event.get(), 0, 1234);
  NANOSetInt64(event.get(), 12, -3600);
  // The items appear as separate tag 20 entries, and -1 prints as 4294967295, the five-byte
  // unsigned form from the golden table.
  NANOSetArray(event.get(), 16, Array{Value(7), Value(-1)});
  auto request = CLRPBLogRequest::make();
  NANOSetMessage(request.get(), 2, client.get());
  NANOSetInt32(request.get(), 3, 137);
  NANOSetInt64(request.get(), 0, 1700000000000);
  NANOSetArray(request.get(), 6, Array{Value::object(event)});
  // Bytes items print as quoted text, so {'h','i','!'} shows as "hi!" under tag 5.
  NANOSetArray(request.get(), 7, Array{Value(Bytes{'h', 'i', '!'})});

  // The expected lines fix the index-to-tag map: request index 2 is tag 1, 3 is 2, 0 is 4, 6 is 3,
  // 7 is 5; client index 3 is 4; iOS info index 4 is 5.
  const std::string text = decode_raw(*request->protoBuffer());
  for (const char* expected : {"1 {", "1: 2", "4 {", "5: \"iPhone10,3\"", "2: 137", "3 {", "1: 1234",
                               "15: 7199", "20: 7", "20: 4294967295", "4: 1700000000000", "5: \"hi!\""}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

}  // namespace
}  // namespace wire
