// Received and opened notification processing and the analytics bridge's start.
#include "push/delivery/processing.h"

#include "platform/base/thread_safety.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "platform/os/process_info.h"
#include "platform/runtime/message.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"
#include "push/client/client.h"
#include "push/client/log.h"
#include "push/client/presentation.h"
#include "push/client/request.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/delivery/analytics_bridge.h"
#include "push/delivery/notification_dispatch.h"
#include "push/subscription/badge.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"

namespace push {

using foundation::Dict;
using foundation::Value;

namespace {

// A standard user-defaults key that holds the id last reported as opened, so the record survives
// restarts.
constexpr std::string_view kLastMessageOpenedKey = "GT_LAST_MESSAGE_OPENED_";
// Returned by checkForProcessedDups for a repeat. Any other non-null answer is the new id to
// store.
constexpr std::string_view kDup = "dup";

// The last ids seen by notificationReceived, kept apart for an active and a non-active app, so one
// id can pass once in each state.
struct ProcessingState {
  platform::Mutex mutex;
  std::optional<std::string> lastAppActiveMessageId GUARDED_BY(mutex);
  std::optional<std::string> lastnonActiveMessageId GUARDED_BY(mutex);
};

ProcessingState& ps() {
  static auto* s = new ProcessingState();
  return *s;
}

// A null application counts as not active.
bool processingAppIsActive(platform::ui::Application* app) {
  return app && app->state() == platform::ui::ApplicationState::active;
}

std::optional<std::string> valueText(const Value& v) {
  if (const std::string* s = v.string()) return *s;
  return std::nullopt;
}

// "custom" → "a" → "actionSelected", else the top-level one.
std::optional<std::string> actionSelected(const Dict& payload) {
  // The nested value wins. The top-level one is used only when the nested value is absent or not
  // text.
  if (auto inCustom = valueText(payload.get("custom")["a"]["actionSelected"])) return inCustom;
  return valueText(payload.get("actionSelected"));
}

// Runs the duplicate check against one of the last-id statics.
bool isDuplicate(const Dict* section, std::optional<std::string> ProcessingState::*last) {
  // The stored id is copied under the lock, compared outside it, and replaced only by a new id. A
  // section without a text id is never a repeat and leaves the stored id as it was.
  std::optional<std::string> previous;
  {
    platform::MutexLock lock(ps().mutex);
    previous = ps().*last;
  }
  auto answer = RerAvirorProcessing::checkForProcessedDups(section, previous);
  if (answer == kDup) return true;
  if (answer) {
    platform::MutexLock lock(ps().mutex);
    ps().*last = std::move(answer);
  }
  return false;
}

}  // namespace

void RerAvirorProcessing::notificationBlocks(OSHandleNotificationReceivedBlock receivedBlock,
                                             OSHandleNotificationActionBlock actionBlock) {
  push::notificationBlocks(std::move(receivedBlock), std::move(actionBlock));
}

void RerAvirorProcessing::startAnalyticsBridge() {
  if (RerAvirorTrackDavidizeAnalytics::needsRemoteParams()) RerAvirorTrackDavidizeAnalytics::init();
}

std::optional<std::string> RerAvirorProcessing::checkForProcessedDups(const Dict* section,
                                                                      const std::optional<std::string>& lastMessageId) {
  // For example, with last "x", id "x" gives "dup" and id "y" gives "y". A missing section or id
  // gives nullopt.
  if (!section) return std::nullopt;
  auto id = valueText(section->get("i"));
  if (!id) return std::nullopt;
  if (lastMessageId && *id == *lastMessageId) return std::string(kDup);
  return id;
}

void RerAvirorProcessing::notificationReceived(const Dict& payload, bool isActive, bool opened) {
  // The gates run in order: privacy consent, an app id, then a push with a text id.
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  if (!RerAvirorSettings::app_id()) return;
  if (!isRerAvirorPayload(payload)) return;

  RerAvirorSettings::reraviror_Log(kLogVerbose, "notificationOpened:isActive called!");

  // The "os_data" section is preferred. section is nullptr when neither is a dictionary.
  const Dict* section = payload.get("os_data").dict();
  if (!section) section = payload.get("custom").dict();

  // Stored before any handler runs, because the handlers read only the stored copy.
  lastMessageReceived(payload);

  const auto displayType = static_cast<OSInFocusDisplayMode>(RerAvirorSettings::inFocusDisplayType());
  if (isActive) {
    // While the app is active, a visible push in InAppAlert mode shows the alert and stops, with
    // no received block and no open handling.
    if (isDuplicate(section, &ProcessingState::lastAppActiveMessageId)) return;
    if (displayType == OSNotificationDisplayTypeInAppAlert && !isRemoteSilentNotification(payload)) {
      presentShowInAppAlert(payload);
      return;
    }
    handleNotificationReceived(displayType);
  } else {
    // A non-active app skips the received block and goes straight to open handling.
    if (isDuplicate(section, &ProcessingState::lastnonActiveMessageId)) return;
  }

  if (opened) {
    const OSOpenActionKind type =
        actionSelected(payload) ? OSNotificationActionTypeActionTaken : OSNotificationActionTypeOpened;
    handleNotificationOpened(payload, isActive, type, displayType);
  }
}

void RerAvirorProcessing::handleNotificationOpened(const Dict& payload, bool isActive, std::uint64_t actionType,
                                                   std::uint64_t displayType) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(
          "handleNotificationOpened:isActive:actionType:displayType:"))
    return;

  // The opened road reads "custom" first, the received road "os_data".
  const Dict* section = payload.get("custom").dict();
  if (!section) section = payload.get("os_data").dict();
  // With neither section, an empty dictionary is used, so the id and URL come out nullopt while
  // the badge clearing and the action still run.
  static const Dict kNone;
  if (!section) section = &kNone;

  // A nullopt id makes submitNotificationOpened return at once.
  submitNotificationOpened(valueText(section->get("i")));
  launchWebURL(valueText(section->get("u")));
  RerAvirorBadge::clearBadgeCount(true);

  std::optional<std::string> actionID;
  if (actionType == OSNotificationActionTypeActionTaken) actionID = actionSelected(payload);

  // Stored again so handleNotificationAction parses this payload and not one stored in between.
  lastMessageReceived(payload);

  // An active app with display None skips both the analytics event and the action block. The
  // submission above has still run.
  if (!(isActive && displayType == OSNotificationDisplayTypeNone))
    handleNotificationAction(actionType, actionID, displayType);
}

