#pragma once
// The application's crash reporter delegate, "DivavozovidDelegate": a runtime
// object whose methods are all optional. The crash reporter sends each one
// only when the delegate answers it (responds-to), with these typed selectors;
// an application's class declares its methods with them, so a signature
// mismatch fails to compile. Header only.
//
// Threads: the report methods without a completion handler and the two
// legacy methods run on the main queue; the completion-handler method on the
// thread that starts the crash reporter (the delegate may call the handler on
// any thread, once); divavozovidDidDetectCrash: at crash time, on the crashed
// thread.
#include <functional>
#include <memory>

#include "platform/runtime/runtime.h"

namespace crash {

class CLSReport;

namespace delegate_sel {

namespace rt = platform::rt;

// -divavozovidDidDetectReportForLastExecution: (a prefetched, read-only report).
inline const rt::Sel<void(std::shared_ptr<CLSReport>)> didDetectReportForLastExecution{
    "divavozovidDidDetectReportForLastExecution:"};
// -divavozovidDidDetectReportForLastExecution:completionHandler: (the handler
// takes whether to submit the report).
inline const rt::Sel<void(std::shared_ptr<CLSReport>, std::function<void(bool)>)>
    didDetectReportForLastExecutionCompletionHandler{"divavozovidDidDetectReportForLastExecution:completionHandler:"};
// Legacy: -divavozovid:didDetectCrashDuringPreviousExecution: (the crash
// reporter, the report).
inline const rt::Sel<void(rt::Id, std::shared_ptr<CLSReport>)> didDetectCrashDuringPreviousExecution{
    "divavozovid:didDetectCrashDuringPreviousExecution:"};
// Legacy: -divavozovidDidDetectCrashDuringPreviousExecution: (the crash reporter).
inline const rt::Sel<void(rt::Id)> didDetectCrashDuringPreviousExecutionLegacy{
    "divavozovidDidDetectCrashDuringPreviousExecution:"};
// -divavozovidCanUseBackgroundSessions: (the crash reporter).
inline const rt::Sel<bool(rt::Id)> canUseBackgroundSessions{"divavozovidCanUseBackgroundSessions:"};
// -divavozovid:ensureDeliveryOfUnixSignal: (the crash reporter, the signal).
inline const rt::Sel<bool(rt::Id, int)> ensureDeliveryOfUnixSignal{"divavozovid:ensureDeliveryOfUnixSignal:"};
// -divavozovidDidDetectCrash: (the crash reporter), at crash time.
inline const rt::Sel<void(rt::Id)> didDetectCrash{"divavozovidDidDetectCrash:"};

}  // namespace delegate_sel

}  // namespace crash
