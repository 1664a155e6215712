// APMDatabase: raw events and the metadata rows they share by fingerprint.
#include "analytics/config/remote_config.h"
#include "analytics/model/measurement_fields.h"
#include "analytics/model/name_tables.h"
#include "analytics/monitor/monitor.h"
#include "analytics/store/database.h"
#include "analytics/store/database_rows.h"
#include "analytics/support/digest.h"
#include "wire/measurement/measurement.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Array;
using fd::Value;

namespace {

namespace mf = measurement_fields;

// Raw events reference their shared metadata row through metadata_fingerprint instead of each
// carrying its own copy.
constexpr std::string_view kRawEvents = "raw_events";
constexpr std::string_view kMetadata = "raw_events_metadata";
// Row cap handed to the metadata upsert.
constexpr std::int64_t kMetadataLimit = 100000;
// Maximum number of raw-event rows returned by one rawEventRowsWithMetadataFingerprint call.
constexpr long long kRawEventsPerRead = 1000;

APMMonitor& databaseRawEventsMonitor() { return APMDatabaseMonitor(); }

// Wraps the fingerprint as long long so it is bound and compared as an integer value.
Value fingerprintValue(std::int64_t fingerprint) { return Value(static_cast<long long>(fingerprint)); }

// The key is apm_64LSBMD5 of the encoded metadata bytes, so byte-identical metadata maps to one
// row. Empty or unencodable metadata is logged and yields nullopt.
std::optional<APMRecord> metadataRecord(const wire::RIDUZMeasurementBundle& metadata, std::string_view) {
  auto bytes = metadata.protoBuffer();
  if (!bytes || bytes->empty()) {
    databaseRawEventsMonitor().logWithLevel(kAPMLogWarningMonitored, 12011, "Received empty measurement bundle metadata for getting dictionary representation");
    return std::nullopt;
  }
  const auto fingerprint = apm_64LSBMD5(*bytes);
  return APMRecord{{"metadata_fingerprint", fingerprintValue(fingerprint)}, {"metadata", Value(std::move(*bytes))}};
}

// Returns nullptr for an empty row, a missing or empty metadata blob, or bytes that initWithBuffer
// rejects.
std::shared_ptr<wire::RIDUZMeasurementBundle> metadataFromRow(const APMRecord& row) {
  if (row.empty()) {
    databaseRawEventsMonitor().logWithLevel(kAPMLogWarningMonitored, 12012, "Received empty dictionary for getting measurement bundle");
    return nullptr;
  }
  const auto* data = row.get("metadata").data();
  if (!data || data->empty()) {
    databaseRawEventsMonitor().logWithLevel(kAPMLogWarningMonitored, 12013, "Event metadata should not be empty for getting measurement bundle");
    return nullptr;
  }
  return wire::RIDUZMeasurementBundle::initWithBuffer(*data);
}

// isRealtime takes the place of the usual table-name parameter, so insertRawEvent wraps this
// function in a lambda before passing it on.
std::optional<APMRecord> rawEventRecord(const APMRawEventData& raw, bool isRealtime) {
  const auto& event = raw.rawEvent();
  auto proto = event ? event->protoEvent() : nullptr;
  if (!proto) {
    databaseRawEventsMonitor().logWithLevel(kAPMLogWarningMonitored, 12014, "Received empty raw event data for getting dictionary representation");
    return std::nullopt;
  }
  // The name has a column of its own.
  wire::NANOSetString(proto.get(), mf::kEventName, std::nullopt);
  auto data = proto->protoBuffer();
  if (!data) return std::nullopt;
  return APMRecord{{"name", Value(event->name())},
                   {"timestamp", Value(event->timestamp())},
                   {"metadata_fingerprint", fingerprintValue(raw.metadataFingerprint())},
                   {"data", Value(std::move(*data))},
                   {"is_realtime", Value(isRealtime ? 1 : 0)}};
}

// The stored event message read straight from its bytes: the parameters in
// order and the previous time. A string keeps its first occurrence, as the
// message classes do.
struct RawEventsParam {
  // Parameter name; empty when the entry had none.
  std::string name;
  // rawEventDataFromDictionary takes the first one set, in the order text, integer, real.
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
  std::optional<double> real;
};

struct RawEventsMessage {
  std::vector<RawEventsParam> params;
  // Holds previous_timestamp_millis, or 0 when the field is absent.
  std::int64_t previousMillis = 0;
};

// nanopb decode callback for a string field; arg points at the std::optional<std::string> to fill.
// A field longer than wire::kMaxFieldBytes fails the whole decode.
bool rawEventsReadText(pb_istream_t* stream, const pb_field_iter_t*, void** arg) {
  auto* text = static_cast<std::optional<std::string>*>(*arg);
  const std::size_t length = stream->bytes_left;
  if (length > wire::kMaxFieldBytes) return false;
  // A repeat of an already-filled field is skipped by reading into a null buffer, which nanopb
  // treats as skipping those bytes.
  if (*text) return pb_read(stream, nullptr, length);
  // The string is sized first so that pb_read writes straight into its storage.
  text->emplace(length, '\0');
  return pb_read(stream, reinterpret_cast<pb_byte_t*>((*text)->data()), length);
}

// Called once per repeated params entry, on a stream holding just that entry. Its name and string
// value decode through rawEventsReadText into local slots.
bool rawEventsReadParam(pb_istream_t* stream, const pb_field_iter_t*, void** arg) {
  auto& params = *static_cast<std::vector<RawEventsParam>*>(*arg);
  std::optional<std::string> name;
  RawEventsParam param;
  wire_measurement_EventParam fields = wire_measurement_EventParam_init_zero;
  fields.name.funcs.decode = rawEventsReadText;
  fields.name.arg = &name;
  fields.string_value.funcs.decode = rawEventsReadText;
  fields.string_value.arg = &param.text;
  // A failure in any entry fails the whole event decode.
  if (!pb_decode(stream, wire_measurement_EventParam_fields, &fields)) return false;
  param.name = name.value_or("");
  if (fields.has_int_value) param.integer = fields.int_value;
  if (fields.has_double_value) param.real = fields.double_value;
  // Entries are appended in wire order, so params keeps the stored message's order.
  params.push_back(std::move(param));
  return true;
}

// Only the params callback and previous_timestamp_millis are read from the decoded fields. Any
// decode failure yields nullopt.
std::optional<RawEventsMessage> rawEventsDecode(const fd::Bytes& data) {
  RawEventsMessage message;
  // A capacity guess to avoid early reallocation, not a limit.
  message.params.reserve(8);
  wire_measurement_Event fields = wire_measurement_Event_init_zero;
  fields.params.funcs.decode = rawEventsReadParam;
  fields.params.arg = &message.params;
  pb_istream_t stream = pb_istream_from_buffer(data.data(), data.size());
  if (!pb_decode(&stream, wire_measurement_Event_fields, &fields)) return std::nullopt;
  if (fields.has_previous_timestamp_millis) message.previousMillis = fields.previous_timestamp_millis;
  return message;
}

}  // namespace

