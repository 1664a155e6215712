// Requests over loopback HTTPS to fakes the tests start, through real sessions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "http/module_functions.h"
#include "http/session_manager.h"
#include "http_support.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/notification.h"
#include "platform/os/file_manager.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"

namespace {

using namespace Duvarel;
using http_test::await;
using http_test::outcomeOf;
using testing::fakes::FakeService;
using testing::fakes::TlsAuthority;
namespace fs = std::filesystem;

// Fixture with one test authority, a fake service for files.example.org whose certificate that
// authority issues, and a device built from the two. Members are constructed in declaration order,
// so ca exists before files and device take its address; moving ca below them would hand them a
// pointer to an object not yet built.
class EndToEnd : public ::testing::Test {
 protected:
  TlsAuthority ca;
  FakeService files{"files", {"files.example.org"}, {.authority = &ca}};
  http_test::Device device{{&files}, &ca};
};

// Uses the shared manager, not a fresh one, so the cookie put into the shared session's cookie
// storage is the one the request must carry. The cookie arriving at the fake shows that the free
// makeDataRequest went through that shared session.
TEST_F(EndToEnd, SharedManagerPostsJsonWithDefaultHeadersAndStoredCookies) {
  files.on("POST", "/api/reraviror/register", FakeService::json(200, {{"ok", true}}));
  // The shared session must have cookie storage; the assert ends the test here instead of
  // dereferencing an empty pointer below.
  auto cookies = SessionManager::shared()->session()->configuration().cookie_storage;
  ASSERT_TRUE(cookies);
  platform::net::Cookie cookie;
  cookie.name = "PHPSESSID";
  cookie.value = "s1";
  cookie.domain = "files.example.org";
  cookies->set_cookie(cookie);

  // JSONEncoding::standard turns the parameters into the body {"player-id":"p1"} with a JSON
  // content type, which the recorded request checks further down.
  auto request = makeDataRequest(files.url("/api/reraviror/register"), HTTPMethod::post,
                                 Parameters{{"player-id", "p1"}}, JSONEncoding::standard, std::nullopt);
  auto outcome = await(outcomeOf(request));
  // Gtest evaluates the streamed message only when the check fails, so description() is called
  // only when an error is present.
  EXPECT_FALSE(outcome.error) << outcome.error->description();
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(*outcome.response->status, 200);
  EXPECT_EQ(foundation::to_string(*outcome.data), R"({"ok":true})");
  EXPECT_TRUE(outcome.endTime);
  EXPECT_TRUE(request->startTime());

  auto recorded = files.requests("POST", "/api/reraviror/register");
  ASSERT_EQ(recorded.size(), 1u);
  const auto& post = recorded.front();
  EXPECT_EQ(post.body, R"({"player-id":"p1"})");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.cookie("PHPSESSID"), "s1");
  // Every default header, exactly three of them, must reach the wire with its value;
  // Accept-Language is also checked against its literal value, so a change to the defaults shows
  // up here.
  const auto& defaults = SessionManager::defaultHeaders();
  ASSERT_EQ(defaults.size(), 3u);
  for (const auto& [name, value] : defaults) EXPECT_EQ(post.header(name), value) << name;
  EXPECT_EQ(post.header("Accept-Language"), "en-US;q=1.0");
  EXPECT_EQ(request->description(), "POST " + files.url("/api/reraviror/register") + " (200)");
}

