// Crash capture against real faulting children (crash_capture_child): two
// threads crashing at once, an uncaught exception ending by its signal,
// recursion cycles, stack overflows on any thread, images opened by a plain
// dlopen, a call through a null function pointer, a process out of
// descriptors, parked threads whose process outlives the recording, crashes
// during set-up, threads the C library starts, damaged linker names, leaves
// without unwind information, many deep threads, and signals ignored before
// set-up. Races run twenty children and check every one of them.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/handler.h"
#include "crash/capture/record_file.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_device.h"
#include "testing/harness/appsim_process.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Array;
using platform::foundation::Value;

constexpr int kCaptureRaceRuns = 20;

const std::vector<std::string> kCaptureSections = {"threads", "runtime", "dispatch_queue_names",
                                                   "thread_names", "process_stats", "storage"};

// Each line's section name ("?" for a line that is not one section).
std::vector<std::string> capture_section_keys(const Array& lines) {
  std::vector<std::string> keys;
  for (const Value& line : lines) keys.push_back(line.dict() && line.dict()->size() == 1 ? line.dict()->keys()[0] : "?");
  return keys;
}

// The record's lines when every line parses and the sections are the
// catcher's line and the six crash sections in order; empty otherwise (with
// the failure reported).
Array capture_complete_record(const fs::path& path, const std::string& first) {
  const std::string raw = platform::testing::read_file(path);
  std::size_t rawLines = 0;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\n', start);
    if (end != start) ++rawLines;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const Array lines = crash::CLSFileReadSections(path.c_str(), false).value_or(Array{});
  const std::vector<std::string> keys = capture_section_keys(lines);
  std::vector<std::string> expected = {first};
  expected.insert(expected.end(), kCaptureSections.begin(), kCaptureSections.end());
  EXPECT_EQ(rawLines, lines.size()) << "a line does not parse in " << path;
  EXPECT_EQ(keys, expected) << path;
  return rawLines == lines.size() && keys == expected ? lines : Array{};
}

// The one crashed thread's entry.
const Value* capture_crashed_thread(const Array& lines) {
  const Value* crashed = nullptr;
  int count = 0;
  const Value& threads = lines[1]["threads"];
  for (std::size_t i = 0; threads.array() && i < threads.array()->size(); ++i) {
    if (threads[i]["crashed"].as_bool().value_or(false)) {
      crashed = &threads[i];
      ++count;
    }
  }
  EXPECT_EQ(count, 1);
  return crashed;
}

std::vector<std::uint64_t> capture_frames(const Value& thread) {
  std::vector<std::uint64_t> frames;
  const Value& trace = thread["stacktrace"];
  for (std::size_t i = 0; trace.array() && i < trace.array()->size(); ++i) {
    frames.push_back(static_cast<std::uint64_t>(trace[i].as_int().value_or(0)));
  }
  return frames;
}

// "fn <hex start> <size>" from the child's output.
std::pair<std::uint64_t, std::uint64_t> capture_function(const ::testing::AppSimProcess::Result& run) {
  for (const std::string& line : run.lines) {
    if (line.rfind("fn ", 0) != 0) continue;
    std::istringstream in(line.substr(3));
    std::uint64_t start = 0, size = 0;
    in >> std::hex >> start >> std::dec >> size;
    return {start, size};
  }
  return {0, 0};
}

// One way a thread crashes among the waiters of the "waiters" modes.
struct CaptureWaitersCase {
  const char* mode;
  int signal;          // the one that ends the process
  const char* record;  // the record it leaves, and that record's first section
  const char* line;
};

class CaptureFaultsTest : public ::testing::Test {
 protected:
  // Runs `mode` `count` times at once, each in a report folder of its own.
  std::vector<::testing::AppSimProcess::Result> run(const std::string& mode, int count,
                                                    std::chrono::seconds deadline = std::chrono::seconds(120)) {
    return run_modes(std::vector<std::string>(count, mode), deadline);
  }
  // Runs one child per entry of `modes` at once; the n-th child of a mode
  // gets that mode's n-th report folder.
  std::vector<::testing::AppSimProcess::Result> run_modes(const std::vector<std::string>& modes,
                                                          std::chrono::seconds deadline) {
    std::vector<std::vector<std::string>> runs;
    std::map<std::string, int> seen;
    for (const std::string& mode : modes) {
      const fs::path folder = folder_for(mode, seen[mode]++);
      fs::create_directories(folder);
      runs.push_back({mode, folder.string()});
    }
    ::testing::AppSimOptions options;
    options.executable = CRASH_CAPTURE_CHILD;
    // Room for twenty sanitizer children on a loaded machine; only a hang
    // comes near it.
    options.deadline = deadline;
    // The sanitizer's own fatal-signal handlers stay out of the way.
    options.environment["ASAN_OPTIONS"] =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
    return ::testing::AppSimProcess::run_together(runs, options);
  }
  fs::path folder_for(const std::string& mode, int i) const { return device_.root() / (mode + "-" + std::to_string(i)); }
  void expect_waiters_never_run_on(const CaptureWaitersCase& c, bool crasherNamed);

  platform::testing::TempDevice device_{"capture-faults"};
};

