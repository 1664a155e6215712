// The URL-session fetcher: background uploads from temporary files and their
// sweep, the completion rules, redirects, trust, the write fallback, session
// failures and background relaunch.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/network/network.h"
#include "core/network/url_session.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/url.h"
#include "platform/net/session.h"
#include "platform/os/file_manager.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"
#include "tests/core/fixture.h"
#include "tests/core/network/network_support.h"

namespace {

using namespace core;
namespace foundation = platform::foundation;
namespace net = platform::net;
namespace os = platform::os;
using core_test::Outcome;
using core_test::RecordingNetworkLogger;
using platform::dispatch::RunLoop;
using testing::Fake;
using testing::Harness;
using testing::fakes::FakeService;

// Dereferences the parse result without a check, so every URL the tests build here must parse.
foundation::Url session_url(const std::string& text) { return *foundation::Url::parse(text); }

// The folder where background uploads stage their bodies. The tests expect each staged file to be
// named GULUpload_temp_ followed by the session ID.
std::filesystem::path temporaryDirectory() {
  return os::FileManager::shared().url_for(os::Directory::application_support) / "GUL" / "Network" /
         "GULNetworkTemporaryDirectory";
}

// A file in the temporary folder made `age` seconds before now.
std::filesystem::path fileOfAge(const std::string& name, double age) {
  auto& files = os::FileManager::shared();
  // Creates the folder and its parents when they are missing. These are EXPECTs, not ASSERTs, so a
  // failure is reported but the path is still returned.
  EXPECT_TRUE(files.create_directory(temporaryDirectory(), true));
  const auto path = temporaryDirectory() / name;
  EXPECT_TRUE(files.write_atomically(path, foundation::to_bytes("old")));
  // Backdates creation and modification alike, so whichever time the sweep reads, the file has the
  // same age. For example, 7200 makes the file two hours old.
  const foundation::Date when{foundation::Date::now().since_1970 - age};
  EXPECT_TRUE(files.set_attributes(path, {.creation = when, .modification = when, .protection = std::nullopt}));
  return path;
}

// Answers with headers promising 100 bytes, then drops the connection after 3.
void cutAfterHeaders(const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
  res.status = 200;
  // Promises 100 bytes but writes 3 and returns false. The body ends early even though the status
  // and headers have already gone out.
  res.set_content_provider(100, "application/octet-stream", [](std::size_t, std::size_t, ::testing::fakes::DataSink& sink) {
    sink.write("abc", 3);
    return false;
  });
}

// Each test gets a fresh harness, a GULNetwork whose log lines go to logger_, and a service that
// presents a self-signed certificate.
class GULNetworkURLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built before the harness because the harness profile routes this service's hosts through
    // host_map(). It points at authority_, which is declared earlier and is therefore destroyed
    // after it.
    selfSigned_ = std::make_unique<FakeService>(
        "self-signed", std::vector<std::string>{"selfsigned.example.net"},
        testing::fakes::ServiceOptions{.authority = &authority_, .certificate = testing::fakes::Certificate::self_signed});
    harness_ = std::make_unique<Harness>(
        testing::HarnessOptions{.fakes = {Fake::analytics}, .profile = {{"hosts", selfSigned_->host_map()}}});
    network_ = GULNetwork::init();
    ASSERT_TRUE(network_);
    logger_ = std::make_shared<RecordingNetworkLogger>();
    // Set before any request is made, so every log code a test checks is captured.
    network_->setLoggerDelegate(logger_);
  }
  // Clears any session factory a test installed. The factory in
  // FailedTemporaryWriteStillUploadsFromMemory captures a local by reference and would dangle if
  // it stayed in place for later tests.
  void TearDown() override { GULNetworkURLSession::setSessionFactory(nullptr); }
  testing::fakes::AnalyticsCollector& collector() { return harness_->analytics(); }
  // Pumps the harness until done returns true and gives up after 30 seconds. Callers ASSERT on the
  // result, so a hang fails the test instead of blocking it.
  bool runUntil(const std::function<bool()>& done) { return harness_->run_until(done, std::chrono::seconds(30)); }

  // Records what the shared completion handler received and how many times it was called.
  Outcome outcome_;
  testing::fakes::TlsAuthority authority_;
  std::unique_ptr<FakeService> selfSigned_;
  std::unique_ptr<Harness> harness_;
  // Holds requests at the server until open() is called, so a test can inspect state while a
  // transfer is still running. arrivals() counts the requests that reached it.
  core_test::Gate gate_;
  std::shared_ptr<GULNetwork> network_;
  std::shared_ptr<RecordingNetworkLogger> logger_;
};

