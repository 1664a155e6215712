// Small GETs over loopback keep-alive: a Session against raw libcurl (a reused
// easy handle; a multi handle with 8 easy handles), same server, same
// connection limit.
//   sequential:   each GET starts from the completion handler of the one
//                 before, as asynchronous callers chain requests.
//   caller_waits: a thread starts one GET and blocks until it completes, so
//                 each request also pays for waking that thread.
//   concurrent8:  eight GETs at once, waited for together.
//   chain_beside_blocked: a chain of GETs on the engine of a session whose
//                 completion handler blocks (ours) against the same chain on
//                 another engine (raw here: the engine nothing blocks).
//   queued_gets/N: N GETs started at once, waiting for the host's four
//                 slots (no pair: 16,000 against 1,000 shows how the queue
//                 scales; bench/run skips them).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved.h"
#include "bench/loopback_server.h"
#include "platform/net/session.h"

namespace {

using platform::net::Configuration;
using platform::net::Request;
using platform::net::Session;

constexpr int kConcurrent = 8;

// 64 bytes at /small; a thread per keep-alive connection.
class Server {
 public:
  Server()
      : server_([](httplib::Server& server) {
          bench::LoopbackServer::keepConnections(server, 8 * kConcurrent);
          server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(64, 'x'), "application/octet-stream");
          });
        }) {}
  std::string url() const { return server_.url("/small"); }

 private:
  bench::LoopbackServer server_;
};

Server& server() {
  static Server s;
  return s;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One client per side for the whole run: its keep-alive connections are
// opened once, in the first warm-up, and serve every repetition after it.
struct Clients {
  std::shared_ptr<Session> session;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::vector<CURL*> easies;

  ~Clients() {
    for (auto* e : easies) curl_easy_cleanup(e);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    if (session) session->invalidate_and_cancel();
  }
};

std::unique_ptr<Clients>& clients() {
  static std::unique_ptr<Clients> c = std::make_unique<Clients>();
  return c;
}

Session& session() {
  auto& c = *clients();
  if (!c.session) {
    auto config = Configuration::ephemeral();
    config.max_connections_per_host = kConcurrent;
    c.session = Session::make(config);
  }
  return *c.session;
}

CURL* raw_easy() {
  auto& c = *clients();
  if (!c.easy) c.easy = curl_easy_init();
  return c.easy;
}

// Runs `count` GETs through the session at once and waits for all of them.
void session_gets(Session& session, const Request& request, int count, benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int left = count;
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    session.data_task(request, [&](std::optional<platform::net::Bytes> data, auto, std::optional<platform::foundation::Error> error) {
      std::lock_guard lk(m);
      failed |= error.has_value() || !data || data->size() != 64;
      if (--left == 0) cv.notify_all();
    })->resume();
  }
  std::unique_lock lk(m);
  if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return left == 0; }) || failed) state.SkipWithError("request failed");
}

// Runs `length` GETs one after another, each started from the completion
// handler of the one before, and waits for the last.
void session_chain(Session& session, const Request& request, int length, benchmark::State& state) {
  struct Chain {
    std::mutex m;
    std::condition_variable cv;
    int left = 0;
    bool done = false;
    bool failed = false;
    std::function<void()> next;
  };
  auto chain = std::make_shared<Chain>();
  chain->left = length;
  std::weak_ptr<Chain> weak = chain;
  chain->next = [&session, request, weak] {
    session.data_task(request, [weak](std::optional<platform::net::Bytes> data, auto, std::optional<platform::foundation::Error> error) {
      auto c = weak.lock();
      if (!c) return;
      bool ok = !error && data && data->size() == 64;
      if (ok && --c->left > 0) return c->next();
      std::lock_guard lk(c->m);
      c->failed = !ok;
      c->done = true;
      c->cv.notify_all();
    })->resume();
  };
  chain->next();
  std::unique_lock lk(chain->m);
  if (!chain->cv.wait_for(lk, std::chrono::seconds(10), [&] { return chain->done; }) || chain->failed) {
    state.SkipWithError("request failed");
  }
}

constexpr int kChain = 32;

void net_get_sequential_ours(benchmark::State& state) {
  Request request(*platform::foundation::Url::parse(server().url()));
  for (auto _ : state) session_chain(session(), request, kChain, state);
}

void raw_gets(CURL* easy, const std::string& url, int count, benchmark::State& state) {
  for (int i = 0; i < count; ++i) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
  }
}

void net_get_sequential_raw(benchmark::State& state) {
  auto url = server().url();
  for (auto _ : state) raw_gets(raw_easy(), url, kChain, state);
}

void net_get_caller_waits_ours(benchmark::State& state) {
  Request request(*platform::foundation::Url::parse(server().url()));
  for (auto _ : state) session_gets(session(), request, 1, state);
}

void net_get_caller_waits_raw(benchmark::State& state) {
  auto url = server().url();
  for (auto _ : state) raw_gets(raw_easy(), url, 1, state);
}

void net_get_concurrent8_ours(benchmark::State& state) {
  Request request(*platform::foundation::Url::parse(server().url()));
  for (auto _ : state) session_gets(session(), request, kConcurrent, state);
}

