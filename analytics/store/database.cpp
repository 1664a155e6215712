// APMDatabase: schema, open and migration, the app-metadata row and the
// stored server configuration.
#include "analytics/store/database.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "analytics/store/database_rows.h"

#include "analytics/config/persisted_config.h"
#include "analytics/monitor/monitor.h"
#include "analytics/support/files.h"
#include "platform/foundation/value.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Array;
using fd::Value;

namespace {

// Every log line in this file goes to the one shared monitor instance.
APMMonitor& databaseMonitor() { return APMMonitor::shared(); }

// Replaces the first "%@" of the format with the context, so "Failed to open database (%@)" with
// context "Init" becomes "Failed to open database (Init)".
std::string withContext(std::string_view format, std::string_view context) {
  std::string text(format);
  text.replace(text.find("%@"), 2, context);
  return text;
}

const Value& appMetadataKey() { return APMAppMetadataKey(); }

// Builds the row written to app_metadata. The rowid is always the app-metadata key, and the
// table-name argument is ignored. Only the three bundle columns are named, so the remote-config
// and daily-count columns of that row are not part of the record.
std::optional<APMRecord> appMetadataRecord(const APMAppMetadata& m, std::string_view) {
  return APMRecord{{"rowid", appMetadataKey()},
                   {"last_bundle_index", Value(m.lastBundleIndex())},
                   {"last_bundle_start_timestamp", Value(m.lastBundleStartTimestamp())},
                   {"last_bundle_end_timestamp", Value(m.lastBundleEndTimestamp())}};
}

// The index and the end timestamp must both read as numbers. A missing one, or an empty row, logs
// 12007 and yields nullptr. A NULL start timestamp becomes 0.
std::shared_ptr<APMAppMetadata> appMetadataFromRow(const APMRecord& row) {
  const auto index = row.get("last_bundle_index").as_int();
  const auto end = row.get("last_bundle_end_timestamp").as_double();
  if (row.empty() || !index || !end) {
    databaseMonitor().logWithLevel(kAPMLogWarningMonitored, 12007, "Received empty dictionary for getting app metadata");
    return nullptr;
  }
  // An index above the int32 maximum, such as 2147483648, yields nullptr with no log entry. The
  // clamp below turns, for example, -7 into -1, so the narrowing cast cannot overflow either way.
  if (*index > std::numeric_limits<std::int32_t>::max()) return nullptr;
  // Any negative index is refused as one.
  return APMAppMetadata::initWithLastBundleIndex(static_cast<std::int32_t>(std::max<std::int64_t>(*index, -1)),
                                                 row.get("last_bundle_start_timestamp").as_double().value_or(0), *end);
}

}  // namespace

// Sets error code 2 with a fixed message; used wherever an operation finds no store.
void APMSetDatabaseNotOpen(APMErrorOut error) {
  APMSetErrorWithoutContext(error, 2, "Query records failed. Database not open.");
}

// Built once on first call as a function-local static, whose initialization is thread-safe in
// C++11. Each entry gives the elementary columns, the add-on columns and the modify description
// passed to ensureTableWithName. Only raw_events has a modify entry, giving timestamp as REAL NOT
// NULL while its elementary form is INTEGER. The "PRIMARY KEY" pairs of the two filter tables
// carry a composite key in the column list.
const std::vector<APMTableSchema>& APMDatabase::schema() {
  static const std::vector<APMTableSchema> tables = {
      {"app_metadata",
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"}},
       {}},
      {"raw_events_metadata",
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {"raw_events",
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}}},
      {"events",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"}},
       {}},
      {"user_attributes",
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {"queue",
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
       {}},
      {"event_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", "(audience_id, filter_id)"}},
       {},
       {}},
      {"property_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", "(audience_id, filter_id)"}},
       {},
       {}},
      {"audience_filter_values",
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"}, {"current_results", "BLOB"}, {"previous_results", "BLOB"}},
       {},
       {}},
      {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"conditional_properties",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
      {"main_event_params",
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}},
       {},
       {}},
  };
  return tables;
}

