// The user log, errors and custom exceptions (A/B rotation by size and by
// entries, truncation at a character boundary, the early-use warning) and the
// key-value stores (compaction, deletion, the entry cap, the merged read over
// damaged files, a compaction whose temporary file cannot be made, children
// killed while setting keys).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/context.h"
#include "crash/capture/setup.h"
#include "crash/capture/user_logging.h"
#include "platform/foundation/error.h"
#include "platform/testing/capture.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "testing/harness/appsim_process.h"
#include "tests/crash/context_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using platform::foundation::Array;
using platform::foundation::Dict;
using platform::foundation::Value;

// The file's record lines (none for a missing file).
Array user_logging_test_lines(const fs::path& path) {
  // The reader's nullopt becomes an empty array, so a test can count the lines of a file that a
  // swap or compaction has deleted without checking that it exists.
  return crash::CLSFileReadSections(path.c_str(), false).value_or(Array{});
}

// Stored texts are hex. The two markers make a failed expectation show whether the value was not a
// string, or was a string whose hex did not decode.
std::string user_logging_test_unhex(const Value& value) {
  return value.string() ? crash::CLSHexStringToString(*value.string()).value_or("<bad hex>") : "<not a string>";
}

// Each test gets its own temporary device. The context is built only when a test calls initialize,
// so a test can first change config_ or place files in the report folder.
class UserLoggingTest : public ::testing::Test {
 protected:
  // The report folder is made before initialize because some tests write files there first, and
  // one uses the logging calls before any context exists.
  void SetUp() override {
    reports_ = device_.root() / "report";
    fs::create_directories(reports_);
  }
  void TearDown() override {
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }

  void initialize() {
    // The device boots once per fixture. A test that resets the context and calls initialize
    // again, as the zero-limit test does, must not boot it a second time.
    if (!booted_) {
      ASSERT_TRUE(device_.boot());
      booted_ = true;
    }
    // config_ keeps only a pointer into root_path_. That string is never modified, so the pointer
    // stays valid for the whole test.
    config_.rootPath = root_path_.c_str();
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    // The flag is set by a block queued when the set-up group is done.
    ASSERT_TRUE(crash_test::wait_for_context_initialized());
  }

  // Waits for the writes, swaps and compactions queued so far.
  static void drain() {
    // An ASSERT inside a helper returns only from the helper: a failed drain is recorded, but the
    // calling test keeps running.
    ASSERT_TRUE(crash_test::drain_logging_queue());
  }

  // Both dereference the global context pointers, so they are usable only after initialize has
  // succeeded.
  static crash::CLSReadOnlyContext& ro() { return *crash::_clsContext.readonly; }
  static crash::CLSWritableContext& rw() { return *crash::_clsContext.writable; }
  std::string sdk_log() const { return platform::testing::read_file(reports_ / "sdk.log"); }

  // A nullopt value passes a null value pointer, which the store records as a deletion of the key.
  // The empty string in v is then never used.
  static void set_user_key(const std::string& key, const std::optional<std::string>& value) {
    const Value k(key);
    const Value v(value.value_or(""));
    crash::CLSUserLoggingRecordUserKeyValue(&k, value ? &v : nullptr);
  }
  // With decode false, keys and values stay the hex texts found in the files. A failed read yields
  // an empty dictionary.
  static Dict user_entries(bool decode = true) {
    return crash::CLSUserLoggingGetCompactedKVEntries(&ro().logging.userKVStorage, decode).value_or(Dict{});
  }

  // Declared before root_path_, so it is constructed first and root_path_ can be computed from its
  // root.
  platform::testing::TempDevice device_{"crash-userlog"};
  fs::path reports_;
  std::string root_path_ = (device_.root() / "report").string();
  crash::CLSContextInitConfig config_;
  bool booted_ = false;
};

