// Response handlers over loopback HTTPS: queues, order, timelines, metrics,
// failed requests, downloads, and the shell's two posts on the shared manager.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "http/module_functions.h"
#include "http/response_handlers.h"
#include "http/session_manager.h"
#include "http/url_encoding.h"
#include "http_support.h"
#include "platform/dispatch/run_loop.h"

namespace {

using namespace Duvarel;
using testing::fakes::FakeService;
using testing::fakes::TlsAuthority;
namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;
using SerializationKind = AFError::ResponseSerializationFailureReason::Kind;

// Runs the main loop in short slices, so work finishing on other queues is seen too.
bool runMainUntil(const std::function<bool()>& done, int seconds = 30) {
  // The loop is capped at seconds * 100 slices of 0.01 s each, so the default 30 seconds gives at
  // most 3000 slices, and it stops early as soon as done() holds before a slice.
  for (int slice = 0; slice < seconds * 100 && !done(); ++slice)
    dispatch::RunLoop::main().run_until(done, dispatch::Duration(0.01));
  // The loop does not re-check done() after its last slice, so this final call still reports a
  // condition that became true during that slice.
  return done();
}

// Gives the serialization failure kind only when there is an error, it is an AFError, and it
// carries a serialization reason; any other error, such as a refused connection, yields nullopt,
// so the result compares directly with an optional expected reason.
std::optional<SerializationKind> serializationReason(const Error* error) {
  if (!error || !error->as<AFError>() || !error->as<AFError>()->responseSerializationReason()) return std::nullopt;
  return error->as<AFError>()->responseSerializationReason()->kind;
}

// Each test gets one fake HTTPS service, certified by a test authority, and a device that serves
// it and trusts that authority, plus its own ephemeral session manager. Members are built in
// declaration order, so ca exists before site and device take its address.
class Handlers : public ::testing::Test {
 protected:
  TlsAuthority ca;
  FakeService site{"site", {"site.example.org"}, {.authority = &ca}};
  http_test::Device device{{&site}, &ca};
  std::shared_ptr<SessionManager> manager = SessionManager::init(platform::net::Configuration::ephemeral());
};

TEST_F(Handlers, MainQueueByDefaultInOrderWithParsingOffTheMainThread) {
  site.on("GET", "/j", FakeService::json(200, {{"a", 1}}));
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<bool> parsedOnMain{true};
  std::optional<DataResponse<foundation::Bytes>> first;
  std::optional<DataResponse<JSONValue>> second;
  std::atomic<bool> onGivenQueue{false};
  std::atomic<int> delivered{0};
  const auto serial = dispatch::Queue::serial("handler-test.delivery");

  auto json = DataRequestSerializers::json(0);
  // Records whether it ran on the main thread, then appends to order under the mutex, then hands
  // everything to the real JSON serializer. Parsing therefore behaves as usual, and the test can
  // see where it ran and how often.
  DataResponseSerializer<JSONValue> spying([&, json](const auto& request, const auto& response, const auto& data,
                                                     const auto& error) {
    parsedOnMain = dispatch::is_main_thread();
    std::lock_guard lk(m);
    order.push_back("serialize json");
    return json.serializeResponse(request, response, data, error);
  });

  auto request = manager->makeDataRequest(site.url("/j"));
  // The returned request is the one passed in, which is what lets the other tests chain handler
  // calls.
  auto same = addDataResponseHandler(request, std::nullopt, [&](DataResponse<foundation::Bytes> r) {
    EXPECT_TRUE(dispatch::is_main_thread());
    first = r;
    ++delivered;
  });
  EXPECT_EQ(same, request);
  addResponseHandler(request, std::nullopt, spying, std::function<void(DataResponse<JSONValue>)>([&](auto r) {
                       EXPECT_TRUE(dispatch::is_main_thread());
                       second = r;
                       ++delivered;
                     }));
  // The flag becomes true only if this handler runs on the given serial queue and not on the main
  // thread. That is the one handler here that is not delivered on main.
  addStringResponseHandler(request, serial, std::nullopt, [&](DataResponse<std::string> r) {
    onGivenQueue = serial.is_current() && !dispatch::is_main_thread();
    EXPECT_EQ(*r.value(), R"({"a":1})");
    ++delivered;
  });
  // Each of the three handlers increments delivered exactly once, so 3 means all of them have run.
  ASSERT_TRUE(runMainUntil([&] { return delivered == 3; }));
  EXPECT_FALSE(parsedOnMain);
  EXPECT_TRUE(onGivenQueue);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(foundation::to_string(*first->value()), R"({"a":1})");
  EXPECT_EQ((*second->value())["a"], foundation::Value(1));
  // The JSON handler was added after the bytes handler, and its serialization finishes no earlier
  // than the first one's.
  EXPECT_GE(second->timeline.serializationCompletedTime(), first->timeline.serializationCompletedTime());
  EXPECT_GE(first->timeline.latency(), 0);
  EXPECT_GE(first->timeline.requestDuration(), first->timeline.latency());
  // Both handlers report the same completed time, because that time belongs to the request and not
  // to each handler.
  EXPECT_EQ(first->timeline.requestCompletedTime(), second->timeline.requestCompletedTime());
  EXPECT_EQ(*first->response->status, 200);
  ASSERT_TRUE(first->request);
  EXPECT_EQ(first->request->url->absolute_string(), site.url("/j"));
  EXPECT_TRUE(first->metrics());  // OS 13.5
  // Exactly one entry shows that the spying serializer ran once, and that the bytes and string
  // handlers did not go through it.
  EXPECT_EQ(order, std::vector<std::string>{"serialize json"});
}

TEST_F(Handlers, DefaultHandlerAndAFailedRequestWithoutATask) {
  // Text that is not a URL gives a request with no task. Even so, resuming it still delivers an
  // invalid-URL error to every handler.
  auto failed = manager->makeDataRequest("not a url");
  EXPECT_FALSE(failed->task());
  std::optional<DefaultDataResponse> raw;
  std::optional<DataResponse<JSONValue>> parsed;
  // The default handler returns the request, and the JSON handler is then added to that same
  // request with reading options 4.
  addJSONResponseHandler(addDefaultResponseHandler(failed, std::nullopt, [&](DefaultDataResponse r) { raw = r; }),
                         std::nullopt, 4, [&](DataResponse<JSONValue> r) { parsed = r; });
  failed->resume();
  ASSERT_TRUE(runMainUntil([&] { return raw && parsed; }));
  ASSERT_TRUE(raw->error);
  EXPECT_TRUE(raw->error->as<AFError>()->isInvalidURLError());
  ASSERT_TRUE(parsed->error());
  EXPECT_TRUE(parsed->error()->as<AFError>()->isInvalidURLError());
  // Nothing was sent, so there is no HTTP response to report.
  EXPECT_FALSE(parsed->response);
  // Never started: the start time is read after the end time.
  EXPECT_LE(parsed->timeline.requestDuration(), 0);
  EXPECT_LE(parsed->timeline.latency(), 0);
  // Even for a request that never started, the total duration stays non-negative.
  EXPECT_GE(parsed->timeline.totalDuration(), 0);
}

TEST_F(Handlers, DownloadHandlersReadTheDestination) {
  site.on("GET", "/d.txt", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("downloaded", "text/plain"); });
  const fs::path destination = device.scratch("dl") / "d.txt";
  // The destination closure ignores its arguments and returns the scratch file together with the
  // option that asks for parent directories. Nothing in the test creates the "dl" folder itself.
  auto request = manager->makeDownloadRequest(site.url("/d.txt"), HTTPMethod::get, std::nullopt, JSONEncoding::standard,
                                              std::nullopt, [destination](const auto&, const auto&) {
                                                return std::pair{foundation::Url::file(destination),
                                                                 DownloadOptions::createParentDirectories};
                                              });
  std::optional<DownloadResponse<std::string>> text;
  std::optional<DefaultDownloadResponse> raw;
  // The string handler reads the text from the file at the destination. The default handler only
  // receives the destination URL and any error.
  addDefaultResponseHandler(addStringResponseHandler(request, std::nullopt, std::nullopt,
                                                     [&](DownloadResponse<std::string> r) { text = r; }),
                            std::nullopt, [&](DefaultDownloadResponse r) { raw = r; });
  ASSERT_TRUE(runMainUntil([&] { return text && raw; }));
  // If there is no value, the result's debug description is printed to show the failure.
  ASSERT_TRUE(text->value()) << text->result.debugDescription();
  EXPECT_EQ(*text->value(), "downloaded");
  EXPECT_EQ(text->destinationURL, foundation::Url::file(destination));
  EXPECT_EQ(raw->destinationURL, foundation::Url::file(destination));
  EXPECT_FALSE(raw->error);
  // The debug description contains a line with the destination's filesystem path, ending in a
  // newline.
  EXPECT_NE(text->debugDescription().find("[DestinationURL]: " + destination.string() + "\n"), std::string::npos);
}

