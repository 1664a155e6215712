// The batched log uploader on a harness device without an application
// object, against the loopback log collector, under a ManualClock: the file
// format and its owner-only files, the size cap, roll-overs within one
// millisecond, torn writes, unwritable folders, the request's fields, status
// codes and retries, uploads during uploads, unreadable files, and flushes
// from many threads.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log_upload/vivodode_logger.h"
#include "core/logger/logger.h"
#include "platform/os/file_manager.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"
#include "tests/core/fixture.h"
#include "tests/core/log_upload/log_request_support.h"
#include "tests/core/network/network_support.h"

namespace {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;
using core::FIRVivododeLogger;
using core_log_test::Bytes;
using core_log_test::decode_log_request;
using core_log_test::event_with;
using core_log_test::events_of;
using core_log_test::payload_of;
using testing::Fake;

// The ManualClock's start in milliseconds since 1970, as these tests read it: the first file of a
// folder takes it as its name, events and requests carry it as their time, and roll-overs within
// one millisecond name their files from it upward.
constexpr std::int64_t kStartMillis = 1600000000000;
constexpr std::int64_t kUptimeMillis = 3600000;  // the ManualClock's device booted an hour earlier

// Waits for the core logger's queue first, because lines are written to the system log
// asynchronously. Matching "[code]" with its brackets keeps a code from matching other text in a
// message, and each hit comes back as "Level: message" so tests can compare whole lines.
std::vector<std::string> core_messages(const std::string& code) {
  core::GULLoggerWaitForQueue();
  std::vector<std::string> out;
  for (const auto& r : core_test::system_log_records())
    if (r.message.find("[" + code + "]") != std::string::npos) out.push_back(r.level + ": " + r.message);
  return out;
}

// A missing or unreadable file gives empty bytes, which split_records turns into zero records, so
// a test sees no events instead of an error.
Bytes read_bytes(const fs::path& path) { return platform::os::FileManager::shared().read(path).value_or(Bytes{}); }

// The payloads come back empty as soon as any record of the file is torn, because events_of then
// returns nothing at all.
std::vector<std::string> payloads(const Bytes& file) {
  std::vector<std::string> out;
  for (const auto& event : events_of(file)) out.push_back(payload_of(*event));
  return out;
}

class VivododeLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock comes before the harness and the logger, so the logger's times come from it: first
    // file named kStartMillis, uptime kUptimeMillis.
    clock_ = platform::testing::ManualClock::install();
    // Only the logs fake is asked for, so the logger's posts reach the loopback collector, which
    // records them and answers with the statuses the tests set.
    harness_ = std::make_unique<testing::Harness>(testing::HarnessOptions{.fakes = {Fake::logs}});
    logger_ = FIRVivododeLogger::sharedInstance();
    ASSERT_TRUE(logger_->network());
    // The first reachability report has come in.
    ASSERT_TRUE(runUntil([&] { return logger_->network()->isNetworkConnected(); }));
  }

  // Pumps the harness's main loop until done holds or 30 seconds pass; false on timeout, so
  // callers wrap it in ASSERT_TRUE where waiting must succeed.
  bool runUntil(const std::function<bool()>& done) { return harness_->run_until(done, std::chrono::seconds(30)); }
  testing::fakes::LogCollector& collector() { return harness_->logs(); }

  // Every event logged through this helper goes to log source 137 and account "greenhouse", so its
  // file lands under greenhouse/137 in the log directory.
  void log(const std::string& payload) { logger_->logEvent(event_with(payload), 137, "greenhouse"); }

  // Every stored file, by path.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // Before the first write the directory may not exist; the error_code overload gives false
    // instead of throwing.
    if (!fs::exists(logger_->logDirectory(), ec)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(logger_->logDirectory())) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    // File names are milliseconds of equal digit count, so sorting the paths puts the files of one
    // folder in time order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Flushes and pumps the main loop until the block ran.
  void flushAndWait() {
    // Shared ownership lets the completion block still write the flag if it runs after a timed-out
    // wait has left this frame.
    auto done = std::make_shared<std::atomic<bool>>(false);
    logger_->flushWithCompletionHandler([done] { *done = true; });
    ASSERT_TRUE(runUntil([&] { return done->load(); }));
  }

  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::unique_ptr<testing::Harness> harness_;
  std::shared_ptr<FIRVivododeLogger> logger_;
};

