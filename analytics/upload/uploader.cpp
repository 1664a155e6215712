// APMUploader: the schedule of one engine's uploads, the upload pass and its
// answer, the configuration fetch and the application-state handlers. The
// bundling pass, the batch and the apply of a fetched configuration it calls
// live in bundling.cpp, upload.cpp and config_fetch.cpp.
#include "analytics/upload/uploader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "analytics/audiences/audience.h"
#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/identity.h"
#include "analytics/support/errors.h"
#include "analytics/upload/app_state.h"
#include "analytics/upload/bundling.h"
#include "analytics/upload/config_fetch.h"
#include "analytics/upload/upload.h"
#include "core/network/deployment.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification.h"
#include "platform/net/http.h"
#include "platform/ui/application.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;
namespace ui = platform::ui;

namespace {

// Used as the threshold for treating a double as zero, meaning "no time".
constexpr double kUploaderEpsilon = std::numeric_limits<double>::epsilon();
// One hour, measured against APMUploadUptime rather than the wall clock.
constexpr double kUploaderSuspension = 3600;
constexpr std::string_view kUploaderFetchPlatform = "ios";

// Wall-clock seconds since 1970, the same scale as the persisted upload, failure and backoff
// timestamps.
double uploaderNow() { return platform::dispatch::Clock::current().now_since_1970(); }

fd::Value uploaderErrorContext(const std::optional<fd::Error>& error) {
  return error ? APMErrorContext(*error) : fd::Value();
}

// Real-time queued bundles are checked first, and raw events only when the bundles say no. A query
// error is logged as a warning and counts as no real-time data.
bool uploaderHasRealtimeData(APMDatabase& database) {
  std::optional<fd::Error> error;
  const auto bundles = database.containsRealtimeBundlesWithError(&error);
  if (!bundles && error)
    APMMeasurement::monitor().logWithLevel(kAPMLogWarningMonitored, 23031,
                                           "Failed to query for real-time bundle indicator. Error",
                                           uploaderErrorContext(error));
  if (bundles.value_or(false)) return true;
  error.reset();
  const auto raw = database.containsRealtimeRawEventsWithError(&error);
  if (!raw && error)
    APMMeasurement::monitor().logWithLevel(kAPMLogWarningMonitored, 23032,
                                           "Failed to query for real-time raw event indicator. Error",
                                           uploaderErrorContext(error));
  return raw.value_or(false);
}

// The later of the newest queued bundle and the newest raw event; 0 for none.
double uploaderLatestDataTime(APMDatabase& database) {
  std::optional<fd::Error> error;
  const auto raw = database.queryLatestRawEventTime(&error);
  if (!raw && error)
    APMMeasurement::monitor().logWithLevel(kAPMLogWarningMonitored, 23029,
                                           "Failed to query latest raw event time. Error", uploaderErrorContext(error));
  error.reset();
  const auto bundle = database.queryLatestBundleTime(&error);
  if (!bundle && error)
    APMMeasurement::monitor().logWithLevel(kAPMLogWarningMonitored, 23030, "Failed to query latest bundle time. Error",
                                           uploaderErrorContext(error));
  return std::max(raw.value_or(0), bundle.value_or(0));
}

}  // namespace

// ---- the schedule -------------------------------------------------------------------

APMUploader::APMUploader(APMUploadParts parts) : parts_(std::move(parts)) {
  // Binds the worker-only state to the scheduler's worker queue; DCHECK_ON_QUEUE checks accesses
  // against this queue.
  worker_.bind(parts_.scheduler->workerQueue());
}

// Drops the notification observers registered with `this` in observeApplicationState.
APMUploader::~APMUploader() { fd::NotificationCenter::default_center().remove_all(this); }

std::shared_ptr<APMRemoteConfig> APMUploader::config() const {
  // The engine's remote configuration is used when present, otherwise the default instance, so
  // callers never get null here.
  if (auto config = parts_.readers.remoteConfig()) return config;
  return APMRemoteConfig::defaultInstance();
}

