// APMEvent: creation rules, flags, screen parameters and the message round
// trip through the wire layer.
#include "analytics/model/event.h"

#include <limits>

#include "analytics/model/event_parameters.h"
#include "tests/analytics/model/model_support.h"

namespace {

namespace fd = platform::foundation;
using namespace analytics;
using analytics_model_test::apm;
using analytics_model_test::countCode;
using analytics_model_test::intEntry;
using analytics_model_test::repeated;
using analytics_model_test::stringEntry;
using analytics_test::MonitorRecorder;

class AnalyticsEventTest : public analytics_test::AnalyticsUnbootedTest {};

// Each row gives an origin, a public flag and a name, and says whether initWithOrigin returns an
// event. From the rows: an empty origin is refused. "x+gtm" is accepted, but a hyphen is refused
// with or without the "+gtm" suffix. Names starting with "_", and "screen_view", are made only
// when the public flag is false.
TEST_F(AnalyticsEventTest, OriginAndNameRules) {
  struct Row {
    const char* origin;
    bool isPublic;
    const char* name;
    bool made;
  };
  const Row rows[] = {
      {"", false, "ev", false},      {"app", true, "ev", true},     {"x+gtm", true, "ev", true},
      {"a-b+gtm", true, "ev", false}, {"a-b", true, "ev", false},   {"app", true, "_x", false},
      {"app", false, "_x", true},    {"app", true, "screen_view", false}, {"app", false, "screen_view", true},
  };
  for (const Row& row : rows) {
    // Timestamp 1, previous 0 and no parameters, so only the origin, the flag and the name decide
    // the result.
    const APMEventRef event = APMEvent::initWithOrigin(row.origin, row.isPublic, row.name, 1, 0, {});
    EXPECT_EQ(event != nullptr, row.made) << row.origin << " " << row.name;
    if (event) {
      EXPECT_EQ(event->origin(), row.origin);
      // A made event keeps its origin twice: from origin() and as the "_o" parameter.
      EXPECT_EQ(stringEntry(event->parameters(), "_o"), row.origin);
    }
  }
}

TEST_F(AnalyticsEventTest, TimestampsOutOfOrderAreLoggedOnce) {
  // The recorder is created before initWithOrigin, so it captures whatever creation logs.
  MonitorRecorder recorder;
  // The previous timestamp (20) is later than the timestamp (10), yet the event is still made.
  const APMEventRef event = APMEvent::initWithOrigin("app", true, "ev", 10, 20, {});
  ASSERT_TRUE(event);
  // Both times are kept as given, not swapped or clamped.
  EXPECT_EQ(event->timestamp(), 10);
  EXPECT_EQ(event->previousTimestamp(), 20);
  EXPECT_EQ(countCode(recorder, 16002), 1u);
  // The size check proves code 16002 is the only call, not just present once among others.
  EXPECT_EQ(recorder.codes().size(), 1u);
}

TEST_F(AnalyticsEventTest, ConversionNeedsValueAndCurrency) {
  // A "value" given as a string cannot back a conversion.
  const APMEventRef stringValue = APMEvent::initWithOrigin("app", true, "buy", 1, 0, {{"value", "ten"}});
  ASSERT_TRUE(stringValue);
  stringValue->setConversion(true);
  // The failed setConversion removes "value" and records "_err" 18, with "_ev" naming the
  // offending key.
  EXPECT_FALSE(stringValue->isConversion());
  EXPECT_FALSE(stringValue->parameters().contains("value"));
  EXPECT_EQ(intEntry(stringValue->parameters(), "_err"), 18);
  EXPECT_EQ(stringEntry(stringValue->parameters(), "_ev"), "value");

  const APMEventRef priced =
      APMEvent::initWithOrigin("app", true, "buy", 1, 0, {{"value", 9.99}, {"currency", "usd"}});
  ASSERT_TRUE(priced);
  // With a numeric value and a currency, clearing the conversion still leaves "_err" 10. Setting
  // it to true afterwards drops that "_err" again.
  priced->setConversion(false);
  EXPECT_EQ(intEntry(priced->parameters(), "_err"), 10);
  priced->setConversion(true);
  EXPECT_TRUE(priced->isConversion());
  EXPECT_FALSE(priced->parameters().contains("_err"));

  // "_c" given as an internal parameter survives only with a valid currency.
  const APMEventRef bad = APMEvent::initWithOrigin("app", false, "buy", 1, 0, {{"_c", 1}, {"value", 2}});
  // Made non-public so "_c" is taken as given; without "currency" it is rejected with "_err" 19.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->isConversion());
  EXPECT_EQ(intEntry(bad->parameters(), "_err"), 19);
}

TEST_F(AnalyticsEventTest, RealtimeAndDebugFlags) {
  // "_r" is a string and "_dbg" is 2, neither of the form the flag readers accept.
  const APMEventRef event = APMEvent::initWithOrigin("app", false, "ev", 1, 0, {{"_r", "yes"}, {"_dbg", 2}});
  ASSERT_TRUE(event);
  // The recorder starts after creation, so the single 16006 call (level 1) comes from reading
  // isRealtime, not from initWithOrigin.
  MonitorRecorder recorder;
  EXPECT_FALSE(event->isRealtime());
  EXPECT_EQ(recorder.codes(), std::vector<std::int64_t>{16006});
  EXPECT_EQ(recorder.calls()[0].level, 1);
  EXPECT_FALSE(event->isDebug());
  // The setters override the ill-typed entries.
  event->setRealtime(true);
  event->setDebug(true);
  EXPECT_TRUE(event->isRealtime());
  EXPECT_TRUE(event->isDebug());
  // Setting a flag to false removes its parameter rather than storing a false value.
  event->setRealtime(false);
  event->setDebug(false);
  EXPECT_FALSE(event->parameters().contains("_r"));
  EXPECT_FALSE(event->parameters().contains("_dbg"));
}

// Each row adds one screen dictionary to a fresh event. Raw values and APMValues are both
// accepted. "_si" must be an integer: the string "7" and a double 7 are refused. "_sn" is optional
// but must be a string. 101-character class or name texts are refused with codes 16003 and 16004.
TEST_F(AnalyticsEventTest, ScreenParameters) {
  struct Row {
    const char* label;
    fd::Dict screen;
    bool added;
    std::int64_t code;
  };
  const Row rows[] = {
      {"complete", {{"_sc", "Home"}, {"_si", 7}, {"_sn", "home"}}, true, 0},
      {"values", {{"_sc", apm(APMValue::initWithString("Home"))}, {"_si", apm(APMValue::initWithInt64(7))}}, true, 0},
      {"empty", {}, false, 0},
      {"missing id", {{"_sc", "Home"}}, false, 0},
      {"class not a string", {{"_sc", 3}, {"_si", 7}}, false, 0},
      {"id not a number", {{"_sc", "Home"}, {"_si", "7"}}, false, 0},
      {"id a double value", {{"_sc", "Home"}, {"_si", apm(APMValue::initWithDouble(7))}}, false, 0},
      {"class too long", {{"_sc", repeated(101)}, {"_si", 7}}, false, 16003},
      {"name too long", {{"_sc", "Home"}, {"_si", 7}, {"_sn", repeated(101)}}, false, 16004},
      {"name not a string", {{"_sc", "Home"}, {"_si", 7}, {"_sn", 1}}, false, 0},
  };
  for (const Row& row : rows) {
    const APMEventRef event = APMEvent::initWithOrigin("app", true, "ev", 1, 0, {});
    MonitorRecorder recorder;
    // The recorder is made per row after the event, so only addScreenParameters' logs count.
    EXPECT_EQ(event->addScreenParameters(row.screen), row.added) << row.label;
    EXPECT_EQ(event->parameters().contains("_sc"), row.added) << row.label;
    // Rows with code 0 do not check that nothing was logged, only that no expected code is
    // asserted.
    if (row.code != 0) {
      EXPECT_EQ(countCode(recorder, row.code), 1u) << row.label;
    }
    if (row.added) {
      EXPECT_EQ(stringEntry(event->parameters(), "_sc"), "Home");
      EXPECT_EQ(intEntry(event->parameters(), "_si"), 7);
      // A second call with other values returns false and leaves the first screen ("Home", 7) in
      // place.
      EXPECT_FALSE(event->addScreenParameters({{"_sc", "Other"}, {"_si", 8}})) << "already present";
      EXPECT_EQ(stringEntry(event->parameters(), "_sc"), "Home");
    }
  }
}

TEST_F(AnalyticsEventTest, MessageRoundTripKeepsTypesAndMilliseconds) {
  // Non-public, so the internal "_c", "_r" and "_dbg" entries are accepted. "value" 1 with
  // "currency" "eur" lets "_c" stand as a conversion.
  const APMEventRef event = APMEvent::initWithOrigin(
      "x+gtm", false, "purchase", 1700000000.1239, 1699999999.5,
      {{"count", 3}, {"price", 2.25}, {"item", "book"}, {"_c", 1}, {"_r", 1}, {"_dbg", 1},
       {"value", 1}, {"currency", "eur"}});
  ASSERT_TRUE(event);
  const auto message = event->protoEvent();
  ASSERT_TRUE(message);
  // Field 2 holds the time in milliseconds. 1700000000.1239 s times 1000 is 1700000000123.9, cut
  // to 1700000000123, not rounded to ...124.
  EXPECT_EQ(wire::NANOGetInt64(message.get(), 2), 1700000000123);
  // Field 3 holds the previous time: 1699999999.5 s becomes 1699999999500 ms.
  EXPECT_EQ(wire::NANOGetInt64(message.get(), 3), 1699999999500);
  const auto bytes = message->protoBuffer();
  ASSERT_TRUE(bytes);

  const auto decoded = wire::RIDUZEvent::initWithBuffer(*bytes);
  ASSERT_TRUE(decoded);
  const APMEventRef back = APMEvent::initWithEventProto(decoded.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name(), "purchase");
  EXPECT_EQ(back->origin(), "x+gtm");
  // Reading back divides the milliseconds by 1000, so the lost 0.0009 s stays lost.
  EXPECT_EQ(back->timestamp(), 1700000000.123);
  EXPECT_EQ(back->previousTimestamp(), 1699999999.5);
  // Same keys in the same order, then each value compared with isEqual, so integer, double and
  // string types must survive the wire.
  EXPECT_EQ(back->parameters().keys(), event->parameters().keys());
  for (const auto& [key, value] : event->parameters()) {
    const APMValueRef original = APMValueFrom(value);
    EXPECT_TRUE(original->isEqual(APMValueFrom(back->parameters().get(key)).get())) << key;
  }
  // The flags come back only through the "_c", "_r" and "_dbg" parameters carried in the message.
  EXPECT_TRUE(back->isConversion());
  EXPECT_TRUE(back->isRealtime());
  EXPECT_TRUE(back->isDebug());
}

TEST_F(AnalyticsEventTest, MessageTimestampsTruncateAndSkipAnEmptyPrevious) {
  const APMEventRef event = APMEvent::initWithOrigin("app", false, "ev", 1.9999, 0, {});
  const auto message = event->protoEvent();
  // 1.9999 s gives 1999 ms: the fraction is cut toward zero.
  EXPECT_EQ(wire::NANOGetInt64(message.get(), 2), 1999);
  // A previous time of 0 leaves field 3 unset rather than writing 0.
  EXPECT_FALSE(wire::NANOHasField(message.get(), 3));
  const APMEventRef negative = APMEvent::initWithOrigin("app", false, "ev", -1.9999, 0, {});
  // -1.9999 s gives -1999, not -2000, so negative times are also cut toward zero.
  EXPECT_EQ(wire::NANOGetInt64(negative->protoEvent().get(), 2), -1999);
  // Out-of-range seconds clamp to the int64 limits, and NaN maps to 0, instead of overflowing.
  EXPECT_EQ(APMMillisecondsFromSeconds(1e300), INT64_MAX);
  EXPECT_EQ(APMMillisecondsFromSeconds(-1e300), INT64_MIN);
  EXPECT_EQ(APMMillisecondsFromSeconds(std::numeric_limits<double>::quiet_NaN()), 0);
}

// appendEncodedProtoEvent must write exactly what protoEvent()->protoBuffer() gives. Passing a
// previous time must give exactly the bytes of copyWithPreviousTimestamp with that time.
TEST_F(AnalyticsEventTest, DirectEncodingIsTheMessageEncoding) {
  struct EncodingCase {
    const char* title;
    double timestamp;
    double previous;
    fd::Dict parameters;
    std::optional<double> previousOverride;
  };
  // "big" is 2^53 + 1, which a double cannot hold exactly, so it checks that integers are encoded
  // without passing through double. Override 0.0 in "previous time given as none" must match a
  // copy with no previous time.
  const std::vector<EncodingCase> cases = {
      {"every value type, no previous", 1700000000.1239, 0,
       {{"count", 3}, {"price", 2.25}, {"item", "book"}, {"neg", -42}, {"big", 9007199254740993LL}}, std::nullopt},
      {"own previous time", 1700000000.5, 1699999999.25, {{"empty", ""}, {"zero", 0}, {"tiny", -0.0}}, std::nullopt},
      {"long and non-ASCII texts", 1.9999, 0,
       {{"t", std::string(300, 'y')}, {"u", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}}, std::nullopt},
      {"previous time given", 1700000000, 1699999990, {{"n", 1}}, 1600000000.75},
      {"previous time given as none", 1700000000, 1699999990, {{"n", 1}}, 0.0},
      {"negative times", -1.5, 0, {}, -3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const APMEventRef event = APMEvent::initWithOrigin("app", false, "ev", c.timestamp, c.previous, c.parameters);
    ASSERT_TRUE(event);
    // Without an override, the event itself is the reference.
    const APMEventRef reference = c.previousOverride ? event->copyWithPreviousTimestamp(*c.previousOverride) : event;
    ASSERT_TRUE(reference);
    const auto expected = reference->protoEvent()->protoBuffer();
    ASSERT_TRUE(expected);
    // The first byte is skipped in the comparison, so the encoding must be appended after existing
    // content, not overwrite it.
    fd::Bytes direct{0xAA};  // appended after what is there
    event->appendEncodedProtoEvent(direct, c.previousOverride);
    EXPECT_EQ(fd::Bytes(direct.begin() + 1, direct.end()), *expected);
    // Without the name: the message with its name cleared, as stored.
    const auto nameless = event->protoEvent();
    // Field 1 is the event name; clearing it gives the expected bytes for the nameless encoding,
    // which takes no previous-time override.
    wire::NANOSetString(nameless.get(), 1, std::nullopt);
    const auto expectedNameless = nameless->protoBuffer();
    ASSERT_TRUE(expectedNameless);
    fd::Bytes directNameless{0xAA};
    event->appendEncodedProtoEventWithoutName(directNameless);
    EXPECT_EQ(fd::Bytes(directNameless.begin() + 1, directNameless.end()), *expectedNameless);
  }
}

// An event's fields in order, values with their types: equal texts, equal
// events (and equal message bytes).
std::string storedFieldsText(const APMEventRef& event) {
  // A null event prints "<nil>", so a pair of null results also compares equal.
  if (!event) return "<nil>";
  std::string text = event->origin() + "|" + event->name() + "|" + fd::format_real(event->timestamp()) + "|" +
                     fd::format_real(event->previousTimestamp());
  // Parameters are listed in dictionary order, so a change of order also makes the texts differ.
  for (const auto& [key, object] : event->parameters()) {
    const APMValueRef value = APMValueFrom(object);
    // An APMValue prints its type number and description. Any other object prints through
    // fd::describe, so a raw 2 and an APMValue 2 give different texts.
    text += "|" + key + "=" + (value ? std::to_string(value->valueType()) + ":" + value->description() : fd::describe(object));
  }
  return text;
}

std::vector<std::string> storedFieldsCalls(const MonitorRecorder& recorder) {
  std::vector<std::string> calls;
  for (const auto& call : recorder.calls()) {
    // Each call renders as "level/code message", with a missing message shown empty, plus every
    // context in brackets. Comparing these lists checks order, levels and texts, not only codes.
    std::string text = std::to_string(call.level) + "/" + std::to_string(call.code) + " " + call.message.value_or("");
    for (const auto& context : call.contexts) text += " [" + fd::describe(context) + "]";
    calls.push_back(std::move(text));
  }
  return calls;
}

// Rows read back from storage take the checks' short cut only where the full
// creation would keep them unchanged and silent; every other row gets the
// full creation, so the event and every log are the same as initWithOrigin's.
TEST_F(AnalyticsEventTest, StoredFieldsGiveWhatTheFullCreationGives) {
  // These wrap values as APMValue objects, as rows read back from storage hold them.
  const auto s = [](std::string text) { return apm(APMValue::initWithString(fd::Value(std::move(text)))); };
  const auto i = [](std::int64_t number) { return apm(APMValue::initWithInt64(number)); };
  const auto d = [](double number) { return apm(APMValue::initWithDouble(number)); };
  fd::Dict twentySix;
  // 26 entries "pa" to "pz", each the letter's character code ("pa" = 97).
  for (char c = 'a'; c <= 'z'; ++c) twentySix.set(std::string("p") + c, i(c));
  fd::Dict twentyFivePlusInternal;
  // 25 public entries "pa" to "py", plus the internal "_r".
  for (char c = 'a'; c < 'z'; ++c) twentyFivePlusInternal.set(std::string("p") + c, i(c));
  twentyFivePlusInternal.set("_r", i(1));
  // Three bytes but one code point: 100 copies are 300 bytes yet 100 code points.
  const std::string euro = "\xe2\x82\xac";
  struct StoredCase {
    const char* title;
    std::string origin;
    std::string name;
    double timestamp;
    double previous;
    fd::Dict parameters;
  };
  // The boundary pairs show the limits: origin 32/33, name 40/41, parameter name 41, and text
  // 256/257.
  const std::vector<StoredCase> cases = {
      {"plain", "app", "select_item", 1700000000.25, 1699999999.5,
       {{"item", s("sku-1")}, {"count", i(3)}, {"price", d(2.5)}, {"_r", i(1)}, {"empty", s("")}}},
      {"no parameters", "auto", "_e", 1, 0, {}},
      {"forwarded origin", "web+gtm", "ev", 1, 0, {{"n", i(1)}}},
      {"forwarded origin without its own part", "+gtm", "ev", 1, 0, {}},
      {"origin at its limit", repeated(32), "ev", 1, 0, {}},
      {"origin over its limit", repeated(33), "ev", 1, 0, {}},
      {"origin with a bad character", "a-b", "ev", 1, 0, {}},
      {"empty origin", "", "ev", 1, 0, {}},
      {"non-ASCII origin", "caf\xc3\xa9", "ev", 1, 0, {}},
      {"name at its limit", "app", repeated(40), 1, 0, {}},
      {"name over its limit", "app", repeated(41), 1, 0, {}},
      {"name with a space", "app", "bad name", 1, 0, {}},
      {"empty name", "app", "", 1, 0, {}},
      {"non-ASCII name", "app", "gr\xc3\xb6\xc3\x9f" "e", 1, 0, {{"n", i(1)}}},
      {"name starting with a digit", "app", "1st", 1, 0, {}},
      {"previous time after the time", "app", "ev", 10, 20, {{"n", i(1)}}},
      {"parameter name with a space", "app", "ev", 1, 0, {{"bad key", i(1)}, {"ok", i(2)}}},
      {"parameter name over its limit", "app", "ev", 1, 0, {{repeated(41), i(1)}}},
      {"non-ASCII parameter name", "app", "ev", 1, 0, {{"gr\xc3\xb6\xc3\x9f" "e", i(1)}}},
      {"text at its limit", "app", "ev", 1, 0, {{"t", s(repeated(256))}}},
      {"text over its limit", "app", "ev", 1, 0, {{"t", s(repeated(257))}, {"n", i(1)}}},
      {"text within its limit in code points, not in bytes", "app", "ev", 1, 0, {{"t", s(repeated(100, euro))}}},
      {"long offending value", "app", "ev", 1, 0, {{"_ev", s(repeated(300))}, {"_err", i(4)}}},
      {"twenty-six public parameters", "app", "ev", 1, 0, twentySix},
      {"twenty-five public parameters and an internal one", "app", "ev", 1, 0, twentyFivePlusInternal},
      {"conversion with value and currency", "app", "buy", 1, 0,
       {{"value", d(9.5)}, {"currency", s("EUR")}, {"_c", i(1)}}},
      {"conversion without currency", "app", "buy", 1, 0, {{"value", d(9.5)}, {"_c", i(1)}}},
      {"plain values instead of APMValues", "app", "ev", 1, 0, {{"t", fd::Value("x")}, {"n", fd::Value(2)}}},
      {"string value over a number", "app", "ev", 1, 0,
       {{"t", apm(APMValue::initWithValueType(APMValue::kString, fd::Value(5)))}}},
      {"absent value", "app", "ev", 1, 0, {{"t", fd::Value()}}},
      {"real-time mark of the wrong type", "app", "ev", 1, 0, {{"_r", s("1")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    MonitorRecorder full;
    // The full creation runs first under the same recorder; its calls are saved before clearing.
    const APMEventRef expected = APMEvent::initWithOrigin(c.origin, false, c.name, c.timestamp, c.previous, c.parameters);
    const auto expectedCalls = storedFieldsCalls(full);
    // Cleared so the stored creation's calls are compared on their own.
    full.clear();
    const APMEventRef stored = APMEvent::initWithStoredFields(c.origin, c.name, c.timestamp, c.previous, c.parameters);
    // Comparing texts also covers the case where both creations return null.
    EXPECT_EQ(storedFieldsText(stored), storedFieldsText(expected));
    EXPECT_EQ(storedFieldsCalls(full), expectedCalls);
    // The byte and conversion checks need both events.
    if (expected && stored) {
      fd::Bytes expectedBytes, storedBytes;
      expected->appendEncodedProtoEvent(expectedBytes);
      stored->appendEncodedProtoEvent(storedBytes);
      EXPECT_EQ(storedBytes, expectedBytes);
      EXPECT_EQ(stored->isConversion(), expected->isConversion());
    }
  }
}

// An event that says its copy is unchanged has a copy with the same fields,
// parameters and message, made without a log; the intake's events say so.
TEST_F(AnalyticsEventTest, AnEventWhoseCopyIsUnchangedCopiesToItself) {
  const auto s = [](std::string text) { return apm(APMValue::initWithString(fd::Value(std::move(text)))); };
  const auto i = [](std::int64_t number) { return apm(APMValue::initWithInt64(number)); };
  const auto d = [](double number) { return apm(APMValue::initWithDouble(number)); };
  fd::Dict twentySix;
  // Unlike the previous test, these are raw ints, not APMValues.
  for (char c = 'a'; c <= 'z'; ++c) twentySix.set(std::string("p") + c, fd::Value(static_cast<int>(c)));
  struct CopyCase {
    const char* title;
    APMEventRef event;
    bool unchanged;
  };
  const auto conversion = [] {
    // "currency" but no "value"; the case below expects such an event to copy unchanged.
    auto event = APMEvent::initWithOrigin("app", false, "buy", 1, 0, {{"currency", "EUR"}});
    event->setConversion(true);
    return event;
  };
  // Events expected not to copy unchanged: a conversion with value and currency, a previous time
  // after the time, a trimmed "_ev", a non-ASCII name, and one made through the constructor
  // without its "_o" entry.
  const std::vector<CopyCase> cases = {
      {"plain raw values", APMEvent::initWithOrigin("app", false, "select_item", 1600000000.5, 0,
                                                    {{"item", "sku-1"}, {"count", 3}, {"price", 0.75}}),
       true},
      {"public, with its own previous time", APMEvent::initWithOrigin("app", true, "ev", 10, 9, {{"n", 1}}), true},
      {"APMValues, a non-ASCII text and an empty one",
       APMEvent::initWithOrigin("app", false, "ev", 1, 0,
                                {{"t", s("\xc3\xa9t\xc3\xa9")}, {"e", s("")}, {"i", i(-4)}, {"d", d(-0.0)}}),
       true},
      {"forwarded origin", APMEvent::initWithOrigin("web+gtm", false, "ev", 1, 0, {}), true},
      {"no parameters but the origin", APMEvent::initWithOrigin("auto", false, "_e", 1, 0, {}), true},
      {"real-time and debug marks",
       [] {
         auto event = APMEvent::initWithOrigin("app", false, "ev", 1, 0, {});
         event->setRealtime(true);
         event->setDebug(true);
         return event;
       }(),
       true},
      {"conversion without a value", conversion(), true},
      {"conversion with value and currency",
       [] {
         auto event = APMEvent::initWithOrigin("app", false, "buy", 1, 0, {{"value", 9.5}, {"currency", "EUR"}});
         event->setConversion(true);
         return event;
       }(),
       false},
      {"previous time after the time", APMEvent::initWithOrigin("app", false, "ev", 10, 20, {{"n", 1}}), false},
      {"text over its limit, refused", APMEvent::initWithOrigin("app", false, "ev", 1, 0, {{"t", repeated(257)}}),
       true},
      {"offending value kept trimmed past 256 bytes",
       APMEvent::initWithOrigin("app", false, "ev", 1, 0, {{"_ev", repeated(300)}, {"_err", 4}}), false},
      {"text at its limit", APMEvent::initWithOrigin("app", false, "ev", 1, 0, {{"t", repeated(256)}}), true},
      {"twenty-six public parameters, cut to twenty-five",
       APMEvent::initWithOrigin("app", false, "ev", 1, 0, twentySix), true},
      {"non-ASCII name", APMEvent::initWithOrigin("app", false, "gr\xc3\xb6\xc3\x9f" "e", 1, 0, {}), false},
      {"made without its origin entry", std::make_shared<APMEvent>(APMEvent::Token{}, "app", "ev", 1, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(c.event);
    // Only events reporting copiesUnchanged go on to the copy checks.
    EXPECT_EQ(c.event->copiesUnchanged(), c.unchanged);
    if (!c.event->copiesUnchanged()) continue;
    // Created just before copy(), so any log from copying shows as a call.
    MonitorRecorder copying;
    const APMEventRef copy = c.event->copy();
    EXPECT_TRUE(copying.calls().empty());
    // Compared before the assert because storedFieldsText handles a null copy.
    EXPECT_EQ(storedFieldsText(copy), storedFieldsText(c.event));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->isConversion(), c.event->isConversion());
    fd::Bytes own, copied;
    c.event->appendEncodedProtoEventWithoutName(own);
    copy->appendEncodedProtoEventWithoutName(copied);
    // Nameless encodings of the event and its copy must be byte-identical.
    EXPECT_EQ(own, copied);
  }
}

std::shared_ptr<wire::RIDUZEventParam> param(std::optional<std::string> name) {
  // Field 0 is the parameter's name; param(std::nullopt) leaves it unset.
  auto p = wire::RIDUZEventParam::make();
  if (name) wire::NANOSetString(p.get(), 0, *name);
  return p;
}

TEST_F(AnalyticsEventTest, MessagesWithoutOriginOrWithBadParameters) {
  auto message = wire::RIDUZEvent::make();
  wire::NANOSetString(message.get(), 1, "ev");
  // 5000 ms in field 2, read back below as timestamp 5 s.
  wire::NANOSetInt64(message.get(), 2, 5000);
  auto origin = param("_o");
  wire::NANOSetString(origin.get(), 1, "app");
  // "empty" has a name but no value field; the nameless one has a value but no name.
  auto typeless = param("empty");
  auto nameless = param(std::nullopt);
  wire::NANOSetInt64(nameless.get(), 2, 1);
  auto kept = param("n");
  wire::NANOSetInt64(kept.get(), 2, 4);

  wire::NANOSetArray(message.get(), 0, fd::Array{fd::Value::object(kept)});
  // Without an "_o" parameter, initWithEventProto returns null even though "n" is valid.
  EXPECT_FALSE(APMEvent::initWithEventProto(message.get())) << "no origin";

  MonitorRecorder recorder;
  wire::NANOSetArray(message.get(), 0,
                     fd::Array{fd::Value::object(origin), fd::Value::object(typeless), fd::Value::object(nameless),
                               fd::Value::object(kept)});
  // The unnamed and untyped parameters are dropped, each with a log, and the event is still made.
  const APMEventRef event = APMEvent::initWithEventProto(message.get());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->timestamp(), 5);
  // "_o" ends up last although it came first in the message's array.
  EXPECT_EQ(event->parameters().keys(), (std::vector<std::string>{"n", "_o"}));
  EXPECT_EQ(recorder.codes(), (std::vector<std::int64_t>{15002, 15000}));

  auto numericOrigin = param("_o");
  wire::NANOSetInt64(numericOrigin.get(), 2, 1);
  wire::NANOSetArray(message.get(), 0, fd::Array{fd::Value::object(numericOrigin)});
  recorder.clear();
  // An "_o" holding an integer is refused with code 15001, as is a null message.
  EXPECT_FALSE(APMEvent::initWithEventProto(message.get()));
  EXPECT_EQ(recorder.codes(), std::vector<std::int64_t>{15001});
  EXPECT_FALSE(APMEvent::initWithEventProto(nullptr));

  const std::uint8_t garbage[] = {0xff, 0xff, 0xff};
  // Bytes that do not parse give no message rather than a partial one.
  EXPECT_FALSE(wire::RIDUZEvent::initWithBuffer(garbage));
}

TEST_F(AnalyticsEventTest, CopiesAreNonPublicWithTheGivenChanges) {
  // A public event with previous time 1.
  const APMEventRef event = APMEvent::initWithOrigin("app", true, "ev", 5, 1, {{"a", 1}});
  const APMEventRef later = event->copyWithPreviousTimestamp(3);
  // copyWithPreviousTimestamp changes only the previous time.
  EXPECT_EQ(later->previousTimestamp(), 3);
  EXPECT_EQ(later->timestamp(), 5);
  // The replacement parameters may hold the internal "_x" although the source event is public, and
  // "a" is not carried over.
  const APMEventRef internal = event->copyWithParameters({{"_x", 2}});
  ASSERT_TRUE(internal);
  EXPECT_EQ(intEntry(internal->parameters(), "_x"), 2);
  EXPECT_FALSE(internal->parameters().contains("a"));
  const APMEventRef same = event->copy();
  // copy() returns a new object, not the same pointer.
  EXPECT_NE(same, event);
  EXPECT_EQ(same->parameters().keys(), event->parameters().keys());
}

}  // namespace
