// The injection functions (override checks, add-or-exchange, markers, install
// targets) and the load-time bootstrap by OS version and class.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notify/center.h"
#include "platform/os/profile.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/capture.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "platform/ui/application.h"
#include "push/delivery/app_delegate_injection.h"
#include "push/delivery/bootstrap.h"
#include "push/delivery/center_injection.h"
#include "push/startup/wiring.h"

namespace {

namespace rt = platform::rt;
namespace ui = platform::ui;
namespace notify = platform::notify;
using namespace push;

// The test selector that the fake classes implement, and the replacement name under which an
// exchanged method is carried.
const rt::Sel<std::string()> probe{"probe"};
const rt::Sel<std::string()> probeReplacement{"rerAvirorProbe"};

// An implementation of probe that returns a fixed text, so each call shows which class's code ran.
rt::Imp says(std::string text) {
  return rt::Imp::make(probe, [text](rt::Object&) { return text; });
}

// Registers a class in the shared runtime with the given superclass, methods and protocols, and
// returns it.
rt::Class& define(std::string name, std::string super, std::vector<std::pair<rt::SelId, rt::Imp>> methods = {},
                  std::vector<std::string> protocols = {}) {
  rt::ClassDefinition definition;
  definition.name = std::move(name);
  definition.superclass = std::move(super);
  definition.methods = std::move(methods);
  definition.protocols = std::move(protocols);
  return rt::Runtime::shared().define(std::move(definition));
}

// Creates a fresh instance and sends sel to it, returning the text of whichever implementation
// answered.
std::string call(rt::Class& cls, const rt::Sel<std::string()>& sel) {
  auto object = cls.create();
  return rt::send(*object, sel);
}

// Holds a runtime scope, so the classes each test defines can reuse the same names.
class InjectionFunctionsTest : public ::testing::Test {
 protected:
  rt::Runtime::Scope scope_;
};

// True when the class resolves probe differently from its superclass. Base has probe and NSObject
// does not, so true; Inherits shares Base's entry, so false. Where both lack the method, the two
// missing entries count as equal, and the root class is false too.
TEST_F(InjectionFunctionsTest, OverridesComparesWithTheSuperclassAndTreatsTwoMissingEntriesAsEqual) {
  rt::Class& base = define("Base", "NSObject", {{probe.id, says("base")}});
  rt::Class& inherits = define("Inherits", "Base");
  rt::Class& overrides = define("Overrides", "Base", {{probe.id, says("own")}});
  rt::Class& lacking = define("Lacking", "NSObject");
  rt::Class& lackingChild = define("LackingChild", "Lacking");
  rt::Class* root = rt::Runtime::shared().find("NSObject");
  struct Case {
    const rt::Class* cls;
    bool expected;
  } cases[] = {{&base, true}, {&inherits, false}, {&overrides, true}, {&lacking, false}, {&lackingChild, false},
               {root, false}};
  for (const Case& c : cases) EXPECT_EQ(instanceOverridesSelector(*c.cls, probe.id), c.expected) << c.cls->name();
}

// Walks up from cls to the nearest class that itself declares the protocol. If none does, the
// result is the topmost class just below the root, and for the root itself or null it is null.
TEST_F(InjectionFunctionsTest, ClassWithProtocolFindsTheNearestDeclaringClassElseTheTopBelowTheRoot) {
  rt::Class& declaring = define("Declaring", "NSObject", {}, {"P"});
  rt::Class& belowDeclaring = define("BelowDeclaring", "Declaring");
  rt::Class& alsoDeclaring = define("AlsoDeclaring", "Declaring", {}, {"P"});
  rt::Class& top = define("Top", "NSObject");
  rt::Class& middle = define("Middle", "Top");
  rt::Class& bottom = define("Bottom", "Middle");
  rt::Class* root = rt::Runtime::shared().find("NSObject");
  struct Case {
    rt::Class* cls;
    rt::Class* expected;
  } cases[] = {{&declaring, &declaring}, {&belowDeclaring, &declaring}, {&alsoDeclaring, &alsoDeclaring},
               {&bottom, &top},          {&middle, &top},              {&top, &top},
               {root, nullptr},          {nullptr, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(classWithProtocolInHierarchy(c.cls, "P"), c.expected) << (c.cls ? c.cls->name() : "null");
  }
}

// When the target owns the method, the entries are exchanged: probe on the target runs the
// source's code, and the replacement selector answers with the old app code. The source keeps its
// own entry, and true reports that a method was found.
TEST_F(InjectionFunctionsTest, AddOrExchangeOnAnOwnMethodExchangesAndTheOldOneAnswersTheNewSelector) {
  rt::Class& source = define("Source", "NSObject", {{probeReplacement.id, says("client")}});
  rt::Class& target = define("Target", "NSObject", {{probe.id, says("app")}});
  EXPECT_TRUE(addOrExchangeMethod(source, probeReplacement.id, &target, probe.id));
  EXPECT_EQ(call(target, probe), "client");
  EXPECT_EQ(call(target, probeReplacement), "app");
  EXPECT_EQ(call(source, probeReplacement), "client");  // the carrier keeps its own
}

// When the target only inherits probe, the ancestor's entry is exchanged, so the ancestor and
// every sibling run the source code. The target, not the ancestor, gains the replacement selector,
// carrying the ancestor's old code.
TEST_F(InjectionFunctionsTest, AddOrExchangeOnAnInheritedMethodExchangesTheAncestorsEntry) {
  rt::Class& source = define("Source", "NSObject", {{probeReplacement.id, says("client")}});
  rt::Class& ancestor = define("Ancestor", "NSObject", {{probe.id, says("ancestor")}});
  rt::Class& target = define("Target", "Ancestor");
  rt::Class& sibling = define("Sibling", "Ancestor");
  EXPECT_TRUE(addOrExchangeMethod(source, probeReplacement.id, &target, probe.id));
  EXPECT_EQ(call(target, probe), "client");
  EXPECT_EQ(call(target, probeReplacement), "ancestor");
  EXPECT_EQ(call(ancestor, probe), "client");  // the ancestor's entry moved
  EXPECT_EQ(call(sibling, probe), "client");
  EXPECT_FALSE(ancestor.resolve(probeReplacement.id));
}

// With nothing to exchange, the source code is added under probe only, no replacement selector is
// added, and the call returns false.
TEST_F(InjectionFunctionsTest, AddOrExchangeWithoutTheMethodAddsItUnderThePlatformSelectorOnly) {
  rt::Class& source = define("Source", "NSObject", {{probeReplacement.id, says("client")}});
  rt::Class& target = define("Target", "NSObject");
  EXPECT_FALSE(addOrExchangeMethod(source, probeReplacement.id, &target, probe.id));
  EXPECT_EQ(call(target, probe), "client");
  EXPECT_FALSE(target.resolve(probeReplacement.id));
}

// If the source lacks the replacement method, the target's probe stays unchanged and no
// replacement entry appears. The call still returns true, because the target had probe.
TEST_F(InjectionFunctionsTest, AMissingSourceMethodNeverEmptiesThePlatformSelector) {
  rt::Class& source = define("Source", "NSObject");
  rt::Class& target = define("Target", "NSObject", {{probe.id, says("app")}});
  EXPECT_TRUE(addOrExchangeMethod(source, probeReplacement.id, &target, probe.id));
  EXPECT_EQ(call(target, probe), "app");
  EXPECT_FALSE(target.resolve(probeReplacement.id));
}

// Passing the marker selector as both source and target adds an entry with no implementation,
// which resolve finds and lookup does not. The first call returns false and the second true, which
// is how a repeated load is detected.
TEST_F(InjectionFunctionsTest, TheMarkerIsAnEmptyEntryAddedOnceAndFoundTheSecondTime) {
  rt::Class& source = define("Source", "NSObject");
  rt::Class& target = define("Target", "NSObject");
  EXPECT_FALSE(addOrExchangeMethod(source, sel::rerAvirorLoadedTagSelector.id, &target,
                                   sel::rerAvirorLoadedTagSelector.id));
  ASSERT_TRUE(target.resolve(sel::rerAvirorLoadedTagSelector.id));
  EXPECT_FALSE(target.lookup(sel::rerAvirorLoadedTagSelector.id));
  EXPECT_TRUE(addOrExchangeMethod(source, sel::rerAvirorLoadedTagSelector.id, &target,
                                  sel::rerAvirorLoadedTagSelector.id));
}

// The only candidate here, Plain, inherits Base's probe and does not override it, so the install
// falls back to exchanging probe on Base.
TEST_F(InjectionFunctionsTest, InstallGoesToTheFirstOverridingCandidateElseTheFallback) {
  rt::Class& source = define("Source", "NSObject", {{probeReplacement.id, says("client")}});
  rt::Class& base = define("Base", "NSObject", {{probe.id, says("base")}});
  rt::Class& plain = define("Plain", "Base");
  rt::Class& overriding = define("Overriding", "Base", {{probe.id, says("overriding")}});

  installOnOverridingSubclass(probeReplacement.id, probe.id, subclassesOfClass(&plain), source, &base);
  EXPECT_EQ(call(base, probe), "client");  // no candidate overrides: the fallback

  // An inner scope redefines the same names with fresh method tables, since the first install
  // already changed Base.
  rt::Runtime::Scope inner;
  rt::Class& source2 = define("Source", "NSObject", {{probeReplacement.id, says("client")}});
  rt::Class& base2 = define("Base", "NSObject", {{probe.id, says("base")}});
  rt::Class& plain2 = define("Plain", "Base");
  rt::Class& overriding2 = define("Overriding", "Base", {{probe.id, says("overriding")}});
  // Overriding is the first candidate that overrides probe, so only its entry is exchanged. Base
  // and Plain keep the base code, and Base gains no replacement selector.
  installOnOverridingSubclass(probeReplacement.id, probe.id, {&plain2, &overriding2}, source2, &base2);
  EXPECT_EQ(call(overriding2, probe), "client");
  EXPECT_EQ(call(overriding2, probeReplacement), "overriding");
  EXPECT_EQ(call(base2, probe), "base");
  EXPECT_EQ(call(plain2, probe), "base");
  EXPECT_FALSE(base2.resolve(probeReplacement.id));
  (void)overriding;
}

// The list starts with the class itself and then every descendant in definition order. Unrelated
// classes are skipped, and null gives an empty list.
TEST_F(InjectionFunctionsTest, SubclassesAreListedInRegistryOrderWithTheBase) {
  rt::Class& lonely = define("Lonely", "NSObject");
  rt::Class& base = define("Base", "NSObject");
  define("Other", "NSObject");
  rt::Class& child = define("Child", "Base");
  rt::Class& grandchild = define("Grandchild", "Child");
  EXPECT_EQ(subclassesOfClass(&lonely), std::vector<rt::Class*>{&lonely});
  EXPECT_EQ(subclassesOfClass(&base), (std::vector<rt::Class*>{&base, &child, &grandchild}));
  EXPECT_TRUE(subclassesOfClass(nullptr).empty());
}

// ---- the bootstrap on a booted device ----

struct Recorded {
  // The replaced injection hooks append lines here, so tests can check the order of cache updates
  // and delegate registration.
  std::vector<std::string> events;
};

// Each boot uses a chosen system version, an optional UserNotifications framework and an
// executable name. It then registers the UI and notification classes and replaces two injection
// hooks with recorders.
class BootstrapTest : public ::testing::Test {
 protected:
  void boot(std::string version, bool userNotifications = true, std::string executable = "App") {
    device_ = std::make_unique<platform::testing::TempDevice>(
        "bootstrap-test", platform::foundation::Dict{{"CFBundleExecutable", executable}});
    platform::os::DeviceProfile profile;
    profile.system_version = std::move(version);
    if (!userNotifications) profile.frameworks.erase("UserNotifications");
    ASSERT_TRUE(device_->boot({.profile = profile}));
    ui::register_runtime_classes();
    notify::register_runtime_classes();
    application_ = rt::Runtime::shared().find("UIApplication");
    ASSERT_NE(application_, nullptr);
    auto& calls = injectionCalls();
    // Records the cached value together with the application's badge at that moment, showing
    // whether the cache is updated before or after the real setter.
    calls.updateCachedBadgeValue = [this](std::int64_t value) {
      auto* app = dynamic_cast<ui::Application*>(app_.get());
      record_.events.push_back("cache " + std::to_string(value) + " (badge " +
                               std::to_string(app ? app->badge_number() : -1) + ")");
    };
    calls.registerAsUNNotificationCenterDelegate = [this] { record_.events.push_back("register centre delegate"); };
  }
  // Loop tests call this by hand between rounds, so it must leave the fixture ready for another
  // boot: hooks and the application instance go first, then the platform state, and the device
  // last.
  void TearDown() override {
    resetInjectionCalls();
    app_.reset();
    platform::testing::reset();
    device_.reset();
  }
  // The setters are exchanged when UIApplication answers the replacement selectors.
  bool settersExchanged() const {
    return application_->resolve(app_sel::setRerAvirorDelegate.id).has_value() &&
           application_->lookup(ui::sel::set_badge.id) != rt::Imp{} &&
           application_->resolve(sel::reravirorSetApplicationIconBadgeNumber.id) &&
           application_->lookup(ui::sel::set_delegate.id) ==
               rt::Runtime::shared().find(kAppDelegateCarrier)->lookup(app_sel::setRerAvirorDelegate.id);
  }

  std::unique_ptr<platform::testing::TempDevice> device_;
  rt::Class* application_ = nullptr;
  rt::Id app_;
  Recorded record_;
};

// Injection needs a system version above 7.0: 7.0 itself is left alone and 7.0.1 is injected. The
// loaded marker is present exactly when the setters were exchanged.
TEST_F(BootstrapTest, OnlyVersionsAboveSevenPointZeroAreInjected) {
  const struct {
    const char* version;
    bool injected;
  } cases[] = {{"6.1", false}, {"7.0", false}, {"7.0.1", true}, {"7.1", true}, {"8.0", true}, {"13.5", true}};
  for (const auto& c : cases) {
    boot(c.version);
    reravirorLoad();
    EXPECT_EQ(settersExchanged(), c.injected) << c.version;
    EXPECT_EQ(application_->resolve(sel::rerAvirorLoadedTagSelector.id).has_value(), c.injected) << c.version;
    TearDown();
  }
}

// When the executable has one of the two designables agent names, load changes nothing; only the
// ordinary app is injected.
TEST_F(BootstrapTest, DesignableAgentsAreLeftAlone) {
  for (const char* name : {"IBDesignablesAgentCocoaTouch", "IBDesignablesAgent-iOS", "App"}) {
    boot("13.5", true, name);
    reravirorLoad();
    EXPECT_EQ(settersExchanged(), std::string(name) == "App") << name;
    TearDown();
  }
}

// A second load finds the marker, logs the already-swizzled warning once and leaves all three
// setters as they were. The centre delegate is registered only once.
TEST_F(BootstrapTest, ASecondLoadWarnsAndDoesNotExchangeAgain) {
  boot("13.5");
  platform::testing::CaptureSinks capture;
  reravirorLoad();
  ASSERT_TRUE(settersExchanged());
  const rt::Imp delegateSetter = application_->lookup(ui::sel::set_delegate.id);
  const rt::Imp badgeSetter = application_->lookup(ui::sel::set_badge.id);
  const rt::Imp centreSetter = rt::Runtime::shared().find(notify::kCenterClass)->lookup(notify::sel::center_set_delegate.id);
  reravirorLoad();
  EXPECT_EQ(application_->lookup(ui::sel::set_delegate.id), delegateSetter);
  EXPECT_EQ(application_->lookup(ui::sel::set_badge.id), badgeSetter);
  EXPECT_EQ(rt::Runtime::shared().find(notify::kCenterClass)->lookup(notify::sel::center_set_delegate.id),
            centreSetter);
  const auto lines = capture.log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Already swizzled UIApplication.setDelegate. Make sure the RerAviror "
                                             "library wasn't loaded into the runtime twice!") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(record_.events, std::vector<std::string>{"register centre delegate"});
}

// Without the UserNotifications framework the centre class is missing, so only the application
// setters are exchanged and no centre delegate is registered. With it, the centre's delegate,
// authorization and settings methods become the carrier's.
TEST_F(BootstrapTest, TheCentreIsExchangedOnlyWhereItsClassExists) {
  for (bool userNotifications : {false, true}) {
    boot(userNotifications ? "13.5" : "9.3", userNotifications);
    reravirorLoad();
    EXPECT_TRUE(settersExchanged());
    rt::Class* centre = rt::Runtime::shared().find(notify::kCenterClass);
    ASSERT_EQ(centre != nullptr, userNotifications);
    if (centre) {
      rt::Class& carrier = *rt::Runtime::shared().find(kCenterCarrier);
      EXPECT_EQ(centre->lookup(notify::sel::center_set_delegate.id),
                carrier.lookup(center_sel::setRerAvirorUNDelegate.id));
      EXPECT_EQ(centre->lookup(notify::sel::request_authorization.id),
                carrier.lookup(center_sel::requestAuthorization.id));
      EXPECT_EQ(centre->lookup(notify::sel::get_settings.id), carrier.lookup(center_sel::getNotificationSettings.id));
      EXPECT_EQ(record_.events, std::vector<std::string>{"register centre delegate"});
    } else {
      EXPECT_TRUE(record_.events.empty());
    }
    TearDown();
  }
}

// Setting the badge updates the cache first and then calls the original setter: the cache sees 5
// while the badge is still 0, then 0 while it is still 5. The first recorded event is the delegate
// registration from load.
TEST_F(BootstrapTest, ABadgeGoesToTheCacheFirstThenToTheApplication) {
  boot("13.5");
  reravirorLoad();
  app_ = application_->create();
  rt::send(*app_, ui::sel::set_badge, std::int64_t{5});
  rt::send(*app_, ui::sel::set_badge, std::int64_t{0});
  EXPECT_EQ(record_.events, (std::vector<std::string>{"register centre delegate", "cache 5 (badge 0)",
                                                      "cache 0 (badge 5)"}));
  EXPECT_EQ(dynamic_cast<ui::Application&>(*app_).badge_number(), 0);
}

}  // namespace
