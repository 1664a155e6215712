// The report upload client over real HTTPS to the kit services fake: the
// outcomes by status and content type, restarts after Retry-After under a
// manual clock, de-duplication by task description, files that are missing
// or lie outside the crash data root, pinning, the background session, the
// blocking send and the reconnect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "kits/network/response_handler.h"
#include "platform/security/certificate.h"
#include "tests/crash/reports/upload_support.h"

namespace crash_upload_test {
namespace {

using testing::fakes::ScriptedAnswer;

// Adds nothing to UploadTestBase; start, makeClient, writePackage, uploadRequest, kits,
// settleQueue and nextDelay all come from it.
class UploadClientTest : public UploadTestBase {};

// Four success statuses times two JSON content types give eight uploads, each finishing without an
// error for its own path; the fake's POST count equals the number of finishes, so nothing was sent
// twice.
TEST_F(UploadClientTest, SuccessStatusesWithJsonOrJsonUtf8TellTheDelegateWithoutAnError) {
  start();
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  std::size_t expected = 0;
  for (int status : {200, 201, 202, 204}) {
    for (const char* type : {"application/json", "application/json; charset=utf-8"}) {
      SCOPED_TRACE(std::to_string(status) + " " + type);
      // A 204 carries no body.
      kits().script_reports({ScriptedAnswer{.status = status, .headers = {{"Content-Type", type}},
                                            .body = status == 204 ? "" : "{}"}});
      // A fresh package per upload lets each finish be matched to its own path.
      const std::string path = writePackage();
      client->startUploadRequest(uploadRequest(path), path, false);
      // waitFor takes the running total of finishes, hence the pre-increment.
      ASSERT_TRUE(delegate->waitFor(++expected));
      const UploadFinish finish = delegate->finishes().back();
      EXPECT_EQ(finish.path, path);
      // The streamed description is only built when the expectation fails, that is, when an error
      // is present.
      EXPECT_FALSE(finish.error) << finish.error->description();
    }
  }
  EXPECT_EQ(kits().report_upload_count(), expected);
}

TEST_F(UploadClientTest, HtmlSuccessAndClientErrorsEndAtOnceWithTheirErrors) {
  start();
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  struct Case {
    int status;
    const char* type;
    std::int64_t code;
  };
  // A 200 with an HTML type ends as unexpected, and 400 and 404 end as client errors; each ends at
  // its first answer with a FABNetworkError code, and the package stays on disk.
  const Case cases[] = {{200, "text/html", kits::kFABNetworkErrorUnexpected},
                        {400, "application/json", kits::kFABNetworkErrorClient},
                        {404, "application/json", kits::kFABNetworkErrorClient}};
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    kits().script_reports({ScriptedAnswer{.status = c.status, .headers = {{"Content-Type", c.type}}, .body = "<p>x</p>"}});
    const std::string path = writePackage();
    client->startUploadRequest(uploadRequest(path), path, false);
    ASSERT_TRUE(delegate->waitFor(++expected));
    const UploadFinish finish = delegate->finishes().back();
    EXPECT_EQ(finish.path, path);
    ASSERT_TRUE(finish.error);
    EXPECT_EQ(finish.error->domain, "FABNetworkError");
    EXPECT_EQ(finish.error->code, c.code);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_EQ(kits().report_upload_count(), expected);   // none retried
}

TEST_F(UploadClientTest, ServiceUnavailableRestartsAfterRetryAfterOrTwoSecondsWithTheSameBody) {
  start();
  // Installed before the client is made, so restarts wait on clock->advance rather than on real
  // time.
  const auto clock = platform::testing::ManualClock::install();
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    double delay;
  };
  // An HTTP date is the time to restart at. Under 2 s (0, a fraction, a date
  // already past) restarts after 2 s: never a loop of immediate restarts.
  clock->set_now_since_1970(1700000000.0);  // Tue, 14 Nov 2023 22:13:20 GMT
  // "7" gives 7 s, and no header gives 2 s; -5, 1, 0 and 0.5 all fall under 2 and give 2; a date
  // twenty seconds after the clock's instant gives 20, and a date before it gives 2.
  const Case cases[] = {{{{"Retry-After", "7"}}, 7.0},
                        {{}, 2.0},
                        {{{"Retry-After", "-5"}}, 2.0},
                        {{{"Retry-After", "1"}}, 2.0},
                        {{{"Retry-After", "0"}}, 2.0},
                        {{{"Retry-After", "0.5"}}, 2.0},
                        {{{"Retry-After", "Tue, 14 Nov 2023 22:13:40 GMT"}}, 20.0},
                        {{{"Retry-After", "Tue, 14 Nov 2023 22:13:00 GMT"}}, 2.0}};
  std::size_t posts = 0;
  std::size_t finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("no Retry-After") : c.headers[0].second);
    // Wall time stands still (a date's delay counts from the same instant).
    clock->set_now_since_1970(1700000000.0);
    kits().script_reports({ScriptedAnswer{.status = 503, .headers = c.headers}});
    // The body names the case so the two POSTs of each case can be compared against each other.
    const std::string path = writePackage("body for " + std::to_string(c.delay));
    client->startUploadRequest(uploadRequest(path), path, false);
    // The restart is already scheduled right after the 503, with the case's delay.
    EXPECT_DOUBLE_EQ(nextDelay(*clock), c.delay);
    // Not before the delay.
    clock->advance(platform::dispatch::Duration(c.delay - 0.25));
    settleQueue();
    EXPECT_EQ(kits().report_upload_count(), posts + 1);
    // The last quarter second fires the restart; only one answer was scripted, and the finish
    // below carries no error.
    clock->advance(platform::dispatch::Duration(0.25));
    ASSERT_TRUE(delegate->waitFor(++finished));
    // Two POSTs per case: the 503 and its restart.
    posts += 2;
    EXPECT_EQ(kits().report_upload_count(), posts);
    EXPECT_FALSE(delegate->finishes().back().error);
    // The last two recorded bodies are the 503 attempt and its restart; both have two parts with
    // equal names and contents, so the restart resent the same file.
    const auto parts = kits().report_parts();
    ASSERT_GE(parts.size(), 2u);
    const auto& first = parts[parts.size() - 2];
    const auto& second = parts.back();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(first[i].name, second[i].name);
      EXPECT_EQ(first[i].content, second[i].content);
    }
  }
}

