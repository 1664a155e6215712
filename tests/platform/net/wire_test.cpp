// What goes over the wire and what comes back: exact bodies and header sets,
// configuration headers, content decoding, cookies and delegate order.
#include <zlib.h>

#include <future>
#include <map>
#include <mutex>

#include "fixture.h"
#include "raw_server.h"

namespace platform::net::test {
namespace {

// Builds a gzip-framed body with zlib. Window bits 31 (15 plus 16) make deflate write a gzip
// header and trailer instead of a zlib wrapper. The buffer is compressBound plus 32 bytes of slack
// for that framing, so one Z_FINISH call is expected to finish the stream. The string is then cut
// to total_out.
std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Adds nothing of its own. add_server, boot, https, url, wait_until and kHost all come from
// NetTest.
class WireTest : public NetTest {};

TEST_F(WireTest, PostArrivesByteExactWithTheExactHeaderSet) {
  // Only this handler calls keep_body on self, and this is the one test that then compares
  // seen.body with the bytes sent.
  auto& server = add_server(kHost, [](TestServer& s, TestServer& self) {
    s.Post("/upload", [&self](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
      self.keep_body(req);
      res.set_content("ok", "application/octet-stream");
    });
  });
  // In every test here, boot runs after all servers are added and before any session sends
  // traffic.
  boot();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto config = Configuration::ephemeral();
  // X-Both is set both here and on the request, so the check at 61 can show that the request's
  // value wins over the configuration's.
  config.http_additional_headers.set("X-Config", "from-config");
  config.http_additional_headers.set("X-Both", "from-config");
  auto session = Session::make(config, delegate);

  Bytes body;
  // Byte i is i*7 mod 256; for example, i=37 gives 259 mod 256 = 3. Because 7 and 256 share no
  // factor, each run of 256 bytes holds every value, zero included. A truncated, shifted or
  // NUL-stopped copy therefore changes the size or the content.
  for (int i = 0; i < 70000; ++i) body.push_back(static_cast<std::uint8_t>(i * 7 % 256));
  Request request(https("/upload"));
  request.method = "POST";
  request.headers.set("X-Both", "from-request");
  request.body = body;
  session->data_task(request)->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));

