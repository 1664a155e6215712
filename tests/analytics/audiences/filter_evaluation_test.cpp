// Audience filter evaluation: number comparisons on the double and decimal
// paths, string matches, validity checks, and event and property filters.
#include "analytics/audiences/filter_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analytics/model/records.h"
#include "analytics/model/value.h"
#include "tests/analytics/audiences/audience_support.h"
#include "tests/analytics/support.h"

namespace {

using namespace analytics;
using namespace analytics_audience_test;
namespace fd = platform::foundation;
using analytics_test::MonitorRecorder;

// The three outcome constants name the evaluators' tri-state result: true and false are decisions,
// and nullopt means the filter could not be applied, which the tables pair with a logged monitor
// code.
constexpr std::optional<bool> kTrue = true;
constexpr std::optional<bool> kFalse = false;
constexpr std::optional<bool> kNone = std::nullopt;

// Comparing these text forms makes a failing EXPECT_EQ print true, false or none instead of an
// optional.
std::string outcomeText(const std::optional<bool>& outcome) {
  return outcome ? (*outcome ? "true" : "false") : "none";
}

// Only presence is checked, so other codes logged alongside, or the same code logged twice, do not
// change the answer.
bool logged(const MonitorRecorder& recorder, std::int64_t code) {
  for (auto c : recorder.codes()) {
    if (c == code) return true;
  }
  return false;
}

// Every test reads monitor codes through recorder_ and clears it before each case, so a code
// logged by an earlier case can never satisfy a later one.
class AudienceFilterEvaluationTest : public analytics_test::AnalyticsUnbootedTest {
 protected:
  MonitorRecorder recorder_;
};

// One parameter filter on one value; `code` is a monitor code the outcome must log (0 for none).
struct ValueCase {
  const char* label;
  FilterRef filter;
  APMValueRef value;
  std::optional<bool> expected;
  // Zero means the case checks no code; a nonzero code only has to appear among those logged, not
  // be the only one.
  std::int64_t code = 0;
};

// Each case is evaluated through APMEvaluateParameterFilter after clearing the recorder, and the
// label is streamed into both failure messages to name the case that broke.
void runValueCases(MonitorRecorder& recorder, const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    recorder.clear();
    EXPECT_EQ(outcomeText(APMEvaluateParameterFilter(c.filter.get(), c.value.get())), outcomeText(c.expected))
        << c.label;
    if (c.code != 0) {
      EXPECT_TRUE(logged(recorder, c.code)) << c.label << " should log " << c.code;
    }
  }
}

// Short builders for the three value kinds the tables mix: string, int64 and double values.
APMValueRef text(const char* value) { return APMValue::initWithString(fd::Value(value)); }
APMValueRef integer(std::int64_t value) { return APMValue::initWithInt64(value); }
APMValueRef real(double value) { return APMValue::initWithDouble(value); }

