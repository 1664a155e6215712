// Reachability: flags from the live network state, callbacks on the scheduled
// run loop, nothing after unscheduling, and the posted current state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/net/reachability.h"
#include "platform/os/system.h"
#include "tests/platform/net/cookie_fixture.h"

namespace platform::net::test {
namespace {

namespace rf = reach_flags;
using os::NetworkState;

// Builds a reachability target from IPv4 text. Only the family and address are filled, so the port
// stays zero. The EXPECT reports malformed text but does not stop the test, which then goes on
// with the zeroed address 0.0.0.0.
std::shared_ptr<Reachability> for_ipv4(const char* text) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, text, &in.sin_addr), 1);
  return Reachability::for_address(reinterpret_cast<const sockaddr&>(in));
}

// IPv6 counterpart of for_ipv4. Port, flow info and scope id stay zero. The sockaddr_in6 is handed
// over through a sockaddr reference, so for_address has to tell the layout apart by the family
// field alone.
std::shared_ptr<Reachability> for_ipv6(const char* text) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1);
  return Reachability::for_address(reinterpret_cast<const sockaddr&>(in6));
}

// Gives the reachability tests the device fixture. Most tests call boot() first;
// NoAnswerBeforeBootOrForUnknownTargets deliberately does not.
class ReachabilityTest : public DeviceTest {};

// Table test: for each network state it reads flags() synchronously on remote, link-local and
// loopback targets. It checks that a newly set state is visible at once, without running any loop.
TEST_F(ReachabilityTest, FlagsFollowTheLiveNetworkState) {
  boot();
  struct Case {
    const char* what;
    NetworkState state;
    std::uint32_t any;    // 0.0.0.0 and a host name
    std::uint32_t local;  // link-local address
  };
  const std::uint32_t link = rf::is_local_address | rf::is_direct;
  // A default NetworkState counts as reachable Wi-Fi. "off, wwan interface" shows that is_wwan is
  // not reported without reachability. "off, connection required" shows that connection_required
  // is still reported when nothing is reachable.
  const std::vector<Case> cases = {
      {"wifi", {}, rf::reachable, rf::reachable | link},
      {"wwan", {.wwan = true}, rf::reachable | rf::is_wwan, rf::reachable | link},
      {"off", {.reachable = false}, 0, 0},
      {"off, wwan interface", {.reachable = false, .wwan = true}, 0, 0},
      {"vpn on demand",
       {.connection_required = true, .on_demand = true, .intervention_required = true},
       rf::reachable | rf::connection_required | rf::connection_on_demand | rf::intervention_required,
       rf::reachable | rf::connection_required | rf::connection_on_demand | rf::intervention_required | link},
      {"off, connection required", {.reachable = false, .connection_required = true}, rf::connection_required,
       rf::connection_required},
  };
  // The unspecified address, a host name and a global IPv6 address are all expected to share the
  // same `any` flags in every row.
  auto zero = for_ipv4("0.0.0.0");
  auto host = Reachability::for_host("intranet.example.org");
  auto v6 = for_ipv6("2001:db8::1");
  auto link_local = for_ipv4("169.254.10.1");
  auto loopback = for_ipv4("127.0.0.1");
  auto loopback6 = for_ipv6("::1");
  // Mixed case, yet expected to behave like loopback, so the name is matched regardless of case.
  auto localhost = Reachability::for_host("LocalHost");
  // Stops before any null target would be dereferenced in the loop.
  ASSERT_TRUE(zero && host && v6 && link_local && loopback && loopback6 && localhost);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    os::set_network_state(tc.state);
    EXPECT_EQ(zero->flags(), tc.any);
    EXPECT_EQ(host->flags(), tc.any);
    EXPECT_EQ(v6->flags(), tc.any);
    EXPECT_EQ(link_local->flags(), tc.local);
    // The loopback interface is there whatever the network does.
    for (const auto& r : {loopback, loopback6, localhost}) {
      // The same three loopback bits are expected under every state, including the rows with
      // reachable = false.
      EXPECT_EQ(r->flags(), rf::reachable | rf::is_local_address | rf::is_direct);
    }
  }
}

