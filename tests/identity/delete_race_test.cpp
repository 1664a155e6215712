// Deletes racing other requests, ordered by a fake identity service that
// holds its answers until the test releases them: a fetch racing a delete of
// its pair, cancelled deletes, and requests made before a delete-all.
#include <future>
#include <map>

#include "identity/key_pair_store.h"
#include "identity/token_info.h"
#include "identity/token_manager.h"
#include "platform/dispatch/run_loop.h"
#include "platform/testing/manual_clock.h"
#include "tests/identity/facade_fixture.h"

namespace identity_test {
namespace {

using testing::fakes::IdentityService;

constexpr const char* kDeleteRaceSender = "123456789012";  // the harness's GCM_SENDER_ID
constexpr int kDeleteRaceRounds = 20;

// The identity service's checkin and register routes, each kind of request
// answering at once or held until release() (at the latest when the gate
// goes). Fetches answer `fetchBody`, or the service's token for the sender.
// Every answer closes its connection: no request goes out on a kept one that
// the service has since closed as idle (seconds of key generation may pass
// between two), which the client must not send again and reports as lost.
class DeleteRaceGate {
 public:
  struct Holds {
    bool checkins = false;
    bool fetches = false;
    bool deletes = false;
    std::string fetchBody = {};
  };
  DeleteRaceGate(IdentityService& service, Holds holds) {
    service.on("POST", "/checkin",
               [open = open_, holds](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
                 if (holds.checkins) open.wait_for(std::chrono::seconds(30));
                 // As the service's own route: new ids for a first checkin, the same for a repeat.
                 const auto body = nlohmann::json::parse(req.body, nullptr, false);
                 const auto id = body.is_object() ? body.value("id", std::int64_t{0}) : 0;
                 const auto token = body.is_object() ? body.value("security_token", std::int64_t{0}) : 0;
                 IdentityService::json(200, IdentityService::checkin_reply(id, token))(req, res);
                 res.set_header("Connection", "close");
               });
    service.on("POST", IdentityService::kRegisterPath,
               [open = open_, holds](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
                 const bool isDelete = IdentityService::form_field(req.body, "delete") == "true";
                 if (isDelete ? holds.deletes : holds.fetches) open.wait_for(std::chrono::seconds(30));
                 if (isDelete) {
                   res.set_content("deleted=" + IdentityService::form_field(req.body, "device"), "text/plain");
                 } else if (!holds.fetchBody.empty()) {
                   res.set_content(holds.fetchBody, "text/plain");
                 } else {
                   res.set_content(
                       "token=" + IdentityService::token_for(IdentityService::form_field(req.body, "sender")),
                       "text/plain");
                 }
                 res.set_header("Connection", "close");
               });
  }
  void release() { gate_.release(); }

 private:
  AnswerGate gate_;
  std::shared_future<void> open_ = gate_.opened();
};

// Every answer a delete handler gets.
struct DeleteRaceAnswers {
  std::vector<std::optional<fnd::Error>> calls;
  identity::FIRInstanceID::DeleteHandler handler() {
    return [this](std::optional<fnd::Error> error) { calls.push_back(std::move(error)); };
  }
};

bool deleteRaceIsCancelled(const std::optional<fnd::Error>& error) {
  return error && error->domain == "NSURLErrorDomain" && error->code == -999;
}

class IdentityDeleteRaceTest : public IdentityFacadeTest {
 protected:
  // The device, with the service's answers closing their connections from
  // the start; a test's own gates hold some of them.
  void boot() {
    IdentityFacadeTest::boot();
    closing_ = std::make_unique<DeleteRaceGate>(service(), DeleteRaceGate::Holds{});
  }
  std::size_t registers() { return service().count("POST", IdentityService::kRegisterPath); }
  std::size_t queuedOperations() { return iid()->tokenManager()->tokenOperations().operations().size(); }
  bool hasKeyPair() { return iid()->keyPairStore()->hasCachedKeyPairs(); }
  std::size_t cachedTokens() { return iid()->tokenManager()->instanceIDStore()->cachedTokenInfos().size(); }
  // A round trip through the main queue and the service, so an answer that
  // would come twice has had its chance.
  void settle() {
    auto again = requestToken("settle", "scope-settle");
    EXPECT_FALSE(again->error) << again->error->description();
  }

