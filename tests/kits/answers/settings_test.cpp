// Answers settings (defaults, number and string readings, malformed
// sections) and the sampling filter's hash and decision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kits/answers/events.h"
#include "kits/answers/settings.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
using fd::Dict;
using fd::Value;

// Bundles every numeric and flag reading so defaults and parsed values compare in one place.
struct AnswersSettingsNumbers {
  std::int64_t payload, pending;
  double flush;
  std::int64_t sampling;
  double timeout, low_power;
  bool forward, purchases;
};

AnswersSettingsNumbers answers_numbers(const ANSSettings& s) {
  return {s.maximumPayloadSize(), s.maxPendingSendFiles(), s.flushInterval(), s.samplingRate(),
          s.defaultUploadTimeout(), s.lowPowerUploadTimeout(), s.shouldForwardToDavidizeAnalytics(),
          s.shouldIncludePurchaseEventsInForwardedDavidizeEvents()};
}

// Defaults: payload 8000, 100 pending files, flush 0, sampling 1, time-outs 21600 and 3600 s,
// forwarding off, all collection on and the stock events URL.
void expect_answers_defaults(const ANSSettings& s, const std::string& label) {
  auto n = answers_numbers(s);
  EXPECT_EQ(n.payload, 8000) << label;
  EXPECT_EQ(n.pending, 100) << label;
  EXPECT_EQ(n.flush, 0) << label;
  EXPECT_EQ(n.sampling, 1) << label;
  EXPECT_EQ(n.timeout, 21600) << label;
  EXPECT_EQ(n.low_power, 3600) << label;
  EXPECT_FALSE(n.forward) << label;
  EXPECT_FALSE(n.purchases) << label;
  EXPECT_TRUE(s.shouldCollectAnalytics()) << label;
  EXPECT_TRUE(s.shouldCollectCustomEvents()) << label;
  EXPECT_TRUE(s.shouldCollectPredefinedEvents()) << label;
  EXPECT_EQ(s.answersURL().absolute_string(), "https://answers.example.net/spi/v2/events") << label;
}

TEST(KitsAnswersSettings, DefaultsWithoutSectionsOrWithMalformedOnes) {
  // Without a dictionary the settings are invalid yet still answer with defaults. An empty
  // dictionary is valid.
  ANSSettings none(std::nullopt);
  EXPECT_FALSE(none.valid());
  expect_answers_defaults(none, "no dictionary");
  ANSSettings empty(Dict{});
  EXPECT_TRUE(empty.valid());
  expect_answers_defaults(empty, "no sections");
  expect_answers_defaults(ANSSettings(Dict{{"features", Dict{}}}), "features without collect_analytics");
  // Sections that are not objects, and values of the wrong type, count as missing.
  expect_answers_defaults(ANSSettings(Dict{{"features", "off"}, {"analytics", fd::Array{Value(1)}}}), "scalar sections");
  expect_answers_defaults(ANSSettings(Dict{{"features", 0}, {"analytics", 5}}), "number sections");
  // Values of the wrong type inside well-formed sections are ignored one by one and fall back to
  // their defaults.
  expect_answers_defaults(
      ANSSettings(Dict{{"features", Dict{{"collect_analytics", Dict{}}}},
                       {"analytics", Dict{{"max_byte_size_per_file", fd::Array{}},
                                          {"sampling_rate", Dict{}},
                                          {"url", 7},
                                          {"forward_to_dozada_analytics", fd::Array{Value(true)}}}}}),
      "wrong-typed values");
}

