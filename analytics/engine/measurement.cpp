// The measurement engine: class-level state, creation, enabling, the
// component start, the automatic events of a start, and the calls it forwards
// to its upload schedule, event intake and data reset.
#include "analytics/engine/measurement.h"

#include <atomic>
#include <vector>

#include "analytics/audiences/audience.h"
#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/data_reset.h"
#include "analytics/engine/event_intake.h"
#include "analytics/engine_seams.h"
#include "analytics/identity/environment.h"
#include "analytics/identity/identity.h"
#include "analytics/identity/keychain.h"
#include "analytics/identity/receipt.h"
#include "analytics/store/database.h"
#include "analytics/support/files.h"
#include "analytics/support/library_version.h"
#include "analytics/support/log_codes.h"
#include "core/logger/logger.h"
#include "core/network/deployment.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification.h"
#include "platform/os/bundle.h"
#include "platform/os/facts.h"
#include "platform/os/file_manager.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

// Appended to the debug-logging notice that initWithAppID logs at every start.
constexpr std::string_view kDebugHelpLink = "https://docs.example.com/analytics/debug-view";

// Wall-clock seconds since 1970. Only the session start of an app whose "_fot" was already stored
// is stamped with it.
double measurementNow() { return platform::dispatch::Clock::current().now_since_1970(); }

// A missing string and an empty one count the same here, so an app ID of "" never matches or
// differs from anything.
bool measurementNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Wraps an integer as an APMValue object, the form the first-open parameter dictionary holds.
Value measurementInt64Object(std::int64_t value) { return APMValueObject(APMValue::initWithInt64(value)); }
Value stringObject(const std::string& value) { return APMValueObject(APMValue::initWithString(Value(value))); }

// Gives "" when the main bundle has no identifier. The keychain entry "_pfo" is keyed by this
// value.
std::string mainBundleIdentifier() { return platform::os::Bundle::main().identifier().value_or(""); }

// The persisted configuration as the database takes it: the shared instance,
// which lives for the process, without ownership.
std::shared_ptr<APMPersistedConfig> unowned(APMPersistedConfig* config) {
  // The deleter does nothing, so the last shared_ptr the database holds never deletes the shared
  // configuration.
  return std::shared_ptr<APMPersistedConfig>(config, [](APMPersistedConfig*) {});
}

}  // namespace

// ---- class-level state --------------------------------------------------------------

struct APMMeasurement::ClassState {
  platform::Mutex mutex;
  // Set by the first initialize call even when its app ID is empty, so a failed first call is
  // never retried short of a test reset.
  bool initialized GUARDED_BY(mutex) = false;
  // Null before initialization, after an empty app ID and after a test reset.
  std::shared_ptr<APMMeasurement> instance GUARDED_BY(mutex);
  // Engines a test reset let go of: work captured before may still name one.
  std::vector<std::shared_ptr<APMMeasurement>> retired GUARDED_BY(mutex);
};

// Every engine logs through the one process-wide monitor.
APMMonitor& APMMeasurement::monitor() { return APMMonitor::shared(); }

namespace {
// Whether the class state (and the sources it installs) was made; a test
// reset before that has nothing to do.
std::atomic<bool> class_state_made{false};
}  // namespace

APMMeasurement::ClassState& APMMeasurement::classState() {
  // Lives for the process, like the monitor. The areas below the engine reach
  // the shared engine's configuration and identity through the sources it
  // installs here; there is no shared engine before this state exists.
  static ClassState* state = [] {
    // The lambda looks up the shared engine on every call, so after a test reset it follows the
    // new engine rather than the retired one.
    APMSetEngineRemoteConfigSource([] {
      const auto engine = lockedSharedInstance();
      return engine ? engine->instanceRemoteConfig() : nullptr;
    });
    // Returns null unless initialization succeeded, even while an engine from before a reset is
    // still retired.
    APMSetEngineIdentitySource([]() -> APMIdentity* {
      if (!hasSharedInstance()) return nullptr;
      const auto engine = lockedSharedInstance();
      return engine ? engine->identity() : nullptr;
    });
    auto* made = new ClassState();
    // Set only once both sources are installed. The release store pairs with the acquire load in
    // the test reset.
    class_state_made.store(true, std::memory_order_release);
    return made;
  }();
  return *state;
}

void APMMeasurement::resetSharedInstanceForTesting() {
  // Returns early without calling classState(), which would otherwise install the sources as a
  // side effect.
  if (!class_state_made.load(std::memory_order_acquire)) return;
  ClassState& state = classState();
  std::shared_ptr<APMMeasurement> engine;
  {
    // The instance is taken under the mutex and initialized is cleared, so the next initialize
    // call makes a fresh engine.
    platform::MutexLock lock(state.mutex);
    state.initialized = false;
    engine = std::move(state.instance);
    state.instance = nullptr;
  }
  if (!engine) return;
  // The worker's queued blocks end first; the armed upload goes with them.
  engine->scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:reset", [] {});
  // Cancelled only after the drain, so an alarm armed by one of the drained blocks is cancelled
  // too.
  engine->alarm().cancel();
  platform::MutexLock lock(state.mutex);
  // The retired engine is never released, so the raw `this` captures in its collaborators keep
  // pointing at a live object.
  state.retired.push_back(std::move(engine));
}

void APMMeasurement::initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::optional<std::vector<std::string>>& safelistedEvents) {
  ClassState& state = classState();
  platform::MutexLock lock(state.mutex);
  // Only the first call has any effect. Later calls with other arguments or another app ID are
  // ignored.
  if (state.initialized) return;
  state.initialized = true;
  // An empty app ID leaves initialized true and instance null, so hasSharedInstance stays false
  // for the rest of the process.
  if (appID.empty()) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23170, "Cannot start Measurement. App ID is empty.");
    return;
  }
  monitor();
  // The engine is made while this thread holds the class mutex. Nothing creation runs
  // synchronously may call hasSharedInstance or lockedSharedInstance.
  state.instance =
      initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated, safelistedEvents);
}

