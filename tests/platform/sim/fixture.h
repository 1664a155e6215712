/*
 * Provides the SimTest fixture, which boots a simulated device on the test thread and captures
 * what it reports. SetUp clears the shared event list and the test delegate's statics, then
 * creates a temporary device whose second argument sets UIMainStoryboardFile to Main, the
 * storyboard that start defines. start installs a manual clock, opens a runtime scope, boots the
 * device and installs a line sink that stores every simulator line under a mutex. It then hands
 * the simulator an app image naming TestAppDelegate. stop drains dispatch, resets the sim, ui and
 * notify layers, then closes the scope, and it does nothing once the scope is closed, so a test
 * may stop and TearDown stop again.
 */
#pragma once
// A temporary device booted through sim::boot on the test thread, in a fresh
// runtime registry, with a manual clock, a test app delegate and a capture of
// the simulator's lines.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/notify/center.h"
#include "platform/runtime/runtime.h"
#include "platform/sim/app_image.h"
#include "platform/sim/device.h"
#include "platform/sim/output.h"
#include "platform/sim/scenario.h"
#include "platform/sim/screen.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"

namespace platform::sim::test {

using foundation::Dict;
using foundation::Value;

// A function-local static, so the same vector lives across every test in the process; SetUp clears
// it, and each TestAppDelegate method appends one entry in call order, so tests compare delegate
// call order directly.
inline std::vector<std::string>& events() {
  static std::vector<std::string> e;
  return e;
}

// The app delegate the tests launch: records every message it gets.
class TestAppDelegate : public ui::Responder {
 public:
  explicit TestAppDelegate(rt::Class& cls) : ui::Responder(cls) {}
  // Static so a test can read what the last launch delivered and set the fetch count before
  // launching; SetUp puts all three back to empty or one, since they outlive each test.
  static inline Dict launch_options;
  static inline std::vector<foundation::Bytes> tokens;
  // How many times remote_fetch calls its completion per message; above one the app's handler sees
  // repeated completions, and zero means it never completes.
  static inline int fetch_calls_per_message = 1;

  // Keeps the launch options for the test to inspect and returns true so the launch is accepted.
  bool did_finish(rt::Id, Dict options) {
    events().push_back("did-finish");
    launch_options = options;
    return true;
  }
  void did_become_active(rt::Id) { events().push_back("did-become-active"); }
  void will_resign_active(rt::Id) { events().push_back("will-resign-active"); }
  void did_enter_background(rt::Id) { events().push_back("did-enter-background"); }
  void will_enter_foreground(rt::Id) { events().push_back("will-enter-foreground"); }
  void will_terminate(rt::Id) { events().push_back("will-terminate"); }
  // Records the token's byte count, so a two-byte token such as device-token 0a0b appears as
  // "token 2", and keeps the bytes in tokens.
  void token(rt::Id, foundation::Bytes bytes) {
    events().push_back("token " + std::to_string(bytes.size()));
    tokens.push_back(bytes);
  }
  void token_failed(rt::Id, foundation::Error error) { events().push_back("token-error " + std::to_string(error.code)); }
  void remote_fetch(rt::Id, Dict payload, std::function<void(ui::BackgroundFetchResult)> done) {
    events().push_back("remote-fetch " + foundation::describe(payload.get("id")));
    for (int i = 0; i < fetch_calls_per_message; ++i) done(ui::BackgroundFetchResult::new_data);
  }
  void action(rt::Id, std::string id, Dict payload, std::function<void()> done) {
    events().push_back("action " + id + " " + foundation::describe(payload.get("id")));
    done();
  }
  // The record shows "-" when the activity carries no webpage URL; done is called twice, so
  // whatever handed over the block sees a repeated completion, and true claims the activity.
  bool continue_activity(rt::Id, std::shared_ptr<ui::UserActivity> activity, std::function<void(foundation::Array)> done) {
    events().push_back("continue " + activity->activity_type + " " +
                       (activity->webpage_url ? activity->webpage_url->absolute_string() : "-"));
    done({});
    done({});
    return true;
  }
  // Completes twice as well, like continue_activity.
  void session_events(rt::Id, std::string id, std::function<void()> done) {
    events().push_back("session-events " + id);
    done();
    done();
  }
};

// Registers TestAppDelegate as a UIResponder subclass, binding each ui selector to its member;
// start runs it through the app image's register_classes hook, inside the fresh registry that
// start opens.
inline void define_test_delegate() {
  rt::ClassBuilder<TestAppDelegate>("TestAppDelegate", "UIResponder")
      .method(ui::sel::did_finish_launching, &TestAppDelegate::did_finish)
      .method(ui::sel::did_become_active, &TestAppDelegate::did_become_active)
      .method(ui::sel::will_resign_active, &TestAppDelegate::will_resign_active)
      .method(ui::sel::did_enter_background, &TestAppDelegate::did_enter_background)
      .method(ui::sel::will_enter_foreground, &TestAppDelegate::will_enter_foreground)
      .method(ui::sel::will_terminate, &TestAppDelegate::will_terminate)
      .method(ui::sel::did_register_for_remote_notifications, &TestAppDelegate::token)
      .method(ui::sel::did_fail_to_register_for_remote_notifications, &TestAppDelegate::token_failed)
      .method(ui::sel::did_receive_remote_notification_fetch, &TestAppDelegate::remote_fetch)
      .method(ui::sel::handle_action_for_remote_notification, &TestAppDelegate::action)
      .method(ui::sel::continue_user_activity, &TestAppDelegate::continue_activity)
      .method(ui::sel::handle_events_for_background_session, &TestAppDelegate::session_events)
      .define();
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events().clear();
    TestAppDelegate::launch_options = {};
    TestAppDelegate::tokens.clear();
    TestAppDelegate::fetch_calls_per_message = 1;
    temp_.emplace("sim-test", Dict{{"UIMainStoryboardFile", "Main"}});
  }

