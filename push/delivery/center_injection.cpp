// The notification centre's injected methods and their carrier class: put into
// the centre at load time and into each class that becomes its delegate.
#include "push/delivery/center_injection.h"

#include <atomic>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/delivery/bootstrap.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"

namespace push {

namespace ui = platform::ui;
namespace notify = platform::notify;
using platform::foundation::Dict;

namespace {

constexpr std::uint32_t kAllPresentationOptions = 7;  // badge, sound, alert
constexpr std::uint32_t kProvisionalOnly = notify::provisional;

// Starts on and is only changed by setUseiOS10_2_workaround, and restored to true by
// resetForTesting; while it is on, getNotificationSettings may answer from the cache during a
// pending authorization request.
std::atomic<bool> g_useiOS10_2_workaround{true};
// Set before an authorization request is forwarded and cleared in that request's answer, so it is
// true exactly while the platform has not yet answered.
std::atomic<bool> g_authorizationRequestPending{false};

// Created with new and never deleted, so the state outlives static destruction.
struct CenterStatics {
  platform::Mutex mutex;  // the cached settings are written on the centre's thread
  std::optional<notify::Settings> cachedNotificationSettings GUARDED_BY(mutex);
  // Main thread only from here on.
  rt::WeakId previousUNDelegate;
  rt::Class* delegateUNClass = nullptr;
  std::vector<rt::Class*> delegateUNSubclasses;
  // A pair is recorded before its exchange, so a second delegate of the same class cannot exchange
  // the pair again and swap the two methods back.
  std::set<std::pair<const rt::Class*, std::string_view>> injected;  // (class, platform selector)
};
CenterStatics& statics() {
  static auto* s = new CenterStatics();
  return *s;
}

void centerLog(std::string_view text) { RerAvirorSettings::reraviror_Log(kLogVerbose, text); }

// Registered before any injection; a registry without it injects nothing.
const rt::Class* carrier() { return rt::Runtime::shared().find(kCenterCarrier); }

// Calls the wrapped completion on the first call only.
template <class... A>
std::function<void(A...)> firstCallOnly(std::function<void(A...)> completion) {
  // The flag is shared by every copy of the returned function; exchange(true) returns the previous
  // value, so only the first call reaches the completion, and a missing completion is skipped.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [called, completion = std::move(completion)](A... args) {
    if (called->exchange(true) || !completion) return;
    completion(std::forward<A>(args)...);
  };
}

// Each class takes a delegate replacement once, whichever delegate object brings it.
void injectDelegateMethod(rt::SelId replacement, rt::SelId platformSel) {
  auto& s = statics();
  // The target is the first subclass of the delegate's protocol class that overrides the platform
  // selector, else that class itself.
  rt::Class* target = overridingCandidate(platformSel, s.delegateUNSubclasses, s.delegateUNClass);
  const rt::Class* source = carrier();
  // A missing carrier or target, or an already recorded pair, leaves the runtime untouched.
  if (!source || !target || !s.injected.emplace(target, platformSel.name()).second) return;
  addOrExchangeMethod(*source, replacement, target, platformSel);
}

std::shared_ptr<notify::Response> asResponse(const rt::Id& response) {
  return std::dynamic_pointer_cast<notify::Response>(response);
}

Dict userInfoOf(const rt::Id& response) {
  auto typed = asResponse(response);
  return typed ? typed->notification.request.content.user_info : Dict{};
}

bool isServicePayload(const Dict& userInfo) { return injectionCalls().isRerAvirorPayload(userInfo); }

// ---- replacements on the centre (self: the centre) ----

void setRerAvirorUNDelegate(rt::Object& self, rt::Id delegate) {
  auto& s = statics();
  // When the same delegate is set again, nothing is injected again and the call only goes on to
  // the platform setter.
  if (delegate.get() == s.previousUNDelegate.lock().get()) {
    rt::send_if_responds(self, center_sel::setRerAvirorUNDelegate, delegate);
    return;
  }
  s.previousUNDelegate = delegate;
  centerLog("RerAvirorUNUserNotificationCenter setRerAvirorUNDelegate Fired!");
  // The protocol-declaring ancestor and its subclasses are looked up afresh for each new delegate.
  s.delegateUNClass =
      classWithProtocolInHierarchy(delegate ? &delegate->isa() : nullptr, "UNUserNotificationCenterDelegate");
  s.delegateUNSubclasses = subclassesOfClass(s.delegateUNClass);
  injectDelegateMethod(center_sel::willPresent, notify::sel::will_present);
  injectDelegateMethod(center_sel::didReceive, notify::sel::did_receive);
  // After the load-time exchange, this selector resolves on the centre to the platform's own
  // setter, so the delegate still reaches the centre.
  rt::send_if_responds(self, center_sel::setRerAvirorUNDelegate, delegate);
}

void requestAuthorization(rt::Object& self, std::uint32_t options, notify::AuthorizationCompletion completion) {
  // Only options exactly equal to the provisional bit count as provisional-only; provisional
  // combined with other options counts as a full prompt.
  const bool provisionalOnly = options == kProvisionalOnly;
  if (!provisionalOnly) RerAvirorStateObjects::currentPermissionState()->setHasPrompted(true);
  g_authorizationRequestPending = true;
  // The answer clears the pending flag and records the user's choice before the caller's
  // completion runs.
  notify::AuthorizationCompletion answer = [provisionalOnly, completion = std::move(completion)](
                                               bool granted, std::optional<platform::foundation::Error> error) {
    g_authorizationRequestPending = false;
    if (!provisionalOnly) {
      auto state = RerAvirorStateObjects::currentPermissionState();
      state->setAccepted(granted);
      state->setAnsweredPrompt(true);
    }
    if (completion) completion(granted, std::move(error));
  };
  rt::send_if_responds(self, center_sel::requestAuthorization, options, std::move(answer));
}

void getNotificationSettings(rt::Object& self, notify::SettingsCompletion completion) {
  auto& s = statics();
  // If nothing is cached yet, the request falls through and goes to the platform as usual.
  if (g_authorizationRequestPending && g_useiOS10_2_workaround) {
    std::optional<notify::Settings> cached;
    {
      platform::MutexLock lock(s.mutex);
      cached = s.cachedNotificationSettings;
    }
    // The cache is copied under the lock, and the completion runs after the lock is released.
    if (cached) {
      if (completion) completion(*cached);
      return;
    }
  }
  // The cache is updated with every answer from the platform, and the lock is needed because that
  // answer arrives on the centre's thread.
  notify::SettingsCompletion store = [completion = std::move(completion)](notify::Settings settings) {
    {
      platform::MutexLock lock(statics().mutex);
      statics().cachedNotificationSettings = settings;
    }
    if (completion) completion(settings);
  };
  rt::send_if_responds(self, center_sel::getNotificationSettings, std::move(store));
}

// ---- replacements on the delegate's class (self: the delegate) ----

std::uint32_t presentationOptions(std::int64_t displayType) {
  // Display type 1 (in-app alert) gives 3, type 2 (notification) gives 7, and 0 or any other value
  // gives 0, so nothing is presented.
  switch (displayType) {
    case 1: return 3;  // badge, sound
    case 2: return kAllPresentationOptions;
    default: return 0;
  }
}

void willPresent(rt::Object& self, rt::Id center, notify::Notification notification,
                 notify::PresentCompletion completion) {
  const Dict& userInfo = notification.request.content.user_info;
  // Without privacy consent, or for a push from another service, the method acts as if it were not
  // injected: the app's own method runs, and if there is none the push is presented with all
  // options.
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt) ||
      !isServicePayload(userInfo)) {
    if (self.responds_to(center_sel::willPresent.id)) {
      rt::send(self, center_sel::willPresent, std::move(center), std::move(notification), std::move(completion));
    } else if (completion) {
      completion(kAllPresentationOptions);
    }
    return;
  }
  centerLog("reravirorUserNotificationCenter:willPresentNotification:withCompletionHandler: Fired!");
  const std::int64_t displayType = RerAvirorSettings::inFocusDisplayType();
  const std::uint32_t options = presentationOptions(displayType);
  // With display type 0 and a non-empty body, the push is also reported as opened.
  const bool openedAtOnce = displayType == 0 && !notification.request.content.body.empty();
  if (RerAvirorSettings::app_id()) injectionCalls().notificationReceived(userInfo, true, openedAtOnce);

  // The app's own method usually answers too: the first answer counts.
  notify::PresentCompletion once = firstCallOnly(std::move(completion));
  // The app's original method now sits under the replacement selector.
  if (self.responds_to(center_sel::willPresent.id)) {
    rt::send(self, center_sel::willPresent, std::move(center), notification, once);
  } else {
    // When the app has no method of its own, the legacy app-delegate selectors are called with
    // fromPresentNotification set and an empty completion.
    RerAvirorUNUserNotificationCenter::callLegacyAppDeletegateSelector(notification, false, std::nullopt,
                                                                        std::nullopt, true, [] {});
  }
  // This answer is ignored if the app already answered during its own call; if the app answers
  // later, its answer is the one ignored.
  once(options);
}