// Two threads fault (or abort) at once: in every run one complete record,
// ended by the first signal.
TEST_F(CaptureFaultsTest, TwoThreadsCrashingAtOnceLeaveOneCompleteRecordEveryRun) {
  struct Case {
    const char* mode;
    int signal;
  };
  for (const Case& c : {Case{"two-null", SIGSEGV}, Case{"two-abort", SIGABRT}}) {
    const auto results = run(c.mode, kCaptureRaceRuns);
    for (int i = 0; i < kCaptureRaceRuns; ++i) {
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(i));
      const auto& result = results[static_cast<std::size_t>(i)];
      EXPECT_EQ(result.exit_code, -c.signal) << result.transcript();
      const fs::path folder = folder_for(c.mode, i);
      const Array lines = capture_complete_record(folder / "signal.clsrecord", "signal");
      ASSERT_FALSE(lines.empty()) << result.transcript();
      EXPECT_EQ(lines[0]["signal"]["number"].as_int(), c.signal);
      capture_crashed_thread(lines);
      EXPECT_FALSE(fs::exists(folder / "exception.clsrecord"));
    }
  }
}

// An uncaught exception beside a fault: whichever claims first writes the one
// record, and its signal ends the process.
TEST_F(CaptureFaultsTest, UncaughtExceptionBesideAFaultLeavesOneRecordEveryRun) {
  const auto results = run("throw-and-fault", kCaptureRaceRuns);
  for (int i = 0; i < kCaptureRaceRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const auto& result = results[static_cast<std::size_t>(i)];
    const fs::path folder = folder_for("throw-and-fault", i);
    const bool signalRecord = fs::exists(folder / "signal.clsrecord");
    const bool exceptionRecord = fs::exists(folder / "exception.clsrecord");
    EXPECT_NE(signalRecord, exceptionRecord) << result.transcript();
    if (signalRecord) {
      EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
      EXPECT_FALSE(capture_complete_record(folder / "signal.clsrecord", "signal").empty());
    } else {
      EXPECT_EQ(result.exit_code, -SIGABRT) << result.transcript();
      EXPECT_FALSE(capture_complete_record(folder / "exception.clsrecord", "exception").empty());
    }
  }
}

TEST_F(CaptureFaultsTest, UncaughtExceptionEndsBySigabrtThroughTheEarlierHandler) {
  const auto result = run("uncaught", 1)[0];
  EXPECT_EQ(result.exit_code, -SIGABRT) << result.transcript();
  EXPECT_THAT(result.lines, ::testing::Contains("earlier abort")) << result.transcript();
  const fs::path folder = folder_for("uncaught", 0);
  const Array lines = capture_complete_record(folder / "exception.clsrecord", "exception");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(*lines[0]["exception"]["type"].string(), "c++");
  EXPECT_FALSE(fs::exists(folder / "signal.clsrecord"));
}

// With the C++ library's own terminate handler before set-up (it writes on
// stderr, whose lock a thread that faults after the claim holds, and then
// aborts), the record's own SIGABRT ends the process as soon as it is
// written: the library's handler is not run, and the parked thread's signal
// never comes.
TEST_F(CaptureFaultsTest, AnUncaughtExceptionEndsBySigabrtRightAfterItsRecord) {
  const auto results = run("stderr-held", kCaptureRaceRuns);
  for (int i = 0; i < kCaptureRaceRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const auto& result = results[static_cast<std::size_t>(i)];
    EXPECT_FALSE(result.killed) << result.transcript();
    EXPECT_EQ(result.exit_code, -SIGABRT) << result.transcript();
    const fs::path folder = folder_for("stderr-held", i);
    const Array lines = capture_complete_record(folder / "exception.clsrecord", "exception");
    ASSERT_FALSE(lines.empty()) << result.transcript();
    EXPECT_EQ(*lines[0]["exception"]["type"].string(), "c++");
    capture_crashed_thread(lines);
    EXPECT_FALSE(fs::exists(folder / "signal.clsrecord"));
  }
}

// Stack overflows: a cycle of two functions is summarised like one repeated
// pc, one function keeps the ten-then-summarise frames; both with bounded
// frames and a bounded diagnostic log. A std::thread's overflow is recorded.
TEST_F(CaptureFaultsTest, StackOverflowsAreSummarisedAndBounded) {
  for (const std::string mode : {"ping-pong", "direct", "thread-overflow"}) {
    SCOPED_TRACE(mode);
    const auto result = run(mode, 1)[0];
    EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
    const fs::path folder = folder_for(mode, 0);
    const Array lines = capture_complete_record(folder / "signal.clsrecord", "signal");
    ASSERT_FALSE(lines.empty()) << result.transcript();
    const Value* crashed = capture_crashed_thread(lines);
    ASSERT_NE(crashed, nullptr);
    const std::vector<std::uint64_t> frames = capture_frames(*crashed);
    EXPECT_LE(frames.size(), crash::kCLSHandlerMaxFrames);
    EXPECT_LT(fs::file_size(folder / "sdk.log"), 2u << 20);
    ASSERT_TRUE((*crashed)["repeated_pc"].as_int().has_value());
    const auto repeated = static_cast<std::uint64_t>(*(*crashed)["repeated_pc"].as_int());
    EXPECT_GT((*crashed)["repeat_count"].as_int().value_or(0), mode == "thread-overflow" ? 100 : 1000);
    const std::size_t period = mode == "ping-pong" ? 2 : 1;
    EXPECT_EQ((*crashed)["repeat_period"].as_int().value_or(1), static_cast<std::int64_t>(period));
    // Ten rounds of the cycle are written, then the frames below the recursion.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), repeated), 10);
    ASSERT_GE(frames.size(), 10 * period + 1);
    const auto last = std::find_end(frames.begin(), frames.end(), &repeated, &repeated + 1);
    EXPECT_GE(frames.end() - last, 3) << "no frames below the recursion";
  }
}

