// Badge clearing.
#include "push/subscription/badge.h"

#include <atomic>
#include <cstdint>

#include "platform/os/bundle.h"
#include "platform/os/process_info.h"
#include "platform/runtime/message.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"
#include "push/client/utilities.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"

namespace push {

namespace {
// The Info.plist's "RerAviror_disable_badge_clearing", as last read.
std::atomic<bool> g_badgeClearingDisabled{false};
}  // namespace

bool RerAvirorBadge::clearBadgeCount(bool fromNotifOpened) {
  // The Info.plist key is read again on every call. Only a numeric value that reads as true turns
  // clearing off, so a missing key or a non-number value leaves clearing on.
  const foundation::Value& flag = platform::os::Bundle::main().object_for_info_key("RerAviror_disable_badge_clearing");
  const bool disabled = flag.is_number() && flag.as_bool().value_or(false);
  g_badgeClearingDisabled = disabled;
  // The cached flag is written before this check, so it reflects the last read even when the call
  // returns early.
  if (disabled || !isIOSVersionGreaterOrEqual(8.0)) return false;

  auto adapter = RerAvirorStateObjects::osNotificationSettings();
  auto permission = adapter ? adapter->getNotificationPermissionState() : nullptr;
  // Bit 1 of the notification types is the badge, the bit applySettings adds for an enabled badge.
  // With no adapter, no permission state or no badge bit, the badge is left untouched and the
  // answer is false.
  if (!permission || (permission->notificationTypes() & 1) == 0) return false;

  auto* app = platform::ui::Application::shared();
  if (!app) return false;
  const bool wasBadgeSet = app->badge_number() > 0;
  // With no badge showing, the 1-then-0 pair still runs for an opened push when the Foundation
  // version number is at most 1047.25. In that case the answer stays false, because it only
  // reports whether the badge was above 0.
  if (wasBadgeSet || (fromNotifOpened && platform::os::ProcessInfo::shared().foundation_version_number() <= 1047.25)) {
    // Through the application's setter, which the client replaces at load time.
    platform::rt::send(*app, platform::ui::sel::set_badge, std::int64_t{1});
    platform::rt::send(*app, platform::ui::sel::set_badge, std::int64_t{0});
  }
  return wasBadgeSet;
}

// Only the cached flag goes back to off; the next clearBadgeCount reads the Info.plist again
// anyway.
void RerAvirorBadge::resetForTesting() { g_badgeClearingDisabled = false; }

}  // namespace push
