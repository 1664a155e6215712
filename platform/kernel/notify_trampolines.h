#pragma once
// The trampolines of SIGEV_THREAD notifications (timer_create, mq_notify):
// the notification's function is swapped for a trampoline bound, for the
// process, to that one function, which sets the C library's thread up for
// capture and then calls it with the notification's value. For the kernel's
// interposed timer_create and mq_notify; any thread.
#include <signal.h>

namespace platform::kernel {

// What the caller's notification becomes: `wrapped`, a copy with the function
// swapped, or the caller's own when it is no SIGEV_THREAD one.
enum class NotifyWrap { kUnchanged, kWrapped, kFailed };

// kFailed when a trampoline is needed and none can be made.
NotifyWrap notify_wrap(const sigevent* event, sigevent* wrapped);

}  // namespace platform::kernel
