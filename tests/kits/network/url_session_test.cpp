// CLSURLSession: passing through to the platform's session, and the
// fallback over connections when the platform's session classes are absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kits/network/url_session.h"
#include "platform/dispatch/run_loop.h"
#include "platform/os/file_manager.h"
#include "platform/testing/files.h"
#include "tests/kits/support.h"

namespace kits_test {
namespace {

using kits::CLSURLSession;
using kits::CLSURLSessionConfiguration;
using kits::CLSURLSessionTask;
using testing::fakes::ScriptedAnswer;
namespace fs = std::filesystem;

// Records the delegate calls in order; the download file's existence is
// checked while its call runs.
class UrlSessionRecorder : public kits::CLSURLSessionDelegate {
 public:
  // Each delegate call appends one line to calls_, so a test can compare the whole sequence.
  void URLSessionTaskDidCompleteWithError(CLSURLSession&, CLSURLSessionTask&, std::optional<fd::Error> error) override {
    add(error ? "complete error " + std::to_string(error->code) : "complete");
  }
  void URLSessionDataTaskDidReceiveResponse(CLSURLSession&, CLSURLSessionTask&, const net::Response& response,
                                            std::function<void(net::ResponseDisposition)> completion) override {
    // Records the status, or 0 when there is none, and always lets the task continue.
    add("response " + std::to_string(response.status.value_or(0)));
    completion(net::ResponseDisposition::allow);
  }
  void URLSessionDataTaskDidReceiveData(CLSURLSession&, CLSURLSessionTask&, const net::Bytes& data) override {
    // Data is gathered apart from calls_, so the call list stays response then complete however
    // many chunks arrive.
    std::lock_guard lock(mutex_);
    received_.append(data.begin(), data.end());
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(CLSURLSession&, CLSURLSessionTask&, const fd::Url& url) override {
    // The file is read during the call because it is removed once the delegate returns.
    const std::string contents = platform::testing::read_file(url.file_path());
    std::lock_guard lock(mutex_);
    downloadPath_ = url.file_path();
    calls_.push_back("finished " + contents);
  }
  // Returns a copy under the lock, because delegate calls arrive on the delegate queue while the
  // test thread reads.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  fs::path downloadPath() const {
    std::lock_guard lock(mutex_);
    return downloadPath_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string received_;
  fs::path downloadPath_;
};

TEST(KitsUrlSessionPassThroughTest, GivesThePlatformSessionAndBackgroundConfiguration) {
  testing::Harness harness({.fakes = {testing::Fake::kits}});
  // With the kits fake in the harness the platform's session classes exist, so the wrapper passes
  // through to them.
  ASSERT_TRUE(CLSURLSession::NSURLSessionShouldBeUsed());
  // A background configuration exists only when there is a platform one to wrap, and the
  // identifier is handed to it.
  const auto background = CLSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("kits.bg");
  ASSERT_TRUE(background);
  ASSERT_TRUE(background->platform);
  EXPECT_EQ(background->platform->identifier, "kits.bg");
  const auto configuration = CLSURLSessionConfiguration::defaultSessionConfiguration();
  ASSERT_TRUE(configuration->platform);
  // Headers set on the wrapped platform configuration are the ones the platform session ends up
  // with.
  configuration->platform->http_additional_headers.set("X-Extra", "1");
  auto recorder = std::make_shared<UrlSessionRecorder>();
  auto queue = CLSURLSession::newDefaultDelegateQueue();
  // The default delegate queue is serial and named with the prefix "CLSURLSession 0x".
  EXPECT_EQ(queue->max_concurrent(), 1);
  EXPECT_EQ(queue->name().rfind("CLSURLSession 0x", 0), 0u);
  auto session = CLSURLSession::sessionWithConfiguration(configuration, recorder, queue);
  ASSERT_TRUE(session);
  const auto platformSession = session->platformSession();
  ASSERT_TRUE(platformSession);
  EXPECT_EQ(platformSession->configuration().http_additional_headers.get("X-Extra"), "1");
  // The wrapper hands the very same queue object to the platform session.
  EXPECT_EQ(&platformSession->delegate_queue(), queue.get());

  // A running task is listed.
  harness.kits().on("GET", "/held", harness.kits().held(std::chrono::milliseconds(60000)));
  auto task = session->dataTaskWithRequest(kitsRequest(harness.kits().url("/held")));
  ASSERT_TRUE(task->platformTask());
  task->resume();
  // The test waits until the server has the request, so the listing happens while the task is in
  // flight.
  ASSERT_TRUE(harness.kits().wait_for([&] { return harness.kits().count() == 1; }, std::chrono::seconds(30)));
  std::promise<std::size_t> listed;
  session->getTasksWithCompletionHandler([&](auto data, auto uploads, auto downloads) {
    // The total across data, upload and download tasks is the one running task.
    listed.set_value(data.size() + uploads.size() + downloads.size());
  });
  EXPECT_EQ(listed.get_future().get(), 1u);
  // Invalidating cancels the held task, and the delegate's last call is its cancellation, -999.
  session->invalidateAndCancel();
  EXPECT_TRUE(harness.run_until([&] {
    const auto calls = recorder->calls();
    return !calls.empty() && calls.back() == "complete error -999";
  }));
}

// Answers every redirect with `follow` and records what it was asked.
class UrlSessionRedirectRecorder : public UrlSessionRecorder {
 public:
  explicit UrlSessionRedirectRecorder(bool follow) : follow_(follow) {}
  void URLSessionTaskWillPerformHTTPRedirection(CLSURLSession&, CLSURLSessionTask&, const net::Response& response,
                                                net::Request newRequest,
                                                std::function<void(std::optional<net::Request>)> completion) override {
    {
      std::lock_guard lock(askedMutex_);
      // Records the redirect as its status, then the proposed method and path, such as "302 GET
      // /to".
      asked_.push_back(std::to_string(response.status.value_or(0)) + " " + newRequest.method + " " +
                       newRequest.url->path());
    }
    // Following passes the proposed request on unchanged. Declining answers nullopt.
    if (follow_) return completion(std::move(newRequest));
    completion(std::nullopt);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(askedMutex_);
    return asked_;
  }

