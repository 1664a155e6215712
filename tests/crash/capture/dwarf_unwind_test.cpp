// DWARF call-frame unwinding on fixture bytes: CIE and FDE forms, every
// supported call-frame opcode at and between row boundaries, the PLT CFA
// expression, the expression machine's opcodes and limits, refused records
// and opcodes, and compact unwind pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/dwarf_unwind.h"
#include "crash/capture/unwind.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the value's bytes in host order into an 8-byte vector. Absolute FDE fields, set_loc
// operands and expression operands are built with it.
Bytes dwarf_fixture_u64(std::uint64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// Joins the parts in the order given. It builds instruction lists and expression bodies from
// smaller pieces.
Bytes dwarf_fixture_cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An .eh_frame image in fixed memory (pc-relative fields stay valid) with a
// fake code range and a stack the registers point into.
struct DwarfFixture {
  // The records are built from offset 0 upward, and code() points at offset 4096 of the same
  // array. Pc-relative fields are computed from the array's own address, so they hold only while
  // this object is not copied or moved.
  alignas(16) std::uint8_t data[8192] = {};
  // The write cursor. Each put appends at data + size, so before a record is written it is also
  // that record's offset.
  std::size_t size = 0;
  // Holds the values 0x100000 + i, so a word read from the stack can be told apart by its slot.
  // Expected results are written as f.stack[i] or f.slot(i).
  std::uint64_t stack[32] = {};

  DwarfFixture() {
    for (int i = 0; i < 32; ++i) stack[i] = 0x100000 + static_cast<std::uint64_t>(i);
  }
  // The fake function start. Cases add their pc offset to it, and the FDEs cover code() onward.
  // Nothing at this address is executed.
  std::uint64_t code() const { return reinterpret_cast<std::uint64_t>(data + 4096); }
  // Returns the address of stack[i]. The registers and the expected stack pointers are given as
  // slots.
  std::uint64_t slot(int i) const { return reinterpret_cast<std::uint64_t>(&stack[i]); }

  // Returns early on empty input, because an empty vector's data() may be null and must not reach
  // memcpy.
  void put(const Bytes& b) {
    if (b.empty()) return;
    std::memcpy(data + size, b.data(), b.size());
    size += b.size();
  }
  void put32(std::uint32_t v) {
    std::memcpy(data + size, &v, 4);
    size += 4;
  }

  // Writes a CIE at the cursor in this order: a placeholder length, a zero CIE id, the version,
  // the augmentation string, three fixed bytes, the return-address bytes as given, optional
  // augmentation data, then the instructions. It patches the length last and returns the offset
  // that fde() needs.
  std::size_t cie(std::uint8_t version, const std::string& augmentation, const Bytes& ra, const Bytes& augData,
                  const Bytes& instructions) {
    const std::size_t offset = size;
    // The length is not known until the record is complete, so zero is written here and
    // overwritten at the end.
    put32(0);
    put32(0);  // CIE id
    put({version});
    put(Bytes(augmentation.begin(), augmentation.end()));
    put({0x00, 0x01, 0x78});  // terminator, code align 1, data align -8
    put(ra);
    // Only an augmentation that starts with 'z' gets the one-byte length and its data. The "eh"
    // case in RecordsThatAreRefused therefore carries none. A single length byte is a valid
    // ULEB128 only below 128.
    if (!augmentation.empty() && augmentation[0] == 'z') {
      put({static_cast<std::uint8_t>(augData.size())});
      put(augData);
    }
    put(instructions);
    // The length excludes its own 4 bytes. For the "no augmentation" case the record spans
    // 4+4+1+0+3+1+5 = 18 bytes, so 14 is stored.
    const auto length = static_cast<std::uint32_t>(size - offset - 4);
    std::memcpy(data + offset, &length, 4);
    return offset;
  }

  // encoding 0x00: absolute 8-byte pc begin and range; 0x1b: pc-relative sdata4.
  std::size_t fde(std::size_t cieOffset, std::uint64_t pcBegin, std::uint64_t range, const Bytes& instructions,
                  std::uint8_t encoding, bool hasAugmentation, const Bytes& augData = {}) {
    const std::size_t offset = size;
    put32(0);
    // The CIE pointer is the distance from this field back to the CIE, and size is the field's own
    // offset at this moment. With an 18-byte CIE at 0, the FDE starts at 18, its pointer field
    // sits at 22, and 22 is stored.
    put32(static_cast<std::uint32_t>(size - cieOffset));
    if (encoding == 0x1b) {
      // The offset is taken from the field's own address to pcBegin and kept as signed 32 bits.
      // code() lies in the same 8 KB array, so the difference fits.
      put32(static_cast<std::uint32_t>(static_cast<std::int32_t>(pcBegin - reinterpret_cast<std::uint64_t>(data + size))));
      put32(static_cast<std::uint32_t>(range));
    } else {
      put(dwarf_fixture_u64(pcBegin));
      put(dwarf_fixture_u64(range));
    }
    // The caller passes whether the CIE's augmentation starts with 'z'. The FDE then carries a
    // one-byte length before its data.
    if (hasAugmentation) {
      put({static_cast<std::uint8_t>(augData.size())});
      put(augData);
    }
    put(instructions);
    // The length is patched in the same way as cie(): the record size minus the 4-byte length
    // field.
    const auto length = static_cast<std::uint32_t>(size - offset - 4);
    std::memcpy(data + offset, &length, 4);
    return offset;
  }

  // Every case starts from these registers. Only rip varies, as code() + pcOffset, and all other
  // fields stay zero from value-initialisation.
  crash::CLSThreadState registers(std::int64_t pcOffset) const {
    crash::CLSThreadState s{};
    s.gpr[platform::kernel::MachineContext::kRsp] = slot(4);
    s.gpr[platform::kernel::MachineContext::kRbp] = slot(12);
    s.gpr[platform::kernel::MachineContext::kRbx] = 0xB0B;
    s.gpr[platform::kernel::MachineContext::kR12] = 0xC12;
    s.rip = code() + static_cast<std::uint64_t>(pcOffset);
    return s;
  }
};

const Bytes kDwarfStdCIE = {0x0c, 0x07, 0x08, 0x90, 0x01};  // CFA = rsp + 8; RA at CFA - 8
// The table below shows its rows. At offset 0 the CIE's rule holds. From 1 to 3 the CFA is
// &stack[6] with rbp saved at stack[4], and from 4 on the CFA is based on rbp, at &stack[14].
const Bytes kDwarfPushRbp = {0x41, 0x0e, 0x10, 0x86, 0x02, 0x43, 0x0d, 0x06};

struct DwarfStepCase {
  const char* name;
  std::uint8_t version;
  std::string augmentation;
  Bytes ra;
  Bytes cieAugData;
  Bytes cieInstructions;
  Bytes fdeInstructions;  // a set_loc operand may use kDwarfSetLocMarker
  std::uint8_t encoding;
  Bytes fdeAugData;
  std::int64_t pcOffset;
  // Whether CLSDwarfUnwindComputeRegisters succeeds. When it is false, the expected sp, pc and
  // register fields are not read.
  bool ok;
  int cfaSlot = 0;                  // expected sp = &stack[cfaSlot]
  std::int64_t pcSlot = 0;          // expected pc = stack[pcSlot]; -1: pc 0
  std::vector<std::pair<std::uint64_t, std::int64_t>> regs = {};  // DWARF number, stack[i] (>= 0) or literal (< 0: -value)
  // The value expected in the exactness out-parameter. Of the cases, only the 'S' augmentation
  // case sets it to true.
  bool exact = false;
};

// The DWARF step for each case from the same registers (rsp = &stack[4],
// rbp = &stack[12], rbx 0xB0B, r12 0xC12).
TEST(DwarfUnwindTest, CallFrameInstructionsTable) {
  // Its 8 bytes after the first are an address that depends on each fixture's code(). The loop
  // therefore writes code() + 2 into them before the record is built.
  const Bytes setLoc2 = dwarf_fixture_cat({{0x01}, dwarf_fixture_u64(0), {0x0e, 0x10}});  // patched below
  // Worked case "v1 RA byte": rsp = &stack[4], so CFA = rsp + 8 = &stack[5], and the return
  // address is read at CFA - 8, which is stack[4]. That gives cfaSlot 5 and pcSlot 4.
  const std::vector<DwarfStepCase> cases = {
      {"v1 RA byte, zR", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {}, 0x00, {}, 0, true, 5, 4, {}},
      {"v3 RA as two-byte ULEB128", 3, "zR", {0x90, 0x00}, {0x00}, kDwarfStdCIE, {}, 0x00, {}, 0, true, 5, 4, {}},
      {"no augmentation", 1, "", {0x10}, {}, kDwarfStdCIE, {}, 0x00, {}, 0, true, 5, 4, {}},
      {"first instruction", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, kDwarfPushRbp, 0x00, {}, 0, true, 5, 4, {}},
      {"right after push rbp (row boundary)", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, kDwarfPushRbp, 0x00, {}, 1, true,
       6, 5, {{6, 4}}},
      {"inside the push row", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, kDwarfPushRbp, 0x00, {}, 3, true, 6, 5, {{6, 4}}},
      {"rbp-based CFA", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, kDwarfPushRbp, 0x00, {}, 4, true, 14, 13, {{6, 12}}},
      {"FDE short of pc applies its final rules", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, kDwarfPushRbp, 0x00, {}, 400,
       true, 14, 13, {{6, 12}}},
      {"set_loc before its location", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, setLoc2, 0x00, {}, 1, true, 5, 4, {}},
      {"set_loc at its location", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, setLoc2, 0x00, {}, 2, true, 6, 5, {}},
      {"remember/restore: remembered row", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE,
       {0x41, 0x0e, 0x10, 0x0a, 0x41, 0x0e, 0x20, 0x41, 0x0b}, 0x00, {}, 2, true, 8, 7, {}},
      {"remember/restore: restored row", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE,
       {0x41, 0x0e, 0x10, 0x0a, 0x41, 0x0e, 0x20, 0x41, 0x0b}, 0x00, {}, 3, true, 6, 5, {}},
      {"advance_loc1", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE,
       {0x02, 0x02, 0x0e, 0x10, 0x03, 0x02, 0x00, 0x0e, 0x18, 0x04, 0x02, 0, 0, 0, 0x0e, 0x20}, 0x00, {}, 2, true, 6, 5,
       {}},
      {"advance_loc2", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE,
       {0x02, 0x02, 0x0e, 0x10, 0x03, 0x02, 0x00, 0x0e, 0x18, 0x04, 0x02, 0, 0, 0, 0x0e, 0x20}, 0x00, {}, 4, true, 7, 6,
       {}},
      {"advance_loc4", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE,
       {0x02, 0x02, 0x0e, 0x10, 0x03, 0x02, 0x00, 0x0e, 0x18, 0x04, 0x02, 0, 0, 0, 0x0e, 0x20}, 0x00, {}, 6, true, 8, 7,
       {}},
      {"offset_extended", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x0e, 0x10, 0x05, 0x03, 0x02}, 0x00, {}, 0, true, 6,
       5, {{3, 4}}},
      {"offset_extended_sf", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x0e, 0x10, 0x11, 0x03, 0x7e}, 0x00, {}, 0, true,
       6, 5, {{3, 8}}},
      {"restore goes back to the CIE's rule", 1, "zR", {0x10}, {0x00}, dwarf_fixture_cat({kDwarfStdCIE, {0x83, 0x03}}),
       {0x0e, 0x10, 0x83, 0x01, 0x41, 0xc3}, 0x00, {}, 1, true, 6, 5, {{3, 3}}},
      {"rule before the restore", 1, "zR", {0x10}, {0x00}, dwarf_fixture_cat({kDwarfStdCIE, {0x83, 0x03}}),
       {0x0e, 0x10, 0x83, 0x01, 0x41, 0xc3}, 0x00, {}, 0, true, 6, 5, {{3, 5}}},
      {"restore_extended", 1, "zR", {0x10}, {0x00}, dwarf_fixture_cat({kDwarfStdCIE, {0x83, 0x03}}),
       {0x0e, 0x10, 0x83, 0x01, 0x41, 0x06, 0x03}, 0x00, {}, 1, true, 6, 5, {{3, 3}}},
      {"undefined register keeps its value", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x07, 0x03}, 0x00, {}, 0, true, 5,
       4, {{3, -0xB0B}}},
      {"undefined return address ends the stack", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x07, 0x10}, 0x00, {}, 0,
       true, 5, -1, {}},
      {"same_value", 1, "zR", {0x10}, {0x00}, dwarf_fixture_cat({kDwarfStdCIE, {0x83, 0x03}}), {0x08, 0x03}, 0x00, {},
       0, true, 5, 4, {{3, -0xB0B}}},
      {"register", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x09, 0x03, 0x0c}, 0x00, {}, 0, true, 5, 4, {{3, -0xC12}}},
      {"def_cfa", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x0c, 0x06, 0x10}, 0x00, {}, 0, true, 14, 13, {}},
      {"def_cfa_sf", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x12, 0x06, 0x7e}, 0x00, {}, 0, true, 14, 13, {}},
      {"def_cfa_register", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x0d, 0x06}, 0x00, {}, 0, true, 13, 12, {}},
      {"def_cfa_offset_sf", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x13, 0x7e}, 0x00, {}, 0, true, 6, 5, {}},
      {"GNU_args_size and nop", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x2e, 0x10, 0x00, 0x00}, 0x00, {}, 0, true, 5,
       4, {}},
      {"expression (saved at)", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x10, 0x03, 0x03, 0x09, 0xf0, 0x22}, 0x00, {},
       0, true, 5, 4, {{3, 3}}},
      {"def_cfa_expression", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x0f, 0x02, 0x77, 0x10}, 0x00, {}, 0, true, 6, 5,
       {}},
      {"zPLR with pc-relative pointers", 1, "zPLR", {0x10},
       dwarf_fixture_cat({{0x00}, dwarf_fixture_u64(0x4242), {0x1b, 0x1b}}), kDwarfStdCIE, kDwarfPushRbp, 0x1b,
       {0, 0, 0, 0}, 1, true, 6, 5, {{6, 4}}},
      {"S marks a signal frame", 1, "zRS", {0x10}, {0x00}, kDwarfStdCIE, {}, 0x00, {}, 0, true, 5, 4, {}, true},
      {"PLT slot below 11", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE,
       {0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a, 0x0f, 0x0b, 0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24,
        0x22},
       0x00, {}, 16 + 6, true, 5, 4, {}},
      {"PLT slot at 11", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE,
       {0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a, 0x0f, 0x0b, 0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24,
        0x22},
       0x00, {}, 32 + 11, true, 6, 5, {}},
      {"PLT0 second row", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE,
       {0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a, 0x0f, 0x0b, 0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24,
        0x22},
       0x00, {}, 6, true, 7, 6, {}},
      // Refusals: the step fails and leaves the registers alone.
      {"val_offset is unsupported", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x14, 0x03, 0x01}, 0x00, {}, 0, false},
      {"val_offset_sf is unsupported", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x15, 0x03, 0x01}, 0x00, {}, 0, false},
      {"GNU_window_save is unsupported", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x2d}, 0x00, {}, 0, false},
      {"unknown opcode", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x17}, 0x00, {}, 0, false},
      {"register 17 in an offset", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x91, 0x01}, 0x00, {}, 0, false},
      {"restore_state without remember", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, {0x0b}, 0x00, {}, 0, false},
      {"ninth remember_state", 1, "zR", {0x10}, {0x00}, kDwarfStdCIE, Bytes(9, 0x0a), 0x00, {}, 0, false},
      {"stack pointer unchanged", 1, "zR", {0x10}, {0x00}, {0x0c, 0x07, 0x00, 0x90, 0x01}, {}, 0x00, {}, 0, false},
      {"pc unchanged (no return-address rule)", 1, "zR", {0x10}, {0x00}, {0x0c, 0x07, 0x08}, {}, 0x00, {}, 0, false},
      {"unsupported CIE opcode", 1, "zR", {0x10}, {0x00}, dwarf_fixture_cat({kDwarfStdCIE, {0x2f}}), {}, 0x00, {}, 0,
       false},
  };
  // Each case gets a fresh fixture, so records start at offset 0 and no earlier record is left in
  // the buffer.
  for (const DwarfStepCase& c : cases) {
    SCOPED_TRACE(c.name);
    DwarfFixture f;
    Bytes fdeInstructions = c.fdeInstructions;
    // setLoc2 is recognised by its 11-byte length and its first byte. No other case's instruction
    // list has 11 bytes.
    if (fdeInstructions.size() == setLoc2.size() && fdeInstructions[0] == 0x01) {
      // The location is code() + 2, so pc offset 1 still sees the CIE's rule and pc offset 2 sees
      // the new row.
      const Bytes address = dwarf_fixture_u64(f.code() + 2);
      std::copy(address.begin(), address.end(), fdeInstructions.begin() + 1);
    }
    const std::size_t cieOffset = f.cie(c.version, c.augmentation, c.ra, c.cieAugData, c.cieInstructions);
    // The FDE covers code() to code() + 0x100. The "FDE short of pc" case uses offset 400, which
    // lies outside that range, and expects the final row.
    const std::size_t fdeOffset = f.fde(cieOffset, f.code(), 0x100, fdeInstructions, c.encoding,
                                        !c.augmentation.empty() && c.augmentation[0] == 'z', c.fdeAugData);
    crash::CLSDwarfFDERecord fde;
    crash::CLSDwarfCIERecord cie;
    // Every table case has to parse. Refusals in this table come from the register computation,
    // not from parsing.
    ASSERT_TRUE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, f.data + fdeOffset));
    EXPECT_EQ(fde.pcBegin, f.code());
    EXPECT_EQ(fde.pcRange, 0x100u);
    // Register 16 comes out the same whether it was written as one byte or as a two-byte ULEB128.
    EXPECT_EQ(cie.returnAddressRegister, 16u);
    crash::CLSThreadState registers = f.registers(c.pcOffset);
    // A full copy of the state. A refused step must leave every byte unchanged, not just sp and
    // pc.
    const crash::CLSThreadState before = registers;
    // Starts at the opposite of the expected value, so a step that never writes the flag fails the
    // check at 631.
    bool exact = !c.exact;
    ASSERT_EQ(crash::CLSDwarfUnwindComputeRegisters(&fde, &registers, &exact), c.ok);
    if (!c.ok) {
      EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
      continue;
    }
    EXPECT_EQ(exact, c.exact);
    // After a step the stack pointer is the computed CFA.
    EXPECT_EQ(registers.sp(), f.slot(c.cfaSlot));
    // A pcSlot of -1 stands for pc 0, which the case with an undefined return address expects.
    EXPECT_EQ(registers.pc(), c.pcSlot < 0 ? 0 : f.stack[c.pcSlot]);
    for (const auto& [reg, expected] : c.regs) {
      // A non-negative entry indexes the stack, and a negative one is a literal. For example, {3,
      // -0xB0B} expects DWARF register 3 (rbx) to still hold 0xB0B.
      const std::uint64_t want = expected >= 0 ? f.stack[expected] : static_cast<std::uint64_t>(-expected);
      EXPECT_EQ(crash::CLSDwarfUnwindGetRegisterValue(&registers, reg), want) << "register " << reg;
    }
  }
}

