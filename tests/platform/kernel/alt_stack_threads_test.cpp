// Threads run with an alternate signal stack: the thread that boots, every
// pool thread, the timer thread, and threads the platform does not make.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/detail.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/kernel/threads.h"
#include "platform/os/system.h"
#include "platform/testing/reset.h"

namespace {

namespace kernel = platform::kernel;
namespace dispatch = platform::dispatch;
constexpr auto kAltStackTestDeadline = std::chrono::seconds(30);

class AltStackThreadsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::testing::reset();
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  std::filesystem::path root_;
};

TEST_F(AltStackThreadsTest, BootGivesTheBootingThreadAnAltStackAndInstallsSuspension) {
  char pattern[] = "/tmp/kernel-alt-stack-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  root_ = pattern;
  std::filesystem::create_directories(root_ / "device");
  std::filesystem::create_directories(root_ / "App.app");
  ASSERT_TRUE(platform::foundation::plist::write_file_atomically(
                  platform::foundation::Dict{{"CFBundleIdentifier", "org.example.intranet"},
                                             {"CFBundleExecutable", "App"}},
                  root_ / "App.app" / "Info.plist")
                  .has_value());
  bool before = true, after = false, booted = false;
  std::thread booter([&] {
    before = kernel::has_own_alt_stack();
    platform::os::BootOptions options;
    options.bind_main_thread = false;
    booted = platform::os::boot(root_ / "device", root_ / "App.app", options).has_value();
    after = kernel::has_own_alt_stack();
  });
  booter.join();
  ASSERT_TRUE(booted);
  // A std::thread has its own from its start (pthread_create is
  // interposed); boot keeps it.
  EXPECT_TRUE(before);
  EXPECT_TRUE(after);
  struct sigaction action{};
  ASSERT_EQ(sigaction(kernel::suspend_signal(), nullptr, &action), 0);
  EXPECT_EQ(action.sa_flags & (SA_SIGINFO | SA_RESTART | SA_ONSTACK), SA_SIGINFO | SA_RESTART | SA_ONSTACK);
}

TEST_F(AltStackThreadsTest, EveryPoolThreadHasAnAltStack) {
  // Four blocks that wait for each other run on four pool threads at once.
  constexpr int kBlocks = 4;
  std::latch together(kBlocks), done(kBlocks);
  std::mutex m;
  std::set<kernel::ThreadId> threads;
  int with_stack = 0;
  for (int i = 0; i < kBlocks; ++i) {
    dispatch::Queue::global().async([&] {
      together.arrive_and_wait();
      {
        std::lock_guard lk(m);
        threads.insert(kernel::current_thread_id());
        if (kernel::has_own_alt_stack()) ++with_stack;
      }
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kBlocks));
  EXPECT_EQ(with_stack, kBlocks);
}

// Threads started by std::thread or pthread_create directly (as any library
// starts its own) run their routine on a stack of their own already.
TEST_F(AltStackThreadsTest, ThreadsThePlatformDoesNotMakeStartWithTheirOwnAltStack) {
  struct Seen {
    bool own = false;
    void* stack = nullptr;
  };
  auto look = [](Seen* seen) {
    seen->own = kernel::has_own_alt_stack();
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0) seen->stack = current.ss_sp;
  };
  Seen first, second, raw;
  // Both threads live until both have looked: a thread that ended first
  // would hand its freed stack's address to the next.
  std::latch both(2);
  std::thread a([&] {
    look(&first);
    both.arrive_and_wait();
  });
  std::thread b([&] {
    look(&second);
    both.arrive_and_wait();
  });
  a.join();
  b.join();
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* out) -> void* {
                  Seen* seen = static_cast<Seen*>(out);
                  seen->own = kernel::has_own_alt_stack();
                  return nullptr;
                },
                &raw),
            0);
  pthread_join(thread, nullptr);
  EXPECT_TRUE(first.own);
  EXPECT_TRUE(second.own);
  EXPECT_TRUE(raw.own);
  EXPECT_NE(first.stack, nullptr);
  EXPECT_NE(first.stack, second.stack);
}

TEST_F(AltStackThreadsTest, TimerThreadHasAnAltStack) {
  std::promise<bool> fired;
  dispatch::detail::timer_add(dispatch::detail::deadline_after(std::chrono::nanoseconds(0)),
                              [&] { fired.set_value(kernel::has_own_alt_stack()); });
  auto result = fired.get_future();
  ASSERT_EQ(result.wait_for(kAltStackTestDeadline), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
