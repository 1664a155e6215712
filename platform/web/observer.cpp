// Page observers under a lock, told of each page event.
#include "platform/web/observer.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/base/guarded_slot.h"
#include "platform/web/internal.h"

namespace platform::web {

namespace {
struct PageObservers {
  int next = 1;
  std::map<int, std::function<void(const PageEvent&)>> by_id;
};

// Never destroyed: a page may load on a thread still running at exit.
platform::GuardedSlot<PageObservers>& page_observers() {
  static platform::GuardedSlot<PageObservers> slot;
  return slot;
}
}  // namespace

int add_page_observer(std::function<void(const PageEvent&)> observer) {
  return page_observers().update([&observer](PageObservers& observers) {
    int id = observers.next++;
    if (observer) observers.by_id.emplace(id, std::move(observer));
    return id;
  });
}

void remove_page_observer(int id) {
  page_observers().update([id](PageObservers& observers) { observers.by_id.erase(id); });
}

namespace detail {

void notify_page(const PageEvent& event) {
  std::vector<std::function<void(const PageEvent&)>> observers;
  page_observers().update([&observers](const PageObservers& all) {
    for (const auto& [id, fn] : all.by_id) observers.push_back(fn);
  });
  for (const auto& fn : observers) fn(event);
}

void reset_observers() {
  page_observers().update([](PageObservers& observers) { observers.by_id.clear(); });
}

}  // namespace detail

}  // namespace platform::web
