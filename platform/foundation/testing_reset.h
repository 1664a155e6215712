#pragma once
// The foundation module's test reset and the registration list for the
// libraries above it. Any thread.
#include <functional>

namespace platform::foundation {

// Puts the foundation module's process-wide state back to its first-use
// state: the default notification centre's observers, the default
// notification queue's pending posts, the console sinks and the uncaught
// exception handler. Called by platform::testing::reset().
void reset_for_testing();

// A library above the platform that keeps process-wide state registers its
// own test reset here, once (e.g. when its shared instance is first made);
// platform::testing::reset() runs them, the latest registered first, before
// it resets the platform, so the platform knows nothing of what sits above.
// Any thread; a reset must not register another.
void add_reset_for_testing(std::function<void()> reset);
// Runs the registered resets (they stay registered).
void run_registered_resets_for_testing();

}  // namespace platform::foundation
