#pragma once
// The measurement engine APMMeasurement: one shared instance per process that
// owns the analytics database, the persisted and remote configuration, the
// network client, the worker scheduler and the session reporter. It is the
// engine's face: every call the rest of the library makes on the engine goes
// here, and the parts with state of their own answer behind it.
//
// Where each part lives:
// - creation, enabling, the component start, the automatic events of a start
//   and the class-level shared instance: measurement.cpp;
// - the upload (its schedule, the pass, the background task and the upload
//   state of the worker): the APMUploading the upload seam makes with the
//   engine (analytics/engine_seams.h), held behind that interface;
// - the event intake with its daily limits: APMEventIntake, event_intake.h;
// - user properties and the first-open time: user_properties.cpp;
// - the reset and wipe, and the first open a reset leaves pending:
//   APMDataReset, data_reset.h.
//
// Threads: class methods from any thread (the shared instance sits under one
// process-wide mutex). The engine is created on the analytics entry's serial
// queue; methods ending in OnWorkerQueue, the component start, the automatic
// events and updateSchedule run on the worker queue "com.dozada.fira.worker";
// the public setters and queries only schedule onto it. resetAnalyticsData
// waits for the worker (never call it there). State only the worker reads and
// writes is checked (debug builds) against the worker queue's checker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/model/event.h"
#include "analytics/model/records.h"
#include "analytics/engine/event_intake.h"
#include "analytics/engine_seams.h"
#include "analytics/monitor/monitor.h"
#include "core/network/network.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/base/thread_safety.h"
#include "wire/measurement/measurement.h"

namespace analytics {

class APMAlarm;
class APMAudience;
class APMDataReset;
class APMDatabase;
class APMIdentity;
class APMPersistedConfig;
class APMRemoteConfig;
class APMScheduler;
class APMSearchAdReporting;
class APMSessionReporting;

class APMMeasurement : public core::GULNetworkReachabilityDelegate,
                       public core::GULNetworkLoggerDelegate,
                       public std::enable_shared_from_this<APMMeasurement> {
 public:
  static constexpr std::string_view kDatabaseName = "dozada-app-measurement.sql";
  static constexpr std::string_view kAlarmName = "Measurement timer";
  // Public user properties, and non-public ones per origin.
  static constexpr std::int64_t kMaxUserProperties = 25;
  // Distinct public event names with an aggregates row.
  static constexpr std::int64_t kMaxPublicEventNames = kAPMMaxPublicEventNames;

  // ---- class-level state ----
  // The process-wide monitor (APMMonitor::shared()).
  static APMMonitor& monitor();
  // Under the mutex, the first call only: sets the initialized flag and, for
  // a non-empty app ID, creates the engine (23170 for an empty one).
  static void initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::optional<std::vector<std::string>>& safelistedEvents);
  // Under the mutex: initialized and an engine instance exists.
  static bool hasSharedInstance();
  // nullptr on an unsupported system and before the start (23147 through the
  // core logger while "DAVIdovivove" exists and nothing was initialized).
  static std::shared_ptr<APMMeasurement> sharedInstance();
  // The engine's remote configuration when the engine and it exist, else the
  // default instance (APMCurrentRemoteConfig()).
  static std::shared_ptr<APMRemoteConfig> remoteConfig();
  // Load time: observes the platform's did-finish-launching notification.
  static void load();
  // Test reset: forgets the shared instance and the start (the engine's
  // queued work ends first). Called by the analytics test reset.
  static void resetSharedInstanceForTesting();

