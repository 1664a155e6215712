// Thread services: the list against /proc, suspension of a spinning helper
// and of one that blocks the suspension signal, full names past Linux's 15
// bytes, alternate signal stacks, and process and memory statistics.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/threads.h"

namespace {

namespace kernel = platform::kernel;

// A thread that reports its id, then runs `body` until told to stop.
class ThreadsTestHelper {
 public:
  template <typename Body>
  explicit ThreadsTestHelper(Body body) {
    thread_ = std::thread([this, body] {
      tid_.store(kernel::current_thread_id());
      body(this);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tid_.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~ThreadsTestHelper() {
    stop = true;
    thread_.join();
  }
  kernel::ThreadId tid() const { return tid_.load(); }
  volatile bool stop = false;
  volatile std::uint64_t counter = 0;

 private:
  std::atomic<kernel::ThreadId> tid_{0};
  std::thread thread_;
};

__attribute__((noinline)) void threads_test_spin(ThreadsTestHelper* helper) {
  while (!helper->stop) {
    helper->counter = helper->counter + 1;
    asm volatile("pause");
  }
}

void threads_test_wait(ThreadsTestHelper* helper) {
  while (!helper->stop) std::this_thread::yield();
}

std::vector<kernel::ThreadId> threads_test_list() {
  kernel::ThreadId ids[kernel::kMaxThreads];
  const std::size_t count = kernel::list_threads(ids, kernel::kMaxThreads);
  std::vector<kernel::ThreadId> out(ids, ids + count);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KernelThreadsTest, ListMatchesProc) {
  ThreadsTestHelper a(threads_test_wait), b(threads_test_wait), c(threads_test_wait);
  const std::vector<kernel::ThreadId> listed = threads_test_list();
  std::vector<kernel::ThreadId> proc;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    proc.push_back(static_cast<kernel::ThreadId>(std::stoi(entry.path().filename().string())));
  }
  std::sort(proc.begin(), proc.end());
  EXPECT_EQ(listed, proc);
  for (kernel::ThreadId tid : {a.tid(), b.tid(), c.tid(), kernel::current_thread_id()}) {
    EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), tid)) << tid;
  }
  kernel::ThreadId one[1];
  EXPECT_EQ(kernel::list_threads(one, 1), 1u);
}

TEST(KernelThreadsTest, SuspendedHelperIsCapturedAndResumes) {
  kernel::install_suspend_handler();
  ThreadsTestHelper spinner(threads_test_spin);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (spinner.counter == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(kernel::suspend_all_other_threads(kernel::current_thread_id()));
  kernel::MachineContext state{};
  const bool captured = kernel::thread_state(spinner.tid(), &state);
  const std::uint64_t frozen = spinner.counter;
  kernel::resume_all_other_threads();
  ASSERT_TRUE(captured);
  const auto spin = reinterpret_cast<std::uint64_t>(&threads_test_spin);
  EXPECT_GE(state.rip, spin);
  EXPECT_LT(state.rip, spin + 1024);  // sanitizer builds grow the loop
  EXPECT_NE(state.sp(), 0u);
  EXPECT_FALSE(kernel::thread_state(kernel::current_thread_id(), &state));
  while (spinner.counter == frozen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(spinner.counter, frozen);
}

TEST(KernelThreadsTest, HelperBlockingTheSignalIsUnavailable) {
  kernel::install_suspend_handler();
  ThreadsTestHelper blocking([](ThreadsTestHelper* helper) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kernel::suspend_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    threads_test_wait(helper);
  });
  ThreadsTestHelper waiting(threads_test_wait);
  ASSERT_TRUE(kernel::suspend_all_other_threads(kernel::current_thread_id()));
  kernel::MachineContext state{};
  const bool blockedCaptured = kernel::thread_state(blocking.tid(), &state);
  const bool otherCaptured = kernel::thread_state(waiting.tid(), &state);
  kernel::resume_all_other_threads();
  EXPECT_FALSE(blockedCaptured);
  EXPECT_TRUE(otherCaptured);
}

TEST(KernelThreadsTest, FullNamesSurvive) {
  const std::string longName = "com.example.worker-queue.number-forty-0";  // 40 bytes with its end
  ASSERT_EQ(longName.size(), 39u);
  std::atomic<int> step{0};
  ThreadsTestHelper named([&](ThreadsTestHelper* helper) {
    kernel::set_current_thread_name(longName.c_str());
    step = 1;
    threads_test_wait(helper);
  });
  ThreadsTestHelper plain([&](ThreadsTestHelper* helper) {
    pthread_setname_np(pthread_self(), "plain-comm");
    step += 2;
    threads_test_wait(helper);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (step.load() != 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  char buffer[64];
  ASSERT_TRUE(kernel::thread_name(named.tid(), buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), longName);
  ASSERT_TRUE(kernel::thread_name(plain.tid(), buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), "plain-comm");
  char small[8];
  ASSERT_TRUE(kernel::thread_name(named.tid(), small, sizeof small));
  EXPECT_EQ(std::string(small), "com.exa");
  EXPECT_FALSE(kernel::thread_name(0x7ffffff0, buffer, sizeof buffer));
}

TEST(KernelThreadsTest, AlternateStackPerThread) {
  auto check = [] {
    ASSERT_TRUE(kernel::ensure_alt_stack());
    ASSERT_TRUE(kernel::ensure_alt_stack());  // once
    stack_t current{};
    ASSERT_EQ(sigaltstack(nullptr, &current), 0);
    EXPECT_FALSE(current.ss_flags & SS_DISABLE);
    EXPECT_EQ(current.ss_size, kernel::kAltStackSize);
  };
  check();
  for (int i = 0; i < 3; ++i) std::thread(check).join();  // each exit unmaps its stack
}

TEST(KernelThreadsTest, ProcessAndMemoryStatistics) {
  kernel::ProcessStats process{};
  ASSERT_TRUE(kernel::process_stats(&process));
  EXPECT_GT(process.residentBytes, 0u);
  EXPECT_GE(process.virtualBytes, process.residentBytes);
  kernel::VmStats vm{};
  ASSERT_TRUE(kernel::vm_stats(&vm));
  EXPECT_GT(vm.free, 0u);
  EXPECT_GT(vm.active + vm.inactive, 0u);
}

}  // namespace