// Cancels the alarm, stops reachability callbacks and ends any background task.
void APMUploader::closeSchedule() {
  parts_.alarm->cancel();
  if (parts_.network) parts_.network->setReachabilityDelegate({});
  terminateBackgroundTask();
}

// The checks run in a fixed order: upload road, suspension, data, next time, network, backoff,
// existing alarm. Only when all pass is an alarm armed. The no-network exit keeps a reachability
// delegate, and the existing-alarm exit keeps that alarm.
void APMUploader::updateSchedule() {
  DCHECK_ON_QUEUE(worker_.checker());
  APMMonitor& monitor = APMMeasurement::monitor();
  if (!APMUploadSeamInstalled()) {
    // The road was taken away: close without the background task's end.
    parts_.alarm->cancel();
    if (parts_.network) parts_.network->setReachabilityDelegate({});
    return;
  }
  WorkerState& worker = worker_.get();
  // Suspension is timed in uptime. For example, suspended at 5,000 s with uptime now 6,200 s
  // leaves 1,200 s apart, so 2,400 s remain and are logged. The absolute value keeps a lower
  // uptime, as after a restart, working as a distance.
  if (worker.suspendedUploadTimestamp != 0) {
    const double apart = std::fabs(APMUploadUptime() - worker.suspendedUploadTimestamp);
    if (apart < kUploaderSuspension) {
      monitor.logWithLevel(kAPMLogWarningMonitored, 23023,
                           "Upload has been suspended. Will update scheduling later. Seconds",
                           fd::Value(kUploaderSuspension - apart));
      closeSchedule();
      return;
    }
    // An hour or more has passed, so the suspension is lifted.
    worker.suspendedUploadTimestamp = 0;
  }
  if (!hasDataToUpload()) {
    monitor.logWithLevel(kAPMLogDebug, 23024, "No data to upload. Upload task will not be scheduled");
    closeSchedule();
    return;
  }
  double t = nextUploadingTime();
  // A next time of 0 means either no data time or exhausted retries.
  if (std::fabs(t) < kUploaderEpsilon) {
    monitor.logWithLevel(kAPMLogDebug, 23025, "No next uploading time. Upload task will not be scheduled");
    closeSchedule();
    return;
  }
  const auto& network = parts_.network;
  // Without a connection, the reachability delegate is installed so that the network can call back
  // when it returns; the alarm and background task are ended.
  if (!network || !network->isNetworkConnected()) {
    monitor.logWithLevel(kAPMLogDebug, 23026, "No network. Upload task will not be scheduled");
    if (network) network->setReachabilityDelegate(parts_.reachabilityDelegate);
    parts_.alarm->cancel();
    terminateBackgroundTask();
    return;
  }
  // Connected, so no reachability callback is needed.
  network->setReachabilityDelegate({});
  bool backedOff = false;
  APMPersistedConfig* const persistedConfig = parts_.readers.persistedConfig;
  const double backoff = persistedConfig ? persistedConfig->lastBackoffTimestamp() : 0;
  const double interval = config()->uploadingBackoffInterval();
  // A recorded backoff that is still running and would end after `t` moves `t` to its end. For
  // example, backoff 1,000, interval 300, now 1,100 and t 1,050 give t = 1,300.
  if (backoff != 0 && uploaderNow() - backoff < interval && backoff + interval > t) {
    t = backoff + interval;
    backedOff = true;
  }
  const auto scheduled = parts_.alarm->scheduledTimestamp();
  // After a back-off an earlier alarm would post again before its end: it is replaced.
  if (scheduled && *scheduled != 0 && *scheduled <= t && !backedOff) {
    monitor.logWithLevel(kAPMLogDebug, 23027,
                         "Do not schedule an upload task. Task already exists. Will be executed in seconds",
                         fd::Value(*scheduled - uploaderNow()));
    return;
  }
  double delay = t - uploaderNow();
  // A delay within epsilon of zero becomes 1 ms.
  if (std::fabs(delay) < kUploaderEpsilon) delay = 0.001;
  std::weak_ptr<APMUploader> weak = weak_from_this();
  // The alarm holds only a weak pointer and hops onto the worker queue. The upload road is checked
  // again there, since it may have been removed while waiting.
  parts_.alarm->runAfterDelay(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->parts_.scheduler->scheduleOnWorkerQueueBlockID("APMMeasurement:1589", [weak] {
      auto uploader = weak.lock();
      if (uploader && APMUploadSeamInstalled()) uploader->uploadData();
    });
  });
  monitor.logWithLevel(kAPMLogDebug, 23028, "Upload task scheduled to be executed in approx. (s)", fd::Value(delay));
}

