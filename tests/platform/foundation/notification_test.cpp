// The notification centre (order, filters, tokens, queued and main-queue
// observers, removal during and across deliveries, concurrency) and the
// notification queue (coalescing, idle and asap posts, posts from other
// threads).
#include "platform/foundation/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/operation.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/exception.h"
#include "platform/testing/foundation_reset.h"
#include "platform/testing/reset.h"

namespace {

using platform::dispatch::OperationQueue;
using platform::dispatch::RunLoop;
using platform::foundation::coalesce_none;
using platform::foundation::coalesce_on_name;
using platform::foundation::coalesce_on_sender;
using platform::foundation::Dict;
using platform::foundation::Exception;
using platform::foundation::Notification;
using platform::foundation::NotificationCenter;
using platform::foundation::NotificationQueue;
using platform::foundation::ObjectRef;
using platform::foundation::ObserverToken;
using platform::foundation::PostingStyle;
using platform::foundation::Value;

// Thread-safe record of what observers saw.
class Log {
 public:
  // Observers on queue threads and poster threads call add while the test thread reads, so every
  // access takes the mutex.
  void add(std::string s) {
    std::lock_guard l(m_);
    items_.push_back(std::move(s));
  }
  void clear() {
    std::lock_guard l(m_);
    items_.clear();
  }
  // Returns a copy made under the lock, so callers compare it without holding the lock.
  std::vector<std::string> items() const {
    std::lock_guard l(m_);
    return items_;
  }

 private:
  // mutable so that the const items() can lock it.
  mutable std::mutex m_;
  std::vector<std::string> items_;
};

class NotificationCenterTest : public ::testing::Test {
 protected:
  // The centre is the process-wide default one; the reset in TearDown drops every registration, so
  // observers capturing this fixture's log are not called after it is gone.
  void TearDown() override { platform::testing::reset(); }
  NotificationCenter& center = NotificationCenter::default_center();
  Log log;
  // Only the addresses of these are used, as owner and sender identities; their values are never
  // read.
  int owner_a = 0, owner_b = 0;
  int sender_x = 0, sender_y = 0;

