// Exceptions: installation of the terminate handler, the non-fatal kinds in
// the custom exception files, the fatal road claiming the first-crash flag,
// the foreign-handler check lines, and uncaught exceptions of every kind in a
// child process.
#include <dlfcn.h>
#include <signal.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/context.h"
#include "crash/capture/exception.h"
#include "crash/capture/setup.h"
#include "platform/foundation/exception.h"
#include "platform/kernel/threads.h"
#include "platform/os/profile.h"
#include "platform/testing/capture.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "testing/harness/appsim_process.h"
#include "tests/crash/context_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using platform::foundation::Array;
using platform::foundation::Value;

// Tests the crash library's exception capture through a fixture that boots a temporary device and
// initializes the crash context over its report directory. On teardown the fixture resets the
// context and the platform, then reinstates whatever terminate handler was present before the
// test. Helpers read a record file into an array of sections and decode hex-encoded string fields.
// One helper checks a fatal record's layout: a leading section, then threads, runtime, queue
// names, thread names, process stats and storage, with exactly one thread flagged crashed. The
// child-process test runs every exception kind together, each with its own report directory, then
// inspects each record and sdk.log.
Array exception_test_lines(const fs::path& path) {
  return crash::CLSFileReadSections(path.c_str(), false).value_or(Array{});
}

// Name, reason, symbol, library and file fields are stored hex-encoded; a placeholder is returned
// instead of failing, so a bad field shows up as a readable mismatch in the assertion.
std::string exception_test_unhex(const Value& value) {
  return value.string() ? crash::CLSHexStringToString(*value.string()).value_or("<bad hex>") : "<not a string>";
}

// A recognisable foreign terminate handler; the tests only install it and compare it by address.
void exception_test_terminate() { std::abort(); }

// The record after its first line: the six crash sections in order, with
// exactly one crashed thread, whose name is given back.
std::string exception_test_crashed_thread(const Array& lines, const char* first) {
  // The expected key of each section, by position; the first key comes from the caller, and every
  // call here passes "exception".
  const std::vector<std::string> order = {first, "threads", "runtime", "dispatch_queue_names",
                                          "thread_names", "process_stats", "storage"};
  EXPECT_EQ(lines.size(), order.size());
  // On a length mismatch the overlapping prefix is still compared before the early return below,
  // which keeps the later index lookups in range.
  for (std::size_t i = 0; i < lines.size() && i < order.size(); ++i) {
    EXPECT_EQ(lines[i].dict() ? lines[i].dict()->keys() : std::vector<std::string>{},
              std::vector<std::string>{order[i]});
  }
  if (lines.size() != order.size()) return "";
  // threads and thread_names are parallel arrays: if threads[2] alone has crashed set to true, the
  // result is names[2].
  const Value& threads = lines[1]["threads"];
  const Value& names = lines[4]["thread_names"];
  std::string crashed;
  int count = 0;
  for (std::size_t i = 0; threads.array() && i < threads.array()->size(); ++i) {
    // A missing or non-boolean crashed field counts as not crashed.
    if (threads[i]["crashed"].as_bool().value_or(false)) {
      ++count;
      crashed = names[i].string() ? *names[i].string() : "";
    }
  }
  // With more than one crashed thread, the last one's name is returned but the count check fails.
  EXPECT_EQ(count, 1);
  return crashed;
}

class ExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reports_ = device_.root() / "report";
    fs::create_directories(reports_);
    // Captured before any test installs its own handler, so TearDown can put it back whatever the
    // test did.
    previous_ = std::get_terminate();
  }
  void TearDown() override {
    // The context reset runs before the saved handler is restored, because the reset itself
    // reinstates the handler the context replaced, as the first test checks.
    crash::CLSContextResetForTesting();
    platform::testing::reset();
    std::set_terminate(previous_);
  }

  // With debugger true the booted profile reports an attached debugger, which the tests show
  // suppresses both handler installation and the foreign-handler check.
  void initialize(bool debugger = false) {
    platform::os::BootOptions options;
    platform::os::DeviceProfile profile;
    profile.debugger_attached = debugger;
    options.profile = profile;
    ASSERT_TRUE(device_.boot(options));
    // rootPath receives root_path_'s character buffer, which lives as long as the fixture.
    config_.rootPath = root_path_.c_str();
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    // Tests read _clsContext right after this, so they wait until the context reports itself
    // initialized.
    ASSERT_TRUE(crash_test::wait_for_context_initialized());
  }

  // Non-fatal records only appear in the files after the logging queue is drained, which the tests
  // below rely on before reading them.
  static void drain() {
    ASSERT_TRUE(crash_test::drain_logging_queue());
  }

  platform::testing::TempDevice device_{"crash-exception"};
  fs::path reports_;
  // Built from device_, which is declared first and so constructed first; swapping these members
  // would read an unconstructed device.
  std::string root_path_ = (device_.root() / "report").string();
  crash::CLSContextInitConfig config_;
  std::terminate_handler previous_ = nullptr;
};

