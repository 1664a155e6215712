#pragma once
// DWARF call-frame unwinding for x86-64: CIE/FDE parsing over an image's
// .eh_frame, the call-frame instructions, a small DWARF expression machine,
// the FDE lookup through .eh_frame_hdr, and one step from a thread state to
// its caller's.
//
// Crash time, any thread, async-signal-safe: no allocation, no locks; stack
// memory and .eh_frame_hdr tables are read through kernel::safe_read, and a
// CIE or FDE is only parsed once its bytes read safely.
//
// Register numbers are DWARF's for x86-64: 0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi,
// 5 rdi, 6 rbp, 7 rsp, 8-15 r8-r15, 16 the return address (rip).
#include <cstdint>

#include "platform/kernel/machine_context.h"

namespace crash {

using CLSThreadState = platform::kernel::MachineContext;

inline constexpr std::uint64_t kCLSDwarfMaxRegisterNumber = 16;
inline constexpr std::uint64_t kCLSDwarfRegisterCount = kCLSDwarfMaxRegisterNumber + 1;
inline constexpr std::uint64_t kCLSDwarfInvalidAddress = ~std::uint64_t{0};
// The CFA "register" that marks a CFA expression.
inline constexpr std::uint64_t kCLSDwarfCFAExpressionRegister = 32;
inline constexpr std::size_t kCLSDwarfExpressionStackSize = 100;
inline constexpr std::size_t kCLSDwarfRememberedStateDepth = 8;

struct CLSDwarfCIERecord {
  std::uint64_t length;
  std::uint8_t version;
  const char* augmentation;
  std::uint64_t codeAlignFactor;
  std::int64_t dataAlignFactor;
  std::uint64_t returnAddressRegister;
  std::uint8_t lsdaEncoding;
  std::uint8_t personalityEncoding;
  std::uint64_t personalityAddress;
  std::uint8_t pointerEncoding;
  bool signalFrame;
  const std::uint8_t* instructionsStart;
  std::uint64_t instructionsLength;
};

struct CLSDwarfFDERecord {
  std::uint64_t length;
  std::uint64_t ciePointer;
  std::uint64_t pcBegin;
  std::uint64_t pcRange;
  const std::uint8_t* instructionsStart;
  std::uint64_t instructionsLength;
  CLSDwarfCIERecord cie;
};

enum CLSDwarfRegisterLocation : std::uint32_t {
  CLSDwarfRegisterUnused = 0,
  CLSDwarfRegisterInCFA = 1,
  CLSDwarfRegisterOffsetFromCFA = 2,
  CLSDwarfRegisterInRegister = 3,
  CLSDwarfRegisterAtExpression = 4,
  CLSDwarfRegisterIsExpression = 5,
  CLSDwarfRegisterUndefined = 6,  // DW_CFA_undefined: the return address column ends the stack
};

struct CLSDwarfRegister {
  std::uint32_t location;
  std::uint64_t value;
};

struct CLSDwarfState {
  std::uint64_t cfaRegister;  // kCLSDwarfCFAExpressionRegister: cfaExpression holds the CFA
  std::int64_t cfaOffset;
  const std::uint8_t* cfaExpression;
  CLSDwarfRegister registers[kCLSDwarfRegisterCount];
};

// The rules, the CIE's initial ones (DW_CFA_restore) and the remembered rows.
struct CLSDwarfRegisterRules {
  CLSDwarfState state;
  CLSDwarfState initial;
  CLSDwarfState remembered[kCLSDwarfRememberedStateDepth];
  std::uint32_t rememberedCount;
};

struct CLSDwarfExpressionMachine {
  std::uint64_t stack[kCLSDwarfExpressionStackSize];
  std::size_t stackPointer;  // entries in use
  const std::uint8_t* current;
  const std::uint8_t* end;
  const CLSThreadState* registers;
};

// ---- readers over a moving position -------------------------------------------------
std::uint8_t CLSParseUint8AndAdvance(const std::uint8_t** p);
std::uint16_t CLSParseUint16AndAdvance(const std::uint8_t** p);
std::uint32_t CLSParseUint32AndAdvance(const std::uint8_t** p);
std::uint64_t CLSParseUint64AndAdvance(const std::uint8_t** p);
std::uint64_t CLSParseULEB128AndAdvance(const std::uint8_t** p);
std::int64_t CLSParseSLEB128AndAdvance(const std::uint8_t** p);
const char* CLSParseStringAndAdvance(const std::uint8_t** p);
// Sets *length and answers the header size (4 or 12).
std::uint64_t CLSParseRecordLengthAndAdvance(const std::uint8_t** p, std::uint64_t* length);
// kCLSDwarfInvalidAddress for unsupported encodings; 0 for DW_EH_PE_omit.
std::uint64_t CLSParseAddressWithEncodingAndAdvance(const std::uint8_t** p, std::uint8_t encoding);

// ---- registers ------------------------------------------------------------------------
std::uint64_t CLSDwarfUnwindGetRegisterValue(const CLSThreadState* registers, std::uint64_t num);
bool CLSDwarfUnwindSetRegisterValue(CLSThreadState* registers, std::uint64_t num, std::uint64_t value);

// ---- records and rules ------------------------------------------------------------------
bool CLSDwarfParseCIERecord(CLSDwarfCIERecord* cie, const void* ciePointer);
bool CLSDwarfParseFDERecord(CLSDwarfFDERecord* fdeRecord, bool parseCIE, CLSDwarfCIERecord* cieRecord,
                            const void* fdePointer);
// Runs instructions while the location is at or below pcOffset (pcOffset is
// the offset of an exact pc: the rows at that very address apply). `fde`
// gives set_loc its encoding and pc begin (nullptr for a CIE's instructions).
bool CLSDwarfInstructionsEnumerate(const std::uint8_t* instructions, std::uint64_t length,
                                   const CLSDwarfCIERecord* cie, const CLSDwarfFDERecord* fde,
                                   CLSDwarfRegisterRules* rules, std::int64_t pcOffset);
// Replaces the registers with the caller's. The state's pc is looked up as it
// stands: the caller lowers a return address beforehand. *callerPCIsExact
// tells whether the restored pc is exact (the frame was a signal frame).
bool CLSDwarfUnwindComputeRegisters(const CLSDwarfFDERecord* fdeRecord, CLSThreadState* registers,
                                    bool* callerPCIsExact = nullptr);
// The CFA of the rules over the registers.
bool CLSDwarfGetCFA(const CLSDwarfRegisterRules* rules, const CLSThreadState* registers, std::uint64_t* cfa);
// The value a rule restores for the caller (`registers` is the callee's state).
bool CLSDwarfGetSavedRegister(const CLSThreadState* registers, std::uint64_t cfa, CLSDwarfRegister rule,
                              std::uint64_t* value);
bool CLSDwarfEvalulateExpression(const void* expression, const CLSThreadState* registers,
                                 std::uint64_t initialValue, std::uint64_t* result);

// The FDE address for pc from an .eh_frame_hdr table (version 1, binary
// search with safe reads); 0 when there is none.
std::uint64_t CLSDwarfFindFDEInEhFrameHdr(std::uint64_t ehFrameHdr, std::uint64_t pc);

}  // namespace crash
