// The crash reporting controller on a harness app with the kit services fake:
// start-up and the current report, the launch marker and start times, the
// fate of earlier reports (urgent, delegate, prompt per report, removal),
// leftovers in processing and prepared, the upload retry, the state keys, the
// handler installation with its 2-second check, and crashes in child
// processes with and without the crash callback.
//
// Each test that starts a controller installs the crash handlers in this
// process; TearDown puts back what was there before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <set>

#include "analytics/selectors.h"
#include "crash/capture/context.h"
#include "crash/capture/mach_exception.h"
#include "crash/capture/setup.h"
#include "crash/capture/user_logging.h"
#include "crash/reports/crash_reporting_controller.h"
#include "crash/reports/fcr_analytics.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/package_report_operation.h"
#include "crash/reports/settings.h"
#include "kits/host/settings_manager.h"
#include "kits/network/multipart_encoder.h"
#include "platform/foundation/stream.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/notification.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_device.h"
#include "platform/ui/application.h"
#include "testing/harness/appsim_process.h"
#include "tests/crash/context_support.h"
#include "tests/crash/reports/upload_support.h"

namespace crash_controller_test {
namespace {

namespace fs = std::filesystem;
namespace fd = platform::foundation;
namespace net = platform::net;
namespace rt = platform::rt;
using crash_upload_test::UploadTestBase;
namespace ui = platform::ui;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::fakes::ScriptedAnswer;

// The delegate the facade would be: configurable answers, recorded calls.
class ControllerTestDelegate : public crash::CLSCrashReportingControllerDelegate {
 public:
  // submit answers true, decline answers false, and hold keeps the completion until release or
  // answerHeld answers it.
  enum class Answer { submit, decline, hold };

  // ---- configuration (set before start) ----
  std::optional<fd::Dict> downloaded;  // the kit settings (none: the defaults)
  // The tests set this to false to let an earlier launch's report go by the urgent road during
  // start.
  bool mustInform = true;
  // Returned as whether background sessions may be used; the leftover tests set it to true.
  bool background = false;
  bool callback = false;
  // Signals the delegate wants delivered; the controller turns them into exception bits, as the
  // mask test shows.
  std::set<int> ensured;
  Answer answer = Answer::submit;
  // An entry here overrides `answer` for that report.
  std::map<std::string, Answer> answers;  // by report identifier, over `answer`
  // Runs inside the API-key ask made during start, so a test can look at the disk at that moment
  // of start.
  std::function<void()> duringStart;      // run when start asks for the API key

  // ---- answers ----
  std::optional<std::string> APIKeyForCrashReportingController(crash::CLSCrashReportingController&) override {
    // The hook runs before the key is returned, so what it sees comes before the controller gets
    // the key.
    if (duringStart) duringStart();
    return std::string(testing::kHarnessKitAPIKey);
  }
  std::optional<std::string> installIDForCrashReportingController(crash::CLSCrashReportingController&) override {
    return std::string("controller-install-id");
  }
  bool isFirstInstallForCrashReportingController(crash::CLSCrashReportingController&) override { return true; }
  std::shared_ptr<const crash::CLSSettings> settingsForCrashReportingController(
      crash::CLSCrashReportingController&) override {
    // Counted before the lock and kept atomic so the test thread can read it without the mutex.
    settingsAsked.fetch_add(1);
    // setDownloaded may change `downloaded` from the test thread while the controller asks from
    // another.
    std::lock_guard lock(mutex_);
    return std::make_shared<const crash::CLSSettings>(downloaded);
  }
  bool reportingControllerCanUseBackgroundSessions(crash::CLSCrashReportingController&) override { return background; }
  bool reportingControllerMustInformDelegateOfReports(crash::CLSCrashReportingController&) override {
    return mustInform;
  }
  void reportingControllerDidDetectReportForLastExecution(crash::CLSCrashReportingController&,
                                                          const std::shared_ptr<crash::CLSInternalReport>& report,
                                                          std::function<void(bool)> completion) override {
    // The per-report answer wins over the default one.
    Answer given = answer;
    if (auto it = answers.find(report->identifier()); it != answers.end()) given = it->second;
    {
      // Each ask is recorded in order, and a held completion is stored under the same lock.
      std::lock_guard lock(mutex_);
      asked_.push_back(report->identifier());
      if (given == Answer::hold) held_.emplace_back(report->identifier(), completion);
    }
    // Non-held answers are given after the lock is released, so the mutex is free while the
    // controller acts on the answer.
    if (given != Answer::hold) completion(given == Answer::submit);
  }
  void reportingControllerInternalDidDetectReportForLastExecution(
      crash::CLSCrashReportingController&, const std::shared_ptr<crash::CLSInternalReport>& report) override {
    std::lock_guard lock(mutex_);
    // Stores the report identifier with its isCrash flag; a report with only error records is told
    // as false.
    told_.emplace_back(report->identifier(), report->isCrash());
  }
  bool reportingControllerEnsureDeliveryOfUnixSignal(crash::CLSCrashReportingController&, int signal) override {
    return ensured.count(signal) != 0;
  }
  // Read at start; only when it is true does the controller install itself as the crash callback.
  bool shouldInstallCrashCallback() override { return callback; }
  void detectedCrash() override { crashes.fetch_add(1); }

  // ---- records ----
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::pair<std::string, bool>> told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }
  // Answers every held report (in the order asked).
  void release(bool submit) {
    // Held completions are swapped out under the lock and called outside it, so a completion can
    // reach the delegate again without finding held_ locked.
    std::vector<std::pair<std::string, std::function<void(bool)>>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& [id, completion] : held) completion(submit);
  }
  // Answers the held report of that identifier; false when none is held.
  bool answerHeld(const std::string& id, bool submit) {
    std::function<void(bool)> completion;
    {
      std::lock_guard lock(mutex_);
      // Takes the first held entry with that identifier and removes it, so each held report can be
      // answered once.
      auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& entry) { return entry.first == id; });
      if (it == held_.end()) return false;
      completion = std::move(it->second);
      held_.erase(it);
    }
    completion(submit);
    return true;
  }
  void setDownloaded(fd::Dict settings) {
    std::lock_guard lock(mutex_);
    downloaded = std::move(settings);
  }
  // Incremented on each settings ask; the listener test compares it before and after
  // notifications.
  std::atomic<int> settingsAsked{0};
  // Counts detectedCrash calls made through the installed callback.
  std::atomic<int> crashes{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::vector<std::pair<std::string, bool>> told_;
  std::vector<std::pair<std::string, std::function<void(bool)>>> held_;
};

// crash writes image and signal records; errors writes one error record; none writes only metadata
// and a log; noIdentifier writes crash records under metadata without a session_id.
enum class Records { crash, errors, none, noIdentifier };

struct ControllerSetup {
  // Each field is passed on as a set-up option: plain reports to start, a manual clock, and
  // whether an app is booted.
  bool plainReports = false;
  bool manualClock = false;
  bool app = true;
};

