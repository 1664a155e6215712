// Fatal-signal handlers in this process: names, list order, installation with
// the context's alternate stack, restoration (also from another thread and
// after a second installation), set-up through the context and the
// foreign-handler check. The handler itself runs in crash_child (crash table).
#include "crash/capture/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/context.h"
#include "crash/capture/setup.h"
#include "platform/kernel/threads.h"
#include "platform/os/profile.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "tests/crash/context_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Does nothing; its address alone marks an action as foreign in the checks below.
void signals_test_foreign(int, siginfo_t*, void*) {}

// Both the SA_SIGINFO flag and the handler address are checked, because without the flag the
// handler field means the plain one-argument handler.
bool signals_test_is_ours(int signal) {
  struct sigaction current{};
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &crash::CLSSignalHandler;
}

// Keeps the process's seven actions and this thread's alternate stack, and the
// context pointers, and puts them back afterwards.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < crash::kCLSSignalCount; ++i) sigaction(crash::kCLSSignals[i], nullptr, &saved_[i]);
    sigaltstack(nullptr, &saved_stack_);
    saved_context_ = crash::_clsContext;
    // Only the read-only part is given, and its signal stack points at this fixture's buffer,
    // which initialization installs as the alternate stack.
    readonly_ = {};
    readonly_.signalStack = stack_.data();
    crash::_clsContext = {&readonly_, nullptr, nullptr};
    state_ = {};
    // The path is a member declared after `state_`, but members are built before SetUp runs, so
    // its text already exists.
    state_.path = path_.c_str();
  }
  void TearDown() override {
    crash::_clsContext = saved_context_;
    for (std::size_t i = 0; i < crash::kCLSSignalCount; ++i) sigaction(crash::kCLSSignals[i], &saved_[i], nullptr);
    stack_t back = saved_stack_;
    // Only the disable bit of the saved flags is kept, because the flags given back to sigaltstack
    // may not include SS_ONSTACK.
    back.ss_flags &= SS_DISABLE;
    sigaltstack(&back, nullptr);
  }

  // Installs a plain handler with no flags, such as SIG_DFL or SIG_IGN.
  static void set_handler(int signal, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigaction(signal, &action, nullptr);
  }
  static void set_foreign(int signal) {
    struct sigaction action{};
    action.sa_sigaction = &signals_test_foreign;
    action.sa_flags = SA_SIGINFO;
    sigaction(signal, &action, nullptr);
  }
  static stack_t current_stack() {
    stack_t s{};
    sigaltstack(nullptr, &s);
    return s;
  }

  struct sigaction saved_[crash::kCLSSignalCount]{};
  stack_t saved_stack_{};
  crash::CLSContext saved_context_{};
  crash::CLSReadOnlyContext readonly_{};
  // The fixture owns the buffer for the whole test, and TearDown puts the earlier stack back
  // before the buffer is freed.
  std::vector<std::uint8_t> stack_ = std::vector<std::uint8_t>(crash::kCLSStackBufferSize);
  crash::CLSSignalReadContext state_{};
  // The path includes the process id, so parallel runs do not share the signal file.
  std::string path_ = (fs::temp_directory_path() / ("signals-test-" + std::to_string(::getpid()) + ".clsrecord")).string();
};

