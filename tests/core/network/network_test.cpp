// The network client against a loopback HTTPS fake: the POST's body and
// headers, the GET's headers, the requests in flight, handler queues, early
// failures, a client gone mid-request, reachability, and the network log.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/utilities_logger.h"
#include "core/network/deployment.h"
#include "core/network/network.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/url.h"
#include "platform/net/session.h"
#include "platform/sim/device.h"
#include "platform/testing/capture.h"
#include "testing/harness/harness.h"
#include "tests/core/fixture.h"
#include "tests/core/network/network_support.h"

namespace {

using namespace core;
namespace foundation = platform::foundation;
namespace net = platform::net;
using core_test::Outcome;
using core_test::RecordingNetworkLogger;
using platform::dispatch::Queue;
using testing::Fake;
using testing::Harness;

// Dereferences the parse result unchecked, so every text passed here must be a URL that parses.
foundation::Url url(const std::string& text) { return *foundation::Url::parse(text); }

// Each test gets a fresh harness with only the analytics fake running, and a client made by
// GULNetwork::init.
class GULNetworkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<Harness>(testing::HarnessOptions{.fakes = {Fake::analytics}});
    network_ = GULNetwork::init();
    ASSERT_TRUE(network_);
  }
  // Tests that install a session factory capture locals in it, so the factory is cleared after
  // every test and never outlives them or reaches the next test.
  void TearDown() override { GULNetworkURLSession::setSessionFactory(nullptr); }
  testing::fakes::AnalyticsCollector& collector() { return harness_->analytics(); }
  // Pumps the harness until the condition holds, for at most 30 seconds; callers assert the
  // returned bool, so a hang shows as a failed assertion.
  bool runUntil(const std::function<bool()>& done) { return harness_->run_until(done, std::chrono::seconds(30)); }

  // Members are destroyed in reverse order: the client first, then the gate (whose destructor
  // opens it and frees a held fake), then the harness. The outcomes go last because their handlers
  // capture `this`, and they must outlive anything that could still call them.
  Outcome outcome_, second_;
  std::unique_ptr<Harness> harness_;
  core_test::Gate gate_;
  std::shared_ptr<GULNetwork> network_;
};

TEST_F(GULNetworkClientTest, PostSendsTheCompressedPayloadWithExactHeaders) {
  collector().on("POST", "/upload", testing::fakes::FakeService::empty(204));
  struct Case {
    std::string payload;
    bool background;
  };
  const std::string big(5000, 'x');
  // Three cases: a short foreground payload, a 5004-byte background payload, and an empty one. The
  // id prefix and headers are expected to be the same in every case.
  for (const auto& c : {Case{"measurement batch", false}, Case{big + "tail", true}, Case{"", false}}) {
    SCOPED_TRACE(c.payload.size());
    collector().clear_requests();
    Outcome outcome;
    // std::nullopt as the queue means the handler should come back on the main run loop, which is
    // the test thread.
    auto id = network_->postURL(url(collector().url("/upload")), foundation::to_bytes(c.payload), std::nullopt,
                                c.background, outcome.handler());
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("com.gul.network.background-upload-"));
    ASSERT_TRUE(runUntil([&] { return outcome.count() == 1; }));
    EXPECT_EQ(outcome.status(), 204);
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.thread, std::this_thread::get_id());  // main, when no queue is given

    const auto requests = collector().requests("POST", "/upload");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    // Content-Length must describe the compressed bytes on the wire, not the payload handed to
    // postURL.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.raw_body.size()));
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    // header() alone would hide a duplicate; checking the value list proves Content-Encoding was
    // set only once.
    EXPECT_EQ(r.header_values("Content-Encoding").size(), 1u);
    // An empty payload is sent as an empty body with length 0, even though the gzip header is
    // still present.
    if (c.payload.empty()) {
      EXPECT_EQ(r.raw_body, "");
      EXPECT_EQ(r.header("Content-Length"), "0");
    } else {
      EXPECT_TRUE(r.body_decoded);
      EXPECT_EQ(r.body, c.payload);
      // The compressed body must stay under the payload size plus 30. This holds for the short
      // payload only if gzip overhead is small, and the 5000 repeated characters shrink far below
      // the bound.
      EXPECT_LT(r.raw_body.size(), c.payload.size() + 30);
    }
  }
  // The loop only waited for each handler, so the test finally waits for the client to stop
  // counting any upload as in progress.
  EXPECT_TRUE(runUntil([&] { return !network_->hasUploadInProgress(); }));
}

