// The crash-time context: allocator layout and guards, write protection (in a
// child that faults), the diagnostic log's formatter, the first-crash flag,
// the 5 s bound on set-up and the metadata record.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/context.h"
#include "crash/capture/handler.h"
#include "crash/capture/setup.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"
#include "platform/foundation/json.h"
#include "platform/kernel/safe_read.h"
#include "platform/os/profile.h"
#include "platform/testing/capture.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "testing/harness/appsim_process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using platform::foundation::Value;

// Reads the whole file and splits it on '\n'; a trailing newline adds no empty element and an
// empty or missing-content file gives an empty vector, so `.size()` counts records, e.g. the four
// metadata lines.
std::vector<std::string> context_test_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(platform::testing::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (bounded, for hangs only) until `done` holds.
template <class Pred>
bool context_test_eventually(Pred&& done) {
  // The deadline is read from std::chrono::steady_clock, not from the dispatch clock that the late
  // set-up test advances by hand, so a manual clock cannot stall this loop; it spins with yield
  // and returns false after 30 s so the caller's ASSERT fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each test gets a fresh temporary device whose "report" folder is the context's root; TearDown
// clears the crash context's globals and then the platform's, so the next test can initialise
// again from nothing.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // reports_ and root_path_ name the same folder: reports_ for the test's own reads, root_path_
    // as the string whose c_str() is handed to the context.
    reports_ = device_.root() / "report";
    fs::create_directories(reports_);
  }
  void TearDown() override {
    // Resetting the context here, even after tests that never initialised, keeps the first-crash
    // flag and allocator from leaking into the next test.
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }

  // The debugger flag goes into the booted device profile, which is where the context later reads
  // it from (see the debugger test's readonly->debuggerAttached).
  void boot(bool debugger = false) {
    platform::os::BootOptions options;
    platform::os::DeviceProfile profile;
    profile.debugger_attached = debugger;
    options.profile = profile;
    ASSERT_TRUE(device_.boot(options));
  }

  // Initialises on the report folder and waits for the context to be ready.
  void initialize() {
    // config_ keeps only a pointer; root_path_ is a fixture member so the characters stay alive
    // for as long as the context may read them.
    config_.rootPath = root_path_.c_str();
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    // CLSContextInitialize can return before set-up finishes, so readiness is polled separately.
    ASSERT_TRUE(context_test_eventually([] { return crash::CLSContextIsInitialized(); }));
    // The image list is written on its own queue after set-up.
    ASSERT_TRUE(crash::CLSContextBinaryImageQueue().has_value());
    // An empty sync block works as a barrier: it returns only after the image-list work queued
    // before it has run, so binary_images.clsrecord is complete when a test reads it.
    crash::CLSContextBinaryImageQueue()->sync([] {});
  }

  // Every call rereads the whole file; tests take its size before an action and compare only the
  // suffix written after it.
  std::string sdk_log() const { return platform::testing::read_file(reports_ / "sdk.log"); }

  // Must stay declared before root_path_, whose initialiser calls device_.root(); members are
  // built in declaration order.
  platform::testing::TempDevice device_{"crash-context"};
  fs::path reports_;
  std::string root_path_ = (device_.root() / "report").string();
  crash::CLSContextInitConfig config_;
};

