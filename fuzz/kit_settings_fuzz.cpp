// Saved kit settings bytes → the settings model's parse and its accessors.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kits/host/settings_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = kits::FABSettings::parseSettings(std::span<const std::uint8_t>(data, size));
  const platform::foundation::Dict* settings = std::get_if<platform::foundation::Dict>(&parsed);
  (void)kits::FABSettings::appSettingsOf(settings);
  (void)(kits::FABSettings::appStatusOf(settings) == "new");
  (void)kits::FABSettings::appUpdateRequiredOf(settings);
  return 0;
}
