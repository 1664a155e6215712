// APMDatabase on a device folder whose file was damaged or is in use: an
// app-metadata row that cannot be read makes the file start afresh, a failed
// write does not, and the write-ahead log and its index share the main
// file's exclusion from backup.
#include "analytics/store/database.h"
#include "analytics/support/files.h"
#include "tests/analytics/store/store_support.h"

namespace analytics_test {
namespace {

using analytics::APMDatabase;

// Works in the device folder under the fixed database name, so each open finds the file left by
// the previous step.
class AnalyticsDatabaseDamageTest : public StoreDeviceTest {
 protected:
  static std::filesystem::path file() { return analytics::APMApplicationSupportPath(APMDatabase::kDatabaseName); }
  static std::shared_ptr<APMDatabase> open() {
    return APMDatabase::initWithDatabaseName(APMDatabase::kDatabaseName, nullptr);
  }
  // A database with one queued row, closed again.
  static void makeFileWithData() {
    // Opening creates the file with its app-metadata row. The raw insert then adds one queued row,
    // which tells a reset file apart from a kept one.
    auto database = open();
    ASSERT_TRUE(database);
    RawSqlite raw(file());
    raw.exec("INSERT INTO queue (data, bundle_end_timestamp) VALUES (X'01', 5)");
  }
};

TEST_F(AnalyticsDatabaseDamageTest, AnUnreadableAppMetadataRowMakesTheFileStartAfresh) {
  struct Case {
    const char* title;
    const char* damage;
  };
  // Each case leaves a row in place that the open cannot accept: a negative index, an index over
  // 32 bits, a text index, or a row ID other than 1.
  const std::vector<Case> cases{
      {"a negative bundle index", "UPDATE app_metadata SET last_bundle_index = -3"},
      {"an index past 32 bits", "UPDATE app_metadata SET last_bundle_index = 4294967297"},
      {"an index that is text", "UPDATE app_metadata SET last_bundle_index = 'seven'"},
      {"the row under another row ID", "UPDATE app_metadata SET rowid = 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Removed first so that each case starts from its own file rather than the one reset by the
    // previous case.
    std::filesystem::remove(file());
    makeFileWithData();
    RawSqlite(file()).exec(c.damage);
    const MonitorRecorder recorder;
    auto database = open();
    ASSERT_TRUE(database);
    EXPECT_TRUE(hasCode(recorder, 12005));
    EXPECT_TRUE(hasCode(recorder, 12004));
    RawSqlite raw(file());
    EXPECT_EQ(raw.rows("SELECT rowid, last_bundle_index, last_bundle_end_timestamp FROM app_metadata"),
              (std::vector<std::vector<std::string>>{{"1", "0", "0.0"}}));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "0");  // a new file
    const auto metadata = database->queryAppMetadata(nullptr);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->lastBundleIndex(), 0);
    // And the next open finds it sound.
    database.reset();
    // A second open of the reset file records no 12004, so the reset does not happen again.
    const MonitorRecorder again;
    EXPECT_TRUE(open());
    EXPECT_FALSE(hasCode(again, 12004));
  }
}

TEST_F(AnalyticsDatabaseDamageTest, AFailedWriteOfTheRowIsNoDamageAndTheFileKeepsItsData) {
  makeFileWithData();
  {
    RawSqlite raw(file());
    // With the row gone, the open must insert a new one, and the trigger aborts that insert.
    raw.exec("DELETE FROM app_metadata");
    raw.exec("CREATE TRIGGER damage_refuse BEFORE INSERT ON app_metadata BEGIN SELECT RAISE(ABORT, 'full'); END");
  }
  const MonitorRecorder recorder;
  // The failed insert makes the open return null, but unlike damage it does not wipe the file.
  EXPECT_EQ(open(), nullptr);
  EXPECT_TRUE(hasCode(recorder, 12006));
  EXPECT_TRUE(hasCode(recorder, 12004));
  RawSqlite raw(file());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "1");

  // Once the trigger is dropped, the insert succeeds and the queued row is still there.
  raw.exec("DROP TRIGGER damage_refuse");
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "1");
}

TEST_F(AnalyticsDatabaseDamageTest, TheLogAndItsIndexAreExcludedFromBackupWithTheFile) {
  auto& files = platform::os::FileManager::shared();
  // The second round reopens the file made in the first, so exclusion is checked both when the
  // file is created and when it already exists.
  for (const char* round : {"a new file", "an existing file"}) {
    SCOPED_TRACE(round);
    auto database = open();
    ASSERT_TRUE(database);
    // A write through the store makes the log and its shared-memory index exist on disk.
    ASSERT_TRUE(database->sqliteStore()->upsertRecord(
        {{"data", platform::foundation::Value(platform::foundation::Bytes{1})},
         {"bundle_end_timestamp", platform::foundation::Value(5.0)}},
        "queue", nullptr));
    int checked = 0;
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path path = file().string() + suffix;
      if (!std::filesystem::exists(path)) continue;
      ++checked;
      EXPECT_TRUE(files.is_excluded_from_backup(path).value_or(false)) << path;
    }
    // All three files must exist; otherwise the loop would check fewer files than it should.
    EXPECT_EQ(checked, 3);  // the store keeps a write-ahead log
  }
}

}  // namespace
}  // namespace analytics_test
