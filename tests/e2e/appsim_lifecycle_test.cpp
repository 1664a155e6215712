// appsim's run as a whole, as a child process: signals and a closed output
// end it cleanly (and as a shell expects), a signal ignored at start stays
// ignored, a crash or a failed start leaves no folder behind and the next run
// removes one a killed run left, done is the last line, an output that cannot
// be written is reported, service names are checked before anything starts,
// a run's loopback ports never stay in the device, one run at a time on a
// device folder, a refused run's done line, and the help texts. Each child
// gets a TMPDIR of the test's own, so what it leaves there is seen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/files.h"
#include "testing/fakes/intranet_site.h"
#include "testing/fakes/json.h"
#include "testing/fakes/tls_authority.h"
#include "testing/harness/appsim_process.h"

namespace testing::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Result = AppSimProcess::Result;
using namespace std::chrono_literals;

void life_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::testing::write_file(path, text)) << path;
}

// The processes whose parent is `parent` (from /proc/<pid>/stat).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended since the listing reads as nothing and is skipped.
    const std::string stat = platform::testing::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits until `pid` (not a child of this process) has ended, 30 s at most.
bool life_wait_gone(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ended{fd, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 30000) == 1;
  ::close(fd);
  return gone;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
  return out;
}

bool line_starts(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

class AppSimLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "appsim-life-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    device_ = root_ / "device";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path script(const std::string& text) {
    const fs::path path = root_ / ("script-" + std::to_string(++scripts_) + ".txt");
    life_write(path, text);
    return path;
  }

  // Options whose TMPDIR is a fresh folder of this test (named `name`).
  AppSimOptions options_with_tmp(const std::string& name, std::chrono::milliseconds deadline = 120s) {
    AppSimOptions o;
    const fs::path tmp = root_ / ("tmp-" + name);
    fs::create_directories(tmp);
    o.environment["TMPDIR"] = tmp.string();
    o.deadline = deadline;
    return o;
  }

  std::vector<std::string> bundle_args() { return {"--bundle", AppSimProcess::built_bundle().string()}; }

  fs::path root_, device_;
  int scripts_ = 0;
};

