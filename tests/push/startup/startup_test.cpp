// Facade start-up: app-id resolution, the settings table, stored switches,
// the start-up parked for consent and the platform reset.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/os/preferences.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/testing/capture.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "push/client/client.h"
#include "push/client/dialog.h"
#include "push/client/log.h"
#include "push/reraviror.h"
#include "push/subscription/states.h"

namespace {

using namespace push;
using platform::foundation::Dict;
using platform::foundation::Value;

// Drives the client facade's static start-up on a freshly booted temporary device and checks what
// it leaves in the facade's getters and in the standard user defaults. Each test boots through
// boot(), calls initWithLaunchOptions with launch options, an app id and a settings dictionary,
// then reads the results. The table-driven tests undo each row by hand with clearStatics,
// setInFocusDisplayType(1), the platform reset and dropping the device, so the next row starts
// from the first-use state. Log checks read the lines that a CaptureSinks object collected while
// it was alive.
const std::string kId = "1b6a4e2c-5f0d-4c8e-9a3b-7d2f1e0c9b8a";
const std::string kOtherId = "2c7b5f3d-6a1e-4d9f-8b4c-8e3a2f1d0c9b";
// Launch options holding a remote-notification entry. Passing them makes start-up record a cold
// start from a tap, which coldStartFromTapOnNotification reports once.
const Dict kColdStart{{"UIApplicationLaunchOptionsRemoteNotificationKey", Dict{{"aps", Dict{}}}}};

class StartupTest : public ::testing::Test {
 protected:
  // Puts a new device named push-startup in place with info as its Info dictionary and boots it
  // with a profile that sets only the system version. A failed boot records a fatal failure with
  // the error's description and returns from this helper. 13.5 is the version unless a test asks
  // for another.
  void boot(Dict info = {}, std::string systemVersion = "13.5") {
    // emplace destroys any device left by an earlier row before the new one is made.
    device_.emplace("push-startup", std::move(info));
    platform::os::DeviceProfile profile;
    profile.system_version = std::move(systemVersion);
    auto booted = device_->boot({.profile = profile});
    ASSERT_TRUE(booted) << booted.error().description();
  }
  // Clears the facade statics before the platform reset and drops the device last, the same order
  // the table-driven tests use between rows.
  void TearDown() override {
    RerAviror::clearStatics();
    platform::testing::reset();
    device_.reset();
  }
  platform::os::UserDefaults& defaults() { return platform::os::UserDefaults::standard(); }
  // Matches whole lines only: a line that merely starts with the text does not count, which is why
  // the example-id test counts prefixes itself.
  static bool logged(const platform::testing::CaptureSinks& capture, std::string_view line) {
    for (const auto& l : capture.log_lines())
      if (l == line) return true;
    return false;
  }

