// appsim's command-line parsing, the host and profile name checks, and the
// usage text.
#include "tools/appsim/options.h"

#include <algorithm>
#include <cctype>

namespace appsim {

const char* const kUsage =
    "usage: appsim demo [OPTIONS]\n"
    "       appsim run [--device DIR] [--bundle B] [OPTIONS] SCRIPT\n"
    "       appsim repl [--device DIR] [--bundle B] [OPTIONS]   (commands from standard input; 'help' lists them)\n"
    "       appsim help                                         (this text and the scenario commands)\n"
    "options:\n"
    "  --device DIR     use this device folder (kept; one run at a time); default: a fresh temporary one\n"
    "  --keep-device    keep the temporary device at the end and print its path\n"
    "  --bundle B       the app bundle; default: App.app of this build\n"
    "  --profile NAME   device profile from devices/ (default, ios9, ios10, appstore) for a new device\n"
    "  --fakes          start the loopback services and route the app's hosts to them (demo always does)\n"
    "  --host NAME      also serve the site NAME on loopback (service NAME; repeatable; implies --fakes)\n"
    "  --quiet-svc      leave out the service request lines\n"
    "  --verbose        service request lines list the request headers\n"
    "  --json           one JSON object per line: {\"tag\":...,\"text\":...}\n"
    "  --reinstall      delete the app's container before start (the keychain stays)\n"
    "  --platform-demo  launch the platform demo app instead of the app (demo: scenarios/demo-platform.txt)\n"
    "  --help           this text\n"
    "demo plays on a new device with the default profile: it takes no --profile, --reinstall or used device.\n"
    "exit code: 0 every expectation held, 1 one failed, 2 a bad command line or script line or a device in use,\n"
    "  3 the run could not start (folders, files, services, boot), 4 the output could not be written,\n"
    "  141 the output closed; a signal that stops the run (SIGINT, SIGTERM, SIGHUP, ...) ends it by that signal\n"
    "  after its summary (130, 143, 129 in a shell), a crashed app by the app's signal (134 abort, 139 segv)\n";

namespace {

// A DNS name: labels of letters, digits and '-', at least one dot.
bool valid_host_name(const std::string& name) {
  // Up to 253 characters and at least one dot, so "localhost" is refused while "api.example.test"
  // passes.
  if (name.empty() || name.size() > 253 || name.find('.') == std::string::npos) return false;
  // Empty labels are refused: ".a", "a." and "a..b" all fail here.
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) return false;
  // Callers lowercase first, so the character check admits only what the set of letters, digits,
  // '-' and '.' allows; the unsigned char parameter keeps std::isalnum defined for bytes above
  // 127.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

// Letters, digits, '-' and '_' only: no '/' or '.', so a name joined as devices/NAME.json cannot
// step out of that folder.
bool valid_profile_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

}  // namespace

std::variant<Options, UsageError> parse_options(const std::vector<std::string>& args) {
  Options o;
  if (args.empty()) return UsageError{"no command given"};
  const std::string& command = args[0];
  if (command == "demo") o.mode = Mode::demo;
  else if (command == "run") o.mode = Mode::run;
  else if (command == "repl") o.mode = Mode::repl;
  else if (command == "help" || command == "--help" || command == "-h") {
    o.mode = Mode::help;
    return o;
  } else {
    return UsageError{"unknown command '" + command + "'"};
  }

  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    // Anything not starting with "--" is positional, including "-h" and "-x"; those are judged
    // after the loop.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      positional.push_back(arg);
      continue;
    }
    std::optional<std::string> inline_value;
    // The split is at the first '=', so "--device=a=b" gives the value "a=b", and a flag given
    // "=..." is refused by flag().
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      // Consumes the next argument whatever it looks like: in "--device --json", "--json" becomes
      // the device path.
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto flag = [&](bool& target) -> std::optional<UsageError> {
      if (inline_value) return UsageError{arg + " takes no value"};
      target = true;
      return std::nullopt;
    };
    std::optional<UsageError> error;
    if (arg == "--device" || arg == "--bundle" || arg == "--profile") {
      auto v = value();
      // "--device=" and a trailing "--device" both end here.
      if (!v || v->empty()) return UsageError{arg + " needs a value"};
      if (arg == "--device") o.device = *v;
      else if (arg == "--bundle") o.bundle = *v;
      else if (!valid_profile_name(*v)) return UsageError{"--profile: '" + *v + "' is not a profile name"};
      else o.profile = *v;
    } else if (arg == "--host") {
      auto v = value();
      if (!v || v->empty()) return UsageError{arg + " needs a value"};
      std::string host = *v;
      // Lowercased before the check and the duplicate test, so "API.Example.test" and
      // "api.example.test" count as one host; the error quotes the text as given.
      std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!valid_host_name(host)) return UsageError{"--host: '" + *v + "' is not a host name"};
      // Duplicates are dropped and the first order kept.
      if (std::find(o.hosts.begin(), o.hosts.end(), host) == o.hosts.end()) o.hosts.push_back(host);
    } else if (arg == "--verbose") {
      error = flag(o.verbose);
    } else if (arg == "--fakes") {
      error = flag(o.fakes);
    } else if (arg == "--quiet-svc") {
      error = flag(o.quiet_svc);
    } else if (arg == "--json") {
      error = flag(o.json);
    } else if (arg == "--reinstall") {
      error = flag(o.reinstall);
    } else if (arg == "--platform-demo") {
      error = flag(o.platform_demo);
    } else if (arg == "--keep-device") {
      error = flag(o.keep_device);
    } else if (arg == "--help") {
      // A fresh Options is returned, dropping what was parsed so far, and options after --help are
      // never looked at.
      Options help;
      help.mode = Mode::help;
      return help;
    } else if (arg == "--") {
      // Everything after "--" is positional, even "-h", which the check below still turns into
      // help.
      for (++i; i < args.size(); ++i) positional.push_back(args[i]);
    } else {
      return UsageError{"unknown option " + arg};
    }
    if (error) return *error;
  }

  // "-h" anywhere among the positionals gives help, but only once every option has parsed.
  if (std::find(positional.begin(), positional.end(), "-h") != positional.end()) {
    Options help;
    help.mode = Mode::help;
    return help;
  }
  if (o.mode == Mode::run) {
    // With "run --bundle s.txt", the script name was taken as the bundle, so the message says what
    // --bundle consumed.
    if (positional.empty() && o.bundle)
      return UsageError{"run takes one SCRIPT (--bundle took '" + o.bundle->string() +
                        "' as the app bundle; the script comes last)"};
    if (positional.size() != 1) return UsageError{"run takes one SCRIPT"};
    o.script = positional[0];
  } else if (!positional.empty()) {
    return UsageError{"unexpected argument '" + positional[0] + "'"};
  }
  // Any --host implies the loopback services, as the usage says.
  if (o.mode == Mode::demo || !o.hosts.empty()) o.fakes = true;
  // demo's own refusals come later (refusal()), with a done line.
  if (o.mode != Mode::demo && o.reinstall && !o.device)
    return UsageError{"--reinstall needs --device (a new device has nothing installed)"};
  // A folder named by --device is never removed, so keeping it is meaningless.
  if (o.keep_device && o.device) return UsageError{"--keep-device is for a temporary device; a --device folder is kept"};
  return o;
}

// Only demo is ever refused; "--profile default" passes, since demo plays that profile anyway.
std::optional<std::string> refusal(const Options& o) {
  if (o.mode != Mode::demo) return std::nullopt;
  if (o.profile && *o.profile != "default")
    return "demo plays the default profile's timeline; play a scenario with run --profile " + *o.profile;
  if (o.reinstall) return "demo plays on a new device, which has nothing to reinstall";
  return std::nullopt;
}

}  // namespace appsim