// ---- files ---------------------------------------------------------------------------

TEST_F(VivododeLoggerTest, StartsWithTheDefaultsOverCachesAndTheLogEndpoint) {
  EXPECT_EQ(logger_->logDirectory(),
            platform::os::FileManager::shared().url_for(platform::os::Directory::caches) / "FIRVivododeLogger");
  EXPECT_EQ(logger_->sendDelayMillis(), 900000);
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 6);
  EXPECT_EQ(logger_->maxRequestNumBytes(), 0x100000u);
  EXPECT_EQ(logger_->applicationBuild(), "0");
  EXPECT_FALSE(logger_->installIdentifier());
  EXPECT_FALSE(logger_->zwiebackCookie());
  ASSERT_TRUE(logger_->serverURL());
  EXPECT_EQ(logger_->serverURL()->absolute_string(), "https://logs.example.net/log");
  EXPECT_EQ(logger_->backgroundTaskId(), 0u);
  // Connected at the first report: the next send is scheduled.
  EXPECT_TRUE(runUntil([&] { return logger_->sendScheduled(); }));
}

TEST_F(VivododeLoggerTest, EventsBecomeLengthPrefixedRecordsOfOneOwnerOnlyFile) {
  log("first");
  log("second");
  logger_->waitForQueue();
  const auto stored = files();
  ASSERT_EQ(stored.size(), 1u);
  // Files are laid out as account, then log source, then the creation time in milliseconds.
  EXPECT_EQ(stored[0], logger_->logDirectory() / "greenhouse" / "137" / std::to_string(kStartMillis));
  struct stat info {};
  ASSERT_EQ(::stat(stored[0].c_str(), &info), 0);
  // Only the owner's read and write bits may be set; group and other get nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto events = events_of(read_bytes(stored[0]));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(payload_of(*events[0]), "first");
  EXPECT_EQ(payload_of(*events[1]), "second");
  for (const auto& event : events) {
    // Neither time was set by the caller, so both come from the ManualClock.
    EXPECT_EQ(wire::NANOGetInt64(event.get(), core_log_test::kEventTime), kStartMillis);
    EXPECT_EQ(wire::NANOGetInt64(event.get(), core_log_test::kEventUptime), kUptimeMillis);
  }
}

