// The beta update check: the token font, the check URL and request, the
// endpoint's answer, the suspension and the install alert, against the kit
// services fake on a harness device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crash/reports/beta_controller.h"
#include "crash/reports/beta_update.h"
#include "crash/reports/report_request.h"
#include "crash/reports/settings.h"
#include "kits/host/divivi.h"
#include "kits/host/settings_manager.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/notification.h"
#include "platform/testing/files.h"
#include "platform/testing/font_file.h"
#include "platform/testing/manual_clock.h"
#include "platform/ui/application.h"
#include "testing/fakes/raw_head_recorder.h"
#include "testing/harness/harness.h"

namespace crash::test {
namespace {

namespace fs = std::filesystem;
namespace fnd = platform::foundation;
namespace ui = platform::ui;
using platform::testing::FontFile;
using namespace std::chrono_literals;
using testing::fakes::ScriptedAnswer;

// The controller asks this delegate for its settings and its API key; tests set the fields below
// before or between calls to steer those answers.
class BetaTestDelegate : public CLSBetaControllerDelegate {
 public:
  std::optional<fnd::Dict> downloaded;  // the kit host's settings (none: the defaults)
  // When true the settings call returns nullptr rather than default settings; the URL test uses
  // this to show that no URL and no request are built.
  bool no_settings = false;
  // Handed back as the API key as it stands; the GET test finds it again in the
  // X-Divavozovid-API-Key header.
  std::optional<std::string> key = "beta-api-key";
  // A new settings object is made on each call, so a change to `downloaded` or `no_settings`
  // between calls shows up at the controller's next ask.
  std::shared_ptr<const CLSSettings> settingsForBetaController(CLSBetaController&) override {
    return no_settings ? nullptr : std::make_shared<const CLSSettings>(downloaded);
  }
  std::optional<std::string> APIKeyForBetaController(CLSBetaController&) override { return key; }
  // Replaces the whole downloaded dictionary, so any other setting set earlier is lost; the tests
  // pass 0 so the suspension after a check is short.
  void suspend_for(double seconds) {
    downloaded = fnd::Dict{{"beta", fnd::Dict{{"update_suspend_duration", seconds}}}};
  }
};

// The bundle version 77 and short version 2.4 set here come back as build_version and
// display_version in the check URL, and the display name fills the alert message.
testing::HarnessOptions beta_options(bool signed_build = true, bool debug = true) {
  testing::HarnessOptions options;
  options.fakes = {testing::Fake::kits};
  options.info = fnd::Dict{{"DivavozovidSignedForDistribution", signed_build},
                           {"CFBundleDisplayName", "Intranet"},
                           {"CFBundleVersion", "77"},
                           {"CFBundleShortVersionString", "2.4"}};
  // With debug false the profile stays empty; the last test relies on this to show that no Beta
  // lines are logged.
  if (debug) options.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}};
  return options;
}

// The controller reads its token from this font in the device's Fonts folder, so a test writes it
// before the token is first asked for.
void beta_write_font(testing::Harness& h, const fnd::Bytes& table, const std::string& file = "Divavozovid.ttf") {
  const fs::path path = h.device_directory() / "Fonts" / file;
  // A fresh device may have no Fonts folder, and the write below would fail without it.
  fs::create_directories(path.parent_path());
  const fnd::Bytes font = FontFile::token_font("Divavozovid", table);
  // In a void helper a failed ASSERT only returns from the helper, so the calling test records a
  // fatal failure but runs on.
  ASSERT_TRUE(platform::testing::write_file(path, font)) << path;
}

// Forgets the kit host's shared object (its debug flag and identifiers), so
// the next test's device makes its own.
struct BetaHostReset {
  // Declared after the harness in each test, so it is destroyed first and the host is reset while
  // the device still exists.
  BetaHostReset() = default;
  // Copying is deleted so the reset cannot run twice from a copied object.
  BetaHostReset(const BetaHostReset&) = delete;
  BetaHostReset& operator=(const BetaHostReset&) = delete;
  ~BetaHostReset() { kits::resetHostForTesting(); }
};

