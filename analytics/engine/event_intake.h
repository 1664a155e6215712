#pragma once
// The measurement engine's event intake: admission of one event (enabling,
// the safelist, background sessions, conditional user properties), the
// blacklist and lifetime value, the daily limits, and the storage of the raw
// event with its metadata record.
//
// Threads: made with the engine on the analytics entry's serial queue, before
// the engine is shared. Every call runs on the worker queue
// "com.dozada.fira.worker" (the engine schedules events there).
//
// The intake asks the engine's parts through the sources it is given and
// reaches back only through the engine calls it is given (a session start,
// dropping the session properties, the conditional properties, the schedule
// update); it does not see the engine itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine_seams.h"
#include "analytics/model/event.h"
#include "analytics/model/records.h"
#include "platform/dispatch/queue_checker.h"
#include "wire/measurement/measurement.h"

namespace analytics {

class APMDatabase;
class APMIdentity;
class APMPersistedConfig;
class APMRemoteConfig;
class APMScheduler;
class APMSessionReporting;

// Distinct public event names with an aggregates row.
inline constexpr std::int64_t kAPMMaxPublicEventNames = 500;

// The first opens the keychain counts for this app ("_pfo"); 0 when none is
// stored or it does not read as a number.
std::int64_t APMStoredFirstOpenCount();

class APMEventIntake {
 public:
  // What the intake reads of the engine's parts, asked at each use (the
  // worker replaces them at the component start and at a wipe).
  struct Sources {
    APMEngineReaders readers;
    std::function<std::shared_ptr<APMSessionReporting>()> sessionReporter;
  };
  // The engine operations an event may start. Worker.
  struct EngineCalls {
    std::function<void(double timestamp)> startSession;
    // Drops "_sid" and "_sno" of an expired session in one transaction.
    std::function<void()> deleteSessionProperties;
    // The events the conditional user properties produce for `event`;
    // nullopt for a failure (23050).
    std::function<std::optional<APMConditionalEvents>(const APMEventRef& event)> processConditionalProperties;
    std::function<void()> updateSchedule;
  };

  // With a non-empty safelist only the events it names are taken.
  APMEventIntake(const APMScheduler& scheduler, Sources sources, EngineCalls calls,
                 std::optional<std::vector<std::string>> safelistedEvents);
  APMEventIntake(const APMEventIntake&) = delete;
  APMEventIntake& operator=(const APMEventIntake&) = delete;

  void handleEventOnWorkerQueue(APMEventRef event);
  void writeEventOnWorkerQueue(APMEventRef event);
  void maybeAddDebugAndRealtimeParameters(APMEvent& event) const;
  // The metadata record of raw events: identity, environment and the user attributes.
  std::shared_ptr<wire::RIDUZMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<APMUserAttributeRef>& userAttributes) const;

 private:
  // Inside the caller's transaction.
  bool updateDailyLimitsOnWorkerQueue(APMDatabase& database, APMEvent& event, bool isPublic, bool& dropped,
                                      bool& realtime);
  bool storeEventOnWorkerQueue(APMDatabase& database, const APMEventRef& event, bool isPublic, bool realtime);

  const APMScheduler& scheduler_;
  const Sources sources_;
  const EngineCalls calls_;
  // The worker queue's.
  platform::dispatch::QueueChecker workerChecker_;
  // Set when the engine is made; read only after.
  const std::optional<std::vector<std::string>> safelistedEvents_;
};

}  // namespace analytics