 private:
  const bool follow_;
  mutable std::mutex askedMutex_;
  std::vector<std::string> asked_;
};

// The platform's redirect call reaches the wrapper's delegate with the
// redirect response and the proposed request: no request ends the task on
// the redirect response and the target is never asked; the proposed one is
// followed.
TEST(KitsUrlSessionPassThroughTest, RedirectsAskTheDelegateWhichMayStopAtTheRedirectResponse) {
  testing::Harness harness({.fakes = {testing::Fake::kits}});
  // The POST is answered with a 302. The test later expects the proposed request to be a GET.
  harness.kits().answer("POST", "/from", ScriptedAnswer{.status = 302, .headers = {{"Location", "/to"}}});
  harness.kits().on("GET", "/to", testing::fakes::FakeService::json(200, nlohmann::json::object()));
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    // The harness is shared by both iterations, so the request log is cleared before each one.
    harness.kits().clear_requests();
    auto recorder = std::make_shared<UrlSessionRedirectRecorder>(follow);
    auto session = CLSURLSession::sessionWithConfiguration(CLSURLSessionConfiguration::defaultSessionConfiguration(),
                                                           recorder, CLSURLSession::newDefaultDelegateQueue());
    ASSERT_TRUE(session);
    net::Request request = kitsRequest(harness.kits().url("/from"));
    request.method = "POST";
    request.body = fd::to_bytes("body");
    session->dataTaskWithRequest(request)->resume();
    ASSERT_TRUE(harness.run_until([&] {
      const auto calls = recorder->calls();
      return !calls.empty() && calls.back().rfind("complete", 0) == 0;
    }));
    // The delegate is asked once either way, and the proposed request is a GET to /to.
    EXPECT_EQ(recorder->asked(), std::vector<std::string>{"302 GET /to"});
    // Declining ends the task on the 302 itself, so the delegate sees that response and the target
    // is never requested.
    EXPECT_EQ(recorder->calls(),
              (std::vector<std::string>{follow ? "response 200" : "response 302", "complete"}));
    EXPECT_EQ(harness.kits().count("GET", "/to"), follow ? 1u : 0u);
    session->invalidateAndCancel();
  }
}

// A GET carrying the kit's API key, answered with a 307 to each place in
// turn, on a session whose delegate follows what it is asked about. The
// same host over https is followed, credentials and all; plain http, another
// host or another port gets nothing, and the redirect answer ends the task.
// `asks`: the delegate hears of the redirects the session allows (not in the
// fallback, which asks nobody). A plain loopback server is the http target.
void urlSessionExpectCredentialsStayHome(testing::Harness& harness, bool asks,
                                         const std::function<bool(const std::function<bool()>&)>& pump) {
  // A plain http server on loopback is the http target. Its count must stay 0.
  testing::fakes::FakeService plain("plain", {"127.0.0.1"});
  auto& kits = harness.kits();
  auto& elsewhere = harness.site("elsewhere.example.net");
  kits.on("GET", "/landed", testing::fakes::FakeService::json(200, nlohmann::json::object()));
  const std::string plainURL = "http://127.0.0.1:" + std::to_string(plain.port()) + "/landed";
  struct Case {
    std::string location;
    bool followed;
  };
  // A relative Location resolves to the same host. The host compares without case, and an explicit
  // 443 equals the https default. A drop to http, another host or another port is not followed.
  const std::vector<Case> cases = {
      {"/landed", true},
      {"https://SETTINGS.example.net/landed", true},
      {"https://settings.example.net:443/landed", true},
      {plainURL, false},
      {"http://settings.example.net/landed", false},
      {"https://elsewhere.example.net/landed", false},
      {"https://settings.example.net:8443/landed", false},
  };
  // One session for all: the fallback's first connection registers the
  // platform's classes, and a later session would pass through.
  auto recorder = std::make_shared<UrlSessionRedirectRecorder>(true);
  // A single session serves all cases, for the reason given above.
  auto session = CLSURLSession::sessionWithConfiguration(CLSURLSessionConfiguration::defaultSessionConfiguration(),
                                                         recorder, CLSURLSession::newDefaultDelegateQueue());
  ASSERT_TRUE(session);
  // A platform session exists exactly when the delegate is expected to be asked.
  EXPECT_EQ(session->platformSession() != nullptr, asks);
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    kits.clear_requests();
    // The scripted answers are cleared so that this case's 307 replaces the previous one instead
    // of queueing after it.
    kits.clear_scripted();
    kits.answer("GET", "/from", ScriptedAnswer{.status = 307, .headers = {{"Location", c.location}}});
    net::Request request = kitsRequest(kits.url("/from"));
    // This header stands for the credentials that may follow the redirect only to the same origin.
    request.headers.set("X-Divavozovid-API-Key", "kit-key");
    KitsWaiter waiter;
    session->dataTaskWithRequest(request, waiter.data())->resume();
    ASSERT_TRUE(pump([&] { return waiter.ready(); }));
    const KitsResult result = waiter.get();
    EXPECT_FALSE(result.error) << result.error->description();
    // A redirect that is not followed is not an error: the 307 itself is the result.
    EXPECT_EQ(result.status(), c.followed ? 200 : 307);
    const auto landed = kits.requests("GET", "/landed");
    ASSERT_EQ(landed.size(), c.followed ? 1u : 0u);
    if (c.followed) {
      // The followed request still carries the key.
      EXPECT_EQ(landed[0].header("X-Divavozovid-API-Key"), "kit-key");
    }
    // In pass-through the delegate is asked only about redirects the session allows, so the count
    // grows only for followed cases.
    if (asks && c.followed) ++asked;
    EXPECT_EQ(recorder->asked().size(), asked);
  }
  session->invalidateAndCancel();
  // Neither the plain server nor the other host was ever reached.
  EXPECT_EQ(plain.count(), 0u);
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST(KitsUrlSessionPassThroughTest, RedirectsKeepTheCredentialsOnTheirHostOverHttps) {
  testing::Harness harness({.fakes = {testing::Fake::kits}, .sites = {"elsewhere.example.net"}});
  // The pass-through path pumps through the harness's run loop.
  urlSessionExpectCredentialsStayHome(harness, true,
                                      [&](const std::function<bool()>& done) { return harness.run_until(done); });
}

TEST(KitsUrlSessionRedirectRuleTest, SameHostAndPortAndNeverDownFromHttps) {
  const auto allowed = [](const std::string& from, const std::string& to) {
    return kits::CLSURLSessionRedirectKeepsCredentials(kitsRequest(from), kitsRequest(to));
  };
  // Hosts compare without regard to case, and a port written out equal to the scheme's default
  // counts as the same port.
  EXPECT_TRUE(allowed("https://a.example.net/x", "https://A.Example.NET/y"));
  EXPECT_TRUE(allowed("https://a.example.net/x", "https://a.example.net:443/y"));
  EXPECT_TRUE(allowed("http://a.example.net/x", "http://a.example.net:80/y"));
  // Moving from http to https on the same explicit port is allowed.
  EXPECT_TRUE(allowed("http://a.example.net:8080/x", "https://a.example.net:8080/y"));
  // Moving from https to http is refused, even on the same explicit port.
  EXPECT_FALSE(allowed("https://a.example.net/x", "http://a.example.net/y"));
  EXPECT_FALSE(allowed("https://a.example.net:8443/x", "http://a.example.net:8443/y"));
  EXPECT_FALSE(allowed("http://a.example.net/x", "https://a.example.net/y"));  // another port
  EXPECT_FALSE(allowed("https://a.example.net/x", "https://b.example.net/x"));
  EXPECT_FALSE(allowed("https://a.example.net/x", "https://example.net/x"));
  EXPECT_FALSE(allowed("https://a.example.net/x", "https://a.example.net:444/x"));
  // Schemes other than http and https are refused.
  EXPECT_FALSE(allowed("https://a.example.net/x", "ftp://a.example.net/x"));
  EXPECT_FALSE(allowed("https://a.example.net/x", "file:///x"));
  // A source request without a URL keeps nothing.
  EXPECT_FALSE(kits::CLSURLSessionRedirectKeepsCredentials(net::Request(), kitsRequest("https://a.example.net/")));
}

class KitsUrlSessionFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.emplace(testing::HarnessOptions{.fakes = {testing::Fake::kits}, .sites = {"elsewhere.example.net"}});
    // Inside this runtime scope the platform's session classes are absent, so
    // NSURLSessionShouldBeUsed is false and sessions use the fallback over connections.
    scope_.emplace();
    ASSERT_FALSE(CLSURLSession::NSURLSessionShouldBeUsed());
  }
  void TearDown() override {
    // Tasks still on the main run loop go with the platform reset.
    scope_.reset();
    harness_.reset();
  }
  testing::fakes::KitServices& kits() { return harness_->kits(); }
  // Runs the main run loop, where the fallback's work happens, until done holds or the harness
  // gives up.
  bool pump(const std::function<bool()>& done) { return harness_->run_until(done); }