// Matches whole lines only; tests that need a prefix check use rfind(prefix, 0) == 0 themselves.
bool beta_has_line(testing::Harness& h, const std::string& line) {
  for (const auto& l : h.capture().log_lines()) {
    if (l == line) return true;
  }
  return false;
}

// Returns the alerts visible at the moment of the call, so tests call it again after each wait
// instead of keeping an old list.
std::vector<std::shared_ptr<ui::AlertView>> beta_alerts(ui::Application& app) { return app.visible_alert_views(); }

// ---- token ------------------------------------------------------------------------

TEST(CrashBetaToken, TableLayoutVersionAndLength) {
  // An empty `token` means the table must be rejected.
  struct Case {
    const char* label;
    fnd::Bytes table;
    std::optional<std::string> token;
  };
  // Built apart from the table because its text ends in a byte above 0x7f, which the parser must
  // refuse.
  fnd::Bytes non_ascii = FontFile::token_table(1, "ab\xc3");
  // Worked cases: version 1 with text "abc" gives "2:abc"; an explicit length of 2 cuts it to
  // "ab"; a length of 4 runs past the three bytes and is refused; the two huge lengths must be
  // refused without an overflow letting them through; seven bytes are too few for a header.
  const std::vector<Case> cases = {
      {"version 1", FontFile::token_table(1, "abc"), "2:abc"},
      {"shorter length", FontFile::token_table(1, "abc", 2), "2:ab"},
      {"empty text", FontFile::token_table(1, ""), "2:"},
      {"version 2", FontFile::token_table(2, "abc"), std::nullopt},
      {"length past the table", FontFile::token_table(1, "abc", 4), std::nullopt},
      {"length that would wrap in 32 bits", FontFile::token_table(1, "abc", 0xfffffff9u), std::nullopt},
      {"largest length", FontFile::token_table(1, "abc", 0xffffffffu), std::nullopt},
      {"header cut short", fnd::Bytes{0, 0, 0, 1, 0, 0, 0}, std::nullopt},
      {"not ASCII", non_ascii, std::nullopt},
  };
  // The label is streamed so a failing case names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(CLSBetaController::betaTokenFromTable(c.table), c.token) << c.label;
  }
}

// A missing font is not remembered as "no token", but a token once found is kept: after the font
// is deleted the same token still comes back.
TEST(CrashBetaToken, ReadFromTheInstalledFontAndKeptOnceFound) {
  testing::Harness h(beta_options());
  BetaHostReset reset;
  auto delegate = std::make_shared<BetaTestDelegate>();
  auto beta = CLSBetaController::initWithDelegate(delegate);
  EXPECT_EQ(beta->betaToken(), std::nullopt);  // no font yet: looked for again next time
  beta_write_font(h, FontFile::token_table(1, "abc"));
  EXPECT_EQ(beta->betaToken(), "2:abc");
  // Removing the whole Fonts folder shows the second read is served from the kept token, not from
  // the file.
  fs::remove_all(h.device_directory() / "Fonts");
  EXPECT_EQ(beta->betaToken(), "2:abc");
}

// Both tables are refused (version 2, and a length of 9 over three bytes), so there is no token.
TEST(CrashBetaToken, NoTokenMeansNoStartAndNoRequest) {
  for (const auto& table : {FontFile::token_table(2, "abc"), FontFile::token_table(1, "abc", 9)}) {
    testing::Harness h(beta_options());
    BetaHostReset reset;
    beta_write_font(h, table);
    auto delegate = std::make_shared<BetaTestDelegate>();
    auto beta = CLSBetaController::initWithDelegate(delegate);
    // Without a token, start reports failure.
    EXPECT_FALSE(beta->start());
    // The settings notification would normally trigger a check; posting it checks that nothing was
    // queued.
    fnd::NotificationCenter::default_center().post(std::string(kits::kFABSettingsAvailableNotification));
    // The empty sync returns only after earlier work on the controller's queue has run, so the
    // counts below see any request it made.
    beta->queue().sync([] {});
    EXPECT_EQ(h.kits().beta_check_count(), 0u);
    // The fake's total count is checked too, so no other request was made either.
    EXPECT_EQ(h.kits().count(), 0u);
  }
}

