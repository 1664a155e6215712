// The analytics database under SIGKILL: a child process stores steps in
// transactions and is killed at random points; every acknowledged step must
// be complete afterwards, a later one complete or absent, and the file the
// same one. A second case kills the child during the migration of an old
// file of 50,000 raw events.
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/analytics/store/store_support.h"
#include "testing/harness/appsim_process.h"
#include "wire/measurement/measurement.h"

namespace analytics_test {
namespace {

namespace fd = platform::foundation;
using namespace std::chrono_literals;

// Each step writes 20 events. The kill test runs 20 rounds, and the old file for migration holds
// 50,000 rows.
constexpr int kEventsPerStep = 20;
constexpr int kRounds = 20;
constexpr int kMigrationRows = 50000;

class AnalyticsStoreCrashTest : public StoreDeviceTest {
 protected:
  // The database's real location, which the child opens as well.
  static std::filesystem::path file() {
    return analytics::APMApplicationSupportPath(analytics::APMDatabase::kDatabaseName);
  }
  std::unique_ptr<::testing::AppSimProcess> spawn(std::vector<std::string> arguments) {
    ::testing::AppSimOptions options;
    options.executable = ANALYTICS_STORE_CRASH_HELPER;
    options.deadline = 120s;
    // The helper's device and bundle folders come first, so the child boots on the same folders as
    // the test.
    arguments.insert(arguments.begin(), {device().device().string(), device().bundle().string()});
    return std::make_unique<::testing::AppSimProcess>(std::move(arguments), options);
  }
  // Returns 0 when stat fails. An unchanged inode across rounds shows the file was never replaced.
  static ino_t inode() {
    struct stat info {};
    return ::stat(file().c_str(), &info) == 0 ? info.st_ino : 0;
  }
  // The highest step number the child printed.
  static int lastAcknowledged(const ::testing::AppSimProcess& child) {
    // Only lines that start with a digit count as steps, so other output is ignored.
    int last = 0;
    for (const auto& line : child.lines()) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) last = std::max(last, std::stoi(line));
    }
    return last;
  }
};

TEST_F(AnalyticsStoreCrashTest, AcknowledgedStepsSurviveSigkill) {
  // The seed is traced so that a failing run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ino_t firstInode = 0;
  int acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = spawn({"loop", std::to_string(kEventsPerStep)});
    // Each round waits for 1 to 4 steps beyond those already acknowledged. For example, with 7
    // acknowledged and 3 drawn, the target is 10; the child continues from the stored last bundle
    // index plus one.
    const int acks = std::uniform_int_distribution<int>(1, 4)(random);
    const int target = acknowledged + acks;
    ASSERT_TRUE(child->wait_for_line(
        [target](const std::string& line) {
          return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && std::stoi(line) >= target;
        },
        60s))
        << child->wait().transcript();
    // Kill at a random point of a later step.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    child->kill();
    child->wait();
    // Steps printed between reaching the target and the kill count as acknowledged too.
    acknowledged = std::max(acknowledged, lastAcknowledged(*child));

    if (round == 0) firstInode = inode();
    EXPECT_EQ(inode(), firstInode);
    // The database is opened through the store first, as the app would open it, before the raw
    // checks.
    auto database = analytics::APMDatabase::initWithDatabaseName(analytics::APMDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    {
      RawSqlite raw(file());
      ASSERT_EQ(raw.one("PRAGMA integrity_check"), "ok");
      const int stored = database->queryAppMetadata(nullptr)->lastBundleIndex();
      ASSERT_GE(stored, acknowledged);
      // The stored index may be one above the acknowledged one when the child committed a step but
      // was killed before printing it.
      ASSERT_LE(stored, acknowledged + 1);  // the step in flight: all or nothing
      // Step n writes 20 events tagged n. So 5 stored steps mean 100 events, 5 distinct tags, and
      // a maximum tag of 5.
      EXPECT_EQ(raw.one("SELECT count(*) FROM raw_events"), std::to_string(stored * kEventsPerStep));
      EXPECT_EQ(raw.one("SELECT count(DISTINCT metadata_fingerprint) FROM raw_events"), std::to_string(stored));
      EXPECT_EQ(raw.one("SELECT max(metadata_fingerprint) FROM raw_events"), std::to_string(stored));
      // The limits are large enough to return every bundle. Bundle i must carry "step-(i+1)" in
      // field 14, the app ID field the helper sets, so none is missing or out of order.
      auto bundles = database->queryBundlesWithCountLimit(1000000, 1 << 30, nullptr);
      ASSERT_TRUE(bundles);
      ASSERT_EQ(bundles->size(), static_cast<std::size_t>(stored));
      for (std::size_t i = 0; i < bundles->size(); ++i) {
        EXPECT_EQ(wire::NANOGetString((*bundles)[i].first.get(), 14), "step-" + std::to_string(i + 1));
      }
      // The stored count becomes the base for the next round.
      acknowledged = stored;
    }
    // The store is closed before the next child opens the file.
    database.reset();
  }
}

TEST_F(AnalyticsStoreCrashTest, KillDuringMigrationKeepsEveryRawEvent) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Builds a file in the old layout, with an INTEGER timestamp and no journal files. The rows get
  // timestamps 1 to 50,000.
  auto makeOldFile = [this] {
    std::filesystem::remove(file());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) std::filesystem::remove(file().string() + suffix);
    std::filesystem::create_directories(file().parent_path());
    RawSqlite raw(file());
    raw.exec("CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint INTEGER "
             "NOT NULL, data BLOB NOT NULL)");
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(kMigrationRows) +
             ") INSERT INTO raw_events SELECT 'e' || i, i, i % 7, randomblob(64) FROM n");
  };
  // How long a whole open takes, start-up included.
  makeOldFile();
  // A full uninterrupted open, start-up included, is timed so the kills can be spread over that
  // span.
  const auto start = std::chrono::steady_clock::now();
  auto whole = spawn({"open"});
  const auto result = whole->wait();
  ASSERT_EQ(result.exit_code, 0) << result.transcript();
  const auto measured = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  for (int attempt = 0; attempt < 6; ++attempt) {
    // Attempt a kills in the slice from a/6 to (a+1)/6 of the measured time. For example, 600,000
    // us and attempt 2 give a delay of 200,000 us plus up to 100,000 us.
    const auto delay = measured * attempt / 6 +
                       std::chrono::microseconds(std::uniform_int_distribution<long>(0, measured.count() / 6)(random));
    SCOPED_TRACE("delay " + std::to_string(delay.count()) + " us of " + std::to_string(measured.count()));
    makeOldFile();
    auto child = spawn({"open"});
    std::this_thread::sleep_for(delay);
    child->kill();
    child->wait();
    auto database = analytics::APMDatabase::initWithDatabaseName(analytics::APMDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    RawSqlite raw(file());
    // Whether the kill came before, during or after the migration, reopening completes it. All
    // 50,000 rows must survive, with sum 1,250,025,000 and timestamp now REAL, hence ".0" and
    // "real".
    EXPECT_EQ(raw.one("SELECT count(*) || ',' || sum(timestamp) || ',' || typeof(timestamp) FROM raw_events"),
              std::to_string(kMigrationRows) + "," + std::to_string(std::int64_t{kMigrationRows} * (kMigrationRows + 1) / 2) +
                  ".0,real");
    // No raw_events_old table is left behind.
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'raw_events_old'"), "0");
  }
}

}  // namespace
}  // namespace analytics_test