  std::optional<testing::Harness> harness_;
  std::optional<platform::rt::Runtime::Scope> scope_;
};

TEST_F(KitsUrlSessionFallbackTest, ConfigurationsAndSessionsWithoutThePlatform) {
  // Without the platform there is no background configuration.
  EXPECT_FALSE(CLSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("kits.bg"));
  // A null configuration gives no session.
  EXPECT_FALSE(CLSURLSession::sessionWithConfiguration(nullptr));
  auto configuration = CLSURLSessionConfiguration::defaultSessionConfiguration();
  // The default configuration wraps no platform one here.
  EXPECT_FALSE(configuration->platform);
  configuration->HTTPAdditionalHeaders.set("X-Extra", "b");
  configuration->timeoutIntervalForRequest = 5;
  configuration->setSessionSendsLaunchEvents(true);
  // In the fallback, the launch-events setter has no effect.
  EXPECT_FALSE(configuration->sessionSendsLaunchEvents());
  // The copy carries the additional headers, and its timeoutIntervalForRequest reads 0 rather than
  // 5.
  const auto copy = configuration->copy();
  EXPECT_EQ(copy->HTTPAdditionalHeaders.get("X-Extra"), "b");
  EXPECT_EQ(copy->timeoutIntervalForRequest, 0);
  // A delegate without a queue gets a default one; no delegate, no queue.
  auto withDelegate = CLSURLSession::sessionWithConfiguration(configuration, std::make_shared<UrlSessionRecorder>(), nullptr);
  ASSERT_TRUE(withDelegate);
  EXPECT_FALSE(withDelegate->platformSession());
  ASSERT_TRUE(withDelegate->delegateQueue());
  EXPECT_EQ(withDelegate->delegateQueue()->max_concurrent(), 1);
  // With no delegate there is no queue.
  auto bare = CLSURLSession::sessionWithConfiguration(configuration);
  EXPECT_FALSE(bare->delegateQueue());
  EXPECT_FALSE(bare->delegate());
}