  // Registers an observer called on the posting thread (no queue) that logs "tag:name"; the
  // returned token may be dropped without removing the observer.
  ObserverToken record(const void* owner, std::string name, const void* object, std::string tag) {
    return center.add_observer(owner, std::move(name), object, nullptr,
                               [this, tag](const Notification& n) { log.add(tag + ":" + n.name); });
  }
};

TEST_F(NotificationCenterTest, ObserversRunInRegistrationOrderOnThePostingThread) {
  // Written without a lock: every call is expected on the posting thread, which the loop after the
  // post checks.
  std::vector<std::thread::id> threads;
  for (std::string tag : {"1", "2", "3", "4"}) {
    // Name-specific and all-name observers interleaved: order is registration, not specificity.
    std::string name = (tag == "2") ? "" : "N";
    center.add_observer(&owner_a, name, nullptr, nullptr, [this, tag, &threads](const Notification&) {
      log.add(tag);
      threads.push_back(std::this_thread::get_id());
    });
  }
  center.post(Notification("N", &sender_x, Dict{{"k", Value(1)}}));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"1", "2", "3", "4"}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(NotificationCenterTest, ObserverReceivesNameSenderAndUserInfo) {
  Notification seen;
  // A null owner and a null sender filter: this observer takes "N" from any sender.
  center.add_observer(nullptr, "N", nullptr, nullptr, [&](const Notification& n) { seen = n; });
  auto sender = std::make_shared<std::string>("token");
  center.post(Notification("N", ObjectRef(sender), Dict{{"k", Value("v")}}));
  EXPECT_EQ(seen.name, "N");
  EXPECT_EQ(seen.sender(), sender.get());
  EXPECT_EQ(seen.user_info, (Dict{{"k", Value("v")}}));
  // The observer's copy keeps the sender alive.
  EXPECT_EQ(*std::static_pointer_cast<const std::string>(seen.object), "token");
}

TEST_F(NotificationCenterTest, ATypedObjectIsReadOnlyAsItsOwnType) {
  Notification seen;
  center.add_observer(nullptr, "N", nullptr, nullptr, [&](const Notification& n) { seen = n; });
  center.post(Notification("N", std::make_shared<const Value>(Value("v"))));
  // object_as<T> gives a pointer only when the object was posted as a shared_ptr to T, const or
  // not.
  ASSERT_NE(seen.object_as<Value>(), nullptr);
  EXPECT_EQ(*seen.object_as<Value>(), Value("v"));
  EXPECT_EQ(seen.object_as<std::string>(), nullptr);

  center.post(Notification("N", std::make_shared<std::string>("text")));
  EXPECT_EQ(seen.object_as<Value>(), nullptr);
  ASSERT_NE(seen.object_as<std::string>(), nullptr);
  EXPECT_EQ(*seen.object_as<std::string>(), "text");

  // Untyped references, raw senders and no object are never read as a type.
  center.post(Notification("N", ObjectRef(std::make_shared<Value>(Value("v")))));
  EXPECT_EQ(seen.object_as<Value>(), nullptr);
  int sender = 0;
  center.post(Notification("N", static_cast<const void*>(&sender)));
  EXPECT_EQ(seen.object_as<int>(), nullptr);
  center.post(Notification("N", std::shared_ptr<const Value>()));
  EXPECT_EQ(seen.object_as<Value>(), nullptr);
}

TEST_F(NotificationCenterTest, FiltersOnNameAndSender) {
  // An empty name matches every name and a null sender matches every sender; matching observers
  // run in registration order, whatever their filters.
  record(&owner_a, "A", nullptr, "a-any");
  record(&owner_a, "A", &sender_x, "a-x");
  record(&owner_a, "", &sender_x, "all-x");
  record(&owner_a, "", nullptr, "all-any");

  struct Case {
    std::string name;
    const void* sender;
    std::vector<std::string> expected;
  };
  // E.g. "A" from sender_y reaches a-any and all-any only, since a-x and all-x want sender_x.
  const std::vector<Case> cases = {
      {"A", nullptr, {"a-any:A", "all-any:A"}},
      {"A", &sender_x, {"a-any:A", "a-x:A", "all-x:A", "all-any:A"}},
      {"A", &sender_y, {"a-any:A", "all-any:A"}},
      {"B", &sender_x, {"all-x:B", "all-any:B"}},
      {"B", nullptr, {"all-any:B"}},
      {"a", nullptr, {"all-any:a"}},   // names are case-sensitive
  };
  for (const auto& c : cases) {
    log.clear();
    center.post(Notification(c.name, c.sender));
    EXPECT_EQ(log.items(), c.expected) << c.name << " from " << c.sender;
  }
}

TEST_F(NotificationCenterTest, HasObserversFollowsRegistrationsOfThatNameOrOfEveryName) {
  EXPECT_FALSE(center.has_observers("A"));
  // has_observers ignores the sender filter and looks only at the name, exact case.
  auto named = record(&owner_a, "A", &sender_x, "a-x");   // a sender filter still counts
  EXPECT_TRUE(center.has_observers("A"));
  EXPECT_FALSE(center.has_observers("B"));
  EXPECT_FALSE(center.has_observers("a"));
  auto every = record(&owner_a, "", nullptr, "all");
  EXPECT_TRUE(center.has_observers("B"));
  // Removing the every-name observer through its token flips "B" back; remove_all then takes the
  // "A" one.
  every.remove();
  EXPECT_FALSE(center.has_observers("B"));
  center.remove_all(&owner_a);
  EXPECT_FALSE(center.has_observers("A"));
}

TEST_F(NotificationCenterTest, SenderIsComparedByAddressWhetherOwnedOrNot) {
  auto owned = std::make_shared<int>(5);
  record(nullptr, "N", owned.get(), "obs");
  // The sender filter compares addresses: the owned pointer and the raw pointer to the same int
  // both match, while a separate int holding the same value does not.
  center.post(Notification("N", ObjectRef(owned)));
  center.post(Notification("N", static_cast<const void*>(owned.get())));
  center.post(Notification("N", ObjectRef(std::make_shared<int>(5))));   // equal value, other object
  EXPECT_EQ(log.items(), (std::vector<std::string>{"obs:N", "obs:N"}));
}

TEST_F(NotificationCenterTest, RemoveThroughTokenOrCentreStopsDelivery) {
  auto t1 = record(&owner_a, "N", nullptr, "1");
  auto t2 = record(&owner_a, "N", nullptr, "2");
  auto t3 = record(&owner_a, "N", nullptr, "3");
  // A token is true while it refers to a registration; center.remove clears it.
  EXPECT_TRUE(t1);
  center.remove(t1);
  EXPECT_FALSE(t1);
  // Removing through a cleared token does nothing and does not throw.
  center.remove(t1);    // again: nothing
  t3.remove();
  center.post(Notification("N"));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"2:N"}));
}