TEST(KitsAnswersSettings, NumberAndStringReadings) {
  // 0 and false both read as false, and 1 reads as true. The integer reading truncates 7.9 to 7,
  // while double readings keep fractions such as 2.5 and 30.5.
  const Dict numbers{{"features", Dict{{"collect_analytics", false}}},
                     {"analytics", Dict{{"url", "http://127.0.0.1:9/spi/v2/events"},
                                        {"track_custom_events", 0},
                                        {"track_predefined_events", false},
                                        {"forward_to_dozada_analytics", true},
                                        {"include_purchase_events_in_forwarded_events", 1},
                                        {"max_byte_size_per_file", 1234},
                                        {"max_pending_send_file_count", 7.9},
                                        {"flush_interval_secs", 2.5},
                                        {"sampling_rate", 3},
                                        {"upload_timeout_secs", 60},
                                        {"low_power_upload_timeout_secs", 30.5}}}};
  ANSSettings n(numbers);
  auto got = answers_numbers(n);
  EXPECT_FALSE(n.shouldCollectAnalytics());
  EXPECT_FALSE(n.shouldCollectCustomEvents());
  EXPECT_FALSE(n.shouldCollectPredefinedEvents());
  EXPECT_TRUE(got.forward);
  EXPECT_TRUE(got.purchases);
  EXPECT_EQ(got.payload, 1234);
  EXPECT_EQ(got.pending, 7);
  EXPECT_EQ(got.flush, 2.5);
  EXPECT_EQ(got.sampling, 3);
  EXPECT_EQ(got.timeout, 60);
  EXPECT_EQ(got.low_power, 30.5);
  EXPECT_EQ(n.answersURL().absolute_string(), "http://127.0.0.1:9/spi/v2/events");

  // "NO" reads false and "YES" or "true" read true. " 12abc" skips the leading space and stops at
  // the letters, giving 12. "-4" stays negative and "2e2" gives 200. settingsDictionary returns
  // the input unchanged.
  const Dict strings{{"features", Dict{{"collect_analytics", "NO"}}},
                     {"analytics", Dict{{"forward_to_dozada_analytics", "YES"},
                                        {"include_purchase_events_in_forwarded_events", "true"},
                                        {"max_byte_size_per_file", "500"},
                                        {"max_pending_send_file_count", " 12abc"},
                                        {"flush_interval_secs", "1.25"},
                                        {"sampling_rate", "-4"},
                                        {"upload_timeout_secs", "abc"},
                                        {"low_power_upload_timeout_secs", "2e2"}}}};
  ANSSettings s(strings);
  got = answers_numbers(s);
  EXPECT_FALSE(s.shouldCollectAnalytics());
  EXPECT_TRUE(got.forward);
  EXPECT_TRUE(got.purchases);
  EXPECT_EQ(got.payload, 500);
  EXPECT_EQ(got.pending, 12);
  EXPECT_EQ(got.flush, 1.25);
  EXPECT_EQ(got.sampling, -4);
  EXPECT_EQ(got.timeout, 21600);   // "abc" reads as 0: no usable time-out
  EXPECT_EQ(got.low_power, 200);
  EXPECT_EQ(s.settingsDictionary(), strings);
}

// A time-out that has run out before a byte is sent, a flush interval that
// would fire without pause and an events URL the upload session cannot use
// count as missing; values just at the floors are kept.
TEST(KitsAnswersSettings, UnusableTimeoutsIntervalsAndURLsCountAsMissing) {
  struct Case {
    const char* name;
    Value value;
    double timeout;   // both time-outs read from `value`
    double flush;     // the flush interval read from `value`
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Anything below 1 s, including tiny positives, negatives, NaN, infinity, "0" and "nan", falls
  // back to 21600/3600 for the time-outs and 0 for flush. Exactly 1 is kept for all three.
  const Case cases[] = {
      {"0", Value(0), 21600, 0},
      {"-1", Value(-1), 21600, 0},
      {"NaN", Value(nan), 21600, 0},
      {"1e-9", Value(1e-9), 21600, 0},
      {"1e-6", Value(1e-6), 21600, 0},
      {"infinity", Value(inf), 21600, 0},
      {"\"0\"", Value("0"), 21600, 0},
      {"\"nan\"", Value("nan"), 21600, 0},
      {"0.999", Value(0.999), 21600, 0},
      {"1 (the floor)", Value(1), 1, 1},
      {"45", Value(45), 45, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANSSettings s(Dict{{"analytics", Dict{{"upload_timeout_secs", c.value},
                                          {"low_power_upload_timeout_secs", c.value},
                                          {"flush_interval_secs", c.value}}}});
    EXPECT_EQ(s.defaultUploadTimeout(), c.timeout);
    // The low-power time-out falls back to its own 3600 rather than to the default 21600.
    EXPECT_EQ(s.lowPowerUploadTimeout(), c.timeout == 21600 ? 3600 : c.timeout);
    EXPECT_EQ(s.flushInterval(), c.flush);
  }
  // A non-http(s) scheme, a missing scheme, a missing host or an empty string each fall back to
  // the stock URL.
  const char* unusable[] = {"ftp://answers.example.net/spi/v2/events", "file:///tmp/events", "mailto:a@b.c",
                            "answers.example.net/spi/v2/events", "https://", "", "data:,x"};
  for (const char* url : unusable) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ANSSettings(Dict{{"analytics", Dict{{"url", url}}}}).answersURL().absolute_string(),
              "https://answers.example.net/spi/v2/events");
  }
  // The scheme is matched case-insensitively, and the URL keeps its original spelling.
  EXPECT_EQ(ANSSettings(Dict{{"analytics", Dict{{"url", "HTTP://127.0.0.1:9/e"}}}}).answersURL().absolute_string(),
            "HTTP://127.0.0.1:9/e");
}