// Returns true without writing when a row with the same fingerprint already exists. Otherwise it
// upserts the record built once here.
bool APMDatabase::insertIfNotExistsRawEventMetadata(const wire::RIDUZMeasurementBundle& metadata, APMErrorOut error) {
  auto record = metadataRecord(metadata, kMetadata);
  const Value key = record ? record->get("metadata_fingerprint") : Value();
  // The lookup passes nullptr as error, so a failed lookup falls through to the upsert instead of
  // failing.
  if (record && queryRawEventsMetadataWithFingerprint(*key.as_int(), nullptr)) return true;
  // Returns the already-built record so the metadata is not encoded a second time. When
  // metadataRecord failed, record is nullopt and key is an empty Value.
  DictionaryBlock<wire::RIDUZMeasurementBundle> toRecord = [&record](const wire::RIDUZMeasurementBundle&,
                                                                     std::string_view) { return record; };
  return upsertDataType<wire::RIDUZMeasurementBundle>(&metadata, kMetadata, "metadata_fingerprint", key,
                                                      kMetadataLimit, error, toRecord);
}

std::shared_ptr<wire::RIDUZMeasurementBundle> APMDatabase::queryRawEventsMetadataWithFingerprint(
    std::int64_t fingerprint, APMErrorOut error) {
  // A failed query, a missing row and an unparsable blob all give nullptr.
  const Value key = fingerprintValue(fingerprint);
  auto all = dataTypesFromTableWithName<wire::RIDUZMeasurementBundle>(kMetadata, "metadata_fingerprint", &key, error,
                                                                      metadataFromRow);
  if (!all || all->empty()) return nullptr;
  return all->front();
}

