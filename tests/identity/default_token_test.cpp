// The default token under a ManualClock: the retry schedule and its
// announcements, later callers answered with the outcome of the request in
// flight or scheduled, the push-token intake and the default-token
// notifications.
// The retry count and the sandbox answer are read once per process; the
// identity test reset forgets both after each test.
#include "platform/dispatch/run_loop.h"
#include "platform/testing/manual_clock.h"
#include "tests/identity/facade_fixture.h"

namespace identity_test {
namespace {

using testing::fakes::IdentityService;

// The expected default token for this sender is computed with IdentityService::token_for.
constexpr const char* kDefaultTokenSender = "123456789012";
constexpr const char* kFcmToken = "com.davidize.iid.notif.fcm-token";
constexpr const char* kRefresh = "com.davidize.iid.notif.refresh-token";
constexpr const char* kFail = "com.davidize.iid.notif.fcm-token-fail";

// The token travels as the notification's object. The type goes into the user info only when
// given, so an absent type differs from type 0.
void postPushToken(fnd::Value token, std::optional<std::int64_t> type) {
  fnd::Dict info;
  if (type) info.set("APNSTokenType", *type);
  fnd::NotificationCenter::default_center().post(
      fnd::Notification("com.davidize.iid.notif.apns-token", std::make_shared<const fnd::Value>(std::move(token)), info));
}

// Every call of a handler, in order.
struct TokenCalls {
  // Every answer is recorded, so a handler that fires twice is caught by a size check.
  std::vector<std::pair<std::optional<std::string>, std::optional<fnd::Error>>> calls;
  identity::FIRInstanceID::TokenHandler handler() {
    return [this](std::optional<std::string> token, std::optional<fnd::Error> error) {
      calls.emplace_back(std::move(token), std::move(error));
    };
  }
};

// Builds a profile with binary bytes before and after an XML plist whose push environment is the
// argument, so a reader must find the plist inside the surrounding bytes. The s suffix keeps the
// embedded NUL in the string.
std::string provisioning_profile(const char* environment) {
  using namespace std::string_literals;
  return "\x30\x82\x10\xff junk "s +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Entitlements</key><dict>"
         "<key>aps-environment</key><string>" +
         environment + "</string></dict></dict></plist>" + "\x00\xa0 tail"s;
}

TEST_F(IdentityFacadeTest, FiveFailuresRetryOnScheduleThenHandOverTheLastError) {
  boot();
  auto clock = platform::testing::ManualClock::install();
  record(kFail);
  // The register endpoint answers "junk", which yields no token, so every attempt fails.
  service().answer("POST", IdentityService::kRegisterPath, {.body = "junk"});
  int calls = 0;
  std::optional<fnd::Error> last;
  iid()->defaultTokenWithHandler([&](std::optional<std::string>, std::optional<fnd::Error> error) {
    ++calls;
    last = error;
  });
  // These are the waits, in seconds, from failure n to retry n + 1, for the first four failures.
  const std::int64_t intervals[] = {12, 24, 38, 56};
  TokenCalls joined[4];
  for (std::size_t failure = 1; failure <= 4; ++failure) {
    // Failure n has been announced and the next retry is scheduled.
    ASSERT_TRUE(h().run_until([&] { return posted(kFail).size() == failure && iid()->isDefaultTokenFetchScheduled(); }));
    EXPECT_EQ(iid()->retryCountForDefaultToken(), static_cast<std::int64_t>(failure));
    // While a retry is scheduled, another request waits for the outcome of the one under way.
    iid()->defaultTokenWithHandler(joined[failure - 1].handler());
    // Each added caller waits for the outcome of the request in progress rather than starting its
    // own, so the waiter count grows by one per failure.
    EXPECT_EQ(iid()->defaultTokenWaiterCount(), failure);
    const auto interval = std::chrono::seconds(intervals[failure - 1]);
    // Stopping 1 ms short shows the retry does not come early. The final millisecond then makes it
    // due.
    clock->advance(interval - std::chrono::milliseconds(1));
    platform::dispatch::RunLoop::main().run_pending();
    EXPECT_TRUE(iid()->isDefaultTokenFetchScheduled()) << "retry " << failure << " came early";
    EXPECT_EQ(service().count("POST", IdentityService::kRegisterPath), failure) << "retry " << failure << " came early";
    // The retry's answer waits at the server, so the request is under way while the test looks.
    HeldRegister held(service(), "junk");
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(h().run_until([&] { return service().count("POST", IdentityService::kRegisterPath) == failure + 1; }));
    for (std::size_t k = 0; k < failure; ++k) {
      EXPECT_TRUE(joined[k].calls.empty()) << "caller " << k + 1 << " answered before retry " << failure << " ended";
    }
    EXPECT_EQ(iid()->defaultTokenWaiterCount(), failure);
    held.release();
  }
  // After the fifth failure, the first handler gets the error exactly once and a fifth failure
  // notification is posted.
  ASSERT_TRUE(h().run_until([&] { return calls == 1 && posted(kFail).size() == 5; }));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, 0);
  // Each later caller got the last error once, with the first one.
  for (const TokenCalls& j : joined) {
    ASSERT_EQ(j.calls.size(), 1u);
    EXPECT_FALSE(j.calls[0].first);
    ASSERT_TRUE(j.calls[0].second);
    EXPECT_EQ(j.calls[0].second->code, 0);
  }
  EXPECT_EQ(iid()->defaultTokenWaiterCount(), 0u);
  EXPECT_FALSE(iid()->isDefaultTokenFetchScheduled());
  // The count stays at 5 until the fixture's reset forgets it after the test.
  EXPECT_EQ(iid()->retryCountForDefaultToken(), 5);
  EXPECT_EQ(logs(3009).size(), 5u);

