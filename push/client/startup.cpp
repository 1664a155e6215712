// Facade start-up: the entry points, the application id, the settings table
// and the start-up parked until consent.
#include "push/client/startup.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/uuid.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "platform/runtime/object.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"
#include "push/client/log.h"
#include "push/client/startup_facade.h"
#include "push/client/stored_keys.h"
#include "push/client/utilities.h"
#include "push/delivery/delivery_facade.h"
#include "push/extras/extras_facade.h"
#include "push/presentation/presentation_facade.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/states.h"
#include "push/subscription/subscription_facade.h"

namespace push {

namespace {

platform::os::UserDefaults& startupDefaults() { return platform::os::UserDefaults::standard(); }

// Start-up state of the facade. Shared, so it sits here below its users:
// start-up writes it; subscription (token and registration) reads and writes
// the subscription status, the APNs wait flag, the two delays and the launch
// time; delivery reads the in-focus display type; presentation reads the
// launch-URL switches.
struct StartupState {
  // Guards the three non-atomic members: appId, sdkType and pendingInitArguments. Every read and
  // write of them in this file takes this lock first.
  std::mutex mutex;  // the texts and the parked arguments
  std::optional<std::string> appId;
  std::string sdkType = "native";
  std::shared_ptr<DelayedInitializationParameters> pendingInitArguments;
  std::atomic<bool> iosParamsRequested{false}, initPendingConsent{false}, pushRegisteredWithOS{false},
      autoPromptEnabled{false}, confirmLaunchURL{false}, providesAppNotificationSettings{false},
      provisionalRequested{false}, waitingForApnsResponse{false}, coldStartFromTapOnNotification{false};
  // Starts at 1, and setInFocusDisplayType and resetStartupForTesting set it back. A start-up
  // whose settings give no usable display value leaves whatever is stored here.
  std::atomic<std::int64_t> inFocusDisplayType{1};
  std::atomic<std::int32_t> subscriptionStatus{-1};
  // The starting values 25.0 and 30.0 are repeated in clearStartupStatics, so a change here must
  // be made there too.
  std::atomic<double> apnsWaitWindow{25.0}, registrationRetryDelay{30.0}, launchTime{0};
};

// Made on first use and never deleted, so the state stays reachable by any caller during process
// exit, whatever order statics are destroyed in.
StartupState& startupState() {
  static StartupState* s = new StartupState();
  return *s;
}

// A number's value (the four number-only keys); nullopt for anything else.
std::optional<foundation::Value> numberSetting(const std::optional<foundation::Dict>& settings, std::string_view key) {
  if (!settings) return std::nullopt;
  const foundation::Value* v = settings->find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return *v;
}

// Any value's integer view: numbers as they are, text by its leading digits.
std::optional<std::int64_t> looseInteger(const std::optional<foundation::Dict>& settings, std::string_view key) {
  if (!settings) return std::nullopt;
  const foundation::Value* v = settings->find(key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->as_int();
  if (const auto* text = v->string()) return std::strtoll(text->c_str(), nullptr, 10);
  // A value with no integer reading (null, a dictionary, an array) counts as absent.
  writeLogLine(kLogWarn, "RerAviror setting " + std::string(key) + " is not a number and is ignored");
  return std::nullopt;
}

// Reads text by its first character other than space, sign or zero. "  +0012" skips to '1' and is
// true, "Yes" is true, "no" is false, and "000" or an empty text is false.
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

std::optional<std::string> infoString(std::string_view key) {
  const auto& v = platform::os::Bundle::main().object_for_info_key(key);
  if (const auto* text = v.string()) return *text;
  return std::nullopt;
}

}  // namespace

// ---- entry points ----

void RerAvirorStartup::initWithLaunchOptions(std::optional<foundation::Dict> launchOptions,
                                             std::optional<std::string> appId) {
  // Defaults used when no settings are given: auto prompt, in-app alerts and in-app launch URL on,
  // and prompt before opening a push URL off.
  initWithLaunchOptions(std::move(launchOptions), std::move(appId), nullptr, nullptr,
                        foundation::Dict{{std::string(kOSSettingsKeyAutoPrompt), true},
                                         {std::string(kOSSettingsKeyInAppAlerts), true},
                                         {std::string(kOSSettingsKeyInAppLaunchURL), true},
                                         {std::string(kOSSSettingsKeyPromptBeforeOpeningPushURL), false}});
}

void RerAvirorStartup::initWithLaunchOptions(std::optional<foundation::Dict> launchOptions,
                                             std::optional<std::string> appId,
                                             OSHandleNotificationActionBlock actionBlock) {
  initWithLaunchOptions(std::move(launchOptions), std::move(appId), nullptr, std::move(actionBlock),
                        foundation::Dict{{std::string(kOSSettingsKeyAutoPrompt), true},
                                         {std::string(kOSSettingsKeyInAppAlerts), true},
                                         {std::string(kOSSettingsKeyInAppLaunchURL), true},
                                         {std::string(kOSSSettingsKeyPromptBeforeOpeningPushURL), false}});
}

void RerAvirorStartup::initWithLaunchOptions(std::optional<foundation::Dict> launchOptions,
                                             std::optional<std::string> appId,
                                             OSHandleNotificationActionBlock actionBlock,
                                             std::optional<foundation::Dict> settings) {
  initWithLaunchOptions(std::move(launchOptions), std::move(appId), nullptr, std::move(actionBlock),
                        std::move(settings));
}

// The one overload that does the work; the others forward here. Settings are read in a fixed
// order, and registration with the OS comes before the in-focus display type and user
// registration.
void RerAvirorStartup::initWithLaunchOptions(std::optional<foundation::Dict> launchOptions,
                                             std::optional<std::string> appId,
                                             OSHandleNotificationReceivedBlock receivedBlock,
                                             OSHandleNotificationActionBlock actionBlock,
                                             std::optional<foundation::Dict> settings) {
  auto& s = startupState();
  writeLogLine(kLogVerbose, "Called init with app ID: " + appId.value_or("(null)"));
  // Recorded before the consent check, so a parked start-up also stamps the time, and the re-run
  // from consentGranted stamps it again.
  s.launchTime = platform::dispatch::Clock::current().now_since_1970();

  // Parameters are fetched at most once until clearStartupStatics clears the flag. The fetch
  // happens only for an id passed as the argument, not one from Info.plist or storage, and it also
  // runs while consent is still pending.
  if (!s.iosParamsRequested && appId) {
    s.iosParamsRequested = true;
    downloadIOSParamsWithAppId(*appId);
  }

  // While consent is missing, every argument is moved into the parked set and start-up stops. A
  // second call before consent replaces the earlier parked set.
  if (requiresUserPrivacyConsent()) {
    {
      std::lock_guard lock(s.mutex);
      s.pendingInitArguments = std::make_shared<DelayedInitializationParameters>(DelayedInitializationParameters{
          std::move(launchOptions), std::move(appId), std::move(receivedBlock), std::move(actionBlock),
          std::move(settings)});
    }
    s.initPendingConsent = true;
    writeLogLine(kLogVerbose,
                 "Delayed initialization of the RerAviror SDK until the user provides privacy consent using the "
                 "consentGranted() method");
    return;
  }

  // A false answer from initAppId ends start-up here, before any blocks, registration or settings
  // are applied.
  if (!initAppId(appId, settings)) return;

  // Location is fetched only when an id was passed in and location sharing is on.
  if (appId && RerAvirorSubscription::locationShared()) RerAvirorExtras::getLocation(false);

  checkIfApplicationImplementsDeprecatedMethods();
  RerAvirorDelivery::notificationBlocks(std::move(receivedBlock), std::move(actionBlock));

  // From 8.0 the OS permission state decides. Below it, a stored push token or the stored
  // registered-with-Apple flag counts as registered.
  if (isIOSVersionGreaterOrEqual(8.0)) {
    s.pushRegisteredWithOS = RerAvirorSubscription::currentPermissionState()->accepted();
  } else {
    s.pushRegisteredWithOS = RerAvirorSubscription::currentSubscriptionState()->pushToken().has_value() ||
                             startupDefaults().boolean(kRegisteredWithAppleKey);
  }

  // Settings, in this order.
  if (auto v = numberSetting(settings, kOSSettingsKeyInAppLaunchURL)) {
    // A numeric setting is always stored. Without one, true is stored only if nothing is stored
    // yet, so an earlier stored choice survives later launches.
    enableInAppLaunchURL(*v);
  } else if (!startupDefaults().object(kInAppLaunchURLKey)) {
    enableInAppLaunchURL(foundation::Value(true));
  }
  if (auto v = numberSetting(settings, kOSSSettingsKeyPromptBeforeOpeningPushURL)) {
    // The setting is written to the defaults, so a later start-up without the key still reads the
    // same choice from storage at the else branch.
    s.confirmLaunchURL = v->as_bool().value_or(false);
    startupDefaults().set("PROMPT_BEFORE_OPENING_PUSH_URL", foundation::Value(s.confirmLaunchURL.load()));
    startupDefaults().synchronize();
  } else {
    auto stored = startupDefaults().object("PROMPT_BEFORE_OPENING_PUSH_URL");
    s.confirmLaunchURL = stored && stored->as_bool().value_or(false);
  }
  // Auto prompt is on unless a numeric setting turns it off; a non-numeric value leaves it on.
  s.autoPromptEnabled = true;
  if (auto v = numberSetting(settings, kOSSettingsKeyAutoPrompt)) s.autoPromptEnabled = v->as_bool().value_or(false);
  // Taken only on 12.0 or later. Below that the flag keeps its earlier value, which is false
  // unless a previous start-up set it.
  if (auto v = numberSetting(settings, kOSSettingsKeyProvidesAppNotificationSettings);
      v && isIOSVersionGreaterOrEqual(12.0)) {
    s.providesAppNotificationSettings = v->as_bool().value_or(false);
  }

  // A full registration prompts or refreshes when auto prompt is on or the OS already accepted.
  // Otherwise only the token is requested, after a possible provisional request.
  if (s.autoPromptEnabled || s.pushRegisteredWithOS) {
    RerAvirorSubscription::registerForPushNotifications();
  } else {
    checkProvisionalAuthorizationStatus();
    RerAvirorSubscription::registerForAPNsToken();
  }

  const auto option = looseInteger(settings, kOSSettingsKeyInFocusDisplayOption);
  const auto alerts = looseInteger(settings, kOSSettingsKeyInAppAlerts);
  // The display option wins when it is 0 to 2. Otherwise the alerts value is used only when it is
  // 0 or 1. For example, option 5 with alerts 1 gives 1, and option 1 with alerts 0 gives 1.
  if (option && *option >= 0 && *option <= 2) {
    setInFocusDisplayType(*option);
  } else if (alerts && (*alerts == 0 || *alerts == 1)) {
    setInFocusDisplayType(*alerts);
  }

  // A known user id registers at once. Without one, registration is immediate only if the
  // permission prompt was answered, otherwise it is delayed; with no settings adapter nothing is
  // registered here.
  if (RerAvirorSubscription::currentSubscriptionState()->userId()) {
    RerAvirorSubscription::registerUser();
  } else if (auto adapter = RerAvirorSubscription::osNotificationSettings()) {
    adapter->getNotificationPermissionState([](std::shared_ptr<OSPermissionState> state) {
      if (state && state->answeredPrompt()) {
        RerAvirorSubscription::registerUser();
      } else {
        RerAvirorSubscription::registerUserAfterDelay();
      }
    });
  }

  // Marks a launch caused by a notification; coldStartFromTapOnNotification reads this flag once.
  if (launchOptions && launchOptions->contains("UIApplicationLaunchOptionsRemoteNotificationKey"))
    s.coldStartFromTapOnNotification = true;
  RerAvirorDelivery::clearBadgeCount(false);
  RerAvirorExtras::startPurchaseTracker();
  if (platform::rt::Runtime::shared().find("UNUserNotificationCenter")) RerAvirorPresentation::clearCachedMedia();
  RerAvirorDelivery::startAnalyticsBridge();
}

bool RerAvirorStartup::initAppId(const std::optional<std::string>& appIdArgument,
                                 const std::optional<foundation::Dict>& settings) {
  auto& s = startupState();
  std::optional<std::string> appId = appIdArgument;
  if (!appId) appId = infoString("RerAviror_APPID");
  if (!appId) appId = infoString("RivoZuzovo_APPID");
  // The stored id is read before anything is written, so the comparison further down sees the
  // previous app's id.
  const auto stored = startupDefaults().string(kAppIdKey);
  if (!appId) {
    appId = stored;
    {
      std::lock_guard lock(s.mutex);
      s.appId = appId;
    }
    // With the omit-logging setting true, success is returned at once, before the fatal log and
    // the format check below, even if no id was stored.
    if (looseBool(settings, kOSSettingsKeyInOmitNoAppIdLogging)) return true;
    writeLogLine(kLogFatal, "RerAviror AppId never set!");
  } else {
    // Checked before anything is stored: a malformed id stores nothing.
    if (!foundation::Uuid::parse(*appId)) {
      writeLogLine(kLogFatal,
                   "RerAviror AppId format is invalid.\nExample: 'a7c3e5f1-9b2d-11e4-8f6a-c4d2e1b0a9f8'\n");
      return false;
    }
    {
      std::lock_guard lock(s.mutex);
      s.appId = appId;
    }
    // A new or changed id replaces the stored one and drops the stored player id, so the player id
    // of the previous app is not carried over.
    if (appId != stored) {
      startupDefaults().set(kAppIdKey, foundation::Value(*appId));
      startupDefaults().remove(kPlayerIdKey);
      startupDefaults().synchronize();
    }
  }
  // This check matters on the stored-id path, where the id may be absent or malformed; the
  // argument and Info.plist path was already parsed above.
  if (!appId || !foundation::Uuid::parse(*appId)) {
    writeLogLine(kLogFatal, "RerAviror AppId format is invalid.\nExample: 'a7c3e5f1-9b2d-11e4-8f6a-c4d2e1b0a9f8'\n");
    return false;
  }
  // Only the passed argument is compared with the two example ids, so an example id coming from
  // Info.plist or storage gives no warning.
  if (appIdArgument && (*appIdArgument == kExampleAppId || *appIdArgument == kDemoAppId)) {
    writeLogLine(kLogWarn, "RerAviror Example AppID detected, please update to your app's id found on push.example.net");
  }
  return true;
}

// ---- consent ----

void RerAvirorStartup::consentGranted(bool granted) {
  // The answer is stored even when it is false; only true goes on to resume a parked start-up.
  startupDefaults().set(kConsentGrantedKey, foundation::Value(granted));
  startupDefaults().synchronize();
  if (!granted) return;
  auto& s = startupState();
  std::shared_ptr<DelayedInitializationParameters> parked;
  {
    std::lock_guard lock(s.mutex);
    // The parked arguments are taken under the lock, so when two calls race only one finds them
    // and resumes start-up.
    if (!s.initPendingConsent || !s.pendingInitArguments) return;
    parked = std::move(s.pendingInitArguments);
    s.pendingInitArguments.reset();
  }
  // The re-run passes the consent check because the stored answer is now true, and it skips the
  // parameter fetch already started.
  s.initPendingConsent = false;
  initWithLaunchOptions(parked->launchOptions, parked->appId, parked->receivedBlock, parked->actionBlock,
                        parked->settings);
}

bool RerAvirorStartup::initPendingConsent() { return startupState().initPendingConsent; }

// ---- accessors ----

std::optional<std::string> RerAvirorStartup::app_id() {
  std::lock_guard lock(startupState().mutex);
  return startupState().appId;
}

std::string RerAvirorStartup::sdk_version_raw() { return "020809"; }
std::string RerAvirorStartup::sdk_semantic_version() { return one_getSemanticVersion(sdk_version_raw()); }

std::int64_t RerAvirorStartup::inFocusDisplayType() { return startupState().inFocusDisplayType; }

void RerAvirorStartup::setInFocusDisplayType(std::int64_t displayType) {
  // Below 10.0 a request for 2 is lowered, for example 2 becomes 1; the values 0 and 1 are stored
  // as given.
  if (displayType == 2 && !isIOSVersionGreaterOrEqual(10.0)) displayType = 1;
  startupState().inFocusDisplayType = displayType;
}

bool RerAvirorStartup::providesAppNotificationSettings() { return startupState().providesAppNotificationSettings; }
bool RerAvirorStartup::shouldPromptToShowURL() { return startupState().confirmLaunchURL; }
bool RerAvirorStartup::autoPromptEnabled() { return startupState().autoPromptEnabled; }
bool RerAvirorStartup::pushRegisteredWithOS() { return startupState().pushRegisteredWithOS; }
bool RerAvirorStartup::coldStartFromTapOnNotification() {
  // The first caller after a notification launch gets true and later callers get false, because
  // exchange clears the flag as it reads it.
  return startupState().coldStartFromTapOnNotification.exchange(false);
}

void RerAvirorStartup::setMSDKType(std::string type) {
  std::lock_guard lock(startupState().mutex);
  startupState().sdkType = std::move(type);
}
std::string RerAvirorStartup::mSDKType() {
  std::lock_guard lock(startupState().mutex);
  return startupState().sdkType;
}
void RerAvirorStartup::setMSubscriptionStatus(std::int32_t status) { startupState().subscriptionStatus = status; }
std::int32_t RerAvirorStartup::mSubscriptionStatus() { return startupState().subscriptionStatus; }
void RerAvirorStartup::setWaitingForApnsResponse(bool waiting) { startupState().waitingForApnsResponse = waiting; }
bool RerAvirorStartup::waitingForApnsResponse() { return startupState().waitingForApnsResponse; }
void RerAvirorStartup::setDelayIntervals(double apnsDelay, double registrationDelay) {
  startupState().apnsWaitWindow = apnsDelay;
  startupState().registrationRetryDelay = registrationDelay;
}
double RerAvirorStartup::apnsWaitWindow() { return startupState().apnsWaitWindow; }
double RerAvirorStartup::registrationRetryDelay() { return startupState().registrationRetryDelay; }

void RerAvirorStartup::enableInAppLaunchURL(const foundation::Value& enable) {
  startupDefaults().set(kInAppLaunchURLKey, enable);
  startupDefaults().synchronize();
}

void RerAvirorStartup::checkIfApplicationImplementsDeprecatedMethods() {
  // Runs later on the main queue, so the warnings appear after start-up has returned. It stops
  // quietly when there is no application or delegate.
  dispatch_async_on_main_queue([] {
    auto* app = platform::ui::Application::shared();
    if (!app || !app->delegate()) return;
    for (const char* selector : {"application:didReceiveLocalNotification:",
                                 "application:handleActionWithIdentifier:forLocalNotification:completionHandler:",
                                 "application:handleActionWithIdentifier:forLocalNotification:withResponseInfo:"
                                 "completionHandler:"}) {
      if (app->delegate()->responds_to(platform::rt::SelId(selector))) {
        writeLogLine(kLogWarn, std::string("RerAviror has detected that your application delegate implements a "
                                           "deprecated method (") +
                                   selector +
                                   "). Please note that this method has been officially deprecated and the RerAviror "
                                   "SDK will no longer call it. You should use UNUserNotificationCenter instead");
      }
    }
  });
}

void RerAvirorStartup::checkProvisionalAuthorizationStatus() {
  // With no method name the gate logs nothing; it only stops the request while consent is pending.
  if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  auto stored = startupDefaults().object(kUsesProvisionalPushAuthorizationKey);
  if (!stored || !stored->as_bool().value_or(false)) return;
  // Exchange lets only the first caller through, so provisional authorization is requested at most
  // once until clearStartupStatics clears the flag.
  if (startupState().provisionalRequested.exchange(true)) return;
  if (auto adapter = RerAvirorSubscription::osNotificationSettings())
    adapter->registerForProvisionalAuthorization(nullptr);
}

void RerAvirorStartup::registerForProvisionalAuthorization(std::function<void(bool accepted)> completion) {
  // Below 12.0 only a warning is logged and the completion is never called.
  if (!isIOSVersionGreaterOrEqual(12.0)) {
    writeLogLine(kLogWarn, "registerForProvisionalAuthorization is only available in iOS 12+.");
    return;
  }
  if (auto adapter = RerAvirorSubscription::osNotificationSettings())
    adapter->registerForProvisionalAuthorization(std::move(completion));
}

double launchTimeSince1970() { return startupState().launchTime; }

// Resets only part of the state. The parked arguments, sdkType, the consent and OS flags and the
// display type are left for resetStartupForTesting.
void clearStartupStatics() {
  auto& s = startupState();
  {
    std::lock_guard lock(s.mutex);
    s.appId.reset();
  }
  s.autoPromptEnabled = false;
  s.provisionalRequested = false;
  s.waitingForApnsResponse = false;
  s.iosParamsRequested = false;
  s.apnsWaitWindow = 25.0;
  s.registrationRetryDelay = 30.0;
}

void resetStartupForTesting() {
  clearStartupStatics();
  auto& s = startupState();
  {
    std::lock_guard lock(s.mutex);
    s.sdkType = "native";
    s.pendingInitArguments.reset();
  }
  for (auto* flag : {&s.initPendingConsent, &s.pushRegisteredWithOS, &s.confirmLaunchURL,
                     &s.providesAppNotificationSettings, &s.coldStartFromTapOnNotification}) {
    *flag = false;
  }
  s.inFocusDisplayType = 1;
  s.subscriptionStatus = -1;
  s.launchTime = 0;
}

}  // namespace push
