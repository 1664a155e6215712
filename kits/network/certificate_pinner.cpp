// FABCertificatePinner.
#include "kits/network/certificate_pinner.h"

#include <span>

namespace kits {

namespace net = platform::net;
namespace sec = platform::security;

FABCertificatePinner::FABCertificatePinner(std::vector<CertificateRef> certificates)
    : certificates_(std::move(certificates)) {}

FABCertificatePinner::CertificateRef FABCertificatePinner::createCertificationWithData(const std::uint8_t* bytes,
                                                                                      std::size_t length) {
  if (!bytes || length == 0) return nullptr;
  return sec::Certificate::from_der(std::span<const std::uint8_t>(bytes, length));
}

sec::Status FABCertificatePinner::evaluateTrust(sec::Trust& trust, sec::TrustResult* result) const {
  if (certificates_.empty()) {
    *result = sec::TrustResult::invalid;
    return sec::status::ok;
  }
  sec::Status status = trust.set_anchor_certificates(certificates_);
  if (status != sec::status::ok) {
    *result = sec::TrustResult::fatal_failure;
    return status;
  }
  status = trust.set_anchor_certificates_only(true);
  if (status != sec::status::ok) {
    *result = sec::TrustResult::fatal_failure;
    return status;
  }
  status = trust.evaluate(result);
  if (status != sec::status::ok) {
    *result = sec::TrustResult::invalid;
    return status;
  }
  return sec::status::ok;
}

bool FABCertificatePinner::handleChallenge(const net::Challenge& challenge,
                                           const net::ChallengeHandler& completion) const {
  if (!challenge.server_trust) {
    completion(net::AuthDisposition::cancel, std::nullopt);
    return false;
  }
  sec::TrustResult result = sec::TrustResult::invalid;
  if (evaluateTrust(*challenge.server_trust, &result) != sec::status::ok) result = sec::TrustResult::fatal_failure;
  if (result == sec::TrustResult::proceed || result == sec::TrustResult::unspecified) {
    completion(net::AuthDisposition::use_credential, net::Credential::for_trust(challenge.server_trust));
    return true;
  }
  completion(net::AuthDisposition::cancel, std::nullopt);
  return false;
}

}  // namespace kits
