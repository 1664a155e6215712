// The trampolines of SIGEV_THREAD notifications: fixed ones and ones made in
// pages of their own; see notify_trampolines.h.
#include "platform/kernel/notify_trampolines.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "platform/kernel/threads.h"
#include "platform/kernel/threads_internal.h"

// A SIGEV_THREAD notification (timer_create, mq_notify) runs its function on
// a thread the C library starts through its internal entry, which the
// interposed pthread_create never sees. The notification's function is
// swapped for a trampoline that installs the thread's alternate stack first.
// The C library hands the function only the notification's value, and a
// callback may still start after its timer is deleted, so nothing per value
// or per timer is kept: each trampoline is bound, for the process, to one
// distinct function, and the value goes through unchanged. The first
// kNotifyTrampolines functions take fixed trampolines; later ones take stubs
// made in pages of their own (kThreadsNotifyChunkSlots a chunk), so memory
// grows with the distinct functions only.
namespace {

using ThreadsNotifyFunction = void (*)(sigval);

std::atomic<ThreadsNotifyFunction> threads_notify_functions[platform::kernel::kNotifyTrampolines];

// Every trampoline ends here: the thread is set up for capture, then the
// caller's function runs with the caller's value.
void threads_notify_run(sigval value, ThreadsNotifyFunction function) {
  platform::kernel::ensure_alt_stack();
  // The C library starts these threads with every signal blocked, and a
  // fault under a blocked signal ends the process before any handler runs:
  // the fault signals and the suspension signal are let through.
  sigset_t through{};
  sigemptyset(&through);
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigaddset(&through, fault);
  sigaddset(&through, platform::kernel::suspend_signal());
  pthread_sigmask(SIG_UNBLOCK, &through, nullptr);
  function(value);
}

template <std::size_t Index>
void threads_notify_trampoline(sigval value) {
  threads_notify_run(value, threads_notify_functions[Index].load(std::memory_order_acquire));
}

template <std::size_t... Index>
constexpr std::array<ThreadsNotifyFunction, sizeof...(Index)> threads_notify_trampoline_table(
    std::index_sequence<Index...>) {
  return {&threads_notify_trampoline<Index>...};
}

constexpr std::array<ThreadsNotifyFunction, platform::kernel::kNotifyTrampolines> threads_notify_trampolines =
    threads_notify_trampoline_table(std::make_index_sequence<platform::kernel::kNotifyTrampolines>());

// A chunk of made stubs: a code page (read and execute only once written)
// followed by a data page. Stub i (16 bytes) loads functions[i] into the
// second argument's register and jumps to `entry` (threads_notify_run) with
// the value untouched in the first:
//   movq functions[i](%rip), %rsi   48 8B 35 disp32
//   jmpq *entry(%rip)               FF 25 disp32
//   int3 x3
// The stubs are written before the code page turns executable and never
// change; binding a stub is a compare-and-swap on its data slot. Chunks are
// never unmapped (a deleted timer's callback may start at any later time).
constexpr std::size_t kThreadsNotifyStubSize = 16;
constexpr std::size_t kThreadsNotifyChunkSlots = 256;
static_assert(kThreadsNotifyStubSize * kThreadsNotifyChunkSlots <= 4096);

struct ThreadsNotifyChunkData {
  void (*entry)(sigval, ThreadsNotifyFunction) = nullptr;
  std::atomic<char*> next{nullptr};  // the next chunk's code page
  std::atomic<ThreadsNotifyFunction> functions[kThreadsNotifyChunkSlots] = {};
};

std::atomic<char*> threads_notify_chunks{nullptr};  // the first chunk's code page

ThreadsNotifyChunkData* threads_notify_chunk_data(char* code) {
  return reinterpret_cast<ThreadsNotifyChunkData*>(code + platform::kernel::threads_page_size());
}

void threads_notify_put_displacement(unsigned char* at, const void* target, const unsigned char* next_instruction) {
  const auto displacement = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(target) -
                                                      reinterpret_cast<std::intptr_t>(next_instruction));
  std::memcpy(at, &displacement, sizeof displacement);
}

