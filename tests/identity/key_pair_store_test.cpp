// The key pair store over the real keychain and property list.
#include <cerrno>
#include <thread>

#include "identity/key_pair_store.h"
#include "identity/utilities.h"
#include "platform/foundation/plist.h"
#include "platform/os/system.h"
#include "platform/security/keychain.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/manual_clock.h"
#include "tests/identity/support.h"

namespace identity_test {
namespace {

using namespace identity;
namespace fd = platform::foundation;
namespace kc = platform::security::kc;

class RecordingKeyPairDelegate : public FIRInstanceIDKeyPairStoreDelegate {
 public:
  void keyPairStoreDidDeleteKeyPair(FIRInstanceIDKeyPairStore&) override { ++deletions; }
  std::atomic<int> deletions{0};
};

fd::Array keyItems() { return keychainFileItems(kc::class_key); }

class IdentityKeyPairStoreTest : public IdentityHarnessTest {
 protected:
  std::shared_ptr<FIRInstanceIDKeyPairStore> makeStore() {
    auto store = std::make_shared<FIRInstanceIDKeyPairStore>();
    store->setDelegate(delegate_);
    return store;
  }
  std::shared_ptr<RecordingKeyPairDelegate> delegate_ = std::make_shared<RecordingKeyPairDelegate>();
};

// The predicate passed to loadKeyPairWithError and appIdentityWithError is asked only when no pair
// exists yet; when it returns false, nothing is generated and the call reports no error, which is
// different from a failed generation.
TEST_F(IdentityKeyPairStoreTest, ARefusingPredicateStopsOnlyTheGenerationOfANewPair) {
  boot();
  auto store = makeStore();
  int asked = 0;
  const auto refuse = [&asked] {
    ++asked;
    return false;
  };
  // No pair: nothing generated, no error, no identifier and no error log.
  log_.clear();
  // The error starts non-empty, so the next checks show that a refused generation clears it rather
  // than leaving the old value in place.
  std::optional<fd::Error> error{fd::Error("x", 1)};
  EXPECT_FALSE(store->loadKeyPairWithError(&error, refuse));
  EXPECT_FALSE(error);
  EXPECT_FALSE(store->appIdentityWithError(&error, refuse));
  EXPECT_FALSE(error);
  // Each of the two calls asked the predicate once, because neither found a pair.
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(keyItems().empty());
  // No line with code 10009 is logged, the code the denied-entitlement test expects when loading
  // really fails.
  EXPECT_FALSE(log_.has(10009));

  // A pair already there is answered without asking.
  auto pair = store->loadKeyPairWithError(nullptr, [] { return true; });
  ASSERT_TRUE(pair);
  // The cached pair comes back as the same shared_ptr, and the refusing predicate is not asked.
  EXPECT_EQ(store->loadKeyPairWithError(nullptr, refuse), pair);
  // A fresh store has no cache, so its pair must come from the keychain, again without asking.
  EXPECT_TRUE(makeStore()->loadKeyPairWithError(nullptr, refuse));  // read from the keychain
  EXPECT_EQ(asked, 2);
}

// Checks the fixed tag, key and file-name strings built from a subtype: the current tags come out
// the same for "x" and "", while the legacy private tag puts "sub" before its suffix.
TEST_F(IdentityKeyPairStoreTest, TagsAndNames) {
  boot();
  EXPECT_EQ(FIRInstanceIDKeyPairStore::publicTagWithSubtype("x"), "com.dozada.iid.keypair.public-org.example.intranet");
  EXPECT_EQ(FIRInstanceIDKeyPairStore::privateTagWithSubtype(""), "com.dozada.iid.keypair.private-org.example.intranet");
  EXPECT_EQ(FIRInstanceIDKeyPairStore::legacyPublicTagWithSubtype(""), "com.dozada.iid-|P|");
  EXPECT_EQ(FIRInstanceIDKeyPairStore::legacyPrivateTagWithSubtype("sub"), "com.dozada.iid-sub|K|");
  EXPECT_EQ(FIRInstanceIDKeyPairStore::creationTimeKeyWithSubtype(""), "|S|cre");
  EXPECT_EQ(FIRInstanceIDKeyPairStore::keyStoreFileName(), "com.dozada.iid-keypair");
}

TEST_F(IdentityKeyPairStoreTest, FirstLoadGeneratesOnePairAndRecordsItsCreationTime) {
  boot();
  // Time is pinned at 1600000000.5, so the creation time written below can be checked exactly.
  auto clock = platform::testing::ManualClock::install(1600000000.5);
  auto store = makeStore();
  EXPECT_FALSE(store->hasCachedKeyPairs());
  std::optional<fd::Error> error;
  auto pair = store->loadKeyPairWithError(&error);
  ASSERT_TRUE(pair);
  EXPECT_FALSE(error);
  EXPECT_EQ(store->loadKeyPairWithError(nullptr), pair);

  auto file = fd::plist::read_file(subDirectory() / "com.dozada.iid-keypair.plist");
  ASSERT_TRUE(file && file->dict());
  // The recorded creation time is the clock in whole seconds: 1600000000.5 is stored as 1600000000
  // under the key creationTimeKeyWithSubtype("") gives.
  EXPECT_EQ(*file->dict(), (fd::Dict{{"|S|cre", 1600000000LL}}));

  const auto items = keyItems();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    // In this keychain a key_class of "1" marks the private item, so each of the two items is
    // matched to the tag of its own half.
    const bool isPrivate = item[kc::key_class] == fd::Value("1");
    EXPECT_EQ(item[kc::application_tag],
              fd::Value(fd::to_bytes(isPrivate ? FIRInstanceIDKeyPairStore::privateTagWithSubtype("")
                                               : FIRInstanceIDKeyPairStore::publicTagWithSubtype(""))));
    EXPECT_EQ(item[kc::accessible], fd::Value("dku"));
    EXPECT_EQ(item[kc::is_permanent], fd::Value(true));
  }
  EXPECT_TRUE(store->hasCachedKeyPairs());

