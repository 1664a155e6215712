// The presentation seam: its slot, the calls forwarded to what is installed,
// and the one line each call logs while nothing is.
#include "push/client/presentation.h"

#include <string_view>

#include "platform/base/guarded_slot.h"
#include "push/client/log.h"
#include "push/client/settings.h"

namespace push {

namespace {

platform::GuardedSlot<std::shared_ptr<Presentation>>& installed() {
  static platform::GuardedSlot<std::shared_ptr<Presentation>> p;
  return p;
}

// Each forwarded call takes its own copy of the installed pointer, so a presentation uninstalled
// meanwhile stays alive until the call returns; a miss is logged at level 5 with the call's
// selector-style name.
std::shared_ptr<Presentation> current(std::string_view call) {
  auto p = presentation();
  if (!p) RerAvirorSettings::reraviror_Log(5, std::string("No presentation installed for ") + std::string(call));
  return p;
}

}  // namespace

// Replaces the installed presentation; nullptr sends every forwarded call down its fallback path.
void setPresentation(std::shared_ptr<Presentation> p) { installed().set(std::move(p)); }

std::shared_ptr<Presentation> presentation() { return installed().get(); }

void presentShowInAppAlert(const foundation::Dict& userInfo) {
  if (auto p = current("showInAppAlert:")) p->showInAppAlert(userInfo);
}

// Without a presentation the completion still runs with no_data, so the background fetch is
// finished.
void presentAddNotificationRequest(const std::shared_ptr<OSNotificationPayload>& payload, FetchCompletion completion) {
  if (auto p = current("addNotificationRequest:completionHandler:")) {
    p->addNotificationRequest(payload, std::move(completion));
  } else if (completion) {
    completion(platform::ui::BackgroundFetchResult::no_data);
  }
}

std::shared_ptr<notify::LocalNotification> presentPrepareUILocalNotification(
    const std::shared_ptr<OSNotificationPayload>& payload) {
  if (auto p = current("prepareUILocalNotification:")) return p->prepareUILocalNotification(payload);
  return nullptr;
}

void presentDisplayWebView(const foundation::Url& url) {
  if (auto p = current("displayWebView:")) p->displayWebView(url);
}

// Unlike the other calls, a missing presentation is not logged here.
std::shared_ptr<platform::ui::ViewController> presentWebVC() {
  auto p = presentation();
  return p ? p->webVC() : nullptr;
}

std::optional<notify::Content> presentDidReceiveNotificationExtensionRequest(const notify::Request& request,
                                                                             std::optional<notify::Content> content) {
  if (auto p = current("didReceiveNotificationExtensionRequest:withMutableNotificationContent:"))
    return p->didReceiveNotificationExtensionRequest(request, std::move(content));
  // The fallback keeps content on screen: the caller's mutable content if given, else a copy of
  // the request's own content.
  return content ? content : std::optional<notify::Content>(request.content);
}

std::optional<notify::Content> presentServiceExtensionTimeWillExpireRequest(const notify::Request& request,
                                                                            std::optional<notify::Content> content) {
  if (auto p = current("serviceExtensionTimeWillExpireRequest:withMutableNotificationContent:"))
    return p->serviceExtensionTimeWillExpireRequest(request, std::move(content));
  return content ? content : std::optional<notify::Content>(request.content);
}

void presentRegisterAsUNNotificationCenterDelegate() {
  if (auto p = current("registerAsUNNotificationCenterDelegate")) p->registerAsUNNotificationCenterDelegate();
}

}  // namespace push
