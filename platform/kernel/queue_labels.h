#pragma once
// The crash-time queue-label table: which queue's block each thread runs (or
// ran last). 512 slots of atomics in static storage; dispatch writes the
// labels, the crash handler reads them.
//
// `intern_queue_label` runs on any thread at ordinary times (it takes a lock
// and may allocate). `set_current_thread_queue_label` and
// `set_main_thread_queue` are lock-free, any thread. The readers
// (`queue_label_for_thread`, `queue_label_entries`) only load atomics and copy
// bytes: async-signal-safe.
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace platform::kernel {

inline constexpr std::size_t kQueueLabelSlots = 512;

// A copy of the label that stays valid for the life of the process; the same
// text always gives the same pointer. Labels are never freed.
const char* intern_queue_label(std::string_view label);

// Sets the calling thread's label (an interned one; nullptr: none). The first
// label claims a slot, freed when the thread exits; with all slots taken the
// thread goes unlabelled.
void set_current_thread_queue_label(const char* interned);

// Names the main thread (0: the process's initial thread) and its queue's
// label: the main thread reads as that label even between blocks.
void set_main_thread_queue(pid_t tid, const char* interned);

// Copies the label (NUL-terminated, truncated to n-1 bytes) and returns true
// when `tid` has an entry with a label.
bool queue_label_for_thread(pid_t tid, char* out, std::size_t n);

struct QueueLabelEntry {
  pid_t tid;
  const char* label;  // interned: stays valid for the life of the process
};
// Fills up to `max` entries of live labelled threads (the main thread always
// among them once named); returns the number filled.
std::size_t queue_label_entries(QueueLabelEntry* out, std::size_t max);

}  // namespace platform::kernel
