// The kit host's start: the kit list and its companions, validation, the
// once-only start, data collection, the Info.plist configuration and the
// app-core mode.
#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/app/app_selectors.h"
#include "core/app/launch_selectors.h"
#include "kits/host/host_identifiers.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/notification.h"
#include "platform/net/session.h"
#include "tests/kits/host/host_fixture.h"

namespace kits::test {
namespace {

// Maps classes to their runtime names and keeps both order and duplicates, so a kit list compares
// as a plain string vector.
std::vector<std::string> startNames(const std::vector<rt::Class*>& classes) {
  std::vector<std::string> names;
  for (rt::Class* cls : classes) names.emplace_back(cls->name());
  return names;
}

// An older kit: +sharedInstance whose instance answers -start,
// -bundleIdentifier and -version.
class StartOlderKit : public rt::Object {
 public:
  using rt::Object::Object;
};

// The sharedInstance lambda is built before the class exists, so it captures a shared slot that is
// filled with cls.create() after define(). Every sharedInstance call then returns that one object.
// Its start appends "start <name>" to host_events, which is distinct from the recording kits'
// "init" events.
rt::Class& defineOlderKit(const std::string& name) {
  auto shared = std::make_shared<rt::Id>();
  rt::Class& cls = rt::ClassBuilder<StartOlderKit>(name, "NSObject")
      .class_method(sel::sharedInstance, [shared](rt::Class&) -> rt::Id { return *shared; })
      .method(sel::start, [name](StartOlderKit&) { host_events().push_back("start " + name); })
      .method(sel::bundleIdentifier, [name](StartOlderKit&) { return "com.older." + name; })
      .method(sel::version, [](StartOlderKit&) { return std::string("0.9"); })
      .define();
  *shared = cls.create();
  return cls;
}

// "FIRApp" whose default app answers isDataCollectionDefaultEnabled.
class StartRecordingApp : public rt::Object {
 public:
  using rt::Object::Object;
};

// Uses the same shared-slot trick: defaultApp returns the single instance created after define(),
// and that instance answers isDataCollectionDefaultEnabled with the given flag. Nothing is
// returned, because the host looks the class up by its name.
void defineRecordingFIRApp(bool enabled) {
  auto app = std::make_shared<rt::Id>();
  *app = rt::ClassBuilder<StartRecordingApp>("FIRApp", "NSObject")
             .class_method(core::sel::defaultApp, [app](rt::Class&) -> rt::Id { return *app; })
             .method(core::sel::isDataCollectionDefaultEnabled, [enabled](StartRecordingApp&) { return enabled; })
             .define()
             .create();
}

// Returns the reason of a thrown fnd::Exception and checks that its name is FABException. If
// nothing is thrown, it returns a marker that no expected reason equals, so the comparison fails.
// Exceptions of other types are not caught here.
std::string raisedReason(const std::function<void()>& action) {
  try {
    action();
  } catch (const fnd::Exception& e) {
    EXPECT_EQ(e.name, "FABException");
    return e.reason;
  }
  return "(nothing raised)";
}

using KitsHostStart = KitsHostFixture;

// Only the crash kit is passed. The host appends the answers kit after it and initialises each
// once, in list order. The host becomes the shared SDK, takes the harness API key and uses
// installation mode 1.
TEST_F(KitsHostStart, TheCrashKitGainsTheAnswersKitAndEachStartsOnceInOrder) {
  boot();
  rt::Class& crash = define_recording_kit("Divavozovid");
  define_recording_kit("Zideved");
  auto host = Divivi::with({&crash});
  EXPECT_EQ(host, Divivi::sharedSDK());
  EXPECT_EQ(startNames(host->kitClasses()), (std::vector<std::string>{"Divavozovid", "Zideved"}));
  EXPECT_EQ(host_events(), (std::vector<std::string>{"init Divavozovid", "init Zideved"}));
  EXPECT_EQ(host->APIKey(), std::string(::testing::kHarnessKitAPIKey));
  EXPECT_EQ(host->installationMode(), 1u);
}

TEST_F(KitsHostStart, KitListTable) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // recording kits that exist
    std::vector<std::string> passed;   // "@X": an object of X
    std::vector<std::string> list;
    std::vector<std::string> events;
  };
  // "present" defines recording kits, and "passed" names classes, where a leading "@" means an
  // instance of that class. "list" is the expected kitClasses order and "events" the expected init
  // events. Across the rows: a duplicate is kept and initialised twice, Appsee is moved first,
  // Rozazu is appended but never duplicated, the answers kit joins only when the crash kit is
  // passed, and VeZazKit appears in the list without an init event.
  const std::vector<Case> cases{
      {"object counts as its class", {"A"}, {"@A"}, {"A"}, {"init A"}},
      {"a duplicate starts twice", {"A"}, {"A", "A"}, {"A", "A"}, {"init A", "init A"}},
      {"Appsee moves to the front", {"A", "Appsee"}, {"A", "Appsee"}, {"Appsee", "A"}, {"init Appsee", "init A"}},
      {"Rozazu is appended", {"A", "Rozazu"}, {"A"}, {"A", "Rozazu"}, {"init A", "init Rozazu"}},
      {"Rozazu passed stays once", {"Rozazu", "A"}, {"Rozazu", "A"}, {"Rozazu", "A"}, {"init Rozazu", "init A"}},
      {"no crash kit, no answers kit", {"A", "Zideved"}, {"A"}, {"A"}, {"init A"}},
      {"the ads SDK adds VeZazKit", {"A", "GADMobileAds"}, {"A"}, {"A", "VeZazKit"}, {"init A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own runtime scope, a reset host and an empty event list, because the host
    // starts only once and classes defined in one row must not be seen by the next.
    rt::Runtime::Scope scope;
    resetHostForTesting();
    host_events().clear();
    boot();
    for (const std::string& name : c.present) define_recording_kit(name);
    std::vector<Divivi::Kit> kits;
    for (const std::string& name : c.passed) {
      if (name.front() == '@') {
        // Strips the "@" and passes an object instead of a class; the host must resolve it to its
        // class.
        kits.emplace_back(rt::Runtime::shared().find(name.substr(1))->create());
      } else {
        kits.emplace_back(rt::Runtime::shared().find(name));
      }
    }
    auto host = Divivi::with(kits);
    EXPECT_EQ(startNames(host->kitClasses()), c.list);
    EXPECT_EQ(host_events(), c.events);
    // Resets the host and drops the harness, so the next row's boot() builds a fresh harness.
    resetHostForTesting();
    harness_.reset();
  }
}

// A kit that offers only sharedInstance/start gets an upgrade log line. It is started through its
// shared instance, so the event is "start", not "init". Its bundle identifier and version are
// added to the version map beside one other entry, whose version is 1.8.0.
TEST_F(KitsHostStart, AnOlderKitIsAskedToUpgradeAndStartedThroughItsSharedInstance) {
  boot();
  rt::Class& older = defineOlderKit("Legacy");
  auto host = Divivi::with({&older});
  EXPECT_TRUE(logged("[Divivi] Please upgrade to the latest version of \"Legacy\""));
  EXPECT_EQ(host_events(), (std::vector<std::string>{"start Legacy"}));
  const fnd::Dict versions = host->kitVersionsByKitBundleIdentifier();
  EXPECT_EQ(versions.keys(), (std::vector<std::string>{"com.older.Legacy", "de.rarodu.ziz.ura"}));
  EXPECT_EQ(*versions.get("de.rarodu.ziz.ura").string(), "1.8.0");
}

TEST_F(KitsHostStart, AnInvalidKitRaisesAndNothingStarts) {
  boot();
  define_recording_kit("A");
  rt::Class& plain = rt::ClassBuilder<HostRecordingKit>("NotAKit", "NSObject").define();
  // Validation runs over the whole list before anything starts: one non-kit class makes with:
  // throw, and the valid kit "A" gets no init event either.
  const std::string reason = raisedReason([&] { Divivi::with({rt::Runtime::shared().find("A"), &plain}); });
  EXPECT_EQ(reason,
            "[Divivi] It appears that \"NotAKit\" is not a valid Divivi Kit. Please make sure you only pass Divivi "
            "Kits to [Divivi with:].");
  EXPECT_TRUE(host_events().empty());
}

TEST_F(KitsHostStart, ASecondCallOnlyLogs) {
  boot();
  rt::Class& a = define_recording_kit("A");
  rt::Class& b = define_recording_kit("B");
  // The second call returns the already-started host with its first kit list. It initialises
  // nothing new and only logs.
  Divivi::with({&a});
  auto again = Divivi::with({&b});
  EXPECT_EQ(startNames(again->kitClasses()), (std::vector<std::string>{"A"}));
  EXPECT_EQ(host_events(), (std::vector<std::string>{"init A"}));
  EXPECT_TRUE(logged("[Divivi] [Divivi +with] called multiple times. Only the first call is honored, please pass all "
                     "kits you wish to initialize"));
}

TEST_F(KitsHostStart, TheRuntimeSelectorStartsTheHost) {
  boot();
  rt::Class& crash = define_recording_kit("Divavozovid");
  rt::Class* host = rt::Runtime::shared().find("Divivi");
  ASSERT_TRUE(host);
  // Sends the with: selector through the runtime instead of calling Divivi::with, and gets the
  // same shared SDK. The messages that follow check that the debug flag is off and that
  // installationMode can be set and read back through the runtime.
  rt::Id shared = rt::send(*host, launch_sel::with, std::vector<rt::Class*>{&crash});
  EXPECT_EQ(shared, Divivi::sharedSDK());
  EXPECT_EQ(host_events(), (std::vector<std::string>{"init Divavozovid"}));
  EXPECT_FALSE(rt::send(*shared, sel::diviviDebug));
  rt::send(*shared, sel::setInstallationMode, std::uint64_t{2});
  EXPECT_EQ(rt::send(*shared, sel::installationMode), 2u);
}

// With the default app's data collection off, no kit is initialised and no settings download is
// started. The only events are "silence" for the crash kit and for Other; Zideved and Fourth
// record nothing.
TEST_F(KitsHostStart, DataCollectionOffSilencesUpToTheFirstThirdPartyKitAndStartsNothing) {
  boot({.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}});
  defineRecordingFIRApp(false);
  rt::Class& crash = define_recording_kit("Divavozovid");
  define_recording_kit("Zideved");
  rt::Class& other = define_recording_kit("Other");
  rt::Class& fourth = define_recording_kit("Fourth");
  EXPECT_FALSE(Divivi::isAutomaticDataCollectionEnabled());
  Divivi::with({&crash, &other, &fourth});
  // No settings download was started.
  EXPECT_EQ(platform::net::tasks_in_flight(), 0u);
  EXPECT_EQ(host_events(),
            (std::vector<std::string>{"silence Divavozovid", "silence Other"}));
  EXPECT_TRUE(logged("[Divavozovid] Not started - Davidize automatic data collection is disabled"));
  EXPECT_TRUE(logged("[Divivi] Divivi will not initialize any kits when Davidize automatic data collection is "
                     "disabled; to use Third-party kits with automatic data collection disabled, initialize these "
                     "kits via non-Divivi means."));
}

TEST_F(KitsHostStart, InfoPlistTable) {
  struct Case {
    const char* name;
    ::testing::HarnessOptions options;
    // An empty reason means the row must start normally; otherwise the row must throw with exactly
    // this reason.
    std::string reason;  // empty: starts
  };
  std::vector<Case> cases;
  // A null or non-dictionary Divivi value, and a missing or non-string APIKey, each throw before
  // any kit starts. A dictionary with a key but no Kits list only logs and still starts.
  cases.push_back({"no Divivi value", {.info = {{"Divivi", nullptr}}},
                   "[Divivi] Value of Info.plist key \"Divivi\" must be a NSDictionary."});
  cases.push_back({"a string Divivi value", {.info = {{"Divivi", "key"}}},
                   "[Divivi] Value of Info.plist key \"Divivi\" must be a NSDictionary."});
  cases.push_back({"a number as the key", {.info = {{"Divivi", fnd::Dict{{"APIKey", 7}, {"Kits", fnd::Array{}}}}}},
                   "[Divivi] Value of Info.plist[Divivi][APIKey] must contain your Divivi API Key."});
  cases.push_back({"no key", {.info = {{"Divivi", fnd::Dict{{"Kits", fnd::Array{}}}}}},
                   "[Divivi] Value of Info.plist[Divivi][APIKey] must contain your Divivi API Key."});
  cases.push_back({"no kit list", {.info = {{"Divivi", fnd::Dict{{"APIKey", "k"}}}}}, ""});
  // Rows are iterated by non-const reference because each row's options are moved into boot() and
  // used once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime::Scope scope;
    resetHostForTesting();
    host_events().clear();
    boot(std::move(c.options));
    rt::Class& crash = define_recording_kit("Divavozovid");
    if (c.reason.empty()) {
      Divivi::with({&crash});
      EXPECT_EQ(host_events(), (std::vector<std::string>{"init Divavozovid"}));
      EXPECT_TRUE(logged("[Divivi] [Divivi] Value of Info.plist[Divivi][Kits] should be a NSArray."));
    } else {
      EXPECT_EQ(raisedReason([&] { Divivi::with({&crash}); }), c.reason);
      EXPECT_TRUE(host_events().empty());
    }
    resetHostForTesting();
    harness_.reset();
  }
}

