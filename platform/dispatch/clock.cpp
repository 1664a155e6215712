// The installed clock and the real one, the timer table with its timer thread
// (or the manual clock's firing), and the registry of timed waits that a test
// reset ends.
#include "platform/dispatch/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/detail.h"
#include "platform/dispatch/queue.h"
#include "platform/kernel/threads.h"

namespace platform::dispatch {

namespace {

struct ClockState {
  platform::Mutex m;
  std::vector<std::shared_ptr<Clock>> kept GUARDED_BY(m);  // every clock ever installed stays alive
  std::atomic<Clock*> current{nullptr};
  std::shared_ptr<Clock> real;
};

ClockState& clock_state() {
  static ClockState* s = [] {
    auto* st = new ClockState;  // never destroyed: pool threads may read it at exit
    st->real = std::make_shared<RealClock>();
    platform::MutexLock lk(st->m);  // not yet shared
    st->kept.push_back(st->real);
    st->current.store(st->real.get());
    return st;
  }();
  return *s;
}

// ---- the timer table ------------------------------------------------------
struct TimerKey {
  detail::Nanos deadline;
  std::uint64_t seq;
  bool operator<(const TimerKey& o) const {
    return deadline != o.deadline ? deadline < o.deadline : seq < o.seq;
  }
};

class TimerTable {
 public:
  detail::TimerHandle add(detail::Nanos deadline, std::function<void()> cb) {
    platform::MutexLock lk(m_);
    std::uint64_t id = ++seq_;
    auto it = table_.emplace(TimerKey{deadline, id}, std::move(cb)).first;
    index_.emplace(id, it);
    bool earliest = it == table_.begin();
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    lk.unlock();
    if (earliest) cv_.notify_all();
    return id;
  }

