// The report object of an earlier run: prefetch and the read-only flag,
// values cached on first use, key writes into the earlier report's folder
// only while the context is initialised, the user setters' nil getters, and
// the merged user keys read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crash/capture/context.h"
#include "crash/capture/setup.h"
#include "crash/capture/user_logging.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/report_object.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "tests/crash/context_support.h"

namespace {

namespace fs = std::filesystem;
namespace fd = platform::foundation;

class ReportObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.boot());
    fs::create_directories(current_);
    fs::create_directories(earlier_);
    std::ofstream(earlier_ / "metadata.clsrecord")
        << "{\"identity\":{\"session_id\":\"EARLIER\",\"api_key\":\"k\"}}\n"
        << "{\"host\":{\"os_display_version\":\"13.5.0\",\"os_build_version\":\"17F75\"}}\n"
        << "{\"application\":{\"build_version\":\"42\",\"display_version\":\"1.2\"}}\n";
    std::ofstream(earlier_ / "signal.clsrecord") << "{\"signal\":{\"number\":11,\"time\":1500}}\n";
    internal_ = crash::CLSInternalReport::reportWithPath(earlier_.string());
    ASSERT_TRUE(internal_);
  }
  void TearDown() override {
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }
  void initializeContext() {
    config_.rootPath = currentPath_.c_str();
    config_.maxKeyValues = 16;
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    ASSERT_TRUE(crash_test::wait_for_context_initialized());
  }
  fd::Dict internalEntries() const {
    const std::string incremental = (earlier_ / "internal_incremental_kv.clsrecord").string();
    const std::string compacted = (earlier_ / "internal_compacted_kv.clsrecord").string();
    const crash::CLSUserLoggingKVStorage storage{incremental.c_str(), compacted.c_str(), 64, 32};
    return crash::CLSUserLoggingGetCompactedKVEntries(&storage, true).value_or(fd::Dict{});
  }

  platform::testing::TempDevice device_{"crash-report-object"};
  fs::path current_ = device_.root() / "active" / "CURRENT";
  fs::path earlier_ = device_.root() / "active" / "EARLIER";
  std::string currentPath_ = current_.string();
  crash::CLSContextInitConfig config_;
  std::shared_ptr<crash::CLSInternalReport> internal_;
};

TEST_F(ReportObjectTest, ValuesComeFromTheFolderAndStayCachedOnceRead) {
  crash::CLSReport report(internal_);
  EXPECT_FALSE(report.isReadOnly());
  EXPECT_EQ(report.identifier(), "EARLIER");
  EXPECT_EQ(report.OSVersion(), "13.5.0");
  EXPECT_EQ(report.bundleVersion(), "42");
  EXPECT_TRUE(report.isCrash());
  ASSERT_TRUE(report.crashedOnDate());
  EXPECT_EQ(report.crashedOnDate()->since_1970, 1500);
  // Read once: a later change of the folder does not show.
  fs::remove(earlier_ / "signal.clsrecord");
  EXPECT_TRUE(report.isCrash());
  EXPECT_EQ(report.crashedOnDate()->since_1970, 1500);
  // Never read before: the folder as it is now.
  crash::CLSReport later(internal_);
  EXPECT_FALSE(later.isCrash());
  EXPECT_EQ(later.OSBuildVersion(), "17F75");
  EXPECT_EQ(later.bundleShortVersionString(), "1.2");
}

TEST_F(ReportObjectTest, PrefetchReadsEverythingAtCreationAndIgnoresTheSetters) {
  initializeContext();
  crash::CLSReport report(internal_, true);
  EXPECT_TRUE(report.isReadOnly());
  fs::remove(earlier_ / "signal.clsrecord");
  EXPECT_TRUE(report.isCrash());
  EXPECT_FALSE(report.canRecordNewValues());
  report.setObjectValue(fd::Value("v"), "k");
  report.setUserIdentifier("u1");
  ASSERT_TRUE(crash_test::drain_logging_queue());
  EXPECT_FALSE(fs::exists(earlier_ / "user_incremental_kv.clsrecord"));
  EXPECT_FALSE(fs::exists(earlier_ / "internal_incremental_kv.clsrecord"));
}

