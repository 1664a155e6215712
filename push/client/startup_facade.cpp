// The facade's log sink and privacy-consent gate.

#include <atomic>
#include <string>

#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "push/client/log.h"
#include "push/client/startup_facade.h"
#include "push/client/stored_keys.h"

namespace push {

namespace {
// Set by setRequiresUserPrivacyConsent. Consent is required when either this flag or the
// Info.plist value is true.
std::atomic<bool> g_consentRequiredByApp{false};
}  // namespace

void RerAvirorStartup::reraviror_Log(std::uint32_t logLevel, std::string_view message) {
  writeLogLine(logLevel, message);
}

void RerAvirorStartup::setLogLevel(std::uint32_t logLevel, std::uint32_t visualLevel) {
  setLogThresholds(logLevel, visualLevel);
}

// When consent is required and no answer is stored yet, 0 is stored, so the key exists from then
// on. The result stays true until consentGranted(true) stores YES.
bool RerAvirorStartup::requiresUserPrivacyConsent() {
  const auto& plistValue = platform::os::Bundle::main().object_for_info_key("RerAviror_require_privacy_consent");
  const bool required = plistValue.as_bool().value_or(false) || g_consentRequiredByApp.load();
  if (!required) return false;
  auto& defaults = platform::os::UserDefaults::standard();
  if (!defaults.object(kConsentGrantedKey)) {
    defaults.set(kConsentGrantedKey, std::optional<platform::foundation::Value>(std::in_place, 0));
    defaults.synchronize();
  }
  return !defaults.boolean(kConsentGrantedKey);
}

void RerAvirorStartup::setRequiresUserPrivacyConsent(bool required) { g_consentRequiredByApp = required; }

// True means the caller must stop. A warning is logged only when a method name is given, and
// nothing is logged when consent is not required.
bool RerAvirorStartup::shouldLogMissingPrivacyConsentErrorWithMethodName(std::optional<std::string_view> methodName) {
  if (!requiresUserPrivacyConsent()) return false;
  if (methodName) {
    writeLogLine(kLogWarn, "Your application has called " + std::string(*methodName) +
                               " before the user granted privacy permission. Please call `consentGranted(bool)` in "
                               "order to provide user privacy consent");
  }
  return true;
}

}  // namespace push
