// The application delegate's injected methods by OS version: the steps made,
// each replacement's log line and client call, and the fetch completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/notify/legacy.h"
#include "platform/runtime/runtime.h"
#include "platform/sim/app_image.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"
#include "push/delivery/app_delegate_injection.h"
#include "push/delivery/bootstrap.h"
#include "push/reraviror.h"
#include "push/startup/wiring.h"
#include "testing/harness/harness.h"

namespace {

namespace rt = platform::rt;
namespace ui = platform::ui;
namespace notify = platform::notify;
using platform::foundation::Dict;
using namespace push;

// Application id handed to initAppId by launch unless Options.appId is false.
constexpr const char* kInjectionAppId = "b2f7f966-d8cc-11e4-bed1-df8f05be55ba";

// Ordered log shared by the client hooks set in record and by the delegate methods below; tests
// compare it whole. Allocated once and never deleted, so captureless lambdas and member functions
// can reach it at any point in a test.
std::vector<std::string>& events() {
  static auto* list = new std::vector<std::string>();
  return *list;
}

// A delegate that implements none of the eleven selectors.
class PlainDelegate : public ui::Responder {
 public:
  explicit PlainDelegate(rt::Class& cls) : ui::Responder(cls) {}
};

// A delegate with its own focus and fetch methods.
class OwnDelegate : public ui::Responder {
 public:
  explicit OwnDelegate(rt::Class& cls) : ui::Responder(cls) {}
  void didBecomeActive(rt::Id) { events().push_back("app didBecomeActive"); }
  // Calls the completion at once with no_data, so a test can tell that the app's own fetch method
  // took the completion, since the injected path reports new_data in these tests.
  void fetch(rt::Id, Dict, std::function<void(ui::BackgroundFetchResult)> completion) {
    events().push_back("app fetch");
    completion(ui::BackgroundFetchResult::no_data);
  }
};

// A delegate with only the legacy receive method.
class LegacyReceiveDelegate : public ui::Responder {
 public:
  explicit LegacyReceiveDelegate(rt::Class& cls) : ui::Responder(cls) {}
  void received(rt::Id, Dict) { events().push_back("app received"); }
};

// Defaults give a 13.5 system, a delegate with none of the selectors, no CoronaAppDelegate class
// and an initialised app id.
struct Options {
  std::string version = "13.5";
  std::string delegateClass = "PlainDelegate";
  bool corona = false;
  bool appId = true;
};

class AppDelegateInjectionTest : public ::testing::Test {
 protected:
  // Boots a fresh simulated app for one test. The order matters: the log level and app id are set
  // and the client hooks installed before boot_app runs the load hook, and events are cleared last
  // so calls made during launch are not counted.
  void launch(Options options) {
    nlohmann::json profile = {{"system_version", options.version}};
    // std::stod reads "9.3" as 9.3, so below-ten profiles also list WebKit among their frameworks.
    if (std::stod(options.version) < 10.0) profile["frameworks"] = nlohmann::json::array({"WebKit"});
    harness_ = std::make_unique<testing::Harness>(testing::HarnessOptions{.profile = profile});
    RerAviror::setLogLevel(6, 0);
    // Skipped only by WithoutAnAppIdOnlyTheTokenReachesTheClient, which checks the replacements
    // with no app id set.
    if (options.appId) {
      ASSERT_TRUE(RerAviror::initAppId(std::string(kInjectionAppId), std::nullopt));
    }
    record();
    platform::sim::AppImage image;
    image.delegate_class = options.delegateClass;
    // Registers the same delegate classes on every launch; options.delegateClass chooses which of
    // them the app instantiates.
    image.register_classes = [corona = options.corona] {
      rt::ClassBuilder<PlainDelegate>("PlainDelegate", "UIResponder").protocols({"UIApplicationDelegate"}).define();
      rt::ClassBuilder<OwnDelegate>("OwnDelegate", "UIResponder")
          .protocols({"UIApplicationDelegate"})
          .method(ui::sel::did_become_active, &OwnDelegate::didBecomeActive)
          .method(ui::sel::did_receive_remote_notification_fetch, &OwnDelegate::fetch)
          .define();
      // Reuses the OwnDelegate type but registers only the focus method, so this class has no
      // fetch variant.
      rt::ClassBuilder<OwnDelegate>("SecondDelegate", "UIResponder")
          .protocols({"UIApplicationDelegate"})
          .method(ui::sel::did_become_active, &OwnDelegate::didBecomeActive)
          .define();
      rt::ClassBuilder<LegacyReceiveDelegate>("LegacyReceiveDelegate", "UIResponder")
          .protocols({"UIApplicationDelegate"})
          .method(ui::sel::did_receive_remote_notification, &LegacyReceiveDelegate::received)
          .define();
      // Registered without the delegate protocol and never instantiated; its existence alone
      // limits the steps made, as WithACoronaDelegateClassOnlyTheFirstFourStepsAreMade checks.
      if (corona) rt::ClassBuilder<PlainDelegate>("CoronaAppDelegate", "UIResponder").define();
    };
    // The injection runs in this hook during boot_app, so delegate_ below already carries the
    // replaced methods.
    image.load_hooks = {kReravirorLoadHook};
    app_ = &harness_->boot_app(image);
    delegate_ = app_->delegate();
    events().clear();
  }

