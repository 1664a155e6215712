/*
 * Gives each kit host test a runtime scope, a harness made on demand, and an event list that the
 * recording kit classes append to. The constructor and the destructor both reset the host, and the
 * constructor clears the shared events, so no host state or event crosses tests. boot builds the
 * harness first and then registers the runtime classes, so a test calls it before touching the
 * host. The destructor resets the host while the harness still exists and only then drops the
 * harness.
 */
#pragma once
// The kit host tests' fixture: a runtime scope, a fresh host per test and
// recording kits.
// Test thread.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kits/host/divivi.h"
#include "kits/selectors.h"
#include "platform/runtime/runtime.h"
#include "testing/harness/harness.h"

namespace kits::test {

namespace rt = platform::rt;
namespace fnd = platform::foundation;

// What the recording kits were sent, in order.
inline std::vector<std::string>& host_events() {
  // One list serves the whole process; the fixture clears it for each test.
  static std::vector<std::string> events;
  return events;
}

class HostRecordingKit : public rt::Object {
 public:
  using rt::Object::Object;
};

// A FABKit class that records initializeIfNeeded and, when `silencer`,
// disableUninitializedKitMessaging.
inline rt::Class& define_recording_kit(const std::string& name, bool silencer = true) {
  rt::ClassBuilder<HostRecordingKit> builder(name, "NSObject");
  builder.protocols({sel::kFABKitProtocol})
      .class_method(sel::kitBundleIdentifier, [name](rt::Class&) { return "com.test." + name; })
      .class_method(sel::kitDisplayVersion, [](rt::Class&) { return std::string("2.0"); })
      .class_method(sel::initializeIfNeeded, [name](rt::Class&) { host_events().push_back("init " + name); });
  if (silencer) {
    builder.class_method(sel::disableUninitializedKitMessaging,
                         [name](rt::Class&) { host_events().push_back("silence " + name); });
  }
  return builder.define();
}

class KitsHostFixture : public ::testing::Test {
 protected:
  KitsHostFixture() {
    resetHostForTesting();
    host_events().clear();
  }
  ~KitsHostFixture() override {
    resetHostForTesting();
    harness_.reset();
  }

  ::testing::Harness& boot(::testing::HarnessOptions options = {}) {
    // emplace replaces any earlier harness, and class registration runs again on every boot.
    harness_.emplace(std::move(options));
    register_runtime_classes();
    return *harness_;
  }
  ::testing::Harness& harness() { return *harness_; }
  std::vector<std::string> log_lines() { return harness_->capture().log_lines(); }
  bool logged(const std::string& line) {
    // Whole lines are compared, not prefixes.
    for (const std::string& l : log_lines())
      if (l == line) return true;
    return false;
  }

  rt::Runtime::Scope scope_;
  std::optional<::testing::Harness> harness_;
};

}  // namespace kits::test