void RerAvirorProcessing::submitNotificationOpened(const std::optional<std::string>& messageId) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  auto& defaults = platform::os::UserDefaults::standard();
  const auto stored = defaults.string(kLastMessageOpenedKey);
  // For example, with "abc" stored, id "abc" sends nothing.
  if (!messageId || messageId == stored) return;

  auto request = OSRequestSubmitNotificationOpened::withUserId(
      RerAvirorStateObjects::currentSubscriptionState()->userId(), RerAvirorSettings::app_id(), true, messageId);
  // Sent with no success or failure callback.
  RerAvirorClient::sharedClient().executeRequest(request, nullptr, nullptr);

  // Stored whatever the answer: an open is reported at most once.
  defaults.set(kLastMessageOpenedKey, Value(*messageId));
  defaults.synchronize();
}

void RerAvirorProcessing::launchWebURL(const std::optional<std::string>& urlText) {
  auto trimmed = trimURLSpacing(urlText);
  // Empty or unverified text ends here without scheduling anything.
  if (!trimmed || trimmed->empty() || !verifyURL(trimmed)) return;
  auto url = foundation::Url::parse(*trimmed);
  if (!url) return;
  static const int kTarget = 0;
  // The parsed URL is copied into the task, and the web view is shown half a second later on the
  // current run loop.
  platform::dispatch::RunLoop::current().perform_after(&kTarget, "displayWebView:", platform::dispatch::Duration(0.5),
                                                       [url = *url] { presentDisplayWebView(url); });
}

