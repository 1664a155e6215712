// APMAudience: the audience definitions of the server configuration, checked,
// rewritten to internal names and stored as filter rows, and the stale
// results dropped; the configuration the audience files read. The results
// and the evaluation live in audience_results.cpp and audience_evaluation.cpp.
#include "analytics/audiences/audience.h"

#include <functional>
#include <string>
#include <utility>

#include "analytics/audiences/audience_fields.h"
#include "analytics/audiences/audience_internal.h"
#include "analytics/audiences/filter_evaluation.h"
#include "analytics/config/remote_config.h"
#include "analytics/model/name_tables.h"
#include "analytics/store/database.h"
#include "platform/base/guarded_slot.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;
namespace af = audience_fields;
using namespace audience_internal;

namespace {

// Holds the test override for the remote configuration. The slot is a function-local static, so it
// is built on first use. An empty slot makes settings() fall back to the engine's current
// configuration.
platform::GuardedSlot<std::shared_ptr<APMRemoteConfig>>& configOverride() {
  static platform::GuardedSlot<std::shared_ptr<APMRemoteConfig>> slot;
  return slot;
}

// A public name replaced by its internal code from `table`; other names stay.
void rewriteName(wire::NANOMessageBase* message, std::int32_t index, const fd::Dict& table) {
  // An absent name field leaves the message untouched. A name stays as it is when the table has no
  // entry for it, or when the entry is not a string; only a string entry replaces it.
  const auto name = wire::NANOGetString(message, index);
  if (!name) return;
  const fd::Value* internal = table.find(*name);
  if (internal != nullptr && internal->string() != nullptr) wire::NANOSetString(message, index, *internal->string());
}

// Both an absent field and an empty string count as missing here.
bool nonEmptyString(const wire::NANOMessageBase* message, std::int32_t index) {
  const auto text = wire::NANOGetString(message, index);
  return text && !text->empty();
}

// Checks a parameter or property filter's inner filter: exactly one of the
// number and string filters, and that one valid.
bool validInnerFilter(const wire::RIDUZFilter* filter, APMErrorOut error, std::int64_t code,
                      std::string_view exactlyOne, std::string_view invalidNumber, std::string_view invalidString) {
  // `hasNumber != hasString` acts as an exclusive or. Both filters set, or neither set, fails with
  // the `exactlyOne` text before either one is validated. Only the one that is present is then
  // checked, with its own error text.
  const bool hasNumber = wire::NANOHasField(filter, af::kFilterNumberFilter);
  const bool hasString = wire::NANOHasField(filter, af::kFilterStringFilter);
  if (!APMCheckSuccess(hasNumber != hasString, error, code, exactlyOne)) return false;
  if (hasNumber) {
    const auto number = wire::NANOGetMessage<wire::RIDUZNumberFilter>(filter, af::kFilterNumberFilter);
    return APMCheckSuccess(APMIsValidNumberFilter(number.get()), error, code, invalidNumber);
  }
  const auto string = wire::NANOGetMessage<wire::RIDUZStringFilter>(filter, af::kFilterStringFilter);
  return APMCheckSuccess(APMIsValidStringFilter(string.get()), error, code, invalidString);
}

// The error texts of one kind of filter (event or property).
struct FilterTexts {
  // `code` is the error code reported for every failure of this kind of filter. The callers below
  // pass 10 for event filters and 11 for property filters.
  std::int64_t code;
  std::string_view missingName, missingID, idOutOfRange, duplicateID;
};

// A non-empty name, and a filter ID present, in range and not used yet in the audience.
bool validNameAndFilterID(const wire::NANOMessageBase* filter, std::int32_t nameIndex, std::int32_t idIndex,
                          std::set<std::int32_t>& filterIDs, APMErrorOut error, const FilterTexts& texts) {
  // Checks run in order and stop at the first failure: name, ID present, ID in the half-open range
  // [0, maxFiltersPerAudience), then not already used. With a limit of 50, ID 49 passes and 50
  // fails. The ID is inserted only after the range check. `insert(...).second` is false for an ID
  // already in the set, which reports the duplicate.
  if (!APMCheckSuccess(nonEmptyString(filter, nameIndex), error, texts.code, texts.missingName)) return false;
  if (!APMCheckSuccess(wire::NANOHasField(filter, idIndex), error, texts.code, texts.missingID)) return false;
  const std::int32_t filterID = wire::NANOGetInt32(filter, idIndex);
  if (!APMCheckSuccess(filterID >= 0 && filterID < settings()->maxFiltersPerAudience(), error, texts.code,
                       texts.idOutOfRange)) {
    return false;
  }
  return APMCheckSuccess(filterIDs.insert(filterID).second, error, texts.code, texts.duplicateID);
}

}  // namespace

