// The legacy connection, the blocking send and plain TCP stream tasks.
#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/dispatch/run_loop.h"
#include "platform/net/connection.h"

namespace platform::net::test {
namespace {

namespace ue = foundation::url_error;

// Fixture that registers one fake server for kHost with four routes and then boots the platform.
// Tests reach these routes through https(...) paths and use server_ to inspect what the server
// received.
class ConnectionTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // The handler gets two references to the server. The /hold route captures the second one so it
    // can hand its request to server.hold, which is what leaves a request unanswered.
    server_ = &add_server(kHost, [](TestServer& s, TestServer& server) {
      s.Get("/page", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) { res.set_content("page body", "text/html"); });
      s.Post("/report", [](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) { res.set_content("got " + req.body, "text/plain"); });
      // /hold never answers by itself because server.hold keeps the request open. The timeout
      // cases rely on this to get no reply within 0.2 seconds, and the cancel test relies on it to
      // find exactly one held request.
      s.Get("/hold", [&server](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) { server.hold(req, res); });
      // A 302 whose Location is the relative "/page", so a followed redirect lands on the /page
      // route of the same host and returns "page body".
      s.Get("/moved", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        res.status = 302;
        res.set_header("Location", "/page");
      });
    });
    boot();
  }
  // Points into the fixture's own server. Tests use it to clear and count the requests it received
  // and to see how many it is holding.
  TestServer* server_ = nullptr;
};

// Turns each delegate callback into one string in arrival order, so a test can compare the whole
// sequence at once. Consecutive data callbacks collapse into one "data" entry, so the expected
// list does not depend on how the body is split into chunks.
struct ConnectionRecorder : ConnectionDelegate {
  std::vector<std::string> events;
  std::string body;
  std::optional<Error> error;
  // Only the response callback sets this field, so it holds the id of the thread that delivered
  // the response.
  std::thread::id thread;
  void did_receive_response(Connection&, const Response& r) override {
    thread = std::this_thread::get_id();
    // A response without a status is recorded as "response 0".
    events.push_back("response " + std::to_string(r.status.value_or(0)));
  }
  void did_receive_data(Connection&, const Bytes& d) override {
    // Three chunks in a row give a single "data" entry, but data arriving after another kind of
    // event adds a new entry.
    if (events.empty() || events.back() != "data") events.push_back("data");
    body += to_string(d);
  }
  void did_fail_with_error(Connection&, const Error& e) override {
    events.push_back("fail");
    error = e;
  }
  void did_finish_loading(Connection&) override { events.push_back("finish"); }
};

