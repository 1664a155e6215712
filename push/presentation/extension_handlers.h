#pragma once
// The notification service extension's handlers and the badge count that the
// extension and the app share through the app group's user defaults.
// Any thread; the extension calls its entries on its own thread, and the
// badge count goes through the app group's user defaults.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/notify/types.h"
#include "push/client/app_group.h"

namespace push {

namespace notify = platform::notify;

class OSNotificationPayload;

// The app group's name and badge count are RerAvirorAppGroup's, reached
// through this handler too.
class RerAvirorExtensionBadgeHandler : public RerAvirorAppGroup {
 public:
  // A badge increment changes the stored count (clamped to 0..INT32_MAX) and
  // gives the content the new count; else a badge other than 0 is stored
  // and the content keeps its own.
  static void handleBadgeCountWithNotificationRequest(const notify::Request& request,
                                                      const OSNotificationPayload& payload,
                                                      notify::Content& content);
};

class RerAvirorNotificationServiceExtensionHandler {
 public:
  // The content (the given one, else the request's), its badge, the received
  // event, the buttons (unless the request names a category) and the attachments.
  static notify::Content didReceiveNotificationExtensionRequest(const notify::Request& request,
                                                                std::optional<notify::Content> content);
  // Time is running out: the content and its buttons only.
  static notify::Content serviceExtensionTimeWillExpireRequest(const notify::Request& request,
                                                               std::optional<notify::Content> content);
  static void addActionButtonsToExtentionRequest(const notify::Request& request, const OSNotificationPayload& payload,
                                                 notify::Content& content);
};

}  // namespace push
