#pragma once
// Internal: cache resets of the module's parts, called by reset_for_testing.
// Threads: the test reset's thread, once the test's work has ended (no other
// thread may be inside the module then).

namespace platform::security::detail {
void reset_trust_caches();
void reset_keychain_cache();
}  // namespace platform::security::detail