// The stop signals (SIGINT, SIGTERM, SIGHUP and the other ones from outside:
// SIGQUIT, SIGUSR1, SIGALRM) to run, repl and demo without --device: the run
// stops with a summary line and ends by the signal, as a shell sees it; its
// child process is gone, and its temporary device with it. SIGXCPU, which
// the run's own process takes from the kernel, ends it at once: the
// supervisor says so, naming the signal, and ends by it too.
TEST_F(AppSimLifecycleTest, SignalsEndTheRunWithASummaryAndLeaveNothing) {
  const std::string waits = "launch\nwait console \"a line never written\" 10m\n";
  const std::string stalled = script(waits).string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string started;  // the line that says the run is under way
    int signal;
    bool hold;  // stop the run's process while the signal arrives (the demo has no wait to sit in)
    std::string done;  // how the last done line starts
  };
  const std::vector<std::string> run{"run", "--platform-demo", "--fakes", stalled};
  const std::vector<std::string> repl{"repl", "--platform-demo", "--fakes"};
  const std::vector<Case> cases{
      {"run-int", run, "", "step  | wait console", SIGINT, false, "interrupted by SIGINT: "},
      {"run-term", run, "", "step  | wait console", SIGTERM, false, "interrupted by SIGTERM: "},
      {"run-hup", run, "", "step  | wait console", SIGHUP, false, "interrupted by SIGHUP: "},
      {"run-quit", run, "", "step  | wait console", SIGQUIT, false, "interrupted by SIGQUIT: "},
      {"run-usr1", run, "", "step  | wait console", SIGUSR1, false, "interrupted by SIGUSR1: "},
      {"run-alrm", run, "", "step  | wait console", SIGALRM, false, "interrupted by SIGALRM: "},
      {"run-xcpu", run, "", "step  | wait console", SIGXCPU, false,
       "ended by SIGXCPU; the temporary device is removed"},
      {"repl-int", repl, waits, "step  | wait console", SIGINT, false, "interrupted by SIGINT: "},
      {"repl-term", repl, waits, "step  | wait console", SIGTERM, false, "interrupted by SIGTERM: "},
      {"demo-int", {"demo"}, "", "step  | launch", SIGINT, true, "interrupted by SIGINT: "},
      {"demo-term", {"demo", "--platform-demo"}, "", "step  | launch", SIGTERM, true, "interrupted by SIGTERM: "},
  };
  auto start = [&](const Case& c) {
    AppSimOptions o = options_with_tmp(c.name);
    o.input = c.input;
    std::vector<std::string> args = c.args;
    if (c.args[0] != "demo") args.insert(args.begin() + 1, {"--bundle", AppSimProcess::built_bundle().string()});
    return std::make_unique<AppSimProcess>(args, o);
  };
  // The runs that sit in a wait start together; a demo starts when its turn
  // comes and is held at its first step.
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  for (const Case& c : cases) runs.push_back(c.hold ? nullptr : start(c));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!runs[i]) runs[i] = start(c);
    AppSimProcess& p = *runs[i];
    ASSERT_TRUE(p.wait_for_line([&](const std::string& l) { return line_starts(l, c.started); }, 90s))
        << p.wait().transcript();
    const std::vector<pid_t> children = children_of(p.pid());
    ASSERT_EQ(children.size(), 1u);  // the run itself, under its supervisor
    if (c.hold) {
      // As a terminal's ^C: the whole process group, the run held meanwhile
      // so that the signal is there before it goes on.
      ASSERT_EQ(::kill(children[0], SIGSTOP), 0);
      ASSERT_EQ(::kill(-p.pid(), c.signal), 0);
      ASSERT_EQ(::kill(children[0], SIGCONT), 0);
    } else {
      ASSERT_EQ(::kill(p.pid(), c.signal), 0);  // passed on by the supervising process
    }
    const Result r = p.wait();
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.exit_code, -c.signal) << r.transcript();
    ASSERT_FALSE(r.lines.empty()) << r.transcript();
    EXPECT_EQ(AppSimLine::parse(r.lines.back()).tag, "done") << r.transcript();
    const auto done = r.texts("done");
    ASSERT_FALSE(done.empty()) << r.transcript();
    EXPECT_EQ(done.back().rfind(c.done, 0), 0u) << r.transcript();
    if (c.done.rfind("interrupted", 0) == 0) {
      EXPECT_NE(done.back().find(" steps, "), std::string::npos) << r.transcript();
      EXPECT_NE(done.back().find(" failed"), std::string::npos) << r.transcript();
    }
    EXPECT_TRUE(process_gone(children[0]));
    EXPECT_EQ(folder_entries(root_ / ("tmp-" + c.name)), std::vector<std::string>{}) << r.transcript();
  }
}

// A shell loop of runs stops at Ctrl-C in the first, as a loop of any other
// command does: the terminal's SIGINT reaches the shell and both processes
// of the run, the run ends by SIGINT after its summary, so the shell ends the
// loop, and itself, by it too. The second run never starts.
TEST_F(AppSimLifecycleTest, CtrlCStopsAShellLoopOfRuns) {
  const std::string stalled = script("launch\nwait console \"a line never written\" 10m\n").string();
  const std::string quick = script("launch\nterminate\n").string();
  AppSimOptions o = options_with_tmp("loop");
  o.executable = "/bin/bash";
  const std::string command =
      "for s in \"$2\" \"$3\"; do \"$0\" run --platform-demo --fakes --bundle \"$1\" \"$s\"; done; "
      "echo \"the loop went on\"";
  AppSimProcess loop({"-c", command, AppSimProcess::built_executable().string(), AppSimProcess::built_bundle().string(),
                      stalled, quick},
                     o);
  ASSERT_TRUE(loop.wait_for_line([](const std::string& l) { return line_starts(l, "step  | wait console"); }, 90s))
      << loop.wait().transcript();
  const std::vector<pid_t> appsim = children_of(loop.pid());
  ASSERT_EQ(appsim.size(), 1u);
  const std::vector<pid_t> run = children_of(appsim[0]);
  ASSERT_EQ(run.size(), 1u);

  ASSERT_EQ(::kill(-loop.pid(), SIGINT), 0);  // the terminal's foreground process group
  const Result r = loop.wait();
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.exit_code, -SIGINT) << r.transcript();
  EXPECT_FALSE(r.has("", "the loop went on")) << r.transcript();
  EXPECT_EQ(r.texts("done").size(), 1u) << r.transcript();
  EXPECT_TRUE(r.has("done", "interrupted by SIGINT: ")) << r.transcript();
  int devices = 0;  // one "device ..." line per run that booted
  for (const std::string& text : r.texts("os")) devices += line_starts(text, "device ");
  EXPECT_EQ(devices, 1) << r.transcript();
  EXPECT_TRUE(life_wait_gone(appsim[0]));
  EXPECT_TRUE(life_wait_gone(run[0]));
  EXPECT_EQ(folder_entries(root_ / "tmp-loop"), std::vector<std::string>{}) << r.transcript();
}

