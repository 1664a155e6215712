// Tags: changes batched five seconds, deletions, refused tags, the e-mail
// player's batch, batches carried by registration, and consent.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "push/client/client.h"
#include "tests/push/feature_fixture.h"

namespace push_test {
namespace {

using push::RerAviror;
using testing::fakes::FakeService;

// What the blocks of one call saw.
struct TagsSeen {
  // The mutex guards events, onMain and result, because blocks can run on the completion thread
  // while the test thread reads them. size() takes the lock; tests index events directly only
  // after runUntil has seen the count they expect.
  std::mutex mutex;
  std::vector<std::string> events;  // "ok", "fail:<code>"
  // One entry per event, in the same order as events, telling whether that block ran on the main
  // thread.
  std::vector<bool> onMain;
  // Only the success block writes this, so it stays empty when no success block ran, or when the
  // success result was nullopt.
  std::optional<foundation::Dict> result;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

class TagsTest : public FeatureTest {
 protected:
  // The success block appends "ok", the thread flag and the result under the lock. seen is
  // captured by reference, so the TagsSeen must outlive every call that may still run this block.
  push::OSResultSuccessBlock success(TagsSeen& seen) {
    return [this, &seen](const std::optional<foundation::Dict>& result) {
      std::lock_guard lock(seen.mutex);
      seen.events.push_back("ok");
      seen.onMain.push_back(onMainThread());
      seen.result = result;
    };
  }
  // The failure block records "fail:" followed by the error code, so code 400 gives "fail:400". It
  // leaves result untouched.
  push::OSFailureBlock failure(TagsSeen& seen) {
    return [this, &seen](const foundation::Error& error) {
      std::lock_guard lock(seen.mutex);
      seen.events.push_back("fail:" + std::to_string(error.code));
      seen.onMain.push_back(onMainThread());
    };
  }
  // Body of the index-th PUT to the player's path, which is where a tag batch is sent.
  json tagsSent(const std::string& player, std::size_t index = 0) { return body("PUT", "players/" + player, index); }
};

TEST_F(TagsTest, ChangesLessThanFiveSecondsApartShareOneRequest) {
  start();
  setPlayer("p1");
  RerAviror::sendTag("a", std::string("1"));
  advance(2);
  // The second change comes 2 s after the first. If each change restarts the clock, the deadline
  // moves from 5 s to 7 s after the start.
  RerAviror::sendTag("b", std::string("2"));
  // At 6.9 s the first change is 6.9 s old but the second only 4.9 s, so nothing may have been
  // sent yet.
  advance(4.9);
  settle();
  EXPECT_EQ(count("PUT", "players/p1"), 0u);
  // Now 7.1 s have passed, 5.1 s after the last change, so the one batch goes out.
  advance(0.2);
  ASSERT_TRUE(runUntil([&] { return count("PUT", "players/p1") == 1; }));
  const json sent = tagsSent("p1");
  // net_type is copied from the body itself, so this compares only the other keys; the next line
  // checks net_type's type.
  EXPECT_EQ(sent, (json{{"app_id", kAppId}, {"tags", {{"a", "1"}, {"b", "2"}}}, {"net_type", sent["net_type"]}}));
  EXPECT_TRUE(sent["net_type"].is_number_integer());
  // Settling again shows the batch was sent once and not repeated.
  settle();
  EXPECT_EQ(count("PUT", "players/p1"), 1u);
}

TEST_F(TagsTest, DeletionsDropPendingChangesAndKeepOnePendingDeletion) {
  start();
  setPlayer("p1");
  RerAviror::sendTag("a", std::string("1"));
  RerAviror::sendTags(foundation::Dict{{"n", 5}});
  // a and n were pending changes, so deleting them drops them from the batch rather than sending
  // deletions for them.
  RerAviror::deleteTags({"a", "n"});
  RerAviror::deleteTag("x");
  // Deleting x twice still yields a single key, since the tags are one JSON object.
  RerAviror::deleteTag("x");
  advance(5);
  ASSERT_TRUE(runUntil([&] { return count("PUT", "players/p1") == 1; }));
  // A deletion travels as the key with an empty string.
  EXPECT_EQ(tagsSent("p1")["tags"], (json{{"x", ""}}));
}

// Each case mixes a valid key with an invalid one. The whole call must be dropped: nothing
// pending, no block called and no request made.
TEST_F(TagsTest, BadTagsAreRefusedWholeWithoutCallingBlocks) {
  struct Case {
    const char* name;
    foundation::Dict tags;
    const char* line;
  };
  const Case cases[] = {
      {"nested object", foundation::Dict{{"a", "1"}, {"n", foundation::Dict{{"k", "v"}}}},
       "sendTags Tags JSON must not contain nested objects"},
      {"date value", foundation::Dict{{"a", "1"}, {"d", foundation::Date{1600000000}}},
       "sendTags JSON Invalid: The following key/value pairs you attempted to send as tags are not valid JSON"},
  };
  start();
  setPlayer("p1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TagsSeen seen;
    RerAviror::sendTags(c.tags, success(seen), failure(seen));
    EXPECT_TRUE(logged(c.line));
    // The valid "a" is not kept either.
    EXPECT_FALSE(RerAviror::hasPendingTags());
    // Advancing past the 5 s window shows that no batch was started for the refused call.
    advance(6);
    settle();
    EXPECT_EQ(seen.size(), 0u);
  }
  // Across all cases the fake service got no request at all.
  EXPECT_EQ(fake().count(), 0u);
}

TEST_F(TagsTest, EmailPlayerGetsTheBatchOnlyWithTheAuthItNeeds) {
  struct Case {
    const char* name;
    bool requiresAuth;
    std::optional<std::string> authCode;
    bool emailSent;
  };
  const Case cases[] = {
      {"no auth needed", false, std::nullopt, true},
      {"auth needed, code known", true, "hash-9", true},
      {"auth needed, no code", true, std::nullopt, false},
  };
  start();
  setPlayer("p1");
  auto email = RerAviror::currentEmailSubscriptionState();
  std::size_t pushSends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the recorded requests per case makes the counts below apply to this case only.
    fake().clear_requests();
    email->setEmailUserId("e1");
    email->setRequiresEmailAuth(c.requiresAuth);
    email->setEmailAuthCode(c.authCode);
    TagsSeen seen;
    // Only a success block is given, and it must run once in every case, including the one where
    // the email player is skipped.
    RerAviror::sendTag("a", std::string("1"), success(seen), nullptr);
    advance(5);
    ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
    ++pushSends;
    EXPECT_EQ(count("PUT", "players/p1"), 1u);
    // When auth is required but no code is known, the e1 send is skipped while the push player's
    // send still happens.
    ASSERT_EQ(count("PUT", "players/e1"), c.emailSent ? 1u : 0u);
    if (c.emailSent && c.authCode) {
      EXPECT_EQ(body("PUT", "players/e1")["email_auth_hash"], *c.authCode);
    }
  }
  // Shows all three cases ran, since a failed ASSERT inside the loop ends the test early.
  EXPECT_EQ(pushSends, 3u);
}

TEST_F(TagsTest, EveryBlockOfTheBatchGetsThePushOutcomeElseTheEmailOne) {
  struct Case {
    const char* name;
    int pushStatus, emailStatus;
    const char* expected;
  };
  const Case cases[] = {
      {"both succeed", 200, 200, "ok"},
      {"push fails", 400, 409, "fail:400"},
      {"only email fails", 200, 409, "fail:409"},
  };
  start();
  setPlayer("p1");
  RerAviror::currentEmailSubscriptionState()->setEmailUserId("e1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fake reply carries "from", so the result can show which reply reached the blocks.
    fake().on("PUT", "/api/v1/players/p1", FakeService::json(c.pushStatus, {{"from", "push"}}));
    fake().on("PUT", "/api/v1/players/e1", FakeService::json(c.emailStatus, {{"from", "email"}}));
    TagsSeen first, second;
    // Two changes inside one window share a batch, so both blocks must get the same outcome.
    RerAviror::sendTag("a", std::string("1"), success(first), failure(first));
    RerAviror::sendTag("b", std::string("2"), success(second), failure(second));
    advance(5);
    ASSERT_TRUE(runUntil([&] { return first.size() == 1 && second.size() == 1; }));
    for (TagsSeen* seen : {&first, &second}) {
      // Per the cases, a push failure wins over an email failure (400 rather than 409), and an
      // email failure alone still fails every block.
      EXPECT_EQ(seen->events[0], c.expected);
      EXPECT_TRUE(seen->onMain[0]);
    }
    if (std::string(c.expected) == "ok") {
      ASSERT_TRUE(first.result);
      // On success the result is the push player's reply, not the email player's.
      EXPECT_EQ(first.result->get("from"), foundation::Value("push"));
    }
  }
}

TEST_F(TagsTest, EmptyChangesStillRestartTheClockAndJoinTheirBlocks) {
  start();
  setPlayer("p1");
  TagsSeen seen;
  // An empty change adds nothing to the batch but still sets the 5 s deadline.
  RerAviror::sendTags(foundation::Dict{});
  advance(3);
  // Trace: the empty change is at 0 s and b at 3 s. At 6 s it has been 6 s since the first change
  // but only 3 s since b, so nothing is sent. At 8.1 s, 5.1 s after b, the batch goes out.
  RerAviror::sendTag("b", std::nullopt, success(seen), nullptr);
  advance(3);
  settle();
  EXPECT_EQ(count("PUT", "players/p1"), 0u);
  advance(2.1);
  ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
  ASSERT_EQ(count("PUT", "players/p1"), 1u);
  // A nullopt value adds no key, so the batch is sent as an empty object.
  EXPECT_EQ(tagsSent("p1")["tags"], json::object());
}

TEST_F(TagsTest, BeforeRegistrationTheBatchWaitsForTheRegistrationRecord) {
  start();
  TagsSeen seen;
  RerAviror::sendTag("a", std::string("1"), success(seen), failure(seen));
  // With no player, 10 s pass without any request; the timer does not send the batch.
  advance(10);
  settle();
  EXPECT_EQ(fake().count(), 0u);
  ASSERT_TRUE(RerAviror::hasPendingTags());
  std::vector<std::shared_ptr<push::OSPendingCallbacks>> callbacks;
  // takePendingTags hands over both the batch and its parked blocks, leaving nothing pending
  // afterward.
  const auto tags = RerAviror::takePendingTags(callbacks);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (foundation::Dict{{"a", "1"}}));
  ASSERT_EQ(callbacks.size(), 1u);
  // Calling the handed-over block runs the caller's success block at once, as the next line shows.
  callbacks[0]->successBlock()(foundation::Dict{{"success", true}});
  EXPECT_EQ(seen.events, std::vector<std::string>{"ok"});
  EXPECT_FALSE(RerAviror::hasPendingTags());
}

TEST_F(TagsTest, RegistrationCarriesTheBatchAndReleasesTheParkedCalls) {
  start();
  auto adapter = std::make_shared<ScriptedAdapter>();
  // The adapter reports an accepted prompt with types 7 before registration.
  adapter->prompted = adapter->answered = adapter->accepted = true;
  adapter->types = 7;
  RerAviror::setOsNotificationSettings(adapter);
  TagsSeen tagsSeen, readSeen;
  // Both calls come before any player exists: the tag change waits in the batch, and getTags is
  // parked.
  RerAviror::sendTag("a", std::string("1"), success(tagsSeen), failure(tagsSeen));
  RerAviror::getTags(success(readSeen), failure(readSeen));
  // The address has surrounding spaces and capitals. The em_m value checked below arrives in a
  // later PUT, not in the registration POST.
  RerAviror::syncHashedEmail(std::string(" A@B.com "));
  RerAviror::registerUser();
  // An empty sync on the register queue returns only after the tasks queued on it earlier have
  // run.
  if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
  ASSERT_TRUE(runUntil([&] { return tagsSeen.size() == 1 && readSeen.size() == 1; }));
  ASSERT_EQ(count("POST", "players"), 1u);
  // The pending batch travels inside the registration POST.
  EXPECT_EQ(body("POST", "players")["tags"], (json{{"a", "1"}}));
  EXPECT_EQ(tagsSeen.events[0], "ok");
  EXPECT_TRUE(tagsSeen.onMain[0]);
  EXPECT_EQ(readSeen.events[0], "ok");
  const std::string player = fake().player_id();
  // The parked getTags became one GET for the new player.
  EXPECT_EQ(count("GET", "players/" + player), 1u);
  ASSERT_TRUE(runUntil([&] { return count("PUT", "players/" + player) == 1; }));
  EXPECT_EQ(body("PUT", "players/" + player)["em_m"], "357a20e8c56e69d6f9734d23ef9517e8");
  advance(5);
  settle();
  EXPECT_EQ(count("PUT", "players/" + player), 1u);  // the batch rode in the record, no tag send follows
}

// Three getTags calls are made with no player, then one player appears.
TEST_F(TagsTest, ParkedGetTagsRunsOnceAPlayerExists) {
  start();
  fake().on("GET", "/api/v1/players/p1", FakeService::json(200, {{"tags", {{"k", "v"}}}}));
  TagsSeen seen;
  RerAviror::getTags(success(seen), failure(seen));
  RerAviror::getTags(nullptr);  // no success block: replaces the parked call, and must be safe
  // Only the last parked call is kept, so seen gets one event even though it was handed in twice.
  RerAviror::getTags(success(seen), failure(seen));
  settle();
  // No player exists yet, so nothing is requested.
  EXPECT_EQ(fake().count(), 0u);
  setPlayer("p1");
  RerAviror::runPendingGetTags();
  ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen.events[0], "ok");
  EXPECT_FALSE(seen.onMain[0]);  // the completion thread
  // The tags object of the reply becomes the result.
  EXPECT_EQ(*seen.result, (foundation::Dict{{"k", "v"}}));
  const auto sent = fake().requests("GET", "/api/v1/players/p1");
  ASSERT_EQ(sent.size(), 1u);
  // The query holds only the app id.
  EXPECT_EQ(sent[0].query, "app_id=" + std::string(kAppId));
  // A second run finds nothing parked. The null-block call still reaches the service, yet seen
  // stays at one event.
  RerAviror::runPendingGetTags();
  RerAviror::getTags(nullptr, nullptr);
  ASSERT_TRUE(runUntil([&] { return count("GET", "players/p1") == 2; }));
  settle();
  EXPECT_EQ(seen.size(), 1u);
}

