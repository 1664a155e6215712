// APMDatabase: the upload queue of gzip-compressed bundles, their retry
// counts and the periodic deletion of stale data.
#include <cmath>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/model/measurement_fields.h"
#include "analytics/monitor/monitor.h"
#include "analytics/store/database.h"
#include "analytics/store/database_rows.h"
#include "core/utilities/gzip.h"
#include "wire/measurement/measurement.h"
#include "wire/runtime/encoded_fields.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Array;
using fd::Value;

namespace {

namespace mf = measurement_fields;

// Table written by insertEncodedBundle and read, counted and pruned by the other queue methods.
constexpr std::string_view kQueue = "queue";
// Largest signed 32-bit value. Retry counts stop here, so the int32 field written back into a
// bundle cannot overflow.
constexpr long long kRetryCeiling = 2147483647;

APMMonitor& databaseQueueMonitor() { return APMDatabaseMonitor(); }

// The row's bundle inflated and checked, its retry count written into it.
std::optional<APMEncodedBundle> encodedBundleFromRow(const APMRecord& row) {
  if (row.empty()) {
    databaseQueueMonitor().logWithLevel(kAPMLogErrorMonitored, 12052, "Cannot process empty rowData");
    return std::nullopt;
  }
  // The stored blob is the gzip output of insertEncodedBundle. Missing or empty data is logged and
  // yields nullopt.
  const auto* data = row.get("data").data();
  if (!data || data->empty()) {
    databaseQueueMonitor().logWithLevel(kAPMLogErrorMonitored, 12049, "Cannot decompress an empty bundle data");
    return std::nullopt;
  }
  fd::Error inflateError;
  auto inflated = core::gul_dataByInflatingGzippedData(*data, &inflateError);
  if (!inflated) {
    databaseQueueMonitor().logWithLevel(kAPMLogErrorMonitored, 12050, "Cannot decompress data. Error", APMErrorContext(inflateError));
    return std::nullopt;
  }
  // Bytes that are not decodable as a bundle, or whose fields cannot be scanned, are rejected
  // before any rewrite. The scan result is what NANOReplaceFields uses below to locate fields.
  const auto fields = wire::NANOIsDecodable(wire::RIDUZMeasurementBundle::type(), *inflated)
                          ? wire::NANOScanFields(*inflated)
                          : std::nullopt;
  if (!fields) {
    databaseQueueMonitor().logWithLevel(kAPMLogErrorMonitored, 12051, "Unable to parse bundle from decompressed data");
    return std::nullopt;
  }
  APMEncodedBundle bundle;
  const Value& retries = row.get("retry_count");
  // The queue's retry_count column can run ahead of the count inside the stored bytes, because
  // incrementRetryCounterForBundlesWithIDs updates only the column. A count of 0, or a non-number,
  // leaves the bytes as they are.
  if (retries.is_number() && *retries.as_int() > 0) {
    fd::Bytes retryField;
    const std::uint32_t tag = wire::RIDUZMeasurementBundle::type().fields[mf::kBundleRetryCount].tag;
    // The casts through int32 and int64 sign-extend, which is how an int32 varint field is
    // encoded. For the positive counts that reach this branch, the value is unchanged.
    wire::NANOAppendVarintField(retryField, tag,
                                static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                    static_cast<std::int32_t>(*retries.as_int()))));
    const wire::NANOFieldReplacement replacement{tag, retryField};
    bundle.bytes.reserve(inflated->size() + retryField.size());
    // Copies the inflated bytes with the retry field replaced by the new one. The reserve allows
    // for the new field's full size on top of the original bytes.
    wire::NANOReplaceFields(*inflated, *fields, std::span(&replacement, 1), bundle.bytes);
  } else {
    bundle.bytes = std::move(*inflated);
  }
  const Value& rowID = row.get("rowid");
  // A row without an integer rowid is dropped even after all the decoding work, since the rowID is
  // what the retry and delete methods take.
  if (!rowID.is_integer()) return std::nullopt;
  bundle.rowID = *rowID.as_int();
  return bundle;
}

// A second, full parse of the possibly rewritten bytes into a message object. A failure here
// reuses the log code of the scan check.
std::optional<APMBundlePair> bundlePairFromEncoded(const APMEncodedBundle& encoded) {
  auto bundle = wire::RIDUZMeasurementBundle::initWithBuffer(encoded.bytes);
  if (!bundle) {
    databaseQueueMonitor().logWithLevel(kAPMLogErrorMonitored, 12051, "Unable to parse bundle from decompressed data");
    return std::nullopt;
  }
  return APMBundlePair(std::move(bundle), encoded.rowID);
}

