/*
 * Builds wire audience messages for the audience tests, so a test can state a definition in one
 * expression. Each builder makes a fresh message and sets only the fields whose arguments are
 * given: present optionals, non-empty lists, non-null children and flags that are true. It returns
 * the message behind a shared pointer. Number and string filters feed filterOf, which feeds event
 * and property filters, which feed audience; messageArray wraps child messages into the array
 * values the wire setters take. Absent fields stay unset rather than defaulted, so a test can
 * build a definition missing exactly one field. The builders keep no state between calls.
 */
#pragma once
// Builders of audience messages for the audience tests: number and string
// filters, filters, event and property filters, audiences and result records.
// Pure builders: any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/audiences/audience_fields.h"
#include "platform/foundation/value.h"
#include "wire/measurement/measurement.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics_audience_test {

namespace af = analytics::audience_fields;
using NumberFilterRef = std::shared_ptr<wire::RIDUZNumberFilter>;
using StringFilterRef = std::shared_ptr<wire::RIDUZStringFilter>;
using FilterRef = std::shared_ptr<wire::RIDUZFilter>;
using EventFilterRef = std::shared_ptr<wire::RIDUZEventFilter>;
using PropertyFilterRef = std::shared_ptr<wire::RIDUZPropertyFilter>;
using AudienceRef = std::shared_ptr<wire::RIDUZAudience>;

// An empty optional leaves the field unset, which is how tests build messages missing a name or
// value. An engaged but empty string is still written.
inline void setOptionalString(wire::NANOMessageBase* message, std::int32_t index,
                              const std::optional<std::string>& value) {
  if (value) wire::NANOSetString(message, index, *value);
}

// Wraps each child message as an object value, keeping the input order.
template <class T>
platform::foundation::Array messageArray(const std::vector<std::shared_ptr<T>>& items) {
  platform::foundation::Array array;
  for (const auto& item : items) array.push_back(platform::foundation::Value::object(item));
  return array;
}

// type and value are positional, and min and max are there for range comparisons. matchAsFloat is
// written only when true, so false leaves the field absent rather than explicitly false.
inline NumberFilterRef numberFilter(std::optional<std::int32_t> type, std::optional<std::string> value,
                                    std::optional<std::string> min = {}, std::optional<std::string> max = {},
                                    bool matchAsFloat = false) {
  auto filter = wire::RIDUZNumberFilter::make();
  if (type) wire::NANOSetInt32(filter.get(), af::kNumberComparisonType, *type);
  if (matchAsFloat) wire::NANOSetBool(filter.get(), af::kNumberMatchAsFloat, true);
  setOptionalString(filter.get(), af::kNumberComparisonValue, value);
  setOptionalString(filter.get(), af::kNumberMinComparisonValue, min);
  setOptionalString(filter.get(), af::kNumberMaxComparisonValue, max);
  return filter;
}

// A range filter with no single comparison value: between("1", "5") sets only the type and the two
// bounds.
inline NumberFilterRef between(const std::string& min, const std::string& max) {
  return numberFilter(af::kComparisonBetween, std::nullopt, min, max);
}

// caseSensitive is written whenever it is given, false included, unlike the flags in the other
// builders. An empty list leaves the expression list unset.
inline StringFilterRef stringFilter(std::optional<std::int32_t> type, std::optional<std::string> expression,
                                    std::optional<bool> caseSensitive = {}, std::vector<std::string> list = {}) {
  auto filter = wire::RIDUZStringFilter::make();
  if (type) wire::NANOSetInt32(filter.get(), af::kStringMatchType, *type);
  setOptionalString(filter.get(), af::kStringExpression, expression);
  if (caseSensitive) wire::NANOSetBool(filter.get(), af::kStringCaseSensitive, *caseSensitive);
  if (!list.empty()) {
    platform::foundation::Array entries;
    for (auto& entry : list) entries.push_back(platform::foundation::Value(entry));
    wire::NANOSetArray(filter.get(), af::kStringExpressionList, entries);
  }
  return filter;
}