// An empty name logs 12000 and returns nullptr before any path is built; otherwise
// APMApplicationSupportPath turns the name into a full path.
std::shared_ptr<APMDatabase> APMDatabase::initWithDatabaseName(std::string_view name,
                                                               std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (name.empty()) {
    databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 12000, "Received empty database name in init");
    return nullptr;
  }
  return initWithDatabasePath(APMApplicationSupportPath(name), std::move(persistedConfig));
}

std::shared_ptr<APMDatabase> APMDatabase::initWithDatabasePath(std::string_view path,
                                                               std::shared_ptr<APMPersistedConfig> persistedConfig) {
  // The constructor is private, so the object is made with new inside this factory. The persisted
  // config is attached only after the file has opened and validated. On failure the object is
  // released and nullptr is returned, and "Init" labels the log messages.
  std::shared_ptr<APMDatabase> database(new APMDatabase());
  if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
  database->persistedConfig_ = std::move(persistedConfig);
  return database;
}

// Public entry that always allows one rebuild of a damaged file; reset also comes through here
// with the "Reset" context.
bool APMDatabase::initializeDatabaseResourcesWithContext(std::string_view context, std::string_view path) {
  return initializeDatabaseResources(context, path, true);
}

// Opens the store, ensures every schema table, then makes sure the app-metadata row exists and
// reads. If the tables cannot be ensured, the file and its sidecar files are deleted and the call
// fails. A damaged metadata row triggers one delete-and-reopen when rebuildDamaged is set.
bool APMDatabase::initializeDatabaseResources(std::string_view context, std::string_view path, bool rebuildDamaged) {
  store_ = APMSqliteStore::initWithDatabasePath(path);
  if (!store_) {
    databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 12001, withContext("Failed to open database (%@)", context));
    return false;
  }
  if (!ensureAllTables()) {
    databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 12002, withContext("Failed to create or validate required database tables (%@)", context));
    // Closed before deletion, and no store kept: writes to a deleted file
    // would vanish. Later calls fail "Database not open".
    const std::string storePath = store_->databasePath();
    store_->closeDatabase();
    store_.reset();
    std::optional<fd::Error> removeError;
    // The failure is logged as 12003 only when APMRemoveFile reports an error; a false result
    // without one passes silently.
    if (!APMRemoveFile(storePath, &removeError) && removeError) {
      databaseMonitor().logWithLevel(kAPMLogWarningMonitored, 12003,
                             withContext("Failed to delete old database file after failed validation. Error (%@)",
                                         context),
                             APMErrorContext(*removeError));
    }
    // The rollback-journal, write-ahead-log and shared-memory files beside the SQLite file are
    // removed too, each result ignored, so a later open of the same path starts without them.
    for (std::string_view suffix : {"-journal", "-wal", "-shm"}) (void)APMRemoveFile(storePath + std::string(suffix), nullptr);
    return false;
  }
  bool damaged = false;
  if (!prepareAppMetadata(damaged)) {
    databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 12004, withContext("Failed to initialize App Metadata table (%@)", context));
    // Only damage is rebuilt, and only on the first pass; a failed query or write returns false
    // with the file kept.
    if (!damaged || !rebuildDamaged) return false;
    // A row that cannot be read would fail every later open the same way and
    // keep every event out: the file starts afresh, as after a failed table
    // check. A busy file or a full disk is not damage and keeps its data.
    const std::string storePath = store_->databasePath();
    // The path was read before the store is released because the recursive open below needs it. If
    // deletion fails, 12003 is logged with an empty context value, and the call fails instead of
    // reopening the old file.
    const bool deleted = store_->closeAndDeleteDatabase();
    store_.reset();
    if (!deleted) {
      databaseMonitor().logWithLevel(kAPMLogWarningMonitored, 12003,
                                     withContext("Failed to delete old database file after failed validation. Error (%@)",
                                                 context),
                                     Value());
      return false;
    }
    // The second pass runs with rebuildDamaged false, so a file found damaged again fails instead
    // of looping.
    return initializeDatabaseResources(context, storePath, false);
  }
  return true;
}

// Without a store, false is returned at once. The loop stops at the first failing table; tables
// before it stay ensured, and 12047 is logged only when the store set an error.
bool APMDatabase::ensureAllTables() {
  if (!store_) return false;
  // Every table is tried in the listed order; any failure fails the pass.
  for (const auto& table : schema()) {
    std::optional<fd::Error> error;
    if (store_->ensureTableWithName(table.name, table.elementary, table.addOn, table.modify, &error)) continue;
    if (error) {
      databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 12047, "Failed to ensure table. Table, error", Value(table.name), APMErrorContext(*error));
    }
    return false;
  }
  return true;
}