TEST(ContextAllocatorTest, LayoutFollowsThePageSize) {
  // The formula: page × (request / page + 1), a zero request giving nothing.
  struct Case {
    std::size_t writable, readOnly, page, writableSize, readOnlySize;
  };
  // Writable traces: 540672 = 66 × 8192, so 67 pages = 548864; 548863 also gives 67 pages; 4096 on
  // a 4096 page is an exact multiple yet still gets 2 pages = 8192; writable 0 gives 0.
  const Case cases[] = {
      {540672, 0, 8192, 548864, 8192},
      {548863, 8128, 8192, 548864, 16384},
      {0, 100, 4096, 0, 4096},
      {4096, 4032, 4096, 8192, 8192},
  };
  for (const Case& c : cases) {
    const auto layout = crash::CLSAllocatorComputeLayout(c.writable, c.readOnly, c.page);
    EXPECT_EQ(layout.writableSize, c.writableSize) << c.writable;
    EXPECT_EQ(layout.readOnlySize, c.readOnlySize) << c.readOnly;
    // Three guard pages surround the two regions: one before writable, one between writable and
    // read-only, one after read-only.
    EXPECT_EQ(layout.totalSize, 3 * c.page + c.writableSize + c.readOnlySize);
  }
  // The context's own requests: two 256 KiB stacks plus the writable state,
  // whose 512 image nodes of six fields take 24,576 bytes.
  EXPECT_EQ(sizeof(crash::CLSWritableContext::binaryImageNodes), 24576u);
  // For 68 pages the request must lie in 548864…557055 bytes; minus the two 262144-byte stacks
  // that leaves 24576…32767 for the writable state, which the 24,576-byte node array alone fills
  // to the lower end.
  const auto layout = crash::CLSAllocatorComputeLayout(crash::CLSContextWritableRequest(),
                                                       crash::CLSContextReadOnlyRequest(), 8192);
  EXPECT_EQ(layout.writableSize, 8192u * 68);
}

