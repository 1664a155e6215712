// Bundling of raw events into the upload queue: group selection, blacklist,
// daily conversion and real-time limits, aggregates, lifetime engagement,
// audiences, sampling, numbering and the queue insert, in one transaction.
#include "analytics/upload/bundling.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "analytics/audiences/audience.h"
#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/environment.h"
#include "analytics/identity/identity.h"
#include "analytics/model/event_parameters.h"
#include "analytics/model/measurement_fields.h"
#include "analytics/model/name_tables.h"
#include "analytics/store/database.h"
#include "analytics/upload/sampling.h"
#include "platform/dispatch/clock.h"
#include "platform/os/bundle.h"
#include "wire/runtime/encoded_fields.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

namespace mf = measurement_fields;

// All bundling logs go to the shared measurement monitor.
APMMonitor& bundlingMonitor() { return APMMeasurement::monitor(); }

// An absent error still fills its argument slot in the log, as an empty Value.
Value bundlingError(const std::optional<fd::Error>& error) { return error ? APMErrorContext(*error) : Value(); }
Value bundlingName(const APMEvent& event) { return Value(APMPublicEventNameDescription(Value(event.name()))); }
Value bundlingParameters(const APMEvent& event) { return Value(APMParametersDescription(Value(event.parameters()))); }

// Counts whole days since 1970 after the midnight offset is subtracted; without a persisted config
// the offset is 0. Example: now 176400 and offset 3600 give floor(172800 / 86400) = day 2.
std::int32_t bundlingToday(const APMPersistedConfig* persisted) {
  const double now = platform::dispatch::Clock::current().now_since_1970();
  const double offset = persisted ? persisted->midnightOffset() : 0;
  return static_cast<std::int32_t>(std::floor((now - offset) / 86400.0));
}

// Bytes a length-delimited field of `length` bytes takes with a one-byte tag.
std::size_t bundlingFieldSize(std::size_t length) {
  // The count starts at the tag byte plus the payload, then the loop adds one byte for each 7 bits
  // of the length's varint, and at least one. Example: length 5 gives 1 + 5 + 1 = 7; length 200
  // gives 1 + 200 + 2 = 203; length 0 gives 2.
  std::size_t size = 1 + length;
  do {
    ++size;
    length >>= 7;
  } while (length != 0);
  return size;
}

// The rows one group takes: the filter's view of the read.
struct BundlingSelection {
  // The per-bundle event limit from the remote configuration.
  std::int64_t maxEvents = 0;
  // The per-bundle byte limit; the running total must stay strictly below it.
  std::int64_t maxBytes = 0;
  // The hour of the first accepted row; every later row must fall in the same hour.
  std::int64_t firstHour = 0;
  // The last accepted row ID; the next row must follow it directly.
  std::int64_t lastRowID = -1;
  std::int64_t totalBytes = 0;
  // The accepted row IDs in read order; the last one becomes the group's maxRowID_.
  std::vector<std::int64_t> rowIDs;

  // Called for each row with its index `k`, and decides whether that row joins the group. After
  // the first row, a row is refused when the count is already at maxEvents, when it falls in
  // another hour, when its row ID is not the previous ID plus one, or when it would bring the
  // total to maxBytes or above. Example: rows 10, 11 and 13 take 10 and 11, but 13 is refused
  // because 12 was expected.
  bool accept(std::size_t k, const APMRecord& row) {
    const auto rowID = row.get("rowid").as_int().value_or(-1);
    const double timestamp = row.get("timestamp").as_double().value_or(0);
    // Integer hour of the floored timestamp in seconds, so 7199.9 and 3600 both fall in hour 1.
    const std::int64_t hour = static_cast<std::int64_t>(std::floor(timestamp)) / 3600;
    const auto* data = row.get("data").data();
    const auto* name = row.get("name").string();
    // The stored message lacks the name, which has a column of its own.
    const auto bytes = static_cast<std::int64_t>((data ? data->size() : 0) +
                                                 (name ? bundlingFieldSize(name->size()) : 0));
    if (k > 0) {
      // With maxEvents at 0 or 1, only the first row is taken.
      if (static_cast<std::int64_t>(k) >= maxEvents) return false;
      if (hour != firstHour || rowID != lastRowID + 1) return false;
      if (totalBytes + bytes >= maxBytes) return false;
    } else {
      // The first row is always taken, whatever its size: a row larger than
      // the limit would otherwise block every later one.
      firstHour = hour;
    }
    // The state is updated only for an accepted row, so a refused row leaves the hour, the last ID
    // and the totals untouched.
    totalBytes += bytes;
    lastRowID = rowID;
    rowIDs.push_back(rowID);
    return true;
  }
};

