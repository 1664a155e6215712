// The scenario language's command list: the parser accepts exactly these
// command names (and the wait/expect kinds listed), and help prints them.
#include <algorithm>

#include "platform/sim/scenario.h"

namespace platform::sim {

const std::vector<CommandReference>& ScenarioPlayer::reference() {
  static const std::vector<CommandReference> entries{
      // The app's lifecycle.
      {"launch [--url URL] [--activity URL] [--options {…}] [--notification {…}]",
       "launch the app, with launch options when given", "launch --url intranet://open"},
      {"background", "move the app to the background (its background time starts)", "background"},
      {"foreground", "bring the app back to the front", "foreground"},
      {"terminate", "end the app; later lines run without it", "terminate"},
      {"expire-background-tasks", "expire every running background task now", "expire-background-tasks"},
      {"memory-warning", "send the app a memory warning", "memory-warning"},
      {"crash segv|stack-overflow|abort|exception", "crash the app process of that kind", "crash segv"},
      // Notifications.
      {"authorize allow|deny", "answer the notification permission prompt", "authorize allow"},
      {"device-token [HEX]", "hand the app its push token (default: the device's own)", "device-token 00ff12ab"},
      {"token-error CODE", "fail the push registration with that error code", "token-error 3010"},
      {"push {PAYLOAD} [--content-available]", "deliver a remote notification",
       "push {\"aps\":{\"alert\":\"Hi\"}} --content-available"},
      {"tap-notification {PAYLOAD} [--action ID] [--text TEXT]", "tap a notification (an action, a typed reply)",
       "tap-notification {\"aps\":{\"alert\":\"Hi\"}}"},
      {"dismiss-notification {PAYLOAD}", "dismiss a notification", "dismiss-notification {\"aps\":{}}"},
      // Links and system events.
      {"open-url URL", "open a URL in the app", "open-url intranet://open?utm_source=news"},
      {"universal-link [URL] [--type TYPE]", "continue a user activity (a universal link)",
       "universal-link https://intranet.example.org/menu"},
      {"background-session-events ID", "deliver a background transfer session's events",
       "background-session-events org.example.transfers"},
      {"network on|off|wwan", "change the network reachability", "network off"},
      {"low-power on|off", "switch low power mode", "low-power on"},
      {"rotate ORIENTATION", "rotate the device (orientation 0-6)", "rotate 3"},
      // The screen and the web views.
      {"tap-link LINK", "tap a link in the visible web view", "tap-link /login?user=demo"},
      {"submit-form ACTION", "submit the visible page's form with that action", "submit-form /login"},
      {"js-alert MESSAGE", "the page shows a JavaScript alert", "js-alert Saved"},
      {"js-confirm MESSAGE", "the page asks a JavaScript confirmation", "js-confirm \"Leave the page?\""},
      {"close-window", "the page closes its window", "close-window"},
      {"script-message HANDLER BODY", "the page posts a script message (BODY: JSON)",
       "script-message app {\"action\":\"open\"}"},
      {"pull-to-refresh", "pull the visible web view's refresh control", "pull-to-refresh"},
      {"tap ID", "tap the visible enabled control with that id", "tap menu-button"},
      {"tap-alert TITLE", "tap the visible alert's action with that title", "tap-alert OK"},
      {"tap-back", "tap the navigation bar's back button", "tap-back"},
      // Purchases and locations.
      {"purchase PRODUCT [QUANTITY]", "buy a product (quantity 1 unless given)", "purchase org.example.pro 2"},
      {"location LAT LON [H-ACCURACY [V-ACCURACY]]", "deliver a location fix (accuracies in metres)",
       "location 52.52 13.40 12"},
      // What the device holds.
      {"screen", "print the screen tree", "screen"},
      {"cookies", "print the app's cookies", "cookies"},
      {"defaults [DOMAIN]", "print a user-defaults domain (default: the app's)", "defaults"},
      {"keychain", "print the app's keychain items", "keychain"},
      {"files [DIR]", "list the files of the app's container (or a folder in it)", "files Library/Caches"},
      // Time.
      {"sleep DURATION", "let the run loop run that long", "sleep 500ms"},
      {"skip-time DURATION", "move the device clock forward at once", "skip-time 11s"},
      // Waits: TIMEOUT is 10s unless given.
      {"wait page-finished [TIMEOUT]", "wait for a main-frame page load to finish (a failed load fails it at once)",
       "wait page-finished 30s"},
      {"wait console TEXT [TIMEOUT]", "wait for a console line holding TEXT", "wait console \"launched\" 5s"},
      {"wait syslog TEXT [TIMEOUT]", "wait for a system log record holding TEXT", "wait syslog [I-COR000001]"},
      {"wait request SERVICE METHOD PATH [TIMEOUT]", "wait for a request to a loopback service",
       "wait request intranet GET / 30s"},
      {"wait alert [TIMEOUT]", "wait until an alert is visible", "wait alert 5s"},
      {"wait idle [TIMEOUT]", "wait until nothing loads, runs or waits on the main run loop", "wait idle"},
      // Expectations.
      {"expect console TEXT", "a console line since the mark holds TEXT", "expect console launched"},
      {"expect syslog TEXT", "a system log record holds TEXT", "expect syslog [I-COR000022]"},
      {"expect screen PATTERN", "a line of the screen tree matches from a word's start (* for any text)",
       "expect screen web *menu*"},
      {"expect request SERVICE METHOD PATH [MATCHER]…",
       "a request since the mark matches; matchers: header NAME PATTERN|absent|not PATTERN, json {…}",
       "expect request intranet GET / header Cookie *PHPSESSID=*"},
      {"expect requests SERVICE METHOD PATH COUNT [MATCHER]…", "exactly COUNT matching requests since the mark",
       "expect requests push POST /api/v1/players 1"},
      {"expect no-request SERVICE PATH", "no request to that path since the mark",
       "expect no-request intranet /logout"},
      {"mark", "later waits and expectations look only at what comes after", "mark"},
      // Loopback services.
      {"route SERVICE METHOD PATH [status N] [header NAME VALUE]… [body TEXT | json {…}] [delay D] [drop|refuse]",
       "script a service's answer for the rest of the run", "route intranet GET /menu status 503 delay 2s"},
      {"reset-routes", "remove every scripted answer", "reset-routes"},
  };
  return entries;
}

// Computes the widest syntax over all entries, capped at 48 columns, so every summary starts in
// one column except where a syntax is longer than the cap.
std::string ScenarioPlayer::reference_text() {
  std::size_t width = 0;
  for (const CommandReference& entry : reference()) width = std::max(width, entry.syntax.size());
  // Without the cap the route entry, far longer than 48 characters, would push every summary far
  // to the right; capped, "background" (10 characters) is padded to 48 while the route syntax
  // keeps its full length and is followed only by the two spaces.
  width = std::min<std::size_t>(width, 48);
  std::string out;
  for (const CommandReference& entry : reference()) {
    std::string line(entry.syntax);
    // Pads only short lines; a syntax longer than the width is never cut, so the full syntax
    // always appears.
    if (line.size() < width) line.resize(width, ' ');
    // Two spaces separate the syntax column from the summary, and each entry takes exactly one
    // line.
    out += line + "  " + std::string(entry.summary) + "\n";
  }
  // This footer is a fixed string appended after the table rather than taken from any entry.
  out += "TIMEOUT and DURATION: 500ms, 2s, 1.5 (seconds) or 1m; a wait's TIMEOUT is 10s unless given.\n";
  return out;
}

// Matches a bare command name against the first word of each syntax; for "wait" and "expect" that
// word is the whole match, so the kind after it is not checked here, and passing "wait idle"
// returns false.
bool ScenarioPlayer::known_command(std::string_view name) {
  for (const CommandReference& entry : reference()) {
    // Several entries share the first word "wait" or "expect"; the loop returns at the first of
    // them, so the repeats are harmless.
    const std::string_view syntax = entry.syntax;
    // When the syntax has no space, find returns npos and substr keeps the whole string, so
    // "screen" matches "screen"; the comparison is exact and case-sensitive, and no syntax starts
    // with a space, so an empty name never matches.
    if (syntax.substr(0, syntax.find(' ')) == name) return true;
  }
  // Reached only when no entry's first word equals the name exactly.
  return false;
}

}  // namespace platform::sim
