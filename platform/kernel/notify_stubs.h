#pragma once
// The two sources of the notification trampolines, which
// notify_trampolines.cpp binds and counts through alike: kNotifyTrampolines
// fixed stubs, then stubs made in chunks of pages of their own, each chunk
// linked after the one before. Every stub calls notify_run with the value it
// is given and the function bound to its slot; a slot is bound to one
// function by a compare-and-swap and stays bound for the process.
// Kernel-internal; any thread.
#include <signal.h>

#include <atomic>
#include <cstddef>

namespace platform::kernel {

using NotifyFunction = void (*)(sigval);

// Where every stub goes: the thread is set up for capture, then `function`
// runs with the caller's value.
void notify_run(sigval value, NotifyFunction function);

// A set of stubs and their slots: stub(set, i) calls the function bound to
// slots[i].
struct NotifyStubSet {
  std::atomic<NotifyFunction>* slots = nullptr;
  std::size_t count = 0;
  NotifyFunction (*stub)(const NotifyStubSet& set, std::size_t i) = nullptr;
  char* code = nullptr;                // a made set's code page
  std::atomic<char*>* next = nullptr;  // a made set's link to the made set after it
};

// The fixed stubs, the first set.
NotifyStubSet notify_fixed_stubs();

// The made set linked at *link, into *out. When none is linked there yet and
// `make`, one is made and linked (or another thread's, linked first, taken).
// False when there is none: not made, or its pages could not be mapped or
// made executable.
bool notify_made_stubs(std::atomic<char*>* link, bool make, NotifyStubSet* out);

}  // namespace platform::kernel
