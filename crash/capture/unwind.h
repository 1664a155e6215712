#pragma once
// Stack unwinding at crash time: one thread's frames from a saved machine
// context. Each step tries the image's compact unwind information, then its
// .eh_frame (through .eh_frame_hdr), then the frame pointer.
//
// Crash time, any thread (the others suspended), async-signal-safe: all state
// lives in the caller's CLSUnwindContext, memory is read through
// kernel::safe_read, images are found in the context's node table.
#include <cstdint>

#include "crash/capture/dwarf_unwind.h"

namespace crash {

inline constexpr std::uint64_t kCLSUnwindMaxFrames = 100000;

struct CLSCompactUnwindHeader {
  std::uint32_t version;
  std::uint32_t commonEncodingsArraySectionOffset;
  std::uint32_t commonEncodingsArrayCount;
  std::uint32_t personalityArraySectionOffset;
  std::uint32_t personalityArrayCount;
  std::uint32_t indexSectionOffset;
  std::uint32_t indexCount;
};
static_assert(sizeof(CLSCompactUnwindHeader) == 28);

struct CLSCompactUnwindFirstLevelEntry {
  std::uint32_t functionOffset;
  std::uint32_t secondLevelPagesSectionOffset;
  std::uint32_t lsdaIndexArraySectionOffset;
};

struct CLSCompactUnwindContext {
  std::uintptr_t unwindInfo;
  std::uintptr_t ehFrame;
  std::uintptr_t loadAddress;
  CLSCompactUnwindHeader unwindHeader;
  CLSCompactUnwindFirstLevelEntry firstLevelEntry;
  std::uint32_t firstLevelNextFunctionOffset;
};

struct CLSCompactUnwindResult {
  std::uint32_t encoding;
  std::uintptr_t functionStart;
  std::uintptr_t functionEnd;
};

inline constexpr std::uint32_t kCLSCompactUnwindModeMask = 0x0F000000;
inline constexpr std::uint32_t kCLSCompactUnwindModeFrameless = 0x02000000;
inline constexpr std::uint32_t kCLSCompactUnwindModeDwarf = 0x03000000;
inline constexpr std::uint32_t kCLSCompactUnwindModeFrame = 0x04000000;

// FDEs a walk parsed last, by their image: a recursion steps through the same
// few functions again and again, and the crash handler hands the cache from
// one thread's walk to the next (threads share most of their functions).
inline constexpr std::size_t kCLSUnwindFDECacheSize = 32;
struct CLSUnwindFDECache {
  std::uint64_t ehFrameHdr[kCLSUnwindFDECacheSize];  // 0: an empty slot
  CLSDwarfFDERecord fde[kCLSUnwindFDECacheSize];
  std::size_t next;
};

struct CLSUnwindContext {
  CLSThreadState registers;
  std::uint64_t frameCount;
  CLSCompactUnwindContext compactUnwindState;
  std::uintptr_t lastFramePC;
  std::uint32_t repeatCount;
  // The registers' pc is where the thread stood (the first frame, or the
  // caller of a signal frame), not a return address: look it up unlowered.
  bool pcIsExact;
  CLSUnwindFDECache fdeCache;
};

bool CLSUnwindInit(CLSUnwindContext* context, const CLSThreadState* state);
bool CLSUnwindNextFrame(CLSUnwindContext* context);
std::uintptr_t CLSUnwindGetPC(const CLSUnwindContext* context);
std::uint32_t CLSUnwindGetRepeatCount(const CLSUnwindContext* context);

// [fp] saved rbp, [fp + 8] return address, sp = fp + 16.
bool CLSUnwindWithFramePointer(CLSThreadState* registers);

// Compact unwind information ("__unwind_info" layout, version 1).
bool CLSCompactUnwindInit(CLSCompactUnwindContext* context, const void* unwindInfo, const void* ehFrame,
                          std::uintptr_t loadAddress);
bool CLSCompactUnwindLookup(CLSCompactUnwindContext* context, std::uintptr_t pc, CLSCompactUnwindResult* result);
bool CLSCompactUnwindComputeRegisters(CLSCompactUnwindContext* context, const CLSCompactUnwindResult* result,
                                      CLSThreadState* registers);
bool CLSCompactUnwindLookupAndCompute(CLSCompactUnwindContext* context, CLSThreadState* registers);

}  // namespace crash
