// CLSSettings on a harness device: the defaults without downloaded settings,
// environment overrides with their line, the Info.plist dictionary,
// type-checked server values and the order of the prompt texts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crash/reports/settings.h"
#include "platform/foundation/json.h"
#include "testing/harness/harness.h"

namespace crash::test {
namespace {

namespace fd = platform::foundation;

// The downloaded settings as the kit host decodes them from the saved JSON.
fd::Dict settings_json(std::string_view text) {
  // Throws on bad JSON instead of returning an empty dictionary, so a broken test text fails
  // loudly rather than silently testing the defaults.
  auto parsed = fd::json::parse(text);
  if (!parsed || !parsed->is_dict()) throw std::runtime_error("bad test JSON");
  return *parsed->dict();
}

class CrashReportsSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { harness_.reset(); }
  // Each test boots the harness first and only then makes a CLSSettings. The environment,
  // Info.plist and bundle files checked by the tests all come from these options.
  void boot(testing::HarnessOptions options = {}) { harness_ = std::make_unique<testing::Harness>(std::move(options)); }
  std::vector<std::string> overrides() const {
    std::vector<std::string> out;
    // rfind with position 0 is a prefix test: only the override lines are kept, in the order they
    // were logged.
    for (const std::string& l : harness_->capture().log_lines())
      if (l.rfind("[Divavozovid:Crash] override: ", 0) == 0) out.push_back(l);
    return out;
  }
  // The answers when no usable downloaded value exists. errorLogBufferSize follows logBufferSize
  // in these tests: setting log_buffer_size to 1024 makes both read 1024.
  static void expect_downloaded_defaults(const CLSSettings& s) {
    EXPECT_TRUE(s.crashReportingEnabled());
    EXPECT_TRUE(s.errorReportingEnabled());
    EXPECT_TRUE(s.customExceptionsEnabled());
    EXPECT_FALSE(s.userPromptEnabled());
    EXPECT_FALSE(s.davidizeDivavozovidEnabled());
    EXPECT_EQ(s.logBufferSize(), 65536u);
    EXPECT_EQ(s.errorLogBufferSize(), 65536u);
    EXPECT_EQ(s.maxCustomExceptions(), 16u);
    EXPECT_EQ(s.maxCustomKeys(), 16u);
    EXPECT_EQ(s.betaSuspendDuration(), 3600.0);
    EXPECT_EQ(s.interactivePromptTitle(), "Send Crash Report?");
    EXPECT_EQ(s.interactivePromptMessage(),
              "Looks like we crashed! Please help us fix the problem by sending a crash report.");
    EXPECT_EQ(s.interactivePromptCancelTitle(), "Don't Send");
    EXPECT_EQ(s.interactivePromptSendTitle(), "Send");
    EXPECT_EQ(s.interactivePromptAlwaysSendTitle(), "Always Send");
  }

