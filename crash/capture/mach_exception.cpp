// The Mach exception server: installation, the server thread, the record and
// the reply, the restoration of the original ports and the signal-to-mask
// table.
#include "crash/capture/mach_exception.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "crash/capture/context.h"
#include "crash/capture/handler.h"
#include "crash/capture/signals.h"
#include "crash/capture/record_file.h"
#include "crash/capture/utilities.h"
#include "platform/kernel/threads.h"
#include "platform/os/profile.h"

namespace crash {

namespace {

namespace k = platform::kernel;

// The name the server thread gives itself on start, so it can be picked out in the "thread_names"
// section, which reads each thread's kernel name.
constexpr const char* kMachExceptionThreadName = "com.vidudur.divavozovid.ios.MachExceptionServer";
// Used both when this server's ports are swapped in and when CLSMachExceptionUnregister points the
// leftover mask at the null port, so both calls set the same behaviour.
constexpr int kMachExceptionBehavior = k::kExceptionDefault | k::kMachExceptionCodes;

// Server threads started and not yet ended (tests wait for their end).
std::atomic<int> mach_exception_servers_running{0};

// Allocates the receive port and adds a send right to it. state->port is set only when both steps
// succeed; when the second fails, the port is freed again, so no half-made port is left behind.
bool mach_exception_register(CLSMachExceptionReadContext* state) {
  k::Port port = k::kPortNull;
  int result = k::port_allocate(&port);
  if (result != k::kKernSuccess) {
    CLSSDKLogWarn("Error: mach_port_allocate failed %d\n", result);
    return false;
  }
  result = k::insert_send_right(port);
  if (result != k::kKernSuccess) {
    CLSSDKLogWarn("Error: mach_port_insert_right failed %d\n", result);
    k::port_deallocate(port);
    return false;
  }
  state->port = port;
  return true;
}

// The context's second buffer as the stack. The thread sanitizer keeps its
// own per-thread state on a given stack and needs far more than 256 KiB
// there, so its builds leave the stack to the thread library.
int mach_exception_set_stack(pthread_attr_t* attributes) {
#if defined(__SANITIZE_THREAD__)
  (void)attributes;
  return 0;
#else
  return ::pthread_attr_setstack(attributes, _clsContext.readonly->machStack, kCLSStackBufferSize);
#endif
}

// Starts the detached server thread on the context's Mach stack. The attributes are destroyed on
// every path once their init has succeeded.
bool mach_exception_thread_start(CLSMachExceptionReadContext* state) {
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error != 0) {
    CLSSDKLogWarn("pthread_attr_init %s\n", ::strerrordesc_np(error));
    return false;
  }
  bool ok = false;
  if ((error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0) {
    CLSSDKLogWarn("pthread_attr_setdetachstate %s\n", ::strerrordesc_np(error));
  } else if ((error = mach_exception_set_stack(&attributes)) != 0) {
    CLSSDKLogWarn("pthread_attr_setstack %s\n", ::strerrordesc_np(error));
  } else {
    // Counted before pthread_create: the new thread may fail its first receive and decrement the
    // counter before pthread_create returns here, so counting afterwards could let the counter go
    // negative. A failed create takes the count back.
    mach_exception_servers_running.fetch_add(1, std::memory_order_acq_rel);
    if ((error = ::pthread_create(&state->thread, &attributes, CLSMachExceptionServer, state)) != 0) {
      mach_exception_servers_running.fetch_sub(1, std::memory_order_acq_rel);
      CLSSDKLogWarn("pthread_create %s\n", ::strerrordesc_np(error));
    } else {
      ok = true;
    }
  }
  ::pthread_attr_destroy(&attributes);
  return ok;
}

// The fault, once answered, goes on to the exception ports put back and then
// to the signal it stands for. It ends the process when no earlier port
// takes its type and every signal it may come as meets the default action.
bool mach_exception_fault_ends_process(const CLSMachExceptionReadContext* state, int exception) {
  // An exception number outside the kernel's range is not treated as ending the process, so the
  // recording resumes every thread.
  if (exception < 1 || exception > k::kExceptionTypeCount) return false;
  const std::uint32_t mask = k::exception_mask(exception);
  // An earlier port registered for this mask gets the fault next, and its outcome is unknown here,
  // so the other threads must not stay frozen.
  for (std::uint32_t i = 0; i < state->originalPorts.count; ++i) {
    if ((state->originalPorts.masks[i] & mask) != 0 && state->originalPorts.ports[i] != k::kPortNull) return false;
  }
  bool stands = false;
  // Only the listed signals that map to this mask count. For bad access, both SIGBUS and SIGSEGV
  // must meet the default action. When no signal maps to the mask, `stands` stays false, and the
  // answer is false.
  for (const int signal : kCLSSignals) {
    if (CLSMachExceptionMaskForSignal(signal) != mask) continue;
    stands = true;
    if (!CLSSignalHandBackEndsProcess(signal)) return false;
  }
  return stands;
}

// `endsProcess`: the other threads stay suspended and only the faulting one,
// waiting for the reply, goes on (to its fault, which ends the process): a
// thread resumed from a wait the suspension signal interrupted would run on
// meanwhile. Otherwise every thread is resumed before the crash callback.
bool mach_exception_record(const CLSMachExceptionReadContext* state, const k::ExceptionRequest& request,
                           bool endsProcess) {
  // The "mach_exception" section goes in first. CLSHandler then appends the six crash sections to
  // the same open file before it is closed.
  CLSFile file;
  if (!CLSFileInitWithPathMode(&file, state->path, true, false)) {
    CLSSDKLogWarn("Unable to open mach exception file\n");
    return false;
  }
  const std::uint32_t count = request.code_count;
  const std::int64_t code0 = request.code[0];
  bool ok = CLSRecordBeginSection(&file, "mach_exception");
  ok = CLSRecordBeginObject(&file) && ok;
  ok = CLSRecordPutUnsigned(&file, "exception", static_cast<std::uint32_t>(request.exception)) && ok;
  ok = CLSRecordWriteKey(&file, "codes") && ok;
  ok = CLSRecordBeginArray(&file) && ok;
  // mach_exception_handle has already refused more than two codes. Signed codes are written as
  // their unsigned bits: -1 becomes 0xFFFFFFFFFFFFFFFF.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int64_t code = request.code[i];
    ok = CLSRecordAppendUnsigned(&file, static_cast<std::uint64_t>(code)) && ok;
  }
  ok = CLSRecordEndArray(&file) && ok;
  ok = CLSRecordPutString(&file, "name", CLSMachExceptionNameLookup(request.exception)) && ok;
  ok = CLSRecordPutString(&file, "code_name",
                          count > 0 ? CLSMachExceptionCodeNameLookup(request.exception, code0) : nullptr) &&
       ok;
  ok = CLSRecordPutUnsigned(&file, "original_ports", state->originalPorts.count) && ok;
  ok = CLSRecordPutUnsigned(&file, "time", CLSCrashTimeNow()) && ok;
  ok = CLSRecordEndObject(&file) && ok;
  ok = CLSRecordEndSection(&file) && ok;
  const auto faulting = static_cast<CLSThread>(request.thread.name);
  // No user context: the faulting thread is not the calling one, so its state is read from what it
  // saved while suspended. `endsProcess` decides whether the other threads stay frozen after the
  // sections.
  CLSHandler(&file, faulting, nullptr, endsProcess);
  CLSFileClose(&file);
  // CLSHandler suspended every thread but this one, the faulting thread included. Only that thread
  // is released here, so that after the reply it can go on to the fault that ends the process.
  if (endsProcess) k::resume_thread(faulting);
  // Only the "mach_exception" section's writes decide the result; CLSHandler's success is not part
  // of it.
  return ok;
}

// Handles one request; the reply's return code.
int mach_exception_handle(CLSMachExceptionReadContext* state, const k::ExceptionRequest& request) {
  // The ports and handlers found before this server are put back before anything is recorded. A
  // fault raised while recording, or the faulting thread's fault after the reply, then goes to
  // them rather than to this server, which is busy. Any failure here answers with kKernFailure and
  // records nothing.
  if (request.task.name != k::task_self()) {
    CLSSDKLogWarn("Mach exception task mis-match, returning failure\n");
    return k::kKernFailure;
  }
  if (request.code_count > 2) {
    CLSSDKLogWarn("Mach exception code count %d is invalid, returning failure\n", static_cast<int>(request.code_count));
    return k::kKernFailure;
  }
  CLSSDKLogWarn("Unregistering handler\n");
  if (!CLSMachExceptionUnregister(&state->originalPorts, state->mask)) {
    CLSSDKLogWarn("Failed to unregister\n");
    return k::kKernFailure;
  }
  CLSSDKLogWarn("Restoring original signal handlers\n");
  if (!CLSSignalSafeInstallPreexistingHandlers(&_clsContext.readonly->signal)) {
    CLSSDKLogWarn("Failed to restore signal handlers\n");
    return k::kKernFailure;
  }
  CLSSDKLogWarn("Recording mach exception\n");
  // Another catcher already claimed the crash. The process ends at once: no record is made and no
  // reply is sent.
  if (CLSContextMarkAndCheckIfCrashed()) {
    CLSSDKLogWarn("Error: aborting mach exception handler because crash has already occurred\n");
    ::_exit(1);
  }
  if (!mach_exception_record(state, request, mach_exception_fault_ends_process(state, request.exception))) {
    CLSSDKLogWarn("Failed to record mach exception\n");
    return k::kKernFailure;
  }
  return k::kKernSuccess;
}

// Builds the answer to one request. Only the low five bits of the request's header bits are kept.
// The reply goes to the request's remote port with no local port, and its id is the request id
// plus 100, the Mach reply-id convention. The return code is the one mach_exception_handle gave.
bool mach_exception_reply(const k::ExceptionRequest& request, int returnCode) {
  k::ExceptionReply reply{};
  reply.head.bits = request.head.bits & 0x1F;
  reply.head.size = sizeof reply;
  reply.head.remote_port = request.head.remote_port;
  reply.head.local_port = k::kPortNull;
  reply.head.id = request.head.id + 100;
  reply.ndr = k::kNdrRecord;
  reply.ret_code = returnCode;
  CLSSDKLogWarn("Sending exception reply\n");
  const int result = k::reply(reply);
  if (result != k::kKernSuccess) {
    CLSSDKLogWarn("mach_msg reply failed (%d)\n", result);
    return false;
  }
  CLSSDKLogWarn("Exception reply delivered\n");
  return true;
}

}  // namespace