// A stop signal ignored at start stays ignored in both of the run's
// processes: under nohup a hangup of the whole group does not end the run,
// nor do Ctrl-C and Ctrl-\ a background job of a script (started with SIGINT
// and SIGQUIT ignored). SIGTERM then ends each; its summary names SIGTERM, so
// the earlier signal was never taken (the first one taken names the stop).
TEST_F(AppSimLifecycleTest, AStopSignalIgnoredAtStartStaysIgnored) {
  const std::string stalled = script("launch\nwait console \"a line never written\" 10m\n").string();
  const std::string bundle = AppSimProcess::built_bundle().string();
  const std::string executable = AppSimProcess::built_executable().string();
  AppSimOptions nohup_options = options_with_tmp("nohup");
  nohup_options.executable = "/usr/bin/nohup";
  AppSimProcess under_nohup({executable, "run", "--platform-demo", "--fakes", "--bundle", bundle, stalled},
                            nohup_options);
  AppSimOptions job_options = options_with_tmp("job");
  job_options.executable = "/bin/sh";
  AppSimProcess job({"-c", "\"$0\" run --platform-demo --fakes --bundle \"$1\" \"$2\" & wait $!; echo \"job ended $?\"",
                     executable, bundle, stalled},
                    job_options);

  for (AppSimProcess* p : {&under_nohup, &job}) {
    ASSERT_TRUE(p->wait_for_line([](const std::string& l) { return line_starts(l, "step  | wait console"); }, 90s))
        << p->wait().transcript();
  }
  // nohup runs appsim in its own process; the job's appsim is the shell's child.
  const pid_t nohup_appsim = under_nohup.pid();
  const std::vector<pid_t> job_appsim = children_of(job.pid());
  ASSERT_EQ(job_appsim.size(), 1u);
  const std::vector<pid_t> nohup_run = children_of(nohup_appsim), job_run = children_of(job_appsim[0]);
  ASSERT_EQ(nohup_run.size(), 1u);
  ASSERT_EQ(job_run.size(), 1u);

  ASSERT_EQ(::kill(-under_nohup.pid(), SIGHUP), 0);
  for (pid_t pid : {job_appsim[0], job_run[0]}) {
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(::kill(pid, SIGQUIT), 0);
  }
  ASSERT_EQ(::kill(nohup_appsim, SIGTERM), 0);
  ASSERT_EQ(::kill(job_appsim[0], SIGTERM), 0);

  const Result nohup_result = under_nohup.wait();
  EXPECT_EQ(nohup_result.exit_code, -SIGTERM) << nohup_result.transcript();
  const Result job_result = job.wait();
  EXPECT_EQ(job_result.exit_code, 0) << job_result.transcript();
  EXPECT_TRUE(job_result.has("", "job ended 143")) << job_result.transcript();
  for (const Result* r : {&nohup_result, &job_result}) {
    const auto done = r->texts("done");
    ASSERT_EQ(done.size(), 1u) << r->transcript();
    EXPECT_EQ(done[0].rfind("interrupted by SIGTERM: ", 0), 0u) << r->transcript();
  }
  for (pid_t pid : {nohup_run[0], job_appsim[0], job_run[0]}) EXPECT_TRUE(life_wait_gone(pid));
  EXPECT_EQ(folder_entries(root_ / "tmp-nohup"), std::vector<std::string>{});
  EXPECT_EQ(folder_entries(root_ / "tmp-job"), std::vector<std::string>{});
}

