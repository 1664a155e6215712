// The in-app alert.
#include "push/presentation/in_app_alert.h"

#include <algorithm>
#include <string>

#include "platform/base/thread_safety.h"
#include "platform/os/bundle.h"
#include "push/delivery/notification.h"
#include "push/delivery/notification_dispatch.h"
#include "push/delivery/payload.h"
#include "push/delivery/processing.h"

namespace push {

namespace {

// Holds the strong references that keep each delegate alive until its alert is tapped. The vector
// is touched only under the mutex.
struct Pending {
  platform::Mutex mutex;
  std::vector<std::shared_ptr<RerAvirorAlertViewDelegate>> delegates GUARDED_BY(mutex);
};

Pending& pending() {
  // The list is heap-allocated and never freed, so no static destructor ever runs on it.
  static auto* list = new Pending();  // lives for the process
  return *list;
}

// Returns null both when the key is absent and when its value is not an array.
const foundation::Array* arrayAt(const foundation::Dict& dict, std::string_view key) {
  const foundation::Value* value = dict.find(key);
  return value ? value->array() : nullptr;
}

// Records the tapped button's id in the copy of the message, by its shape.
void recordActionSelected(foundation::Dict& message, const std::string& actionId) {
  // A message carrying "os_data" but no "actionbuttons" gets the id at its top level.
  const foundation::Value* osData = message.find("os_data");
  if (osData && !message.contains("actionbuttons")) {
    message.set("actionSelected", actionId);
    return;
  }
  // A message with a "buttons" key also takes the id at its top level.
  if (message.contains("buttons")) {
    message.set("actionSelected", actionId);
    return;
  }
  // In every other shape the id goes inside custom.a. Both dictionaries are copied out here and
  // written back at the end. Missing ones start empty, so the message may gain an empty "custom":
  // {"a": {}}.
  foundation::Dict custom;
  if (const foundation::Value* found = message.find("custom"); found && found->dict()) custom = *found->dict();
  foundation::Dict additional;
  if (const foundation::Value* found = custom.find("a"); found && found->dict()) additional = *found->dict();
  // The id is set only when a button list exists under custom.a "actionButtons", or under the
  // message's "o" or "actionbuttons".
  if (arrayAt(additional, "actionButtons") || arrayAt(message, "o") || arrayAt(message, "actionbuttons")) {
    additional.set("actionSelected", actionId);
  }
  custom.set("a", std::move(additional));
  message.set("custom", std::move(custom));
}

}  // namespace

RerAvirorAlertViewDelegate::RerAvirorAlertViewDelegate(foundation::Dict message, foundation::Array buttons)
    : message_(std::move(message)), buttons_(std::move(buttons)) {}

std::shared_ptr<RerAvirorAlertViewDelegate> RerAvirorAlertViewDelegate::initWithMessageDict(
    foundation::Dict message, foundation::Array buttons) {
  // The delegate is added to the pending list before it is returned, so it is kept alive before
  // any alert uses it.
  auto delegate = std::make_shared<RerAvirorAlertViewDelegate>(std::move(message), std::move(buttons));
  platform::MutexLock lock(pending().mutex);
  pending().delegates.push_back(delegate);
  return delegate;
}

std::vector<std::shared_ptr<RerAvirorAlertViewDelegate>> RerAvirorAlertViewDelegate::pendingAlertDelegates() {
  platform::MutexLock lock(pending().mutex);
  // Returns a copy taken under the lock, so callers can iterate it while taps remove entries.
  return pending().delegates;
}

void RerAvirorAlertViewDelegate::clicked_button(ui::AlertView&, int buttonIndex) {
  auto self = shared_from_this();  // the pending list may hold the last reference
  // Index 0 is "Close" and gives the opened type. Every other index, negative ones included, gives
  // action taken, but only positive indexes record a button id.
  OSOpenActionKind actionType = buttonIndex == 0 ? OSNotificationActionTypeOpened : OSNotificationActionTypeActionTaken;
  if (buttonIndex > 0) {
    foundation::Dict annotated = message_;
    // Index 2, for example, maps to buttons_[1]. An index past the list, or an entry with no
    // string "id", still reports action taken, just without "actionSelected".
    const auto index = static_cast<std::size_t>(buttonIndex - 1);
    if (index < buttons_.size()) {
      if (const std::string* id = buttons_[index]["id"].string()) recordActionSelected(annotated, *id);
    }
    message_ = std::move(annotated);
  }
  // The opened road runs outside the lock, using the message as annotated above.
  RerAvirorProcessing::handleNotificationOpened(message_, true, actionType, OSNotificationDisplayTypeInAppAlert);

  platform::MutexLock lock(pending().mutex);
  auto& list = pending().delegates;
  // Removes every entry that points to this delegate. The `self` reference keeps it alive until
  // the method returns.
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
}

void RerAvirorAlertView::showInAppAlert(const foundation::Dict& userInfo) {
  auto payload = OSNotificationPayload::parseWithApns(userInfo);
  foundation::Array buttons;
  // If parsing fails or there are no action buttons, the list stays empty and the alert shows only
  // "Close".
  if (payload && payload->actionButtons()) buttons = *payload->actionButtons();
  auto delegate = RerAvirorAlertViewDelegate::initWithMessageDict(userInfo, buttons);

  std::string title = payload ? payload->title().value_or("") : "";
  std::string body = payload ? payload->body().value_or("") : "";
  std::string close = platform::os::Bundle::main().localized_string("Close", "");
  auto alert = std::make_shared<ui::AlertView>(title, body, delegate, close, std::vector<std::string>{});
  // Buttons are added after "Close" in payload order. That makes alert index i match buttons_[i -
  // 1] in clicked_button.
  for (const foundation::Value& button : buttons) {
    const std::string* text = button["text"].string();
    alert->add_button(text ? *text : "");
  }
  alert->show();

  // The received road runs only after the alert is shown.
  handleNotificationReceived(OSNotificationDisplayTypeInAppAlert);
}

void RerAvirorAlertViewDelegate::resetForTesting() {
  // `released` is declared before the lock, so it is destroyed after the lock. That way the
  // delegates' destructors run with the mutex already released.
  std::vector<std::shared_ptr<RerAvirorAlertViewDelegate>> released;
  platform::MutexLock lock(pending().mutex);
  released.swap(pending().delegates);
}

}  // namespace push
