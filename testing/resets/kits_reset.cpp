// The kits' test reset: the answers kit (drained) before the host that
// loads it.
#include "kits/answers/zideved.h"
#include "kits/host/divivi.h"
#include "platform/testing/reset.h"
#include "testing/resets/layers.h"

namespace testing::resets {
namespace {

void resetKits() {
  kits::resetAnswersForTesting();
  kits::resetHostForTesting();
}

const platform::testing::ResetRegistrar kits_registrar(kKitsLayer, &resetKits);

}  // namespace
}  // namespace testing::resets