// A fault in a module opened by a plain ::dlopen: its "load" line is written
// at crash time and the walk goes through it back to main and beyond.
TEST_F(CaptureFaultsTest, ModuleOpenedByPlainDlopenIsListedAndWalked) {
  const auto result = run("dlopen", 1)[0];
  EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
  const fs::path folder = folder_for("dlopen", 0);
  const Array lines = capture_complete_record(folder / "signal.clsrecord", "signal");
  ASSERT_FALSE(lines.empty()) << result.transcript();
  const Array images = crash::CLSFileReadSections((folder / "binary_images.clsrecord").c_str(), false).value_or(Array{});
  const std::string module = fs::path(CRASH_CHILD_MODULE).filename().string();
  std::uint64_t base = 0, size = 0;
  for (const Value& line : images) {
    const Value& load = line["load"];
    if (!load["path"].string() || load["path"].string()->find(module) == std::string::npos) continue;
    base = static_cast<std::uint64_t>(load["base"].as_int().value_or(0));
    size = static_cast<std::uint64_t>(load["size"].as_int().value_or(0));
    EXPECT_EQ(load["uuid"].string() ? load["uuid"].string()->size() : 0u, 32u);
  }
  ASSERT_NE(base, 0u) << "no load line for " << module;
  const Value* crashed = capture_crashed_thread(lines);
  ASSERT_NE(crashed, nullptr);
  const std::vector<std::uint64_t> frames = capture_frames(*crashed);
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(frames[0], base);
  EXPECT_LT(frames[0], base + size);
  // Frame 1 is the module's caller; the walk goes on through the mode's
  // dispatch and main to the C library's start.
  const auto [callerStart, callerSize] = capture_function(result);
  ASSERT_NE(callerSize, 0u);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_GT(frames[1], callerStart);
  EXPECT_LE(frames[1], callerStart + callerSize);
}

// A call through a null function pointer: frame 0 is pc 0, frame 1 its caller.
TEST_F(CaptureFaultsTest, NullFunctionPointerCallKeepsItsCaller) {
  const auto result = run("null-call", 1)[0];
  EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
  const Array lines = capture_complete_record(folder_for("null-call", 0) / "signal.clsrecord", "signal");
  ASSERT_FALSE(lines.empty()) << result.transcript();
  const Value* crashed = capture_crashed_thread(lines);
  ASSERT_NE(crashed, nullptr);
  const std::vector<std::uint64_t> frames = capture_frames(*crashed);
  const auto [start, size] = capture_function(result);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], 0u);
  EXPECT_GT(frames[1], start);
  EXPECT_LE(frames[1], start + size);
}

// Out of descriptors at crash time: the reserved ones open the record, every
// line of it parses and it holds the signal and the threads. What needs more
// descriptors at once (the process statistics, a thread's own files) may be
// left out while the other threads are being suspended.
TEST_F(CaptureFaultsTest, ProcessOutOfDescriptorsIsStillRecorded) {
  const auto result = run("emfile", 1)[0];
  EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
  const fs::path path = folder_for("emfile", 0) / "signal.clsrecord";
  const std::string raw = platform::testing::read_file(path);
  const Array lines = crash::CLSFileReadSections(path.c_str(), false).value_or(Array{});
  EXPECT_EQ(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\n')), lines.size()) << raw;
  const std::vector<std::string> keys = capture_section_keys(lines);
  ASSERT_GE(keys.size(), 2u) << result.transcript();
  EXPECT_EQ(keys[0], "signal");
  EXPECT_EQ(keys[1], "threads");
}

// The "load" line of an image list whose "base" is `base`.
const Value* capture_load_line(const Array& images, std::uint64_t base) {
  for (const Value& line : images) {
    const Value& load = line["load"];
    if (load.dict() && static_cast<std::uint64_t>(load["base"].as_int().value_or(0)) == base) return &load;
  }
  return nullptr;
}

// "<prefix> <hex>" from the child's output (0 when missing).
std::uint64_t capture_hex_after(const ::testing::AppSimProcess::Result& run, const std::string& prefix) {
  for (const std::string& line : run.lines) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()), nullptr, 16);
  }
  return 0;
}