// A run whose supervisor is killed with SIGKILL cannot clean up: its run
// process dies with it, and its folder stays. The next run in that TMPDIR
// removes it, and leaves alone the folder of a run still going and a device
// kept with --keep-device.
TEST_F(AppSimLifecycleTest, TheNextRunRemovesTheFolderAKilledRunLeftAndNothingElse) {
  const std::string stalled = script("launch\nwait console \"a line never written\" 10m\n").string();
  const std::string quick = script("launch\nterminate\n").string();
  const AppSimOptions shared = options_with_tmp("shared");
  const fs::path tmp = root_ / "tmp-shared";
  const std::vector<std::string> base{"run", "--platform-demo", "--fakes", "--bundle",
                                      AppSimProcess::built_bundle().string()};
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  auto started = [](AppSimProcess& p) {
    return p.wait_for_line([](const std::string& l) { return line_starts(l, "step  | wait console"); }, 90s);
  };

  AppSimProcess killed(args({stalled}), shared);
  ASSERT_TRUE(started(killed)) << killed.wait().transcript();
  const std::vector<pid_t> killed_run = children_of(killed.pid());
  ASSERT_EQ(killed_run.size(), 1u);
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  EXPECT_EQ(killed.wait().exit_code, -SIGKILL);
  ASSERT_TRUE(life_wait_gone(killed_run[0]));
  ASSERT_EQ(folder_entries(tmp).size(), 1u);

  const Result kept = AppSimProcess::run(args({"--keep-device", quick}), shared);
  ASSERT_EQ(kept.exit_code, 0) << kept.transcript();
  const auto kept_lines = kept.texts("os");
  ASSERT_FALSE(kept_lines.empty());
  ASSERT_EQ(kept_lines.back().rfind("device kept: ", 0), 0u) << kept.transcript();
  const std::string kept_folder = fs::path(kept_lines.back().substr(13)).parent_path().filename().string();
  EXPECT_EQ(folder_entries(tmp), std::vector<std::string>{kept_folder})
      << kept.transcript();  // the killed one's is gone

  AppSimProcess live(args({stalled}), shared);
  ASSERT_TRUE(started(live)) << live.wait().transcript();
  std::vector<std::string> before = folder_entries(tmp);
  ASSERT_EQ(before.size(), 2u);  // the kept one and the live one's

  const Result next = AppSimProcess::run(args({quick}), shared);
  EXPECT_EQ(next.exit_code, 0) << next.transcript();
  std::vector<std::string> after = folder_entries(tmp);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  EXPECT_NE(std::find(after.begin(), after.end(), kept_folder), after.end());

  ASSERT_EQ(::kill(live.pid(), SIGTERM), 0);
  EXPECT_EQ(live.wait().exit_code, -SIGTERM);
  EXPECT_EQ(folder_entries(tmp), std::vector<std::string>{kept_folder});
}

// done is the last line of a run, in text and in --json, also when the app
// and the services are still busy as the script ends (it ends while the
// first page loads, before the push registration and the launch's uploads):
// nothing they print later follows it. Ten short runs side by side.
TEST_F(AppSimLifecycleTest, DoneIsTheLastLineOfEveryRun) {
  const std::string busy = script("launch\nwait request intranet GET / 30s\n").string();
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> args{"run", "--fakes", "--bundle", AppSimProcess::built_bundle().string(), busy};
    if (i % 2) args.insert(args.begin() + 1, "--json");
    runs.push_back(args);
  }
  AppSimOptions o;
  o.deadline = 180s;
  const std::vector<Result> results = AppSimProcess::run_together(runs, o);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(r.exit_code, 0) << r.transcript();
    ASSERT_FALSE(r.lines.empty());
    if (i % 2 == 0) {
      EXPECT_EQ(AppSimLine::parse(r.lines.back()).tag, "done") << r.transcript();
      EXPECT_EQ(r.texts("done").size(), 1u) << r.transcript();
      continue;
    }
    for (const std::string& line : r.lines) {
      const json object = json::parse(line, nullptr, false);
      ASSERT_TRUE(object.is_object()) << line;
      EXPECT_EQ(object.size(), 2u) << line;
      EXPECT_TRUE(object.contains("tag") && object.contains("text")) << line;
    }
    EXPECT_EQ(json::parse(r.lines.back()).value("tag", ""), "done") << r.transcript();
  }
}