class CrashReportingControllerTest : public UploadTestBase {
 protected:
  // A new delegate for each test, so configured answers and records never carry over.
  void SetUp() override { delegate_ = std::make_shared<ControllerTestDelegate>(); }

  void TearDown() override {
    // Queued operations finish before the context is reset, so none runs against the torn-down
    // handlers.
    if (controller_) controller_->operationQueue()->wait_until_all_finished();
    // The handlers the start installed go; what was there before comes back.
    crash::CLSContextResetForTesting();
    // Dropped before the delegate it holds and before the base class tears down the device.
    controller_.reset();
    delegate_.reset();
    crash::CLSFCRAnalytics::resetForTesting();
    UploadTestBase::TearDown();
  }

  // The device, the app and a controller not yet started.
  void setUpController(ControllerSetup setup = {}) {
    // Installed before the device and controller are made, so every time read afterwards comes
    // from the manual clock.
    if (setup.manualClock) clock_ = platform::testing::ManualClock::install();
    start({.debug = true, .plainReports = setup.plainReports});
    // The handler tests skip the app, and app_ then stays null.
    if (setup.app) app_ = &harness_->boot_app(platform::sim::AppImage{});
    // Made but not started, so a test can set the delegate and disk first and then call
    // startController.
    controller_ = crash::CLSCrashReportingController::initWithFileManager(fileManager_, delegate_);
    ASSERT_NE(controller_, nullptr);
  }
  // A controller on a device of these options (no app).
  void setUpWith(testing::HarnessOptions options) {
    // Builds the device straight from these options and registers the runtime classes itself; no
    // app is booted.
    harness_.emplace(std::move(options));
    net::register_runtime_classes();
    kits::register_runtime_classes();
    fileManager_ = std::make_shared<crash::CLSFileManager>();
    controller_ = crash::CLSCrashReportingController::initWithFileManager(fileManager_, delegate_);
    ASSERT_NE(controller_, nullptr);
  }
  // Starts with a fresh profiling mark and no beta token.
  bool startController() { return controller_->startWithProfilingMark(crash::CLSProfilingMark(), std::nullopt); }

  // An earlier run's folder in active (or in `folder`).
  std::string writeEarlier(const std::string& id, Records records, std::optional<std::string> folder = std::nullopt) {
    // The folder is named by `id`, which is also written as its session_id, so the delegate is
    // asked about that identifier.
    const fs::path path = fs::path(folder.value_or(fileManager_->activePath())) / id;
    fs::create_directories(path);
    if (records == Records::noIdentifier) {
      // Metadata without a session_id, so the report has no identifier.
      std::ofstream(path / "metadata.clsrecord") << "{\"identity\":{\"api_key\":\"k\"}}\n";
    } else {
      std::ofstream(path / "metadata.clsrecord")
          << "{\"identity\":{\"session_id\":\"" << id << "\",\"api_key\":\"" << testing::kHarnessKitAPIKey << "\"}}\n";
    }
    std::ofstream(path / "sdk.log") << "INFO  [x:1] run " << id << "\n";
    // noIdentifier gets the same crash records as crash, so it differs only by its missing
    // identifier.
    if (records == Records::crash || records == Records::noIdentifier) {
      std::ofstream(path / "binary_images.clsrecord")
          << "{\"load\":{\"base\":4096,\"size\":4096,\"uuid\":\"00000000000000000000000000000000\","
             "\"path\":\"/gone/app\"}}\n";
      // Two JSON lines: the signal, then the threads with one stack frame.
      std::ofstream(path / "signal.clsrecord") << "{\"signal\":{\"number\":11,\"code\":0,\"time\":1000}}\n"
                                               << "{\"threads\":[{\"stacktrace\":[4200]}]}\n";
    } else if (records == Records::errors) {
      std::ofstream(path / "errors_a.clsrecord") << "{\"error\":{\"domain\":\"d\",\"code\":1}}\n";
    }
    return path.string();
  }
  void writeMarker() {
    // The marker lives under the structure path, which may not exist before start.
    fs::create_directories(fileManager_->structurePath());
    // An empty file is enough; only its presence marks the earlier launch as failed.
    std::ofstream(fileManager_->launchMarkerPath()).flush();
  }

