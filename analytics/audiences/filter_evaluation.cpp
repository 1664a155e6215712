// Audience filter evaluation: event, property and parameter filters, the
// double and decimal number comparisons and the string matches.
#include "analytics/audiences/filter_evaluation.h"

#include <cmath>
#include <limits>
#include <string>

#include "analytics/audiences/audience_fields.h"
#include "analytics/model/name_tables.h"
#include "analytics/monitor/monitor.h"
#include "analytics/support/errors.h"
#include "analytics/support/numeric.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;
namespace af = audience_fields;
using fd::text::Decimal;
using fd::text::Regex;

namespace {

APMMonitor& filterEvaluationMonitor() { return APMMonitor::shared(); }

// Logs why a filter is not evaluated and answers none.
APMFilterOutcome none(std::int64_t code, std::string_view message, const fd::Array& contexts = {},
                      std::int64_t level = kAPMLogErrorMonitored) {
  // Callers return this result directly, so a logged reason comes with an unevaluated (nullopt)
  // outcome.
  filterEvaluationMonitor().logWithLevel(level, code, message, contexts);
  return std::nullopt;
}

std::optional<std::string> stringField(const wire::NANOMessageBase* message, std::int32_t index) {
  return wire::NANOGetString(message, index);
}

std::optional<double> parseComparison(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Parsed with a fixed en_US locale and pattern, so device settings do not change the value. Text
  // that cannot be parsed gives nullopt, which leads to 8012.
  return fd::text::parse_number(*text, "en_US", "'+'#");
}

double twoDoublesToward(double value, double direction) {
  // Moves two representable doubles toward the direction. This is used to build an open tolerance
  // window around a comparison value.
  return std::nextafter(std::nextafter(value, direction), direction);
}

// Case-insensitive comparisons work on fully case-folded text.
bool beginsWith(const std::string& text, const std::string& expression, bool caseSensitive) {
  if (caseSensitive) return text.starts_with(expression);
  return fd::text::fold_case(text).starts_with(fd::text::fold_case(expression));
}

bool endsWith(const std::string& text, const std::string& expression, bool caseSensitive) {
  if (caseSensitive) return text.ends_with(expression);
  return fd::text::fold_case(text).ends_with(fd::text::fold_case(expression));
}

bool contains(const std::string& text, const std::string& expression, bool caseSensitive) {
  if (caseSensitive) return text.find(expression) != std::string::npos;
  return fd::text::fold_case(text).find(fd::text::fold_case(expression)) != std::string::npos;
}

bool equals(const std::string& text, const std::string& expression, bool caseSensitive) {
  if (caseSensitive) return text == expression;
  // The UTF-16 lengths must match before folding. "straße" and "STRASSE" fold to the same text,
  // but their lengths are 6 and 7, so they are not equal.
  return APMUTF16Length(text) == APMUTF16Length(expression) &&
         fd::text::fold_case(text) == fd::text::fold_case(expression);
}

}  // namespace

fd::Value APMMessageContext(const wire::NANOMessageBase* message) {
  // Renders as "<ClassName: bytes>". A message that cannot be encoded is shown with empty bytes,
  // and a null message gives an empty value.
  if (message == nullptr) return fd::Value();
  const auto bytes = message->protoBuffer();
  return fd::Value(std::string("<") + message->descriptor().class_name + ": " +
                   fd::data_description(bytes ? *bytes : fd::Bytes{}) + ">");
}

// ---- number filters -------------------------------------------------------

bool APMIsValidNumberFilter(const wire::RIDUZNumberFilter* filter) {
  // A missing comparison type (8006) is logged apart from one that is present but 0 (8007) and
  // from any other unknown value (8011).
  if (filter == nullptr || !wire::NANOHasField(filter, af::kNumberComparisonType)) {
    filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 8006, "Number filter has no comparison type");
    return false;
  }
  const std::int32_t type = wire::NANOGetInt32(filter, af::kNumberComparisonType);
  const auto isDecimalField = [filter](std::int32_t index) {
    const auto text = stringField(filter, index);
    return text && APMIsDecimalNumberString(*text);
  };
  switch (type) {
    case af::kComparisonLessThan:
    case af::kComparisonGreaterThan:
    case af::kComparisonEqual:
      // These three types check only the single comparison value. Min and max are ignored even if
      // present.
      if (!isDecimalField(af::kNumberComparisonValue)) {
        filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 8008, "Numeric filter does not have a valid comparison value. Filter",
                               APMMessageContext(filter));
        return false;
      }
      return true;
    case af::kComparisonBetween: {
      // Both bounds are checked before returning, so a filter lacking both logs 8009 and 8010.
      bool valid = true;
      if (!isDecimalField(af::kNumberMinComparisonValue)) {
        filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 8009, "Numeric filter does not have a valid min comparison value. Filter",
                               APMMessageContext(filter));
        valid = false;
      }
      if (!isDecimalField(af::kNumberMaxComparisonValue)) {
        filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 8010, "Numeric filter does not have a valid max comparison value. Filter",
                               APMMessageContext(filter));
        valid = false;
      }
      return valid;
    }
    case 0:
      filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 8007, "Number filter has unknown comparison type");
      return false;
    default:
      filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 8011, "Number filter has a real unknown comparison type");
      return false;
  }
}

