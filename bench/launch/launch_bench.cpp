// launch_first_page: the app launched by appsim against the loopback services
// until its first page has finished, against the platform demo app
// (--platform-demo) launched the same way: from the spawn of a whole appsim
// process to its "page finished" line. launch_to_exit times the same runs to
// the process's end instead, so it adds the terminate and the kernel's
// tear-down of the process. Each side keeps a warm device of its own: one
// untimed run first that stays until the app is idle, so the first launch's
// own work (containers, the instance identity's key pair) is done and stored
// before any timed run. The sides run interleaved, one process per
// repetition, and report the median wall time.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/interleaved.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifdef LAUNCH_BENCH_RUNS
constexpr int kRuns = LAUNCH_BENCH_RUNS;
#else
constexpr int kRuns = 41;
#endif

// The folder of the run: the scenarios and one device per side.
struct Folder {
  fs::path root;
  fs::path scenario;  // timed: terminate at the first finished page
  fs::path warm_up;   // untimed: terminate once the app is idle
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "launch-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    scenario = root / "launch.txt";
    std::ofstream(scenario) << "launch\nwait page-finished 30s\nterminate\n";
    warm_up = root / "warm-up.txt";
    std::ofstream(warm_up) << "launch\nwait page-finished 30s\nwait idle 30s\nterminate\n";
  }
  ~Folder() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

// The times of one appsim run, in wall seconds from its spawn: to its first
// finished page and to its end. Negative when it could not start, printed no
// finished page, or did not exit 0.
struct Times {
  double page = -1;
  double exit = -1;
};

Times run_appsim(bool platform_demo, bool warm_up = false) {
  const Folder& f = folder();
  std::vector<std::string> args{APPSIM, "run", "--fakes", "--device",
                                (f.root / (platform_demo ? "device-raw" : "device-ours")).string()};
  if (platform_demo) args.emplace_back("--platform-demo");
  args.push_back((warm_up ? f.warm_up : f.scenario).string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {};
  }
  auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

  // appsim writes each output line whole; the platform prints this one when
  // the web view's main frame has finished loading, on both sides.
  static constexpr char kPageLine[] = "os    | page finished ";
  Times times;
  std::string pending;  // the unfinished last line
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (times.page >= 0) continue;  // only drained from here on
    pending.append(buffer, static_cast<size_t>(n));
    size_t line = 0;
    for (size_t end; (end = pending.find('\n', line)) != std::string::npos; line = end + 1) {
      if (pending.compare(line, sizeof kPageLine - 1, kPageLine) == 0) {
        times.page = since_start();
        break;
      }
    }
    pending.erase(0, line);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  times.exit = since_start();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || times.page < 0) return {};
  return times;
}

enum class Until { page, exit };

void launch(benchmark::State& state, bool platform_demo, Until until) {
  if (folder().root.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  static bool warm[2] = {false, false};
  if (!warm[platform_demo]) {
    warm[platform_demo] = true;
    if (run_appsim(platform_demo, true).exit < 0) state.SkipWithError("appsim failed");
  }
  for (auto _ : state) {
    const Times times = run_appsim(platform_demo);
    if (times.exit < 0) {
      state.SkipWithError("appsim failed");
      break;
    }
    state.SetIterationTime(until == Until::page ? times.page : times.exit);
  }
}

void page_ours(benchmark::State& state) { launch(state, false, Until::page); }
void page_raw(benchmark::State& state) { launch(state, true, Until::page); }
void exit_ours(benchmark::State& state) { launch(state, false, Until::exit); }
void exit_raw(benchmark::State& state) { launch(state, true, Until::exit); }

void add(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(kRuns)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  add("launch_first_page/ours", page_ours);
  add("launch_first_page/raw", page_raw);
  add("launch_to_exit/ours", exit_ours);
  add("launch_to_exit/raw", exit_raw);
  return bench::run_interleaved(argc, argv);
}