  std::string currentFolder() const {
    // The current run's folder is named by the host's execution identifier.
    return fileManager_->activePath() + "/" + kits::Divivi::sharedSDK()->executionIdentifier();
  }
  // Folder names in active other than the current run's.
  std::vector<std::string> earlierInActive() const {
    // Sorted and without the current run, so tests compare plain lists of the earlier runs' names.
    std::vector<std::string> names;
    const std::string current = kits::Divivi::sharedSDK()->executionIdentifier();
    for (const auto& path : fileManager_->activePathContents()) {
      const std::string name = fs::path(path).filename().string();
      if (name != current) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The internal key-value store as the next launch would read it.
  fd::Dict internalKeys() {
    // Drains the logging queue first so recent key writes are in the store before it is read.
    EXPECT_TRUE(crash_test::drain_logging_queue());
    // Gives an empty dictionary when the compacted entries cannot be read.
    auto entries = crash::CLSUserLoggingGetCompactedKVEntries(&crash::_clsContext.readonly->logging.internalKVStorage, true);
    return entries.value_or(fd::Dict{});
  }
  std::string key(const char* name) {
    const fd::Dict keys = internalKeys();
    const fd::Value& value = keys.get(name);
    return value.string() ? *value.string() : std::string("<none>");
  }
  bool hasLine(const std::string& line) {
    const auto lines = harness_->capture().log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The current run's own log file, where the controller writes its submission steps.
  std::string sdkLog() { return platform::testing::read_file(fs::path(currentFolder()) / "sdk.log"); }
  // Runs the main loop and the work queue until `done` holds (30 s only catch a hang).
  bool until(const std::function<bool()>& done) { return harness_->run_until(done); }

  // Keeps the runtime scope for the test's whole life.
  rt::Runtime::Scope scope_;
  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::shared_ptr<ControllerTestDelegate> delegate_;
  std::shared_ptr<crash::CLSCrashReportingController> controller_;
  ui::Application* app_ = nullptr;
};

// ---- start ------------------------------------------------------------------------------

TEST_F(CrashReportingControllerTest, LaunchMarkerWhoseFirstWriteFailsIsWrittenWhenTheReportIsSetUp) {
  // The first write of the launch marker fails with EIO; the marker must still exist by the time
  // the API key is asked for, so start writes it again.
  setUpController({.manualClock = true});
  bool markerDuringStart = false;
  delegate_->duringStart = [&] { markerDuringStart = fs::exists(fileManager_->launchMarkerPath()); };
  platform::testing::fail_next(platform::testing::FileOp::write, fileManager_->launchMarkerPath(), EIO);
  ASSERT_TRUE(controller_->startWithProfilingMark(crash::CLSProfilingMark(), std::nullopt));
  EXPECT_TRUE(markerDuringStart);
}

TEST_F(CrashReportingControllerTest, StartMakesTheTreeTheCurrentReportAndTheStartTimes) {
  setUpController({.manualClock = true});
  // max_concurrent of 1 makes the work queue run one operation at a time.
  EXPECT_EQ(controller_->operationQueue()->name(), "com.vidudur.divavozovid.ios.work-queue");
  EXPECT_EQ(controller_->operationQueue()->max_concurrent(), 1);
  bool markerDuringStart = false;
  delegate_->duringStart = [&] { markerDuringStart = fs::exists(fileManager_->launchMarkerPath()); };

  // Worked times: the mark is taken, 250 ms pass, then start records 250; after 500 ms more the
  // first main-loop turn records 750, measured from the same mark.
  const std::uint64_t mark = crash::CLSProfilingMark();
  clock_->advance(250ms);
  ASSERT_TRUE(controller_->startWithProfilingMark(mark, std::string("2:abc")));
  // The marker already exists when start asks for the API key.
  EXPECT_TRUE(markerDuringStart);
  EXPECT_TRUE(fs::exists(fileManager_->launchMarkerPath()));
  for (const auto& folder : {fileManager_->activePath(), fileManager_->processingPath(), fileManager_->preparedPath()}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  const fs::path current = currentFolder();
  ASSERT_TRUE(fs::is_directory(current));
  std::vector<std::string> metadata;
  {
    std::istringstream in(platform::testing::read_file(current / "metadata.clsrecord"));
    for (std::string line; std::getline(in, line);) metadata.push_back(line);
  }
  // Four metadata lines; the first holds the identity fields checked below.
  ASSERT_EQ(metadata.size(), 4u);
  EXPECT_THAT(metadata[0], HasSubstr("\"session_id\":\"" + kits::Divivi::sharedSDK()->executionIdentifier() + "\""));
  EXPECT_THAT(metadata[0], HasSubstr("\"beta_token\":\"2:abc\""));
  EXPECT_THAT(metadata[0], HasSubstr("\"install_id\":\"controller-install-id\""));
  crash::CLSContextBinaryImageQueue()->sync([] {});  // the image list is written there
  EXPECT_TRUE(fs::exists(current / "binary_images.clsrecord"));
  EXPECT_TRUE(fs::exists(current / "sdk.log"));
  EXPECT_EQ(key("com.divavozovid.kit-start-time"), "250");
  EXPECT_EQ(key("com.divavozovid.first-run-loop-time"), "<none>");

  // The first main-queue turn takes the marker away and notes the time.
  clock_->advance(500ms);
  platform::dispatch::RunLoop::main().run_pending();
  // The marker is removed at the first main-queue turn, so a launch that gets that far is not
  // marked as failed.
  EXPECT_FALSE(fs::exists(fileManager_->launchMarkerPath()));
  EXPECT_EQ(key("com.divavozovid.first-run-loop-time"), "750");
  EXPECT_EQ(key("com.divavozovid.kit-start-time"), "250");
}

TEST_F(CrashReportingControllerTest, DisabledReportingEmptiesEveryFolderAndInstallsNothing) {
  // collect_reports set to false: start returns false, every folder is emptied, no handlers are
  // installed and nobody is asked.
  setUpController();
  delegate_->downloaded = fd::Dict{{"features", fd::Dict{{"collect_reports", false}}}};
  writeEarlier("OLD", Records::crash);
  writeEarlier("HALF", Records::crash, fileManager_->processingPath());
  writePackage();
  ASSERT_FALSE(startController());
  EXPECT_TRUE(hasLine("[Divavozovid:Crash] Reporting is disabled"));
  // The pending folder is emptied too, not only the three made at start.
  for (const auto& folder : {fileManager_->activePath(), fileManager_->processingPath(), fileManager_->preparedPath(),
                             fileManager_->pendingPath()}) {
    EXPECT_TRUE(fileManager_->contentsOfDirectory(folder).empty()) << folder;
  }
  // No context means the crash handlers were never installed.
  EXPECT_FALSE(crash::CLSContextIsInitialized());
  EXPECT_TRUE(delegate_->asked().empty());
  EXPECT_EQ(kits().report_upload_count(), 0u);
}

TEST_F(CrashReportingControllerTest, ALegacyTreeGoesBeforeThisLaunchsFoldersAreMade) {
  setUpController({.app = false});
  // A "sendable" folder under the root marks a legacy tree; it is removed whole, the earlier
  // report in active included, before this launch's folders are made.
  fs::create_directories(fs::path(fileManager_->rootPath()) / "sendable");
  writeEarlier("LEGACY", Records::crash);
  ASSERT_TRUE(startController());
  EXPECT_TRUE(hasLine("[Divavozovid:FileManager] Removed legacy structure at " + fileManager_->rootPath()));
  EXPECT_FALSE(fs::exists(fs::path(fileManager_->rootPath()) / "sendable"));
  // The earlier report went with the legacy tree, so the delegate is never asked about it.
  EXPECT_TRUE(delegate_->asked().empty());
  EXPECT_TRUE(earlierInActive().empty());
  EXPECT_TRUE(fs::exists(fs::path(currentFolder()) / "metadata.clsrecord"));
  EXPECT_TRUE(fs::is_directory(fileManager_->preparedPath()));
}

// ---- earlier reports ------------------------------------------------------------------------

TEST_F(CrashReportingControllerTest, UrgentReportAfterAFailedLaunchIsSentBeforeStartReturns) {
  // Marker present and no delegate to inform: the earlier crash is urgent, and start packages and
  // sends it before returning.
  setUpController({.plainReports = true});
  delegate_->mustInform = false;
  writeMarker();
  writeEarlier("URGENT", Records::crash);
  ASSERT_TRUE(startController());
  // Packaged and sent on this thread: nothing left, the delegate never asked.
  EXPECT_EQ(kits().report_upload_count(), 1u);
  EXPECT_TRUE(earlierInActive().empty());
  EXPECT_TRUE(fileManager_->processingPathContents().empty());
  EXPECT_TRUE(fileManager_->preparedPathContents().empty());
  EXPECT_TRUE(delegate_->asked().empty());
  // Though never asked, the delegate is still told of the report and that it is a crash.
  EXPECT_EQ(delegate_->told(), (std::vector<std::pair<std::string, bool>>{{"URGENT", true}}));
  EXPECT_TRUE(hasLine("[Divavozovid:Crash] Last launch failed: this may indicate a crash shortly after app launch."));
}

// The urgent upload fails and leaves its package in prepared. The leftovers
// of earlier launches were listed before it was made: only the earlier
// package is taken up; the new one waits for its retry.
TEST_F(CrashReportingControllerTest, ThisLaunchsOwnPackageIsNotTakenUpAsALeftover) {
  setUpController({.plainReports = true, .manualClock = true});
  delegate_->mustInform = false;
  writeMarker();
  writeEarlier("URGENT", Records::crash);
  const std::string leftover = writePackage("left in prepared");
  // Only the first upload is refused; later uploads get the fake's default answer.
  kits().script_reports({ScriptedAnswer{.status = 400, .headers = {{"Content-Type", "application/json"}}}});
  ASSERT_TRUE(startController());
  // The urgent upload was made during the start. Without background sessions
  // the pass over the leftovers is queued at once, and may already be sending.
  ASSERT_GE(kits().report_upload_count(), 1u);
  std::string urgent;
  // Any prepared file other than the leftover is the urgent package that failed.
  for (const auto& path : fileManager_->preparedPathContents()) {
    if (path != leftover) urgent = path;
  }
  ASSERT_FALSE(urgent.empty());
  controller_->operationQueue()->wait_until_all_finished();
  // Only the leftover goes through the pass over earlier packages; the urgent package is not
  // listed there.
  EXPECT_TRUE(hasLine("[Divavozovid:Crash:Reports] Submitting async " + leftover));
  EXPECT_FALSE(hasLine("[Divavozovid:Crash:Reports] Submitting async " + urgent));
  // Each went up once: the urgent package during the start, the leftover
  // from the pass.
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 2; }));
  controller_->operationQueue()->wait_until_all_finished();
  EXPECT_EQ(kits().report_upload_count(), 2u);
}

TEST_F(CrashReportingControllerTest, AFailedLaunchWithADelegateToInformIsNotUrgent) {
  setUpController();
  // With a delegate to inform, a failed launch's report goes to the delegate rather than the
  // urgent road, and stays in active until answered.
  delegate_->mustInform = true;
  delegate_->answer = ControllerTestDelegate::Answer::hold;
  writeMarker();
  writeEarlier("MARKED", Records::crash);
  ASSERT_TRUE(startController());
  EXPECT_EQ(delegate_->asked(), std::vector<std::string>{"MARKED"});
  EXPECT_EQ(earlierInActive(), std::vector<std::string>{"MARKED"});
  delegate_->release(true);
  // Both conditions are needed: the upload happens before its folder is removed.
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 1 && earlierInActive().empty(); }));
  ASSERT_TRUE(until([&] { return fileManager_->preparedPathContents().empty(); }));
}

