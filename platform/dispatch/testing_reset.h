#pragma once
// The dispatch module's test reset and the scope that ends timed waits. Any
// thread once the test's work has ended.

namespace platform::dispatch {

// Puts the dispatch module back to its first-use state for the next test:
// the real clock is installed again, every pending deadline (after, timers,
// delayed performs, timer sources) is dropped, the main queue, the main run
// loop and the main operation queue lose their pending work, and RunLoop::main()
// is bound to the process's initial thread again. Pool threads stay; work
// already running on them is not interrupted. Called by platform::testing::reset().
void reset_for_testing();

// While one is alive, every timed wait (Semaphore::wait, Group::wait with a
// timeout) ends at once as if its timeout had passed, and so do those already
// waiting when it is made. A test reset that joins threads or drains queues
// thus never waits for a deadline on a clock that no longer moves (a
// ManualClock that the finished test will not advance, or a deadline the reset
// drops). Waits without a timeout are not affected. Any thread.
class TimedWaitsExpire {
 public:
  TimedWaitsExpire();
  ~TimedWaitsExpire();
  TimedWaitsExpire(const TimedWaitsExpire&) = delete;
  TimedWaitsExpire& operator=(const TimedWaitsExpire&) = delete;
};

}  // namespace platform::dispatch