// The major version is scaled by 10000 only for 4 to 14; any other value gives 0. The guard mask
// is added from 60000 on. For example, 12 gives 120000 and includes guard; 5 gives 50000 and 15
// gives 0, and neither includes it.
std::uint32_t CLSMachExceptionBaseMask(int osMajorVersion) {
  const int code = osMajorVersion >= 4 && osMajorVersion <= 14 ? osMajorVersion * 10000 : 0;
  constexpr std::uint32_t base = kCLSMachExceptionMaskBadAccess | kCLSMachExceptionMaskBadInstruction |
                                 kCLSMachExceptionMaskArithmetic | kCLSMachExceptionMaskBreakpoint;
  return code >= 60000 ? base | kCLSMachExceptionMaskGuard : base;
}

// The mask's low 16 bits named in `maskLeftToSignals` are taken out, so those exceptions stay with
// the signal handlers. The swap saves the previous ports into state->originalPorts for
// CLSMachExceptionUnregister. When the thread cannot start, the ports are restored, so no
// exception waits on a port nobody reads.
void CLSMachExceptionInit(CLSMachExceptionReadContext* state, std::uint32_t maskLeftToSignals) {
  if (!state) return;
  if (!CLSFileRemove(state->path)) CLSSDKLogWarn("Unable to reset the mach exception file %s\n", state->path);
  if (!mach_exception_register(state)) {
    CLSSDKLogWarn("Unable to register mach exception handler\n");
    return;
  }
  const std::string version = platform::os::profile().system_version;
  // atoi reads the leading number: "12.4" gives 12, and a version that does not start with digits
  // gives 0, which leaves guard out.
  const int major = std::atoi(version.c_str());
  state->mask = CLSMachExceptionBaseMask(major) & ~(maskLeftToSignals & 0xFFFF);
  const int result =
      k::swap_exception_ports(state->mask, state->port, kMachExceptionBehavior, k::kThreadStateNone, &state->originalPorts);
  if (result != k::kKernSuccess) {
    CLSSDKLogWarn("Error: task_swap_exception_ports %d\n", result);
    CLSSDKLogWarn("Unable to register mach exception handler\n");
    return;
  }
  for (std::uint32_t i = 0; i < state->originalPorts.count; ++i) {
    CLSSDKLogWarn("original 0x%x 0x%x 0x%x 0x%x\n", state->originalPorts.ports[i], state->originalPorts.masks[i],
                  static_cast<unsigned>(state->originalPorts.behaviors[i]),
                  static_cast<unsigned>(state->originalPorts.flavors[i]));
  }
  if (!mach_exception_thread_start(state)) {
    CLSSDKLogWarn("Unable to start thread\n");
    CLSMachExceptionUnregister(&state->originalPorts, state->mask);
  }
}

