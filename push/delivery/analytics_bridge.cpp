// Push events reported to the analytics engine found by class name, under the
// service's switch kept in the app-group defaults with the last received push.
#include "push/delivery/analytics_bridge.h"

#include <exception>

#include "platform/base/thread_safety.h"
#include "platform/os/preferences.h"
#include "platform/runtime/message.h"
#include "platform/runtime/runtime.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/delivery/notification.h"
#include "push/delivery/payload.h"
#include "push/client/app_group.h"

namespace push {

using foundation::Dict;
using foundation::Value;

namespace {

constexpr std::string_view kEnabledKey = "OS_ENABLE_DAVIDIZE_ANALYTICS";
constexpr std::string_view kReceivedTimeKey = "OS_LAST_RECIEVED_TIME";
constexpr std::string_view kReceivedIdKey = "OS_LAST_RECIEVED_NOTIFICATION_ID";
constexpr std::string_view kReceivedCampaignKey = "OS_LAST_RECIEVED_GAF_CAMPAIGN";

// A received push can produce an influence-open event only within 120 seconds of its arrival, and
// only when no open event was tracked in the last 30 seconds.
constexpr double kInfluenceWindowSeconds = 120;
constexpr double kAfterOpenSeconds = 30;

// Holds the process-wide switch and the time of the last open event, both read and written under
// the mutex. It is allocated once and never freed, so it stays usable during static destruction.
struct BridgeState {
  platform::Mutex mutex;
  bool eventsEnabled GUARDED_BY(mutex) = false;
  double lastOpenEventTime GUARDED_BY(mutex) = 0;
};

BridgeState& bs() {
  static auto* s = new BridgeState();
  return *s;
}

double bridgeNow() { return foundation::Date::now().since_1970; }

// None when the group's name is the app's own bundle identifier: reads then answer zero and writes do nothing.
std::shared_ptr<platform::os::UserDefaults> appGroup() {
  return platform::os::UserDefaults::suite(RerAvirorTrackDavidizeAnalytics::appGroupKey());
}

// These are the four string parameters every event carries; source and medium are fixed.
Dict eventParameters(const std::string& notificationId, const std::string& campaign) {
  return Dict{{"source", "RerAviror"}, {"medium", "notification"}, {"notification_id", notificationId},
              {"campaign", campaign}};
}

// The first `count` code points of UTF-8 text; never splits a character.
std::string firstCodePoints(const std::string& text, std::size_t count) {
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four. A stray continuation or invalid byte counts as one character. For "Café au
    // lait" with a count of 10, the loop stops after 11 bytes and gives "Café au la".
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short at the end of the text is clamped, so substr never reads past the text.
    if (i + len > text.size()) len = text.size() - i;
    i += len;
    ++seen;
  }
  return text.substr(0, i);
}

}  // namespace

bool RerAvirorTrackDavidizeAnalytics::needsRemoteParams() {
  return platform::rt::Runtime::shared().find(kAnalyticsClassName) != nullptr;
}

void RerAvirorTrackDavidizeAnalytics::init() {
  const auto group = appGroup();
  // The defaults are read before the lock is taken, so the mutex is not held during that access.
  const bool enabled = group && group->boolean(kEnabledKey);
  platform::MutexLock lock(bs().mutex);
  bs().eventsEnabled = enabled;
}

void RerAvirorTrackDavidizeAnalytics::updateFromDownloadParams(const Dict& params) {
  // Present switches on, whatever the value.
  const bool enabled = params.contains("fba");
  {
    platform::MutexLock lock(bs().mutex);
    bs().eventsEnabled = enabled;
  }
  // The in-memory switch changes first. The stored copy is written or removed, then synchronized,
  // only when the app group is available.
  auto group = appGroup();
  if (!group) return;
  if (enabled) {
    group->set(kEnabledKey, Value(true));
  } else {
    group->remove(kEnabledKey);
  }
  group->synchronize();
}

std::string RerAvirorTrackDavidizeAnalytics::appGroupKey() { return RerAvirorAppGroup::appGroupName(); }

