#pragma once
// The measurement engine's upload schedule: the upload alarm, the reachability
// hook-up while there is no network, the engine's background task, and the
// upload state only the worker keeps (the suspension, the bundles in flight,
// the request pending).
//
// Threads: made with the engine on the analytics entry's serial queue, before
// the engine is shared. update(), close() and onWorker() run on the worker
// queue "com.dozada.fira.worker" (onWorker() checks it in debug builds);
// scheduleUpdate() and the background task's accessors are callable from any
// thread (the application-state handlers touch the task on the main thread).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue_checker.h"

namespace analytics {

class APMAlarm;
class APMMeasurement;
class APMScheduler;

class APMUploadSchedule {
 public:
  // The upload state only the worker queue reads and writes.
  class WorkerState {
   public:
    // Seconds since device boot at which uploads were suspended; 0 when not.
    double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
    void setSuspendedUploadTimestamp(double value) { suspendedUploadTimestamp_ = value; }
    // Queue rows of the upload in flight.
    std::vector<std::int64_t>& uploadingBundleIDs() { return uploadingBundleIDs_; }
    // Set while an upload or a configuration fetch is out.
    bool isNetworkRequestPending() const { return isNetworkRequestPending_; }
    void setIsNetworkRequestPending(bool pending) { isNetworkRequestPending_ = pending; }

   private:
    double suspendedUploadTimestamp_ = 0;
    std::vector<std::int64_t> uploadingBundleIDs_;
    bool isNetworkRequestPending_ = false;
  };

  // `engine` owns the schedule and outlives it; the alarm runs on the
  // scheduler's worker queue.
  APMUploadSchedule(APMMeasurement& engine, const APMScheduler& scheduler, std::string_view alarmName);
  ~APMUploadSchedule();
  APMUploadSchedule(const APMUploadSchedule&) = delete;
  APMUploadSchedule& operator=(const APMUploadSchedule&) = delete;

  // Arms the alarm for the next upload, or closes the schedule when there is
  // nothing to upload, uploads are suspended or there is no network (then the
  // engine waits for reachability). Worker.
  void update();
  // Cancels the alarm, drops the reachability delegate, ends the background task. Worker.
  void close();
  // Schedules update() on the worker ("APMMeasurement:972"). Any thread.
  void scheduleUpdate();

  APMAlarm& alarm() const { return *alarm_; }
  std::uint64_t backgroundUpdateTask() const { return backgroundUpdateTask_.load(); }
  // Stores `task` and answers the one it replaces, in one atomic step.
  std::uint64_t exchangeBackgroundUpdateTask(std::uint64_t task) { return backgroundUpdateTask_.exchange(task); }

  WorkerState& onWorker() {
    DCHECK_ON_QUEUE(workerChecker_);
    return worker_;
  }
  const WorkerState& onWorker() const {
    DCHECK_ON_QUEUE(workerChecker_);
    return worker_;
  }

 private:
  APMMeasurement& engine_;
  std::shared_ptr<APMAlarm> alarm_;
  std::atomic<std::uint64_t> backgroundUpdateTask_{0};
  // The worker queue's.
  platform::dispatch::QueueChecker workerChecker_;
  WorkerState worker_;
};

}  // namespace analytics