// Each harness lives in its own block and is torn down before the next is made.
TEST(CrashBetaToken, SupportedOnlyForDistributionBuildsOutsideExtensions) {
  {
    testing::Harness h(beta_options(true));
    BetaHostReset reset;
    EXPECT_TRUE(CLSBetaController::isBetaSupported());
  }
  {
    testing::Harness h(beta_options(false));  // install source 1
    EXPECT_FALSE(CLSBetaController::isBetaSupported());
  }
  {
    auto options = beta_options(true);
    // Marking the bundle as an extension turns support off even for a signed build.
    options.info.set("NSExtension", fnd::Dict{{"NSExtensionPointIdentifier", "com.example.widget"}});
    testing::Harness h(options);
    BetaHostReset reset;
    EXPECT_FALSE(CLSBetaController::isBetaSupported());
  }
}

// ---- URL and answer ------------------------------------------------------------------

TEST(CrashBetaURL, EndpointComponentsAndQueryInOrder) {
  testing::Harness h(beta_options());
  BetaHostReset reset;
  auto delegate = std::make_shared<BetaTestDelegate>();
  auto beta = CLSBetaController::initWithDelegate(delegate);
  // The controller's work runs on this named queue; the tests sync on it to wait for pending
  // decisions.
  EXPECT_EQ(beta->queue().label(), "com.vidudur.divavozovid.ios.beta");
  ASSERT_NE(beta->networkClient(), nullptr);
  EXPECT_NE(beta->networkClient()->certPinner(), nullptr);  // the pinned set
  // The instance identifier is read from the shared host object after the controller is made,
  // because the URL embeds the same value.
  const auto instance = kits::Divivi::sharedSDK()->instanceIdentifier();
  ASSERT_TRUE(instance.has_value());
  const auto url = beta->betaUpdateURL();
  ASSERT_TRUE(url.has_value());
  // The query keys appear in this fixed order; any change in order breaks an exact string match
  // against the URL.
  EXPECT_EQ(url->absolute_string(),
            "https://beta.example.net/spi/v2/platforms/ios/apps/org.example.intranet/beta_update_check"
            "?build_version=77&display_version=2.4&instance=" +
                *instance + "&source=3");
  // With no settings the controller can build neither the URL nor the request.
  delegate->no_settings = true;
  EXPECT_FALSE(beta->betaUpdateURL().has_value());
  EXPECT_FALSE(beta->betaUpdateRequest().has_value());
}