// A tags field that is a string or an array still yields success, but with no result.
TEST_F(TagsTest, ATagsFieldThatIsNoObjectGivesNoTags) {
  start();
  setPlayer("p1");
  for (const json& tags : {json("x"), json::array({"k"})}) {
    SCOPED_TRACE(tags.dump());
    fake().on("GET", "/api/v1/players/p1", FakeService::json(200, {{"tags", tags}}));
    TagsSeen seen;
    RerAviror::getTags(success(seen), failure(seen));
    ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.events[0], "ok");
    EXPECT_EQ(seen.result, std::nullopt);
  }
}

TEST_F(TagsTest, JsonTextForms) {
  start();
  setPlayer("p1");
  RerAviror::sendTagsWithJsonString(R"({"a":"1","b":2})");
  RerAviror::deleteTagsWithJsonString(R"(["b","c"])");
  // Malformed text in either form is logged and dropped, leaving the earlier changes in place.
  RerAviror::sendTagsWithJsonString("{");
  RerAviror::deleteTagsWithJsonString("[1");
  EXPECT_TRUE(logged("sendTags JSON Parse Error: "));
  EXPECT_TRUE(logged("sendTags JSON Parse Error, JSON: {"));
  EXPECT_TRUE(logged("deleteTags JSON Parse Error: "));
  EXPECT_TRUE(logged("deleteTags JSON Parse Error, JSON: [1"));
  // An object where a key list is expected changes nothing, as the final batch shows.
  RerAviror::deleteTagsWithJsonString(R"({"not":"keys"})");
  advance(5);
  ASSERT_TRUE(runUntil([&] { return count("PUT", "players/p1") == 1; }));
  // b was a pending change, so deleting it drops it. c was not pending, so it goes out as a
  // deletion with an empty string.
  EXPECT_EQ(tagsSent("p1")["tags"], (json{{"a", "1"}, {"c", ""}}));
}