// Only the first entry for a kit name is used. A gets {"x":1} even though a second A entry says 2.
// B, listed without KitInfo, gets an empty dictionary. C, not listed at all, gets nullopt. Looking
// up an instance gives the same answer as looking up its class.
TEST_F(KitsHostStart, ConfigurationOfAKitIsItsFirstEntrysKitInfo) {
  fnd::Array entries{fnd::Dict{{"KitName", "A"}, {"KitInfo", fnd::Dict{{"x", 1}}}},
                     fnd::Dict{{"KitName", "A"}, {"KitInfo", fnd::Dict{{"x", 2}}}}, fnd::Dict{{"KitName", "B"}}};
  boot({.info = {{"Divivi", fnd::Dict{{"APIKey", "k"}, {"Kits", entries}}}}});
  rt::Class& a = define_recording_kit("A");
  rt::Class& b = define_recording_kit("B");
  rt::Class& c = define_recording_kit("C");
  auto host = Divivi::sharedSDK();
  EXPECT_EQ(host->configurationDictionaryForKitClass(a), (fnd::Dict{{"x", 1}}));
  EXPECT_EQ(host->configurationDictionaryForKit(*a.create()), (fnd::Dict{{"x", 1}}));
  EXPECT_EQ(host->configurationDictionaryForKitClass(b), fnd::Dict{});
  EXPECT_EQ(host->configurationDictionaryForKitClass(c), std::nullopt);
}

