#pragma once

// A class's dispatch cache: what each selector sent to the class resolved to,
// read by senders without a lock. Any thread may read; entries are stored by
// the class under the runtime's shared lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/runtime/imp.h"
#include "platform/runtime/selector.h"

namespace platform::rt::detail {

// Serialises the stores into the dispatch caches (taken under the shared lock).
platform::Mutex& cache_fill_mutex();

// Moves on with every change of any method table (made under the exclusive
// lock): an entry counts only for the generation it was resolved in.
inline std::atomic<std::uint64_t> method_generation{1};

// Entries are never freed before their class: a sender may still be running
// an Imp that a later change has taken out of the tables. An entry whose
// selector resolves to the same Imp again is only moved to the new generation.
struct CachedMethod {
  CachedMethod(SelId selector, Imp implementation, std::uint64_t current)
      : sel(selector), imp(std::move(implementation)), generation(current) {}
  const SelId sel;
  const Imp imp;
  std::atomic<std::uint64_t> generation;
};

class MethodCache {
 public:
  MethodCache() = default;
  MethodCache(const MethodCache&) = delete;
  MethodCache& operator=(const MethodCache&) = delete;

  // The Imp `sel` resolves to now; nullptr when the cache holds no current entry.
  const Imp* find(SelId sel) const noexcept {
    const std::uint64_t current = method_generation.load(std::memory_order_acquire);
    const Slots* slots = slots_.load(std::memory_order_acquire);
    if (slots == nullptr) return nullptr;
    for (std::size_t i = slots->index(sel);; i = (i + 1) & slots->mask) {
      const CachedMethod* entry = slots->at[i].load(std::memory_order_acquire);
      if (entry == nullptr) return nullptr;
      if (entry->sel == sel)
        return entry->generation.load(std::memory_order_acquire) == current ? &entry->imp : nullptr;
    }
  }

  // Records that `sel` resolves to `imp` in generation `current`. The caller
  // holds the runtime's shared lock (so `current` cannot move) and
  // serialises stores. The reference stays valid while the cache lives.
  const Imp& store(SelId sel, Imp imp, std::uint64_t current) REQUIRES(cache_fill_mutex());

 private:
  // Open addressing by selector, at most half full; a full table is replaced
  // by one twice its size, and the old one is kept for readers still in it.
  struct Slots {
    explicit Slots(unsigned bits);
    std::size_t index(SelId sel) const noexcept {
      return static_cast<std::size_t>((sel.hash() * 0x9E3779B97F4A7C15ull) >> shift);
    }
    const unsigned shift;
    const std::size_t mask;
    std::unique_ptr<std::atomic<CachedMethod*>[]> at;
  };

  std::atomic<const Slots*> slots_{nullptr};
  std::size_t used_ GUARDED_BY(cache_fill_mutex()) = 0;
  std::vector<std::unique_ptr<Slots>> tables_ GUARDED_BY(cache_fill_mutex());  // the current one last
  std::deque<CachedMethod> entries_ GUARDED_BY(cache_fill_mutex());
};

}  // namespace platform::rt::detail
