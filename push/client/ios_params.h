#pragma once
// Per-app parameters' process-wide state (the download itself is the start-up
// part's downloadIOSParamsWithAppId, push/client/startup_facade.h).
// Any thread: the state is an atomic.

namespace push {

// Forgets that an answer was applied (clearFeatureStatics).
void clearIosParamsStatics();

}  // namespace push
