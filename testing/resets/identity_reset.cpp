// The identity library's test reset: the shared instance, what was read once
// from the device, and the process-wide retry count of token fetches.
#include "identity/instance_id.h"
#include "identity/token_operation.h"
#include "identity/utilities.h"
#include "platform/testing/reset.h"
#include "testing/resets/layers.h"

namespace testing::resets {
namespace {

void resetIdentity() {
  identity::FIRInstanceID::resetSharedInstanceForTesting();
  identity::FIRInstanceID::resetSandboxAppForTesting();
  identity::FIRInstanceIDResetMachineModelForTesting();
  identity::FIRInstanceIDTokenFetchOperation::resetPhoneRegistrationRetryCountForTesting();
}

const platform::testing::ResetRegistrar identity_registrar(kIdentityLayer, &resetIdentity);

}  // namespace
}  // namespace testing::resets
