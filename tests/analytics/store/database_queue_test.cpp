// APMDatabase upload queue against a real file: the insert checks and the
// compressed form, selection by count and size, retry counts up to their
// ceiling, and the periodic stale deletion on a manual clock.
#include "tests/analytics/store/store_support.h"
#include "wire/measurement/measurement.h"

namespace analytics_test {
namespace {

namespace fd = platform::foundation;
using namespace std::chrono_literals;

// Bundle field number written below as the bundle's end time, in milliseconds.
constexpr std::int32_t kEndField = 5;
// Field holding the app ID string, which is also padded to reach a given size.
constexpr std::int32_t kAppIDField = 14;
// Field read back from queued bundles as the retry count.
constexpr std::int32_t kRetryField = 35;
constexpr double kDay = 86400;

class AnalyticsDatabaseQueueTest : public DatabaseTablesTest {
 protected:
  // A bundle ending at `end` (seconds) whose serialized size is `size` bytes
  // (0: as small as it gets).
  static std::shared_ptr<wire::RIDUZMeasurementBundle> bundle(double end, std::size_t size = 0,
                                                              const std::string& appID = "1:app") {
    // The end time is stored in milliseconds: 12.5 s becomes 12500.
    auto b = wire::RIDUZMeasurementBundle::make();
    wire::NANOSetInt64(b.get(), kEndField, static_cast<std::int64_t>(end * 1000));
    wire::NANOSetString(b.get(), kAppIDField, appID);
    // Pads the app ID until the whole serialized bundle is `size` bytes, so `size` must be at
    // least the unpadded size. With a 20-byte base and size 50, 30 'x' characters are appended.
    if (size > 0) {
      const auto base = b->protoBuffer()->size();
      wire::NANOSetString(b.get(), kAppIDField, appID + std::string(size - base, 'x'));
      EXPECT_EQ(b->protoBuffer()->size(), size);
    }
    return b;
  }
  std::vector<std::int64_t> rowIDs(const std::optional<std::vector<analytics::APMBundlePair>>& pairs) {
    std::vector<std::int64_t> ids;
    for (const auto& pair : pairs.value_or(std::vector<analytics::APMBundlePair>{})) ids.push_back(pair.second);
    return ids;
  }
};

TEST_F(AnalyticsDatabaseQueueTest, RefusedBundlesStoreNothingAndStoredOnesAreGzip) {
  std::optional<fd::Error> error;
  // An end time of 0 is refused with error code 1.
  EXPECT_FALSE(database_->insertBundle(*bundle(0), false, &error));
  EXPECT_EQ(text(error), "Failed to insert bundle without valid timestamp");
  EXPECT_EQ(error->code, 1);
  EXPECT_FALSE(database_->insertBundle(*bundle(now(), 0, ""), false, &error));
  EXPECT_EQ(text(error), "Failed to insert bundle without App ID");
  // A bundle with no fields set is refused as nil.
  EXPECT_FALSE(database_->insertBundle(*wire::RIDUZMeasurementBundle::make(), false, &error));
  EXPECT_EQ(text(error), "Failed to insert nil bundle");
  EXPECT_EQ(database_->isQueuedBundleTableEmpty(nullptr), true);

  recorder_.clear();
  // A realtime bundle ten seconds old records code 12018 but not 12016.
  ASSERT_TRUE(database_->insertBundle(*bundle(now() - 10), true, nullptr));
  EXPECT_TRUE(hasCode(recorder_, 12018));
  EXPECT_FALSE(hasCode(recorder_, 12016));
  RawSqlite raw(file());
  // The stored data starts with the gzip magic bytes.
  EXPECT_EQ(raw.one("SELECT substr(hex(data), 1, 4) FROM queue"), "1F8B");
  // A new row starts with retry count 0 and realtime flag 1.
  EXPECT_EQ(raw.one("SELECT retry_count || ',' || is_realtime FROM queue"), "0,1");
  EXPECT_EQ(database_->isQueuedBundleTableEmpty(nullptr), false);
  EXPECT_EQ(database_->containsRealtimeBundlesWithError(nullptr), true);
  // The latest bundle time comes back in seconds and equals the end time given.
  EXPECT_EQ(database_->queryLatestBundleTime(nullptr), now() - 10);
}

TEST_F(AnalyticsDatabaseQueueTest, SelectionTakesOldestFirstWithinCountAndSize) {
  // Rows are numbered in insertion order, but their end times make row 2 the oldest, then row 3,
  // then row 1. Their sizes are 40, 30 and 50.
  ASSERT_TRUE(database_->insertBundle(*bundle(now() - 30, 50), false, nullptr));  // row 1, newest
  ASSERT_TRUE(database_->insertBundle(*bundle(now() - 50, 40), false, nullptr));  // row 2, oldest
  ASSERT_TRUE(database_->insertBundle(*bundle(now() - 40, 30), false, nullptr));  // row 3
  struct Case {
    std::int64_t count, size;
    std::vector<std::int64_t> expected;
  };
  // Bundles are taken oldest first until the next one would go past the size. At 100, 40 + 30 = 70
  // fits and 120 would not. At 70 the equal sum still fits. At 30 the first bundle is taken alone
  // although its 40 bytes are over. Count 2 stops after two.
  for (const auto& c : {Case{10, 100, {2, 3}}, Case{10, 30, {2}}, Case{10, 1000, {2, 3, 1}}, Case{2, 1000, {2, 3}},
                        Case{10, 70, {2, 3}}}) {
    EXPECT_EQ(rowIDs(database_->queryBundlesWithCountLimit(c.count, c.size, nullptr)), c.expected)
        << c.count << "/" << c.size;
  }
  // A damaged bundle is never selected and stays in the table.
  RawSqlite raw(file());
  // Replaces row 2's data with bytes that start like gzip but do not decode.
  raw.exec("UPDATE queue SET data = x'1f8b0000' WHERE rowid = 2");
  recorder_.clear();
  // Without row 2, 30 + 50 = 80 fits under 100, and code 12050 is recorded for the skipped row.
  EXPECT_EQ(rowIDs(database_->queryBundlesWithCountLimit(10, 100, nullptr)), (std::vector<std::int64_t>{3, 1}));
  EXPECT_TRUE(hasCode(recorder_, 12050));
  // Selection by row ID skips the damaged row too.
  EXPECT_EQ(rowIDs(database_->queryBundlesWithRowIDs({1, 2}, nullptr)), (std::vector<std::int64_t>{1}));

  std::optional<fd::Error> error;
  EXPECT_EQ(database_->queryBundlesWithRowIDs({}, &error), std::nullopt);
  EXPECT_EQ(text(error), "Received empty row IDs to process");
  // Deleting rows 1 and 3 leaves only the damaged row 2.
  ASSERT_TRUE(database_->deleteBundlesWithRowIDs({1, 3}, nullptr));
  EXPECT_EQ(raw.one("SELECT group_concat(rowid) FROM queue"), "2");
}

TEST_F(AnalyticsDatabaseQueueTest, RetryCountsGrowToTheCeilingAndComeBackInTheBundle) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(database_->insertBundle(*bundle(now() - i), false, nullptr));
  RawSqlite raw(file());
  // Row 1 is set to 3, row 2 to the 32-bit maximum and row 3 to NULL; row 4 stays at 0.
  raw.exec("UPDATE queue SET retry_count = 3 WHERE rowid = 1");
  raw.exec("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 2");
  raw.exec("UPDATE queue SET retry_count = NULL WHERE rowid = 3");

