// APMDatabase: the audience tables (event and property filters, filter
// results, complex events) and the conditional user properties.
#include <algorithm>

#include "analytics/store/database.h"
#include "analytics/store/database_rows.h"
#include "wire/measurement/measurement.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Array;
using fd::Value;

namespace {

// Table names used by the queries and writes below; only these tables are touched through the
// store helpers. The SQL strings in allAudienceIDs, conditionalUserPropertiesWithCondition and
// mainEventAndChildCountPairWithEventID name their tables literally, so renaming a table means
// editing both the constant and those strings.
constexpr std::string_view kEventFilters = "event_filters";
constexpr std::string_view kPropertyFilters = "property_filters";
constexpr std::string_view kFilterValues = "audience_filter_values";
constexpr std::string_view kConditionalProperties = "conditional_properties";
constexpr std::string_view kMainEventParams = "main_event_params";
// Passed as the limit argument of upsertDataType when a conditional user property is written; it
// is not used anywhere else in this file.
constexpr std::int64_t kConditionalPropertyLimit = 1000;

// Every warning and error in this file is logged through the shared database monitor, so these
// entries appear alongside the other database logs.
APMMonitor& databaseAudiencesMonitor() { return APMDatabaseMonitor(); }

// Yields nullopt when the column is absent, null or not an integer. Otherwise the 64-bit integer
// is narrowed to 32 bits, which is the width the filter IDs and audience IDs use here.
std::optional<std::int32_t> int32At(const APMRecord& row, std::string_view column) {
  const Value& value = row.get(column);
  if (!value.is_integer()) return std::nullopt;
  return static_cast<std::int32_t>(*value.as_int());
}

// Returns a copy of the column's bytes, or empty bytes when the column is missing, null or not
// data. This is how a null previous_results column comes back as an empty value.
fd::Bytes dataAt(const APMRecord& row, std::string_view column) {
  const auto* data = row.get(column).data();
  return data ? *data : fd::Bytes();
}

std::shared_ptr<APMEventFilter> eventFilterFromRow(const APMRecord& row) {
  const auto audience = int32At(row, "audience_id");
  const auto filter = int32At(row, "filter_id");
  const auto* name = row.get("event_name").string();
  // A row missing any required column gets the same warning as an empty row and produces nullptr.
  // The data column is not required, so a row without it gives a filter with empty data, even
  // though eventFilterRecord refuses to write such a filter.
  if (row.empty() || !audience || !filter || !name) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12025, "Received empty dictionary for getting event filter");
    return nullptr;
  }
  return std::make_shared<APMEventFilter>(*audience, *filter, *name, dataAt(row, "data"));
}

std::shared_ptr<APMPropertyFilter> propertyFilterFromRow(const APMRecord& row) {
  const auto audience = int32At(row, "audience_id");
  const auto filter = int32At(row, "filter_id");
  const auto* name = row.get("property_name").string();
  // Same rule as for event filters: audience_id, filter_id and property_name must all be present.
  // A missing data column reads as empty bytes.
  if (row.empty() || !audience || !filter || !name) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12029, "Received empty dictionary for getting property filter");
    return nullptr;
  }
  return std::make_shared<APMPropertyFilter>(*audience, *filter, *name, dataAt(row, "data"));
}

std::shared_ptr<APMFilterResult> filterResultFromRow(const APMRecord& row) {
  const auto audience = int32At(row, "audience_id");
  // Only audience_id is required. Both result columns go through dataAt, so a null column becomes
  // empty bytes rather than failing the row.
  if (row.empty() || !audience) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12033, "Received empty dictionary for getting filter result");
    return nullptr;
  }
  return std::make_shared<APMFilterResult>(*audience, dataAt(row, "current_results"), dataAt(row, "previous_results"));
}

