// Decoding: nested and repeated messages, skipped tags, first-wins strings,
// the size ceiling, and bad input.

#include "platform/testing/capture.h"
#include "tests/wire/wire_test_support.h"

namespace wire {
namespace {

using test::hex;
using test::to_hex;

// Reads the repeated list stored in the record at index directly, without the class accessors, so
// count, cursor and items can be checked as stored.
const NANORepeatedField* list_of(const NANOMessageBase& m, int index) {
  return static_cast<const NANORepeatedField*>(m.messageInfo()->values[index]);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds one length-delimited field: the given key byte, the body size as a base-128 varint, then
// the body. For a 300-byte body, 300 & 0x7F is 44 and n becomes 2, so 0xAC is written, then 0x02.
Bytes length_delimited(std::uint8_t key, const Bytes& body) {
  Bytes out{key};
  std::size_t n = body.size();
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    out.push_back(static_cast<std::uint8_t>(b | (n ? 0x80 : 0)));
  } while (n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(WireDecode, LogRequestWithClientInfoAndOneEvent) {
  // LogEvent: tag 1 = 5, two test_code items, the second given packed.
  const Bytes event = hex("08 05 A0 01 07 A2 01 01 09");
  // Keys 0x2A and 0x22 are tags 5 and 4 under wire type 2, so the IosClientInfo holds X under tag
  // 5 and sits under ClientInfo tag 4. The ClientInfo also has tag 1 = 2.
  const Bytes ios = length_delimited(0x22, length_delimited(0x2A, Bytes{'X'}));
  const Bytes client = length_delimited(0x0A, concat({hex("08 02"), ios}));
  // The request carries the client under tag 1 (key 0x0A), the event under tag 3 (key 0x1A) and
  // the varint 11 under tag 4 (key 0x20).
  const Bytes request = concat({client, length_delimited(0x1A, event), hex("20 0B")});

  platform::testing::CaptureSinks sinks;
  auto m = CLRPBLogRequest::initWithBuffer(request);
  ASSERT_TRUE(m);
  EXPECT_EQ(sinks.out(), "");
  // Index 6 holds the one decoded event, with its cursor at zero. The list at index 7 is present
  // but empty.
  EXPECT_EQ(list_of(*m, 6)->count, 1u);
  EXPECT_EQ(list_of(*m, 6)->cursor, 0u);
  EXPECT_EQ(list_of(*m, 7)->count, 0u);
  EXPECT_EQ(NANOGetInt64(m.get(), 0), 11);

  auto events = NANOGetArray(m.get(), 6, &diagnostics::kLogEvent);
  ASSERT_TRUE(events && events->size() == 1);
  auto first = (*events)[0].object<CLRPBLogEvent>();
  ASSERT_TRUE(first);
  // Key A0 01 is tag 20 as a single varint and A2 01 is the same tag packed. Both forms land in
  // one list of two items, 7 then 9.
  EXPECT_EQ(list_of(*first, 16)->count, 2u);
  EXPECT_EQ(NANOGetArray(first.get(), 16, nullptr), (Array{Value(7), Value(9)}));
  EXPECT_EQ(NANOGetInt64(first.get(), 0), 5);

  auto info = NANOGetMessage<CLRPBClientInfo>(m.get(), 2);
  ASSERT_TRUE(info);
  EXPECT_EQ(NANOGetInt32(info.get(), 0), 2);
  auto device = NANOGetMessage<CLRPBIosClientInfo>(info.get(), 3);
  ASSERT_TRUE(device);
  EXPECT_EQ(NANOGetString(device.get(), 4), "X");
}

TEST(WireDecode, AbsentSubMessagesStayAbsent) {
  // No tag 1: the prepared ClientInfo is released (the leak checker sees it).
  auto request = CLRPBLogRequest::initWithBuffer(hex("20 01"));
  ASSERT_TRUE(request);
  EXPECT_FALSE(NANOHasField(request.get(), 2));
  EXPECT_EQ(request->messageInfo()->values[2], nullptr);

  // ClientInfo without tag 4 keeps ClientInfo but has no index 3.
  auto with_client = CLRPBLogRequest::initWithBuffer(hex("0A 02 08 01"));
  ASSERT_TRUE(with_client);
  auto client = NANOGetMessage<CLRPBClientInfo>(with_client.get(), 2);
  ASSERT_TRUE(client);
  EXPECT_EQ(NANOGetInt32(client.get(), 0), 1);
  EXPECT_FALSE(NANOHasField(client.get(), 3));

  // A property filter without its Filter.
  auto property = RIDUZPropertyFilter::initWithBuffer(hex("08 04"));
  ASSERT_TRUE(property);
  EXPECT_FALSE(NANOHasField(property.get(), 2));
}

TEST(WireDecode, UnknownAndExtensionTagsAreSkipped) {
  struct Row {
    const MessageDescriptor* type;
    const char* input;
    const char* reencoded;
  };
  const Row rows[] = {
      {&diagnostics::kLogEvent, "08 01 C0 3E 05 C2 3E 01 41", "08 01"},                       // tags 1000, 1000
      {&diagnostics::kLogEvent, "F8 FF FF FF 0F 01 08 02", "08 02"},                          // tag 2^29 - 1
      {&diagnostics::kLogRequest, "C8 3E 07 20 03", "20 03"},                                 // tag 1001
      {&measurement::kMeasurementBundle, "A0 02 09 A2 02 01 41 08 01", "08 01"},              // tag 36
      {&measurement::kMeasurementBundle, "B0 02 01 C0 02 01 08 01", "08 01"},                 // tags 38, 40
      {&measurement::kSetting, "1D 00 00 80 3F 0A 01 6B", "0A 01 6B"},                         // tag 3 fixed32
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto m = test::decode_as(*row.type, hex(row.input));
    ASSERT_TRUE(m);
    // Comparing hex text rather than raw bytes makes a failure print both encodings readably.
    EXPECT_EQ(to_hex(*m->protoBuffer()), to_hex(hex(row.reencoded)));
  }
}

TEST(WireDecode, RepeatedSingularStringKeepsItsFirstValue) {
  // Two tag 2 strings, first and then second; the decoder keeps the first and ignores the later
  // one.
  auto event = RIDUZEvent::initWithBuffer(hex("12 05 66 69 72 73 74 12 06 73 65 63 6F 6E 64"));
  ASSERT_TRUE(event);
  EXPECT_EQ(NANOGetString(event.get(), 1), "first");
  // The same inside a two-pass decode of a repeated element.
  auto bundle = RIDUZMeasurementBundle::initWithBuffer(hex("12 08 12 01 61 12 01 62 18 01"));
  ASSERT_TRUE(bundle);
  auto events = NANOGetArray(bundle.get(), 1, &measurement::kEvent);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(NANOGetString((*events)[0].object<RIDUZEvent>().get(), 1), "a");
}

TEST(WireDecode, StringFieldCeilingIsOneMebibyte) {
  // A body of 1048576 bytes sits exactly at the ceiling; length_delimited writes that size as
  // three varint bytes, 80 80 40.
  const Bytes at_limit = length_delimited(0x1A, Bytes(1048576, 'z'));
  platform::testing::CaptureSinks sinks;
  auto ok = FIRPBErrorInfo::initWithBuffer(at_limit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(NANOGetString(ok.get(), 2)->size(), 1048576u);
  EXPECT_EQ(sinks.out(), "");

  // One byte more is refused, and the texts report the size and then ErrorInfo's failed callback.
  const Bytes over = length_delimited(0x1A, Bytes(1048577, 'z'));
  EXPECT_FALSE(FIRPBErrorInfo::initWithBuffer(over));
  EXPECT_EQ(sinks.out(),
            "Unable to process proto stream. Buffer is too big. 1048577 > 1048576"
            "<ERROR> ErrorInfo decoder failed: callback failed\n");

  // Inside a repeated element the first pass only counts; the element's own
  // decode meets the ceiling.
  sinks.clear();
  // The oversize text is tag 1 of a Setting that is itself tag 4 of MeasurementConfig. The texts
  // run innermost first: the Setting's own failure, then the repeated element, then the parent.
  const Bytes nested = length_delimited(0x22, length_delimited(0x0A, Bytes(1048577, 'z')));
  EXPECT_FALSE(RIDUZMeasurementConfig::initWithBuffer(nested));
  EXPECT_EQ(sinks.out(),
            "Unable to process proto stream. Buffer is too big. 1048577 > 1048576"
            "<ERROR> Setting decoder failed: callback failed\n"
            "<ERROR> Setting decoder failed: Unable to decode repeated Setting\n"
            "<ERROR> MeasurementConfig decoder failed: callback failed\n");
}

TEST(WireDecode, UndecodableElementPrintsElementTextsThenParentLine) {
  // Audience tag 2 holds a PropertyFilter whose varint runs past its end.
  platform::testing::CaptureSinks sinks;
  // 08 01 sets tag 1. Then 12 02 opens a two-byte element, 08 80, whose last varint byte still has
  // its continuation bit set when the element ends.
  EXPECT_FALSE(RIDUZAudience::initWithBuffer(hex("08 01 12 02 08 80")));
  EXPECT_EQ(sinks.out(),
            "<ERROR> PropertyFilter decoder failed: end-of-stream\n"
            "<ERROR> PropertyFilter decoder failed: Unable to decode repeated PropertyFilter\n"
            "<ERROR> Audience decoder failed: callback failed\n");
}

TEST(WireDecode, NegativeTenByteVarintForUnsignedFieldFails) {
  platform::testing::CaptureSinks sinks;
  // Ten bytes of all ones encode -1 as a 64-bit value, and NumberFilter tag 1 refuses it as too
  // large.
  EXPECT_FALSE(RIDUZNumberFilter::initWithBuffer(hex("08 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_EQ(sinks.out(), "<ERROR> NumberFilter decoder failed: integer too large\n");
  // A repeated enum item takes any varint and keeps its low 32 bits.
  auto core = FIRPBICoreConfiguration::initWithBuffer(hex("30 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(core);
  EXPECT_EQ(NANOGetArray(core.get(), 8, nullptr), Array{Value(-1)});
}

TEST(WireDecode, EmptyInputGivesAnEmptyMessage) {
  for (const MessageDescriptor* d : test::all_messages()) {
    SCOPED_TRACE(d->name);
    // Decoding nothing must leave each repeated slot with a list whose count is zero and whose
    // items pointer is null, and every other field unset.
    auto m = test::decode_as(*d, Bytes{});
    ASSERT_TRUE(m);
    for (std::uint32_t i = 0; i < d->field_count; ++i) {
      if (d->flags[i] & flag::repeated) {
        EXPECT_EQ(list_of(*m, static_cast<int>(i))->count, 0u);
        EXPECT_EQ(list_of(*m, static_cast<int>(i))->items, nullptr);
      } else {
        EXPECT_FALSE(NANOHasField(m.get(), static_cast<std::int32_t>(i)));
      }
    }
  }
}

TEST(WireDecode, TruncatedAndGarbageInputGiveNull) {
  // A populated batch, cut at every length, and a few garbage buffers.
  auto batch = RIDUZMeasurementBatch::make();
  test::populate(*batch, 3);
  const Bytes full = *batch->protoBuffer();
  platform::testing::CaptureSinks sinks;
  int refused = 0;
  // The batch is cut at 0, 7, 14 and so on. The empty cut decodes as an empty batch, so only the
  // failing cuts are counted, and at least one must fail.
  for (std::size_t n = 0; n < full.size(); n += 7) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    if (!RIDUZMeasurementBatch::initWithBuffer(cut)) ++refused;
  }
  EXPECT_GT(refused, 0);
  // FF is a key that never ends, 0B is a group start, 0F 00 uses wire type 7, and 0A 05 01
  // declares five bytes with only one left.
  for (const char* garbage : {"FF", "0A FF FF FF FF 0F", "0B", "0A 05 01", "12 80 80 80 80 80 80 80 80 80 80 01",
                              "0F 00", "0A 03 0A 01"}) {
    SCOPED_TRACE(garbage);
    // Every type either decodes or refuses; the sanitizer run checks for leaks.
    for (const MessageDescriptor* d : test::all_messages()) (void)test::decode_as(*d, hex(garbage));
  }
  // Two inputs are refused by name: a length of five with one byte behind it, and a length varint
  // of 0xFFFFFFFF.
  EXPECT_FALSE(RIDUZMeasurementBatch::initWithBuffer(hex("0A 05 01")));
  EXPECT_FALSE(CLRPBLogRequest::initWithBuffer(hex("0A FF FF FF FF 0F")));
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

TEST(WireDecode, CopiesKeepThirtyTwoBitsOfThirtyTwoBitItems) {
  // A ten-byte -1 decodes into a 64-bit cell; the class's copy keeps the low
  // 32 bits of a 32-bit item and all 64 of a 64-bit one.
  auto event = CLRPBLogEvent::initWithBuffer(test::hex("A0 01 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(event);
  EXPECT_EQ(test::to_hex(*event->protoBuffer()), "A0 01 FF FF FF FF 0F");
  // Key 10 is ResultData tag 2, and this 64-bit item keeps all ten bytes on re-encoding.
  auto results = RIDUZResultData::initWithBuffer(test::hex("10 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(results);
  EXPECT_EQ(test::to_hex(*results->protoBuffer()), "10 FF FF FF FF FF FF FF FF FF 01");
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

// Fills every repeated field with `n` items (messages populated one level
// down), past what any list holds on the decoder's stack.
void populate_long_lists(NANOMessageBase& m, int n) {
  const MessageDescriptor& d = m.descriptor();
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(d.field_count); ++i) {
    const NANOFieldFlags f = d.flags[i];
    if (!(f & flag::repeated)) continue;
    Array items;
    // Numeric items are k * 1000003 for even k and -k for odd k, which mixes multi-byte positive
    // varints with ten-byte negative ones. Text and byte items are k long, so item 0 is empty.
    for (int k = 0; k < n; ++k) {
      if (f & flag::message) {
        auto sub = test::make(*d.fields[i].type);
        test::populate(*sub, 1, k);
        items.push_back(d.fields[i].type->to_value(sub));
      } else if (f & flag::string) {
        items.push_back(Value(std::string(static_cast<std::size_t>(k), 'q')));
      } else if (f & flag::bytes) {
        items.push_back(Value(Bytes(static_cast<std::size_t>(k), 0xA5)));
      } else {
        items.push_back(Value(static_cast<long long>(k % 2 ? -k : k * 1000003LL)));
      }
    }
    // The whole list replaces whatever the field held before.
    NANOSetArray(&m, i, items);
  }
}

// The two-pass decode of `bytes` through the codec family, copied by the
// message class (a copy settles lists as initWithBuffer: does); null when
// the decode refuses.
std::shared_ptr<NANOMessageBase> two_pass(const MessageDescriptor& d, const Bytes& bytes) {
  // The calloc-zeroed record is initialised and decoded by the codec alone. The copy that make
  // takes keeps the result after the record is freed.
  auto* record = static_cast<NANOMessageInfo*>(std::calloc(1, sizeof(NANOMessageInfo)));
  EXPECT_TRUE(codec::init_message_info(d, record));
  std::shared_ptr<NANOMessageBase> copy;
  if (codec::decode(d, bytes.data(), bytes.size(), record)) copy = d.make(record);
  // The record is freed on both paths, so a refused decode returns an empty pointer without
  // leaking.
  codec::free_message_info(d, record);
  return copy;
}

// Field by field, cell by cell: the same lists, items, texts and values.
void expect_same_record(const MessageDescriptor& d, const NANOMessageInfo* a, const NANOMessageInfo* b) {
  // Both records must carry the same name pointer and the same flags before their cells are
  // compared.
  ASSERT_EQ(a->name, b->name);
  ASSERT_EQ(a->flags, b->flags);
  for (std::uint32_t i = 0; i < d.field_count; ++i) {
    SCOPED_TRACE(std::string(d.name) + "[" + std::to_string(i) + "]");
    const NANOFieldFlags f = d.flags[i];
    const void* va = a->values[i];
    const void* vb = b->values[i];
    ASSERT_EQ(va == nullptr, vb == nullptr);
    if (va == nullptr) continue;
    auto same_item = [&](const void* x, const void* y) {
      if (f & flag::message) {
        expect_same_record(*d.fields[i].type, static_cast<const NANOMessageInfo*>(x),
                           static_cast<const NANOMessageInfo*>(y));
      } else if (f & (flag::string | flag::bytes)) {
        auto* sx = static_cast<const NANOByteString*>(x);
        auto* sy = static_cast<const NANOByteString*>(y);
        ASSERT_EQ(sx->length, sy->length);
        ASSERT_TRUE(sx->bytes && sy->bytes);
        // memcmp runs over length + 1 bytes, so both terminating NULs must be present and equal.
        EXPECT_EQ(0, std::memcmp(sx->bytes, sy->bytes, sx->length + 1));  // with the NUL
      } else {
        // Scalar cells are compared at their stored width: 4 bytes for float32 items and 8 for
        // every other scalar.
        EXPECT_EQ(0, std::memcmp(x, y, (f & flag::float32) ? 4 : 8));
      }
    };
    if (f & flag::repeated) {
      auto* la = static_cast<const NANORepeatedField*>(va);
      auto* lb = static_cast<const NANORepeatedField*>(vb);
      ASSERT_EQ(la->count, lb->count);
      // Lists must agree on their cursor as well as their count.
      EXPECT_EQ(la->cursor, lb->cursor);
      ASSERT_EQ(la->items == nullptr, lb->items == nullptr);
      for (std::uint32_t k = 0; k < la->count; ++k) same_item(la->items[k], lb->items[k]);
    } else {
      same_item(va, vb);
    }
  }
}

// initWithBuffer: against the two passes: the same answer and texts, and a
// record equal to the settled two-pass one.
void expect_decodes_as_two_passes(const MessageDescriptor& d, const Bytes& bytes) {
  platform::testing::CaptureSinks sinks;
  // The single-pass decode runs first with its output captured. The sinks are then cleared so the
  // two-pass output can be compared with it text for text.
  NANOMessageInfo* single = detail::new_record_decoded(d, bytes);
  const std::string single_out = sinks.out();
  sinks.clear();
  auto reference = two_pass(d, bytes);
  EXPECT_EQ(single_out, sinks.out());
  // Both paths must accept or refuse together. On refusal single may be null, and
  // free_message_info returns false for null.
  EXPECT_EQ(single == nullptr, reference == nullptr);
  if (single == nullptr || reference == nullptr) {
    codec::free_message_info(d, single);
    return;
  }
  // An accepted input must print nothing.
  EXPECT_EQ(single_out, "");
  EXPECT_TRUE(codec::copies_as_is(d, single));
  expect_same_record(d, single, reference->messageInfo());
  // The single-pass record is turned into an object by make and then freed. That object must equal
  // the reference and encode to the same bytes.
  auto object = d.make(single);
  codec::free_message_info(d, single);
  test::expect_same(*object, *reference);
  EXPECT_EQ(object->protoBuffer(), reference->protoBuffer());
}

TEST(WireDecode, SinglePassBuildsWhatTheTwoPassesBuild) {
  for (const MessageDescriptor* d : test::all_messages()) {
    SCOPED_TRACE(d->name);
    auto populated = test::make(*d);
    test::populate(*populated, 3);
    expect_decodes_as_two_passes(*d, *populated->protoBuffer());
    // Lengths from 1 to 70 cover short lists and lists just below, at and above 16 and 32 items.
    // Each is checked on its own and doubled.
    for (int n : {1, 15, 16, 17, 32, 33, 70}) {
      SCOPED_TRACE(n);
      auto lists = test::make(*d);
      test::populate(*lists, 2);
      populate_long_lists(*lists, n);
      const Bytes bytes = *lists->protoBuffer();
      expect_decodes_as_two_passes(*d, bytes);
      // The same items with every field written twice: first-wins strings,
      // merged sub-messages and lists that grow across both copies.
      Bytes twice = bytes;
      twice.insert(twice.end(), bytes.begin(), bytes.end());
      expect_decodes_as_two_passes(*d, twice);
    }
  }
  // Packed repeated integers with items past 32 bits.
  expect_decodes_as_two_passes(diagnostics::kLogEvent, test::hex("A2 01 0C 01 FF FF FF FF FF FF FF FF FF 01 02"));
  // 0A 0B is tag 1 packed over eleven bytes: a ten-byte -1, then 5.
  expect_decodes_as_two_passes(measurement::kResultData, test::hex("0A 0B FF FF FF FF FF FF FF FF FF 01 05"));
}

TEST(WireDecode, RefusedBytesSayWhatTheTwoPassesSay) {
  for (const MessageDescriptor* d : test::all_messages()) {
    SCOPED_TRACE(d->name);
    auto populated = test::make(*d);
    test::populate(*populated, 3);
    populate_long_lists(*populated, 20);
    const Bytes full = *populated->protoBuffer();
    // The step is 1 + size / 97. For a 500-byte encoding the step is 6, so the cuts are 0, 6, 12
    // and so on up to 498, which is 84 cuts.
    for (std::size_t n = 0; n < full.size(); n += 1 + full.size() / 97) {
      SCOPED_TRACE(n);
      expect_decodes_as_two_passes(*d, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    // The last two inputs hold a two-byte payload whose inner varint is unfinished, followed by
    // one more byte outside that payload.
    for (const char* garbage : {"FF", "0A FF FF FF FF 0F", "0B", "0A 05 01", "12 80 80 80 80 80 80 80 80 80 80 01",
                                "0F 00", "0A 03 0A 01", "12 02 08 80 1A", "0A 02 08 80 FF"}) {
      SCOPED_TRACE(garbage);
      expect_decodes_as_two_passes(*d, test::hex(garbage));
    }
  }
}

}  // namespace
}  // namespace wire
