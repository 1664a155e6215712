// Redirects followed by hand: method rules, a nil answer, cookies per hop,
// the hop limit and credentials that stay with their host.
#include "fixture.h"

namespace platform::net::test {
namespace {

// Holds the three arguments of a completion handler so run() can return them after the handler has
// fired on another thread.
struct Outcome {
  std::optional<Bytes> data;
  std::shared_ptr<const Response> response;
  std::optional<Error> error;
};

class RedirectTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Main server. /r/N answers with status N and a Location of /target, e.g. /r/307 gives a 307.
    server_ = &add_server(kHost, [](TestServer& s, TestServer&) {
      auto redirect = [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_header("Location", "/target");
        res.set_content("redirect body", "text/plain");
      };
      // The same redirect answers GET, POST and PUT, so method rewriting can be checked for each
      // status.
      s.Get(R"(/r/(\d+))", redirect);
      s.Post(R"(/r/(\d+))", redirect);
      s.Put(R"(/r/(\d+))", redirect);
      auto echo = [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        // Echoes "METHOD:body", e.g. "POST:payload", or "GET:" once the body has been dropped.
        // This shows exactly what reached the final hop.
        res.set_content(req.method + ":" + req.body, "application/octet-stream");
      };
      s.Get("/target", echo);
      s.Post("/target", echo);
      s.Put("/target", echo);
      // Never ends: /loop/N always points at /loop/N+1. Used to reach the hop limit.
      s.Get(R"(/loop/(\d+))", [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        int n = std::stoi(req.matches[1]);
        res.status = 302;
        res.set_header("Location", "/loop/" + std::to_string(n + 1));
      });
      s.Get(R"(/chain/(\d+))", [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        int n = std::stoi(req.matches[1]);
        // Ends at 16, so /chain/0 takes exactly 16 redirects before the 200 "end".
        if (n == 16) return res.set_content("end", "text/plain");
        res.status = 302;
        res.set_header("Location", "/chain/" + std::to_string(n + 1));
      });
      // The cookie comes on the redirect response itself, not on the final one.
      s.Get("/login", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        res.status = 302;
        res.set_header("Set-Cookie", "PHPSESSID=abc123; Path=/");
        res.set_header("Location", "/home");
      });
      s.Get("/home", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("home", "text/plain"); });
      // Redirects to an absolute https URL on a different host.
      s.Get("/away", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        res.status = 302;
        res.set_header("Location", std::string("https://") + kOtherHost + "/land");
      });
      s.Get("/stay", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        res.status = 302;
        res.set_header("Location", "/home");
      });
      s.Get(R"(/port/(.+))", [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        res.status = 302;
        res.set_header("Location", std::string(req.matches[1]) + "/home");
      });
    });
    // The same host on another port.
    alt_port_ = &add_server(kHost, [](TestServer& s, TestServer&) {
      s.Get("/home", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("alt", "text/plain"); });
    });
    // Maps host:port to the local listeners. The default https port reaches server_ and :8443
    // reaches alt_port_, so a port change lands on a different server.
    hosts_[std::string(kHost) + ":443"] = "127.0.0.1:" + std::to_string(server_->port());
    hosts_[std::string(kHost) + ":8443"] = "127.0.0.1:" + std::to_string(alt_port_->port());
    other_ = &add_server(kOtherHost, [](TestServer& s, TestServer&) {
      s.Get("/land", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("landed", "text/plain"); });
    });
    // Boots only after every server and host mapping is in place.
    boot();
  }

  // Starts one task and waits for its handler. out and done are shared_ptrs, so a handler that
  // fires after a timed-out wait still writes to live objects.
  Outcome run(Session& session, Request request) {
    auto out = std::make_shared<Outcome>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    session.data_task(std::move(request), [out, done](std::optional<Bytes> d, std::shared_ptr<const Response> r, std::optional<Error> e) {
      *out = Outcome{std::move(d), std::move(r), std::move(e)};
      *done = true;
    })->resume();
    // EXPECT rather than ASSERT because the function returns a value. On timeout an empty Outcome
    // comes back.
    EXPECT_TRUE(wait_until([&] { return done->load(); }));
    return *out;
  }

  TestServer* server_ = nullptr;
  TestServer* other_ = nullptr;
  TestServer* alt_port_ = nullptr;
};

