// The engine under stalled transfers: hung, dripping and suspended transfers
// across sessions hold no thread, so a request of another session to another
// server runs at once, and a task queued behind a full host slot ends at once
// when cancelled. A burst's connections all stay open for the next one. A
// busy session's transfers on other engines keep its host limit, end at once
// when cancelled and close with it. The engine's shutdown completes every
// task it still holds. A new session keeps off an engine with transfers
// running while another has none.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "fixture.h"
#include "platform/net/engine.h"
#include "platform/net/session_internal.h"
#include "raw_server.h"

namespace platform::net::test {
namespace {

namespace ue = foundation::url_error;

struct EngineOutcome {
  std::optional<Bytes> data;
  std::optional<Error> error;
};

class EngineTest : public NetTest {
 protected:
  std::future<EngineOutcome> start(const std::shared_ptr<Session>& session, const std::string& text,
                                   std::shared_ptr<Task>* task = nullptr) {
    auto done = std::make_shared<std::promise<EngineOutcome>>();
    auto f = done->get_future();
    auto t = session->data_task(
        Request(url(text)), [done](std::optional<Bytes> d, std::shared_ptr<const Response>, std::optional<Error> e) {
          done->set_value({std::move(d), std::move(e)});
        });
    t->resume();
    if (task) *task = t;
    return f;
  }
  static bool ended(std::future<EngineOutcome>& f, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return f.wait_for(limit) == std::future_status::ready;
  }
};

TEST_F(EngineTest, StalledTransfersDelayNoRequestOfAnotherSession) {
  auto& other = add_server(kOtherHost, [](TestServer& s, TestServer&) {
    s.Get("/short", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
      res.set_content("short", "text/plain");
    });
  });
  boot();
  // Never answers.
  RawServer hung([](int, RawServer& server) { server.stopping_within(60000); });
  // A header line that never ends, a byte every 20 ms.
  RawServer drip([](int fd, RawServer& server) {
    if (!RawServer::send(fd, "HTTP/1.1 200 OK\r\nX-Drip: ")) return;
    while (!server.stopping_within(20) && RawServer::send(fd, "x")) {
    }
  });
  // A head and the first bytes of a long body, then nothing.
  RawServer partial([](int fd, RawServer& server) {
    if (RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789"))
      server.stopping_within(60000);
  });

  // 16 transfers over 4 sessions, 4 each (the host limit), one kind per
  // session and a mix in the last.
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(Session::make(Configuration::ephemeral()));
  std::vector<std::future<EngineOutcome>> stalled;
  std::vector<std::shared_ptr<Task>> suspended;
  auto stall = [&](int session, const RawServer& server, bool suspend) {
    std::shared_ptr<Task> task;
    stalled.push_back(start(sessions[session], server.url("/stall"), &task));
    if (!suspend) return;
    // Suspended once its body has begun.
    ASSERT_TRUE(wait_until([&] { return task->bytes_received() > 0; }));
    task->suspend();
    suspended.push_back(task);
  };
  for (int i = 0; i < 4; ++i) stall(0, hung, false);
  for (int i = 0; i < 4; ++i) stall(1, drip, false);
  for (int i = 0; i < 4; ++i) stall(2, partial, true);
  for (int i = 0; i < 2; ++i) stall(3, hung, false);
  for (int i = 0; i < 2; ++i) stall(3, drip, false);
  ASSERT_TRUE(wait_until([&] { return hung.requests() == 6 && drip.requests() == 6 && partial.requests() == 4; }));

  // Another session, another server: it runs now, not once they end.
  auto session = Session::make(Configuration::ephemeral());
  const auto began = std::chrono::steady_clock::now();
  auto short_get = start(session, "https://" + std::string(kOtherHost) + "/short");
  ASSERT_TRUE(ended(short_get));
  RecordProperty(
      "short_get_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()));
  auto out = short_get.get();
  ASSERT_FALSE(out.error) << out.error->description();
  EXPECT_EQ(to_string(*out.data), "short");
  EXPECT_EQ(other.count("/short"), 1u);
  for (auto& f : stalled) EXPECT_FALSE(ended(f, std::chrono::seconds(0)));

  // A task queued behind the first session's four: cancelled, it ends at
  // once with -999 and never reaches the server.
  std::shared_ptr<Task> queued;
  auto behind = start(sessions[0], hung.url("/queued"), &queued);
  queued->cancel();
  ASSERT_TRUE(ended(behind));
  out = behind.get();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, ue::cancelled);
  EXPECT_EQ(hung.requests(), 6);
  for (auto& f : stalled) EXPECT_FALSE(ended(f, std::chrono::seconds(0)));

  // Resumed, a suspended transfer reads on; cancelled, each of the others ends with -999.
  for (auto& s : sessions) s->invalidate_and_cancel();
  for (auto& f : stalled) {
    ASSERT_TRUE(ended(f));
    auto o = f.get();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ue::cancelled);
  }
}

TEST_F(EngineTest, ANewSessionIsGivenAnEngineWithNoTransfersRunning) {
  boot();
  RawServer hung([](int, RawServer& server) { server.stopping_within(60000); });
  auto busy = Session::make(Configuration::ephemeral());
  std::vector<std::future<EngineOutcome>> running;
  for (int i = 0; i < 2; ++i) running.push_back(start(busy, hung.url("/stall")));
  ASSERT_TRUE(wait_until([&] { return hung.requests() == 2; }));
  const detail::Engine* held = &detail::Engine::of(*busy->core());

  // Four sessions made now: the three idle engines in turn, then an idle one
  // again where the turn comes to the busy engine (in turn alone, the fourth
  // would have joined it).
  std::vector<std::shared_ptr<Session>> made;
  std::vector<const detail::Engine*> engines;
  for (int i = 0; i < 4; ++i) {
    made.push_back(Session::make(Configuration::ephemeral()));
    engines.push_back(&detail::Engine::of(*made.back()->core()));
  }
  for (const detail::Engine* e : engines) EXPECT_NE(e, held);
  EXPECT_NE(engines[0], engines[1]);
  EXPECT_NE(engines[1], engines[2]);
  EXPECT_NE(engines[0], engines[2]);

  busy->invalidate_and_cancel();
  for (auto& f : running) {
    ASSERT_TRUE(ended(f));
    auto out = f.get();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, ue::cancelled);
  }
}