TEST_F(ExceptionTest, InitialisationInstallsTheHandlerAndKeepsThePreviousOne) {
  // A stale record that initialisation is expected to delete.
  std::ofstream(reports_ / "exception.clsrecord") << "old\n";
  std::set_terminate(exception_test_terminate);
  initialize();
  EXPECT_EQ(std::get_terminate(), crash::CLSTerminateHandler);
  // The prior handler is kept so the reset at the end of this test can restore it.
  EXPECT_EQ(crash::_clsContext.readonly->exception.originalTerminateHandler, exception_test_terminate);
  EXPECT_EQ(std::string(crash::_clsContext.readonly->exception.path), root_path_ + "/exception.clsrecord");
  EXPECT_FALSE(fs::exists(reports_ / "exception.clsrecord"));
  EXPECT_EQ(crash::_clsContext.writable->logging.customExceptionCount, 0);
  crash::CLSContextResetForTesting();
  EXPECT_EQ(std::get_terminate(), exception_test_terminate);
}

TEST_F(ExceptionTest, NothingIsInstalledWithADebugger) {
  std::set_terminate(exception_test_terminate);
  initialize(true);
  EXPECT_EQ(std::get_terminate(), exception_test_terminate);
  // With a debugger attached no record path is set, so a fatal exception has nowhere to be
  // written.
  EXPECT_EQ(crash::_clsContext.readonly->exception.path, nullptr);
}

TEST_F(ExceptionTest, NonFatalKindsRotateInTheCustomExceptionFiles) {
  config_.maxCustomExceptions = 16;
  initialize();
  // The first frame fills every optional field; the second has only an address, to check that
  // empty fields are omitted rather than written blank.
  crash::CLSStackFrame full = crash::CLSStackFrame::stackFrameWithAddress(0x1234);
  full.symbol = "main";
  full.offset = 12;
  full.library = "App";
  full.fileName = "main.js";
  full.lineNumber = 7;
  const std::vector<crash::CLSStackFrame> frames = {full, crash::CLSStackFrame::stackFrameWithAddress(0x5678)};
  struct Case {
    std::int32_t kind;
    const char* type;
  };
  // Kinds 3 and 4 map to named types, and kind 9 is written as unknown.
  const Case cases[] = {{3, "javascript"}, {4, "custom"}, {9, "unknown"}};
  for (const Case& c : cases) crash::CLSExceptionRecord(c.kind, "Name \u00e9", "why", frames, false);
  // An empty frame list leaves the frames key out entirely, as checked on the fourth entry below.
  crash::CLSExceptionRecord(4, "NoFrames", "", {}, false);
  drain();
  const Array lines = exception_test_lines(reports_ / "custom_exception_a.clsrecord");
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& line = lines[i]["exception"];
    EXPECT_EQ(*line["type"].string(), cases[i].type);
    EXPECT_EQ(exception_test_unhex(line["name"]), "Name \u00e9");
    EXPECT_EQ(exception_test_unhex(line["reason"]), "why");
    ASSERT_EQ(line["frames"].array()->size(), 2u);
    const Value& first = line["frames"][0];
    EXPECT_EQ(first["pc"].as_int(), 0x1234);
    EXPECT_EQ(exception_test_unhex(first["symbol"]), "main");
    EXPECT_EQ(first["offset"].as_int(), 12);
    EXPECT_EQ(exception_test_unhex(first["library"]), "App");
    EXPECT_EQ(exception_test_unhex(first["file"]), "main.js");
    EXPECT_EQ(first["line"].as_int(), 7);
    const Value& second = line["frames"][1];
    EXPECT_EQ(second["pc"].as_int(), 0x5678);
    for (const char* absent : {"symbol", "library", "file"}) EXPECT_FALSE(second.dict()->contains(absent)) << absent;
  }
  EXPECT_FALSE(lines[3]["exception"].dict()->contains("frames"));
  // Non-fatal calls (last argument false) do not create the fatal record file.
  EXPECT_FALSE(fs::exists(reports_ / "exception.clsrecord"));

  // Sixteen entries fill a file; the rest go to the other one.
  for (int i = 0; i < 14; ++i) crash::CLSExceptionRecord(4, "More", "", {}, false);
  drain();
  // With a limit of 16, file a already holds 4 entries, so 12 of these 14 fill it and the last 2
  // spill into file b.
  EXPECT_EQ(exception_test_lines(reports_ / "custom_exception_a.clsrecord").size(), 16u);
  EXPECT_EQ(exception_test_lines(reports_ / "custom_exception_b.clsrecord").size(), 2u);

  // No limit: nothing is written.
  crash::CLSContextResetForTesting();
  // The context and platform are reset and the directory recreated, so the zero-limit run starts
  // with no files.
  platform::testing::reset();
  fs::remove_all(reports_);
  fs::create_directories(reports_);
  config_.maxCustomExceptions = 0;
  initialize();
  crash::CLSExceptionRecord(4, "None", "", {}, false);
  drain();
  EXPECT_FALSE(fs::exists(reports_ / "custom_exception_a.clsrecord"));
}