TEST_F(TagsTest, WithoutConsentEachFormNamesItselfAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(TagsSeen&)> call;
  };
  const Case cases[] = {
      {"sendTag:value:", [](TagsSeen&) { RerAviror::sendTag("a", std::string("1")); }},
      {"sendTag:value:onSuccess:onFailure:",
       [this](TagsSeen& seen) { RerAviror::sendTag("a", std::string("1"), success(seen), failure(seen)); }},
      {"sendTags:", [](TagsSeen&) { RerAviror::sendTags(foundation::Dict{{"a", "1"}}); }},
      {"sendTagsWithJsonString:", [](TagsSeen&) { RerAviror::sendTagsWithJsonString(R"({"a":"1"})"); }},
      {"sendTags:onSuccess:onFailure:",
       [this](TagsSeen& seen) { RerAviror::sendTags(foundation::Dict{{"a", "1"}}, success(seen), failure(seen)); }},
      {"deleteTag:", [](TagsSeen&) { RerAviror::deleteTag("p"); }},
      {"deleteTag:onSuccess:onFailure:",
       [this](TagsSeen& seen) { RerAviror::deleteTag("p", success(seen), failure(seen)); }},
      {"deleteTags:", [](TagsSeen&) { RerAviror::deleteTags(std::vector<std::string>{"p"}); }},
      {"deleteTagsWithJsonString:", [](TagsSeen&) { RerAviror::deleteTagsWithJsonString(R"(["p"])"); }},
      {"getTags:onFailure:", [this](TagsSeen& seen) { RerAviror::getTags(success(seen), failure(seen)); }},
      {"postNotification:onSuccess:onFailure:",
       [this](TagsSeen& seen) { RerAviror::postNotification(foundation::Dict{{"contents", "x"}}, success(seen), failure(seen)); }},
  };
  start();
  setPlayer("p1");
  // This change is made before consent is required, so it sits in the batch throughout the loop.
  RerAviror::sendTag("p", std::string("pending"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is set on every iteration and cleared only after the loop.
    RerAviror::setRequiresUserPrivacyConsent(true);
    // Clearing the capture lets the check below see only this call's warning.
    capture_->clear();
    TagsSeen seen;
    c.call(seen);
    settle();
    // The warning names the call by its case name, such as "sendTags:".
    EXPECT_TRUE(logged("Your application has called " + std::string(c.name) + " before the user granted privacy"));
    EXPECT_EQ(seen.size(), 0u);
    // No request goes out for any form, postNotification included.
    EXPECT_EQ(fake().count(), 0u);
  }
  // The change made with consent is still pending, untouched by the refused calls.
  RerAviror::setRequiresUserPrivacyConsent(false);
  advance(5);
  ASSERT_TRUE(runUntil([&] { return count("PUT", "players/p1") == 1; }));
  EXPECT_EQ(tagsSent("p1")["tags"], (json{{"p", "pending"}}));
}

