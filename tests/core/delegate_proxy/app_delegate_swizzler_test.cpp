// The application-delegate proxy over a launched application in a fresh
// runtime registry: the run-time subclass and its methods, interceptors and
// their registry, the Info.plist switches, refusals and the observer.
// Installation is once per process; the core test reset puts the proxy back
// to its first use after each test.
#include <any>
#include <memory>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/delegate_proxy/app_delegate_swizzler.h"
#include "core/logger/utilities_logger.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/text.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"
#include "platform/ui/application.h"
#include "tests/core/fixture.h"

namespace {

namespace rt = platform::rt;
namespace ui = platform::ui;
namespace foundation = platform::foundation;
using core::GULAppDelegateObserver;
using core::GULAppDelegateSwizzler;
using foundation::Dict;
using foundation::Value;

// Function-local static shared by the test delegate and every interceptor, so one list holds the
// calls of all responders in the order they ran. It outlives each test, which is why launch() and
// the tests clear it before each check.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}

// What the test delegate's and the interceptors' methods answer.
struct CoreProxyAnswers {
  bool delegate = false;
  bool interceptor = false;
};
// Function-local static read by CoreProxyResponder::answer(); launch() resets both answers to
// false, so a test that sets nothing sees every responder answer false.
CoreProxyAnswers& answers() {
  static CoreProxyAnswers a;
  return a;
}

// The test delegate ("AppDelegate") and the interceptors share this type;
// each class gets the methods a test chooses. Calls are recorded as
// "<who> <method>"; interceptors are the classes whose name starts with
// "Interceptor".
class CoreProxyResponder : public ui::Responder {
 public:
  explicit CoreProxyResponder(rt::Class& cls) : ui::Responder(cls) {}
  bool openUrl(rt::Id, foundation::Url url, Dict) { return answer("openURL:options: " + url.absolute_string()); }
  // A missing source application is recorded as "-". With the fixture's arguments ("src" and
  // Value(7)) the record ends in " src 7".
  bool openUrlLegacy(rt::Id, foundation::Url url, std::optional<std::string> source, Value annotation) {
    return answer("openURL:sourceApplication:annotation: " + url.absolute_string() + " " + source.value_or("-") +
                  " " + foundation::describe(annotation));
  }
  // Only the activity type is recorded, such as "browse" from continueActivity() below. The
  // restoration handler is never called.
  bool continueActivity(rt::Id, std::shared_ptr<ui::UserActivity> activity, std::function<void(foundation::Array)>) {
    return answer("continueUserActivity: " + activity->activity_type);
  }
  // Each responder that runs calls the completion once, so the fixture's completion count equals
  // the number of responders that handled the message.
  void sessionEvents(rt::Id, std::string identifier, std::function<void()> done) {
    answer("handleEventsForBackgroundURLSession: " + identifier);
    done();
  }

