/*
 * Builds the simulated world each feature test runs in. start installs a manual clock, a TLS
 * authority and the push fake, then writes Info.plist keys and a device profile (fake host map
 * plus root CA) into a temporary device. It boots the simulator, optionally launches the test app
 * image, and initialises the push client with kAppId. Tests then move time with advance, drain the
 * main run loop with runMain, runUntil or settle, and read what the fake received through count
 * and body. start must run before the other helpers, since they dereference fake_, clock_ and
 * capture_.
 */
#pragma once
// Fixture of the facade feature tests: a device with chosen Info.plist keys
// and profile, the push fake over loopback TLS, a manual clock, and an app
// launched on this thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "platform/dispatch/dispatch.h"
#include "platform/foundation/value.h"
#include "platform/net/session.h"
#include "platform/runtime/runtime.h"
#include "platform/sim/app_image.h"
#include "platform/sim/device.h"
#include "platform/sim/sim.h"
#include "platform/testing/capture.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"
#include "platform/ui/view_controller.h"
#include "push/client/log.h"
#include "push/delivery/bootstrap.h"
#include "push/reraviror.h"
#include "push/startup/wiring.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/states.h"
#include "tests/push/support.h"
#include "testing/fakes/json.h"
#include "testing/fakes/push_service.h"
#include "testing/fakes/tls_authority.h"

namespace push_test {

namespace foundation = platform::foundation;
namespace ui = platform::ui;
namespace rt = platform::rt;
using nlohmann::json;

// The app id passed to initAppId. Every request body the tests compare expects it as app_id.
inline const std::string kAppId = "1b6a4e2c-5f0d-4c8e-9a3b-7d2f1e0c9b8a";

// Minimal app delegate. featureImage binds did_finish to the did-finish-launching selector, and it
// returns true.
class FeatureDelegate : public ui::Responder {
 public:
  explicit FeatureDelegate(rt::Class& cls) : ui::Responder(cls) {}
  bool did_finish(rt::Id, foundation::Dict) { return true; }
};

// Describes the simulated app: the optional push load hook, the delegate class registered under
// the name delegate_class gives, and a "Main" storyboard matching the UIMainStoryboardFile key
// that start sets.
inline platform::sim::AppImage featureImage(bool injection) {
  platform::sim::AppImage image;
  if (injection) image.load_hooks.push_back(push::kReravirorLoadHook);
  image.delegate_class = "PushFeatureTestDelegate";
  image.register_classes = [] {
    rt::ClassBuilder<FeatureDelegate>("PushFeatureTestDelegate", "UIResponder")
        .method(ui::sel::did_finish_launching, &FeatureDelegate::did_finish)
        .define();
  };
  // The initial scene of "Main" is a plain view controller with no scenes of its own.
  image.define_storyboards = [] {
    ui::Storyboard::define("Main", {.initial = [](ui::Storyboard&) { return std::make_shared<ui::ViewController>(); },
                                    .scenes = {}});
  };
  return image;
}

struct FeatureOptions {
  foundation::Dict info{};
  json profile = json::object();
  bool launch = true;
  // Off by default, so the image carries no push load hook unless a test asks for it.
  bool injection = false;  // the push client's load hook in the image
};

class FeatureTest : public ::testing::Test {
 protected:
  void start(FeatureOptions options = {}) {
    // The clock is installed first, so timers created later run on manual time.
    clock_ = platform::testing::ManualClock::install();
    authority_ = std::make_unique<testing::fakes::TlsAuthority>();
    fake_ = std::make_unique<testing::fakes::PushService>(testing::fakes::ServiceOptions{.authority = authority_.get()});
    // UIMainStoryboardFile goes in first; options.info keys are then set over it and can replace
    // it.
    foundation::Dict info{{"UIMainStoryboardFile", "Main"}};
    for (const auto& [key, value] : options.info) info.set(key, value);
    device_.emplace("push-features", info);
    const auto ca = device_->device() / "ca.pem";
    // A failed ASSERT returns from start early, leaving the later members unset.
    ASSERT_TRUE(authority_->write_root_pem(ca));
    json profile = {{"hosts", fake_->host_map()}, {"trust_anchors", {ca.string()}}};
    // JSON Merge Patch: option keys override the hosts and trust_anchors defaults, nested objects
    // merge, arrays replace whole, and null values delete keys.
    profile.merge_patch(options.profile);
    std::ofstream(device_->device() / "device.json") << profile.dump(2) << "\n";
    auto booted = platform::sim::boot(device_->device(), device_->bundle());
    ASSERT_TRUE(booted) << booted.error().description();
    // Marks that TearDown must undo the boot.
    booted_ = true;
    capture_ = std::make_unique<platform::testing::CaptureSinks>();
    // Verbose logging lets logged() see informational lines.
    push::setLogThresholds(push::kLogVerbose, push::kLogNone);
    mainThread_ = std::this_thread::get_id();
    if (options.launch) {
      platform::sim::set_app(featureImage(options.injection));
      ASSERT_TRUE(platform::sim::device().launch());
      app_ = ui::Application::shared();
      ASSERT_NE(app_, nullptr);
    }
    // Runs even when no app was launched.
    ASSERT_TRUE(push::RerAviror::initAppId(kAppId, std::nullopt));
    // As start-up does: registration reaches location and the analytics bridge.
    push::installRegistrationSources();
  }