TEST(DwarfUnwindTest, ValueExpressionAndUnsupportedRuleKinds) {
  DwarfFixture f;
  const std::size_t cieOffset = f.cie(1, "zR", {0x10}, {0x00}, kDwarfStdCIE);
  const std::size_t fdeOffset = f.fde(cieOffset, f.code(), 0x10, {0x16, 0x03, 0x03, 0x09, 0xf0, 0x22}, 0x00, true);
  crash::CLSDwarfFDERecord fde;
  crash::CLSDwarfCIERecord cie;
  ASSERT_TRUE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, f.data + fdeOffset));
  crash::CLSThreadState registers = f.registers(0);
  ASSERT_TRUE(crash::CLSDwarfUnwindComputeRegisters(&fde, &registers));
  // The CFA is &stack[5], so CFA - 16 is &stack[3]. rbx gets that address itself, whereas the
  // "expression (saved at)" table case with the same body reads the word stored there, stack[3].
  EXPECT_EQ(registers.gpr[platform::kernel::MachineContext::kRbx], f.slot(3));  // the value CFA - 16 itself

  const crash::CLSThreadState state = f.registers(0);
  std::uint64_t value = 0;
  // A rule kind of offset-from-CFA is refused by this call, as is the unknown kind 0x77 on the
  // next line.
  EXPECT_FALSE(crash::CLSDwarfGetSavedRegister(&state, f.slot(5), {crash::CLSDwarfRegisterOffsetFromCFA, 8}, &value));
  EXPECT_FALSE(crash::CLSDwarfGetSavedRegister(&state, f.slot(5), {0x77, 8}, &value));
  // The in-CFA rule reads at CFA + 8. With CFA = &stack[5] that is &stack[6], whose value is
  // stack[6].
  EXPECT_TRUE(crash::CLSDwarfGetSavedRegister(&state, f.slot(5), {crash::CLSDwarfRegisterInCFA, 8}, &value));
  EXPECT_EQ(value, f.stack[6]);
}