 private:
  // Walks the whole superclass chain, not just the object's own class, so an object whose class is
  // a subclass of an "Interceptor..." class still counts as one. The proxied delegate's chain
  // (GUL_AppDelegate-..., then AppDelegate) has no such name, so it stays "delegate".
  bool interceptor() const {
    for (const rt::Class* cls = &isa(); cls; cls = cls->superclass()) {
      if (cls->name().starts_with("Interceptor")) return true;
    }
    return false;
  }
  // Records the call under the responder's role and returns that role's configured answer. This
  // lets a test set the interceptor's result and the delegate's result independently.
  bool answer(const std::string& call) {
    const bool mine = interceptor();
    calls().push_back((mine ? "interceptor " : "delegate ") + call);
    return mine ? answers().interceptor : answers().delegate;
  }
};

// Bit flags that defineResponder() tests one by one; they can be ORed, and kAll is 1|2|4|8, every
// method.
enum CoreProxyMethods : unsigned { kOpenUrl = 1, kOpenUrlLegacy = 2, kContinue = 4, kSession = 8, kAll = 15 };

// Builds a UIResponder subclass named `name` with the methods picked from the `methods` mask. With
// conforms false the class lacks the UIApplicationDelegate protocol, which
// registerAppDelegateInterceptor refuses. The returned class is used both as the launched
// delegate's class and, through create(), for interceptors.
rt::Class& defineResponder(const std::string& name, unsigned methods, bool conforms = true) {
  rt::ClassBuilder<CoreProxyResponder> builder(name, "UIResponder");
  if (conforms) builder.protocols({"UIApplicationDelegate"});
  if (methods & kOpenUrl) builder.method(ui::sel::open_url, &CoreProxyResponder::openUrl);
  if (methods & kOpenUrlLegacy) builder.method(ui::sel::open_url_source_application, &CoreProxyResponder::openUrlLegacy);
  if (methods & kContinue) builder.method(ui::sel::continue_user_activity, &CoreProxyResponder::continueActivity);
  if (methods & kSession) builder.method(ui::sel::handle_events_for_background_session, &CoreProxyResponder::sessionEvents);
  return builder.define();
}

const std::string kUrl = "demo://open";

class CoreAppDelegateProxyTest : public core_test::CoreDeviceTest {
 protected:
  // Boots with these Info.plist keys and launches with an "AppDelegate" of
  // these methods; the logger shows debug lines.
  void launch(unsigned delegateMethods, Dict info = {}) {
    // Clears the shared records and answers, then installs the manual clock before boot, so the
    // proxy subclass name built later uses the clock's fixed time.
    calls().clear();
    answers() = {};
    clock_ = platform::testing::ManualClock::install();
    boot({}, std::move(info));
    // Opens a fresh runtime registry for this test, then registers the platform's UI classes in it
    // before the test's classes are defined on top of UIResponder.
    scope_.emplace();
    ui::register_runtime_classes();
    delegateClass_ = &defineResponder("AppDelegate", delegateMethods);
    ui::MainOptions options;
    options.delegate_class = "AppDelegate";
    // The application is launched with no arguments and an "AppDelegate" instance as its delegate;
    // app_ only points at it and does not own it.
    app_ = &ui::application_launch(0, nullptr, options);
    // Debug level is needed because the proxy's success message (I-SWZ001008) is logged at Debug.
    core::GULSetLoggerLevel(core::GULLoggerLevelDebug);
  }

  // A test that never called launch() has no scope and returns here. Otherwise queued dispatch
  // work is drained first, then UI state is reset, then the runtime scope is dropped, and the
  // global reset comes last.
  void TearDown() override {
    if (!scope_) return;
    platform::dispatch::wait_until_idle();
    ui::reset_for_testing();
    scope_.reset();
    platform::testing::reset();
  }

  // Read afresh on each call, so after set_delegate it returns the new delegate.
  rt::Id delegate() const { return app_->delegate(); }

  // Sends each of the four messages the way the application does.
  std::optional<bool> openUrl() {
    // send_to_delegate gives nullopt when the delegate does not respond to the selector, and the
    // method's bool otherwise.
    return app_->send_to_delegate(ui::sel::open_url, app_->self_id(), *foundation::Url::parse(kUrl), Dict{});
  }
  std::optional<bool> openUrlLegacy() {
    return app_->send_to_delegate(ui::sel::open_url_source_application, app_->self_id(),
                                  *foundation::Url::parse(kUrl), std::optional<std::string>("src"), Value(7));
  }
  std::optional<bool> continueActivity() {
    return app_->send_to_delegate(ui::sel::continue_user_activity, app_->self_id(),
                                  std::make_shared<ui::UserActivity>("browse"),
                                  std::function<void(foundation::Array)>([](foundation::Array) {}));
  }
  // The completion captures the local counter by reference, so the count is right only for
  // completions called before send_to_delegate returns.
  int sessionEvents() {
    int completions = 0;
    app_->send_to_delegate(ui::sel::handle_events_for_background_session, app_->self_id(), std::string("bg-1"),
                           std::function<void()>([&] { ++completions; }));
    return completions;
  }

  // Whether the swizzler's service logged `code` at `level` with exactly `text`.
  static bool logged(const std::string& level, const std::string& code, const std::string& text) {
    // Waits for the logger's queue to drain first, so records logged just before the call are
    // present when the system log is scanned.
    core::GULLoggerWaitForQueue();
    // Only the tail is compared, so whatever the record's message carries before the service tag
    // and code does not affect the match.
    const std::string tail = "[DozadaUtilities/AppDelegateSwizzler][" + code + "] " + text;
    for (const auto& record : core_test::system_log_records()) {
      if (record.level == level && record.message.ends_with(tail)) return true;
    }
    return false;
  }
  static std::string allLogged() {
    core::GULLoggerWaitForQueue();
    std::string out;
    for (const auto& record : core_test::system_log_records()) out += record.level + ": " + record.message + "\n";
    return out;
  }