  // The identifier comes from the pair already loaded, so it must equal the one computed directly
  // from that pair.
  const auto identity = store->appIdentityWithError(&error);
  ASSERT_TRUE(identity);
  EXPECT_FALSE(error);
  EXPECT_EQ(identity, FIRInstanceIDKeyPair::appIdentityWithKeyPair(pair.get()));

  // A second store of the same installation reads the same pair.
  auto again = makeStore();
  // The creation time is already recorded, so invalidating on this second store deletes nothing,
  // and the delegate count below stays at one.
  again->invalidateKeyPairsIfNeeded();
  EXPECT_EQ(again->appIdentityWithError(nullptr), identity);
  // Only the first load's clean-up of the (empty) unrecorded pair reached the delegate.
  EXPECT_EQ(delegate_->deletions, 1);
}

// Losing the property list while the keychain keeps its items counts as a reinstall: the store
// deletes the old pair, calls the delegate once and makes a new pair on the next request.
TEST_F(IdentityKeyPairStoreTest, ReinstallDeletesTheOldPairAndTellsTheDelegate) {
  boot();
  const auto first = makeStore()->appIdentityWithError(nullptr);
  ASSERT_TRUE(first);
  // A reinstall: Application Support goes, the keychain stays.
  std::filesystem::remove_all(applicationSupport());
  // The subdirectory is recreated empty, so the store can write its property list again but finds
  // no creation time.
  createSubDirectory();
  // Deletions from the first store's own load are already counted, so only the increase is
  // checked.
  const int before = delegate_->deletions;
  auto store = makeStore();
  store->invalidateKeyPairsIfNeeded();
  EXPECT_EQ(delegate_->deletions, before + 1);
  // Invalidating only deletes; nothing is regenerated until the next request.
  EXPECT_TRUE(keyItems().empty());
  const auto second = store->appIdentityWithError(nullptr);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
}

// A pair under the current tags with no recorded creation time is treated as stale: the first load
// deletes it, which the delegate sees once, and generates a replacement.
TEST_F(IdentityKeyPairStoreTest, PairWithoutCreationTimeIsReplaced) {
  boot();
  ASSERT_TRUE(FIRInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(
      FIRInstanceIDKeyPairStore::privateTagWithSubtype(""), FIRInstanceIDKeyPairStore::publicTagWithSubtype(""),
      nullptr));
  // The stale public key bytes are kept so the replacement can be shown to differ.
  const auto stale = FIRInstanceIDKeyPair::keyDataWithTag(FIRInstanceIDKeyPairStore::publicTagWithSubtype(""));
  auto store = makeStore();
  ASSERT_TRUE(store->loadKeyPairWithError(nullptr));
  EXPECT_EQ(delegate_->deletions, 1);
  EXPECT_NE(FIRInstanceIDKeyPair::keyDataWithTag(FIRInstanceIDKeyPairStore::publicTagWithSubtype("")), stale);
  // Still exactly two items: the old pair was replaced, not added to.
  EXPECT_EQ(keyItems().size(), 2u);
}

// A pair that exists only under the legacy tags, with a creation time recorded, is copied to the
// current tags on first use, logged with code 9005, and kept under its legacy tags as well.
TEST_F(IdentityKeyPairStoreTest, LegacyPairIsCopiedOnce) {
  boot();
  auto legacy = FIRInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(
      FIRInstanceIDKeyPairStore::legacyPrivateTagWithSubtype(""), FIRInstanceIDKeyPairStore::legacyPublicTagWithSubtype(""),
      nullptr);
  ASSERT_TRUE(legacy);
  // Recording a creation time first means the store's reinstall check keeps the keychain items
  // instead of deleting them.
  FIRInstanceIDBackupExcludedPlist plist("com.dozada.iid-keypair", std::string(kFIRInstanceIDSubDirectoryName));
  ASSERT_TRUE(plist.writeDictionary({{"|S|cre", 1500000000LL}}, nullptr));

  auto store = makeStore();
  store->invalidateKeyPairsIfNeeded();
  EXPECT_EQ(store->appIdentityWithError(nullptr), FIRInstanceIDKeyPair::appIdentityWithKeyPair(legacy.get()));
  EXPECT_EQ(log_.count(9005), 1u);
  EXPECT_TRUE(FIRInstanceIDKeyPair::hasMigratedKeyPairWithLegacyPublicKeyTag(
      FIRInstanceIDKeyPairStore::legacyPublicTagWithSubtype(""), FIRInstanceIDKeyPairStore::publicTagWithSubtype("")));
  // The legacy items stay; a second run copies nothing.
  EXPECT_EQ(keyItems().size(), 4u);
  // A fresh store sees that the migration is done and reads the copied pair without copying again.
  auto again = makeStore();
  EXPECT_EQ(again->appIdentityWithError(nullptr), FIRInstanceIDKeyPair::appIdentityWithKeyPair(legacy.get()));
  EXPECT_EQ(log_.count(9005), 1u);
  // No pair was deleted at any point during the migration.
  EXPECT_EQ(delegate_->deletions, 0);
  EXPECT_EQ(keyItems().size(), 4u);
}

// A failed write of the creation time makes the new pair unusable, so the store deletes it and
// returns null instead of keeping a pair that its next start would treat as stale.
TEST_F(IdentityKeyPairStoreTest, FailedCreationTimeWriteDeletesTheNewPair) {
  boot();
  auto store = makeStore();
  // Only the next write under the subdirectory fails, with ENOSPC, so later requests in this test
  // run normally.
  platform::testing::fail_next(platform::os::FileOp::write, subDirectory(), ENOSPC);
  std::optional<fd::Error> error;
  EXPECT_EQ(store->loadKeyPairWithError(&error), nullptr);
  EXPECT_TRUE(log_.has(10004));
  EXPECT_TRUE(keyItems().empty());
  // Whichever operand runs first generates and caches a pair, and the other returns that cached
  // pair, so the two identifiers match.
  EXPECT_EQ(store->appIdentityWithError(&error), store->appIdentityWithError(nullptr));
  // Exactly one pair exists after the failed attempt and the retry.
  EXPECT_EQ(keyItems().size(), 2u);
}

// Eight threads load from one empty store at the same time; every thread must get the same pair
// object, and the keychain must end up with one pair and no line with code 10003.
TEST_F(IdentityKeyPairStoreTest, ConcurrentLoadsMakeOnePair) {
  boot();
  auto store = makeStore();
  std::vector<std::shared_ptr<FIRInstanceIDKeyPair>> pairs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // i is captured by value so each thread writes only its own slot; store and pairs are captured
    // by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] { pairs[i] = store->loadKeyPairWithError(nullptr); });
  }
  for (auto& t : threads) t.join();
  for (const auto& pair : pairs) {
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair, pairs[0]);
  }
  EXPECT_EQ(keyItems().size(), 2u);
  EXPECT_EQ(log_.count(10003), 0u);
}

