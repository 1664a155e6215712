// application_launch order, the responds-to cache and terminate.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/foundation/exception.h"
#include "platform/foundation/notification.h"
#include "platform/os/preferences.h"
#include "fixture.h"

namespace platform::ui::test {
namespace {

// Launches the application through application_launch and application_main with TestDelegate, a
// runtime class whose delegate methods append to the shared event list, so tests can compare exact
// step order. SetUp defines that class and a Main storyboard whose initial scene is a navigation
// controller around a recording "root" controller. options() adds a load hook that exchanges the
// setDelegate: implementation and passes one launch URL. Tests cover launch and terminate order,
// launching without activation, application_main's result, uncaught exceptions, the delegate
// responds-to cache, the badge setter and the legacy open-URL selector.
class TestDelegate : public Responder {
 public:
  explicit TestDelegate(rt::Class& cls) : Responder(cls) {}
  // Records the number of launch options; options() passes one, so the expected line is
  // "will-finish 1".
  bool will_finish(rt::Id, Dict options) {
    events().push_back("will-finish " + std::to_string(options.size()));
    return true;
  }
  bool did_finish(rt::Id app, Dict options) {
    events().push_back("did-finish " + std::to_string(options.size()));
    // The application passed in must be the shared one, and it must still be inactive while
    // did-finish runs.
    EXPECT_EQ(app.get(), Application::shared());
    EXPECT_EQ(Application::shared()->state(), ApplicationState::inactive);
    return true;
  }
  void did_become_active(rt::Id) { events().push_back("did-become-active"); }
  void will_terminate(rt::Id) { events().push_back("will-terminate"); }
  // Logs whether the window already has a root view controller when it is handed over, then keeps
  // the window alive.
  void set_window(std::shared_ptr<Window> w) {
    events().push_back(std::string("setWindow: root ") + (w && w->root_view_controller() ? "set" : "none"));
    window = std::move(w);
  }
  std::shared_ptr<Window> window;
};

void define_test_delegate() {
  rt::ClassBuilder<TestDelegate>("TestDelegate", "UIResponder")
      .protocols({"UIApplicationDelegate"})
      .method(sel::will_finish_launching, &TestDelegate::will_finish)
      .method(sel::did_finish_launching, &TestDelegate::did_finish)
      .method(sel::did_become_active, &TestDelegate::did_become_active)
      .method(sel::will_terminate, &TestDelegate::will_terminate)
      .method(sel::set_window, &TestDelegate::set_window)
      .define();
}

// Selector under which the logging setter is added; after the exchange, each name runs the other's
// implementation.
const rt::Sel<void(rt::Id)> exchanged_set_delegate{"test_setDelegate:"};

// A load hook exchanging the application's delegate setter, as the
// load-time bootstrap does.
void exchange_hook() {
  events().push_back("load hook");
  rt::Class* app = rt::Runtime::shared().find("UIApplication");
  ASSERT_NE(app, nullptr);
  // ASSERT_TRUE returns from the hook on failure, so no exchange is attempted if adding the method
  // fails.
  ASSERT_TRUE(app->add_method(exchanged_set_delegate,
                              rt::Imp::make(exchanged_set_delegate, [](rt::Object& self, rt::Id d) {
                                events().push_back(std::string("exchanged setDelegate: ") +
                                                   std::string(d ? d->isa().name() : "nil"));
                                rt::send(self, exchanged_set_delegate, d);  // the original, after the exchange
                              })));
  // After the exchange, setDelegate: runs the logging block, and its send of test_setDelegate:
  // reaches the original setter, so the delegate is still stored.
  ASSERT_TRUE(rt::exchange(*app->resolve(sel::set_delegate), *app->resolve(exchanged_set_delegate)));
}

// MainOptions takes this array, and the launch runs exchange_hook before setting the delegate, as
// the expected event order shows.
const rt::LoadHook kHooks[] = {{1, "ui-test-exchange", &exchange_hook}};

class LaunchTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    define_test_delegate();
    // "Main" matches the UIMainStoryboardFile in the fixture's bundle; its initial scene wraps the
    // "root" recording controller.
    Storyboard::define("Main", {.initial = [](Storyboard&) {
                                  return std::make_shared<NavigationController>(
                                      std::make_shared<RecordingController>("root"));
                                },
                                .scenes = {}});
  }
  MainOptions options() {
    MainOptions o;
    o.delegate_class = "TestDelegate";
    o.load_hooks = kHooks;
    // The single launch option is a URL, which the did-finish notification's user info must carry.
    o.launch_options = Dict{{std::string(launch_key::url), Value::object(std::make_shared<foundation::Url>(
                                                               *foundation::Url::parse("intranet://open")))}};
    return o;
  }
};

