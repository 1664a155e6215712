// The reports controller over the upload client and the kit services fake:
// the request on the wire (path, the twelve header lines in order at the raw
// head recorder, the boundary, the length and the body), the pipeline from
// active through processing to prepared with the upload outcome, the
// packaging and submission switches, the crash event to analytics, and the
// urgent road with and without background sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "analytics/selectors.h"
#include "crash/reports/fcr_analytics.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/reports_controller.h"
#include "crash/reports/settings.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/files.h"
#include "testing/fakes/raw_head_recorder.h"
#include "tests/crash/reports/upload_support.h"

namespace crash_upload_test {
namespace {

namespace rt = platform::rt;
using testing::fakes::ScriptedAnswer;

// One call of the analytics event method that startController registers, kept with its origin,
// name and parameter dictionary so tests can check each one.
struct ControllerEvent {
  std::string origin, name;
  fd::Dict parameters;
};
// A function-local static, because the lambda registered as a class method captures nothing and
// can only reach state like this. It is cleared after each boot and in TearDown, so events do not
// carry over between tests.
std::vector<ControllerEvent>& controller_events() {
  static std::vector<ControllerEvent> events;
  return events;
}

// The crash reporting controller's part: settings, bundle and key for the
// reports controller, and the client's finish handed on as the upload outcome.
class ControllerGlue : public UploadTestDelegate, public crash::CLSReportsControllerDelegate {
 public:
  // The optional settings dictionary is wrapped once into a single CLSSettings, which every
  // settings request then shares. The background flag goes to UploadTestDelegate.
  ControllerGlue(bool background, std::optional<fd::Dict> settings, std::string bundle)
      : UploadTestDelegate(background), settings_(std::make_shared<crash::CLSSettings>(std::move(settings))),
        bundle_(std::move(bundle)) {}
  // Weak, so the glue does not keep the controller alive. Once controller_ is reset, client
  // finishes still reach the base recorder but not the controller.
  std::weak_ptr<crash::CLSReportsController> controller;

  std::shared_ptr<const crash::CLSSettings> settingsForReportsController(crash::CLSReportsController&) override {
    return settings_;
  }
  std::optional<std::string> bundleIdentifierForReportsController(crash::CLSReportsController&) override {
    return bundle_;
  }
  std::optional<std::string> APIKeyForReportsController(crash::CLSReportsController&) override {
    return std::string(testing::kHarnessKitAPIKey);
  }
  // Guarded by the mutex because the controller may report from the queue's thread while the test
  // reads. The thread id is kept so the urgent tests can tell whether the outcome came on the
  // caller's thread.
  void reportsControllerDidCompletePackageSubmission(crash::CLSReportsController&, const std::string& path,
                                                     std::optional<fd::Error> error) override {
    std::lock_guard lock(mutex_);
    submissions_.push_back({path, std::move(error), std::this_thread::get_id()});
  }
  void networkClientDidFinishUploadWithPath(crash::CLSNetworkClient& client, const std::string& path,
                                            std::optional<fd::Error> error) override {
    // The client's finish goes to the controller first, which turns it into a package-submission
    // outcome. It is then recorded in the base, so waitFor and finishes() count it whether or not
    // a controller is still alive.
    if (auto strong = controller.lock()) strong->reportUploadAtPathCompletedWithError(path, error);
    UploadTestDelegate::networkClientDidFinishUploadWithPath(client, path, std::move(error));
  }
  // Returns a copy taken under the lock, so the caller can read it while later outcomes are still
  // being added.
  std::vector<UploadFinish> submissions() const {
    std::lock_guard lock(mutex_);
    return submissions_;
  }

 private:
  std::shared_ptr<const crash::CLSSettings> settings_;
  std::string bundle_;
  mutable std::mutex mutex_;
  std::vector<UploadFinish> submissions_;
};

// Defaults: no background sessions, no downloaded settings, the standard upload bundle, an empty
// profile and plainReports off.
struct ControllerSetup {
  bool background = false;
  std::optional<fd::Dict> settings = std::nullopt;
  std::string bundle = kUploadBundle;
  nlohmann::json profile = nlohmann::json::object();
  bool plainReports = false;
};

class ReportsControllerTest : public UploadTestBase {
 protected:
  // Releases the controller before the client and glue it was built on, then clears the analytics
  // test state and the recorded events before the base shuts down the rest.
  void TearDown() override {
    controller_.reset();
    client_.reset();
    glue_.reset();
    crash::CLSFCRAnalytics::resetForTesting();
    controller_events().clear();
    UploadTestBase::TearDown();
  }