// Int64 and numeric-text values compare exactly, doubles compare with a small tolerance, and text
// that does not parse fully or a double that is not finite yields none.
TEST_F(AudienceFilterEvaluationTest, NumberComparisonTable) {
  // Each lambda wraps a bare number filter with filterOf, so every case goes through the full
  // parameter-filter dispatch rather than the comparison alone.
  const auto equal = [](const char* value) { return filterOf(numberFilter(af::kComparisonEqual, value)); };
  const auto greater = [](const char* value) { return filterOf(numberFilter(af::kComparisonGreaterThan, value)); };
  const auto less = [](const char* value) { return filterOf(numberFilter(af::kComparisonLessThan, value)); };
  const double kInfinity = std::numeric_limits<double>::infinity();
  // Between is inclusive at both ends (1 and 5 are in; 0, 6, 0.999 and 5.001 are out). Against
  // 1.5, the nearest doubles one step above and below still compare equal, but two steps up and
  // 1.501 do not. ".5" and "+2" are accepted, while "12abc" is rejected as a whole (7001). NaN and
  // both infinities give 7002. A filter with no comparison value gives 8008, the same code the
  // validity check uses.
  runValueCases(recorder_, {
      {"int64 5 == 5.0 (decimal)", equal("5.0"), integer(5), kTrue},
      {"int64 6 == 5.0", equal("5.0"), integer(6), kFalse},
      {"int64 4 < 5", less("5"), integer(4), kTrue},
      {"int64 max > 1", greater("1"), integer(INT64_MAX), kTrue},
      {"text 12 > 10 (decimal)", greater("10"), text("12"), kTrue},
      {"text -3 < 0", less("0"), text("-3"), kTrue},
      {"text 12abc > 10", greater("10"), text("12abc"), kNone, 7001},
      {"text .5 == 0.5", equal("0.5"), text(".5"), kTrue},
      {"between 1..5, int64 1", filterOf(between("1", "5")), integer(1), kTrue},
      {"between 1..5, int64 5", filterOf(between("1", "5")), integer(5), kTrue},
      {"between 1..5, int64 0", filterOf(between("1", "5")), integer(0), kFalse},
      {"between 1..5, int64 6", filterOf(between("1", "5")), integer(6), kFalse},
      {"between 1..5, text 5.0", filterOf(between("1", "5")), text("5.0"), kTrue},
      {"between 1..5, double 1", filterOf(between("1", "5")), real(1.0), kTrue},
      {"between 1..5, double 5", filterOf(between("1", "5")), real(5.0), kTrue},
      {"between 1..5, double 0.999", filterOf(between("1", "5")), real(0.999), kFalse},
      {"between 1..5, double 5.001", filterOf(between("1", "5")), real(5.001), kFalse},
      {"double == 1.5", equal("1.5"), real(1.5), kTrue},
      {"double one above", equal("1.5"), real(std::nextafter(1.5, 2.0)), kTrue},
      {"double one below", equal("1.5"), real(std::nextafter(1.5, 1.0)), kTrue},
      {"double two above", equal("1.5"), real(std::nextafter(std::nextafter(1.5, 2.0), 2.0)), kFalse},
      {"double 0.001 above", equal("1.5"), real(1.501), kFalse},
      {"double 0.001 below", equal("1.5"), real(1.499), kFalse},
      {"double > +2", greater("+2"), real(2.5), kTrue},
      {"double < -1", less("-1"), real(-1.5), kTrue},
      {"double NaN", equal("1"), real(std::nan("")), kNone, 7002},
      {"double infinity", greater("1"), real(kInfinity), kNone, 7002},
      {"double -infinity", less("1"), real(-kInfinity), kNone, 7002},
      {"invalid filter (no comparison value)", filterOf(numberFilter(af::kComparisonEqual, std::nullopt)), integer(1),
       kNone, 8008},
      {"neither number nor string filter", filterOf(nullptr), integer(1), kNone, 7000},
  });
}

