// QueueChecker: whether the caller runs on the bound queue (a serial queue, a
// queue that targets it, the main queue, an operation queue, unbound), the
// caller's queue named for a report, and the debug forms DCHECK_ON_QUEUE and
// DCHECK_NOT_ON_QUEUE, which end the process on the wrong side of the queue.
#include <optional>
#include <string>
#include <thread>

#include "platform/dispatch/queue_checker.h"
#include "tests/platform/dispatch/fixture.h"

namespace platform::dispatch::test {
namespace {

using QueueCheckerTest = DispatchTest;

// What a checker answers on the calling thread.
struct Answer {
  // Result of is_current() on the asking thread.
  bool current = false;
  // Result of is_off_queue(); expectBound requires it to be the negation of current, while an
  // unbound checker answers true to both.
  bool off = false;
  // The asking thread's queue label; nullopt on a thread that runs no queue.
  std::optional<std::string> caller;
};

// All three answers are read on the calling thread, so it must be called from the place whose
// answer is wanted.
Answer ask(const QueueChecker& checker) { return {checker.is_current(), checker.is_off_queue(), checker.current_label()}; }

// A bound checker: off the queue exactly when not on it; the caller's queue
// named (nullopt: none).
void expectBound(const Answer& answer, bool current, const std::optional<std::string>& caller) {
  EXPECT_EQ(answer.current, current);
  EXPECT_EQ(answer.off, !current);
  EXPECT_EQ(answer.caller, caller);
}

// Runs `ask` on a plain thread that runs no queue.
Answer askOnPlainThread(const QueueChecker& checker) {
  Answer answer;
  // join() finishes before answer is returned, so the write made on the plain thread is seen here.
  std::thread([&] { answer = ask(checker); }).join();
  return answer;
}

TEST_F(QueueCheckerTest, DispatchQueueIsCurrentInItsBlocksAndInBlocksOfQueuesTargetingIt) {
  const auto owner = Queue::serial("com.test.checker.owner");
  // child targets owner, so owner counts as current in child's blocks while the caller's label is
  // child's.
  const auto child = Queue::serial("com.test.checker.child", owner);
  const auto other = Queue::serial("com.test.checker.other");
  const QueueChecker checker(owner);
  EXPECT_EQ(checker.label(), "com.test.checker.owner");

  Answer onOwner, onChild, onOther;
  owner.sync([&] { onOwner = ask(checker); });
  child.sync([&] { onChild = ask(checker); });
  other.sync([&] { onOther = ask(checker); });
  const Answer plain = askOnPlainThread(checker);

  expectBound(onOwner, true, "com.test.checker.owner");
  expectBound(onChild, true, "com.test.checker.child");
  expectBound(onOther, false, "com.test.checker.other");
  expectBound(plain, false, std::nullopt);
}

TEST_F(QueueCheckerTest, MainQueueIsCurrentOnTheMainThreadOnly) {
  const QueueChecker checker(Queue::main());
  const Answer main = ask(checker);
  EXPECT_TRUE(main.current);
  // On the main thread the caller's label is kMainQueueLabel.
  EXPECT_EQ(main.caller, kMainQueueLabel);
  EXPECT_FALSE(askOnPlainThread(checker).current);
  Answer onSerial;
  Queue::serial("com.test.checker.serial").sync([&] { onSerial = ask(checker); });
  EXPECT_FALSE(onSerial.current);
}

TEST_F(QueueCheckerTest, OperationQueueIsCurrentWhileOneOfItsOperationsRuns) {
  OperationQueue owner("com.test.checker.operations");
  OperationQueue other("com.test.checker.other-operations");
  // Bound to an operation queue: current only while one of owner's operations runs.
  const QueueChecker checker(&owner);
  EXPECT_EQ(checker.label(), "com.test.checker.operations");

  Answer onOwner, onOther;
  owner.add([&] { onOwner = ask(checker); });
  other.add([&] { onOther = ask(checker); });
  owner.wait_until_all_finished();
  other.wait_until_all_finished();
  // The main thread outside any operation counts as the main operation queue's.
  const Answer main = ask(checker);
  const Answer plain = askOnPlainThread(checker);

  expectBound(onOwner, true, "com.test.checker.operations");
  expectBound(onOther, false, "com.test.checker.other-operations");
  // On the main thread outside any operation, the caller is named after the main operation queue.
  expectBound(main, false, OperationQueue::main().name());
  expectBound(plain, false, std::nullopt);
}

TEST_F(QueueCheckerTest, UnboundCheckerPassesEveryThreadBothWays) {
  // An unbound checker has an empty label, and both checks pass on any thread.
  const QueueChecker checker;
  EXPECT_EQ(checker.label(), "");
  Answer onQueue;
  Queue::serial("com.test.checker.any").sync([&] { onQueue = ask(checker); });
  // The main thread, a serial queue's block and a plain thread all answer the same way.
  for (const Answer& answer : {ask(checker), onQueue, askOnPlainThread(checker)}) {
    EXPECT_TRUE(answer.current);
    EXPECT_TRUE(answer.off);
    EXPECT_EQ(answer.caller, std::nullopt);
  }
}

TEST_F(QueueCheckerTest, BindMovesTheCheckerToAnotherQueue) {
  const auto first = Queue::serial("com.test.checker.first");
  OperationQueue operations("com.test.checker.bound-operations");
  QueueChecker checker(first);
  // bind replaces the binding, so first no longer counts as current.
  checker.bind(&operations);
  bool onFirst = true, onOperations = false;
  first.sync([&] { onFirst = checker.is_current(); });
  operations.add([&] { onOperations = checker.is_current(); });
  operations.wait_until_all_finished();
  EXPECT_FALSE(onFirst);
  EXPECT_TRUE(onOperations);

  // Binding back to first also brings back its label.
  checker.bind(first);
  first.sync([&] { onFirst = checker.is_current(); });
  EXPECT_TRUE(onFirst);
  EXPECT_EQ(checker.label(), "com.test.checker.first");
}

#ifndef NDEBUG
TEST_F(QueueCheckerTest, DebugFormsPassOnTheRightSideOfTheQueue) {
  const auto queue = Queue::serial("com.test.checker.debug");
  const QueueChecker checker(queue);
  const QueueChecker unbound;
  bool ran = false;
  queue.sync([&] {
    DCHECK_ON_QUEUE(checker);
    // An unbound checker passes both debug forms on the same thread.
    DCHECK_ON_QUEUE(unbound);
    DCHECK_NOT_ON_QUEUE(unbound);
    ran = true;
  });
  DCHECK_NOT_ON_QUEUE(checker);
  // A temporary checker bound to the queue is checked off the queue, so it passes.
  DCHECK_NOT_ON_QUEUE(QueueChecker(queue));
  EXPECT_TRUE(ran);
}

TEST_F(QueueCheckerTest, DebugFormsEndTheProcessOnTheWrongSide) {
  // The "threadsafe" style runs each death check in a fresh process, since the pool has started
  // threads in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // DCHECK_NOT_ON_QUEUE fails inside a block of the queue it names.
  EXPECT_DEATH(
      {
        const auto queue = Queue::serial("com.test.checker.waits");
        const QueueChecker checker(queue);
        queue.sync([&] { DCHECK_NOT_ON_QUEUE(checker); });
      },
      "called on the queue it waits for");
  EXPECT_DEATH(
      {
        const QueueChecker checker(Queue::serial("com.test.checker.owns"));
        DCHECK_ON_QUEUE(checker);
      },
      "called off the queue its object belongs to");
  // A dispatch queue's block does not count as being on a checker bound to an operation queue.
  EXPECT_DEATH(
      {
        OperationQueue operations("com.test.checker.owns-operations");
        const QueueChecker checker(&operations);
        Queue::serial("com.test.checker.elsewhere").sync([&] { DCHECK_ON_QUEUE(checker); });
      },
      "called off the queue its object belongs to");
}
#endif

}  // namespace
}  // namespace platform::dispatch::test
