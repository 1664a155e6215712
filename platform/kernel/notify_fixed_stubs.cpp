// The fixed notification stubs: kNotifyTrampolines functions of the
// program, stub i calling notify_run with the function bound to slot i; see
// notify_stubs.h.
#include "platform/kernel/notify_stubs.h"

#include <array>
#include <utility>

#include "platform/kernel/threads.h"

namespace platform::kernel {
namespace {

std::atomic<NotifyFunction> notify_fixed_slots[kNotifyTrampolines];

template <std::size_t Index>
void notify_fixed_trampoline(sigval value) {
  notify_run(value, notify_fixed_slots[Index].load(std::memory_order_acquire));
}

template <std::size_t... Index>
constexpr std::array<NotifyFunction, sizeof...(Index)> notify_fixed_stub_table(std::index_sequence<Index...>) {
  return {&notify_fixed_trampoline<Index>...};
}

constexpr std::array<NotifyFunction, kNotifyTrampolines> notify_fixed_stub_functions =
    notify_fixed_stub_table(std::make_index_sequence<kNotifyTrampolines>());

NotifyFunction notify_fixed_stub_at(const NotifyStubSet&, std::size_t i) { return notify_fixed_stub_functions[i]; }

}  // namespace

NotifyStubSet notify_fixed_stubs() {
  NotifyStubSet set;
  set.slots = notify_fixed_slots;
  set.count = kNotifyTrampolines;
  set.stub = &notify_fixed_stub_at;
  return set;
}

}  // namespace platform::kernel
