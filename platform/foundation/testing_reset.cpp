// The foundation module's test reset, and the process-wide list of resets
// that libraries above the platform register.
#include "platform/foundation/testing_reset.h"

#include <mutex>
#include <vector>

#include "platform/foundation/console.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/notification.h"

namespace platform::foundation {

namespace {

struct TestingResetList {
  std::mutex mutex;
  std::vector<std::function<void()>> resets;
};

TestingResetList& testing_reset_list() {
  static auto* list = new TestingResetList();  // lives for the process
  return *list;
}

}  // namespace

void reset_for_testing() {
  NotificationQueue::default_queue().reset_for_testing();
  NotificationCenter::default_center().reset_for_testing();
  console::reset_for_testing();
  set_uncaught_exception_handler(nullptr);
}

void add_reset_for_testing(std::function<void()> reset) {
  auto& list = testing_reset_list();
  std::lock_guard lock(list.mutex);
  list.resets.push_back(std::move(reset));
}

void run_registered_resets_for_testing() {
  auto& list = testing_reset_list();
  std::vector<std::function<void()>> resets;
  {
    std::lock_guard lock(list.mutex);
    resets = list.resets;
  }
  for (auto it = resets.rbegin(); it != resets.rend(); ++it) (*it)();
}

}  // namespace platform::foundation