// One bundling attempt; every member failure returns false and the
// transaction rolls back. Each stage of run() answers nullopt to go on, or
// the transaction's answer when the pass ends there.
class BundlingPass {
 public:
  // The pass keeps references to the parts and the database, which must outlive it; the persisted
  // config pointer may be null.
  BundlingPass(const APMUploadParts& parts, APMDatabase& database, std::shared_ptr<APMRemoteConfig> config,
               std::shared_ptr<APMAudience> audience)
      : parts_(parts),
        database_(database),
        config_(std::move(config)),
        persisted_(parts.readers.persistedConfig),
        audience_(std::move(audience)) {}

  // The transaction's block. `made` is the result of bundleRawEvents.
  bool run(bool& made);

 private:
  // The encoded events of the group, as they go into the bundle.
  struct EncodedEvents {
    // Filled only while sampling, because sampling needs whole messages and not bytes.
    std::vector<std::shared_ptr<wire::RIDUZEvent>> protos;  // while sampling
    // The concatenated length-delimited events, each under the bundle's events tag, ready to be
    // spliced into the encoded bundle.
    fd::Bytes field;                                        // the events field's bytes
    std::size_t count = 0;
    // True when any event of the group is real-time; it is passed on to the bundle insert.
    bool realtime = false;
    // An event that does not encode leaves the bundle without a body.
    bool encoded = true;
  };

  // The next group's fingerprint and its raw events (undecodable rows dropped).
  std::optional<bool> readGroup(std::vector<APMEventRef>& events);
  // The group's metadata as the bundle it starts.
  std::optional<bool> readMetadata(std::size_t eventCount, std::shared_ptr<wire::RIDUZMeasurementBundle>& bundle);
  // Removes each blacklisted event with a log; the group is deleted when nothing is left.
  std::optional<bool> dropBlacklisted(std::vector<APMEventRef>& events);
  // Limits, aggregates, engagement and audiences per event, then each encoded.
  std::optional<bool> processEvents(const std::vector<APMEventRef>& events, EncodedEvents& encoded);
  // Runs the sampler over the messages and encodes the events that survive into the events field.
  std::optional<bool> sampleEvents(EncodedEvents& encoded);
  // The bundle's index and the previous bundle's times, from the app metadata.
  std::optional<bool> numberBundle(wire::RIDUZMeasurementBundle& bundle, double earliest, double latest,
                                   std::int32_t& index);
  // Audience results, monitoring data, configuration version and the app ID.
  std::optional<bool> completeBundle(wire::RIDUZMeasurementBundle& bundle);
  // Encodes the bundle, splices in the events and inserts the result; false after a failure.
  bool insertBundle(const wire::RIDUZMeasurementBundle& bundle, const EncodedEvents& encoded);

  // Deletes the group's raw rows through maxRowID_, then the metadata row once no raw event still
  // uses the fingerprint.
  bool deleteGroup();
  // Applies the conversion and real-time daily limits to the event and saves the counts when they
  // change.
  bool applyDailyLimits(APMEvent& event);
  // The previous fire time the row gives the event (nullopt for a new row);
  // false after a failure.
  bool applyAggregates(const APMEvent& event, std::optional<double>& previous);
  // Writes every aggregates row changed since the last flush.
  bool flushAggregates();
  // Adds this group's engagement time to the lifetime engagement user attribute, both in the
  // database and in the bundle.
  bool addLifetimeEngagement(wire::RIDUZMeasurementBundle& bundle);
  // What the configuration says of a name, asked once per name in a pass
  // (nothing changes the configuration while the pass runs on the worker).
  struct NameRules {
    bool blacklisted = false;
    bool conversion = false;
  };
  const NameRules& rulesFor(const std::string& name);

