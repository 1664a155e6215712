#pragma once
// FABPinnedCertificates: the trust anchors of the kit servers, parsed once
// from the built-in table, in table order. Any thread.
#include <memory>
#include <vector>

#include "platform/security/certificate.h"

namespace kits {

// The process-wide set (8 certificates unless a test replaced it).
std::vector<std::shared_ptr<platform::security::Certificate>> FABPinnedCertificates();

// One certificate parsed from DER bytes (nullptr when they are not one).
std::shared_ptr<platform::security::Certificate> FABCertificateFromBytes(const unsigned char* bytes,
                                                                         std::size_t length);

}  // namespace kits
