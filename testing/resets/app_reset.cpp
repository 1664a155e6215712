// The app's test reset: its process-wide state back to its first-use state.
#include "app/config.h"
#include "app/view_controller.h"
#include "platform/testing/reset.h"
#include "testing/resets/layers.h"

namespace testing::resets {
namespace {

void resetApp() {
  app::ViewController::resetFirstScreenForTesting();
  app::ASConfigService::resetSharedForTesting();
}

const platform::testing::ResetRegistrar app_registrar(kAppLayer, &resetApp);

}  // namespace
}  // namespace testing::resets
