// App onboarding through the settings chain: "new" creates the app (POST),
// downloads again and then announces; "update_required" announces, then
// updates (PUT); the form's parts in order; the retry limits; a failing
// encoder sends nothing.
#include <gtest/gtest.h>

#include <atomic>

#include "kits/host/app_info.h"
#include "kits/host/onboarding.h"
#include "kits/host/settings_manager.h"
#include "kits/network/network_client.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/stream.h"
#include "platform/testing/manual_clock.h"
#include "testing/fakes/kit_services.h"
#include "testing/fakes/multipart.h"
#include "testing/fakes/raw_head_recorder.h"
#include "tests/kits/host/host_fixture.h"
#include "tests/kits/host/png_fixture.h"

namespace kits::test {
namespace {

using namespace std::chrono_literals;

// The versioned settings path for this bundle identifier. answerSettings scripts the replies on
// it, and the observer counts GETs to it when the notification arrives.
constexpr const char* kOnboardingSettingsPath = "/spi/v2/platforms/ios/apps/org.example.intranet/settings";
// The create target. In the first test the POST goes to the raw recorder instead, so the kit fake
// only sees it when the tests point nothing else at this path.
constexpr const char* kOnboardingCreatePath = "/spi/v1/platforms/ios/apps";
// The update target is the create path plus the bundle identifier. The PUT counts below are taken
// on it.
constexpr const char* kOnboardingUpdatePath = "/spi/v1/platforms/ios/apps/org.example.intranet";

// Records how many PUTs and settings GETs the fake had seen when the settings notification fired.
// This lets tests check ordering, not just totals.
class KitsOnboarding : public KitsHostFixture {
 protected:
  // Removes the observer before the fixture goes away, because its lambda captures this and the
  // harness by reference.
  ~KitsOnboarding() override { token_.remove(); }