// A redirect that would turn the report POST into a bodiless GET (301, 302,
// 303) is not followed: the server only saw the POST answered with the
// redirect, so the upload fails and the file stays for the next launch, whose
// client sends it whole. 307 and 308 keep the POST and its body and succeed.
TEST_F(UploadClientTest, RedirectThatDropsTheBodyLeavesTheFileAndOneThatKeepsItSucceeds) {
  start();
  // Both methods on the redirect target answer 200, so a followed redirect would succeed and be
  // counted there; the counts at the end must stay zero.
  kits().on("GET", "/moved/reports", testing::fakes::FakeService::json(200, nlohmann::json::object()));
  kits().on("POST", "/moved/reports", testing::fakes::FakeService::json(200, nlohmann::json::object()));
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  struct Case {
    int status;
    const char* location;
    bool delivered;
  };
  // 301, 302 and 303 point at the other path and fail after one POST; 307 and 308 point back at
  // the report path and deliver on a second POST.
  const Case cases[] = {{301, "/moved/reports", false}, {302, "/moved/reports", false}, {303, "/moved/reports", false},
                        {307, kUploadReportsPath, true}, {308, kUploadReportsPath, true}};
  std::size_t finished = 0;
  std::size_t posts = 0;
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    kits().script_reports({ScriptedAnswer{.status = c.status, .headers = {{"Location", c.location}}}});
    const std::string path = writePackage("report " + std::to_string(c.status));
    client->startUploadRequest(uploadRequest(path), path, false);
    ASSERT_TRUE(delegate->waitFor(++finished));
    const UploadFinish finish = delegate->finishes().back();
    EXPECT_EQ(finish.path, path);
    posts += c.delivered ? 2 : 1;
    EXPECT_EQ(kits().report_upload_count(), posts);
    if (c.delivered) {
      EXPECT_FALSE(finish.error) << finish.error->description();
      // The second POST carried the whole body.
      ASSERT_FALSE(kits().report_parts().empty());
      // The last part of the last POST holds the package text.
      EXPECT_EQ(kits().report_parts().back().back().content, "report " + std::to_string(c.status));
    } else {
      ASSERT_TRUE(finish.error);
      EXPECT_EQ(finish.error->domain, "FABNetworkError");
      EXPECT_EQ(finish.error->code, kits::kFABNetworkErrorUnexpected);
      EXPECT_TRUE(fs::exists(path));
      kept.push_back(path);
    }
  }
  // Nothing went to the redirect's target.
  EXPECT_EQ(kits().count("GET", "/moved/reports"), 0u);
  EXPECT_EQ(kits().count("POST", "/moved/reports"), 0u);
  EXPECT_TRUE(kits().refused_reports().empty());

  // The next launch's client sends the kept files, which now succeed.
  settleQueue();
  client.reset();
  auto nextDelegate = std::make_shared<UploadTestDelegate>(false);
  auto next = makeClient(nextDelegate);
  // A fresh client resends each kept file; with nothing scripted, each ends without an error after
  // one more POST.
  for (const std::string& path : kept) next->startUploadRequest(uploadRequest(path), path, false);
  ASSERT_TRUE(nextDelegate->waitFor(kept.size()));
  for (const UploadFinish& finish : nextDelegate->finishes()) {
    EXPECT_FALSE(finish.error) << finish.error->description();
  }
  EXPECT_EQ(kits().report_upload_count(), posts + kept.size());
}

