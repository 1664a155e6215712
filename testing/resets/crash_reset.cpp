// The crash reporter's test reset: the handlers an in-process start
// installed, then the shared instance (its controller's work drained).
#include "crash/capture/context.h"
#include "crash/capture/setup.h"
#include "crash/reports/divavozovid.h"
#include "platform/testing/reset.h"
#include "testing/resets/layers.h"

namespace testing::resets {
namespace {

void resetCrash() {
  crash::CLSContextResetForTesting();
  crash::reset_divavozovid_for_testing();
}

const platform::testing::ResetRegistrar crash_registrar(kCrashLayer, &resetCrash);

}  // namespace
}  // namespace testing::resets
