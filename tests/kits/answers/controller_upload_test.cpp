// The answers controller with its real uploader against the kit services:
// a waiting package goes out once the settings arrive and is deleted after
// the answer, a busy answer is retried on the back-off, a refused upload
// still deletes its package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kits/answers/controller.h"
#include "kits/answers/log_files.h"
#include "kits/network/multipart_encoder.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/console.h"
#include "platform/foundation/notification.h"
#include "platform/testing/files.h"
#include "testing/fakes/multipart.h"
#include "tests/kits/support.h"

namespace kits_test {
namespace {

using kits::ANSZidevedController;
using testing::fakes::ScriptedAnswer;
namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;

class AnswersControllerUploadTest : public ::testing::Test {
 protected:
  AnswersControllerUploadTest() {
    harness_.emplace(testing::HarnessOptions{.fakes = {testing::Fake::kits}});
    scope_.emplace();
    net::register_runtime_classes();
    kitsRegisterDivivi(true);
    clock_ = platform::testing::ManualClock::install();
    root_ = harness_->device_directory() / "answers-root";
    kits::ANSLogger::sharedLogger().setDebugMode(true);
    fd::console::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~AnswersControllerUploadTest() override {
    if (controller_) controller_->waitUntilIdle();
    controller_.reset();
    fd::console::set_log_sink(nullptr);
    kits::ANSLogger::sharedLogger().setDebugMode(false);
    scope_.reset();
    harness_.reset();
  }

  void start() {
    kits::ANSControllerHost host;
    host.isFirstInstall = [] { return true; };
    host.settings = [this] {
      std::lock_guard lock(mutex_);
      return settings_;
    };
    host.identity = [] { return kits::ANSHostIdentity{"api-key-7", "exec-1", "install-1", "instance-1"}; };
    controller_ = ANSZidevedController::make(std::nullopt, root_, std::move(host), ANSZidevedController::defaultUploaderFactory());
  }
  // The kit host's settings arrive: the waiting package is uploaded.
  void postSettings(fd::Dict analytics = {}) {
    {
      std::lock_guard lock(mutex_);
      settings_ = fd::Dict{{"features", fd::Dict{{"collect_analytics", true}}}, {"analytics", std::move(analytics)}};
    }
    fd::NotificationCenter::default_center().post("FABSettingsAvailableNotification");
  }
  std::size_t packages() {
    return kits::ANSFileUtils::filesWithExtension("multipartmime", ANSZidevedController::eventDirectoryForRootDirectory(root_))
        .size();
  }
  bool logged(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  }
  testing::fakes::KitServices& kits() { return harness_->kits(); }

  std::optional<testing::Harness> harness_;
  std::optional<rt::Runtime::Scope> scope_;
  std::shared_ptr<platform::testing::ManualClock> clock_;
  fs::path root_;
  std::shared_ptr<ANSZidevedController> controller_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<fd::Dict> settings_;
};

TEST_F(AnswersControllerUploadTest, TheInstallPackageGoesOutOnceTheSettingsArriveAndIsDeleted) {
  start();
  controller_->waitUntilIdle();
  EXPECT_EQ(packages(), 1u);
  EXPECT_EQ(kits().event_upload_count(), 0u);
  postSettings();
  ASSERT_TRUE(harness_->run_until([&] { return kits().event_upload_count() == 1 && packages() == 0; }));
  const auto upload = kits().event_uploads()[0];
  EXPECT_EQ(upload.header("X-DIVAVOZOVID-API-KEY"), "api-key-7");
  const auto parts = kits().event_parts();
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].size(), 1u);
  const auto log = testing::fakes::gunzip(parts[0][0].content);
  ASSERT_TRUE(log);
  // The metadata line, then the install event, alone in its log.
  std::istringstream lines(*log);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find('\t');
    names.push_back(line.substr(first + 1, line.find('\t', first + 1) - first - 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"metadata", "app_installed"}));
  EXPECT_TRUE(logged("[Zideved] Finished transmission of '" + testing::fakes::multipart_boundary(upload.header("Content-Type")) + "'."));
}

TEST_F(AnswersControllerUploadTest, ABusyAnswerIsRetriedAndARefusalStillDeletesThePackage) {
  kits().script_events({ScriptedAnswer{.status = 503}, ScriptedAnswer{.status = 400}});
  start();
  controller_->waitUntilIdle();
  postSettings();
  // The flush timer's deadline is minutes away; the back-off's about 2 s.
  const auto soonest = [&] {
    const auto deadline = dispatch::Clock::next_deadline();
    return deadline ? std::chrono::duration<double>(*deadline - clock_->monotonic()).count() : 1e9;
  };
  ASSERT_TRUE(harness_->run_until([&] { return kits().event_upload_count() == 1 && soonest() < 60; }));
  EXPECT_EQ(packages(), 1u);  // waiting for its retry
  const double delay = soonest();
  EXPECT_GE(delay, 2 * 0.899);
  EXPECT_LE(delay, 2 * 1.101);
  clock_->advance(dispatch::Duration(delay));
  ASSERT_TRUE(harness_->run_until([&] { return kits().event_upload_count() == 2 && packages() == 0; }));
  EXPECT_TRUE(logged("[Zideved] Scheduling retry for '"));
  EXPECT_TRUE(logged("[Zideved] Failed to upload '"));
}