class HandlersOnIos9 : public ::testing::Test {
 protected:
  TlsAuthority ca;
  FakeService site{"site", {"site.example.org"}, {.authority = &ca}};
  // The device reports OS version "9.3". The manager is created in the test body, after the device
  // exists.
  http_test::Device device{{&site}, &ca, "9.3"};
};

TEST_F(HandlersOnIos9, NoMetricsBeforeOs10) {
  site.on("GET", "/j", FakeService::json(200, {{"a", 1}}));
  auto manager = SessionManager::init(platform::net::Configuration::ephemeral());
  std::optional<DataResponse<JSONValue>> parsed;
  std::optional<DefaultDataResponse> raw;
  auto request = manager->makeDataRequest(site.url("/j"));
  addDefaultResponseHandler(addJSONResponseHandler(request, std::nullopt, 4, [&](auto r) { parsed = r; }), std::nullopt,
                            [&](DefaultDataResponse r) { raw = r; });
  ASSERT_TRUE(runMainUntil([&] { return parsed && raw; }));
  EXPECT_TRUE(parsed->value());
  // The task delegate holds metrics, yet neither the JSON response nor the default response
  // exposes them on this OS version.
  EXPECT_TRUE(request->taskDelegate()->metrics());  // collected, but not handed over
  EXPECT_FALSE(parsed->metrics());
  EXPECT_FALSE(raw->metrics());
}

