// APMAudience's evaluation: the stored event and user-property filters of a
// name run against an event (complex events joined to their main event
// first) or a user property, their outcomes folded into the audiences'
// result records with the dynamic and sequence timestamps.
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "analytics/audiences/audience.h"
#include "analytics/audiences/audience_fields.h"
#include "analytics/audiences/audience_internal.h"
#include "analytics/audiences/filter_evaluation.h"
#include "analytics/model/name_tables.h"
#include "analytics/store/database.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;
namespace af = audience_fields;
using namespace audience_internal;

namespace {

// Log contexts carry the public description of a name rather than the stored internal name.
fd::Value eventNameContext(std::string_view name) { return fd::Value(APMPublicEventNameDescription(fd::Value(name))); }
fd::Value propertyNameContext(std::string_view name) {
  return fd::Value(APMPublicUserPropertyNameDescription(fd::Value(name)));
}

// The rows of the stored event or property filters, as the evaluation reads
// them (the data stays with the filters).
template <class Row, class Filter>
std::vector<Row> filterRows(const std::optional<std::vector<std::shared_ptr<Filter>>>& filters) {
  // A failed or absent query (nullopt) yields no rows. Each row points into its filter's data, so
  // the filter vector must outlive the rows; both callers keep it in a local until
  // evaluateFilterRows returns.
  std::vector<Row> rows;
  if (!filters) return rows;
  for (const auto& filter : *filters) rows.push_back({filter->audienceID(), filter->filterID(), &filter->data()});
  return rows;
}

// Parses a stored event or property filter's data as `Filter` with its dynamic
// and sequence flags; nullopt for no data or corrupt data.
template <class Decoded, class Filter>
std::function<std::optional<Decoded>(const fd::Bytes&)> filterDecoder(std::int32_t dynamicField,
                                                                       std::int32_t sequenceField) {
  // The field indices are captured by value, so the decoder can outlive this call. Empty bytes
  // return nullopt without parsing, and so does a buffer that initWithBuffer cannot parse. The
  // decoded value holds the parsed message through a shared pointer.
  return [dynamicField, sequenceField](const fd::Bytes& data) -> std::optional<Decoded> {
    const auto filter = data.empty() ? nullptr : Filter::initWithBuffer(data);
    if (!filter) return std::nullopt;
    return Decoded{filter, wire::NANOGetBool(filter.get(), dynamicField), wire::NANOGetBool(filter.get(), sequenceField)};
  };
}

}  // namespace

// ---- evaluation ---------------------------------------------------------------

struct APMAudience::FilterRowView {
  std::int32_t audienceID;
  std::int32_t filterID;
  // This pointer is borrowed from the stored filter and is only valid while the filter vector
  // built by the caller is alive.
  const fd::Bytes* data;
};

// What differs between the event and the user-property evaluation.
struct APMAudience::Pass {
  struct Decoded {
    std::shared_ptr<wire::NANOMessageBase> filter;
    bool dynamic = false;
    bool sequence = false;
  };
  fd::Value name;                  // the name as a monitor context
  double timestamp = 0;
  bool falseKeepsTrue = false;     // dynamic mode: a false outcome leaves a true filter true
  // The event pass points this at the caller's bundling-pass dictionary. The property pass points
  // it at a dictionary local to its call.
  APMSequenceTimestampsCaches* caches = nullptr;
  std::function<std::optional<Decoded>(const fd::Bytes&)> decode;
  // An empty outcome means the filter reached no decision; the row is then skipped and its record
  // stays unchanged.
  std::function<APMFilterOutcome(const wire::NANOMessageBase*)> evaluate;
  std::int64_t readCode, undecodableCode, undecodableDynamicCode, storeCode;
  std::string_view readMessage, undecodableMessage, undecodableDynamicMessage, storeMessage;
};