// Each saved port is set back and its masks are removed from `mask`. What remains, the part only
// this server held, is then pointed at the null port. For example, with bad access and arithmetic
// ours and bad access saved, only arithmetic is cleared. A failed single restore is only logged;
// only the final clearing decides the result. A null `originalPorts` clears the whole mask.
bool CLSMachExceptionUnregister(const k::SavedPorts* originalPorts, std::uint32_t mask) {
  for (std::uint32_t i = 0; originalPorts && i < originalPorts->count; ++i) {
    if (k::set_exception_ports(originalPorts->masks[i], originalPorts->ports[i], originalPorts->behaviors[i],
                               originalPorts->flavors[i]) != k::kKernSuccess) {
      CLSSDKLogWarn("unable to restore original port: %d", static_cast<int>(originalPorts->ports[i]));
    }
    mask &= ~originalPorts->masks[i];
  }
  if (k::set_exception_ports(mask, k::kPortNull, kMachExceptionBehavior, k::kThreadStateNone) != k::kKernSuccess) {
    CLSSDKLogWarn("unable to unset unregistered mask: 0x%x", mask);
    return false;
  }
  return true;
}

// Serves requests one at a time: receive, handle, reply. A failed receive (as after the port is
// freed) or a failed reply ends the thread, and the running count drops by one on either exit.
void* CLSMachExceptionServer(void* argument) {
  auto* state = static_cast<CLSMachExceptionReadContext*>(argument);
  k::set_current_thread_name(kMachExceptionThreadName);
  while (true) {
    k::ExceptionRequest request{};
    const int result = k::receive(state->port, &request);
    if (result != k::kKernSuccess) {
      CLSSDKLogWarn("Error receving mach_msg (%d)\n", result);
      CLSSDKLogWarn("Mach exception server thread exiting\n");
      mach_exception_servers_running.fetch_sub(1, std::memory_order_acq_rel);
      return nullptr;
    }
    CLSSDKLogWarn("Accepted mach exception message\n");
    // -1 stands in only for the log line when fewer codes came.
    const std::int64_t code0 = request.code_count > 0 ? request.code[0] : -1;
    const std::int64_t code1 = request.code_count > 1 ? request.code[1] : -1;
    CLSSDKLogWarn("Mach exception: 0x%x, count: %d, code: 0x%llx 0x%llx\n", static_cast<unsigned>(request.exception),
                  static_cast<int>(request.code_count), static_cast<unsigned long long>(code0),
                  static_cast<unsigned long long>(code1));
    if (!mach_exception_reply(request, mach_exception_handle(state, request))) {
      CLSSDKLogWarn("Mach exception server thread exiting\n");
      mach_exception_servers_running.fetch_sub(1, std::memory_order_acq_rel);
      return nullptr;
    }
  }
}

