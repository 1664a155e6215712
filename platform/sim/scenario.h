#pragma once
// Scenario scripts: one command per line, "#" starts a comment line, JSON
// arguments ({...}, [...]) and JSON-quoted strings allowed.
//
// The player runs as a source of the main run loop, one command per turn.
// Waits check their condition each turn until a deadline (default 10 s on
// the dispatch clock); a missed deadline or a failed expect sets exit code 1
// and the player goes on with the next command. A script that does not parse
// never starts (exit code 2, the message names the line). Every command
// emits a step line; the end emits "N steps, M expectations, K failed"
// (waits and expects count as expectations).
//
// Threads: parsing is pure and callable from any thread; a ScenarioPlayer is
// made, started and run on the main thread (its commands run there, as a
// source of the main run loop).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::sim {

// One command of the scenario language: its syntax (the command name, for
// wait and expect also the kind, then the arguments), what it does, and a
// line that parses.
struct CommandReference {
  std::string_view syntax;   // "wait console TEXT [TIMEOUT]"
  std::string_view summary;
  std::string_view example;  // "wait console \"launched\" 5s"
};

struct Command {
  int line = 0;                                // 1-based line in the script
  std::string name;                            // "tap-link", "wait", ...
  std::vector<std::string> args;               // positional; JSON arguments as their text
  std::map<std::string, std::string> options;  // "--url" -> value; flags -> ""
  std::optional<double> timeout_s;             // wait deadline given on the line
  std::string text;                            // the line as written, trimmed
};

class ScenarioPlayer {
 public:
  struct ParseError {
    int line = 0;
    std::string message;
    std::string describe() const;  // "line N: message"
  };

  static constexpr double default_timeout_s = 10;

  // The whole script; the first bad line is the error.
  static std::variant<std::vector<Command>, ParseError> parse(std::string_view text);
  // One line: nullopt for a blank or comment line.
  static std::variant<std::optional<Command>, ParseError> parse_line(std::string_view line, int line_number = 1);

  // Every command the parser accepts, in the order help lists them.
  static const std::vector<CommandReference>& reference();
  // The list as help prints it: one line per command, then the durations.
  static std::string reference_text();
  // Whether `name` is a command of the reference.
  static bool known_command(std::string_view name);

  // The service names that `wait request`, `expect request/requests/no-request`
  // and `route` lines name, checked against `known` (the services of the run;
  // empty when none run). The first line naming another is the error.
  static std::optional<ParseError> check_services(const std::vector<Command>& commands,
                                                  const std::vector<std::string>& known);

  explicit ScenarioPlayer(std::vector<Command> commands);
  ~ScenarioPlayer();
  ScenarioPlayer(const ScenarioPlayer&) = delete;
  ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

  // Posts the first turn to the main run loop.
  void start();
  bool finished() const;
  int exit_code() const;  // 0 ok, 1 a failed expect or wait
  // Runs on the main thread after the done line.
  void set_on_finished(std::function<void()> fn);

  int steps() const;
  int expectations() const;
  int failed() const;

  // For the repl: run_line refuses (2) a line naming a service not in `known`.
  void set_known_services(std::vector<std::string> known);
  // For the repl: waits and sleeps of run_line end early once `stop` is true
  // (checked on the main thread each turn).
  void set_stop_check(std::function<bool()> stop);

  // For the repl: parses and runs one line now on the calling (main) thread;
  // waits and sleeps pump the main run loop. 0 ok (also for blank lines),
  // 1 a failed command, expect or wait, 2 a line that does not parse.
  // `line_number` names the input line in errors (default: the next step's).
  int run_line(std::string_view line, int line_number = 0);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::sim
