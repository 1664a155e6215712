// Bundling against a started engine and its real database file: group
// selection (hour, row gaps, caps, undecodable rows), blacklisting, numbering
// and the previous span, lifetime engagement, daily conversion limits and the
// roll-back of a failed attempt.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "analytics/audiences/audience.h"
#include "analytics/config/persisted_config.h"
#include "analytics/upload/sampling.h"
#include "tests/analytics/audiences/audience_support.h"
#include "tests/analytics/upload/bundling_support.h"

namespace {

namespace fd = platform::foundation;
using analytics_test::BundlingEngineTest;
using analytics_test::kBundlingTen;
using analytics_test::MonitorRecorder;

using GroupShape = std::vector<std::vector<std::string>>;

// Reduces queued bundles to each bundle's event names, in queue order, so a whole queue can be
// compared against a nested literal such as {{"a"}, {"b"}}.
GroupShape shapeOf(const std::vector<std::shared_ptr<wire::RIDUZMeasurementBundle>>& bundles) {
  GroupShape shape;
  for (const auto& bundle : bundles) shape.push_back(analytics_test::bundleEventNames(*bundle));
  return shape;
}

// Adds a reset between the cases of a table. clearQueue empties the queue, raw_events and
// raw_events_metadata over the second connection, so every case starts with empty stores on the
// same started engine. Other rows, such as app_metadata and user_attributes, are kept.
class AnalyticsBundlingTest : public BundlingEngineTest {
 public:
  // Between the cases of a table.
  void clearQueue() { sql().exec("DELETE FROM queue; DELETE FROM raw_events; DELETE FROM raw_events_metadata"); }
};

// Each case applies its settings, stores its rows, bundles until nothing more is made and compares
// the queue's shape. Empty raw tables afterwards show that every stored row and its metadata left
// the store, either in a bundle or dropped.
TEST_F(AnalyticsBundlingTest, GroupSelectionTable) {
  // 100 characters make the "big" event larger on its own than the batch size of 80 that its case
  // sets.
  const std::string longText(100, 'x');
  struct Case {
    const char* title;
    analytics_test::BundlingSettings settings;
    std::function<void(AnalyticsBundlingTest&)> fill;
    GroupShape expected;
    // Expected count of monitor code 23096; only the last case expects it once.
    std::int64_t undecodable = 0;
  };
  // t is 10:00:00 UTC, and start puts the clock two hours later, at t + 7200, so every stored
  // timestamp is earlier than the clock.
  const double t = kBundlingTen;
  const std::vector<Case> cases{
      {"one clock hour per bundle", {},
       [t](AnalyticsBundlingTest& test) {
         // One second apart, but in different clock hours: 10:59:59 and 11:00:00 give two
         // one-event bundles.
         test.store("a", t + 3599);  // 10:59:59
         test.store("b", t + 3600);  // 11:00:00
       },
       {{"a"}, {"b"}}},
      {"a row-ID gap ends the group", {},
       [t](AnalyticsBundlingTest& test) {
         test.store("a", t);
         // b's row ID is kept so that b can be deleted afterwards. That leaves a and c with
         // adjacent timestamps but a hole between their row IDs, and the expected shape shows the
         // hole splits them.
         const auto gap = test.store("b", t + 1);
         test.store("c", t + 2);
         // Deleted over the second connection after all three stores and before any bundling.
         test.sql().exec("DELETE FROM raw_events WHERE rowid = " + std::to_string(gap));
       },
       {{"a"}, {"c"}}},
      {"the event cap", {{"measurement.upload.max_events_per_bundle", "2"}},
       [t](AnalyticsBundlingTest& test) {
         // All five rows share one timestamp, so only the cap of 2 splits them: 5 events give
         // bundles of 2, 2 and 1.
         for (const char* name : {"a", "b", "c", "d", "e"}) test.store(name, t);
       },
       {{"a", "b"}, {"c", "d"}, {"e"}}},
      {"an oversized first event still goes, and the later ones after it", {{"measurement.upload.max_batch_size", "80"}},
       [t, longText](AnalyticsBundlingTest& test) {
         // "big" alone exceeds the size of 80, yet it is bundled by itself, and a and b still
         // follow in one bundle of their own.
         test.store("big", t, fd::Dict{{"text", fd::Value(longText)}});
         test.store("a", t + 1);
         test.store("b", t + 2);
       },
       {{"big"}, {"a", "b"}}},
      {"a zero batch size bundles one event at a time", {{"measurement.upload.max_batch_size", "0"}},
       [t](AnalyticsBundlingTest& test) {
         // With a size of 0 every event is over the limit, so each one is treated like an
         // oversized first event: three bundles of one.
         for (const char* name : {"a", "b", "c"}) test.store(name, t);
       },
       {{"a"}, {"b"}, {"c"}}},
      {"an undecodable row leaves with its group", {},
       [t](AnalyticsBundlingTest& test) {
         test.store("a", t);
         // Copies a's timestamp and metadata fingerprint, so the junk row falls into a's group
         // between a and b. Its data blob does not decode, so it is dropped and counted once,
         // while a and b still share a bundle.
         test.sql().exec(
             "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
             "SELECT 'junk', timestamp, metadata_fingerprint, X'FFFFFFFF', 0 FROM raw_events ORDER BY rowid LIMIT 1");
         test.store("b", t + 1);
       },
       {{"a", "b"}}, 1},
  };
  // One engine serves every case; clearQueue at the end of each case resets the stores.
  start(kBundlingTen + 7200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Applied per case. A case without settings sends an empty settings list.
    configure(c.settings, {});
    c.fill(*this);
    MonitorRecorder monitor;
    // bundleAll stops at the first call that makes nothing, or after 20 calls. The largest case
    // here needs three.
    bundleAll();
    EXPECT_EQ(shapeOf(queued()), c.expected);
    EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events"), "0");
    EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events_metadata"), "0");
    EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23096), c.undecodable);
    clearQueue();
  }
}