TEST_F(GULNetworkURLSessionTest, BackgroundPostUploadsFromATemporaryFileThenRemovesIt) {
  collector().on("POST", "/upload", gate_.handler());
  // The fourth argument, true, asks for a background upload, which stages the body in a temporary
  // file named after the returned session ID.
  auto id = network_->postURL(session_url(collector().url("/upload")), foundation::to_bytes("payload"), std::nullopt, true,
                              outcome_.handler());
  ASSERT_TRUE(id);
  // Once the request has arrived at the gate, the upload is in flight and its temporary file must
  // still exist.
  ASSERT_TRUE(runUntil([&] { return gate_.arrivals() == 1; }));
  const auto upload = temporaryDirectory() / ("GULUpload_temp_" + *id);
  auto& files = os::FileManager::shared();
  ASSERT_TRUE(files.exists(upload));
  // Both the staged file and its folder must be excluded from backup. A missing answer counts as
  // not excluded.
  EXPECT_EQ(files.is_excluded_from_backup(upload).value_or(false), true);
  EXPECT_EQ(files.is_excluded_from_backup(temporaryDirectory()).value_or(false), true);
  // While the upload is in flight, the fetcher can be found by its session ID, and its session's
  // configuration carries that same ID.
  auto fetcher = GULNetworkURLSession::sessionFromFetcherMapForSessionID(*id);
  ASSERT_TRUE(fetcher);
  EXPECT_EQ(fetcher->URLSession()->configuration().identifier, *id);

  // Made while the upload runs: the completion sweeps the stale one.
  const auto stale = fileOfAge("stale", 7200);
  // Ten seconds is far below the one-hour age the sweep uses, so this file must survive the sweep.
  const auto fresh = fileOfAge("fresh", 10);
  gate_.open();
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1; }));
  EXPECT_FALSE(outcome_.error);
  EXPECT_EQ(outcome_.data, std::nullopt);  // uploads collect no body
  EXPECT_EQ(collector().requests("POST", "/upload").at(0).body, "payload");
  // The completion deletes its own staged file regardless of how old it is.
  EXPECT_FALSE(files.exists(upload));
  EXPECT_FALSE(files.exists(stale));
  EXPECT_TRUE(files.exists(fresh));
  // The map holds the fetcher weakly, so the entry disappears only once the fetcher is released
  // after completion. This is polled rather than checked once.
  EXPECT_TRUE(runUntil([&] { return GULNetworkURLSession::sessionFromFetcherMapForSessionID(*id) == nullptr; }));
}

TEST_F(GULNetworkURLSessionTest, ResponseThenCutErrsOnlyForDownloads) {
  collector().on("POST", "/cut", cutAfterHeaders);
  collector().on("GET", "/cut", cutAfterHeaders);
  // Both requests reach the same handler, which promises 100 bytes and sends 3. Only the download
  // must be reported as failed.
  Outcome post, get;
  ASSERT_TRUE(network_->postURL(session_url(collector().url("/cut")), foundation::to_bytes("x"), std::nullopt, false,
                                post.handler()));
  ASSERT_TRUE(network_->getURL(session_url(collector().url("/cut")), {}, std::nullopt, false, get.handler()));
  ASSERT_TRUE(runUntil([&] { return post.count() == 1 && get.count() == 1; }));
  // A response means the server took the upload's body.
  EXPECT_EQ(post.status(), 200);
  EXPECT_FALSE(post.error);
  // The cut download is no success.
  ASSERT_TRUE(get.error);
  EXPECT_EQ(get.error->domain, foundation::url_error::domain);
  EXPECT_EQ(get.data, std::nullopt);
  // Code 901017 must appear in the log alongside the two per-host lines below.
  EXPECT_TRUE(logger_->has(901017));
  EXPECT_TRUE(logger_->has(900000));  // "Uploading data. Host"
  EXPECT_TRUE(logger_->has(900001));  // "Downloading data. Host"
}

