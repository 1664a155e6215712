// The crash handler in process: the six crash sections over real threads
// (named sleepers, a queue's worker, a thread that cannot be suspended), the
// repeated-pc rules over a crafted frame chain, the faked calling thread, the
// synchronous crash callback and the images' crash information.
#include <signal.h>
#include <ucontext.h>
#include <unwind.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crash/capture/context.h"
#include "crash/capture/handler.h"
#include "crash/capture/record_file.h"
#include "crash/capture/setup.h"
#include "crash/capture/unwind.h"
#include "platform/dispatch/queue.h"
#include "platform/kernel/threads.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::kernel::MachineContext;
using ::testing::HasSubstr;

template <class Pred>
bool handler_test_eventually(Pred&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Threads that name themselves, report their tid and wait (in a futex) until released.
class HandlerSleepers {
 public:
  ~HandlerSleepers() { release(); }

  // `blockSuspension`: the thread blocks the suspension signal first.
  platform::kernel::ThreadId start(const std::string& name, bool blockSuspension = false) {
    auto tid = std::make_shared<std::atomic<platform::kernel::ThreadId>>(0);
    threads_.emplace_back([this, name, blockSuspension, tid] {
      if (blockSuspension) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, platform::kernel::suspend_signal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      platform::kernel::set_current_thread_name(name);
      tid->store(platform::kernel::current_thread_id());
      while (!released_.load()) released_.wait(false);
    });
    EXPECT_TRUE(handler_test_eventually([&] { return tid->load() != 0; }));
    return tid->load();
  }

  void release() {
    released_.store(true);
    released_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<bool> released_{false};
  std::vector<std::thread> threads_;
};

_Unwind_Reason_Code handler_test_collect(struct _Unwind_Context* context, void* arg) {
  auto* frames = static_cast<std::vector<std::uintptr_t>*>(arg);
  if (frames->size() < 64) frames->push_back(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

// Counts its calls and takes the system unwinder's view from inside the handler.
class HandlerCallbackCounter : public crash::CLSCrashCallbackTarget {
 public:
  explicit HandlerCallbackCounter(platform::kernel::ThreadId watched) : watched_(watched) { backtrace.reserve(64); }
  __attribute__((noinline)) void deliverCrashDelegateCallback() override {
    _Unwind_Backtrace(handler_test_collect, &backtrace);
    ++calls;
    thread = platform::kernel::current_thread_id();
    MachineContext state{};
    // The other threads run again by now: no suspended state is left to read.
    watchedStillSuspended = platform::kernel::thread_state(watched_, &state);
  }
  int calls = 0;
  std::vector<std::uintptr_t> backtrace;  // [this function, CLSHandler, its caller, ...]
  platform::kernel::ThreadId thread = 0;
  bool watchedStillSuspended = true;

 private:
  platform::kernel::ThreadId watched_;
};

// Calls the handler; *callerReturn is this call's own return address, which
// the calling thread's stack holds.
__attribute__((noinline)) void handler_test_invoke(crash::CLSFile* file, crash::CLSThread crashed,
                                                   const ucontext_t* context, std::uintptr_t* callerReturn) {
  *callerReturn = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  crash::CLSHandler(file, crashed, context);
  asm volatile("" ::: "memory");  // no tail call
}

// The parsed crash sections, keyed by section, in file order.
struct HandlerRecord {
  std::vector<std::string> sections;
  Json threads, runtime, queues, names, stats, storage;

  // The position of the thread with that name, -1 when absent.
  int index_of(const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].is_string() && names[i].get<std::string>() == name) return static_cast<int>(i);
    }
    return -1;
  }
  const Json& thread(const std::string& name) const { return threads.at(static_cast<std::size_t>(index_of(name))); }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.boot());
    fs::create_directories(device_.root() / "report");
    platform::kernel::install_suspend_handler();
  }
  void TearDown() override {
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }

  void initialize(crash::CLSCrashCallbackTarget* delegate = nullptr) {
    config_.rootPath = root_.c_str();
    config_.delegate = delegate;
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    ASSERT_TRUE(handler_test_eventually([] { return crash::CLSContextIsInitialized(); }));
  }

  // Runs the handler on a thread named "h-crasher" and parses what it wrote.
  // `context` nullptr: the crasher's own getcontext(); `fake`: no user context
  // and `crashed` as the crashed thread.
  HandlerRecord run(const ucontext_t* context = nullptr, bool fake = false, crash::CLSThread crashed = 0) {
    const fs::path path = device_.root() / "report" / ("signal-" + std::to_string(++runs_) + ".clsrecord");
    std::thread crasher([&] {
      platform::kernel::set_current_thread_name("h-crasher");
      crasherTid_ = platform::kernel::current_thread_id();
      crash::CLSFile file;
      ASSERT_TRUE(crash::CLSFileInit(&file, path.c_str(), false));
      ucontext_t own;
      const ucontext_t* given = context;
      if (!fake && given == nullptr) {
        getcontext(&own);
        ownRip_ = static_cast<std::uint64_t>(own.uc_mcontext.gregs[REG_RIP]);
        given = &own;
      }
      handler_test_invoke(&file, fake ? crashed : crasherTid_, fake ? nullptr : given, &callerReturn_);
      crash::CLSFileClose(&file);
    });
    crasher.join();
    HandlerRecord record;
    std::istringstream in(platform::testing::read_file(path));
    for (std::string line; std::getline(in, line);) {
      const Json parsed = Json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << line;
      if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) continue;
      const std::string key = parsed.begin().key();
      record.sections.push_back(key);
      const Json& value = parsed.begin().value();
      if (key == "threads") record.threads = value;
      if (key == "runtime") record.runtime = value;
      if (key == "dispatch_queue_names") record.queues = value;
      if (key == "thread_names") record.names = value;
      if (key == "process_stats") record.stats = value;
      if (key == "storage") record.storage = value;
    }
    return record;
  }

  std::string sdk_log() {
    crash::CLSContextResetForTesting();
    return platform::testing::read_file(device_.root() / "report" / "sdk.log");
  }

  platform::testing::TempDevice device_{"crash-handler"};
  std::string root_ = (device_.root() / "report").string();
  crash::CLSContextInitConfig config_;
  int runs_ = 0;
  crash::CLSThread crasherTid_ = 0;
  std::uint64_t ownRip_ = 0;
  std::uintptr_t callerReturn_ = 0;
};

