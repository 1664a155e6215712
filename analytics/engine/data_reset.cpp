// The measurement engine's reset and wipe of analytics data.
#include "analytics/engine/data_reset.h"

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/identity/identity.h"
#include "analytics/store/database.h"
#include "analytics/support/files.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

APMMonitor& resetMonitor() { return APMMeasurement::monitor(); }

}  // namespace

APMDataReset::APMDataReset(APMMeasurement& engine, const APMScheduler& scheduler) : engine_(engine) {
  workerChecker_.bind(scheduler.workerQueue());
}

void APMDataReset::resetAnalyticsData() {
  // It waits for the worker: never on the worker itself, nor on the main thread.
  DCHECK_NOT_ON_QUEUE(workerChecker_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  if (!APMMeasurement::remoteConfig()->isResetAnalyticsDataEnabled()) {
    resetMonitor().logWithLevel(kAPMLogWarningSilent, 23169, "resetAnalyticsData API is disabled");
    return;
  }
  const double loadTimestamp = APMAnalytics::loadTimestamp();
  engine_.scheduler()->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:2931", [this, loadTimestamp] {
    engine_.wipeoutAnalyticsDataAndResetComponents();
    APMIdentity* identity = engine_.identity();
    if (!identity) identity = APMIdentity::sharedInstance();
    if (!identity || !identity->appInstanceID()) {
      resetMonitor().logWithLevel(kAPMLogWarningMonitored, 23167, "Failed to create an app instance ID after reset");
    }
    resetMonitor().logWithLevel(kAPMLogDebug, 23168, "Analytics data has been reset");
    APMPersistedConfig* const persistedConfig = engine_.persistedConfig();
    if (persistedConfig && !engine_.isAnalyticsCollectionDeactivated() &&
        !persistedConfig->deferredAnalyticsCollection()) {
      persistedConfig->setDeferredAnalyticsCollection(Value(engine_.isEnabled() ? 0 : 1));
    }
    engine_.setInitTimestamp(loadTimestamp);
    if (persistedConfig) persistedConfig->setLoadTimestampValue(Value(loadTimestamp));
    if (engine_.isEnabled()) {
      engine_.reportFirstOpenOnWorkerQueue();
    } else {
      onWorker().setNeedFirstOpenAfterReset(true);
    }
  });
}

void APMDataReset::wipeoutAnalyticsDataAndResetComponents() {
  DCHECK_ON_QUEUE(workerChecker_);
  resetMonitor().logWithLevel(kAPMLogWarning, 23171, "App ID has been changed. Resetting Dur Arudirovizo data");
  APMPersistedConfig* const persistedConfig = engine_.persistedConfig();
  if (persistedConfig) {
    onWorker().previousRUVAppID_ = persistedConfig->appIDFromRUV();
    persistedConfig->clearValues();
  }
  resetMonitor().clearMonitoringData();
  const auto& database = engine_.database();
  if (database && database->sqliteStore()) {
    database->reset();
    if (auto config = engine_.instanceRemoteConfig()) config->reset();
    if (auto sessions = APMSessionsSeamInstalled()) {
      engine_.setSessionReporter(sessions->makeSessionReporter(persistedConfig));
    }
    return;
  }
  std::optional<fd::Error> error;
  if (!APMRemoveFile(APMApplicationSupportPath(engine_.databaseName_), &error)) {
    resetMonitor().logWithLevel(kAPMLogWarningMonitored, 23014, "Failed to delete old database file. Error",
                           error ? APMErrorContext(*error) : Value());
  }
}

}  // namespace analytics
