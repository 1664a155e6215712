// The crash reporter facade "Divavozovid": the app's launch starting it and
// the answers kit, the start through an API key, the recording API into the
// current report folder, the web-view error hooks, and children ended by the
// test crash and the test exception (the crash reaching the delegate whatever
// the stopped threads hold).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/image.h"
#include "crash/capture/context.h"
#include "crash/capture/record_file.h"
#include "crash/capture/user_logging.h"
#include "crash/reports/divavozovid.h"
#include "crash/reports/file_manager.h"
#include "kits/answers/zideved.h"
#include "kits/host/divivi.h"
#include "kits/selectors.h"
#include "platform/foundation/error.h"
#include "platform/testing/files.h"
#include "platform/ui/application.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"
#include "platform/web/web_view.h"
#include "testing/harness/appsim_process.h"
#include "testing/harness/harness.h"
#include "tests/crash/context_support.h"

namespace {

namespace fd = platform::foundation;
namespace fs = std::filesystem;
namespace rt = platform::rt;
namespace web = platform::web;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The record lines of a file of the current report folder (none when missing).
fd::Array divavozovid_test_lines(const fs::path& path) {
  return crash::CLSFileReadSections(path.c_str(), false).value_or(fd::Array{});
}

std::string divavozovid_test_unhex(const fd::Value& value) {
  if (value.is_null()) return "<null>";
  return value.string() ? crash::CLSHexStringToString(*value.string()).value_or("<bad hex>") : "<not a string>";
}

// The current run's report folder.
fs::path divavozovid_test_report_folder() {
  auto controller = crash::Divavozovid::sharedInstance()->crashReportingController();
  if (!controller) return {};
  return fs::path(controller->fileManager()->activePath()) / kits::Divivi::sharedSDK()->executionIdentifier();
}

class DivavozovidTest : public ::testing::Test {
 protected:
  ~DivavozovidTest() override {
    web::set_script_evaluator({});
    harness_.reset();
  }

  // The app launched on a harness device with the kit services; the crash
  // reporter is then started and its context initialised.
  ::testing::Harness& launch(::testing::HarnessOptions options = {.fakes = {::testing::Fake::kits}}) {
    harness_.emplace(std::move(options));
    harness_->boot_app(app::image());
    EXPECT_TRUE(crash_test::wait_for_context_initialized());
    return *harness_;
  }
  bool logged(const std::string& line) {
    const auto lines = harness_->capture().log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool logged_starting(const std::string& prefix) {
    for (const auto& line : harness_->capture().log_lines())
      if (line.starts_with(prefix)) return true;
    return false;
  }
  // The custom exception file A, after the queued writes.
  fd::Array custom_exceptions(const char* file = "custom_exception_a.clsrecord") {
    EXPECT_TRUE(crash_test::drain_logging_queue());
    return divavozovid_test_lines(divavozovid_test_report_folder() / file);
  }

  std::optional<::testing::Harness> harness_;
};

// ---- launch ---------------------------------------------------------------------------------------

TEST_F(DivavozovidTest, TheAppsLaunchStartsTheCrashReporterInItsReportFolder) {
  launch();
  auto shared = crash::Divavozovid::sharedInstance();
  EXPECT_TRUE(shared->isDivavozovidStarted());
  EXPECT_TRUE(logged("[Divavozovid] Version 3.11.0 (133)"));
  EXPECT_FALSE(logged_starting("[Divavozovid] Running on "));   // not in debug mode
  // The tree, and this run's folder in active with its four metadata lines.
  auto fileManager = shared->crashReportingController()->fileManager();
  for (const std::string& folder :
       {fileManager->activePath(), fileManager->processingPath(), fileManager->preparedPath()}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  const fs::path report = divavozovid_test_report_folder();
  EXPECT_EQ(fileManager->activePathContents(), std::vector<std::string>{report.string()});
  EXPECT_EQ(divavozovid_test_lines(report / "metadata.clsrecord").size(), 4u);
  // The kit answers the kit protocol under its own class.
  rt::Class* cls = rt::Runtime::shared().find("Divavozovid");
  ASSERT_TRUE(cls);
  EXPECT_EQ(&shared->isa(), cls);
  for (const char* protocol : {"FABKit", "CLSCrashReportingControllerDelegate", "CLSBetaControllerDelegate",
                               "WKScriptMessageHandler"}) {
    EXPECT_TRUE(cls->conforms_to(protocol)) << protocol;
  }
  EXPECT_EQ(rt::send(*cls, kits::sel::kitBundleIdentifier), "com.vidudur.divavozovid.ios");
  EXPECT_EQ(rt::send(*cls, kits::sel::kitDisplayVersion), "3.11.0");
  EXPECT_EQ(rt::send(*cls, kits::sel::kitBuildVersion), "133");
  EXPECT_EQ(rt::send(*cls, kits::sel::sharedInstance), shared);
  EXPECT_EQ(cls->create(), shared);   // init answers the shared instance
  // The answers kit started beside it.
  EXPECT_TRUE(kits::Zideved::sharedInstance()->answersController());
  // A second start does nothing.
  harness_->capture().clear();
  rt::send(*cls, kits::sel::initializeIfNeeded);
  EXPECT_FALSE(logged("[Divavozovid] Version 3.11.0 (133)"));
}

TEST_F(DivavozovidTest, DebugModeAlsoNamesTheDevice) {
  launch({.fakes = {::testing::Fake::kits}, .profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}});
  EXPECT_TRUE(logged("[Divavozovid] Running on iPhone12,1, 13.5.0 (17F75)"));
}

class DivavozovidRecordingAnswers : public rt::Object {
 public:
  using rt::Object::Object;
};

std::vector<std::string>& divavozovid_test_answers_events() {
  static std::vector<std::string> events;
  return events;
}

// In a scope of its own: the real kit host and crash kit with a recording
// "Zideved" that the kit host appends.
class DivavozovidScopedTest : public DivavozovidTest {
 protected:
  DivavozovidScopedTest() { divavozovid_test_answers_events().clear(); }
  ~DivavozovidScopedTest() override { harness_.reset(); }

