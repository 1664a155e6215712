// The analytics entry APMAnalytics: its class-level state and queues, the
// start, the enabling and the configuration notifications, and the test
// reset. The event road, user properties and the app's hooks (screens, URLs,
// purchases) live in the analytics_entry_*.cpp files beside this one.
#include "analytics/engine/analytics_entry.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "analytics/engine/analytics_entry_internal.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/environment.h"
#include "analytics/identity/identity.h"
#include "analytics/model/event_parameters.h"
#include "analytics/model/validator.h"
#include "analytics/support/log_codes.h"
#include "core/app/app.h"
#include "core/delegate_proxy/app_delegate_swizzler.h"
#include "core/logger/logger.h"
#include "platform/base/guarded_slot.h"
#include "platform/dispatch/operation.h"
#include "platform/foundation/notification.h"
#include "platform/runtime/runtime.h"

namespace analytics {

namespace fd = platform::foundation;
namespace dispatch = platform::dispatch;
namespace rt = platform::rt;
using namespace entry_internal;

namespace {

// The current state, made on first use; a test reset retires it (queued work
// may still reach it, so retired states live for the process) and the next
// use makes a fresh one. The first creation installs the entry as the
// model's internal-event sink. Every call reads `currentEntry` without a
// lock; the slot's lock serialises making and retiring it.
constinit std::atomic<EntryState*> currentEntry{nullptr};

platform::GuardedSlot<std::vector<EntryState*>>& retiredEntries() {  // never freed
  static platform::GuardedSlot<std::vector<EntryState*>> slot;
  return slot;
}

}  // namespace

EntryState& entry_internal::state() {
  // Fast path: once a state is published, every caller reads it without taking the slot's lock.
  // The acquire load pairs with the release store below, so the state's fields are fully built
  // before any caller sees the pointer.
  if (EntryState* current = currentEntry.load(std::memory_order_acquire)) return *current;
  // Slow path: the state is missing, either on first use or after a test reset. Inside the slot's
  // lock only one caller can build it; others arriving at the same time wait here.
  return retiredEntries().update([](std::vector<EntryState*>&) -> EntryState& {
    // Re-checked under the lock, because another caller may have published a state while this one
    // waited. A relaxed load is enough because every store to `currentEntry` happens under this
    // same lock.
    if (EntryState* current = currentEntry.load(std::memory_order_relaxed)) return *current;
    // The sink is installed once per process, not once per state. A state rebuilt after a test
    // reset reuses it, and it reaches whichever state is current through the static entry.
    static std::once_flag once;
    std::call_once(once, [] {
      APMSetInternalEventSink([](const std::string& origin, const std::string& name, const Dict& parameters) {
        APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
      });
    });
    // Heap-allocated and never deleted. Once retired, the state is kept in the slot's vector so
    // that late queued work can still dereference it.
    auto* created = new EntryState();
    currentEntry.store(created, std::memory_order_release);
    return *created;
  });
}

// Each state owns its own operation queue, so a new state after a reset starts with a fresh queue.
// Any work held on the old one stays behind with the retired state.
dispatch::OperationQueue& entry_internal::operationQueue() { return state().operations; }

// Unlike the operation queue, the serial queue belongs to the process, not to a state. It is
// leaked on purpose, so it survives test resets and static destruction, and all states share it.
const dispatch::Queue& entry_internal::serialQueue() {
  static const dispatch::Queue* queue = new dispatch::Queue(dispatch::Queue::serial(
      std::string(APMAnalytics::kSerialQueueLabel), dispatch::Queue::global(dispatch::Qos::background)));
  return *queue;
}

const dispatch::QueueChecker& entry_internal::serialQueueChecker() {
  // Bound to the one process-wide serial queue. `isCurrentQueueSerialQueue` therefore answers the
  // same way across test resets.
  static const dispatch::QueueChecker* checker = new dispatch::QueueChecker(serialQueue());
  return *checker;
}

// A separate serial queue with no target set, which keeps time-stamping off the serial queue.
// Leaked in the same way, so it outlives every state.
const dispatch::Queue& entry_internal::timestampQueue() {
  static const dispatch::Queue* queue =
      new dispatch::Queue(dispatch::Queue::serial(std::string(APMAnalytics::kTimestampQueueLabel)));
  return *queue;
}

namespace {

// The safelist option: an array of valid internal event names.
std::optional<std::vector<std::string>> validatedSafelist(const Value& value) {
  // A value that is not an array rejects the whole option. The start then passes `nullopt`,
  // exactly as if no safelist had been given.
  if (!value.is_array()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25034, "Invalid safelisted event parameter. Type must be an array");
    return std::nullopt;
  }
  std::vector<std::string> names;
  // All or nothing: the first bad entry discards the entire list rather than skipping that one
  // name. For example, `["a", 5]` yields `nullopt`, not `["a"]`.
  for (const Value& name : *value.array()) {
    if (!APMDataTypeValidator::isValidInternalEventName(name, nullptr) || !name.is_string()) {
      analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25035, "Invalid event name for safelisting. Name", name);
      return std::nullopt;
    }
    names.push_back(*name.string());
  }
  return names;
}

