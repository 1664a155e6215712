#pragma once
// Registration state outside the facade's clearStatics list.
// Threads: tests only, on the test's thread once no registration is running
// (the registration queue is idle).

namespace push {

// The registration queue, the in-progress and priority flags, the pending
// token blocks and the error status back to load values (tests).
void resetRegistrationStatics();

}  // namespace push