// Each configured limit lands in its storage: the log is limited by size, errors and custom
// exceptions by entry count, and the user store by maxKeyValues. The error limit equals
// maxCustomExceptions here. The internal store's cap of 32 and both thresholds of 64 are not set
// by this config.
TEST_F(UserLoggingTest, SetUpFillsThePathsAndLimits) {
  config_.maxLogSize = 65536;
  config_.maxCustomExceptions = 8;
  config_.errorsEnabled = true;
  config_.maxKeyValues = 40;
  initialize();
  const auto& logging = ro().logging;
  const std::string root = root_path_ + "/";
  EXPECT_EQ(logging.logStorage.aPath, root + "log_a.clsrecord");
  EXPECT_EQ(logging.logStorage.bPath, root + "log_b.clsrecord");
  EXPECT_EQ(logging.errorStorage.aPath, root + "errors_a.clsrecord");
  EXPECT_EQ(logging.customExceptionStorage.bPath, root + "custom_exception_b.clsrecord");
  EXPECT_EQ(logging.userKVStorage.incrementalPath, root + "user_incremental_kv.clsrecord");
  EXPECT_EQ(logging.userKVStorage.compactedPath, root + "user_compacted_kv.clsrecord");
  EXPECT_EQ(logging.internalKVStorage.incrementalPath, root + "internal_incremental_kv.clsrecord");
  EXPECT_EQ(logging.internalKVStorage.compactedPath, root + "internal_compacted_kv.clsrecord");
  EXPECT_TRUE(logging.logStorage.restrictedBySize);
  EXPECT_EQ(logging.logStorage.maxSize, 65536);
  EXPECT_FALSE(logging.errorStorage.restrictedBySize);
  EXPECT_EQ(logging.errorStorage.maxEntries, 8);
  // The entry counters live in the writable context; the read-only storages only point at them.
  EXPECT_EQ(logging.errorStorage.entryCount, &rw().logging.errorsCount);
  EXPECT_EQ(logging.customExceptionStorage.maxEntries, 8);
  EXPECT_EQ(logging.customExceptionStorage.entryCount, &rw().logging.customExceptionCount);
  EXPECT_EQ(logging.userKVStorage.maxEntries, 40);
  EXPECT_EQ(logging.internalKVStorage.maxEntries, 32);
  EXPECT_EQ(logging.userKVStorage.compactionThreshold, 64);
  EXPECT_EQ(logging.internalKVStorage.compactionThreshold, 64);
  // Each A/B pair starts with A active.
  EXPECT_EQ(rw().logging.activeUserLogPath, logging.logStorage.aPath);
  EXPECT_EQ(rw().logging.activeErrorLogPath, logging.errorStorage.aPath);
  EXPECT_EQ(rw().logging.activeCustomExceptionPath, logging.customExceptionStorage.aPath);
}

