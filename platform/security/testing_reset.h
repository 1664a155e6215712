#pragma once
// The security module's test reset. Called by platform::testing::reset(), on the
// test's thread once its work has ended.

namespace platform::security {

// Drops the module's caches (the parsed keychain file, the system anchor
// store). Keychain items live in the device's file and are not touched.
// platform::testing::reset() calls it.
void reset_for_testing();

}  // namespace platform::security
