// Location managers: the live list under a lock, updating on and off, the
// delegate, the runtime class registration and the test reset.
#include "platform/location/manager.h"

#include <atomic>
#include <utility>

#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/os/profile.h"

namespace platform::location {
namespace {

// One authorisation status for the whole process, shared by every manager; only the request calls
// and reset_for_testing change it.
std::atomic<AuthorizationStatus> status{AuthorizationStatus::not_determined};

// The managers made. Never destroyed: a thread still running at exit may make one.
using LiveManagers = std::vector<std::weak_ptr<Manager>>;
// The slot holds weak pointers, so the list never keeps a manager alive; expired entries are
// pruned only when set_location walks it.
platform::GuardedSlot<LiveManagers>& live() {
  static platform::GuardedSlot<LiveManagers> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Manager> Manager::make() {
  rt::Class* cls = rt::Runtime::shared().find(kManagerClass);
  // Nullptr when the class is not registered, as when register_runtime_classes found no
  // CoreLocation in the profile.
  if (!cls) return nullptr;
  auto manager = std::dynamic_pointer_cast<Manager>(cls->create());
  live().update([&manager](LiveManagers& managers) { managers.push_back(manager); });
  return manager;
}

bool Manager::services_enabled() { return rt::Runtime::shared().find(kManagerClass) != nullptr; }
AuthorizationStatus Manager::authorization_status() { return status.load(); }

// Overwrites whatever status there was, a when-in-use grant included.
void Manager::request_always_authorization() { status = AuthorizationStatus::authorized_always; }

void Manager::request_when_in_use_authorization() {
  auto expected = AuthorizationStatus::not_determined;
  // The compare-exchange moves only from not_determined, so an always grant is never lowered to
  // when-in-use.
  status.compare_exchange_strong(expected, AuthorizationStatus::authorized_when_in_use);
}

void Manager::start_updating() {
  platform::MutexLock lock(mutex_);
  updating_ = true;
}

void Manager::stop_updating() {
  platform::MutexLock lock(mutex_);
  updating_ = false;
}

bool Manager::updating() const {
  platform::MutexLock lock(mutex_);
  return updating_;
}

void Manager::set_delegate(std::weak_ptr<ManagerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ManagerDelegate> Manager::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_.lock();
}

void register_runtime_classes() {
  if (!os::profile().frameworks.contains("CoreLocation")) return;
  auto& runtime = rt::Runtime::shared();
  // Defines the class only when it is not found yet, so repeated calls leave the existing
  // registration alone.
  if (!runtime.find(kManagerClass)) {
    rt::ClassBuilder<Manager>(std::string(kManagerClass), "NSObject").image("CoreLocation").define(runtime);
  }
}

void system::set_location(double latitude, double longitude, std::optional<double> horizontal_accuracy,
                          std::optional<double> vertical_accuracy) {
  // The managers updating when the fix arrives get it.
  std::vector<std::shared_ptr<Manager>> managers;
  // Managers are picked under the list's lock, taking each manager's own mutex inside it through
  // updating(); the strong pointers keep them alive until the main-queue block runs, even if the
  // app drops them.
  live().update([&managers](LiveManagers& made) {
    std::erase_if(made, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : made) {
      if (auto m = weak.lock(); m && m->updating()) managers.push_back(std::move(m));
    }
  });
  // With set_location(1, 2) both accuracies come from the profile; the timestamp is the call's,
  // not the delivery's.
  const auto& defaults = os::profile().location;
  const Location fix{latitude, longitude, horizontal_accuracy.value_or(defaults.horizontal_accuracy),
                     vertical_accuracy.value_or(defaults.vertical_accuracy), foundation::Date::now()};
  dispatch::Queue::main().async([managers = std::move(managers), fix] {
    for (const auto& manager : managers) {
      // The delegate is read when the block runs, so a manager that stopped updating after the fix
      // still gets it, and one whose delegate is gone gets nothing.
      if (auto delegate = manager->delegate()) delegate->did_update(*manager, {fix});
    }
  });
}

void reset_for_testing() {
  status = AuthorizationStatus::not_determined;
  live().set({});
}

}  // namespace platform::location
