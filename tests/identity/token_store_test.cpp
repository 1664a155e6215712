// Cached token records: freshness, keyed coding and the keychain store.
#include "core/app/options.h"
#include "core/user_defaults/user_defaults.h"
#include "identity/token_info.h"
#include "identity/utilities.h"
#include "platform/testing/manual_clock.h"
#include "tests/identity/support.h"

namespace identity_test {
namespace {

using namespace identity;
namespace fd = platform::foundation;

// Fixture for the token store tests. It boots the harness and pins the process clock at 1600000000
// s. It also stores the locale "en-US", which is the harness's preferred locale, so a record from
// info() is fresh unless a test changes something.
class IdentityTokenStoreTest : public IdentityHarnessTest {
 protected:
  // boot() runs first because the app ID is read from the booted default options. The clock is
  // installed before any record takes a cache time from it.
  void SetUp() override {
    boot();
    clock_ = platform::testing::ManualClock::install(1600000000.0);
    appID_ = core::FIROptions::defaultOptions()->dozadaAppID().value();
    core::GULUserDefaults::standardUserDefaults().setObject(fd::Value("en-US"), kFIRInstanceIDUserDefaultsKeyLocale);
  }
  // Builds a record for entity "1234" with token "tok", app version "1.0" and the current app ID.
  // Its cache time is 10 s before the pinned clock, well inside the freshness window. The scope
  // defaults to "*".
  FIRInstanceIDTokenInfoRef info(std::string scope = "*") const {
    auto record = FIRInstanceIDTokenInfo::initWithAuthorizedEntity("1234", std::move(scope), "tok", "1.0", appID_);
    record->setCacheTime(fd::Date{1600000000.0 - 10});
    return record;
  }
  // Kept so tests can move the pinned time forward, as the round-trip test does with advance().
  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::string appID_;
};

// Each case starts from a new fresh record and the "en-US" locale. It applies one change, then
// checks isFresh and, where a code is given, the log line that explains the stale result.
TEST_F(IdentityTokenStoreTest, FreshnessTable) {
  struct Case {
    const char* name;
    std::function<void(FIRInstanceIDTokenInfoRef&)> change;
    bool fresh;
    long code;  // the log line that explains a stale record, 0 for none
  };
  // A local copy, so the case lambdas can capture it by reference without capturing the fixture.
  const std::string appID = appID_;
  // The two age cases bracket the limit. With the clock at 1600000000, an age of 604799 s is fresh
  // and 604800 s is stale, so the limit is strict.
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, true, 0},
      {"app version changed",
       [&](auto& r) { r = FIRInstanceIDTokenInfo::initWithAuthorizedEntity("1234", "*", "tok", "0.9", appID); }, false,
       14004},
      {"app version missing",
       [&](auto& r) { r = FIRInstanceIDTokenInfo::initWithAuthorizedEntity("1234", "*", "tok", std::nullopt, appID); },
       false, 14004},
      {"app ID missing",
       [](auto& r) { r = FIRInstanceIDTokenInfo::initWithAuthorizedEntity("1234", "*", "tok", "1.0", std::nullopt); },
       false, 22001},
      {"app ID changed",
       [](auto& r) { r = FIRInstanceIDTokenInfo::initWithAuthorizedEntity("1234", "*", "tok", "1.0", "1:9:ios:0"); },
       false, 22001},
      {"locale changed",
       [](auto&) { core::GULUserDefaults::standardUserDefaults().setObject(fd::Value("de"), kFIRInstanceIDUserDefaultsKeyLocale); },
       false, 22002},
      {"locale absent",
       [](auto&) { core::GULUserDefaults::standardUserDefaults().setObject(std::nullopt, kFIRInstanceIDUserDefaultsKeyLocale); },
       false, 22002},
      {"604799 s old", [](auto& r) { r->setCacheTime(fd::Date{1600000000.0 - 604799}); }, true, 0},
      {"604800 s old", [](auto& r) { r->setCacheTime(fd::Date{1600000000.0 - 604800}); }, false, 0},
      {"no cache time", [](auto& r) { r->setCacheTime(std::nullopt); }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset on every pass, because the two locale cases overwrite or clear the stored value.
    core::GULUserDefaults::standardUserDefaults().setObject(fd::Value("en-US"), kFIRInstanceIDUserDefaultsKeyLocale);
    auto record = info();
    // Cases that swap in a new record lose the 10 s-old cache time. It is put back below so that
    // only the field under test differs.
    const auto cacheTime = record->cacheTime();
    c.change(record);
    // The "no cache time" case is left out of the restore, because clearing the time is the point
    // of that case.
    if (!record->cacheTime() && std::string(c.name) != "no cache time") record->setCacheTime(cacheTime);
    // Cleared so that the code check below sees only lines written by this isFresh call.
    log_.clear();
    EXPECT_EQ(record->isFresh(), c.fresh);
    // A zero code means only the freshness result is checked.
    if (c.code) {
      EXPECT_TRUE(log_.has(c.code));
    }
  }
  // isFresh stores no locale.
  core::GULUserDefaults::standardUserDefaults().setObject(std::nullopt, kFIRInstanceIDUserDefaultsKeyLocale);
  // With no stored locale the record is stale. The next line shows isFresh did not write the
  // locale back.
  EXPECT_FALSE(info()->isFresh());
  EXPECT_FALSE(core::GULUserDefaults::standardUserDefaults().objectForKey(kFIRInstanceIDUserDefaultsKeyLocale));
}

// Saving a record that has no cache time stamps it with the clock, here 1600000000 + 5. Every
// field, including the push token info, comes back from a read, and the read record is fresh.
TEST_F(IdentityTokenStoreTest, RecordsRoundTripThroughTheKeychain) {
  auto store = FIRInstanceIDTokenStore::defaultStore();
  auto record = info("fcm");
  record->setAPNSInfo(std::make_shared<FIRInstanceIDAPNSInfo>(fd::Bytes{0xde, 0xad}, true));
  // Cleared so the save has to supply the time itself.
  record->setCacheTime(std::nullopt);
  clock_->advance(std::chrono::seconds(5));
  // A null error pointer is accepted; success is reported by the return value.
  ASSERT_TRUE(store->saveTokenInfo(*record, nullptr));
  EXPECT_EQ(record->cacheTime(), fd::Date{1600000005.0});
  // The save writes log code 15007.
  EXPECT_TRUE(log_.has(15007));

  auto read = store->tokenInfoWithAuthorizedEntity("1234", "fcm");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token(), "tok");
  EXPECT_EQ(read->appVersion(), std::optional<std::string>("1.0"));
  EXPECT_EQ(read->davidizeAppID(), std::optional<std::string>(appID_));
  ASSERT_TRUE(read->APNSInfo());
  EXPECT_TRUE(read->APNSInfo()->isEqualToAPNSInfo(record->APNSInfo().get()));
  // The read record carries the stamped time, not the 10 s-old time info() gave.
  EXPECT_EQ(read->cacheTime(), fd::Date{1600000005.0});
  EXPECT_TRUE(read->isFresh());