  auto pairs = database_->queryBundlesWithRowIDs({1, 4}, nullptr);
  ASSERT_TRUE(pairs && pairs->size() == 2);
  // A stored retry count is written into the returned bundle's retry field; a count of 0 leaves
  // that field unset.
  EXPECT_EQ(wire::NANOGetInt32((*pairs)[0].first.get(), kRetryField), 3);
  EXPECT_FALSE(wire::NANOHasField((*pairs)[1].first.get(), kRetryField));

  recorder_.clear();
  ASSERT_TRUE(database_->incrementRetryCounterForBundlesWithIDs({1, 2, 3, 4}, nullptr));
  EXPECT_TRUE(hasCode(recorder_, 12054));
  // 3 goes to 4 and 0 goes to 1, while the maximum stays at the ceiling and NULL stays NULL.
  EXPECT_EQ(raw.rows("SELECT ifnull(retry_count, 'NULL') FROM queue ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"4"}, {"2147483647"}, {"NULL"}, {"1"}}));
  std::optional<fd::Error> error;
  // An empty ID list fails.
  EXPECT_FALSE(database_->incrementRetryCounterForBundlesWithIDs({}, &error));
  EXPECT_EQ(text(error), "Failed to increment retry counter");
}

TEST_F(AnalyticsDatabaseQueueTest, BundlesWithLongKeysOrUnknownVarintsAreSelectedWithTheirRetryCount) {
  // Forms the decoder reads: an unknown field under a key with bit 31 set and
  // sign-extended (five and ten bytes), or holding a varint of 11 or 15 bytes.
  const char* unknownFields[] = {"f8ffffff7f05", "f8ffffffffffffffff0105", "f803ffffffffffffffffff8100",
                                 "f803808080808080808080808080808000"};
  // Row IDs of the inserted bundles, expected to be 1, 2, and so on in insertion order.
  std::vector<std::int64_t> inserted;
  for (const char* unknown : unknownFields) {
    auto b = bundle(now() - 10 - static_cast<double>(inserted.size()));
    fd::Bytes bytes = *b->protoBuffer();
    // Appends each hex pair as a raw byte after the bundle's own encoding.
    for (std::size_t i = 0; unknown[i] != '\0'; i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(unknown + i, 2), nullptr, 16)));
    }
    // Checks first that the extended bytes parse, so any failure below comes from the queue and
    // not from the bytes.
    ASSERT_TRUE(wire::RIDUZMeasurementBundle::initWithBuffer(bytes)) << unknown;
    // insertEncodedBundle stores these exact bytes, with the parsed bundle passed alongside them.
    ASSERT_TRUE(database_->insertEncodedBundle(bytes, *b, false, nullptr)) << unknown;
    inserted.push_back(static_cast<std::int64_t>(inserted.size()) + 1);
  }
  RawSqlite raw(file());
  // Every row gets a retry count, so each read has to add the retry field to a bundle that carries
  // these unknown fields.
  raw.exec("UPDATE queue SET retry_count = 3");