double APMUploader::nextUploadingTime() {
  // No database means no upload time.
  const auto db = parts_.readers.database();
  if (!db) return 0;
  APMDatabase& database = *db;
  const auto config = this->config();
  APMPersistedConfig* persisted = parts_.readers.persistedConfig;
  const double lastSuccess = persisted ? persisted->lastSuccessfulUploadTimestamp() : 0;
  const double lastFailure = persisted ? persisted->lastFailedUploadTimestamp() : 0;

  const double latest = uploaderLatestDataTime(database);
  if (std::fabs(latest) < kUploaderEpsilon) return 0;
  const bool debug = APMMeasurement::monitor().isDebugModeEnabled();
  // Debug mode uses the real-time interval even without real-time data.
  const bool realtime = debug || uploaderHasRealtimeData(database);
  const double interval = realtime ? config->uploadingRealTimeInterval() : config->uploadingInterval();

  const double now = uploaderNow();
  // A latest time in the future is mirrored into the past by the same distance: now 1,000 and
  // latest 1,100 give 900.
  const double latestPast = now - std::fabs(latest - now);
  // Within one interval of the last success, the next upload is that success plus the interval.
  // Otherwise it is the latest data plus the initial delay. For example, interval 3,600 with a
  // success 600 s ago gives now + 3,000.
  double next = std::fabs(now - lastSuccess) < interval ? lastSuccess + interval
                                                        : latestPast + config->uploadingInitialDelayInterval();
  // No failure since the latest data. In debug mode the debug interval may bring the time earlier.
  if (lastFailure < latestPast) {
    if (debug) next = std::min(next, latestPast + config->uploadingDebugModeInterval());
    return next;
  }
  // After a failure, steps of step, 2×step, 4×step and so on are added until the time passes the
  // failure. For example, next 100, failure 500, step 100 and 3 retries give 200, 400, then 800.
  // When the retries run out, 0 stops scheduling.
  const std::int32_t retries = config->uploadingRetryCount();
  const double step = config->uploadingRetryInterval();
  double factor = 1;
  for (std::int32_t i = 0; i < retries; ++i, factor *= 2) {
    next += step * factor;
    if (next > lastFailure) return next;
  }
  return 0;
}

// The queue is checked first and raw events only when it is empty. A query error logs and answers
// false.
bool APMUploader::hasDataToUpload() {
  const auto db = parts_.readers.database();
  if (!db) return false;
  APMDatabase& database = *db;
  std::optional<fd::Error> error;
  const auto queueEmpty = database.isQueuedBundleTableEmpty(&error);
  if (!queueEmpty) {
    APMMeasurement::monitor().logWithLevel(
        kAPMLogErrorMonitored, 23117, "Failed to check if queue table is empty. Error", uploaderErrorContext(error));
    return false;
  }
  if (!*queueEmpty) return true;
  error.reset();
  const auto rawEmpty = database.isRawEventsTableEmpty(&error);
  if (!rawEmpty) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 23118,
                                           "Failed to check if raw events table is empty. Error",
                                           uploaderErrorContext(error));
    return false;
  }
  return !*rawEmpty;
}