void APMDatabase::reset() {
  // The path is read before deletion and is empty when there was no store. A failed deletion logs
  // 12055, but the reopen is still tried. Its result is discarded, so after a failure store_ stays
  // null.
  std::string path = store_ ? store_->databasePath() : std::string();
  if (store_ && !store_->closeAndDeleteDatabase()) databaseMonitor().logWithLevel(kAPMLogWarningMonitored, 12055, "Failed to delete database data");
  initializeDatabaseResourcesWithContext("Reset", path);
}

// Without a store, this logs 34007 and returns false without running the block; otherwise the
// store's result is returned.
bool APMDatabase::performTransaction(const std::function<bool()>& block) {
  if (!store_) {
    databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 34007, "Perform transaction failed. Database not open");
    return false;
  }
  return store_->performTransaction(block);
}

// Same check and log code as performTransaction, delegating to the store's outer transaction.
bool APMDatabase::performOuterTransaction(const std::function<bool()>& block) {
  if (!store_) {
    databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 34007, "Perform transaction failed. Database not open");
    return false;
  }
  return store_->performOuterTransaction(block);
}

// With a store, the work runs after commit; with none, it runs immediately, and an empty function
// is dropped.
void APMDatabase::afterCommit(std::function<void()> work) {
  if (store_) {
    store_->afterCommit(std::move(work));
  } else if (work) {
    work();
  }
}

// Public form of the metadata check; the damage flag is discarded.
bool APMDatabase::initializeAppMetadata() {
  bool damaged = false;
  return prepareAppMetadata(damaged);
}

// One transaction holds both the read and a possible first insert. A readable row 1 succeeds. Rows
// present without a readable row 1 set damaged. An empty table gets a fresh row with index 0 and
// both timestamps 0.
bool APMDatabase::prepareAppMetadata(bool& damaged) {
  damaged = false;
  return performTransaction([this, &damaged] {
    std::optional<fd::Error> error;
    // Every row, so that one under another row ID is seen too: the table
    // holds at most one, and a stray row would refuse the fresh one.
    const auto rows = records("SELECT rowid, * FROM app_metadata", {}, &error);
    if (!rows) {
      databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 12005, "Failed to query app metadata");
      return false;
    }
    if (!rows->empty()) {
      // Example: a table holding only a row with rowid 5 has no rowid 1 and is reported damaged,
      // as is a row 1 whose index does not read as an integer.
      const auto row = std::find_if(rows->begin(), rows->end(),
                                    [](const APMRecord& r) { return r.get("rowid").as_int() == 1; });
      if (row != rows->end() && appMetadataFromRow(*row)) return true;
      databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 12005, "Failed to query app metadata");
      damaged = true;
      return false;
    }
    // A table limit of 1 lets this insert pass only while the table is empty: the key matches no
    // row, and the count 0 is below 1.
    auto fresh = APMAppMetadata::initWithLastBundleIndex(0, 0, 0);
    if (!upsertDataType<APMAppMetadata>(fresh.get(), "app_metadata", "rowid", appMetadataKey(), 1, &error,
                                        appMetadataRecord)) {
      // The context value is empty when the upsert failed without setting an error.
      databaseMonitor().logWithLevel(kAPMLogErrorMonitored, 12006, "Unable to update the app metadata. Error",
                             error ? APMErrorContext(*error) : Value());
      return false;
    }
    return true;
  });
}

// A missing store sets the code-2 "Database not open" error and yields nullopt.
std::optional<std::vector<APMRecord>> APMDatabase::records(std::string_view query, const Array& values,
                                                           APMErrorOut error) {
  if (!store_) {
    APMSetDatabaseNotOpen(error);
    return std::nullopt;
  }
  return store_->recordsForQuery(query, values, error);
}

// Returns null after setting the error, so callers test the result rather than store_.
APMSqliteStore* APMDatabase::openStore(APMErrorOut error) {
  if (!store_) APMSetDatabaseNotOpen(error);
  return store_.get();
}