// Every limit and flag read by the audience code comes through here, so a test override set
// through setRemoteConfigForTesting takes precedence over the engine's configuration.
std::shared_ptr<APMRemoteConfig> audience_internal::settings() {
  if (auto config = configOverride().get()) return config;
  return APMCurrentRemoteConfig();
}

// Passing nullptr empties the slot, and settings() then returns the engine's configuration again.
void APMAudience::setRemoteConfigForTesting(std::shared_ptr<APMRemoteConfig> config) {
  configOverride().set(std::move(config));
}
// ---- definitions ------------------------------------------------------------

bool APMAudience::isValidAudienceProto(const wire::RIDUZAudience* audience,
                                       const std::set<std::int32_t>& usedAudienceIDs, APMErrorOut error) {
  // A null audience is reported with the same "Missing audience ID" error as an absent ID field.
  // Audience-level failures use code 9, event-filter failures 10 and property-filter failures 11,
  // and checking stops at the first failure.
  if (!APMCheckSuccess(audience != nullptr && wire::NANOHasField(audience, af::kAudienceID), error, 9,
                       "Missing audience ID")) {
    return false;
  }
  const std::int32_t audienceID = wire::NANOGetInt32(audience, af::kAudienceID);
  if (!APMCheckSuccess(audienceID >= 0, error, 9, "Audience ID is negative")) return false;
  // `usedAudienceIDs` holds the IDs accepted so far in the same update. The first audience with a
  // given ID is kept, and any later one with that ID is rejected.
  if (!APMCheckSuccess(!usedAudienceIDs.contains(audienceID), error, 9, "Duplicate audience ID")) return false;
  const auto eventFilters = messages<wire::RIDUZEventFilter>(audience, af::kAudienceEventFilters);
  const auto propertyFilters = messages<wire::RIDUZPropertyFilter>(audience, af::kAudiencePropertyFilters);
  // A list counts as present once it holds a filter (the runtime reports every repeated field as set).
  if (!APMCheckSuccess(!eventFilters.empty() || !propertyFilters.empty(), error, 9, "Audience missing filters arrays")) {
    return false;
  }
  // The lower bound is already met by the check above, so only the configured maximum can fail
  // here. With a maximum of 20, 12 event filters plus 9 property filters gives 21 and the audience
  // is rejected.
  const auto filterCount = static_cast<std::int64_t>(eventFilters.size() + propertyFilters.size());
  if (!APMCheckSuccess(filterCount >= 1 && filterCount <= settings()->maxFiltersPerAudience(), error, 9,
                       "Audience filter count out of range")) {
    return false;
  }

  // A single set serves both loops, so an event filter and a property filter of one audience
  // cannot share a filter ID either.
  std::set<std::int32_t> filterIDs;
  for (const auto& filter : eventFilters) {
    if (!validNameAndFilterID(filter.get(), af::kEventFilterEventName, af::kEventFilterID, filterIDs, error,
                              {10, "Event filter missing event name", "Missing event filter ID",
                               "Event filter ID is out of range", "Duplicate event filter ID"})) {
      return false;
    }
    // The count filter is optional. When it is present, it must not match as float and must itself
    // be a valid number filter.
    if (wire::NANOHasField(filter.get(), af::kEventFilterCountFilter)) {
      const auto count = wire::NANOGetMessage<wire::RIDUZNumberFilter>(filter.get(), af::kEventFilterCountFilter);
      if (!APMCheckSuccess(!wire::NANOGetBool(count.get(), af::kNumberMatchAsFloat), error, 10,
                           "Event filter has float event count filter")) {
        return false;
      }
      if (!APMCheckSuccess(APMIsValidNumberFilter(count.get()), error, 10,
                           "Event filter has invalid event count filter")) {
        return false;
      }
    }
    const auto parameterFilters = messages<wire::RIDUZFilter>(filter.get(), af::kEventFilterParameterFilters);
    // Zero parameter filters is allowed; only the configured maximum is enforced.
    if (!APMCheckSuccess(static_cast<std::int64_t>(parameterFilters.size()) <= settings()->maxParametersPerFilter(),
                         error, 10, "Event filter parameters filters count out of range")) {
      return false;
    }
    for (const auto& parameterFilter : parameterFilters) {
      if (!APMCheckSuccess(nonEmptyString(parameterFilter.get(), af::kFilterParameterName), error, 10,
                           "Event filter missing parameter name")) {
        return false;
      }
      if (!validInnerFilter(parameterFilter.get(), error, 10,
                            "Event filter must have exactly one of number or string filter",
                            "Event filter has invalid number filter", "Event filter has invalid string filter")) {
        return false;
      }
    }
  }
  for (const auto& filter : propertyFilters) {
    if (!validNameAndFilterID(filter.get(), af::kPropertyFilterPropertyName, af::kPropertyFilterID, filterIDs, error,
                              {11, "Property filter missing property name", "Missing property filter ID",
                               "Property filter ID is out of range", "Duplicate property filter ID"})) {
      return false;
    }
    // Unlike an event filter, a property filter must carry its inner filter message.
    if (!APMCheckSuccess(wire::NANOHasField(filter.get(), af::kPropertyFilterFilter), error, 11,
                         "Property filter has no filter")) {
      return false;
    }
    const auto inner = wire::NANOGetMessage<wire::RIDUZFilter>(filter.get(), af::kPropertyFilterFilter);
    if (!validInnerFilter(inner.get(), error, 11, "Property filter must have exactly one of number or string filter",
                          "Property filter has invalid number filter", "Property filter has invalid string filter")) {
      return false;
    }
  }
  // Reached only when every audience, event-filter and property-filter check has passed.
  return true;
}