// Ready only when no request of ours is pending and the network has no upload running. A pending
// flag while the network is idle is logged as 23041 and still answers false.
bool APMUploader::isNetworkReadyForRequest() {
  const auto& network = parts_.network;
  if (!network) return false;
  if (!worker_.get().isNetworkRequestPending) return !network->hasUploadInProgress();
  if (!network->hasUploadInProgress())
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 23041,
                                           "Analytics is uploading but network is not uploading");
  return false;
}

void APMUploader::uploadDataOrRegisterAlarm() {
  if (parts_.network && parts_.network->isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

// ---- the upload pass and its answer -------------------------------------------------

void APMUploader::uploadData() {
  auto& monitor = APMMeasurement::monitor();
  // While suspended, a pass only reschedules, and updateSchedule keeps the schedule closed until
  // the hour is over.
  if (worker_.get().suspendedUploadTimestamp > 0) {
    updateSchedule();
    return;
  }
  monitor.logWithLevel(kAPMLogDebug, 23033, "Starting data upload");
  if (!isNetworkReadyForRequest()) {
    monitor.logWithLevel(kAPMLogDebug, 23034, "Network operation is pending. Ignoring upload request");
    return;
  }
  const auto network = parts_.network;
  const auto database = parts_.readers.database();
  // A missing database is handled like a lost connection.
  if (!network->isNetworkConnected() || !database) {
    monitor.logWithLevel(kAPMLogDebug, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    return;
  }
  const auto config = this->config();
  // With a current configuration, up to maxBundlesCreatedPerIteration bundles are made, stopping
  // at the first pass that makes none. An expired configuration skips bundling.
  if (!config->isExpired()) {
    const std::int32_t limit = config->maxBundlesCreatedPerIteration();
    for (std::int32_t i = 0; i < limit && bundleRawEvents(); ++i) {
    }
  }

  std::optional<fd::Error> error;
  const auto rows = database->queryEncodedBundlesWithCountLimit(config->uploadMaxBundlesLimit(),
                                                                config->uploadMaxSizeLimitBytes(), &error);
  if (!rows) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 23036, "Failed to query bundles. Error", uploaderErrorContext(error));
    terminateBackgroundTask();
    return;
  }
  // An empty queue leads to a configuration fetch only when the configuration has expired.
  if (rows->empty()) {
    monitor.logWithLevel(kAPMLogDebug, 23037, "No data to upload");
    if (config->isExpired()) fetchRemoteConfig();
    return;
  }
  const double now = uploaderNow();
  APMPersistedConfig* persisted = parts_.readers.persistedConfig;
  if (persisted && persisted->lastSuccessfulUploadTimestamp() != 0) {
    monitor.logWithLevel(kAPMLogDebug, 23038, "Uploading events. Elapsed time since last successful upload (s)",
                         fd::Value(std::fabs(now - persisted->lastSuccessfulUploadTimestamp())));
  }

  // `now` stamps the batch and also serves as the provisional failure time below.
  APMUploadBatch batch = APMBuildUploadBatch(*rows, now);
  {
    // The batch as a message only when the message is seen.
    std::shared_ptr<wire::RIDUZMeasurementBatch> logged;
    // The body is decoded only when debug contexts are seen. A missing or undecodable body is
    // logged as an empty batch.
    if (monitor.usesContextsAtLevel(kAPMLogDebug)) {
      logged = batch.body ? wire::RIDUZMeasurementBatch::initWithBuffer(*batch.body) : nullptr;
      if (!logged) logged = wire::RIDUZMeasurementBatch::make();
    }
    monitor.logWithLevel(kAPMLogDebug, 23039, "Measurement data sent to network. Timestamp (ms), data",
                         fd::Value(batch.uploadTimeMillis), logged ? fd::Value::object(logged) : fd::Value());
  }
  // A refused list would let this answer delete another upload's rows: nothing is posted.
  if (!batch.body || !setUploadInProgressWithBundleIDs(batch.rowIDs)) {
    updateSchedule();
    return;
  }

  // Marked as failed before posting, so an answer that never comes is retried with the failure
  // steps. uploadSucceeded clears the mark.
  if (persisted) persisted->setLastFailedUploadTimestamp(now);
  // Blocks further uploads and fetches until the completion clears the flag on the worker queue.
  worker_.get().isNetworkRequestPending = true;
  network->setTimeoutInterval(config->networkTimeout());
  const auto url = fd::Url::parse("https://" + std::string(core::kAnalyticsCollectionHost) + "/a");
  std::weak_ptr<APMUploader> weak = weak_from_this();
  // The answer arrives on the worker queue. The weak pointer makes an answer after the uploader is
  // gone do nothing.
  const auto session =
      network->postURL(*url, *batch.body, parts_.scheduler->workerQueue(), config->isNetworkBackgroundSessionEnabled(),
                       [weak](std::shared_ptr<const platform::net::Response> response, std::optional<fd::Bytes>,
                              std::optional<fd::Error> postError) {
                         auto self = weak.lock();
                         if (!self) return;
                         self->worker_.get().isNetworkRequestPending = false;
                         self->networkUploadCompletion(response, postError);
                       });
  // With no session, the reserved row IDs are released so that a later pass can reserve its own.
  if (!session || session->empty()) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 23040, "Unable to create network session.");
    worker_.get().uploadingBundleIDs.clear();
  }
}

