// The made notification stubs: chunks of a code page and a data page, linked
// one after another and never unmapped; see notify_stubs.h.
#include "platform/kernel/notify_stubs.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/kernel/threads_internal.h"

namespace platform::kernel {
namespace {

// A chunk: a code page (read and execute only once written) followed by a
// data page. Stub i (16 bytes) loads functions[i] into the second argument's
// register and jumps to `entry` (notify_run) with the value untouched in the
// first:
//   movq functions[i](%rip), %rsi   48 8B 35 disp32
//   jmpq *entry(%rip)               FF 25 disp32
//   int3 x3
// The stubs are written before the code page turns executable and never
// change. Chunks are never unmapped (a deleted timer's callback may start at
// any later time).
constexpr std::size_t kNotifyStubSize = 16;
constexpr std::size_t kNotifyChunkStubs = 256;
static_assert(kNotifyStubSize * kNotifyChunkStubs <= 4096);

struct NotifyChunkData {
  void (*entry)(sigval, NotifyFunction) = nullptr;
  std::atomic<char*> next{nullptr};  // the next chunk's code page
  std::atomic<NotifyFunction> functions[kNotifyChunkStubs] = {};
};

NotifyChunkData* notify_chunk_data(char* code) {
  return reinterpret_cast<NotifyChunkData*>(code + threads_page_size());
}

void notify_put_displacement(unsigned char* at, const void* target, const unsigned char* next_instruction) {
  const auto displacement = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(target) -
                                                      reinterpret_cast<std::intptr_t>(next_instruction));
  std::memcpy(at, &displacement, sizeof displacement);
}

// A new chunk's code page, its stubs written and executable; nullptr when
// the pages cannot be mapped or made executable.
char* notify_new_chunk() {
  const auto page = static_cast<std::size_t>(threads_page_size());
  void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* code = static_cast<char*>(mapping);
  auto* data = new (code + page) NotifyChunkData;
  data->entry = &notify_run;
  for (std::size_t i = 0; i < kNotifyChunkStubs; ++i) {
    auto* stub = reinterpret_cast<unsigned char*>(code + i * kNotifyStubSize);
    stub[0] = 0x48;
    stub[1] = 0x8B;
    stub[2] = 0x35;
    notify_put_displacement(stub + 3, &data->functions[i], stub + 7);
    stub[7] = 0xFF;
    stub[8] = 0x25;
    notify_put_displacement(stub + 9, &data->entry, stub + 13);
    stub[13] = stub[14] = stub[15] = 0xCC;
  }
  if (mprotect(code, page, PROT_READ | PROT_EXEC) != 0) {
    munmap(mapping, 2 * page);
    return nullptr;
  }
  return code;
}

NotifyFunction notify_made_stub_at(const NotifyStubSet& set, std::size_t i) {
  return reinterpret_cast<NotifyFunction>(set.code + i * kNotifyStubSize);
}

}  // namespace

bool notify_made_stubs(std::atomic<char*>* link, bool make, NotifyStubSet* out) {
  char* code = link->load(std::memory_order_acquire);
  if (code == nullptr) {
    if (!make) return false;
    char* fresh = notify_new_chunk();
    if (fresh == nullptr) return false;
    if (link->compare_exchange_strong(code, fresh, std::memory_order_acq_rel)) {
      code = fresh;
    } else {
      // Another thread linked one first.
      munmap(fresh, 2 * static_cast<std::size_t>(threads_page_size()));
    }
  }
  NotifyChunkData* data = notify_chunk_data(code);
  out->slots = data->functions;
  out->count = kNotifyChunkStubs;
  out->stub = &notify_made_stub_at;
  out->code = code;
  out->next = &data->next;
  return true;
}

}  // namespace platform::kernel
