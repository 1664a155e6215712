// Dispatch queues: serial order and exclusion, sync behind earlier work and on
// the caller, after on the installed clock, suspension, concurrency, labels,
// targets, and the main queue on the main run loop.
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/kernel/queue_labels.h"
#include "tests/platform/dispatch/fixture.h"

namespace platform::dispatch::test {
namespace {

using QueueTest = DispatchTest;

TEST_F(QueueTest, SerialQueueRunsBlocksInOrder) {
  auto q = Queue::serial("com.test.fifo");
  Log<int> log;
  for (int i = 0; i < 1000; ++i) q.async([&log, i] { log.add(i); });
  // The empty sync runs after all 1000 queued blocks, so the log is complete when it returns.
  q.sync([] {});
  auto items = log.items();
  ASSERT_EQ(items.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(items[i], i);
}

TEST_F(QueueTest, SerialQueueRunsOneBlockAtATime) {
  auto q = Queue::serial("com.test.exclusive");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  Group g;
  for (int i = 0; i < 200; ++i) {
    // The group counts the 200 blocks; g.wait() returns true once each has finished.
    g.async(q, [&] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      inside.fetch_sub(1);
    });
  }
  EXPECT_TRUE(g.wait());
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(QueueTest, SyncWaitsBehindEarlierWork) {
  auto q = Queue::serial("com.test.sync");
  Semaphore gate(0);
  std::vector<int> order;  // touched only on q
  q.async([&] {
    gate.wait();
    order.push_back(1);
  });
  gate.signal();
  // sync queues behind the async block whether or not the gate is already open, giving 1 then 2.
  q.sync([&] { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(QueueTest, SyncPassesExceptionsToTheCaller) {
  auto q = Queue::serial("com.test.throw");
  // An exception thrown in the block comes out of sync on the caller.
  EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  int ran = 0;
  q.sync([&] { ran = 1; });  // the queue still works
  EXPECT_EQ(ran, 1);
}

TEST_F(QueueTest, SyncOnGlobalQueueRunsOnTheCallingThread) {
  pid_t caller = this_tid();
  pid_t ran_on = 0;
  std::string label;
  // A sync on a global queue runs on the calling thread under that global queue's label.
  Queue::global(Qos::utility).sync([&] {
    ran_on = this_tid();
    label = Queue::current_label();
  });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(label, "platform.root.utility-qos");
}

// An idle serial queue runs a sync block on the caller,
// holding the queue, so work queued meanwhile runs after it on the pool.
TEST_F(QueueTest, SyncOnAnIdleSerialQueueRunsOnTheCallerHoldingTheQueue) {
  auto q = Queue::serial("com.test.inline");
  const pid_t caller = this_tid();
  pid_t ran_on = 0;
  std::atomic<pid_t> queued_on{0};
  std::string label;
  bool current = false;
  Log<int> log;
  q.sync([&] {
    ran_on = this_tid();
    label = Queue::current_label();
    current = q.is_current();
    // Queued while this thread holds q, so it can start only after the sync block returns, and
    // then on a pool thread.
    q.async([&] {
      queued_on = this_tid();
      log.add(2);
    });
    wait_until_idle();  // the queued block cannot start: the queue is held here
    log.add(1);
  });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(label, "com.test.inline");
  EXPECT_TRUE(current);
  EXPECT_FALSE(q.is_current());
  q.sync([] {});  // behind the queued block
  EXPECT_EQ(log.items(), (std::vector<int>{1, 2}));
  EXPECT_NE(queued_on.load(), caller);
}

TEST_F(QueueTest, AfterZeroNeverRunsInline) {
  // The manual clock never moves unless advanced, so only the queue can keep the zero-delay block
  // from running inside after().
  ManualClock::install();
  auto q = Queue::serial("com.test.after0");
  Semaphore gate(0);
  q.async([&] { gate.wait(); });  // holds the queue: only an inline call could run the block now
  std::atomic<bool> ran{false};
  std::atomic<pid_t> ran_on{0};
  // The queue is held by the waiting block, so this block can only be queued.
  q.after(0s, [&] {
    ran_on = this_tid();
    ran = true;
  });
  EXPECT_FALSE(ran.load());  // not inline, even with a clock that never moves
  gate.signal();
  q.sync([] {});
  EXPECT_TRUE(ran.load());
  EXPECT_NE(ran_on.load(), this_tid());

  // From inside a block of the same queue: runs after the block returns.
  std::vector<int> order;  // touched only on q
  q.sync([&] {
    // Scheduled from inside q's own block, it runs after that block returns.
    q.after(0s, [&] { order.push_back(2); });
    order.push_back(1);
  });
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(QueueTest, AfterZeroOnMainQueueWaitsForTheRunLoop) {
  bool ran = false;
  // Main-queue work waits for the run loop; run_pending runs what is queued and returns.
  Queue::main().after(0s, [&] { ran = true; });
  EXPECT_FALSE(ran);
  RunLoop::main().run_pending();
  EXPECT_TRUE(ran);
}

TEST_F(QueueTest, AfterWaitsOnTheInstalledClock) {
  auto clock = ManualClock::install();
  const double start = clock->now_since_1970();
  auto q = Queue::serial("com.test.after");
  std::atomic<double> ran_at{0};
  q.after(450s, [&] { ran_at = Clock::current().now_since_1970(); });
  // 0.1 seconds short of the 450-second deadline.
  clock->advance(449.9s);
  EXPECT_EQ(ran_at.load(), 0.0);
  clock->advance(0.1s);  // advance returns once the released block ran
  // The block read the clock at its deadline: start plus 450.
  EXPECT_DOUBLE_EQ(ran_at.load(), start + 450.0);
}

TEST_F(QueueTest, AfterBlocksFireInDueOrder) {
  auto clock = ManualClock::install();
  const double start = clock->now_since_1970();
  auto q = Queue::concurrent("com.test.due");  // order must come from the deadlines, not the queue
  Log<std::pair<int, double>> log;
  auto record = [&log](int n) { return [&log, n] { log.add({n, Clock::current().now_since_1970() - 0.0}); }; };
  q.after(3s, record(3));
  q.after(1s, record(1));
  q.after(2s, record(2));
  q.after(2s, record(22));  // same deadline: registration order
  // One 10-second advance releases all four in deadline order, each seeing the clock at its own
  // deadline (1, 2, 2 and 3 seconds after start), not at the end of the advance.
  clock->advance(10s);
  auto items = log.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], std::make_pair(1, start + 1));
  EXPECT_EQ(items[1], std::make_pair(2, start + 2));
  EXPECT_EQ(items[2], std::make_pair(22, start + 2));
  EXPECT_EQ(items[3], std::make_pair(3, start + 3));
}

TEST_F(QueueTest, WorkScheduledByAFiredBlockFiresInTheSameAdvance) {
  auto clock = ManualClock::install();
  const double start = clock->now_since_1970();
  auto q = Queue::serial("com.test.chain");
  Log<double> log;
  // This block schedules another one second later, due at 2 seconds, inside the same advance, so
  // it fires before the 5-second block.
  q.after(1s, [&] {
    log.add(Clock::current().now_since_1970() - start);
    q.after(1s, [&] { log.add(Clock::current().now_since_1970() - start); });
  });
  q.after(5s, [&] { log.add(Clock::current().now_since_1970() - start); });
  clock->advance(10s);
  EXPECT_EQ(log.items(), (std::vector<double>{1.0, 2.0, 5.0}));
}

TEST_F(QueueTest, SuspendedSerialQueueHoldsBlocksUntilResumed) {
  auto q = Queue::serial("com.test.suspend");
  std::atomic<int> ran{0};
  q.suspend();
  for (int i = 0; i < 5; ++i) q.async([&] { ran.fetch_add(1); });
  // wait_until_idle returns with nothing runnable, so zero runs show the suspension held all five.
  wait_until_idle();
  EXPECT_EQ(ran.load(), 0);
  q.resume();
  // After resume, the empty sync runs behind the five released blocks.
  q.sync([] {});
  EXPECT_EQ(ran.load(), 5);
}

TEST_F(QueueTest, SuspendedConcurrentQueueHoldsBlocksUntilResumed) {
  auto q = Queue::concurrent("com.test.csuspend");
  std::atomic<int> ran{0};
  q.suspend();
  Group g;
  // The group lets the test wait for blocks of a concurrent queue, where no sync can queue behind
  // them.
  for (int i = 0; i < 5; ++i) g.async(q, [&] { ran.fetch_add(1); });
  wait_until_idle();
  EXPECT_EQ(ran.load(), 0);
  q.resume();
  EXPECT_TRUE(g.wait());
  EXPECT_EQ(ran.load(), 5);
}

TEST_F(QueueTest, ConcurrentQueueRunsBlocksInParallel) {
  auto q = Queue::concurrent("com.test.parallel");
  Semaphore a(0), b(0);
  Group g;
  // Each block waits for the other: only parallel execution completes both.
  g.async(q, [&] {
    a.signal();
    b.wait();
  });
  g.async(q, [&] {
    b.signal();
    a.wait();
  });
  EXPECT_TRUE(g.wait());
}

TEST_F(QueueTest, LabelsAndCurrentQueue) {
  // Targets the background global queue: inside q's blocks the target counts as current while
  // current_label reports q's own label.
  auto q = Queue::serial("com.dozada.fira.worker", Queue::global(Qos::background));
  EXPECT_EQ(q.label(), "com.dozada.fira.worker");
  EXPECT_EQ(Queue::main().label(), "platform.main-thread");
  EXPECT_EQ(Queue::global(Qos::default_).label(), "platform.root.default-qos");
  EXPECT_EQ(Queue::global(Qos::background).label(), "platform.root.background-qos");

  bool current = false, other = true, target_current = false, main_current = true;
  std::string label;
  auto other_q = Queue::serial("com.test.other");
  q.sync([&] {
    current = q.is_current();
    other = other_q.is_current();
    target_current = Queue::global(Qos::background).is_current();
    main_current = Queue::main().is_current();
    label = Queue::current_label();
  });
  EXPECT_TRUE(current);
  EXPECT_FALSE(other);
  EXPECT_TRUE(target_current);
  EXPECT_FALSE(main_current);
  EXPECT_EQ(label, "com.dozada.fira.worker");

  // This test's thread is the main thread: the main queue is current here.
  EXPECT_TRUE(Queue::main().is_current());
  EXPECT_FALSE(q.is_current());
  EXPECT_EQ(Queue::current_label(), "platform.main-thread");
}

TEST_F(QueueTest, SerialQueueTargetingSerialQueue) {
  auto outer = Queue::serial("com.test.outer");
  auto inner = Queue::serial("com.test.inner", outer);
  bool outer_current = false;
  std::string label;
  Log<int> log;
  for (int i = 0; i < 10; ++i) inner.async([&log, i] { log.add(i); });
  // The sync runs behind the ten queued blocks, so all ten have logged when it returns.
  inner.sync([&] {
    outer_current = outer.is_current();
    label = Queue::current_label();
  });
  EXPECT_TRUE(outer_current);
  EXPECT_EQ(label, "com.test.inner");
  EXPECT_EQ(log.size(), 10u);
}

TEST_F(QueueTest, MainQueueDrainsOnTheMainRunLoop) {
  std::vector<int> order;
  std::string label;
  bool current = false;
  Queue::main().async([&] { order.push_back(1); });
  Queue::main().async([&] {
    order.push_back(2);
    label = Queue::current_label();
    current = Queue::main().is_current();
  });
  // Blocks posted to the main queue wait for the run loop.
  EXPECT_TRUE(order.empty());
  RunLoop::main().run_pending();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(label, "platform.main-thread");
  EXPECT_TRUE(current);
}

TEST_F(QueueTest, MainQueueWorkFromAPoolThreadRunsWhenTheMainLoopRuns) {
  std::atomic<bool> ran{false};
  // Posted to the main queue from a pool thread, so it can arrive after run_until has started.
  Queue::global().async([&] { Queue::main().async([&] { ran = true; }); });
  // Run the main loop until the block posted from the pool arrives.
  EXPECT_TRUE(RunLoop::main().run_until([&] { return ran.load(); }, 60s));
}

TEST_F(QueueTest, SerialQueueTargetingMainRunsOnTheMainThread) {
  // A serial queue targeting the main queue runs its blocks on the main thread when the main loop
  // runs.
  auto q = Queue::serial("com.test.on-main", Queue::main());
  pid_t ran_on = 0;
  q.async([&] { ran_on = this_tid(); });
  RunLoop::main().run_pending();
  EXPECT_EQ(ran_on, this_tid());
}

TEST_F(QueueTest, BlocksWriteTheirQueueLabelIntoTheKernelTable) {
  auto q = Queue::serial("com.dozada.crash.label");
  auto inner = Queue::serial("com.dozada.crash.inner");
  pid_t tid = 0;
  char buf[64] = {};
  char nested[64] = {};
  char after_nested[64] = {};
  bool listed = false;
  q.sync([&] {
    tid = this_tid();
    // Copies the label recorded for tid into buf; the test expects true while the thread runs a
    // block of q.
    ASSERT_TRUE(kernel::queue_label_for_thread(tid, buf, sizeof buf));
    // During a nested sync on another queue, the thread's label is the inner queue's.
    inner.sync([&] { kernel::queue_label_for_thread(this_tid(), nested, sizeof nested); });
    kernel::queue_label_for_thread(this_tid(), after_nested, sizeof after_nested);
    // queue_label_entries fills up to 600 entries and returns how many it filled.
    kernel::QueueLabelEntry entries[600];
    std::size_t n = kernel::queue_label_entries(entries, 600);
    for (std::size_t i = 0; i < n; ++i) {
      if (entries[i].tid == tid && std::strcmp(entries[i].label, "com.dozada.crash.label") == 0) listed = true;
    }
  });
  EXPECT_STREQ(buf, "com.dozada.crash.label");
  EXPECT_STREQ(nested, "com.dozada.crash.inner");
  EXPECT_STREQ(after_nested, "com.dozada.crash.label");  // the outer queue again once the inner block returns
  EXPECT_TRUE(listed);
}

TEST_F(QueueTest, TwentyBlockedPoolThreadsDoNotStarveTheTwentyFirst) {
  Semaphore gate(0), started(0), last_ran(0);
  Group blocked;
  for (int i = 0; i < 20; ++i) {
    blocked.async(Queue::global(), [&] {
      started.signal();
      gate.wait();  // no limit, as notification building waits
    });
  }
  // Waits until all twenty blocks are inside before posting the twenty-first.
  for (int i = 0; i < 20; ++i) started.wait();
  Queue::global().async([&] { last_ran.signal(); });
  // The twenty-first block needs a twenty-first thread, so the pool must grow, staying within
  // kMaxPoolThreads.
  EXPECT_TRUE(last_ran.wait());  // would hang with a fixed pool of the core count
  EXPECT_GE(pool_stats().threads, 21);
  EXPECT_LE(pool_stats().threads, kMaxPoolThreads);
  for (int i = 0; i < 20; ++i) gate.signal();
  EXPECT_TRUE(blocked.wait());
}

TEST_F(QueueTest, PoolShrinksWhenIdle) {
  // A 10 ms idle timeout lets surplus threads leave quickly; it is set to 5 seconds at the end.
  set_pool_idle_timeout(0.01s);
  Semaphore gate(0), started(0);
  Group g;
  for (int i = 0; i < 24; ++i) {
    g.async(Queue::global(), [&] {
      started.signal();
      gate.wait();
    });
  }
  for (int i = 0; i < 24; ++i) started.wait();
  const int grown = pool_stats().threads;
  EXPECT_GE(grown, 24);
  for (int i = 0; i < 24; ++i) gate.signal();
  EXPECT_TRUE(g.wait());
  // Extra threads leave after the idle timeout; wait for it without asserting on time.
  int now = grown;
  // Polls every 10 ms for up to 3000 tries, about 30 seconds, until the count drops below grown.
  for (int i = 0; i < 3000 && now >= grown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = pool_stats().threads;
  }
  EXPECT_LT(now, grown);
  set_pool_idle_timeout(5s);
}

TEST_F(QueueTest, GlobalQueuesShareOnePool) {
  Group g;
  std::atomic<int> ran{0};
  // Five levels of 50 blocks each give the 250 runs checked below.
  for (Qos qos : {Qos::user_interactive, Qos::user_initiated, Qos::default_, Qos::utility, Qos::background}) {
    for (int i = 0; i < 50; ++i) g.async(Queue::global(qos), [&] { ran.fetch_add(1); });
  }
  EXPECT_TRUE(g.wait());
  EXPECT_EQ(ran.load(), 250);
  EXPECT_LE(pool_stats().threads, kMaxPoolThreads);
}

}  // namespace
}  // namespace platform::dispatch::test

namespace platform::dispatch::test {
namespace {

TEST_F(QueueTest, MainThreadReadsAsTheMainQueueAtCrashTime) {
  char buf[64] = {};
  // On the main thread outside any block, the table already names the main queue.
  EXPECT_TRUE(kernel::queue_label_for_thread(this_tid(), buf, sizeof buf));
  EXPECT_STREQ(buf, "platform.main-thread");
  kernel::QueueLabelEntry entries[600];
  std::size_t n = kernel::queue_label_entries(entries, 600);
  bool listed = false;
  for (std::size_t i = 0; i < n; ++i) {
    // The last entry with this thread id decides the result.
    if (entries[i].tid == this_tid()) listed = std::strcmp(entries[i].label, "platform.main-thread") == 0;
  }
  EXPECT_TRUE(listed);
}

TEST_F(QueueTest, IdlePoolThreadHasNoLabel) {
  auto q = Queue::serial("com.test.idle");
  std::atomic<pid_t> tid{0};
  Semaphore ran(0);
  q.async([&] {  // on a pool thread (a sync on the idle queue would run on this one)
    tid = this_tid();
    ran.signal();
  });
  ASSERT_TRUE(ran.wait());
  wait_until_idle();  // the block returned: the thread left the queue
  char buf[64];
  // The block has returned and the thread is idle, so no label is recorded for it.
  EXPECT_FALSE(kernel::queue_label_for_thread(tid, buf, sizeof buf));
}

TEST_F(QueueTest, AfterOnTheRealClock) {
  Semaphore done(0);
  // A 1 ms delay on the real clock must still fire.
  Queue::global().after(0.001s, [&] { done.signal(); });
  EXPECT_TRUE(done.wait());
}

TEST_F(QueueTest, PoolBlockingScopeLetsThePoolGrow) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  Semaphore started(0), last_ran(0);
  Group g;
  for (int i = 0; i < 20; ++i) {
    g.async(Queue::global(), [&] {
      started.signal();
      // The twenty blocks wait on cv inside this scope; the test expects the twenty-first block to
      // run while they wait.
      PoolBlockingScope blocking;
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return open; });
    });
  }
  for (int i = 0; i < 20; ++i) started.wait();
  Queue::global().async([&] { last_ran.signal(); });
  EXPECT_TRUE(last_ran.wait());
  {
    std::lock_guard lk(m);
    // open is set under the mutex, so no waiter misses it between checking the predicate and
    // waiting.
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(g.wait());
}

}  // namespace
}  // namespace platform::dispatch::test