  static void define_recording_answers() {
    rt::ClassBuilder<DivavozovidRecordingAnswers>("Zideved", "NSObject")
        .protocols({kits::sel::kFABKitProtocol})
        .class_method(kits::sel::kitBundleIdentifier, [](rt::Class&) { return std::string("com.test.answers"); })
        .class_method(kits::sel::kitDisplayVersion, [](rt::Class&) { return std::string("1.0"); })
        .class_method(kits::sel::initializeIfNeeded,
                      [](rt::Class&) { divavozovid_test_answers_events().push_back("initialize"); })
        .class_method(kits::sel::zidevedStartWithBetaToken,
                      [](rt::Class&, std::optional<std::string> token) {
                        divavozovid_test_answers_events().push_back("start " + token.value_or("nil"));
                      })
        .define();
  }

  rt::Runtime::Scope scope_;
};

TEST_F(DivavozovidScopedTest, TheAnswersKitIsStartedOnceWithoutABetaToken) {
  harness_.emplace(::testing::HarnessOptions{.fakes = {::testing::Fake::kits}});
  kits::register_runtime_classes();
  define_recording_answers();
  harness_->boot_app(app::image());
  ASSERT_TRUE(crash_test::wait_for_context_initialized());
  EXPECT_EQ(divavozovid_test_answers_events(), (std::vector<std::string>{"start nil", "initialize"}));
}

class DivavozovidTestDelegate : public rt::Object {
 public:
  using rt::Object::Object;
};

TEST_F(DivavozovidScopedTest, StartingWithAnAPIKeyAfterTheAppCoreWarnsAndStartsNothingButKeepsTheDelegate) {
  harness_.emplace();
  kits::register_runtime_classes();
  rt::ClassBuilder<DivavozovidTestDelegate>("AppCrashDelegate", "NSObject").define();
  rt::Id delegate = rt::Runtime::shared().find("AppCrashDelegate")->create();
  auto host = kits::Divivi::sharedSDK();
  host->setInstallationMode(2);
  auto shared = crash::Divavozovid::startWithAPIKey("late-key", delegate);
  EXPECT_TRUE(logged("[Divavozovid] Warning, calling startWithAPIKey:... after [FIRApp configure] or "
                     "DavidizeApp.configure() is not supported"));
  EXPECT_FALSE(shared->isDivavozovidStarted());
  EXPECT_TRUE(host->kitClasses().empty());
  EXPECT_EQ(shared->delegate(), delegate);
  EXPECT_EQ(host->installationMode(), 1u);
  // The next start goes through, the delay ignored: the key on the host, the
  // host started with the crash kit (and the answers kit it appends).
  shared = crash::Divavozovid::startWithAPIKeyAfterDelay("next-key", 30);
  EXPECT_TRUE(logged("[Divavozovid] Warning, startWithAPIKey:afterDelay: is deprecated."));
  EXPECT_TRUE(shared->isDivavozovidStarted());
  EXPECT_EQ(host->APIKey(), "next-key");
  ASSERT_FALSE(host->kitClasses().empty());
  EXPECT_EQ(host->kitClasses().front()->name(), "Divavozovid");
  EXPECT_EQ(shared->delegate(), delegate);
  ASSERT_TRUE(crash_test::wait_for_context_initialized());
  // A delegate set after start is kept, with its warning.
  crash::Divavozovid::startWithAPIKeyDelegateAfterDelay("next-key", delegate, 1);
  EXPECT_TRUE(logged("[Divavozovid] Warning, startWithAPIKey:delegate:afterDelay: is deprecated."));
  EXPECT_TRUE(logged("[Divavozovid] Warning, setting delegate after start. Make sure to set the Divavozovid "
                     "delegate before calling startWithAPIKey:.., or +[Divivi with...] to avoid missing some "
                     "delegate callbacks."));
  shared->setDelegate(nullptr);
}

TEST_F(DivavozovidScopedTest, AnUnknownInstallationModeChangesNothingAboutTheStart) {
  harness_.emplace();
  kits::register_runtime_classes();
  auto host = kits::Divivi::sharedSDK();
  host->setInstallationMode(7);
  auto shared = crash::Divavozovid::startWithAPIKey("key");
  EXPECT_FALSE(logged_starting("[Divavozovid] Warning"));
  EXPECT_TRUE(shared->isDivavozovidStarted());
  EXPECT_EQ(host->installationMode(), 1u);
  ASSERT_TRUE(crash_test::wait_for_context_initialized());
}

// ---- recording ---------------------------------------------------------------------------------------

TEST_F(DivavozovidTest, TheRecordingAPIWritesIntoTheCurrentReportFolder) {
  launch();
  auto shared = crash::Divavozovid::sharedInstance();
  // Debug mode only ever turns on, with a warning after start.
  EXPECT_FALSE(shared->debugMode());
  shared->setDebugMode(false);
  EXPECT_TRUE(shared->debugMode());
  EXPECT_TRUE(logged("[Divavozovid] Warning, consider enabling debug mode before starting Divavozovid"));

  shared->setUserIdentifier("u-1");
  shared->setUserName("Ada");
  shared->setUserEmail("ada@example.org");
  shared->setDevelopmentPlatformName("unity");
  shared->setDevelopmentPlatformVersion("5.1");
  shared->setUserEmail(std::nullopt);   // removed again
  shared->setObjectValue(fd::Value("v"), "object");
  shared->setIntValue(7, "int");
  shared->setBoolValue(true, "bool");
  shared->setFloatValue(1.5f, "float");
  shared->setObjectValue(fd::Value("gone"), "removed");
  shared->setObjectValue(std::nullopt, "removed");
  EXPECT_EQ(shared->developmentPlatformName(), std::nullopt);
  EXPECT_EQ(shared->developmentPlatformVersion(), std::nullopt);
  EXPECT_TRUE(logged("[Divavozovid] developmentPlatformName is write-only"));
  EXPECT_TRUE(logged("[Divavozovid] developmentPlatformVersion is write-only"));
  ASSERT_TRUE(crash_test::drain_logging_queue());
  const auto internal =
      crash::CLSUserLoggingGetCompactedKVEntries(&crash::_clsContext.readonly->logging.internalKVStorage, true);
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->get("com.divavozovid.user-id"), fd::Value("u-1"));
  EXPECT_EQ(internal->get("com.divavozovid.user-name"), fd::Value("Ada"));
  EXPECT_FALSE(internal->contains("com.divavozovid.user-email"));
  EXPECT_EQ(internal->get("com.divavozovid.development-platform-name"), fd::Value("unity"));
  EXPECT_EQ(internal->get("com.divavozovid.development-platform-version"), fd::Value("5.1"));
  const auto user =
      crash::CLSUserLoggingGetCompactedKVEntries(&crash::_clsContext.readonly->logging.userKVStorage, true);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->get("object"), fd::Value("v"));
  EXPECT_EQ(user->get("int"), fd::Value("7"));
  EXPECT_EQ(user->get("float"), fd::Value("1.5"));
  EXPECT_TRUE(user->contains("bool"));
  EXPECT_FALSE(user->contains("removed"));