TEST_F(CrashReportingControllerTest, EarlierReportsGoWhereTheirRecordsAndTheDelegateSay) {
  setUpController();
  // Urgent processing allowed, but no marker before start: the marker made
  // during start does not make these reports urgent.
  delegate_->mustInform = false;
  delegate_->answer = ControllerTestDelegate::Answer::hold;
  writeEarlier("CRASH", Records::crash);
  writeEarlier("ERRORS", Records::errors);
  writeEarlier("DECLINED", Records::crash);
  writeEarlier("EMPTY", Records::none);
  writeEarlier("NOID", Records::noIdentifier);
  ASSERT_TRUE(startController());

  // Asked on this thread for the reports with records, nothing decided yet.
  auto asked = delegate_->asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"CRASH", "DECLINED", "ERRORS"}));
  auto told = delegate_->told();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"CRASH", true}, {"DECLINED", true}, {"ERRORS", false}}));
  // The folders without records or identifier go on the work queue.
  controller_->operationQueue()->wait_until_all_finished();
  // The report without records and the one without an identifier are removed from active; the
  // three with records wait for their answers.
  EXPECT_EQ(earlierInActive(), (std::vector<std::string>{"CRASH", "DECLINED", "ERRORS"}));
  EXPECT_EQ(kits().report_upload_count(), 0u);

  // A decline removes only that report and logs the delegate request.
  ASSERT_TRUE(delegate_->answerHeld("DECLINED", false));
  ASSERT_TRUE(until([&] { return earlierInActive().size() == 2; }));
  EXPECT_EQ(earlierInActive(), (std::vector<std::string>{"CRASH", "ERRORS"}));
  EXPECT_TRUE(hasLine("[Divavozovid:Crash] Removing report at request of delegate"));
  ASSERT_TRUE(delegate_->answerHeld("ERRORS", true));
  ASSERT_TRUE(delegate_->answerHeld("CRASH", true));
  // CRASH and ERRORS are sent; DECLINED was removed unsent.
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 2 && earlierInActive().empty(); }));
  ASSERT_TRUE(until([&] { return fileManager_->preparedPathContents().empty(); }));
  EXPECT_TRUE(fileManager_->processingPathContents().empty());
  EXPECT_EQ(kits().report_upload_count(), 2u);
}

// ---- the user prompt ----------------------------------------------------------------------------

fd::Dict prompt_settings() {
  // The send buttons' texts follow the cancel text; the alerts show them at indices 0, 1 and 2.
  return fd::Dict{{"features", fd::Dict{{"prompt_enabled", true}}},
                  {"prompt", fd::Dict{{"title", "Report?"},
                                      {"message", "It crashed."},
                                      {"cancel_button_title", "No"},
                                      {"send_button_title", "Yes"},
                                      {"always_send_button_title", "Always"}}}};
}

TEST_F(CrashReportingControllerTest, EachPromptActsOnItsOwnReport) {
  setUpController();
  delegate_->downloaded = prompt_settings();
  writeEarlier("A", Records::crash);
  writeEarlier("B", Records::crash);
  writeEarlier("C", Records::errors);
  ASSERT_TRUE(startController());
  // One alert per report, in the order the delegate was asked.
  ASSERT_TRUE(until([&] { return app_->visible_alert_views().size() == 3; }));
  // The alerts are in the same order as the asks, so order[i] names the report of alerts[i].
  const auto order = delegate_->asked();
  ASSERT_EQ(order.size(), 3u);
  const auto alerts = app_->visible_alert_views();
  for (const auto& alert : alerts) {
    EXPECT_EQ(alert->title, "Report?");
    EXPECT_EQ(alert->message, "It crashed.");
    ASSERT_EQ(alert->number_of_buttons(), 3);
    EXPECT_EQ(alert->cancel_button_index(), 0);
    EXPECT_EQ(alert->button_title(0), "No");
    EXPECT_EQ(alert->button_title(1), "Yes");
    EXPECT_EQ(alert->button_title(2), "Always");
  }
  // Counts the reports whose alert has not yet been answered.
  EXPECT_EQ(controller_->reportsAwaitingUserAnswer(), 3u);
  EXPECT_TRUE(hasLine("[Divavozovid:Crash] Displaying permission alert"));

  // The first alert shown still acts, on its own report only.
  alerts[0]->tap(1);
  // Waiting for both shows the report was sent and its folder removed.
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 1 && earlierInActive().size() == 2; }));
  auto left = earlierInActive();
  EXPECT_EQ(std::count(left.begin(), left.end(), order[0]), 0);

  // Index 0 is "No": the third report is removed unsent.
  alerts[2]->tap(0);
  ASSERT_TRUE(until([&] { return earlierInActive().size() == 1; }));
  EXPECT_EQ(earlierInActive(), std::vector<std::string>{order[1]});
  EXPECT_TRUE(hasLine("[Divavozovid:Crash] Removing report at request of user"));

  // "Always" sends this one report; the choice is not remembered.
  alerts[1]->tap(2);
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 2 && earlierInActive().empty(); }));
  EXPECT_EQ(controller_->reportsAwaitingUserAnswer(), 0u);

  // An answered alert tapped again does nothing more.
  alerts[0]->tap(1);
  // Neither tap re-sends anything, so the upload count stays at 2.
  alerts[2]->tap(1);
  ASSERT_TRUE(until([&] { return fileManager_->preparedPathContents().empty(); }));
  controller_->operationQueue()->wait_until_all_finished();
  EXPECT_EQ(kits().report_upload_count(), 2u);
}

