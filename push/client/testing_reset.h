#pragma once
// The push client's test reset: every process-wide state of the client back
// to its first-use state. Registered with the platform's reset list when the
// first piece of that state is made, so platform::testing::reset() runs it.
// Called with no client work running (a test's end); any thread.

namespace push {

void resetForTesting();
// Registers resetForTesting once; every lazily made client state calls it.
void registerResetForTesting();

}  // namespace push
