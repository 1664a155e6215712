/*
 * Helpers the shell's tests share around a testing::Harness: they write files into the harness's
 * bundle directory, split captured standard output into lines, install recording push calls, and
 * reach the launched app's window through the shared application's delegate. A test writes its
 * config, calls record_push_calls and then boot_app, and only after that uses delegate, root,
 * navigation and top_screen. Those accessors cast live objects and return null when the window or
 * the expected controller type is absent. The PushRecord a test holds is shared with the installed
 * lambdas, so it stays alive and keeps receiving their data while push_calls() refers to them.
 */
#pragma once
// Shared parts of the shell's tests: the harness with the app's bundle
// files, the launch, the console lines, the screens on the window.
// Test thread, which is the device's main thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/config.h"
#include "app/image.h"
#include "app/push_calls.h"
#include "app/view_controller.h"
#include "platform/testing/files.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"
#include "testing/harness/harness.h"

namespace app::test {

// Config text that tests write to Config.json when they need a configured base address; every
// value is a JSON string, the flag included.
inline const std::string kConfig =
    R"({"base_url": "https://intranet.example.org", "push_notifications_enabled": "true", )"
    R"("base_url_home_host": "intranet.example.org"})";

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // Parent directories are made first so that a fresh bundle directory can take the file.
  // ASSERT_TRUE needs a void function, and a failure ends only this helper, not the calling test.
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(platform::testing::write_file(path, text)) << path;
}

inline void write_config(testing::Harness& h, const std::string& text) {
  write_file(h.bundle_directory() / "Config.json", text);
}

// Standard output split into lines.
inline std::vector<std::string> out_lines(testing::Harness& h) {
  std::vector<std::string> lines;
  // The capture is read afresh on each call, so every line printed since the last clear is
  // included, and a last line without a newline still counts.
  std::istringstream in(h.capture().out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool has_line(testing::Harness& h, const std::string& line) {
  // Whole-line, exact match: a line that only contains the text does not count.
  for (const auto& l : out_lines(h))
    if (l == line) return true;
  return false;
}

// Push calls that only record, so a launch needs no push service.
struct PushRecord {
  // Entries in call order, such as "init <appId>", "in-focus 2" and "prompt".
  std::vector<std::string> calls;
  // Returned by subscriptionUserId at call time; tests set or reset it to decide whether a
  // registration has a player id.
  std::optional<std::string> user_id;
  // Kept so that a test can answer the permission prompt itself after boot.
  std::function<void(bool)> prompt_response;
  push::OSHandleNotificationReceivedBlock received;
  push::OSHandleNotificationActionBlock opened;
  platform::foundation::Dict settings;
};

inline std::shared_ptr<PushRecord> record_push_calls(std::vector<std::string>* shared_log = nullptr) {
  auto record = std::make_shared<PushRecord>();
  // Each entry goes to this record and, when a shared log is given, to that log too, so push steps
  // can be ordered against other recorders' entries.
  auto log = [record, shared_log](std::string entry) {
    record->calls.push_back(entry);
    if (shared_log) shared_log->push_back(std::move(entry));
  };
  PushCalls calls;
  // Launch options are ignored; the received and opened blocks and the settings are kept so that
  // tests can call or compare them later.
  calls.initWithLaunchOptions = [record, log](std::optional<platform::foundation::Dict>, std::string appId,
                                              push::OSHandleNotificationReceivedBlock received,
                                              push::OSHandleNotificationActionBlock opened,
                                              platform::foundation::Dict settings) {
    record->received = std::move(received);
    record->opened = std::move(opened);
    record->settings = std::move(settings);
    log("init " + appId);
  };
  calls.setInFocusDisplayType = [log](std::int64_t type) { log("in-focus " + std::to_string(type)); };
  calls.promptForPushNotificationsWithUserResponse = [record, log](std::function<void(bool)> response) {
    record->prompt_response = std::move(response);
    log("prompt");
  };
  // Reads user_id on every call, so a test can change the record after boot without reinstalling
  // the calls.
  calls.subscriptionUserId = [record] { return record->user_id; };
  // Replaces the global push calls; every test shown installs them before boot_app, so the launch
  // uses these.
  push_calls() = calls;
  return record;
}

inline AppDelegate& delegate() {
  // A reference dynamic_cast throws std::bad_cast if the shared application's delegate is not an
  // AppDelegate.
  return dynamic_cast<AppDelegate&>(*platform::ui::Application::shared()->delegate());
}

inline platform::ui::ViewController* root() {
  // Null before the delegate has a window.
  auto* window = delegate().window.get();
  return window ? window->root_view_controller() : nullptr;
}

inline platform::ui::NavigationController* navigation() {
  return dynamic_cast<platform::ui::NavigationController*>(root());
}

// The screen on top: the navigation controller's top, or the root itself.
inline ViewController* top_screen() {
  // Null when the top or the root is not the app's ViewController.
  if (auto* nav = navigation()) return dynamic_cast<ViewController*>(nav->top());
  return dynamic_cast<ViewController*>(root());
}

}  // namespace app::test