TEST(SignalsNamesTest, NamesGoByTheHostNumbers) {
  struct Case {
    int signal;
    const char* name;
    const char* code_name;
  };
  // Only SIGABRT has a code name; unhandled signals, zero, negative and out-of-range numbers all
  // name as UNKNOWN.
  const Case cases[] = {
      {SIGABRT, "SIGABRT", "ABORT"}, {SIGBUS, "SIGBUS", nullptr},   {SIGFPE, "SIGFPE", nullptr},
      {SIGILL, "SIGILL", nullptr},   {SIGSEGV, "SIGSEGV", nullptr}, {SIGSYS, "SIGSYS", nullptr},
      {SIGTRAP, "SIGTRAP", nullptr}, {SIGUSR1, "UNKNOWN", nullptr}, {SIGUSR2, "UNKNOWN", nullptr},
      {SIGKILL, "UNKNOWN", nullptr}, {0, "UNKNOWN", nullptr},       {-1, "UNKNOWN", nullptr},
      {99, "UNKNOWN", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(crash::CLSSignalNameLookup(c.signal), c.name) << c.signal;
    if (c.code_name) {
      EXPECT_STREQ(crash::CLSSignalCodeNameLookup(c.signal), c.code_name);
    } else {
      EXPECT_EQ(crash::CLSSignalCodeNameLookup(c.signal), nullptr) << c.signal;
    }
  }
  // Linux numbers: SIGBUS is 7, and 10 and 12 are the user signals.
  EXPECT_EQ(SIGBUS, 7);
}

TEST(SignalsNamesTest, EnumerationGivesTheListInOrder) {
  std::vector<std::pair<std::size_t, int>> seen;
  // The callback receives the position in the list and the signal number.
  crash::CLSSignalEnumerateHandledSignals([&](std::size_t position, int signal) { seen.emplace_back(position, signal); });
  const std::vector<std::pair<std::size_t, int>> expected = {{0, SIGABRT}, {1, SIGBUS},  {2, SIGFPE}, {3, SIGILL},
                                                             {4, SIGSEGV}, {5, SIGSYS}, {6, SIGTRAP}};
  EXPECT_EQ(seen, expected);
  crash::CLSSignalEnumerateHandledSignals({});  // an absent block does nothing
}

TEST_F(SignalsTest, InitializeInstallsOnTheContextStackAndSavesOnlyNonDefaultActions) {
  // Every handled signal starts at its default, then SIGSEGV gets a foreign handler and SIGSYS is
  // ignored, so all three kinds of saved slot are covered.
  for (int s : crash::kCLSSignals) set_handler(s, SIG_DFL);
  set_foreign(SIGSEGV);
  set_handler(SIGSYS, SIG_IGN);
  const stack_t before = current_stack();

  EXPECT_TRUE(crash::CLSSignalInitialize(&state_));
  for (int s : crash::kCLSSignals) {
    struct sigaction now{};
    sigaction(s, nullptr, &now);
    EXPECT_TRUE(signals_test_is_ours(s)) << s;
    EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK) << s;
    // Asynchronous signals wait while the handler records; the handled
    // signals and the suspension signal do not.
    for (int m : crash::kCLSSignals) EXPECT_FALSE(sigismember(&now.sa_mask, m)) << s << " masks " << m;
    EXPECT_FALSE(sigismember(&now.sa_mask, platform::kernel::suspend_signal())) << s;
    for (int m : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGRTMIN}) {
      EXPECT_TRUE(sigismember(&now.sa_mask, m)) << s << " lets through " << m;
    }
  }
  const stack_t installed = current_stack();
  EXPECT_EQ(installed.ss_sp, stack_.data());
  EXPECT_EQ(installed.ss_size, crash::kCLSStackBufferSize);
  EXPECT_TRUE(state_.stackSaved);
  // The stack that was in place before is saved so restoration can put it back.
  EXPECT_EQ(state_.originalStack.ss_sp, before.ss_sp);

  // Saved slots are indexed in the same order as kCLSSignals.
  for (std::size_t i = 0; i < crash::kCLSSignalCount; ++i) {
    const int s = crash::kCLSSignals[i];
    const struct sigaction& slot = state_.originalActions[i];
    if (s == SIGSEGV) {
      EXPECT_EQ(slot.sa_sigaction, &signals_test_foreign);
    } else if (s == SIGSYS) {
      EXPECT_EQ(slot.sa_handler, SIG_IGN);
    } else {
      EXPECT_EQ(slot.sa_handler, SIG_DFL) << s;  // empty slot
    }
  }

  // Removal without SIGABRT leaves it ours.
  EXPECT_TRUE(crash::CLSSignalSafeRemoveHandlers(false));
  EXPECT_TRUE(signals_test_is_ours(SIGABRT));
  for (int s : {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) {
    struct sigaction now{};
    sigaction(s, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << s;
  }
  // Passing true removes the SIGABRT handler as well.
  EXPECT_TRUE(crash::CLSSignalSafeRemoveHandlers(true));
  EXPECT_FALSE(signals_test_is_ours(SIGABRT));

  // Restoration puts back the foreign handler, SIG_IGN and the stack.
  EXPECT_TRUE(crash::CLSSignalSafeInstallPreexistingHandlers(&state_));
  struct sigaction segv{}, sys{}, abrt{};
  sigaction(SIGSEGV, nullptr, &segv);
  sigaction(SIGSYS, nullptr, &sys);
  sigaction(SIGABRT, nullptr, &abrt);
  EXPECT_EQ(segv.sa_sigaction, &signals_test_foreign);
  EXPECT_EQ(sys.sa_handler, SIG_IGN);
  EXPECT_EQ(abrt.sa_handler, SIG_DFL);
  EXPECT_EQ(current_stack().ss_sp, before.ss_sp);
}

// Actions are process-wide but alternate stacks belong to each thread, so restoring from another
// thread brings back every action and changes neither thread's stack.
TEST_F(SignalsTest, RestoringFromAnotherThreadLeavesStacksAloneButRestoresEveryAction) {
  set_foreign(SIGBUS);
  set_foreign(SIGTRAP);
  ASSERT_TRUE(crash::CLSSignalInitialize(&state_));
  stack_t other_before{}, other_after{};
  bool restored = false;
  std::thread([&] {
    sigaltstack(nullptr, &other_before);
    restored = crash::CLSSignalSafeInstallPreexistingHandlers(&state_);
    sigaltstack(nullptr, &other_after);
  }).join();
  EXPECT_TRUE(restored);
  EXPECT_EQ(other_after.ss_sp, other_before.ss_sp);       // not the saving thread: its own stack stays
  EXPECT_EQ(current_stack().ss_sp, stack_.data());        // and the saving thread's is untouched
  for (int s : {SIGBUS, SIGTRAP}) {
    struct sigaction now{};
    sigaction(s, nullptr, &now);
    EXPECT_EQ(now.sa_sigaction, &signals_test_foreign) << s;
  }
}

TEST_F(SignalsTest, RestoringWhileOnTheAlternateStackStillRestoresEveryAction) {
  set_foreign(SIGFPE);
  ASSERT_TRUE(crash::CLSSignalInitialize(&state_));
  // A handler on the alternate stack (SA_ONSTACK) restores from there, as the
  // crash handler does; replacing the stack in use would fail.
  static crash::CLSSignalReadContext* restore_state;
  static std::atomic<int> restore_result;
  static std::atomic<bool> restore_on_stack;
  restore_state = &state_;
  restore_result = -1;
  struct sigaction probe{};
  probe.sa_flags = SA_SIGINFO | SA_ONSTACK;
  probe.sa_sigaction = [](int, siginfo_t*, void*) {
    stack_t s{};
    sigaltstack(nullptr, &s);
    restore_on_stack = (s.ss_flags & SS_ONSTACK) != 0;
    restore_result = crash::CLSSignalSafeInstallPreexistingHandlers(restore_state) ? 1 : 0;
  };
  struct sigaction old_usr1{};
  sigaction(SIGUSR1, &probe, &old_usr1);
  // raise delivers the signal to this thread before it returns, so the results below are already
  // set.
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  EXPECT_TRUE(restore_on_stack.load());
  EXPECT_EQ(restore_result.load(), 1);
  struct sigaction fpe{};
  sigaction(SIGFPE, nullptr, &fpe);
  EXPECT_EQ(fpe.sa_sigaction, &signals_test_foreign);
  EXPECT_EQ(current_stack().ss_sp, stack_.data());  // left in place, not failed
}

TEST_F(SignalsTest, SecondInstallationKeepsTheHandlersFromBeforeTheFirst) {
  set_foreign(SIGSEGV);
  ASSERT_TRUE(crash::CLSSignalInitialize(&state_));
  // A second context reads the actions that are in place now, which are the first installation's
  // own handlers.
  crash::CLSSignalReadContext second{};
  second.path = state_.path;
  ASSERT_TRUE(crash::CLSSignalInitialize(&second));
  // Position 4 is SIGSEGV in the order checked by the enumeration test.
  const auto segv = static_cast<std::size_t>(4);
  ASSERT_EQ(crash::kCLSSignals[segv], SIGSEGV);
  // Saving our own handler would send a crash back into the handler, which
  // then ends the process with status 1 instead of the signal.
  EXPECT_EQ(second.originalActions[segv].sa_sigaction, &signals_test_foreign);
  EXPECT_TRUE(crash::CLSSignalSafeInstallPreexistingHandlers(&second));
  struct sigaction now{};
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_sigaction, &signals_test_foreign);
  // Restoring through the first context puts back the stack it saved.
  EXPECT_TRUE(crash::CLSSignalSafeInstallPreexistingHandlers(&state_));  // the first stack back
}