// The events folder as a killed process leaves it: a hidden body cut short,
// a body without its closing boundary under a package's name (as an older
// build wrote it in place), a whole package beside the .gz it was made from,
// and a .gz not yet packaged. Each set of events reaches the service once,
// whole; no cut body is ever sent.
TEST_F(AnswersControllerUploadTest, CutPackagesAreNeverSentAndEachGzipGoesOnce) {
  const fs::path events = ANSZidevedController::eventDirectoryForRootDirectory(root_);
  fs::create_directories(events);
  ASSERT_TRUE(platform::testing::write_file(events / "A.gz", std::string(3000, 'a')));
  ASSERT_TRUE(platform::testing::write_file(events / "B.gz", std::string(2000, 'b')));
  const std::string boundary = kits::FABMultipartMimeStreamEncoder::generateBoundary();
  kits::ANSPackageLogOperation whole(events / "A.gz", events / (boundary + ".multipartmime"), boundary);
  whole.start();
  ASSERT_TRUE(whole.succeeded());
  const std::string body = platform::testing::read_file(events / (boundary + ".multipartmime"));
  const std::string cut = kits::FABMultipartMimeStreamEncoder::generateBoundary();
  ASSERT_TRUE(platform::testing::write_file(events / ("." + cut + ".multipartmime"), body.substr(0, body.size() / 2)));
  ASSERT_TRUE(platform::testing::write_file(events / (cut + ".multipartmime"), body.substr(0, body.size() - 3)));

  start();
  controller_->waitUntilIdle();
  postSettings();
  // The install event's package, the whole one, and B's.
  ASSERT_TRUE(harness_->run_until([&] { return kits().event_upload_count() == 3 && packages() == 0; }));
  controller_->waitUntilIdle();
  EXPECT_EQ(kits().event_upload_count(), 3u);
  EXPECT_TRUE(kits().refused_events().empty());
  std::map<std::string, std::string> sent;
  for (const auto& parts : kits().event_parts()) {
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(sent.emplace(parts[0].filename, parts[0].content).second) << parts[0].filename;
  }
  EXPECT_EQ(sent["A.gz"], std::string(3000, 'a'));
  EXPECT_EQ(sent["B.gz"], std::string(2000, 'b'));
  for (const auto& entry : fs::directory_iterator(events)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    EXPECT_NE(entry.path().extension(), ".gz") << entry.path();
  }
}

// Settings whose time-outs have run out before a byte is sent, whose flush
// interval would fire without pause, or whose events URL the session cannot
// use: the package still reaches the service (each value taking its default).
struct AnswersUnusableSettings {
  const char* name;
  fd::Dict analytics;
};

class AnswersUnusableSettingsTest : public AnswersControllerUploadTest,
                                    public ::testing::WithParamInterface<AnswersUnusableSettings> {};

TEST_P(AnswersUnusableSettingsTest, ThePackageStillReachesTheService) {
  start();
  controller_->waitUntilIdle();
  ASSERT_EQ(packages(), 1u);
  postSettings(GetParam().analytics);
  ASSERT_TRUE(harness_->run_until([&] { return kits().event_upload_count() == 1 && packages() == 0; }));
  controller_->waitUntilIdle();
  EXPECT_FALSE(controller_->hasFlushTimer());
  EXPECT_FALSE(logged("[Zideved] Failed to upload '"));
  EXPECT_TRUE(kits().refused_events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, AnswersUnusableSettingsTest,
    ::testing::Values(
        AnswersUnusableSettings{"TimeoutsZero", fd::Dict{{"upload_timeout_secs", 0}, {"low_power_upload_timeout_secs", 0}}},
        AnswersUnusableSettings{"TimeoutsMinusOne",
                                fd::Dict{{"upload_timeout_secs", -1}, {"low_power_upload_timeout_secs", -1}}},
        AnswersUnusableSettings{"TimeoutsNaN", fd::Dict{{"upload_timeout_secs", std::nan("")},
                                                        {"low_power_upload_timeout_secs", std::nan("")}}},
        AnswersUnusableSettings{"TimeoutsTiny",
                                fd::Dict{{"upload_timeout_secs", 1e-9}, {"low_power_upload_timeout_secs", 1e-9}}},
        AnswersUnusableSettings{"FlushTiny", fd::Dict{{"flush_interval_secs", 1e-6}}},
        AnswersUnusableSettings{"FtpURL", fd::Dict{{"url", "ftp://answers.example.net/spi/v2/events"}}}),
    [](const ::testing::TestParamInfo<AnswersUnusableSettings>& value) { return std::string(value.param.name); });

}  // namespace
}  // namespace kits_test
