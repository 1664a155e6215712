// The beta endpoint's reply bytes: JSON, then an update or none. An update
// always carries a URL; without one there is an error and its line.
#include <cstdint>
#include <span>

#include "crash/reports/beta_update.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = crash::CLSBetaUpdateFromData(std::span<const std::uint8_t>(data, size));
  if (parsed.update) {
    fuzz::check(!parsed.error && parsed.line.empty());
    fuzz::check(!parsed.update->url().absolute_string().empty());
    (void)crash::CLSBetaDescribe(parsed.update->version());
  } else {
    fuzz::check(parsed.error.has_value() && !parsed.line.empty());
  }
  return 0;
}
