// The sampled monitoring entry: the reservoir of one, its stored form and its
// dispatch parameter.
#include <deque>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "analytics/monitor/sampled_data.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"

namespace {

namespace fd = platform::foundation;
using analytics::APMMonitoringSampledData;
using platform::testing::ManualClock;

class AnalyticsSampledDataTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_ = ManualClock::install(); }
  void TearDown() override { platform::testing::reset(); }
  double now() const { return clock_->now_since_1970(); }

  std::shared_ptr<ManualClock> clock_;
};

std::string keptKey(const APMMonitoringSampledData& data) { return *(*data.sampledData())[2].string(); }

// The injected draw gets the current population as its upper bound, and the entry takes the new
// key only when the draw is 0. This gives each of n messages a 1-in-n chance of being the one
// kept.
TEST_F(AnalyticsSampledDataTest, ScriptedDrawsReplaceTheKeyOnlyOnZero) {
  struct Case {
    std::vector<std::uint64_t> draws;  // for the second and third message
    const char* kept;
  };
  // Tracing {0, 1}: the draw for k2 is 0, so k2 replaces k1, and the draw for k3 is 1, so k2
  // stays. {1, 2} keeps k1 because 2 is not zero, even though it is not below the bound.
  const Case cases[] = {{{1, 1}, "k1"}, {{0, 1}, "k2"}, {{1, 0}, "k3"}, {{0, 0}, "k3"}, {{1, 2}, "k1"}};
  for (const auto& c : cases) {
    // The draws are consumed front-first, one per message after the first. The first message is
    // stored without a draw, which is why uppers ends up with only two values.
    std::deque<std::uint64_t> draws(c.draws.begin(), c.draws.end());
    std::vector<std::uint64_t> uppers;
    // An empty fd::Value as stored state starts the data with no entry.
    APMMonitoringSampledData data(fd::Value(), [&](std::uint64_t upper) {
      uppers.push_back(upper);
      std::uint64_t d = draws.front();
      draws.pop_front();
      return d;
    });
    // Taken before the clock moves, so the expectation on element 3 shows that replacing the key
    // keeps the first message's date.
    const double first = now();
    data.insertOrUpdateSampledDataWithKey("k1", "c1");
    clock_->advance(std::chrono::seconds(5));
    data.insertOrUpdateSampledDataWithKey("k2", "c2");
    data.insertOrUpdateSampledDataWithKey("k3", "");
    EXPECT_EQ(uppers, (std::vector<std::uint64_t>{2, 3}));
    auto entry = data.sampledData();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(APMMonitoringSampledData::isValidUserDefaultsArrayEntry(fd::Value(*entry)));
    EXPECT_EQ(keptKey(data), c.kept);
    // The context travels with its key; the population counts every message; the first time stays.
    const std::string context = std::string(c.kept) == "k3" ? "" : std::string("c") + (c.kept + 1);
    EXPECT_EQ((*entry)[0], fd::Value(context));
    EXPECT_EQ((*entry)[1], fd::Value(3));
    EXPECT_EQ((*entry)[3], fd::Value(fd::Date{first}));
  }
}

// With the default random draw, every key of three should be kept in about a third of the runs.
// The integer bounds come to 870 and 1140 of 3000.
TEST_F(AnalyticsSampledDataTest, DefaultDrawKeepsEachOfThreeAboutAThird) {
  std::map<std::string, int> kept;
  const int runs = 3000;
  for (int i = 0; i < runs; ++i) {
    APMMonitoringSampledData data;
    for (const char* key : {"a", "b", "c"}) data.insertOrUpdateSampledDataWithKey(key, "");
    ++kept[keptKey(data)];
  }
  // Each share is binomial(3000, 1/3): 29-38 % lies beyond six standard deviations.
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_GE(kept[key], runs * 29 / 100) << key;
    EXPECT_LE(kept[key], runs * 38 / 100) << key;
  }
}

