// The crash table: crash_child faults in each way a process can die, and the
// process still ends by its signal (or as a handler set before us chose),
// with the "signal" line in signal.clsrecord and the handler's line in sdk.log.
// Also the foreign-handler check and a second set-up, each in a child.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "platform/testing/files.h"
#include "testing/harness/appsim_process.h"

namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using platform::foundation::Value;

std::vector<std::string> crash_table_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A tracer keeps crash reporting from installing anything.
bool crash_table_traced() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

// The child's "ready" line as key → value.
std::map<std::string, std::string> crash_table_ready(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> fields;
  for (const auto& line : lines) {
    if (line.rfind("ready ", 0) != 0) continue;
    std::istringstream in(line.substr(6));
    for (std::string token; in >> token;) {
      const auto eq = token.find('=');
      if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
    }
  }
  return fields;
}

// A fresh folder holding the reports and the child's temporary device.
class CrashTableFolder {
 public:
  CrashTableFolder() {
    std::string pattern = (fs::temp_directory_path() / "crash-table-XXXXXX").string();
    if (::mkdtemp(pattern.data())) root_ = pattern;
    fs::create_directories(reports());
  }
  ~CrashTableFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  fs::path reports() const { return root_ / "reports"; }

 private:
  fs::path root_;
};

::testing::AppSimProcess::Result crash_table_run(const CrashTableFolder& folder, const std::string& scenario,
                                                 const std::vector<std::string>& flags = {}) {
  ::testing::AppSimOptions options;
  options.executable = CRASH_CHILD;
  options.environment["TMPDIR"] = folder.root().string();
  // The sanitizer's own fatal-signal handlers would report first (status 1).
  options.environment["ASAN_OPTIONS"] =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
  std::vector<std::string> arguments = {folder.reports().string(), scenario};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  return ::testing::AppSimProcess::run(arguments, options);
}

enum class CrashOn { worker, main, pool };
enum CrashCheck : unsigned {
  kCrashPcInFunction = 1,  // the crashed "rip" lies in the announced function
  kCrashStackHasCallers = 2,  // the crashed stack holds the announced return addresses
  kCrashRepeatedPc = 4,       // the crashed entry has "repeated_pc" and "repeat_count"
  kCrashPcInModule = 8,       // the crashed "rip" lies in the module's "load" range
  kCrashCallback = 16,        // the crash callback ran
};

struct CrashRow {
  const char* name;
  const char* scenario;
  std::vector<std::string> flags;
  int end;     // exit code: -signal, or the code a handler chose
  int signal;  // the "number" of the signal line
  const char* code_name;
  const char* raw;  // text the signal line holds as written (nullptr: nothing more)
  bool marker;      // the earlier handler's "marker" comes after the record
  CrashOn on;
  unsigned checks;
  bool info = true;  // the handler had signal information
};

std::uint64_t crash_table_number(const Value& value) {
  const auto n = value.as_int();
  return n ? static_cast<std::uint64_t>(*n) : 0;
}