  const APMUploadParts& parts_;
  APMDatabase& database_;
  std::shared_ptr<APMRemoteConfig> config_;
  APMPersistedConfig* persisted_;
  std::shared_ptr<APMAudience> audience_;
  // The metadata fingerprint that keys the group's raw rows and its metadata row.
  std::int64_t fingerprint_ = 0;
  // -1 until readGroup sets it from the last accepted row.
  std::int64_t maxRowID_ = -1;
  // The daily counts, loaded once in processEvents and shared by every event of the pass.
  std::shared_ptr<APMDailyCounts> counts_;
  std::int32_t today_ = 0;
  // The group's aggregates rows, written before anything reads them back.
  std::map<std::string, std::shared_ptr<APMEventAggregates>> aggregates_;
  // Names whose rows changed since the last flush, in first-change order and without duplicates.
  std::vector<std::string> dirtyAggregates_;
  // The sum of the `_et` values of this group's `_e` events, in milliseconds.
  std::int64_t engagementMillis_ = 0;
  // The transparent comparator lets rulesFor look a name up without building another key.
  std::map<std::string, NameRules, std::less<>> rules_;
  // Set once in processEvents and read again by sampleEvents.
  bool sampling_ = false;
  // The wire tag of the bundle's events field, taken from the type's field table.
  const std::uint32_t eventsTag_ = wire::RIDUZMeasurementBundle::type().fields[mf::kBundleEvents].tag;
};

// The first lookup of a name asks the configuration both questions and caches the answer. Later
// lookups reuse it, and the reference stays valid because map nodes do not move.
const BundlingPass::NameRules& BundlingPass::rulesFor(const std::string& name) {
  auto found = rules_.find(name);
  if (found == rules_.end()) {
    found = rules_.emplace(name, NameRules{config_->isEventBlacklisted(name), config_->isEventCustomConversion(name)})
                .first;
  }
  return found->second;
}

// The stages run in a fixed order because each one needs the one before it. The group is read, its
// metadata is turned into a bundle, blacklisted events are dropped, and then the times, the
// events, the engagement, sampling, numbering and completion follow. The insert comes last, and
// the raw rows are deleted only after it. `made` becomes true only when a group is bundled or
// dropped after sampling; true with `made` false means no group was waiting.
bool BundlingPass::run(bool& made) {
  made = false;
  std::vector<APMEventRef> events;
  if (auto end = readGroup(events)) return *end;
  std::shared_ptr<wire::RIDUZMeasurementBundle> bundle;
  if (auto end = readMetadata(events.size(), bundle)) return *end;
  if (auto end = dropBlacklisted(events)) return *end;

  // `events` is not empty here, because dropBlacklisted deletes the group and returns when nothing
  // is left.
  double earliest = events.front()->timestamp();
  double latest = earliest;
  for (const auto& event : events) {
    earliest = std::min(earliest, event->timestamp());
    latest = std::max(latest, event->timestamp());
  }
  wire::NANOSetInt64(bundle.get(), mf::kBundleStart, APMMillisecondsFromSeconds(earliest));
  wire::NANOSetInt64(bundle.get(), mf::kBundleEnd, APMMillisecondsFromSeconds(latest));

  EncodedEvents encoded;
  if (auto end = processEvents(events, encoded)) return *end;
  // Runs after processEvents, which sums the engagement, and before sampling. The lifetime total
  // is therefore written even when sampling leaves no events and the bundle is dropped.
  if (!addLifetimeEngagement(*bundle)) return false;
  if (auto end = sampleEvents(encoded)) return *end;
  // Only sampling can leave no events, because without it every processed event is counted.
  if (encoded.count == 0) {
    bundlingMonitor().logWithLevel(kAPMLogWarningMonitored, 23159,
                                   "Bundle was dropped because no events were left after sampling");
    if (!deleteGroup()) return false;
    made = true;
    return true;
  }
  std::int32_t index = 0;
  if (auto end = numberBundle(*bundle, earliest, latest, index)) return *end;
  if (auto end = completeBundle(*bundle)) return *end;
  if (!insertBundle(*bundle, encoded)) return false;
  bundlingMonitor().logWithLevel(kAPMLogDebug, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
                                 Value(index), Value(static_cast<long long>(APMMillisecondsFromSeconds(latest))));
  // The raw rows are deleted in the same transaction as the insert, so a failure here also undoes
  // the insert.
  if (!deleteGroup()) return false;
  made = true;
  return true;
}

