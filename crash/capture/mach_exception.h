#pragma once
// The Mach exception server over the kernel's emulated exception ports: the
// task's ports for the chosen mask are swapped for the crash reporter's port,
// and a detached server thread receives each request, puts the earlier ports
// and signal handlers back, writes "mach_exception.clsrecord" (the
// "mach_exception" line and the crash sections) and replies.
//
// CLSMachExceptionInit runs in a set-up block of CLSContextInitialize; the
// server runs on its own thread with the context's second 256 KiB buffer as
// its stack; CLSMachExceptionMaskForSignal on any thread.
#include <pthread.h>

#include <cstdint>

#include "crash/capture/context.h"
#include "platform/kernel/exception_ports.h"

namespace crash {

inline constexpr std::uint32_t kCLSMachExceptionMaskBadAccess = 0x2;
inline constexpr std::uint32_t kCLSMachExceptionMaskBadInstruction = 0x4;
inline constexpr std::uint32_t kCLSMachExceptionMaskArithmetic = 0x8;
inline constexpr std::uint32_t kCLSMachExceptionMaskBreakpoint = 0x40;
inline constexpr std::uint32_t kCLSMachExceptionMaskCrash = 0x400;
inline constexpr std::uint32_t kCLSMachExceptionMaskGuard = 0x1000;

// 0x4E, with the guard bit for an OS version code (major × 10,000 for majors
// 4 to 14, else 0) of 60,000 and more.
std::uint32_t CLSMachExceptionBaseMask(int osMajorVersion);

// `maskLeftToSignals`: the bits (low 16) not to install. Reads the OS
// version from the device profile.
void CLSMachExceptionInit(CLSMachExceptionReadContext* state, std::uint32_t maskLeftToSignals);
// Puts every saved original back; true when no bit of `mask` was left over.
bool CLSMachExceptionUnregister(const platform::kernel::SavedPorts* originalPorts, std::uint32_t mask);
// The server thread's body (argument: the state).
void* CLSMachExceptionServer(void* state);
// The exception mask a fatal signal stands for (0 for any other signal).
std::uint32_t CLSMachExceptionMaskForSignal(int signal);

// Tests: puts the original ports back, frees the server's port and waits
// (bounded) until every server thread has left.
void CLSMachExceptionStopForTesting(CLSMachExceptionReadContext* state);

// "EXC_BAD_ACCESS", ... or nullptr; the code name of EXC_BAD_ACCESS by its first code.
const char* CLSMachExceptionNameLookup(int exception);
const char* CLSMachExceptionCodeNameLookup(int exception, std::int64_t code);

}  // namespace crash