// Checks run in order: null filter, then empty name, then empty data. Each check logs its own code
// and returns nullopt, so only the first problem found is reported.
std::optional<APMRecord> eventFilterRecord(const APMEventFilter* filter) {
  if (!filter) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12026, "Received empty event filter for getting dictionary representation");
    return std::nullopt;
  }
  if (filter->eventName().empty()) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12027, "Received event filter with empty event name for getting dictionary representation");
    return std::nullopt;
  }
  if (filter->data().empty()) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12028, "Received event filter with empty data for getting dictionary representation");
    return std::nullopt;
  }
  return APMRecord{{"audience_id", Value(filter->audienceID())},
                   {"filter_id", Value(filter->filterID())},
                   {"event_name", Value(filter->eventName())},
                   {"data", Value(filter->data())}};
}

std::optional<APMRecord> propertyFilterRecord(const APMPropertyFilter* filter) {
  if (!filter) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12030, "Received empty property filter for getting dictionary representation");
    return std::nullopt;
  }
  if (filter->propertyName().empty()) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12031,
                           "Received property filter with empty property name for getting dictionary representation");
    return std::nullopt;
  }
  if (filter->data().empty()) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12032, "Received property filter with empty data for getting dictionary representation");
    return std::nullopt;
  }
  return APMRecord{{"audience_id", Value(filter->audienceID())},
                   {"filter_id", Value(filter->filterID())},
                   {"property_name", Value(filter->propertyName())},
                   {"data", Value(filter->data())}};
}

// current_results must be non-empty, but previous_results may be empty. An empty previous_results
// is stored as a null Value, and dataAt turns that null back into empty bytes on read, so a write
// followed by a read gives the same result.
std::optional<APMRecord> filterResultRecord(const APMFilterResult* result) {
  if (!result) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12034, "Received empty filter result for getting dictionary representation");
    return std::nullopt;
  }
  if (result->currentResults().empty()) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogWarningMonitored, 12035, "Received filter result with empty data for getting dictionary representation");
    return std::nullopt;
  }
  return APMRecord{{"audience_id", Value(result->audienceID())},
                   {"current_results", Value(result->currentResults())},
                   {"previous_results", result->previousResults().empty() ? Value() : Value(result->previousResults())}};
}

// Writes the records one by one; the first failure ends the call.
template <class T>
bool upsertEach(APMSqliteStore* store, const std::vector<std::shared_ptr<T>>& objects, std::string_view table,
                std::optional<APMRecord> (*toRecord)(const T*), APMErrorOut error) {
  // When a conversion returns nullopt, an empty record is passed to upsertRecord and the store's
  // answer decides whether the loop goes on. The loop does not undo rows already written before a
  // failure.
  for (const auto& object : objects) {
    if (!store->upsertRecord(toRecord(object.get()).value_or(APMRecord{}), table, error)) return false;
  }
  return true;
}

// A filter's key as "(audience_id=%d AND filter_id=%d)", joined by " OR ".
template <class T>
std::optional<std::string> filterKeysCondition(const std::vector<std::shared_ptr<T>>& filters, APMErrorOut error,
                                               std::string_view unknownType) {
  // Example: filters (audience 5, filter 1) and (audience 5, filter 2) give "(audience_id=5 AND
  // filter_id=1) OR (audience_id=5 AND filter_id=2)". An empty vector yields an empty string,
  // which is why callers reject empty input first.
  std::string condition;
  for (const auto& filter : filters) {
    // A null entry aborts the whole condition, so nothing is deleted even when the other entries
    // are valid.
    if (!APMCheckNotNil(filter, error, 1, unknownType)) return std::nullopt;
    if (!condition.empty()) condition += " OR ";
    condition += "(audience_id=" + std::to_string(filter->audienceID()) +
                 " AND filter_id=" + std::to_string(filter->filterID()) + ")";
  }
  return condition;
}

