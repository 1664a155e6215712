// Conditional user properties: validation, the controller's set, clear and
// query, and the time-out, expiry and trigger pass over each processed event.
#include "analytics/engine/conditional_properties.h"

#include <cmath>

#include "analytics/config/scheduler.h"
#include "analytics/engine/measurement.h"
#include "analytics/model/name_tables.h"
#include "analytics/model/records.h"
#include "analytics/model/validator.h"
#include "analytics/model/value.h"
#include "analytics/store/database.h"
#include "analytics/support/errors.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

// The interval checks include both bounds; values are in seconds.
constexpr double kCupMinimumInterval = 0.001;
constexpr double kCupMaximumInterval = 15552000;  // 180 days

Value cupNameContext(const std::string& name) { return Value(APMPublicUserPropertyNameDescription(Value(name))); }
Value cupEventContext(const APMEventRef& event) {
  return event ? Value(APMPublicEventNameDescription(Value(event->name()))) : Value();
}
// No error gives a null context Value.
Value cupErrorContext(const std::optional<fd::Error>& error) { return error ? APMErrorContext(*error) : Value(); }
double cupNow() { return platform::dispatch::Clock::current().now_since_1970(); }

// The supplied event re-made with the stored origin and the transition's time.
APMEventRef cupMakeEvent(const APMEventRef& supplied, const std::string& origin, double timestamp) {
  // A null supplied event gives null, and every caller skips pushing or writing it. Otherwise the
  // event keeps its name and parameters but is rebuilt as not public, with the given origin and
  // timestamp.
  if (!supplied) return nullptr;
  return APMEvent::initWithOrigin(origin, false, supplied->name(), timestamp, 0, supplied->parameters());
}

// For example, 0.001 and 15552000 pass, while 0, 0.0005 and 15552001 fail.
bool cupIntervalIsValid(double seconds) { return seconds >= kCupMinimumInterval && seconds <= kCupMaximumInterval; }

}  // namespace

// Origin, name and value failures return false without logging; only the two interval failures are
// logged. A missing value passes, and setConditionalUserProperty treats that as removal.
bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property) {
  if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(Value(property.origin()), nullptr)) return false;
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(Value(property.name()), nullptr)) return false;
  if (property.value() &&
      !APMDataTypeValidator::isValidConditionalUserPropertyValue(APMValueObject(property.value()), nullptr)) {
    return false;
  }
  if (!cupIntervalIsValid(property.triggerTimeout())) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 11000, "Invalid conditional user property timeout. Trigger timeout",
                                           Value(property.triggerTimeout()));
    return false;
  }
  if (!cupIntervalIsValid(property.timeToLive())) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 11001, "Invalid conditional user property time to live. Time to live",
                                           Value(property.timeToLive()));
    return false;
  }
  return true;
}

std::shared_ptr<APMConditionalUserPropertyController> APMConditionalUserPropertyController::sharedInstance() {
  // Made once on the first call; every caller then shares the same controller.
  static const auto shared = std::make_shared<APMConditionalUserPropertyController>();
  return shared;
}

// ---- any thread ----------------------------------------------------------------------

void APMConditionalUserPropertyController::setConditionalUserProperty(const APMConditionalUserPropertyRef& property,
                                                                      const std::string& name) {
  // A null property is logged and nothing is scheduled.
  if (!property) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 11002,
                                           "Unable to set conditional user property. Conditional user property is nil");
    return;
  }
  // The block works on a copy carrying the given name, so the caller's object is left unchanged
  // and later edits to it do not reach the worker.
  auto record = property->copy();
  record->setName(name);
  if (!APMIsValidConditionalUserProperty(*record)) return;
  // The creation timestamp is stamped on the caller's thread, at set time.
  record->setCreationTimestamp(cupNow());
  const auto engine = APMMeasurement::sharedInstance();
  if (!engine) return;
  // The block holds only weak references. If the controller or the engine owner is gone when it
  // runs, nothing happens. The parts are copied into the block by value.
  std::weak_ptr<APMConditionalUserPropertyController> weak = weak_from_this();
  const APMSeamParts& parts = engine->seamParts();
  parts.scheduler->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:93", [weak, parts, record] {
    auto self = weak.lock();
    auto hold = parts.owner.lock();
    if (!self || !hold) return;
    // A record with a value is stored; one without a value removes the stored record of that name.
    if (record->value()) {
      self->setConditionalUserPropertyOnWorkerQueue(parts, record);
    } else {
      self->removeConditionalUserPropertyOnWorkerQueue(parts, record);
    }
  });
}

