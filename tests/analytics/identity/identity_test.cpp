// The measurement identity on a booted device: the app instance ID and its
// renewal on advertising-identifier changes, the refresh cache, the vendor
// identifier, bundle version fields, app IDs, the instance identity lookup
// and the identifiers read from the shared identity.
#include <cstdio>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/remote_config_sources.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/environment.h"
#include "analytics/identity/identity.h"
#include "analytics/support/digest.h"
#include "core/app/instance_id_selectors.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/uuid.h"
#include "platform/os/advertising_id.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/manual_clock.h"
#include "platform/ui/application.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
namespace rt = platform::rt;
namespace ad_sel = platform::os::ad_sel;
using analytics::APMASIdentifierManager;
using analytics::APMIdentifiers;
using analytics::APMIdentity;
using analytics::APMPersistedConfig;
using platform::testing::ManualClock;

// What the test's advertising-identifier manager answers. Armed, each read
// of the identifier waits until the awaited reads are inside (all of them
// past whatever they checked before asking); later reads pass.
struct AdState : analytics_test::ArrivalGate {
  // Read by the fake manager's advertisingTrackingEnabled method.
  bool tracking = true;
  // Parsed as a UUID on every identifier read, and the result is dereferenced, so it has to hold a
  // valid UUID string.
  std::string identifier = "00000000-0000-0000-0000-000000000000";
};

// Runtime object registered as ASIdentifierManager. Its shared state is set by the class method
// that creates it, and every method reads that state at call time.
class IdentityFakeAdManager : public rt::Object {
 public:
  explicit IdentityFakeAdManager(rt::Class& cls) : rt::Object(cls) {}
  std::shared_ptr<AdState> state;
};

// Stateless runtime object used as the instance type of the test's instance-ID class and facade
// class.
class IdentityFakeInstanceID : public rt::Object {
 public:
  explicit IdentityFakeInstanceID(rt::Class& cls) : rt::Object(cls) {}
};

// Each test runs inside a runtime scope opened in SetUp; start() then boots a device and builds a
// persisted configuration and an identity over it.
class AnalyticsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { scope_.emplace(); }
  // The order matters: objects that hold runtime objects go first, then queued work is drained,
  // then the device goes, and the runtime scope goes last.
  void TearDown() override {
    release();
    platform::dispatch::wait_until_idle();
    device_.reset();
    scope_.reset();
  }
  // Drops what holds runtime objects, before a case's runtime scope ends.
  void release() {
    // The identity was given a raw pointer to config_, so it is dropped before the configuration
    // it points to.
    identity_.reset();
    config_.reset();
    // Without this reset, the cached manager would outlive the scope and the class it was made
    // from.
    APMASIdentifierManager::resetSharedInstanceForTesting();
  }

  // Boots with the Info.plist keys and service file, registers the test's
  // classes (a new device resets the runtime) and makes an identity over a
  // fresh persisted configuration.
  void start(fd::Dict info = {}, std::optional<fd::Dict> service = std::nullopt,
             const std::function<void()>& registerClasses = {}) {
    device_.emplace("analytics-identity", std::move(info));
    clock_ = ManualClock::install();
    // The service file is written into the bundle before the boot, so the identity made afterwards
    // finds it.
    if (service) {
      ASSERT_TRUE(fd::plist::write_file_atomically(fd::Value(*service), device_->bundle() / "VuzoraZedudid-Udor.plist"));
    }
    ASSERT_TRUE(device_->boot());
    // Classes go in after the boot because booting resets the runtime. The shared ad manager is
    // reset after them so that its next creation sees them.
    if (registerClasses) registerClasses();
    APMASIdentifierManager::resetSharedInstanceForTesting();
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    ASSERT_TRUE(config_);
    identity_ = APMIdentity::initWithPersistedConfig(config_.get());
    ASSERT_TRUE(identity_);
  }

  // Registers "ASIdentifierManager" answering from ad_.
  void registerAdManager() {
    // The sharedManager lambda copies ad_ when the class is registered, so a test that replaces
    // ad_ has to register again before managers see the new state.
    rt::ClassBuilder<IdentityFakeAdManager>("ASIdentifierManager", "NSObject")
        .method(ad_sel::advertisingTrackingEnabled, [](IdentityFakeAdManager& m) { return m.state->tracking; })
        .method(ad_sel::advertisingIdentifier,
                [](IdentityFakeAdManager& m) {
                  // The gate is passed before the answer is built, so an armed gate stops readers
                  // exactly at the manager call.
                  m.state->arrive();
                  return *fd::Uuid::parse(m.state->identifier);
                })
        .class_method(ad_sel::sharedManager,
                      [state = ad_](rt::Class& cls) -> rt::Id {
                        auto manager = std::make_shared<IdentityFakeAdManager>(cls);
                        manager->state = state;
                        return manager;
                      })
        .define();
  }

  // Moves past the refresh cache.
  void expireCache() { clock_->advance(std::chrono::hours(24 * 365)); }

  std::optional<rt::Runtime::Scope> scope_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<AdState> ad_ = std::make_shared<AdState>();
  std::optional<platform::testing::TempDevice> device_;
  std::unique_ptr<APMPersistedConfig> config_;
  std::unique_ptr<APMIdentity> identity_;
};