// A new chunk's code page, its stubs written and executable; nullptr when
// the pages cannot be mapped or made executable.
char* threads_notify_new_chunk() {
  const auto page = static_cast<std::size_t>(platform::kernel::threads_page_size());
  void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* code = static_cast<char*>(mapping);
  auto* data = new (code + page) ThreadsNotifyChunkData;
  data->entry = &threads_notify_run;
  for (std::size_t i = 0; i < kThreadsNotifyChunkSlots; ++i) {
    auto* stub = reinterpret_cast<unsigned char*>(code + i * kThreadsNotifyStubSize);
    stub[0] = 0x48;
    stub[1] = 0x8B;
    stub[2] = 0x35;
    threads_notify_put_displacement(stub + 3, &data->functions[i], stub + 7);
    stub[7] = 0xFF;
    stub[8] = 0x25;
    threads_notify_put_displacement(stub + 9, &data->entry, stub + 13);
    stub[13] = stub[14] = stub[15] = 0xCC;
  }
  if (mprotect(code, page, PROT_READ | PROT_EXEC) != 0) {
    munmap(mapping, 2 * page);
    return nullptr;
  }
  return code;
}

ThreadsNotifyFunction threads_notify_stub(char* code, std::size_t slot) {
  return reinterpret_cast<ThreadsNotifyFunction>(code + slot * kThreadsNotifyStubSize);
}

// The slot of `slots` bound to `function`, bound now when a free one comes
// first; -1 when every slot is bound to another function. Slots are bound in
// order and stay bound, so a function is bound to one slot only.
template <std::size_t Count>
long threads_notify_bind(std::atomic<ThreadsNotifyFunction> (&slots)[Count], ThreadsNotifyFunction function) {
  for (std::size_t i = 0; i < Count; ++i) {
    ThreadsNotifyFunction bound = slots[i].load(std::memory_order_acquire);
    if (bound == nullptr && slots[i].compare_exchange_strong(bound, function, std::memory_order_acq_rel)) {
      return static_cast<long>(i);
    }
    if (bound == function) return static_cast<long>(i);
  }
  return -1;
}

// The trampoline bound to `function` (bound now when none is): a fixed one,
// else a made stub. nullptr only when a chunk is needed and cannot be made.
ThreadsNotifyFunction threads_notify_trampoline_for(ThreadsNotifyFunction function) {
  if (const long fixed = threads_notify_bind(threads_notify_functions, function); fixed >= 0) {
    return threads_notify_trampolines[static_cast<std::size_t>(fixed)];
  }
  std::atomic<char*>* link = &threads_notify_chunks;
  for (;;) {
    char* code = link->load(std::memory_order_acquire);
    if (code == nullptr) {
      char* fresh = threads_notify_new_chunk();
      if (fresh == nullptr) return nullptr;
      if (link->compare_exchange_strong(code, fresh, std::memory_order_acq_rel)) {
        code = fresh;
      } else {
        // Another thread linked one first.
        munmap(fresh, 2 * static_cast<std::size_t>(platform::kernel::threads_page_size()));
      }
    }
    ThreadsNotifyChunkData* data = threads_notify_chunk_data(code);
    if (const long slot = threads_notify_bind(data->functions, function); slot >= 0) {
      return threads_notify_stub(code, static_cast<std::size_t>(slot));
    }
    link = &data->next;
  }
}

}  // namespace

namespace platform::kernel {

NotifyWrap notify_wrap(const sigevent* event, sigevent* wrapped) {
  if (event == nullptr || event->sigev_notify != SIGEV_THREAD || event->sigev_notify_function == nullptr) {
    return NotifyWrap::kUnchanged;
  }
  const ThreadsNotifyFunction trampoline = threads_notify_trampoline_for(event->sigev_notify_function);
  if (trampoline == nullptr) return NotifyWrap::kFailed;
  *wrapped = *event;
  wrapped->sigev_notify_function = trampoline;
  return NotifyWrap::kWrapped;
}

std::size_t notify_trampolines_bound() {
  std::size_t bound = 0;
  for (const auto& function : threads_notify_functions) bound += function.load(std::memory_order_acquire) != nullptr;
  for (char* code = threads_notify_chunks.load(std::memory_order_acquire); code != nullptr;) {
    ThreadsNotifyChunkData* data = threads_notify_chunk_data(code);
    for (const auto& function : data->functions) bound += function.load(std::memory_order_acquire) != nullptr;
    code = data->next.load(std::memory_order_acquire);
  }
  return bound;
}

}  // namespace platform::kernel
