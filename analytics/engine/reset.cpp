// The measurement engine's reset and wipe of analytics data, and its
// first-open time query.
#include <limits>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/engine_records.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/identity/identity.h"
#include "analytics/store/database.h"
#include "analytics/support/files.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

// Callers must be on a background thread. The remote configuration can turn the call into a logged
// no-op. All the work then runs synchronously on the worker, so the caller is blocked until the
// reset finishes.
void APMMeasurement::resetAnalyticsData() {
  // It waits for the worker: never on the worker itself, nor on the main thread.
  DCHECK_NOT_ON_QUEUE(workerChecker_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  if (!remoteConfig()->isResetAnalyticsDataEnabled()) {
    monitor().logWithLevel(5, 23169, "resetAnalyticsData API is disabled");
    return;
  }
  // Read before the worker block runs and carried into it, so the new init timestamp is the load
  // time seen by the caller.
  const double loadTimestamp = APMAnalytics::loadTimestamp();
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:2931", [this, loadTimestamp] {
    // The wipe comes first, so the identity check and the persisted writes below see the cleared
    // state.
    wipeoutAnalyticsDataAndResetComponents();
    APMIdentity* identity = identity_.load();
    if (!identity) identity = APMIdentity::sharedInstance();
    if (!identity || !identity->appInstanceID()) {
      monitor().logWithLevel(4, 23167, "Failed to create an app instance ID after reset");
    }
    monitor().logWithLevel(7, 23168, "Analytics data has been reset");
    // Set only when collection is neither deactivated nor already deferred: 0 if analytics is
    // enabled, 1 if not.
    if (persistedConfig_ && !isAnalyticsCollectionDeactivated_ && !persistedConfig_->deferredAnalyticsCollection()) {
      persistedConfig_->setDeferredAnalyticsCollection(Value(enabled_ ? 0 : 1));
    }
    onWorker().setInitTimestamp(loadTimestamp);
    // Written after the wipe has cleared the persisted values, so the load timestamp survives the
    // reset.
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(Value(loadTimestamp));
    // A disabled engine only sets a flag, so the first open is still owed once it can be reported.
    if (enabled_) {
      reportFirstOpenOnWorkerQueue();
    } else {
      onWorker().setNeedFirstOpenAfterReset(true);
    }
  });
}

// Worker only. The previous app ID must be saved before clearValues, which would otherwise erase
// it.
void APMMeasurement::wipeoutAnalyticsDataAndResetComponents() {
  DCHECK_ON_QUEUE(workerChecker_);
  monitor().logWithLevel(3, 23171, "App ID has been changed. Resetting Dur Arudirovizo data");
  if (persistedConfig_) {
    onWorker().setPreviousRUVAppID(persistedConfig_->appIDFromRUV());
    persistedConfig_->clearValues();
  }
  monitor().clearMonitoringData();
  // With an open store, the data is reset in place, the remote configuration is reset and a fresh
  // session reporter is built; the early return skips the file deletion.
  if (database_ && database_->sqliteStore()) {
    database_->reset();
    if (auto config = instanceRemoteConfig()) config->reset();
    if (auto sessions = APMSessionsSeamInstalled()) setSessionReporter(sessions->makeSessionReporter(persistedConfig_));
    return;
  }
  std::optional<fd::Error> error;
  // Without a store, the database file is removed by name from application support; a failure is
  // only logged.
  if (!APMRemoveFile(APMApplicationSupportPath(databaseName_), &error)) {
    monitor().logWithLevel(4, 23014, "Failed to delete old database file. Error",
                           error ? APMErrorContext(*error) : Value());
  }
}

// Answers 0 with no database, a failed query or no properties. Otherwise, as soon as an attribute
// named "_fot" is met, answers its last-set time. Failing that, answers the earliest last-set time
// seen: times 50 and 20 give 20. If every entry is null, the double maximum comes back.
double APMMeasurement::firstOpenTimestamp() {
  if (!database_) return 0;
  std::optional<fd::Error> error;
  const auto attributes = engine_records::userAttributesIncludingInternal(*database_, true, &error);
  if (!attributes) {
    monitor().logWithLevel(1, 23123, "Unable to query current user properties. Error",
                           error ? APMErrorContext(*error) : Value());
    return 0;
  }
  if (attributes->empty()) {
    monitor().logWithLevel(1, 23124, "Unable to extract first open timestamp. Empty user properties");
    return 0;
  }
  double earliest = std::numeric_limits<double>::max();
  for (const auto& attribute : *attributes) {
    if (!attribute) continue;
    if (attribute->name() == "_fot") return attribute->lastSetTimestamp();
    earliest = std::min(earliest, attribute->lastSetTimestamp());
  }
  return earliest;
}

}  // namespace analytics
