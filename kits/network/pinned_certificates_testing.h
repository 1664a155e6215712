#pragma once
// Tests only, never included by the product: replaces the process-wide
// pinned set, so a test pins its own certificate authority. Call it before
// the first client is made; nullopt puts the built-in table back.
// Any thread; the set is swapped under the table's lock.
#include <memory>
#include <optional>
#include <vector>

#include "platform/security/certificate.h"

namespace kits::pinning_testing {

void setPinnedCertificatesForTesting(
    std::optional<std::vector<std::shared_ptr<platform::security::Certificate>>> certificates);

}  // namespace kits::pinning_testing
