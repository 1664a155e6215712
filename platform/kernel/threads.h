#pragma once
// The process's threads for crash-time capture: listing, suspension with a
// register snapshot, full thread names, per-thread alternate signal stacks,
// and process and memory statistics.
//
// Crash-time functions (list_threads, suspend_all_other_threads,
// resume_all_other_threads, thread_state, thread_name, process_stats,
// vm_stats) are async-signal-safe: raw system calls into static buffers, no
// allocation, no locks. set_current_thread_name and ensure_alt_stack run on
// the thread they concern; install_suspend_handler once at start.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/kernel/machine_context.h"

namespace platform::kernel {

using ThreadId = pid_t;

// The most threads suspension and the name table track.
inline constexpr std::size_t kMaxThreads = 512;
inline constexpr std::size_t kAltStackSize = 64 * 1024;

ThreadId current_thread_id();

// Thread ids of /proc/self/task, in directory order; at most `max`.
std::size_t list_threads(ThreadId* out, std::size_t max);

// Gives the calling thread a 64 KiB alternate signal stack below a guard
// page, once; a thread-local destructor disables and unmaps it at thread
// exit. False when the mapping or sigaltstack fails.
bool ensure_alt_stack();

// The suspension signal (SIGRTMIN + 3) and its handler; idempotent.
int suspend_signal();
void install_suspend_handler();

// Stops every other listed thread: each one's handler stores its registers
// and parks until resumed. A thread that does not answer within about 200 ms
// (it blocks the signal, or is stuck in the kernel) stays "state
// unavailable". False only when the handler is not installed.
bool suspend_all_other_threads(ThreadId self);
void resume_all_other_threads();
// The registers of a thread captured by the last suspension.
bool thread_state(ThreadId thread, MachineContext* out);

// Linux keeps 15 bytes of a name: the full name goes into a table read by thread_name.
void set_current_thread_name(const char* name);
// The full name set for the thread, else its "comm"; false when neither exists.
bool thread_name(ThreadId thread, char* buffer, std::size_t length);

struct ProcessStats {
  std::uint64_t virtualBytes;
  std::uint64_t residentBytes;
  std::uint64_t userMicroseconds;
  std::uint64_t systemMicroseconds;
};
bool process_stats(ProcessStats* out);  // /proc/self/statm and getrusage

struct VmStats {  // bytes
  std::uint64_t active;
  std::uint64_t inactive;
  std::uint64_t wired;  // Unevictable
  std::uint64_t free;
};
bool vm_stats(VmStats* out);  // /proc/meminfo

}  // namespace platform::kernel
