#pragma once
// Exceptions: the terminate handler that records an uncaught C++ exception or
// foundation::Exception (fatal: "exception.clsrecord" with the crash
// sections), the recorder shared with the non-fatal kinds the app reports
// (the custom exception A/B files), the check for foreign handlers and the
// test exception.
//
// CLSExceptionInitialize runs in a set-up block of CLSContextInitialize. The
// terminate handler runs on the thread that terminates; fatal recordings run
// synchronously on the exception queue, non-fatal ones through the logging
// queue. CLSExceptionCheckHandlers runs on any thread after start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/context.h"
#include "crash/capture/stack_frame.h"
#include "platform/foundation/exception.h"

namespace crash {

enum CLSExceptionType : std::int32_t {
  CLSExceptionTypeUnknown = 0,
  CLSExceptionTypeObjectiveC = 1,
  CLSExceptionTypeCpp = 2,
  CLSExceptionTypeJavaScript = 3,
  CLSExceptionTypeCustom = 4,
};

// "objective-c", "c++", "javascript", "custom"; "unknown" for any other code.
const char* CLSExceptionNameForType(std::int32_t type);

// Removes an old exception file, installs CLSTerminateHandler (keeping the
// previous handler in `state`) and sets the custom exception counter to 0.
void CLSExceptionInitialize(decltype(CLSReadOnlyContext::exception)* state, std::int32_t* customExceptionCounter);

// Records one exception. Fatal kinds (objective-c, c++) claim the first-crash
// flag, then write the "exception" line and the crash sections with the
// calling thread as the crashed one; nothing when the flag was already
// claimed. The others go to the custom exception files.
void CLSExceptionRecord(std::int32_t type, const char* name, const char* reason,
                        const std::vector<CLSStackFrame>& frames, bool deliver);
void CLSExceptionRecordNSException(const platform::foundation::Exception& exception);

// The installed terminate handler: records the active exception, calls the
// previous handler and aborts.
[[noreturn]] void CLSTerminateHandler();

// System-log warnings for a terminate handler that is not ours and for a set
// uncaught-exception handler; nothing when a debugger was attached at start.
void CLSExceptionCheckHandlers();

[[noreturn]] void CLSExceptionRaiseTestException();

// The "exception" line (shared by both roads).
bool CLSExceptionWriteLine(CLSFile* file, std::int32_t type, const char* name, const char* reason,
                           const std::vector<CLSStackFrame>& frames);

// ---- tests -----------------------------------------------------------------
// Puts back the terminate handler found at initialisation when ours is installed.
void CLSExceptionResetForTesting();

}  // namespace crash