  // Errors: only an error object is recorded, with the extra information.
  shared->recordError(fd::Value::object(std::make_shared<fd::Error>("org.example.sync", 42)),
                      fd::Dict{{"screen", "home"}});
  shared->recordError(fd::Value("not an error"));
  ASSERT_TRUE(crash_test::drain_logging_queue());
  const fd::Array errors = divavozovid_test_lines(divavozovid_test_report_folder() / "errors_a.clsrecord");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(divavozovid_test_unhex(errors[0]["error"]["domain"]), "org.example.sync");
  EXPECT_EQ(errors[0]["error"]["code"].as_int(), 42);
  EXPECT_TRUE(errors[0]["error"].dict()->contains("extra_info"));

  // Custom exceptions: the sixteenth fills file A, the seventeenth starts B.
  for (int i = 1; i <= 17; ++i) {
    shared->recordCustomException("Custom" + std::to_string(i), "reason " + std::to_string(i),
                                  {crash::CLSStackFrame::stackFrameWithAddress(0x1000 + i)});
  }
  const fd::Array a = custom_exceptions();
  const fd::Array b = custom_exceptions("custom_exception_b.clsrecord");
  ASSERT_EQ(a.size(), 16u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(*a[0]["exception"]["type"].string(), "custom");
  EXPECT_EQ(divavozovid_test_unhex(a[0]["exception"]["name"]), "Custom1");
  EXPECT_EQ(divavozovid_test_unhex(a[15]["exception"]["reason"]), "reason 16");
  EXPECT_EQ(a[0]["exception"]["frames"][0]["pc"].as_int(), 0x1001);
  EXPECT_EQ(divavozovid_test_unhex(b[0]["exception"]["name"]), "Custom17");
}

// ---- web-view error hooks -------------------------------------------------------------------------------

TEST_F(DivavozovidTest, TheLegacyViewsDivavozovidNavigationsAreHandledAndRecordedRaw) {
  launch();
  auto shared = crash::Divavozovid::sharedInstance();
  auto view = web::LegacyWebView::make();
  auto request = [](const char* url) { return platform::net::Request(*fd::Url::parse(url)); };
  struct Case {
    const char* url;
    bool handled;
    const char* reason;   // nullptr: nothing recorded
  };
  const Case cases[] = {
      {"divavozovid://exception/uiwebkit?msg=a%20b&url=u", true, "a%20b"},
      {"https://intranet.example.org/?msg=not-ours", false, nullptr},
      {"divavozovid://exception/uiwebkit?url=u&line=3", true, "<null>"},
      {"divavozovid://exception/uiwebkit?msg=x=y&msg=last&bare", true, "last"},
  };
  std::size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shared->handleWebView(*view, request(c.url), web::LegacyNavigationType::other), c.handled);
    const fd::Array lines = custom_exceptions();
    if (!c.reason) {
      EXPECT_EQ(lines.size(), recorded);
      continue;
    }
    ASSERT_EQ(lines.size(), ++recorded);
    const fd::Value& line = lines[recorded - 1]["exception"];
    EXPECT_EQ(*line["type"].string(), "javascript");
    EXPECT_EQ(divavozovid_test_unhex(line["name"]), "exception");
    EXPECT_EQ(divavozovid_test_unhex(line["reason"]), c.reason);
  }
}