  EXPECT_FALSE(delegate->error) << delegate->error->description();
  EXPECT_EQ(to_string(delegate->data), "ok");
  auto seen = server.last("/upload");
  // Size is compared first, so a length mismatch is reported plainly before the whole-body
  // comparison.
  EXPECT_EQ(seen.body.size(), body.size());
  EXPECT_TRUE(seen.body == to_string(body));
  EXPECT_EQ(seen.header("X-Config"), "from-config");
  EXPECT_EQ(seen.header("X-Both"), "from-request");
  EXPECT_EQ(seen.header("Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size()));
  // Despite the 70000-byte body, no Expect header may be sent, no Content-Type is added for a raw
  // body, and no Cookie goes out because nothing has set one.
  EXPECT_FALSE(seen.header("Expect"));
  EXPECT_FALSE(seen.header("Content-Type"));
  EXPECT_FALSE(seen.header("Cookie"));
  // Names go into a std::set, so header order does not affect the comparison; a name sent twice
  // appears once.
  std::set<std::string> names;
  for (const auto& [name, value] : seen.headers) names.insert(name);
  std::set<std::string> expected{"Host", "Accept", "Accept-Encoding", "Content-Length", "X-Config", "X-Both"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(seen.header("Host"), kHost);

  // The event sequence must be exactly these four. No will-cache step appears for this POST,
  // unlike the plain GET at the end of the HEAD test.
  EXPECT_EQ(delegate->collapsed(), (std::vector<std::string>{"response", "data", "metrics", "complete"}));
  ASSERT_TRUE(delegate->metrics);
  // One transaction and no redirects: the upload went out in a single exchange.
  EXPECT_EQ(delegate->metrics->transactions.size(), 1u);
  EXPECT_EQ(delegate->metrics->redirect_count, 0u);
}

TEST_F(WireTest, GivenAcceptEncodingPassesThroughAndGzipIsDecoded) {
  // 5000 identical bytes compress to a small gzip body, so the bytes on the wire differ greatly in
  // length from the decoded text checked at 105.
  const std::string text(5000, 'z');
  auto& server = add_server(kHost, [&](TestServer& s, TestServer&) {
    // The handler keeps its own copy: the server thread's read of it is
    // ordered before the test's end only through the socket.
    s.Get("/gz", [text](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip(text), "text/plain; charset=UTF-8");
    });
  });
  boot();
  auto session = Session::make(Configuration::ephemeral());
  Request request(https("/gz"));
  // The caller's own Accept-Encoding replaces the default "gzip, deflate" seen in the first test;
  // 109 checks that it reached the server unchanged.
  request.headers.set("Accept-Encoding", "gzip;q=1.0, compress;q=0.5");
  std::optional<Bytes> data;
  std::shared_ptr<const Response> response;
  std::optional<Error> error;
  bool done = false;
  // The completion handler runs on another thread. It writes every shared variable under m, and
  // the test takes m again, holding it to the end, before reading them.
  std::mutex m;
  session->data_task(request, [&](std::optional<Bytes> d, std::shared_ptr<const Response> r, std::optional<Error> e) {
    std::lock_guard lk(m);
    // The comma operator assigns all four in order, inside the lock.
    data = d, response = r, error = e, done = true;
  })->resume();
  ASSERT_TRUE(wait_until([&] { std::lock_guard lk(m); return done; }));
  std::lock_guard lk(m);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(to_string(*data), text);
  // The test requires -1 here rather than the size of the compressed body the server sent.
  EXPECT_EQ(response->expected_content_length, -1);
  // The charset parameter is split off the MIME type and lowercased: "text/plain; charset=UTF-8"
  // yields "text/plain" and "utf-8".
  EXPECT_EQ(response->mime_type, "text/plain");
  EXPECT_EQ(response->text_encoding_name, "utf-8");
  EXPECT_EQ(server.last("/gz").header("Accept-Encoding"), "gzip;q=1.0, compress;q=0.5");
}

// The server labels plain text as gzip. Decoding fails, the task ends with
// cannot_decode_content_data, and the error's user info carries the request URL as an absolute
// string.
TEST_F(WireTest, UndecodableContentEncodingFailsWith1016) {
  add_server(kHost, [&](TestServer& s, TestServer&) {
    s.Get("/bad", [&](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content("this is not gzip at all, not at all", "application/octet-stream");
    });
  });
  boot();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  session->data_task(Request(https("/bad")))->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  ASSERT_TRUE(delegate->error);
  EXPECT_EQ(delegate->error->code, foundation::url_error::cannot_decode_content_data);
  EXPECT_EQ(delegate->error->user_info.get(foundation::key_failing_url_string), foundation::Value(https("/bad").absolute_string()));
}

TEST_F(WireTest, CookiesAreStoredFromResponsesAndSentBack) {
  auto& server = add_server(kHost, [](TestServer& s, TestServer&) {
    s.Get("/set", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      // Two Set-Cookie headers go out on one response. Both must be kept, because the check at 146
      // expects a and b. The far-off Expires makes a a persistent cookie, while b has no expiry.
      res.set_header("Set-Cookie", "a=1; Path=/; Expires=Wed, 09 Jun 2100 10:18:14 GMT");
      res.set_header("Set-Cookie", "b=2; Path=/");
      res.set_content("", "text/plain");
    });
    s.Get("/echo", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("", "text/plain"); });
  });
  boot();
  auto config = Configuration::ephemeral();
  // The test reads cookies through this handle, taken before the session exists. The check at 146
  // expects the session's stored cookies to be visible through it.
  auto storage = config.cookie_storage;
  auto session = Session::make(config);
  std::atomic<int> done{0};
  // finish only counts completions and ignores any error, so each wait below checks only the
  // number of finished tasks.
  auto finish = [&](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error>) { ++done; };
  session->data_task(Request(https("/set")), finish)->resume();
  ASSERT_TRUE(wait_until([&] { return done == 1; }));
  // Both cookies match /echo through Path=/ and come back in the order they were set.
  EXPECT_EQ(storage->cookie_header_for(https("/echo")), "a=1; b=2");
  session->data_task(Request(https("/echo")), finish)->resume();
  ASSERT_TRUE(wait_until([&] { return done == 2; }));
  EXPECT_EQ(server.last("/echo").header("Cookie"), "a=1; b=2");