std::optional<APMAudienceComparisonValues> APMAudienceComparisonValues::initWithNumberFilter(
    const wire::RIDUZNumberFilter* filter) {
  // nullopt only for a null filter. Every other failure returns values with valid set to false,
  // after logging the reason.
  if (filter == nullptr) return std::nullopt;
  APMAudienceComparisonValues values;
  values.valid = true;
  const auto invalid = [&values](std::int64_t code, std::string_view message) {
    filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, code, message);
    values.valid = false;
    return values;
  };
  const auto decimal = [filter](std::int32_t index) -> std::optional<Decimal> {
    // An absent field is parsed as the empty string, which goes to APMDecimalNumberFromString like
    // any other text.
    return APMDecimalNumberFromString(stringField(filter, index).value_or(""));
  };
  switch (wire::NANOGetInt32(filter, af::kNumberComparisonType)) {
    case af::kComparisonLessThan:
    case af::kComparisonGreaterThan:
    case af::kComparisonEqual:
      if (!wire::NANOHasField(filter, af::kNumberComparisonValue)) {
        return invalid(8001, "Number filter has no comparison value");
      }
      values.comparisonValue = decimal(af::kNumberComparisonValue);
      if (!values.comparisonValue) return invalid(8002, "Number filter comparison value is not a number");
      return values;
    case af::kComparisonBetween:
      if (!wire::NANOHasField(filter, af::kNumberMinComparisonValue) ||
          !wire::NANOHasField(filter, af::kNumberMaxComparisonValue)) {
        return invalid(8003, "Number filter does not have both min and max comparison values");
      }
      values.minComparisonValue = decimal(af::kNumberMinComparisonValue);
      // A bad minimum returns before the maximum is parsed, so only 8004 is logged.
      if (!values.minComparisonValue) return invalid(8004, "Number filter min comparison value is not a number");
      values.maxComparisonValue = decimal(af::kNumberMaxComparisonValue);
      if (!values.maxComparisonValue) return invalid(8005, "Number filter max comparison value is not a number");
      return values;
    default:
      return invalid(8000, "Number filter has unknown comparison type");
  }
}

