#pragma once
// APMUploader: the upload of one engine in one class. The schedule (arming
// the upload alarm, the wait for reachability while there is no network, the
// background task), the upload pass (bundling, the batch, the post and its
// completion), the configuration fetch, and the upload state only the worker
// keeps (the suspension, the bundle rows in flight, the request pending).
// The upload seam makes one per engine from the engine's parts; the engine
// holds it as its APMUploading.
//
// Threads: made with the engine on the analytics entry's serial queue, before
// the engine is shared. The schedule, the pass and the fetch run on the worker
// queue "com.dozada.fira.worker" (the worker state is checked there in debug
// builds); the background task's accessors run on any thread (the
// application-state handlers touch the task on the main thread).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/engine_seams.h"
#include "analytics/store/database.h"
#include "platform/dispatch/queue_bound.h"
#include "platform/foundation/value.h"

namespace platform::foundation {
struct Error;
}
namespace platform::net {
struct Response;
}

namespace analytics {

class APMUploader : public APMUploading, public std::enable_shared_from_this<APMUploader> {
 public:
  explicit APMUploader(APMUploadParts parts);
  ~APMUploader() override;
  APMUploader(const APMUploader&) = delete;
  APMUploader& operator=(const APMUploader&) = delete;

  // ---- APMUploading ----
  // Arms the alarm for the next upload, or closes the schedule when there is
  // nothing to upload, uploads are suspended or there is no network (then the
  // engine waits for reachability). Worker.
  void updateSchedule() override;
  void observeApplicationState() override;
  std::uint64_t backgroundUpdateTask() const override { return backgroundUpdateTask_.load(); }
  // Stores `taskID` and ends the task it replaces (23142). Any thread.
  void swapBackgroundTaskWithNewTaskID(std::uint64_t taskID) override;

  // ---- the schedule's questions and the pass (worker) ----
  // The queue or, when it is empty, the raw events hold something. False on a query error.
  virtual bool hasDataToUpload();
  // Seconds since 1970 of the next upload; 0 for none.
  virtual double nextUploadingTime();
  // The upload pass: bundles, queries the queue, posts one batch.
  virtual void uploadData();
  // Flushes the persisted configuration and ends the background task. Any thread.
  virtual void terminateBackgroundTask();
  // The upload pass when connected and there is data, else the schedule update.
  void uploadDataOrRegisterAlarm();
  // No request is pending and the network client has no upload in progress.
  bool isNetworkReadyForRequest();
  // Bundles the oldest group of raw events in one transaction. True when a
  // bundle was made and more groups may follow.
  bool bundleRawEvents();
  // Records the rows of the upload about to be posted. False (23046) for an
  // empty list and (23047) while another upload's rows are recorded.
  bool setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& rowIDs);
  // The answer to a post: status from `response` (0 without one).
  void networkUploadCompletion(const std::shared_ptr<const platform::net::Response>& response,
                               const std::optional<platform::foundation::Error>& error);
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletion(const std::shared_ptr<const platform::net::Response>& response,
                                          const std::optional<platform::foundation::Bytes>& data,
                                          const std::optional<platform::foundation::Error>& error);

  // ---- application state (main thread) ----
  void handleAppWillResignActive();
  void handleAppWillEnterForeground();
  void handleAppDidBecomeActive();

  // ---- the worker state, read on the worker ----
  // Seconds since device boot at which uploads were suspended; 0 when not.
  double suspendedUploadTimestamp() const { return worker_.get().suspendedUploadTimestamp; }
  // Queue rows of the upload in flight.
  const std::vector<std::int64_t>& uploadingBundleIDs() const { return worker_.get().uploadingBundleIDs; }
  // Set while an upload or a configuration fetch is out.
  bool isNetworkRequestPending() const { return worker_.get().isNetworkRequestPending; }
  // Test hooks: the state as a failure or a race would leave it. Worker.
  void setSuspendedUploadTimestampForTesting(double value) { worker_.get().suspendedUploadTimestamp = value; }
  void setUploadingBundleIDsForTesting(std::vector<std::int64_t> rowIDs) {
    worker_.get().uploadingBundleIDs = std::move(rowIDs);
  }
  void setNetworkRequestPendingForTesting(bool pending) { worker_.get().isNetworkRequestPending = pending; }

 private:
  struct WorkerState {
    double suspendedUploadTimestamp = 0;
    std::vector<std::int64_t> uploadingBundleIDs;
    bool isNetworkRequestPending = false;
  };

  // Cancels the alarm, drops the reachability delegate, ends the background task. Worker.
  void closeSchedule();
  // The instance configuration, else the default instance.
  std::shared_ptr<APMRemoteConfig> config() const;
  void uploadFailed(int status, const std::optional<platform::foundation::Error>& error);
  void uploadSucceeded(int status, std::int64_t length);
  // Writes the successful fetch time; a failure suspends uploads.
  void fetchRenewFreshness(std::int64_t failureCode);

  const APMUploadParts parts_;
  std::atomic<std::uint64_t> backgroundUpdateTask_{0};
  platform::dispatch::QueueBound<WorkerState> worker_;
};

// The engine's uploader; nullptr when the engine was made without the upload road.
APMUploader* APMUploaderOf(APMMeasurement& engine);

}  // namespace analytics
