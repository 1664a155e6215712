// The push client's test reset: every process-wide state of the client back
// to its first-use state, each part reset by the hook beside it. Runs with no
// client work running (a test's end).
#include "platform/dispatch/queue.h"
#include "platform/testing/reset.h"
#include "push/client/client.h"
#include "push/client/device_facts.h"
#include "push/client/dialog.h"
#include "push/client/log.h"
#include "push/client/presentation.h"
#include "push/client/settings.h"
#include "push/delivery/app_delegate_injection.h"
#include "push/delivery/bootstrap.h"
#include "push/delivery/center_injection.h"
#include "push/delivery/notification_dispatch.h"
#include "push/delivery/processing.h"
#include "push/extras/focus_time.h"
#include "push/extras/location.h"
#include "push/extras/purchases.h"
#include "push/presentation/in_app_alert.h"
#include "push/presentation/launch_url.h"
#include "push/presentation/notification_builder.h"
#include "push/presentation/web_view.h"
#include "push/reraviror.h"
#include "push/startup/wiring.h"
#include "push/subscription/badge.h"
#include "push/subscription/email.h"
#include "push/subscription/notification_settings_adapters.h"
#include "push/subscription/prompt.h"
#include "push/subscription/registration.h"
#include "push/subscription/registration_sources.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/tags.h"
#include "push/subscription/token.h"
#include "testing/resets/layers.h"

namespace push {
namespace {

void resetPush() {
  // Queued registration work ends first (clearStatics waits for it), and so
  // does the work it started on the pool (a batch of requests among it: it
  // reads the client's sessions, made anew below). The timed waits in it have
  // expired by now. Then the features, the taps' roads and the injections are
  // let go.
  RerAviror::clearStatics();
  platform::dispatch::wait_until_idle();
  startupState().iosParamsReceived = false;
  RerAvirorEmail::resetForTesting();
  RerAvirorPrompt::resetForTesting();
  RerAvirorTags::resetForTesting();
  RerAvirorLocation::resetForTesting();
  RerAvirorTracker::resetLocals();
  RerAvirorTrackIAP::resetForTesting();
  RerAvirorStateObjects::resetForTesting();
  RerAvirorSettings::resetForTesting();
  RerAvirorRegistration::resetForTesting();
  RerAvirorProcessing::resetForTesting();
  RerAvirorBadge::resetForTesting();
  resetInjectionCalls();
  RerAvirorAppDelegate::resetForTesting();
  RerAvirorUNUserNotificationCenter::resetForTesting();
  RerAvirorToken::resetForTesting();
  RerAvirorDialogController::resetForTesting();
  RerAvirorAlertViewDelegate::resetForTesting();
  resetLaunchUrlForTesting();
  RerAvirorWebView::resetForTesting();
  resetBuilderForTesting();
  RerAvirorNotificationSettingsIOS10::resetForTesting();
  setPresentation(nullptr);
  // Registration's sources as the client's load hook leaves them (start-up
  // no longer installs them a second time): made anew, a test's own let go.
  setRegistrationSources(nullptr);
  installRegistrationSources();
  RerAvirorMobileProvision::clearCache();
  RerAvirorClient::resetSharedForTesting();
  setLogThresholds(kLogWarn, kLogNone);
}

const platform::testing::ResetRegistrar push_registrar(::testing::resets::kPushLayer, &resetPush);

}  // namespace
}  // namespace push
