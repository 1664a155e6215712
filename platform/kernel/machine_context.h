#pragma once
// A thread's x86-64 register state as crash-time code sees it: the sixteen
// general-purpose registers, rip and rflags. Plain data; any thread,
// async-signal-safe (from() and register_names() allocate nothing).
#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::kernel {

struct MachineContext {
  // Indexes of gpr, in register_names() order.
  enum Gpr : std::size_t {
    kRax, kRbx, kRcx, kRdx, kRdi, kRsi, kRbp, kRsp,
    kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15,
    kGprCount
  };

  std::uint64_t gpr[kGprCount];
  std::uint64_t rip;
  std::uint64_t rflags;

  std::uint64_t pc() const { return rip; }
  std::uint64_t sp() const { return gpr[kRsp]; }
  std::uint64_t fp() const { return gpr[kRbp]; }
  // x86-64 has no link register: the return address lives on the stack.
  std::uint64_t lr() const { return 0; }

  // "rax" ... "r15", "rip", "rflags": the 16 GPRs in gpr order, then rip and rflags.
  static std::span<const std::string_view> register_names();
  // The value named register_names()[index]; 0 past the end.
  std::uint64_t value_at(std::size_t index) const;

  static MachineContext from(const ucontext_t& context);
};

}  // namespace platform::kernel
