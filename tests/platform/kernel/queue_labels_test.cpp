// The crash-time queue-label table: slots, interned labels, the main-thread rule.
#include "platform/kernel/queue_labels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/threads.h"

namespace kernel = platform::kernel;

namespace {

// Reports whether `tid` appears in a snapshot of the table with exactly `label`; the first entry
// with that tid decides, and a null `label` never matches.
bool queue_labels_test_listed(pid_t tid, const char* label) {
  // One entry more than the table has slots, so a snapshot of a full table always fits in the
  // buffer.
  static kernel::QueueLabelEntry entries[kernel::kQueueLabelSlots + 1];
  const std::size_t n = kernel::queue_label_entries(entries, kernel::kQueueLabelSlots + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i].tid == tid) return label && std::strcmp(entries[i].label, label) == 0;
  }
  return false;
}

// Interning returns the same pointer for equal text, even text held in separate storage, and a
// different pointer for different text.
TEST(QueueLabelsTest, InternedLabelsAreStableAndShared) {
  const char* a = kernel::intern_queue_label("com.test.labels.a");
  std::string copy = "com.test.labels.a";
  EXPECT_EQ(kernel::intern_queue_label(copy), a);
  copy[0] = 'x';  // the interned text is its own copy
  EXPECT_STREQ(a, "com.test.labels.a");
  EXPECT_NE(kernel::intern_queue_label("com.test.labels.b"), a);
}

// Runs every read on a worker so that its exit can be checked afterwards: once the thread is
// joined, its slot must hold nothing.
TEST(QueueLabelsTest, AThreadReadsItsLabelUntilItExits) {
  const char* label = kernel::intern_queue_label("com.test.labels.worker");
  pid_t tid = 0;
  char buf[64] = {};
  // Five bytes leave room for four characters plus the terminator, hence the expected "com.".
  char small[5] = {};
  bool listed = false;
  bool cleared_read = true;
  std::thread([&] {
    tid = kernel::current_thread_id();
    kernel::set_current_thread_queue_label(label);
    kernel::queue_label_for_thread(tid, buf, sizeof buf);
    kernel::queue_label_for_thread(tid, small, sizeof small);
    listed = queue_labels_test_listed(tid, label);
    kernel::set_current_thread_queue_label(nullptr);  // between blocks: no label
    cleared_read = kernel::queue_label_for_thread(tid, buf + 32, 32);
    // Labels the thread again just before it exits, so the exit itself has to free a labelled
    // slot.
    kernel::set_current_thread_queue_label(label);
  }).join();
  EXPECT_STREQ(buf, "com.test.labels.worker");
  EXPECT_STREQ(small, "com.");  // truncated, terminated
  EXPECT_TRUE(listed);
  EXPECT_FALSE(cleared_read);
  // The exited thread's slot is free again.
  EXPECT_FALSE(kernel::queue_label_for_thread(tid, buf, sizeof buf));
  EXPECT_FALSE(queue_labels_test_listed(tid, label));
  // Tid 0 and a null buffer are both refused, not looked up.
  EXPECT_FALSE(kernel::queue_label_for_thread(0, buf, sizeof buf));
  EXPECT_FALSE(kernel::queue_label_for_thread(tid, nullptr, 8));
}

TEST(QueueLabelsTest, MainThreadReadsAsItsQueueBetweenBlocks) {
  const char* main_label = kernel::intern_queue_label("com.test.labels.main");
  const pid_t self = kernel::current_thread_id();
  kernel::set_main_thread_queue(self, main_label);
  char buf[64] = {};
  EXPECT_TRUE(kernel::queue_label_for_thread(self, buf, sizeof buf));
  EXPECT_STREQ(buf, "com.test.labels.main");
  EXPECT_TRUE(queue_labels_test_listed(self, main_label));

  // A block running on the main thread names its own queue.
  const char* block_label = kernel::intern_queue_label("com.test.labels.on-main");
  kernel::set_current_thread_queue_label(block_label);
  EXPECT_TRUE(kernel::queue_label_for_thread(self, buf, sizeof buf));
  EXPECT_STREQ(buf, "com.test.labels.on-main");
  EXPECT_TRUE(queue_labels_test_listed(self, block_label));
  kernel::set_current_thread_queue_label(nullptr);
  EXPECT_TRUE(queue_labels_test_listed(self, main_label));

  // 0 names the process's initial thread.
  kernel::set_main_thread_queue(0, main_label);
  EXPECT_TRUE(kernel::queue_label_for_thread(::getpid(), buf, sizeof buf));
  kernel::set_main_thread_queue(0, nullptr);
  EXPECT_FALSE(queue_labels_test_listed(::getpid(), main_label));
}

// All threads stay alive until every one has tried for a slot, so none frees its slot early and
// the table really overflows.
TEST(QueueLabelsTest, ThreadsBeyondTheTableGoUnlabelledAndSlotsComeBack) {
  const char* label = kernel::intern_queue_label("com.test.labels.many");
  // Eight more threads than there are slots.
  constexpr int kThreads = static_cast<int>(kernel::kQueueLabelSlots) + 8;
  std::latch labelled(kThreads);
  std::latch release(1);
  std::vector<std::thread> threads;
  std::vector<pid_t> tids(kThreads);
  // Uses `char` rather than `vector<bool>`, whose packed bits would make the threads' concurrent
  // writes race.
  std::vector<char> had_label(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = kernel::current_thread_id();
      kernel::set_current_thread_queue_label(label);
      char buf[64];
      had_label[i] = kernel::queue_label_for_thread(tids[i], buf, sizeof buf);
      labelled.count_down();
      release.wait();
    });
  }
  labelled.wait();
  int with = 0;
  for (char h : had_label) with += h ? 1 : 0;
  EXPECT_LE(with, static_cast<int>(kernel::kQueueLabelSlots));
  // The lower bound leaves up to 16 slots for threads that other tests may still hold.
  EXPECT_GE(with, static_cast<int>(kernel::kQueueLabelSlots) - 16);  // slots other tests' threads may hold
  release.count_down();
  for (auto& t : threads) t.join();

  // Every slot was freed at exit: a new thread gets one.
  bool later = false;
  std::thread([&] {
    kernel::set_current_thread_queue_label(label);
    char buf[64];
    later = kernel::queue_label_for_thread(kernel::current_thread_id(), buf, sizeof buf);
  }).join();
  EXPECT_TRUE(later);
}

}  // namespace
