#pragma once
// Fatal-signal capture: the handled signals and their names, installation of
// the handler (with the context's alternate stack), the handler itself, which
// writes "signal.clsrecord" and hands the signal back to the handlers that were
// there before, and the check for foreign handlers.
//
// CLSSignalInitialize runs once in a set-up block of CLSContextInitialize (a
// pool thread); CLSSignalCheckHandlers and the enumeration run on any thread at
// ordinary times. CLSSignalHandler, CLSSignalSafeRemoveHandlers,
// CLSSignalSafeInstallPreexistingHandlers and the ending's two functions are
// async-signal-safe: system calls, the unbuffered record writer and the
// diagnostic log only.
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "crash/capture/context.h"

namespace crash {

// SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP: the order of
// installation, removal and restoration (kCLSSignalCount of them).
extern const int kCLSSignals[kCLSSignalCount];

// "SIGILL", "SIGTRAP", "SIGABRT", "SIGFPE", "SIGBUS", "SIGSEGV", "SIGSYS" by
// the host's numbers; "UNKNOWN" for any other.
const char* CLSSignalNameLookup(int signal);
// "ABORT" for SIGABRT; nullptr for every other signal.
const char* CLSSignalCodeNameLookup(int signal);

// Removes an old signal file, installs the context's first buffer as the
// calling thread's alternate stack and the handler for every handled signal,
// saving what was there before into `state`.
bool CLSSignalInitialize(CLSSignalReadContext* state);

// Records the crash and hands the signal back. A signal sent to the process
// (si_code <= 0) that it ignored before installation stays ignored and is
// not recorded, except SIGABRT the process sent itself (abort()).
void CLSSignalHandler(int signal, siginfo_t* info, void* userContext);

// Sets the handled signals (SIGABRT only when asked) to the default action.
bool CLSSignalSafeRemoveHandlers(bool includingAbort);
// Removes every handler, then puts back the saved alternate stack (only on the
// thread that saved it, and never while running on the current one) and every
// saved action. False when any of it failed.
bool CLSSignalSafeInstallPreexistingHandlers(const CLSSignalReadContext* state);

// The action `signal` meets now ends the process: the default or ignoring it
// (a fault ignored is forced to its default when it comes again; abort() puts
// the default back), or this handler when what it hands the signal back to
// is one of them (no handler was installed before it). False for any other
// action, which may recover. Async-signal-safe.
bool CLSSignalHandBackEndsProcess(int signal);
// Ends the process by `signal`'s default action from the calling thread,
// touching no other thread (those suspended stay so): the default goes on
// the signal, the crash counts as handed back, and the signal, unblocked on
// this thread, is sent to it. Returns only when the process outlived it.
// Async-signal-safe.
void CLSSignalEndProcess(int signal);

// (position, signal number) for each handled signal, in list order.
void CLSSignalEnumerateHandledSignals(const std::function<void(std::size_t position, int signal)>& block);

// Writes a warning to standard error for every handled signal whose handler is
// not ours; nothing when a debugger was attached at start-up.
void CLSSignalCheckHandlers();

}  // namespace crash