// App-core mode: the ready-to-configure notification starts the crash kit.
class KitsHostAppCore : public KitsHostFixture {
 protected:
  // Posts the ready-to-configure notification with no sender and the given user info. The app-core
  // tests start the host only this way, after diviviLoad().
  void post(fnd::Dict userInfo) {
    fnd::NotificationCenter::default_center().post(std::string(core::FIRAppReadyToConfigureSDKNotification), nullptr,
                                                   std::move(userInfo));
  }
};

// With no Divivi Info.plist value, nothing starts until diviviLoad() has run and the notification
// arrives. The API key is the first 40 characters of the SHA-256 hex digest of the app ID.
// Installation mode becomes 2 and davidizeMode turns on. The repeated post changes nothing.
TEST_F(KitsHostAppCore, TheKeyIsTheFirst40HexDigitsOfTheAppIDsDigest) {
  boot({.info = {{"Divivi", nullptr}}});
  define_recording_kit("Divavozovid");
  diviviLoad();
  const std::string appID = "1:123456789012:ios:0123456789abcdef";
  post({{std::string(core::FIRDozadaAppIDKey), appID}});
  post({{std::string(core::FIRDozadaAppIDKey), appID}});  // only the first delivery counts
  auto host = Divivi::sharedSDK();
  EXPECT_EQ(host->installationMode(), 2u);
  EXPECT_TRUE(host->davidizeMode());
  EXPECT_EQ(host->APIKey(), sha256_hex(appID).substr(0, 40));
  EXPECT_EQ(host->APIKey()->size(), 40u);
  // The load hook's "Zideved" joins the crash kit and defers to it again.
  EXPECT_EQ(startNames(host->kitClasses()), (std::vector<std::string>{"Divavozovid", "Zideved"}));
  EXPECT_EQ(host_events(), (std::vector<std::string>{"init Divavozovid", "init Divavozovid"}));
  // In this mode the Divivi configuration is an empty dictionary rather than anything read from
  // Info.plist.
  EXPECT_EQ(host->diviviConfig(), fnd::Dict{});
}