  // A request that does not handle cookies sends none.
  Request plain(https("/echo"));
  // With cookie handling off, the stored cookies stay in storage but none is attached; 156 checks
  // the server's latest /echo request.
  plain.should_handle_cookies = false;
  session->data_task(plain, finish)->resume();
  ASSERT_TRUE(wait_until([&] { return done == 3; }));
  EXPECT_FALSE(server.last("/echo").header("Cookie"));
}

TEST_F(WireTest, ACookieForAPublicSuffixIsNeverStoredNorSentToItsNeighbours) {
  auto setter = [](TestServer& s, TestServer&) {
    s.Get("/set", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      // Domain=co.uk names a public suffix and must be refused. Domain=example.co.uk encloses the
      // setting host site.example.co.uk and is accepted.
      res.set_header("Set-Cookie", "wide=1; Domain=co.uk; Path=/");
      res.set_header("Set-Cookie", "site=2; Domain=example.co.uk; Path=/");
      res.set_content("", "text/plain");
    });
  };
  auto echo = [](TestServer& s, TestServer&) {
    s.Get("/echo", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_content("", "text/plain");
    });
  };
  add_server("site.example.co.uk", setter);
  auto& neighbour = add_server("other.co.uk", echo);
  auto& sibling = add_server("www.example.co.uk", echo);
  boot();
  auto config = Configuration::ephemeral();
  auto session = Session::make(config);
  std::atomic<int> done{0};
  auto finish = [&](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error>) { ++done; };
  session->data_task(Request(https("/set", "site.example.co.uk")), finish)->resume();
  ASSERT_TRUE(wait_until([&] { return done == 1; }));
  // Both echo requests go out together, and the wait counts up to 3 completions.
  session->data_task(Request(https("/echo", "other.co.uk")), finish)->resume();
  session->data_task(Request(https("/echo", "www.example.co.uk")), finish)->resume();
  ASSERT_TRUE(wait_until([&] { return done == 3; }));

  std::vector<std::string> stored;
  for (const auto& c : config.cookie_storage->cookies()) stored.push_back(c.name + "@" + c.domain);
  // Only the site cookie is stored, with its domain as given; the cookie scoped to the public
  // suffix never enters storage.
  EXPECT_EQ(stored, std::vector<std::string>{"site@example.co.uk"});
  EXPECT_FALSE(neighbour.last("/echo").header("Cookie"));
  EXPECT_EQ(sibling.last("/echo").header("Cookie"), "site=2");
}