// Standard error of `fn`, through a temporary file.
std::string signals_test_stderr_of(const std::function<void()>& fn) {
  // Standard error is flushed before and after the redirection, so buffered text ends up on the
  // right side of the swap.
  const fs::path path = fs::temp_directory_path() / ("signals-stderr-" + std::to_string(::getpid()));
  std::fflush(stderr);
  // The original descriptor 2 is kept as a duplicate so it can be put back afterwards.
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text = platform::testing::read_file(path);
  fs::remove(path);
  return text;
}

TEST_F(SignalsTest, CheckWarnsOncePerForeignHandlerAndNotWithADebugger) {
  ASSERT_TRUE(crash::CLSSignalInitialize(&state_));
  // With every handled signal still ours, nothing is printed.
  EXPECT_EQ(signals_test_stderr_of([] { crash::CLSSignalCheckHandlers(); }), "");

  set_foreign(SIGILL);
  // A default action also counts as foreign and is reported with "(unknown)".
  set_handler(SIGTRAP, SIG_DFL);
  const std::string text = signals_test_stderr_of([] { crash::CLSSignalCheckHandlers(); });
  EXPECT_THAT(text, HasSubstr("[Divavozovid] The signal SIGILL has a non-Divavozovid handler ("));
  EXPECT_THAT(text, HasSubstr("[Divavozovid] The signal SIGTRAP has a non-Divavozovid handler (unknown).  "
                              "This will interfere with reporting.\n"));
  // Exactly one line per foreign handler: one for SIGILL and one for SIGTRAP.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  // The debugger flag in the read-only context turns the check off entirely.
  readonly_.debuggerAttached = 1;
  EXPECT_EQ(signals_test_stderr_of([] { crash::CLSSignalCheckHandlers(); }), "");
}