// Matches ignore case when the case-sensitive flag is absent or false; only true makes them
// case-exact. A regex searches anywhere in the text, so a+ matches xaa but ^a does not.
TEST_F(AudienceFilterEvaluationTest, StringMatchTable) {
  // An omitted caseSensitive stays absent rather than becoming false, so the table can show that
  // both behave alike.
  const auto match = [](std::int32_t type, const char* expression, std::optional<bool> caseSensitive = {}) {
    return stringOnly(stringFilter(type, expression, caseSensitive));
  };
  // An in-list filter passes no expression, so the list is its only match data; an empty list
  // gives the 9003 case.
  const auto inList = [](std::vector<std::string> list, std::optional<bool> caseSensitive = {}) {
    return stringOnly(stringFilter(af::kMatchInList, std::nullopt, caseSensitive, std::move(list)));
  };
  runValueCases(recorder_, {
      {"begins Shop / shopping, no flag", match(af::kMatchBeginsWith, "Shop"), text("shopping"), kTrue},
      {"begins Shop / shopping, flag false", match(af::kMatchBeginsWith, "Shop", false), text("shopping"), kTrue},
      {"begins Shop / shopping, flag set", match(af::kMatchBeginsWith, "Shop", true), text("shopping"), kFalse},
      {"begins Shop / Shopping, flag set", match(af::kMatchBeginsWith, "Shop", true), text("Shopping"), kTrue},
      {"begins pping / shopping", match(af::kMatchBeginsWith, "pping"), text("shopping"), kFalse},
      {"ends PING / shopping", match(af::kMatchEndsWith, "PING"), text("shopping"), kTrue},
      {"ends PING / shopping, flag set", match(af::kMatchEndsWith, "PING", true), text("shopping"), kFalse},
      {"ends longer than text", match(af::kMatchEndsWith, "xshopping"), text("shopping"), kFalse},
      {"ends longer than text, flag set", match(af::kMatchEndsWith, "xshopping", true), text("shopping"), kFalse},
      {"partial OPP", match(af::kMatchPartial, "OPP"), text("shopping"), kTrue},
      {"partial OPP, flag set", match(af::kMatchPartial, "OPP", true), text("shopping"), kFalse},
      {"exact SHOPPING", match(af::kMatchExact, "SHOPPING"), text("shopping"), kTrue},
      {"exact SHOPPING, flag set", match(af::kMatchExact, "SHOPPING", true), text("shopping"), kFalse},
      {"exact shop / shopping", match(af::kMatchExact, "shop"), text("shopping"), kFalse},
      {"in list {a, B} / b", inList({"a", "B"}), text("b"), kTrue},
      {"in list {a, B} / b, flag set", inList({"a", "B"}, true), text("b"), kFalse},
      {"in list {a, B} / ab", inList({"a", "B"}), text("ab"), kFalse},
      {"regex a+ / xaa", match(af::kMatchRegularExpression, "a+"), text("xaa"), kTrue},
      {"regex ^a / xaa", match(af::kMatchRegularExpression, "^a"), text("xaa"), kFalse},
      {"regex A+ / xaa (case-insensitive)", match(af::kMatchRegularExpression, "A+"), text("xaa"), kTrue},
      {"regex A+ / xaa, flag set", match(af::kMatchRegularExpression, "A+", true), text("xaa"), kFalse},
      {"type 7 with an expression", match(7, "x"), text("x"), kFalse},
      {"type 0", match(0, "x"), text("x"), kNone, 9006},
      {"string filter on an int64", match(af::kMatchExact, "5"), integer(5), kNone, 7003},
      {"empty in-list", inList({}), text("a"), kNone, 9003},
  });
}

// Against forty a's and a trailing b, the nested quantifier gives a backtracking matcher
// exponentially many ways to fail. The test expects evaluation to stop with none and log 9008
// instead of running on.
TEST_F(AudienceFilterEvaluationTest, CatastrophicPatternStopsAtTheTimeLimit) {
  // stringOnly is given no case flag, so this pattern is compiled case-insensitive like the other
  // unflagged regex cases.
  const auto filter = stringOnly(stringFilter(af::kMatchRegularExpression, "(a+)+$"));
  std::string text(40, 'a');
  text += 'b';
  const auto value = APMValue::initWithString(fd::Value(text));
  EXPECT_EQ(APMEvaluateParameterFilter(filter.get(), value.get()), kNone);
  EXPECT_TRUE(logged(recorder_, 9008));
}

// The fourth filterOf argument is the complement flag. It swaps true and false but leaves none as
// none: text "x" under a number filter still gives none with 7001.
TEST_F(AudienceFilterEvaluationTest, ComplementInvertsTrueAndFalseOnly) {
  const auto complemented = [](const char* value) {
    return filterOf(numberFilter(af::kComparisonEqual, value), nullptr, std::nullopt, true);
  };
  // The flag is passed as an explicit false, to show that the flag's presence alone does not
  // invert the result.
  const auto notComplemented = filterOf(numberFilter(af::kComparisonEqual, "1"), nullptr, std::nullopt, false);
  runValueCases(recorder_, {
      {"true inverted", complemented("1"), integer(1), kFalse},
      {"false inverted", complemented("2"), integer(1), kTrue},
      {"none stays none", complemented("1"), text("x"), kNone, 7001},
      {"flag present but not set", notComplemented, integer(1), kTrue},
      {"complemented string", filterOf(nullptr, stringFilter(af::kMatchExact, "a"), std::nullopt, true), text("a"),
       kFalse},
  });
}