// Each case leaves a first hour whose rows give nothing to send, plus a "keep" row an hour later.
// The first call makes no bundle but still removes the empty group. The second call then bundles
// "keep".
TEST_F(AnalyticsBundlingTest, GroupsWithNothingToSendAreDeletedAndNeverBlockLaterOnes) {
  struct Case {
    const char* title;
    std::function<void(AnalyticsBundlingTest&)> fill;
    std::int64_t code;
  };
  const std::vector<Case> cases{
      {"all blacklisted",
       [](AnalyticsBundlingTest& test) {
         test.store("spam", kBundlingTen);
         test.store("spam", kBundlingTen + 1);
       },
       23100},
      {"none decodable",
       [](AnalyticsBundlingTest& test) {
         test.store("spam", kBundlingTen);
         test.sql().exec("UPDATE raw_events SET data = X'FFFFFFFF'");
       },
       23096},
  };
  // "spam" is blacklisted by the configuration. The second case turns its spam row's data
  // undecodable, so that row is dropped through the decoding path instead and counted under a
  // different code.
  start(kBundlingTen + 7200, {}, {{.name = "spam", .blacklisted = true}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    c.fill(*this);
    store("keep", kBundlingTen + 3600);  // the next hour: a group of its own
    setSuspendedUploadTimestamp(42);
    MonitorRecorder monitor;
    EXPECT_FALSE(bundle());
    EXPECT_TRUE(queued().empty());
    // Checked with GE rather than EQ, so the number of reports per dropped row is not pinned down.
    EXPECT_GE(analytics_test::codeCount(monitor.codes(), c.code), 1);
    EXPECT_EQ(suspendedUploadTimestamp(), 42);  // no bundle, no resumption
    // Only "keep" is left, so the empty group's rows were deleted even though the call returned
    // false.
    EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events"), "1");
    // The later group goes on the next call.
    EXPECT_TRUE(bundle());
    EXPECT_EQ(shapeOf(queued()), (GroupShape{{"keep"}}));
    EXPECT_EQ(suspendedUploadTimestamp(), 0);
    // Zero here shows the dropped group's metadata row went as well, not only its events.
    EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events_metadata"), "0");
    clearQueue();
  }
}

// The version 17 given to start's configuration is read back from the first bundle at index 34.
TEST_F(AnalyticsBundlingTest, BundlesAreNumberedAndCarryThePreviousSpan) {
  start(kBundlingTen + 7200, {}, {}, 17);
  // 10:00 and 10:30:00.250 share the first hour; 11:15 falls in the next one.
  store("level", kBundlingTen);             // 10:00
  store("level", kBundlingTen + 1800.25);   // 10:30:00.250
  store("level", kBundlingTen + 4500);      // 11:15
  std::int32_t indexBefore = 0;
  // Read before bundling, so the checks are relative: the first bundle gets indexBefore + 1 and
  // the second gets indexBefore + 2.
  worker([&] { indexBefore = engine_->database()->queryAppMetadata(nullptr)->lastBundleIndex(); });
  MonitorRecorder monitor;
  // Two clock hours give exactly two bundles; bundleAll's third call returns false.
  ASSERT_EQ(bundleAll(), 2);
  EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23116), 2);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  const auto& first = *bundles[0];
  const auto& second = *bundles[1];
  // kBundlingTen in milliseconds: 1599991200 × 1000.
  const std::int64_t ten = 1599991200000;

  // Indexes 4 and 5 hold the first and last event times in milliseconds: 1800.25 s past ten is ten
  // + 1800250.
  EXPECT_EQ(wire::NANOGetInt64(&first, 4), ten);
  EXPECT_EQ(wire::NANOGetInt64(&first, 5), ten + 1800250);
  EXPECT_FALSE(wire::NANOHasField(&first, 6));  // tag 26
  EXPECT_FALSE(wire::NANOHasField(&first, 7));
  EXPECT_EQ(wire::NANOGetInt32(&first, 24), indexBefore + 1);  // tag 23
  // The configuration version passed to start.
  EXPECT_EQ(wire::NANOGetInt64(&first, 34), 17);               // tag 35
  // Index 14 must be a non-empty string.
  EXPECT_FALSE(wire::NANOGetString(&first, 14).value_or("").empty());
  EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23114), 0);  // the metadata had one

  EXPECT_EQ(wire::NANOGetInt64(&second, 6), ten);
  EXPECT_EQ(wire::NANOGetInt64(&second, 7), ten + 1800250);
  EXPECT_EQ(wire::NANOGetInt32(&second, 24), indexBefore + 2);

  // The aggregates give each event its predecessor's time.
  const auto firstEvents = analytics_test::bundleEvents(first);
  ASSERT_EQ(firstEvents.size(), 2u);
  // The first "level" event has no predecessor, so index 3 is absent. The second gets the first's
  // time, ten. The third, in the second bundle, gets the second's time, ten + 1800250.
  EXPECT_FALSE(wire::NANOHasField(firstEvents[0].get(), 3));
  EXPECT_EQ(wire::NANOGetInt64(firstEvents[1].get(), 3), ten);
  const auto secondEvents = analytics_test::bundleEvents(second);
  ASSERT_EQ(secondEvents.size(), 1u);
  EXPECT_EQ(wire::NANOGetInt64(secondEvents[0].get(), 3), ten + 1800250);
  worker([&] {
    const auto aggregates = engine_->database()->eventAggregatesWithName("level", nullptr);
    ASSERT_TRUE(aggregates);
    // The aggregates count all three events, and their last fire time is 11:15, the last event's
    // time.
    EXPECT_EQ(aggregates->lifetimeCount(), 3);
    EXPECT_EQ(aggregates->lastFireTimestamp(), kBundlingTen + 4500);
    const auto metadata = engine_->database()->queryAppMetadata(nullptr);
    // Start and end are both 11:15 because the last bundle held only that one event.
    EXPECT_EQ(metadata->lastBundleStartTimestamp(), kBundlingTen + 4500);
    EXPECT_EQ(metadata->lastBundleEndTimestamp(), kBundlingTen + 4500);
  });
}

