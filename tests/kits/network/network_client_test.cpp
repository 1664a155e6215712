// FABNetworkClient against loopback servers: the default headers as sent,
// the status table over TLS, retries and back-off on a ManualClock, transport
// errors, download tasks and the missing-task road.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kits/network/network_operation.h"
#include "kits/network/response_handler.h"
#include "platform/dispatch/operation.h"
#include "platform/testing/files.h"
#include "testing/fakes/raw_head_recorder.h"
#include "tests/kits/support.h"

namespace kits_test {
namespace {

using kits::FABNetworkClient;
using testing::fakes::ScriptedAnswer;
using namespace std::chrono_literals;

// The recorder answers on the wire and keeps each request's head verbatim, so header lines are
// seen in the order and spelling the client wrote them; the harness's hosts entry routes the
// settings host to it.
TEST(KitsNetworkClientHeadersTest, TheNineHeadersArriveInOrderWithTheirValues) {
  testing::fakes::RawHeadRecorder recorder;
  recorder.set_reply({.status = 200, .reason = "OK", .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  testing::Harness harness({.profile = {{"hosts", recorder.host_map("settings.example.net")}}});
  auto client = FABNetworkClient::make();
  ASSERT_TRUE(client);
  // The operation's constructor argument becomes the value of the API key header, the last of the
  // nine checked below.
  kits::FABNetworkOperation operation("api-key-1");
  auto request =
      operation.mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*fd::Url::parse("http://settings.example.net/spi/v2/x"));
  KitsWaiter waiter;
  // A retry limit of 0 means exactly one attempt; the recorder count of 1 confirms no second
  // request went out.
  client->startDataTaskWithRequest(request, 0, waiter.data());
  const auto result = waiter.get();
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.status(), 200);
  ASSERT_EQ(recorder.count(), 1u);
  const auto recorded = recorder.requests()[0];
  EXPECT_EQ(recorded.request_line, "GET /spi/v2/x HTTP/1.1");
  // Only these nine names are compared, in this order. Every other header line the stack adds is
  // filtered out below, so the test pins their relative order and values without depending on the
  // rest of the head.
  const std::vector<std::string> nine{"User-Agent",
                                      "Accept-Charset",
                                      "Accept-Language",
                                      "Content-Language",
                                      "X-Divavozovid-Developer-Token",
                                      "X-Divavozovid-API-Client-Id",
                                      "X-Divavozovid-API-Client-Display-Version",
                                      "X-Divavozovid-API-Client-Build-Version",
                                      "X-Divavozovid-API-Key"};
  std::vector<std::string> sent;
  for (const auto& line : recorded.header_lines) {
    // The name is everything before the first colon. A line without a colon gives npos, substr
    // then takes the whole line, and it matches none of the nine.
    const std::string name = line.substr(0, line.find(':'));
    if (std::find(nine.begin(), nine.end(), name) != nine.end()) sent.push_back(line);
  }
  // The user agent is the client id, a slash, the display version and the build version in
  // parentheses; the same three values are sent again in the separate client headers.
  EXPECT_EQ(sent, (std::vector<std::string>{"User-Agent: de.rarodu.ziz.ura/1.8.0 (71)",
                                            "Accept-Charset: utf-8",
                                            "Accept-Language: en_US",
                                            "Content-Language: en_US",
                                            "X-Divavozovid-Developer-Token: 3c9a5e71b08d24f6a1e97c350b6d8f2e4a7c1d09",
                                            "X-Divavozovid-API-Client-Id: de.rarodu.ziz.ura",
                                            "X-Divavozovid-API-Client-Display-Version: 1.8.0",
                                            "X-Divavozovid-API-Client-Build-Version: 71",
                                            "X-Divavozovid-API-Key: api-key-1"}));
  // Each test ends by invalidating the client; the session test below shows that the session keeps
  // the client alive until this call.
  client->invalidateAndCancel();
}

// Brings up a harness with the kits fake service. The harness is optional so a test can reset it
// and emplace one with other profile options, as the time-out test does.
class KitsNetworkClientTest : public ::testing::Test {
 protected:
  void SetUp() override { harness_.emplace(testing::HarnessOptions{.fakes = {testing::Fake::kits}}); }
  testing::fakes::KitServices& kits() { return harness_->kits(); }
  std::string url(const std::string& path) { return kits().url(path); }