TEST_F(CrashReportingControllerTest, PromptInAnExtensionSubmitsWithoutAsking) {
  // An extension bundle with debug logging and no app: with no app to show an alert, the report is
  // submitted without asking.
  setUpWith({.fakes = {testing::Fake::kits},
             .profile = {{"launch_arguments", {"-FIRDebugEnabled"}}},
             .info = fd::Dict{{"NSExtension", fd::Dict{{"NSExtensionPointIdentifier", "com.example.widget"}}}}});
  delegate_->downloaded = prompt_settings();
  writeEarlier("EXT", Records::crash);
  ASSERT_TRUE(startController());
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 1 && earlierInActive().empty(); }));
  EXPECT_EQ(controller_->reportsAwaitingUserAnswer(), 0u);
  EXPECT_FALSE(hasLine("[Divavozovid:Crash] Displaying permission alert"));
}

// ---- leftovers and results ----------------------------------------------------------------------

TEST_F(CrashReportingControllerTest, LeftoversInProcessingAndPreparedAreTakenUp) {
  // Set before setUpController; the delegate already exists from SetUp.
  delegate_->background = true;
  setUpController();
  // HALF is packaged again and sent; NOID has no identifier and is cleared away unsent, so there
  // are two uploads: HALF and the leftover package.
  writeEarlier("HALF", Records::crash, fileManager_->processingPath());
  writeEarlier("NOID", Records::noIdentifier, fileManager_->processingPath());
  const std::string package = writePackage("left in prepared");
  ASSERT_TRUE(startController());
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 2; }));
  ASSERT_TRUE(until([&] {
    return fileManager_->processingPathContents().empty() && fileManager_->preparedPathContents().empty();
  }));
  bool leftover = false;
  // The leftover is recognised by its part content, which only writePackage put there.
  for (const auto& parts : kits().report_parts()) {
    for (const auto& part : parts) leftover = leftover || part.content == "left in prepared";
  }
  EXPECT_TRUE(leftover);
}

// What a process killed mid-package leaves (a hidden body without its
// closing boundary, or, from a build that wrote under the final name, a
// visible one), an entry that is no file, and what one killed between a
// package and its folder's removal leaves (a whole package beside its
// report's folder): the launch sends each report once, whole.
TEST_F(CrashReportingControllerTest, CutPackagesGoAndAPackagedReportIsNotPackagedAgain) {
  delegate_->background = true;
  setUpController();
  writeEarlier("CUT", Records::crash, fileManager_->processingPath());
  writeEarlier("DONE", Records::crash, fileManager_->processingPath());
  // The whole package of DONE, and the heads of two cut packages of CUT.
  auto package = [&](const std::string& name, const std::string& id, bool whole) {
    const std::string boundary = kits::FABMultipartMimeStreamEncoder::generateBoundary();
    // The name is the prefix, a fresh boundary and the package suffix; a "." prefix hides the
    // file.
    const std::string path = fileManager_->preparedPath() + "/" + name + boundary + ".multipartmime";
    auto stream = fd::OutputStream::to_file(fs::path(path), false);
    kits::FABMultipartMimeStreamEncoder encoder(stream, boundary);
    encoder.beginEncoding();
    encoder.addValue(fd::Value(testing::kHarnessKitAPIKey), std::string("api_key"));
    encoder.addValue(fd::Value(id), std::string("report_id"));
    const std::string bytes = "sdk log of " + id;
    encoder.addFileData(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        std::string("sdk.log.gz"), std::string("text/plain"), std::string("sdk.log"));
    if (whole) {
      encoder.endEncoding();
    } else {
      stream->close();
    }
    return path;
  };
  // DONE's whole package sits beside DONE's folder in processing, as if the process died before
  // removing the folder.
  const std::string done = package("", "DONE", true);
  const std::string hidden = package(".", "CUT", false);
  const std::string visible = package("", "CUT", false);
  // A folder bearing the package suffix, an entry that is not a file.
  const std::string folder = fileManager_->preparedPath() + "/FOLDER.multipartmime";
  fs::create_directories(folder);
  // The whole package is complete and names DONE; a cut one is incomplete.
  EXPECT_TRUE(crash::CLSPackageReportOperation::isCompletePackageAtPath(done));
  EXPECT_EQ(crash::CLSPackageReportOperation::reportIdentifierOfPackageAtPath(done), "DONE");
  EXPECT_FALSE(crash::CLSPackageReportOperation::isCompletePackageAtPath(visible));

  ASSERT_TRUE(startController());
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 2; }));
  ASSERT_TRUE(until([&] {
    return fileManager_->processingPathContents().empty() && fs::is_empty(fileManager_->preparedPath());
  }));
  controller_->operationQueue()->wait_until_all_finished();
  // Waiting for the queue to finish shows that no third upload followed.
  EXPECT_EQ(kits().report_upload_count(), 2u);
  EXPECT_TRUE(kits().refused_reports().empty());
  std::multiset<std::string> ids;
  for (const auto& parts : kits().report_parts()) {
    for (const auto& part : parts) {
      if (part.name == "report_id") ids.insert(part.content);
    }
  }
  // Each report goes up once: CUT repackaged from processing, DONE from its whole package, with
  // its processing folder removed unpackaged.
  EXPECT_EQ(ids, (std::multiset<std::string>{"CUT", "DONE"}));
  for (const std::string& path : {hidden, visible, folder}) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(hasLine("[Divavozovid:Crash] Removing an incomplete package: " + fs::path(path).filename().string()));
  }
  EXPECT_TRUE(hasLine("[Divavozovid:Crash] Removing a processing item whose report is already packaged: DONE"));
}

// Regular files where the folders of the tree belong: the launch makes the
// folders and takes up the earlier report.
TEST_F(CrashReportingControllerTest, FilesInPlaceOfTheTreesFoldersAreReplacedAndTheEarlierReportSent) {
  // No delegate to inform, so the earlier report can be sent without asking.
  delegate_->mustInform = false;
  setUpController();
  writeEarlier("EARLIER", Records::crash);
  for (const std::string& folder : {fileManager_->processingPath(), fileManager_->preparedPath()}) {
    // Opening an ofstream on the folder path makes a regular file where the folder belongs.
    std::ofstream(folder) << "not a folder";
  }
  ASSERT_TRUE(startController());
  for (const std::string& folder : {fileManager_->activePath(), fileManager_->processingPath(), fileManager_->preparedPath()}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 1; }));
  ASSERT_TRUE(until([&] { return fileManager_->preparedPathContents().empty() && earlierInActive().empty(); }));
  EXPECT_TRUE(kits().refused_reports().empty());

  // With active itself a file, the launch still starts.
  controller_->operationQueue()->wait_until_all_finished();
  crash::CLSContextResetForTesting();
  controller_ = crash::CLSCrashReportingController::initWithFileManager(fileManager_, delegate_);
  fs::remove_all(fileManager_->activePath());
  std::ofstream(fileManager_->activePath()) << "not a folder";
  ASSERT_TRUE(startController());
  EXPECT_TRUE(fs::is_directory(currentFolder()));
}

