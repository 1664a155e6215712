// Fatal-signal capture: installation, the handler, removal and restoration,
// and the foreign-handler check.
#include "crash/capture/signals.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crash/capture/context.h"
#include "crash/capture/record_file.h"
#include "crash/capture/handler.h"
#include "crash/capture/utilities.h"
#include "platform/kernel/threads.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIGNAL_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(SIGNAL_ADDRESS_SANITIZER) && defined(__SANITIZE_ADDRESS__)
#define SIGNAL_ADDRESS_SANITIZER 1
#endif
#if SIGNAL_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace crash {

const int kCLSSignals[kCLSSignalCount] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

namespace {

// The state of the last installation: a second installation keeps its saved
// actions instead of saving our own handler as the one before.
std::atomic<const CLSSignalReadContext*> g_signal_installed_state{nullptr};

pid_t signal_current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

const char* signal_error_text(int error) {
  const char* text = ::strerrordesc_np(error);
  return text ? text : "Unknown error";
}

bool signal_is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &CLSSignalHandler;
}

// Returning from the handler redelivers only a fault that re-executes. A signal
// sent by kill, raise, tgkill, sigqueue or abort (code ≤ 0) and a trap (int3
// resumes past the instruction; a seccomp SIGSYS past the call) must be sent
// again to reach the restored handlers.
bool signal_needs_resend(int signal, const siginfo_t* info) {
  if (!CLSIsValidPointer(info)) return true;
  if (info->si_code <= 0) return true;
  return signal == SIGTRAP || signal == SIGSYS;
}

// Descriptors (on /dev/null) kept open from the first installation for the
// crash road; the handler closes them to open its files when the process has
// run out (EMFILE). -1: none.
int g_signal_reserved_descriptors[2] = {-1, -1};

// The thread writing "signal.clsrecord" (0 before a crash).
std::atomic<pid_t> g_signal_recording_thread{0};

// Hands the signal on once the handlers are what they should be: returning
// re-executes a fault; anything else is sent again to this thread (it stays
// blocked until the handler returns).
void signal_deliver_again(int signal, const siginfo_t* info, int savedErrno) {
  errno = savedErrno;
  if (signal_needs_resend(signal, info)) {
    ::syscall(SYS_tgkill, ::getpid(), signal_current_tid(), signal);
    errno = savedErrno;
  }
}

// The mask while the handler runs: every asynchronous signal. The handled
// signals stay open (a second fault of another kind comes back here and is
// ended by its default action; one of the same kind the kernel ends at once)
// and so does the suspension signal (a thread parked in here is still
// suspended and recorded).
void signal_handler_mask(sigset_t* mask) {
  sigfillset(mask);
  for (const int handled : kCLSSignals) sigdelset(mask, handled);
  sigdelset(mask, platform::kernel::suspend_signal());
}

// Gives `signal` back to the action it had before installation (the default
// when it had none) and leaves ours on the other signals, so that a thread
// faulting while this one ends the process finds the crash claimed and parks:
// the process ends by the signal that was recorded, not by a later fault.
// `quiet`: nothing logged (a vfork child must not touch the log's state).
void signal_hand_back(const CLSSignalReadContext* state, int signal, bool quiet = false) {
  struct sigaction action{};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (std::size_t i = 0; state && i < kCLSSignalCount; ++i) {
    if (kCLSSignals[i] == signal && state->originalActions[i].sa_handler != SIG_DFL) {
      action = state->originalActions[i];
    }
  }
  if (::sigaction(signal, &action, nullptr) != 0 && !quiet) {
    CLSSDKLogWarn("Unable to install handler for %d (%s)\n", signal, signal_error_text(errno));
  }
}

// The action saved for `signal` at installation ignored it.
bool signal_was_ignored(const CLSSignalReadContext* state, int signal) {
  for (std::size_t i = 0; state && i < kCLSSignalCount; ++i) {
    if (kCLSSignals[i] == signal) return state->originalActions[i].sa_handler == SIG_IGN;
  }
  return false;
}

