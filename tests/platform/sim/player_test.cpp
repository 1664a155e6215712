// The scenario player: one command per run-loop turn, step and done lines,
// waits against the clock, expect failures and exit codes.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/dispatch/clock.h"
#include "platform/foundation/console.h"
#include "platform/os/syslog.h"
#include "fixture.h"

namespace platform::sim::test {
namespace {

using namespace std::chrono_literals;

// On a parse error it records a non-fatal failure and returns no commands, so the test still runs
// but is marked failed.
std::vector<Command> script(std::string_view text) {
  auto parsed = ScenarioPlayer::parse(text);
  if (auto* error = std::get_if<ScenarioPlayer::ParseError>(&parsed)) {
    ADD_FAILURE() << error->describe();
    return {};
  }
  return std::get<std::vector<Command>>(parsed);
}

class PlayerTest : public SimTest {
 protected:
  // Pumps the main run loop, advancing the clock by `step` whenever nothing is ready.
  void play(ScenarioPlayer& player, dispatch::Duration step = 100ms, int max_rounds = 1000) {
    // start queues the first command; each round then drains dispatch work and runs whatever is
    // due on the main run loop.
    player.start();
    for (int i = 0; i < max_rounds && !player.finished(); ++i) {
      dispatch::wait_until_idle();
      // run_pending returns how many items ran; the manual clock only moves when nothing ran, so
      // time passes only while the player waits, e.g. a 2s wait with 100ms steps takes about
      // twenty idle rounds.
      if (dispatch::RunLoop::main().run_pending() == 0) clock_->advance(step);
    }
    // Fails when the rounds run out first; with the defaults that caps the scripted time at 100
    // seconds of clock advance.
    ASSERT_TRUE(player.finished()) << all_lines();
  }
};

TEST_F(PlayerTest, RunsOneCommandPerTurnAndSummarises) {
  start();
  // Seven lines, one of them a comment, so six steps, two of which are expectations.
  ScenarioPlayer player(script(
      "# start-up\n"
      "launch\n"
      "device-token 0a0b\n"
      "expect screen window(key)*\n"
      "expect screen UIViewController*Home\n"
      "background\n"
      "foreground\n"));
  player.start();
  // Starting queues work on the main run loop, so at least one item is pending right away.
  EXPECT_EQ(dispatch::RunLoop::main().run_pending() >= 1, true);
  play(player);
  EXPECT_EQ(player.exit_code(), 0) << all_lines();
  EXPECT_EQ(player.steps(), 6);
  EXPECT_EQ(player.expectations(), 2);
  EXPECT_EQ(player.failed(), 0);
  EXPECT_EQ(count_lines("step| launch"), 1);
  EXPECT_EQ(count_lines("step| device-token 0a0b"), 1);
  // The last captured line is the done summary, built from the player's counts.
  EXPECT_EQ(lines().back(), "done| 6 steps, 2 expectations, 0 failed");
  // The two-byte token gives "token 2"; background brings resign then enter-background, and
  // foreground brings enter-foreground then become-active.
  EXPECT_EQ(events(), (std::vector<std::string>{"did-finish", "did-become-active", "token 2", "will-resign-active",
                                                "did-enter-background", "will-enter-foreground", "did-become-active"}));
}

// Terminate ends the app as a process's end would: a block it left on the
// main queue does not run before the scenario's next line, here its end.
TEST_F(PlayerTest, LinesAfterTerminateDoNotWaitForBlocksTheAppLeft) {
  start();
  // The observer queues a main-queue block during termination; the events captured at the finish
  // must not include it.
  auto& center = foundation::NotificationCenter::default_center();
  auto token = center.add_observer(nullptr, std::string(ui::notification_name::will_terminate), nullptr, nullptr,
                                   [](const foundation::Notification&) {
                                     dispatch::Queue::main().async([] { events().push_back("left behind"); });
                                   });
  ScenarioPlayer player(script("launch\nterminate\n"));
  std::vector<std::string> at_the_end;
  // Captures events at the moment the player finishes, before anything run later can append.
  player.set_on_finished([&] { at_the_end = events(); });
  play(player);
  EXPECT_EQ(player.exit_code(), 0) << all_lines();
  EXPECT_EQ(at_the_end, (std::vector<std::string>{"did-finish", "did-become-active", "will-terminate"}));
  // Removes the observer so it does not outlive the test in the default center.
  center.remove(token);
}

TEST_F(PlayerTest, FailedExpectationsSetExitCodeOneAndThePlayerGoesOn) {
  start();
  // Recorded before the script starts, so the expectations see it at once; its query string does
  // not stop a path match.
  record_service_request({"push", "POST", "/api/v1/players?x=1", 200});
  foundation::console::out_line("User accepted notifications: true");
  // The lowercase post matches the recorded POST, so method matching ignores case; the
  // never-printed console text, the GET, and the no-request for push fail, and tap-back fails as a
  // step, giving four failures over six expectations.
  ScenarioPlayer player(script(
      "expect console accepted notifications\n"
      "expect console never printed\n"
      "expect request push post /api/v1/players\n"
      "expect request push GET /api/v1/players\n"
      "expect no-request push /api/v1/players\n"
      "expect no-request intranet /\n"
      "tap-back\n"  // not running: a failed step
      "launch\n"));
  play(player);
  // Any failure gives exit code 1, yet every later line still runs.
  EXPECT_EQ(player.exit_code(), 1);
  EXPECT_EQ(player.expectations(), 6);
  EXPECT_EQ(player.failed(), 4) << all_lines();
  EXPECT_TRUE(device().running());  // the last command still ran
  EXPECT_EQ(count_lines("line 2 failed: expectation not met: console never printed"), 1) << all_lines();
  EXPECT_EQ(count_lines("line 7 failed: the app is not running"), 1) << all_lines();
  EXPECT_EQ(lines().back(), "done| 8 steps, 6 expectations, 4 failed");
}

TEST_F(PlayerTest, WaitsSucceedOnWhatArrivesAndFailAtTheirDeadline) {
  start();
  ScenarioPlayer player(script(
      "wait console ready\n"
      "wait request intranet GET /\n"
      "wait alert 2s\n"
      "sleep 1s\n"
      "wait console ready 1s\n"));  // the one "ready" line was consumed by the first wait
  player.start();
  // After one turn the player waits on the console and is not finished.
  dispatch::RunLoop::main().run_pending();
  EXPECT_FALSE(player.finished());
  // The text arrives in two writes, and the captured app line shows it joined as "ready now".
  foundation::console::out("rea");
  foundation::console::out("dy now\n");
  // Recorded from another thread, so the request must reach the player's wait across threads.
  std::thread([] { record_service_request({"intranet", "GET", "/", 200}); }).join();
  play(player);
  // The alert wait fails with no alert shown, and the last console wait fails because the first
  // wait used up the only ready line.
  EXPECT_EQ(player.exit_code(), 1);
  EXPECT_EQ(player.failed(), 2) << all_lines();
  EXPECT_EQ(count_lines("line 3 failed: timed out waiting for alert"), 1) << all_lines();
  EXPECT_EQ(count_lines("line 5 failed: timed out waiting for console ready"), 1) << all_lines();
  EXPECT_EQ(count_lines("app| ready now"), 1) << all_lines();
  EXPECT_EQ(count_lines("svc| intranet GET / -> 200"), 1) << all_lines();
}

TEST_F(PlayerTest, SystemLogWaitsSeeOnlyRecordsSinceBootAndConsumeWhatTheyMatch) {
  // A record of an earlier launch on the same device.
  const auto log_file = temp_->device() / "Logs" / "system.log";
  std::filesystem::create_directories(log_file.parent_path());
  // A complete record written before boot, which no wait or expect may see.
  std::ofstream(log_file) << "2026-01-01T00:00:00Z App[1] user Notice: ready from before\n";
  start();
  ScenarioPlayer player(script(
      "expect syslog from before\n"
      "wait syslog ready 5s\n"
      "wait syslog ready 1s\n"          // the one new "ready" record was consumed
      "expect syslog ready\n"           // expects look at every record since boot
      "wait syslog \"half written\" 1s\n"));
  player.start();
  dispatch::RunLoop::main().run_pending();
  EXPECT_FALSE(player.finished());
  // The one complete "ready" record written after boot.
  os::syslog::log(os::syslog::notice, "ready now");
  {
    // A record without its line break yet is not seen.
    std::ofstream append(log_file, std::ios::app);
    append << "2026-01-01T00:00:01Z App[1] user Notice: half written";
  }
  play(player);
  // Both waits and expects count as expectations, five here; three fail: the expect for the
  // pre-boot record, the second ready wait and the half-written record.
  EXPECT_EQ(player.exit_code(), 1);
  EXPECT_EQ(player.expectations(), 5);
  EXPECT_EQ(player.failed(), 3) << all_lines();
  EXPECT_EQ(count_lines("line 1 failed: expectation not met: syslog from before"), 1) << all_lines();
  EXPECT_EQ(count_lines("line 3 failed: timed out waiting for syslog ready"), 1) << all_lines();
  EXPECT_EQ(count_lines("line 5 failed: timed out waiting for syslog half written"), 1) << all_lines();
  // system_log_lines holds only complete records since boot: neither the pre-boot record nor the
  // unterminated one.
  const auto records = system_log_lines();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("ready now"), std::string::npos);
}

TEST_F(PlayerTest, SystemLogRecordsSinceBootAreReadAcrossAMoveOfTheFullLog) {
  const auto log_file = temp_->device() / "Logs" / "system.log";
  std::filesystem::create_directories(log_file.parent_path());
  std::ofstream(log_file) << "2026-01-01T00:00:00Z App[1] user Notice: from before\n";
  start();
  // Large records, so the loop reaches the size at which the log moves to an older file within its
  // bound.
  const std::string event(3400, 'e');
  int n = 0;
  for (std::uintmax_t last = 0;; ++n) {
    os::syslog::log(os::syslog::notice, "record " + std::to_string(n) + " " + event);
    const std::uintmax_t size = std::filesystem::file_size(log_file);
    // A smaller size after a write means the log moved; breaking before the increment leaves n as
    // the index of the last record, so there are n + 1 of them.
    if (size < last) break;  // moved to the older file
    last = size;
    // Bounds the loop when the log never moves.
    ASSERT_LT(n, 5000);
  }
  const auto records = system_log_lines();
  // Records 0 to n in order across both files, none lost and none from before boot.
  ASSERT_EQ(records.size(), static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    EXPECT_NE(records[static_cast<std::size_t>(i)].find("record " + std::to_string(i) + " "), std::string::npos) << i;
  }
}

// Logs filler records until the system log has been moved `moves` times.
void fill_system_log_until_moved(int moves) {
  const auto log_file = os::system_log_file();
  // 64 KiB fillers; a move is seen as the size dropping after a write, counted once per drop.
  const std::string filler(64 << 10, 'f');
  for (int moved = 0, n = 0; moved < moves; ++n) {
    const std::uintmax_t before = std::filesystem::exists(log_file) ? std::filesystem::file_size(log_file) : 0;
    os::syslog::log(os::syslog::notice, "filler " + std::to_string(n) + " " + filler);
    if (std::filesystem::file_size(log_file) < before) ++moved;
    // Fails when 200 fillers per move were not enough.
    ASSERT_LT(n, 200 * moves);
  }
}

// A wait consumed a record, then the log was moved once or twice before the
// next records came: on a fresh device (no log at boot) and on a used one
// (a record from before boot), the waits and expects after the moves see
// every record since boot still on disk, and nothing from before boot.
TEST_F(PlayerTest, SystemLogWaitsAndExpectsHoldAcrossMovesOfTheLog) {
  struct Case {
    bool used;
    int moves;
  };
  // Each case rebuilds the fixture by hand: TearDown then SetUp, plus clearing lines_, which SetUp
  // does not clear.
  for (const Case c : {Case{false, 1}, Case{false, 2}, Case{true, 1}, Case{true, 2}}) {
    SCOPED_TRACE((c.used ? "used device, " : "fresh device, ") + std::to_string(c.moves) + " moves");
    TearDown();
    SetUp();
    lines_.clear();
    const auto log_file = temp_->device() / "Logs" / "system.log";
    if (c.used) {
      std::filesystem::create_directories(log_file.parent_path());
      std::ofstream(log_file) << "2026-01-01T00:00:00Z App[1] user Notice: BEFORE-BOOT\n";
    }
    start();
    // Boot creates no log file: it exists only on the used device.
    ASSERT_EQ(std::filesystem::exists(log_file), c.used);
    os::syslog::log(os::syslog::notice, "ONE");
    ScenarioPlayer player(
        script("wait syslog ONE 5s\n"
               "wait syslog AFTER-ONE 5s\n"  // in the file of the wait's place: moved to system.log.1, or gone
               "wait syslog TWO 5s\n"
               "expect syslog MID\n"
               "expect syslog ONE\n"
               "expect syslog BEFORE-BOOT\n"
               "wait syslog MID 1s\n"));  // passed over by the wait for TWO
    player.start();
    // Pumps until the AFTER-ONE wait has started, so the first wait has consumed ONE and its place
    // sits right after ONE before the log moves.
    for (int i = 0; i < 20 && count_lines("step| wait syslog AFTER-ONE") == 0; ++i) pump();
    ASSERT_EQ(count_lines("step| wait syslog AFTER-ONE"), 1) << all_lines();
    os::syslog::log(os::syslog::notice, "AFTER-ONE");
    // One move leaves ONE and AFTER-ONE in system.log.1; two moves push them off disk.
    fill_system_log_until_moved(c.moves);
    os::syslog::log(os::syslog::notice, "MID");
    os::syslog::log(os::syslog::notice, "TWO");
    play(player);
    const bool gone = c.moves == 2;  // ONE and AFTER-ONE have left the disk
    EXPECT_EQ(count_lines("line 2 failed: timed out waiting for syslog AFTER-ONE"), gone ? 1 : 0) << all_lines();
    EXPECT_EQ(count_lines("line 3 failed"), 0) << all_lines();
    EXPECT_EQ(count_lines("line 4 failed"), 0) << all_lines();
    EXPECT_EQ(count_lines("line 5 failed: expectation not met: syslog ONE"), gone ? 1 : 0) << all_lines();
    EXPECT_EQ(count_lines("line 6 failed: expectation not met: syslog BEFORE-BOOT"), 1) << all_lines();
    EXPECT_EQ(count_lines("line 7 failed: timed out waiting for syslog MID"), 1) << all_lines();
    // Two failures in every case: BEFORE-BOOT is never seen, and MID, passed over by the wait for
    // TWO, cannot be waited for again, though expect MID still holds since expects look at all
    // records since boot; two moves add the AFTER-ONE wait and the expect for ONE.
    EXPECT_EQ(player.failed(), gone ? 4 : 2) << all_lines();

    const auto records = system_log_lines();
    ASSERT_GE(records.size(), 3u);
    // The oldest record still on disk: ONE, or a filler once ONE's file has gone.
    EXPECT_EQ(records[0].find(gone ? "filler " : "ONE") != std::string::npos, true) << records[0].substr(0, 80);
    if (!gone) {
      EXPECT_NE(records[1].find("AFTER-ONE"), std::string::npos) << records[1].substr(0, 80);
    }
    EXPECT_NE(records[records.size() - 2].find("MID"), std::string::npos);
    EXPECT_NE(records.back().find("TWO"), std::string::npos);
    // No record from before boot, however the files moved.
    for (const auto& record : records) EXPECT_EQ(record.find("BEFORE-BOOT"), std::string::npos);
  }
}

// A place in the log holds across moves: the records after it, read from
// system.log.1 and then the new log, or all that is on disk once its file
// has gone; one found in the newer log reads on from there.
TEST_F(PlayerTest, SystemLogPlacesHoldAcrossMovesOfTheLog) {
  start();
  os::syslog::log(os::syslog::notice, "first");
  os::syslog::log(os::syslog::notice, "second");
  const auto boot = system_log_records();
  ASSERT_EQ(boot.size(), 2u);
  // end is the position just past the first record; reading from it yields only the later records.
  const SystemLogPosition after_first = boot[0].end;
  EXPECT_EQ(system_log_records(after_first).size(), 1u);
  fill_system_log_until_moved(1);
  os::syslog::log(os::syslog::notice, "third");
  auto rest = system_log_records(after_first);
  ASSERT_GE(rest.size(), 3u);
  EXPECT_EQ(rest.front().text.find("second") != std::string::npos, true);
  EXPECT_NE(rest.back().text.find("third"), std::string::npos);
  // Read from boot, there is one record more: first.
  EXPECT_EQ(system_log_records().size(), rest.size() + 1);
  const SystemLogPosition after_third = rest.back().end;
  // A position at the last record yields nothing until more is logged.
  EXPECT_TRUE(system_log_records(after_third).empty());
  os::syslog::log(os::syslog::notice, "fourth");
  ASSERT_EQ(system_log_records(after_third).size(), 1u);
  // A second move removes the file that held first.
  fill_system_log_until_moved(1);
  // The first file is gone: everything on disk comes after its place.
  const auto on_disk = system_log_records();
  // A position in a file that has gone yields everything still on disk.
  EXPECT_EQ(system_log_records(after_first).size(), on_disk.size());
  EXPECT_EQ(on_disk.front().text.find("first"), std::string::npos);
  // third was logged after the first move, so its file survives the second move and reading
  // resumes right after it.
  const auto after_fourth = system_log_records(after_third);
  ASSERT_FALSE(after_fourth.empty());
  EXPECT_NE(after_fourth.front().text.find("fourth"), std::string::npos);
}

TEST_F(PlayerTest, RequestHeadersAndJsonBodiesAreMatchedAndEachServiceWaitsOnItsOwn) {
  start();
  record_service_request({"push", "POST", "/api/v1/players", 200, {}, "{}"});
  record_service_request({"intranet", "GET", "/", 200});
  record_service_request({"intranet", "POST", "/api/reraviror/register", 200,
                          {{"content-type", "application/json"}, {"Cookie", "a=1; PHPSESSID=abc"}},
                          R"({"player-id":"p-1","n":[1,{"k":true}]})"});
  ScenarioPlayer player(script(
      // The push request came before the intranet's first: each service has its own cursor.
      "wait request intranet GET / 1s\n"
      "wait request push POST /api/v1/players 1s\n"
      "expect request intranet POST /api/reraviror/register header Content-Type application/json "
      "header cookie *PHPSESSID=* json {\"player-id\":\"*\"}\n"
      "expect request intranet POST /api/reraviror/register json {\"n\":[1,{\"k\":true}]}\n"
      "expect request intranet POST /api/reraviror/register json {\"player-id\":\"p-2\"}\n"
      "expect request intranet POST /api/reraviror/register json {\"n\":[1]}\n"
      "expect request intranet POST /api/reraviror/register header Cookie *session=*\n"
      "expect request intranet POST /api/reraviror/register header Accept *\n"
      "expect request push POST /api/v1/players json {\"id\":\"*\"}\n"));
  play(player);
  // Five fail: p-2 differs from the recorded player-id; [1] does not match [1,{...}], so arrays
  // must match whole while objects only need the keys given; no Cookie value has session=; no
  // Accept header exists; and the push body {} has no id. The first expect holds, so header names
  // ignore case and * stands for any text.
  EXPECT_EQ(player.failed(), 5) << all_lines();
  for (int line : {5, 6, 7, 8, 9}) EXPECT_EQ(count_lines("line " + std::to_string(line) + " failed"), 1) << all_lines();
}

TEST_F(PlayerTest, HeaderAbsenceAndExclusionAndRequestCounts) {
  start();
  // The first post has two Cookie headers, the second none, and the GET has a query.
  record_service_request({"intranet", "POST", "/api/reraviror/register", 200,
                          {{"Cookie", "PHPSESSID=abc; remember=r"}, {"Cookie", "late=1"}}, "{}"});
  record_service_request({"intranet", "POST", "/api/reraviror/register", 500, {}, "{}"});
  record_service_request({"intranet", "GET", "/?a=1", 200});
  struct Case {
    std::string line;
    bool holds;
  };
  // A count only includes requests passing every filter: two posts in all, one of them without
  // Cookie. "01" reads as a count of one, and a service with no requests holds a count of zero.
  const std::vector<Case> cases{
      {"expect request intranet POST /api/reraviror/register header Cookie PHPSESSID=* header Authorization absent", true},
      {"expect request intranet POST /api/reraviror/register header cookie absent", true},  // the second post
      {"expect request intranet POST /api/reraviror/register header Cookie PHPSESSID= header Cookie not tracker", true},
      // "not" looks at every value of the header: the second Cookie header holds "late".
      {"expect request intranet POST /api/reraviror/register header Cookie PHPSESSID= header Cookie not late", false},
      {"expect request intranet POST /api/reraviror/register header Cookie absent header Cookie x", false},
      {"expect requests intranet POST /api/reraviror/register 2", true},
      {"expect requests intranet post /api/reraviror/register 1 header Cookie absent", true},
      {"expect requests intranet POST /api/reraviror/register 1", false},
      {"expect requests intranet GET / 1", true},  // a path without a query counts any query
      {"expect requests intranet GET / 01", true},
      {"expect requests intranet GET /other 0", true},
      {"expect requests push POST /api/reraviror/register 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh player per line, against the same three recorded requests.
    ScenarioPlayer player(script(c.line));
    play(player);
    EXPECT_EQ(player.exit_code(), c.holds ? 0 : 1) << all_lines();
  }
  // A failed count reports how many requests it saw.
  EXPECT_EQ(count_lines("failed: expectation not met: requests intranet POST /api/reraviror/register 1 (saw 2)"), 1)
      << all_lines();
}

TEST_F(PlayerTest, WaitsAndExpectationsLookOnlyPastTheMark) {
  start();
  record_service_request({"intranet", "POST", "/api/reraviror/register", 200, {{"Cookie", "tracker=1"}}});
  foundation::console::out_line("before the mark");
  // mark puts every cursor past what has arrived, so the pre-mark request and console line count
  // as unseen after it; the second mark makes the count zero again.
  ScenarioPlayer player(script(
      "mark\n"
      "expect requests intranet POST /api/reraviror/register 0\n"
      "expect no-request intranet /api/reraviror/register\n"
      "wait request intranet POST /api/reraviror/register 1s\n"
      "expect console before the mark\n"
      "wait console before the mark 1s\n"
      "expect request intranet POST /api/reraviror/register header Cookie not tracker\n"
      "expect requests intranet POST /api/reraviror/register 1\n"
      "mark\n"
      "expect requests intranet POST /api/reraviror/register 0\n"));
  player.start();
  // Lines 2 and 3 hold before the new request; line 4 waits for it.
  for (int i = 0; i < 4; ++i) dispatch::RunLoop::main().run_pending();
  // Arrives while the wait is pending and is the only request after the mark, so the later count
  // of one and the not-tracker header check hold.
  record_service_request({"intranet", "POST", "/api/reraviror/register", 200, {{"Cookie", "PHPSESSID=s"}}});
  play(player);
  // The expect and the wait for the pre-mark console line fail; the wait times out after 1s.
  EXPECT_EQ(player.failed(), 2) << all_lines();
  EXPECT_EQ(count_lines("line 5 failed"), 1) << all_lines();
  EXPECT_EQ(count_lines("line 6 failed: timed out"), 1) << all_lines();
}

TEST_F(PlayerTest, RoutesGoThroughTheServiceControlAndEndWithTheScenario) {
  start();
  std::vector<ServiceAnswer> answers;
  int resets = 0;
  // set_answer returns error text, empty for success; a non-empty text fails the step with that
  // text, as "no service push" shows.
  set_service_control({.set_answer =
                           [&](const ServiceAnswer& a) -> std::string {
                             if (a.service != "intranet") return "no service " + a.service;
                             answers.push_back(a);
                             return {};
                           },
                       .reset_answers = [&] { ++resets; }});
  {
    ScenarioPlayer player(script(
        "route intranet post /api/reraviror/register status 500 header Set-Cookie \"a=1; Path=/\" "
        "header Set-Cookie b=2 body \"<html>\"\n"
        "route intranet GET /slow* json {\"ok\":true} delay 1.5s\n"
        "route intranet GET /gone drop\n"
        "route intranet GET /refused refuse\n"
        "route push GET /\n"));
    play(player);
    EXPECT_EQ(player.failed(), 1) << all_lines();
    EXPECT_EQ(count_lines("line 5 failed: no service push"), 1) << all_lines();
    // reset_answers runs once when the scenario ends, though no line asks for it.
    EXPECT_EQ(resets, 1);  // at the end of the scenario
  }
  EXPECT_EQ(resets, 1);  // once only
  ASSERT_EQ(answers.size(), 4u);
  const ServiceAnswer& error = answers[0];
  EXPECT_EQ(error.method, "POST");
  EXPECT_EQ(error.path, "/api/reraviror/register");
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.headers, (std::vector<std::pair<std::string, std::string>>{{"Set-Cookie", "a=1; Path=/"},
                                                                             {"Set-Cookie", "b=2"}}));
  EXPECT_EQ(error.body, "<html>");
  EXPECT_EQ(error.action, ServiceAnswer::Action::answer);
  const ServiceAnswer& slow = answers[1];
  EXPECT_EQ(slow.path, "/slow*");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "{\"ok\":true}");
  // A json body leaves the status at 200 and adds a Content-Type of application/json.
  EXPECT_EQ(slow.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_DOUBLE_EQ(slow.delay_s, 1.5);
  EXPECT_EQ(answers[2].action, ServiceAnswer::Action::drop);
  EXPECT_EQ(answers[3].action, ServiceAnswer::Action::refuse);

  // A player destroyed before its end, and one that resets midway.
  {
    // Destroying a player before it finishes also resets the routes.
    ScenarioPlayer player(script("route intranet GET / status 503\nsleep 10s\n"));
    player.start();
    dispatch::RunLoop::main().run_pending();
  }
  EXPECT_EQ(resets, 2);
  // A player with no commands, used line by line; route returns 0 on success and reset-routes
  // resets at once.
  ScenarioPlayer repl({});
  EXPECT_EQ(repl.run_line("route intranet GET / status 503"), 0);
  EXPECT_EQ(repl.run_line("reset-routes"), 0);
  EXPECT_EQ(resets, 3);

  set_service_control({});
  // With no service control set, route fails with code 1.
  EXPECT_EQ(repl.run_line("route intranet GET / status 503"), 1);
  EXPECT_EQ(count_lines("failed: no services to answer for intranet"), 1) << all_lines();
}

TEST_F(PlayerTest, SvcLinesListRequestHeadersWhenAsked) {
  start();
  record_service_request({"intranet", "GET", "/", 200, {{"Cookie", "a=1"}}});
  set_show_request_headers(true);
  record_service_request({"intranet", "POST", "/x", 0, {{"Cookie", "a=1"}, {"Content-Type", "application/json"}}});
  // Headers are listed only for requests recorded after showing is switched on, indented two
  // spaces, one line each; a status of 0 reads as "no answer".
  EXPECT_EQ(lines(), (std::vector<std::string>{"svc| intranet GET / -> 200", "svc| intranet POST /x -> no answer",
                                               "svc|   Cookie: a=1", "svc|   Content-Type: application/json"}));
}

TEST_F(PlayerTest, DefaultWaitDeadlineIsTenSeconds) {
  start();
  ScenarioPlayer player(script("wait console nothing\n"));
  auto begin = dispatch::Clock::current().monotonic();
  // Steps of 1s, so the wait must end no sooner than ten seconds and before twelve.
  play(player, 1s);
  double waited = std::chrono::duration<double>(dispatch::Clock::current().monotonic() - begin).count();
  EXPECT_GE(waited, ScenarioPlayer::default_timeout_s);
  EXPECT_LT(waited, ScenarioPlayer::default_timeout_s + 2);
  EXPECT_EQ(player.exit_code(), 1);
}

TEST_F(PlayerTest, ASinkWritingThroughTheConsoleDoesNotDeadlock) {
  start();
  // The sink writes back through the console, which makes lines of its own; the test getting past
  // emit shows the nesting does not deadlock.
  set_line_sink([](Tag, std::string_view text) { foundation::console::out_line(text); });
  emit(Tag::os, "through the console");
  // The nested app line went straight to standard output; the console record has it.
  auto lines = console_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "through the console");
}