// The blocking send judges the answer to its POST the same way: a 302 to a
// 200 JSON target tells nobody and keeps the file; a 307 is followed with
// the body and reports success.
TEST_F(UploadClientTest, BlockingSendDoesNotFollowARedirectThatDropsTheBody) {
  start({.plainReports = true});
  kits().on("GET", "/moved/reports", testing::fakes::FakeService::json(200, nlohmann::json::object()));
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  const std::string path = writePackage("urgent");
  // Two blocking sends, each answered with a body-dropping redirect: one POST apiece, no GET to
  // the target, no delegate call, and the file remains.
  for (int status : {302, 303}) {
    SCOPED_TRACE(status);
    kits().script_reports({ScriptedAnswer{.status = status, .headers = {{"Location", "/moved/reports"}}}});
    client->startUploadRequest(uploadRequest(path, 2), path, true);
  }
  EXPECT_EQ(kits().report_upload_count(), 2u);
  EXPECT_EQ(kits().count("GET", "/moved/reports"), 0u);
  EXPECT_TRUE(delegate->finishes().empty());
  EXPECT_TRUE(fs::exists(path));

  // A 307 back to the report path is followed, bringing the POST total to 4, and the delegate
  // hears one success for the whole body.
  kits().script_reports({ScriptedAnswer{.status = 307, .headers = {{"Location", kUploadReportsPath}}}});
  client->startUploadRequest(uploadRequest(path, 2), path, true);
  ASSERT_EQ(delegate->finishes().size(), 1u);
  EXPECT_FALSE(delegate->finishes()[0].error);
  EXPECT_EQ(kits().report_upload_count(), 4u);
  EXPECT_EQ(kits().report_parts().back().back().content, "urgent");
}

// A report POST redirected with its body (307) to plain http, another host
// or another port is not followed, in the background upload and in the
// blocking send alike: nothing reaches the target, which would get the API
// key and the report; the upload fails and the file stays for the next
// launch.
TEST_F(UploadClientTest, ARedirectAwayFromTheReportHostOverHttpsSendsNothingThere) {
  start({.sites = {"elsewhere.example.net"}});
  testing::fakes::FakeService plain("plain", {"127.0.0.1"});
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  // Plain http to a local fake, plain http on the report host, https on another host, and https on
  // another port; each is offered as a 307 target.
  const std::vector<std::string> targets = {
      "http://127.0.0.1:" + std::to_string(plain.port()) + kUploadReportsPath,
      std::string("http://reports.example.net") + kUploadReportsPath,
      std::string("https://elsewhere.example.net") + kUploadReportsPath,
      std::string("https://reports.example.net:8443") + kUploadReportsPath,
  };
  std::size_t finished = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    kits().script_reports({ScriptedAnswer{.status = 307, .headers = {{"Location", target}}}});
    const std::string path = writePackage("report for " + target);
    client->startUploadRequest(uploadRequest(path), path, false);
    ASSERT_TRUE(delegate->waitFor(++finished));
    const UploadFinish finish = delegate->finishes().back();
    ASSERT_TRUE(finish.error);
    EXPECT_EQ(finish.error->code, kits::kFABNetworkErrorUnexpected);
    EXPECT_TRUE(fs::exists(path));
  }
  // One POST per target reached the report path, and none reached the plain fake or the other
  // site.
  EXPECT_EQ(kits().report_upload_count(), targets.size());
  EXPECT_EQ(plain.count(), 0u);
  EXPECT_EQ(harness_->site("elsewhere.example.net").count(), 0u);
}

