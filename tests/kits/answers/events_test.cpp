// Answers events and the attribute map: the refusal order and its console
// lines, the UTF-16 cut, prices as decimal micros, and each event's payload.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "kits/answers/attribute_dictionary.h"
#include "kits/answers/events.h"
#include "platform/foundation/console.h"
#include "platform/foundation/json.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
using fd::Dict;
using fd::Value;
using fd::text::Decimal;

// Captures the console's logged lines for one test.
class AnswersEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd::console::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { fd::console::set_log_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

const std::string kAnswersEmoji = "\xF0\x9F\x98\x80";   // U+1F600, two UTF-16 units

TEST_F(AnswersEventsTest, CountLimitKeepsTwentyOneAndRefusesEvenKnownKeys) {
  ANSAttributeDictionary map;
  for (int i = 0; i < 21; ++i) map.addAttribute(Value(i), Value("k" + std::to_string(i)));
  EXPECT_EQ(map.dictionaryRepresentation().size(), 21u);
  EXPECT_TRUE(lines().empty());
  map.addAttribute(Value("v"), Value("k21"));
  map.addAttribute(Value(99), Value("k0"));   // already present: refused all the same
  EXPECT_EQ(map.dictionaryRepresentation().size(), 21u);
  EXPECT_FALSE(map.dictionaryRepresentation().contains("k21"));
  EXPECT_EQ(map.dictionaryRepresentation().get("k0"), Value(0));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[Zideved] Maximum number of Event attributes exceeded. Ignoring entry k21:v",
                         "[Zideved] Maximum number of Event attributes exceeded. Ignoring entry k0:99"}));

  // A custom event keeps the caller's 25 entries; its payload holds 21.
  Dict many;
  for (int i = 0; i < 25; ++i) many.set("c" + std::to_string(i), Value(i));
  ANSCustomEvent custom("big", many);
  EXPECT_EQ(custom.customAttributes().size(), 25u);
  EXPECT_EQ(custom.dictionaryRepresentation().get("custom_attributes").dict()->size(), 21u);
}

TEST_F(AnswersEventsTest, TypeRefusalsInOrderAndNullsIgnored) {
  ANSAttributeDictionary map;
  map.addAttribute(Value(), Value("k"));
  map.addAttribute(Value("v"), Value());
  EXPECT_TRUE(lines().empty());
  map.addAttribute(Value("v"), Value(7));
  map.addAttribute(Value(fd::Array{Value(1)}), Value("list"));
  map.addAttribute(Value(fd::Date{1}), Value(8));   // both wrong: the key is checked first
  EXPECT_TRUE(map.dictionaryRepresentation().empty());
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "[Zideved] Event attribute keys must be of type NSString. Ignoring entry 7:v");
  EXPECT_EQ(got[1].rfind("[Zideved] Event attribute values must be of type NSString or NSNumber. Ignoring entry list:", 0), 0u)
      << got[1];
  EXPECT_EQ(got[2].rfind("[Zideved] Event attribute keys must be of type NSString.", 0), 0u) << got[2];
  map.addAttribute(Value(true), Value("flag"));
  map.addAttribute(Value(2.5), Value("real"));
  map.addAttribute(ANSDecimalValue(Decimal::parse("0.1")), Value("dec"));
  EXPECT_EQ(map.dictionaryRepresentation().size(), 3u);
}

TEST_F(AnswersEventsTest, LengthCutCountsUTF16UnitsAndNeverSplitsAPair) {
  struct Case {
    std::string input;
    std::string expected;
    bool message;
  };
  const std::string a100(100, 'a');
  const std::string e50 = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += kAnswersEmoji;
    return s;
  }();
  const std::vector<Case> cases = {
      {a100, a100, false},
      {a100 + "b", a100, true},
      {e50, e50, false},                                                 // 100 units
      {std::string(99, 'a') + kAnswersEmoji, std::string(99, 'a'), true},   // the pair across the cut goes whole
      {std::string(98, 'a') + kAnswersEmoji + "z", std::string(98, 'a') + kAnswersEmoji, true},
      {std::string(99, 'a') + "\xC3\xA9" + "x", std::string(99, 'a') + "\xC3\xA9", true},   // é is one unit
  };
  for (const auto& c : cases) {
    lines_.clear();
    ANSAttributeDictionary map;
    map.addAttribute(Value(c.input), Value(c.input));
    ASSERT_EQ(map.dictionaryRepresentation().size(), 1u);
    const auto& [key, value] = *map.dictionaryRepresentation().begin();
    EXPECT_EQ(key, c.expected);
    EXPECT_EQ(value, Value(c.expected));
    EXPECT_EQ(lines().size(), c.message ? 2u : 0u);
    if (c.message) {
      EXPECT_EQ(lines()[0], "[Zideved] Maximum length for an Event attributes exceeded. Truncating to 100 characters.");
    }
    // The cut text is still valid UTF-8, so the payload can be written.
    EXPECT_TRUE(fd::json::serialize(Value(map.dictionaryRepresentation())).has_value());
  }
  EXPECT_EQ(ANSUTF16Length(kAnswersEmoji + "ab"), 4u);
  EXPECT_EQ(ANSTruncateToUTF16Units("ab" + kAnswersEmoji, 3), "ab");
}

