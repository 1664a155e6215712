// APMAnalytics's event road: public and internal events checked, converted
// and stamped on the timestamp queue, handed to the engine's worker, and the
// interceptor and event listeners that see them.
#include <string>
#include <vector>

#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/analytics_entry_internal.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/identity/environment.h"
#include "analytics/model/event_parameters.h"
#include "analytics/model/name_tables.h"
#include "analytics/model/validator.h"
#include "analytics/support/numeric.h"

namespace analytics {

namespace fd = platform::foundation;
using namespace entry_internal;

namespace {

// Returns the installed screen seam's current screen parameters, or an empty dict when no screen
// seam is installed.
fd::Dict currentScreenParameters() {
  auto screens = APMScreensSeamInstalled();
  return screens ? screens->screenParameters() : fd::Dict();
}

// Wraps the public description of an event name in a Value, for use as log context by the monitor
// calls below.
Value entryEventNameContext(const std::string& name) { return Value(APMPublicEventNameDescription(Value(name))); }

// True when the origin is "am" or the name is "_xa" or "_xu"; logEventOnSerialQueue sends such
// events straight to the engine, with no interceptor and no listener notification.
bool hasAdOriginOrExposureName(const APMEvent& event) {
  return event.origin() == "am" || event.name() == "_xa" || event.name() == "_xu";
}

}  // namespace

// ---- events -------------------------------------------------------------------------

void APMAnalytics::logEventWithName(const std::string& name, const Dict& parameters) {
  // Events logged through this entry point always take the "app" origin and go through public-name
  // validation.
  logEventWithOrigin("app", name, parameters);
}

// Only names that pass public-name validation are logged, as public events; an invalid name is not
// logged and is reported as an internal error event instead.
void APMAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name, const Dict& parameters) {
  std::int64_t failure = 0;
  if (APMDataTypeValidator::isValidPublicEventName(Value(name), &failure)) {
    logEventWithOrigin(origin, true, name, parameters);
    return;
  }
  // A name the validator marks as reserved gets its own error code; any other failure gets the
  // invalid-event-name code. The name is passed as both the value and the context.
  APMLogInternalErrorEventWithValue(failure == kAPMValidatorReserved ? std::int64_t{13} : std::int64_t{kAPMErrorInvalidEventName}, Value(name), 40,
                                    Value(name));
}

// Internal events skip public-name validation and are marked not public, so the interceptor check
// in logEventOnSerialQueue never passes for them.
void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Dict& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dict& parameters) {
  // Nothing is captured or queued when isOSSupported returns false.
  if (!APMAEU::isOSSupported()) return;
  // Screen parameters are captured now, on the caller's thread. If the caller's parameters already
  // carry screen parameters, an empty dict is passed instead, so the caller's values are kept.
  const Dict screen = APMHasScreenParameters(parameters) ? Dict() : currentScreenParameters();
  // The timestamp is read and the operation enqueued inside one sync block on the timestamp queue,
  // so events from different threads enter the operation queue in timestamp order.
  timestampQueue().sync([&] {
    const double timestamp = now();
    // Everything is captured by value because the block runs later. The operation queue runs one
    // operation at a time and starts suspended, so events logged before start wait there.
    operationQueue().add([origin, isPublicEvent, name, parameters, timestamp, screen] {
      // The operation hands the work on to the serial queue, where the interceptor and listener
      // state is read.
      dispatchAsyncOnSerialQueue([origin, isPublicEvent, name, parameters, timestamp, screen] {
        logEventOnSerialQueue(origin, isPublicEvent, name, parameters, timestamp, false, false, screen);
      });
    });
  });
}

// The caller supplies the timestamp and flags, and no screen is captured. Screen parameters can
// come only from those already inside the parameters, split out in logEventOnSerialQueue.
void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dict& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  queueOperationWithBlock([=] {
    logEventOnSerialQueue(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled, ignoreInterceptor, Dict());
  });
}