  ::testing::Harness& bootWithKits(::testing::HarnessOptions options = {}) {
    // merge_patch keeps the caller's other profile keys and adds the launch argument beside them.
    options.fakes.push_back(::testing::Fake::kits);
    options.profile.merge_patch({{"launch_arguments", {"-FIRDebugEnabled"}}});
    ::testing::Harness& h = boot(std::move(options));
    // The observer takes a snapshot of the request counts at the moment of the announcement. For
    // example, putsAtNotification_ == 0 in the update test shows that the announcement came before
    // any PUT.
    token_ = fnd::NotificationCenter::default_center().add_observer(
        nullptr, std::string(kFABSettingsAvailableNotification), nullptr, nullptr, [this, &h](const fnd::Notification&) {
          // Both snapshots start at -1, so a value of -1 after a run means no notification ever
          // arrived.
          putsAtNotification_ = static_cast<int>(h.kits().count("PUT", kOnboardingUpdatePath));
          getsAtNotification_ = static_cast<int>(h.kits().count("GET", kOnboardingSettingsPath));
          ++notifications_;
        });
    return h;
  }
  // The settings GET answers these statuses in turn, then the last one.
  void answerSettings(std::vector<nlohmann::json> answers) {
    // Handler copies share one queue through the shared_ptr. The mutex serialises handler calls
    // that overlap.
    auto remaining = std::make_shared<std::vector<nlohmann::json>>(std::move(answers));
    auto mutex = std::make_shared<std::mutex>();
    harness().kits().on("GET", kOnboardingSettingsPath,
                        [remaining, mutex](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
                          std::lock_guard lock(*mutex);
                          // Takes the front answer and drops it only while more than one remains,
                          // so the last answer repeats forever. For example, {new, activated}
                          // answers "new" first and "activated" on every later GET. The list must
                          // not be empty, because front() on an empty vector is undefined.
                          nlohmann::json body = remaining->front();
                          if (remaining->size() > 1) remaining->erase(remaining->begin());
                          res.status = 200;
                          res.set_content(body.dump(), "application/json");
                        });
  }
  // rfind(prefix, 0) == 0 is a starts-with test, so a line only needs to begin with the prefix.
  bool waitForLine(const std::string& prefix) {
    return harness().run_until([&] {
      for (const std::string& line : log_lines())
        if (line.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  std::atomic<int> notifications_{0};
  std::atomic<int> putsAtNotification_{-1};
  std::atomic<int> getsAtNotification_{-1};
  fnd::NotificationCenter::Token token_;
};

// The create goes to a raw recorder (through "ConfigureEndpoint" in the
// environment) to keep the body's exact bytes.
TEST_F(KitsOnboarding, ANewAppIsCreatedThenTheSettingsAreDownloadedAgainAndAnnouncedOnce) {
  ::testing::fakes::RawHeadRecorder recorder;
  // The recorder answers the create POST with a 200 and an empty JSON object.
  recorder.set_reply({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  ::testing::Harness& h = bootWithKits(
      {.profile = {{"hosts", recorder.host_map("configure.example.net")},
                   {"environment", {{"ConfigureEndpoint", "http://configure.example.net"}}}},
       .info = {{"CFBundleIcons", fnd::Dict{{"CFBundlePrimaryIcon", fnd::Dict{{"CFBundleIconFiles", fnd::Array{"AppIcon60x60"}}}}}}},
       .bundle_files = {{"AppIcon60x60.png", png_fixture(60, 60)}, {"AppIcon60x60@2x.png", png_fixture(120, 120)},
                        {"AppIcon60x60@2x~ipad.png", png_fixture(180, 180)}}});
  // The first GET reports "new", which causes the create. The download after the create then sees
  // "activated" and stops there.
  answerSettings({{{"app", {{"status", "new"}}}}, {{"app", {{"status", "activated"}}}}});
  Divivi::with({});
  // Waits for exactly one announcement. A second announcement would leave this loop and fail later
  // assertions.
  ASSERT_TRUE(h.run_until([&] { return notifications_ == 1; }));
  // This line is logged once onboarding is done for the run, so the counts read below no longer
  // change.
  ASSERT_TRUE(waitForLine("[Divivi] App already onboarded in this run of the app"));
  EXPECT_EQ(h.kits().count("GET", kOnboardingSettingsPath), 2u);
  // The snapshot equals 2, which proves the announcement came after the second download and not
  // after the first.
  EXPECT_EQ(getsAtNotification_, 2);
  EXPECT_TRUE(logged("[Divivi] completed configure"));
  ASSERT_EQ(recorder.count(), 1u);
  const auto post = recorder.requests()[0];
  EXPECT_EQ(post.request_line, "POST /spi/v1/platforms/ios/apps HTTP/1.1");
  // The raw recorder keeps the body's exact bytes, so Content-Length must match the bytes actually
  // received.
  EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
  // An absent Content-Type gives an empty boundary, splitting then fails, and the ASSERT below
  // stops the test.
  const std::string boundary = ::testing::fakes::multipart_boundary(post.header("Content-Type").value_or(""));
  auto body = ::testing::fakes::split_multipart(post.body, boundary);
  ASSERT_TRUE(body);
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& part : body->parts) {
    // A part without a name shows up as "?" so it still takes a place in the ordered comparison.
    names.push_back(part.disposition_parameter("name").value_or("?"));
    // The map keeps the last body for a repeated name, while names keeps every part in order.
    values[names.back()] = part.body;
  }
  const std::vector<std::string> expected{"app[identifier]",
                                          "app[instance_identifier]",
                                          "app[name]",
                                          "app[build_version]",
                                          "app[display_version]",
                                          "app[source]",
                                          "app[minimum_sdk_version]",
                                          "app[built_sdk_version]",
                                          "app[build][libraries][de.rarodu.ziz.ura]",
                                          "app[slices][][arch]",
                                          "app[slices][][uuid]",
                                          "app[icon][hash]",
                                          "app[icon][prerendered]",
                                          "app[icon][width]",
                                          "app[icon][height]",
                                          "app[icon][data]"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(values["app[identifier]"], "org.example.intranet");
  EXPECT_EQ(values["app[build][libraries][de.rarodu.ziz.ura]"], "1.8.0");
  EXPECT_EQ(values["app[slices][][arch]"], "x86_64");
  // Of the three bundle files (60, 120 and 180 pixels), the form carries the 120x120 one.
  EXPECT_EQ(values["app[icon][width]"], "120");
  EXPECT_EQ(values["app[icon][height]"], "120");
  EXPECT_EQ(values["app[icon][prerendered]"], "false");
  // The icon data travels as the last part, as a file named icon.png.
  EXPECT_EQ(body->parts.back().disposition_parameter("filename"), "icon.png");
  EXPECT_EQ(body->parts.back().header("Content-Type"), "image/png");
  // The second download's URL carries the instance identifier.
  EXPECT_EQ(values["app[instance_identifier]"].size(), 40u);
  EXPECT_EQ(h.kits().requests("GET", kOnboardingSettingsPath)[1].param("instance"),
            values["app[instance_identifier]"]);
}

TEST_F(KitsOnboarding, AnUpdateIsAnnouncedFirstThenPutOnce) {
  ::testing::Harness& h = bootWithKits();
  // One answer, repeated on every GET: the app is activated but marked as needing an update.
  answerSettings({{{"app", {{"status", "activated"}, {"update_required", true}}}}});
  h.kits().on("PUT", kOnboardingUpdatePath, ::testing::fakes::FakeService::json(200, nlohmann::json::object()));
  Divivi::with({});
  // This line is logged only once the PUT has been answered.
  ASSERT_TRUE(waitForLine("[Divivi] completed application update"));
  EXPECT_EQ(notifications_, 1);
  // No PUT had been seen at notification time, so the app announces first and updates afterwards.
  EXPECT_EQ(putsAtNotification_, 0);
  EXPECT_EQ(h.kits().count("PUT", kOnboardingUpdatePath), 1u);
  // One GET and no POST: an update neither downloads again nor creates the app.
  EXPECT_EQ(h.kits().count("GET", kOnboardingSettingsPath), 1u);
  EXPECT_EQ(h.kits().count("POST", kOnboardingCreatePath), 0u);
}

TEST_F(KitsOnboarding, AFailedUpdateIsRetriedOnceAndTheAnnouncementStands) {
  ::testing::Harness& h = bootWithKits();
  answerSettings({{{"app", {{"status", "activated"}, {"update_required", true}}}}});
  // Every PUT fails, so the tests see every attempt the code makes.
  h.kits().answer("PUT", kOnboardingUpdatePath, {.status = 503});
  // Installed before the start, so the retry delay runs on this clock and the loop below drives
  // it.
  auto clock = platform::testing::ManualClock::install();
  Divivi::with({});
  ASSERT_TRUE(h.run_until([&] {
    // Each poll moves the clock one second until the retry has happened and failed.
    clock->advance(std::chrono::seconds(1));
    for (const std::string& line : log_lines())
      if (line.rfind("[Divivi] unable to complete application update: ", 0) == 0) return true;
    return false;
  }));
  // Two PUTs: the first attempt plus exactly one retry.
  EXPECT_EQ(h.kits().count("PUT", kOnboardingUpdatePath), 2u);
  // The announcement made before the PUT stands even though the update failed.
  EXPECT_EQ(notifications_, 1);
}

TEST_F(KitsOnboarding, AFailedCreateIsRetriedTenTimesAndNothingIsAnnounced) {
  ::testing::Harness& h = bootWithKits();
  answerSettings({{{"app", {{"status", "new"}}}}});
  // Every create fails, so the loop runs until the code gives up.
  h.kits().answer("POST", kOnboardingCreatePath, {.status = 503});
  auto clock = platform::testing::ManualClock::install();
  Divivi::with({});
  ASSERT_TRUE(h.run_until([&] {
    // Sixty seconds per poll lets each retry delay pass quickly.
    clock->advance(std::chrono::seconds(60));
    for (const std::string& line : log_lines())
      if (line.rfind("[Divivi] unable to complete application configure: ", 0) == 0) return true;
    return false;
  }));
  // Eleven POSTs: the first attempt plus ten retries.
  EXPECT_EQ(h.kits().count("POST", kOnboardingCreatePath), 11u);
  // A single GET, because no re-download follows a failed create.
  EXPECT_EQ(h.kits().count("GET", kOnboardingSettingsPath), 1u);
  EXPECT_EQ(notifications_, 0);
}

TEST_F(KitsOnboarding, AnEncoderThatCannotWriteSendsNothingAndTellsTheDelegate) {
  ::testing::Harness& h = bootWithKits();
  auto client = FABNetworkClient::make();
  ASSERT_TRUE(client);
  std::atomic<int> told{0};
  std::optional<fnd::Error> toldError;
  // The base URL is the fake's "/" URL with its last character removed, so it has no trailing
  // slash.
  auto operation = std::make_shared<FABOnboardingOperation>(
      [&](FABOnboardingOperation&, std::optional<fnd::Error> error) {
        toldError = error;
        ++told;
      },
      true, "key", fnd::Dict{{"de.rarodu.ziz.ura", "1.8.0"}}, nullptr, h.kits().url("/").substr(0, h.kits().url("/").size() - 1),
      client);
  // Writes to /dev/full fail with ENOSPC, so encoding the multipart body cannot succeed.
  operation->setBodyStream(fnd::OutputStream::to_file(std::filesystem::path("/dev/full"), false));
  operation->start();
  // Checked straight after start() without running the harness, so the failure is reported during
  // start().
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(toldError);
  EXPECT_EQ(toldError->domain, "FABSDKOnboardingErrorDomain");
  EXPECT_EQ(operation->error(), toldError);
  EXPECT_TRUE(operation->isFinished());
  // The count covers every method and path: nothing reached the kit fake.
  EXPECT_EQ(h.kits().count(), 0u);
  // Cancels the client's outstanding work and releases it before the test ends.
  client->invalidateAndCancel();
}

}  // namespace
}  // namespace kits::test