TEST(CrashBetaUpdate, AnswerNeedsADictionaryWithAValidURL) {
  // `version` is the text the alert would show; `line` is the start of the log line expected when
  // there is no update.
  struct Case {
    const char* label;
    const char* json;
    bool update;
    const char* version;  // the alert's text of it
    const char* line;     // the line when there is no update
  };
  // A missing version describes as "(null)" and a numeric one as "3"; an empty or non-text url, an
  // empty object or an array give a read error, while text that is not a JSON value gives a
  // deserialize error.
  const std::vector<Case> cases = {
      {"url and version", R"({"url":"https://beta.example.net/i","version_string":"1.2"})", true, "1.2", ""},
      {"no version", R"({"url":"https://beta.example.net/i"})", true, "(null)", ""},
      {"number version", R"({"url":"https://beta.example.net/i","version_string":3})", true, "3", ""},
      {"empty url", R"({"url":"","version_string":"1.2"})", false, "", "Unable to read beta update data: "},
      {"url not text", R"({"url":7})", false, "", "Unable to read beta update data: "},
      {"no update", "{}", false, "", "Unable to read beta update data: "},
      {"array", R"([{"url":"https://beta.example.net/i"}])", false, "", "Unable to read beta update data: "},
      {"not JSON", R"({"url":)", false, "", "Unable to deserialize beta update data: "},
      {"bare number", "3", false, "", "Unable to deserialize beta update data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = c.json;
    // The string's bytes are passed as a span over `text`, which lives until the end of the loop
    // body.
    const auto parsed = CLSBetaUpdateFromData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // ASSERT rather than EXPECT so the branch below never dereferences a null update.
    ASSERT_EQ(parsed.update != nullptr, c.update);
    if (c.update) {
      EXPECT_EQ(parsed.update->url().absolute_string(), "https://beta.example.net/i");
      EXPECT_EQ(CLSBetaDescribe(parsed.update->version()), c.version);
      EXPECT_FALSE(parsed.error.has_value());
    } else {
      ASSERT_TRUE(parsed.error.has_value());
      // rfind(prefix, 0) == 0 is a starts-with test: the line opens with the Beta tag and the
      // case's message, and the error detail after it is not compared.
      EXPECT_EQ(parsed.line.rfind(std::string("[Divavozovid:Beta] ") + c.line, 0), 0u) << parsed.line;
    }
  }
  std::optional<fnd::Error> error;
  // The dictionary form reports its failure through the out-parameter instead of a log line.
  EXPECT_EQ(CLSBetaUpdate::betaUpdateWithDictionary(fnd::Value(fnd::Dict{{"url", ""}}), &error), nullptr);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, "NSURLErrorDomain");
  EXPECT_EQ(error->code, -1017);
}

TEST(CrashBetaUpdate, AlertTextsComeFromTheStringsTableOrTheDefaults) {
  // The update is made once, outside both harnesses; its texts are looked up at each call, so the
  // same object gives different texts under each device.
  auto update = CLSBetaUpdate::initWithDictionary(fnd::Value(fnd::Dict{{"url", "https://beta.example.net/i"}}));
  ASSERT_NE(update, nullptr);
  {
    testing::Harness h(beta_options());
    BetaHostReset reset;
    EXPECT_EQ(update->promptTitle(), "New Build Available");
    EXPECT_EQ(update->promptMessage(), "A new version of Intranet is available for testing.");
    EXPECT_EQ(update->cancelLabel(), "Cancel");
    EXPECT_EQ(update->installLabel(), "Install");
  }
  {
    // Neither display name nor name: the bundle version names the app.
    auto options = beta_options();
    // Both names are cleared, so the message falls back to the bundle version, 77.
    options.info.set("CFBundleDisplayName", fnd::Value());
    options.info.set("CFBundleName", fnd::Value());
    // The table supplies only the title and the install label; the cancel label and the message
    // keep their defaults.
    options.bundle_files = {{"en.lproj/Divavozovid.strings",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<plist version=\"1.0\"><dict>"
                             "<key>DivavozovidDistributionPromptTitle</key><string>Neuer Build</string>"
                             "<key>DivavozovidDistributionPromptInstallTitle</key><string>Installieren</string>"
                             "</dict></plist>\n"}};
    testing::Harness h(options);
    BetaHostReset reset;
    EXPECT_EQ(update->promptTitle(), "Neuer Build");
    EXPECT_EQ(update->installLabel(), "Installieren");
    EXPECT_EQ(update->cancelLabel(), "Cancel");
    EXPECT_EQ(update->promptMessage(), "A new version of 77 is available for testing.");
  }
}

// ---- the check ---------------------------------------------------------------------

// A harness app with the token font and a started controller.
struct BetaRun {
  // Members are set up before this body runs: the harness first, then the reset and the delegate.
  // The font is written before the controller is made so the token is there from the start.
  explicit BetaRun(testing::HarnessOptions options = beta_options()) : h(std::move(options)) {
    app = &h.boot_app(platform::sim::AppImage{});
    beta_write_font(h, FontFile::token_table(1, "abc"));
    beta = CLSBetaController::initWithDelegate(delegate);
  }
  // The check is triggered by this notification, which is sent after start.
  void settings_available() {
    fnd::NotificationCenter::default_center().post(std::string(kits::kFABSettingsAvailableNotification));
  }
  // Going to the background and back is the return to the foreground that asks for another check.
  void foreground() {
    h.device().background();
    h.device().foreground();
  }
  // Every check decision already asked for has been taken.
  void settle() {
    // Check decisions run on the controller's queue and may then post work to the main loop, so
    // both are drained in that order.
    beta->queue().sync([] {});
    platform::dispatch::RunLoop::main().run_pending();
  }
  std::vector<std::string> opened() const { return app->opened_urls(); }

  // Member order matters: members are destroyed in reverse, so the host reset runs before the
  // harness goes.
  testing::Harness h;
  BetaHostReset reset;
  ui::Application* app = nullptr;
  std::shared_ptr<BetaTestDelegate> delegate = std::make_shared<BetaTestDelegate>();
  std::shared_ptr<CLSBetaController> beta;
};

// The recorder's reply has no url, so the check ends with the "url is invalid" line after loading.
TEST(CrashBetaCheck, GetCarriesTheQueryTheUploadHeadersAndTheToken) {
  testing::fakes::RawHeadRecorder recorder;
  recorder.set_reply({.status = 200, .reason = "OK", .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  auto options = beta_options();
  // The hosts map sends the endpoint's host to the recorder, and the environment points the
  // endpoint at plain http on that host so the raw request head can be read.
  options.profile["hosts"] = recorder.host_map("beta.example.net");
  options.profile["environment"] = {{"DivavozovidBetaEndpoint", "http://beta.example.net"}};
  BetaRun run(options);
  ASSERT_TRUE(run.beta->start());
  run.settings_available();
  // The 30 seconds only bound a hang; the request normally arrives much sooner.
  ASSERT_TRUE(recorder.wait_for([&] { return recorder.count() == 1; }, 30s));
  const auto request = recorder.requests()[0];
  const auto instance = kits::Divivi::sharedSDK()->instanceIdentifier().value_or("");
  EXPECT_EQ(request.request_line, "GET /spi/v2/platforms/ios/apps/org.example.intranet/beta_update_check"
                                  "?build_version=77&display_version=2.4&instance=" + instance + "&source=3 HTTP/1.1");
  // The report upload's ten fields in their order, then the token.
  std::vector<std::string> names;
  // Host, Accept-Encoding and Connection are left out so only the listed fields and their order
  // are compared.
  for (const auto& [name, value] : request.headers()) {
    if (name != "Host" && name != "Accept-Encoding" && name != "Connection") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Charset", "Accept-Language",
                                             "Content-Language", "X-Divavozovid-Developer-Token",
                                             "X-Divavozovid-API-Client-Id", "X-Divavozovid-API-Client-Display-Version",
                                             "X-Divavozovid-API-Client-Build-Version", "X-Divavozovid-API-Key",
                                             "X-Divavozovid-Beta-Token"}));
  EXPECT_EQ(request.header("User-Agent"), "Divavozovid iOS SDK/3.11.0");
  EXPECT_EQ(request.header("Accept-Language"), CLSReportsLocaleIdentifier());
  EXPECT_EQ(request.header("X-Divavozovid-API-Key"), "beta-api-key");
  EXPECT_EQ(request.header("X-Divavozovid-Beta-Token"), "2:abc");
  // A GET check carries no body, so neither Content-Type nor Content-Length is sent.
  EXPECT_FALSE(request.header("Content-Type").has_value());
  EXPECT_FALSE(request.header("Content-Length").has_value());
  EXPECT_TRUE(request.body.empty());
  // This is the last line of the check, so waiting for it ensures the two earlier lines have been
  // logged.
  ASSERT_TRUE(run.h.run_until([&] { return beta_has_line(run.h, "[Divavozovid:Beta] Beta update url is invalid"); }));
  EXPECT_TRUE(beta_has_line(run.h, "[Divavozovid:Beta] Loading beta update"));
  EXPECT_TRUE(beta_has_line(run.h, "[Divavozovid:Beta] Beta update loaded"));
}

TEST(CrashBetaCheck, AnUpdateShowsTheAlertInstallOpensItAndCancelOpensNothing) {
  BetaRun run;
  run.delegate->suspend_for(0);  // ends at the next main-loop turn
  auto& kits = run.h.kits();
  // One scripted answer with a url and version "1.2"; the fake hands it to the first check.
  kits.script_beta({testing::fakes::KitServices::beta_update("https://beta.example.net/i", "1.2")});
  ASSERT_TRUE(run.beta->start());
  run.settings_available();
  // The alert is shown on the main loop after the answer arrives, so the test waits for it.
  ASSERT_TRUE(run.h.run_until([&] { return beta_alerts(*run.app).size() == 1; }));
  auto alert = beta_alerts(*run.app)[0];
  EXPECT_EQ(alert->title, "New Build Available");
  // The version follows the default message after a newline.
  EXPECT_EQ(alert->message, "A new version of Intranet is available for testing.\n1.2");
  EXPECT_EQ(alert->button_title(alert->cancel_button_index()), "Cancel");
  // Install sits at index 1, after the cancel button.
  EXPECT_EQ(alert->button_title(1), "Install");
  ASSERT_NE(run.beta->activeUpdate(), nullptr);
  // The fake records each check it served; at(0) throws if none was made.
  const auto check = kits.beta_checks().at(0);
  EXPECT_EQ(check.header("X-Divavozovid-Beta-Token"), "2:abc");
  EXPECT_EQ(check.param("source"), "3");

  // Install opens the shown URL and clears the active update.
  ASSERT_TRUE(run.h.device().tap_alert("Install").ok);
  ASSERT_TRUE(run.h.run_until([&] { return !run.opened().empty(); }));
  EXPECT_EQ(run.opened(), std::vector<std::string>{"https://beta.example.net/i"});
  EXPECT_EQ(run.beta->activeUpdate(), nullptr);
  ASSERT_TRUE(run.h.run_until([&] { return beta_has_line(run.h, "[Divavozovid:Beta] Beta update url open success"); }));

  // Once the suspension ended, the next return to the foreground checks again.
  kits.script_beta({testing::fakes::KitServices::beta_update("https://beta.example.net/j", "1.3")});
  // A foreground return while checks are suspended does not check, as the suspension test shows,
  // so the test waits for the suspension to lift first.
  ASSERT_TRUE(run.h.run_until([&] { return !run.beta->checksSuspended(); }));
  run.foreground();
  ASSERT_TRUE(run.h.run_until([&] { return beta_alerts(*run.app).size() == 1; }));
  EXPECT_EQ(beta_alerts(*run.app)[0]->message, "A new version of Intranet is available for testing.\n1.3");
  // Cancel clears the active update without opening anything.
  ASSERT_TRUE(run.h.device().tap_alert("Cancel").ok);
  ASSERT_TRUE(run.h.run_until([&] { return run.beta->activeUpdate() == nullptr; }));
  // Settling makes sure any open Cancel might have triggered has already happened before the count
  // is read.
  run.settle();
  EXPECT_EQ(run.opened().size(), 1u);
  // Two checks were made: one for the first start and one for the foreground return.
  EXPECT_EQ(kits.beta_check_count(), 2u);
}

// Two alerts are on screen at once. Tapping the later one first opens its own URL, b, then the
// earlier one opens a, so each alert is bound to its update rather than to the latest one.
TEST(CrashBetaCheck, EachAlertOpensTheUpdateItShows) {
  BetaRun run;
  run.delegate->suspend_for(0);
  auto& kits = run.h.kits();
  kits.script_beta({testing::fakes::KitServices::beta_update("https://beta.example.net/a", "1"),
                    testing::fakes::KitServices::beta_update("https://beta.example.net/b", "2")});
  ASSERT_TRUE(run.beta->start());
  run.settings_available();
  ASSERT_TRUE(run.h.run_until([&] { return beta_alerts(*run.app).size() == 1; }));
  ASSERT_TRUE(run.h.run_until([&] { return !run.beta->checksSuspended(); }));
  run.foreground();
  ASSERT_TRUE(run.h.run_until([&] { return beta_alerts(*run.app).size() == 2; }));
  auto first = beta_alerts(*run.app)[0];
  auto second = beta_alerts(*run.app)[1];
  // Index 1 is the Install button.
  second->tap(1);
  ASSERT_TRUE(run.h.run_until([&] { return run.opened().size() == 1; }));
  first->tap(1);
  ASSERT_TRUE(run.h.run_until([&] { return run.opened().size() == 2; }));
  EXPECT_EQ(run.opened(), (std::vector<std::string>{"https://beta.example.net/b", "https://beta.example.net/a"}));
  EXPECT_EQ(run.beta->activeUpdate(), nullptr);
}

TEST(CrashBetaCheck, AnEmptyURLOrNoUpdateShowsNoAlert) {
  BetaRun run;
  auto& kits = run.h.kits();
  // An answer whose url is the empty string must be treated as having no update.
  ScriptedAnswer empty_url = testing::fakes::KitServices::beta_update("", "1.2");
  kits.script_beta({empty_url});
  ASSERT_TRUE(run.beta->start());
  run.settings_available();
  ASSERT_TRUE(run.h.run_until([&] { return beta_has_line(run.h, "[Divavozovid:Beta] Beta update url is invalid"); }));
  EXPECT_TRUE(run.h.run_until([&] {
    const auto lines = run.h.capture().log_lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      // The read error's detail varies, so only its start is matched.
      return l.rfind("[Divavozovid:Beta] Unable to read beta update data: ", 0) == 0;
    });
  }));
  // Settling ensures no alert is still waiting to be shown before the empty check.
  run.settle();
  EXPECT_TRUE(beta_alerts(*run.app).empty());
  // Unlike a failed request, an unreadable answer does not leave the controller retrying.
  EXPECT_FALSE(run.beta->retrying());
}

TEST(CrashBetaCheck, ASuccessSuspendsChecksUntilTheTimerFires) {
  BetaRun run;
  // Installed after the run is set up; the timers below move only when the test advances this
  // clock.
  auto clock = platform::testing::ManualClock::install();
  // No downloaded settings: the default suspension of 3600 s.
  auto& kits = run.h.kits();
  ASSERT_TRUE(run.beta->start());
  run.settings_available();
  ASSERT_TRUE(run.h.run_until([&] { return run.beta->checksSuspended(); }));
  EXPECT_EQ(kits.beta_check_count(), 1u);

  clock->advance(3599s);
  // Runs the main-loop timers due by the new time, so the suspension timer fires only once its
  // deadline has passed.
  platform::dispatch::RunLoop::main().run_pending();
  run.foreground();
  run.settle();
  EXPECT_EQ(kits.beta_check_count(), 1u);
  EXPECT_TRUE(run.beta->checksSuspended());

  clock->advance(2s);
  platform::dispatch::RunLoop::main().run_pending();
  EXPECT_FALSE(run.beta->checksSuspended());
  run.foreground();
  ASSERT_TRUE(run.h.run_until([&] { return kits.beta_check_count() == 2; }));
}

TEST(CrashBetaCheck, AFailedRequestStopsEveryLaterCheck) {
  BetaRun run;
  auto& kits = run.h.kits();
  // Only the status is set; a 400 answer counts as a failed request.
  ScriptedAnswer refused;
  refused.status = 400;
  kits.script_beta({refused});
  ASSERT_TRUE(run.beta->start());
  run.settings_available();
  ASSERT_TRUE(run.h.run_until([&] {
    const auto lines = run.h.capture().log_lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("[Divavozovid:Beta] Failed to load update '", 0) == 0;
    });
  }));
  // After the failure the controller is marked retrying, and neither a foreground return nor a
  // fresh settings notification makes another check.
  EXPECT_TRUE(run.beta->retrying());
  run.foreground();
  run.settings_available();
  run.settle();
  EXPECT_EQ(kits.beta_check_count(), 1u);
  EXPECT_TRUE(beta_alerts(*run.app).empty());
}