// Table-driven: every case downloads the same 1000-byte body to a path under "nested", optionally
// onto an existing file holding "old", and moved says whether the body must end up there.
TEST_F(EndToEnd, DownloadMovesTheFileWithOptions) {
  files.on("GET", "/file.bin", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
    res.set_content(std::string(1000, 'a'), "application/octet-stream");
  });
  auto manager = SessionManager::init(platform::net::Configuration::ephemeral());
  struct Case {
    const char* name;
    DownloadOptions options;
    bool existing;
    bool moved;
  };
  // Replace-only can succeed because creating the existing file also creates its parent; without
  // options the move fails both onto an existing file and into a missing directory.
  const Case cases[] = {
      {"create parents and replace", {DownloadOptions::createParentDirectories, DownloadOptions::removeExistingFile}, true, true},
      {"create parents only", DownloadOptions::createParentDirectories, false, true},
      {"replace only, onto an existing file", DownloadOptions::removeExistingFile, true, true},
      {"no options, onto an existing file", DownloadOptions(), true, false},
      {"no options, missing parent", DownloadOptions(), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n++ gives each case its own scratch directory (out0, out1, …), so a file left by one case
    // never meets the next.
    auto dest = device.scratch("out" + std::to_string(n++)) / "nested" / "file.bin";
    if (c.existing) {
      fs::create_directories(dest.parent_path());
      std::ofstream(dest) << "old";
    }
    // The destination closure captures dest and the options by value, so it stays valid after the
    // loop iteration that made it ends.
    auto request = manager->makeDownloadRequest(
        files.url("/file.bin"), HTTPMethod::get, std::nullopt, JSONEncoding::standard, std::nullopt,
        [dest, options = c.options](const foundation::Url&, const platform::net::Response&) {
          return std::pair{foundation::Url::file(dest), options};
        });
    auto outcome = await(outcomeOf(request));
    // Both URLs are reported whether or not the move succeeded: the temporary file exists even
    // when the final move is refused.
    auto delegate = std::static_pointer_cast<DownloadTaskDelegate>(request->taskDelegate());
    EXPECT_EQ(delegate->destinationURL(), foundation::Url::file(dest));
    ASSERT_TRUE(delegate->temporaryURL());
    if (c.moved) {
      EXPECT_FALSE(outcome.error) << outcome.error->description();
      EXPECT_EQ(platform::testing::read_file(dest), std::string(1000, 'a'));
    } else {
      ASSERT_TRUE(outcome.error);
      // A refused move surfaces as an error bridged to NSCocoaErrorDomain, not a URL error, and an
      // existing file keeps its "old" contents.
      EXPECT_EQ(outcome.error->bridged().domain, "NSCocoaErrorDomain");
      if (c.existing) {
        EXPECT_EQ(platform::testing::read_file(dest), "old");
      }
    }
  }
}

