// Idle and total time-outs measured on a ManualClock: any received byte,
// a part of a header line included, restarts the idle clock, and a wait for a
// delegate's answer ends at whichever time-out comes first.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>

#include "fixture.h"
#include "platform/testing/manual_clock.h"

namespace platform::net::test {
namespace {

namespace ue = foundation::url_error;
using platform::testing::ManualClock;

// A plain HTTP server on loopback for one connection, driven by the test: it
// sends exactly what it is told, when it is told, and returns from send() only
// once the client (in this process) has read every byte off its socket, so the
// client has woken for them and looks at its clock after each one.
class DripServer {
 public:
  DripServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(addr.sin_port);
  }
  ~DripServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  DripServer(const DripServer&) = delete;
  DripServer& operator=(const DripServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Accepts the client's connection and reads its request head.
  bool accept_request() {
    if (!readable(listen_)) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    return read_request();
  }
  // Reads the next request head on the accepted connection (kept alive).
  bool read_request() {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readable(conn_)) return false;
      auto n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Wait for the acknowledgement, then for the client to read: events,
    // bounded only to catch a hang.
    if (!wait_until([&] {
          int unacked = 0;
          return ::ioctl(conn_, SIOCOUTQ, &unacked) == 0 && unacked == 0;
        }))
      return false;
    const int client = client_socket();
    return client >= 0 && wait_until([&] {
             int unread = 0;
             return ::ioctl(client, SIOCINQ, &unread) != 0 || unread == 0;  // read, or closed
           });
  }

 private:
  // The client's end of the accepted connection: the socket of this process
  // whose local address is the connection's peer and whose peer is its local.
  int client_socket() const {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(conn_, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(conn_, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      return -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == conn_ || fd == listen_ || fd == ::dirfd(dir)) continue;
      sockaddr_storage a{}, b{};
      socklen_t la = sizeof a, lb = sizeof b;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) == 0 &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) == 0 && la == pl && lb == ll &&
          std::memcmp(&a, &peer, la) == 0 && std::memcmp(&b, &local, lb) == 0) {
        found = fd;
        break;
      }
    }
    ::closedir(dir);
    return found;
  }

  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
  }
  int listen_ = -1, conn_ = -1, port_ = 0;
};

struct TimeoutOutcome {
  std::optional<Bytes> data;
  std::optional<Error> error;
};

class TimeoutsTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    server_ = &add_server(kHost, [](TestServer& s, TestServer&) {
      s.Get("/moved", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        res.status = 302;
        res.set_header("Location", "/there");
      });
    });
    boot();
    clock_ = ManualClock::install();
    set_timeouts_on_dispatch_clock_for_testing(true);
  }

  // Starts the request on a session with `delegate`; the future holds what its completion handler got.
  std::future<TimeoutOutcome> start(const std::shared_ptr<Session>& session, Request request) {
    auto done = std::make_shared<std::promise<TimeoutOutcome>>();
    auto f = done->get_future();
    session->data_task(std::move(request), [done](std::optional<Bytes> d, std::shared_ptr<const Response>, std::optional<Error> e) {
      done->set_value({std::move(d), std::move(e)});
    })->resume();
    return f;
  }
  static TimeoutOutcome outcome(std::future<TimeoutOutcome>& f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not end";
      return {};
    }
    return f.get();
  }

  TestServer* server_ = nullptr;
  std::shared_ptr<ManualClock> clock_;
};