// Checks that connection callbacks are delivered through the main run loop, both for a successful
// load and for a timeout.
TEST_F(ConnectionTest, DelegateCallsRunOnTheScheduledRunLoop) {
  auto recorder = std::make_shared<ConnectionRecorder>();
  auto connection = Connection::make(Request(https("/page")), recorder);
  auto& loop = dispatch::RunLoop::main();  // booted on this thread
  // Callbacks run only while the loop is turned, so run_until both waits for the events and
  // delivers them. Three events are the response, the data and the finish.
  ASSERT_TRUE(loop.run_until([&] { return recorder->events.size() >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 200", "data", "finish"}));
  EXPECT_EQ(recorder->body, "page body");
  // The id matches the test thread because the test thread is the one turning the main loop.
  EXPECT_EQ(recorder->thread, std::this_thread::get_id());

  auto failing = std::make_shared<ConnectionRecorder>();
  Request held(https("/hold"));
  // A 0.2 second timeout against a route that never answers. The delegate must see "fail" alone,
  // with no response or finish before it, and an error carrying timed_out.
  held.timeout = 0.2;
  auto c2 = Connection::make(held, failing);
  ASSERT_TRUE(loop.run_until([&] { return !failing->events.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(failing->events, std::vector<std::string>{"fail"});
  EXPECT_EQ(failing->error->code, ue::timed_out);
}

// Asks about each redirect on the scheduled run loop and answers with `follow`.
struct RedirectAskingRecorder : ConnectionRecorder {
  // The follow flag is fixed at construction and gives the same answer for every redirect the
  // recorder is asked about.
  explicit RedirectAskingRecorder(bool follows) : follow(follows) {}
  bool asks_before_redirects() const override { return true; }
  // Records the redirect status, the next path and whether the call arrived on the thread that
  // built the recorder. Returning next follows the redirect; returning nullopt refuses it.
  std::optional<Request> will_send_request(Connection&, Request next, const Response& redirect) override {
    asked.push_back(std::to_string(redirect.status.value_or(0)) + " " + next.url->path() + " " +
                    (std::this_thread::get_id() == loop_thread ? "on the loop" : "elsewhere"));
    if (follow) return next;
    return std::nullopt;
  }
  const bool follow;
  // This member is initialised at construction, which happens on the test thread that also turns
  // the main loop. That is why the "on the loop" comparison works.
  std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::string> asked;
};

// Runs /moved once with a recorder that follows the redirect and once with one that refuses it,
// then once more with a delegate that does not ask.
TEST_F(ConnectionTest, ADelegateThatAsksDecidesEachRedirectOnTheRunLoop) {
  auto& loop = dispatch::RunLoop::main();
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow);
    // Clears the server's request log so the /page count reflects only this iteration.
    server_->clear_requests();
    auto recorder = std::make_shared<RedirectAskingRecorder>(follow);
    auto connection = Connection::make(Request(https("/moved")), recorder);
    // Waits for "finish" rather than the first event, because a refused redirect also finishes: it
    // delivers the 302 as the final response.
    ASSERT_TRUE(loop.run_until([&] { return !recorder->events.empty() && recorder->events.back() == "finish"; },
                               std::chrono::seconds(30)));
    EXPECT_EQ(recorder->asked, std::vector<std::string>{"302 /page on the loop"});
    // Refusing delivers the 302 itself as the response, while following delivers the 200 from
    // /page.
    EXPECT_EQ(recorder->events.front(), follow ? "response 200" : "response 302");
    // The server-side count shows that a refused redirect never sends a request for /page.
    EXPECT_EQ(server_->count("/page"), follow ? 1u : 0u);
  }
  // A delegate that does not ask has every redirect followed.
  auto plain = std::make_shared<ConnectionRecorder>();
  // A plain ConnectionRecorder does not override asks_before_redirects, so this connection follows
  // /moved without asking and ends with /page's body.
  auto connection = Connection::make(Request(https("/moved")), plain);
  ASSERT_TRUE(loop.run_until([&] { return !plain->events.empty() && plain->events.back() == "finish"; },
                             std::chrono::seconds(30)));
  EXPECT_EQ(plain->body, "page body");
}

TEST_F(ConnectionTest, CancelledConnectionSendsNothingMore) {
  auto recorder = std::make_shared<ConnectionRecorder>();
  auto connection = Connection::make(Request(https("/hold")), recorder);
  // Waits until the server is actually holding the request, so cancel() reaches a connection that
  // is in flight rather than one not yet sent.
  ASSERT_TRUE(wait_until([&] { return server_->holding() == 1; }));
  connection->cancel();
  // Turns the loop for 300 ms so that any callback already queued would run. None may arrive, not
  // even a "fail" for the cancellation.
  dispatch::RunLoop::main().run_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(recorder->events.empty());
}

// Calls send_synchronous on the test thread without ever turning the main run loop, and it still
// completes.
TEST_F(ConnectionTest, SendSynchronousNeedsNoMainThreadTurn) {
  Request post(https("/report"));
  post.method = "POST";
  post.body = to_bytes("crash");
  // The second argument is the timeout. It is 30 here and 0.2 for the held request below.
  auto result = send_synchronous(post, 30);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(to_string(*result.data), "got crash");
  EXPECT_EQ(result.response->status, 200);

  // The held route gets no answer within 0.2, so the result carries a timed_out error and no data.
  auto timed_out = send_synchronous(Request(https("/hold")), 0.2);
  ASSERT_TRUE(timed_out.error);
  EXPECT_EQ(timed_out.error->code, ue::timed_out);
  EXPECT_FALSE(timed_out.data);
}

TEST_F(ConnectionTest, StreamTaskTalksPlainTcp) {
  // A tiny echo server on loopback.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port is left zero, so bind picks a free loopback port. getsockname then reads back the
  // port that was chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // The echo thread accepts one connection, echoes only what its first read returns, and closes.
  std::thread echo([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[256];
    auto n = ::read(fd, buf, sizeof buf);
    if (n > 0) (void)::write(fd, buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  // On a failed assertion: the session below is gone by then (its connection
  // closed, so a read returns), and shutting the listener down ends a wait in
  // accept.
  struct EchoEnd {
    // Guard for an early return from a failed ASSERT. Its destructor shuts the listener down so a
    // blocked accept returns, then joins the thread and closes the listener.
    std::thread& echo;
    int listener;
    ~EchoEnd() {
      // On the normal path the thread has already been joined, so the guard does nothing and the
      // listener is not closed twice.
      if (!echo.joinable()) return;
      ::shutdown(listener, SHUT_RDWR);
      echo.join();
      ::close(listener);
    }
  } echo_end{echo, listener};

  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  auto task = session->stream_task("127.0.0.1", port);
  task->resume();
  // The completion callbacks set these flags while wait_until polls them.
  std::atomic<bool> written{false}, read{false};
  std::string got;
  bool eof = false;
  task->write(to_bytes("hello"), 5, [&](std::optional<Error> e) {
    EXPECT_FALSE(e);
    written = true;
  });
  task->read(5, 100, 5, [&](Bytes d, bool at_eof, std::optional<Error> e) {
    EXPECT_FALSE(e);
    got = to_string(d);
    eof = at_eof;
    read = true;
  });
  // Waits until both the write and the read callbacks have run before checking the echoed text.
  ASSERT_TRUE(wait_until([&] { return written && read; }));
  EXPECT_EQ(got, "hello");
  // Closing both directions lets the task complete. The delegate must then report completion
  // without an error.
  task->close_read();
  task->close_write();
  ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
  EXPECT_FALSE(delegate->error);
  // The echo thread has closed its socket by this point. Joining it here leaves EchoEnd's
  // destructor with nothing to do.
  echo.join();
  ::close(listener);

  auto service = std::make_shared<RecordingDelegate>();
  auto session2 = Session::make(Configuration::ephemeral(), service);
  // A stream task created from a service name instead of a host and port. It completes with an
  // unsupported_url error.
  session2->stream_task_for_service("local.", "_http._tcp.", "printer")->resume();
  ASSERT_TRUE(wait_until([&] { return service->completed(); }));
  ASSERT_TRUE(service->error);
  EXPECT_EQ(service->error->code, ue::unsupported_url);
}

}  // namespace
}  // namespace platform::net::test
