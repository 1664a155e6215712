// The core's test reset: each part's own reset, then its one registration
// with the platform's test-reset list.
#include "core/testing_reset.h"

#include <mutex>

#include "core/app/app.h"
#include "core/app/component.h"
#include "core/app/options.h"
#include "core/delegate_proxy/app_delegate_swizzler.h"
#include "core/log_upload/vivodode_logger.h"
#include "core/logger/logger.h"
#include "core/utilities/environment_util.h"
#include "platform/foundation/testing_reset.h"

namespace core {

// Runs each part's own reset in sequence, returning apps, options, component registrants, the
// environment facts and both loggers to their first-use state.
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
  // The function-local once_flag makes only the first call, from any thread, add reset_for_testing
  // to the platform list, so later callers add nothing and a platform reset runs it once.
  static std::once_flag once;
  std::call_once(once, [] { platform::foundation::add_reset_for_testing(&reset_for_testing); });
}

}  // namespace core
