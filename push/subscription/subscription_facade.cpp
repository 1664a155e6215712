// The subscription part's clearStatics.
#include "push/subscription/subscription_facade.h"

#include "platform/dispatch/queue.h"
#include "platform/dispatch/queue_checker.h"
#include "push/client/settings.h"

namespace push {

void RerAvirorSubscription::clearStatics() {
  // Registration work already queued ends before the state it writes is reset.
  if (auto queue = getRegisterQueue(); queue && !platform::dispatch::QueueChecker(*queue).is_current()) {
    queue->sync([] {});
  }
  RerAvirorSettings::clearStartupStatics();
  clearStateObjects();
}

}  // namespace push