TEST_F(AnswersEventsTest, NumbersPricesAndBooleans) {
  ANSAttributeDictionary map;
  map.addPriceAttribute(ANSDecimalValue(Decimal::parse("1.5")), Value("item_price"));
  auto micros = ANSDecimalFromValue(map.dictionaryRepresentation().get("item_price"));
  ASSERT_TRUE(micros);
  EXPECT_EQ(micros->exact_integer(), 1500000);
  map.addPriceAttribute(ANSDecimalValue(Decimal::parse("19.99")), Value("p2"));
  EXPECT_EQ(ANSDecimalFromValue(map.dictionaryRepresentation().get("p2"))->exact_integer(), 19990000);

  // Above the largest decimal / 10^6: refused with its line.
  lines_.clear();
  const Decimal too_big = Decimal::max().scaled_by_power_of_ten(-5);
  map.addPriceAttribute(ANSDecimalValue(too_big), Value("huge"));
  EXPECT_FALSE(map.dictionaryRepresentation().contains("huge"));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "[Zideved] Maximum value for a price attribute exceeded. Ignoring price attribute with value: " +
                            too_big.text());
  map.addPriceAttribute(ANSDecimalValue(Decimal::max().scaled_by_power_of_ten(-6)), Value("edge"));
  EXPECT_TRUE(map.dictionaryRepresentation().contains("edge"));

  // A decimal NaN removes the entry under its key; so do non-finite doubles.
  map.addAttribute(Value(3), Value("n"));
  map.addAttribute(ANSDecimalValue(Decimal::nan()), Value("n"));
  EXPECT_FALSE(map.dictionaryRepresentation().contains("n"));
  map.addAttribute(Value(1), Value("inf"));
  map.addAttribute(Value(std::numeric_limits<double>::infinity()), Value("inf"));
  map.addAttribute(Value(-std::numeric_limits<double>::infinity()), Value("ninf"));
  map.addAttribute(Value(std::nan("")), Value("dnan"));
  EXPECT_FALSE(map.dictionaryRepresentation().contains("inf"));
  EXPECT_FALSE(map.dictionaryRepresentation().contains("ninf"));
  EXPECT_FALSE(map.dictionaryRepresentation().contains("dnan"));

  ANSAttributeDictionary flags;
  flags.addBooleanAttribute(Value(true), Value("yes"));
  flags.addBooleanAttribute(Value(0), Value("no"));
  flags.addBooleanAttribute(Value(), Value("none"));
  EXPECT_EQ(flags.dictionaryRepresentation(), (Dict{{"yes", "true"}, {"no", "false"}}));
}

TEST_F(AnswersEventsTest, InfiniteCustomAttributeDroppedAndEventStillWritable) {
  ANSCustomEvent event("scores", Dict{{"best", std::numeric_limits<double>::infinity()}, {"level", 3}});
  const Dict payload = event.dictionaryRepresentation();
  EXPECT_EQ(payload.get("custom_attributes"), Value(Dict{{"level", 3}}));
  EXPECT_TRUE(fd::json::serialize(Value(payload)).has_value());
}