// One thread deletes the saved pair over and over while this one loads; a load may lose the race
// and return null, but any pair it does return must be valid.
TEST_F(IdentityKeyPairStoreTest, DeletingWhileLoadingNeverHandsOutADeletedAnswer) {
  boot();
  auto store = makeStore();
  std::atomic<bool> stop{false};
  std::thread deleter([&] {
    while (!stop) store->deleteSavedKeyPairWithSubtype("", nullptr);
  });
  for (int i = 0; i < 5; ++i) {
    auto pair = store->loadKeyPairWithError(nullptr);
    if (pair) {
      EXPECT_TRUE(pair->isValid());
    }
  }
  stop = true;
  // The deleter is joined before the final checks, so no deletion overlaps them.
  deleter.join();
  // Once the deletions stop, what the store answers is the pair the keychain
  // holds: nothing it deleted is still handed out from its cache.
  auto answered = store->loadKeyPairWithError(nullptr);
  ASSERT_TRUE(answered);
  EXPECT_EQ(keyItems().size(), 2u);
  // A new store has no cache, so it reads the pair from storage; equal public key data shows the
  // first store's answer matches what is stored.
  auto reread = makeStore()->loadKeyPairWithError(nullptr);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->publicKeyData(), answered->publicKeyData());
  EXPECT_EQ(keyItems().size(), 2u) << "the second store read the stored pair instead of making one";
}