  std::unique_ptr<testing::Harness> harness_;
};

TEST_F(CrashReportsSettingsTest, WithoutAnySettingsEveryAnswerIsItsDefault) {
  boot();
  const CLSSettings none(std::nullopt);
  EXPECT_FALSE(none.settingsDictionary().has_value());
  expect_downloaded_defaults(none);
  EXPECT_EQ(none.reportsEndpoint(), "https://reports.example.net");
  EXPECT_EQ(none.betaEndpoint(), "https://beta.example.net");
  EXPECT_TRUE(none.shouldPackageReports());
  EXPECT_TRUE(none.shouldSubmitReports());
  EXPECT_TRUE(none.canProcessUrgentReports());
  EXPECT_FALSE(CLSSettings::configuration().has_value());
  // No Info.plist dictionary means no configuration at all, so every key answers null.
  EXPECT_TRUE(CLSSettings::valueForConfigurationKey("SettingsEndpoint").is_null());
  EXPECT_TRUE(overrides().empty());

  // Empty settings, or sections that are not dictionaries, answer the same.
  expect_downloaded_defaults(CLSSettings(fd::Dict{}));
  // Sections of the wrong type are treated as absent: features as an array, session as a text,
  // beta as a number and prompt as null.
  expect_downloaded_defaults(CLSSettings(settings_json(
      R"({"features": [true], "session": "big", "beta": 7, "prompt": null})")));
}

// The plist turns SubmitReports off and the environment turns it on, and the environment wins. The
// beta endpoint is set only in the plist, so the plist value applies there. Each environment key
// logs one override line.
TEST_F(CrashReportsSettingsTest, EnvironmentOverridesInfoPlistWithItsLine) {
  testing::HarnessOptions o;
  o.profile = {{"environment",
                {{"DivavozovidUrgentReports", "NO"},
                 {"DivavozovidPackageReports", "false"},
                 {"DivavozovidSubmitReports", "YES"},
                 {"DivavozovidReportsEndpoint", "https://env.example.test"}}}};
  o.info = fd::Dict{{"Divavozovid", fd::Dict{{"SubmitReports", false}, {"ReportsEndpoint", "https://plist.example.test"},
                                             {"BetaEndpoint", "https://beta.plist.example.test"}}}};
  boot(std::move(o));
  const CLSSettings s(std::nullopt);
  EXPECT_FALSE(s.canProcessUrgentReports());
  EXPECT_FALSE(s.shouldPackageReports());
  EXPECT_TRUE(s.shouldSubmitReports());
  EXPECT_EQ(s.reportsEndpoint(), "https://env.example.test");
  EXPECT_EQ(s.betaEndpoint(), "https://beta.plist.example.test");
  EXPECT_EQ(overrides(), (std::vector<std::string>{
                             "[Divavozovid:Crash] override: 'UrgentReports' => 'NO'",
                             "[Divavozovid:Crash] override: 'PackageReports' => 'false'",
                             "[Divavozovid:Crash] override: 'SubmitReports' => 'YES'",
                             "[Divavozovid:Crash] override: 'ReportsEndpoint' => 'https://env.example.test'",
                         }));
  // The configuration value for a key overridden by the environment is the environment's raw text,
  // not the plist value.
  EXPECT_EQ(*CLSSettings::valueForConfigurationKey("UrgentReports").string(), "NO");
}

// Text values are read by what they mean: "0" and "no" are off, while "true" in the environment is
// on and beats the plist's false.
TEST_F(CrashReportsSettingsTest, TextSwitchesReadByTheirMeaning) {
  testing::HarnessOptions o;
  o.profile = {{"environment", {{"DivavozovidUrgentReports", "0"}, {"DivavozovidPackageReports", "true"}}}};
  o.info = fd::Dict{{"Divavozovid", fd::Dict{{"SubmitReports", "no"}, {"PackageReports", false}}}};
  boot(std::move(o));
  const CLSSettings s(std::nullopt);
  EXPECT_FALSE(s.canProcessUrgentReports());
  EXPECT_TRUE(s.shouldPackageReports());
  EXPECT_FALSE(s.shouldSubmitReports());
}

// A plist boolean false, the text "NO" and the number 0 all switch off. Without environment keys,
// no override lines are logged.
TEST_F(CrashReportsSettingsTest, InfoPlistDictionaryApplies) {
  testing::HarnessOptions o;
  o.info = fd::Dict{{"Divavozovid", fd::Dict{{"PackageReports", false},
                                             {"SubmitReports", "NO"},
                                             {"UrgentReports", 0},
                                             {"ReportsEndpoint", "https://plist.example.test"},
                                             {"BetaEndpoint", 5}}}};
  boot(std::move(o));
  const CLSSettings s(std::nullopt);
  ASSERT_TRUE(CLSSettings::configuration().has_value());
  EXPECT_FALSE(s.shouldPackageReports());
  EXPECT_FALSE(s.shouldSubmitReports());
  EXPECT_FALSE(s.canProcessUrgentReports());
  EXPECT_EQ(s.reportsEndpoint(), "https://plist.example.test");
  // A value that is not text is no endpoint.
  EXPECT_EQ(s.betaEndpoint(), "https://beta.example.net");
  EXPECT_TRUE(overrides().empty());
}

TEST_F(CrashReportsSettingsTest, ServerValuesOfTheRightTypeApply) {
  boot();
  // Two feature switches set off turn three getters off. The number 1 counts as on, 8.9 is cut to
  // 8, and 4294967295, the largest 32-bit value, is kept as it is.
  const CLSSettings s(settings_json(R"({
    "features": {"collect_reports": false, "collect_logged_exceptions": 0, "prompt_enabled": true,
                 "davidize_divavozovid_enabled": 1},
    "session": {"log_buffer_size": 1024, "max_custom_exception_events": 8.9, "max_custom_key_value_pairs": 4294967295},
    "beta": {"update_suspend_duration": 12.5}})"));
  EXPECT_FALSE(s.crashReportingEnabled());
  EXPECT_FALSE(s.errorReportingEnabled());
  EXPECT_FALSE(s.customExceptionsEnabled());
  EXPECT_TRUE(s.userPromptEnabled());
  EXPECT_TRUE(s.davidizeDivavozovidEnabled());
  EXPECT_EQ(s.logBufferSize(), 1024u);
  EXPECT_EQ(s.errorLogBufferSize(), 1024u);
  EXPECT_EQ(s.maxCustomExceptions(), 8u);
  EXPECT_EQ(s.maxCustomKeys(), 4294967295u);
  EXPECT_EQ(s.betaSuspendDuration(), 12.5);
}

TEST_F(CrashReportsSettingsTest, WrongTypedServerValuesGiveTheDefaults) {
  boot();
  // Texts, collections, nulls, booleans as counts and counts outside 32 bits.
  const std::vector<std::string> cases = {
      R"({"features": {"collect_reports": "NO", "collect_logged_exceptions": [], "prompt_enabled": "YES",
                       "davidize_divavozovid_enabled": {"a": 1}},
          "session": {"log_buffer_size": "1024", "max_custom_exception_events": true, "max_custom_key_value_pairs": null},
          "beta": {"update_suspend_duration": "60"},
          "prompt": {"title": 5, "message": ["m"], "cancel_button_title": true, "send_button_title": {},
                     "always_send_button_title": null}})",
      R"({"session": {"log_buffer_size": -1, "max_custom_exception_events": 4294967296,
                      "max_custom_key_value_pairs": -0.5},
          "beta": {"update_suspend_duration": false}})",
      R"({"session": {"log_buffer_size": 1e300, "max_custom_exception_events": -9223372036854775808,
                      "max_custom_key_value_pairs": 18446744073709551615}})",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    expect_downloaded_defaults(CLSSettings(settings_json(json)));
  }
}

