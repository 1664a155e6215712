// appsim as a child process with the platform demo app: the platform demo's
// timeline, the JSON form, exit codes of scripts and command lines, profiles,
// standard input in the repl, and a reinstall that keeps the keychain. Scripts
// run against fakes the test starts itself, on a temporary device. And the
// README's road for what demo refuses, with the app, as written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/files.h"
#include "testing/fakes/json.h"
#include "testing/fakes/intranet_site.h"
#include "testing/fakes/push_service.h"
#include "testing/fakes/tls_authority.h"
#include "testing/harness/appsim_process.h"

namespace testing::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Result = AppSimProcess::Result;

// Creates the parent directories first, so callers may name files in folders that do not exist
// yet. The function returns void because gtest's ASSERT_TRUE needs that, and a failed write ends
// only this helper, not the calling test.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::testing::write_file(path, text)) << path;
}

// Each test gets a fresh temporary root. device_ is only a path until make_device writes into it.
// authority_ is declared before intranet_ and push_, so it is already built when they take its
// address.
class AppSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's writable buffer. If
    // it fails, the ASSERT ends SetUp and the test is not run.
    std::string pattern = (fs::temp_directory_path() / "appsim-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    device_ = root_ / "device";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A device whose profile routes the intranet and push hosts to fakes of this test.
  void make_device(json profile = json::object()) {
    // The CA root the fakes' certificates chain to becomes the device's only trust anchor, so the
    // app accepts the fakes' TLS.
    ASSERT_TRUE(authority_.write_root_pem(device_ / "ca.pem"));
    json hosts = json::object();
    // Both fakes' host maps go into one object. If the two ever named the same host, push_'s entry
    // would win because it is written second.
    for (const auto& [from, to] : intranet_.host_map()) hosts[from] = to;
    for (const auto& [from, to] : push_.host_map()) hosts[from] = to;
    // hosts and trust_anchors replace whatever the caller's profile had under those keys; its
    // other keys are written out unchanged.
    profile["hosts"] = hosts;
    profile["trust_anchors"] = {(device_ / "ca.pem").string()};
    write(device_ / "device.json", profile.dump(2));
  }

  fs::path script(const std::string& text) {
    // The counter numbers the files script-1.txt, script-2.txt and so on. That way several runs in
    // one test, as in the reinstall test, never overwrite each other's script.
    const fs::path path = root_ / ("script-" + std::to_string(++scripts_) + ".txt");
    write(path, text);
    return path;
  }

  // appsim run --platform-demo --device <device> --bundle <App.app> [extra...] SCRIPT
  Result run(const std::string& text, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"run", "--platform-demo", "--device", device_.string(), "--bundle",
                                  AppSimProcess::built_bundle().string()};
    // extra arguments go before the script path, because the script is the last positional
    // argument.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(script(text).string());
    return AppSimProcess::run(args);
  }

  fs::path root_, device_;
  int scripts_ = 0;
  fakes::TlsAuthority authority_;
  // Designated initializers hand each fake a pointer to the shared authority, so both serve
  // certificates from the same root.
  fakes::IntranetSite intranet_{{.authority = &authority_}};
  fakes::PushService push_{{.authority = &authority_}};
};

// The ordered texts of the run's lines, one "tag text" per line.
std::vector<std::string> timeline(const Result& r) {
  std::vector<std::string> out;
  for (const auto& line : r.lines) {
    const AppSimLine parsed = AppSimLine::parse(line);
    // Joining tag and text with one space lets milestones below be matched as plain prefixes such
    // as "app launched".
    out.push_back(parsed.tag + " " + parsed.text);
  }
  return out;
}

// Index of the first timeline entry at or after `from` that starts with `prefix`; -1 when none.
long find_from(const std::vector<std::string>& t, const std::string& prefix, long from = 0) {
  // rfind(prefix, 0) == 0 is a starts-with test. For example, with t = {"step launch", "app
  // launched"}, prefix "app" and from 0, the loop skips index 0 and returns 1.
  for (long i = from; i < static_cast<long>(t.size()); ++i)
    if (t[static_cast<std::size_t>(i)].rfind(prefix, 0) == 0) return i;
  return -1;
}

