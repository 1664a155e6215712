// The scenario line parser.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include "platform/foundation/json.h"
#include "platform/foundation/url.h"
#include "platform/sim/scenario.h"

namespace platform::sim {

namespace {

// Carries a parse failure's message out of the helpers below; parse_line catches it and turns it
// into a ParseError with the line number, so no helper needs to know the line.
struct Fail {
  std::string message;
};

// Newline is not counted as space here; parse_line strips newlines from the ends itself, so any
// other newline stays inside a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Walks one trimmed line left to right; every read skips leading spaces first, and a bad quoted
// string or JSON argument throws Fail rather than returning.
class Cursor {
 public:
  explicit Cursor(std::string_view line) : line_(line) {}

  void skip_space() {
    while (pos_ < line_.size() && is_space(line_[pos_])) ++pos_;
  }
  // Not const: it skips spaces as a side effect, so after a false result pos_ sits on the next
  // argument's first character.
  bool at_end() {
    skip_space();
    return pos_ >= line_.size();
  }
  // Returns '\0' at the end of the line; callers test for that instead of calling at_end first.
  char peek() {
    skip_space();
    return pos_ < line_.size() ? line_[pos_] : '\0';
  }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }

  // The next argument: a JSON-quoted string (decoded), a JSON object or
  // array (as written), or a bare word. nullopt at the end of the line.
  std::optional<std::string> token() {
    // A bare word runs to the next space, so quotes or brackets after its first character stay
    // part of it, e.g. a"b is one word.
    if (at_end()) return std::nullopt;
    char c = line_[pos_];
    if (c == '"') return quoted();
    if (c == '{' || c == '[') return bracketed();
    std::size_t start = pos_;
    while (pos_ < line_.size() && !is_space(line_[pos_])) ++pos_;
    return std::string(line_.substr(start, pos_ - start));
  }

  // The next argument as JSON text: a quoted string as written, an object
  // or array, or a bare word (number, true, false, null).
  std::optional<std::string> json_text() {
    if (at_end()) return std::nullopt;
    // The string is still scanned and decoded, so a malformed one throws here too; only the raw
    // text with its quotes is returned.
    if (line_[pos_] == '"') {
      std::size_t start = pos_;
      quoted();
      return std::string(line_.substr(start, pos_ - start));
    }
    return token();
  }

  // The rest of the line as written.
  std::string rest() {
    // Trailing spaces are dropped and the cursor is moved past the line's end, so any later
    // token() returns nullopt.
    if (at_end()) return {};
    std::string_view raw = line_.substr(pos_);
    while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
    pos_ = line_.size();
    return std::string(raw);
  }

 private:
  std::string quoted() {
    // start keeps the opening quote so the JSON parser sees the whole literal.
    std::size_t start = pos_++;
    bool escaped = false;
    for (; pos_ < line_.size(); ++pos_) {
      char c = line_[pos_];
      if (escaped) {
        // The character after a backslash is skipped, so an escaped quote never ends the string;
        // JSON decoding then checks the escape itself.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        ++pos_;
        // Fragments are allowed so a lone string literal parses; e.g. "a\nb" as written decodes to
        // a, newline, b.
        auto value = foundation::json::parse(line_.substr(start, pos_ - start), {.allow_fragments = true});
        if (!value || !value->string()) throw Fail{"malformed quoted string"};
        return *value->string();
      }
    }
    throw Fail{"unterminated quoted string"};
  }

  // Only balances brackets and skips string contents; it does not check JSON syntax, which callers
  // do through json_argument.
  std::string bracketed() {
    std::size_t start = pos_;
    // Holds the closer each open bracket expects, so "{]" fails at the "]" rather than being taken
    // as balanced.
    std::vector<char> stack;
    bool in_string = false, escaped = false;
    for (; pos_ < line_.size(); ++pos_) {
      char c = line_[pos_];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        // Brackets inside a string literal are not counted, e.g. {"a":"}"} ends at the last brace
        // only.
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        // Depth is capped at 256 open brackets, so a long run of openers fails here.
        if (stack.size() >= 256) throw Fail{"JSON argument nested too deeply"};
        stack.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (stack.empty() || stack.back() != c) throw Fail{"unbalanced JSON argument"};
        stack.pop_back();
        // Returns as soon as the outermost bracket closes; anything written right after it is left
        // for the next token.
        if (stack.empty()) {
          ++pos_;
          return std::string(line_.substr(start, pos_ - start));
        }
      }
    }
    throw Fail{"unterminated JSON argument"};
  }