  std::optional<testing::Harness> harness_;
};

// One row of the status table: type is the expected "type" entry of the error's user info, and
// types 3 and up are the retryable ones. Code is the expected FABNetworkError code.
struct StatusCase {
  int status;
  unsigned type;
  std::int64_t code;  // 0: no error
};

TEST_F(KitsNetworkClientTest, StatusTableOverTls) {
  std::vector<StatusCase> cases;
  // Type 0: statuses accepted with no error, including 304.
  for (int s : {200, 201, 202, 204, 304}) cases.push_back({s, 0, 0});
  // Type 1, code -4: statuses outside the accepted set, even within 2xx (203, 299), plus 499 and
  // the out-of-range 600.
  for (int s : {203, 299, 499, 600}) cases.push_back({s, 1, -4});
  // Type 2, code -5: client errors that are reported and never retried.
  for (int s : {400, 401, 403, 404, 406, 410, 411, 413, 419, 422, 431}) cases.push_back({s, 2, -5});
  // Type 3, code -1: 408 and server errors, all retryable.
  for (int s : {408, 500, 503, 599}) cases.push_back({s, 3, -1});
  // Type 4, code -1: 420 and 429, also retryable.
  for (int s : {420, 429}) cases.push_back({s, 4, -1});
  auto client = FABNetworkClient::make();
  ASSERT_TRUE(client);
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own path, so one case's scripted answer never serves another; n numbers
    // the cases.
    const std::string path = "/status/" + std::to_string(n++);
    kits().answer("GET", path,
                  ScriptedAnswer{.status = c.status,
                                 .headers = {{"X-Request-Id", "req-" + std::to_string(c.status)},
                                             {"Content-Type", "application/json"}}});
    // The handler's verdict on the real response, as the session gave it.
    KitsWaiter raw;
    const auto request = kitsRequest(url(path));
    // Going through the session skips the client's retry logic and hands back the raw response for
    // handleCompletedResponse to judge.
    auto task = client->session()->dataTaskWithRequest(request, raw.data());
    task->resume();
    const auto answered = raw.get();
    ASSERT_TRUE(answered.response) << c.status;
    EXPECT_EQ(answered.status(), c.status);
    std::optional<fd::Error> error;
    bool retry = false;
    kits::FABNetworkResponseHandler::handleCompletedResponse(answered.response.get(), request, answered.error,
                                                             [&](bool r, std::optional<fd::Error> e) {
                                                               retry = r;
                                                               error = std::move(e);
                                                             });
    // The retry verdict must be true exactly for types 3 and 4.
    EXPECT_EQ(retry, c.type >= 3) << c.status;
    if (c.code == 0) {
      EXPECT_FALSE(error) << c.status;
    } else {
      ASSERT_TRUE(error) << c.status;
      EXPECT_EQ(error->domain, "FABNetworkError");
      EXPECT_EQ(error->code, c.code) << c.status;
      EXPECT_EQ(kitsInfoInt(*error, "type"), c.type) << c.status;
      EXPECT_EQ(kitsInfoInt(*error, "status_code"), c.status);
      EXPECT_EQ(kitsInfoString(*error, "request_id"), "req-" + std::to_string(c.status));
      EXPECT_EQ(kitsInfoString(*error, "content_type"), "application/json");
      // The user info holds these four entries and nothing else.
      EXPECT_EQ(error->user_info.size(), 4u);
    }

    // Through the client (limit 0): the same error, except that a retryable
    // one has reached its limit at once.
    KitsWaiter waiter;
    client->startDataTaskWithRequest(request, 0, waiter.data());
    const auto result = waiter.get();
    if (c.code == 0) {
      EXPECT_FALSE(result.error) << c.status;
      EXPECT_EQ(result.status(), c.status);
    } else if (c.type >= 3) {
      ASSERT_TRUE(result.error) << c.status;
      // With limit 0 a retryable status exhausts the limit at once. Code -6 takes the place of the
      // handler's error, and no response is passed on.
      EXPECT_EQ(result.error->code, -6) << c.status;
      EXPECT_FALSE(result.response);
    } else {
      ASSERT_TRUE(result.error) << c.status;
      // A non-retryable error passes through unchanged, together with its response.
      EXPECT_EQ(*result.error, *error) << c.status;
      EXPECT_EQ(result.status(), c.status);
    }
  }
  // Two requests per case, one through the session and one through the client. With limit 0 no
  // case adds a third.
  EXPECT_EQ(kits().count(), 2 * cases.size());
  client->invalidateAndCancel();
}

// The status sequence makes the first GET of /x answer 500, then the scripted 200 answer serves.
// With limit 1 the single retry succeeds, and its body reaches the completion.
TEST_F(KitsNetworkClientTest, RetryThatSucceedsPassesTheData) {
  auto client = FABNetworkClient::make();
  kits().answer("GET", "/x", ScriptedAnswer{.status = 200, .body = "fine"});
  kits().set_status_sequence("/x", {500});
  // Under the ManualClock the back-off does not pass in real time. kitsDriveRetries carries the
  // waiter through the scheduled retries and returns the delays it saw.
  auto clock = platform::testing::ManualClock::install();
  KitsWaiter waiter;
  client->startDataTaskWithRequest(kitsRequest(url("/x")), 1, waiter.data());
  kitsDriveRetries(*clock, waiter);
  const auto result = waiter.get();
  EXPECT_FALSE(result.error);
  ASSERT_TRUE(result.data);
  EXPECT_EQ(std::string(result.data->begin(), result.data->end()), "fine");
  EXPECT_EQ(kits().count("GET", "/x"), 2u);
  client->invalidateAndCancel();
}

TEST_F(KitsNetworkClientTest, Limit1With503GivesTwoRequestsThenRetryLimitError) {
  auto client = FABNetworkClient::make();
  kits().answer("GET", "/busy", ScriptedAnswer{.status = 503});
  auto clock = platform::testing::ManualClock::install();
  KitsWaiter waiter;
  client->startDataTaskWithRequest(kitsRequest(url("/busy")), 1, waiter.data());
  const auto delays = kitsDriveRetries(*clock, waiter);
  const auto result = waiter.get();
  EXPECT_EQ(kits().count("GET", "/busy"), 2u);
  // Limit 1 gives one delay and two requests in all.
  ASSERT_EQ(delays.size(), 1u);
  // With no Retry-After, the first back-off is nominally 2 s. The bounds allow roughly ten percent
  // either way for jitter.
  EXPECT_GE(delays[0], 2 * 0.899);
  EXPECT_LE(delays[0], 2 * 1.101);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, "FABNetworkError");
  EXPECT_EQ(result.error->code, -6);
  // The retry-limit error records the limit that was reached and the failing URL as a string.
  EXPECT_EQ(kitsInfoInt(*result.error, "retryLimit"), 1);
  EXPECT_EQ(kitsInfoString(*result.error, fd::key_failing_url_string), url("/busy"));
  EXPECT_FALSE(result.response);
  EXPECT_FALSE(result.data);
  client->invalidateAndCancel();
}