  // A sixth request fails at once: no retry.
  int sixth = 0;
  // With five failures counted, the request still goes out, making six, but a failure schedules no
  // retry.
  iid()->defaultTokenWithHandler([&](std::optional<std::string>, std::optional<fnd::Error>) { ++sixth; });
  ASSERT_TRUE(h().run_until([&] { return sixth == 1; }));
  EXPECT_FALSE(iid()->isDefaultTokenFetchScheduled());
  EXPECT_EQ(service().count("POST", IdentityService::kRegisterPath), 6u);
}

TEST_F(IdentityFacadeTest, InFlightRequestAnswersEveryLaterCallerOnce) {
  boot();
  // The held request answers "held" when released, as the checks below show.
  HeldRegister held(service());
  TokenCalls first, second, third;
  iid()->defaultTokenWithHandler(first.handler());
  EXPECT_TRUE(iid()->isFetchingDefaultToken());
  iid()->defaultTokenWithHandler(second.handler());
  iid()->defaultTokenWithHandler(third.handler());
  // The second and third callers queue behind the first caller's request, so only one request is
  // made.
  EXPECT_EQ(iid()->defaultTokenWaiterCount(), 2u);
  ASSERT_TRUE(h().run_until([&] { return service().count("POST", IdentityService::kRegisterPath) == 1; }));
  EXPECT_TRUE(first.calls.empty());
  EXPECT_TRUE(second.calls.empty());
  held.release();
  ASSERT_TRUE(h().run_until([&] { return !first.calls.empty() && !second.calls.empty() && !third.calls.empty(); }));
  // Running 50 ms more catches any duplicate answer before the counts are checked.
  h().run_until([] { return false; }, std::chrono::milliseconds(50));
  for (const TokenCalls* c : {&first, &second, &third}) {
    ASSERT_EQ(c->calls.size(), 1u);
    EXPECT_EQ(c->calls[0].first, "held");
    EXPECT_FALSE(c->calls[0].second);
  }
  EXPECT_EQ(service().count("POST", IdentityService::kRegisterPath), 1u);
  EXPECT_FALSE(iid()->isFetchingDefaultToken());
  EXPECT_EQ(iid()->defaultTokenWaiterCount(), 0u);

  // A caller after the answer waits for nothing: its own request answers from the token cache.
  TokenCalls later;
  // Once the token is cached, a new caller gets its answer without waiting and without another
  // request.
  iid()->defaultTokenWithHandler(later.handler());
  EXPECT_EQ(iid()->defaultTokenWaiterCount(), 0u);
  ASSERT_TRUE(h().run_until([&] { return !later.calls.empty(); }));
  EXPECT_EQ(later.calls[0].first, "held");
  EXPECT_EQ(service().count("POST", IdentityService::kRegisterPath), 1u);
}

TEST_F(IdentityFacadeTest, InstanceIDWithoutACachedTokenAnswersEachCallerOnce) {
  boot();
  record(kRefresh);
  HeldRegister held(service());
  struct Answer {
    int calls = 0;
    std::optional<identity::FIRInstanceIDResult> result;
    std::optional<fnd::Error> error;
  };
  Answer one, two;
  // With no cached token, each identifier lookup needs the default token. Both lookups wait on the
  // one register request.
  for (Answer* a : {&one, &two}) {
    iid()->instanceIDWithHandler([a](std::optional<identity::FIRInstanceIDResult> result, std::optional<fnd::Error> error) {
      ++a->calls;
      a->result = std::move(result);
      a->error = std::move(error);
    });
  }
  // Both wait for the one default-token request the identifier lookup started.
  ASSERT_TRUE(h().run_until([&] {
    return service().count("POST", IdentityService::kRegisterPath) == 1 && iid()->defaultTokenWaiterCount() == 2;
  }));
  EXPECT_EQ(one.calls + two.calls, 0);
  held.release();
  // Each lookup is answered once, with the same identifier and the held token, and the refresh
  // notification is posted once.
  ASSERT_TRUE(h().run_until([&] { return one.calls == 1 && two.calls == 1 && !posted(kRefresh).empty(); }));
  h().run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(one.calls, 1);
  EXPECT_EQ(two.calls, 1);
  for (const Answer* a : {&one, &two}) {
    EXPECT_FALSE(a->error);
    ASSERT_TRUE(a->result);
    EXPECT_FALSE(a->result->instanceID.empty());
    EXPECT_EQ(a->result->token, "held");
  }
  EXPECT_EQ(one.result->instanceID, two.result->instanceID);
  EXPECT_EQ(service().count("POST", IdentityService::kRegisterPath), 1u);
  EXPECT_EQ(iid()->defaultFCMToken(), "held");
  EXPECT_EQ(posted(kRefresh).size(), 1u);
}

TEST_F(IdentityFacadeTest, SuccessAnnouncesTheTokenAndItsRefresh) {
  boot();
  record(kFcmToken);
  record(kRefresh);
  // A successful fetch posts both the token and refresh notifications with the new token and
  // caches it.
  iid()->fetchDefaultToken();
  const std::string token = IdentityService::token_for(kDefaultTokenSender);
  ASSERT_TRUE(h().run_until([&] { return !posted(kFcmToken).empty() && !posted(kRefresh).empty(); }));
  EXPECT_EQ(posted(kFcmToken).back().object, token);
  EXPECT_EQ(posted(kRefresh).back().object, token);
  EXPECT_EQ(iid()->defaultFCMToken(), token);
  EXPECT_EQ(iid()->token(), token);  // now cached
  EXPECT_TRUE(logged(3010));
}

TEST_F(IdentityFacadeTest, SetDefaultTokenCoalescesOnNameAndSenderAndSkipsRepeats) {
  boot();
  record(kFcmToken);
  // Two tokens are two senders: both are posted, in order, on a later turn.
  iid()->setDefaultFCMToken(std::string("a"));
  iid()->setDefaultFCMToken(std::string("b"));
  EXPECT_TRUE(posted(kFcmToken).empty());
  ASSERT_TRUE(h().run_until([&] { return posted(kFcmToken).size() == 2; }));
  EXPECT_EQ(posted(kFcmToken)[0].object, "a");
  EXPECT_EQ(posted(kFcmToken)[1].object, "b");
  // The same token again posts nothing.
  iid()->setDefaultFCMToken(std::string("b"));
  h().run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(posted(kFcmToken).size(), 2u);
  // Nil posts even when nil is stored; two quick ones (same name, no sender) coalesce into one.
  iid()->setDefaultFCMToken(std::nullopt);
  iid()->setDefaultFCMToken(std::nullopt);
  ASSERT_TRUE(h().run_until([&] { return posted(kFcmToken).size() == 3; }));
  h().run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(posted(kFcmToken).size(), 3u);
  EXPECT_FALSE(posted(kFcmToken)[2].object);
  iid()->setDefaultFCMToken(std::nullopt);
  ASSERT_TRUE(h().run_until([&] { return posted(kFcmToken).size() == 4; }));
}

TEST_F(IdentityFacadeTest, PushTokenTypesGiveTheirEnvironmentAndRepeatsAreIgnored) {
  boot();
  // Type 1 gives the "s_" prefix and type 2 gives "p_", each followed by the token's bytes in hex.
  postPushToken(fnd::Bytes{0xab, 0x01}, 1);
  ASSERT_TRUE(h().run_until([&] { return iid()->APNSTupleString().has_value(); }));
  EXPECT_EQ(iid()->APNSTupleString(), "s_ab01");
  EXPECT_EQ(iid()->apnsTokenType(), 1);
  // The same bytes with another type are ignored and logged as 3011, so the environment stays as
  // it was.
  postPushToken(fnd::Bytes{0xab, 0x01}, 2);
  ASSERT_TRUE(h().run_until([&] { return logged(3011); }));
  EXPECT_EQ(iid()->APNSTupleString(), "s_ab01");
  // New bytes are taken, together with their type.
  postPushToken(fnd::Bytes{0xcd}, 2);
  ASSERT_TRUE(h().run_until([&] { return iid()->APNSTupleString() == std::optional<std::string>("p_cd"); }));
  // Not data: a coded log line, nothing taken.
  postPushToken(fnd::Value("abcd"), 1);
  ASSERT_TRUE(h().run_until([&] { return logged(2002); }));
  EXPECT_EQ(logs(2002)[0].message, "Invalid APNS token type NSString");
  EXPECT_EQ(iid()->apnsTokenData(), (fnd::Bytes{0xcd}));
  // An object of another type is refused the same way, never read as a value.
  fnd::NotificationCenter::default_center().post(fnd::Notification(
      "com.davidize.iid.notif.apns-token", std::make_shared<const std::string>("\xab\xcd"), fnd::Dict{{"APNSTokenType", 1}}));
  fnd::NotificationCenter::default_center().post(
      fnd::Notification("com.davidize.iid.notif.apns-token", nullptr, fnd::Dict{{"APNSTokenType", 1}}));
  ASSERT_TRUE(h().run_until([&] { return logs(2002).size() == 3; }));
  EXPECT_EQ(logs(2002)[1].message, "Invalid APNS token type NSObject");
  EXPECT_EQ(logs(2002)[2].message, "Invalid APNS token type (null)");
  EXPECT_EQ(iid()->apnsTokenData(), (fnd::Bytes{0xcd}));
}

TEST_F(IdentityFacadeTest, PushTokenWithoutTypeTakesTheDevelopmentProfileAsSandbox) {
  // With no type, the embedded profile's development environment is read as sandbox.
  boot({}, {.bundle_files = {{"embedded.mobileprovision", provisioning_profile("development")}}});
  postPushToken(fnd::Bytes{0x0f}, std::nullopt);
  ASSERT_TRUE(h().run_until([&] { return iid()->APNSTupleString().has_value(); }));
  EXPECT_EQ(iid()->APNSTupleString(), "s_0f");
  EXPECT_TRUE(identity::FIRInstanceID::isSandboxApp());
}

TEST_F(IdentityFacadeTest, PushTokenWithoutTypeAndWithoutProfileIsProductionWithAReport) {
  boot();
  // Type 0 falls back to the profile lookup like a missing type. With no profile, the app is
  // treated as production and the read error is logged as 3015.
  postPushToken(fnd::Bytes{0x0f}, 0);
  ASSERT_TRUE(h().run_until([&] { return iid()->APNSTupleString().has_value(); }));
  EXPECT_EQ(iid()->APNSTupleString(), "p_0f");
  ASSERT_TRUE(logged(3015));
  EXPECT_TRUE(logs(3015)[0].message.starts_with("Error while reading embedded mobileprovision ")) << logs(3015)[0].message;
}

TEST_F(IdentityFacadeTest, PushTokenRefetchesTokensBoundToAnotherOne) {
  boot();
  // Registering a scoped token first gives the push token something to invalidate.
  ASSERT_FALSE(requestToken("1234", "scope-a")->error);
  postPushToken(fnd::Bytes{0x01}, 2);
  // The record without push information is invalidated and fetched again with the new token.
  ASSERT_TRUE(h().run_until([&] { return service().count("POST", IdentityService::kRegisterPath) == 2; }));
  auto requests = service().requests("POST", IdentityService::kRegisterPath);
  // The token was fetched without push data, so the new push token triggers a second registration
  // carrying "p_01".
  EXPECT_EQ(IdentityService::form_field(requests[1].body, "apns_token"), "p_01");
  EXPECT_TRUE(logged(14011));
}

TEST_F(IdentityFacadeTest, IdentifierRequestStartsTheDefaultTokenFetchOnMain) {
  boot();
  bool done = false;
  std::optional<std::string> identifier;
  // After answering the identifier, the facade starts the default-token fetch itself. That fetch
  // makes exactly one register request, with the default sender and scope "*".
  iid()->getIDWithHandler([&](std::optional<std::string> id, std::optional<fnd::Error>) {
    done = true;
    identifier = id;
  });
  ASSERT_TRUE(h().run_until([&] { return done; }));
  ASSERT_TRUE(identifier);
  ASSERT_TRUE(h().run_until([&] { return iid()->defaultFCMToken().has_value(); }));
  EXPECT_EQ(iid()->defaultFCMToken(), IdentityService::token_for(kDefaultTokenSender));
  auto requests = service().requests("POST", IdentityService::kRegisterPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(IdentityService::form_field(requests[0].body, "sender"), kDefaultTokenSender);
  EXPECT_EQ(IdentityService::form_field(requests[0].body, "X-scope"), "*");
}

}  // namespace
}  // namespace identity_test