// When there is no fingerprint and no error, nothing waits to be bundled: the answer is true with
// `made` still false. A fetch error rolls back.
std::optional<bool> BundlingPass::readGroup(std::vector<APMEventRef>& events) {
  std::optional<fd::Error> error;
  const auto fingerprint = database_.nextMetadataFingerprintToProcess(&error);
  if (!fingerprint) {
    if (!error) return true;
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23095, "Unable to fetch next event metadata. Error", bundlingError(error));
    return false;
  }
  fingerprint_ = *fingerprint;

  BundlingSelection selection;
  selection.maxEvents = config_->uploadMaxEventsPerBundle();
  selection.maxBytes = config_->uploadMaxSizeLimitBytes();
  error.reset();
  // A query that fails, even after some rows were read, rolls the pass back:
  // only rows read in full and then found undecodable leave with the group.
  const auto rows = database_.rawEventRowsWithMetadataFingerprint(
      fingerprint_, &error, [&selection](std::size_t k, const APMRecord& row) { return selection.accept(k, row); });
  // The first row is always accepted, so an empty result means the fingerprint had no raw rows at
  // all, which is treated as an inconsistency.
  if (!rows || rows->empty()) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23097, "Inconsistent state, raw event is expected. Error", bundlingError(error));
    return false;
  }
  // maxRowID_ comes from the accepted rows, not from the decoded ones, so undecodable rows are
  // deleted along with the group.
  maxRowID_ = selection.rowIDs.back();
  events.reserve(rows->size());
  for (const auto& row : *rows) {
    std::optional<fd::Error> rowError;
    // A row that does not decode is logged and skipped, but it still lies within maxRowID_, so it
    // is deleted.
    if (const auto raw = database_.rawEventDataFromDictionary(row, &rowError)) {
      events.push_back(raw->rawEvent());
    } else {
      bundlingMonitor().logWithLevel(kAPMLogWarningMonitored, 23096, "Failed to bundle raw event. Error", bundlingError(rowError));
    }
  }
  return std::nullopt;
}

// A failed read rolls back. A missing metadata row deletes the group and commits, but `made` stays
// false, so the caller gets false.
std::optional<bool> BundlingPass::readMetadata(std::size_t eventCount,
                                               std::shared_ptr<wire::RIDUZMeasurementBundle>& bundle) {
  std::optional<fd::Error> error;
  const auto metadataRead = database_.readRawEventsMetadataWithFingerprint(fingerprint_, &error);
  if (!metadataRead) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                                   Value(static_cast<long long>(fingerprint_)), bundlingError(error));
    return false;
  }
  if (!*metadataRead) {
    // Without a readable metadata row no event of the group can be bundled;
    // kept, it would hold back every later group.
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                                   Value(static_cast<long long>(fingerprint_)), Value());
    // One warning is logged for each event lost with the group.
    for (std::size_t i = 0; i < eventCount; ++i) {
      bundlingMonitor().logWithLevel(kAPMLogWarningMonitored, 23096, "Failed to bundle raw event. Error", Value());
    }
    return deleteGroup();
  }
  // The bundle starts from the metadata's message info; when it cannot be built, the pass rolls
  // back.
  bundle = wire::RIDUZMeasurementBundle::initWithMessageInfo((*metadataRead)->messageInfo());
  if (!bundle) return false;
  return std::nullopt;
}

std::optional<bool> BundlingPass::dropBlacklisted(std::vector<APMEventRef>& events) {
  // Each blacklisted event is logged as it is removed. If none are left, the group is deleted and
  // the pass commits with `made` false.
  std::erase_if(events, [this](const APMEventRef& event) {
    if (!rulesFor(event->name()).blacklisted) return false;
    bundlingMonitor().logWithLevel(kAPMLogWarningMonitored, 23099, "Rejected event. Event name", bundlingName(*event));
    return true;
  });
  if (events.empty()) {
    bundlingMonitor().logWithLevel(kAPMLogWarningMonitored, 23100, "Rejected all events.");
    return deleteGroup();
  }
  return std::nullopt;
}

