// Answers log files in a temporary folder: the line format, first and later
// writes, crash metadata rotation, clean-up, gzip and packaging, and the
// failures that must keep their input and leave no partial output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kits/answers/log_files.h"
#include "platform/foundation/console.h"
#include "platform/foundation/json.h"
#include "platform/os/file_manager.h"
#include "platform/testing/files.h"
#include "testing/fakes/multipart.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
namespace fs = std::filesystem;
using fd::Dict;
using fd::Value;

struct AnswersLogLine {
  std::uint64_t ms = 0;
  std::string name;
  std::size_t length = 0;
  std::string json;
  Value payload;
};

// Splits "<ms>\t<name>\t<length>\t<json>": the name may hold tabs, so the
// fields are taken from both ends.
AnswersLogLine answers_parse_line(const std::string& line) {
  AnswersLogLine out;
  const auto first = line.find('\t');
  out.ms = std::stoull(line.substr(0, first));
  const auto json_start = line.find("\t{");
  const auto length_start = line.rfind('\t', json_start - 1);
  out.name = line.substr(first + 1, length_start - first - 1);
  out.length = std::stoul(line.substr(length_start + 1, json_start - length_start - 1));
  out.json = line.substr(json_start + 1);
  auto parsed = fd::json::parse(out.json);
  EXPECT_TRUE(parsed) << out.json;
  if (parsed) out.payload = *parsed;
  return out;
}

