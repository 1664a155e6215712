// DWARF call-frame unwinding for x86-64: records, instructions, expressions,
// the .eh_frame_hdr lookup and the register step.
#include "crash/capture/dwarf_unwind.h"

#include <cstdint>
#include <cstring>

#include "crash/capture/context.h"
#include "crash/capture/utilities.h"

namespace crash {

namespace {

using platform::kernel::MachineContext;

// The readability probe reads one byte in each block of this size, so a whole page is judged by
// that one byte.
constexpr std::uint64_t kDwarfPageSize = 4096;

// DWARF number -> MachineContext::gpr index (16 is rip, handled apart).
constexpr std::size_t kDwarfGprIndex[16] = {
    MachineContext::kRax, MachineContext::kRdx, MachineContext::kRcx, MachineContext::kRbx,
    MachineContext::kRsi, MachineContext::kRdi, MachineContext::kRbp, MachineContext::kRsp,
    MachineContext::kR8,  MachineContext::kR9,  MachineContext::kR10, MachineContext::kR11,
    MachineContext::kR12, MachineContext::kR13, MachineContext::kR14, MachineContext::kR15};

// True when every page of [address, address + length) reads.
bool dwarf_range_readable(const void* address, std::uint64_t length) {
  // A null or otherwise invalid start, or an empty range, counts as unreadable, so a zero length
  // never passes as success.
  if (!CLSIsValidPointer(address) || length == 0) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  // Rejects ranges whose end wraps past the top of the address space, which would make the loop
  // bound below smaller than start.
  if (start + length < start) return false;
  std::uint8_t byte;
  // After the first byte, each step jumps to the start of the next page, so only one byte per page
  // is read. For start 0x1ff0 and length 0x20 it reads 0x1ff0 and 0x2000, then stops at 0x3000,
  // which is past the end 0x2010.
  for (std::uintptr_t at = start; at < start + length; at = (at & ~(kDwarfPageSize - 1)) + kDwarfPageSize) {
    if (!CLSReadMemory(reinterpret_cast<const void*>(at), &byte, 1)) return false;
  }
  // Also probes the range's final byte itself, so the answer covers start + length - 1 and not
  // only the page starts.
  return CLSReadMemory(reinterpret_cast<const void*>(start + length - 1), &byte, 1);
}

// memcpy copies native-order bytes with no alignment requirement, so fields at odd addresses load
// correctly; there is no bounds check, and *p moves past sizeof(T) bytes.
template <typename T>
T dwarf_load(const std::uint8_t** p) {
  T value;
  std::memcpy(&value, *p, sizeof value);
  *p += sizeof value;
  return value;
}

// Reads one 64-bit word at address through CLSReadMemory and returns its success flag.
bool dwarf_read_word(std::uint64_t address, std::uint64_t* out) {
  return CLSReadMemory(reinterpret_cast<const void*>(address), out, sizeof *out);
}

// Register numbers 0 through kCLSDwarfMaxRegisterNumber inclusive are accepted; every rule write,
// the CFA register and DW_OP_breg pass through this bound.
bool dwarf_register_number_valid(std::uint64_t num) { return num <= kCLSDwarfMaxRegisterNumber; }

// The record's length field, after a check that its bytes read (4, or 12 for
// the 64-bit form); the header size, 0 when it does not read.
std::uint64_t dwarf_read_record_length(const void* record, std::uint64_t* length) {
  // Probes the 32-bit length first; the 12-byte header only needs to read when that length is the
  // 64-bit escape.
  if (!dwarf_range_readable(record, 4)) return 0;
  const auto* p = static_cast<const std::uint8_t*>(record);
  std::uint32_t first = 0;
  std::memcpy(&first, p, sizeof first);
  // 0xffffffff marks the 64-bit form, whose real length follows in 8 more bytes.
  if (first == 0xffffffffu && !dwarf_range_readable(record, 12)) return 0;
  // The bytes are known readable here, so the unchecked parser returns 4 or 12 and stores the
  // length.
  return CLSParseRecordLengthAndAdvance(&p, length);
}

// Bytes an encoded address takes at least (a LEB128 one byte).
std::uint64_t dwarf_encoded_size(std::uint8_t encoding) {
  // The low nibble of a pointer encoding selects the stored format; the relative-mode and indirect
  // bits above it do not change the size.
  switch (encoding & 0x0F) {
    case 0x0: case 0x4: case 0xC: return 8;
    case 0x2: case 0xA: return 2;
    case 0x3: case 0xB: return 4;
    // The LEB128 forms (0x1, 0x9) take at least one byte; unknown formats also count as 1 here and
    // fail later in CLSParseAddressWithEncodingAndAdvance.
    default: return 1;
  }
}

}  // namespace

// ---- readers --------------------------------------------------------------------------------

std::uint8_t CLSParseUint8AndAdvance(const std::uint8_t** p) { return dwarf_load<std::uint8_t>(p); }
// The fixed-width readers copy native-endian bytes at *p and step past them without bounds checks;
// the record and expression parsers range-check their bytes before using them.
std::uint16_t CLSParseUint16AndAdvance(const std::uint8_t** p) { return dwarf_load<std::uint16_t>(p); }
std::uint32_t CLSParseUint32AndAdvance(const std::uint8_t** p) { return dwarf_load<std::uint32_t>(p); }
std::uint64_t CLSParseUint64AndAdvance(const std::uint8_t** p) { return dwarf_load<std::uint64_t>(p); }

// Unsigned LEB128: seven bits per byte, lowest group first, until a byte without the 0x80 bit.
// Bytes E5 8E 26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485 and advance *p by 3. At most
// eight bytes are consumed, so values up to 56 bits decode, and after eight continuation bytes *p
// stops after the eighth.
std::uint64_t CLSParseULEB128AndAdvance(const std::uint8_t** p) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t byte = *(*p)++;
    result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  return result;
}

// Signed LEB128 decodes the same seven-bit groups, keeping the last byte so its sign bit can
// extend the result.
std::int64_t CLSParseSLEB128AndAdvance(const std::uint8_t** p) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  std::uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    byte = *(*p)++;
    result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // Bit 0x40 of the final byte is the sign, and the bits above the decoded width are filled with
  // ones. The single byte 0x7f gives 127 | ~0 << 7 = -1; 0x3f stays 63.
  if ((byte & 0x40) && shift < 64) result |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(result);
}

// Returns a pointer into the buffer itself and steps past the terminator; strlen is unbounded, so
// the CIE parser checks for a zero byte inside the record first.
const char* CLSParseStringAndAdvance(const std::uint8_t** p) {
  const char* text = reinterpret_cast<const char*>(*p);
  *p += std::strlen(text) + 1;
  return text;
}

// Returns the header size: 4 for a 32-bit length, or 12 when 0xffffffff announces a following
// 64-bit length.
std::uint64_t CLSParseRecordLengthAndAdvance(const std::uint8_t** p, std::uint64_t* length) {
  const std::uint32_t first = CLSParseUint32AndAdvance(p);
  if (first != 0xffffffffu) {
    *length = first;
    return 4;
  }
  *length = CLSParseUint64AndAdvance(p);
  return 12;
}