std::optional<bool> BundlingPass::processEvents(const std::vector<APMEventRef>& events, EncodedEvents& encoded) {
  std::optional<fd::Error> error;
  // A failed read of the daily counts rolls the whole pass back.
  counts_ = database_.dailyCounts(&error);
  if (!counts_) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23101, "Failed to query daily event counts. Error", bundlingError(error));
    return false;
  }
  today_ = bundlingToday(persisted_);

  APMSequenceTimestampsCaches sequenceCaches;
  // Sampling works on messages; otherwise each event is encoded once, straight
  // into the bundle's events field.
  sampling_ = config_->isEventSamplingEnabled() && !APMMeasurement::monitor().isDebugModeEnabled();
  fd::Bytes eventBytes;
  const bool parsePurchases = config_->parsePurchaseDataEnabled();
  for (auto event : events) {
    // The conversion flag is set before the daily limits, so the limit counts it and may clear it
    // again.
    if (rulesFor(event->name()).conversion) event->setConversion(true);
    if (!applyDailyLimits(*event)) return false;
    std::optional<double> previous;
    if (!applyAggregates(*event, previous)) return false;
    // The `_iap` event gets a copy with a sandbox parameter of 1 when purchase parsing is on and
    // APMAEU::isASRS() holds. If the copy fails, the original event is used.
    if (event->name() == "_iap" && parsePurchases && APMAEU::isASRS()) {
      fd::Dict parameters = event->parameters();
      parameters.set("sandbox", APMValueObject(APMValue::initWithInt64(1)));
      auto withSandbox = event->copyWithParameters(parameters);
      if (withSandbox) event = withSandbox;
    }
    // Only an int64 `_et` adds to the engagement sum; anything else is logged and adds nothing.
    if (event->name() == "_e") {
      const APMValueRef et = APMValueFrom(event->parameters().get("_et"));
      if (et && et->isInt64()) {
        engagementMillis_ += et->int64Value();
      } else {
        bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23165, "User engagement event doesn't contain any user engagement time");
      }
    }
    if (audience_) {
      // An extra-parameter event reads its main event's aggregates back.
      if (event->name() == "_ep" && !flushAggregates()) return false;
      const auto found = aggregates_.find(event->name());
      const APMEventAggregates* aggregates = found == aggregates_.end() ? nullptr : found->second.get();
      if (!audience_->evaluateFiltersForEvent(event.get(), aggregates, sequenceCaches)) return false;
    }
    // The row's previous time, when it has one, stands in for the event's.
    if (sampling_) {
      // `previous`, the row's earlier fire time, goes into the encoded event; it stays empty for
      // the first event of a new name.
      auto proto = event->protoEvent(previous);
      if (!proto) return false;
      encoded.protos.push_back(std::move(proto));
    } else {
      // One buffer is reused for every event, so it must be cleared first.
      eventBytes.clear();
      event->appendEncodedProtoEvent(eventBytes, previous);
      wire::NANOAppendLengthDelimitedField(encoded.field, eventsTag_, eventBytes);
      ++encoded.count;
    }
    encoded.realtime = encoded.realtime || event->isRealtime();
  }
  // Writes the rows still pending after the last event, so every aggregate change is in the
  // transaction before the bundle is inserted.
  if (!flushAggregates()) return false;
  return std::nullopt;
}

// Sampling can drop events, so the count becomes the size of the sampled set. The first message
// that is null or fails to encode marks the group unencoded and stops, and the bundle is then
// inserted without a body.
std::optional<bool> BundlingPass::sampleEvents(EncodedEvents& encoded) {
  if (!sampling_) return std::nullopt;
  std::optional<fd::Error> error;
  auto sampled = APMSampleEvents(database_, *config_, encoded.protos, &error);
  if (!sampled) return false;
  encoded.count = sampled->size();
  for (const auto& proto : *sampled) {
    const auto bytes = proto ? proto->protoBuffer() : std::nullopt;
    if (!bytes) {
      encoded.encoded = false;
      break;
    }
    wire::NANOAppendLengthDelimitedField(encoded.field, eventsTag_, *bytes);
  }
  return std::nullopt;
}

