// APMAudience's result records and the leaf results that travel in every
// bundle; APMSequenceTimestampsCache, the sequence filters' timestamps of one
// audience within one bundling pass.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "analytics/audiences/audience.h"
#include "analytics/audiences/audience_fields.h"
#include "analytics/audiences/audience_internal.h"
#include "analytics/store/database.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;
namespace af = audience_fields;
using namespace audience_internal;

namespace {

// The first word of a repeated uint64 field; nullopt when absent or empty.
std::optional<std::uint64_t> firstResultWord(const RIDUZResultData* record, std::int32_t index) {
  // NANOGetArray is called with no element type, so the raw repeated values come back. Only the
  // first 64-bit word is used, and a first element that is not an integer reads as 0.
  const auto words = wire::NANOGetArray(record, index, nullptr);
  if (!words || words->empty()) return std::nullopt;
  return static_cast<std::uint64_t>(words->front().as_int().value_or(0));
}

// The filter's bit within that word. The ID is taken modulo 64 after a cast to unsigned, so filter
// 3 gives 0b1000, filter 67 also gives bit 3, and -1 gives bit 63.
std::uint64_t filterMask(std::int32_t filterID) { return std::uint64_t{1} << (static_cast<std::uint32_t>(filterID) & 63); }

}  // namespace

// ---- sequence timestamps cache --------------------------------------------

std::shared_ptr<APMSequenceTimestampsCache> APMSequenceTimestampsCache::initWithAudienceID(
    std::optional<std::int32_t> audienceID) {
  // Without an audience ID no cache is made, and callers get null.
  if (!audienceID) return nullptr;
  return std::make_shared<APMSequenceTimestampsCache>(Token{}, *audienceID);
}

std::optional<std::vector<double>> APMSequenceTimestampsCache::sequenceTimestampsForFilterID(
    std::optional<std::int32_t> filterID) const {
  // nullopt covers both a missing ID and a filter that has no timestamps yet, so callers cannot
  // tell the two apart. A found list is returned by value.
  if (!filterID) return std::nullopt;
  const auto it = allSequenceTimestampsByFilterID_.find(*filterID);
  if (it == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return it->second;
}

void APMSequenceTimestampsCache::addTimestamp(double timestamp, std::optional<std::int32_t> filterID) {
  if (!filterID) return;
  // operator[] creates the list on the first timestamp for a filter. Duplicates are kept, in the
  // order they were added.
  allSequenceTimestampsByFilterID_[*filterID].push_back(timestamp);
}

// Builds one message per filter. Its timestamps are truncated to whole seconds and sorted
// ascending, so 12.9 and 3.2 become 3 and 12. A filter whose message cannot be made is left out
// without logging.
SequenceTimestamps APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  SequenceTimestamps list;
  for (const auto& [filterID, timestamps] : allSequenceTimestampsByFilterID_) {
    std::vector<std::int64_t> seconds;
    for (double timestamp : timestamps) seconds.push_back(wholeSeconds(timestamp));
    std::sort(seconds.begin(), seconds.end());
    fd::Array values;
    for (std::int64_t second : seconds) values.emplace_back(static_cast<long long>(second));
    auto message = RIDUZSequenceFilterResultTimestamp::make();
    if (!message) continue;
    wire::NANOSetInt32(message.get(), af::kTimestampFilterID, filterID);
    wire::NANOSetArray(message.get(), af::kTimestampValue, values);
    list.push_back(std::move(message));
  }
  return list;
}

// ---- results ----------------------------------------------------------------

bool APMAudience::isFilterResult(const APMFilterResult* result, std::int32_t filterID) {
  // A null result or an empty stored result counts as not matched, and nothing is logged.
  if (result == nullptr || result->currentResults().empty()) return false;
  const auto record = RIDUZResultData::initWithBuffer(result->currentResults());
  const auto status = record ? firstResultWord(record.get(), af::kResultStatus) : std::nullopt;
  const auto results = record ? firstResultWord(record.get(), af::kResultResults) : std::nullopt;
  // An unreadable record, or one lacking either word, is logged as silent and treated as not
  // matched.
  if (!status || !results) {
    audienceMonitor().logWithLevel(kAPMLogErrorSilent, 6023,
                           "Audience filter result is non-nil and is missing status or results array. Audience result "
                           "will not be bundled. Audience ID, result data",
                           fd::Value(result->audienceID()), fd::Value(result->currentResults()));
    return false;
  }
  const std::uint64_t mask = filterMask(filterID);
  // True only when the filter was evaluated (status bit) and also matched (results bit).
  return (*status & mask) != 0 && (*results & mask) != 0;
}