// True only after an initialize call that had a non-empty app ID.
bool APMMeasurement::hasSharedInstance() {
  ClassState& state = classState();
  platform::MutexLock lock(state.mutex);
  return state.initialized && state.instance != nullptr;
}

// Skips the OS check and the warning that sharedInstance has. The installed sources use this.
std::shared_ptr<APMMeasurement> APMMeasurement::lockedSharedInstance() {
  ClassState& state = classState();
  platform::MutexLock lock(state.mutex);
  return state.instance;
}

std::shared_ptr<APMMeasurement> APMMeasurement::sharedInstance() {
  // On an unsupported OS this returns null without touching the class state.
  if (!APMAEU::isOSSupported()) return nullptr;
  ClassState& state = classState();
  platform::MutexLock lock(state.mutex);
  // Warns only when initialize has not run yet and the runtime finds that class. The lookup is
  // repeated on each such call.
  if (!state.initialized && platform::rt::Runtime::shared().find("DAVIdovivove")) {
    core::GULLogWarning(kAPMLogService, false, apmMessageCode(23147).c_str(), "%s",
                        "Dozada Analytics for Davidize has not been created. Please, configure Davidize by calling "
                        "[FIRApp configure]");
  }
  return state.instance;
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() {
  // Called only so the engine sources are installed before the current remote config is asked for.
  classState();
  return APMCurrentRemoteConfig();
}

std::shared_ptr<APMSessionReporting> APMMeasurement::sessionReporter() const {
  // Guarded because the data reset replaces the reporter through its engine call while other code
  // reads it.
  platform::MutexLock lock(sessionReporterMutex_);
  return sessionReporter_;
}

void APMMeasurement::setSessionReporter(std::shared_ptr<APMSessionReporting> reporter) {
  platform::MutexLock lock(sessionReporterMutex_);
  sessionReporter_ = std::move(reporter);
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::instanceRemoteConfig() const {
  // Null until startComponentsOnWorkerQueue publishes the config it made.
  platform::MutexLock lock(remoteConfigMutex_);
  return remoteConfig_;
}

void APMMeasurement::load() {
  // On an unsupported OS no observer is added, so the launch notification is never forwarded.
  if (!APMAEU::isOSSupported()) return;
  fd::NotificationCenter::default_center().add_observer(
      nullptr, std::string(platform::ui::notification_name::did_finish_launching), nullptr, nullptr,
      [](const fd::Notification& notification) {
        // The upload seam is looked up when the notification arrives, not when the observer is
        // added.
        if (auto upload = APMUploadSeamInstalled()) upload->handleAppDidFinishLaunching(notification.user_info);
      });
}

// ---- creation -----------------------------------------------------------------------

std::shared_ptr<APMMeasurement> APMMeasurement::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    const std::optional<std::vector<std::string>>& safelistedEvents) {
  // Repeats the check made in initialize, for callers that create an engine directly.
  if (appID.empty()) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  APMMonitor& log = monitor();
  log.logWithLevel(kAPMLogNotice, 23007, "Analytics v." + std::string(kAPMLibraryVersionText) + " started");
  // Whether that class exists at runtime chooses the prefix of the suggested launch argument.
  const bool facade = platform::rt::Runtime::shared().find("DAVIdovivove") != nullptr;
  const bool debug = log.isDebugModeEnabled();
  // With debug on and the class absent the argument is "-noAPMAnalyticsDebugEnabled". With debug
  // off and the class absent it is "-APMAnalyticsDebugEnabled".
  const std::string argument = std::string(debug ? "-no" : "-") + (facade ? "DAVIdovivove" : "APMAnalytics") +
                               "DebugEnabled";
  log.logWithLevel(kAPMLogNotice, 23008,
                   std::string(debug ? "To disable" : "To enable") +
                       " debug logging set the following application argument: " + argument + " " +
                       std::string(kDebugHelpLink));
  log.logWithLevel(kAPMLogDebug, 23009, "Debug logging enabled");

  auto engine = std::make_shared<APMMeasurement>(Passkey{});
  engine->network_ = core::GULNetwork::initWithReachabilityHost(core::kAnalyticsCollectionHost);
  if (engine->network_) {
    // The engine becomes the network's log delegate only when an upload seam exists, because the
    // bridge at the end forwards only to that seam.
    if (APMUploadSeamInstalled()) engine->network_->setLoggerDelegate(engine);
    engine->network_->setIsDebugModeEnabled(debug);
  } else {
    // Creation goes on without a network. updateSchedule checks network_ before it uses it.
    log.logWithLevel(kAPMLogErrorMonitored, 23010, "Failed to initialize network component");
  }
  engine->scheduler_ = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
  // The checker is bound to the scheduler's worker queue, so DCHECK_ON_QUEUE below tests that
  // queue.
  engine->workerChecker_.bind(engine->scheduler_->workerQueue());
  // The alarm fires on the worker queue, in the same order as the other worker blocks.
  engine->alarm_ = std::make_shared<APMAlarm>(engine->scheduler_->workerQueue(), kAlarmName);

  // The designated part.
  engine->appID_ = appID;
  // Both flags are read later by shouldEnableMeasurement and setEnabledOnWorkerQueue.
  engine->isAnalyticsCollectionEnabled_ = isAnalyticsCollectionEnabled;
  engine->isAnalyticsCollectionDeactivated_ = isAnalyticsCollectionDeactivated;
  engine->databaseName_ = std::string(kDatabaseName);
  // persistedConfig_ is a raw pointer to the process-wide instance. unowned() wraps it later for
  // the database.
  engine->persistedConfig_ = APMPersistedConfig::sharedInstance();
  if (engine->persistedConfig_) {
    const auto stored = engine->persistedConfig_->loadTimestampValue();
    // A stored load time is reused, so a start killed before first open was recorded reports it
    // later with the first start's time.
    if (stored && stored->is_number()) {
      engine->initTimestamp_ = stored->as_double().value_or(0);
    } else {
      engine->initTimestamp_ = APMAnalytics::loadTimestamp();
      // Stored until first open clears it after its events are committed.
      engine->persistedConfig_->setLoadTimestampValue(Value(engine->initTimestamp_));
    }
  } else {
    // Without persisted configuration every start takes a fresh load time.
    engine->initTimestamp_ = APMAnalytics::loadTimestamp();
  }
  // Must follow the assignments above: the readers capture persistedConfig_ and the intake and
  // reset bind to scheduler_.
  engine->makeCollaborators(safelistedEvents);
  // The upload is made from uploadParts(), which copies readers_, so it must come after
  // makeCollaborators.
  engine->makeUploading();
  const bool enable = engine->shouldEnableMeasurement();
  // enabled_ is set right away, so isEnabled() reports the decision before the scheduled block
  // runs on the worker.
  engine->enabled_ = enable;
  engine->setEnabled(enable);
  engine->wasEnabledDuringInitialization_ = enable;
  if (engine->uploading_) engine->uploading_->swapBackgroundTaskWithNewTaskID(0);
  return engine;
}

// The Passkey parameter limits construction to code that can make a Passkey. initWithAppID does,
// through make_shared.
APMMeasurement::APMMeasurement(Passkey) {}

void APMMeasurement::makeCollaborators(const std::optional<std::vector<std::string>>& safelistedEvents) {
  // The one set of readers the intake, the reset and the upload share. They
  // go through the engine while it lives: the upload's blocks may outlive it.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  readers_ = APMEngineReaders{
      .isEnabled =
          [weak] {
            // Once the engine is gone, the readers report disabled and give null database, config
            // and identity.
            auto engine = weak.lock();
            return engine && engine->isEnabled();
          },
      .database = [weak]() -> std::shared_ptr<APMDatabase> {
        auto engine = weak.lock();
        return engine ? engine->database_ : nullptr;
      },
      .remoteConfig = [weak]() -> std::shared_ptr<APMRemoteConfig> {
        auto engine = weak.lock();
        return engine ? engine->instanceRemoteConfig() : nullptr;
      },
      .identity = [weak]() -> APMIdentity* {
        auto engine = weak.lock();
        return engine ? engine->identity() : nullptr;
      },
      .persistedConfig = persistedConfig_,
  };
  // The collaborators live as long as the engine and are called on its
  // worker, so their calls may reach it through `this`.
  APMEventIntake::Sources intakeSources{
      .readers = readers_,
      .sessionReporter = [this] { return sessionReporter(); },
  };
  // These lambdas capture raw `this`. They stay valid because the intake is owned by the engine
  // and called only on its worker.
  APMEventIntake::EngineCalls intakeCalls{
      .startSession = [this](double timestamp) { reportSessionStartOnWorkerQueueWithTimestamp(timestamp); },
      .deleteSessionProperties = [this] { deleteSessionPropertiesOnWorkerQueue(23177, 23178, true); },
      .processConditionalProperties = [this](const APMEventRef& event) -> std::optional<APMConditionalEvents> {
        auto conditional = APMConditionalPropertiesSeamInstalled();
        // Without a conditional-properties seam the event gets an empty result rather than
        // nullopt, so it is not counted as a failure.
        if (!conditional) return APMConditionalEvents();
        return conditional->processEventOnWorkerQueue(seamParts_, event);
      },
      .updateSchedule = [this] { updateSchedule(); },
  };
  // The intake keeps a reference to *scheduler_. The engine's scheduler_ must not be replaced
  // while the intake lives.
  intake_ =
      std::make_unique<APMEventIntake>(*scheduler_, std::move(intakeSources), std::move(intakeCalls), safelistedEvents);
  // isAnalyticsCollectionDeactivated is called through a lambda, so the reset reads the engine's
  // value each time it asks.
  APMDataReset::Sources resetSources{
      .readers = readers_,
      .isAnalyticsCollectionDeactivated = [this] { return isAnalyticsCollectionDeactivated(); },
      .databaseName = databaseName_,
  };
  APMDataReset::EngineCalls resetCalls{
      .setInitTimestamp = [this](double timestamp) { setInitTimestamp(timestamp); },
      .reportFirstOpen = [this] { reportFirstOpenOnWorkerQueue(); },
      .setSessionReporter =
          [this](std::shared_ptr<APMSessionReporting> reporter) { setSessionReporter(std::move(reporter)); },
  };
  // Holds the same scheduler reference as the intake and has the same lifetime rule.
  reset_ = std::make_unique<APMDataReset>(*scheduler_, std::move(resetSources), std::move(resetCalls));
  // The seams reach handleEvent and writeEvent through the weak pointer, so a seam block that runs
  // after the engine is gone does nothing.
  seamParts_ = APMSeamParts{
      .scheduler = scheduler_,
      .owner = weak,
      .readers = readers_,
      .handleEvent =
          [weak](APMEventRef event) {
            if (auto engine = weak.lock()) engine->handleEventOnWorkerQueue(std::move(event));
          },
      .writeEvent =
          [weak](APMEventRef event) {
            if (auto engine = weak.lock()) engine->writeEventOnWorkerQueue(std::move(event));
          },
  };
}