// Through CLSContextInitialize: the set-up block installs, the test reset
// puts the earlier handlers back; a debugger prevents installation.
class SignalsContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Resetting the context puts back the actions that were in place before initialization.
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }
  // Boots a temporary device with the given debugger flag and leaves a stale signal file, to see
  // whether set-up removes it.
  void start(bool debugger) {
    platform::os::BootOptions options;
    platform::os::DeviceProfile profile;
    profile.debugger_attached = debugger;
    options.profile = profile;
    ASSERT_TRUE(device_.boot(options));
    fs::create_directories(reports_);
    std::ofstream(reports_ / "signal.clsrecord") << "{\"old\":1}\n";
    config_.rootPath = root_.c_str();
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    // Handlers are checked only after initialization reports that it is done.
    ASSERT_TRUE(crash_test::wait_for_context_initialized());
  }
  platform::testing::TempDevice device_{"crash-signals"};
  fs::path reports_ = device_.root() / "report";
  std::string root_ = reports_.string();
  crash::CLSContextInitConfig config_;
};

TEST_F(SignalsContextTest, SetUpInstallsAndRemovesTheOldSignalFile) {
  struct sigaction before{};
  sigaction(SIGSEGV, nullptr, &before);
  start(false);
  for (int s : crash::kCLSSignals) EXPECT_TRUE(signals_test_is_ours(s)) << s;
  // Installation deletes the old signal file and records its path in the read-only context.
  EXPECT_FALSE(fs::exists(reports_ / "signal.clsrecord"));
  EXPECT_STREQ(crash::_clsContext.readonly->signal.path, (reports_ / "signal.clsrecord").c_str());
  // After the reset, SIGSEGV has the same handler it had before `start`.
  crash::CLSContextResetForTesting();
  struct sigaction after{};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
}

TEST_F(SignalsContextTest, ADebuggerLeavesTheHandlersAlone) {
  start(true);
  // With a debugger attached, nothing is installed and the old signal file stays.
  for (int s : crash::kCLSSignals) EXPECT_FALSE(signals_test_is_ours(s)) << s;
  EXPECT_TRUE(fs::exists(reports_ / "signal.clsrecord"));
}

}  // namespace