TEST_F(KitsUrlSessionFallbackTest, DataTasksAppendHeadersAndACompletionSuppressesTheDelegate) {
  auto configuration = CLSURLSessionConfiguration::defaultSessionConfiguration();
  configuration->HTTPAdditionalHeaders.set("X-Extra", "b");
  auto recorder = std::make_shared<UrlSessionRecorder>();
  auto session = CLSURLSession::sessionWithConfiguration(configuration, recorder, nullptr);
  kits().answer("GET", "/data", ScriptedAnswer{.status = 201, .body = "payload"});

  // With a completion block: the block runs, the delegate hears nothing.
  auto request = kitsRequest(kits().url("/data"));
  // The request's own value is merged with the configuration's, request first, giving "a, b".
  request.headers.set("X-Extra", "a");
  KitsWaiter waiter;
  auto task = session->dataTaskWithRequest(request, waiter.data());
  // A fallback task has no platform task.
  EXPECT_FALSE(task->platformTask());
  EXPECT_EQ(task->originalRequest()->headers.get("X-Extra"), "a, b");
  task->resume();
  ASSERT_TRUE(pump([&] { return waiter.ready(); }));
  const auto result = waiter.get();
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.status(), 201);
  ASSERT_TRUE(result.data);
  EXPECT_EQ(std::string(result.data->begin(), result.data->end()), "payload");
  ASSERT_EQ(kits().count("GET", "/data"), 1u);
  EXPECT_EQ(kits().requests()[0].header("X-Extra"), "a, b");

  // Without one: response, data and completion reach the delegate.
  auto second = session->dataTaskWithRequest(kitsRequest(kits().url("/data")));
  second->resume();
  // The delegate sees the response and then the completion. The data goes to received and not to
  // calls.
  ASSERT_TRUE(pump([&] { return recorder->calls().size() == 2; }));
  EXPECT_EQ(recorder->calls(), (std::vector<std::string>{"response 201", "complete"}));
  EXPECT_EQ(recorder->received(), "payload");
  EXPECT_EQ(kits().requests().at(1).header("X-Extra"), "b");
  // The task keeps the response it received.
  EXPECT_EQ(second->response()->status, 201);
  session->invalidateAndCancel();
}