// The previous start falls back to the previous end when no start was stored. Example: lastStart 0
// and lastEnd 1000.5 set both previous fields to 1000500 ms. The stored index then goes up by one,
// for example from 41 to 42, and this bundle's times replace the stored ones.
std::optional<bool> BundlingPass::numberBundle(wire::RIDUZMeasurementBundle& bundle, double earliest, double latest,
                                               std::int32_t& index) {
  std::optional<fd::Error> error;
  auto appMetadata = database_.queryAppMetadata(&error);
  if (!appMetadata) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23111, "Unable to fetch app metadata for bundling events. Error",
                                   bundlingError(error));
    return false;
  }
  const double lastStart = appMetadata->lastBundleStartTimestamp();
  const double lastEnd = appMetadata->lastBundleEndTimestamp();
  if (lastEnd > 0) wire::NANOSetInt64(&bundle, mf::kBundlePreviousEnd, APMMillisecondsFromSeconds(lastEnd));
  if (lastStart > 0) {
    wire::NANOSetInt64(&bundle, mf::kBundlePreviousStart, APMMillisecondsFromSeconds(lastStart));
  } else if (lastEnd > 0) {
    wire::NANOSetInt64(&bundle, mf::kBundlePreviousStart, APMMillisecondsFromSeconds(lastEnd));
  }
  appMetadata->incrementLastBundleIndex();
  appMetadata->setLastBundleStartTimestamp(earliest);
  appMetadata->setLastBundleEndTimestamp(latest);
  index = appMetadata->lastBundleIndex();
  wire::NANOSetInt32(&bundle, mf::kBundleIndex, index);
  error.reset();
  if (!database_.updateAppMetadata(*appMetadata, &error)) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23112, "Unable to update the app metadata. Error", bundlingError(error));
    return false;
  }
  return std::nullopt;
}

// Audience results are added only when there are some. Monitoring data is added only when it is
// not empty, and its sample time is then moved to now. The configuration version is added only
// when it is 0 or more. A missing app ID is filled from the identity, then from the main bundle's
// identifier, and otherwise with an empty string.
std::optional<bool> BundlingPass::completeBundle(wire::RIDUZMeasurementBundle& bundle) {
  if (audience_) {
    std::optional<APMAudienceLeafResults> results;
    if (!audience_->resultsForBundling(&results)) {
      bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23113, "Unable to read audience evaluation results");
      return false;
    }
    if (results && !results->empty()) {
      fd::Array leafResults;
      for (const auto& result : *results) leafResults.push_back(Value::object(result));
      wire::NANOSetArray(&bundle, mf::kBundleAudienceResults, std::move(leafResults));
    }
  }

  if (persisted_) {
    const auto monitoring = APMMeasurement::monitor().monitoringDataForDispatchWithSamplePeriod(
        config_->monitoringSamplePeriod(), persisted_->lastMonitorDataSampledTimestamp());
    if (monitoring && !monitoring->empty()) {
      wire::NANOSetString(&bundle, mf::kBundleMonitoring, *monitoring);
      persisted_->setLastMonitorDataSampledTimestamp(platform::dispatch::Clock::current().now_since_1970());
    }
  }

  if (config_->version() >= 0) wire::NANOSetInt64(&bundle, mf::kBundleConfigVersion, config_->version());
  if (wire::NANOGetString(&bundle, mf::kBundleAppID).value_or("").empty()) {
    const APMIdentity* identity = parts_.readers.identity();
    std::string appID = identity ? identity->appID().value_or("") : std::string();
    if (appID.empty()) appID = platform::os::Bundle::main().identifier().value_or("");
    wire::NANOSetString(&bundle, mf::kBundleAppID, appID);
    bundlingMonitor().logWithLevel(kAPMLogWarningMonitored, 23114, "Added missing App ID to event metadata.");
  }
  return std::nullopt;
}

bool BundlingPass::insertBundle(const wire::RIDUZMeasurementBundle& bundle, const EncodedEvents& encoded) {
  std::optional<fd::Error> error;
  // The bundle's other fields encoded, then the events spliced in at their tag.
  std::optional<fd::Bytes> body;
  // When the events did not encode, no bundle encoding is tried and the body stays empty.
  if (const auto head = encoded.encoded ? bundle.protoBuffer() : std::nullopt) {
    const auto fields = wire::NANOScanFields(*head);
    const wire::NANOFieldReplacement spliced{eventsTag_, encoded.field};
    body.emplace();
    body->reserve(head->size() + encoded.field.size());
    // A failed field scan or splice also leaves the bundle without a body instead of failing the
    // insert.
    if (!fields || !wire::NANOReplaceFields(*head, *fields, std::span(&spliced, 1), *body)) body.reset();
  }
  if (!database_.insertEncodedBundle(body, bundle, encoded.realtime, &error)) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23115, "Unable to insert bundle. Error", bundlingError(error));
    return false;
  }
  return true;
}