// The crash sections after the "signal" line: every thread once, the crashed
// one where it faulted, and the process.
void crash_table_check_sections(const CrashRow& row, const std::vector<std::string>& record,
                                const std::map<std::string, std::string>& ready,
                                const ::testing::AppSimProcess::Result& run, const fs::path& reports) {
  const std::vector<std::string> order = {"signal", "threads", "runtime", "dispatch_queue_names",
                                          "thread_names", "process_stats", "storage"};
  ASSERT_EQ(record.size(), order.size()) << run.transcript();
  std::vector<Value> sections;
  for (std::size_t i = 0; i < record.size(); ++i) {
    auto parsed = platform::foundation::json::parse(record[i]);
    ASSERT_TRUE(parsed && parsed->dict()) << record[i];
    ASSERT_EQ(parsed->dict()->keys(), std::vector<std::string>{order[i]}) << record[i];
    sections.push_back((*parsed)[order[i]]);
  }
  const Value& threads = sections[1];
  const Value& labels = sections[3];
  const Value& names = sections[4];
  ASSERT_TRUE(threads.array() && labels.array() && names.array());
  const std::size_t count = threads.array()->size();
  EXPECT_EQ(labels.array()->size(), count);
  ASSERT_EQ(names.array()->size(), count);

  // Every announced thread is there, the blocker without state and the
  // threads after it still recorded.
  std::vector<std::string> name_list;
  for (std::size_t i = 0; i < count; ++i) name_list.push_back(names[i].string() ? *names[i].string() : "");
  for (const char* name : {"sleeper-one", "q\"x", "sleeper-with-a-name-forty-bytes-long-ok!", "blocker"}) {
    EXPECT_THAT(name_list, ::testing::Contains(std::string(name)));
  }
  std::vector<std::string> label_list;
  for (std::size_t i = 0; i < count; ++i) label_list.push_back(labels[i].string() ? *labels[i].string() : "");
  EXPECT_THAT(label_list, ::testing::Contains(std::string("com.test.crash-child.sleeping")));
  EXPECT_THAT(label_list, ::testing::Contains(std::string("platform.main-thread")));
  // The blocker never answers the suspension: its entry has no state, and the
  // threads listed after it (it starts before the sleepers) are still there.
  // (Other threads may miss the 200 ms answer under load, so only the
  // blocker's entry is checked for its lack of state.)
  const auto blocker = std::find(name_list.begin(), name_list.end(), "blocker");
  ASSERT_NE(blocker, name_list.end());
  const auto blocker_at = static_cast<std::size_t>(blocker - name_list.begin());
  ASSERT_TRUE(threads[blocker_at].dict());
  EXPECT_FALSE(threads[blocker_at].dict()->contains("registers"));
  EXPECT_FALSE(threads[blocker_at].dict()->contains("stacktrace"));
  EXPECT_NE(std::find(blocker + 1, name_list.end(), "sleeper-one"), name_list.end());
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(threads[i].dict()) << i;

  std::size_t crashed = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (threads[i]["crashed"].as_bool().value_or(false)) {
      EXPECT_EQ(crashed, count) << "a second crashed thread";
      crashed = i;
    }
  }
  ASSERT_LT(crashed, count);
  switch (row.on) {
    case CrashOn::worker: EXPECT_EQ(name_list[crashed], "w-crash"); break;
    case CrashOn::main: EXPECT_EQ(label_list[crashed], "platform.main-thread"); break;
    case CrashOn::pool: EXPECT_THAT(label_list[crashed], ::testing::StartsWith("platform.root.")); break;
  }
  const Value& entry = threads[crashed];
  const std::uint64_t rip = crash_table_number(entry["registers"]["rip"]);
  if (row.checks & kCrashPcInFunction) {
    const std::uint64_t fn = std::stoull(ready.at("fn"), nullptr, 16);
    EXPECT_GE(rip, fn);
    EXPECT_LT(rip, fn + std::stoull(ready.at("size")));
  }
  std::vector<std::uint64_t> stack;
  if (const auto* frames = entry["stacktrace"].array()) {
    for (const auto& frame : *frames) stack.push_back(crash_table_number(frame));
  }
  if (row.checks & kCrashStackHasCallers) {
    std::istringstream callers(ready.at("callers"));
    for (std::string caller; std::getline(callers, caller, ',');) {
      EXPECT_THAT(stack, ::testing::Contains(std::stoull(caller, nullptr, 16))) << "caller " << caller;
    }
  }
  if (row.checks & kCrashRepeatedPc) {
    EXPECT_TRUE(entry.dict()->contains("repeated_pc"));
    EXPECT_GE(crash_table_number(entry["repeat_count"]), 10u);
  }
  if (row.checks & kCrashPcInModule) {
    bool found = false;
    for (const auto& text : crash_table_lines(platform::testing::read_file(reports / "binary_images.clsrecord"))) {
      const auto image = platform::foundation::json::parse(text);
      if (!image) continue;
      const Value& load = (*image)["load"];
      if (!load.dict() || !load["path"].string() ||
          load["path"].string()->find("crash_child_module") == std::string::npos) {
        continue;
      }
      found = true;
      const std::uint64_t base = crash_table_number(load["base"]);
      EXPECT_GE(rip, base);
      EXPECT_LT(rip, base + crash_table_number(load["size"]));
    }
    EXPECT_TRUE(found) << "no load line for the module";
  }
  if (row.checks & kCrashCallback) {
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "callback"), 1);
  }

  const Value& runtime = sections[2];
  EXPECT_EQ(runtime["objc_selector"].string() ? *runtime["objc_selector"].string() : "?", "");
  EXPECT_TRUE(runtime["crash_info_entries"].array() && runtime["crash_info_entries"].array()->empty());
  ASSERT_TRUE(sections[5].dict());
  EXPECT_EQ(sections[5].dict()->keys(),
            (std::vector<std::string>{"active", "inactive", "wired", "freeMem", "free_mem", "virtual", "resident",
                                      "user_time", "sys_time"}));
  EXPECT_LE(crash_table_number(sections[6]["free"]), crash_table_number(sections[6]["total"]));
  EXPECT_GT(crash_table_number(sections[6]["total"]), 0u);
}