TEST_F(GULNetworkClientTest, RequestsCarryTheTimeoutWithZeroCountingAsSixty) {
  std::vector<double> timeouts;
  // The factory runs inside postURL and getURL, which is why the timeouts are checked right after
  // those calls and before any pumping.
  GULNetworkURLSession::setSessionFactory([&](net::Configuration config, std::shared_ptr<net::SessionDelegate> d,
                                              std::shared_ptr<platform::dispatch::OperationQueue> q) {
    timeouts.push_back(config.timeout_for_request);
    EXPECT_EQ(config.timeout_for_resource, config.timeout_for_request);
    EXPECT_EQ(config.request_cache_policy, net::CachePolicy::reload_ignoring_local);
    return net::Session::make(std::move(config), std::move(d), std::move(q));
  });
  EXPECT_EQ(network_->timeoutInterval(), 60.0);
  // A timeout of zero is expected to be sent as 60. Setting 12.5 later must reach only the request
  // made after it.
  network_->setTimeoutInterval(0);
  ASSERT_TRUE(network_->postURL(url(collector().url("/upload")), foundation::to_bytes("x"), std::nullopt, false,
                                outcome_.handler()));
  network_->setTimeoutInterval(12.5);
  ASSERT_TRUE(network_->getURL(url(collector().url("/config")), {}, std::nullopt, false, second_.handler()));
  EXPECT_EQ(timeouts, (std::vector<double>{60.0, 12.5}));
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1 && second_.count() == 1; }));
  // No route is registered for /config, so the fake answers 404. The handler still gets the
  // response and no error.
  EXPECT_EQ(second_.status(), 404);  // an HTTP error status is no error here
  EXPECT_FALSE(second_.error);
}

TEST_F(GULNetworkClientTest, GetCarriesExactlyTheCallersHeadersAndCountsAsInProgress) {
  // The gate holds the GET inside the fake, so the test can look at the client while the request
  // is in flight, then release it with the JSON reply.
  collector().on("GET", "/config/app/1", gate_.handler(testing::fakes::FakeService::json(200, {{"k", "v"}})));
  // A header value containing a comma checks that values are passed through whole rather than
  // split or merged.
  const net::Headers headers{{"If-Modified-Since", "Sun, 13 Sep 2020 12:26:40 GMT"}, {"X-Probe", "a, b"}};
  auto id = network_->getURL(url(collector().url("/config/app/1")), headers, std::nullopt, false,
                             outcome_.handler());
  ASSERT_TRUE(id);
  ASSERT_TRUE(runUntil([&] { return gate_.arrivals() == 1; }));
  // hasUploadInProgress counts a GET still in flight, not only POSTs.
  EXPECT_TRUE(network_->hasUploadInProgress());
  gate_.open();
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1; }));
  EXPECT_FALSE(network_->hasUploadInProgress());
  EXPECT_EQ(outcome_.status(), 200);
  ASSERT_TRUE(outcome_.data);
  EXPECT_EQ(foundation::to_string(*outcome_.data), R"({"k":"v"})");

  const auto r = collector().requests("GET", "/config/app/1").at(0);
  EXPECT_EQ(r.header("If-Modified-Since"), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(r.header("X-Probe"), "a, b");
  // A GET must add none of the body headers that a POST carries.
  for (const char* name : {"Content-Type", "Content-Encoding", "Content-Length"}) {
    EXPECT_FALSE(r.has_header(name)) << name;
  }
  EXPECT_EQ(r.raw_body, "");
}