TEST_F(UploadClientTest, BlockingSendFollowsNoRedirectAwayFromTheReportHost) {
  start({.plainReports = true, .sites = {"elsewhere.example.net"}});
  testing::fakes::FakeService plain("plain", {"127.0.0.1"});
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  const std::string path = writePackage("urgent");
  const std::vector<std::string> targets = {
      "http://127.0.0.1:" + std::to_string(plain.port()) + kUploadReportsPath,
      std::string("https://elsewhere.example.net") + kUploadReportsPath,
  };
  // Each blocking send gets a 307 away from the report host: one POST each, no delegate call, and
  // the file remains.
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    kits().script_reports({ScriptedAnswer{.status = 307, .headers = {{"Location", target}}}});
    client->startUploadRequest(uploadRequest(path, 2), path, true);
  }
  EXPECT_EQ(kits().report_upload_count(), targets.size());
  EXPECT_TRUE(delegate->finishes().empty());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(plain.count(), 0u);
  EXPECT_EQ(harness_->site("elsewhere.example.net").count(), 0u);
}

TEST_F(UploadClientTest, SecondStartWhileTheTaskRunsStartsNone) {
  start();
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  // The fake holds back its answer so the first task is still running when the second start
  // arrives.
  kits().hold_reports();
  const std::string path = writePackage();
  client->startUploadRequest(uploadRequest(path), path, false);
  // Waiting until the fake has seen the first POST makes sure the second start overlaps a live
  // task for the same path.
  ASSERT_TRUE(kits().wait_for([&] { return kits().report_upload_count() == 1; }, std::chrono::seconds(60)));
  client->startUploadRequest(uploadRequest(path), path, false);
  settleQueue();
  kits().release_reports();
  ASSERT_TRUE(delegate->waitFor(1));
  // Settling again gives a late second task the chance to show up in the counts; it must not.
  settleQueue();
  EXPECT_EQ(kits().report_upload_count(), 1u);
  EXPECT_EQ(delegate->finishes().size(), 1u);
}

TEST_F(UploadClientTest, MissingOrUnreadableFileIsNeverSentAndGivesMinusTwo) {
  start();
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  // A missing file, and a directory standing where a file should be.
  const std::string missing = fileManager_->preparedPath() + "/MISSING.multipartmime";
  const std::string folder = fileManager_->preparedPath() + "/FOLDER.multipartmime";
  fs::create_directories(folder);
  // Plain requests with no package built; the file is checked before anything is sent.
  client->startUploadRequest(net::Request(*fd::Url::parse(kUploadReportsURL)), missing, false);
  client->startUploadRequest(net::Request(*fd::Url::parse(kUploadReportsURL)), folder, false);
  ASSERT_TRUE(delegate->waitFor(2));
  for (std::size_t i = 0; i < 2; ++i) {
    const UploadFinish finish = delegate->finishes()[i];
    EXPECT_EQ(finish.path, i == 0 ? missing : folder);
    ASSERT_TRUE(finish.error);
    EXPECT_EQ(finish.error->domain, "CLSNetworkError");
    EXPECT_EQ(finish.error->code, -2);
    // The error's user_info carries the path that was given.
    EXPECT_EQ(finish.error->user_info.get("path"), fd::Value(finish.path));
  }
  EXPECT_EQ(kits().report_upload_count(), 0u);
}