// Nothing handed `signal` can take the crash on: the action saved before
// installation is the default (every handled signal's ends the process) or
// ignores it. An ignored fault is forced to its default action when it comes
// again, and abort() puts the default back and sends SIGABRT again.
bool signal_hand_back_ends_process(const CLSSignalReadContext* state, int signal) {
  for (std::size_t i = 0; state && i < kCLSSignalCount; ++i) {
    if (kCLSSignals[i] != signal) continue;
    return state->originalActions[i].sa_handler == SIG_DFL || state->originalActions[i].sa_handler == SIG_IGN;
  }
  return true;
}

// A signal sent (kill, raise, tgkill, sigqueue, a timer) that the process
// ignored before installation: without us it would be discarded, so it stays
// ignored and is no crash. SIGABRT the process sent itself is not: abort()
// sends it, and ends the process by it whatever its action.
bool signal_sent_and_ignored(const CLSSignalReadContext* state, int signal, const siginfo_t* info) {
  if (!CLSIsValidPointer(info) || info->si_code > 0 || !signal_was_ignored(state, signal)) return false;
  return signal != SIGABRT || info->si_pid != ::getpid();
}

void signal_set_default(int signal) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  if (::sigaction(signal, &action, nullptr) != 0) {
    CLSSDKLogWarn("Unable to set default handler for %d (%s)\n", signal, signal_error_text(errno));
  }
}

// The recording's own stack. The recording runs here rather than on the
// thread's alternate stack, which the thread may have replaced with a small
// one of its own (the classic 8 KiB, of which the kernel's signal frame takes
// a good part). Only the thread that claimed the crash uses it.
constexpr std::size_t kSignalRecordingStackSize = 256 * 1024;
alignas(64) char g_signal_recording_stack[kSignalRecordingStackSize];

// Calls function(argument) with the stack pointer at `top` and comes back to
// the caller's stack.
__attribute__((noinline)) void signal_call_on_stack(void (*function)(void*), void* argument, char* top) {
  asm volatile(
      "movq %%rsp, %%r12\n\t"
      "movq %[top], %%rsp\n\t"
      "andq $-16, %%rsp\n\t"
      "callq *%[function]\n\t"
      "movq %%r12, %%rsp\n\t"
      : "+D"(argument)
      : [function] "r"(function), [top] "r"(top)
      : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "r12", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
        "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
}

// One recording: the signal's facts in, whether the file opened out.
struct SignalRecording {
  int signal;
  const siginfo_t* info;
  int savedErrno;
  pid_t thread;
  const ucontext_t* context;
  const char* path;
  bool endsProcess;  // the signal is handed back to the default action
  bool opened;
  const void* callerStackBottom;  // the address sanitizer's view of the caller's stack
  std::size_t callerStackSize;
};

// Opens the record file; when that fails (the process may have run out of
// descriptors), gives up the ones reserved at installation and tries again.
bool signal_open_record(CLSFile* file, const char* path) {
  if (CLSFileInitWithPathMode(file, path, true, false)) return true;
  bool released = false;
  for (int& fd : g_signal_reserved_descriptors) {
    const int reserved = __atomic_exchange_n(&fd, -1, __ATOMIC_ACQ_REL);
    if (reserved < 0) continue;
    ::close(reserved);
    released = true;
  }
  return released && CLSFileInitWithPathMode(file, path, true, false);
}

void signal_write_line(CLSFile* file, int signal, const siginfo_t* info, int savedErrno) {
  CLSRecordBeginSection(file, "signal");
  CLSRecordBeginObject(file);
  if (CLSIsValidPointer(info)) {
    CLSRecordPutUnsigned(file, "number", static_cast<std::uint64_t>(signal));
    CLSRecordPutUnsigned(file, "code", static_cast<std::uint64_t>(info->si_code));
    CLSRecordPutUnsigned(file, "address", reinterpret_cast<std::uintptr_t>(info->si_addr));
    CLSRecordPutString(file, "name", CLSSignalNameLookup(signal));
    CLSRecordPutString(file, "code_name", CLSSignalCodeNameLookup(signal));
  }
  CLSRecordPutUnsigned(file, "errno", static_cast<std::uint64_t>(savedErrno));
  CLSRecordPutUnsigned(file, "time", CLSCrashTimeNow());
  CLSRecordEndObject(file);
  CLSRecordEndSection(file);
}

void signal_record(void* raw) {
  auto* recording = static_cast<SignalRecording*>(raw);
#if SIGNAL_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(nullptr, &recording->callerStackBottom, &recording->callerStackSize);
#endif
  CLSFile file;
  recording->opened = recording->path && signal_open_record(&file, recording->path);
  if (recording->opened) {
    signal_write_line(&file, recording->signal, recording->info, recording->savedErrno);
    CLSHandler(&file, recording->thread, recording->context, recording->endsProcess);
    CLSFileClose(&file);
  }
#if SIGNAL_ADDRESS_SANITIZER
  __sanitizer_start_switch_fiber(nullptr, recording->callerStackBottom, recording->callerStackSize);
#endif
}

// Records on the recording's own stack.
void signal_record_on_own_stack(SignalRecording* recording) {
#if SIGNAL_ADDRESS_SANITIZER
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, g_signal_recording_stack, sizeof g_signal_recording_stack);
#endif
  signal_call_on_stack(&signal_record, recording, g_signal_recording_stack + sizeof g_signal_recording_stack);
#if SIGNAL_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
}

}  // namespace

