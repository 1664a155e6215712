// Trust evaluation (results, revocation, anchors, the chain, bad arguments)
// and certificates (DER parsing, sharing a parsed one, subject summary,
// signatures).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/security/certificate.h"
#include "platform/security/trust.h"
#include "testing/fakes/tls_authority.h"
#include "tests/platform/security/fixture.h"

namespace platform::security {
// Gives gtest a printer for TrustResult, found through the type's namespace, so a failed EXPECT_EQ
// shows the verdict as its integer value inside "TrustResult(...)" instead of raw bytes.
void PrintTo(TrustResult result, std::ostream* os) { *os << "TrustResult(" << static_cast<int>(result) << ")"; }
}  // namespace platform::security

namespace platform::security::test {
namespace {

using ::testing::fakes::Der;
using ::testing::fakes::IssuedCertificate;
using ::testing::fakes::TlsAuthority;
using CertList = std::vector<std::shared_ptr<Certificate>>;

constexpr const char* kHost = "intranet.example.org";

// Wraps Certificate::from_der for the tests. A parse failure is recorded as a non-fatal failure,
// but the null pointer is still returned, so the caller carries on with it. Trust::create then
// answers status::param for a null entry, as BadArguments shows.
std::shared_ptr<Certificate> cert(const Der& der) {
  auto c = Certificate::from_der(der);
  EXPECT_TRUE(c);
  return c;
}

// Builds a chain the way a server sends it. Every DER except the last is kept, unless with_root is
// set or the chain has a single element. Example: three DERs give two certificates, or all three
// with with_root; one DER is always kept.
CertList chain_of(const IssuedCertificate& leaf, bool with_root = false) {
  CertList chain;
  const auto ders = leaf.chain_der();
  // Servers send the leaf and intermediates; the root is found among the anchors.
  for (std::size_t i = 0; i < ders.size(); ++i)
    if (with_root || i + 1 < ders.size() || ders.size() == 1) chain.push_back(cert(ders[i]));
  return chain;
}

// Returns nullopt when create or evaluate answers anything but status::ok. This keeps an argument
// error apart from a trust verdict. configure runs between creation and evaluation, so anchor
// settings are in place before the chain is built.
std::optional<TrustResult> evaluate(CertList chain, std::vector<std::shared_ptr<Policy>> policies,
                                    const std::function<void(Trust&)>& configure = {}) {
  std::shared_ptr<Trust> trust;
  if (Trust::create(std::move(chain), std::move(policies), &trust) != status::ok) return std::nullopt;
  if (configure) configure(*trust);
  // Starts at invalid, which no case here expects, so an ok evaluation that never writes the
  // result cannot pass as a success.
  TrustResult result = TrustResult::invalid;
  if (trust->evaluate(&result) != status::ok) return std::nullopt;
  return result;
}

// A device whose profile trusts the authority's root (written as a PEM anchor file).
class TrustTest : public DeviceTest {
 protected:
  // Both roots become profile anchors before the device boots. stranger_'s root is never written,
  // so any chain it issues has no anchor. If a root file cannot be written, the ASSERT stops SetUp
  // and the test body is skipped.
  void SetUp() override {
    DeviceTest::SetUp();
    os::DeviceProfile profile;
    ASSERT_TRUE(authority_.write_root_pem(device_ / "ca.pem"));
    ASSERT_TRUE(chained_.write_root_pem(device_ / "chained-ca.pem"));
    profile.trust_anchors = {device_ / "ca.pem", device_ / "chained-ca.pem"};
    boot_device(profile);
  }
  TlsAuthority authority_;
  // Issues its leaves through an intermediate, so a server chain from chain_of holds the leaf and
  // the intermediate but not the root.
  TlsAuthority chained_{TlsAuthority::Options{.root_name = "Chained Root", .intermediate = true}};
  TlsAuthority stranger_{TlsAuthority::Options{.root_name = "Unknown Root"}};
};

TEST_F(TrustTest, ResultTable) {
  const auto ssl_host = Policy::ssl(true, kHost);
  const auto valid = authority_.issue_leaf({kHost, "www.example.org"});
  const auto via_intermediate = chained_.issue_leaf({kHost});
  const auto expired = authority_.expired_leaf({kHost});
  const auto wrong_host = authority_.wrong_host_leaf();
  const auto self_signed = authority_.self_signed_leaf({kHost});
  const auto unknown_root = stranger_.issue_leaf({kHost});
  const auto ip_leaf = authority_.issue_leaf({"127.0.0.1"});

  // In every row of the table, four is the success verdict and five the failure verdict.
  const auto four = TrustResult::unspecified;
  const auto five = TrustResult::recoverable_failure;
  struct Case {
    const char* what;
    CertList chain;
    std::vector<std::shared_ptr<Policy>> policies;
    TrustResult expected;
  };
  // Rows worth noting: "intermediate missing" sends the leaf alone, so no path reaches the chained
  // root. "no policy at all" passes with an empty policy list. The last row shows that two SSL
  // policies naming different hosts fail together, because each one must hold.
  const std::vector<Case> cases = {
      {"valid leaf from a profile anchor", chain_of(valid), {ssl_host}, four},
      {"second SAN", chain_of(valid), {Policy::ssl(true, "www.example.org")}, four},
      {"valid through an intermediate", chain_of(via_intermediate), {ssl_host}, four},
      {"root sent along", chain_of(via_intermediate, true), {ssl_host}, four},
      {"intermediate missing", CertList{cert(via_intermediate.der())}, {ssl_host}, five},
      {"wrong host", chain_of(wrong_host), {ssl_host}, five},
      {"wrong host, host not checked", chain_of(wrong_host), {Policy::ssl(true, std::nullopt)}, four},
      {"host differing in a label", chain_of(valid), {Policy::ssl(true, "intranet.example.com")}, five},
      {"empty host", chain_of(valid), {Policy::ssl(true, "")}, five},
      {"self-signed", chain_of(self_signed), {ssl_host}, five},
      {"self-signed, host not checked", chain_of(self_signed), {Policy::ssl(true, std::nullopt)}, five},
      {"expired", chain_of(expired), {ssl_host}, five},
      {"unknown root", chain_of(unknown_root), {ssl_host}, five},
      {"server leaf for a client", chain_of(valid), {Policy::ssl(false, std::nullopt)}, five},
      {"basic X.509", chain_of(valid), {Policy::basic_x509()}, four},
      {"basic X.509, expired", chain_of(expired), {Policy::basic_x509()}, five},
      {"no policy at all", chain_of(valid), {}, four},
      {"IP host", chain_of(ip_leaf), {Policy::ssl(true, "127.0.0.1")}, four},
      {"other IP host", chain_of(ip_leaf), {Policy::ssl(true, "127.0.0.2")}, five},
      {"every SSL policy must hold", chain_of(valid), {ssl_host, Policy::ssl(true, "other.example.org")}, five},
  };
  // ASSERT stops at the first row whose evaluation errors out, before the nullopt would be
  // dereferenced.
  for (const Case& c : cases) {
    const auto result = evaluate(c.chain, c.policies);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(*result, c.expected) << c.what;
  }
}

// Preloading builds the same store evaluations build themselves: the profile's
// anchors as booted, rebuilt when a later boot names other anchors.
TEST_F(TrustTest, PreloadedAnchorsAreTheBootedProfiles) {
  const auto ssl_host = Policy::ssl(true, kHost);
  const auto valid = authority_.issue_leaf({kHost});
  const auto via_intermediate = chained_.issue_leaf({kHost});
  // Loads the anchors before any evaluation. The checks that follow show that the preloaded store
  // matches the booted profile, which has both roots and not the stranger's.
  preload_system_anchors();
  preload_system_anchors();  // already started: nothing more
  EXPECT_EQ(evaluate(chain_of(valid), {ssl_host}), TrustResult::unspecified);
  EXPECT_EQ(evaluate(chain_of(via_intermediate), {ssl_host}), TrustResult::unspecified);
  EXPECT_EQ(evaluate(chain_of(stranger_.issue_leaf({kHost})), {ssl_host}), TrustResult::recoverable_failure);

  os::DeviceProfile only_chained;
  only_chained.trust_anchors = {device_ / "chained-ca.pem"};
  // This boot names only the chained root, so the preload that follows must rebuild the store.
  // Afterwards authority_'s leaves lose their anchor, while chained_'s leaves still verify.
  boot_device(only_chained);
  preload_system_anchors();
  EXPECT_EQ(evaluate(chain_of(valid), {ssl_host}), TrustResult::recoverable_failure);
  EXPECT_EQ(evaluate(chain_of(via_intermediate), {ssl_host}), TrustResult::unspecified);
}

TEST_F(TrustTest, RevocationPolicyOnlyFailsWhenItDemandsAPositiveAnswer) {
  const auto valid = authority_.issue_leaf({kHost});
  const auto expired = authority_.expired_leaf({kHost});
  struct Case {
    std::uint64_t options;
    TrustResult valid_chain;
  };
  // Only the rows that set require_positive_response expect failure. Every other combination,
  // including prefer_crl and network_access_disabled, leaves the valid chain's verdict at
  // unspecified.
  const std::vector<Case> cases = {
      {0, TrustResult::unspecified},
      {revocation::ocsp_method, TrustResult::unspecified},
      {revocation::crl_method, TrustResult::unspecified},
      {revocation::use_any_available_method, TrustResult::unspecified},
      {revocation::use_any_available_method | revocation::prefer_crl, TrustResult::unspecified},
      {revocation::use_any_available_method | revocation::network_access_disabled, TrustResult::unspecified},
      {revocation::require_positive_response, TrustResult::recoverable_failure},
      {revocation::use_any_available_method | revocation::require_positive_response,
       TrustResult::recoverable_failure},
  };
  for (const Case& c : cases) {
    // Adds the current option bits to any failure reported in this iteration.
    SCOPED_TRACE(c.options);
    // The SSL and revocation policies go in together, so a verdict needs both to hold.
    const auto policies = std::vector{Policy::ssl(true, kHost), Policy::revocation(c.options)};
    EXPECT_EQ(evaluate(chain_of(valid), policies), c.valid_chain);
    // Revocation never rescues a chain that fails otherwise.
    EXPECT_EQ(evaluate(chain_of(expired), policies), TrustResult::recoverable_failure);
  }
}

TEST_F(TrustTest, AnchorsReplaceTheSystemAnchorsUntilTurnedBackOn) {
  const auto ssl = std::vector{Policy::ssl(true, kHost)};
  const auto leaf = chained_.issue_leaf({kHost});
  const auto intermediate = cert(chained_.intermediate_der());
  const auto root = cert(chained_.root_der());
  const auto other_root = cert(stranger_.root_der());
  // Returns a configure callback. It sets the given anchor list and calls
  // set_anchor_certificates_only only when a value is given. With nullopt the flag keeps the
  // Trust's own setting, under which the profile anchors stop counting ("other root only" fails),
  // while false brings them back.
  auto anchors = [](CertList list, std::optional<bool> only = std::nullopt) {
    return [list, only](Trust& t) {
      // An ASSERT inside this void lambda returns only from the lambda. The failure is still
      // recorded, but evaluation goes on.
      ASSERT_EQ(t.set_anchor_certificates(list), status::ok);
      if (only) {
        ASSERT_EQ(t.set_anchor_certificates_only(*only), status::ok);
      }
    };
  };
  struct Case {
    const char* what;
    CertList chain;
    std::function<void(Trust&)> configure;
    TrustResult expected;
  };
  // A pinned intermediate, or even the pinned leaf itself, is enough to end the chain. A wrong
  // host still fails even when the chain ends at a pinned anchor.
  const std::vector<Case> cases = {
      {"pinned root", chain_of(leaf), anchors({root}), TrustResult::unspecified},
      {"pinned intermediate, leaf alone", CertList{cert(leaf.der())}, anchors({intermediate}),
       TrustResult::unspecified},
      {"pinned intermediate, leaf and intermediate", chain_of(leaf), anchors({intermediate}),
       TrustResult::unspecified},
      {"pinned leaf itself", CertList{cert(leaf.der())}, anchors({cert(leaf.der())}), TrustResult::unspecified},
      {"other root only: the profile's anchor no longer counts", chain_of(leaf), anchors({other_root}),
       TrustResult::recoverable_failure},
      {"no anchors at all", chain_of(leaf), anchors({}), TrustResult::recoverable_failure},
      {"other root plus system anchors", chain_of(leaf), anchors({other_root}, false), TrustResult::unspecified},
      {"only, said again", chain_of(leaf), anchors({other_root}, true), TrustResult::recoverable_failure},
      {"anchors do not excuse a wrong host", chain_of(chained_.wrong_host_leaf()), anchors({intermediate}),
       TrustResult::recoverable_failure},
  };
  for (const Case& c : cases) {
    const auto result = evaluate(c.chain, ssl, c.configure);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(*result, c.expected) << c.what;
  }
}

TEST_F(TrustTest, ChainAfterEvaluationRunsToTheAnchor) {
  const auto leaf = chained_.issue_leaf({kHost});
  std::shared_ptr<Trust> trust;
  ASSERT_EQ(Trust::create(chain_of(leaf), {Policy::ssl(true, kHost)}, &trust), status::ok);
  ASSERT_EQ(trust->certificate_count(), 2u);   // as given: leaf, intermediate
  TrustResult result{};
  ASSERT_EQ(trust->evaluate(&result), status::ok);
  ASSERT_EQ(result, TrustResult::unspecified);
  ASSERT_EQ(trust->certificate_count(), 3u);   // the root the server did not send
  // After evaluation the chain runs from the leaf to the root. An index past the end gives nullptr
  // instead of failing.
  EXPECT_EQ(trust->certificate_at(0)->der(), leaf.der());
  EXPECT_EQ(trust->certificate_at(1)->der(), chained_.intermediate_der());
  EXPECT_EQ(trust->certificate_at(2)->der(), chained_.root_der());
  EXPECT_EQ(trust->certificate_at(3), nullptr);

  // Pinning the root's key works through the built chain.
  auto root_key = cert(chained_.root_der())->public_key();
  ASSERT_TRUE(root_key);
  // The root that evaluation added carries the same key as a root parsed on its own, so a pin can
  // compare keys by value.
  EXPECT_TRUE(*trust->certificate_at(2)->public_key() == *root_key);
  // copy_public_key returns the leaf's key and not the anchor's, as the next check confirms.
  EXPECT_TRUE(*trust->copy_public_key() == *cert(leaf.der())->public_key());
  EXPECT_FALSE(*trust->copy_public_key() == *root_key);

  // New policies put the given chain back.
  ASSERT_EQ(trust->set_policies({Policy::basic_x509()}), status::ok);
  // Back at the two certificates given to create, without the root that evaluation added.
  EXPECT_EQ(trust->certificate_count(), 2u);
}

TEST_F(TrustTest, BadArguments) {
  const auto leaf = cert(authority_.issue_leaf({kHost}).der());
  std::shared_ptr<Trust> trust;
  // An empty chain is refused, a null certificate or policy inside a list is refused, and a null
  // out pointer is refused. An empty policy list is accepted.
  EXPECT_EQ(Trust::create({}, {Policy::basic_x509()}, &trust), status::param);
  EXPECT_EQ(Trust::create({leaf, nullptr}, {}, &trust), status::param);
  EXPECT_EQ(Trust::create({leaf}, {nullptr}, &trust), status::param);
  EXPECT_EQ(Trust::create({leaf}, {}, nullptr), status::param);
  ASSERT_EQ(Trust::create({leaf}, {}, &trust), status::ok);
  // Methods on a created Trust refuse null arguments the same way: a null result pointer, or a
  // null entry in an anchor or policy list.
  EXPECT_EQ(trust->evaluate(nullptr), status::param);
  EXPECT_EQ(trust->set_anchor_certificates({nullptr}), status::param);
  EXPECT_EQ(trust->set_policies({nullptr}), status::param);
}

TEST(Certificate, FromDerAcceptsOnlyOneWholeCertificate) {
  TlsAuthority authority;
  const auto leaf = authority.issue_leaf({kHost});
  const Der der = leaf.der();
  // Valid bytes followed by one zero byte. The parser must consume the input exactly, so extra
  // bytes are refused.
  Der trailing = der;
  trailing.push_back(0);
  const std::string pem = leaf.pem();
  Der two = der;
  two.insert(two.end(), der.begin(), der.end());
  Der corrupt_length = der;
  // Flips bit 0x40 of the third byte, which the case list below calls a corrupt length.
  corrupt_length[2] ^= 0x40;
  struct Case {
    const char* what;
    Der bytes;
  };
  // Each input is refused with nullptr. Only the bytes of exactly one complete DER certificate
  // parse, so a second copy, PEM text or a lone SEQUENCE tag byte all fail.
  const std::vector<Case> refused = {
      {"empty", {}},
      {"truncated", Der(der.begin(), der.begin() + static_cast<long>(der.size() / 2))},
      {"trailing byte", trailing},
      {"two certificates", two},
      {"PEM text", Der(pem.begin(), pem.end())},
      {"corrupt length", corrupt_length},
      {"one byte", Der{0x30}},
  };
  for (const Case& c : refused) EXPECT_EQ(Certificate::from_der(c.bytes), nullptr) << c.what;

  auto c = Certificate::from_der(der);
  ASSERT_TRUE(c);
  // The parsed certificate returns its DER byte for byte.
  EXPECT_EQ(c->der(), der);
  EXPECT_EQ(c->subject_summary(), kHost);
  auto key = c->public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_class(), KeyClass::public_);
  // The leaf's key is P-256. Its external form is one 0x04 prefix byte followed by a 32-byte X and
  // a 32-byte Y, which makes 65 bytes.
  EXPECT_EQ(key->bits(), 256);
  EXPECT_EQ(key->external_representation().size(), 65u);   // uncompressed P-256 point
  EXPECT_EQ(key->external_representation()[0], 0x04);
  EXPECT_EQ(Certificate::from_der(authority.root_der())->subject_summary(), "Fake Root CA");
}

TEST(Certificate, FromNativeSharesAParsedCertificateThatOutlivesTheCallersReference) {
  EXPECT_EQ(Certificate::from_native(nullptr), nullptr);
  TlsAuthority authority;
  const Der der = authority.issue_leaf({kHost}).der();
  const unsigned char* p = der.data();
  // d2i_X509 moves p past the parsed bytes. p is a separate pointer, so der.data() stays
  // unchanged.
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(parsed, nullptr);
  auto c = Certificate::from_native(parsed);
  X509_free(parsed);  // the certificate holds its own reference
  ASSERT_TRUE(c);
  EXPECT_EQ(c->der(), der);
  EXPECT_EQ(c->subject_summary(), kHost);
  auto key = c->public_key();
  ASSERT_TRUE(key);
  // A certificate made from the native object and one made from the same DER give equal key bytes.
  EXPECT_EQ(key->external_representation(), Certificate::from_der(der)->public_key()->external_representation());
}

// A self-signed certificate whose subject holds exactly the given attributes.
Der certificate_with_subject(const std::vector<std::pair<const char*, const char*>>& attributes) {
  // Makes a fresh P-256 key and signs the certificate with it. Serial 7, valid from now for 3600
  // seconds, with the issuer set to the subject so the certificate is self-signed.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : attributes)
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  Der der = ::testing::fakes::to_der(x);
  X509_free(x);
  // Both OpenSSL objects are freed after the DER has been taken, so the function owns nothing when
  // it returns.
  EVP_PKEY_free(key);
  return der;
}

TEST(Certificate, SubjectSummaryIsTheCommonNameElseTheFirstAttribute) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> subject;
    std::string summary;
  };
  // The CN wins even when it is not first. Without a CN the first attribute is used. UTF-8 text
  // comes back unchanged, and an empty subject gives an empty summary.
  const std::vector<Case> cases = {
      {{{"O", "Example Org"}, {"CN", "Example Server"}}, "Example Server"},
      {{{"O", "Example Org"}, {"OU", "Unit"}}, "Example Org"},
      {{{"CN", "Zürich Gateway"}}, "Zürich Gateway"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto certificate = Certificate::from_der(certificate_with_subject(c.subject));
    ASSERT_TRUE(certificate) << c.summary;
    EXPECT_EQ(certificate->subject_summary(), c.summary);
  }
}