TEST_F(KitsUrlSessionFallbackTest, UploadSendsTheFileAndTheListingStaysEmpty) {
  auto recorder = std::make_shared<UrlSessionRecorder>();
  auto session = CLSURLSession::sessionWithConfiguration(CLSURLSessionConfiguration::defaultSessionConfiguration(),
                                                         recorder, nullptr);
  const auto file = harness_->device_directory() / "upload.bin";
  // The file's contents are sent in place of the request's one-byte body.
  std::ofstream(file, std::ios::binary) << "file body bytes";
  auto request = kitsRequest(kits().url("/upload"));
  request.method = "POST";
  request.body = net::Bytes{'x'};
  kits().answer("POST", "/upload", ScriptedAnswer{.status = 200});
  KitsWaiter waiter;
  auto task = session->uploadTaskWithRequest(request, fd::Url::file(file), waiter.data());
  EXPECT_EQ(task->kind(), CLSURLSessionTask::Kind::upload);
  task->resume();
  task->resume();  // a second resume does nothing
  ASSERT_TRUE(pump([&] { return waiter.ready(); }));
  EXPECT_FALSE(waiter.get().error);
  ASSERT_EQ(kits().count("POST", "/upload"), 1u);
  EXPECT_EQ(kits().requests("POST", "/upload")[0].body, "file body bytes");

  // The listing is empty even while a task runs.
  kits().on("GET", "/held", kits().held(std::chrono::milliseconds(60000)));
  auto held = session->dataTaskWithRequest(kitsRequest(kits().url("/held")));
  held->resume();
  ASSERT_TRUE(pump([&] { return kits().count("GET", "/held") == 1; }));
  std::atomic<int> listed{-1};
  // In the fallback the listing is always empty.
  session->getTasksWithCompletionHandler([&](auto data, auto uploads, auto downloads) {
    listed = static_cast<int>(data.size() + uploads.size() + downloads.size());
  });
  ASSERT_TRUE(pump([&] { return listed.load() >= 0; }));
  EXPECT_EQ(listed.load(), 0);
  // Cancelling completes nothing.
  held->cancel();
  // The server is stopped and the run loop is pumped for 200 ms so that any late callback would
  // have a chance to arrive.
  session->invalidateAndCancel();
  kits().stop();
  harness_->run_until([] { return false; }, std::chrono::milliseconds(200));
  // A cancelled fallback task reports nothing at all, not even a completion error.
  EXPECT_EQ(recorder->calls(), std::vector<std::string>{});
}

