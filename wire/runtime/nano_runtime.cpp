// The field accessors: typed get and set by field index with flag checks,
// repeated fields as arrays, the slot setters, string and bytes helpers, and
// nanopb's string, bytes and varint callbacks.
#include "wire/runtime/nano_runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/foundation/class_name.h"
#include "wire/runtime/codec.h"
#include "wire/runtime/message.h"
#include "wire/runtime/output.h"

namespace wire {

namespace {

// The %s receives the operation name passed to record_for, such as "GetBool".
constexpr const char* kNotInitialized = "ProtocolBuffer message hasn't been initialized. %s can't be performed";
constexpr const char* kRepeatedMissing = "<ERROR> Repeated field should have been allocated";
constexpr const char* kProvidedClass =
    "<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s";

// The record of an accessor's message, or null after logging the operation's
// not-initialised text.
NANOMessageInfo* record_for(const NANOMessageBase* message, const char* operation) {
  // A message whose record was handed over (messageInfo null) or whose record has no values array
  // counts as not initialised, and every accessor then does nothing.
  NANOMessageInfo* record = message != nullptr ? message->messageInfo() : nullptr;
  if (record == nullptr || record->values == nullptr) {
    output::log(kNotInitialized, operation);
    return nullptr;
  }
  return record;
}

// Field indexes are bounded by the message's own field count.
bool index_in_range(const NANOMessageBase* message, const NANOMessageInfo* record, std::int32_t index) {
  // The bound comes from the descriptor, not the record, so an index is checked against the
  // message's declared type; for example, with field_count 3, index 3 and -1 both fail.
  if (index >= 0 && static_cast<std::uint32_t>(index) < message->descriptor().field_count) return true;
  output::log("<Nano/Failure> Field index is out of range. Message: %s, field ID: %d", record->name, index);
  return false;
}

// The record, index bound and flag test shared by the typed accessors.
NANOMessageInfo* checked(const NANOMessageBase* message, std::int32_t index, const char* operation,
                         bool (*accepts)(NANOFieldFlags), const char* type_text) {
  // Order matters: the record must exist before index_in_range can log its name, and the index
  // must be bounded before flags[index] is read.
  NANOMessageInfo* record = record_for(message, operation);
  if (record == nullptr || !index_in_range(message, record, index)) return nullptr;
  // The flag word is read from the record's flags array, which must therefore be non-null and hold
  // field_count entries.
  if (!accepts(record->flags[index])) {
    output::log("<Nano/Failure> Field type isn't %s. Message: %s, field ID: %d", type_text, record->name, index);
    return nullptr;
  }
  return record;
}

// Bit 0x20 marks a bool and bit 0x08 a repeated field; a singular bool needs the first set and the
// second clear.
bool is_bool(NANOFieldFlags f) { return (f & 0x28) == 0x20; }
// Bits 0x40, 0x80 and 0x100 are the kinds item_value reads from 32 bits, so enums pass this test
// as well.
bool is_int32(NANOFieldFlags f) { return (f & 0x1c0) != 0 && (f & 0x08) == 0; }
// Bits 0x200 and 0x400 are the 64-bit integer kinds; the repeated bit must be clear.
bool is_int64(NANOFieldFlags f) { return (f & 0x600) != 0 && (f & 0x08) == 0; }
// Float fields (0x800) fail this test, so GetDouble and SetDouble reject them.
bool is_double(NANOFieldFlags f) { return (f & 0x1008) == 0x1000; }
bool is_string(NANOFieldFlags f) { return (f & 0x2008) == 0x2000; }
bool is_bytes(NANOFieldFlags f) { return (f & 0x8008) == 0x8000; }
bool is_message(NANOFieldFlags f) { return (f & 0x4008) == 0x4000; }
// Any kind with bit 0x08 counts, so GetArray and SetArray take repeated fields of every element
// kind.
bool is_repeated(NANOFieldFlags f) { return (f & 0x08) != 0; }
// store_element's order of kinds: a message item has no earlier kind bit.
bool is_message_item(NANOFieldFlags f) { return (f & 0xBFE0) == 0 && (f & 0x4000) != 0; }

// The descriptor's dealloc function frees what the field holds, so every clear in this file goes
// through the type's own rules.
void clear_field(const NANOMessageBase* message, NANOMessageInfo* record, std::int32_t index) {
  message->deallocMessageFieldFn()(record, index);
}

// The field's slot, filled with the record's own cell when empty.
void** own_slot(const NANOMessageBase* message, NANOMessageInfo* record, std::int32_t index) {
  return codec::field_slot(message->descriptor(), record, static_cast<std::uint32_t>(index));
}

// Cells are copied out with memcpy rather than dereferenced, so a cell needs no particular
// alignment.
std::uint64_t cell64(const void* cell) {
  std::uint64_t v;
  std::memcpy(&v, cell, sizeof v);
  return v;
}
// Reads the first four bytes of a cell, which the 32-bit setters fill from an eight-byte
// zero-extended value.
std::uint32_t cell32(const void* cell) {
  std::uint32_t v;
  std::memcpy(&v, cell, sizeof v);
  return v;
}

// Stores `length` bytes without a terminator; a zero length still gets a buffer.
bool fill_bytes(NANOByteString* record, const void* data, std::size_t length) {
  // NANOByteString keeps a 32-bit length, so anything longer is refused before any allocation.
  if (length > std::numeric_limits<std::uint32_t>::max()) return false;
  // A zero length still gets one byte, because a null bytes pointer reads as "no value" in
  // NANOGetString, item_value and encode_string.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (buffer == nullptr) return false;
  if (length > 0) std::memcpy(buffer, data, length);
  record->bytes = buffer;
  record->length = static_cast<std::uint32_t>(length);
  return true;
}

// Sets a string or bytes slot in place, keeping its record.
void set_byte_string(void** slot, const void* data, std::size_t length) {
  // Only an empty slot gets a new record; an existing record is reused and keeps its address.
  if (*slot == nullptr) *slot = std::calloc(1, sizeof(NANOByteString));
  auto* record = static_cast<NANOByteString*>(*slot);
  if (record == nullptr) return;
  // The old buffer is freed first; if fill_bytes then fails, bytes stays null and the getters
  // report no value.
  NANOFreeString(record);
  fill_bytes(record, data, length);
}

// NSNumber views of a Value.
std::int64_t long_long_value(const Value& v) { return v.as_int().value_or(0); }
// Non-numbers read as 0.0; store_element calls this only after is_number has passed.
double double_value(const Value& v) { return v.as_double().value_or(0.0); }

// Turns one stored item into a Value by the first matching kind bit, tested in this order; nullopt
// means the item is skipped.
std::optional<Value> item_value(NANOFieldFlags f, const void* item, const MessageDescriptor* type) {
  // Only the first byte is tested, so a cell written by NANOSetBoolValue as the 64-bit 1 reads as
  // true.
  if (f & 0x20) return Value(static_cast<const std::uint8_t*>(item)[0] != 0);
  // A signed 32-bit value: the cell 0x00000000FFFFFFFF reads as -1.
  if (f & 0x80) return Value(static_cast<int>(static_cast<std::int32_t>(cell32(item))));
  // The same 32 bits as the previous case, but unsigned: 0xFFFFFFFF reads as 4294967295.
  if (f & 0x100) return Value(static_cast<unsigned>(cell32(item)));
  if (f & 0x200) return Value(static_cast<long long>(cell64(item)));
  if (f & 0x400) return Value(static_cast<long long>(cell64(item)));  // the same 64 bits
  // A float cell holds four bytes, as NANOSetFloatValue writes them; the value is widened to
  // double for the Value.
  if (f & 0x800) {
    float x;
    std::memcpy(&x, item, sizeof x);
    return Value(static_cast<double>(x));
  }
  if (f & 0x1000) {
    double x;
    std::memcpy(&x, item, sizeof x);
    return Value(x);
  }
  // Enums are tested after every numeric kind, so a flag word that also carries a number bit is
  // read as that number.
  if (f & 0x40) return Value(static_cast<int>(static_cast<std::int32_t>(cell32(item))));
  if (f & 0x2000) {
    auto* s = static_cast<const NANOByteString*>(item);
    // A string record without a buffer yields no element instead of an empty string.
    if (s->bytes == nullptr) return std::nullopt;
    return Value(std::string(reinterpret_cast<const char*>(s->bytes), s->length));
  }
  if (f & 0x8000) {
    auto* s = static_cast<const NANOByteString*>(item);
    if (s->bytes == nullptr) return std::nullopt;
    return Value(Bytes(s->bytes, s->bytes + s->length));
  }
  // A message item is a nested record, and the declared type's factory deep-copies it into a new
  // message object.
  if (f & 0x4000) {
    if (type == nullptr) {
      output::log(kProvidedClass, "(null)");
      return std::nullopt;
    }
    // The factory checks the record's type by its name pointer and returns null for a mismatch, so
    // that item is dropped.
    auto object = type->make(static_cast<const NANOMessageInfo*>(item));
    if (!object) return std::nullopt;
    return type->to_value(std::move(object));
  }
  output::log("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d", static_cast<int>(f));
  return std::nullopt;
}

// Stores one array element into its item slot; false with the logged text
// when the element does not fit the field. With `take` (set only when every
// item of the array goes in as it is), a message item held by nothing else
// gives its record instead of a copy.
bool store_element(NANOFieldFlags f, const MessageDescriptor* declared, const Value& element, void** slot,
                   bool take) {
  // Holds the log format for a value of the wrong kind; each branch either returns on success or
  // sets it.
  const char* wrong = nullptr;
  if (f & 0x20) {
    // Any numeric Value passes, and the stored cell is the 64-bit 0 or 1 written by
    // NANOSetBoolValue.
    if (element.is_number()) return NANOSetBoolValue(slot, element.as_bool().value_or(false));
    wrong = "<ERROR> Invalid object type. Boolean fields expect NSNumber. Type: %s";
  } else if (f & (0x80 | 0x100)) {
    // The value is truncated to 32 bits: 4294967297 is stored as 1 and -1 as 0xFFFFFFFF, which
    // both the signed and the unsigned readers expect.
    if (element.is_number()) return NANOSetUInt32Value(slot, static_cast<std::uint32_t>(long_long_value(element)));
    wrong = "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: %s";
  } else if (f & (0x200 | 0x400)) {
    if (element.is_number()) return NANOSetUInt64Value(slot, static_cast<std::uint64_t>(long_long_value(element)));
    wrong = "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: %s";
  } else if (f & 0x800) {
    if (element.is_number()) return NANOSetFloatValue(slot, static_cast<float>(double_value(element)));
    wrong = "<ERROR> Invalid object type. Float fields expect NSNumber. Type: %s";
  } else if (f & 0x1000) {
    if (element.is_number()) return NANOSetDoubleValue(slot, double_value(element));
    wrong = "<ERROR> Invalid object type. Double fields expect NSNumber. Type: %s";
  } else if (f & 0x40) {
    if (element.is_number()) return NANOSetUInt32Value(slot, static_cast<std::uint32_t>(long_long_value(element)));
    wrong = "<ERROR> Invalid object type. Enum fields expect NSNumber. Type: %s";
  } else if (f & (0x2000 | 0x8000)) {
    const bool text = (f & 0x2000) != 0;
    *slot = std::calloc(1, sizeof(NANOByteString));
    // A fresh record is always allocated here; the slot came from calloc in set_array and was
    // empty, so nothing earlier is lost.
    auto* record = static_cast<NANOByteString*>(*slot);
    if (record != nullptr &&
        (text ? NANOStringToBytes(&element, record) : NANODataToBytes(&element, record)))
      return true;
    wrong = text ? "<ERROR> Invalid object type. String fields expect NSString. Type: %s"
                 : "<ERROR> Invalid object type. Bytes fields expect NSData. Type: %s";
  } else if (f & 0x4000) {
    // The count is measured before from_value gives back a pointer of its own, which would
    // otherwise raise it; a count of 1 means only this array element holds the object.
    const bool sole = take && element.opaque() != nullptr && element.opaque()->ptr.use_count() == 1;
    // from_value yields null for a Value that is not an object of the declared class, so that case
    // falls through to the error text.
    auto object = declared != nullptr ? declared->from_value(element) : nullptr;
    // Only the field's declared type may go in: other records have other field counts.
    if (object && declared != nullptr && object->messageID() == declared->name) {
      if (sole) {
        *slot = detail::take_record(*object);
        return true;
      }
      // Otherwise the type's copy function deep-copies the record into the slot, leaving the
      // caller's message untouched.
      if (object->copyMessageInfoFn()(reinterpret_cast<NANOMessageInfo**>(slot), object->messageInfo())) return true;
    }
    wrong = "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s";
  } else {
    output::log("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", static_cast<int>(f));
    return false;
  }
  // Reports the Value's actual class name so the caller can see which element of the array was
  // rejected.
  output::log(wrong, platform::foundation::class_name(element).c_str());
  return false;
}

}  // namespace

// ---- accessors

bool NANOHasField(const NANOMessageBase* message, std::int32_t index) {
  // The same check as record_for, but its log names the message, which HasField can do without a
  // field index.
  NANOMessageInfo* record = message != nullptr ? message->messageInfo() : nullptr;
  if (record == nullptr || record->values == nullptr) {
    output::log(
        "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name %s",
        message != nullptr ? message->messageID() : "(null)");
    return false;
  }
  if (!index_in_range(message, record, index)) return false;
  // Repeated fields always count as present, even when they are empty; the test is skipped when
  // the record has no flags array.
  if (record->flags != nullptr && is_repeated(record->flags[index])) return true;
  // A singular field is present exactly when its slot holds a cell or record; clearing a field
  // nulls its slot.
  return record->values[index] != nullptr;
}

// Does nothing for a null or released message or an out-of-range index; otherwise the type's
// dealloc function empties the field.
void NANOClearField(NANOMessageBase* message, std::int32_t index) {
  NANOMessageInfo* record = message != nullptr ? message->messageInfo() : nullptr;
  if (record == nullptr || record->values == nullptr) {
    output::log("ProtocolBuffer message hasn't been initialized. ClearField can't be performed");
    return;
  }
  if (!index_in_range(message, record, index)) return;
  clear_field(message, record, index);
}

// An unset field reads as false, the same as a stored false, so use NANOHasField to tell the two
// apart.
bool NANOGetBool(const NANOMessageBase* message, std::int32_t index) {
  NANOMessageInfo* r = checked(message, index, "GetBool", is_bool, "a scalar BOOL");
  if (r == nullptr || r->values[index] == nullptr) return false;
  // Only byte 0 of the cell is tested; any nonzero value reads as true.
  return static_cast<const std::uint8_t*>(r->values[index])[0] != 0;
}

// Stores 1 or 0 through the 32-bit setter, which writes an eight-byte cell, so the value can later
// be read whole.
void NANOSetBool(NANOMessageBase* message, std::int32_t index, bool value) {
  NANOMessageInfo* r = checked(message, index, "SetBool", is_bool, "a scalar BOOL");
  if (r != nullptr) NANOSetUInt32Value(own_slot(message, r, index), value ? 1 : 0);
}

// An unset field reads as 0, as does any failed check.
std::int32_t NANOGetInt32(const NANOMessageBase* message, std::int32_t index) {
  NANOMessageInfo* r = checked(message, index, "GetInt32", is_int32, "a scalar INT32");
  if (r == nullptr || r->values[index] == nullptr) return 0;
  // The low 32 bits are reinterpreted as signed: SetInt32(-1) stores 0xFFFFFFFF, and this returns
  // -1 again.
  return static_cast<std::int32_t>(cell32(r->values[index]));
}

void NANOSetInt32(NANOMessageBase* message, std::int32_t index, std::int32_t value) {
  NANOMessageInfo* r = checked(message, index, "SetInt32", is_int32, "a scalar INT32");
  // The signed value becomes its unsigned bit pattern before it is widened to 64 bits with zeros,
  // not with its sign.
  if (r != nullptr) NANOSetUInt32Value(own_slot(message, r, index), static_cast<std::uint32_t>(value));
}

// An unset field and a failed check both read as 0.
std::int64_t NANOGetInt64(const NANOMessageBase* message, std::int32_t index) {
  NANOMessageInfo* r = checked(message, index, "GetInt64", is_int64, "a scalar INT64");
  if (r == nullptr || r->values[index] == nullptr) return 0;
  return static_cast<std::int64_t>(cell64(r->values[index]));
}

void NANOSetInt64(NANOMessageBase* message, std::int32_t index, std::int64_t value) {
  NANOMessageInfo* r = checked(message, index, "SetInt64", is_int64, "a scalar INT64");
  if (r != nullptr) NANOSetUInt64Value(own_slot(message, r, index), static_cast<std::uint64_t>(value));
}

// Only doubles pass; an unset field reads as 0.0.
double NANOGetDouble(const NANOMessageBase* message, std::int32_t index) {
  NANOMessageInfo* r = checked(message, index, "GetDouble", is_double, "a scalar DOUBLE");
  if (r == nullptr || r->values[index] == nullptr) return 0.0;
  double v;
  std::memcpy(&v, r->values[index], sizeof v);
  return v;
}

void NANOSetDouble(NANOMessageBase* message, std::int32_t index, double value) {
  NANOMessageInfo* r = checked(message, index, "SetDouble", is_double, "a scalar DOUBLE");
  if (r != nullptr) NANOSetDoubleValue(own_slot(message, r, index), value);
}

// nullopt for an unset field and for a record without a buffer; a set empty string returns "".
std::optional<std::string> NANOGetString(const NANOMessageBase* message, std::int32_t index) {
  NANOMessageInfo* r = checked(message, index, "GetString", is_string, "a scalar STRING");
  if (r == nullptr || r->values[index] == nullptr) return std::nullopt;
  auto* s = static_cast<const NANOByteString*>(r->values[index]);
  // A record with a null buffer is treated as unset; set_byte_string can leave one behind after a
  // failed allocation.
  if (s->bytes == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(s->bytes), s->length);
}

// nullopt clears the field; an empty string_view stores a one-byte buffer of length 0, so the
// field is set with "".
void NANOSetString(NANOMessageBase* message, std::int32_t index, std::optional<std::string_view> value) {
  NANOMessageInfo* r = checked(message, index, "SetString", is_string, "a scalar STRING");
  if (r == nullptr) return;
  if (!value) {
    clear_field(message, r, index);
    return;
  }
  // The stored bytes have no terminator; callers must go by length.
  set_byte_string(own_slot(message, r, index), value->data(), value->size());
}

// Same rules as NANOSetString: nullopt clears, an empty span stores a set, zero-length value.
void NANOSetBytes(NANOMessageBase* message, std::int32_t index, std::optional<std::span<const std::uint8_t>> value) {
  NANOMessageInfo* r = checked(message, index, "SetBytes", is_bytes, "a scalar BYTES");
  if (r == nullptr) return;
  if (!value) {
    clear_field(message, r, index);
    return;
  }
  set_byte_string(own_slot(message, r, index), value->data(), value->size());
}

// Returns a new message built from a deep copy of the nested record, so changing the result never
// changes the parent.
std::shared_ptr<NANOMessageBase> NANOGetMessage(const NANOMessageBase* message, std::int32_t index,
                                                const MessageDescriptor* type) {
  NANOMessageInfo* r = checked(message, index, "GetMessage", is_message, "a scalar MESSAGE");
  if (r == nullptr || r->values[index] == nullptr) return nullptr;
  if (type == nullptr) {
    output::log(kProvidedClass, "(null)");
    return nullptr;
  }
  // The caller chooses the class; make returns null when the stored record's type does not match
  // it.
  return type->make(static_cast<const NANOMessageInfo*>(r->values[index]));
}

// Null clears the field; a value of the wrong type, or one whose record was handed over, is logged
// and leaves the field as it was.
void NANOSetMessage(NANOMessageBase* message, std::int32_t index, const NANOMessageBase* value) {
  NANOMessageInfo* r = checked(message, index, "SetMessage", is_message, "a scalar MESSAGE");
  if (r == nullptr) return;
  if (value == nullptr) {
    clear_field(message, r, index);
    return;
  }
  // Type identity is the address of the name text, so two descriptors with equal names but
  // different arrays still differ.
  const MessageDescriptor* declared = message->descriptor().fields[index].type;
  if (declared == nullptr || value->messageID() != declared->name || value->messageInfo() == nullptr) {
    output::log("<Nano/Failure> Field type isn't a scalar MESSAGE. Message: %s, field ID: %d", r->name, index);
    return;
  }
  // The old contents are freed before the copy, so a failed copy leaves the field cleared rather
  // than unchanged.
  clear_field(message, r, index);
  NANOMessageInfo* copy = nullptr;
  // A copy that fails part way may still have allocated a record; it is freed here so the slot
  // never receives it.
  if (!codec::copy_message_info(*declared, &copy, value->messageInfo())) {
    codec::free_message_info(*declared, copy);  // never a partial record
    return;
  }
  // The field takes ownership of the copy; the caller's message keeps its own record.
  r->values[index] = copy;
}

// nullopt when the checks fail or the repeated record is missing; an array with no items gives an
// empty Array.
std::optional<Array> NANOGetArray(const NANOMessageBase* message, std::int32_t index, const MessageDescriptor* type) {
  NANOMessageInfo* r = checked(message, index, "GetArray", is_repeated, "REPEATED");
  if (r == nullptr) return std::nullopt;
  auto* repeated = static_cast<const NANORepeatedField*>(r->values[index]);
  if (repeated == nullptr) {
    output::log(kRepeatedMissing);
    return std::nullopt;
  }
  Array out;
  // Items stay null until a value is set, and that reads as an empty list rather than an error.
  if (repeated->items == nullptr) return out;
  out.reserve(repeated->count);
  const NANOFieldFlags f = r->flags[index];
  for (std::uint32_t i = 0; i < repeated->count; ++i) {
    const void* item = repeated->items[i];
    // Null items are logged and skipped, so the result can hold fewer elements than count.
    if (item == nullptr) {
      output::log("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    // Items item_value cannot convert are dropped as well; out is never padded.
    if (auto v = item_value(f, item, type)) out.push_back(std::move(*v));
  }
  return out;
}

namespace {

// Records are only taken when the whole array will go in: a failure part
// way must not leave earlier items without theirs.
bool all_go_in_as_is(const MessageDescriptor* declared, const Array& values) {
  // Without a declared type nothing can be checked, so records are always copied.
  if (declared == nullptr) return false;
  for (const Value& element : values) {
    auto object = declared->from_value(element);
    // copies_as_is decides whether a record may be moved without a copy; one element that fails
    // keeps take off for the whole array.
    if (!object || object->messageID() != declared->name || !codec::copies_as_is(*declared, object->messageInfo()))
      return false;
  }
  return true;
}

// Replaces the whole repeated field; take is true only for the rvalue overload, and it moves
// message records instead of copying them.
void set_array(NANOMessageBase* message, std::int32_t index, const Array* values, bool take) {
  NANOMessageInfo* r = checked(message, index, "SetArray", is_repeated, "REPEATED");
  if (r == nullptr) return;
  auto* repeated = static_cast<NANORepeatedField*>(r->values[index]);
  if (repeated == nullptr) {
    output::log(kRepeatedMissing);
    return;
  }
  // The field is emptied before the new values are checked, so a null or empty array, or any
  // failure below, leaves it empty.
  clear_field(message, r, index);
  // Both a missing array and an empty one leave the field cleared with no items allocated.
  if (!values || values->empty()) return;
  // count is 32-bit, so a larger array is refused and the field stays cleared.
  if (values->size() > std::numeric_limits<std::uint32_t>::max()) return;
  repeated->items = static_cast<void**>(std::calloc(values->size(), sizeof(void*)));
  if (repeated->items == nullptr) return;
  // count is set before any element is stored, so the clear after a failed element covers every
  // slot; slots not yet reached are null from calloc.
  repeated->count = static_cast<std::uint32_t>(values->size());
  const NANOFieldFlags f = r->flags[index];
  const MessageDescriptor* declared = message->descriptor().fields[index].type;
  // Taking needs all three: the rvalue overload, a field of message items, and every element
  // movable, so a failure part way never leaves an element without its record.
  take = take && is_message_item(f) && all_go_in_as_is(declared, *values);
  for (std::size_t i = 0; i < values->size(); ++i) {
    // Elements are stored in order, one per item slot; the first failure clears the whole field.
    if (!store_element(f, declared, (*values)[i], &repeated->items[i], take)) {
      clear_field(message, r, index);  // all or nothing
      return;
    }
  }
}

}  // namespace

// Always copies, even message elements; nullopt clears the field.
void NANOSetArray(NANOMessageBase* message, std::int32_t index, const std::optional<Array>& values) {
  set_array(message, index, values ? &*values : nullptr, false);
}

// May take the records of message elements that nothing else holds, leaving those objects without
// records.
void NANOSetArray(NANOMessageBase* message, std::int32_t index, Array&& values) {
  set_array(message, index, &values, true);
}

// ---- cells and records

bool NANOSetBoolValue(void** slot, bool value) {
  // A bool cell is eight bytes: 1 or 0 written through the 64-bit setter.
  return slot != nullptr ? NANOSetUInt64Value(slot, value ? 1 : 0)
                         : (output::line("<ERROR> Unable to set bool. Destination pointer is NULL"), false);
}

// Reuses the slot's cell when one exists, otherwise allocates one, and returns false only for a
// null slot or a failed allocation.
bool NANOSetUInt32Value(void** slot, std::uint32_t value) {
  if (slot == nullptr) {
    output::line("<ERROR> Unable to set uint32. Destination pointer is NULL");
    return false;
  }
  // Every 32-bit value is written zero-extended into eight bytes, so a cell made here can also be
  // read whole by cell64.
  std::uint64_t wide = value;
  // The cell size is eight bytes whichever setter allocates it, except the float setter, which
  // allocates four.
  if (*slot == nullptr) *slot = std::malloc(sizeof wide);
  if (*slot == nullptr) return false;
  std::memcpy(*slot, &wide, sizeof wide);
  return true;
}

bool NANOSetUInt64Value(void** slot, std::uint64_t value) {
  if (slot == nullptr) {
    output::line("<ERROR> Unable to set uint64. Destination pointer is NULL");
    return false;
  }
  if (*slot == nullptr) *slot = std::malloc(sizeof value);
  if (*slot == nullptr) return false;
  std::memcpy(*slot, &value, sizeof value);
  return true;
}

// A cell this setter allocates holds only four bytes; it is read back through item_value's float
// case.
bool NANOSetFloatValue(void** slot, float value) {
  if (slot == nullptr) {
    output::line("<ERROR> Unable to set float. Destination pointer is NULL");
    return false;
  }
  if (*slot == nullptr) *slot = std::malloc(sizeof value);
  if (*slot == nullptr) return false;
  std::memcpy(*slot, &value, sizeof value);
  return true;
}

bool NANOSetDoubleValue(void** slot, double value) {
  if (slot == nullptr) {
    output::line("<ERROR> Unable to set double. Destination pointer is NULL");
    return false;
  }
  if (*slot == nullptr) *slot = std::malloc(sizeof value);
  if (*slot == nullptr) return false;
  std::memcpy(*slot, &value, sizeof value);
  return true;
}

// Unlike fill_bytes, the buffer here is always NUL-terminated, and a null bytes pointer stores an
// empty string rather than failing.
bool NANOSetStringValue(void** slot, const std::uint8_t* bytes, std::uint32_t length) {
  if (slot == nullptr) {
    output::line("<ERROR> Unable to set string. Destination array is NULL");
    return false;
  }
  if (*slot == nullptr) *slot = std::calloc(1, sizeof(NANOByteString));
  auto* record = static_cast<NANOByteString*>(*slot);
  if (record == nullptr) return false;
  // The old buffer is freed and the record reset before allocating, so a failed allocation leaves
  // an empty record, not a dangling one.
  std::free(record->bytes);
  record->bytes = nullptr;
  record->length = 0;
  // A null source with a nonzero length is treated as length 0, so nothing is read from it.
  if (bytes == nullptr) length = 0;
  // One extra zeroed byte ends the buffer: length 3 allocates 4 bytes, with byte 3 set to 0.
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(length) + 1, 1));
  if (buffer == nullptr) return false;
  if (length > 0) std::memcpy(buffer, bytes, length);
  record->bytes = buffer;
  record->length = length;
  return true;
}

bool NANOSetBytesValue(void** slot, const std::uint8_t* bytes, std::uint32_t length) {
  return NANOSetStringValue(slot, bytes, length);
}

// Frees the buffer and zeroes the record; the record itself stays allocated with its owner.
void NANOFreeString(NANOByteString* record) {
  if (record == nullptr) {
    output::line("<ERROR> Unable to dealloc string field. String struct is NULL");
    return;
  }
  std::free(record->bytes);
  record->bytes = nullptr;
  record->length = 0;
}

void NANOFreeBytesArray(NANOByteString* record) {
  if (record == nullptr) {
    output::line("<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  NANOFreeString(record);
}

// Frees only the pointer array, not the items it points to, and resets count and cursor so the
// next decode starts counting again.
void NANOFreeBytesArray(NANORepeatedField* record) {
  if (record == nullptr) {
    output::line("<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  std::free(record->items);
  record->items = nullptr;
  record->count = 0;
  record->cursor = 0;
}

// A null Value counts as success and leaves the record unchanged; a Value that is not a string
// fails.
bool NANOStringToBytes(const Value* object, NANOByteString* record) {
  // Note that store_element always passes a non-null Value, so this case never arises there.
  if (object == nullptr) return true;
  const std::string* s = object->string();
  if (s == nullptr || record == nullptr) return false;
  return fill_bytes(record, s->data(), s->size());
}

bool NANODataToBytes(const Value* object, NANOByteString* record) {
  if (object == nullptr) return true;
  const Bytes* d = object->data();
  if (d == nullptr || record == nullptr) return false;
  return fill_bytes(record, d->data(), d->size());
}

// ---- stream callbacks

namespace {

// The decode callback for one string or bytes field; *arg holds the address of the slot the record
// goes in.
bool decode_string(pb_istream_t* stream, void** arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  void** slot = static_cast<void**>(*arg);
  // A slot that is already filled keeps its first value, matching what NANOFindLengthDelimited
  // reports for the encoded bytes.
  if (*slot != nullptr) {
    // Filled by an earlier occurrence or by the first pass: the first value stays.
    auto* existing = static_cast<NANOByteString*>(*slot);
    // Skips the payload; nanopb's pb_read with a null buffer discards the bytes, so the stream
    // stays in step.
    if (existing->bytes != nullptr) return pb_read(stream, nullptr, stream->bytes_left);
    output::line("<ERROR> String decoder failed: string data is NULL");
    return false;
  }
  // The record is placed in the slot before it is read, so a failed read still leaves the record
  // where the field's dealloc can free it.
  auto* record = static_cast<NANOByteString*>(std::calloc(1, sizeof(NANOByteString)));
  if (record == nullptr) return false;
  *slot = record;
  return codec::read_string(stream, record);
}

}  // namespace

// Reads the whole rest of the substream nanopb gives the callback, which is the field's payload.
bool codec::read_string(pb_istream_t* stream, NANOByteString* record) {
  // The limit is checked before any allocation, so an oversized length prefix never causes a large
  // malloc.
  const std::size_t length = stream->bytes_left;
  if (length > kMaxFieldBytes) {
    output::raw(output::format("Unable to process proto stream. Buffer is too big. %zu > %d", length,
                               static_cast<int>(kMaxFieldBytes)));
    return false;
  }
  // NUL-terminated like a copy, so the decoded record can be handed over as is.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(length + 1));
  if (buffer == nullptr) return false;
  // The terminator lies past length, so it is written before the read; length 5 gives a 6-byte
  // buffer with byte 5 set to 0.
  buffer[length] = 0;
  record->bytes = buffer;
  record->length = static_cast<std::uint32_t>(length);
  // On a failed read the buffer is freed and bytes set to null, so the record reads as unset.
  if (!pb_read(stream, buffer, length)) {
    std::free(buffer);
    record->bytes = nullptr;
    return false;
  }
  return true;
}

namespace {

// Two-pass decode of a repeated text: the first pass (items null) only counts occurrences; the
// second fills the items in order using cursor.
bool decode_repeated_string(pb_istream_t* stream, void** arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  auto* repeated = static_cast<NANORepeatedField*>(*arg);
  // Second pass: cursor walks the items allocated from the first pass's count, and each occurrence
  // fills the next item.
  if (repeated->items != nullptr) {
    if (repeated->cursor >= repeated->count) return false;
    void** item = &repeated->items[repeated->cursor];
    ++repeated->cursor;
    void* slot_arg = item;
    return decode_string(stream, &slot_arg);
  }
  // First pass: the payload is skipped and only counted, sizing the items array allocated before
  // the second pass.
  if (!pb_read(stream, nullptr, stream->bytes_left)) return false;
  ++repeated->count;
  return true;
}

// Writes the tag and the length-prefixed bytes; a record with no buffer fails the whole encode
// instead of writing an empty field.
bool encode_string(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  auto* record = static_cast<const NANOByteString*>(*arg);
  if (record->bytes == nullptr) return false;
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, record->bytes, record->length);
}

// Each element is written as its own tagged field, in item order; an item without a buffer stops
// the encode.
bool encode_repeated_string(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  auto* repeated = static_cast<const NANORepeatedField*>(*arg);
  if (repeated->items == nullptr) return false;
  for (std::uint32_t i = 0; i < repeated->count; ++i) {
    void* item = repeated->items[i];
    if (!encode_string(stream, field, &item)) return false;
  }
  return true;
}

}  // namespace

// nanopb passes the field iterator, but the slot in *arg is all the callback needs.
bool NANODecodeStringField(pb_istream_t* stream, const pb_field_iter_t*, void** arg) {
  return decode_string(stream, arg);
}
bool NANODecodeBytesField(pb_istream_t* stream, const pb_field_iter_t*, void** arg) {
  return decode_string(stream, arg);
}

// Reads one varint per call; as with texts, the first pass only counts and the second pass stores
// into the cursor's item.
bool NANODecodeRepeatedVarint(pb_istream_t* stream, const pb_field_iter_t*, void** arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  auto* repeated = static_cast<NANORepeatedField*>(*arg);
  std::uint64_t value = 0;
  if (!pb_decode_varint(stream, &value)) return false;
  // Items exist only in the second pass; a value beyond the first pass's count fails, so the two
  // passes must see the same bytes.
  if (repeated->items != nullptr) {
    if (repeated->cursor >= repeated->count) return false;
    if (!NANOSetUInt64Value(&repeated->items[repeated->cursor], value)) return false;
    ++repeated->cursor;
  } else {
    // First pass: the value is read to advance the stream but not kept.
    ++repeated->count;
  }
  return true;
}

bool NANODecodeRepeatedString(pb_istream_t* stream, const pb_field_iter_t*, void** arg) {
  return decode_repeated_string(stream, arg);
}
bool NANODecodeRepeatedBytes(pb_istream_t* stream, const pb_field_iter_t*, void** arg) {
  return decode_repeated_string(stream, arg);
}

bool NANOEncodeStringField(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  return encode_string(stream, field, arg);
}
bool NANOEncodeBytesField(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  return encode_string(stream, field, arg);
}

// Writes each item as its own key and varint (the unpacked form), using the full 64-bit cell.
bool NANOEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  auto* repeated = static_cast<const NANORepeatedField*>(*arg);
  if (repeated->items == nullptr) return false;
  for (std::uint32_t i = 0; i < repeated->count; ++i) {
    const void* item = repeated->items[i];
    if (item == nullptr) return false;
    // Because the whole 64 bits of the cell are written, a negative int32 stored as 0xFFFFFFFF
    // goes out as the 5-byte varint of 4294967295.
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, cell64(item))) return false;
  }
  return true;
}

bool NANOEncodeRepeatedString(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  return encode_repeated_string(stream, field, arg);
}
bool NANOEncodeRepeatedBytes(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  return encode_repeated_string(stream, field, arg);
}

namespace {

// The output of an appending encode: `out` grows by doubling and holds
// `used` written bytes until the encode ends.
struct AppendSink {
  // The vector being written; its size can exceed the written count while the encode runs.
  Bytes* out;
  // Bytes written so far, always at most out->size().
  std::size_t used;
};

// nanopb's write callback: it never fails, growing out as needed before copying.
bool nanoRuntimeAppend(pb_ostream_t* stream, const pb_byte_t* data, std::size_t count) {
  auto* sink = static_cast<AppendSink*>(stream->state);
  Bytes& out = *sink->out;
  // Grows to double the size, or to the needed size plus 64 when that is larger; from size 0, a
  // first write of 5 bytes resizes to 69.
  if (out.size() - sink->used < count) out.resize(std::max(out.size() * 2, sink->used + count + 64));
  std::memcpy(out.data() + sink->used, data, count);
  sink->used += count;
  return true;
}

}  // namespace

// Returns the encoded length, or -1 with out emptied when out is null, the size would not fit
// int32, or the encode fails.
std::int32_t NANOEncodeToBuffer(const pb_msgdesc_t* fields, const void* source, Bytes* out) {
  if (out == nullptr) return -1;
  // A sizing pass with no buffer, so the real buffer can be allocated once; a failure here shows
  // up in the second encode.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  pb_encode(&sizing, fields, source);  // only the count matters
  const std::size_t size = sizing.bytes_written;
  // The return value is int32, so a larger message is refused before any allocation.
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    Bytes().swap(*out);
    return -1;
  }
  // If the sizing pass counted 37 bytes, exactly 37 are allocated, and the real encode cannot run
  // out of room.
  Bytes buffer(size);  // the one allocation, exactly the encoded size
  pb_ostream_t stream = pb_ostream_from_buffer(buffer.data(), size);
  if (!pb_encode(&stream, fields, source)) {
    Bytes().swap(*out);
    return -1;
  }
  // Trims the buffer to the bytes actually written, in case the two passes differ.
  buffer.resize(stream.bytes_written);
  out->swap(buffer);
  return static_cast<std::int32_t>(stream.bytes_written);
}

// Encodes into out's existing storage, replacing its earlier contents; out keeps only the new
// encoding.
bool NANOEncodeAppending(const pb_msgdesc_t* fields, const void* source, Bytes* out) {
  if (out == nullptr) return false;
  // Grows over the whole of `out` (its earlier bytes are dead) and is cut to
  // the written length at the end.
  if (out->size() < out->capacity()) out->resize(out->capacity());
  // Writing starts at offset 0, which is why earlier bytes do not survive.
  AppendSink sink{out, 0};
  pb_ostream_t stream{};
  stream.callback = nanoRuntimeAppend;
  stream.state = &sink;
  // Caps the stream at the int32 limit, so a larger encoding fails instead of continuing to grow.
  stream.max_size = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // The result is returned as it is; on failure out still holds the bytes written before the
  // error.
  const bool ok = pb_encode(&stream, fields, source);
  // Cuts out to the written length, dropping the spare room the doubling left.
  out->resize(sink.used);
  return ok;
}

}  // namespace wire
