// The Mach exception server: the installed mask by OS version, the
// signal-to-mask table, a handled exception (record, reply, ports given
// back), the requests it refuses, and a second exception ending the process.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/context.h"
#include "crash/capture/mach_exception.h"
#include "crash/capture/setup.h"
#include "platform/kernel/exception_ports.h"
#include "platform/kernel/threads.h"
#include "platform/os/profile.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "testing/harness/appsim_process.h"
#include "tests/crash/context_support.h"

namespace {

namespace fs = std::filesystem;
namespace k = platform::kernel;
using ::testing::HasSubstr;
using platform::foundation::Array;
using platform::foundation::Value;

constexpr const char* kMachTestServerName = "com.vidudur.divavozovid.ios.MachExceptionServer";

void mach_test_segv_handler(int) {}

// The signals the raised types stand for.
constexpr int kMachTestSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

// An earlier handler that hands a real fault (or a sent signal) to the
// default action.
void mach_test_earlier_handler(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// The record after its first line: the six crash sections in order; the
// thread names with the crashed thread's first.
std::vector<std::string> mach_test_threads(const Array& lines) {
  const std::vector<std::string> order = {"mach_exception", "threads", "runtime", "dispatch_queue_names",
                                          "thread_names", "process_stats", "storage"};
  EXPECT_EQ(lines.size(), order.size());
  if (lines.size() != order.size()) return {};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].dict() ? lines[i].dict()->keys() : std::vector<std::string>{},
              std::vector<std::string>{order[i]});
  }
  const Value& threads = lines[1]["threads"];
  const Value& names = lines[4]["thread_names"];
  std::vector<std::string> result(1);
  int crashed = 0;
  for (std::size_t i = 0; threads.array() && i < threads.array()->size(); ++i) {
    const std::string name = names[i].string() ? *names[i].string() : "";
    result.push_back(name);
    if (threads[i]["crashed"].as_bool().value_or(false)) {
      ++crashed;
      result[0] = name;
    }
  }
  EXPECT_EQ(crashed, 1);
  return result;
}

class MachExceptionTest : public ::testing::Test {
 protected:
  // The raising thread goes on after the answer, as from a fault an earlier
  // handler recovers from: earlier handlers for the types' signals make the
  // road resume every thread, as when the process goes on. With the default
  // actions it would let only the raising thread go on and keep every other
  // thread of this process suspended for the fault that ends it.
  void SetUp() override {
    reports_ = device_.root() / "report";
    fs::create_directories(reports_);
    for (std::size_t i = 0; i < std::size(kMachTestSignals); ++i) {
      struct sigaction earlier {};
      earlier.sa_handler = mach_test_earlier_handler;
      sigemptyset(&earlier.sa_mask);
      ASSERT_EQ(::sigaction(kMachTestSignals[i], &earlier, &saved_[i]), 0);
    }
  }
  void TearDown() override {
    crash::CLSContextResetForTesting();
    platform::testing::reset();
    for (std::size_t i = 0; i < std::size(kMachTestSignals); ++i) ::sigaction(kMachTestSignals[i], &saved_[i], nullptr);
  }

  void initialize(const std::string& version = "13.5", std::uint32_t maskLeftToSignals = 0) {
    platform::os::BootOptions options;
    platform::os::DeviceProfile profile;
    profile.system_version = version;
    options.profile = profile;
    ASSERT_TRUE(device_.boot(options));
    config_.rootPath = root_path_.c_str();
    config_.machExceptionMask = maskLeftToSignals;
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    ASSERT_TRUE(crash_test::wait_for_context_initialized());
  }

  static crash::CLSMachExceptionReadContext& state() { return crash::_clsContext.readonly->machException; }

  // Raised by a worker thread named "worker" for itself; the return code.
  static int raise_on_worker(int exception, std::vector<std::int64_t> codes, k::Port task = k::task_self(),
                             k::ExceptionReply* reply = nullptr, k::ThreadId* worker = nullptr) {
    int result = -1;
    std::thread thread([&] {
      k::set_current_thread_name("worker");
      if (worker) *worker = k::current_thread_id();
      result = k::raise_exception_for_testing(k::current_thread_id(), exception, codes, task, k::kPortNull, reply);
    });
    thread.join();
    return result;
  }

  Array mach_lines() const {
    return crash::CLSFileReadSections((reports_ / "mach_exception.clsrecord").c_str(), false).value_or(Array{});
  }
  std::string sdk_log() const { return platform::testing::read_file(reports_ / "sdk.log"); }
  // The log once it holds `line` (30 s only catch a hang): the server thread
  // writes its last lines after the reply has reached the raising thread.
  std::string sdk_log_once_it_holds(const std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string log = sdk_log();
    while (log.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      log = sdk_log();
    }
    return log;
  }

  platform::testing::TempDevice device_{"crash-mach"};
  fs::path reports_;
  std::string root_path_ = (device_.root() / "report").string();
  crash::CLSContextInitConfig config_;
  struct sigaction saved_[std::size(kMachTestSignals)]{};
};

