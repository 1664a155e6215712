// CLSUserDefaults on a harness device: the file it keeps, writes only on a
// change, typed getters, both migrations from the platform defaults, and a
// failed write that leaves the platform copy and the pending change alone.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kits/host/user_defaults.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"
#include "platform/testing/file_faults.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Dict;
using platform::foundation::Value;

// Each test gets a fresh harness with the -FIRDebugEnabled launch argument. TearDown resets the
// store singleton before dropping the harness, so the next standardUserDefaults() reads its file
// again.
class KitsUserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::HarnessOptions o;
    o.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}};
    harness_ = std::make_unique<testing::Harness>(std::move(o));
  }
  void TearDown() override {
    CLSUserDefaults::resetForTesting();
    harness_.reset();
  }
  // The expected plist path under the platform's Application Support directory; tests compare the
  // store's own URLs against it.
  fs::path file() const {
    return platform::os::FileManager::shared().url_for(platform::os::Directory::application_support) /
           "com.divavozovid" / "CLSUserDefaults.plist";
  }
  // The file's dictionary; nullopt when it is missing or unreadable.
  std::optional<Dict> on_disk() const {
    auto v = platform::foundation::plist::read_file(file());
    if (!v || !v->is_dict()) return std::nullopt;
    return *v->dict();
  }
  // Returns the captured log lines that start with prefix (rfind at 0 is a prefix test), in the
  // order they were logged.
  std::vector<std::string> lines(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : harness_->capture().log_lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::unique_ptr<testing::Harness> harness_;
};

TEST_F(KitsUserDefaultsTest, KeepsItsFileUnderApplicationSupportAndWritesOnlyChanges) {
  CLSUserDefaults& store = CLSUserDefaults::standardUserDefaults();
  // standardUserDefaults returns the same object on every call until resetForTesting.
  EXPECT_EQ(&store, &CLSUserDefaults::standardUserDefaults());
  EXPECT_EQ(store.fileURL(), file());
  EXPECT_EQ(store.directoryURL(), file().parent_path());
  // Application Support/com.divavozovid/CLSUserDefaults.plist: no bundle identifier after the folder.
  EXPECT_EQ(store.directoryURL().filename(), "com.divavozovid");
  EXPECT_EQ(store.directoryURL().parent_path().filename(), "Application Support");
  EXPECT_TRUE(store.dictionaryRepresentation().empty());

  store.setString("ABC", "com.divavozovid.iuuid");
  store.setBool(true, "flag");
  store.setObject(Value(7), "count");
  // Setting nullopt removes "count", so only two keys reach the file.
  store.setObject(std::nullopt, "count");  // nil removes
  EXPECT_FALSE(store.objectForKey("count").has_value());
  EXPECT_TRUE(store.synchronize());
  // synchronize reports success, and synchronizeWroteToDisk tells whether that call actually wrote
  // the file.
  EXPECT_TRUE(store.synchronizeWroteToDisk());
  EXPECT_EQ(on_disk(), (Dict{{"com.divavozovid.iuuid", "ABC"}, {"flag", true}}));
  auto attributes = platform::os::FileManager::shared().attributes(file());
  ASSERT_TRUE(attributes);
  // The file is written with the platform's "no protection" class.
  EXPECT_EQ(attributes->protection, std::string(platform::os::kProtectionNone));

  // Nothing changed: no write (the removed file stays away).
  fs::remove(file());
  EXPECT_TRUE(store.synchronize());
  EXPECT_FALSE(store.synchronizeWroteToDisk());
  EXPECT_FALSE(fs::exists(file()));
  // Removing a key is a change, so the next synchronize rewrites the file, recreating it with the
  // one remaining key.
  store.removeObjectForKey("flag");
  EXPECT_TRUE(store.synchronize());
  EXPECT_EQ(on_disk(), (Dict{{"com.divavozovid.iuuid", "ABC"}}));

  // A new store reads the file once, at creation.
  CLSUserDefaults::resetForTesting();
  CLSUserDefaults& again = CLSUserDefaults::standardUserDefaults();
  EXPECT_EQ(again.stringForKey("com.divavozovid.iuuid"), "ABC");
  EXPECT_EQ(again.persistedDataDictionary(), (Dict{{"com.divavozovid.iuuid", "ABC"}}));
  // removeAllObjects empties only the in-memory dictionary here; no synchronize follows, so the
  // file is untouched.
  again.removeAllObjects();
  EXPECT_TRUE(again.dictionaryRepresentation().empty());
  // Normal reads and writes log nothing under the UserDefaults prefix.
  EXPECT_TRUE(lines("[Divivi:UserDefaults]").empty());
}

