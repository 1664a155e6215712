#pragma once
// FABCertificatePinner: answers server-trust challenges against a fixed set
// of anchor certificates. Immutable after creation (a set given as its source
// is taken from it once, at first use): several sessions may share one, from
// any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/session.h"
#include "platform/security/certificate.h"
#include "platform/security/trust.h"

namespace kits {

class FABCertificatePinner {
 public:
  using CertificateRef = std::shared_ptr<platform::security::Certificate>;

  using Certificates = std::vector<CertificateRef>;

  explicit FABCertificatePinner(Certificates certificates);
  // The set `source` gives, asked for when a challenge first needs it.
  struct FromSource {};
  FABCertificatePinner(FromSource, std::function<Certificates()> source);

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

  const Certificates& certificates() const;

 private:
  mutable std::once_flag taken_;
  mutable std::function<Certificates()> source_;  // cleared once taken
  mutable Certificates certificates_;             // fixed once taken
};

}  // namespace kits