TEST_F(ExceptionTest, TheFatalRoadClaimsTheFlagAndRecordsOnce) {
  // Before initialisation nothing happens.
  crash::CLSExceptionRecord(2, "std::runtime_error", "early", {}, true);
  initialize();
  // Recorded with the calling thread as the crashed one, although the
  // exception queue writes the record on another thread.
  std::thread([] {
    // This name is what the crashed thread's thread_names entry is checked against.
    platform::kernel::set_current_thread_name("exception-thrower");
    // The final true selects the fatal path, which claims the first-crash flag.
    crash::CLSExceptionRecord(2, "std::runtime_error", "first", {}, true);
  }).join();
  // The flag is taken: a signal or a second exception records nothing more.
  EXPECT_TRUE(crash::CLSContextMarkAndCheckIfCrashed());
  // Dropped because the flag was already claimed; the record still shows the reason "first".
  crash::CLSExceptionRecord(1, "NSException", "second", {}, true);
  // Read without draining the logging queue, unlike the non-fatal records.
  const Array lines = exception_test_lines(reports_ / "exception.clsrecord");
  EXPECT_EQ(exception_test_crashed_thread(lines, "exception"), "exception-thrower");
  ASSERT_FALSE(lines.empty());
  // Kind 2 is written with type c++.
  EXPECT_EQ(*lines[0]["exception"]["type"].string(), "c++");
  EXPECT_EQ(exception_test_unhex(lines[0]["exception"]["reason"]), "first");
  EXPECT_FALSE(fs::exists(reports_ / "custom_exception_a.clsrecord"));
}

