// appsim: runs the app (or, with --platform-demo, the platform demo app) on
// the simulated device, driven by a scenario script (run), by standard input
// (repl), or by the built-in demo scenario (demo).
//
// The process forks once at the start: the child plays the run, the parent
// supervises it. The parent passes the stop signals on (every catchable one
// that ends a process, unless ignored at start), and when the child has ended
// (also by a crash or SIGKILL) removes the run's own folder (a temporary
// device, the loopback authority's root) and ends as the child did: by the
// stop signal, after the child's summary, as a shell expects.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/image.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/fd_io.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/security/trust.h"
#include "platform/sim/app_image.h"
#include "platform/sim/output.h"
#include "platform/sim/scenario.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"
#include "tools/appsim/demo_app.h"
#include "tools/appsim/options.h"
#include "tools/appsim/setup.h"

namespace appsim {
namespace {

namespace sim = platform::sim;
using platform::dispatch::Duration;
using platform::dispatch::RunLoop;

// Why the run ends early, 0 while it goes on: the stop signal taken, or
// kStopOutput once a line could not be written (g_output_error says why).
// Set by the signal thread or the line printer, read on the main thread.
constexpr int kStopOutput = -1;
std::atomic<int> g_stop{0};
std::atomic<int> g_output_error{0};

bool stopped() { return g_stop.load() != 0; }

void request_stop(int reason) {
  int none = 0;
  if (!g_stop.compare_exchange_strong(none, reason)) return;
  // Wakes the main run loop, whose loops check stopped() each turn.
  RunLoop::main().perform([] {});
}

std::string signal_name(int signal_number) {
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX)
    return signal_number == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
  if (const char* abbreviation = ::sigabbrev_np(signal_number)) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(signal_number);
}

// The signals from outside (a terminal, kill, a timer) whose default action
// ends a process: each stops the run as SIGTERM does, in both processes.
constexpr int kStopSignals[] = {SIGHUP,  SIGINT,    SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM,
                                SIGTERM, SIGSTKFLT, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
// The other catchable signals that end a process. Sent to the supervisor,
// it ends the run's process at once (SIGKILL: the run's own process takes
// these from the kernel, as its file size limit, or uses one itself, as the
// thread suspension of the crash reporter), cleans up and ends by it.
constexpr int kOtherEndingSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ};

// A signal ignored when appsim started stays ignored (nohup, a background
// job of a script): it is never blocked or waited for.
bool ignored_at_start(int signal_number) {
  struct sigaction action {};
  return ::sigaction(signal_number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
         action.sa_handler == SIG_IGN;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals)
    if (!ignored_at_start(s)) sigaddset(&set, s);
  return set;
}

// What the supervisor waits for: the stop signals, the other ending ones,
// the real-time ones (which end a process too) and SIGCHLD.
sigset_t supervised_signals() {
  sigset_t set = stop_signals();
  for (int s : kOtherEndingSignals)
    if (!ignored_at_start(s)) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    if (!ignored_at_start(s)) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Ends this process by `signal_number` (its default action, without a core
// dump), as a shell expects of a command stopped by it.
[[noreturn]] void end_by_signal(int signal_number) {
  std::fflush(stdout);
  std::fflush(stderr);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::raise(signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::_Exit(kExitSignalBase + signal_number);
}

// The exit code and the words for a failed write of the output.
int output_failure_code(int error) { return error == EPIPE ? kExitSignalBase + SIGPIPE : kExitOutput; }
std::string output_failure_text(int error) {
  return error == EPIPE ? std::string("output closed")
                        : std::string("cannot write the output (") + std::strerror(error) + ")";
}

// "<tag padded to 6>| <text>", or one JSON object {"tag","text"}.
std::string format_line(bool json, std::string_view tag, std::string_view text) {
  std::string line;
  if (json) {
    const nlohmann::json object = {{"tag", std::string(tag)}, {"text", std::string(text)}};
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    line = std::string(tag);
    line.resize(6, ' ');
    line += "| ";
    line += text;
  }
  line += '\n';
  return line;
}

// Every line of the run goes out here, on whichever thread emits it. A done
// line is held back until the end of the output, after which nothing else is
// printed: the services and the app's threads may still write then. The
// first write that fails stops the run (as SIGPIPE would for a closed
// output) and nothing more is written.
class LinePrinter {
 public:
  void configure(const Options& options) {
    platform::MutexLock lock(mutex_);
    json_ = options.json;
    quiet_svc_ = options.quiet_svc;
  }

  void print(sim::Tag tag, std::string_view text) {
    platform::MutexLock lock(mutex_);
    if (ended_ || (quiet_svc_ && tag == sim::Tag::svc)) return;
    std::string line = format_line(json_, sim::tag_name(tag), text);
    if (tag == sim::Tag::done) {
      held_.push_back({std::string(text), std::move(line)});
      return;
    }
    write(line);
  }

  // Ends the output: the held done lines go out, then nothing more. The
  // errno of a write that failed here, with the text of the line it was
  // writing in `unwritten`; 0 when all went out (or an earlier failure
  // stopped the writing already).
  int end(std::string& unwritten) {
    platform::MutexLock lock(mutex_);
    ended_ = true;
    for (const auto& [text, line] : held_) {
      if (failed_) break;
      if (const int error = write(line); error != 0) {
        unwritten = text;
        return error;
      }
    }
    return 0;
  }

 private:
  int write(const std::string& line) REQUIRES(mutex_) {
    if (failed_) return 0;
    const int error = platform::foundation::fd_io::write_all(1, line);
    if (error == 0) return 0;
    failed_ = true;
    int none = 0;
    g_output_error.compare_exchange_strong(none, error);
    request_stop(kStopOutput);
    return error;
  }

  platform::Mutex mutex_;
  bool json_ GUARDED_BY(mutex_) = false;
  bool quiet_svc_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  std::vector<std::pair<std::string, std::string>> held_ GUARDED_BY(mutex_);  // text, formatted line
};

// Lives as long as the process (which ends with _Exit while other threads may
// still emit).
LinePrinter& printer() {
  static auto* instance = new LinePrinter();
  return *instance;
}

void install_printer(const Options& options) {
  printer().configure(options);
  sim::set_line_sink([](sim::Tag tag, std::string_view text) { printer().print(tag, text); });
}

int fail(const std::string& message, int code) {
  std::fprintf(stderr, "appsim: %s\n", message.c_str());
  return code;
}

// A reason on one line: an error's description spreads its details over
// several (a property-list dictionary); each run of blanks holding a line
// break becomes one space.
std::string one_line(std::string_view text) {
  std::string out;
  std::string blanks;   // the run of blanks not written yet
  bool broken = false;  // it holds a line break
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blanks += c;
      broken = broken || c == '\n' || c == '\r';
      continue;
    }
    if (!out.empty()) out += broken ? std::string(" ") : blanks;
    blanks.clear();
    broken = false;
    out += c;
  }
  return out;
}

int fail(const Failure& failure) { return fail(one_line(failure.message), failure.exit_code); }

// Lines from standard input, read on their own thread so the main run loop
// keeps turning while the user types. The reader is detached (the process
// ends with _Exit, possibly while it still waits for input) and keeps the
// shared state alive itself.
class InputLines {
 public:
  InputLines() : shared_(std::make_shared<Shared>()) {
    std::thread([shared = shared_] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard lock(shared->mutex);
        shared->lines.push_back(line);
      }
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
    }).detach();
  }
  bool ready() {
    std::lock_guard lock(shared_->mutex);
    return !shared_->lines.empty() || shared_->ended;
  }
  // nullopt once standard input ended and every line was taken.
  std::optional<std::string> take() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->lines.empty()) return std::nullopt;
    std::string line = std::move(shared_->lines.front());
    shared_->lines.erase(shared_->lines.begin());
    return line;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
};

