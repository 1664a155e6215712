// APMDatabase against real files: the schema of a new file, migration of old
// files, failure to bring a file up to date, reset, typed records with table
// limits, and the stored server configuration.
#include <string>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/store/database.h"
#include "analytics/support/files.h"
#include "platform/testing/file_faults.h"
#include "tests/analytics/store/store_support.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics_test {
namespace {

namespace fd = platform::foundation;
using analytics::APMDatabase;
using analytics::APMRecord;
using fd::Value;

// The twelve tables: elementary columns in creation order, then the add-on
// columns (which may follow in any order).
struct DatabaseSchemaRow {
  std::string table;
  // Columns the stored CREATE statement must begin with, in this order and written exactly as
  // here.
  std::vector<std::string> elementary;
  // Columns that must each appear once after the elementary ones, in any order. Nothing else may
  // remain after them.
  std::vector<std::string> addOns;
};
// One row per table. The schema test checks every table's stored statement against these lists.
const std::vector<DatabaseSchemaRow> kDatabaseSchemaRows{
    {"app_metadata",
     {"last_bundle_index INTEGER NOT NULL", "last_bundle_end_timestamp REAL NOT NULL"},
     {"last_bundle_start_timestamp REAL", "day INTEGER", "daily_conversions_count INTEGER", "daily_events_count INTEGER", "daily_public_events_count INTEGER", "daily_error_events_count INTEGER", "remote_config_data BLOB", "remote_config_timestamp REAL", "daily_real_time_conversion_events_count INTEGER"}},
    {"raw_events_metadata",
     {"metadata_fingerprint INTEGER NOT NULL PRIMARY KEY", "metadata BLOB NOT NULL"},
     {}},
    {"raw_events",
     {"name TEXT NOT NULL", "timestamp REAL NOT NULL", "metadata_fingerprint INTEGER NOT NULL", "data BLOB NOT NULL"},
     {"is_realtime INTEGER"}},
    {"events",
     {"name TEXT NOT NULL PRIMARY KEY", "lifetime_count INTEGER NOT NULL", "current_bundle_count INTEGER NOT NULL", "last_fire_timestamp REAL NOT NULL"},
     {"last_bundled_timestamp REAL", "last_sampled_complex_event_id INTEGER", "last_sampling_rate INTEGER", "last_exempt_from_sampling INTEGER", "last_bundled_day INTEGER"}},
    {"user_attributes",
     {"name TEXT NOT NULL PRIMARY KEY", "set_timestamp REAL NOT NULL", "value BLOB NOT NULL"},
     {"origin TEXT"}},
    {"queue",
     {"data BLOB NOT NULL", "bundle_end_timestamp REAL NOT NULL"},
     {"is_realtime INTEGER", "retry_count INTEGER"}},
    {"event_filters",
     {"audience_id INTEGER NOT NULL", "filter_id INTEGER NOT NULL", "event_name TEXT NOT NULL", "data BLOB NOT NULL", "PRIMARY KEY (audience_id, filter_id)"},
     {}},
    {"property_filters",
     {"audience_id INTEGER NOT NULL", "filter_id INTEGER NOT NULL", "property_name TEXT NOT NULL", "data BLOB NOT NULL", "PRIMARY KEY (audience_id, filter_id)"},
     {}},
    {"audience_filter_values",
     {"audience_id INTEGER NOT NULL PRIMARY KEY", "current_results BLOB", "previous_results BLOB"},
     {}},
    {"purchase_transactions",
     {"fingerprint TEXT NOT NULL PRIMARY KEY"},
     {}},
    {"conditional_properties",
     {"name TEXT NOT NULL PRIMARY KEY", "origin TEXT NOT NULL", "value BLOB NOT NULL", "creation_timestamp REAL NOT NULL", "active INTEGER NOT NULL", "trigger_timeout REAL NOT NULL", "triggered_timestamp REAL NOT NULL", "time_to_live REAL NOT NULL", "trigger_event_name TEXT", "timed_out_event BLOB", "triggered_event BLOB", "expired_event BLOB"},
     {}},
    {"main_event_params",
     {"event_id INTEGER NOT NULL PRIMARY KEY", "children_to_process INTEGER NOT NULL", "main_event BLOB NOT NULL"},
     {}},
};

class AnalyticsDatabaseTest : public StoreDeviceTest {
 protected:
  // Path of the database file. Tests open it directly through RawSqlite to inspect it or to alter
  // it.
  std::filesystem::path file() const { return analytics::APMApplicationSupportPath(APMDatabase::kDatabaseName); }
  // Opens or creates the database under the shared name, with no error out-parameter.
  std::shared_ptr<APMDatabase> open() { return APMDatabase::initWithDatabaseName(APMDatabase::kDatabaseName, nullptr); }
  // Some tests write a file before the database first opens, so its folder must exist beforehand.
  void makeParent() { std::filesystem::create_directories(file().parent_path()); }
};

TEST_F(AnalyticsDatabaseTest, NewFileHoldsTheTwelveTablesAndTheAppMetadataRow) {
  auto database = open();
  ASSERT_TRUE(database);
  // A new file is marked as excluded from backup.
  EXPECT_TRUE(platform::os::FileManager::shared().is_excluded_from_backup(file()).value());
  RawSqlite raw(file());
  // Both lists are sorted, so only the set of table names is compared, not their creation order.
  auto tables = raw.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid");
  std::vector<std::string> names;
  for (const auto& row : tables) names.push_back(row[0]);
  std::vector<std::string> expected;
  for (const auto& row : kDatabaseSchemaRows) expected.push_back(row.table);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(names.size(), 12u);

  // Three statements are compared as whole strings, which fixes the exact spacing after the
  // opening parenthesis and between columns.
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name='app_metadata'"),
            "CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL, "
            "last_bundle_start_timestamp REAL, day INTEGER, daily_conversions_count INTEGER, daily_events_count "
            "INTEGER, daily_public_events_count INTEGER, daily_error_events_count INTEGER, remote_config_data BLOB, "
            "remote_config_timestamp REAL, daily_real_time_conversion_events_count INTEGER)");
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name='raw_events'"),
            "CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint INTEGER NOT "
            "NULL, data BLOB NOT NULL, is_realtime INTEGER)");
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name='event_filters'"),
            "CREATE TABLE event_filters ( audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, event_name TEXT "
            "NOT NULL, data BLOB NOT NULL, PRIMARY KEY (audience_id, filter_id))");
  // Every table's statement, column by column, from the table above.
  ASSERT_EQ(kDatabaseSchemaRows.size(), 12u);
  // Each statement must start with its elementary columns in order. Each add-on is then cut out
  // wherever it sits, and only ")" may remain. For raw_events, the rest ", is_realtime INTEGER)"
  // becomes ")".
  for (const auto& row : kDatabaseSchemaRows) {
    SCOPED_TRACE(row.table);
    const std::string sql = raw.one("SELECT sql FROM sqlite_master WHERE type='table' AND name='" + row.table + "'");
    std::string prefix = "CREATE TABLE " + row.table + " ( ";
    for (std::size_t i = 0; i < row.elementary.size(); ++i) prefix += (i ? ", " : "") + row.elementary[i];
    ASSERT_EQ(sql.substr(0, prefix.size()), prefix) << sql;
    std::string rest = sql.substr(prefix.size());
    for (const auto& addOn : row.addOns) {
      const std::string piece = ", " + addOn;
      // The piece must be followed by a comma or by the closing parenthesis, so it cannot match
      // the front of a longer column definition.
      const auto at = rest.find(piece + ",") != std::string::npos ? rest.find(piece + ",") : rest.find(piece + ")");
      ASSERT_NE(at, std::string::npos) << addOn << " in " << sql;
      rest.erase(at, piece.size());
    }
    EXPECT_EQ(rest, ")") << sql;
  }
  // The single app_metadata row starts at index 0 with zero timestamps. The start timestamp,
  // although an add-on, reads 0.0 rather than NULL in a new file.
  EXPECT_EQ(raw.rows("SELECT rowid, last_bundle_index, last_bundle_start_timestamp, last_bundle_end_timestamp FROM "
                     "app_metadata"),
            (std::vector<std::vector<std::string>>{{"1", "0", "0.0", "0.0"}}));

  // A second open changes nothing.
  const auto schemaBefore = raw.rows("SELECT name, sql FROM sqlite_master ORDER BY name");
  // Reopening the same file must change no table's statement and must add no second app_metadata
  // row.
  database.reset();
  database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(raw.rows("SELECT name, sql FROM sqlite_master ORDER BY name"), schemaBefore);
  EXPECT_EQ(raw.one("SELECT count(*) FROM app_metadata"), "1");
}