// Removes every observer registered with the engine as the observer.
APMMeasurement::~APMMeasurement() { fd::NotificationCenter::default_center().remove_all(this); }

// A deactivated engine is never enabled. Otherwise a stored state of 1 forces it on, 2 forces it
// off, and any other value falls back to the collection flag.
bool APMMeasurement::shouldEnableMeasurement() const {
  if (isAnalyticsCollectionDeactivated_) return false;
  const std::int64_t state = persistedConfig_ ? persistedConfig_->measurementEnabledState() : 0;
  if (state == 1) return true;
  if (state == 2) return false;
  return isAnalyticsCollectionEnabled_;
}

void APMMeasurement::setEnabled(bool enabled) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  APMMeasurement* self = this;
  // During creation there is no shared owner yet: the engine lives for the process.
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:687", [weak, self, enabled] {
    // When the weak pointer does not lock, the block uses the raw pointer captured when it was
    // scheduled.
    auto engine = weak.lock();
    (engine ? engine.get() : self)->setEnabledOnWorkerQueue(enabled);
  });
}

void APMMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  scheduler_->checkOnWorkerQueue("setEnabledOnWorkerQueue:");
  const bool deactivated = isAnalyticsCollectionDeactivated_;
  // A deactivated engine can be switched off but never on.
  if (deactivated && enabled) return;
  // The deferred-collection value is written only while it is unset: 0 if the first call enables,
  // 1 if it disables. Later calls leave it, and first open reads it for "_dac" and then clears it.
  if (!deactivated && persistedConfig_ && !persistedConfig_->deferredAnalyticsCollection()) {
    persistedConfig_->setDeferredAnalyticsCollection(Value(enabled ? 0 : 1));
  }
  enabled_ = enabled;
  // A failed start schedules setEnabled(false) as a new worker block. That block later turns off
  // the session reporter, and this call returns without touching it.
  if (enabled && !startMeasurementOnWorkerQueue()) {
    monitor().logWithLevel(kAPMLogDebug, 23011, "Failed to start Analytics. Analytics is disabled");
    setEnabled(false);
    return;
  }
  if (const auto reporter = sessionReporter()) reporter->setReportingEnabled(enabled);
  if (enabled) {
    monitor().logWithLevel(kAPMLogDebug, 23012, "Analytics enabled");
  } else {
    monitor().logWithLevel(kAPMLogDebug, 23013, "Analytics disabled");
  }
}