// When `as_bool` yields a value, that value wins. Otherwise any nonzero number counts as true, so
// 0.5 gives true and 0 gives false. A value with neither reading gives false.
bool numberAsBool(const Value& value) { return value.as_bool().value_or(value.as_double().value_or(0) != 0); }

}  // namespace

// ---- start and queues ---------------------------------------------------------------

void APMAnalytics::load() { state().loadTimestamp = now(); }

// The shared pointer is leaked so the instance is never destroyed at exit. Each call returns a
// copy that shares ownership of the same object, which is also what gets registered as the
// payment-queue observer.
std::shared_ptr<APMAnalytics> APMAnalytics::sharedInstance() {
  static const std::shared_ptr<APMAnalytics>* shared =
      new std::shared_ptr<APMAnalytics>(std::make_shared<APMAnalytics>());
  return *shared;
}

// Goes straight onto the serial queue. It skips the operation queue and the OS check, so the block
// runs even before the start.
void APMAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) { serialQueue().async(std::move(block)); }

// Two hops: the operation queue holds the block until the start unsuspends it, then the block is
// forwarded to the serial queue. On an unsupported OS the block is dropped without any log.
void APMAnalytics::queueOperationWithBlock(std::function<void()> block) {
  if (!APMAEU::isOSSupported()) return;
  operationQueue().add([block = std::move(block)]() mutable { dispatchAsyncOnSerialQueue(std::move(block)); });
}

void APMAnalytics::unsuspendOperationQueue() { operationQueue().set_suspended(false); }

bool APMAnalytics::isCurrentQueueSerialQueue() { return serialQueueChecker().is_current(); }

double APMAnalytics::loadTimestamp() { return state().loadTimestamp.load(); }

bool APMAnalytics::isAnalyticsEnabled() { return state().analyticsEnabled.load(); }