// A run refused before it starts says why on standard error and still ends
// its output with a done line, in text and in JSON: a script or profile that
// does not exist (2), no app bundle or no temporary folder (3).
TEST_F(AppSimLifecycleTest, ARefusedRunEndsWithItsDoneLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string reason;
  };
  const std::string launch = script("launch\nterminate\n").string();
  const std::string bundle = AppSimProcess::built_bundle().string();
  const std::vector<Case> cases{
      {"script", {"run", "--bundle", bundle, (root_ / "missing.txt").string()}, 2, "cannot read the script "},
      {"profile", {"run", "--profile", "nosuch", "--bundle", bundle, launch}, 2, "--profile: no profile 'nosuch'"},
      {"bundle", {"run", "--bundle", (root_ / "none.app").string(), launch}, 3, "no app bundle at "},
      {"tmp", {"run", "--bundle", bundle, launch}, 3, "cannot make a temporary folder for the run in "},
  };
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  for (const Case& c : cases) {
    for (const bool as_json : {false, true}) {
      AppSimOptions o = options_with_tmp(c.name + (as_json ? "-json" : ""));
      if (c.name == "tmp") o.environment["TMPDIR"] = (root_ / "no-such-folder").string();
      std::vector<std::string> args = c.args;
      if (as_json) args.insert(args.begin() + 1, "--json");
      runs.push_back(std::make_unique<AppSimProcess>(args, o));
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i / 2];
    const bool as_json = i % 2 == 1;
    SCOPED_TRACE(c.name + (as_json ? " --json" : ""));
    const Result r = runs[i]->wait();
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.transcript();
    EXPECT_NE(r.error_output.find(c.reason), std::string::npos) << r.transcript();
    ASSERT_FALSE(r.lines.empty()) << r.transcript();
    EXPECT_FALSE(r.has("step", "launch")) << r.transcript();
    std::string tag, text;
    if (as_json) {
      for (const std::string& line : r.lines) EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
      const json last = json::parse(r.lines.back(), nullptr, false);
      tag = last.value("tag", "");
      text = last.value("text", "");
    } else {
      const AppSimLine last = AppSimLine::parse(r.lines.back());
      tag = last.tag;
      text = last.text;
    }
    EXPECT_EQ(tag, "done") << r.transcript();
    EXPECT_TRUE(line_starts(text, "not run: ")) << r.transcript();
    EXPECT_NE(text.find(c.reason), std::string::npos) << r.transcript();
  }
}

// Output that cannot be written stops the run, says why on standard error
// and exits 4: the demo (and help) to a full device, a run whose standard
// output is closed. Nothing is left in TMPDIR.
TEST_F(AppSimLifecycleTest, AnOutputThatCannotBeWrittenIsReported) {
  struct Case {
    std::string name;
    std::string command;  // $0 appsim, $1 the bundle, $2 a script
    std::string message;
  };
  const std::vector<Case> cases{
      {"full", "\"$0\" demo > /dev/full", "appsim: cannot write the output (No space left on device): "},
      {"closed", "\"$0\" run --platform-demo --bundle \"$1\" \"$2\" >&-",
       "appsim: cannot write the output (Bad file descriptor): "},
      {"help", "\"$0\" help > /dev/full", "appsim: cannot write the output (No space left on device)"},
  };
  const std::string launch = script("launch\nterminate\n").string();
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  for (const Case& c : cases) {
    AppSimOptions o = options_with_tmp(c.name);
    o.executable = "/bin/sh";
    runs.push_back(
        std::make_unique<AppSimProcess>(std::vector<std::string>{"-c", c.command + "; echo \"appsim exit $?\" >&2",
                                                                 AppSimProcess::built_executable().string(),
                                                                 AppSimProcess::built_bundle().string(), launch},
                                        o));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Result r = runs[i]->wait();
    EXPECT_FALSE(r.killed);
    EXPECT_TRUE(r.lines.empty()) << r.transcript();
    EXPECT_NE(r.error_output.find(cases[i].message), std::string::npos) << r.transcript();
    EXPECT_NE(r.error_output.find("appsim exit 4"), std::string::npos) << r.transcript();
    EXPECT_EQ(folder_entries(root_ / ("tmp-" + cases[i].name)), std::vector<std::string>{}) << r.transcript();
  }
}

