// The HTTP library's test reset: the shared session manager and its headers.
#include "http/session_manager.h"
#include "platform/testing/reset.h"
#include "testing/resets/layers.h"

namespace testing::resets {
namespace {

const platform::testing::ResetRegistrar http_registrar(kHttpLayer, [] { Duvarel::SessionManager::resetSharedForTesting(); });

}  // namespace
}  // namespace testing::resets