  std::string_view line_;
  std::size_t pos_ = 0;
};

std::optional<double> parse_number(std::string_view text) {
  // More than 64 characters is refused before conversion.
  if (text.empty() || text.size() > 64) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed; from_chars takes "inf" and "nan" but isfinite turns them
  // away, and a leading "+" already fails to convert.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> parse_integer(std::string_view text) {
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for long long fails with an out-of-range error and also yields nullopt.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// "2s", "500ms", "1m", "1.5" (seconds).
std::optional<double> parse_duration(std::string_view text) {
  // The "ms" test must come before "s", since "500ms" also ends in "s"; "500ms" gives 500 × 0.001
  // = 0.5 s and "1m" gives 60 s.
  double scale = 1;
  if (text.ends_with("ms")) {
    scale = 0.001;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60;
    text.remove_suffix(1);
  }
  // Requiring a digit or "." first refuses signs and words, so "-1s", "+2" and "inf" fail, and a
  // bare "s" leaves empty text.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) {
    return std::nullopt;
  }
  auto value = parse_number(text);
  // The cap is one day in seconds whatever the unit: "1440m" gives 86400 and passes, "1441m"
  // fails.
  if (!value || *value < 0 || *value > 86400.0 / scale) return std::nullopt;
  return *value * scale;
}

foundation::Value json_argument(const std::string& text, bool dict_only, const char* what) {
  // Objects only when dict_only; otherwise any JSON value, including a bare string or number, is
  // accepted. Most callers use it only to validate and keep the text.
  auto value = foundation::json::parse(text, {.allow_fragments = !dict_only});
  if (!value) throw Fail{std::string(what) + " is not valid JSON"};
  if (dict_only && !value->is_dict()) throw Fail{std::string(what) + " must be a JSON object"};
  return *value;
}

void check_url(const std::string& text) {
  auto url = foundation::Url::parse(text);
  // A URL without a scheme, such as a bare path, is refused.
  if (!url || !url->scheme()) throw Fail{"not an absolute URL: " + text};
}

std::string need(Cursor& c, const char* what) {
  auto t = c.token();
  // An empty quoted string "" decodes to an empty token and so counts as missing too.
  if (!t || t->empty()) throw Fail{std::string("missing ") + what};
  return *t;
}

void no_more(Cursor& c) {
  if (!c.at_end()) {
    // Reading the extra token can itself throw, e.g. for an unterminated quote, and that message
    // wins.
    auto extra = c.token();
    throw Fail{"unexpected argument \"" + extra.value_or("") + "\""};
  }
}

std::string one_of(Cursor& c, const char* what, std::initializer_list<std::string_view> choices) {
  std::string value = need(c, what);
  for (std::string_view choice : choices) {
    if (value == choice) return value;
  }
  std::string list;
  // Builds "a|b|c" from the choices for the message.
  for (std::string_view choice : choices) list += (list.empty() ? "" : "|") + std::string(choice);
  throw Fail{"expected " + list + ", got \"" + value + "\""};
}

// Options (--name [value]) until the end of the line.
void options(Cursor& c, Command& cmd, const std::map<std::string, bool, std::less<>>& allowed) {
  // Every remaining token must be an allowed option, so positional words after the options are
  // errors here.
  while (!c.at_end()) {
    std::string name = need(c, "option");
    auto it = allowed.find(name);
    if (it == allowed.end()) throw Fail{"unknown option \"" + name + "\""};
    if (cmd.options.count(name)) throw Fail{"option " + name + " given twice"};
    std::string value;
    // The bool says whether the option takes a value; flags are stored with an empty string.
    if (it->second) value = need(c, ("value of " + name).c_str());
    cmd.options[name] = value;
  }
}

