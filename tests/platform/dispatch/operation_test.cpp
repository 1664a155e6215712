// Operation queues: order, dependencies, suspension, asynchronous operations,
// completion blocks, cancellation, the concurrency limit, the main queue, and
// operations run in a row or on the caller.
#include <atomic>

#include "tests/platform/dispatch/fixture.h"

namespace platform::dispatch::test {
namespace {

using OperationTest = DispatchTest;

// An asynchronous operation in the kits' style: start() begins the work and
// returns; the work reports its end later through set_executing/set_finished.
class AsyncOperation : public Operation {
 public:
  // Keeps a raw pointer to the caller's log, so the log must outlive every call to start() and
  // finish() on this operation.
  explicit AsyncOperation(Log<std::string>* log) : log_(log) {}
  bool is_asynchronous() const override { return true; }
  // An operation cancelled before the queue starts it is marked finished at once and logs nothing,
  // so its dependents and waiters are released without the work running.
  void start() override {
    if (is_cancelled()) {
      set_finished(true);
      return;
    }
    // Marks the operation executing and returns while it is still unfinished; the queue's slot
    // stays taken until finish() runs, as the late-finishing test checks through operation_count.
    set_executing(true);
    log_->add("async started");
  }
  // The log entry is written before finished is set, so a dependent released by finishing always
  // logs after "async finished".
  void finish() {
    log_->add("async finished");
    set_executing(false);
    set_finished(true);
  }