const char* CLSSignalNameLookup(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGSYS: return "SIGSYS";
    default: return "UNKNOWN";
  }
}

const char* CLSSignalCodeNameLookup(int signal) { return signal == SIGABRT ? "ABORT" : nullptr; }

bool CLSSignalInitialize(CLSSignalReadContext* state) {
  if (!state) return false;
  bool ok = true;
  if (!CLSFileRemove(state->path)) {
    CLSSDKLogWarn("Unable to reset the signal log file %s\n", state->path);
    ok = false;
  }

  stack_t stack{};
  stack.ss_sp = _clsContext.readonly ? _clsContext.readonly->signalStack : nullptr;
  stack.ss_size = kCLSStackBufferSize;
  stack.ss_flags = 0;
  stack_t previous{};
  if (stack.ss_sp == nullptr) {
    CLSSDKLogWarn("Unable to setup stack %s\n", signal_error_text(EINVAL));
    ok = false;
  } else if (::sigaltstack(&stack, &previous) != 0) {
    CLSSDKLogWarn("Unable to setup stack %s\n", signal_error_text(errno));
    ok = false;
  } else {
    state->originalStack = previous;
    state->originalStack.ss_flags = previous.ss_flags & SS_DISABLE;
    state->stackThread = signal_current_tid();
    state->stackSaved = true;
  }

  // Descriptors kept for the crash road, given up when the process has run
  // out of them at crash time.
  for (int& fd : g_signal_reserved_descriptors) {
    if (__atomic_load_n(&fd, __ATOMIC_ACQUIRE) < 0) __atomic_store_n(&fd, ::open("/dev/null", O_RDONLY | O_CLOEXEC), __ATOMIC_RELEASE);
  }

  const CLSSignalReadContext* earlier = g_signal_installed_state.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < kCLSSignalCount; ++i) {
    struct sigaction action{};
    signal_handler_mask(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_sigaction = &CLSSignalHandler;
    struct sigaction before{};
    if (::sigaction(kCLSSignals[i], &action, &before) != 0) {
      CLSSDKLogWarn("Unable to install handler for %d (%s)\n", kCLSSignals[i], signal_error_text(errno));
      ok = false;
      continue;
    }
    if (signal_is_ours(before)) {
      // Installed again: what came before us is what the last installation saved.
      if (earlier && earlier != state) state->originalActions[i] = earlier->originalActions[i];
    } else if (before.sa_handler != SIG_DFL) {
      state->originalActions[i] = before;
    } else {
      std::memset(&state->originalActions[i], 0, sizeof state->originalActions[i]);
    }
  }
  g_signal_installed_state.store(state, std::memory_order_release);
  return ok;
}