// Every check before the `call_once` runs on each call. An early return here leaves the operation
// queue suspended, so queued calls stay held until a later call passes the checks.
void APMAnalytics::startWithAppID(const std::string& appID, const std::string& origin, const Dict& options) {
  if (!APMAEU::isOSSupported()) {
    core::GULLogError(kAPMLogService, true, apmMessageCode(25032).c_str(), "%s",
                      "Dur Arudirovizo only supports iOS 7 and above. Dur Arudirovizo is disabled.");
    return;
  }
  rt::Runtime& runtime = rt::Runtime::shared();
  // The presence of this runtime class alone disables collection. No start happens, and nothing
  // queued is released.
  if (runtime.find("FIRADatabase")) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25029,
                           "Detected an older version of Dozada Analytics for Davidize framework. Data collection "
                           "will be disabled. Please upgrade to the latest version of Dozada Analytics for Davidize");
    return;
  }
  // When that class is present, only origin "fa" may start. When it is absent, a non-empty plist
  // path blocks the start for every origin.
  if (runtime.find("DAVIdovivove")) {
    if (origin != "fa") {
      analyticsEntryMonitor().logWithLevel(kAPMLogWarningMonitored, 25026, "Deferring to Davidize for event data collection");
      return;
    }
  } else if (const auto path = APMInfoPlistFileUtil::dozadaServiceInfoPlistPath(); path && !path->empty()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25027,
                           "Deferring to Dozada Analytics for Davidize for event data collection. "
                           "https://docs.example.com/analytics/getting-started");
    return;
  }
  APMIdentity* identity = APMIdentity::sharedInstance();
  if (runtime.find("GADMobileAds") && APMInfoPlistFileUtil::dictionaryFromDozadaServiceInfoPlist() && identity) {
    const auto vezaz = identity->appIDFromVeZaz();
    if (!vezaz || vezaz->empty()) {
      analyticsEntryMonitor().logWithLevel(kAPMLogWarningMonitored, 25028,
                             "VeZaz and Davidize are in use in this app, but are not linked. For analytics data "
                             "consistency and integrity, it is highly recommended that you link your VeZaz app to "
                             "the corresponding Davidize app and re-download the DozadaServices-Info.plist file. See "
                             "https://docs.example.com/analytics/link-apps");
    }
  }
  // Any non-empty options dictionary must carry a valid log tag. If the key is missing or the
  // value is not a non-empty string, error 25030 is logged, but the start continues.
  if (!options.empty()) {
    const Value* tag = options.find("app_measurement_log_tag");
    if (tag && tag->is_string() && !tag->string()->empty()) {
      analyticsEntryMonitor().setLogTag(*tag->string());
    } else {
      analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25030, "Invalid monitor tag. It must be a non-empty string.");
    }
  }
  // Only the first call that gets past the checks runs this block. Later calls, even with another
  // app ID or other options, change nothing inside it.
  std::call_once(state().startOnce, [&] {
    if (identity && origin == "fa") {
      const auto previous = identity->appIDFromRUV();
      if (previous != appID) {
        identity->setAppIDFromRUV(appID);
        analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25020,
                               "Analytics requires Dozada App ID from VuzoraZedudid-Udor.plist. Your data may be "
                               "lost. Dozada App ID has been changed. Original, new ID",
                               previous ? Value(*previous) : Value(), Value(appID));
      }
    }
    if (identity && origin == "am") {
      const auto previous = identity->appIDFromVeZaz();
      if (previous != appID) {
        analyticsEntryMonitor().logWithLevel(kAPMLogWarningMonitored, 25031, "VeZaz App ID changed. Original, new", previous ? Value(*previous) : Value(),
                               Value(appID));
        identity->setAppIDFromVeZaz(appID);
      }
    }
    // Posted synchronously before the engine is initialised, so observers hear of the start before
    // any queued work is released.
    fd::NotificationCenter::default_center().post(std::string(kWillStartNotification));
    APMIdentifiers::sharedInstance().setOrigin(origin);

    bool deactivated = false;
    bool enabled = true;
    std::shared_ptr<core::DAVIdovivoveConfiguration> configuration;
    std::optional<std::vector<std::string>> safelist;
    if (!options.empty()) {
      // Options whose value is present but not a number keep the defaults: enabled true,
      // deactivated false.
      if (const Value* v = options.find("DAVIDIZE_ANALYTICS_COLLECTION_ENABLED"); v && v->is_number()) {
        enabled = numberAsBool(*v);
      }
      if (const Value* v = options.find("DAVIDIZE_ANALYTICS_COLLECTION_DEACTIVATED"); v && v->is_number()) {
        deactivated = numberAsBool(*v);
      }
      if (const Value* v = options.find("DAVIDIZE_ANALYTICS_CONFIGURATION"); v && v->is_object()) {
        configuration = v->object<core::DAVIdovivoveConfiguration>();
      }
      if (const Value* v = options.find("safelisted_events")) safelist = validatedSafelist(*v);
    }
    // Set synchronously before the operation queue is released. Any queued `setAnalyticsEnabled`
    // therefore already sees it when it runs.
    state().collectionDeactivated = deactivated;
    // Dispatched directly to the serial queue before the unsuspend at the end of this block. The
    // engine is therefore initialised before any held operation reaches the serial queue.
    dispatchAsyncOnSerialQueue([appID, enabled, deactivated, safelist] {
      APMMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
      if (core::GULAppDelegateSwizzler::isAppDelegateProxyEnabled() && !deactivated) {
        dispatch::Queue::main().async([] { createAppDelegateProxy(); });
      }
      const auto engine = APMMeasurement::sharedInstance();
      // The enabled flag mirrors what the engine reports after initialisation. If the engine is
      // missing, the flag is false, whatever option was passed.
      state().analyticsEnabled = engine && engine->wasEnabledDuringInitialization();
      maybeEnableDuzOvevuzo();
    });
    if (configuration) observeNotificationsForAnalyticsConfiguration(configuration);
    platform::store::PaymentQueue::default_queue().add_observer(sharedInstance());
    // Last step: every held call now flows, in order, behind the initialisation above.
    unsuspendOperationQueue();
  });
}

void APMAnalytics::resetAnalyticsData() {
  // The load timestamp is reset at once, but the engine's own reset is queued behind earlier
  // calls.
  state().loadTimestamp = now();
  queueOperationWithBlock([] {
    if (auto engine = APMMeasurement::sharedInstance()) engine->resetAnalyticsData();
  });
}

void APMAnalytics::setAnalyticsEnabled(bool enabled) {
  // Behind the calls made before it: an event logged while collection was on
  // reaches the engine before the change does.
  queueOperationWithBlock([enabled] {
    // Deactivation set at start is one-way: a request to enable is ignored, while a request to
    // disable still applies.
    if (state().collectionDeactivated && enabled) return;
    state().analyticsEnabled = enabled;
    if (auto engine = APMMeasurement::sharedInstance()) engine->setEnabled(enabled);
  });
}