// The output's reader goes away mid-run (appsim run S | a reader of one
// line): the run ends as SIGPIPE would (141), says so on standard error, and
// removes its temporary device. The run writes far more than a pipe holds, so
// it writes again after the reader has gone.
TEST_F(AppSimLifecycleTest, AClosedOutputEndsTheRunCleanly) {
  std::string text = "launch\nwait page-finished 30s\n";
  for (int i = 0; i < 2000; ++i) text += "screen\n";
  text += "wait console \"a line never written\" 10m\n";
  AppSimOptions o = options_with_tmp("pipe");
  o.executable = "/bin/sh";
  const std::string command = "{ \"$0\" run --platform-demo --fakes --bundle \"$1\" \"$2\"; echo \"appsim exit $?\" >&2; } "
                              "| { IFS= read -r first; echo \"$first\"; }";
  const Result r = AppSimProcess::run({"-c", command, AppSimProcess::built_executable().string(),
                                       AppSimProcess::built_bundle().string(), script(text).string()},
                                      o);
  EXPECT_FALSE(r.killed) << r.transcript();
  ASSERT_EQ(r.lines.size(), 1u) << r.transcript();
  EXPECT_NE(r.error_output.find("appsim: output closed: "), std::string::npos) << r.transcript();
  EXPECT_NE(r.error_output.find("appsim exit 141"), std::string::npos) << r.transcript();
  EXPECT_EQ(folder_entries(root_ / "tmp-pipe"), std::vector<std::string>{}) << r.transcript();
}

// The crash road without --device: the run ends by the app's signal, says so,
// and its temporary device goes; --keep-device keeps one and names it.
TEST_F(AppSimLifecycleTest, ACrashedRunWithoutADeviceLeavesNothingAndKeepDeviceKeepsIt) {
  const std::string crash = (AppSimProcess::built_executable().parent_path() / "scenarios" / "crash.txt").string();
  AppSimOptions crashing = options_with_tmp("crash");
  crashing.environment["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_abort=0";
  AppSimOptions kept = options_with_tmp("kept");
  std::vector<std::string> crash_args{"run", "--fakes"}, kept_args{"run", "--platform-demo", "--keep-device"};
  for (auto* args : {&crash_args, &kept_args}) args->insert(args->end(), {"--bundle", AppSimProcess::built_bundle().string()});
  crash_args.push_back(crash);
  kept_args.push_back(script("launch\nterminate\n").string());

  AppSimProcess crashed_run(crash_args, crashing);
  const Result kept_run = AppSimProcess::run(kept_args, kept);
  const Result crashed = crashed_run.wait();

  EXPECT_EQ(crashed.exit_code, -SIGSEGV) << crashed.transcript();
  EXPECT_TRUE(crashed.has("os", "crash: bad memory access")) << crashed.transcript();
  ASSERT_FALSE(crashed.lines.empty());
  EXPECT_EQ(AppSimLine::parse(crashed.lines.back()).tag, "done");
  EXPECT_TRUE(crashed.has("done", "ended by SIGSEGV (the app crashed); the temporary device is removed"))
      << crashed.transcript();
  EXPECT_EQ(folder_entries(root_ / "tmp-crash"), std::vector<std::string>{}) << crashed.transcript();

  ASSERT_EQ(kept_run.exit_code, 0) << kept_run.transcript();
  const auto kept_lines = kept_run.texts("os");
  ASSERT_FALSE(kept_lines.empty());
  const std::string prefix = "device kept: ";
  ASSERT_EQ(kept_lines.back().rfind(prefix, 0), 0u) << kept_run.transcript();
  const fs::path device = kept_lines.back().substr(prefix.size());
  EXPECT_EQ(device.parent_path().parent_path(), root_ / "tmp-kept");
  EXPECT_TRUE(fs::exists(device / "device.json"));
  EXPECT_TRUE(fs::is_directory(device / "Containers"));
}

// Every service a line names is checked before the run starts: an unknown
// one, or any request line while no services run, is a script error (2)
// naming the line, and nothing starts. The repl refuses such a line at once.
TEST_F(AppSimLifecycleTest, RequestLinesNamingNoRunningServiceAreRefusedBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const std::string unknown = script("launch\nwait request NOSUCH GET / 30s\n").string();
  const std::string unserved = script("# no --fakes\nlaunch\n\nwait request intranet GET / 30s\n").string();
  const std::string routed = script("route partner.example.com GET / status 500\n").string();
  const std::vector<Case> cases{
      {{"run", "--platform-demo", "--fakes", unknown},
       "",
       "line 2: no service \"NOSUCH\" (known: intranet, push, "},
      {{"run", "--platform-demo", unserved}, "", "line 4: no services run"},
      {{"run", "--platform-demo", "--host", "partner.example.org", routed}, "", "no service \"partner.example.com\""},
      {{"repl", "--platform-demo"}, "\nwait request intranet GET / 30s\n", "line 2: no services run"},
  };
  std::vector<std::vector<std::string>> runs;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--bundle", AppSimProcess::built_bundle().string()});
    runs.push_back(args);
  }
  // The repl needs its input: started apart.
  AppSimOptions repl_options;
  repl_options.input = cases.back().input;
  AppSimProcess repl(runs.back(), repl_options);
  runs.pop_back();
  std::vector<Result> results = AppSimProcess::run_together(runs);
  results.push_back(repl.wait());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args.back());
    const Result& r = results[i];
    EXPECT_EQ(r.exit_code, 2) << r.transcript();
    EXPECT_TRUE(r.error_output.find(cases[i].message) != std::string::npos ||
                r.has("step", cases[i].message))
        << r.transcript();
    if (cases[i].args[0] == "run") {
      EXPECT_TRUE(r.texts("step").empty()) << r.transcript();  // nothing ran
      EXPECT_FALSE(r.has("os", "device ")) << r.transcript();  // the device never booted
      EXPECT_TRUE(r.has("done", "not run: ")) << r.transcript();
    } else {
      EXPECT_FALSE(r.has("step", "wait request")) << r.transcript();
    }
  }
}