void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(const APMEventRef& clearEvent,
                                                                                      const std::string& name) {
  // An invalid name is dropped silently.
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(Value(name), nullptr)) return;
  // A fresh record carries only the name and the clear event. On removal, that event is rebuilt
  // with the stored origin and written.
  auto record = std::make_shared<APMConditionalUserProperty>();
  record->setName(name);
  record->setExpiredEvent(clearEvent);
  const auto engine = APMMeasurement::sharedInstance();
  if (!engine) return;
  std::weak_ptr<APMConditionalUserPropertyController> weak = weak_from_this();
  const APMSeamParts& parts = engine->seamParts();
  parts.scheduler->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:118", [weak, parts, record] {
    auto self = weak.lock();
    auto hold = parts.owner.lock();
    if (self && hold) self->removeConditionalUserPropertyOnWorkerQueue(parts, record);
  });
}

std::optional<std::vector<APMConditionalUserPropertyRef>>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const Value& prefix,
                                                                              const Value& origin) {
  // A null prefix or origin is allowed and filters by an empty string. Any other non-string type
  // is rejected, and its class name is logged.
  if (!prefix.is_null() && !prefix.string()) {
    APMMeasurement::monitor().logWithLevel(
        kAPMLogErrorMonitored, 11003, "Unable to query for conditional user properties. Name prefix is not a string. Class",
        Value(APMClassName(prefix)));
    return std::nullopt;
  }
  if (!origin.is_null() && !origin.string()) {
    APMMeasurement::monitor().logWithLevel(
        kAPMLogErrorMonitored, 11004, "Unable to query for conditional user properties. Origin is not a string. Class",
        Value(APMClassName(origin)));
    return std::nullopt;
  }
  const auto engine = APMMeasurement::sharedInstance();
  if (!engine) return std::nullopt;
  const std::string prefixText = prefix.string() ? *prefix.string() : std::string();
  const std::string originText = origin.string() ? *origin.string() : std::string();

  // Written on the worker and read here, hence the mutex. The shared_ptr keeps it alive if the
  // wait times out and the block runs later.
  struct Answer {
    platform::Mutex mutex;
    std::optional<std::vector<APMConditionalUserPropertyRef>> found GUARDED_BY(mutex);
    std::optional<fd::Error> error GUARDED_BY(mutex);
  };
  auto answer = std::make_shared<Answer>();
  std::weak_ptr<APMMeasurement> weakEngine = engine;
  const auto query = [weakEngine, answer, prefixText, originText] {
    auto target = weakEngine.lock();
    if (!target) return;
    // When analytics is disabled or there is no database, found stays unset, and the caller ends
    // up returning nullopt.
    if (!target->isEnabled()) {
      APMMeasurement::monitor().logWithLevel(kAPMLogWarning, 11005,
                                             "Unable to query for conditional user properties. Analytics is disabled");
      return;
    }
    if (!target->database()) return;
    std::optional<fd::Error> error;
    auto found = target->database()->conditionalUserPropertiesWithPrefix(prefixText, originText, &error);
    platform::MutexLock lock(answer->mutex);
    answer->found = std::move(found);
    answer->error = std::move(error);
  };
  bool answered = true;
  // On the worker queue the query runs inline and answered stays true.
  if (engine->scheduler()->isOnWorkerQueue()) {
    // Waiting here would wait on ourselves: the worker answers inline.
    query();
  } else {
    platform::dispatch::Semaphore done;
    engine->scheduler()->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:168", [query, done] {
      query();
      done.signal();
    });
    // The wait is bounded by kQueryTimeout. On timeout nullopt is returned, while the queued block
    // may still run later and fill an answer nobody reads.
    answered = done.wait(platform::dispatch::Duration(kQueryTimeout));
  }
  if (!answered) return std::nullopt;
  platform::MutexLock lock(answer->mutex);
  // A non-empty result is returned even if an error was also set. An empty result with an error is
  // logged and gives nullopt; an empty result without an error is returned as an empty vector.
  if (answer->found && !answer->found->empty()) return answer->found;
  if (answer->error) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 11006,
                                           "Unable to query for conditional user properties. Name prefix, origin, error",
                                           Value(prefixText), Value(originText), cupErrorContext(answer->error));
    return std::nullopt;
  }
  return answer->found;
}

// ---- worker ------------------------------------------------------------------------

