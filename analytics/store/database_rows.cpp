// Helpers shared by the table operations of APMDatabase.
#include "analytics/store/database_rows.h"

#include "analytics/monitor/monitor.h"
#include "wire/measurement/measurement.h"

namespace analytics {

namespace fd = platform::foundation;

// Converts analytics values and events to and from the forms stored in database rows, and builds
// rowid conditions with bound parameters, beside accessors for the shared monitor, the clock and a
// fixed key.
APMMonitor& APMDatabaseMonitor() { return APMMonitor::shared(); }

double APMDatabaseNow() { return fd::Date::now().since_1970; }

const fd::Value& APMAppMetadataKey() {
  // Built once on first call and returned by reference, so every caller gets the same object.
  static const fd::Value key("1");
  return key;
}

fd::Value APMStorableValue(const APMValue& value) {
  // A string value with no content is stored as empty text; any value neither string nor double is
  // stored as a 64-bit integer.
  if (value.isString()) return fd::Value(value.stringValue().value_or(""));
  if (value.isDouble()) return fd::Value(value.doubleValue());
  return fd::Value(static_cast<long long>(value.int64Value()));
}

APMEventRef APMEventFromBlob(const fd::Value& blob, APMErrorOut error) {
  const auto* data = blob.data();
  // Each stage fails with code 2 and its own message, returning nullptr.
  if (!APMCheckNotNil(data, error, 2, "Failed to convert data to an event. Data must be a NSData instance"))
    return nullptr;
  auto proto = wire::RIDUZEvent::initWithBuffer(*data);
  if (!APMCheckNotNil(proto, error, 2, "Failed to parse event from data")) return nullptr;
  auto event = APMEvent::initWithEventProto(proto.get());
  if (!APMCheckNotNil(event, error, 2, "Failed to initialize event from proto data")) return nullptr;
  return event;
}

std::optional<fd::Bytes> APMEventBlob(const APMEvent& event) {
  auto proto = event.protoEvent();
  // An event without a proto yields no blob.
  if (!proto) return std::nullopt;
  return proto->protoBuffer();
}

std::optional<std::string> APMRowIDCondition(const std::vector<std::int64_t>& rowIDs, fd::Array* parameters,
                                             APMErrorOut error) {
  // An empty list fails with code 1 and appends nothing; parameters must not be null.
  if (!APMCheckSuccess(!rowIDs.empty(), error, 1, "Received empty row IDs to process")) return std::nullopt;
  std::string placeholders;
  for (const auto id : rowIDs) {
    // IDs {7, 9} give "rowid IN (?,?)" and append 7 then 9 after any parameters already present.
    placeholders += placeholders.empty() ? "?" : ",?";
    parameters->emplace_back(static_cast<long long>(id));
  }
  return "rowid IN (" + placeholders + ")";
}

}  // namespace analytics