TEST_F(AnalyticsIdentityTest, AdvertisingIdentifierKeepsThenRenewsTheInstanceID) {
  start({}, std::nullopt, [this] { registerAdManager(); });
  // The configuration's ID is 32 uppercase hex characters, and the identity answers with the same
  // one.
  const auto first = config_->appInstanceID();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *first;
  EXPECT_EQ(identity_->appInstanceID(), first);
  EXPECT_EQ(identity_->hashedIDFA(), std::nullopt);
  EXPECT_FALSE(identity_->limitedAdTracking());
  EXPECT_TRUE(identity_->hasLimitedAdTracking());

  // The first identifier keeps the ID and stores its hash.
  const std::string idA = "11111111-2222-3333-4444-555555555555";
  ad_->identifier = idA;
  // The clock jump makes the next read refresh from the manager instead of the cache.
  expireCache();
  EXPECT_EQ(identity_->appInstanceID(), first);
  // The stored hash is apm_MD5String of the identifier text, kept both by the identity and in the
  // configuration, while resettableDeviceID gives the text itself.
  EXPECT_EQ(identity_->hashedIDFA(), analytics::apm_MD5String(idA));
  EXPECT_EQ(config_->hashedIDFA(), analytics::apm_MD5String(idA));
  EXPECT_EQ(identity_->resettableDeviceID(), idA);

  // The same one again, and all zeros, change only the flag.
  struct Step {
    std::string identifier;
    bool tracking;
  };
  // First the same identifier with tracking off, then the all-zero identifier with tracking on: in
  // both steps only limitedAdTracking moves, as the inverse of the tracking flag.
  for (const Step& step : {Step{idA, false}, Step{"00000000-0000-0000-0000-000000000000", true}}) {
    ad_->identifier = step.identifier;
    ad_->tracking = step.tracking;
    expireCache();
    EXPECT_EQ(identity_->appInstanceID(), first);
    EXPECT_EQ(identity_->hashedIDFA(), analytics::apm_MD5String(idA));
    EXPECT_EQ(identity_->resettableDeviceID(), idA);
    EXPECT_EQ(identity_->limitedAdTracking(), !step.tracking);
  }

  // A different identifier renews the ID.
  const std::string idB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  ad_->identifier = idB;
  // Only a changed identifier renews: the new ID and the new identifier's hash both replace what
  // the configuration held.
  expireCache();
  const auto renewed = identity_->appInstanceID();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(config_->appInstanceID(), renewed);
  EXPECT_EQ(config_->hashedIDFA(), analytics::apm_MD5String(idB));

  // A new identity over the same configuration keeps what was persisted.
  auto again = APMIdentity::initWithPersistedConfig(config_.get());
  // The renewal is persisted, not only cached in the first identity object.
  EXPECT_EQ(again->appInstanceID(), renewed);
}

