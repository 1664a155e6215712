// The kit host's identifiers: install identifier on the first run, the
// execution identifier, and the install identifier regeneration through the
// advertising-identifier service.
#include <gtest/gtest.h>

#include <regex>

#include "kits/host/host_identifiers.h"
#include "kits/host/user_defaults.h"
#include "platform/foundation/plist.h"
#include "platform/os/preferences.h"
#include "platform/foundation/uuid.h"
#include "platform/os/advertising_id.h"
#include "tests/kits/host/host_fixture.h"

namespace kits::test {
namespace {

namespace ad_sel = platform::os::ad_sel;

class IdentifiersAdManager : public rt::Object {
 public:
  using rt::Object::Object;
};

// "ASIdentifierManager" with a tracking switch and an identifier (none: the
// selector is missing).
void defineAdManager(bool tracking, std::optional<std::string> identifier) {
  // sharedManager must return the instance created after define, so the lambda captures this
  // pointer, which is filled once that instance exists.
  auto shared = std::make_shared<rt::Id>();
  rt::ClassBuilder<IdentifiersAdManager> builder("ASIdentifierManager", "NSObject");
  builder.class_method(ad_sel::sharedManager, [shared](rt::Class&) -> rt::Id { return *shared; });
  builder.method(ad_sel::advertisingTrackingEnabled, [tracking](IdentifiersAdManager&) { return tracking; });
  // Without an identifier, the class lacks the advertisingIdentifier selector altogether.
  if (identifier) {
    builder.method(ad_sel::advertisingIdentifier,
                   [id = *identifier](IdentifiersAdManager&) { return *fnd::Uuid::parse(id); });
  }
  *shared = builder.define().create();
}

using KitsHostIdentifiers = KitsHostFixture;

TEST_F(KitsHostIdentifiers, TheFirstRunMakesAnUpperCaseInstallIDAndANewExecutionIDEachRun) {
  boot();
  auto host = Divivi::sharedSDK();
  EXPECT_TRUE(host->isFirstInstall());
  // The install ID is upper-case UUID text; the execution identifier is 32 lower-case hex digits
  // with no dashes.
  EXPECT_TRUE(std::regex_match(host->installID(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << host->installID();
  EXPECT_TRUE(std::regex_match(host->executionIdentifier(), std::regex("[0-9a-f]{32}"))) << host->executionIdentifier();
  // The ID is kept both in the identifier store and in the defaults file.
  EXPECT_EQ(HostIdentifierStore::shared().string("com.divavozovid.iuuid"), host->installID());
  auto file = fnd::plist::read_file(CLSUserDefaults::standardUserDefaults().fileURL());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["com.divavozovid.iuuid"], fnd::Value(host->installID()));
}

TEST_F(KitsHostIdentifiers, AnIdentifierInThePlatformDefaultsMovesIntoTheDefaultsFile) {
  boot();
  const std::string kKept = "0A0B0C0D-0000-4000-8000-0A0B0C0D0E0F";
  // The value is set before the host exists, so the host's first start finds it.
  platform::os::UserDefaults::standard().set("com.divavozovid.iuuid", fnd::Value(kKept));
  auto host = Divivi::sharedSDK();
  EXPECT_FALSE(host->isFirstInstall());
  EXPECT_EQ(host->installID(), kKept);
  // The value is moved, not copied: the platform defaults lose the key.
  EXPECT_EQ(platform::os::UserDefaults::standard().object("com.divavozovid.iuuid"), std::nullopt);
  auto file = fnd::plist::read_file(CLSUserDefaults::standardUserDefaults().fileURL());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["com.divavozovid.iuuid"], fnd::Value(kKept));
}

TEST_F(KitsHostIdentifiers, ASecondRunKeepsTheInstallIDAndIsNoFirstInstall) {
  boot();
  const std::string first = Divivi::sharedSDK()->installID();
  const std::string execution = Divivi::sharedSDK()->executionIdentifier();
  // A new process on the same device: the host and the store are made anew.
  resetHostForTesting();
  auto host = Divivi::sharedSDK();
  EXPECT_FALSE(host->isFirstInstall());
  EXPECT_EQ(host->installID(), first);
  EXPECT_NE(host->executionIdentifier(), execution);
}

TEST_F(KitsHostIdentifiers, RegenerationTable) {
  const std::string kOld = "11111111-2222-3333-4444-555555555555";
  const std::string kNew = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  const std::string kInstall = "0F0F0F0F-0000-4000-8000-0F0F0F0F0F0F";
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // under "com.divavozovid.install.adid"
    bool tracking;
    std::optional<std::string> identifier;
    bool regenerates;
    std::optional<std::string> storedAfter;
  };
  // A stored advertising identifier that differs from the service's regenerates the install ID,
  // and so does a missing identifier. An empty or absent stored value only records the new
  // identifier. Tracking off changes nothing. When the service gives no identifier, the old stored
  // value stays.
  const std::vector<Case> cases{
      {"same identifier", kOld, true, kOld, false, kOld},
      {"a new identifier", kOld, true, kNew, true, kNew},
      {"an empty stored value never regenerates", "", true, kNew, false, kNew},
      {"nothing stored", std::nullopt, true, kNew, false, kNew},
      {"tracking off: nothing happens", kOld, false, kNew, false, kOld},
      {"no identifier counts as unequal", kOld, true, std::nullopt, true, kOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh runtime scope, so ASIdentifierManager can be defined again with this
    // case's behaviour.
    rt::Runtime::Scope scope;
    resetHostForTesting();
    boot();
    defineAdManager(c.tracking, c.identifier);
    HostIdentifierStore& store = HostIdentifierStore::shared();
    // A stored install ID makes every case a later run rather than a first install.
    store.set_string("com.divavozovid.iuuid", kInstall);
    if (c.stored) store.set_string("com.divavozovid.install.adid", *c.stored);
    auto host = Divivi::sharedSDK();
    EXPECT_FALSE(host->isFirstInstall());
    // Regeneration shows as an install ID different from kInstall.
    EXPECT_EQ(host->installID() != kInstall, c.regenerates);
    EXPECT_EQ(store.string("com.divavozovid.iuuid"), host->installID());
    EXPECT_EQ(store.string("com.divavozovid.install.adid"), c.storedAfter);
    EXPECT_EQ(logged("[Divivi] regenerating install ID"), c.regenerates);
    // The fixture resets only around the whole test, so each case drops its harness and host
    // itself.
    harness_.reset();
    resetHostForTesting();
  }
}

}  // namespace
}  // namespace kits::test