// `emplace()` starts an empty map, discarding anything kept from an earlier begin without a
// matching end.
void APMAudience::beginEventFilterCache() { eventFilterCache_.emplace(); }

// Once reset, evaluateFiltersForEventName queries the database for every event again.
void APMAudience::endEventFilterCache() { eventFilterCache_.reset(); }

bool APMAudience::updateAudiences(const std::vector<std::shared_ptr<wire::RIDUZAudience>>& audiences) {
  // The stored filters are about to be replaced, so names kept in the cache would point at the old
  // definitions.
  if (eventFilterCache_) eventFilterCache_->clear();
  const auto maxAudienceCount = settings()->maxAudienceCount();
  // Above the limit nothing is changed in the store, and the method still returns true, because
  // this is not a failed database step.
  if (static_cast<std::int64_t>(audiences.size()) > maxAudienceCount) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6008, "Configuration contains too many audiences. Audiences will not be saved. Audience count",
                           fd::Value(static_cast<std::int64_t>(audiences.size())));
    return true;
  }
  // The accepted IDs serve twice: as the duplicate check for later audiences in this list, and as
  // the set of audiences whose results must survive the stale-result pruning below.
  std::set<std::int32_t> acceptedIDs;
  std::vector<std::shared_ptr<APMEventFilter>> eventRows;
  std::vector<std::shared_ptr<APMPropertyFilter>> propertyRows;
  for (const auto& audience : audiences) {
    std::optional<fd::Error> error;
    // An invalid audience is logged and skipped, while the valid ones in the same list are still
    // saved.
    if (!isValidAudienceProto(audience.get(), acceptedIDs, &error)) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6009, "Audience definition is invalid. Audience will not be saved. Audience, error",
                             APMMessageContext(audience.get()), errorContext(error));
      continue;
    }
    const std::int32_t audienceID = wire::NANOGetInt32(audience.get(), af::kAudienceID);
    acceptedIDs.insert(audienceID);
    // Public names are replaced by internal codes before the rows are built. This way both the
    // row's name column and its serialized data hold the internal form.
    for (const auto& filter : messages<wire::RIDUZEventFilter>(audience.get(), af::kAudienceEventFilters)) {
      rewriteName(filter.get(), af::kEventFilterEventName, APMEventNameTable());
      auto parameterFilters = messages<wire::RIDUZFilter>(filter.get(), af::kEventFilterParameterFilters);
      for (const auto& parameterFilter : parameterFilters) {
        rewriteName(parameterFilter.get(), af::kFilterParameterName, APMParameterNameTable());
      }
      // The rewritten parameter list is set back on the filter before it is serialized; when the
      // list is empty, nothing is written back.
      if (!parameterFilters.empty()) {
        wire::NANOSetArray(filter.get(), af::kEventFilterParameterFilters, messageArray(parameterFilters));
      }
      // The name falls back to an empty string and the data to empty bytes. Empty data is later
      // treated as an undecodable filter by the evaluation, which logs it and skips it.
      eventRows.push_back(std::make_shared<APMEventFilter>(
          audienceID, wire::NANOGetInt32(filter.get(), af::kEventFilterID),
          wire::NANOGetString(filter.get(), af::kEventFilterEventName).value_or(""),
          filter->protoBuffer().value_or(fd::Bytes{})));
    }
    for (const auto& filter : messages<wire::RIDUZPropertyFilter>(audience.get(), af::kAudiencePropertyFilters)) {
      rewriteName(filter.get(), af::kPropertyFilterPropertyName, APMUserPropertyNameTable());
      propertyRows.push_back(std::make_shared<APMPropertyFilter>(
          audienceID, wire::NANOGetInt32(filter.get(), af::kPropertyFilterID),
          wire::NANOGetString(filter.get(), af::kPropertyFilterPropertyName).value_or(""),
          filter->protoBuffer().value_or(fd::Bytes{})));
    }
  }

  // Pruning runs before the old definitions are deleted. allAudienceIDs therefore still returns
  // the previous audiences, so a result is dropped only when its audience is neither in the old
  // definitions nor in the new ones.
  if (!maybeDeleteStaleFilterResults(acceptedIDs)) return false;
  if (!database_) return false;
  // The steps run in table order and the first failure logs its own code and message, then stops.
  // The deletes come first so that the saves replace the stored filters instead of adding to them.
  // A failure at 6012 therefore leaves both tables emptied. An empty row list skips its save and
  // counts as success.
  struct Step {
    std::int64_t code;
    std::string_view message;
    std::function<bool(APMErrorOut)> run;
  };
  const Step steps[] = {
      {6010, "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
       [this](APMErrorOut error) { return database_->deleteAllEventFilters(error); }},
      {6011, "Unable to delete existing Audience user property filters. Audiences will not be saved. Error",
       [this](APMErrorOut error) { return database_->deleteAllPropertyFilters(error); }},
      {6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
       [this, &eventRows](APMErrorOut error) { return eventRows.empty() || database_->updateEventFilters(eventRows, error); }},
      {6013, "Unable to save Audience user property filters. Audiences will not be saved. Error",
       [this, &propertyRows](APMErrorOut error) {
         return propertyRows.empty() || database_->updatePropertyFilters(propertyRows, error);
       }},
  };
  for (const Step& step : steps) {
    std::optional<fd::Error> error;
    if (failed(step.run(&error), error)) {
      audienceMonitor().logWithLevel(kAPMLogErrorMonitored, step.code, step.message, errorContext(error));
      return false;
    }
  }

  std::optional<fd::Error> error;
  // The argument `true` includes internal properties. Each stored property is run against the
  // property filters just saved, so audience results reflect the current properties without
  // waiting for a new property to be set.
  const auto properties = database_->userAttributesIncludingInternal(true, &error);
  if (failed(properties.has_value(), error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6014, "Unable to query current user properties. Audiences will not be saved. Error",
                           errorContext(error));
    return false;
  }
  // The first property whose evaluation fails ends the update with false, and the remaining
  // properties are not evaluated.
  for (const auto& property : properties.value_or(std::vector<APMUserAttributeRef>{})) {
    if (!evaluateFiltersForUserProperty(property.get())) return false;
  }
  return true;
}