// The text argument of wait/expect console etc., with an optional trailing
// timeout for waits.
void optional_timeout(Cursor& c, Command& cmd);

// A number followed by a time unit the durations do not take ("1h", "5min",
// "2sec"): a timeout written wrong rather than text to match.
bool time_unit_word(std::string_view word) {
  // Counts the leading run of digits and dots; a word that is only digits, or starts with none, is
  // not a unit word.
  std::size_t digits = 0;
  while (digits < word.size() && (std::isdigit(static_cast<unsigned char>(word[digits])) || word[digits] == '.')) ++digits;
  if (digits == 0 || digits == word.size()) return false;
  static const std::set<std::string_view> units{"h",   "hr",   "hrs",    "hour",    "hours",   "min", "mins",
                                                "minute", "minutes", "sec", "secs", "second", "seconds", "msec",
                                                "msecs",  "us",      "d",   "day",  "days"};
  // E.g. "5min" leaves "min", which is in the set, so it reads as a mistyped timeout rather than
  // text.
  return units.count(word.substr(digits)) > 0;
}

void text_with_timeout(Cursor& c, Command& cmd, bool timeout_allowed, const char* what) {
  // Only a text that starts with a quote ends at its closing quote; unquoted text takes the rest
  // of the line.
  if (c.peek() == '"') {
    // A quoted text: a timeout may follow it.
    std::string text = *c.token();
    if (text.empty()) throw Fail{std::string("missing ") + what};
    cmd.args.push_back(text);
    // A quoted text may be followed by a single timeout token and nothing else.
    if (timeout_allowed) return optional_timeout(c, cmd);
    return no_more(c);
  }
  std::string text = c.rest();
  if (timeout_allowed) {
    // A last word that reads as a duration is the timeout ("wait console ready 5s").
    std::size_t space = text.find_last_of(" \t");
    // A single word is never split, so "wait console 5s" matches the text "5s" with no timeout.
    if (space != std::string::npos) {
      const std::string_view last = std::string_view(text).substr(space + 1);
      // E.g. "ready 5s" gives timeout 5 and text "ready"; "ready 1h" is refused below instead of
      // matching "ready 1h".
      if (auto d = parse_duration(last)) {
        cmd.timeout_s = d;
        text.erase(space);
        while (!text.empty() && is_space(text.back())) text.pop_back();
      } else if (time_unit_word(last)) {
        throw Fail{"not a timeout: \"" + std::string(last) + "\" (units ms, s, m; quote the text to match it)"};
      }
    }
  }
  // Unquoted text is kept as written, quotes and brackets included, and for js-alert and the like
  // the last word is always part of it.
  if (text.empty()) throw Fail{std::string("missing ") + what};
  cmd.args.push_back(text);
}

// `header NAME PATTERN|absent|not PATTERN` and `json {...}` after an
// expected request, each kept as its words followed by its arguments.
void request_matchers(Cursor& c, Command& cmd) {
  // Each matcher is encoded as a tag followed by its strings, e.g. "header Accept not json"
  // appends "header-not", "Accept", "json".
  while (auto word = c.token()) {
    if (*word == "header") {
      std::string name = need(c, "header name");
      std::string pattern = need(c, "header value pattern, absent or not");
      if (pattern == "absent") {
        cmd.args.insert(cmd.args.end(), {"header-absent", name});
      } else if (pattern == "not") {
        cmd.args.insert(cmd.args.end(), {"header-not", name, need(c, "header value pattern after not")});
      } else {
        cmd.args.insert(cmd.args.end(), {"header", name, pattern});
      }
    } else if (*word == "json") {
      auto body = c.json_text();
      if (!body) throw Fail{"missing JSON body pattern"};
      // The pattern may be any JSON value, not only an object; it is validated here but stored as
      // written.
      json_argument(*body, false, "the JSON body pattern");
      cmd.args.insert(cmd.args.end(), {"json", *body});
    } else {
      throw Fail{"unexpected argument \"" + *word + "\" (header NAME PATTERN|absent|not PATTERN, or json {...})"};
    }
  }
}

