// The scenario line parser: accepted lines, comments, JSON arguments, and bad
// lines reported with their line number.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/sim/scenario.h"
#include "platform/testing/files.h"

namespace platform::sim::test {
namespace {

// One line the parser must accept and what it must yield: the command name, positional args in
// order, options keyed by flag (a flag without a value maps to the empty string), and the timeout
// in seconds when the line gives one.
struct Good {
  std::string line;
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
  std::optional<double> timeout;
};

// Durations convert as follows: "500ms" gives timeout 0.5, "1.5m" gives 90, and a bare "3" after
// wait idle gives 3; inside route lines a delay becomes milliseconds in args, so "1.5s" gives
// "1500" and "250ms" gives "250".
TEST(ScenarioParse, AcceptedLines) {
  // Quoted words lose their quotes, except a script-message body, which keeps them. A trailing
  // duration is a timeout only when it is its own unquoted word. After expect request, "header X
  // absent" becomes header-absent X and "header X not v" becomes header-not x v; a quoted "absent"
  // is rewritten the same way.
  const Good cases[] = {
      {"launch", "launch", {}, {}, {}},
      {"  launch --url https://a.example.org/x --options {\"k\": [1, {\"n\": \"}\"}]}", "launch", {},
       {{"--url", "https://a.example.org/x"}, {"--options", "{\"k\": [1, {\"n\": \"}\"}]}"}}, {}},
      {"push {\"aps\":{\"alert\":\"Hi there\"}} --content-available", "push", {"{\"aps\":{\"alert\":\"Hi there\"}}"},
       {{"--content-available", ""}}, {}},
      {"tap-notification {} --action reply --text \"on my way\"", "tap-notification", {"{}"},
       {{"--action", "reply"}, {"--text", "on my way"}}, {}},
      {"wait console User accepted notifications: true", "wait", {"console", "User accepted notifications: true"}, {},
       {}},
      {"wait console ready 2s", "wait", {"console", "ready"}, {}, 2.0},
      {"wait console \"ends in 5s\"", "wait", {"console", "ends in 5s"}, {}, {}},
      {"wait syslog \"[Core][I-COR000001] Configuring the default app.\" 5s", "wait",
       {"syslog", "[Core][I-COR000001] Configuring the default app."}, {}, 5.0},
      {"wait syslog [I-COR000022] 2s", "wait", {"syslog", "[I-COR000022]"}, {}, 2.0},
      {"expect syslog \"[I-COR000022]\"", "expect", {"syslog", "[I-COR000022]"}, {}, {}},
      {"expect syslog ends in 5s", "expect", {"syslog", "ends in 5s"}, {}, {}},
      {"wait request push POST /api/v1/players 500ms", "wait", {"request", "push", "POST", "/api/v1/players"}, {},
       0.5},
      {"wait page-finished", "wait", {"page-finished"}, {}, {}},
      {"wait idle 3", "wait", {"idle"}, {}, 3.0},
      {"sleep 250ms", "sleep", {}, {}, 0.25},
      {"skip-time 11s", "skip-time", {}, {}, 11.0},
      {"expect screen window(key)*Menu", "expect", {"screen", "window(key)*Menu"}, {}, {}},
      {"expect request intranet POST /api/reraviror/register header Cookie \"*PHPSESSID=*\" json {\"player-id\": \"*\"}",
       "expect",
       {"request", "intranet", "POST", "/api/reraviror/register", "header", "Cookie", "*PHPSESSID=*", "json",
        "{\"player-id\": \"*\"}"},
       {},
       {}},
      {"expect no-request intranet /api/reraviror/register", "expect",
       {"no-request", "intranet", "/api/reraviror/register"}, {}, {}},
      {"script-message crash {\"a\":1}", "script-message", {"crash", "{\"a\":1}"}, {}, {}},
      {"script-message ping \"text body\"", "script-message", {"ping", "\"text body\""}, {}, {}},
      {"js-alert Are you sure? #1", "js-alert", {"Are you sure? #1"}, {}, {}},
      {"tap-alert \"OK\"", "tap-alert", {"OK"}, {}, {}},
      {"purchase org.example.pro 3", "purchase", {"org.example.pro", "3"}, {}, {}},
      {"location 52.52 -13.4", "location", {"52.52", "-13.4"}, {}, {}},
      {"location 52.52 -13.4 12.5 30", "location", {"52.52", "-13.4", "12.5", "30"}, {}, {}},
      {"device-token 00FFa1", "device-token", {"00FFa1"}, {}, {}},
      {"network wwan", "network", {"wwan"}, {}, {}},
      {"files Library/Preferences", "files", {"Library/Preferences"}, {}, {}},
      {"crash exception", "crash", {"exception"}, {}, {}},
      {"crash stack-overflow", "crash", {"stack-overflow"}, {}, {}},
      {"expect request intranet POST /r header Cookie absent header cookie not tracker header Cookie \"absent\"",
       "expect",
       {"request", "intranet", "POST", "/r", "header-absent", "Cookie", "header-not", "cookie", "tracker",
        "header-absent", "Cookie"},
       {},
       {}},
      {"expect requests intranet POST /r 0", "expect", {"requests", "intranet", "POST", "/r", "0"}, {}, {}},
      {"expect requests push GET /p 2 header Accept *json json {}", "expect",
       {"requests", "push", "GET", "/p", "2", "header", "Accept", "*json", "json", "{}"}, {}, {}},
      {"mark", "mark", {}, {}, {}},
      {"reset-routes", "reset-routes", {}, {}, {}},
      {"universal-link", "universal-link", {}, {}, {}},
      {"universal-link https://a.example.org/x --type \"\"", "universal-link", {"https://a.example.org/x"},
       {{"--type", ""}}, {}},
      {"universal-link --type org.example.handoff", "universal-link", {}, {{"--type", "org.example.handoff"}}, {}},
      {"route intranet POST /api/x status 500 header Set-Cookie \"a=1; Path=/\" header Set-Cookie b= "
       "header X-Empty \"\" body \"<html> oops\" delay 1.5s",
       "route",
       {"intranet", "POST", "/api/x", "status", "500", "header", "Set-Cookie", "a=1; Path=/", "header", "Set-Cookie",
        "b=", "header", "X-Empty", "", "body", "<html> oops", "delay", "1500"},
       {},
       {}},
      {"route partner.example get /* json {\"a\": [1]} delay 250ms", "route",
       {"partner.example", "get", "/*", "json", "{\"a\": [1]}", "delay", "250"}, {}, {}},
      {"route intranet GET /x drop", "route", {"intranet", "GET", "/x", "drop"}, {}, {}},
      {"route intranet GET /x delay 2s refuse", "route", {"intranet", "GET", "/x", "delay", "2000", "refuse"}, {}, {}},
      // Minutes; a number with a unit that is no duration stays text when quoted or not a lone number.
      {"wait console ready 1m", "wait", {"console", "ready"}, {}, 60.0},
      {"wait request intranet GET / 1.5m", "wait", {"request", "intranet", "GET", "/"}, {}, 90.0},
      {"sleep 2m", "sleep", {}, {}, 120.0},
      {"wait console \"up 1h\"", "wait", {"console", "up 1h"}, {}, {}},
      {"wait console running on 64bit", "wait", {"console", "running on 64bit"}, {}, {}},
      {"expect console took 1h", "expect", {"console", "took 1h"}, {}, {}},
      // A byte-order mark before the first word.
      {"\xEF\xBB\xBFlaunch", "launch", {}, {}, {}},
  };
  // parse_line returns a variant of ParseError or an optional Command; an empty optional would
  // stand for a line with no command, which none of these cases is.
  for (const Good& c : cases) {
    auto parsed = ScenarioPlayer::parse_line(c.line, 7);
    auto* error = std::get_if<ScenarioPlayer::ParseError>(&parsed);
    // The streamed describe() is only evaluated when the assertion fails, that is when error is
    // non-null.
    ASSERT_EQ(error, nullptr) << c.line << ": " << error->describe();
    const auto& cmd = std::get<std::optional<Command>>(parsed);
    ASSERT_TRUE(cmd.has_value()) << c.line;
    EXPECT_EQ(cmd->line, 7);
    EXPECT_EQ(cmd->name, c.name) << c.line;
    EXPECT_EQ(cmd->args, c.args) << c.line;
    EXPECT_EQ(cmd->options, c.options) << c.line;
    // Compares optional<double>, so a line without a timeout must leave timeout_s empty rather
    // than zero.
    EXPECT_EQ(cmd->timeout_s, c.timeout) << c.line;
  }
}

// Each bad line must give a ParseError that carries the number passed in, a message containing the
// expected fragment, and a describe() text that starts with "line ", the number and a colon.
TEST(ScenarioParse, BadLinesNameTheProblem) {
  // Unlike the accepted cases, "1h" and "5min" are refused where a timeout is expected, even
  // though "1h" stays plain text inside quotes or among other words; a prefix that is stripped
  // once before the first word is not stripped twice.
  const std::pair<std::string, std::string> cases[] = {
      {"fly away", "unknown command \"fly\""},
      {"launch --colour red", "unknown option \"--colour\""},
      {"launch --url", "missing value of --url"},
      {"launch --url relative/path", "not an absolute URL"},
      {"launch --options [1]", "--options must be a JSON object"},
      {"push {\"aps\": }", "the payload is not valid JSON"},
      {"push {\"aps\": {}", "unterminated JSON argument"},
      {"push", "missing notification payload"},
      {"push {} --content-available yes", "unknown option \"yes\""},
      {"authorize maybe", "expected allow|deny"},
      {"network up", "expected on|off|wwan"},
      {"crash overflow", "expected segv|stack-overflow|abort|exception"},
      {"rotate 9", "not an orientation"},
      {"token-error abc", "not an error code"},
      {"device-token 0g", "not a hex token"},
      {"purchase", "missing product"},
      {"purchase pro 0", "not a quantity"},
      {"location 91 0", "not a latitude"},
      {"location 1 2 near", "not a horizontal accuracy"},
      {"location 1 2 5 high", "not a vertical accuracy"},
      {"location 1 2 5 6 7", "unexpected argument \"7\""},
      {"sleep soon", "not a duration"},
      {"skip-time", "missing duration"},
      {"skip-time a-while", "not a duration"},
      {"wait", "missing"},
      {"wait forever", "expected page-finished|console|syslog|request|alert|idle"},
      {"wait syslog", "missing system log text"},
      {"expect syslog", "missing system log text"},
      {"wait page-finished 1s extra", "unexpected argument"},
      {"wait request push POST", "missing path"},
      {"wait console", "missing console text"},
      {"expect console \"unterminated", "unterminated quoted string"},
      {"expect screen", "missing screen pattern"},
      {"terminate now", "unexpected argument \"now\""},
      {"{\"a\":1}", "unknown command"},
      {"expect request push POST /x header Accept", "missing header value pattern"},
      {"expect request push POST /x json {\"a\":}", "the JSON body pattern is not valid JSON"},
      {"expect request push POST /x json", "missing JSON body pattern"},
      {"expect request push POST /x body abc", "unexpected argument \"body\""},
      {"expect no-request push /x header A b", "unexpected argument"},
      {"script-message name {bad json}", "the message body is not valid JSON"},
      {"expect request push POST /x header Accept not", "missing header value pattern after not"},
      {"expect requests push POST /x", "missing count"},
      {"expect requests push POST /x many", "not a count"},
      {"expect requests push POST /x -1", "not a count"},
      {"mark here", "unexpected argument"},
      {"universal-link relative/path", "not an absolute URL"},
      {"universal-link --type", "missing value of --type"},
      {"universal-link https://a.example.org/ --kind x", "unexpected argument \"--kind\""},
      {"universal-link --type a https://a.example.org/", "unexpected argument"},
      {"route", "missing service"},
      {"route intranet GET", "missing path"},
      {"route intranet G3T /x", "not a method"},
      {"route intranet GET x", "a path starts with /"},
      {"route intranet GET /x status 42", "not a status"},
      {"route intranet GET /x status 200 status 500", "status given twice"},
      {"route intranet GET /x body a json {}", "body given twice"},
      {"route intranet GET /x drop refuse", "drop|refuse given twice"},
      {"route intranet GET /x header", "missing header name"},
      {"route intranet GET /x header Bad:Name v", "not a header name"},
      {"route intranet GET /x header X-A", "missing header value"},
      {"route intranet GET /x header X-A \"a\\r\\nB: c\"", "a header value is one line"},
      {"route intranet GET /x json {\"a\"}", "the JSON body is not valid JSON"},
      {"route intranet GET /x delay soon", "not a duration"},
      {"route intranet GET /x teapot", "unexpected argument \"teapot\""},
      {"wait console ready 1h", "not a timeout: \"1h\""},
      {"wait syslog ready 5min", "not a timeout: \"5min\""},
      {"wait page-finished 1h", "not a timeout"},
      {"help", "unknown command \"help\""},
      {"\xEF\xBB\xBF\xEF\xBB\xBFlaunch", "unknown command"},
  };
  for (const auto& [line, message] : cases) {
    auto parsed = ScenarioPlayer::parse_line(line, 3);
    auto* error = std::get_if<ScenarioPlayer::ParseError>(&parsed);
    ASSERT_NE(error, nullptr) << line;
    EXPECT_EQ(error->line, 3);
    // A substring match, so each case names only a distinctive part and the parser is free to add
    // context around it.
    EXPECT_NE(error->message.find(message), std::string::npos) << line << " -> " << error->message;
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(error->describe().rfind("line 3: ", 0), 0u) << error->describe();
  }
}

// parse numbers lines from one, counting blank and comment lines, accepts CRLF endings, and
// returns either every command or the first error alone.
TEST(ScenarioParse, ScriptsSkipCommentsAndBlankLinesAndStopAtTheFirstBadLine) {
  auto parsed = ScenarioPlayer::parse("# a demo\n\nlaunch\r\n   # indented comment\nwait page-finished\n\n");
  ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(parsed));
  const auto& commands = std::get<std::vector<Command>>(parsed);
  // Only launch and wait page-finished become commands; the comments, indented or not, and the
  // blank lines still advance the count, which puts launch third and the wait fifth.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].line, 3);
  // The stored text has the carriage return removed.
  EXPECT_EQ(commands[0].text, "launch");
  EXPECT_EQ(commands[1].line, 5);

