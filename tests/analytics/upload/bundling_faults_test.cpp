// Bundling when the store fails under it: a raw-event read that breaks off
// part-way and a failed lifetime-engagement lookup roll the attempt back and
// lose nothing; a group whose metadata row is missing or unreadable leaves
// with its events instead of holding back the groups behind it.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tests/analytics/upload/bundling_support.h"

namespace {

using analytics_test::BundlingEngineTest;
using analytics_test::kBundlingTen;
using analytics_test::MonitorRecorder;

// One-shot read faults on the engine's own connection: a virtual column
// whose value is computed while a row is read, and whose function fails the
// statement the first time `condition` holds for a row.
int bundlingFaultsArmed = 0;

void bundlingFaultsProbe(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_int(values[0]) != 0 && bundlingFaultsArmed > 0) {
    --bundlingFaultsArmed;
    sqlite3_result_error(context, "injected read fault", -1);
    return;
  }
  sqlite3_result_int(context, 0);
}

class AnalyticsBundlingFaultsTest : public BundlingEngineTest {
 protected:
  void TearDown() override {
    bundlingFaultsArmed = 0;
    BundlingEngineTest::TearDown();
  }

  // Arms one failure of the first read of a `table` row matching `condition`.
  void failOneRead(const std::string& table, const std::string& condition) {
    worker([&] {
      sqlite3* handle = engine_->database()->sqliteStore()->sqliteHandle();
      ASSERT_EQ(sqlite3_create_function(handle, "bundling_faults_probe", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                        nullptr, bundlingFaultsProbe, nullptr, nullptr),
                SQLITE_OK);
      const std::string sql = "ALTER TABLE " + table + " ADD COLUMN bundling_faults_probe AS (bundling_faults_probe(" +
                              condition + "))";
      ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    });
    bundlingFaultsArmed = 1;
  }

  std::int64_t storedLifetimeEngagement() {
    std::int64_t value = -1;
    worker([&] {
      const auto attribute = engine_->database()->userAttributeWithName("_lte", nullptr);
      if (attribute && attribute->value()) value = attribute->value()->int64Value();
    });
    return value;
  }

  std::vector<std::vector<std::string>> queuedShape() {
    std::vector<std::vector<std::string>> shape;
    for (const auto& bundle : queued()) shape.push_back(analytics_test::bundleEventNames(*bundle));
    return shape;
  }
};

TEST_F(AnalyticsBundlingFaultsTest, AReadThatFailsPartWayDeletesNothingAndEveryEventIsBundledLater) {
  start(kBundlingTen + 7200);
  store("first", kBundlingTen);
  store("second", kBundlingTen + 1);
  store("third", kBundlingTen + 2);
  failOneRead("raw_events", "name = 'third'");
  setSuspendedUploadTimestamp(42);
  {
    MonitorRecorder monitor;
    EXPECT_FALSE(bundle());
    EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23097), 1);
    EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23096), 0);
  }
  EXPECT_EQ(bundlingFaultsArmed, 0);  // the fault did fire
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events"), "3");
  EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events_metadata"), "1");
  EXPECT_EQ(sql().one("SELECT last_bundle_index FROM app_metadata"), "0");
  EXPECT_EQ(suspendedUploadTimestamp(), 42);

  // The fault gone, the three go out together, once.
  EXPECT_TRUE(bundle());
  EXPECT_FALSE(bundle());
  EXPECT_EQ(queuedShape(), (std::vector<std::vector<std::string>>{{"first", "second", "third"}}));
  EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events"), "0");
}

TEST_F(AnalyticsBundlingFaultsTest, AFailedLifetimeEngagementLookupKeepsTheLifetimeTotal) {
  start(kBundlingTen + 7200);
  worker([&] {
    const auto attribute = analytics::APMUserAttribute::initWithOrigin(
        "auto", "_lte", analytics::APMValue::initWithInt64(10000), kBundlingTen);
    ASSERT_TRUE(engine_->setUserPropertyInDatabaseOnWorkerQueue(attribute));
  });
  store("_e", kBundlingTen, analytics_test::intParameters({{"_et", 1000}}), "auto");
  store("_e", kBundlingTen + 1, analytics_test::intParameters({{"_et", 2500}}), "auto");
  failOneRead("user_attributes", "name = '_lte'");
  {
    MonitorRecorder monitor;
    EXPECT_FALSE(bundle());
    EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23164), 1);
  }
  EXPECT_EQ(bundlingFaultsArmed, 0);
  EXPECT_EQ(storedLifetimeEngagement(), 10000);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events"), "2");

  EXPECT_TRUE(bundle());
  EXPECT_EQ(storedLifetimeEngagement(), 13500);
  EXPECT_EQ(queuedShape(), (std::vector<std::vector<std::string>>{{"_e", "_e"}}));
}

TEST_F(AnalyticsBundlingFaultsTest, AGroupWithoutReadableMetadataLeavesAndNoLongerBlocksLaterGroups) {
  struct Case {
    const char* title;
    // SQL that takes the metadata away from the rows named 'orphan'.
    std::string damage;
  };
  const std::vector<Case> cases{
      {"no metadata row", "UPDATE raw_events SET metadata_fingerprint = 4242 WHERE name = 'orphan'"},
      {"a metadata row that does not parse",
       "INSERT INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (4242, X'FFFFFFFF'); "
       "UPDATE raw_events SET metadata_fingerprint = 4242 WHERE name = 'orphan'"},
  };
  start(kBundlingTen + 7200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    store("orphan", kBundlingTen);
    store("orphan", kBundlingTen + 1);
    sql().exec(c.damage);
    store("later", kBundlingTen + 2);
    store("later", kBundlingTen + 3);
    {
      MonitorRecorder monitor;
      EXPECT_FALSE(bundle());
      EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23098), 1);
      EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23096), 2);
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events WHERE name = 'orphan'"), "0");
    EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events_metadata WHERE metadata_fingerprint = 4242"), "0");

    // The events behind it go out on the next attempt.
    EXPECT_TRUE(bundle());
    EXPECT_EQ(queuedShape(), (std::vector<std::vector<std::string>>{{"later", "later"}}));
    EXPECT_EQ(sql().one("SELECT COUNT(*) FROM raw_events"), "0");
    sql().exec("DELETE FROM queue; DELETE FROM raw_events_metadata");
  }
}

}  // namespace