  // Callbacks are destroyed outside the lock: their captures may cancel timers.
  void cancel(detail::TimerHandle id) {
    std::function<void()> dropped;
    platform::MutexLock lk(m_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    dropped = std::move(it->second->second);
    table_.erase(it->second);
    index_.erase(it);
  }

  void clear() {
    std::map<TimerKey, std::function<void()>> dropped;
    platform::MutexLock lk(m_);
    dropped.swap(table_);
    index_.clear();
  }

  std::optional<detail::Nanos> next() {
    platform::MutexLock lk(m_);
    if (table_.empty()) return std::nullopt;
    return table_.begin()->first.deadline;
  }

  // `read_from`, when given, is the clock `now` was read from: firing stops
  // once another clock is installed, whose deadlines `now` does not measure
  // (a test's manual clock installed while the timer thread fires on the
  // real clock's time would see all its deadlines fire at once, repeatedly).
  void fire_due(detail::Nanos now, const Clock* read_from = nullptr) EXCLUDES(fire_m_, m_) {
    platform::MutexLock serial(fire_m_);  // one firer at a time keeps the due order
    while (fire_one_locked(now, read_from)) {
    }
  }

  bool fire_next(detail::Nanos now) EXCLUDES(fire_m_, m_) {
    platform::MutexLock serial(fire_m_);
    return fire_one_locked(now);
  }

  void wake() { cv_.notify_all(); }

 private:
  bool fire_one_locked(detail::Nanos now, const Clock* read_from = nullptr) REQUIRES(fire_m_) EXCLUDES(m_) {
    std::function<void()> cb;
    {
      // A clock installed before a deadline was added is seen here, under
      // the lock that add() takes.
      platform::MutexLock lk(m_);
      if (read_from && &Clock::current() != read_from) return false;
      if (table_.empty() || table_.begin()->first.deadline > now) return false;
      auto it = table_.begin();
      cb = std::move(it->second);
      index_.erase(it->first.seq);
      table_.erase(it);
    }
    cb();
    return true;
  }

  void loop() EXCLUDES(m_) {
    kernel::ensure_alt_stack();
    platform::MutexLock lk(m_);
    for (;;) {
      if (table_.empty()) {
        cv_.wait(lk.native());
        continue;
      }
      Clock& clock = Clock::current();
      if (!clock.advances_by_itself()) {
        cv_.wait(lk.native());  // the clock's owner fires deadlines itself
        continue;
      }
      detail::Nanos now = clock.monotonic();
      detail::Nanos due = table_.begin()->first.deadline;
      if (due <= now) {
        lk.unlock();
        fire_due(now, &clock);
        lk.lock();
      } else {
        cv_.wait_for(lk.native(), due - now);
      }
    }
  }

  platform::Mutex m_;
  platform::Mutex fire_m_;  // one firer at a time
  std::condition_variable cv_;
  std::map<TimerKey, std::function<void()>> table_ GUARDED_BY(m_);
  std::unordered_map<std::uint64_t, std::map<TimerKey, std::function<void()>>::iterator> index_ GUARDED_BY(m_);
  std::uint64_t seq_ GUARDED_BY(m_) = 0;
  bool thread_started_ GUARDED_BY(m_) = false;
};

TimerTable& timers() {
  static TimerTable* t = new TimerTable;  // never destroyed: its thread lives to the end
  return *t;
}

}  // namespace

// ---- Clock ------------------------------------------------------------------
Clock& Clock::current() { return *clock_state().current.load(std::memory_order_acquire); }

void Clock::install(std::shared_ptr<Clock> clock) {
  ClockState& s = clock_state();
  {
    platform::MutexLock lk(s.m);
    if (!clock) clock = s.real;
    s.kept.push_back(clock);
    s.current.store(clock.get(), std::memory_order_release);
  }
  detail::timer_clock_changed();
}

std::optional<std::chrono::nanoseconds> Clock::next_deadline() { return timers().next(); }

void Clock::fire_due_timers(std::chrono::nanoseconds now) { timers().fire_due(now); }

bool Clock::fire_next_due_timer(std::chrono::nanoseconds now) { return timers().fire_next(now); }

void Clock::jumped_forward() { detail::timer_clock_changed(); }

double RealClock::now_since_1970() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::chrono::nanoseconds RealClock::monotonic() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

double RealClock::boot_time_since_1970() const {
  static const double boot = [this] {
    const double up = uptime_since_boot();
    return now_since_1970() - (up >= 0 ? up : std::chrono::duration<double>(monotonic()).count());
  }();
  return boot;
}

double RealClock::uptime_since_boot() const {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Clock::uptime_since_boot() const { return std::chrono::duration<double>(monotonic()).count(); }

double absolute_time() { return Clock::current().now_since_1970() - kAbsoluteTimeEpochSince1970; }

double uptime() { return Clock::current().uptime_since_boot(); }

// ---- detail -------------------------------------------------------------------
namespace detail {

TimerHandle timer_add(Nanos deadline, std::function<void()> callback) {
  return timers().add(deadline, std::move(callback));
}
void timer_cancel(TimerHandle h) { timers().cancel(h); }
void timer_clear_all() { timers().clear(); }
void timer_clock_changed() { timers().wake(); }

namespace {
constexpr double kCentury = 100.0 * 365 * 24 * 3600;  // seconds
}

Nanos deadline_after(Duration d) {
  Nanos now = Clock::current().monotonic();
  if (!(d.count() > 0)) return now;  // also NaN
  // Clamp absurd durations (e.g. DBL_MAX) so the conversion cannot overflow.
  double secs = d.count() > kCentury ? kCentury : d.count();
  return now + std::chrono::duration_cast<Nanos>(Duration(secs));
}

Nanos repeat_interval(Duration d) {
  if (!(d.count() > 0) || d.count() >= kCentury) return Nanos(0);
  return std::max(Nanos(1), std::chrono::duration_cast<Nanos>(d));
}

namespace {
// Timed waits in progress, so a test reset can end them (see TimedWaitsExpire).
struct ActiveWait {
  std::weak_ptr<void> owner;  // keeps `m` and `parking` alive while locked
  std::mutex* m;
  Parking* parking;
  // Set under *m, so the parked waiter cannot miss it; atomic because the
  // lock is reached through a pointer, which the lock analysis cannot name.
  std::shared_ptr<std::atomic<bool>> timed_out;
};
struct ActiveWaits {
  platform::Mutex m;
  std::uint64_t next GUARDED_BY(m) = 0;
  std::map<std::uint64_t, ActiveWait> waits GUARDED_BY(m);
  std::atomic<int> expiring{0};  // TimedWaitsExpire scopes alive
};
ActiveWaits& active_waits() {
  static auto* w = new ActiveWaits;  // never destroyed: pool threads may wait at exit
  return *w;
}

// Ends one wait as if its timeout had passed (nothing once its owner is gone).
void expire_wait(const ActiveWait& w) {
  auto alive = w.owner.lock();
  if (!alive) return;
  std::lock_guard g(*w.m);
  w.timed_out->store(true, std::memory_order_relaxed);
  w.parking->notify_all();
}

// Ends every registered timed wait as if its timeout had passed.
void release_timed_waits() {
  std::vector<ActiveWait> waits;
  {
    platform::MutexLock g(active_waits().m);
    for (const auto& [id, w] : active_waits().waits) waits.push_back(w);
  }
  for (const auto& w : waits) expire_wait(w);
}
}  // namespace

bool clock_wait(std::unique_lock<std::mutex>& lk, Parking& parking,
                const std::shared_ptr<void>& owner, const Timeout& timeout,
                const std::function<bool()>& pred) {
  if (pred()) return true;
  if (!timeout) {
    parking.wait(lk, pred);
    return true;
  }
  if (timeout->count() <= 0) return false;
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  const ActiveWait wait{owner, lk.mutex(), &parking, timed_out};
  // Registered before the expiry check: a scope that begins meanwhile either
  // finds this wait in the table or is seen by the check.
  ActiveWaits& active = active_waits();
  std::uint64_t id;
  {
    platform::MutexLock g(active.m);
    id = ++active.next;
    active.waits.emplace(id, wait);
  }
  struct Unregister {
    ActiveWaits& active;
    std::uint64_t id;
    ~Unregister() {
      platform::MutexLock g(active.m);
      active.waits.erase(id);
    }
  } unregister{active, id};
  if (active.expiring.load() > 0) return pred();
  // The deadline is registered before the thread parks, so a test that waits
  // for the pool to be quiet and then advances a ManualClock finds it in place.
  TimerHandle h = timer_add(deadline_after(*timeout), [wait] { expire_wait(wait); });
  parking.wait(lk, [&] { return pred() || timed_out->load(std::memory_order_relaxed); });
  timer_cancel(h);  // non-blocking; a callback in flight only sets the flag
  return pred();
}

}  // namespace detail

TimedWaitsExpire::TimedWaitsExpire() {
  detail::active_waits().expiring.fetch_add(1);
  detail::release_timed_waits();
}

TimedWaitsExpire::~TimedWaitsExpire() { detail::active_waits().expiring.fetch_sub(1); }

void drop_pending_deadlines_for_testing() { detail::timer_clear_all(); }

void reset_for_testing() {
  // The timed waits' deadlines go with the others below: end those waits.
  TimedWaitsExpire expire;
  // Drop the deadlines before and after the switch: a deadline of the manual
  // clock's time line must never fire early on the real one.
  detail::timer_clear_all();
  Clock::install(nullptr);
  detail::timer_clear_all();
  detail::reset_operation_queues();
  detail::reset_queues();
  detail::reset_run_loops();
}

}  // namespace platform::dispatch