// One stored event column of a conditional property; false when it is present
// but does not convert (logged with the property's name).
bool readStoredEvent(const APMRecord& row, std::string_view column, std::int64_t code, std::string_view text,
                     const std::string& name, APMEventRef* event) {
  const Value& blob = row.get(column);
  // A null column means no event was stored. The call succeeds and leaves *event untouched, so it
  // stays null.
  if (blob.is_null()) return true;
  std::optional<fd::Error> error;
  *event = APMEventFromBlob(blob, &error);
  // Success is judged by the decoded event itself, not by whether error was set. The error, when
  // present, is only added to the log entry as context.
  if (*event) return true;
  databaseAudiencesMonitor().logWithLevel(kAPMLogErrorMonitored, code, text, Value(name), error ? APMErrorContext(*error) : Value());
  return false;
}

// Missing name or origin becomes an empty string, and missing numeric columns default to 0. A
// missing trigger_event_name leaves the property's default in place.
APMConditionalUserPropertyRef conditionalPropertyFromRow(const APMRecord& row) {
  auto property = std::make_shared<APMConditionalUserProperty>();
  const auto* name = row.get("name").string();
  const auto* origin = row.get("origin").string();
  property->setName(name ? *name : std::string());
  property->setOrigin(origin ? *origin : std::string());
  property->setValue(APMValue::valueFromObject(row.get("value")));
  property->setTriggerTimeout(row.get("trigger_timeout").as_double().value_or(0));
  property->setTimeToLive(row.get("time_to_live").as_double().value_or(0));
  if (const auto* trigger = row.get("trigger_event_name").string()) property->setTriggerEventName(*trigger);
  APMEventRef triggered, timedOut, expired;
  // The three event columns are read in order with short-circuit evaluation. The first present but
  // undecodable blob discards the whole row, and later columns are then neither read nor logged.
  if (!readStoredEvent(row, "triggered_event", 12036,
                       "Cannot create conditional user property from database. Triggered event data is invalid. Name, "
                       "error",
                       property->name(), &triggered) ||
      !readStoredEvent(row, "timed_out_event", 12037,
                       "Cannot create conditional user property from database. Timed out event data is invalid. Name, "
                       "error",
                       property->name(), &timedOut) ||
      !readStoredEvent(row, "expired_event", 12038,
                       "Cannot create conditional user property from database. Expired event data is invalid. Name, "
                       "error",
                       property->name(), &expired)) {
    return nullptr;
  }
  property->setTriggeredEvent(triggered);
  property->setTimedOutEvent(timedOut);
  property->setExpiredEvent(expired);
  // Any non-zero integer counts as active. A missing or non-integer column counts as inactive.
  property->setActive(row.get("active").as_int().value_or(0) != 0);
  property->setCreationTimestamp(row.get("creation_timestamp").as_double().value_or(0));
  property->setTriggeredTimestamp(row.get("triggered_timestamp").as_double().value_or(0));
  return property;
}

// Name, origin and value are required, in that order, and each is logged at error level. The
// timestamps and timeouts are always written, even when they are 0.
std::optional<APMRecord> conditionalPropertyRecord(const APMConditionalUserProperty& property) {
  if (property.name().empty()) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogErrorMonitored, 12040,
                           "Received conditional user property with empty name for getting dictionary representation");
    return std::nullopt;
  }
  if (property.origin().empty()) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogErrorMonitored, 12041,
                           "Received conditional user property with empty origin for getting dictionary representation");
    return std::nullopt;
  }
  if (!property.value()) {
    databaseAudiencesMonitor().logWithLevel(kAPMLogErrorMonitored, 12042,
                           "Received conditional user property with nil value for getting dictionary representation");
    return std::nullopt;
  }
  APMRecord record{{"name", Value(property.name())},
                   {"origin", Value(property.origin())},
                   {"value", APMStorableValue(*property.value())},
                   {"creation_timestamp", Value(property.creationTimestamp())},
                   {"active", Value(property.isActive() ? 1 : 0)},
                   {"trigger_timeout", Value(property.triggerTimeout())},
                   {"triggered_timestamp", Value(property.triggeredTimestamp())},
                   {"time_to_live", Value(property.timeToLive())}};
  // The column is set only when non-empty. On read, an absent column leaves the trigger event name
  // at its default.
  if (!property.triggerEventName().empty()) record.set("trigger_event_name", Value(property.triggerEventName()));
  const std::pair<const char*, const APMEventRef*> events[] = {{"triggered_event", &property.triggeredEvent()},
                                                               {"timed_out_event", &property.timedOutEvent()},
                                                               {"expired_event", &property.expiredEvent()}};
  // Unset events are skipped. An event whose blob cannot be encoded is also dropped without a log
  // entry, so its column is left unset.
  for (const auto& entry : events) {
    if (!*entry.second) continue;
    auto blob = APMEventBlob(**entry.second);
    if (blob) record.set(entry.first, Value(std::move(*blob)));
  }
  return record;
}

}  // namespace