// Readers that all found the identifiers due for a refresh and all asked the
// manager before any of them stored anything: one new ID per renewal, and
// every reader is handed the one kept.
TEST_F(AnalyticsIdentityTest, RacingReadersAfterARenewalAreHandedTheOneIDKept) {
  start({}, std::nullopt, [this] { registerAdManager(); });
  constexpr int kReaders = 4;
  constexpr int kRounds = 20;
  int renewal = 0;
  struct Case {
    const char* name;
    std::function<void()> renew;
  };
  // Two ways to make the next read renew: clearing the persisted values, or a fresh identifier
  // plus a clock jump.
  const Case cases[] = {
      {"reset of the persisted values", [&] { config_->clearValues(); }},
      {"a new advertising identifier",
       [&] {
         char text[40];
         // Each renewal gets a distinct identifier, because the counter is printed as twelve
         // zero-padded digits: the first call writes AAAAAAAA-BBBB-CCCC-DDDD-000000000001, the
         // second ends in 000000000002.
         std::snprintf(text, sizeof text, "AAAAAAAA-BBBB-CCCC-DDDD-%012d", ++renewal);
         ad_->identifier = text;
         expireCache();
       }},
  };
  for (const Case& c : cases) {
    // The first identifier ever seen keeps the ID; the cases' renewals follow.
    ad_->identifier = "AAAAAAAA-BBBB-CCCC-DDDD-000000000000";
    expireCache();
    ASSERT_TRUE(identity_->appInstanceID());
    for (int round = 0; round < kRounds; ++round) {
      const auto before = config_->appInstanceID();
      ASSERT_TRUE(before);
      c.renew();
      // Armed for all four readers: none gets an identifier until all four are inside the manager
      // call, so each has already passed its check before any of them stores.
      ad_->arm(kReaders);
      std::vector<std::optional<std::string>> handed(kReaders);
      {
        // A latch of one releases all readers together once every thread exists.
        std::latch go(1);
        std::vector<std::jthread> readers;
        for (int i = 0; i < kReaders; ++i) {
          readers.emplace_back([&, i] {
            go.wait();
            handed[i] = identity_->appInstanceID();
          });
        }
        // Leaving the block joins every jthread, so handed is complete when it is read below.
        go.count_down();
      }
      // Disarmed before any further read, which would otherwise wait for readers that never come.
      ad_->disarm();
      const auto kept = config_->appInstanceID();
      ASSERT_TRUE(kept) << c.name << ", round " << round;
      EXPECT_NE(kept, before) << c.name << ", round " << round;
      // Every reader is handed the ID that ended up persisted, never one that another reader's
      // store replaced.
      for (int i = 0; i < kReaders; ++i) EXPECT_EQ(handed[i], kept) << c.name << ", round " << round << ", reader " << i;
      EXPECT_EQ(identity_->appInstanceID(), kept) << c.name << ", round " << round;
    }
  }
}

TEST_F(AnalyticsIdentityTest, RefreshIsCachedUnlessTheLastRefreshLiesInTheFuture) {
  start({}, std::nullopt, [this] { registerAdManager(); });
  const double cacheTime = analytics::APMMeasurement::remoteConfig()->adIDCacheTime();
  // The 500 ms step below stays inside the cache only if the cache time exceeds half a second.
  ASSERT_GT(cacheTime, 0.5);
  // Records a refresh now, so the read half a second later is served from the cache and not from
  // the manager.
  identity_->updateIdentifiers();
  const std::string idA = "11111111-2222-3333-4444-555555555555";
  ad_->identifier = idA;
  clock_->advance(std::chrono::milliseconds(500));
  EXPECT_EQ(identity_->resettableDeviceID(), std::nullopt) << "within the cache time the manager is not asked";

  // The wall clock set back: the last refresh lies in the future.
  clock_ = ManualClock::install(ManualClock::kDefaultStartSince1970 - 100);
  // Reinstalling the clock earlier than the default start puts the recorded refresh ahead of now.
  // A refresh time ahead of now does not count as cached, so the manager is asked and the new
  // identifier shows up.
  EXPECT_EQ(identity_->resettableDeviceID(), idA);
}