// A process that outlives its recording, or whose ending waits on a lock a
// parked thread holds, is ended within the park's bound by the parked
// thread's own signal, with the first crash's record complete.
TEST_F(CaptureFaultsTest, AParkedThreadEndsAProcessThatOutlivesTheRecordingEveryRun) {
  struct Case {
    const char* mode;
    int signal;          // the parked thread's, which ends the process
    const char* record;  // the first crash's record
    const char* line;
    int recordedSignal;  // the "signal" line's number (0: an exception record)
  };
  const Case cases[] = {
      // An earlier handler recovers from the recorded fault; a later abort()
      // goes to its earlier action at once.
      {"recover-then-abort", SIGABRT, "signal.clsrecord", "signal", SIGSEGV},
      // The terminate handler the exception road hands over to waits on
      // stderr's lock, which the parked thread holds.
      {"stderr-held-foreign", SIGSEGV, "exception.clsrecord", "exception", 0},
  };
  for (const Case& c : cases) {
    const auto results = run(c.mode, kCaptureRaceRuns);
    for (int i = 0; i < kCaptureRaceRuns; ++i) {
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(i));
      const auto& result = results[static_cast<std::size_t>(i)];
      EXPECT_FALSE(result.killed) << result.transcript();
      EXPECT_EQ(result.exit_code, -c.signal) << result.transcript();
      if (c.recordedSignal != 0) {
        EXPECT_THAT(result.lines, ::testing::Contains("recovered")) << result.transcript();
      }
      const fs::path folder = folder_for(c.mode, i);
      const Array lines = capture_complete_record(folder / c.record, c.line);
      ASSERT_FALSE(lines.empty()) << result.transcript();
      if (c.recordedSignal != 0) {
        EXPECT_EQ(lines[0]["signal"]["number"].as_int(), c.recordedSignal);
      }
      capture_crashed_thread(lines);
      const char* other = c.recordedSignal != 0 ? "exception.clsrecord" : "signal.clsrecord";
      EXPECT_FALSE(fs::exists(folder / other));
    }
  }
}

// Two faults while set-up is held (handlers in, context not initialised):
// one recorder, one record with one "signal" line, ended by SIGSEGV.
TEST_F(CaptureFaultsTest, TwoFaultsDuringAHeldSetUpLeaveOneRecordEveryRun) {
  const auto results = run("setup-two-null", kCaptureRaceRuns);
  for (int i = 0; i < kCaptureRaceRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const auto& result = results[static_cast<std::size_t>(i)];
    EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
    const Array lines = capture_complete_record(folder_for("setup-two-null", i) / "signal.clsrecord", "signal");
    ASSERT_FALSE(lines.empty()) << result.transcript();
    EXPECT_EQ(lines[0]["signal"]["number"].as_int(), SIGSEGV);
    capture_crashed_thread(lines);
  }
}

// Threads the C library starts for SIGEV_THREAD notifications, and threads
// made faster than they start, all run with their alternate stack: a timer
// callback's overflow is recorded.
TEST_F(CaptureFaultsTest, ThreadsTheLibraryStartsAndBurstsOfThreadsHaveAlternateStacks) {
  {
    const auto result = run("timer-overflow", 1)[0];
    EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
    const Array lines = capture_complete_record(folder_for("timer-overflow", 0) / "signal.clsrecord", "signal");
    ASSERT_FALSE(lines.empty()) << result.transcript();
    const Value* crashed = capture_crashed_thread(lines);
    ASSERT_NE(crashed, nullptr);
    EXPECT_TRUE((*crashed)["repeated_pc"].as_int().has_value());
  }
  {
    const auto result = run("notify-alt", 1)[0];
    EXPECT_EQ(result.exit_code, 0) << result.transcript();
    EXPECT_THAT(result.lines, ::testing::Contains("timer alt 1")) << result.transcript();
    const bool mq = std::find(result.lines.begin(), result.lines.end(), "mq unavailable") == result.lines.end();
    if (mq) {
      EXPECT_THAT(result.lines, ::testing::Contains("mq alt 1")) << result.transcript();
    }
  }
  // Made in a loop; the second with no static start record at all. Both
  // children run at once.
  const std::vector<std::string> bursts = {"detached-burst", "detached-burst-mapped"};
  // 20,000 thread starts take a sanitizer child minutes on a loaded two-core machine; the
  // deadline only catches a hang.
  const auto results = run_modes(bursts, std::chrono::seconds(600));
  ASSERT_EQ(results.size(), bursts.size());
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    SCOPED_TRACE(bursts[i]);
    EXPECT_EQ(results[i].exit_code, 0) << results[i].transcript();
    EXPECT_THAT(results[i].lines, ::testing::Contains("alt 20000 of 20000")) << results[i].transcript();
  }
}

// A module whose name in the linker's list does not read (or runs into
// memory that does not): its "load" line has the name absent (or cut), and
// the record keeps every section.
TEST_F(CaptureFaultsTest, AnUnreadableModuleNameIsWrittenCutOrAbsentAndTheRecordIsWhole) {
  struct Case {
    const char* mode;
    const char* path;  // nullptr: null in the record
  };
  for (const Case& c : {Case{"name-unreadable", nullptr}, Case{"name-cut", "/damaged/name"}}) {
    SCOPED_TRACE(c.mode);
    const auto result = run(c.mode, 1)[0];
    EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
    const fs::path folder = folder_for(c.mode, 0);
    const Array lines = capture_complete_record(folder / "signal.clsrecord", "signal");
    ASSERT_FALSE(lines.empty()) << result.transcript();
    const std::uint64_t base = capture_hex_after(result, "module ");
    ASSERT_NE(base, 0u) << result.transcript();
    const Array images = crash::CLSFileReadSections((folder / "binary_images.clsrecord").c_str(), false).value_or(Array{});
    const Value* load = capture_load_line(images, base);
    ASSERT_NE(load, nullptr) << "no load line for the module";
    if (c.path) {
      ASSERT_NE((*load)["path"].string(), nullptr);
      EXPECT_EQ(*(*load)["path"].string(), c.path);
    } else {
      EXPECT_TRUE((*load)["path"].is_null());
    }
    const Value* crashed = capture_crashed_thread(lines);
    ASSERT_NE(crashed, nullptr);
    const std::vector<std::uint64_t> frames = capture_frames(*crashed);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_GE(frames[0], base);
  }
}

