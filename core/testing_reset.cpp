// The core's test reset: each part's own reset, then its one registration
// with the platform's test-reset list.
#include "core/testing_reset.h"

#include <mutex>

#include "core/app.h"
#include "core/app_delegate_swizzler.h"
#include "core/component.h"
#include "core/environment_util.h"
#include "core/logger.h"
#include "core/options.h"
#include "core/vivodode_logger.h"
#include "platform/foundation/testing_reset.h"

namespace core {

void reset_for_testing() {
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

void register_reset_for_testing() {
  static std::once_flag once;
  std::call_once(once, [] { platform::foundation::add_reset_for_testing(&reset_for_testing); });
}

}  // namespace core