std::uint64_t CLSParseAddressWithEncodingAndAdvance(const std::uint8_t** p, std::uint8_t encoding) {
  // 0xff is the omit encoding, so no bytes are consumed and 0 is returned.
  if (encoding == 0xff) return 0;
  // Captured before the read because the pc-relative mode adds the address of the encoded value
  // itself.
  const auto position = reinterpret_cast<std::uint64_t>(*p);
  std::uint64_t value = 0;
  switch (encoding & 0x0F) {
    case 0x0:
    case 0x4:
    case 0xC:
      value = CLSParseUint64AndAdvance(p);
      break;
    case 0x1:
      value = CLSParseULEB128AndAdvance(p);
      break;
    case 0x2:
      value = CLSParseUint16AndAdvance(p);
      break;
    case 0x3:
      value = CLSParseUint32AndAdvance(p);
      break;
    case 0x9:
      value = static_cast<std::uint64_t>(CLSParseSLEB128AndAdvance(p));
      break;
    case 0xA:
      // The 0xA and 0xB forms are signed, so they are sign-extended through int16 or int32 to 64
      // bits before any relative adjustment.
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(CLSParseUint16AndAdvance(p))));
      break;
    case 0xB:
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(CLSParseUint32AndAdvance(p))));
      break;
    default:
      CLSSDKLogWarn("Unhandled: encoding 0x%02x\n", encoding);
      return kCLSDwarfInvalidAddress;
  }
  // Bits 0x70 choose how the value is applied; only absolute (0x00) and relative to the value's
  // own address (0x10) are handled, and anything else returns kCLSDwarfInvalidAddress.
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      // Example: a 4-byte signed 0xfffffff0 stored at 0x5000 with encoding 0x1B gives 0x5000 - 16
      // = 0x4ff0.
      value += position;
      break;
    default:
      CLSSDKLogWarn("Unhandled: relative encoding 0x%02x\n", encoding);
      return kCLSDwarfInvalidAddress;
  }
  // Bit 0x80 means the computed value is the address of the real pointer, which is read as one
  // 8-byte word; a zero value is returned as is without reading.
  if ((encoding & 0x80) && value != 0) {
    std::uint64_t target = 0;
    if (!dwarf_read_word(value, &target)) return kCLSDwarfInvalidAddress;
    value = target;
  }
  return value;
}

// ---- registers ----------------------------------------------------------------------------------

std::uint64_t CLSDwarfUnwindGetRegisterValue(const CLSThreadState* registers, std::uint64_t num) {
  // An invalid state pointer reads as 0, the same value an unrecognized number gives.
  if (!CLSIsValidPointer(registers)) return 0;
  // DWARF numbers 0–15 map through kDwarfGprIndex, whose order differs from the context's (DWARF 1
  // is rdx, 7 is rsp); 16 is the return-address column held in rip.
  if (num < 16) return registers->gpr[kDwarfGprIndex[num]];
  if (num == 16) return registers->rip;
  CLSSDKLogWarn("Error: Unrecognized get register number %llu\n", static_cast<unsigned long long>(num));
  return 0;
}

// Mirrors the getter: numbers 0–16 are stored, and any other number leaves the state untouched and
// returns false.
bool CLSDwarfUnwindSetRegisterValue(CLSThreadState* registers, std::uint64_t num, std::uint64_t value) {
  if (!CLSIsValidPointer(registers)) return false;
  if (num < 16) {
    registers->gpr[kDwarfGprIndex[num]] = value;
    return true;
  }
  if (num == 16) {
    registers->rip = value;
    return true;
  }
  CLSSDKLogWarn("Unrecognized set register number %llu\n", static_cast<unsigned long long>(num));
  return false;
}

// ---- records ------------------------------------------------------------------------------------