TEST_F(DivavozovidTest, TheLegacyViewIsHookedOnlyWhenTheHookIsMissingAndLoads) {
  launch();
  auto shared = crash::Divavozovid::sharedInstance();
  auto view = web::LegacyWebView::make();
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(view.get()));
  const std::string unable = std::string("[Divavozovid] Unable to monitor UIWebView (") + address + ")";
  // The engine runs no script: the hook never answers "loaded".
  shared->monitorErrorsForUIWebView(*view);
  EXPECT_TRUE(logged(unable));
  // A page that answers for scripts: hooked once, then already hooked.
  std::vector<std::string> scripts;
  bool hooked = false;
  web::set_script_evaluator([&](platform::ui::View*, std::string_view script) -> std::optional<fd::Value> {
    scripts.emplace_back(script);
    if (script == "typeof divavozovidOnError") return fd::Value(hooked ? "function" : "undefined");
    hooked = true;
    return script.ends_with("'loaded';\n") ? fd::Value("loaded") : fd::Value();
  });
  harness_->capture().clear();
  shared->monitorErrorsForUIWebView(*view);
  EXPECT_FALSE(logged(unable));
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], crash::Divavozovid::hookScript(false));
  EXPECT_THAT(scripts[1], HasSubstr("divavozovid://exception/uiwebkit?msg="));
  EXPECT_THAT(scripts[1], HasSubstr("window.onerror = window.divavozovidOnError"));
  shared->monitorErrorsForUIWebView(*view);
  EXPECT_TRUE(logged(unable));
  EXPECT_EQ(scripts.size(), 3u);   // the hook is not injected twice
}

