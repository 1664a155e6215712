#pragma once
// The crash sections a signal adds after its "signal" line: the common crash
// path records every thread and the process into the same open file. Called
// by CLSSignalHandler on the crashed thread, inside the signal handler.
#include <sys/types.h>
#include <ucontext.h>

#include "crash/capture/record_file.h"

namespace crash {

// `userContext` is nullptr when the signal gave none.
void CLSSignalRecordCrashSections(CLSFile* file, pid_t crashedThread, const ucontext_t* userContext);

}  // namespace crash
