#pragma once
// The measurement engine's reset and wipe of analytics data, and the state a
// wipe leaves for the next first open: the app ID of the dropped data and
// whether first_open waits for the next enabling.
//
// Threads: made with the engine on the analytics entry's serial queue, before
// the engine is shared. resetAnalyticsData runs off the worker queue and waits
// for it (never call it there); the wipe and onWorker() run on the worker
// queue "com.dozada.fira.worker" (checked in debug builds).
#include <optional>
#include <string>

#include "platform/dispatch/queue_checker.h"

namespace analytics {

class APMMeasurement;
class APMScheduler;

class APMDataReset {
 public:
  // The state only the worker queue reads and writes.
  class WorkerState {
   public:
    // Set by a reset while measurement is disabled: first_open waits for the
    // next enabling.
    bool needFirstOpenAfterReset() const { return needFirstOpenAfterReset_; }
    void setNeedFirstOpenAfterReset(bool need) { needFirstOpenAfterReset_ = need; }
    // The RUV app ID of the data a wipe dropped, sent with the next first_open.
    const std::optional<std::string>& previousRUVAppID() const { return previousRUVAppID_; }

   private:
    friend class APMDataReset;
    bool needFirstOpenAfterReset_ = false;
    std::optional<std::string> previousRUVAppID_;
  };

  // `engine` owns the reset and outlives it.
  APMDataReset(APMMeasurement& engine, const APMScheduler& scheduler);
  APMDataReset(const APMDataReset&) = delete;
  APMDataReset& operator=(const APMDataReset&) = delete;

  // Off the worker; waits for the worker to finish the reset.
  void resetAnalyticsData();
  // Worker: drops the stored data and makes the components afresh.
  void wipeoutAnalyticsDataAndResetComponents();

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
  // The worker queue's.
  platform::dispatch::QueueChecker workerChecker_;
  WorkerState worker_;
};

}  // namespace analytics
