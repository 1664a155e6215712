// Top-level field scanning, tag-ordered field replacement and the structural
// decodability check over encoded message bytes.
#include "wire/runtime/encoded_fields.h"

#include <algorithm>
#include <cstddef>
#include <map>

#include "wire/runtime/message_descriptor.h"

namespace wire {

namespace {

// Nesting deeper than this is refused, as a guard against hostile input.
constexpr int kEncodedMaxDepth = 32;

void encodedAppendVarint(platform::foundation::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint64_t encodedKey(std::uint32_t tag, std::uint32_t wireType) {
  return (static_cast<std::uint64_t>(tag) << 3) | wireType;
}

std::uint32_t encodedExpectedWireType(NANOFieldFlags flags) {
  if (flags & (flag::string | flag::bytes | flag::message)) return kWireLengthDelimited;
  if (flags & flag::float64) return kWireFixed64;
  if (flags & flag::float32) return kWireFixed32;
  return kWireVarint;
}

// The checks below read bytes as nanopb's decoder does, with the runtime's
// field callbacks behind its callback fields.

// A key, a length or a boolean: at most ten bytes; past bit 31 only zero
// padding or, for a value with bit 31 set, sign extension.
bool checkVarint32(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint32_t& value) {
  if (pos >= bytes.size()) return false;
  std::uint8_t byte = bytes[pos++];
  std::uint32_t result = byte & 0x7f;
  unsigned bitpos = 7;
  while (byte & 0x80) {
    if (pos >= bytes.size()) return false;
    byte = bytes[pos++];
    if (bitpos >= 32) {
      const std::uint8_t sign = bitpos < 63 ? 0xff : 0x01;
      const bool padding = (byte & 0x7f) == 0 || ((result >> 31) != 0 && byte == sign);
      if (bitpos >= 64 || !padding) return false;
    } else if (bitpos == 28) {
      if ((byte & 0x70) != 0 && (byte & 0x78) != 0x78) return false;
      result |= static_cast<std::uint32_t>(byte & 0x0f) << 28;
    } else {
      result |= static_cast<std::uint32_t>(byte & 0x7f) << bitpos;
    }
    bitpos += 7;
  }
  value = result;
  return true;
}

// A 64-bit number: at most ten bytes, the tenth 0 or 1.
bool checkVarint64(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint64_t& value) {
  std::uint64_t result = 0;
  unsigned bitpos = 0;
  std::uint8_t byte = 0;
  do {
    if (pos >= bytes.size()) return false;
    byte = bytes[pos++];
    if (bitpos >= 63 && (byte & 0xfe) != 0) return false;
    result |= static_cast<std::uint64_t>(byte & 0x7f) << bitpos;
    bitpos += 7;
  } while (byte & 0x80);
  value = result;
  return true;
}

// A length-delimited payload at `pos`.
bool checkPayload(std::span<const std::uint8_t> bytes, std::size_t& pos, std::span<const std::uint8_t>& payload) {
  std::uint32_t length = 0;
  if (!checkVarint32(bytes, pos, length) || length > bytes.size() - pos) return false;
  payload = bytes.subspan(pos, length);
  pos += length;
  return true;
}

// The one field reader behind the scan and the decodability check, by the
// decoder's rules: the key as a 32-bit varint, a non-zero tag, and the
// value's extent by its wire type (a varint of any length, as the decoder
// skips one, a fixed width, or a payload); groups and wire types 6 and 7 are
// refused. Rules of a known field's value are checked on that extent.
bool encodedReadField(std::span<const std::uint8_t> bytes, std::size_t& pos, NANOEncodedField& field) {
  field.offset = pos;
  std::uint32_t key = 0;
  if (!checkVarint32(bytes, pos, key)) return false;
  field.tag = key >> 3;
  field.wire_type = key & 7;
  if (field.tag == 0) return false;
  field.value_offset = pos;
  switch (field.wire_type) {
    case kWireVarint:
      do {
        if (pos >= bytes.size()) return false;
      } while (bytes[pos++] & 0x80);
      break;
    case kWireFixed64:
      if (bytes.size() - pos < 8) return false;
      pos += 8;
      break;
    case kWireFixed32:
      if (bytes.size() - pos < 4) return false;
      pos += 4;
      break;
    case kWireLengthDelimited: {
      std::span<const std::uint8_t> payload;
      if (!checkPayload(bytes, pos, payload)) return false;
      field.value_offset = pos - payload.size();
      break;
    }
    default:
      return false;
  }
  field.value_size = pos - field.value_offset;
  field.size = pos - field.offset;
  return true;
}

// The bytes of a field's value: its payload, or the whole value of another
// wire type.
std::span<const std::uint8_t> encodedValue(std::span<const std::uint8_t> bytes, const NANOEncodedField& field) {
  return bytes.subspan(field.value_offset, field.value_size);
}

// The value of a callback field met under another wire type, as handed to
// its callback: a varint reads ten bytes at most (any last byte).
bool checkRawValue(const NANOEncodedField& field) { return field.wire_type != kWireVarint || field.value_size <= 10; }

// A singular number under its varint wire type, by the kind and width of
// nanopb's field: a boolean reads as a 32-bit varint, a number narrower
// than 64 bits refuses a value it cannot hold (signed 32-bit fields take the
// low half).
bool checkNumber(const MessageDescriptor& type, std::uint32_t tag, std::span<const std::uint8_t> value) {
  if (type.pb == nullptr) return false;
  // The iterator only computes field addresses in the struct; it reads and writes none.
  alignas(std::max_align_t) static const unsigned char scratch[kMaxPbStructSize] = {};
  pb_field_iter_t it;
  if (!pb_field_iter_begin_const(&it, type.pb, scratch) || !pb_field_iter_find(&it, static_cast<pb_size_t>(tag)))
    return false;
  const pb_type_t kind = PB_LTYPE(it.type);
  // The reader ends a varint where the decoder does; these read it whole.
  std::size_t pos = 0;
  if (kind == PB_LTYPE_BOOL) {
    std::uint32_t ignored = 0;
    return checkVarint32(value, pos, ignored);
  }
  std::uint64_t number = 0;
  if (!checkVarint64(value, pos, number)) return false;
  if (it.data_size >= sizeof(std::uint64_t)) return true;
  const unsigned bits = static_cast<unsigned>(it.data_size) * 8;
  if (kind == PB_LTYPE_UVARINT) return (number >> bits) == 0;
  if (kind == PB_LTYPE_SVARINT) {
    const std::int64_t decoded = static_cast<std::int64_t>(number >> 1) ^ -static_cast<std::int64_t>(number & 1);
    const std::int64_t limit = std::int64_t{1} << (bits - 1);
    return decoded >= -limit && decoded < limit;
  }
  return true;
}

// Singular texts already filled, by the path of singular sub-message
// indexes down to their record: a later occurrence is skipped unread.
struct EncodedTextsMet {
  std::map<std::vector<std::uint32_t>, std::uint64_t> filled;
};

bool encodedDecodable(const MessageDescriptor& type, std::span<const std::uint8_t> bytes, int depth,
                      EncodedTextsMet& met, std::vector<std::uint32_t>& path);

bool encodedElementDecodable(const FieldSpec& spec, std::span<const std::uint8_t> value, int depth) {
  if (spec.type == nullptr) return false;
  EncodedTextsMet met;
  std::vector<std::uint32_t> path;
  return encodedDecodable(*spec.type, value, depth + 1, met, path);
}

// A repeated number's callback on `value`: one number when `packed` is
// false (the rest of a fixed-width value unread), else numbers up to its end.
// An empty packed payload still calls the callback once, which fails.
bool encodedNumbersDecodable(std::span<const std::uint8_t> value, bool packed) {
  std::size_t pos = 0;
  std::uint64_t ignored = 0;
  do {
    if (!checkVarint64(value, pos, ignored)) return false;
  } while (packed && pos < value.size());
  return true;
}

bool encodedDecodable(const MessageDescriptor& type, std::span<const std::uint8_t> bytes, int depth,
                      EncodedTextsMet& met, std::vector<std::uint32_t>& path) {
  if (depth > kEncodedMaxDepth) return false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    NANOEncodedField field;
    if (!encodedReadField(bytes, pos, field)) return false;
    const std::uint32_t tag = field.tag;
    const std::uint32_t wireType = field.wire_type;
    std::uint32_t index = 0;
    while (index < type.field_count && type.fields[index].tag != tag) ++index;
    if (index == type.field_count) continue;  // unknown: skipped
    const FieldSpec& spec = type.fields[index];
    const NANOFieldFlags flags = spec.flags;
    const bool repeatedField = (flags & flag::repeated) != 0;
    const bool text = (flags & (flag::string | flag::bytes)) != 0;
    const std::span<const std::uint8_t> value = encodedValue(bytes, field);
    if (repeatedField || text) {
      // A callback field: a payload goes to the callback whole, any other
      // value as its raw bytes.
      const bool payload = wireType == kWireLengthDelimited;
      if (!payload && !checkRawValue(field)) return false;
      if (flags & flag::message) {
        if (!encodedElementDecodable(spec, value, depth)) return false;
      } else if (text && repeatedField) {
        if (value.size() > kMaxFieldBytes) return false;
      } else if (text) {
        std::uint64_t& filled = met.filled[path];
        if ((filled >> index & 1) == 0 && value.size() > kMaxFieldBytes) return false;
        filled |= std::uint64_t{1} << index;
      } else if (!encodedNumbersDecodable(value, payload)) {
        return false;
      }
      continue;
    }
    if (wireType != encodedExpectedWireType(flags)) return false;
    if (flags & flag::message) {
      if (spec.type == nullptr) return false;
      path.push_back(index);
      const bool ok = encodedDecodable(*spec.type, value, depth + 1, met, path);
      path.pop_back();
      if (!ok) return false;
    } else if (wireType == kWireVarint) {
      if (!checkNumber(type, tag, value)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<NANOEncodedField>> NANOScanFields(std::span<const std::uint8_t> bytes) {
  std::vector<NANOEncodedField> fields;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    NANOEncodedField field;
    if (!encodedReadField(bytes, pos, field)) return std::nullopt;
    fields.push_back(field);
  }
  return fields;
}

std::optional<std::string_view> NANOFindLengthDelimited(std::span<const std::uint8_t> bytes,
                                                        const std::vector<NANOEncodedField>& fields,
                                                        std::uint32_t tag) {
  for (const auto& field : fields) {
    if (field.tag != tag || field.wire_type != kWireLengthDelimited) continue;
    return std::string_view(reinterpret_cast<const char*>(bytes.data() + field.value_offset), field.value_size);
  }
  return std::nullopt;
}

void NANOAppendVarintField(platform::foundation::Bytes& out, std::uint32_t tag, std::uint64_t value) {
  encodedAppendVarint(out, encodedKey(tag, kWireVarint));
  encodedAppendVarint(out, value);
}

void NANOAppendFixed64Field(platform::foundation::Bytes& out, std::uint32_t tag, std::uint64_t bits) {
  encodedAppendVarint(out, encodedKey(tag, kWireFixed64));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void NANOAppendLengthDelimitedHeader(platform::foundation::Bytes& out, std::uint32_t tag, std::size_t length) {
  encodedAppendVarint(out, encodedKey(tag, kWireLengthDelimited));
  encodedAppendVarint(out, static_cast<std::uint64_t>(length));
}

void NANOAppendLengthDelimitedField(platform::foundation::Bytes& out, std::uint32_t tag,
                                    std::span<const std::uint8_t> payload) {
  NANOAppendLengthDelimitedHeader(out, tag, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

std::size_t NANOLengthDelimitedFieldSize(std::uint32_t tag, std::size_t length) {
  std::size_t size = length;
  for (std::uint64_t part : {encodedKey(tag, kWireLengthDelimited), static_cast<std::uint64_t>(length)}) {
    do {
      ++size;
      part >>= 7;
    } while (part != 0);
  }
  return size;
}

bool NANOReplaceFields(std::span<const std::uint8_t> bytes, const std::vector<NANOEncodedField>& fields,
                       std::span<const NANOFieldReplacement> replacements, platform::foundation::Bytes& out) {
  std::size_t next = 0;  // the first replacement not yet written
  const auto flushBelow = [&](std::uint32_t tag) {
    while (next < replacements.size() && replacements[next].tag < tag) {
      out.insert(out.end(), replacements[next].fields.begin(), replacements[next].fields.end());
      ++next;
    }
  };
  for (const auto& field : fields) {
    if (field.offset + field.size > bytes.size()) return false;
    flushBelow(field.tag);
    const bool replaced = std::any_of(replacements.begin(), replacements.end(),
                                      [&](const NANOFieldReplacement& r) { return r.tag == field.tag; });
    if (replaced) continue;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(field.offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(field.offset + field.size));
  }
  // The replacements above every tag present.
  for (; next < replacements.size(); ++next) {
    out.insert(out.end(), replacements[next].fields.begin(), replacements[next].fields.end());
  }
  return true;
}

bool NANOIsDecodable(const MessageDescriptor& type, std::span<const std::uint8_t> bytes) {
  EncodedTextsMet met;
  std::vector<std::uint32_t> path;
  return encodedDecodable(type, bytes, 0, met, path);
}

}  // namespace wire
