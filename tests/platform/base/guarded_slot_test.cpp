// GuardedSlot: the value is set, copied out and changed under the slot's
// lock; a replaced value is let go after the lock is released; the slot is
// never destroyed, so the exit handlers leave its value alone.
#include "platform/base/guarded_slot.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using Names = std::map<std::string, int>;

platform::GuardedSlot<Names>& names_slot() {
  static platform::GuardedSlot<Names> slot(Names{{"first", 1}});
  return slot;
}

TEST(GuardedSlotTest, SetCopiesOutExchangesAndUpdatesInPlace) {
  auto& slot = names_slot();
  EXPECT_EQ(slot.get(), (Names{{"first", 1}}));

  slot.set(Names{{"second", 2}});
  Names copy = slot.get();
  copy["third"] = 3;  // a copy: the slot keeps its own value
  EXPECT_EQ(slot.get(), (Names{{"second", 2}}));

  const int added = slot.update([](Names& names) {
    names["fourth"] = 4;
    return static_cast<int>(names.size());
  });
  EXPECT_EQ(added, 2);

  const Names former = slot.exchange(Names{});
  EXPECT_EQ(former, (Names{{"fourth", 4}, {"second", 2}}));
  EXPECT_TRUE(slot.get().empty());
  slot.set(Names{{"first", 1}});  // as the next run of this test expects
}

// Two fields that must move together: a reader under the lock never sees
// them apart, and no increment is lost.
struct SlotPair {
  long a = 0;
  long b = 0;
};

platform::GuardedSlot<SlotPair>& pair_slot() {
  static platform::GuardedSlot<SlotPair> slot;
  return slot;
}

TEST(GuardedSlotTest, UpdatesFromManyThreadsAreSerialised) {
  auto& slot = pair_slot();
  slot.set({});
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> torn(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&slot, &torn, t] {
      for (int i = 0; i < kRounds; ++i) {
        slot.update([](SlotPair& pair) {
          ++pair.a;
          ++pair.b;
        });
        const SlotPair seen = slot.get();
        if (seen.a != seen.b) ++torn[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const SlotPair last = slot.get();
  EXPECT_EQ(last.a, kThreads * kRounds);
  EXPECT_EQ(last.b, kThreads * kRounds);
  EXPECT_EQ(torn, std::vector<int>(kThreads, 0));
}

// A value whose destructor has another thread read the slot, waiting for it
// (30 s at most): that read ends only when the slot's lock is free.
struct SlotReleaseProbe;
using ProbeSlot = platform::GuardedSlot<std::shared_ptr<SlotReleaseProbe>>;

ProbeSlot& probe_slot() {
  static ProbeSlot slot;
  return slot;
}

struct SlotReleaseProbe {
  std::shared_ptr<std::promise<bool>> readable = std::make_shared<std::promise<bool>>();
  ~SlotReleaseProbe() {
    auto read = std::make_shared<std::promise<void>>();
    std::future<void> done = read->get_future();
    std::thread reader([read] {
      (void)probe_slot().get();
      read->set_value();
    });
    const bool ready = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (ready) {
      reader.join();
    } else {
      reader.detach();  // it reads once the lock is let go; everything it uses is its own or static
    }
    readable->set_value(ready);
  }
};

TEST(GuardedSlotTest, ReplacedValueIsLetGoOutsideTheLock) {
  auto& slot = probe_slot();
  auto first = std::make_shared<SlotReleaseProbe>();
  std::future<bool> by_set = first->readable->get_future();
  slot.set(std::move(first));
  slot.set(nullptr);  // the only owner left was the slot
  EXPECT_TRUE(by_set.get());

  auto second = std::make_shared<SlotReleaseProbe>();
  std::future<bool> by_exchange = second->readable->get_future();
  slot.set(std::move(second));
  slot.exchange(nullptr);  // the returned former value dies at the end of the statement
  EXPECT_TRUE(by_exchange.get());
}

// Ends the process with code 3 when destroyed.
struct SlotExitProbe {
  int value = 0;
  ~SlotExitProbe() { std::_Exit(3); }
};

TEST(GuardedSlotTest, ValueOutlivesTheExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check itself: a function-local static object is destroyed at exit.
  EXPECT_EXIT(
      {
        static SlotExitProbe plain;
        plain.value = 1;
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        static platform::GuardedSlot<SlotExitProbe> slot;
        slot.update([](SlotExitProbe& probe) { probe.value = 1; });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
