// The main-thread checker, the repeated-completion log line, the shared
// application slot, next-turn scheduling and the test reset.
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/console.h"
#include "platform/os/system.h"
#include "platform/ui/internal.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/once.h"
#include "platform/ui/application.h"

namespace platform::ui {

namespace {
// Atomic because check_main_thread can run on any thread while a test flips the switch.
std::atomic<bool> g_fatal{false};
}

void check_main_thread(const char* function) {
  // Before the OS is booted every thread passes; after that, only the main thread does.
  if (!os::booted() || dispatch::is_main_thread()) return;
  foundation::console::log_line(std::string("[platform] UI API called off the main thread: ") + function);
  // Aborts only after the line is logged, so the offending function name is recorded first.
  if (g_fatal.load()) std::abort();
}

void set_main_thread_check_fatal_for_testing(bool fatal) { g_fatal = fatal; }

namespace detail {

void log_repeated_completion(const std::string& what) {
  foundation::console::log_line("[platform] completion called more than once, ignored: " + what);
}

platform::GuardedSlot<State>& state() {
  static platform::GuardedSlot<State> slot;
  return slot;
}

void set_shared_application(std::shared_ptr<Application> app) {
  // Swapping leaves the previous application in the parameter, so it is destroyed when this
  // function returns, after update has finished.
  state().update([&app](State& s) { s.application.swap(app); });
}

void next_turn(std::function<void()> fn) {
  // An empty function is not queued at all.
  if (fn) dispatch::Queue::main().async(std::move(fn));
}

}  // namespace detail

void reset_for_testing() {
  // The state is taken out whole; the old application is released last, after the other resets.
  std::shared_ptr<Application> app = detail::state().exchange({}).application;
  g_fatal = false;
  Device::current().orientation_ = 1;
  app.reset();
}

}  // namespace platform::ui