TEST_F(AnalyticsDatabaseTest, OldFilesGainAddOnColumnsAndKeepEveryValue) {
  makeParent();
  {
    RawSqlite raw(file());
    // Builds an old file: app_metadata has only its elementary columns, and raw_events has an
    // extra nullable column and an INTEGER timestamp.
    raw.exec("CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL)");
    raw.exec("INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 7, 1500.5)");
    raw.exec("CREATE TABLE raw_events (name TEXT NOT NULL, extra TEXT, timestamp INTEGER NOT NULL, "
             "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL)");
    raw.exec("INSERT INTO raw_events (name, extra, timestamp, metadata_fingerprint, data) VALUES "
             "('_s', 'x', 1000, -5, x'0a01'), ('_e', NULL, 2000, 6, x'0b')");
  }
  // Opening brings the file up to date. Stored values survive, the integer timestamps come back as
  // REAL, and the added is_realtime column holds NULL.
  auto database = open();
  ASSERT_TRUE(database);
  RawSqlite raw(file());
  EXPECT_EQ(raw.rows("SELECT name, timestamp, metadata_fingerprint, hex(data), is_realtime FROM raw_events ORDER BY "
                     "rowid"),
            (std::vector<std::vector<std::string>>{{"_s", "1000.0", "-5", "0A01", "NULL"},
                                                   {"_e", "2000.0", "6", "0B", "NULL"}}));
  EXPECT_EQ(raw.one("SELECT typeof(timestamp) FROM raw_events LIMIT 1"), "real");
  // Add-on NULLs read as their defaults.
  auto metadata = database->queryAppMetadata(nullptr);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lastBundleIndex(), 7);
  EXPECT_EQ(metadata->lastBundleStartTimestamp(), 0);
  EXPECT_EQ(metadata->lastBundleEndTimestamp(), 1500.5);
  // app_metadata now has its 2 elementary columns plus 9 add-ons.
  EXPECT_EQ(raw.one("SELECT count(*) FROM pragma_table_info('app_metadata')"), "11");
}