// Returns nullopt only when the query fails. A missing row and an unparsable blob both give a null
// pointer inside the optional.
std::optional<std::shared_ptr<wire::RIDUZMeasurementBundle>> APMDatabase::readRawEventsMetadataWithFingerprint(
    std::int64_t fingerprint, APMErrorOut error) {
  auto rows = records("SELECT rowid, * FROM raw_events_metadata WHERE metadata_fingerprint = ?",
                      {fingerprintValue(fingerprint)}, error);
  if (!rows) return std::nullopt;
  if (rows->empty()) return std::shared_ptr<wire::RIDUZMeasurementBundle>();
  return metadataFromRow(rows->front());
}

bool APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(std::int64_t fingerprint, APMErrorOut error) {
  auto* store = openStore(error);
  return store && store->deleteRecordsFromTableWithName(kMetadata, "metadata_fingerprint == ?",
                                                        {fingerprintValue(fingerprint)}, error);
}

// Removes every metadata row that no raw event references. deleteStaleRawEventsDataOlderThanMaxAge
// calls this after deleting rows.
bool APMDatabase::deleteUnusedRawEventsMetadata(APMErrorOut error) {
  auto* store = openStore(error);
  return store &&
         store->deleteRecordsFromTableWithName(
             kMetadata, "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {}, error);
}

std::optional<bool> APMDatabase::isRawEventsTableEmpty(APMErrorOut error) {
  // The query gives 1 for an empty table.
  auto empty = integerForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
  if (!empty) return std::nullopt;
  return *empty != 0;
}

// Two paths store the same columns. When copiesUnchanged() holds, the row is written directly with
// bound values. Otherwise a copy is wrapped in APMRawEventData and stored through rawEventRecord.
bool APMDatabase::insertRawEvent(const APMEvent* event, std::int64_t metadataFingerprint, bool isRealtime,
                                 APMErrorOut error) {
  if (!APMCheckNotNil(event, error, 1, "Received empty event for inserting in the database")) return false;
  if (event->copiesUnchanged()) {
    // The row the copy below would store, taken from the event itself: its
    // copy would have the same name, time and message and log nothing, and
    // the message is written straight to bytes (as protoEvent() with the name
    // cleared encodes it), bound in place into the statement upsertRecord
    // caches for this record.
    static const std::string insertSQL = [] {
      // This column order fixes the order of the bound values below. The SQL is built once, on
      // first use.
      constexpr std::string_view columns[] = {"name", "timestamp", "metadata_fingerprint", "data", "is_realtime"};
      return APMSqliteStore::upsertSQL(kRawEvents, columns);
    }();
    // This path uses store_ directly rather than openStore, so it fails with a not-open error when
    // the store is not already open.
    if (!store_) {
      APMSetDatabaseNotOpen(error);
      return false;
    }
    fd::Bytes data;
    data.reserve(128);
    event->appendEncodedProtoEventWithoutName(data);
    const APMBoundValue values[] = {APMBoundValue::text(event->name()), APMBoundValue::real(event->timestamp()),
                                    APMBoundValue::integer(metadataFingerprint), APMBoundValue::blob(data),
                                    APMBoundValue::integer(isRealtime ? 1 : 0)};
    return store_->upsertBoundRow(insertSQL, values, error);
  }
  // rawEventRecord does not write the row ID, so the 0 passed here is never stored.
  auto raw = APMRawEventData::initWithRawEvent(event->copy(), 0, metadataFingerprint);
  DictionaryBlock<APMRawEventData> toRecord = [isRealtime](const APMRawEventData& data, std::string_view) {
    return rawEventRecord(data, isRealtime);
  };
  // A null wrapper is logged, then still handed to insertDataType.
  if (!raw) databaseRawEventsMonitor().logWithLevel(kAPMLogWarningMonitored, 12014, "Received empty raw event data for getting dictionary representation");
  return insertDataType<APMRawEventData>(raw.get(), kRawEvents, error, toRecord);
}

std::optional<double> APMDatabase::queryLatestRawEventTime(APMErrorOut error) {
  return realForQuery("SELECT MAX(timestamp) FROM raw_events", error);
}

std::optional<std::vector<APMRecord>> APMDatabase::rawEventRowsWithMetadataFingerprint(std::int64_t fingerprint,
                                                                                      APMErrorOut error,
                                                                                      const APMRecordFilter& filter) {
  auto* store = openStore(error);
  if (!store) return std::nullopt;
  // Used when no filter is given, so every row passes.
  const APMRecordFilter acceptAll = [](std::size_t, const APMRecord&) { return true; };
  // Returns at most kRawEventsPerRead rows for the fingerprint, lowest rowid first.
  return store->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {fingerprintValue(fingerprint), Value(kRawEventsPerRead)}, error, filter ? filter : acceptAll);
}