TEST_F(GULNetworkClientTest, HandlerRunsOnTheGivenQueue) {
  collector().on("POST", "/upload", testing::fakes::FakeService::empty(200));
  // The serial queue's label is what the handler records through Queue::current_label, which
  // proves where it ran.
  auto queue = Queue::serial("org.example.caller");
  ASSERT_TRUE(network_->postURL(url(collector().url("/upload")), foundation::to_bytes("x"), queue, false,
                                outcome_.handler()));
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1; }));
  std::lock_guard lk(outcome_.m);
  EXPECT_EQ(outcome_.queue_label, "org.example.caller");
  EXPECT_NE(outcome_.thread, std::this_thread::get_id());
}

// Uses a default-constructed Url for both the POST and the GET in turn.
TEST_F(GULNetworkClientTest, EmptyURLFailsOnceAndLater) {
  for (bool post : {true, false}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    Outcome outcome;
    auto id = post ? network_->postURL(foundation::Url(), foundation::to_bytes("x"), std::nullopt, false,
                                       outcome.handler())
                   : network_->getURL(foundation::Url(), {}, std::nullopt, false, outcome.handler());
    EXPECT_EQ(id, std::nullopt);
    // The failure must be delivered asynchronously: no handler call before postURL or getURL
    // returns.
    EXPECT_EQ(outcome.count(), 0);  // never from inside the call
    ASSERT_TRUE(runUntil([&] { return outcome.count() == 1; }));
    // One more drain of the main run loop after the first call catches a duplicate delivery, if
    // any, before the count is checked again.
    platform::dispatch::RunLoop::main().run_pending();
    EXPECT_EQ(outcome.count(), 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "com.gul.network.ErrorDomain");
    // Code 1 marks a request that could not be built; the failed session below gives code 2.
    EXPECT_EQ(outcome.error->code, 1);
    EXPECT_EQ(outcome.error->user_info.get("Context"), foundation::Value("Failed to create network request"));
    EXPECT_EQ(outcome.response, nullptr);
  }
  EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(GULNetworkClientTest, FailedSessionGivesOneErrorAndNoID) {
  // A factory returning nullptr makes every session creation fail before any request is sent.
  GULNetworkURLSession::setSessionFactory(
      [](net::Configuration, std::shared_ptr<net::SessionDelegate>,
         std::shared_ptr<platform::dispatch::OperationQueue>) -> std::shared_ptr<net::Session> { return nullptr; });
  auto logger = std::make_shared<RecordingNetworkLogger>();
  network_->setLoggerDelegate(logger);
  EXPECT_EQ(network_->postURL(url(collector().url("/upload")), foundation::to_bytes("x"), std::nullopt, true,
                              outcome_.handler()),
            std::nullopt);
  EXPECT_EQ(network_->getURL(url(collector().url("/config")), {}, std::nullopt, false, second_.handler()),
            std::nullopt);
  ASSERT_TRUE(runUntil([&] { return outcome_.count() == 1 && second_.count() == 1; }));
  platform::dispatch::RunLoop::main().run_pending();
  for (Outcome* o : {&outcome_, &second_}) {
    EXPECT_EQ(o->count(), 1);
    ASSERT_TRUE(o->error);
    EXPECT_EQ(o->error->code, 2);
    EXPECT_EQ(o->error->user_info.get("Context"), foundation::Value("Cannot create network session"));
  }
  EXPECT_FALSE(network_->hasUploadInProgress());
  const auto codes = logger->codes();
  // 901017 is logged once for each of the two requests. The next two counts require no extra
  // failure or upload message on top.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 901017), 2);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 900002), 0);  // no second failure
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 900000), 0);  // nothing is uploading
  // The collector saw no request at all, so nothing got past the failed session.
  EXPECT_EQ(collector().count(), 0u);
}

TEST_F(GULNetworkClientTest, ReleasedClientNeverCallsItsHandler) {
  // The gate holds the request inside the fake, so the client can be released while the request is
  // still open.
  collector().on("GET", "/held", gate_.handler());
  auto id = network_->getURL(url(collector().url("/held")), {}, std::nullopt, false, outcome_.handler());
  ASSERT_TRUE(id);
  ASSERT_TRUE(runUntil([&] { return gate_.arrivals() == 1; }));
  network_.reset();
  gate_.open();
  // The fetcher lives until its session lets go of it, after its completion.
  ASSERT_TRUE(runUntil([&] { return GULNetworkURLSession::sessionFromFetcherMapForSessionID(*id) == nullptr; }));
  platform::dispatch::RunLoop::main().run_pending();
  // The handler stays uncalled even after the fetcher completed.
  EXPECT_EQ(outcome_.count(), 0);
}