TEST(MachExceptionTableTest, SignalsMapToMasksAndVersionsToTheBaseMask) {
  struct SignalCase {
    int signal;
    std::uint32_t mask;
  };
  const SignalCase signals[] = {
      {SIGBUS, 0x2}, {SIGSEGV, 0x2},  {SIGSYS, 0x400}, {SIGABRT, 0x400}, {SIGILL, 0x4},
      {SIGTRAP, 0x40}, {SIGFPE, 0x8}, {SIGKILL, 0},    {SIGUSR1, 0},     {SIGUSR2, 0},
      {SIGPIPE, 0},  {0, 0},          {64, 0},
  };
  for (const SignalCase& c : signals) EXPECT_EQ(crash::CLSMachExceptionMaskForSignal(c.signal), c.mask) << c.signal;

  struct VersionCase {
    int major;
    std::uint32_t mask;
  };
  const VersionCase versions[] = {{0, 0x4E}, {3, 0x4E}, {5, 0x4E}, {6, 0x104E}, {13, 0x104E}, {14, 0x104E}, {15, 0x4E}};
  for (const VersionCase& c : versions) EXPECT_EQ(crash::CLSMachExceptionBaseMask(c.major), c.mask) << c.major;

  EXPECT_STREQ(crash::CLSMachExceptionNameLookup(1), "EXC_BAD_ACCESS");
  EXPECT_STREQ(crash::CLSMachExceptionNameLookup(12), "EXC_GUARD");
  EXPECT_EQ(crash::CLSMachExceptionNameLookup(10), nullptr);
  EXPECT_STREQ(crash::CLSMachExceptionCodeNameLookup(1, 2), "KERN_PROTECTION_FAILURE");
  EXPECT_EQ(crash::CLSMachExceptionCodeNameLookup(1, 3), nullptr);
  EXPECT_EQ(crash::CLSMachExceptionCodeNameLookup(2, 1), nullptr);
}

TEST_F(MachExceptionTest, InstallationFollowsTheProfileAndTheBitsLeftToSignals) {
  struct Case {
    const char* version;
    std::uint32_t left;
    std::uint32_t installed;
  };
  const Case cases[] = {
      {"13.5", 0, 0x104E},
      {"13.5", 0x10002, 0x104C},  // only the low 16 bits count
      {"15.0", 0x8, 0x46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    initialize(c.version, c.left);
    EXPECT_EQ(state().mask, c.installed);
    for (int type = 1; type <= k::kExceptionTypeCount; ++type) {
      k::Port port = 0;
      int behavior = 0, flavor = 0;
      ASSERT_TRUE(k::exception_handler(type, &port, &behavior, &flavor));
      if (c.installed & k::exception_mask(type)) {
        EXPECT_EQ(port, state().port) << type;
        EXPECT_EQ(behavior, static_cast<int>(k::kExceptionDefault | k::kMachExceptionCodes));
        EXPECT_EQ(flavor, k::kThreadStateNone);
      } else {
        EXPECT_EQ(port, k::kPortNull) << type;
      }
    }
    ASSERT_EQ(state().originalPorts.count, 1u);
    EXPECT_EQ(state().originalPorts.masks[0], c.installed);
    EXPECT_THAT(sdk_log(), HasSubstr("] original 0x0 0x" + [&] {
                             std::ostringstream hex;
                             hex << std::hex << c.installed;
                             return hex.str();
                           }() + " 0x0 0x0\n"));
    // The server thread carries its full name (once it has started).
    auto named = [] {
      std::vector<k::ThreadId> threads(1024);
      threads.resize(k::list_threads(threads.data(), threads.size()));
      for (const k::ThreadId tid : threads) {
        char name[64];
        if (k::thread_name(tid, name, sizeof name) && std::string(name) == kMachTestServerName) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!named() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(named());
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }
}

TEST_F(MachExceptionTest, AHandledExceptionIsRecordedAnsweredAndThePortsGoBack) {
  // A SIGSEGV handler from before start-up.
  struct sigaction before{}, saved{};
  before.sa_handler = mach_test_segv_handler;
  sigemptyset(&before.sa_mask);
  ASSERT_EQ(::sigaction(SIGSEGV, &before, &saved), 0);
  initialize();
  struct sigaction during{};
  ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &during), 0);
  EXPECT_NE(during.sa_handler, mach_test_segv_handler);
  k::ExceptionReply reply{};
  k::ThreadId worker = 0;
  ASSERT_EQ(raise_on_worker(k::kExcBadAccess, {1, 0xdead}, k::task_self(), &reply, &worker), k::kKernSuccess);
  EXPECT_EQ(reply.head.id, k::kExceptionRaiseId + 100);
  EXPECT_EQ(reply.head.size, 36u);
  EXPECT_EQ(reply.head.local_port, k::kPortNull);
  EXPECT_EQ(reply.head.bits, k::kMessageTypeMoveSendOnce);
  const Array lines = mach_lines();
  // The worker is the crashed thread; the server thread is there too.
  const std::vector<std::string> threads = mach_test_threads(lines);
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(threads[0], "worker");
  EXPECT_THAT(threads, ::testing::Contains(std::string(kMachTestServerName)));
  ASSERT_GE(lines.size(), 1u);
  const Value& line = lines[0]["mach_exception"];
  EXPECT_EQ(line["exception"].as_int(), 1);
  EXPECT_EQ(line["codes"], Value(Array{1, 57005}));
  EXPECT_EQ(*line["name"].string(), "EXC_BAD_ACCESS");
  EXPECT_EQ(*line["code_name"].string(), "KERN_INVALID_ADDRESS");
  EXPECT_EQ(line["original_ports"].as_int(), 1);
  EXPECT_TRUE(line.dict()->contains("time"));
  // The first crash is claimed, and every type has its original port again.
  EXPECT_TRUE(crash::CLSContextMarkAndCheckIfCrashed());
  for (int type = 1; type <= k::kExceptionTypeCount; ++type) {
    k::Port port = 1;
    ASSERT_TRUE(k::exception_handler(type, &port, nullptr, nullptr));
    EXPECT_EQ(port, k::kPortNull) << type;
  }
  const std::string log = sdk_log_once_it_holds("] Exception reply delivered\n");
  for (const char* step : {"] Accepted mach exception message\n", "] Unregistering handler\n",
                           "] Restoring original signal handlers\n", "] Recording mach exception\n",
                           "] Sending exception reply\n", "] Exception reply delivered\n"}) {
    EXPECT_THAT(log, HasSubstr(step));
  }
  // Nothing is installed any more: a new fault has no Mach destination and
  // reaches the signal handler that was there before start-up.
  EXPECT_EQ(raise_on_worker(k::kExcBadAccess, {1, 0}), k::kMachSendInvalidDest);
  struct sigaction after{};
  ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, mach_test_segv_handler);
  ::sigaction(SIGSEGV, &saved, nullptr);
}

