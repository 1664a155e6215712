#pragma once
// The baton of a transfer engine: whoever holds it drives the engine's curl
// multi handle, and the state of the engine's transfers and of its sessions'
// connections is guarded by it (GUARDED_BY(baton), REQUIRES(baton)). It
// passes between the engine's threads (the driver, a thread delivering
// completions, the standby): the thread that takes it puts it down.
//
// curl and OpenSSL call back into a transfer from inside the calls its
// holder makes; such a callback says so with assert_held(), which also checks
// it in debug builds.
#include <atomic>
#include <cassert>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/base/thread_safety.h"

namespace platform::net::detail {

class CAPABILITY("baton") Baton {
 public:
  Baton() = default;
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  void take() ACQUIRE() {
    m_.lock();
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_take() TRY_ACQUIRE(true) {
    if (!m_.try_lock()) return false;
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void put_down() RELEASE() {
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  // Takes the baton for the rest of the process (at exit), waiting at most
  // until `deadline`: no thread puts it down again, so the analysis has no
  // hold to follow. False when another thread kept it past the deadline.
  // (Polled: a timed lock is a call the thread sanitizer does not follow.)
  template <class TimePoint>
  bool keep_until(TimePoint deadline) {
    while (!m_.try_lock()) {
      if (TimePoint::clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  // This thread holds the baton.
  bool held_here() const { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Tells the analysis this thread holds the baton: a callback that curl or
  // OpenSSL makes from inside the holder's call. Checked in debug builds.
  void assert_held() const ASSERT_CAPABILITY(this) { assert(held_here()); }

 private:
  std::mutex m_;  // plain: the Baton itself is the capability the analysis follows
  std::atomic<std::thread::id> holder_{};
};

}  // namespace platform::net::detail