TEST_F(LaunchTest, LaunchRunsTheStepsInOrderAndTerminateFlushes) {
  auto& center = foundation::NotificationCenter::default_center();
  // Registered before launch with no sender filter; these observers only append to the event list.
  auto t1 = center.add_observer(nullptr, std::string(notification_name::did_finish_launching), nullptr, nullptr,
                                [](const foundation::Notification& n) {
                                  bool has_url = n.user_info.contains(launch_key::url);
                                  events().push_back(std::string("did-finish notification url=") +
                                                     (has_url ? "yes" : "no"));
                                });
  auto t2 = center.add_observer(nullptr, std::string(notification_name::did_become_active), nullptr, nullptr,
                                [](const foundation::Notification&) {
                                  events().push_back("did-become-active notification");
                                });
  EXPECT_EQ(Application::shared(), nullptr);

  Application& app = application_launch(0, nullptr, options());

  // Load hooks come first, then the delegate setter, the window with its root, will-finish and
  // did-finish with the one option, and the did-finish notification; after that come the root
  // controller's load and appearance, then become-active and its notification.
  const std::vector<std::string> expected{
      "load hook",
      "exchanged setDelegate: TestDelegate",
      "setWindow: root set",
      "will-finish 1",
      "did-finish 1",
      "did-finish notification url=yes",
      "root.didLoad",
      "root.willAppear",
      "root.didAppear",
      "did-become-active",
      "did-become-active notification",
  };
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(&app, Application::shared());
  EXPECT_EQ(app.state(), ApplicationState::active);
  ASSERT_NE(app.key_window(), nullptr);
  EXPECT_TRUE(app.key_window()->is_key_window());
  EXPECT_EQ(app.windows().size(), 1u);
  // The cache answers yes for a method TestDelegate defines and no for open_url, which it lacks.
  EXPECT_TRUE(app.delegate_responds(sel::did_finish_launching));
  EXPECT_FALSE(app.delegate_responds(sel::open_url));

  // terminate: will-terminate, its notification, preferences written.
  events().clear();
  auto t3 = center.add_observer(nullptr, std::string(notification_name::will_terminate), nullptr, nullptr,
                                [](const foundation::Notification&) { events().push_back("will-terminate notification"); });
  auto& prefs = os::Preferences::shared();
  // The value is only held in memory at this point; the file is written by terminate.
  ASSERT_TRUE(prefs.set_app_value("k", Value("v"), os::Preferences::current_application));
  auto file = prefs.file_for_domain(os::Preferences::current_application);
  EXPECT_FALSE(fs::exists(file));
  app.terminate();
  // terminate calls the delegate before posting its notification.
  EXPECT_EQ(events(), (std::vector<std::string>{"will-terminate", "will-terminate notification"}));
  EXPECT_TRUE(fs::exists(file));
  t1.remove();
  t2.remove();
  t3.remove();
}

// A launch the OS side makes for something it hands over first (a tapped
// notification) ends inactive; the OS side makes it active afterwards.
TEST_F(LaunchTest, ALaunchWithoutActivatingEndsInactiveBeforeDidBecomeActive) {
  MainOptions o = options();
  // With activate false, the launch stops after the root controller appears and before
  // did-become-active.
  o.activate = false;
  Application& app = application_launch(0, nullptr, std::move(o));
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back(), "root.didAppear");
  EXPECT_EQ(app.state(), ApplicationState::inactive);
  ASSERT_NE(app.key_window(), nullptr);
  app.become_active();
  EXPECT_EQ(events().back(), "did-become-active");
  EXPECT_EQ(app.state(), ApplicationState::active);
}