TEST_F(UserLoggingTest, LogSwapsBySizeAndTheCrossingLineStaysInTheOlderFile) {
  config_.maxLogSize = 64 * 1024;
  initialize();
  // Each message is 705 bytes: four digits, a space and 700 x's. Hex-encoded it is about 1410
  // bytes, so roughly 46 lines fill a 64 KiB file.
  const std::string filler(700, 'x');
  constexpr int kMessages = 300;  // about 6.5 files' worth: several swaps each way
  for (int i = 0; i < kMessages; ++i) crash::CLSLog("%04d %s", i, filler.c_str());
  drain();

  // The older file is whichever of A and B is not active.
  const fs::path current = rw().logging.activeUserLogPath;
  const fs::path older = current == fs::path(ro().logging.logStorage.aPath) ? ro().logging.logStorage.bPath
                                                                             : ro().logging.logStorage.aPath;
  const std::string olderText = platform::testing::read_file(older);
  const std::string currentText = platform::testing::read_file(current);
  // A swap happens only once a write takes the file to the limit, so the file just left holds at
  // least 64 KiB and the active one is still under it.
  ASSERT_GE(olderText.size(), 64u * 1024);
  EXPECT_LT(currentText.size(), 64u * 1024);
  // Only the older file's last line is past the limit.
  const std::size_t lastLine = olderText.rfind('\n', olderText.size() - 2);
  ASSERT_NE(lastLine, std::string::npos);
  EXPECT_LT(lastLine + 1, 64u * 1024);

  // Together they hold the newest messages, in order, without a gap.
  std::vector<int> numbers;
  // Reading older before current gives the messages in the order they were logged.
  for (const fs::path& path : {older, current}) {
    for (const Value& line : user_logging_test_lines(path)) {
      const std::string msg = user_logging_test_unhex(line["log"]["msg"]);
      // The first four characters are the %04d number; the filler starts after the space at index
      // 4.
      numbers.push_back(std::stoi(msg.substr(0, 4)));
      EXPECT_EQ(msg.substr(5), filler);
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kMessages - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  // Two files hold at most 64 KiB each plus one crossing line, at 1400 bytes or more a line:
  // 131072 / 1400 = 93, so at most 94 of the 300 lines remain and the oldest were dropped.
  EXPECT_LT(numbers.size(), 2u * 64 * 1024 / 1400 + 2);
}

// With a limit of 16, twenty records leave 16 in A and 4 in B, with B active. Twelve more bring B
// to 16, which swaps back to A, removes the old A and resets the counter.
TEST_F(UserLoggingTest, ErrorsAndCustomExceptionsSwapAtTheEntryLimit) {
  config_.maxCustomExceptions = 16;
  config_.errorsEnabled = true;
  initialize();
  const Value error = Value::object(std::make_shared<platform::foundation::Error>("Domain", 7));
  struct Case {
    const char* name;
    const crash::CLSUserLoggingABStorage* storage;
    const char** active;
    // Takes the entry's index; the error recorder ignores it, and the custom exception writer
    // stores it as n.
    std::function<void(int)> record;
  };
  const Case cases[] = {
      {"errors", &ro().logging.errorStorage, &rw().logging.activeErrorLogPath,
       [&](int) { crash::CLSUserLoggingRecordError(&error, nullptr); }},
      {"custom exceptions", &ro().logging.customExceptionStorage, &rw().logging.activeCustomExceptionPath,
       [](int i) {
         // Custom exceptions go through the generic A/B writer, which hands the active file to the
         // callback. The callback writes one exception section per entry; the swaps seen below
         // come from this call.
         crash::CLSUserLoggingWriteAndCheckABFiles(&ro().logging.customExceptionStorage,
                                                   &rw().logging.activeCustomExceptionPath, [i](crash::CLSFile* file) {
                                                     crash::CLSRecordBeginSection(file, "exception");
                                                     crash::CLSRecordBeginObject(file);
                                                     crash::CLSRecordPutUnsigned(file, "n", i);
                                                     crash::CLSRecordEndObject(file);
                                                     crash::CLSRecordEndSection(file);
                                                   });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 20; ++i) c.record(i);
    drain();
    EXPECT_EQ(user_logging_test_lines(c.storage->aPath).size(), 16u);
    EXPECT_EQ(user_logging_test_lines(c.storage->bPath).size(), 4u);
    EXPECT_EQ(*c.active, c.storage->bPath);
    // Twelve more fill B: A is emptied and current again.
    for (int i = 20; i < 32; ++i) c.record(i);
    drain();
    EXPECT_FALSE(fs::exists(c.storage->aPath));
    EXPECT_EQ(user_logging_test_lines(c.storage->bPath).size(), 16u);
    EXPECT_EQ(*c.active, c.storage->aPath);
    // The counter tracks entries in the active file, so it is zero right after the swap to the
    // fresh A.
    EXPECT_EQ(*c.storage->entryCount, 0);
  }
}

TEST_F(UserLoggingTest, NothingIsWrittenWhenTheLimitIsZero) {
  // Error reporting off; no custom exceptions; no log size.
  config_.maxCustomExceptions = 16;
  config_.errorsEnabled = false;
  config_.maxLogSize = 0;
  initialize();
  const Value error = Value::object(std::make_shared<platform::foundation::Error>("Domain", 7));
  crash::CLSUserLoggingRecordError(&error, nullptr);
  crash::CLSLogMessage("hello");
  drain();
  for (const char* name : {"errors_a.clsrecord", "errors_b.clsrecord", "log_a.clsrecord", "log_b.clsrecord"}) {
    EXPECT_FALSE(fs::exists(reports_ / name)) << name;
  }
  // Anything but an error is ignored.
  config_.errorsEnabled = true;
  // config_ is read only at initialize, so the context is reset and built again to pick up
  // errorsEnabled; booted_ prevents a second boot.
  crash::CLSContextResetForTesting();
  initialize();
  const Value notAnError("Domain");
  // A string value and a null pointer each fail the error check and create no file.
  crash::CLSUserLoggingRecordError(&notAnError, nullptr);
  crash::CLSUserLoggingRecordError(nullptr, nullptr);
  drain();
  EXPECT_FALSE(fs::exists(reports_ / "errors_a.clsrecord"));
}

// Before any context exists, each call prints the warning with its message appended and records
// nothing. A null message prints nothing, so three calls give two lines.
TEST_F(UserLoggingTest, EarlyLogCallsWarnEachTimeUntilSilenced) {
  platform::testing::CaptureSinks capture;
  crash::CLSLogMessage("first");
  crash::CLSLog("second %d", 2);
  crash::CLSLogMessage(nullptr);
  const std::string warning =
      "[Divavozovid:Crash] WARNING: CLSLog has been used before (or concurrently with) Divavozovid initialization and "
      "cannot be recorded. The message was: \n";
  EXPECT_THAT(capture.log_lines(), ::testing::ElementsAre(warning + "first", warning + "second 2"));
  crash::CLSUserLoggingDisableUninitializedWarning();
  crash::CLSLogMessage("third");
  EXPECT_EQ(capture.log_lines().size(), 2u);
  // Nothing was recorded, and the later context records normally.
  config_.maxLogSize = 1024;
  // Only the message logged after initialize reaches log_a, so early messages are dropped, not
  // buffered.
  initialize();
  crash::CLSLogMessage("fourth");
  drain();
  const Array lines = user_logging_test_lines(reports_ / "log_a.clsrecord");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(user_logging_test_unhex(lines[0]["log"]["msg"]), "fourth");
}

TEST_F(UserLoggingTest, LongMessagesAreCutAtACharacterBoundary) {
  // A fixed clock makes each record's time known: 1600000000.123456 s is stored as 1600000000123
  // ms, with the microseconds dropped.
  const auto clock = platform::testing::ManualClock::install(1600000000.123456);
  config_.maxLogSize = 10;
  initialize();
  platform::testing::CaptureSinks capture;
  // "€" is three bytes.
  struct Case {
    std::string message, kept;
    bool warned;
  };
  // "abcdefgh€" is 11 bytes; byte 10 falls inside the €, so the whole character goes and 8 bytes
  // stay. "abcdefghi€" is 12 bytes; the cut lands in the €'s second byte and 9 bytes stay. Four €
  // are 12 bytes; the tenth byte begins the fourth €, so three remain.
  const Case cases[] = {
      {"abcdefg\u20ac", "abcdefg\u20ac", false},     // 10 bytes: fits
      {"abcdefgh\u20ac", "abcdefgh", true},          // the character would cross byte 10
      {"abcdefghi\u20ac", "abcdefghi", true},        // cut inside its second byte
      {"abcdefghij\u20ac", "abcdefghij", true},      // the limit falls before it
      {"\u20ac\u20ac\u20ac\u20ac", "\u20ac\u20ac\u20ac", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Warnings from earlier cases are cleared, so each case checks only its own.
    capture.clear();
    crash::CLSLogMessage(c.message.c_str());
    drain();
    // Each line passes the limit: it sits alone in the file just left.
    const char* written = rw().logging.activeUserLogPath == ro().logging.logStorage.aPath
                              ? ro().logging.logStorage.bPath
                              : ro().logging.logStorage.aPath;
    const Array lines = user_logging_test_lines(written);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(user_logging_test_unhex(lines.back()["log"]["msg"]), c.kept);
    EXPECT_EQ(lines.back()["log"]["time"].as_int(), 1600000000123);
    if (c.warned) {
      // The warning gives the message's full size and says 10 bytes even when the character
      // boundary keeps fewer.
      EXPECT_THAT(capture.log_lines(), ::testing::Contains("WARNING: Attempted to write " +
                                                          std::to_string(c.message.size()) +
                                                          " bytes, but 10 is the maximum size of the log. "
                                                          "Truncating to 10 bytes.\n"));
    } else {
      EXPECT_TRUE(capture.log_lines().empty());
    }
  }
}

TEST_F(UserLoggingTest, ErrorReadsBackWithItsPairsAndTheRecordingStack) {
  // The error's time is stored in whole seconds, 1600000123, with the .9 truncated rather than
  // rounded.
  const auto clock = platform::testing::ManualClock::install(1600000123.9);
  config_.maxCustomExceptions = 4;
  config_.errorsEnabled = true;
  initialize();
  auto error = std::make_shared<platform::foundation::Error>(
      "com.example.\u00e9rrors", -42, Dict{{"NSLocalizedDescription", "It broke"}, {"count", 3}});
  const Value value = Value::object(error);
  const Dict extra{{"screen", "home"}, {"tags", Array{"a", "b"}}};
  std::uintptr_t returnAddress = 0;
  // The recording frame's caller: a lambda that is not inlined.
  [&]() __attribute__((noinline)) {
    // Recorded inside a lambda that is not inlined, so the lambda is a real frame. Its return
    // address, taken right after, is a pc the captured stack must contain.
    crash::CLSUserLoggingRecordError(&value, &extra);
    returnAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  }();
  drain();
  const Array lines = user_logging_test_lines(reports_ / "errors_a.clsrecord");
  ASSERT_EQ(lines.size(), 1u);
  const Value& line = lines[0]["error"];
  EXPECT_EQ(user_logging_test_unhex(line["domain"]), "com.example.\u00e9rrors");
  EXPECT_EQ(line["code"].as_int(), -42);
  EXPECT_EQ(line["time"].as_int(), 1600000123);
  // Turns the stored array of [key, value] pairs into decoded strings; a member that is not an
  // array gives no pairs.
  auto pairs = [](const Value& array) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Value& pair : array.array() ? *array.array() : Array{}) {
      out.emplace_back(user_logging_test_unhex(pair[0]), user_logging_test_unhex(pair[1]));
    }
    return out;
  };
  // Non-string values are stored as text: the integer 3 becomes "3", and an array becomes its
  // describe() text.
  EXPECT_THAT(pairs(line["info"]), ::testing::ElementsAre(std::pair<std::string, std::string>("NSLocalizedDescription", "It broke"),
                                                         std::pair<std::string, std::string>("count", "3")));
  EXPECT_THAT(pairs(line["extra_info"]),
              ::testing::ElementsAre(std::pair<std::string, std::string>("screen", "home"),
                                     std::pair<std::string, std::string>("tags", platform::foundation::describe(Array{"a", "b"}))));
  std::vector<std::uintptr_t> stack;
  // Addresses are stored as integers.
  for (const Value& address : *line["stacktrace"].array()) stack.push_back(static_cast<std::uintptr_t>(*address.as_int()));
  EXPECT_THAT(stack, ::testing::Contains(returnAddress));

  // Empty dictionaries write no member.
  const Value plain = Value::object(std::make_shared<platform::foundation::Error>("D", 1));
  const Dict none;
  crash::CLSUserLoggingRecordError(&plain, &none);
  drain();
  // The second error is appended to errors_a, since two entries stay under the limit of 4.
  const Value second = user_logging_test_lines(reports_ / "errors_a.clsrecord").back()["error"];
  EXPECT_FALSE(second.dict()->contains("info"));
  EXPECT_FALSE(second.dict()->contains("extra_info"));
}

// The threshold is 64 writes. The first 63 sets stay in the incremental file; the 64th compacts
// all 64 lines for one key into a single line holding the last value, then removes the incremental
// file.
TEST_F(UserLoggingTest, SixtyFourSetsOfOneKeyCompactToOneLine) {
  config_.maxKeyValues = 64;
  initialize();
  for (int i = 0; i < 63; ++i) set_user_key("color", "shade " + std::to_string(i));
  drain();
  EXPECT_EQ(user_logging_test_lines(ro().logging.userKVStorage.incrementalPath).size(), 63u);
  EXPECT_FALSE(fs::exists(ro().logging.userKVStorage.compactedPath));
  set_user_key("color", "blue");
  drain();
  EXPECT_FALSE(fs::exists(ro().logging.userKVStorage.incrementalPath));
  const Array compacted = user_logging_test_lines(ro().logging.userKVStorage.compactedPath);
  ASSERT_EQ(compacted.size(), 1u);
  EXPECT_EQ(user_logging_test_unhex(compacted[0]["kv"]["key"]), "color");
  EXPECT_EQ(user_logging_test_unhex(compacted[0]["kv"]["value"]), "blue");
  // The compaction resets the write counter.
  EXPECT_EQ(rw().logging.userKVCount, 0);
  EXPECT_EQ(user_entries(), (Dict{{"color", "blue"}}));
  EXPECT_FALSE(fs::exists(std::string(ro().logging.userKVStorage.compactedPath) + ".compacting"));
  // Later sets go to a new incremental file over the compacted one.
  set_user_key("size", "7");
  drain();
  EXPECT_EQ(user_entries(), (Dict{{"color", "blue"}, {"size", "7"}}));
  // The raw read keeps the hex texts.
  EXPECT_EQ(user_entries(false), (Dict{{"636f6c6f72", "626c7565"}, {"73697a65", "37"}}));
}

// Three sets make three incremental lines. The third has a null value, which removes a from the
// merged set.
TEST_F(UserLoggingTest, NilRemovesAKeyAndBadPointersAreChecked) {
  config_.maxKeyValues = 64;
  initialize();
  set_user_key("a", "1");
  set_user_key("b", "2");
  set_user_key("a", std::nullopt);
  drain();
  EXPECT_EQ(user_entries(), (Dict{{"b", "2"}}));
  const Array lines = user_logging_test_lines(ro().logging.userKVStorage.incrementalPath);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2]["kv"]["value"].is_null());

  // A bad key records nothing; a bad value is clamped to nil (a deletion).
  const Value b("b");
  // Of these three calls, only the clamped value writes a line, which deletes b, so the file grows
  // from 3 lines to 4.
  crash::CLSUserLoggingRecordUserKeyValue(nullptr, &b);
  crash::CLSUserLoggingRecordUserKeyValue(reinterpret_cast<const Value*>(std::uintptr_t{16}), &b);
  crash::CLSUserLoggingRecordUserKeyValue(&b, reinterpret_cast<const Value*>(std::uintptr_t{24}));
  drain();
  EXPECT_EQ(user_logging_test_lines(ro().logging.userKVStorage.incrementalPath).size(), 4u);
  EXPECT_EQ(user_entries(), Dict{});
  const std::string log = sdk_log();
  EXPECT_THAT(log, HasSubstr("WARN  [CLSUserLoggingRecordKeyValue:"));
  EXPECT_THAT(log, HasSubstr("] User provided bad key\n"));
  EXPECT_THAT(log, HasSubstr("] Bad value pointer being clamped to nil\n"));

  // Through a compaction the removal holds.
  set_user_key("c", "3");
  set_user_key("c", std::nullopt);
  for (int i = 0; i < 58; ++i) set_user_key("d", std::to_string(i));
  drain();
  EXPECT_FALSE(fs::exists(ro().logging.userKVStorage.incrementalPath));
  EXPECT_EQ(user_entries(), (Dict{{"d", "57"}}));
}

