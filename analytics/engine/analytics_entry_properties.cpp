// APMAnalytics's user properties: the public setters and user ID, internal
// properties with their origin, and the queries of the stored properties and
// of the per-origin limit.
#include <string>

#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/analytics_entry_internal.h"
#include "analytics/engine/measurement.h"
#include "analytics/model/event_parameters.h"
#include "analytics/model/validator.h"
#include "analytics/model/value.h"

namespace analytics {

namespace fd = platform::foundation;
namespace dispatch = platform::dispatch;
using namespace entry_internal;

// ---- user properties ----------------------------------------------------------------

void APMAnalytics::setUserPropertyString(const Value& value, const std::string& name) {
  // A null value removes the public user property; the name is checked inside
  // removeUserAttributeForName.
  if (value.is_null()) {
    removeUserAttributeForName(name);
    return;
  }
  std::int64_t failure = 0;
  // The name is checked before the value's type. A reserved name reports a different error code
  // from other invalid names, with no value attached.
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(Value(name), &failure)) {
    APMLogInternalErrorEventWithValue(failure == kAPMValidatorReserved ? 15 : 6, Value(name), 24, Value());
    return;
  }
  // A non-string value is only logged; nothing is stored.
  if (!value.is_string()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogError, 25003, "User property must be NSString. Value", value);
    return;
  }
  const auto typed = APMValue::initWithString(value);
  failure = 0;
  // A value that is too long is reported with its text. Any other validation failure drops the
  // call silently.
  if (!APMDataTypeValidator::isValidPublicUserAttributeValue(APMValueObject(typed), &failure)) {
    if (failure == kAPMValidatorTooLong) {
      APMLogInternalErrorEventWithValue(kAPMErrorUserPropertyValueTooLong, Value(name), 24, value);
    }
    return;
  }
  // Public string properties are stored with the "app" origin.
  sharedInstance()->setInternalUserProperty(APMValueObject(typed), name, "app");
}

void APMAnalytics::setUserID(const Value& userID) {
  // A null user ID removes the internal "_id" attribute directly, without public-name validation.
  if (userID.is_null()) {
    removeInternalUserAttributeForName("_id");
    return;
  }
  if (!userID.is_string()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogError, 25004, "User ID must be NSString. User ID", userID);
    return;
  }
  sharedInstance()->setInternalUserProperty(userID, "_id", "app");
}

void APMAnalytics::removeUserAttributeForName(const std::string& name) {
  // An invalid public name is ignored silently; no error event is logged.
  if (APMDataTypeValidator::isValidPublicUserAttributeName(Value(name), nullptr)) {
    removeInternalUserAttributeForName(name);
  }
}

// There is no null-removal path here. After the name passes, a non-number value is ignored
// silently, and the property takes the "auto" origin, unlike the string setter.
void APMAnalytics::setUserAttributeNumber(const Value& number, const std::string& name) {
  std::int64_t failure = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(Value(name), &failure)) {
    APMLogInternalErrorEventWithValue(failure == kAPMValidatorReserved ? 15 : 6, Value(name), 24, Value());
    return;
  }
  if (!number.is_number()) return;
  // A real number is stored as a double and any other number as an int64. For example, 3.5 stays
  // 3.5 and 7 becomes int64 7.
  const auto typed = number.is_real() ? APMValue::initWithDouble(number.as_double().value_or(0))
                                      : APMValue::initWithInt64(number.as_int().value_or(0));
  sharedInstance()->setInternalUserProperty(APMValueObject(typed), name, "auto");
}

void APMAnalytics::setInternalUserProperty(const Value& value, const std::string& name) {
  sharedInstance()->setInternalUserProperty(value, name, "auto");
}