bool APMMeasurement::needFirstOpenAfterReset() const {
  bool need = false;
  // A synchronous worker block, so the value is read after every worker block queued before it has
  // run.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:needFirstOpenAfterReset",
                                               [&] { need = reset_->needFirstOpenAfterReset(); });
  return need;
}

bool APMMeasurement::startMeasurementOnWorkerQueue() {
  scheduler_->checkOnWorkerQueue("startMeasurementOnWorkerQueue");
  if (!APMAEU::isOSSupported()) return false;
  // componentsStarted_ stays false after a failure, so the next enable tries the whole component
  // start again.
  if (!componentsStarted_) {
    if (!startComponentsOnWorkerQueue()) return false;
    componentsStarted_ = true;
  }
  // A reset asks for a new first open. The flag is cleared only after first open has been
  // reported.
  if (reset_->needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    reset_->setNeedFirstOpenAfterReset(false);
  }
  // Runs on each successful start, so the upload schedule reflects the new enabled state.
  updateSchedule();
  return true;
}

bool APMMeasurement::shouldWipeDataWithAppID(const std::optional<std::string>& appID,
                                             const std::optional<std::string>& appIDFromRUV,
                                             const std::optional<std::string>& appIDFromVeZaz,
                                             const std::optional<std::string>& persistedAppIDFromRUV,
                                             const std::optional<std::string>& persistedAppIDFromVeZaz) {
  const bool g = measurementNonEmpty(appIDFromRUV), a = measurementNonEmpty(appIDFromVeZaz);
  const bool pg = measurementNonEmpty(persistedAppIDFromRUV), pa = measurementNonEmpty(persistedAppIDFromVeZaz);
  const bool app = measurementNonEmpty(appID);
  // When both IDs are present they decide alone. Persisted "a" against current "b" wipes, equal
  // values keep the data.
  if (pg && g) return *persistedAppIDFromRUV != *appIDFromRUV;
  // A current ID replaces an empty persisted one while the other persisted ID has lost its current
  // value. For example, persisted RUV empty, current RUV "g", persisted VeZaz "x", current VeZaz
  // missing: wipe.
  if (!pg && g && pa && !a) return true;
  if (!pg && g && pa && a && *persistedAppIDFromVeZaz != *appIDFromVeZaz) return true;
  if (pg && !g && !pa && a && app) return true;
  // No current RUV ID, persisted VeZaz "x" and the engine's app ID "y": wipe. If the app ID is "x"
  // the data stays.
  if (!g && pa && app && *appID != *persistedAppIDFromVeZaz) return true;
  return false;
}

