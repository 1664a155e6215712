// Run loops: per-thread cores with their pending performs, delayed performs
// and timers, runs with and without a deadline, stop, and the main loop's
// binding.
#include "platform/dispatch/run_loop.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/detail.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {
namespace detail {

// Per-thread run loops: each RunLoop owns a shared RunLoopCore whose mutex guards a FIFO of ready
// items, a table of timers keyed by id, and the perform-after requests that name those timers.
// Timers are armed through timer_add. When one falls due, fire queues an item that refers to it by
// id, so invalidating the timer before the loop reaches the item drops the item. Runs take items
// with take_locked and call each block with the lock released, so a block may perform, add timers
// or stop the same loop. The main loop is one process-wide RunLoop, and other threads get a
// thread-local one from current().
struct RunLoopCore : std::enable_shared_from_this<RunLoopCore> {
  // An entry of the ready queue: a performed block when timer is 0, which no timer id equals
  // because add_timer_locked pre-increments next_id; otherwise a timer whose block is looked up
  // when the item is taken.
  struct Item {
    std::function<void()> fn;
    TimerId timer = 0;  // when set: run this timer's block if it is still valid
  };
  struct Timer {
    TimerHandle handle = 0;
    Nanos deadline{0};
    Nanos repeat{0};
    std::function<void()> fn;
    // Set while an item for this timer waits in ready, so a repeating timer that falls due again
    // before the loop takes it still has only one item queued.
    bool queued = false;
  };
  // Ties a perform_after call's target and name to its one-shot timer, so cancel_perform_requests
  // can find and invalidate that timer.
  struct Request {
    const void* target;
    std::string what;
    TimerId timer;
  };

  mutable platform::Mutex m;
  Parking parking;
  std::deque<Item> ready GUARDED_BY(m);
  std::unordered_map<TimerId, Timer> timers GUARDED_BY(m);
  std::vector<Request> requests GUARDED_BY(m);
  TimerId next_id GUARDED_BY(m) = 0;
  // Depth of nested run calls on this core; stop sets stop_flag only while it is above zero.
  int running GUARDED_BY(m) = 0;
  bool stop_flag GUARDED_BY(m) = false;

  void arm_locked(TimerId id, Timer& t) REQUIRES(m) {
    // The callback holds only a weak reference, so a timer that falls due after the core is gone
    // does nothing.
    std::weak_ptr<RunLoopCore> weak = weak_from_this();
    t.handle = timer_add(t.deadline, [weak, id] {
      if (auto core = weak.lock()) core->fire(id);
    });
  }

  // Timer-table callback: the timer fell due; make it ready.
  void fire(TimerId id) EXCLUDES(m) {
    platform::MutexLock lk(m);
    auto it = timers.find(id);
    if (it == timers.end()) return;
    Timer& t = it->second;
    if (!t.queued) {
      t.queued = true;
      ready.push_back(Item{nullptr, id});
    }
    if (t.repeat.count() > 0) {
      Nanos next = t.deadline + t.repeat;
      Nanos now = Clock::current().monotonic();
      if (next <= now) {  // the loop fell behind (real clock): skip missed fires
        // Example: deadline 100, repeat 10, now 135 gives next 110 ≤ 135, missed = 35 / 10 = 3,
        // and next = 100 + 40 = 140, the first deadline after now.
        auto missed = (now - t.deadline) / t.repeat;
        next = t.deadline + t.repeat * (missed + 1);
      }
      t.deadline = next;
      arm_locked(id, t);
    }
    parking.notify_all();
  }

  TimerId add_timer_locked(Duration delay, Duration repeat, std::function<void()> fn) REQUIRES(m) {
    TimerId id = ++next_id;
    Timer& t = timers[id];
    t.deadline = deadline_after(delay);
    t.repeat = repeat_interval(repeat);
    t.fn = std::move(fn);
    arm_locked(id, t);
    return id;
  }

  void invalidate_locked(TimerId id) REQUIRES(m) {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    timer_cancel(it->second.handle);
    timers.erase(it);
    std::erase_if(requests, [id](const Request& r) { return r.timer == id; });
  }

  // Takes the next runnable item; false when none is ready. Called with `lk` held.
  bool take_locked(std::function<void()>& out) REQUIRES(m) {
    while (!ready.empty()) {
      Item item = std::move(ready.front());
      ready.pop_front();
      if (item.timer == 0) {
        out = std::move(item.fn);
        return true;
      }
      auto it = timers.find(item.timer);
      if (it == timers.end()) continue;  // invalidated after it fell due
      it->second.queued = false;
      // The block is copied because a repeating timer keeps it; a one-shot timer is then erased,
      // which also drops its perform request.
      out = it->second.fn;
      if (it->second.repeat.count() == 0) invalidate_locked(item.timer);
      return true;
    }
    return false;
  }

  void clear() {
    // Blocks are destroyed after the lock is released: their captures may call back.
    std::unordered_map<TimerId, Timer> dropped_timers;
    std::deque<Item> dropped_items;
    // The containers are declared before the lock guard, so the lock is released before they, and
    // the blocks they hold, are destroyed.
    platform::MutexLock lk(m);
    for (auto& [id, t] : timers) timer_cancel(t.handle);
    dropped_timers.swap(timers);
    dropped_items.swap(ready);
    requests.clear();
    stop_flag = false;
  }