void didReceive(rt::Object& self, rt::Id center, rt::Id response, std::function<void()> completion) {
  const Dict userInfo = userInfoOf(response);
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt) ||
      !isServicePayload(userInfo)) {
    if (self.responds_to(center_sel::didReceive.id)) {
      rt::send(self, center_sel::didReceive, std::move(center), std::move(response), std::move(completion));
    } else if (completion) {
      completion();
    }
    return;
  }
  centerLog("reravirorUserNotificationCenter:didReceiveNotificationResponse:withCompletionHandler: Fired!");
  // The open is recorded before the app's method runs, whether or not the app handles it.
  RerAvirorUNUserNotificationCenter::processiOS10Open(response);
  if (self.responds_to(center_sel::didReceive.id)) {
    rt::send(self, center_sel::didReceive, std::move(center), std::move(response), std::move(completion));
    return;
  }
  // A dismissal completes at once and does not reach the legacy selectors.
  if (RerAvirorUNUserNotificationCenter::isDismissEvent(response)) {
    if (completion) completion();
    return;
  }
  auto typed = asResponse(response);
  auto text = std::dynamic_pointer_cast<notify::TextInputResponse>(response);
  // A text reply needs both the typed text response and the runtime's text-input class.
  const bool isTextReply = text && response->is_kind_of(notify::kTextInputResponseClass);
  RerAvirorUNUserNotificationCenter::callLegacyAppDeletegateSelector(
      typed->notification, isTextReply, typed->action_identifier,
      isTextReply ? std::optional<std::string>(text->user_text) : std::nullopt, false, std::move(completion));
}