// Java's String hash h = 31·h + unit over UTF-16 code units, wrapping at 32 bits. For "abc":
// 97·961 + 98·31 + 99 = 96354. "é" is two UTF-8 bytes but one unit, 0xE9, so units are hashed, not
// bytes.
TEST(KitsAnswersSampling, JavaHashOverUTF16Units) {
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"", 0},
      {"abc", 96354},
      {"a", 97},
      // Wraps modulo 2^32: the classic value of this text is negative.
      {"polygenelubricants", INT32_MIN},
      // U+1F600 is the pair D83D DE00: 31 x 0xD83D + 0xDE00.
      {"\xF0\x9F\x98\x80", 31 * 0xD83D + 0xDE00},
      {"\xC3\xA9", 0xE9},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(ANSEventFilter::javaHashCodeForString(text), hash) << text;
}

TEST(KitsAnswersSampling, DiscardDecisionTable) {
  ANSEventFilter filter;
  const ANSLifecycleEvent launched("app_launched");
  const ANSLifecycleEvent installed("app_installed");
  const ANSCustomEvent custom("x", {});
  const ANSCrashEvent crashed(fd::Date{0}, 0);
  // "polygenelubricants" hashes to INT32_MIN = -2^31: a multiple of 2, not of 3.
  struct Case {
    const ANSEvent* event;
    std::optional<std::string> beta, install;
    std::int64_t factor;
    bool discard;
  };
  // A null event is discarded. Crash and launch events are sampled, beta testers and a missing
  // install id keep everything, and a factor of 1 or less keeps. Otherwise an event is discarded
  // when hash % factor is nonzero, sign included.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, "abc", 1, true},
      {&launched, std::nullopt, "abc", 5, true},            // 96354 % 5 = 4
      {&launched, std::nullopt, "abc", 2, false},           // 96354 % 2 = 0
      {&crashed, std::nullopt, "abc", 5, true},
      {&launched, "beta", "abc", 5, false},                  // beta testers keep everything
      {&installed, std::nullopt, "abc", 5, false},           // never sampled
      {&custom, std::nullopt, "abc", 5, false},
      {&launched, std::nullopt, std::nullopt, 5, false},
      {&launched, std::nullopt, "abc", 1, false},
      {&launched, std::nullopt, "abc", 0, false},
      {&launched, std::nullopt, "abc", -5, false},
      {&launched, std::nullopt, "polygenelubricants", 2, false},   // negative multiple keeps
      {&launched, std::nullopt, "polygenelubricants", 3, true},    // negative remainder discards
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(filter.shouldDiscardEvent(c.event, c.beta, c.install, c.factor), c.discard) << "case " << i;
  }
  // These eight lifecycle names are sampled; installs, predefined, custom and unknown names are
  // not.
  for (const char* name : {"app_launched", "app_terminated", "app_crashed", "app_memory_warning",
                           "app_entered_background", "app_entered_foreground", "app_became_inactive",
                           "app_became_active"}) {
    EXPECT_TRUE(filter.samplingEnabledForEventType(name)) << name;
  }
  for (const char* name : {"app_installed", "predefined", "custom", "unknown-notification"}) {
    EXPECT_FALSE(filter.samplingEnabledForEventType(name)) << name;
  }
}

}  // namespace
}  // namespace kits::test