  // The common body of run / run_until / run_for.
  bool run(const std::function<bool()>* done, const Timeout& timeout) EXCLUDES(m) {
    // Shared with the timeout callback and written by it under m; the callback may run after this
    // run has returned.
    auto timed_out = std::make_shared<bool>(false);
    TimerHandle h = 0;
    if (timeout) {
      std::weak_ptr<RunLoopCore> weak = weak_from_this();
      h = timer_add(deadline_after(*timeout), [weak, timed_out] {
        if (auto core = weak.lock()) {
          platform::MutexLock g(core->m);
          *timed_out = true;
          core->parking.notify_all();
        }
      });
    }
    platform::MutexLock lk(m);
    ++running;
    bool result = false;
    for (;;) {
      // done is evaluated without the lock before every step, so it may itself touch the loop.
      if (done) {
        lk.unlock();
        result = (*done)();
        lk.lock();
        if (result) break;
      }
      if (stop_flag) {
        // Clearing the flag means one stop ends one run; an outer nested run keeps going.
        stop_flag = false;
        break;
      }
      std::function<void()> fn;
      if (take_locked(fn)) {
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
        continue;
      }
      // The timeout is checked only once no item is ready, so ready work keeps running past the
      // deadline until the queue is empty.
      if (*timed_out) break;
      parking.wait_once(lk.native());
    }
    --running;
    lk.unlock();
    if (h) timer_cancel(h);
    // After a stop or timeout, done is asked once more so the result reflects the state at return.
    if (done && !result) result = (*done)();
    return result;
  }
};

namespace {
RunLoop* g_main_loop = nullptr;
std::once_flag g_main_once;
}  // namespace

void reset_run_loops() {
  RunLoop::main().core()->clear();
  set_main_tid(0);
}

}  // namespace detail

RunLoop::RunLoop() : core_(std::make_shared<detail::RunLoopCore>()) {}

RunLoop::~RunLoop() { core_->clear(); }

RunLoop& RunLoop::main() {
  std::call_once(detail::g_main_once, [] { detail::g_main_loop = new RunLoop; });  // never destroyed
  return *detail::g_main_loop;
}

RunLoop& RunLoop::current() {
  // The main thread always gets the main loop, never a thread-local one.
  if (is_main_thread()) return main();
  thread_local std::unique_ptr<RunLoop> loop;
  if (!loop) loop = std::make_unique<RunLoop>();
  return *loop;
}

void RunLoop::bind_main_to_current_thread() { detail::set_main_tid(detail::current_tid()); }

void RunLoop::perform(std::function<void()> block) {
  platform::MutexLock lk(core_->m);
  core_->ready.push_back(detail::RunLoopCore::Item{std::move(block), 0});
  core_->parking.notify_all();
}

TimerId RunLoop::add_timer(Duration delay, Duration repeat, std::function<void()> block) {
  platform::MutexLock lk(core_->m);
  return core_->add_timer_locked(delay, repeat, std::move(block));
}

void RunLoop::invalidate(TimerId id) {
  platform::MutexLock lk(core_->m);
  core_->invalidate_locked(id);
}

void RunLoop::perform_after(const void* target, std::string_view what, Duration delay,
                            std::function<void()> block) {
  platform::MutexLock lk(core_->m);
  TimerId id = core_->add_timer_locked(delay, Duration(0), std::move(block));
  core_->requests.push_back(detail::RunLoopCore::Request{target, std::string(what), id});
}

// An empty what matches every request made for target.
void RunLoop::cancel_perform_requests(const void* target, std::string_view what) {
  platform::MutexLock lk(core_->m);
  std::vector<TimerId> ids;
  for (const auto& r : core_->requests) {
    if (r.target == target && (what.empty() || r.what == what)) ids.push_back(r.timer);
  }
  for (TimerId id : ids) core_->invalidate_locked(id);
}

void RunLoop::run() { core_->run(nullptr, std::nullopt); }

void RunLoop::stop() {
  platform::MutexLock lk(core_->m);
  // A stop with no run active is dropped rather than kept, so a later run does not end at once.
  if (core_->running == 0) return;
  core_->stop_flag = true;
  core_->parking.notify_all();
}

bool RunLoop::run_until(const std::function<bool()>& done, Duration timeout) {
  return core_->run(&done, timeout);
}

void RunLoop::run_for(Duration d) { core_->run(nullptr, d); }

// Runs items until none is ready, including items that the blocks themselves add, without waiting;
// returns how many ran.
std::size_t RunLoop::run_pending() {
  std::size_t n = 0;
  platform::MutexLock lk(core_->m);
  std::function<void()> fn;
  while (core_->take_locked(fn)) {
    lk.unlock();
    fn();
    fn = nullptr;
    ++n;
    lk.lock();
  }
  return n;
}

bool RunLoop::is_running() const {
  platform::MutexLock lk(core_->m);
  return core_->running > 0;
}

// Counts queued items, including timer items whose timer has since been invalidated.
std::size_t RunLoop::pending_count() const {
  platform::MutexLock lk(core_->m);
  return core_->ready.size();
}

}  // namespace platform::dispatch
