#pragma once
// The common crash path: freezes the process, writes every thread's registers
// and stack and the process state as the six crash sections ("threads",
// "runtime", "dispatch_queue_names", "thread_names", "process_stats",
// "storage") to the catcher's open record file, lets the other threads go on
// (unless the catcher's ending keeps them frozen) and gives the context's
// crash callback target its synchronous call, bounded in time.
//
// Crash time, on the crashing thread (a signal handler or an exception path),
// async-signal-safe: kernel threads and statistics through raw system calls,
// foreign memory through safe reads, no allocation, no locks. CLSHandler runs
// at most once per process outside tests (the catchers call it only after
// CLSContextMarkAndCheckIfCrashed).
#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

#include "crash/capture/dwarf_unwind.h"
#include "crash/capture/record_file.h"
#include "platform/kernel/threads.h"

namespace crash {

using CLSThread = platform::kernel::ThreadId;

inline constexpr std::size_t kCLSProcessMaxThreads = platform::kernel::kMaxSuspendedThreads;
inline constexpr std::size_t kCLSThreadNameBufferSize = 64;
inline constexpr std::size_t kCLSQueueLabelBufferSize = 128;
// Frames written per thread; the stack trace ends there.
inline constexpr std::size_t kCLSHandlerMaxFrames = 1000;
// The walks of the threads but the crashed one: each takes up to
// kCLSHandlerThreadStepFloor unwinding steps of its own, so that ordinary
// stacks stay whole however many threads there are, and a deeper one goes on
// with the shared kCLSHandlerOtherThreadsStepBudget steps, shared out as the
// walks go (each gets the steps left over the threads left). A walk cut there
// carries "truncated": true. The crashed thread is walked whole, within the
// unwinder's own cap. Bounds the handler's time in a process of many deep
// threads, every one of them frozen meanwhile.
inline constexpr std::uint64_t kCLSHandlerThreadStepFloor = 256;
inline constexpr std::uint64_t kCLSHandlerOtherThreadsStepBudget = 20000;
// The longest cycle of frames the repeated-frame rule summarises.
inline constexpr std::size_t kCLSHandlerMaxCyclePeriod = 8;
// The crash callback is cut short when it has not returned by then (it may
// wait for a lock the crash or a frozen thread holds); the catcher then ends
// as it would have after the callback.
inline constexpr long kCLSHandlerCallbackBoundNs = 5L * 1000 * 1000 * 1000;

// A snapshot of the process for one handler run. A process of more than
// kCLSProcessMaxThreads threads lists the crashed and the calling thread
// first, then the others up to the cap; the rest are left out and counted.
struct CLSProcess {
  pid_t task;                 // the own process
  CLSThread callingThread;    // the thread running the handler
  CLSThread crashedThread;    // the thread named by the catcher
  CLSThread threads[kCLSProcessMaxThreads];
  std::size_t threadCount;
  std::size_t threadsLeftOut;     // threads of the process beyond the cap
  const ucontext_t* userContext;  // the signal's user context, or nullptr
};

// `userContext` is the signal's (nullptr when there is none): it gives the
// crashed thread's state. `keepOthersSuspended`: the process ends right
// after (the signal road handing the signal back to the default action; the
// exception road, whose recording thread ends it by SIGABRT's; the Mach road,
// which then resumes only the faulting thread, bound for a fault that ends
// it), so the other threads stay suspended until the end, the crash callback
// included: a thread resumed from a wait the suspension signal interrupted
// (sleep, poll, select) would run on before the end. Otherwise they are
// resumed before the callback.
void CLSHandler(CLSFile* file, CLSThread crashedThread, const ucontext_t* userContext,
                bool keepOthersSuspended = false);
// The thread running CLSHandler now (0 when none): a fault of this thread is a
// second fault inside the recording.
CLSThread CLSHandlerRecordingThread();

bool CLSProcessInit(CLSProcess* process, CLSThread crashedThread, const ucontext_t* userContext);
// Every thread of the snapshot but the calling one is parked (kernel
// suspension); the resume releases them, whatever the suspension answered.
bool CLSProcessSuspendAllOtherThreads(CLSProcess* process);
bool CLSProcessResumeAllOtherThreads(CLSProcess* process);
// The crashed thread with a user context: that context. Another thread: the
// state it saved while suspended. The calling thread without a user context:
// faked from this function's own frame (pc its return address, sp and rbp
// the caller's); *faked tells that the pc is a return address.
bool CLSProcessGetThreadState(const CLSProcess* process, CLSThread thread, CLSThreadState* state,
                              bool* faked = nullptr);

bool CLSProcessRecordAllThreads(CLSProcess* process, CLSFile* file);
// "runtime" also carries "threads_left_out" when the snapshot left threads out.
bool CLSProcessRecordRuntimeInfo(CLSProcess* process, CLSFile* file);
bool CLSProcessRecordDispatchQueueNames(CLSProcess* process, CLSFile* file);
bool CLSProcessRecordThreadNames(CLSProcess* process, CLSFile* file);
bool CLSProcessRecordStats(CLSProcess* process, CLSFile* file);
// The "storage" section: free and total bytes of the documents folder's file system.
bool CLSHostRecordStorage(CLSFile* file);

}  // namespace crash
