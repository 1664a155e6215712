// The worker scheduler (ordering, synchronous dispatch, nil blocks, the
// background-thread check) and the named one-shot alarm under a manual clock.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/config/scheduler.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
using analytics::APMAlarm;
using analytics::APMScheduler;
using analytics_test::MonitorRecorder;
using platform::dispatch::Queue;
using platform::testing::ManualClock;
using namespace std::chrono_literals;

// Upper bound, in real time, for waits on work handed to the worker queue, so a stalled queue
// fails the assertion instead of hanging the test run.
constexpr std::chrono::seconds kHang{30};

// Adds nothing to the base fixture; the scheduler tests use its set-up and tear-down under their
// own suite name.
class AnalyticsSchedulerTest : public analytics_test::AnalyticsUnbootedTest {};

TEST_F(AnalyticsSchedulerTest, AsyncBlocksRunInOrderOnTheWorkerQueue) {
  APMScheduler scheduler(APMScheduler::kWorkerQueueLabel);
  EXPECT_EQ(scheduler.workerQueue().label(), "com.dozada.fira.worker");
  // Guards both vectors, which the worker's blocks append to while the test thread later reads
  // them.
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> labels;
  std::promise<void> done;
  // Each block captures i by value, so it records its own index rather than the loop variable
  // after it has moved on.
  for (int i = 0; i < 50; ++i) {
    scheduler.scheduleOnWorkerQueueBlockID("APMSchedulerTest:1", [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      labels.push_back(Queue::current_label());
      // Only the last block fulfils the promise, because a second set_value would throw. With
      // in-order running, every earlier block has finished by then; if order were broken, the
      // checks below catch it.
      if (i == 49) done.set_value();
    });
  }
  // ASSERT rather than EXPECT, so a stalled queue stops the test before the vectors are read while
  // incomplete.
  ASSERT_EQ(done.get_future().wait_for(kHang), std::future_status::ready);
  // Pairs with the blocks' locks, so their writes are visible here.
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(labels[static_cast<std::size_t>(i)], "com.dozada.fira.worker");
  }
}

TEST_F(AnalyticsSchedulerTest, SyncReturnsAfterTheBlockAndRunsInlineFromTheWorker) {
  MonitorRecorder recorder;
  APMScheduler scheduler(APMScheduler::kWorkerQueueLabel);
  // Queued work first: the synchronous block waits behind it.
  std::atomic<int> step{0};
  // The async block is queued first. The sync block must see step == 1, which shows that the sync
  // path waits behind earlier work on the same serial queue.
  scheduler.scheduleOnWorkerQueueBlockID("APMSchedulerTest:2", [&] { step = 1; });
  std::string label;
  scheduler.dispatchSyncOnWorkerQueueBlockID("APMSchedulerTest:3", [&] {
    EXPECT_EQ(step.load(), 1);
    step = 2;
    label = Queue::current_label();
  });
  // Both checks run on the calling thread right after the sync call. They pass only if the call
  // returned after its block had run.
  EXPECT_EQ(step.load(), 2);
  EXPECT_EQ(label, "com.dozada.fira.worker");

  // From the worker itself: inline, and done when the call returns.
  std::promise<bool> nested;
  // A block already on the worker calls the sync dispatch. If that enqueued and waited, it would
  // wait on its own busy queue. ran being true right after the call shows the block ran inline.
  scheduler.scheduleOnWorkerQueueBlockID("APMSchedulerTest:4", [&] {
    bool ran = false;
    scheduler.dispatchSyncOnWorkerQueueBlockID("APMSchedulerTest:5", [&] { ran = true; });
    nested.set_value(ran);
  });
  auto future = nested.get_future();
  // The bounded wait turns such a self-wait into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(future.get());
  // Neither dispatch path reports to the monitor when given real blocks.
  EXPECT_TRUE(recorder.codes().empty());
}