  // Kept so a test can advance the manual clock (see the name-clash test).
  std::shared_ptr<platform::testing::ManualClock> clock_;
  // Empty until launch() runs; TearDown uses this to tell whether there is anything to undo.
  std::optional<rt::Runtime::Scope> scope_;
  rt::Class* delegateClass_ = nullptr;
  ui::Application* app_ = nullptr;
};

TEST_F(CoreAppDelegateProxyTest, DelegateBecomesANamedSubclassThatStillDescribesItselfAsItsClass) {
  launch(kContinue);
  rt::Object* before = delegate().get();
  // Proxying keeps the delegate object and swaps its class for a run-time subclass.
  GULAppDelegateSwizzler::proxyOriginalDelegate();

  ASSERT_EQ(delegate().get(), before);
  const rt::Class& subclass = delegate()->isa();
  const std::string name(subclass.name());
  const std::string prefix = "GUL_AppDelegate-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // The suffix is the clock's time in milliseconds, which has 13 decimal digits at the manual
  // clock's time.
  const std::string millis = name.substr(prefix.size());
  EXPECT_EQ(millis.size(), 13u) << name;
  EXPECT_TRUE(std::all_of(millis.begin(), millis.end(), [](unsigned char c) { return std::isdigit(c); })) << name;
  EXPECT_EQ(name, "GUL_AppDelegate-1600000000000");  // the manual clock's time in milliseconds
  // The subclass sits directly on the delegate's original class, so the delegate's own methods
  // stay reachable as the superclass implementation.
  EXPECT_EQ(subclass.superclass(), delegateClass_);
  EXPECT_EQ(rt::Runtime::shared().find(name), &subclass);
  EXPECT_TRUE(logged("Debug", "I-SWZ001008",
                     "Successfully created App Delegate Proxy automatically. To disable the proxy, set the flag "
                     "DozadaUtilitiesAppDelegateProxyEnabled to NO (Boolean) in the Info.plist"))
      << allLogged();

  // The description still names AppDelegate with the object's own address, so the subclass is
  // hidden from the description.
  const std::string address = foundation::text::pointer_text(dynamic_cast<const void*>(before));
  EXPECT_EQ(rt::send(*delegate(), rt::sel::description), "<AppDelegate: " + address + ">");
  EXPECT_TRUE(address.starts_with("0x"));

  // Attached: the class before proxying and the own implementations (empty when none).
  const std::any realClass = delegate()->associated(core::kGULRealClassKey);
  ASSERT_NE(std::any_cast<rt::Class*>(&realClass), nullptr);
  EXPECT_EQ(std::any_cast<rt::Class*>(realClass), delegateClass_);
  // Launched with kContinue only, so just the continue-user-activity implementation is non-empty.
  // The other two keys hold empty implementations, and openURL:options: gets no key at all.
  const std::pair<const char*, bool> kept[] = {{core::kGULContinueUserActivityIMPKey, true},
                                               {core::kGULOpenURLOptionsSourceAnnotationsIMPKey, false},
                                               {core::kGULHandleBackgroundSessionIMPKey, false}};
  for (const auto& [key, present] : kept) {
    const std::any value = delegate()->associated(key);
    ASSERT_NE(std::any_cast<rt::Imp>(&value), nullptr) << key;
    EXPECT_EQ(static_cast<bool>(std::any_cast<rt::Imp>(value)), present) << key;
  }
  EXPECT_FALSE(delegate()->associated(core::kGULOpenURLOptionsIMPKey).has_value());
}

// Without an own openURL:options: the subclass adds none, so the application
// still sees it absent; the other three are always there and, with nobody
// else to answer, answer false.
TEST_F(CoreAppDelegateProxyTest, OnlyTheThreeAlwaysAddedMethodsAppearAndAnswerFalseAlone) {
  launch(0);
  // With no methods, the delegate does not answer continue before proxying; after it, the
  // application's responds cache must be taken again.
  EXPECT_FALSE(app_->delegate_responds(ui::sel::continue_user_activity));
  GULAppDelegateSwizzler::proxyOriginalDelegate();

  EXPECT_FALSE(delegate()->responds_to(ui::sel::open_url));
  EXPECT_FALSE(app_->delegate_responds(ui::sel::open_url));
  for (rt::SelId added : {rt::SelId(ui::sel::open_url_source_application), rt::SelId(ui::sel::continue_user_activity),
                          rt::SelId(ui::sel::handle_events_for_background_session)}) {
    EXPECT_TRUE(app_->delegate_responds(added)) << added.name();  // the cache was taken again
  }
  // openURL:options: is not added, so the application does not send it, and the call gives nullopt
  // rather than false.
  EXPECT_EQ(openUrl(), std::nullopt);
  EXPECT_EQ(openUrlLegacy(), false);
  EXPECT_EQ(continueActivity(), false);
  EXPECT_EQ(sessionEvents(), 0);  // the proxy itself never calls the completion
  // Neither the delegate nor any interceptor has methods, so nothing is recorded.
  EXPECT_TRUE(calls().empty());
}

// One row of the answer table: the interceptor's answer, the delegate's answer and the expected
// result of the message.
struct CoreProxyAnswerCase {
  bool interceptor;
  bool delegate;
  bool result;
};

// Every interceptor answering the selector runs first, then the delegate's
// own method; the answer is the OR of both, and the delegate always runs.
TEST_F(CoreAppDelegateProxyTest, InterceptorAndDelegateAnswersAreCombinedAndBothRun) {
  launch(kAll);
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  rt::Id interceptor = defineResponder("InterceptorAll", kAll).create();
  // Registered like any interceptor but answering no selector, so it must be skipped and must add
  // no records.
  rt::Id silent = defineResponder("InterceptorSilent", 0).create();  // answers none of the four
  ASSERT_TRUE(GULAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor));
  ASSERT_TRUE(GULAppDelegateSwizzler::registerAppDelegateInterceptor(silent));
  // The delegate has its own openURL:options: (kAll), so this selector is present here, unlike
  // with launch(0).
  ASSERT_TRUE(app_->delegate_responds(ui::sel::open_url));