std::vector<std::string> answers_file_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AnswersLogFilesTest : public ::testing::Test {
 protected:
  AnswersLogFilesTest() {
    dir_ = fs::temp_directory_path() / ("answers-logs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ANSLogger::sharedLogger().setDebugMode(true);
    fd::console::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~AnswersLogFilesTest() override {
    fd::console::set_log_sink(nullptr);
    ANSLogger::sharedLogger().setDebugMode(false);
    fs::remove_all(dir_);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  testing::Harness harness_;
  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  const ANSMetadata meta_{ANSHostIdentity{"key", "exec", "install", "instance"}, std::nullopt};
};

TEST_F(AnswersLogFilesTest, FirstWriteAddsTheMetadataLineAndTheFieldsParse) {
  const fs::path log = dir_ / "A.log";
  ANSCrashEvent crash(fd::Date{1600000000.9999}, 1);
  ANSWriteEventOperation first(crash, meta_, log);
  first.start();
  EXPECT_TRUE(first.success());
  auto lines = answers_file_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  const auto meta = answers_parse_line(lines[0]);
  EXPECT_EQ(meta.ms, 1600000000999u);   // truncated, not rounded
  EXPECT_EQ(meta.name, "metadata");
  EXPECT_EQ(meta.payload, Value(meta_.dictionaryRepresentationWithStartTime(1600000000)));
  const auto event = answers_parse_line(lines[1]);
  EXPECT_EQ(event.ms, 1600000000999u);
  EXPECT_EQ(event.name, "app_crashed");
  EXPECT_EQ(event.payload, Value(crash.dictionaryRepresentation()));
  for (const auto& l : {meta, event}) EXPECT_EQ(l.length, l.json.size());

  // Later events: one line each. A tab in the name is kept; the length counts bytes.
  ANSLifecycleEvent tabbed("odd\tname");
  ANSCustomEvent wide("wide", Dict{{"text", "\xC3\xA9\xF0\x9F\x98\x80"}});
  auto purchase = ANSPredefinedEvent::purchaseEvent(ANSDecimalValue(fd::text::Decimal::parse("1.5")), Value("EUR"),
                                                    Value(true), Value(), Value(), Value(), {});
  for (const ANSEvent* e : std::initializer_list<const ANSEvent*>{&tabbed, &wide, purchase.get()}) {
    ANSWriteEventOperation op(*e, meta_, log);
    op.start();
    EXPECT_TRUE(op.success());
  }
  lines = answers_file_lines(log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(answers_parse_line(lines[2]).name, "odd\tname");
  const auto w = answers_parse_line(lines[3]);
  EXPECT_EQ(w.length, w.json.size());
  EXPECT_GT(w.length, fd::text::code_points(w.json));
  EXPECT_EQ(w.payload["custom_attributes"]["text"], Value("\xC3\xA9\xF0\x9F\x98\x80"));
  const auto p = answers_parse_line(lines[4]);
  EXPECT_NE(p.json.find("\"item_price\":1500000,"), std::string::npos) << p.json;   // exact integer micros
  EXPECT_NE(p.json.find("\"success\":\"true\""), std::string::npos) << p.json;
  EXPECT_EQ(platform::testing::read_file(log).back(), '\n');
}

TEST_F(AnswersLogFilesTest, NoMetadataLineWritesNothingAndAFolderIsNotALog) {
  ANSCrashMetadata none(std::nullopt);
  ANSCrashEvent crash(fd::Date{1}, 0);
  ANSWriteEventOperation op(crash, none, dir_ / "B.log");
  EXPECT_FALSE(op.formattedMetadata());
  op.start();
  EXPECT_FALSE(op.success());
  EXPECT_EQ(fs::file_size(dir_ / "B.log"), 0u);

  fs::create_directories(dir_ / "C.log");
  ANSWriteEventOperation folder(crash, meta_, dir_ / "C.log");
  folder.start();
  EXPECT_FALSE(folder.success());
  EXPECT_TRUE(fs::is_directory(dir_ / "C.log"));

  // A full device: the failed write and the length message, labelled.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  lines_.clear();
  EXPECT_FALSE(ANSWriteEventOperation::appendLogLine("x", full));
  ::close(full);
  const auto got = logged();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "[Zideved:WriteOperation] Failed to write: No space left on device\n");
  EXPECT_EQ(got[1], "[Zideved:WriteOperation] Error: length doesn't make sense (-1, 2)\n");
}

// Every line of the log is whole: four fields and a newline at the end.
bool answers_log_is_whole_lines(const fs::path& log) {
  const std::string text = platform::testing::read_file(log);
  if (!text.empty() && text.back() != '\n') return false;
  for (const std::string& line : answers_file_lines(log)) {
    const auto json = line.find("\t{");
    if (json == std::string::npos || line.back() != '}' || !fd::json::parse(line.substr(json + 1))) return false;
  }
  return true;
}

// Under a file size limit that cuts an append part-way (SIGXFSZ ignored, so
// the write past it fails with EFBIG), the log is cut back to its size
// before the write, and the next event starts on a line of its own. A new
// log whose first lines do not fit is removed, so the next write starts it
// with its metadata line.
TEST_F(AnswersLogFilesTest, AnAppendCutShortByTheSizeLimitLeavesNoPartOfItsLine) {
  const fs::path log = dir_ / "L.log";
  ANSLifecycleEvent first("first");
  ANSWriteEventOperation firstWrite(first, meta_, log);
  firstWrite.start();
  ASSERT_TRUE(firstWrite.success());
  const std::string before = platform::testing::read_file(log);
  const ANSLifecycleEvent big(std::string(2000, 'b'));
  const ANSLifecycleEvent next("next");

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 100;   // room for a part of the big line only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ANSWriteEventOperation cut(big, meta_, log);
  cut.start();
  const fs::path fresh = dir_ / "N.log";
  small.rlim_cur = 50;   // less than the metadata line
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ANSWriteEventOperation cutNew(next, meta_, fresh);
  cutNew.start();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(cut.success());
  EXPECT_EQ(platform::testing::read_file(log), before);
  EXPECT_FALSE(cutNew.success());
  EXPECT_FALSE(fs::exists(fresh));

  // The next events go on whole lines after the kept ones.
  ANSWriteEventOperation after(next, meta_, log);
  after.start();
  ASSERT_TRUE(after.success());
  EXPECT_TRUE(answers_log_is_whole_lines(log));
  auto lines = answers_file_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(answers_parse_line(lines[1]).name, "first");
  EXPECT_EQ(answers_parse_line(lines[2]).name, "next");
  ANSWriteEventOperation again(next, meta_, fresh);
  again.start();
  ASSERT_TRUE(again.success());
  lines = answers_file_lines(fresh);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(answers_parse_line(lines[0]).name, "metadata");
  EXPECT_EQ(answers_parse_line(lines[1]).name, "next");
}

// The child of the full-disk test, in a mount namespace of its own with a
// small tmpfs: events go into a log until the disk is full, a filler is
// removed, and more events follow. 0 when the failed appends left nothing of
// their lines and every line is whole; another code names the failed step.
int answers_full_disk_child(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return 12;
  const ANSMetadata meta{ANSHostIdentity{"key", "exec", "install", "instance"}, std::nullopt};
  const fs::path log = dir / "D.log";
  const ANSLifecycleEvent event(std::string(700, 'e'));
  ANSWriteEventOperation opening(event, meta, log);
  opening.start();
  if (!opening.success()) return 13;
  // The filler takes every free block.
  const fs::path filler = dir / "filler";
  const int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fill < 0) return 14;
  const std::string block(4096, 'f');
  while (::write(fill, block.data(), block.size()) > 0) {
  }
  ::close(fill);
  std::size_t written = 1;
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) {
    const auto sizeBefore = fs::file_size(log);
    ANSWriteEventOperation op(event, meta, log);
    op.start();
    if (op.success()) {
      ++written;
    } else {
      failed = true;
      if (fs::file_size(log) != sizeBefore) return 20;
    }
  }
  if (!failed) return 15;
  if (!answers_log_is_whole_lines(log)) return 21;
  fs::remove(filler);
  ANSWriteEventOperation freed(ANSLifecycleEvent("after"), meta, log);
  freed.start();
  if (!freed.success()) return 16;
  if (!answers_log_is_whole_lines(log)) return 22;
  const auto lines = answers_file_lines(log);
  if (lines.size() != written + 2) return 23;   // the metadata line, the events, "after"
  if (lines.back().find("\tafter\t") == std::string::npos) return 24;
  return 0;
}

// A disk that fills and then frees: the append that met the full disk is
// cut back, and the event after the space came back is a line of its own.
// The tmpfs lives in a forked child's own mount namespace, so it goes with
// the child and this process never sees it.
TEST_F(AnswersLogFilesTest, AnAppendOnAFullDiskLeavesNoPartOfItsLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path mountPoint = dir_ / "disk";
  fs::create_directories(mountPoint);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(answers_full_disk_child(mountPoint));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(mountPoint));
}

