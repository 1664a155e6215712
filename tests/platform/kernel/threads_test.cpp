// Thread list, names, statistics, suspension and alternate stacks of the kernel module.
#include "platform/kernel/threads.h"

#include "platform/kernel/safe_read.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kernel = platform::kernel;

// A loop that sets *spinning to 1 on entry and runs until *stop is non-zero,
// between two global labels so the test knows its address range.
extern "C" void threads_test_spin(const std::atomic<int>* stop, std::atomic<int>* spinning);
extern "C" const char threads_test_spin_end[];
asm(R"(
  .text
  .globl threads_test_spin
  .type threads_test_spin, @function
threads_test_spin:
  movl $1, (%rsi)
1:
  pause
  movl (%rdi), %eax
  testl %eax, %eax
  jz 1b
  ret
  .globl threads_test_spin_end
threads_test_spin_end:
  .size threads_test_spin, threads_test_spin_end - threads_test_spin
)");

namespace {

// The scheduler state of thread `tid` ('R', 'S', ...) from its stat line.
char threads_test_state(kernel::ThreadId tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

// Threads that wait for release(), each reporting its tid first.
class ThreadsTestSleepers {
 public:
  explicit ThreadsTestSleepers(int count, bool block_suspend_signal = false) : started_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, block_suspend_signal] {
        if (block_suspend_signal) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, kernel::suspend_signal());
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
        }
        {
          std::lock_guard lk(m_);
          tids_.push_back(kernel::current_thread_id());
        }
        started_.count_down();
        std::unique_lock lk(m_);
        ++parked_;
        cv_.wait(lk, [this] { return released_; });
      });
    }
    started_.wait();
    // Each sleeper is inside its wait once this thread holds the lock with
    // all of them counted, and asleep in the kernel once its state says so:
    // a thread signalled while it is still on its way there may, under the
    // thread sanitizer, run its handler only later.
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (parked_ == count) break;
      }
      std::this_thread::yield();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a hang
    for (const auto tid : tids_) {
      while (threads_test_state(tid) != 'S' && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
  }
  ~ThreadsTestSleepers() { release(); }

  void release() {
    {
      std::lock_guard lk(m_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Complete once the constructor returned and never changed after, so it is
  // read without the lock: a suspended sleeper may be parked holding it.
  const std::vector<kernel::ThreadId>& tids() const { return tids_; }

 private:
  std::latch started_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  int parked_ = 0;
  std::vector<kernel::ThreadId> tids_;
  std::vector<std::thread> threads_;
};

// Ends a test's thread on every way out of the test, a failed ASSERT
// included: `finish` lets the thread return, then it is joined. A thread the
// test joined itself is left alone.
class ThreadsTestJoiner {
 public:
  ThreadsTestJoiner(std::thread& thread, std::function<void()> finish) : thread_(thread), finish_(std::move(finish)) {}
  ~ThreadsTestJoiner() {
    if (!thread_.joinable()) return;
    finish_();
    thread_.join();
  }
  ThreadsTestJoiner(const ThreadsTestJoiner&) = delete;
  ThreadsTestJoiner& operator=(const ThreadsTestJoiner&) = delete;

 private:
  std::thread& thread_;
  std::function<void()> finish_;
};

// Posts one thread waits for (on a condition variable, where the thread
// sanitizer hands a waiting thread its signals at once).
class ThreadsTestEvent {
 public:
  void post() {
    {
      std::lock_guard lock(mutex_);
      ++posts_;
    }
    posted_.notify_all();
  }
  // Waits for a post and takes it.
  void wait() {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [this] { return posts_ > 0; });
    --posts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  int posts_ = 0;
};

// Waits until the suspension signal sent to `tid` has been delivered (it is
// no longer in the thread's pending mask); false after 30 s (a hang).
bool threads_test_wait_signal_delivered(kernel::ThreadId tid) {
  const std::uint64_t bit = std::uint64_t{1} << (kernel::suspend_signal() - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    std::uint64_t pending = 0;
    while (std::getline(status, line)) {
      if (line.rfind("SigPnd:", 0) == 0) pending = std::stoull(line.substr(7), nullptr, 16);
    }
    if ((pending & bit) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

std::set<kernel::ThreadId> threads_test_proc_tasks() {
  std::set<kernel::ThreadId> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    tids.insert(static_cast<kernel::ThreadId>(std::stol(entry.path().filename().string())));
  }
  return tids;
}

TEST(KernelThreadsTest, ListThreadsMatchesProc) {
  ThreadsTestSleepers sleepers(3);
  kernel::ThreadId tids[256];
  const std::size_t n = kernel::list_threads(tids, 256);
  const std::set<kernel::ThreadId> listed(tids, tids + n);
  EXPECT_EQ(listed.size(), n);
  EXPECT_EQ(listed, threads_test_proc_tasks());
  EXPECT_TRUE(listed.count(kernel::current_thread_id()));
  for (kernel::ThreadId tid : sleepers.tids()) EXPECT_TRUE(listed.count(tid)) << tid;

  // A short buffer takes only what fits.
  kernel::ThreadId two[2];
  EXPECT_EQ(kernel::list_threads(two, 2), 2u);
}

// More threads than fit: the ones asked for first lead, the others follow in
// the directory's order, and the total counts them all.
TEST(KernelThreadsTest, ListThreadsPutsTheAskedThreadsFirstWhenNotAllFit) {
  ThreadsTestSleepers sleepers(6);
  const std::vector<kernel::ThreadId> made = sleepers.tids();
  const std::set<kernel::ThreadId> all = threads_test_proc_tasks();
  kernel::ThreadId everything[256];
  const std::size_t listed = kernel::list_threads(everything, 256);

  const kernel::ThreadId first[3] = {made[5], made[4], made[5]};  // one asked twice
  kernel::ThreadId three[3];
  std::size_t total = 0;
  ASSERT_EQ(kernel::list_threads(three, 3, first, 3, &total), 3u);
  EXPECT_EQ(total, all.size());
  EXPECT_EQ(three[0], made[5]);
  EXPECT_EQ(three[1], made[4]);
  // The third is the first of the others in the directory's order.
  const kernel::ThreadId* other = std::find_if(everything, everything + listed,
                                               [&](kernel::ThreadId tid) { return tid != made[5] && tid != made[4]; });
  ASSERT_NE(other, everything + listed);
  EXPECT_EQ(three[2], *other);

  // A thread that is none of the process's is not put in.
  const kernel::ThreadId stranger[1] = {0x7fffffff};
  kernel::ThreadId two[2];
  ASSERT_EQ(kernel::list_threads(two, 2, stranger, 1, &total), 2u);
  EXPECT_NE(two[0], 0x7fffffff);
  EXPECT_NE(two[1], 0x7fffffff);

  // When all fit, the directory's order stands.
  kernel::ThreadId roomy[256];
  ASSERT_EQ(kernel::list_threads(roomy, 256, first, 3, &total), listed);
  EXPECT_EQ(total, listed);
  EXPECT_TRUE(std::equal(roomy, roomy + listed, everything));
}

TEST(KernelThreadsTest, FullNameSurvivesAndFallsBackToComm) {
  const std::string full = "worker-0123456789-abcdefghij-0123456789x";  // 40 bytes
  ASSERT_EQ(full.size(), 40u);
  std::latch named(1), done(1);
  kernel::ThreadId tid = 0;
  std::thread t([&] {
    tid = kernel::current_thread_id();
    kernel::set_current_thread_name(full);
    named.count_down();
    done.wait();
  });
  ThreadsTestJoiner join_t(t, [&] { done.count_down(); });
  named.wait();
  char buf[64];
  ASSERT_TRUE(kernel::thread_name(tid, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), full);

  // The kernel keeps 15 bytes.
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string short_name;
  std::getline(comm, short_name);
  EXPECT_EQ(short_name, full.substr(0, 15));

  // A small buffer is cut and terminated.
  char small[8];
  ASSERT_TRUE(kernel::thread_name(tid, small, sizeof small));
  EXPECT_EQ(std::string(small), full.substr(0, 7));
  done.count_down();
  t.join();

  // Without a table entry the kernel's name is read; an unknown tid fails cleanly.
  std::latch named2(1), done2(1);
  std::thread plain([&] {
    tid = kernel::current_thread_id();
    pthread_setname_np(pthread_self(), "plain-comm");
    named2.count_down();
    done2.wait();
  });
  ThreadsTestJoiner join_plain(plain, [&] { done2.count_down(); });
  named2.wait();
  ASSERT_TRUE(kernel::thread_name(tid, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), "plain-comm");
  // A newline inside the kernel's name is the name's own.
  pthread_setname_np(plain.native_handle(), "two\nlines");
  ASSERT_TRUE(kernel::thread_name(tid, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), "two\nlines");
  done2.count_down();
  plain.join();
  EXPECT_FALSE(kernel::thread_name(0x7fffffff, buf, sizeof buf));
  EXPECT_EQ(buf[0], '\0');
}

TEST(KernelThreadsTest, ProcessAndMemoryStatistics) {
  kernel::ProcessStats process;
  ASSERT_TRUE(kernel::process_stats(&process));
  EXPECT_GT(process.resident_bytes, 0u);
  EXPECT_GE(process.virtual_bytes, process.resident_bytes);
  EXPECT_EQ(process.virtual_bytes % 4096, 0u);

  // Compare with /proc/meminfo read the ordinary way. Its unevictable bytes
  // are the whole system's, which other processes' locked pages move: the
  // comparison counts only when the reads before and after agree.
  const auto unevictable = [] {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    std::uint64_t bytes = 0;
    while (meminfo >> key >> kib) {
      std::getline(meminfo, unit);
      if (key == "Unevictable:") bytes = kib * 1024;
    }
    return bytes;
  };
  kernel::VmStats vm;
  std::uint64_t before = 0, after = 1;
  for (int attempt = 0; attempt < 100 && before != after; ++attempt) {
    before = unevictable();
    ASSERT_TRUE(kernel::vm_stats(&vm));
    after = unevictable();
  }
  ASSERT_EQ(before, after) << "the system's unevictable bytes never held still";
  EXPECT_EQ(vm.wired_bytes, before);
  EXPECT_GT(vm.active_bytes + vm.inactive_bytes, 0u);
  EXPECT_GT(vm.free_bytes, 0u);
}

// A thread spinning in a function of its own is stopped there. The thread
// sanitizer holds an asynchronous signal back until its thread makes a call
// it intercepts (running the handler with the context the signal came in),
// so the spinner leaves its loop for such a call only once the signal has
// been delivered to it: the state is the loop's in every build.
TEST(KernelThreadsTest, SuspendedSpinnerIsCapturedInItsFunctionAndResumes) {
  kernel::install_suspend_handler();
  std::atomic<int> stop{0}, spinning{0};
  std::atomic<kernel::ThreadId> spinner_tid{0};
  ThreadsTestEvent finish;
  std::thread spinner([&] {
    spinner_tid = kernel::current_thread_id();
    threads_test_spin(&stop, &spinning);
    finish.wait();
  });
  ThreadsTestJoiner join_spinner(spinner, [&] {
    stop = 1;
    finish.post();
  });
  while (spinning.load() == 0) std::this_thread::yield();
  ThreadsTestSleepers sleepers(2);

  const int saved_errno = (errno = EDOM);
  ASSERT_TRUE(kernel::suspend_all_other_threads(kernel::current_thread_id()));
  const bool nested = kernel::suspend_all_other_threads(kernel::current_thread_id());
  const bool delivered = threads_test_wait_signal_delivered(spinner_tid);
  stop = 1;
  kernel::MachineContext context{};
  const bool captured = kernel::thread_state(spinner_tid, &context);
  kernel::MachineContext sleeper_context{};
  const bool sleeper_captured = kernel::thread_state(sleepers.tids()[0], &sleeper_context);
  kernel::MachineContext own{};
  const bool own_captured = kernel::thread_state(kernel::current_thread_id(), &own);
  kernel::resume_all_other_threads();
  EXPECT_EQ(errno, saved_errno);
  EXPECT_FALSE(nested);  // one suspension at a time

  ASSERT_TRUE(delivered);
  ASSERT_TRUE(captured);
  const auto begin = reinterpret_cast<std::uint64_t>(&threads_test_spin);
  const auto end = reinterpret_cast<std::uint64_t>(threads_test_spin_end);
  EXPECT_GE(context.rip, begin);
  EXPECT_LT(context.rip, end);
  EXPECT_EQ(context.gpr[kernel::MachineContext::kRdi], reinterpret_cast<std::uint64_t>(&stop));
  EXPECT_NE(context.sp(), 0u);
  EXPECT_TRUE(sleeper_captured);
  EXPECT_NE(sleeper_context.pc(), 0u);
  EXPECT_FALSE(own_captured);
  EXPECT_FALSE(kernel::thread_state(spinner_tid, &context));  // only during a suspension

  finish.post();
  spinner.join();  // returns only if it was resumed
}

// A thread that keeps a fault context is reported at that context while it
// spins (as a parked faulting thread is); once it forgets it, where it
// stands. The spinner leaves each loop as in the test above.
TEST(KernelThreadsTest, KeptFaultContextIsTheSuspendedState) {
  kernel::install_suspend_handler();
  ucontext_t fault{};
  fault.uc_mcontext.gregs[REG_RIP] = 0x1234560;
  fault.uc_mcontext.gregs[REG_RSP] = 0x7ff000;
  std::atomic<kernel::ThreadId> tid{0};
  std::atomic<int> leave_kept{0}, spinning_kept{0}, leave_live{0}, spinning_live{0};
  ThreadsTestEvent to_waiter;
  std::thread waiter([&] {
    tid = kernel::current_thread_id();
    kernel::keep_fault_context(&fault);
    threads_test_spin(&leave_kept, &spinning_kept);
    to_waiter.wait();
    kernel::keep_fault_context(nullptr);
    threads_test_spin(&leave_live, &spinning_live);
    to_waiter.wait();
  });
  // A failed assertion lets the waiter through both loops and both waits.
  ThreadsTestJoiner join_waiter(waiter, [&] {
    leave_kept = 1;
    leave_live = 1;
    to_waiter.post();
    to_waiter.post();
  });
  while (spinning_kept.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(kernel::suspend_all_other_threads(kernel::current_thread_id()));
  const bool kept_delivered = threads_test_wait_signal_delivered(tid);
  leave_kept = 1;
  kernel::MachineContext kept{};
  const bool keptCaptured = kernel::thread_state(tid, &kept);
  kernel::resume_all_other_threads();
  to_waiter.post();
  while (spinning_live.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(kernel::suspend_all_other_threads(kernel::current_thread_id()));
  const bool live_delivered = threads_test_wait_signal_delivered(tid);
  leave_live = 1;
  kernel::MachineContext live{};
  const bool liveCaptured = kernel::thread_state(tid, &live);
  kernel::resume_all_other_threads();
  to_waiter.post();
  waiter.join();
  ASSERT_TRUE(kept_delivered);
  ASSERT_TRUE(keptCaptured);
  EXPECT_EQ(kept.rip, 0x1234560u);
  EXPECT_EQ(kept.sp(), 0x7ff000u);
  ASSERT_TRUE(live_delivered);
  ASSERT_TRUE(liveCaptured);
  EXPECT_GE(live.rip, reinterpret_cast<std::uint64_t>(&threads_test_spin));
  EXPECT_LT(live.rip, reinterpret_cast<std::uint64_t>(threads_test_spin_end));
  EXPECT_NE(live.sp(), 0x7ff000u);
}

// The suspension returns once its signals are sent: a thread that can take
// its signal only afterwards (it blocks it until told) still
// gives its state, which thread_state waits for within the bound.
TEST(KernelThreadsTest, AThreadStoppingAfterTheSuspensionReturnedStillGivesItsState) {
  kernel::install_suspend_handler();
  std::atomic<kernel::ThreadId> tid{0};
  ThreadsTestEvent to_late, to_main;
  std::thread late([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kernel::suspend_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tid = kernel::current_thread_id();
    to_main.post();
    to_late.wait();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the pending signal is taken here
    to_late.wait();
  });
  ThreadsTestJoiner join_late(late, [&] {
    to_late.post();
    to_late.post();
  });
  to_main.wait();
  ASSERT_TRUE(kernel::suspend_all_other_threads(kernel::current_thread_id()));
  to_late.post();
  kernel::MachineContext context{};
  const bool captured = kernel::thread_state(tid, &context);
  kernel::resume_all_other_threads();
  to_late.post();
  late.join();
  ASSERT_TRUE(captured);
  EXPECT_NE(context.pc(), 0u);
  EXPECT_NE(context.sp(), 0u);
}

TEST(KernelThreadsTest, ThreadBlockingTheSignalIsUnavailableOthersAreCaptured) {
  kernel::install_suspend_handler();
  ThreadsTestSleepers blocking(1, /*block_suspend_signal=*/true);
  ThreadsTestSleepers open(2);
  ASSERT_TRUE(kernel::suspend_all_other_threads(kernel::current_thread_id()));
  kernel::MachineContext context{};
  const bool blocked_captured = kernel::thread_state(blocking.tids()[0], &context);
  const bool first = kernel::thread_state(open.tids()[0], &context);
  const bool second = kernel::thread_state(open.tids()[1], &context);
  kernel::resume_all_other_threads();
  EXPECT_FALSE(blocked_captured);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);

  // A second round works the same once the first is over.
  ASSERT_TRUE(kernel::suspend_all_other_threads(kernel::current_thread_id()));
  const bool again = kernel::thread_state(open.tids()[1], &context);
  kernel::resume_all_other_threads();
  EXPECT_TRUE(again);
}

// resume_thread lets one parked thread go on while the suspension holds the
// others, in each round of a suspension and whichever thread it is; it does
// nothing for a thread outside the suspension or outside any suspension.
// Each thread, once let go, finds its event posted and says so.
TEST(KernelThreadsTest, ResumingOneThreadLetsOnlyItGoOn) {
  kernel::install_suspend_handler();
  struct Waiter {
    std::atomic<kernel::ThreadId> tid{0};
    std::atomic<int> went_on{0};
    ThreadsTestEvent go, done;
    std::thread thread;
  };
  Waiter waiters[2];
  ThreadsTestEvent started;
  for (Waiter& waiter : waiters) {
    waiter.thread = std::thread([&waiter, &started] {
      waiter.tid = kernel::current_thread_id();
      started.post();
      for (;;) {
        waiter.go.wait();
        if (waiter.went_on.fetch_add(1) < 0) return;  // told to end
        waiter.done.post();
      }
    });
  }
  auto end_waiters = [&] {
    for (Waiter& waiter : waiters) {
      if (!waiter.thread.joinable()) continue;
      waiter.went_on = -100;
      waiter.go.post();
      waiter.thread.join();
    }
  };
  ThreadsTestJoiner join_first(waiters[0].thread, end_waiters);
  started.wait();
  started.wait();
  const int saved_errno = (errno = EDOM);
  kernel::resume_thread(waiters[0].tid);  // no suspension: nothing
  EXPECT_EQ(errno, saved_errno);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Waiter& released = waiters[round];
    Waiter& held = waiters[1 - round];
    const int released_before = released.went_on.load();
    const int held_before = held.went_on.load();
    const kernel::ThreadId tids[] = {waiters[0].tid, waiters[1].tid};
    ASSERT_TRUE(kernel::suspend_threads(kernel::current_thread_id(), tids, 2));
    kernel::MachineContext context{};
    const bool parked = kernel::thread_state(released.tid, &context) && kernel::thread_state(held.tid, &context);
    released.go.post();
    held.go.post();
    kernel::resume_thread(kernel::current_thread_id());  // not in the suspension: nothing
    kernel::resume_thread(released.tid);
    EXPECT_EQ(errno, saved_errno);
    released.done.wait();  // it went on
    const int held_meanwhile = held.went_on.load();
    const bool still_under_way = kernel::thread_state(held.tid, &context);
    kernel::resume_all_other_threads();
    held.done.wait();
    EXPECT_TRUE(parked);
    EXPECT_EQ(released.went_on.load(), released_before + 1);
    EXPECT_EQ(held_meanwhile, held_before);  // parked until the resume
    EXPECT_TRUE(still_under_way);
    EXPECT_EQ(held.went_on.load(), held_before + 1);
  }
  end_waiters();
}

// SIGEV_THREAD notifications: what each callback of one test run receives.
// A value is the run's number times kRunStride plus the timer's index plus 1;
// runs are kept for good (a deleted timer's callback may come late).
struct ThreadsTestNotified {
  static constexpr int kValues = 200;
  static constexpr std::uintptr_t kRunStride = 1 << 20;
  std::atomic<int> calls[kValues] = {};
  std::atomic<int> without_stack{0};
  std::atomic<int> total{0};
};
constexpr int kThreadsTestNotifyRuns = 64;
std::atomic<ThreadsTestNotified*> threads_test_notify_runs[kThreadsTestNotifyRuns];
std::atomic<int> threads_test_notify_strangers{0};  // values no timer had

void threads_test_notify(sigval value) {
  const auto raw = reinterpret_cast<std::uintptr_t>(value.sival_ptr);
  const std::uintptr_t run = raw / ThreadsTestNotified::kRunStride;
  const std::uintptr_t index = raw % ThreadsTestNotified::kRunStride - 1;
  ThreadsTestNotified* seen = run < kThreadsTestNotifyRuns ? threads_test_notify_runs[run].load() : nullptr;
  if (seen == nullptr || index >= ThreadsTestNotified::kValues) {
    threads_test_notify_strangers.fetch_add(1);
    return;
  }
  seen->calls[index].fetch_add(1);
  if (!kernel::has_own_alt_stack()) seen->without_stack.fetch_add(1);
  seen->total.fetch_add(1);
  seen->total.notify_all();
}

// A notification's function is bound to one trampoline for the process,
// whatever its values: 100,000 timers with values of their own bind nothing
// more, each callback gets its own value on a thread with its alternate
// stack, and so do callbacks of timers deleted while they fire.
TEST(KernelThreadsTest, NotificationsOfAnyValueShareOneTrampolinePerFunction) {
#if defined(__SANITIZE_THREAD__)
  // The C library starts a notification's thread past the thread sanitizer's
  // interceptors, so instrumented code on it faults before any check runs.
  GTEST_SKIP() << "notification threads are not seen by the thread sanitizer";
#endif
  static std::atomic<int> runs{0};
  const int run = runs.fetch_add(1);
  ASSERT_LT(run, kThreadsTestNotifyRuns);
  auto* seen = new ThreadsTestNotified;  // kept: late callbacks find it
  threads_test_notify_runs[run].store(seen);
  const auto value = [run](std::uintptr_t index) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(run) * ThreadsTestNotified::kRunStride + index + 1);
  };
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = threads_test_notify;
  const std::size_t before = kernel::notify_trampolines_bound();
  const int strangersBefore = threads_test_notify_strangers.load();
  for (std::uintptr_t i = 0; i < 100000; ++i) {
    // Values no callback will see: none of these timers is armed.
    event.sigev_value.sival_ptr = reinterpret_cast<void*>(~i);
    timer_t timer{};
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    ASSERT_EQ(timer_delete(timer), 0);
  }
  EXPECT_LE(kernel::notify_trampolines_bound() - before, 1u);

  // Armed once each and kept until every callback came.
  std::vector<timer_t> timers(ThreadsTestNotified::kValues);
  for (std::size_t i = 0; i < timers.size(); ++i) {
    event.sigev_value.sival_ptr = value(i);
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timers[i]), 0);
    itimerspec once{};
    once.it_value.tv_nsec = 1;
    ASSERT_EQ(timer_settime(timers[i], 0, &once, nullptr), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int total = seen->total.load(); total < ThreadsTestNotified::kValues; total = seen->total.load()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "callbacks missing";
    seen->total.wait(total);
  }
  for (timer_t timer : timers) timer_delete(timer);
  for (int i = 0; i < ThreadsTestNotified::kValues; ++i) EXPECT_EQ(seen->calls[i].load(), 1) << i;
  EXPECT_EQ(seen->without_stack.load(), 0);

  // Deleted right after arming: whatever fires still reaches the function
  // with its own value (the first round's counts are checked already).
  for (std::uintptr_t i = 0; i < ThreadsTestNotified::kValues; ++i) {
    event.sigev_value.sival_ptr = value(i);
    timer_t timer{};
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    itimerspec once{};
    once.it_value.tv_nsec = 1;
    ASSERT_EQ(timer_settime(timer, 0, &once, nullptr), 0);
    ASSERT_EQ(timer_delete(timer), 0);
  }
  EXPECT_EQ(threads_test_notify_strangers.load(), strangersBefore);
  EXPECT_LE(kernel::notify_trampolines_bound() - before, 1u);
}

// More distinct notification functions than fixed trampolines: each of
// kThreadsTestManyFunctions distinct functions records the values it got and
// whether its thread was set up (its own alternate stack, the fault and
// suspension signals open).
constexpr int kThreadsTestManyFunctions = 300;
struct ThreadsTestManyNotified {
  std::atomic<int> calls[kThreadsTestManyFunctions] = {};
  std::atomic<int> wrong_value{0};
  std::atomic<int> not_set_up{0};
  std::atomic<int> total{0};
};
ThreadsTestManyNotified threads_test_many_notified;

bool threads_test_notify_thread_set_up() {
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  return kernel::has_own_alt_stack() && sigismember(&blocked, SIGSEGV) == 0 &&
         sigismember(&blocked, kernel::suspend_signal()) == 0;
}

template <int Index>
void threads_test_many_notify(sigval value) {
  ThreadsTestManyNotified& seen = threads_test_many_notified;
  if (reinterpret_cast<std::uintptr_t>(value.sival_ptr) != static_cast<std::uintptr_t>(Index) + 1) {
    seen.wrong_value.fetch_add(1);
  }
  if (!threads_test_notify_thread_set_up()) seen.not_set_up.fetch_add(1);
  seen.calls[Index].fetch_add(1);
  seen.total.fetch_add(1);
  seen.total.notify_all();
}

template <int... Index>
std::vector<void (*)(sigval)> threads_test_many_functions(std::integer_sequence<int, Index...>) {
  return {&threads_test_many_notify<Index>...};
}

// Every distinct function gets a trampoline of its own, beyond the fixed ones
// too: each callback runs set up, with its own value; values bind nothing
// more; mq_notify takes the same trampolines.
TEST(KernelThreadsTest, NotificationsOfMoreFunctionsThanFixedTrampolinesAllRunSetUp) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "notification threads are not seen by the thread sanitizer";
#endif
  const std::vector<void (*)(sigval)> functions =
      threads_test_many_functions(std::make_integer_sequence<int, kThreadsTestManyFunctions>());
  ThreadsTestManyNotified& seen = threads_test_many_notified;
  const int totalBefore = seen.total.load();
  const std::size_t before = kernel::notify_trampolines_bound();
  std::vector<timer_t> timers(functions.size());
  for (std::size_t i = 0; i < functions.size(); ++i) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = functions[i];
    event.sigev_value.sival_ptr = reinterpret_cast<void*>(i + 1);
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timers[i]), 0) << i;
    itimerspec once{};
    once.it_value.tv_nsec = 1;
    ASSERT_EQ(timer_settime(timers[i], 0, &once, nullptr), 0);
  }
  const std::size_t bound = kernel::notify_trampolines_bound();
  EXPECT_GE(bound, static_cast<std::size_t>(kThreadsTestManyFunctions));
  EXPECT_GT(bound, kernel::kNotifyTrampolines);
  EXPECT_LE(bound - before, static_cast<std::size_t>(kThreadsTestManyFunctions));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const int expected = totalBefore + kThreadsTestManyFunctions;
  for (int total = seen.total.load(); total < expected; total = seen.total.load()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "callbacks missing";
    seen.total.wait(total);
  }
  for (timer_t timer : timers) timer_delete(timer);
  EXPECT_EQ(seen.wrong_value.load(), 0);
  EXPECT_EQ(seen.not_set_up.load(), 0);
  for (int i = 0; i < kThreadsTestManyFunctions; ++i) EXPECT_GE(seen.calls[i].load(), 1) << i;

  // Values of their own bind nothing more, beyond the fixed trampolines too.
  for (std::uintptr_t i = 0; i < 10000; ++i) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = functions[functions.size() - 1 - i % 50];
    event.sigev_value.sival_ptr = reinterpret_cast<void*>(~i);
    timer_t timer{};
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    ASSERT_EQ(timer_delete(timer), 0);
  }
  EXPECT_EQ(kernel::notify_trampolines_bound(), bound);

  // A message queue's notification with the last function.
  const std::string name = "/threads-test-" + std::to_string(::getpid());
  mq_attr attributes{};
  attributes.mq_maxmsg = 1;
  attributes.mq_msgsize = 8;
  const mqd_t queue = mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attributes);
  if (queue == static_cast<mqd_t>(-1)) return;  // no message queues here: the timers' checks stand
  mq_unlink(name.c_str());
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = functions.back();
  event.sigev_value.sival_ptr = reinterpret_cast<void*>(functions.size());
  ASSERT_EQ(mq_notify(queue, &event), 0);
  ASSERT_EQ(mq_send(queue, "x", 1, 0), 0);
  for (int total = seen.total.load(); total < expected + 1; total = seen.total.load()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(30)) << "no queue callback";
    seen.total.wait(total);
  }
  mq_close(queue);
  EXPECT_EQ(seen.wrong_value.load(), 0);
  EXPECT_EQ(seen.not_set_up.load(), 0);
  EXPECT_EQ(kernel::notify_trampolines_bound(), bound);
}