bool CLSDwarfParseCIERecord(CLSDwarfCIERecord* cie, const void* ciePointer) {
  // Parses the CIE at ciePointer; augmentation and instructionsStart point into that memory, so it
  // must stay mapped while the record is used.
  if (!CLSIsValidPointer(cie) || !dwarf_range_readable(ciePointer, 4)) {
    CLSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  // Zero-filling gives every field a known value before any early return.
  std::memset(cie, 0, sizeof *cie);
  // 0xff means omitted, so a CIE without 'L' or 'P' has no LSDA or personality encoding.
  cie->lsdaEncoding = 0xff;
  cie->personalityEncoding = 0xff;
  std::uint64_t length = 0;
  const std::uint64_t header = dwarf_read_record_length(ciePointer, &length);
  // A header size of 0 means the length bytes did not read.
  if (header == 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(ciePointer) + header;
  // The identifier, the version and the augmentation's terminator at least.
  if (length == 0 || length < (header == 4 ? 4u : 8u) + 2) {
    CLSSDKLogWarn("Error: CIE length invalid\n");
    return false;
  }
  // The whole record, header included, must read before any field beyond the length is parsed,
  // because the fields below are read unchecked.
  if (!dwarf_range_readable(ciePointer, header + length)) return false;
  // length counts the bytes after the length field, so end = ciePointer + header + length.
  const std::uint8_t* end = p + length;
  cie->length = length;
  const std::uint64_t identifier = header == 4 ? CLSParseUint32AndAdvance(&p) : CLSParseUint64AndAdvance(&p);
  // A CIE carries identifier 0; any other value is only logged, and parsing continues.
  if (identifier != 0) CLSSDKLogWarn("Error: CIE flag not found\n");
  cie->version = CLSParseUint8AndAdvance(&p);
  // Guarantees that the augmentation string ends inside the record before strlen runs on it.
  if (!std::memchr(p, 0, static_cast<std::size_t>(end - p))) return false;
  cie->augmentation = CLSParseStringAndAdvance(&p);
  cie->codeAlignFactor = CLSParseULEB128AndAdvance(&p);
  cie->dataAlignFactor = CLSParseSLEB128AndAdvance(&p);
  if (cie->version != 1 && cie->version != 3) {
    CLSSDKLogWarn("Error: CIE version %u unsupported\n", static_cast<unsigned>(cie->version));
    return false;
  }
  // Version 1 stores the return-address register as one byte; version 3 stores it as ULEB128.
  cie->returnAddressRegister = cie->version == 1 ? CLSParseUint8AndAdvance(&p) : CLSParseULEB128AndAdvance(&p);
  // A leading 'z' means an augmentation data block with its own length follows, and each later
  // letter consumes its operand from that block in order.
  if (cie->augmentation[0] == 'z') {
    const std::uint64_t dataLength = CLSParseULEB128AndAdvance(&p);
    const std::uint8_t* dataEnd = p + dataLength;
    // The data block must fit inside the record.
    if (dataEnd > end) return false;
    for (const char* letter = cie->augmentation + 1; *letter; ++letter) {
      switch (*letter) {
        case 'L':
          cie->lsdaEncoding = CLSParseUint8AndAdvance(&p);
          break;
        case 'P':
          cie->personalityEncoding = CLSParseUint8AndAdvance(&p);
          // The personality pointer is decoded with the encoding just read, and its indirect bit
          // makes this read memory.
          cie->personalityAddress = CLSParseAddressWithEncodingAndAdvance(&p, cie->personalityEncoding);
          if (cie->personalityAddress == kCLSDwarfInvalidAddress) {
            CLSSDKLogWarn("Error: Found an invalid start address\n");
            return false;
          }
          break;
        case 'R':
          cie->pointerEncoding = CLSParseUint8AndAdvance(&p);
          break;
        case 'S':
          // 'S' marks a signal frame; it takes no operand bytes and is reported later through
          // callerPCIsExact.
          cie->signalFrame = true;
          break;
        // Any letter other than L, P, R or S fails the whole CIE, since the size of its operand is
        // unknown.
        default:
          CLSSDKLogWarn("Error: Unhandled augmentation string entry %c\n", *letter);
          return false;
      }
      // Checked after every letter so that no operand runs past the declared data block.
      if (p > dataEnd) return false;
    }
    // Skips any bytes of the block that no letter consumed.
    p = dataEnd;
  } else if (cie->augmentation[0] != '\0') {
    CLSSDKLogWarn("Error: Unimplemented: augmentation string %s\n", cie->augmentation);
    return false;
  }
  // The LEB128 fields above are read without per-field bounds, so this catches a header that ran
  // past the record.
  if (p > end) return false;
  cie->instructionsStart = p;
  // The instructions fill the rest of the record, trailing padding included.
  cie->instructionsLength = static_cast<std::uint64_t>(end - p);
  return true;
}

// Parses the FDE at fdePointer; with parseCIE false the caller passes an already parsed cieRecord,
// which is still checked and then copied into the FDE.
bool CLSDwarfParseFDERecord(CLSDwarfFDERecord* fdeRecord, bool parseCIE, CLSDwarfCIERecord* cieRecord,
                            const void* fdePointer) {
  if (!CLSIsValidPointer(fdeRecord) || !CLSIsValidPointer(cieRecord) || !dwarf_range_readable(fdePointer, 4)) {
    CLSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  std::memset(fdeRecord, 0, sizeof *fdeRecord);
  std::uint64_t length = 0;
  const std::uint64_t header = dwarf_read_record_length(fdePointer, &length);
  if (header == 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(fdePointer) + header;
  if (length == 0) {
    CLSSDKLogWarn("Error: FDE has zero length\n");
    return false;
  }
  // The record must hold at least the CIE pointer field: 4 bytes, or 8 in the 64-bit form.
  if (length < (header == 4 ? 4u : 8u)) return false;
  if (!dwarf_range_readable(fdePointer, header + length)) return false;
  const std::uint8_t* end = p + length;
  fdeRecord->length = length;
  // The CIE pointer is an offset counted back from the address of this field, so the position is
  // saved before the field is read.
  const std::uint8_t* ciePosition = p;
  fdeRecord->ciePointer = header == 4 ? CLSParseUint32AndAdvance(&p) : CLSParseUint64AndAdvance(&p);
  // Zero would point at the field itself and is the identifier a CIE carries, so it marks an
  // invalid FDE.
  if (fdeRecord->ciePointer == 0) {
    CLSSDKLogWarn("Error: CIE offset invalid\n");
    return false;
  }
  if (parseCIE) {
    // Example: a field at 0x2010 holding 0x30 locates the CIE at 0x1fe0.
    if (!CLSDwarfParseCIERecord(cieRecord, ciePosition - fdeRecord->ciePointer)) {
      CLSSDKLogWarn("Error: Unable to parse CIE record\n");
      return false;
    }
  }
  // Catches a caller-supplied cieRecord that was never successfully parsed, since a successful
  // parse always leaves a nonzero length and version 1 or 3.
  if (cieRecord->length == 0 || (cieRecord->version != 1 && cieRecord->version != 3)) {
    CLSSDKLogWarn("Error: CIE invalid\n");
    return false;
  }
  // The FDE keeps its own copy of the CIE fields, but its augmentation and instruction pointers
  // still point into the CIE's memory.
  fdeRecord->cie = *cieRecord;
  const std::uint8_t encoding = cieRecord->pointerEncoding;
  // The start and the range lie inside the record before they are read.
  if (static_cast<std::uint64_t>(end - p) < dwarf_encoded_size(encoding) + dwarf_encoded_size(encoding & 0x0F)) {
    CLSSDKLogWarn("Error: FDE too short\n");
    return false;
  }
  fdeRecord->pcBegin = CLSParseAddressWithEncodingAndAdvance(&p, encoding);
  if (fdeRecord->pcBegin == kCLSDwarfInvalidAddress) {
    CLSSDKLogWarn("Error: Found an invalid start address\n");
    return false;
  }
  // The range is a plain length, so masking to the low nibble drops pc-relative and indirect
  // handling.
  fdeRecord->pcRange = CLSParseAddressWithEncodingAndAdvance(&p, encoding & 0x0F);
  if (fdeRecord->pcRange == kCLSDwarfInvalidAddress) {
    CLSSDKLogWarn("Error: Found an invalid address range\n");
    return false;
  }
  // FDE augmentation data, such as the LSDA pointer, is skipped as a whole and not decoded.
  if (cieRecord->augmentation && cieRecord->augmentation[0] == 'z') {
    const std::uint64_t dataLength = CLSParseULEB128AndAdvance(&p);
    p += dataLength;
  }
  // A skipped augmentation length larger than the bytes that remain fails here.
  if (p > end) return false;
  fdeRecord->instructionsStart = p;
  fdeRecord->instructionsLength = static_cast<std::uint64_t>(end - p);
  return true;
}

// ---- instructions -------------------------------------------------------------------------------

namespace {

// Records a rule for one register column in the current row: location tells
// CLSDwarfGetSavedRegister how to recover the value, and value holds its operand (an offset, a
// register number or an expression address).
bool dwarf_set_rule(CLSDwarfRegisterRules* rules, std::uint64_t reg, std::uint32_t location, std::uint64_t value,
                    const char* opcodeName) {
  if (!dwarf_register_number_valid(reg)) {
    CLSSDKLogWarn("Error: Found an invalid %s register number\n", opcodeName);
    return false;
  }
  rules->state.registers[reg].location = location;
  rules->state.registers[reg].value = value;
  return true;
}

// Resets a column to its rule after the CIE instructions, which CLSDwarfUnwindComputeRegisters
// copies into rules->initial before it runs the FDE.
bool dwarf_restore_rule(CLSDwarfRegisterRules* rules, std::uint64_t reg, const char* opcodeName) {
  if (!dwarf_register_number_valid(reg)) {
    CLSSDKLogWarn("Error: Found an invalid %s register number\n", opcodeName);
    return false;
  }
  rules->state.registers[reg] = rules->initial.registers[reg];
  return true;
}

// Runs one opcode; false on failure.
bool dwarf_run_instruction(std::uint8_t op, const std::uint8_t** p, const CLSDwarfCIERecord* cie,
                           const CLSDwarfFDERecord* fde, CLSDwarfRegisterRules* rules, std::int64_t* location) {
  // codeAlign scales location advances; dataAlign scales the offsets of the offset rules and the
  // _sf forms.
  const auto codeAlign = static_cast<std::int64_t>(cie->codeAlignFactor);
  const std::int64_t dataAlign = cie->dataAlignFactor;
  // The top two bits select the three primary opcodes, whose low six bits carry a delta or a
  // register number; other values fall through to the extended switch.
  switch (op & 0xC0) {
    case 0x40: {
      const std::uint64_t delta = op & 0x3F;
      CLSSDKLogWarn("DW_CFA_advance_loc %u\n", static_cast<unsigned>(delta));
      *location += static_cast<std::int64_t>(delta) * codeAlign;
      return true;
    }
    case 0x80: {
      const std::uint64_t reg = op & 0x3F;
      // Example: op 0x86 with operand 2 and dataAlign -8 records register 6 (rbp) as saved at CFA
      // - 16; the negative offset is kept as its two's-complement bit pattern.
      const std::int64_t offset = static_cast<std::int64_t>(CLSParseULEB128AndAdvance(p)) * dataAlign;
      CLSSDKLogWarn("DW_CFA_offset %u %d\n", static_cast<unsigned>(reg), static_cast<int>(offset));
      return dwarf_set_rule(rules, reg, CLSDwarfRegisterInCFA, static_cast<std::uint64_t>(offset), "DW_CFA_offset");
    }
    case 0xC0: {
      const std::uint64_t reg = op & 0x3F;
      CLSSDKLogWarn("DW_CFA_restore %u\n", static_cast<unsigned>(reg));
      return dwarf_restore_rule(rules, reg, "DW_CFA_restore");
    }
    default:
      break;
  }
  switch (op) {
    case 0x00:
      CLSSDKLogWarn("DW_CFA_nop\n");
      return true;
    case 0x01: {
      // Inside the CIE there is no FDE, so the CIE's own pointer encoding is used.
      const std::uint8_t encoding = fde ? fde->cie.pointerEncoding : cie->pointerEncoding;
      const std::uint64_t address = CLSParseAddressWithEncodingAndAdvance(p, encoding);
      if (address == kCLSDwarfInvalidAddress) return false;
      CLSSDKLogWarn("DW_CFA_set_loc %lu\n", static_cast<unsigned long>(address));
      *location = static_cast<std::int64_t>(address - (fde ? fde->pcBegin : 0));
      return true;
    }
    case 0x02:
    case 0x03:
    case 0x04: {
      // The 1-, 2- and 4-byte delta forms differ only in operand width, and each is still scaled
      // by codeAlign.
      const std::uint64_t delta = op == 0x02   ? CLSParseUint8AndAdvance(p)
                                  : op == 0x03 ? CLSParseUint16AndAdvance(p)
                                               : CLSParseUint32AndAdvance(p);
      CLSSDKLogWarn("DW_CFA_advance_loc%u %u\n", op == 0x02 ? 1u : op == 0x03 ? 2u : 4u, static_cast<unsigned>(delta));
      *location += static_cast<std::int64_t>(delta) * codeAlign;
      return true;
    }
    case 0x05: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      const std::int64_t offset = static_cast<std::int64_t>(CLSParseULEB128AndAdvance(p)) * dataAlign;
      CLSSDKLogWarn("DW_CFA_offset_extended %u %d\n", static_cast<unsigned>(reg), static_cast<int>(offset));
      return dwarf_set_rule(rules, reg, CLSDwarfRegisterInCFA, static_cast<std::uint64_t>(offset),
                            "DW_CFA_offset_extended");
    }
    case 0x06: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      CLSSDKLogWarn("DW_CFA_restore_extended %u\n", static_cast<unsigned>(reg));
      return dwarf_restore_rule(rules, reg, "DW_CFA_restore_extended");
    }
    case 0x07: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      CLSSDKLogWarn("DW_CFA_undefined %u\n", static_cast<unsigned>(reg));
      return dwarf_set_rule(rules, reg, CLSDwarfRegisterUndefined, 0, "DW_CFA_undefined");
    }
    case 0x08: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      CLSSDKLogWarn("DW_CFA_same_value %u\n", static_cast<unsigned>(reg));
      // same_value is stored as Unused, which dwarf_assign_registers skips, so the register keeps
      // its current value.
      return dwarf_set_rule(rules, reg, CLSDwarfRegisterUnused, 0, "DW_CFA_same_value");
    }
    case 0x09: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      const std::uint64_t other = CLSParseULEB128AndAdvance(p);
      CLSSDKLogWarn("DW_CFA_register %u %u\n", static_cast<unsigned>(reg), static_cast<unsigned>(other));
      // The source register is checked here; dwarf_set_rule checks the target.
      if (!dwarf_register_number_valid(other)) {
        CLSSDKLogWarn("Error: Found an invalid DW_CFA_register register number\n");
        return false;
      }
      return dwarf_set_rule(rules, reg, CLSDwarfRegisterInRegister, other, "DW_CFA_register");
    }
    case 0x0A:
      CLSSDKLogWarn("DW_CFA_remember_state\n");
      // The remembered stack has a fixed depth, and pushing past it fails instead of overwriting.
      if (rules->rememberedCount >= kCLSDwarfRememberedStateDepth) {
        CLSSDKLogWarn("Error: DW_CFA_remember_state stack is full\n");
        return false;
      }
      // Saves a full copy of the current row, so later changes do not alter it.
      rules->remembered[rules->rememberedCount++] = rules->state;
      return true;
    case 0x0B:
      CLSSDKLogWarn("DW_CFA_restore_state\n");
      if (rules->rememberedCount == 0) {
        CLSSDKLogWarn("Error: DW_CFA_restore_state without a remembered state\n");
        return false;
      }
      // Pops the most recent remembered row over the current one.
      rules->state = rules->remembered[--rules->rememberedCount];
      return true;
    case 0x0C:
    case 0x12: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      // def_cfa's offset is an unscaled unsigned value; def_cfa_sf's is signed and multiplied by
      // dataAlign. Example: an sf operand of -2 with dataAlign -8 gives 16.
      const std::int64_t offset = op == 0x0C ? static_cast<std::int64_t>(CLSParseULEB128AndAdvance(p))
                                             : CLSParseSLEB128AndAdvance(p) * dataAlign;
      if (op == 0x0C) {
        CLSSDKLogWarn("DW_CFA_def_cfa %u %d\n", static_cast<unsigned>(reg), static_cast<int>(offset));
      } else {
        CLSSDKLogWarn("DW_CFA_def_cfa_sf %u %d\n", static_cast<unsigned>(reg), static_cast<int>(offset));
      }
      if (!dwarf_register_number_valid(reg)) {
        CLSSDKLogWarn("Error: Found an invalid DW_CFA_def_cfa register number\n");
        return false;
      }
      // Replaces any earlier CFA rule, including an expression one.
      rules->state.cfaRegister = reg;
      rules->state.cfaOffset = offset;
      return true;
    }
    case 0x0D: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      CLSSDKLogWarn("DW_CFA_def_cfa_register %u\n", static_cast<unsigned>(reg));
      if (!dwarf_register_number_valid(reg)) {
        CLSSDKLogWarn("Error: Found an invalid DW_CFA_def_cfa_register register number\n");
        return false;
      }
      rules->state.cfaRegister = reg;
      return true;
    }
    case 0x0E:
    case 0x13: {
      const std::int64_t offset = op == 0x0E ? static_cast<std::int64_t>(CLSParseULEB128AndAdvance(p))
                                             : CLSParseSLEB128AndAdvance(p) * dataAlign;
      if (op == 0x0E) {
        CLSSDKLogWarn("DW_CFA_def_cfa_offset %d\n", static_cast<int>(offset));
      } else {
        CLSSDKLogWarn("DW_CFA_def_cfa_offset_sf %d\n", static_cast<int>(offset));
      }
      // Only the offset changes; the CFA register stays as set before.
      rules->state.cfaOffset = offset;
      return true;
    }
    case 0x0F: {
      CLSSDKLogWarn("DW_CFA_def_cfa_expression\n");
      // This special register value tells CLSDwarfGetCFA to evaluate cfaExpression instead of
      // adding an offset.
      rules->state.cfaRegister = kCLSDwarfCFAExpressionRegister;
      // Saved before the length is parsed, so the stored pointer includes the ULEB128 length,
      // which CLSDwarfEvalulateExpression decodes itself.
      rules->state.cfaExpression = *p;
      const std::uint64_t length = CLSParseULEB128AndAdvance(p);
      *p += length;
      return true;
    }
    case 0x10:
    case 0x16: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      if (op == 0x10) {
        CLSSDKLogWarn("DW_CFA_expression %u\n", static_cast<unsigned>(reg));
      } else {
        CLSSDKLogWarn("DW_CFA_val_expression %u\n", static_cast<unsigned>(reg));
      }
      // As with the CFA expression, the address of the length prefix becomes the rule's value.
      // DW_CFA_expression yields the address of the saved value; val_expression yields the value
      // itself.
      const auto expression = reinterpret_cast<std::uint64_t>(*p);
      const std::uint64_t length = CLSParseULEB128AndAdvance(p);
      *p += length;
      return dwarf_set_rule(rules, reg, op == 0x10 ? CLSDwarfRegisterAtExpression : CLSDwarfRegisterIsExpression,
                            expression, op == 0x10 ? "DW_CFA_expression" : "DW_CFA_val_expression");
    }
    case 0x11: {
      const std::uint64_t reg = CLSParseULEB128AndAdvance(p);
      const std::int64_t offset = CLSParseSLEB128AndAdvance(p) * dataAlign;
      CLSSDKLogWarn("DW_CFA_offset_extended_sf %u %d\n", static_cast<unsigned>(reg), static_cast<int>(offset));
      return dwarf_set_rule(rules, reg, CLSDwarfRegisterInCFA, static_cast<std::uint64_t>(offset),
                            "DW_CFA_offset_extended_sf");
    }
    case 0x2E: {
      // The argument size is consumed and ignored, and no rule changes.
      const std::uint64_t size = CLSParseULEB128AndAdvance(p);
      CLSSDKLogWarn("DW_CFA_GNU_args_size %u\n", static_cast<unsigned>(size));
      return true;
    }
    // These opcodes are recognized but not supported, so a table that uses them cannot be unwound.
    case 0x14:
    case 0x15:
    case 0x2D:
    case 0x2F:
      CLSSDKLogWarn("Error: Unimplemented DWARF instruction 0x%x\n", static_cast<unsigned>(op));
      return false;
    default:
      CLSSDKLogWarn("Error: Unrecognized DWARF instruction 0x%x\n", static_cast<unsigned>(op));
      return false;
  }
}

}  // namespace