// Runs without boot(). for_address still returns a target, but flags() is nullopt, which is kept
// apart from 0 (unreachable). A non-IP family and an empty host name are refused at creation with
// nullptr.
TEST_F(ReachabilityTest, NoAnswerBeforeBootOrForUnknownTargets) {
  EXPECT_EQ(for_ipv4("0.0.0.0")->flags(), std::nullopt);
  sockaddr unix_like{};
  unix_like.sa_family = AF_UNIX;
  EXPECT_EQ(Reachability::for_address(unix_like), nullptr);
  EXPECT_EQ(Reachability::for_host(""), nullptr);
}

TEST_F(ReachabilityTest, ChangesReachTheCallbackOnTheScheduledRunLoop) {
  boot();
  auto& loop = dispatch::RunLoop::main();
  auto r = Reachability::for_host("intranet.example.org");
  std::vector<std::uint32_t> seen;
  std::vector<std::thread::id> threads;
  // The callback only records. Both vectors are touched solely on the thread that runs the loop.
  ASSERT_TRUE(r->set_callback([&](std::uint32_t f) {
    seen.push_back(f);
    threads.push_back(std::this_thread::get_id());
  }));
  ASSERT_TRUE(r->schedule(loop));

  // Changed from another thread; delivered only when the loop runs.
  std::thread([] { os::set_network_state({.reachable = false}); }).join();
  // The thread was joined, so the change is complete, yet nothing has arrived: delivery is queued
  // for the loop rather than run on the thread that changed the state.
  EXPECT_TRUE(seen.empty());
  loop.run_pending();
  EXPECT_EQ(seen, std::vector<std::uint32_t>{0});

  // Two changes before one run_pending arrive as two callbacks, in order. They are not merged into
  // the last state.
  os::set_network_state({.wwan = true});
  os::set_network_state({.reachable = true, .wwan = true, .connection_required = true});
  loop.run_pending();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, rf::reachable | rf::is_wwan,
                                              rf::reachable | rf::is_wwan | rf::connection_required}));
  // Each callback ran on this thread, the one calling run_pending.
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());

  // A change that leaves this target's flags as they were is not reported.
  seen.clear();
  // Loopback flags never vary with the network state, so this callback is expected never to fire.
  // Meanwhile the host target moves from reachable | is_wwan | connection_required to 0, which
  // gives seen == {0}.
  auto loopback = for_ipv4("127.0.0.1");
  int loopback_calls = 0;
  loopback->set_callback([&](std::uint32_t) { ++loopback_calls; });
  loopback->schedule(loop);
  os::set_network_state({.reachable = false});
  loop.run_pending();
  EXPECT_EQ(loopback_calls, 0);
  EXPECT_EQ(seen, std::vector<std::uint32_t>{0});
}

TEST_F(ReachabilityTest, NothingIsDeliveredAfterUnscheduleOrDestruction) {
  boot();
  auto& loop = dispatch::RunLoop::main();
  int calls = 0;
  auto r = Reachability::for_host("intranet.example.org");
  r->set_callback([&](std::uint32_t) { ++calls; });
  // Unscheduling a target that is not scheduled reports false.
  EXPECT_FALSE(r->unschedule(loop));
  ASSERT_TRUE(r->schedule(loop));

  // Posted before unschedule, run after it: dropped.
  os::set_network_state({.reachable = false});
  // The change was already posted for r; once unscheduled, the queued delivery is dropped, and the
  // later change at the next step is not posted at all.
  EXPECT_TRUE(r->unschedule(loop));
  loop.run_pending();
  os::set_network_state({.wwan = true});
  loop.run_pending();
  EXPECT_EQ(calls, 0);

  // Scheduled again, then destroyed with a delivery pending.
  ASSERT_TRUE(r->schedule(loop));
  os::set_network_state({.reachable = false});
  // Drops the last reference while a delivery is still queued. The run that follows is expected to
  // call nothing.
  r.reset();
  loop.run_pending();
  EXPECT_EQ(calls, 0);

  // Not scheduled at all: nothing.
  auto idle = Reachability::for_host("intranet.example.org");
  idle->set_callback([&](std::uint32_t) { ++calls; });
  // Off to the default reachable Wi-Fi is a real change of flags, yet a target that was never
  // scheduled receives nothing.
  os::set_network_state({});
  loop.run_pending();
  EXPECT_EQ(calls, 0);
}