// A package outside the root has no task description: resolving "" at
// completion would name the root, whose removal would take the whole tree.
TEST_F(UploadClientTest, PackageOutsideTheRootIsRefusedWithMinusTwoAndNothingIsRemoved) {
  start();
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  const std::string root = fileManager_->rootPath();
  const fs::path outsideDir = harness_->device_directory() / "elsewhere";
  fs::create_directories(outsideDir);
  const std::string outside = (outsideDir / "AAAA.multipartmime").string();
  fs::copy_file(writePackage(), outside);
  // A file outside the root, the root itself with and without a trailing slash, and a sibling
  // whose name merely starts with the root's text (root + "x/"), which a bare prefix test would
  // admit.
  const std::string cases[] = {outside, root, root + "/", root + "x/" + "B.multipartmime"};
  // The request always names the outside file; only the path argument varies.
  for (const std::string& path : cases) client->startUploadRequest(uploadRequest(outside), path, false);
  ASSERT_TRUE(delegate->waitFor(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i]);
    const UploadFinish finish = delegate->finishes()[i];
    EXPECT_EQ(finish.path, cases[i]);
    ASSERT_TRUE(finish.error);
    EXPECT_EQ(finish.error->domain, "CLSNetworkError");
    EXPECT_EQ(finish.error->code, -2);
  }
  EXPECT_EQ(kits().report_upload_count(), 0u);
  EXPECT_TRUE(fs::exists(outside));
  // The outside file and the prepared folder both survive, so no refusal removed anything.
  EXPECT_TRUE(fs::is_directory(fileManager_->preparedPath()));
  // The path helpers never resolve an empty description.
  EXPECT_EQ(client->absolutePathForRelativeTaskPath(""), std::nullopt);
  EXPECT_EQ(client->absolutePathForRelativeTaskPath("v3/prepared/A.multipartmime"), root + "/v3/prepared/A.multipartmime");
  EXPECT_EQ(client->relativeTaskPathForAbsolutePath(root + "/v3/prepared/A.multipartmime"), "v3/prepared/A.multipartmime");
  EXPECT_EQ(client->relativeTaskPathForAbsolutePath(root + "/"), std::nullopt);
}

TEST_F(UploadClientTest, PinnedRootIsAcceptedWithDebugOff) {
  start({.debug = false});
  // With debug off, pinning the fake authority's root lets the handshake pass, and the upload
  // succeeds with one POST.
  kits::pinning_testing::setPinnedCertificatesForTesting(
      std::vector{platform::security::Certificate::from_der(harness_->authority().root_der())});
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  const std::string path = writePackage();
  client->startUploadRequest(uploadRequest(path), path, false);
  ASSERT_TRUE(delegate->waitFor(1));
  EXPECT_FALSE(delegate->finishes()[0].error);
  EXPECT_EQ(kits().report_upload_count(), 1u);
}

TEST_F(UploadClientTest, UnpinnedChainIsRefusedAtEveryAttemptAndRestartedEveryTwoSeconds) {
  start({.debug = false});
  const auto clock = platform::testing::ManualClock::install();
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);   // the product's pinned set: the fake's CA is not in it
  const std::string path = writePackage();
  client->startUploadRequest(uploadRequest(path), path, false);
  // Trust fails before any POST reaches the fake; each failure schedules another restart two
  // seconds later, checked across four scheduled restarts, and the delegate is never told.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_DOUBLE_EQ(nextDelay(*clock), 2.0);
    clock->advance(platform::dispatch::Duration(2.0));
  }
  EXPECT_DOUBLE_EQ(nextDelay(*clock), 2.0);
  EXPECT_TRUE(delegate->finishes().empty());
  EXPECT_EQ(kits().report_upload_count(), 0u);
  EXPECT_TRUE(fs::exists(path));
  // Dropped while a restart is still scheduled.
  client.reset();
}