TEST(DwarfUnwindTest, RecordsThatAreRefused) {
  struct Case {
    const char* name;
    std::uint8_t version;
    std::string augmentation;
    Bytes augData;
  };
  // Each case is checked twice. Once the CIE is parsed directly, and once through an FDE that
  // points at it, so the refusal must also reach FDE parsing.
  const Case cases[] = {
      {"version 2", 2, "zR", {0x00}},
      {"version 4", 4, "zR", {0x00}},
      {"unknown augmentation letter", 1, "zX", {0x00}},
      {"augmentation without z", 1, "eh", {}},
      {"personality with an unsupported encoding", 1, "zP", {0x07, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"letters past the augmentation data", 1, "zRL", {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DwarfFixture f;
    Bytes augData = c.augData;
    const std::size_t cieOffset = f.cie(c.version, c.augmentation, {0x10}, augData, kDwarfStdCIE);
    crash::CLSDwarfCIERecord cie;
    EXPECT_FALSE(crash::CLSDwarfParseCIERecord(&cie, f.data + cieOffset));
    const std::size_t fdeOffset = f.fde(cieOffset, f.code(), 0x10, {}, 0x00, false);
    crash::CLSDwarfFDERecord fde;
    EXPECT_FALSE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, f.data + fdeOffset));
  }
  // Zero lengths, and an FDE whose CIE pointer is 0 (a CIE in its place).
  DwarfFixture f;
  crash::CLSDwarfCIERecord cie;
  crash::CLSDwarfFDERecord fde;
  // The fixture's buffer is zero here, so the length read at offset 0 is 0, and both parsers
  // refuse it.
  EXPECT_FALSE(crash::CLSDwarfParseCIERecord(&cie, f.data));
  EXPECT_FALSE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, f.data));
  const std::size_t cieOffset = f.cie(1, "zR", {0x10}, {0x00}, kDwarfStdCIE);
  // The CIE id field holds 0, so an FDE parse started on a CIE reads a CIE pointer of 0 and
  // refuses.
  EXPECT_FALSE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, f.data + cieOffset));
  // A record running into an unmapped page is refused without a fault.
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<std::uint8_t*>(
      mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  const std::uint32_t longLength = 64;
  // A length of 64 placed 8 bytes before the unreadable page declares a record that runs well past
  // the readable bytes.
  std::memcpy(pages + page - 8, &longLength, 4);
  EXPECT_FALSE(crash::CLSDwarfParseCIERecord(&cie, pages + page - 8));
  EXPECT_FALSE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, pages + page - 8));
  // A record that starts on the unreadable page itself must also be refused rather than read.
  EXPECT_FALSE(crash::CLSDwarfParseCIERecord(&cie, pages + page));
  // The 64-bit length form whose 8-byte length crosses into the unmapped page.
  const std::uint32_t extended = 0xffffffffu;
  // The 0xffffffff marker sits in the last 4 readable bytes. The 8-byte length that follows it
  // would lie entirely on the unreadable page.
  std::memcpy(pages + page - 4, &extended, 4);
  EXPECT_FALSE(crash::CLSDwarfParseCIERecord(&cie, pages + page - 4));
  EXPECT_FALSE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, pages + page - 4));
  // Records too short for their header's fields end at the last readable
  // byte: the identifier (or CIE pointer) and the FDE's start and range would
  // be read past them.
  const std::uint32_t twoBytes = 2;
  // The 4-byte length field starts 6 bytes before the boundary and declares 2 bytes, so the record
  // ends exactly at the last readable byte. Its 4-byte id would be read past that end.
  std::memcpy(pages + page - 6, &twoBytes, 4);
  EXPECT_FALSE(crash::CLSDwarfParseCIERecord(&cie, pages + page - 6));
  EXPECT_FALSE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, pages + page - 6));
  munmap(pages, static_cast<std::size_t>(2 * page));
  // An FDE whose start and range do not fit in its length, with a sound CIE.
  DwarfFixture g;
  const std::size_t soundCie = g.cie(1, "zR", {0x10}, {0x00}, kDwarfStdCIE);
  ASSERT_TRUE(crash::CLSDwarfParseCIERecord(&cie, g.data + soundCie));
  const std::size_t shortFde = g.fde(soundCie, g.code(), 0x10, {}, 0x00, false);
  const std::uint32_t cut = 4 + 4;  // the CIE pointer and one 4-byte field
  // The FDE was written with 8-byte start and range fields. A length of 8 leaves only 4 bytes
  // after the CIE pointer, and both fields need 16.
  std::memcpy(g.data + shortFde, &cut, 4);
  EXPECT_FALSE(crash::CLSDwarfParseFDERecord(&fde, true, &cie, g.data + shortFde));
}

