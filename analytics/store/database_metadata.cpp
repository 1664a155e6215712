// APMDatabase: daily counts in the app-metadata row, event aggregates, user
// attributes and purchase fingerprints.
#include <cmath>

#include "analytics/config/persisted_config.h"
#include "analytics/model/name_tables.h"
#include "analytics/model/validator.h"
#include "analytics/store/database.h"
#include "analytics/store/database_rows.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

// The generic row helpers take these table names, but the raw SQL strings below spell the same
// tables out literally, so renaming a table means changing both places.
constexpr std::string_view kAppMetadata = "app_metadata";
constexpr std::string_view kEvents = "events";
constexpr std::string_view kUserAttributes = "user_attributes";
constexpr std::string_view kPurchases = "purchase_transactions";
// Row cap handed to the generic read and upsert helpers for the events and user_attributes tables.
constexpr std::int64_t kTableLimit = 1000;
// Number of newest purchase fingerprints kept; older ones are trimmed after each new insert.
constexpr std::int64_t kPurchasesKept = 1000;
constexpr std::string_view kLifetimeValuePrefix = "_ltv_";

// Every warning in this file goes to the shared database monitor.
APMMonitor& databaseMetadataMonitor() { return APMDatabaseMonitor(); }

// Reads a column as a 32-bit int. A missing or non-numeric column yields fallback instead of
// failing the whole row.
std::int32_t int32Or(const Value& value, std::int32_t fallback) {
  return value.is_number() ? static_cast<std::int32_t>(*value.as_int()) : fallback;
}

// Maps daily counts onto the app-metadata columns and never returns nullopt. The unnamed
// table-name argument is ignored. The column names must match the ones dailyCounts reads back.
std::optional<APMRecord> dailyCountsRecord(const APMDailyCounts& counts, std::string_view) {
  return APMRecord{{"day", Value(counts.day())},
                   {"daily_conversions_count", Value(counts.conversionsCount())},
                   {"daily_events_count", Value(counts.allEventsCount())},
                   {"daily_public_events_count", Value(counts.publicEventsCount())},
                   {"daily_error_events_count", Value(counts.errorEventsCount())},
                   {"daily_real_time_conversion_events_count", Value(counts.realtimeCount())}};
}

// Rebuilds aggregates from an events row. It returns nullptr for a row without a string name or
// one that initWithName rejects. Defaults are 0 for counts and timestamps, 1 for the sampling rate
// and false for the exempt flag. A stored sampling rate of 0 stays 0; only a missing rate becomes
// 1.
std::shared_ptr<APMEventAggregates> aggregatesFromRow(const APMRecord& row) {
  const auto* name = row.get("name").string();
  if (!name) return nullptr;
  auto aggregates = APMEventAggregates::initWithName(*name, int32Or(row.get("lifetime_count"), 0),
                                                     int32Or(row.get("current_bundle_count"), 0),
                                                     row.get("last_fire_timestamp").as_double().value_or(0));
  if (!aggregates) return nullptr;
  aggregates->setLastBundledTimestamp(row.get("last_bundled_timestamp").as_double().value_or(0));
  // The complex event ID is copied only when it is numeric. This mirrors aggregatesRecord, which
  // leaves the column out otherwise.
  if (const Value& id = row.get("last_sampled_complex_event_id"); id.is_number()) {
    aggregates->setLastSampledComplexEventID(id);
  }
  aggregates->setLastSamplingRate(int32Or(row.get("last_sampling_rate"), 1));
  // The flag is stored as 0 or 1, and any nonzero integer reads back as true.
  aggregates->setLastExemptFromSampling(row.get("last_exempt_from_sampling").as_int().value_or(0) != 0);
  aggregates->setLastBundledDay(int32Or(row.get("last_bundled_day"), 0));
  return aggregates;
}