TEST_F(VivododeLoggerTest, TheLengthIsABase128VarintLowestGroupFirst) {
  struct Case {
    std::size_t encoded;
    Bytes prefix;
  };
  // Seven bits per byte, lowest group first, high bit set while more follow: 200 is 72 (0x48) with
  // the high bit giving 0xc8, then 200 >> 7 = 1; 16384 is 2 to the 14th, so two zero groups with
  // continuation and then 0x01.
  const std::vector<Case> cases = {{127, {0x7f}}, {128, {0x80, 0x01}}, {200, {0xc8, 0x01}}, {16384, {0x80, 0x80, 0x01}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    // An event (times set) whose encoding is exactly c.encoded bytes: the
    // encoding grows with the payload, so the payload is found by halving.
    const auto timed_event = [](std::size_t n) {
      auto made = event_with(std::string(n, 'p'));
      // Both times are set so logEvent adds no field and the stored encoding is exactly the one
      // measured here.
      wire::NANOSetInt64(made.get(), core_log_test::kEventTime, 1);
      wire::NANOSetInt64(made.get(), core_log_test::kEventUptime, 1);
      return made;
    };
    // Binary search for the smallest payload length whose encoding is at least c.encoded bytes
    // long.
    std::size_t low = 0, high = c.encoded;  // the first payload whose encoding is not shorter
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      if (timed_event(middle)->protoBuffer()->size() < c.encoded) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    const std::shared_ptr<wire::CLRPBLogEvent> event = timed_event(low);
    // A payload's own length prefix can grow by a byte and skip the wanted size; this assertion
    // catches such a jump.
    ASSERT_EQ(event->protoBuffer()->size(), c.encoded);
    const Bytes encoded = *event->protoBuffer();
    logger_->logEvent(event, 137, "greenhouse");
    logger_->waitForQueue();
    ASSERT_EQ(files().size(), 1u);
    Bytes expected = c.prefix;
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    EXPECT_EQ(read_bytes(files()[0]), expected);
    // Each case starts from an empty directory so exactly one file holds exactly one record.
    fs::remove_all(logger_->logDirectory());
    flushAndWait();  // forgets the writer of the removed file
  }
}

TEST_F(VivododeLoggerTest, AnEventWithATimeKeepsItAndGainsAnUptimeOnTheCallersThread) {
  auto event = event_with("timed");
  wire::NANOSetInt64(event.get(), core_log_test::kEventTime, 1234);
  logger_->logEvent(event, 137, "greenhouse");
  // Checked before waitForQueue: the event object itself is stamped during logEvent, on this
  // thread.
  EXPECT_EQ(wire::NANOGetInt64(event.get(), core_log_test::kEventTime), 1234);
  EXPECT_EQ(wire::NANOGetInt64(event.get(), core_log_test::kEventUptime), kUptimeMillis);
  logger_->waitForQueue();
  const auto events = events_of(read_bytes(files().at(0)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(wire::NANOGetInt64(events[0].get(), core_log_test::kEventTime), 1234);
  EXPECT_EQ(wire::NANOGetInt64(events[0].get(), core_log_test::kEventUptime), kUptimeMillis);
}

TEST_F(VivododeLoggerTest, TheWriteThatPassesTheCapCompletesAndTheNextEventOpensANewFile) {
  // Three such events stay under the 1 MiB (1048576-byte) cap at about 900000 bytes; the fourth
  // takes the file to about 1200000, past the cap, so the fifth opens a second file.
  const std::string big(300000, 'b');
  for (char c : std::string("12345")) log(std::string(1, c) + big);
  logger_->waitForQueue();
  const auto stored = files();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_GT(fs::file_size(stored[0]), 1048576u);
  // The file passes the cap by less than one event plus prefix overhead, so no fifth event went
  // into it.
  EXPECT_LT(fs::file_size(stored[0]), 1048576u + 300100u);
  EXPECT_EQ(payloads(read_bytes(stored[0])).size(), 4u);   // the fourth passes 1 MiB and still goes in
  const auto rest = payloads(read_bytes(stored[1]));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0][0], '5');
}

TEST_F(VivododeLoggerTest, RollOversWithinOneMillisecondKeepEveryFileAndEvent) {
  // With a one-byte cap every write passes it; the clock never moves, so three files are made in
  // the same millisecond and take the next free millisecond as their names.
  logger_->setMaxRequestNumBytes(1);  // every event closes its file
  for (const char* p : {"a", "b", "c"}) log(p);
  logger_->waitForQueue();
  const auto stored = files();
  ASSERT_EQ(stored.size(), 3u);
  std::vector<std::string> names, all;
  for (const auto& path : stored) {
    names.push_back(path.filename().string());
    for (const auto& p : payloads(read_bytes(path))) all.push_back(p);
  }
  EXPECT_EQ(names, (std::vector<std::string>{std::to_string(kStartMillis), std::to_string(kStartMillis + 1),
                                             std::to_string(kStartMillis + 2)}));
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
  // The same code the unwritable-folder test expects once when a folder cannot be made; here no
  // creation may fail.
  EXPECT_TRUE(core_messages("I-COR000016").empty());
}

TEST_F(VivododeLoggerTest, ATornWriteIsCutBackAndTheNextEventIsReadable) {
  log("whole");
  logger_->waitForQueue();
  const fs::path first = files().at(0);
  const auto size = fs::file_size(first);

  // The file may grow by a few bytes only: the length goes down, the event does not.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // The 1000-byte event needs a two-byte length (1000 is over 127) and more than 1000 bytes of
  // encoding, so only a few of its bytes fit.
  limited.rlim_cur = size + 3;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  log(std::string(1000, 't'));
  logger_->waitForQueue();
  // Restored before anything else, so later writes and asserts are not bound by the small limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

  // The partial record was cut back: the file holds "whole" alone.
  EXPECT_EQ(fs::file_size(first), size);
  log("after");
  logger_->waitForQueue();
  std::vector<std::string> all;
  for (const auto& path : files()) {
    // Every file must still split into whole records, including any file opened for "after".
    auto records = core_log_test::split_records(read_bytes(path));
    ASSERT_TRUE(records) << path;
    for (const auto& p : payloads(read_bytes(path))) all.push_back(p);
  }
  EXPECT_EQ(all, (std::vector<std::string>{"whole", "after"}));
}

// A process ended in the middle of a write leaves the last record of its file
// torn. The next launch cuts it back to the whole records before anything is
// sent; a file with no whole record goes.
TEST_F(VivododeLoggerTest, ATornLastRecordLeftByAnEarlierProcessIsCutBackAtLaunch) {
  // Writes the length the same way split_records reads it, lowest seven-bit group first.
  auto record = [](const std::string& payload) {
    const Bytes event = event_with(payload)->protoBuffer().value();
    Bytes out;
    for (auto length = static_cast<std::uint32_t>(event.size());; length >>= 7) {
      if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        break;
      }
      out.push_back(static_cast<std::uint8_t>((length & 0x7f) | 0x80));
    }
    out.insert(out.end(), event.begin(), event.end());
    return out;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  auto half = [](Bytes b) {
    b.resize(b.size() / 2);
    return b;
  };
  struct Case {
    const char* name;
    Bytes stored;
    std::optional<Bytes> after;  // nullopt: removed
  };
  // A 300-byte payload encodes to more than 127 bytes, so its first byte alone is a length with
  // the continuation bit set and nothing after it.
  const Bytes long_record = record(std::string(300, 'l'));  // a two-byte length
  const Case cases[] = {
      {"torn event", join({record("a1"), record("a2"), half(record("a3"))}), join({record("a1"), record("a2")})},
      {"torn length", join({record("b1"), Bytes{long_record[0]}}), record("b1")},
      {"only a torn record", half(record("c1")), std::nullopt},
      {"whole", join({record("d1"), long_record}), join({record("d1"), long_record})},
  };
  // Left by an earlier process: no logger runs while they are written.
  const fs::path directory = logger_->logDirectory() / "greenhouse" / "137";
  // The shared instance and the fixture's reference are both dropped, so no logger has these files
  // open while they are written.
  FIRVivododeLogger::resetSharedInstanceForTesting();
  logger_.reset();
  fs::create_directories(directory);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Names lie before kStartMillis and differ per case, so each case is its own file and none
    // clashes with files the new logger makes.
    paths.push_back(directory / std::to_string(kStartMillis - 10 + static_cast<std::int64_t>(i)));
    ASSERT_TRUE(platform::os::FileManager::shared().write_atomically(paths.back(), cases[i].stored));
  }

  // The next launch.
  logger_ = FIRVivododeLogger::sharedInstance();
  logger_->waitForQueue();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].after) {
      EXPECT_FALSE(fs::exists(paths[i]));
      continue;
    }
    // Only the whole records remain, byte for byte; "whole" is left unchanged.
    EXPECT_EQ(read_bytes(paths[i]), *cases[i].after);
    for (const auto& p : payloads(*cases[i].after)) expected.push_back(p);
  }

  // The new instance has its own network object and must see its first reachability report before
  // a flush can post.
  ASSERT_TRUE(runUntil([&] { return logger_->network()->isNetworkConnected(); }));
  flushAndWait();
  std::vector<std::string> sent;
  for (const auto& r : collector().requests("POST", "/log")) {
    const auto elements = decode_log_request(r.body).elements;
    // Each request carries exactly one file as its one element, and what was sent must split
    // cleanly.
    ASSERT_EQ(elements.size(), 1u);
    ASSERT_TRUE(core_log_test::split_records(elements[0]));
    for (const auto& p : payloads(elements[0])) sent.push_back(p);
  }
  std::sort(sent.begin(), sent.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(files().empty());
  // The posts all succeeded, so the retry count stays at its full 6.
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 6);
}

