// Saved kit settings bytes → the settings model's parse and its accessors,
// and the crash reporter's settings over the same dictionary.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crash/reports/settings.h"
#include "kits/host/settings_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // parseSettings returns a variant; get_if gives a null pointer whenever the result is not a
  // Dict.
  auto parsed = kits::FABSettings::parseSettings(std::span<const std::uint8_t>(data, size));
  // The FABSettings accessors below are given this pointer even when it is null, so a failed parse
  // also exercises their null path.
  const platform::foundation::Dict* settings = std::get_if<platform::foundation::Dict>(&parsed);
  (void)kits::FABSettings::appSettingsOf(settings);
  (void)(kits::FABSettings::appStatusOf(settings) == "new");
  (void)kits::FABSettings::appUpdateRequiredOf(settings);
  // CLSSettings needs a real dictionary, so it is built only after a successful parse; each
  // accessor's result is thrown away, so only crashes are caught.
  if (settings) {
    const crash::CLSSettings crashSettings(*settings);
    (void)crashSettings.crashReportingEnabled();
    (void)crashSettings.errorReportingEnabled();
    (void)crashSettings.customExceptionsEnabled();
    (void)crashSettings.userPromptEnabled();
    (void)crashSettings.davidizeDivavozovidEnabled();
    (void)crashSettings.logBufferSize();
    (void)crashSettings.errorLogBufferSize();
    (void)crashSettings.maxCustomExceptions();
    (void)crashSettings.maxCustomKeys();
    (void)crashSettings.betaSuspendDuration();
    (void)crashSettings.interactivePromptTitle();
    (void)crashSettings.interactivePromptMessage();
    (void)crashSettings.interactivePromptCancelTitle();
    (void)crashSettings.interactivePromptSendTitle();
    (void)crashSettings.interactivePromptAlwaysSendTitle();
  }
  // libFuzzer expects 0 for every input it runs.
  return 0;
}