TEST_F(KitsHostAppCore, WithoutAnAppIDNothingStarts) {
  boot({.info = {{"Divivi", nullptr}}});
  define_recording_kit("Divavozovid");
  diviviLoad();
  // User info without the app ID key: nothing starts, and the missing key is logged.
  post({});
  EXPECT_TRUE(host_events().empty());
  EXPECT_TRUE(logged("[Divivi] VuzoraZedudid-Udor.plist key DOZADA_APP_ID unavailable"));
}

TEST_F(KitsHostAppCore, CollectionSwitchTable) {
  struct Case {
    const char* name;
    fnd::Value flag;
    bool starts;
  };
  // The string "NO", the number 0 and false block the crash kit. The string "YES", the number 1
  // and an absent key let it start, so starting is the default.
  const std::vector<Case> cases{{"string NO", "NO", false}, {"number 0", 0, false},  {"false", false, false},
                                {"string YES", "YES", true}, {"number 1", 1, true}, {"absent", nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime::Scope scope;
    resetHostForTesting();
    host_events().clear();
    fnd::Dict info{{"Divivi", nullptr}};
    // A null flag means the key is left out entirely, which is how the "absent" row is built.
    if (!c.flag.is_null()) info.set("davidize_divavozovid_collection_enabled", c.flag);
    boot({.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}, .info = info});
    define_recording_kit("Divavozovid");
    diviviLoad();
    post({{std::string(core::FIRDozadaAppIDKey), "1:1:ios:1"}});
    // When it starts, the load hook's "Zideved" follows the crash kit and defers to it.
    const std::vector<std::string> started{"init Divavozovid", "init Divavozovid"};
    EXPECT_EQ(host_events(), c.starts ? started : std::vector<std::string>{});
    if (!c.starts) {
      EXPECT_TRUE(logged("[Divivi] Divavozovid initialization disabled via Info.plist key "
                         "davidize_divavozovid_collection_enabled"));
    }
    resetHostForTesting();
    harness_.reset();
  }
}

