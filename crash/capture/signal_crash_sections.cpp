// The signal handler's link to the common crash path.
#include "crash/capture/signal_crash_sections.h"

namespace crash {

// The common crash path is not part of the library yet: the record holds the
// "signal" line only.
void CLSSignalRecordCrashSections(CLSFile* /*file*/, pid_t /*crashedThread*/, const ucontext_t* /*userContext*/) {}

}  // namespace crash