TEST_F(AppSimTest, DemoPlaysTheTimelineInOrderAndExitsZero) {
  // demo is given no --device, so this run leaves nothing under root_.
  const Result r = AppSimProcess::run({"demo", "--platform-demo"});
  ASSERT_EQ(r.exit_code, 0) << r.transcript();
  EXPECT_FALSE(r.killed);
  const auto t = timeline(r);
  // The milestones of the platform scenario, in this order (the token and the
  // authorisation answer race the first page, so they are checked apart).
  const std::vector<std::string> milestones{
      "os device default: iOS 13.5 iPhone12,1, container ",
      "svc loopback: intranet.example.org:443 -> 127.0.0.1:",
      "step launch",
      "app launched",
      "app page finished: https://intranet.example.org/ ",
      "screen window(key)",
      "step tap-link /login?user=demo",
      "svc intranet GET /login -> 302",
      "app cookies: PHPSESSID",
      "app push in front: Menu",
      "app notification tapped: ",
      "app page finished: https://intranet.example.org/menu ",
      "app in the background",
      "app entering the foreground",
      "app terminating",
      "done ",
  };
  // at moves one past each hit, so every milestone must be found strictly after the previous one.
  // A milestone that only appears earlier in the timeline fails here.
  long at = 0;
  for (const auto& m : milestones) {
    const long found = find_from(t, m, at);
    ASSERT_GE(found, 0) << "missing after entry " << at << ": " << m << "\n" << r.transcript();
    at = found + 1;
  }
  // The last entry must be the done line itself, and its summary must report no failed
  // expectations.
  EXPECT_EQ(t.back().rfind("done ", 0), 0u) << r.transcript();
  EXPECT_NE(t.back().find(" 0 failed"), std::string::npos) << r.transcript();
  EXPECT_TRUE(r.has("app", "notifications allowed: true"));
  EXPECT_TRUE(r.has("app", "device token ") && r.has("app", "(32 bytes)"));
}

TEST_F(AppSimTest, JsonFormGivesOneObjectPerLineAndQuietSvcDropsServiceLines) {
  // Each demo has its own temporary device and services, so both play at once.
  AppSimOptions options;
  options.deadline = std::chrono::seconds(110);  // two whole demos side by side; their own waits end first
  // The results come back in the order the argument lists were given: index 0 is the plain JSON
  // run, index 1 the --quiet-svc run.
  const std::vector<Result> runs =
      AppSimProcess::run_together({{"demo", "--json"}, {"demo", "--json", "--quiet-svc"}}, options);
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet-svc" : "all lines");
    const Result& r = runs.at(quiet ? 1 : 0);
    ASSERT_EQ(r.exit_code, 0) << r.transcript();
    ASSERT_FALSE(r.lines.empty());
    std::set<std::string> tags;
    for (const auto& line : r.lines) {
      const json object = json::parse(line, nullptr, false);
      ASSERT_TRUE(object.is_object()) << line;
      // Exactly two keys, so any extra field in a JSON line fails the test.
      ASSERT_EQ(object.size(), 2u) << line;
      ASSERT_TRUE(object["tag"].is_string() && object["text"].is_string()) << line;
      tags.insert(object["tag"].get<std::string>());
    }
    const std::set<std::string> known{"os", "svc", "app", "log", "step", "screen", "done"};
    // Tags are checked both ways: none outside the known set, and these five always present. svc
    // must appear exactly when the run is not quiet.
    for (const auto& tag : tags) EXPECT_TRUE(known.count(tag)) << tag;
    for (const char* tag : {"os", "app", "step", "screen", "done"}) EXPECT_TRUE(tags.count(tag)) << tag;
    EXPECT_EQ(tags.count("svc"), quiet ? 0u : 1u);
    // This parse has no non-throwing flag, but the loop above has already asserted that every line
    // is an object.
    EXPECT_EQ(json::parse(r.lines.back())["tag"], "done");
  }
}

TEST_F(AppSimTest, FailedExpectExitsOneAndTheRestStillRuns) {
  make_device();
  // The first expect fails and the second matches. Because terminate still runs afterwards, the
  // exit code is 1 and not an abort.
  const Result r = run(
      "launch\n"
      "wait page-finished 30s\n"
      "expect console \"a line the app never writes\"\n"
      "expect console \"page finished: https://intranet.example.org/\"\n"
      "terminate\n");
  EXPECT_EQ(r.exit_code, 1) << r.transcript();
  EXPECT_FALSE(r.killed);
  EXPECT_TRUE(r.has("app", "terminating")) << r.transcript();
  const auto done = r.texts("done");
  ASSERT_EQ(done.size(), 1u) << r.transcript();
  // The done line counts failed expectations; here exactly one.
  EXPECT_NE(done[0].find("1 failed"), std::string::npos) << done[0];
  // The page really came from this test's fake.
  EXPECT_EQ(intranet_.count("GET", "/"), 1u);
}