template <class R, class... A, class F>
std::pair<rt::SelId, rt::Imp> centerEntry(const rt::Sel<R(A...)>& s, F f) {
  return {s.id, rt::Imp::make(s, f)};
}

}  // namespace

// Nothing happens if the class is already registered. The five replacements are defined under the
// client's own selectors, and addOrExchangeMethod copies them from here into targets.
void RerAvirorUNUserNotificationCenter::registerCarrierClass() {
  if (rt::Runtime::shared().find(kCenterCarrier)) return;
  rt::ClassDefinition definition;
  definition.name = std::string(kCenterCarrier);
  definition.superclass = "NSObject";
  definition.methods = {
      centerEntry(center_sel::setRerAvirorUNDelegate, &setRerAvirorUNDelegate),
      centerEntry(center_sel::requestAuthorization, &requestAuthorization),
      centerEntry(center_sel::getNotificationSettings, &getNotificationSettings),
      centerEntry(center_sel::willPresent, &willPresent),
      centerEntry(center_sel::didReceive, &didReceive),
  };
  rt::Runtime::shared().define(std::move(definition));
}

void RerAvirorUNUserNotificationCenter::swizzleSelectors() {
  registerCarrierClass();
  rt::Class* center = rt::Runtime::shared().find(notify::kCenterClass);
  const rt::Class* source = carrier();
  if (!source || !center) return;
  // With no candidates, the target is always the centre class itself; the two delegate methods
  // wait until a delegate is set.
  installOnOverridingSubclass(center_sel::setRerAvirorUNDelegate, notify::sel::center_set_delegate, {}, *source,
                              center);
  installOnOverridingSubclass(center_sel::requestAuthorization, notify::sel::request_authorization, {}, *source,
                              center);
  installOnOverridingSubclass(center_sel::getNotificationSettings, notify::sel::get_settings, {}, *source, center);
}

void RerAvirorUNUserNotificationCenter::setUseiOS10_2_workaround(bool enable) {
  g_useiOS10_2_workaround = enable;
}