void CLSSignalHandler(int signal, siginfo_t* info, void* userContext) {
  const int savedErrno = errno;
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  // A child of fork or vfork (another process; a vfork child even shares
  // this one's memory) records nothing and touches no shared state: the
  // signal goes on as it would have without the reporter.
  if (readonly && !CLSContextInOwnerProcess()) {
    signal_hand_back(&readonly->signal, signal, true);
    signal_deliver_again(signal, info, savedErrno);
    return;
  }
  if (readonly && signal_sent_and_ignored(&readonly->signal, signal, info)) {
    errno = savedErrno;
    return;
  }
  errno = 0;
  CLSSDKLogWarn("Signal: %d\n", signal);
  const pid_t self = signal_current_tid();
  const auto* context = CLSIsValidPointer(userContext) ? static_cast<const ucontext_t*>(userContext) : nullptr;
  // A suspension from now on reports this thread where it faulted.
  platform::kernel::keep_fault_context(context);

  if (readonly && CLSContextMarkAndCheckIfCrashed()) {
    if (CLSHandlerRecordingThread() == self || g_signal_recording_thread.load(std::memory_order_acquire) == self) {
      // A second fault inside the recording: the default action ends the process.
      CLSSDKLogWarn("Error: fault while recording the crash - ending with the default action\n");
      CLSSignalSafeRemoveHandlers(true);
      signal_deliver_again(signal, info, savedErrno);
      return;
    }
    if (!CLSContextCrashHandedBack() && CLSContextCrashedThread() != self) {
      // Another thread records the crash and ends the process by its signal;
      // this one waits, and is recorded as a suspended thread. When the
      // process outlives the bounded park, this signal goes on as it would
      // have without the reporter.
      CLSSDKLogWarn("Error: crash already being recorded - parking this thread\n");
      platform::kernel::park_faulted_thread(static_cast<long>(CLSContextCrashClaimedAtNs()));
      CLSSDKLogWarn("Error: the process outlived the recording - handing the signal on\n");
    } else {
      // This thread's own crash, recorded before (the abort after a recorded
      // exception), or a signal after the crash was handed back (an earlier
      // handler recovered from it): nothing more is written; it goes on as it
      // would have without the reporter.
      CLSSDKLogWarn("Error: aborting signal handler because crash has already occurred\n");
    }
    platform::kernel::keep_fault_context(nullptr);
    signal_hand_back(&readonly->signal, signal);
    if (CLSContextCrashedThread() == self) CLSContextMarkCrashHandedBack();
    signal_deliver_again(signal, info, savedErrno);
    return;
  }
  g_signal_recording_thread.store(self, std::memory_order_release);
  platform::kernel::keep_fault_context(nullptr);  // this thread is not suspended

  const CLSSignalReadContext* state = readonly ? &readonly->signal : nullptr;
  const bool endsProcess = signal_hand_back_ends_process(state, signal);
  SignalRecording recording{signal,      info,  savedErrno, self, context, state ? state->path : nullptr,
                            endsProcess, false, nullptr,    0};
  signal_record_on_own_stack(&recording);
  if (!recording.opened) CLSSDKLogWarn("Unable to open signal file\n");

  // Ending the process, the signal meets its default action also when it
  // was ignored before: nothing recovers there.
  if (endsProcess) {
    signal_set_default(signal);
  } else {
    signal_hand_back(state, signal);
  }
  // The recording is over: a later fault of this thread is no fault inside
  // it, and a later signal anywhere is handed back as this one is.
  g_signal_recording_thread.store(0, std::memory_order_release);
  CLSContextMarkCrashHandedBack();
  if (endsProcess) {
    // The other threads are still suspended and stay so: the signal is sent
    // again whatever its kind, and its default action ends the process as
    // this handler returns, before any other code runs (a fault that would
    // not come back ends it all the same).
    ::syscall(SYS_tgkill, ::getpid(), self, signal);
    errno = savedErrno;
    return;
  }
  signal_deliver_again(signal, info, savedErrno);
}