// Limit 3 means four requests and three delays. With Retry-After 5 the nominal delays are 5, 5 and
// 25 seconds, each checked within the same jitter band.
TEST_F(KitsNetworkClientTest, RetryAfter5WaitsAbout5Then5Then25) {
  auto client = FABNetworkClient::make();
  kits().answer("GET", "/later", ScriptedAnswer{.status = 429, .headers = {{"Retry-After", "5"}}});
  auto clock = platform::testing::ManualClock::install();
  KitsWaiter waiter;
  client->startDataTaskWithRequest(kitsRequest(url("/later")), 3, waiter.data());
  const auto delays = kitsDriveRetries(*clock, waiter);
  const auto result = waiter.get();
  EXPECT_EQ(kits().count("GET", "/later"), 4u);
  ASSERT_EQ(delays.size(), 3u);
  const double nominal[] = {5, 5, 25};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(delays[i], nominal[i] * 0.899) << i;
    EXPECT_LE(delays[i], nominal[i] * 1.101) << i;
  }
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, -6);
  client->invalidateAndCancel();
}

// No clock is installed: with limit 0 nothing is scheduled. The error is still -6, with retryLimit
// 0.
TEST_F(KitsNetworkClientTest, Limit0SendsOneRequest) {
  auto client = FABNetworkClient::make();
  kits().answer("GET", "/once", ScriptedAnswer{.status = 503});
  KitsWaiter waiter;
  client->startDataTaskWithRequest(kitsRequest(url("/once")), 0, waiter.data());
  const auto result = waiter.get();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, -6);
  EXPECT_EQ(kitsInfoInt(*result.error, "retryLimit"), 0);
  EXPECT_EQ(kits().count("GET", "/once"), 1u);
  client->invalidateAndCancel();
}

