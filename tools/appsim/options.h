#pragma once
// The appsim command line.
// Stateless: any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace appsim {

enum class Mode { demo, run, repl, help };

struct Options {
  Mode mode = Mode::help;
  std::optional<std::filesystem::path> device;  // --device DIR
  std::optional<std::filesystem::path> bundle;  // --bundle B
  std::optional<std::string> profile;           // --profile NAME
  std::filesystem::path script;                 // run: SCRIPT
  bool fakes = false;                           // --fakes (always on for demo)
  bool quiet_svc = false;                       // --quiet-svc
  bool json = false;                            // --json
  bool reinstall = false;                       // --reinstall
  bool platform_demo = false;                   // --platform-demo: the platform demo app
  bool verbose = false;                         // --verbose: svc lines list the request headers
  std::vector<std::string> hosts;               // --host NAME (repeatable): more loopback sites
  bool keep_device = false;                     // --keep-device: a temporary device stays (its path printed)
};

// Exit codes. A run stopped by a signal (SIGINT, SIGTERM, ...) ends by it
// after its summary; a run whose app crashed (134 abort, 139 segv in a shell)
// ends by the app's signal.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // an expectation, wait or command failed
constexpr int kExitUsage = 2;        // a bad command line or script line, or a device folder in use
constexpr int kExitEnvironment = 3;  // the run could not start: folders, files, services, boot
constexpr int kExitOutput = 4;       // its output could not be written (a full disk, /dev/full)
// 128 + the signal: its output closed (141, as SIGPIPE would); between the
// run's two processes also the signal that stopped the run.
constexpr int kExitSignalBase = 128;

struct UsageError {
  std::string message;
};

// `args` without the program name. "--name value" and "--name=value" both work.
std::variant<Options, UsageError> parse_options(const std::vector<std::string>& args);

// Why a command line appsim reads asks for a run it refuses before anything
// starts (demo with another profile or --reinstall: demo plays on a new
// device with the default profile); nullopt when none. Such a run prints the
// reason and its done line, not the usage.
std::optional<std::string> refusal(const Options& options);

extern const char* const kUsage;

}  // namespace appsim