TEST_F(CrashReportingControllerTest, AFailedUploadKeepsThePackageAndTriesAgainAfterTenMinutes) {
  // The manual clock lets the test hold the retry timer and fire it.
  setUpController({.manualClock = true});
  delegate_->answer = ControllerTestDelegate::Answer::hold;
  writeEarlier("RETRY", Records::crash);
  kits().script_reports({ScriptedAnswer{.status = 400, .headers = {{"Content-Type", "application/json"}}}});
  ASSERT_TRUE(startController());
  // The 2-second check first, so only the retry waits on the clock.
  clock_->advance(2s);
  platform::dispatch::RunLoop::main().run_pending();
  // The report is released only after the 2-second check, so the only timer left is the retry.
  delegate_->release(true);
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 1; }));
  ASSERT_TRUE(until([&] { return sdkLog().find("Error: failed to submit report '") != std::string::npos; }));
  // The failed package stays in prepared.
  ASSERT_EQ(fileManager_->preparedPathContents().size(), 1u);
  EXPECT_TRUE(until([&] {
    const auto lines = harness_->capture().log_lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("[Divavozovid:Crash] report submission failed with error ", 0) == 0;
    });
  }));
  // The retry is on the clock once its deadline is; the failure's lines come just before.
  const auto due = clock_->monotonic() + std::chrono::seconds(600);
  ASSERT_TRUE(until([&] { return platform::dispatch::Clock::next_deadline() == due; }));
  clock_->advance(599s);
  // Draining the queue here shows no upload was made early.
  controller_->operationQueue()->wait_until_all_finished();
  EXPECT_EQ(kits().report_upload_count(), 1u);
  clock_->advance(1s);
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 2; }));
  ASSERT_TRUE(until([&] { return fileManager_->preparedPathContents().empty(); }));
  EXPECT_TRUE(until([&] { return hasLine("[Divavozovid:Crash] report submission successful"); }));
  EXPECT_TRUE(hasLine("[Divavozovid:Crash] re-attempting report submission"));

  // After all submissions the reports controller goes; the next use makes another.
  auto reports = controller_->existingReportsController();
  // After all submissions are done, the controller drops its reports controller, and the next
  // request makes a new one.
  ASSERT_NE(reports, nullptr);
  controller_->reportsControllerDidCompleteAllSubmissions(*reports);
  controller_->operationQueue()->wait_until_all_finished();
  EXPECT_EQ(controller_->existingReportsController(), nullptr);
  EXPECT_TRUE(hasLine("[Divavozovid:Crash] report submission complete"));
  EXPECT_NE(controller_->reportsController(), reports);
}

// A report POST answered with a redirect that would drop its body: the
// server never accepted it, so the package stays in prepared (no success
// line, nothing deleted) and the next launch sends it whole.
TEST_F(CrashReportingControllerTest, AReportPostRedirectedToABodilessGetStaysAndGoesAtTheNextLaunch) {
  setUpController({.manualClock = true});
  delegate_->mustInform = false;
  writeEarlier("MOVED", Records::crash);
  // The redirect target answers GET; its request count stays 0, so the redirect is not followed
  // with a bodiless GET.
  kits().on("GET", "/moved/reports", testing::fakes::FakeService::json(200, nlohmann::json::object()));
  // The 302 pass runs in the first launch and the 303 pass in a second one.
  for (int status : {302, 303}) {
    SCOPED_TRACE(status);
    // Cleared so lines from the earlier pass cannot satisfy this pass's waits.
    harness_->capture().clear();
    kits().script_reports({ScriptedAnswer{.status = status, .headers = {{"Location", "/moved/reports"}}}});
    if (status == 303) {
      // The next launch.
      controller_->operationQueue()->wait_until_all_finished();
      // A new launch: reset context and a fresh controller over the same files.
      crash::CLSContextResetForTesting();
      controller_ = crash::CLSCrashReportingController::initWithFileManager(fileManager_, delegate_);
    }
    // The count before this launch, so the wait expects exactly one more upload.
    const std::size_t before = kits().report_upload_count();
    ASSERT_TRUE(startController());
    ASSERT_TRUE(until([&] { return kits().report_upload_count() == before + 1; }));
    EXPECT_TRUE(until([&] {
      const auto lines = harness_->capture().log_lines();
      return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[Divavozovid:Crash] report submission failed with error ", 0) == 0;
      });
    }));
    controller_->operationQueue()->wait_until_all_finished();
    // The package survives each refused upload.
    EXPECT_EQ(fileManager_->preparedPathContents().size(), 1u);
    EXPECT_FALSE(hasLine("[Divavozovid:Crash] report submission successful"));
  }
  EXPECT_EQ(kits().count("GET", "/moved/reports"), 0u);

  // A launch whose POST is accepted sends the same report and removes it.
  controller_->operationQueue()->wait_until_all_finished();
  crash::CLSContextResetForTesting();
  controller_ = crash::CLSCrashReportingController::initWithFileManager(fileManager_, delegate_);
  harness_->capture().clear();
  ASSERT_TRUE(startController());
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 3; }));
  ASSERT_TRUE(until([&] { return fileManager_->preparedPathContents().empty(); }));
  EXPECT_TRUE(until([&] { return hasLine("[Divavozovid:Crash] report submission successful"); }));
  std::vector<std::string> ids;
  for (const auto& parts : kits().report_parts()) {
    for (const auto& part : parts) {
      if (part.name == "report_id") ids.push_back(part.content);
    }
  }
  // Three uploads, all of the same report: two refused and one accepted.
  EXPECT_EQ(ids, (std::vector<std::string>{"MOVED", "MOVED", "MOVED"}));
}

