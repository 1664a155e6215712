// The measurement engine's reset and wipe of analytics data.
#include "analytics/engine/data_reset.h"

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/monitor/monitor.h"
#include "analytics/engine_seams.h"
#include "analytics/identity/identity.h"
#include "analytics/store/database.h"
#include "analytics/support/files.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

APMMonitor& resetMonitor() { return APMMonitor::shared(); }

}  // namespace

APMDataReset::APMDataReset(const APMScheduler& scheduler, Sources sources, EngineCalls calls)
    : scheduler_(scheduler), sources_(std::move(sources)), calls_(std::move(calls)) {
  worker_.bind(scheduler.workerQueue());
}

void APMDataReset::resetAnalyticsData() {
  // It waits for the worker: never on the worker itself, nor on the main thread.
  DCHECK_NOT_ON_QUEUE(worker_.checker());
  APMScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  // When remote config disables this API, the call only logs a silent warning and returns, and
  // nothing is wiped.
  if (!APMCurrentRemoteConfig()->isResetAnalyticsDataEnabled()) {
    resetMonitor().logWithLevel(kAPMLogWarningSilent, 23169, "resetAnalyticsData API is disabled");
    return;
  }
  // The load timestamp is read on the calling thread before the wait. After the wipe it is written
  // back as both the init timestamp and the persisted load timestamp, because the wipe clears the
  // persisted values.
  const double loadTimestamp = APMAnalytics::loadTimestamp();
  // This dispatch is synchronous, so the call returns only after the worker has wiped and rebuilt.
  // That is why it must never run on the worker itself.
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:2931", [this, loadTimestamp] {
    wipeoutAnalyticsDataAndResetComponents();
    APMIdentity* identity = sources_.readers.identity();
    if (!identity) identity = APMIdentity::sharedInstance();
    // The app instance ID is read again after the wipe. A missing identity or ID is only logged,
    // and the reset goes on.
    if (!identity || !identity->appInstanceID()) {
      resetMonitor().logWithLevel(kAPMLogWarningMonitored, 23167, "Failed to create an app instance ID after reset");
    }
    resetMonitor().logWithLevel(kAPMLogDebug, 23168, "Analytics data has been reset");
    APMPersistedConfig* const persistedConfig = sources_.readers.persistedConfig;
    // Deferred collection is written only when it is not already set and collection is not
    // deactivated. The value is 0 when measurement is enabled and 1 when it is not.
    if (persistedConfig && !sources_.isAnalyticsCollectionDeactivated() &&
        !persistedConfig->deferredAnalyticsCollection()) {
      persistedConfig->setDeferredAnalyticsCollection(Value(sources_.readers.isEnabled() ? 0 : 1));
    }
    calls_.setInitTimestamp(loadTimestamp);
    if (persistedConfig) persistedConfig->setLoadTimestampValue(Value(loadTimestamp));
    // When measurement is enabled, first_open is reported at once. When it is disabled, the flag
    // makes first_open wait for the next enabling.
    if (sources_.readers.isEnabled()) {
      calls_.reportFirstOpen();
    } else {
      setNeedFirstOpenAfterReset(true);
    }
  });
}

// The RUV app ID is saved before clearValues erases it, then the monitor data is cleared. With a
// live SQLite store, the database and remote config reset in place and a fresh session reporter is
// installed if the sessions seam exists. Without a store, the database file is deleted by name
// instead.
void APMDataReset::wipeoutAnalyticsDataAndResetComponents() {
  DCHECK_ON_QUEUE(worker_.checker());
  resetMonitor().logWithLevel(kAPMLogWarning, 23171, "App ID has been changed. Resetting Dur Arudirovizo data");
  APMPersistedConfig* const persistedConfig = sources_.readers.persistedConfig;
  if (persistedConfig) {
    worker_.get().previousRUVAppID = persistedConfig->appIDFromRUV();
    persistedConfig->clearValues();
  }
  resetMonitor().clearMonitoringData();
  const auto database = sources_.readers.database();
  if (database && database->sqliteStore()) {
    database->reset();
    if (auto config = sources_.readers.remoteConfig()) config->reset();
    if (auto sessions = APMSessionsSeamInstalled()) {
      calls_.setSessionReporter(sessions->makeSessionReporter(persistedConfig));
    }
    return;
  }
  std::optional<fd::Error> error;
  // A failed delete is logged, with its error when there is one, and is not retried.
  if (!APMRemoveFile(APMApplicationSupportPath(sources_.databaseName), &error)) {
    resetMonitor().logWithLevel(kAPMLogWarningMonitored, 23014, "Failed to delete old database file. Error",
                           error ? APMErrorContext(*error) : Value());
  }
}

}  // namespace analytics