// Each case compares the full list of logged codes, in order, so an invalid filter must log
// exactly its own codes. A between filter with both bounds bad logs 8009 then 8010, so both bounds
// are checked. Exponent text such as "1e5" is refused.
TEST_F(AudienceFilterEvaluationTest, NumberFilterValidityTable) {
  const struct {
    const char* label;
    NumberFilterRef filter;
    bool valid;
    std::vector<std::int64_t> codes;
  } cases[] = {
      {"no comparison type", numberFilter(std::nullopt, "1"), false, {8006}},
      {"type 0", numberFilter(0, "1"), false, {8007}},
      {"type 1 without value", numberFilter(af::kComparisonLessThan, std::nullopt), false, {8008}},
      {"type 3 with text", numberFilter(af::kComparisonEqual, "1e5"), false, {8008}},
      {"type 2 valid", numberFilter(af::kComparisonGreaterThan, "-1.5"), true, {}},
      {"type 4 bad min and max", numberFilter(af::kComparisonBetween, std::nullopt, "x", std::nullopt), false,
       {8009, 8010}},
      {"type 4 bad max", numberFilter(af::kComparisonBetween, std::nullopt, "1", "y"), false, {8010}},
      {"type 4 valid", between("1", "5"), true, {}},
      {"type 9", numberFilter(9, "1"), false, {8011}},
  };
  for (const auto& c : cases) {
    recorder_.clear();
    EXPECT_EQ(APMIsValidNumberFilter(c.filter.get()), c.valid) << c.label;
    // Vector equality checks both which codes were logged and their order; an empty list means a
    // valid filter logs nothing.
    EXPECT_EQ(recorder_.codes(), c.codes) << c.label;
  }
  // A null filter is simply invalid; no code is asserted for it.
  EXPECT_FALSE(APMIsValidNumberFilter(nullptr));
}

// An in-list filter without a list fails with 9003 even when it carries an expression. An
// uncompilable pattern fails with 9004. Type 8 with an expression passes validation, although type
// 0 does not.
TEST_F(AudienceFilterEvaluationTest, StringFilterValidityTable) {
  const struct {
    const char* label;
    StringFilterRef filter;
    bool valid;
    std::vector<std::int64_t> codes;
  } cases[] = {
      {"no match type", stringFilter(std::nullopt, "a"), false, {9000}},
      {"type 0", stringFilter(0, "a"), false, {9001}},
      {"no expression", stringFilter(af::kMatchExact, std::nullopt), false, {9002}},
      {"empty list", stringFilter(af::kMatchInList, "a"), false, {9003}},
      {"bad pattern", stringFilter(af::kMatchRegularExpression, "(a"), false, {9004}},
      {"pattern", stringFilter(af::kMatchRegularExpression, "a+"), true, {}},
      {"list", stringFilter(af::kMatchInList, std::nullopt, std::nullopt, {"a"}), true, {}},
      {"type 8 with an expression", stringFilter(8, "a"), true, {}},
  };
  for (const auto& c : cases) {
    recorder_.clear();
    EXPECT_EQ(APMIsValidStringFilter(c.filter.get()), c.valid) << c.label;
    EXPECT_EQ(recorder_.codes(), c.codes) << c.label;
  }
  // APMValidateStringFilter also returns the compiled regex through its out parameter. With the
  // flag false, the pattern is compiled case-insensitive, so ^B matches at the start of "bc".
  std::optional<fd::text::Regex> regex;
  ASSERT_TRUE(APMValidateStringFilter(stringFilter(af::kMatchRegularExpression, "^B", false).get(), &regex));
  ASSERT_TRUE(regex);
  EXPECT_EQ(regex->search("bc", 0), kTrue);   // compiled case-insensitive
}