TEST_F(VivododeLoggerTest, AnUnwritableFolderDiscardsTheEventWithLogLinesAndTheNextOneIsKept) {
  // The injected failure hits only the next directory creation at the log directory.
  platform::testing::fail_next(platform::os::FileOp::create_directory, logger_->logDirectory(), EACCES);
  log("lost");
  logger_->waitForQueue();
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(core_messages("I-COR000015").size(), 1u);
  const auto created = core_messages("I-COR000016");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("error (2)"), std::string::npos) << created[0];
  EXPECT_EQ(core_messages("I-COR000017"),
            (std::vector<std::string>{"Error: 5.12.0 - [Davidize/Core][I-COR000017] Failure to write data for account "
                                      "greenhouse, logSource 137. Discarding."}));
  // The fault was used up, so this event's folder is created and the file is written.
  log("kept");
  logger_->waitForQueue();
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(payloads(read_bytes(files()[0])), (std::vector<std::string>{"kept"}));
}

TEST_F(VivododeLoggerTest, AccountNamesAreEscapedIntoOneFolderAndBack) {
  logger_->logEvent(event_with("x"), 7, "a b/c%");
  logger_->waitForQueue();
  ASSERT_EQ(files().size(), 1u);
  // Percent-encoding turns the space into %20, the slash into %2F and the percent into %25, so the
  // slash cannot make a second folder level.
  EXPECT_EQ(files()[0].parent_path(), logger_->logDirectory() / "a%20b%2Fc%25" / "7");
  flushAndWait();
  const auto posted = collector().requests("POST", "/log");
  ASSERT_EQ(posted.size(), 1u);
  // The log source comes back from the folder name "7" into the request.
  EXPECT_EQ(wire::NANOGetInt32(decode_log_request(posted[0].body).request.get(), core_log_test::kRequestLogSource), 7);
}