TEST_F(GULNetworkURLSessionTest, TaskWithNeitherResponseNorErrorCompletesWithCodeFive) {
  collector().on("POST", "/upload", gate_.handler());
  auto id = network_->postURL(session_url(collector().url("/upload")), foundation::to_bytes("x"), std::nullopt, false,
                              outcome_.handler());
  ASSERT_TRUE(id);
  ASSERT_TRUE(runUntil([&] { return gate_.arrivals() == 1; }));
  auto fetcher = GULNetworkURLSession::sessionFromFetcherMapForSessionID(*id);
  ASSERT_TRUE(fetcher);
  // The fetcher hears of a task that ended without a response and without an error.
  auto other = net::Session::make(net::Configuration::default_config());
  auto idle = other->upload_task(net::Request(session_url(collector().url("/never"))), foundation::to_bytes("x"));
  fetcher->did_complete(*fetcher->URLSession(), *idle, std::nullopt);
  // Drops the test's strong reference. The map holds the fetcher only weakly, so the later wait
  // for its removal depends on this reset.
  fetcher.reset();
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1; }));
  ASSERT_TRUE(outcome_.error);
  EXPECT_EQ(outcome_.error->domain, "com.gul.network.ErrorDomain");
  EXPECT_EQ(outcome_.error->code, 5);
  EXPECT_EQ(outcome_.error->user_info.get("Context"), foundation::Value("Network Error: Empty network response"));
  // The handler was taken: the real completion later calls nothing.
  gate_.open();
  ASSERT_TRUE(runUntil([&] { return GULNetworkURLSession::sessionFromFetcherMapForSessionID(*id) == nullptr; }));
  // Runs any completion work still queued on main after the removal, so a second handler call
  // would be counted before the check.
  RunLoop::main().run_pending();
  EXPECT_EQ(outcome_.count(), 1);
}

TEST_F(GULNetworkURLSessionTest, RedirectsAnsweredThreeHundredToThreeOhSevenAreRefused) {
  // Answers with the status taken from the path and a Location of /target. For example,
  // /redirect/303 answers 303.
  collector().on("POST", "/redirect/(\\d+)", [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/target");
  });
  // GET and POST on /target answer 200 and 201 respectively. The final status therefore shows
  // which method a followed redirect used: 303 comes back as a GET and 308 as a POST.
  collector().on("GET", "/target", FakeService::empty(200));
  collector().on("POST", "/target", FakeService::empty(201));
  struct Case {
    int status;
    int final_status;  // what the handler sees
  };
  for (const auto& c : {Case{300, 300}, Case{301, 301}, Case{302, 302}, Case{307, 307}, Case{303, 200},
                        Case{308, 201}}) {
    SCOPED_TRACE(c.status);
    // Cleared in every iteration, so the /target count below belongs to this case alone.
    collector().clear_requests();
    Outcome outcome;
    ASSERT_TRUE(network_->postURL(session_url(collector().url("/redirect/" + std::to_string(c.status))),
                                  foundation::to_bytes("x"), std::nullopt, false, outcome.handler()));
    ASSERT_TRUE(runUntil([&] { return outcome.count() == 1; }));
    EXPECT_EQ(outcome.status(), c.final_status);
    // A refused redirect is not an error: the handler receives the 3xx response itself.
    EXPECT_FALSE(outcome.error);
    // A redirect was followed exactly when the handler saw a status other than the one first sent.
    // 300, 301, 302 and 307 are handed back unchanged, with no request to /target.
    const bool followed = c.final_status != c.status;
    EXPECT_EQ(collector().count("GET", "/target") + collector().count("POST", "/target"), followed ? 1u : 0u);
  }
}

