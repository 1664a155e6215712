// The answers kit in the running app, in-process: a test crash kit
// "Divavozovid" starts Zideved as the crash reporter does, and the launch,
// a move to the background and back reach the kit services as gzipped
// packages, each headed by the run metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/image.h"
#include "kits/answers/zideved.h"
#include "kits/host/divivi.h"
#include "kits/selectors.h"
#include "platform/foundation/json.h"
#include "platform/runtime/runtime.h"
#include "testing/fakes/multipart.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
namespace rt = platform::rt;

class AnswersAppCrashKit : public rt::Object {
 public:
  using rt::Object::Object;
};

// A crash kit whose start starts Zideved with a beta token.
void answers_app_define_crash_kit() {
  rt::ClassBuilder<AnswersAppCrashKit>("Divavozovid", "NSObject")
      .protocols({sel::kFABKitProtocol})
      .class_method(sel::kitBundleIdentifier, [](rt::Class&) { return std::string("com.test.crash"); })
      .class_method(sel::kitDisplayVersion, [](rt::Class&) { return std::string("3.0"); })
      .class_method(sel::initializeIfNeeded, [](rt::Class&) {
        if (rt::Class* answers = rt::Runtime::shared().find("Zideved")) {
          rt::send(*answers, sel::zidevedStartWithBetaToken, std::optional<std::string>("2:beta-7"));
        }
      })
      .define();
}

struct AnswersAppLine {
  std::string name;
  fd::Dict payload;
};

std::vector<AnswersAppLine> answers_app_lines(const std::string& log) {
  std::vector<AnswersAppLine> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    const auto third = line.find('\t', second + 1);
    auto json = fd::json::parse(line.substr(third + 1));
    out.push_back({line.substr(first + 1, second - first - 1), json && json->dict() ? *json->dict() : fd::Dict{}});
  }
  return out;
}

// The kit host's start and the answers kit are process-wide: each test
// starts and ends without them.
class AnswersApp : public ::testing::Test {
 protected:
  AnswersApp() { resetHostForTesting(); }
  ~AnswersApp() override {
    resetAnswersForTesting();
    resetHostForTesting();
  }
};

TEST_F(AnswersApp, BackgroundAndForegroundReachTheEventsRouteAsPackagesHeadedByTheMetadata) {
  ::testing::Harness h({.fakes = {::testing::Fake::kits}, .profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}});
  answers_app_define_crash_kit();
  h.boot_app(app::image());
  auto& kits = h.kits();
  // The event names of each package in arrival order, each package checked
  // for its one part and its metadata line.
  auto packages = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& parts : kits.event_parts()) {
      EXPECT_EQ(parts.size(), 1u);
      if (parts.size() != 1) continue;
      EXPECT_EQ(parts[0].content_type, "application/vnd.divavozovid.ios.events");
      auto log = ::testing::fakes::gunzip(parts[0].content);
      EXPECT_TRUE(log);
      const auto lines = answers_app_lines(log.value_or(""));
      EXPECT_GE(lines.size(), 2u);
      if (lines.empty()) continue;
      EXPECT_EQ(lines[0].name, "metadata");
      EXPECT_EQ(lines[0].payload.get("api_key"), fd::Value(std::string(::testing::kHarnessKitAPIKey)));
      EXPECT_EQ(lines[0].payload.get("beta_tester_token"), fd::Value("beta-7"));
      std::vector<std::string> names;
      for (std::size_t i = 1; i < lines.size(); ++i) names.push_back(lines[i].name);
      out.push_back(names);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // The launch: "app_installed" alone, then "app_launched" up to the
  // activation; both wait for the settings, so they may arrive in either order.
  ASSERT_TRUE(h.run_until([&] { return kits.event_parts().size() >= 2; }));
  auto launch = packages();
  std::sort(launch.begin(), launch.end());
  EXPECT_EQ(launch, (std::vector<Names>{{"app_installed"}, {"app_launched", "app_became_active"}}));
  ASSERT_TRUE(h.device().background());
  ASSERT_TRUE(h.run_until([&] { return kits.event_parts().size() >= 3; }));
  ASSERT_TRUE(h.device().foreground());
  ASSERT_TRUE(h.run_until([&] { return kits.event_parts().size() >= 4; }));
  const auto all = packages();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], (Names{"app_became_inactive"}));
  EXPECT_EQ(all[3], (Names{"app_entered_background", "app_entered_foreground", "app_became_active"}));
  const auto uploads = kits.event_uploads();
  ASSERT_EQ(uploads.size(), 4u);
  bool keyed = false;
  for (const auto& [name, value] : uploads[0].headers) {
    if (name == "X-DIVAVOZOVID-API-KEY") keyed = value == ::testing::kHarnessKitAPIKey;
  }
  EXPECT_TRUE(keyed);
  resetAnswersForTesting();  // drained while the device is up
}

}  // namespace
}  // namespace kits::test