bool APMMeasurement::startComponentsOnWorkerQueue() {
  DCHECK_ON_QUEUE(workerChecker_);
  // identity_ is set even when null, so the automatic events that read it see the same value as
  // this start.
  APMIdentity* const identity = APMIdentity::sharedInstance();
  identity_ = identity;
  if (!identity || !persistedConfig_) return false;
  // The comparison needs the persisted IDs from before this start, so it runs before they are
  // overwritten below.
  if (shouldWipeDataWithAppID(appID_, identity->appIDFromRUV(), identity->appIDFromVeZaz(),
                              persistedConfig_->appIDFromRUV(), persistedConfig_->appIDFromVeZaz())) {
    wipeoutAnalyticsDataAndResetComponents();
  }
  // Persisted IDs follow the identity's, and are cleared when the identity has none.
  if (persistedConfig_->appIDFromRUV() != identity->appIDFromRUV()) {
    const auto id = identity->appIDFromRUV();
    persistedConfig_->setAppIDFromRUV(id ? std::optional<std::string_view>(*id) : std::nullopt);
  }
  if (persistedConfig_->appIDFromVeZaz() != identity->appIDFromVeZaz()) {
    const auto id = identity->appIDFromVeZaz();
    persistedConfig_->setAppIDFromVeZaz(id ? std::optional<std::string_view>(*id) : std::nullopt);
  }
  const auto origin = APMIdentifiers::sharedInstance().origin();
  // The origin tag replaces one persisted ID with the engine's own app ID, overriding the copy
  // just made.
  if (origin == "fa") persistedConfig_->setAppIDFromRUV(appID_);
  if (origin == "am") persistedConfig_->setAppIDFromVeZaz(appID_);

  database_ = APMDatabase::initWithDatabaseName(databaseName_, unowned(persistedConfig_));
  // A failed open is tried once more before the component start fails.
  if (!database_) database_ = APMDatabase::initWithDatabaseName(databaseName_, unowned(persistedConfig_));
  if (!database_) return false;
  // The remote config is bound to the worker checker and reads the database just opened.
  auto config = APMRemoteConfig::initWithAppID(appID_, database_, scheduler_->workerChecker());
  if (!config) return false;
  {
    // Published under its mutex because the installed sources read it from other threads through
    // instanceRemoteConfig.
    platform::MutexLock lock(remoteConfigMutex_);
    remoteConfig_ = config;
  }
  audience_ = APMAudience::initWithDatabase(database_);
  if (!audience_) return false;

  const std::string file = APMApplicationSupportPath(databaseName_);
  // The folder is the path up to the last slash, so "/a/Library/db" gives "/a/Library". A path
  // with no slash gives "" and logs the warning without an error.
  const std::string folder = file.substr(0, file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/'));
  std::optional<fd::Error> error;
  if (folder.empty() || !APMExcludeFileFromBackup(folder, &error)) {
    monitor().logWithLevel(kAPMLogWarningMonitored, 23015, "Failed to exclude directory from backup. Error",
                           error ? APMErrorContext(*error) : Value());
  }
  monitor().logWithLevel(kAPMLogDebug, 23016, "Analytics is ready to receive events");
  error.reset();
  // Logged only when the delete failed and also gave an error. A failure without one is silent.
  if (!database_->maybeDeleteStaleData(&error) && error) {
    monitor().logWithLevel(kAPMLogWarningMonitored, 23018, "Unable to delete stale data. Error", APMErrorContext(*error));
  }
  // Runs before the session reporter exists, so the reporter's first session continues the number
  // taken from the "_s" count.
  backfillSessionNumber();
  std::shared_ptr<APMSessionReporting> started;
  if (auto sessions = APMSessionsSeamInstalled()) started = sessions->makeSessionReporter(persistedConfig_);
  // Set even when null: without a sessions seam the engine has no reporter, and session starts and
  // enabling skip it.
  setSessionReporter(started);
  if (started && APMIsAppActive()) {
    // The activation came before the reporter existed: tell it now, or the
    // first foreground would have no session.
    std::weak_ptr<APMSessionReporting> reporter = started;
    // The block holds a weak pointer, so a reporter replaced by a reset before the block runs is
    // not woken.
    platform::dispatch::Queue::main().async([reporter] {
      // The app state is checked again on the main queue because it may have changed since the
      // worker saw it.
      if (auto strong = reporter.lock(); strong && APMIsAppActive()) strong->handleAppDidBecomeActive();
    });
  }

  // Runs on every component start. It returns early unless this is the first open or the check on
  // "_fi" fails.
  reportFirstOpenOnWorkerQueue();
  if (auto campaigns = APMCampaignsSeamInstalled())
    campaigns->reportStoredCampaignEventOnWorkerQueue(seamParts_, std::nullopt);
  // The app and OS update checks run after first open, so on a fresh install the stored versions
  // are set without an event.
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();

  // The search-ad reporter is made only when the remote config allows it and a seam is installed.
  if (config->isSearchAdReporterEnabled()) {
    if (auto searchAds = APMSearchAdsSeamInstalled()) {
      searchAdReporter_ = searchAds->makeSearchAdReporter(scheduler_->workerQueue(), persistedConfig_);
      if (searchAdReporter_) {
        searchAdReporter_->setSearchAdReporterEnabled(true);
        searchAdReporter_->start();
      }
    }
  }
  // The upload starts watching application state only once the components are up.
  if (uploading_ && APMUploadSeamInstalled()) uploading_->observeApplicationState();
  return true;
}

// ---- automatic events ---------------------------------------------------------------

std::int64_t APMMeasurement::timestampMillisRoundedUpToNextHour(std::int64_t milliseconds) {
  constexpr std::int64_t kHour = 3600000;
  // 5,400,000 ms (1.5 h) gives 3,600,000 + 3,600,000 = 7,200,000. A value already on the hour,
  // 7,200,000, moves on to 10,800,000.
  return (milliseconds / kHour) * kHour + kHour;
}

std::optional<fd::Dict> APMMeasurement::fileAttributesForPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // The dictionary carries only the file size, under "NSFileSize".
  auto attributes = platform::os::FileManager::shared().attributes(path);
  if (!attributes) {
    monitor().logWithLevel(kAPMLogWarningSilent, 23022, "Unable to read attributes of path. Path, error", Value(path),
                           APMErrorContext(attributes.error()));
    return std::nullopt;
  }
  fd::Dict result;
  result.set("NSFileSize", Value(static_cast<long long>(attributes->size)));
  return result;
}

// An update with analytics is a receipt version that differs from the bundle's.
bool APMMeasurement::isAppUpdateWithAnalytics() const { return !APMReceiptVersionMatchesBundle(); }

void APMMeasurement::notifyListeners(const APMEventRef& event) const { APMAnalytics::notifyEventListeners(event); }