  // Replaces each client entry point in injectionCalls with a lambda that appends one line naming
  // the call and its key argument, e.g. a 32-byte token is recorded as "token 32".
  void record() {
    auto& calls = injectionCalls();
    calls.didRegisterForRemoteNotifications = [](rt::Id, platform::foundation::Bytes token) {
      events().push_back("token " + std::to_string(token.size()));
    };
    calls.handleDidFailRegisterForRemoteNotification = [](platform::foundation::Error error) {
      events().push_back("fail " + std::to_string(error.code));
    };
    calls.updateNotificationTypes = [](std::int32_t types) { events().push_back("types " + std::to_string(types)); };
    calls.notificationReceived = [](Dict, bool isActive, bool wasOpened) {
      events().push_back(std::string("received active=") + (isActive ? "1" : "0") +
                         " opened=" + (wasOpened ? "1" : "0"));
    };
    // Records whether a completion was passed, then returns clientTakesCompletion_. The fetch rows
    // show its meaning: when true the completion is left to the client and no result reaches it;
    // when false the injected method calls it with new_data.
    calls.remoteSilentNotification = [this](rt::Id, Dict, std::function<void(ui::BackgroundFetchResult)> completion) {
      events().push_back(std::string("silent completion=") + (completion ? "1" : "0"));
      return clientTakesCompletion_;
    };
    calls.processLocalActionBasedNotification = [](std::shared_ptr<notify::LocalNotification>, std::string id) {
      events().push_back("local " + id);
    };
    // trackerOnFocus gets true when the app moves away from the front, locationOnFocus gets true
    // when it comes into focus.
    calls.trackerOnFocus = [](bool toBackground) { events().push_back(toBackground ? "tracker YES" : "tracker NO"); };
    calls.locationOnFocus = [](bool inFocus) { events().push_back(inFocus ? "location YES" : "location NO"); };
  }

  // The hooks capture this, so they are reset before the fixture is destroyed.
  void TearDown() override { resetInjectionCalls(); }

  rt::Class& delegateClass() { return delegate_->isa(); }
  // Looks up the class holding the replacement implementations; the pointer is dereferenced
  // unchecked, so that class must exist once launch has run.
  rt::Class& carrier() { return *rt::Runtime::shared().find(kAppDelegateCarrier); }
  // The platform selector runs the carrier's replacement.
  bool replaced(rt::SelId platformSel, rt::SelId replacement) {
    // The first lookup rules out a match between two missing implementations; the second demands
    // the platform selector now resolves to the very implementation the carrier keeps under the
    // replacement selector.
    return delegateClass().lookup(platformSel) && delegateClass().lookup(platformSel) == carrier().lookup(replacement);
  }