// Engagement 1000 + 2500 = 3500. Added to a stored 10000 this gives 13500; with nothing stored it
// gives 3500.
TEST_F(AnalyticsBundlingTest, EngagementTimeAddsUpInLifetimeEngagement) {
  struct Case {
    const char* title;
    std::optional<std::int64_t> stored;
    std::int64_t expected;
  };
  const std::vector<Case> cases{{"added to the stored value", 10000, 13500}, {"none stored yet", std::nullopt, 3500}};
  start(kBundlingTen + 7200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Removed over the second connection, so the second case starts with no stored value.
    sql().exec("DELETE FROM user_attributes WHERE name = '_lte'");
    if (c.stored) {
      worker([&] {
        const auto attribute =
            analytics::APMUserAttribute::initWithOrigin("auto", "_lte", analytics::APMValue::initWithInt64(*c.stored), kBundlingTen);
        ASSERT_TRUE(engine_->setUserPropertyInDatabaseOnWorkerQueue(attribute));
      });
    }
    // Engagement events are stored with the "auto" origin and an _et parameter, as in the fault
    // tests.
    store("_e", kBundlingTen, analytics_test::intParameters({{"_et", 1000}}), "auto");
    store("_e", kBundlingTen + 1, analytics_test::intParameters({{"_et", 2500}}), "auto");
    ASSERT_TRUE(bundle());
    worker([&] {
      const auto attribute = engine_->database()->userAttributeWithName("_lte", nullptr);
      ASSERT_TRUE(attribute);
      EXPECT_EQ(attribute->value()->int64Value(), c.expected);
    });
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    const auto attributes =
        wire::NANOGetArray(bundles[0].get(), 2, &wire::RIDUZUserAttribute::type()).value_or(fd::Array{});
    int found = 0;
    for (const auto& item : attributes) {
      const auto attribute = item.object<wire::RIDUZUserAttribute>();
      // Skips every attribute that is not _lte; exactly one _lte must be found.
      if (!attribute || wire::NANOGetString(attribute.get(), 1) != "_lte") continue;
      ++found;
      EXPECT_EQ(wire::NANOGetInt64(attribute.get(), 3), c.expected);
      // Index 0 must equal the clock at bundling, (kBundlingTen + 7200) × 1000, not kBundlingTen,
      // the time at which the attribute was set.
      EXPECT_EQ(wire::NANOGetInt64(attribute.get(), 0), static_cast<std::int64_t>((kBundlingTen + 7200) * 1000));
    }
    EXPECT_EQ(found, 1);
    clearQueue();
  }
}

TEST_F(AnalyticsBundlingTest, ConversionsPastTheDailyLimitLoseTheirMarkButAreBundled) {
  // Starts at ten itself; the helper on the next line then moves the clock away from it.
  start(kBundlingTen, {}, {{.name = "level_up", .conversion = true}});
  // Put the clock where the install's midnight offset decides the day: the
  // counts below belong to today only under that rule.
  const auto found = setClockWhereTheMidnightOffsetDecidesTheDay();
  // Skipped when the offset is under a second, because no such moment exists.
  if (!found) GTEST_SKIP() << "the install drew a zero midnight offset";
  const std::int32_t today = *found;
  const double now = clock_->now_since_1970();
  ASSERT_EQ(today, static_cast<std::int32_t>(std::floor(kBundlingTen / 86400.0)) - 1);
  worker([&] {
    // Today's counts are set with 499 as the second argument. The expectations below then show the
    // count stopping at 500, so only the first of the three events keeps its conversion mark.
    analytics::APMDailyCounts counts(today, 499, 0, 0, 0, 0);
    ASSERT_TRUE(engine_->database()->updateDailyCounts(counts, nullptr));
  });
  // The start of the current clock hour, so the three events form one group.
  const double hour = std::floor(now / 3600) * 3600;
  for (int i = 0; i < 3; ++i) store("level_up", hour + i);
  MonitorRecorder monitor;
  ASSERT_TRUE(bundle());
  // Reported twice, once for each of the two events that lost their mark.
  EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23102), 2);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto events = analytics_test::bundleEvents(*bundles[0]);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(analytics_test::eventInt(*events[0], "_c"), 1);
  EXPECT_EQ(analytics_test::eventInt(*events[0], "_r"), 1);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(analytics_test::eventInt(*events[i], "_c"), std::nullopt) << i;
    // The two later events lose _c and carry an _err parameter of 10.
    EXPECT_EQ(analytics_test::eventInt(*events[i], "_err"), 10) << i;
  }
  worker([&] {
    const auto counts = engine_->database()->dailyCounts(nullptr);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->day(), today);
    EXPECT_EQ(counts->conversionsCount(), 500);
    EXPECT_EQ(counts->realtimeCount(), 1);
  });
}

