// The platform's test reset. Each module exposes its own reset hook; they run
// from the top of the dependency graph down, so no module is reset while a
// user of it still holds state.
#include "platform/testing/reset.h"

#include "platform/dispatch/testing_reset.h"
#include "platform/foundation/testing_reset.h"
#include "platform/kernel/exception_ports.h"
#include "platform/kernel/loader.h"
#include "platform/location/testing_reset.h"
#include "platform/net/testing_reset.h"
#include "platform/notify/testing_reset.h"
#include "platform/store/testing_reset.h"
#include "platform/os/testing_reset.h"
#include "platform/runtime/testing_reset.h"
#include "platform/security/testing_reset.h"
#include "platform/ui/testing_reset.h"
#include "platform/web/testing_reset.h"

namespace platform::testing {

void reset() {
  // Work still running may sit in a timed wait on the test's clock; the
  // resets below join and drain it.
  platform::dispatch::TimedWaitsExpire expire;
  // The libraries above the platform first (their shared instances, queues
  // and statics), through the list they registered with.
  platform::foundation::run_registered_resets_for_testing();
  platform::web::reset_for_testing();
  platform::ui::reset_for_testing();
  platform::notify::reset_for_testing();
  platform::store::reset_for_testing();
  platform::location::reset_for_testing();
  platform::net::reset_for_testing();
  platform::security::reset_for_testing();
  platform::os::reset_for_testing();
  platform::foundation::reset_for_testing();
  platform::dispatch::reset_for_testing();
  platform::rt::reset_for_testing();
  platform::kernel::reset_for_testing();
  platform::kernel::reset_exception_ports_for_testing();
}

}  // namespace platform::testing