bool APMUploader::bundleRawEvents() {
  parts_.scheduler->checkOnWorkerQueue("bundleRawEvents");
  // Making a bundle lifts any suspension.
  if (!APMBundleOldestRawEvents(parts_)) return false;
  worker_.get().suspendedUploadTimestamp = 0;
  return true;
}

// Reserves the rows the pending answer will delete or count. Empty lists and a second list while
// one is outstanding are refused; both answers clear the reservation.
bool APMUploader::setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& rowIDs) {
  if (rowIDs.empty()) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 23046, "Bundle list is empty. Cancelling upload");
    return false;
  }
  if (!worker_.get().uploadingBundleIDs.empty()) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 23047,
                                           "Set uploading progress before finishing the previous upload");
    return false;
  }
  worker_.get().uploadingBundleIDs = rowIDs;
  return true;
}

void APMUploader::networkUploadCompletion(const std::shared_ptr<const platform::net::Response>& response,
                                          const std::optional<fd::Error>& error) {
  // No response or no status reads as 0, which is handled as a failure.
  const int status = response && response->status ? *response->status : 0;
  if (status == 200 || status == 204) {
    uploadSucceeded(status, response->expected_content_length);
  } else {
    uploadFailed(status, error);
  }
}

void APMUploader::uploadFailed(int status, const std::optional<fd::Error>& error) {
  APMPersistedConfig* persisted = parts_.readers.persistedConfig;
  const double now = uploaderNow();
  if (persisted) {
    persisted->setLastFailedUploadTimestamp(now);
    // 503 and 429 also start a backoff, which updateSchedule uses to push back the next alarm.
    if (status == 503 || status == 429) persisted->setLastBackoffTimestamp(now);
  }
  APMMeasurement::monitor().logWithLevel(kAPMLogDebug, 23043, "Network upload failed. Will retry later. Code, error",
                                         fd::Value(status), uploaderErrorContext(error));
  const auto& ids = worker_.get().uploadingBundleIDs;
  const auto db = parts_.readers.database();
  // The carried rows' retry counters are raised in one transaction. A failure is logged as 23166
  // and does not stop the rescheduling.
  if (db && !ids.empty()) {
    APMDatabase& database = *db;
    const bool counted = database.performTransaction([&] {
      std::optional<fd::Error> dbError;
      if (database.incrementRetryCounterForBundlesWithIDs(ids, &dbError)) return true;
      APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 23166,
                                             "Failed to update the bundles' retry counts. Error",
                                             uploaderErrorContext(dbError));
      return false;
    });
    (void)counted;
  }
  worker_.get().uploadingBundleIDs.clear();
  updateSchedule();
}