std::optional<std::vector<std::shared_ptr<APMRawEventData>>> APMDatabase::rawEventsWithMetadataFingerprint(
    std::int64_t fingerprint, APMErrorOut error, const APMRecordFilter& filter) {
  // Rows that fail conversion are skipped. The call fails only when rows were read and none
  // converted, so a batch with some bad rows still returns the rest.
  auto rows = rawEventRowsWithMetadataFingerprint(fingerprint, error, filter);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<APMRawEventData>> events;
  for (const auto& row : *rows) {
    if (auto raw = rawEventDataFromDictionary(row, error)) events.push_back(std::move(raw));
  }
  if (!rows->empty() && events.empty()) return std::nullopt;
  return events;
}

std::optional<bool> APMDatabase::containsRawEventWithMetadataFingerprint(std::int64_t fingerprint, APMErrorOut error) {
  auto exists = integerForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                                {fingerprintValue(fingerprint)}, error);
  if (!exists) return std::nullopt;
  return *exists != 0;
}

// Deletes every raw event up to and including rowID, whatever its metadata fingerprint.
bool APMDatabase::deleteRawEventsWithMaxRowID(std::int64_t rowID, APMErrorOut error) {
  auto* store = openStore(error);
  return store &&
         store->deleteRecordsFromTableWithName(kRawEvents, "rowid <= ?", {Value(static_cast<long long>(rowID))}, error);
}

// Keeps the newest limit - 1 rows by rowid. With maxEventsStored 1000 the OFFSET is 999, so the
// 999 newest rows remain and all older ones go. Returns nullopt when the store cannot be opened.
std::optional<std::int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit(APMErrorOut error) {
  auto* store = openStore(error);
  if (!store) return std::nullopt;
  const auto config = APMCurrentRemoteConfig();
  const std::int64_t limit = config ? config->maxEventsStored() : 0;
  return store->deleteRecordsFromTableWithName(
      kRawEvents, "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(static_cast<long long>(limit - 1))}, error);
}

// Applies the same abs age test as deleteStaleBundlesOlderThanMaxAge, against raw event
// timestamps.
bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, APMErrorOut error) {
  if (!APMCheckSuccess(maxAge >= 0, error, 1, "Cannot delete stale raw events given negative time period"))
    return false;
  auto* store = openStore(error);
  if (!store) return false;
  auto deleted = store->deleteRecordsFromTableWithName(
      kRawEvents, "abs(timestamp - cast(? as REAL)) > cast(? as REAL)", {Value(APMDatabaseNow()), Value(maxAge)}, error);
  if (!deleted) return false;
  // Metadata cleanup runs only when some rows were deleted; zero deletions count as success.
  return *deleted == 0 || deleteUnusedRawEventsMetadata(error);
}