// ---- the shell's road: the shared manager, JSON encoding, the JSON handler on main ----

class ShellRoad : public ::testing::Test {
 protected:
  TlsAuthority ca;
  FakeService intranet{"intranet", {"intranet.example.org"}, {.authority = &ca}};
  FakeService closed{"closed", {"closed.example.org"}, {.authority = &ca}};
  http_test::Device device{{&intranet, &closed}, &ca};
};

TEST_F(ShellRoad, RegistrationRepliesAndTheDeviceTokenFormPost) {
  // Stopping this service leaves its URL with no listener, which the refused-connection case below
  // relies on.
  closed.stop();
  struct Case {
    const char* name;
    testing::fakes::Handler reply;
    bool success;
    std::optional<SerializationKind> reason;
    std::function<void(const JSONValue&)> check;
  } cases[] = {
      {"JSON object", FakeService::json(200, {{"ok", true}}), true, std::nullopt,
       [](const JSONValue& v) { EXPECT_EQ(v["ok"], foundation::Value(true)); }},
      {"JSON string", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("\"registered\"", "application/json"); },
       true, std::nullopt, [](const JSONValue& v) { EXPECT_EQ(v, foundation::Value("registered")); }},
      {"HTML", FakeService::unavailable_html(), false, SerializationKind::jsonSerializationFailed, nullptr},
      {"204", FakeService::empty(204), true, std::nullopt, [](const JSONValue& v) { EXPECT_TRUE(v.is_null()); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This drops the previous case's reply, so each iteration's POST meets only its own handler.
    intranet.clear_overrides();
    intranet.on("POST", "/api/reraviror/register", c.reply);
    std::optional<DataResponse<JSONValue>> response;
    bool onMain = false;
    // The free makeDataRequest goes through the shared manager, with JSON body encoding. Fragments
    // are allowed, so a bare JSON string such as "registered" parses.
    addJSONResponseHandler(makeDataRequest(intranet.url("/api/reraviror/register"), HTTPMethod::post,
                                           Parameters{{"player-id", "p1"}}, JSONEncoding::standard),
                           std::nullopt, JSONReadingOptions::allowFragments, [&](DataResponse<JSONValue> r) {
                             onMain = dispatch::is_main_thread();
                             response = r;
                           });
    ASSERT_TRUE(runMainUntil([&] { return response.has_value(); }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(response->result.isSuccess(), c.success) << response->debugDescription();
    // The HTML case has no check, and the check only runs when a value was produced.
    if (c.check && response->value()) c.check(*response->value());
    if (c.reason) {
      EXPECT_EQ(serializationReason(response->error()), c.reason);
      // rfind at position 0 returning 0 means the description starts with this prefix.
      EXPECT_EQ(response->error()->localizedDescription().rfind("JSON could not be serialized because of error:\n", 0), 0u);
    }
  }
  // One POST per case reached the service, and each body is the JSON encoding of the one
  // parameter.
  EXPECT_EQ(intranet.count("POST", "/api/reraviror/register"), 4u);
  for (const auto& post : intranet.requests("POST", "/api/reraviror/register")) EXPECT_EQ(post.body, R"({"player-id":"p1"})");

  std::optional<DataResponse<JSONValue>> refused;
  addJSONResponseHandler(makeDataRequest(closed.url("/api/reraviror/register"), HTTPMethod::post,
                                         Parameters{{"player-id", "p1"}}, JSONEncoding::standard),
                         std::nullopt, 4, [&](DataResponse<JSONValue> r) { refused = r; });
  ASSERT_TRUE(runMainUntil([&] { return refused.has_value(); }));
  ASSERT_TRUE(refused->error());
  // A refused connection fails in the URL loading domain before any response exists, rather than
  // in serialization.
  EXPECT_EQ(refused->error()->bridged().domain, "NSURLErrorDomain");
  EXPECT_FALSE(refused->response);

  // The device-token form post: a form body under the caller's lower-case content type.
  intranet.on("POST", "/intranet/rest/device/", FakeService::json(200, {{"stored", true}}));
  std::optional<DataResponse<JSONValue>> tokenReply;
  // URL encoding with a caller header "content-type" that is lower case and names JSON, while the
  // body is form encoded.
  addJSONResponseHandler(makeDataRequest(intranet.url("/intranet/rest/device/"), HTTPMethod::post,
                                         Parameters{{"device_type", "ios"}, {"device_token", "ab12 cd/34"}},
                                         URLEncoding::standard, HTTPHeaders{{"content-type", "application/json"}}),
                         std::nullopt, 4, [&](DataResponse<JSONValue> r) { tokenReply = r; });
  ASSERT_TRUE(runMainUntil([&] { return tokenReply.has_value(); }));
  EXPECT_TRUE(tokenReply->value());
  auto posts = intranet.requests("POST", "/intranet/rest/device/");
  ASSERT_EQ(posts.size(), 1u);
  // Keys come out sorted, so device_token precedes device_type. The space becomes %20 and the
  // slash is kept as is.
  EXPECT_EQ(posts[0].raw_body, "device_token=ab12%20cd/34&device_type=ios");
  // Only the caller's value is sent; no second, form content type is added next to the lower-case
  // header.
  EXPECT_EQ(posts[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
}

}  // namespace
