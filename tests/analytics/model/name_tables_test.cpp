// Name tables and the debug forms of names and parameter dictionaries.
#include "analytics/model/name_tables.h"

#include <string>
#include <utility>
#include <vector>

#include "analytics/engine/measurement.h"
#include "analytics/model/event_parameters.h"
#include "platform/foundation/text.h"
#include "platform/runtime/runtime.h"
#include "tests/analytics/model/model_support.h"

namespace {

namespace fd = platform::foundation;
using namespace analytics;
using analytics_model_test::apm;

// The three tables as the engine's names are defined, written out here so
// that a changed entry in the code shows.
// 24 pairs, in the tables' order.
const std::vector<std::pair<std::string, std::string>> kNameTablesEvents{
    {"adunit_exposure", "_xu"},
    {"ad_activeview", "_aa"},
    {"ad_click", "_ac"},
    {"ad_exposure", "_xa"},
    {"ad_impression", "_ai"},
    {"ad_query", "_aq"},
    {"ad_reward", "_ar"},
    {"app_clear_data", "_cd"},
    {"app_exception", "_ae"},
    {"app_remove", "_ui"},
    {"app_update", "_au"},
    {"error", "_err"},
    {"davidize_campaign", "_cmp"},
    {"first_open", "_f"},
    {"ga_extra_parameter", "_ep"},
    {"in_app_purchase", "_iap"},
    {"notification_dismiss", "_nd"},
    {"notification_foreground", "_nf"},
    {"notification_open", "_no"},
    {"notification_receive", "_nr"},
    {"os_update", "_ou"},
    {"screen_view", "_vs"},
    {"session_start", "_s"},
    {"user_engagement", "_e"},
};
// 36 pairs, in the tables' order.
const std::vector<std::pair<std::string, std::string>> kNameTablesParameters{
    {"ad_event_id", "_aeid"},
    {"ad_unit_id", "_ai"},
    {"deferred_analytics_collection", "_dac"},
    {"engagement_time_msec", "_et"},
    {"exposure_time", "_xt"},
    {"davidize_conversion", "_c"},
    {"davidize_debug", "_dbg"},
    {"davidize_error", "_err"},
    {"davidize_error_length", "_el"},
    {"davidize_error_value", "_ev"},
    {"davidize_event_origin", "_o"},
    {"davidize_previous_class", "_pc"},
    {"davidize_previous_id", "_pi"},
    {"davidize_previous_screen", "_pn"},
    {"davidize_realtime", "_r"},
    {"davidize_screen", "_sn"},
    {"davidize_screen_class", "_sc"},
    {"davidize_screen_id", "_si"},
    {"ga_event_id", "_eid"},
    {"ga_event_name", "_en"},
    {"ga_extra_params_ct", "_epc"},
    {"ga_group_name", "_gn"},
    {"ga_index", "_i"},
    {"ga_list_length", "_ll"},
    {"message_id", "_nmid"},
    {"message_name", "_nmn"},
    {"message_time", "_nmt"},
    {"message_device_time", "_ndt"},
    {"previous_app_version", "_pv"},
    {"previous_first_open_count", "_pfo"},
    {"previous_ruv_app_id", "_pgmp"},
    {"previous_os_version", "_po"},
    {"session_id", "_sid"},
    {"session_number", "_sno"},
    {"topic", "_nt"},
    {"update_with_analytics", "_uwa"},
};
// 6 pairs, in the tables' order.
const std::vector<std::pair<std::string, std::string>> kNameTablesUserProperties{
    {"davidize_last_notification", "_ln"},
    {"first_open_after_install", "_fi"},
    {"first_open_time", "_fot"},
    {"last_deep_link_referrer", "_ldl"},
    {"lifetime_user_engagement", "_lte"},
    {"user_id", "_id"},
};

// SetUp boots the engine. TearDown turns debug mode off so it does not reach later tests.
// defineEntryClass defines "DAVIdovivove" (superclass NSObject) in the shared runtime, which the
// debug forms below depend on.
class AnalyticsNameTablesTest : public analytics_test::AnalyticsDeviceTest {
 protected:
  void SetUp() override { boot(); }
  void TearDown() override { APMMeasurement::monitor().setDebugModeEnabled(false); }
  void defineEntryClass() {
    platform::rt::Runtime::shared().define({.name = "DAVIdovivove", .superclass = "NSObject"});
  }
  platform::rt::Runtime::Scope scope_;
};

TEST_F(AnalyticsNameTablesTest, TablesMapPublicNamesToCodes) {
  // Each table is paired with its written-out list above.
  const std::vector<std::pair<const fd::Dict*, const std::vector<std::pair<std::string, std::string>>*>> tables{
      {&APMEventNameTable(), &kNameTablesEvents},
      {&APMParameterNameTable(), &kNameTablesParameters},
      {&APMUserPropertyNameTable(), &kNameTablesUserProperties},
  };
  for (const auto& [table, expected] : tables) {
    // Same pairs in the same order: the first match of a search by code depends on it.
    std::vector<std::pair<std::string, std::string>> actual;
    // Non-string values show as "<not a string>", so a wrong value type shows as a mismatch
    // instead of failing silently.
    for (const auto& [key, value] : *table) actual.emplace_back(key, value.string() ? *value.string() : "<not a string>");
    EXPECT_EQ(actual, *expected);
  }
  EXPECT_EQ(APMEventNameTable().get("screen_view"), fd::Value("_vs"));
  // The tables map public names to codes only; a code is not a key.
  EXPECT_FALSE(APMEventNameTable().contains("_vs"));
  // "_ai" is both the event code for "ad_impression" and the parameter code for "ad_unit_id"; the
  // separate tables keep them apart.
  EXPECT_EQ(APMParameterNameTable().get("ad_unit_id"), fd::Value("_ai"));
  EXPECT_EQ(APMUserPropertyNameTable().get("user_id"), fd::Value("_id"));
}

TEST_F(AnalyticsNameTablesTest, DebugFormsNeedDebugModeAndTheEntryClass) {
  struct Row {
    bool debug;
    bool entryClass;
    std::string expected;
  };
  // Only with debug mode on and the class defined does "_vs" show as "screen_view (_vs)"; the
  // other three combinations return the code unchanged.
  const Row rows[] = {{false, false, "_vs"}, {true, false, "_vs"}, {false, true, "_vs"}, {true, true, "screen_view (_vs)"}};
  for (const Row& row : rows) {
    // A fresh Runtime::Scope per row, with the class defined only when the row asks for it.
    platform::rt::Runtime::Scope scope;
    if (row.entryClass) defineEntryClass();
    APMMeasurement::monitor().setDebugModeEnabled(row.debug);
    EXPECT_EQ(APMPublicEventNameDescription("_vs"), row.expected) << row.debug << row.entryClass;
    // "_exp_1" gets its debug form in every row, whatever the debug mode and class.
    EXPECT_EQ(APMPublicUserPropertyNameDescription("_exp_1"), "experiment_id (_exp_1)");
  }
  defineEntryClass();
  APMMeasurement::monitor().setDebugModeEnabled(true);
  // A public name, an unknown code and an empty text come back as given. A non-string value is
  // rendered as its text, 4 as "4".
  EXPECT_EQ(APMPublicEventNameDescription("screen_view"), "screen_view");
  EXPECT_EQ(APMPublicEventNameDescription("_unknown"), "_unknown");
  EXPECT_EQ(APMPublicEventNameDescription(""), "");
  EXPECT_EQ(APMPublicEventNameDescription(fd::Value(4)), "4");
  EXPECT_EQ(APMPublicParameterNameDescription("_err"), "davidize_error (_err)");
  EXPECT_EQ(APMPublicUserPropertyNameDescription("_id"), "user_id (_id)");
  // With an empty table, the code has nothing to resolve to and is returned unchanged.
  EXPECT_EQ(APMPublicNameDescription("_vs", fd::Dict{}), "_vs");
}

TEST_F(AnalyticsNameTablesTest, ParameterListingInDebugMode) {
  defineEntryClass();
  const fd::Dict parameters{{"c", apm(APMValue::initWithInt64(3))},
                            {"_err", apm(APMValue::initWithInt64(2))},
                            {"a", apm(APMValue::initWithString("x"))},
                            {"B", apm(APMValue::initWithDouble(1.5))}};
  // Outside debug mode, the listing is just fd::describe of the dictionary.
  EXPECT_EQ(APMParametersDescription(parameters), fd::describe(parameters));

  APMMeasurement::monitor().setDebugModeEnabled(true);
  // Entries are sorted case-insensitively by their shown name, so "davidize_error (_err)" sorts
  // after "c". "_err" 2 is shown with a name, while 42 below has none and stays a number.
  EXPECT_EQ(APMParametersDescription(parameters),
            "{\n"
            "    a = x;\n"
            "    B = 1.5;\n"
            "    c = 3;\n"
            "    davidize_error (_err) = InvalidEventName (2);\n"
            "}");
  EXPECT_EQ(APMParametersDescription(fd::Dict{{"_err", apm(APMValue::initWithInt64(42))}}),
            "{\n    davidize_error (_err) = 42;\n}");
  // A value that is not a dictionary is described as itself.
  EXPECT_EQ(APMParametersDescription(fd::Value("plain")), "plain");
}

TEST(AnalyticsNameOrder, CaseFoldingComparesByCodePoint) {
  namespace text = platform::foundation::text;
  // Case folding makes "B" compare as "b": after "a", before "c".
  EXPECT_EQ(text::compare_case_insensitive("B", "a"), 1);
  EXPECT_EQ(text::compare_case_insensitive("B", "c"), -1);
  // Full folding turns "ß" into "ss", so "Straße" equals "STRASSE".
  EXPECT_EQ(text::compare_case_insensitive("Stra\xC3\x9F" "e", "STRASSE"), 0);
  // After folding, letters are lowercase (U+0061 and up), so "_" (U+005F) sorts before them even
  // though uppercase letters (U+0041–U+005A) are below it.
  EXPECT_EQ(text::compare_case_insensitive("_", "a"), -1);   // "_" (U+005F) before letters
  EXPECT_EQ(text::compare_case_insensitive("_", "1"), 1);    // digits before "_"
}

}  // namespace