// ---- posting ----

class PostTest : public TagsTest {};

TEST_F(PostTest, AppIdIsAddedOnlyWhenAbsentAndAnswersComeOnMain) {
  start();
  push::setLogThresholds(push::kLogDebug, push::kLogNone);
  TagsSeen first, second;
  RerAviror::postNotification(foundation::Dict{{"contents", foundation::Dict{{"en", "hi"}}}}, success(first),
                              failure(first));
  ASSERT_TRUE(runUntil([&] { return first.size() == 1; }));
  EXPECT_EQ(first.events[0], "ok");
  EXPECT_TRUE(first.onMain[0]);
  EXPECT_TRUE(logged("HTTP create notification success {\"id\":"));
  // The notification gave no app_id, so the client's own is inserted.
  EXPECT_EQ(body("POST", "notifications")["app_id"], kAppId);

  RerAviror::postNotification(foundation::Dict{{"app_id", "other"}}, success(second), failure(second));
  ASSERT_TRUE(runUntil([&] { return second.size() == 1; }));
  // An app_id the caller gives is kept as it is.
  EXPECT_EQ(body("POST", "notifications", 1)["app_id"], "other");

  // A failing reply is also reported on the main thread, and logged.
  fake().on("POST", "/api/v1/notifications", FakeService::json(400, {{"errors", {"bad"}}}));
  TagsSeen failed;
  RerAviror::postNotification(foundation::Dict{{"contents", "x"}}, success(failed), failure(failed));
  ASSERT_TRUE(runUntil([&] { return failed.size() == 1; }));
  EXPECT_EQ(failed.events[0], "fail:400");
  EXPECT_TRUE(failed.onMain[0]);
  EXPECT_TRUE(logged("Create notification failed"));
}