TEST_F(LaunchTest, ApplicationMainReturnsZeroAfterTerminate) {
  // Queued before application_main runs the main loop, so terminate runs on one of its turns and
  // lets main return.
  dispatch::Queue::main().async([] { Application::shared()->terminate(); });
  EXPECT_EQ(application_main(0, nullptr, options()), 0);
  EXPECT_TRUE(Application::shared()->terminated());
}

// An escaping foundation::Exception reaches the uncaught handler, then the
// process terminates: during launch and from a block the main run loop runs.
class RaisingDelegate : public Responder {
 public:
  explicit RaisingDelegate(rt::Class& cls) : Responder(cls) {}
  // Raises from did-finish, so the bool result is never produced.
  bool did_finish(rt::Id, Dict) { foundation::Exception::raise("TestLaunchException", "raised at launch"); }
};

void report_uncaught(const foundation::Exception& e) {
  std::fprintf(stderr, "uncaught handler: %s %s\n", e.name.c_str(), e.reason.c_str());
  std::fflush(stderr);
}

TEST_F(LaunchTest, UncaughtExceptionGoesToTheHandlerThenTerminates) {
  // The threadsafe style re-executes the test binary for the child instead of forking the current,
  // possibly multithreaded, process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  foundation::set_uncaught_exception_handler(&report_uncaught);
  rt::ClassBuilder<RaisingDelegate>("RaisingDelegate", "UIResponder")
      .method(sel::did_finish_launching, &RaisingDelegate::did_finish)
      .define();
  MainOptions raising = options();
  raising.delegate_class = "RaisingDelegate";
  // Matching the handler's stderr line shows that the handler ran before the process ended.
  EXPECT_DEATH(application_main(0, nullptr, raising), "uncaught handler: TestLaunchException raised at launch");

  // This case raises from a block that the main queue runs once application_main's loop starts.
  EXPECT_DEATH(
      {
        dispatch::Queue::main().async([] { foundation::Exception::raise("TestRunException", "raised in the loop"); });
        application_main(0, nullptr, options());
      },
      "uncaught handler: TestRunException raised in the loop");
  // Clears the handler so later tests in this process do not inherit it.
  foundation::set_uncaught_exception_handler(nullptr);
}

class PlainDelegate : public Responder {
 public:
  explicit PlainDelegate(rt::Class& cls) : Responder(cls) {}
};

