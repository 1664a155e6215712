// Dispatch clocks: the real clock by default, the 2001 epoch, the manual clock
// that moves only when advanced, wall-time changes, and putting the real clock
// back.
#include <time.h>

#include <atomic>
#include <future>

#include "platform/dispatch/detail.h"
#include "tests/platform/dispatch/fixture.h"

namespace platform::dispatch::test {
namespace {

using ClockTest = DispatchTest;

TEST_F(ClockTest, RealClockIsInstalledByDefault) {
  EXPECT_NE(dynamic_cast<RealClock*>(&Clock::current()), nullptr);
  // After 2020-01-01 (CFAbsoluteTime 599,616,000).
  EXPECT_GT(absolute_time(), 599616000.0);
  EXPECT_GT(uptime(), 0.0);
  auto a = Clock::current().monotonic();
  auto b = Clock::current().monotonic();
  EXPECT_LE(a, b);
}

TEST_F(ClockTest, TheTimerThreadFiringOnTheRealClockLeavesTheDeadlinesOfAClockInstalledMeanwhile) {
  // The timer thread is held inside a real-clock callback while a manual
  // clock (booted a second ago, so its deadlines lie far behind the real
  // clock's time) is installed and a deadline is added on it.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  detail::timer_add(detail::deadline_after(Duration(0)), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  const bool held = entered.get_future().wait_for(30s) == std::future_status::ready;
  auto clock = std::make_shared<ManualClock>(ManualClock::kDefaultStartSince1970, 1.0);
  Clock::install(clock);
  std::atomic<int> fired{0};
  detail::timer_add(detail::deadline_after(5s), [&fired] { ++fired; });
  release.set_value();
  ASSERT_TRUE(held);
  // Returns once the timer thread has left its round of firing.
  Clock::fire_due_timers(clock->monotonic());
  EXPECT_EQ(fired.load(), 0);
  clock->advance(5s);
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(ClockTest, AbsoluteTimeCountsFrom2001) {
  auto clock = ManualClock::install(kAbsoluteTimeEpochSince1970 + 12.5);
  EXPECT_DOUBLE_EQ(absolute_time(), 12.5);
  clock->advance(2.5s);
  EXPECT_DOUBLE_EQ(absolute_time(), 15.0);
}

TEST_F(ClockTest, ManualClockMovesOnlyWhenAdvanced) {
  auto clock = ManualClock::install(1000000.0);
  EXPECT_EQ(&Clock::current(), clock.get());
  EXPECT_DOUBLE_EQ(clock->now_since_1970(), 1000000.0);
  EXPECT_DOUBLE_EQ(uptime(), 3600.0);
  auto mono = clock->monotonic();
  clock->advance(120s);
  EXPECT_DOUBLE_EQ(clock->now_since_1970(), 1000120.0);
  EXPECT_EQ(clock->monotonic() - mono, std::chrono::nanoseconds(120'000'000'000));
  EXPECT_DOUBLE_EQ(uptime(), 3720.0);
}

TEST_F(ClockTest, WallTimeChangeLeavesMonotonicAndUptimeAlone) {
  auto clock = ManualClock::install(1000.0);
  auto mono = clock->monotonic();
  clock->set_now_since_1970(1000.0 + 30 * 86400);  // a month ahead
  EXPECT_DOUBLE_EQ(clock->now_since_1970(), 1000.0 + 30 * 86400);
  EXPECT_EQ(clock->monotonic(), mono);
  EXPECT_DOUBLE_EQ(uptime(), 3600.0);
  clock->set_now_since_1970(10.0);  // and back
  EXPECT_DOUBLE_EQ(uptime(), 3600.0);
  clock->advance(30s);
  EXPECT_DOUBLE_EQ(clock->now_since_1970(), 40.0);
  EXPECT_DOUBLE_EQ(uptime(), 3630.0);
}

TEST_F(ClockTest, TheRealUptimeIsTheTimeSinceBootAndTheBootTimeIsWallTimeLessIt) {
  RealClock real;
  timespec boottime{};
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boottime), 0);
  const double before = static_cast<double>(boottime.tv_sec) + static_cast<double>(boottime.tv_nsec) / 1e9;
  const double up = real.uptime_since_boot();
  EXPECT_GE(up, before);
  EXPECT_LT(up - before, 60.0);  // catches a wrong clock, not a timing
  EXPECT_NEAR(real.boot_time_since_1970(), real.now_since_1970() - real.uptime_since_boot(), 60.0);
}

TEST_F(ClockTest, ResetPutsTheRealClockBack) {
  ManualClock::install();
  platform::testing::reset();
  EXPECT_NE(dynamic_cast<RealClock*>(&Clock::current()), nullptr);
}

TEST_F(ClockTest, InstallNullRestoresRealClock) {
  ManualClock::install();
  Clock::install(nullptr);
  EXPECT_NE(dynamic_cast<RealClock*>(&Clock::current()), nullptr);
}

}  // namespace
}  // namespace platform::dispatch::test