// The fake sends 64 KiB and then stalls; the test cancels once progress reaches that point, then
// resumes from the resume data, which must produce a second GET with a Range header answered 206
// and a complete file.
TEST_F(EndToEnd, CancelledDownloadResumesWithARangeRequest) {
  const std::string body(256 * 1024, 'z');
  std::atomic<bool> released{false};
  // Both the first and the ranged answer carry the same ETag, the value a resume can match
  // against.
  files.on("GET", "/big.bin", [&](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
    res.set_header("ETag", "\"v1\"");
    if (req.has_header("Range")) {
      res.set_content(body, "application/octet-stream");  // the server applies the range
      return;
    }
    // On the first call (offset 0) the provider writes 64 KiB; on later calls it polls every 10
    // ms, at most 500 times (about 5 s), while the client stays connected and released is false,
    // then returns false so the rest of the body is never sent.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, ::testing::fakes::DataSink& sink) {
                               if (offset == 0) return sink.write(body.data(), 64 * 1024);
                               for (int i = 0; i < 500 && !released; ++i) {
                                 if (!sink.is_writable()) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               return false;
                             });
  });
  auto manager = SessionManager::init(platform::net::Configuration::ephemeral());
  auto dest = device.scratch("resumed.bin");
  auto destination = [dest](const foundation::Url&, const platform::net::Response&) {
    return std::pair{foundation::Url::file(dest), DownloadOptions::removeExistingFile};
  };
  auto request = manager->makeDownloadRequest(files.url("/big.bin"), HTTPMethod::get, std::nullopt,
                                              JSONEncoding::standard, std::nullopt, destination);
  // The promise and flag are shared pointers so the progress closure, which runs on the global
  // queue, owns them; exchange(true) lets only the first report past 64 KiB call set_value, since
  // a second call would throw.
  auto halfway = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  request->observeDownloadProgress(
      [halfway, once](std::shared_ptr<Progress> p) {
        if (p->completedUnitCount() >= 64 * 1024 && !once->exchange(true)) halfway->set_value();
      },
      platform::dispatch::Queue::global());
  // Cancelling only after 64 KiB has been reported gives the resume data a nonzero point to
  // continue from.
  ASSERT_EQ(halfway->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  int cancels = 0;
  // Counts didCancel notifications; checking the count right after cancel(), without waiting,
  // requires the notification to be posted before cancel() returns.
  auto token = foundation::NotificationCenter::default_center().add_observer(
      nullptr, Notification::Name::Task::didCancel, nullptr, nullptr, [&](const foundation::Notification&) { ++cancels; });
  request->cancel();
  EXPECT_EQ(cancels, 1);
  // Removing the observer before awaiting keeps later notifications away from the local counter.
  token.remove();
  auto outcome = await(outcomeOf(request));
  // Released only after the outcome arrived, so the stalled provider stops polling and the fake's
  // handler can return.
  released = true;
  // -999 is the code the cancelled requests in this file expect.
  EXPECT_EQ(http_test::urlErrorCode(outcome.error), -999);
  auto resume = request->resumeData();
  ASSERT_TRUE(resume);

  // The resumed request reuses the same destination closure, so removeExistingFile clears anything
  // at dest before the move.
  auto resumed = manager->makeDownloadRequestResumingWithData(*resume, destination);
  auto second = await(outcomeOf(resumed));
  EXPECT_FALSE(second.error) << second.error->description();
  ASSERT_TRUE(second.response);
  EXPECT_EQ(*second.response->status, 206);
  auto gets = files.requests("GET", "/big.bin");
  ASSERT_EQ(gets.size(), 2u);
  // rfind with position 0 is a starts-with test: the second GET's Range must begin with "bytes=".
  EXPECT_EQ(gets[1].header("Range").rfind("bytes=", 0), 0u);
  // The saved file must equal the whole body: the 64 KiB from the first attempt joined with the
  // ranged remainder.
  EXPECT_EQ(platform::testing::read_file(dest), body);
}

// The same 70000-byte payload goes up three ways (bytes, file, stream), and each recorded body
// must match it byte for byte.
TEST_F(EndToEnd, UploadsArriveByteForByte) {
  files.on("POST", "/upload", FakeService::empty(201));
  auto manager = SessionManager::init(platform::net::Configuration::ephemeral());
  foundation::Bytes payload;
  // i * 7 truncated to a byte gives a changing pattern, so dropped or reordered bytes change the
  // body.
  for (int i = 0; i < 70000; ++i) payload.push_back(static_cast<std::uint8_t>(i * 7));
  auto file = device.scratch("upload.bin");
  ASSERT_TRUE(platform::testing::write_file(file, payload)) << file;

  auto stream = foundation::InputStream::from_data(payload);
  std::vector<std::shared_ptr<UploadRequest>> requests{
      manager->makeDataUploadRequest(payload, files.url("/upload")),
      manager->makeFileUploadRequest(foundation::Url::file(file), files.url("/upload")),
      manager->makeStreamUploadRequest(stream, files.url("/upload"), HTTPMethod::post,
                                       HTTPHeaders{{"Content-Length", std::to_string(payload.size())}}),
  };
  // A second body-stream request gets the same stream.
  auto hook = requests[2]->taskDelegate()->taskNeedNewBodyStream();
  // Stream uploads install a new-body-stream hook; both calls must return the very stream given,
  // so a body that has to be sent again reads from that same stream object.
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook(*manager->session(), *requests[2]->task()), stream);
  EXPECT_EQ(hook(*manager->session(), *requests[2]->task()), stream);

  for (auto& r : requests) {
    auto outcome = await(outcomeOf(r));
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    // Upload progress must count every byte of the payload, e.g. 70000 completed units.
    EXPECT_EQ(r->uploadProgress()->completedUnitCount(), static_cast<std::int64_t>(payload.size()));
    EXPECT_TRUE(r->taskDelegate()->initialResponseTime());
  }
  auto recorded = files.requests("POST", "/upload");
  ASSERT_EQ(recorded.size(), 3u);
  // Three requests were made, so exactly three posts must be recorded, each with the payload as
  // its raw body.
  for (const auto& rec : recorded) EXPECT_EQ(rec.raw_body, foundation::to_string(payload));
}