// The run itself, in the supervised child process.
class Session {
 public:
  Session(Options options, fs::path run_directory, bool temporary_device)
      : options_(std::move(options)), run_directory_(std::move(run_directory)), temporary_(temporary_device) {}
  ~Session() { cleanup(); }

  // The run, then the end of its output: the exit code.
  int run() {
    start_signal_thread();
    install_printer(options_);
    return end_output(play_run());
  }

 private:
  struct Counts {
    int steps = 0, expectations = 0, failed = 0;
  };

  int play_run() {
    sim::set_show_request_headers(options_.verbose);

    const fs::path bundle = options_.bundle.value_or(default_bundle());
    if (!fs::is_regular_file(bundle / "Info.plist"))
      return refuse(Failure{"no app bundle at " + bundle.string(), kExitEnvironment});

    std::vector<sim::Command> commands;
    fs::path script;
    if (options_.mode != Mode::repl) {
      script = options_.mode == Mode::demo
                   ? executable_directory() / "scenarios" / (options_.platform_demo ? "demo-platform.txt" : "demo.txt")
                   : options_.script;
      platform::foundation::Bytes bytes;
      if (const int error = platform::foundation::fd_io::read_file(script, bytes); error != 0) {
        // A pipe (<(...), /dev/stdin) or a device: a script is parsed whole
        // before anything starts, and standard input is the repl's.
        const std::string why = error == EINVAL ? "not a regular file (a pipe, such as <(...) or /dev/stdin, or a "
                                                  "device); the script must be a regular file"
                                                : std::strerror(error);
        return refuse(Failure{"cannot read the script " + script.string() + ": " + why, kExitUsage});
      }
      auto parsed = sim::ScenarioPlayer::parse(std::string(bytes.begin(), bytes.end()));
      if (auto* error = std::get_if<sim::ScenarioPlayer::ParseError>(&parsed)) return not_run(script, *error);
      commands = std::move(std::get<std::vector<sim::Command>>(parsed));
    }

    // Every service a line names must run: checked before anything starts.
    if (options_.fakes) service_names_ = LoopbackServices::names_for(options_.hosts);
    if (auto error = sim::ScenarioPlayer::check_services(commands, service_names_)) return not_run(script, *error);

    if (options_.fakes) {
      try {
        services_ = std::make_unique<LoopbackServices>(options_.hosts);
      } catch (const LoopbackServices::HostServedAlready& e) {
        return refuse(Failure{std::string("cannot start the loopback services: ") + e.what(), kExitUsage});
      } catch (const std::exception& e) {
        return refuse(Failure{std::string("cannot start the loopback services: ") + e.what(), kExitEnvironment});
      }
    }
    if (stopped()) return interrupted(std::nullopt);

    auto prepared = prepare_device(options_, *options_.device, temporary_, bundle);
    if (auto* f = std::get_if<Failure>(&prepared)) return refuse(*f);
    device_ = std::get<PreparedDevice>(std::move(prepared));

    if (options_.reinstall) {
      auto removed = remove_app_container(device_.directory, bundle);
      if (auto* f = std::get_if<Failure>(&removed)) return start_failed(*f);
      sim::emit(sim::Tag::os, "reinstall: deleted " + std::get<fs::path>(removed).string() + ", keychain kept");
    }

    platform::os::BootOptions boot_options;
    if (services_) {
      auto profile = services_->profile_for(device_.directory, run_directory_);
      if (auto* f = std::get_if<Failure>(&profile)) return start_failed(*f);
      boot_options.profile = std::get<platform::os::DeviceProfile>(std::move(profile));
    }
    if (stopped()) return interrupted(std::nullopt);

    auto booted = sim::boot(device_.directory, bundle, std::move(boot_options));
    if (!booted) return start_failed(Failure{"boot failed: " + booted.error().description()});
    // The device's trust anchors load while the app launches, as a device's
    // trust service has them ready before any app asks.
    platform::security::preload_system_anchors();
    const auto& profile = platform::os::profile();
    sim::emit(sim::Tag::os, "device " + device_.profile_name + ": iOS " + profile.system_version + " " +
                                profile.machine + ", container " +
                                platform::os::container_directory().string());
    if (services_) sim::emit(sim::Tag::svc, services_->summary());
    sim::set_app(options_.platform_demo ? demo_app_image() : app::image());

    Counts counts;
    int code = options_.mode == Mode::repl ? repl(counts) : play(std::move(commands), counts);
    // The device keeps what the app handed its preferences store: a scenario
    // that ends without terminate (the app process simply ends) loses no value
    // still waiting for the store's delayed write.
    platform::os::Preferences::shared().flush_all();
    platform::security::finish_preloading_system_anchors();
    if (stopped()) code = interrupted(counts);
    return code;
  }

