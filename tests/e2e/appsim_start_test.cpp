// appsim's start as a child process: every run refused before it starts ends
// with exactly one done line, last, its reason on one line (also a reason
// spread over several lines, and demo's refusals), in text and JSON; a script
// given through a pipe is refused saying why; a SIGINT at any moment of the
// start either ends appsim before it printed or made anything or leaves its
// done line last.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/files.h"
#include "testing/fakes/json.h"
#include "testing/harness/appsim_process.h"

namespace testing::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Result = AppSimProcess::Result;
using namespace std::chrono_literals;

// The tag and text of each output line, text or JSON.
std::vector<std::pair<std::string, std::string>> start_lines(const Result& r, bool as_json) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : r.lines) {
    if (as_json) {
      const json object = json::parse(line, nullptr, false);
      out.emplace_back(object.is_object() ? object.value("tag", "?") : "?",
                       object.is_object() ? object.value("text", "") : line);
    } else {
      const AppSimLine parsed = AppSimLine::parse(line);
      out.emplace_back(parsed.tag, parsed.text);
    }
  }
  return out;
}

class AppSimStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "appsim-start-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path file(const std::string& name, const std::string& text) {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(platform::testing::write_file(path, text)) << path;
    return path;
  }

  fs::path root_;
};

// Refusals whose reason is one line and those whose reason is an error's
// description over several (a corrupt device.json, read for the services'
// profile or at boot; a bundle without identifier), and demo's refusals:
// exactly one done line, the last, "not run: " and the reason on one line;
// the reason on standard error too, without the usage.
TEST_F(AppSimStartTest, EveryRefusedRunEndsWithExactlyOneDoneLine) {
  const std::string launch = file("launch.txt", "launch\nterminate\n").string();
  const std::string bundle = AppSimProcess::built_bundle().string();
  // Each device twice: the text and the JSON run play at once, and a device
  // takes one run at a time.
  const std::vector<std::string> devices{"corrupt", "corrupt-boot", "used"};
  for (const std::string suffix : {"", "-json"}) {
    file("corrupt" + suffix + "/device.json", "{ \"system_version\": ");
    file("corrupt-boot" + suffix + "/device.json", "{ \"system_version\": ");
    file("used" + suffix + "/device.json", "{}");
  }
  // A bundle whose Info.plist names no identifier.
  const fs::path nameless = root_ / "Nameless.app";
  fs::copy(bundle, nameless, fs::copy_options::recursive);
  file("Nameless.app/Info.plist",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       "<key>CFBundleExecutable</key><string>App</string></dict></plist>\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"corrupt device.json, services",
       {"run", "--fakes", "--device", (root_ / "corrupt").string(), "--bundle", bundle, launch},
       3,
       "device.json: "},
      {"corrupt device.json, boot",
       {"run", "--platform-demo", "--device", (root_ / "corrupt-boot").string(), "--bundle", bundle, launch},
       3,
       "boot failed: "},
      {"bundle without identifier",
       {"run", "--platform-demo", "--bundle", nameless.string(), launch},
       3,
       "boot failed: "},
      {"demo --profile ios9", {"demo", "--profile", "ios9"}, 2, "demo plays the default profile's timeline"},
      {"demo --reinstall", {"demo", "--reinstall"}, 2, "nothing to reinstall"},
      {"demo --reinstall --device",
       {"demo", "--reinstall", "--device", (root_ / "new").string()},
       2,
       "nothing to reinstall"},
      {"demo --device USED", {"demo", "--device", (root_ / "used").string()}, 2, "demo plays on a new device"},
  };
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  for (const Case& c : cases) {
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (as_json) {
        args.insert(args.begin() + 1, "--json");
        for (std::string& arg : args)
          for (const std::string& device : devices)
            if (arg == (root_ / device).string()) arg += "-json";
      }
      AppSimOptions o;
      o.deadline = 120s;
      runs.push_back(std::make_unique<AppSimProcess>(args, o));
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i / 2];
    const bool as_json = i % 2 == 1;
    SCOPED_TRACE(c.name + (as_json ? " --json" : ""));
    const Result r = runs[i]->wait();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.transcript();
    EXPECT_NE(r.error_output.find(c.reason), std::string::npos) << r.transcript();
    EXPECT_EQ(r.error_output.find("usage: appsim"), std::string::npos) << r.transcript();
    const auto lines = start_lines(r, as_json);
    ASSERT_FALSE(lines.empty()) << r.transcript();
    int done = 0;
    for (const auto& [tag, text] : lines) done += tag == "done";
    EXPECT_EQ(done, 1) << r.transcript();
    EXPECT_EQ(lines.back().first, "done") << r.transcript();
    EXPECT_EQ(lines.back().second.rfind("not run: ", 0), 0u) << r.transcript();
    EXPECT_NE(lines.back().second.find(c.reason), std::string::npos) << r.transcript();
    EXPECT_EQ(lines.back().second.find('\n'), std::string::npos) << r.transcript();
    // The error's details are on the same line.
    if (c.exit_code == 3) {
      EXPECT_NE(lines.back().second.find("UserInfo={ "), std::string::npos) << r.transcript();
    }
    EXPECT_FALSE(fs::exists(root_ / "new"));
  }
}