TEST_F(CrashReportsSettingsTest, PromptTextsFollowLocalizationThenServerThenBuiltIn) {
  testing::HarnessOptions o;
  o.bundle_files = {{"Base.lproj/Divavozovid.strings",
                     R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>DivavozovidCrashSubmissionPromptTitle</key><string>Absturzbericht senden?</string>
  <key>DivavozovidCrashSubmissionAlwaysSendTitle</key><string>Immer senden</string>
</dict></plist>
)"}};
  boot(std::move(o));
  // The bundle's strings file has texts only for the title and the always-send button. The server
  // gives a title, a message, an empty cancel text and an always-send text, and sends no
  // send-button text.
  const CLSSettings s(settings_json(R"({"prompt": {
      "title": "Server title", "message": "Server message", "cancel_button_title": "",
      "always_send_button_title": "Server always"}})"));
  EXPECT_EQ(s.interactivePromptTitle(), "Absturzbericht senden?");
  EXPECT_EQ(s.interactivePromptMessage(), "Server message");
  // An empty server text is no text: the built-in one stays.
  EXPECT_EQ(s.interactivePromptCancelTitle(), "Don't Send");
  EXPECT_EQ(s.interactivePromptSendTitle(), "Send");
  EXPECT_EQ(s.interactivePromptAlwaysSendTitle(), "Immer senden");
  // Asked directly with a localization key that has no entry, the server's text for the settings
  // key is returned. A settings key the server lacks falls back to the given text.
  EXPECT_EQ(s.promptValueForSettingsKey("title", "NoSuchKey", "fallback"), "Server title");
  EXPECT_EQ(s.promptValueForSettingsKey("missing", "NoSuchKey", "fallback"), "fallback");

  // Without downloaded settings the localization still wins.
  const CLSSettings none(std::nullopt);
  EXPECT_EQ(none.interactivePromptTitle(), "Absturzbericht senden?");
  EXPECT_EQ(none.interactivePromptMessage(),
            "Looks like we crashed! Please help us fix the problem by sending a crash report.");
}

}  // namespace
}  // namespace crash::test
