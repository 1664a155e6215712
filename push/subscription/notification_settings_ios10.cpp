// The permission adapter over the notification centre (10.0 and later): its
// queue, the permission state with its short wait, and the prompt.
#include <atomic>
#include <optional>
#include <utility>

#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/dispatch/sync.h"
#include "platform/notify/center.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/subscription/notification_settings_adapters.h"
#include "push/subscription/registration.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"
#include "push/subscription/token.h"

namespace push {

namespace dispatch = platform::dispatch;
namespace notify = platform::notify;

namespace {

// The label of the adapter's serial queue, used both by the constructor and by the lazy creation
// in getQueue.
constexpr const char* kQueueLabel = "com.reraviror.notification.settings.ios10";

// A function-local static slot. It stays empty until the constructor or getQueue fills it, and
// resetForTesting empties it again.
platform::GuardedSlot<std::optional<dispatch::Queue>>& queueSlot() {
  static platform::GuardedSlot<std::optional<dispatch::Queue>> slot;
  return slot;
}

bool enabled(notify::Setting setting) { return setting == notify::Setting::enabled; }

// Writes the centre's answer into the state, in the order the observers see it.
void applySettings(OSPermissionState& state, const notify::Settings& settings) {
  const auto status = settings.authorization_status;
  // The prompt counts as answered for every status except not-determined and provisional. Accepted
  // needs authorized and not provisional, which is why provisional is set before accepted.
  state.setAnsweredPrompt(status != notify::AuthorizationStatus::not_determined &&
                          status != notify::AuthorizationStatus::provisional);
  state.setProvisional(status == notify::AuthorizationStatus::provisional);
  state.setAccepted(status == notify::AuthorizationStatus::authorized && !state.provisional());
  // The bitmask is badge 1, sound 2, alert 4 and lock screen 8. For example, badge and alert
  // enabled give 1 + 4 = 5.
  std::int32_t types = 0;
  if (enabled(settings.badge)) types += 1;
  if (enabled(settings.sound)) types += 2;
  if (enabled(settings.alert)) types += 4;
  if (enabled(settings.lock_screen)) types += 8;
  state.setNotificationTypes(types);
  // On 12.0 and later, a provisional status with no enabled setting stores the provisional option
  // value instead of 0.
  if (isIOSVersionGreaterOrEqual(12.0) && types == 0 && status == notify::AuthorizationStatus::provisional) {
    state.setNotificationTypes(notify::provisional);
  }
}

}  // namespace

RerAvirorNotificationSettingsIOS10::RerAvirorNotificationSettingsIOS10() {
  // Each construction puts a new queue in the slot, and getQueue hands out that one from then on.
  queueSlot().set(dispatch::Queue::serial(kQueueLabel));
}

dispatch::Queue RerAvirorNotificationSettingsIOS10::getQueue() {
  // The queue is created lazily inside the slot's update, so concurrent first calls share one
  // queue.
  return queueSlot().update([](std::optional<dispatch::Queue>& queue) {
    if (!queue) queue = dispatch::Queue::serial(kQueueLabel);
    return *queue;
  });
}

std::shared_ptr<OSPermissionState> RerAvirorNotificationSettingsIOS10::defaultPermissionState() {
  // With no current state, a fresh object with types 0 is returned. That object is not the
  // facade's state, so nothing written to it is seen elsewhere.
  if (auto state = RerAvirorStateObjects::currentPermissionState()) return state;
  auto state = std::make_shared<OSPermissionState>();
  state->setNotificationTypes(0);
  return state;
}

std::int32_t RerAvirorNotificationSettingsIOS10::getNotificationTypes() {
  // Goes through the blocking query, so it can wait up to 100 ms.
  return getNotificationPermissionState()->notificationTypes();
}

namespace {

// Asks the centre, from the adapter's queue. Its answer is written into the
// current state, which then goes to `completion` with the cached status on.
void askCentre(std::shared_ptr<std::atomic<bool>> cached,
               std::function<void(std::shared_ptr<OSPermissionState>)> completion) {
  // The cached flag is on only while the completion runs. Permission queries made from inside the
  // completion get the current state instead of asking the centre again, and the flag is cleared
  // afterwards.
  auto answer = [cached, completion = std::move(completion)](notify::Settings settings) {
    auto state = RerAvirorStateObjects::currentPermissionState();
    applySettings(*state, settings);
    *cached = true;
    if (completion) completion(state);
    *cached = false;
  };
  if (auto center = notify::Center::current()) {
    center->get_notification_settings(std::move(answer));
  } else {
    // Without a centre, default-constructed settings are applied synchronously, on the adapter
    // queue.
    answer(notify::Settings{});
  }
}

}  // namespace

void RerAvirorNotificationSettingsIOS10::getNotificationPermissionState(
    std::function<void(std::shared_ptr<OSPermissionState>)> completion) {
  // Inside an askCentre completion, the current state is answered at once on the caller's thread.
  if (*useCachedStatus_) {
    if (completion) completion(RerAvirorStateObjects::currentPermissionState());
    return;
  }
  // The flag is captured as its shared pointer, so the queued block can still use it after the
  // adapter is gone.
  getQueue().async([cached = useCachedStatus_, completion = std::move(completion)]() mutable {
    askCentre(cached, std::move(completion));
  });
}

std::shared_ptr<OSPermissionState> RerAvirorNotificationSettingsIOS10::getNotificationPermissionState() {
  if (*useCachedStatus_) return RerAvirorStateObjects::currentPermissionState();
  // Waiting on the adapter's own queue would block the answer it waits for.
  const dispatch::Queue queue = getQueue();
  // On the adapter queue itself, the current state, or a fresh default, is returned without asking
  // the centre.
  if (dispatch::QueueChecker(queue).is_current()) return defaultPermissionState();

  // The centre may answer after the wait gave up: the holder outlives this call.
  struct Holder {
    platform::Mutex mutex;
    std::shared_ptr<OSPermissionState> answer GUARDED_BY(mutex);
    dispatch::Semaphore answered{0};
  };
  // The holder starts with the current state, so a wait that times out still returns that object.
  // A late answer writes into a holder that nobody reads any more.
  auto holder = std::make_shared<Holder>();
  auto current = RerAvirorStateObjects::currentPermissionState();
  {
    platform::MutexLock lock(holder->mutex);
    holder->answer = std::move(current);
  }
  // The question is asked on the queue, as the asynchronous road asks it, but
  // by this block itself: a block queued from here would only run once this
  // one ends, a hand-off to another thread more before the centre hears it.
  queue.sync([this, holder] {
    // The completion stores the answer under the holder's mutex and then signals. The timed wait
    // below returns either when it is signalled or after 100 ms.
    auto completion = [holder](std::shared_ptr<OSPermissionState> state) {
      {
        platform::MutexLock lock(holder->mutex);
        holder->answer = std::move(state);
      }
      holder->answered.signal();
    };
    if (*useCachedStatus_) {
      completion(RerAvirorStateObjects::currentPermissionState());
    } else {
      askCentre(useCachedStatus_, std::move(completion));
    }
  });
  // The result of the wait is not checked: after a timeout the initial state is returned.
  holder->answered.wait(dispatch::Duration(0.1));
  platform::MutexLock lock(holder->mutex);
  // answer is null only when there was no current state and the centre did not answer in time.
  return holder->answer ? holder->answer : defaultPermissionState();
}

void RerAvirorNotificationSettingsIOS10::promptForNotifications(std::function<void(bool accepted)> completion) {
  // Asks for badge, sound and alert. On 12.0 and later, when the settings say the app provides
  // notification settings, provides_app_settings is added.
  std::uint32_t options = notify::badge | notify::sound | notify::alert;
  if (isIOSVersionGreaterOrEqual(12.0) && RerAvirorSettings::providesAppNotificationSettings()) {
    options |= notify::provides_app_settings;
  }
  // The answer hops to the main queue. It clears provisional, stores accepted and answered, and
  // sets the types to 15 (all four bits) when granted or 0 when refused.
  auto answer = [completion = std::move(completion)](bool granted, std::optional<platform::foundation::Error>) {
    dispatch_async_on_main_queue([granted, completion] {
      auto state = RerAvirorStateObjects::currentPermissionState();
      state->setProvisional(false);
      state->setAccepted(granted);
      state->setAnsweredPrompt(true);
      RerAvirorRegistration::updateNotificationTypes(granted ? 15 : 0);
      if (completion) completion(granted);
    });
  };
  // Without a centre the completion is never called. The APNs token registration is requested
  // either way.
  if (auto center = notify::Center::current()) center->request_authorization(options, std::move(answer));
  RerAvirorToken::registerForAPNsToken();
}

void RerAvirorNotificationSettingsIOS10::registerForProvisionalAuthorization(
    std::function<void(bool accepted)> completion) {
  // Below 12.0 this returns without calling the completion.
  if (!isIOSVersionGreaterOrEqual(12.0)) return;
  auto state = getNotificationPermissionState();
  // The permission query here may wait up to 100 ms. Any decided status or an already answered
  // prompt completes with true at once, so only an undetermined, unanswered state asks the centre.
  if (state->status() != OSPermissionStatusNotDetermined || state->answeredPrompt()) {
    if (completion) completion(true);
    return;
  }
  auto center = notify::Center::current();
  // Without a centre the completion is not called.
  if (!center) return;
  center->request_authorization(notify::provisional, [completion = std::move(completion)](
                                                         bool granted, std::optional<platform::foundation::Error>) {
    dispatch_async_on_main_queue([granted, completion] {
      RerAvirorStateObjects::currentPermissionState()->setProvisional(granted);
      // A grant stores the provisional option value as the types; a refusal stores 0.
      RerAvirorRegistration::updateNotificationTypes(granted ? static_cast<std::int32_t>(notify::provisional) : 0);
      if (completion) completion(granted);
    });
  });
}

// Empties the slot; the next getQueue creates a new queue.
void RerAvirorNotificationSettingsIOS10::resetForTesting() { queueSlot().set(std::nullopt); }

}  // namespace push