TEST(ContextAllocatorTest, GuardPagesFailSafeReadAndRegionsAllocateByBump) {
  // With a 540672-byte writable request the writable region is 548864 bytes, and the allocator's
  // own struct is placed at the start of the read-only region.
  crash::CLSAllocator* allocator = crash::CLSAllocatorCreateWithPageSize(540672, 100, 8192);
  ASSERT_NE(allocator, nullptr);
  auto* base = static_cast<std::uint8_t*>(allocator->mapping);
  EXPECT_EQ(allocator->writable.size, 548864u);
  EXPECT_EQ(allocator->writable.start, base + 8192);
  EXPECT_EQ(allocator->readOnly.start, base + 8192 + 548864 + 8192);
  EXPECT_EQ(static_cast<void*>(allocator), static_cast<void*>(allocator->readOnly.start));
  std::uint8_t byte = 0;
  // Probes the first and last byte of the leading guard, the first byte of the middle guard, and
  // the first and last byte (offset 8191) of the trailing guard; safe_read reports failure instead
  // of faulting on them.
  const std::uint8_t* guards[] = {base, base + 8192 - 1, allocator->writable.start + allocator->writable.size,
                                  allocator->readOnly.start + allocator->readOnly.size,
                                  allocator->readOnly.start + allocator->readOnly.size + 8191};
  for (const std::uint8_t* guard : guards) EXPECT_FALSE(platform::kernel::safe_read(guard, &byte, 1));
  EXPECT_TRUE(platform::kernel::safe_read(allocator->writable.start, &byte, 1));

  // Concurrent bump allocations never overlap.
  std::vector<std::thread> threads;
  // One vector per thread, so the only shared state the threads touch is the allocator itself.
  std::vector<std::vector<std::uintptr_t>> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        got[t].push_back(reinterpret_cast<std::uintptr_t>(
            crash::CLSAllocatorSafeAllocate(allocator, 48, crash::CLSAllocationTypeWritable)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uintptr_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // 8 × 200 = 1600 distinct addresses, and a gapless run of 1600 blocks of 48 bytes spans 48 ×
  // 1599 = 76752 from the first start to the last; the 76800 bytes used fit in the 548864-byte
  // region.
  EXPECT_EQ(all.size(), 1600u);
  EXPECT_EQ(*all.rbegin() - *all.begin(), 48u * 1599);
  EXPECT_EQ(crash::CLSAllocatorSafeAllocate(allocator, 8, 2), nullptr);

  // Past the end: heap memory.
  void* heap = crash::CLSAllocatorSafeAllocate(allocator, 600000, crash::CLSAllocationTypeWritable);
  // After 76800 bytes are taken only 472064 of the writable region remain, so a 600000-byte
  // request cannot be bumped and comes from the heap, which is why it is released with std::free.
  ASSERT_NE(heap, nullptr);
  EXPECT_FALSE(static_cast<std::uint8_t*>(heap) >= base &&
               static_cast<std::uint8_t*>(heap) < base + allocator->writable.size + 8192);
  std::free(heap);
  ::munmap(allocator->mapping, crash::CLSAllocatorComputeLayout(540672, 100, 8192).totalSize);
}

// Write protection is checked in a separate child process because the expected outcome is a
// SIGSEGV that would end this test binary.
TEST_F(ContextTest, ProtectedContextFaultsInAChildAndLaterAllocationsUseTheHeap) {
  boot();
  initialize();
  EXPECT_TRUE(crash::_clsContext.allocator->isProtected);
  // Once the region is protected, allocation falls back to malloc and logs a warning, so the
  // result is heap memory freed here.
  void* late = crash::CLSAllocatorSafeAllocate(crash::_clsContext.allocator, 32, crash::CLSAllocationTypeReadOnly);
  ASSERT_NE(late, nullptr);
  std::free(late);
  // Protecting twice still answers true and only logs that protection is already on; a null
  // allocator answers false and logs at ERROR.
  EXPECT_TRUE(crash::CLSAllocatorProtect(crash::_clsContext.allocator));
  EXPECT_FALSE(crash::CLSAllocatorProtect(nullptr));
  const std::string log = sdk_log();
  EXPECT_THAT(log, HasSubstr("WARN  [CLSAllocatorSafeAllocate:"));
  EXPECT_THAT(log, HasSubstr("] Allocator already protected, falling back to malloc\n"));
  EXPECT_THAT(log, HasSubstr("] Write protection already enabled"));
  EXPECT_THAT(log, HasSubstr("ERROR [CLSAllocatorProtect:"));

  const fs::path childReports = device_.root() / "child-report";
  fs::create_directories(childReports);
  ::testing::AppSimOptions options;
  options.executable = CRASH_TEST_CHILD;
  // The sanitizer's SEGV and SIGBUS handlers are switched off so the fault reaches the default
  // action and the child dies by the signal.
  options.environment["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0";
  auto run = ::testing::AppSimProcess::run({"protected-write", childReports.string()}, options);
  // The harness reports death by a signal as its negated number; "ready" without "survived" shows
  // the child reached the protected write and did not get past it.
  EXPECT_EQ(run.exit_code, -SIGSEGV) << run.transcript();
  EXPECT_THAT(run.lines, ::testing::Contains("ready"));
  EXPECT_THAT(run.lines, ::testing::Not(::testing::Contains("survived")));
}

TEST_F(ContextTest, SDKLogFormatsWithItsOwnConversions) {
  boot();
  initialize();
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string expected;
  };
  // A named null pointer is captured so the %s conversion receives null and prints "(null)".
  const char* none = nullptr;
  // Direct CLSSDKLog calls add no prefix, so each expected string is exactly the formatted text;
  // unsupported pairs such as %zu, %% and %q, and a trailing %, are copied verbatim, and %zu
  // consumes no argument, so 5 is what feeds the later %d.
  const Case cases[] = {
      {"%d", [] { crash::CLSSDKLog(3, "a%db", -42); }, "a-42b"},
      {"%u", [] { crash::CLSSDKLog(3, "%u", 4294967295u); }, "4294967295"},
      {"%x", [] { crash::CLSSDKLog(3, "%x", 0xbeefu); }, "beef"},
      {"%p", [] { crash::CLSSDKLog(3, "%p", reinterpret_cast<void*>(std::uintptr_t{0x7f001234})); }, "0x7f001234"},
      {"%s", [] { crash::CLSSDKLog(3, "[%s]", "text"); }, "[text]"},
      {"(null)", [none] { crash::CLSSDKLog(3, "%s", none); }, "(null)"},
      {"%zu", [] { crash::CLSSDKLog(3, "%zu %d", 5, 7); }, "%zu 5"},
      {"other pairs", [] { crash::CLSSDKLog(3, "100%% %q %", 1); }, "100%% %q %"},
      {"macro", [] { CLSSDKLogWarn("x\n"); }, ""},  // checked below
  };
  for (const Case& c : cases) {
    const std::size_t before = sdk_log().size();
    c.log();
    if (std::string(c.name) == "macro") {
      // Only the macro adds the "LEVEL  [function:line] " prefix, hence a regex rather than an
      // exact string.
      EXPECT_THAT(sdk_log().substr(before), ::testing::MatchesRegex("WARN  \\[.*:[0-9]+\\] x\n"));
    } else {
      EXPECT_EQ(sdk_log().substr(before), c.expected) << c.name;
    }
  }
  // The threshold drops lower levels.
  crash::_clsContext.writable->sdkLogThreshold = crash::CLSSDKLogLevelWarn;
  std::size_t before = sdk_log().size();
  crash::CLSSDKLog(crash::CLSSDKLogLevelInfo, "dropped");
  crash::CLSSDKLog(crash::CLSSDKLogLevelError, "kept");
  EXPECT_EQ(sdk_log().substr(before), "kept");
  // One write per line, conversions included; a line longer than the
  // buffer goes in buffer-sized pieces.
  std::uint64_t calls = crash::CLSFileWriteCallCount();
  crash::CLSSDKLog(crash::CLSSDKLogLevelError, "abc%d %s %p\n", 12, "text", reinterpret_cast<void*>(0x1f));
  // The whole line, conversions included, is formatted into one buffer first and issued as a
  // single file write.
  EXPECT_EQ(crash::CLSFileWriteCallCount() - calls, 1u);
  EXPECT_TRUE(sdk_log().ends_with("abc12 text 0x1f\n")) << sdk_log();
  const std::string longText(crash::kCLSSDKLogLineMax + 10, 'y');
  calls = crash::CLSFileWriteCallCount();
  before = sdk_log().size();
  crash::CLSSDKLog(crash::CLSSDKLogLevelError, "%s\n", longText.c_str());
  // kCLSSDKLogLineMax + 10 characters plus the newline exceed the buffer, so they go out in two
  // writes whose concatenation is still the exact text.
  EXPECT_EQ(crash::CLSFileWriteCallCount() - calls, 2u);
  EXPECT_EQ(sdk_log().substr(before), longText + "\n");
}

TEST_F(ContextTest, OnlyTheFirstCrashAfterInitialisationIsAnsweredFalse) {
  // Without a context the call also answers false, so only answers given after initialisation are
  // counted as first crashes.
  EXPECT_FALSE(crash::CLSContextMarkAndCheckIfCrashed());  // no context
  boot();
  initialize();
  std::atomic<int> firsts{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // All 16 threads spin on `go` so their calls race together; exactly one may see the unmarked
  // flag.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (!crash::CLSContextMarkAndCheckIfCrashed()) firsts.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(firsts.load(), 1);
  // Once marked, every later call answers true.
  EXPECT_TRUE(crash::CLSContextMarkAndCheckIfCrashed());
}

TEST_F(ContextTest, MissingConfigurationOrFolderAnswersFalse) {
  boot();
  EXPECT_FALSE(crash::CLSContextInitialize(nullptr));
  crash::CLSContextInitConfig config;
  // A small non-null pointer that is not a usable path; initialisation must refuse it, leaving
  // nothing initialised and the crash flag unmarked.
  config.rootPath = reinterpret_cast<const char*>(std::uintptr_t{8});
  EXPECT_FALSE(crash::CLSContextInitialize(&config));
  EXPECT_FALSE(crash::CLSContextIsInitialized());
  EXPECT_FALSE(crash::CLSContextMarkAndCheckIfCrashed());
}

TEST_F(ContextTest, AReportFolderThatIsAFileLosesTheRecordsButNothingFaults) {
  boot();
  const fs::path file = device_.root() / "not-a-folder";
  { std::ofstream(file) << "x"; }
  const std::string path = file.string();
  config_.rootPath = path.c_str();
  // A file in place of the folder still lets initialisation succeed; the log write is dropped, the
  // file keeps its single "x", and the crash flag still starts unmarked.
  ASSERT_TRUE(crash::CLSContextInitialize(&config_));
  ASSERT_TRUE(context_test_eventually([] { return crash::CLSContextIsInitialized(); }));
  crash::CLSSDKLog(crash::CLSSDKLogLevelError, "dropped");
  EXPECT_EQ(platform::testing::read_file(file), "x");
  EXPECT_FALSE(crash::CLSContextMarkAndCheckIfCrashed());
}

TEST_F(ContextTest, AnOldLogThatCannotBeRemovedGoesToTheSystemLog) {
  boot();
  // A non-empty directory at sdk.log's path cannot be removed, so the old-log cleanup fails.
  fs::create_directories(reports_ / "sdk.log" / "inside");  // unlink fails on a folder
  platform::testing::CaptureSinks capture;
  config_.rootPath = root_path_.c_str();
  ASSERT_TRUE(crash::CLSContextInitialize(&config_));
  bool logged = false;
  for (const auto& line : capture.log_lines()) {
    // rfind at position 0 is a starts-with test on each captured system-log line.
    logged = logged || line.rfind("[Divavozovid:Crash] Unable to write initialize SDK write paths ", 0) == 0;
  }
  EXPECT_TRUE(logged);
  // Set-up still ran; only sdk.log is lost.
  EXPECT_TRUE(context_test_eventually([] { return crash::CLSContextIsInitialized(); }));
  EXPECT_EQ(context_test_lines(reports_ / "metadata.clsrecord").size(), 4u);
}

TEST_F(ContextTest, LateSetUpReturnsAfterFiveSecondsAndFinishesLater) {
  // The manual clock is installed before boot so the dispatch timer behind the 5 s bound uses it.
  auto clock = platform::testing::ManualClock::install();
  boot();
  platform::dispatch::Semaphore release;
  std::atomic<bool> entered{false};
  crash::CLSContextSetSetupHookForTesting([&] {
    entered.store(true);
    release.wait();
  });
  config_.rootPath = root_path_.c_str();
  std::atomic<int> result{-1};
  std::thread caller([&] { result.store(crash::CLSContextInitialize(&config_) ? 1 : 0); });
  ASSERT_TRUE(context_test_eventually([&] {
    // Waiting for a pending dispatch deadline ensures the 5 s timer is armed before the clock
    // moves, or the advances below could pass unseen.
    return entered.load() && platform::dispatch::Clock::next_deadline().has_value();
  }));
  // 4900 ms is under the 5000 ms bound, so the caller is still blocked.
  clock->advance(std::chrono::milliseconds(4900));
  EXPECT_EQ(result.load(), -1);
  // The total reaches 5100 ms, past the bound: Initialize returns true and logs the delay while
  // set-up is still held by the hook.
  clock->advance(std::chrono::milliseconds(200));
  caller.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_THAT(sdk_log(), HasSubstr("] Error: Delayed initialization\n"));
  EXPECT_FALSE(crash::CLSContextIsInitialized());
  // Releasing the hook lets the held set-up finish, and only then does the context report itself
  // initialised.
  release.signal();
  ASSERT_TRUE(context_test_eventually([] { return crash::CLSContextIsInitialized(); }));
  // started_at comes from the dispatch clock.
  const auto lines = context_test_lines(reports_ / "metadata.clsrecord");
  ASSERT_FALSE(lines.empty());
  auto identity = platform::foundation::json::parse(lines[0]);
  ASSERT_TRUE(identity);
  EXPECT_EQ((*identity)["identity"]["started_at"].as_int(), 1600000000);
}

TEST_F(ContextTest, DebuggerSkipsHandlersButStillWritesMetadataAndImages) {
  boot(true);
  initialize();
  // The attached debugger only stops the handlers from being installed; metadata and the image
  // list are still written.
  EXPECT_TRUE(crash::_clsContext.readonly->debuggerAttached);
  EXPECT_THAT(sdk_log(), HasSubstr("] Debugger present - not installing handlers\n"));
  EXPECT_EQ(context_test_lines(reports_ / "metadata.clsrecord").size(), 4u);
  EXPECT_TRUE(fs::exists(reports_ / "binary_images.clsrecord"));
}

TEST_F(ContextTest, MetadataHoldsFourLinesOfTheDefaultProfile) {
  boot();
  config_.apiKey = "secret-api-key";
  config_.sessionId = "SESSION";
  config_.installId = "INSTALL";
  initialize();
  EXPECT_FALSE(crash::_clsContext.readonly->debuggerAttached);
  // One JSON object per line, in the order identity, host, application, executable.
  const auto lines = context_test_lines(reports_ / "metadata.clsrecord");
  ASSERT_EQ(lines.size(), 4u);
  std::vector<Value> parsed;
  for (const auto& line : lines) {
    auto value = platform::foundation::json::parse(line);
    ASSERT_TRUE(value) << line;
    parsed.push_back(*value);
  }
  const Value& identity = parsed[0]["identity"];
  EXPECT_EQ(*identity["generator"].string(), "Divavozovid iOS SDK/3.11.0");
  EXPECT_EQ(*identity["build_version"].string(), "133");
  EXPECT_EQ(*identity["display_version"].string(), "3.11.0");
  EXPECT_EQ(*identity["api_key"].string(), "secret-api-key");
  EXPECT_EQ(*identity["session_id"].string(), "SESSION");
  EXPECT_EQ(*identity["install_id"].string(), "INSTALL");
  EXPECT_TRUE(identity["beta_token"].is_null());
  EXPECT_EQ(identity["absolute_log_timestamps"].as_bool(), true);
  EXPECT_TRUE(identity["started_at"].is_integer());
  const Value& host = parsed[1]["host"];
  EXPECT_EQ(*host["model"].string(), "iPhone12,1");
  EXPECT_EQ(*host["machine"].string(), "N104AP");
  EXPECT_EQ(*host["os_display_version"].string(), "13.5.0");  // the kit network layer's "%ld.%ld.%ld"
  EXPECT_EQ(*host["os_build_version"].string(), "17F75");
  EXPECT_EQ(*host["platform"].string(), "ios");
  EXPECT_EQ(*host["locale"].string(), "en_US");
  const Value& application = parsed[2]["application"];
  EXPECT_EQ(*application["bundle_id"].string(), platform::testing::TempDevice::bundle_identifier);
  EXPECT_EQ(*application["custom_bundle_id"].string(), "");
  // Checking `contains` as well as is_null makes sure extension_id is written as an explicit null
  // rather than left out.
  EXPECT_TRUE(application.dict()->contains("extension_id"));
  EXPECT_TRUE(application["extension_id"].is_null());
  const Value& executable = parsed[3]["executable"];
  EXPECT_EQ(*executable["architecture"].string(), "x86_64");
  // sdk.log never carries the API key.
  EXPECT_THAT(sdk_log(), ::testing::Not(HasSubstr("secret-api-key")));
  // The context stores the host's real page size and the container's Documents path in its
  // read-only state.
  EXPECT_EQ(crash::_clsContext.readonly->host.pageSize, ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(std::string(crash::_clsContext.readonly->host.documentDirectoryPath),
            (device_.container() / "Documents").string());
}

TEST_F(ContextTest, StorageSectionReportsTheDocumentsFileSystem) {
  boot();
  initialize();
  const fs::path path = reports_ / "storage.clsrecord";
  crash::CLSFile file;
  // The record is written by hand through the context's file API and read back as sections, with
  // exactly one section expected.
  ASSERT_TRUE(crash::CLSFileInit(&file, path.c_str(), false));
  ASSERT_TRUE(crash::CLSHostRecordStorage(&file));
  ASSERT_TRUE(crash::CLSFileClose(&file));
  auto sections = crash::CLSFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 1u);
  const Value& storage = (*sections)[0]["storage"];
  const auto space = fs::space(device_.container() / "Documents");
  // Capacity is fixed and compared exactly; free space changes between calls, so it is only
  // required to be positive.
  EXPECT_EQ(static_cast<std::uintmax_t>(*storage["total"].as_int()), space.capacity);
  EXPECT_GT(*storage["free"].as_int(), 0);
}

}  // namespace