TEST_F(AppSimTest, BadScriptLineExitsTwoNamingTheLineAndRunsNothing) {
  make_device();
  const Result r = run(
      "# a comment\n"
      "launch\n"
      "fly-to-the-moon now\n"
      "terminate\n");
  EXPECT_EQ(r.exit_code, 2) << r.transcript();
  EXPECT_NE(r.error_output.find("line 3"), std::string::npos) << r.transcript();
  EXPECT_TRUE(r.has("done", "line 3")) << r.transcript();
  // No launch step and no request reached the fake, so the whole script is checked before any step
  // runs.
  EXPECT_FALSE(r.has("step", "launch"));
  EXPECT_EQ(intranet_.count(), 0u);
}

TEST_F(AppSimTest, BadCommandLinesExitTwoSayingWhy) {
  write(root_ / "s.txt", "launch\n");
  // A device that already has a device.json counts as used; it backs the "demo plays on a new
  // device" case.
  write(root_ / "used" / "device.json", "{}");
  const std::string s = (root_ / "s.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In some cases an option swallows the script path as its value. In --host s the path is taken
  // as the host name; in --bundle s it is taken as the bundle and no script remains.
  const std::vector<Case> cases{
      {{}, "no command"},
      {{"fly"}, "unknown command 'fly'"},
      {{"run"}, "run takes one SCRIPT"},
      {{"run", s, s}, "run takes one SCRIPT"},
      {{"demo", "--bogus"}, "unknown option --bogus"},
      {{"demo", "--device"}, "--device needs a value"},
      {{"demo", "--json=yes"}, "--json takes no value"},
      {{"demo", "extra"}, "unexpected argument 'extra'"},
      {{"demo", "--profile", "../x"}, "not a profile name"},
      {{"run", "--profile", "nosuch", s}, "no profile 'nosuch'"},
      {{"run", "--reinstall", s}, "--reinstall needs --device"},
      {{"run", (root_ / "missing.txt").string()}, "cannot read the script"},
      {{"run", "--host", s}, "not a host name"},
      {{"run", "--host", "bad_name.example", s}, "not a host name"},
      {{"run", "--host", "localhost", s}, "not a host name"},
      {{"run", "--host=Intranet.Example.org", s}, "intranet.example.org is served already"},
      {{"run", "--verbose=1", s}, "--verbose takes no value"},
      {{"run", "--bundle", s}, "--bundle took '" + s + "' as the app bundle"},
      {{"run", "--keep-device", "--device", (root_ / "d").string(), s}, "--keep-device is for a temporary device"},
      {{"run", "--keep-device=1", s}, "--keep-device takes no value"},
      {{"demo", "--profile", "ios9"}, "demo plays the default profile's timeline"},
      {{"demo", "--reinstall", "--device", (root_ / "d").string()}, "nothing to reinstall"},
      {{"demo", "--device", (root_ / "used").string()}, "demo plays on a new device"},
  };
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : cases) runs.push_back(c.args);
  // These two extra runs sit after the 23 cases. results[23] is demo --bogus, which must also
  // print the usage, and results[24] is --help, which exits 0. Adding a case moves both indexes,
  // which is why they are read through cases.size().
  runs.push_back({"demo", "--bogus"});
  runs.push_back({"--help"});
  // All the runs are refused before anything starts, so they share no device and can run at once.
  const std::vector<Result> results = AppSimProcess::run_together(runs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Result& r = results[i];
    EXPECT_EQ(r.exit_code, 2) << r.transcript();
    EXPECT_NE(r.error_output.find(c.message), std::string::npos) << r.transcript();
    EXPECT_FALSE(r.has("step", "launch"));
  }
  // Mistakes in the command line itself also print the usage.
  EXPECT_NE(results[cases.size()].error_output.find("usage: appsim demo"), std::string::npos);
  const Result& help = results[cases.size() + 1];
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.has("", "usage: appsim demo"));
}