// A link to a folder in active's place is followed: the earlier report
// behind it is sent, and the link stays. Both lie in the device's caches,
// which go with the harness.
TEST_F(CrashReportingControllerTest, AnEarlierReportBehindALinkedActiveFolderIsSent) {
  delegate_->mustInform = false;
  setUpController();
  // A folder beside the root, removed first so no earlier run's copy remains; the error code makes
  // a missing folder harmless.
  const fs::path elsewhere = fs::path(fileManager_->rootPath()).parent_path() / "linked-active";
  std::error_code ec;
  fs::remove_all(elsewhere, ec);
  fs::create_directories(elsewhere);
  fs::remove_all(fileManager_->activePath());
  // Active becomes a link to that folder, and writeEarlier writes through it.
  fs::create_directory_symlink(elsewhere, fileManager_->activePath());
  writeEarlier("LINKED", Records::crash);
  ASSERT_TRUE(fs::exists(elsewhere / "LINKED"));
  ASSERT_TRUE(startController());
  ASSERT_TRUE(until([&] { return kits().report_upload_count() == 1; }));
  ASSERT_TRUE(until([&] { return fileManager_->preparedPathContents().empty() && earlierInActive().empty(); }));
  EXPECT_TRUE(fs::is_symlink(fileManager_->activePath()));
  // A link to a folder counts as a folder, so it is neither logged as a non-folder nor replaced.
  EXPECT_FALSE(hasLine("[Divavozovid:FileManager] Removing a non-folder where a folder belongs: " +
                       fileManager_->activePath()));
}

// ---- state keys ---------------------------------------------------------------------------------

TEST_F(CrashReportingControllerTest, StateKeysFollowTheApplication) {
  setUpController();
  ASSERT_TRUE(startController());
  // Right after start the keys reflect a foreground app and the current orientations.
  EXPECT_EQ(key("com.divavozovid.in-background"), "0");
  EXPECT_EQ(key("com.divavozovid.device-orientation"), std::to_string(ui::Device::current().orientation()));
  EXPECT_EQ(key("com.divavozovid.ui-orientation"), std::to_string(app_->status_bar_orientation()));

  // Each move to the background or foreground updates the key at once.
  ASSERT_TRUE(harness_->device().background().ok);
  EXPECT_EQ(key("com.divavozovid.in-background"), "1");
  ASSERT_TRUE(harness_->device().foreground().ok);
  EXPECT_EQ(key("com.divavozovid.in-background"), "0");

  // Rotating to 3 changes the device orientation key, and the interface orientation key follows
  // the status bar.
  ASSERT_TRUE(harness_->device().rotate(3).ok);
  EXPECT_EQ(ui::Device::current().orientation(), 3);
  EXPECT_EQ(key("com.divavozovid.device-orientation"), "3");
  EXPECT_NE(app_->status_bar_orientation(), 1);
  EXPECT_EQ(key("com.divavozovid.ui-orientation"), std::to_string(app_->status_bar_orientation()));
}

// ---- installation ----------------------------------------------------------------------------------

TEST_F(CrashReportingControllerTest, EnsuredSignalsGiveTheirExceptionBits) {
  setUpController({.app = false});
  struct Case {
    std::set<int> signals;
    std::uint32_t mask;
  };
  // Worked masks: SIGSEGV and SIGBUS both give 2; SIGABRT and SIGSYS give 1024; SIGSEGV with
  // SIGABRT gives 2|1024 = 0x402; all seven give 2|4|8|64|1024 = 0x44E; SIGUSR1 and SIGKILL add
  // nothing.
  const Case cases[] = {
      {{}, 0},           {{SIGSEGV, SIGABRT}, 0x402}, {{SIGILL}, 4},  {{SIGTRAP}, 64}, {{SIGABRT}, 1024},
      {{SIGSYS}, 1024},  {{SIGFPE}, 8},               {{SIGBUS}, 2},  {{SIGSEGV}, 2},  {{SIGUSR1, SIGKILL}, 0},
      {{SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}, 0x44E},
  };
  for (const Case& c : cases) {
    delegate_->ensured = c.signals;
    EXPECT_EQ(controller_->machExceptionMask(), c.mask) << c.signals.size();
  }

  // The start leaves the ensured kinds to the signal handlers.
  delegate_->ensured = {SIGSEGV, SIGABRT};
  // Start installs the exception handler without the ensured kinds' bits and keeps the others.
  ASSERT_TRUE(startController());
  ASSERT_NE(crash::_clsContext.readonly, nullptr);
  const std::uint32_t installed = crash::_clsContext.readonly->machException.mask;
  EXPECT_EQ(installed & (crash::kCLSMachExceptionMaskBadAccess | crash::kCLSMachExceptionMaskCrash), 0u);
  EXPECT_NE(installed & crash::kCLSMachExceptionMaskBadInstruction, 0u);
  // No callback asked for: none installed.
  EXPECT_EQ(crash::_clsContext.readonly->delegate, nullptr);
}

TEST_F(CrashReportingControllerTest, TheCallbackIsInstalledOnRequestAndTellsTheDelegate) {
  setUpController({.app = false});
  delegate_->callback = true;
  ASSERT_TRUE(startController());
  ASSERT_NE(crash::_clsContext.readonly, nullptr);
  // The callback installed in the context is the controller itself, which forwards to the
  // delegate's detectedCrash.
  EXPECT_EQ(crash::_clsContext.readonly->delegate, controller_.get());
  crash::_clsContext.readonly->delegate->deliverCrashDelegateCallback();
  EXPECT_EQ(delegate_->crashes.load(), 1);
}

// A do-nothing handler the test installs in place of the controller's SIGSEGV handler.
__attribute__((noinline)) void controller_test_foreign_handler(int, siginfo_t*, void*) {}

TEST_F(CrashReportingControllerTest, TheTwoSecondCheckReportsAReplacedHandlerAndThePromptSetting) {
  setUpController({.manualClock = true});
  delegate_->mustInform = false;
  delegate_->downloaded = fd::Dict{{"features", fd::Dict{{"prompt_enabled", true}}}};
  ASSERT_TRUE(startController());
  // The first main-loop turn runs before the foreign handler is set.
  platform::dispatch::RunLoop::main().run_pending();

  struct sigaction foreign{}, ours{};
  foreign.sa_sigaction = &controller_test_foreign_handler;
  foreign.sa_flags = SA_SIGINFO;
  // The controller's handler is saved so it can be put back after the check.
  ASSERT_EQ(sigaction(SIGSEGV, &foreign, &ours), 0);
  ::testing::internal::CaptureStderr();
  // At 1.9 s the 2-second check has not yet run, so neither its warning nor the prompt line is
  // produced.
  clock_->advance(1900ms);
  platform::dispatch::RunLoop::main().run_pending();
  std::fflush(stderr);
  const std::string early = ::testing::internal::GetCapturedStderr();
  const std::string prompt =
      "[Divavozovid:Crash] WARNING: the user prompt feature is enabled. As of Divavozovid 3.0.0, implementing a user "
      "prompt is the application's responsibility. See Divavozovid.h's notes about "
      "-divavozovidDidDetectReportForLastExecution:completionHandler:";
  EXPECT_FALSE(hasLine(prompt));

  ::testing::internal::CaptureStderr();
  // At 2.1 s the check has run: it reports SIGSEGV alone and logs the prompt warning.
  clock_->advance(200ms);
  platform::dispatch::RunLoop::main().run_pending();
  std::fflush(stderr);
  const std::string checked = ::testing::internal::GetCapturedStderr();
  // The saved handler is put back before any check below, so a failing expectation cannot leave
  // the foreign one installed.
  sigaction(SIGSEGV, &ours, nullptr);
  EXPECT_THAT(early, ::testing::Not(HasSubstr("non-Divavozovid handler")));
  EXPECT_THAT(checked, HasSubstr("[Divavozovid] The signal SIGSEGV has a non-Divavozovid handler ("));
  EXPECT_THAT(checked, ::testing::Not(HasSubstr("SIGABRT")));
  EXPECT_TRUE(hasLine(prompt));
}