  // The full truth table of OR: only false and false gives false.
  const CoreProxyAnswerCase cases[] = {
      {false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interceptor " << c.interceptor << ", delegate " << c.delegate);
    answers() = {.delegate = c.delegate, .interceptor = c.interceptor};
    calls().clear();
    EXPECT_EQ(openUrl(), c.result);
    EXPECT_EQ(openUrlLegacy(), c.result);
    EXPECT_EQ(continueActivity(), c.result);
    const std::vector<std::string> expected{
        "interceptor openURL:options: " + kUrl,
        "delegate openURL:options: " + kUrl,
        "interceptor openURL:sourceApplication:annotation: " + kUrl + " src 7",
        "delegate openURL:sourceApplication:annotation: " + kUrl + " src 7",
        "interceptor continueUserActivity: browse",
        "delegate continueUserActivity: browse",
    };
    // For every message the interceptor's record comes before the delegate's, and both appear even
    // when the interceptor already answered true.
    EXPECT_EQ(calls(), expected);
  }

  // The background-session completion is handed on unchanged: each caller of it reaches the system's.
  calls().clear();
  // Two completions: the interceptor's call and the delegate's call both reach the fixture's
  // counter.
  EXPECT_EQ(sessionEvents(), 2);
  EXPECT_EQ(calls(), (std::vector<std::string>{"interceptor handleEventsForBackgroundURLSession: bg-1",
                                               "delegate handleEventsForBackgroundURLSession: bg-1"}));
}

TEST_F(CoreAppDelegateProxyTest, RegistryGivesStableIdsRefusesBadInputAndPrunesVanishedInterceptors) {
  launch(0);
  rt::Id kept = defineResponder("InterceptorKept", kContinue).create();
  rt::Id vanishing = defineResponder("InterceptorVanishing", kContinue).create();
  rt::Id stranger = defineResponder("Stranger", kContinue, /*conforms=*/false).create();

  const auto id = GULAppDelegateSwizzler::registerAppDelegateInterceptor(kept);
  ASSERT_TRUE(id);
  // The ID is "GUL_" followed by the interceptor object's pointer text.
  EXPECT_EQ(*id, "GUL_" + foundation::text::pointer_text(dynamic_cast<const void*>(kept.get())));
  // Registering the same object again returns the same ID and adds no second entry.
  EXPECT_EQ(GULAppDelegateSwizzler::registerAppDelegateInterceptor(kept), id);
  EXPECT_EQ(GULAppDelegateSwizzler::interceptors().count(), 1u);
  const auto vanishingId = GULAppDelegateSwizzler::registerAppDelegateInterceptor(vanishing);
  ASSERT_TRUE(vanishingId);

  // A null interceptor and a class without the protocol both give nullopt and log an Error (see
  // the refusals table).
  EXPECT_EQ(GULAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr), std::nullopt);
  EXPECT_EQ(GULAppDelegateSwizzler::registerAppDelegateInterceptor(stranger), std::nullopt);
  GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::nullopt);
  // An ID that was never handed out is refused with I-SWZ001004.
  GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("GUL_0x1");
  // Drops the test's only reference; the registry's entry then no longer reaches the object, as
  // the notification below shows.
  vanishing.reset();
  GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(vanishingId);  // gone: refused, not removed
  // Both refused unregistrations left the registry as it was, so the vanished interceptor's entry
  // is still counted.
  EXPECT_EQ(GULAppDelegateSwizzler::interceptors().count(), 2u);

  const std::pair<const char*, std::string> refusals[] = {
      {"I-SWZ001000", "AppDelegateProxy cannot add nil interceptor."},
      {"I-SWZ001001", "AppDelegateProxy interceptor does not conform to UIApplicationDelegate"},
      {"I-SWZ001003", "AppDelegateProxy cannot unregister empty interceptor ID."},
      {"I-SWZ001004", "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID GUL_0x1"},
      {"I-SWZ001004",
       "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID " + *vanishingId},
  };
  // Each refusal is checked for its own code and exact text at Error level; the two I-SWZ001004
  // rows differ only in the ID.
  for (const auto& [code, text] : refusals) EXPECT_TRUE(logged("Error", code, text)) << code << "\n" << allLogged();

  // A callback prunes the vanished one and reaches the live one.
  std::vector<rt::Object*> reached;
  // Notifying walks the registry: an entry whose object is gone is removed with a Warning, and
  // each live interceptor answering the selector is passed to the callback.
  GULAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
      ui::sel::continue_user_activity, [&](const rt::Id& interceptor) { reached.push_back(interceptor.get()); });
  EXPECT_EQ(reached, std::vector<rt::Object*>{kept.get()});
  EXPECT_TRUE(logged("Warning", "I-SWZ001010",
                     "AppDelegateProxy cannot find interceptor with ID " + *vanishingId + ". Removing the interceptor."))
      << allLogged();
  EXPECT_EQ(GULAppDelegateSwizzler::interceptors().count(), 1u);

  // An interceptor not answering the selector is skipped; unregistering a live one removes it.
  reached.clear();
  // The kept interceptor has only continue-user-activity, so for openURL:options: no interceptor
  // is reached.
  GULAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
      ui::sel::open_url, [&](const rt::Id& interceptor) { reached.push_back(interceptor.get()); });
  EXPECT_TRUE(reached.empty());
  GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(id);
  EXPECT_EQ(GULAppDelegateSwizzler::interceptors().count(), 0u);
}

