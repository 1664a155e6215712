// Server trust and HTTP authentication challenges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "fixture.h"


namespace platform::net::test {
namespace {

namespace ue = foundation::url_error;

class ChallengeTest : public NetTest {
 protected:
  // NetTest::SetUp runs first, then both servers are added, and boot() runs last so that it comes
  // after both registrations.
  void SetUp() override {
    NetTest::SetUp();
    // Registers the same three paths on whichever server it is given. Only /hold uses the second
    // argument, passing the request to that server's hold().
    auto routes = [](TestServer& s, TestServer& server) {
      s.Get("/ok", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("ok", "text/plain"); });
      s.Get("/hold", [&server](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) { server.hold(req, res); });
      // Answers "welcome" only when the Authorization header equals the fixed Basic value.
      // Anything else gets 401 with a Basic challenge for realm "intranet" and body "denied",
      // which the Basic tests below check one by one.
      s.Get("/basic", [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
        // "user:secret"
        if (req.get_header_value("Authorization") == "Basic dXNlcjpzZWNyZXQ=") return res.set_content("welcome", "text/plain");
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"intranet\"");
        res.set_content("denied", "text/plain");
      });
    };
    // kHost is served with the fixture's default certificate. trusted_ keeps that server so tests
    // can read its requests() and count().
    trusted_ = &add_server(kHost, routes);
    // The same routes on kOtherHost behind a self-signed certificate. This is the host that yields
    // server_certificate_untrusted in the table when the challenge is answered with
    // perform_default.
    add_server(kOtherHost, routes, ::testing::fakes::Certificate::self_signed);
    boot();
  }

  TestServer* trusted_ = nullptr;
};

