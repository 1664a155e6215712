// The permission prompt with its settings fallback and the hashed e-mail.
#include <string>
#include <vector>

#include "platform/os/preferences.h"
#include "push/subscription/prompt.h"
#include "tests/push/feature_fixture.h"

namespace push_test {
namespace {

using push::RerAviror;

// Fixture for the permission prompt; start, runMain, advance, logged, settle, setPlayer, runUntil,
// count, body and fake are inherited from FeatureTest and used as given.
class PromptTest : public FeatureTest {
 protected:
  // The user has refused push permission before.
  std::shared_ptr<ScriptedAdapter> refused() {
    // Builds an adapter marked as already prompted and answered, with zero types, and installs it
    // as the facade's adapter before any prompt call is made; the returned pointer lets a test
    // read promptCalls afterwards.
    auto adapter = std::make_shared<ScriptedAdapter>();
    adapter->prompted = adapter->answered = true;
    adapter->types = 0;
    RerAviror::setOsNotificationSettings(adapter);
    return adapter;
  }
  ui::AlertController* shown() {
    // Null both when nothing is presented and when the presented controller is not an
    // AlertController, so ASSERT_NE(shown(), nullptr) checks both at once.
    return dynamic_cast<ui::AlertController*>(app_->key_window()->root_view_controller()->presented());
  }
  // Each call of a response block appends its answer, so the vector's length is the number of
  // calls and its order is their order.
  std::vector<bool> answers_;
  std::function<void(bool)> record() {
    // Captures this, so the fixture must outlive every block it hands to the facade.
    return [this](bool accepted) { answers_.push_back(accepted); };
  }
  platform::os::UserDefaults& defaults() { return platform::os::UserDefaults::standard(); }
};

// Opening settings is allowed here because the profile lists app-settings among the schemes that
// can be opened.
TEST_F(PromptTest, RefusedBeforeTheBlockGetsNoAndOpenSettingsOpensTheSettings) {
  start({.info = foundation::Dict{{"Reraviror_settings_fallback_message", "Turn them on, please"}},
         .profile = {{"can_open_schemes", {"http", "https", "app-settings"}}}});
  auto adapter = refused();
  // The second argument is the settings-fallback switch that the table in
  // WithoutTheFallbackThePlainPromptRuns turns off.
  RerAviror::promptForPushNotificationsWithUserResponse(record(), true);
  // The block is answered false synchronously, before the run loop turns, and the OS prompt is
  // never asked for.
  EXPECT_EQ(answers_, std::vector<bool>{false});
  EXPECT_EQ(adapter->promptCalls, 0);
  // The alert appears only once the main run loop has run.
  runMain();
  ASSERT_NE(shown(), nullptr);
  EXPECT_EQ(shown()->title, "Open Settings");
  EXPECT_EQ(shown()->message, "Turn them on, please");
  ASSERT_EQ(shown()->actions().size(), 2u);
  EXPECT_EQ(shown()->actions()[0].title, "Cancel");
  EXPECT_EQ(shown()->actions()[1].title, "Open Settings");
  // Index 1 is "Open Settings", following the action order checked above.
  shown()->tap(1);
  runMain();
  // The URL is expected only after the clock has moved a quarter second and pending main-thread
  // work has run.
  advance(0.25);
  EXPECT_EQ(app_->opened_urls(), std::vector<std::string>{std::string(push::kOpenSettingsURLString)});
  // Opening settings does not call the response block a second time.
  EXPECT_EQ(answers_.size(), 1u);
}

TEST_F(PromptTest, DefaultMessageAndCancelDoesNothingFurther) {
  // No fallback message in the info dictionary, so the alert is expected to use
  // kSettingsFallbackDefaultMessage.
  start({.profile = {{"can_open_schemes", {"app-settings"}}}});
  refused();
  RerAviror::promptForPushNotificationsWithUserResponse(record(), true);
  runMain();
  ASSERT_NE(shown(), nullptr);
  EXPECT_EQ(shown()->message, std::string(push::kSettingsFallbackDefaultMessage));
  // Index 0 is Cancel.
  shown()->tap(0);
  runMain();
  advance(0.25);
  EXPECT_TRUE(app_->opened_urls().empty());
  EXPECT_EQ(answers_, std::vector<bool>{false});
}

TEST_F(PromptTest, SettingsThatCannotBeOpenedAreLogged) {
  // start() with no profile lists no scheme that can be opened, so presentAppSettings opens
  // nothing and only logs.
  start();
  RerAviror::presentAppSettings();
  EXPECT_TRUE(app_->opened_urls().empty());
  EXPECT_TRUE(logged("Unable to open settings for this application"));
}

TEST_F(PromptTest, BelowTenOpenSettingsDoesNothing) {
  // System version 9.3: tapping Open Settings is expected to neither open a URL nor log the
  // failure line that the previous test checks for.
  start({.profile = {{"system_version", "9.3"},
                     {"frameworks", {"WebKit", "StoreKit"}},
                     {"can_open_schemes", {"app-settings"}}}});
  refused();
  RerAviror::promptForPushNotificationsWithUserResponse(record(), true);
  runMain();
  ASSERT_NE(shown(), nullptr);
  shown()->tap(1);
  runMain();
  advance(0.25);
  EXPECT_TRUE(app_->opened_urls().empty());
  EXPECT_FALSE(logged("Unable to open settings"));
  EXPECT_EQ(answers_, std::vector<bool>{false});
}

TEST_F(PromptTest, WithoutTheFallbackThePlainPromptRuns) {
  struct Case {
    const char* name;
    bool prompted;
    std::int32_t types;
    bool fallback;
  };
  // Each row breaks a different condition of the fallback (switch off, never prompted, types
  // non-zero); each expects one plain prompt and no alert.
  const Case cases[] = {
      {"fallback off", true, 0, false},
      {"never prompted", false, 0, true},
      {"accepted before", true, 7, true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per row so the previous row's adapter and answers do not leak into the next.
    RerAviror::clearStatics();
    auto adapter = std::make_shared<ScriptedAdapter>();
    adapter->prompted = adapter->answered = c.prompted;
    adapter->types = c.types;
    // Accepted exactly when the row's types are non-zero: 7 gives true, 0 gives false.
    adapter->accepted = c.types != 0;
    RerAviror::setOsNotificationSettings(adapter);
    // A null response block must be accepted.
    RerAviror::promptForPushNotificationsWithUserResponse(nullptr, c.fallback);
    runMain();
    EXPECT_EQ(adapter->promptCalls, 1);
    EXPECT_EQ(shown(), nullptr);
  }
}

TEST_F(PromptTest, HashedEmailIsParkedAsGivenAndSentAsDigestsOfTheTrimmedAddress) {
  start();
  RerAviror::syncHashedEmail(std::nullopt);
  EXPECT_TRUE(logged("RerAviror syncHashedEmail: The provided email is nil"));
  // Without an '@' the address is rejected and nothing is parked.
  RerAviror::syncHashedEmail(std::string("  no-at-sign "));
  EXPECT_TRUE(logged("RerAviror syncHashedEmail: The provided email is invalid"));
  EXPECT_FALSE(RerAviror::hashedEmailToSync());

  RerAviror::syncHashedEmail(std::string(" A@B.com "));
  // Parked as given, surrounding spaces included; trimming happens only when the digests are made.
  EXPECT_EQ(RerAviror::hashedEmailToSync(), " A@B.com ");
  settle();
  // No player id yet, so nothing is sent.
  EXPECT_EQ(fake().count(), 0u);

  setPlayer("p1");
  // With a player id the parked address is cleared and goes out in a PUT to that player.
  RerAviror::syncPendingHashedEmail();
  EXPECT_FALSE(RerAviror::hashedEmailToSync());
  ASSERT_TRUE(runUntil([&] { return count("PUT", "players/p1") == 1; }));
  const json sent = body("PUT", "players/p1");
  // Both digests are compared verbatim as fixed strings; net_type is copied from the sent body
  // itself, so its value does not affect the comparison.
  EXPECT_EQ(sent, (json{{"app_id", kAppId},
                        {"em_m", "357a20e8c56e69d6f9734d23ef9517e8"},
                        {"em_s", "1022b0c3a1d9a6409ae0dd2364fdcfe41f63ae22"},
                        {"net_type", sent["net_type"]}}));
}

}  // namespace
}  // namespace push_test