// Bytes 1.5 s apart under a 2 s idle time-out: the request lives on, whether
// the bytes are of the body or of one header line, on a new connection or on
// one kept alive from an earlier request, also when the session's last request
// went to another server over another connection still open; then 2.5 s of
// silence ends it.
TEST_F(TimeoutsTest, EveryReceivedByteRestartsTheIdleClock) {
  struct Case {
    const char* name;
    bool reused;         // an earlier request of the session opened the connection
    bool other_between;  // and a request to another server came after it
    const char* before;  // sent at once
    const char* drip;    // one byte at a time, 1.5 s apart
    const char* after;   // sent after the drip
    const char* body;
  };
  const Case cases[] = {
      {"body", false, false, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "abcd", "", "abcd"},
      {"header line", false, false, "HTTP/1.1 200 OK\r\nX-Slow: ", "abcd", "\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"header line, reused connection", true, false, "HTTP/1.1 200 OK\r\nX-Slow: ", "abcd",
       "\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"header line, reused connection, another server in between", true, true, "HTTP/1.1 200 OK\r\nX-Slow: ", "abcd",
       "\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DripServer drip, other;
    auto session = Session::make(Configuration::ephemeral());
    Request request(url(drip.url("/drip")));
    request.timeout = 2;
    auto answered = [&](DripServer& server, const Request& r) {
      auto first = start(session, r);
      ASSERT_TRUE(server.accept_request());
      ASSERT_TRUE(server.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"));
      auto out = outcome(first);
      ASSERT_FALSE(out.error) << out.error->description();
    };
    if (c.reused) answered(drip, request);
    if (c.other_between) answered(other, Request(url(other.url("/other"))));
    if (HasFatalFailure()) return;
    auto pending = start(session, request);
    ASSERT_TRUE(c.reused ? drip.read_request() : drip.accept_request());
    // A send fails once the client has given up and closed the connection.
    bool delivered = drip.send(c.before);
    for (const char* p = c.drip; delivered && *p; ++p) {
      clock_->advance(std::chrono::milliseconds(1500));
      delivered = drip.send(std::string_view(p, 1));
    }
    if (delivered) {
      clock_->advance(std::chrono::milliseconds(1500));
      delivered = drip.send(c.after);
    }
    auto out = outcome(pending);
    session->invalidate_and_cancel();
    EXPECT_TRUE(delivered);
    if (out.error) {
      ADD_FAILURE() << out.error->description();
      continue;
    }
    ASSERT_TRUE(out.data);
    EXPECT_EQ(to_string(*out.data), c.body);
  }

  // Silence past the idle time-out ends the request.
  DripServer drip;
  auto session = Session::make(Configuration::ephemeral());
  Request request(url(drip.url("/drip")));
  request.timeout = 2;
  auto pending = start(session, request);
  ASSERT_TRUE(drip.accept_request());
  clock_->advance(std::chrono::milliseconds(2500));
  auto out = outcome(pending);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, ue::timed_out);
  session->invalidate_and_cancel();
}

// A delegate that never answers a redirect: the wait ends at the earlier of
// the idle and the total time-out.
TEST_F(TimeoutsTest, AWaitForARedirectAnswerEndsAtTheEarlierTimeout) {
  struct Case {
    double idle, resource, advance;
  };
  const Case cases[] = {{8, 2, 2.5}, {2, 8, 2.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE("idle " + std::to_string(c.idle) + ", total " + std::to_string(c.resource));
    auto delegate = std::make_shared<RecordingDelegate>();
    std::mutex m;
    std::vector<std::function<void(std::optional<Request>)>> unanswered;
    delegate->on_redirect = [&](const Response&, Request, std::function<void(std::optional<Request>)> h) {
      std::lock_guard lk(m);
      unanswered.push_back(std::move(h));
    };
    auto config = Configuration::ephemeral();
    config.timeout_for_resource = c.resource;
    auto session = Session::make(config, delegate);
    Request request(https("/moved"));
    request.timeout = c.idle;
    auto pending = start(session, request);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(m);
      return !unanswered.empty();
    }));
    clock_->advance(dispatch::Duration(c.advance));
    auto out = outcome(pending);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, ue::timed_out);
    EXPECT_EQ(server_->count("/there"), 0u);
    session->invalidate_and_cancel();
    std::lock_guard lk(m);
    for (auto& h : unanswered) h(std::nullopt);  // late: ignored
    delegate->on_redirect = nullptr;
  }
}

}  // namespace
}  // namespace platform::net::test