std::vector<std::string> handler_test_register_names() {
  std::vector<std::string> names;
  for (std::string_view name : MachineContext::register_names()) names.emplace_back(name);
  return names;
}

std::vector<std::string> handler_test_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(HandlerTest, WritesTheSixSectionsWithOneEntryPerThread) {
  initialize();
  HandlerSleepers sleepers;
  const std::string longName = "h-sleeper-with-a-name-of-forty-bytes-xyz";
  ASSERT_EQ(longName.size(), 40u);
  sleepers.start("h-sleeper");
  sleepers.start("q\"x");
  sleepers.start(longName);
  // A worker parked inside a block of a labelled queue.
  const std::string label = "com.test.\"handler\"";
  auto queue = platform::dispatch::Queue::serial(label);
  std::atomic<bool> inBlock{false}, leave{false};
  queue.async([&] {
    inBlock.store(true);
    while (!leave.load()) leave.wait(false);
  });
  ASSERT_TRUE(handler_test_eventually([&] { return inBlock.load(); }));

  const HandlerRecord record = run();
  leave.store(true);
  leave.notify_all();
  queue.sync([] {});

  EXPECT_EQ(record.sections, (std::vector<std::string>{"threads", "runtime", "dispatch_queue_names", "thread_names",
                                                       "process_stats", "storage"}));
  ASSERT_TRUE(record.threads.is_array());
  ASSERT_GE(record.threads.size(), 5u);
  EXPECT_EQ(record.names.size(), record.threads.size());
  EXPECT_EQ(record.queues.size(), record.threads.size());

  // Exactly one crashed thread: the one that ran the handler, with its own context.
  int crashedCount = 0;
  for (const Json& entry : record.threads) crashedCount += entry.value("crashed", false) ? 1 : 0;
  EXPECT_EQ(crashedCount, 1);
  ASSERT_GE(record.index_of("h-crasher"), 0);
  const Json& crashed = record.thread("h-crasher");
  EXPECT_TRUE(crashed.value("crashed", false));
  EXPECT_EQ(handler_test_keys(crashed["registers"]), handler_test_register_names());
  EXPECT_EQ(crashed["registers"]["rip"].get<std::uint64_t>(), ownRip_);
  ASSERT_GE(crashed["stacktrace"].size(), 3u);
  EXPECT_EQ(crashed["stacktrace"][0].get<std::uint64_t>(), ownRip_);
  EXPECT_FALSE(crashed.contains("repeated_pc"));

  // Every sleeper was suspended and recorded with its registers and stack; names survive whole.
  for (const std::string& name : {std::string("h-sleeper"), std::string("q\"x"), longName}) {
    ASSERT_GE(record.index_of(name), 0) << name;
    const Json& entry = record.thread(name);
    EXPECT_FALSE(entry.contains("crashed")) << name;
    ASSERT_TRUE(entry.contains("registers")) << name;
    ASSERT_GE(entry["stacktrace"].size(), 2u) << name;
    EXPECT_EQ(entry["stacktrace"][0], entry["registers"]["rip"]) << name;
  }
  int labelled = 0;
  for (const Json& name : record.queues) labelled += (name.is_string() && name.get<std::string>() == label) ? 1 : 0;
  EXPECT_EQ(labelled, 1);

  EXPECT_EQ(record.runtime, Json::parse(R"({"objc_selector":"","crash_info_entries":[]})"));
  EXPECT_EQ(handler_test_keys(record.stats), (std::vector<std::string>{"active", "inactive", "wired", "freeMem",
                                                                         "free_mem", "virtual", "resident",
                                                                         "user_time", "sys_time"}));
  EXPECT_EQ(record.stats["freeMem"], record.stats["free_mem"]);
  EXPECT_GT(record.stats["resident"].get<std::uint64_t>(), 0u);
  EXPECT_LE(record.stats["resident"].get<std::uint64_t>(), record.stats["virtual"].get<std::uint64_t>());
  ASSERT_TRUE(record.storage.contains("total"));
  EXPECT_GT(record.storage["total"].get<std::uint64_t>(), 0u);
  EXPECT_LE(record.storage["free"].get<std::uint64_t>(), record.storage["total"].get<std::uint64_t>());

  // The sleepers run again: they leave when released.
  sleepers.release();
  const std::string log = sdk_log();
  EXPECT_THAT(log, HasSubstr("] recording thread 0 data\n"));
  EXPECT_THAT(log, HasSubstr("] completed recording all thread data\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Faking current thread")));
}