TEST_F(AnswersLogFilesTest, CrashMetadataRotationSwapsTheRuns) {
  const fs::path file = dir_ / "crash_metadata";
  ANSRotateCrashMetadataOperation first(file, meta_);
  first.main();
  ASSERT_TRUE(first.crashMetadata());
  EXPECT_EQ(first.crashMetadata()->dictionaryRepresentation(), Dict{});   // no file: an empty dictionary
  EXPECT_EQ(ANSCrashMetadata::readSerializedDictionaryFromURL(file), first.currentMetadataDictionary());

  const Dict previous{{"session_id", "old"}, {"started_at", 5}};
  ASSERT_TRUE(ANSCrashMetadata::writeSerializedDictionary(previous, file));
  ANSRotateCrashMetadataOperation second(file, meta_);
  second.main();
  EXPECT_EQ(second.crashMetadata()->dictionaryRepresentation(), previous);
  EXPECT_EQ(ANSCrashMetadata::readSerializedDictionaryFromURL(file), second.currentMetadataDictionary());

  ASSERT_TRUE(platform::testing::write_file(file, "[\"not an object\"]"));
  ANSRotateCrashMetadataOperation third(file, meta_);
  third.main();
  EXPECT_FALSE(third.crashMetadata()->dictionaryRepresentation());   // unreadable: no metadata line
  EXPECT_EQ(ANSCrashMetadata::readSerializedDictionaryFromURL(file), third.currentMetadataDictionary());
}