// Counts reachability callbacks. onMain stays true only if every call ran on the thread that built
// the counter, which is the test thread.
class StatusCounter : public GULNetworkReachabilityDelegate {
 public:
  void reachabilityDidChange() override {
    ++calls;
    onMain = onMain && std::this_thread::get_id() == mainThread;
  }
  int calls = 0;
  bool onMain = true;
  std::thread::id mainThread = std::this_thread::get_id();
};

TEST_F(GULNetworkClientTest, ReachabilityOfTheCollectionHostDrivesTheConnectedFlag) {
  // GULNetwork::init watches kAnalyticsCollectionHost, and the simulated device starts on Wi-Fi.
  EXPECT_EQ(network_->reachability()->host(), kAnalyticsCollectionHost);
  auto delegate = std::make_shared<StatusCounter>();
  network_->setReachabilityDelegate(delegate);
  // The first report follows the start unprompted.
  ASSERT_TRUE(runUntil([&] { return delegate->calls == 1; }));
  EXPECT_TRUE(network_->isNetworkConnected());
  EXPECT_EQ(network_->reachability()->reachabilityStatus(), kGULReachabilityViaWifi);

  struct Step {
    platform::sim::NetworkSetting setting;
    GULReachabilityStatus status;
    bool connected;
  };
  using platform::sim::NetworkSetting;
  // Starts at 1 for the unprompted first report. Each setting change is expected to bring exactly
  // one more report.
  int calls = 1;
  for (const auto& step : {Step{NetworkSetting::off, kGULReachabilityNotReachable, false},
                           Step{NetworkSetting::on, kGULReachabilityViaWifi, true},
                           Step{NetworkSetting::wwan, kGULReachabilityViaCellular, true}}) {
    harness_->device().network(step.setting);
    ++calls;
    ASSERT_TRUE(runUntil([&] { return delegate->calls == calls; }));
    EXPECT_EQ(network_->reachability()->reachabilityStatus(), step.status);
    EXPECT_EQ(network_->isNetworkConnected(), step.connected);
  }
  EXPECT_TRUE(delegate->onMain);
  // An empty reachability host makes initialisation fail with nullptr.
  EXPECT_EQ(GULNetwork::initWithReachabilityHost(""), nullptr);
}

// ---- the network log, without a fake ------------------------------------------

class GULNetworkLogTest : public core_test::CoreDeviceTest {
 protected:
  void SetUp() override {
    boot();
    // The host is given explicitly because no fake runs in these tests; the client is used only
    // for logging.
    network_ = GULNetwork::initWithReachabilityHost("analytics.example.net");
    ASSERT_TRUE(network_);
  }
  std::vector<std::string> coreLogMessages() {
    // Core logger writes go through a queue, so the test waits for it before reading the system
    // log records.
    GULLoggerWaitForQueue();
    std::vector<std::string> out;
    for (const auto& r : core_test::system_log_records()) out.push_back(r.message);
    return out;
  }

  platform::testing::CaptureSinks capture_;
  std::shared_ptr<GULNetwork> network_;
};