TEST_F(HandlerTest, AThreadThatCannotBeSuspendedIsWrittenWithoutStateAndTheOthersFollow) {
  initialize();
  HandlerSleepers sleepers;
  sleepers.start("h-blocker", true);
  sleepers.start("h-after-1");
  sleepers.start("h-after-2");

  const HandlerRecord record = run();
  sleepers.release();

  // The threads line is complete and every later section is there.
  ASSERT_EQ(record.sections.size(), 6u);
  EXPECT_EQ(record.sections.back(), "storage");
  ASSERT_EQ(record.names.size(), record.threads.size());
  const int blocker = record.index_of("h-blocker");
  ASSERT_GE(blocker, 0);
  const Json& stateless = record.threads[static_cast<std::size_t>(blocker)];
  EXPECT_EQ(stateless, Json::object());
  for (const char* name : {"h-after-1", "h-after-2", "h-crasher"}) {
    ASSERT_GE(record.index_of(name), 0) << name;
    EXPECT_TRUE(record.thread(name).contains("registers")) << name;
    EXPECT_TRUE(record.thread(name).contains("stacktrace")) << name;
  }
  EXPECT_TRUE(record.thread("h-crasher").value("crashed", false));
  EXPECT_THAT(sdk_log(), HasSubstr("] unable to get thread state"));
}

// A crafted frame chain outside every image: the frame-pointer step walks it.
struct HandlerFrameRecord {
  std::uint64_t fp;
  std::uint64_t ra;
};