TEST_F(EngineTest, ABurstsConnectionsStayOpenForTheNextBurst) {
  boot();
  constexpr int kBurst = 16;
  // The first burst opens kBurst connections (its requests wait until all
  // have arrived). Every transfer is answered once the one before it has
  // completed, so the transfers of a burst end one by one and the last ends
  // alone.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, completed = 0;
  RawServer server([&](int fd, RawServer& s) {
    do {
      std::unique_lock lk(m);
      const int turn = arrived++;
      cv.notify_all();
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrived >= kBurst && completed >= turn; })) return;
      lk.unlock();
      if (!RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    } while (s.read_request(fd));
  });
  auto config = Configuration::ephemeral();
  config.max_connections_per_host = kBurst;
  auto session = Session::make(config);
  auto burst = [&] {
    std::vector<std::future<EngineOutcome>> gets;
    for (int i = 0; i < kBurst; ++i) {
      auto done = std::make_shared<std::promise<EngineOutcome>>();
      gets.push_back(done->get_future());
      session
          ->data_task(Request(url(server.url("/get"))),
                      [&, done](std::optional<Bytes> d, std::shared_ptr<const Response>, std::optional<Error> e) {
                        {
                          std::lock_guard lk(m);
                          ++completed;
                          cv.notify_all();
                        }
                        done->set_value({std::move(d), std::move(e)});  // last: the test may end now
                      })
          ->resume();
    }
    for (auto& f : gets) {
      ASSERT_TRUE(ended(f));
      auto out = f.get();
      ASSERT_FALSE(out.error) << out.error->description();
      EXPECT_EQ(to_string(*out.data), "ok");
    }
  };
  burst();
  ASSERT_EQ(server.connections(), kBurst);
  // Each burst's connections were kept, not only as many as the transfers
  // still running when its last ended: the later bursts open none.
  for (int i = 0; i < 4; ++i) burst();
  EXPECT_EQ(server.requests(), 5 * kBurst);
  EXPECT_EQ(server.connections(), kBurst);
  session->invalidate_and_cancel();
}