// The event name is checked first: null filter 7004, missing or empty event name 7005, and a
// different name or a filter without one 7006. Next comes the count, then every parameter, and the
// first false result decides. The last case shows the count short-circuits: a count of 1 gives
// false even though the parameter it would miss would otherwise give none.
TEST_F(AudienceFilterEvaluationTest, EventFilterTable) {
  // Only the name and count matter to these cases; the other two arguments are zero throughout.
  const auto aggregates = [](const char* name, std::int32_t count) {
    return APMEventAggregates::initWithName(name, count, 0, 0);
  };
  const auto countOver2 = numberFilter(af::kComparisonGreaterThan, "2");
  // The third filterOf argument and the second stringOnly argument name the parameter each filter
  // reads. With no case flag, "USD" matches the stored "usd".
  const auto amountOver10 = filterOf(numberFilter(af::kComparisonGreaterThan, "10"), nullptr, "amount");
  const auto currencyUSD = stringOnly(stringFilter(af::kMatchExact, "USD"), "currency");
  const fd::Dict parameters{{"amount", APMValueObject(integer(12))}, {"currency", APMValueObject(text("usd"))}};
  const fd::Dict smallAmount{{"amount", APMValueObject(integer(5))}, {"currency", APMValueObject(text("usd"))}};
  // Inside an event, a text amount under a filter that has only a number filter gives none with
  // 7010. The direct parameter-filter table instead compares numeric text such as "12".
  const fd::Dict textAmount{{"amount", APMValueObject(text("12"))}};
  const struct {
    const char* label;
    EventFilterRef filter;
    std::optional<std::string> name;
    fd::Dict parameters;
    std::shared_ptr<APMEventAggregates> aggregates;
    std::optional<bool> expected;
    std::int64_t code;
  } cases[] = {
      {"no filter", nullptr, "buy", {}, nullptr, kNone, 7004},
      {"no event name", eventFilter({.id = 1, .name = "buy"}), std::nullopt, {}, nullptr, kNone, 7005},
      {"empty event name", eventFilter({.id = 1, .name = "buy"}), "", {}, nullptr, kNone, 7005},
      {"other name", eventFilter({.id = 1, .name = "buy"}), "sell", {}, nullptr, kNone, 7006},
      {"filter without name", eventFilter({.id = 1, .name = std::nullopt}), "buy", {}, nullptr, kNone, 7006},
      {"name only", eventFilter({.id = 1, .name = "buy"}), "buy", {}, nullptr, kTrue, 0},
      {"count > 2 at the 2nd", eventFilter({.id = 1, .name = "buy", .count = countOver2}), "buy", {},
       aggregates("buy", 2), kFalse, 0},
      {"count > 2 at the 3rd", eventFilter({.id = 1, .name = "buy", .count = countOver2}), "buy", {},
       aggregates("buy", 3), kTrue, 0},
      {"count with other aggregates", eventFilter({.id = 1, .name = "buy", .count = countOver2}), "buy", {},
       aggregates("sell", 3), kNone, 7007},
      {"count without aggregates", eventFilter({.id = 1, .name = "buy", .count = countOver2}), "buy", {}, nullptr,
       kNone, 7007},
      {"parameters hold", eventFilter({.id = 1, .name = "buy", .parameters = {amountOver10, currencyUSD}}), "buy",
       parameters, nullptr, kTrue, 0},
      {"first parameter false", eventFilter({.id = 1, .name = "buy", .parameters = {amountOver10, currencyUSD}}),
       "buy", smallAmount, nullptr, kFalse, 0},
      {"missing parameter", eventFilter({.id = 1, .name = "buy", .parameters = {amountOver10}}), "buy", {}, nullptr,
       kNone, 7009},
      {"parameter filter without name", eventFilter({.id = 1, .name = "buy", .parameters = {filterOf(countOver2)}}),
       "buy", parameters, nullptr, kNone, 7008},
      {"string parameter, number filter only", eventFilter({.id = 1, .name = "buy", .parameters = {amountOver10}}),
       "buy", textAmount, nullptr, kNone, 7010},
      {"count false before parameters", eventFilter({.id = 1, .name = "buy", .parameters = {amountOver10},
                                                     .count = countOver2}),
       "buy", {}, aggregates("buy", 1), kFalse, 0},
  };
  for (const auto& c : cases) {
    recorder_.clear();
    EXPECT_EQ(outcomeText(APMEvaluateEventFilter(c.filter.get(), c.name, c.parameters, c.aggregates.get())),
              outcomeText(c.expected))
        << c.label;
    if (c.code != 0) {
      EXPECT_TRUE(logged(recorder_, c.code)) << c.label << " should log " << c.code;
    }
  }
  // The missing parameter is logged at the debug level.
  recorder_.clear();
  // This is the same missing-parameter case as in the table, run alone so the recorder holds only
  // its calls.
  APMEvaluateEventFilter(eventFilter({.id = 1, .name = "buy", .parameters = {amountOver10}}).get(), "buy", {}, nullptr);
  // Exactly one monitor call shows that nothing else is logged on this path.
  ASSERT_EQ(recorder_.calls().size(), 1u);
  EXPECT_EQ(recorder_.calls()[0].level, 7);
}