  // Called mid-test as well as by gtest, so it must tolerate two calls. booted_ keeps the
  // simulator resets to once per boot, and the reset of already empty pointers does nothing.
  void TearDown() override {
    resetFeatures();
    push::RerAviror::clearStatics();
    push::RerAviror::setRequiresUserPrivacyConsent(false);
    push::setLogThresholds(push::kLogWarn, push::kLogNone);
    if (booted_) {
      capture_.reset();
      platform::sim::reset_for_testing();
      platform::net::reset_for_testing();
      platform::testing::reset();
      booted_ = false;
    }
    fake_.reset();
    device_.reset();
  }

  testing::fakes::PushService& fake() { return *fake_; }
  void setPlayer(std::optional<std::string> id) { push::RerAviror::currentSubscriptionState()->setUserId(std::move(id)); }
  void runMain() { platform::dispatch::RunLoop::main().run_pending(); }
  // Moves the clock and runs what fell due on the main loop.
  void advance(double seconds) {
    clock_->advance(platform::dispatch::Duration(seconds));
    runMain();
  }
  // Runs the main loop until `pred` holds (real time, 30 s at most: a hang detector).
  bool runUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // When nothing ran, it sleeps 1 ms instead of spinning while network answers are still on
      // their way.
      if (platform::dispatch::RunLoop::main().run_pending() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Lets answers in flight arrive and run, for checks that nothing more happened.
  void settle() {
    // Always takes the full 300 ms of real time, whether or not anything arrives.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
      platform::dispatch::RunLoop::main().run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::size_t count(std::string_view method, const std::string& path) {
    // Paths are relative to /api/v1/, so "players/p1" counts /api/v1/players/p1.
    return fake().count(method, "/api/v1/" + path);
  }
  json body(std::string_view method, const std::string& path, std::size_t index = 0) {
    auto requests = fake().requests(method, "/api/v1/" + path);
    // An index past the end gives null JSON, so a missing request makes a comparison fail instead
    // of throwing.
    if (index >= requests.size()) return json();
    return requests[index].json_body();
  }
  std::vector<std::string> logLines() const { return capture_->log_lines(); }
  // Substring match over every captured log line.
  bool logged(std::string_view line) const {
    for (const auto& l : logLines())
      if (l.find(line) != std::string::npos) return true;
    return false;
  }
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::unique_ptr<testing::fakes::TlsAuthority> authority_;
  std::unique_ptr<testing::fakes::PushService> fake_;
  std::optional<platform::testing::TempDevice> device_;
  std::unique_ptr<platform::testing::CaptureSinks> capture_;
  ui::Application* app_ = nullptr;
  std::thread::id mainThread_;
  bool booted_ = false;
};

}  // namespace push_test
