// crash_report: from just before a fault in crash_child (four named threads
// sleeping 20 calls deep through libstdc++) to its crash callback, stamped on
// a shared memfd page (manual time), against the raw road: the bytes that
// crash added to signal.clsrecord and sdk.log written into fresh files with
// as many write(2) calls.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/crash/children/crash_bench_page.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string crash_report_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One crash: its time and what it wrote.
struct CrashReportRun {
  double seconds = 0;
  std::string record, log;
  std::uint64_t calls = 0;
};

class CrashReportFolder {
 public:
  CrashReportFolder() {
    char pattern[] = "/tmp/crash-report-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~CrashReportFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs crash_child's "bench" scenario once; nullopt with `error` set when it
// did not end by SIGSEGV after its callback.
std::optional<CrashReportRun> crash_report_run_child(std::string* error) {
  CrashReportFolder folder;
  const fs::path reports = fs::path(folder.path()) / "report";
  fs::create_directories(reports);
  const int fd = crash_bench::create_page_fd();
  crash_bench::Page* page = fd >= 0 ? crash_bench::map_page(fd) : nullptr;
  if (page == nullptr) {
    *error = "no shared page";
    return std::nullopt;
  }
  const std::string pageArg = "--bench-page=" + std::to_string(fd);
  std::vector<std::string> args = {CRASH_CHILD, reports.string(), "bench", pageArg};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The sanitizer's own fatal-signal handlers would end the child first. The
  // device the child makes for itself goes into the run's folder, which is
  // removed after the crash.
  std::vector<std::string> env = {
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0",
      "TMPDIR=" + folder.path()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child's own lines ("callback") stay out of the benchmark's report.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, CRASH_CHILD, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  CrashReportRun run;
  const std::uint64_t fault = page->faultNs.load(), callback = page->callbackNs.load();
  run.calls = page->writesAtCallback.load() - page->writesAtFault.load();
  const std::uint64_t logStart = page->logBytesAtFault.load();
  munmap(page, crash_bench::kPageSize);
  close(fd);
  if (spawned != 0 || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV || fault == 0 || callback < fault) {
    *error = "crash_child did not crash through its callback (status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  run.seconds = static_cast<double>(callback - fault) / 1e9;
  run.record = crash_report_slurp(reports / "signal.clsrecord");
  const std::string log = crash_report_slurp(reports / "sdk.log");
  run.log = logStart < log.size() ? log.substr(logStart) : std::string();
  return run;
}

// The last crash, for the raw road.
std::optional<CrashReportRun> crash_report_last;

void crash_report_ours(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    auto run = crash_report_run_child(&error);
    if (!run) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(run->seconds);
    crash_report_last = std::move(run);
  }
  state.counters["write_calls"] = static_cast<double>(crash_report_last->calls);
  state.counters["bytes"] = static_cast<double>(crash_report_last->record.size() + crash_report_last->log.size());
}

void crash_report_raw(benchmark::State& state) {
  if (!crash_report_last) {
    std::string error;
    crash_report_last = crash_report_run_child(&error);
    if (!crash_report_last) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  CrashReportFolder folder;
  const CrashReportRun& crash = *crash_report_last;
  for (auto _ : state) {
    const std::uint64_t ns = crash_bench::raw_crash_writes(folder.path(), crash.record, crash.log, crash.calls);
    if (ns == 0) {
      state.SkipWithError("raw writes failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
}

}  // namespace

BENCHMARK(crash_report_ours)->Name("crash_report/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(crash_report_raw)->Name("crash_report/raw")->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