TEST(DwarfUnwindTest, PointerEncodingsAndLEB128) {
  struct Case {
    Bytes bytes;
    std::uint8_t encoding;
    std::uint64_t value;
    std::size_t consumed;
  };
  // Worked ULEB128: 0x65 + (0x0e << 7) + (0x26 << 14) = 101 + 1792 + 622592 = 624485, over 3
  // bytes. Encoding 0xff consumes nothing and yields 0.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0x00, 0x0807060504030201, 8},
      {{0xe5, 0x8e, 0x26}, 0x01, 624485, 3},
      {{0xfe, 0xff}, 0x02, 0xfffe, 2},
      {{0xfe, 0xff, 0xff, 0xff}, 0x03, 0xfffffffe, 4},
      {{0x7f}, 0x09, static_cast<std::uint64_t>(-1), 1},
      {{0xfe, 0xff}, 0x0a, static_cast<std::uint64_t>(-2), 2},
      {{0xfe, 0xff, 0xff, 0xff}, 0x0b, static_cast<std::uint64_t>(-2), 4},
      {{1, 0, 0, 0, 0, 0, 0, 0}, 0x0c, 1, 8},
      {{0, 0}, 0xff, 0, 0},
      {{0, 0}, 0x05, crash::kCLSDwarfInvalidAddress, 0},
      {{0, 0, 0, 0}, 0x23, crash::kCLSDwarfInvalidAddress, 4},
  };
  for (const Case& c : cases) {
    const std::uint8_t* p = c.bytes.data();
    EXPECT_EQ(crash::CLSParseAddressWithEncodingAndAdvance(&p, c.encoding), c.value) << int{c.encoding};
    // The consumed count is checked only for valid results, so the 4 listed for encoding 0x23 is
    // never compared.
    if (c.value != crash::kCLSDwarfInvalidAddress) {
      EXPECT_EQ(static_cast<std::size_t>(p - c.bytes.data()), c.consumed);
    }
  }
  // pc-relative, and indirect through a pointer.
  const std::uint64_t target = 0x123456789;
  const std::uint64_t* pointer = &target;
  std::uint8_t field[8];
  const std::int32_t delta = 16;
  std::memcpy(field, &delta, 4);
  const std::uint8_t* p = field;
  // The stored delta of 16 is added to the address of the field itself.
  EXPECT_EQ(crash::CLSParseAddressWithEncodingAndAdvance(&p, 0x1b), reinterpret_cast<std::uint64_t>(field) + 16);
  std::memcpy(field, &pointer, 8);
  p = field;
  // The field now holds a pointer. The result is the 8-byte word it points to, not the pointer.
  EXPECT_EQ(crash::CLSParseAddressWithEncodingAndAdvance(&p, 0x80), target);

  const std::uint8_t sleb[] = {0x80, 0x7f};
  p = sleb;
  // Worked SLEB128: 0 + (0x7f << 7) = 16256. The last byte has its sign bit 0x40 set, so 1 << 14
  // is subtracted, giving -128.
  EXPECT_EQ(crash::CLSParseSLEB128AndAdvance(&p), -128);
}

