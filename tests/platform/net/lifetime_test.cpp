// What a transfer keeps and for how long: a task resumed after its session
// was let go still completes; an invalidated session closes its kept
// connections; a large answer is held once for a completion handler and not
// at all when streamed to a delegate (measured in a child process); exit()
// while TLS transfers run, or while the completion handler of a session the
// caller let go runs, ends the process cleanly (child processes).
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "fixture.h"
#include "raw_server.h"

namespace platform::net::test {
namespace {

namespace ue = foundation::url_error;

// This test binary, run again with one disabled test selected and `env` set:
// its exit status and everything it printed.
struct ChildRun {
  int status = -1;
  std::string output;
};
ChildRun run_child(const std::string& test, const std::string& env) {
  char self[4096] = {};
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  const std::string command = env + " '" + std::string(self, static_cast<std::size_t>(n)) +
                              "' --gtest_also_run_disabled_tests --gtest_filter=" + test + " 2>&1";
  ChildRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  while (auto got = std::fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, got);
  run.status = ::pclose(pipe);
  return run;
}

std::int64_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Answers every request on the connection with "ok".
void answer_ok(int fd, RawServer& server) {
  do {
    if (!RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
  } while (server.read_request(fd));
}

// Counts a streamed body's bytes without keeping them (every callback
// implemented, will-cache too, as the default delegate declares).
class CountingDelegate : public SessionDelegate {
 public:
  void did_receive_data(Session&, DataTask&, const Bytes& d) override {
    received.fetch_add(static_cast<std::int64_t>(d.size()));
  }
  void did_complete(Session&, Task&, std::optional<Error>) override {
    if (on_complete) on_complete();
  }
  std::atomic<std::int64_t> received{0};
  std::function<void()> on_complete;
};

class LifetimeTest : public NetTest {
 protected:
  // The parent's side of a child that calls exit(): a TLS server for kHost
  // whose /small answers 64 bytes, and a run of the child test `child` given
  // the server's port and the test CA in `<env>_PORT` and `<env>_ANCHORS`.
  // The child must end by exit(0) with no sanitizer's report.
  ChildRun run_exit_child(const std::string& child, const std::string& env) {
    server_ = &add_server(kHost, [](TestServer& s, TestServer&) {
      s.Get("/small", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
        res.set_content(std::string(64, 'x'), "text/plain");
      });
    });
    boot();
    const std::string host_port = hosts_[std::string(kHost) + ":443"];
    const std::string port = host_port.substr(host_port.rfind(':') + 1);
    auto run = run_child(child, env + "_PORT=" + port + " " + env + "_ANCHORS='" + (device_ / "ca.pem").string() + "'");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
    return run;
  }
  // The child's side: boots with kHost at the parent's server. False when
  // the test runs as no such child.
  bool boot_exit_child(const std::string& env) {
    const char* port = ::getenv((env + "_PORT").c_str());
    const char* anchors = ::getenv((env + "_ANCHORS").c_str());
    if (!port || !anchors) return false;
    boot([&](os::DeviceProfile& profile) {
      profile.hosts[std::string(kHost) + ":443"] = std::string("127.0.0.1:") + port;
      profile.trust_anchors = {anchors};
    });
    return true;
  }
  TestServer* server_ = nullptr;  // run_exit_child's
};

TEST_F(LifetimeTest, TaskResumedAfterItsSessionWasLetGoCompletesOnce) {
  boot();
  RawServer server(answer_ok);
  for (const bool with_handler : {true, false}) {
    SCOPED_TRACE(with_handler ? "completion handler" : "delegate");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = Session::make(Configuration::ephemeral(), delegate);
    std::atomic<int> handled{0};
    std::shared_ptr<DataTask> task;
    if (with_handler) {
      task =
          session->data_task(Request(url(server.url("/late"))),
                             [&](std::optional<Bytes> data, std::shared_ptr<const Response>, std::optional<Error> e) {
                               EXPECT_FALSE(e);
                               EXPECT_EQ(data ? to_string(*data) : "", "ok");
                               handled.fetch_add(1);
                             });
    } else {
      task = session->data_task(Request(url(server.url("/late"))));
    }
    session.reset();  // the caller keeps only the task
    task->resume();
    if (with_handler) {
      ASSERT_TRUE(wait_until([&] { return handled.load() == 1; }));
    } else {
      ASSERT_TRUE(wait_until([&] { return delegate->completed(); }));
      const auto events = delegate->log_copy();
      EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 1);
    }
    ASSERT_TRUE(wait_until([] { return tasks_in_flight() == 0; }));
    EXPECT_EQ(task->state(), TaskState::completed);
    EXPECT_EQ(handled.load(), with_handler ? 1 : 0);
  }
}

TEST_F(LifetimeTest, InvalidatedSessionsCloseTheirKeptConnections) {
  boot();
  std::atomic<int> closed{0};
  RawServer server([&](int fd, RawServer& s) {
    answer_ok(fd, s);
    closed.fetch_add(1);  // the client closed it (or the test ends)
  });
  constexpr int kSessions = 200;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<DataTask>> tasks;
  std::atomic<int> done{0};
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(Session::make(Configuration::ephemeral()));
    tasks.push_back(sessions.back()->data_task(
        Request(url(server.url("/kept"))),
        [&](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error>) { done.fetch_add(1); }));
    tasks.back()->resume();
  }
  ASSERT_TRUE(wait_until([&] { return done.load() == kSessions; }));
  EXPECT_EQ(server.connections(), kSessions);
  // Their objects live on; once invalidated they keep no connection open.
  for (auto& s : sessions) s->finish_tasks_and_invalidate();
  EXPECT_TRUE(wait_until([&] { return kSessions - closed.load() <= 8; })) << kSessions - closed.load() << " open";
}