TEST_F(UploadClientTest, BackgroundSessionTakesTheIdentifierWithoutLaunchEventsAndAnUrgentUploadReturnsAtOnce) {
  start();
  auto delegate = std::make_shared<UploadTestDelegate>(true);
  auto client = makeClient(delegate);
  ASSERT_TRUE(client->supportsBackgroundRequests());
  auto session = client->session();
  ASSERT_TRUE(session && session->platformSession());
  const auto& configuration = session->platformSession()->configuration();
  // The background configuration uses the fixed identifier with launch events off, and the session
  // delivers on the fixture's queue_.
  EXPECT_EQ(configuration.identifier, crash::kCLSNetworkClientBackgroundIdentifier);
  EXPECT_FALSE(configuration.sends_launch_events);
  EXPECT_EQ(session->delegateQueue(), queue_);

  kits().hold_reports();
  const std::string path = writePackage();
  client->startUploadRequest(uploadRequest(path, 10), path, true);   // returns while the answer is held
  // The call returned while the answer was still held, so the urgent upload did not block; there
  // is no finish yet.
  ASSERT_TRUE(kits().wait_for([&] { return kits().report_upload_count() == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(delegate->finishes().empty());
  kits().release_reports();
  ASSERT_TRUE(delegate->waitFor(1));
  EXPECT_FALSE(delegate->finishes()[0].error);
  // The finish arrives on a thread other than the test's.
  EXPECT_NE(delegate->finishes()[0].thread, std::this_thread::get_id());

  // Reconnect: the block goes to the main operation queue.
  bool reconnected = false;
  client->attemptToReconnectBackgroundSessionWithCompletionBlock([&] { reconnected = true; });
  // Not yet run when the call returns; run_until pumps the main queue until it does.
  EXPECT_FALSE(reconnected);
  EXPECT_TRUE(harness_->run_until([&] { return reconnected; }));

  // Background events: the handler runs on the main queue once, then is cleared.
  int handled = 0;
  client->setBackgroundCompletionHandler([&] { ++handled; });
  // Delivering events for the background identifier runs the stored handler once on the main
  // queue.
  ASSERT_TRUE(net::deliver_background_events(crash::kCLSNetworkClientBackgroundIdentifier));
  EXPECT_TRUE(harness_->run_until([&] { return handled == 1; }));
  settleQueue();
  EXPECT_FALSE(client->backgroundCompletionHandler());
  // Captured lines are cleared so the check below sees only the second delivery, which finds no
  // handler and logs the nil-callback line.
  harness_->capture().clear();
  ASSERT_TRUE(net::deliver_background_events(crash::kCLSNetworkClientBackgroundIdentifier));
  settleQueue();
  EXPECT_THAT(harness_->capture().log_lines(),
              ::testing::Contains("[Divavozovid:Crash:Client] background callback is nil?"));
  EXPECT_EQ(handled, 1);
}

TEST_F(UploadClientTest, UrgentUploadWithoutBackgroundSessionsIsABlockingSendOnTheCallingThread) {
  start({.plainReports = true});
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  EXPECT_FALSE(client->supportsBackgroundRequests());
  bool reconnected = false;
  // Without background sessions, the reconnect block runs before the call returns.
  client->attemptToReconnectBackgroundSessionWithCompletionBlock([&] { reconnected = true; });
  EXPECT_TRUE(reconnected);   // at once, on this thread

  const std::string path = writePackage();
  client->startUploadRequest(uploadRequest(path, 2), path, true);
  // Done when the call returns: reported on this thread.
  ASSERT_EQ(delegate->finishes().size(), 1u);
  EXPECT_EQ(delegate->finishes()[0].path, path);
  EXPECT_FALSE(delegate->finishes()[0].error);
  EXPECT_EQ(delegate->finishes()[0].thread, std::this_thread::get_id());
  ASSERT_EQ(kits().report_upload_count(), 1u);
  EXPECT_EQ(kits().report_parts().back().size(), 2u);

  // Any other outcome tells nobody.
  kits().script_reports({ScriptedAnswer{.status = 400, .headers = {{"Content-Type", "application/json"}}}});
  client->startUploadRequest(uploadRequest(path, 2), path, true);
  // The 400 was posted, but the delegate still holds only the first finish.
  EXPECT_EQ(kits().report_upload_count(), 2u);
  // An unreadable file is not sent.
  client->startUploadRequest(uploadRequest(path, 2), path + ".missing", true);
  EXPECT_EQ(kits().report_upload_count(), 2u);
  settleQueue();
  // Neither the 400 nor the missing file reached the delegate, and the package is still on disk.
  EXPECT_EQ(delegate->finishes().size(), 1u);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(UploadClientTest, BlockingSendPastItsTimeoutReturnsAndTellsNobody) {
  // The profile sets a 1.5 s request timeout while the fake holds its answer for up to 30 s.
  start({.profile = {{"request_timeout_limit_s", 1.5}}, .plainReports = true});
  auto delegate = std::make_shared<UploadTestDelegate>(false);
  auto client = makeClient(delegate);
  kits().hold_reports(std::chrono::seconds(30));
  const std::string path = writePackage();
  // The call returns with the POST unanswered; after release, the delegate has heard nothing and
  // the file stays.
  client->startUploadRequest(uploadRequest(path, 2), path, true);
  EXPECT_TRUE(kits().wait_for([&] { return kits().report_upload_count() == 1; }, std::chrono::seconds(30)));
  kits().release_reports();
  settleQueue();
  EXPECT_TRUE(delegate->finishes().empty());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace crash_upload_test