// ---- settings and analytics ------------------------------------------------------------------------

std::atomic<int>& controller_listeners() {
  // A function-local static survives between tests, so the test resets it first.
  static std::atomic<int> count{0};
  return count;
}

TEST_F(CrashReportingControllerTest, FreshSettingsMayRegisterTheListenerOnce) {
  controller_listeners() = 0;
  // A runtime class with both analytics class methods; adding a listener only counts the call.
  rt::ClassBuilder<rt::Object>("DAVIdovivove", "NSObject")
      .class_method(analytics::sel::logInternalEventWithOriginNameParameters,
                    [](rt::Class&, std::string, std::string, fd::Dict) {})
      .class_method(analytics::sel::addLogEventListener,
                    [](rt::Class&, analytics::APMLogEventListener) -> analytics::APMLogEventListenerTokenRef {
                      controller_listeners().fetch_add(1);
                      return nullptr;
                    })
      .define();
  setUpController({.app = false});
  ASSERT_TRUE(startController());
  // Start registers no listener and asks for settings once.
  EXPECT_EQ(controller_listeners().load(), 0);
  EXPECT_FALSE(controller_->registeredAnalyticsEventListener());
  const int asked = delegate_->settingsAsked.load();
  EXPECT_EQ(asked, 1);  // kept after the first answer

  delegate_->setDownloaded(fd::Dict{{"features", fd::Dict{{"davidize_divavozovid_enabled", true},
                                                          {"prompt_enabled", true}}}});
  // The count is read right after the post, with no wait, so the controller reacts during the post
  // itself.
  fd::NotificationCenter::default_center().post(std::string(kits::kFABSettingsAvailableNotification));
  EXPECT_EQ(delegate_->settingsAsked.load(), asked + 1);
  EXPECT_EQ(controller_listeners().load(), 1);
  EXPECT_TRUE(controller_->registeredAnalyticsEventListener());
  // The prompt decision keeps the settings read at start.
  EXPECT_FALSE(controller_->needsToPrompt());  // the settings fetched at start stay
  EXPECT_TRUE(hasLine("[Divavozovid:Crash:Reports:Event] Registered Davidize Analytics event listener"));

  // Observed once; the listener is registered at most once.
  fd::NotificationCenter::default_center().post(std::string(kits::kFABSettingsAvailableNotification));
  // Neither the second post nor a direct call asks again or adds a second listener.
  controller_->registerAnalyticsEventListener();
  EXPECT_EQ(delegate_->settingsAsked.load(), asked + 1);
  EXPECT_EQ(controller_listeners().load(), 1);
}

// ---- the current report at crash time (not wired to the crash handler) -----------------------------

TEST_F(CrashReportingControllerTest, TheCurrentReportIsSubmittedOnlyWhenItIsAloneInActive) {
  setUpController({.plainReports = true, .app = false});
  delegate_->mustInform = false;
  ASSERT_TRUE(startController());
  // The current report, alone in active, is sent directly: one upload, the folder kept, and no
  // "-submit" folder made.
  ASSERT_TRUE(controller_->potentiallySubmittableCrashOccurred());
  EXPECT_EQ(kits().report_upload_count(), 1u);
  EXPECT_TRUE(fs::is_directory(currentFolder()));
  EXPECT_FALSE(fs::exists(currentFolder() + "-submit"));
  EXPECT_THAT(sdkLog(), HasSubstr("] Attempting submission\n"));
  EXPECT_THAT(sdkLog(), HasSubstr("] Attempting to submit the current report\n"));

  writeEarlier("OTHER", Records::none);
  // With a second folder in active the attempt is refused and nothing is sent.
  EXPECT_FALSE(controller_->attemptCurrentReportSubmission());
  EXPECT_THAT(sdkLog(), HasSubstr("] More than one directory in active - cannot submit\n"));
  EXPECT_EQ(kits().report_upload_count(), 1u);

  // A delegate to inform keeps reports from the urgent road.
  delegate_->mustInform = true;
  // With a delegate to inform, the crash is not submittable.
  EXPECT_FALSE(controller_->potentiallySubmittableCrashOccurred());
}

// ---- crashes in a child ------------------------------------------------------------------------------

TEST(CrashReportingControllerChild, ACrashIsRecordedOnlyWhenReportingIsOnAndCallsBackOnlyOnRequest) {
  // Each scenario runs the crash child in its own temporary device and checks the exit signal, the
  // signal record and the callback line.
  struct Case {
    const char* scenario;
    bool started;
    bool recorded;
    bool calledBack;
  };
  const Case cases[] = {
      {"disabled", false, false, false},
      {"quiet", true, true, false},
      {"callback", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    platform::testing::TempDevice device("controller-child");
    ::testing::AppSimOptions options;
    // TMPDIR points the child's temporary files into the device, and the sanitizer leaves the
    // fatal signals to the child's own handlers.
    options.executable = CRASH_CHILD;
    options.environment["TMPDIR"] = device.root().string();
    options.environment["ASAN_OPTIONS"] =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
    const auto run = ::testing::AppSimProcess::run(
        {"controller", device.device().string(), device.bundle().string(), c.scenario}, options);
    // A negative exit code gives the signal that ended the child.
    EXPECT_EQ(run.exit_code, -SIGSEGV) << run.transcript();
    std::string root, started, folder;
    for (const auto& line : run.lines) {
      // Lines look like "root <path>" and "started <0|1> <folder>": one digit at offset 8, then
      // the folder after the space at offset 10.
      if (line.rfind("root ", 0) == 0) root = line.substr(5);
      if (line.rfind("started ", 0) == 0) {
        started = line.substr(8, 1);
        folder = line.substr(10);
      }
    }
    ASSERT_FALSE(root.empty()) << run.transcript();
    EXPECT_EQ(started, c.started ? "1" : "0");
    std::vector<std::string> records;
    // When reporting is disabled the root may never be made.
    if (fs::exists(root)) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == "signal.clsrecord") records.push_back(entry.path().string());
      }
    }
    if (c.recorded) {
      // Exactly one signal record, in the current run's folder.
      EXPECT_EQ(records, std::vector<std::string>{folder + "/signal.clsrecord"});
    } else {
      EXPECT_TRUE(records.empty());
    }
    // The child prints "detectedCrash" when the callback reaches it, so it appears once only in
    // the callback scenario.
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "detectedCrash"), c.calledBack ? 1 : 0);
    // The crash handler never submits the current report.
    EXPECT_FALSE(fs::exists(folder + "-submit"));
  }
}

}  // namespace
}  // namespace crash_controller_test