// The query's single value goes through as_int; nullopt comes from a missing store, a failed
// query, or a value as_int cannot convert.
std::optional<std::int64_t> APMDatabase::integerForQuery(std::string_view query, const Array& values,
                                                        APMErrorOut error) {
  auto* store = openStore(error);
  if (!store) return std::nullopt;
  auto number = store->numberForQuery(query, values, error);
  if (!number) return std::nullopt;
  return number->as_int();
}

// A failed query, no row, or a row that does not convert yields nullptr. In the last case
// dataTypesFromTableWithName also sets a code-2 error.
std::shared_ptr<APMAppMetadata> APMDatabase::queryAppMetadata(APMErrorOut error) {
  const DataTypeBlock<APMAppMetadata> fromRow = appMetadataFromRow;
  auto rows = dataTypesFromTableWithName<APMAppMetadata>("app_metadata", "rowid", &appMetadataKey(), error, fromRow);
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

// updateDataType fails with "Item doesn't exist" when the metadata row is missing, so this depends
// on the row made at open.
bool APMDatabase::updateAppMetadata(const APMAppMetadata& metadata, APMErrorOut error) {
  return updateDataType<APMAppMetadata>(&metadata, "app_metadata", "rowid", appMetadataKey(), error,
                                        appMetadataRecord);
}

// A missing or empty encoding, or a missing or empty string field 1, is refused with code 1.
// Otherwise the bytes are stored with the current time in seconds since 1970.
bool APMDatabase::updateRemoteConfig(const wire::RIDUZMeasurementConfig& config, APMErrorOut error) {
  auto bytes = config.protoBuffer();
  if (!bytes || bytes->empty()) {
    APMSetErrorWithoutContext(error, 1, "Invalid measurement config data");
    return false;
  }
  if (wire::NANOGetString(&config, 1).value_or("").empty()) {
    APMSetErrorWithoutContext(error, 1, "Missing Dozada app ID in measurement configuration");
    return false;
  }
  const APMRecord record{{"remote_config_data", Value(std::move(*bytes))},
                         {"remote_config_timestamp", Value(fd::Date::now().since_1970)}};
  // The record is already in row form, so the block passes it through unchanged; a missing
  // metadata row makes the update fail.
  DictionaryBlock<APMRecord> same = [](const APMRecord& r, std::string_view) -> std::optional<APMRecord> { return r; };
  return updateDataType<APMRecord>(&record, "app_metadata", "rowid", appMetadataKey(), error, same);
}

// Writes only remote_config_timestamp and leaves the stored config bytes as they are.
bool APMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, APMErrorOut error) {
  const APMRecord record{{"remote_config_timestamp", Value(timestamp)}};
  DictionaryBlock<APMRecord> same = [](const APMRecord& r, std::string_view) -> std::optional<APMRecord> { return r; };
  return updateDataType<APMRecord>(&record, "app_metadata", "rowid", appMetadataKey(), error, same);
}

// Reads the first app_metadata row without a rowid filter. A NULL or empty blob returns nullptr
// with no error; bytes that do not parse return nullptr and set code 2.
std::shared_ptr<wire::RIDUZMeasurementConfig> APMDatabase::queryMeasurementConfigWithError(APMErrorOut error) {
  auto rows = records("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  if (!rows || rows->empty()) return nullptr;
  const auto* data = rows->front().get("remote_config_data").data();
  if (!data || data->empty()) return nullptr;
  auto config = wire::RIDUZMeasurementConfig::initWithBuffer(*data);
  if (!config) APMSetErrorWithoutContext(error, 2, "Remote config data is corrupted");
  return config;
}

// Gives nullopt while the column is still NULL, as realForQuery does for NULL.
std::optional<double> APMDatabase::lastRemoteConfigUpdateTimestamp(APMErrorOut error) {
  return realForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", error);
}

// Like integerForQuery, but with no bound values and converting with as_double.
std::optional<double> APMDatabase::realForQuery(std::string_view query, APMErrorOut error) {
  auto* store = openStore(error);
  if (!store) return std::nullopt;
  auto number = store->numberForQuery(query, {}, error);
  if (!number) return std::nullopt;
  return number->as_double();
}

}  // namespace analytics
