// The launch link, the network client's log levels and the upload seam that
// makes each engine's uploader. The uploader's app-state handlers are in
// uploader.cpp.
#include "analytics/upload/app_state.h"

#include <memory>

#include "analytics/engine/measurement.h"
#include "analytics/sessions/deep_links.h"
#include "analytics/support/user_defaults.h"
#include "analytics/upload/uploader.h"
#include "platform/dispatch/clock.h"
#include "platform/os/process_info.h"
#include "platform/ui/application.h"

namespace analytics {

namespace fd = platform::foundation;
namespace ui = platform::ui;

namespace {

// Seconds since 1970 from the platform clock, stored as the time beside each launch link.
double appStateNow() { return platform::dispatch::Clock::current().now_since_1970(); }

// Writes the link and the current time under two keys in the standard defaults, so a later launch
// with a link overwrites both.
void appStateStoreDeepLink(const std::string& link) {
  auto& defaults = APMUserDefaults::standardUserDefaults();
  defaults.setObject(fd::Value(link), kAPMDeepLinkKey);
  defaults.setObject(fd::Value(appStateNow()), kAPMDeepLinkTimestampKey);
}

}  // namespace

// Empty options store nothing. A link taken from the user activity wins, and the URL key is read
// only when no activity link was stored.
void APMHandleAppDidFinishLaunching(const fd::Dict& launchOptions) {
  if (launchOptions.empty()) return;
  bool stored = false;
  // The user-activity path is tried only when the operating system's major version is at least 9;
  // below that, only the URL key is used.
  if (platform::os::ProcessInfo::shared().operating_system_version().major >= 9) {
    const fd::Value& activities = launchOptions.get(ui::launch_key::user_activity_dictionary);
    const fd::Dict* dict = activities.dict();
    if (dict && !dict->empty()) {
      auto activity = dict->get(ui::launch_key::user_activity).object<ui::UserActivity>();
      auto campaigns = APMCampaignsSeamInstalled();
      // Without an activity or an installed campaigns seam, nothing is stored here and the URL
      // fallback runs.
      if (activity && campaigns) {
        if (const auto link = campaigns->deepLinkFromUserActivity(activity)) {
          // An empty absolute string counts as no link, so `stored` stays false and the URL key is
          // still tried.
          if (!link->absolute_string().empty()) {
            appStateStoreDeepLink(link->absolute_string());
            stored = true;
          }
        }
      }
    }
  }
  if (stored) return;
  if (auto url = launchOptions.get(ui::launch_key::url).object<fd::Url>()) {
    if (!url->absolute_string().empty()) appStateStoreDeepLink(url->absolute_string());
  }
}

// Only levels 3 to 7 have their own monitor level; any other value, including negatives, maps to
// kAPMLogWarning, the same as level 5.
std::int64_t APMMonitorLevelForNetworkLevel(std::int64_t networkLevel) {
  switch (networkLevel) {
    case 3: return kAPMLogErrorMonitored;
    case 4: return kAPMLogWarningMonitored;
    case 5: return kAPMLogWarning;
    case 6: return kAPMLogNotice;
    case 7: return kAPMLogDebug;
    default: return kAPMLogWarning;
  }
}

// ---- the seam -----------------------------------------------------------------------

std::shared_ptr<APMUploading> APMUploadRoad::makeUploading(APMUploadParts parts) {
  // Each call makes a new uploader that owns the parts it is given, so no uploader is shared
  // between engines.
  return std::make_shared<APMUploader>(std::move(parts));
}

void APMUploadRoad::handleAppDidFinishLaunching(const fd::Dict& userInfo) { APMHandleAppDidFinishLaunching(userInfo); }

void APMUploadRoad::logNetworkMessage(std::int64_t level, std::int64_t code, const std::optional<std::string>& message,
                                      const std::vector<fd::Value>& contexts) {
  // A missing message is logged as an empty APMMessage, and the contexts are copied into an array
  // in their given order.
  APMMeasurement::monitor().logWithLevel(APMMonitorLevelForNetworkLevel(level), code,
                                         message ? APMMessage(*message) : APMMessage(),
                                         fd::Array(contexts.begin(), contexts.end()));
}

}  // namespace analytics