// The peak memory of one 100 MB answer, over the process's resident memory
// before it (a child process: the peak of this one is not reset by a test).
constexpr std::int64_t kLargeAnswer = 100 << 20;

TEST_F(LifetimeTest, DISABLED_LargeAnswerChild) {
  // Runs only as the child of the test below (a run of disabled tests
  // without it skips it).
  const char* mode = ::getenv("NET_LARGE_ANSWER");
  if (!mode) GTEST_SKIP() << "the child of LargeAnswerIsHeldOnceForAHandlerAndNotAtAllWhenStreamed";
  boot();
  RawServer server([](int fd, RawServer&) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeAnswer) + "\r\n\r\n";
    if (!RawServer::send(fd, head)) return;
    const std::string chunk(64 << 10, 'x');
    for (std::int64_t sent = 0; sent < kLargeAnswer; sent += static_cast<std::int64_t>(chunk.size())) {
      if (!RawServer::send(fd, chunk)) return;
    }
  });
  auto delegate = std::make_shared<CountingDelegate>();
  auto session = Session::make(Configuration::ephemeral(), delegate);
  std::promise<std::int64_t> received;
  auto got = received.get_future();
  std::shared_ptr<DataTask> task;
  if (std::string(mode) == "handler") {
    task = session->data_task(Request(url(server.url("/large"))),
                              [&](std::optional<Bytes> data, std::shared_ptr<const Response>, std::optional<Error>) {
                                received.set_value(data ? static_cast<std::int64_t>(data->size()) : -1);
                              });
  } else {
    delegate->on_complete = [&] { received.set_value(delegate->received.load()); };
    task = session->data_task(Request(url(server.url("/large"))));
  }
  // The peak from here on.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const auto before = status_kb("VmRSS");
  task->resume();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto bytes = got.get();
  const auto peak = status_kb("VmHWM");
  std::printf("received=%lld peak_kb=%lld\n", static_cast<long long>(bytes), static_cast<long long>(peak - before));
  std::fflush(stdout);
}

TEST_F(LifetimeTest, LargeAnswerIsHeldOnceForAHandlerAndNotAtAllWhenStreamed) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory would be measured";
  struct Case {
    const char* mode;
    double most;  // of the answer's size
  };
  for (const Case& c : {Case{"handler", 1.3}, Case{"stream", 0.2}}) {
    SCOPED_TRACE(c.mode);
    auto run = run_child("LifetimeTest.DISABLED_LargeAnswerChild", std::string("NET_LARGE_ANSWER=") + c.mode);
    ASSERT_EQ(run.status, 0) << run.output;
    long long received = -1, peak_kb = -1;
    const auto at = run.output.find("received=");
    ASSERT_NE(at, std::string::npos) << run.output;
    ASSERT_EQ(std::sscanf(run.output.c_str() + at, "received=%lld peak_kb=%lld", &received, &peak_kb), 2);
    EXPECT_EQ(received, kLargeAnswer);
    RecordProperty(std::string(c.mode) + "_peak_kb", static_cast<int>(peak_kb));
    EXPECT_LT(static_cast<double>(peak_kb) * 1024, c.most * static_cast<double>(kLargeAnswer)) << peak_kb << " kB";
  }
}

// Chains of GETs over TLS on four sessions, new connections meanwhile, and
// exit() in the middle of them.
TEST_F(LifetimeTest, DISABLED_ExitChild) {
  if (!boot_exit_child("NET_EXIT")) GTEST_SKIP() << "the child of ExitDuringTlsTransfersEndsCleanly";
  std::atomic<int> completed{0};
  struct Chain {
    std::shared_ptr<Session> session;
    std::function<void()> next;
  };
  std::vector<std::shared_ptr<Chain>> chains;
  for (int i = 0; i < 8; ++i) {
    auto chain = std::make_shared<Chain>();
    chain->session = Session::make(Configuration::ephemeral());
    Chain* raw = chain.get();
    chain->next = [raw, &completed] {
      raw->session
          ->data_task(Request(https("/small")),
                      [raw, &completed](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error>) {
                        completed.fetch_add(1);
                        raw->next();
                      })
          ->resume();
    };
    chain->next();
    chains.push_back(chain);
  }
  ASSERT_TRUE(wait_until([&] { return completed.load() >= 16; }));
  // New sessions: handshakes under way at the exit.
  for (int i = 0; i < 8; ++i) {
    auto session = Session::make(Configuration::ephemeral());
    session->data_task(Request(https("/small")))->resume();
    chains.push_back(std::make_shared<Chain>(Chain{session, {}}));
  }
  std::exit(0);
}

