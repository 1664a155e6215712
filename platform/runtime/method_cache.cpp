// A class's dispatch cache: lookups without a lock, stores under the
// runtime's shared lock, entries stamped with the tables' generation.
#include "platform/runtime/method_cache.h"

#include <utility>

namespace platform::rt::detail {

// A table of 2^bits slots. Index keeps the top `bits` bits of the 64-bit product, so bits 3 gives
// shift 61, mask 7 and 8 slots. Every slot starts as nullptr because an empty slot ends a probe.
MethodCache::Slots::Slots(unsigned bits)
    : shift(64 - bits), mask((std::size_t{1} << bits) - 1), at(new std::atomic<CachedMethod*>[mask + 1]) {
  for (std::size_t i = 0; i <= mask; ++i) at[i].store(nullptr, std::memory_order_relaxed);
}

const Imp& MethodCache::store(SelId sel, Imp imp, std::uint64_t current) {
  Slots* slots = tables_.empty() ? nullptr : tables_.back().get();
  if (slots != nullptr) {
    // Looks for an existing entry for `sel` in the current table before adding one.
    for (std::size_t i = slots->index(sel);; i = (i + 1) & slots->mask) {
      CachedMethod* entry = slots->at[i].load(std::memory_order_relaxed);
      if (entry == nullptr) break;
      if (entry->sel != sel) continue;
      // Same Imp as before: the entry is only restamped with the new generation, and nothing is
      // allocated.
      if (entry->imp == imp) {
        entry->generation.store(current, std::memory_order_release);
        return entry->imp;
      }
      // A different Imp gets a new entry in the same slot, so used_ does not change. The old entry
      // stays in entries_ for senders that may still be running its Imp.
      CachedMethod& fresh = entries_.emplace_back(sel, std::move(imp), current);
      slots->at[i].store(&fresh, std::memory_order_release);
      return fresh.imp;
    }
  }
  // Grows when one more entry would fill more than half the slots. With 8 slots and used_ 4,
  // (4+1)*2 = 10 > 8, so the table grows from 8 to 16 slots (bits 65-61 = 4).
  if (slots == nullptr || (used_ + 1) * 2 > slots->mask + 1) {
    const unsigned bits = slots == nullptr ? 3 : 65 - slots->shift;
    auto grown = std::make_unique<Slots>(bits);
    // Relaxed stores are enough here because `grown` is not visible to readers until slots_ is
    // published with release.
    for (std::size_t k = 0; slots != nullptr && k <= slots->mask; ++k) {
      CachedMethod* entry = slots->at[k].load(std::memory_order_relaxed);
      if (entry == nullptr) continue;
      std::size_t i = grown->index(entry->sel);
      while (grown->at[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & grown->mask;
      grown->at[i].store(entry, std::memory_order_relaxed);
    }
    slots = grown.get();
    // The old table stays in tables_ because a lock-free reader may still be probing it.
    tables_.push_back(std::move(grown));
    slots_.store(slots, std::memory_order_release);
  }
  // entries_ is a deque, so emplace_back never moves earlier entries, and the returned references
  // and slot pointers stay valid.
  CachedMethod& fresh = entries_.emplace_back(sel, std::move(imp), current);
  std::size_t i = slots->index(sel);
  while (slots->at[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & slots->mask;
  // Release store: a reader's acquire load then sees a fully constructed entry.
  slots->at[i].store(&fresh, std::memory_order_release);
  ++used_;
  return fresh.imp;
}

}  // namespace platform::rt::detail