void APMAnalytics::logEventOnSerialQueue(const std::string& origin, bool isPublicEvent, const std::string& name,
                                         const Dict& parameters, double timestamp, bool ignoreEnabled,
                                         bool ignoreInterceptor, const Dict& addedScreenParameters) {
  // A forwarded origin matters only for the screen-parameter split below.
  const bool forwarded = APMDataTypeValidator::isValidForwardedEventOrigin(Value(origin), nullptr);
  Dict eventParameters = parameters;
  Dict screen = addedScreenParameters;
  // When the interceptor is skipped for a forwarded origin and no screen was captured, screen
  // parameters inside the event parameters are moved out. For example, with five parameters of
  // which two are screen parameters, three stay as event parameters and two become the screen dict
  // applied through addScreenParameters.
  if (ignoreInterceptor && forwarded && screen.empty()) {
    Dict moved = APMCopyScreenParameters(eventParameters);
    if (!moved.empty()) {
      Dict remaining;
      for (const auto& [key, value] : eventParameters) {
        if (!moved.find(key)) remaining.set(key, value);
      }
      eventParameters = std::move(remaining);
      screen = std::move(moved);
    }
  }
  // One random ID per call; it is only used when the parameters hold a list and the event is split
  // into child events.
  const std::int64_t eventID = APMNumericUtil::randomInt64();
  const auto events = eventsToLogWithEventID(eventID, origin, isPublicEvent, name, timestamp, eventParameters);
  // A null or empty result is logged with its name, origin and parameters, and nothing is sent to
  // the engine.
  if (!events || events->empty()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25017, "No events to log. Invalid event(s). Name, origin, parameters",
                           entryEventNameContext(name), Value(origin), Value(eventParameters));
    return;
  }
  if (!screen.empty()) {
    for (const auto& event : *events) event->addScreenParameters(screen);
  }
  // With analytics disabled, and ignoreEnabled not set, the events still go to the engine, but the
  // interceptor and the listeners are skipped.
  if (!state().analyticsEnabled && !ignoreEnabled) {
    logEventsOnWorkerQueue(*events, false);
    return;
  }
  // Only the first event of the batch decides whether the whole batch bypasses the interceptor.
  if (hasAdOriginOrExposureName(*events->front())) {
    logEventsOnWorkerQueue(*events, false);
    return;
  }
  // The interceptor is copied under the mutex, so it is called without the lock held.
  Interceptor interceptor;
  {
    platform::MutexLock lock(state().mutex);
    interceptor = state().interceptor;
  }
  // When an interceptor is set, not skipped, and the event is public, nothing is logged here. The
  // interceptor gets the original origin, name and timestamp, with screen parameters merged into
  // the parameters; screen values win on key clashes.
  if (interceptor && !ignoreInterceptor && isPublicEvent) {
    Dict merged = eventParameters;
    for (const auto& [key, value] : screen) merged.set(key, value);
    interceptor(origin, name, merged, timestamp);
    return;
  }
  // Normal path: each event goes to the engine and listeners are notified.
  logEventsOnWorkerQueue(*events, true);
}

std::optional<std::vector<APMEventRef>> APMAnalytics::eventsToLogWithEventID(std::int64_t eventID,
                                                                             const std::string& origin, bool isPublic,
                                                                             const std::string& name,
                                                                             double timestamp,
                                                                             const Dict& parameters) {
  // Parameters holding a list become child events that share eventID. Otherwise a single event is
  // built and the ID is not used.
  if (APMParametersContainList(parameters)) {
    return APMCreateChildEvents(eventID, name, origin, parameters, isPublic, timestamp);
  }
  auto event = APMEvent::initWithOrigin(origin, isPublic, name, timestamp, 0, parameters);
  if (!event) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25022, "Attempted to log nil event. Origin, name, parameters", Value(origin),
                           entryEventNameContext(name), Value(parameters));
    return std::nullopt;
  }
  return std::vector<APMEventRef>{event};
}

// With no shared engine, events are not logged, but listeners are still notified when
// notifyEventListeners is set. For each event, the engine call comes before the listeners.
void APMAnalytics::logEventsOnWorkerQueue(const std::vector<APMEventRef>& events, bool notifyEventListeners) {
  const auto engine = APMMeasurement::sharedInstance();
  for (const auto& event : events) {
    if (engine) engine->logEvent(event);
    if (notifyEventListeners) notifyEventListenersOnSerialQueue(event);
  }
}

