// The push client's test reset and its registration with the platform's list.
#include "push/client/testing_reset.h"

#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/foundation/testing_reset.h"
#include "push/client/client.h"
#include "push/client/device_facts.h"
#include "push/client/log.h"
#include "push/client/presentation.h"
#include "push/delivery/bootstrap.h"
#include "push/delivery/notification_dispatch.h"
#include "push/reraviror.h"
#include "push/subscription/registration.h"

namespace push {

// Each file's own part of the reset (defined beside its state).
void resetFacadeForTesting();
void resetStartupForTesting();
void resetAppDelegateInjectionForTesting();
void resetCenterInjectionForTesting();
void resetDialogForTesting();
void resetInAppAlertsForTesting();
void resetLaunchUrlForTesting();
void resetBuilderForTesting();
void resetSettingsQueueForTesting();
void resetTokenForTesting();
void resetWebViewForTesting();

void resetForTesting() {
  // Queued registration work ends first (clearStatics waits for it), and so
  // does the work it started on the pool (a batch of requests among it: it
  // reads the client's sessions, made anew below). The timed waits in it have
  // expired by now. Then the features, the taps' roads and the injections are
  // let go.
  RerAviror::clearStatics();
  platform::dispatch::wait_until_idle();
  RerAviror::clearFeatureStatics();
  resetFacadeForTesting();
  resetStartupForTesting();
  resetRegistrationStatics();
  RerAviror::resetProcessingStatics();
  resetInjectionCalls();
  resetAppDelegateInjectionForTesting();
  resetCenterInjectionForTesting();
  resetTokenForTesting();
  resetDialogForTesting();
  resetInAppAlertsForTesting();
  resetLaunchUrlForTesting();
  resetWebViewForTesting();
  resetBuilderForTesting();
  resetSettingsQueueForTesting();
  setPresentation(nullptr);
  RerAvirorMobileProvision::clearCache();
  RerAvirorClient::resetSharedForTesting();
  setLogThresholds(kLogWarn, kLogNone);
}

void registerResetForTesting() {
  static std::once_flag once;
  std::call_once(once, [] { platform::foundation::add_reset_for_testing(&resetForTesting); });
}

}  // namespace push