TEST_F(AnswersEventsTest, PredefinedPayloadsKeepTheTableOrder) {
  auto purchase = ANSPredefinedEvent::purchaseEvent(ANSDecimalValue(Decimal::parse("2.5")), Value("EUR"), Value(),
                                                    Value("Hat"), Value("clothes"), Value("h1"), Dict{{"colour", "red"}});
  EXPECT_EQ(purchase->name(), "predefined");
  EXPECT_FALSE(purchase->triggersFlush());
  const Dict payload = purchase->dictionaryRepresentation();
  EXPECT_EQ(payload.keys(), (std::vector<std::string>{"eventId", "predefined_type", "custom_attributes",
                                                      "predefined_attributes"}));
  EXPECT_EQ(payload.get("eventId"), Value(purchase->identifier()));
  EXPECT_EQ(purchase->identifier().size(), 36u);
  EXPECT_EQ(payload.get("predefined_type"), Value("purchase"));
  EXPECT_EQ(payload.get("custom_attributes"), Value(Dict{{"colour", "red"}}));
  const Dict* predefined = payload.get("predefined_attributes").dict();
  ASSERT_TRUE(predefined);
  EXPECT_EQ(predefined->keys(), (std::vector<std::string>{"item_price", "currency", "item_name", "item_type", "item_id"}));

  struct Case {
    std::shared_ptr<ANSPredefinedEvent> event;
    std::string type;
    std::vector<std::string> keys;
  };
  const Value x("x");
  const std::vector<Case> cases = {
      {ANSPredefinedEvent::signUpEvent(x, Value(true), {}), "sign_up", {"method", "success"}},
      {ANSPredefinedEvent::loginEvent(x, Value(), {}), "login", {"method"}},
      {ANSPredefinedEvent::shareEvent(x, x, x, x, {}), "share", {"method", "content_name", "content_type", "content_id"}},
      {ANSPredefinedEvent::inviteEvent(x, {}), "invite", {"method"}},
      {ANSPredefinedEvent::levelStartEvent(x, {}), "level_start", {"level_name"}},
      {ANSPredefinedEvent::levelEndEvent(x, Value(10), Value(false), {}), "level_end", {"level_name", "score", "success"}},
      {ANSPredefinedEvent::addToCartEvent(ANSDecimalValue(Decimal(10)), x, x, x, x, {}), "add_to_cart",
       {"item_price", "currency", "item_name", "item_type", "item_id"}},
      {ANSPredefinedEvent::startCheckoutEvent(ANSDecimalValue(Decimal(3)), x, Value(2), {}), "start_checkout",
       {"total_price", "currency", "item_count"}},
      {ANSPredefinedEvent::ratingEvent(Value(5), x, x, x, {}), "rating", {"rating", "content_name", "content_type", "content_id"}},
      {ANSPredefinedEvent::contentViewEvent(x, x, x, {}), "content_view", {"content_name", "content_type", "content_id"}},
      {ANSPredefinedEvent::searchEvent(x, {}), "search", {"query"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event->predefinedEventName(), c.type);
    EXPECT_EQ(c.event->predefinedAttributes().dictionaryRepresentation().keys(), c.keys) << c.type;
  }
  EXPECT_EQ(cases[0].event->predefinedAttributes().dictionaryRepresentation().get("success"), Value("true"));
  EXPECT_EQ(cases[5].event->predefinedAttributes().dictionaryRepresentation().get("success"), Value("false"));
  EXPECT_EQ(cases[4].event->description(), "<ANSPredefinedEvent: level_start\n" +
                                               cases[4].event->predefinedAttributes().description() + "\n" +
                                               cases[4].event->customAttributes().description() + ">");
}

TEST_F(AnswersEventsTest, CustomLifecycleAndCrashPayloads) {
  ANSCustomEvent custom("tap", Dict{{"where", "menu"}});
  EXPECT_EQ(custom.name(), "custom");
  EXPECT_EQ(custom.dictionaryRepresentation(),
            (Dict{{"eventId", custom.identifier()}, {"custom_type", "tap"}, {"custom_attributes", Dict{{"where", "menu"}}}}));
  ANSCustomEvent unnamed(std::nullopt, {});
  EXPECT_FALSE(unnamed.dictionaryRepresentation().contains("custom_type"));

  const std::vector<std::tuple<std::string, std::string, bool>> lifecycle = {
      {"UIApplicationWillTerminateNotification", "app_terminated", false},
      {"UIApplicationDidReceiveMemoryWarningNotification", "app_memory_warning", false},
      {"UIApplicationWillEnterForegroundNotification", "app_entered_foreground", false},
      {"UIApplicationDidEnterBackgroundNotification", "app_entered_background", false},
      {"UIApplicationWillResignActiveNotification", "app_became_inactive", true},
      {"UIApplicationDidBecomeActiveNotification", "app_became_active", true},
      {"UIApplicationSignificantTimeChangeNotification", "unknown-notification", false},
  };
  for (const auto& [notification, name, flush] : lifecycle) {
    auto event = ANSLifecycleEvent::eventWithNotification(notification);
    EXPECT_EQ(event->name(), name);
    EXPECT_EQ(event->triggersFlush(), flush) << name;
    EXPECT_EQ(event->dictionaryRepresentation(), (Dict{{"eventId", event->identifier()}}));
  }
  EXPECT_EQ(ANSLifecycleEvent::installEvent()->name(), "app_installed");
  EXPECT_TRUE(ANSLifecycleEvent::installEvent()->triggersFlush());
  EXPECT_EQ(ANSLifecycleEvent::appLaunchedEvent()->name(), "app_launched");
  EXPECT_FALSE(ANSLifecycleEvent::appLaunchedEvent()->triggersFlush());
  EXPECT_NE(ANSLifecycleEvent::installEvent()->identifier(), ANSLifecycleEvent::installEvent()->identifier());

  const fd::Date when{1600000000.25};
  for (const auto& [state, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "unknown"}, {1, "foreground"}, {2, "background"}, {3, "unknown"}}) {
    ANSCrashEvent crash(when, state);
    EXPECT_EQ(crash.name(), "app_crashed");
    EXPECT_EQ(crash.timestamp(), when);
    EXPECT_EQ(crash.dictionaryRepresentation(), (Dict{{"eventId", crash.identifier()}, {"crash_state", text}}));
  }
  ANSEvent base;
  EXPECT_EQ(base.name(), "unknown");
  EXPECT_TRUE(base.dictionaryRepresentation().empty());
}

}  // namespace
}  // namespace kits::test