// Either child may be null and is then left out. So filterOf(nullptr, nullptr, name) gives a
// filter with neither part, and filterOf(number, string, name) gives one with both; the tests use
// both shapes against the exactly-one rule. complement is written only when given.
inline FilterRef filterOf(const NumberFilterRef& number, const StringFilterRef& string = nullptr,
                          std::optional<std::string> parameterName = {}, std::optional<bool> complement = {}) {
  auto filter = wire::RIDUZFilter::make();
  if (string) wire::NANOSetMessage(filter.get(), af::kFilterStringFilter, string.get());
  if (number) wire::NANOSetMessage(filter.get(), af::kFilterNumberFilter, number.get());
  if (complement) wire::NANOSetBool(filter.get(), af::kFilterComplement, *complement);
  setOptionalString(filter.get(), af::kFilterParameterName, parameterName);
  return filter;
}

// No complement is passed on, so the result never carries that field.
inline FilterRef stringOnly(const StringFilterRef& string, std::optional<std::string> parameterName = {}) {
  return filterOf(nullptr, string, std::move(parameterName));
}

// Input for eventFilter, written with designated initializers. An unset id or name, an empty
// parameters list and a null count each leave their field out, and the two flags are written only
// when true.
struct EventFilterSpec {
  std::optional<std::int32_t> id;
  std::optional<std::string> name;
  std::vector<FilterRef> parameters = {};
  NumberFilterRef count = nullptr;
  bool dynamic = false;
  bool sequence = false;
};

inline EventFilterRef eventFilter(const EventFilterSpec& spec) {
  auto filter = wire::RIDUZEventFilter::make();
  if (spec.id) wire::NANOSetInt32(filter.get(), af::kEventFilterID, *spec.id);
  setOptionalString(filter.get(), af::kEventFilterEventName, spec.name);
  if (!spec.parameters.empty()) {
    wire::NANOSetArray(filter.get(), af::kEventFilterParameterFilters, messageArray(spec.parameters));
  }
  if (spec.count) wire::NANOSetMessage(filter.get(), af::kEventFilterCountFilter, spec.count.get());
  if (spec.dynamic) wire::NANOSetBool(filter.get(), af::kEventFilterDynamic, true);
  if (spec.sequence) wire::NANOSetBool(filter.get(), af::kEventFilterSequence, true);
  return filter;
}

// Same pattern for property filters, with one inner filter in place of parameters and a count.
struct PropertyFilterSpec {
  std::optional<std::int32_t> id;
  std::optional<std::string> name;
  FilterRef filter = nullptr;
  bool dynamic = false;
  bool sequence = false;
};

inline PropertyFilterRef propertyFilter(const PropertyFilterSpec& spec) {
  auto filter = wire::RIDUZPropertyFilter::make();
  if (spec.id) wire::NANOSetInt32(filter.get(), af::kPropertyFilterID, *spec.id);
  setOptionalString(filter.get(), af::kPropertyFilterPropertyName, spec.name);
  if (spec.filter) wire::NANOSetMessage(filter.get(), af::kPropertyFilterFilter, spec.filter.get());
  if (spec.dynamic) wire::NANOSetBool(filter.get(), af::kPropertyFilterDynamic, true);
  if (spec.sequence) wire::NANOSetBool(filter.get(), af::kPropertyFilterSequence, true);
  return filter;
}

// Empty event or property lists leave those arrays unset, so audience(1, {}) carries neither
// array.
inline AudienceRef audience(std::optional<std::int32_t> id, const std::vector<EventFilterRef>& events,
                            const std::vector<PropertyFilterRef>& properties = {}) {
  auto audience = wire::RIDUZAudience::make();
  if (id) wire::NANOSetInt32(audience.get(), af::kAudienceID, *id);
  if (!events.empty()) wire::NANOSetArray(audience.get(), af::kAudienceEventFilters, messageArray(events));
  if (!properties.empty()) {
    wire::NANOSetArray(audience.get(), af::kAudiencePropertyFilters, messageArray(properties));
  }
  return audience;
}

}  // namespace analytics_audience_test