TEST_F(KitsUrlSessionFallbackTest, DownloadFileIsGoneAfterTheDelegateReturns) {
  auto recorder = std::make_shared<UrlSessionRecorder>();
  auto session = CLSURLSession::sessionWithConfiguration(CLSURLSessionConfiguration::defaultSessionConfiguration(),
                                                         recorder, nullptr);
  kits().answer("GET", "/file", ScriptedAnswer{.status = 200, .body = "file contents"});
  auto task = session->downloadTaskWithRequest(kitsRequest(kits().url("/file")));
  EXPECT_EQ(task->kind(), CLSURLSessionTask::Kind::download);
  task->resume();
  // The download reaches the delegate as the response, then the file, then the completion.
  ASSERT_TRUE(pump([&] { return recorder->calls().size() == 3; })) << ::testing::PrintToString(recorder->calls());
  EXPECT_EQ(recorder->calls(), (std::vector<std::string>{"response 200", "finished file contents", "complete"}));
  const auto path = recorder->downloadPath();
  // The file is created in the temporary directory.
  EXPECT_EQ(path.parent_path(), platform::os::FileManager::shared().url_for(platform::os::Directory::temporary));
  // The file is removed once the delegate has returned.
  EXPECT_FALSE(fs::exists(path));

  // With a completion block the file is there during the block, and gone after.
  KitsWaiter waiter;
  // The flag sits behind a shared_ptr captured by value, so the block does not depend on this
  // stack frame.
  auto existed = std::make_shared<std::atomic<bool>>(false);
  auto second = session->downloadTaskWithRequest(
      kitsRequest(kits().url("/file")),
      [existed, done = waiter.download()](std::optional<fd::Url> file, std::shared_ptr<const net::Response> response,
                                          std::optional<fd::Error> error) {
        *existed = file && fs::exists(file->file_path());
        done(std::move(file), std::move(response), std::move(error));
      });
  second->resume();
  ASSERT_TRUE(pump([&] { return waiter.ready(); }));
  const auto result = waiter.get();
  EXPECT_TRUE(*existed);
  ASSERT_TRUE(result.file);
  // Removal follows the block, so the test pumps until the file is gone.
  EXPECT_TRUE(pump([&] { return !fs::exists(result.file->file_path()); }));
  EXPECT_EQ(recorder->calls().size(), 3u);  // the block's task told the delegate nothing
  session->invalidateAndCancel();
}

TEST_F(KitsUrlSessionFallbackTest, RedirectsKeepTheCredentialsOnTheirHostOverHttps) {
  urlSessionExpectCredentialsStayHome(*harness_, false, [&](const std::function<bool()>& done) { return pump(done); });
}

TEST_F(KitsUrlSessionFallbackTest, RequestWithoutAUrlCompletesWithAnError) {
  auto session = CLSURLSession::sessionWithConfiguration(CLSURLSessionConfiguration::defaultSessionConfiguration(),
                                                         std::make_shared<UrlSessionRecorder>(), nullptr);
  KitsWaiter waiter;
  // A request with no URL still completes through the block, with an error and no response.
  session->dataTaskWithRequest(net::Request(), waiter.data())->resume();
  ASSERT_TRUE(pump([&] { return waiter.ready(); }));
  const auto result = waiter.get();
  ASSERT_TRUE(result.error);
  EXPECT_FALSE(result.response);
  session->invalidateAndCancel();
}

TEST_F(KitsUrlSessionFallbackTest, FailedTransferReportsTheErrorToTheDelegate) {
  auto recorder = std::make_shared<UrlSessionRecorder>();
  auto session = CLSURLSession::sessionWithConfiguration(CLSURLSessionConfiguration::defaultSessionConfiguration(),
                                                         recorder, nullptr);
  // The server drops the connection without answering.
  kits().answer("GET", "/drop", ScriptedAnswer{.action = ScriptedAnswer::Action::drop});
  auto task = session->downloadTaskWithRequest(kitsRequest(kits().url("/drop")));
  task->resume();
  ASSERT_TRUE(pump([&] { return !recorder->calls().empty(); }));
  // The only call is the completion with an error. The delegate hears of no response and no file.
  ASSERT_EQ(recorder->calls().size(), 1u);
  EXPECT_EQ(recorder->calls()[0].rfind("complete error ", 0), 0u);
  // The task also keeps the error it completed with.
  ASSERT_TRUE(task->error());
  session->invalidateAndCancel();
}

}  // namespace
}  // namespace kits_test