void APMUploader::uploadSucceeded(int status, std::int64_t length) {
  APMMeasurement::monitor().logWithLevel(kAPMLogDebug, 23044, "Successful upload. Got network response. Code, size",
                                         fd::Value(status), fd::Value(length));
  // A success clears the failure and backoff marks, so nextUploadingTime returns to the normal
  // interval.
  if (APMPersistedConfig* persisted = parts_.readers.persistedConfig) {
    persisted->setLastSuccessfulUploadTimestamp(uploaderNow());
    persisted->setLastFailedUploadTimestamp(0);
    persisted->setLastBackoffTimestamp(0);
  }
  // The schedule is updated before the rows are deleted and before the reservation is cleared.
  updateSchedule();
  const auto& ids = worker_.get().uploadingBundleIDs;
  bool removed = true;
  const auto db = parts_.readers.database();
  if (db && !ids.empty()) {
    APMDatabase& database = *db;
    removed = database.performTransaction([&] {
      std::optional<fd::Error> dbError;
      if (database.deleteBundlesWithRowIDs(ids, &dbError)) return true;
      APMMeasurement::monitor().logWithLevel(
          kAPMLogErrorMonitored, 23122, "Failed to delete bundles from database. Error", uploaderErrorContext(dbError));
      return false;
    });
  }
  // When deletion fails, the sent rows stay queued and would go out again, so uploads are
  // suspended for an hour of uptime.
  if (!removed) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 23045,
                                           "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
                                           fd::Value(kUploaderSuspension));
    worker_.get().suspendedUploadTimestamp = APMUploadUptime();
  } else {
    worker_.get().suspendedUploadTimestamp = 0;
  }
  worker_.get().uploadingBundleIDs.clear();
  const bool connected = parts_.network && parts_.network->isNetworkConnected();
  // Uploads go on at once while connected with more data. An expired configuration also goes
  // straight to uploadData, whose empty-queue path fetches.
  if ((connected && hasDataToUpload()) || config()->isExpired()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

// ---- the configuration fetch --------------------------------------------------------

void APMUploader::fetchRemoteConfig() {
  auto& monitor = APMMeasurement::monitor();
  const auto config = parts_.readers.remoteConfig();
  APMIdentity* const identity = parts_.readers.identity();
  std::optional<fd::Url> url;
  // Without a remote configuration or identity there is no URL, and this is logged as an invalid
  // URL (23125).
  if (config && identity) {
    url = config->remoteConfigURLWithAppInstanceID(identity->appInstanceID(), kUploaderFetchPlatform,
                                                   APMIdentity::durArudirovizoLibraryVersion());
  }
  const auto& network = parts_.network;
  if (!url || !network) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 23125, "Unable to get configuration. Invalid server URL.");
    return;
  }
  monitor.logWithLevel(kAPMLogDebug, 23126, "Fetching configuration from the server");
  platform::net::Headers headers;
  if (APMPersistedConfig* persisted = parts_.readers.persistedConfig) {
    const auto mark = persisted->configServerLastModifiedString();
    // The stored Last-Modified makes the GET conditional; an empty mark is not sent.
    if (mark && !mark->empty()) headers.set("If-Modified-Since", *mark);
  }
  // The same pending flag as uploads, so a fetch and an upload never run together from this
  // uploader.
  worker_.get().isNetworkRequestPending = true;
  network->setTimeoutInterval(config->networkTimeout());
  std::weak_ptr<APMUploader> weak = weak_from_this();
  network->getURL(*url, headers, parts_.scheduler->workerQueue(), config->isNetworkBackgroundSessionEnabled(),
                  [weak](std::shared_ptr<const platform::net::Response> response, std::optional<fd::Bytes> data,
                         std::optional<fd::Error> error) {
                    auto self = weak.lock();
                    if (!self) return;
                    self->worker_.get().isNetworkRequestPending = false;
                    self->networkRemoteConfigFetchCompletion(response, data, error);
                  });
}

