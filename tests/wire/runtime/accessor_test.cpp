// The field accessors against every flag word, their texts and neutral
// results, the array conversions, and the cell and record routines.

#include <functional>

#include "platform/testing/capture.h"
#include "tests/wire/wire_test_support.h"

namespace wire {
namespace {

using platform::testing::CaptureSinks;

// A record-only message type for the flag words no schema uses
// (repeated bool, uint32, float, double, a word with no type bit, singular uint32).
inline constexpr FieldSpec kProbeFields[] = {{0x28, 1, nullptr, "flags"},   {0x108, 2, nullptr, "counts"},
                                             {0x808, 3, nullptr, "ratios"}, {0x1008, 4, nullptr, "amounts"},
                                             {0x08, 5, nullptr, "unknown"}, {0x102, 6}};
// kProbe is assembled by hand from the generic make, value and codec templates, so its flag words
// reach the accessors exactly like generated types do.
inline constexpr char kProbeName[] = "Probe";
inline constexpr auto kProbeFlags = flags_of(kProbeFields);
// kProbe has no pb, so the operation loop seeds it through SetArray and field_state reports it by
// array length.
inline constexpr MessageDescriptor kProbe{kProbeName,          "Probe",
                                          6,                   kProbeFlags.data(),
                                          kProbeFields,        2,
                                          nullptr,             0,
                                          nullptr,             nullptr,
                                          &make_message<kProbe>, &message_to_value<kProbe>,
                                          &message_from_value<kProbe>, &codec::init_fn<kProbe>,
                                          &codec::dealloc_fn<kProbe>, &codec::copy_fn<kProbe>,
                                          &codec::layout_fn<kProbe>};

// The table lists one getter and one setter per scalar kind, but bytes have only a setter and
// floats have no accessor at all.
enum class Op { GetBool, SetBool, GetInt32, SetInt32, GetInt64, SetInt64, GetDouble, SetDouble, GetString,
                SetString, SetBytes, GetMessage, SetMessage, GetArray, SetArray };
// kOps lists every Op so each row below is tried with all fifteen operations.
constexpr Op kOps[] = {Op::GetBool,   Op::SetBool,   Op::GetInt32,  Op::SetInt32,   Op::GetInt64,
                       Op::SetInt64,  Op::GetDouble, Op::SetDouble, Op::GetString,  Op::SetString,
                       Op::SetBytes,  Op::GetMessage, Op::SetMessage, Op::GetArray, Op::SetArray};

// type_text gives the phrase that a refused operation's log line uses for the type it expected.
const char* type_text(Op op) {
  switch (op) {
    case Op::GetBool: case Op::SetBool: return "a scalar BOOL";
    case Op::GetInt32: case Op::SetInt32: return "a scalar INT32";
    case Op::GetInt64: case Op::SetInt64: return "a scalar INT64";
    case Op::GetDouble: case Op::SetDouble: return "a scalar DOUBLE";
    case Op::GetString: case Op::SetString: return "a scalar STRING";
    case Op::SetBytes: return "a scalar BYTES";
    case Op::GetMessage: case Op::SetMessage: return "a scalar MESSAGE";
    case Op::GetArray: case Op::SetArray: return "REPEATED";
  }
  // Reached only for a value outside the enum.
  return "";
}

// A value array that fits the field's element type.
Array fitting_array(const MessageDescriptor& d, int index) {
  // Message fields get the converted empty value of their own type; string and bytes fields get
  // one item of that kind.
  const NANOFieldFlags f = d.flags[index];
  if (f & flag::message) return Array{d.fields[index].type->to_value(d.fields[index].type->make(nullptr))};
  if (f & flag::string) return Array{Value("x")};
  if (f & flag::bytes) return Array{Value(Bytes{7})};
  // Every other element type gets the number 5.
  return Array{Value(5)};
}

// Runs one operation; answers true when it gave a non-neutral result or changed the field.
bool run(Op op, NANOMessageBase* m, int index) {
  // Getters report true when they return a non-zero or present value; setters write a fixed value
  // and report whether reading it back returns that value.
  const MessageDescriptor& d = m->descriptor();
  switch (op) {
    case Op::GetBool: return NANOGetBool(m, index);
    case Op::SetBool: NANOSetBool(m, index, true); return NANOGetBool(m, index);
    case Op::GetInt32: return NANOGetInt32(m, index) != 0;
    case Op::SetInt32: NANOSetInt32(m, index, -7); return NANOGetInt32(m, index) == -7;
    case Op::GetInt64: return NANOGetInt64(m, index) != 0;
    // A value of minus two to the fortieth cannot fit in 32 bits, so reading it back equal shows
    // the field kept all 64 bits.
    case Op::SetInt64: NANOSetInt64(m, index, -(std::int64_t{1} << 40)); return NANOGetInt64(m, index) == -(std::int64_t{1} << 40);
    case Op::GetDouble: return NANOGetDouble(m, index) != 0.0;
    case Op::SetDouble: NANOSetDouble(m, index, 3.25); return NANOGetDouble(m, index) == 3.25;
    case Op::GetString: return NANOGetString(m, index).has_value();
    case Op::SetString: NANOSetString(m, index, "txt"); return NANOGetString(m, index) == "txt";
    case Op::SetBytes: {
      NANOSetBytes(m, index, Bytes{9, 8});
      // Bytes have no getter, so the setter is checked by reading the raw record in the field's
      // slot directly.
      auto* s = static_cast<const NANOByteString*>(m->messageInfo()->values[index]);
      return s != nullptr && s->length == 2 && s->bytes[0] == 9;
    }
    case Op::GetMessage: return NANOGetMessage(m, index, d.fields[index].type) != nullptr;
    case Op::SetMessage: {
      // kProbe's fields have no message type, so kSetting supplies something to pass; the getter
      // is then skipped and the result is false.
      const MessageDescriptor* type = d.fields[index].type != nullptr ? d.fields[index].type : &measurement::kSetting;
      auto value = type->make(nullptr);
      NANOSetMessage(m, index, value.get());
      // The filled field now holds the empty value.
      auto back = d.fields[index].type != nullptr ? NANOGetMessage(m, index, type) : nullptr;
      // The value was made with make(nullptr), so a successful round trip gives back an empty
      // buffer.
      return back && back->protoBuffer()->empty();
    }
    case Op::GetArray: return NANOGetArray(m, index, d.fields[index].type).has_value();
    case Op::SetArray: {
      Array values = fitting_array(d, index);
      NANOSetArray(m, index, values);
      auto back = NANOGetArray(m, index, d.fields[index].type);
      return back && back->size() == 1;
    }
  }
  return false;
}

// field_state gives the encoded message as hex for types with a pb, and the field's array length,
// or "none", for record-only types; the loop compares it before and after a refused operation.
std::string field_state(NANOMessageBase& m, int index) {
  if (m.descriptor().pb != nullptr) return test::to_hex(*m.protoBuffer());
  auto a = NANOGetArray(&m, index, nullptr);
  return a ? std::to_string(a->size()) : "none";
}

// Each row pairs a field's flag word with the operations it must accept; every other operation
// must be refused with one log line and leave the field untouched.
TEST(WireAccessors, EveryOperationAgainstEveryFlagWord) {
  struct Row {
    NANOFieldFlags flags;
    const MessageDescriptor* type;
    int index;
    std::vector<Op> accepted;
  };
  // The scalar float word 0x802 accepts no operation, because no float getter or setter is in the
  // list.
  const Row rows[] = {
      {0x22, &measurement::kEventConfig, 1, {Op::GetBool, Op::SetBool}},
      {0x42, &measurement::kNumberFilter, 0, {Op::GetInt32, Op::SetInt32}},
      {0x82, &measurement::kEventConfig, 3, {Op::GetInt32, Op::SetInt32}},
      {0x102, &kProbe, 5, {Op::GetInt32, Op::SetInt32}},
      {0x202, &measurement::kEvent, 2, {Op::GetInt64, Op::SetInt64}},
      {0x802, &measurement::kEventParam, 3, {}},
      {0x1002, &measurement::kEventParam, 4, {Op::GetDouble, Op::SetDouble}},
      {0x2002, &measurement::kEventParam, 0, {Op::GetString, Op::SetString}},
      {0x8002, &diagnostics::kLogEvent, 7, {Op::SetBytes}},
      {0x4002, &measurement::kFilter, 0, {Op::GetMessage, Op::SetMessage}},
      {0x48, &diagnostics::kICoreConfiguration, 8, {Op::GetArray, Op::SetArray}},
      {0x88, &diagnostics::kLogEvent, 16, {Op::GetArray, Op::SetArray}},
      {0x208, &measurement::kSequenceFilterResultTimestamp, 1, {Op::GetArray, Op::SetArray}},
      {0x408, &measurement::kResultData, 0, {Op::GetArray, Op::SetArray}},
      {0x2008, &measurement::kStringFilter, 3, {Op::GetArray, Op::SetArray}},
      {0x4008, &measurement::kEvent, 0, {Op::GetArray, Op::SetArray}},
      {0x8008, &diagnostics::kLogRequest, 7, {Op::GetArray, Op::SetArray}},
      {0x28, &kProbe, 0, {Op::GetArray, Op::SetArray}},
      {0x108, &kProbe, 1, {Op::GetArray, Op::SetArray}},
      {0x808, &kProbe, 2, {Op::GetArray, Op::SetArray}},
      {0x1008, &kProbe, 3, {Op::GetArray, Op::SetArray}},
  };
  for (const Row& row : rows) {
    // The assert stops the test if a descriptor's flag word no longer matches its row, which would
    // make every later check misleading.
    ASSERT_EQ(row.type->flags[row.index], row.flags);
    for (Op op : kOps) {
      SCOPED_TRACE(std::string(row.type->name) + " flags " + std::to_string(row.flags) + " op " +
                   std::to_string(static_cast<int>(op)));
      const bool accepted = std::find(row.accepted.begin(), row.accepted.end(), op) != row.accepted.end();
      auto m = row.type->make(nullptr);
      if (row.type->pb != nullptr) {
        test::populate(*m, 1);
      } else {
        // The two-item array gives record-only fields a state that a wrong operation could change.
        NANOSetArray(m.get(), row.index, Array{Value(1), Value(0)});
      }
      const std::string before = field_state(*m, row.index);
      // The sinks are created after seeding, so only messages from the operation itself are
      // captured.
      CaptureSinks sinks;
      const bool result = run(op, m.get(), row.index);
      if (accepted) {
        EXPECT_EQ(sinks.log_lines(), std::vector<std::string>{});
        // These three getters report true only for a non-zero value, so their result is not
        // checked.
        if (op != Op::GetBool && op != Op::GetInt32 && op != Op::GetInt64) {
          EXPECT_TRUE(result);
        }
      } else {
        EXPECT_FALSE(result);
        // The log line names the expected type, the message name and the field index.
        const std::string text = std::string("<Nano/Failure> Field type isn't ") + type_text(op) +
                                 ". Message: " + row.type->name + ", field ID: " + std::to_string(row.index);
        // A setter that reads back logs the getter's refusal too.
        ASSERT_FALSE(sinks.log_lines().empty());
        EXPECT_EQ(sinks.log_lines()[0], text);
        // A refused operation must leave the encoded bytes or the array length exactly as they
        // were.
        EXPECT_EQ(field_state(*m, row.index), before);
      }
      // Failures go to the log lines; nothing may reach the plain output sink.
      EXPECT_EQ(sinks.out(), "");
    }
  }
}

// Each accessor called with a null message logs exactly one line; the HasField line alone also
// names the message, as (null), and none of these lines carries the Nano/Failure prefix.
TEST(WireAccessors, UninitialisedMessageLogsTheOperationsText) {
  struct Row {
    std::function<void()> call;
    const char* text;
  };
  const Row rows[] = {
      {[] { EXPECT_FALSE(NANOHasField(nullptr, 0)); },
       "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name (null)"},
      {[] { NANOClearField(nullptr, 0); }, "ProtocolBuffer message hasn't been initialized. ClearField can't be performed"},
      {[] { EXPECT_FALSE(NANOGetBool(nullptr, 0)); }, "ProtocolBuffer message hasn't been initialized. GetBool can't be performed"},
      {[] { NANOSetBool(nullptr, 0, true); }, "ProtocolBuffer message hasn't been initialized. SetBool can't be performed"},
      {[] { EXPECT_EQ(NANOGetInt32(nullptr, 0), 0); }, "ProtocolBuffer message hasn't been initialized. GetInt32 can't be performed"},
      {[] { NANOSetInt32(nullptr, 0, 1); }, "ProtocolBuffer message hasn't been initialized. SetInt32 can't be performed"},
      {[] { EXPECT_EQ(NANOGetInt64(nullptr, 0), 0); }, "ProtocolBuffer message hasn't been initialized. GetInt64 can't be performed"},
      {[] { NANOSetInt64(nullptr, 0, 1); }, "ProtocolBuffer message hasn't been initialized. SetInt64 can't be performed"},
      {[] { EXPECT_EQ(NANOGetDouble(nullptr, 0), 0.0); }, "ProtocolBuffer message hasn't been initialized. GetDouble can't be performed"},
      {[] { NANOSetDouble(nullptr, 0, 1); }, "ProtocolBuffer message hasn't been initialized. SetDouble can't be performed"},
      {[] { EXPECT_FALSE(NANOGetString(nullptr, 0)); }, "ProtocolBuffer message hasn't been initialized. GetString can't be performed"},
      {[] { NANOSetString(nullptr, 0, "x"); }, "ProtocolBuffer message hasn't been initialized. SetString can't be performed"},
      {[] { NANOSetBytes(nullptr, 0, Bytes{1}); }, "ProtocolBuffer message hasn't been initialized. SetBytes can't be performed"},
      {[] { EXPECT_FALSE(NANOGetMessage(nullptr, 0, &measurement::kEvent)); },
       "ProtocolBuffer message hasn't been initialized. GetMessage can't be performed"},
      {[] { NANOSetMessage(nullptr, 0, nullptr); }, "ProtocolBuffer message hasn't been initialized. SetMessage can't be performed"},
      {[] { EXPECT_FALSE(NANOGetArray(nullptr, 0, nullptr)); }, "ProtocolBuffer message hasn't been initialized. GetArray can't be performed"},
      {[] { NANOSetArray(nullptr, 0, Array{}); }, "ProtocolBuffer message hasn't been initialized. SetArray can't be performed"},
  };
  for (const Row& row : rows) {
    CaptureSinks sinks;
    row.call();
    // The single expected line also shows that no accessor logs a second, generic failure after
    // its own.
    EXPECT_EQ(sinks.log_lines(), std::vector<std::string>{row.text});
    EXPECT_EQ(sinks.out(), "");
  }
}

// Index 3 is valid for EventConfig, and 4, -1 and 1000 are all past its fields on one side or the
// other.
TEST(WireAccessors, IndexesOutsideTheMessageAreRefused) {
  auto config = RIDUZEventConfig::make();
  NANOSetInt32(config.get(), 3, 9);
  const Bytes before = *config->protoBuffer();
  for (int index : {4, -1, 1000}) {
    CaptureSinks sinks;
    const std::string text =
        "<Nano/Failure> Field index is out of range. Message: EventConfig, field ID: " + std::to_string(index);
    EXPECT_FALSE(NANOHasField(config.get(), index));
    EXPECT_EQ(NANOGetInt32(config.get(), index), 0);
    NANOSetInt32(config.get(), index, 1);
    NANOSetString(config.get(), index, "x");
    NANOClearField(config.get(), index);
    EXPECT_FALSE(NANOGetArray(config.get(), index, nullptr));
    NANOSetArray(config.get(), index, Array{Value(1)});
    // Seven calls give seven identical lines, one per accessor, and no more.
    EXPECT_EQ(sinks.log_lines(), std::vector<std::string>(7, text));
    // None of the refused calls touched the buffer, so the 9 at index 3 survives.
    EXPECT_EQ(*config->protoBuffer(), before);
  }
}

// The release function clears a valid field and returns true; for an unknown index it returns
// false and prints to the plain output, not the log.
TEST(WireAccessors, FieldReleaseChecksItsIndex) {
  auto filter = RIDUZFilter::make();
  NANOSetBool(filter.get(), 5, true);
  CaptureSinks sinks;
  EXPECT_TRUE(filter->deallocMessageFieldFn()(filter->messageInfo(), 5));
  EXPECT_FALSE(NANOHasField(filter.get(), 5));
  EXPECT_FALSE(filter->deallocMessageFieldFn()(filter->messageInfo(), 6));
  EXPECT_FALSE(filter->deallocMessageFieldFn()(filter->messageInfo(), -2));
  EXPECT_EQ(sinks.out(),
            "<ERROR> Filter: Cannot deallocate field 6: Unknown field\n"
            "<ERROR> Filter: Cannot deallocate field -2: Unknown field\n");
}

// A fresh message already holds a record for each repeated field, so HasField is true exactly
// where the repeated bit is set.
TEST(WireAccessors, NewMessageHasOnlyItsRepeatedFields) {
  for (const MessageDescriptor* d : test::all_messages()) {
    auto m = test::make(*d);
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(d->field_count); ++i)
      EXPECT_EQ(NANOHasField(m.get(), i), (d->flags[i] & flag::repeated) != 0) << d->name << " " << i;
  }
}

// Setting a string again reuses the same record; an empty text keeps the field present, while
// nullopt removes it.
TEST(WireAccessors, StringsKeepTheirRecordAndClearWithNull) {
  auto param = RIDUZEventParam::make();
  NANOSetString(param.get(), 0, "first");
  void* record = param->messageInfo()->values[0];
  NANOSetString(param.get(), 0, "second, longer");
  // The longer second text fits into the record that was already there instead of a new one.
  EXPECT_EQ(param->messageInfo()->values[0], record);
  EXPECT_EQ(NANOGetString(param.get(), 0), "second, longer");
  NANOSetString(param.get(), 0, "");
  EXPECT_TRUE(NANOHasField(param.get(), 0));
  EXPECT_EQ(NANOGetString(param.get(), 0), "");  // present and empty, not absent
  NANOSetString(param.get(), 0, std::nullopt);
  EXPECT_FALSE(NANOHasField(param.get(), 0));
  EXPECT_EQ(NANOGetString(param.get(), 0), std::nullopt);

  // Bytes fields are cleared by nullopt in the same way.
  auto event = CLRPBLogEvent::make();
  NANOSetBytes(event.get(), 7, Bytes{1});
  NANOSetBytes(event.get(), 7, std::nullopt);
  EXPECT_FALSE(NANOHasField(event.get(), 7));
}

// SetMessage stores a copy of a value of the field's type, refuses any other type with one log
// line, and clears the field on null.
TEST(WireAccessors, SetMessageChecksTypeCopiesAndClears) {
  auto filter = RIDUZFilter::make();
  auto strings = RIDUZStringFilter::make();
  NANOSetString(strings.get(), 1, "abc");
  NANOSetMessage(filter.get(), 0, strings.get());
  // The stored value is a copy: later changes to the source do not reach it.
  NANOSetString(strings.get(), 1, "changed");
  EXPECT_EQ(NANOGetString(NANOGetMessage<RIDUZStringFilter>(filter.get(), 0).get(), 1), "abc");

  // Another message type is refused and the field keeps its value.
  auto numbers = RIDUZNumberFilter::make();
  CaptureSinks sinks;
  // A NumberFilter offered to a StringFilter field is refused.
  NANOSetMessage(filter.get(), 0, numbers.get());
  EXPECT_EQ(sinks.log_lines(),
            std::vector<std::string>{"<Nano/Failure> Field type isn't a scalar MESSAGE. Message: Filter, field ID: 0"});
  EXPECT_EQ(NANOGetString(NANOGetMessage<RIDUZStringFilter>(filter.get(), 0).get(), 1), "abc");

  // The returned object is a copy until it is written back.
  auto copy = NANOGetMessage<RIDUZStringFilter>(filter.get(), 0);
  NANOSetString(copy.get(), 1, "edited");
  EXPECT_EQ(NANOGetString(NANOGetMessage<RIDUZStringFilter>(filter.get(), 0).get(), 1), "abc");
  NANOSetMessage(filter.get(), 0, copy.get());
  EXPECT_EQ(NANOGetString(NANOGetMessage<RIDUZStringFilter>(filter.get(), 0).get(), 1), "edited");

  // Null clears.
  NANOSetMessage(filter.get(), 0, nullptr);
  EXPECT_FALSE(NANOHasField(filter.get(), 0));
  // Clearing with null adds no log line, so the one line is still the type refusal.
  EXPECT_TRUE(sinks.log_lines().size() == 1);
}

// The field holds a value first, so the failed copy also drops that earlier value instead of
// keeping it.
TEST(WireAccessors, SetMessageWhoseCopyFailsLeavesTheFieldAbsent) {
  auto filter = RIDUZFilter::make();
  NANOSetMessage(filter.get(), 0, RIDUZStringFilter::make().get());
  // A damaged value: a counted expression_list item that is missing.
  auto damaged = RIDUZStringFilter::make();
  // The array is first set normally so the record has one item, which is then freed by hand while
  // its count stays 1.
  NANOSetArray(damaged.get(), 3, Array{Value("a")});
  auto* list = static_cast<NANORepeatedField*>(damaged->messageInfo()->values[3]);
  NANOFreeString(static_cast<NANOByteString*>(list->items[0]));
  std::free(list->items[0]);
  list->items[0] = nullptr;
  NANOSetMessage(filter.get(), 0, damaged.get());
  EXPECT_FALSE(NANOHasField(filter.get(), 0));
  // The slot ends null, so no half-copied record is left behind.
  EXPECT_EQ(filter->messageInfo()->values[0], nullptr);
}

// Asking with the wrong message type returns null silently; asking with no type logs the class
// text; only the stored type gives the value back.
TEST(WireAccessors, GetMessageNeedsTheStoredType) {
  auto filter = RIDUZFilter::make();
  NANOSetMessage(filter.get(), 1, RIDUZNumberFilter::make().get());
  CaptureSinks sinks;
  EXPECT_EQ(NANOGetMessage(filter.get(), 1, &measurement::kStringFilter), nullptr);
  EXPECT_TRUE(sinks.log_lines().empty());
  EXPECT_EQ(NANOGetMessage(filter.get(), 1, nullptr), nullptr);
  EXPECT_EQ(sinks.log_lines(), std::vector<std::string>{
                                   "<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: (null)"});
  EXPECT_NE(NANOGetMessage(filter.get(), 1, &measurement::kNumberFilter), nullptr);
}

// Each row puts one wrong element between fitting ones; the whole set is refused with a single
// line and the field ends empty.
TEST(WireAccessors, SetArrayRefusesWrongElementsAndEmptiesTheField) {
  struct Row {
    const MessageDescriptor* type;
    int index;
    Value wrong;
    const char* text;
  };
  const Row rows[] = {
      {&kProbe, 0, Value("s"), "<ERROR> Invalid object type. Boolean fields expect NSNumber. Type: NSString"},
      {&diagnostics::kLogEvent, 16, Value("s"), "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSString"},
      {&kProbe, 1, Value(Bytes{}), "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSData"},
      {&measurement::kSequenceFilterResultTimestamp, 1, Value("s"),
       "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: NSString"},
      {&measurement::kResultData, 1, Value(), "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: NSNull"},
      {&kProbe, 2, Value(Array{}), "<ERROR> Invalid object type. Float fields expect NSNumber. Type: NSArray"},
      {&kProbe, 3, Value("s"), "<ERROR> Invalid object type. Double fields expect NSNumber. Type: NSString"},
      {&diagnostics::kICoreConfiguration, 9, Value("s"),
       "<ERROR> Invalid object type. Enum fields expect NSNumber. Type: NSString"},
      {&measurement::kStringFilter, 3, Value(1), "<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber"},
      {&measurement::kStringFilter, 3, Value(), "<ERROR> Invalid object type. String fields expect NSString. Type: NSNull"},
      {&diagnostics::kLogRequest, 7, Value("s"), "<ERROR> Invalid object type. Bytes fields expect NSData. Type: NSString"},
      {&measurement::kEvent, 0, Value(1), "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: NSNumber"},
      {&measurement::kEvent, 0, Value::object(RIDUZSetting::make()),
       "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: RIDUZSetting"},
      {&kProbe, 4, Value(1), "<ERROR> Unable to convert ObjC object to byte data. Unknown type. 8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto m = row.type->make(nullptr);
    // kProbe's field 4 has no type bit, so no element fits it and the good parts stay empty.
    const Array good = row.index == 4 && row.type == &kProbe ? Array{} : fitting_array(*row.type, row.index);
    NANOSetArray(m.get(), row.index, good);  // earlier content goes too
    Array values = good;
    values.push_back(row.wrong);
    // Fitting items on both sides show the refusal doesn't depend on where the wrong item sits.
    values.insert(values.end(), good.begin(), good.end());
    CaptureSinks sinks;
    NANOSetArray(m.get(), row.index, values);
    // Only one line is logged, so conversion stops at the first wrong item.
    EXPECT_EQ(sinks.log_lines(), std::vector<std::string>{row.text});
    EXPECT_EQ(NANOGetArray(m.get(), row.index, row.type->fields[row.index].type), Array{});
    // The refused set leaves no items block allocated, not just a zero count.
    EXPECT_EQ(static_cast<NANORepeatedField*>(m->messageInfo()->values[row.index])->items, nullptr);
  }
  // Null empties the field.
  auto event = CLRPBLogEvent::make();
  NANOSetArray(event.get(), 16, Array{Value(1), Value(2)});
  NANOSetArray(event.get(), 16, std::nullopt);
  EXPECT_EQ(NANOGetArray(event.get(), 16, nullptr), Array{});
}

// Conversions follow each field's element type: a bool field turns 0 into false and 2.5 into true,
// and a float field turns -3 into -3.0.
TEST(WireAccessors, GetArrayConvertsInOrderAndSkipsWhatItCannot) {
  auto probe = kProbe.make(nullptr);
  NANOSetArray(probe.get(), 0, Array{Value(true), Value(0), Value(2.5)});
  NANOSetArray(probe.get(), 1, Array{Value(-1), Value(7)});
  NANOSetArray(probe.get(), 2, Array{Value(0.5), Value(-3)});
  NANOSetArray(probe.get(), 3, Array{Value(0.125)});
  EXPECT_EQ(NANOGetArray(probe.get(), 0, nullptr), (Array{Value(true), Value(false), Value(true)}));
  // -1 stored in a uint32 field reads back as 2^32 - 1 = 4294967295.
  EXPECT_EQ(NANOGetArray(probe.get(), 1, nullptr), (Array{Value(4294967295u), Value(7)}));
  EXPECT_EQ(NANOGetArray(probe.get(), 2, nullptr), (Array{Value(0.5), Value(-3.0)}));
  EXPECT_EQ(NANOGetArray(probe.get(), 3, nullptr), (Array{Value(0.125)}));

  // Null items are skipped with a text, the rest keep their order.
  auto event = CLRPBLogEvent::make();
  NANOSetArray(event.get(), 16, Array{Value(1), Value(2), Value(3)});
  auto* list = static_cast<NANORepeatedField*>(event->messageInfo()->values[16]);
  // The middle item is freed and nulled by hand while the count stays 3.
  std::free(list->items[1]);
  list->items[1] = nullptr;
  CaptureSinks sinks;
  EXPECT_EQ(NANOGetArray(event.get(), 16, nullptr), (Array{Value(1), Value(3)}));
  EXPECT_EQ(sinks.log_lines(), std::vector<std::string>{"<ERROR> Unable to convert NULL data to an ObjC object"});

  // A word without a type bit.
  sinks.clear();
  // The field's items block is filled by hand because SetArray refuses elements for a word with no
  // type bit.
  auto* unknown = static_cast<NANORepeatedField*>(probe->messageInfo()->values[4]);
  unknown->items = static_cast<void**>(std::calloc(1, sizeof(void*)));
  unknown->count = 1;
  NANOSetUInt64Value(&unknown->items[0], 1);
  // The one item cannot be converted, so the result is an empty array and not a missing one.
  EXPECT_EQ(NANOGetArray(probe.get(), 4, nullptr), Array{});
  EXPECT_EQ(sinks.log_lines(),
            std::vector<std::string>{"<ERROR> Unable to convert byte data to an ObjC object. Unknown type. 8"});

  // Message items need their own type.
  sinks.clear();
  auto bundle = RIDUZMeasurementBundle::make();
  NANOSetArray(bundle.get(), 1, Array{Value::object(RIDUZEvent::make()), Value::object(RIDUZEvent::make())});
  // Items asked for with the wrong type are dropped silently.
  EXPECT_EQ(NANOGetArray(bundle.get(), 1, &measurement::kSetting), Array{});
  EXPECT_TRUE(sinks.log_lines().empty());
  // With no type, each of the two items logs its own line.
  EXPECT_EQ(NANOGetArray(bundle.get(), 1, nullptr), Array{});
  EXPECT_EQ(sinks.log_lines(), std::vector<std::string>(2, "<ERROR> Provided class doesn't implement "
                                                           "initWithMessageInfo: method. Class: (null)"));
  EXPECT_EQ(NANOGetArray(bundle.get(), 1, &measurement::kEvent)->size(), 2u);
}

TEST(WireAccessors, GetArrayOnMissingOrUnfilledRecords) {
  auto event = CLRPBLogEvent::make();
  auto* list = static_cast<NANORepeatedField*>(event->messageInfo()->values[16]);
  // Items that were counted but never allocated read as an empty array.
  list->count = 3;  // counted but never allocated
  EXPECT_EQ(NANOGetArray(event.get(), 16, nullptr), Array{});
  // The count is set back to 0 so the record again matches its null items block.
  list->count = 0;

  CaptureSinks sinks;
  // Field 0 isn't repeated, so the answer is nullopt along with the type refusal.
  EXPECT_EQ(NANOGetArray(event.get(), 0, nullptr), std::nullopt);
  std::free(event->messageInfo()->values[16]);
  event->messageInfo()->values[16] = nullptr;
  // With the record itself gone, both the getter and the setter log that it should have been
  // allocated.
  EXPECT_EQ(NANOGetArray(event.get(), 16, nullptr), std::nullopt);
  NANOSetArray(event.get(), 16, Array{Value(1)});
  EXPECT_EQ(sinks.log_lines(), (std::vector<std::string>{
                                   "<Nano/Failure> Field type isn't REPEATED. Message: LogEvent, field ID: 0",
                                   "<ERROR> Repeated field should have been allocated",
                                   "<ERROR> Repeated field should have been allocated"}));
}

// On null the cell and record routines print to the plain output, not the log; both the string and
// the bytes setter print the same string text.
TEST(WireAccessors, CellAndRecordRoutinesOnNullPrintTheirTexts) {
  CaptureSinks sinks;
  EXPECT_FALSE(NANOSetBoolValue(nullptr, true));
  EXPECT_FALSE(NANOSetUInt32Value(nullptr, 1));
  EXPECT_FALSE(NANOSetUInt64Value(nullptr, 1));
  EXPECT_FALSE(NANOSetFloatValue(nullptr, 1));
  EXPECT_FALSE(NANOSetDoubleValue(nullptr, 1));
  EXPECT_FALSE(NANOSetStringValue(nullptr, nullptr, 0));
  EXPECT_FALSE(NANOSetBytesValue(nullptr, nullptr, 0));
  NANOFreeString(nullptr);
  NANOFreeBytesArray(static_cast<NANORepeatedField*>(nullptr));
  EXPECT_EQ(sinks.out(),
            "<ERROR> Unable to set bool. Destination pointer is NULL\n"
            "<ERROR> Unable to set uint32. Destination pointer is NULL\n"
            "<ERROR> Unable to set uint64. Destination pointer is NULL\n"
            "<ERROR> Unable to set float. Destination pointer is NULL\n"
            "<ERROR> Unable to set double. Destination pointer is NULL\n"
            "<ERROR> Unable to set string. Destination array is NULL\n"
            "<ERROR> Unable to set string. Destination array is NULL\n"
            "<ERROR> Unable to dealloc string field. String struct is NULL\n"
            "<ERROR> Unable to initialize the array. Array pointer is NULL\n");
  EXPECT_TRUE(sinks.log_lines().empty());
}

TEST(WireAccessors, CellsAreEightBytesAndCopiedStringsCarryANul) {
  void* cell = nullptr;
  // A uint32 goes into an eight-byte cell, and the upper four bytes are written as zero.
  ASSERT_TRUE(NANOSetUInt32Value(&cell, 0xFFFFFFFFu));
  std::uint64_t wide;
  std::memcpy(&wide, cell, 8);  // all eight bytes written
  EXPECT_EQ(wide, 0xFFFFFFFFull);
  void* same = cell;
  // A second set reuses the existing cell instead of allocating a new one.
  NANOSetUInt32Value(&cell, 5);
  EXPECT_EQ(cell, same);
  std::free(cell);

  void* slot = nullptr;
  const std::uint8_t text[] = {'a', 'b'};
  ASSERT_TRUE(NANOSetStringValue(&slot, text, 2));
  auto* s = static_cast<NANOByteString*>(slot);
  EXPECT_EQ(s->length, 2u);
  // The copied text gets a NUL at bytes[length], past the counted bytes.
  EXPECT_EQ(s->bytes[2], 0);
  // NANOFreeString frees and zeroes the bytes but not the struct, so the test frees the struct
  // itself.
  NANOFreeString(s);
  EXPECT_EQ(s->bytes, nullptr);
  EXPECT_EQ(s->length, 0u);
  std::free(s);

  NANOByteString record{};
  const Value number(1);
  // In UTF-8 "h" takes one byte and "é" takes two.
  const Value string("hé");
  // A null value converts successfully to a record with no bytes.
  EXPECT_TRUE(NANOStringToBytes(nullptr, &record));
  EXPECT_EQ(record.bytes, nullptr);
  EXPECT_FALSE(NANOStringToBytes(&number, &record));
  // Each converter accepts only its own kind: a number isn't a string, and a string isn't data.
  EXPECT_FALSE(NANODataToBytes(&string, &record));
  ASSERT_TRUE(NANOStringToBytes(&string, &record));
  EXPECT_EQ(record.length, 3u);  // UTF-8 bytes
  NANOFreeBytesArray(&record);
  EXPECT_EQ(record.bytes, nullptr);
}

// encode_to_buffer returns the size it wrote, which is 0 for an empty message, and first discards
// whatever the output buffer held.
TEST(WireAccessors, EncodeToBufferSizesExactlyAndFailsCleanly) {
  auto empty = CLRPBLogEvent::make();
  Bytes out{1, 2, 3};
  EXPECT_EQ(codec::encode_to_buffer(diagnostics::kLogEvent, empty->messageInfo(), &out), 0);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(empty->protoBuffer().has_value());

  // A string record without bytes cannot be written: -1 and no buffer.
  auto event = CLRPBLogEvent::make();
  NANOSetString(event.get(), 3, "tag");
  // The record keeps its slot but loses its bytes, which the encoder cannot write.
  NANOFreeString(static_cast<NANOByteString*>(event->messageInfo()->values[3]));
  out = Bytes{1};
  EXPECT_EQ(codec::encode_to_buffer(diagnostics::kLogEvent, event->messageInfo(), &out), -1);
  EXPECT_TRUE(out.empty());
  // A failed encode also releases the buffer's storage, not just its contents.
  EXPECT_EQ(out.capacity(), 0u);
  // protoBuffer reports the same failure as nullopt.
  EXPECT_FALSE(event->protoBuffer());
}

// String and bytes fields have separate decode and encode routines, single and repeated alike.
TEST(WireAccessors, SecondEntryPointsAreDistinctRoutines) {
  EXPECT_NE(&NANODecodeStringField, &NANODecodeBytesField);
  EXPECT_NE(&NANODecodeRepeatedString, &NANODecodeRepeatedBytes);
  EXPECT_NE(&NANOEncodeStringField, &NANOEncodeBytesField);
  EXPECT_NE(&NANOEncodeRepeatedString, &NANOEncodeRepeatedBytes);
}

// A moved array hands over the record of any item it alone holds, and copies items that are also
// held elsewhere.
TEST(WireAccessors, MovingSetTakesTheRecordsOfItemsNothingElseHolds) {
  auto make_param = [](const char* name, std::int64_t value) {
    auto param = RIDUZEventParam::make();
    NANOSetString(param.get(), 0, name);
    NANOSetInt64(param.get(), 2, value);
    return param;
  };
  // Reference: the copying set of equal items.
  auto copied = RIDUZEvent::make();
  // The reference is built from equal items with a copying set, so the encoded bytes can be
  // compared.
  NANOSetArray(copied.get(), 0, Array{Value::object(make_param("a", 1)), Value::object(make_param("b", 2))});

  auto sole = make_param("a", 1);
  NANOMessageInfo* sole_record = sole->messageInfo();
  auto shared = make_param("b", 2);
  Array items{Value::object(sole), Value::object(shared)};
  // Dropping the outside handle leaves the array as the only holder of the first item.
  sole.reset();
  auto event = RIDUZEvent::make();
  NANOSetArray(event.get(), 0, std::move(items));
  // Taking and copying must encode to the same bytes as a plain copy.
  EXPECT_EQ(*event->protoBuffer(), *copied->protoBuffer());
  auto* list = static_cast<NANORepeatedField*>(event->messageInfo()->values[0]);
  ASSERT_EQ(list->count, 2u);
  EXPECT_EQ(list->items[0], sole_record);  // taken, not copied
  // The item whose record was taken is left with none.
  EXPECT_EQ(items[0].object<RIDUZEventParam>()->messageInfo(), nullptr);
  // The item held elsewhere is copied and stays its holder's own.
  EXPECT_NE(list->items[1], shared->messageInfo());
  NANOSetString(shared.get(), 0, "changed");
  // Changes to the outside holder's item don't reach the stored copy.
  EXPECT_EQ(*event->protoBuffer(), *copied->protoBuffer());
  EXPECT_EQ(NANOGetString(shared.get(), 0), "changed");
}

// If any item cannot go in as is, nothing is taken: the first item keeps its record, and the items
// are either copied or refused.
TEST(WireAccessors, MovingSetCopiesWhenAnyItemCannotGoInAsIs) {
  struct Row {
    const char* what;
    std::function<Value()> last;  // the item after a sole, sound one
    bool stored;
  };
  const Row rows[] = {
      {"an item of another type", [] { return Value::object(RIDUZSetting::make()); }, false},
      {"not a message", [] { return Value(1); }, false},
      {"a string record without bytes",
       [] {
         auto param = RIDUZEventParam::make();
         NANOSetString(param.get(), 0, "x");
         NANOFreeString(static_cast<NANOByteString*>(param->messageInfo()->values[0]));
         return Value::object(param);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto first = RIDUZEventParam::make();
    NANOSetString(first.get(), 0, "kept");
    // The weak_ptr watches the first item without keeping it alive, so lock shows whether anything
    // still holds it after the move.
    std::weak_ptr<RIDUZEventParam> watch = first;
    NANOMessageInfo* first_record = first->messageInfo();
    Array items{Value::object(std::move(first)), row.last()};
    auto event = RIDUZEvent::make();
    CaptureSinks sinks;
    NANOSetArray(event.get(), 0, std::move(items));
    // Nothing was taken: the first item, still alive in the array, keeps its record.
    auto alive = watch.lock();
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->messageInfo(), first_record);
    EXPECT_EQ(NANOGetString(alive.get(), 0), "kept");
    const auto stored = NANOGetArray(event.get(), 0, &measurement::kEventParam);
    ASSERT_TRUE(stored);
    // A wrong-type or non-message item makes the set store nothing, while the record without bytes
    // is still copied in.
    EXPECT_EQ(stored->size(), row.stored ? 2u : 0u);
    if (row.stored) {
      // The copy turns a record without bytes into an empty text.
      auto last = stored->back().object<RIDUZEventParam>();
      EXPECT_EQ(NANOGetString(last.get(), 0), "");
    }
  }
}

}  // namespace
}  // namespace wire
