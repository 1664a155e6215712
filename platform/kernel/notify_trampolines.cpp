// The trampolines of SIGEV_THREAD notifications: a function bound to a stub
// of the two sources in turn (notify_stubs.h), the stubs' one entry, and the
// notification's wrap; see notify_trampolines.h.
//
// A SIGEV_THREAD notification (timer_create, mq_notify) runs its function on
// a thread the C library starts through its internal entry, which the
// interposed pthread_create never sees. The notification's function is
// swapped for a trampoline that installs the thread's alternate stack first.
// The C library hands the function only the notification's value, and a
// callback may still start after its timer is deleted, so nothing per value
// or per timer is kept: each trampoline is bound, for the process, to one
// distinct function, and the value goes through unchanged. The first
// kNotifyTrampolines functions take fixed stubs; later ones take stubs made
// in pages of their own, so memory grows with the distinct functions only.
#include "platform/kernel/notify_trampolines.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>

#include "platform/kernel/notify_stubs.h"
#include "platform/kernel/threads.h"

namespace platform::kernel {
namespace {

std::atomic<char*> notify_made_chunks{nullptr};  // the first made set's code page

// The slot of `set` bound to `function`, bound now when a free one comes
// first; -1 when every slot is bound to another function. Slots are bound in
// order and stay bound, so a function is bound to one slot only.
long notify_bind(const NotifyStubSet& set, NotifyFunction function) {
  for (std::size_t i = 0; i < set.count; ++i) {
    NotifyFunction bound = set.slots[i].load(std::memory_order_acquire);
    if (bound == nullptr && set.slots[i].compare_exchange_strong(bound, function, std::memory_order_acq_rel)) {
      return static_cast<long>(i);
    }
    if (bound == function) return static_cast<long>(i);
  }
  return -1;
}

// The trampoline bound to `function` (bound now when none is): a fixed stub,
// else a made one. nullptr only when a made set is needed and cannot be made.
NotifyFunction notify_trampoline_for(NotifyFunction function) {
  NotifyStubSet set = notify_fixed_stubs();
  std::atomic<char*>* link = &notify_made_chunks;
  for (;;) {
    if (const long slot = notify_bind(set, function); slot >= 0) return set.stub(set, static_cast<std::size_t>(slot));
    if (!notify_made_stubs(link, true, &set)) return nullptr;
    link = set.next;
  }
}

}  // namespace

void notify_run(sigval value, NotifyFunction function) {
  ensure_alt_stack();
  // The C library starts these threads with every signal blocked, and a
  // fault under a blocked signal ends the process before any handler runs:
  // the fault signals and the suspension signal are let through.
  sigset_t through{};
  sigemptyset(&through);
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigaddset(&through, fault);
  sigaddset(&through, suspend_signal());
  pthread_sigmask(SIG_UNBLOCK, &through, nullptr);
  function(value);
}

NotifyWrap notify_wrap(const sigevent* event, sigevent* wrapped) {
  if (event == nullptr || event->sigev_notify != SIGEV_THREAD || event->sigev_notify_function == nullptr) {
    return NotifyWrap::kUnchanged;
  }
  const NotifyFunction trampoline = notify_trampoline_for(event->sigev_notify_function);
  if (trampoline == nullptr) return NotifyWrap::kFailed;
  *wrapped = *event;
  wrapped->sigev_notify_function = trampoline;
  return NotifyWrap::kWrapped;
}

std::size_t notify_trampolines_bound() {
  std::size_t bound = 0;
  NotifyStubSet set = notify_fixed_stubs();
  std::atomic<char*>* link = &notify_made_chunks;
  for (;;) {
    for (std::size_t i = 0; i < set.count; ++i) bound += set.slots[i].load(std::memory_order_acquire) != nullptr;
    if (!notify_made_stubs(link, false, &set)) return bound;
    link = set.next;
  }
}

}  // namespace platform::kernel
