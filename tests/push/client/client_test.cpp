// The REST client against a fake push service: replies and parse errors, the
// re-sends after 5xx answers and dropped connections, consent and app-id
// refusals, the two sessions, and batches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/push/client/client_support.h"

namespace push_test {
namespace {

using namespace push;
using foundation::Dict;
using foundation::Value;

// The path of player "p1"; typesUpdate's PUT lands here, so each test that registers an answer or
// counts requests on this path sees that request and no other.
const std::string kPlayerPath = "/api/v1/players/p1";

// Builds a new request on each call, so every send in these tests hands the client its own
// instance.
std::shared_ptr<RerAvirorRequest> typesUpdate() { return OSRequestUpdateNotificationTypes::withUserId("p1", "app", 1); }

// Each case installs one answer, sends one request and checks which block ran and what it carried.
// A 200 succeeds with or without a body, and a JSON array body gives an empty Dict. Other 2xx
// statuses such as 201 and 204 fail, with the status as the error code.
TEST_F(ClientTest, ReplyTable) {
  struct Case {
    std::string name;
    testing::fakes::Handler answer;
    bool success;
    std::optional<Dict> result;
    std::string domain;
    std::int64_t code;
    std::vector<std::string> userInfoKeys;
  };
  // Mind the two error domains: the JSON 404 fails under "RerAvirorError", but the HTML 503 fails
  // under "RerAviror Error" with a space. Both keep the reply under the single userInfo key
  // "returned".
  const std::vector<Case> cases = {
      {"200 empty", FakeService::empty(200), true, std::nullopt, "", 0, {}},
      {"200 {}", FakeService::json(200, nlohmann::json::object()), true, Dict{}, "", 0, {}},
      {"200 object", FakeService::json(200, {{"id", "x"}}), true, Dict{{"id", "x"}}, "", 0, {}},
      {"200 array has no fields", FakeService::json(200, nlohmann::json::array({1, 2})), true, Dict{}, "", 0, {}},
      {"201", FakeService::empty(201), false, std::nullopt, "RerAvirorError", 201, {}},
      {"204", FakeService::empty(204), false, std::nullopt, "RerAvirorError", 204, {}},
      {"404 JSON", FakeService::not_found_json(), false, std::nullopt, "RerAvirorError", 404, {"returned"}},
      {"503 HTML", FakeService::unavailable_html(), false, std::nullopt, "RerAviror Error", 503, {"returned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests recorded by earlier cases, so the count at the end of this case sees only
    // its own send.
    fake().clear_requests();
    fake().on("PUT", kPlayerPath, c.answer);
    // Each case needs a new Delivery, because its promise is fulfilled once and later deliveries
    // are ignored.
    Delivery delivery;
    client_.executeRequest(typesUpdate(), delivery.onSuccess(), delivery.onFailure());
    const Outcome outcome = delivery.await();
    EXPECT_EQ(outcome.success, c.success);
    if (c.success) {
      EXPECT_EQ(outcome.result, c.result);
    } else {
      EXPECT_EQ(outcome.error.domain, c.domain);
      EXPECT_EQ(outcome.error.code, c.code);
      EXPECT_EQ(outcome.error.user_info.keys(), c.userInfoKeys);
    }
    // Exactly one PUT per case shows that none of these answers was re-sent before its outcome
    // arrived, the HTML 503 included. The clock is never advanced here.
    EXPECT_EQ(fake().count("PUT", kPlayerPath), 1u);
  }
}

// The "returned" entry holds the decoded JSON when the body parses. When it does not parse, as
// with the HTML page, it holds the parser's own Error object.
TEST_F(ClientTest, ReturnedHoldsTheParsedReplyOrTheParserError) {
  fake().on("PUT", kPlayerPath, FakeService::not_found_json());
  Delivery notFound;
  client_.executeRequest(typesUpdate(), notFound.onSuccess(), notFound.onFailure());
  EXPECT_EQ(notFound.await().error.user_info.get("returned"), Value(Dict{{"error", "not found"}}));

  fake().on("PUT", kPlayerPath, FakeService::unavailable_html());
  Delivery html;
  client_.executeRequest(typesUpdate(), html.onSuccess(), html.onFailure());
  // Reads the entry as an Error object; the assertion ends the test before the dereference below
  // if it is not one.
  auto parserError = html.await().error.user_info.get("returned").object<foundation::Error>();
  ASSERT_TRUE(parserError);
  EXPECT_EQ(parserError->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(parserError->code, 3840);
}

// A 503 with an empty body is sent three times in all. Each failure logs a re-schedule line, and
// the next send waits exactly 30 clock seconds, so arrivals are start, start+30 and start+60. Only
// the third failure reaches the failure block, and only once.
TEST_F(ClientTest, ServerErrorIsSentThreeTimesThirtySecondsApart) {
  // The verbose threshold lets the DEBUG re-scheduling lines be written, so they can be counted.
  RerAviror::setLogLevel(kLogVerbose, kLogNone);
  std::mutex m;
  std::vector<double> arrivals;
  // Records the manual-clock time of each send. The observer runs off the test thread, hence the
  // mutex around the vector.
  fake().set_request_observer([&](const testing::fakes::RecordedRequest&, int) {
    std::lock_guard lock(m);
    arrivals.push_back(platform::dispatch::Clock::current().now_since_1970());
  });
  fake().on("PUT", kPlayerPath, FakeService::empty(503));
  const double start = platform::dispatch::Clock::current().now_since_1970();
  Delivery delivery;
  client_.executeRequest(typesUpdate(), delivery.onSuccess(), delivery.onFailure());

  // For each of the two re-sends, first wait for its re-schedule line. Then show that 29 clock
  // seconds leave the count unchanged and that the 30th second lets the next PUT out.
  for (std::size_t send = 1; send <= 2; ++send) {
    ASSERT_TRUE(waitFor([&] { return countLines("DEBUG: Re-scheduling request") == send; }));
    advance(29);
    EXPECT_EQ(fake().count("PUT", kPlayerPath), send);
    advance(1);
    ASSERT_TRUE(waitFor([&] { return fake().count("PUT", kPlayerPath) == send + 1; }));
  }
  const Outcome outcome = delivery.await();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error.domain, "RerAvirorError");
  EXPECT_EQ(outcome.error.code, 503);
  // For a 503 with no body the final error carries no userInfo at all.
  EXPECT_TRUE(outcome.error.user_info.empty());
  EXPECT_EQ(delivery.calls(), 1);
  EXPECT_EQ(countLines("DEBUG: Re-scheduling request"), 2u);
  EXPECT_EQ(countLines("DEBUG: Re-scheduling request (OSRequestUpdateNotificationTypes) to be re-attempted in "
                       "30.000 seconds due to failed HTTP request with status code 503"),
            2u);
  // Cleared before the locals it captures by reference go out of scope at the end of the test.
  fake().set_request_observer(nullptr);
  EXPECT_EQ(arrivals, (std::vector<double>{start, start + 30, start + 60}));
}

// A JSON 503 is re-scheduled too, and the consent check runs again at the re-send. Turning consent
// on between the two sends refuses the second one. The outcome is then the consent error
// ("RerAviror Error", code 0), with a single PUT on the wire.
TEST_F(ClientTest, ServerErrorWithJsonIsResentAndEachResendAsksForConsentAgain) {
  RerAviror::setLogLevel(kLogDebug, kLogNone);
  fake().on("PUT", kPlayerPath, FakeService::json(503, {{"errors", {"busy"}}}));
  Delivery delivery;
  client_.executeRequest(typesUpdate(), delivery.onSuccess(), delivery.onFailure());
  ASSERT_TRUE(waitFor([&] { return countLines("DEBUG: Re-scheduling request") == 1; }));
  // Consent withdrawn meanwhile: the re-send is refused, nothing more goes out.
  RerAviror::setRequiresUserPrivacyConsent(true);
  advance(30);
  const Outcome outcome = delivery.await();
  EXPECT_EQ(outcome.error.domain, "RerAviror Error");
  EXPECT_EQ(outcome.error.code, 0);
  EXPECT_EQ(fake().count("PUT", kPlayerPath), 1u);
  EXPECT_EQ(delivery.calls(), 1);
  // Turned back off so that later tests start without the consent requirement.
  RerAviror::setRequiresUserPrivacyConsent(false);
}

// The consent requirement that refuses executeRequest is not checked by executeSynchronousRequest.
// The PUT goes out, and with no answer registered the fake's default reply counts as success.
TEST_F(ClientTest, SynchronousFormHasNoConsentStep) {
  RerAviror::setRequiresUserPrivacyConsent(true);
  Delivery delivery;
  client_.executeSynchronousRequest(typesUpdate(), delivery.onSuccess(), delivery.onFailure());
  EXPECT_TRUE(delivery.await().success);
  EXPECT_EQ(fake().count("PUT", kPlayerPath), 1u);
  RerAviror::setRequiresUserPrivacyConsent(false);
}

// A dropped connection counts as status 0 and is re-sent like a 5xx, three sends in all. The last
// failure keeps the transport's Error under the one userInfo key "error".
TEST_F(ClientTest, DroppedConnectionEndsAsStatusZeroWithTheTransportError) {
  RerAviror::setLogLevel(kLogDebug, kLogNone);
  fake().on("PUT", kPlayerPath, FakeService::drop_connection());
  Delivery delivery;
  client_.executeRequest(typesUpdate(), delivery.onSuccess(), delivery.onFailure());
  for (std::size_t send = 1; send <= 2; ++send) {
    // Each re-send first logs its line, and only then do 30 clock seconds release it.
    ASSERT_TRUE(waitFor([&] { return countLines("DEBUG: Re-scheduling request") == send; }));
    advance(30);
  }
  const Outcome outcome = delivery.await();
  EXPECT_EQ(fake().count("PUT", kPlayerPath), 3u);
  EXPECT_EQ(outcome.error.domain, "RerAvirorError");
  EXPECT_EQ(outcome.error.code, 0);
  ASSERT_EQ(outcome.error.user_info.keys(), std::vector<std::string>{"error"});
  EXPECT_TRUE(outcome.error.user_info.get("error").object<foundation::Error>());
}

// With consent required, the purchases request is refused before it reaches the fake, and the
// message names the request class. The tags GET still goes out: a total count of 1 shows that only
// the GET was sent.
TEST_F(ClientTest, ConsentBlocksAllButGet) {
  RerAviror::setRequiresUserPrivacyConsent(true);
  Delivery post;
  client_.executeRequest(OSRequestSendPurchases::withUserId("p1", "app", {}), post.onSuccess(), post.onFailure());
  const Outcome refused = post.await();
  EXPECT_EQ(refused.error.domain, "RerAviror Error");
  EXPECT_EQ(refused.error.code, 0);
  EXPECT_EQ(refused.error.user_info.get("error"),
            Value("Attempted to perform an HTTP request (OSRequestSendPurchases) before the user provided privacy "
                  "consent."));

  Delivery get;
  client_.executeRequest(OSRequestGetTags::withUserId("p1", "app"), get.onSuccess(), get.onFailure());
  EXPECT_TRUE(get.await().success);
  EXPECT_EQ(fake().count(), 1u);
  EXPECT_EQ(fake().count("GET", kPlayerPath), 1u);
}

// A missing app id (nullopt) or an empty one ("") fails with code -1 and one ERROR line, in both
// the asynchronous and the synchronous forms. The iOS-params request is sent without one, and it
// is the single request the fake counts.
TEST_F(ClientTest, MissingAppIdIsRefusedExceptForIosParams) {
  Delivery refused;
  client_.executeRequest(OSRequestGetTags::withUserId("p1", std::nullopt), refused.onSuccess(), refused.onFailure());
  const Outcome outcome = refused.await();
  EXPECT_EQ(outcome.error.domain, "RerAvirorError");
  EXPECT_EQ(outcome.error.code, -1);
  EXPECT_EQ(outcome.error.user_info.get("error"), Value("HTTP Request (OSRequestGetTags) must contain app_id parameter"));
  EXPECT_EQ(countLines("ERROR: HTTP Request (OSRequestGetTags) must contain app_id parameter"), 1u);

  Delivery synchronous;
  client_.executeSynchronousRequest(OSRequestGetTags::withUserId("p1", ""), synchronous.onSuccess(),
                                    synchronous.onFailure());
  EXPECT_EQ(synchronous.await().error.code, -1);

  Delivery params;
  client_.executeRequest(OSRequestGetIosParams::withUserId(std::nullopt, std::nullopt), params.onSuccess(),
                         params.onFailure());
  EXPECT_TRUE(params.await().success);
  EXPECT_EQ(fake().count(), 1u);
}

// The shared session keeps the protocol cache policy, while the no-cache session reloads and
// ignores local data. Both time out after 120 for a request and for a resource. Only the
// iOS-params request is routed to the no-cache session here.
TEST_F(ClientTest, SessionsAndTheirCachePolicies) {
  EXPECT_EQ(client_.sharedSession()->configuration().request_cache_policy, net::CachePolicy::use_protocol);
  EXPECT_EQ(client_.noCacheSession()->configuration().request_cache_policy, net::CachePolicy::reload_ignoring_local);
  for (const auto& session : {client_.sharedSession(), client_.noCacheSession()}) {
    EXPECT_EQ(session->configuration().timeout_for_request, 120);
    EXPECT_EQ(session->configuration().timeout_for_resource, 120);
  }
  EXPECT_EQ(client_.sessionForRequest(*OSRequestGetIosParams::withUserId("p", "a")), client_.noCacheSession());
  EXPECT_EQ(client_.sessionForRequest(*OSRequestGetTags::withUserId("p", "a")), client_.sharedSession());
}

TEST_F(ClientTest, VerboseLinesNameTheRequestAndTheReply) {
  RerAviror::setLogLevel(kLogVerbose, kLogNone);
  Delivery delivery;
  client_.executeRequest(OSRequestGetTags::withUserId("p1", "app"), delivery.onSuccess(), delivery.onFailure());
  delivery.await();
  // countLines matches by prefix, so each full text must start a line; the app id shows up both as
  // a URL query and in the pretty-printed parameters.
  EXPECT_EQ(countLines("VERBOSE: HTTP Request (OSRequestGetTags) with URL: "
                       "https://push.example.net/api/v1/players/p1?app_id=app, with parameters: {\n  \"app_id\" : \"app\"\n}"),
            1u);
  EXPECT_EQ(countLines("VERBOSE: network response (OSRequestGetTags): {\n    tags = {\n    };\n}"), 1u)
      << testing::PrintToString(logLines());
}

// ---- batches ----

class BatchTest : public ClientTest {
 protected:
  // One call of either batch block, together with whether it ran on the main thread.
  struct Answer {
    bool success = false;
    bool onMain = false;
    std::map<std::string, Dict> results;
    std::map<std::string, foundation::Error> errors;
  };
  // Both blocks append to answers_, so a batch that answers twice, or calls both blocks, shows up
  // as a size above one.
  void run(std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests) {
    client_.executeSimultaneousRequests(
        std::move(requests),
        [this](const std::map<std::string, Dict>& results) {
          answers_.push_back({true, platform::dispatch::is_main_thread(), results, {}});
        },
        [this](const std::map<std::string, foundation::Error>& errors) {
          answers_.push_back({false, platform::dispatch::is_main_thread(), {}, errors});
        });
  }
  // Runs the harness loop until any answer arrives, for at most 30 real seconds, and returns false
  // on timeout.
  bool answered() { return harness_->run_until([&] { return !answers_.empty(); }, std::chrono::seconds(30)); }

  std::vector<Answer> answers_;  // written on the main thread only
};

// Two requests keyed "push" and "email", for players p1 and e1. Tests register answers on e1 only,
// which leaves p1 to the fake's default reply.
std::map<std::string, std::shared_ptr<RerAvirorRequest>> pushAndEmail() {
  return {{"push", OSRequestUpdateNotificationTypes::withUserId("p1", "app", 1)},
          {"email", OSRequestUpdateNotificationTypes::withUserId("e1", "app", 1)}};
}

// e1 answers 200 with no body and so drops out of the results map. p1's default reply gives
// {"success": true} under "push", and the success block runs on the main thread.
TEST_F(BatchTest, SuccessOnMainLeavesOutRepliesWithoutBody) {
  fake().on("PUT", "/api/v1/players/e1", FakeService::empty(200));
  run(pushAndEmail());
  ASSERT_TRUE(answered());
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_TRUE(answers_[0].success);
  EXPECT_TRUE(answers_[0].onMain);
  EXPECT_EQ(answers_[0].results, (std::map<std::string, Dict>{{"push", Dict{{"success", true}}}}));
}

// A 404 on e1 fails the whole batch. The error map holds only the "email" key with code 404, and
// the "push" request that went through is not reported.
TEST_F(BatchTest, OneFailureGivesOnlyThatKey) {
  fake().on("PUT", "/api/v1/players/e1", FakeService::not_found_json());
  run(pushAndEmail());
  ASSERT_TRUE(answered());
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_FALSE(answers_[0].success);
  EXPECT_TRUE(answers_[0].onMain);
  ASSERT_EQ(answers_[0].errors.size(), 1u);
  EXPECT_EQ(answers_[0].errors.begin()->first, "email");
  EXPECT_EQ(answers_[0].errors.begin()->second.code, 404);
}

// Both requests are held by the fake. At 449 clock seconds nothing has been answered; at 450 the
// batch fails once, with the generic timed-out error under every key. Releasing the held replies
// afterwards adds no second answer.
TEST_F(BatchTest, NoAnswerTimesOutUnderEveryKeyAndLateRepliesChangeNothing) {
  fake().on("PUT", "/api/v1/players/.*", fake().held_until_released());
  std::atomic<int> answered_after_release{0};
  fake().set_request_observer([&](const testing::fakes::RecordedRequest&, int) { ++answered_after_release; });
  run(pushAndEmail());
  ASSERT_TRUE(waitFor([&] { return fake().count() == 2; }));
  advance(449);
  EXPECT_TRUE(answers_.empty());
  advance(1);
  ASSERT_TRUE(answered());
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_FALSE(answers_[0].success);
  EXPECT_EQ(answers_[0].errors, (std::map<std::string, foundation::Error>{{"push", RerAvirorClient::genericTimedOutError()},
                                                                        {"email", RerAvirorClient::genericTimedOutError()}}));
  EXPECT_EQ(RerAvirorClient::genericTimedOutError(),
            foundation::Error("RerAviror Error", 0, {{"error", "The request timed out"}}));

  fake().release_held();
  // Waits until the observer has counted both requests, so the late replies have had their chance
  // to post.
  ASSERT_TRUE(waitFor([&] { return answered_after_release.load() == 2; }));
  // Gives any late completion 300 real milliseconds on the harness loop to append a second answer.
  harness_->run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(answers_.size(), 1u);
  fake().set_request_observer(nullptr);
}

// With no requests the batch never calls either block, not even after the 450-second span that
// times out a non-empty batch.
TEST_F(BatchTest, EmptyBatchNeverAnswers) {
  run({});
  advance(450);
  harness_->run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(answers_.empty());
}

// ---- the synchronous form ----

TEST_F(ClientTest, SynchronousWaitEndsAfter120SecondsAndResendsAsynchronously) {
  // The reply is held, so the synchronous call blocks until its wait runs out.
  fake().on("PUT", kPlayerPath, fake().held_until_released());
  Delivery delivery;
  std::atomic<bool> returned{false};
  // Runs on the global queue because the call blocks its thread while the test thread drives the
  // clock.
  platform::dispatch::Queue::global().async([&] {
    client_.executeSynchronousRequest(typesUpdate(), delivery.onSuccess(), delivery.onFailure());
    returned = true;
  });
  ASSERT_TRUE(waitFor([&] { return fake().count() == 1; }));
  // 119 seconds leave the call still waiting; the 120th second below ends the wait.
  clock_->advance(platform::dispatch::Duration(119));
  EXPECT_FALSE(returned.load());
  clock_->advance(platform::dispatch::Duration(1));
  // The wait ran out as status 0: the re-send goes out at once, and the call returns before it ends.
  ASSERT_TRUE(waitFor([&] { return fake().count() == 2 && returned.load(); }));
  // Delivery counts every deliver, ignored ones too, so 0 means the timeout itself invoked neither
  // block.
  EXPECT_EQ(delivery.calls(), 0);
  fake().release_held();
  // Releasing both held replies completes the asynchronous re-send as a success with no result.
  const Outcome outcome = delivery.await();
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.result, std::nullopt);
  // Lets the second released reply finish. A calls() value of 1 proves that only one delivery took
  // place in all.
  harness_->run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(delivery.calls(), 1);
}

// The synchronous form has already delivered when it returns, so calls is 1 before await, and the
// success carries no result.
TEST_F(ClientTest, SynchronousSuccessKeepsNoBody) {
  Delivery delivery;
  client_.executeSynchronousRequest(typesUpdate(), delivery.onSuccess(), delivery.onFailure());
  EXPECT_EQ(delivery.calls(), 1);
  const Outcome outcome = delivery.await();
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.result, std::nullopt);
}

}  // namespace
}  // namespace push_test