// `route SVC METHOD PATH` then what the answer is: `status N`, `header NAME
// VALUE` (repeatable), `body TEXT`, `json {...}`, `delay D`, `drop` or
// `refuse`; kept in args as words with their arguments (delay in seconds).
void route_arguments(Cursor& c, Command& cmd) {
  // Args are laid out as service, method, path, then tagged answer parts, so service stays at
  // index 0 for check_services.
  cmd.args.push_back(need(c, "service"));
  std::string method = need(c, "method");
  for (char ch : method) {
    if (!std::isalpha(static_cast<unsigned char>(ch))) throw Fail{"not a method: \"" + method + "\""};
  }
  cmd.args.push_back(method);
  std::string path = need(c, "path");
  // need refuses empty text, so front() always has a character here.
  if (path.front() != '/') throw Fail{"a path starts with /: \"" + path + "\""};
  cmd.args.push_back(path);
  // Tracks parts that may appear once; body and json share the "body" slot and drop and refuse
  // share one, so only one of each pair can be given.
  std::set<std::string, std::less<>> seen;
  auto once = [&](const std::string& word) {
    if (!seen.insert(word).second) throw Fail{word + " given twice"};
  };
  while (auto word = c.token()) {
    if (*word == "status") {
      once("status");
      std::string value = need(c, "status");
      auto status = parse_integer(value);
      // Any integer from 100 to 999 passes, e.g. 418 or 599.
      if (!status || *status < 100 || *status > 999) throw Fail{"not a status: \"" + value + "\""};
      cmd.args.insert(cmd.args.end(), {"status", value});
    } else if (*word == "header") {
      std::string name = need(c, "header name");
      for (char ch : name) {
        if (ch <= ' ' || ch == ':' || ch == 127) throw Fail{"not a header name: \"" + name + "\""};
      }
      auto value = c.token();
      // An empty quoted value "" is accepted; only the end of the line counts as missing.
      if (!value) throw Fail{"missing header value"};
      // A quoted value could decode to a CR or LF, which would break the header line, so those are
      // refused.
      if (value->find_first_of("\r\n") != std::string::npos) throw Fail{"a header value is one line"};
      cmd.args.insert(cmd.args.end(), {"header", name, *value});
    } else if (*word == "body" || *word == "json") {
      once("body");
      auto body = *word == "json" ? c.json_text() : c.token();
      if (!body) throw Fail{"missing " + *word};
      if (*word == "json") json_argument(*body, false, "the JSON body");
      cmd.args.insert(cmd.args.end(), {*word, *body});
    } else if (*word == "delay") {
      once("delay");
      std::string d = need(c, "delay");
      auto seconds = parse_duration(d);
      if (!seconds) throw Fail{"not a duration: \"" + d + "\""};
      // Stored as whole milliseconds: "1.5s" becomes 1500, and a bare "250" means 250 s and
      // becomes 250000.
      cmd.args.insert(cmd.args.end(), {"delay", std::to_string(std::llround(*seconds * 1000))});  // ms
    } else if (*word == "drop" || *word == "refuse") {
      once("drop|refuse");
      cmd.args.push_back(*word);
    } else {
      throw Fail{"unexpected argument \"" + *word + "\" (status, header, body, json, delay, drop or refuse)"};
    }
  }
}

void optional_timeout(Cursor& c, Command& cmd) {
  if (auto t = c.token()) {
    // At most one token, and it must parse as a duration; anything after it fails in no_more.
    auto d = parse_duration(*t);
    if (!d) throw Fail{"not a timeout: \"" + *t + "\""};
    cmd.timeout_s = d;
  }
  no_more(c);
}