// Wraps a body as the evaluator expects, with its length first. The length is one byte, which is
// correct only for bodies under 128 bytes; the longest used here is 100.
std::uint64_t dwarf_expression_run(const Bytes& body, std::uint64_t initial, const crash::CLSThreadState& registers,
                                   bool* ok) {
  Bytes expression = body;
  expression.insert(expression.begin(), static_cast<std::uint8_t>(body.size()));  // ULEB128 length < 128
  std::uint64_t result = 0;
  *ok = crash::CLSDwarfEvalulateExpression(expression.data(), &registers, initial, &result);
  return result;
}

TEST(DwarfUnwindTest, ExpressionOpcodes) {
  DwarfFixture f;
  // rip = code() + 0x2b. The register cases follow from this: rsp + 8 = &stack[5], rip + 1 =
  // code() + 0x2c, and rbx - 1 = 0xB0A.
  const crash::CLSThreadState registers = f.registers(0x2b);
  // Every byte differs, so each deref_size width shows which low bytes were read: 1 gives 0x88, 2
  // gives 0x7788, and 4 gives 0x55667788.
  const std::uint64_t word = 0x1122334455667788;
  const Bytes wordAddress = dwarf_fixture_u64(reinterpret_cast<std::uint64_t>(&word));
  struct Case {
    const char* name;
    Bytes body;
    std::uint64_t initial;
    std::uint64_t result;
  };
  const Case cases[] = {
      {"initial value alone", {0x96 /* nop is not supported: replaced below */}, 7, 7},
      {"lit31", {0x4f}, 0, 31},
      {"const1u", {0x08, 0xff}, 0, 0xff},
      {"const1s", {0x09, 0xff}, 0, static_cast<std::uint64_t>(-1)},
      {"const2u", {0x0a, 0x34, 0x12}, 0, 0x1234},
      {"const2s", {0x0b, 0xfe, 0xff}, 0, static_cast<std::uint64_t>(-2)},
      {"const4u", {0x0c, 0x78, 0x56, 0x34, 0x12}, 0, 0x12345678},
      {"const4s", {0x0d, 0xfd, 0xff, 0xff, 0xff}, 0, static_cast<std::uint64_t>(-3)},
      {"const8u", dwarf_fixture_cat({{0x0e}, dwarf_fixture_u64(0x0102030405060708)}), 0, 0x0102030405060708},
      {"const8s", dwarf_fixture_cat({{0x0f}, dwarf_fixture_u64(static_cast<std::uint64_t>(-4))}), 0,
       static_cast<std::uint64_t>(-4)},
      {"dup plus", {0x12, 0x22}, 21, 42},
      {"swap", {0x35, 0x16}, 9, 9},
      {"and", {0x3f, 0x1a}, 0x1234, 0x4},
      {"plus_uconst", {0x23, 0x90, 0x01}, 1, 145},
      {"shl", {0x33, 0x24}, 1, 8},
      {"shr", {0x31, 0x25}, 0x10, 8},
      {"shra", {0x31, 0x26}, static_cast<std::uint64_t>(-16), static_cast<std::uint64_t>(-8)},
      {"eq", {0x37, 0x29}, 7, 1},
      {"ne", {0x37, 0x2e}, 7, 0},
      {"ge", {0x3b, 0x2a}, 11, 1},
      {"ge below", {0x3b, 0x2a}, 10, 0},
      {"ge signed", {0x30, 0x2a}, static_cast<std::uint64_t>(-1), 0},
      {"gt", {0x3b, 0x2b}, 11, 0},
      {"le", {0x3b, 0x2c}, 11, 1},
      {"lt", {0x3b, 0x2d}, 10, 1},
      {"breg7 (rsp)", {0x77, 0x08}, 0, f.slot(5)},
      {"breg16 (rip)", {0x80, 0x01}, 0, f.code() + 0x2c},
      {"breg3 (rbx) negative", {0x73, 0x7f}, 0, 0xB0A},
      {"deref", dwarf_fixture_cat({{0x0e}, wordAddress, {0x06}}), 0, word},
      {"deref_size 1", dwarf_fixture_cat({{0x0e}, wordAddress, {0x94, 1}}), 0, 0x88},
      {"deref_size 2", dwarf_fixture_cat({{0x0e}, wordAddress, {0x94, 2}}), 0, 0x7788},
      {"deref_size 4", dwarf_fixture_cat({{0x0e}, wordAddress, {0x94, 4}}), 0, 0x55667788},
      {"deref_size 8", dwarf_fixture_cat({{0x0e}, wordAddress, {0x94, 8}}), 0, word},
  };
  for (const Case& c : cases) {
    // The first case holds a placeholder byte and is skipped. That same byte is the unknown opcode
    // that ExpressionFailures expects to be refused.
    if (c.body.size() == 1 && c.body[0] == 0x96) continue;
    bool ok = false;
    EXPECT_EQ(dwarf_expression_run(c.body, c.initial, registers, &ok), c.result) << c.name;
    EXPECT_TRUE(ok) << c.name;
  }
}