// A script through a pipe (standard input, a FIFO) is refused before
// anything starts: exit 2, saying it must be a regular file.
TEST_F(AppSimStartTest, AScriptThroughAPipeIsRefusedSayingItMustBeARegularFile) {
  const fs::path fifo = root_ / "script.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bundle = AppSimProcess::built_bundle().string();
  AppSimOptions o;
  o.input = "launch\nterminate\n";
  const std::vector<Result> results =
      AppSimProcess::run_together({{"run", "--platform-demo", "--bundle", bundle, "/dev/stdin"},
                                   {"run", "--platform-demo", "--bundle", bundle, fifo.string()}},
                                  o);
  for (const Result& r : results) {
    EXPECT_EQ(r.exit_code, 2) << r.transcript();
    EXPECT_NE(r.error_output.find("not a regular file"), std::string::npos) << r.transcript();
    EXPECT_NE(r.error_output.find("the script must be a regular file"), std::string::npos) << r.transcript();
    ASSERT_FALSE(r.lines.empty()) << r.transcript();
    const AppSimLine last = AppSimLine::parse(r.lines.back());
    EXPECT_EQ(last.tag, "done");
    EXPECT_NE(last.text.find("the script must be a regular file"), std::string::npos) << r.transcript();
    EXPECT_FALSE(r.has("step", "launch"));
  }
}

// SIGINT sent at moments spread over the start (from before appsim's main
// runs to the app's launch): appsim ends by SIGINT, and either printed
// nothing and left nothing in its TMPDIR, or its last line is its one done
// line, saying it was interrupted.
TEST_F(AppSimStartTest, ASigintAtAnyMomentOfTheStartEndsWithDoneLastOrWithNothing) {
  const std::string waits = file("waits.txt", "launch\nwait console never-printed 60s\n").string();
  const std::string bundle = AppSimProcess::built_bundle().string();
  const std::vector<int> delays_ms{0, 0, 1, 2, 3, 5, 8, 12, 20, 30, 50, 80, 120, 200, 300, 500};
  for (std::size_t i = 0; i < delays_ms.size(); ++i) {
    SCOPED_TRACE("SIGINT after " + std::to_string(delays_ms[i]) + " ms");
    const fs::path tmp = root_ / ("tmp-" + std::to_string(i));
    fs::create_directories(tmp);
    AppSimOptions o;
    o.environment["TMPDIR"] = tmp.string();
    o.deadline = 120s;
    AppSimProcess run({"run", "--platform-demo", "--bundle", bundle, waits}, o);
    // The moment is the stimulus; what follows holds for any of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[i]));
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    const Result r = run.wait();
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.exit_code, -SIGINT) << r.transcript();
    if (!r.lines.empty()) {
      int done = 0;
      for (const std::string& line : r.lines) done += AppSimLine::parse(line).tag == "done";
      EXPECT_EQ(done, 1) << r.transcript();
      const AppSimLine last = AppSimLine::parse(r.lines.back());
      EXPECT_EQ(last.tag, "done") << r.transcript();
      EXPECT_EQ(last.text.rfind("interrupted by SIGINT", 0), 0u) << r.transcript();
    } else {
      EXPECT_TRUE(r.error_output.empty()) << r.transcript();
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << r.transcript();
  }
}

}  // namespace
}  // namespace testing::e2e