  // The misspelled wait is reported; the nonsense line after it is never reached, because parsing
  // stops at the first bad line.
  auto bad = ScenarioPlayer::parse("launch\n# ok\nbackground\nwiat idle\nnonsense too\n");
  ASSERT_TRUE(std::holds_alternative<ScenarioPlayer::ParseError>(bad));
  EXPECT_EQ(std::get<ScenarioPlayer::ParseError>(bad).line, 4);

  // An empty script is valid and yields no commands.
  auto empty = ScenarioPlayer::parse("");
  ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(empty));
  EXPECT_TRUE(std::get<std::vector<Command>>(empty).empty());
}

// The reference help prints and the docs list: every command the parser
// accepts is in it (the parser refuses other names), each example parses as
// its command, every wait and expect kind the parser takes has an entry, and
// the docs' command table lists every syntax as written.
TEST(ScenarioParse, TheReferenceListsEveryAcceptedCommandAndTheDocsListTheReference) {
  // The test stops here when the docs file is missing, rather than reporting every syntax as
  // absent.
  ASSERT_TRUE(std::filesystem::is_regular_file(SIM_REFERENCE_DOC)) << SIM_REFERENCE_DOC;
  const std::string doc = platform::testing::read_file(SIM_REFERENCE_DOC);
  std::set<std::string> listed;
  // Each entry gives a syntax, an example and a summary; the syntax's first word is the command
  // and, for wait and expect, its second word is the kind.
  for (const CommandReference& entry : ScenarioPlayer::reference()) {
    const std::string syntax(entry.syntax);
    SCOPED_TRACE(syntax);
    // set::insert reports false for a syntax that is already listed.
    EXPECT_TRUE(listed.insert(syntax).second) << "listed twice";
    std::istringstream words(syntax);
    std::string name, kind;
    words >> name >> kind;
    EXPECT_TRUE(ScenarioPlayer::known_command(name));
    // Called without a line number, so parse_line has a default for it.
    auto parsed = ScenarioPlayer::parse_line(entry.example);
    auto* error = std::get_if<ScenarioPlayer::ParseError>(&parsed);
    ASSERT_EQ(error, nullptr) << entry.example << ": " << error->describe();
    const auto& cmd = std::get<std::optional<Command>>(parsed);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->name, name) << entry.example;
    // For wait and expect the example's first argument must be the kind its syntax names, e.g. a
    // syntax starting "wait console" needs args[0] == "console".
    if (name == "wait" || name == "expect") {
      EXPECT_EQ(cmd->args.at(0), kind) << entry.example;
    }
    EXPECT_FALSE(entry.summary.empty());
    // The docs must hold the syntax verbatim between backticks.
    EXPECT_NE(doc.find("`" + syntax + "`"), std::string::npos) << "not in " << SIM_REFERENCE_DOC;
    EXPECT_NE(ScenarioPlayer::reference_text().find(syntax), std::string::npos);
  }
  // The kinds the parser takes, from its own refusal of an unknown one.
  for (const std::string command : {"wait", "expect"}) {
    // The parser's refusal lists its kinds, e.g. "expected
    // page-finished|console|syslog|request|alert|idle" for wait, as the bad-line cases show.
    auto parsed = ScenarioPlayer::parse_line(command + " no-such-kind");
    auto* error = std::get_if<ScenarioPlayer::ParseError>(&parsed);
    ASSERT_NE(error, nullptr);
    const std::string& message = error->message;
    ASSERT_EQ(message.rfind("expected ", 0), 0u) << message;
    // Takes the text after "expected " (nine characters) up to the first comma; with no comma,
    // find returns npos and substr clamps the length to the end of the message.
    std::istringstream kinds(message.substr(9, message.find(',') - 9));
    std::string kind;
    int count = 0;
    while (std::getline(kinds, kind, '|')) {
      ++count;
      bool found = false;
      // A kind counts as listed when some syntax is exactly "command kind" or starts with it plus
      // a space, so a longer kind sharing a prefix does not count.
      for (const std::string& syntax : listed) found = found || syntax.rfind(command + " " + kind + " ", 0) == 0 ||
                                                           syntax == command + " " + kind;
      EXPECT_TRUE(found) << command << " " << kind << " is not in the reference";
    }
    // At least six kinds, so a message that splits into too few pieces fails instead of passing
    // with nothing checked.
    EXPECT_GE(count, 6) << message;
  }
  // A lower-case name outside the reference is refused, as any unknown word.
  for (const char* line : {"help", "tap-forward", "wait-for idle"}) {
    // Words that look like commands but are not in the reference must still be refused.
    auto parsed = ScenarioPlayer::parse_line(line);
    ASSERT_TRUE(std::holds_alternative<ScenarioPlayer::ParseError>(parsed)) << line;
  }
  // The default wait time-out the reference gives is the player's.
  EXPECT_NE(ScenarioPlayer::reference_text().find("10s unless given"), std::string::npos);
  // Must agree with the "10s unless given" that the reference text prints.
  EXPECT_EQ(ScenarioPlayer::default_timeout_s, 10);
}