void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const APMSeamParts& engine, const APMConditionalUserPropertyRef& property) {
  // Must run on the worker queue; the scheduler checks this.
  engine.scheduler->checkOnWorkerQueue("setConditionalUserPropertyOnWorkerQueue:");
  auto& monitor = APMMeasurement::monitor();
  if (!engine.readers.isEnabled()) {
    monitor.logWithLevel(kAPMLogWarning, 11007, "Unable to set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 11008,
                         "Unable to set conditional user property on worker queue. Conditional user property is nil");
    return;
  }
  const auto database = engine.readers.database();
  if (!database) return;
  // A second copy, because the transaction below rewrites its fields.
  auto record = property->copy();
  APMEventRef triggered;
  // Returning false from the block rolls the transaction back. triggered is reset at the start so
  // only an event from the passing run is kept.
  const bool committed = database->performTransaction([&] {
    triggered.reset();
    std::optional<fd::Error> error;
    const auto stored = database->conditionalUserPropertyWithName(record->name(), &error);
    // A missing record with no error means nothing is stored yet, and the property is new.
    if (!stored && error) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 11009, "Unable to query conditional user property. Name, origin, error",
                           cupNameContext(record->name()), Value(record->origin()), cupErrorContext(error));
      return false;
    }
    // A different origin only warns. If the stored record is active, its origin replaces the new
    // one below.
    if (stored && stored->origin() != record->origin()) {
      monitor.logWithLevel(kAPMLogWarningMonitored, 11010, "Updating a conditional user property with different origin. Name, origin, saved origin",
                           cupNameContext(record->name()), Value(record->origin()), Value(stored->origin()));
    }
    bool activatedHere = false;
    // When the stored record is active, its origin, creation time, trigger name, triggered event
    // and timeout are kept, so only the value changes. Otherwise, a record with no trigger event
    // name becomes active at once, its triggered time equal to its creation time. A record with a
    // trigger name stays inactive until that event arrives.
    if (stored && stored->isActive()) {
      record->setOrigin(stored->origin());
      record->setCreationTimestamp(stored->creationTimestamp());
      record->setTriggerEventName(stored->triggerEventName());
      record->setTriggeredEvent(stored->triggeredEvent());
      record->setTriggerTimeout(stored->triggerTimeout());
    } else if (record->triggerEventName().empty()) {
      record->setActive(true);
      record->setTriggeredTimestamp(record->creationTimestamp());
      activatedHere = true;
    }
    // An active record writes its user attribute, stamped with the record's triggered timestamp.
    if (record->isActive()) {
      auto attribute = APMUserAttribute::initWithOrigin(record->origin(), record->name(), record->value(),
                                                        record->triggeredTimestamp());
      error.reset();
      if (!attribute || !database->updateUserAttribute(attribute.get(), &error)) {
        // A record without its property would look active for ever: undo all.
        monitor.logWithLevel(kAPMLogErrorMonitored, 11011,
                             "Unable to update user property from conditional user property. Name, origin, error",
                             cupNameContext(record->name()), Value(record->origin()), cupErrorContext(error));
        return false;
      }
      monitor.logWithLevel(kAPMLogDebug, 11012, "User property updated. Name, origin", cupNameContext(record->name()),
                           Value(record->origin()));
      // The triggered event is only emitted when activation happens in this call; a record that
      // was already active emits nothing.
      if (activatedHere) triggered = cupMakeEvent(record->triggeredEvent(), record->origin(), record->triggeredTimestamp());
    }
    // The stored active flag and triggered timestamp are copied in before saving, so the update
    // does not reset them.
    if (stored && stored->isActive()) {
      record->setActive(stored->isActive());
      record->setTriggeredTimestamp(stored->triggeredTimestamp());
    }
    error.reset();
    if (!database->updateConditionalUserProperty(record.get(), &error)) {
      // A property set without its record would never expire: undo all.
      monitor.logWithLevel(kAPMLogErrorMonitored, 11014,
                           "Unable to insert user property from conditional user property. Name, origin, error",
                           cupNameContext(record->name()), Value(record->origin()), cupErrorContext(error));
      return false;
    }
    monitor.logWithLevel(kAPMLogDebug, 11013, "Conditional user property added. Name, origin", cupNameContext(record->name()),
                         Value(record->origin()));
    return true;
  });
  // The event is written only after a commit, so a rolled-back set emits nothing.
  if (committed && triggered) engine.writeEvent(triggered);
}