// A creation time with no keychain pair behind it is inconsistent, so hasCachedKeyPairs answers
// false, logs code 10000 and removes the property list file.
TEST_F(IdentityKeyPairStoreTest, CachedPairsCheckRemovesTheListWhenThereIsNoPair) {
  boot();
  FIRInstanceIDBackupExcludedPlist plist("com.dozada.iid-keypair", std::string(kFIRInstanceIDSubDirectoryName));
  ASSERT_TRUE(plist.writeDictionary({{"|S|cre", 1LL}}, nullptr));
  auto store = makeStore();
  EXPECT_FALSE(store->hasCachedKeyPairs());
  EXPECT_TRUE(log_.has(10000));
  EXPECT_FALSE(store->plist()->doesFileExist());
}

// No SetUp boots this fixture, so each test boots with its own profile.
class IdentityKeyPairStoreDeniedTest : public IdentityHarnessTest {};

// Without the keychain entitlement, the first load and the first identity request each try to
// generate a pair and fail with status -34018. From the third request on, the store logs code
// 10002 and returns that same status without trying to generate again.
TEST_F(IdentityKeyPairStoreDeniedTest, MissingEntitlementStopsLoadsFromTheThird) {
  boot({.profile = {{"keychain_entitlement", false}}});
  // A plain store with no delegate is enough here, because nothing is ever deleted.
  FIRInstanceIDKeyPairStore store;
  std::optional<fd::Error> error;
  EXPECT_EQ(store.loadKeyPairWithError(&error), nullptr);
  EXPECT_EQ(error->code, -34018);
  EXPECT_EQ(store.appIdentityWithError(&error), std::nullopt);
  EXPECT_TRUE(log_.has(10009));
  EXPECT_FALSE(log_.has(10002));
  const auto generations = log_.count(10003);
  // Two generation attempts: one from the load and one from the identity request.
  EXPECT_EQ(generations, 2u);
  // The third request no longer generates; it logs code 10002 and reports the same status in the
  // store's error domain.
  EXPECT_EQ(store.loadKeyPairWithError(&error), nullptr);
  EXPECT_TRUE(log_.has(10002));
  EXPECT_EQ(error->domain, "com.dozada.iid");
  EXPECT_EQ(error->code, -34018);
  EXPECT_EQ(store.appIdentityWithError(nullptr), std::nullopt);
  EXPECT_EQ(log_.count(10002), 2u);
  // The count of lines with code 10003 is unchanged, so the later calls made no new generation
  // attempt.
  EXPECT_EQ(log_.count(10003), generations);
}

}  // namespace
}  // namespace identity_test
