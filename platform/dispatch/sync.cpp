// Groups, semaphores, timer sources and once, with their timed waits on the
// installed clock.
#include "platform/dispatch/sync.h"

#include <condition_variable>
#include <utility>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/detail.h"

namespace platform::dispatch {
namespace detail {

// The state that every copy of a Group shares. count is the number of enters not yet left.
// notifications hold notify() blocks while count is above zero, and the leave that brings count to
// zero takes them all.
struct GroupImpl {
  platform::Mutex m;
  Parking parking;
  long count GUARDED_BY(m) = 0;
  std::vector<std::pair<Queue, std::function<void()>>> notifications GUARDED_BY(m);
};

// The state that every copy of a Semaphore shares. value is the number of signals not yet taken,
// and may start negative. waiters lets signal() skip notify_all when no thread is parked.
struct SemaphoreImpl {
  platform::Mutex m;
  Parking parking;
  long value GUARDED_BY(m) = 0;
  long waiters GUARDED_BY(m) = 0;  // threads inside a wait that found no signal
};

// Timer callbacks and queued handler runs hold only weak pointers to this, so once the last
// TimerSource handle is gone they find nothing and do nothing.
struct TimerSourceImpl : std::enable_shared_from_this<TimerSourceImpl> {
  explicit TimerSourceImpl(Queue q) : queue(std::move(q)) {}
  ~TimerSourceImpl() {
    if (handle) timer_cancel(handle);
  }

  Queue queue;
  platform::Mutex m;
  std::function<void()> handler GUARDED_BY(m);
  std::function<void()> cancel_handler GUARDED_BY(m);
  bool scheduled GUARDED_BY(m) = false;
  bool active GUARDED_BY(m) = false;  // resumed
  bool cancelled GUARDED_BY(m) = false;
  // Set while a handler run is queued and has not started. A fire that finds it set adds no second
  // run.
  bool handler_pending GUARDED_BY(m) = false;
  Nanos deadline GUARDED_BY(m){0};
  Nanos interval GUARDED_BY(m){0};
  TimerHandle handle GUARDED_BY(m) = 0;
  std::uint64_t generation GUARDED_BY(m) = 0;  // invalidates callbacks of an earlier schedule

  // Always drops the current timer first, then arms a new one only when the source is scheduled,
  // resumed and not cancelled. That is why suspend() and cancel() call it to disarm. The callback
  // carries the generation so fire() can ignore one from an earlier schedule.
  void arm_locked() REQUIRES(m) {
    if (handle) timer_cancel(handle);
    handle = 0;
    if (!scheduled || !active || cancelled) return;
    std::weak_ptr<TimerSourceImpl> weak = weak_from_this();
    std::uint64_t gen = generation;
    handle = timer_add(deadline, [weak, gen] {
      if (auto self = weak.lock()) self->fire(gen);
    });
  }

  void fire(std::uint64_t gen) EXCLUDES(m) {
    platform::MutexLock lk(m);
    if (gen != generation || cancelled || !active) return;
    handle = 0;
    // The queued block clears handler_pending before it reads the handler, so a fire that comes
    // while the handler is running queues one more run.
    if (!handler_pending && handler) {
      handler_pending = true;
      std::weak_ptr<TimerSourceImpl> weak = weak_from_this();
      queue.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> h;
        {
          platform::MutexLock g(self->m);
          self->handler_pending = false;
          // A cancel that comes after the run was queued drops that run.
          if (self->cancelled) return;
          h = self->handler;
        }
        if (h) h();
      });
    }
    if (interval.count() > 0) {
      Nanos next = deadline + interval;
      Nanos now = Clock::current().monotonic();
      // Skips the periods that were missed, so they collapse into one fire. For example, with
      // deadline 100, interval 10 and now 135: next is 110, which is not after 135, so deadline
      // becomes 100 + 10 × (35/10 + 1) = 140.
      if (next <= now) next = deadline + interval * ((now - deadline) / interval + 1);
      deadline = next;
      arm_locked();
    } else {
      // A one-shot timer is no longer scheduled after it fires, so a later resume() does not arm
      // it again until schedule() is called.
      scheduled = false;
    }
  }
};

}  // namespace detail

// ---- Group ------------------------------------------------------------------------
Group::Group() : impl_(std::make_shared<detail::GroupImpl>()) {}

void Group::enter() const {
  platform::MutexLock lk(impl_->m);
  ++impl_->count;
}

// An unbalanced leave at count 0 is ignored. The notifications are swapped out under the lock but
// queued after it is released, so queue.async never runs while the group lock is held.
void Group::leave() const {
  std::vector<std::pair<Queue, std::function<void()>>> ready;
  {
    platform::MutexLock lk(impl_->m);
    if (impl_->count == 0) return;
    if (--impl_->count > 0) return;
    ready.swap(impl_->notifications);
    impl_->parking.notify_all();
  }
  for (auto& [q, fn] : ready) q.async(std::move(fn));
}