TEST_F(LaunchTest, RespondsToCacheRefreshedAtEverySetEvenNilAndBack) {
  application_launch(0, nullptr, options());
  Application& app = *Application::shared();
  rt::Class& cls = rt::ClassBuilder<PlainDelegate>("PlainDelegate", "UIResponder").define();
  rt::Id delegate = cls.create();
  std::vector<std::pair<rt::Object*, rt::Object*>> seen;
  // The observer receives the old and new delegate on every set, including sets to nil.
  auto token = app.observe_delegate([&](rt::Id o, rt::Id n) { seen.emplace_back(o.get(), n.get()); });
  rt::Object* previous = app.delegate().get();

  // The cache is built here, while the class still lacks the remote-notification method.
  rt::send(app, sel::set_delegate, delegate);
  int received = 0;
  ASSERT_TRUE(cls.add_method(sel::did_receive_remote_notification,
                             rt::Imp::make(sel::did_receive_remote_notification,
                                           [&](rt::Object&, rt::Id, Dict) { ++received; })));
  // Added after the set: the cache does not know yet.
  EXPECT_FALSE(app.delegate_responds(sel::did_receive_remote_notification));
  // send_to_delegate consults the cache and returns false without calling the method, so received
  // stays at 0.
  EXPECT_FALSE(app.send_to_delegate(sel::did_receive_remote_notification, app.self_id(), Dict{}));
  EXPECT_EQ(received, 0);

  // Setting nil empties the cache; setting the same delegate again rebuilds it and now finds the
  // added method.
  rt::send(app, sel::set_delegate, rt::Id{});
  EXPECT_FALSE(app.delegate_responds(sel::did_receive_remote_notification));
  rt::send(app, sel::set_delegate, delegate);
  EXPECT_TRUE(app.delegate_responds(sel::did_receive_remote_notification));
  EXPECT_TRUE(app.send_to_delegate(sel::did_receive_remote_notification, app.self_id(), Dict{}));
  EXPECT_EQ(received, 1);

  // Three sets give three notifications: previous to delegate, delegate to nil, nil to delegate.
  const std::vector<std::pair<rt::Object*, rt::Object*>> expected{
      {previous, delegate.get()}, {delegate.get(), nullptr}, {nullptr, delegate.get()}};
  EXPECT_EQ(seen, expected);
  token.remove();
  // After token.remove, this set reaches no observer, so the count stays at three.
  rt::send(app, sel::set_delegate, rt::Id{});
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(LaunchTest, BadgeSetterIsARuntimeMethod) {
  Application& app = application_launch(0, nullptr, options());
  rt::Class* cls = rt::Runtime::shared().find("UIApplication");
  // Keeps the current implementation so the replacement can forward to it after recording.
  rt::Imp original = cls->lookup(sel::set_badge);
  std::vector<std::int64_t> seen;
  cls->replace_method(sel::set_badge, rt::Imp::make(sel::set_badge, [&](rt::Object& self, std::int64_t n) {
                        seen.push_back(n);
                        original.call(sel::set_badge, self, n);
                      }));
  // The runtime send reaches the replacement, and badge_number reads 7 because the original still
  // ran.
  rt::send(app, sel::set_badge, std::int64_t{7});
  EXPECT_EQ(seen, std::vector<std::int64_t>{7});
  EXPECT_EQ(app.badge_number(), 7);
}

}  // namespace
}  // namespace platform::ui::test

namespace platform::ui::test {
namespace {

// The legacy open-URL form is one of the cached optional selectors; the
// application class answers sharedApplication.
TEST_F(LaunchTest, LegacyOpenUrlJoinsTheCacheAtTheNextSetAndSharedApplicationAnswers) {
  rt::Class& app_class = *rt::Runtime::shared().find("UIApplication");
  // Before any launch, the class method answers nil.
  EXPECT_EQ(rt::send(app_class, sel::shared_application), nullptr);  // before launch

  application_launch(0, nullptr, options());
  Application& app = *Application::shared();
  EXPECT_EQ(rt::send(app_class, sel::shared_application).get(), &app);

  rt::Class& cls = rt::ClassBuilder<PlainDelegate>("UrlLaterDelegate", "UIResponder").define();
  rt::Id delegate = cls.create();
  // The cache is built now, before the legacy method exists.
  rt::send(app, sel::set_delegate, delegate);
  std::vector<std::string> seen;
  ASSERT_TRUE(cls.add_method(sel::open_url_source_application,
                             rt::Imp::make(sel::open_url_source_application,
                                           [&](rt::Object&, rt::Id, foundation::Url url,
                                               std::optional<std::string> source, Value annotation) {
                                             // Formats the URL, the source or "-" when none is
                                             // given, and the described annotation.
                                             seen.push_back(url.absolute_string() + " " + source.value_or("-") +
                                                            " " + foundation::describe(annotation));
                                             return true;
                                           })));
  const auto url = *foundation::Url::parse("demo://x");
  // Still false: the method was added after the last set.
  EXPECT_FALSE(app.send_to_delegate(sel::open_url_source_application, app.self_id(), url, "src", Value(1)));

  rt::send(app, sel::set_delegate, delegate);  // the same object again
  // Setting the same object again refreshes the cache, which finds the legacy selector but still
  // not open_url.
  EXPECT_TRUE(app.delegate_responds(sel::open_url_source_application));
  EXPECT_FALSE(app.delegate_responds(sel::open_url));
  EXPECT_EQ(app.send_to_delegate(sel::open_url_source_application, app.self_id(), url, "src", Value(1)), true);
  EXPECT_EQ(seen, std::vector<std::string>{"demo://x src 1"});
}

}  // namespace
}  // namespace platform::ui::test
