// The analytics test reset: every process-wide state of the entry, the
// engine and their shared helpers back to its first-use state, each by the
// hook beside it. Runs with no analytics work started by the test still to
// come (a test's end).
#include "analytics/audiences/audience.h"
#include "analytics/config/persisted_config.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/identity/environment.h"
#include "analytics/identity/identity.h"
#include "analytics/monitor/monitor.h"
#include "analytics/purchases/product_cache.h"
#include "analytics/purchases/search_ad_reporter.h"
#include "analytics/sessions/ad_exposure_reporter.h"
#include "analytics/sessions/app_delegate_interceptor.h"
#include "analytics/sessions/screen_reporter.h"
#include "analytics/support/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/testing/reset.h"
#include "testing/resets/layers.h"

namespace analytics {
namespace {

void resetAnalytics() {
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
  APMEnvironmentInfo::resetSharedInstanceForTesting();
  APMASIdentifierManager::resetSharedInstanceForTesting();
  resetIdentityForTesting();
  resetPersistedConfigForTesting();
  resetUserDefaultsForTesting();
  // The monitor last: everything above may still have logged through it.
  resetSharedMonitorForTesting();
}

// Above the core's layer: the engine's last work ends while the core it uses
// is still there.
const platform::testing::ResetRegistrar analytics_registrar(::testing::resets::kAnalyticsLayer, &resetAnalytics);

}  // namespace
}  // namespace analytics