void net_get_concurrent8_raw(benchmark::State& state) {
  auto& c = *clients();
  if (!c.multi) {
    c.multi = curl_multi_init();
    curl_multi_setopt(c.multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kConcurrent));
    auto url = server().url();
    for (int i = 0; i < kConcurrent; ++i) {
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      c.easies.push_back(e);
    }
  }
  for (auto _ : state) {
    for (auto* e : c.easies) curl_multi_add_handle(c.multi, e);
    int running = 0;
    do {
      curl_multi_perform(c.multi, &running);
      if (running) curl_multi_poll(c.multi, nullptr, 0, 10, nullptr);
    } while (running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(c.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) state.SkipWithError("request failed");
    }
    for (auto* e : c.easies) curl_multi_remove_handle(c.multi, e);
  }
}

// A session whose one completion handler blocks until the run ends, and two
// sessions made after it: one on its engine (sessions made while no
// transfer runs are given the engines in turn, four of them) and one on the
// next engine.
struct Blocked {
  std::shared_ptr<Session> blocker, same_engine, other_engine;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  bool entered = false;
};

// Made by the first benchmark that needs it (null until then).
Blocked*& blocked_made() {
  static Blocked* b = nullptr;
  return b;
}

Blocked& blocked() {
  static Blocked* b = blocked_made() = [] {
    auto* made = new Blocked;
    auto config = Configuration::ephemeral();
    config.max_connections_per_host = kConcurrent;
    made->blocker = Session::make(config);
    made->other_engine = Session::make(config);
    for (int i = 0; i < 2; ++i) Session::make(config);
    made->same_engine = Session::make(config);
    Request request(*platform::foundation::Url::parse(server().url()));
    made->blocker
        ->data_task(request,
                    [made](auto, auto, auto) {
                      std::unique_lock lk(made->m);
                      made->entered = true;
                      made->cv.notify_all();
                      made->cv.wait(lk, [made] { return made->released; });
                    })
        ->resume();
    std::unique_lock lk(made->m);
    made->cv.wait(lk, [made] { return made->entered; });
    return made;
  }();
  return *b;
}

// Lets the blocked handler return and invalidates the sessions, so their
// keep-alive connections close: the server's threads wait on each open one
// (for up to its keep-alive timeout) before the process can end.
void release_blocked() {
  auto* b = blocked_made();
  if (!b) return;
  {
    std::lock_guard lk(b->m);
    b->released = true;
    b->cv.notify_all();
  }
  for (auto* s : {&b->blocker, &b->same_engine, &b->other_engine}) (*s)->invalidate_and_cancel();
}

void net_chain_beside_blocked_ours(benchmark::State& state) {
  Request request(*platform::foundation::Url::parse(server().url()));
  auto& session = *blocked().same_engine;
  for (auto _ : state) session_chain(session, request, kChain, state);
}

void net_chain_beside_blocked_raw(benchmark::State& state) {
  Request request(*platform::foundation::Url::parse(server().url()));
  auto& session = *blocked().other_engine;
  for (auto _ : state) session_chain(session, request, kChain, state);
}

std::shared_ptr<Session>& queued_session() {
  static std::shared_ptr<Session> s;
  return s;
}

// `state.range(0)` GETs at once on a session with the default four slots.
void net_queued_gets(benchmark::State& state) {
  auto& queued = queued_session();
  if (!queued) queued = Session::make(Configuration::ephemeral());
  Request request(*platform::foundation::Url::parse(server().url()));
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int left = count;
    for (int i = 0; i < count; ++i) {
      queued
          ->data_task(request,
                      [&](auto, auto, auto) {
                        std::lock_guard lk(m);
                        if (--left == 0) cv.notify_all();
                      })
          ->resume();
    }
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(600), [&] { return left == 0; })) state.SkipWithError("requests hung");
  }
}

}  // namespace

// Connections are opened during the warm-up (the server's short listen
// backlog can delay a burst of connects by a SYN retry), so the timed part
// is keep-alive traffic only. Loopback timings drift with the host's load:
// each side runs three times, interleaved with the other, and reports the
// median.
constexpr double kWarmUp = 0.5;
constexpr double kMinTime = 1.0;
constexpr int kRepetitions = 3;

void add(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->UseRealTime()
      ->MinWarmUpTime(kWarmUp)
      ->MinTime(kMinTime)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true);
}

int main(int argc, char** argv) {
  add("net_get_sequential/ours", net_get_sequential_ours);
  add("net_get_sequential/raw", net_get_sequential_raw);
  add("net_get_caller_waits/ours", net_get_caller_waits_ours);
  add("net_get_caller_waits/raw", net_get_caller_waits_raw);
  add("net_get_concurrent8/ours", net_get_concurrent8_ours);
  add("net_get_concurrent8/raw", net_get_concurrent8_raw);
  add("net_chain_beside_blocked/ours", net_chain_beside_blocked_ours);
  add("net_chain_beside_blocked/raw", net_chain_beside_blocked_raw);
  for (int count : {1000, 16000}) {
    benchmark::RegisterBenchmark("net_queued_gets", net_queued_gets)
        ->Arg(count)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
  }
  if (bench::run_interleaved(argc, argv) != 0) return 1;
  release_blocked();
  if (auto& queued = queued_session()) queued->invalidate_and_cancel();
  clients().reset();
  // Sessions end on their delegate queues; let them finish before static destruction.
  platform::net::reset_for_testing();
  return 0;
}