void APMMeasurement::reportFirstOpenOnWorkerQueue() {
  scheduler_->checkOnWorkerQueue("reportFirstOpenOnWorkerQueue");
  if (!database_ || !persistedConfig_) return;
  std::optional<fd::Error> error;
  // A failed query with an error stops first open. A missing answer without an error counts as no
  // "_fot".
  const auto fotExisted = database_->containsUserAttributeWithName("_fot", &error);
  if (!fotExisted && error) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23019, "Failed to query first open property. Error", APMErrorContext(*error));
    return;
  }
  const bool updated = isAppUpdateWithAnalytics();
  const std::int64_t firstOpenMs = persistedConfig_->firstOpenTimestampMilliseconds();
  const double initTimestamp = this->initTimestamp();
  // A stored 1,500,000 ms gives 1500.0 s. A stored 0 falls back to the engine's load time.
  const double fiTime = firstOpenMs != 0 ? static_cast<double>(firstOpenMs) / 1000.0 : initTimestamp;
  // "_fi" is 0 when the app was updated with analytics and 1 otherwise. It is written on every
  // call.
  setUserAttributeOnWorkerQueue(APMUserAttribute::initWithOrigin("auto", "_fi", APMValue::initWithInt64(updated ? 0 : 1),
                                                                 fiTime));
  error.reset();
  const auto fiExists = database_->containsUserAttributeWithName("_fi", &error);
  if (!fiExists) {
    if (error) {
      monitor().logWithLevel(kAPMLogErrorMonitored, 23161, "Failed to query first open after install property  after setting it. Error",
                             APMErrorContext(*error));
      return;
    }
  }
  // "_fi" must read back as present before first open goes on.
  if (!fiExists || !*fiExists) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23162, "Failed to set first open after install property");
    return;
  }
  const std::string bundleID = mainBundleIdentifier();
  const std::int64_t previousFirstOpens = APMStoredFirstOpenCount();
  // An existing "_fot" means first open was already reported: only the keychain count, the cleanup
  // and a possible session start follow.
  if (fotExisted && *fotExisted) {
    // The keychain count is raised to "1" only when none is stored, so later installs see at least
    // one previous first open.
    if (previousFirstOpens < 1) APMKeychainWrapper::upsertKeychainValue("1", "_pfo", bundleID);
    persistedConfig_->setDeferredAnalyticsCollection(std::nullopt);
    persistedConfig_->setLoadTimestampValue(std::nullopt);
    if (instanceRemoteConfig()->sessionImmediateStartEnabled()) reportSessionStartOnWorkerQueueWithTimestamp(measurementNow());
    return;
  }
  // t is the load time in milliseconds. Both the "_fot" value and the stored first-open stamp come
  // from it.
  const std::int64_t t = APMMillisecondsFromSeconds(initTimestamp);
  // "_fot" and the events that report it land in one transaction (the intake's
  // own transactions are savepoints in it): a start that dies before the
  // commit comes back with neither, and reports first open again.
  std::vector<APMEventRef> reported;
  const bool committed = database_->performOuterTransaction([&] {
    setUserAttributeOnWorkerQueue(APMUserAttribute::initWithOrigin(
        "auto", "_fot", APMValue::initWithInt64(timestampMillisRoundedUpToNextHour(t)), initTimestamp));
    error.reset();
    const auto fotExists = database_->containsUserAttributeWithName("_fot", &error);
    if (!fotExists && error) {
      monitor().logWithLevel(kAPMLogErrorMonitored, 23020,
                             "Failed to query first open property after setting it. Error", APMErrorContext(*error));
      // Returning true still commits. reported stays empty, so nothing after the commit runs.
      return true;
    }
    // The session starts before "_f" is stored, and both use the load time.
    if (instanceRemoteConfig()->sessionImmediateStartEnabled())
      reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp);
    if (!fotExists || !*fotExists) {
      monitor().logWithLevel(kAPMLogErrorMonitored, 23021, "Failed to set first open property");
      return true;
    }
    const fd::Dict screen = [] {
      auto screens = APMScreensSeamInstalled();
      return screens ? screens->screenParameters() : fd::Dict();
    }();
    fd::Dict firstOpen;
    if (const auto& previous = reset_->previousRUVAppID(); measurementNonEmpty(previous)) {
      // "_pgmp" is added only when the reset kept a previous non-empty ID.
      firstOpen.set("_pgmp", stringObject(*previous));
    }
    // A stored count of 3 is sent as 3. A count of 0, or a stored value that is not a number, is
    // sent as 0.
    firstOpen.set("_pfo", measurementInt64Object(previousFirstOpens < 1 ? 0 : previousFirstOpens));
    firstOpen.set("_uwa", measurementInt64Object(updated ? 1 : 0));
    const auto deferred = persistedConfig_->deferredAnalyticsCollection();
    // "_dac" is added only for a stored non-zero number, which setEnabledOnWorkerQueue writes when
    // the engine starts disabled.
    if (deferred && deferred->is_number() && deferred->as_double().value_or(0) != 0)
      firstOpen.set("_dac", measurementInt64Object(1));
    const fd::Dict engagement{{"_et", measurementInt64Object(1)}};
    // On disk before the events that carry it are stored.
    persistedConfig_->setFirstOpenTimestampMilliseconds(t);
    persistedConfig_->synchronizeToDisk();
    for (const auto& [name, parameters] :
         {std::pair<std::string, fd::Dict>{"_f", firstOpen}, std::pair<std::string, fd::Dict>{"_e", engagement}}) {
      // "_f" and "_e" carry the load time, so a start after a restart reports the first launch's
      // time.
      auto event = APMEvent::initWithOrigin("auto", false, name, initTimestamp, 0, parameters);
      // An event that cannot be made is skipped. The other one is still stored.
      if (!event) continue;
      if (!screen.empty()) event->addScreenParameters(screen);
      handleEventOnWorkerQueue(event);
      reported.push_back(event);
    }
    return true;
  });
  // Nothing below runs when the transaction failed or stored no events, so a later start tries
  // first open again.
  if (!committed || reported.empty()) return;
  // Cleared once the events are stored, so a start killed before keeps them.
  persistedConfig_->setDeferredAnalyticsCollection(std::nullopt);
  persistedConfig_->setLoadTimestampValue(std::nullopt);
  // Listeners hear of the events only after the commit, so they never see events that were rolled
  // back.
  for (const auto& event : reported) notifyListeners(event);
  if (auto campaigns = APMCampaignsSeamInstalled()) {
    // The stored campaign is reported with t - 1, just below the first-open milliseconds.
    campaigns->reportStoredCampaignEventOnWorkerQueue(seamParts_, static_cast<double>(t - 1));
  }
}

