// The signal handler's link to the common crash path.
#include "crash/capture/signal_crash_sections.h"

#include "crash/capture/handler.h"

namespace crash {

void CLSSignalRecordCrashSections(CLSFile* file, pid_t crashedThread, const ucontext_t* userContext) {
  CLSHandler(file, crashedThread, userContext);
}

}  // namespace crash