// A hand-written function with no unwind information, in an image that has
// some: a leaf that saved nothing, one that pushed a frame, and one that
// pushed a frame and keeps a code address at [rsp] (after a direct call to a
// function below it, or after an indirect call) all have their true caller
// as frame 1.
TEST_F(CaptureFaultsTest, AFunctionWithoutUnwindInformationKeepsItsCaller) {
  for (const std::string mode : {"leaf", "framed", "callback-direct", "callback-indirect"}) {
    SCOPED_TRACE(mode);
    const auto result = run(mode, 1)[0];
    EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
    const Array lines = capture_complete_record(folder_for(mode, 0) / "signal.clsrecord", "signal");
    ASSERT_FALSE(lines.empty()) << result.transcript();
    const Value* crashed = capture_crashed_thread(lines);
    ASSERT_NE(crashed, nullptr);
    const std::vector<std::uint64_t> frames = capture_frames(*crashed);
    const auto [start, size] = capture_function(result);
    ASSERT_NE(size, 0u);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_FALSE(frames[0] > start && frames[0] <= start + size) << "frame 0 is the function itself";
    EXPECT_GT(frames[1], start);
    EXPECT_LE(frames[1], start + size);
  }
}

// Many threads waiting deep in their stacks: the crashed thread is walked
// whole, the others within the shared budget, each cut one marked.
TEST_F(CaptureFaultsTest, DeepThreadsAreCutByTheBudgetAndMarkedAndTheCrashedThreadIsWhole) {
  const auto result = run("deep-threads", 1)[0];
  EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
  const Array lines = capture_complete_record(folder_for("deep-threads", 0) / "signal.clsrecord", "signal");
  ASSERT_FALSE(lines.empty()) << result.transcript();
  const Value* crashed = capture_crashed_thread(lines);
  ASSERT_NE(crashed, nullptr);
  EXPECT_FALSE((*crashed)["truncated"].as_bool().value_or(false));
  EXPECT_GE(capture_frames(*crashed).size(), 3u);
  const Value& threads = lines[1]["threads"];
  ASSERT_NE(threads.array(), nullptr);
  std::size_t cut = 0, frames = 0;
  for (std::size_t i = 0; i < threads.array()->size(); ++i) {
    if (!threads[i]["truncated"].as_bool().value_or(false)) continue;
    ++cut;
    const std::size_t walked = capture_frames(threads[i]).size();
    EXPECT_GE(walked, 1u);
    frames += walked;
  }
  EXPECT_GE(cut, 32u);
  EXPECT_LE(frames, crash::kCLSHandlerOtherThreadsStepBudget +
                        threads.array()->size() * (crash::kCLSHandlerThreadStepFloor + 1));
}

// Every non-empty line of a record file, and how many of them parse.
struct CaptureLineCount {
  std::size_t lines = 0;
  std::size_t parsed = 0;
};
CaptureLineCount capture_count_lines(const fs::path& path) {
  CaptureLineCount count;
  const std::string raw = platform::testing::read_file(path);
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\n', start);
    if (end != start) ++count.lines;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  count.parsed = crash::CLSFileReadSections(path.c_str(), false).value_or(Array{}).size();
  return count;
}

// The crashed thread's registers are there (it was stopped, not only named).
void capture_expect_registers(const Value& thread) {
  const Value& registers = thread["registers"];
  ASSERT_NE(registers.dict(), nullptr) << "no registers";
  EXPECT_TRUE(registers["rip"].as_int().has_value());
  EXPECT_TRUE(registers["rsp"].as_int().has_value());
}

// A child of fork (set up fully, or right after set-up returned, with the
// image queue still writing) or of vfork crashes: it records nothing and logs
// nothing into the parent's folder, claims nothing in the parent's memory,
// and ends by its own signal; the parent's later crash is recorded alone in
// its own record, and every image line parses.
TEST_F(CaptureFaultsTest, ChildrenOfForkAndVforkLeaveTheParentsRecordToTheParent) {
  struct Case {
    const char* mode;
    int runs;
  };
  for (const Case& c : {Case{"fork-crash", 1}, Case{"vfork-crash", 1}, Case{"early-fork-crash", kCaptureRaceRuns}}) {
    const auto results = run(c.mode, c.runs);
    for (int i = 0; i < c.runs; ++i) {
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(i));
      const auto& result = results[static_cast<std::size_t>(i)];
      EXPECT_EQ(result.exit_code, -SIGILL) << result.transcript();
      EXPECT_THAT(result.lines, ::testing::Contains("child " + std::to_string(SIGSEGV))) << result.transcript();
      const fs::path folder = folder_for(c.mode, i);
      const Array lines = capture_complete_record(folder / "signal.clsrecord", "signal");
      ASSERT_FALSE(lines.empty()) << result.transcript();
      EXPECT_EQ(lines[0]["signal"]["number"].as_int(), SIGILL);
      const Value* crashed = capture_crashed_thread(lines);
      ASSERT_NE(crashed, nullptr);
      capture_expect_registers(*crashed);
      const CaptureLineCount images = capture_count_lines(folder / "binary_images.clsrecord");
      EXPECT_GT(images.lines, 0u);
      EXPECT_EQ(images.parsed, images.lines) << platform::testing::read_file(folder / "binary_images.clsrecord");
      const std::string log = platform::testing::read_file(folder / "sdk.log");
      EXPECT_THAT(log, ::testing::HasSubstr("Signal: " + std::to_string(SIGILL) + "\n"));
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Signal: " + std::to_string(SIGSEGV) + "\n")));
    }
  }
}