TEST_F(PostTest, TopLevelDatesBecomeTextInTheDeviceZone) {
  struct Case {
    const char* zone;
    const char* text;
  };
  // The same instant, 1600000000, gives 14:26:40+02:00 for Berlin and 12:26:40Z for UTC, so the
  // offset follows the zone in the device profile.
  for (const Case c : {Case{"Europe/Berlin", "2020-09-13T14:26:40+02:00"}, Case{"UTC", "2020-09-13T12:26:40Z"}}) {
    SCOPED_TRACE(c.zone);
    // Each case starts with its own zone and ends with TearDown, so the next start begins fresh.
    start({.profile = {{"time_zone", c.zone}}, .launch = false});
    foundation::Dict notification{{"send_after", foundation::Date{1600000000}}, {"n", 1}};
    // Only the top-level Date changes to text; n stays as it was.
    RerAviror::convertDatesToISO8061Strings(notification);
    EXPECT_EQ(notification, (foundation::Dict{{"send_after", c.text}, {"n", 1}}));
    TagsSeen seen;
    RerAviror::postNotification(foundation::Dict{{"send_after", foundation::Date{1600000000}}}, success(seen),
                                failure(seen));
    ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(body("POST", "notifications")["send_after"], c.text);
    TearDown();
  }
}

TEST_F(PostTest, NestedDatesAndMalformedTextSendNothing) {
  start();
  TagsSeen nested;
  // A Date nested inside a dictionary fails the post with code 0 and sends no request.
  RerAviror::postNotification(
      foundation::Dict{{"data", foundation::Dict{{"when", foundation::Date{1600000000}}}}}, success(nested),
      failure(nested));
  EXPECT_EQ(nested.size(), 0u);  // not on the caller's thread
  ASSERT_TRUE(runUntil([&] { return nested.size() == 1; }));
  EXPECT_EQ(nested.events[0], "fail:0");
  EXPECT_TRUE(nested.onMain[0]);

  TagsSeen malformed;
  // Malformed text is logged with both messages, and no block is called.
  RerAviror::postNotificationWithJsonString("{\"contents\":", success(malformed), failure(malformed));
  EXPECT_TRUE(logged("postNotification JSON Parse Error: "));
  EXPECT_TRUE(logged("postNotification JSON Parse Error, JSON: {\"contents\":"));
  settle();
  EXPECT_EQ(malformed.size(), 0u);
  EXPECT_EQ(fake().count(), 0u);
}

TEST_F(PostTest, ErrorAsJsonText) {
  struct Case {
    const char* name;
    foundation::Error error;
    std::string text;
  };
  const Case cases[] = {
      {"service reply", foundation::Error("RerAvirorError", 400, {{"returned", foundation::Dict{{"errors", "bad"}}}}),
       R"({"errors":"bad"})"},
      {"no reply", foundation::Error("RerAvirorError", 0, {{"error", "offline"}}),
       R"({"error": "HTTP no response error"})"},
      {"reply JSON cannot carry", foundation::Error("RerAviror Error", 200, {{"returned", foundation::Date{1}}}),
       R"({"error": "Unknown error parsing error response."})"},
  };
  start({.launch = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RerAviror::parseNSErrorAsJsonString(c.error), c.text);
  }
}

}  // namespace
}  // namespace push_test
