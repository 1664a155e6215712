#pragma once
// The facade's extras part (`RerAviror` gathers it, push/reraviror.h):
// location (location.cpp), purchases (purchases.cpp), focus time
// (focus_time.cpp).
// Any thread: each feature keeps its state under its own mutex; timers live
// on the main run loop.
#include <optional>
#include <string>

#include "push/client/request.h"

namespace push {

class RerAvirorExtras {
 public:
  // ---- location (location.cpp) ----
  static void getLocation(bool prompt);
  // Asks for location permission, then starts location tracking.
  static void promptLocation();
  // Location tracking's focus change: "1" in focus, anything else out of focus.
  static void onfocus(const std::string& state);
  // The last location when location sharing is on and a fix exists; the
  // stored fix is cleared. nullopt otherwise. Registration adds it to its record.
  static std::optional<OSLastLocation> takeLastLocation();
  static void sendLocation();

  // ---- purchases (purchases.cpp) ----
  static void startPurchaseTracker();

  // ---- focus time (focus_time.cpp) ----
  // The focus-time tracker: YES going to the background.
  static void onFocus(bool toBackground);
};

}  // namespace push