APMFilterOutcome APMEvaluateNumberFilterWithDouble(const wire::RIDUZNumberFilter* filter, double value) {
  // Validation checks the strings as decimals, but comparison re-parses them as doubles. A string
  // that passes validation but fails parse_number ends in 8012.
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  const std::int32_t type = wire::NANOGetInt32(filter, af::kNumberComparisonType);
  std::optional<double> comparison, minimum, maximum;
  if (type == af::kComparisonBetween) {
    minimum = parseComparison(stringField(filter, af::kNumberMinComparisonValue));
    maximum = parseComparison(stringField(filter, af::kNumberMaxComparisonValue));
  } else {
    comparison = parseComparison(stringField(filter, af::kNumberComparisonValue));
  }
  // Between needs both bounds; the other types need only the comparison value.
  if (type == af::kComparisonBetween ? !minimum || !maximum : !comparison) {
    return none(8012,
                "Number filter is invalid, the comparison filter is not valid. Audience filter will not be evaluated");
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  switch (type) {
    case af::kComparisonLessThan:
      return value < *comparison;
    case af::kComparisonGreaterThan:
      return value > *comparison;
    case af::kComparisonEqual:
      // Equality allows a difference of one representable double either side. For comparison 1.0,
      // the value 1.0 and its two adjacent doubles match, and anything further away does not.
      return twoDoublesToward(*comparison, -kInfinity) < value && value < twoDoublesToward(*comparison, kInfinity);
    case af::kComparisonBetween:
      // Between is inclusive at both ends.
      return *minimum <= value && value <= *maximum;
    default:
      return none(8013,
                  "Validated double number filter has unknown comparison type. Audience filter will not be evaluated");
  }
}

APMFilterOutcome APMEvaluateNumberFilterWithDecimal(const wire::RIDUZNumberFilter* filter, const Decimal& value) {
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  // The decimal path parses the comparison strings into Decimal values, unlike the double path,
  // which re-parses them as doubles.
  const auto values = APMAudienceComparisonValues::initWithNumberFilter(filter);
  if (!values) {
    return none(8014, "Number filter is invalid. Audience filter will not be evaluated. Filter",
                {APMMessageContext(filter)});
  }
  if (!values->valid) {
    return none(8015,
                "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. Filter",
                {APMMessageContext(filter)});
  }
  switch (wire::NANOGetInt32(filter, af::kNumberComparisonType)) {
    case af::kComparisonLessThan:
      return value < *values->comparisonValue;
    case af::kComparisonGreaterThan:
      return value > *values->comparisonValue;
    case af::kComparisonEqual:
      // Decimal equality is exact, with no tolerance window, unlike the double comparison.
      return value == *values->comparisonValue;
    case af::kComparisonBetween:
      // Written with negated comparisons, but this is still inclusive at both ends: a value equal
      // to either bound matches.
      return !(value < *values->minComparisonValue) && !(value > *values->maxComparisonValue);
    default:
      return none(8016, "Validated decimal number for number filter has unknown comparison type. Audience filter "
                        "will not be evaluated");
  }
}

APMFilterOutcome APMEvaluateNumberFilterWithInt64(const wire::RIDUZNumberFilter* filter, std::int64_t value) {
  // Integer values are compared as Decimal and never converted to double.
  return APMEvaluateNumberFilterWithDecimal(filter, Decimal(value));
}

// ---- string filters -------------------------------------------------------

bool APMValidateStringFilter(const wire::RIDUZStringFilter* filter, std::optional<Regex>* regex) {
  if (filter == nullptr || !wire::NANOHasField(filter, af::kStringMatchType)) {
    filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 9000, "String filter has no match type");
    return false;
  }
  const std::int32_t type = wire::NANOGetInt32(filter, af::kStringMatchType);
  // A match type that is present but 0 is rejected. Any other nonzero value, even an unlisted one,
  // passes validation.
  if (type == 0) {
    filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 9001, "String filter has unknown match type");
    return false;
  }
  // The in-list type requires a non-empty list but no expression, and its entries are not checked
  // here.
  if (type == af::kMatchInList) {
    const auto list = wire::NANOGetArray(filter, af::kStringExpressionList, nullptr);
    if (!list || list->empty()) {
      filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 9003, "String filter has no expression list");
      return false;
    }
    return true;
  }
  const auto expression = stringField(filter, af::kStringExpression);
  if (!expression) {
    filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 9002, "String filter has no expression");
    return false;
  }
  // A regex is compiled only for the regular-expression type. Case sensitivity decides the second
  // argument, which is true when matching should ignore case.
  if (type == af::kMatchRegularExpression) {
    const bool caseSensitive = wire::NANOGetBool(filter, af::kStringCaseSensitive);
    auto compiled = Regex::compile(*expression, !caseSensitive);
    if (!compiled) {
      filterEvaluationMonitor().logWithLevel(kAPMLogErrorMonitored, 9004, "Unable to parse regular expression", APMMessageContext(filter),
                             APMErrorContext(compiled.error()));
      return false;
    }
    // The compiled regex is handed out only when the caller asks for it.
    if (regex != nullptr) *regex = std::move(compiled.value());
  }
  return true;
}

// Validation alone: logs the same reasons, but discards the compiled regex.
bool APMIsValidStringFilter(const wire::RIDUZStringFilter* filter) { return APMValidateStringFilter(filter, nullptr); }