// The dynamic-filters flag is read once, so every row of one call follows the same mode.
bool APMAudience::evaluateFilterRows(Pass& pass, const std::vector<FilterRowView>& rows) {
  const bool dynamicMode = settings()->isAudienceDynamicFiltersEnabled();
  // Updated records are looked up before loaded ones. Later filters of the same audience therefore
  // build on the record already changed in this call instead of the stored one.
  std::map<std::int32_t, std::shared_ptr<APMFilterResult>> newResults;
  std::map<std::int32_t, std::shared_ptr<APMFilterResult>> loadedResults;   // nullptr: no stored row
  std::map<std::int32_t, std::map<std::int32_t, std::int64_t>> dynamicTimestamps;

  // The first call for an audience parses the dynamic timestamps out of that audience's current
  // record; empty or unparseable data gives an empty map. Later calls return the same map, so
  // timestamps set by earlier rows of the audience carry over. The returned reference stays valid
  // because std::map nodes do not move when others are added.
  const auto dynamicTimestampsOf = [&dynamicTimestamps](std::int32_t audienceID, const APMFilterResult* current)
      -> std::map<std::int32_t, std::int64_t>& {
    auto it = dynamicTimestamps.find(audienceID);
    if (it != dynamicTimestamps.end()) return it->second;
    std::map<std::int32_t, std::int64_t> held;
    if (current != nullptr && !current->currentResults().empty()) {
      if (const auto record = RIDUZResultData::initWithBuffer(current->currentResults())) {
        for (const auto& entry : messages<RIDUZDynamicFilterResultTimestamp>(record.get(), af::kResultDynamicTimestamps)) {
          held[wire::NANOGetInt32(entry.get(), af::kTimestampFilterID)] =
              wire::NANOGetInt64(entry.get(), af::kTimestampValue);
        }
      }
    }
    return dynamicTimestamps.emplace(audienceID, std::move(held)).first->second;
  };

  for (const FilterRowView& row : rows) {
    std::shared_ptr<APMFilterResult> current;
    if (const auto made = newResults.find(row.audienceID); made != newResults.end()) {
      current = made->second;
    } else if (const auto loaded = loadedResults.find(row.audienceID); loaded != loadedResults.end()) {
      current = loaded->second;
    } else {
      std::optional<fd::Error> error;
      // The store is read at most once per audience per call. A failed read logs `readCode` and
      // returns false before any result of this call is stored.
      current = database_->filterResultForAudienceID(row.audienceID, &error);
      if (failed(current != nullptr, error)) {
        audienceMonitor().logWithLevel(kAPMLogErrorMonitored, pass.readCode, pass.readMessage, pass.name, errorContext(error));
        return false;
      }
      loadedResults[row.audienceID] = current;
    }
    // A filter counts as true only when both its status bit and its result bit are set in the
    // record.
    const bool alreadyTrue = isFilterResult(current.get(), row.filterID);
    const auto decoded = pass.decode(*row.data);

    std::shared_ptr<APMFilterResult> updated;
    // Without dynamic filters a true filter is never evaluated again, so it stays true for good.
    // Undecodable data is logged and skipped, and the record is written without timestamp lists.
    if (!dynamicMode) {
      if (alreadyTrue) continue;
      if (!decoded) {
        audienceMonitor().logWithLevel(kAPMLogErrorMonitored, pass.undecodableCode, pass.undecodableMessage, pass.name, fd::Value(row.filterID),
                               fd::Value(row.audienceID));
        continue;
      }
      const auto outcome = pass.evaluate(decoded->filter.get());
      if (!outcome) continue;
      updated = updatedFilterResultWithFilterID(row.filterID, row.audienceID, current.get(), outcome, nullptr, nullptr);
    } else {
      // Undecodable data leaves both flags false. For a filter that is already true, such a row is
      // therefore skipped before reaching the 6035 log below.
      const bool dynamic = decoded && decoded->dynamic;
      const bool sequence = decoded && decoded->sequence;
      if (alreadyTrue && !dynamic && !sequence) continue;
      if (!decoded) {
        audienceMonitor().logWithLevel(kAPMLogErrorMonitored, pass.undecodableDynamicCode, pass.undecodableDynamicMessage,
                               fd::Array{pass.name, fd::Value(row.filterID), fd::Value(row.audienceID),
                                         fd::Value(false)});
        continue;
      }
      auto outcome = pass.evaluate(decoded->filter.get());
      if (!outcome) continue;
      // Timestamps are loaded only once a row produces an outcome.
      auto& held = dynamicTimestampsOf(row.audienceID, current.get());
      std::shared_ptr<APMSequenceTimestampsCache> cache =
          pass.caches->objectForKey(row.audienceID).value_or(nullptr);
      if (*outcome) {
        // A sequence match creates the audience's cache on first use and records the raw event
        // timestamp. The cache converts it to whole seconds when it builds its messages.
        if (sequence) {
          if (!cache) {
            cache = APMSequenceTimestampsCache::initWithAudienceID(row.audienceID);
            pass.caches->setObject(cache, row.audienceID);
          }
          cache->addTimestamp(pass.timestamp, row.filterID);
        } else if (dynamic) {
          // The value is replaced only when the new timestamp is strictly later; a filter with no
          // entry yet compares against 0. With a held value of 100, a timestamp of 100 or 99.5
          // keeps 100 and logs 6037.
          const auto it = held.find(row.filterID);
          const std::int64_t previous = it != held.end() ? it->second : 0;
          if (pass.timestamp > static_cast<double>(previous)) {
            held[row.filterID] = wholeSeconds(pass.timestamp);
          } else {
            audienceMonitor().logWithLevel(kAPMLogWarningSilent, 6037, "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
          }
        }
      } else if (alreadyTrue && pass.falseKeepsTrue) {
        outcome = true;
      }
      // The list holds every held entry of the audience, in ascending filter ID from the map
      // order, not just this row's entry. Entries that cannot be created are left out.
      DynamicTimestamps dynamicList;
      for (const auto& [filterID, timestamp] : held) {
        auto entry = RIDUZDynamicFilterResultTimestamp::make();
        if (!entry) continue;
        wire::NANOSetInt32(entry.get(), af::kTimestampFilterID, filterID);
        wire::NANOSetInt64(entry.get(), af::kTimestampValue, timestamp);
        dynamicList.push_back(std::move(entry));
      }
      // The sequence list covers every filter in the audience's cache, and is empty when the
      // audience has no cache.
      const SequenceTimestamps sequenceList = cache ? cache->sequenceFilterResultTimestamps() : SequenceTimestamps{};
      updated = updatedFilterResultWithFilterID(row.filterID, row.audienceID, current.get(), outcome, &dynamicList,
                                                &sequenceList);
    }
    // A record that could not be encoded is skipped, and the audience keeps its previous record.
    if (!updated) continue;
    newResults[row.audienceID] = std::move(updated);
    // Erasing keeps the two maps disjoint; the updated record now answers every later lookup for
    // this audience.
    loadedResults.erase(row.audienceID);
  }

  // Nothing changed, so no write is made.
  if (newResults.empty()) return true;
  std::vector<std::shared_ptr<APMFilterResult>> toStore;
  // All changed records go to the store in one call. A failure there logs `storeCode` and returns
  // false, and none of this call's changes are kept.
  for (auto& entry : newResults) toStore.push_back(entry.second);
  std::optional<fd::Error> error;
  if (failed(database_->updateFilterResults(toStore, &error), error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, pass.storeCode, pass.storeMessage, pass.name, errorContext(error));
    return false;
  }
  return true;
}

bool APMAudience::evaluateFiltersForEventName(std::string_view eventName, const fd::Dict& eventParameters,
                                              const APMEventAggregates* eventAggregates, double eventTimestamp,
                                              APMSequenceTimestampsCaches& cachedSequenceEvaluationTimestamps) {
  std::optional<fd::Error> error;
  std::optional<std::vector<std::shared_ptr<APMEventFilter>>> filters;
  // The kept filters are used only between beginEventFilterCache and endEventFilterCache, and the
  // found list is copied into `filters`.
  if (eventFilterCache_) {
    if (const auto kept = eventFilterCache_->find(eventName); kept != eventFilterCache_->end()) filters = kept->second;
  }
  if (!filters) {
    // A missing database and a failed query are both logged as 6000.
    if (database_) filters = database_->eventFiltersForEventName(eventName, &error);
    if (!database_ || failed(filters.has_value(), error)) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6000, "Unable to query event filters for event. Event will not be evaluated. Event name, error",
                             eventNameContext(eventName), errorContext(error));
      return false;
    }
    // Only successful reads are kept, and an empty list is kept too. A name with no filters is
    // then not queried again until the cache ends or updateAudiences clears it.
    if (eventFilterCache_ && filters) eventFilterCache_->emplace(std::string(eventName), *filters);
  }
  const auto rows = filterRows<FilterRowView>(filters);
  // No Pass is built and the store is not touched.
  if (rows.empty()) return true;  // nothing to evaluate, nothing to store
  // The evaluate lambda captures this string and the parameters by reference. That is valid
  // because evaluateFilterRows finishes before this method returns.
  const std::string name(eventName);
  Pass pass;
  pass.name = eventNameContext(eventName);
  pass.timestamp = eventTimestamp;
  pass.falseKeepsTrue = true;
  pass.caches = &cachedSequenceEvaluationTimestamps;
  pass.decode =
      filterDecoder<Pass::Decoded, wire::RIDUZEventFilter>(af::kEventFilterDynamic, af::kEventFilterSequence);
  pass.evaluate = [&name, &eventParameters, eventAggregates](const wire::NANOMessageBase* filter) {
    return APMEvaluateEventFilter(static_cast<const wire::RIDUZEventFilter*>(filter), name, eventParameters,
                                  eventAggregates);
  };
  pass.readCode = 6001;
  pass.readMessage = "Unable to query filter result for audience. Event will not be evaluated. Event name, error";
  pass.undecodableCode = 6002;
  pass.undecodableMessage =
      "Event filter contains no data. Event will not be evaluated. Event name, filter ID, audience ID";
  pass.undecodableDynamicCode = 6035;
  pass.undecodableDynamicMessage = "Event filter contains no data or corrupt data. Event will not be evaluated. Event "
                                   "name, filter ID, audience ID, dynamic";
  pass.storeCode = 6003;
  pass.storeMessage =
      "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error";
  return evaluateFilterRows(pass, rows);
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute* userProperty) {
  // A null property gives an empty name and a timestamp of 0, and the lookup still runs with the
  // empty name.
  const std::string name = userProperty != nullptr ? userProperty->name() : std::string();
  std::optional<fd::Error> error;
  const auto filters = database_ ? database_->propertyFiltersForPropertyName(name, &error) : std::nullopt;
  if (!database_ || failed(filters.has_value(), error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6004,
                           "Unable to query property filters for property. Property will not be evaluated. Property "
                           "name, error",
                           propertyNameContext(name), errorContext(error));
    return false;
  }
  // Unlike the event path, empty rows still go through evaluateFilterRows, which then returns true
  // without writing.
  const auto rows = filterRows<FilterRowView>(filters);
  // Sequence timestamps recorded for a property stay in this dictionary and are dropped when the
  // call returns. They never reach the bundling pass's caches.
  APMSequenceTimestampsCaches caches;   // local to this call
  Pass pass;
  pass.name = propertyNameContext(name);
  pass.timestamp = userProperty != nullptr ? userProperty->lastSetTimestamp() : 0;
  pass.falseKeepsTrue = false;
  pass.caches = &caches;
  pass.decode =
      filterDecoder<Pass::Decoded, wire::RIDUZPropertyFilter>(af::kPropertyFilterDynamic, af::kPropertyFilterSequence);
  pass.evaluate = [userProperty](const wire::NANOMessageBase* filter) {
    return APMEvaluatePropertyFilter(static_cast<const wire::RIDUZPropertyFilter*>(filter), userProperty);
  };
  pass.readCode = 6005;
  pass.readMessage = "Unable to query filter result for audience. Property will not be evaluated. Property name, error";
  pass.undecodableCode = 6006;
  pass.undecodableMessage = "User property filter contains no data. User property will not be evaluated. User "
                            "property name, filter ID, audience ID";
  pass.undecodableDynamicCode = 6036;
  pass.undecodableDynamicMessage = "User property filter contains no data or corrupt data. User property will not be "
                                   "evaluated. User property name, filter ID, audience ID, dynamic";
  pass.storeCode = 6007;
  pass.storeMessage = "Unable to save updated Audience filter results. User property will not be evaluated. User "
                      "property name, error";
  return evaluateFilterRows(pass, rows);
}

