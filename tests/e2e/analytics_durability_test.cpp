// Analytics data across hard ends, with appsim as a child process against
// this test's collector: a first launch killed right after its first stored
// event keeps its app instance ID for every later bundle and has its first
// open uploaded once, and a database whose app-metadata row was damaged is
// rebuilt so that the next launch's events are uploaded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakes/analytics_collector.h"
#include "testing/fakes/intranet_site.h"
#include "testing/fakes/json.h"
#include "testing/fakes/push_service.h"
#include "testing/fakes/tls_authority.h"
#include "testing/harness/appsim_process.h"
#include "tests/analytics/upload/batch_support.h"
#include "tests/e2e/analytics_device_support.h"

namespace testing::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A launch that uploads what is stored, then leaves the foreground and ends.
constexpr const char* kDurabilityUploadScript =
    "launch\n"
    "wait syslog \"[I-ACS023016] Analytics is ready to receive events\" 30s\n"
    "wait syslog \"[I-ACS023044] Successful upload\" 30s\n"
    "wait idle 30s\n"
    "background\n"
    "wait idle 30s\n"
    "terminate\n";

// One SQL query on a copy of a database of the device (the file and its
// write-ahead log); each row's first column. The app's own file is only read,
// never opened by SQLite here: a reader's lock on it while the app switches
// it to write-ahead logging or creates its tables makes the app's statements
// fail as "database is locked". A copy taken during a write may show nothing
// yet; the callers poll.
std::vector<std::string> durabilityQuery(const fs::path& database, const char* query) {
  std::vector<std::string> rows;
  std::string pattern = (fs::temp_directory_path() / "durability-copy-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return rows;
  const fs::path folder = pattern;
  const fs::path copy = folder / database.filename();
  std::error_code ec;
  fs::copy_file(database, copy, ec);
  fs::path wal = database;
  wal += "-wal";
  fs::path walCopy = copy;
  walCopy += "-wal";
  if (!ec && fs::exists(wal)) fs::copy_file(wal, walCopy, ec);
  sqlite3* db = nullptr;
  if (!ec && sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(statement, 0);
        rows.emplace_back(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  fs::remove_all(folder, ec);
  return rows;
}

// Waits until no appsim run holds the device (its lock file free): a killed
// appsim's app process dies after the supervisor the test reaped, and a run
// started before then is refused. False after 60 s.
bool durabilityDeviceFree(const fs::path& device) {
  const int fd = ::open((device / "appsim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool free = false;
  while (!(free = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  return free;
}

bool durabilityExec(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

class AnalyticsDurabilityE2E : public AnalyticsDeviceE2E {
 protected:
  fs::path database() const {
    return device_ / "Containers" / "Data" / "org.example.intranet" / "Library" / "Application Support" / "Dozada" /
           "Measurement" / "dozada-app-measurement.sql";
  }
  // The bundles of the uploads from the `first`-th on.
  std::vector<analytics_test::DecodedBundle> uploadedBundles(std::size_t first = 0) const {
    std::vector<analytics_test::DecodedBundle> all;
    const auto uploads = collector_.uploads();
    for (std::size_t i = first; i < uploads.size(); ++i) {
      const auto& upload = uploads[i];
      auto bundles = analytics_test::decode_batch(upload.body);
      EXPECT_TRUE(bundles);
      if (bundles) all.insert(all.end(), bundles->begin(), bundles->end());
    }
    return all;
  }
};

TEST_F(AnalyticsDurabilityE2E, AFirstLaunchKilledAfterItsFirstStoredEventKeepsItsAppInstanceID) {
  // The first launch's uploads reach the collector but are never answered, so
  // what it stored stays stored and nothing is sent twice.
  collector_.on("POST", fakes::AnalyticsCollector::kUploadPath, collector_.held(std::chrono::minutes(5)));
  std::set<std::string> storedIDs;
  {
    // Keeps running until killed. The launch under a sanitizer on a loaded
    // machine is the slow part: the waits leave it room (a long test).
    testing::AppSimOptions options;
    options.deadline = std::chrono::seconds(200);
    AppSimProcess child(arguments(script("launch\nwait syslog \"never logged\" 180s\n")), options);
    // The moment the first event is stored: a raw event in the file, or, once
    // the launch bundled it (a second after it, in debug mode), the upload
    // the collector holds. Either names the app instance ID of its metadata.
    const bool stored = collector_.wait_for(
        [&] {
          if (child.finished()) return true;
          for (const auto& upload : collector_.uploads()) {
            if (const auto bundles = analytics_test::decode_batch(upload.body)) {
              for (const auto& bundle : *bundles) storedIDs.insert(bundle.app_instance_id());
            }
          }
          if (storedIDs.empty() && fs::exists(database())) {
            for (const auto& metadata :
                 durabilityQuery(database(),
                                 "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint IN "
                                 "(SELECT metadata_fingerprint FROM raw_events)")) {
              const auto* bytes = reinterpret_cast<const std::uint8_t*>(metadata.data());
              const auto message = wire::RIDUZMeasurementBundle::initWithBuffer(std::span(bytes, metadata.size()));
              storedIDs.insert(message ? wire::NANOGetString(message.get(), 22).value_or("") : std::string());
            }
          }
          return !storedIDs.empty();
        },
        std::chrono::seconds(150));
    child.kill();
    const Result killed = child.wait();
    ASSERT_TRUE(stored) << killed.transcript();
    ASSERT_EQ(storedIDs.size(), 1u) << killed.transcript();
  }
  const std::string storedID = *storedIDs.begin();
  ASSERT_FALSE(storedID.empty());
  // The run's app process ends after the supervisor appsim reaped; the device
  // is free once it has.
  ASSERT_TRUE(durabilityDeviceFree(device_));
  collector_.clear_overrides();
  const std::size_t heldUploads = collector_.upload_count();

  const Result again = runText(kDurabilityUploadScript);
  ASSERT_EQ(again.exit_code, 0) << again.transcript();
  const auto bundles = uploadedBundles(heldUploads);
  ASSERT_GE(bundles.size(), 1u);
  std::set<std::string> ids;
  std::size_t firstOpens = 0;
  for (const auto& bundle : bundles) {
    ids.insert(bundle.app_instance_id());
    for (const auto& event : bundle.events) firstOpens += event.name == "_f";
  }
  EXPECT_EQ(ids, std::set<std::string>{storedID});
  // The first open stored before the kill was uploaded by the relaunch, once.
  EXPECT_EQ(firstOpens, 1u);
  // And so did the configuration requests.
  const auto fetches = collector_.config_fetches();
  EXPECT_GE(fetches.size(), 1u);
  for (const auto& fetch : fetches) {
    const auto named = fetch.params.find("app_instance_id");
    ASSERT_NE(named, fetch.params.end()) << fetch.query;
    EXPECT_EQ(named->second, storedID);
  }
}

TEST_F(AnalyticsDurabilityE2E, ADamagedAppMetadataRowIsRebuiltAndTheNextLaunchUploadsItsEvents) {
  const Result first = runText(kDurabilityUploadScript);
  ASSERT_EQ(first.exit_code, 0) << first.transcript();
  ASSERT_TRUE(fs::exists(database()));
  ASSERT_TRUE(durabilityExec(database(), "UPDATE app_metadata SET last_bundle_index = -5"));
  const std::size_t posts = collector_.upload_count();

  const Result second = runText(
      "launch\n"
      "wait syslog \"[I-ACS023016] Analytics is ready to receive events\" 30s\n"
      "wait idle 30s\n"
      "tap-notification {\"custom\":{\"i\":\"7d0c3b1a-2e4f-4a5b-8c6d-9e0f1a2b3c4d\"},\"aps\":{\"alert\":\"Hi\"}}\n"
      "wait syslog \"Event logged. Event name, event params: os_notification_opened\" 30s\n"
      "background\n"
      "wait syslog \"[I-ACS023044] Successful upload\" 30s\n"
      "wait idle 30s\n"
      "terminate\n");
  ASSERT_EQ(second.exit_code, 0) << second.transcript();
  EXPECT_GT(collector_.upload_count(), posts);
  EXPECT_EQ(uploadedCount("os_notification_opened"), 1u);
  EXPECT_EQ(durabilityQuery(database(), "SELECT CAST(last_bundle_index >= 1 AS TEXT) FROM app_metadata"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace testing::e2e
