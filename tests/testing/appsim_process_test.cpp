// The child-process runner on a plain shell: captured lines and exit codes,
// standard input, the kill deadline, bounded waits and the child's own
// temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/harness/appsim_process.h"

namespace testing::test {
namespace {

using namespace std::chrono_literals;

// Runs /bin/sh as the child, so each test's script is the argument after "-c". The 60-second
// default only bounds a hang; the deadline test passes 300ms to reach it.
AppSimOptions shell(std::chrono::milliseconds deadline = 60s) {
  AppSimOptions o;
  o.executable = "/bin/sh";
  o.deadline = deadline;
  return o;
}

TEST(AppSimProcess, CapturesLinesErrorOutputAndTheExitCode) {
  // "partial" has no newline, yet it is expected as the fourth line: an unterminated last piece of
  // output still counts as a line. What goes to stderr lands in error_output and never in lines.
  const auto r = AppSimProcess::run({"-c", "printf 'os    | one\\nstep  | two\\nno tag here\\npartial'; echo oops >&2; exit 3"},
                                    shell());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"os    | one", "step  | two", "no tag here", "partial"}));
  EXPECT_EQ(r.error_output, "oops\n");
  // texts() gives the text after the bar for one tag ("os    | one" gives "one"). has() matches on
  // part of the text, and the empty tag matches the line that has no tag.
  EXPECT_EQ(r.texts("os"), std::vector<std::string>{"one"});
  EXPECT_TRUE(r.has("step", "tw"));
  EXPECT_FALSE(r.has("os", "two"));
  EXPECT_TRUE(r.has("", "no tag"));
}

TEST(AppSimProcess, LineShapesParse) {
  struct Case {
    std::string line, tag, text;
  };
  // A tag may be padded before the bar, and only the first bar splits. A blank tag gives an empty
  // tag with one space dropped after the bar ("   continued" becomes "  continued"). JSON, or a
  // prefix with spaces inside, is no tag, so the whole line is the text.
  for (const Case& c : {Case{"os    | text | with bar", "os", "text | with bar"}, Case{"screen| x", "screen", "x"},
                        Case{"      |   continued", "", "  continued"}, Case{"{\"tag\":\"os\"}", "", "{\"tag\":\"os\"}"},
                        Case{"a long prefix | y", "", "a long prefix | y"}}) {
    const AppSimLine parsed = AppSimLine::parse(c.line);
    EXPECT_EQ(parsed.tag, c.tag) << c.line;
    EXPECT_EQ(parsed.text, c.text) << c.line;
  }
}

TEST(AppSimProcess, StandardInputIsWrittenThenClosed) {
  AppSimOptions o = shell();
  o.input = "first\nsecond\n";
  // The read loop ends only at end of file, so the closing "end" shows the runner closed standard
  // input after writing it.
  const auto r = AppSimProcess::run({"-c", "while read l; do echo \"got $l\"; done; echo end"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"got first", "got second", "end"}));
  // Without input the child sees end of file at once.
  EXPECT_EQ(AppSimProcess::run({"-c", "cat; echo done"}, shell()).lines, std::vector<std::string>{"done"});
}

TEST(AppSimProcess, TheDeadlineKillsAChildThatHangs) {
  const auto start = std::chrono::steady_clock::now();
  // The 30-second sleep outlasts the 300ms deadline. The 10-second bound shows the kill came from
  // the deadline, and the signal shows up as the negative exit code -9.
  const auto r = AppSimProcess::run({"-c", "echo started; sleep 30; echo never"}, shell(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.exit_code, -9);
  EXPECT_EQ(r.lines, std::vector<std::string>{"started"});
}

TEST(AppSimProcess, ADescendantHoldingTheOutputDoesNotHoldTheRunner) {
  const auto start = std::chrono::steady_clock::now();
  // The backgrounded sleep inherits the output. The run must still end on the shell's own exit
  // code 4 within 10 seconds, not when that output closes.
  const auto r = AppSimProcess::run({"-c", "sleep 30 & echo started; exit 4"}, shell());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.lines, std::vector<std::string>{"started"});
}

TEST(AppSimProcess, WaitForLineIsBoundedAndKillEndsTheChild) {
  AppSimProcess p({"-c", "echo ready; sleep 30"}, shell());
  EXPECT_TRUE(p.wait_for_line([](const std::string& l) { return l == "ready"; }, 30s));
  const auto start = std::chrono::steady_clock::now();
  // A wait that finds no match returns false at its own timeout and leaves the child running; only
  // kill() ends it.
  EXPECT_FALSE(p.wait_for_line([](const std::string& l) { return l == "never"; }, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(p.finished());
  p.kill();
  const auto r = p.wait();
  EXPECT_TRUE(p.finished());
  EXPECT_EQ(r.exit_code, -9);
}

TEST(AppSimProcess, AChildsOwnTemporaryFolderGoesWithItEvenWhenItIsKilled) {
  // The child writes into its TMPDIR, then ends by SIGKILL, cleaning nothing.
  const auto r = AppSimProcess::run({"-c", "echo \"$TMPDIR\"; mkdir \"$TMPDIR/device\" && touch \"$TMPDIR/device/left\" && kill -9 $$"},
                                    shell());
  ASSERT_EQ(r.exit_code, -9) << r.transcript();
  ASSERT_EQ(r.lines.size(), 1u);
  const std::filesystem::path own = r.lines[0];
  // The runner's folder for the child sits directly in the system temporary directory.
  EXPECT_EQ(own.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_FALSE(std::filesystem::exists(own));

  // A TMPDIR the caller gives is the child's, and stays the caller's.
  const std::filesystem::path given = std::filesystem::temp_directory_path() / ("appsim-given-" + std::to_string(::getpid()));
  std::filesystem::create_directories(given);
  AppSimOptions o = shell();
  o.environment["TMPDIR"] = given.string();
  const auto g = AppSimProcess::run({"-c", "echo \"$TMPDIR\"; touch \"$TMPDIR/kept\""}, o);
  EXPECT_EQ(g.lines, std::vector<std::string>{given.string()});
  EXPECT_TRUE(std::filesystem::exists(given / "kept"));
  // The runner leaves a caller-given TMPDIR in place, so the test removes it itself.
  std::filesystem::remove_all(given);
}

TEST(AppSimProcess, AProgramThatCannotStartThrows) {
  AppSimOptions o;
  o.executable = "/nonexistent/appsim";
  // Construction throws std::runtime_error when the executable cannot be started.
  EXPECT_THROW(AppSimProcess({"demo"}, o), std::runtime_error);
  EXPECT_FALSE(AppSimProcess::built_executable().empty());
}

}  // namespace
}  // namespace testing::test