APMFilterOutcome APMEvaluateStringFilter(const wire::RIDUZStringFilter* filter, std::optional<std::string_view> text) {
  // A missing subject is logged and left unevaluated before the filter is examined.
  if (!text) return none(9005, "Evaluation string is nil. Audience filter will not be evaluated");
  std::optional<Regex> regex;
  if (!APMValidateStringFilter(filter, &regex)) {
    return none(9006, "String filter is invalid. Audience filter will not be evaluated");
  }
  const std::string subject(*text);
  // A missing expression reads as empty here. The in-list type, which needs no expression, does
  // not use it.
  const std::string expression = stringField(filter, af::kStringExpression).value_or("");
  const bool caseSensitive = wire::NANOGetBool(filter, af::kStringCaseSensitive);
  constexpr std::string_view kNoRegex = "Parsed regex is nil. Audience filter will not be evaluated";
  switch (wire::NANOGetInt32(filter, af::kStringMatchType)) {
    case af::kMatchRegularExpression: {
      if (!regex) return none(9008, kNoRegex);
      // A search that runs into the time limit is not evaluated.
      const auto found = regex->search(subject, kAPMRegexSearchTimeLimit);
      // The search answers nothing on a timeout or failure, and that is reported with the same
      // nil-regex message, 9008.
      if (!found) return none(9008, kNoRegex);
      return *found;
    }
    case af::kMatchBeginsWith:
      return beginsWith(subject, expression, caseSensitive);
    case af::kMatchEndsWith:
      return endsWith(subject, expression, caseSensitive);
    case af::kMatchPartial:
      return contains(subject, expression, caseSensitive);
    case af::kMatchExact:
      return equals(subject, expression, caseSensitive);
    case af::kMatchInList: {
      const auto list = wire::NANOGetArray(filter, af::kStringExpressionList, nullptr).value_or(fd::Array{});
      for (const fd::Value& entry : list) {
        // Entries that are not strings are skipped. Each string entry uses the same length check
        // and case folding as an exact match.
        if (entry.is_string() && equals(subject, *entry.string(), caseSensitive)) return true;
      }
      return false;
    }
    case 0:
      return none(9007,
                  "Validated string filter has unknown comparison type. Audience filter will not be evaluated");
    default:
      // Nonzero match types that pass validation but are not listed here evaluate to false,
      // without logging.
      return false;
  }
}

// ---- filters --------------------------------------------------------------

APMFilterOutcome APMEvaluateParameterFilter(const wire::RIDUZFilter* filter, const APMValue* value) {
  const bool hasNumber = filter != nullptr && wire::NANOHasField(filter, af::kFilterNumberFilter);
  const bool hasString = filter != nullptr && wire::NANOHasField(filter, af::kFilterStringFilter);
  if (!hasNumber && !hasString) {
    return none(7000, "Filter has neither a number nor string filter. Audience filter will not be evaluated");
  }
  APMFilterOutcome outcome;
  // When both are present, the number filter wins and the string filter is ignored.
  if (hasNumber) {
    const auto numberFilter = wire::NANOGetMessage<wire::RIDUZNumberFilter>(filter, af::kFilterNumberFilter);
    // A null value with a number filter gives nullopt without logging.
    if (value == nullptr) return std::nullopt;
    if (value->isString()) {
      const std::string text = value->stringValue().value_or("");
      // A string value is evaluated as a number only if it is a decimal number string. It is then
      // compared with the decimal path, not as a double.
      if (!APMIsDecimalNumberString(text)) {
        return none(7001, "String value is not a numeric value. Audience filter will not be evaluated. Value, filter",
                    {fd::Value(text), APMMessageContext(filter)});
      }
      const auto decimal = APMDecimalNumberFromString(text);
      if (!decimal) return std::nullopt;
      outcome = APMEvaluateNumberFilterWithDecimal(numberFilter.get(), *decimal);
    } else if (value->isDouble()) {
      const double number = value->doubleValue();
      // NaN and infinities are rejected before comparison.
      if (!std::isfinite(number)) {
        return none(7002, "Value is not within double range. Audience filter will not be evaluated");
      }
      outcome = APMEvaluateNumberFilterWithDouble(numberFilter.get(), number);
    } else if (value->isInt64()) {
      outcome = APMEvaluateNumberFilterWithInt64(numberFilter.get(), value->int64Value());
    } else {
      // Values that are not strings, doubles or int64 give nullopt without logging.
      return std::nullopt;
    }
  } else {
    // With only a string filter, any value that is not a string, including null, is rejected with
    // 7003.
    if (value == nullptr || !value->isString()) {
      return none(7003, "Value is not a string. Audience filter will not be evaluated");
    }
    const auto stringFilter = wire::NANOGetMessage<wire::RIDUZStringFilter>(filter, af::kFilterStringFilter);
    outcome = APMEvaluateStringFilter(stringFilter.get(), value->stringValue());
  }
  // Complement flips only a definite result; nullopt stays nullopt.
  if (outcome && wire::NANOGetBool(filter, af::kFilterComplement)) outcome = !*outcome;
  return outcome;
}