// Rows that fail either step are skipped, so the result can be shorter than rows.
std::vector<APMBundlePair> bundlePairsFromRows(const std::vector<APMRecord>& rows) {
  std::vector<APMBundlePair> pairs;
  for (const auto& row : rows) {
    const auto encoded = encodedBundleFromRow(row);
    if (!encoded) continue;
    if (auto pair = bundlePairFromEncoded(*encoded)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

}  // namespace

std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(APMErrorOut error) {
  // NOT EXISTS gives 1 for an empty table, so true means no bundles are queued.
  auto empty = integerForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
  if (!empty) return std::nullopt;
  return *empty != 0;
}

// protoBuffer() may give no bytes; insertEncodedBundle turns that into an error.
bool APMDatabase::insertBundle(const wire::RIDUZMeasurementBundle& bundle, bool isRealtime, APMErrorOut error) {
  return insertEncodedBundle(bundle.protoBuffer(), bundle, isRealtime, error);
}

bool APMDatabase::insertEncodedBundle(const std::optional<fd::Bytes>& bytes, const wire::RIDUZMeasurementBundle& bundle,
                                      bool isRealtime, APMErrorOut error) {
  // These checks run before anything is written: the bytes, a nonempty app ID and a positive end
  // time in milliseconds.
  if (!APMCheckSuccess(bytes && !bytes->empty(), error, 1, "Failed to insert nil bundle")) return false;
  if (!APMCheckSuccess(!wire::NANOGetString(&bundle, mf::kBundleAppID).value_or("").empty(), error, 1,
                       "Failed to insert bundle without App ID"))
    return false;
  const std::int64_t endMilliseconds = wire::NANOGetInt64(&bundle, mf::kBundleEnd);
  if (!APMCheckSuccess(endMilliseconds > 0, error, 1, "Failed to insert bundle without valid timestamp")) return false;
  // maybeDeleteStaleData returns optional<bool>, so ! tests only for nullopt. Not being due
  // (false) lets the insert continue. A missing remote config or a failed delete aborts it.
  if (!maybeDeleteStaleData(error)) return false;
  // Converts milliseconds to seconds, the unit APMDatabaseNow and maxQueueTime are compared in;
  // for example, 90250 becomes 90.25.
  const double end = static_cast<double>(endMilliseconds) / 1000.0;
  const auto config = APMCurrentRemoteConfig();
  // A bundle outside the window is still stored with only a warning.
  // deleteStaleBundlesOlderThanMaxAge later removes it by the same abs test.
  if (config && std::fabs(APMDatabaseNow() - end) > config->maxQueueTime()) {
    databaseQueueMonitor().logWithLevel(kAPMLogWarningMonitored, 12016, "Storing bundle outside of the max uploading time span");
  }
  fd::Error gzipError;
  auto compressed = core::gul_dataByGzippingData(*bytes, &gzipError);
  if (!compressed || compressed->empty()) {
    APMSetErrorWithoutContext(error, 2, "Failed to compress bundle");
    databaseQueueMonitor().logWithLevel(kAPMLogErrorMonitored, 12017, "Cannot compress data. Error", APMErrorContext(gzipError));
    return false;
  }
  databaseQueueMonitor().logWithLevel(kAPMLogDebug, 12018, "Saving bundle. size (bytes)", Value(std::to_string(compressed->size())));
  auto* store = openStore(error);
  // Returns false when the store cannot be opened. retry_count starts from the bundle's own
  // retry-count field.
  return store && store->upsertRecord(
                      APMRecord{{"bundle_end_timestamp", Value(end)},
                                {"data", Value(std::move(*compressed))},
                                {"is_realtime", Value(isRealtime ? 1 : 0)},
                                {"retry_count", Value(wire::NANOGetInt32(&bundle, mf::kBundleRetryCount))}},
                      kQueue, error);
}

// Adds 1 to retry_count for the given rows, except rows already at kRetryCeiling, which stay where
// they are.
bool APMDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<std::int64_t>& rowIDs, APMErrorOut error) {
  if (!APMCheckSuccess(!rowIDs.empty(), error, 1, "Failed to increment retry counter")) return false;
  // This check passes nullptr as error, so its failure neither sets error nor stops the update; it
  // only decides whether to log.
  auto atCeiling = integerForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                                   {Value(kRetryCeiling)}, nullptr);
  if (atCeiling.value_or(0) != 0) {
    databaseQueueMonitor().logWithLevel(kAPMLogErrorMonitored, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  Array parameters;
  // APMRowIDCondition fills parameters for the row-ID condition. The ceiling is appended after
  // them, matching the trailing "retry_count < ?" placeholder.
  auto condition = APMRowIDCondition(rowIDs, &parameters, error);
  if (!condition) return false;
  parameters.emplace_back(kRetryCeiling);
  auto* store = openStore(error);
  return store &&
         store->increaseColumn("retry_count", 1, kQueue, *condition + " AND retry_count < ?", parameters, error);
}

// Reads the oldest bundles first by end time, at most countLimit rows. Sizes are those of the
// inflated, possibly rewritten bytes, not of the stored gzip data.
std::optional<std::vector<APMEncodedBundle>> APMDatabase::queryEncodedBundlesWithCountLimit(std::int64_t countLimit,
                                                                                           std::int64_t sizeLimit,
                                                                                           APMErrorOut error) {
  auto rows = records("SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?",
                      {Value(static_cast<long long>(countLimit))}, error);
  if (!rows) return std::nullopt;
  std::vector<APMEncodedBundle> taken;
  std::int64_t total = 0;
  for (const auto& row : *rows) {
    auto bundle = encodedBundleFromRow(row);
    // Undecodable rows are skipped. They count toward countLimit, which the query applied, but not
    // toward sizeLimit.
    if (!bundle) continue;
    const auto size = static_cast<std::int64_t>(bundle->bytes.size());
    // The first bundle is always taken, even when it is larger than sizeLimit. After that, a
    // bundle that would push the total past the limit ends the batch. With sizeLimit 100 and sizes
    // 60, 30, 20, the batch is 60 and 30; a first bundle of 150 is taken alone.
    if (!taken.empty() && total + size > sizeLimit) break;
    taken.push_back(std::move(*bundle));
    total += size;
    // Only the first bundle can reach this, because later ones are checked before being added.
    if (total > sizeLimit) break;
  }
  return taken;
}

// Uses the same selection as queryEncodedBundlesWithCountLimit. Bundles that then fail the full
// parse are dropped after the size limit has already been applied.
std::optional<std::vector<APMBundlePair>> APMDatabase::queryBundlesWithCountLimit(std::int64_t countLimit,
                                                                                 std::int64_t sizeLimit,
                                                                                 APMErrorOut error) {
  auto encoded = queryEncodedBundlesWithCountLimit(countLimit, sizeLimit, error);
  if (!encoded) return std::nullopt;
  std::vector<APMBundlePair> taken;
  for (const auto& bundle : *encoded) {
    if (auto pair = bundlePairFromEncoded(bundle)) taken.push_back(std::move(*pair));
  }
  return taken;
}

std::optional<std::vector<APMBundlePair>> APMDatabase::queryBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs,
                                                                             APMErrorOut error) {
  Array parameters;
  auto condition = APMRowIDCondition(rowIDs, &parameters, error);
  if (!condition) return std::nullopt;
  // There is no ORDER BY, so the result follows SQLite's row order, not the order of rowIDs.
  auto rows = records("SELECT rowid, data, retry_count FROM queue WHERE " + *condition, parameters, error);
  if (!rows) return std::nullopt;
  return bundlePairsFromRows(*rows);
}

bool APMDatabase::deleteBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs, APMErrorOut error) {
  Array parameters;
  auto condition = APMRowIDCondition(rowIDs, &parameters, error);
  // The store is opened only when the condition was built, and *condition is read only when store
  // is non-null.
  auto* store = condition ? openStore(error) : nullptr;
  return store && store->deleteRecordsFromTableWithName(kQueue, *condition, parameters, error);
}