TEST_F(GULNetworkURLSessionTest, UntrustedServerGetsACancelledChallenge) {
  // Its host reaches the harness through the host map installed in SetUp.
  selfSigned_->on("POST", "/upload", FakeService::empty(200));
  ASSERT_TRUE(network_->postURL(session_url(selfSigned_->url("/upload")), foundation::to_bytes("x"), std::nullopt, false,
                                outcome_.handler()));
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1; }));
  ASSERT_TRUE(outcome_.error);
  EXPECT_EQ(outcome_.error->domain, foundation::url_error::domain);
  // The challenge is cancelled, so the request is reported as cancelled and never reaches the
  // service, which records 0 requests.
  EXPECT_EQ(outcome_.error->code, foundation::url_error::cancelled);
  EXPECT_EQ(selfSigned_->count(), 0u);
  const auto codes = logger_->codes();
  // Both codes must appear somewhere in the log, in any order.
  EXPECT_NE(std::find(codes.begin(), codes.end(), 901006), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 901007), codes.end());

  // The trusted collector passes the same evaluation.
  Outcome trusted;
  // The collector's certificate passes evaluation, which shows that the cancellation depends on
  // the certificate presented.
  collector().on("POST", "/upload", FakeService::empty(200));
  ASSERT_TRUE(network_->postURL(session_url(collector().url("/upload")), foundation::to_bytes("x"), std::nullopt, false,
                                trusted.handler()));
  ASSERT_TRUE(runUntil([&] { return trusted.count() == 1; }));
  EXPECT_FALSE(trusted.error);
}

TEST_F(GULNetworkURLSessionTest, FailedTemporaryWriteStillUploadsFromMemory) {
  collector().on("POST", "/upload", FakeService::empty(200));
  std::vector<std::optional<std::string>> identifiers;
  // Records the identifier of every configuration a session is built from, then builds a real
  // session from it.
  GULNetworkURLSession::setSessionFactory([&](net::Configuration config, std::shared_ptr<net::SessionDelegate> d,
                                              std::shared_ptr<platform::dispatch::OperationQueue> q) {
    identifiers.push_back(config.identifier);
    return net::Session::make(std::move(config), std::move(d), std::move(q));
  });
  // Fails the next write under the temporary folder with ENOSPC, so staging the body on disk
  // fails.
  platform::testing::fail_next(platform::testing::FileOp::write, temporaryDirectory(), ENOSPC);
  auto id = network_->postURL(session_url(collector().url("/upload")), foundation::to_bytes("kept in memory"), std::nullopt,
                              true, outcome_.handler());
  ASSERT_TRUE(id);
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1; }));
  EXPECT_FALSE(outcome_.error);
  // The body still arrives whole, uploaded from memory instead of from a file.
  EXPECT_EQ(collector().requests("POST", "/upload").at(0).body, "kept in memory");
  EXPECT_EQ(identifiers, std::vector<std::optional<std::string>>{std::nullopt});  // a default session
  // No partly written file is left behind under the session ID's name.
  EXPECT_FALSE(os::FileManager::shared().exists(temporaryDirectory() / ("GULUpload_temp_" + *id)));
  EXPECT_TRUE(logger_->has(901000));
}

TEST_F(GULNetworkURLSessionTest, RelaunchHandlerIsCalledOnceOnMainWhenTheSessionsEventsAreDone) {
  collector().on("POST", "/upload", gate_.handler());
  auto id = network_->postURL(session_url(collector().url("/upload")), foundation::to_bytes("x"), std::nullopt, true,
                              outcome_.handler());
  ASSERT_TRUE(id);
  ASSERT_TRUE(runUntil([&] { return gate_.arrivals() == 1; }));

  int calls = 0;
  std::thread::id thread;
  // Registers a relaunch handler for the session ID. The lambda records how often it runs and on
  // which thread.
  GULNetwork::handleEventsForBackgroundURLSessionID(*id, [&] {
    ++calls;
    thread = std::this_thread::get_id();
  });
  // Simulates the system delivering this session's background events. The call must find the
  // session by its ID.
  ASSERT_TRUE(net::deliver_background_events(*id));
  RunLoop::main().run_pending();
  EXPECT_EQ(calls, 0);  // the upload still runs
  gate_.open();
  // Opening the gate lets the upload finish, and only then does the handler fire.
  ASSERT_TRUE(runUntil([&] { return calls == 1; }));
  // The handler ran on the test's own thread, which is the one that pumps the main run loop.
  EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_TRUE(runUntil([&] { return outcome_.count() == 1; }));
  // Pumps the main run loop once more to show that no second call is queued.
  RunLoop::main().run_pending();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logger_->has(901003));
  // The stored handler is removed once it has been called.
  EXPECT_EQ(GULNetworkURLSession::sessionIDToSystemCompletionHandlerDictionary().count(), 0u);
}