void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const APMSeamParts& engine, const APMConditionalUserPropertyRef& property) {
  // Must run on the worker queue.
  engine.scheduler->checkOnWorkerQueue("removeConditionalUserPropertyOnWorkerQueue:");
  auto& monitor = APMMeasurement::monitor();
  if (!engine.readers.isEnabled()) {
    monitor.logWithLevel(kAPMLogWarning, 11015, "Unable to remove conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 11016,
                         "Unable to remove conditional user property on worker queue. Conditional user property is nil");
    return;
  }
  const auto database = engine.readers.database();
  if (!database) return;
  APMEventRef cleared;
  const bool committed = database->performTransaction([&] {
    cleared.reset();
    const std::string& name = property->name();
    std::optional<fd::Error> error;
    const auto stored = database->conditionalUserPropertyWithName(name, &error);
    // A missing record with no error is only a warning. The transaction commits with no event
    // written.
    if (!stored) {
      if (error) {
        monitor.logWithLevel(
            kAPMLogErrorMonitored, 11017, "Unable to remove conditional user property. Cannot query conditional user property. Name, origin, error",
            cupNameContext(name), Value(property->origin()), cupErrorContext(error));
        return false;
      }
      monitor.logWithLevel(
          kAPMLogWarningMonitored, 11018, "Unable to remove conditional user property. Conditional user property doesn't exist. Name, origin",
          cupNameContext(name), Value(property->origin()));
      // Returning true here commits an empty transaction; cleared stays null, so nothing is
      // written after it.
      return true;
    }
    error.reset();
    if (!database->deleteConditionalUserPropertyWithName(name, &error)) {
      monitor.logWithLevel(
          kAPMLogErrorMonitored, 11019,
          "Unable to remove conditional user property. Failed to execute the delete operation. Name, origin, error",
          cupNameContext(name), Value(property->origin()), cupErrorContext(error));
      return false;
    }
    // The user attribute is deleted only when the record was active, since an inactive record
    // never set it.
    if (stored->isActive()) {
      error.reset();
      if (!database->deleteUserAttributeWithName(name, &error)) {
        monitor.logWithLevel(
            kAPMLogErrorMonitored, 11020, "Unable to remove conditional user property. Failed to delete the user property. Name, origin, error",
            cupNameContext(name), Value(property->origin()), cupErrorContext(error));
        return false;
      }
    }
    // The cleared event takes the stored origin and the current time, and is null when the given
    // property has no expired event.
    cleared = cupMakeEvent(property->expiredEvent(), stored->origin(), cupNow());
    return true;
  });
  if (committed && cleared) engine.writeEvent(cleared);
}

// Runs inside processEventOnWorkerQueue's transaction. It stops at the first failed delete and
// returns false, which rolls everything back. Only the records are deleted here, and no user
// attribute is touched.
bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(
    const APMSeamParts& engine, APMDatabase& database, std::vector<APMEventRef>& timedOutEvents) {
  engine.scheduler->checkOnWorkerQueue("removeTimedOutCUPWithTimedOutEvents:");
  auto& monitor = APMMeasurement::monitor();
  std::optional<fd::Error> error;
  const auto timedOut = database.timedOutConditionalUserPropertiesWithError(&error);
  if (!timedOut) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 10001, "Unable to fetch timed out conditional user properties. Error",
                         cupErrorContext(error));
    return false;
  }
  for (const auto& record : *timedOut) {
    monitor.logWithLevel(kAPMLogDebug, 10002, "Conditional user property has timed out. Name", cupNameContext(record->name()));
    error.reset();
    if (!database.deleteConditionalUserPropertyWithName(record->name(), &error)) {
      monitor.logWithLevel(kAPMLogDebug, 10003, "Unable to delete timed out condition user property. Name, error",
                           cupNameContext(record->name()), cupErrorContext(error));
      return false;
    }
    // Events are appended in the order the database returned the records; records without a
    // timed-out event add nothing.
    if (auto event = cupMakeEvent(record->timedOutEvent(), record->origin(), cupNow())) timedOutEvents.push_back(event);
  }
  return true;
}

// For each expired record, the user attribute is deleted before the record. Either failure stops
// the pass and returns false, rolling back the whole transaction.
bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(const APMSeamParts& engine,
                                                                             APMDatabase& database,
                                                                             std::vector<APMEventRef>& expiredEvents) {
  engine.scheduler->checkOnWorkerQueue("removeExpiredCUPWithExpiredEvents:");
  auto& monitor = APMMeasurement::monitor();
  std::optional<fd::Error> error;
  const auto expired = database.expiredConditionalUserPropertiesWithError(&error);
  if (!expired) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 10004, "Unable to fetch expired conditional user properties. Error", cupErrorContext(error));
    return false;
  }
  for (const auto& record : *expired) {
    monitor.logWithLevel(kAPMLogDebug, 10005, "Conditional user property has expired. Name, expired event",
                         cupNameContext(record->name()), cupEventContext(record->expiredEvent()));
    error.reset();
    if (!database.deleteUserAttributeWithName(record->name(), &error)) {
      monitor.logWithLevel(
          kAPMLogErrorMonitored, 10006, "Unable to remove conditional user property. Failed to delete the user property. Name, origin, error",
          cupNameContext(record->name()), Value(record->origin()), cupErrorContext(error));
      return false;
    }
    error.reset();
    if (!database.deleteConditionalUserPropertyWithName(record->name(), &error)) {
      monitor.logWithLevel(kAPMLogDebug, 10007, "Unable to delete expired condition user property. Name, error",
                           cupNameContext(record->name()), cupErrorContext(error));
      return false;
    }
    if (auto event = cupMakeEvent(record->expiredEvent(), record->origin(), cupNow())) expiredEvents.push_back(event);
  }
  return true;
}