// Inverse of aggregatesFromRow. An empty name is logged and returns nullopt, because name is the
// key updateEventAggregates upserts on.
std::optional<APMRecord> aggregatesRecord(const APMEventAggregates& aggregates, std::string_view) {
  if (aggregates.name().empty()) {
    databaseMetadataMonitor().logWithLevel(kAPMLogWarningMonitored, 12020,
                           "Received event aggregates object with empty name for getting dictionary representation");
    return std::nullopt;
  }
  APMRecord record{{"name", Value(aggregates.name())},
                   {"lifetime_count", Value(aggregates.lifetimeCount())},
                   {"current_bundle_count", Value(aggregates.currentBundleCount())},
                   {"last_fire_timestamp", Value(aggregates.lastFireTimestamp())},
                   {"last_bundled_timestamp", Value(aggregates.lastBundledTimestamp())},
                   {"last_sampling_rate", Value(aggregates.lastSamplingRate())},
                   {"last_exempt_from_sampling", Value(aggregates.lastExemptFromSampling() ? 1 : 0)},
                   {"last_bundled_day", Value(aggregates.lastBundledDay())}};
  // The key is left out rather than storing a non-number, so the reader's is_number check leaves
  // the ID unset.
  if (aggregates.lastSampledComplexEventID().is_number()) {
    record.set("last_sampled_complex_event_id", aggregates.lastSampledComplexEventID());
  }
  return record;
}

// Returns nullptr when the name is not a string or APMValue::valueFromObject cannot convert the
// value column. A missing origin becomes an empty string rather than rejecting the row, and a
// missing timestamp becomes 0.
APMUserAttributeRef userAttributeFromRow(const APMRecord& row) {
  const auto* name = row.get("name").string();
  if (!name) return nullptr;
  auto value = APMValue::valueFromObject(row.get("value"));
  if (!value) return nullptr;
  const auto* origin = row.get("origin").string();
  return APMUserAttribute::initWithOrigin(origin ? *origin : std::string(), *name, value,
                                          row.get("set_timestamp").as_double().value_or(0));
}

// Rejects, in this order, a missing value, an empty origin, an empty name and an empty string
// value. Each has its own log code and returns nullopt. Numeric values are only checked for being
// present.
std::optional<APMRecord> userAttributeRecord(const APMUserAttribute& attribute, std::string_view) {
  if (!attribute.value()) {
    databaseMetadataMonitor().logWithLevel(kAPMLogWarningMonitored, 12021, "Received empty user property for getting dictionary representation");
    return std::nullopt;
  }
  if (attribute.origin().empty()) {
    databaseMetadataMonitor().logWithLevel(kAPMLogErrorMonitored, 12022, "Received user property with empty origin for getting dictionary representation");
    return std::nullopt;
  }
  if (attribute.name().empty()) {
    databaseMetadataMonitor().logWithLevel(kAPMLogWarningMonitored, 12023, "Received user property with empty name for getting dictionary representation");
    return std::nullopt;
  }
  // value_or("") makes a string value whose stringValue() is absent count as empty too.
  if (attribute.value()->isString() && attribute.value()->stringValue().value_or("").empty()) {
    databaseMetadataMonitor().logWithLevel(kAPMLogErrorMonitored, 12024, "Received empty string value for user property");
    return std::nullopt;
  }
  return APMRecord{{"origin", Value(attribute.origin())},
                   {"name", Value(attribute.name())},
                   {"value", APMStorableValue(*attribute.value())},
                   {"set_timestamp", Value(attribute.lastSetTimestamp())}};
}

// A name is public when it is nonempty, does not start with "_", has no reserved prefix and is not
// in the user-property name table. This is stricter than publicUserAttributeCount, which only
// excludes a leading "_".
bool isPublicUserAttributeName(const std::string& name) {
  return !name.empty() && name.front() != '_' && !APMDataTypeValidator::hasReservedPrefixes(name) &&
         !APMUserPropertyNameTable().contains(name);
}

}  // namespace

// MARK: Daily counts

std::shared_ptr<APMDailyCounts> APMDatabase::dailyCounts(APMErrorOut error) {
  // Without a persisted config the day boundary uses an offset of 0.
  const double midnightOffset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
  // Whole days of the clock value after the offset. For example, now 190000 with offset 7200 gives
  // floor(182800 / 86400) = 2.
  const auto today = static_cast<std::int32_t>(std::floor((APMDatabaseNow() - midnightOffset) / 86400));
  // today is used only as the default for a row without a day column. A stored day is returned as
  // it is, so the counts may belong to an earlier day.
  DataTypeBlock<APMDailyCounts> fromRow = [today](const APMRecord& row) -> std::shared_ptr<APMDailyCounts> {
    if (row.empty()) {
      databaseMetadataMonitor().logWithLevel(kAPMLogWarningMonitored, 12009, "Received empty dictionary for getting daily counts");
      return nullptr;
    }
    return std::make_shared<APMDailyCounts>(
        int32Or(row.get("day"), today), int32Or(row.get("daily_conversions_count"), 0),
        int32Or(row.get("daily_events_count"), 0), int32Or(row.get("daily_public_events_count"), 0),
        int32Or(row.get("daily_error_events_count"), 0), int32Or(row.get("daily_real_time_conversion_events_count"), 0));
  };
  // Reads the single app-metadata row whose rowid equals APMAppMetadataKey(). A failed read and a
  // missing row both return nullptr.
  auto counts = dataTypesFromTableWithName<APMDailyCounts>(kAppMetadata, "rowid", &APMAppMetadataKey(), error, fromRow);
  if (!counts || counts->empty()) return nullptr;
  return counts->front();
}