TEST_F(WireTest, ATrailingDotNamesTheSameHostForCookies) {
  // Each site answers /set with its own cookies and records what comes back.
  const std::map<std::string, std::vector<std::string>> sites = {
      {"attacker.co.uk.", {"wide=1; Domain=co.uk.; Path=/", "wider=1; Domain=.UK.; Path=/"}},
      {"me.github.io.", {"pages=1; Domain=github.io.; Path=/"}},
      {"a.example.co.uk.", {"site=2; Domain=example.co.uk.; Path=/", "host=3; Path=/"}},
      {"a.example.co.uk", {}},
      {"b.example.co.uk.", {}},
      {"victim.co.uk.", {}},
      {"victim.co.uk", {}},
      {"you.github.io.", {}},
  };
  // Holds each host's server by pointer, keyed by host, so the checks at 250 can read what each
  // host received.
  std::map<std::string, TestServer*> servers;
  for (const auto& [host, lines] : sites) {
    // lines is copied into both lambdas, so each handler owns its list of Set-Cookie lines. Hosts
    // with an empty list answer /set with no cookies, and only three hosts are ever asked for
    // /set.
    servers[host] = &add_server(host, [lines](TestServer& s, TestServer&) {
      s.Get("/set", [lines](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        // Each line becomes its own Set-Cookie header, in list order.
        for (const auto& line : lines) res.set_header("Set-Cookie", line);
        res.set_content("", "text/plain");
      });
      s.Get("/echo", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        res.set_content("", "text/plain");
      });
    });
  }
  boot();
  auto config = Configuration::ephemeral();
  auto session = Session::make(config);
  std::atomic<int> done{0};
  std::vector<std::string> errors;
  std::mutex errors_m;
  // Completions arrive on another thread, so error text is collected under errors_m, while done is
  // an atomic counter.
  auto finish = [&](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error> error) {
    if (error) {
      std::lock_guard lk(errors_m);
      errors.push_back(error->description());
    }
    ++done;
  };
  int sent = 0;
  // The setters run one at a time. sent counts the tasks issued so far, and each wait requires all
  // of them to have finished.
  for (const char* setter : {"attacker.co.uk.", "me.github.io.", "a.example.co.uk."}) {
    session->data_task(Request(https("/set", setter)), finish)->resume();
    ++sent;
    ASSERT_TRUE(wait_until([&] { return done == sent; })) << setter;
  }
  // All eight echo requests go out at once. sent grows by sites.size(), so the wait needs 3 + 8 =
  // 11 completions.
  for (const auto& [host, lines] : sites) session->data_task(Request(https("/echo", host)), finish)->resume();
  sent += static_cast<int>(sites.size());
  ASSERT_TRUE(wait_until([&] { return done == sent; }));
  // gtest streams the message only when the check fails, so front() is read only when errors is
  // non-empty.
  EXPECT_TRUE(errors.empty()) << errors.front();

  std::vector<std::string> stored;
  for (const auto& c : config.cookie_storage->cookies()) stored.push_back(c.name + "@" + c.domain);
  // Domains are stored without the trailing dot. "site" keeps example.co.uk. "host", which has no
  // Domain attribute, is tied to its setting host a.example.co.uk. Every Domain naming a public
  // suffix, in either case form, is refused.
  EXPECT_EQ(stored, (std::vector<std::string>{"site@example.co.uk", "host@a.example.co.uk"}));
  // Both spellings of a.example.co.uk get both cookies. b.example.co.uk. gets only the domain
  // cookie. The hosts under a bare public suffix get nothing.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"attacker.co.uk.", std::nullopt},     {"me.github.io.", std::nullopt},  {"a.example.co.uk.", "site=2; host=3"},
      {"a.example.co.uk", "site=2; host=3"}, {"b.example.co.uk.", "site=2"},   {"victim.co.uk.", std::nullopt},
      {"victim.co.uk", std::nullopt},        {"you.github.io.", std::nullopt},
  };
  for (const auto& [host, header] : expected) {
    EXPECT_EQ(servers.at(host)->last("/echo").header("Cookie"), header) << host;
  }
}

TEST_F(WireTest, APlainAnswerCannotSetOrReplaceASecureCookie) {
  add_server(kHost, [](TestServer& s, TestServer&) {
    s.Get("/set", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_header("Set-Cookie", "token=good; Path=/; Secure");
      res.set_content("", "text/plain");
    });
  });
  auto& plain = add_server(
      kHost,
      [](TestServer& s, TestServer&) {
        s.Get("/set", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
          // From the plain answer, token=evil must not replace the stored Secure token=good, and a
          // new Secure cookie (fresh) must be refused. Only the non-Secure plain=1 is accepted.
          res.set_header("Set-Cookie", "token=evil; Path=/");
          res.set_header("Set-Cookie", "fresh=1; Path=/; Secure");
          res.set_header("Set-Cookie", "plain=1; Path=/");
          res.set_content("", "text/plain");
        });
      },
      ::testing::fakes::Certificate::valid, false);
  boot();
  auto config = Configuration::ephemeral();
  auto session = Session::make(config);
  std::atomic<int> done{0};
  auto finish = [&](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error>) { ++done; };
  session->data_task(Request(https("/set")), finish)->resume();
  ASSERT_TRUE(wait_until([&] { return done == 1; }));
  session->data_task(Request(url(std::string("http://") + kHost + "/set")), finish)->resume();
  ASSERT_TRUE(wait_until([&] { return done == 2; }));

  EXPECT_FALSE(plain.last("/set").header("Cookie")) << "a Secure cookie never goes over http";
  // Over https both token=good and plain=1 apply; over http (284) only plain=1 does.
  EXPECT_EQ(config.cookie_storage->cookie_header_for(https("/")), "token=good; plain=1");
  EXPECT_EQ(config.cookie_storage->cookie_header_for(url(std::string("http://") + kHost + "/")), "plain=1");
}