TEST_F(NotificationCenterTest, TokenMovesAndItsDestructionKeepsTheObserver) {
  {
    // Destroying a token leaves its observer registered: "dropped" keeps being called.
    auto dropped = record(&owner_a, "N", nullptr, "dropped");
  }
  auto first = record(&owner_a, "N", nullptr, "moved");
  ObserverToken second(std::move(first));
  // A moved-from token is false and refers to nothing.
  EXPECT_FALSE(first);
  first.remove();       // moved-from: removes nothing
  center.post(Notification("N"));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"dropped:N", "moved:N"}));

  second.remove();
  center.post(Notification("N"));
  // Only the moved-to token removed its observer; the dropped one still runs.
  EXPECT_EQ(log.items(), (std::vector<std::string>{"dropped:N", "moved:N", "dropped:N"}));
}

TEST_F(NotificationCenterTest, RemoveAllRemovesOnlyThatOwnersRegistrations) {
  record(&owner_a, "N", nullptr, "a1");
  record(&owner_b, "N", nullptr, "b");
  record(&owner_a, "", nullptr, "a2");
  record(nullptr, "N", nullptr, "anon");
  // Both owner_a registrations go, the every-name one included.
  center.remove_all(&owner_a);
  center.remove_all(nullptr);    // removes nothing, not the anonymous ones
  center.post(Notification("N"));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"b:N", "anon:N"}));
}

TEST_F(NotificationCenterTest, QueuedObserverRunsOnItsQueueAndPostDoesNotWait) {
  OperationQueue queue("observers");
  // One concurrent operation, and suspended so no queued call can run until the test resumes the
  // queue.
  queue.set_max_concurrent(1);
  queue.set_suspended(true);
  std::atomic<int> calls{0};
  std::thread::id ran_on;
  Notification seen;
  center.add_observer(nullptr, "N", nullptr, &queue, [&](const Notification& n) {
    ran_on = std::this_thread::get_id();
    seen = n;
    ++calls;
  });
  // A direct observer next to the queued one, to show that post runs it and returns without
  // waiting.
  record(nullptr, "N", nullptr, "sync");

  // The queue is suspended: a post that waited for the queued observer would never return.
  center.post(Notification("N", &sender_x, Dict{{"k", Value(7)}}));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(log.items(), (std::vector<std::string>{"sync:N"}));

  queue.set_suspended(false);
  // Resuming lets the queued call run; waiting for the queue makes its writes visible to the
  // asserts below.
  queue.wait_until_all_finished();
  EXPECT_EQ(calls.load(), 1);
  // The queued call ran on a queue thread, and got the notification's name, sender and user_info.
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(seen.name, "N");
  EXPECT_EQ(seen.sender(), &sender_x);
  EXPECT_EQ(seen.user_info, (Dict{{"k", Value(7)}}));
}

