// From a delivered or tapped push to the app's two blocks: the last push, the
// once-per-id guards, the service and silence tests and the tapped-push
// normaliser.
#include "push/delivery/notification_dispatch.h"

#include <utility>

#include "platform/base/thread_safety.h"
#include "platform/os/bundle.h"
#include "push/client/presentation.h"
#include "push/client/utilities.h"
#include "push/delivery/analytics_bridge.h"

namespace push {

using foundation::Array;
using foundation::Dict;
using foundation::Value;

namespace {

// Shared state behind one mutex: the user info of the push being handled, the app's two blocks,
// the last id each block ran for, and the background task kept while media downloads run. Every
// function below reads or writes it only while holding the mutex.
struct DispatchState {
  platform::Mutex mutex;
  std::optional<Dict> lastMessage GUARDED_BY(mutex);
  OSHandleNotificationReceivedBlock receivedBlock GUARDED_BY(mutex);
  OSHandleNotificationActionBlock actionBlock GUARDED_BY(mutex);
  // Starts as an empty string rather than nullopt, and resetDispatchForTesting restores that same
  // value. Received and opened ids are tracked apart, so one push can reach each block once.
  std::optional<std::string> lastReceivedNotificationID GUARDED_BY(mutex) = std::string();
  std::optional<std::string> lastOpenedNotificationID GUARDED_BY(mutex);
  // background_task_invalid marks an empty slot; beginBackgroundMediaTask tests for exactly this
  // value.
  platform::ui::BackgroundTaskId mediaBackgroundTask GUARDED_BY(mutex) = platform::ui::background_task_invalid;
  int mediaTaskUsers GUARDED_BY(mutex) = 0;  // begun and not yet ended uses of mediaBackgroundTask
};

// Allocated once and never deleted, so the state is not destroyed at program exit.
DispatchState& ds() {
  static auto* s = new DispatchState();
  return *s;
}

// Present means the looked-up value is not null, so a key holding null reads as absent here.
bool hasKey(const Value& container, std::string_view key) { return !container[key].is_null(); }

// A missing id never matches: a push without one is never a repeat.
bool sameId(const std::optional<std::string>& id, const std::optional<std::string>& last) {
  // For example, id "a1" against last "a1" is a repeat, while id "a1" against a nullopt last is
  // not.
  return id && last && *id == *last;
}

// Turns short-form entries {"n", "i"} into {"text", "id"}. An entry without a text "n" is dropped,
// and a missing id falls back to the text, so {"n":"Yes"} becomes {"text":"Yes","id":"Yes"}.
Array standardButtons(const Array& list) {
  Array out;
  for (const Value& entry : list) {
    const std::string* name = entry["n"].string();
    if (!name) continue;
    const std::string* id = entry["i"].string();
    out.emplace_back(Dict{{"text", *name}, {"id", id ? *id : *name}});
  }
  return out;
}

}  // namespace

// Replaces the stored message whole, and nullopt clears it. Both handlers below read only this
// stored copy, so a caller must store the push before calling them.
void lastMessageReceived(std::optional<Dict> message) {
  platform::MutexLock lock(ds().mutex);
  ds().lastMessage = std::move(message);
}

// Returns a copy taken under the lock, so later stores do not change it.
std::optional<Dict> lastMessageReceived() {
  platform::MutexLock lock(ds().mutex);
  return ds().lastMessage;
}

// Both blocks are replaced together. An empty received block makes handleNotificationReceived do
// nothing, and an empty action block still lets the open be tracked.
void notificationBlocks(OSHandleNotificationReceivedBlock receivedBlock, OSHandleNotificationActionBlock actionBlock) {
  platform::MutexLock lock(ds().mutex);
  ds().receivedBlock = std::move(receivedBlock);
  ds().actionBlock = std::move(actionBlock);
}

// Only a text value counts: {"custom":{"i":5}} fails and {"custom":{"i":"5"}} passes. Either shape
// is enough.
bool isRerAvirorPayload(const Dict& message) {
  return message.get("custom")["i"].is_string() || message.get("os_data")["i"].is_string();
}

bool isRerAvirorPayload(const std::optional<Dict>& message) { return message && isRerAvirorPayload(*message); }

// Any sign of visible content makes the push non-silent: a badge, sound or alert at top level or
// in "aps", the short-form keys "m", "o" or "s", a non-empty title, or buttons under "os_data". An
// empty title does not count.
bool isRemoteSilentNotification(const Dict& m) {
  const Value& aps = m.get("aps");
  if (!m.get("badge").is_null()) return false;
  if (hasKey(aps, "badge")) return false;
  if (!m.get("m").is_null()) return false;
  if (!m.get("o").is_null()) return false;
  if (!m.get("s").is_null()) return false;
  if (const std::string* title = m.get("title").string(); title && !title->empty()) return false;
  if (!m.get("sound").is_null()) return false;
  if (hasKey(aps, "sound")) return false;
  if (hasKey(aps, "alert")) return false;
  if (hasKey(m.get("os_data"), "buttons")) return false;
  return true;
}

// The block and the message are copied under the lock, then parsed and called outside it, so the
// block never runs with the mutex held.
void handleNotificationReceived(OSInFocusDisplayMode displayType) {
  OSHandleNotificationReceivedBlock block;
  std::optional<Dict> message;
  {
    platform::MutexLock lock(ds().mutex);
    block = ds().receivedBlock;
    message = ds().lastMessage;
  }
  // A missing block, a missing message or a push without a text id ends here and leaves the last
  // received id unchanged.
  if (!block || !isRerAvirorPayload(message)) return;
  auto payload = OSNotificationPayload::parseWithApns(message);
  auto notification = std::make_shared<OSNotification>(payload, displayType);
  {
    platform::MutexLock lock(ds().mutex);
    // The check and the store happen in one locked step, and the id is stored before the block
    // runs. A push without an id stores nullopt and is never a repeat.
    if (sameId(payload->notificationID(), ds().lastReceivedNotificationID)) return;
    ds().lastReceivedNotificationID = payload->notificationID();
  }
  block(notification);
}

// Follows the same order as the received handler, but tracks the open for analytics before calling
// the block.
void handleNotificationAction(OSOpenActionKind actionType, const std::optional<std::string>& actionID,
                              OSInFocusDisplayMode displayType) {
  std::optional<Dict> message;
  {
    platform::MutexLock lock(ds().mutex);
    message = ds().lastMessage;
  }
  if (!isRerAvirorPayload(message)) return;
  // actionID is nullopt for a plain open. processing.cpp passes a selected action only for
  // ActionTaken.
  auto action = std::make_shared<OSNotificationAction>(actionType, actionID);
  auto payload = OSNotificationPayload::parseWithApns(message);
  auto notification = std::make_shared<OSNotification>(payload, displayType);
  auto result = std::make_shared<OSNotificationOpenedResult>(notification, action);
  OSHandleNotificationActionBlock block;
  {
    platform::MutexLock lock(ds().mutex);
    // A repeat of the last opened id ends here, before tracking, so consecutive deliveries of one
    // id are counted once.
    if (sameId(payload->notificationID(), ds().lastOpenedNotificationID)) return;
    ds().lastOpenedNotificationID = payload->notificationID();
    block = ds().actionBlock;
  }
  RerAvirorTrackDavidizeAnalytics::trackOpenEvent(*result);
  if (block) block(result);
}

// Both input shapes are handled. An "os_data" dictionary is one; otherwise a "custom" dictionary
// is required. Buttons and the selected action are gathered into additional, then merged at top
// level for the data shape or into custom → "a" otherwise.
std::optional<Dict> formatApsPayloadIntoStandard(const Dict& userInfo, const std::optional<std::string>& identifier) {
  const bool dataShape = userInfo.get("os_data").is_dict();
  // The input is never changed. Every edit goes to this copy.
  Dict copy = userInfo;
  Dict additional;
  Dict custom;
  const Array* buttonList = nullptr;
  bool listForm = false;

  if (dataShape) {
    // Under "os_data", "buttons" may be the list itself (list form) or a short-form dictionary
    // whose "o" holds the list.
    const Value& buttons = userInfo.get("os_data")["buttons"];
    if (const Array* list = buttons.array()) {
      buttonList = list;
      listForm = true;
    } else {
      buttonList = buttons["o"].array();
    }
  } else {
    const Dict* customIn = userInfo.get("custom").dict();
    if (!customIn) return std::nullopt;
    custom = *customIn;
    // Existing "a" data is kept and extended, so its keys survive unless they are named
    // "actionButtons" or "actionSelected".
    if (const Dict* a = custom.get("a").dict()) additional = *a;
    buttonList = userInfo.get("o").array();
  }

  // Set even when the result is empty, that is, when a list existed but no entry had text.
  if (buttonList) additional.set("actionButtons", standardButtons(*buttonList));
  // An empty identifier names no action, like a missing one.
  if (identifier && !identifier->empty() && *identifier != platform::notify::default_action)
    additional.set("actionSelected", *identifier);

  // With nothing to add, the copy equals the input. For example, a custom-shape push without "o"
  // and with the default action comes back unchanged.
  if (!additional.empty()) {
    if (dataShape) {
      // In the data shape the additions go to the top level, where the payload parser collects
      // every key outside "aps" and "os_data" as additional data.
      for (const auto& [key, value] : additional) copy.set(key, value);
      const Value& buttons = userInfo.get("os_data")["buttons"];
      // A message-less short form keeps its "aps": an alert of nothing is no alert.
      if (!listForm && !buttons.is_null() && !buttons["m"].is_null())
        copy.set("aps", Dict{{"alert", buttons["m"]}});
    } else {
      custom.set("a", std::move(additional));
      copy.set("custom", std::move(custom));
      // A top-level "m" becomes the "aps" alert, so parseOriginalPayload no longer reads this push
      // as a short form.
      if (!copy.get("m").is_null()) copy.set("aps", Dict{{"alert", copy.get("m")}});
    }
  }
  return copy;
}

std::optional<std::string> getAppName() {
  // Returns nullopt when the key is absent or its value is not text.
  if (const std::string* name = platform::os::Bundle::main().object_for_info_key("CFBundleName").string()) return *name;
  return std::nullopt;
}

bool canGetNotificationTypes() { return isIOSVersionGreaterOrEqual(8.0); }

namespace {
// Empties the media task's slot (under the dispatch lock) and gives what it held.
platform::ui::BackgroundTaskId takeMediaTaskLocked() REQUIRES(ds().mutex) {
  // The count is zeroed together with the slot, so the next begin starts again at 1.
  ds().mediaTaskUsers = 0;
  return std::exchange(ds().mediaBackgroundTask, platform::ui::background_task_invalid);
}

// The invalid id is ignored, so callers can pass whatever takeMediaTaskLocked returned, even from
// an empty slot.
void endBackgroundTask(platform::ui::BackgroundTaskId id) {
  auto* app = platform::ui::Application::shared();
  if (app && id != platform::ui::background_task_invalid) app->end_background_task(id);
}

// Ends the media task whoever still uses it (its expiry).
void expireBackgroundMediaTask() {
  // Afterwards the count is 0 and the slot is empty, so a later endBackgroundMediaTask takes the
  // invalid id and ends nothing.
  platform::ui::BackgroundTaskId id;
  {
    platform::MutexLock lock(ds().mutex);
    id = takeMediaTaskLocked();
  }
  endBackgroundTask(id);
}
}  // namespace

// One task serves overlapping users (downloads on several threads), so none
// is overwritten in the slot and left running.
void beginBackgroundMediaTask() {
  auto* app = platform::ui::Application::shared();
  // With no shared application nothing is begun, and a matching end finds an empty slot and does
  // nothing.
  if (!app) return;
  {
    platform::MutexLock lock(ds().mutex);
    // Fast path: a running task only gains a user.
    if (ds().mediaBackgroundTask != platform::ui::background_task_invalid) {
      ++ds().mediaTaskUsers;
      return;
    }
  }
  // The task is begun outside the lock, so another thread may fill the slot before the second
  // locked step.
  const auto id = app->begin_background_task(std::nullopt, [] { expireBackgroundMediaTask(); });
  bool spare = false;
  {
    platform::MutexLock lock(ds().mutex);
    // Checked again under the lock. If two threads both saw an empty slot and both began a task,
    // the first stores its id with count 1, and the second counts itself (2) and ends its own
    // spare task.
    if (ds().mediaBackgroundTask == platform::ui::background_task_invalid) {
      ds().mediaBackgroundTask = id;
      ds().mediaTaskUsers = 1;
    } else {
      ++ds().mediaTaskUsers;  // another thread began one meanwhile
      spare = true;
    }
  }
  if (spare) app->end_background_task(id);
}

void endBackgroundMediaTask() {
  platform::ui::BackgroundTaskId id;
  {
    platform::MutexLock lock(ds().mutex);
    // Only counts above 1 are decremented. The last user ends the task, and so does a call made
    // after expiry zeroed the count. Begin, begin, end, end gives counts 1, 2, 1, and then the
    // task ends.
    if (ds().mediaTaskUsers > 1) {
      --ds().mediaTaskUsers;
      return;
    }
    id = takeMediaTaskLocked();
  }
  endBackgroundTask(id);
}

platform::ui::BackgroundTaskId mediaBackgroundTask() {
  platform::MutexLock lock(ds().mutex);
  // Returns background_task_invalid while no task is held.
  return ds().mediaBackgroundTask;
}

std::shared_ptr<platform::ui::ViewController> webVC() { return presentWebVC(); }

// The blocks, the last received id and the media task are left as they are, so a push whose id
// matches the last received one is still skipped.
void resetLocals() {
  platform::MutexLock lock(ds().mutex);
  ds().lastMessage.reset();
  ds().lastOpenedNotificationID.reset();
}

// Restores every field to its starting value. The media slot is emptied without ending the task it
// held.
void resetDispatchForTesting() {
  platform::MutexLock lock(ds().mutex);
  ds().lastMessage.reset();
  ds().receivedBlock = nullptr;
  ds().actionBlock = nullptr;
  ds().lastReceivedNotificationID = std::string();
  ds().lastOpenedNotificationID.reset();
  ds().mediaBackgroundTask = platform::ui::background_task_invalid;
  ds().mediaTaskUsers = 0;
}

}  // namespace push
