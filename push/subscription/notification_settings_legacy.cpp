// The adapters of the OS generations below 10.0.
#include <optional>
#include <utility>

#include "platform/base/thread_safety.h"
#include "platform/os/preferences.h"
#include "platform/ui/application.h"
#include "push/client/settings.h"
#include "push/client/stored_keys.h"
#include "push/client/utilities.h"
#include "push/subscription/notification_settings_adapters.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"
#include "push/subscription/stored_keys.h"
#include "push/subscription/token.h"

namespace push {

namespace ui = platform::ui;
namespace notify = platform::notify;
using platform::os::UserDefaults;

namespace {

constexpr std::uint32_t kPromptTypes = notify::badge | notify::sound | notify::alert;

// The types every prompt asks for; the below-8.0 adapter also reports exactly this value as
// granted whenever a push token exists, and zero otherwise.
std::shared_ptr<OSPermissionState> applyTypes(std::int32_t types) {
  // Writes into the shared current permission state object, so every holder of it sees the change.
  // Accepted means any positive types value, e.g. 0 gives not accepted. Answered comes from the
  // stored prompt-answered flag, and provisional is always cleared.
  auto state = RerAvirorStateObjects::currentPermissionState();
  state->setNotificationTypes(types);
  state->setAccepted(types > 0);
  state->setAnsweredPrompt(UserDefaults::standard().boolean(kPromptAnsweredKey));
  state->setProvisional(false);
  return state;
}

std::shared_ptr<OSPermissionState> answerAtOnce(RerAvirorNotificationSettings& adapter) {
  std::shared_ptr<OSPermissionState> answer;
  // The lambda stores whatever state the adapter hands to completion before it returns; both
  // adapters in this file call completion synchronously with the state from applyTypes.
  adapter.getNotificationPermissionState([&answer](std::shared_ptr<OSPermissionState> state) { answer = state; });
  // If completion did not run before the call returned, answer is still null and the current
  // permission state object is returned as it is.
  return answer ? answer : RerAvirorStateObjects::currentPermissionState();
}

void applyPromptAnswer(bool accepted) {
  // Records a prompt answer on the shared state and leaves the notification types untouched.
  auto state = RerAvirorStateObjects::currentPermissionState();
  state->setAccepted(accepted);
  state->setAnsweredPrompt(true);
}

}  // namespace

void PendingPromptCallback::set(std::function<void(bool)> callback) {
  platform::MutexLock lock(mutex_);
  notificationPromptReponseCallback_ = std::move(callback);
}

void PendingPromptCallback::answer(bool accepted) {
  std::function<void(bool)> callback;
  {
    platform::MutexLock lock(mutex_);
    // Takes the callback out under the lock and calls it only after the lock is released, so a
    // callback that calls set again does not wait on this lock. Each stored callback runs at most
    // once, because a second answer finds it null.
    callback = std::exchange(notificationPromptReponseCallback_, nullptr);
  }
  if (callback) callback(accepted);
}

// ---- 8.0 and later ----

std::int32_t RerAvirorNotificationSettingsIOS8::getNotificationTypes() {
  ui::Application* app = ui::Application::shared();
  // With no shared application the result is 0, which applyTypes turns into not accepted.
  return app ? static_cast<std::int32_t>(app->current_user_notification_settings().types) : 0;
}

void RerAvirorNotificationSettingsIOS8::getNotificationPermissionState(
    std::function<void(std::shared_ptr<OSPermissionState>)> completion) {
  auto state = applyTypes(getNotificationTypes());
  if (completion) completion(state);
}

std::shared_ptr<OSPermissionState> RerAvirorNotificationSettingsIOS8::getNotificationPermissionState() {
  return answerAtOnce(*this);
}

void RerAvirorNotificationSettingsIOS8::promptForNotifications(std::function<void(bool accepted)> completion) {
  if (ui::Application* app = ui::Application::shared()) {
    notify::LegacySettings settings;
    settings.types = kPromptTypes;
    // Keeps the categories already registered and replaces only the types.
    settings.categories = app->current_user_notification_settings().categories;
    app->register_user_notification_settings(std::move(settings));
  }
  // The system's answer comes back through onNotificationPromptResponse, which hands it to this
  // callback.
  pending_.set(std::move(completion));
  RerAvirorToken::registerForAPNsToken();
}

void RerAvirorNotificationSettingsIOS8::onNotificationPromptResponse(std::int32_t notificationTypes) {
  const bool accepted = notificationTypes > 0;
  pending_.answer(accepted);
  applyPromptAnswer(accepted);
}

// ---- below 8.0 ----

std::int32_t RerAvirorNotificationSettingsIOS7::getNotificationTypes() {
  // Below 8.0 the types are inferred only from whether the subscription state holds a push token.
  return RerAvirorStateObjects::currentSubscriptionState()->pushToken() ? static_cast<std::int32_t>(kPromptTypes) : 0;
}

void RerAvirorNotificationSettingsIOS7::getNotificationPermissionState(
    std::function<void(std::shared_ptr<OSPermissionState>)> completion) {
  // This overload reads the stored device-token key rather than the subscription state.
  const bool hasToken = UserDefaults::standard().string(kDeviceTokenKey).has_value();
  auto state = applyTypes(hasToken ? static_cast<std::int32_t>(kPromptTypes) : 0);
  if (completion) completion(state);
}

std::shared_ptr<OSPermissionState> RerAvirorNotificationSettingsIOS7::getNotificationPermissionState() {
  return answerAtOnce(*this);
}

void RerAvirorNotificationSettingsIOS7::promptForNotifications(std::function<void(bool accepted)> completion) {
  // The answer arrives through onAPNsResponse: updateDeviceToken passes true and the registration
  // failure handler passes false.
  pending_.set(std::move(completion));
  if (ui::Application* app = ui::Application::shared()) app->register_for_remote_notification_types(kPromptTypes);
  // While this flag is set, registerUser postpones registration inside the APNs wait window, so
  // the token can go into the first record.
  RerAvirorSettings::setWaitingForApnsResponse(true);
  auto& defaults = UserDefaults::standard();
  defaults.set(kRegisteredWithAppleKey, std::optional<platform::foundation::Value>(std::in_place, true));
  defaults.synchronize();
}

void RerAvirorNotificationSettingsIOS7::onAPNsResponse(bool success) {
  pending_.answer(success);
  applyPromptAnswer(success);
}

// ---- the pick ----

std::shared_ptr<RerAvirorNotificationSettings> makeNotificationSettingsAdapter() {
  // Newest first: 10.0 and later gets the IOS10 adapter, 8.x and 9.x get IOS8, and anything older
  // gets IOS7. For example, 9.3 fails the first check and passes the second.
  if (isIOSVersionGreaterOrEqual(10.0)) return std::make_shared<RerAvirorNotificationSettingsIOS10>();
  if (isIOSVersionGreaterOrEqual(8.0)) return std::make_shared<RerAvirorNotificationSettingsIOS8>();
  return std::make_shared<RerAvirorNotificationSettingsIOS7>();
}

}  // namespace push