  // stop runs before temp_ is reset, so the simulator is reset while the temporary device's
  // directories still exist.
  void TearDown() override {
    stop();
    temp_.reset();
  }

  // Clock, fresh registry, sim::boot, the test delegate and storyboard, the line capture.
  void start(std::optional<os::DeviceProfile> profile = std::nullopt) {
    // Installed before boot, and kept in clock_ so player tests can advance time by hand.
    clock_ = platform::testing::ManualClock::install();
    // The fresh runtime registry for this boot; its being engaged is what makes stop do anything.
    scope_.emplace();
    os::BootOptions options;
    options.profile = std::move(profile);
    auto booted = sim::boot(temp_->device(), temp_->bundle(), std::move(options));
    // An ASSERT in a void helper only returns from start, so the calling test carries on after a
    // failed boot unless it checks for fatal failures.
    ASSERT_TRUE(booted.has_value()) << booted.error().description();
    // Lines can arrive from other threads, so each append takes lines_mutex_; each is stored as
    // tag name, "| ", then text, e.g. "step| launch".
    set_line_sink([this](Tag tag, std::string_view text) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(std::string(tag_name(tag)) + "| " + std::string(text));
    });
    AppImage image;
    image.delegate_class = "TestAppDelegate";
    image.register_classes = [] { define_test_delegate(); };
    // Main opens on a navigation controller whose root view controller is titled Home, which
    // screen patterns such as UIViewController*Home look for.
    image.define_storyboards = [] {
      ui::Storyboard::define("Main", {.initial = [](ui::Storyboard&) {
                                        auto root = std::make_shared<ui::ViewController>();
                                        root->title = "Home";
                                        return std::make_shared<ui::NavigationController>(root);
                                      },
                                      .scenes = {}});
    };
    set_app(std::move(image));
  }

  void stop() {
    if (!scope_) return;
    // Queued work finishes before the layers are reset, so no block runs against reset state.
    dispatch::wait_until_idle();
    sim::reset_for_testing();
    ui::reset_for_testing();
    notify::reset_for_testing();
    scope_.reset();
    platform::testing::reset();
  }

  // Runs what is due on the main run loop.
  void pump() {
    // Five rounds let blocks that queue further work still run within one pump; work chained
    // deeper than that waits for the next pump.
    for (int i = 0; i < 5; ++i) {
      dispatch::wait_until_idle();
      dispatch::RunLoop::main().run_pending();
    }
  }

  // Returns a copy taken under the lock, so callers can iterate while new lines keep arriving.
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  // Counts lines containing needle anywhere, not whole-line matches.
  int count_lines(std::string_view needle) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string all_lines() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

  std::optional<platform::testing::TempDevice> temp_;
  std::shared_ptr<platform::testing::ManualClock> clock_;
  // Engaged only between start and stop.
  std::optional<rt::Runtime::Scope> scope_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace platform::sim::test
