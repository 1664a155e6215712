// The measurement engine's upload schedule: arming the upload alarm, waiting
// for reachability, and closing the schedule.
#include "analytics/engine/upload_schedule.h"

#include <cmath>
#include <limits>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "platform/dispatch/clock.h"
#include "platform/os/facts.h"

namespace analytics {

using platform::foundation::Value;

namespace {

// Tolerance for treating a time as zero.
constexpr double kScheduleEpsilon = std::numeric_limits<double>::epsilon();

// Wall-clock seconds since 1970, the scale of the upload time, the back-off time and the alarm
// time compared below.
double scheduleNow() { return platform::dispatch::Clock::current().now_since_1970(); }

}  // namespace

// The alarm runs on the worker queue, and the checker is bound to that same queue, so onWorker()
// and the debug checks test against it.
APMUploadSchedule::APMUploadSchedule(APMMeasurement& engine, const APMScheduler& scheduler,
                                     std::string_view alarmName)
    : engine_(engine), alarm_(std::make_shared<APMAlarm>(scheduler.workerQueue(), alarmName)) {
  workerChecker_.bind(scheduler.workerQueue());
}

APMUploadSchedule::~APMUploadSchedule() = default;

// Idempotent steps with no queue check. Clearing the delegate stops reachability callbacks into
// the engine.
void APMUploadSchedule::close() {
  alarm_->cancel();
  if (const auto& network = engine_.network()) network->setReachabilityDelegate({});
  if (auto upload = APMUploadSeamInstalled()) upload->terminateBackgroundTask(engine_);
}

// Each exit either closes the schedule, waits for reachability, keeps an earlier alarm, or arms a
// new one.
void APMUploadSchedule::update() {
  DCHECK_ON_QUEUE(workerChecker_);
  APMMonitor& monitor = APMMeasurement::monitor();
  auto upload = APMUploadSeamInstalled();
  if (!upload) {
    close();
    return;
  }
  WorkerState& worker = onWorker();
  // The suspension time is in seconds since boot, so "now" is converted to that scale. If the boot
  // time can't be read, -1 is used. Example: suspended at 1000, now 2800 since boot gives apart
  // 1800 < 3600, so 1800 seconds are logged as remaining and the schedule closes.
  if (worker.suspendedUploadTimestamp() != 0) {
    const auto boot = platform::os::sysctl_int("kern.boottime");
    const double sinceBoot = boot ? scheduleNow() - static_cast<double>(*boot) : -1;
    const double apart = std::fabs(sinceBoot - worker.suspendedUploadTimestamp());
    if (apart < 3600) {
      monitor.logWithLevel(kAPMLogWarningMonitored, 23023, "Upload has been suspended. Will update scheduling later. Seconds",
                           Value(3600 - apart));
      close();
      return;
    }
    // An hour or more apart ends the suspension for good.
    worker.setSuspendedUploadTimestamp(0);
  }
  if (!upload->hasDataToUpload(engine_)) {
    monitor.logWithLevel(kAPMLogDebug, 23024, "No data to upload. Upload task will not be scheduled");
    close();
    return;
  }
  double t = upload->nextUploadingTime(engine_);
  if (std::fabs(t) < kScheduleEpsilon) {
    monitor.logWithLevel(kAPMLogDebug, 23025, "No next uploading time. Upload task will not be scheduled");
    close();
    return;
  }
  const auto& network = engine_.network();
  // Unlike close(), the engine is registered as the reachability delegate, so a network change can
  // trigger the next update.
  if (!network || !network->isNetworkConnected()) {
    monitor.logWithLevel(kAPMLogDebug, 23026, "No network. Upload task will not be scheduled");
    if (network) network->setReachabilityDelegate(engine_.weak_from_this());
    alarm_->cancel();
    upload->terminateBackgroundTask(engine_);
    return;
  }
  network->setReachabilityDelegate({});
  bool backedOff = false;
  APMPersistedConfig* const persistedConfig = engine_.persistedConfig();
  const double backoff = persistedConfig ? persistedConfig->lastBackoffTimestamp() : 0;
  const auto remoteConfig = engine_.instanceRemoteConfig();
  const double interval = remoteConfig ? remoteConfig->uploadingBackoffInterval()
                                       : APMRemoteConfig::defaultInstance()->uploadingBackoffInterval();
  // Inside the back-off window, the upload moves to the window's end. Example: backoff 1000,
  // interval 600, now 1200, t 1300 gives t = 1600 and backedOff.
  if (backoff != 0 && scheduleNow() - backoff < interval && backoff + interval > t) {
    t = backoff + interval;
    backedOff = true;
  }
  const auto scheduled = alarm_->scheduledTimestamp();
  // After a back-off an earlier alarm would post again before its end: it is replaced.
  if (scheduled && *scheduled != 0 && *scheduled <= t && !backedOff) {
    monitor.logWithLevel(kAPMLogDebug, 23027, "Do not schedule an upload task. Task already exists. Will be executed in seconds",
                         Value(*scheduled - scheduleNow()));
    return;
  }
  // A delay of about zero becomes 1 ms. A negative delay, meaning the time has already passed, is
  // kept as it is.
  double delay = t - scheduleNow();
  if (std::fabs(delay) < kScheduleEpsilon) delay = 0.001;
  std::weak_ptr<APMMeasurement> weak = engine_.weak_from_this();
  // The engine is held weakly so the alarm doesn't keep it alive. The upload is posted back
  // through the scheduler, and the engine and seam are re-read when it runs, since either may be
  // gone.
  alarm_->runAfterDelay(delay, [weak] {
    auto engine = weak.lock();
    if (!engine) return;
    engine->scheduler()->scheduleOnWorkerQueueBlockID("APMMeasurement:1589", [weak] {
      auto self = weak.lock();
      auto seam = APMUploadSeamInstalled();
      if (self && seam) seam->uploadData(*self);
    });
  });
  monitor.logWithLevel(kAPMLogDebug, 23028, "Upload task scheduled to be executed in approx. (s)", Value(delay));
}

// Callable from any thread. The block holds only a weak engine and goes through the engine's
// updateSchedule().
void APMUploadSchedule::scheduleUpdate() {
  std::weak_ptr<APMMeasurement> weak = engine_.weak_from_this();
  engine_.scheduler()->scheduleOnWorkerQueueBlockID("APMMeasurement:972", [weak] {
    if (auto engine = weak.lock()) engine->updateSchedule();
  });
}

}  // namespace analytics
