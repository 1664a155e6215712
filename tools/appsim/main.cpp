// appsim: runs the app (or, with --platform-demo, the platform demo app) on
// the simulated device, driven by a scenario script (run), by standard input
// (repl), or by the built-in demo scenario (demo).
//
// The process forks once at the start: the child plays the run, the parent
// supervises it. The parent passes SIGINT, SIGTERM and SIGHUP on, and when
// the child has ended (also by a crash or SIGKILL) removes the run's own
// folder (a temporary device, the loopback authority's root) and ends as the
// child did.
#include <signal.h>
#include <stdlib.h>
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

// The signal (or SIGPIPE for a closed output) that ends the run early; 0 while
// it goes on. Set by the signal thread or the line printer, read on the main
// thread.
std::atomic<int> g_stop{0};

bool stopped() { return g_stop.load() != 0; }

void request_stop(int signal_number) {
  int none = 0;
  if (!g_stop.compare_exchange_strong(none, signal_number)) return;
  // Wakes the main run loop, whose loops check stopped() each turn.
  RunLoop::main().perform([] {});
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal " + std::to_string(signal_number);
  }
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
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

// Every line of the run goes out here. A write that fails because the reader
// went away ends the run as SIGPIPE would, but cleanly.
void install_printer(const Options& options) {
  sim::set_line_sink([json = options.json, quiet_svc = options.quiet_svc](sim::Tag tag, std::string_view text) {
    if (quiet_svc && tag == sim::Tag::svc) return;
    if (platform::foundation::fd_io::write_all(1, format_line(json, sim::tag_name(tag), text)) == EPIPE)
      request_stop(SIGPIPE);
  });
}

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = platform::os::FileManager::shared().read(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

int fail(const std::string& message, int code) {
  std::fprintf(stderr, "appsim: %s\n", message.c_str());
  return code;
}

int fail(const Failure& failure) { return fail(failure.message, failure.exit_code); }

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

  int run() {
    start_signal_thread();
    install_printer(options_);
    sim::set_show_request_headers(options_.verbose);

    const fs::path bundle = options_.bundle.value_or(default_bundle());
    if (!fs::is_regular_file(bundle / "Info.plist")) return fail("no app bundle at " + bundle.string(), kExitUsage);

    std::vector<sim::Command> commands;
    fs::path script;
    if (options_.mode != Mode::repl) {
      script = options_.mode == Mode::demo
                   ? executable_directory() / "scenarios" / (options_.platform_demo ? "demo-platform.txt" : "demo.txt")
                   : options_.script;
      const auto text = read_file(script);
      if (!text) return fail("cannot read the script " + script.string(), kExitUsage);
      auto parsed = sim::ScenarioPlayer::parse(*text);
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
        return fail(std::string("cannot start the loopback services: ") + e.what(), kExitUsage);
      } catch (const std::exception& e) {
        return fail(std::string("cannot start the loopback services: ") + e.what(), kExitEnvironment);
      }
    }
    if (stopped()) return interrupted(std::nullopt);

    auto prepared = prepare_device(options_, *options_.device, temporary_);
    if (auto* f = std::get_if<Failure>(&prepared)) return fail(*f);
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

 private:
  struct Counts {
    int steps = 0, expectations = 0, failed = 0;
  };

  // The supervising parent passes SIGINT, SIGTERM and SIGHUP on; they are
  // blocked in every thread of this process (the mask is inherited) and taken
  // here. The first one ends the run; later ones change nothing.
  static void start_signal_thread() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) == 0) request_stop(signal_number);
      }
    }).detach();
  }

  int not_run(const fs::path& script, const sim::ScenarioPlayer::ParseError& error) {
    const std::string name = script.empty() ? std::string("standard input") : script.filename().string();
    sim::emit(sim::Tag::done, "not run: " + name + " " + error.describe());
    return fail((script.empty() ? name : script.string()) + ": " + error.describe(), kExitUsage);
  }

  // A start that failed after the device folder was made leaves no folder it made.
  int start_failed(const Failure& failure) {
    remove_made_folder(device_);
    device_ = {};
    return fail(failure);
  }

  // The summary of a run ended early: a done line, and on standard error
  // when the output is gone.
  int interrupted(const std::optional<Counts>& counts) {
    const int signal_number = g_stop.load();
    std::string text = signal_number == SIGPIPE ? "output closed" : "interrupted by " + signal_name(signal_number);
    if (counts) {
      text += ": " + std::to_string(counts->steps) + " steps, " + std::to_string(counts->expectations) +
              " expectations, " + std::to_string(counts->failed) + " failed";
    } else {
      text += " before the run started";
    }
    if (signal_number == SIGPIPE) {
      std::fprintf(stderr, "appsim: %s\n", text.c_str());
    } else {
      sim::emit(sim::Tag::done, text);
    }
    return kExitSignalBase + signal_number;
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

// Runs the session in a child process and waits for it, passing the stop
// signals on; then removes the run's folder (unless --keep-device keeps a
// temporary device) and ends as the child ended.
int supervise(Options options) {
  sigset_t waited = stop_signals();
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  // A closed output is seen as a failed write (EPIPE), in both processes.
  std::signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "appsim-XXXXXX").string();
  if (ec || !::mkdtemp(pattern.data())) return fail("cannot make a temporary folder for the run", kExitEnvironment);
  const fs::path run_directory = pattern;
  const bool temporary = !options.device;
  if (temporary) options.device = run_directory / "device";

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const std::string why = std::strerror(errno);
    fs::remove_all(run_directory, ec);
    return fail("cannot start the run: " + why, kExitEnvironment);
  }
  if (child == 0) {
    // The run never outlives its supervisor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(kExitEnvironment);
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &child_signal, nullptr);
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
      ::kill(child, signal_number);
      continue;
    }
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) break;
  }

  const bool keep = temporary && options.keep_device && fs::exists(*options.device, ec);
  if (!keep) fs::remove_all(run_directory, ec);
  const auto line = [&](std::string_view tag, const std::string& text) {
    (void)platform::foundation::fd_io::write_all(1, format_line(options.json, tag, text));
  };
  if (keep) line("os", "device kept: " + options.device->string());

  if (!WIFSIGNALED(status)) return WIFEXITED(status) ? WEXITSTATUS(status) : kExitEnvironment;
  const int signal_number = WTERMSIG(status);
  const bool crashed = signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGABRT ||
                       signal_number == SIGILL || signal_number == SIGFPE || signal_number == SIGTRAP;
  std::string text = "ended by " + signal_name(signal_number) + (crashed ? " (the app crashed)" : "");
  if (temporary && !keep) text += "; the temporary device is removed";
  if (!temporary) text += "; the device stays at " + options.device->string();
  line("done", text);
  // End by the same signal, without a core dump of this process.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::signal(signal_number, SIG_DFL);
  sigset_t raised;
  sigemptyset(&raised);
  sigaddset(&raised, signal_number);
  sigprocmask(SIG_UNBLOCK, &raised, nullptr);
  ::raise(signal_number);
  return kExitSignalBase + signal_number;
}

}  // namespace
}  // namespace appsim

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = appsim::parse_options(args);
  if (auto* error = std::get_if<appsim::UsageError>(&parsed)) {
    std::fprintf(stderr, "appsim: %s\n%s", error->message.c_str(), appsim::kUsage);
    return appsim::kExitUsage;
  }
  auto& options = std::get<appsim::Options>(parsed);
  if (options.mode == appsim::Mode::help) {
    std::fputs(appsim::kUsage, stdout);
    std::fputs("scenario commands (run scripts and the repl; # starts a comment line):\n", stdout);
    std::fputs(platform::sim::ScenarioPlayer::reference_text().c_str(), stdout);
    return appsim::kExitOk;
  }
  const int code = appsim::supervise(std::move(options));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