// After a recorded crash an earlier handler recovered from, later fatal
// signals reach the handlers installed before set-up, as the first one did:
// one raised on the recording thread and a trap on another thread, and the
// program goes on. The record keeps the one crash.
TEST_F(CaptureFaultsTest, LaterSignalsAfterARecoveredCrashReachTheEarlierHandlers) {
  const auto result = run("recover-later", 1)[0];
  EXPECT_EQ(result.exit_code, 0) << result.transcript();
  for (const char* line : {"recovered", "earlier bus", "earlier ill", "went on"}) {
    EXPECT_THAT(result.lines, ::testing::Contains(line)) << result.transcript();
  }
  const Array lines = capture_complete_record(folder_for("recover-later", 0) / "signal.clsrecord", "signal");
  ASSERT_FALSE(lines.empty()) << result.transcript();
  EXPECT_EQ(lines[0]["signal"]["number"].as_int(), SIGSEGV);
}

// 1,100 threads, 60 calls deep each; the one made last crashes. The record
// lists the crashed thread first, with its registers, then others up to the
// cap, says how many were left out, and walks every ordinary stack whole.
TEST_F(CaptureFaultsTest, BeyondTheThreadCapTheCrashedThreadLeadsAndTheRestAreCounted) {
  const auto result = run("many-threads", 1)[0];
  EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
  const Array lines = capture_complete_record(folder_for("many-threads", 0) / "signal.clsrecord", "signal");
  ASSERT_FALSE(lines.empty()) << result.transcript();
  const Value& threads = lines[1]["threads"];
  ASSERT_NE(threads.array(), nullptr);
  EXPECT_EQ(threads.array()->size(), crash::kCLSProcessMaxThreads);
  EXPECT_EQ(lines[3]["dispatch_queue_names"].array()->size(), crash::kCLSProcessMaxThreads);
  EXPECT_EQ(lines[4]["thread_names"].array()->size(), crash::kCLSProcessMaxThreads);
  const Value* crashed = capture_crashed_thread(lines);
  ASSERT_NE(crashed, nullptr);
  EXPECT_EQ(crashed, &threads[0]);
  capture_expect_registers(*crashed);
  EXPECT_GE(capture_frames(*crashed).size(), 3u);
  EXPECT_GE(lines[2]["runtime"]["threads_left_out"].as_int().value_or(0), 1100 + 1 - 1024);
  for (std::size_t i = 0; i < threads.array()->size(); ++i) {
    EXPECT_FALSE(threads[i]["truncated"].as_bool().value_or(false)) << "thread " << i << " cut";
  }
}

// The image queue held in the middle of its line when the crash comes (held
// before its write, or cut after part of it): the crash pass writes the
// image's line itself, on a line of its own. Held whole, every line parses;
// cut, only the cut piece does not.
TEST_F(CaptureFaultsTest, AnImageLineHeldOrCutByTheCrashLeavesTheOtherLinesWhole) {
  for (const std::string mode : {"image-held", "image-cut"}) {
    SCOPED_TRACE(mode);
    const auto result = run(mode, 1)[0];
    EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
    const fs::path folder = folder_for(mode, 0);
    EXPECT_FALSE(capture_complete_record(folder / "signal.clsrecord", "signal").empty()) << result.transcript();
    const fs::path path = folder / "binary_images.clsrecord";
    const CaptureLineCount count = capture_count_lines(path);
    EXPECT_EQ(count.lines - count.parsed, mode == "image-cut" ? 1u : 0u) << platform::testing::read_file(path);
    const std::uint64_t base = capture_hex_after(result, "module ");
    ASSERT_NE(base, 0u) << result.transcript();
    const Array images = crash::CLSFileReadSections(path.c_str(), false).value_or(Array{});
    bool listed = false;
    for (const Value& line : images) {
      const Value& load = line["load"];
      if (!load.dict() || !load["path"].string()) continue;
      listed =
          listed || load["path"].string()->find(fs::path(CRASH_CHILD_MODULE).filename().string()) != std::string::npos;
    }
    EXPECT_TRUE(listed) << "no load line for the module\n" << platform::testing::read_file(path);
  }
}

// Crashes right after set-up returned, while the image queue may still be
// writing the first images' lines: every image line parses, every run.
TEST_F(CaptureFaultsTest, CrashesRightAfterSetUpLeaveEveryImageLineWhole) {
  const auto results = run("early", kCaptureRaceRuns);
  for (int i = 0; i < kCaptureRaceRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const auto& result = results[static_cast<std::size_t>(i)];
    EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
    const fs::path folder = folder_for("early", i);
    EXPECT_FALSE(capture_complete_record(folder / "signal.clsrecord", "signal").empty()) << result.transcript();
    const CaptureLineCount count = capture_count_lines(folder / "binary_images.clsrecord");
    EXPECT_GT(count.lines, 0u);
    EXPECT_EQ(count.parsed, count.lines) << platform::testing::read_file(folder / "binary_images.clsrecord");
  }
}