// Writes through dailyCountsRecord into that same rowid-keyed row.
bool APMDatabase::updateDailyCounts(const APMDailyCounts& counts, APMErrorOut error) {
  return updateDataType<APMDailyCounts>(&counts, kAppMetadata, "rowid", APMAppMetadataKey(), error,
                                        dailyCountsRecord);
}

// MARK: Event aggregates

std::optional<std::int64_t> APMDatabase::publicEventCount(APMErrorOut error) {
  // LIKE '!_%' with '!' as the escape character matches a literal leading underscore. The query
  // therefore counts every events row whose name does not start with "_".
  return integerForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
}

std::optional<std::vector<std::shared_ptr<APMEventAggregates>>> APMDatabase::allEventAggregates(APMErrorOut error) {
  return allDataTypesFromTableWithName<APMEventAggregates>(kEvents, kTableLimit, error, aggregatesFromRow);
}

// Looks up by the name column. A failed query and a missing row both give nullptr.
std::shared_ptr<APMEventAggregates> APMDatabase::eventAggregatesWithName(std::string_view name, APMErrorOut error) {
  const Value key(name);
  auto all = dataTypesFromTableWithName<APMEventAggregates>(kEvents, "name", &key, error, aggregatesFromRow);
  if (!all || all->empty()) return nullptr;
  return all->front();
}

// A null pointer is logged but still passed on, keyed by an empty name. Otherwise the row is keyed
// on the aggregates' name.
bool APMDatabase::updateEventAggregates(const APMEventAggregates* aggregates, APMErrorOut error) {
  if (!aggregates) {
    databaseMetadataMonitor().logWithLevel(kAPMLogWarningMonitored, 12019, "Received empty event aggregates object for getting dictionary representation");
  }
  const Value key(aggregates ? aggregates->name() : std::string());
  return upsertDataType<APMEventAggregates>(aggregates, kEvents, "name", key, kTableLimit, error, aggregatesRecord);
}

// MARK: User attributes

std::optional<std::int64_t> APMDatabase::publicUserAttributeCount(APMErrorOut error) {
  // Same underscore test as publicEventCount, applied to user attributes. Reserved prefixes and
  // the name table are not considered here.
  return integerForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
}

std::optional<std::int64_t> APMDatabase::userAttributeCountForOrigin(std::string_view origin, APMErrorOut error) {
  // An empty origin returns nullopt with error code 1, before any query runs.
  if (!APMCheckSuccess(!origin.empty(), error, 1, "Received empty user property origin for count query"))
    return std::nullopt;
  return integerForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {Value(origin)}, error);
}

// Returns nullopt for an empty name or a failed query. Otherwise it reports whether any row has
// exactly this name.
std::optional<bool> APMDatabase::containsUserAttributeWithName(std::string_view name, APMErrorOut error) {
  if (!APMCheckSuccess(!name.empty(), error, 1, "Received empty user property name for exists query"))
    return std::nullopt;
  auto exists =
      integerForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", {Value(name)}, error);
  if (!exists) return std::nullopt;
  return *exists != 0;
}

// A failed query and an absent attribute both give nullptr; readUserAttributeWithName keeps these
// two cases apart.
APMUserAttributeRef APMDatabase::userAttributeWithName(std::string_view name, APMErrorOut error) {
  const Value key(name);
  auto all = dataTypesFromTableWithName<APMUserAttribute>(kUserAttributes, "name", &key, error, userAttributeFromRow);
  if (!all || all->empty()) return nullptr;
  return all->front();
}

