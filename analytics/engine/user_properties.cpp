// The measurement engine's user properties: set, remove and query on the
// worker queue with the caps of 25, and the first-open time they hold.
#include <algorithm>
#include <limits>

#include "analytics/audiences/audience.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/measurement.h"
#include "analytics/model/event_parameters.h"
#include "analytics/model/name_tables.h"
#include "analytics/store/database.h"
#include "platform/dispatch/queue.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

// Log context for a property name, in its public form.
Value nameContext(const std::string& name) { return Value(APMPublicUserPropertyNameDescription(Value(name))); }
// An empty Value when the attribute holds no value.
Value valueContext(const APMUserAttribute& attribute) {
  return attribute.value() ? attribute.value()->value() : Value();
}
Value userPropertyErrorContext(const std::optional<fd::Error>& error) { return error ? APMErrorContext(*error) : Value(); }

// Callbacks run on the background global queue, never on the worker itself.
void deliver(std::function<void()> block) {
  // Delivers callbacks on the background global queue, never on the worker.
  platform::dispatch::Queue::global(platform::dispatch::Qos::background).async(std::move(block));
}

}  // namespace

// A null attribute is rejected on the caller's thread. The block holds a strong engine until it
// runs, so the engine must be owned by a shared_ptr.
void APMMeasurement::setUserAttribute(const APMUserAttributeRef& attribute) {
  if (!attribute) {
    monitor().logWithLevel(kAPMLogWarningMonitored, 23079, "Attempted to set nil user property");
    return;
  }
  auto self = shared_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2693",
                                           [self, attribute] { self->setUserAttributeOnWorkerQueue(attribute); });
}

void APMMeasurement::removeUserAttribute(const APMUserAttributeRef& attribute) {
  if (!attribute) {
    monitor().logWithLevel(kAPMLogWarningMonitored, 23074, "Attempted to remove nil user property");
    return;
  }
  auto self = shared_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2649",
                                           [self, attribute] { self->removeUserAttributeOnWorkerQueue(attribute); });
}

// The callback is delivered even on failure. With no database it gets a null attribute; on an
// error it gets whatever the lookup returned.
void APMMeasurement::userAttributeWithName(const std::string& name, UserAttributeCallback callback) {
  if (!callback) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23088, "userAttributeWithName callback is nil");
    return;
  }
  auto self = shared_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2821", [self, name, callback] {
    std::optional<fd::Error> error;
    APMUserAttributeRef attribute;
    if (self->database_) attribute = self->database_->userAttributeWithName(name, &error);
    // Both a missing database and a lookup error log the same message.
    if (!self->database_ || error) {
      monitor().logWithLevel(kAPMLogErrorMonitored, 23089, "Unable to get user attribute by name. Name", nameContext(name));
    }
    deliver([callback, attribute] { callback(attribute); });
  });
}

// A failed query still delivers an empty dictionary.
void APMMeasurement::userPropertiesIncludingInternal(bool includeInternal, UserPropertiesCallback callback) {
  if (!callback) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  auto self = shared_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2871", [self, includeInternal, callback] {
    std::optional<fd::Error> error;
    std::optional<std::vector<APMUserAttributeRef>> attributes;
    if (self->database_) attributes = self->database_->userAttributesIncludingInternal(includeInternal, &error);
    fd::Dict properties;
    if (!attributes) {
      monitor().logWithLevel(kAPMLogErrorMonitored, 23091, "Unable to retrieve user properties. Error", userPropertyErrorContext(error));
    } else {
      for (const auto& attribute : *attributes) {
        // Entries with no name or no value are skipped with a log, and the rest are still
        // delivered.
        if (!attribute || attribute->name().empty() || !attribute->value()) {
          monitor().logWithLevel(kAPMLogErrorMonitored, 23092, "Cannot add invalid public user property name or value.");
          continue;
        }
        const APMValue& value = *attribute->value();
        // Only string, double and int64 values are copied; other kinds, and strings with no text,
        // are left out silently.
        if (value.isString()) {
          if (const auto text = value.stringValue()) properties.set(attribute->name(), Value(*text));
        } else if (value.isDouble()) {
          properties.set(attribute->name(), Value(value.doubleValue()));
        } else if (value.isInt64()) {
          properties.set(attribute->name(), Value(static_cast<long long>(value.int64Value())));
        }
      }
    }
    deliver([callback, properties] { callback(properties); });
  });
}

// Answers the fixed cap without touching the database. The origin is only checked for being
// non-empty.
void APMMeasurement::maxUserPropertiesForOrigin(const std::string& origin, MaxUserPropertiesCallback callback) {
  if (origin.empty()) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23094, "MaxUserProperties callback cannot be nil. Origin", Value(origin));
    return;
  }
  deliver([callback] { callback(kMaxUserProperties); });
}