bool APMAudience::maybeDeleteStaleFilterResults(const std::set<std::int32_t>& audienceIDs) {
  std::optional<fd::Error> error;
  const auto stored = database_ ? database_->allFilterResults(&error)
                                : std::map<std::int32_t, std::shared_ptr<APMFilterResult>>{};
  if (!database_ || failed(!stored.empty(), error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error",
                           errorContext(error));
    return false;
  }
  // At or below the limit nothing is pruned. With a limit of 100, 100 stored results are kept as
  // they are, while 101 starts the pruning.
  const std::int32_t maxCount = settings()->maxFilterResultCount();
  if (static_cast<std::int64_t>(stored.size()) <= maxCount) return true;
  audienceMonitor().logWithLevel(kAPMLogWarning, 6016,
                         "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter "
                         "result count, max filter result count",
                         fd::Value(static_cast<std::int64_t>(stored.size())), fd::Value(maxCount));
  error.reset();
  // These are the audiences currently stored as filter rows, which are still the previous
  // definitions when this is called from updateAudiences.
  const auto definedIDs = database_->allAudienceIDs(&error);
  if (failed(definedIDs.has_value(), error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error",
                           errorContext(error));
    return false;
  }
  const std::vector<std::int64_t> defined = definedIDs.value_or(std::vector<std::int64_t>{});
  std::vector<std::shared_ptr<APMFilterResult>> stale;
  // A result is stale only when its audience ID is in neither list. For example, with results for
  // 1, 2 and 3, stored IDs {1} and `audienceIDs` {2}, only the result of 3 is deleted.
  for (const auto& [audienceID, result] : stored) {
    const bool isDefined = std::find(defined.begin(), defined.end(), audienceID) != defined.end();
    if (!isDefined && !audienceIDs.contains(audienceID)) stale.push_back(result);
  }
  // When nothing is stale, true is returned without a delete, even though the count stays above
  // the limit.
  if (stale.empty()) return true;
  error.reset();
  if (failed(database_->deleteFilterResults(stale, &error), error)) {
    audienceMonitor().logWithLevel(kAPMLogErrorMonitored, 6018, "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
                           errorContext(error));
    return false;
  }
  return true;
}

}  // namespace analytics