// Returns nullopt without a remote config or when a delete fails, false when the interval has not
// passed, and true after both deletes and the timestamp update.
std::optional<bool> APMDatabase::maybeDeleteStaleData(APMErrorOut error) {
  const double now = APMDatabaseNow();
  // Without a persisted config, last stays 0 and the timestamp is never saved, so every call
  // compares now with 0.
  const double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0;
  const auto config = APMCurrentRemoteConfig();
  if (!config) return std::nullopt;
  // fabs makes a clock set far backwards count as due as well. The negated comparison treats a NaN
  // difference as not due.
  if (!(std::fabs(now - last) > config->databaseDeleteStaleBundlesInterval())) return false;
  const double maxAge = config->maxQueueTime();
  // Raw events are deleted first, then queued bundles, both using maxQueueTime as the age. If
  // either fails the timestamp is not advanced, so the next call tries again.
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error) || !deleteStaleBundlesOlderThanMaxAge(maxAge, error)) {
    return std::nullopt;
  }
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(now);
  return true;
}

bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, APMErrorOut error) {
  if (!APMCheckSuccess(maxAge >= 0, error, 1, "Cannot delete stale bundles after negative time period")) return false;
  auto* store = openStore(error);
  // abs also removes bundles whose end time lies more than maxAge in the future. cast(? as REAL)
  // keeps the comparison numeric.
  return store && store->deleteRecordsFromTableWithName(kQueue,
                                                        "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                                                        {Value(APMDatabaseNow()), Value(maxAge)}, error);
}

std::optional<double> APMDatabase::queryLatestBundleTime(APMErrorOut error) {
  return realForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", error);
}

std::optional<bool> APMDatabase::containsRealtimeBundlesWithError(APMErrorOut error) {
  // True when any queued bundle was stored with isRealtime set.
  auto exists = integerForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {}, error);
  if (!exists) return std::nullopt;
  return *exists != 0;
}

}  // namespace analytics