TEST_F(NotificationCenterTest, ObserverRemovedBeforeItsQueuedBlockRunsIsNotCalled) {
  OperationQueue queue("observers");
  queue.set_suspended(true);
  std::atomic<int> calls{0};
  auto token = center.add_observer(nullptr, "N", nullptr, &queue, [&](const Notification&) { ++calls; });
  center.post(Notification("N"));
  // The call was already queued by the post, yet removal before it runs means it is never made.
  center.remove(token);
  queue.set_suspended(false);
  queue.wait_until_all_finished();
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(NotificationCenterTest, MainQueueObserverRunsOnTheNextMainRunLoopTurn) {
  std::atomic<int> calls{0};
  // On the main queue the call is scheduled, not made during post, even though the test runs on
  // the main thread.
  center.add_observer(nullptr, "N", nullptr, &OperationQueue::main(), [&](const Notification&) { ++calls; });
  center.post(Notification("N"));
  EXPECT_EQ(calls.load(), 0);
  // Turns the main run loop until the call has happened; the hour is only an upper bound.
  RunLoop::main().run_until([&] { return calls.load() == 1; }, std::chrono::hours(1));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(NotificationCenterTest, ObserverMayPostAddAndRemoveDuringDelivery) {
  ObserverToken later;
  ObserverToken added;
  bool added_once = false;
  // On each post this observer posts "inner", adds "added" on the first post only, and removes
  // "later".
  center.add_observer(nullptr, "outer", nullptr, nullptr, [&](const Notification&) {
    log.add("first");
    center.post(Notification("inner"));                       // nested post runs to completion here
    if (!added_once) {
      added_once = true;
      added = record(nullptr, "outer", nullptr, "added");     // first called by the next post
    }
    center.remove(later);                                     // not called in this post any more
  });
  record(nullptr, "inner", nullptr, "inner-observer");
  later = record(nullptr, "outer", nullptr, "later");

  center.post(Notification("outer"));
  // In the first post "later" is removed before its turn and "added" is not called; in the second,
  // removing the cleared "later" token does nothing.
  EXPECT_EQ(log.items(), (std::vector<std::string>{"first", "inner-observer:inner"}));

  center.post(Notification("outer"));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"first", "inner-observer:inner", "first",
                                                   "inner-observer:inner", "added:outer"}));
}

TEST_F(NotificationCenterTest, ObserverMayRemoveItself) {
  ObserverToken self;
  // self is assigned after add_observer returns and read through the reference at call time, so
  // the first call removes its own registration.
  self = center.add_observer(nullptr, "N", nullptr, nullptr, [&](const Notification&) {
    log.add("once");
    center.remove(self);
  });
  record(nullptr, "N", nullptr, "other");
  center.post(Notification("N"));
  center.post(Notification("N"));
  // The first post calls both observers, the second only "other".
  EXPECT_EQ(log.items(), (std::vector<std::string>{"once", "other:N", "other:N"}));
}

// Removal from another thread while the observer runs returns only after the
// call ends, so the remover may then free what the observer writes to. Once
// removal has been asked for, the observer gives the remover ample time to
// return too early before it finishes.
TEST_F(NotificationCenterTest, RemovalWaitsForACallRunningOnAnotherThread) {
  // Runs all four combinations of where the observer is called and how it is removed.
  struct Case {
    const char* name;
    bool queued;         // observer on an operation queue, else on the posting thread
    bool through_owner;  // remove_all(owner), else the token
  };
  for (const Case& c : {Case{"direct, token", false, false}, Case{"direct, owner", false, true},
                        Case{"queued, token", true, false}, Case{"queued, owner", true, true}}) {
    SCOPED_TRACE(c.name);
    OperationQueue queue("observers");
    // Deleted right after the check below; if removal returned while the observer still ran, its
    // push_back would write to freed memory.
    auto* record = new std::vector<std::string>;  // freed as soon as removal returns
    // Handshake: entered means the observer has started, removing that removal is about to start,
    // returned that removal has come back.
    std::atomic<bool> entered{false}, removing{false}, returned{false}, returned_early{false};
    int owner = 0;
    auto token = center.add_observer(&owner, "N", nullptr, c.queued ? &queue : nullptr, [&](const Notification& n) {
      entered = true;
      while (!removing) std::this_thread::yield();
      // A removal that did not wait would return within this window. It is
      // bounded in time, not in turns: on a loaded machine each turn of a
      // yield can take a whole time slice.
      const auto window_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (!returned && std::chrono::steady_clock::now() < window_end) std::this_thread::yield();
      // True when the removal came back before the observer's own call finished.
      returned_early = returned.load();
      record->push_back(n.name);
    });
    // Posting from another thread means the call never runs on the test thread, whether made
    // directly on the poster or on the queue.
    std::thread poster([&] { center.post(Notification("N")); });
    while (!entered) std::this_thread::yield();
    removing = true;
    if (c.through_owner) center.remove_all(&owner);
    else center.remove(token);
    returned = true;
    // The observer has already written its record, so removal waited for the call to end.
    EXPECT_EQ(*record, std::vector<std::string>{"N"});
    delete record;
    poster.join();
    // Joins the poster and drains the queue before the next case's locals go away.
    queue.wait_until_all_finished();
    EXPECT_FALSE(returned_early);
  }
}

