// The user property, event counters and stored raw event.
#include "analytics/model/records.h"

#include <limits>

#include "analytics/model/measurement_fields.h"
#include "analytics/model/validator.h"
#include "analytics/monitor/monitor.h"

namespace analytics {

namespace fnd = platform::foundation;

namespace {

namespace mf = measurement_fields;

// Adds one; at the int32 maximum the count restarts at 0 with a warning.
void incrementWrapping(std::int32_t& count, std::int64_t code, std::string_view message) {
  // Builds three stored records: a user property, one event's counters, and a raw event with its
  // row ID. Each comes from a factory that checks its input and returns null on refusal, passing a
  // Token tag to make_shared. The user property can render itself as a wire message. The counters
  // grow through incrementWrapping, so at 2147483647 the next increment gives 0, not an overflow.
  if (count == std::numeric_limits<std::int32_t>::max()) {
    count = 0;
    APMMonitor::shared().logWithLevel(kAPMLogWarningMonitored, code, message);
  } else {
    ++count;
  }
}

}  // namespace

APMUserAttributeRef APMUserAttribute::initWithOrigin(std::string_view origin, std::string_view name,
                                                     const APMValueRef& value, double lastSetTimestamp) {
  // Uses the internal name check: up to 24 code points of letters, digits or underscores, so
  // "_"-prefixed names pass. The value must be an APMValue; a string needs 1 to 36 code points, or
  // up to 256 when the name is "_id". The validator logs refusals, this code does not.
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(fnd::Value(name), nullptr)) return nullptr;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(APMValueObject(value), name, nullptr)) return nullptr;
  return std::make_shared<APMUserAttribute>(Token{}, std::string(origin), std::string(name), value, lastSetTimestamp);
}

// Public means non-empty and not starting with an underscore: "plan" is public, while "_id" and ""
// are not.
bool APMUserAttribute::isPublic() const { return !name_.empty() && name_.front() != '_'; }

// Returns null if the message cannot be made. At most one value field is set, tried in the order
// double, int64, string; a null value leaves all three unset, but name and timestamp are still
// written.
std::shared_ptr<wire::RIDUZUserAttribute> APMUserAttribute::protoUserAttribute() const {
  auto message = wire::RIDUZUserAttribute::make();
  if (!message) return nullptr;
  wire::NANOSetString(message.get(), mf::kAttributeName, name_);
  if (value_ && value_->isDouble()) {
    wire::NANOSetDouble(message.get(), mf::kAttributeDouble, value_->doubleValue());
  } else if (value_ && value_->isInt64()) {
    wire::NANOSetInt64(message.get(), mf::kAttributeInt64, value_->int64Value());
  } else if (const auto text = value_ ? value_->stringValue() : std::nullopt) {
    wire::NANOSetString(message.get(), mf::kAttributeString, *text);
  }
  // The stored timestamp is in seconds; the wire field takes milliseconds.
  wire::NANOSetInt64(message.get(), mf::kAttributeSetTimestamp, APMMillisecondsFromSeconds(lastSetTimestamp_));
  return message;
}

std::shared_ptr<APMEventAggregates> APMEventAggregates::initWithName(std::string_view name, std::int32_t lifetimeCount,
                                                                     std::int32_t currentBundleCount,
                                                                     double lastFireTimestamp) {
  // Internal event-name check (up to 40 code points, underscores allowed anywhere); negative
  // counts are refused afterwards with warning 17000, and zero is allowed.
  if (!APMDataTypeValidator::isValidInternalEventName(fnd::Value(name), nullptr)) return nullptr;
  if (lifetimeCount < 0 || currentBundleCount < 0) {
    APMMonitor::shared().logWithLevel(kAPMLogWarningMonitored, 17000,
                                           "Failed to create event aggregates object. Received negative count.");
    return nullptr;
  }
  return std::make_shared<APMEventAggregates>(Token{}, std::string(name), lifetimeCount, currentBundleCount,
                                              lastFireTimestamp);
}

void APMEventAggregates::incrementLifetimeCount() {
  incrementWrapping(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void APMEventAggregates::incrementCurrentBundleCount() {
  incrementWrapping(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

std::shared_ptr<APMRawEventData> APMRawEventData::initWithRawEvent(const APMEventRef& rawEvent, std::int64_t rowID,
                                                                   std::int64_t metadataFingerprint) {
  if (!rawEvent) {
    APMMonitor::shared().logWithLevel(kAPMLogWarningMonitored, 28000, "Failed to create raw event data. Received invalid raw event.");
    return nullptr;
  }
  // Row ID 0 is accepted, only negative IDs are refused, and the fingerprint is not checked.
  if (rowID < 0) {
    APMMonitor::shared().logWithLevel(kAPMLogWarningMonitored, 28001, "Failed to create raw event data. Received invalid row ID. Row ID",
                                           fnd::Value(static_cast<long long>(rowID)));
    return nullptr;
  }
  return std::make_shared<APMRawEventData>(Token{}, rawEvent, rowID, metadataFingerprint);
}

}  // namespace analytics