// Only the client's records are reset; methods already exchanged in classes stay exchanged.
void RerAvirorUNUserNotificationCenter::resetForTesting() {
  g_useiOS10_2_workaround = true;
  g_authorizationRequestPending = false;
  auto& s = statics();
  {
    platform::MutexLock lock(s.mutex);
    s.cachedNotificationSettings.reset();
  }
  s.previousUNDelegate = rt::WeakId();
  s.delegateUNClass = nullptr;
  s.delegateUNSubclasses.clear();
  s.injected.clear();
}

bool RerAvirorUNUserNotificationCenter::isDismissEvent(const rt::Id& response) {
  auto typed = asResponse(response);
  // A response that is not a notification response never counts as a dismissal.
  return typed && typed->action_identifier == notify::dismiss_action;
}

void RerAvirorUNUserNotificationCenter::processiOS10Open(const rt::Id& response) {
  // An open is dropped without an app id, for a dismissal, for a non-response object, for another
  // service's payload, or when normalisation gives nothing.
  if (!RerAvirorSettings::app_id() || isDismissEvent(response)) return;
  auto typed = asResponse(response);
  if (!typed) return;
  const Dict& userInfo = typed->notification.request.content.user_info;
  if (!isServicePayload(userInfo)) return;
  ui::Application* app = ui::Application::shared();
  const bool isActive =
      app && app->state() == ui::ApplicationState::active && RerAvirorSettings::inFocusDisplayType() != 2;
  auto normalised = injectionCalls().formatApsPayloadIntoStandard(userInfo, typed->action_identifier);
  if (!normalised) return;
  injectionCalls().notificationReceived(std::move(*normalised), isActive, true);
}

void RerAvirorUNUserNotificationCenter::callLegacyAppDeletegateSelector(
    const notify::Notification& notification, bool isTextReply, std::optional<std::string> actionIdentifier,
    std::optional<std::string> userText, bool fromPresentNotification, std::function<void()> completionHandler) {
  centerLog("callLegacyAppDeletegateSelector:withCompletionHandler: Fired!");
  // A single wrapper tolerates an empty handler and is copied into whichever selector is called,
  // so exactly one path finishes the handler.
  auto done = [completionHandler = std::move(completionHandler)] {
    if (completionHandler) completionHandler();
  };
  ui::Application* app = ui::Application::shared();
  rt::Id delegate = app ? app->delegate() : nullptr;
  const bool customAction = actionIdentifier && *actionIdentifier != notify::default_action;
  const auto& trigger = notification.request.trigger;
  // Only push-triggered notifications reach the app delegate; local ones, or a missing delegate,
  // complete at once.
  if (!trigger || trigger->kind != notify::Trigger::push || !delegate) {
    done();
    return;
  }
  const Dict& userInfo = notification.request.content.user_info;
  // When there is no action, the delegate is given an empty action string.
  const std::string action = actionIdentifier.value_or("");
  // The selectors are tried in order: text reply, then a non-default action, then the fetch
  // handler. For example, a content-available push coming from willPresent skips the fetch handler
  // and just completes.
  if (isTextReply && delegate->responds_to(ui::sel::handle_action_for_remote_notification_with_response.id)) {
    Dict responseInfo{{std::string(kTypedTextKey), userText.value_or("")}};
    rt::send(*delegate, ui::sel::handle_action_for_remote_notification_with_response, app->self_id(), action,
             userInfo, std::move(responseInfo), std::function<void()>(done));
  } else if (customAction && delegate->responds_to(ui::sel::handle_action_for_remote_notification.id)) {
    rt::send(*delegate, ui::sel::handle_action_for_remote_notification, app->self_id(), action, userInfo,
             std::function<void()>(done));
  } else if (delegate->responds_to(ui::sel::did_receive_remote_notification_fetch.id) &&
             (!fromPresentNotification || !trigger->content_available)) {
    // The fetch result the app reports is discarded; only the completion is forwarded.
    rt::send(*delegate, ui::sel::did_receive_remote_notification_fetch, app->self_id(), userInfo,
             std::function<void(ui::BackgroundFetchResult)>([done](ui::BackgroundFetchResult) { done(); }));
  } else {
    done();
  }
}

}  // namespace push