TEST_F(ReportObjectTest, KeysGoIntoTheEarlierFolderOnlyWhileTheContextIsInitialised) {
  crash::CLSReport report(internal_);
  EXPECT_FALSE(report.canRecordNewValues());
  report.setUserIdentifier("too early");
  EXPECT_FALSE(fs::exists(earlier_ / "internal_incremental_kv.clsrecord"));

  initializeContext();
  EXPECT_TRUE(report.canRecordNewValues());
  report.setUserIdentifier("u1");
  report.setUserName("Ann");
  report.setUserEmail("ann@example.net");
  report.setUserEmail(std::nullopt);   // removes the key
  EXPECT_EQ(report.userIdentifier(), std::nullopt);
  EXPECT_EQ(report.userName(), std::nullopt);
  EXPECT_EQ(report.userEmail(), std::nullopt);
  ASSERT_TRUE(crash_test::drain_logging_queue());
  EXPECT_EQ(internalEntries(),
            (fd::Dict{{"com.divavozovid.user-id", fd::Value("u1")}, {"com.divavozovid.user-name", fd::Value("Ann")}}));
  // Nothing went into the current run's folder.
  EXPECT_FALSE(fs::exists(current_ / "internal_incremental_kv.clsrecord"));
  EXPECT_EQ(report.internalKVStorage().maxEntries, crash::_clsContext.readonly->logging.internalKVStorage.maxEntries);
  EXPECT_EQ(report.userKVStorage().maxEntries, 16);
}

TEST_F(ReportObjectTest, CustomKeysReadBackTheMergedUserKeys) {
  initializeContext();
  crash::CLSReport report(internal_);
  report.setObjectValue(fd::Value("1"), "a");
  report.setObjectValue(fd::Value("2"), "b");
  report.setObjectValue(fd::Value("3"), "a");
  report.setObjectValue(std::nullopt, "b");
  report.setObjectValue(fd::Value(7), "c");
  ASSERT_TRUE(crash_test::drain_logging_queue());
  EXPECT_EQ(report.readCustomKeys(), (fd::Dict{{"a", fd::Value("3")}, {"c", fd::Value("7")}}));
  EXPECT_EQ(report.customKeys(), (fd::Dict{{"a", fd::Value("3")}, {"c", fd::Value("7")}}));
  // Cached: a later key shows in the read, not in the cached answer.
  report.setObjectValue(fd::Value("4"), "d");
  ASSERT_TRUE(crash_test::drain_logging_queue());
  EXPECT_EQ(report.customKeys()->size(), 2u);
  EXPECT_EQ(report.readCustomKeys()->size(), 3u);
}

std::size_t report_object_lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.empty() ? 0 : 1;
  return count;
}

// Fills a fresh frame where the writes' frames were.
[[gnu::noinline]] int report_object_churn(int depth) {
  volatile char bytes[512];
  for (auto& b : bytes) b = static_cast<char>(depth);
  return depth == 0 ? bytes[7] : report_object_churn(depth - 1) + bytes[depth % 512];
}

// The 64th write of a kind queues a compaction (as do the 128th and 192nd).
// The writes run on the logging queue here, so the compactions run only
// after they returned, the report object went and its frames were reused:
// they must hold nothing of theirs.
TEST_F(ReportObjectTest, CompactionsQueuedByItsWritesOutliveTheReportObject) {
  initializeContext();
  const auto logging = crash::CLSContextLoggingQueue();
  ASSERT_TRUE(logging);
  for (const bool internal : {false, true}) {
    for (const int writes : {64, 65, 200}) {
      SCOPED_TRACE(std::string(internal ? "internal " : "user ") + std::to_string(writes));
      const std::string kind = internal ? "internal" : "user";
      fs::remove(earlier_ / (kind + "_incremental_kv.clsrecord"));
      fs::remove(earlier_ / (kind + "_compacted_kv.clsrecord"));
      auto report = std::make_shared<crash::CLSReport>(internal_);
      logging->async([report = std::move(report), internal, writes]() mutable {
        for (int i = 0; i < writes; ++i) {
          const fd::Value value("v" + std::to_string(i));
          const std::string key = "k" + std::to_string(i % 40);
          if (internal) {
            report->recordValueForInternalKey(value, key);
          } else {
            report->setObjectValue(value, key);
          }
        }
        report.reset();
        report_object_churn(64);
      });
      ASSERT_TRUE(crash_test::drain_logging_queue());
      // Every compaction ran after the last write: all of it is folded in,
      // 40 keys cut to the kind's limit.
      const std::size_t limit = internal ? 32 : 16;
      EXPECT_FALSE(fs::exists(earlier_ / (kind + "_incremental_kv.clsrecord")));
      EXPECT_EQ(report_object_lines(earlier_ / (kind + "_compacted_kv.clsrecord")), limit);
    }
  }
}

}  // namespace
