#pragma once
// FABCertificatePinner: answers server-trust challenges against a fixed set
// of anchor certificates. Immutable after creation: several sessions may
// share one, from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/net/session.h"
#include "platform/security/certificate.h"
#include "platform/security/trust.h"

namespace kits {

class FABCertificatePinner {
 public:
  using CertificateRef = std::shared_ptr<platform::security::Certificate>;

  explicit FABCertificatePinner(std::vector<CertificateRef> certificates);

  // A certificate parsed from DER bytes; nullptr when they are not one.
  static CertificateRef createCertificationWithData(const std::uint8_t* bytes, std::size_t length);

  // Evaluates the trust against the pinned certificates alone (the host and
  // purpose policies of the trust stay). Returns the status of the failing
  // step, else ok; an empty set gives result invalid.
  platform::security::Status evaluateTrust(platform::security::Trust& trust,
                                           platform::security::TrustResult* result) const;
  // Use-credential with the challenge's trust when it evaluates to proceed
  // or unspecified (true); otherwise, or without a trust, cancel (false).
  // The completion has been called when this returns.
  bool handleChallenge(const platform::net::Challenge& challenge,
                       const platform::net::ChallengeHandler& completion) const;

  const std::vector<CertificateRef>& certificates() const { return certificates_; }

 private:
  const std::vector<CertificateRef> certificates_;
};

}  // namespace kits
