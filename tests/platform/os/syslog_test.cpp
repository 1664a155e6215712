// The system log: line format, multi-line records, the filter mask, extra
// outputs, console log lines, and nothing on disk before boot.
#include "platform/os/syslog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "fixture.h"
#include "platform/foundation/console.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"

namespace platform::os::test {
namespace {

// Adds two readers: lines() for the log file on disk and drain() for the read end of a pipe.
class SyslogTest : public OsTest {
 protected:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Reads the whole system log and splits it on newlines, so each record is one entry only as
    // long as messages are stored without raw newlines.
    std::istringstream in(platform::testing::read_file(system_log_file()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::string drain(int fd) {
    std::string out;
    char buf[4096];
    // The pipes are opened O_NONBLOCK, so read returns -1 once the pipe is empty and the loop ends
    // instead of blocking.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST_F(SyslogTest, LinesCarryTimeProcessPidFacilityAndLevel) {
  // The clock is fixed at a half second, so both lines carry the same timestamp with .500 as its
  // millisecond part.
  platform::testing::ManualClock::install(1600000000.5);
  boot_device();
  syslog::log(syslog::error, "first");
  // A client opened with an ident and a facility uses them in place of the process name and the
  // default user facility. The pid stays the real one.
  auto client = syslog::Client::open("answers", "com.example.logger", false);
  client->log(syslog::debug, "second");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(got[0], "2020-09-13T12:26:40.500Z App[" + pid + "] user Error: first");
  EXPECT_EQ(got[1], "2020-09-13T12:26:40.500Z answers[" + pid + "] com.example.logger Debug: second");
}

TEST_F(SyslogTest, MultiLineMessageStaysOneRecord) {
  boot_device();
  // Each newline is written as a backslash and n, and the trailing carriage return plus newline
  // collapse into a single escaped \n, keeping the record on one line.
  syslog::log(syslog::notice, "{\n    key = value;\n}\r\n");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Notice: {\\n    key = value;\\n}\\n"), std::string::npos) << got[0];
}

TEST_F(SyslogTest, FilterMaskDecidesWhichLevelsAreKept) {
  boot_device();
  auto client = syslog::Client::open(std::nullopt, "f", false);
  client->set_filter(syslog::mask_upto(syslog::notice));
  // mask_upto(notice) sets one bit for each level from 0 to 5, giving 2^6 - 1 = 63.
  EXPECT_EQ(client->filter(), 63u);
  for (int level = 0; level <= 7; ++level) client->log(level, "level " + std::to_string(level));
  auto got = lines();
  // Of levels 0 to 7 only 0 through 5 pass, so six lines are written and the last is level 5 at
  // Notice.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NE(got.back().find("Notice: level 5"), std::string::npos);
  // mask(debug) keeps only level 7, so the error is dropped and the file grows from six lines to
  // seven.
  client->set_filter(syslog::mask(syslog::debug));
  client->log(syslog::error, "dropped");
  client->log(syslog::debug, "kept");
  EXPECT_EQ(lines().size(), 7u);
}

TEST_F(SyslogTest, AddedOutputsGetACopyOfEachLine) {
  boot_device();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  auto client = syslog::Client::open(std::nullopt, "f", false);
  client->add_output(fds[1]);
  client->add_output(fds[1]);  // once only
  client->log(syslog::warning, "copied");
  // The pipe gets exactly one copy, byte for byte the line written to the file plus its newline,
  // so the duplicate add_output added no second copy.
  EXPECT_EQ(drain(fds[0]), lines().back() + "\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(SyslogTest, ConsoleLogLinesReachTheSystemLog) {
  boot_device();
  // The no-op sink keeps the line off stderr, and the line still reaches the system log under the
  // user facility at Notice.
  foundation::console::set_log_sink([](std::string_view) {});  // keep stderr quiet
  foundation::console::log_line("NSLog style line");
  ASSERT_FALSE(lines().empty());
  EXPECT_NE(lines().back().find("user Notice: NSLog style line"), std::string::npos);
}

// The log's name is replaced by a link to a victim file. Logging must then leave the victim's
// content, mode 0644 and single link untouched, while the log name becomes a fresh file of its
// own.
TEST_F(SyslogTest, ALinkAtTheLogsNameLeavesItsTargetAlone) {
  boot_device();
  const fs::path victim = root_ / "victim";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, system_log_file()); }},
      {"hard link", [&] { fs::create_hard_link(victim, system_log_file()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(victim, "not a log\n");
    ::chmod(victim.c_str(), 0644);
    // The current log is removed so that the planted link is what sits at the log's name when the
    // next line is written.
    fs::remove(system_log_file());
    c.plant();
    syslog::log(syslog::error, std::string("after a ") + c.what);
    EXPECT_EQ(platform::testing::read_file(victim), "not a log\n");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    // A log of its own took the name.
    EXPECT_FALSE(fs::is_symlink(system_log_file()));
    EXPECT_EQ(fs::hard_link_count(system_log_file()), 1u);
    // The newly created log is readable and writable by its owner only.
    EXPECT_EQ(mode_of(system_log_file()), 0600u);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find(std::string("Error: after a ") + c.what), std::string::npos);
  }
}

TEST_F(SyslogTest, TheLogStaysUnderItsBoundOverALongRun) {
  boot_device();
  const fs::path older = syslog::older_log_file();
  EXPECT_EQ(older, system_log_file().string() + ".1");
  // About as much as a logged event writes, until the log has been moved twice.
  const std::string event(3400, 'e');
  std::uintmax_t largest = 0;
  int moved = 0;
  std::uintmax_t last_size = 0;
  int n = 0;
  // A drop in file size between writes shows the log was moved to the older name and restarted.
  // The loop stops after two such moves, and the 10000-write cap keeps it from running on without
  // end.
  for (; moved < 2; ++n) {
    syslog::log(syslog::info, std::to_string(n) + " " + event);
    const std::uintmax_t size = fs::file_size(system_log_file());
    if (size < last_size) ++moved;
    last_size = size;
    largest = std::max(largest, size);
    ASSERT_LT(n, 10000);
  }
  EXPECT_LE(largest, syslog::file_bound);
  EXPECT_LE(fs::file_size(older), syslog::file_bound);
  // Each record is the 3400-character event plus its header, under 4000 bytes, so the older file
  // was filled to within one record of file_bound before it moved.
  EXPECT_GT(fs::file_size(older), syslog::file_bound - 4000);
  EXPECT_EQ(mode_of(older), 0600u);
  // The records are whole and in order across the two files: the older ends
  // where the log begins.
  auto got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("Info: " + std::to_string(n - 1) + " "), std::string::npos);
  const std::string first = got.front();
  std::istringstream in(platform::testing::read_file(older));
  std::string last_of_older;
  for (std::string line; std::getline(in, line);) last_of_older = line;
  const auto number = [](const std::string& line) { return std::stoi(line.substr(line.find("Info: ") + 6)); };
  // The last record of the older file and the first of the current log carry consecutive numbers,
  // so no record was lost or split at the move.
  EXPECT_EQ(number(last_of_older) + 1, number(first));
}

TEST_F(SyslogTest, BeforeBootNothingIsWrittenToDisk) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  auto client = syslog::Client::open(std::nullopt, "f", false);
  client->add_output(fds[1]);
  client->log(syslog::error, "early");
  EXPECT_NE(drain(fds[0]).find("Error: early"), std::string::npos);
  // Before boot_device the client still writes to its added outputs, yet no Logs folder appears
  // under the device directory.
  EXPECT_FALSE(fs::exists(device_ / "Logs"));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace platform::os::test
