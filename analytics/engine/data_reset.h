#pragma once
// The measurement engine's reset and wipe of analytics data, and the state a
// wipe leaves for the next first open: the app ID of the dropped data and
// whether first_open waits for the next enabling.
//
// Threads: made with the engine on the analytics entry's serial queue, before
// the engine is shared. resetAnalyticsData runs off the worker queue and waits
// for it (never call it there); the wipe and the worker state run on the
// worker queue "com.dozada.fira.worker" (checked in debug builds).
//
// The reset reads the engine's parts through the sources it is given and
// reaches back only through the engine calls it is given (the load time, the
// first open, a new session reporter).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/engine_seams.h"
#include "platform/dispatch/queue_bound.h"

namespace analytics {

class APMDatabase;
class APMIdentity;
class APMPersistedConfig;
class APMRemoteConfig;
class APMScheduler;
class APMSessionReporting;

class APMDataReset {
 public:
  // What the reset reads of the engine's parts, asked at each use.
  struct Sources {
    APMEngineReaders readers;
    std::function<bool()> isAnalyticsCollectionDeactivated;
    // The file name of the engine's database.
    std::string databaseName;
  };
  // The engine operations a reset performs. Worker.
  struct EngineCalls {
    std::function<void(double timestamp)> setInitTimestamp;
    std::function<void()> reportFirstOpen;
    std::function<void(std::shared_ptr<APMSessionReporting>)> setSessionReporter;
  };

  APMDataReset(const APMScheduler& scheduler, Sources sources, EngineCalls calls);
  APMDataReset(const APMDataReset&) = delete;
  APMDataReset& operator=(const APMDataReset&) = delete;

  // Off the worker; waits for the worker to finish the reset.
  void resetAnalyticsData();
  // Worker: drops the stored data and makes the components afresh.
  void wipeoutAnalyticsDataAndResetComponents();

  // Worker. Set by a reset while measurement is disabled: first_open waits
  // for the next enabling.
  bool needFirstOpenAfterReset() const { return worker_.get().needFirstOpenAfterReset; }
  void setNeedFirstOpenAfterReset(bool need) { worker_.get().needFirstOpenAfterReset = need; }
  // Worker. The RUV app ID of the data a wipe dropped, sent with the next first_open.
  const std::optional<std::string>& previousRUVAppID() const { return worker_.get().previousRUVAppID; }

 private:
  // The state only the worker queue reads and writes.
  struct WorkerState {
    bool needFirstOpenAfterReset = false;
    std::optional<std::string> previousRUVAppID;
  };

  const APMScheduler& scheduler_;
  const Sources sources_;
  const EngineCalls calls_;
  platform::dispatch::QueueBound<WorkerState> worker_;
};

}  // namespace analytics