// Runs instructions into rules until the bytes end or location passes pcOffset. The check comes
// before each opcode, so rules at location == pcOffset still apply. Example: with pcOffset 5 and
// two advances of 4, location is 4 after the first and decoding continues; after the second it is
// 8, and the rules after it are not run. A length of 0 runs nothing and succeeds.
bool CLSDwarfInstructionsEnumerate(const std::uint8_t* instructions, std::uint64_t length,
                                   const CLSDwarfCIERecord* cie, const CLSDwarfFDERecord* fde,
                                   CLSDwarfRegisterRules* rules, std::int64_t pcOffset) {
  if (!CLSIsValidPointer(instructions) || !CLSIsValidPointer(cie) || !CLSIsValidPointer(rules)) {
    CLSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  const std::uint8_t* p = instructions;
  const std::uint8_t* end = instructions + length;
  CLSSDKLogWarn("Running instructions from %p to %p\n", static_cast<const void*>(p), static_cast<const void*>(end));
  // Location counts from 0, so pcOffset must use the same base: pcBegin for an FDE.
  std::int64_t location = 0;
  while (p < end && location <= pcOffset) {
    const std::uint8_t op = CLSParseUint8AndAdvance(&p);
    // An instruction that consumed bytes past end fails the run even if it decoded.
    if (!dwarf_run_instruction(op, &p, cie, fde, rules, &location) || p > end) {
      CLSSDKLogWarn("Error: Failed to execute dwarf instruction 0x%x\n", static_cast<unsigned>(op));
      return false;
    }
  }
  return true;
}

// ---- expressions ---------------------------------------------------------------------------------

namespace {

// The stack has a fixed size, and a push at capacity fails.
bool dwarf_machine_push(CLSDwarfExpressionMachine* machine, std::uint64_t value) {
  if (machine->stackPointer >= kCLSDwarfExpressionStackSize) {
    CLSSDKLogWarn("Error: DWARF machine stack is full\n");
    return false;
  }
  machine->stack[machine->stackPointer++] = value;
  return true;
}

bool dwarf_machine_pop(CLSDwarfExpressionMachine* machine, std::uint64_t* value) {
  if (machine->stackPointer == 0) {
    CLSSDKLogWarn("Error: DWARF machine stack is empty\n");
    return false;
  }
  *value = machine->stack[--machine->stackPointer];
  return true;
}

// True when at least one value is on the stack and the index is in range; checked before the top
// is read.
bool dwarf_machine_stack_valid(const CLSDwarfExpressionMachine* machine) {
  return machine->stackPointer > 0 && machine->stackPointer <= kCLSDwarfExpressionStackSize;
}

// Reports finished on invalid pointers or an invalid stack index so that the run loop stops;
// CLSDwarfEvalulateExpression then judges success by whether current reached end.
bool dwarf_machine_finished(const CLSDwarfExpressionMachine* machine) {
  if (!CLSIsValidPointer(machine->current) || !CLSIsValidPointer(machine->end)) {
    CLSSDKLogWarn("Error: DWARF machine pointers invalid\n");
    return true;
  }
  if (machine->stackPointer > kCLSDwarfExpressionStackSize) {
    CLSSDKLogWarn("Error: DWARF machine stack invalid\n");
    return true;
  }
  return machine->current >= machine->end;
}

// b is the top and a the value below it, so the result is a op b. Example: push 3, push 5, then
// 0x2D (less than) pushes 1.
bool dwarf_machine_binary(CLSDwarfExpressionMachine* machine, std::uint8_t op) {
  std::uint64_t b = 0;
  std::uint64_t a = 0;
  if (!dwarf_machine_pop(machine, &b) || !dwarf_machine_pop(machine, &a)) return false;
  const auto sa = static_cast<std::int64_t>(a);
  const auto sb = static_cast<std::int64_t>(b);
  std::uint64_t r = 0;
  switch (op) {
    case 0x1A: r = a & b; break;
    case 0x22: r = a + b; break;
    // Shift counts of 64 or more give 0 (all sign bits for the arithmetic shift) instead of a C++
    // shift with undefined behaviour.
    case 0x24: r = b >= 64 ? 0 : a << b; break;
    case 0x25: r = b >= 64 ? 0 : a >> b; break;
    case 0x26: r = static_cast<std::uint64_t>(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b); break;
    // Comparisons are signed and push 1 or 0.
    case 0x29: r = sa == sb; break;
    case 0x2A: r = sa >= sb; break;
    case 0x2B: r = sa > sb; break;
    case 0x2C: r = sa <= sb; break;
    case 0x2D: r = sa < sb; break;
    case 0x2E: r = sa != sb; break;
    default: return false;
  }
  return dwarf_machine_push(machine, r);
}

// Pops an address and pushes the size bytes read there; a failed read fails the expression.
bool dwarf_machine_deref(CLSDwarfExpressionMachine* machine, std::uint64_t size) {
  std::uint64_t address = 0;
  if (!dwarf_machine_pop(machine, &address)) return false;
  std::uint64_t value = 0;  // little-endian: the low bytes take the read
  if (!CLSReadMemory(reinterpret_cast<const void*>(address), &value, size)) {
    CLSSDKLogWarn("Error: DW_OP_deref failed to read memory\n");
    return false;
  }
  return dwarf_machine_push(machine, value);
}

// Bytes an opcode's operand takes (LEB128: up to its last byte), or 0 when
// it would run past the expression's end.
std::size_t dwarf_machine_operand_size(const CLSDwarfExpressionMachine* machine, std::uint8_t op) {
  const std::uint8_t* at = machine->current;
  const auto left = static_cast<std::size_t>(machine->end - at);
  std::size_t size = 0;
  bool leb = false;
  // 0x70–0x8F are the breg opcodes, each with a signed LEB128 offset.
  if (op >= 0x70 && op <= 0x8F) {
    leb = true;
  } else {
    switch (op) {
      case 0x08: case 0x09: case 0x94: size = 1; break;
      case 0x0A: case 0x0B: size = 2; break;
      case 0x0C: case 0x0D: size = 4; break;
      case 0x0E: case 0x0F: size = 8; break;
      case 0x23: leb = true; break;
      default: return SIZE_MAX;  // no operand
    }
  }
  if (leb) {
    // Scans at most eight bytes for the LEB128 terminator, the same limit the LEB128 parsers use.
    for (std::size_t i = 0; i < left && i < 8; ++i) {
      if ((at[i] & 0x80) == 0) return i + 1;
    }
    return 0;
  }
  return size <= left ? size : 0;
}

bool dwarf_machine_execute(CLSDwarfExpressionMachine* machine) {
  const std::uint8_t op = CLSParseUint8AndAdvance(&machine->current);
  const std::uint8_t** p = &machine->current;
  // Only an overrun is caught here; the returned size is not used otherwise.
  if (dwarf_machine_operand_size(machine, op) == 0) {
    CLSSDKLogWarn("Error: DWARF expression operand runs past its end\n");
    return false;
  }
  // Literal opcodes push their own value: 0x30 pushes 0 and 0x4F pushes 31.
  if (op >= 0x30 && op <= 0x4F) return dwarf_machine_push(machine, op - 0x30u);
  if (op >= 0x70 && op <= 0x8F) {
    const std::uint64_t reg = op - 0x70u;
    const std::int64_t offset = CLSParseSLEB128AndAdvance(p);
    if (!dwarf_register_number_valid(reg)) {
      CLSSDKLogWarn("Error: Found an invalid DW_OP_breg register number\n");
      return false;
    }
    // Pushes the register's current value plus the signed offset, wrapping modulo 2^64; numbers
    // above 16 read as 0 through CLSDwarfUnwindGetRegisterValue.
    return dwarf_machine_push(machine,
                              CLSDwarfUnwindGetRegisterValue(machine->registers, reg) + static_cast<std::uint64_t>(offset));
  }
  switch (op) {
    case 0x06:
      // The plain deref reads a full 8-byte word.
      return dwarf_machine_deref(machine, 8);
    case 0x08: return dwarf_machine_push(machine, CLSParseUint8AndAdvance(p));
    // The odd opcode of each constant pair is signed and is sign-extended to 64 bits.
    case 0x09: return dwarf_machine_push(machine, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(CLSParseUint8AndAdvance(p)))));
    case 0x0A: return dwarf_machine_push(machine, CLSParseUint16AndAdvance(p));
    case 0x0B: return dwarf_machine_push(machine, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(CLSParseUint16AndAdvance(p)))));
    case 0x0C: return dwarf_machine_push(machine, CLSParseUint32AndAdvance(p));
    case 0x0D: return dwarf_machine_push(machine, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(CLSParseUint32AndAdvance(p)))));
    case 0x0E:
    // The two 8-byte forms push the same bit pattern, signed or not.
    case 0x0F: return dwarf_machine_push(machine, CLSParseUint64AndAdvance(p));
    case 0x12: {
      if (!dwarf_machine_stack_valid(machine)) return false;
      // Duplicates the top value.
      return dwarf_machine_push(machine, machine->stack[machine->stackPointer - 1]);
    }
    case 0x16: {
      // Swap needs two values and exchanges the top with the one below it.
      if (machine->stackPointer < 2) {
        CLSSDKLogWarn("Error: DWARF machine stack is empty\n");
        return false;
      }
      std::uint64_t* top = &machine->stack[machine->stackPointer - 1];
      const std::uint64_t t = top[0];
      top[0] = top[-1];
      top[-1] = t;
      return true;
    }
    case 0x1A:
    case 0x22:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x2C:
    case 0x2D:
    case 0x2E:
      return dwarf_machine_binary(machine, op);
    case 0x23: {
      // Adds an unsigned LEB128 constant to the top value.
      const std::uint64_t operand = CLSParseULEB128AndAdvance(p);
      std::uint64_t top = 0;
      if (!dwarf_machine_pop(machine, &top)) return false;
      return dwarf_machine_push(machine, top + operand);
    }
    case 0x94: {
      const std::uint8_t size = CLSParseUint8AndAdvance(p);
      // Only sizes of 1, 2, 4 and 8 bytes are accepted for the sized deref.
      if (size != 1 && size != 2 && size != 4 && size != 8) {
        CLSSDKLogWarn("Error: unrecognized DW_OP_deref_size argument %x\n", static_cast<unsigned>(size));
        return false;
      }
      return dwarf_machine_deref(machine, size);
    }
    default:
      CLSSDKLogWarn("Error: Unrecognized DWARF expression opcode 0x%x\n", static_cast<unsigned>(op));
      return false;
  }
}

}  // namespace

