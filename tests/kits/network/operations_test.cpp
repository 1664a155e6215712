// FABAsyncOperation and FABCompoundOperation on real operation queues.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kits/network/async_operation.h"

namespace kits_test {
namespace {

using kits::FABAsyncOperation;
using kits::FABCompoundOperation;
namespace fd = platform::foundation;
namespace dispatch = platform::dispatch;

// Finishes from main() with the error it was given (none by default).
class OperationsTestOperation : public FABAsyncOperation {
 public:
  // The stored error is handed to finishWithError from main, so each test chooses success or
  // failure at construction.
  explicit OperationsTestOperation(std::optional<fd::Error> result = std::nullopt) : result_(std::move(result)) {}
  std::string className() const override { return "OperationsTestOperation"; }
  void main() override {
    // The flag is atomic because main runs on a queue thread while the test reads it.
    ran = true;
    finishWithError(result_);
  }
  std::atomic<bool> ran{false};

 private:
  std::optional<fd::Error> result_;
};

// Collects a completion's result in a promise. The promise and counter sit behind shared_ptrs so
// the returned lambda can hold them. Only the first call sets the value, which avoids a second
// set_value, and calls tells how many times the completion fired.
struct OperationsOutcome {
  std::shared_ptr<std::promise<std::optional<fd::Error>>> promise =
      std::make_shared<std::promise<std::optional<fd::Error>>>();
  std::future<std::optional<fd::Error>> future = promise->get_future();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  FABAsyncOperation::Completion completion() {
    return [p = promise, c = calls](std::optional<fd::Error> error) {
      if (c->fetch_add(1) == 0) p->set_value(std::move(error));
    };
  }
  std::optional<fd::Error> get() {
    // Records a failure if nothing arrives within 60 s; future.get then blocks for the value.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
};

// The lock name is built from className(), so a subclass's override changes it. Before start, the
// operation is concurrent and asynchronous, and neither executing nor finished.
TEST(KitsAsyncOperationTest, LockIsNamedAfterTheClassAndFlagsStartClear) {
  OperationsTestOperation operation;
  EXPECT_EQ(operation.lockName(), "com.vidudur.OperationsTestOperation-lock");
  EXPECT_EQ(FABAsyncOperation().lockName(), "com.vidudur.FABAsyncOperation-lock");
  EXPECT_TRUE(operation.isConcurrent());
  EXPECT_TRUE(operation.is_asynchronous());
  EXPECT_FALSE(operation.isExecuting());
  EXPECT_FALSE(operation.isFinished());
}

// Cancelled before it is queued: the queue finishes it without calling main and without firing its
// async completion.
TEST(KitsAsyncOperationTest, CancelledBeforeStartFinishesWithoutMainOrCompletion) {
  auto operation = std::make_shared<OperationsTestOperation>();
  std::atomic<int> completions{0};
  operation->setAsyncCompletion([&](std::optional<fd::Error>) { ++completions; });
  operation->cancel();
  dispatch::OperationQueue queue("kits.test.cancelled");
  queue.add(operation);
  queue.wait_until_all_finished();
  EXPECT_FALSE(operation->ran);
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(operation->isExecuting());
  // The kits flag and the queue-level is_finished agree.
  EXPECT_TRUE(operation->is_finished());
  EXPECT_EQ(completions, 0);
}

TEST(KitsAsyncOperationTest, NoticesGoExecutingThenFinishedAndTheQueueSeesThem) {
  // Held in main() until the test has looked at the executing state.
  class HeldOperation : public FABAsyncOperation {
   public:
    void main() override {
      started.set_value();
      release.get_future().wait();
      finishWithError(std::nullopt);
    }
    std::promise<void> started, release;
  };
  auto operation = std::make_shared<HeldOperation>();
  std::mutex mutex;
  std::vector<std::string> notices;
  // The observer runs on the queue thread, hence the mutex. Each notice records the flag's value
  // at that moment.
  operation->setChangeObserver([&](std::string_view key, bool did) {
    std::lock_guard lock(mutex);
    notices.push_back(std::string(did ? "did " : "will ") + std::string(key) + "=" +
                      (key == "isExecuting" ? std::to_string(operation->isExecuting())
                                            : std::to_string(operation->isFinished())));
  });
  std::atomic<int> completions{0};
  operation->setAsyncCompletion([&](std::optional<fd::Error> error) {
    EXPECT_FALSE(error);
    ++completions;
  });
  dispatch::OperationQueue queue("kits.test.notices");
  queue.add(operation);
  // Waiting on started ensures main is running when the executing state is checked.
  operation->started.get_future().wait();
  EXPECT_TRUE(operation->isExecuting());
  EXPECT_TRUE(operation->is_executing());
  // The queue still counts the operation while it executes.
  EXPECT_EQ(queue.operation_count(), 1u);
  operation->release.set_value();
  queue.wait_until_all_finished();
  EXPECT_TRUE(operation->is_finished());
  EXPECT_FALSE(operation->is_executing());
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(queue.operation_count(), 0u);
  std::lock_guard lock(mutex);
  // Each change comes as a will/did pair. Executing goes 0 to 1 at start; at the end executing
  // drops back to 0 before finished goes 0 to 1.
  EXPECT_EQ(notices, (std::vector<std::string>{"will isExecuting=0", "did isExecuting=1", "will isExecuting=1",
                                               "did isExecuting=0", "will isFinished=0", "did isFinished=1"}));
}

// The compound error has code -3 and carries exactly the one failure in its underlying-errors
// array. completedOperations is 2 although three ran, so the failing one is not counted.
TEST(KitsCompoundOperationTest, OneFailingOfThreeFinishesOnceWithThatErrorUnderCode3) {
  const fd::Error failure("kits.test", 7);
  auto compound = std::make_shared<FABCompoundOperation>();
  std::vector<std::shared_ptr<OperationsTestOperation>> subs{std::make_shared<OperationsTestOperation>(),
                                                             std::make_shared<OperationsTestOperation>(failure),
                                                             std::make_shared<OperationsTestOperation>()};
  std::atomic<int> ownCompletions{0};
  // The sub-operation's own completion is set before setOperations. The compound adds its
  // reporting alongside it, so this completion still runs once.
  subs[0]->setAsyncCompletion([&](std::optional<fd::Error>) { ++ownCompletions; });
  compound->setOperations({subs.begin(), subs.end()});
  OperationsOutcome outcome;
  compound->setAsyncCompletion(outcome.completion());
  dispatch::OperationQueue queue("kits.test.compound");
  queue.add(compound);
  const auto error = outcome.get();
  queue.wait_until_all_finished();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.vidudur.FABCompoundOperation.error");
  EXPECT_EQ(error->code, -3);
  const auto* underlying = error->user_info.get(kits::kFABCompoundOperationUnderlyingErrorsKey).array();
  ASSERT_TRUE(underlying);
  ASSERT_EQ(underlying->size(), 1u);
  const auto held = (*underlying)[0].object<fd::Error>();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, failure);
  EXPECT_EQ(*outcome.calls, 1);
  EXPECT_EQ(ownCompletions, 1);  // the sub-operation's own completion still ran
  EXPECT_EQ(compound->completedOperations(), 2u);
  EXPECT_TRUE(compound->isFinished());
}

// The compound's completion runs on its counting queue; reading its own
// counts there answers at once (a synchronous call onto that queue would
// never return).
TEST(KitsCompoundOperationTest, ItsCompletionMayReadItsOwnErrorsAndCount) {
  const fd::Error failure("kits.test", 9);
  auto compound = std::make_shared<FABCompoundOperation>();
  compound->setOperations({std::make_shared<OperationsTestOperation>(), std::make_shared<OperationsTestOperation>(failure),
                           std::make_shared<OperationsTestOperation>()});
  std::promise<std::pair<std::uint64_t, std::vector<fd::Error>>> seen;
  auto future = seen.get_future();
  // A weak pointer keeps the completion from holding the compound alive.
  std::weak_ptr<FABCompoundOperation> weak = compound;
  compound->setAsyncCompletion([weak, &seen](std::optional<fd::Error>) {
    auto self = weak.lock();
    // The values read inside the completion must match those read after the queue drains.
    if (self) seen.set_value({self->completedOperations(), self->errors()});
  });
  dispatch::OperationQueue queue("kits.test.compound-reads");
  queue.add(compound);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [count, errors] = future.get();
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(errors, std::vector<fd::Error>{failure});
  queue.wait_until_all_finished();
  EXPECT_EQ(compound->errors(), std::vector<fd::Error>{failure});
}

TEST(KitsCompoundOperationTest, AllSucceedingFinishesWithoutError) {
  auto compound = std::make_shared<FABCompoundOperation>();
  compound->setOperations({std::make_shared<OperationsTestOperation>(), std::make_shared<OperationsTestOperation>()});
  OperationsOutcome outcome;
  compound->setAsyncCompletion(outcome.completion());
  dispatch::OperationQueue queue("kits.test.compound-ok");
  queue.add(compound);
  EXPECT_FALSE(outcome.get());
  queue.wait_until_all_finished();
  EXPECT_EQ(*outcome.calls, 1);
}

// With no sub-operations the compound finishes at once, with no error.
TEST(KitsCompoundOperationTest, EmptyListFinishesAtOnceWithoutError) {
  auto compound = std::make_shared<FABCompoundOperation>();
  OperationsOutcome outcome;
  compound->setAsyncCompletion(outcome.completion());
  dispatch::OperationQueue queue("kits.test.compound-empty");
  queue.add(compound);
  EXPECT_FALSE(outcome.get());
  queue.wait_until_all_finished();
  EXPECT_TRUE(compound->is_finished());
}

// The compound is cancelled before it is added to any queue. Its completion still fires once with
// -2 and the description "<name> cancelled".
TEST(KitsCompoundOperationTest, CancellingANeverStartedCompoundReportsCode2WithItsName) {
  auto compound = std::make_shared<FABCompoundOperation>();
  compound->name = "upload-batch";
  auto first = std::make_shared<OperationsTestOperation>();
  auto second = std::make_shared<OperationsTestOperation>();
  compound->setOperations({first, second});
  OperationsOutcome outcome;
  compound->setAsyncCompletion(outcome.completion());
  compound->cancel();
  const auto error = outcome.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.vidudur.FABCompoundOperation.error");
  EXPECT_EQ(error->code, -2);
  EXPECT_EQ(error->localized_description(), "upload-batch cancelled");
  // compoundQueue is the compound's own queue for its sub-operations. Draining it lets both
  // settle: neither ran, and both ended finished.
  compound->compoundQueue().wait_until_all_finished();
  EXPECT_FALSE(first->ran);
  EXPECT_FALSE(second->ran);
  EXPECT_TRUE(first->is_finished());
  EXPECT_EQ(*outcome.calls, 1);
  EXPECT_TRUE(compound->isFinished());
}

// Cancelling while a sub-operation runs passes the cancel down to it. The completion fires once
// with -2, even though the sub later finishes normally.
TEST(KitsCompoundOperationTest, CancellingARunningCompoundReportsCode2Once) {
  // A sub-operation that runs until the test lets it finish.
  class HeldSubOperation : public FABAsyncOperation {
   public:
    void main() override {
      started.set_value();
      release.get_future().wait();
      finishWithError(std::nullopt);
    }
    std::promise<void> started, release;
  };
  auto held = std::make_shared<HeldSubOperation>();
  auto compound = std::make_shared<FABCompoundOperation>();
  compound->name = "running";
  compound->setOperations({held});
  OperationsOutcome outcome;
  compound->setAsyncCompletion(outcome.completion());
  dispatch::OperationQueue queue("kits.test.compound-running");
  queue.add(compound);
  held->started.get_future().wait();
  compound->cancel();
  const auto error = outcome.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -2);
  EXPECT_EQ(error->localized_description(), "running cancelled");
  EXPECT_TRUE(held->is_cancelled());
  // The sub is released only after the checks. Its later finish must not produce a second
  // completion call.
  held->release.set_value();
  compound->compoundQueue().wait_until_all_finished();
  queue.wait_until_all_finished();
  EXPECT_EQ(*outcome.calls, 1);
  EXPECT_TRUE(compound->is_finished());
}

// The compound holds its sub, but the completions injected into the sub do not hold the compound.
// The compound is therefore destroyed at the end of the block.
TEST(KitsCompoundOperationTest, SubOperationsDoNotKeepTheCompoundAlive) {
  auto sub = std::make_shared<OperationsTestOperation>();
  std::weak_ptr<FABCompoundOperation> weak;
  {
    auto compound = std::make_shared<FABCompoundOperation>();
    compound->setOperations({sub});
    compound->injectCompoundAsyncCompletionInOperation(*sub);
    compound->injectCompoundSyncCompletionInOperation(*sub);
    weak = compound;
  }
  EXPECT_TRUE(weak.expired());
  // The wrapped completions find nothing to report to.
  sub->start();
  EXPECT_TRUE(sub->ran);
  EXPECT_TRUE(sub->is_finished());
}

}  // namespace
}  // namespace kits_test