TEST_F(MachExceptionTest, RefusedRequestsRecordNothingAndTheServerGoesOn) {
  initialize();
  // A foreign task, too many codes: failure, no record, still installed.
  EXPECT_EQ(raise_on_worker(k::kExcBadAccess, {1, 2}, 0x999), k::kKernFailure);
  EXPECT_EQ(raise_on_worker(k::kExcBadAccess, {1, 2, 3}), k::kKernFailure);
  EXPECT_FALSE(fs::exists(reports_ / "mach_exception.clsrecord"));
  EXPECT_THAT(sdk_log(), HasSubstr("] Mach exception task mis-match, returning failure\n"));
  k::Port port = 0;
  ASSERT_TRUE(k::exception_handler(k::kExcBadAccess, &port, nullptr, nullptr));
  EXPECT_EQ(port, state().port);
  EXPECT_FALSE(crash::CLSContextMarkAndCheckIfCrashed());
}

TEST_F(MachExceptionTest, NoCodesWriteAnEmptyArrayAndNoCodeName) {
  initialize();
  ASSERT_EQ(raise_on_worker(k::kExcBadAccess, {}), k::kKernSuccess);
  const Array lines = mach_lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0]["mach_exception"]["codes"], Value(Array{}));
  EXPECT_TRUE(lines[0]["mach_exception"]["code_name"].is_null());
}

TEST_F(MachExceptionTest, OtherTypesHaveTheirNamesAndNoCodeName) {
  initialize();
  ASSERT_EQ(raise_on_worker(k::kExcArithmetic, {-1}), k::kKernSuccess);
  const Array lines = mach_lines();
  ASSERT_GE(lines.size(), 1u);
  const Value& line = lines[0]["mach_exception"];
  EXPECT_EQ(*line["name"].string(), "EXC_ARITHMETIC");
  EXPECT_TRUE(line["code_name"].is_null());
  // Codes are written unsigned.
  const std::string text = platform::testing::read_file(reports_ / "mach_exception.clsrecord");
  EXPECT_THAT(text, HasSubstr("\"codes\":[18446744073709551615]"));
}

TEST(MachExceptionChildTest, ASecondExceptionEndsTheProcessWithStatusOne) {
  platform::testing::TempDevice device("crash-mach-child");
  const fs::path reports = device.root() / "report";
  fs::create_directories(reports);
  ::testing::AppSimOptions options;
  options.executable = CRASH_TEST_CHILD;
  const auto run = ::testing::AppSimProcess::run({"mach-twice", reports.string()}, options);
  EXPECT_EQ(run.exit_code, 1) << run.transcript();
  EXPECT_THAT(run.lines, ::testing::Contains("first 0"));
  EXPECT_THAT(run.lines, ::testing::Not(::testing::Contains(::testing::StartsWith("second"))));
  const auto lines = crash::CLSFileReadSections((reports / "mach_exception.clsrecord").c_str(), false);
  ASSERT_TRUE(lines);
  std::size_t records = 0;
  for (const Value& line : *lines) records += line.dict() && line.dict()->contains("mach_exception");
  EXPECT_EQ(records, 1u);
  const std::string log = platform::testing::read_file(reports / "sdk.log");
  EXPECT_THAT(log, HasSubstr("] Error: aborting mach exception handler because crash has already occurred\n"));
}

}  // namespace