// Bounded calls. The action the bound's signal had before a call counts what
// reaches it.
std::atomic<int> threads_test_bound_earlier{0};
void threads_test_bound_earlier_handler(int) { threads_test_bound_earlier.fetch_add(1); }

struct ThreadsTestBoundState {
  struct sigaction action {};
  sigset_t mask;
  sigset_t pending;
};
ThreadsTestBoundState threads_test_bound_state() {
  ThreadsTestBoundState state;
  sigemptyset(&state.mask);
  sigemptyset(&state.pending);
  sigaction(kernel::bound_signal(), nullptr, &state.action);
  pthread_sigmask(SIG_BLOCK, nullptr, &state.mask);
  sigpending(&state.pending);
  return state;
}

// A read nobody answers, gone on with after a signal (EINTR), as a lock wait is.
void threads_test_wait_for_good(int fd) {
  char byte = 0;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// A call that returns in time runs once and is not cut; one that waits for
// good (a read nobody answers) is cut at its bound, also after a foreign
// signal of the same number went to the action from before. Either way the
// action, the mask and the pending set are as they were, and no signal of
// the bound comes late.
TEST(KernelThreadsTest, ABoundedCallIsCutAtItsBoundAndPutsBackWhatItChanged) {
  struct sigaction earlier {};
  earlier.sa_handler = threads_test_bound_earlier_handler;
  sigemptyset(&earlier.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(kernel::bound_signal(), &earlier, &saved), 0);
  int quiet[2];
  ASSERT_EQ(pipe(quiet), 0);
  struct Outcome {
    bool returned = false;
    int calls = 0;
    bool finished = false;
    bool sameAction = false, sameMask = false, samePending = false;
    std::chrono::steady_clock::duration took{};
  };
  struct Case {
    const char* name;
    long bound_ns;
    void (*body)(void*);
    bool returns;
    int earlierCalls;  // foreign signals the action from before gets
  };
  static int readFd = -1;
  readFd = quiet[0];
  const Case cases[] = {
      {"returns", 10L * 1000 * 1000 * 1000, [](void*) {}, true, 0},
      {"waits", 200L * 1000 * 1000, [](void*) { threads_test_wait_for_good(readFd); }, false, 0},
      {"foreign signal, then waits", 200L * 1000 * 1000,
       [](void*) {
         pthread_kill(pthread_self(), kernel::bound_signal());
         threads_test_wait_for_good(readFd);
       },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int earlierBefore = threads_test_bound_earlier.load();
    Outcome outcome;
    std::thread([&] {
      const ThreadsTestBoundState before = threads_test_bound_state();
      int calls = 0;
      struct Body {
        void (*body)(void*);
        int* calls;
      } body{c.body, &calls};
      const auto start = std::chrono::steady_clock::now();
      outcome.returned = kernel::call_bounded(
          [](void* raw) {
            auto* b = static_cast<Body*>(raw);
            ++*b->calls;
            b->body(nullptr);
          },
          &body, c.bound_ns);
      outcome.took = std::chrono::steady_clock::now() - start;
      outcome.calls = calls;
      // A late signal of the bound would come now, when its timer would
      // have fired again.
      const ThreadsTestBoundState after = threads_test_bound_state();
      outcome.sameAction = after.action.sa_handler == before.action.sa_handler;
      outcome.sameMask = true;
      for (int signal = 1; signal < NSIG; ++signal) {
        outcome.sameMask = outcome.sameMask && sigismember(&after.mask, signal) == sigismember(&before.mask, signal);
      }
      outcome.samePending = sigismember(&after.pending, kernel::bound_signal()) == 0;
      outcome.finished = true;
    }).join();
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.returned, c.returns);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.sameAction);
    EXPECT_TRUE(outcome.sameMask);
    EXPECT_TRUE(outcome.samePending);
    EXPECT_EQ(threads_test_bound_earlier.load() - earlierBefore, c.earlierCalls);
    if (!c.returns) {
      EXPECT_GE(outcome.took, std::chrono::milliseconds(200));
      EXPECT_LT(outcome.took, std::chrono::seconds(30));  // only a hang comes near this
    }
  }
  close(quiet[0]);
  close(quiet[1]);
  sigaction(kernel::bound_signal(), &saved, nullptr);
}

TEST(KernelThreadsTest, AltStackIsPerThreadOnceAndGuarded) {
  std::atomic<bool> before{true}, after{false}, twice{false};
  std::atomic<bool> guarded{false};
  std::thread t([&] {
    // The thread starts with its own (pthread_create is interposed).
    before = kernel::has_own_alt_stack();
    kernel::ensure_alt_stack();
    after = kernel::has_own_alt_stack();
    stack_t first{};
    sigaltstack(nullptr, &first);
    kernel::ensure_alt_stack();
    stack_t second{};
    sigaltstack(nullptr, &second);
    twice = first.ss_sp == second.ss_sp && second.ss_size == kernel::kAltStackSize;
    // The guard page below the stack cannot be read.
    char byte = 0;
    guarded = !kernel::safe_read(static_cast<char*>(second.ss_sp) - 1, &byte, 1);
  });
  t.join();
  EXPECT_TRUE(before);
  EXPECT_TRUE(after);
  EXPECT_TRUE(twice);
  EXPECT_TRUE(guarded);
}

}  // namespace