std::shared_ptr<APMFilterResult> APMAudience::updatedFilterResultWithFilterID(
    std::int32_t filterID, std::int32_t audienceID, const APMFilterResult* currentFilterResult,
    std::optional<bool> newEvaluationResult, const DynamicTimestamps* dynamicFilterTimestamps,
    const SequenceTimestamps* sequenceFilterTimestamps) {
  // Starts from zero words when there is no prior record, or when it cannot be read or lacks
  // either word. In those cases the record is replaced rather than merged.
  std::uint64_t status = 0;
  std::uint64_t results = 0;
  if (currentFilterResult != nullptr && !currentFilterResult->currentResults().empty()) {
    if (const auto record = RIDUZResultData::initWithBuffer(currentFilterResult->currentResults())) {
      const auto firstStatus = firstResultWord(record.get(), af::kResultStatus);
      const auto firstResults = firstResultWord(record.get(), af::kResultResults);
      if (firstStatus && firstResults) {
        status = *firstStatus;
        results = *firstResults;
      }
    }
  }
  const std::uint64_t mask = filterMask(filterID);
  // Example for filter 2 with old status 0b001 and results 0b001: true gives 0b101/0b101, false
  // gives 0b101/0b001, and nullopt clears both bits, giving 0b001/0b001.
  status = newEvaluationResult ? status | mask : status & ~mask;
  results = newEvaluationResult == true ? results | mask : results & ~mask;

  auto record = RIDUZResultData::make();
  if (!record) return nullptr;
  // Each word is stored as a signed long long. A word with bit 63 set is written as a negative
  // value and reads back through the same cast in firstResultWord.
  wire::NANOSetArray(record.get(), af::kResultStatus, fd::Array{fd::Value(static_cast<long long>(status))});
  wire::NANOSetArray(record.get(), af::kResultResults, fd::Array{fd::Value(static_cast<long long>(results))});
  // The timestamp fields are written only when their lists are non-empty; otherwise they are
  // absent from the record.
  if (dynamicFilterTimestamps != nullptr && !dynamicFilterTimestamps->empty()) {
    wire::NANOSetArray(record.get(), af::kResultDynamicTimestamps, messageArray(*dynamicFilterTimestamps));
  }
  if (sequenceFilterTimestamps != nullptr && !sequenceFilterTimestamps->empty()) {
    wire::NANOSetArray(record.get(), af::kResultSequenceTimestamps, messageArray(*sequenceFilterTimestamps));
  }
  // If encoding fails, the answer is null. Otherwise the stored previous results carry over
  // unchanged, so bundling can still compare against them.
  auto bytes = record->protoBuffer();
  if (!bytes) return nullptr;
  return std::make_shared<APMFilterResult>(
      audienceID, std::move(*bytes),
      currentFilterResult != nullptr ? currentFilterResult->previousResults() : fd::Bytes{});
}

bool APMAudience::resultsForBundling(std::optional<APMAudienceLeafResults>* results) {
  // Reset first, so that on every false return the caller's results stay empty.
  if (results != nullptr) results->reset();
  std::optional<fd::Error> error;
  const auto stored = database_ ? database_->allFilterResults(&error)
                                : std::map<std::int32_t, std::shared_ptr<APMFilterResult>>{};
  // Bundling is aborted when there is no database, or when an empty map comes back together with
  // an error. An empty map without an error goes on and returns true with no leaves.
  if (!database_ || failed(!stored.empty(), error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6019,
                           "Unable to query Audience filter results. Audience results will not be bundled. Error",
                           errorContext(error));
    return false;
  }
  APMAudienceLeafResults leaves;
  std::vector<std::shared_ptr<APMFilterResult>> rewritten;
  for (const auto& [audienceID, row] : stored) {
    const auto current = RIDUZResultData::initWithBuffer(row->currentResults());
    if (!current) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6020, "Current result data is nil. Audience result will not be bundled. Audience ID",
                             fd::Value(audienceID));
      continue;
    }
    const auto status = firstResultWord(current.get(), af::kResultStatus);
    // A status of 0 means no filter of the audience was evaluated, so the audience is skipped.
    if (!status || *status == 0) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6021, "Current result status is 0. Audience result will not be bundled. Audience ID",
                             fd::Value(audienceID));
      continue;
    }
    auto leaf = wire::RIDUZAudienceLeafFilterResult::make();
    if (!leaf) continue;
    wire::NANOSetInt32(leaf.get(), af::kLeafAudienceID, audienceID);
    wire::NANOSetMessage(leaf.get(), af::kLeafCurrentResults, current.get());
    // A stored previous result means the audience was bundled before, so it is marked as not new.
    if (!row->previousResults().empty()) {
      wire::NANOSetBool(leaf.get(), af::kLeafNewAudience, false);
      const auto previous = RIDUZResultData::initWithBuffer(row->previousResults());
      // The previous record is attached only when its encoding differs from the current one. A
      // previous record that cannot be read is left out, but the audience is still marked as not
      // new.
      if (previous && previous->protoBuffer() != current->protoBuffer()) {
        wire::NANOSetMessage(leaf.get(), af::kLeafPreviousResults, previous.get());
      }
    } else {
      wire::NANOSetBool(leaf.get(), af::kLeafNewAudience, true);
    }
    leaves.push_back(std::move(leaf));
    // Each bundled row is saved back with previous equal to current. The next pass therefore
    // reports only changes made after this one.
    rewritten.push_back(std::make_shared<APMFilterResult>(audienceID, row->currentResults(), row->currentResults()));
  }
  // Rows are written only after every leaf is built. If the save fails, false is returned and the
  // leaves are dropped, so previous results are not advanced without being bundled.
  if (!rewritten.empty()) {
    error.reset();
    if (failed(database_->updateFilterResults(rewritten, &error), error)) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6022,
                             "Unable to save updated Audience filter results. Audience results will not be bundled. "
                             "Error",
                             errorContext(error));
      return false;
    }
  }
  if (results != nullptr) *results = std::move(leaves);
  return true;
}

}  // namespace analytics