// SQLite fills a bare column in a MIN() query from the row holding the minimum, so this is the
// fingerprint of the raw event with the smallest rowid. An aggregate without GROUP BY yields one
// row, even for an empty table.
std::optional<std::int64_t> APMDatabase::nextMetadataFingerprintToProcess(APMErrorOut error) {
  auto rows = records("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  if (!APMCheckSuccess(rows->size() == 1, error, 2, "Only one event metadata should be processed")) return std::nullopt;
  return rows->front().get("metadata_fingerprint").as_int();
}

// Checks the rowid, data and fingerprint columns, decodes the message and pulls the origin out of
// the parameters. It then builds the event through initWithStoredFields. Missing columns fail with
// code 1, and decode or build failures with code 2.
std::shared_ptr<APMRawEventData> APMDatabase::rawEventDataFromDictionary(const APMRecord& row, APMErrorOut error) {
  if (!APMCheckSuccess(!row.empty(), error, 1, "Received empty dictionary for getting raw event data")) return nullptr;
  const Value& rowID = row.get("rowid");
  if (!APMCheckSuccess(rowID.is_integer(), error, 1, "Unable to find row ID in the database dictionary"))
    return nullptr;
  const auto* data = row.get("data").data();
  if (!APMCheckNotNil(data, error, 1, "Unable to find event data in the database dictionary")) return nullptr;
  const Value& fingerprint = row.get("metadata_fingerprint");
  if (!APMCheckSuccess(fingerprint.is_integer(), error, 1, "Unable to find event metadata in the database dictionary"))
    return nullptr;
  auto message = rawEventsDecode(*data);
  if (!APMCheckNotNil(message ? &*message : nullptr, error, 2, "Failed to parse event from data")) return nullptr;

  std::string origin;
  fd::Dict parameters;
  parameters.reserve(message->params.size() + 1);  // the event adds "_o"
  // The "_o" parameter carries the origin and is kept out of the parameter set. It must be a
  // string, or the whole row fails.
  for (RawEventsParam& param : message->params) {
    if (param.name == "_o") {
      if (!APMCheckNotNil(param.text ? &*param.text : nullptr, error, 2,
                          "Cannot create an event from database. Origin parameter is not a string"))
        return nullptr;
      origin = std::move(*param.text);
      continue;
    }
    APMValueRef value;
    // A string value takes precedence when an entry also had a number.
    if (param.text) {
      value = APMValue::initWithString(Value(std::move(*param.text)));
    } else if (param.integer) {
      value = APMValue::initWithInt64(*param.integer);
    } else if (param.real) {
      value = APMValue::initWithDouble(*param.real);
    }
    // An entry with no value is logged under its public-name description and dropped, without
    // failing the row.
    if (!value) {
      databaseRawEventsMonitor().logWithLevel(kAPMLogWarningMonitored, 12015,
                             "Unknown event parameter type from converting an event from database. Event param name",
                             Value(APMPublicParameterNameDescription(Value(param.name))));
      continue;
    }
    parameters.set(std::move(param.name), APMValueObject(value));
  }
  // A row with no "_o" parameter, or an empty one, fails here.
  if (!APMCheckSuccess(!origin.empty(), error, 2, "Cannot create an event from database. Missing origin parameter"))
    return nullptr;
  const auto* name = row.get("name").string();
  // Converts milliseconds to seconds, so 1500 becomes 1.5; an absent field gives 0.
  const double previous = static_cast<double>(message->previousMillis) / 1000.0;
  // The intake validated and normalised the event before storing it.
  auto event = APMEvent::initWithStoredFields(std::move(origin), name ? *name : std::string(),
                                              row.get("timestamp").as_double().value_or(0), previous,
                                              std::move(parameters));
  // Unlike in insertRawEvent, this wrapper carries the row's real rowid and fingerprint.
  auto raw = event ? APMRawEventData::initWithRawEvent(event, *rowID.as_int(), *fingerprint.as_int()) : nullptr;
  if (!APMCheckNotNil(raw, error, 2, "Failed to initialize raw event data from dictionary")) return nullptr;
  return raw;
}

std::optional<bool> APMDatabase::containsRealtimeRawEventsWithError(APMErrorOut error) {
  // True when any raw event row has is_realtime set to 1.
  auto exists = integerForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {}, error);
  if (!exists) return std::nullopt;
  return *exists != 0;
}

}  // namespace analytics