TEST_F(ReachabilityTest, ReportCurrentPostsTheFlagsOnceOnTheNextTurn) {
  boot();
  auto& loop = dispatch::RunLoop::main();
  // Set before scheduling so that the report has a known value, reachable | is_wwan.
  os::set_network_state({.wwan = true});
  auto r = Reachability::for_host("intranet.example.org");
  std::vector<std::uint32_t> seen;
  r->set_callback([&](std::uint32_t f) { seen.push_back(f); });

  ASSERT_TRUE(r->schedule(loop, {.report_current = true}));
  EXPECT_TRUE(seen.empty());  // posted, not called from schedule
  loop.run_pending();
  EXPECT_EQ(seen, std::vector<std::uint32_t>{rf::reachable | rf::is_wwan});
  // A second turn adds nothing: the report is one-shot.
  loop.run_pending();
  EXPECT_EQ(seen.size(), 1u);  // once

  // A change made before the report's turn is delivered after it, in order.
  auto second = Reachability::for_host("analytics.example.net");
  std::vector<std::uint32_t> second_seen;
  second->set_callback([&](std::uint32_t f) { second_seen.push_back(f); });
  ASSERT_TRUE(second->schedule(loop, {.report_current = true}));
  // The change comes after scheduling but before the report's turn. One run delivers the report
  // first with the flags from scheduling time (reachable | is_wwan), then the change (0). So the
  // report does not re-read the state at its turn.
  os::set_network_state({.reachable = false});
  loop.run_pending();
  EXPECT_EQ(second_seen, (std::vector<std::uint32_t>{rf::reachable | rf::is_wwan, 0}));

  // The default stays changes-only.
  auto plain = Reachability::for_host("intranet.example.org");
  int plain_calls = 0;
  plain->set_callback([&](std::uint32_t) { ++plain_calls; });
  // Without report_current, and with no change in state, a turn delivers nothing.
  ASSERT_TRUE(plain->schedule(loop));
  loop.run_pending();
  EXPECT_EQ(plain_calls, 0);
}

TEST_F(ReachabilityTest, ReportCurrentIsDroppedByAnUnscheduleBeforeItsTurn) {
  boot();
  auto& loop = dispatch::RunLoop::main();
  auto r = Reachability::for_host("intranet.example.org");
  int calls = 0;
  r->set_callback([&](std::uint32_t) { ++calls; });
  ASSERT_TRUE(r->schedule(loop, {.report_current = true}));
  // Unscheduling before the loop turns drops the pending report.
  EXPECT_TRUE(r->unschedule(loop));
  loop.run_pending();
  EXPECT_EQ(calls, 0);

  // Scheduled again at once: only the new scheduling's report arrives.
  ASSERT_TRUE(r->schedule(loop, {.report_current = true}));
  EXPECT_TRUE(r->unschedule(loop));
  // Two reports are now queued from two schedulings. Only the one from the current scheduling
  // runs, giving calls == 1.
  ASSERT_TRUE(r->schedule(loop, {.report_current = true}));
  loop.run_pending();
  EXPECT_EQ(calls, 1);
}

TEST_F(ReachabilityTest, CallbackRunsOnTheThreadOfAnotherScheduledLoop) {
  boot();
  auto r = for_ipv4("0.0.0.0");
  ASSERT_TRUE(r);
  std::mutex m;
  std::vector<std::uint32_t> seen;
  std::thread::id callback_thread;
  std::atomic<bool> scheduled{false};
  std::thread worker([&] {
    // The worker's own loop. Both set_callback and schedule run on the worker thread.
    auto& loop = dispatch::RunLoop::current();
    r->set_callback([&](std::uint32_t f) {
      std::lock_guard lk(m);
      seen.push_back(f);
      callback_thread = std::this_thread::get_id();
    });
    r->schedule(loop);
    // Published only after schedule, so the main thread changes state only once the target is
    // scheduled and the change cannot slip past it.
    scheduled = true;
    // Runs the worker's loop until the callback has recorded something or 30 s pass. The predicate
    // reads seen under the same mutex as the callback.
    loop.run_until(
        [&] {
          std::lock_guard lk(m);
          return !seen.empty();
        },
        std::chrono::seconds(30));
    // Unscheduled on the worker thread before its loop goes out of use.
    r->unschedule(loop);
  });
  while (!scheduled) std::this_thread::yield();
  os::set_network_state({.wwan = true});
  // Read before join, because a joined std::thread reports a default id.
  const auto worker_id = worker.get_id();
  worker.join();
  std::lock_guard lk(m);
  EXPECT_EQ(seen, std::vector<std::uint32_t>{rf::reachable | rf::is_wwan});
  EXPECT_EQ(callback_thread, worker_id);
}

}  // namespace
}  // namespace platform::net::test