// A --fakes run maps its services for that run only: device.json stays as it
// was (here routing the intranet to this test's own site), and a later run
// without --fakes goes there, never to the port the --fakes run had.
TEST_F(AppSimLifecycleTest, AFakesRunLeavesNoPortsInTheDevice) {
  fakes::TlsAuthority authority;
  fakes::IntranetSite intranet({.authority = &authority});
  ASSERT_TRUE(authority.write_root_pem(device_ / "ca.pem"));
  json hosts = json::object();
  for (const auto& [from, to] : intranet.host_map()) hosts[from] = to;
  life_write(device_ / "device.json", json{{"hosts", hosts}, {"trust_anchors", {"ca.pem"}}}.dump(2));
  const std::string profile = platform::testing::read_file(device_ / "device.json");
  const std::string page = script("launch\nwait page-finished 30s\nterminate\n").string();
  auto run = [&](bool fakes) {
    std::vector<std::string> args{"run", "--platform-demo", "--device", device_.string(), "--bundle",
                                  AppSimProcess::built_bundle().string(), page};
    if (fakes) args.insert(args.begin() + 1, "--fakes");
    return AppSimProcess::run(args);
  };

  const Result first = run(true);
  ASSERT_EQ(first.exit_code, 0) << first.transcript();
  EXPECT_EQ(intranet.count("GET", "/"), 0u);  // the run's own services answered
  EXPECT_EQ(platform::testing::read_file(device_ / "device.json"), profile);

  // The intranet's port of that run, listened on again by this test.
  const auto svc = first.texts("svc");
  ASSERT_FALSE(svc.empty());
  const std::string marker = "intranet.example.org:443 -> 127.0.0.1:";
  const auto at = svc.front().find(marker);
  ASSERT_NE(at, std::string::npos) << svc.front();
  const int port = std::stoi(svc.front().substr(at + marker.size()));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port " << port;
  ASSERT_EQ(::listen(listener, 16), 0);

  const Result second = run(false);
  EXPECT_EQ(second.exit_code, 0) << second.transcript();
  EXPECT_EQ(intranet.count("GET", "/"), 1u) << second.transcript();
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nobody came to the old port
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
  EXPECT_EQ(platform::testing::read_file(device_ / "device.json"), profile);
}

// One run at a time on a device folder: a second one is refused (2) while the
// first runs, and a run after the first was killed starts normally.
TEST_F(AppSimLifecycleTest, ADeviceFolderInUseIsRefusedAndAKilledRunFreesIt) {
  const std::vector<std::string> base{"run", "--platform-demo", "--fakes", "--device", device_.string(), "--bundle",
                                      AppSimProcess::built_bundle().string()};
  auto args = [&](const std::string& text) {
    std::vector<std::string> a = base;
    a.push_back(script(text).string());
    return a;
  };
  AppSimProcess first(args("launch\nwait console \"a line never written\" 10m\n"));
  ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return line_starts(l, "step  | wait console"); }, 90s))
      << first.wait().transcript();

  const Result second = AppSimProcess::run(args("launch\nterminate\n"));
  EXPECT_EQ(second.exit_code, 2) << second.transcript();
  EXPECT_NE(second.error_output.find("is in use by another run (pid "), std::string::npos) << second.transcript();
  EXPECT_FALSE(second.has("step", "launch"));
  ASSERT_FALSE(second.lines.empty()) << second.transcript();
  const AppSimLine last = AppSimLine::parse(second.lines.back());
  EXPECT_EQ(last.tag, "done") << second.transcript();
  EXPECT_NE(last.text.find("not run: the device " + device_.string() + " is in use by another run"), std::string::npos)
      << second.transcript();

  first.kill();
  EXPECT_EQ(first.wait().exit_code, -SIGKILL);
  const Result third = AppSimProcess::run(args("launch\nwait console \"user defaults: launch\" 30s\nterminate\n"));
  EXPECT_EQ(third.exit_code, 0) << third.transcript();
  EXPECT_TRUE(third.has("app", "launched")) << third.transcript();
}