// A one-connection TCP echo server on loopback.
class EchoServer {
 public:
  // Binds to port 0 on loopback (sin_port is zero from value-initialisation), so the kernel picks
  // a free port, which getsockname then reads back. The thread accepts one connection and writes
  // back whatever it reads until read returns 0 or an error.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // accept fails when the destructor shuts the listening socket down before any client
      // connected; the thread then simply returns.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(c, buf, static_cast<std::size_t>(n));
      ::close(c);
    });
  }
  // Shutting down and closing the listening socket unblocks a pending accept; join then waits for
  // the thread, which keeps echoing until its client closes the connection.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Writes "ping" over a stream task to the echo server, reads it back, then closes the read side
// and expects the delegate's read-closed callback.
TEST_F(EndToEnd, StreamRequestRoundTripsBytesAndReportsReadClosed) {
  EchoServer echo;
  auto manager = SessionManager::init(platform::net::Configuration::ephemeral());
  std::promise<void> readClosed;
  // The callback is installed before the request is made, so it is already in place when
  // close_read is called.
  manager->delegate()->setStreamTaskReadClosed([&](platform::net::Session&, platform::net::StreamTask&) { readClosed.set_value(); });
  auto request = manager->makeStreamRequest("127.0.0.1", echo.port());
  auto task = std::dynamic_pointer_cast<platform::net::StreamTask>(request->task());
  ASSERT_TRUE(task);
  std::promise<foundation::Bytes> echoed;
  // The read is started inside the write's completion, so it begins only after the four bytes went
  // out.
  task->write(foundation::to_bytes("ping"), 5, [&](std::optional<foundation::Error> e) {
    EXPECT_FALSE(e);
    task->read(4, 64, 5, [&](foundation::Bytes data, bool, std::optional<foundation::Error>) { echoed.set_value(data); });
  });
  auto f = echoed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(foundation::to_string(f.get()), "ping");
  // The read side is closed first and its callback awaited; the write side is closed afterwards.
  task->close_read();
  EXPECT_EQ(readClosed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  task->close_write();
}

TEST_F(EndToEnd, NetServiceStreamFailsAtResume) {
  auto manager = SessionManager::init(platform::net::Configuration::ephemeral());
  auto request = manager->makeStreamRequestWithNetService(NetService{"local.", "_echo._tcp.", "box", -1});
  ASSERT_TRUE(request->task());
  auto outcome = await(outcomeOf(request));
  // The platform has no service discovery: the task fails when resumed.
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->bridged().domain, "NSURLErrorDomain");
  EXPECT_EQ(outcome.error->localizedDescription(), "Service discovery is not available.");
}

// Retries only when the request has not been retried yet, with no delay, so a request is made
// again at most once; asked counts how often the retrier was consulted.
class RetryOnce : public RequestRetrier {
 public:
  void shouldRetry(const std::shared_ptr<SessionManager>&, const std::shared_ptr<Request>& request, const Error&,
                   RequestRetryCompletion completion) override {
    ++asked;
    completion(request->retryCount() == 0, 0.0);
  }
  std::atomic<int> asked{0};
};

TEST_F(EndToEnd, RetrierRetriesADroppedConnection) {
  std::atomic<int> hits{0};
  files.on("GET", "/flaky", [&](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
    // hits++ == 0 holds only for the first request, which loses its connection; every later one
    // gets "fine".
    if (hits++ == 0) return FakeService::drop_connection()(req, res);
    res.set_content("fine", "text/plain");
  });
  auto manager = SessionManager::init(platform::net::Configuration::ephemeral());
  auto retrier = std::make_shared<RetryOnce>();
  manager->setRetrier(retrier);
  auto request = manager->makeDataRequest(files.url("/flaky"));
  auto firstTask = request->task();
  auto outcome = await(outcomeOf(request));
  EXPECT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(foundation::to_string(*outcome.data), "fine");
  EXPECT_EQ(retrier->asked.load(), 1);
  EXPECT_EQ(request->retryCount(), 1u);
  // A retry replaces the request's task, so the task after completion differs from the first.
  EXPECT_NE(request->task(), firstTask);
}

