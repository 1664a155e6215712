// The answers bridge to analytics against a recording "DAVIdovivove" class
// registered in a runtime scope: names, parameter maps, the failed names,
// add-to-cart and level-end, and name sanitising.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "analytics/selectors.h"
#include "kits/answers/analytics_bridge.h"
#include "platform/runtime/runtime.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
namespace rt = platform::rt;
using fd::Dict;
using fd::Value;
using fd::text::Decimal;
using AnswersBridgeCall = std::tuple<std::string, std::string, Dict>;

// A function-local list, because the class method registered below is a captureless lambda.
// Fixture construction and destruction both clear it, so each test sees only its own calls.
std::vector<AnswersBridgeCall>& answers_bridge_calls() {
  static std::vector<AnswersBridgeCall> calls;
  return calls;
}

// Defines "DAVIdovivove" with the internal-event class method, so the bridge finds a target. Each
// call is recorded as origin, name and parameters.
class AnswersBridgeTest : public ::testing::Test {
 protected:
  AnswersBridgeTest() {
    answers_bridge_calls().clear();
    // scope_ is built before this body runs, so the class is defined inside that scope and leaves
    // with it.
    rt::ClassBuilder<rt::Object>("DAVIdovivove", "NSObject")
        .class_method(analytics::sel::logInternalEventWithOriginNameParameters,
                      [](rt::Class&, std::string origin, std::string name, Dict parameters) {
                        answers_bridge_calls().emplace_back(std::move(origin), std::move(name), std::move(parameters));
                      })
        .define();
  }
  ~AnswersBridgeTest() override { answers_bridge_calls().clear(); }

  // Destroyed after the destructor body, which has already cleared the call list.
  rt::Runtime::Scope scope_;
};

// Prices go through Decimal parsing and ANSDecimalValue. The purchase test checks that the mapped
// "value" ends up as a real number.
Value answers_price(const char* text) { return ANSDecimalValue(Decimal::parse(text)); }

// A purchase with success false becomes "failed_ecommerce_purchase" with only the custom
// parameters. With success true it becomes "ecommerce_purchase" with mapped fields plus the custom
// ones, and no "success" key.
TEST_F(AnswersBridgeTest, PurchasesByOutcome) {
  ANSDavidizeAnalyticsBridge bridge;
  ASSERT_TRUE(bridge.davidizeAnalytics());
  const Dict custom{{"coupon", "X1"}};
  bridge.logEvent(*ANSPredefinedEvent::purchaseEvent(answers_price("2.5"), Value("EUR"), Value(false), Value("Hat"),
                                                     Value("clothes"), Value("h1"), custom));
  bridge.logEvent(*ANSPredefinedEvent::purchaseEvent(answers_price("2.5"), Value("EUR"), Value(true), Value("Hat"),
                                                     Value("clothes"), Value("h1"), custom));
  const auto& calls = answers_bridge_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], AnswersBridgeCall("fab", "failed_ecommerce_purchase", custom));   // custom parameters only
  const auto& [origin, name, parameters] = calls[1];
  EXPECT_EQ(origin, "fab");
  EXPECT_EQ(name, "ecommerce_purchase");
  EXPECT_EQ(parameters, (Dict{{"currency", "EUR"}, {"value", 2.5}, {"item_category", "clothes"}, {"item_id", "h1"},
                              {"item_name", "Hat"}, {"coupon", "X1"}}));
  EXPECT_TRUE(parameters.get("value").is_real());
  EXPECT_FALSE(parameters.contains("success"));

  // Login and sign-up fail the same way; no success value never marks failure.
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::davidizeEventNameForZidevedEventName("login", Dict{{"success", "false"}}),
            "failed_login");
  // sign_up with no success value keeps its plain name.
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::davidizeEventNameForZidevedEventName("sign_up", Dict{}), "sign_up");
  // level_end never gets a failed name; its outcome is carried in the parameters instead.
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::davidizeEventNameForZidevedEventName("level_end", Dict{{"success", "false"}}),
            "level_end");
  // A name with no mapping gives nullopt, and such an event is not forwarded.
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::davidizeEventNameForZidevedEventName("teleport", Dict{}), std::nullopt);
}