// A start that fails for the environment exits 3, says why, and removes the
// device folder it made.
TEST_F(AppSimLifecycleTest, EnvironmentFailuresExitThreeAndRemoveWhatTheyMade) {
  const fs::path bundle = root_ / "NoId.app";
  life_write(bundle / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleExecutable</key><string>NoId</string></dict></plist>\n");
  const fs::path made = root_ / "made" / "device";
  fs::create_directories(made.parent_path());
  const std::string launch = script("launch\n").string();
  AppSimOptions no_tmp;
  no_tmp.environment["TMPDIR"] = (root_ / "no-such-folder").string();
  AppSimProcess without_tmp({"run", "--platform-demo", launch}, no_tmp);
  life_write(root_ / "a-file", "not a folder");
  const fs::path unmakeable = root_ / "a-file" / "device";
  AppSimProcess without_device({"run", "--platform-demo", "--device", unmakeable.string(), "--bundle",
                                AppSimProcess::built_bundle().string(), launch});
  const Result boot = AppSimProcess::run(
      {"run", "--platform-demo", "--device", made.string(), "--bundle", bundle.string(), launch});
  const Result tmp = without_tmp.wait();
  const Result device = without_device.wait();

  EXPECT_EQ(boot.exit_code, 3) << boot.transcript();
  EXPECT_NE(boot.error_output.find("boot failed"), std::string::npos) << boot.transcript();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(root_ / "made"));  // it was there before

  EXPECT_EQ(tmp.exit_code, 3) << tmp.transcript();
  EXPECT_NE(tmp.error_output.find("cannot make a temporary folder for the run in " +
                                  (root_ / "no-such-folder").string() + ": "),
            std::string::npos)
      << tmp.transcript();

  EXPECT_EQ(device.exit_code, 3) << device.transcript();
  EXPECT_NE(device.error_output.find("cannot make the device folder " + unmakeable.string() + ": Not a directory"),
            std::string::npos)
      << device.transcript();
}

// help, every subcommand's --help and the repl's help list the scenario commands.
TEST_F(AppSimLifecycleTest, HelpListsTheScenarioCommands) {
  AppSimOptions repl_options;
  repl_options.input = "help\nlaunch\n";
  AppSimProcess repl({"repl", "--platform-demo", "--fakes", "--bundle", AppSimProcess::built_bundle().string()},
                     repl_options);
  const std::vector<Result> helps =
      AppSimProcess::run_together({{"help"}, {"run", "--help"}, {"repl", "--help"}, {"demo", "--json", "--help"}});
  for (const Result& r : helps) {
    EXPECT_EQ(r.exit_code, 0) << r.transcript();
    EXPECT_TRUE(r.has("", "usage: appsim demo")) << r.transcript();
    for (const char* command : {"wait request SERVICE METHOD PATH [TIMEOUT]", "expect no-request SERVICE PATH",
                                "device-token [HEX]", "tap-back", "low-power on|off", "10s unless given"})
      EXPECT_TRUE(r.has("", command)) << command << "\n" << r.transcript();
  }
  const Result r = repl.wait();
  EXPECT_EQ(r.exit_code, 0) << r.transcript();
  EXPECT_TRUE(r.has("step", "commands:")) << r.transcript();
  for (const char* command : {"wait alert [TIMEOUT]", "token-error CODE", "memory-warning"})
    EXPECT_TRUE(r.has("step", command)) << command << "\n" << r.transcript();
  EXPECT_FALSE(r.has("", "unknown command")) << r.transcript();
  EXPECT_TRUE(r.has("app", "launched")) << r.transcript();
}

}  // namespace
}  // namespace testing::e2e