// A keep-alive connection that dies after a POST went out and before any
// answer: the transport does not send it again, so the caller sees the lost
// connection, and only a retrier makes it again.
TEST_F(EndToEnd, APostOnAReusedConnectionThatDiesIsMadeAgainOnlyByTheRetrier) {
  std::atomic<int> hits{0};
  files.on("GET", "/warm", FakeService::json(200, {{"warm", true}}));
  files.on("POST", "/once", [&](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
    if (hits++ == 0) return FakeService::drop_connection()(req, res);
    res.set_content(R"({"ok":true})", "application/json");
  });
  // The same scenario runs without and with a retrier; hits and the recorded requests are reset
  // and a new manager is made on each pass, so counts and connections belong to that pass alone.
  for (bool withRetrier : {false, true}) {
    SCOPED_TRACE(withRetrier ? "with a retrier" : "without a retrier");
    hits = 0;
    files.clear_requests();
    auto manager = SessionManager::init(platform::net::Configuration::ephemeral());
    auto retrier = std::make_shared<RetryOnce>();
    if (withRetrier) manager->setRetrier(retrier);
    // The GET opens the keep-alive connection that the following POST reuses.
    EXPECT_FALSE(await(outcomeOf(manager->makeDataRequest(files.url("/warm")))).error);
    auto request = manager->makeDataRequest(files.url("/once"), HTTPMethod::post, Parameters{{"player-id", "p1"}},
                                            JSONEncoding::standard, std::nullopt);
    auto outcome = await(outcomeOf(request));

    const auto posts = files.requests("POST", "/once");
    ASSERT_FALSE(posts.empty());
    // Equal client ports show that the first POST went over the warmed connection.
    EXPECT_EQ(posts.front().client_port, files.requests("GET", "/warm").at(0).client_port);  // the warm connection
    if (withRetrier) {
      EXPECT_FALSE(outcome.error) << outcome.error->description();
      EXPECT_EQ(posts.size(), 2u);
      EXPECT_EQ(retrier->asked.load(), 1);
      EXPECT_EQ(request->retryCount(), 1u);
    } else {
      // -1005 is the lost-connection code the caller sees when nothing makes the POST again.
      EXPECT_EQ(http_test::urlErrorCode(outcome.error), -1005);
      EXPECT_EQ(posts.size(), 1u);
      EXPECT_EQ(request->retryCount(), 0u);
    }
  }
}

// Hands every completion to the test, which answers when it chooses.
class HeldAnswerRetrier : public RequestRetrier {
 public:
  // Never answers by itself: it stores the error and the completion under the lock and wakes any
  // waiter, leaving the test to decide when and how to answer.
  void shouldRetry(const std::shared_ptr<SessionManager>&, const std::shared_ptr<Request>&, const Error& error,
                   RequestRetryCompletion completion) override {
    std::lock_guard lk(m_);
    errors_.push_back(error);
    held_.push_back(std::move(completion));
    cv_.notify_all();
  }
  // The completion of the n-th question (from 1); empty when it was not asked within 30 s.
  RequestRetryCompletion asked(std::size_t n) {
    // The predicate also counts questions that arrived before the call; n counts from 1, so
    // asked(1) returns held_[0], a copy the caller can invoke outside the lock.
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return held_.size() >= n; })) return {};
    return held_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lk(m_);
    return held_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Error> errors_;
  std::vector<RequestRetryCompletion> held_;
};

