#pragma once
// The location module's test reset. Called by platform::testing::reset(), on the
// test's thread once its work has ended.

namespace platform::location {

// Forgets the authorisation and the live managers.
void reset_for_testing();

}  // namespace platform::location
