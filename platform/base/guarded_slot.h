#pragma once
// GuardedSlot<T>: one process-wide value behind a lock of its own, never
// destroyed. The value is set and copied out under the slot's
// platform::Mutex; update() runs a function on it under that lock, for a
// value made on first use or changed in place. The slot's destructor does
// nothing (the mutex and the value live in raw storage), so a slot declared
// as a function-local static is made on first use and stays usable by a
// thread still running while the exit handlers run:
//
//   platform::GuardedSlot<std::shared_ptr<Logger>>& logger_slot() {
//     static platform::GuardedSlot<std::shared_ptr<Logger>> slot;
//     return slot;
//   }
//
// Header only, over thread_safety.h.
//
// Threads: any thread. Every call holds the lock for its length; a value
// replaced by set() or exchange() is let go after the lock is released. The
// function given to update() runs under the lock: it must not use the same
// slot again.
#include <new>
#include <type_traits>
#include <utility>

#include "platform/base/thread_safety.h"

namespace platform {

template <class T>
class GuardedSlot {
 public:
  // The value is made from `args` (value-initialised without any).
  template <class... Args>
  explicit GuardedSlot(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<GuardedSlot>, "a slot is never destroyed");
    ::new (static_cast<void*>(storage_)) State(std::forward<Args>(args)...);
  }
  ~GuardedSlot() = default;
  GuardedSlot(const GuardedSlot&) = delete;
  GuardedSlot& operator=(const GuardedSlot&) = delete;

  // A copy of the value.
  T get() const {
    State& s = state();
    MutexLock lock(s.mutex);
    return s.value;
  }

  // Replaces the value; the former one is let go outside the lock.
  void set(T value) { (void)exchange(std::move(value)); }

  // Replaces the value and hands back the former one.
  T exchange(T value) {
    State& s = state();
    MutexLock lock(s.mutex);
    T former = std::move(s.value);
    s.value = std::move(value);
    return former;
  }

  // fn(T&) under the lock; what it returns.
  template <class F>
  decltype(auto) update(F&& fn) {
    State& s = state();
    MutexLock lock(s.mutex);
    return std::forward<F>(fn)(s.value);
  }

 private:
  struct State {
    template <class... Args>
    explicit State(Args&&... args) : value(std::forward<Args>(args)...) {}
    Mutex mutex;
    T value GUARDED_BY(mutex);
  };

  State& state() const { return *std::launder(reinterpret_cast<State*>(storage_)); }

  alignas(State) mutable unsigned char storage_[sizeof(State)];
};

}  // namespace platform