void parse_arguments(Cursor& c, Command& cmd) {
  const std::string& n = cmd.name;
  // Commands that take no arguments at all.
  static const std::set<std::string, std::less<>> bare{
      "background", "foreground", "terminate", "memory-warning", "expire-background-tasks", "close-window",
      "pull-to-refresh", "tap-back", "screen", "cookies", "keychain", "mark", "reset-routes"};
  if (bare.count(n)) return no_more(c);
  if (n == "launch") {
    // All four launch options take values; each is then checked: --options and --notification must
    // be JSON objects, --url and --activity absolute URLs.
    options(c, cmd, {{"--options", true}, {"--url", true}, {"--activity", true}, {"--notification", true}});
    if (auto it = cmd.options.find("--options"); it != cmd.options.end()) json_argument(it->second, true, "--options");
    if (auto it = cmd.options.find("--notification"); it != cmd.options.end()) {
      json_argument(it->second, true, "--notification");
    }
    if (auto it = cmd.options.find("--url"); it != cmd.options.end()) check_url(it->second);
    if (auto it = cmd.options.find("--activity"); it != cmd.options.end()) check_url(it->second);
    return;
  }
  if (n == "authorize") {
    cmd.args.push_back(one_of(c, "allow|deny", {"allow", "deny"}));
    return no_more(c);
  }
  if (n == "device-token") {
    if (auto t = c.token()) {
      // Even length because each byte takes two hex digits; the token itself is optional.
      bool ok = !t->empty() && t->size() % 2 == 0;
      for (char ch : *t) ok = ok && std::isxdigit(static_cast<unsigned char>(ch));
      if (!ok) throw Fail{"not a hex token: \"" + *t + "\""};
      cmd.args.push_back(*t);
    }
    return no_more(c);
  }
  if (n == "token-error") {
    std::string code = need(c, "error code");
    // Any integer that fits long long, negative codes included.
    if (!parse_integer(code)) throw Fail{"not an error code: \"" + code + "\""};
    cmd.args.push_back(code);
    return no_more(c);
  }
  if (n == "push" || n == "tap-notification" || n == "dismiss-notification") {
    auto payload = c.json_text();
    if (!payload) throw Fail{"missing notification payload"};
    // The payload must be a JSON object and is kept as written in args[0].
    json_argument(*payload, true, "the payload");
    cmd.args.push_back(*payload);
    if (n == "push") return options(c, cmd, {{"--content-available", false}});
    if (n == "tap-notification") return options(c, cmd, {{"--action", true}, {"--text", true}});
    return no_more(c);
  }
  if (n == "universal-link") {
    // [URL] [--type TYPE]: without a URL the activity has no page address.
    if (auto t = c.peek(); t != '\0' && t != '-') {
      std::string url = need(c, "URL");
      check_url(url);
      cmd.args.push_back(url);
    }
    if (auto t = c.token()) {
      if (*t != "--type") throw Fail{"unexpected argument \"" + *t + "\" (--type TYPE)"};
      // An empty quoted type is stored as an empty option value; only a missing token fails.
      auto type = c.token();  // may be empty: ""
      if (!type) throw Fail{"missing value of --type"};
      cmd.options["--type"] = *type;
    }
    return no_more(c);
  }
  if (n == "route") return route_arguments(c, cmd);
  if (n == "open-url") {
    std::string url = need(c, "URL");
    check_url(url);
    cmd.args.push_back(url);
    return no_more(c);
  }
  if (n == "network") {
    cmd.args.push_back(one_of(c, "on|off|wwan", {"on", "off", "wwan"}));
    return no_more(c);
  }
  if (n == "low-power") {
    cmd.args.push_back(one_of(c, "on|off", {"on", "off"}));
    return no_more(c);
  }
  if (n == "rotate") {
    std::string value = need(c, "orientation");
    auto o = parse_integer(value);
    // Only the integers 0 to 6 are accepted.
    if (!o || *o < 0 || *o > 6) throw Fail{"not an orientation (0-6): \"" + value + "\""};
    cmd.args.push_back(value);
    return no_more(c);
  }
  if (n == "tap-link" || n == "submit-form" || n == "tap" || n == "background-session-events") {
    // One required word; the label only changes the error message.
    cmd.args.push_back(need(c, n == "tap-link" ? "link" : n == "submit-form" ? "form action" : "identifier"));
    return no_more(c);
  }
  if (n == "js-alert" || n == "js-confirm" || n == "tap-alert") {
    return text_with_timeout(c, cmd, false, n == "tap-alert" ? "title" : "message");
  }
  if (n == "script-message") {
    cmd.args.push_back(need(c, "handler name"));
    auto body = c.json_text();
    if (!body) throw Fail{"missing message body"};
    // The body may be any JSON value, not only an object.
    json_argument(*body, false, "the message body");
    cmd.args.push_back(*body);
    return no_more(c);
  }
  if (n == "purchase") {
    cmd.args.push_back(need(c, "product"));
    if (auto q = c.token()) {
      auto quantity = parse_integer(*q);
      // The optional quantity must be an integer from 1 to 1000000.
      if (!quantity || *quantity < 1 || *quantity > 1000000) throw Fail{"not a quantity: \"" + *q + "\""};
      cmd.args.push_back(*q);
    }
    return no_more(c);
  }
  if (n == "location") {
    std::string lat = need(c, "latitude"), lon = need(c, "longitude");
    auto la = parse_number(lat), lo = parse_number(lon);
    if (!la || *la < -90 || *la > 90) throw Fail{"not a latitude: \"" + lat + "\""};
    if (!lo || *lo < -180 || *lo > 180) throw Fail{"not a longitude: \"" + lon + "\""};
    // Assigning resets args so only the checked coordinates lead, as written, not reformatted.
    cmd.args = {lat, lon};
    // Optional horizontal, then vertical accuracy in metres.
    for (const char* what : {"horizontal accuracy", "vertical accuracy"}) {
      auto t = c.token();
      if (!t) break;
      auto accuracy = parse_number(*t);
      // Up to two accuracy numbers, taken in order; a third token falls to no_more.
      if (!accuracy || !std::isfinite(*accuracy)) throw Fail{std::string("not a ") + what + ": \"" + *t + "\""};
      cmd.args.push_back(*t);
    }
    return no_more(c);
  }
  if (n == "defaults" || n == "files") {
    // One optional argument, which may be an empty quoted string.
    if (auto t = c.token()) cmd.args.push_back(*t);
    return no_more(c);
  }
  if (n == "crash") {
    cmd.args.push_back(
        one_of(c, "segv|stack-overflow|abort|exception", {"segv", "stack-overflow", "abort", "exception"}));
    return no_more(c);
  }
  if (n == "sleep" || n == "skip-time") {
    std::string d = need(c, "duration");
    auto seconds = parse_duration(d);
    if (!seconds) throw Fail{"not a duration: \"" + d + "\""};
    // The duration is stored in timeout_s, already converted to seconds.
    cmd.timeout_s = seconds;
    return no_more(c);
  }
  if (n == "wait") {
    std::string kind = one_of(c, "page-finished|console|syslog|request|alert|idle",
                              {"page-finished", "console", "syslog", "request", "alert", "idle"});
    cmd.args.push_back(kind);
    if (kind == "console") return text_with_timeout(c, cmd, true, "console text");
    if (kind == "syslog") return text_with_timeout(c, cmd, true, "system log text");
    // request waits add service, method and path before the optional timeout; page-finished, alert
    // and idle take only the timeout.
    if (kind == "request") {
      cmd.args.push_back(need(c, "service"));
      cmd.args.push_back(need(c, "method"));
      cmd.args.push_back(need(c, "path"));
    }
    return optional_timeout(c, cmd);
  }
  if (n == "expect") {
    std::string kind = one_of(c, "console|syslog|request|requests|screen|no-request",
                              {"console", "syslog", "request", "requests", "screen", "no-request"});
    cmd.args.push_back(kind);
    if (kind == "console") return text_with_timeout(c, cmd, false, "console text");
    if (kind == "syslog") return text_with_timeout(c, cmd, false, "system log text");
    if (kind == "screen") return text_with_timeout(c, cmd, false, "screen pattern");
    // The request kinds add the service at args[1], then method (not for no-request) and path.
    cmd.args.push_back(need(c, "service"));
    if (kind != "no-request") cmd.args.push_back(need(c, "method"));
    cmd.args.push_back(need(c, "path"));
    if (kind == "requests") {
      std::string count = need(c, "count");
      auto n_requests = parse_integer(count);
      // A count of 0 is allowed, from 0 to 1000000.
      if (!n_requests || *n_requests < 0 || *n_requests > 1000000) throw Fail{"not a count: \"" + count + "\""};
      cmd.args.push_back(count);
    }
    // no-request takes no header or json matchers.
    if (kind != "no-request") return request_matchers(c, cmd);
    return no_more(c);
  }
  // Reached by names known_command accepts that none of the branches above handle.
  throw Fail{"unknown command \"" + n + "\""};
}

}  // namespace