void APMMeasurement::reportAppUpdateOnWorkerQueue() {
  DCHECK_ON_QUEUE(workerChecker_);
  APMIdentity* const identity = identity_.load();
  if (!identity || !persistedConfig_) return;
  const auto current = identity->appVersion();
  const auto previous = persistedConfig_->appVersion();
  // An unchanged version does nothing. A version that goes from none to something is stored
  // without an event.
  if (current == previous) return;
  persistedConfig_->setAppVersion(current ? std::optional<std::string_view>(*current) : std::nullopt);
  // "_au" carries the previous version only when there was one, so a fresh install reports no
  // update.
  if (measurementNonEmpty(previous)) APMAnalytics::logInternalEventWithOrigin("auto", "_au", fd::Dict{{"_pv", Value(*previous)}});
}

void APMMeasurement::reportOSUpdateOnWorkerQueue() {
  DCHECK_ON_QUEUE(workerChecker_);
  if (!persistedConfig_) return;
  const std::string current = APMEnvironmentInfo::sharedInstance().deviceOSVersion();
  const auto previous = persistedConfig_->osVersion();
  // An OS version seen for the first time is stored without an "_ou" event.
  if (previous == current) return;
  persistedConfig_->setOSVersion(current);
  if (measurementNonEmpty(previous)) APMAnalytics::logInternalEventWithOrigin("auto", "_ou", fd::Dict{{"_po", Value(*previous)}});
}

void APMMeasurement::deleteSessionPropertiesOnWorkerQueue(std::int64_t sidCode, std::int64_t snoCode,
                                                         bool bothInOneTransaction) {
  DCHECK_ON_QUEUE(workerChecker_);
  // sidCode 0 leaves "_sid" alone; snoCode 0 leaves "_sno" alone.
  const auto run = [this](std::string_view name, std::int64_t code, const char* text) {
    std::optional<fd::Error> error;
    if (database_->deleteUserAttributeWithName(name, &error)) return true;
    monitor().logWithLevel(kAPMLogErrorMonitored, code, text, error ? APMErrorContext(*error) : Value());
    return false;
  };
  // The message depends on the code: 23177 is the expiry wording, any other code the plain one.
  // The same holds for 23178 below.
  const char* sidText = sidCode == 23177 ? "Failed to remove session ID user property on session expiration. Error"
                                         : "Failed to delete session ID user property. Error";
  const char* snoText = snoCode == 23178
                            ? "Failed to remove session number user property on session expiration. Error"
                            : "Failed to delete session number user property. Error";
  if (bothInOneTransaction) {
    // Because of &&, a failed "_sid" delete skips "_sno" and the transaction block returns false.
    database_->performTransaction([&] { return run("_sid", sidCode, sidText) && run("_sno", snoCode, snoText); });
    return;
  }
  // Each property gets its own transaction, and a code of 0 skips it. Session start uses this to
  // drop just one.
  if (sidCode) database_->performTransaction([&] { return run("_sid", sidCode, sidText); });
  if (snoCode) database_->performTransaction([&] { return run("_sno", snoCode, snoText); });
}

void APMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp) {
  DCHECK_ON_QUEUE(workerChecker_);
  const auto reporter = sessionReporter();
  // Only an expired session is restarted, so repeated calls within one session do nothing.
  if (!reporter || !database_ || !reporter->isSessionExpired()) return;
  reporter->updatePropertiesForNewSessionStart();
  const auto config = instanceRemoteConfig();
  // A config that disables the session ID deletes any stored "_sid" instead of leaving an old one.
  if (config->sessionIDEnabled()) {
    setUserAttributeOnWorkerQueue(reporter->sessionIDPropertyWithTimestamp(timestamp));
  } else {
    deleteSessionPropertiesOnWorkerQueue(23175, 0, false);
  }
  if (config->sessionNumberEnabled()) {
    setUserAttributeOnWorkerQueue(reporter->sessionNumberProperty());
  } else {
    deleteSessionPropertiesOnWorkerQueue(0, 23176, false);
  }
  auto sessions = APMSessionsSeamInstalled();
  if (!sessions) return;
  // The event carries a session number only while numbering is enabled.
  const std::optional<std::int64_t> number =
      config->sessionNumberEnabled() ? std::optional<std::int64_t>(persistedConfig_->sessionNumber()) : std::nullopt;
  if (auto event = sessions->createSessionStartEvent(number, timestamp)) {
    handleEventOnWorkerQueue(event);
    // Listeners are told after the event has been through the intake.
    notifyListeners(event);
  }
}

