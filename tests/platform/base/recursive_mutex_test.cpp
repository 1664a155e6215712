// RecursiveMutex: the thread holding it may take it again (a callee that
// takes the lock its caller holds); another thread gets it only once every
// take is undone.
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/thread_safety.h"

namespace platform {
namespace {

// State behind a recursive lock whose public steps call each other.
class RecursiveCounter {
 public:
  void add() {
    RecursiveMutexLock lock(mutex_);
    ++count_;
  }
  // Adds twice through add(), which takes the lock again.
  void add_twice() {
    RecursiveMutexLock lock(mutex_);
    add();
    add();
  }
  int count() {
    RecursiveMutexLock lock(mutex_);
    return count_;
  }
  RecursiveMutex& mutex() { return mutex_; }

 private:
  RecursiveMutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

bool taken_elsewhere(RecursiveMutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  return taken;
}

TEST(RecursiveMutexTest, HolderTakesItAgainOthersWaitForTheLastRelease) {
  RecursiveCounter counter;
  counter.add_twice();
  EXPECT_EQ(counter.count(), 2);

  RecursiveMutex& mutex = counter.mutex();
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());  // the holder again
  EXPECT_FALSE(taken_elsewhere(mutex));
  mutex.unlock();
  EXPECT_FALSE(taken_elsewhere(mutex));  // still held once
  mutex.unlock();
  EXPECT_TRUE(taken_elsewhere(mutex));
}

}  // namespace
}  // namespace platform