// A call of the observer on the removing thread is never waited for: an
// observer may remove itself (or its owner's registrations) from its own
// call, directly or on its queue, and a nested post's call does not block
// the outer one's removal.
TEST_F(NotificationCenterTest, RemovalFromTheObserversOwnCallDoesNotWait) {
  // Runs once with the outer observer called directly and once on its queue.
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "direct");
    OperationQueue queue("observers");
    int owner = 0;
    std::atomic<int> calls{0};
    center.add_observer(&owner, "N", nullptr, queued ? &queue : nullptr, [&](const Notification&) {
      ++calls;
      center.post(Notification("inner"));  // the inner observer removes both registrations
    });
    // This observer is called on the thread running the outer call, so remove_all there removes
    // the outer registration while its call is still running; waiting for that call would never
    // return.
    center.add_observer(&owner, "inner", nullptr, nullptr, [&](const Notification&) { center.remove_all(&owner); });
    center.post(Notification("N"));
    queue.wait_until_all_finished();
    center.post(Notification("N"));
    queue.wait_until_all_finished();
    // The second post finds neither registration, so the outer observer ran once.
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST_F(NotificationCenterTest, ExceptionInObserverReachesThePoster) {
  record(nullptr, "N", nullptr, "before");
  center.add_observer(nullptr, "N", nullptr, nullptr, [](const Notification&) {
    Exception::raise("FABException", "[Divivi] Cannot find Info.plist.");
  });
  record(nullptr, "N", nullptr, "after");

  try {
    center.post(Notification("N"));
    FAIL() << "post returned normally";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name, "FABException");
    EXPECT_EQ(e.reason, "[Divivi] Cannot find Info.plist.");
  }
  // The observers after the throwing one are skipped for that post.
  EXPECT_EQ(log.items(), (std::vector<std::string>{"before:N"}));

  // Any exception type, and the centre stays usable afterwards.
  center.add_observer(nullptr, "M", nullptr, nullptr, [](const Notification&) { throw std::runtime_error("boom"); });
  // A standard exception passes through post the same way; "N" still throws because its throwing
  // observer was never removed.
  EXPECT_THROW(center.post(Notification("M")), std::runtime_error);
  EXPECT_THROW(center.post(Notification("N")), Exception);
}

TEST_F(NotificationCenterTest, ConcurrentPostsAddsAndRemovesAreSafe) {
  std::atomic<int> stable_calls{0};
  center.add_observer(nullptr, "N", nullptr, nullptr, [&](const Notification&) { ++stable_calls; });

  constexpr int kPosters = 4, kPosts = 500;
  std::atomic<bool> stop{false};
  // Keeps adding and removing registrations for "N" and for every name while the posters run, so
  // each post's observer list is read while it is changing.
  std::thread churn([&] {
    int owner = 0;
    while (!stop.load()) {
      auto t = center.add_observer(&owner, "N", nullptr, nullptr, [](const Notification&) {});
      center.add_observer(&owner, "", nullptr, nullptr, [](const Notification&) {});
      center.remove(t);
      center.remove_all(&owner);
    }
  });
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i) {
    posters.emplace_back([&] {
      for (int j = 0; j < kPosts; ++j) center.post(Notification("N"));
    });
  }
  for (auto& t : posters) t.join();
  stop = true;
  churn.join();
  // The stable observer must see every post exactly once: 4 posters times 500 posts is 2000.
  EXPECT_EQ(stable_calls.load(), kPosters * kPosts);
}