TEST_F(AnalyticsBundlingTest, RealtimeEventsPastTheDailyLimitAreBundledWithoutTheirMark) {
  start(kBundlingTen, {}, {{.name = "level_up", .conversion = true}});
  const auto found = setClockWhereTheMidnightOffsetDecidesTheDay();
  if (!found) GTEST_SKIP() << "the install drew a zero midnight offset";
  const std::int32_t today = *found;
  const double now = clock_->now_since_1970();
  worker([&] {
    // Ten real-time events today: the default daily limit.
    analytics::APMDailyCounts counts(today, 0, 0, 0, 0, 10);
    ASSERT_TRUE(engine_->database()->updateDailyCounts(counts, nullptr));
  });
  // At the start of the current hour, so the one event is bundled on this call.
  store("level_up", std::floor(now / 3600) * 3600);
  MonitorRecorder monitor;
  ASSERT_TRUE(bundle());
  EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23104), 1);
  EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23103), 0);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto events = analytics_test::bundleEvents(*bundles[0]);
  ASSERT_EQ(events.size(), 1u);
  // The event keeps _c but loses _r. The real-time count stays at 10, and conversions go from 0 to
  // 1.
  EXPECT_EQ(analytics_test::eventInt(*events[0], "_c"), 1);
  EXPECT_EQ(analytics_test::eventInt(*events[0], "_r"), std::nullopt);
  worker([&] {
    const auto counts = engine_->database()->dailyCounts(nullptr);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->realtimeCount(), 10);
    EXPECT_EQ(counts->conversionsCount(), 1);
  });
}

TEST_F(AnalyticsBundlingTest, AFailedAttemptChangesNothing) {
  start(kBundlingTen + 7200, {}, {{.name = "level_up", .conversion = true}});
  store("level_up", kBundlingTen);
  store("_e", kBundlingTen + 1, analytics_test::intParameters({{"_et", 1000}}), "auto");
  // A single row of table counts and app_metadata columns. Equal snapshots mean that the counts,
  // the bundle index, the end timestamp and both daily counters are unchanged.
  const auto snapshot = [&] {
    return sql().rows(
        "SELECT (SELECT COUNT(*) FROM raw_events), (SELECT COUNT(*) FROM raw_events_metadata), "
        "(SELECT COUNT(*) FROM queue), (SELECT COUNT(*) FROM events), (SELECT COUNT(*) FROM user_attributes), "
        "last_bundle_index, last_bundle_end_timestamp, daily_conversions_count, "
        "daily_real_time_conversion_events_count FROM app_metadata");
  };
  const auto before = snapshot();
  // Created on the shared database file, so it also aborts the engine's own inserts into queue.
  // That forces the attempt to fail after its earlier steps have run.
  sql().exec("CREATE TRIGGER bundling_fault BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'injected'); END");
  setSuspendedUploadTimestamp(42);
  MonitorRecorder monitor;
  EXPECT_FALSE(bundle());
  EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23115), 1);
  // Nothing from the failed attempt remains, including the conversion and engagement updates it
  // would have made.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(suspendedUploadTimestamp(), 42);

  // With the trigger gone, the same two events bundle together, and the stored state moves on.
  sql().exec("DROP TRIGGER bundling_fault");
  EXPECT_TRUE(bundle());
  EXPECT_EQ(shapeOf(queued()), (GroupShape{{"level_up", "_e"}}));
  EXPECT_NE(snapshot(), before);
}