TEST_F(UserLoggingTest, CompactionCutsTheSetToTheMaximumWithAnInfoLine) {
  config_.maxKeyValues = 5;
  initialize();
  // With a maximum of 5, 64 distinct keys reach the threshold, and the compaction keeps five of
  // them (key0 to key4) and logs the cut at INFO level.
  for (int i = 0; i < 64; ++i) set_user_key("key" + std::to_string(i), "v");
  drain();
  const Dict entries = user_entries();
  EXPECT_EQ(entries.keys(), (std::vector<std::string>{"key0", "key1", "key2", "key3", "key4"}));
  EXPECT_THAT(sdk_log(), HasSubstr("] Truncating KV set, which is above max 5\n"));
  EXPECT_THAT(sdk_log(), HasSubstr("INFO  [CLSUserLoggingCompactKVEntries:"));
}

TEST_F(UserLoggingTest, InternalKeysAreWrittenOnTheCallingThread) {
  initialize();
  const Value key("user_id"), value(12345);
  // Held on the logging queue: the write must not need it.
  const auto queue = crash::CLSContextLoggingQueue();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task blocks the logging queue until release is set. If the internal write were queued, it
  // could not run, and the read below would find nothing.
  queue->async([released] { released.wait(); });
  crash::CLSUserLoggingWriteInternalKeyValue(&key, &value);
  const Dict entries =
      crash::CLSUserLoggingGetCompactedKVEntries(&ro().logging.internalKVStorage, true).value_or(Dict{});
  // Released right after the read and before the expectations, so the queue is freed whatever they
  // find.
  release.set_value();
  // The integer 12345 reads back as the text "12345", and the internal counter counts this one
  // write.
  EXPECT_EQ(entries, (Dict{{"user_id", "12345"}}));
  EXPECT_EQ(rw().logging.internalKVCount, 1);
  // The queued road reaches the same store.
  const Value name("user_name"), who("Ann");
  // The queued path needs drain before its entry can be read.
  crash::CLSUserLoggingRecordInternalKeyValue(&name, &who);
  drain();
  EXPECT_EQ(crash::CLSUserLoggingGetCompactedKVEntries(&ro().logging.internalKVStorage, true).value_or(Dict{}),
            (Dict{{"user_id", "12345"}, {"user_name", "Ann"}}));
}