// A JSON POST whose first attempt loses its connection; later ones are answered.
class RetryCancel : public EndToEnd {
 protected:
  // The first POST to /submit loses its connection and later ones are answered; the retrier and
  // manager are built by member initialisers before SetUp runs, so the retrier can be installed
  // here.
  void SetUp() override {
    files.on("POST", "/submit", [this](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
      if (hits_++ == 0) return FakeService::drop_connection()(req, res);
      res.set_content(R"({"ok":true})", "application/json");
    });
    manager->setRetrier(retrier);
  }
  // Releases the manager in TearDown, before the fixture's members and the fake service are
  // destroyed.
  void TearDown() override { manager.reset(); }

  std::shared_ptr<Request> post() {
    return manager->makeDataRequest(files.url("/submit"), HTTPMethod::post, Parameters{{"player-id", "p1"}},
                                    JSONEncoding::standard, std::nullopt);
  }
  // What was delivered, once the work the test released has run.
  http_test::Outcome settle(std::future<http_test::Outcome> pending) {
    // After the outcome arrives, waiting for the dispatch queues to go idle lets any work the test
    // released (a retry, a delay's end) run before the checks.
    auto outcome = await(std::move(pending));
    platform::dispatch::wait_until_idle();
    return outcome;
  }

  std::atomic<int> hits_{0};
  std::shared_ptr<HeldAnswerRetrier> retrier = std::make_shared<HeldAnswerRetrier>();
  std::shared_ptr<SessionManager> manager = SessionManager::init(platform::net::Configuration::ephemeral());
};

// Cancelled while the retrier decides: the caller gets the cancelled error at
// once, and the retrier's later "retry" makes nothing.
TEST_F(RetryCancel, WhileTheRetrierDecidesCompletesCancelledAndIsNotSentAgain) {
  auto request = post();
  auto firstTask = request->task();
  auto pending = outcomeOf(request);
  auto answer = retrier->asked(1);
  ASSERT_TRUE(answer);
  request->cancel();
  // Waiting for the outcome before answering the retrier shows the cancel completes the request
  // without waiting for the retrier's decision.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the cancel did not complete the request";
  // A "retry" answer arriving after the cancel must create nothing: one POST recorded, no retry
  // counted, the first task kept, and no request left tracked by the delegate.
  answer(true, 0);
  auto outcome = settle(std::move(pending));
  EXPECT_EQ(http_test::urlErrorCode(outcome.error), -999);
  EXPECT_EQ(outcome.error->bridged().domain, "NSURLErrorDomain");
  EXPECT_EQ(files.requests("POST", "/submit").size(), 1u);
  EXPECT_EQ(request->retryCount(), 0u);
  EXPECT_EQ(request->task(), firstTask);
  EXPECT_EQ(retrier->count(), 1u);
  EXPECT_EQ(manager->delegate()->requestCount(), 0u);
}

// Cancelled during the retry delay: completed at once, and the delay's end makes nothing.
TEST_F(RetryCancel, DuringTheRetryDelayCompletesCancelledAndIsNotSentAgain) {
  // With the manual clock installed, the retry delay does not pass until advance is called, so the
  // cancel is sure to land inside it.
  auto clock = platform::testing::ManualClock::install();
  auto request = post();
  auto pending = outcomeOf(request);
  auto answer = retrier->asked(1);
  ASSERT_TRUE(answer);
  answer(true, 1.0);  // the clock stands still: the cancel comes within the delay
  request->cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the cancel did not complete the request";
  // Two seconds pass the 1-second delay; no second POST may follow.
  clock->advance(std::chrono::seconds(2));  // the delay ends
  auto outcome = settle(std::move(pending));
  EXPECT_EQ(http_test::urlErrorCode(outcome.error), -999);
  EXPECT_EQ(files.requests("POST", "/submit").size(), 1u);
  EXPECT_EQ(request->retryCount(), 0u);
  EXPECT_EQ(retrier->count(), 1u);
  EXPECT_EQ(manager->delegate()->requestCount(), 0u);
}

// Holds its second call (the retry's) until the test releases it.
class SecondCallHeldAdapter : public RequestAdapter {
 public:
  // calls_++ == 1 holds only on the second adapt, the retry's; it signals entered and blocks for
  // up to 30 s until the test releases it.
  Expected<URLRequest> adapt(URLRequest urlRequest) override {
    if (calls_++ == 1) {
      entered.set_value();
      release.wait_for(std::chrono::seconds(30));
    }
    return urlRequest;
  }
  std::promise<void> entered;
  std::shared_future<void> release;