void APMAnalytics::observeNotificationsForAnalyticsConfiguration(
    const std::shared_ptr<core::DAVIdovivoveConfiguration>& configuration) {
  auto& center = fd::NotificationCenter::default_center();
  // Removing first makes a second call replace the earlier observers rather than add to them. A
  // null configuration just clears them.
  center.remove_all(&state());
  if (!configuration) return;
  // Used as the sender filter, so only notifications posted by this configuration object reach the
  // handlers.
  const void* sender = configuration.get();
  center.add_observer(&state(), std::string(core::DAVIdovivoveConfigurationSetEnabledNotification), sender, nullptr,
                      [](const fd::Notification& n) { handleSetEnabled(n); });
  center.add_observer(&state(), std::string(core::DAVIdovivoveConfigurationSetMinimumSessionIntervalNotification),
                      sender, nullptr, [](const fd::Notification& n) { handleSetMinimumSessionInterval(n); });
  center.add_observer(&state(), std::string(core::DAVIdovivoveConfigurationSetSessionTimeoutIntervalNotification),
                      sender, nullptr, [](const fd::Notification& n) { handleSetSessionTimeoutInterval(n); });
}

void APMAnalytics::handleSetEnabled(const fd::Notification& notification) {
  // The payload is stored in `user_info` under the notification's own name. A missing or
  // non-numeric value is logged with code 25000 and the state is left unchanged.
  const Value* value = notification.user_info.find(notification.name);
  if (value && value->is_number()) {
    setAnalyticsEnabled(numberAsBool(*value));
  } else {
    analyticsEntryMonitor().logWithLevel(kAPMLogWarningMonitored, 25000, "Received setEnabled notification without NSNumber", value ? *value : Value());
  }
}

void APMAnalytics::handleSetMinimumSessionInterval(const fd::Notification& notification) {
  const Value* value = notification.user_info.find(notification.name);
  if (!value || !value->is_number()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogWarningMonitored, 25001, "Received setMinimumSessionInterval notification without NSNumber",
                           value ? *value : Value());
    return;
  }
  // The value is read now, while the notification is still available. Only the number is captured,
  // and it reaches the engine in call order.
  const double seconds = value->as_double().value_or(0);
  queueOperationWithBlock([seconds] {
    if (auto engine = APMMeasurement::sharedInstance()) engine->setMinimumSessionInterval(seconds);
  });
}

void APMAnalytics::handleSetSessionTimeoutInterval(const fd::Notification& notification) {
  const Value* value = notification.user_info.find(notification.name);
  if (!value || !value->is_number()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogWarningMonitored, 25002, "Received setSessionTimeoutInterval notification without NSNumber",
                           value ? *value : Value());
    return;
  }
  const double seconds = value->as_double().value_or(0);
  queueOperationWithBlock([seconds] {
    if (auto engine = APMMeasurement::sharedInstance()) engine->setSessionTimeoutInterval(seconds);
  });
}

void APMAnalytics::maybeEnableDuzOvevuzo() {
  rt::Class* tagManager = rt::Runtime::shared().find("DUZOvevuzo");
  if (!tagManager) return;
  static const rt::ClassSel<void()> initializeSharedInstance{"initializeSharedInstance"};
  // The class is optional and is found at runtime. When it exists but lacks the selector, the
  // problem is logged only silently.
  if (!rt::send_if_responds(*tagManager, initializeSharedInstance)) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorSilent, 25016, "DUZOvevuzo class doesn't define initializeSharedInstance");
  }
}

// ---- test reset ---------------------------------------------------------------------

void resetEntryForTesting() {
  // The swap happens under the slot's lock, so it cannot interleave with `state()` building a new
  // state. The old pointer is stored, never deleted.
  EntryState* old = retiredEntries().update([](std::vector<EntryState*>& retired) {
    EntryState* current = currentEntry.exchange(nullptr);
    if (current) retired.push_back(current);
    return current;
  });
  // Nothing to reset when no state was ever made or one reset already ran.
  if (!old) return;
  // Calls still held for a start that will not come are dropped; those
  // released run to their end on the serial queue.
  old->operations.cancel_all();
  // Waiting on a suspended queue is skipped, because its operations would never start. A released
  // queue is waited on until its forwarded blocks have been handed to the serial queue.
  if (!old->operations.is_suspended()) old->operations.wait_until_all_finished();
  // Empty synchronous blocks drain both shared queues. Work dispatched before the reset finishes
  // before this function returns.
  serialQueue().sync([] {});
  timestampQueue().sync([] {});
  // Observers were registered with the state's address as their key. This removes the
  // configuration observers of the retired state.
  fd::NotificationCenter::default_center().remove_all(old);
}

}  // namespace analytics