TEST_F(UserLoggingTest, MergedReadDropsBadLinesAndDecodes) {
  config_.maxKeyValues = 64;
  initialize();
  const auto& storage = ro().logging.userKVStorage;
  {
    std::ofstream compacted(storage.compactedPath);
    compacted << R"({"kv":{"key":"61","value":"31"}})" << "\n"       // a = 1
              << R"({"kv":{"key":"62"}})" << "\n"                    // no value
              << R"({"kv":{"value":"33"}})" << "\n"                  // no key
              << R"({"kv":{"key":"63","value":"3x"}})" << "\n"       // c: not hex
              << R"({"kv":{"key":"64","value":"34"}})" << "\n"       // d = 4
              << R"({"kv":{"key":"65","value":"35"})" << "\n"        // cut short
              << R"({"other":{"key":"66","value":"36"}})" << "\n";   // not a kv line
    std::ofstream incremental(storage.incrementalPath);
    incremental << R"({"kv":{"key":"61","value":null}})" << "\n"     // a removed
                << R"({"kv":{"key":"67","value":"37"}})" << "\n"     // g = 7
                << R"({"kv":{"key":"64"}})" << "\n"                  // no value
                << R"({"kv":{"key":7,"value":"38"}})" << "\n"        // key not text
                << R"({"kv":{"key":"64","value":"3434"}})" << "\n";  // d = 44
  }
  // Raw read: a is removed by the incremental null. The valueless b line, the keyless line, the
  // cut-short line, the non-kv line and the numeric key are dropped. c keeps "3x" unchecked, d
  // ends with the last incremental value, and g is added.
  EXPECT_EQ(crash::CLSUserLoggingGetCompactedKVEntries(&storage, false),
            (Dict{{"63", "3x"}, {"64", "3434"}, {"67", "37"}}));
  // Hex is read up to its first bad pair: "3x" is the empty text.
  EXPECT_EQ(crash::CLSUserLoggingGetCompactedKVEntries(&storage, true), (Dict{{"c", ""}, {"d", "44"}, {"g", "7"}}));
  const std::string log = sdk_log();
  EXPECT_THAT(log, HasSubstr("] compacted key/value contains a nil and must be dropped\n"));
  EXPECT_THAT(log, HasSubstr("] incremental key/value contains a nil and must be dropped\n"));
  // A null storage gives nullopt, not an empty dictionary, and logs an error.
  EXPECT_EQ(crash::CLSUserLoggingGetCompactedKVEntries(nullptr, true), std::nullopt);
  EXPECT_THAT(sdk_log(), HasSubstr("ERROR [CLSUserLoggingGetCompactedKVEntries:"));

  // An unreadable file (a link to nothing) is deleted.
  fs::remove(storage.incrementalPath);
  // The read deletes the dangling link and merges the compacted file alone, so a is back at 1 and
  // d at 4.
  fs::create_symlink(reports_ / "missing", storage.incrementalPath);
  EXPECT_EQ(crash::CLSUserLoggingGetCompactedKVEntries(&storage, true), (Dict{{"a", "1"}, {"c", ""}, {"d", "4"}}));
  EXPECT_FALSE(fs::is_symlink(storage.incrementalPath));
}