void PrintTo(const CrashRow& row, std::ostream* out) { *out << row.name; }

class CrashTableTest : public ::testing::TestWithParam<CrashRow> {
 protected:
  static void check_named_line(const CrashRow& row, const Value& line, const std::string& text) {
    EXPECT_EQ(line["number"].as_int(), row.signal) << text;
    ASSERT_TRUE(line["name"].string());
    const char* names[] = {"", "", "", "", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "", "", "SIGSEGV"};
    EXPECT_EQ(*line["name"].string(), row.signal == SIGSYS ? "SIGSYS" : names[row.signal]);
    if (row.code_name) {
      ASSERT_TRUE(line["code_name"].string()) << text;
      EXPECT_EQ(*line["code_name"].string(), row.code_name);
    } else {
      EXPECT_TRUE(line["code_name"].is_null()) << text;
    }
  }
};

TEST_P(CrashTableTest, EndsByItsSignalAfterRecordingIt) {
  if (crash_table_traced()) GTEST_SKIP() << "under a tracer no handler is installed";
  const CrashRow& row = GetParam();
  CrashTableFolder folder;
  const auto run = crash_table_run(folder, row.scenario, row.flags);
  const std::string transcript = run.transcript();
  ASSERT_FALSE(run.killed) << transcript;
  EXPECT_EQ(run.exit_code, row.end) << transcript;

  const auto ready = crash_table_ready(run.lines);
  ASSERT_TRUE(ready.count("fn")) << transcript;
  EXPECT_NE(std::stoul(ready.at("size")), 0u);
  std::string crasher;
  for (const auto& line : run.lines) {
    if (line.rfind("crasher ", 0) == 0) crasher = line.substr(8);
  }
  EXPECT_FALSE(crasher.empty()) << transcript;
  if (ready.at("crash") != "0") {
    EXPECT_EQ(crasher, ready.at("crash"));
  }
  EXPECT_THAT(run.lines, ::testing::Not(::testing::Contains("survived")));
  if (row.marker) {
    EXPECT_EQ(run.lines.back(), "marker") << transcript;
  } else {
    EXPECT_THAT(run.lines, ::testing::Not(::testing::Contains("marker")));
  }

  const auto record = crash_table_lines(platform::testing::read_file(folder.reports() / "signal.clsrecord"));
  ASSERT_FALSE(record.empty()) << transcript;
  const auto first = platform::foundation::json::parse(record[0]);
  ASSERT_TRUE(first) << record[0];
  ASSERT_EQ(first->dict()->keys(), std::vector<std::string>{"signal"}) << record[0];
  const Value& line = (*first)["signal"];
  if (!row.info) {
    EXPECT_EQ(line.dict()->keys(), (std::vector<std::string>{"errno", "time"})) << record[0];
  } else {
    EXPECT_EQ(line.dict()->keys(),
              (std::vector<std::string>{"number", "code", "address", "name", "code_name", "errno", "time"}))
        << record[0];
    check_named_line(row, line, record[0]);
  }
  const auto time = line["time"].as_int();
  ASSERT_TRUE(time);
  EXPECT_GT(*time, 1600000000);
  if (row.raw) {
    EXPECT_THAT(record[0], HasSubstr(row.raw));
  }

  crash_table_check_sections(row, record, ready, run, folder.reports());

  const std::string log = platform::testing::read_file(folder.reports() / "sdk.log");
  EXPECT_THAT(log, ::testing::ContainsRegex("WARN  \\[CLSSignalHandler:[0-9]+\\] Signal: " +
                                            std::to_string(row.signal) + "\n"));
  // A second set-up's image queue never closes what the first one's uses.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Unable to close file"))) << log;
}