// Only for origin "am": a string "_aeid" holding a decimal number is replaced by its int64 value,
// so "42" becomes int64 42. Non-string or missing "_aeid", and every other origin, pass through
// unchanged.
void APMAnalytics::logInternalEventWithOriginInstance(const std::string& origin, const std::string& name,
                                                      const Dict& parameters) {
  Dict converted = parameters;
  if (origin == "am") {
    if (const Value* id = parameters.find("_aeid"); id && id->is_string()) {
      analyticsEntryMonitor().logWithLevel(kAPMLogWarningSilent, 25023, "Converting AdEvent ID param from string to int64");
      if (APMIsDecimalNumberString(*id->string())) {
        // std::stoll throws for digit strings beyond the int64 range. The catch logs the failure
        // and keeps the original string value.
        try {
          converted.set("_aeid", APMValueObject(APMValue::initWithInt64(std::stoll(*id->string()))));
        } catch (...) {
          analyticsEntryMonitor().logWithLevel(kAPMLogErrorSilent, 25024, "AdEvent ID string is not a number");
        }
      } else {
        analyticsEntryMonitor().logWithLevel(kAPMLogErrorSilent, 25024, "AdEvent ID string is not a number");
      }
    }
  }
  logInternalEventWithOrigin(origin, name, converted);
}

// ---- interceptor and listeners ------------------------------------------------------

void APMAnalytics::setLogEventInterceptor(Interceptor interceptor) {
  // The change owns its own copy of the interceptor. It is applied at once when already on the
  // serial queue, and otherwise queued behind earlier operations.
  auto change = [interceptor = std::move(interceptor)] {
    platform::MutexLock lock(state().mutex);
    state().interceptor = interceptor;
  };
  if (isCurrentQueueSerialQueue()) {
    change();
  } else {
    queueOperationWithBlock(change);
  }
}

APMLogEventListenerTokenRef APMAnalytics::addLogEventListener(APMLogEventListener listener) {
  // A null listener gets a null token and is never stored.
  if (!listener) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorSilent, 25012, "Attempted addition of nil log event listener.");
    return nullptr;
  }
  std::uint64_t id = 0;
  {
    platform::MutexLock lock(state().mutex);
    // The ID is reserved under the lock at once, so a unique token can be returned before the
    // listener is actually added. IDs count up from 1.
    id = state().nextListenerID++;
  }
  auto token = std::make_shared<APMLogEventListenerToken>(id);
  auto add = [id, listener = std::move(listener)] {
    platform::MutexLock lock(state().mutex);
    // The listener map is created lazily, on the first add.
    if (!state().listeners) state().listeners.emplace();
    (*state().listeners)[id] = listener;
  };
  if (isCurrentQueueSerialQueue()) {
    add();
  } else {
    queueOperationWithBlock(add);
  }
  return token;
}

void APMAnalytics::removeLogEventListener(const APMLogEventListenerTokenRef& token) {
  if (!token) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorSilent, 25013, "Attempted removal of nil log event.");
    return;
  }
  const std::uint64_t id = token->id();
  // Removal is always queued, never run inline. An unknown or already-removed ID makes erase
  // return 0, which is logged.
  queueOperationWithBlock([id] {
    platform::MutexLock lock(state().mutex);
    if (!state().listeners) {
      analyticsEntryMonitor().logWithLevel(kAPMLogErrorSilent, 25014, "Attempted removal of nil log event listener.");
    } else if (state().listeners->erase(id) == 0) {
      analyticsEntryMonitor().logWithLevel(kAPMLogErrorSilent, 25015, "Attempted removal of log event listener with invalid token.");
    }
  });
}

void APMAnalytics::notifyEventListeners(const APMEventRef& event) {
  // Queues the notification; listeners then run as a queued operation rather than on the caller's
  // thread.
  queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void APMAnalytics::notifyEventListenersOnSerialQueue(const APMEventRef& event) {
  // Listeners are copied under the lock and called after it is released, so no listener runs with
  // the state mutex held. They run in ascending ID order, the order in which their IDs were
  // reserved.
  std::vector<APMLogEventListener> listeners;
  {
    platform::MutexLock lock(state().mutex);
    if (state().listeners) {
      for (const auto& entry : *state().listeners) listeners.push_back(entry.second);
    }
  }
  for (const auto& listener : listeners) listener(event);
}

}  // namespace analytics