TEST_F(NotificationCenterTest, ResetDropsEveryObserver) {
  record(&owner_a, "N", nullptr, "gone");
  // After the reset the centre has no observers, so the post logs nothing.
  platform::testing::reset();
  center.post(Notification("N"));
  EXPECT_TRUE(log.items().empty());
}

// ---- NotificationQueue -------------------------------------------------------

class NotificationQueueTest : public NotificationCenterTest {
 protected:
  // The default queue holds notifications and posts them to the default centre on turns of the
  // main run loop.
  NotificationQueue& queue = NotificationQueue::default_queue();

  // Records name and sender of every post of `name`.
  void watch(const std::string& name) {
    // Logs the name and "@x", "@y" or "@-" for any other sender, null included.
    center.add_observer(nullptr, name, nullptr, nullptr, [this](const Notification& n) {
      log.add(n.name + (n.sender() == &sender_x ? "@x" : n.sender() == &sender_y ? "@y" : "@-"));
    });
  }
};

TEST_F(NotificationQueueTest, AsapPostsOnTheNextMainRunLoopTurn) {
  watch("N");
  queue.enqueue(Notification("N", &sender_x), PostingStyle::post_asap);
  EXPECT_TRUE(log.items().empty());
  // The asap post waits in the queue until the main run loop turns; pending_count counts it.
  EXPECT_EQ(queue.pending_count(), 1u);
  RunLoop::main().run_pending();
  EXPECT_EQ(log.items(), (std::vector<std::string>{"N@x"}));
  EXPECT_EQ(queue.pending_count(), 0u);
}

TEST_F(NotificationQueueTest, CoalescingTable) {
  struct Enq {
    std::string name;
    const void* sender;
    unsigned mask;
  };
  struct Case {
    std::string what;
    std::vector<Enq> enqueues;
    std::vector<std::string> posted;
  };
  // Coalescing on both compares name and sender; a match replaces the earlier pending post.
  const unsigned both = coalesce_on_name | coalesce_on_sender;
  // "on name only" lets the later post replace one from another sender, so only N@y goes; "on
  // sender only" lets M replace N; in "replacement goes to the end" the third N replaces the first
  // and is posted after M.
  const std::vector<Case> cases = {
      {"same name and sender", {{"N", &sender_x, both}, {"N", &sender_x, both}}, {"N@x"}},
      {"different sender", {{"N", &sender_x, both}, {"N", &sender_y, both}}, {"N@x", "N@y"}},
      {"different name", {{"N", &sender_x, both}, {"M", &sender_x, both}}, {"N@x", "M@x"}},
      {"no coalescing", {{"N", &sender_x, coalesce_none}, {"N", &sender_x, coalesce_none}}, {"N@x", "N@x"}},
      {"on name only", {{"N", &sender_x, coalesce_on_name}, {"N", &sender_y, coalesce_on_name}}, {"N@y"}},
      {"on sender only", {{"N", &sender_x, coalesce_on_sender}, {"M", &sender_x, coalesce_on_sender}}, {"M@x"}},
      {"replacement goes to the end",
       {{"N", &sender_x, both}, {"M", &sender_x, both}, {"N", &sender_x, both}},
       {"M@x", "N@x"}},
      {"nil senders coalesce", {{"N", nullptr, both}, {"N", nullptr, both}}, {"N@-"}},
  };
  watch("N");
  watch("M");
  for (const auto& c : cases) {
    log.clear();
    // Every enqueue lands before the single run_pending below, so nothing may be posted yet.
    for (const auto& e : c.enqueues) queue.enqueue(Notification(e.name, e.sender), PostingStyle::post_asap, e.mask);
    EXPECT_TRUE(log.items().empty()) << c.what;
    RunLoop::main().run_pending();
    EXPECT_EQ(log.items(), c.posted) << c.what;
  }
}