TEST(DwarfUnwindTest, ExpressionFailures) {
  DwarfFixture f;
  const crash::CLSThreadState registers = f.registers(0);
  // The initial value and 99 pushes fill the 100 entries; a 101st is refused.
  bool ok = false;
  // The repeated byte pushes the literal 1, as in the "shr" case where 0x10 >> 1 = 8. So 99 of
  // them leave 1 on top of a full stack.
  EXPECT_EQ(dwarf_expression_run(Bytes(99, 0x31), 0, registers, &ok), 1u);
  EXPECT_TRUE(ok);
  dwarf_expression_run(Bytes(100, 0x31), 0, registers, &ok);
  EXPECT_FALSE(ok);

  const long page = sysconf(_SC_PAGESIZE);
  // A page that can never be read, used as the target of the failing deref cases.
  void* unmapped = mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unmapped, MAP_FAILED);
  const Bytes address = dwarf_fixture_u64(reinterpret_cast<std::uint64_t>(unmapped));
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"deref of unmapped memory", dwarf_fixture_cat({{0x0e}, address, {0x06}})},
      {"deref_size of unmapped memory", dwarf_fixture_cat({{0x0e}, address, {0x94, 4}})},
      {"deref_size 3", dwarf_fixture_cat({{0x0e}, address, {0x94, 3}})},
      {"pop past the bottom", {0x22, 0x22}},
      {"swap with one entry", {0x16}},
      {"breg17", {0x81, 0x00}},
      {"unknown opcode", {0x96}},
      {"operand past the end", {0x0c, 0x01}},
  };
  for (const Case& c : cases) {
    dwarf_expression_run(c.body, 0, registers, &ok);
    EXPECT_FALSE(ok) << c.name;
  }
  munmap(unmapped, static_cast<std::size_t>(page));
  // A length byte of 0 gives an empty expression, which is refused, as is a null expression
  // pointer.
  const std::uint8_t empty[] = {0x00};
  std::uint64_t result = 0;
  EXPECT_FALSE(crash::CLSDwarfEvalulateExpression(empty, &registers, 0, &result));
  EXPECT_FALSE(crash::CLSDwarfEvalulateExpression(nullptr, &registers, 0, &result));
}