// Worker only. The write goes inside a database transaction, which is handed the helper's bool
// result.
void APMMeasurement::setUserAttributeOnWorkerQueue(const APMUserAttributeRef& attribute) {
  scheduler_->checkOnWorkerQueue("setUserAttributeOnWorkerQueue:");
  if (!attribute) return;
  if (!enabled_) {
    monitor().logWithLevel(kAPMLogDebug, 23081, "Analytics is disabled. User property not set");
    return;
  }
  if (!database_) return;
  database_->performTransaction([&] { return setUserPropertyInDatabaseOnWorkerQueue(attribute); });
}

// The cap applies only to names not yet stored. Public properties count together; the others count
// per origin. Example: with 25 public names stored, a new public name is refused, but an existing
// one can still be updated.
bool APMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttributeRef& attribute) {
  scheduler_->checkOnWorkerQueue("setUserPropertyInDatabaseOnWorkerQueue:");
  if (!attribute || !database_) return false;
  const std::string& name = attribute->name();
  monitor().logWithLevel(kAPMLogDebug, 23080, "Setting user property. Name, value", nameContext(name), valueContext(*attribute));
  std::optional<fd::Error> error;
  const auto stored = database_->containsUserAttributeWithName(name, &error);
  // A failed existence query aborts. An empty answer with no error falls through and is treated as
  // not stored.
  if (!stored && error) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23082, "Unable to query existence of user property. Name, error", nameContext(name),
                           userPropertyErrorContext(error));
    return false;
  }
  if (!stored || !*stored) {
    // Cleared so the count's error isn't confused with the earlier query's.
    error.reset();
    const auto count = attribute->isPublic() ? database_->publicUserAttributeCount(&error)
                                             : database_->userAttributeCountForOrigin(attribute->origin(), &error);
    if (!count && error) {
      monitor().logWithLevel(kAPMLogErrorMonitored, 23083, "Unable to query user property count. Origin, error",
                             Value(attribute->origin()), userPropertyErrorContext(error));
      return false;
    }
    // An empty count with no error is also refused, as if at the cap.
    if (!count || *count >= kMaxUserProperties) {
      monitor().logWithLevel(kAPMLogWarningMonitored, 23084,
                             "Unable to set user property. Reached limit on set user properties for origin. Origin, "
                             "name, value",
                             Value(attribute->origin()), nameContext(name), valueContext(*attribute));
      // Also records an internal error event carrying the property name.
      APMLogInternalErrorEventWithValue(9, Value(name), 24, Value());
      return false;
    }
  }
  error.reset();
  if (!database_->updateUserAttribute(attribute.get(), &error)) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23085, "Unable to set user property. Name, value, error", nameContext(name),
                           valueContext(*attribute), userPropertyErrorContext(error));
    return false;
  }
  // Reached only after the value is stored. A missing audience or a failed filter evaluation
  // returns false with the property already written.
  if (!audience_ || !audience_->evaluateFiltersForUserProperty(attribute.get())) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23086, "Unable to evaluate user property. Name, value", nameContext(name),
                           valueContext(*attribute));
    return false;
  }
  monitor().logWithLevel(kAPMLogDebug, 23087, "User property set. Name, value", nameContext(name), valueContext(*attribute));
  return true;
}

// Worker only. The removal is logged before the enabled check, so a disabled engine logs both the
// attempt and the refusal.
void APMMeasurement::removeUserAttributeOnWorkerQueue(const APMUserAttributeRef& attribute) {
  scheduler_->checkOnWorkerQueue("removeUserAttributeOnWorkerQueue:");
  if (!attribute) return;
  const std::string& name = attribute->name();
  monitor().logWithLevel(kAPMLogDebug, 23075, "Removing user property. Name", nameContext(name));
  if (!enabled_) {
    monitor().logWithLevel(kAPMLogDebug, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  if (!database_) return;
  std::optional<fd::Error> error;
  if (database_->deleteUserAttributeWithName(name, &error)) {
    monitor().logWithLevel(kAPMLogDebug, 23078, "User property removed. Name", nameContext(name));
  } else {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23077, "Unable to remove user property. Name, error", nameContext(name),
                           userPropertyErrorContext(error));
  }
}

// Returns 0 with no database, on a failed query or with no properties. Otherwise returns the
// last-set time of the attribute named "_fot" as soon as it is found. Failing that, returns the
// earliest last-set time among the non-null attributes.
double APMMeasurement::firstOpenTimestamp() {
  if (!database_) return 0;
  std::optional<fd::Error> error;
  const auto attributes = database_->userAttributesIncludingInternal(true, &error);
  if (!attributes) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23123, "Unable to query current user properties. Error",
                           error ? APMErrorContext(*error) : Value());
    return 0;
  }
  if (attributes->empty()) {
    monitor().logWithLevel(kAPMLogErrorMonitored, 23124, "Unable to extract first open timestamp. Empty user properties");
    return 0;
  }
  double earliest = std::numeric_limits<double>::max();
  for (const auto& attribute : *attributes) {
    if (!attribute) continue;
    if (attribute->name() == "_fot") return attribute->lastSetTimestamp();
    earliest = std::min(earliest, attribute->lastSetTimestamp());
  }
  return earliest;
}

}  // namespace analytics