  platform::testing::CaptureSinks capture_;
  std::optional<platform::testing::TempDevice> device_;
};

// The version getters return fixed text. The three id shortcuts are empty until set, and then they
// read straight through to the current push and e-mail subscription states; the auth token comes
// from setEmailAuthCode.
TEST_F(StartupTest, ShortcutsReadTheCurrentStatesAndTheVersionIsFixed) {
  boot();
  EXPECT_EQ(RerAviror::sdk_version_raw(), "020809");
  EXPECT_EQ(RerAviror::sdk_semantic_version(), "2.8.9");
  EXPECT_FALSE(RerAviror::mUserId());
  EXPECT_FALSE(RerAviror::mEmailUserId());
  EXPECT_FALSE(RerAviror::mEmailAuthToken());
  RerAviror::currentSubscriptionState()->setUserId("p1");
  auto email = RerAviror::currentEmailSubscriptionState();
  email->setEmailUserId("e1");
  email->setEmailAuthCode("h1");
  EXPECT_EQ(RerAviror::mUserId(), "p1");
  EXPECT_EQ(RerAviror::mEmailUserId(), "e1");
  EXPECT_EQ(RerAviror::mEmailAuthToken(), "h1");
}

TEST_F(StartupTest, AppIdResolution) {
  struct Case {
    std::string name;
    Dict info;
    std::optional<std::string> argument;
    std::optional<std::string> stored;
    bool started;
    std::optional<std::string> appId;
    bool playerIdKept;
  };
  // Columns: Info.plist content, the id argument, a previously stored GT_APP_ID, whether start-up
  // goes on, the resulting id, and whether the seeded GT_PLAYER_ID survives. An argument or either
  // plist key wins over the stored id, and the first plist key wins over the second. A stored id
  // alone still starts but logs never-set. The old player id survives only when the resolved id
  // equals the stored one or start-up stops, so "argument" (no stored id) and "changed id" drop it
  // while "same id" keeps it.
  const std::vector<Case> cases = {
      {"argument", {}, kId, std::nullopt, true, kId, false},
      {"first Info.plist key", Dict{{"RerAviror_APPID", kId}, {"RivoZuzovo_APPID", kOtherId}}, std::nullopt,
       std::nullopt, true, kId, false},
      {"second Info.plist key", Dict{{"RivoZuzovo_APPID", kOtherId}}, std::nullopt, std::nullopt, true, kOtherId,
       false},
      {"stored id", {}, std::nullopt, kId, true, kId, true},
      {"changed id", {}, kOtherId, kId, true, kOtherId, false},
      {"same id", {}, kId, kId, true, kId, true},
      {"malformed", {}, "not-a-uuid", kId, false, std::nullopt, true},
      {"nothing at all", {}, std::nullopt, std::nullopt, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.info);
    platform::testing::CaptureSinks capture;
    // Stored before the call so that start-up has something to compare against. GT_PLAYER_ID is
    // seeded in every row so that the last column shows whether start-up removed it.
    if (c.stored) defaults().set("GT_APP_ID", Value(*c.stored));
    defaults().set("GT_PLAYER_ID", Value("old-player"));
    // Applying these settings gives display type 0, and a start-up that stopped early leaves the
    // default 1. The display check therefore tells the two outcomes apart.
    RerAviror::initWithLaunchOptions(kColdStart, c.argument, nullptr, nullptr,
                                     Dict{{"kOSSettingsKeyAutoPrompt", false}, {"kOSSettingsKeyInAppAlerts", 0}});
    if (c.started) {
      // The id is only compared when start-up went on; the stopped rows are checked through the
      // stored values instead.
      EXPECT_EQ(RerAviror::app_id(), c.appId);
    }
    // Cold start and display settings come after the identifier step.
    EXPECT_EQ(RerAviror::coldStartFromTapOnNotification(), c.started);
    EXPECT_EQ(RerAviror::inFocusDisplayType(), c.started ? 0 : 1);
    EXPECT_EQ(defaults().string("GT_PLAYER_ID").has_value(), c.playerIdKept);
    if (c.started) {
      EXPECT_EQ(defaults().string("GT_APP_ID"), c.appId);
    }
    // A malformed argument is refused before anything is written, so the row's stored id stays and
    // the fatal line with a correctly shaped example is logged.
    if (c.name == "malformed") {
      EXPECT_EQ(defaults().string("GT_APP_ID"), kId);  // nothing stored
      EXPECT_TRUE(logged(
          capture, "FATAL: RerAviror AppId format is invalid.\nExample: 'a7c3e5f1-9b2d-11e4-8f6a-c4d2e1b0a9f8'\n"));
    }
    if (c.name == "stored id" || c.name == "nothing at all") {
      EXPECT_TRUE(logged(capture, "FATAL: RerAviror AppId never set!"));
    }
    // Puts back everything the row changed, the display type included, so the next boot sees no
    // state from this one.
    RerAviror::clearStatics();
    RerAviror::setInFocusDisplayType(1);
    platform::testing::reset();
    device_.reset();
  }
}

// An example id from the Info.plist is accepted without a warning. The only warning comes from the
// second call, which passes the demo id as the argument, so exactly one line is counted.
TEST_F(StartupTest, ExampleIdWarnsOnlyForTheArgument) {
  boot(Dict{{"RerAviror_APPID", std::string(kExampleAppId)}});
  RerAviror::initWithLaunchOptions(std::nullopt, std::nullopt);
  EXPECT_EQ(RerAviror::app_id(), std::string(kExampleAppId));
  RerAviror::initWithLaunchOptions(std::nullopt, std::string(kDemoAppId));
  std::size_t warnings = 0;
  // rfind at position 0 tests for a prefix, because the warning line continues past the text shown
  // here.
  for (const auto& l : capture_.log_lines())
    warnings += l.rfind("WARNING: RerAviror Example AppID detected, please update to your app's id found on ", 0) == 0;
  EXPECT_EQ(warnings, 1u);
}

// With the omit-logging setting given as the text YES, a missing id writes no log line at all, and
// start-up still goes on far enough to record the cold start.
TEST_F(StartupTest, OmitNoAppIdLoggingAcceptsAMissingId) {
  boot();
  RerAviror::initWithLaunchOptions(kColdStart, std::nullopt, nullptr, nullptr,
                                   Dict{{"kOSSettingsKeyInOmitNoAppIdLogging", "YES"}});
  EXPECT_TRUE(capture_.log_lines().empty());
  EXPECT_TRUE(RerAviror::coldStartFromTapOnNotification());
  EXPECT_FALSE(RerAviror::coldStartFromTapOnNotification());  // answered once
}

TEST_F(StartupTest, SettingsTable) {
  struct Case {
    std::string name;
    std::string version;
    Dict settings;
    std::int64_t display;
    bool autoPrompt, confirmURL, providesSettings;
    Value inAppLaunchURL;
  };
  // Columns: system version, settings, then the expected display type, auto-prompt,
  // confirm-before-URL, provides-settings and the stored in-app launch URL switch. Display option
  // 2 is stored as 1 on 9.3. Option 5 is out of range and falls back to the in-app alerts value, 0
  // here. The display keys accept numeric text, but the auto-prompt, confirm-URL and launch-URL
  // keys ignore it. Provides-settings stays off on 11.4.
  const std::vector<Case> cases = {
      {"none", "13.5", {}, 1, true, false, false, true},
      {"option 2 on iOS 9 is stored as 1", "9.3", Dict{{"kOSSettingsKeyInFocusDisplayOption", 2}}, 1, true, false,
       false, true},
      {"option 2 on iOS 13", "13.5", Dict{{"kOSSettingsKeyInFocusDisplayOption", 2}}, 2, true, false, false, true},
      {"option out of range falls back to alerts", "13.5",
       Dict{{"kOSSettingsKeyInFocusDisplayOption", 5}, {"kOSSettingsKeyInAppAlerts", 0}}, 0, true, false, false, true},
      {"numeric text counts for the loose keys", "13.5", Dict{{"kOSSettingsKeyInFocusDisplayOption", "2"}}, 2, true,
       false, false, true},
      {"number-only keys ignore text", "13.5",
       Dict{{"kOSSettingsKeyAutoPrompt", "0"},
            {"kOSSSettingsKeyPromptBeforeOpeningPushURL", "1"},
            {"kOSSettingsKeyInAppLaunchURL", "0"}},
       1, true, false, false, true},
      {"a value with no integer reading counts as absent", "13.5",
       Dict{{"kOSSettingsKeyInFocusDisplayOption", Dict{}}, {"kOSSettingsKeyInAppAlerts", Value()}}, 1, true, false,
       false, true},
      {"provides settings only from iOS 12", "11.4", Dict{{"kOSSettingsKeyProvidesAppNotificationSettings", true}}, 1,
       true, false, false, true},
      {"numbers and booleans", "13.5",
       Dict{{"kOSSettingsKeyAutoPrompt", false},
            {"kOSSSettingsKeyPromptBeforeOpeningPushURL", 1},
            {"kOSSettingsKeyInAppLaunchURL", false},
            {"kOSSettingsKeyProvidesAppNotificationSettings", true}},
       1, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boot({}, c.version);
    RerAviror::initWithLaunchOptions(std::nullopt, kId, nullptr, nullptr, c.settings);
    EXPECT_EQ(RerAviror::inFocusDisplayType(), c.display);
    EXPECT_EQ(RerAviror::autoPromptEnabled(), c.autoPrompt);
    EXPECT_EQ(RerAviror::shouldPromptToShowURL(), c.confirmURL);
    EXPECT_EQ(RerAviror::providesAppNotificationSettings(), c.providesSettings);
    // Read back from user defaults rather than through a getter. On a fresh device with the key
    // absent, start-up writes true.
    EXPECT_EQ(defaults().object("RERAVIROR_INAPP_LAUNCH_URL"), c.inAppLaunchURL);
    RerAviror::clearStatics();
    RerAviror::setInFocusDisplayType(1);
    platform::testing::reset();
    device_.reset();
  }
}

// A switch already in user defaults survives a start-up whose settings leave its key out. This
// holds for both the launch-URL and the confirm-before-URL switches, unlike the fresh device in
// the settings table, which gets true and false.
TEST_F(StartupTest, StoredSwitchesStayWhenTheSettingIsAbsent) {
  boot();
  defaults().set("RERAVIROR_INAPP_LAUNCH_URL", Value(false));
  defaults().set("PROMPT_BEFORE_OPENING_PUSH_URL", Value(true));
  RerAviror::initWithLaunchOptions(std::nullopt, kId, nullptr, nullptr, Dict{});
  EXPECT_EQ(defaults().object("RERAVIROR_INAPP_LAUNCH_URL"), Value(false));
  EXPECT_TRUE(RerAviror::shouldPromptToShowURL());
}

// Requiring consent in the Info.plist parks start-up: no app id is set yet. Refusing leaves it
// parked. Granting runs the parked start-up with its original arguments, cold start included, and
// a second grant finds nothing left to run.
TEST_F(StartupTest, ConsentParksStartUpUntilGranted) {
  boot(Dict{{"RerAviror_require_privacy_consent", true}});
  RerAviror::initWithLaunchOptions(kColdStart, kId, nullptr, nullptr, Dict{});
  EXPECT_TRUE(RerAviror::initPendingConsent());
  EXPECT_EQ(RerAviror::app_id(), std::nullopt);
  // The integer 0 written while parked differs from the boolean false written by a refusal, so the
  // two checks tell "not asked yet" from an explicit no.
  EXPECT_EQ(defaults().object("GDPR_CONSENT_GRANTED"), Value(0));

  RerAviror::consentGranted(false);
  EXPECT_EQ(defaults().object("GDPR_CONSENT_GRANTED"), Value(false));
  EXPECT_EQ(RerAviror::app_id(), std::nullopt);
  EXPECT_TRUE(RerAviror::initPendingConsent());

  RerAviror::consentGranted(true);
  EXPECT_EQ(RerAviror::app_id(), kId);
  EXPECT_FALSE(RerAviror::initPendingConsent());
  EXPECT_TRUE(RerAviror::coldStartFromTapOnNotification());

  RerAviror::consentGranted(true);  // nothing parked any more
  // The first grant already used up the one cold-start answer, so false here fits with the second
  // grant not running start-up again.
  EXPECT_FALSE(RerAviror::coldStartFromTapOnNotification());
}

// The platform reset reaches the client through the list it registered with:
// what one test left is gone for the next, as in a fresh process.
TEST_F(StartupTest, ThePlatformResetReturnsTheClientToItsFirstUseState) {
  boot(Dict{{"RerAviror_require_privacy_consent", true}});
  RerAviror::initWithLaunchOptions(kColdStart, kId, nullptr, nullptr, Dict{});
  ASSERT_TRUE(RerAviror::initPendingConsent());
  // Each line leaves a non-default value behind: display type 2, consent required and verbose
  // console logging. After the reset the checks expect 1, false and the warn level.
  RerAviror::setInFocusDisplayType(2);
  RerAviror::setRequiresUserPrivacyConsent(true);
  setLogThresholds(kLogVerbose, kLogNone);
  // Held across the reset so the inequality checks below compare the earlier instances with those
  // that exist afterwards.
  const auto dialogs = RerAvirorDialogController::sharedInstance();
  const auto session = RerAvirorClient::sharedClient().sharedSession();

  platform::testing::reset();
  // Boots again without the consent key, so a parked start-up seen afterwards could only have come
  // from before the reset.
  boot();
  EXPECT_FALSE(RerAviror::initPendingConsent());
  EXPECT_FALSE(RerAviror::coldStartFromTapOnNotification());
  EXPECT_EQ(RerAviror::app_id(), std::nullopt);
  EXPECT_EQ(RerAviror::inFocusDisplayType(), 1);
  EXPECT_FALSE(RerAviror::requiresUserPrivacyConsent());
  EXPECT_EQ(consoleLogLevel(), kLogWarn);
  // Made anew: the dialog queue and the sessions (bound to the device of their day).
  EXPECT_NE(RerAvirorDialogController::sharedInstance(), dialogs);
  EXPECT_NE(RerAvirorClient::sharedClient().sharedSession(), session);
}

}  // namespace