bool CLSSignalSafeRemoveHandlers(bool includingAbort) {
  bool ok = true;
  for (std::size_t i = 0; i < kCLSSignalCount; ++i) {
    const int signal = kCLSSignals[i];
    if (signal == SIGABRT && !includingAbort) continue;
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = SIG_DFL;
    if (::sigaction(signal, &action, nullptr) != 0) {
      CLSSDKLogWarn("Unable to set default handler for %d (%s)\n", signal, signal_error_text(errno));
      ok = false;
    }
  }
  return ok;
}

bool CLSSignalSafeInstallPreexistingHandlers(const CLSSignalReadContext* state) {
  bool ok = CLSSignalSafeRemoveHandlers(true);
  if (!state) return false;
  if (state->stackSaved && state->stackThread == signal_current_tid()) {
    // Never replace the stack this thread is running on (the handler is).
    stack_t current{};
    const bool onStack = ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0;
    if (!onStack) {
      stack_t original = state->originalStack;
      if (::sigaltstack(&original, nullptr) != 0) {
        CLSSDKLogWarn("Unable to setup stack %s\n", signal_error_text(errno));
        ok = false;
      }
    }
  }
  for (std::size_t i = 0; i < kCLSSignalCount; ++i) {
    const struct sigaction& saved = state->originalActions[i];
    if (saved.sa_handler == SIG_DFL) continue;
    if (::sigaction(kCLSSignals[i], &saved, nullptr) != 0) {
      CLSSDKLogWarn("Unable to install handler for %d (%s)\n", kCLSSignals[i], signal_error_text(errno));
      ok = false;
    }
  }
  return ok;
}

bool CLSSignalHandBackEndsProcess(int signal) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  if (signal_is_ours(current)) {
    const CLSReadOnlyContext* readonly = _clsContext.readonly;
    return signal_hand_back_ends_process(readonly ? &readonly->signal : nullptr, signal);
  }
  // A null handler is the default with or without SA_SIGINFO. An ignored
  // fault is forced to the default when it comes again, and abort() puts
  // SIGABRT's default back itself.
  return current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN;
}

void CLSSignalEndProcess(int signal) {
  const int savedErrno = errno;
  signal_set_default(signal);
  CLSContextMarkCrashHandedBack();
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Taken as the call returns: the default action ends the process there.
  ::syscall(SYS_tgkill, ::getpid(), signal_current_tid(), signal);
  errno = savedErrno;
}

void CLSSignalEnumerateHandledSignals(const std::function<void(std::size_t position, int signal)>& block) {
  if (!block) return;
  for (std::size_t i = 0; i < kCLSSignalCount; ++i) block(i, kCLSSignals[i]);
}

void CLSSignalCheckHandlers() {
  const CLSReadOnlyContext* readonly = _clsContext.readonly;
  if (readonly ? readonly->debuggerAttached != 0 : CLSProcessDebuggerAttached()) return;
  for (std::size_t i = 0; i < kCLSSignalCount; ++i) {
    struct sigaction current{};
    if (::sigaction(kCLSSignals[i], nullptr, &current) != 0) {
      std::fputs("Unable to read signal handler\n", stderr);
      continue;
    }
    if (signal_is_ours(current)) continue;
    const auto address = reinterpret_cast<std::uintptr_t>(
        (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(current.sa_sigaction)
                                             : reinterpret_cast<void*>(current.sa_handler));
    const char* name = CLSSignalNameLookup(kCLSSignals[i]);
    CLSDladdr(address, [name](const char*, const char* symbol) {
      std::fprintf(stderr,
                   "[Divavozovid] The signal %s has a non-Divavozovid handler (%s).  This will interfere with "
                   "reporting.\n",
                   name, symbol);
    });
  }
}

}  // namespace crash