// A session allowed more connections to a host than one engine's lane takes
// runs the transfers past those slots on the next engines: its host limit
// still holds across them, a transfer there that is cancelled ends at once
// and gives its slot to a waiting task, and once the session is invalidated
// none of its connections stays open.
TEST_F(EngineTest, ABusySessionsTransfersOnOtherEnginesKeepItsLimitAndEndWithIt) {
  boot();
  constexpr int kSlots = 12;  // three engines' lanes
  constexpr int kTasks = kSlots + 2;
  std::mutex m;
  std::condition_variable cv;
  int holding = 0, most = 0, open = 0;
  bool released = false;
  RawServer server([&](int fd, RawServer& s) {
    {
      std::lock_guard lk(m);
      ++open;
    }
    do {
      std::unique_lock lk(m);
      most = std::max(most, ++holding);
      cv.notify_all();
      // Held until released, or until the client closes the connection.
      while (!released) {
        lk.unlock();
        pollfd p{fd, POLLIN, 0};
        const bool closed = ::poll(&p, 1, 10) == 1;
        lk.lock();
        if (closed) break;
      }
      --holding;
      if (!released) break;
      lk.unlock();
      if (!RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) break;
    } while (s.read_request(fd));
    std::lock_guard lk(m);
    --open;
    cv.notify_all();
  });
  auto config = Configuration::ephemeral();
  config.max_connections_per_host = kSlots;
  auto session = Session::make(config);
  std::vector<std::shared_ptr<Task>> tasks(kTasks);
  std::vector<std::future<EngineOutcome>> outcomes;
  for (int i = 0; i < kTasks; ++i) outcomes.push_back(start(session, server.url("/held"), &tasks[i]));
  auto wait_for = [&](auto done) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(30), done);
  };
  ASSERT_TRUE(wait_for([&] { return holding == kSlots; }));
  // The server sees a cancelled transfer's connection close only some time
  // after the client closed it, so its count of held requests can pass the
  // limit for a moment once the freed slot is taken again: the limit is read
  // before the cancel, and after it by the requests that arrived.
  {
    std::lock_guard lk(m);
    EXPECT_EQ(most, kSlots);
  }
  // The last slot's transfer runs on the third engine; cancelled, it ends at
  // once and a waiting task takes its slot.
  tasks[kSlots - 1]->cancel();
  ASSERT_TRUE(ended(outcomes[kSlots - 1]));
  auto cancelled = outcomes[kSlots - 1].get();
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->code, ue::cancelled);
  ASSERT_TRUE(wait_for([&] { return holding == kSlots && server.requests() == kSlots + 1; }));
  {
    std::lock_guard lk(m);
    released = true;
  }
  for (int i = 0; i < kTasks; ++i) {
    if (i == kSlots - 1) continue;
    ASSERT_TRUE(ended(outcomes[i])) << "task " << i;
    auto out = outcomes[i].get();
    ASSERT_FALSE(out.error) << "task " << i << ": " << out.error->description();
    EXPECT_EQ(to_string(*out.data), "ok");
  }
  // One connection per slot, and one more for the task after the cancelled one.
  EXPECT_EQ(server.connections(), kSlots + 1);
  EXPECT_TRUE(wait_for([&] { return open <= kSlots; })) << open << " connections open";
  session->finish_tasks_and_invalidate();
  EXPECT_TRUE(wait_for([&] { return open == 0; })) << open << " connections open";
}

TEST_F(EngineTest, ACancelledTaskEndsAtOnceWhereverItWaitsInTheQueue) {
  boot();
  RawServer hung([](int, RawServer& server) { server.stopping_within(60000); });
  auto config = Configuration::ephemeral();
  config.max_connections_per_host = 1;
  auto session = Session::make(config);
  // One transfer holds the host's only slot; two wait behind it, and the
  // second of them is cancelled.
  std::shared_ptr<Task> running, first, second;
  auto held = start(session, hung.url("/held"), &running);
  ASSERT_TRUE(wait_until([&] { return hung.requests() == 1; }));
  auto waits = start(session, hung.url("/first"), &first);
  auto cancelled = start(session, hung.url("/second"), &second);
  second->cancel();
  ASSERT_TRUE(ended(cancelled));
  auto out = cancelled.get();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, ue::cancelled);
  EXPECT_FALSE(ended(waits, std::chrono::seconds(0)));
  EXPECT_EQ(hung.requests(), 1);
  session->invalidate_and_cancel();
  EXPECT_TRUE(ended(held));
  EXPECT_TRUE(ended(waits));
}

TEST_F(EngineTest, ShutdownCompletesEveryTaskItHoldsOnceAsCancelled) {
  boot();
  RawServer hung([](int, RawServer& server) { server.stopping_within(60000); });
  auto config = Configuration::ephemeral();
  config.max_connections_per_host = 1;
  auto session = Session::make(config);
  // One transfer running (its server never answers), one queued behind it
  // for the host's only slot, one resumed and suspended while queued.
  struct Counted {
    std::atomic<int> calls{0};
    std::optional<Error> error;
  };
  std::array<Counted, 3> counted;
  std::vector<std::shared_ptr<Task>> tasks;
  for (auto& c : counted) {
    tasks.push_back(
        session->data_task(Request(url(hung.url("/held"))),
                           [&c](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error> e) {
                             c.error = std::move(e);
                             c.calls.fetch_add(1);
                           }));
  }
  for (auto& t : tasks) t->resume();
  tasks[2]->suspend();
  ASSERT_TRUE(wait_until([&] { return hung.requests() == 1; }));

  for (auto* engine : detail::Engine::all()) engine->shutdown();

  // A later task's completion comes after any the shutdown posted (one
  // delegate queue): by then each of the three ran exactly once.
  auto marker = std::make_shared<std::promise<void>>();
  auto after = marker->get_future();
  auto last = session->data_task(
      Request(url(hung.url("/after"))),
      [marker](std::optional<Bytes>, std::shared_ptr<const Response>, std::optional<Error>) { marker->set_value(); });
  last->cancel();
  ASSERT_EQ(after.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (std::size_t i = 0; i < counted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(counted[i].calls.load(), 1);
    ASSERT_TRUE(counted[i].error);
    EXPECT_EQ(counted[i].error->code, ue::cancelled);
    EXPECT_EQ(tasks[i]->state(), TaskState::completed);
  }
  EXPECT_EQ(hung.requests(), 1);
}

}  // namespace
}  // namespace platform::net::test