TEST_F(NotificationQueueTest, CoalescedPostCarriesTheLatestObjectAndUserInfo) {
  Notification seen;
  int calls = 0;
  center.add_observer(nullptr, "fcm-token", nullptr, nullptr, [&](const Notification& n) {
    seen = n;
    ++calls;
  });
  // Default style and mask defer the post and coalesce equal name and sender, so the second
  // enqueue replaces the first and its user_info is what the observer gets.
  queue.enqueue(Notification("fcm-token", &sender_x, Dict{{"token", Value("old")}}));
  queue.enqueue(Notification("fcm-token", &sender_x, Dict{{"token", Value("new")}}));
  RunLoop::main().run_pending();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.user_info.get("token"), Value("new"));
}

TEST_F(NotificationQueueTest, EnqueueFromAnotherThreadPostsOnTheMainThread) {
  std::thread::id posted_on;
  center.add_observer(nullptr, "N", nullptr, nullptr, [&](const Notification&) { posted_on = std::this_thread::get_id(); });
  std::thread([&] { queue.enqueue(Notification("N", &sender_x)); }).join();
  // Nothing was posted on the enqueuing thread; posted_on still holds the default id.
  EXPECT_EQ(posted_on, std::thread::id());
  RunLoop::main().run_pending();
  // The post happened on the main run loop's thread, which is the test thread here.
  EXPECT_EQ(posted_on, std::this_thread::get_id());
}

TEST_F(NotificationQueueTest, IdlePostsFollowAsapPostsInTheSameTurn) {
  watch("idle");
  watch("asap");
  queue.enqueue(Notification("idle", &sender_x), PostingStyle::post_when_idle);
  queue.enqueue(Notification("asap", &sender_x), PostingStyle::post_asap);
  // Enqueued first, the idle post still comes after the asap post within the same turn.
  RunLoop::main().run_pending();
  EXPECT_EQ(log.items(), (std::vector<std::string>{"asap@x", "idle@x"}));
}

TEST_F(NotificationQueueTest, PostNowPostsAtOnceAndDropsMatchingPendingPosts) {
  watch("N");
  queue.enqueue(Notification("N", &sender_x));
  queue.enqueue(Notification("N", &sender_y));
  // post_now posts at once and drops the pending post that matches it on name and sender; the N@y
  // post stays and goes on the next turn.
  queue.enqueue(Notification("N", &sender_x), PostingStyle::post_now);
  EXPECT_EQ(log.items(), (std::vector<std::string>{"N@x"}));
  RunLoop::main().run_pending();
  EXPECT_EQ(log.items(), (std::vector<std::string>{"N@x", "N@y"}));
}

TEST_F(NotificationQueueTest, ExceptionFromObserverReachesTheRunLoopAndLaterPostsStillGo) {
  center.add_observer(nullptr, "bad", nullptr, nullptr, [](const Notification&) {
    Exception::raise("com.davidize.instanceid", "Could not configure");
  });
  watch("good");
  queue.enqueue(Notification("bad", &sender_x));
  queue.enqueue(Notification("good", &sender_x));
  // The observer's exception leaves run_pending; the next turn still posts "good", and the failed
  // post is not retried.
  EXPECT_THROW(RunLoop::main().run_pending(), Exception);
  RunLoop::main().run_pending();
  EXPECT_EQ(log.items(), (std::vector<std::string>{"good@x"}));
}

TEST_F(NotificationQueueTest, ResetDropsPendingPosts) {
  watch("N");
  queue.enqueue(Notification("N", &sender_x));
  platform::foundation::reset_for_testing();
  // The observer is registered again after the reset, so an empty log can only mean the pending
  // post was dropped.
  watch("N");
  RunLoop::main().run_pending();
  EXPECT_TRUE(log.items().empty());
  EXPECT_EQ(queue.pending_count(), 0u);
}

}  // namespace
