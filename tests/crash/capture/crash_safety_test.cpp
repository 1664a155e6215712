// The crash path is async-signal-safe: with helper threads of crash_child
// holding the allocator's lock (plain builds), the dynamic loader's lock and
// stderr's stream lock, a SIGSEGV still leaves a full record and the child
// still dies by SIGSEGV. A crash callback that waits for a lock the crash
// holds is cut short.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/files.h"
#include "platform/testing/temp_device.h"
#include "testing/harness/appsim_process.h"

namespace {

namespace fs = std::filesystem;
using SafetyJson = nlohmann::ordered_json;

std::vector<SafetyJson> safety_test_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<SafetyJson> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(SafetyJson::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  return lines;
}

// A tracer keeps crash reporting from installing anything.
bool safety_test_traced() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

// A child crashing into a fresh report folder, with the sanitizer's own
// crash handlers off so the product's are the ones that run.
class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (safety_test_traced()) GTEST_SKIP() << "under a tracer nothing is installed";
    fs::create_directories(reports_);
    options_.executable = CRASH_CHILD;
    options_.environment["ASAN_OPTIONS"] =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  }

  // The signal record's lines; it must be whole (every section, in order)
  // and name SIGSEGV.
  void read_whole_record(std::vector<SafetyJson>& lines) {
    lines = safety_test_lines(reports_ / "signal.clsrecord");
    std::vector<std::string> sections;
    for (const SafetyJson& line : lines) {
      if (line.is_object() && line.size() == 1) sections.push_back(line.begin().key());
    }
    ASSERT_EQ(sections, (std::vector<std::string>{"signal", "threads", "runtime", "dispatch_queue_names",
                                                  "thread_names", "process_stats", "storage"}));
    EXPECT_EQ(lines[0]["signal"]["number"], SIGSEGV);
  }

  platform::testing::TempDevice device_{"crash-safety"};
  const fs::path reports_ = device_.root() / "report";
  ::testing::AppSimOptions options_;
};

TEST_F(CrashSafetyTest, HeldAllocatorLoaderAndStderrLocksDoNotStopTheRecord) {
  const auto run = ::testing::AppSimProcess::run(
      {reports_.string(), "null", "--hold-malloc", "--hold-loader", "--hold-stderr"}, options_);
  ASSERT_FALSE(run.killed) << run.transcript();
  EXPECT_EQ(run.exit_code, -SIGSEGV) << run.transcript();

  std::vector<SafetyJson> lines;
  ASSERT_NO_FATAL_FAILURE(read_whole_record(lines));
  const SafetyJson& threads = lines[1]["threads"];
  const SafetyJson& names = lines[4]["thread_names"];
  ASSERT_EQ(threads.size(), names.size());
  int crashed = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (!threads[i].value("crashed", false)) continue;
    ++crashed;
    EXPECT_EQ(names[i], "w-crash");
    EXPECT_GE(threads[i]["stacktrace"].size(), 2u);
  }
  EXPECT_EQ(crashed, 1);
}

// A crash inside the allocator (its lock held), and a crash callback that
// allocates: the callback waits for that lock for good, so its bound cuts it
// short, and the process ends by the crash's signal with its record whole.
TEST_F(CrashSafetyTest, ACrashCallbackWaitingForTheAllocatorAfterACrashInItIsCutShort) {
  options_.deadline = std::chrono::seconds(120);
  ::testing::AppSimProcess child({reports_.string(), "allocator", "--callback-allocates"}, options_);
  ASSERT_TRUE(child.wait_for_line([](const std::string& line) { return line == "callback"; }, std::chrono::seconds(90)))
      << child.wait().transcript();
  const auto called = std::chrono::steady_clock::now();
  const auto run = child.wait();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(run.killed) << run.transcript();
  EXPECT_EQ(run.exit_code, -SIGSEGV) << run.transcript();
  EXPECT_THAT(run.lines, ::testing::Not(::testing::Contains("callback returned"))) << run.transcript();
  // The bound is 5 s; only a hang comes near this.
  EXPECT_LT(ended - called, std::chrono::seconds(30));

  std::vector<SafetyJson> lines;
  ASSERT_NO_FATAL_FAILURE(read_whole_record(lines));
  const std::string text = platform::testing::read_file(reports_ / "sdk.log");
  EXPECT_THAT(text, ::testing::HasSubstr("Crash callback still running after 5000 ms - cut short"));
}

}  // namespace
