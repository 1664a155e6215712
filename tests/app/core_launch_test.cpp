// The launch with the app core registered: the default app is configured
// from the bundle's service property list between the kit host and the push
// client, with its notifications, the analytics start and the configurable
// classes in order; the app's own analytics class is started; without the
// property list the launch raises.
#include <gtest/gtest.h>

#include "analytics/engine/measurement.h"
#include "app/strings.h"
#include "core/app/app.h"
#include "core/app/app_selectors.h"
#include "core/app/options.h"
#include "core/logger/logger.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/notification.h"
#include "platform/runtime/runtime.h"
#include "tests/app/app_fixture.h"
#include "tests/core/fixture.h"

namespace app::test {
namespace {

namespace rt = platform::rt;
namespace foundation = platform::foundation;

// A function-local static, so the log outlives each harness and is shared by the recorder classes,
// the observers and the push lambdas; the first test clears it before use.
std::vector<std::string>& steps() {
  static std::vector<std::string> log;
  return log;
}

// Only its address is used, as the owner key that lets all of this file's observers be removed
// together.
const char kObserverOwner = 0;

class CoreLaunchRecorder : public rt::Object {
 public:
  using rt::Object::Object;
};

// Waits for the logger's queue first so that queued records are included, then keeps the records
// whose message contains the bracketed code, formatted as "level: message".
std::vector<std::string> core_messages(const std::string& code) {
  core::GULLoggerWaitForQueue();
  std::vector<std::string> out;
  for (const auto& r : core_test::system_log_records())
    if (r.message.find("[" + code + "]") != std::string::npos) out.push_back(r.level + ": " + r.message);
  return out;
}

// The app ID from the harness's default service property list; expectations compare against it.
const std::string kAppID = *testing::default_service_plist("org.example.intranet").get("DOZADA_APP_ID").string();

TEST(AppCoreLaunch, ConfiguresTheDefaultAppBeforeThePushClientStarts) {
  rt::Runtime::Scope scope;
  steps().clear();  // the test may run more than once in a process
  testing::Harness h({.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}});
  std::shared_ptr<core::FIROptions> started_with;
  // Records the options it is started with, and whether the configuration it gets is the shared
  // instance; the launch is expected to find this class by name.
  rt::ClassBuilder<CoreLaunchRecorder>("DAVIdovivove", "NSObject")
      .class_method(core::sel::startWithConfigurationOptions,
                    [&](rt::Class&, std::shared_ptr<core::DAVIdovivoveConfiguration> configuration,
                        std::shared_ptr<core::FIROptions> options) {
                      started_with = options;
                      steps().push_back(std::string("start ") +
                                        (configuration == core::DAVIdovivoveConfiguration::sharedInstance() ? "shared"
                                                                                                             : "other"));
                    })
      .define();
  // Registered below as configurable; configure is expected to call configureWithApp on it with
  // the default app, after the ready notification.
  rt::Class& configurable =
      rt::ClassBuilder<CoreLaunchRecorder>("CoreLaunchConfigurable", "NSObject")
          .class_method(core::sel::configureWithApp,
                        [](rt::Class&, std::shared_ptr<core::FIRApp> app) { steps().push_back("configureWithApp: " + app->name()); })
          .define();
  core::FIRApp::registerAsConfigurable(&configurable);
  auto& center = foundation::NotificationCenter::default_center();
  // Logs the config type and the app name from the notification's user info, or "-" when no FIRApp
  // is present.
  center.add_observer(&kObserverOwner, std::string(core::FIRAppDiagnosticsNotification), nullptr, nullptr,
                      [](const foundation::Notification& n) {
                        auto app = n.user_info.get("FIRApp").object<core::FIRApp>();
                        steps().push_back("diagnostics " + foundation::describe(n.user_info.get("ConfigType")) + " " +
                                          (app ? app->name() : "-"));
                      });
  center.add_observer(&kObserverOwner, std::string(core::FIRAppReadyToConfigureSDKNotification), nullptr, nullptr,
                      [](const foundation::Notification& n) {
                        steps().push_back("ready " + foundation::describe(n.user_info.get("FIRAppNameKey")) + " " +
                                          foundation::describe(n.user_info.get("FIRAppIsDefaultAppKey")) + " " +
                                          foundation::describe(n.user_info.get("FIRDozadaAppIDKey")));
                      });
  // Push steps go into the same log, so their place after core configuration is checked as well.
  auto record = record_push_calls(&steps());
  h.boot_app(app::image());
  // Removed right after boot so that later launches in the process do not append to steps().
  center.remove_all(&kObserverOwner);