// A thread that installed its own classic 8 KiB alternate stack overflows:
// the record is whole (the recording runs on a stack of its own).
TEST_F(CaptureFaultsTest, AThreadWithItsOwnSmallAlternateStackIsRecordedWhole) {
  const auto result = run("own-altstack", 1)[0];
  EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
  const Array lines = capture_complete_record(folder_for("own-altstack", 0) / "signal.clsrecord", "signal");
  ASSERT_FALSE(lines.empty()) << result.transcript();
  const Value* crashed = capture_crashed_thread(lines);
  ASSERT_NE(crashed, nullptr);
  capture_expect_registers(*crashed);
  EXPECT_TRUE((*crashed)["repeated_pc"].as_int().has_value());
}

// A thread the suspension cannot reach parks while the recording is held
// longer than the park's bound: the park counts from the end of the
// recording, so the record completes and the recorder's signal ends the
// process.
TEST_F(CaptureFaultsTest, AParkedThreadCountsItsBoundFromTheEndOfTheRecording) {
  const auto result = run("park-unreached", 1)[0];
  EXPECT_FALSE(result.killed) << result.transcript();
  EXPECT_EQ(result.exit_code, -SIGILL) << result.transcript();
  const Array lines = capture_complete_record(folder_for("park-unreached", 0) / "signal.clsrecord", "signal");
  ASSERT_FALSE(lines.empty()) << result.transcript();
  EXPECT_EQ(lines[0]["signal"]["number"].as_int(), SIGILL);
}

// The name of the one crashed thread of a record.
std::string capture_crashed_thread_name(const Array& lines) {
  const Value& threads = lines[1]["threads"];
  const Value& names = lines[4]["thread_names"];
  for (std::size_t i = 0; threads.array() && i < threads.array()->size(); ++i) {
    if (threads[i]["crashed"].as_bool().value_or(false)) return names[i].string() ? *names[i].string() : "";
  }
  return "";
}

// Threads waiting in calls the suspension signal ends with EINTR (nanosleep,
// poll, select, epoll_wait, pause; main in sleep) while another crashes: the
// record's catcher ends the process by `signal` with every other thread
// still suspended, so none of them runs on (writes its "woke" line, returns
// from main, runs the exit handler), in every run. The crash callback runs
// before the end; the record is complete, and no other record is written.
// Thirty runs, six at a time.
void CaptureFaultsTest::expect_waiters_never_run_on(const CaptureWaitersCase& c, bool crasherNamed) {
  constexpr int kRounds = 5;
  constexpr int kAtOnce = 6;
  for (int round = 0; round < kRounds; ++round) {
    const auto results = run(c.mode, kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      SCOPED_TRACE(std::string(c.mode) + " round " + std::to_string(round) + " run " + std::to_string(i));
      const auto& result = results[static_cast<std::size_t>(i)];
      EXPECT_FALSE(result.killed) << result.transcript();
      EXPECT_EQ(result.exit_code, -c.signal) << result.transcript();
      EXPECT_THAT(result.lines, ::testing::Contains("callback")) << result.transcript();
      std::vector<std::string> ranOn;  // lines of threads that ran after the record
      for (const std::string& line : result.lines) {
        if (line.rfind("woke", 0) == 0 || line == "main woke" || line == "exit handler") ranOn.push_back(line);
      }
      EXPECT_THAT(ranOn, ::testing::IsEmpty());
      const fs::path folder = folder_for(c.mode, i);
      const Array lines = capture_complete_record(folder / c.record, c.line);
      EXPECT_FALSE(lines.empty()) << result.transcript();
      if (!lines.empty()) capture_crashed_thread(lines);
      if (!lines.empty() && crasherNamed) {
        EXPECT_EQ(capture_crashed_thread_name(lines), "crasher");
      }
      for (const char* other : {"signal.clsrecord", "exception.clsrecord", "mach_exception.clsrecord"}) {
        if (std::string(other) != c.record) {
          EXPECT_FALSE(fs::exists(folder / other)) << other;
        }
      }
    }
    // The next round writes into the same folders.
    for (int i = 0; i < kAtOnce; ++i) fs::remove_all(folder_for(c.mode, i));
  }
}

TEST_F(CaptureFaultsTest, ThreadsWaitingWhenAnotherCrashesNeverRunOnAndTheSignalEndsTheProcess) {
  expect_waiters_never_run_on({"waiters", SIGSEGV, "signal.clsrecord", "signal"}, false);
}

// The same for the other roads: an uncaught C++ exception and an uncaught
// foundation::Exception (recorded on the exception queue's thread, the
// process ended by SIGABRT, the platform's default terminate handler and
// SIGABRT's default action being what is handed back), and a Mach exception
// request (recorded on the server's thread; only the faulting thread goes on,
// to its fault, whose SIGSEGV's default action ends the process). The crashed
// thread is the crasher.
TEST_F(CaptureFaultsTest, ThreadsWaitingWhenAnExceptionIsRecordedNeverRunOnAndTheProcessEndsByItsSignal) {
  const CaptureWaitersCase cases[] = {
      {"waiters-throw", SIGABRT, "exception.clsrecord", "exception"},
      {"waiters-raise", SIGABRT, "exception.clsrecord", "exception"},
      {"waiters-mach", SIGSEGV, "mach_exception.clsrecord", "mach_exception"},
  };
  for (const CaptureWaitersCase& c : cases) expect_waiters_never_run_on(c, true);
}

