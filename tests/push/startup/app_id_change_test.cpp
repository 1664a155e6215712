// A start-up under another application id than the stored one, against the
// loopback push service: the old id's player is dropped, stored and in
// memory, so the device registers anew under the new id.
#include <string>

#include "platform/os/preferences.h"
#include "tests/push/feature_fixture.h"

namespace push_test {
namespace {

using push::RerAviror;

const std::string kAppIdChangeOldId = "2c7b5f3d-6a1e-4d9f-8b4c-8e3a2f1d0c9b";
const std::string kAppIdChangeOldPlayer = "old-player";

class AppIdChangeTest : public FeatureTest {
 protected:
  platform::os::UserDefaults& defaults() { return platform::os::UserDefaults::standard(); }
  // A device registered under `storedId` an hour ago: a later session would
  // report itself with on_session.
  void registeredUnder(const std::string& storedId) {
    defaults().set("GT_APP_ID", foundation::Value(storedId));
    defaults().set("GT_PLAYER_ID", foundation::Value(kAppIdChangeOldPlayer));
    defaults().set("GT_DEVICE_TOKEN", foundation::Value("ab12"));
    const double now = platform::dispatch::Clock::current().now_since_1970();
    defaults().set("GT_LAST_CLOSED_TIME", std::optional<foundation::Value>(std::in_place, now - 3600));
    RerAviror::clearStatics();
    auto adapter = std::make_shared<ScriptedAdapter>();
    adapter->prompted = adapter->answered = adapter->accepted = true;
    adapter->types = 15;
    RerAviror::setOsNotificationSettings(adapter);
  }
  std::size_t requestsNaming(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : fake().requests()) n += r.path.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(AppIdChangeTest, AChangedIdCreatesAPlayerAndTheSameIdKeepsItsOwn) {
  struct Case {
    const char* name;
    std::string storedId;
    bool stateReadBefore;  // the app read the subscription state before start-up
    bool created;
  };
  const Case cases[] = {
      {"changed id", kAppIdChangeOldId, false, true},
      {"changed id, state read before start-up", kAppIdChangeOldId, true, true},
      {"same id", kAppId, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    registeredUnder(c.storedId);
    if (c.stateReadBefore) {
      ASSERT_EQ(RerAviror::getPermissionSubscriptionState()->subscriptionStatus()->userId(), kAppIdChangeOldPlayer);
    }
    RerAviror::initWithLaunchOptions(std::nullopt, kAppId, nullptr, nullptr,
                                     foundation::Dict{{"kOSSettingsKeyAutoPrompt", false}});
    EXPECT_EQ(defaults().string("GT_APP_ID"), kAppId);
    EXPECT_EQ(RerAviror::currentSubscriptionState()->userId().has_value(), !c.created);
    advance(31);  // past the wait for a push token: the registration goes
    const std::string sessionPath = "players/" + kAppIdChangeOldPlayer + "/on_session";
    ASSERT_TRUE(runUntil([&] { return count("POST", "players") + count("POST", sessionPath) == 1; }));
    ASSERT_TRUE(runUntil([] { return !RerAviror::registrationInProgress(); }));
    settle();

    const auto params = fake().requests("GET", "/api/v1/apps/" + kAppId + "/ios_params.js");
    ASSERT_EQ(params.size(), 1u);
    if (c.created) {
      EXPECT_EQ(count("POST", "players"), 1u);
      EXPECT_EQ(body("POST", "players")["app_id"], kAppId);
      EXPECT_EQ(body("POST", "players")["identifier"], "ab12");
      // Nothing names the old player: not the session, not the parameters.
      EXPECT_EQ(requestsNaming(kAppIdChangeOldPlayer), 0u);
      EXPECT_EQ(params[0].query.find("player_id"), std::string::npos) << params[0].query;
      EXPECT_EQ(defaults().string("GT_PLAYER_ID"), fake().player_id());
      EXPECT_EQ(RerAviror::currentSubscriptionState()->userId(), fake().player_id());
    } else {
      EXPECT_EQ(count("POST", "players"), 0u);
      EXPECT_EQ(count("POST", sessionPath), 1u);
      EXPECT_EQ(params[0].param("player_id"), kAppIdChangeOldPlayer);
      EXPECT_EQ(defaults().string("GT_PLAYER_ID"), kAppIdChangeOldPlayer);
    }
    TearDown();
  }
}

}  // namespace
}  // namespace push_test