// Freeing the port makes the server's receive fail, so its thread ends. The wait gives up after 30
// seconds even if a server is still counted.
void CLSMachExceptionStopForTesting(CLSMachExceptionReadContext* state) {
  if (state && state->port != k::kPortNull) {
    CLSMachExceptionUnregister(&state->originalPorts, state->mask);
    k::port_deallocate(state->port);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mach_exception_servers_running.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

// Signals not listed give 0. SIGABRT and SIGSYS share the crash mask, and no signal maps to the
// guard mask.
std::uint32_t CLSMachExceptionMaskForSignal(int signal) {
  switch (signal) {
    case SIGBUS:
    case SIGSEGV: return kCLSMachExceptionMaskBadAccess;
    case SIGSYS:
    case SIGABRT: return kCLSMachExceptionMaskCrash;
    case SIGILL: return kCLSMachExceptionMaskBadInstruction;
    case SIGTRAP: return kCLSMachExceptionMaskBreakpoint;
    case SIGFPE: return kCLSMachExceptionMaskArithmetic;
    default: return 0;
  }
}

const char* CLSMachExceptionNameLookup(int exception) {
  switch (exception) {
    case k::kExcBadAccess: return "EXC_BAD_ACCESS";
    case k::kExcBadInstruction: return "EXC_BAD_INSTRUCTION";
    case k::kExcArithmetic: return "EXC_ARITHMETIC";
    case k::kExcBreakpoint: return "EXC_BREAKPOINT";
    case k::kExcGuard: return "EXC_GUARD";
    default: return nullptr;
  }
}

// Only bad-access codes 1 and 2 are named; every other exception or code gives nullptr.
const char* CLSMachExceptionCodeNameLookup(int exception, std::int64_t code) {
  if (exception != k::kExcBadAccess) return nullptr;
  switch (code) {
    case 1: return "KERN_INVALID_ADDRESS";
    case 2: return "KERN_PROTECTION_FAILURE";
    default: return nullptr;
  }
}

}  // namespace crash