void APMUploader::networkRemoteConfigFetchCompletion(const std::shared_ptr<const platform::net::Response>& response,
                                                     const std::optional<fd::Bytes>& data,
                                                     const std::optional<fd::Error>& error) {
  auto& monitor = APMMeasurement::monitor();
  const int status = response && response->status ? *response->status : 0;
  monitor.logWithLevel(kAPMLogDebug, 23127, "Fetched configuration. Status code", fd::Value(status));
  APMPersistedConfig* persisted = parts_.readers.persistedConfig;

  // Only 200, 204, 304 and 404 count as answers. Anything else, including 0 for no response, sets
  // the same failure and backoff marks as a failed upload.
  if (status != 200 && status != 204 && status != 304 && status != 404) {
    monitor.logWithLevel(kAPMLogDebug, 23128,
                         "Unable to get the configuration from server. Network request failed. Code, Error",
                         fd::Value(status), uploaderErrorContext(error));
    if (persisted) {
      const double now = uploaderNow();
      persisted->setLastFailedUploadTimestamp(now);
      if (status == 503 || status == 429) persisted->setLastBackoffTimestamp(now);
    }
    monitor.logWithLevel(kAPMLogDebug, 23129, "Network fetch failed. Will retry later. Code, error", fd::Value(status),
                         uploaderErrorContext(error));
    updateSchedule();
    return;
  }

  if (persisted) {
    // Header names ignore case; a success without the header clears the mark.
    persisted->setConfigServerLastModifiedString(response->header_fields.get("Last-Modified"));
    persisted->setLastFailedUploadTimestamp(0);
    persisted->setLastBackoffTimestamp(0);
  }
  // 404 and 304 renew the freshness time without applying anything, so the configuration in force
  // stays.
  if (status == 404 || status == 304) {
    if (status == 404) {
      monitor.logWithLevel(kAPMLogWarning, 23130, "Configuration not found. Using default configuration");
    } else {
      monitor.logWithLevel(kAPMLogDebug, 23131,
                           "Configuration has not been modified. Using the same configuration. Code",
                           fd::Value(status));
    }
    fetchRenewFreshness(23132);
  } else {
    monitor.logWithLevel(kAPMLogDebug, 23133,
                         "Successful fetched configuration from the server. Got network response. Code, size",
                         fd::Value(status), fd::Value(response->expected_content_length));
    fetchRenewFreshness(23134);
    const auto config = parts_.readers.remoteConfig();
    const auto database = parts_.readers.database();
    APMIdentity* const identity = parts_.readers.identity();
    // An empty body, as with 204, renews freshness but applies nothing. The apply's result is not
    // used, since it logs its own failures.
    if (data && !data->empty() && database && config && identity) {
      APMApplyMeasurementConfig(*database, parts_.audience().get(), *config, identity->appIDFromRUV(), *data);
    }
  }
  // Every answered fetch ends by uploading now or arming the alarm.
  uploadDataOrRegisterAlarm();
}

void APMUploader::fetchRenewFreshness(std::int64_t failureCode) {
  bool written = false;
  if (const auto database = parts_.readers.database()) {
    // Records the successful fetch time in one transaction. The failure code tells which fetch
    // path reached it.
    written = database->performTransaction([&] {
      std::optional<fd::Error> error;
      if (database->updateRemoteConfigSuccessfulTimestamp(uploaderNow(), &error)) return true;
      APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, failureCode,
                                             "Unable to update the configuration last set timestamp in database. Error",
                                             uploaderErrorContext(error));
      return false;
    });
  }
  // A failed write, or no database at all, suspends uploads for an hour of uptime; a success lifts
  // any suspension.
  worker_.get().suspendedUploadTimestamp = written ? 0 : APMUploadUptime();
}

// ---- application state and the background task --------------------------------------