// MARK: Audiences

std::optional<std::vector<std::int64_t>> APMDatabase::allAudienceIDs(APMErrorOut error) {
  // UNION removes duplicates across both tables. For example, audiences {1,2} in event_filters and
  // {2,3} in property_filters give the three IDs 1, 2 and 3, in whatever order SQLite returns
  // them.
  auto rows =
      records("SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const auto& row : *rows) {
    const Value& id = row.get("audience_id");
    // A single non-integer ID fails the whole call, and the IDs collected so far are discarded.
    if (!APMCheckSuccess(id.is_integer(), error, 1, "Received nil audience ID for querying all audience IDs"))
      return std::nullopt;
    ids.push_back(*id.as_int());
  }
  return ids;
}

std::optional<std::vector<std::shared_ptr<APMEventFilter>>> APMDatabase::eventFiltersForEventName(
    std::string_view eventName, APMErrorOut error) {
  // An empty name is rejected before any query runs. A valid name with no matching rows is handled
  // by dataTypesFromTableWithName.
  if (!APMCheckSuccess(!eventName.empty(), error, 1, "Received empty event name for getting event filters"))
    return std::nullopt;
  const Value name(eventName);
  return dataTypesFromTableWithName<APMEventFilter>(kEventFilters, "event_name", &name, error, eventFilterFromRow);
}

std::optional<std::vector<std::shared_ptr<APMPropertyFilter>>> APMDatabase::propertyFiltersForPropertyName(
    std::string_view propertyName, APMErrorOut error) {
  if (!APMCheckSuccess(!propertyName.empty(), error, 1, "Received empty property name for getting property filters"))
    return std::nullopt;
  const Value name(propertyName);
  return dataTypesFromTableWithName<APMPropertyFilter>(kPropertyFilters, "property_name", &name, error,
                                                       propertyFilterFromRow);
}

// Only the first returned row is used. A null return comes both from a failed query and from an
// audience with no row, so the return value alone does not tell the two apart.
std::shared_ptr<APMFilterResult> APMDatabase::filterResultForAudienceID(std::int32_t audienceID, APMErrorOut error) {
  const Value id(audienceID);
  auto results = dataTypesFromTableWithName<APMFilterResult>(kFilterValues, "audience_id", &id, error,
                                                             filterResultFromRow);
  if (!results || results->empty()) return nullptr;
  return results->front();
}

std::map<std::int32_t, std::shared_ptr<APMFilterResult>> APMDatabase::allFilterResults(APMErrorOut error) {
  std::map<std::int32_t, std::shared_ptr<APMFilterResult>> byAudience;
  // A query failure gives an empty map, not an error return. If two rows share an audience ID, the
  // later one overwrites the earlier in the map.
  auto results = allDataTypesFromTableWithName<APMFilterResult>(kFilterValues, -1, error, filterResultFromRow);
  for (const auto& result : results.value_or(std::vector<std::shared_ptr<APMFilterResult>>{})) {
    byAudience[result->audienceID()] = result;
  }
  return byAudience;
}

