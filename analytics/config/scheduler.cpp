// The worker scheduler and the named one-shot alarms.
#include "analytics/config/scheduler.h"

#include <utility>

#include "analytics/monitor/monitor.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"

namespace analytics {

namespace dispatch = platform::dispatch;
namespace fd = platform::foundation;

// ---- APMScheduler ------------------------------------------------------------------

APMScheduler::APMScheduler(std::string_view label)
    : workerQueue_(dispatch::Queue::serial(std::string(label), dispatch::Queue::global(dispatch::Qos::background))) {}

// Queues the block on the serial worker queue without waiting; an empty function is logged as
// 30005 and dropped, and the block ID only labels that message.
void APMScheduler::scheduleOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block) const {
  if (!block) {
    APMMonitor::shared().logWithLevel(
        kAPMLogErrorMonitored, 30005, "Nil block dispatched asynchronously on worker queue. Block ID=" + std::string(blockID) + ".");
    return;
  }
  workerQueue_.async(std::move(block));
}

// Returns only after the block has run on the worker queue; when the checker says that queue is
// already current, the block runs inline. An empty function is logged as 30002 and never runs.
void APMScheduler::dispatchSyncOnWorkerQueueBlockID(std::string_view blockID,
                                                    const std::function<void()>& block) const {
  if (!block) {
    APMMonitor::shared().logWithLevel(
        kAPMLogErrorMonitored, 30002, "Nil block dispatched synchronously on worker queue. Block ID=" + std::string(blockID) + ".");
    return;
  }
  bool completed = false;
  if (workerChecker_.is_current()) {
    // A synchronous dispatch onto the queue already running would wait for itself.
    block();
    completed = true;
  } else {
    workerQueue_.sync([&] {
      block();
      completed = true;
    });
  }
  // completed stays false only if the call returned without the block reaching its end, which is
  // reported as warning 30004.
  if (!completed) {
    APMMonitor::shared().logWithLevel(kAPMLogWarningMonitored, 30004,
                                           "Synchronous task failed. Block ID=" + std::string(blockID));
  }
}

// True off the main thread; on the main thread it logs 30001 with the method name (a placeholder
// when empty) and returns false, leaving the caller to decide whether to go on.
bool APMScheduler::checkOnBackgroundThreadWithMethodName(std::string_view methodName) {
  if (!dispatch::is_main_thread()) return true;
  const std::string name = methodName.empty() ? std::string("<empty method name>") : std::string(methodName);
  APMMonitor::shared().logWithLevel(kAPMLogErrorMonitored, 30001, "Method " + name + " should execute on background thread");
  return false;
}

bool APMScheduler::checkOnWorkerQueue(std::string_view methodName) const {
  return checkOnWorkerQueue(workerChecker_, methodName);
}

// The queue assertion exists only where DCHECK_ON_QUEUE is active; in every build the result is
// just the main-thread test.
bool APMScheduler::checkOnWorkerQueue([[maybe_unused]] const dispatch::QueueChecker& workerChecker,
                                      std::string_view methodName) {
  DCHECK_ON_QUEUE(workerChecker);
  return checkOnBackgroundThreadWithMethodName(methodName);
}

// ---- APMAlarm ----------------------------------------------------------------------

struct APMAlarm::State {
  // An empty name becomes "Timer", so every log line, which starts with the name, still has a
  // label.
  State(dispatch::Queue q, std::string_view n) : queue(std::move(q)), name(n.empty() ? "Timer" : std::string(n)) {}

  dispatch::Queue queue;
  std::string name;
  mutable platform::Mutex mutex;
  std::optional<dispatch::TimerSource> timer GUARDED_BY(mutex);
  // Set only while an alarm is pending; cancel treats its absence as nothing to cancel, even if a
  // timer is still held.
  std::optional<double> scheduledTimestamp GUARDED_BY(mutex);

  bool hasActiveTimerLocked() const REQUIRES(mutex) { return timer && !timer->is_cancelled(); }

  void log(std::int64_t level, std::int64_t code, std::string_view text) const {
    APMMonitor::shared().logWithLevel(level, code, name + std::string(text));
  }

  // Cancels the live timer, or warns 2004 when it was already cancelled. Moving it into dropped
  // means the handler, which may hold the last reference to this state, is released after the
  // mutex unlocks.
  void cancel() EXCLUDES(mutex) {
    std::optional<dispatch::TimerSource> dropped;  // released outside the lock
    {
      platform::MutexLock lock(mutex);
      if (!scheduledTimestamp) return;
      log(kAPMLogDebug, 2003, " canceled");
      if (hasActiveTimerLocked()) {
        timer->cancel();
      } else {
        log(kAPMLogWarningMonitored, 2004, " is not active");
      }
      dropped = std::move(timer);
      timer.reset();
      scheduledTimestamp.reset();
    }
  }
};

APMAlarm::APMAlarm(dispatch::Queue queue, std::string_view name)
    : state_(std::make_shared<State>(std::move(queue), name)) {}

// The handler captures the state, so a timer still held here without a timestamp is cancelled and
// dropped too.
APMAlarm::~APMAlarm() {
  state_->cancel();
  // The handler holds the state; a timer left without a date is dropped too.
  platform::MutexLock lock(state_->mutex);
  if (state_->timer) state_->timer->cancel();
  state_->timer.reset();
}

// Replaces any pending alarm. With a clock of 1000.0 and a delay of 30, the alarm fires at 1030.0,
// which scheduledTimestamp reports until it fires or is cancelled.
void APMAlarm::runAfterDelay(double delay, std::function<void()> block) {
  if (!block) {
    state_->log(kAPMLogErrorMonitored, 2000, " tried to schedule an empty block");
    return;
  }
  state_->cancel();
  const double fireAt = dispatch::Clock::current().now_since_1970() + delay;
  auto timer = dispatch::TimerSource::make(state_->queue);
  // The handler keeps the state and the block alive until the source is
  // cancelled, which the fire step does before the block runs.
  timer.on_event([state = state_, block = std::move(block)] {
    state->log(kAPMLogDebug, 2001, " fired");
    // The alarm is cleared before the block runs, so hasActiveTimer and scheduledTimestamp already
    // show nothing pending while the block runs.
    state->cancel();
    block();
  });
  {
    // The timestamp and the timer are stored under one lock, so readers never see one without the
    // other.
    platform::MutexLock lock(state_->mutex);
    state_->scheduledTimestamp = fireAt;
    // The wall time as a double: a far delay cannot overflow; the source
    // clamps far deadlines itself.
    timer.schedule(fireAt, dispatch::Duration(0));
    timer.resume();
    state_->timer = std::move(timer);
  }
  APMMonitor::shared().logWithLevel(kAPMLogDebug, 2002, state_->name + " scheduled to fire in approx. (s)", fd::Value(delay));
}

void APMAlarm::cancel() { state_->cancel(); }

// False once the fire step or cancel has cancelled the timer.
bool APMAlarm::hasActiveTimer() const {
  platform::MutexLock lock(state_->mutex);
  return state_->hasActiveTimerLocked();
}

std::optional<double> APMAlarm::scheduledTimestamp() const {
  platform::MutexLock lock(state_->mutex);
  return state_->scheduledTimestamp;
}

const std::string& APMAlarm::name() const { return state_->name; }

const dispatch::Queue& APMAlarm::queue() const { return state_->queue; }

}  // namespace analytics
