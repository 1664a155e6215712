// QueueBound: the value is reached on its bound queue (and on any thread
// while unbound); a debug build ends the process on a read or write off the
// bound queue.
#include <string>
#include <thread>

#include "platform/dispatch/queue_bound.h"
#include "tests/platform/dispatch/fixture.h"

namespace platform::dispatch::test {
namespace {

using QueueBoundTest = DispatchTest;

TEST_F(QueueBoundTest, ValueIsReadAndWrittenOnItsQueue) {
  const auto queue = Queue::serial("com.test.bound.owner");
  QueueBound<std::string> bound(queue, "first");
  std::string seen;
  queue.sync([&] {
    seen = bound.get();
    bound.get() = "second";
  });
  EXPECT_EQ(seen, "first");
  const QueueBound<std::string>& constBound = bound;
  queue.sync([&] { seen = constBound.get(); });
  EXPECT_EQ(seen, "second");
  EXPECT_FALSE(bound.checker().is_current());
  queue.sync([&] { EXPECT_TRUE(bound.checker().is_current()); });
}

TEST_F(QueueBoundTest, UnboundPassesEveryThreadAndBindMovesIt) {
  QueueBound<int> bound;
  bound.get() = 1;
  std::thread([&] { ++bound.get(); }).join();
  EXPECT_EQ(bound.get(), 2);
  const auto queue = Queue::serial("com.test.bound.later");
  bound.bind(queue);
  int seen = 0;
  queue.sync([&] { seen = bound.get(); });
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(bound.checker().is_current());
}

#ifndef NDEBUG
TEST_F(QueueBoundTest, AccessOffTheQueueEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Read off the queue, from the test's thread and from another queue.
  EXPECT_DEATH(
      {
        const QueueBound<int> bound(Queue::serial("com.test.bound.read"), 7);
        static_cast<void>(bound.get());
      },
      "called off the queue its object belongs to");
  EXPECT_DEATH(
      {
        QueueBound<int> bound(Queue::serial("com.test.bound.write"));
        Queue::serial("com.test.bound.elsewhere").sync([&] { bound.get() = 1; });
      },
      "called off the queue its object belongs to");
}
#endif

}  // namespace
}  // namespace platform::dispatch::test
