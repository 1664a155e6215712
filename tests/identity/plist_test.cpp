// Backup-excluded property lists and push token infos, on a harness device.
#include <cerrno>
#include <fstream>

#include "identity/apns_info.h"
#include "identity/backup_excluded_plist.h"
#include "platform/foundation/plist.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/files.h"
#include "tests/identity/support.h"

namespace identity_test {
namespace {

using namespace identity;
namespace fd = platform::foundation;
namespace fs = std::filesystem;
using platform::os::FileManager;

// Fixture on the shared harness. Its two helpers let a test place property lists on disk without
// going through the class under test, and read back the backup-exclusion flag that the class sets.
class IdentityPlistTest : public IdentityHarnessTest {
 protected:
  // Serializes the dictionary as an XML property list and writes it straight to the path, making
  // parent directories first. The ASSERTs sit in a void helper, so a failure returns only from
  // this helper and the calling test keeps running.
  static void writeRaw(const fs::path& path, const fd::Dict& dict) {
    fs::create_directories(path.parent_path());
    auto bytes = fd::plist::serialize(fd::Value(dict), fd::plist::Format::xml);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(platform::testing::write_file(path, *bytes)) << path;
  }
  // An unreadable flag, an empty optional, counts as not excluded. That way the exclusion checks
  // fail instead of passing when the attribute can't be read.
  static bool excluded(const fs::path& path) {
    auto flag = FileManager::shared().is_excluded_from_backup(path);
    return flag && *flag;
  }
};

// With boot({}, false) the subdirectory is not made, so at construction the list settles in
// Documents. The subdirectory is created afterwards, and the second write must still go to
// Documents. This shows that the location is chosen once, at construction, and not rechecked on
// each write.
TEST_F(IdentityPlistTest, MissingSubDirectoryKeepsTheListInDocumentsForItsLife) {
  boot({}, false);
  FIRInstanceIDBackupExcludedPlist plist("g-checkin", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_FALSE(plist.fileInApplicationSupport());
  EXPECT_EQ(plist.plistDirectory(), FIRInstanceIDPlistDirectoryDocuments);
  ASSERT_TRUE(plist.writeDictionary({{"a", 1}}, nullptr));
  EXPECT_TRUE(fs::exists(documents() / "g-checkin.plist"));
  createSubDirectory();
  ASSERT_TRUE(plist.writeDictionary({{"a", 2}}, nullptr));
  EXPECT_FALSE(fs::exists(subDirectory() / "g-checkin.plist"));
  EXPECT_EQ(plist.contentAsDictionary(), (fd::Dict{{"a", 2}}));
}

// The subdirectory exists and the list is only in Documents, so construction moves the file. Its
// contents must read back unchanged from the new place.
TEST_F(IdentityPlistTest, ListOnlyInDocumentsMovesAtCreation) {
  boot();
  writeRaw(documents() / "com.dozada.iid-keypair.plist", {{"|S|cre", 5}});
  FIRInstanceIDBackupExcludedPlist plist("com.dozada.iid-keypair", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_TRUE(plist.fileInApplicationSupport());
  EXPECT_FALSE(fs::exists(documents() / "com.dozada.iid-keypair.plist"));
  EXPECT_TRUE(fs::exists(subDirectory() / "com.dozada.iid-keypair.plist"));
  EXPECT_EQ(plist.contentAsDictionary(), (fd::Dict{{"|S|cre", 5}}));
}

// When the list is present in both places, the Documents copy is the one read. The subdirectory
// copy is left on disk and is neither removed nor overwritten.
TEST_F(IdentityPlistTest, ListInBothPlacesKeepsTheDocumentsCopy) {
  boot();
  writeRaw(documents() / "g-checkin.plist", {{"where", "documents"}});
  writeRaw(subDirectory() / "g-checkin.plist", {{"where", "support"}});
  FIRInstanceIDBackupExcludedPlist plist("g-checkin", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_FALSE(plist.fileInApplicationSupport());
  EXPECT_EQ(plist.contentAsDictionary(), (fd::Dict{{"where", "documents"}}));
  EXPECT_TRUE(fs::exists(subDirectory() / "g-checkin.plist"));
}

TEST_F(IdentityPlistTest, FailedMoveLogsAndStaysInDocuments) {
  boot();
  writeRaw(documents() / "g-checkin.plist", {{"k", "v"}});
  // Makes the next move under documents() fail with EIO. The move at construction then fails, so
  // the object must log 6002 and keep reading the Documents copy.
  platform::testing::fail_next(platform::os::FileOp::move, documents(), EIO);
  FIRInstanceIDBackupExcludedPlist plist("g-checkin", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_FALSE(plist.fileInApplicationSupport());
  EXPECT_TRUE(log_.has(6002));
  EXPECT_EQ(plist.contentAsDictionary(), (fd::Dict{{"k", "v"}}));
}

// Exclusion is checked after both the first write and a rewrite, so a rewrite that drops the flag
// would fail here.
TEST_F(IdentityPlistTest, EveryWriteLeavesTheFileExcludedFromBackup) {
  boot();
  FIRInstanceIDBackupExcludedPlist plist("g-checkin", std::string(kFIRInstanceIDSubDirectoryName));
  ASSERT_TRUE(plist.writeDictionary({{"n", 1}}, nullptr));
  const auto path = subDirectory() / "g-checkin.plist";
  EXPECT_TRUE(excluded(path));
  ASSERT_TRUE(plist.writeDictionary({{"n", 2}}, nullptr));
  EXPECT_TRUE(excluded(path));
  // The file is the platform's XML form.
  std::ifstream in(path);
  // Reads only the first five bytes. A binary property list does not begin with these five
  // characters.
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "<?xml");
}

// The second write fails with ENOSPC and must return false and log 6000. The contents must still
// read as the first write, so a failed write may not damage what was stored or cached.
TEST_F(IdentityPlistTest, FailedWriteLogsAndKeepsTheOldContents) {
  boot();
  FIRInstanceIDBackupExcludedPlist plist("g-checkin", std::string(kFIRInstanceIDSubDirectoryName));
  ASSERT_TRUE(plist.writeDictionary({{"n", 1}}, nullptr));
  platform::testing::fail_next(platform::os::FileOp::write, subDirectory(), ENOSPC);
  std::optional<fd::Error> error;
  EXPECT_FALSE(plist.writeDictionary({{"n", 2}}, &error));
  EXPECT_TRUE(log_.has(6000));
  EXPECT_EQ(plist.contentAsDictionary(), (fd::Dict{{"n", 1}}));

  // This time the failure hits setting attributes, not the write. A fresh list named "other" keeps
  // the earlier state out of it. The write counts as failed, logs 6001 and fills the error
  // out-parameter.
  platform::testing::fail_next(platform::os::FileOp::set_attributes, subDirectory(), EIO);
  FIRInstanceIDBackupExcludedPlist fresh("other", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_FALSE(fresh.writeDictionary({{"n", 3}}, &error));
  EXPECT_TRUE(log_.has(6001));
  EXPECT_TRUE(error.has_value());
}

// Deleting a list that was never written returns true. After a write and a delete,
// contentAsDictionary is nullopt, so deleting also drops any in-memory contents, not just the
// file.
TEST_F(IdentityPlistTest, DeleteClearsTheCacheAndAbsentFilesDeleteFine) {
  boot();
  FIRInstanceIDBackupExcludedPlist plist("g-checkin", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_TRUE(plist.deleteFile(nullptr));
  ASSERT_TRUE(plist.writeDictionary({{"n", 1}}, nullptr));
  EXPECT_TRUE(plist.doesFileExist());
  EXPECT_TRUE(plist.deleteFile(nullptr));
  EXPECT_FALSE(plist.doesFileExist());
  EXPECT_EQ(plist.contentAsDictionary(), std::nullopt);
}

TEST_F(IdentityPlistTest, CorruptOrNonDictionaryFilesReadAsNothing) {
  boot();
  {
    // The enclosing braces destroy the stream, flushing the truncated XML to disk before the list
    // object opens the file.
    std::ofstream(subDirectory() / "g-checkin.plist") << "<?xml version=\"1.0\"?><plist><dict><key>";
  }
  FIRInstanceIDBackupExcludedPlist corrupt("g-checkin", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_EQ(corrupt.contentAsDictionary(), std::nullopt);
  // A well-formed binary list whose root is an array, not a dictionary, must also read as nullopt.
  auto bytes = fd::plist::serialize(fd::Value(fd::Array{1, 2}), fd::plist::Format::binary);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(FileManager::shared().write_atomically(subDirectory() / "array.plist", *bytes));
  FIRInstanceIDBackupExcludedPlist array("array", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_EQ(array.contentAsDictionary(), std::nullopt);
}

// 7 is passed as a directory kind the class does not accept. pathWithName must return an empty
// path and log 6003, and doesFileExistInDirectory must answer false.
TEST_F(IdentityPlistTest, InvalidDirectoryKindLogsAndGivesNoPath) {
  boot();
  FIRInstanceIDBackupExcludedPlist plist("g-checkin", std::string(kFIRInstanceIDSubDirectoryName));
  EXPECT_TRUE(plist.pathWithName("g-checkin", 7).empty());
  EXPECT_TRUE(log_.has(6003));
  EXPECT_FALSE(plist.doesFileExistInDirectory(7));
}

// Equality takes both the token and the sandbox flag into account. The same bytes with a different
// flag are unequal, the object equals itself, and a null pointer is never equal.
TEST(IdentityAPNSInfo, EqualityOptionsAndCoding) {
  const fd::Bytes token{1, 2, 3};
  FIRInstanceIDAPNSInfo sandbox(token, true), production(token, false), same(token, true);
  EXPECT_FALSE(sandbox.isEqualToAPNSInfo(&production));
  EXPECT_TRUE(sandbox.isEqualToAPNSInfo(&same));
  EXPECT_TRUE(sandbox.isEqualToAPNSInfo(&sandbox));
  EXPECT_FALSE(sandbox.isEqualToAPNSInfo(nullptr));

  // Options that lack apns_sandbox, or that hold the token as text instead of bytes, give nullptr.
  // An integer 1 for apns_sandbox is accepted and reads back as sandbox.
  EXPECT_EQ(FIRInstanceIDAPNSInfo::initWithTokenOptionsDictionary({{"apns_token", token}}), nullptr);
  EXPECT_EQ(FIRInstanceIDAPNSInfo::initWithTokenOptionsDictionary({{"apns_token", "text"}, {"apns_sandbox", true}}),
            nullptr);
  auto fromOptions = FIRInstanceIDAPNSInfo::initWithTokenOptionsDictionary({{"apns_token", token}, {"apns_sandbox", 1}});
  ASSERT_TRUE(fromOptions);
  EXPECT_TRUE(fromOptions->isSandbox());

  // An encode and decode round trip must give an equal object. A device_token field that holds a
  // string instead of bytes makes decoding return nullptr.
  auto decoded = FIRInstanceIDAPNSInfo::initWithCoder(production.encodeWithCoder());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isEqualToAPNSInfo(&production));
  fd::archive::Archived bad;
  bad.fields.set("device_token", "not data");
  EXPECT_EQ(FIRInstanceIDAPNSInfo::initWithCoder(bad), nullptr);
}

}  // namespace
}  // namespace identity_test