void APMAnalytics::setInternalUserProperty(const Value& value, const std::string& name, const std::string& origin) {
  // Checks run in order: internal name, origin, null value meaning removal, conversion, then value
  // validity.
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(Value(name), nullptr)) {
    APMLogInternalErrorEventWithValue(6, Value(name), 24, Value());
    return;
  }
  // The origin must be non-empty and at most 32 code points long, counted in code points rather
  // than bytes.
  if (origin.empty() || APMCodePointLength(origin) > 32) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25005, "Unable to set user property. Origin is invalid. Origin, name", Value(origin),
                           Value(name));
    return;
  }
  if (value.is_null()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  const auto typed = APMValue::valueFromObject(value);
  // A value that valueFromObject cannot convert is dropped without any log.
  if (!typed) return;
  std::int64_t failure = 0;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(APMValueObject(typed), name, &failure)) {
    if (failure == kAPMValidatorTooLong) {
      Value text;
      // The too-long report carries strings as they are and numbers by their description; any
      // other type gets a null Value.
      if (typed->isString()) {
        text = Value(typed->stringValue().value_or(""));
      } else if (typed->value().is_number()) {
        text = Value(typed->description());
      }
      APMLogInternalErrorEventWithValue(kAPMErrorUserPropertyValueTooLong, Value(name), 24, text);
    }
    return;
  }
  // The attribute's timestamp is taken at call time, not when the queued operation runs.
  auto attribute = APMUserAttribute::initWithOrigin(origin, name, typed, now());
  if (!attribute) return;
  // Applied on the operation queue. If no engine exists when the operation runs, the change is
  // dropped.
  queueOperationWithBlock([attribute] {
    if (auto engine = APMMeasurement::sharedInstance()) engine->setUserAttribute(attribute);
  });
}

void APMAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  // Removal still needs an attribute object, so one is built from the name with an empty origin
  // and a double 0 value.
  auto attribute = APMUserAttribute::initWithOrigin("", name, APMValue::initWithDouble(0), now());
  if (!attribute) return;
  queueOperationWithBlock([attribute] {
    if (auto engine = APMMeasurement::sharedInstance()) engine->removeUserAttribute(attribute);
  });
}

void APMAnalytics::userPropertiesIncludingInternal(bool includeInternal, std::optional<dispatch::Queue> queue,
                                                   UserPropertiesCallback callback) {
  // All checks run inside the queued operation, so a null callback or queue is only reported once
  // the operation queue runs.
  queueOperationWithBlock([includeInternal, queue, callback] {
    if (!callback) {
      analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25007, "Cannot query for Analytics user properties. Queue cannot be nil");
      // Without a queue, the callback still receives an empty dict, on the main queue.
      dispatch::Queue::main().async([callback] { callback(Dict()); });
      return;
    }
    const auto engine = APMMeasurement::sharedInstance();
    // Disabled analytics or a missing engine answers with an empty dict on the requested queue.
    if (!state().analyticsEnabled || !engine) {
      analyticsEntryMonitor().logWithLevel(kAPMLogWarningMonitored, 25008, "Cannot query for public user properties when Analytics is disabled");
      queue->async([callback] { callback(Dict()); });
      return;
    }
    const dispatch::Queue target = *queue;
    // The engine's answer is dispatched again onto the requested queue before the callback runs.
    engine->userPropertiesIncludingInternal(includeInternal, [target, callback](Dict properties) {
      target.async([callback, properties] { callback(properties); });
    });
  });
}

void APMAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::optional<dispatch::Queue> queue,
                                              MaxUserPropertiesCallback callback) {
  // Unlike userPropertiesIncludingInternal, checks here run before queuing, and a failed check
  // never calls the callback.
  if (origin.empty()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25009, "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin",
                           Value(origin));
    return;
  }
  if (!callback) {
    analyticsEntryMonitor().logWithLevel(kAPMLogErrorMonitored, 25011,
                           "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. "
                           "Origin",
                           Value(origin));
    return;
  }
  const dispatch::Queue target = *queue;
  queueOperationWithBlock([origin, target, callback] {
    // If no engine exists when the operation runs, the callback is never called.
    if (auto engine = APMMeasurement::sharedInstance()) {
      engine->maxUserPropertiesForOrigin(origin, [target, callback](std::int64_t count) {
        target.async([callback, count] { callback(count); });
      });
    }
  });
}

}  // namespace analytics
