#pragma once
// The core's test reset: its apps, kept options, configurable classes,
// component registrants, the diagnostics logger and the once-per-process
// environment facts go back to their first-use state. Registered with the
// platform's test-reset list the first time any of them is made, so
// platform::testing::reset() runs it; callable from any thread once the work
// that uses them has ended.
namespace core {

void reset_for_testing();
// Registers reset_for_testing() with the platform's list (once per process).
void register_reset_for_testing();

}  // namespace core
