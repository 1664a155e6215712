// GULMutableDictionary: writes seen by later reads on other threads, removal
// by nothing, snapshots, and many threads at once.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/utilities/mutable_dictionary.h"
#include "platform/dispatch/queue.h"

namespace {

using core::GULMutableDictionary;

TEST(CoreMutableDictionaryTest, WriteIsSeenByImmediateReadOnAnotherThread) {
  GULMutableDictionary<int> dict;
  for (int i = 0; i < 200; ++i) {
    dict.setObject(i, "key");
    std::optional<int> seen;
    std::thread reader([&] { seen = dict.objectForKey("key"); });
    reader.join();
    ASSERT_EQ(seen, i);
  }
}

TEST(CoreMutableDictionaryTest, NothingRemovesAndCountFollows) {
  GULMutableDictionary<std::string> dict;
  dict.setObject("a", "one");
  dict.setObject("b", "two");
  dict.setObject("c", "three");
  EXPECT_EQ(dict.count(), 3u);

  dict.setObject(std::nullopt, "two");
  EXPECT_EQ(dict.count(), 2u);
  EXPECT_FALSE(dict["two"]);
  EXPECT_EQ(dict["one"], "a");

  dict.setObject(std::nullopt, "absent");
  dict.removeObjectForKey("one");
  EXPECT_EQ(dict.count(), 1u);
  dict.removeAllObjects();
  EXPECT_EQ(dict.count(), 0u);
  EXPECT_FALSE(dict.objectForKey("three"));
}

TEST(CoreMutableDictionaryTest, SnapshotKeepsItsEntries) {
  GULMutableDictionary<int> dict;
  dict.setObject(1, "a");
  dict.setObject(2, "b");
  const std::map<std::string, int> snapshot = dict.dictionary();
  dict.setObject(10, "a");
  dict.removeObjectForKey("b");
  dict.setObject(3, "c");
  EXPECT_EQ(snapshot, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(dict.dictionary(), (std::map<std::string, int>{{"a", 10}, {"c", 3}}));
}

TEST(CoreMutableDictionaryTest, DescriptionListsEntries) {
  GULMutableDictionary<std::string> dict;
  dict.setObject("value", "key");
  const std::string text = dict.description();
  EXPECT_NE(text.find("key = value;"), std::string::npos) << text;
}

TEST(CoreMutableDictionaryTest, WritesQueuedAtDestructionDoNotOutliveTheirState) {
  // Each value counts its live copies: once every dictionary is gone and its
  // queued writes have run, no copy may be left (a write that outlived its
  // state would leak or touch freed memory; the sanitizer build sees the latter).
  auto live = std::make_shared<std::atomic<int>>(0);
  struct Counted {
    explicit Counted(std::shared_ptr<std::atomic<int>> counter) : counter_(std::move(counter)) { ++*counter_; }
    Counted(const Counted& other) : counter_(other.counter_) { ++*counter_; }
    Counted& operator=(const Counted& other) {
      if (this != &other) {
        --*counter_;
        counter_ = other.counter_;
        ++*counter_;
      }
      return *this;
    }
    ~Counted() { --*counter_; }
    std::shared_ptr<std::atomic<int>> counter_;
  };
  for (int i = 0; i < 50; ++i) {
    GULMutableDictionary<Counted> dict;
    for (int j = 0; j < 20; ++j) dict.setObject(Counted(live), std::to_string(j));
    // The last write is the one a read sees.
    dict.setObject(Counted(live), "last");
    EXPECT_TRUE(dict.objectForKey("last").has_value());
  }
  platform::dispatch::wait_until_idle();
  EXPECT_EQ(live->load(), 0);
}

TEST(CoreMutableDictionaryTest, EightThreadsWriteAndRead) {
  GULMutableDictionary<int> dict;
  constexpr int kThreads = 8, kRounds = 500;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "thread" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        dict.setObject(i, own);
        dict.setObject(i, "shared");
        // A thread's own key holds its own last write.
        if (dict.objectForKey(own) != i) ++mismatches;
        (void)dict.objectForKey("shared");
        (void)dict.dictionary();
        if (i % 50 == 0) dict.removeObjectForKey("shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(dict.objectForKey("thread" + std::to_string(t)), kRounds - 1);
}

}  // namespace