  // Returns every captured log line that contains needle as a substring.
  std::vector<std::string> logLines(const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& line : harness_->capture().log_lines()) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::unique_ptr<testing::Harness> harness_;
  ui::Application* app_ = nullptr;
  rt::Id delegate_;
  // Value the silent-notification hook returns; tests set it before sending a fetch.
  bool clientTakesCompletion_ = false;
};

// One row per injection step: the platform selector the app receives and the carrier selector
// whose implementation should serve it.
struct InjectionStep {
  const char* name;
  rt::SelId platformSel;
  rt::SelId replacement;
  bool preiOS10;  // made below 10.0 only
  bool corona;    // made when a "CoronaAppDelegate" class exists
};

// The four rows with the corona flag come first; the four preiOS10 rows are those made only below
// 10.0.
const std::vector<InjectionStep>& steps() {
  static const std::vector<InjectionStep> table = {
      {"fetch", ui::sel::did_receive_remote_notification_fetch, app_sel::remoteSilentNotification, false, true},
      {"local action", ui::sel::handle_action_for_local_notification, app_sel::localNotificationActionOpened, true,
       true},
      {"settings", ui::sel::did_register_user_notification_settings, app_sel::didRegisterUserNotifications, true, true},
      {"fail", ui::sel::did_fail_to_register_for_remote_notifications, app_sel::didFailRegisterForRemoteNotification,
       false, true},
      {"token", ui::sel::did_register_for_remote_notifications, app_sel::didRegisterForRemoteNotifications, false,
       false},
      {"legacy receive", ui::sel::did_receive_remote_notification, app_sel::receivedRemoteNotification, true, false},
      {"local", ui::sel::did_receive_local_notification, app_sel::localNotificationOpened, true, false},
      {"resign", ui::sel::will_resign_active, app_sel::applicationWillResignActive, false, false},
      {"background", ui::sel::did_enter_background, app_sel::applicationDidEnterBackground, false, false},
      {"active", ui::sel::did_become_active, app_sel::applicationDidBecomeActive, false, false},
      {"terminate", ui::sel::will_terminate, app_sel::applicationWillTerminate, false, false},
  };
  return table;
}

// Below 10.0 all eleven steps are made, no replacement selector is added to the delegate class
// under its own name, and the class recorded by RerAvirorAppDelegate is the live delegate's class.
TEST_F(AppDelegateInjectionTest, BelowTenEveryReplacementIsAddedUnderItsPlatformSelector) {
  launch({.version = "9.3"});
  EXPECT_EQ(RerAvirorAppDelegate::delegateClass(), &delegateClass());
  for (const InjectionStep& step : steps()) {
    EXPECT_TRUE(replaced(step.platformSel, step.replacement)) << step.name;
    EXPECT_FALSE(delegateClass().resolve(step.replacement)) << step.name;
  }
}

// From 10.0 the legacy rows are not made at all: PlainDelegate had none of these selectors and
// does not gain them, while every other row is replaced as below ten.
TEST_F(AppDelegateInjectionTest, FromTenOnTheLegacyPhasesAreNotMade) {
  launch({.version = "13.5"});
  for (const InjectionStep& step : steps()) {
    EXPECT_EQ(replaced(step.platformSel, step.replacement), !step.preiOS10) << step.name;
    if (step.preiOS10) {
      EXPECT_FALSE(delegateClass().resolve(step.platformSel)) << step.name;
    }
  }
}

TEST_F(AppDelegateInjectionTest, WithACoronaDelegateClassOnlyTheFirstFourStepsAreMade) {
  launch({.version = "9.3", .corona = true});
  for (const InjectionStep& step : steps()) EXPECT_EQ(replaced(step.platformSel, step.replacement), step.corona) << step.name;
}

// Sends each platform selector in turn and checks the client calls it made and that exactly one
// captured log line ends with the row's text.
TEST_F(AppDelegateInjectionTest, EachReplacementLogsAndCallsTheClientAsItsRowSays) {
  launch({.version = "9.3"});
  auto local = notify::LocalNotification::make();
  rt::Id app = app_->self_id();
  rt::Object& d = *delegate_;
  bool actionDone = false;
  // calls lists the recorded client calls in order; the terminate row has no log text and instead
  // checks that no will-terminate line is written.
  const struct Row {
    const char* log;  // "" for none
    std::function<void()> send;
    std::vector<std::string> calls;
  } rows[] = {
      {"rerAvirorDidRegisterForRemoteNotifications:deviceToken:",
       [&] { rt::send(d, ui::sel::did_register_for_remote_notifications, app, platform::foundation::Bytes(32, 1)); },
       {"token 32"}},
      {"rerAvirorDidFailRegisterForRemoteNotification:error:",
       [&] {
         // An error with code 3010 is recorded as "fail 3010"; the domain plays no part in the
         // recorded line.
         rt::send(d, ui::sel::did_fail_to_register_for_remote_notifications, app,
                  platform::foundation::Error("NSCocoaErrorDomain", 3010));
       },
       {"fail 3010"}},
      {"rerAvirorDidRegisterUserNotifications:settings:",
       [&] { rt::send(d, ui::sel::did_register_user_notification_settings, app, notify::LegacySettings{7, {}}); },
       {"types 7"}},
      {"rerAvirorReceivedRemoteNotification:userInfo:",
       [&] { rt::send(d, ui::sel::did_receive_remote_notification, app, Dict{}); },
       {"received active=1 opened=1"}},
      {"rerAvirorLocalNotificationOpened:handleActionWithIdentifier:forLocalNotification:completionHandler:",
       [&] {
         // The completion handler sets actionDone, which is checked after the loop.
         rt::send(d, ui::sel::handle_action_for_local_notification, app, std::string("reply"), local,
                  std::function<void()>([&] { actionDone = true; }));
       },
       {"local reply"}},
      {"rerAvirorLocalNotificationOpened:notification:",
       [&] { rt::send(d, ui::sel::did_receive_local_notification, app, local); }, {"local __DEFAULT__"}},
      {"rerAvirorApplicationWillResignActive", [&] { rt::send(d, ui::sel::will_resign_active, app); },
       {"tracker YES"}},
      {"rerAvirorApplicationDidEnterBackground", [&] { rt::send(d, ui::sel::did_enter_background, app); },
       {"location NO"}},
      {"rerAvirorApplicationDidBecomeActive", [&] { rt::send(d, ui::sel::did_become_active, app); },
       {"tracker NO", "location YES"}},
      {"", [&] { rt::send(d, ui::sel::will_terminate, app); }, {"tracker YES"}},
  };
  // Log capture and events are cleared per row so each row sees only its own output; the active
  // row expects the tracker call before the location call.
  for (const Row& row : rows) {
    harness_->capture().clear();
    events().clear();
    row.send();
    EXPECT_EQ(events(), row.calls) << row.log;
    // An empty log text marks the terminate row.
    if (*row.log) {
      const auto lines = logLines(row.log);
      ASSERT_EQ(lines.size(), 1u) << row.log;
      // The lifecycle texts end without a colon.
      const std::string& line = lines[0];
      // The substring search already found the text, so line.size() is at least its length and
      // substr stays in range.
      EXPECT_EQ(line.substr(line.size() - std::string(row.log).size()), row.log);
    } else {
      EXPECT_TRUE(logLines("rerAvirorApplicationWillTerminate").empty());
    }
  }
  // The local-action completion handler was called while its row was sent.
  EXPECT_TRUE(actionDone);
}

// With no app id every replacement except the token one skips the client, yet the fetch completion
// is still called.
TEST_F(AppDelegateInjectionTest, WithoutAnAppIdOnlyTheTokenReachesTheClient) {
  launch({.version = "9.3", .appId = false});
  rt::Id app = app_->self_id();
  rt::Object& d = *delegate_;
  rt::send(d, ui::sel::did_register_for_remote_notifications, app, platform::foundation::Bytes(32, 1));
  rt::send(d, ui::sel::did_fail_to_register_for_remote_notifications, app, platform::foundation::Error("E", 1));
  rt::send(d, ui::sel::did_register_user_notification_settings, app, notify::LegacySettings{7, {}});
  rt::send(d, ui::sel::did_receive_remote_notification, app, Dict{});
  rt::send(d, ui::sel::did_receive_local_notification, app, notify::LocalNotification::make());
  rt::send(d, ui::sel::will_resign_active, app);
  rt::send(d, ui::sel::did_enter_background, app);
  rt::send(d, ui::sel::did_become_active, app);
  rt::send(d, ui::sel::will_terminate, app);
  std::optional<ui::BackgroundFetchResult> fetched;
  rt::send(d, ui::sel::did_receive_remote_notification_fetch, app, Dict{},
           std::function<void(ui::BackgroundFetchResult)>([&](ui::BackgroundFetchResult r) { fetched = r; }));
  EXPECT_EQ(events(), std::vector<std::string>{"token 32"});
  // No "silent" event was recorded, so this new_data result came from the injected method itself.
  EXPECT_EQ(fetched, ui::BackgroundFetchResult::new_data);
}

// The device goes to the background and back; events are cleared in between so only the return to
// the front is recorded.
TEST_F(AppDelegateInjectionTest, TheAppsOwnFocusMethodRunsAfterTheFocusHandling) {
  launch({.version = "13.5", .delegateClass = "OwnDelegate"});
  harness_->device().background();
  events().clear();
  harness_->device().foreground();
  // Waits until three events have arrived instead of reading them at once; the order shows the
  // client focus handling runs before the app's own method.
  ASSERT_TRUE(harness_->run_until([] { return events().size() >= 3; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"tracker NO", "location YES", "app didBecomeActive"}));
}

// Setting a second delegate keeps the class recorded at launch and leaves SecondDelegate's own
// focus method and selectors untouched.
TEST_F(AppDelegateInjectionTest, ASecondDelegateIsSetWithoutInjectingAgain) {
  launch({.version = "13.5"});
  rt::Class* first = RerAvirorAppDelegate::delegateClass();
  rt::Class& second = *rt::Runtime::shared().find("SecondDelegate");
  // Taken before set_delegate so the check below can show the implementation unchanged.
  const rt::Imp ownActive = second.lookup(ui::sel::did_become_active.id);
  rt::Id another = second.create();
  rt::send(*app_, ui::sel::set_delegate, another);
  EXPECT_EQ(app_->delegate(), another);
  EXPECT_EQ(RerAvirorAppDelegate::delegateClass(), first);
  EXPECT_EQ(second.lookup(ui::sel::did_become_active.id), ownActive);
  EXPECT_FALSE(second.resolve(app_sel::applicationDidBecomeActive.id));
  // The first class keeps one injection: its platform selector still runs the client once.
  rt::send(*delegate_, ui::sel::did_become_active, app_->self_id());
  // Exactly two entries: the first class's focus replacement ran the client once, not twice.
  EXPECT_EQ(events(), (std::vector<std::string>{"tracker NO", "location YES"}));
}

// Sends the fetch selector with a completion that collects every result; the vector holds only
// calls made before rt::send returns, so an empty result means no taker called the completion
// during the send.
std::vector<ui::BackgroundFetchResult> sendFetch(rt::Object& delegate, ui::Application& app, Dict payload) {
  std::vector<ui::BackgroundFetchResult> results;
  rt::send(delegate, ui::sel::did_receive_remote_notification_fetch, app.self_id(), std::move(payload),
           std::function<void(ui::BackgroundFetchResult)>([&](ui::BackgroundFetchResult r) { results.push_back(r); }));
  return results;
}

// Who calls the fetch completion, and with what, when the app has no fetch variant of its own.
TEST_F(AppDelegateInjectionTest, TheFetchCompletionGoesToExactlyOneTaker) {
  using R = ui::BackgroundFetchResult;
  launch({.version = "13.5"});
  // Every row uses one payload with a custom id; app state and an aps alert choose the path. In
  // front with an alert the push goes to notificationReceived and the completion gets new_data;
  // every other row goes to the silent hook, and the completion then gets new_data only when the
  // client declines it.
  const struct Row {
    const char* name;
    bool active;
    bool apsAlert;
    bool clientTakes;
    std::vector<std::string> calls;
    std::vector<R> results;  // what reached the completion
  } rows[] = {
      {"background, client declines", false, false, false, {"silent completion=1"}, {R::new_data}},
      {"background, client takes it", false, false, true, {"silent completion=1"}, {}},
      {"background with an alert", false, true, true, {"silent completion=1"}, {}},
      {"in front with an alert", true, true, true, {"received active=1 opened=0"}, {R::new_data}},
      {"in front without an alert", true, false, false, {"silent completion=1"}, {R::new_data}},
  };
  for (const Row& row : rows) {
    events().clear();
    clientTakesCompletion_ = row.clientTakes;
    app_->set_state(row.active ? ui::ApplicationState::active : ui::ApplicationState::background);
    Dict payload{{"custom", Dict{{"i", "id-1"}}}};
    // The alert is added only for alert rows, making the payload non-silent by the rules in the
    // dispatch tests.
    if (row.apsAlert) payload.set("aps", Dict{{"alert", "Hello"}});
    EXPECT_EQ(sendFetch(*delegate_, *app_, payload), row.results) << row.name;
    EXPECT_EQ(events(), row.calls) << row.name;
  }
}

// LegacyReceiveDelegate has no fetch method; with the client declining, the injected method calls
// the completion with new_data.
TEST_F(AppDelegateInjectionTest, WithoutAFetchVariantTheLegacyReceiveMethodStillHearsTheSilentPush) {
  launch({.version = "9.3", .delegateClass = "LegacyReceiveDelegate"});
  clientTakesCompletion_ = false;
  app_->set_state(ui::ApplicationState::background);
  EXPECT_EQ(sendFetch(*delegate_, *app_, Dict{{"custom", Dict{{"i", "id-legacy"}}}}),
            std::vector<ui::BackgroundFetchResult>{ui::BackgroundFetchResult::new_data});
  // The client's silent handling, then the app's own legacy method, reached
  // through the exchanged selector.
  EXPECT_EQ(events(), (std::vector<std::string>{"silent completion=1", "app received"}));
}

// Although the hook would take the completion, it is handed none when the app has its own fetch
// variant; the app's method receives it and its no_data is the only result.
TEST_F(AppDelegateInjectionTest, TheAppsOwnFetchVariantTakesTheCompletion) {
  launch({.version = "13.5", .delegateClass = "OwnDelegate"});
  clientTakesCompletion_ = true;
  app_->set_state(ui::ApplicationState::background);
  EXPECT_EQ(sendFetch(*delegate_, *app_, Dict{{"custom", Dict{{"i", "id-1"}}}}),
            std::vector<ui::BackgroundFetchResult>{ui::BackgroundFetchResult::no_data});
  EXPECT_EQ(events(), (std::vector<std::string>{"silent completion=0", "app fetch"}));
}

// A tapped local notification below 10.0 with no action identifier reaches the client with the
// __DEFAULT__ identifier.
TEST_F(AppDelegateInjectionTest, ATappedLocalNotificationBelowTenIsProcessedAsTheDefaultAction) {
  launch({.version = "9.3"});
  auto local = notify::LocalNotification::make();
  local->alert_body = "Hello";
  app_->open_local_notification(local, std::nullopt);
  EXPECT_EQ(events(), std::vector<std::string>{"local __DEFAULT__"});
}

}  // namespace
