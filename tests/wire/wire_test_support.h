/*
 * Provides the shared toolkit for the wire tests: a fixed list of message descriptors, conversion
 * between spaced hex text and Bytes, and helpers that create or decode a message for any
 * descriptor. populate and expect_same both walk a message by its descriptor's field count and
 * per-field flag word, so a round-trip test can fill every field, encode, decode and then compare
 * field by field. Both recurse into sub-messages, and expect_same builds a trace path so a
 * mismatch names the nested field where it occurred.
 */
#pragma once
// Shared helpers for the wire tests: the message type list, hex bytes, and a
// generic filler and comparer that walk a message by its field table.
// Any thread.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/diagnostics/diagnostics.h"
#include "wire/measurement/measurement.h"

namespace wire::test {

// Built once on first call as a function-local static; tests iterate it to cover every listed
// type.
inline const std::vector<const MessageDescriptor*>& all_messages() {
  static const std::vector<const MessageDescriptor*> all = {
      &measurement::kAudience, &measurement::kAudienceLeafFilterResult, &measurement::kDynamicFilterResultTimestamp,
      &measurement::kEvent, &measurement::kEventConfig, &measurement::kEventFilter, &measurement::kEventParam,
      &measurement::kFilter, &measurement::kMeasurementBatch, &measurement::kMeasurementBundle,
      &measurement::kMeasurementConfig, &measurement::kNumberFilter, &measurement::kPropertyFilter,
      &measurement::kResultData, &measurement::kSequenceFilterResultTimestamp, &measurement::kSetting,
      &measurement::kStringFilter, &measurement::kUserAttribute, &diagnostics::kClientInfo,
      &diagnostics::kIosClientInfo, &diagnostics::kLogEvent, &diagnostics::kLogRequest, &diagnostics::kErrorInfo,
      &diagnostics::kICoreConfiguration};
  return all;
}

// Accepts hex digits in either case and skips anything else, pairing digits high nibble first; "D0
// 01" gives {0xD0, 0x01}, an empty string gives no bytes, and a trailing unpaired digit is
// dropped.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Emits uppercase pairs separated by single spaces with none at the ends, the same form as the
// golden tables, so well-formed table text survives hex then to_hex unchanged.
inline std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// Passes no record to the descriptor's make, giving the fresh message that tests fill with
// setters.
inline std::shared_ptr<NANOMessageBase> make(const MessageDescriptor& d) { return d.make(nullptr); }

// Decodes through the codec family as initWithBuffer: does, for any type.
inline std::shared_ptr<NANOMessageBase> decode_as(const MessageDescriptor& d, const Bytes& bytes) {
  // A null record means the bytes failed to decode, and the caller receives nullptr.
  NANOMessageInfo* record = detail::new_record_decoded(d, bytes);
  if (record == nullptr) return nullptr;
  auto object = d.make(record);
  // The decoded record is released here, after make has built the object from it.
  codec::free_message_info(d, record);
  return object;
}

// Fills every field of a message with distinct values; sub-messages and
// repeated messages recurse down to `depth` levels.
inline void populate(NANOMessageBase& m, int depth, int seed = 0) {
  const MessageDescriptor& d = m.descriptor();
  NANOMessageInfo* r = m.messageInfo();
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(d.field_count); ++i) {
    const NANOFieldFlags f = d.flags[i];
    // k differs for every field and seed level, e.g. seed 0 field 2 gives k = 3; nested messages
    // take the parent field's k as seed, so their values differ from the parent's.
    const int k = seed * 100 + i + 1;
    switch (f) {
      case 0x22: NANOSetBool(&m, i, k % 2 == 1); break;
      case 0x42:
      // Every third k is negated to exercise negative varints, e.g. k = 3 stores -3.
      case 0x82: NANOSetInt32(&m, i, k % 3 == 0 ? -k : k); break;
      // Shifting by 33 pushes the value beyond 32 bits; k = 1 stores -(1 << 33) = -8589934592.
      case 0x202: NANOSetInt64(&m, i, (k % 2 ? -1 : 1) * (std::int64_t{k} << 33)); break;
      case 0x802: NANOSetFloatValue(&r->values[i], 0.5f + static_cast<float>(k)); break;
      case 0x1002: NANOSetDouble(&m, i, -0.25 - k); break;
      // The suffix appends a two-byte UTF-8 character, so the byte length exceeds the character
      // count.
      case 0x2002: NANOSetString(&m, i, "s" + std::to_string(k) + "\xC3\xA9"); break;
      case 0x8002: {
        // Includes the edge bytes 0 and 0xFF alongside the per-field value.
        Bytes b{0, 0xFF, static_cast<std::uint8_t>(k)};
        NANOSetBytes(&m, i, b);
        break;
      }
      case 0x4002: {
        // At depth 0 message fields stay unset, which bounds recursion for self-referencing or
        // deep types.
        if (depth <= 0) break;
        auto sub = make(*d.fields[i].type);
        populate(*sub, depth - 1, k);
        NANOSetMessage(&m, i, sub.get());
        break;
      }
      case 0x48:
      case 0x88: NANOSetArray(&m, i, Array{Value(-k), Value(k)}); break;
      case 0x208: NANOSetArray(&m, i, Array{Value(-k), Value(static_cast<long long>(std::int64_t{k} << 40))}); break;
      case 0x408: NANOSetArray(&m, i, Array{Value(-1), Value(k)}); break;
      // Repeated strings and, below, repeated bytes each carry an empty item to check that empty
      // elements survive a round trip.
      case 0x2008: NANOSetArray(&m, i, Array{Value("e" + std::to_string(k)), Value("")}); break;
      case 0x8008: NANOSetArray(&m, i, Array{Value(Bytes{1, static_cast<std::uint8_t>(k)}), Value(Bytes{})}); break;
      case 0x4008: {
        if (depth <= 0) break;
        Array items;
        for (int n = 0; n < 2; ++n) {
          auto sub = make(*d.fields[i].type);
          populate(*sub, depth - 1, k + n);
          // Items are stored as Values through the field descriptor's to_value.
          items.push_back(d.fields[i].type->to_value(sub));
        }
        NANOSetArray(&m, i, items);
        break;
      }
      // An unrecognised flag word records a failure but the loop goes on, leaving that field
      // unset.
      default: ADD_FAILURE() << "unexpected flag word " << f;
    }
  }
}