// Getters check the stored type. boolForKey is true for the number 1 and for true, and false for
// the string "YES" and for a missing key. stringForKey gives nullopt for a number.
TEST_F(KitsUserDefaultsTest, TypedGettersReadOnlyTheirKinds) {
  CLSUserDefaults& store = CLSUserDefaults::standardUserDefaults();
  store.setObject(Value("YES"), "text");
  store.setObject(Value(1), "number");
  store.setObject(Value(true), "yes");
  EXPECT_FALSE(store.boolForKey("text"));
  EXPECT_EQ(store.stringForKey("number"), std::nullopt);
  EXPECT_TRUE(store.boolForKey("number"));
  EXPECT_TRUE(store.boolForKey("yes"));
  EXPECT_FALSE(store.boolForKey("missing"));
  EXPECT_EQ(store.stringForKey("text"), "YES");
}

TEST_F(KitsUserDefaultsTest, MigrationMovesPlatformValuesOnceTheFileHoldsThem) {
  auto& platform_defaults = platform::os::UserDefaults::standard();
  platform_defaults.set("com.divavozovid.iuuid", Value("OLD-ID"));
  platform_defaults.set("both", Value("platform"));
  platform_defaults.synchronize();
  CLSUserDefaults& store = CLSUserDefaults::standardUserDefaults();
  store.setString("store", "both");

  // When the store already holds the key, its own value wins and the platform value is left in
  // place. A key found nowhere, or a nil key, gives nullopt.
  EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults("both"), Value("store"));
  EXPECT_EQ(platform_defaults.object("both"), Value("platform"));  // left alone
  EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults("nowhere"), std::nullopt);
  EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults(std::nullopt), std::nullopt);

  // When only the platform defaults hold the key, the value is copied, written to the file, and
  // then removed from the platform defaults.
  EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults("com.divavozovid.iuuid"), Value("OLD-ID"));
  EXPECT_EQ(on_disk()->get("com.divavozovid.iuuid"), Value("OLD-ID"));
  EXPECT_FALSE(platform_defaults.object("com.divavozovid.iuuid").has_value());

  // The list form: every listed key leaves the platform defaults once one was copied.
  platform_defaults.set("a", Value(1));
  // "b" exists nowhere; "a" is copied and, because the write succeeded, removed from the platform
  // side.
  store.migrateFromNSUserDefaults({"a", "b"});
  EXPECT_EQ(on_disk()->get("a"), Value(1));
  EXPECT_FALSE(platform_defaults.object("a").has_value());
}