TEST_F(AnalyticsSchedulerTest, NilBlocksAndTheMainThreadCheckLog) {
  MonitorRecorder recorder;
  APMScheduler scheduler(APMScheduler::kWorkerQueueLabel);
  // Neither nil block is run. Each yields one monitor call whose message embeds its block ID, and
  // the sync call still returns.
  scheduler.scheduleOnWorkerQueueBlockID("APMSchedulerTest:6", nullptr);
  scheduler.dispatchSyncOnWorkerQueueBlockID("APMSchedulerTest:7", nullptr);
  // The check below must fail here. That rests on the test body running on the main thread.
  ASSERT_TRUE(platform::dispatch::is_main_thread());
  // An empty name is still reported, with placeholder text in place of the name.
  EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName(""));
  EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue"));
  std::promise<bool> background;
  // A block on the global queue runs off the main thread, where the check returns true and reports
  // nothing. That is why only four calls are recorded.
  Queue::global().async([&] { background.set_value(APMScheduler::checkOnBackgroundThreadWithMethodName("x")); });
  EXPECT_TRUE(background.get_future().get());

  const auto calls = recorder.calls();
  // Two nil-block calls and two failed main-thread checks, in call order.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].code, 30005);
  EXPECT_EQ(calls[0].level, 1);
  // The block ID is part of the text, not a trailing context.
  EXPECT_EQ(calls[0].message, "Nil block dispatched asynchronously on worker queue. Block ID=APMSchedulerTest:6.");
  EXPECT_TRUE(calls[0].contexts.empty());
  EXPECT_EQ(calls[1].code, 30002);
  EXPECT_EQ(calls[1].level, 1);
  EXPECT_EQ(calls[1].message, "Nil block dispatched synchronously on worker queue. Block ID=APMSchedulerTest:7.");
  EXPECT_TRUE(calls[1].contexts.empty());
  EXPECT_EQ(calls[2].code, 30001);
  EXPECT_EQ(calls[2].message, "Method <empty method name> should execute on background thread");
  EXPECT_EQ(calls[3].message, "Method startMeasurementOnWorkerQueue should execute on background thread");
}

// ---- alarms ------------------------------------------------------------------------

class AnalyticsAlarmTest : public analytics_test::AnalyticsUnbootedTest {
 protected:
  // Installs a manual clock, so alarm times move only when the test calls advance.
  void SetUp() override { clock_ = ManualClock::install(); }
  // The base tear-down runs first, then the platform testing state is reset.
  void TearDown() override {
    AnalyticsUnbootedTest::TearDown();
    platform::testing::reset();
  }
  // Seconds since 1970 on the manual clock, the same scale as scheduledTimestamp, so exact
  // equality holds.
  double now() const { return clock_->now_since_1970(); }
  // Codes of the alarm's own messages (2000-2004), in order.
  static std::vector<std::int64_t> alarmCodes(const MonitorRecorder& recorder) {
    std::vector<std::int64_t> codes;
    for (auto code : recorder.codes()) {
      // An inclusive range, which drops any other codes the recorder picks up.
      if (code >= 2000 && code <= 2004) codes.push_back(code);
    }
    return codes;
  }

  std::shared_ptr<ManualClock> clock_;
  // A serial queue whose label the fired blocks report when they run.
  Queue queue_ = Queue::serial("APMAlarmTest");
};

// Armed at start for 10 s, then re-armed at start+5 for 20 s, giving start+25. Advancing to
// start+15 passes the first time without a fire. At start+24.9 nothing has fired yet; at start+25
// exactly one fire happens, and 60 s more adds none.
TEST_F(AnalyticsAlarmTest, ReArmingFiresOnceAfterTheSecondDelay) {
  MonitorRecorder recorder;
  APMAlarm alarm(queue_, "Measurement timer");
  std::atomic<int> fired{0};
  const double start = now();
  alarm.runAfterDelay(10, [&] { ++fired; });
  clock_->advance(5s);
  alarm.runAfterDelay(20, [&] { ++fired; });
  EXPECT_EQ(alarm.scheduledTimestamp(), start + 25);
  EXPECT_TRUE(alarm.hasActiveTimer());
  clock_->advance(10s);  // the first arming's time has passed
  EXPECT_EQ(fired.load(), 0);
  clock_->advance(9900ms);
  EXPECT_EQ(fired.load(), 0);
  clock_->advance(100ms);
  EXPECT_EQ(fired.load(), 1);
  clock_->advance(60s);
  EXPECT_EQ(fired.load(), 1);
  // After firing, the timestamp is empty and no timer remains.
  EXPECT_FALSE(alarm.scheduledTimestamp());
  EXPECT_FALSE(alarm.hasActiveTimer());
  // armed, re-arm (cancel + armed), fired, canceled by the fire step
  EXPECT_EQ(alarmCodes(recorder), (std::vector<std::int64_t>{2002, 2003, 2002, 2001, 2003}));
  const auto calls = recorder.calls();
  // The delay is not in the text; it is carried as a double in the contexts.
  EXPECT_EQ(calls[0].message, "Measurement timer scheduled to fire in approx. (s)");
  EXPECT_EQ(calls[0].contexts, (fd::Array{fd::Value(10.0)}));
}

