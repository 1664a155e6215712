#pragma once
// Tags' process-wide state (the operations are the subscription part's,
// push/subscription/subscription_facade.h).
// Any thread: the pending batch sits under a mutex.

namespace push {

// The pending batch, its callbacks and the parked getTags call back to load
// values (clearFeatureStatics).
void clearTagStatics();

}  // namespace push