TEST_F(KitsNetworkClientTest, HugeRetryAfterSchedulesEveryRetryInTheFuture) {
  // 30^9 s in nanoseconds overflows a 64-bit integer; the delay saturates instead.
  auto client = FABNetworkClient::make();
  kits().answer("GET", "/hostile", ScriptedAnswer{.status = 503, .headers = {{"Retry-After", "30"}}});
  auto clock = platform::testing::ManualClock::install();
  KitsWaiter waiter;
  client->startDataTaskWithRequest(kitsRequest(url("/hostile")), 10, waiter.data());
  const auto delays = kitsDriveRetries(*clock, waiter);
  const auto result = waiter.get();
  // All ten retries are still scheduled. Each delay lies between 30 s less jitter and the maximum
  // retry delay.
  ASSERT_EQ(delays.size(), 10u);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(delays[i], 30 * 0.899) << i;
    EXPECT_LE(delays[i], kits::kFABNetworkClientMaximumRetryDelay + 1e-6) << i;
  }
  // By the last retry the delay has saturated exactly at the cap, with no jitter added.
  EXPECT_EQ(delays.back(), kits::kFABNetworkClientMaximumRetryDelay);
  EXPECT_EQ(kits().count("GET", "/hostile"), 11u);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, -6);
  client->invalidateAndCancel();
}

TEST_F(KitsNetworkClientTest, DownloadTaskGivesTheFileAndRetriesLikeData) {
  auto client = FABNetworkClient::make();
  kits().answer("GET", "/file", ScriptedAnswer{.status = 200, .body = "downloaded bytes"});
  // The first attempt answers 503 and the retry gets the 200 body. Limit 2 leaves one retry
  // unused.
  kits().set_status_sequence("/file", {503});
  auto clock = platform::testing::ManualClock::install();
  // The file is read inside the completion before the result is passed on. The test therefore
  // checks the downloaded bytes rather than only that a URL came back.
  auto contents = std::make_shared<std::string>();
  KitsWaiter waiter;
  client->startDownloadTaskWithRequest(
      kitsRequest(url("/file")), 2,
      [contents, done = waiter.download()](std::optional<fd::Url> file, std::shared_ptr<const net::Response> response,
                                           std::optional<fd::Error> error) {
        if (file) *contents = platform::testing::read_file(file->file_path());
        done(std::move(file), std::move(response), std::move(error));
      });
  kitsDriveRetries(*clock, waiter);
  const auto result = waiter.get();
  EXPECT_FALSE(result.error);
  ASSERT_TRUE(result.file);
  EXPECT_EQ(*contents, "downloaded bytes");
  EXPECT_EQ(kits().count("GET", "/file"), 2u);
  client->invalidateAndCancel();
}

