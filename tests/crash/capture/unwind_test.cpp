// The unwinding driver: repeat counts, the end of a frame-pointer chain, the
// frame cap, the fall-back from refused DWARF and compact information to the
// frame pointer, threads stopped on a function's first instruction or right
// after its push, and frame-for-frame agreement with _Unwind_Backtrace through
// code without frame pointers in libc and in std::sort.
#include <ucontext.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/binary_images.h"
#include "crash/capture/context.h"
#include "crash/capture/setup.h"
#include "crash/capture/unwind.h"
#include "platform/kernel/threads.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "tests/crash/context_support.h"
#include "tests/crash/capture/unwind_oracle_chain.h"

namespace {

namespace fs = std::filesystem;
using platform::kernel::MachineContext;

// Walks the whole stack; pcs and repeat counts per frame.
struct UnwindWalk {
  std::vector<std::uintptr_t> pcs;
  std::vector<std::uint32_t> repeats;
};

UnwindWalk unwind_test_walk(const crash::CLSThreadState& state, std::size_t limit = 1000) {
  UnwindWalk walk;
  crash::CLSUnwindContext context;
  crash::CLSUnwindInit(&context, &state);
  while (walk.pcs.size() < limit && crash::CLSUnwindNextFrame(&context)) {
    walk.pcs.push_back(crash::CLSUnwindGetPC(&context));
    walk.repeats.push_back(crash::CLSUnwindGetRepeatCount(&context));
  }
  return walk;
}

crash::CLSThreadState unwind_test_state(std::uint64_t pc, std::uint64_t sp, std::uint64_t fp) {
  crash::CLSThreadState s{};
  s.rip = pc;
  s.gpr[MachineContext::kRsp] = sp;
  s.gpr[MachineContext::kRbp] = fp;
  return s;
}

// A frame record: saved rbp, return address.
struct UnwindFrameRecord {
  std::uint64_t fp;
  std::uint64_t ra;
};

constexpr std::uint64_t kUnwindTestPC = 0x20000;  // in no image

class UnwindTest : public ::testing::Test {
 protected:
  void TearDown() override {
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }

  void initialize() {
    ASSERT_TRUE(device_.boot());
    fs::create_directories(device_.root() / "report");
    config_.rootPath = root_.c_str();
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    ASSERT_TRUE(crash_test::wait_for_context_initialized());
    crash::CLSContextBinaryImageQueue()->sync([] {});
  }

  std::string sdk_log() {
    crash::CLSContextResetForTesting();
    return platform::testing::read_file(device_.root() / "report" / "sdk.log");
  }

  // Puts a fixture image into a free node of the context's table.
  crash::CLSBinaryImageRuntimeNode* add_node(const crash::CLSBinaryImageRuntimeNode& node) {
    for (crash::CLSBinaryImageRuntimeNode& slot : crash::_clsContext.writable->binaryImageNodes) {
      if (slot.baseAddress != 0) continue;
      slot = node;
      return &slot;
    }
    return nullptr;
  }

