#pragma once
// The notify module's test reset. Called by platform::testing::reset(), on the
// test's thread once its work has ended.

namespace platform::notify {

// Drops the centre (its delegate, categories, delivered notifications and
// pending prompts). platform::testing::reset() calls it before the runtime reset.
void reset_for_testing();

}  // namespace platform::notify