// Group rows refused by the selection still carry the fingerprint, so they keep the metadata row
// for a later pass.
bool BundlingPass::deleteGroup() {
  std::optional<fd::Error> error;
  if (!database_.deleteRawEventsWithMaxRowID(maxRowID_, &error)) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23119, "Unable to delete raw events. RowID, error",
                                   Value(static_cast<long long>(maxRowID_)), bundlingError(error));
    return false;
  }
  error.reset();
  const auto referenced = database_.containsRawEventWithMetadataFingerprint(fingerprint_, &error);
  if (!referenced) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23120, "Unable to query existence of raw event. Metadata, error",
                                   Value(static_cast<long long>(fingerprint_)), bundlingError(error));
    return false;
  }
  if (*referenced) return true;
  error.reset();
  if (!database_.deleteRawEventMetadataWithMetadataFingerprint(fingerprint_, &error)) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23121, "Unable to delete raw event metadata. Metadata, error",
                                   Value(static_cast<long long>(fingerprint_)), bundlingError(error));
    return false;
  }
  return true;
}

// The conversion limit applies only to public names. Example: with a limit of 10 and 10
// conversions already counted today, the event stops being a conversion. A conversion within the
// limit is also counted against the real-time limit. Debug mode, `_iap` and `_f` are made
// real-time without being counted. Counts from an earlier day are reset before each comparison,
// and changed counts are saved once for each event.
bool BundlingPass::applyDailyLimits(APMEvent& event) {
  bool changed = false;
  if (event.isConversion() && APMIsPublicName(Value(event.name()))) {
    const std::int32_t limit = config_->maxConversionsPerDay();
    if (counts_->day() != today_) counts_->resetWithNewDay(today_);
    if (counts_->conversionsCount() < limit) {
      counts_->incrementCountsForCurrentDay(today_, false, true);
      changed = true;
    } else {
      event.setConversion(false);
      bundlingMonitor().logWithLevel(kAPMLogWarningMonitored, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
                                     bundlingName(event), Value(limit));
    }
  }
  if (event.isRealtime() || event.isConversion()) {
    const bool exempt =
        APMMeasurement::monitor().isDebugModeEnabled() || event.name() == "_iap" || event.name() == "_f";
    if (counts_->day() != today_) counts_->resetWithNewDay(today_);
    if (exempt) {
      event.setRealtime(true);
      bundlingMonitor().logWithLevel(
          kAPMLogDebug, 23105,
          "Event is not subject to real-time event count daily limit. Marking an event as real-time. Event name, "
          "parameters",
          bundlingName(event), bundlingParameters(event));
    } else if (counts_->realtimeCount() < config_->maxRealtimeEventCountPerDay()) {
      counts_->incrementRealtimeCountsForCurrentDay(today_);
      event.setRealtime(true);
      changed = true;
      bundlingMonitor().logWithLevel(
          kAPMLogDebug, 23103,
          "Event is under real-time event count daily limit. Marking the event as real-time. Event name, parameters",
          bundlingName(event), bundlingParameters(event));
    } else {
      event.setRealtime(false);
      bundlingMonitor().logWithLevel(kAPMLogWarningMonitored, 23104,
                                     "Number of real-time events is over the real-time event count daily limit. Event "
                                     "is no longer real-time. Event name, parameters",
                                     bundlingName(event), bundlingParameters(event));
    }
  }
  if (!changed) return true;
  std::optional<fd::Error> error;
  if (database_.updateDailyCounts(*counts_, &error)) return true;
  bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23106, "Failed to update daily event counts. Name, error", bundlingName(event),
                                 bundlingError(error));
  return false;
}