TEST_F(HandlerTest, RepeatedPCsAreWrittenTenTimesThenSummarised) {
  initialize();
  constexpr std::uint64_t kRepeated = 0x20000;  // in no image
  constexpr std::uint64_t kAfterA = 0x30000, kAfterB = 0x30010;
  struct Case {
    std::size_t repeatedFrames;  // frames at kRepeated, frame 0 included
    bool summarised;
    std::uint64_t repeatCount;
  };
  const Case cases[] = {{10, false, 0}, {11, true, 10}, {15, true, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeatedFrames);
    // Records: the callers of frame 0 (repeatedFrames - 1 at kRepeated, then
    // A and B), the last with a zero frame pointer.
    const std::size_t count = c.repeatedFrames + 1;
    std::vector<HandlerFrameRecord> chain(count);
    for (std::size_t i = 0; i < count; ++i) {
      chain[i].fp = (i + 1 < count) ? reinterpret_cast<std::uint64_t>(&chain[i + 1]) : 0;
      chain[i].ra = i + 2 < count ? kRepeated : (i + 2 == count ? kAfterA : kAfterB);
    }
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(kRepeated);
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(reinterpret_cast<std::uint64_t>(chain.data()));
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(reinterpret_cast<std::uint64_t>(chain.data()));

    const HandlerRecord record = run(&context);
    const Json& crashed = record.thread("h-crasher");
    std::vector<std::uint64_t> expected(std::min<std::size_t>(c.repeatedFrames, 10), kRepeated);
    expected.push_back(kAfterA);
    expected.push_back(kAfterB);
    EXPECT_EQ(crashed["stacktrace"].get<std::vector<std::uint64_t>>(), expected);
    EXPECT_EQ(crashed.contains("repeated_pc"), c.summarised);
    if (c.summarised) {
      EXPECT_EQ(crashed["repeated_pc"].get<std::uint64_t>(), kRepeated);
      EXPECT_EQ(crashed["repeat_count"].get<std::uint64_t>(), c.repeatCount);
      // The key order of the entry: registers, stack, crashed, then the summary.
      EXPECT_EQ(handler_test_keys(crashed), (std::vector<std::string>{"registers", "stacktrace", "crashed",
                                                                       "repeated_pc", "repeat_count"}));
    }
    // The threshold raised for the recursion is back for the next thread and run.
    EXPECT_EQ(crash::_clsContext.writable->sdkLogThreshold, crash::CLSSDKLogLevelDebug);
  }
  const std::string log = sdk_log();
  std::size_t warnings = 0;
  for (std::size_t at = log.find("Possible infinite recursion"); at != std::string::npos;
       at = log.find("Possible infinite recursion", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
  // The steps over suppressed frames log nothing: each case logs the lookups
  // of the return addresses (lowered by one) of its first ten frames only.
  std::size_t lookups = 0;
  const std::string lookup = "Unable to find binary for 0x1ffff\n";
  for (std::size_t at = log.find(lookup); at != std::string::npos; at = log.find(lookup, at + 1)) ++lookups;
  EXPECT_EQ(lookups, 27u);
}

TEST_F(HandlerTest, CallingThreadIsFakedAndTheCallbackRunsAfterResumption) {
  HandlerSleepers sleepers;
  const platform::kernel::ThreadId victim = sleepers.start("h-victim");
  HandlerCallbackCounter callback(victim);
  initialize(&callback);

  const HandlerRecord record = run(nullptr, true, victim);
  sleepers.release();

  EXPECT_TRUE(record.thread("h-victim").value("crashed", false));
  const Json& calling = record.thread("h-crasher");
  EXPECT_FALSE(calling.contains("crashed"));
  ASSERT_TRUE(calling.contains("stacktrace"));
  // The faked state starts inside the handler and walks out through the test's caller.
  const auto stack = calling["stacktrace"].get<std::vector<std::uint64_t>>();
  EXPECT_EQ(std::adjacent_find(stack.begin(), stack.end()), stack.end()) << "a frame walked twice";
  // From the test's call of the handler outwards both walks agree (the
  // callback may be a sibling call that left the handler's frame already).
  const auto& theirs = callback.backtrace;
  const auto at = std::find(theirs.begin(), theirs.end(), callerReturn_);
  ASSERT_TRUE(at != theirs.end() && at - theirs.begin() >= 2);
  const std::uintptr_t intoInvoke = *(at - 1);
  const auto ours = std::find(stack.begin(), stack.end(), intoInvoke);
  // Before it: the recording and the handler itself.
  ASSERT_TRUE(ours != stack.end() && ours - stack.begin() >= 2);
  const std::size_t tail = std::min<std::size_t>(theirs.end() - (at - 1), stack.end() - ours);
  EXPECT_TRUE(std::equal(ours, ours + static_cast<std::ptrdiff_t>(tail), at - 1));
  EXPECT_EQ(calling["registers"]["rip"].get<std::uint64_t>(), stack.front());

  EXPECT_EQ(callback.calls, 1);
  EXPECT_EQ(callback.thread, crasherTid_);
  EXPECT_FALSE(callback.watchedStillSuspended);
  const std::string log = sdk_log();
  EXPECT_THAT(log, HasSubstr("] Faking current thread\n"));
  EXPECT_THAT(log, HasSubstr("] Performing syncrhonous crash callback - hold onto your butts\n"));
}

struct HandlerFakeProbe {
  crash::CLSThreadState state{};
  bool faked = false;
  std::uintptr_t frame = 0, sp = 0, returnAddress = 0;
  std::uintptr_t walked[2] = {0, 0};  // the first two frames unwound from the state
};

// Takes the faked state and, right after, its own rbp, rsp and return address.
__attribute__((noinline)) void handler_test_fake_probe(const crash::CLSProcess* process, HandlerFakeProbe* probe) {
  const bool got = crash::CLSProcessGetThreadState(process, process->callingThread, &probe->state, &probe->faked);
  std::uintptr_t sp = 0;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  probe->sp = sp;
  probe->frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  probe->returnAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  if (!got) probe->faked = false;
  // Unwound while this frame still stands.
  crash::CLSUnwindContext context;
  crash::CLSUnwindInit(&context, &probe->state);
  context.pcIsExact = false;
  for (std::uintptr_t& pc : probe->walked) {
    if (crash::CLSUnwindNextFrame(&context)) pc = crash::CLSUnwindGetPC(&context);
  }
}

TEST_F(HandlerTest, FakedStateIsTheCallersFrameAndUnwindsToItsCaller) {
  initialize();
  auto process = std::make_unique<crash::CLSProcess>();
  process->callingThread = platform::kernel::current_thread_id();
  process->crashedThread = process->callingThread + 1;  // another thread crashed
  process->userContext = nullptr;
  HandlerFakeProbe probe;
  handler_test_fake_probe(process.get(), &probe);
  ASSERT_TRUE(probe.faked);
  EXPECT_EQ(probe.state.fp(), probe.frame);
  EXPECT_EQ(probe.state.sp(), probe.sp);
  EXPECT_GT(probe.state.pc(), reinterpret_cast<std::uintptr_t>(&handler_test_fake_probe));

  EXPECT_EQ(probe.walked[0], probe.state.pc());
  EXPECT_EQ(probe.walked[1], probe.returnAddress);

  // A thread that is neither the calling one nor suspended has no state.
  crash::CLSThreadState state{};
  EXPECT_FALSE(crash::CLSProcessGetThreadState(process.get(), process->crashedThread, &state));
}

// The crash information an image may carry, as the runtime line reads it.
struct HandlerCrashInfoFixture {
  std::uint64_t version;
  std::uint64_t message;
  std::uint64_t others[5];
};

TEST_F(HandlerTest, CrashInfoMessagesOfTheNodesAreAppendedAsHex) {
  initialize();
  // An unterminated message: only its first 256 bytes are taken.
  std::vector<char> longMessage(300, 'm');
  const std::string boom = "boom";
  struct Case {
    std::uint64_t version;
    std::uint64_t message;
  };
  const Case cases[] = {
      {5, reinterpret_cast<std::uint64_t>(boom.c_str())},        // appended
      {6, reinterpret_cast<std::uint64_t>(boom.c_str())},        // a later version: skipped
      {1, 0},                                                    // no message
      {1, 0x1000},                                               // unreadable: skipped
      {0, reinterpret_cast<std::uint64_t>(longMessage.data())},  // cut at 256 bytes
  };
  std::vector<HandlerCrashInfoFixture> infos;
  for (const Case& c : cases) infos.push_back({c.version, c.message, {}});
  std::vector<crash::CLSBinaryImageRuntimeNode*> nodes;
  std::uintptr_t base = 0x10000;
  for (HandlerCrashInfoFixture& info : infos) {
    for (crash::CLSBinaryImageRuntimeNode& node : crash::_clsContext.writable->binaryImageNodes) {
      if (node.baseAddress != 0) continue;
      node = crash::CLSBinaryImageRuntimeNode{base, 0x10, 0, 0, reinterpret_cast<std::uint64_t>(&info), 0};
      nodes.push_back(&node);
      break;
    }
    base += 0x1000;
  }
  ASSERT_EQ(nodes.size(), infos.size());

  const fs::path path = device_.root() / "report" / "runtime.clsrecord";
  crash::CLSFile file;
  ASSERT_TRUE(crash::CLSFileInit(&file, path.c_str(), false));
  auto process = std::make_unique<crash::CLSProcess>();
  process->callingThread = platform::kernel::current_thread_id();
  process->crashedThread = process->callingThread;
  EXPECT_TRUE(crash::CLSProcessRecordRuntimeInfo(process.get(), &file));
  crash::CLSFileClose(&file);
  for (crash::CLSBinaryImageRuntimeNode* node : nodes) *node = crash::CLSBinaryImageRuntimeNode{};

  const Json line = Json::parse(platform::testing::read_file(path));
  const std::string hexBoom = "626f6f6d";
  std::string expectedLong;
  for (int i = 0; i < 256; ++i) expectedLong += "6d";
  EXPECT_EQ(line["runtime"]["objc_selector"], "");
  EXPECT_EQ(line["runtime"]["crash_info_entries"], Json::array({hexBoom, expectedLong}));
  const std::string log = sdk_log();
  EXPECT_THAT(log, HasSubstr("] Found crash info with version 6\n"));
  EXPECT_THAT(log, HasSubstr("] Failed to copy crash info string\n"));
}

}  // namespace