void APMMeasurement::backfillSessionNumber() {
  DCHECK_ON_QUEUE(workerChecker_);
  if (!database_ || !persistedConfig_) return;
  // Runs only while numbering is enabled and no number is stored yet.
  if (!instanceRemoteConfig()->sessionNumberEnabled() || persistedConfig_->sessionNumber() != 0) return;
  std::optional<fd::Error> error;
  const auto aggregates = database_->eventAggregatesWithName("_s", &error);
  if (!aggregates) {
    if (error) {
      monitor().logWithLevel(kAPMLogErrorMonitored, 23063, "Unable to query event aggregates. Name, error", Value("_s"),
                             APMErrorContext(*error));
    }
    return;
  }
  // With 12 past "_s" events recorded, numbering continues from 12.
  persistedConfig_->setSessionNumber(aggregates->lifetimeCount());
}

void APMMeasurement::setMinimumSessionInterval(double seconds) {
  auto self = shared_from_this();
  // The block holds the engine strongly, so the setting is applied even if the last other owner
  // lets go first.
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1408", [self, seconds] {
    if (const auto reporter = self->sessionReporter()) reporter->setMinimumSessionInterval(seconds);
  });
}

void APMMeasurement::setSessionTimeoutInterval(double seconds) {
  auto self = shared_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1416", [self, seconds] {
    if (const auto reporter = self->sessionReporter()) reporter->setTimeoutSessionInterval(seconds);
  });
}

// ---- upload schedule, event intake, reset ------------------------------------------

void APMMeasurement::makeUploading() {
  // Without an upload seam uploading_ stays null, and updateSchedule cancels instead.
  if (auto seam = APMUploadSeamInstalled()) uploading_ = seam->makeUploading(uploadParts());
}

APMUploadParts APMMeasurement::uploadParts() {
  // The readers and closures reach the engine only through this weak pointer.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // Read through the engine while it lives; the upload's blocks hold the upload, not the engine.
  return APMUploadParts{
      .scheduler = scheduler_,
      .alarm = alarm_,
      .network = network_,
      .reachabilityDelegate = weak,
      .readers = readers_,
      .audience = [weak]() -> std::shared_ptr<APMAudience> {
        auto engine = weak.lock();
        return engine ? engine->audience() : nullptr;
      },
      .setUserPropertyInDatabase =
          [weak](const APMUserAttributeRef& attribute) {
            auto engine = weak.lock();
            // Returns false when the engine is gone, so the upload does not count the property as
            // written.
            return engine && engine->setUserPropertyInDatabaseOnWorkerQueue(attribute);
          },
  };
}

std::uint64_t APMMeasurement::backgroundUpdateTask() const {
  // 0 when there is no upload.
  return uploading_ ? uploading_->backgroundUpdateTask() : 0;
}

void APMMeasurement::updateSchedule() {
  if (uploading_) {
    uploading_->updateSchedule();
    return;
  }
  // No upload: nothing is armed.
  alarm_->cancel();
  // Clearing the delegate stops reachability changes from calling reachabilityDidChange.
  if (network_) network_->setReachabilityDelegate({});
}

void APMMeasurement::reachabilityDidChange() {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // A reachability change is handled on the worker, in order with the other schedule updates.
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:972", [weak] {
    if (auto engine = weak.lock()) engine->updateSchedule();
  });
}

void APMMeasurement::logEvent(const APMEventRef& event) {
  if (!event) {
    // A null event is logged and dropped before anything is queued.
    monitor().logWithLevel(kAPMLogWarningMonitored, 23048, "Attempted to log nil event");
    return;
  }
  // Straight to the intake; the block holds the engine, which owns it.
  auto self = shared_from_this();
  // The event is handled later on the worker, so logEvent returns before it is stored.
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2097",
                                           [self, event] { self->intake_->handleEventOnWorkerQueue(event); });
}

// The next four calls forward to the intake, unchanged.
void APMMeasurement::handleEventOnWorkerQueue(APMEventRef event) { intake_->handleEventOnWorkerQueue(std::move(event)); }

void APMMeasurement::writeEventOnWorkerQueue(APMEventRef event) { intake_->writeEventOnWorkerQueue(std::move(event)); }

void APMMeasurement::maybeAddDebugAndRealtimeParameters(APMEvent& event) const {
  intake_->maybeAddDebugAndRealtimeParameters(event);
}

std::shared_ptr<wire::RIDUZMeasurementBundle> APMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<APMUserAttributeRef>& userAttributes) const {
  return intake_->createRawEventMetadataWithUserAttributes(userAttributes);
}

// The data reset does the whole job, with the readers and engine calls it was given.
void APMMeasurement::resetAnalyticsData() { reset_->resetAnalyticsData(); }

void APMMeasurement::wipeoutAnalyticsDataAndResetComponents() { reset_->wipeoutAnalyticsDataAndResetComponents(); }

// ---- network log bridge -------------------------------------------------------------

void APMMeasurement::GULNetwork_logWithLevel(core::GULNetworkLogLevel logLevel,
                                             core::GULNetworkMessageCode messageCode,
                                             const std::optional<std::string>& message,
                                             const std::vector<Value>& contexts) {
  // Network messages are dropped when no upload seam is installed.
  if (auto upload = APMUploadSeamInstalled()) upload->logNetworkMessage(logLevel, messageCode, message, contexts);
}

void APMMeasurement::GULNetwork_logWithLevel(core::GULNetworkLogLevel logLevel,
                                             core::GULNetworkMessageCode messageCode,
                                             const std::optional<std::string>& message, const Value& context) {
  // A single context is passed on as a list of one.
  GULNetwork_logWithLevel(logLevel, messageCode, message, std::vector<Value>{context});
}

void APMMeasurement::GULNetwork_logWithLevel(core::GULNetworkLogLevel logLevel,
                                             core::GULNetworkMessageCode messageCode,
                                             const std::optional<std::string>& message) {
  // No context is passed on as an empty list.
  GULNetwork_logWithLevel(logLevel, messageCode, message, std::vector<Value>{});
}

}  // namespace analytics