  // The glue must exist before the client and controller, because both are built with it as their
  // delegate. The weak link back to the controller is set last, before any upload can finish.
  void startController(ControllerSetup setup = {}) {
    start({.debug = true, .profile = setup.profile, .plainReports = setup.plainReports});
    controller_events().clear();
    // Registers a runtime class answering the two analytics selectors. The event method appends to
    // controller_events, and the listener method hands back no token.
    rt::ClassBuilder<rt::Object>("DAVIdovivove", "NSObject")
        .class_method(analytics::sel::logInternalEventWithOriginNameParameters,
                      [](rt::Class&, std::string origin, std::string name, fd::Dict parameters) {
                        controller_events().push_back({std::move(origin), std::move(name), std::move(parameters)});
                      })
        .class_method(analytics::sel::addLogEventListener,
                      [](rt::Class&, analytics::APMLogEventListener) -> analytics::APMLogEventListenerTokenRef {
                        return nullptr;
                      })
        .define();
    glue_ = std::make_shared<ControllerGlue>(setup.background, setup.settings, setup.bundle);
    client_ = crash::CLSNetworkClient::initWithQueue(queue_, fileManager_, glue_);
    controller_ = std::make_shared<crash::CLSReportsController>(queue_, glue_, client_, fileManager_);
    glue_->controller = controller_;
  }

  // An earlier run's folder in active: metadata with the identifier and key,
  // and a signal record with its time (crash) or an errors file (no crash).
  std::shared_ptr<crash::CLSInternalReport> writeReport(const std::string& id, bool crash) {
    // Each report is a folder under the active path named by its identifier. The metadata record
    // carries that identifier as session_id, along with the harness API key.
    const fs::path folder = fs::path(fileManager_->activePath()) / id;
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.clsrecord")
        << "{\"identity\":{\"session_id\":\"" << id << "\",\"api_key\":\"" << testing::kHarnessKitAPIKey << "\"}}\n";
    std::ofstream(folder / "sdk.log") << "INFO  [x:1] run " << id << "\n";
    if (crash) {
      // An image of the crashed run that this process does not have: the
      // frame keeps its address, and the symbolicated file is still written.
      std::ofstream(folder / "binary_images.clsrecord")
          << "{\"load\":{\"base\":4096,\"size\":4096,\"uuid\":\"00000000000000000000000000000000\","
             "\"path\":\"/gone/app\"}}\n";
      // The only frame, at 4200, lies inside the listed image (base 4096, size 4096, so up to
      // 8191). The crash test expects the event timestamp to be the record's time of 1000
      // multiplied by 1000.
      std::ofstream(folder / "signal.clsrecord") << "{\"signal\":{\"number\":11,\"code\":0,\"time\":1000}}\n"
                                                 << "{\"threads\":[{\"stacktrace\":[4200]}]}\n";
    } else {
      // A report with no signal record but an errors file, used where the tests need a report that
      // is not a crash.
      std::ofstream(folder / "errors_a.clsrecord") << "{\"error\":{\"domain\":\"d\",\"code\":1}}\n";
    }
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    auto report = crash::CLSInternalReport::reportWithPath(folder.string());
    EXPECT_TRUE(report);
    return report;
  }
  std::vector<std::string> prepared() const { return fileManager_->preparedPathContents(); }

  // Declared first, so the runtime scope is built before the glue, client and controller and
  // destroyed after them.
  rt::Runtime::Scope scope_;
  std::shared_ptr<ControllerGlue> glue_;
  std::shared_ptr<crash::CLSNetworkClient> client_;
  std::shared_ptr<crash::CLSReportsController> controller_;
};

TEST_F(ReportsControllerTest, ReportUrlTakesTheEndpointAndTheBundleWithSlashesReplaced) {
  // A slash in the bundle identifier becomes an underscore in the URL path: "org.example/intranet"
  // turns into "org.example_intranet".
  startController({.bundle = "org.example/intranet"});
  const auto url = controller_->reportURL();
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absolute_string(),
            "https://reports.example.net/sdk-api/v1/platforms/ios/apps/org.example_intranet/reports");

