// App-state handling of the engine and the upload seam that installs it.
#include "analytics/upload/app_state.h"

#include <cmath>
#include <memory>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/sessions/deep_links.h"
#include "analytics/support/user_defaults.h"
#include "analytics/upload/config_fetch.h"
#include "analytics/upload/upload.h"
#include "analytics/upload/uploader.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/notification.h"
#include "platform/os/process_info.h"
#include "platform/ui/application.h"

namespace analytics {

namespace fd = platform::foundation;
namespace ui = platform::ui;

namespace {

double appStateNow() { return platform::dispatch::Clock::current().now_since_1970(); }

void appStateStoreDeepLink(const std::string& link) {
  auto& defaults = APMUserDefaults::standardUserDefaults();
  defaults.setObject(fd::Value(link), kAPMDeepLinkKey);
  defaults.setObject(fd::Value(appStateNow()), kAPMDeepLinkTimestampKey);
}

}  // namespace

void APMUploader::swapBackgroundTaskWithNewTaskID(std::uint64_t taskID) {
  const std::uint64_t old = backgroundUpdateTask_.exchange(taskID);
  if (old == ui::background_task_invalid) return;
  APMMeasurement::monitor().logWithLevel(kAPMLogDebug, 23142, "Cancelling background upload task. Task ID ",
                                         fd::Value(static_cast<std::int64_t>(old)));
  if (auto* application = ui::Application::shared()) application->end_background_task(old);
}

void APMUploader::terminateBackgroundTask() {
  if (APMPersistedConfig* persisted = parts_.persistedConfig) persisted->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(ui::background_task_invalid);
}

void APMUploader::handleAppWillResignActive() {
  if (APMPersistedConfig* persisted = parts_.persistedConfig) persisted->synchronizeToDisk();
  if (!config()->uploadWhenAppInBackgroundEnabled()) return;
  auto& monitor = APMMeasurement::monitor();
  monitor.logWithLevel(kAPMLogDebug, 23144, "App will resign active state. Scheduling data upload");
  std::weak_ptr<APMUploader> weak = weak_from_this();
  auto* application = ui::Application::shared();
  const ui::BackgroundTaskId task = application
                                        ? application->begin_background_task(std::string(kAPMBackgroundTaskName),
                                                                             [weak] {
                                                                               if (auto self = weak.lock())
                                                                                 self->terminateBackgroundTask();
                                                                             })
                                        : ui::background_task_invalid;
  swapBackgroundTaskWithNewTaskID(task);
  monitor.logWithLevel(kAPMLogDebug, 23145, "Background task started. Task ID", fd::Value(static_cast<std::int64_t>(task)));
  APMAnalytics::dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->parts_.scheduler->scheduleOnWorkerQueueBlockID("APMMeasurement:4128", [weak] {
      if (auto strong = weak.lock()) strong->uploadData();
    });
  });
}

void APMUploader::handleAppWillEnterForeground() { terminateBackgroundTask(); }

void APMUploader::handleAppDidBecomeActive() {
  if (!config()->blacklistInternal()) return;
  std::weak_ptr<APMUploader> weak = weak_from_this();
  parts_.scheduler->scheduleOnWorkerQueueBlockID("APMMeasurement:4088", [weak] {
    auto self = weak.lock();
    if (!self) return;
    const double last = self->config()->lastRemoteConfigUpdateTimestamp();
    if (std::fabs(appStateNow() - last) < kAPMRemoteConfigStaleInterval) return;
    if (self->isNetworkReadyForRequest()) {
      self->fetchRemoteConfig();
    } else {
      APMMeasurement::monitor().logWithLevel(kAPMLogDebug, 23143,
                                             "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}

void APMUploader::observeApplicationState() {
  auto& center = fd::NotificationCenter::default_center();
  std::weak_ptr<APMUploader> weak = weak_from_this();
  const auto observe = [&](std::string_view name, void (APMUploader::*handler)()) {
    center.add_observer(this, std::string(name), nullptr, nullptr, [weak, handler](const fd::Notification&) {
      if (auto self = weak.lock()) ((*self).*handler)();
    });
  };
  observe(ui::notification_name::did_become_active, &APMUploader::handleAppDidBecomeActive);
  observe(ui::notification_name::will_resign_active, &APMUploader::handleAppWillResignActive);
  observe(ui::notification_name::will_enter_foreground, &APMUploader::handleAppWillEnterForeground);
}

// ---- the engine's names -------------------------------------------------------------

void APMSwapBackgroundTaskWithNewTaskID(APMMeasurement& engine, std::uint64_t taskID) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->swapBackgroundTaskWithNewTaskID(taskID);
}

void APMTerminateBackgroundTask(APMMeasurement& engine) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->terminateBackgroundTask();
}

void APMHandleAppWillResignActive(APMMeasurement& engine) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->handleAppWillResignActive();
}

void APMHandleAppWillEnterForeground(APMMeasurement& engine) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->handleAppWillEnterForeground();
}

void APMHandleAppDidBecomeActive(APMMeasurement& engine) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->handleAppDidBecomeActive();
}

void APMHandleAppDidFinishLaunching(const fd::Dict& launchOptions) {
  if (launchOptions.empty()) return;
  bool stored = false;
  if (platform::os::ProcessInfo::shared().operating_system_version().major >= 9) {
    const fd::Value& activities = launchOptions.get(ui::launch_key::user_activity_dictionary);
    const fd::Dict* dict = activities.dict();
    if (dict && !dict->empty()) {
      auto activity = dict->get(ui::launch_key::user_activity).object<ui::UserActivity>();
      auto campaigns = APMCampaignsSeamInstalled();
      if (activity && campaigns) {
        if (const auto link = campaigns->deepLinkFromUserActivity(activity)) {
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
  return std::make_shared<APMUploader>(std::move(parts));
}

void APMUploadRoad::handleAppDidFinishLaunching(const fd::Dict& userInfo) { APMHandleAppDidFinishLaunching(userInfo); }

void APMUploadRoad::logNetworkMessage(std::int64_t level, std::int64_t code, const std::optional<std::string>& message,
                                      const std::vector<fd::Value>& contexts) {
  APMMeasurement::monitor().logWithLevel(APMMonitorLevelForNetworkLevel(level), code,
                                         message ? APMMessage(*message) : APMMessage(),
                                         fd::Array(contexts.begin(), contexts.end()));
}

}  // namespace analytics