  std::unique_ptr<DeleteRaceGate> closing_;
};

TEST_F(IdentityDeleteRaceTest, AFetchRacingADeleteOfItsPairIsNeverServedFromTheCacheAfterwards) {
  boot();
  ASSERT_FALSE(requestToken("warm-up", "scope")->error);  // the checkin, so rounds go straight to the register
  for (int round = 0; round < kDeleteRaceRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string scope = "scope-" + std::to_string(round);
    const std::size_t before = registers();
    auto gate = std::make_unique<DeleteRaceGate>(service(), DeleteRaceGate::Holds{.fetches = true});
    auto fetch = requestToken("1234", scope, std::nullopt, false);
    ASSERT_TRUE(h().run_until([&] { return registers() == before + 1; }));
    DeleteRaceAnswers deleted;
    iid()->deleteTokenWithAuthorizedEntity("1234", scope, deleted.handler());
    // Even rounds: the delete is queued behind the held fetch, whose record is
    // then dropped at save time. Odd rounds: released at once, so the fetch's
    // answer and the delete's queueing meet in either order.
    if (round % 2 == 0) {
      ASSERT_TRUE(h().run_until([&] { return queuedOperations() == 2; }));
    }
    gate->release();
    ASSERT_TRUE(h().run_until([&] { return fetch->done && !deleted.calls.empty(); }));
    ASSERT_FALSE(fetch->error) << fetch->error->description();
    EXPECT_EQ(fetch->token, IdentityService::token_for("1234"));
    ASSERT_EQ(deleted.calls.size(), 1u);
    EXPECT_FALSE(deleted.calls[0]);
    EXPECT_EQ(registers(), before + 2);
    EXPECT_FALSE(iid()->tokenManager()->cachedTokenInfoWithAuthorizedEntity("1234", scope));

    // The next request for the pair goes to the server again.
    gate.reset();
    auto next = requestToken("1234", scope);
    ASSERT_FALSE(next->error) << next->error->description();
    EXPECT_EQ(registers(), before + 3);
    EXPECT_EQ(deleted.calls.size(), 1u);
  }
}

TEST_F(IdentityDeleteRaceTest, AFetchOfADeletedIdentityIsNotSentWhenItsTurnComes) {
  boot();
  ASSERT_FALSE(requestToken("warm-up", "scope")->error);
  auto keyPair = iid()->keyPairStore()->loadKeyPairWithError(nullptr);
  ASSERT_TRUE(keyPair);
  auto& manager = *iid()->tokenManager();
  DeleteRaceGate gate(service(), {.fetches = true});
  // A fetch on the wire, and behind it one made before the identity went.
  auto first = std::make_shared<TokenAnswer>();
  manager.fetchNewTokenWithAuthorizedEntity("1234", "scope-a", keyPair, {},
                                            [first](std::optional<std::string> token, std::optional<fnd::Error> error) {
                                              first->done = true;
                                              first->token = std::move(token);
                                              first->error = std::move(error);
                                            });
  ASSERT_TRUE(h().run_until([&] { return registers() == 2; }));
  const std::uint64_t before = manager.requestGeneration();
  auto second = std::make_shared<TokenAnswer>();
  auto secondCalls = std::make_shared<int>(0);
  manager.fetchNewTokenWithAuthorizedEntity(
      "1234", "scope-b", keyPair, {}, before,
      [second, secondCalls](std::optional<std::string> token, std::optional<fnd::Error> error) {
        ++*secondCalls;
        second->done = true;
        second->token = std::move(token);
        second->error = std::move(error);
      });
  manager.invalidateRequests();
  gate.release();
  ASSERT_TRUE(h().run_until([&] { return first->done && second->done; }));
  EXPECT_TRUE(deleteRaceIsCancelled(first->error)) << (first->error ? first->error->description() : "no error");
  EXPECT_TRUE(deleteRaceIsCancelled(second->error)) << (second->error ? second->error->description() : "no error");
  EXPECT_EQ(registers(), 2u);  // the second never went out
  EXPECT_FALSE(manager.cachedTokenInfoWithAuthorizedEntity("1234", "scope-a"));
  EXPECT_FALSE(manager.cachedTokenInfoWithAuthorizedEntity("1234", "scope-b"));
  settle();
  EXPECT_EQ(*secondCalls, 1);
}

TEST_F(IdentityDeleteRaceTest, ACancelledDeleteOrDeleteAllAnswersCancelledAndChangesNothingLocally) {
  boot();
  const auto defaultToken = requestToken(kDeleteRaceSender, "*");
  ASSERT_FALSE(defaultToken->error);
  iid()->setDefaultFCMToken(defaultToken->token);
  ASSERT_FALSE(requestToken("1234", "scope-a")->error);
  const auto identifier = iid()->appInstanceID();
  ASSERT_TRUE(identifier);
  const auto checkin = iid()->cachedCheckinPreferences();
  ASSERT_TRUE(checkin);
  DeleteRaceGate gate(service(), {.deletes = true});

  // One token: the record went before the server was asked, as any failed
  // delete leaves it; the default token stays.
  DeleteRaceAnswers one;
  std::size_t before = registers();
  iid()->deleteTokenWithAuthorizedEntity(kDeleteRaceSender, "*", one.handler());
  ASSERT_TRUE(h().run_until([&] { return registers() == before + 1; }));
  iid()->stopAllRequests();
  ASSERT_TRUE(h().run_until([&] { return !one.calls.empty(); }));
  ASSERT_EQ(one.calls.size(), 1u);
  EXPECT_TRUE(deleteRaceIsCancelled(one.calls[0])) << (one.calls[0] ? one.calls[0]->description() : "no error");
  EXPECT_EQ(iid()->defaultFCMToken(), defaultToken->token);

  // Everything: the identity, its checkin and its cached tokens stay.
  DeleteRaceAnswers all;
  before = registers();
  iid()->deleteIDWithHandler(all.handler());
  ASSERT_TRUE(h().run_until([&] { return registers() == before + 1; }));
  EXPECT_EQ(IdentityService::form_field(service().requests().back().body, "iid-operation"), "delete");
  iid()->stopAllRequests();
  ASSERT_TRUE(h().run_until([&] { return !all.calls.empty(); }));
  ASSERT_EQ(all.calls.size(), 1u);
  EXPECT_TRUE(deleteRaceIsCancelled(all.calls[0])) << (all.calls[0] ? all.calls[0]->description() : "no error");
  EXPECT_EQ(iid()->appInstanceID().value(), *identifier);
  ASSERT_TRUE(iid()->cachedCheckinPreferences());
  EXPECT_EQ(iid()->cachedCheckinPreferences()->deviceID(), checkin->deviceID());
  EXPECT_TRUE(iid()->tokenManager()->cachedTokenInfoWithAuthorizedEntity("1234", "scope-a"));
  EXPECT_EQ(iid()->defaultFCMToken(), defaultToken->token);

  gate.release();
  settle();
  EXPECT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(all.calls.size(), 1u);
}

TEST_F(IdentityDeleteRaceTest, ATokenRequestWaitingOnCheckinEndsWithAnErrorAfterADeleteAll) {
  boot();
  DeleteRaceGate gate(service(), {.checkins = true});
  auto answer = requestToken("1234", "scope-a", std::nullopt, false);
  ASSERT_TRUE(h().run_until([&] { return service().count("POST", "/checkin") == 1; }));
  // No checkin yet: the delete-all sends nothing and resets the identity.
  DeleteRaceAnswers deleted;
  iid()->deleteIDWithHandler(deleted.handler());
  ASSERT_TRUE(h().run_until([&] { return !deleted.calls.empty(); }));
  EXPECT_FALSE(deleted.calls[0]);
  EXPECT_FALSE(answer->done);

  gate.release();
  ASSERT_TRUE(h().run_until([&] { return answer->done; }));
  EXPECT_TRUE(deleteRaceIsCancelled(answer->error)) << (answer->error ? answer->error->description() : "no error");
  EXPECT_FALSE(answer->token);
  EXPECT_EQ(registers(), 0u);
  EXPECT_EQ(cachedTokens(), 0u);
  EXPECT_FALSE(hasKeyPair());
  EXPECT_EQ(deleted.calls.size(), 1u);
}

TEST_F(IdentityDeleteRaceTest, AScheduledDefaultTokenRetryEndsAtTheDeleteAllAndMakesNothingWhenDue) {
  boot();
  auto clock = platform::testing::ManualClock::install();
  DeleteRaceGate gate(service(), {.fetchBody = "junk"});
  int calls = 0;
  std::optional<fnd::Error> last;
  iid()->defaultTokenWithHandler([&](std::optional<std::string>, std::optional<fnd::Error> error) {
    ++calls;
    last = error;
  });
  ASSERT_TRUE(h().run_until([&] { return iid()->isDefaultTokenFetchScheduled(); }));
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(registers(), 1u);

  DeleteRaceAnswers deleted;
  iid()->deleteIDWithHandler(deleted.handler());
  ASSERT_TRUE(h().run_until([&] { return !deleted.calls.empty(); }));
  EXPECT_FALSE(deleted.calls[0]);
  EXPECT_EQ(registers(), 2u);  // the delete-all
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(deleteRaceIsCancelled(last)) << (last ? last->description() : "no error");
  EXPECT_FALSE(iid()->isDefaultTokenFetchScheduled());
  EXPECT_FALSE(iid()->isFetchingDefaultToken());

  // The retry's time comes: nothing is sent, nothing is made.
  clock->advance(std::chrono::seconds(1200));
  platform::dispatch::RunLoop::main().run_pending();
  bool turned = false;
  platform::dispatch::Queue::main().async([&] { turned = true; });
  ASSERT_TRUE(h().run_until([&] { return turned; }));
  // A request started by the retry would be in flight now.
  EXPECT_FALSE(iid()->isFetchingDefaultToken());
  EXPECT_FALSE(iid()->isDefaultTokenFetchScheduled());
  EXPECT_EQ(registers(), 2u);
  EXPECT_EQ(service().count("POST", "/checkin"), 1u);
  EXPECT_FALSE(hasKeyPair());
  EXPECT_EQ(cachedTokens(), 0u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(deleted.calls.size(), 1u);
}

TEST_F(IdentityDeleteRaceTest, AFetchInFlightAtADeleteAllEndsWithAnErrorAndCachesNothing) {
  boot();
  for (int round = 0; round < kDeleteRaceRounds; ++round) {
    SCOPED_TRACE(round);
    // The identity of this round: a checkin and a key pair.
    const auto warm = requestToken("warm-up", "scope");
    ASSERT_FALSE(warm->error) << warm->error->description();
    const auto identifier = iid()->appInstanceID();
    ASSERT_TRUE(identifier);
    const std::size_t before = registers();
    auto gate = std::make_unique<DeleteRaceGate>(service(), DeleteRaceGate::Holds{.fetches = true});
    auto fetch = requestToken("1234", "scope-a", std::nullopt, false);
    ASSERT_TRUE(h().run_until([&] { return registers() == before + 1; }));
    DeleteRaceAnswers deleted;
    iid()->deleteIDWithHandler(deleted.handler());
    // Even rounds: the delete-all is queued behind the fetch before it is
    // answered; odd rounds: released at once.
    if (round % 2 == 0) {
      ASSERT_TRUE(h().run_until([&] { return queuedOperations() == 2; }));
    }
    gate->release();
    ASSERT_TRUE(h().run_until([&] { return fetch->done && !deleted.calls.empty(); }));
    EXPECT_TRUE(deleteRaceIsCancelled(fetch->error)) << (fetch->error ? fetch->error->description() : "no error");
    EXPECT_FALSE(fetch->token);
    ASSERT_EQ(deleted.calls.size(), 1u);
    EXPECT_FALSE(deleted.calls[0]);
    EXPECT_EQ(registers(), before + 2);
    EXPECT_EQ(cachedTokens(), 0u);
    EXPECT_FALSE(hasKeyPair());
    EXPECT_FALSE(iid()->cachedCheckinPreferences());
    gate.reset();
    // A request made afterwards makes the next identity.
    const auto after = iid()->appInstanceID();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *identifier);
  }
}

}  // namespace
}  // namespace identity_test
