// The application delegate's injected methods and the carrier class that
// copies them into the delegate's class at the first delegate set.
#include "push/delivery/app_delegate_injection.h"

#include <utility>

#include "platform/ui/application.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/delivery/bootstrap.h"

namespace push {

namespace ui = platform::ui;
namespace notify = platform::notify;
using platform::foundation::Bytes;
using platform::foundation::Dict;
using platform::foundation::Error;

namespace {

// Written by the first injecting delegate set only (main thread).
rt::Class* g_delegateClass = nullptr;
// Holds the delegate class and each registered class that has it as an ancestor, itself included;
// install chooses among these for each selector.
std::vector<rt::Class*> g_delegateSubclasses;

void log(std::string_view text) { RerAvirorSettings::reraviror_Log(kLogVerbose, text); }
bool appIdSet() { return RerAvirorSettings::app_id().has_value(); }

// The carrier is registered at load; a registry without it installs nothing.
void install(rt::SelId replacement, rt::SelId platformSel) {
  // The carrier supplies the replacement implementations. Each goes onto the first listed subclass
  // that overrides the platform selector itself, or else onto the delegate class.
  const rt::Class* carrier = rt::Runtime::shared().find(kAppDelegateCarrier);
  if (!carrier) return;
  installOnOverridingSubclass(replacement, platformSel, g_delegateSubclasses, *carrier, g_delegateClass);
}

// Sends `replacement` (the implementation the class had before) when the object has it.
template <class... A, class... Args>
void previous(rt::Object& self, const rt::Sel<void(A...)>& replacement, Args&&... args) {
  // After an exchange, the replacement selector holds the class's previous implementation. When
  // the object does not respond to it, nothing is sent.
  rt::send_if_responds(self, replacement, std::forward<Args>(args)...);
}

bool applicationIsActive() {
  ui::Application* app = ui::Application::shared();
  return app && app->state() == ui::ApplicationState::active;
}

// ---- the injecting setter (self: the application) ----

void setRerAvirorDelegate(rt::Object& self, rt::Id delegate) {
  // After the load-time exchange this runs as the application's setDelegate:, so self is the
  // application and the renamed selector holds the platform's setter.
  log("RERAVIROR setRerAvirorDelegate CALLED: " +
      (delegate ? rt::send(*delegate, rt::sel::description) : std::string("(null)")));
  auto platformSetter = [&] { previous(self, app_sel::setRerAvirorDelegate, delegate); };
  // Injection happens once. After a delegate class has been chosen, or for a null delegate, only
  // the platform setter runs.
  if (g_delegateClass || !delegate) {
    platformSetter();
    return;
  }
  // Walks up from the delegate's class to a class declaring the protocol. A null result leaves
  // g_delegateClass unset, so a later delegate set tries again.
  g_delegateClass = classWithProtocolInHierarchy(&delegate->isa(), "UIApplicationDelegate");
  if (!g_delegateClass) {
    platformSetter();
    return;
  }
  g_delegateSubclasses = subclassesOfClass(g_delegateClass);

  // The silent-notification, pre-10 phase 1 and fail-to-register replacements go in before the
  // CoronaAppDelegate check below.
  install(app_sel::remoteSilentNotification, ui::sel::did_receive_remote_notification_fetch);
  RerAvirorAppDelegate::sizzlePreiOS10MethodsPhase1();
  install(app_sel::didFailRegisterForRemoteNotification, ui::sel::did_fail_to_register_for_remote_notifications);

  // When a class named CoronaAppDelegate is registered, the registration, legacy receive and
  // lifecycle replacements are left out and only the platform setter runs.
  if (rt::Runtime::shared().find("CoronaAppDelegate")) {
    platformSetter();
    return;
  }
  install(app_sel::didRegisterForRemoteNotifications, ui::sel::did_register_for_remote_notifications);
  RerAvirorAppDelegate::sizzlePreiOS10MethodsPhase2();
  install(app_sel::applicationWillResignActive, ui::sel::will_resign_active);
  install(app_sel::applicationDidEnterBackground, ui::sel::did_enter_background);
  install(app_sel::applicationDidBecomeActive, ui::sel::did_become_active);
  install(app_sel::applicationWillTerminate, ui::sel::will_terminate);
  // The platform setter runs last, after the replacements are in the class.
  platformSetter();
}

// ---- the replacements (self: the delegate) ----

void didRegisterForRemoteNotifications(rt::Object& self, rt::Id app, Bytes token) {
  log("rerAvirorDidRegisterForRemoteNotifications:deviceToken:");
  injectionCalls().didRegisterForRemoteNotifications(app, token);
  previous(self, app_sel::didRegisterForRemoteNotifications, app, std::move(token));
}

void didFailRegisterForRemoteNotification(rt::Object& self, rt::Id app, Error error) {
  log("rerAvirorDidFailRegisterForRemoteNotification:error:");
  // Each replacement forwards to the client only when an app id is set. Whatever the app id, it
  // then passes the call on to the previous implementation.
  if (appIdSet()) injectionCalls().handleDidFailRegisterForRemoteNotification(error);
  previous(self, app_sel::didFailRegisterForRemoteNotification, app, std::move(error));
}

void didRegisterUserNotifications(rt::Object& self, rt::Id app, notify::LegacySettings settings) {
  log("rerAvirorDidRegisterUserNotifications:settings:");
  // The legacy settings' type mask is narrowed to 32 bits for the client.
  if (appIdSet()) injectionCalls().updateNotificationTypes(static_cast<std::int32_t>(settings.types));
  previous(self, app_sel::didRegisterUserNotifications, app, std::move(settings));
}

void receivedRemoteNotification(rt::Object& self, rt::Id app, Dict userInfo) {
  log("rerAvirorReceivedRemoteNotification:userInfo:");
  // The push is reported as opened, with the active flag taken from the application's current
  // state.
  if (appIdSet()) injectionCalls().notificationReceived(userInfo, applicationIsActive(), true);
  previous(self, app_sel::receivedRemoteNotification, app, std::move(userInfo));
}

// True only when userInfo["aps"] is a dictionary whose "alert" entry exists and is not null.
bool hasApsAlert(const Dict& userInfo) {
  const auto* aps = userInfo.find("aps");
  const Dict* apsDict = aps ? aps->dict() : nullptr;
  const auto* alert = apsDict ? apsDict->find("alert") : nullptr;
  return alert && !alert->is_null();
}

void remoteSilentNotification(rt::Object& self, rt::Id app, Dict userInfo,
                              std::function<void(ui::BackgroundFetchResult)> completion) {
  log("rerAvirorRemoteSilentNotification:UserInfo:fetchCompletionHandler:");
  // The delegate answers the renamed selector only when its class ended up with an implementation
  // under it, which the exchange puts there when the app had its own fetch-completion method.
  const bool appHasFetchVariant = self.responds_to(app_sel::remoteSilentNotification.id);
  bool handledByClient = false;
  if (appIdSet()) {
    // An alert push that arrives while the app is active is handed to the client as received but
    // not opened.
    if (applicationIsActive() && hasApsAlert(userInfo)) {
      injectionCalls().notificationReceived(userInfo, true, false);
    } else {
      // When the app has its own fetch method, the client gets an empty completion, and the app's
      // method is left to call it.
      handledByClient =
          injectionCalls().remoteSilentNotification(app, userInfo, appHasFetchVariant ? std::function<void(ui::BackgroundFetchResult)>{} : completion);
    }
  }
  if (appHasFetchVariant) {
    rt::send(self, app_sel::remoteSilentNotification, app, std::move(userInfo), std::move(completion));
    return;
  }
  // Without the fetch variant, the legacy receive entry gets the push if the delegate has one,
  // except on a cold start from a tap on a notification.
  if (self.responds_to(app_sel::receivedRemoteNotification.id) &&
      !RerAvirorSettings::coldStartFromTapOnNotification()) {
    rt::send(self, app_sel::receivedRemoteNotification, app, userInfo);
  }
  // The completion is called here with new data unless the client's call returned true.
  if (!handledByClient && completion) completion(ui::BackgroundFetchResult::new_data);
}

void localNotificationActionOpened(rt::Object& self, rt::Id app, std::string identifier,
                                   std::shared_ptr<notify::LocalNotification> notification,
                                   std::function<void()> completion) {
  log("rerAvirorLocalNotificationOpened:handleActionWithIdentifier:forLocalNotification:completionHandler:");
  // The action identifier goes to the client unchanged; the plain-open path below passes
  // "__DEFAULT__" in its place.
  if (appIdSet()) injectionCalls().processLocalActionBasedNotification(notification, identifier);
  previous(self, app_sel::localNotificationActionOpened, app, std::move(identifier), std::move(notification),
           completion);
  if (completion) completion();
}

void localNotificationOpened(rt::Object& self, rt::Id app, std::shared_ptr<notify::LocalNotification> notification) {
  log("rerAvirorLocalNotificationOpened:notification:");
  if (appIdSet()) injectionCalls().processLocalActionBasedNotification(notification, "__DEFAULT__");
  previous(self, app_sel::localNotificationOpened, app, std::move(notification));
}

void applicationWillResignActive(rt::Object& self, rt::Id app) {
  log("rerAvirorApplicationWillResignActive");
  // Resigning active and terminating both tell the tracker that the app is going to the
  // background. Becoming active tells it the opposite and also puts location into focus.
  if (appIdSet()) injectionCalls().trackerOnFocus(true);
  previous(self, app_sel::applicationWillResignActive, app);
}

void applicationDidEnterBackground(rt::Object& self, rt::Id app) {
  log("rerAvirorApplicationDidEnterBackground");
  // Location leaves focus only on entering the background, not on resigning active.
  if (appIdSet()) injectionCalls().locationOnFocus(false);
  previous(self, app_sel::applicationDidEnterBackground, app);
}

void applicationDidBecomeActive(rt::Object& self, rt::Id app) {
  log("rerAvirorApplicationDidBecomeActive");
  if (appIdSet()) {
    injectionCalls().trackerOnFocus(false);
    injectionCalls().locationOnFocus(true);
  }
  previous(self, app_sel::applicationDidBecomeActive, app);
}

void applicationWillTerminate(rt::Object& self, rt::Id app) {
  if (appIdSet()) injectionCalls().trackerOnFocus(true);
  previous(self, app_sel::applicationWillTerminate, app);
}

template <class R, class... A, class F>
std::pair<rt::SelId, rt::Imp> entry(const rt::Sel<R(A...)>& s, F f) {
  return {s.id, rt::Imp::make(s, f)};
}

}  // namespace

void RerAvirorAppDelegate::registerCarrierClass() {
  // A carrier already registered under this name is kept as it is.
  if (rt::Runtime::shared().find(kAppDelegateCarrier)) return;
  rt::ClassDefinition definition;
  definition.name = std::string(kAppDelegateCarrier);
  definition.superclass = "NSObject";
  definition.methods = {
      entry(app_sel::setRerAvirorDelegate, &setRerAvirorDelegate),
      entry(app_sel::remoteSilentNotification, &remoteSilentNotification),
      entry(app_sel::localNotificationActionOpened, &localNotificationActionOpened),
      entry(app_sel::didRegisterUserNotifications, &didRegisterUserNotifications),
      entry(app_sel::didFailRegisterForRemoteNotification, &didFailRegisterForRemoteNotification),
      entry(app_sel::didRegisterForRemoteNotifications, &didRegisterForRemoteNotifications),
      entry(app_sel::receivedRemoteNotification, &receivedRemoteNotification),
      entry(app_sel::localNotificationOpened, &localNotificationOpened),
      entry(app_sel::applicationWillResignActive, &applicationWillResignActive),
      entry(app_sel::applicationDidEnterBackground, &applicationDidEnterBackground),
      entry(app_sel::applicationDidBecomeActive, &applicationDidBecomeActive),
      entry(app_sel::applicationWillTerminate, &applicationWillTerminate),
  };
  // The method's body does nothing; it matters only by being present on the carrier.
  const rt::ClassSel<void()> loadedTag{"rerAvirorLoadedTagSelector"};
  definition.class_methods = {{loadedTag.id, rt::Imp::make(loadedTag, [](rt::Class&) {})}};
  rt::Runtime::shared().define(std::move(definition));
}

rt::Class* RerAvirorAppDelegate::delegateClass() { return g_delegateClass; }

void RerAvirorAppDelegate::resetForTesting() {
  g_delegateClass = nullptr;
  g_delegateSubclasses.clear();
}

void RerAvirorAppDelegate::sizzlePreiOS10MethodsPhase1() {
  // The system version is read as a float, so "9.3.5" reads as 9.3 and these installs happen,
  // while 10.0 and above skips them.
  if (isIOSVersionGreaterOrEqual(10.0)) return;
  install(app_sel::localNotificationActionOpened, ui::sel::handle_action_for_local_notification);
  install(app_sel::didRegisterUserNotifications, ui::sel::did_register_user_notification_settings);
}

void RerAvirorAppDelegate::sizzlePreiOS10MethodsPhase2() {
  if (isIOSVersionGreaterOrEqual(10.0)) return;
  install(app_sel::receivedRemoteNotification, ui::sel::did_receive_remote_notification);
  install(app_sel::localNotificationOpened, ui::sel::did_receive_local_notification);
}

}  // namespace push