// ---- .eh_frame_hdr and compact unwind ------------------------------------------------------

TEST(DwarfUnwindTest, EhFrameHdrBinarySearch) {
  // Layout: a version byte and three encoding bytes, a 4-byte count at offset 8, then five pairs
  // of 4-byte start and FDE offsets from offset 12. Both offsets are relative to hdr, so results
  // are base + offset.
  alignas(8) std::uint8_t hdr[4 + 4 + 4 + 8 * 5] = {1, 0x1b, 0x03, 0x3b};
  const std::int32_t starts[] = {0x100, 0x200, 0x280, 0x400, 0x900};
  const std::uint32_t count = 5;
  std::memcpy(hdr + 8, &count, 4);
  const auto base = reinterpret_cast<std::uint64_t>(hdr);
  for (int i = 0; i < 5; ++i) {
    const std::int32_t fde = 0x1000 + i * 0x20;
    std::memcpy(hdr + 12 + 8 * i, &starts[i], 4);
    std::memcpy(hdr + 16 + 8 * i, &fde, 4);
  }
  struct Case {
    std::uint64_t pc;
    std::uint64_t fde;  // offset from hdr, 0: none
  };
  // The search goes by start alone. A pc below the first start finds nothing, 0x500 falls to the
  // 0x400 entry, and any pc from 0x900 upward, even 0x100000, gets the last entry.
  const Case cases[] = {{0xff, 0}, {0x100, 0x1000}, {0x1ff, 0x1000}, {0x200, 0x1020}, {0x27f, 0x1020},
                        {0x280, 0x1040}, {0x500, 0x1060}, {0x900, 0x1080}, {0x100000, 0x1080}};
  for (const Case& c : cases) {
    EXPECT_EQ(crash::CLSDwarfFindFDEInEhFrameHdr(base, base + c.pc), c.fde ? base + c.fde : 0) << c.pc;
  }
  // Changing only the version byte to 2 makes the same table find nothing.
  hdr[0] = 2;
  EXPECT_EQ(crash::CLSDwarfFindFDEInEhFrameHdr(base, base + 0x200), 0u);
  EXPECT_EQ(crash::CLSDwarfFindFDEInEhFrameHdr(0x10, 0x200), 0u);
}

// An "__unwind_info" blob: header, common encodings, a first-level index and
// one second-level page per index entry but the sentinel.
struct CompactFixture {
  // Holds the whole blob. All positions below are byte offsets into it, written in host order
  // without alignment needs.
  alignas(8) std::uint8_t data[1024] = {};
  void put32(std::size_t at, std::uint32_t v) { std::memcpy(data + at, &v, 4); }
  void put16(std::size_t at, std::uint16_t v) { std::memcpy(data + at, &v, 2); }

  // Index entries: function offsets 0x1000 (page at 0x100) and the sentinel 0x2000.
  CompactFixture(std::uint32_t pageKind, std::uint32_t indexCount) {
    put32(0, 1);        // version
    put32(4, 28);       // common encodings at 28
    put32(8, 2);        // two common encodings
    put32(20, 0x40);    // index
    put32(24, indexCount);
    put32(28, kCLSCompactFrame);
    put32(32, 0);       // encoding 1: none
    // With one entry the index holds only the sentinel's function offset 0x2000, so no page can be
    // reached.
    if (indexCount == 1) {
      put32(0x40, 0x2000);
    } else {
      // The first entry's function offset is 0x1000, and its second-level page offset at 0x44 is
      // 0x100. The sentinel starts at 0x4c, so index entries are 12 bytes apart.
      put32(0x40, 0x1000);
      put32(0x44, 0x100);
      put32(0x4c, 0x2000);
    }
    // The page kind is what CompactUnwindPages varies. Kind 3 is looked up, while kinds 2 and 7
    // are refused at lookup, not at init.
    put32(0x100, pageKind);
    put16(0x104, 12);  // entries at page + 12
    put16(0x106, 4);
    put16(0x108, 28);  // page encodings at page + 28
    put16(0x10a, 1);
    // Entries: 0x000 frame, 0x040 none, 0x080 page encoding 2 (DWARF at 0x10), 0x100 frameless.
    put32(0x10c, 0x000000 | (0u << 24));
    put32(0x110, 0x000040 | (1u << 24));
    put32(0x114, 0x000080 | (2u << 24));
    put32(0x118, 0x000100 | (2u << 24));
    put32(0x11c, 0x03000010);
  }
  static constexpr std::uint32_t kCLSCompactFrame = 0x04000000;
};

