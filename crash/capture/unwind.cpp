// The unwinding driver, the frame-pointer step and compact unwind lookups.
#include "crash/capture/unwind.h"

#include <cstring>

#include "crash/capture/binary_images.h"
#include "crash/capture/context.h"
#include "crash/capture/utilities.h"

namespace crash {

namespace {

constexpr std::uint64_t kUnwindLowestValid = 4096;

bool unwind_read(std::uintptr_t address, void* out, std::size_t length) {
  return CLSReadMemory(reinterpret_cast<const void*>(address), out, length);
}

// A parsed FDE of this walk that covers pc in that image.
const CLSDwarfFDERecord* unwind_cached_fde(const CLSUnwindFDECache& cache, std::uint64_t ehFrameHdr, std::uint64_t pc) {
  for (std::size_t i = 0; i < kCLSUnwindFDECacheSize; ++i) {
    const CLSDwarfFDERecord& fde = cache.fde[i];
    if (cache.ehFrameHdr[i] == ehFrameHdr && pc >= fde.pcBegin && pc - fde.pcBegin < fde.pcRange) return &fde;
  }
  return nullptr;
}

void unwind_cache_fde(CLSUnwindFDECache* cache, std::uint64_t ehFrameHdr, const CLSDwarfFDERecord& fde) {
  const std::size_t slot = cache->next++ % kCLSUnwindFDECacheSize;
  cache->fde[slot] = fde;
  cache->ehFrameHdr[slot] = ehFrameHdr;
}

// The FDE for pc from the walk's cache, else the image's .eh_frame_hdr; then
// the DWARF step.
bool unwind_with_eh_frame(CLSUnwindFDECache* cache, const CLSBinaryImageRuntimeNode& image, CLSThreadState* registers,
                          bool* pcIsExact) {
  const std::uint64_t pc = registers->pc();
  if (const CLSDwarfFDERecord* cached = unwind_cached_fde(*cache, image.ehFrameHdr, pc)) {
    if (!CLSDwarfUnwindComputeRegisters(cached, registers, pcIsExact)) {
      CLSSDKLogError("Failed to compute DWARF registers\n");
      return false;
    }
    return true;
  }
  const std::uint64_t fdeAddress = CLSDwarfFindFDEInEhFrameHdr(image.ehFrameHdr, pc);
  if (fdeAddress == 0) {
    CLSSDKLogInfo("No FDE for pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  CLSDwarfFDERecord fde;
  CLSDwarfCIERecord cie;
  if (!CLSDwarfParseFDERecord(&fde, true, &cie, reinterpret_cast<const void*>(fdeAddress))) {
    CLSSDKLogError("Unable to init FDE\n");
    return false;
  }
  if (pc < fde.pcBegin || pc - fde.pcBegin >= fde.pcRange) {
    CLSSDKLogInfo("No FDE for pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  unwind_cache_fde(cache, image.ehFrameHdr, fde);
  if (!CLSDwarfUnwindComputeRegisters(&fde, registers, pcIsExact)) {
    CLSSDKLogError("Failed to compute DWARF registers\n");
    return false;
  }
  return true;
}

// Compact unwind information, else .eh_frame; false sends the step to the frame pointer.
bool unwind_with_image_info(CLSUnwindContext* context, bool* pcIsExact) {
  const std::uintptr_t pc = context->registers.pc();
  CLSBinaryImageRuntimeNode image;
  if (!CLSBinaryImageSafeFindImageForAddress(pc, &image)) {
    CLSSDKLogWarn("Unable to find binary for %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  CLSSDKLogDebug("Binary image for %p at %p\n", reinterpret_cast<void*>(pc), reinterpret_cast<void*>(image.baseAddress));
  if (image.unwindInfo != 0) {
    if (!CLSCompactUnwindInit(&context->compactUnwindState, reinterpret_cast<const void*>(image.unwindInfo),
                              reinterpret_cast<const void*>(image.ehFrame), image.baseAddress)) {
      CLSSDKLogError("Unable to read unwind info\n");
      return false;
    }
    *pcIsExact = false;
    return CLSCompactUnwindLookupAndCompute(&context->compactUnwindState, &context->registers);
  }
  if (image.ehFrameHdr == 0) {
    CLSSDKLogInfo("Binary image at %p has no unwind info\n", reinterpret_cast<void*>(image.baseAddress));
    return false;
  }
  return unwind_with_eh_frame(&context->fdeCache, image, &context->registers, pcIsExact);
}

// Whether the image's unwind information covers pc: compact information
// counts as covering; .eh_frame_hdr covers when it has an FDE whose range
// holds pc (found in the walk's cache, or parsed and kept there).
bool unwind_info_covers(CLSUnwindFDECache* cache, const CLSBinaryImageRuntimeNode& image, std::uint64_t pc) {
  if (image.unwindInfo != 0) return true;
  if (image.ehFrameHdr == 0) return false;
  if (unwind_cached_fde(*cache, image.ehFrameHdr, pc)) return true;
  const std::uint64_t fdeAddress = CLSDwarfFindFDEInEhFrameHdr(image.ehFrameHdr, pc);
  if (fdeAddress == 0) return false;
  CLSDwarfFDERecord fde;
  CLSDwarfCIERecord cie;
  if (!CLSDwarfParseFDERecord(&fde, true, &cie, reinterpret_cast<const void*>(fdeAddress))) return false;
  if (pc < fde.pcBegin || pc - fde.pcBegin >= fde.pcRange) return false;
  unwind_cache_fde(cache, image.ehFrameHdr, fde);
  return true;
}

// What comes before a return address: no call at all, a direct call (its
// target known), or an indirect one (its target unknown).
enum class UnwindCall { none, direct, indirect };

// The length of the indirect call (opcode FF, ModRM reg 2) with this ModRM
// and SIB byte; 0 when the ModRM is not one.
std::size_t unwind_indirect_call_length(std::uint8_t modrm, std::uint8_t sib) {
  if (((modrm >> 3) & 7) != 2) return 0;
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  if (mod == 3) return 2;
  std::size_t length = 2;
  if (rm == 4) {
    ++length;
    if (mod == 0 && (sib & 7) == 5) length += 4;
  }
  if (mod == 0 && rm == 5) length += 4;
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length;
}

// A call into a PLT stub leads to the function the stub jumps to; 0 when
// `target` is no stub or its slot is not bound yet.
std::uint64_t unwind_through_plt_stub(std::uint64_t target) {
  std::uint8_t code[11];
  if (!unwind_read(target, code, sizeof code)) return 0;
  std::size_t at = 0;
  if (code[0] == 0xF3 && code[1] == 0x0F && code[2] == 0x1E && code[3] == 0xFA) at = 4;  // endbr64
  if (code[at] == 0xF2) ++at;                                                            // bnd
  if (at + 6 > sizeof code || code[at] != 0xFF || code[at + 1] != 0x25) return 0;        // jmp *disp32(%rip)
  std::int32_t displacement = 0;
  std::memcpy(&displacement, code + at + 2, sizeof displacement);
  const std::uint64_t slot = target + at + 6 + static_cast<std::int64_t>(displacement);
  std::uint64_t bound = 0;
  if (!unwind_read(slot, &bound, sizeof bound)) return 0;
  // An unbound slot still points back into the stub's own lines.
  if (bound >= target && bound - target < 32) return 0;
  return bound;
}

// Whether the instruction before `returnAddress` is a call, and where a direct one went.
UnwindCall unwind_call_before(std::uint64_t returnAddress, std::uint64_t* target) {
  std::uint8_t bytes[8];
  if (returnAddress < kUnwindLowestValid + sizeof bytes ||
      !unwind_read(returnAddress - sizeof bytes, bytes, sizeof bytes)) {
    return UnwindCall::none;
  }
  // bytes[8 - k] is the byte k before the return address.
  if (bytes[3] == 0xE8) {
    std::int32_t displacement = 0;
    std::memcpy(&displacement, bytes + 4, sizeof displacement);
    *target = returnAddress + static_cast<std::int64_t>(displacement);
    if (const std::uint64_t function = unwind_through_plt_stub(*target)) *target = function;
    return UnwindCall::direct;
  }
  for (std::size_t k = 2; k <= 7; ++k) {
    if (bytes[8 - k] != 0xFF) continue;
    const std::uint8_t sib = k >= 3 ? bytes[8 - k + 2] : 0;
    if (unwind_indirect_call_length(bytes[8 - k + 1], sib) == k) return UnwindCall::indirect;
  }
  return UnwindCall::none;
}

// Whether a call to `target` can have led to `pc`: the target starts a
// function of pc's image at or below pc.
bool unwind_call_reaches(std::uint64_t target, std::uint64_t pc, const CLSBinaryImageRuntimeNode& pcImage) {
  return target >= pcImage.baseAddress && target <= pc;
}

// Frame 0's step when its pc is unusable or no unwind information covers it
// (its image has none, or a hand-written function without an FDE in an image
// that has some): pc = [sp], sp + 8, when [sp] is plausibly the return
// address, else the frame pointer's step. Plausible: [sp] lies in a known
// image, the instruction before it is a call, a direct call went to a
// function at or below pc in pc's image, and the frame pointer's return
// address does not lead to this function more closely (its direct call's
// target above the one of [sp], or [sp]'s call indirect). A leaf that saved
// nothing (or a call through a null pointer) thus keeps its caller, and a
// function that pushed a frame and keeps a code address at [sp] (a callback
// it was given) gets its true caller from the frame pointer.
bool unwind_first_frame_without_info(CLSUnwindFDECache* cache, CLSThreadState* registers, bool pcIsExact) {
  const std::uintptr_t pc = registers->pc();
  CLSBinaryImageRuntimeNode pcImage;
  const bool usablePC = pc >= kUnwindLowestValid && CLSBinaryImageSafeFindImageForAddress(pc, &pcImage);
  if (usablePC && unwind_info_covers(cache, pcImage, pcIsExact ? pc : pc - 1)) return false;
  const std::uint64_t sp = registers->sp();
  std::uint64_t returnAddress = 0;
  CLSBinaryImageRuntimeNode image;
  if (!unwind_read(sp, &returnAddress, sizeof returnAddress) || returnAddress < kUnwindLowestValid ||
      !CLSBinaryImageSafeFindImageForAddress(returnAddress, &image)) {
    return false;
  }
  std::uint64_t target = 0;
  const UnwindCall call = unwind_call_before(returnAddress, &target);
  if (call == UnwindCall::none) return false;
  if (usablePC) {
    const bool reaches = call == UnwindCall::direct && unwind_call_reaches(target, pc, pcImage);
    if (call == UnwindCall::direct && !reaches) return false;
    const std::uint64_t fp = registers->fp();
    std::uint64_t record[2] = {};
    std::uint64_t framedTarget = 0;
    if (fp >= sp && unwind_read(fp, record, sizeof record) && record[1] >= kUnwindLowestValid &&
        CLSBinaryImageSafeFindImageForAddress(record[1], &image) &&
        unwind_call_before(record[1], &framedTarget) == UnwindCall::direct &&
        unwind_call_reaches(framedTarget, pc, pcImage) && (!reaches || framedTarget > target)) {
      return false;
    }
  }
  registers->rip = returnAddress;
  registers->gpr[platform::kernel::MachineContext::kRsp] = sp + 8;
  return true;
}

}  // namespace

bool CLSUnwindWithFramePointer(CLSThreadState* registers) {
  if (!CLSIsValidPointer(registers)) return false;
  const std::uint64_t fp = registers->fp();
  std::uint64_t frame[2];
  if (!unwind_read(fp, frame, sizeof frame)) {
    CLSSDKLogWarn("Error: failed to read memory at address %p\n", reinterpret_cast<void*>(fp));
    return false;
  }
  registers->rip = frame[1];
  registers->gpr[platform::kernel::MachineContext::kRbp] = frame[0];
  registers->gpr[platform::kernel::MachineContext::kRsp] = fp + 16;
  return true;
}

bool CLSUnwindInit(CLSUnwindContext* context, const CLSThreadState* state) {
  if (!context) return false;
  std::memset(context, 0, sizeof *context);
  if (state) context->registers = *state;
  context->pcIsExact = true;
  return true;
}

std::uintptr_t CLSUnwindGetPC(const CLSUnwindContext* context) {
  if (!CLSIsValidPointer(context)) return 0;
  return context->registers.pc();
}

std::uint32_t CLSUnwindGetRepeatCount(const CLSUnwindContext* context) {
  if (!CLSIsValidPointer(context)) return 0;
  return context->repeatCount;
}

bool CLSUnwindNextFrame(CLSUnwindContext* context) {
  if (!CLSIsValidPointer(context)) {
    CLSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  CLSThreadState* registers = &context->registers;
  // Frame 0 may stand on an unusable pc (a call through a null pointer): it
  // is still a frame, and the next step reads its return address at [sp].
  const bool unusableFirstPC = context->frameCount <= 1 && registers->pc() < kUnwindLowestValid &&
                               registers->sp() >= kUnwindLowestValid;
  if (unusableFirstPC) {
    if (context->frameCount == 0) CLSSDKLogWarn("Frame 0 has an unusable pc %p\n", reinterpret_cast<void*>(registers->pc()));
  } else if (registers->pc() < kUnwindLowestValid || registers->sp() < kUnwindLowestValid) {
    if (context->frameCount == 0) {
      CLSSDKLogWarn("Cancelling unwind for thread with invalid PC/SP\n");
    } else {
      CLSSDKLogWarn("Error: thread PC/SP invalid before unwind\n");
    }
    return false;
  }
  if (context->frameCount >= kCLSUnwindMaxFrames) {
    CLSSDKLogWarn("Exceeded maximum number of frames\n");
    CLSSDKLogError("Failed to advance to the next frame\n");
    return false;
  }
  if (context->frameCount == 1 && unwind_first_frame_without_info(&context->fdeCache, registers, context->pcIsExact)) {
    // A leaf that saved nothing (or a jump to no code): the return address
    // sits on top of the stack.
    CLSSDKLogWarn("Frame 0 without unwind information - taking the return address at sp\n");
    context->pcIsExact = false;
  } else if (context->frameCount > 0) {
    // A return address looks up its call instruction; an exact pc itself.
    if (!context->pcIsExact) registers->rip -= 1;
    if (registers->pc() < kUnwindLowestValid) {
      CLSSDKLogError("PC is invalid\n");
      return false;
    }
    bool callerPCIsExact = false;
    if (!unwind_with_image_info(context, &callerPCIsExact)) {
      callerPCIsExact = false;
      if (registers->fp() == 0) {
        CLSSDKLogWarn("FP is zero, aborting unwind\n");
        registers->rip = 0;
        return false;
      }
      if (!CLSUnwindWithFramePointer(registers)) {
        CLSSDKLogError("Unable to use frame pointer\n");
        CLSSDKLogError("Failed to advance to the next frame\n");
        return false;
      }
    }
    context->pcIsExact = callerPCIsExact;
  }
  const std::uintptr_t pc = registers->pc();
  if (pc < kUnwindLowestValid && !(unusableFirstPC && context->frameCount == 0)) return false;
  if (registers->sp() < kUnwindLowestValid) {
    CLSSDKLogWarn("Error: SP (%p) isn't a valid pointer\n", reinterpret_cast<void*>(registers->sp()));
    return false;
  }
  context->repeatCount = (context->frameCount > 0 && pc == context->lastFramePC) ? context->repeatCount + 1 : 0;
  context->frameCount += 1;
  context->lastFramePC = pc;
  return true;
}

// ---- compact unwind --------------------------------------------------------------------------

bool CLSCompactUnwindInit(CLSCompactUnwindContext* context, const void* unwindInfo, const void* ehFrame,
                          std::uintptr_t loadAddress) {
  if (!CLSIsValidPointer(context)) {
    CLSSDKLogWarn("Error: invalid context passed to compact unwind init");
    return false;
  }
  if (!CLSIsValidPointer(unwindInfo)) {
    CLSSDKLogWarn("Error: invalid unwind info passed to compact unwind init");
    return false;
  }
  if (loadAddress < kUnwindLowestValid) {
    CLSSDKLogWarn("Error: invalid load address passed to compact unwind init");
    return false;
  }
  std::memset(context, 0, sizeof *context);
  if (!unwind_read(reinterpret_cast<std::uintptr_t>(unwindInfo), &context->unwindHeader,
                   sizeof context->unwindHeader)) {
    CLSSDKLogWarn("Error: could not read memory contents of unwindInfo\n");
    return false;
  }
  if (context->unwindHeader.version != 1) {
    CLSSDKLogWarn("Error: bad unwind_info structure version (%d != %d)\n",
                  static_cast<int>(context->unwindHeader.version), 1);
    return false;
  }
  context->unwindInfo = reinterpret_cast<std::uintptr_t>(unwindInfo);
  context->ehFrame = reinterpret_cast<std::uintptr_t>(ehFrame);
  context->loadAddress = loadAddress;
  return true;
}

namespace {

bool compact_unwind_first_level(CLSCompactUnwindContext* context, std::uintptr_t pc) {
  const CLSCompactUnwindHeader& header = context->unwindHeader;
  if (header.indexCount <= 1 || pc < context->loadAddress) return false;
  const std::uintptr_t pcOffset = pc - context->loadAddress;
  const std::uintptr_t index = context->unwindInfo + header.indexSectionOffset;
  CLSCompactUnwindFirstLevelEntry previous;
  if (!unwind_read(index, &previous, sizeof previous)) return false;
  for (std::uint32_t i = 1; i < header.indexCount; ++i) {
    CLSCompactUnwindFirstLevelEntry entry;
    if (!unwind_read(index + i * sizeof entry, &entry, sizeof entry)) return false;
    if (previous.functionOffset <= pcOffset && pcOffset < entry.functionOffset) {
      context->firstLevelEntry = previous;
      context->firstLevelNextFunctionOffset = entry.functionOffset;
      return true;
    }
    previous = entry;
  }
  return false;
}

bool compact_unwind_second_level_compressed(CLSCompactUnwindContext* context, std::uintptr_t pc,
                                            std::uintptr_t page, CLSCompactUnwindResult* result) {
  struct {
    std::uint32_t kind;
    std::uint16_t entryPageOffset;
    std::uint16_t entryCount;
    std::uint16_t encodingsPageOffset;
    std::uint16_t encodingsCount;
  } header;
  if (!unwind_read(page, &header, sizeof header) || header.entryCount == 0) return false;
  const std::uintptr_t base = context->loadAddress + context->firstLevelEntry.functionOffset;
  std::uintptr_t target = 0;
  if (pc <= base) {
    CLSSDKLogWarn("Error: PC is invalid\n");
  } else {
    target = pc - base;
  }
  const std::uintptr_t entries = page + header.entryPageOffset;
  std::uint32_t low = 0;
  std::uint32_t high = header.entryCount;
  std::uint32_t entryValue = 0;
  if (!unwind_read(entries, &entryValue, sizeof entryValue)) return false;
  // The last entry whose function offset is at or below target.
  while (high - low > 1) {
    const std::uint32_t middle = low + (high - low) / 2;
    std::uint32_t value = 0;
    if (!unwind_read(entries + middle * 4u, &value, sizeof value)) return false;
    if ((value & 0xFFFFFF) <= target) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (!unwind_read(entries + low * 4u, &entryValue, sizeof entryValue)) return false;
  const std::uintptr_t start = base + (entryValue & 0xFFFFFF);
  std::uintptr_t end = context->loadAddress + context->firstLevelNextFunctionOffset;
  if (low + 1u < header.entryCount) {
    std::uint32_t next = 0;
    if (!unwind_read(entries + (low + 1u) * 4u, &next, sizeof next)) return false;
    end = base + (next & 0xFFFFFF);
  }
  if (pc < start || pc >= end) {
    CLSSDKLogWarn("PC does not match computed function range\n");
    return false;
  }
  const std::uint32_t encodingIndex = entryValue >> 24;
  std::uint32_t encoding = 0;
  const CLSCompactUnwindHeader& info = context->unwindHeader;
  if (encodingIndex < info.commonEncodingsArrayCount) {
    if (!unwind_read(context->unwindInfo + info.commonEncodingsArraySectionOffset + encodingIndex * 4u, &encoding,
                     sizeof encoding)) {
      return false;
    }
  } else {
    const std::uint32_t pageIndex = encodingIndex - info.commonEncodingsArrayCount;
    if (pageIndex >= header.encodingsCount) return false;
    if (!unwind_read(page + header.encodingsPageOffset + pageIndex * 4u, &encoding, sizeof encoding)) return false;
  }
  if (encoding == 0) {
    CLSSDKLogInfo("Entry has has no unwind info\n");
    return false;
  }
  result->encoding = encoding;
  result->functionStart = start;
  result->functionEnd = end;
  return true;
}

bool compact_unwind_second_level(CLSCompactUnwindContext* context, std::uintptr_t pc, CLSCompactUnwindResult* result) {
  const std::uintptr_t page = context->unwindInfo + context->firstLevelEntry.secondLevelPagesSectionOffset;
  std::uint32_t kind = 0;
  if (!unwind_read(page, &kind, sizeof kind)) return false;
  switch (kind) {
    case 3:
      CLSSDKLogInfo("Found a second level compressed header\n");
      return compact_unwind_second_level_compressed(context, pc, page, result);
    case 2:
      CLSSDKLogInfo("Found a second level regular header\n");
      CLSSDKLogWarn("Encountered a regular second-level page\n");
      return false;
    default:
      CLSSDKLogError("Unrecognized header kind - unable to continue\n");
      return false;
  }
}

}  // namespace

bool CLSCompactUnwindLookup(CLSCompactUnwindContext* context, std::uintptr_t pc, CLSCompactUnwindResult* result) {
  if (!CLSIsValidPointer(context) || !CLSIsValidPointer(result)) return false;
  if (!compact_unwind_first_level(context, pc)) {
    CLSSDKLogWarn("Unable to find pc in first level\n");
    return false;
  }
  CLSSDKLogDebug("Found first level (second => %u)\n", context->firstLevelEntry.secondLevelPagesSectionOffset);
  if (!compact_unwind_second_level(context, pc, result)) {
    CLSSDKLogInfo("Second-level PC lookup failed\n");
    return false;
  }
  return true;
}

bool CLSCompactUnwindComputeRegisters(CLSCompactUnwindContext* context, const CLSCompactUnwindResult* result,
                                      CLSThreadState* registers) {
  if (!CLSIsValidPointer(context) || !CLSIsValidPointer(result) || !CLSIsValidPointer(registers)) return false;
  switch (result->encoding & kCLSCompactUnwindModeMask) {
    case kCLSCompactUnwindModeFrameless:
      // pc = lr: x86-64 has no link register, so this always fails.
      if (registers->lr() < kUnwindLowestValid) {
        CLSSDKLogWarn("Error: LR value is invalid\n");
        return false;
      }
      registers->rip = registers->lr();
      return true;
    case kCLSCompactUnwindModeDwarf: {
      const std::uintptr_t offset = result->encoding & 0xFFFFFF;
      CLSSDKLogInfo("Trying to read dwarf data with offset %lx\n", static_cast<unsigned long>(offset));
      CLSDwarfFDERecord fde;
      CLSDwarfCIERecord cie;
      if (!CLSDwarfParseFDERecord(&fde, true, &cie, reinterpret_cast<const void*>(context->ehFrame + offset))) {
        CLSSDKLogError("Unable to init FDE\n");
        return false;
      }
      if (!CLSDwarfUnwindComputeRegisters(&fde, registers)) {
        CLSSDKLogError("Failed to compute DWARF registers\n");
        return false;
      }
      return true;
    }
    case kCLSCompactUnwindModeFrame:
      return CLSUnwindWithFramePointer(registers);
    default:
      CLSSDKLogWarn("Invalid encoding 0x%x\n", result->encoding);
      return false;
  }
}

bool CLSCompactUnwindLookupAndCompute(CLSCompactUnwindContext* context, CLSThreadState* registers) {
  if (!CLSIsValidPointer(context) || !CLSIsValidPointer(registers)) return false;
  const std::uintptr_t pc = registers->pc();
  if (pc < context->loadAddress) return false;
  CLSCompactUnwindResult result{};
  if (!CLSCompactUnwindLookup(context, pc, &result)) {
    CLSSDKLogInfo("Unable to lookup compact unwind for pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  if (!CLSCompactUnwindComputeRegisters(context, &result, registers)) {
    CLSSDKLogError("Failed to compute registers\n");
    return false;
  }
  return true;
}

}  // namespace crash