TEST_F(WireTest, TheConfigurationsAcceptPolicyGovernsOverTheStorages) {
  add_server(kHost, [](TestServer& s, TestServer&) {
    s.Get("/set", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_header("Set-Cookie", "c=1; Path=/");
      res.set_content("", "text/plain");
    });
  });
  boot();
  using P = CookieAcceptPolicy;
  // Each case holds the configuration's policy, the storage's own policy, an optional
  // main-document URL, and whether c=1 should end up stored.
  struct Case {
    P config, storage;
    std::optional<std::string> main_document;
    bool stored;
  };
  const Case cases[] = {
      {P::always, P::never, std::nullopt, true},
      {P::always, P::never, "https://www.elsewhere.test/", true},
      {P::never, P::always, std::nullopt, false},
      {P::never, P::always, "https://intranet.example.org/", false},
      {P::only_from_main_document_domain, P::never, std::nullopt, true},
      {P::only_from_main_document_domain, P::never, "https://www.intranet.example.org/page", true},
      {P::only_from_main_document_domain, P::always, "https://www.elsewhere.test/", false},
  };
  for (const auto& c : cases) {
    // The trace prints the policy as its integer value and "-" when there is no main document.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.config)) + " " + c.main_document.value_or("-"));
    // Each case gets a fresh configuration and storage, so the count at 326 never carries over
    // from an earlier case.
    auto config = Configuration::ephemeral();
    config.cookie_accept_policy = c.config;
    config.cookie_storage->set_accept_policy(c.storage);
    auto session = Session::make(config);
    Request request(https("/set"));
    if (c.main_document) request.main_document_url = url(*c.main_document);
    std::atomic<bool> done{false};
    std::optional<Error> error;
    // error is written before the atomic done is set, so once the wait sees done, reading error on
    // this thread is ordered after the write.
    session->data_task(request, [&](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error> e) {
      error = e;
      done = true;
    })->resume();
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    EXPECT_FALSE(error);
    EXPECT_EQ(config.cookie_storage->cookies().size(), c.stored ? 1u : 0u);
    // The session is finished before the next case builds its own.
    session->finish_tasks_and_invalidate();
  }
}

TEST_F(WireTest, HeadHasNoBodyAndWillCacheIsOfferedForCacheableGets) {
  add_server(kHost, [](TestServer& s, TestServer&) {
    s.Get("/page", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("page", "application/octet-stream"); });
  });
  boot();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  Request head(https("/page"));
  head.method = "HEAD";
  session->data_task(head)->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  // HEAD yields no data event, yet expected_content_length is 4, the Content-Length of the "page"
  // body a GET would carry.
  EXPECT_EQ(delegate->collapsed(), (std::vector<std::string>{"response", "metrics", "complete"}));
  EXPECT_EQ(delegate->response->expected_content_length, 4);

  auto get_delegate = std::make_shared<RecordingDelegate>();
  // A separate session and delegate keep the GET's events apart from the HEAD's. The GET is the
  // only one here offered a will-cache step.
  auto get_session = Session::make(Configuration::ephemeral(), get_delegate);
  get_session->data_task(Request(https("/page")))->resume();
  ASSERT_TRUE(wait_until([&] { return get_delegate->completed(); }));
  EXPECT_EQ(get_delegate->collapsed(), (std::vector<std::string>{"response", "data", "will-cache", "metrics", "complete"}));
}

