// launch_first_page: the app launched by appsim against the loopback services
// until its first page has finished, then terminated, as one whole process,
// against the platform demo app (--platform-demo) doing the same. Each side
// keeps a warm device of its own: one untimed run first that stays until the
// app is idle, so the first launch's own work (containers, the instance
// identity's key pair) is done and stored before any timed run. The two sides
// run interleaved, one process per repetition, and report the median wall
// time.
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

// One appsim process to its end: the wall seconds, or a negative number when
// it could not start or did not exit 0.
double run_appsim(bool platform_demo, bool warm_up = false) {
  const Folder& f = folder();
  std::vector<std::string> args{APPSIM, "run", "--fakes", "--device",
                                (f.root / (platform_demo ? "device-raw" : "device-ours")).string()};
  if (platform_demo) args.emplace_back("--platform-demo");
  args.push_back((warm_up ? f.warm_up : f.scenario).string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void launch(benchmark::State& state, bool platform_demo) {
  if (folder().root.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  static bool warm[2] = {false, false};
  if (!warm[platform_demo]) {
    warm[platform_demo] = true;
    if (run_appsim(platform_demo, true) < 0) state.SkipWithError("appsim failed");
  }
  for (auto _ : state) {
    const double seconds = run_appsim(platform_demo);
    if (seconds < 0) {
      state.SkipWithError("appsim failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void launch_ours(benchmark::State& state) { launch(state, false); }
void launch_raw(benchmark::State& state) { launch(state, true); }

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
  add("launch_first_page/ours", launch_ours);
  add("launch_first_page/raw", launch_raw);
  return bench::run_interleaved(argc, argv);
}
