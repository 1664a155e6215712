// User attributes, event aggregates, raw event data and the filter rows.
#include "analytics/model/records.h"

#include <limits>

#include "tests/analytics/model/model_support.h"

namespace {

namespace fd = platform::foundation;
using namespace analytics;
using analytics_model_test::repeated;
using analytics_test::MonitorRecorder;

// Shares the unbooted base fixture unchanged, so every test here builds its records without
// booting first.
class AnalyticsRecordsTest : public analytics_test::AnalyticsUnbootedTest {};

TEST_F(AnalyticsRecordsTest, UserAttributesAndTheirMessage) {
  // The value length limit depends on the name: "_id" accepts 256 characters but not 257, while
  // "color" already fails at 37, so other names stop at 36. A name with a space or a null value
  // also yields no attribute.
  EXPECT_TRUE(APMUserAttribute::initWithOrigin("app", "_id", APMValue::initWithString(repeated(256)), 1));
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "_id", APMValue::initWithString(repeated(257)), 1));
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "color", APMValue::initWithString(repeated(37)), 1));
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "bad name", APMValue::initWithInt64(1), 1));
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "color", nullptr, 1));

  // Pairs a value of one type with the only proto field that should carry it.
  struct Row {
    APMValueRef value;
    std::int32_t field;
  };
  // The expected layout is double in field 5, int64 in field 3 and string in field 2.
  const Row rows[] = {{APMValue::initWithDouble(2.5), 5}, {APMValue::initWithInt64(7), 3},
                      {APMValue::initWithString("red"), 2}};
  for (const Row& row : rows) {
    const auto attribute = APMUserAttribute::initWithOrigin("app", "color", row.value, 12.3456);
    ASSERT_TRUE(attribute);
    EXPECT_TRUE(attribute->isPublic());
    const auto message = attribute->protoUserAttribute();
    ASSERT_TRUE(message);
    EXPECT_EQ(wire::NANOGetString(message.get(), 1), "color");
    // The test expects the timestamp in field 0 as seconds scaled by 1000 and truncated, so
    // 12.3456 becomes 12345.
    EXPECT_EQ(wire::NANOGetInt64(message.get(), 0), 12345);
    // For each row exactly one of the three value fields is present, and it is the one that
    // matches the value's type.
    for (std::int32_t field : {2, 3, 5}) EXPECT_EQ(wire::NANOHasField(message.get(), field), field == row.field);
  }
  const auto red = APMUserAttribute::initWithOrigin("app", "color", APMValue::initWithString("red"), 1);
  EXPECT_EQ(wire::NANOGetString(red->protoUserAttribute().get(), 2), "red");
  // Attributes created with "color" from origin "app" are public, while this "_fot" attribute from
  // origin "auto" is not.
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("auto", "_fot", APMValue::initWithInt64(1), 1)->isPublic());
}

TEST_F(AnalyticsRecordsTest, AggregatesCountAndWrap) {
  MonitorRecorder recorder;
  // A negative lifetime count or a negative bundle count each reports 17000 to the monitor and
  // creates nothing.
  EXPECT_FALSE(APMEventAggregates::initWithName("ev", -1, 0, 1));
  EXPECT_FALSE(APMEventAggregates::initWithName("ev", 0, -1, 1));
  EXPECT_EQ(recorder.codes(), (std::vector<std::int64_t>{17000, 17000}));
  EXPECT_FALSE(APMEventAggregates::initWithName("bad name", 0, 0, 1));

  const auto max = std::numeric_limits<std::int32_t>::max();
  // Starting the lifetime count at the int32 maximum and the bundle count one below it lets the
  // increments below reach the wraparound.
  const auto aggregates = APMEventAggregates::initWithName("_vs", max, max - 1, 4);
  ASSERT_TRUE(aggregates);
  // A new aggregate starts with sampling rate 1, no sampled complex event ID and zero bundle
  // timestamps and day.
  EXPECT_EQ(aggregates->lastSamplingRate(), 1);
  EXPECT_TRUE(aggregates->lastSampledComplexEventID().is_null());
  EXPECT_EQ(aggregates->lastBundledTimestamp(), 0);
  EXPECT_FALSE(aggregates->lastExemptFromSampling());
  EXPECT_EQ(aggregates->lastBundledDay(), 0);
  // Clearing the recorder keeps only the increments' messages for the check below.
  recorder.clear();
  // The lifetime count at its maximum wraps to 0 and reports 17001.
  aggregates->incrementLifetimeCount();
  EXPECT_EQ(aggregates->lifetimeCount(), 0);
  // Going from max - 1 to max does not wrap, so no message is reported yet.
  aggregates->incrementCurrentBundleCount();
  EXPECT_EQ(aggregates->currentBundleCount(), max);
  // The next increment wraps the bundle count to 0 and reports 17002.
  aggregates->incrementCurrentBundleCount();
  EXPECT_EQ(aggregates->currentBundleCount(), 0);
  // Each wrap reports exactly one code, and the non-wrapping increment reports none.
  EXPECT_EQ(recorder.codes(), (std::vector<std::int64_t>{17001, 17002}));
}

TEST_F(AnalyticsRecordsTest, RawEventDataNeedsAnEventAndARow) {
  MonitorRecorder recorder;
  const APMEventRef event = APMEvent::initWithOrigin("app", false, "ev", 1, 0, {});
  // A null event reports 28000, and a negative row ID reports 28001 with the ID itself as the only
  // context.
  EXPECT_FALSE(APMRawEventData::initWithRawEvent(nullptr, 1, 2));
  EXPECT_FALSE(APMRawEventData::initWithRawEvent(event, -1, 2));
  EXPECT_EQ(recorder.codes(), (std::vector<std::int64_t>{28000, 28001}));
  EXPECT_EQ(recorder.calls()[1].contexts, fd::Array{-1});
  // Row ID 0 is accepted, and a negative fingerprint is stored as it is.
  const auto data = APMRawEventData::initWithRawEvent(event, 0, -5);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->rawEvent(), event);
  EXPECT_EQ(data->metadataFingerprint(), -5);

  // The filter and result rows only hand back the values they were built with.
  const APMEventFilter filter(1, 2, "ev", fd::Bytes{1});
  EXPECT_EQ(filter.eventName(), "ev");
  const APMFilterResult result(3, fd::Bytes{1}, fd::Bytes{2});
  EXPECT_EQ(result.previousResults(), fd::Bytes{2});
}

}  // namespace
