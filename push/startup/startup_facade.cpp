// Start-up: the entry points, which wire every area, the start-up parked until
// consent, and the provisional authorisation.
#include "push/startup/startup_facade.h"

#include <cstdlib>

#include "platform/dispatch/dispatch.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "platform/runtime/object.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/stored_keys.h"
#include "push/client/utilities.h"
#include "push/delivery/processing.h"
#include "push/extras/extras_facade.h"
#include "push/presentation/presentation_facade.h"
#include "push/subscription/badge.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/prompt.h"
#include "push/subscription/registration.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"
#include "push/subscription/token.h"

namespace push {

namespace {

platform::os::UserDefaults& startupDefaults() { return platform::os::UserDefaults::standard(); }

// The settings of the entry points that take none.
foundation::Dict defaultSettings() {
  // The entry points that take no settings pass this dictionary, and the full overload reads each
  // key as if the app had supplied it.
  return foundation::Dict{{std::string(kOSSettingsKeyAutoPrompt), true},
                          {std::string(kOSSettingsKeyInAppAlerts), true},
                          {std::string(kOSSettingsKeyInAppLaunchURL), true},
                          {std::string(kOSSSettingsKeyPromptBeforeOpeningPushURL), false}};
}

// A number's value (the four number-only keys); nullopt for anything else.
std::optional<foundation::Value> numberSetting(const std::optional<foundation::Dict>& settings, std::string_view key) {
  // Only numeric values count here, so a text such as "1" is ignored, unlike in looseInteger.
  if (!settings) return std::nullopt;
  const foundation::Value* v = settings->find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return *v;
}

// Any value's integer view: numbers as they are, text by its leading digits.
std::optional<std::int64_t> looseInteger(const std::optional<foundation::Dict>& settings, std::string_view key) {
  // Text is read by strtoll in base 10: "2abc" gives 2, and text with no leading digits, such as
  // "abc", gives 0 rather than absent.
  if (!settings) return std::nullopt;
  const foundation::Value* v = settings->find(key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->as_int();
  if (const auto* text = v->string()) return std::strtoll(text->c_str(), nullptr, 10);
  // A value with no integer reading (null, a dictionary, an array) counts as absent.
  writeLogLine(kLogWarn, "RerAviror setting " + std::string(key) + " is not a number and is ignored");
  return std::nullopt;
}

}  // namespace

// ---- entry points ----

void RerAvirorStartup::initWithLaunchOptions(std::optional<foundation::Dict> launchOptions,
                                             std::optional<std::string> appId) {
  // These shorter overloads forward to the five-argument one with no received block.
  initWithLaunchOptions(std::move(launchOptions), std::move(appId), nullptr, nullptr, defaultSettings());
}

void RerAvirorStartup::initWithLaunchOptions(std::optional<foundation::Dict> launchOptions,
                                             std::optional<std::string> appId,
                                             OSHandleNotificationActionBlock actionBlock) {
  initWithLaunchOptions(std::move(launchOptions), std::move(appId), nullptr, std::move(actionBlock), defaultSettings());
}

void RerAvirorStartup::initWithLaunchOptions(std::optional<foundation::Dict> launchOptions,
                                             std::optional<std::string> appId,
                                             OSHandleNotificationActionBlock actionBlock,
                                             std::optional<foundation::Dict> settings) {
  initWithLaunchOptions(std::move(launchOptions), std::move(appId), nullptr, std::move(actionBlock),
                        std::move(settings));
}

void RerAvirorStartup::initWithLaunchOptions(std::optional<foundation::Dict> launchOptions,
                                             std::optional<std::string> appId,
                                             OSHandleNotificationReceivedBlock receivedBlock,
                                             OSHandleNotificationActionBlock actionBlock,
                                             std::optional<foundation::Dict> settings) {
  auto& s = startupState();
  writeLogLine(kLogVerbose, "Called init with app ID: " + appId.value_or("(null)"));
  // The launch time is recorded even on a parked call, and again when consent replays the call.
  s.launchTime = platform::dispatch::Clock::current().now_since_1970();

  // The parameters are requested at most once per process, before the consent gate, and only when
  // an id is given; the flag keeps the consent replay from downloading them again.
  if (!s.iosParamsRequested && appId) {
    s.iosParamsRequested = true;
    downloadIOSParamsWithAppId(*appId);
  }

  if (requiresUserPrivacyConsent()) {
    {
      platform::MutexLock lock(s.mutex);
      // The arguments are moved into the shared state under the mutex, so a second call made
      // before consent replaces the arguments of the first.
      s.pendingInitArguments = std::make_shared<DelayedInitializationParameters>(
          DelayedInitializationParameters{std::move(launchOptions), std::move(appId), std::move(receivedBlock),
                                          std::move(actionBlock), std::move(settings)});
    }
    s.initPendingConsent = true;
    writeLogLine(kLogVerbose,
                 "Delayed initialization of the RerAviror SDK until the user provides privacy consent using the "
                 "consentGranted() method");
    return;
  }

  // A refused id ends start-up here: no handlers are installed and no registration happens.
  if (!initAppId(appId, settings)) return;

  if (appId && RerAvirorPrompt::locationShared()) RerAvirorExtras::getLocation(false);

  checkIfApplicationImplementsDeprecatedMethods();
  // The received and action blocks are handed to the processing side, which calls them later.
  RerAvirorProcessing::notificationBlocks(std::move(receivedBlock), std::move(actionBlock));

  // On 8.0 and later, registration with the OS follows the permission state; earlier versions use
  // a known token or the stored flag.
  if (isIOSVersionGreaterOrEqual(8.0)) {
    s.pushRegisteredWithOS = RerAvirorStateObjects::currentPermissionState()->accepted();
  } else {
    s.pushRegisteredWithOS = RerAvirorStateObjects::currentSubscriptionState()->pushToken().has_value() ||
                             startupDefaults().boolean(kRegisteredWithAppleKey);
  }

  // Settings, in this order.
  if (auto v = numberSetting(settings, kOSSettingsKeyInAppLaunchURL)) {
    // A given number is applied; when the key is absent and nothing is stored, the launch URL
    // setting becomes true; when the key is absent but a value is stored, that value stays.
    enableInAppLaunchURL(*v);
  } else if (!startupDefaults().object(kInAppLaunchURLKey)) {
    enableInAppLaunchURL(foundation::Value(true));
  }
  if (auto v = numberSetting(settings, kOSSSettingsKeyPromptBeforeOpeningPushURL)) {
    // A given number is read as a boolean and stored, so a 0 stores false; without the key, the
    // previous run's stored choice is used, and false when nothing is stored.
    s.confirmLaunchURL = v->as_bool().value_or(false);
    startupDefaults().set("PROMPT_BEFORE_OPENING_PUSH_URL", foundation::Value(s.confirmLaunchURL.load()));
    startupDefaults().synchronize();
  } else {
    auto stored = startupDefaults().object("PROMPT_BEFORE_OPENING_PUSH_URL");
    s.confirmLaunchURL = stored && stored->as_bool().value_or(false);
  }
  // Auto prompt returns to true on every call unless the settings hold a number for it.
  s.autoPromptEnabled = true;
  if (auto v = numberSetting(settings, kOSSettingsKeyAutoPrompt)) s.autoPromptEnabled = v->as_bool().value_or(false);
  if (auto v = numberSetting(settings, kOSSettingsKeyProvidesAppNotificationSettings);
      v && isIOSVersionGreaterOrEqual(12.0)) {
    // Below 12.0 the setting is ignored and the earlier value stays.
    s.providesAppNotificationSettings = v->as_bool().value_or(false);
  }

  if (s.autoPromptEnabled || s.pushRegisteredWithOS) {
    // With auto prompt on, or when already registered with the OS, full push registration runs;
    // otherwise the provisional check runs and then only the token is requested.
    RerAvirorToken::registerForPushNotifications();
  } else {
    checkProvisionalAuthorizationStatus();
    RerAvirorToken::registerForAPNsToken();
  }

  const auto option = looseInteger(settings, kOSSettingsKeyInFocusDisplayOption);
  const auto alerts = looseInteger(settings, kOSSettingsKeyInAppAlerts);
  // A display option from 0 to 2 takes precedence; otherwise an in-app alerts value of 0 or 1 is
  // used as the type, so option 3 with alerts 0 gives setInFocusDisplayType(0).
  if (option && *option >= 0 && *option <= 2) {
    setInFocusDisplayType(*option);
  } else if (alerts && (*alerts == 0 || *alerts == 1)) {
    setInFocusDisplayType(*alerts);
  }

  // A known player registers now; otherwise the permission state decides between registering now,
  // when the prompt was answered, and registering after a delay; without a settings adapter, no
  // registration starts here.
  if (RerAvirorStateObjects::currentSubscriptionState()->userId()) {
    RerAvirorRegistration::registerUser();
  } else if (auto adapter = RerAvirorStateObjects::osNotificationSettings()) {
    adapter->getNotificationPermissionState([](std::shared_ptr<OSPermissionState> state) {
      if (state && state->answeredPrompt()) {
        RerAvirorRegistration::registerUser();
      } else {
        RerAvirorRegistration::registerUserAfterDelay();
      }
    });
  }

  if (launchOptions && launchOptions->contains("UIApplicationLaunchOptionsRemoteNotificationKey"))
    s.coldStartFromTapOnNotification = true;
  RerAvirorBadge::clearBadgeCount(false);
  RerAvirorExtras::startPurchaseTracker();
  if (platform::rt::Runtime::shared().find("UNUserNotificationCenter")) RerAvirorPresentation::clearCachedMedia();
  RerAvirorProcessing::startAnalyticsBridge();
}

bool RerAvirorStartup::initAppId(const std::optional<std::string>& appId,
                                 const std::optional<foundation::Dict>& settings) {
  // For a replaced id, the player id is forgotten; every step except refused lets start-up
  // continue.
  const AppIdStep step = resolveAppId(appId, settings);
  // A state made before this step (by the parameters' download, an observer)
  // still holds the player of the old id.
  if (step == AppIdStep::replaced) RerAvirorStateObjects::forgetPlayerId();
  return step != AppIdStep::refused;
}

// ---- consent ----

void RerAvirorStartup::consentGranted(bool granted) {
  // The answer is stored even when it is false, and a false answer leaves any parked start-up
  // parked.
  startupDefaults().set(kConsentGrantedKey, foundation::Value(granted));
  startupDefaults().synchronize();
  if (!granted) return;
  auto& s = startupState();
  std::shared_ptr<DelayedInitializationParameters> parked;
  {
    platform::MutexLock lock(s.mutex);
    // When nothing is parked, the call ends here, so a second consent does nothing more.
    if (!s.initPendingConsent || !s.pendingInitArguments) return;
    parked = std::move(s.pendingInitArguments);
    s.pendingInitArguments.reset();
  }
  s.initPendingConsent = false;
  // The replay runs the full start-up path again with the parked arguments.
  initWithLaunchOptions(parked->launchOptions, parked->appId, parked->receivedBlock, parked->actionBlock,
                        parked->settings);
}

void RerAvirorStartup::checkIfApplicationImplementsDeprecatedMethods() {
  // The delegate check runs asynchronously on the main queue, and each matching selector only logs
  // a warning.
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
  if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  auto stored = startupDefaults().object(kUsesProvisionalPushAuthorizationKey);
  // This continues only when the stored key says provisional authorisation is in use;
  // applyIosParams sets that key when auto prompt is off.
  if (!stored || !stored->as_bool().value_or(false)) return;
  // exchange makes the provisional request at most once per process, even with concurrent callers.
  if (startupState().provisionalRequested.exchange(true)) return;
  if (auto adapter = RerAvirorStateObjects::osNotificationSettings())
    adapter->registerForProvisionalAuthorization(nullptr);
}

void RerAvirorStartup::registerForProvisionalAuthorization(std::function<void(bool accepted)> completion) {
  // Below 12.0 the call logs a warning and returns without calling the completion.
  if (!isIOSVersionGreaterOrEqual(12.0)) {
    writeLogLine(kLogWarn, "registerForProvisionalAuthorization is only available in iOS 12+.");
    return;
  }
  // Without a settings adapter, the completion is never called.
  if (auto adapter = RerAvirorStateObjects::osNotificationSettings())
    adapter->registerForProvisionalAuthorization(std::move(completion));
}

}  // namespace push