void RerAvirorTrackDavidizeAnalytics::logEventWithName(const std::string& name, const Dict& parameters) {
  // The class is looked up on every call, so it is used only if it is registered at that moment.
  // An exception from the send is logged at error level and not passed on.
  platform::rt::Class* cls = platform::rt::Runtime::shared().find(kAnalyticsClassName);
  if (!cls) return;
  try {
    platform::rt::send_if_responds(*cls, kLogEventWithNameParameters, name, parameters);
  } catch (const std::exception& e) {
    RerAvirorSettings::reraviror_Log(kLogError, std::string("Analytics event not logged: ") + e.what());
  }
}

std::string RerAvirorTrackDavidizeAnalytics::getCampaignNameFromPayload(const OSNotificationPayload& payload) {
  // With template name "Sale" and id "42" this gives "Sale - 42"; a payload with only one of the
  // template fields falls through to the title.
  if (payload.templateName() && payload.templateID()) return *payload.templateName() + " - " + *payload.templateID();
  if (!payload.title()) return std::string();
  return firstCodePoints(*payload.title(), 10);
}

void RerAvirorTrackDavidizeAnalytics::trackOpenEvent(const OSNotificationOpenedResult& result) {
  {
    platform::MutexLock lock(bs().mutex);
    if (!bs().eventsEnabled) return;
    // The open time is recorded before the payload is checked, so even an open without an id holds
    // back influence events for 30 seconds.
    bs().lastOpenEventTime = bridgeNow();
  }
  const auto& notification = result.notification();
  const auto payload = notification ? notification->payload() : nullptr;
  // Every event needs an id.
  if (!payload || !payload->notificationID()) return;
  logEventWithName("os_notification_opened",
                   eventParameters(*payload->notificationID(), getCampaignNameFromPayload(*payload)));
}

void RerAvirorTrackDavidizeAnalytics::trackReceivedEvent(const OSNotificationPayload& payload) {
  if (!eventsEnabled()) return;
  const std::string campaign = getCampaignNameFromPayload(payload);
  if (auto group = appGroup()) {
    // trackInfluenceOpenEvent later reads these three values. They are written even when the
    // payload has no id, in which case the id is stored as nullopt.
    group->set(kReceivedIdKey, payload.notificationID() ? std::optional<Value>(*payload.notificationID()) : std::nullopt);
    group->set(kReceivedCampaignKey, Value(campaign));
    group->set(kReceivedTimeKey, Value(bridgeNow()));
    group->synchronize();
  }
  if (!payload.notificationID()) return;
  logEventWithName("os_notification_received", eventParameters(*payload.notificationID(), campaign));
}

void RerAvirorTrackDavidizeAnalytics::trackInfluenceOpenEvent() {
  double lastOpen;
  {
    platform::MutexLock lock(bs().mutex);
    if (!bs().eventsEnabled) return;
    lastOpen = bs().lastOpenEventTime;
  }
  auto group = appGroup();
  const double received = group ? group->real(kReceivedTimeKey) : 0;
  // A zero here means nothing was received or the app group is unavailable.
  if (received == 0) return;
  const double t = bridgeNow();
  if (t - received > kInfluenceWindowSeconds) return;
  // For a push received at 1000 with now at 1090, the 120-second window is passed, but a last open
  // at 1075 is only 15 seconds back, under 30, so no event is logged. A lastOpen of zero, as after
  // reset, passes this test.
  if (t - lastOpen < kAfterOpenSeconds) return;
  const auto id = group->string(kReceivedIdKey);
  if (!id) return;
  logEventWithName("os_notification_influence_open",
                   eventParameters(*id, group->string(kReceivedCampaignKey).value_or(std::string())));
}

bool RerAvirorTrackDavidizeAnalytics::eventsEnabled() {
  platform::MutexLock lock(bs().mutex);
  return bs().eventsEnabled;
}

void RerAvirorTrackDavidizeAnalytics::reset() {
  platform::MutexLock lock(bs().mutex);
  bs().eventsEnabled = false;
  bs().lastOpenEventTime = 0;
}

}  // namespace push