TEST_F(AnalyticsIdentityTest, VendorIdentifierOnlyWithoutAdvertisingIdentifierAndWhenAllowed) {
  struct Case {
    const char* name;
    bool adIdentifier;
    std::optional<fd::Value> infoNumber;
    bool expected;
  };
  // The remote setting defaults to allowed; the Info.plist number decides when present.
  const bool settingDefault = analytics::APMMeasurement::remoteConfig()->isIdentifierForVendorCollectionEnabled();
  // A present ad identifier wins over the Info number 1, and a string value counts the same as no
  // key.
  const std::vector<Case> cases = {
      {"ad identifier present", true, fd::Value(1), false},
      {"info number 0", false, fd::Value(0), false},
      {"info number true", false, fd::Value(true), true},
      {"info string ignored", false, fd::Value("0"), settingDefault},
      {"no info key", false, std::nullopt, settingDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runtime scope, opened before start so the case's registered classes
    // end with it.
    rt::Runtime::Scope scope;
    // Set before start, because the manager class registered in start reads ad_ through the
    // pointer it copied at that moment.
    if (c.adIdentifier) ad_->identifier = "11111111-2222-3333-4444-555555555555";
    fd::Dict info;
    if (c.infoNumber) info.set("DOZADA_ANALYTICS_IDFV_COLLECTION_ENABLED", *c.infoNumber);
    start(std::move(info), std::nullopt, [this] { registerAdManager(); });
    const auto vendor = identity_->identifierForVendor();
    if (c.expected) {
      EXPECT_EQ(vendor, platform::ui::Device::current().identifier_for_vendor().string());
    } else {
      EXPECT_EQ(vendor, std::nullopt);
    }
    // release() runs before the case's scope closes, and a new AdState makes the next case start
    // from the initial identifier.
    release();
    ad_ = std::make_shared<AdState>();
  }
}

TEST_F(AnalyticsIdentityTest, VendorIdentifierFromAPoolThreadWhileMainWaits) {
  // With no ad manager class there is no ad identifier, and the Info number turns collection on.
  start({{"DOZADA_ANALYTICS_IDFV_COLLECTION_ENABLED", fd::Value(true)}});
  std::promise<std::optional<std::string>> answer;
  auto future = answer.get_future();
  // The lookup runs on a pool thread; an answer inside the wait shows it completes without the
  // main thread running its loop.
  platform::dispatch::Queue::global().async([&] { answer.set_value(identity_->identifierForVendor()); });
  // Main blocks on the pool thread without running its run loop.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), platform::ui::Device::current().identifier_for_vendor().string());
}

TEST_F(AnalyticsIdentityTest, VersionFieldsFromBundleVersion) {
  struct Case {
    const char* version;
    std::optional<std::int32_t> major, minor, release;
    int warnings;
  };
  // Worked cases: 1.2.3 gives all three fields; 4 gives only the major; 2.0b5 gives 2 and 5 with
  // one 20002 warning; 1..2 skips the empty part without a warning; x gives major 0 with a
  // warning.
  const std::vector<Case> cases = {
      {"1.2.3", 1, 2, 3, 0},
      {"4", 4, std::nullopt, std::nullopt, 0},
      {"2.0b5", 2, 5, std::nullopt, 1},
      {"1..2", 1, 2, std::nullopt, 0},
      {"x", 0, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    start({{"CFBundleVersion", fd::Value(c.version)}, {"CFBundleShortVersionString", fd::Value("7.1")}});
    analytics_test::MonitorRecorder recorder;
    EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric(c.version).size(),
              static_cast<std::size_t>(c.major.has_value() + c.minor.has_value() + c.release.has_value()));
    const auto codes = recorder.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 20002), c.warnings);
    EXPECT_EQ(identity_->appVersionMajor(), c.major);
    EXPECT_EQ(identity_->appVersionMinor(), c.minor);
    EXPECT_EQ(identity_->appVersionRelease(), c.release);
    // appVersion comes from the short version string 7.1, never from CFBundleVersion.
    EXPECT_EQ(identity_->appVersion(), "7.1");
    EXPECT_EQ(identity_->appID(), platform::testing::TempDevice::bundle_identifier);
    // Released in each round so the next start can build a new device and identity.
    release();
  }
  // The library version is a fixed number, the same one the shared identifiers give below as the
  // string 50300.
  EXPECT_EQ(APMIdentity::durArudirovizoLibraryVersion(), 50300);
}