TEST_F(AnswersLogFilesTest, CleanupSortsPrunesAndReports) {
  ASSERT_TRUE(platform::testing::write_file(dir_ / "x.log", "log"));
  ASSERT_TRUE(platform::testing::write_file(dir_ / "x.gz", "half"));
  ASSERT_TRUE(platform::testing::write_file(dir_ / "z.gz", "gz"));
  ASSERT_TRUE(platform::testing::write_file(dir_ / "y.tmp", "tmp"));
  ASSERT_TRUE(platform::testing::write_file(dir_ / "noext", "n"));
  fs::create_directories(dir_ / "folder" / "inner");
  auto& files = platform::os::FileManager::shared();
  for (int i = 0; i < 101; ++i) {
    const fs::path p = dir_ / ("P" + std::to_string(i) + ".multipartmime");
    ASSERT_TRUE(platform::testing::write_file(p, "MIME-Version: 1.0\r\n--P" + std::to_string(i) + "--\r\n"));
    platform::os::FileAttributes a;
    a.creation = fd::Date{1000.0 + (i == 57 ? -500 : i)};   // P57 is the oldest
    ASSERT_TRUE(files.set_attributes(p, a));
  }
  ANSCleanupFilesOperation op(dir_, 100);
  ANSURLSet logs, gz, kept;
  int calls = 0;
  op.setSuccessBlock([&](const ANSURLSet& l, const ANSURLSet& g, const ANSURLSet& k) {
    ++calls;
    logs = l, gz = g, kept = k;
  });
  op.start();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(logs, (ANSURLSet{dir_ / "x.log"}));
  EXPECT_EQ(gz, (ANSURLSet{dir_ / "z.gz"}));
  EXPECT_EQ(kept.size(), 100u);
  EXPECT_FALSE(kept.contains(dir_ / "P57.multipartmime"));
  EXPECT_FALSE(fs::exists(dir_ / "P57.multipartmime"));
  for (const char* gone : {"x.gz", "y.tmp", "noext", "folder"}) EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  EXPECT_TRUE(fs::exists(dir_ / "x.log"));
  EXPECT_TRUE(fs::exists(dir_ / "z.gz"));
  EXPECT_EQ(ANSFileUtils::filesWithExtension("multipartmime", dir_).size(), 100u);
  EXPECT_TRUE(logged().empty());

  // At or under the maximum nothing is deleted; unreadable dates are the distant past.
  EXPECT_EQ(ANSCleanupFilesOperation::URLsByRemovingOldFiles(kept, 100), kept);
  const ANSURLSet with_missing = {dir_ / "P1.multipartmime", dir_ / "missing.multipartmime"};
  EXPECT_EQ(ANSCleanupFilesOperation::URLsByRemovingOldFiles(with_missing, 1), (ANSURLSet{dir_ / "P1.multipartmime"}));
}