TEST(CrashBetaCheck, NoCheckWithoutBetaSupportOrDebugLinesOutsideDebugMode) {
  {
    // An unsigned build has a token, so start succeeds, yet beta is unsupported and no check is
    // made.
    BetaRun run(beta_options(false));  // install source 1
    ASSERT_TRUE(run.beta->start());     // the token alone decides start
    run.settings_available();
    run.settle();
    EXPECT_EQ(run.h.kits().beta_check_count(), 0u);
  }
  {
    // Outside debug mode the check's lines stay silent (and the pinned
    // certificates refuse the fake, so no request is observed).
    BetaRun run(beta_options(true, false));
    // Cut-off JSON, so parsing fails and sets the error.
    const std::string bad = "{\"url\":";
    std::optional<fnd::Error> error;
    EXPECT_EQ(run.beta->updateWithData(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()), &error),
              nullptr);
    EXPECT_TRUE(error.has_value());
    // A missing update is passed on directly so its handling would log if logging were on.
    run.beta->didGetUpdate(nullptr);
    run.settle();
    // EXPECT_NE on rfind(...) == 0 asserts that no captured line begins with the Beta tag.
    for (const auto& line : run.h.capture().log_lines()) EXPECT_NE(line.rfind("[Divavozovid:Beta]", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace crash::test
