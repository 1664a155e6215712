// Bounded calls: a call cut short by a timer's signal when it has not
// returned within its bound (async-signal-safe); see threads.h.
#include "platform/kernel/threads.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/kernel/threads_internal.h"

namespace platform::kernel {
namespace {

// The one bounded call under way: its thread, its timer's token and where
// the bound's signal jumps back to.
struct ThreadsBoundCall {
  std::atomic<bool> busy{false};
  std::atomic<ThreadId> thread{0};
  std::atomic<int> token{0};
  std::atomic<int> over{0};  // the function returned or was cut: a late signal is stale
  void (*function)(void*) = nullptr;
  void* argument = nullptr;
  sigjmp_buf back;
  struct sigaction previous {};
};
ThreadsBoundCall threads_bound_call;
std::atomic<int> threads_bound_tokens{0};

void threads_bound_handler(int signal, siginfo_t* info, void* context) {
  ThreadsBoundCall& call = threads_bound_call;
  if (info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_int == call.token.load() &&
      current_thread_id() == call.thread.load()) {
    // The bound's own: a stale one (the call is over) is dropped.
    if (call.over.exchange(1) == 0) siglongjmp(call.back, 1);
    return;
  }
  // Not the bound's signal: the action from before the call, when it was a
  // function of its own.
  ThreadsErrnoKeeper keep;
  const struct sigaction& previous = call.previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_DFL) &&
        reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_IGN)) {
      previous.sa_sigaction(signal, info, context);
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
}

// The call itself, with no locals for the jump back to clobber: false when
// the bound's signal cut it short.
__attribute__((noinline)) bool threads_bound_run() {
  if (sigsetjmp(threads_bound_call.back, 0) != 0) return false;
  threads_bound_call.function(threads_bound_call.argument);
  // Over before this frame goes: a later signal of the bound jumps nowhere.
  return threads_bound_call.over.exchange(1) == 0;
}

}  // namespace

int bound_signal() { return SIGRTMIN + 4; }

bool call_bounded(void (*function)(void*), void* argument, long bound_ns) {
  ThreadsErrnoKeeper keep;
  if (function == nullptr) return true;
  ThreadsBoundCall& call = threads_bound_call;
  bool idle = false;
  if (bound_ns <= 0 || !call.busy.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    function(argument);  // another bounded call is under way
    return true;
  }
  const int signal = bound_signal();
  const ThreadId self = current_thread_id();
  const int token = threads_bound_tokens.fetch_add(1, std::memory_order_relaxed) + 1;
  call.token.store(token);
  call.over.store(0);
  call.thread.store(self);
  struct sigaction action {};
  action.sa_sigaction = threads_bound_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  int timer = -1;
  bool armed = sigaction(signal, &action, &call.previous) == 0;
  if (armed) {
    // A timer of the kernel's own (no thread of the C library), aimed at this thread.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event.sigev_value.sival_int = token;
    event._sigev_un._tid = self;
    itimerspec when{};
    when.it_value.tv_sec = bound_ns / 1000000000L;
    when.it_value.tv_nsec = bound_ns % 1000000000L;
    armed = syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) == 0;
    if (armed && syscall(SYS_timer_settime, timer, 0, &when, nullptr) != 0) {
      syscall(SYS_timer_delete, timer);
      armed = false;
    }
    if (!armed) sigaction(signal, &call.previous, nullptr);
  }
  if (!armed) {
    call.thread.store(0);
    call.busy.store(false, std::memory_order_release);
    function(argument);
    return true;
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigset_t before;
  pthread_sigmask(SIG_UNBLOCK, &only, &before);
  call.function = function;
  call.argument = argument;
  const bool returned = threads_bound_run();
  // The timer's signal is blocked before the timer goes, and one it queued
  // already is taken here, so none reaches the action put back.
  pthread_sigmask(SIG_BLOCK, &only, nullptr);
  syscall(SYS_timer_delete, timer);
  const timespec none{0, 0};
  siginfo_t stale{};
  while (sigtimedwait(&only, &stale, &none) == signal) {
  }
  sigaction(signal, &call.previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  call.thread.store(0);
  call.busy.store(false, std::memory_order_release);
  return returned;
}

}  // namespace platform::kernel