TEST(DwarfUnwindTest, CompactUnwindPages) {
  // The lookup is given load + offset, and the expected function bounds are given relative to
  // load.
  const std::uintptr_t load = 0x7000000;
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::uint32_t indexCount;
    std::uintptr_t pcOffset;
    bool found;
    std::uint32_t encoding;
    std::uintptr_t start;
    std::uintptr_t end;
  };
  // Worked lookup: pc 0x10a0 falls in the entry at 0x080 with index 2, so the result is the page
  // encoding 0x03000010 over 0x1080 to 0x1100. The last entry ends at the sentinel, 0x2000.
  const Case cases[] = {
      {"compressed page, first entry", 3, 2, 0x1000, true, 0x04000000, 0x1000, 0x1040},
      {"compressed page, inside", 3, 2, 0x1020, true, 0x04000000, 0x1000, 0x1040},
      {"entry without unwind info", 3, 2, 0x1040, false, 0, 0, 0},
      {"page encoding", 3, 2, 0x10a0, true, 0x03000010, 0x1080, 0x1100},
      {"last entry ends at the next first-level offset", 3, 2, 0x1fff, true, 0x03000010, 0x1100, 0x2000},
      {"past the index", 3, 2, 0x2000, false, 0, 0, 0},
      {"before the index", 3, 2, 0x0fff, false, 0, 0, 0},
      {"regular page refused", 2, 2, 0x1000, false, 0, 0, 0},
      {"unknown page kind", 7, 2, 0x1000, false, 0, 0, 0},
      {"sentinel-only index", 3, 1, 0x1000, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactFixture f(c.kind, c.indexCount);
    crash::CLSCompactUnwindContext context;
    // Init succeeds for every page kind and index count in the table, so each refusal in it comes
    // from the lookup.
    ASSERT_TRUE(crash::CLSCompactUnwindInit(&context, f.data, nullptr, load));
    crash::CLSCompactUnwindResult result{};
    ASSERT_EQ(crash::CLSCompactUnwindLookup(&context, load + c.pcOffset, &result), c.found);
    if (!c.found) continue;
    EXPECT_EQ(result.encoding, c.encoding);
    EXPECT_EQ(result.functionStart, load + c.start);
    EXPECT_EQ(result.functionEnd, load + c.end);
  }
  CompactFixture bad(3, 2);
  // Only the version word changes, from 1 to 2, and init then refuses the blob. A null blob and a
  // load address of 0x10 are refused too.
  bad.put32(0, 2);
  crash::CLSCompactUnwindContext context;
  EXPECT_FALSE(crash::CLSCompactUnwindInit(&context, bad.data, nullptr, load));
  EXPECT_FALSE(crash::CLSCompactUnwindInit(&context, nullptr, nullptr, load));
  EXPECT_FALSE(crash::CLSCompactUnwindInit(&context, bad.data, nullptr, 0x10));
}

TEST(DwarfUnwindTest, CompactEncodingsComputeRegisters) {
  DwarfFixture f;
  // A frame record at &stack[12]: saved rbp stack[12], return address stack[13].
  crash::CLSCompactUnwindContext context{};
  crash::CLSThreadState registers = f.registers(0);
  // rbp = &stack[12], so the saved rbp is stack[12] and the return address is stack[13]. The new
  // sp is rbp + 16 = &stack[14].
  crash::CLSCompactUnwindResult frame{0x04000000, 0, 0};
  ASSERT_TRUE(crash::CLSCompactUnwindComputeRegisters(&context, &frame, &registers));
  EXPECT_EQ(registers.pc(), f.stack[13]);
  EXPECT_EQ(registers.fp(), f.stack[12]);
  EXPECT_EQ(registers.sp(), f.slot(14));

  // Frameless means pc = lr, which x86-64 does not have.
  registers = f.registers(0);
  crash::CLSCompactUnwindResult frameless{0x02000000, 0, 0};
  EXPECT_FALSE(crash::CLSCompactUnwindComputeRegisters(&context, &frameless, &registers));
  crash::CLSCompactUnwindResult invalid{0x05000000, 0, 0};
  EXPECT_FALSE(crash::CLSCompactUnwindComputeRegisters(&context, &invalid, &registers));

  // DWARF mode: the FDE at eh_frame + the encoding's low 24 bits.
  const std::size_t cieOffset = f.cie(1, "zR", {0x10}, {0x00}, kDwarfStdCIE);
  const std::size_t fdeOffset = f.fde(cieOffset, f.code(), 0x100, kDwarfPushRbp, 0x00, true);
  // In DWARF mode the FDE is looked up at ehFrame plus the encoding's low 24 bits, so this base is
  // the fixture's own buffer.
  context.ehFrame = reinterpret_cast<std::uintptr_t>(f.data);
  crash::CLSCompactUnwindResult dwarf{0x03000000 | static_cast<std::uint32_t>(fdeOffset), 0, 0};
  // Pc offset 1 is the row just after the push, the same as the table's "right after push rbp"
  // case. So the CFA is &stack[6] and the return address is stack[5].
  registers = f.registers(1);
  ASSERT_TRUE(crash::CLSCompactUnwindComputeRegisters(&context, &dwarf, &registers));
  EXPECT_EQ(registers.sp(), f.slot(6));
  EXPECT_EQ(registers.pc(), f.stack[5]);
}

}  // namespace