TEST_F(RedirectTest, MethodRulesTable) {
  struct Case {
    int status;
    std::string method, expect;
  };
  // 301 and 302 turn POST into GET and drop the body. 303 turns PUT or POST into GET. 307 and 308
  // keep method and body. A 302 leaves PUT as PUT.
  const std::vector<Case> cases{
      {301, "POST", "GET:"},        {302, "POST", "GET:"},        {303, "POST", "GET:"},
      {307, "POST", "POST:payload"}, {308, "POST", "POST:payload"}, {302, "PUT", "PUT:payload"},
      {303, "PUT", "GET:"},         {301, "GET", "GET:"},
  };
  auto session = Session::make(Configuration::ephemeral());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    Request request(https("/r/" + std::to_string(c.status)));
    request.method = c.method;
    // Only non-GET requests carry a body, so the GET row checks that none appears.
    if (c.method != "GET") {
      request.body = to_bytes("payload");
      request.headers.set("Content-Type", "application/json");
    }
    auto out = run(*session, request);
    // The streamed message is evaluated only when the assertion fails, and then error is set.
    ASSERT_FALSE(out.error) << out.error->description();
    EXPECT_EQ(out.response->status, 200);
    EXPECT_EQ(out.response->url, https("/target"));
    EXPECT_EQ(to_string(*out.data), c.expect);
    auto target = server_->last("/target");
    // Derived from the expected echo: "GET:" gives false, so the target request must carry neither
    // Content-Type nor Content-Length.
    bool kept_body = c.expect.find("payload") != std::string::npos;
    // Body headers go with the body.
    EXPECT_EQ(target.header("Content-Type").has_value(), kept_body);
    EXPECT_EQ(target.header("Content-Length").has_value(), kept_body);
  }
}

TEST_F(RedirectTest, HeadStaysHeadOn303) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  Request head(https("/r/303"));
  head.method = "HEAD";
  // No completion handler, so every event goes to the recording delegate.
  session->data_task(head)->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  EXPECT_EQ(server_->last("/target").method, "HEAD");
}

TEST_F(RedirectTest, NilAnswerCompletesWithTheRedirectResponseAndBody) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // Answering nullopt refuses the redirect.
  delegate->on_redirect = [](const Response&, Request, std::function<void(std::optional<Request>)> h) { h(std::nullopt); };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  auto task = session->data_task(Request(https("/r/302")));
  task->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  EXPECT_EQ(task->response()->status, 302);
  EXPECT_EQ(task->response()->header_fields.get("Location"), "/target");
  EXPECT_EQ(to_string(delegate->data), "redirect body");
  // /target was never requested, so no second hop was made.
  EXPECT_EQ(server_->count("/target"), 0u);
  // The 302 itself flows through as the final response: redirect, then response, data, metrics and
  // complete.
  EXPECT_EQ(delegate->collapsed(), (std::vector<std::string>{"redirect 302", "response", "data", "metrics", "complete"}));
}

TEST_F(RedirectTest, DelegateMayRewriteTheNextRequest) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->on_redirect = [](const Response&, Request next, std::function<void(std::optional<Request>)> h) {
    next.url = https("/home");
    h(next);
    h(std::nullopt);  // a second call is ignored
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  session->data_task(Request(https("/r/301")))->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_EQ(to_string(delegate->data), "home");
  ASSERT_TRUE(delegate->metrics);
  // One transaction for /r/301 and one for the rewritten /home. Only one redirect is counted.
  EXPECT_EQ(delegate->metrics->transactions.size(), 2u);
  EXPECT_EQ(delegate->metrics->redirect_count, 1u);
  EXPECT_EQ(delegate->metrics->transactions[0].response->status, 301);
}

TEST_F(RedirectTest, HopCookiesAreStoredAndSentOnward) {
  auto config = Configuration::ephemeral();
  // Kept so the test can inspect the cookie jar after the run.
  auto storage = config.cookie_storage;
  auto session = Session::make(config);
  auto out = run(*session, Request(https("/login")));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(to_string(*out.data), "home");
  // The cookie set on the 302 was already sent on the next hop.
  EXPECT_EQ(server_->last("/home").header("Cookie"), "PHPSESSID=abc123");
  // It was also stored for the origin, not just forwarded.
  EXPECT_EQ(storage->cookie_header_for(https("/")), "PHPSESSID=abc123");
}