// A null filter gives 7011, a null property 7012, another property name 7013, and a missing inner
// filter 7014; a value of unrecognised type gives 7015. The inner filter uses comparison type 2,
// greater than, so text "3" compares numerically as true and 1.5 as false.
TEST_F(AudienceFilterEvaluationTest, PropertyFilterTable) {
  const auto property = [](const char* name, APMValueRef value) {
    // Every property shares origin "app" and the trailing 100, so only the name and value vary
    // between cases.
    return APMUserAttribute::initWithOrigin("app", name, value, 100);
  };
  const auto levelOver2 = propertyFilter({.id = 1, .name = "level", .filter = filterOf(numberFilter(2, "2"))});
  // This value is built directly through the Token constructor with value type 7, which the
  // property evaluator rejects with 7015.
  const auto oddValue = std::make_shared<APMUserAttribute>(APMUserAttribute::Token{}, "app", "level",
                                                           APMValue::initWithValueType(7, fd::Value(3)), 100);
  const struct {
    const char* label;
    PropertyFilterRef filter;
    std::shared_ptr<APMUserAttribute> property;
    std::optional<bool> expected;
    std::int64_t code;
  } cases[] = {
      {"no filter", nullptr, property("level", integer(3)), kNone, 7011},
      {"no property", levelOver2, nullptr, kNone, 7012},
      {"other name", levelOver2, property("rank", integer(3)), kNone, 7013},
      {"no inner filter", propertyFilter({.id = 1, .name = "level"}), property("level", integer(3)), kNone, 7014},
      {"unknown value type", levelOver2, oddValue, kNone, 7015},
      {"int64 3 > 2", levelOver2, property("level", integer(3)), kTrue, 0},
      {"text 3 > 2", levelOver2, property("level", text("3")), kTrue, 0},
      {"double 1.5 > 2", levelOver2, property("level", real(1.5)), kFalse, 0},
  };
  for (const auto& c : cases) {
    recorder_.clear();
    EXPECT_EQ(outcomeText(APMEvaluatePropertyFilter(c.filter.get(), c.property.get())), outcomeText(c.expected))
        << c.label;
    if (c.code != 0) {
      EXPECT_TRUE(logged(recorder_, c.code)) << c.label << " should log " << c.code;
    }
  }
}

// initWithNumberFilter returns an object even for an invalid filter, with valid false and a code
// from 8000 to 8005. These codes are separate from the validator's 8006 to 8011.
TEST_F(AudienceFilterEvaluationTest, DecimalComparisonValuesRecordTheFirstFault) {
  const struct {
    NumberFilterRef filter;
    bool valid;
    std::int64_t code;
  } cases[] = {
      {numberFilter(af::kComparisonEqual, std::nullopt), false, 8001},
      {numberFilter(af::kComparisonEqual, "x"), false, 8002},
      {numberFilter(af::kComparisonBetween, std::nullopt, "1"), false, 8003},
      {numberFilter(af::kComparisonBetween, std::nullopt, "x", "1"), false, 8004},
      {numberFilter(af::kComparisonBetween, std::nullopt, "1", "x"), false, 8005},
      {numberFilter(0, "1"), false, 8000},
      {between("1", "2"), true, 0},
  };
  for (const auto& c : cases) {
    recorder_.clear();
    const auto values = APMAudienceComparisonValues::initWithNumberFilter(c.filter.get());
    // An ASSERT is used because every non-null filter, valid or not, must produce an object before
    // valid can be read.
    ASSERT_TRUE(values);
    // The struct has no label, so the expected code names the failing case.
    EXPECT_EQ(values->valid, c.valid) << c.code;
    if (c.code != 0) {
      EXPECT_TRUE(logged(recorder_, c.code)) << c.code;
    }
  }
  // Only a null filter produces no object at all.
  EXPECT_FALSE(APMAudienceComparisonValues::initWithNumberFilter(nullptr));
}

}  // namespace