// nullopt means the query failed, and an empty ref means there was no row. A row that
// userAttributeFromRow rejects also gives an empty ref, so it reads as absent.
std::optional<APMUserAttributeRef> APMDatabase::readUserAttributeWithName(std::string_view name, APMErrorOut error) {
  auto rows = records("SELECT rowid, * FROM user_attributes WHERE name = ?", {Value(name)}, error);
  if (!rows) return std::nullopt;
  if (rows->empty()) return APMUserAttributeRef();
  return userAttributeFromRow(rows->front());
}

std::optional<std::vector<APMUserAttributeRef>> APMDatabase::allLifetimeValueUserAttributes(APMErrorOut error) {
  // The literal prefix: a LIKE pattern would take "_" as a wildcard and fold
  // case, matching names such as "xltvq" or "_LTV_x".
  auto rows = records("SELECT * FROM user_attributes WHERE substr(name, 1, 5) = ? ORDER BY set_timestamp DESC",
                      {Value(kLifetimeValuePrefix)}, error);
  // Rows that do not convert are dropped silently; the rest keep newest-set-first order.
  if (!rows) return std::nullopt;
  std::vector<APMUserAttributeRef> attributes;
  for (const auto& row : *rows) {
    if (auto attribute = userAttributeFromRow(row)) attributes.push_back(std::move(attribute));
  }
  return attributes;
}

std::optional<std::vector<APMUserAttributeRef>> APMDatabase::userAttributesIncludingInternal(bool includeInternal,
                                                                                            APMErrorOut error) {
  // The table is read once and the public filter is applied in memory.
  auto all = allDataTypesFromTableWithName<APMUserAttribute>(kUserAttributes, kTableLimit, error, userAttributeFromRow);
  if (includeInternal) return all;
  std::vector<APMUserAttributeRef> publicOnes;
  // When includeInternal is false, a failed read returns an empty list rather than nullopt. When
  // includeInternal is true, the nullopt is passed back unchanged.
  for (const auto& attribute : all.value_or(std::vector<APMUserAttributeRef>{})) {
    if (isPublicUserAttributeName(attribute->name())) publicOnes.push_back(attribute);
  }
  return publicOnes;
}

// Same shape as updateEventAggregates: a null attribute is logged, then passed on with an
// empty-name key. userAttributeRecord does the field checks.
bool APMDatabase::updateUserAttribute(const APMUserAttribute* attribute, APMErrorOut error) {
  if (!attribute) {
    databaseMetadataMonitor().logWithLevel(kAPMLogWarningMonitored, 12021, "Received empty user property for getting dictionary representation");
  }
  const Value key(attribute ? attribute->name() : std::string());
  return upsertDataType<APMUserAttribute>(attribute, kUserAttributes, "name", key, kTableLimit, error,
                                          userAttributeRecord);
}

bool APMDatabase::deleteUserAttributeWithName(std::string_view name, APMErrorOut error) {
  const Value key(name);
  // Returns false when the store cannot be opened; otherwise it returns the store's result for
  // deleting rows with this name.
  auto* store = openStore(error);
  return store && store->deleteRecordFromTableWithName(kUserAttributes, "name", &key, error);
}

// MARK: Purchase fingerprints

std::optional<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(std::string_view fingerprint,
                                                                          APMErrorOut error) {
  // Returns false for an empty or already-stored fingerprint, true after inserting a new one, and
  // nullopt when any step fails.
  if (fingerprint.empty()) return false;
  auto exists = integerForQuery("SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
                                {Value(fingerprint)}, error);
  if (!exists) return std::nullopt;
  if (*exists != 0) return false;
  auto* store = openStore(error);
  if (!store) return std::nullopt;
  if (!store->upsertRecord(APMRecord{{"fingerprint", Value(fingerprint)}}, kPurchases, error)) return std::nullopt;
  // Trims the table to the newest kPurchasesKept rowids. SQLite treats LIMIT -1 as no upper bound,
  // so OFFSET 1000 skips the newest 1000 rows and deletes the rest. With 1001 rows, only the
  // oldest is removed.
  if (!store->deleteRecordsFromTableWithName(
          kPurchases, "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
          {Value(kPurchasesKept)}, error)) {
    // The new fingerprint is already stored when the trim fails, so nullopt here does not mean
    // nothing was written.
    return std::nullopt;
  }
  return true;
}

}  // namespace analytics
