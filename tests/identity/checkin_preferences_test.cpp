// The checkin record: its two stored forms and the validity rule.
#include "core/user_defaults/user_defaults.h"
#include "identity/checkin_preferences.h"
#include "identity/utilities.h"
#include "platform/testing/manual_clock.h"
#include "tests/identity/support.h"

namespace identity_test {
namespace {

using namespace identity;
namespace fd = platform::foundation;

TEST(IdentityCheckinPreferences, KeychainContentForms) {
  FIRInstanceIDCheckinPreferences record("123", "456");
  // The keychain form is the device ID and the secret joined by a single "|". An empty device ID
  // gives no content.
  EXPECT_EQ(record.checkinKeychainContent(), std::optional<std::string>("123|456"));
  EXPECT_EQ(FIRInstanceIDCheckinPreferences("", "456").checkinKeychainContent(), std::nullopt);

  struct Case {
    std::string text;
    bool record;
  };
  // Parsing accepts exactly two non-empty parts around one "|". A missing part, a third part, no
  // separator or empty text gives no record.
  for (const auto& c : std::vector<Case>{{"1|2", true}, {"1|", false}, {"|2", false}, {"1|2|3", false}, {"12", false},
                                         {"", false}}) {
    EXPECT_EQ(FIRInstanceIDCheckinPreferences::preferencesFromKeychainContents(c.text) != nullptr, c.record) << c.text;
  }
  auto parsed = FIRInstanceIDCheckinPreferences::preferencesFromKeychainContents("9223372036854775807|77");
  EXPECT_EQ(parsed->deviceID(), "9223372036854775807");
  EXPECT_EQ(parsed->secretToken(), "77");
  EXPECT_EQ(FIRInstanceIDCheckinPreferences::checkinKeychainContent("1|2", 2), std::nullopt);
}

TEST(IdentityCheckinPreferences, PlistContentsRoundTripAndReset) {
  FIRInstanceIDCheckinPreferences empty("1", "2");
  const fd::Dict blank = empty.checkinPlistContents();
  // A record with no plist data still writes five keys. Text fields hold empty strings and the
  // services field holds an empty dict.
  EXPECT_EQ(blank.size(), 5u);
  EXPECT_EQ(blank.get(kFIRInstanceIDDigestStringKey), fd::Value(""));
  EXPECT_EQ(blank.get(kFIRInstanceIDGServicesDictionaryKey), fd::Value(fd::Dict{}));

  FIRInstanceIDCheckinPreferences record("1", "2");
  // Only the known keys are taken, so "other" is dropped. 2^53 + 1 as the timestamp shows the
  // value survives the round trip exactly, which a double could not hold.
  record.updateWithCheckinPlistContents({{std::string(kFIRInstanceIDDigestStringKey), "dg"},
                                         {std::string(kFIRInstanceIDVersionInfoStringKey), "vi"},
                                         {std::string(kFIRInstanceIDDeviceDataVersionKey), "dd"},
                                         {std::string(kFIRInstanceIDLastCheckinTimeKey), 9007199254740993LL},
                                         {std::string(kFIRInstanceIDGServicesDictionaryKey), fd::Dict{{"k", "v"}}},
                                         {"other", "ignored"}});
  FIRInstanceIDCheckinPreferences copy("1", "2");
  copy.updateWithCheckinPlistContents(record.checkinPlistContents());
  EXPECT_EQ(copy.checkinPlistContents(), record.checkinPlistContents());
  EXPECT_EQ(copy.lastCheckinTimestampMillis(), 9007199254740993LL);
  EXPECT_EQ(copy.gServicesData(), (fd::Dict{{"k", "v"}}));

  // Wrong-typed values read as empty.
  copy.updateWithCheckinPlistContents({{std::string(kFIRInstanceIDDigestStringKey), 5},
                                       {std::string(kFIRInstanceIDGServicesDictionaryKey), "x"}});
  EXPECT_EQ(copy.digest(), "");
  EXPECT_TRUE(copy.gServicesData().empty());

  // reset clears the credentials along with every plist field and the timestamp.
  record.reset();
  EXPECT_FALSE(record.hasCheckinInfo());
  EXPECT_EQ(record.digest(), "");
  EXPECT_EQ(record.lastCheckinTimestampMillis(), 0);
  EXPECT_TRUE(record.gServicesData().empty());
}

class IdentityCheckinValidityTest : public IdentityHarnessTest {};

// The preferred locale is assumed to be en-US, as the stored value below shows. The clock is fixed
// so that elapsed time is exact.
TEST_F(IdentityCheckinValidityTest, FirstCallStoresTheLocaleThenAgeAndLocaleDecide) {
  boot();
  auto clock = platform::testing::ManualClock::install(1600000000.0);
  auto& defaults = core::GULUserDefaults::standardUserDefaults();
  FIRInstanceIDCheckinPreferences old("1", "2");
  old.setLastCheckinTimestampMillis(0);
  // First call after install: valid whatever the age, and the locale is stored.
  EXPECT_TRUE(old.hasValidCheckinInfo());
  EXPECT_EQ(defaults.objectForKey(kFIRInstanceIDUserDefaultsKeyLocale), fd::Value("en-US"));
  // Once the locale is stored, age decides, and a timestamp of 0 is far too old.
  EXPECT_FALSE(old.hasValidCheckinInfo());

  FIRInstanceIDCheckinPreferences fresh("1", "2");
  // 604799000 ms is 1 s short of seven days and still valid. 604800000 ms, exactly seven days, is
  // not, so the limit is strictly under seven days.
  fresh.setLastCheckinTimestampMillis(FIRInstanceIDNowMillis() - 604799000);
  EXPECT_TRUE(fresh.hasValidCheckinInfo());
  fresh.setLastCheckinTimestampMillis(FIRInstanceIDNowMillis() - 604800000);
  EXPECT_FALSE(fresh.hasValidCheckinInfo());

  // A changed locale makes it invalid once and stores the new locale.
  fresh.setLastCheckinTimestampMillis(FIRInstanceIDNowMillis());
  defaults.setObject(fd::Value("fr-FR"), kFIRInstanceIDUserDefaultsKeyLocale);
  // The stored fr-FR differs from the current locale. That makes the record invalid for this one
  // call, which overwrites the stored value, so the next call passes on age.
  EXPECT_FALSE(fresh.hasValidCheckinInfo());
  EXPECT_EQ(defaults.objectForKey(kFIRInstanceIDUserDefaultsKeyLocale), fd::Value("en-US"));
  EXPECT_TRUE(fresh.hasValidCheckinInfo());

  // Without credentials nothing is valid, and no locale is stored.
  defaults.setObject(std::nullopt, kFIRInstanceIDUserDefaultsKeyLocale);
  FIRInstanceIDCheckinPreferences none("", "");
  EXPECT_FALSE(none.hasValidCheckinInfo());
}

}  // namespace
}  // namespace identity_test