// Eight events produce ten calls, because each level end emits both "level_end" and "post_score".
TEST_F(AnswersBridgeTest, CartCheckoutLevelEndAndTheOtherMaps) {
  ANSDavidizeAnalyticsBridge bridge;
  bridge.logEvent(*ANSPredefinedEvent::addToCartEvent(answers_price("10"), Value("USD"), Value("Pen"), Value("office"),
                                                      Value("p9"), Dict{{"quantity", 5}, {"colour", "blue"}}));
  bridge.logEvent(*ANSPredefinedEvent::startCheckoutEvent(answers_price("99.99"), Value("USD"), Value(3), {}));
  bridge.logEvent(*ANSPredefinedEvent::levelEndEvent(Value("L1"), Value(70), Value(true), {}));
  bridge.logEvent(*ANSPredefinedEvent::levelEndEvent(Value("L2"), Value(10), Value(false), {}));
  bridge.logEvent(*ANSPredefinedEvent::contentViewEvent(Value("N"), Value("T"), Value("I"), {}));
  bridge.logEvent(*ANSPredefinedEvent::searchEvent(Value("shoes"), {}));
  bridge.logEvent(*ANSPredefinedEvent::ratingEvent(Value(4), Value("N"), Value("T"), Value("I"), {}));
  bridge.logEvent(*ANSPredefinedEvent::loginEvent(Value("mail"), Value(true), {}));
  const auto& calls = answers_bridge_calls();
  ASSERT_EQ(calls.size(), 10u);
  // The custom quantity 5 gives way to the mapped quantity 1, and value is price × 1 = 10.0. The
  // custom "colour" passes through unchanged.
  EXPECT_EQ(calls[0], AnswersBridgeCall("fab", "add_to_cart",
                                        Dict{{"item_category", "office"}, {"item_id", "p9"}, {"item_name", "Pen"},
                                             {"price", 10.0}, {"currency", "USD"}, {"quantity", 1}, {"value", 10.0},
                                             {"colour", "blue"}}));
  EXPECT_EQ(calls[1], AnswersBridgeCall("fab", "begin_checkout",
                                        Dict{{"currency", "USD"}, {"value", 99.99}, {"quantity", 3}}));
  // success true maps to 1, and false maps to 0 (checked on the L2 call).
  const Dict level{{"level_name", "L1"}, {"score", 70}, {"success", 1}};
  EXPECT_EQ(calls[2], AnswersBridgeCall("fab", "level_end", level));
  EXPECT_EQ(calls[3], AnswersBridgeCall("fab", "post_score", level));
  EXPECT_EQ(std::get<2>(calls[4]).get("success"), Value(0));
  // The failed level end still posts a score.
  EXPECT_EQ(std::get<1>(calls[5]), "post_score");
  EXPECT_EQ(calls[6], AnswersBridgeCall("fab", "select_content",
                                        Dict{{"content_type", "T"}, {"item_id", "I"}, {"item_name", "N"}}));
  EXPECT_EQ(calls[7], AnswersBridgeCall("fab", "search", Dict{{"search_term", "shoes"}}));
  EXPECT_EQ(calls[8], AnswersBridgeCall("fab", "rate_content", Dict{{"rating", 4}, {"content_type", "T"},
                                                                    {"item_id", "I"}, {"item_name", "N"}}));
  EXPECT_EQ(calls[9], AnswersBridgeCall("fab", "login", Dict{{"method", "mail"}}));
}

