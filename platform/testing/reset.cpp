// The platform's test reset. The libraries above the platform add their own
// resets to a list (from test-only libraries); each platform module exposes
// its own reset hook. They run from the top of the dependency graph down, so
// nothing is reset while a user of it still holds state.
#include "platform/testing/reset.h"

#include <algorithm>

#include "platform/dispatch/clock.h"
#include "platform/kernel/exception_ports.h"
#include "platform/kernel/loader.h"
#include "platform/location/manager.h"
#include "platform/net/session.h"
#include "platform/notify/center.h"
#include "platform/os/system.h"
#include "platform/runtime/runtime.h"
#include "platform/security/keychain.h"
#include "platform/store/store.h"
#include "platform/testing/foundation_reset.h"
#include "platform/ui/application.h"
#include "platform/web/data_store.h"

namespace platform::testing {

namespace {

ResetList& registered_resets() {
  static auto* list = new ResetList();  // lives for the process
  return *list;
}

}  // namespace

void ResetList::add(int layer, std::function<void()> reset) {
  platform::MutexLock lock(mutex_);
  entries_.push_back(Entry{layer, std::move(reset)});
}

void ResetList::run() const {
  std::vector<Entry> entries;
  {
    platform::MutexLock lock(mutex_);
    entries.assign(entries_.rbegin(), entries_.rend());
  }
  // Latest added first within a layer: the reversed order, kept by a stable sort.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.layer > b.layer; });
  for (const Entry& entry : entries) entry.reset();
}

void add_reset(int layer, std::function<void()> reset) { registered_resets().add(layer, std::move(reset)); }

void reset() {
  // Work still running may sit in a timed wait on the test's clock; the
  // resets below join and drain it.
  platform::dispatch::TimedWaitsExpire expire;
  // The finished test's deadlines go first: one firing later would run into
  // libraries already reset (a retry's task on a session the net reset has let
  // go, whose completion the dispatch reset then drops).
  platform::dispatch::drop_pending_deadlines_for_testing();
  // The libraries above the platform first (their shared instances, queues
  // and statics), through the list their test-only libraries added to.
  registered_resets().run();
  platform::web::reset_for_testing();
  platform::ui::reset_for_testing();
  platform::notify::reset_for_testing();
  platform::store::reset_for_testing();
  platform::location::reset_for_testing();
  platform::net::reset_for_testing();
  platform::security::reset_for_testing();
  platform::os::reset_for_testing();
  platform::foundation::reset_for_testing();
  platform::dispatch::reset_for_testing();
  platform::rt::reset_for_testing();
  platform::kernel::reset_for_testing();
  platform::kernel::reset_exception_ports_for_testing();
}

}  // namespace platform::testing