TEST_F(AnalyticsIdentityTest, AppIDsFromServiceFileAndSetters) {
  // The recorder is created before start, so codes logged while the identity reads the service
  // file are counted too.
  analytics_test::MonitorRecorder recorder;
  start({}, fd::Dict{{"DOZADA_APP_ID", fd::Value("1:ruv")}, {"VEZAZ_APP_ID", fd::Value(7)}});
  EXPECT_EQ(identity_->appIDFromRUV(), "1:ruv");
  EXPECT_EQ(identity_->appIDFromVeZaz(), std::nullopt) << "only strings count";
  // The setter's first non-empty value replaces what the service file held; later ones are ignored.
  identity_->setAppIDFromRUV("");
  EXPECT_EQ(identity_->appIDFromRUV(), "1:ruv");
  identity_->setAppIDFromRUV("2:other");
  EXPECT_EQ(identity_->appIDFromRUV(), "2:other");
  identity_->setAppIDFromRUV("3:third");
  EXPECT_EQ(identity_->appIDFromRUV(), "2:other");

  // The second identifier takes the first non-empty value and keeps it against later calls.
  identity_->setAppIDFromVeZaz("");
  identity_->setAppIDFromVeZaz("vz-first");
  identity_->setAppIDFromVeZaz("vz-second");
  EXPECT_EQ(identity_->appIDFromVeZaz(), "vz-first");
  const auto codes = recorder.codes();
  // Across the service file read and the setter calls, codes 20007 and 20005 each appear exactly
  // once.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 20007), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 20005), 1);
}

TEST_F(AnalyticsIdentityTest, MissingOrNonDictionaryServiceFileAndTheFacadeWarning) {
  struct Case {
    const char* name;
    std::optional<fd::Dict> service;
    bool facade;
    bool warning;
  };
  // The facade warning 20006 needs the DAVIdovivove class to be registered and no non-empty
  // DOZADA_APP_ID in the service file.
  const std::vector<Case> cases = {
      {"no file, no facade", std::nullopt, false, false},
      {"no file, facade", std::nullopt, true, true},
      {"empty app ID, facade", fd::Dict{{"DOZADA_APP_ID", fd::Value("")}}, true, true},
      {"app ID, facade", fd::Dict{{"DOZADA_APP_ID", fd::Value("1:ruv")}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime::Scope scope;
    analytics_test::MonitorRecorder recorder;
    start({}, c.service, [&c] {
      // Registered after the boot inside start, where the identity made next can see the class.
      if (c.facade) rt::ClassBuilder<IdentityFakeInstanceID>("DAVIdovivove", "NSObject").define();
    });
    const auto codes = recorder.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 20006), c.warning ? 1 : 0);
    if (c.warning) {
      for (const auto& call : recorder.calls()) {
        if (call.code == 20006) {
          EXPECT_NE(call.message->find("https://example.com/"), std::string::npos);
        }
      }
    }
    release();
  }
  // A property list that is not a dictionary leaves both IDs nil.
  start({}, std::nullopt);
  // Written after start, so only objects made from here on read the array-rooted file.
  ASSERT_TRUE(fd::plist::write_file_atomically(fd::Value(fd::Array{fd::Value("1:ruv")}),
                                               device_->bundle() / "VuzoraZedudid-Udor.plist"));
  EXPECT_EQ(analytics::APMInfoPlistFileUtil::dictionaryFromDozadaServiceInfoPlist(), std::nullopt);
  auto identity = APMIdentity::initWithPersistedConfig(config_.get());
  EXPECT_EQ(identity->appIDFromRUV(), std::nullopt);
  EXPECT_EQ(identity->appIDFromVeZaz(), std::nullopt);

  analytics_test::MonitorRecorder recorder;
  // Without a configuration no identity is made, and exactly one code, 20004, is logged.
  EXPECT_EQ(APMIdentity::initWithPersistedConfig(nullptr), nullptr);
  EXPECT_EQ(recorder.codes(), std::vector<std::int64_t>{20004});
}