bool APMAudience::evaluateFiltersForEvent(const APMEvent* event, const APMEventAggregates* eventAggregates,
                                          APMSequenceTimestampsCaches& cachedSequenceEvaluationTimestamps) {
  // A null event counts as handled.
  if (event == nullptr) return true;
  const fd::Dict& parameters = event->parameters();
  // An event without "_eid" is not part of a complex event and is evaluated directly under its own
  // name.
  const fd::Value* complexID = parameters.find("_eid");
  if (complexID == nullptr) {
    return evaluateFiltersForEventName(event->name(), parameters, eventAggregates, event->timestamp(),
                                       cachedSequenceEvaluationTimestamps);
  }
  if (!database_) return false;
  // A missing key, or a value APMValueFrom does not turn into an APMValue, reads as 0.
  const auto intParameter = [&parameters](std::string_view key) -> std::int64_t {
    const fd::Value* entry = parameters.find(key);
    const APMValueRef value = entry != nullptr ? APMValueFrom(*entry) : nullptr;
    return value ? value->int64Value() : 0;
  };
  const std::int64_t eventID = intParameter("_eid");
  std::optional<fd::Error> error;
  // The stored main event and its remaining child count are looked up by the event ID. A failed
  // query ends with 6026.
  const auto pair = database_->mainEventAndChildCountPairWithEventID(eventID, &error);
  if (failed(pair.has_value(), error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6026,
                           "Cannot query for the main event for complex event's audience evaluation. Event name, error",
                           eventNameContext(event->name()), errorContext(error));
    return false;
  }

  // Any name other than "_ep" is a complex event's main event. A pair already stored under this ID
  // is warned about as 6033 and then overwritten with this event and its "_epc" child count. The
  // main event is then evaluated like a plain event.
  if (event->name() != "_ep") {
    if (pair) {
      audienceMonitor().logWithLevel(kAPMLogWarningMonitored, 6033, "Found complex events that share the same event ID. Event name, event ID",
                             eventNameContext(event->name()), fd::Value(static_cast<long long>(eventID)));
    }
    error.reset();
    if (!database_->updateComplexEventForAudienceEvaluationWithEventID(eventID, intParameter("_epc"), event, &error)) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6024,
                             "Cannot insert main event data for complex event's audience evaluation. Event name, error",
                             eventNameContext(event->name()), errorContext(error));
      return false;
    }
    return evaluateFiltersForEventName(event->name(), parameters, eventAggregates, event->timestamp(),
                                       cachedSequenceEvaluationTimestamps);
  }

  // The "_en" value is only checked for presence; evaluation uses the stored main event's name.
  const fd::Value* mainName = parameters.find("_en");
  const APMValueRef mainNameValue = mainName != nullptr ? APMValueFrom(*mainName) : nullptr;
  if (!mainNameValue || mainNameValue->stringValue().value_or("").empty()) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6025, "Extra parameter event doesn't have the main event name.");
    return false;
  }
  // Without a stored main event the child is not evaluated. Any row for the ID is deleted, and
  // true is returned, so the caller goes on.
  if (!pair) {
    audienceMonitor().logWithLevel(kAPMLogWarningMonitored, 6031,
                           "Cannot evaluate the audience for an extra parameter event. Complex event's main event pair "
                           "doesn't exist in the database.");
    error.reset();
    if (!database_->deleteComplexEventForAudienceEvaluationWithEventID(eventID, &error)) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6032, "Cannot delete complex event's main event from the database. Event name, error",
                             eventNameContext(event->name()), errorContext(error));
      return false;
    }
    return true;
  }
  const APMEventRef& mainEvent = pair->first;
  if (!mainEvent) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6027, "Complex event's main event is nil for audience evaluation. Event name",
                           eventNameContext(event->name()));
    return false;
  }
  // The child's parameters override the main event's on equal keys. Main {a: 1, b: 2} with child
  // {b: 3} gives {a: 1, b: 3}, plus the child's other keys.
  fd::Dict merged = mainEvent->parameters();
  for (const auto& [key, value] : parameters) merged.set(key, value);
  error.reset();
  // Each child lowers the remaining count, and the child seen at a count of 1 or less deletes the
  // stored main event. A count of 3 becomes 2, then 1, and the third child deletes it.
  if (pair->second > 1) {
    if (!database_->updateComplexEventForAudienceEvaluationWithEventID(eventID, pair->second - 1, mainEvent.get(),
                                                                      &error)) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6030,
                             "Cannot update the remaining children to process of a complex event. Event name, error",
                             eventNameContext(mainEvent->name()), errorContext(error));
      return false;
    }
  } else if (!database_->deleteComplexEventForAudienceEvaluationWithEventID(eventID, &error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6029, "Cannot delete complex event's main event from the database. Event name, error",
                           eventNameContext(mainEvent->name()), errorContext(error));
    return false;
  }
  error.reset();
  // The aggregates are read for the main event's name instead of using those passed in for the
  // "_ep" event. A failed read ends with 6034.
  const auto aggregates = database_->eventAggregatesWithName(mainEvent->name(), &error);
  if (failed(aggregates != nullptr, error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6034, "Failed to query event aggregates. Name, error", eventNameContext(mainEvent->name()),
                           errorContext(error));
    return false;
  }
  // The merged parameters are evaluated under the main event's name, but with the child's
  // timestamp.
  return evaluateFiltersForEventName(mainEvent->name(), merged, aggregates.get(), event->timestamp(),
                                     cachedSequenceEvaluationTimestamps);
}

}  // namespace analytics