TEST_F(ChallengeTest, ServerTrustTable) {
  // Names which delegate callback answers the trust challenge. The callback of any other level is
  // put in declined.
  enum class Level { none, session, task };
  struct Case {
    const char* name;
    std::string host;
    Level implemented;               // the level that answers (the other is declined)
    // Empty only for Level::none cases. The answer lambda dereferences it, so those cases rely on
    // both callbacks being declined and the lambda never running.
    std::optional<AuthDisposition> answer;
    bool with_trust;                 // use_credential carries the challenge's trust
    std::optional<std::int64_t> error;
    // The expected delegate log entries that contain "challenge", in order.
    std::vector<std::string> challenges;
  };
  // Example: "self-signed, session use_credential" declines the task callback, and the session
  // callback returns the challenge's own server_trust. The self-signed host is then accepted, no
  // error, and exactly one "session-challenge". The same host answered with perform_default still
  // fails untrusted.
  const std::vector<Case> cases{
      {"session level wins", kHost, Level::session, AuthDisposition::perform_default, false, {}, {"session-challenge"}},
      {"declined session -> task level", kHost, Level::task, AuthDisposition::perform_default, false, {}, {"task-challenge"}},
      {"neither -> default", kHost, Level::none, {}, false, {}, {}},
      {"self-signed, default", kOtherHost, Level::none, {}, false, ue::server_certificate_untrusted, {}},
      {"self-signed, session perform_default", kOtherHost, Level::session, AuthDisposition::perform_default, false,
       ue::server_certificate_untrusted, {"session-challenge"}},
      {"self-signed, session use_credential", kOtherHost, Level::session, AuthDisposition::use_credential, true, {},
       {"session-challenge"}},
      {"self-signed, task use_credential", kOtherHost, Level::task, AuthDisposition::use_credential, true, {},
       {"task-challenge"}},
      {"cancel", kHost, Level::session, AuthDisposition::cancel, false, ue::cancelled, {"session-challenge"}},
      {"reject", kHost, Level::task, AuthDisposition::reject_protection_space, false, ue::cancelled, {"task-challenge"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh delegate and session per case, so no open connection from an earlier case can skip
    // the challenge.
    auto delegate = std::make_shared<RecordingDelegate>();
    if (c.implemented != Level::session) delegate->declined.insert(Callback::session_challenge);
    if (c.implemented != Level::task) delegate->declined.insert(Callback::task_challenge);
    // Capturing c by reference holds because each iteration waits for completion before c changes.
    auto answer = [&c](const Challenge& ch, ChallengeHandler h) {
      Credential credential;
      // Copies the trust object presented in the challenge into the credential only when the case
      // asks for it. Otherwise no credential is passed at all.
      if (c.with_trust) credential.server_trust = ch.server_trust;
      h(*c.answer, c.with_trust ? std::optional<Credential>(credential) : std::nullopt);
    };
    delegate->on_session_challenge = answer;
    delegate->on_task_challenge = answer;
    auto session = Session::make(Configuration::ephemeral(), delegate);
    // Every case fetches /ok, so success is checked as body "ok".
    session->data_task(Request(https("/ok", c.host)))->resume();
    ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
    if (c.error) {
      ASSERT_TRUE(delegate->error);
      EXPECT_EQ(delegate->error->code, *c.error);
    } else {
      // gtest evaluates the streamed message only when the expectation fails, that is, when error
      // is set.
      EXPECT_FALSE(delegate->error) << delegate->error->description();
      EXPECT_EQ(to_string(delegate->data), "ok");
    }
    std::vector<std::string> seen;
    // Filters by substring so that other callbacks logged by the delegate do not disturb the
    // ordered comparison.
    for (const auto& e : delegate->log_copy()) {
      if (e.find("challenge") != std::string::npos) seen.push_back(e);
    }
    EXPECT_EQ(seen, c.challenges);
    // Every recorded challenge in every case must be a server-trust challenge for the requested
    // host on port 443 carrying at least one certificate.
    for (const auto& ch : delegate->challenges) {
      EXPECT_EQ(ch.space.host, c.host);
      EXPECT_EQ(ch.space.port, 443);
      EXPECT_EQ(ch.space.authentication_method, auth_method_server_trust);
      ASSERT_TRUE(ch.server_trust);
      EXPECT_GE(ch.server_trust->certificate_count(), 1u);
    }
  }
}

// Three sequential tasks on one session are challenged once and reach the server from one client
// port, so they share one connection. A second session is challenged anew.
TEST_F(ChallengeTest, AReusedConnectionIsNotChallengedAgainButAnotherSessionIs) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  for (int i = 0; i < 3; ++i) {
    auto task = session->data_task(Request(https("/ok")));
    task->resume();
    // Each task is awaited before the next starts, so the next can reuse the now idle connection.
    ASSERT_TRUE(wait_until([&] { return task->state() == TaskState::completed; }));
    EXPECT_FALSE(task->error());
  }
  auto log = delegate->log_copy();
  EXPECT_EQ(std::count(log.begin(), log.end(), "session-challenge"), 1);
  std::set<int> ports;
  // remote_port is the client side's port as the server saw it. One distinct value across all
  // requests means one TCP connection.
  for (const auto& r : trusted_->requests()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);

  auto other = std::make_shared<RecordingDelegate>();
  auto second = Session::make(Configuration::ephemeral(), other);
  second->data_task(Request(https("/ok")))->resume();
  ASSERT_TRUE(wait_until([&] { return other->completed(); }));
  EXPECT_TRUE(other->has("session-challenge"));
}

// The handler is kept and never called, so only the request's 0.3 s timeout can end the task, with
// timed_out.
TEST_F(ChallengeTest, AnAnswerThatNeverComesEndsAtTheTimeout) {
  auto delegate = std::make_shared<RecordingDelegate>();
  std::vector<ChallengeHandler> kept;
  std::mutex m;
  delegate->on_session_challenge = [&](const Challenge&, ChallengeHandler h) {
    std::lock_guard lk(m);
    // Guarded by m because the challenge callback and the test body may run on different threads.
    kept.push_back(std::move(h));  // never called
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  Request request(https("/ok"));
  request.timeout = 0.3;
  session->data_task(request)->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  ASSERT_TRUE(delegate->error);
  EXPECT_EQ(delegate->error->code, ue::timed_out);
  // Answering afterwards changes nothing.
  std::lock_guard lk(m);
  // Late answers must not touch the already finished task. The test passes if these calls return
  // without effect.
  for (auto& h : kept) h(AuthDisposition::perform_default, std::nullopt);
}

// The first answer decides. The later cancel must be ignored, so the task succeeds with body "ok".
TEST_F(ChallengeTest, ASecondCallOfTheHandlerIsIgnored) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->on_session_challenge = [](const Challenge&, ChallengeHandler h) {
    h(AuthDisposition::perform_default, std::nullopt);
    h(AuthDisposition::cancel, std::nullopt);
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  session->data_task(Request(https("/ok")))->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  EXPECT_EQ(to_string(delegate->data), "ok");
}

TEST_F(ChallengeTest, AnAnswerFromAnotherThreadLaterIsWaitedFor) {
  auto delegate = std::make_shared<RecordingDelegate>();
  std::thread answerer;
  delegate->on_session_challenge = [&](const Challenge&, ChallengeHandler h) {
    // h is copied into the thread, which calls it about 100 ms after the callback has returned.
    // The task has to wait for this late answer rather than treat the return as a decline.
    answerer = std::thread([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      h(AuthDisposition::perform_default, std::nullopt);
    });
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  session->data_task(Request(https("/ok")))->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  // Joined before the thread object is destroyed; destroying a joinable std::thread calls
  // std::terminate.
  answerer.join();
  EXPECT_FALSE(delegate->error);
}

// Trace: the trust challenge gets perform_default. The first Basic round (failure count 0) sends
// "wrong" and gets 401 again. The second (count 1) sends "secret" and gets "welcome". The server
// thus sees /basic three times, and failures is {0, 1}.
TEST_F(ChallengeTest, BasicAuthenticationRoundsCountFailures) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->declined.insert(Callback::session_challenge);
  delegate->on_task_challenge = [](const Challenge& c, ChallengeHandler h) {
    // With the session callback declined, server-trust challenges also arrive here and are passed
    // to default handling.
    if (c.space.authentication_method == auth_method_server_trust) return h(AuthDisposition::perform_default, std::nullopt);
    Credential credential;
    credential.user_password = std::pair<std::string, std::string>("user", c.previous_failure_count == 0 ? "wrong" : "secret");
    h(AuthDisposition::use_credential, credential);
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  session->data_task(Request(https("/basic")))->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  EXPECT_EQ(to_string(delegate->data), "welcome");
  std::vector<int> failures;
  for (const auto& c : delegate->challenges) {
    if (c.space.authentication_method != auth_method_basic) continue;
    failures.push_back(c.previous_failure_count);
    EXPECT_EQ(c.space.realm, "intranet");
    EXPECT_EQ(c.space.host, kHost);
    // failure_response is the 401 that prompted this round, for both rounds.
    ASSERT_TRUE(c.failure_response);
    EXPECT_EQ(c.failure_response->status, 401);
  }
  EXPECT_EQ(failures, (std::vector<int>{0, 1}));
  EXPECT_EQ(trusted_->count("/basic"), 3u);
}

// With both callbacks declined and nothing stored, default handling yields the 401 as an ordinary
// response with body "denied" and no error. After a credential is stored for the matching
// protection space, a new session's default handling gets 200.
TEST_F(ChallengeTest, BasicDefaultHandlingUsesTheStoredCredentialElseDeliversThe401) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->declined = {Callback::session_challenge, Callback::task_challenge};
  auto session = Session::make(Configuration::ephemeral(), delegate);
  session->data_task(Request(https("/basic")))->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  EXPECT_EQ(delegate->response->status, 401);
  EXPECT_EQ(to_string(delegate->data), "denied");

  // Host, port 443, scheme, realm "intranet" and Basic method match the challenge that /basic
  // sends.
  ProtectionSpace space;
  space.host = kHost;
  space.port = 443;
  space.protocol = "https";
  space.realm = "intranet";
  space.authentication_method = std::string(auth_method_basic);
  Credential stored;
  stored.user_password = std::pair<std::string, std::string>("user", "secret");
  stored.persistence = Credential::for_session;
  CredentialStorage::shared()->set(stored, space, true);
  auto second = std::make_shared<RecordingDelegate>();
  second->declined = delegate->declined;
  // A separate session, so its request starts from the stored credential rather than from anything
  // the first session did.
  auto session2 = Session::make(Configuration::ephemeral(), second);
  session2->data_task(Request(https("/basic")))->resume();
  ASSERT_TRUE(wait_until([&] { return second->completed(); }));
  EXPECT_EQ(second->response->status, 200);
  EXPECT_EQ(to_string(second->data), "welcome");
}

// Server trust passes through default handling. Cancelling the Basic challenge then ends the task
// with ue::cancelled rather than delivering the 401.
TEST_F(ChallengeTest, CancellingAnAuthenticationChallengeCancelsTheTask) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->declined.insert(Callback::session_challenge);
  delegate->on_task_challenge = [](const Challenge& c, ChallengeHandler h) {
    h(c.space.authentication_method == auth_method_server_trust ? AuthDisposition::perform_default : AuthDisposition::cancel,
      std::nullopt);
  };
  auto session = Session::make(Configuration::ephemeral(), delegate);
  session->data_task(Request(https("/basic")))->resume();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  ASSERT_TRUE(delegate->error);
  EXPECT_EQ(delegate->error->code, ue::cancelled);
}

// A TLS 1.2 server on loopback for one connection, kept alive: from the
// second request on it renegotiates (a full handshake, its certificate sent
// again) before it answers. Counts the renegotiations that completed.
class ChallengeRenegotiatingServer {
 public:
  // TLS 1.3 has no renegotiation, hence the 1.2 cap. With tickets and the session cache off, every
  // handshake is full. Binding port 0 lets the kernel pick a port, read back by getsockname; port_
  // stays 0 if any step fails.
  explicit ChallengeRenegotiatingServer(const ::testing::fakes::IssuedCertificate& leaf) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);  // no resumption: the certificate comes again
    SSL_CTX_use_certificate(ctx_, leaf.certificate());
    SSL_CTX_use_PrivateKey(ctx_, leaf.private_key());
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listen_, 8) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    // The thread starts last, after the socket is listening and port_ is known.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdowns wake a poll, accept or SSL_read blocked in serve so the join can finish.
  // Descriptors are closed only after the join, so the thread never uses a closed one.
  ~ChallengeRenegotiatingServer() {
    ::shutdown(listen_, SHUT_RDWR);
    // conn_ is still -1 when no client ever connected.
    if (const int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  int renegotiations() const { return renegotiations_.load(); }

 private:
  // Waits up to 30 s for the socket; false on time-out or error.
  static bool ready(int fd, short events) {
    pollfd p{fd, events, 0};
    // POLLHUP is not a failure here. A peer that left counts as ready, and the following read
    // reports the close.
    return ::poll(&p, 1, 30000) == 1 && !(p.revents & (POLLERR | POLLNVAL));
  }
  // Serves one connection only. Request 0 is answered straight away, and each later request is
  // preceded by a renegotiation, so three requests give two.
  void serve() {
    // OpenSSL writes with write(2): an alert sent after the client left must
    // not end the process (the signal stays with this thread and ends with it).
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    if (!ready(listen_, POLLIN)) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Published before counting so the destructor can shut the connection down.
    conn_ = fd;
    ++connections_;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // Each pass handles one request head ending at the blank line. Bytes read past it are not
      // kept.
      for (int request = 0; read_head(ssl); ++request) {
        if (request > 0 && !renegotiate(ssl, fd)) break;
        // Content-Length matches the two-byte body, so the client can keep the connection for its
        // next request.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
      }
    }
    SSL_free(ssl);  // the socket stays open until the destructor
  }
  static bool read_head(SSL* ssl) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      // Zero or less covers both the client closing and TLS errors, ending the request loop.
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Asks for a new handshake and drives it to its end (the socket
  // non-blocking meanwhile: the client sends no data until answered).
  bool renegotiate(SSL* ssl, int fd) {
    // SSL_renegotiate schedules the request for a new handshake and SSL_do_handshake sends it. The
    // client's handshake messages are then consumed through SSL_read below.
    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Non-blocking, SSL_read returns WANT_READ between handshake records instead of waiting for
    // application data. The loop stops once nothing is pending, poll times out, real data arrives
    // or another error occurs.
    while (SSL_renegotiate_pending(ssl) && ready(fd, POLLIN)) {
      char byte;
      const int n = SSL_read(ssl, &byte, 1);
      const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
      if (n > 0 || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)) break;
    }
    // Counts as done only if OpenSSL no longer reports the renegotiation pending.
    const bool done = SSL_renegotiate_pending(ssl) == 0;
    ::fcntl(fd, F_SETFL, flags);
    if (done) ++renegotiations_;
    return done;
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1, port_ = 0;
  // Atomics because the test thread reads them while serve runs on its own thread.
  std::atomic<int> conn_{-1}, connections_{0}, renegotiations_{0};
  std::thread thread_;
};

// A connection kept alive from an earlier request is renegotiated while a
// later one runs: the certificate is checked for the transfer that uses the
// connection then (the one that opened it has ended), and the request goes on.
class ChallengeRenegotiationTest : public NetTest {};

// hosts_ maps the certificate's name on port 443 to the loopback server. Three requests on one
// session expect a single connection: the first full handshake, then one renegotiation each for
// the second and third requests, hence 1 and 2.
TEST_F(ChallengeRenegotiationTest, ARenegotiationChecksTheCertificateForTheTransferThatUsesTheConnection) {
  ChallengeRenegotiatingServer server(authority_.issue_leaf({"renegotiating.example.org"}));
  hosts_["renegotiating.example.org:443"] = "127.0.0.1:" + std::to_string(server.port());
  boot();
  auto session = Session::make(Configuration::ephemeral());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A new promise per request, since a promise can be set only once.
    std::promise<std::pair<std::optional<Bytes>, std::optional<Error>>> done;
    session
        ->data_task(Request(url("https://renegotiating.example.org/page")),
                    [&done](std::optional<Bytes> d, std::shared_ptr<const Response>, std::optional<Error> e) {
                      done.set_value({std::move(d), std::move(e)});
                    })
        ->resume();
    auto out = done.get_future();
    // Bounded wait so a stalled handshake fails the test instead of hanging it.
    ASSERT_EQ(out.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [data, error] = out.get();
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(to_string(*data), "ok");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.renegotiations(), 2);
}

}  // namespace
}  // namespace platform::net::test
