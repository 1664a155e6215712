// The identity store: reinstallation check, library version and directory helpers.
#include <fstream>

#include <unistd.h>

#include "core/user_defaults/user_defaults.h"
#include "identity/backup_excluded_plist.h"
#include "identity/checkin_store.h"
#include "identity/store.h"
#include "platform/dispatch/queue.h"
#include "platform/os/system.h"
#include "platform/security/keychain.h"
#include "platform/testing/reset.h"
#include "tests/identity/support.h"

namespace identity_test {
namespace {

using namespace identity;
namespace fd = platform::foundation;

// Keeps every checkin the store passes to its delegate, in order. The fixture holds it in a
// shared_ptr, so it outlives the store's weak reference.
class RecordingStoreDelegate : public FIRInstanceIDStoreDelegate {
 public:
  void store(FIRInstanceIDStore&, FIRInstanceIDCheckinPreferencesRef checkin) override { calls.push_back(checkin); }
  std::vector<FIRInstanceIDCheckinPreferencesRef> calls;
};

class IdentityStoreTest : public IdentityHarnessTest {
 protected:
  void SetUp() override { boot(); }
  // Saves credentials through the checkin store. The reinstall tests then delete only the list
  // file and expect the store to still find the credentials.
  static void saveCredentials(const std::string& id, const std::string& secret) {
    FIRInstanceIDCheckinStore checkin{std::string(kFIRInstanceIDCheckinPlistName), std::string(kFIRInstanceIDSubDirectoryName)};
    ASSERT_TRUE(checkin.saveCheckinPreferences(*FIRInstanceIDCheckinPreferences::initWithDeviceID(id, secret), nullptr));
  }
  // The library-version marker the store keeps in user defaults; nullopt when it has not been
  // written.
  static std::optional<fd::Value> savedVersion() {
    return core::GULUserDefaults::standardUserDefaults().objectForKey(kFIRInstanceIDLibraryVersionKey);
  }
  std::shared_ptr<RecordingStoreDelegate> delegate_ = std::make_shared<RecordingStoreDelegate>();
};

// The list is removed, the credentials stay elsewhere and no version is saved yet, so this start
// counts as a reinstall. The old credentials go to the delegate, 13002 and 13006 are logged, the
// cache ends up empty, and the version is written with 13010.
TEST_F(IdentityStoreTest, ReinstallWithKeychainCredentialsRemovesThemAndTellsTheDelegate) {
  saveCredentials("9223372036854775807", "42");
  // A reinstall: the container (list) is gone, the keychain item stays.
  std::filesystem::remove(subDirectory() / "g-checkin.plist");
  FIRInstanceIDStore store(delegate_);
  ASSERT_EQ(delegate_->calls.size(), 1u);
  EXPECT_EQ(delegate_->calls[0]->deviceID(), "9223372036854775807");
  EXPECT_EQ(delegate_->calls[0]->secretToken(), "42");
  EXPECT_TRUE(log_.has(13002));
  EXPECT_TRUE(log_.has(13006));
  EXPECT_EQ(store.cachedCheckinPreferences(), nullptr);
  EXPECT_EQ(savedVersion(), fd::Value("3.3.0"));
  EXPECT_EQ(store.currentSavedLibraryVersion(), std::optional<std::string>("3.3.0"));
  EXPECT_TRUE(log_.has(13010));

  // The next start finds the version and does nothing.
  saveCredentials("1", "2");
  std::filesystem::remove(subDirectory() / "g-checkin.plist");
  // Clearing the log means the checks that follow see only the lines from the second construction.
  log_.clear();
  FIRInstanceIDStore again(delegate_);
  EXPECT_EQ(delegate_->calls.size(), 1u);
  EXPECT_FALSE(log_.has(13006));
  EXPECT_FALSE(log_.has(13009));
  ASSERT_TRUE(again.cachedCheckinPreferences());
}

// A fresh device with no credentials anywhere: nothing reaches the delegate and 13009 is logged.
// The version marker is still saved.
TEST_F(IdentityStoreTest, ReinstallWithoutCredentialsOnlyLogs) {
  FIRInstanceIDStore store(delegate_);
  EXPECT_TRUE(delegate_->calls.empty());
  EXPECT_TRUE(log_.has(13009));
  EXPECT_TRUE(store.hasSavedLibraryVersion());
}

// The list exists here, so its credentials are not treated as left over from an earlier install,
// even though no version was saved.
TEST_F(IdentityStoreTest, ExistingListMeansNoOldCredentials) {
  saveCredentials("5", "6");
  FIRInstanceIDStore store(delegate_);
  EXPECT_TRUE(delegate_->calls.empty());
  EXPECT_TRUE(log_.has(13009));
  ASSERT_TRUE(store.cachedCheckinPreferences());
}

// An empty weak_ptr stands for a delegate that is gone. The removal path still runs and logs
// 13006, with nothing to call.
TEST_F(IdentityStoreTest, AbsentDelegateIsNoCall) {
  saveCredentials("5", "6");
  std::filesystem::remove(subDirectory() / "g-checkin.plist");
  FIRInstanceIDStore store(std::weak_ptr<FIRInstanceIDStoreDelegate>{});
  EXPECT_TRUE(log_.has(13006));
}

// An empty entity or scope is refused. The lookup returns nullptr, and a removal with an empty
// scope logs 13012 and leaves the token cached. Only the full pair removes it.
TEST_F(IdentityStoreTest, TokenForwardingChecksItsArguments) {
  FIRInstanceIDStore store(delegate_);
  auto info = FIRInstanceIDTokenInfo::initWithAuthorizedEntity("e", "s", "t", "1.0", std::nullopt);
  ASSERT_TRUE(store.saveTokenInfo(*info, nullptr));
  EXPECT_EQ(store.tokenInfoWithAuthorizedEntity("", "s"), nullptr);
  ASSERT_TRUE(store.tokenInfoWithAuthorizedEntity("e", "s"));
  store.removeCachedTokenWithAuthorizedEntity("e", "");
  EXPECT_TRUE(log_.has(13012));
  EXPECT_EQ(store.cachedTokenInfos().size(), 1u);
  store.removeCachedTokenWithAuthorizedEntity("e", "s");
  EXPECT_TRUE(store.cachedTokenInfos().empty());
  EXPECT_TRUE(store.removeAllCachedTokensWithError(nullptr));
}

// Removing a directory that is absent succeeds, and creating one that exists succeeds. After
// removal the path is gone.
TEST_F(IdentityStoreTest, DirectoryHelpers) {
  const std::string name = "Dozada/Other";
  EXPECT_FALSE(FIRInstanceIDStore::hasApplicationSupportSubDirectory(name));
  EXPECT_TRUE(FIRInstanceIDStore::removeApplicationSupportSubDirectory(name, nullptr));
  EXPECT_TRUE(FIRInstanceIDStore::createApplicationSupportSubDirectory(name));
  EXPECT_TRUE(FIRInstanceIDStore::hasApplicationSupportSubDirectory(name));
  EXPECT_TRUE(FIRInstanceIDStore::createApplicationSupportSubDirectory(name));
  EXPECT_TRUE(FIRInstanceIDStore::removeApplicationSupportSubDirectory(name, nullptr));
  EXPECT_FALSE(std::filesystem::exists(FIRInstanceIDStore::pathForApplicationSupportSubDirectory(name)));

  // A regular file sits where the subdirectory should be. Creating then fails with 13001, and the
  // "has" check answers false because it needs a directory, not just an existing path.
  std::ofstream(FIRInstanceIDStore::pathForApplicationSupportSubDirectory("plain")) << "x";
  EXPECT_FALSE(FIRInstanceIDStore::createApplicationSupportSubDirectory("plain"));
  EXPECT_TRUE(log_.has(13001));
  EXPECT_FALSE(FIRInstanceIDStore::hasApplicationSupportSubDirectory("plain"));
}

// Before the device has booted there is no container: nothing is written,
// and nothing lands relative to the working directory.
TEST(IdentityPathsBeforeBoot, NoPathAndNoFileOutsideTheContainer) {
  // Drops any booted harness, so no container exists for the whole test.
  platform::testing::reset();
  // A scratch directory named per process becomes the working directory. Any file made through an
  // empty or relative path lands there and is caught by the emptiness check.
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("identity-before-boot-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(scratch);

  IdentityLogRecorder log;
  EXPECT_TRUE(FIRInstanceIDStore::pathForApplicationSupportSubDirectory("Dozada").empty());
  EXPECT_FALSE(FIRInstanceIDStore::createApplicationSupportSubDirectory(std::string(kFIRInstanceIDSubDirectoryName)));
  EXPECT_FALSE(FIRInstanceIDStore::hasApplicationSupportSubDirectory(std::string(kFIRInstanceIDSubDirectoryName)));
  FIRInstanceIDBackupExcludedPlist plist{std::string(kFIRInstanceIDCheckinPlistName),
                                         std::string(kFIRInstanceIDSubDirectoryName)};
  // Both directory kinds must yield an empty path when there is no container.
  for (int directory : {FIRInstanceIDPlistDirectoryApplicationSupport, FIRInstanceIDPlistDirectoryDocuments}) {
    EXPECT_TRUE(plist.plistPathInDirectory(directory).empty()) << directory;
  }
  // The write fails and logs 6000, the same code as an ordinary failed write. Reads and existence
  // checks then find nothing.
  EXPECT_FALSE(plist.writeDictionary(fd::Dict{{"k", fd::Value("v")}}, nullptr));
  EXPECT_TRUE(log.has(6000));
  EXPECT_FALSE(plist.doesFileExist());
  EXPECT_FALSE(plist.contentAsDictionary());
  // Deleting with no path behaves like deleting an absent file and succeeds.
  EXPECT_TRUE(plist.deleteFile(nullptr));

  // Emptiness is taken before cleanup. The old working directory is restored before remove_all, so
  // the scratch directory is never the current one while it is deleted.
  const bool empty = std::filesystem::is_empty(scratch);
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(scratch);
  EXPECT_TRUE(empty) << "files were made relative to the working directory";
  // The log lines above are still being written on the logging queue.
  platform::dispatch::wait_until_idle();
  // The second reset leaves no harness state behind for later tests, and it runs only after the
  // logging queue has gone idle.
  platform::testing::reset();
}

}  // namespace
}  // namespace identity_test
