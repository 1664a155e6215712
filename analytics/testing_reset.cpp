// The analytics test reset and its registration with the platform's list.
#include "analytics/testing_reset.h"

#include <mutex>

#include "analytics/audiences/audience.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/environment.h"
#include "core/testing_reset.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/testing_reset.h"

namespace analytics {

void resetForTesting() {
  // The entry first: no call of the test is released any more, and what was
  // released has run. Then the engine's worker drains and the engine goes;
  // the pool's follow-up work ends before the helpers it may use are reset.
  resetEntryForTesting();
  platform::dispatch::wait_until_idle();
  APMMeasurement::resetSharedInstanceForTesting();
  platform::dispatch::wait_until_idle();
  resetSeamsForTesting();
  resetSearchAdClientForTesting();
  resetScreenReporterForTesting();
  resetAdExposureReporterForTesting();
  resetAppDelegateInterceptorForTesting();
  resetProductCacheForTesting();
  APMAudience::setRemoteConfigForTesting(nullptr);
  // What was read once from the device and its OS.
  APMAEU::resetForTesting();
  APMEnvironmentInfo::sharedInstance().resetForTesting();
  APMASIdentifierManager::resetSharedInstanceForTesting();
  resetIdentityForTesting();
  resetPersistedConfigForTesting();
  resetUserDefaultsForTesting();
  // The monitor last: everything above may still have logged through it.
  resetSharedMonitorForTesting();
}

void registerAnalyticsResetForTesting() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The core's reset registered first runs after this one: the engine's
    // last work ends while the core it uses is still there.
    core::register_reset_for_testing();
    platform::foundation::add_reset_for_testing(&resetForTesting);
  });
}

}  // namespace analytics