TEST_F(AnalyticsDatabaseTest, UnknownNotNullColumnDeletesTheFile) {
  makeParent();
  {
    RawSqlite raw(file());
    // The events table gets an extra NOT NULL column that the schema does not list.
    raw.exec("CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
             "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, mystery INTEGER NOT NULL)");
  }
  // Opening fails, the file is removed, and codes 12047 and 12002 are recorded.
  EXPECT_EQ(open(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(hasCode(recorder_, 12047));
  EXPECT_TRUE(hasCode(recorder_, 12002));
  // The next creation starts from an empty file.
  EXPECT_TRUE(open());

  // An empty database name fails to open and records code 12000.
  EXPECT_EQ(APMDatabase::initWithDatabaseName("", nullptr), nullptr);
  EXPECT_TRUE(hasCode(recorder_, 12000));
}

TEST_F(AnalyticsDatabaseTest, ResetLeavesAnEmptyDatabaseWithTheAppMetadataRow) {
  auto database = open();
  ASSERT_TRUE(database);
  // A queue row and a bundle index of 9 give the reset something to clear.
  ASSERT_TRUE(database->sqliteStore()->upsertRecord(
      {{"data", Value(fd::Bytes{1})}, {"bundle_end_timestamp", Value(5.0)}}, "queue", nullptr));
  auto metadata = analytics::APMAppMetadata::initWithLastBundleIndex(9, 1, 2);
  ASSERT_TRUE(database->updateAppMetadata(*metadata, nullptr));
  // After the reset, the queue is empty and app_metadata is back at index 0.
  database->reset();
  RawSqlite raw(file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM queue"), "0");
  EXPECT_EQ(database->queryAppMetadata(nullptr)->lastBundleIndex(), 0);
}

TEST_F(AnalyticsDatabaseTest, FailedResetKeepsNoStoreAndLaterCallsFail) {
  auto database = open();
  ASSERT_TRUE(database);
  // Both opens of the reset fail to make the parent folder.
  for (int i = 0; i < 2; ++i) {
    // Two failures are queued, one for each of the reset's two open attempts, so neither attempt
    // can create the folder.
    platform::testing::fail_next(platform::testing::FileOp::create_directory, file().parent_path(), EACCES);
  }
  database->reset();
  EXPECT_TRUE(hasCode(recorder_, 12001));
  // After the failed reset there is no store. Queries report that the database is not open, and
  // inserts, transactions and filter reads fail or return empty.
  EXPECT_EQ(database->sqliteStore(), nullptr);
  std::optional<fd::Error> error;
  EXPECT_EQ(database->queryAppMetadata(&error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localized_description(), "Query records failed. Database not open.");
  EXPECT_FALSE(database->insertRawEvent(analytics::APMEvent::initWithOrigin("app", false, "e", 1, 0, {}).get(), 1,
                                        false, nullptr));
  EXPECT_FALSE(database->performTransaction([] { return true; }));
  EXPECT_TRUE(database->allFilterResults(nullptr).empty());
}

TEST_F(AnalyticsDatabaseTest, UpsertHonoursTheTableLimit) {
  auto database = open();
  ASSERT_TRUE(database);
  // Turns a name into a complete events row. The second argument is ignored.
  APMDatabase::DictionaryBlock<std::string> toRecord = [](const std::string& name, std::string_view) {
    return std::optional<APMRecord>(APMRecord{{"name", Value(name)},
                                              {"lifetime_count", Value(1)},
                                              {"current_bundle_count", Value(1)},
                                              {"last_fire_timestamp", Value(1.0)}});
  };
  // 1000 distinct names fill the table exactly to the limit passed in. The transaction ends with
  // false at the first failed upsert.
  ASSERT_TRUE(database->performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      const std::string name = "e" + std::to_string(i);
      if (!database->upsertDataType(&name, "events", "name", Value(name), 1000, nullptr, toRecord)) return false;
    }
    return true;
  }));
  const std::string extra = "one too many";
  std::optional<fd::Error> error;
  // A new key beyond the limit fails with code 2. An existing key is still accepted, since it
  // replaces a row rather than adding one.
  EXPECT_FALSE(database->upsertDataType(&extra, "events", "name", Value(extra), 1000, &error, toRecord));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->localized_description(), "Failed to insert data type. Table is full");
  const std::string existing = "e5";
  EXPECT_TRUE(database->upsertDataType(&existing, "events", "name", Value(existing), 1000, nullptr, toRecord));

  error.reset();
  // An update of an absent key is an error rather than an insert.
  EXPECT_FALSE(database->updateDataType(&extra, "events", "name", Value(extra), &error, toRecord));
  EXPECT_EQ(error->localized_description(), "Failed to update record. Item doesn't exist");

  // Rejects e1 so that the calls below show how a row that fails to convert is handled.
  APMDatabase::DataTypeBlock<std::string> fromRow = [](const APMRecord& row) -> std::shared_ptr<std::string> {
    const auto* name = row.get("name").string();
    return name && *name != "e1" ? std::make_shared<std::string>(*name) : nullptr;
  };
  // With a limit of 3, rows e0, e1 and e2 are read and e1 is dropped, leaving two.
  auto all = database->allDataTypesFromTableWithName<std::string>("events", 3, nullptr, fromRow);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);  // e0, e2: e1 does not convert
  error.reset();
  const Value e1("e1");
  // For a lookup by key, the same failed conversion fails the whole call with an error.
  EXPECT_FALSE(database->dataTypesFromTableWithName<std::string>("events", "name", &e1, &error, fromRow));
  EXPECT_EQ(error->localized_description(), "Failed to initialize data types from dictionaries");
}