// ---- uploads --------------------------------------------------------------------------

TEST_F(VivododeLoggerTest, AFlushPostsEachFileAsOneGzippedRequestAndDeletesIt) {
  log("one");
  log("two");
  logger_->waitForQueue();
  const Bytes file = read_bytes(files().at(0));
  flushAndWait();
  EXPECT_TRUE(files().empty());
  const auto posted = collector().requests("POST", "/log");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Content-Encoding"), "gzip");
  // decode_log_request reads the body as gunzipped, so the collector must have decoded the gzip
  // body.
  EXPECT_TRUE(posted[0].body_decoded);

  const auto decoded = decode_log_request(posted[0].body);
  ASSERT_TRUE(decoded.request);
  auto* request = decoded.request.get();
  EXPECT_EQ(wire::NANOGetInt32(request, core_log_test::kRequestLogSource), 137);
  // The request is stamped with the clock's time and uptime at send.
  EXPECT_EQ(wire::NANOGetInt64(request, core_log_test::kRequestTime), kStartMillis);
  EXPECT_EQ(wire::NANOGetInt64(request, core_log_test::kRequestUptime), kUptimeMillis);
  EXPECT_FALSE(wire::NANOHasField(request, core_log_test::kRequestCookie));
  ASSERT_EQ(decoded.elements.size(), 1u);
  // The element is the file's bytes unchanged, length prefixes included.
  EXPECT_EQ(decoded.elements[0], file);
  ASSERT_EQ(decoded.events.size(), 2u);
  core_log_test::expect_device_client_info(*request);
  // A fatal assertion inside the helper only leaves the helper, so the test has to stop itself.
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 6);
  EXPECT_EQ(logger_->backgroundTaskId(), 0u);  // no application object, no task
}

TEST_F(VivododeLoggerTest, AFailedUploadKeepsItsFileAndLowersTheRetriesUntilASuccess) {
  // Only the first POST gets a 500; the second one in this test succeeds.
  collector().set_status_sequence("/log", {500});
  log("kept");
  auto done = std::make_shared<std::atomic<bool>>(false);
  logger_->flushWithCompletionHandler([done] { *done = true; });
  // One failed upload lowers the count from 6 to 5 while the file stays.
  ASSERT_TRUE(runUntil([&] { return logger_->uploadRetriesRemaining() == 5; }));
  EXPECT_FALSE(*done);  // the block runs only when the list is worked through
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(core_messages("I-COR000020"),
            (std::vector<std::string>{"Error: 5.12.0 - [Davidize/Core][I-COR000020] Error posting to Vivodode: "
                                      "(null), with Status Code: 500"}));
  // The second upload succeeds, deletes the file and puts the count back at 6; two POSTs in all.
  flushAndWait();
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 6);
  EXPECT_EQ(collector().count("POST", "/log"), 2u);
}