TEST_F(PlayerTest, RunLineForTheRepl) {
  start();
  // run_line returns 0 for success or a comment, 1 when a command fails and 2 when the line does
  // not parse.
  ScenarioPlayer repl({});
  EXPECT_EQ(repl.run_line("# nothing"), 0);
  EXPECT_EQ(repl.run_line("launch"), 0);
  EXPECT_EQ(repl.run_line("launch"), 1);  // already running
  EXPECT_EQ(repl.run_line("take-off"), 2);
  EXPECT_EQ(count_lines("unknown command \"take-off\""), 1) << all_lines();
  EXPECT_EQ(repl.run_line("screen"), 0);
  // screen prints the view tree under the screen tag.
  EXPECT_GE(count_lines("screen| window(key)"), 1) << all_lines();
}

// skip-time moves the device's clock forward at once: what falls due within
// fires before the next command, and wall time and uptime move with it. A
// test's manual clock is the test's to move, so there the command fails.
// The repl names input lines, refuses lines naming a service that does not
// run, and a stop check ends a wait at once without failing it.
TEST_F(PlayerTest, TheReplCountsInputLinesChecksServicesAndStops) {
  start();
  ScenarioPlayer repl({});
  repl.set_known_services({"intranet"});
  // The second argument is the input line number that messages name.
  EXPECT_EQ(repl.run_line("launch", 4), 0);
  EXPECT_EQ(repl.run_line("take-off", 9), 2);
  EXPECT_EQ(count_lines("step| line 9: unknown command \"take-off\""), 1) << all_lines();
  EXPECT_EQ(repl.run_line("wait request intranett GET / 30s", 11), 2);
  EXPECT_EQ(count_lines("step| line 11: no service \"intranett\" (known: intranet)"), 1) << all_lines();
  EXPECT_EQ(count_lines("step| wait request intranett"), 0) << all_lines();  // never started
  // The unknown service is refused before the command starts, so only launch counts as a step.
  EXPECT_EQ(repl.steps(), 1);

  ScenarioPlayer none({});
  none.set_known_services({});
  EXPECT_EQ(none.run_line("expect request intranet GET /", 2), 2);
  EXPECT_EQ(count_lines("line 2: no services run"), 1) << all_lines();

  int checks = 0;
  // The check returns true from its first call, so the ten-minute wait and sleep end at once,
  // neither failing nor timing out.
  repl.set_stop_check([&] { return ++checks > 0; });
  EXPECT_EQ(repl.run_line("wait console never printed 10m", 12), 0);
  EXPECT_EQ(repl.run_line("sleep 10m", 13), 0);
  EXPECT_GE(checks, 2);
  EXPECT_EQ(repl.failed(), 0) << all_lines();
  EXPECT_EQ(count_lines("timed out"), 0) << all_lines();
}

