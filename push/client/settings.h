#pragma once
// The start-up settings and flags every area reads: the application id, the
// settings table's keys and values, the delays, the log sink and the
// privacy-consent gate. Start-up (push/startup/) writes them; the facade
// `RerAviror` reaches them through its start-up part.
// Any thread: flags are atomics, texts and the parked start-up sit under the
// state's mutex.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"

namespace push {

namespace foundation = platform::foundation;

class OSNotification;
class OSNotificationOpenedResult;

using OSHandleNotificationReceivedBlock = std::function<void(const std::shared_ptr<OSNotification>& notification)>;
using OSHandleNotificationActionBlock = std::function<void(const std::shared_ptr<OSNotificationOpenedResult>& result)>;

// Settings keys.
inline constexpr std::string_view kOSSettingsKeyAutoPrompt = "kOSSettingsKeyAutoPrompt";
inline constexpr std::string_view kOSSettingsKeyInAppAlerts = "kOSSettingsKeyInAppAlerts";
inline constexpr std::string_view kOSSettingsKeyInFocusDisplayOption = "kOSSettingsKeyInFocusDisplayOption";
inline constexpr std::string_view kOSSettingsKeyInAppLaunchURL = "kOSSettingsKeyInAppLaunchURL";
inline constexpr std::string_view kOSSSettingsKeyPromptBeforeOpeningPushURL =
    "kOSSSettingsKeyPromptBeforeOpeningPushURL";
inline constexpr std::string_view kOSSettingsKeyProvidesAppNotificationSettings =
    "kOSSettingsKeyProvidesAppNotificationSettings";
inline constexpr std::string_view kOSSettingsKeyInOmitNoAppIdLogging = "kOSSettingsKeyInOmitNoAppIdLogging";

inline constexpr std::string_view kExampleAppId = "a7c3e5f1-9b2d-11e4-8f6a-c4d2e1b0a9f8";
inline constexpr std::string_view kDemoAppId = "6d2f8a4c-e1b7-11e3-9c5d-1a2b3c4d5e6f";

// A start-up parked until consent is granted.
struct DelayedInitializationParameters {
  std::optional<foundation::Dict> launchOptions;
  std::optional<std::string> appId;
  OSHandleNotificationReceivedBlock receivedBlock;
  OSHandleNotificationActionBlock actionBlock;
  std::optional<foundation::Dict> settings;
};

// Start-up state, shared: start-up writes it; subscription (token and
// registration) reads and writes the subscription status, the APNs wait flag,
// the two delays, the launch time and the subscription observers' delay (a
// types update on the wire, which the subscription state reads); delivery
// reads the in-focus display type; presentation reads the launch-URL switches.
struct StartupState {
  platform::Mutex mutex;
  std::optional<std::string> appId GUARDED_BY(mutex);
  std::string sdkType GUARDED_BY(mutex) = "native";
  std::shared_ptr<DelayedInitializationParameters> pendingInitArguments GUARDED_BY(mutex);
  std::atomic<bool> iosParamsRequested{false}, iosParamsReceived{false}, initPendingConsent{false},
      pushRegisteredWithOS{false}, autoPromptEnabled{false}, confirmLaunchURL{false},
      providesAppNotificationSettings{false}, provisionalRequested{false}, waitingForApnsResponse{false},
      coldStartFromTapOnNotification{false}, consentRequiredByApp{false}, shouldDelaySubscriptionSettingsUpdate{false};
  std::atomic<std::int64_t> inFocusDisplayType{1};
  std::atomic<std::int32_t> subscriptionStatus{-1};
  std::atomic<double> apnsWaitWindow{25.0}, registrationRetryDelay{30.0}, launchTime{0};
};

// Process-wide, never destroyed.
StartupState& startupState();

class RerAvirorSettings {
 public:
  // What the identifier step did: refused (start-up stops), kept the stored
  // id, or replaced it, which removes the stored player id with it.
  enum class AppIdStep { refused, kept, replaced };
  // Resolves, stores and checks the application id (start-up's `initAppId`,
  // push/startup/startup_facade.h, which also drops a replaced id's player).
  static AppIdStep resolveAppId(const std::optional<std::string>& appId,
                                const std::optional<foundation::Dict>& settings);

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
  // A types update is on the wire: subscription observers hear an acceptance later.
  static bool shouldDelaySubscriptionSettingsUpdate();
  static void setShouldDelaySubscriptionSettingsUpdate(bool value);
  static void setDelayIntervals(double apnsDelay, double registrationDelay);
  static double apnsWaitWindow();
  static double registrationRetryDelay();
  static void enableInAppLaunchURL(const foundation::Value& enable);
  static bool initPendingConsent();
  // A per-app parameters answer was applied.
  static bool iosParamsReceived();
  // When start-up last ran (seconds since 1970 on the dispatch clock); 0 before.
  static double launchTimeSince1970();

  // ---- log sink ----
  static void reraviror_Log(std::uint32_t logLevel, std::string_view message);
  static void setLogLevel(std::uint32_t logLevel, std::uint32_t visualLevel);

  // ---- privacy consent ----
  // Consent is required through Info.plist "RerAviror_require_privacy_consent"
  // or setRequiresUserPrivacyConsent; YES while required and not granted.
  static bool requiresUserPrivacyConsent();
  static void setRequiresUserPrivacyConsent(bool required);
  // The gate: YES means "stop". A given name gets a warning naming it.
  static bool shouldLogMissingPrivacyConsentErrorWithMethodName(std::optional<std::string_view> methodName);

  // The start-up statics back to load values (the subscription part's clearStatics).
  static void clearStartupStatics();
  // The whole start-up state back to its first-use values (tests).
  static void resetForTesting();
};

}  // namespace push