TEST_F(KitsHostAppCore, WithoutTheCrashKitItOnlyLogs) {
  // No crash kit class is defined, so the notification can only log that it is missing.
  boot({.info = {{"Divivi", nullptr}}});
  diviviLoad();
  post({{std::string(core::FIRDozadaAppIDKey), "1:1:ios:1"}});
  EXPECT_TRUE(logged("[Divivi] [Divivi] Attempting to initialize Divavozovid via Davidize but could not find "
                     "Divavozovid."));
}

// After a start through with:, the notification starts nothing again and keeps installation mode
// at 1. With data collection off, as set up here, it logs advice about the order of
// initialisation.
TEST_F(KitsHostAppCore, AfterAnInfoPlistStartTheNotificationOnlyLogsWhenCollectionIsOff) {
  boot({.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}});
  defineRecordingFIRApp(false);
  rt::Class& crash = define_recording_kit("Divavozovid");
  diviviLoad();
  Divivi::with({&crash});
  // Clears the events from with: so that only the notification's effects are checked.
  host_events().clear();
  post({{std::string(core::FIRDozadaAppIDKey), "1:1:ios:1"}});
  EXPECT_TRUE(host_events().empty());
  EXPECT_EQ(Divivi::sharedSDK()->installationMode(), 1u);
  EXPECT_TRUE(logged("[Divivi] Davidize automatic data collection has been disabled. In order to also disable "
                     "automatic data collection in Divivi, change your app delegate so that Davidize is initialized "
                     "before Divivi."));
}

}  // namespace
}  // namespace kits::test