bool RerAvirorProcessing::remoteSilentNotification(
    platform::ui::Application* application, const Dict& userInfo,
    std::function<void(platform::ui::BackgroundFetchResult)> completionHandler) {
  if (!application) application = platform::ui::Application::shared();
  // A push is rich when it has a short-form dictionary under "os_data" → "buttons", or a top-level
  // "at" or "o". A rich push is posted again as a local notification.
  const bool rich = userInfo.get("os_data")["buttons"].is_dict() || !userInfo.get("at").is_null() ||
                    !userInfo.get("o").is_null();
  if (rich) {
    auto payload = OSNotificationPayload::parseWithApns(userInfo);
    // Only this branch hands completionHandler on and returns true. Every other path returns false
    // without calling it.
    if (isIOSVersionGreaterOrEqual(10.0)) {
      presentAddNotificationRequest(payload, std::move(completionHandler));
      return true;
    }
    if (auto local = presentPrepareUILocalNotification(payload); local && application)
      application->schedule_local_notification(std::move(local));
    return false;
  }

  const bool silent = isRemoteSilentNotification(userInfo);
  // A null application counts as background.
  const auto state = application ? application->state() : platform::ui::ApplicationState::background;
  if (state == platform::ui::ApplicationState::background) {
    lastMessageReceived(userInfo);
    // In background only the received block runs, with None for a silent push, and there is no
    // open handling.
    handleNotificationReceived(silent ? OSNotificationDisplayTypeNone : OSNotificationDisplayTypeNotification);
    return false;
  }
  lastMessageReceived(userInfo);
  // An inactive app gets no received block. A non-silent push then goes through
  // notificationReceived as non-active and opened.
  if (state == platform::ui::ApplicationState::active) handleNotificationReceived(OSNotificationDisplayTypeNotification);
  if (!silent) notificationReceived(userInfo, false, true);
  return false;
}

void RerAvirorProcessing::processLocalActionBasedNotification(
    const std::shared_ptr<platform::notify::LocalNotification>& notification,
    const std::optional<std::string>& identifier) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  // A missing notification or empty user info ends here.
  if (!notification || notification->user_info.empty()) return;
  auto standard = formatApsPayloadIntoStandard(notification->user_info, identifier);
  if (!standard) return;
  const bool isActive = processingAppIsActive(platform::ui::Application::shared());
  notificationReceived(*standard, isActive, true);
  // For a non-active app, handleNotificationOpened is also called directly with ActionTaken and
  // Notification display.
  if (!isActive)
    handleNotificationOpened(*standard, false, OSNotificationActionTypeActionTaken,
                             OSNotificationDisplayTypeNotification);
}

std::optional<platform::notify::Content> RerAvirorProcessing::didReceiveNotificationExtensionRequest(
    const platform::notify::Request& request, std::optional<platform::notify::Content> content) {
  return presentDidReceiveNotificationExtensionRequest(request, std::move(content));
}

std::optional<platform::notify::Content> RerAvirorProcessing::serviceExtensionTimeWillExpireRequest(
    const platform::notify::Request& request, std::optional<platform::notify::Content> content) {
  return presentServiceExtensionTimeWillExpireRequest(request, std::move(content));
}

void RerAvirorProcessing::setLastAppActiveMessageId(std::optional<std::string> messageId) {
  platform::MutexLock lock(ps().mutex);
  // Lets callers seed the active-app duplicate check.
  ps().lastAppActiveMessageId = std::move(messageId);
}

void RerAvirorProcessing::setLastnonActiveMessageId(std::optional<std::string> messageId) {
  platform::MutexLock lock(ps().mutex);
  ps().lastnonActiveMessageId = std::move(messageId);
}

// Clears both last ids, then the dispatch and analytics state.
void RerAvirorProcessing::resetForTesting() {
  {
    platform::MutexLock lock(ps().mutex);
    ps().lastAppActiveMessageId.reset();
    ps().lastnonActiveMessageId.reset();
  }
  resetDispatchStatics();
  RerAvirorTrackDavidizeAnalytics::reset();
}

}  // namespace push
