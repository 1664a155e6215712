#pragma once
// The measurement engine's event intake: admission of one event (enabling,
// the safelist, background sessions, conditional user properties), the
// blacklist and lifetime value, the daily limits, and the storage of the raw
// event with its metadata record.
//
// Threads: made with the engine on the analytics entry's serial queue, before
// the engine is shared. logEvent is callable from any thread and only
// schedules onto the worker queue "com.dozada.fira.worker"; every other call
// runs there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/model/event.h"
#include "analytics/model/records.h"
#include "platform/dispatch/queue_checker.h"
#include "wire/measurement/measurement.h"

namespace analytics {

class APMMeasurement;
class APMScheduler;

class APMEventIntake {
 public:
  // `engine` owns the intake and outlives it. With a non-empty safelist only
  // the events it names are taken.
  APMEventIntake(APMMeasurement& engine, const APMScheduler& scheduler,
                 std::optional<std::vector<std::string>> safelistedEvents);
  APMEventIntake(const APMEventIntake&) = delete;
  APMEventIntake& operator=(const APMEventIntake&) = delete;

  // Any thread; nil logs 23048. Schedules the engine's handleEventOnWorkerQueue ("APMMeasurement:2097").
  void logEvent(const APMEventRef& event);
  void handleEventOnWorkerQueue(APMEventRef event);
  void writeEventOnWorkerQueue(APMEventRef event);
  void maybeAddDebugAndRealtimeParameters(APMEvent& event) const;
  // The metadata record of raw events: identity, environment and the user attributes.
  std::shared_ptr<wire::RIDUZMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<APMUserAttributeRef>& userAttributes) const;

 private:
  // Inside the caller's transaction.
  bool updateDailyLimitsOnWorkerQueue(APMEvent& event, bool isPublic, bool& dropped, bool& realtime);
  bool storeEventOnWorkerQueue(const APMEventRef& event, bool isPublic, bool realtime);

  APMMeasurement& engine_;
  // The worker queue's.
  platform::dispatch::QueueChecker workerChecker_;
  // Set when the engine is made; read only after.
  const std::optional<std::vector<std::string>> safelistedEvents_;
};

}  // namespace analytics