// A keep-alive connection that dies after the request went out and before any
// answer: curl would send the request again on a fresh connection. Only an
// idempotent request without a body stream may go twice; any other reaches
// the server once and fails with the connection lost.
TEST_F(WireTest, OnlyIdempotentRequestsAreSentAgainWhenAReusedConnectionDies) {
  struct Case {
    const char* method;
    enum class Body { none, data, stream } body;
    bool replayed;
  };
  // GET, HEAD, DELETE and PUT with in-memory data are sent twice. POST with or without a body,
  // PATCH, and PUT with a body stream go once and fail.
  const Case cases[] = {
      {"GET", Case::Body::none, true},      {"HEAD", Case::Body::none, true},
      {"PUT", Case::Body::data, true},      {"DELETE", Case::Body::none, true},
      {"POST", Case::Body::data, false},    {"POST", Case::Body::none, false},
      {"PATCH", Case::Body::data, false},   {"PUT", Case::Body::stream, false},
  };
  std::mutex m;
  // Counting per path means each case's own path drops only its first request.
  std::map<std::string, int> seen;  // path -> requests so far
  auto& server = add_server(kHost, [&](TestServer& s, TestServer&) {
    s.Get("/warm", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_content("warm", "text/plain");
    });
    // The first request to each /once path loses its connection unanswered.
    for (const char* method : {"GET", "PUT", "DELETE", "POST", "PATCH"}) {
      s.Route(method, "/once/.*", [&m, &seen](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        {
          std::lock_guard lk(m);
          // The post-increment makes the first request to a path see 0 and lose its connection;
          // every later one gets "done". The lock is released before the answer is written.
          if (seen[req.path]++ == 0) return ::testing::fakes::FakeService::drop_connection()(req, res);
        }
        res.set_content("done", "text/plain");
      });
    }
  });
  boot();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The path is unique per case index; for example, case 4 (POST with data) uses /once/4, whose
    // count starts at 0.
    const std::string path = "/once/" + std::to_string(i);
    SCOPED_TRACE(std::string(c.method) + " " + path);
    // Each case gets a new session, so the only idle connection it can reuse is the one /warm
    // opens.
    auto session = Session::make(Configuration::ephemeral());
    // fetch blocks on a promise for up to 30 seconds. It uses EXPECT rather than ASSERT because
    // the lambda returns a value.
    auto fetch = [&](Request request) {
      std::promise<std::pair<std::optional<int>, std::optional<Error>>> done;
      session->data_task(request, [&](std::optional<Bytes>, std::shared_ptr<const Response> r, std::optional<Error> e) {
        done.set_value({r ? r->status : std::nullopt, e});
      })->resume();
      auto f = done.get_future();
      EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      return f.get();
    };
    // /warm opens the keep-alive connection that the next request is expected to reuse.
    ASSERT_EQ(fetch(Request(https("/warm"))).first, 200);

    Request request(https(path));
    request.method = c.method;
    if (c.body == Case::Body::data) request.body = to_bytes("{\"n\":1}");
    if (c.body == Case::Body::stream) {
      request.body_stream = foundation::InputStream::from_data(to_bytes("{\"n\":1}"));
      request.headers.set("Content-Length", "7");
    }
    const auto [status, error] = fetch(request);

    // attempts collects every request to this case's path. warm_port is the client port of the
    // /warm request, which identifies the reused connection.
    const auto all = server.requests();
    std::vector<Recorded> attempts;
    int warm_port = 0;
    for (const auto& r : all) {
      if (r.path == path) attempts.push_back(r);
      if (r.path == "/warm") warm_port = r.remote_port;
    }
    ASSERT_FALSE(attempts.empty());
    // The first attempt went out on the warm connection.
    EXPECT_EQ(attempts.front().remote_port, warm_port);
    if (c.replayed) {
      EXPECT_FALSE(error) << error->description();
      EXPECT_EQ(status, 200);
      ASSERT_EQ(attempts.size(), 2u);
      // A second attempt from a different client port means the replay went out on a new
      // connection.
      EXPECT_NE(attempts.back().remote_port, warm_port);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, foundation::url_error::domain);
      EXPECT_EQ(error->code, foundation::url_error::network_connection_lost);
      EXPECT_EQ(attempts.size(), 1u);
    }
    // Each case's session is cancelled before the next case starts.
    session->invalidate_and_cancel();
  }
}

