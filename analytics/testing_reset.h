#pragma once
// The analytics library's test reset: every process-wide state of the entry,
// the engine and their shared helpers back to its first-use state. Registered
// with the platform's reset list when the first piece of that state is made,
// so platform::testing::reset() runs it. Called with no analytics work
// started by the test still to come (a test's end); any thread.

namespace analytics {

void resetForTesting();
// Registers resetForTesting once; every lazily made analytics state calls it.
void registerAnalyticsResetForTesting();

// Each file's own part of the reset, defined beside its state.
void resetEntryForTesting();
void resetSeamsForTesting();
void resetIdentityForTesting();
void resetPersistedConfigForTesting();
void resetSearchAdClientForTesting();
void resetScreenReporterForTesting();
void resetAdExposureReporterForTesting();
void resetAppDelegateInterceptorForTesting();
void resetProductCacheForTesting();
void resetSharedMonitorForTesting();
void resetUserDefaultsForTesting();

}  // namespace analytics