TEST_F(GULNetworkURLSessionTest, RelaunchStoresHandlersOnlyForOurPrefix) {
  auto& handlers = GULNetworkURLSession::sessionIDToSystemCompletionHandlerDictionary();
  // An ID without the com.gul.network.background-upload- prefix is ignored, and no handler is
  // stored.
  GULNetwork::handleEventsForBackgroundURLSessionID("com.example.other-upload", [] {});
  EXPECT_EQ(handlers.count(), 0u);

  // An ID nobody knows gets a new fetcher under that ID, which keeps the handler.
  const std::string unknown = "com.gul.network.background-upload-UNKNOWN";
  int first = 0, second = 0;
  // A prefixed but unknown ID has its handler stored and gets a new fetcher under that ID. That
  // fetcher has no URLSession yet.
  GULNetwork::handleEventsForBackgroundURLSessionID(unknown, [&] { ++first; });
  EXPECT_EQ(handlers.count(), 1u);
  auto fetcher = GULNetworkURLSession::fetcherWithSessionIdentifier(unknown);
  ASSERT_TRUE(fetcher);
  EXPECT_EQ(fetcher->sessionID(), unknown);
  EXPECT_EQ(fetcher->URLSession(), nullptr);

  // A second handler for the ID replaces the first, with a warning.
  auto logged = GULNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  // The three calls replace the stored handler, then try a null handler, then try an empty ID.
  // Exactly three codes follow in this order, and the first line is at level 4. The null and
  // empty-ID calls leave the second handler in place, since it is the one later called.
  logged->addSystemCompletionHandler([&] { ++second; }, unknown);
  logged->addSystemCompletionHandler(nullptr, unknown);
  logged->addSystemCompletionHandler([] {}, "");
  EXPECT_EQ(logger_->codes(), (std::vector<std::int64_t>{901011, 901009, 901010}));
  EXPECT_EQ(logger_->lines().at(0).level, 4);
  // Called twice for the same ID, yet the second handler runs only once, because calling a handler
  // removes it.
  logged->callSystemCompletionHandler(unknown);
  logged->callSystemCompletionHandler(unknown);
  RunLoop::main().run_pending();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(handlers.count(), 0u);
}

TEST_F(GULNetworkURLSessionTest, UnreadableDownloadGivesNoDataAndALine) {
  collector().on("GET", "/config", FakeService::json(200, {{"k", "v"}}));
  // Fails the next read under the system temporary folder with EIO. The test expects that read to
  // be the read-back of the downloaded body.
  platform::testing::fail_next(platform::testing::FileOp::read,
                               os::FileManager::shared().url_for(os::Directory::temporary), EIO);
  ASSERT_TRUE(network_->getURL(session_url(collector().url("/config")), {}, std::nullopt, false, outcome_.handler()));
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1; }));
  // The response still reaches the handler with status 200; only the body is missing.
  EXPECT_EQ(outcome_.status(), 200);
  EXPECT_EQ(outcome_.data, std::nullopt);
  EXPECT_TRUE(logger_->has(901002));
}