TEST_F(AppSimTest, ProfilesGiveTheirSystemVersionAndFrameworks) {
  struct Case {
    std::string profile, version;
    bool notification_centre;
  };
  // Each case gives a profile name, the iOS version it should report, and whether the app should
  // log a notification-authorisation answer. ios9 is expected to have none.
  const std::vector<Case> cases{Case{"default", "13.5", true}, Case{"ios9", "9.3", false},
                                 Case{"ios10", "10.3", true}, Case{"appstore", "13.5", true}};
  // Each run has its own device and services, so all play at once.
  const std::string launch = script("launch\nwait page-finished 30s\nterminate\n").string();
  std::vector<std::vector<std::string>> runs;
  for (const Case& c : cases)
    runs.push_back({"run", "--platform-demo", "--device", (root_ / ("device-" + c.profile)).string(), "--profile",
                    c.profile, "--fakes", launch});
  const std::vector<Result> results = AppSimProcess::run_together(runs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.profile);
    const fs::path device = root_ / ("device-" + c.profile);
    const Result& r = results[i];
    ASSERT_EQ(r.exit_code, 0) << r.transcript();
    EXPECT_TRUE(r.has("os", "device " + c.profile + ": iOS " + c.version + " ")) << r.transcript();
    EXPECT_EQ(r.has("app", "notifications allowed"), c.notification_centre) << r.transcript();
    // The profile was copied in as it is; the services' host map was this run's only.
    std::ifstream in(device / "device.json");
    const json profile = json::parse(in, nullptr, false);
    ASSERT_TRUE(profile.is_object());
    EXPECT_EQ(profile["system_version"], c.version);
    // Only appstore is expected to carry the app_store distribution; the other profiles say
    // development.
    EXPECT_EQ(profile["distribution"], c.profile == "appstore" ? "app_store" : "development");
    // The intranet mapping printed in the svc line never reaches device.json, so the host map
    // stays with this run only.
    EXPECT_FALSE(profile["hosts"].contains("intranet.example.org:443"));
    EXPECT_TRUE(r.has("svc", "loopback: intranet.example.org:443 -> 127.0.0.1:")) << r.transcript();
    EXPECT_TRUE(r.has("app", "page finished: https://intranet.example.org/")) << r.transcript();
  }
}

TEST_F(AppSimTest, ReplReadsCommandsFromStandardInput) {
  make_device();
  AppSimOptions options;
  // The unknown command comes after the screen request and before terminate. Later lines still run
  // after a line that does not parse.
  options.input = "launch\nwait page-finished 30s\nscreen\nno-such-command\nterminate\n";
  const Result r = AppSimProcess::run(
      {"repl", "--platform-demo", "--device", device_.string(), "--bundle", AppSimProcess::built_bundle().string()},
      options);
  EXPECT_EQ(r.exit_code, 2) << r.transcript();  // the worst line: one that does not parse
  EXPECT_TRUE(r.has("screen", "web https://intranet.example.org/")) << r.transcript();
  EXPECT_TRUE(r.has("app", "terminating")) << r.transcript();
  // Exactly one GET / means the repl launched the app once, against this test's fake.
  EXPECT_EQ(intranet_.count("GET", "/"), 1u);
}

TEST_F(AppSimTest, ReinstallKeepsTheKeychainAndDropsUserDefaults) {
  make_device();
  // Every run shares this prefix, which waits until the app has logged its first keychain line
  // before the expects are checked.
  const std::string launch = "launch\nwait console \"keychain:\" 30s\n";
  // All three runs use the same device_. The first launch writes the keychain marker and counts
  // user defaults from 1.
  const Result first = run(launch +
                           "expect console \"user defaults: launch 1\"\n"
                           "expect console \"keychain: install marker written\"\nterminate\n");
  ASSERT_EQ(first.exit_code, 0) << first.transcript();
  // The data container is named after the bundle identifier; its preferences plist holds the user
  // defaults the reinstall removes.
  const fs::path container = device_ / "Containers" / "Data" / "org.example.intranet";
  ASSERT_TRUE(fs::exists(container / "Library" / "Preferences" / "org.example.intranet.plist"));
  ASSERT_TRUE(fs::exists(device_ / "Keychain" / "keychain.plist"));

  const Result again = run(launch +
                           "expect console \"user defaults: launch 2\"\n"
                           "expect console \"keychain: install marker kept from an earlier install\"\nterminate\n");
  ASSERT_EQ(again.exit_code, 0) << again.transcript();

  // After --reinstall, user defaults count from 1 again, while the keychain marker from the first
  // install is still found.
  const Result reinstalled = run(launch +
                                 "expect console \"user defaults: launch 1\"\n"
                                 "expect console \"keychain: install marker kept from an earlier install\"\n"
                                 "terminate\n",
                                 {"--reinstall"});
  ASSERT_EQ(reinstalled.exit_code, 0) << reinstalled.transcript();
  EXPECT_TRUE(reinstalled.has("os", "reinstall: deleted")) << reinstalled.transcript();
  EXPECT_TRUE(fs::exists(device_ / "Keychain" / "keychain.plist"));
}

