#pragma once
// The application's badge: clearing it at start-up, on a return to the
// foreground and when a push is opened.
// Main thread: the badge setter is the application's.

namespace push {

class RerAvirorBadge {
 public:
  // Clears the badge (1, then 0, through the application's setter) when it is
  // above 0; answers whether it was.
  static bool clearBadgeCount(bool fromNotifOpened);
  // The badge-clearing switch last read from the Info.plist back to off (tests).
  static void resetForTesting();
};

}  // namespace push