  // Nothing is printed after this but the done line (and a line the
  // supervisor adds): the services stop reporting, later lines of the app's
  // threads are dropped, and the held done line goes out last.
  int end_output(int code) {
    if (services_) services_->silence();
    std::string unwritten;
    const int error = printer().end(unwritten);
    if (error == 0) return code;
    std::fprintf(stderr, "appsim: %s: %s\n", output_failure_text(error).c_str(), unwritten.c_str());
    // A run a signal stopped still ends by it.
    return g_stop.load() > 0 ? code : output_failure_code(error);
  }

  // The stop signals reach this process from the supervisor (or the terminal);
  // they are blocked in every thread of it (the mask is set before the fork)
  // and taken here. The first one ends the run; later ones change nothing.
  static void start_signal_thread() {
    const sigset_t set = stop_signals();
    std::thread([set] {
      for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) == 0) request_stop(signal_number);
      }
    }).detach();
  }

  int not_run(const fs::path& script, const sim::ScenarioPlayer::ParseError& error) {
    const std::string name = script.empty() ? std::string("standard input") : script.filename().string();
    sim::emit(sim::Tag::done, "not run: " + name + " " + one_line(error.describe()));
    return fail((script.empty() ? name : script.string()) + ": " + one_line(error.describe()), kExitUsage);
  }

  // A run refused before it started: the reason on standard error, and a
  // done line saying so, last as ever.
  static int refuse(const Failure& failure) {
    sim::emit(sim::Tag::done, "not run: " + one_line(failure.message));
    return fail(failure);
  }

  // A start that failed after the device folder was made leaves no folder it made.
  int start_failed(const Failure& failure) {
    remove_made_folder(device_);
    device_ = {};
    return refuse(failure);
  }

  // The summary of a run ended early: a done line, or on standard error when
  // the output failed.
  int interrupted(const std::optional<Counts>& counts) {
    const int stop = g_stop.load();
    const std::string summary = counts ? ": " + std::to_string(counts->steps) + " steps, " +
                                             std::to_string(counts->expectations) + " expectations, " +
                                             std::to_string(counts->failed) + " failed"
                                       : std::string(" before the run started");
    if (stop == kStopOutput) {
      const int error = g_output_error.load();
      std::fprintf(stderr, "appsim: %s%s\n", output_failure_text(error).c_str(), summary.c_str());
      return output_failure_code(error);
    }
    sim::emit(sim::Tag::done, "interrupted by " + signal_name(stop) + summary);
    return kExitSignalBase + stop;
  }

  int play(std::vector<sim::Command> commands, Counts& counts) {
    sim::ScenarioPlayer player(std::move(commands));
    player.start();
    auto& loop = RunLoop::main();
    // terminate stops the run loop; the player still has its done line to give.
    while (!player.finished() && !stopped())
      loop.run_until([&] { return player.finished() || stopped(); }, Duration(1.0));
    counts = {player.steps(), player.expectations(), player.failed()};
    return player.exit_code();
  }

  int repl(Counts& counts) {
    sim::ScenarioPlayer player({});
    player.set_known_services(service_names_);
    player.set_stop_check([] { return stopped(); });
    InputLines input;
    auto& loop = RunLoop::main();
    int worst = 0;
    int line_number = 0;
    while (!stopped()) {
      while (!input.ready() && !stopped()) loop.run_until([&] { return input.ready() || stopped(); }, Duration(0.05));
      if (stopped()) break;
      auto line = input.take();
      if (!line) break;
      ++line_number;
      if (is_help(*line)) {
        sim::emit(sim::Tag::step, "commands:\n" + sim::ScenarioPlayer::reference_text());
        continue;
      }
      worst = std::max(worst, player.run_line(*line, line_number));
    }
    counts = {player.steps(), player.expectations(), player.failed()};
    if (!stopped()) sim::emit(sim::Tag::done, "standard input ended");
    return worst;
  }

  static bool is_help(std::string_view line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    return line == "help" || line == "?";
  }

  void cleanup() {
    // The process ends right after (_Exit), and its loopback services with
    // it: winding down their hundreds of worker threads would only hold the
    // exit up. Their output stops here, so no service line follows. The
    // supervising parent removes a temporary device.
    if (services_) {
      services_->silence();
      [[maybe_unused]] LoopbackServices* ended_with_the_process = services_.release();
    }
  }

  Options options_;
  fs::path run_directory_;
  bool temporary_ = false;
  PreparedDevice device_;
  std::unique_ptr<LoopbackServices> services_;
  std::vector<std::string> service_names_;
};

