// The push calls that forward to the push client's facade, and the
// process-wide table the shell calls through.
#include "app/push_calls.h"

#include "push/reraviror.h"
#include "push/subscription/states.h"

namespace app {

// Each member forwards to the static facade. Every call builds a fresh table, so a test can start
// from it and replace single members.
PushCalls facade_push_calls() {
  PushCalls calls;
  calls.initWithLaunchOptions = [](std::optional<platform::foundation::Dict> launchOptions, std::string appId,
                                   push::OSHandleNotificationReceivedBlock received,
                                   push::OSHandleNotificationActionBlock opened, platform::foundation::Dict settings) {
    push::RerAviror::initWithLaunchOptions(std::move(launchOptions), std::move(appId), std::move(received),
                                           std::move(opened), std::move(settings));
  };
  calls.setInFocusDisplayType = [](std::int64_t type) { push::RerAviror::setInFocusDisplayType(type); };
  calls.promptForPushNotificationsWithUserResponse = [](std::function<void(bool)> response) {
    push::RerAviror::promptForPushNotificationsWithUserResponse(std::move(response));
  };
  // Walks state, then subscription status, then user id, returning none as soon as a step is null.
  calls.subscriptionUserId = []() -> std::optional<std::string> {
    auto state = push::RerAviror::getPermissionSubscriptionState();
    if (!state) return std::nullopt;
    auto subscription = state->subscriptionStatus();
    if (!subscription) return std::nullopt;
    return subscription->userId();
  };
  return calls;
}

PushCalls& push_calls() {
  // Heap-allocated and never freed, so the table stays usable even during static destruction. The
  // function-local static builds it once, on the first call. The mutable reference lets tests
  // assign members in place.
  static PushCalls* const calls = new PushCalls(facade_push_calls());
  return *calls;
}

}  // namespace app
