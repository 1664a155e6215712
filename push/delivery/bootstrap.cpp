// The load-time bootstrap of the push client and the injection functions that
// put its replacement methods into the application's classes.
#include "push/delivery/bootstrap.h"

#include <utility>

#include "platform/foundation/text.h"
#include "platform/os/process_info.h"
#include "platform/ui/application.h"
#include "push/client/app_group.h"
#include "push/client/log.h"
#include "push/client/presentation.h"
#include "push/client/settings.h"
#include "push/delivery/app_delegate_injection.h"
#include "push/delivery/center_injection.h"
#include "push/delivery/notification_dispatch.h"
#include "push/delivery/processing.h"
#include "push/extras/extras_facade.h"
#include "push/subscription/registration.h"

namespace push {

namespace ui = platform::ui;

// ---- injection functions ----

bool instanceOverridesSelector(const rt::Class& cls, rt::SelId sel) {
  // True when the class's lookup differs from its superclass's, that is, when the class has its
  // own implementation. A root class counts as overriding whenever it has one.
  const rt::Class* super = cls.superclass();
  return cls.lookup(sel) != (super ? super->lookup(sel) : rt::Imp{});
}

rt::Class* classWithProtocolInHierarchy(rt::Class* cls, std::string_view protocol) {
  if (!cls) return nullptr;
  // When cls or an ancestor declares the protocol, the nearest such class is returned.
  if (cls->declares_protocol(protocol)) return cls;
  rt::Class* super = cls->superclass();
  if (!super) return nullptr;
  rt::Class* found = classWithProtocolInHierarchy(super, protocol);
  return found ? found : cls;
}

bool addOrExchangeMethod(const rt::Class& source, rt::SelId newSel, rt::Class* target, rt::SelId targetSel) {
  if (!target) return false;
  // The source's own entry or an inherited one, as an instance-method lookup finds it.
  rt::Imp imp = source.lookup(newSel);
  // When the target already resolves the platform selector, the function returns true. The
  // source's implementation is added under the new selector and the two are exchanged, so the
  // platform selector runs the new code and the new selector runs the old. Otherwise the source's
  // implementation goes straight in under the platform selector and the function returns false.
  if (target->resolve(targetSel)) {
    if (imp) target->add_method(newSel, imp);
    // Without an implementation to move in, exchanging would leave the
    // platform selector empty: only an entry the target already has moves.
    if (!target->lookup(newSel)) return true;
    auto original = target->resolve(targetSel);
    auto replacement = target->resolve(newSel);
    if (original && replacement) rt::exchange(*original, *replacement);
    return true;
  }
  target->add_method(targetSel, imp);
  return false;
}

rt::Class* overridingCandidate(rt::SelId targetSel, const std::vector<rt::Class*>& candidates, rt::Class* fallback) {
  // The first candidate in list order that overrides the selector itself wins. Null entries are
  // skipped, and an empty list gives the fallback.
  for (rt::Class* candidate : candidates) {
    if (candidate && instanceOverridesSelector(*candidate, targetSel)) return candidate;
  }
  return fallback;
}

void installOnOverridingSubclass(rt::SelId newSel, rt::SelId targetSel, const std::vector<rt::Class*>& candidates,
                                 const rt::Class& source, rt::Class* fallback) {
  addOrExchangeMethod(source, newSel, overridingCandidate(targetSel, candidates, fallback), targetSel);
}

std::vector<rt::Class*> subclassesOfClass(const rt::Class* base) {
  std::vector<rt::Class*> result;
  if (!base) return result;
  for (rt::Class* cls : rt::Runtime::shared().classes()) {
    // The walk starts at the class itself, so base appears in its own result.
    for (const rt::Class* walk = cls; walk; walk = walk->superclass()) {
      if (walk == base) {
        result.push_back(cls);
        break;
      }
    }
  }
  return result;
}

// ---- what the injected methods call ----

namespace {

// Builds the table of hooks the injected methods call; the defaults forward to the client classes.
// A dynamic_cast turns an object that is not an application into nullptr.
InjectionCalls defaultCalls() {
  InjectionCalls calls;
  calls.didRegisterForRemoteNotifications = [](rt::Id app, foundation::Bytes token) {
    RerAvirorRegistration::didRegisterForRemoteNotifications(dynamic_cast<ui::Application*>(app.get()), token);
  };
  calls.handleDidFailRegisterForRemoteNotification = [](foundation::Error error) {
    RerAvirorRegistration::handleDidFailRegisterForRemoteNotification(error);
  };
  calls.updateNotificationTypes = [](std::int32_t types) { RerAvirorRegistration::updateNotificationTypes(types); };
  calls.notificationReceived = [](foundation::Dict userInfo, bool isActive, bool wasOpened) {
    RerAvirorProcessing::notificationReceived(userInfo, isActive, wasOpened);
  };
  calls.remoteSilentNotification = [](rt::Id app, foundation::Dict userInfo,
                                      std::function<void(ui::BackgroundFetchResult)> completion) {
    return RerAvirorProcessing::remoteSilentNotification(dynamic_cast<ui::Application*>(app.get()), userInfo,
                                                         std::move(completion));
  };
  calls.processLocalActionBasedNotification = [](std::shared_ptr<platform::notify::LocalNotification> notification,
                                                 std::string identifier) {
    RerAvirorProcessing::processLocalActionBasedNotification(notification,
                                                             std::optional<std::string>(std::move(identifier)));
  };
  calls.trackerOnFocus = [](bool toBackground) { RerAvirorExtras::onFocus(toBackground); };
  // Location focus takes the text "1" or "0" rather than a bool.
  calls.locationOnFocus = [](bool inFocus) { RerAvirorExtras::onfocus(inFocus ? "1" : "0"); };
  calls.isRerAvirorPayload = [](const foundation::Dict& userInfo) { return isRerAvirorPayload(userInfo); };
  calls.formatApsPayloadIntoStandard = [](const foundation::Dict& userInfo, std::optional<std::string> identifier) {
    return formatApsPayloadIntoStandard(userInfo, identifier);
  };
  calls.updateCachedBadgeValue = [](std::int64_t value) { RerAvirorAppGroup::updateCachedBadgeValue(value); };
  calls.registerAsUNNotificationCenterDelegate = [] { presentRegisterAsUNNotificationCenterDelegate(); };
  return calls;
}

}  // namespace

InjectionCalls& injectionCalls() {
  // The table is allocated once and never freed. Its fields can be replaced, and
  // resetInjectionCalls assigns a fresh default table.
  static auto* calls = new InjectionCalls(defaultCalls());
  return *calls;
}

void resetInjectionCalls() { injectionCalls() = defaultCalls(); }

// ---- bootstrap ----

namespace {

// The category's badge setter: the cached count first, then (after the
// exchange) the platform's own setter.
void setApplicationIconBadgeNumber(rt::Object& self, std::int64_t badge) {
  // The cached badge is updated first, then the platform setter runs; after the exchange it sits
  // under the renamed selector.
  injectionCalls().updateCachedBadgeValue(badge);
  if (self.responds_to(sel::reravirorSetApplicationIconBadgeNumber.id)) {
    rt::send(self, sel::reravirorSetApplicationIconBadgeNumber, badge);
  }
}

}  // namespace

void setupUNUserNotificationCenterDelegate() {
  // Nothing is done when the notification center class is not registered.
  if (!rt::Runtime::shared().find(platform::notify::kCenterClass)) return;
  RerAvirorUNUserNotificationCenter::swizzleSelectors();
  injectionCalls().registerAsUNNotificationCenterDelegate();
}

void bootstrapLoad() {
  rt::Class* application = rt::Runtime::shared().find("UIApplication");
  if (!application) return;
  // The carriers are registered first, because the installs find them by name and skip silently
  // without them.
  RerAvirorAppDelegate::registerCarrierClass();
  RerAvirorUNUserNotificationCenter::registerCarrierClass();
  // The method is added directly on UIApplication so that the later install finds this renamed
  // selector on the target. The carrier has no such method, so without this addition no exchange
  // would take place and the badge setter would stay as it is.
  application->add_method(sel::reravirorSetApplicationIconBadgeNumber.id,
                          rt::Imp::make(sel::reravirorSetApplicationIconBadgeNumber, &setApplicationIconBadgeNumber));

  RerAvirorSettings::reraviror_Log(kLogVerbose, "UIApplication(RerAviror) LOADED!");
  const std::string process = platform::os::ProcessInfo::shared().process_name();
  // Stops in these two agent processes before anything is installed.
  if (process == "IBDesignablesAgentCocoaTouch" || process == "IBDesignablesAgent-iOS") return;
  // Stops on system version 7.0 and earlier.
  if (platform::foundation::text::compare_versions(ui::Device::current().system_version(), "7.0") <= 0) return;

  rt::Class* carrier = rt::Runtime::shared().find(kAppDelegateCarrier);
  if (!carrier) return;
  // Uses the tag selector as a marker: when UIApplication already resolves it, installing again is
  // skipped.
  if (addOrExchangeMethod(*carrier, sel::rerAvirorLoadedTagSelector.id, application,
                          sel::rerAvirorLoadedTagSelector.id)) {
    RerAvirorSettings::reraviror_Log(
        kLogWarn,
        "Already swizzled UIApplication.setDelegate. Make sure the RerAviror library wasn't "
        "loaded into the runtime twice!");
    return;
  }
  // With no candidates, both installs target UIApplication itself.
  installOnOverridingSubclass(app_sel::setRerAvirorDelegate.id, ui::sel::set_delegate.id, {}, *carrier, application);
  installOnOverridingSubclass(sel::reravirorSetApplicationIconBadgeNumber.id, ui::sel::set_badge.id, {}, *carrier,
                              application);
  // The notification center setup comes last, after the application's setters have been replaced.
  setupUNUserNotificationCenterDelegate();
}

}  // namespace push
