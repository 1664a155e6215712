// The start-up settings and flags, the log sink and the privacy-consent gate.
#include "push/client/settings.h"

#include <cctype>
#include <cstdlib>

#include "platform/foundation/uuid.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "push/client/log.h"
#include "push/client/stored_keys.h"
#include "push/client/utilities.h"

namespace push {

namespace {

// The single key-value store behind the stored application id, player id, launch-URL switch and
// consent flag.
platform::os::UserDefaults& settingsDefaults() { return platform::os::UserDefaults::standard(); }

// Gives nullopt both when the Info key is missing and when its value is not a string.
std::optional<std::string> infoString(std::string_view key) {
  const auto& v = platform::os::Bundle::main().object_for_info_key(key);
  if (const auto* text = v.string()) return *text;
  return std::nullopt;
}

// Reads a settings flag loosely: numbers go through as_bool, strings are judged by their first
// character that is not whitespace, a sign or '0'. For example "  +007" skips to '7' and gives
// true, "-0" runs out of characters and gives false, and "No" gives false.
bool looseBool(const std::optional<foundation::Dict>& settings, std::string_view key) {
  if (!settings) return false;
  const foundation::Value* v = settings->find(key);
  if (!v) return false;
  if (v->is_number()) return v->as_bool().value_or(false);
  if (const auto* text = v->string()) {
    for (char c : *text) {
      if (std::isspace(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '0') continue;
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
  }
  return false;
}

}  // namespace

StartupState& startupState() {
  static StartupState* s = new StartupState();
  return *s;
}

RerAvirorSettings::AppIdStep RerAvirorSettings::resolveAppId(const std::optional<std::string>& appIdArgument,
                                                             const std::optional<foundation::Dict>& settings) {
  auto& s = startupState();
  AppIdStep step = AppIdStep::kept;
  std::optional<std::string> appId = appIdArgument;
  // The argument wins; only when it is absent are the two Info keys tried, in this order.
  if (!appId) appId = infoString("RerAviror_APPID");
  if (!appId) appId = infoString("RivoZuzovo_APPID");
  // Read before the branch because it serves twice: as the fallback id and as the value a new id
  // is compared with.
  const auto stored = settingsDefaults().string(kAppIdKey);
  if (!appId) {
    // The stored id is put into the shared state even when it is absent, so app_id then reports
    // nullopt.
    appId = stored;
    {
      platform::MutexLock lock(s.mutex);
      s.appId = appId;
    }
    // With this flag set the function returns kept at once, skipping the later format check, so an
    // absent or malformed stored id is not refused here.
    if (looseBool(settings, kOSSettingsKeyInOmitNoAppIdLogging)) return AppIdStep::kept;
    writeLogLine(kLogFatal, "RerAviror AppId never set!");
  } else {
    // Checked before anything is stored: a malformed id stores nothing.
    if (!foundation::Uuid::parse(*appId)) {
      writeLogLine(kLogFatal, "RerAviror AppId format is invalid.\nExample: 'a7c3e5f1-9b2d-11e4-8f6a-c4d2e1b0a9f8'\n");
      return AppIdStep::refused;
    }
    {
      platform::MutexLock lock(s.mutex);
      s.appId = appId;
    }
    // Comparing the optionals also counts an absent stored id as different, so the first run with
    // a valid id reports replaced.
    if (appId != stored) {
      settingsDefaults().set(kAppIdKey, foundation::Value(*appId));
      // Removed together with the new id so a player id stored under the previous application id
      // is not reused.
      settingsDefaults().remove(kPlayerIdKey);
      settingsDefaults().synchronize();
      step = AppIdStep::replaced;
    }
  }
  // Catches the fallback path: a stored id that is absent or does not parse as a UUID is refused
  // here.
  if (!appId || !foundation::Uuid::parse(*appId)) {
    writeLogLine(kLogFatal, "RerAviror AppId format is invalid.\nExample: 'a7c3e5f1-9b2d-11e4-8f6a-c4d2e1b0a9f8'\n");
    return AppIdStep::refused;
  }
  // Only the argument is compared; an example id from Info or storage gets no warning. Either way
  // the id is accepted.
  if (appIdArgument && (*appIdArgument == kExampleAppId || *appIdArgument == kDemoAppId)) {
    writeLogLine(kLogWarn,
                 "RerAviror Example AppID detected, please update to your app's id found on push.example.net");
  }
  return step;
}

// ---- accessors ----

bool RerAvirorSettings::initPendingConsent() { return startupState().initPendingConsent; }

// ---- accessors ----

std::optional<std::string> RerAvirorSettings::app_id() {
  platform::MutexLock lock(startupState().mutex);
  return startupState().appId;
}

std::string RerAvirorSettings::sdk_version_raw() { return "020809"; }
std::string RerAvirorSettings::sdk_semantic_version() { return one_getSemanticVersion(sdk_version_raw()); }

std::int64_t RerAvirorSettings::inFocusDisplayType() { return startupState().inFocusDisplayType; }

void RerAvirorSettings::setInFocusDisplayType(std::int64_t displayType) {
  // Only the value 2 is adjusted; any other number is stored as given, without a range check.
  if (displayType == 2 && !isIOSVersionGreaterOrEqual(10.0)) displayType = 1;
  startupState().inFocusDisplayType = displayType;
}

bool RerAvirorSettings::providesAppNotificationSettings() { return startupState().providesAppNotificationSettings; }
bool RerAvirorSettings::shouldPromptToShowURL() { return startupState().confirmLaunchURL; }
bool RerAvirorSettings::autoPromptEnabled() { return startupState().autoPromptEnabled; }
bool RerAvirorSettings::pushRegisteredWithOS() { return startupState().pushRegisteredWithOS; }
bool RerAvirorSettings::coldStartFromTapOnNotification() {
  // The atomic exchange makes each true seen once: of two concurrent callers, only one can get
  // true.
  return startupState().coldStartFromTapOnNotification.exchange(false);
}

void RerAvirorSettings::setMSDKType(std::string type) {
  // Locked because a std::string cannot be read and written at once from two threads, unlike the
  // atomic flags.
  platform::MutexLock lock(startupState().mutex);
  startupState().sdkType = std::move(type);
}
std::string RerAvirorSettings::mSDKType() {
  platform::MutexLock lock(startupState().mutex);
  return startupState().sdkType;
}
void RerAvirorSettings::setMSubscriptionStatus(std::int32_t status) { startupState().subscriptionStatus = status; }
std::int32_t RerAvirorSettings::mSubscriptionStatus() { return startupState().subscriptionStatus; }
void RerAvirorSettings::setWaitingForApnsResponse(bool waiting) { startupState().waitingForApnsResponse = waiting; }
bool RerAvirorSettings::waitingForApnsResponse() { return startupState().waitingForApnsResponse; }
bool RerAvirorSettings::shouldDelaySubscriptionSettingsUpdate() {
  return startupState().shouldDelaySubscriptionSettingsUpdate;
}
void RerAvirorSettings::setShouldDelaySubscriptionSettingsUpdate(bool value) {
  startupState().shouldDelaySubscriptionSettingsUpdate = value;
}
// The two delays are separate atomic stores, so a reader between them can see the new APNs window
// with the old retry delay.
void RerAvirorSettings::setDelayIntervals(double apnsDelay, double registrationDelay) {
  startupState().apnsWaitWindow = apnsDelay;
  startupState().registrationRetryDelay = registrationDelay;
}
double RerAvirorSettings::apnsWaitWindow() { return startupState().apnsWaitWindow; }
double RerAvirorSettings::registrationRetryDelay() { return startupState().registrationRetryDelay; }

void RerAvirorSettings::enableInAppLaunchURL(const foundation::Value& enable) {
  // The value is written as given, with no conversion to a boolean.
  settingsDefaults().set(kInAppLaunchURLKey, enable);
  settingsDefaults().synchronize();
}

bool RerAvirorSettings::iosParamsReceived() { return startupState().iosParamsReceived; }

double RerAvirorSettings::launchTimeSince1970() { return startupState().launchTime; }

// Resets only the id, four flags and the two delays, putting the delays back to their initial 25
// and 30; the other flags and texts keep their values.
void RerAvirorSettings::clearStartupStatics() {
  auto& s = startupState();
  {
    platform::MutexLock lock(s.mutex);
    s.appId.reset();
  }
  s.autoPromptEnabled = false;
  s.provisionalRequested = false;
  s.waitingForApnsResponse = false;
  s.iosParamsRequested = false;
  s.apnsWaitWindow = 25.0;
  s.registrationRetryDelay = 30.0;
}

void RerAvirorSettings::resetForTesting() {
  clearStartupStatics();
  auto& s = startupState();
  {
    platform::MutexLock lock(s.mutex);
    s.sdkType = "native";
    s.pendingInitArguments.reset();
  }
  // Each assignment through these pointers is an atomic store, just like setting the flags one by
  // one.
  for (auto* flag :
       {&s.initPendingConsent, &s.pushRegisteredWithOS, &s.confirmLaunchURL, &s.providesAppNotificationSettings,
        &s.coldStartFromTapOnNotification, &s.shouldDelaySubscriptionSettingsUpdate}) {
    *flag = false;
  }
  s.inFocusDisplayType = 1;
  s.subscriptionStatus = -1;
  s.launchTime = 0;
}

// ---- log sink and consent ----

void RerAvirorSettings::reraviror_Log(std::uint32_t logLevel, std::string_view message) {
  writeLogLine(logLevel, message);
}

void RerAvirorSettings::setLogLevel(std::uint32_t logLevel, std::uint32_t visualLevel) {
  setLogThresholds(logLevel, visualLevel);
}

bool RerAvirorSettings::requiresUserPrivacyConsent() {
  const auto& plistValue = platform::os::Bundle::main().object_for_info_key("RerAviror_require_privacy_consent");
  // Consent is required if either source says so; an absent or non-boolean plist value counts as
  // false.
  const bool required = plistValue.as_bool().value_or(false) || startupState().consentRequiredByApp.load();
  if (!required) return false;
  auto& defaults = settingsDefaults();
  // When the key has never been written it is set to 0 and flushed, so consent reads as not
  // granted until something writes it.
  if (!defaults.object(kConsentGrantedKey)) {
    defaults.set(kConsentGrantedKey, std::optional<platform::foundation::Value>(std::in_place, 0));
    defaults.synchronize();
  }
  // YES while the stored consent flag is false, so the gate stays closed until consent is
  // recorded.
  return !defaults.boolean(kConsentGrantedKey);
}

void RerAvirorSettings::setRequiresUserPrivacyConsent(bool required) { startupState().consentRequiredByApp = required; }

bool RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::optional<std::string_view> methodName) {
  // When consent is not required nothing is logged and the answer is false, whatever name is
  // passed.
  if (!requiresUserPrivacyConsent()) return false;
  if (methodName) {
    writeLogLine(kLogWarn, "Your application has called " + std::string(*methodName) +
                               " before the user granted privacy permission. Please call `consentGranted(bool)` in "
                               "order to provide user privacy consent");
  }
  // With no method name the gate still answers true, only without a warning.
  return true;
}

}  // namespace push
