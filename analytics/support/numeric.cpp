// Decimal-number checks and parsing, and the random 64-bit integer.
#include "analytics/support/numeric.h"

#include <cerrno>
#include <cstring>

#include "analytics/support/errors.h"
#include "analytics/support/log_sink.h"
#include "platform/base/guarded_slot.h"
#include "platform/security/random.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::text::Decimal;
using fd::text::Regex;

namespace {

// The compiled expression, or nullopt after a failed compilation (which the
// next call retries). Lives for the process.
std::optional<Regex> decimalRegex() {
  // The slot is a function-local static, so it is made once and lasts for the process. Each call
  // passes the stored optional to the lambda and returns what the lambda returns.
  static platform::GuardedSlot<std::optional<Regex>> slot;
  return slot.update([](std::optional<Regex>& compiled) -> std::optional<Regex> {
    if (!compiled) {
      auto regex = Regex::compile(kAPMDecimalNumberPattern, true);
      if (!regex) {
        APMSupportLog(kAPMLogErrorMonitored, 26000, "Unable to initialize decimal number regexp. Regex, error",
                      fd::Array{fd::Value(kAPMDecimalNumberPattern), APMErrorContext(regex.error())});
        // `compiled` stays empty, so each later call compiles again and logs 26000 again until
        // compilation succeeds.
        return std::nullopt;
      }
      compiled = *regex;
    }
    return compiled;
  });
}

}  // namespace

bool APMIsDecimalNumberString(std::string_view text) {
  auto regex = decimalRegex();
  // With no compiled expression, every text is rejected. Empty text is rejected without matching.
  if (!regex || text.empty()) return false;
  return regex->matches(text);
}

std::optional<Decimal> APMDecimalNumberFromString(std::string_view text) {
  if (!APMIsDecimalNumberString(text)) {
    APMSupportLog(kAPMLogErrorMonitored, 26001, "String value does not represent a numeric value. Value",
                  fd::Array{fd::Value(text)});
    return std::nullopt;
  }
  // The fixed en_US locale makes '.' the decimal separator whatever the device locale is.
  Decimal number = Decimal::parse(text, "en_US");
  if (number.is_nan()) {
    APMSupportLog(kAPMLogErrorMonitored, 26002, "Unable to create a NSDecimalNumber from string value. Value",
                  fd::Array{fd::Value(text)});
    return std::nullopt;
  }
  std::string written(text);
  // A bare leading point gets a 0 so the input can be compared with the parsed number's printed
  // form. For example, "-.5" becomes "-0.5", which contains "0.5".
  if (written.starts_with("+.") || written.starts_with("-.") || written.starts_with(".")) {
    written.replace(written.find('.'), 1, "0.");
  }
  // The sign is dropped because the input keeps its own. The printed digits must appear somewhere
  // in the padded input; otherwise the value is rejected as having lost precision.
  const std::string digits = (number.is_negative() ? number.abs() : number).text();
  if (written.find(digits) == std::string::npos) {
    APMSupportLog(kAPMLogErrorMonitored, 26003,
                  "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
                  fd::Array{fd::Value(text)});
    return std::nullopt;
  }
  return number;
}

std::int64_t APMNumericUtil::randomInt64() {
  std::uint8_t bytes[8];
  if (platform::security::random_bytes(bytes) != platform::security::status::ok) {
    APMSupportLog(kAPMLogWarningMonitored, 26004, "Unable to generate random integer",
                  fd::Array{fd::Value(std::strerror(errno))});
    // 0 is also a possible random result, so callers cannot tell a failure from the return value
    // alone.
    return 0;
  }
  std::int64_t value;
  // The eight bytes are copied in the machine's byte order, so any int64 value, negatives
  // included, can result.
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace analytics