TEST_F(UserLoggingTest, ACompactionWhoseTemporaryFileCannotBeMadeLeavesBothFiles) {
  config_.maxKeyValues = 64;
  initialize();
  const auto& storage = ro().logging.userKVStorage;
  {
    std::ofstream compacted(storage.compactedPath);
    compacted << R"({"kv":{"key":"6f6c64","value":"31"}})" << "\n";  // old = 1
  }
  const std::string compactedBefore = platform::testing::read_file(storage.compactedPath);
  // A folder where the temporary file would go: it cannot be opened for writing.
  fs::create_directory(std::string(storage.compactedPath) + ".compacting");
  // 64 sets cycling through k0..k7 reach the threshold; each key's last value comes from i =
  // 56..63.
  for (int i = 0; i < 64; ++i) set_user_key("k" + std::to_string(i % 8), std::to_string(i));
  drain();
  // The failed compaction leaves the old compacted file byte for byte, and all 64 incremental
  // lines stay.
  EXPECT_EQ(platform::testing::read_file(storage.compactedPath), compactedBefore);
  EXPECT_EQ(user_logging_test_lines(storage.incrementalPath).size(), 64u);
  EXPECT_THAT(sdk_log(), HasSubstr("] Error: Unable to open compacted k-v file\n"));
  Dict expected{{"old", "1"}};
  for (int i = 56; i < 64; ++i) expected.set("k" + std::to_string(i % 8), std::to_string(i));
  EXPECT_EQ(user_entries(), expected);
  // The counter is reset although the compaction failed, so the next attempt waits for 64 more
  // writes.
  EXPECT_EQ(rw().logging.userKVCount, 0);

  // Once the way is clear, the next threshold compacts everything.
  fs::remove(std::string(storage.compactedPath) + ".compacting");
  // The incremental file now holds 128 lines. This compaction succeeds and writes old plus k0..k7:
  // 9 lines.
  for (int i = 0; i < 64; ++i) set_user_key("k0", "again");
  drain();
  EXPECT_FALSE(fs::exists(storage.incrementalPath));
  expected.set("k0", "again");
  EXPECT_EQ(user_entries(), expected);
  EXPECT_EQ(user_logging_test_lines(storage.compactedPath).size(), 9u);
}