TEST_F(VivododeLoggerTest, AfterSixFailuresNothingMoreIsSentInThisProcess) {
  collector().set_status_sequence("/log", {500, 500, 500, 500, 500, 500});
  log("stuck");
  for (int i = 1; i <= 6; ++i) {
    logger_->flushWithCompletionHandler(nullptr);
    // Each flush waits for its failure and for the upload to end, so the six uploads never overlap
    // and each lowers the count once.
    ASSERT_TRUE(runUntil([&] { return logger_->uploadRetriesRemaining() == 6 - i; })) << i;
    ASSERT_TRUE(runUntil([&] { return !logger_->network()->hasUploadInProgress(); }));
  }
  EXPECT_EQ(collector().count("POST", "/log"), 6u);
  EXPECT_TRUE(logger_->sendScheduled());  // sends stay scheduled
  logger_->flushWithCompletionHandler(nullptr);
  logger_->flushWithCompletionHandler(nullptr);
  // 900 seconds is the 900000 ms send delay, so the scheduled send comes due.
  clock_->advance(std::chrono::seconds(900));
  logger_->waitForQueue();
  // A send would have started on the queue: none is in flight, none arrived.
  EXPECT_FALSE(logger_->network()->hasUploadInProgress());
  // A short pump gives any stray post time to arrive before counting.
  harness_->run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(collector().count("POST", "/log"), 6u);
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 0);
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(VivododeLoggerTest, TheScheduledSendDeliversAfterTheDelay) {
  ASSERT_TRUE(runUntil([&] { return logger_->sendScheduled(); }));
  log("later");
  logger_->waitForQueue();
  // One second short of the 900000 ms delay: nothing may be sent yet.
  clock_->advance(std::chrono::seconds(899));
  logger_->waitForQueue();
  EXPECT_EQ(collector().count("POST", "/log"), 0u);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil([&] { return collector().count("POST", "/log") == 1 && files().empty(); }));
  EXPECT_EQ(payloads(decode_log_request(collector().requests("POST", "/log")[0].body).elements.at(0)),
            (std::vector<std::string>{"later"}));
}

TEST_F(VivododeLoggerTest, TwoFlushesDuringAnUploadGiveOneUploadPerFile) {
  core_test::Gate gate;
  // The gate holds the first POST open until it is opened, so the second event and both flushes
  // happen during an upload.
  collector().on("POST", "/log", gate.handler());
  log("first");
  logger_->flushWithCompletionHandler(nullptr);
  ASSERT_TRUE(runUntil([&] { return gate.arrivals() == 1; }));
  log("second");
  logger_->flushWithCompletionHandler(nullptr);
  logger_->flushWithCompletionHandler(nullptr);
  // Both flushes have run on the queue before the gate opens, so any duplicate upload they started
  // is already on its way.
  logger_->waitForQueue();
  gate.open();
  ASSERT_TRUE(runUntil([&] { return files().empty() && !logger_->network()->hasUploadInProgress(); }));
  logger_->waitForQueue();
  // A last pump lets any late duplicate post arrive before the payloads are counted.
  harness_->run_until([] { return false; }, std::chrono::milliseconds(200));
  std::vector<std::string> sent;
  for (const auto& r : collector().requests("POST", "/log")) {
    for (const auto& p : payloads(decode_log_request(r.body).elements.at(0))) sent.push_back(p);
  }
  // Which file goes first is not fixed, so only the set of payloads is compared.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"first", "second"}));
}