// Evaluates a length-prefixed expression, as stored by the CFA opcodes, with initialValue already
// on the stack; the result is the top of the stack once the bytes run out exactly at the end.
bool CLSDwarfEvalulateExpression(const void* expression, const CLSThreadState* registers,
                                 std::uint64_t initialValue, std::uint64_t* result) {
  CLSSDKLogWarn("starting at %p with initial value %lx\n", expression, static_cast<unsigned long>(initialValue));
  if (!CLSIsValidPointer(expression) || !CLSIsValidPointer(result)) {
    CLSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  CLSDwarfExpressionMachine machine;
  machine.stackPointer = 0;
  machine.registers = registers;
  // The initial value is the CFA for register rules and 0 for the CFA expression.
  if (!dwarf_machine_push(&machine, initialValue)) {
    CLSSDKLogWarn("Error: unable to init DWARF expression machine\n");
    return false;
  }
  const auto* p = static_cast<const std::uint8_t*>(expression);
  std::uint8_t lengthBytes[10];
  // Only the first byte of the length prefix is probed before the ULEB128 decode, and lengthBytes
  // only receives that probe.
  if (!CLSReadMemory(p, lengthBytes, 1)) return false;
  const std::uint64_t length = CLSParseULEB128AndAdvance(&p);
  if (length == 0) {
    CLSSDKLogWarn("Error: DWARF expression length is zero\n");
    CLSSDKLogWarn("Error: unable to prepare for execution\n");
    return false;
  }
  // The whole body must read before execution, because the opcodes read it unchecked.
  if (!dwarf_range_readable(p, length)) {
    CLSSDKLogWarn("Error: unable to prepare for execution\n");
    return false;
  }
  machine.current = p;
  machine.end = p + length;
  while (!dwarf_machine_finished(&machine)) {
    if (!dwarf_machine_execute(&machine)) {
      CLSSDKLogWarn("Error: failed to execute DWARF machine opcode\n");
      CLSSDKLogWarn("Error: failed to get DWARF expression result\n");
      return false;
    }
  }
  // current past end means the last opcode's operand overran.
  if (machine.current != machine.end) {
    CLSSDKLogWarn("Error: DWARF expression hasn't completed execution\n");
    CLSSDKLogWarn("Error: failed to get DWARF expression result\n");
    return false;
  }
  // An expression that leaves the stack empty fails.
  if (!dwarf_machine_stack_valid(&machine)) {
    CLSSDKLogWarn("Error: failed to get DWARF expression result\n");
    return false;
  }
  *result = machine.stack[machine.stackPointer - 1];
  CLSSDKLogWarn("successfully computed expression result\n");
  return true;
}

// ---- the step ---------------------------------------------------------------------------------------

bool CLSDwarfGetCFA(const CLSDwarfRegisterRules* rules, const CLSThreadState* registers, std::uint64_t* cfa) {
  // An expression CFA is evaluated with 0 pushed; otherwise the CFA is the rule's register plus
  // its offset.
  if (rules->state.cfaRegister == kCLSDwarfCFAExpressionRegister) {
    if (!CLSDwarfEvalulateExpression(rules->state.cfaExpression, registers, 0, cfa)) {
      CLSSDKLogWarn("Error: failed to compute CFA expression\n");
      return false;
    }
    return true;
  }
  // Example: cfaRegister 7 (rsp) holding 0x7ff0 with offset 16 gives a CFA of 0x8000.
  if (!dwarf_register_number_valid(rules->state.cfaRegister)) return false;
  *cfa = CLSDwarfUnwindGetRegisterValue(registers, rules->state.cfaRegister) +
         static_cast<std::uint64_t>(rules->state.cfaOffset);
  return true;
}

bool CLSDwarfGetSavedRegister(const CLSThreadState* registers, std::uint64_t cfa, CLSDwarfRegister rule,
                              std::uint64_t* value) {
  // Each case turns one column rule into a value, reading memory relative to the CFA or evaluating
  // an expression against the registers as they were before the step.
  switch (rule.location) {
    case CLSDwarfRegisterUnused:
      return false;
    case CLSDwarfRegisterInCFA:
      // rule.value holds a signed offset as its bit pattern, so the addition wraps: a CFA of
      // 0x8000 with value -16 reads the word at 0x7ff0.
      if (!dwarf_read_word(cfa + rule.value, value)) {
        CLSSDKLogWarn("Error: Unable to read CFA value\n");
        return false;
      }
      return true;
    case CLSDwarfRegisterOffsetFromCFA:
      CLSSDKLogWarn("Error: OffsetFromCFA unhandled\n");
      return false;
    // Copies another register's value from the registers before the step.
    case CLSDwarfRegisterInRegister:
      *value = CLSDwarfUnwindGetRegisterValue(registers, rule.value);
      return true;
    // The expression starts with the CFA on the stack and computes an address; the saved value is
    // the word stored there.
    case CLSDwarfRegisterAtExpression: {
      std::uint64_t address = 0;
      if (!CLSDwarfEvalulateExpression(reinterpret_cast<const void*>(rule.value), registers, cfa, &address)) {
        return false;
      }
      return dwarf_read_word(address, value);
    }
    // Here the expression's result is the value itself.
    case CLSDwarfRegisterIsExpression:
      return CLSDwarfEvalulateExpression(reinterpret_cast<const void*>(rule.value), registers, cfa, value);
    // Undefined yields 0; dwarf_assign_registers asks for it only for the return-address column.
    case CLSDwarfRegisterUndefined:
      *value = 0;
      return true;
    default:
      CLSSDKLogWarn("Error: Unrecognized register save location 0x%x\n", static_cast<unsigned>(rule.location));
      return false;
  }
}

namespace {

// Computes the caller's registers from the current row. Every rule reads the old registers, and
// the results go into a copy that is committed only when all of them succeed.
bool dwarf_assign_registers(const CLSDwarfCIERecord* cie, const CLSDwarfRegisterRules* rules,
                            CLSThreadState* registers) {
  std::uint64_t cfa = 0;
  if (!CLSDwarfGetCFA(rules, registers, &cfa)) {
    CLSSDKLogWarn("Error: failed to get CFA\n");
    return false;
  }
  // Working on a copy keeps the source registers unchanged while later columns are restored.
  CLSThreadState updated = *registers;
  for (std::uint64_t reg = 0; reg < kCLSDwarfRegisterCount; ++reg) {
    const CLSDwarfRegister rule = rules->state.registers[reg];
    // Unused columns keep the callee's value.
    if (rule.location == CLSDwarfRegisterUnused) continue;
    const bool returnAddress = reg == cie->returnAddressRegister;
    // An undefined register keeps its value; an undefined return address ends the stack.
    if (rule.location == CLSDwarfRegisterUndefined && !returnAddress) continue;
    std::uint64_t value = 0;
    if (!CLSDwarfGetSavedRegister(registers, cfa, rule, &value)) {
      CLSSDKLogWarn("Error: Unable to restore register value\n");
      return false;
    }
    // The return-address column, whatever its number, becomes the caller's rip.
    if (returnAddress) {
      updated.rip = value;
    } else if (!CLSDwarfUnwindSetRegisterValue(&updated, reg, value)) {
      CLSSDKLogWarn("Error: Unable to restore register value\n");
      return false;
    }
  }
  // DWARF register 7 (rsp) becomes the CFA, overriding any rule for that column.
  if (!CLSDwarfUnwindSetRegisterValue(&updated, 7, cfa)) {
    CLSSDKLogWarn("Error: Unable to restore SP value\n");
    return false;
  }
  // Both checks demand progress: a step that leaves sp or pc unchanged would produce the same
  // frame again.
  if (updated.sp() == registers->sp()) {
    CLSSDKLogWarn("Error: Stack pointer hasn't changed\n");
    return false;
  }
  if (updated.pc() == registers->pc()) {
    CLSSDKLogWarn("Error: PC hasn't changed\n");
    return false;
  }
  *registers = updated;
  return true;
}

}  // namespace

// Unwinds one frame: the CIE instructions give the initial row, the FDE instructions up to the pc
// give the current row, and the register step replaces registers in place only on success.
bool CLSDwarfUnwindComputeRegisters(const CLSDwarfFDERecord* fdeRecord, CLSThreadState* registers,
                                    bool* callerPCIsExact) {
  if (!CLSIsValidPointer(fdeRecord) || !CLSIsValidPointer(registers)) {
    CLSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  const CLSDwarfCIERecord* cie = &fdeRecord->cie;
  CLSDwarfRegisterRules rules;
  // Starts from a zeroed rule set.
  std::memset(&rules, 0, sizeof rules);
  // With no FDE and a pcOffset of INT64_MAX, every CIE instruction runs.
  if (!CLSDwarfInstructionsEnumerate(cie->instructionsStart, cie->instructionsLength, cie, nullptr, &rules,
                                     INT64_MAX)) {
    CLSSDKLogWarn("Error: Unable to run CIE instructions\n");
    return false;
  }
  // This snapshot is the row that DW_CFA_restore returns to.
  rules.initial = rules.state;
  // Clears the remembered stack so that states pushed in the CIE cannot be popped by the FDE.
  rules.rememberedCount = 0;
  // A pc below pcBegin wraps to a negative offset: pc 0x1000 with pcBegin 0x1010 gives -16 and is
  // rejected.
  const auto pcOffset = static_cast<std::int64_t>(registers->pc() - fdeRecord->pcBegin);
  if (pcOffset < 0) {
    CLSSDKLogWarn("Error: The FDE pcOffset value cannot be negative\n");
    return false;
  }
  if (!CLSDwarfInstructionsEnumerate(fdeRecord->instructionsStart, fdeRecord->instructionsLength, cie, fdeRecord,
                                     &rules, pcOffset)) {
    CLSSDKLogWarn("Error: Unable to run FDE instructions\n");
    return false;
  }
  if (!dwarf_assign_registers(cie, &rules, registers)) {
    CLSSDKLogError("Error: Unable to assign DWARF registers\n");
    return false;
  }
  // Reports the CIE's 'S' flag; a null pointer skips the report.
  if (callerPCIsExact) *callerPCIsExact = cie->signalFrame;
  return true;
}

// ---- .eh_frame_hdr --------------------------------------------------------------------------------

namespace {

// Reads one fixed-size value of an .eh_frame_hdr encoding at `at` (safe reads).
bool dwarf_hdr_read(std::uint64_t at, std::uint8_t encoding, std::uint64_t hdr, std::uint64_t* value,
                    std::uint64_t* size) {
  // raw starts at zero so that a narrow read fills only its low bytes on this little-endian
  // target.
  std::uint64_t raw = 0;
  std::uint64_t width = 0;
  bool isSigned = false;
  // Only fixed-width formats are accepted, since the table is indexed by a fixed entry width.
  switch (encoding & 0x0F) {
    case 0x0: case 0x4: case 0xC: width = 8; break;
    case 0x2: width = 2; break;
    case 0x3: width = 4; break;
    case 0xA: width = 2; isSigned = true; break;
    case 0xB: width = 4; isSigned = true; break;
    default: return false;
  }
  if (!CLSReadMemory(reinterpret_cast<const void*>(at), &raw, width)) return false;
  // Example: width 4 with 0xfffffff0 has bit 31 set and becomes -16 as 64 bits.
  if (isSigned && width < 8 && (raw >> (width * 8 - 1)) & 1) raw |= ~std::uint64_t{0} << (width * 8);
  switch (encoding & 0x70) {
    case 0x00: break;
    // 0x10 adds the value's own address and 0x30 the start of .eh_frame_hdr; any other application
    // fails.
    case 0x10: raw += at; break;
    case 0x30: raw += hdr; break;
    default: return false;
  }
  if (encoding & 0x80) {
    if (!dwarf_read_word(raw, &raw)) return false;
  }
  *value = raw;
  // size reports the stored width, not anything read through indirection.
  if (size) *size = width;
  return true;
}

}  // namespace

// Looks up pc in the sorted table of .eh_frame_hdr and returns the address of the FDE for the
// nearest entry at or below it, or 0 on any failure. The 4-byte header holds the version, then the
// encodings of the .eh_frame pointer, the count and the table.
std::uint64_t CLSDwarfFindFDEInEhFrameHdr(std::uint64_t ehFrameHdr, std::uint64_t pc) {
  std::uint8_t header[4];
  if (!CLSReadMemory(reinterpret_cast<const void*>(ehFrameHdr), header, sizeof header)) return 0;
  // Version 1 is required, and an omitted count or table encoding leaves no table to search.
  if (header[0] != 1 || header[2] == 0xff || header[3] == 0xff) return 0;
  std::uint64_t at = ehFrameHdr + 4;
  std::uint64_t ignored = 0;
  std::uint64_t width = 0;
  // The .eh_frame pointer is read only for its width, to reach the count.
  if (!dwarf_hdr_read(at, header[1], ehFrameHdr, &ignored, &width)) return 0;
  at += width;
  std::uint64_t count = 0;
  if (!dwarf_hdr_read(at, header[2], ehFrameHdr, &count, &width)) return 0;
  at += width;
  const std::uint8_t tableEncoding = header[3];
  std::uint64_t entryWidth = 0;
  // The first entry's initial location is read only to learn the table's entry width, and an empty
  // table fails.
  if (count == 0 || !dwarf_hdr_read(at, tableEncoding, ehFrameHdr, &ignored, &entryWidth)) return 0;
  const std::uint64_t table = at;
  // The last entry whose initial location is at or below pc.
  std::uint64_t low = 0;
  std::uint64_t high = count;
  // The search keeps low at an entry at or below pc (verified afterwards) and high at count or at
  // an entry above pc. Example: with locations 0x100, 0x200, 0x300, 0x400 and pc 0x250, middle 2
  // is above so high becomes 2, then middle 1 is at or below so low becomes 1, and the loop stops.
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    std::uint64_t location = 0;
    // Each entry is a pair of entryWidth values, so entry i starts at table + i * 2 * entryWidth.
    if (!dwarf_hdr_read(table + middle * 2 * entryWidth, tableEncoding, ehFrameHdr, &location, nullptr)) return 0;
    if (location <= pc) {
      low = middle;
    } else {
      high = middle;
    }
  }
  std::uint64_t location = 0;
  std::uint64_t fde = 0;
  const std::uint64_t entry = table + low * 2 * entryWidth;
  // When pc lies below the first entry, low stays 0 and this check fails.
  if (!dwarf_hdr_read(entry, tableEncoding, ehFrameHdr, &location, nullptr) || location > pc) return 0;
  // The second value of the pair is the FDE address.
  if (!dwarf_hdr_read(entry + entryWidth, tableEncoding, ehFrameHdr, &fde, nullptr)) return 0;
  return fde;
}

}  // namespace crash