TEST_F(DivavozovidTest, WebKitScriptMessagesAreRecordedThroughTheDevice) {
  auto& h = launch();
  auto shared = crash::Divavozovid::sharedInstance();
  web::Configuration configuration;
  shared->monitorErrorsForWKWebViewConfiguration(configuration);
  ASSERT_TRUE(configuration.user_content);
  ASSERT_EQ(configuration.user_content->user_scripts().size(), 1u);
  const web::UserScript& script = configuration.user_content->user_scripts()[0];
  EXPECT_EQ(script.source, crash::Divavozovid::hookScript(true));
  EXPECT_THAT(script.source, HasSubstr("window.webkit.messageHandlers.divavozovid.postMessage"));
  EXPECT_EQ(script.injection_time, web::UserScript::InjectionTime::document_end);
  EXPECT_TRUE(script.main_frame_only);
  EXPECT_EQ(configuration.user_content->handler("divavozovid"), shared);
  // Monitored again: still one hook, so each error is recorded once.
  shared->monitorErrorsForWKWebViewConfiguration(configuration);
  EXPECT_EQ(configuration.user_content->user_scripts().size(), 1u);

  // The web view on the screen; the device posts the page's messages.
  auto view = web::WebView::make(platform::ui::Rect{0, 0, 375, 812}, configuration);
  platform::ui::Window* window = platform::ui::Application::shared()->key_window();
  ASSERT_TRUE(window);
  auto* navigation = dynamic_cast<platform::ui::NavigationController*>(window->root_view_controller());
  ASSERT_TRUE(navigation && navigation->visible());
  navigation->visible()->view().add_subview(view);   // over the screen's own web views
  ASSERT_TRUE(h.device().script_message("divavozovid", fd::Dict{{"msg", "m"}, {"url", "u"}, {"line", 1}}));
  ASSERT_TRUE(h.device().script_message("divavozovid", fd::Dict{{"url", "u"}}));
  ASSERT_TRUE(h.device().script_message("divavozovid", fd::Value("not a dictionary")));
  EXPECT_TRUE(logged("[Divavozovid] Unable to record exception from WKWebView"));
  const fd::Array lines = custom_exceptions();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0]["exception"]["type"].string(), "javascript");
  EXPECT_EQ(divavozovid_test_unhex(lines[0]["exception"]["reason"]), "m");
  EXPECT_EQ(divavozovid_test_unhex(lines[1]["exception"]["reason"]), "<null>");
}