inline std::shared_ptr<NANOMessageBase> object_of(const Value& v, const MessageDescriptor& d) { return d.from_value(v); }

// Every getter answers alike; singular floats and bytes are compared in the record.
inline void expect_same(const NANOMessageBase& a, const NANOMessageBase& b, const std::string& path = "") {
  const MessageDescriptor& d = a.descriptor();
  // Comparing addresses requires both messages to share one descriptor object.
  ASSERT_EQ(&d, &b.descriptor());
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(d.field_count); ++i) {
    SCOPED_TRACE(path + d.name + "[" + std::to_string(i) + "]");
    const NANOFieldFlags f = d.flags[i];
    // Presence must match first; the float and bytes cases rely on it, since they test only va for
    // null before reading vb.
    ASSERT_EQ(NANOHasField(&a, i), NANOHasField(&b, i));
    const void* va = a.messageInfo()->values[i];
    const void* vb = b.messageInfo()->values[i];
    switch (f) {
      case 0x22: EXPECT_EQ(NANOGetBool(&a, i), NANOGetBool(&b, i)); break;
      case 0x42:
      case 0x82: EXPECT_EQ(NANOGetInt32(&a, i), NANOGetInt32(&b, i)); break;
      case 0x202: EXPECT_EQ(NANOGetInt64(&a, i), NANOGetInt64(&b, i)); break;
      case 0x1002: EXPECT_EQ(NANOGetDouble(&a, i), NANOGetDouble(&b, i)); break;
      case 0x2002: EXPECT_EQ(NANOGetString(&a, i), NANOGetString(&b, i)); break;
      case 0x802:
        // Floats compare bit patterns, so identical NaNs match while 0.0 and -0.0 differ.
        if (va != nullptr) {
          EXPECT_EQ(0, std::memcmp(va, vb, sizeof(float)));
        }
        break;
      case 0x8002:
        if (va != nullptr) {
          auto* sa = static_cast<const NANOByteString*>(va);
          auto* sb = static_cast<const NANOByteString*>(vb);
          ASSERT_EQ(sa->length, sb->length);
          EXPECT_EQ(0, std::memcmp(sa->bytes, sb->bytes, sa->length));
        }
        break;
      case 0x4002: {
        auto ma = NANOGetMessage(&a, i, d.fields[i].type);
        auto mb = NANOGetMessage(&b, i, d.fields[i].type);
        ASSERT_EQ(ma == nullptr, mb == nullptr);
        // The path grows as Name.index/ so the scoped trace names the nested field.
        if (ma) expect_same(*ma, *mb, path + d.name + "." + std::to_string(i) + "/");
        break;
      }
      case 0x4008: {
        auto xa = NANOGetArray(&a, i, d.fields[i].type);
        auto xb = NANOGetArray(&b, i, d.fields[i].type);
        ASSERT_TRUE(xa && xb);
        ASSERT_EQ(xa->size(), xb->size());
        for (std::size_t n = 0; n < xa->size(); ++n) {
          // Items are turned back into message objects with the field's descriptor before
          // recursing.
          auto ea = object_of((*xa)[n], *d.fields[i].type);
          auto eb = object_of((*xb)[n], *d.fields[i].type);
          ASSERT_TRUE(ea && eb);
          expect_same(*ea, *eb, path + d.name + "." + std::to_string(i) + "[" + std::to_string(n) + "]/");
        }
        break;
      }
      // All other flag words compare their arrays by Array equality, passing no item type.
      default: EXPECT_EQ(NANOGetArray(&a, i, nullptr), NANOGetArray(&b, i, nullptr)); break;
    }
  }
}

}  // namespace wire::test
