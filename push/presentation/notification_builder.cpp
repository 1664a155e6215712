// Notification building and the shared delegate object.
#include "push/presentation/notification_builder.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/base/guarded_slot.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/notify/center.h"
#include "platform/ui/application.h"
#include "push/client/presentation.h"
#include "push/client/utilities.h"
#include "push/delivery/notification_dispatch.h"
#include "push/delivery/payload.h"
#include "push/presentation/attachments.h"
#include "push/presentation/extension_handlers.h"
#include "push/presentation/in_app_alert.h"
#include "push/presentation/launch_url.h"
#include "push/presentation/web_view.h"

namespace push {

namespace RerAvirorHelper {

namespace {
// Holds the shared delegate object. sharedInstance reads and replaces it only through the slot's
// update callback, whose return value it passes on.
platform::GuardedSlot<std::shared_ptr<RerAvirorObject>>& sharedObject() {
  static platform::GuardedSlot<std::shared_ptr<RerAvirorObject>> slot;
  return slot;
}
}  // namespace

std::shared_ptr<RerAvirorObject> sharedInstance() {
  return sharedObject().update([](std::shared_ptr<RerAvirorObject>& instance) {
    rt::Runtime& runtime = rt::Runtime::shared();
    rt::Class* cls = runtime.find(kRerAvirorClassName);
    // The class is looked up by name and defined, with "NSObject" as its superclass, only on first
    // use.
    if (!cls) cls = &rt::ClassBuilder<RerAvirorObject>(std::string(kRerAvirorClassName), "NSObject").define(runtime);
    // A registry swapped by a test scope has its own class: the object follows it.
    if (!instance || &instance->isa() != cls) {
      // If the class's factory yields something that is not a RerAvirorObject, the object is built
      // directly from the class.
      instance = std::dynamic_pointer_cast<RerAvirorObject>(cls->create());
      if (!instance) instance = std::make_shared<RerAvirorObject>(*cls);
    }
    return instance;
  });
}

void registerAsUNNotificationCenterDelegate() {
  auto center = notify::Center::current();
  // With no center nothing happens, and a delegate that is already set is never replaced.
  if (!center || center->delegate()) return;
  center->set_delegate(sharedInstance());
}

namespace {

// The payload's buttons as actions, in payload order; entries without an id are skipped.
std::vector<notify::Action> buttonActions(const OSNotificationPayload& payload, std::uint32_t options) {
  std::vector<notify::Action> actions;
  if (!payload.actionButtons()) return actions;
  for (const foundation::Value& button : *payload.actionButtons()) {
    const std::string* id = button["id"].string();
    if (!id) continue;
    const std::string* text = button["text"].string();
    actions.push_back(notify::Action{*id, text ? *text : "", options});
  }
  return actions;
}

}  // namespace

std::optional<std::vector<notify::Category>> existingCategories() {
  auto center = notify::Center::current();
  // With no center this returns nullopt, which callers can tell apart from an empty category list.
  if (!center) return std::nullopt;
  struct Answer {
    std::vector<notify::Category> categories;
  };
  auto answer = std::make_shared<Answer>();
  platform::dispatch::Semaphore answered;
  // The answer lives on the heap and is shared with the callback, which fills it and then signals.
  center->get_notification_categories([answer, answered](std::vector<notify::Category> categories) {
    answer->categories = std::move(categories);
    answered.signal();
  });
  // Blocks the calling thread until the center answers.
  answered.wait();
  return std::move(answer->categories);
}

void addActionButtons(const OSNotificationPayload& payload, notify::Content& content) {
  // With no buttons, neither the content nor the registered categories change.
  if (!payload.actionButtons() || payload.actionButtons()->empty()) return;
  std::vector<notify::Action> actions = buttonActions(payload, kActionOptionForeground);
  // Only a pair is reordered: [a, b] becomes [b, a]. One button, or three or more, keep payload
  // order.
  if (actions.size() == 2) std::swap(actions[0], actions[1]);

  auto existing = existingCategories();
  notify::Category category{std::string(kDynamicCategory), std::move(actions), {}, kCategoryOptionCustomDismissAction};
  std::vector<notify::Category> categories;
  if (existing) {
    for (auto& old : *existing) {
      // Other categories are kept and any earlier dynamic category is dropped, so exactly one
      // dynamic category is registered.
      if (old.identifier != kDynamicCategory) categories.push_back(std::move(old));
    }
  }
  categories.push_back(std::move(category));
  // With no center the categories are not set, yet the content still names the dynamic category.
  if (auto center = notify::Center::current()) center->set_notification_categories(std::move(categories));
  content.category_identifier = std::string(kDynamicCategory);
}

notify::Request prepareUNNotificationRequest(const OSNotificationPayload& payload) {
  notify::Content content;
  // Buttons come first so the category identifier is set before the text fields.
  addActionButtons(payload, content);
  content.title = payload.title().value_or("");
  content.subtitle = payload.subtitle().value_or("");
  content.body = payload.body().value_or("");
  content.user_info = payload.rawPayload();
  content.sound = notify::Sound{payload.sound()};
  // A badge of 0 leaves the content's badge unset.
  if (payload.badge() != 0) content.badge = static_cast<std::int64_t>(payload.badge());
  // Attachments may download media and block; addNotificationRequest runs this on the global
  // queue.
  addAttachments(payload, content);

  notify::Trigger trigger;
  trigger.kind = notify::Trigger::time_interval;
  trigger.interval = 0.25;
  trigger.repeats = false;
  // The identifier is 16 random characters, and the trigger fires once after 0.25 s.
  return notify::Request{randomStringWithLength(16), std::move(content), trigger};
}

void addNotificationRequest(std::shared_ptr<OSNotificationPayload> payload,
                            std::function<void(platform::ui::BackgroundFetchResult)> completion) {
  // The work runs on the global queue so media downloads do not block the caller.
  platform::dispatch::Queue::global().async([payload = std::move(payload), completion = std::move(completion)] {
    beginBackgroundMediaTask();
    if (payload) {
      notify::Request request = prepareUNNotificationRequest(*payload);
      // The result of adding the request is ignored.
      if (auto center = notify::Center::current()) center->add(std::move(request), [](auto) {});
    }
    // Completion always reports new data, even with a null payload, no center or a failed add.
    if (completion) completion(platform::ui::BackgroundFetchResult::new_data);
    endBackgroundMediaTask();
  });
}

std::shared_ptr<notify::LocalNotification> createUILocalNotification(const OSNotificationPayload& payload) {
  auto notification = notify::LocalNotification::make();
  notify::Category category;
  category.identifier = std::string(kDynamicCategory);
  // Legacy actions open the app (foreground activation), are not destructive
  // and need no authentication.
  std::vector<notify::Action> actions;
  for (notify::Action& action : buttonActions(payload, kActionOptionForeground)) {
    actions.push_back(std::move(action));
    // minimal_actions is set once, when the second action arrives, as the first two in reverse. A
    // third or later action leaves it unchanged.
    if (actions.size() == 2) category.minimal_actions = {actions[1], actions[0]};
  }
  category.actions = std::move(actions);

  std::vector<notify::Category> categories;
  if (platform::ui::Application* application = platform::ui::Application::shared()) {
    // A set by identifier: an older "__dynamic__" gives way to the new one.
    for (auto& old : application->current_user_notification_settings().categories) {
      if (old.identifier != kDynamicCategory) categories.push_back(std::move(old));
    }
    // The category is copied because its identifier is read again below.
    categories.push_back(category);
    // Re-registers badge, sound and alert types with the merged categories. With no application
    // nothing is registered, but the notification still names the dynamic category.
    application->register_user_notification_settings(
        notify::LegacySettings{notify::badge | notify::sound | notify::alert, std::move(categories)});
  }
  notification->category = category.identifier;
  return notification;
}

std::shared_ptr<notify::LocalNotification> prepareUILocalNotification(const OSNotificationPayload& payload) {
  auto notification = createUILocalNotification(payload);
  // The title is set only when the notification supports it.
  if (notification->responds_to(notify::sel::alert_title)) notification->alert_title = payload.title().value_or("");
  notification->alert_body = payload.body().value_or("");
  notification->user_info = payload.rawPayload();
  // With no sound in the payload, the default sound name is used.
  notification->sound_name = payload.sound() ? *payload.sound() : std::string(kLocalNotificationDefaultSoundName);
  // Unlike the content path, a badge of 0 is written out as 0.
  notification->application_icon_badge_number = static_cast<std::int64_t>(payload.badge());
  return notification;
}

}  // namespace RerAvirorHelper
namespace {

// Adapts the presentation interface to the helper functions, the alert view and the extension
// handlers.
class PresentationImpl : public Presentation {
 public:
  void showInAppAlert(const foundation::Dict& userInfo) override { RerAvirorAlertView::showInAppAlert(userInfo); }
  void addNotificationRequest(const std::shared_ptr<OSNotificationPayload>& payload, FetchCompletion completion) override {
    RerAvirorHelper::addNotificationRequest(payload, std::move(completion));
  }
  std::shared_ptr<notify::LocalNotification> prepareUILocalNotification(
      const std::shared_ptr<OSNotificationPayload>& payload) override {
    // A null payload gives a null notification.
    return payload ? RerAvirorHelper::prepareUILocalNotification(*payload) : nullptr;
  }
  void displayWebView(const foundation::Url& url) override { RerAvirorHelper::displayWebView(url); }
  std::shared_ptr<platform::ui::ViewController> webVC() override { return RerAvirorHelper::webVC(); }
  void registerAsUNNotificationCenterDelegate() override { RerAvirorHelper::registerAsUNNotificationCenterDelegate(); }
  std::optional<notify::Content> didReceiveNotificationExtensionRequest(
      const notify::Request& request, std::optional<notify::Content> content) override {
    return RerAvirorNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(request,
                                                                                               std::move(content));
  }
  std::optional<notify::Content> serviceExtensionTimeWillExpireRequest(
      const notify::Request& request, std::optional<notify::Content> content) override {
    return RerAvirorNotificationServiceExtensionHandler::serviceExtensionTimeWillExpireRequest(request,
                                                                                              std::move(content));
  }
};

}  // namespace

void installPresentation() {
  // An installed PresentationImpl is left in place; any other implementation is replaced.
  if (std::dynamic_pointer_cast<PresentationImpl>(presentation())) return;
  setPresentation(std::make_shared<PresentationImpl>());
}

// The next sharedInstance call creates a new object.
void resetBuilderForTesting() { RerAvirorHelper::sharedObject().set(nullptr); }

}  // namespace push