// Records every body-progress step of a task.
class StepRecordingDelegate : public RecordingDelegate {
 public:
  // Appends one step per progress callback under m_, the same mutex the test takes at 482 before
  // reading steps.
  void did_send_body_data(Session&, Task&, std::int64_t sent, std::int64_t total, std::int64_t expected) override {
    std::lock_guard lk(m_);
    steps.push_back({sent, total, expected});
  }
  struct Step {
    std::int64_t sent, total, expected;
  };
  std::vector<Step> steps;
};

// An idempotent upload that the transport sends again on a fresh connection
// counts its body from zero there: progress never steps back, and the steps
// add up to the body once.
TEST_F(WireTest, UploadProgressNeverStepsBackWhenTheTransportSendsAgain) {
  // uploads is atomic because the handler runs on the server's thread. The first PUT loses its
  // connection, and the second is stored.
  std::atomic<int> uploads{0};
  auto& server = add_server(kHost, [&](TestServer& s, TestServer&) {
    s.Get("/warm", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_content("warm", "text/plain");
    });
    s.Put("/upload", [&uploads](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
      if (uploads++ == 0) return ::testing::fakes::FakeService::drop_connection()(req, res);
      res.set_content("stored", "text/plain");
    });
  });
  boot();
  auto delegate = std::make_shared<StepRecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  std::promise<void> warmed;
  session->data_task(Request(https("/warm")), [&](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error>) {
    warmed.set_value();
  })->resume();
  ASSERT_EQ(warmed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  constexpr std::int64_t kSize = 256 * 1024;
  Request put(https("/upload"));
  put.method = "PUT";
  put.body = Bytes(kSize, 'u');
  session->data_task(put)->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  ASSERT_FALSE(delegate->error) << delegate->error->description();
  // A count of 2 shows the body crossed the wire twice, although the task completed once without
  // error.
  ASSERT_EQ(server.count("/upload"), 2u);  // sent again by the transport

  std::lock_guard lk(delegate->m_);
  ASSERT_FALSE(delegate->steps.empty());
  std::int64_t sum = 0, last = 0;
  // Every step must be positive, must raise the total by exactly its own size, and must report
  // kSize as expected. The final sum and total equal kSize, so a body sent twice is still reported
  // once.
  for (const auto& step : delegate->steps) {
    EXPECT_GT(step.sent, 0);
    EXPECT_EQ(step.total, last + step.sent);
    EXPECT_EQ(step.expected, kSize);
    sum += step.sent;
    last = step.total;
  }
  EXPECT_EQ(sum, kSize);
  EXPECT_EQ(last, kSize);
  session->invalidate_and_cancel();
}

// A header line larger than curl takes is a bad server response.
TEST_F(WireTest, AnOversizedResponseHeaderIsABadServerResponse) {
  // The header limit is exceeded two ways: one 300 KiB line, or 400 headers of 1 KiB each.
  add_server(kHost, [](TestServer& s, TestServer&) {
    s.Get("/line", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_header("X-Big", std::string(300 * 1024, 'a'));
      res.set_content("x", "text/plain");
    });
    s.Get("/many", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      for (int i = 0; i < 400; ++i) res.set_header("X-Part-" + std::to_string(i), std::string(1024, 'b'));
      res.set_content("x", "text/plain");
    });
  });
  boot();
  // Each path runs in its own session with its own delegate, cancelled at the end of the
  // iteration.
  for (const char* path : {"/line", "/many"}) {
    SCOPED_TRACE(path);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = Session::make(Configuration::ephemeral(), delegate);
    session->data_task(Request(https(path)))->resume();
    ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->domain, foundation::url_error::domain);
    EXPECT_EQ(delegate->error->code, foundation::url_error::bad_server_response);
    session->invalidate_and_cancel();
  }
}