// enter() runs before the block is queued, so the group is non-empty from this call on, not only
// from when the block starts. The block's copy of the group keeps the shared state alive until its
// leave().
void Group::async(const Queue& queue, std::function<void()> block) const {
  enter();
  Group self = *this;
  queue.async([self, block = std::move(block)] {
    block();
    self.leave();
  });
}

// The count check and the append happen under the same lock as leave's swap. A block is therefore
// either queued now or taken by the leave that empties the group, never lost.
void Group::notify(const Queue& queue, std::function<void()> block) const {
  {
    platform::MutexLock lk(impl_->m);
    if (impl_->count > 0) {
      impl_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

// The predicate runs with the lock held; assert_held only tells the analysis so.
bool Group::wait(const Timeout& timeout) const {
  platform::MutexLock lk(impl_->m);
  auto* impl = impl_.get();
  return detail::clock_wait(lk.native(), impl_->parking, impl_, timeout, [impl] {
    impl->m.assert_held();
    return impl->count == 0;
  });
}

// ---- Semaphore --------------------------------------------------------------------
Semaphore::Semaphore(long value) : impl_(std::make_shared<detail::SemaphoreImpl>()) { impl_->value = value; }

void Semaphore::signal() const {
  auto* impl = impl_.get();
  platform::MutexLock lk(impl->m);
  ++impl->value;
  // Waiters compete; the losers park again. With none, there is nobody to wake.
  if (impl->waiters > 0) impl->parking.notify_all();
}

// The Waiting guard counts this thread for the whole timed wait and uncounts it on both return
// paths. For example, with value 0 a waiter parks, signal() raises value to 1 and wakes it, and
// the waiter takes it back to 0.
bool Semaphore::wait(const Timeout& timeout) const {
  auto* impl = impl_.get();
  platform::MutexLock lk(impl->m);
  // A signal already there is taken without setting up a wait.
  if (impl->value <= 0) {
    struct Waiting {
      long& waiters;
      explicit Waiting(long& count) : waiters(++count) {}
      ~Waiting() { --waiters; }
    } waiting(impl->waiters);
    const bool signalled = detail::clock_wait(lk.native(), impl->parking, impl_, timeout, [impl] {
      impl->m.assert_held();
      return impl->value > 0;
    });
    // On timeout no signal is taken and value is left as it was.
    if (!signalled) return false;
  }
  --impl->value;
  return true;
}

// ---- TimerSource ------------------------------------------------------------------
TimerSource TimerSource::make(const Queue& queue) {
  return TimerSource(std::make_shared<detail::TimerSourceImpl>(queue));
}

TimerSource::~TimerSource() = default;

// The wall-clock start becomes a delay, then a monotonic deadline. Raising the generation makes
// callbacks from any earlier schedule stale. Before resume() this only stores the schedule,
// because arm_locked does not arm an inactive source.
void TimerSource::schedule(double start_since_1970, Duration interval, Duration /*leeway*/) const {
  Clock& clock = Clock::current();
  double delay = start_since_1970 - clock.now_since_1970();
  platform::MutexLock lk(impl_->m);
  ++impl_->generation;
  impl_->deadline = detail::deadline_after(Duration(delay));
  impl_->interval = detail::repeat_interval(interval);  // "forever" = once, as the analytics alarm uses it
  impl_->scheduled = true;
  impl_->arm_locked();
}

void TimerSource::schedule_after(Duration delay, Duration interval, Duration leeway) const {
  schedule(Clock::current().now_since_1970() + delay.count(), interval, leeway);
}

void TimerSource::on_event(std::function<void()> handler) const {
  platform::MutexLock lk(impl_->m);
  impl_->handler = std::move(handler);
}

void TimerSource::on_cancel(std::function<void()> handler) const {
  platform::MutexLock lk(impl_->m);
  impl_->cancel_handler = std::move(handler);
}

// A cancelled source can never be resumed.
void TimerSource::resume() const {
  platform::MutexLock lk(impl_->m);
  if (impl_->active || impl_->cancelled) return;
  impl_->active = true;
  impl_->arm_locked();
}

// Leaves scheduled, deadline and interval as they were, so resume() arms the same schedule again.
void TimerSource::suspend() const {
  platform::MutexLock lk(impl_->m);
  impl_->active = false;
  impl_->arm_locked();  // disarms
}

// Runs at most once. The cancel handler is moved out and queued after the lock is released.
// Clearing the handler means a run that is already queued finds the source cancelled and returns.
void TimerSource::cancel() const {
  std::function<void()> on_cancel;
  {
    platform::MutexLock lk(impl_->m);
    if (impl_->cancelled) return;
    impl_->cancelled = true;
    impl_->arm_locked();  // disarms
    on_cancel = std::move(impl_->cancel_handler);
    impl_->handler = nullptr;
  }
  if (on_cancel) impl_->queue.async(std::move(on_cancel));
}

bool TimerSource::is_cancelled() const {
  platform::MutexLock lk(impl_->m);
  return impl_->cancelled;
}

}  // namespace platform::dispatch