// The README's command lines for what demo refuses (another profile, a
// device the app ran on before, a reinstall) pass as written, from the
// repository root: the profile line also with the other profiles, the device
// lines on a device first made by the same scenario.
TEST_F(AppSimTest, TheReadmeRoadForOtherProfilesAndUsedDevicesPasses) {
  // APPSIM_SOURCE_DIR comes from the build, so the README and the tools/ scripts are read from the
  // source tree, not the working directory.
  const fs::path source = APPSIM_SOURCE_DIR;
  std::ifstream readme(source / "README.md");
  ASSERT_TRUE(readme);
  // Only the README's indented lines that start with the built appsim path are taken as commands.
  const std::string prefix = "    build/tools/appsim/appsim ";
  std::vector<std::vector<std::string>> commands;
  for (std::string line; std::getline(readme, line);) {
    // The lines kept are the ones that run any-device.txt; the test expects exactly three of them
    // below.
    if (line.rfind(prefix, 0) != 0 || line.find("any-device.txt") == std::string::npos) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
      // DIR in the README stands for a device folder and is replaced by this test's device_. Paths
      // under tools/ must exist and are made absolute against the source root.
      if (word == "DIR") word = device_.string();
      if (word.rfind("tools/", 0) == 0) {
        EXPECT_TRUE(fs::is_regular_file(source / word)) << word;
        word = (source / word).string();
      }
      args.push_back(word);
    }
    commands.push_back(args);
  }
  ASSERT_EQ(commands.size(), 3u);
  // The README's order is relied on: first the profile line, then the device line, then the
  // reinstall line.
  const auto& profile_line = commands[0];
  const auto profile = std::find(profile_line.begin(), profile_line.end(), "--profile");
  ASSERT_TRUE(profile != profile_line.end() && profile + 1 != profile_line.end());

  AppSimOptions options;
  options.deadline = std::chrono::seconds(240);
  std::vector<std::unique_ptr<AppSimProcess>> profiles;
  for (const std::string name : {"ios9", "ios10", "appstore"}) {
    std::vector<std::string> args = profile_line;
    // The word after --profile is replaced by each name in turn. For example, if --profile is at
    // index 3, index 4 becomes ios9, then ios10, then appstore.
    args[static_cast<std::size_t>(profile - profile_line.begin()) + 1] = name;
    // Constructing the process starts it. The three profile runs play in the background while the
    // device lines run below, so they are only waited for at the end.
    profiles.push_back(std::make_unique<AppSimProcess>(args, options));
  }
  // commands[1] twice (a new device, then used), then the reinstall line.
  for (const auto* args : {&commands[1], &commands[1], &commands[2]}) {
    // These run one after another because each needs the device state the previous one left: first
    // a new device, then the same device used, then the reinstall.
    const Result r = AppSimProcess::run(*args, options);
    EXPECT_EQ(r.exit_code, 0) << r.transcript();
    EXPECT_TRUE(r.has("done", " 0 failed")) << r.transcript();
  }
  // The profile runs were started before the device lines, so waiting on them here lets both
  // groups overlap under the 240-second deadline.
  for (auto& p : profiles) {
    const Result r = p->wait();
    EXPECT_EQ(r.exit_code, 0) << r.transcript();
    EXPECT_TRUE(r.has("done", " 0 failed")) << r.transcript();
  }
}

}  // namespace
}  // namespace testing::e2e