  // Expected order: diagnostics, then the analytics start with the shared configuration, the
  // default app's ready notification, the configurable class, and last the three push steps.
  EXPECT_EQ(steps(), (std::vector<std::string>{"diagnostics 1 __FIRAPP_DEFAULT", "start shared",
                                                "ready __FIRAPP_DEFAULT 1 " + kAppID,
                                                "configureWithApp: __FIRAPP_DEFAULT", "init " + std::string(Strings::RerAviror::AppId),
                                                "in-focus 2", "prompt"}));
  auto app = core::FIRApp::defaultApp();
  ASSERT_TRUE(app);
  // The app's own (locked) options, the ones from the bundle.
  ASSERT_TRUE(started_with);
  EXPECT_TRUE(started_with->editingLocked());
  EXPECT_EQ(started_with->dozadaAppID(), kAppID);
  // The started options carry the same dictionary as the configured default app's options.
  EXPECT_EQ(started_with->optionsDictionary(), app->options()->optionsDictionary());

  // The debug line appears only because of -FIRDebugEnabled; the next test launches without it and
  // expects none.
  EXPECT_EQ(core_messages("I-COR000001"),
            (std::vector<std::string>{"Debug: 5.12.0 - [Davidize/Core][I-COR000001] Configuring the default app."}));
  EXPECT_TRUE(core_messages("I-COR000022").empty());
  // The runtime class answers the kit host's messages by name.
  rt::Class* cls = rt::Runtime::shared().find("FIRApp");
  ASSERT_TRUE(cls);
  EXPECT_EQ(rt::send(*cls, core::sel::isDefaultAppConfigured), true);
  EXPECT_EQ(rt::send(*cls, core::sel::defaultApp), app);
  // Clears the configured apps so that later tests in the process start unconfigured.
  core::FIRApp::resetApps();
}

TEST(AppCoreLaunch, ConfigureStartsTheAppsOwnAnalyticsClass) {
  testing::Harness h;
  record_push_calls();
  h.boot_app(app::image());
  EXPECT_TRUE(core::FIRApp::isDefaultAppConfigured());
  // "DAVIdovivove" is registered by the app: configure finds it and starts the engine.
  EXPECT_NE(rt::Runtime::shared().find("DAVIdovivove"), nullptr);
  EXPECT_TRUE(core_messages("I-COR000022").empty());
  // Polls, since the measurement instance may appear only after boot_app returns.
  EXPECT_TRUE(h.run_until([] { return analytics::APMMeasurement::hasSharedInstance(); }));
  // No launch argument, no debug line.
  EXPECT_TRUE(core_messages("I-COR000001").empty());
}

TEST(AppCoreLaunch, ABundleWithoutThePropertyListRaisesOutOfTheLaunch) {
  // The harness leaves out the service property list, so the launch is expected to throw a
  // foundation::Exception.
  testing::Harness h({.service_plist = false});
  auto record = record_push_calls();
  try {
    h.boot_app(app::image());
    // Reached only if boot_app returned normally.
    ADD_FAILURE() << "the launch did not raise";
  } catch (const foundation::Exception& e) {
    EXPECT_EQ(e.name, "com.davidize.core");
    // Only a part of the reason is matched.
    EXPECT_NE(e.reason.find("could not find a valid VuzoraZedudid-Udor.plist"), std::string::npos);
  }
  EXPECT_TRUE(record->calls.empty());   // the push client never started
  // The failed launch leaves no default app behind.
  EXPECT_FALSE(core::FIRApp::isDefaultAppConfigured());
}

}  // namespace
}  // namespace app::test
