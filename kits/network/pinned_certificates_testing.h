#pragma once
// Tests only, never included by the product: replaces the process-wide
// pinned set, so a test pins its own certificate authority. Call it before
// the first client is made.
#include <memory>
#include <vector>

#include "platform/security/certificate.h"

namespace kits::testing {

void setPinnedCertificatesForTesting(std::vector<std::shared_ptr<platform::security::Certificate>> certificates);

}  // namespace kits::testing
