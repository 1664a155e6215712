// The settings download against the kit service: the URL and headers, the
// saved file, the notification, failures that keep the old file, the
// endpoint's sources and a bundle identifier with "/".
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "kits/host/host_identifiers.h"
#include "kits/host/settings_download.h"
#include "kits/host/settings_manager.h"
#include "kits/network/host_facts.h"
#include "platform/foundation/notification.h"
#include "platform/os/file_faults.h"
#include "platform/os/file_manager.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"
#include "testing/fakes/kit_services.h"
#include "testing/fakes/raw_head_recorder.h"
#include "tests/kits/host/host_fixture.h"

namespace kits::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Boots the kit fake in debug mode and counts settings notifications, so tests can check how many
// announcements a download made.
class KitsSettingsDownload : public KitsHostFixture {
 protected:
  // Removes the observer so its lambda, which captures this, cannot run after the fixture is gone.
  ~KitsSettingsDownload() override { token_.remove(); }

  // Boots with the kit service and debug mode (default trust handling against
  // the harness's CA) and counts the settings notifications.
  ::testing::Harness& bootWithKits(::testing::HarnessOptions options = {}) {
    options.fakes.push_back(::testing::Fake::kits);
    options.profile.merge_patch({{"launch_arguments", {"-FIRDebugEnabled"}}});
    ::testing::Harness& h = boot(std::move(options));
    token_ = fnd::NotificationCenter::default_center().add_observer(
        nullptr, std::string(kFABSettingsAvailableNotification), nullptr, nullptr,
        [this](const fnd::Notification&) { ++notifications_; });
    return h;
  }
  // The cached settings file lives under the caches directory, then "de.rarodu.ziz.ura.data", then
  // the bundle identifier. Tests seed and read it directly.
  fs::path settingsFile(const std::string& bundleIdentifier = "org.example.intranet") {
    return platform::os::FileManager::shared().url_for(platform::os::Directory::caches) / "de.rarodu.ziz.ura.data" /
           bundleIdentifier / "settings.json";
  }
  // Starts-with test on each log line, repeated until a match or the harness gives up.
  bool waitForLine(const std::string& prefix) {
    return harness().run_until([&] {
      for (const std::string& line : log_lines())
        if (line.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  std::atomic<int> notifications_{0};
  fnd::NotificationCenter::Token token_;
};

constexpr const char* kDownloadSettingsPath = "/spi/v2/platforms/ios/apps/org.example.intranet/settings";

TEST_F(KitsSettingsDownload, TheSettingsAreSavedByteForByteAndAnnouncedOnce) {
  ::testing::Harness& h = bootWithKits();
  // The double space is deliberate: any re-serialisation before saving would change the bytes and
  // fail the comparison below.
  const std::string body = R"({"app": {"status": "activated"},  "features": {"collect_analytics": true}})";
  h.kits().answer("GET", kDownloadSettingsPath,
                  {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body});
  Divivi::with({});
  ASSERT_TRUE(h.run_until([&] { return notifications_ == 1; }));
  ASSERT_TRUE(waitForLine("[Divivi] Settings are available for consumption"));
  // The file holds the response body exactly as received.
  EXPECT_EQ(platform::testing::read_file(settingsFile()), body);
  const auto requests = h.kits().requests("GET", kDownloadSettingsPath);
  ASSERT_EQ(requests.size(), 1u);
  // The query parameters appear in alphabetical order, and instance is the SDK's own instance
  // identifier.
  EXPECT_EQ(requests[0].query, "build_version=1&display_version=1.0&instance=" +
                                   Divivi::sharedSDK()->instanceIdentifier().value_or("?") + "&source=1");
  EXPECT_EQ(requests[0].header("X-Divavozovid-Installation-ID"), Divivi::sharedSDK()->installID());
  auto settings = Divivi::sharedSDK()->settings();
  ASSERT_TRUE(settings);
  // The saved body is also parsed, so its values can be read through settings().
  EXPECT_EQ(settings->get("features")["collect_analytics"].as_bool(), true);
  EXPECT_EQ(notifications_, 1);
}

TEST_F(KitsSettingsDownload, TwoFailuresKeepTheOldFileAndAnnounceNothing) {
  ::testing::Harness& h = bootWithKits();
  const std::string old = R"({"app": {"status": "activated"}, "features": {"old": true}})";
  fs::create_directories(settingsFile().parent_path());
  // The old file is written after boot but before the start, so the download finds it in place.
  std::ofstream(settingsFile(), std::ios::binary) << old;
  // Every GET fails, so the first attempt and the one retry both fail.
  h.kits().answer("GET", kDownloadSettingsPath, {.status = 503});
  auto clock = platform::testing::ManualClock::install();
  Divivi::with({});
  // Waits on the fake's own 30-second wait for the first attempt before the manual clock is moved.
  ASSERT_TRUE(h.kits().wait_for([&] { return h.kits().count("GET", kDownloadSettingsPath) == 1; }, 30s));
  // The one retry waits about two seconds on the dispatch clock.
  ASSERT_TRUE(h.run_until([&] {
    // Half-second steps; about four polls pass the two-second retry delay.
    clock->advance(std::chrono::milliseconds(500));
    return h.kits().count("GET", kDownloadSettingsPath) == 2;
  }));
  ASSERT_TRUE(waitForLine("[Divivi] failed to download settings "));
  EXPECT_EQ(notifications_, 0);
  // The failed download neither touches nor replaces the old file.
  EXPECT_EQ(platform::testing::read_file(settingsFile()), old);
  // The settings in use are still the old file's.
  EXPECT_EQ(*Divivi::sharedSDK()->settings()->get("features")["old"].as_bool(), true);
}

TEST_F(KitsSettingsDownload, AFailedSaveKeepsTheOldFile) {
  ::testing::Harness& h = bootWithKits();
  const std::string old = R"({"app": {"status": "activated"}})";
  fs::create_directories(settingsFile().parent_path());
  std::ofstream(settingsFile(), std::ios::binary) << old;
  // The new file's write beside the old one fails.
  platform::os::fail_next(platform::os::FileOp::write, settingsFile(), ENOSPC);
  Divivi::with({});
  ASSERT_TRUE(waitForLine("[Divivi] failed to download settings "));
  EXPECT_TRUE(waitForLine("[Divivi] Unable to complete settings download "));
  // One GET: a failed save is not downloaded again.
  EXPECT_EQ(h.kits().count("GET", kDownloadSettingsPath), 1u);
  EXPECT_EQ(notifications_, 0);
  EXPECT_EQ(platform::testing::read_file(settingsFile()), old);
}

TEST_F(KitsSettingsDownload, TheEnvironmentBeatsTheInfoPlistWhichBeatsTheDefault) {
  // Each case gives the optional environment and Info.plist values, and the endpoint expected from
  // them.
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    std::optional<std::string> info;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"environment", "http://env.example.net", "http://info.example.net", "http://env.example.net"},
      {"Info.plist", std::nullopt, "http://info.example.net", "http://info.example.net"},
      {"default", std::nullopt, std::nullopt, "https://settings.example.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the host before and after booting, and drops the harness, so the next case
    // boots from a clean state.
    rt::Runtime::Scope scope;
    resetHostForTesting();
    ::testing::HarnessOptions options;
    // The environment value comes from the profile, and the Info.plist value sits under the
    // "Divavozovid" dictionary.
    if (c.environment) options.profile = {{"environment", {{"SettingsEndpoint", *c.environment}}}};
    if (c.info) options.info = {{"Divavozovid", fnd::Dict{{"SettingsEndpoint", *c.info}}}};
    boot(std::move(options));
    auto manager = Divivi::sharedSDK()->settingsAndOnboardingManager();
    EXPECT_EQ(manager->valueForConfigurationKey("SettingsEndpoint"), c.expected);
    // ConfigureEndpoint keeps its default in all three cases, so setting SettingsEndpoint does not
    // affect it.
    EXPECT_EQ(manager->valueForConfigurationKey("ConfigureEndpoint"), "https://settings.example.net");
    resetHostForTesting();
    harness_.reset();
  }
}

TEST_F(KitsSettingsDownload, TheFifteenHeadersArriveInOrder) {
  ::testing::fakes::RawHeadRecorder recorder;
  recorder.set_reply({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  // Debug mode, so the end of the download is logged.
  ::testing::Harness& h = boot({.profile = {{"hosts", recorder.host_map("env.example.net")},
                                          {"environment", {{"SettingsEndpoint", "http://env.example.net"}}},
                                          {"launch_arguments", {"-FIRDebugEnabled"}}}});
  Divivi::with({});
  ASSERT_TRUE(recorder.wait_for([&] { return recorder.count() == 1; }, 30s));
  // Waits for either the success line or a failure line, so the download has finished before its
  // request is read.
  ASSERT_TRUE(h.run_until([&] {
    for (const std::string& line : log_lines())
      if (line.rfind("[Divivi] Settings are available", 0) == 0 || line.rfind("[Divivi] failed", 0) == 0) return true;
    return false;
  }));
  const auto recorded = recorder.requests()[0];
  EXPECT_EQ(recorded.request_line, "GET /spi/v2/platforms/ios/apps/org.example.intranet/settings?build_version=1&"
                                  "display_version=1.0&instance=" +
                                      Divivi::sharedSDK()->instanceIdentifier().value_or("?") + "&source=1 HTTP/1.1");
  const std::vector<std::string> fifteen{"User-Agent",
                                         "Accept-Charset",
                                         "Accept-Language",
                                         "Content-Language",
                                         "X-Divavozovid-Developer-Token",
                                         "X-Divavozovid-API-Client-Id",
                                         "X-Divavozovid-API-Client-Display-Version",
                                         "X-Divavozovid-API-Client-Build-Version",
                                         "X-Divavozovid-API-Key",
                                         "Accept",
                                         "X-Divavozovid-Installation-ID",
                                         "X-Divavozovid-Device-Model",
                                         "X-Divavozovid-OS-Build-Version",
                                         "X-Divavozovid-OS-Display-Version",
                                         "X-Divavozovid-API-Client-Version"};
  std::vector<std::string> sent;
  // Keeps only the fifteen names, in the order received. Any other headers are ignored.
  for (const auto& [name, value] : recorded.headers())
    if (std::find(fifteen.begin(), fifteen.end(), name) != fifteen.end()) sent.push_back(name);
  // One comparison checks both that all fifteen are present and that their order is right.
  EXPECT_EQ(sent, fifteen);
  EXPECT_EQ(recorded.header("Accept"), "application/json");
  EXPECT_EQ(recorded.header("X-Divavozovid-API-Key"), std::string(::testing::kHarnessKitAPIKey));
  EXPECT_EQ(recorded.header("X-Divavozovid-Installation-ID"), Divivi::sharedSDK()->installID());
  EXPECT_EQ(recorded.header("X-Divavozovid-Device-Model"), FABHostModel());
  EXPECT_EQ(recorded.header("X-Divavozovid-OS-Build-Version"), FABHostOSBuild());
  EXPECT_EQ(recorded.header("X-Divavozovid-OS-Display-Version"), FABHostOSDisplayVersion());
  // Matches the library version sent in the onboarding form.
  EXPECT_EQ(recorded.header("X-Divavozovid-API-Client-Version"), "1.8.0");
}

// Without an application identity there is no install identifier: the
// settings request leaves the installation header out (never an empty one).
TEST_F(KitsSettingsDownload, NoApplicationIdentityLeavesTheInstallationHeaderOut) {
  bootWithKits();
  // With no application identity there is no install identifier to send.
  EXPECT_EQ(install_identifier_of(nullptr), std::nullopt);
  const auto url = *fnd::Url::parse("https://settings.example.net/spi/v2/platforms/ios/apps/a/settings");
  struct Case {
    std::optional<std::string> install;
    std::optional<std::string> header;
  };
  // The first case has no install identifier and expects no header; the second expects the value
  // unchanged.
  const Case cases[] = {{std::nullopt, std::nullopt}, {std::string("INSTALL-1"), std::string("INSTALL-1")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install.value_or("(none)"));
    // The empty paths and empty weak_ptr are enough here, because the operation only builds a
    // request.
    FABDownloadAndSaveSettingsOperation operation(std::string(::testing::kHarnessKitAPIKey), nullptr, url, fs::path(),
                                                  fs::path(), c.install, std::weak_ptr<FABNetworkClient>());
    // The request is built but never sent, so the case exercises only the header logic.
    const auto request = operation.mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(url);
    // get returns nullopt for an absent header, which tells "left out" apart from "sent empty".
    EXPECT_EQ(request.headers.get("X-Divavozovid-Installation-ID"), c.header);
    EXPECT_EQ(request.headers.get("X-Divavozovid-API-Key"), std::string(::testing::kHarnessKitAPIKey));
  }
}

}  // namespace
}  // namespace kits::test
