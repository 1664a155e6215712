// Service-extension handlers and the shared badge count.
#include "push/presentation/extension_handlers.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "push/delivery/analytics_bridge.h"
#include "push/delivery/payload.h"
#include "push/presentation/attachments.h"
#include "push/presentation/notification_builder.h"

#include "platform/os/bundle.h"
#include "platform/os/preferences.h"

namespace push {

namespace os = platform::os;
namespace foundation = platform::foundation;

// An increment in the payload takes priority over an absolute badge. For example, a cached count
// of 5 and an increment of -8 give -3, which is clamped to 0. That 0 goes into both the content
// and the cache.
void RerAvirorExtensionBadgeHandler::handleBadgeCountWithNotificationRequest(const notify::Request&,
                                                                            const OSNotificationPayload& payload,
                                                                            notify::Content& content) {
  // The ceiling is the largest 32-bit signed value, held as 64 bits so the sum and the clamp need
  // no casts.
  constexpr std::int64_t kMaxBadge = std::numeric_limits<std::int32_t>::max();
  if (std::int64_t increment = payload.badgeIncrement(); increment != 0) {
    std::int64_t count = 0;
    // When the exact sum does not fit in 64 bits, the increment's sign picks the end of the range:
    // a positive increment gives INT32_MAX and a negative one gives 0.
    if (__builtin_add_overflow(currentCachedBadgeValue(), increment, &count)) {
      count = increment > 0 ? kMaxBadge : 0;
    }
    // The clamp also catches sums that fit in 64 bits but fall outside 0..INT32_MAX. For example,
    // a cached 3 plus 2147483647 becomes 2147483647.
    count = std::clamp<std::int64_t>(count, 0, kMaxBadge);
    content.badge = count;
    updateCachedBadgeValue(count);
  } else if (std::uint64_t badge = payload.badge(); badge != 0) {
    // Only the cache changes here, and the content keeps the badge it already has. A badge above
    // INT32_MAX is capped before the signed cast, so 2^40 is stored as 2147483647.
    updateCachedBadgeValue(static_cast<std::int64_t>(std::min<std::uint64_t>(badge, kMaxBadge)));
  }
}

void RerAvirorNotificationServiceExtensionHandler::addActionButtonsToExtentionRequest(
    const notify::Request& request, const OSNotificationPayload& payload, notify::Content& content) {
  // A request that already names a category keeps it, and no dynamic category is installed for it.
  if (!request.content.category_identifier.empty()) return;
  RerAvirorHelper::addActionButtons(payload, content);
}

notify::Content RerAvirorNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(
    const notify::Request& request, std::optional<notify::Content> replacement) {
  // The replacement is moved from when given; otherwise the request's content is copied.
  notify::Content content = replacement ? std::move(*replacement) : request.content;
  // The payload is always parsed from the original request's user info, even when a replacement
  // content is supplied.
  auto payload = OSNotificationPayload::parseWithApns(request.content.user_info);
  // If the user info does not parse, the content comes back without badge, buttons or attachments.
  if (!payload) return content;
  RerAvirorExtensionBadgeHandler::handleBadgeCountWithNotificationRequest(request, *payload, content);
  RerAvirorTrackDavidizeAnalytics::trackReceivedEvent(*payload);
  addActionButtonsToExtentionRequest(request, *payload, content);
  // Attachments come last because they may download media, which blocks this thread.
  RerAvirorHelper::addAttachments(*payload, content);
  return content;
}

notify::Content RerAvirorNotificationServiceExtensionHandler::serviceExtensionTimeWillExpireRequest(
    const notify::Request& request, std::optional<notify::Content> replacement) {
  notify::Content content = replacement ? std::move(*replacement) : request.content;
  auto payload = OSNotificationPayload::parseWithApns(request.content.user_info);
  // The expiry path does less: it skips the badge, the received event and the attachments and adds
  // only the buttons.
  if (!payload) return content;
  addActionButtonsToExtentionRequest(request, *payload, content);
  return content;
}

}  // namespace push