TEST_F(GULNetworkURLSessionTest, FetcherMapReplacementDiscardsTheOldEntry) {
  auto first = GULNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  auto second = GULNetworkURLSession::initWithNetworkLoggerDelegate({});
  GULNetworkURLSession::setSessionInFetcherMap(first, "com.gul.network.background-upload-X");
  // Replacing the entry for the same ID logs exactly one line at level 6 naming that ID, and
  // lookup now returns the new fetcher.
  GULNetworkURLSession::setSessionInFetcherMap(second, "com.gul.network.background-upload-X");
  const auto lines = logger_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, 901019);
  EXPECT_EQ(lines[0].level, 6);
  EXPECT_EQ(lines[0].message, "Discarding session: com.gul.network.background-upload-X");
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID("com.gul.network.background-upload-X"), second);
  // Passing null removes the entry for that ID.
  GULNetworkURLSession::setSessionInFetcherMap(nullptr, "com.gul.network.background-upload-X");
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID("com.gul.network.background-upload-X"), nullptr);
  // The map holds its fetchers weakly.
  GULNetworkURLSession::setSessionInFetcherMap(first, "com.gul.network.background-upload-Y");
  // This was the only strong reference, so the weak entry under Y now reads as null.
  first.reset();
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID("com.gul.network.background-upload-Y"), nullptr);
}

// ---- the temporary folder's sweep, on a manual clock -------------------------------

class GULNetworkTemporaryFilesTest : public core_test::CoreDeviceTest {
 protected:
  void SetUp() override {
    // Installed before boot, so now() and the sweep's age checks read the manual clock, which
    // moves only when advanced.
    clock_ = platform::testing::ManualClock::install();
    boot();
    logger_ = std::make_shared<RecordingNetworkLogger>();
  }
  void TearDown() override { GULNetworkURLSession::setSessionFactory(nullptr); }

  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::shared_ptr<RecordingNetworkLogger> logger_;
};

TEST_F(GULNetworkTemporaryFilesTest, PostStartSweepsFilesOlderThanAnHour) {
  // 3601 and 3599 seconds straddle the 3600-second limit by one second on each side.
  const auto old = fileOfAge("GULUpload_temp_old", 3601);
  const auto recent = fileOfAge("GULUpload_temp_recent", 3599);
  // The session fails, after the sweep: error 2 and nothing left behind.
  GULNetworkURLSession::setSessionFactory(
      [](net::Configuration, std::shared_ptr<net::SessionDelegate>,
         std::shared_ptr<platform::dispatch::OperationQueue>) -> std::shared_ptr<net::Session> { return nullptr; });
  auto fetcher = GULNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  // Background mode, so the POST goes through the temporary-file path and the sweep that comes
  // with it.
  fetcher->setBackgroundNetworkEnabled(true);
  std::optional<std::int64_t> code;
  int calls = 0;
  net::Request request(session_url("https://analytics.example.net/a"));
  request.body = foundation::to_bytes("x");
  // No session ID comes back, because no session could be made. The handler's call is checked only
  // after the main run loop has run.
  EXPECT_EQ(fetcher->sessionIDFromAsyncPOSTRequest(
                request, [&](std::shared_ptr<const net::Response>, std::optional<foundation::Bytes>,
                             const std::string&, std::optional<foundation::Error> error) {
                  ++calls;
                  if (error) code = error->code;
                }),
            std::nullopt);
  RunLoop::main().run_pending();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, 2);
  auto& files = os::FileManager::shared();
  EXPECT_FALSE(files.exists(old));
  EXPECT_TRUE(files.exists(recent));
  // The staged file, named GULUpload_temp_ followed by the fetcher's session ID, is gone after the
  // failure.
  EXPECT_FALSE(files.exists(fetcher->uploadingFileURL()));
  EXPECT_EQ(fetcher->uploadingFileURL(), temporaryDirectory() / ("GULUpload_temp_" + fetcher->sessionID()));

  // Two seconds later the other one has expired too.
  clock_->advance(std::chrono::seconds(2));
  // After the two-second advance, recent is 3601 seconds old, past the 3600 limit, so this sweep
  // removes it.
  fetcher->maybeRemoveTempFilesAtURL(temporaryDirectory(), 3600);
  EXPECT_FALSE(files.exists(recent));
  // A missing folder is no error worth a line.
  fetcher->maybeRemoveTempFilesAtURL(temporaryDirectory() / "missing", 3600);
  EXPECT_FALSE(logger_->has(901012));
}

}  // namespace