TEST_F(RedirectTest, SixteenHopsAreFollowedTheSeventeenthFails) {
  auto session = Session::make(Configuration::ephemeral());
  // Sixteen redirects are allowed: this succeeds.
  auto ok = run(*session, Request(https("/chain/0")));
  ASSERT_FALSE(ok.error) << ok.error->description();
  EXPECT_EQ(to_string(*ok.data), "end");

  // Requests /loop/0 through /loop/16 (17 requests, 16 redirects followed). The redirect that
  // /loop/16 returns is refused with too-many-redirects, so /loop/17 is never asked for.
  auto out = run(*session, Request(https("/loop/0")));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, foundation::url_error::http_too_many_redirects);
  EXPECT_EQ(server_->count("/loop/16"), 1u);
  EXPECT_EQ(server_->count("/loop/17"), 0u);
}

TEST_F(RedirectTest, AuthorizationStaysWithItsHost) {
  auto session = Session::make(Configuration::ephemeral());
  Request request(https("/away"));
  request.headers.set("Authorization", "Bearer secret");
  request.headers.set("Cookie", "session=secret");
  auto out = run(*session, request);
  ASSERT_FALSE(out.error) << out.error->description();
  EXPECT_EQ(to_string(*out.data), "landed");
  // Caller-set Authorization and Cookie headers are stripped on a hop to another host.
  EXPECT_FALSE(other_->last("/land").header("Authorization"));
  EXPECT_FALSE(other_->last("/land").header("Cookie"));

  Request same(https("/stay"));
  same.headers.set("Authorization", "Bearer secret");
  out = run(*session, same);
  ASSERT_FALSE(out.error);
  // A hop within the same origin keeps Authorization.
  EXPECT_EQ(server_->last("/home").header("Authorization"), "Bearer secret");
}

// Credentials stay with scheme, host and effective port together.
TEST_F(RedirectTest, AuthorizationAndCookieStayWithTheirPort) {
  struct Case {
    const char* location;
    bool other_port;  // lands on the other port's server
    const char* body;
    bool kept;
  };
  // The host and the scheme compare without case. An explicit :443 equals the default https port,
  // so only the :8443 rows lose the credentials.
  const Case cases[] = {
      {"https://intranet.example.org:8443", true, "alt", false},
      {"https://INTRANET.example.org:8443", true, "alt", false},
      {"https://intranet.example.org:443", false, "home", true},
      {"HTTPS://Intranet.Example.org", false, "home", true},
  };
  auto session = Session::make(Configuration::ephemeral());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Clears both servers so that last() sees only this case's request.
    for (auto* s : {server_, alt_port_}) s->clear_requests();
    Request request(https(std::string("/port/") + c.location));
    request.headers.set("Authorization", "Bearer secret");
    request.headers.set("Cookie", "session=secret");
    auto out = run(*session, request);
    ASSERT_FALSE(out.error) << out.error->description();
    EXPECT_EQ(to_string(*out.data), c.body);
    // The landing request comes from whichever server the port maps to.
    auto landed = (c.other_port ? alt_port_ : server_)->last("/home");
    EXPECT_EQ(landed.header("Authorization"), c.kept ? std::optional<std::string>("Bearer secret") : std::nullopt);
    EXPECT_EQ(landed.header("Cookie"), c.kept ? std::optional<std::string>("session=secret") : std::nullopt);
  }
}

TEST_F(RedirectTest, StreamedBodyIsAskedForAgainOn307) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // Each call supplies a fresh stream. A 307 must send the body again, so the delegate is asked
  // once per hop.
  delegate->on_body_stream = [](std::function<void(std::shared_ptr<foundation::InputStream>)> h) {
    h(foundation::InputStream::from_data(to_bytes("streamed")));
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  Request request(https("/r/307"));
  request.method = "POST";
  session->upload_task_streamed(request)->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  ASSERT_FALSE(delegate->error) << delegate->error->description();
  EXPECT_EQ(to_string(delegate->data), "POST:streamed");
  auto log = delegate->log_copy();
  // Two body-stream requests: one for the first request and one for the redirected hop.
  EXPECT_EQ(std::count(log.begin(), log.end(), "body-stream"), 2);
  // The streamed body is sent chunked on the redirected hop.
  EXPECT_EQ(server_->last("/target").header("Transfer-Encoding"), "chunked");
}

}  // namespace
}  // namespace platform::net::test