// A failed screen or request expectation shows what there was instead.
TEST_F(PlayerTest, FailedScreenAndRequestExpectationsShowTheNearMiss) {
  start();
  record_service_request({"intranet", "GET", "/menu?x=1", 200, {{"Cookie", "tracker=1"}}});
  record_service_request({"intranet", "POST", "/api/reraviror/register", 200, {{"Cookie", "tracker=1"}}, "{\"a\":1}"});
  record_service_request({"intranet", "GET", "/other", 200});
  ScenarioPlayer player(script(
      "launch\n"
      "expect screen no such view\n"
      "expect request intranet POST /api/reraviror/register header Cookie *PHPSESSID=* json {\"a\":2}\n"
      "expect request intranet GET /menu header X-Token abc\n"
      "expect requests intranet PUT /none 1\n"
      "expect request push POST /api/v1/players\n"));
  play(player);
  EXPECT_EQ(player.failed(), 5) << all_lines();
  const std::string all = all_lines();
  // The screen tree follows the failed line, same tag.
  const auto screen_failure = all.find("line 2 failed: expectation not met: screen no such view; the screen now:");
  ASSERT_NE(screen_failure, std::string::npos) << all;
  // The screen tree follows the failure line, under the same step tag.
  EXPECT_NE(all.find("step| window(key)", screen_failure), std::string::npos) << all;
  // The closest request shows its path, the header that was there and its body.
  EXPECT_EQ(count_lines("line 3 failed: expectation not met: request intranet POST /api/reraviror/register header "
                        "Cookie *PHPSESSID=* json {\"a\":2}; closest seen: POST /api/reraviror/register, "
                        "Cookie: tracker=1, body {\"a\":1}"),
            1)
      << all;
  // GET /menu?x=1 counts as closest for GET /menu; the missing header is named.
  EXPECT_EQ(count_lines("line 4 failed: expectation not met: request intranet GET /menu header X-Token abc; closest "
                        "seen: GET /menu?x=1, no X-Token header"),
            1)
      << all;
  EXPECT_EQ(count_lines("line 5 failed: expectation not met: requests intranet PUT /none 1 (saw 0); closest seen: "
                        "GET /other"),
            1)
      << all;
  EXPECT_EQ(count_lines("line 6 failed: expectation not met: request push POST /api/v1/players; no request to push "
                        "since the mark"),
            1)
      << all;
}

