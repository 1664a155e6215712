// Start-up: the launch order through the classes found by name and the push
// client, the prompt's answer, and the delegate's runtime class.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/strings.h"
#include "core/app/launch_selectors.h"
#include "platform/foundation/console.h"
#include "platform/foundation/notification.h"
#include "platform/os/file_manager.h"
#include "platform/runtime/runtime.h"
#include "push/reraviror.h"
#include "tests/app/app_fixture.h"

namespace app::test {
namespace {

namespace rt = platform::rt;
namespace ui = platform::ui;

std::vector<std::string>& events() {
  static std::vector<std::string> log;
  return log;
}

class Recorder : public rt::Object {
 public:
  using rt::Object::Object;
};

// Registers recording classes under the names the launch looks up. Divivi's with: logs the names
// of the kits it is given, and FIRApp's configure logs itself. Divavozovid is defined, with no
// methods, only when with_crash_kit is true.
void register_recording_classes(bool with_crash_kit) {
  rt::ClassBuilder<Recorder>("Divivi", "NSObject")
      .class_method(launch_sel::with,
                    [](rt::Class&, std::vector<rt::Class*> kits) -> rt::Id {
                      std::string names;
                      // Comma-joined with no leading comma; two kits A and B give "A,B".
                      for (rt::Class* k : kits) names += (names.empty() ? "" : ",") + std::string(k->name());
                      events().push_back("with:[" + names + "]");
                      return nullptr;
                    })
      .define();
  if (with_crash_kit) rt::ClassBuilder<Recorder>("Divavozovid", "NSObject").define();
  rt::ClassBuilder<Recorder>("FIRApp", "NSObject")
      .class_method(launch_sel::configure, [](rt::Class&) { events().push_back("configure"); })
      .define();
}

// Each test starts with an empty event log.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override { events().clear(); }
};

// The push steps every launch here ends with, in this order.
const std::vector<std::string> kPushSteps{"init " + std::string(Strings::RerAviror::AppId), "in-focus 2", "prompt"};

TEST_F(Launch, KitHostThenCoreThenPushInOrder) {
  rt::Runtime::Scope scope;
  testing::Harness h;
  write_config(h, kConfig);
  register_recording_classes(true);
  // The shared log puts the push steps in the same sequence as the kit host and core entries.
  auto record = record_push_calls(&events());
  h.boot_app(app::image());
  // The kit host gets the Divavozovid class registered above, core then configures, and the push
  // steps follow.
  std::vector<std::string> expected{"with:[Divavozovid]", "configure"};
  expected.insert(expected.end(), kPushSteps.begin(), kPushSteps.end());
  EXPECT_EQ(events(), expected);
  // The launch settings turn the push client's auto prompt off, and the "prompt" step comes from
  // the app's explicit call.
  EXPECT_EQ(record->settings, (platform::foundation::Dict{{"kOSSettingsKeyAutoPrompt", platform::foundation::Value(false)}}));
  // A taken name keeps its class: the app registers no crash kit over it.
  EXPECT_FALSE(rt::Runtime::shared().find("Divavozovid")->conforms_to("FABKit"));
}

// Without a class of that name, the app's own crash kit is the one kit.
TEST_F(Launch, TheAppsCrashKitIsTheKitList) {
  rt::Runtime::Scope scope;
  testing::Harness h;
  register_recording_classes(false);
  record_push_calls(&events());
  h.boot_app(app::image());
  ASSERT_FALSE(events().empty());
  // Only the first entry is checked here.
  EXPECT_EQ(events().front(), "with:[Divavozovid]");
  rt::Class* kit = rt::Runtime::shared().find("Divavozovid");
  ASSERT_TRUE(kit);
  // This time the class is the app's own, so it conforms to FABKit and answers bundleIdentifier.
  EXPECT_TRUE(kit->conforms_to("FABKit"));
  EXPECT_EQ(rt::send(*kit, rt::ClassSel<std::string()>("bundleIdentifier")), "com.vidudur.divavozovid.ios");
}

// A launch of its own: the first launch's load hooks (the analytics
// connector's and the kit host's registrations among them) run once per
// process. The real kit host starts (debug mode prints its kit versions)
// before the push steps.
TEST_F(Launch, TheRealKitHostStartsBeforeThePushSteps) {
  // No recording classes are registered, so the launch finds the app's own classes.
  testing::Harness h({.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}});
  auto record = record_push_calls(&events());
  // Turns the kit host's start line into an event, so that it is ordered against the push steps
  // the recorder logs.
  platform::foundation::console::set_log_sink([](std::string_view line) {
    if (line.starts_with("[Divivi] Initialized with kit versions: ")) events().push_back("kit host started");
  });
  h.boot_app(app::image());
  // Resets the sink so that later console output does not reach this test's log.
  platform::foundation::console::set_log_sink(nullptr);
  std::vector<std::string> expected{"kit host started"};
  expected.insert(expected.end(), kPushSteps.begin(), kPushSteps.end());
  EXPECT_EQ(events(), expected);
}