// Audience 7 holds one filter: level_up with a count greater than 2. Three level_up events satisfy
// it by the first bundle.
TEST_F(AnalyticsBundlingTest, AudienceResultsTravelWithTheBundles) {
  namespace at = analytics_audience_test;
  namespace af = analytics::audience_fields;
  start(kBundlingTen + 7200);
  bool stored = false;
  worker([&] {
    const auto levelUps = at::eventFilter(
        {.id = 0, .name = "level_up", .count = at::numberFilter(af::kComparisonGreaterThan, "2")});
    stored = engine_->audience()->updateAudiences({at::audience(7, {levelUps})});
  });
  ASSERT_TRUE(stored);
  // Returns the leaf result only when index 28 holds exactly one. Otherwise it returns null, so
  // the ASSERT_TRUE after it fails.
  const auto leafOf = [](const wire::RIDUZMeasurementBundle& bundle) {
    const auto results =
        wire::NANOGetArray(&bundle, 28, &wire::RIDUZAudienceLeafFilterResult::type()).value_or(fd::Array{});
    return results.size() == 1 ? results[0].object<wire::RIDUZAudienceLeafFilterResult>() : nullptr;
  };
  // A missing result message gives an empty array instead of a null dereference.
  const auto bitsOf = [](const std::shared_ptr<wire::RIDUZResultData>& data) {
    return data ? wire::NANOGetArray(data.get(), af::kResultResults, nullptr).value_or(fd::Array{}) : fd::Array{};
  };

  for (int i = 0; i < 3; ++i) store("level_up", kBundlingTen + i);
  ASSERT_TRUE(bundle());
  // An hour later, so this event forms a second bundle.
  store("level_up", kBundlingTen + 3600);
  ASSERT_TRUE(bundle());
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);

  const auto first = leafOf(*bundles[0]);  // tag 29
  ASSERT_TRUE(first);
  EXPECT_EQ(wire::NANOGetInt32(first.get(), af::kLeafAudienceID), 7);
  EXPECT_TRUE(wire::NANOGetBool(first.get(), af::kLeafNewAudience));
  const auto current = wire::NANOGetMessage<wire::RIDUZResultData>(first.get(), af::kLeafCurrentResults);
  // One entry of value 1: the bit of filter 0.
  EXPECT_EQ(bitsOf(current), (fd::Array{fd::Value(1)}));  // filter 0's bit

  const auto second = leafOf(*bundles[1]);
  ASSERT_TRUE(second);
  // In the second bundle the audience is no longer new and has no previous results, but its
  // current bit is unchanged.
  EXPECT_FALSE(wire::NANOGetBool(second.get(), af::kLeafNewAudience));
  EXPECT_FALSE(wire::NANOHasField(second.get(), af::kLeafPreviousResults));
  EXPECT_EQ(bitsOf(wire::NANOGetMessage<wire::RIDUZResultData>(second.get(), af::kLeafCurrentResults)),
            (fd::Array{fd::Value(1)}));
}

}  // namespace

namespace {

// Every parameter name of every event of a bundle, and its user attribute names.
std::vector<std::string> bundlingFormNames(const wire::RIDUZMeasurementBundle& bundle, std::int32_t index,
                                           const wire::MessageDescriptor* type) {
  // Index 2 is read as user attributes, whose names sit at index 1. Any other index is read as
  // events, and their parameter names at index 0 are flattened into one list. The callers pass
  // only 1 and 2.
  std::vector<std::string> names;
  for (const auto& item : wire::NANOGetArray(&bundle, index, type).value_or(fd::Array{})) {
    if (index == 2) {
      names.push_back(wire::NANOGetString(item.object<wire::RIDUZUserAttribute>().get(), 1).value_or(""));
      continue;
    }
    const auto event = item.object<wire::RIDUZEvent>();
    for (const auto& param : wire::NANOGetArray(event.get(), 0, &wire::RIDUZEventParam::type()).value_or(fd::Array{})) {
      names.push_back(wire::NANOGetString(param.object<wire::RIDUZEventParam>().get(), 0).value_or(""));
    }
  }
  return names;
}

// Bundles are written from their parts without a message of the whole; what
// lands in the queue is still exactly what the message classes encode: each
// row decoded and encoded again gives its own bytes back.
TEST_F(AnalyticsBundlingTest, QueuedBundlesAreInTheMessageClassesOwnForm) {
  namespace at = analytics_audience_test;
  namespace af = analytics::audience_fields;
  // purchase is a conversion and level has a sampling rate of 10, so both the conversion and
  // sampling paths run.
  const std::vector<analytics_test::BundlingEventConfig> events{{.name = "purchase", .conversion = true},
                                                                {.name = "level", .rate = 10}};
  start(kBundlingTen + 7200, {}, events);
  worker([&] {
    const auto levelUps = at::eventFilter(
        {.id = 0, .name = "level_up", .count = at::numberFilter(af::kComparisonGreaterThan, "1")});
    ASSERT_TRUE(engine_->audience()->updateAudiences({at::audience(7, {levelUps})}));
    // _lte and tier are set one minute before ten, so the bundles carry both an integer and a
    // string attribute.
    for (const auto& [name, value] : {std::pair<const char*, analytics::APMValueRef>{
                                          "_lte", analytics::APMValue::initWithInt64(10000)},
                                      {"tier", analytics::APMValue::initWithString(fd::Value("gold"))}}) {
      const auto attribute = analytics::APMUserAttribute::initWithOrigin("auto", name, value, kBundlingTen - 60);
      ASSERT_TRUE(engine_->setUserPropertyInDatabaseOnWorkerQueue(attribute));
    }
  });
  int roll = 1;  // lost, won, lost, ...: the first of the day is kept as exempt
  // roll is captured by reference and increments on each draw, so the source returns 1, 0, 1, 0,
  // and so on, continuing across both passes.
  analytics::APMSetSamplingRandomSource([&roll](std::uint32_t) { return static_cast<std::uint32_t>(roll++ % 2); });

  for (const bool sampling : {false, true}) {
    SCOPED_TRACE(sampling ? "sampling" : "no sampling");
    clearQueue();
    configure({{"measurement.event_sampling_enabled", sampling ? "1" : "0"}}, events);
    // The sampling pass runs one day later (86400 s), so the two passes fall on different days.
    const double t = kBundlingTen + (sampling ? 86400 : 0);
    for (int i = 0; i < 3; ++i) {
      store("level_up", t + i, fd::Dict{{"item", fd::Value("sku-" + std::to_string(i))}, {"n", fd::Value(i - 1)},
                                        {"price", fd::Value(2.5 * i)}, {"empty", fd::Value("")}});
    }
    store("purchase", t + 3, fd::Dict{{"value", fd::Value(9.99)}, {"currency", fd::Value("EUR")}});
    store("_e", t + 4, analytics_test::intParameters({{"_et", 1000}}), "auto");
    store("_e", t + 5, analytics_test::intParameters({{"_et", 2500}}), "auto");
    // Four sampled "level" events with _eid 20 to 23.
    for (int i = 0; i < 4; ++i) store("level", t + 6 + i, analytics_test::intParameters({{"_eid", 20 + i}}));
    // An hour later, so a second bundle is made, carrying the previous span and the audience's
    // next result.
    store("level_up", t + 3600);  // a second bundle: the previous span, the audience's next result
    EXPECT_EQ(bundleAll(), 2);

    std::vector<analytics::APMEncodedBundle> rows;
    worker([&] {
      // Reads the raw stored bytes. On failure the rows stay empty, and the size check below
      // fails.
      rows = engine_->database()->queryEncodedBundlesWithCountLimit(1000, 1 << 30, nullptr).value_or(rows);
    });
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
      const auto decoded = wire::RIDUZMeasurementBundle::initWithBuffer(row.bytes);
      ASSERT_TRUE(decoded);
      // Decoding and then encoding again must return the same bytes.
      EXPECT_EQ(decoded->protoBuffer(), row.bytes);
    }
    // The fixture reached what it is for.
    const auto first = wire::RIDUZMeasurementBundle::initWithBuffer(rows[0].bytes);
    const auto params = bundlingFormNames(*first, 1, &wire::RIDUZEvent::type());
    // _sr and _efs appear only in the sampling pass; _c appears in both because purchase is a
    // conversion.
    EXPECT_EQ(std::count(params.begin(), params.end(), "_sr") > 0, sampling);
    EXPECT_EQ(std::count(params.begin(), params.end(), "_efs") > 0, sampling);
    EXPECT_GT(std::count(params.begin(), params.end(), "_c"), 0);
    const auto attributes = bundlingFormNames(*first, 2, &wire::RIDUZUserAttribute::type());
    EXPECT_EQ(std::count(attributes.begin(), attributes.end(), "_lte"), 1);
    EXPECT_EQ(std::count(attributes.begin(), attributes.end(), "tier"), 1);
    EXPECT_FALSE(wire::NANOGetArray(first.get(), 28, &wire::RIDUZAudienceLeafFilterResult::type())
                     .value_or(fd::Array{})
                     .empty());
  }
  analytics::APMSetSamplingRandomSource(nullptr);
}

}  // namespace