  platform::testing::TempDevice device_{"crash-unwind"};
  std::string root_ = (device_.root() / "report").string();
  crash::CLSContextInitConfig config_;
};

TEST_F(UnwindTest, RepeatedReturnAddressesAreCounted) {
  // Frame 0 and ten callers at the same pc, then two distinct callers.
  UnwindFrameRecord records[12];
  for (int i = 0; i < 12; ++i) records[i] = {reinterpret_cast<std::uint64_t>(&records[i + 1]), kUnwindTestPC};
  records[10].ra = kUnwindTestPC + 0x100;
  records[11] = {0, kUnwindTestPC + 0x200};
  const UnwindWalk walk =
      unwind_test_walk(unwind_test_state(kUnwindTestPC, reinterpret_cast<std::uint64_t>(records),
                                         reinterpret_cast<std::uint64_t>(&records[0])));
  ASSERT_EQ(walk.pcs.size(), 13u);
  for (std::uint32_t i = 0; i <= 10; ++i) {
    EXPECT_EQ(walk.pcs[i], kUnwindTestPC);
    EXPECT_EQ(walk.repeats[i], i);
  }
  EXPECT_EQ(walk.pcs[11], kUnwindTestPC + 0x100);
  EXPECT_EQ(walk.repeats[11], 0u);
  EXPECT_EQ(walk.pcs[12], kUnwindTestPC + 0x200);
  EXPECT_EQ(walk.repeats[12], 0u);
}

TEST_F(UnwindTest, ZeroFramePointerEndsWithItsWarningOnly) {
  initialize();
  std::uint64_t stack[4] = {};
  const UnwindWalk walk = unwind_test_walk(unwind_test_state(kUnwindTestPC, reinterpret_cast<std::uint64_t>(stack), 0));
  ASSERT_EQ(walk.pcs.size(), 1u);
  const std::string log = sdk_log();
  EXPECT_THAT(log, ::testing::HasSubstr("] FP is zero, aborting unwind\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ERROR [CLSUnwind")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Failed to advance")));
}

TEST_F(UnwindTest, InvalidStatesAndUnreadableFramePointer) {
  initialize();
  std::uint64_t stack[4] = {};
  // An unusable pc is frame 0 still; [sp] (zero) and the frame pointer (zero)
  // give no caller.
  EXPECT_EQ(unwind_test_walk(unwind_test_state(0x10, reinterpret_cast<std::uint64_t>(stack), 0)).pcs,
            std::vector<std::uintptr_t>{0x10});
  EXPECT_TRUE(unwind_test_walk(unwind_test_state(kUnwindTestPC, 0x10, 0)).pcs.empty());
  EXPECT_FALSE(crash::CLSUnwindNextFrame(nullptr));
  // A frame pointer into unmapped memory ends the walk after frame 0, without a fault.
  EXPECT_EQ(unwind_test_walk(unwind_test_state(kUnwindTestPC, reinterpret_cast<std::uint64_t>(stack), 0x8000))
                .pcs.size(),
            1u);
  const std::string log = sdk_log();
  EXPECT_THAT(log, ::testing::HasSubstr("] Cancelling unwind for thread with invalid PC/SP\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("] Error: failed to read memory at address 0x8000\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("] Unable to use frame pointer\n"));
}

TEST_F(UnwindTest, FrameCapHolds) {
  // A frame record that points at itself never ends on its own.
  UnwindFrameRecord loop{};
  loop = {reinterpret_cast<std::uint64_t>(&loop), kUnwindTestPC};
  const crash::CLSThreadState state =
      unwind_test_state(kUnwindTestPC, reinterpret_cast<std::uint64_t>(&loop), reinterpret_cast<std::uint64_t>(&loop));
  const UnwindWalk walk = unwind_test_walk(state, 200000);
  EXPECT_EQ(walk.pcs.size(), crash::kCLSUnwindMaxFrames);
  // The same end, logged, from a context that has reached the cap.
  initialize();
  crash::CLSUnwindContext context;
  crash::CLSUnwindInit(&context, &state);
  context.frameCount = crash::kCLSUnwindMaxFrames;
  EXPECT_FALSE(crash::CLSUnwindNextFrame(&context));
  const std::string log = sdk_log();
  EXPECT_THAT(log, ::testing::HasSubstr("] Exceeded maximum number of frames\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("] Failed to advance to the next frame\n"));
}

// ---- fixture images in the node table -------------------------------------------------

// .eh_frame with one CIE and one FDE over a fake code range, plus its .eh_frame_hdr.
struct UnwindImageFixture {
  alignas(16) std::uint8_t ehFrame[512] = {};
  alignas(16) std::uint8_t hdr[32] = {};
  alignas(16) std::uint8_t code[256] = {};
  std::size_t size = 0;

  void put(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) ehFrame[size++] = b;
  }
  void put32(std::uint32_t v) {
    std::memcpy(ehFrame + size, &v, 4);
    size += 4;
  }

  explicit UnwindImageFixture(std::initializer_list<std::uint8_t> fdeInstructions) {
    // CIE: version 1, "zR", code 1, data -8, RA 16, absolute pointers; CFA = rsp + 8, RA at CFA - 8.
    put32(18);
    put32(0);
    put({1, 'z', 'R', 0, 0x01, 0x78, 0x10, 0x01, 0x00, 0x0c, 0x07, 0x08, 0x90, 0x01});
    const std::size_t fde = size;
    put32(0);
    put32(static_cast<std::uint32_t>(size));
    const auto begin = reinterpret_cast<std::uint64_t>(code);
    const std::uint64_t range = sizeof code;
    std::memcpy(ehFrame + size, &begin, 8);
    std::memcpy(ehFrame + size + 8, &range, 8);
    size += 16;
    put({0});
    put(fdeInstructions);
    const auto length = static_cast<std::uint32_t>(size - fde - 4);
    std::memcpy(ehFrame + fde, &length, 4);
    // .eh_frame_hdr: version 1, eh_frame_ptr absptr udata8, count udata4, table absptr udata8.
    hdr[0] = 1;
    hdr[1] = 0x04;
    hdr[2] = 0x03;
    hdr[3] = 0x04;
    const auto frame = reinterpret_cast<std::uint64_t>(ehFrame);
    const std::uint32_t count = 1;
    const std::uint64_t fdeAddress = frame + fde;
    std::memcpy(hdr + 4, &frame, 8);
    std::memcpy(hdr + 12, &count, 4);
    std::memcpy(hdr + 16, &begin, 8);
    std::memcpy(hdr + 24, &fdeAddress, 8);
  }

  crash::CLSBinaryImageRuntimeNode node() const {
    crash::CLSBinaryImageRuntimeNode n{};
    n.baseAddress = reinterpret_cast<std::uintptr_t>(code);
    n.size = sizeof code;
    n.ehFrame = reinterpret_cast<std::uint64_t>(ehFrame);
    n.ehFrameHdr = reinterpret_cast<std::uint64_t>(hdr);
    return n;
  }
};

TEST_F(UnwindTest, RefusedDwarfFallsBackToTheFramePointer) {
  initialize();
  struct Case {
    const char* name;
    std::initializer_list<std::uint8_t> instructions;
    bool dwarf;
  };
  const Case cases[] = {
      {"supported rows", {0x0e, 0x10}, true},
      {"unsupported opcode", {0x14, 0x03, 0x01}, false},
      {"unknown opcode", {0x17}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnwindImageFixture image(c.instructions);
    crash::CLSBinaryImageRuntimeNode* slot = add_node(image.node());
    ASSERT_NE(slot, nullptr);
    // DWARF: CFA = rsp + 16, so the caller is stack[1]; the frame record says 0x30000.
    std::uint64_t stack[4] = {0x50000, 0x40000, 0, 0};
    UnwindFrameRecord record{0, 0x30000};
    const UnwindWalk walk = unwind_test_walk(unwind_test_state(reinterpret_cast<std::uint64_t>(image.code) + 4,
                                                               reinterpret_cast<std::uint64_t>(stack),
                                                               reinterpret_cast<std::uint64_t>(&record)),
                                             2);
    ASSERT_EQ(walk.pcs.size(), 2u);
    EXPECT_EQ(walk.pcs[1], c.dwarf ? 0x40000u : 0x30000u);
    *slot = {};
  }
  const std::string log = sdk_log();
  EXPECT_THAT(log, ::testing::HasSubstr("] Error: Unimplemented DWARF instruction 0x14\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("] Error: Unrecognized DWARF instruction 0x17\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("] Error: Failed to execute dwarf instruction 0x17\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("] DW_CFA_def_cfa_offset 16\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("] Error: Unable to run FDE instructions\n"));
}

TEST_F(UnwindTest, SentinelOnlyCompactIndexFallsBackToTheFramePointer) {
  initialize();
  alignas(8) std::uint8_t unwindInfo[64] = {};
  const std::uint32_t header[7] = {1, 28, 0, 0, 0, 40, 1};
  std::memcpy(unwindInfo, header, sizeof header);
  const std::uint32_t sentinel = 0x100;
  std::memcpy(unwindInfo + 40, &sentinel, 4);
  alignas(16) std::uint8_t code[64] = {};
  crash::CLSBinaryImageRuntimeNode node{};
  node.baseAddress = reinterpret_cast<std::uintptr_t>(code);
  node.size = sizeof code;
  node.unwindInfo = reinterpret_cast<std::uint64_t>(unwindInfo);
  crash::CLSBinaryImageRuntimeNode* slot = add_node(node);
  ASSERT_NE(slot, nullptr);
  std::uint64_t stack[2] = {};
  UnwindFrameRecord record{0, 0x30000};
  const UnwindWalk walk = unwind_test_walk(unwind_test_state(reinterpret_cast<std::uint64_t>(code) + 8,
                                                             reinterpret_cast<std::uint64_t>(stack),
                                                             reinterpret_cast<std::uint64_t>(&record)),
                                           2);
  *slot = {};
  ASSERT_EQ(walk.pcs.size(), 2u);
  EXPECT_EQ(walk.pcs[1], 0x30000u);
  EXPECT_THAT(sdk_log(), ::testing::HasSubstr("] Unable to find pc in first level\n"));
}

// ---- real code ----------------------------------------------------------------------------

__attribute__((noinline)) int unwind_test_target(int x) {
  volatile int y = x;
  return y * 3 + 1;
}

__attribute__((noinline)) int unwind_test_caller(int x) { return unwind_test_target(x) + 2; }

// A thread stopped on unwind_test_target's first instruction, or right after
// its push rbp, returns to its caller: the pc is exact, not a return address.
TEST_F(UnwindTest, ExactPcOnFirstInstructionAndAfterPush) {
  initialize();
  auto* entry = reinterpret_cast<const std::uint8_t*>(&unwind_test_target);
  std::size_t push = 0;
  if (entry[0] == 0xf3 && entry[1] == 0x0f && entry[2] == 0x1e && entry[3] == 0xfa) push = 4;  // endbr64
  ASSERT_EQ(entry[push], 0x55) << "no push rbp at the entry";
  const auto returnAddress = reinterpret_cast<std::uint64_t>(&unwind_test_caller) + 9;
  UnwindFrameRecord decoy{0, 0xdead0};  // what the frame pointer would say
  const auto decoyAddress = reinterpret_cast<std::uint64_t>(&decoy);

  std::uint64_t atEntry[4] = {returnAddress, 0, 0, 0};
  UnwindWalk walk = unwind_test_walk(unwind_test_state(reinterpret_cast<std::uint64_t>(entry),
                                                       reinterpret_cast<std::uint64_t>(atEntry), decoyAddress),
                                     2);
  ASSERT_EQ(walk.pcs.size(), 2u);
  EXPECT_EQ(walk.pcs[0], reinterpret_cast<std::uint64_t>(entry));
  EXPECT_EQ(walk.pcs[1], returnAddress);

  std::uint64_t afterPush[4] = {decoyAddress, returnAddress, 0, 0};
  walk = unwind_test_walk(unwind_test_state(reinterpret_cast<std::uint64_t>(entry + push + 1),
                                            reinterpret_cast<std::uint64_t>(afterPush), decoyAddress),
                          2);
  ASSERT_EQ(walk.pcs.size(), 2u);
  EXPECT_EQ(walk.pcs[1], returnAddress);
  EXPECT_EQ(unwind_test_caller(1), 6);
}

// ---- frame 0 without unwind information ----------------------------------------------------

// Hand-written functions without unwind information (no FDE covers them), in
// this order in memory, and call sites whose return addresses the states use
// (never run).
extern "C" const char unwind_case_below[], unwind_case_leaf[], unwind_case_framed[];
extern "C" const char unwind_case_ret_leaf[], unwind_case_ret_framed[], unwind_case_ret_indirect[],
    unwind_case_ret_below[], unwind_case_ret_callers[];
asm(R"(
  .text
  .globl unwind_case_below, unwind_case_leaf, unwind_case_framed, unwind_case_callers
  .globl unwind_case_ret_leaf, unwind_case_ret_framed, unwind_case_ret_indirect, unwind_case_ret_below
  .globl unwind_case_ret_callers
  .p2align 4
  .fill 8, 1, 0xcc
unwind_case_below:
  ret
unwind_case_leaf:
  nop
  nop
  ret
unwind_case_framed:
  pushq %rbp
  movq %rsp, %rbp
  subq $16, %rsp
  nop
  leave
  ret
unwind_case_callers:
  call unwind_case_leaf
unwind_case_ret_leaf:
  call unwind_case_framed
unwind_case_ret_framed:
  call *%rax
unwind_case_ret_indirect:
  call unwind_case_below
unwind_case_ret_below:
  call unwind_case_callers
unwind_case_ret_callers:
  ret
)");

// Frame 1 of a function without unwind information is its true caller: a
// leaf that saved nothing has its return address at [sp] (after a direct or
// an indirect call), a function that pushed a frame has it behind the frame
// pointer, whatever code address it keeps at [sp] (one after a call to a
// function below it, after an indirect call, after a call elsewhere, or a
// function's start), and a call through a null pointer has it at [sp].
TEST_F(UnwindTest, FrameOneOfAFunctionWithoutUnwindInformationIsItsTrueCaller) {
  initialize();
  const auto at = [](const char* label) { return reinterpret_cast<std::uint64_t>(label); };
  struct Case {
    const char* name;
    std::uint64_t pc;
    std::uint64_t atSP;     // the word at sp
    std::uint64_t frameRA;  // the return address behind the frame pointer
    std::uint64_t caller;   // frame 1
  };
  const Case cases[] = {
      {"leaf called directly", at(unwind_case_leaf) + 1, at(unwind_case_ret_leaf), at(unwind_case_ret_callers),
       at(unwind_case_ret_leaf)},
      {"leaf whose caller's caller calls below it", at(unwind_case_leaf) + 1, at(unwind_case_ret_leaf),
       at(unwind_case_ret_below), at(unwind_case_ret_leaf)},
      {"leaf called indirectly", at(unwind_case_leaf) + 1, at(unwind_case_ret_indirect), at(unwind_case_ret_callers),
       at(unwind_case_ret_indirect)},
      {"framed with a data word at sp", at(unwind_case_framed) + 9, 0x1234, at(unwind_case_ret_framed),
       at(unwind_case_ret_framed)},
      {"framed holding an address after a call below it", at(unwind_case_framed) + 9, at(unwind_case_ret_below),
       at(unwind_case_ret_framed), at(unwind_case_ret_framed)},
      {"framed holding an address after an indirect call", at(unwind_case_framed) + 9, at(unwind_case_ret_indirect),
       at(unwind_case_ret_framed), at(unwind_case_ret_framed)},
      {"framed holding an address after a call elsewhere", at(unwind_case_framed) + 9, at(unwind_case_ret_callers),
       at(unwind_case_ret_framed), at(unwind_case_ret_framed)},
      {"framed holding a function's start", at(unwind_case_framed) + 9, at(unwind_case_framed),
       at(unwind_case_ret_framed), at(unwind_case_ret_framed)},
      {"call through a null pointer", 0, at(unwind_case_ret_indirect), at(unwind_case_ret_callers),
       at(unwind_case_ret_indirect)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // [0] the word at sp; [4], [5] the frame record (saved rbp 0, return address).
    std::uint64_t stack[8] = {c.atSP, 0, 0, 0, 0, c.frameRA, 0, 0};
    const UnwindWalk walk = unwind_test_walk(
        unwind_test_state(c.pc, reinterpret_cast<std::uint64_t>(&stack[0]), reinterpret_cast<std::uint64_t>(&stack[4])),
        2);
    ASSERT_EQ(walk.pcs.size(), 2u);
    EXPECT_EQ(walk.pcs[0], c.pc);
    EXPECT_EQ(walk.pcs[1], c.caller);
  }
}

// The oracle: _Unwind_Backtrace and ours from the same probe.
struct UnwindOracleRun {
  std::vector<std::uintptr_t> theirs;
  UnwindWalk ours;
};

_Unwind_Reason_Code unwind_oracle_collect(struct _Unwind_Context* context, void* arg) {
  static_cast<std::vector<std::uintptr_t>*>(arg)->push_back(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

__attribute__((noinline)) void unwind_oracle_probe(void* arg) {
  auto* run = static_cast<UnwindOracleRun*>(arg);
  ucontext_t uc;
  getcontext(&uc);
  const crash::CLSThreadState state = MachineContext::from(uc);
  run->ours = unwind_test_walk(state, 200);
  _Unwind_Backtrace(unwind_oracle_collect, &run->theirs);
}

TEST_F(UnwindTest, AgreesWithTheSystemUnwinderWithoutFramePointers) {
  initialize();
  struct Case {
    const char* name;
    void (*chain)(UnwindOracleProbe, void*);
  };
  const Case cases[] = {{"qsort callback in libc", unwind_oracle_through_qsort},
                        {"std::sort comparator", unwind_oracle_through_sort}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnwindOracleRun run;
    c.chain(unwind_oracle_probe, &run);
    ASSERT_GE(run.theirs.size(), 5u);
    ASSERT_GE(run.ours.pcs.size(), 5u);
    // Frame 0 differs (each records its own call site in the probe); the callers agree.
    const std::size_t common = std::min(run.ours.pcs.size(), run.theirs.size());
    EXPECT_GE(run.ours.pcs.size() + 1, run.theirs.size());
    for (std::size_t i = 1; i < common; ++i) {
      EXPECT_EQ(run.ours.pcs[i], run.theirs[i]) << "frame " << i;
    }
  }
}

// A helper records its own backtrace inside the qsort callback, then spins
// there; suspended, its captured registers unwind to the same callers.
struct UnwindSuspendedHelper {
  std::vector<std::uintptr_t> theirs;
  std::atomic<platform::kernel::ThreadId> tid{0};
  // Read and written with the atomic builtins: at -O0 std::atomic's load is a
  // call, and a helper suspended inside it would show one frame more than its
  // own backtrace.
  bool stop = false;
};

__attribute__((noinline)) void unwind_oracle_spinning_probe(void* arg) {
  auto* helper = static_cast<UnwindSuspendedHelper*>(arg);
  _Unwind_Backtrace(unwind_oracle_collect, &helper->theirs);
  helper->tid.store(platform::kernel::current_thread_id());
  while (!__atomic_load_n(&helper->stop, __ATOMIC_RELAXED)) asm volatile("pause");
}

TEST_F(UnwindTest, SuspendedHelperUnwindsToItsOwnCallers) {
  initialize();
  platform::kernel::install_suspend_handler();
  UnwindSuspendedHelper helper;
  std::thread thread([&] { unwind_oracle_through_qsort(unwind_oracle_spinning_probe, &helper); });
  // Stopped and joined on every way out, a failed ASSERT included.
  struct Join {
    UnwindSuspendedHelper& helper;
    std::thread& thread;
    ~Join() {
      __atomic_store_n(&helper.stop, true, __ATOMIC_RELAXED);
      if (thread.joinable()) thread.join();
    }
  } join{helper, thread};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (helper.tid.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_NE(helper.tid.load(), 0);
  ASSERT_TRUE(platform::kernel::suspend_all_other_threads(platform::kernel::current_thread_id()));
  MachineContext state{};
  const bool captured = platform::kernel::thread_state(helper.tid.load(), &state);
  // No allocation while the others are stopped: one of them may hold the allocator's lock.
  std::uintptr_t frames[200];
  std::size_t frameCount = 0;
  if (captured) {
    crash::CLSUnwindContext context;
    crash::CLSUnwindInit(&context, &state);
    while (frameCount < 200 && crash::CLSUnwindNextFrame(&context)) frames[frameCount++] = crash::CLSUnwindGetPC(&context);
  }
  platform::kernel::resume_all_other_threads();
  UnwindWalk ours;
  ours.pcs.assign(frames, frames + frameCount);
  __atomic_store_n(&helper.stop, true, __ATOMIC_RELAXED);
  thread.join();
  ASSERT_TRUE(captured);
  ASSERT_GE(helper.theirs.size(), 5u);
  ASSERT_GE(ours.pcs.size(), 5u);
  EXPECT_GE(ours.pcs.size() + 1, helper.theirs.size());
  const std::size_t common = std::min(ours.pcs.size(), helper.theirs.size());
  for (std::size_t i = 1; i < common; ++i) EXPECT_EQ(ours.pcs[i], helper.theirs[i]) << "frame " << i;
}

}  // namespace