struct CoreProxySwitchCase {
  const char* name;
  Dict info;
  bool enabled;
};

TEST_F(CoreAppDelegateProxyTest, SwitchesCountOnlyAsNumbers) {
  // Each case boots again with its own Info.plist, without launching. Boolean false or number 0
  // under either key disables the proxy, a string such as "NO" is ignored, and one false key is
  // enough to disable it.
  const std::string davidize(core::kGULDavidizeAppDelegateProxyEnabledPlistKey);
  const std::string dozada(core::kGULDozadaUtilitiesAppDelegateProxyEnabledPlistKey);
  const CoreProxySwitchCase cases[] = {
      {"none", Dict{}, true},
      {"utilities false", Dict{{dozada, false}}, false},
      {"core zero", Dict{{davidize, 0}}, false},
      {"string NO", Dict{{dozada, "NO"}, {davidize, "NO"}}, true},
      {"both true", Dict{{dozada, true}, {davidize, 1}}, true},
      {"one of two false", Dict{{dozada, true}, {davidize, false}}, false},
  };
  for (const auto& c : cases) {
    boot({}, c.info);
    EXPECT_EQ(GULAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.enabled) << c.name;
  }
  // Without a class "FIRCore" the key is the utilities' one and there is no alternative text.
  EXPECT_EQ(GULAppDelegateSwizzler::correctAppDelegateProxyKey(), dozada);
  EXPECT_EQ(GULAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated(), "");
}