namespace {

// One parameter of a hand-made stored event message.
struct BundlingStoredParam {
  // Optional, so that a parameter with no name can be written.
  std::optional<std::string> name;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::int64_t> integer = std::nullopt;
  std::optional<double> real = std::nullopt;
};

// A raw_events data blob as SQL: an event message without its name.
std::string bundlingStoredBlob(const std::vector<BundlingStoredParam>& params, double timestamp,
                               std::int64_t previousMillis = 0) {
  // The name at index 1 is left unset. The time goes at index 2 in milliseconds, and a previous
  // time goes at index 3 only when it is non-zero.
  auto event = wire::RIDUZEvent::make();
  wire::NANOSetInt64(event.get(), 2, analytics::APMMillisecondsFromSeconds(timestamp));
  if (previousMillis != 0) wire::NANOSetInt64(event.get(), 3, previousMillis);
  fd::Array items;
  for (const auto& p : params) {
    auto item = wire::RIDUZEventParam::make();
    if (p.name) wire::NANOSetString(item.get(), 0, *p.name);
    if (p.text) wire::NANOSetString(item.get(), 1, *p.text);
    if (p.integer) wire::NANOSetInt64(item.get(), 2, *p.integer);
    // A real value goes at index 4, the same index bundlingParamTexts reads.
    if (p.real) wire::NANOSetDouble(item.get(), 4, *p.real);
    items.push_back(fd::Value::object(item));
  }
  wire::NANOSetArray(event.get(), 0, std::move(items));
  // Each byte becomes two upper-case hex digits, so a byte of 0x3A gives "3A". The result is a
  // blob literal X'…' that can be pasted into SQL.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex = "X'";
  for (const std::uint8_t byte : event->protoBuffer().value_or(fd::Bytes())) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex + "'";
}

// An event message's parameters as "name=value" in order.
std::vector<std::string> bundlingParamTexts(const wire::RIDUZEvent& event) {
  std::vector<std::string> texts;
  for (const auto& item : wire::NANOGetArray(&event, 0, &wire::RIDUZEventParam::type()).value_or(fd::Array{})) {
    const auto param = item.object<wire::RIDUZEventParam>();
    // "name=" followed by every value present, in the order string, integer, real. A parameter
    // with no value gives just "name=".
    std::string text = wire::NANOGetString(param.get(), 0).value_or("") + "=";
    if (wire::NANOHasField(param.get(), 1)) text += wire::NANOGetString(param.get(), 1).value_or("");
    if (wire::NANOHasField(param.get(), 2)) text += std::to_string(wire::NANOGetInt64(param.get(), 2));
    if (wire::NANOHasField(param.get(), 4)) text += fd::format_real(wire::NANOGetDouble(param.get(), 4));
    texts.push_back(std::move(text));
  }
  return texts;
}

// Stored rows the intake would never write, or that it wrote in an older
// form: each one is read, logged, dropped or bundled as the full event
// creation decides, between two ordinary rows of its group.
TEST_F(AnalyticsBundlingTest, OddStoredRowsTable) {
  using P = BundlingStoredParam;
  // 300 characters, which the expectations report as _el=300.
  const std::string longText(300, 'x');
  // 100 euro signs make 300 bytes but 100 code points. Such a value is bundled unchanged, so its
  // length is counted in code points.
  const std::string euros = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "\xe2\x82\xac";
    return text;
  }();
  // _o plus pa to pz at values 0 to 25. The kept list has pa to py, then _err=5 and _o=app: pz is
  // dropped, and internal parameters follow the public ones.
  std::vector<P> twentySix{{"_o", "app"}};
  for (char c = 'a'; c <= 'z'; ++c) twentySix.push_back({std::string("p") + c, std::nullopt, c - 'a'});
  std::vector<std::string> twentySixKept;
  for (char c = 'a'; c < 'z'; ++c) twentySixKept.push_back(std::string("p") + c + "=" + std::to_string(c - 'a'));
  twentySixKept.insert(twentySixKept.end(), {"_err=5", "_o=app"});
  struct OddRow {
    const char* title;
    std::string name;  // SQL
    std::string data;  // SQL
    // The odd event's parameters in the bundle; nullopt: not bundled.
    std::optional<std::vector<std::string>> params;
    std::vector<std::pair<std::int64_t, std::ptrdiff_t>> codes;
  };
  // One second past ten, between "before" at ten and "after" at ten + 2.
  const double t = kBundlingTen + 1;
  const std::vector<OddRow> rows{
      {"undecodable data", "'odd'", "X'FFFFFFFF'", std::nullopt, {{23096, 1}}},
      {"empty data", "'odd'", "X''", std::nullopt, {{23096, 1}}},
      {"no origin", "'odd'", bundlingStoredBlob({{"n", std::nullopt, 1}}, t), std::nullopt, {{23096, 1}}},
      {"an origin that is not a string", "'odd'", bundlingStoredBlob({{"_o", std::nullopt, 1}}, t), std::nullopt,
       {{23096, 1}}},
      {"an invalid origin", "'odd'", bundlingStoredBlob({{"_o", "a-b"}}, t), std::nullopt, {{23096, 1}, {13002, 1}}},
      {"an invalid name", "'bad name'", bundlingStoredBlob({{"_o", "app"}}, t), std::nullopt,
       {{23096, 1}, {13002, 1}}},
      {"a name over its limit", "'" + std::string(41, 'n') + "'", bundlingStoredBlob({{"_o", "app"}}, t),
       std::nullopt, {{23096, 1}, {13000, 1}}},
      {"an empty name", "''", bundlingStoredBlob({{"_o", "app"}}, t), std::nullopt, {{23096, 1}, {13001, 1}}},
      {"a parameter without a value", "'odd'", bundlingStoredBlob({{"_o", "app"}, {"t"}, {"n", std::nullopt, 1}}, t),
       std::vector<std::string>{"n=1", "_o=app"}, {{12015, 1}}},
      {"a parameter without a name", "'odd'", bundlingStoredBlob({{"_o", "app"}, {std::nullopt, "v"}}, t),
       std::vector<std::string>{"_err=3", "_ev=", "_o=app"}, {{13001, 1}}},
      {"an invalid parameter name", "'odd'",
       bundlingStoredBlob({{"_o", "app"}, {"bad key", std::nullopt, 1}, {"ok", "x"}}, t),
       std::vector<std::string>{"ok=x", "_err=3", "_ev=bad key", "_o=app"}, {{13002, 1}}},
      {"an over-long value", "'odd'", bundlingStoredBlob({{"_o", "app"}, {"t", longText}, {"n", std::nullopt, 2}}, t),
       std::vector<std::string>{"n=2", "_err=4", "_ev=t", "_el=300", "_o=app"}, {{13000, 1}}},
      {"an over-long offending value is cut", "'odd'", bundlingStoredBlob({{"_o", "app"}, {"_ev", longText}}, t),
       std::vector<std::string>{"_ev=" + std::string(256, 'x') + "...", "_el=300", "_o=app"}, {}},
      {"a long value within its limit in code points", "'odd'", bundlingStoredBlob({{"_o", "app"}, {"t", euros}}, t),
       std::vector<std::string>{"t=" + euros, "_o=app"}, {}},
      {"non-ASCII names", "'gr\xc3\xb6\xc3\x9f" "e'",
       bundlingStoredBlob({{"_o", "caf\xc3\xa9"}, {"l\xc3\xa4nge", std::nullopt, 7}}, t),
       std::vector<std::string>{"l\xc3\xa4nge=7", "_o=caf\xc3\xa9"}, {}},
      {"twenty-six public parameters", "'odd'", bundlingStoredBlob(twentySix, t), twentySixKept, {{16001, 1}}},
      {"a forwarded origin, first of the parameters", "'odd'",
       bundlingStoredBlob({{"_o", "web+gtm"}, {"n", std::nullopt, 1}, {"r", std::nullopt, std::nullopt, 0.5}}, t),
       std::vector<std::string>{"n=1", "r=0.5", "_o=web+gtm"}, {}},
      {"a parameter twice, and the origin twice", "'odd'",
       bundlingStoredBlob({{"_o", "first"}, {"n", std::nullopt, 1}, {"n", "two"}, {"_o", "app"}}, t),
       std::vector<std::string>{"n=two", "_o=app"}, {}},
      {"a previous time after the time", "'odd'",
       bundlingStoredBlob({{"_o", "app"}}, t, analytics::APMMillisecondsFromSeconds(t + 60)),
       std::vector<std::string>{"_o=app"}, {{16002, 1}}},
  };
  start(kBundlingTen + 7200);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    store("before", kBundlingTen);
    // Takes its fingerprint from the single metadata row that "before" stored, so the odd row
    // joins that group. This relies on clearQueue emptying raw_events_metadata between cases.
    sql().exec("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) SELECT " + row.name +
               ", " + fd::format_real(t) + ", metadata_fingerprint, " + row.data + ", 0 FROM raw_events_metadata");
    store("after", kBundlingTen + 2);
    MonitorRecorder monitor;
    // Exactly one bundle: no odd row splits its group.
    EXPECT_EQ(bundleAll(), 1);
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    const auto events = analytics_test::bundleEvents(*bundles[0]);
    // Three events when the odd row is kept, two when it is dropped.
    ASSERT_EQ(events.size(), row.params ? 3u : 2u);
    EXPECT_EQ(analytics_test::eventName(*events.front()), "before");
    EXPECT_EQ(analytics_test::eventName(*events.back()), "after");
    if (row.params) {
      EXPECT_EQ(bundlingParamTexts(*events[1]), *row.params);
    }
    for (const auto& [code, count] : row.codes) {
      EXPECT_EQ(analytics_test::codeCount(monitor.codes(), code), count) << code;
    }
    // Codes from the watched list that a case does not name must not appear at all.
    for (const std::int64_t code : {23096, 12015, 13000, 13001, 13002, 16001, 16002}) {
      const bool listed = std::any_of(row.codes.begin(), row.codes.end(), [code](const auto& c) { return c.first == code; });
      if (!listed) {
        EXPECT_EQ(analytics_test::codeCount(monitor.codes(), code), 0) << code;
      }
    }
    EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events"), "0");
    clearQueue();
  }
}