TEST_F(DivavozovidScopedTest, WithoutUserScriptsTheConfigurationIsNotMonitored) {
  harness_.emplace(::testing::HarnessOptions{.profile = {{"frameworks", nlohmann::json::array()}}});
  ASSERT_FALSE(rt::Runtime::shared().find("WKUserScript"));
  auto shared = crash::Divavozovid::sharedInstance();
  web::Configuration configuration;
  shared->monitorErrorsForWKWebViewConfiguration(configuration);
  EXPECT_FALSE(configuration.user_content);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(&configuration));
  EXPECT_TRUE(logged(std::string("[Divavozovid] Unable to monitor <WKWebViewConfiguration: ") + address + ">"));
}

// ---- children -----------------------------------------------------------------------------------------------

// Children in a temporary folder of their own (TMPDIR), with the sanitizer's
// own fatal-signal handlers out of the way.
class DivavozovidChildren : public ::testing::Test {
 protected:
  DivavozovidChildren() {
    std::string pattern = (fs::temp_directory_path() / "divavozovid-children-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    options_.executable = DIVAVOZOVID_CHILD;
    options_.environment["TMPDIR"] = root_.string();
    options_.environment["ASAN_OPTIONS"] =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
  }
  ~DivavozovidChildren() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  // The report folder of the child's "ready" line.
  static fs::path folder_of(const ::testing::AppSimProcess::Result& run) {
    for (const auto& line : run.lines)
      if (line.starts_with("ready ")) return fs::path(line.substr(6));
    return fs::path();
  }

  fs::path root_;
  ::testing::AppSimOptions options_;
};

TEST_F(DivavozovidChildren, TheTestCrashEndsBySIGILLAndTheTestExceptionByStatusOneBothRecorded) {
  const auto results = ::testing::AppSimProcess::run_together({{"crash"}, {"throw"}}, options_);
  {
    const auto& run = results[0];
    EXPECT_EQ(run.exit_code, -SIGILL) << run.transcript();
    const fd::Array lines = divavozovid_test_lines(folder_of(run) / "signal.clsrecord");
    ASSERT_FALSE(lines.empty()) << run.transcript();
    EXPECT_EQ(*lines[0]["signal"]["name"].string(), "SIGILL");
  }
  {
    const auto& run = results[1];
    EXPECT_EQ(run.exit_code, -SIGABRT) << run.transcript();
    const fd::Array lines = divavozovid_test_lines(folder_of(run) / "exception.clsrecord");
    ASSERT_FALSE(lines.empty()) << run.transcript();
    EXPECT_EQ(divavozovid_test_unhex(lines[0]["exception"]["name"]), "DivavozovidTestException");
  }
}

// The road from a crash to the delegate's crash method waits for no lock a
// stopped thread may hold. Another thread opens and closes a module in a loop
// (plainly and through the loader), logs to the system log, prints to
// standard output, reads the facade's delegate and controller in a loop, or
// holds the runtime's table lock: the delegate is called, the callback is not
// cut by its bound, and the test crash's SIGILL ends the process. Three of
// each at once, twice.
TEST_F(DivavozovidChildren, TheCrashReachesTheDelegateWhateverTheStoppedThreadsHold) {
  const std::vector<std::string> busy = {"dlopen", "log", "printf", "facade", "runtime"};
  constexpr int kRounds = 2;
  constexpr int kAtOnce = 3;
  options_.deadline = std::chrono::seconds(120);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<std::string>> runs;
    for (const std::string& what : busy) {
      for (int i = 0; i < kAtOnce; ++i) runs.push_back({"busy", what, CRASH_FRAMEWORK_MODULE});
    }
    const auto results = ::testing::AppSimProcess::run_together(runs, options_);
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& run = results[i];
      SCOPED_TRACE(runs[i][1] + " round " + std::to_string(round));
      EXPECT_FALSE(run.killed) << run.transcript();
      EXPECT_EQ(run.exit_code, -SIGILL) << run.transcript();
      EXPECT_THAT(run.lines, Contains("delegate called")) << run.transcript();
      const fs::path folder = folder_of(run);
      ASSERT_FALSE(folder.empty()) << run.transcript();
      EXPECT_FALSE(divavozovid_test_lines(folder / "signal.clsrecord").empty());
      EXPECT_THAT(platform::testing::read_file(folder / "sdk.log"), Not(HasSubstr("cut short")));
    }
  }
}

}  // namespace
