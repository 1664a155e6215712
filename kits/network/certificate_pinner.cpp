// FABCertificatePinner.
#include "kits/network/certificate_pinner.h"

#include <span>
#include <utility>

namespace kits {

namespace net = platform::net;
namespace sec = platform::security;

// The set is fixed here and source_ stays empty, so certificates() leaves it as given.
FABCertificatePinner::FABCertificatePinner(Certificates certificates) : certificates_(std::move(certificates)) {}

FABCertificatePinner::FABCertificatePinner(FromSource, std::function<Certificates()> source)
    : source_(std::move(source)) {}

const FABCertificatePinner::Certificates& FABCertificatePinner::certificates() const {
  // call_once runs the source at most once, even when challenges race; other first callers wait
  // until it returns, and later calls read certificates_ without locking.
  std::call_once(taken_, [this] {
    // std::exchange empties source_ before the call, so whatever the source captured is released
    // once it has answered.
    if (source_) certificates_ = std::exchange(source_, nullptr)();
  });
  return certificates_;
}

FABCertificatePinner::CertificateRef FABCertificatePinner::createCertificationWithData(const std::uint8_t* bytes,
                                                                                      std::size_t length) {
  // Null or empty input gives nullptr without any attempt to parse.
  if (!bytes || length == 0) return nullptr;
  return sec::Certificate::from_der(std::span<const std::uint8_t>(bytes, length));
}

sec::Status FABCertificatePinner::evaluateTrust(sec::Trust& trust, sec::TrustResult* result) const {
  const Certificates& pinned = certificates();
  // No pins gives result invalid with status ok, so handleChallenge cancels.
  if (pinned.empty()) {
    *result = sec::TrustResult::invalid;
    return sec::status::ok;
  }
  sec::Status status = trust.set_anchor_certificates(pinned);
  if (status != sec::status::ok) {
    *result = sec::TrustResult::fatal_failure;
    return status;
  }
  // Anchors are set first, then anchor-only, so only the pinned set can anchor the chain.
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
  // Any failing status counts as fatal_failure, whatever result the failing step left behind.
  if (evaluateTrust(*challenge.server_trust, &result) != sec::status::ok) result = sec::TrustResult::fatal_failure;
  // Only these two results accept; every other result cancels, including invalid from an empty
  // set.
  if (result == sec::TrustResult::proceed || result == sec::TrustResult::unspecified) {
    completion(net::AuthDisposition::use_credential, net::Credential::for_trust(challenge.server_trust));
    return true;
  }
  completion(net::AuthDisposition::cancel, std::nullopt);
  return false;
}

}  // namespace kits