TEST_F(KitsNetworkClientTest, TimeoutIsRetriedToTheLimit) {
  // The harness is reset before it is rebuilt, so only one exists at a time; the new profile sets
  // a 1 s request time-out.
  harness_.reset();
  harness_.emplace(testing::HarnessOptions{.fakes = {testing::Fake::kits}, .profile = {{"request_timeout_limit_s", 1}}});
  auto client = FABNetworkClient::make();
  // The server holds its answer for 60 s, far beyond the 1 s time-out, so every attempt times out.
  kits().on("GET", "/stall", kits().held(std::chrono::milliseconds(60000)));
  auto clock = platform::testing::ManualClock::install();
  KitsWaiter waiter;
  client->startDataTaskWithRequest(kitsRequest(url("/stall")), 1, waiter.data());
  const auto delays = kitsDriveRetries(*clock, waiter);
  const auto result = waiter.get();
  // One retry after the time-out (-1001). Under load the retry may time out
  // before its request reaches the server, so only the first is certain.
  EXPECT_EQ(delays.size(), 1u);
  EXPECT_GE(kits().count("GET", "/stall"), 1u);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, -6);
  client->invalidateAndCancel();
}

// A default request without a URL and an ftp URL both fail in the URL error domain before anything
// is sent. Neither is retried despite limit 3, and the fake service counts no requests.
TEST_F(KitsNetworkClientTest, RequestWithoutAUsableUrlEndsWithAnError) {
  auto client = FABNetworkClient::make();
  for (const auto& request : {net::Request(), kitsRequest("ftp://settings.example.net/x")}) {
    KitsWaiter waiter;
    client->startDataTaskWithRequest(request, 3, waiter.data());
    const auto result = waiter.get();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, fd::url_error::domain);
    EXPECT_FALSE(result.response);
  }
  EXPECT_EQ(kits().count(), 0u);
  client->invalidateAndCancel();
}

// The certificate is self-signed, so trust evaluation fails with -1202 in the URL error domain.
// Limit 5 is ignored: the failure is not retried, and no request reaches the service.
TEST(KitsNetworkClientUntrustedTest, UntrustedServerIsNotRetried) {
  testing::fakes::TlsAuthority ca;
  testing::fakes::FakeService selfSigned("self-signed", {"self.example.net"},
                                         {.authority = &ca, .certificate = testing::fakes::Certificate::self_signed});
  testing::Harness harness({.profile = {{"hosts", selfSigned.host_map()}}});
  auto client = FABNetworkClient::make();
  KitsWaiter waiter;
  client->startDataTaskWithRequest(kitsRequest(selfSigned.url("/x")), 5, waiter.data());
  const auto result = waiter.get();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, fd::url_error::domain);
  EXPECT_EQ(result.error->code, -1202);
  EXPECT_EQ(selfSigned.count(), 0u);
  client->invalidateAndCancel();
}

// A client made with a queue becomes its session's delegate, and that queue is the delegate queue
// of both the session and the platform session beneath it.
TEST(KitsNetworkClientSessionTest, ClientIsTheSessionsDelegateOnTheGivenQueue) {
  testing::Harness harness;
  auto queue = std::make_shared<platform::dispatch::OperationQueue>("kits.test.delegate");
  auto client = FABNetworkClient::make(queue);
  ASSERT_TRUE(client);
  // Without a certificate set the client has no pinner.
  EXPECT_FALSE(client->certPinner());
  ASSERT_TRUE(client->session());
  EXPECT_EQ(client->session()->delegate(), client);
  EXPECT_EQ(client->session()->delegateQueue(), queue);
  ASSERT_TRUE(client->session()->platformSession());
  EXPECT_EQ(&client->session()->platformSession()->delegate_queue(), queue.get());
  // An empty certificate set still creates a pinner, one that holds no certificates.
  auto pinned = FABNetworkClient::make(nullptr, FABNetworkClient::Certificates{});
  ASSERT_TRUE(pinned->certPinner());
  EXPECT_TRUE(pinned->certPinner()->certificates().empty());
  // The session holds the client until it is invalidated.
  std::weak_ptr<FABNetworkClient> weak = client;
  client.reset();
  EXPECT_FALSE(weak.expired());
  weak.lock()->invalidateAndCancel();
  pinned->invalidateAndCancel();
}

}  // namespace
}  // namespace kits_test
