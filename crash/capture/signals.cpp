// Fatal-signal capture: installation, the handler, removal and restoration,
// and the foreign-handler check.
#include "crash/capture/signals.h"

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
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  CLSRecordPutUnsigned(file, "time", now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0);
  CLSRecordEndObject(file);
  CLSRecordEndSection(file);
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

  const CLSSignalReadContext* earlier = g_signal_installed_state.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < kCLSSignalCount; ++i) {
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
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
  errno = 0;
  CLSSDKLogWarn("Signal: %d\n", signal);

  // A second fault in here now ends the process with the default action.
  CLSSignalSafeRemoveHandlers(true);

  sigset_t all;
  sigfillset(&all);
  if (::sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0) {
    CLSSDKLogWarn("Unable to unmask signals - we risk infinite recursion here\n");
  }

  CLSReadOnlyContext* readonly = _clsContext.readonly;
  if (readonly && CLSContextMarkAndCheckIfCrashed()) {
    CLSSDKLogWarn("Error: aborting signal handler because crash has already occurred");
    ::_exit(1);
  }

  CLSFile file;
  const char* path = readonly ? readonly->signal.path : nullptr;
  if (path && CLSFileInitWithPathMode(&file, path, true, false)) {
    signal_write_line(&file, signal, info, savedErrno);
    const auto* context =
        CLSIsValidPointer(userContext) ? static_cast<const ucontext_t*>(userContext) : nullptr;
    CLSHandler(&file, signal_current_tid(), context);
    CLSFileClose(&file);
  } else {
    CLSSDKLogWarn("Unable to open signal file\n");
  }

  if (readonly) CLSSignalSafeInstallPreexistingHandlers(&readonly->signal);

  errno = savedErrno;
  if (signal_needs_resend(signal, info)) {
    ::syscall(SYS_tgkill, ::getpid(), signal_current_tid(), signal);
    errno = savedErrno;
  }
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