TEST_F(AnalyticsDatabaseTest, ServerConfigurationIsStoredAndLoadedByTheRemoteConfiguration) {
  auto database = open();
  ASSERT_TRUE(database);
  std::optional<fd::Error> error;
  // With nothing stored, the query gives nullptr without an error, and there is no update time.
  EXPECT_EQ(database->queryMeasurementConfigWithError(&error), nullptr);
  EXPECT_FALSE(error);
  EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(&error), std::nullopt);

  auto withoutAppID = wire::RIDUZMeasurementConfig::make();
  // Only field 0 is set, and field 1, the one given "1:app" below, is left out. The update is
  // refused.
  wire::NANOSetInt64(withoutAppID.get(), 0, 3);
  EXPECT_FALSE(database->updateRemoteConfig(*withoutAppID, &error));
  EXPECT_EQ(error->localized_description(), "Missing Dozada app ID in measurement configuration");

  auto config = wire::RIDUZMeasurementConfig::make();
  wire::NANOSetInt64(config.get(), 0, 42);
  wire::NANOSetString(config.get(), 1, "1:app");
  // The configuration is written through one remote-config object and loaded by a second one built
  // on the same database, which reads version 42 from field 0.
  auto remote = analytics::APMRemoteConfig::initWithAppID("1:app", database);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->updateMeasurementConfig(config));
  EXPECT_TRUE(database->lastRemoteConfigUpdateTimestamp(nullptr).has_value());

  auto loaded = analytics::APMRemoteConfig::initWithAppID("1:app", database);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version(), 42);

  // A damaged blob reads as an error, not a configuration.
  RawSqlite raw(file());
  // Overwrites the stored configuration with bytes that do not parse.
  raw.exec("UPDATE app_metadata SET remote_config_data = x'ffffffff'");
  error.reset();
  EXPECT_EQ(database->queryMeasurementConfigWithError(&error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localized_description(), "Remote config data is corrupted");
}

}  // namespace
}  // namespace analytics_test