// An answer with no valid status line, or only an interim head with other
// bytes after it, is a bad server response (a server fault, tried again by
// the uploads); only a scheme other than HTTP's is an unsupported URL.
TEST_F(WireTest, AnAnswerWithoutAValidStatusLineIsABadServerResponse) {
  // No fake service is added; each case uses a RawServer that writes a fixed answer to every
  // connection, whatever the request.
  boot();
  struct Case {
    const char* name;
    const char* answer;
    std::int64_t code;
  };
  // A two-digit status, a body with no status line, and a 101 followed by other bytes each give
  // bad_server_response; a 302 to an ftp Location gives unsupported_url.
  const Case cases[] = {
      {"two-digit status", "HTTP/1.1 99 X\r\nContent-Length: 2\r\n\r\nok", foundation::url_error::bad_server_response},
      {"no status line", "<html><body>no status line</body></html>\n", foundation::url_error::bad_server_response},
      {"101 and other bytes", "HTTP/1.1 101 Switching Protocols\r\n\r\nother bytes",
       foundation::url_error::bad_server_response},
      {"redirect to ftp", "HTTP/1.1 302 Found\r\nLocation: ftp://files.example.org/x\r\nContent-Length: 0\r\n\r\n",
       foundation::url_error::unsupported_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([answer = std::string(c.answer)](int fd, RawServer&) { RawServer::send(fd, answer); });
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = Session::make(Configuration::ephemeral(), delegate);
    session->data_task(Request(url(server.url("/odd"))))->resume();
    ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->domain, foundation::url_error::domain);
    EXPECT_EQ(delegate->error->code, c.code);
    // No case reports a response to the delegate, the 302 included.
    EXPECT_FALSE(delegate->has("response"));
    session->invalidate_and_cancel();
  }
}

// A header field whose name or value holds CR, LF or NUL would put more
// lines on the wire (another header, a second request): the request is
// refused with -1000 and nothing reaches the server.
TEST_F(WireTest, HeaderFieldsWithLineBreaksOrNulAreRefused) {
  boot();
  // One RawServer serves all cases and answers any connection with 200 and "ok".
  RawServer server([](int fd, RawServer&) { RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  struct Case {
    const char* name;
    std::string field, value;
    bool from_configuration;
  };
  // Four cases put the bad field on the request and one on the configuration. The NUL value is
  // built with an explicit length of 3, because a C string would stop at the NUL.
  const Case cases[] = {
      {"LF in a value", "X-Note", "a\nX-Injected: 1", false},
      {"CRLF in a value", "X-Note", "a\r\n\r\nGET /second HTTP/1.1\r\nHost: x", false},
      {"CR in a name", "X-No\rte", "a", false},
      {"NUL in a value", "X-Note", std::string("a\0b", 3), false},
      {"LF in a configuration value", "X-Config", "a\nX-Injected: 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Configuration::ephemeral();
    Request request(url(server.url("/refused")));
    if (c.from_configuration)
      config.http_additional_headers.set(c.field, c.value);
    else
      request.headers.set(c.field, c.value);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = Session::make(config, delegate);
    session->data_task(request)->resume();
    ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->code, foundation::url_error::bad_url);
    session->invalidate_and_cancel();
  }
  // Zero connections after all five cases: each request was refused before anything was opened to
  // the server.
  EXPECT_EQ(server.connections(), 0);
  // A clean request on the same server goes through.
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  Request request(url(server.url("/clean")));
  // Space and tab inside a value are accepted; only CR, LF and NUL are refused.
  request.headers.set("X-Note", "a b\tc");
  session->data_task(request)->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  EXPECT_EQ(to_string(delegate->data), "ok");
  // Exactly one request reached the server, this clean one.
  EXPECT_EQ(server.requests(), 1);
  session->invalidate_and_cancel();
}

}  // namespace
}  // namespace platform::net::test