// What the compaction's syncs saw: each synced path with the state of the
// store's files at that moment; a path to refuse (EIO) when set.
struct UserLoggingSyncs {
  struct Seen {
    std::string path;
    std::size_t temporaryLines;  // lines of the temporary file then
    bool compactedReplaced;      // the compacted file is the new one
    bool incrementalThere;
  };
  std::vector<Seen> seen;
  // Canonical paths of the two files, compared with what /proc reports, and the path whose sync is
  // refused; an empty refuse refuses nothing.
  std::string compacted, incremental, refuse;
};
// Global because the sync hook is a plain function pointer with no argument for state. The test
// sets it before installing the hook.
UserLoggingSyncs* user_logging_syncs = nullptr;

// Runs in place of fsync. It resolves fd to a path through the Linux /proc/self/fd link, snapshots
// the store's files, then fails with EIO for the chosen path or syncs for real.
int user_logging_test_sync(int fd) {
  UserLoggingSyncs& syncs = *user_logging_syncs;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code error;
  // A failed read leaves path empty; the sync is still recorded, and it is never refused.
  const std::string path = fs::read_symlink(link, error).string();
  syncs.seen.push_back({path, user_logging_test_lines(syncs.compacted + ".compacting").size(),
                        user_logging_test_lines(syncs.compacted).size() == 8, fs::exists(syncs.incremental)});
  if (!syncs.refuse.empty() && path == syncs.refuse) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// The compaction syncs its file, whole, before the rename, and the folder
// after it, before the incremental file goes. A file that does not sync
// leaves both files as they were; a folder that does not sync keeps the
// incremental file beside the new compacted one (the merged set the same).
TEST_F(UserLoggingTest, ACompactionSyncsItsFileBeforeTheRenameAndTheFolderBeforeTheRemoval) {
  config_.maxKeyValues = 64;
  initialize();
  const auto& storage = ro().logging.userKVStorage;
  UserLoggingSyncs syncs;
  // Canonical paths are needed because the /proc link names the resolved path.
  syncs.compacted = fs::weakly_canonical(storage.compactedPath).string();
  syncs.incremental = fs::weakly_canonical(storage.incrementalPath).string();
  user_logging_syncs = &syncs;
  // The hook stays installed until Restore's destructor, which runs on every way out of the test,
  // a failed ASSERT included.
  crash::CLSFileSetSyncFunction(&user_logging_test_sync);
  struct Restore {
    ~Restore() { crash::CLSFileSetSyncFunction(nullptr); }
  } restore;
  const std::string folder = fs::path(syncs.compacted).parent_path().string();
  Dict expected;
  for (int i = 0; i < 8; ++i) expected.set("k" + std::to_string(i), std::to_string(56 + i));

  // Round one refuses the temporary file's sync. The compaction stops there: it removes the
  // temporary file and leaves no compacted file, all 64 incremental lines, and the same merged
  // set.
  syncs.refuse = syncs.compacted + ".compacting";
  for (int i = 0; i < 64; ++i) set_user_key("k" + std::to_string(i % 8), std::to_string(i));
  drain();
  ASSERT_EQ(syncs.seen.size(), 1u);
  EXPECT_FALSE(fs::exists(storage.compactedPath));
  EXPECT_FALSE(fs::exists(syncs.refuse));
  EXPECT_EQ(user_logging_test_lines(storage.incrementalPath).size(), 64u);
  EXPECT_THAT(sdk_log(), HasSubstr("] Error: Unable to write compacted KV store "));
  EXPECT_EQ(user_entries(), expected);

  syncs.seen.clear();
  // Round two refuses the folder's sync. The 8-line temporary file is synced before the compacted
  // file is replaced, and the folder after it; the incremental file is still present and is then
  // kept.
  syncs.refuse = folder;
  for (int i = 0; i < 64; ++i) set_user_key("k" + std::to_string(i % 8), std::to_string(i));
  drain();
  ASSERT_EQ(syncs.seen.size(), 2u);
  EXPECT_EQ(syncs.seen[0].path, syncs.compacted + ".compacting");
  EXPECT_EQ(syncs.seen[0].temporaryLines, 8u);
  EXPECT_FALSE(syncs.seen[0].compactedReplaced);
  EXPECT_EQ(syncs.seen[1].path, folder);
  EXPECT_TRUE(syncs.seen[1].compactedReplaced);
  EXPECT_TRUE(syncs.seen[1].incrementalThere);
  EXPECT_TRUE(fs::exists(storage.incrementalPath));
  EXPECT_THAT(sdk_log(), HasSubstr("] Error: Unable to sync the compacted KV store's folder "));
  EXPECT_EQ(user_entries(), expected);

  syncs.seen.clear();
  // Round three syncs both, and the incremental file is removed only after the folder sync,
  // leaving 8 compacted lines.
  syncs.refuse.clear();
  for (int i = 0; i < 64; ++i) set_user_key("k" + std::to_string(i % 8), std::to_string(i));
  drain();
  ASSERT_EQ(syncs.seen.size(), 2u);
  EXPECT_EQ(syncs.seen[1].path, folder);
  EXPECT_TRUE(syncs.seen[1].incrementalThere);
  EXPECT_FALSE(fs::exists(storage.incrementalPath));
  EXPECT_EQ(user_logging_test_lines(storage.compactedPath).size(), 8u);
  EXPECT_EQ(user_entries(), expected);
}

TEST(UserLoggingKillTest, KeysWhoseSetReturnedSurviveSIGKILL) {
  platform::testing::TempDevice device("crash-userlog-kill");
  std::mt19937 random(std::random_device{}());
  // The helper prints "set i" once the set of key i returns. After SIGKILL, every acknowledged key
  // must read back with its full value.
  for (int child = 0; child < 20; ++child) {
    SCOPED_TRACE("child " + std::to_string(child));
    const fs::path reports = device.root() / ("report-" + std::to_string(child));
    fs::create_directories(reports);
    ::testing::AppSimOptions options;
    options.executable = CRASH_KV_HELPER;
    ::testing::AppSimProcess process({reports.string()}, options);
    // Killed at a random moment after a random acknowledged set. Every other
    // child after a 64th set, when its compaction is under way (the next set
    // waits behind it), within the time the compaction takes here (its read
    // and its write each take tens of milliseconds in the sanitizer build).
    const bool inCompaction = child % 2 == 0;
    // Even children kill after set 64k - 1 for k in 2..6 (127, 191, up to 383); with keys counted
    // from 0, that is the 64k-th set, a compaction threshold. Odd children kill after any set from
    // 1 to 400.
    const int killAt = inCompaction ? 64 * std::uniform_int_distribution<int>(2, 6)(random) - 1
                                    : std::uniform_int_distribution<int>(1, 400)(random);
    const int delayMicros = std::uniform_int_distribution<int>(0, inCompaction ? 150000 : 20000)(random);
    const std::string mark = "set " + std::to_string(killAt);
    ASSERT_TRUE(process.wait_for_line([&](const std::string& line) { return line == mark; }, std::chrono::seconds(60)));
    // Sent directly: the harness's own kill waits for its next poll.
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
    ASSERT_EQ(::kill(process.pid(), SIGKILL), 0);
    const auto result = process.wait();
    // The child must die from the signal, not exit before it arrived.
    ASSERT_EQ(result.exit_code, -SIGKILL) << result.transcript();
    int acknowledged = -1;
    for (const std::string& line : result.lines) {
      // rfind at position 0 is a starts-with test. The highest index counts, since the child may
      // print more lines before the signal lands.
      if (line.rfind("set ", 0) == 0) acknowledged = std::max(acknowledged, std::stoi(line.substr(4)));
    }
    ASSERT_GE(acknowledged, killAt);
    const std::string incremental = (reports / "user_incremental_kv.clsrecord").string();
    const std::string compacted = (reports / "user_compacted_kv.clsrecord").string();
    // The storage is built by hand from the child's files, since this process has no context for
    // them.
    const crash::CLSUserLoggingKVStorage storage{incremental.c_str(), compacted.c_str(), 64, 100000};
    const Dict entries = crash::CLSUserLoggingGetCompactedKVEntries(&storage, true).value_or(Dict{});
    // Every key up to the last acknowledged one must be present with its full value. Keys set
    // after it may be missing.
    for (int i = 0; i <= acknowledged; ++i) {
      const Value* value = entries.find("key" + std::to_string(i));
      ASSERT_NE(value, nullptr) << "key" << i << " of " << acknowledged;
      EXPECT_EQ(value->string() ? *value->string() : "", "value" + std::to_string(i) + "-" + std::string(100, 'x'));
    }
  }
}

}  // namespace