// For each record triggered by this event name, a failed user-attribute update is only logged and
// the loop goes on. A failed save of the record aborts with nullopt, which makes
// processEventOnWorkerQueue roll back.
std::optional<std::vector<APMEventRef>>
APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const APMSeamParts& engine, const std::string& eventName) {
  engine.scheduler->checkOnWorkerQueue("updateConditionalUserPropertiesWithEventNameOnWorkerQueue:");
  auto& monitor = APMMeasurement::monitor();
  const auto database = engine.readers.database();
  if (!database) return std::nullopt;
  std::optional<fd::Error> error;
  const auto triggered = database->triggeredConditionalUserPropertiesWithEventName(eventName, &error);
  if (!triggered) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 10008, "Unable to fetch triggering conditional user properties. Event name, error",
                         Value(APMPublicEventNameDescription(Value(eventName))), cupErrorContext(error));
    return std::nullopt;
  }
  std::vector<APMEventRef> events;
  for (const auto& record : *triggered) {
    // One timestamp per record, shared by the attribute, the event and the record's triggered
    // time.
    const double now = cupNow();
    auto attribute = APMUserAttribute::initWithOrigin(record->origin(), record->name(), record->value(), now);
    error.reset();
    if (attribute && database->updateUserAttribute(attribute.get(), &error)) {
      monitor.logWithLevel(kAPMLogDebug, 10010, "User property updated. Name, origin, value", cupNameContext(record->name()),
                           Value(record->origin()), record->value() ? record->value()->value() : Value());
    } else {
      monitor.logWithLevel(kAPMLogErrorMonitored, 10009,
                           "Unable to update user property from conditional user property. Name, origin, error",
                           cupNameContext(record->name()), Value(record->origin()), cupErrorContext(error));
    }
    // The triggered event is collected even when the attribute update above failed.
    if (auto event = cupMakeEvent(record->triggeredEvent(), record->origin(), now)) events.push_back(event);
    record->setActive(true);
    record->setTriggeredTimestamp(now);
    error.reset();
    if (!database->updateConditionalUserProperty(record.get(), &error)) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 10011, "Unable to update conditional user property. Name, origin, error",
                           cupNameContext(record->name()), Value(record->origin()), cupErrorContext(error));
      return std::nullopt;
    }
  }
  return events;
}

// Runs timed-out, expired and triggered processing in that order, in one transaction; any failure
// rolls it all back and gives nullopt. A null event or missing database also gives nullopt.
std::optional<APMConditionalEvents> APMConditionalUserPropertyController::processEventOnWorkerQueue(
    const APMSeamParts& engine, const APMEventRef& event) {
  engine.scheduler->checkOnWorkerQueue("processEventOnWorkerQueue:");
  if (!event) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorMonitored, 10000,
                                           "Unable to process event for conditional user property. Event is nil");
    return std::nullopt;
  }
  const auto database = engine.readers.database();
  if (!database) return std::nullopt;
  std::vector<APMEventRef> timedOut;
  std::vector<APMEventRef> expired;
  std::optional<std::vector<APMEventRef>> triggered;
  const bool committed = database->performTransaction([&] {
    // Outputs are cleared at the start of the block so only results from the passing run are kept.
    timedOut.clear();
    expired.clear();
    triggered.reset();
    if (!removeTimedOutCUPWithTimedOutEvents(engine, *database, timedOut)) return false;
    if (!removeExpiredCUPWithExpiredEvents(engine, *database, expired)) return false;
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(engine, event->name());
    return triggered.has_value();
  });
  if (!committed) return std::nullopt;
  // Dereferencing triggered is sound here: the block only returns true when it holds a value. The
  // before list is the timed-out events followed by the expired events, and the after list is the
  // triggered events.
  APMConditionalEvents events{.before = std::move(timedOut), .after = std::move(*triggered)};
  events.before.insert(events.before.end(), expired.begin(), expired.end());
  return events;
}

}  // namespace analytics
