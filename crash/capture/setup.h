#pragma once
// The top of crash capture: the set-up that fills the context (context.h) and
// starts every capture module (the image list, user logging, the signal, Mach
// exception and uncaught-exception catchers, the metadata record), and its
// test reset.
//
// CLSContextInitialize runs once at start-up on the caller's thread (the main
// thread): the handlers' set-up block (and a test's hook) run on the default
// global queue while the caller makes the rest (host facts, user logging, the
// image list, the metadata record), then waits for them. The test hooks run
// on a test's thread.
#include <functional>

#include "crash/capture/context.h"
#include "crash/capture/record_file.h"

namespace crash {

bool CLSContextInitialize(const CLSContextInitConfig* config);
bool CLSContextRecordMetadata(const char* rootPath, const CLSContextInitConfig* config);
// The "host" section of the metadata record.
bool CLSHostRecordInfo(CLSFile* file);

// ---- tests -----------------------------------------------------------------
// Runs inside the set-up group (a test holds it to play a late set-up).
void CLSContextSetSetupHookForTesting(std::function<void()> hook);
// Waits for the queues, puts back the signal handlers that were there before
// installation, closes sdk.log and forgets the context (the mapping is left).
void CLSContextResetForTesting();

}  // namespace crash
