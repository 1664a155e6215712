// Server trust policies: certificates and public keys from the bundle and the
// trust, evaluation per policy kind, and the manager kept on a URL session.
#include "http/server_trust.h"

#include <any>
#include <filesystem>
#include <set>

#include "platform/os/file_manager.h"

namespace Duvarel {

namespace {

// The host is passed to the SSL policy only when checkHost is set; otherwise nullopt is passed and
// no host is named.
std::shared_ptr<security::Policy> sslPolicy(bool checkHost, const std::string& host) {
  return security::Policy::ssl(true, checkHost ? std::optional<std::string>(host) : std::nullopt);
}

// Merges the lambdas below into one callable with an operator() per case, so std::visit picks the
// handler by the variant's alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// result starts as invalid; a non-ok status rejects the trust whatever result was set, and only
// proceed or unspecified accept it.
bool ServerTrustPolicy::trustIsValid(security::Trust& trust) {
  security::TrustResult result = security::TrustResult::invalid;
  if (trust.evaluate(&result) != security::status::ok) return false;
  return result == security::TrustResult::proceed || result == security::TrustResult::unspecified;
}

// Null entries are skipped, so the output can be shorter than the input; order follows the input.
std::vector<platform::foundation::Bytes> ServerTrustPolicy::certificateData(const Certificates& certificates) {
  std::vector<platform::foundation::Bytes> out;
  for (const auto& certificate : certificates)
    if (certificate) out.push_back(certificate->der());
  return out;
}

std::vector<platform::foundation::Bytes> ServerTrustPolicy::certificateDataOfTrust(const security::Trust& trust) {
  std::vector<platform::foundation::Bytes> out;
  for (std::size_t i = 0; i < trust.certificate_count(); ++i)
    if (auto certificate = trust.certificate_at(i)) out.push_back(certificate->der());
  return out;
}

// The key comes from a trust built around this one certificate under the basic X.509 policy; a
// failed create or a null trust gives nullptr.
std::shared_ptr<security::Key> ServerTrustPolicy::publicKeyOfCertificate(
    const std::shared_ptr<security::Certificate>& certificate) {
  if (!certificate) return nullptr;
  std::shared_ptr<security::Trust> trust;
  if (security::Trust::create({certificate}, {security::Policy::basic_x509()}, &trust) != security::status::ok || !trust)
    return nullptr;
  return trust->copy_public_key();
}

// One key per chain certificate that yields one; certificates without a key leave no entry, so
// indexes need not line up with the chain.
ServerTrustPolicy::Keys ServerTrustPolicy::publicKeysOfTrust(const security::Trust& trust) {
  Keys out;
  for (std::size_t i = 0; i < trust.certificate_count(); ++i)
    if (auto key = publicKeyOfCertificate(trust.certificate_at(i))) out.push_back(std::move(key));
  return out;
}

// The set keeps a path that is found under more than one extension only once and visits paths in
// sorted order.
ServerTrustPolicy::Certificates ServerTrustPolicy::certificatesInBundle(const platform::os::Bundle& bundle) {
  std::set<std::filesystem::path> paths;
  for (const char* type : {".cer", ".CER", ".crt", ".CRT", ".der", ".DER"})
    for (auto& path : bundle.paths_for_resources(type)) paths.insert(std::move(path));
  Certificates out;
  for (const auto& path : paths) {
    // An unreadable file or bytes that give no certificate are skipped rather than failing the
    // scan.
    const auto bytes = platform::os::FileManager::shared().read(path);
    if (!bytes) continue;
    if (auto certificate = security::Certificate::from_der(*bytes)) out.push_back(std::move(certificate));
  }
  return out;
}

ServerTrustPolicy::Keys ServerTrustPolicy::publicKeysInBundle(const platform::os::Bundle& bundle) {
  Keys out;
  for (const auto& certificate : certificatesInBundle(bundle))
    if (auto key = publicKeyOfCertificate(certificate)) out.push_back(std::move(key));
  return out;
}

bool ServerTrustPolicy::evaluate(security::Trust& trust, const std::string& host) const {
  return std::visit(
      Overloaded{
          [&](const PerformDefaultEvaluation& c) {
            // set_policies changes the caller's trust, so later evaluations of the same trust see
            // these policies.
            trust.set_policies({sslPolicy(c.checkHost, host)});
            return trustIsValid(trust);
          },
          [&](const PerformRevokedEvaluation& c) {
            // The revocation policy is added alongside the SSL policy, both going into one
            // evaluation.
            trust.set_policies({sslPolicy(c.checkHost, host), security::Policy::revocation(c.revocationOptions)});
            return trustIsValid(trust);
          },
          [&](const PinCertificates& c) {
            // With checkChain only the pinned certificates serve as anchors, so a chain that leads
            // to any other root fails trustIsValid.
            if (c.checkChain) {
              trust.set_policies({sslPolicy(c.checkHost, host)});
              trust.set_anchor_certificates(c.pinnedCertificates);
              trust.set_anchor_certificates_only(true);
              return trustIsValid(trust);
            }
            // Without checkChain no evaluation runs and checkHost is not consulted; any served
            // certificate byte-equal to any pin accepts. Example: a 3-certificate chain against 2
            // pins takes at most 6 comparisons; an empty pin list gives false.
            const auto pinned = certificateData(c.pinnedCertificates);
            for (const auto& served : certificateDataOfTrust(trust))
              for (const auto& pin : pinned)
                if (served == pin) return true;
            return false;
          },
          [&](const PinPublicKeys& c) {
            // checkHost only matters under checkChain; a chain that fails evaluation is rejected
            // before any key is compared.
            if (c.checkChain) {
              trust.set_policies({sslPolicy(c.checkHost, host)});
              if (!trustIsValid(trust)) return false;
            }
            for (const auto& served : publicKeysOfTrust(trust))
              for (const auto& pin : c.pinnedKeys)
                if (pin && *served == *pin) return true;
            return false;
          },
          [&](const CustomEvaluation& c) { return c.evaluator && c.evaluator(trust, host); },
          [](const DisableEvaluation&) { return true; },
      },
      case_);
}

// Exact, case-sensitive map lookup with no wildcard or parent-domain matching; the policy is
// returned as a copy.
std::optional<ServerTrustPolicy> ServerTrustPolicyManager::policyForHost(const std::string& host) const {
  auto it = policies_.find(host);
  if (it == policies_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ServerTrustPolicyManager> serverTrustPolicyManager(const net::Session& session) {
  std::any value = session.associated(AssociatedKeys::serverTrustPolicyManager);
  // The pointer form of any_cast gives null on a type mismatch, so an empty or other-typed value
  // yields nullptr.
  if (auto* p = std::any_cast<std::shared_ptr<ServerTrustPolicyManager>>(&value)) return *p;
  return nullptr;
}

void attachServerTrustPolicyManager(net::Session& session, std::shared_ptr<ServerTrustPolicyManager> manager) {
  // An empty std::any replaces the entry when manager is null, so serverTrustPolicyManager then
  // returns nullptr.
  if (manager) session.set_associated(AssociatedKeys::serverTrustPolicyManager, std::any(std::move(manager)));
  else session.set_associated(AssociatedKeys::serverTrustPolicyManager, std::any());
}

std::optional<std::pair<net::AuthDisposition, std::optional<net::Credential>>> evaluateServerTrust(
    const net::Session& session, const net::Challenge& challenge) {
  const std::string& host = challenge.space.host;
  auto manager = serverTrustPolicyManager(session);
  // Each missing piece (manager, policy for the host, trust) returns nullopt so the caller keeps
  // its default handling.
  if (!manager) return std::nullopt;
  auto policy = manager->policyForHost(host);
  if (!policy) return std::nullopt;
  if (!challenge.server_trust) return std::nullopt;
  // Passing evaluation answers with a credential for the same trust; failing cancels the challenge
  // with no credential.
  if (policy->evaluate(*challenge.server_trust, host))
    return std::pair{net::AuthDisposition::use_credential, std::optional(net::Credential::for_trust(challenge.server_trust))};
  return std::pair{net::AuthDisposition::cancel, std::optional<net::Credential>()};
}

}  // namespace Duvarel