bool APMDatabase::updateEventFilters(const std::vector<std::shared_ptr<APMEventFilter>>& filters, APMErrorOut error) {
  // An empty list is treated as a caller error. The store is opened only after this check, and a
  // null store makes the call return false.
  if (!APMCheckSuccess(!filters.empty(), error, 1, "Received empty event filters to update")) return false;
  auto* store = openStore(error);
  return store && upsertEach<APMEventFilter>(store, filters, kEventFilters, eventFilterRecord, error);
}

bool APMDatabase::updatePropertyFilters(const std::vector<std::shared_ptr<APMPropertyFilter>>& filters,
                                        APMErrorOut error) {
  if (!APMCheckSuccess(!filters.empty(), error, 1, "Received empty property filters to update")) return false;
  auto* store = openStore(error);
  return store && upsertEach<APMPropertyFilter>(store, filters, kPropertyFilters, propertyFilterRecord, error);
}

bool APMDatabase::updateFilterResults(const std::vector<std::shared_ptr<APMFilterResult>>& results,
                                      APMErrorOut error) {
  if (!APMCheckSuccess(!results.empty(), error, 1, "Received empty filter results to update")) return false;
  auto* store = openStore(error);
  return store && upsertEach<APMFilterResult>(store, results, kFilterValues, filterResultRecord, error);
}

bool APMDatabase::deleteFilterResults(const std::vector<std::shared_ptr<APMFilterResult>>& results,
                                      APMErrorOut error) {
  if (!APMCheckSuccess(!results.empty(), error, 1, "Received empty filter results to delete")) return false;
  // IDs are de-duplicated while keeping the order they first appear. For example, results for
  // audiences 7, 7 and 9 give "audience_id IN (7,9)". A null entry stops the call before the store
  // is opened.
  std::vector<std::int32_t> ids;
  for (const auto& result : results) {
    if (!APMCheckNotNil(result, error, 1, "Received unknown type to delete filter result")) return false;
    if (std::find(ids.begin(), ids.end(), result->audienceID()) == ids.end()) ids.push_back(result->audienceID());
  }
  std::string list;
  for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  auto* store = openStore(error);
  // Success means the delete returned a value, whatever that value is, so a list that matches no
  // rows can still succeed.
  return store &&
         store->deleteRecordsFromTableWithName(kFilterValues, "audience_id IN (" + list + ")", {}, error).has_value();
}

bool APMDatabase::deleteEventFilters(const std::vector<std::shared_ptr<APMEventFilter>>& filters, APMErrorOut error) {
  if (!APMCheckSuccess(!filters.empty(), error, 1, "Received empty event filters to delete")) return false;
  auto condition = filterKeysCondition(filters, error, "Received unknown type to delete event filter");
  // When building the condition fails, store stays null. The && guard then stops *condition from
  // being dereferenced on an empty optional.
  auto* store = condition ? openStore(error) : nullptr;
  return store && store->deleteRecordsFromTableWithName(kEventFilters, *condition, {}, error).has_value();
}

bool APMDatabase::deletePropertyFilters(const std::vector<std::shared_ptr<APMPropertyFilter>>& filters,
                                        APMErrorOut error) {
  if (!APMCheckSuccess(!filters.empty(), error, 1, "Received empty property filters to delete")) return false;
  auto condition = filterKeysCondition(filters, error, "Received unknown type to delete property filter");
  auto* store = condition ? openStore(error) : nullptr;
  return store && store->deleteRecordsFromTableWithName(kPropertyFilters, *condition, {}, error).has_value();
}

// Clears the whole event_filters table. Filter results in audience_filter_values are left as they
// are.
bool APMDatabase::deleteAllEventFilters(APMErrorOut error) {
  auto* store = openStore(error);
  return store && store->deleteAllRecordsFromTableWithName(kEventFilters, error);
}

// Clears the whole property_filters table. Filter results and event filters are not touched.
bool APMDatabase::deleteAllPropertyFilters(APMErrorOut error) {
  auto* store = openStore(error);
  return store && store->deleteAllRecordsFromTableWithName(kPropertyFilters, error);
}