TEST_F(AnalyticsSampledDataTest, DispatchAfterAWholePeriod) {
  const double period = 3600;
  // A draw that is never 0 keeps the first key, so the dispatched text can be predicted.
  APMMonitoringSampledData data(fd::Value(), [](std::uint64_t) { return std::uint64_t{1}; });
  // Nothing has been sampled yet and the last sample time is 0, so there is nothing to send.
  EXPECT_EQ(data.monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
  data.insertOrUpdateSampledDataWithKey("1E_50300:disk full", "-,42");
  data.insertOrUpdateSampledDataWithKey("1W_50300:other", "");
  data.insertOrUpdateSampledDataWithKey("1W_50300:other", "");

  // A young entry gives nothing and stays.
  clock_->advance(std::chrono::seconds(3600));
  // After exactly 3600 s the entry's age equals the period, which is not yet past it. A
  // last-sample time ten periods back does not force a dispatch while an entry exists.
  EXPECT_EQ(data.monitoringDataForDispatchWithSamplePeriod(period, now() - 10 * period), std::nullopt);
  EXPECT_TRUE(data.sampledData());

  // The age is now 3601 s, past the period, so the entry is sent as "population:key:context" and
  // then cleared.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(data.monitoringDataForDispatchWithSamplePeriod(period, 0), "3:1E_50300:disk full:-,42");
  EXPECT_FALSE(data.sampledData());

  // Without an entry: "0:" only when the last sample lies more than a period away.
  struct Case {
    double last;
    std::optional<std::string> result;
  };
  // A last time of 0 or below counts as no previous sample. The distance is taken in both
  // directions: a time one second more than a period in the future also yields "0:". A time
  // exactly one period back does not.
  const Case cases[] = {{0, std::nullopt},
                        {-5, std::nullopt},
                        {now() - period, std::nullopt},
                        {now() - period - 1, "0:"},
                        {now() + period + 1, "0:"}};
  for (const auto& c : cases) EXPECT_EQ(data.monitoringDataForDispatchWithSamplePeriod(period, c.last), c.result) << c.last;

  // A new entry after the clear starts the population again at 1. Its empty context drops the
  // trailing colon.
  data.insertOrUpdateSampledDataWithKey("1E_50300:no context", "");
  clock_->advance(std::chrono::seconds(3601));
  EXPECT_EQ(data.monitoringDataForDispatchWithSamplePeriod(period, 0), "1:1E_50300:no context");
}

// A stored entry is accepted only as exactly four elements, in this order: a string, a number
// (integer or double), a string and a date. Each invalid case breaks one of these rules.
TEST_F(AnalyticsSampledDataTest, StoredEntriesAreCheckedOnLoad) {
  const fd::Date when{now() - 10};
  const fd::Array valid{fd::Value("ctx"), fd::Value(4), fd::Value("1E_50300:m"), fd::Value(when)};
  struct Case {
    fd::Value stored;
    bool valid;
  };
  const Case cases[] = {
      {fd::Value(valid), true},
      {fd::Value(fd::Array{fd::Value("ctx"), fd::Value(4.0), fd::Value("k"), fd::Value(when)}), true},
      {fd::Value(), false},
      {fd::Value("not an array"), false},
      {fd::Value(fd::Array{fd::Value("ctx"), fd::Value(4), fd::Value("k")}), false},
      {fd::Value(fd::Array{fd::Value("ctx"), fd::Value(4), fd::Value("k"), fd::Value(when), fd::Value(1)}), false},
      {fd::Value(fd::Array{fd::Value("ctx"), fd::Value("4"), fd::Value("k"), fd::Value(when)}), false},
      {fd::Value(fd::Array{fd::Value(1), fd::Value(4), fd::Value("k"), fd::Value(when)}), false},
      {fd::Value(fd::Array{fd::Value("ctx"), fd::Value(4), fd::Value("k"), fd::Value(when.since_1970)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fd::describe(c.stored));
    EXPECT_EQ(APMMonitoringSampledData::isValidUserDefaultsArrayEntry(c.stored), c.valid);
    // Loading goes through the same check, so a malformed value gives data with no entry.
    APMMonitoringSampledData data(c.stored);
    EXPECT_EQ(data.sampledData().has_value(), c.valid);
    // A malformed entry loads as empty data: nothing to dispatch.
    EXPECT_EQ(data.monitoringDataForDispatchWithSamplePeriod(1, 0).has_value(), c.valid);
  }
}

TEST_F(AnalyticsSampledDataTest, EntryFormsAndSaturatedPopulation) {
  // The URL parameter is "count:key:context", with ":context" left out when the context is empty.
  EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("k", 3, "c"), "3:k:c");
  EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("k", 3, ""), "3:k");
  // Building an entry needs all four parts; leaving out any one of them gives no entry.
  EXPECT_FALSE(APMMonitoringSampledData::sampledDataEntryWithKey(std::nullopt, fd::Date{1}, "c", 1));
  EXPECT_FALSE(APMMonitoringSampledData::sampledDataEntryWithKey("k", std::nullopt, "c", 1));
  EXPECT_FALSE(APMMonitoringSampledData::sampledDataEntryWithKey("k", fd::Date{1}, std::nullopt, 1));
  EXPECT_FALSE(APMMonitoringSampledData::sampledDataEntryWithKey("k", fd::Date{1}, "c", std::nullopt));
  EXPECT_EQ(APMMonitoringSampledData::sampledDataEntryWithKey("k", fd::Date{1}, "c", 2),
            (fd::Array{fd::Value("c"), fd::Value(2), fd::Value("k"), fd::Value(fd::Date{1})}));

  // A stored count at the top of the range stays there instead of overflowing.
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // The loaded entry's population is at the int64 maximum. The next message must leave it there
  // rather than wrap to a negative count.
  APMMonitoringSampledData data(fd::Value(fd::Array{fd::Value(""), fd::Value(top), fd::Value("k"), fd::Value(fd::Date{1})}));
  data.insertOrUpdateSampledDataWithKey("k2", "");
  EXPECT_EQ((*data.sampledData())[1], fd::Value(top));
}

}  // namespace
