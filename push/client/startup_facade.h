#pragma once
// The facade's start-up part (`RerAviror` gathers it, push/reraviror.h):
// the entry points, the application id and the start-up settings and flags
// (startup.cpp), the per-app parameters (ios_params.cpp), the log sink and
// the privacy-consent gate (startup_facade.cpp).
// Any thread: start-up flags are atomics, texts sit under a mutex; blocks
// handed to the app run on the main queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"
#include "push/client/startup.h"

namespace push {

class RerAvirorStartup {
 public:
  // ---- start-up (startup.cpp) ----
  static void initWithLaunchOptions(std::optional<foundation::Dict> launchOptions, std::optional<std::string> appId,
                                    OSHandleNotificationReceivedBlock receivedBlock,
                                    OSHandleNotificationActionBlock actionBlock,
                                    std::optional<foundation::Dict> settings);
  static void initWithLaunchOptions(std::optional<foundation::Dict> launchOptions, std::optional<std::string> appId);
  static void initWithLaunchOptions(std::optional<foundation::Dict> launchOptions, std::optional<std::string> appId,
                                    OSHandleNotificationActionBlock actionBlock);
  static void initWithLaunchOptions(std::optional<foundation::Dict> launchOptions, std::optional<std::string> appId,
                                    OSHandleNotificationActionBlock actionBlock,
                                    std::optional<foundation::Dict> settings);
  // Resolves, stores and checks the application id; false stops start-up.
  static bool initAppId(const std::optional<std::string>& appId, const std::optional<foundation::Dict>& settings);

  static std::optional<std::string> app_id();
  // The client's version, "020809", and its dotted form, "2.8.9".
  static std::string sdk_version_raw();
  static std::string sdk_semantic_version();
  static std::int64_t inFocusDisplayType();
  // Below 10.0 a request for 2 is stored as 1.
  static void setInFocusDisplayType(std::int64_t displayType);
  static bool providesAppNotificationSettings();
  static bool shouldPromptToShowURL();
  static bool autoPromptEnabled();
  static bool pushRegisteredWithOS();
  // Answers the flag and clears it.
  static bool coldStartFromTapOnNotification();
  static void setMSDKType(std::string type);
  static std::string mSDKType();
  static void setMSubscriptionStatus(std::int32_t status);
  static std::int32_t mSubscriptionStatus();
  static void setWaitingForApnsResponse(bool waiting);
  static bool waitingForApnsResponse();
  static void setDelayIntervals(double apnsDelay, double registrationDelay);
  static double apnsWaitWindow();
  static double registrationRetryDelay();
  static void checkIfApplicationImplementsDeprecatedMethods();
  static void checkProvisionalAuthorizationStatus();
  static void registerForProvisionalAuthorization(std::function<void(bool accepted)> completion);
  static void enableInAppLaunchURL(const foundation::Value& enable);
  static bool initPendingConsent();

  // ---- per-app parameters (ios_params.cpp) ----
  static void downloadIOSParamsWithAppId(const std::string& appId);
  // An answer was applied.
  static bool iosParamsReceived();

  // ---- log sink (startup_facade.cpp) ----
  static void reraviror_Log(std::uint32_t logLevel, std::string_view message);
  static void setLogLevel(std::uint32_t logLevel, std::uint32_t visualLevel);

  // ---- privacy consent (startup_facade.cpp; consentGranted in startup.cpp) ----
  // Consent is required through Info.plist "RerAviror_require_privacy_consent"
  // or setRequiresUserPrivacyConsent; YES while required and not granted.
  static bool requiresUserPrivacyConsent();
  static void setRequiresUserPrivacyConsent(bool required);
  // The gate: YES means "stop". A given name gets a warning naming it.
  static bool shouldLogMissingPrivacyConsentErrorWithMethodName(std::optional<std::string_view> methodName);
  // Stores the answer under "GDPR_CONSENT_GRANTED".
  static void consentGranted(bool granted);
};

}  // namespace push