// raise and abort send through tgkill: code SI_TKILL (-6), written unsigned.
constexpr unsigned kCrashAt = kCrashPcInFunction | kCrashStackHasCallers;
const CrashRow kCrashRows[] = {
    {"NullDerefInANamedWorker", "null", {}, -SIGSEGV, SIGSEGV, nullptr, "\"address\":0,", false, CrashOn::worker,
     kCrashAt | kCrashCallback},
    {"StackOverflowOnAPoolWorker", "overflow-pool", {}, -SIGSEGV, SIGSEGV, nullptr, nullptr, false, CrashOn::pool,
     kCrashPcInFunction | kCrashRepeatedPc},
    {"StackOverflowOnMain", "overflow-main", {}, -SIGSEGV, SIGSEGV, nullptr, nullptr, false, CrashOn::main,
     kCrashPcInFunction | kCrashRepeatedPc},
    {"WritePastATruncatedMapping", "bus", {}, -SIGBUS, SIGBUS, nullptr, "\"number\":7,", false, CrashOn::main, kCrashAt},
    {"DivisionByZero", "divide", {}, -SIGFPE, SIGFPE, nullptr, nullptr, false, CrashOn::main, kCrashAt},
    {"BuiltinTrap", "trap", {}, -SIGILL, SIGILL, nullptr, nullptr, false, CrashOn::main, kCrashAt},
    // abort and raise send through tgkill: code SI_TKILL (-6), written unsigned.
    {"Abort", "abort", {}, -SIGABRT, SIGABRT, "ABORT", "\"code\":18446744073709551610,", false, CrashOn::main,
     kCrashStackHasCallers},
    {"RaisedSegv", "raise", {}, -SIGSEGV, SIGSEGV, nullptr, "\"code\":18446744073709551610,", false, CrashOn::main,
     kCrashStackHasCallers},
    {"Int3", "int3", {}, -SIGTRAP, SIGTRAP, nullptr, nullptr, false, CrashOn::main, kCrashAt},
    {"FaultInALoadedModule", "module", {}, -SIGSEGV, SIGSEGV, nullptr, "\"address\":0,", false, CrashOn::main,
     kCrashAt | kCrashPcInModule},
    {"FaultWithoutFramePointersUnderSort", "sort", {}, -SIGSEGV, SIGSEGV, nullptr, "\"address\":0,", false,
     CrashOn::main, kCrashAt},
    {"HandlerSetBeforeSetUpRunsAfterTheRecord", "foreign", {}, 42, SIGSEGV, nullptr, nullptr, true, CrashOn::main,
     kCrashAt},
    // Without signal information the line has only "errno" and "time", and
    // the signal is sent again to end the process.
    {"HandlerWithoutSignalInformation", "direct", {}, -SIGSEGV, SIGSEGV, nullptr, nullptr, false, CrashOn::main,
     kCrashStackHasCallers, false},
    {"FaultInTheCrashCallback", "callback", {}, -SIGSEGV, SIGSEGV, nullptr, nullptr, false, CrashOn::main,
     kCrashAt | kCrashCallback},
    // A second set-up must not save our own handler as the one before it:
    // the fault would come back into the handler and end with status 1.
    {"SecondSetUp", "null", {"--init-twice"}, -SIGSEGV, SIGSEGV, nullptr, nullptr, false, CrashOn::worker, kCrashAt},
};

INSTANTIATE_TEST_SUITE_P(Rows, CrashTableTest, ::testing::ValuesIn(kCrashRows),
                         [](const ::testing::TestParamInfo<CrashRow>& row) { return std::string(row.param.name); });

// After this thread's recorded crash (the exception path aborts after its
// record) a fatal signal records nothing more and ends the process as it would
// have without the reporter: by that signal's default action.
TEST(CrashTableAfterACrashTest, ASecondSignalOnTheCrashedThreadRecordsNothingAndEndsByItsSignal) {
  if (crash_table_traced()) GTEST_SKIP() << "under a tracer no handler is installed";
  struct Case {
    const char* scenario;
    int signal;
  };
  for (const Case c : {Case{"abort", SIGABRT}, Case{"raise", SIGSEGV}}) {
    SCOPED_TRACE(c.scenario);
    CrashTableFolder folder;
    const auto run = crash_table_run(folder, c.scenario, {"--crashed-before"});
    EXPECT_EQ(run.exit_code, -c.signal) << run.transcript();
    EXPECT_EQ(platform::testing::read_file(folder.reports() / "signal.clsrecord"), "");
    EXPECT_THAT(platform::testing::read_file(folder.reports() / "sdk.log"),
                HasSubstr("Error: aborting signal handler because crash has already occurred"));
  }
}

TEST(CrashHandlerCheckTest, AForeignHandlerIsNamedWithItsSymbolAndNotWithADebugger) {
  if (crash_table_traced()) GTEST_SKIP() << "under a tracer no handler is installed";
  {
    CrashTableFolder folder;
    const auto run = crash_table_run(folder, "check");
    EXPECT_EQ(run.exit_code, 0) << run.transcript();
    EXPECT_EQ(run.error_output,
              "[Divavozovid] The signal SIGSEGV has a non-Divavozovid handler (crash_child_foreign_handler).  "
              "This will interfere with reporting.\n");
  }
  {
    CrashTableFolder folder;
    const auto run = crash_table_run(folder, "check", {"--debugger"});
    EXPECT_EQ(run.exit_code, 0) << run.transcript();
    EXPECT_THAT(run.error_output, ::testing::Not(HasSubstr("[Divavozovid]")));
  }
}

}  // namespace