TEST_F(GULNetworkLogTest, PrintedTextAndLevels) {
  // The core logger is set to debug so that every level reaches the system log that
  // coreLogMessages reads.
  GULSetLoggerLevel(GULLoggerLevelDebug);
  const foundation::Value url("https://analytics.example.net/a");
  struct Case {
    const char* what;
    bool debug;
    std::function<void()> log;
    std::optional<std::string> printed;
  };
  // A single context is appended after ": ". A null Value prints as "(nil)". A missing message and
  // an empty message each get their own placeholder. Debug level and the unnamed level 5 print
  // only in debug mode.
  const std::vector<Case> cases = {
      {"debug level, debug mode off", false,
       [&] { network_->GULNetwork_logWithLevel(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeNetwork000,
                                               "Uploading data. Host", url); },
       std::nullopt},
      {"debug level, debug mode on", true,
       [&] { network_->GULNetwork_logWithLevel(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeNetwork000,
                                               "Uploading data. Host", url); },
       "<Dozada/Utilities/Network/DEBUG> Uploading data. Host: https://analytics.example.net/a"},
      {"contexts with a null placeholder", false,
       [&] { network_->GULNetwork_logWithLevel(kGULNetworkLogLevelWarning, kGULNetworkMessageCodeNetwork002,
                                               "Failed to create network request. Code, error",
                                               std::vector<foundation::Value>{foundation::Value(1), foundation::Value()}); },
       "<Dozada/Utilities/Network/WARNING> Failed to create network request. Code, error: 1, (nil)"},
      {"nil message, no context", false,
       [&] { network_->GULNetwork_logWithLevel(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession001,
                                               std::nullopt); },
       "<Dozada/Utilities/Network/ERROR> (Message was nil)"},
      {"empty message, nil context", false,
       [&] { network_->GULNetwork_logWithLevel(kGULNetworkLogLevelInfo, kGULNetworkMessageCodeURLSession019,
                                               std::string(), foundation::Value()); },
       "<Dozada/Utilities/Network/INFO> (Message was empty)"},
      {"unnamed level 5 only in debug mode", false,
       [&] { network_->GULNetwork_logWithLevel(static_cast<GULNetworkLogLevel>(5), kGULNetworkMessageCodeNetwork000,
                                               "notice"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Debug mode is set before clearing the capture, so only the line from c.log() is counted.
    network_->setIsDebugModeEnabled(c.debug);
    capture_.clear();
    c.log();
    const auto lines = capture_.log_lines();
    if (!c.printed) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], *c.printed);
  }
  // The same text reached the core logger under the client's service and code.
  const auto messages = coreLogMessages();
  // The core log prefixes each message with the service and the message code as "I-NET" plus its
  // number; these two entries come from the cases above.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      " - [GULNetwork][I-NET900002] <Dozada/Utilities/Network/WARNING> Failed to create network "
                      "request. Code, error: 1, (nil)"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      " - [GULNetwork][I-NET901019] <Dozada/Utilities/Network/INFO> (Message was empty)"),
            messages.end());
}

TEST_F(GULNetworkLogTest, LoggerDelegateTakesEveryFormAndPartialOnesAreRefused) {
  auto full = std::make_shared<RecordingNetworkLogger>();
  network_->setLoggerDelegate(full);
  // The first three calls use the vector form, the single-context form and the no-context form.
  // The delegate must record them as forms 0, 1 and 2.
  network_->GULNetwork_logWithLevel(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession017, "a",
                                    std::vector<foundation::Value>{foundation::Value(1)});
  network_->GULNetwork_logWithLevel(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession003, "b",
                                    foundation::Value("id"));
  network_->GULNetwork_logWithLevel(kGULNetworkLogLevelInfo, kGULNetworkMessageCodeURLSession019, "c");
  const auto lines = full->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].form, 0);
  EXPECT_EQ(lines[0].code, 901017);
  EXPECT_EQ(lines[1].form, 1);
  EXPECT_EQ(lines[1].level, 7);  // whatever the level and debug mode
  EXPECT_EQ(lines[2].form, 2);
  EXPECT_EQ(lines[2].message, "c");
  // With a delegate set, nothing is printed to the captured sinks.
  EXPECT_TRUE(capture_.log_lines().empty());

  const std::string refusal =
      " - [GULNetwork][I-NET900002] Cannot set the network logger delegate: delegate does not conform to the network "
      "logger protocol.";
  // With false, implements() refuses logWithoutContext, so this delegate does not cover every form
  // and is rejected.
  auto partial = std::make_shared<RecordingNetworkLogger>(false);
  network_->setLoggerDelegate(partial);
  // An empty weak_ptr is refused too, so this and the partial delegate each log the refusal once,
  // and `full` stays in place.
  network_->setLoggerDelegate(std::weak_ptr<GULNetworkLoggerDelegate>());
  const auto messages = coreLogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), refusal), 2);
  EXPECT_EQ(network_->loggerDelegate(), full);
}

}  // namespace