std::string ScenarioPlayer::ParseError::describe() const { return "line " + std::to_string(line) + ": " + message; }

std::variant<std::optional<Command>, ScenarioPlayer::ParseError> ScenarioPlayer::parse_line(std::string_view line,
                                                                                          int line_number) {
  // A byte-order mark some editors write is not part of the line.
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  while (!line.empty() && (is_space(line.front()) || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (is_space(line.back()) || line.back() == '\n')) line.remove_suffix(1);
  // A comment must start with "#" after trimming; a "#" later in a line is ordinary text.
  if (line.empty() || line.front() == '#') return std::optional<Command>{};
  Command cmd;
  cmd.line = line_number;
  // text keeps the trimmed line, without the mark and end spaces.
  cmd.text = std::string(line);
  try {
    Cursor c(line);
    // The name is read like any token, so a quoted "" gives an empty name, refused as unknown.
    auto name = c.token();
    cmd.name = name.value_or("");
    // The name is checked against the reference before any argument is read, so an unknown name
    // never reaches parse_arguments.
    if (!ScenarioPlayer::known_command(cmd.name)) throw Fail{"unknown command \"" + cmd.name + "\""};
    parse_arguments(c, cmd);
  } catch (const Fail& f) {
    return ParseError{line_number, f.message};
  }
  return std::optional<Command>(std::move(cmd));
}

std::variant<std::vector<Command>, ScenarioPlayer::ParseError> ScenarioPlayer::parse(std::string_view text) {
  std::vector<Command> commands;
  int number = 0;
  // number == 0 forces one pass for empty text, which yields an empty command list rather than
  // skipping the loop.
  while (!text.empty() || number == 0) {
    ++number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Splits on '\n' only; a '\r' before it is stripped by parse_line, since is_space counts it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto parsed = parse_line(line, number);
    // The first bad line stops parsing; commands already parsed are dropped.
    if (auto* error = std::get_if<ParseError>(&parsed)) return *error;
    if (auto& cmd = std::get<std::optional<Command>>(parsed)) commands.push_back(std::move(*cmd));
    // Stops after a trailing newline, so "a\n" counts as one line, not two.
    if (text.empty()) break;
  }
  return commands;
}

std::optional<ScenarioPlayer::ParseError> ScenarioPlayer::check_services(const std::vector<Command>& commands,
                                                                         const std::vector<std::string>& known) {
  for (const Command& cmd : commands) {
    const std::string* service = nullptr;
    // route keeps its service at args[0]; request waits and expects keep it at args[1], after the
    // kind.
    if (cmd.name == "route" && !cmd.args.empty()) service = &cmd.args[0];
    if ((cmd.name == "wait" || cmd.name == "expect") && cmd.args.size() > 1 &&
        (cmd.args[0] == "request" || cmd.args[0] == "requests" || cmd.args[0] == "no-request"))
      service = &cmd.args[1];
    if (!service) continue;
    // With no services running, the first command naming any service is the error.
    if (known.empty())
      return ParseError{cmd.line, "no services run, so no request to \"" + *service + "\" can come (--fakes starts them)"};
    if (std::find(known.begin(), known.end(), *service) != known.end()) continue;
    std::string names;
    for (const std::string& name : known) names += (names.empty() ? "" : ", ") + name;
    // The message lists every known name, joined by ", ".
    return ParseError{cmd.line, "no service \"" + *service + "\" (known: " + names + ")"};
  }
  return std::nullopt;
}

}  // namespace platform::sim
