// MachineContext: register names and the copy out of a signal's ucontext.
#include "platform/kernel/machine_context.h"

#include <array>

namespace platform::kernel {

namespace {

constexpr std::array<std::string_view, MachineContext::kGprCount + 2> kMachineContextNames = {
    "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",  "r9",
    "r10", "r11", "r12", "r13", "r14", "r15", "rip", "rflags"};

}  // namespace

std::span<const std::string_view> MachineContext::register_names() { return kMachineContextNames; }

// Indexes 0 to 15 read gpr, 16 reads rip and 17 reads rflags, matching the name table; any larger
// index, such as 18, returns 0 instead of reading past the struct.
std::uint64_t MachineContext::value_at(std::size_t index) const {
  if (index < kGprCount) return gpr[index];
  if (index == kGprCount) return rip;
  if (index == kGprCount + 1) return rflags;
  return 0;
}

// Each register is copied by its REG_* index into gregs, one line per register, because the
// ucontext's gregs order differs from the Gpr order. greg_t is a signed type, so the casts keep
// the bit pattern as unsigned. REG_EFL holds the flags, stored as rflags.
MachineContext MachineContext::from(const ucontext_t& context) {
  const greg_t* g = context.uc_mcontext.gregs;
  MachineContext m{};
  m.gpr[kRax] = static_cast<std::uint64_t>(g[REG_RAX]);
  m.gpr[kRbx] = static_cast<std::uint64_t>(g[REG_RBX]);
  m.gpr[kRcx] = static_cast<std::uint64_t>(g[REG_RCX]);
  m.gpr[kRdx] = static_cast<std::uint64_t>(g[REG_RDX]);
  m.gpr[kRdi] = static_cast<std::uint64_t>(g[REG_RDI]);
  m.gpr[kRsi] = static_cast<std::uint64_t>(g[REG_RSI]);
  m.gpr[kRbp] = static_cast<std::uint64_t>(g[REG_RBP]);
  m.gpr[kRsp] = static_cast<std::uint64_t>(g[REG_RSP]);
  m.gpr[kR8] = static_cast<std::uint64_t>(g[REG_R8]);
  m.gpr[kR9] = static_cast<std::uint64_t>(g[REG_R9]);
  m.gpr[kR10] = static_cast<std::uint64_t>(g[REG_R10]);
  m.gpr[kR11] = static_cast<std::uint64_t>(g[REG_R11]);
  m.gpr[kR12] = static_cast<std::uint64_t>(g[REG_R12]);
  m.gpr[kR13] = static_cast<std::uint64_t>(g[REG_R13]);
  m.gpr[kR14] = static_cast<std::uint64_t>(g[REG_R14]);
  m.gpr[kR15] = static_cast<std::uint64_t>(g[REG_R15]);
  m.rip = static_cast<std::uint64_t>(g[REG_RIP]);
  m.rflags = static_cast<std::uint64_t>(g[REG_EFL]);
  return m;
}

}  // namespace platform::kernel