// The standard descriptors are open for the whole run: one closed at start
// would be taken by the first file the run opens (a lock, the device's
// files), and lines would land there. A closed standard output gets
// /dev/null opened for reading, so every write to it fails and is reported.
void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// A run the supervisor could not start (no run folder, no child process):
// the reason on standard error and the done line, as a run refused later
// gives them. A failed write of that line wins, as for any run.
int refuse_unstarted(const Options& options, const Failure& failure) {
  const int code = fail(failure);
  const std::string text = "not run: " + one_line(failure.message);
  if (const int error = platform::foundation::fd_io::write_all(1, format_line(options.json, "done", text));
      error != 0) {
    std::fprintf(stderr, "appsim: %s: %s\n", output_failure_text(error).c_str(), text.c_str());
    return output_failure_code(error);
  }
  return code;
}

// Runs the session in a child process and waits for it, passing the stop
// signals on; then removes the run's folder (unless --keep-device keeps a
// temporary device) and ends as the child ended, or by the stop signal.
// `original` is the signal mask appsim started with; main has blocked the
// signals supervised_signals() names since its first line.
int supervise(Options options, const sigset_t& original) {
  const sigset_t stops = stop_signals();
  const sigset_t waited = supervised_signals();
  // A closed output is seen as a failed write (EPIPE), in both processes.
  std::signal(SIGPIPE, SIG_IGN);
  if (const auto why = refusal(options)) return refuse_unstarted(options, Failure{*why, kExitUsage});

  std::error_code ec;
  const fs::path temporary_root = fs::temp_directory_path(ec);
  if (ec) {
    const char* named = std::getenv("TMPDIR");
    return refuse_unstarted(options, Failure{"cannot make a temporary folder for the run in " +
                                                 std::string(named ? named : "/tmp") + ": " + ec.message(),
                                             kExitEnvironment});
  }
  remove_abandoned_run_folders(temporary_root);
  auto made = make_run_folder(temporary_root);
  if (auto* f = std::get_if<Failure>(&made)) return refuse_unstarted(options, *f);
  const RunFolder run_folder = std::get<RunFolder>(made);
  const fs::path& run_directory = run_folder.path;
  const bool temporary = !options.device;
  if (temporary) options.device = run_directory / "device";

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const std::string why = std::strerror(errno);
    fs::remove_all(run_directory, ec);
    return refuse_unstarted(options, Failure{"cannot start the run: " + why, kExitEnvironment});
  }
  if (child == 0) {
    // The run never outlives its supervisor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(kExitEnvironment);
    // Only the stop signals stay blocked, for the signal thread; the others
    // keep what they had at start (the kernel's SIGXFSZ ends the run as its
    // file size limit says, the crash reporter's signals reach it).
    sigset_t mask = original;
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&stops, s) == 1) sigaddset(&mask, s);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    int code;
    {
      Session session(std::move(options), run_directory, temporary);
      code = session.run();
    }
    // Platform worker threads (a transfer still in its TLS handshake, a timer)
    // may outlive the scenario; exit handlers such as the TLS library's cleanup
    // would free what they use, so the process ends without running them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }

  // The first ending signal this process was sent, 0 when none.
  int received = 0;
  int status = 0;
  for (;;) {
    siginfo_t info;
    const int signal_number = ::sigwaitinfo(&waited, &info);
    if (signal_number < 0) {
      if (errno == EINTR) continue;
      // Cannot wait for signals: wait for the child alone.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (signal_number != SIGCHLD) {
      if (received == 0) received = signal_number;
      ::kill(child, sigismember(&stops, signal_number) == 1 ? signal_number : SIGKILL);
      continue;
    }
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) break;
  }

  const bool keep = temporary && options.keep_device && fs::exists(*options.device, ec);
  if (keep) {
    disown_run_folder(run_folder);
  } else {
    fs::remove_all(run_directory, ec);
  }
  int output_error = 0;
  const auto line = [&](std::string_view tag, const std::string& text) {
    if (output_error != 0) return;
    output_error = platform::foundation::fd_io::write_all(1, format_line(options.json, tag, text));
    if (output_error != 0)
      std::fprintf(stderr, "appsim: %s: %s\n", output_failure_text(output_error).c_str(), text.c_str());
  };
  if (keep) line("os", "device kept: " + options.device->string());

  int ending_signal = 0;
  int code = kExitEnvironment;
  if (WIFSIGNALED(status)) {
    // Ended by a signal of its own (a crash, SIGKILL from outside), or by the
    // SIGKILL this process sent for one of the other ending signals.
    const int child_signal = WTERMSIG(status);
    const bool killed_here = received != 0 && sigismember(&stops, received) != 1;
    ending_signal = killed_here ? received : child_signal;
    const bool crashed =
        !killed_here && (child_signal == SIGSEGV || child_signal == SIGBUS || child_signal == SIGABRT ||
                         child_signal == SIGILL || child_signal == SIGFPE || child_signal == SIGTRAP);
    std::string text = "ended by " + signal_name(ending_signal) + (crashed ? " (the app crashed)" : "");
    if (temporary && !keep) text += "; the temporary device is removed";
    if (!temporary) text += "; the device stays at " + options.device->string();
    line("done", text);
  } else if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
    // The run's summary is out: a stop signal ends this process too, whether
    // it came here (and was passed on) or to the run's process alone.
    if (received != 0) {
      ending_signal = received;
    } else if (code > kExitSignalBase && sigismember(&stops, code - kExitSignalBase) == 1) {
      ending_signal = code - kExitSignalBase;
    }
  }
  if (ending_signal != 0) end_by_signal(ending_signal);
  if (output_error != 0 && code == kExitOk) return output_failure_code(output_error);
  return code;
}