// MARK: Conditional user properties

APMConditionalUserPropertyRef APMDatabase::conditionalUserPropertyWithName(std::string_view name, APMErrorOut error) {
  const Value key(name);
  // Only the first returned row is used. A row whose stored event blob cannot be decoded is
  // dropped by conversion, so it reads as if no property had that name.
  auto properties = dataTypesFromTableWithName<APMConditionalUserProperty>(kConditionalProperties, "name", &key,
                                                                          error, conditionalPropertyFromRow);
  if (!properties || properties->empty()) return nullptr;
  return properties->front();
}

bool APMDatabase::updateConditionalUserProperty(const APMConditionalUserProperty* property, APMErrorOut error) {
  if (!property) databaseAudiencesMonitor().logWithLevel(kAPMLogErrorMonitored, 12039, "Received empty conditional user property for getting dictionary representation");
  // With a null property the key becomes an empty string, and both the null pointer and the key
  // are passed on to upsertDataType.
  const Value key(property ? property->name() : std::string());
  // The lambda ignores its second string argument and builds the row from the property alone,
  // using the same required-field checks as conditionalPropertyRecord.
  DictionaryBlock<APMConditionalUserProperty> toRecord = [](const APMConditionalUserProperty& p, std::string_view) {
    return conditionalPropertyRecord(p);
  };
  return upsertDataType<APMConditionalUserProperty>(property, kConditionalProperties, "name", key,
                                                    kConditionalPropertyLimit, error, toRecord);
}

bool APMDatabase::deleteConditionalUserPropertyWithName(std::string_view name, APMErrorOut error) {
  const Value key(name);
  auto* store = openStore(error);
  // Deletes by exact name. The store decides what a name with no row returns.
  return store && store->deleteRecordFromTableWithName(kConditionalProperties, "name", &key, error);
}

std::optional<std::vector<APMConditionalUserPropertyRef>> APMDatabase::timedOutConditionalUserPropertiesWithError(
    APMErrorOut error) {
  // Inactive properties whose age since creation is over trigger_timeout. For example, now=1000,
  // creation=900 and timeout=50 give 100 > 50, so the property has timed out.
  return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                                {Value(APMDatabaseNow())}, error);
}

std::optional<std::vector<APMConditionalUserPropertyRef>> APMDatabase::expiredConditionalUserPropertiesWithError(
    APMErrorOut error) {
  // Active properties whose time since triggering is over time_to_live. For example, now=500,
  // triggered=400 and ttl=200 give 100, so the property is not expired yet.
  return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                {Value(APMDatabaseNow())}, error);
}

std::optional<std::vector<APMConditionalUserPropertyRef>>
APMDatabase::triggeredConditionalUserPropertiesWithEventName(std::string_view eventName, APMErrorOut error) {
  if (!APMCheckSuccess(!eventName.empty(), error, 1,
                       "Received nil/empty event name for querying triggered conditional user properties"))
    return std::nullopt;
  // Uses <= where the timed-out query uses >, so the two sets do not overlap. A property whose age
  // equals its trigger_timeout can still be triggered and is not reported as timed out.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Value(eventName), Value(APMDatabaseNow())}, error);
}

std::optional<std::vector<APMConditionalUserPropertyRef>> APMDatabase::conditionalUserPropertiesWithPrefix(
    std::string_view prefix, std::string_view origin, APMErrorOut error) {
  // Placeholders and parameters are appended in the same order, origin first and then prefix, so
  // each ? binds to the right value. The origin is used as a LIKE pattern as given, while the
  // prefix gets '%' appended. For example, prefix "ab" matches names starting with "ab".
  std::string condition;
  Array parameters;
  if (!origin.empty()) {
    condition = "origin LIKE ?";
    parameters.emplace_back(origin);
  }
  if (!prefix.empty()) {
    condition += condition.empty() ? "" : " AND ";
    condition += "name LIKE ? || '%'";
    parameters.emplace_back(prefix);
  }
  // With no filter at all, a condition that is always true is used, because
  // conditionalUserPropertiesWithCondition rejects an empty condition. Every row is then returned.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, parameters, error);
}