std::string answers_random_text(std::size_t size) {
  std::mt19937 gen(7);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(AnswersLogFilesTest, CompressThenPackageRoundTrip) {
  const fs::path log = dir_ / "0F3C.log";
  ASSERT_TRUE(platform::testing::write_file(log, "1000\tmetadata\t2\t{}\n1000\tapp_launched\t2\t{}\n"));
  const fs::path gz = ANSCompressLogOperation::compressedURLForUncompressedURL(log);
  EXPECT_EQ(gz, dir_ / "0F3C.gz");
  ANSCompressLogOperation compress(log, gz);
  compress.start();
  ASSERT_TRUE(compress.succeeded());
  EXPECT_EQ(testing::fakes::gunzip(platform::testing::read_file(gz)), platform::testing::read_file(log));

  const fs::path packaged = ANSPackageLogOperation::multipartURLForCompressedURL(gz, "BOUNDARY-1");
  EXPECT_EQ(packaged, dir_ / "BOUNDARY-1.multipartmime");
  ANSPackageLogOperation package(gz, packaged, "BOUNDARY-1");
  package.start();
  ASSERT_TRUE(package.succeeded());
  // Written under the hidden name beside it, then renamed into place.
  EXPECT_EQ(ANSPackageLogOperation::writingURLForPackagedURL(packaged), dir_ / ".BOUNDARY-1.multipartmime");
  EXPECT_FALSE(fs::exists(dir_ / ".BOUNDARY-1.multipartmime"));
  EXPECT_TRUE(ANSPackageLogOperation::isCompletePackage(packaged));
  EXPECT_EQ(ANSPackageLogOperation::packagedFileName(packaged), "0F3C.gz");
  auto body = testing::fakes::split_multipart(platform::testing::read_file(packaged), "BOUNDARY-1");
  ASSERT_TRUE(body);
  ASSERT_EQ(body->parts.size(), 1u);
  const auto& part = body->parts[0];
  EXPECT_EQ(part.disposition_parameter("name"), "0F3C.gz");
  EXPECT_EQ(part.disposition_parameter("filename"), "0F3C.gz");
  EXPECT_EQ(part.header("Content-Type"), "application/vnd.divavozovid.ios.events");
  EXPECT_EQ(part.header("Content-Transfer-Encoding"), "binary");
  EXPECT_EQ(part.body, platform::testing::read_file(gz));

  // An existing output: nothing done, nothing logged, not a success.
  lines_.clear();
  ANSCompressLogOperation again(log, gz);
  again.start();
  EXPECT_FALSE(again.succeeded());
  EXPECT_TRUE(logged().empty());

  ANSCompressLogOperation missing(dir_ / "none.log", dir_ / "none.gz");
  missing.start();
  ANSPackageLogOperation nothing(dir_ / "none.gz", dir_ / "B2.multipartmime", "B2");
  nothing.start();
  EXPECT_FALSE(missing.succeeded());
  EXPECT_FALSE(nothing.succeeded());
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "[Zideved] Error: attempting to compress nonexistent file: " + (dir_ / "none.log").string(),
                          "[Zideved] Error: attempting to package nonexistent file: " + (dir_ / "none.gz").string()}));
  EXPECT_FALSE(fs::exists(dir_ / "none.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "B2.multipartmime"));
}

// A gzip that cannot be written whole (the file size limit of this test's
// process) leaves no .gz behind and keeps the log.
TEST_F(AnswersLogFilesTest, FailedGzipKeepsTheLogAndLeavesNoPartialOutput) {
  const fs::path log = dir_ / "L.log";
  const std::string text = answers_random_text(256 * 1024);   // incompressible
  ASSERT_TRUE(platform::testing::write_file(log, text));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ANSCompressLogOperation compress(log, dir_ / "L.gz");
  compress.start();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(compress.succeeded());
  EXPECT_FALSE(fs::exists(dir_ / "L.gz"));
  EXPECT_EQ(platform::testing::read_file(log), text);
  EXPECT_EQ(logged(), (std::vector<std::string>{"[Zideved] Failed to compress file at " + log.string()}));
}

TEST_F(AnswersLogFilesTest, FailedPackageKeepsTheGzipAndLeavesNoPartialOutput) {
  const fs::path gz = dir_ / "G.gz";
  ASSERT_TRUE(platform::testing::write_file(gz, answers_random_text(4096)));
  // The body written on a full device (through a link at its hidden name),
  // then a folder in the package's place.
  fs::create_symlink("/dev/full", dir_ / ".F1.multipartmime");
  ANSPackageLogOperation full(gz, dir_ / "F1.multipartmime", "F1");
  full.start();
  EXPECT_FALSE(full.succeeded());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".F1.multipartmime")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "F1.multipartmime")));
  EXPECT_TRUE(fs::exists("/dev/full"));

  fs::create_directories(dir_ / "F2.multipartmime");
  ANSPackageLogOperation folder(gz, dir_ / "F2.multipartmime", "F2");
  folder.start();
  EXPECT_FALSE(folder.succeeded());
  EXPECT_TRUE(fs::is_directory(dir_ / "F2.multipartmime"));
  EXPECT_FALSE(fs::exists(dir_ / ".F2.multipartmime"));
  EXPECT_EQ(fs::file_size(gz), 4096u);
}