// check_services runs after parsing, over the whole command list, against the names of the
// services that run.
TEST(ScenarioParse, ServiceNamesAreCheckedAgainstTheRunningServices) {
  auto parsed = ScenarioPlayer::parse(
      "launch\n"
      "wait request intranet GET / 30s\n"
      "expect request push POST /api/v1/players\n"
      "expect requests push POST /api/v1/players 1\n"
      "expect no-request intranet /logout\n"
      "route intranet GET /menu status 503\n");
  ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(parsed));
  const auto& commands = std::get<std::vector<Command>>(parsed);
  // nullopt when every service named by request waits, request, requests and no-request expects,
  // and routes is known.
  EXPECT_EQ(ScenarioPlayer::check_services(commands, {"intranet", "push"}), std::nullopt);

  struct Case {
    std::string line;
    std::vector<std::string> known;
    std::string message;
  };
  // The message names the unknown service and then lists the known ones; with no services at all
  // it says "no services run" instead.
  const std::vector<Case> cases{
      {"wait request intranett GET / 30s", {"intranet", "push"}, "no service \"intranett\" (known: intranet, push)"},
      {"expect request kits GET /", {"intranet"}, "no service \"kits\""},
      {"expect requests kits GET / 2", {"intranet"}, "no service \"kits\""},
      {"expect no-request kits /", {"intranet"}, "no service \"kits\""},
      {"route nosuch GET / status 500", {"intranet"}, "no service \"nosuch\""},
      {"wait request intranet GET /", {}, "no services run"},
      {"expect no-request intranet /", {}, "no services run"},
      {"route intranet GET / status 500", {}, "no services run"},
  };
  for (const Case& c : cases) {
    // The unknown service comes third, after a comment and launch, with a line naming "other"
    // after it; the expected error points at the third line, so checking stops at the first
    // unknown service.
    auto one = ScenarioPlayer::parse("# first\nlaunch\n" + c.line + "\nwait request other GET /\n");
    ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(one)) << c.line;
    const auto error = ScenarioPlayer::check_services(std::get<std::vector<Command>>(one), c.known);
    ASSERT_TRUE(error.has_value()) << c.line;
    EXPECT_EQ(error->line, 3) << c.line;  // the first line naming another service
    EXPECT_NE(error->message.find(c.message), std::string::npos) << c.line << " -> " << error->message;
  }
  // Lines that name no service need none.
  auto plain = ScenarioPlayer::parse("launch\nwait page-finished\nexpect console x\nexpect screen web*\n");
  // Commands naming no service pass even with an empty service list.
  EXPECT_EQ(ScenarioPlayer::check_services(std::get<std::vector<Command>>(plain), {}), std::nullopt);
}

}  // namespace
}  // namespace platform::sim::test