std::optional<std::vector<APMConditionalUserPropertyRef>> APMDatabase::conditionalUserPropertiesWithCondition(
    std::string_view condition, const Array& parameterValues, APMErrorOut error) {
  if (!APMCheckSuccess(!condition.empty(), error, 1, "Received empty condition for querying a conditional user property"))
    return std::nullopt;
  // The condition is pasted into the SQL as it is, and only parameterValues are bound. Callers
  // must keep the number of ? placeholders equal to the number of parameters.
  auto rows = records("SELECT rowid, * FROM conditional_properties WHERE " + std::string(condition), parameterValues,
                      error);
  if (!rows) return std::nullopt;
  std::vector<APMConditionalUserPropertyRef> properties;
  for (const auto& row : *rows) {
    // Rows that fail conversion are skipped rather than failing the query, so the result can hold
    // fewer properties than matched rows. Each skipped row has already been logged in
    // readStoredEvent.
    if (auto property = conditionalPropertyFromRow(row)) properties.push_back(std::move(property));
  }
  return properties;
}

// MARK: Complex events

std::optional<std::pair<APMEventRef, std::int64_t>> APMDatabase::mainEventAndChildCountPairWithEventID(
    std::int64_t eventID, APMErrorOut error) {
  auto rows = records("SELECT * FROM main_event_params WHERE event_id=? LIMIT 1", {Value(static_cast<long long>(eventID))},
                      error);
  // A missing row returns nullopt without going through a check helper. Only a bad blob or a bad
  // count below goes through the error-reporting helpers.
  if (!rows || rows->empty()) return std::nullopt;
  const APMRecord& row = rows->front();
  // error is passed straight to the decoder, so a decode failure may already have filled it in
  // before the nil check below runs.
  auto event = APMEventFromBlob(row.get("main_event"), error);
  if (!APMCheckNotNil(event, error, 3, "Main event blob is nil in database")) return std::nullopt;
  const Value& count = row.get("children_to_process");
  if (!APMCheckSuccess(count.is_integer(), error, 3, "Complex event does not have children count in database"))
    return std::nullopt;
  // The pair holds the decoded main event and the number of child events still to process, as
  // stored in the row.
  return std::make_pair(std::move(event), *count.as_int());
}

bool APMDatabase::updateComplexEventForAudienceEvaluationWithEventID(std::int64_t eventID, std::int64_t childEventCount,
                                                                     const APMEvent* mainEvent, APMErrorOut error) {
  // Both the null check and the blob encoding happen before the store is opened, so a bad event
  // never touches the database.
  if (!APMCheckNotNil(mainEvent, error, 1, "Received nil main event")) return false;
  auto blob = APMEventBlob(*mainEvent);
  if (!APMCheckNotNil(blob, error, 1, "Cannot create the main event blob")) return false;
  auto* store = openStore(error);
  // Writes a single row holding the encoded main event, the event ID and the child count. The
  // upsert replaces whatever row the store matches for this record.
  return store && store->upsertRecord(APMRecord{{"main_event", Value(std::move(*blob))},
                                                {"event_id", Value(static_cast<long long>(eventID))},
                                                {"children_to_process", Value(static_cast<long long>(childEventCount))}},
                                      kMainEventParams, error);
}

bool APMDatabase::deleteComplexEventForAudienceEvaluationWithEventID(std::int64_t eventID, APMErrorOut error) {
  auto* store = openStore(error);
  // Success means the delete returned a value. An event ID with no row can therefore still return
  // true.
  return store && store->deleteRecordsFromTableWithName(kMainEventParams, "event_id=?",
                                                        {Value(static_cast<long long>(eventID))}, error)
                      .has_value();
}

}  // namespace analytics