TEST(Certificate, SignatureOverTamperedBytesFails) {
  // A certificate whose signed part was changed after signing still parses, but never verifies.
  TlsAuthority authority;
  const auto leaf = authority.issue_leaf({kHost});
  Der der = leaf.der();
  const std::string host = kHost;
  // Finds the first place where the host's bytes occur in the DER and changes that character to
  // 'j'. Signing covered the old byte, so the signature no longer matches.
  auto at = std::search(der.begin(), der.end(), host.begin(), host.end());
  ASSERT_NE(at, der.end());
  *at = 'j';
  auto tampered = Certificate::from_der(der);
  ASSERT_TRUE(tampered);
  std::shared_ptr<Trust> trust;
  // basic_x509 checks no host, so the changed name cannot cause the failure by itself.
  ASSERT_EQ(Trust::create({tampered}, {Policy::basic_x509()}, &trust), status::ok);
  // Pins the authority's own root, so a path to an anchor exists. Only the signature check is left
  // to fail.
  ASSERT_EQ(trust->set_anchor_certificates({cert(authority.root_der())}), status::ok);
  TrustResult result{};
  ASSERT_EQ(trust->evaluate(&result), status::ok);
  EXPECT_EQ(result, TrustResult::recoverable_failure);
}

}  // namespace
}  // namespace platform::security::test