TEST_F(AnalyticsIdentityTest, InstanceIdentityLookup) {
  struct Case {
    const char* name;
    bool registered;
    std::optional<std::string> id;
    std::optional<std::string> expected;
    std::vector<std::int64_t> codes;
  };
  // No class gives no ID and no log; an Expected holding an error gives no ID and logs 20001 once.
  const std::vector<Case> cases = {
      {"no class", false, std::nullopt, std::nullopt, {}},
      {"identity", true, "instance-1", "instance-1", {}},
      {"error", true, std::nullopt, std::nullopt, {20001}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's class lives only in its own scope, so the first case sees no FIRInstanceID
    // class.
    rt::Runtime::Scope scope;
    if (c.registered) {
      rt::ClassBuilder<IdentityFakeInstanceID>("FIRInstanceID", "NSObject")
          .class_method(instance_id_sel::instanceID,
                        [](rt::Class& cls) -> rt::Id { return std::make_shared<IdentityFakeInstanceID>(cls); })
          .method(instance_id_sel::appInstanceID,
                  [id = c.id](IdentityFakeInstanceID&) -> fd::Expected<std::string> {
                    if (id) return *id;
                    return fd::Error("com.example.instanceid", 0);
                  })
          .define();
    }
    analytics_test::MonitorRecorder recorder;
    EXPECT_EQ(identity_->davidizeInstanceID(), c.expected);
    EXPECT_EQ(recorder.codes(), c.codes);
  }
}

// The only test that makes the shared identity: it lives for the process.
TEST_F(AnalyticsIdentityTest, IdentifiersFromTheSharedIdentity) {
  // The service file holds only VEZAZ_APP_ID, so dozadaAppID starts out absent.
  start({}, fd::Dict{{"VEZAZ_APP_ID", fd::Value("1:vezaz")}});
  auto& identifiers = APMIdentifiers::sharedInstance();
  analytics_test::MonitorRecorder recorder;
  EXPECT_EQ(identifiers.dozadaAppID(), std::nullopt);
  EXPECT_EQ(identifiers.analyticsAppID(), "1:vezaz");
  // analyticsAppID falls back to the VEZAZ ID, and that fallback is logged once as 37001.
  EXPECT_EQ(recorder.codes(), std::vector<std::int64_t>{37001});
  APMIdentity* shared = APMIdentity::sharedInstance();
  ASSERT_NE(shared, nullptr);
  // The RUV ID set on the shared identity is seen at once through the shared identifiers, and
  // analyticsAppID then prefers it.
  shared->setAppIDFromRUV("1:ruv");
  EXPECT_EQ(identifiers.dozadaAppID(), "1:ruv");
  EXPECT_EQ(identifiers.analyticsAppID(), "1:ruv");
  EXPECT_EQ(identifiers.appInstanceID(), shared->appInstanceID());
  EXPECT_TRUE(identifiers.appInstanceID());

  // Each adEventID call returns the next number as decimal text, one more than the last.
  const long long first = std::stoll(identifiers.adEventID());
  EXPECT_EQ(std::stoll(identifiers.adEventID()), first + 1);
  EXPECT_EQ(std::stoll(identifiers.adEventID()), first + 2);
  EXPECT_EQ(identifiers.libraryVersion(), "50300");

  // The origin is the remote configuration's origin source.
  recorder.clear();
  // setOrigin writes the origin that APMCurrentOrigin reads. An empty origin is refused, keeping
  // am, and logs 37004 once.
  identifiers.setOrigin("am");
  EXPECT_EQ(analytics::APMCurrentOrigin(), "am");
  identifiers.setOrigin("");
  EXPECT_EQ(identifiers.origin(), "am");
  EXPECT_EQ(recorder.codes(), std::vector<std::int64_t>{37004});
}

}  // namespace