void APMUploader::observeApplicationState() {
  auto& center = fd::NotificationCenter::default_center();
  std::weak_ptr<APMUploader> weak = weak_from_this();
  const auto observe = [&](std::string_view name, void (APMUploader::*handler)()) {
    // Each observer holds a weak pointer and calls its handler through the member pointer, so
    // notifications after destruction do nothing.
    center.add_observer(this, std::string(name), nullptr, nullptr, [weak, handler](const fd::Notification&) {
      if (auto self = weak.lock()) ((*self).*handler)();
    });
  };
  observe(ui::notification_name::did_become_active, &APMUploader::handleAppDidBecomeActive);
  observe(ui::notification_name::will_resign_active, &APMUploader::handleAppWillResignActive);
  observe(ui::notification_name::will_enter_foreground, &APMUploader::handleAppWillEnterForeground);
}

void APMUploader::handleAppWillResignActive() {
  // Persisted state is flushed on every resign, even when background upload is disabled.
  if (APMPersistedConfig* persisted = parts_.readers.persistedConfig) persisted->synchronizeToDisk();
  if (!config()->uploadWhenAppInBackgroundEnabled()) return;
  auto& monitor = APMMeasurement::monitor();
  monitor.logWithLevel(kAPMLogDebug, 23144, "App will resign active state. Scheduling data upload");
  std::weak_ptr<APMUploader> weak = weak_from_this();
  auto* application = ui::Application::shared();
  // The expiry handler ends the task. Without an application object the ID is invalid, and the
  // swap then ends only an older task.
  const ui::BackgroundTaskId task = application
                                        ? application->begin_background_task(std::string(kAPMBackgroundTaskName),
                                                                             [weak] {
                                                                               if (auto self = weak.lock())
                                                                                 self->terminateBackgroundTask();
                                                                             })
                                        : ui::background_task_invalid;
  // The new ID replaces any earlier task, and the earlier one is ended.
  swapBackgroundTaskWithNewTaskID(task);
  monitor.logWithLevel(kAPMLogDebug, 23145, "Background task started. Task ID",
                       fd::Value(static_cast<std::int64_t>(task)));
  // The upload request goes through the serial queue before being placed on the worker queue, so
  // it runs after work already queued there.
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
  // A fetch on activation happens only when blacklistInternal is set and the configuration is at
  // least the stale interval old. The age is judged by absolute distance from now.
  if (!config()->blacklistInternal()) return;
  std::weak_ptr<APMUploader> weak = weak_from_this();
  parts_.scheduler->scheduleOnWorkerQueueBlockID("APMMeasurement:4088", [weak] {
    auto self = weak.lock();
    if (!self) return;
    const double last = self->config()->lastRemoteConfigUpdateTimestamp();
    if (std::fabs(uploaderNow() - last) < kAPMRemoteConfigStaleInterval) return;
    if (self->isNetworkReadyForRequest()) {
      self->fetchRemoteConfig();
    } else {
      APMMeasurement::monitor().logWithLevel(kAPMLogDebug, 23143,
                                             "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}

void APMUploader::terminateBackgroundTask() {
  // Flushes persisted state, then ends any running background task.
  if (APMPersistedConfig* persisted = parts_.readers.persistedConfig) persisted->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(ui::background_task_invalid);
}

void APMUploader::swapBackgroundTaskWithNewTaskID(std::uint64_t taskID) {
  // The atomic exchange lets only one caller see and end a given old task.
  const std::uint64_t old = backgroundUpdateTask_.exchange(taskID);
  if (old == ui::background_task_invalid) return;
  APMMeasurement::monitor().logWithLevel(kAPMLogDebug, 23142, "Cancelling background upload task. Task ID ",
                                         fd::Value(static_cast<std::int64_t>(old)));
  if (auto* application = ui::Application::shared()) application->end_background_task(old);
}

// ---- the engine's uploader ----------------------------------------------------------

APMUploader* APMUploaderOf(APMMeasurement& engine) { return dynamic_cast<APMUploader*>(engine.uploading()); }

}  // namespace analytics
