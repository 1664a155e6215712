// The engine's stored state under SIGKILL, with the engine in a child process
// (engine_child.cpp) on a device folder of this test, uploading to this
// test's collector: a first open killed at any point of its writes, also the
// one after a data reset, is uploaded exactly once after a relaunch; and a
// back-off the collector asked for survives a kill 1.5 s after its answer.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/plist.h"
#include "testing/fakes/analytics_collector.h"
#include "testing/fakes/json.h"
#include "testing/fakes/tls_authority.h"
#include "testing/harness/appsim_process.h"
#include "tests/analytics/upload/batch_support.h"

namespace {

namespace fs = std::filesystem;
namespace fd = platform::foundation;
using namespace std::chrono_literals;

class AnalyticsEngineDurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "engine-durability-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    bundle_ = root_ / "App.app";
    fs::create_directories(bundle_);
    const fd::Dict info{{"CFBundleIdentifier", "org.example.intranet"},
                        {"CFBundleExecutable", "App"},
                        {"CFBundleShortVersionString", "1.0"},
                        {"CFBundleVersion", "1"}};
    ASSERT_TRUE(fd::plist::write_file_atomically(fd::Value(info), bundle_ / "Info.plist"));
    ASSERT_TRUE(authority_.write_root_pem(root_ / "ca.pem"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A new device folder whose collection host is this test's collector.
  fs::path freshDevice() {
    const fs::path device = root_ / ("device-" + std::to_string(++devices_));
    fs::create_directories(device);
    const nlohmann::json profile = {{"hosts", collector_.host_map()}, {"trust_anchors", {(root_ / "ca.pem").string()}}};
    std::ofstream(device / "device.json") << profile.dump(2);
    return device;
  }

  std::unique_ptr<testing::AppSimProcess> spawn(const fs::path& device, std::vector<std::string> arguments) {
    testing::AppSimOptions options;
    options.executable = ANALYTICS_ENGINE_CHILD;
    options.deadline = 150s;
    arguments.insert(arguments.begin(), {device.string(), bundle_.string()});
    return std::make_unique<testing::AppSimProcess>(std::move(arguments), options);
  }
  // Runs the child to its end; its exit code must be 0.
  void runChild(const fs::path& device, std::vector<std::string> arguments) {
    auto child = spawn(device, std::move(arguments));
    const auto result = child->wait();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
  }
  // Starts the child and kills it once it says it is held (or has advanced).
  void killWhenItSays(const fs::path& device, std::vector<std::string> arguments, const std::string& word) {
    auto child = spawn(device, std::move(arguments));
    const bool said = child->wait_for_line([&](const std::string& line) { return line.starts_with(word); }, 120s);
    child->kill();
    const auto result = child->wait();
    ASSERT_TRUE(said) << result.transcript();
  }

  // The events of every upload from `first` on.
  std::vector<analytics_test::DecodedEvent> uploadedSince(std::size_t first) const {
    const auto uploads = collector_.uploads();
    std::vector<testing::fakes::RecordedRequest> later;
    if (first < uploads.size()) later.assign(uploads.begin() + static_cast<std::ptrdiff_t>(first), uploads.end());
    return analytics_test::uploaded_events(later);
  }
  static std::vector<const analytics_test::DecodedEvent*> named(const std::vector<analytics_test::DecodedEvent>& events,
                                                                const std::string& name) {
    std::vector<const analytics_test::DecodedEvent*> found;
    for (const auto& event : events)
      if (event.name == name) found.push_back(&event);
    return found;
  }

  fs::path root_, bundle_;
  int devices_ = 0;
  testing::fakes::TlsAuthority authority_;
  testing::fakes::AnalyticsCollector collector_{{.authority = &authority_}};
};

// Held inside the first open's writes and killed: the relaunch reports it,
// once, as the first (no previous first open counted by the killed one).
TEST_F(AnalyticsEngineDurabilityTest, AFirstOpenKilledInItsWritesIsUploadedOnceAfterTheRelaunch) {
  struct Point {
    const char* code;
    const char* event;
  };
  // Before "_f" is written, with "_f" written, with "_e" written; none committed.
  for (const Point& point : {Point{"23051", "_f"}, Point{"23072", "_f"}, Point{"23072", "_e"}}) {
    SCOPED_TRACE(std::string(point.code) + " " + point.event);
    const fs::path device = freshDevice();
    const std::size_t before = collector_.upload_count();
    killWhenItSays(device, {"launch", "hold", point.code, point.event}, "held");
    runChild(device, {"drain"});
    const auto events = uploadedSince(before);
    const auto firstOpens = named(events, "_f");
    ASSERT_EQ(firstOpens.size(), 1u);
    EXPECT_EQ(firstOpens[0]->int_param("_pfo"), 0);
    EXPECT_EQ(named(events, "_e").size(), 1u);
  }
}

TEST_F(AnalyticsEngineDurabilityTest, AFirstOpenAfterAResetKilledInItsWritesIsUploadedOnceAfterTheRelaunch) {
  const fs::path device = freshDevice();
  const std::size_t before = collector_.upload_count();
  killWhenItSays(device, {"reset", "hold", "23072", "_f"}, "held");
  runChild(device, {"drain"});
  // The reset deleted the launch's own first open before it was uploaded.
  const auto events = uploadedSince(before);
  const auto firstOpens = named(events, "_f");
  ASSERT_EQ(firstOpens.size(), 1u);
  EXPECT_EQ(firstOpens[0]->int_param("_pfo"), 1);
}

// Fresh installs killed at a random monitor call of their first launch (any
// thread's, from the boot on): each relaunch uploads exactly one first open.
// Four installs at a time; their uploads are told apart by app instance ID.
TEST_F(AnalyticsEngineDurabilityTest, FreshInstallsKilledAtRandomPointsOfTheirFirstLaunchReportOneFirstOpenEach) {
  // How many monitor calls a whole first launch makes.
  long calls = 0;
  {
    auto whole = spawn(freshDevice(), {"launch"});
    const auto result = whole->wait();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    for (const auto& line : result.lines)
      if (line.starts_with("calls ")) calls = std::stol(line.substr(6));
    ASSERT_GT(calls, 10) << result.transcript();
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kInstalls = 20;
  constexpr int kAtOnce = 4;
  for (int batch = 0; batch < kInstalls / kAtOnce; ++batch) {
    std::vector<fs::path> devices;
    std::vector<std::unique_ptr<testing::AppSimProcess>> children;
    std::string points;
    for (int i = 0; i < kAtOnce; ++i) {
      const long at = std::uniform_int_distribution<long>(1, calls)(random);
      points += " " + std::to_string(at);
      devices.push_back(freshDevice());
      children.push_back(spawn(devices.back(), {"launch", "hold-at", std::to_string(at)}));
    }
    SCOPED_TRACE("batch " + std::to_string(batch) + ", killed at monitor calls" + points);
    for (auto& child : children) {
      // A launch that ends before that call is a whole first launch.
      const bool held = child->wait_for_line([](const std::string& line) { return line == "held"; }, 120s);
      if (held) child->kill();
      const auto result = child->wait();
      ASSERT_TRUE(held || result.exit_code == 0) << result.transcript();
    }
    children.clear();
    const std::size_t before = collector_.upload_count();
    for (const auto& device : devices) children.push_back(spawn(device, {"drain"}));
    for (auto& child : children) {
      const auto result = child->wait();
      ASSERT_EQ(result.exit_code, 0) << result.transcript();
    }
    std::map<std::string, int> firstOpens;  // by app instance ID
    const auto uploads = collector_.uploads();
    for (std::size_t i = before; i < uploads.size(); ++i) {
      const auto bundles = analytics_test::decode_batch(uploads[i].body);
      ASSERT_TRUE(bundles);
      for (const auto& bundle : *bundles) {
        int& count = firstOpens[bundle.app_instance_id()];
        for (const auto& event : bundle.events) count += event.name == "_f";
      }
    }
    // An install whose first open was lost uploads nothing at all.
    EXPECT_EQ(firstOpens.size(), static_cast<std::size_t>(kAtOnce)) << "installs that uploaded";
    for (const auto& [id, count] : firstOpens) EXPECT_EQ(count, 1) << id;
  }
}

// A 503 or 429 asks for a back-off; killed 1.5 s after that answer, the
// relaunch still waits out the back-off (12 h by default) instead of posting
// again after the retry interval.
TEST_F(AnalyticsEngineDurabilityTest, ABackOffSurvivesAKillOneAndAHalfSecondsAfterTheAnswer) {
  constexpr double kStart = 1600000000.0;
  constexpr double kBackOff = 43200.0;
  for (const int status : {503, 429}) {
    SCOPED_TRACE(status);
    const fs::path device = freshDevice();
    collector_.clear_scripted();
    collector_.answer("POST", "/a", testing::fakes::ScriptedAnswer{.status = status});
    double answeredAt = 0;
    {
      auto child = spawn(device, {"backoff", std::to_string(kStart)});
      std::string said;
      const bool advanced = child->wait_for_line(
          [&](const std::string& line) {
            if (!line.starts_with("advanced ")) return false;
            said = line;
            return true;
          },
          120s);
      child->kill();
      const auto result = child->wait();
      ASSERT_TRUE(advanced) << result.transcript();
      answeredAt = std::stod(said.substr(9));
    }
    ASSERT_GE(answeredAt, kStart);

    // Relaunched a minute later.
    auto relaunch = spawn(device, {"schedule", std::to_string(answeredAt + 60)});
    const auto result = relaunch->wait();
    ASSERT_EQ(result.exit_code, 0) << result.transcript();
    const auto line = std::find_if(result.lines.begin(), result.lines.end(),
                                   [](const std::string& l) { return l.starts_with("schedule "); });
    ASSERT_NE(line, result.lines.end()) << result.transcript();
    double backoff = 0, failed = 0, alarm = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "schedule %lf %lf %lf", &backoff, &failed, &alarm), 3) << *line;
    EXPECT_NEAR(backoff, answeredAt, 0.01);
    EXPECT_NEAR(failed, answeredAt, 0.01);
    EXPECT_NEAR(alarm, answeredAt + kBackOff, 1.0);
  }
  collector_.clear_scripted();
}

}  // namespace