APMFilterOutcome APMEvaluateEventFilter(const wire::RIDUZEventFilter* filter, std::optional<std::string_view> eventName,
                                        const fd::Dict& parameters, const APMEventAggregates* aggregates) {
  if (filter == nullptr) return none(7004, "Event filter is nil. Audience filter will not be evaluated");
  // An empty event name is treated the same as a missing one.
  if (!eventName || eventName->empty()) {
    return none(7005, "Event name is nil. Audience filter will not be evaluated");
  }
  const auto filterName = stringField(filter, af::kEventFilterEventName);
  // The event name must match the filter's name exactly, with case counted.
  if (!filterName || *filterName != *eventName) {
    return none(7006, "Event filter name does not match event name. Audience filter will not be evaluated");
  }
  const bool hasCountFilter = wire::NANOHasField(filter, af::kEventFilterCountFilter);
  const auto parameterFilters =
      wire::NANOGetArray(filter, af::kEventFilterParameterFilters, &wire::RIDUZFilter::type()).value_or(fd::Array{});
  // With no count filter and no parameter filters, a matching name alone passes.
  if (!hasCountFilter && parameterFilters.empty()) return true;

  if (hasCountFilter) {
    // The aggregates must belong to the same event; if they are missing, an empty name is logged
    // in their place.
    if (aggregates == nullptr || aggregates->name() != *eventName) {
      return none(7007, "Event aggregates name does not match event name. Audience filter will not be evaluated",
                  {fd::Value(aggregates != nullptr ? APMPublicEventNameDescription(fd::Value(aggregates->name()))
                                                   : std::string()),
                   fd::Value(APMPublicEventNameDescription(fd::Value(*eventName))), APMMessageContext(filter)});
    }
    const auto countFilter = wire::NANOGetMessage<wire::RIDUZNumberFilter>(filter, af::kEventFilterCountFilter);
    const auto outcome = APMEvaluateNumberFilterWithInt64(countFilter.get(), aggregates->lifetimeCount());
    // Stops on false or nullopt, so parameter filters run only after the lifetime count matches.
    if (outcome != true) return outcome;
  }

  // Every parameter filter must pass. The first one that gives false or nullopt decides the
  // result.
  for (const fd::Value& item : parameterFilters) {
    const auto parameterFilter = item.object<wire::RIDUZFilter>();
    const auto parameterName =
        parameterFilter ? stringField(parameterFilter.get(), af::kFilterParameterName) : std::nullopt;
    if (!parameterName || parameterName->empty()) {
      return none(7008, "Event filter does not have parameter name. Audience filter will not be evaluated");
    }
    const fd::Value* entry = parameters.find(*parameterName);
    const APMValueRef value = entry != nullptr ? APMValueFrom(*entry) : nullptr;
    // A missing parameter is logged only at debug level, but the filter is still left unevaluated.
    if (!value) {
      return none(7009, "Event does not have parameter required by filter. Audience filter will not be evaluated", {},
                  kAPMLogDebug);
    }
    // A string parameter needs a string filter. A non-string parameter whose filter has only a
    // string filter reaches APMEvaluateParameterFilter and fails there with 7003.
    if (value->isString() && !wire::NANOHasField(parameterFilter.get(), af::kFilterStringFilter)) {
      return none(7010,
                  "Event param is a string and the filter does not have a string filter. Audience filter will not be "
                  "evaluated. Event name, event params, filter",
                  {fd::Value(APMPublicEventNameDescription(fd::Value(*eventName))),
                   fd::Value(APMParametersDescription(fd::Value(parameters))), APMMessageContext(parameterFilter.get())});
    }
    const auto outcome = APMEvaluateParameterFilter(parameterFilter.get(), value.get());
    if (outcome != true) return outcome;
  }
  return true;
}

APMFilterOutcome APMEvaluatePropertyFilter(const wire::RIDUZPropertyFilter* filter, const APMUserAttribute* property) {
  if (filter == nullptr) return none(7011, "Property filter is nil. Audience filter will not be evaluated");
  if (property == nullptr) return none(7012, "User property is nil. Audience filter will not be evaluated");
  const auto name = stringField(filter, af::kPropertyFilterPropertyName);
  if (!name || *name != property->name()) {
    return none(7013, "User property name does not match property filter name. Audience filter will not be evaluated");
  }
  if (!wire::NANOHasField(filter, af::kPropertyFilterFilter)) {
    return none(7014, "Property filter does not have filter. Audience filter will not be evaluated");
  }
  const APMValue* value = property->value().get();
  // Only string, int64 and double property values can be evaluated.
  if (value == nullptr || !(value->isString() || value->isInt64() || value->isDouble())) {
    return none(7015, "Unknown user property type. Audience filter will not be evaluated. Property Name",
                {fd::Value(APMPublicUserPropertyNameDescription(fd::Value(property->name())))});
  }
  const auto inner = wire::NANOGetMessage<wire::RIDUZFilter>(filter, af::kPropertyFilterFilter);
  // The inner filter is evaluated like an event parameter, including number-filter precedence and
  // complement.
  return APMEvaluateParameterFilter(inner.get(), value);
}

}  // namespace analytics