TEST_F(CoreAppDelegateProxyTest, NumberFalseDisablesTheProxy) {
  // Number false under the utilities key: the delegate keeps its class, nothing is attached, a
  // Notice is logged and the observer is never started.
  launch(kContinue, Dict{{std::string(core::kGULDozadaUtilitiesAppDelegateProxyEnabledPlistKey), false}});
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(&delegate()->isa(), delegateClass_);
  EXPECT_FALSE(delegate()->associated(core::kGULRealClassKey).has_value());
  EXPECT_TRUE(logged("Notice", "I-SWZ001011", "App Delegate Proxy is disabled. ")) << allLogged();
  EXPECT_FALSE(GULAppDelegateObserver::sharedInstance().isObserving());
}

TEST_F(CoreAppDelegateProxyTest, StringNoKeepsTheProxyOn) {
  // A string value does not count as a switch, so the proxy is created and observed as without the
  // key.
  launch(kContinue, Dict{{std::string(core::kGULDozadaUtilitiesAppDelegateProxyEnabledPlistKey), "NO"}});
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_TRUE(delegate()->isa().name().starts_with("GUL_AppDelegate-"));
  EXPECT_TRUE(GULAppDelegateObserver::sharedInstance().isObserving());
}

TEST_F(CoreAppDelegateProxyTest, NilDelegateIsRefused) {
  launch(kContinue);
  // Sets the delegate to null before proxying, so the proxy refuses with I-SWZ001012 and does not
  // start observing.
  rt::send(*app_, ui::sel::set_delegate, rt::Id{});
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_TRUE(logged("Error", "I-SWZ001012", "Cannot create App Delegate Proxy because App Delegate instance is nil. "))
      << allLogged();
  EXPECT_FALSE(GULAppDelegateObserver::sharedInstance().isObserving());
}

// Under the manual clock the time stands still, so a second proxy made in
// the same millisecond meets the first one's name.
TEST_F(CoreAppDelegateProxyTest, NameClashIsRefusedAndLeavesTheObjectUntouched) {
  launch(kContinue);
  // A second instance of the delegate's class, proxied in the same frozen millisecond as the
  // delegate.
  rt::Id other = delegateClass_->create();
  GULAppDelegateSwizzler::createSubclassWithObject(delegate());
  // The name GUL_AppDelegate-1600000000000 is already taken by the first call, so this call is
  // refused and changes nothing on `other`.
  GULAppDelegateSwizzler::createSubclassWithObject(other);

  EXPECT_TRUE(logged("Error", "I-SWZ001005",
                     "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: AppDelegate, "
                     "subclass: GUL_AppDelegate-1600000000000"))
      << allLogged();
  EXPECT_EQ(&other->isa(), delegateClass_);
  EXPECT_FALSE(other->associated(core::kGULRealClassKey).has_value());
  EXPECT_FALSE(other->associated(core::kGULContinueUserActivityIMPKey).has_value());

  // A millisecond later the name is free again.
  clock_->advance(std::chrono::milliseconds(1));
  GULAppDelegateSwizzler::createSubclassWithObject(other);
  EXPECT_EQ(other->isa().name(), "GUL_AppDelegate-1600000000001");
}

TEST_F(CoreAppDelegateProxyTest, ObserverKeepsTheProxyForTheSameObjectAndLetsGoForAnotherOne) {
  launch(kContinue);
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  rt::Id interceptor = defineResponder("InterceptorLegacy", kOpenUrlLegacy).create();
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  ASSERT_TRUE(GULAppDelegateObserver::sharedInstance().isObserving());

  // Setting the same proxied object again keeps the observer and the proxy in place.
  rt::send(*app_, ui::sel::set_delegate, delegate());  // the same object again
  EXPECT_TRUE(GULAppDelegateObserver::sharedInstance().isObserving());
  // The delegate was launched without the legacy open-URL method, so only the interceptor runs;
  // its answer, false, is the result.
  EXPECT_EQ(openUrlLegacy(), false);
  EXPECT_EQ(calls(), std::vector<std::string>{"interceptor openURL:sourceApplication:annotation: " + kUrl + " src 7"});

  std::weak_ptr<rt::Object> proxied = delegate();
  // Setting a different object ends observing. The former delegate is then released, showing the
  // proxy kept no reference to it, and the new delegate keeps its plain class.
  rt::send(*app_, ui::sel::set_delegate, delegateClass_->create());
  EXPECT_FALSE(GULAppDelegateObserver::sharedInstance().isObserving());
  EXPECT_TRUE(proxied.expired());  // nothing here holds the former delegate any more
  EXPECT_EQ(&delegate()->isa(), delegateClass_);  // the new delegate is not proxied
}

}  // namespace
