#pragma once
// The ui module's test reset. Called by platform::testing::reset(), on the
// test's thread once its work has ended.

namespace platform::ui {

// Forgets the shared application, the defined storyboards, the device
// orientation and the main-thread checker's test switch.
void reset_for_testing();

}  // namespace platform::ui