  const std::string path = writePackage();
  ASSERT_TRUE(controller_->submitPackageMultipartMimeAtPath(path, false));
  ASSERT_TRUE(glue_->waitFor(1));
  const auto uploads = kits().report_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/sdk-api/v1/platforms/ios/apps/org.example_intranet/reports");
  EXPECT_EQ(uploads[0].header("X-Divavozovid-API-Key"), testing::kHarnessKitAPIKey);
  // The package written by writePackage arrives as two parts. The api_key part comes first,
  // followed by the file part named sdk.log with the package's content.
  const auto parts = kits().report_parts().back();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "api_key");
  EXPECT_EQ(parts[1].name, "sdk.log");
  EXPECT_EQ(parts[1].content, "report body");
}

TEST_F(ReportsControllerTest, HeadersReachTheWireInOrderWithTheFileAsTheBody) {
  testing::fakes::RawHeadRecorder recorder;
  recorder.set_reply({.status = 202, .reason = "Accepted", .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  nlohmann::json hosts = nlohmann::json::object();
  // The recorder's host map points reports.example.net at itself, and the endpoint is switched to
  // plain http so the raw head can be read as sent.
  for (const auto& [from, to] : recorder.host_map("reports.example.net")) hosts[from] = to;
  startController({.profile = {{"hosts", hosts},
                               {"environment", {{"DivavozovidReportsEndpoint", "http://reports.example.net"}}}}});
  // The body holds CRLF and a line that looks like a boundary, to show the file is sent byte for
  // byte and not re-encoded.
  const std::string path = writePackage("the body\r\n--not a boundary\r\n");
  const std::string file = platform::testing::read_file(path);
  ASSERT_TRUE(controller_->submitPackageMultipartMimeAtPath(path, false));
  ASSERT_TRUE(glue_->waitFor(1));
  EXPECT_FALSE(glue_->finishes()[0].error);
  ASSERT_EQ(recorder.count(), 1u);
  const auto request = recorder.requests()[0];
  EXPECT_EQ(request.request_line, std::string("POST ") + kUploadReportsPath + " HTTP/1.1");

  // The package file's stem serves as the multipart boundary. It must have the uppercase
  // 8-4-4-4-12 hexadecimal form.
  const std::string boundary = fs::path(path).stem().string();
  EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // The ten fields of the shared request head, here with the harness locale en_US, followed by the
  // multipart type with that boundary and a length equal to the file's size in bytes.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"User-Agent", "Divavozovid iOS SDK/3.11.0"},
      {"Accept", "application/json"},
      {"Accept-Charset", "utf-8"},
      {"Accept-Language", "en_US"},
      {"Content-Language", "en_US"},
      {"X-Divavozovid-Developer-Token", "3c9a5e71b08d24f6a1e97c350b6d8f2e4a7c1d09"},
      {"X-Divavozovid-API-Client-Id", "com.vidudur.divavozovid.ios"},
      {"X-Divavozovid-API-Client-Display-Version", "3.11.0"},
      {"X-Divavozovid-API-Client-Build-Version", "133"},
      {"X-Divavozovid-API-Key", std::string(testing::kHarnessKitAPIKey)},
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Content-Length", std::to_string(file.size())},
  };
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : request.headers()) {
    if (name == "Host" || name == "Accept-Encoding") continue;   // the only others allowed
    ours.emplace_back(name, value);
  }
  EXPECT_EQ(ours, expected);
  // Not chunked: the body goes out with the fixed Content-Length given above.
  EXPECT_FALSE(request.chunked);
  EXPECT_EQ(request.body, file);
  EXPECT_FALSE(fs::exists(path));   // accepted: removed
}