TEST_F(LifetimeTest, ExitDuringTlsTransfersEndsCleanly) {
  run_exit_child("LifetimeTest.DISABLED_ExitChild", "NET_EXIT");
  EXPECT_GT(server_->count("/small"), 0u);
}

// The child below: its completion handler is held while the process exits,
// and let go by an exit handler that runs once the TLS library has been torn
// down. Left for the process's end: threads use it while exit() runs.
struct HeldHandler {
  std::mutex m;
  std::condition_variable cv;
  bool running = false;        // the handler runs
  bool go = false;             // the handler may return
  bool gone = false;           // the session's delegate was destroyed (the session with it)
  bool tls_torn_down = false;  // the TLS library's clean-up ran
  void set(bool HeldHandler::*flag) {
    {
      std::lock_guard lk(m);
      this->*flag = true;
    }
    cv.notify_all();
  }
  bool wait(bool HeldHandler::*flag) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return this->*flag; });
  }
};
HeldHandler& held_handler() {
  static auto* held = new HeldHandler;
  return *held;
}

// Declines every delegate call; says when it goes (with its session).
class WitnessDelegate : public SessionDelegate {
 public:
  bool implements(Callback) const override { return false; }
  ~WitnessDelegate() override { held_handler().set(&HeldHandler::gone); }
};

// The TLS library's memory calls, counted from the exit hook on (its
// clean-up has run then): a call is TLS code run on a torn-down library.
std::atomic<bool> counting_tls_calls{false};
std::atomic<int> tls_calls_after_cleanup{0};
void count_tls_call() {
  if (counting_tls_calls.load()) tls_calls_after_cleanup.fetch_add(1);
}
void* tls_malloc(std::size_t n, const char*, int) {
  count_tls_call();
  return std::malloc(n);
}
void* tls_realloc(void* p, std::size_t n, const char*, int) {
  count_tls_call();
  return std::realloc(p, n);
}
void tls_free(void* p, const char*, int) {
  count_tls_call();
  std::free(p);
}

void release_held_handler() {
  auto& held = held_handler();
  bool torn_down;
  {
    std::lock_guard lk(held.m);
    torn_down = held.tls_torn_down;
  }
  counting_tls_calls.store(true);
  held.set(&HeldHandler::go);
  const bool gone = held.wait(&HeldHandler::gone);
  const std::string line =
      std::string(gone ? "session let go" : "session still held") +
      (torn_down ? " after the TLS library's clean-up; " : " before the TLS library's clean-up; ") +
      std::to_string(tls_calls_after_cleanup.load()) + " TLS calls after it\n";
  (void)!::write(1, line.data(), line.size());
}

// Set up before any library's constructor runs: the TLS library's (which
// registers its clean-up at exit) comes after, so this hook runs after that
// clean-up, and the library's memory calls go through the counters.
bool held_exit_hook = false;
void set_up_held_exit_hook(int, char**, char** env) {
  for (char** e = env; e && *e; ++e) {
    if (std::strncmp(*e, "NET_HELD_PORT=", 14) != 0) continue;
    held_exit_hook =
        CRYPTO_set_mem_functions(&tls_malloc, &tls_realloc, &tls_free) == 1 && std::atexit(&release_held_handler) == 0;
  }
}
using Preinit = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] const Preinit held_exit_hook_init = &set_up_held_exit_hook;

TEST_F(LifetimeTest, DISABLED_ExitInReleasedSessionsHandlerChild) {
  if (!boot_exit_child("NET_HELD")) GTEST_SKIP() << "the child of ExitWhileAReleasedSessionsHandlerRunsEndsCleanly";
  ASSERT_TRUE(held_exit_hook);
  OPENSSL_atexit([] { held_handler().set(&HeldHandler::tls_torn_down); });
  std::atomic<bool> answered{false};
  {
    auto session = Session::make(Configuration::ephemeral(), std::make_shared<WitnessDelegate>());
    session
        ->data_task(Request(https("/small")),
                    [&answered](std::optional<Bytes> data, std::shared_ptr<const Response>, std::optional<Error> e) {
                      answered.store(!e && data && data->size() == 64);
                      held_handler().set(&HeldHandler::running);
                      held_handler().wait(&HeldHandler::go);
                    })
        ->resume();
  }  // the caller lets go of the session and its task
  ASSERT_TRUE(held_handler().wait(&HeldHandler::running));
  std::printf("answered %s\n", answered.load() ? "ok" : "with an error");
  std::fflush(stdout);
  std::exit(0);
}

TEST_F(LifetimeTest, ExitWhileAReleasedSessionsHandlerRunsEndsCleanly) {
  const auto run = run_exit_child("LifetimeTest.DISABLED_ExitInReleasedSessionsHandlerChild", "NET_HELD");
  EXPECT_NE(run.output.find("answered ok"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("session let go after the TLS library's clean-up; 0 TLS calls after it"), std::string::npos)
      << run.output;
  EXPECT_EQ(server_->count("/small"), 1u);
}

}  // namespace
}  // namespace platform::net::test