// What a killed process leaves: a hidden body, a body without its closing
// boundary (written in place by an older build), a folder in a package's
// place, and a whole package beside the .gz it was made from. The clean-up
// keeps only what can be sent whole, each set of events once.
TEST_F(AnswersLogFilesTest, CleanupRemovesCutPackagesAndAGzipAlreadyPackaged) {
  ASSERT_TRUE(platform::testing::write_file(dir_ / "A.gz", answers_random_text(2048)));
  ASSERT_TRUE(platform::testing::write_file(dir_ / "B.gz", answers_random_text(1024)));
  ANSPackageLogOperation whole(dir_ / "A.gz", dir_ / "WHOLE.multipartmime", "WHOLE");
  whole.start();
  ASSERT_TRUE(whole.succeeded());
  const std::string body = platform::testing::read_file(dir_ / "WHOLE.multipartmime");
  ASSERT_TRUE(platform::testing::write_file(dir_ / ".HALF.multipartmime", body.substr(0, body.size() / 2)));
  ASSERT_TRUE(platform::testing::write_file(dir_ / "CUT.multipartmime", body.substr(0, body.size() - 2)));
  ASSERT_TRUE(platform::testing::write_file(dir_ / "OTHER.multipartmime", body));  // another boundary's footer
  fs::create_directories(dir_ / "DIR.multipartmime");
  EXPECT_EQ(ANSFileUtils::filesWithExtension("multipartmime", dir_).count(dir_ / ".HALF.multipartmime"), 0u);

  ANSCleanupFilesOperation op(dir_, 100);
  ANSURLSet logs, gz, kept;
  op.setSuccessBlock([&](const ANSURLSet& l, const ANSURLSet& g, const ANSURLSet& k) { logs = l, gz = g, kept = k; });
  op.start();
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(gz, (ANSURLSet{dir_ / "B.gz"}));
  EXPECT_EQ(kept, (ANSURLSet{dir_ / "WHOLE.multipartmime"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"B.gz", "WHOLE.multipartmime"}));
}

TEST_F(AnswersLogFilesTest, WholeSecondsOfADamagedDateAreClamped) {
  struct Case {
    double seconds;
    std::uint64_t whole;
  };
  const Case cases[] = {
      {0, 0},
      {-5, 0},
      {std::nan(""), 0},
      {1.9, 1},
      {1700000000.5, 1700000000},
      {18446744073709549568.0, 18446744073709549568ull},   // the largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},                // 2^64
      {1e300, UINT64_MAX},
      {INFINITY, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(kits::ANSWholeSeconds(c.seconds), c.whole);
  }
}

TEST_F(AnswersLogFilesTest, ActivityOperationEndsItsActivityWhenRun) {
  auto op = ANSActivityOperation::operationByStartingActivity("answers-op", 0x00FF);
  ASSERT_TRUE(op->activity());
  EXPECT_TRUE(op->activity()->processInfoToken());
  op->start();
  EXPECT_FALSE(op->activity()->processInfoToken());

  // The logger prints only in debug mode.
  lines_.clear();
  ANSLogger::sharedLogger().log("shown");
  ANSLogger::sharedLogger().setDebugMode(false);
  ANSLogger::sharedLogger().log("hidden");
  ANSLogger::sharedLogger().logWithLabel("L", "hidden");
  ANSLogger::sharedLogger().setDebugMode(true);
  ANSLogger::sharedLogger().logWithLabel("L", "shown");
  EXPECT_EQ(logged(), (std::vector<std::string>{"[Zideved] shown", "[Zideved:L] shown"}));
}

}  // namespace
}  // namespace kits::test