// Custom event names and keys are sanitised. A missing name becomes "divivi_unnamed_event".
// Lifecycle and crash events produce no call.
TEST_F(AnswersBridgeTest, CustomEventsAreSanitisedAndOtherKindsIgnored) {
  ANSDavidizeAnalyticsBridge bridge;
  // A 50-character key is cut to 40 characters.
  const std::string fifty(50, 'k');
  bridge.logEvent(ANSCustomEvent("two words!", Dict{{"a b", 1}, {"a-b", 2}, {fifty, "v"}, {"", "e"}}));
  bridge.logEvent(ANSCustomEvent(std::nullopt, {}));
  bridge.logEvent(*ANSLifecycleEvent::appLaunchedEvent());
  bridge.logEvent(ANSCrashEvent(fd::Date{0}, 1));
  const auto& calls = answers_bridge_calls();
  ASSERT_EQ(calls.size(), 2u);
  // "a b" and "a-b" both become "a_b": the later one wins.
  EXPECT_EQ(calls[0], AnswersBridgeCall("fab", "two_words_",
                                        Dict{{"a_b", 2}, {std::string(40, 'k'), "v"}, {"divivi_unnamed_parameter", "e"}}));
  EXPECT_EQ(calls[1], AnswersBridgeCall("fab", "divivi_unnamed_event", Dict{}));
}

// An invalid character becomes "_". A name that starts with a non-letter, a reserved prefix or a
// reserved word gets "divivi_" in front. The reserved-word check is case-sensitive, and letters
// outside ASCII, including accented and non-Latin ones, are kept.
TEST(KitsAnswersBridgeNames, SanitisingTable) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two words!", "two_words_"},
      {"9lives", "divivi_9lives"},
      {"_under", "divivi__under"},
      {"dozada_x", "divivi_dozada_x"},
      {"davidize_x", "divivi_davidize_x"},
      {"ga_x", "divivi_ga_x"},
      {"screen_view", "divivi_screen_view"},
      {"error", "divivi_error"},
      {"Error", "Error"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {emoji + "x", "divivi__x"},
      {"\xE0\xA4\x95", "\xE0\xA4\x95"},   // a letter outside Latin
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ANSDavidizeAnalyticsBridge::sanitizeKeyName(input), expected) << input;
  }
  // An empty key stays empty, while an empty event name or a missing attribute name gets the
  // unnamed default.
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::sanitizeKeyName(""), "");
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::sanitizeEventName(std::string("")), "divivi_unnamed_event");
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::sanitizeAttributeName(std::nullopt), "divivi_unnamed_parameter");
  // A 50-character name is cut to its first 40 characters.
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::sanitizeEventName(std::string(50, 'e')), std::string(40, 'e'));
  // The cut never splits a pair: a letter-led name of non-BMP letters (U+1D400, mathematical bold A).
  const std::string bold_a = "\xF0\x9D\x90\x80";
  std::string long_name = "a";
  for (int i = 0; i < 25; ++i) long_name += bold_a;   // 1 + 50 units
  std::string expected = "a";
  for (int i = 0; i < 19; ++i) expected += bold_a;    // 39 units: the 20th pair would cross 40
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::sanitizeEventName(long_name), expected);
  // The reserved-key set has 26 entries.
  EXPECT_EQ(ANSDavidizeAnalyticsBridge::davidizeReservedKeys().size(), 26u);
}

// If the class is missing, or exists without the method, davidizeAnalytics() is false and logEvent
// does nothing.
TEST(KitsAnswersBridgeAbsent, NoClassOrNoMethodMeansNothing) {
  rt::Runtime::Scope scope;
  ANSDavidizeAnalyticsBridge absent;
  EXPECT_FALSE(absent.davidizeAnalytics());
  absent.logEvent(ANSCustomEvent("x", {}));   // no crash, nothing to call
  // A class with no methods, handed to the bridge explicitly.
  auto& mute = rt::ClassBuilder<rt::Object>("DAVIdovivove", "NSObject").define();
  ANSDavidizeAnalyticsBridge without(&mute);
  EXPECT_FALSE(without.davidizeAnalytics());
  without.logEvent(*ANSPredefinedEvent::searchEvent(Value("q"), {}));
}

}  // namespace
}  // namespace kits::test
