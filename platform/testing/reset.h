#pragma once
// The platform's test reset and the list of resets of the libraries above it.
// The test's thread, once its work has ended.
#include <functional>
#include <vector>

#include "platform/base/thread_safety.h"

namespace platform::testing {

// Puts every registered library's process-wide state, then every platform
// singleton, back to its first-use state, so unit tests can share one
// process. Call from a fixture's TearDown.
void reset();

// An ordered list of resets: run() calls the highest layer first and, within
// a layer, the latest added first. Any thread; a reset must not add another.
class ResetList {
 public:
  void add(int layer, std::function<void()> reset);
  void run() const;

 private:
  struct Entry {
    int layer;
    std::function<void()> reset;
  };
  mutable platform::Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);  // in the order added
};

// Adds a library's reset to the list reset() runs before the platform's own
// resets; a higher layer sits above (uses) a lower one, so it is reset first.
void add_reset(int layer, std::function<void()> reset);

// Adds a reset when its object is constructed: a namespace-scope instance in
// a test-only library registers that library's reset at start-up.
struct ResetRegistrar {
  ResetRegistrar(int layer, std::function<void()> reset) { add_reset(layer, std::move(reset)); }
};

}  // namespace platform::testing
