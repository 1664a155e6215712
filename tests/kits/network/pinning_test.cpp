// Certificate pinning over real TLS chains from TlsAuthority: pinned roots
// and intermediates, unpinned but profile-trusted CAs, expired and wrong-host
// leaves, the empty pinner, the debug flag, and the product's own anchors.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "kits/network/certificate_pinner.h"
#include "kits/network/pinned_certificates.h"
#include "kits/network/pinned_certificates_testing.h"
#include "platform/security/certificate.h"
#include "tests/kits/support.h"

namespace kits_test {
namespace {

using kits::FABNetworkClient;
using testing::fakes::Certificate;
using testing::fakes::FakeService;
using testing::fakes::ScriptedAnswer;
using testing::fakes::TlsAuthority;
namespace sec = platform::security;

// Wraps DER bytes from a TlsAuthority in the platform certificate type, which is what both the pin
// sets and the trust chains below take.
std::shared_ptr<sec::Certificate> pinningCertificate(const testing::fakes::Der& der) {
  return sec::Certificate::from_der(der);
}

// The harness's kit services (its CA is a profile trust anchor) beside
// servers of a second authority with an intermediate CA, which the profile
// does not trust.
class KitsPinningTest : public ::testing::Test {
 protected:
  // The profile must know every host before the harness is built, so the four servers' host maps
  // are gathered first and passed in its options.
  void SetUp() override {
    nlohmann::json hosts = nlohmann::json::object();
    // All four servers share own_ and differ only in their leaf: two are valid, one is expired and
    // one is issued for another host.
    for (auto* server : {&valid_, &validAgain_, &expired_, &wrongHost_}) {
      for (const auto& [from, to] : server->host_map()) hosts[from] = to;
      // Each server and the harness's kit service answer GET /x with 200 "ok", so any failure a
      // test sees comes from the handshake and not from HTTP.
      server->answer("GET", "/x", ScriptedAnswer{.status = 200, .body = "ok"});
    }
    // The harness is emplaced here, not built as a member, because its profile needs the host map
    // gathered above.
    harness_.emplace(testing::HarnessOptions{.fakes = {testing::Fake::kits}, .profile = {{"hosts", hosts}}});
    harness_->kits().answer("GET", "/x", ScriptedAnswer{.status = 200, .body = "ok"});
    // fetch drives retries on this clock, so retry back-offs run without real waiting.
    clock_ = platform::testing::ManualClock::install();
  }

  // One request with the given retry limit; retries run on the manual clock.
  KitsResult fetch(FABNetworkClient& client, const std::string& url, std::uint64_t limit,
                   std::vector<double>* delays = nullptr) {
    // The waiter receives the task's completion, and fetch blocks on it through get().
    KitsWaiter waiter;
    client.startDataTaskWithRequest(kitsRequest(url), limit, waiter.data());
    // kitsDriveRetries moves the manual clock through each scheduled retry until the waiter is
    // done and returns the delays it saw, one per retry. For example, a limit of 2 in the refusal
    // test gives two delays.
    auto found = kitsDriveRetries(*clock_, waiter);
    if (delays) *delays = found;
    return waiter.get();
  }
  // A pinning refusal reaches the caller as FABNetworkError -6 and not as the platform's own TLS
  // error. The retry limit is checked because the user info reports the limit the request was
  // given, even after retries.
  static void expectRefused(const KitsResult& result, std::uint64_t limit) {
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, "FABNetworkError");
    EXPECT_EQ(result.error->code, -6);
    EXPECT_EQ(kitsInfoInt(*result.error, "retryLimit"), static_cast<std::int64_t>(limit));
  }

