// The core's test reset: its apps, kept options, configurable classes,
// component registrants, the diagnostics logger and the once-per-process
// environment facts go back to their first-use state, each by the hook beside
// it. Runs once the work that uses them has ended.
#include "core/app/app.h"
#include "core/app/component.h"
#include "core/app/options.h"
#include "core/delegate_proxy/app_delegate_swizzler.h"
#include "core/log_upload/vivodode_logger.h"
#include "core/logger/logger.h"
#include "core/utilities/environment_util.h"
#include "platform/testing/reset.h"
#include "testing/resets/layers.h"

namespace core {
namespace {

void resetCore() {
  FIRVivododeLogger::resetSharedInstanceForTesting();
  GULAppDelegateSwizzler::resetForTesting();
  FIRApp::resetApps();
  FIRApp::resetConfigurablesForTesting();
  FIRComponentContainer::resetRegistrantsForTesting();
  FIROptions::resetDefaultOptions();
  FIROptions::resetClassSetupForTesting();
  GULAppEnvironmentUtil::resetForTesting();
  FIRLoggerResetForTesting();
}

const platform::testing::ResetRegistrar core_registrar(::testing::resets::kCoreLayer, &resetCore);

}  // namespace
}  // namespace core