  // ---- creation ----
  // nullptr (23170) for an empty app ID.
  static std::shared_ptr<APMMeasurement> initWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::optional<std::vector<std::string>>& safelistedEvents);
  ~APMMeasurement() override;
  APMMeasurement(const APMMeasurement&) = delete;
  APMMeasurement& operator=(const APMMeasurement&) = delete;

  bool shouldEnableMeasurement() const;
  // Schedules setEnabledOnWorkerQueue ("APMMeasurement:687").
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  bool startMeasurementOnWorkerQueue();
  static bool shouldWipeDataWithAppID(const std::optional<std::string>& appID,
                                      const std::optional<std::string>& appIDFromRUV,
                                      const std::optional<std::string>& appIDFromVeZaz,
                                      const std::optional<std::string>& persistedAppIDFromRUV,
                                      const std::optional<std::string>& persistedAppIDFromVeZaz);

  // ---- automatic events (worker) ----
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp);
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void backfillSessionNumber();
  static std::int64_t timestampMillisRoundedUpToNextHour(std::int64_t milliseconds);
  // nullopt for an empty path or a failure (23022).
  static std::optional<platform::foundation::Dict> fileAttributesForPath(const std::string& path);
  bool isAppUpdateWithAnalytics() const;
  // Schedule onto the session reporter ("APMMeasurement:1408", "APMMeasurement:1416").
  void setMinimumSessionInterval(double seconds);
  void setSessionTimeoutInterval(double seconds);

  // ---- upload schedule (worker) ----
  void updateSchedule();
  // GULNetworkReachabilityDelegate: schedules updateSchedule ("APMMeasurement:972").
  void reachabilityDidChange() override;

  // ---- event intake ----
  // Any thread; nil logs 23048. Schedules the intake's handleEventOnWorkerQueue
  // ("APMMeasurement:2097"), which stores the event without coming back here.
  void logEvent(const APMEventRef& event);
  // The engine's names for the intake's worker calls (APMEventIntake).
  void handleEventOnWorkerQueue(APMEventRef event);
  void writeEventOnWorkerQueue(APMEventRef event);
  void maybeAddDebugAndRealtimeParameters(APMEvent& event) const;
  std::shared_ptr<wire::RIDUZMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<APMUserAttributeRef>& userAttributes) const;

  // ---- user properties ----
  using UserAttributeCallback = std::function<void(APMUserAttributeRef)>;
  using UserPropertiesCallback = std::function<void(platform::foundation::Dict)>;
  using MaxUserPropertiesCallback = std::function<void(std::int64_t)>;
  void setUserAttribute(const APMUserAttributeRef& attribute);
  void removeUserAttribute(const APMUserAttributeRef& attribute);
  void userAttributeWithName(const std::string& name, UserAttributeCallback callback);
  void userPropertiesIncludingInternal(bool includeInternal, UserPropertiesCallback callback);
  void maxUserPropertiesForOrigin(const std::string& origin, MaxUserPropertiesCallback callback);
  void setUserAttributeOnWorkerQueue(const APMUserAttributeRef& attribute);
  // No transaction of its own; callers run it inside one.
  bool setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttributeRef& attribute);
  void removeUserAttributeOnWorkerQueue(const APMUserAttributeRef& attribute);

  // ---- reset and wipe ----
  // Off the worker; waits for the worker to finish the reset.
  void resetAnalyticsData();
  void wipeoutAnalyticsDataAndResetComponents();
  double firstOpenTimestamp();

  // ---- accessors ----
  // Any thread: the identifiers read it off the worker that sets it.
  APMIdentity* identity() const { return identity_.load(); }
  // The engine's own remote configuration (nullptr until the component start).
  std::shared_ptr<APMRemoteConfig> instanceRemoteConfig() const;
  const std::shared_ptr<APMScheduler>& scheduler() const { return scheduler_; }
  // The upload alarm, on the worker queue.
  APMAlarm& alarm() const { return *alarm_; }
  // The upload the seam made with the engine; nullptr when none was installed then.
  APMUploading* uploading() const { return uploading_.get(); }
  // What an upload of this engine is made with (the seam's, or a test's own).
  APMUploadParts uploadParts();
  // What the campaigns, conditional-properties and purchases seams are handed.
  const APMSeamParts& seamParts() const { return seamParts_; }
  const std::shared_ptr<APMDatabase>& database() const { return database_; }
  // The audiences of the component start (nullptr before it); worker.
  const std::shared_ptr<APMAudience>& audience() const {
    DCHECK_ON_QUEUE(workerChecker_);
    return audience_;
  }
  APMPersistedConfig* persistedConfig() const { return persistedConfig_; }
  const std::shared_ptr<core::GULNetwork>& network() const { return network_; }
  // The session reporter (nullptr before the component start). Any thread: the
  // main thread reads it at every activation and screen change while the
  // worker replaces it at the component start and at every reset.
  std::shared_ptr<APMSessionReporting> sessionReporter() const;
  const std::string& appID() const { return appID_; }
  bool isEnabled() const { return enabled_.load(); }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_.load(); }
  void setIsAnalyticsCollectionEnabled(bool value) { isAnalyticsCollectionEnabled_ = value; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_.load(); }
  void setIsAnalyticsCollectionDeactivated(bool value) { isAnalyticsCollectionDeactivated_ = value; }
  // The upload's background task (0 without an upload). Any thread.
  std::uint64_t backgroundUpdateTask() const;
  // Any thread: read on the worker (inline there), after the work queued before.
  bool needFirstOpenAfterReset() const;

  // GULNetworkLoggerDelegate: handed to the upload seam's network log bridge.
  void GULNetwork_logWithLevel(core::GULNetworkLogLevel logLevel, core::GULNetworkMessageCode messageCode,
                               const std::optional<std::string>& message,
                               const std::vector<platform::foundation::Value>& contexts) override;
  void GULNetwork_logWithLevel(core::GULNetworkLogLevel logLevel, core::GULNetworkMessageCode messageCode,
                               const std::optional<std::string>& message,
                               const platform::foundation::Value& context) override;
  void GULNetwork_logWithLevel(core::GULNetworkLogLevel logLevel, core::GULNetworkMessageCode messageCode,
                               const std::optional<std::string>& message) override;

  struct Passkey {
   private:
    Passkey() = default;
    friend class APMMeasurement;
  };
  explicit APMMeasurement(Passkey);

 private:

  // The engine instance read under the mutex, whether initialized or not.
  static std::shared_ptr<APMMeasurement> lockedSharedInstance();
  struct ClassState;
  static ClassState& classState();
  // The event intake and the data reset, given the engine's parts as sources
  // and the engine operations they start as calls.
  void makeCollaborators(const std::optional<std::vector<std::string>>& safelistedEvents);
  // The upload, when the upload seam is installed, given the engine's parts.
  void makeUploading();

  // Component start (worker, once per successful start).
  bool startComponentsOnWorkerQueue();
  // Worker: the session properties a new or expired session drops.
  void deleteSessionPropertiesOnWorkerQueue(std::int64_t sidCode, std::int64_t snoCode, bool transaction);
  void notifyListeners(const APMEventRef& event) const;

  // Seconds since 1970 of the engine's load (the stored one when there is
  // one): the time of the automatic events of a first open. Worker; written
  // directly only while the engine is made, before it is shared.
  double initTimestamp() const {
    DCHECK_ON_QUEUE(workerChecker_);
    return initTimestamp_;
  }
  void setInitTimestamp(double timestamp) {
    DCHECK_ON_QUEUE(workerChecker_);
    initTimestamp_ = timestamp;
  }

  std::string databaseName_{kDatabaseName};
  std::atomic<bool> componentsStarted_{false};
  std::shared_ptr<APMAudience> audience_;
  std::shared_ptr<APMDatabase> database_;
  std::atomic<APMIdentity*> identity_{nullptr};  // the shared identity, which lives for the process
  std::shared_ptr<core::GULNetwork> network_;
  APMPersistedConfig* persistedConfig_ = nullptr;  // the shared configuration, which lives for the process
  mutable platform::Mutex remoteConfigMutex_;
  std::shared_ptr<APMRemoteConfig> remoteConfig_ GUARDED_BY(remoteConfigMutex_);
  std::shared_ptr<APMScheduler> scheduler_;
  // A mutex rather than std::atomic<std::shared_ptr>: GCC 12's library ends a
  // load with a relaxed unlock, so a load and the next store race.
  mutable platform::Mutex sessionReporterMutex_;
  std::shared_ptr<APMSessionReporting> sessionReporter_ GUARDED_BY(sessionReporterMutex_);
  void setSessionReporter(std::shared_ptr<APMSessionReporting> reporter);
  std::shared_ptr<APMSearchAdReporting> searchAdReporter_;
  // The worker queue's: bound when the scheduler is made, before the engine is shared.
  platform::dispatch::QueueChecker workerChecker_;
  double initTimestamp_ = 0;
  // Made with the engine, before it is shared; they live as long as it.
  APMEngineReaders readers_;
  APMSeamParts seamParts_;
  std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<APMUploading> uploading_;
  std::unique_ptr<APMEventIntake> intake_;
  std::unique_ptr<APMDataReset> reset_;
  std::string appID_;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  std::atomic<bool> isAnalyticsCollectionEnabled_{false};
  std::atomic<bool> isAnalyticsCollectionDeactivated_{false};
};

}  // namespace analytics