// The first event of a name in a pass reads its row, and the answer is cached even when it is
// empty; a missing row with no error counts as new. For a name with no row, the first event
// creates it with both counts at 1, and a second event then gets the first one's timestamp as
// `previous`.
bool BundlingPass::applyAggregates(const APMEvent& event, std::optional<double>& previous) {
  auto found = aggregates_.find(event.name());
  if (found == aggregates_.end()) {
    std::optional<fd::Error> error;
    auto stored = database_.eventAggregatesWithName(event.name(), &error);
    if (!stored && error) {
      bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23107, "Failed to query event aggregates. Name, error", bundlingName(event),
                                     bundlingError(error));
      return false;
    }
    found = aggregates_.emplace(event.name(), std::move(stored)).first;
  }
  auto& row = found->second;
  if (row) {
    previous = row->lastFireTimestamp();
    row->incrementCurrentBundleCount();
    row->incrementLifetimeCount();
    row->setLastFireTimestamp(event.timestamp());
  } else {
    row = APMEventAggregates::initWithName(event.name(), 1, 1, event.timestamp());
    if (!row) {
      bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23108, "Failed to update event aggregates. Error", Value());
      return false;
    }
  }
  // A linear search keeps each name once in first-change order.
  if (std::find(dirtyAggregates_.begin(), dirtyAggregates_.end(), event.name()) == dirtyAggregates_.end()) {
    dirtyAggregates_.push_back(event.name());
  }
  return true;
}

// If a write fails, the list is not cleared and the pass rolls back.
bool BundlingPass::flushAggregates() {
  for (const auto& name : dirtyAggregates_) {
    std::optional<fd::Error> error;
    if (!database_.updateEventAggregates(aggregates_.at(name).get(), &error)) {
      bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23108, "Failed to update event aggregates. Error", bundlingError(error));
      return false;
    }
  }
  dirtyAggregates_.clear();
  return true;
}

// Nothing happens below 1 ms. Example: a stored 1500 plus 300 from this group gives 1800; a stored
// value that is not an int64 is replaced by 300.
bool BundlingPass::addLifetimeEngagement(wire::RIDUZMeasurementBundle& bundle) {
  if (engagementMillis_ < 1) return true;
  std::optional<fd::Error> error;
  // A failed read rolls back: going on would rewrite the lifetime total with
  // this group's engagement alone. A row whose value cannot be read is
  // replaced.
  const auto stored = database_.readUserAttributeWithName("_lte", &error);
  if (!stored) {
    bundlingMonitor().logWithLevel(kAPMLogErrorMonitored, 23164, "Failed to query for user engagement lifetime user property. Error",
                                   bundlingError(error));
    return false;
  }
  std::int64_t sum = engagementMillis_;
  if (*stored && (*stored)->value() && (*stored)->value()->isInt64()) sum += (*stored)->value()->int64Value();
  const double now = platform::dispatch::Clock::current().now_since_1970();
  const auto attribute = APMUserAttribute::initWithOrigin("auto", "_lte", APMValue::initWithInt64(sum), now);
  if (!attribute || !parts_.setUserPropertyInDatabase(attribute)) return false;

  // Each `_lte` entry already in the bundle is given the new sum and time; when there is none, the
  // new attribute is appended.
  auto items = wire::NANOGetArray(&bundle, mf::kBundleUserAttributes, &wire::RIDUZUserAttribute::type())
                   .value_or(fd::Array{});
  bool found = false;
  for (const Value& item : items) {
    const auto entry = item.object<wire::RIDUZUserAttribute>();
    if (!entry || wire::NANOGetString(entry.get(), mf::kAttributeName) != "_lte") continue;
    wire::NANOSetInt64(entry.get(), mf::kAttributeInt64, sum);
    wire::NANOSetInt64(entry.get(), mf::kAttributeSetTimestamp, APMMillisecondsFromSeconds(now));
    found = true;
  }
  if (!found) {
    auto proto = attribute->protoUserAttribute();
    if (!proto) return false;
    items.push_back(Value::object(proto));
  }
  wire::NANOSetArray(&bundle, mf::kBundleUserAttributes, std::move(items));
  return true;
}

}  // namespace

// Returns false without trying when the database or the remote configuration is missing. The
// audience filter cache is opened before the transaction and closed after it, whatever the result.
// The answer is true only when the transaction commits and a group was bundled or dropped after
// sampling.
bool APMBundleOldestRawEvents(const APMUploadParts& parts) {
  const auto database = parts.readers.database();
  auto config = parts.readers.remoteConfig();
  if (!database || !config) return false;
  bool made = false;
  const auto audience = parts.audience();
  BundlingPass pass(parts, *database, std::move(config), audience);
  if (audience) audience->beginEventFilterCache();
  const bool committed = database->performTransaction([&] { return pass.run(made); });
  if (audience) audience->endEventFilterCache();
  return committed && made;
}

}  // namespace analytics
