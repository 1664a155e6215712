// The answers back-off timer (delays, saturation, firing on the main queue)
// and the flush timer, on a ManualClock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "kits/answers/upload_timers.h"
#include "platform/dispatch/queue.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

namespace dispatch = platform::dispatch;

TEST(KitsAnswersBackoff, DelaysGrowFromTheFirstBaseAndSaturate) {
  // A default-built timer; its jitter is checked below to be 0.1f widened to double.
  ANSBackoffTimer timer;
  struct Case {
    double initial;
    std::uint64_t count;
    double nominal;
  };
  // Each case gives a base, a retry count and the delay expected before jitter. Bases 0, 1.5 and
  // NaN are all expected to act as 2, so {0, 3} gives 2^3 = 8 and {1.5, 11} gives 2^11 = 2048. A
  // count of 0 gives the same 2 as a count of 1, and a base of 30 is used as given, so {30, 2}
  // gives 30^2 = 900.
  const Case cases[] = {
      {0, 0, 2}, {0, 1, 2}, {0, 2, 4}, {0, 3, 8}, {1.5, 11, 2048}, {30, 1, 30}, {30, 2, 900},
      {std::numeric_limits<double>::quiet_NaN(), 2, 4},
  };
  for (const auto& c : cases) {
    // Jitter makes every delay random within its band, so each case is drawn twenty times.
    for (int i = 0; i < 20; ++i) {
      const double d = timer.computeDelay(c.initial, c.count);
      // The band is the nominal delay times one plus or minus the default jitter, widened by 1e-9
      // for floating-point rounding.
      EXPECT_GE(d, c.nominal * (1 - kANSBackoffDefaultJitter) - 1e-9) << c.initial << "^" << c.count;
      EXPECT_LE(d, c.nominal * (1 + kANSBackoffDefaultJitter) + 1e-9) << c.initial << "^" << c.count;
    }
  }
  // A server-chosen base raised to the retries saturates instead of overflowing.
  for (double initial : {30.0, 1e6, 1e300, std::numeric_limits<double>::infinity()}) {
    // 30^11 is already far above the cap, and larger bases including infinity must land on exactly
    // kANSBackoffMaximumDelay, with no jitter added on top.
    EXPECT_EQ(timer.computeDelay(initial, 11), kANSBackoffMaximumDelay) << initial;
  }
  EXPECT_EQ(timer.jitterCoefficient(), static_cast<double>(0.1f));
  // Zero is an accepted coefficient, while 1 and negative values are refused.
  EXPECT_TRUE(ANSBackoffTimer::jitterCoefficientIsValid(0));
  EXPECT_FALSE(ANSBackoffTimer::jitterCoefficientIsValid(1));
  EXPECT_FALSE(ANSBackoffTimer::jitterCoefficientIsValid(-0.1));
}

TEST(KitsAnswersBackoff, EachIntervalCountsARetryAndFiresOnTheMainQueue) {
  testing::Harness h;
  auto clock = platform::testing::ManualClock::install();
  ANSBackoffTimer timer(0);
  std::atomic<int> fired{0};
  // Until the marker posted after an advance has run, every block due by then has run too.
  auto settle = [&] {
    // The marker is held by a shared pointer, so it stays alive inside the queued block even if
    // run_until gives up first.
    auto marker = std::make_shared<std::atomic<bool>>(false);
    dispatch::Queue::main().async([marker] { *marker = true; });
    ASSERT_TRUE(h.run_until([&] { return marker->load(); }));
  };
  timer.executeBlockAfterNextInterval([&] {
    EXPECT_TRUE(dispatch::Queue::main().is_current());
    ++fired;
  });
  // The retry is counted when the block is scheduled, before it fires.
  EXPECT_EQ(timer.retryCount(), 1u);
  // The nominal first delay is 2 s, so with 10% jitter it falls between 1.8 and 2.2 s; 1.79 s is
  // just short of the earliest possible firing.
  clock->advance(dispatch::Duration(1.79));
  settle();
  EXPECT_EQ(fired.load(), 0);
  // 1.79 + 0.42 = 2.21 s is just past the latest possible firing, so the block has run whatever
  // jitter was drawn.
  clock->advance(dispatch::Duration(0.42));
  settle();
  EXPECT_EQ(fired.load(), 1);

  timer.executeBlockAfterNextInterval([&] { ++fired; });   // about 4 s
  EXPECT_EQ(timer.retryCount(), 2u);
  // The second delay counts from its scheduling at 2.21 s: a nominal 4 s gives 3.6 to 4.4 s, so
  // 3.59 s is too early and a further 0.82 s, to 4.41 s, is late enough.
  clock->advance(dispatch::Duration(3.59));
  settle();
  EXPECT_EQ(fired.load(), 1);
  clock->advance(dispatch::Duration(0.82));
  settle();
  EXPECT_EQ(fired.load(), 2);
}

TEST(KitsAnswersFlushTimer, FiresEveryIntervalUntilDropped) {
  testing::Harness h;
  auto clock = platform::testing::ManualClock::install();
  auto queue = std::make_shared<dispatch::OperationQueue>("answers-flush-test");
  // A serial queue, so fires run one at a time on it.
  queue->set_max_concurrent(1);
  std::atomic<int> fires{0};
  // The timer fires every 10 s on the queue and counts each fire.
  auto timer = ANSTimer::make(10, queue, "io.zideved.TimedEventsFlush", [&] { ++fires; });
  EXPECT_EQ(timer->timerIdentifier(), "io.zideved.TimedEventsFlush");
  EXPECT_EQ(timer->tolerance(), 1);
  // 9.5 s is short of the first 10 s interval.
  clock->advance(dispatch::Duration(9.5));
  // Waiting for the queue's work to finish lets any fire that was due run before the count is
  // read.
  queue->add_all({}, true);
  EXPECT_EQ(fires.load(), 0);
  clock->advance(dispatch::Duration(0.5));
  // Reaching exactly 10 s produces the first fire.
  ASSERT_TRUE(h.run_until([&] { return fires.load() == 1; }));
  clock->advance(dispatch::Duration(10));
  ASSERT_TRUE(h.run_until([&] { return fires.load() == 2; }));
  // Dropping the last reference stops the timer: three more intervals pass and the count stays at
  // 2.
  timer.reset();
  clock->advance(dispatch::Duration(30));
  queue->add_all({}, true);
  EXPECT_EQ(fires.load(), 2);
}

}  // namespace
}  // namespace kits::test