TEST_F(ExceptionTest, TheCheckNamesForeignHandlers) {
  initialize();
  platform::testing::CaptureSinks capture;
  // With only the library's own handlers installed, the check logs nothing.
  crash::CLSExceptionCheckHandlers();
  EXPECT_TRUE(capture.log_lines().empty());

  // Handlers from a shared object, whose symbols the dynamic table names.
  void* module = ::dlopen(CRASH_FRAMEWORK_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  // One symbol serves as both handlers, so both warnings name it, together with the path of the
  // library it resolves to.
  void* symbol = ::dlsym(module, "crash_framework_module_answer");
  ASSERT_NE(symbol, nullptr);
  std::set_terminate(reinterpret_cast<std::terminate_handler>(symbol));
  platform::foundation::set_uncaught_exception_handler(
      reinterpret_cast<platform::foundation::UncaughtExceptionHandler>(symbol));
  crash::CLSExceptionCheckHandlers();
  // Both handlers are put back before dlclose, so neither is left pointing into an unloaded
  // library.
  std::set_terminate(crash::CLSTerminateHandler);
  platform::foundation::set_uncaught_exception_handler(nullptr);
  const std::vector<std::string> lines = capture.log_lines();
  ::dlclose(module);
  // One warning per foreign handler, the terminate handler first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "[Divavozovid:Crash] Warning: std::get_terminate is 'crash_framework_module_answer' in '"));
  EXPECT_THAT(lines[0], ::testing::EndsWith("libcrash_test_framework.so'"));
  EXPECT_THAT(lines[1],
              ::testing::StartsWith(
                  "[Divavozovid:Crash] Warning: NSUncaughtExceptionHandler is 'crash_framework_module_answer' in '"));
}

TEST_F(ExceptionTest, TheCheckIsSilentWithADebugger) {
  initialize(true);
  platform::testing::CaptureSinks capture;
  std::set_terminate(exception_test_terminate);
  platform::foundation::set_uncaught_exception_handler([](const platform::foundation::Exception&) {});
  // Both handlers are foreign here, yet the debugger profile keeps the check silent.
  crash::CLSExceptionCheckHandlers();
  platform::foundation::set_uncaught_exception_handler(nullptr);
  EXPECT_TRUE(capture.log_lines().empty());
}

TEST(ExceptionChildTest, UncaughtExceptionsAreRecordedOnceWithTheirKind) {
  platform::testing::TempDevice device("crash-exception-child");
  struct Case {
    const char* kind;
    const char* type;
    const char* name;
    const char* reason;
    std::size_t frames;
  };
  // frames is the expected length of the frames array; 0 means no count is checked.
  const Case cases[] = {
      {"runtime_error", "c++", "std::runtime_error", "it ran out", 0},
      {"int", "c++", "int", "", 0},
      {"cstring", "c++", "const char *", "a C string", 0},
      {"string", "c++", "std::string", "a standard string", 0},
      {"bad_alloc", "c++", "std::bad_alloc", "std::bad_alloc", 0},
      {"foundation", "objective-c", "ChildException", "thirty frames", 30},
      {"test-exception", "objective-c", "DivavozovidTestException",
       "This is an Objective-C exception using for testing.", 0},
      // The crash callback faults while the exception is recorded.
      {"callback", "c++", "std::runtime_error", "it ran out", 0},
  };
  // Each run passes the child a throw-<kind> argument and its own report directory, so the
  // concurrent children write to separate paths.
  std::vector<std::vector<std::string>> runs;
  for (const Case& c : cases) {
    const fs::path reports = device.root() / c.kind;
    fs::create_directories(reports);
    runs.push_back({std::string("throw-") + c.kind, reports.string()});
  }
  ::testing::AppSimOptions options;
  options.executable = CRASH_TEST_CHILD;
  // The sanitizer's own fatal-signal handlers stay out of the way.
  options.environment["ASAN_OPTIONS"] =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
  // Results come back in the order of runs, so results[i] matches cases[i].
  const auto results = ::testing::AppSimProcess::run_together(runs, options);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    const auto& run = results[i];
    // Recorded, and the previous handler being the C++ library's own (it
    // would abort) with SIGABRT's default action behind it, the recording
    // thread ends the process by SIGABRT itself: the previous handler is not
    // invoked. The faulting callback is a second fault inside the recording,
    // ended by SIGSEGV's default action.
    EXPECT_EQ(run.exit_code, std::string(c.kind) == "callback" ? -SIGSEGV : -SIGABRT) << run.transcript();
    EXPECT_THAT(run.lines, ::testing::Contains("ready"));
    const fs::path reports = device.root() / c.kind;
    const Array lines = exception_test_lines(reports / "exception.clsrecord");
    EXPECT_EQ(exception_test_crashed_thread(lines, "exception"), "thrower") << run.transcript();
    ASSERT_FALSE(lines.empty());
    const Value& line = lines[0]["exception"];
    EXPECT_EQ(*line["type"].string(), c.type);
    EXPECT_EQ(exception_test_unhex(line["name"]), c.name);
    EXPECT_EQ(exception_test_unhex(line["reason"]), c.reason);
    // The test-exception case is exempt from the no-frames check.
    if (c.frames == 0 && std::string(c.kind) != "test-exception") {
      EXPECT_FALSE(line.dict()->contains("frames"));
    }
    if (c.frames) {
      ASSERT_EQ(line["frames"].array()->size(), c.frames);
      // The child's thirty frames have pcs of 0x1000 plus 16 per index, so the last, index 29, is
      // 0x1000 + 464 = 0x11D0.
      EXPECT_EQ(line["frames"][29]["pc"].as_int(), 0x1000 + 16 * 29);
    }
    // Although the process dies by a signal, only the exception record is written, since the
    // exception had already claimed the crash.
    EXPECT_FALSE(fs::exists(reports / "signal.clsrecord"));
    const std::string sdk = platform::testing::read_file(reports / "sdk.log");
    EXPECT_THAT(sdk, HasSubstr("] C++ terminate handler invoked\n"));
    EXPECT_THAT(sdk, HasSubstr("] restoring pre-existing handler\n"));
    // The faulting callback ends the process inside the recording.
    if (std::string(c.kind) != "callback") {
      EXPECT_THAT(sdk, HasSubstr("] Finished recording an exception structure\n"));
      // The callback case skips these two lines because its fault ends the process before
      // recording finishes.
      EXPECT_THAT(sdk, HasSubstr("] aborting\n"));
    }
    EXPECT_THAT(sdk, ::testing::Not(HasSubstr("] invoking pre-existing handler\n")));
  }
  // Index 5 is the foundation case and 7 the callback case, so these checks depend on the order of
  // cases.
  EXPECT_THAT(results[5].lines, ::testing::Contains("uncaught ChildException"));
  EXPECT_THAT(results[7].lines, ::testing::Contains("callback"));
}

}  // namespace