  // The item: service "<entity>:<scope>", account the bundle identifier.
  const auto item = store->keychain()->itemForService("1234:fcm", "org.example.intranet", nullptr);
  ASSERT_TRUE(item);
  EXPECT_EQ(FIRInstanceIDTokenStore::serviceKeyForAuthorizedEntity("a", "b"), "a:b");
  // A scope that was never saved under this entity reads back as null, not as the "fcm" record.
  EXPECT_EQ(store->tokenInfoWithAuthorizedEntity("1234", "other"), nullptr);
}

// Decoding rules. Push token data that does not decode drops only that field. A wrong type in any
// listed key rejects the whole record, and so does a missing authorized_entity. app_version and
// cache_time may be absent.
TEST_F(IdentityTokenStoreTest, DecodeRules) {
  // Every case copies this encoding, so no case's edit leaks into the next.
  auto base = info()->encodeWithCoder();
  // Undecodable push token data: the record without it.
  auto badAPNS = base;
  badAPNS.fields.set("apns_info", fd::Value(fd::Bytes{1, 2, 3}));
  // The record still decodes with its other fields, and log code 22000 is written.
  auto decoded = FIRInstanceIDTokenInfo::initWithCoder(badAPNS);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->APNSInfo(), nullptr);
  EXPECT_TRUE(log_.has(22000));

  struct Case {
    const char* key;
    fd::Value value;
  };
  // "apns_info" as text is rejected outright, unlike the undecodable bytes above, which only drop
  // the field.
  for (const auto& c : std::vector<Case>{{"apns_info", "text"},
                                         {"token", 5},
                                         {"scope", fd::Bytes{1}},
                                         {"app_version", 3},
                                         {"davidize_app_id", fd::Dict{}},
                                         {"cache_time", "yesterday"}}) {
    auto broken = base;
    broken.fields.set(c.key, c.value);
    EXPECT_EQ(FIRInstanceIDTokenInfo::initWithCoder(broken), nullptr) << c.key;
  }
  auto missing = base;
  missing.fields.erase("authorized_entity");
  EXPECT_EQ(FIRInstanceIDTokenInfo::initWithCoder(missing), nullptr);
  auto optional = base;
  optional.fields.erase("app_version");
  optional.fields.erase("cache_time");
  auto partial = FIRInstanceIDTokenInfo::initWithCoder(optional);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->appVersion());
  EXPECT_FALSE(partial->cacheTime());
  // Bytes that are not an archive give null rather than a partial record.
  EXPECT_EQ(FIRInstanceIDTokenInfo::unarchive(fd::to_bytes("not an archive")), nullptr);
}