// Blocks the signals the supervisor waits for, first thing in main: a stop
// signal that comes while the run starts waits for the supervisor, which
// passes it on, so the run ends with its done line. `original` receives the
// mask before. (One that comes before main, while the program loads, ends
// the process before it has printed or made anything.)
sigset_t take_signals(sigset_t& original) {
  const sigset_t waited = supervised_signals();
  ::sigprocmask(SIG_BLOCK, &waited, &original);
  return waited;
}

// A signal of `waited` still pending (it came when no run was supervised,
// or after the supervisor's wait ended): the process ends by it, after what
// it printed.
void end_by_pending_signal(const sigset_t& waited) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGCHLD && sigismember(&waited, s) == 1 && sigismember(&pending, s) == 1) end_by_signal(s);
}

}  // namespace
}  // namespace appsim

int main(int argc, char** argv) {
  sigset_t original;
  const sigset_t waited = appsim::take_signals(original);
  appsim::reserve_standard_descriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = appsim::parse_options(args);
  if (auto* error = std::get_if<appsim::UsageError>(&parsed)) {
    std::fprintf(stderr, "appsim: %s\n%s", error->message.c_str(), appsim::kUsage);
    appsim::end_by_pending_signal(waited);
    return appsim::kExitUsage;
  }
  auto& options = std::get<appsim::Options>(parsed);
  if (options.mode == appsim::Mode::help) {
    errno = 0;
    std::fputs(appsim::kUsage, stdout);
    std::fputs("scenario commands (run scripts and the repl; # starts a comment line):\n", stdout);
    std::fputs(platform::sim::ScenarioPlayer::reference_text().c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      const int error = errno != 0 ? errno : EIO;
      std::fprintf(stderr, "appsim: %s\n", appsim::output_failure_text(error).c_str());
      appsim::end_by_pending_signal(waited);
      return appsim::output_failure_code(error);
    }
    appsim::end_by_pending_signal(waited);
    return appsim::kExitOk;
  }
  const int code = appsim::supervise(std::move(options), original);
  std::fflush(stdout);
  std::fflush(stderr);
  appsim::end_by_pending_signal(waited);
  std::_Exit(code);
}