TEST_F(PlayerTest, SkipTimeFiresWhatFallsDueAndMovesWallTimeAndUptime) {
  start();
  ScenarioPlayer repl({});
  // Under the manual clock skip-time fails with code 1.
  EXPECT_EQ(repl.run_line("skip-time 1s"), 1);
  EXPECT_EQ(count_lines("the device's clock does not advance by itself"), 1) << all_lines();

  // nullptr puts back the real clock so skip-time can move it.
  dispatch::Clock::install(nullptr);  // the real clock, as appsim runs
  const double wall = dispatch::Clock::current().now_since_1970();
  const double up = dispatch::uptime();
  std::atomic<int> queue_fired{0};
  bool loop_fired = false;
  // These counts are in seconds, as the skips show: 3600 makes the 3000 and 3500 items due but not
  // 3700, which the later skip of 100 reaches.
  dispatch::Queue::global(dispatch::Qos::default_).after(dispatch::Duration(3000), [&] { ++queue_fired; });
  dispatch::Queue::global(dispatch::Qos::default_).after(dispatch::Duration(3700), [&] { ++queue_fired; });
  dispatch::RunLoop::main().perform_after(this, "skip", dispatch::Duration(3500), [&] { loop_fired = true; });
  EXPECT_EQ(repl.run_line("skip-time 3600s"), 0) << all_lines();
  // Queue timers fire on other threads, so the count is read after wait_until_idle; the run-loop
  // timer only runs through run_pending.
  dispatch::wait_until_idle();
  EXPECT_EQ(queue_fired.load(), 1);
  dispatch::RunLoop::main().run_pending();
  EXPECT_TRUE(loop_fired);
  const double moved = dispatch::Clock::current().now_since_1970() - wall;
  EXPECT_GE(moved, 3600);
  // Wall time moves by the skip plus the test's own real time, taken to be under a minute.
  EXPECT_LT(moved, 3600 + 60);
  EXPECT_GE(dispatch::uptime() - up, 3600);

  // A second skip adds to the first.
  EXPECT_EQ(repl.run_line("skip-time 100s"), 0) << all_lines();
  dispatch::wait_until_idle();
  EXPECT_EQ(queue_fired.load(), 2);
  EXPECT_GE(dispatch::Clock::current().now_since_1970() - wall, 3700);
}

}  // namespace
}  // namespace platform::sim::test