// Two scopes of one entity are stored as separate items. A bad item is skipped when listing.
// Removing a pair leaves the other scope in place, and removing all empties the store.
TEST_F(IdentityTokenStoreTest, ScopesAreSeparateItemsAndRemovalIsPerPairOrAll) {
  auto store = FIRInstanceIDTokenStore::defaultStore();
  ASSERT_TRUE(store->saveTokenInfo(*info("a"), nullptr));
  ASSERT_TRUE(store->saveTokenInfo(*info("b"), nullptr));
  // A bad item of this app is skipped by the listing.
  ASSERT_TRUE(store->keychain()->setData(fd::to_bytes("junk"), "1234:junk", std::nullopt, "org.example.intranet", nullptr));
  // Only the two real records are listed; the junk item is not counted.
  EXPECT_EQ(store->cachedTokenInfos().size(), 2u);
  EXPECT_EQ(store->tokenInfoWithAuthorizedEntity("1234", "junk"), nullptr);

  ASSERT_TRUE(store->removeTokenWithAuthorizedEntity("1234", "a", nullptr));
  EXPECT_TRUE(log_.has(15009));
  EXPECT_EQ(store->tokenInfoWithAuthorizedEntity("1234", "a"), nullptr);
  ASSERT_TRUE(store->tokenInfoWithAuthorizedEntity("1234", "b"));
  // Removing a pair that is already gone still reports success.
  EXPECT_TRUE(store->removeTokenWithAuthorizedEntity("1234", "a", nullptr));

  ASSERT_TRUE(store->removeAllTokensWithError(nullptr));
  EXPECT_TRUE(log_.has(15013));
  EXPECT_TRUE(store->cachedTokenInfos().empty());
  // The raw keychain query is checked too, not only the store's decoded listing.
  EXPECT_TRUE(store->keychain()->itemsMatchingService("*", "*", nullptr).empty());
}

}  // namespace
}  // namespace identity_test