  // Issues the root, the intermediate and the leaves for the servers below, so the tests can pin
  // either CA of the same chain.
  TlsAuthority own_{{.root_name = "Own Root CA", .intermediate = true, .intermediate_name = "Own Intermediate CA"}};
  FakeService valid_{"pin-valid", {"pin-valid.example.net"}, {.authority = &own_}};
  FakeService validAgain_{"pin-again", {"pin-again.example.net"}, {.authority = &own_}};
  // The leaf chains up to the same root but is expired, so pinning the root must not stand in for
  // ordinary validity checks.
  FakeService expired_{"pin-expired", {"pin-expired.example.net"}, {.authority = &own_, .certificate = Certificate::expired}};
  FakeService wrongHost_{"pin-wrong", {"pin-wrong.example.net"}, {.authority = &own_, .certificate = Certificate::wrong_host}};
  // This is optional so SetUp can build the harness once the host map is known.
  std::optional<testing::Harness> harness_;
  std::shared_ptr<platform::testing::ManualClock> clock_;
};

TEST_F(KitsPinningTest, PinnedRootOrOnlyTheIntermediateIsAccepted) {
  // Pinning only the root accepts a leaf issued by the intermediate, so a pin matches a CA above
  // the server's direct issuer.
  auto byRoot = FABNetworkClient::make(nullptr, FABNetworkClient::Certificates{pinningCertificate(own_.root_der())});
  auto result = fetch(*byRoot, valid_.url("/x"), 0);
  EXPECT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(result.status(), 200);

  // Pinning only the intermediate also accepts, so a pin matches anywhere in the chain and not
  // just at its top.
  auto byIntermediate =
      FABNetworkClient::make(nullptr, FABNetworkClient::Certificates{pinningCertificate(own_.intermediate_der())});
  result = fetch(*byIntermediate, validAgain_.url("/x"), 0);
  EXPECT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(result.status(), 200);
  // Both clients are invalidated so that nothing they started outlives the fixture's servers.
  byRoot->invalidateAndCancel();
  byIntermediate->invalidateAndCancel();
}

TEST_F(KitsPinningTest, PinnedSetGivenAsASourceIsTakenOnceAtTheFirstChallenge) {
  std::atomic<int> asked{0};
  // The pin set comes from a function, and asked counts its calls to show when the client reads
  // the set and how often.
  auto client = FABNetworkClient::make(nullptr, std::function<FABNetworkClient::Certificates()>([&] {
                                         ++asked;
                                         return FABNetworkClient::Certificates{pinningCertificate(own_.root_der())};
                                       }));
  // Building the client does not read the source yet.
  EXPECT_EQ(asked, 0);
  auto result = fetch(*client, valid_.url("/x"), 0);
  EXPECT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(result.status(), 200);
  // The first challenge read the set exactly once.
  EXPECT_EQ(asked, 1);
  // The set it gave pins as a set given at once does: the profile's CA is refused.
  expectRefused(fetch(*client, harness_->kits().url("/x"), 0), 0);
  // A second challenge, for another host, reuses the set taken at the first challenge instead of
  // calling the source again.
  EXPECT_EQ(asked, 1);
  client->invalidateAndCancel();
}

TEST_F(KitsPinningTest, UnpinnedCaTheProfileTrustsIsRefusedRetriedToTheLimitThenRetryLimitError) {
  auto client = FABNetworkClient::make(nullptr, FABNetworkClient::Certificates{pinningCertificate(own_.root_der())});
  std::vector<double> delays;
  // The kit service's CA is trusted by the profile but is not pinned. Each attempt is refused in
  // the handshake and then retried, with a limit of 2.
  const auto result = fetch(*client, harness_->kits().url("/x"), 2, &delays);
  expectRefused(result, 2);
  EXPECT_EQ(delays.size(), 2u);  // the cancelled handshake (-999) is retried
  // The refusal happens before any HTTP is sent, so the service never counts a request, even after
  // three attempts.
  EXPECT_EQ(harness_->kits().count(), 0u);
  client->invalidateAndCancel();
}

TEST_F(KitsPinningTest, ExpiredOrWrongHostLeafUnderThePinnedRootIsRefused) {
  auto client = FABNetworkClient::make(nullptr, FABNetworkClient::Certificates{pinningCertificate(own_.root_der())});
  // Both servers chain to the pinned root, yet the expired leaf and the wrong-host leaf are each
  // refused. The pinner still applies ordinary validation.
  expectRefused(fetch(*client, expired_.url("/x"), 0), 0);
  expectRefused(fetch(*client, wrongHost_.url("/x"), 0), 0);
  // Neither server received a request, so both refusals came in the handshake.
  EXPECT_EQ(expired_.count() + wrongHost_.count(), 0u);
  client->invalidateAndCancel();
}

TEST_F(KitsPinningTest, EmptyPinnerCancelsEveryChallenge) {
  // An empty set matches no chain, so even the CA that the profile trusts is refused, as are
  // own_'s servers.
  auto client = FABNetworkClient::make(nullptr, FABNetworkClient::Certificates{});
  expectRefused(fetch(*client, harness_->kits().url("/x"), 0), 0);
  expectRefused(fetch(*client, valid_.url("/x"), 0), 0);
  client->invalidateAndCancel();
}

TEST_F(KitsPinningTest, DebugModeGivesDefaultHandlingWithoutAskingThePinner) {
  // The runtime scope limits the class registrations made below to this test.
  platform::rt::Runtime::Scope scope;
  platform::net::register_runtime_classes();
  // Registering the class with the flag set is what makes diviviDebugMode report true.
  kitsRegisterDivivi(true);
  ASSERT_TRUE(kits::diviviDebugMode());
  auto client = FABNetworkClient::make(nullptr, FABNetworkClient::Certificates{});
  // The profile trusts the harness's CA: accepted although the pinner is empty.
  auto result = fetch(*client, harness_->kits().url("/x"), 0);
  EXPECT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(result.status(), 200);
  // Default handling still refuses what the profile does not trust.
  result = fetch(*client, valid_.url("/x"), 0);
  ASSERT_TRUE(result.error);
  // The failure is a URL error code and not the pinner's -6, which shows the pinner was not asked.
  EXPECT_EQ(result.error->code, -1202);
  client->invalidateAndCancel();
}

TEST_F(KitsPinningTest, DebugFlagOffOrClassWithoutTheFlagStillAsksThePinner) {
  platform::rt::Runtime::Scope scope;
  platform::net::register_runtime_classes();
  // Without a registered class, debug mode is off.
  EXPECT_FALSE(kits::diviviDebugMode());  // no "Divivi"
  // Registering the class with the flag off also leaves debug mode off, so the empty pinner is
  // asked and refuses.
  kitsRegisterDivivi(false);
  EXPECT_FALSE(kits::diviviDebugMode());
  auto client = FABNetworkClient::make(nullptr, FABNetworkClient::Certificates{});
  expectRefused(fetch(*client, harness_->kits().url("/x"), 0), 0);
  client->invalidateAndCancel();
}

TEST_F(KitsPinningTest, TestingSetterReplacesTheProcessWideSet) {
  // This replaces the set that FABPinnedCertificates returns for the whole process, so later
  // clients built from it pin only own_'s root.
  kits::pinning_testing::setPinnedCertificatesForTesting(FABNetworkClient::Certificates{pinningCertificate(own_.root_der())});
  ASSERT_EQ(kits::FABPinnedCertificates().size(), 1u);
  auto client = FABNetworkClient::make(nullptr, kits::FABPinnedCertificates());
  auto result = fetch(*client, valid_.url("/x"), 0);
  EXPECT_FALSE(result.error) << result.error->description();
  // The replaced set pins as any other does: the profile's CA is refused.
  expectRefused(fetch(*client, harness_->kits().url("/x"), 0), 0);
  client->invalidateAndCancel();
  // Passing nullopt restores the built-in set of eight. Leaving the replacement in place would
  // change later tests in the same process.
  kits::pinning_testing::setPinnedCertificatesForTesting(std::nullopt);
  EXPECT_EQ(kits::FABPinnedCertificates().size(), 8u);
}

TEST_F(KitsPinningTest, ProductSetIsEightPlaceholderCasInTableOrderAndRefusesTheFakes) {
  const auto pinned = kits::FABPinnedCertificates();
  ASSERT_EQ(pinned.size(), 8u);
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    // The subjects are numbered from 1 in table order, so index 0 carries the suffix "1" and index
    // 7 carries "8".
    EXPECT_EQ(pinned[i]->subject_summary(), "Kit Anchor Placeholder " + std::to_string(i + 1));
    EXPECT_GE(pinned[i]->der().size(), 969u);
    EXPECT_LE(pinned[i]->der().size(), 1239u);
  }
  // Neither the harness's CA nor own_ is among the eight, so both hosts are refused.
  auto client = FABNetworkClient::make(nullptr, pinned);
  expectRefused(fetch(*client, harness_->kits().url("/x"), 0), 0);
  expectRefused(fetch(*client, valid_.url("/x"), 0), 0);
  client->invalidateAndCancel();
}