 private:
  std::atomic<int> calls_{0};
};

// Cancelled while the retry's task is made: that task is cancelled, never sent.
TEST_F(RetryCancel, WhileTheNewTaskIsMadeCancelsThatTask) {
  auto adapter = std::make_shared<SecondCallHeldAdapter>();
  std::promise<void> release;
  adapter->release = release.get_future().share();
  manager->setAdapter(adapter);
  auto request = post();
  auto firstTask = request->task();
  auto pending = outcomeOf(request);
  auto answer = retrier->asked(1);
  ASSERT_TRUE(answer);
  answer(true, 0);
  ASSERT_EQ(adapter->entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  request->cancel();  // finds only the finished first task
  // Releasing the adapter lets the retry's task be made; it must be cancelled and never sent, yet
  // the retry is counted and the task replaced.
  release.set_value();
  auto outcome = settle(std::move(pending));
  EXPECT_EQ(http_test::urlErrorCode(outcome.error), -999);
  EXPECT_EQ(files.requests("POST", "/submit").size(), 1u);
  EXPECT_EQ(request->retryCount(), 1u);
  EXPECT_NE(request->task(), firstTask);
  EXPECT_EQ(retrier->count(), 1u);  // the cancelled task's end is not offered
}

// A request cancelled while its first attempt runs is not offered to the retrier.
TEST_F(RetryCancel, ACancelledAttemptIsNotOfferedForRetry) {
  // The handler signals that the POST arrived and then holds the answer, so the cancel lands while
  // the first attempt is still in flight.
  auto arrived = std::make_shared<std::promise<void>>();
  auto arrival = arrived->get_future();
  std::promise<void> answerNow;
  auto answerLater = answerNow.get_future().share();
  files.on("POST", "/held", [arrived, answerLater](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
    arrived->set_value();
    answerLater.wait_for(std::chrono::seconds(30));
    res.set_content("{}", "application/json");
  });
  auto request = manager->makeDataRequest(files.url("/held"), HTTPMethod::post, Parameters{{"n", 1}},
                                          JSONEncoding::standard, std::nullopt);
  auto pending = outcomeOf(request);
  ASSERT_EQ(arrival.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  request->cancel();
  auto outcome = await(std::move(pending));
  // The fake is released only after the outcome, and the idle wait lets late callbacks run before
  // the retrier's count is read.
  answerNow.set_value();
  platform::dispatch::wait_until_idle();
  EXPECT_EQ(http_test::urlErrorCode(outcome.error), -999);
  EXPECT_EQ(retrier->count(), 0u);
  EXPECT_EQ(request->retryCount(), 0u);
  EXPECT_EQ(files.requests("POST", "/held").size(), 1u);
}

// The fake presents a self-signed certificate instead of one from the test authority.
class TrustTest : public ::testing::Test {
 protected:
  TlsAuthority ca;
  FakeService selfSigned{"self", {"self.example.org"}, {.authority = &ca, .certificate = testing::fakes::Certificate::self_signed}};
  http_test::Device device{{&selfSigned}, &ca};
};

TEST_F(TrustTest, TaskLevelTrustPolicies) {
  selfSigned.on("GET", "/", FakeService::empty(200));
  struct Case {
    const char* name;
    std::shared_ptr<ServerTrustPolicyManager> policies;
    std::int64_t code;
  };
  // Builds a policy manager holding one custom evaluation for self.example.org that accepts only
  // when verdict is true and the host matches.
  auto custom = [](bool verdict) {
    return std::make_shared<ServerTrustPolicyManager>(std::map<std::string, ServerTrustPolicy>{
        {"self.example.org", ServerTrustPolicy::customEvaluation([verdict](platform::security::Trust&, const std::string& host) {
           return verdict && host == "self.example.org";
         })}});
  };
  // Without policies the request fails with -1202; a custom refusal yields -999, the same code as
  // a cancel.
  const Case cases[] = {{"no policies", nullptr, -1202}, {"custom accepts", custom(true), 0}, {"custom refuses", custom(false), -999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own manager, delegate and policies, so one case's trust decision cannot
    // carry into the next.
    auto manager = SessionManager::init(platform::net::Configuration::ephemeral(), std::make_shared<SessionDelegate>(), c.policies);
    auto outcome = await(outcomeOf(manager->makeDataRequest(selfSigned.url("/"))));
    EXPECT_EQ(http_test::urlErrorCode(outcome.error), c.code);
  }
}

}  // namespace

namespace {

// The session-level closure accepts the server's trust while the task-level one would cancel;
// success with the task-level counter at 0 shows the session-level answer is taken and the
// task-level closure is never asked.
TEST_F(TrustTest, SessionLevelClosureIsOfferedFirst) {
  selfSigned.on("GET", "/", FakeService::empty(200));
  auto delegate = std::make_shared<SessionDelegate>();
  std::atomic<int> sessionLevel{0}, taskLevel{0};
  delegate->setSessionDidReceiveChallenge([&](platform::net::Session&, const platform::net::Challenge& c) {
    ++sessionLevel;
    return ChallengeAnswer{platform::net::AuthDisposition::use_credential, platform::net::Credential::for_trust(c.server_trust)};
  });
  delegate->setTaskDidReceiveChallenge([&](auto&, auto&, auto&) {
    ++taskLevel;
    return ChallengeAnswer{platform::net::AuthDisposition::cancel, std::nullopt};
  });
  auto manager = SessionManager::init(platform::net::Configuration::ephemeral(), delegate);
  auto outcome = await(outcomeOf(manager->makeDataRequest(selfSigned.url("/"))));
  EXPECT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(sessionLevel.load(), 1);
  EXPECT_EQ(taskLevel.load(), 0);
}

}  // namespace

namespace {

TEST(BackgroundEvents, CompletionHandlerRunsOnceOnMainAndNotAfterRelease) {
  http_test::Device device({}, nullptr);
  // The background configuration's identifier is the one later given to deliver_background_events.
  auto manager = SessionManager::init(platform::net::Configuration::background("org.example.background"));
  int calls = 0;
  bool onMain = false;
  // Unset handler: nothing happens. The delivery is seen through to the main
  // queue before a handler is set, so it cannot reach the later handler. The
  // flag is set on the session's queue: a block queued after it wakes the main
  // run loop to see it.
  std::atomic<bool> reached{false};
  auto delegate = manager->delegate();
  delegate->setSessionDidFinishEventsForBackgroundURLSession(
      [&reached, inner = delegate->sessionDidFinishEventsForBackgroundURLSession()](platform::net::Session& s) {
        inner(s);
        reached = true;
        platform::dispatch::Queue::main().async([] {});
      });
  ASSERT_TRUE(platform::net::deliver_background_events("org.example.background"));
  // Runs the main loop until the delivery is seen, then drains what it queued on main, so the
  // first delivery cannot reach the handler set next.
  ASSERT_TRUE(platform::dispatch::RunLoop::main().run_until([&] { return reached.load(); }, std::chrono::seconds(30)));
  platform::dispatch::RunLoop::main().run_pending();
  EXPECT_EQ(calls, 0);
  // Set only after the first delivery; it counts calls and records whether each ran on the main
  // thread.
  manager->setBackgroundCompletionHandler([&] {
    ++calls;
    onMain = platform::dispatch::is_main_thread();
  });
  ASSERT_TRUE(platform::net::deliver_background_events("org.example.background"));
  EXPECT_TRUE(platform::dispatch::RunLoop::main().run_until([&] { return calls == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(onMain);
  // A released manager: nothing happens, whether or not the session still reports.
  manager.reset();
  // The result is ignored, since the session may or may not still report; 200 ms of main-loop
  // running must leave the count at 1.
  platform::net::deliver_background_events("org.example.background");
  platform::dispatch::RunLoop::main().run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(calls, 1);
}

}  // namespace