  recorder_.clear();
  const auto pairs = database_->queryBundlesWithCountLimit(10, 100000, nullptr);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), inserted.size());
  for (const auto& pair : *pairs) EXPECT_EQ(wire::NANOGetInt32(pair.first.get(), kRetryField), 3) << pair.second;
  // Code 12051 is not recorded on this read.
  EXPECT_FALSE(hasCode(recorder_, 12051));
  const auto byID = database_->queryBundlesWithRowIDs(inserted, nullptr);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->size(), inserted.size());

  // Once uploaded, they go.
  ASSERT_TRUE(database_->deleteBundlesWithRowIDs(rowIDs(pairs), nullptr));
  EXPECT_EQ(database_->isQueuedBundleTableEmpty(nullptr), true);
}

TEST_F(AnalyticsDatabaseQueueTest, StaleDataIsDeletedOncePerInterval) {
  // The first call runs the deletion and stores the current clock time in the config; a second
  // call at the same time skips it.
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(config_->lastDeleteStaleBundlesTimestamp(), now());
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), false);

  // Older than the maximum queue time (28 days): stored with 12016, gone at the next deletion.
  recorder_.clear();
  // 29 days is past the 28-day maximum; the bundle is still stored, and 12016 is recorded.
  ASSERT_TRUE(database_->insertBundle(*bundle(now() - 29 * kDay), false, nullptr));
  ASSERT_TRUE(database_->insertBundle(*bundle(now()), false, nullptr));
  EXPECT_TRUE(hasCode(recorder_, 12016));
  RawSqlite raw(file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM queue"), "2");

  // 86390 s after the last deletion is too soon. 20 s later, at 86410 s, the deletion runs again.
  clock_->advance(std::chrono::seconds(static_cast<int>(kDay) - 10));
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), false);
  clock_->advance(20s);
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), true);
  // The old bundle is deleted and the current one stays.
  EXPECT_EQ(raw.one("SELECT count(*) FROM queue"), "1");
  std::optional<fd::Error> error;
  // A negative age is refused with its own message.
  EXPECT_FALSE(database_->deleteStaleBundlesOlderThanMaxAge(-1, &error));
  EXPECT_EQ(text(error), "Cannot delete stale bundles after negative time period");
}

}  // namespace
}  // namespace analytics_test