TEST_F(ReportsControllerTest, OutcomesRemoveTheFileOnlyOnSuccess) {
  startController();
  struct Case {
    int status;
    const char* type;
    bool removed;
  };
  // Only a 2xx status with a JSON content type counts as success; a charset parameter still counts
  // as JSON. A 200 answered as text/html fails just like a 400, and both keep the file.
  const Case cases[] = {{200, "application/json", true},
                        {202, "application/json; charset=utf-8", true},
                        {204, "application/json", true},
                        {200, "text/html", false},
                        {400, "application/json", false}};
  std::size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.type);
    // Each case scripts one answer. The 204 case has an empty body, since that status carries
    // none.
    kits().script_reports({ScriptedAnswer{.status = c.status, .headers = {{"Content-Type", c.type}},
                                          .body = c.status == 204 ? "" : "{}"}});
    const std::string path = writePackage();
    ASSERT_TRUE(controller_->uploadPackagedReportAtPath(path, false));
    // The glue's finish count grows by one per case, so the wait is for the running total.
    ASSERT_TRUE(glue_->waitFor(++done));
    EXPECT_EQ(fs::exists(path), !c.removed);
    const auto told = glue_->submissions().back();
    EXPECT_EQ(told.path, path);
    // The controller reports every outcome with the package path. An error is present exactly when
    // the file was kept.
    EXPECT_EQ(told.error.has_value(), !c.removed);
  }
  // An empty or missing package is never sent.
  const std::string empty = fileManager_->preparedPath() + "/EMPTY.multipartmime";
  // Creates the file with no content in the prepared folder.
  std::ofstream{empty};
  EXPECT_FALSE(controller_->submitPackageMultipartMimeAtPath(empty, false));
  // Neither an empty file nor a path that does not exist is submitted, whichever value the second
  // argument has.
  EXPECT_FALSE(controller_->submitPackageMultipartMimeAtPath(empty + ".gone", true));
  // Lets queued work run before counting, so a late upload would show. The count must equal the
  // five scripted cases.
  settleQueue();
  EXPECT_EQ(kits().report_upload_count(), std::size(cases));
}

TEST_F(ReportsControllerTest, CrashReportGoesThroughProcessingToPreparedAndOneCrashEvent) {
  startController({.settings = fd::Dict{{"features", fd::Dict{{"davidize_divavozovid_enabled", true}}}}});
  auto report = writeReport("RUN-1", true);
  const fs::path active = report->path();
  // The report moves from active to processing before packaging, and report->path() follows the
  // move. After packaging, the processing folder is removed.
  ASSERT_TRUE(controller_->prepareAndSubmitReport(report, false, true));
  EXPECT_FALSE(fs::exists(active));
  EXPECT_EQ(report->path(), fileManager_->processingPath() + "/RUN-1");
  EXPECT_FALSE(fs::exists(report->path()));   // packaged, then removed
  ASSERT_EQ(controller_events().size(), 1u);
  EXPECT_EQ(controller_events()[0].origin, "clx");
  EXPECT_EQ(controller_events()[0].name, "_ae");
  // The analytics event carries the signal record's time of 1000 multiplied by 1000.
  EXPECT_EQ(controller_events()[0].parameters.get("timestamp").as_int(), 1000000);

  ASSERT_TRUE(glue_->waitFor(1));
  EXPECT_FALSE(glue_->finishes()[0].error);
  const std::string packaged = glue_->finishes()[0].path;
  // The package lands in the prepared folder with the .multipartmime extension. Once the upload
  // succeeds it is removed from there.
  EXPECT_EQ(fs::path(packaged).parent_path(), fs::path(fileManager_->preparedPath()));
  EXPECT_EQ(fs::path(packaged).extension(), ".multipartmime");
  EXPECT_TRUE(prepared().empty());   // uploaded and removed
  const auto parts = kits().report_parts().back();
  std::vector<std::string> names;
  for (const auto& part : parts) names.push_back(part.name);
  // Besides api_key and report_id, each file of the report folder becomes a part. That includes
  // the symbolicated signal file, which is written even though the crashed image is not loaded
  // here.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("api_key", "report_id", "binary_images.clsrecord", "metadata.clsrecord",
                                                     "sdk.log", "signal.clsrecord", "signal.clsrecord.symbolicated"));
}

TEST_F(ReportsControllerTest, NonCrashReportSendsNoCrashEvent) {
  startController({.settings = fd::Dict{{"features", fd::Dict{{"davidize_divavozovid_enabled", true}}}}});
  // The same feature setting as the crash test, but the report has only an errors file, so no
  // crash event follows.
  ASSERT_TRUE(controller_->prepareAndSubmitReport(writeReport("RUN-2", false), false, true));
  ASSERT_TRUE(glue_->waitFor(1));
  EXPECT_TRUE(controller_events().empty());
}