// A failed write must not count as persisted, and the platform copy stays
// until a write succeeds; dropping both would lose the change.
TEST_F(KitsUserDefaultsTest, AFailedWriteKeepsThePlatformCopyAndTheChangePending) {
  auto& platform_defaults = platform::os::UserDefaults::standard();
  platform_defaults.set("com.divavozovid.iuuid", Value("OLD-ID"));
  platform_defaults.set("other", Value(2));
  CLSUserDefaults& store = CLSUserDefaults::standardUserDefaults();

  // fail_next makes only the next write to this path fail, with EIO. The migrated value is still
  // returned, but the platform copy stays, no file appears, nothing counts as persisted, and
  // exactly one line is logged. synchronizeWroteToDisk is still true for the failed attempt.
  platform::testing::fail_next(platform::os::FileOp::write, file(), EIO);
  EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults("com.divavozovid.iuuid"), Value("OLD-ID"));
  EXPECT_TRUE(store.synchronizeWroteToDisk());
  EXPECT_EQ(platform_defaults.object("com.divavozovid.iuuid"), Value("OLD-ID"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(store.persistedDataDictionary().empty());
  EXPECT_EQ(lines("[Divivi:UserDefaults]"),
            (std::vector<std::string>{"[Divivi:UserDefaults] Unable to open file for writing at path " + file().string()}));

  platform::testing::fail_next(platform::os::FileOp::write, file(), EIO);
  // The list form behaves the same way: after a failed write, "other" stays in the platform
  // defaults.
  store.migrateFromNSUserDefaults({"other"});
  EXPECT_EQ(platform_defaults.object("other"), Value(2));

  // The next synchronize writes what is pending.
  EXPECT_TRUE(store.synchronize());
  EXPECT_TRUE(store.synchronizeWroteToDisk());
  EXPECT_EQ(on_disk(), (Dict{{"com.divavozovid.iuuid", "OLD-ID"}, {"other", 2}}));
  // After a successful write, the store's persisted dictionary matches the file exactly.
  EXPECT_EQ(store.persistedDataDictionary(), *on_disk());

  // A failed folder creation is logged; the write that follows fails too.
  CLSUserDefaults::resetForTesting();
  fs::remove_all(file().parent_path());
  // The folder was removed, so the store must create it. The failing create_directory makes the
  // first synchronize return false and log once. The second synchronize succeeds, because only the
  // next operation was set to fail.
  platform::testing::fail_next(platform::os::FileOp::create_directory, file().parent_path(), EIO);
  CLSUserDefaults& fresh = CLSUserDefaults::standardUserDefaults();
  fresh.setBool(true, "x");
  EXPECT_FALSE(fresh.synchronize());
  EXPECT_EQ(lines("[Divivi:UserDefaults] failed to create directory with error:").size(), 1u);
  EXPECT_TRUE(fresh.synchronize());
}

TEST_F(KitsUserDefaultsTest, ABadFileOrAFolderInItsPlaceStartsEmpty) {
  fs::create_directories(file().parent_path());
  {
    // The inner scope closes the stream, so the truncated plist is flushed before the store reads
    // it.
    std::ofstream bad(file());
    bad << "<plist><dict><key>a</key>";
  }
  {
    // A file that does not parse leaves the store empty and logs one line. The next synchronize
    // replaces it.
    CLSUserDefaults& store = CLSUserDefaults::standardUserDefaults();
    EXPECT_TRUE(store.dictionaryRepresentation().empty());
    EXPECT_EQ(lines("[Divivi:UserDefaults]"),
              (std::vector<std::string>{"[Divivi:UserDefaults] failed to read existing UserDefaults file"}));
    store.setString("v", "k");
    EXPECT_TRUE(store.synchronize());  // overwrites the bad file
    EXPECT_EQ(on_disk(), (Dict{{"k", "v"}}));
  }
  CLSUserDefaults::resetForTesting();
  // Clears the captured log so the second half sees only its own line.
  harness_->capture().clear();

  fs::remove(file());
  // Making "inner" turns the plist path into a non-empty directory. The store removes it, logs
  // once and starts empty.
  fs::create_directories(file() / "inner");
  CLSUserDefaults& store = CLSUserDefaults::standardUserDefaults();
  EXPECT_TRUE(store.dictionaryRepresentation().empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(lines("[Divivi:UserDefaults]"),
            (std::vector<std::string>{
                "[Divivi:UserDefaults] found directory where file expected. Removing conflicting directory"}));
}

}  // namespace
}  // namespace kits::test
