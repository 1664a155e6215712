#pragma once
// The store module's test reset. Called by platform::testing::reset(), on the
// test's thread once its work has ended.

namespace platform::store {

// Drops the default queue's observers and open transactions.
void reset_for_testing();

}  // namespace platform::store