// The real kit host against the kit service: one settings download, saved,
// and one settings notification.
TEST_F(Launch, TheKitHostDownloadsAndAnnouncesTheSettings) {
  testing::Harness h({.fakes = {testing::Fake::kits}, .profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}});
  // Counted by the observer; run_until waits for exactly one announcement.
  std::atomic<int> announced{0};
  auto token = platform::foundation::NotificationCenter::default_center().add_observer(
      nullptr, "FABSettingsAvailableNotification", nullptr, nullptr,
      [&](const platform::foundation::Notification&) { ++announced; });
  h.boot_app(app::image());
  ASSERT_TRUE(h.run_until([&] { return announced == 1; }));
  // Exactly one settings GET, made for the app's bundle identifier.
  EXPECT_EQ(h.kits().count("GET", "/spi/v2/platforms/ios/apps/org.example.intranet/settings"), 1u);
  // The downloaded settings are saved under the caches directory.
  EXPECT_TRUE(std::filesystem::exists(platform::os::FileManager::shared().url_for(platform::os::Directory::caches) /
                                      "de.rarodu.ziz.ura.data/org.example.intranet/settings.json"));
  // The observer captures announced by reference, so it is removed before the local goes out of
  // scope.
  token.remove();
}

TEST_F(Launch, PromptAnswersAndReceivedNotificationsWriteTheirLines) {
  testing::Harness h;
  auto record = record_push_calls();
  h.boot_app(app::image());
  // Drops the boot's output so that only the lines from the calls below are compared.
  h.capture().clear();
  ASSERT_TRUE(record->prompt_response);
  record->prompt_response(true);
  record->prompt_response(false);
  // Four calls but three expected lines: the two received calls together print a single line.
  record->received(nullptr);
  record->received(std::shared_ptr<push::OSNotification>(reinterpret_cast<push::OSNotification*>(8), [](auto*) {}));
  EXPECT_EQ(out_lines(h), (std::vector<std::string>{"User accepted notifications: true",
                                                     "User accepted notifications: false",
                                                     R"("New notification received")"}));
}

TEST_F(Launch, DelegateClassHasExactlyItsOwnSelectors) {
  rt::Runtime::Scope scope;
  // Both registrations are needed, since the superclass check below expects UIResponder from the
  // UI classes.
  ui::register_runtime_classes();
  app::register_runtime_classes();
  rt::Class* cls = rt::Runtime::shared().find("AppDelegate");
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->superclass()->name(), "UIResponder");
  for (const char* sel : {"window", "setWindow:", "init", "application:didFinishLaunchingWithOptions:",
                          "application:continueUserActivity:restorationHandler:", "applicationWillResignActive:",
                          "applicationDidEnterBackground:", "applicationWillEnterForeground:",
                          "applicationDidBecomeActive:", "applicationWillTerminate:"}) {
    EXPECT_TRUE(cls->resolve(rt::SelId(sel))) << sel;
  }
  // The push client adds these; the delegate has none of its own.
  for (const char* sel : {"application:didRegisterForRemoteNotificationsWithDeviceToken:",
                          "application:didFailToRegisterForRemoteNotificationsWithError:",
                          "application:didReceiveRemoteNotification:fetchCompletionHandler:",
                          "application:openURL:options:"}) {
    EXPECT_FALSE(cls->resolve(rt::SelId(sel))) << sel;
  }
}

TEST_F(Launch, FirstScreenSitsInANavigationControllerWithItsBarHidden) {
  // The intranet fake serves the first page that the screen loads.
  testing::Harness h({.fakes = {::testing::Fake::intranet}});
  write_config(h, kConfig);
  record_push_calls();
  h.boot_app(app::image());
  ASSERT_TRUE(navigation());
  ASSERT_EQ(navigation()->view_controllers().size(), 1u);
  EXPECT_TRUE(navigation()->navigation_bar_hidden());
  // The top screen asks for the bar to be hidden, which matches the controller's hidden bar.
  EXPECT_TRUE(top_screen()->shouldHideNavBar);
  EXPECT_FALSE(ViewController::isFirstScreen());
  // It loads the compiled-in intranet address.
  ASSERT_TRUE(h.run_until([&] { return h.intranet().count("GET", "/") == 1; }));
}

TEST_F(Launch, TheFacadeGetsTheAppIdAndInFocusType) {
  testing::Harness h({.fakes = {::testing::Fake::push}});
  // The facade calls replace the recording ones, so the push client itself receives the app id and
  // in-focus type.
  push_calls() = facade_push_calls();
  h.boot_app(app::image());
  EXPECT_EQ(push::RerAviror::app_id(), std::string(Strings::RerAviror::AppId));
  // The same 2 that the recorder logs as "in-focus 2".
  EXPECT_EQ(push::RerAviror::inFocusDisplayType(), 2);
}

}  // namespace
}  // namespace app::test
