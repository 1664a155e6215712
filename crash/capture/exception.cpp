// The exception recorder, the terminate handler, the foreign-handler check
// and the test exception.
#include "crash/capture/exception.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <typeinfo>

#include "crash/capture/handler.h"
#include "crash/capture/signals.h"
#include "crash/capture/user_logging.h"
#include "crash/capture/utilities.h"
#include "platform/foundation/console.h"
#include "platform/kernel/exception_runtime.h"
#include "platform/kernel/threads.h"

namespace crash {

namespace {

constexpr std::size_t kExceptionDemangledNameSize = 512;

bool exception_type_is_fatal(std::int32_t type) {
  return type == CLSExceptionTypeObjectiveC || type == CLSExceptionTypeCpp;
}

bool exception_put_optional_hex(CLSFile* file, const char* key, const std::optional<std::string>& text) {
  if (!text) return true;
  return CLSRecordPutHexBytes(file, key, text->data(), text->size());
}

// The end of the terminate handler's road when SIGABRT's default action is
// what it comes to: the recording thread ends the process once the record
// is complete, every other thread (the throwing one, waiting for the record,
// included) still suspended. A thread resumed from a wait the suspension
// signal interrupted would run on before the abort.
void exception_end_process() {
  CLSSDKLogWarn("Finished recording an exception structure\n");
  CLSSDKLogWarn("aborting\n");
  CLSSignalEndProcess(SIGABRT);
  // Still alive: the throwing thread goes on to its own abort.
  platform::kernel::resume_all_other_threads();
}

// The fatal road: the line and the crash sections in "exception.clsrecord".
// `endsProcess`: the terminate handler's road, ended by SIGABRT's default
// action (exception_end_process).
void exception_record_fatal(std::int32_t type, const char* name, const char* reason,
                            const std::vector<CLSStackFrame>& frames, bool endsProcess) {
  // A forked child records nothing into its parent's report.
  if (!CLSContextInOwnerProcess()) return;
  // The first crash claims the flag; the abort that follows must not record
  // this crash a second time, and a later one records nothing.
  if (CLSContextMarkAndCheckIfCrashed()) {
    CLSSDKLogWarn("Error: aborting exception recording because crash has already occurred\n");
    return;
  }
  // Taken here: the exception queue's sync runs its block on a pool thread.
  const platform::kernel::ThreadId crashedThread = platform::kernel::current_thread_id();
  const char* path = _clsContext.readonly->exception.path;
  auto record = [&] {
    CLSFile file;
    if (!path || !CLSFileInitWithPathMode(&file, path, true, false)) {
      CLSSDKLogWarn("Unable to open exception file\n");
      return;
    }
    CLSExceptionWriteLine(&file, type, name, reason, frames);
    CLSHandler(&file, crashedThread, nullptr, endsProcess);
    CLSFileClose(&file);
    if (endsProcess) exception_end_process();
  };
  const auto queue = CLSContextExceptionQueue();
  if (!queue || queue->is_current()) {
    record();
  } else {
    queue->sync(record);
  }
}

void exception_record(std::int32_t type, const char* name, const char* reason, const std::vector<CLSStackFrame>& frames,
                      bool deliver, bool endsProcess) {
  if (!CLSContextIsInitialized()) return;
  const bool fatal = exception_type_is_fatal(type);
  CLSSDKLogWarn("Recording an exception structure (%d, %d)\n", deliver ? 1 : 0, fatal ? 1 : 0);
  if (fatal) {
    exception_record_fatal(type, name, reason, frames, endsProcess);
  } else {
    CLSUserLoggingWriteAndCheckABFiles(&_clsContext.readonly->logging.customExceptionStorage,
                                       &_clsContext.writable->logging.activeCustomExceptionPath,
                                       [&](CLSFile* file) { CLSExceptionWriteLine(file, type, name, reason, frames); });
  }
  CLSSDKLogWarn("Finished recording an exception structure\n");
}

void exception_record_foundation(const platform::foundation::Exception& exception, bool endsProcess) {
  CLSSDKLogWarn("Recording an NSException\n");
  std::vector<CLSStackFrame> frames;
  frames.reserve(exception.call_stack_return_addresses.size());
  for (const std::uintptr_t address : exception.call_stack_return_addresses) {
    frames.push_back(CLSStackFrame::stackFrameWithAddress(address));
  }
  exception_record(CLSExceptionTypeObjectiveC, exception.name.c_str(), exception.reason.c_str(), frames, true,
                   endsProcess);
}

// The active exception, rethrown and caught by kind.
void exception_catch_and_record_active(const std::type_info* type, bool endsProcess) {
  if (!type) {
    CLSSDKLogWarn("no active exception\n");
    return;
  }
  if (!CLSIsValidPointer(type)) {
    CLSSDKLogWarn("Error: invalid parameter\n");
    return;
  }
  const char* mangled = type->name();
  CLSSDKLogWarn("Recording exception of type '%s'\n", mangled);
  char demangled[kExceptionDemangledNameSize];
  if (!platform::kernel::demangle(mangled, demangled, sizeof demangled)) {
    std::snprintf(demangled, sizeof demangled, "%s", mangled);
  }
  const std::vector<CLSStackFrame> none;
  try {
    throw;
  } catch (const platform::foundation::Exception& exception) {
    exception_record_foundation(exception, endsProcess);
  } catch (const char* text) {
    exception_record(CLSExceptionTypeCpp, "const char *", text ? text : "", none, true, endsProcess);
  } catch (const std::string& text) {
    exception_record(CLSExceptionTypeCpp, "std::string", text.c_str(), none, true, endsProcess);
  } catch (const std::bad_alloc& exception) {
    exception_record(CLSExceptionTypeCpp, "std::bad_alloc", exception.what(), none, true, endsProcess);
  } catch (const std::exception& exception) {
    exception_record(CLSExceptionTypeCpp, demangled, exception.what(), none, true, endsProcess);
  } catch (...) {
    exception_record(CLSExceptionTypeCpp, demangled, "", none, true, endsProcess);
  }
}

void exception_warn_foreign(const char* what, std::uintptr_t address) {
  CLSDladdr(address, [what](const char* image, const char* symbol) {
    platform::foundation::console::log_line(std::string("[Divavozovid:Crash] Warning: ") + what + " is '" + symbol +
                                            "' in '" + image + "'");
  });
}

}  // namespace

const char* CLSExceptionNameForType(std::int32_t type) {
  switch (type) {
    case CLSExceptionTypeObjectiveC: return "objective-c";
    case CLSExceptionTypeCpp: return "c++";
    case CLSExceptionTypeJavaScript: return "javascript";
    case CLSExceptionTypeCustom: return "custom";
    default: return "unknown";
  }
}

void CLSExceptionInitialize(decltype(CLSReadOnlyContext::exception)* state, std::int32_t* customExceptionCounter) {
  if (!state) return;
  if (!CLSFileRemove(state->path)) CLSSDKLogWarn("Unable to reset the exception file %s\n", state->path);
  state->originalTerminateHandler = std::set_terminate(CLSTerminateHandler);
  // The user-logging set-up block resets it too, concurrently.
  if (customExceptionCounter) __atomic_store_n(customExceptionCounter, 0, __ATOMIC_RELAXED);
}

bool CLSExceptionWriteLine(CLSFile* file, std::int32_t type, const char* name, const char* reason,
                           const std::vector<CLSStackFrame>& frames) {
  bool ok = CLSRecordBeginSection(file, "exception");
  ok = CLSRecordBeginObject(file) && ok;
  ok = CLSRecordPutString(file, "type", CLSExceptionNameForType(type)) && ok;
  ok = CLSRecordPutHexString(file, "name", name) && ok;
  ok = CLSRecordPutHexString(file, "reason", reason) && ok;
  ok = CLSRecordPutUnsigned(file, "time", CLSCrashTimeNow()) && ok;
  if (!frames.empty()) {
    ok = CLSRecordWriteKey(file, "frames") && ok;
    ok = CLSRecordBeginArray(file) && ok;
    for (const CLSStackFrame& frame : frames) {
      ok = CLSRecordBeginObject(file) && ok;
      ok = CLSRecordPutUnsigned(file, "pc", frame.address) && ok;
      ok = exception_put_optional_hex(file, "symbol", frame.symbol) && ok;
      ok = CLSRecordPutUnsigned(file, "offset", frame.offset) && ok;
      ok = exception_put_optional_hex(file, "library", frame.library) && ok;
      ok = exception_put_optional_hex(file, "file", frame.fileName) && ok;
      ok = CLSRecordPutUnsigned(file, "line", frame.lineNumber) && ok;
      ok = CLSRecordEndObject(file) && ok;
    }
    ok = CLSRecordEndArray(file) && ok;
  }
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

void CLSExceptionRecord(std::int32_t type, const char* name, const char* reason,
                        const std::vector<CLSStackFrame>& frames, bool deliver) {
  exception_record(type, name, reason, frames, deliver, false);
}

void CLSExceptionRecordNSException(const platform::foundation::Exception& exception) {
  exception_record_foundation(exception, false);
}

void CLSTerminateHandler() {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  std::terminate_handler previous = readonly ? readonly->exception.originalTerminateHandler : nullptr;
  if (!CLSContextInOwnerProcess()) {
    // A child of fork or vfork (whose memory may be its parent's): nothing
    // recorded, logged or reinstalled; it ends as it would have without us.
    if (previous && previous != CLSTerminateHandler) previous();
    std::abort();
  }
  CLSSDKLogWarn("C++ terminate handler invoked\n");
  if (previous == CLSTerminateHandler) {
    CLSSDKLogWarn("Error: original handler was set recursively\n");
    previous = nullptr;
  } else if (previous) {
    CLSSDKLogWarn("restoring pre-existing handler\n");
    if (std::set_terminate(previous) == previous) {
      CLSSDKLogWarn("handler has already been restored, aborting\n");
      std::abort();
    }
  }
  // What the road hands over to ends the process by SIGABRT's default action
  // (the library's handler aborts): the record ends it, with the other
  // threads still suspended. An earlier handler of another kind may do
  // anything: the threads are resumed before it runs.
  const bool endsProcess = (previous == nullptr || platform::kernel::is_library_terminate_handler(previous)) &&
                           CLSSignalHandBackEndsProcess(SIGABRT);
  exception_catch_and_record_active(platform::kernel::current_exception_type(), endsProcess);
  if (previous) {
    CLSSDKLogWarn("invoking pre-existing handler\n");
    previous();
  }
  CLSSDKLogWarn("aborting\n");
  std::abort();
}

void CLSExceptionCheckHandlers() {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  if (!readonly || readonly->debuggerAttached) return;
  const std::terminate_handler current = std::get_terminate();
  if (current != CLSTerminateHandler) {
    exception_warn_foreign("std::get_terminate", reinterpret_cast<std::uintptr_t>(current));
  }
  if (const auto handler = platform::foundation::uncaught_exception_handler()) {
    exception_warn_foreign("NSUncaughtExceptionHandler", reinterpret_cast<std::uintptr_t>(handler));
  }
}

void CLSExceptionRaiseTestException() {
  platform::foundation::Exception::raise("DivavozovidTestException",
                                         "This is an Objective-C exception using for testing.");
}

void CLSExceptionResetForTesting() {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  if (!readonly) return;
  if (std::get_terminate() == CLSTerminateHandler) std::set_terminate(readonly->exception.originalTerminateHandler);
}

}  // namespace crash