TEST_F(ReportsControllerTest, PackagingDisabledLeavesTheReportInProcessing) {
  // Turning packaging off through the environment makes prepareAndSubmitReport return false. The
  // folder stays in processing with its files, and nothing is packaged, sent or logged to
  // analytics.
  startController({.profile = {{"environment", {{"DivavozovidPackageReports", "NO"}}}}});
  auto report = writeReport("RUN-3", true);
  EXPECT_FALSE(controller_->prepareAndSubmitReport(report, false, true));
  EXPECT_TRUE(fs::exists(fs::path(fileManager_->processingPath()) / "RUN-3" / "signal.clsrecord"));
  EXPECT_TRUE(prepared().empty());
  EXPECT_TRUE(controller_events().empty());
  EXPECT_EQ(kits().report_upload_count(), 0u);
}

TEST_F(ReportsControllerTest, SubmissionDisabledKeepsThePackageAndTellsNoAnalytics) {
  startController({.settings = fd::Dict{{"features", fd::Dict{{"davidize_divavozovid_enabled", true}}}},
                   .profile = {{"environment", {{"DivavozovidSubmitReports", "NO"}}}}});
  auto report = writeReport("RUN-4", true);
  // Returns false, yet the report is still packaged. The processing folder is removed and the
  // package waits in the prepared folder without being uploaded.
  EXPECT_FALSE(controller_->prepareAndSubmitReport(report, false, true));
  EXPECT_FALSE(fs::exists(report->path()));
  EXPECT_EQ(prepared().size(), 1u);
  settleQueue();
  EXPECT_TRUE(controller_events().empty());
  EXPECT_EQ(kits().report_upload_count(), 0u);
}

TEST_F(ReportsControllerTest, UrgentReportWithoutBackgroundSessionsIsSentBeforeTheCallReturns) {
  // With plainReports set and the urgent flag true, the upload, its answer and the cleanup all
  // happen before the call returns, as the thread id check below confirms.
  startController({.plainReports = true});
  ASSERT_TRUE(controller_->prepareAndSubmitReport(writeReport("RUN-5", true), true, true));
  // Sent, answered and cleaned up on this thread.
  ASSERT_EQ(glue_->submissions().size(), 1u);
  EXPECT_FALSE(glue_->submissions()[0].error);
  EXPECT_EQ(glue_->submissions()[0].thread, std::this_thread::get_id());
  EXPECT_EQ(kits().report_upload_count(), 1u);
  EXPECT_TRUE(prepared().empty());
}

TEST_F(ReportsControllerTest, UrgentReportHeldPastTheTimeoutReturnsAndKeepsThePackage) {
  // The answer is held for 30 seconds, far beyond the 1.5 second request limit in the profile. The
  // urgent call must therefore return on the limit without an outcome.
  startController({.profile = {{"request_timeout_limit_s", 1.5}}, .plainReports = true});
  kits().hold_reports(std::chrono::seconds(30));
  ASSERT_TRUE(controller_->prepareAndSubmitReport(writeReport("RUN-6", false), true, true));
  // The upload did reach the service. After the held answer is released and the queue settles, no
  // outcome has been reported and the package is still in the prepared folder.
  EXPECT_TRUE(kits().wait_for([&] { return kits().report_upload_count() == 1; }, std::chrono::seconds(30)));
  kits().release_reports();
  settleQueue();
  EXPECT_TRUE(glue_->submissions().empty());
  EXPECT_EQ(prepared().size(), 1u);
}

TEST_F(ReportsControllerTest, UrgentReportWithBackgroundSessionsStartsATaskAndReturnsAtOnce) {
  // With background sessions, the urgent call starts the upload as a task and returns at once. Its
  // outcome arrives later on a thread other than the caller's.
  startController({.background = true});
  kits().hold_reports();
  ASSERT_TRUE(controller_->prepareAndSubmitReport(writeReport("RUN-7", false), true, true));
  EXPECT_TRUE(glue_->submissions().empty());
  ASSERT_TRUE(kits().wait_for([&] { return kits().report_upload_count() == 1; }, std::chrono::seconds(60)));
  kits().release_reports();
  ASSERT_TRUE(glue_->waitFor(1));
  EXPECT_FALSE(glue_->finishes()[0].error);
  EXPECT_NE(glue_->finishes()[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(prepared().empty());
}

}  // namespace
}  // namespace crash_upload_test