TEST_F(KitsPinningTest, PinnerEvaluatesTrustDirectly) {
  // A chain of the own authority: leaf and intermediate as a server sends them.
  const auto leaf = own_.issue_leaf({"pin-valid.example.net"});
  std::vector<std::shared_ptr<sec::Certificate>> chain;
  // chain_der lists the leaf first and the root last, so pop_back leaves the leaf and the
  // intermediate. The pinner must then reach the pinned root without the server sending it.
  for (const auto& der : leaf.chain_der()) chain.push_back(pinningCertificate(der));
  chain.pop_back();  // the root stays out
  // Builds a fresh trust object with an SSL policy for the given host. The policy's host name is
  // the only thing that differs between the trust calls below.
  auto trustFor = [&](const std::string& host) {
    std::shared_ptr<sec::Trust> trust;
    // Trust::create returns 0 on success and fills trust through the out parameter.
    EXPECT_EQ(sec::Trust::create(chain, {sec::Policy::ssl(true, host)}, &trust), 0);
    return trust;
  };
  kits::FABCertificatePinner empty({});
  sec::TrustResult result = sec::TrustResult::proceed;
  // The call itself succeeds with status 0. The verdict is written through result, which starts as
  // proceed so that the overwrite can be seen.
  EXPECT_EQ(empty.evaluateTrust(*trustFor("pin-valid.example.net"), &result), 0);
  // An empty pinner reports invalid for a chain that is otherwise well formed.
  EXPECT_EQ(result, sec::TrustResult::invalid);

  kits::FABCertificatePinner pinner({pinningCertificate(own_.root_der())});
  EXPECT_EQ(pinner.evaluateTrust(*trustFor("pin-valid.example.net"), &result), 0);
  // With the root pinned and the host matching, the verdict is unspecified, the value this pinner
  // gives for an accepted chain.
  EXPECT_EQ(result, sec::TrustResult::unspecified);
  EXPECT_EQ(pinner.evaluateTrust(*trustFor("other.example.net"), &result), 0);
  // The same chain under another host's policy gives recoverable_failure rather than invalid, so a
  // host mismatch is kept apart from an unpinned chain.
  EXPECT_EQ(result, sec::TrustResult::recoverable_failure);

  platform::net::Challenge challenge;
  challenge.server_trust = trustFor("pin-valid.example.net");
  std::optional<platform::net::AuthDisposition> disposition;
  std::optional<platform::net::Credential> credential;
  // Stores the disposition and the credential that handleChallenge hands to its completion, so
  // both can be checked after the call.
  auto record = [&](platform::net::AuthDisposition d, std::optional<platform::net::Credential> c) {
    disposition = d;
    credential = std::move(c);
  };
  // An accepted challenge returns true and completes with use_credential. The credential carries
  // the challenge's own trust object.
  EXPECT_TRUE(pinner.handleChallenge(challenge, record));
  EXPECT_EQ(disposition, platform::net::AuthDisposition::use_credential);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->server_trust, challenge.server_trust);
  // A challenge without server trust returns false and completes with cancel and no credential.
  // That empty credential overwrites the one recorded before.
  EXPECT_FALSE(pinner.handleChallenge(platform::net::Challenge{}, record));  // no server trust
  EXPECT_EQ(disposition, platform::net::AuthDisposition::cancel);
  EXPECT_FALSE(credential);
  // A null pointer yields no certificate.
  EXPECT_FALSE(kits::FABCertificatePinner::createCertificationWithData(nullptr, 0));
  const auto der = own_.root_der();
  EXPECT_TRUE(kits::FABCertificatePinner::createCertificationWithData(der.data(), der.size()));
  // DER one byte short fails to parse, so only complete encodings become certificates.
  EXPECT_FALSE(kits::FABCertificatePinner::createCertificationWithData(der.data(), der.size() - 1));
}

}  // namespace
}  // namespace kits_test