// The same when the app ignored the crash's signal before set-up: SIG_IGN is
// no handler that may take the crash on (an ignored fault comes back and is
// forced to its default action; abort() puts SIGABRT's default back), so the
// threads stay suspended and the default action ends the process.
TEST_F(CaptureFaultsTest, ThreadsWaitingWhenACrashOfAnIgnoredSignalIsRecordedNeverRunOn) {
  const CaptureWaitersCase cases[] = {
      {"waiters-ignored-segv", SIGSEGV, "signal.clsrecord", "signal"},
      {"waiters-ignored-abort", SIGABRT, "signal.clsrecord", "signal"},
  };
  for (const CaptureWaitersCase& c : cases) expect_waiters_never_run_on(c, true);
}

// Signals sent to a process that ignored them before set-up (raise, kill,
// sigqueue) stay ignored: nothing is recorded and the process goes on. Its
// later fault is the crash recorded, and ends it by its signal.
TEST_F(CaptureFaultsTest, SentSignalsTheProcessIgnoredStayIgnoredAndALaterFaultIsTheCrash) {
  const auto results = run("ignored-sent", 1);
  const auto& result = results[0];
  EXPECT_FALSE(result.killed) << result.transcript();
  EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
  EXPECT_THAT(result.lines, ::testing::Contains("went on")) << result.transcript();
  const fs::path folder = folder_for("ignored-sent", 0);
  const Array lines = capture_complete_record(folder / "signal.clsrecord", "signal");
  ASSERT_FALSE(lines.empty()) << result.transcript();
  EXPECT_EQ(lines[0]["signal"]["number"].as_int(), SIGSEGV);
  EXPECT_EQ(lines[0]["signal"]["code"].as_int(), SEGV_MAPERR) << "the store's fault, not the raise";
  const std::string log = platform::testing::read_file(folder / "sdk.log");
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Signal: 7\n")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Signal: 5\n")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("crash has already occurred")));
}

// A handler installed before set-up that takes the crash on: an earlier
// SIGSEGV handler that recovers from the crasher's fault (on the signal road,
// or on the Mach road after the request's answer) or an earlier terminate
// handler handed the thrown exception. The threads are resumed before the
// callback, as when the process goes on: the waiters wake (their waits end
// with EINTR) and the crasher's thread, going on, sees one do so and ends the
// process with 42. The record is complete and its crashed thread the crasher.
TEST_F(CaptureFaultsTest, ThreadsWaitingGoOnWhenAnEarlierHandlerTakesTheCrashOn) {
  struct Case {
    const char* mode;
    const char* record;
    const char* line;
    const char* takenOn;  // the line of the earlier handler's road
  };
  const Case cases[] = {
      {"waiters-recover", "signal.clsrecord", "signal", "recovered"},
      {"waiters-throw-foreign", "exception.clsrecord", "exception", "foreign terminate"},
      {"waiters-mach-recover", "mach_exception.clsrecord", "mach_exception", "recovered"},
  };
  constexpr int kAtOnce = 6;
  for (const Case& c : cases) {
    const auto results = run(c.mode, kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(i));
      const auto& result = results[static_cast<std::size_t>(i)];
      EXPECT_FALSE(result.killed) << result.transcript();
      EXPECT_EQ(result.exit_code, 42) << result.transcript();
      EXPECT_THAT(result.lines, ::testing::Contains("callback")) << result.transcript();
      EXPECT_THAT(result.lines, ::testing::Contains(c.takenOn)) << result.transcript();
      EXPECT_THAT(result.lines, ::testing::Contains(::testing::StartsWith("woke"))) << result.transcript();
      const Array lines = capture_complete_record(folder_for(c.mode, i) / c.record, c.line);
      EXPECT_FALSE(lines.empty()) << result.transcript();
      if (!lines.empty()) {
        capture_crashed_thread(lines);
        EXPECT_EQ(capture_crashed_thread_name(lines), "crasher");
      }
    }
  }
}

// A crash in the callback of a timer's SIGEV_THREAD notification is recorded
// whatever the number of distinct notification functions bound before it:
// the 5th takes a fixed trampoline, the 129th and the 200th made ones.
TEST_F(CaptureFaultsTest, ACrashInTheCallbackOfAnyDistinctNotificationFunctionIsRecorded) {
  const std::vector<std::string> modes = {"notify-crash-5", "notify-crash-129", "notify-crash-200"};
  const auto results = run_modes(modes, std::chrono::seconds(120));
  for (std::size_t i = 0; i < modes.size(); ++i) {
    SCOPED_TRACE(modes[i]);
    const auto& result = results[i];
    EXPECT_THAT(result.lines, ::testing::Contains("bound " + modes[i].substr(13))) << result.transcript();
    EXPECT_THAT(result.lines, ::testing::Contains("crashing")) << result.transcript();
    EXPECT_EQ(result.exit_code, -SIGSEGV) << result.transcript();
    const Array lines = capture_complete_record(folder_for(modes[i], 0) / "signal.clsrecord", "signal");
    EXPECT_FALSE(lines.empty()) << result.transcript();
    const Value* crashed = lines.empty() ? nullptr : capture_crashed_thread(lines);
    if (crashed == nullptr) continue;
    capture_expect_registers(*crashed);
    EXPECT_GE(capture_frames(*crashed).size(), 3u);
  }
}

}  // namespace
