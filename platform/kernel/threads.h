#pragma once
// Threads and stacks for crash-time capture: the thread list, suspension of
// every other thread with its register state, full thread names, process and
// memory statistics, and the per-thread alternate signal stack.
//
// Crash-time functions (list_threads, thread_name, process_stats, vm_stats,
// suspend_all_other_threads, resume_all_other_threads, resume_thread,
// thread_state) are async-signal-safe: raw system calls into fixed buffers,
// no allocation, no locks, no stdio; errno is preserved. The others run on
// any thread at ordinary times.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/kernel/machine_context.h"

namespace platform::kernel {

using ThreadId = pid_t;

ThreadId current_thread_id();

// The ids of the process's threads (getdents64 over /proc/self/task), at most
// `max` of them, in directory order. 0 when the directory cannot be read.
std::size_t list_threads(ThreadId* out, std::size_t max);
// The same when they may not all fit: the threads of `first` (those that are
// threads of the process, in that order) come ahead of the others, which
// follow in directory order up to `max`; *total gets how many threads the
// directory listed. When all fit, the order is the directory's.
std::size_t list_threads(ThreadId* out, std::size_t max, const ThreadId* first, std::size_t first_count,
                         std::size_t* total);

// Records the calling thread's full name (up to 63 bytes) in the name table and
// gives the kernel its first 15 bytes. The entry is dropped when the thread
// exits. Any thread.
void set_current_thread_name(std::string_view name);

// The thread's name into `buf` (NUL-terminated, cut to len - 1 bytes): the full
// name from the table when it has one, else the kernel's `comm` (without the
// line end the kernel adds; a newline inside the name is kept). False (and
// "" in buf) when neither can be read.
bool thread_name(ThreadId tid, char* buf, std::size_t len);

struct ProcessStats {
  std::uint64_t virtual_bytes = 0;   // statm size × page size
  std::uint64_t resident_bytes = 0;  // statm resident × page size
  std::uint64_t user_time_us = 0;    // getrusage(RUSAGE_SELF)
  std::uint64_t system_time_us = 0;
};
bool process_stats(ProcessStats* out);

// From /proc/meminfo: Active, Inactive, Unevictable (as wired) and MemFree.
struct VmStats {
  std::uint64_t active_bytes = 0;
  std::uint64_t inactive_bytes = 0;
  std::uint64_t wired_bytes = 0;
  std::uint64_t free_bytes = 0;
};
bool vm_stats(VmStats* out);

// --- suspension -----------------------------------------------------------

// The signal that parks a thread for suspend_all_other_threads: SIGRTMIN+3.
int suspend_signal();

// Installs the suspension handler (SA_SIGINFO | SA_RESTART | SA_ONSTACK) once;
// os::boot calls it. Any thread.
void install_suspend_handler();

// Signals every thread but `self` (at most kMaxSuspendedThreads); each copies
// its register state into a preallocated slot, acknowledges and parks until
// resume_all_other_threads. The call returns once the signals are sent;
// thread_state waits for the thread's acknowledgement, and a thread that has
// not acknowledged within about 200 ms of the signals has no state
// (thread_state is false). False when the handler is not installed, the
// thread list cannot be read or a suspension is already under way (nothing
// is suspended then).
inline constexpr std::size_t kMaxSuspendedThreads = 1024;
bool suspend_all_other_threads(ThreadId self);
// The same for the listed threads only (`self` among them is skipped; at most
// kMaxSuspendedThreads are taken). False when the handler is not installed,
// the list is empty or a suspension is already under way.
bool suspend_threads(ThreadId self, const ThreadId* threads, std::size_t count);
// Releases the parked threads (without waiting for them to leave the handler:
// the next suspension waits for that, up to about 200 ms). It also stamps the
// time parked threads count their bound from, with or without a suspension
// under way.
void resume_all_other_threads();
// Releases one parked thread of the suspension under way, which stays under
// way for the others (they stay parked until resume_all_other_threads, or
// for good when the process ends first). Nothing for a thread not in it or
// outside a suspension. For a thread the caller must let go on alone (the
// one waiting for the caller's answer to its fault).
void resume_thread(ThreadId tid);
// The state a suspended thread saved (waiting for its acknowledgement up to
// the suspension's 200 ms); false for the suspending thread itself, for
// threads that did not acknowledge and outside a suspension.
bool thread_state(ThreadId tid, MachineContext* out);

// Keeps `context` (a fault's user context) as the calling thread's state for
// suspensions from now on (64 threads at most), so a suspension reports where
// the thread faulted rather than where its handler stands; nullptr forgets
// it. Async-signal-safe.
void keep_fault_context(const ucontext_t* context);
// Parks the calling thread: a thread that faults while another one records
// the crash waits here (on its alternate stack) instead of ending the process,
// so the recorder's signal ends it. The park is bounded and counts from the
// end of the recording, the first resume_all_other_threads after
// `claimed_at_ns` (CLOCK_MONOTONIC; 0: the park's start): it returns
// kParkBoundNs after the last resume, or kParkRecordingBoundNs after the
// claim while no resume has come (a recording that never ends). A process
// still alive then (an earlier handler recovered, or a lock this thread holds
// stops the ending) goes on with the caller handing the signal on. A
// suspension while parked runs its handler and the wait goes on; the
// suspension signal must not be blocked for that. Async-signal-safe.
inline constexpr long kParkBoundNs = 3L * 1000 * 1000 * 1000;
inline constexpr long kParkRecordingBoundNs = 20L * 1000 * 1000 * 1000;
void park_faulted_thread(long claimed_at_ns);

// --- bounded calls ----------------------------------------------------------

// The signal that cuts a bounded call short: SIGRTMIN+4, aimed at the calling
// thread by a timer of the kernel's own.
int bound_signal();

// Calls function(argument) on the calling thread and cuts it short when it
// has not returned within `bound_ns` (CLOCK_MONOTONIC): the bound's signal
// interrupts it wherever it is (a lock it waits for, a sleep) and jumps back
// here, skipping the rest of it (destructors included; what it holds stays
// held). True when it returned by itself. For crash time: a call into code
// that may wait for good once the process is frozen. The bound's signal gets
// a handler of its own for the call (a signal not the bound's goes to the
// action from before, when that is a function) and is unblocked on this
// thread only; action and mask are put back afterwards, and a late signal of
// the bound is taken, never delivered. One bounded call at a time: a call
// while another is under way (or without a timer) runs unbounded.
// Async-signal-safe; errno is preserved.
bool call_bounded(void (*function)(void*), void* argument, long bound_ns);

// --- alternate stack ------------------------------------------------------

inline constexpr std::size_t kAltStackSize = 64 * 1024;

// Gives the calling thread its own mmap'd alternate signal stack (64 KiB above
// a guard page) once. Every thread that can run app code calls it before
// that code: this module interposes pthread_create for the process (std::thread
// and any library's threads included; a start record comes from a static
// slot, or a page of its own when all are taken, so no thread starts
// without), and timer_create and mq_notify, whose SIGEV_THREAD functions run
// on threads the C library starts through its internal entry (their function
// is swapped for a trampoline bound to that one distinct function for the
// process: one of kNotifyTrampolines fixed ones, then stubs made in pages of
// their own; the value goes through unchanged; when no stub can be made the
// call fails, EAGAIN or ENOMEM). Not reached: the SIGEV_THREAD notification
// of the asynchronous I/O calls (aio_*, lio_listio) and of getaddrinfo_a,
// which sits in the caller's own control block. A thread-local destructor
// puts back the stack that was installed before (none: disabled) and unmaps
// ours at thread exit. Any thread.
void ensure_alt_stack();
// True when the calling thread runs with the stack from ensure_alt_stack().
bool has_own_alt_stack();

// Tests: thread starts take at most `slots` static start records (the rest
// take pages of their own); 256 or more gives back the default.
void limit_start_slots_for_testing(std::size_t slots);

// SIGEV_THREAD functions bound to a trampoline so far (fixed or made): one
// per distinct function for the process, whatever the values, timers and
// notifications.
inline constexpr std::size_t kNotifyTrampolines = 128;
std::size_t notify_trampolines_bound();

}  // namespace platform::kernel
