// The lifetime-value recorder: per-currency sums of purchase values as
// internal user properties, with the oldest currency evicted at the limit.
#include "analytics/purchases/lifetime_value.h"

#include <cmath>
#include <limits>
#include <string>

#include "analytics/config/remote_config.h"
#include "analytics/engine/measurement.h"
#include "analytics/model/event.h"
#include "analytics/model/records.h"
#include "analytics/model/value.h"
#include "analytics/store/database.h"
#include "analytics/support/errors.h"
#include "platform/dispatch/clock.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

// Example: currency "usd" is stored under the user property "_ltv_USD".
constexpr std::string_view kLtvPrefix = "_ltv_";

// Gives a null context when the database reported no error.
Value ltvErrorContext(const std::optional<fd::Error>& error) { return error ? APMErrorContext(*error) : Value(); }

std::string ltvUpperCased(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change; any other byte is kept as it is.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The value truncated toward zero, when it fits a signed 64-bit integer
// (2^63 is exact as a double; everything below it converts safely).
std::optional<std::int64_t> ltvTruncatedToInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;
  // NaN and infinities are rejected; -2^63 itself is accepted while 2^63 is not.
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<std::int64_t> APMMicrosRoundedFromDouble(double value) {
  // Example: 19.99 gives 19990000; values at or above about 9.22e12 overflow and give nullopt.
  return ltvTruncatedToInt64(std::round(value * 1000000.0));  // halves away from zero
}

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
  return event.name() == "_iap" || event.name() == "ecommerce_purchase";
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) {
  // Events other than the two purchase names are not recorded and count as success.
  if (!isPurchaseEvent(event)) return true;
  auto& monitor = APMMeasurement::monitor();
  const Value* currencyEntry = event.parameters().find("currency");
  const auto currency = currencyEntry ? APMValueFrom(*currencyEntry) : nullptr;
  const auto currencyText = currency ? currency->stringValue() : std::nullopt;
  // The currency must be a string of exactly three code points; a bad one is logged and the event
  // still counts as success.
  if (!currencyText || APMCodePointLength(*currencyText) != 3) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 22000, "Cannot record transaction with invalid currency code",
                         currency ? currency->value() : Value());
    return true;
  }
  const Value* valueEntry = event.parameters().find("value");
  const auto value = valueEntry ? APMValueFrom(*valueEntry) : nullptr;
  if (!value || !(value->isDouble() || value->isInt64())) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 22001, "Cannot record transaction with invalid transaction value");
    return true;
  }
  std::int64_t amount = 0;
  // ecommerce_purchase stores micros (2.5 becomes 2500000), while _iap stores whole units
  // truncated toward zero (2.5 becomes 2).
  if (event.name() == "ecommerce_purchase") {
    std::optional<std::int64_t> micros;
    if (value->isDouble()) {
      micros = APMMicrosRoundedFromDouble(value->doubleValue());
    } else if (std::int64_t product = 0; !__builtin_mul_overflow(value->int64Value(), std::int64_t{1000000}, &product)) {
      micros = product;
    }
    if (!micros) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 22002, "Cannot record transaction with value that is out of bounds", value->value());
      // Out-of-range values fail, unlike an invalid currency or value type.
      return false;
    }
    amount = *micros;
  } else if (event.name() == "_iap") {
    const auto whole = value->isInt64() ? std::optional<std::int64_t>(value->int64Value())
                                        : ltvTruncatedToInt64(value->doubleValue());
    if (!whole) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 22002, "Cannot record transaction with value that is out of bounds", value->value());
      return false;
    }
    amount = *whole;
  }

  const std::string name = std::string(kLtvPrefix) + ltvUpperCased(*currencyText);
  std::optional<fd::Error> error;
  const auto all = database.allLifetimeValueUserAttributes(&error);
  if (!all) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 22003, "Failed to query all Lifetime Value User properties. Error", ltvErrorContext(error));
    return false;
  }
  APMUserAttributeRef existing;
  for (const auto& attribute : *all) {
    // No break: with duplicate names the last match in the list is used.
    if (attribute->name() == name) existing = attribute;
  }
  std::int64_t total = amount;
  if (existing) {
    // A missing stored value counts as 0, and so does a non-int64 one through int64Value.
    const std::int64_t stored = existing->value() ? existing->value()->int64Value() : 0;
    if (__builtin_add_overflow(stored, amount, &total)) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 22002, "Cannot record transaction with value that is out of bounds", value->value());
      return false;
    }
  } else {
    // A negative configured limit is clamped to 0.
    const auto limit = static_cast<std::size_t>(std::max(0, APMMeasurement::remoteConfig()->maxTrackedCurrencies()));
    if (!all->empty() && all->size() >= limit) {
      // The last attribute the query returned is deleted to make room; only one is deleted even
      // when the list exceeds the limit by more.
      const std::string& oldest = all->back()->name();
      error.reset();
      if (!database.deleteUserAttributeWithName(oldest, &error)) {
        monitor.logWithLevel(kAPMLogErrorMonitored, 22004, "Unable to delete Lifetime Value User property. Name, error", Value(oldest),
                             ltvErrorContext(error));
        return false;
      }
    }
  }
  auto attribute = APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(total),
                                                    platform::dispatch::Clock::current().now_since_1970());
  error.reset();
  // A failed attribute creation and a failed update both log 22005; the error was reset, so after
  // a failed creation it is null.
  if (!attribute || !database.updateUserAttribute(attribute.get(), &error)) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 22005, "Unable to upsert Lifetime Value User Attribute in database. Name, error",
                         Value(name), ltvErrorContext(error));
    return false;
  }
  // The debug message carries the property name and the new running total.
  monitor.logWithLevel(kAPMLogDebug, 22006, "Lifetime value has been updated in database", Value(name), Value(total));
  return true;
}

}  // namespace analytics