TEST_F(AnalyticsAlarmTest, FireStepCancelsBeforeTheBlockWhichMayReArm) {
  MonitorRecorder recorder;
  APMAlarm alarm(queue_, "");
  // An empty name falls back to "Timer", as the fired message shows.
  EXPECT_EQ(alarm.name(), "Timer");
  std::vector<std::optional<double>> insideTimestamps;
  std::vector<std::string> labels;
  // The block refers to itself through the captured std::function, so it can hand itself to
  // runAfterDelay.
  std::function<void()> block = [&] {
    insideTimestamps.push_back(alarm.scheduledTimestamp());
    labels.push_back(Queue::current_label());
    // Re-arms only on its first run, so it runs exactly twice.
    if (insideTimestamps.size() == 1) alarm.runAfterDelay(3, block);
  };
  alarm.runAfterDelay(2, block);
  // Clears the arming message, so the recorder holds only what the fire step logs.
  recorder.clear();
  clock_->advance(2s);
  ASSERT_EQ(insideTimestamps.size(), 1u);
  // Inside the block the timestamp is already empty, so the fire step cancels before calling the
  // block.
  EXPECT_EQ(insideTimestamps[0], std::nullopt);
  // Fired, then canceled by the fire step, then armed again from inside the block.
  EXPECT_EQ(alarmCodes(recorder), (std::vector<std::int64_t>{2001, 2003, 2002}));
  EXPECT_EQ(recorder.calls()[0].message, "Timer fired");
  EXPECT_EQ(recorder.calls()[1].message, "Timer canceled");
  // The re-arm from inside the block stays in force after the fire step returns.
  EXPECT_TRUE(alarm.scheduledTimestamp());
  clock_->advance(3s);
  EXPECT_EQ(insideTimestamps.size(), 2u);
  EXPECT_EQ(labels, (std::vector<std::string>{"APMAlarmTest", "APMAlarmTest"}));
}

TEST_F(AnalyticsAlarmTest, CancelAndNilBlock) {
  MonitorRecorder recorder;
  APMAlarm alarm(queue_, "Session timer");
  // Cancelling an idle alarm logs nothing.
  alarm.cancel();  // idle: nothing at all
  EXPECT_TRUE(recorder.codes().empty());

  std::atomic<bool> ran{false};
  alarm.runAfterDelay(5, [&] { ran = true; });
  // A nil block is rejected with a message at level 1 and does not replace or cancel the 5 s
  // arming.
  alarm.runAfterDelay(1, nullptr);  // leaves the armed alarm armed
  EXPECT_TRUE(alarm.hasActiveTimer());
  // The clock has not moved since the 5 s arming, so now() + 5 is its time.
  EXPECT_EQ(alarm.scheduledTimestamp(), now() + 5);
  alarm.cancel();
  EXPECT_FALSE(alarm.scheduledTimestamp());
  EXPECT_FALSE(alarm.hasActiveTimer());
  // Well past the 5 s mark; the canceled block must not run.
  clock_->advance(10s);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(alarmCodes(recorder), (std::vector<std::int64_t>{2002, 2000, 2003}));
  EXPECT_EQ(recorder.calls()[1].message, "Session timer tried to schedule an empty block");
  EXPECT_EQ(recorder.calls()[1].level, 1);
}

TEST_F(AnalyticsAlarmTest, FarDelayArmsWithoutOverflowAndDestructionCancels) {
  std::atomic<int> ran{0};
  {
    APMAlarm alarm(queue_, "Search Ad campaign report alarm");
    // A delay of 1e12 s still arms, and the stored timestamp is exactly now() + 1e12.
    alarm.runAfterDelay(1e12, [&] { ++ran; });
    EXPECT_TRUE(alarm.hasActiveTimer());
    EXPECT_EQ(alarm.scheduledTimestamp(), now() + 1e12);
    // A year of manual time is far short of the delay, so nothing runs.
    clock_->advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(ran.load(), 0);
  }
  {
    APMAlarm alarm(queue_, "Engagement timer");
    // The alarm is destroyed at the end of this scope, still armed for 1 s.
    alarm.runAfterDelay(1, [&] { ++ran; });
  }
  // Advancing past both alarms' times runs neither, which shows destruction cancels.
  clock_->advance(5s);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
