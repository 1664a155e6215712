#pragma once
// The web module's test reset. Called by platform::testing::reset(), on the
// test's thread once its work has ended.

namespace platform::web {

// Forgets the default data store, the page observers and the script evaluator.
void reset_for_testing();

}  // namespace platform::web