 private:
  Log<std::string>* log_;
};

TEST_F(OperationTest, SerialOperationQueueKeepsOrder) {
  OperationQueue q("com.test.ops");
  q.set_max_concurrent(1);
  Log<int> log;
  // inside counts the blocks currently in their body; a block that enters while another is inside
  // counts one overlap, which a one-slot queue must never produce.
  std::atomic<int> inside{0}, overlaps{0};
  for (int i = 0; i < 100; ++i) {
    // i is captured by value, so each block logs its own index; 100 blocks added in order must log
    // 0 to 99.
    q.add([&, i] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      log.add(i);
      inside.fetch_sub(1);
    });
  }
  q.wait_until_all_finished();
  auto items = log.items();
  ASSERT_EQ(items.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(items[i], i);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(q.operation_count(), 0u);
}

// Operations of a serial queue that follow each other may run in a row on
// one pool thread; each still sees its queue and its own quality of service,
// and one that suspends the queue holds the ready ones behind it.
TEST_F(OperationTest, OperationsRunInARowKeepTheirQueueQosAndSuspension) {
  OperationQueue q("com.test.row");
  q.set_max_concurrent(1);
  Semaphore go(0);
  Log<std::string> log;
  // The first operation blocks on go, so a, b, c, the suspending block and d are all queued before
  // any of them can start, which lets them run back to back.
  q.add([&] { go.wait(); });  // holds the slot while the rest is queued behind it
  auto labelled = [&](const std::string& name, Qos qos) {
    // Each operation logs whether OperationQueue::current() is q, and the dispatch label seen
    // there; the test expects the label of the global queue of that operation's own quality of
    // service.
    auto op = std::make_shared<BlockOperation>([&log, &q, name] {
      log.add(name + (OperationQueue::current() == &q ? " on q: " : " elsewhere: ") + Queue::current_label());
    });
    op->quality_of_service = qos;
    return op;
  };
  q.add(labelled("a", Qos::utility));
  q.add(labelled("b", Qos::utility));
  q.add(labelled("c", Qos::background));
  // Suspends q from inside one of its operations; d is already ready behind it and must not start
  // until the queue is resumed.
  q.add([&] {
    q.set_suspended(true);
    log.add("suspended");
  });
  q.add(labelled("d", Qos::background));
  go.signal();
  wait_until_idle();
  const std::string utility = Queue::global(Qos::utility).label();
  const std::string background = Queue::global(Qos::background).label();
  EXPECT_EQ(log.items(), (std::vector<std::string>{"a on q: " + utility, "b on q: " + utility,
                                                   "c on q: " + background, "suspended"}));
  // Only d is left: suspended operations still count.
  EXPECT_EQ(q.operation_count(), 1u);
  q.set_suspended(false);
  q.wait_until_all_finished();
  EXPECT_EQ(log.items().back(), "d on q: " + background);
}

TEST_F(OperationTest, DependenciesOrderOperations) {
  OperationQueue q;
  Log<std::string> log;
  auto a = std::make_shared<BlockOperation>([&] { log.add("a"); });
  auto b = std::make_shared<BlockOperation>([&] { log.add("b"); });
  auto c = std::make_shared<BlockOperation>([&] { log.add("c"); });
  // The chain is a, then b, then c; they are added in reverse, so only the dependencies can
  // produce the order a, b, c.
  c->add_dependency(b);
  b->add_dependency(a);
  // c is not ready while b is unfinished.
  EXPECT_FALSE(c->is_ready());
  // The second argument makes add_all wait for all three, so the log can be checked at once.
  q.add_all({c, b, a}, true);
  EXPECT_EQ(log.items(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(a->is_finished() && b->is_finished() && c->is_finished());
  EXPECT_FALSE(c->is_executing());
}

TEST_F(OperationTest, SuspendedQueueHoldsWorkUntilResumed) {
  OperationQueue q("analytics entry");
  q.set_max_concurrent(1);
  q.set_suspended(true);  // created suspended, as the analytics entry's queue
  EXPECT_TRUE(q.is_suspended());
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) q.add([&] { ran.fetch_add(1); });
  wait_until_idle();
  EXPECT_EQ(ran.load(), 0);
  // The three suspended blocks stay queued and counted until resume.
  EXPECT_EQ(q.operation_count(), 3u);
  q.set_suspended(false);
  q.wait_until_all_finished();
  EXPECT_EQ(ran.load(), 3);
}

TEST_F(OperationTest, AsynchronousOperationFinishingLateHoldsItsDependents) {
  OperationQueue q;
  q.set_max_concurrent(1);
  Log<std::string> log;
  auto async_op = std::make_shared<AsyncOperation>(&log);
  auto dependent = std::make_shared<BlockOperation>([&] { log.add("dependent"); });
  // dependent waits on async_op even after async_op's start() has returned.
  dependent->add_dependency(async_op);
  q.add(async_op);
  q.add(dependent);
  wait_until_idle();
  // Only start() ran: the dependent is held because async_op is executing but not finished.
  EXPECT_EQ(log.items(), (std::vector<std::string>{"async started"}));
  EXPECT_TRUE(async_op->is_executing());
  EXPECT_FALSE(async_op->is_finished());
  EXPECT_EQ(q.operation_count(), 2u);  // start() returned, the slot is still taken
  // finish() frees the slot and releases the dependent, which then logs last.
  async_op->finish();
  q.wait_until_all_finished();
  EXPECT_EQ(log.items(), (std::vector<std::string>{"async started", "async finished", "dependent"}));
}

TEST_F(OperationTest, AsynchronousOperationFinishedByAManualClockDeadline) {
  // With the manual clock installed, `after` deadlines fire only when the test advances it.
  auto clock = ManualClock::install();
  OperationQueue q;
  Log<std::string> log;
  auto async_op = std::make_shared<AsyncOperation>(&log);
  auto dependent = std::make_shared<BlockOperation>([&] { log.add("dependent"); });
  dependent->add_dependency(async_op);
  std::atomic<bool> completed{false};
  async_op->set_completion_block([&] { completed = true; });
  // dependent is added before async_op; its dependency, not the order of adding, makes it run
  // second.
  q.add(dependent);
  q.add(async_op);
  wait_until_idle();
  // async_op is captured by shared pointer, so it stays alive until the block runs 30 seconds
  // after the current manual time.
  Queue::global().after(30s, [async_op] { async_op->finish(); });
  // 29 seconds is one short of the deadline, so neither finish() nor the completion block has run
  // yet.
  clock->advance(29s);
  EXPECT_EQ(log.items(), (std::vector<std::string>{"async started"}));
  EXPECT_FALSE(completed.load());
  // The last second reaches the deadline and releases finish(); draining the queue then shows the
  // completion block ran and the dependent ran after "async finished".
  clock->advance(1s);
  q.wait_until_all_finished();
  EXPECT_TRUE(completed.load());
  EXPECT_EQ(log.items(), (std::vector<std::string>{"async started", "async finished", "dependent"}));
}

TEST_F(OperationTest, CompletionBlockRunsBeforeWaitersReturn) {
  OperationQueue q;
  std::atomic<bool> completed{false};
  auto op = std::make_shared<BlockOperation>([] {});
  op->set_completion_block([&] { completed = true; });
  q.add(op);
  // The test expects wait_until_finished to return only after the completion block has set
  // completed.
  op->wait_until_finished();
  EXPECT_TRUE(completed.load());
  EXPECT_TRUE(op->is_finished());
}

TEST_F(OperationTest, CancelAllFinishesOperationsWithoutRunningThem) {
  OperationQueue q;
  // Suspended, so none of the four can start before cancel_all marks them.
  q.set_suspended(true);
  std::atomic<int> ran{0}, completions{0};
  std::vector<std::shared_ptr<Operation>> ops;
  for (int i = 0; i < 4; ++i) {
    auto op = std::make_shared<BlockOperation>([&] { ran.fetch_add(1); });
    op->set_completion_block([&] { completions.fetch_add(1); });
    ops.push_back(op);
    q.add(op);
  }
  // After resume the cancelled operations finish without running their blocks, yet each completion
  // block runs: the test expects 0 runs and 4 completions.
  q.cancel_all();
  for (auto& op : ops) EXPECT_TRUE(op->is_cancelled());
  q.set_suspended(false);
  q.wait_until_all_finished();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(completions.load(), 4);
}

TEST_F(OperationTest, CancellingMakesAWaitingOperationReady) {
  OperationQueue q;
  Log<std::string> log;
  // blocker never finishes by itself here, so waiting stays held by its dependency until
  // cancelled.
  auto blocker = std::make_shared<AsyncOperation>(&log);
  auto waiting = std::make_shared<BlockOperation>([&] { log.add("ran"); });
  waiting->add_dependency(blocker);
  q.add(blocker);
  q.add(waiting);
  wait_until_idle();
  // Cancelling makes waiting ready despite the unfinished blocker, so it finishes without running,
  // and wait_until_finished returns before blocker is finished.
  waiting->cancel();
  waiting->wait_until_finished();
  EXPECT_TRUE(waiting->is_finished());
  blocker->finish();
  q.wait_until_all_finished();
  // "ran" is missing: the cancelled block never ran, even after its dependency finished.
  EXPECT_EQ(log.items(), (std::vector<std::string>{"async started", "async finished"}));
}

TEST_F(OperationTest, MaxConcurrentLimitsRunningOperations) {
  OperationQueue q;
  q.set_max_concurrent(2);
  std::atomic<int> inside{0}, peak{0};
  Semaphore go(0);
  for (int i = 0; i < 6; ++i) {
    // Each block raises inside, lifts peak to the highest count seen, then blocks on go, so
    // running blocks stay counted.
    q.add([&] {
      int now = inside.fetch_add(1) + 1;
      int p = peak.load();
      // compare_exchange_weak reloads p on failure, so the loop ends once peak is at least now,
      // even when several blocks race.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      go.wait();
      inside.fetch_sub(1);
    });
  }
  wait_until_idle();
  // With a limit of 2, exactly two blocks are inside and the other four are held.
  EXPECT_EQ(inside.load(), 2);
  // Six signals release all six blocks as they get a slot; peak must never exceed 2.
  for (int i = 0; i < 6; ++i) go.signal();
  q.wait_until_all_finished();
  EXPECT_EQ(peak.load(), 2);
}

TEST_F(OperationTest, CurrentQueueAndUnderlyingQueue) {
  OperationQueue q("named");
  // Operations run on the underlying serial queue, so the dispatch label is that queue's label
  // while OperationQueue::current() still reports q.
  q.set_underlying_queue(Queue::serial("com.test.underlying"));
  OperationQueue* seen = nullptr;
  std::string label;
  q.add([&] {
    seen = OperationQueue::current();
    label = Queue::current_label();
  });
  q.wait_until_all_finished();
  EXPECT_EQ(seen, &q);
  EXPECT_EQ(label, "com.test.underlying");
  EXPECT_EQ(q.name(), "named");
}

TEST_F(OperationTest, MainOperationQueueDrainsOnTheMainRunLoop) {
  OperationQueue* seen = nullptr;
  bool main_thread = false;
  OperationQueue::main().add([&] {
    seen = OperationQueue::current();
    main_thread = is_main_thread();
  });
  // The main operation queue runs only when the main run loop runs, so nothing has run when add
  // returns.
  EXPECT_EQ(seen, nullptr);
  // run_until runs the main loop until the predicate holds or 60 seconds pass; the test expects
  // true, meaning the predicate held.
  EXPECT_TRUE(RunLoop::main().run_until([&] { return seen != nullptr; }, 60s));
  EXPECT_EQ(seen, &OperationQueue::main());
  EXPECT_TRUE(main_thread);
  EXPECT_EQ(OperationQueue::current(), &OperationQueue::main());  // main thread, outside any operation
}

TEST_F(OperationTest, OperationsListsUnfinishedOperationsInOrder) {
  OperationQueue q;
  q.set_suspended(true);
  auto a = std::make_shared<BlockOperation>([] {});
  auto b = std::make_shared<BlockOperation>([] {});
  q.add(a);
  q.add(b);
  // operations() returns the unfinished operations in the order they were added; suspension keeps
  // both of them there.
  auto ops = q.operations();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], a);
  EXPECT_EQ(ops[1], b);
  q.set_suspended(false);
  q.wait_until_all_finished();
  EXPECT_TRUE(q.operations().empty());
}

TEST_F(OperationTest, QueueReleasedWhileItsOperationRuns) {
  Semaphore go(0), done(0);
  // op waits on go, so q is destroyed at the end of the inner scope while op is still queued or
  // running.
  auto op = std::make_shared<BlockOperation>([&] { go.wait(); });
  op->set_completion_block([&] { done.signal(); });
  {
    OperationQueue q("per task");
    q.add(op);
  }  // released at once, as the task delegates' per-task queues
  go.signal();
  // done is signalled only by the completion block, so this shows the operation finished after its
  // queue was destroyed.
  EXPECT_TRUE(done.wait());
}

// try_run_here runs the block as an operation of the queue on the calling
// thread, holding the queue's slot, so work added meanwhile waits behind it.
TEST_F(OperationTest, TryRunHereRunsOnTheCallerAsAnOperationOfTheQueue) {
  OperationQueue q("inline");
  q.set_max_concurrent(1);
  const pid_t caller = this_tid();
  Log<std::string> log;
  pid_t ran_on = 0;
  OperationQueue* seen = nullptr;
  std::string label;
  Semaphore added_ran(0);
  // try_run_here returns true when it ran the block; while it runs, the queue counts the block as
  // its one operation.
  bool ran = q.try_run_here([&] {
    ran_on = this_tid();
    seen = OperationQueue::current();
    label = Queue::current_label();
    EXPECT_EQ(q.operation_count(), 1u);
    // Added while the inline block holds the single slot, so it can start only after try_run_here
    // returns.
    q.add([&] {
      log.add("added");
      added_ran.signal();
    });
    wait_until_idle();  // the added operation cannot start: the slot is taken here
    log.add("inline");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(seen, &q);
  // With no underlying queue, the block sees the default-qos global queue's label.
  EXPECT_EQ(label, "platform.root.default-qos");
  EXPECT_EQ(OperationQueue::current(), is_main_thread() ? &OperationQueue::main() : nullptr);  // restored
  // Once try_run_here returns the slot is free, and the added operation runs on a pool thread.
  EXPECT_TRUE(added_ran.wait());
  q.wait_until_all_finished();
  EXPECT_EQ(log.items(), (std::vector<std::string>{"inline", "added"}));
}

// resume_here runs what a one-slot queue would start on the calling thread,
// in order; other queues resume as set_suspended(false).
TEST_F(OperationTest, ResumeHereRunsTheReadyOperationsOnTheCallerInOrder) {
  const pid_t caller = this_tid();
  {
    OperationQueue q("here");
    q.set_max_concurrent(1);
    q.set_suspended(true);
    Log<int> log;
    std::vector<pid_t> threads;  // touched by the operations, one at a time
    std::vector<OperationQueue*> queues;
    for (int i = 0; i < 3; ++i) {
      q.add([&, i] {
        threads.push_back(this_tid());
        queues.push_back(OperationQueue::current());
        log.add(i);
      });
    }
    // resume_here unsuspends q and runs its three ready operations on this thread, in order,
    // before returning.
    q.resume_here();
    EXPECT_EQ(log.items(), (std::vector<int>{0, 1, 2}));  // all ran before it returned
    EXPECT_EQ(threads, (std::vector<pid_t>(3, caller)));
    EXPECT_EQ(queues, (std::vector<OperationQueue*>(3, &q)));
    EXPECT_FALSE(q.is_suspended());
    EXPECT_EQ(q.operation_count(), 0u);
  }
  {
    // With a limit of 2, resume_here only resumes, so the operation runs on a pool thread and the
    // test must wait for it.
    OperationQueue wide("wide");
    wide.set_max_concurrent(2);
    wide.set_suspended(true);
    std::atomic<pid_t> ran_on{0};
    wide.add([&] { ran_on = this_tid(); });
    wide.resume_here();
    wide.wait_until_all_finished();
    EXPECT_NE(ran_on.load(), caller);
  }
}

// When the queue could not start the block at once, nothing runs.
TEST_F(OperationTest, TryRunHereRefusesWhenTheQueueWouldNotStartItAtOnce) {
  // Each case arranges a queue so that it would not start a new operation at once.
  struct Case {
    const char* name;
    std::function<void(OperationQueue&, Semaphore&)> arrange;
  };
  const std::vector<Case> cases = {
      {"suspended", [](OperationQueue& q, Semaphore&) { q.set_suspended(true); }},
      {"underlying queue", [](OperationQueue& q, Semaphore&) { q.set_underlying_queue(Queue::serial("com.test.under")); }},
      {"slot taken", [](OperationQueue& q, Semaphore& go) {
         // The first operation takes the single slot until go is signalled; the second is ready
         // but held by the limit.
         q.add([&go] { go.wait(); });
         q.add([] {});  // ready, held by the limit
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore go(0);
    {
      OperationQueue q;
      q.set_max_concurrent(1);
      c.arrange(q, go);
      // Lets the pool start what it will, so in the slot-taken case the first operation is running
      // when try_run_here is called.
      wait_until_idle();
      const auto before = q.operation_count();
      bool ran = false;
      // A refusal leaves the queue unchanged: the block did not run and the count is as before.
      EXPECT_FALSE(q.try_run_here([&] { ran = true; }));
      EXPECT_FALSE(ran);
      EXPECT_EQ(q.operation_count(), before);
      // Resuming, releasing go and draining leave each case's queue idle before it is destroyed.
      q.set_suspended(false);
      go.signal();
      q.wait_until_all_finished();
    }
  }
  // A dependency that has not finished does not hold the block back: the
  // queue would start it at once too.
  OperationQueue q;
  q.set_max_concurrent(1);
  auto later = std::make_shared<BlockOperation>([] {});
  auto waiting = std::make_shared<BlockOperation>([] {});
  // later is not yet added, so waiting is not ready and the single slot stays free.
  waiting->add_dependency(later);
  q.add(waiting);
  bool ran = false;
  // The free slot lets try_run_here run the block although waiting is queued.
  EXPECT_TRUE(q.try_run_here([&] { ran = true; }));
  EXPECT_TRUE(ran);
  // Adding later lets it run and then releases waiting, so the queue drains.
  q.add(later);
  q.wait_until_all_finished();
}

}  // namespace
}  // namespace platform::dispatch::test