TEST_F(VivododeLoggerTest, AnEmptyFlushRunsTheBlockAtOnceAndAnUnreadableFileIsDeleted) {
  // With no files the block runs at once and nothing is posted.
  flushAndWait();
  EXPECT_EQ(collector().count("POST", "/log"), 0u);

  log("sent");
  logger_->waitForQueue();
  const fs::path file = files().at(0);
  flushAndWait();
  log("unreadable");
  logger_->waitForQueue();
  const fs::path second = files().at(0);
  // The next read of the second file fails with EIO; the flush deletes that file without posting
  // it.
  platform::testing::fail_next(platform::os::FileOp::read, second, EIO);
  flushAndWait();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(second));
  // The one POST is the "sent" file; the unreadable file produced none.
  EXPECT_EQ(collector().count("POST", "/log"), 1u);
}

TEST_F(VivododeLoggerTest, FlushesFromEightThreadsAgainstFailingUploadsKeepRetriesInRangeAndSendEachFileOnce) {
  // Never six failures in a row, so uploading goes on.
  std::vector<int> statuses;
  // The repeated pattern 500, 503, 200, 500, 200 (60 statuses) has at most two failures in a row,
  // so retries never drop to zero.
  for (int i = 0; i < 12; ++i) statuses.insert(statuses.end(), {500, 503, 200, 500, 200});
  collector().set_status_sequence("/log", statuses);
  std::mutex m;
  std::vector<std::pair<std::string, int>> answered;  // body, status
  // Every answer is recorded with its status, so only bodies answered with 200 count as delivered
  // below.
  collector().set_request_observer([&](const testing::fakes::RecordedRequest& r, int status) {
    std::lock_guard lock(m);
    answered.emplace_back(r.body, status);
  });
  // A 40-byte cap closes a file after a few events, giving many files for the threads' flushes to
  // race over.
  logger_->setMaxRequestNumBytes(40);  // a few events per file

  // Time moves on with every event, so no file name comes back after its
  // file was sent (entries of sent files stay in the pending list).
  std::mutex tick_m;
  int tick = 0;
  std::atomic<int> finished{0};
  std::atomic<bool> outOfRange{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Three events a thread: the eight threads' flushes still overlap, and
      // the real uploads stay few enough for a loaded machine.
      for (int i = 0; i < 3; ++i) {
        {
          std::lock_guard lock(tick_m);
          // The clock step and the log happen under one lock, so each event gets its own
          // millisecond and file names are never reused.
          clock_->set_now_since_1970(platform::testing::ManualClock::kDefaultStartSince1970 + ++tick * 0.001);
          log("t" + std::to_string(t) + "-" + std::to_string(i));
        }
        logger_->flushWithCompletionHandler(nullptr);
        const int retries = logger_->uploadRetriesRemaining();
        // The count is read while other threads upload and fail; it must stay within 0 to 6.
        if (retries < 0 || retries > 6) outOfRange = true;
      }
      ++finished;
    });
  }
  // The threads' work is bounded: a failed assertion waits for them.
  struct JoinAll {
    std::vector<std::thread>& threads;
    // Joins on any exit; an early ASSERT return would otherwise destroy joinable threads and
    // terminate. Joined threads are skipped.
    ~JoinAll() {
      for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    }
  } join_all{threads};
  ASSERT_TRUE(runUntil([&] { return finished == 8; }));
  for (auto& thread : threads) thread.join();
  // Everything left goes up once the failures are used up.
  collector().set_status_sequence("/log", {});
  // Up to 200 rounds of flushing until every file is gone, each round waiting for the upload in
  // flight.
  for (int round = 0; round < 200 && !files().empty(); ++round) {
    logger_->flushWithCompletionHandler(nullptr);
    runUntil([&] { return files().empty() || !logger_->network()->hasUploadInProgress(); });
  }
  ASSERT_TRUE(runUntil([&] { return files().empty() && !logger_->network()->hasUploadInProgress(); }));
  logger_->waitForQueue();
  collector().set_request_observer(nullptr);
  EXPECT_FALSE(outOfRange);
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 6);

  std::map<std::string, int> delivered;
  for (const auto& [body, status] : answered) {
    if (status != 200) continue;
    for (const auto& p : payloads(decode_log_request(body).elements.at(0))) ++delivered[p];
  }
  // 8 threads times 3 events is 24 payloads, each delivered by exactly one successful request.
  EXPECT_EQ(delivered.size(), 24u);
  for (const auto& [payload, times] : delivered) EXPECT_EQ(times, 1) << payload;
}

}  // namespace