// The events of a bundle are, byte for byte, the messages of the events the
// intake stored: reading a row back changes nothing of an event it wrote.
TEST_F(AnalyticsBundlingTest, BundledEventsAreTheStoredEventsByteForByte) {
  fd::Dict twentyFive;
  // Twenty-five parameters, pa to py, each with value c × 1.5; for 'a' (97) that is 145.5.
  for (char c = 'a'; c < 'z'; ++c) twentyFive.set(std::string("p") + c, fd::Value(c * 1.5));
  struct StoredEvent {
    std::string origin;
    std::string name;
    fd::Dict parameters;
  };
  // The rows cover the empty string, negative and large integers, a 256-character text, a
  // forwarded origin, twenty-five parameters, non-ASCII names and no parameters.
  const std::vector<StoredEvent> stored{
      {"app", "select_item",
       {{"item", fd::Value("sku-1")}, {"count", fd::Value(3)}, {"price", fd::Value(0.25)}, {"empty", fd::Value("")}}},
      {"app", "screen", {{"_sc", fd::Value("Main")}, {"_si", fd::Value(-42)}, {"_sn", fd::Value("home")}}},
      {"web+gtm", "forwarded", {{"text", fd::Value(std::string(256, 't'))}, {"big", fd::Value(9007199254740993LL)}}},
      {"app", "wide", twentyFive},
      {"auto", "_e", analytics_test::intParameters({{"_et", 1500}})},
      {"caf\xc3\xa9", "gr\xc3\xb6\xc3\x9f" "e", {{"l\xc3\xa4nge", fd::Value("\xe2\x82\xac")}}},
      {"app", "bare", {}},
  };
  start(kBundlingTen + 7200);
  std::vector<fd::Bytes> expected;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The steps of 0.125 s are exact in binary, so the milliseconds are 0, 125, 250 and so on. All
    // fall in one hour, which gives one bundle.
    const double timestamp = kBundlingTen + 0.125 * static_cast<double>(i);
    store(stored[i].name, timestamp, stored[i].parameters, stored[i].origin);
    // The same event is built again outside the engine, and its encoded message gives the expected
    // bytes.
    const auto event = analytics::APMEvent::initWithOrigin(stored[i].origin, false, stored[i].name, timestamp, 0,
                                                           stored[i].parameters);
    ASSERT_TRUE(event);
    expected.push_back(event->protoEvent()->protoBuffer().value_or(fd::Bytes()));
  }
  ASSERT_EQ(bundleAll(), 1);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto events = analytics_test::bundleEvents(*bundles[0]);
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(stored[i].name);
    // Each bundled event must equal the independently built message byte for byte, in storage
    // order.
    EXPECT_EQ(events[i]->protoBuffer(), expected[i]);
  }
}

}  // namespace
