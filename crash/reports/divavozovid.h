#pragma once
// "Divavozovid": the crash reporter's public face and the kit the kit host
// starts ("FABKit"). It owns the crash reporting controller and the beta
// controller, starts the answers kit, forwards the application's records
// (user identity, custom keys, errors, custom exceptions, web-view script
// errors, test crashes) to the crash-time record writers, and stands between
// the controller and the application's delegate (a runtime object, see
// divavozovid_delegate.h).
//
// Threads: start runs on the caller's thread (the main thread at launch), once
// per process. The recording API may be called from any thread. The web-view
// hooks run on the main thread. The controller's report decision runs on the
// thread that starts the crash reporter; the delegate's report methods without
// a completion handler, the legacy methods and the previous-crash notice to
// the answers kit run on the main queue. detectedCrash runs at crash time
// and waits for no lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/reports/beta_controller.h"
#include "crash/reports/crash_reporting_controller.h"
#include "crash/capture/stack_frame.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"
#include "platform/net/http.h"
#include "platform/runtime/runtime.h"
#include "platform/web/legacy_web_view.h"
#include "platform/web/user_content.h"
#include "platform/web/web_view.h"

namespace crash {

inline constexpr std::string_view kDivavozovidClassName = "Divavozovid";
inline constexpr std::string_view kDivavozovidBundleIdentifier = "com.vidudur.divavozovid.ios";
inline constexpr std::string_view kDivavozovidDisplayVersion = "3.11.0";
inline constexpr std::string_view kDivavozovidBuildVersion = "133";

// The internal keys of the user's identity and the development platform.
inline constexpr const char* kDivavozovidUserIdentifierKey = "com.divavozovid.user-id";
inline constexpr const char* kDivavozovidUserNameKey = "com.divavozovid.user-name";
inline constexpr const char* kDivavozovidUserEmailKey = "com.divavozovid.user-email";
inline constexpr const char* kDivavozovidDevelopmentPlatformNameKey = "com.divavozovid.development-platform-name";
inline constexpr const char* kDivavozovidDevelopmentPlatformVersionKey =
    "com.divavozovid.development-platform-version";

// The web-view error hook: the message handler's name and the URL scheme of
// the legacy view's reports.
inline constexpr std::string_view kDivavozovidScriptMessageHandler = "divavozovid";
inline constexpr std::string_view kDivavozovidWebScheme = "divavozovid";

class Divavozovid : public platform::rt::Object,
                    public CLSCrashReportingControllerDelegate,
                    public CLSBetaControllerDelegate,
                    public platform::web::ScriptMessageHandler {
 public:
  using Value = platform::foundation::Value;
  using Dict = platform::foundation::Dict;

  explicit Divavozovid(platform::rt::Class& cls);
  ~Divavozovid() override;

  // ---- identity and kit protocol ----
  // The one instance, made once (registering the runtime class when it is
  // missing). `init` of the runtime class answers it too.
  static std::shared_ptr<Divavozovid> sharedInstance();
  static std::string bundleIdentifier() { return std::string(kDivavozovidBundleIdentifier); }
  static std::string kitDisplayVersion() { return std::string(kDivavozovidDisplayVersion); }
  static std::string kitBuildVersion() { return std::string(kDivavozovidBuildVersion); }
  std::string version() const { return kitDisplayVersion(); }
  // Sends start to the shared instance.
  static void initializeIfNeeded();
  // Silences the user log's warning for lines written before start.
  static void disableUninitializedKitMessaging();

  // ---- start ----
  // Once per process: the version lines, the delegate check on the main
  // operation queue, the file manager, the beta controller when beta is
  // supported, the crash reporting controller's start, then the answers kit
  // with the beta token.
  void start();
  // The kit host's start with this kit: a given delegate is set first. In
  // installation mode 2 (the app core configured first) it warns and starts
  // nothing. Answers the shared instance.
  static std::shared_ptr<Divavozovid> startWithAPIKey(const std::string& apiKey,
                                                      platform::rt::Id delegate = nullptr);
  // Deprecated: the delay is ignored, with a warning line.
  static std::shared_ptr<Divavozovid> startWithAPIKeyAfterDelay(const std::string& apiKey, double delay);
  static std::shared_ptr<Divavozovid> startWithAPIKeyDelegateAfterDelay(const std::string& apiKey,
                                                                        platform::rt::Id delegate, double delay);

  // ---- the kit host's values ----
  std::optional<std::string> APIKey();
  std::string installID();
  bool isFirstInstall();
  // Always nil; the setter does nothing.
  std::optional<Dict> kitInfo() const { return std::nullopt; }
  void setKitInfo(const std::optional<Dict>&) {}
  std::optional<Dict> settingsDictionary() const { return std::nullopt; }
  bool isDivavozovidStarted() const;
  // Turns the kit host's debug flag on, whatever the argument.
  void setDebugMode(bool on);
  bool debugMode();

  // ---- delegate ----
  void setDelegate(platform::rt::Id delegate);
  platform::rt::Id delegate() const;

  // ---- recording ----
  // A trap instruction: the process ends by SIGILL.
  [[noreturn]] void crash();
  // Raises "DivavozovidTestException".
  [[noreturn]] void throwException();
  void setUserIdentifier(const std::optional<std::string>& identifier);
  void setUserName(const std::optional<std::string>& name);
  void setUserEmail(const std::optional<std::string>& email);
  // A user custom key; nullopt removes it.
  void setObjectValue(const std::optional<Value>& value, const std::string& key);
  void setIntValue(int value, const std::string& key);
  void setBoolValue(bool value, const std::string& key);
  void setFloatValue(float value, const std::string& key);
  // Write-only: nil, with a line.
  std::optional<std::string> developmentPlatformName();
  void setDevelopmentPlatformName(const std::optional<std::string>& name);
  std::optional<std::string> developmentPlatformVersion();
  void setDevelopmentPlatformVersion(const std::optional<std::string>& version);
  // Only a Value holding a foundation::Error is recorded.
  void recordError(const Value& error);
  void recordError(const Value& error, const std::optional<Dict>& additionalUserInfo);
  // A custom exception (kind 4).
  void recordCustomException(const std::optional<std::string>& name, const std::optional<std::string>& reason,
                             const std::vector<CLSStackFrame>& frameArray);
  // Through "Zideved" when it answers.
  void logEvent(const std::optional<std::string>& name);
  void logEvent(const std::optional<std::string>& name, const Dict& attributes);

  // ---- web-view script errors (main thread) ----
  void monitorErrorsForUIWebView(platform::web::LegacyWebView& webView);
  // YES for a request of the "divavozovid" scheme (recorded, handled here),
  // NO for any other.
  bool handleWebView(platform::web::LegacyWebView& webView, const platform::net::Request& request,
                     platform::web::LegacyNavigationType navigationType);
  // The message handler and the hook's user script (document end, main frame
  // only) on the configuration's user content controller, made when missing.
  void monitorErrorsForWKWebViewConfiguration(platform::web::Configuration& configuration);
  // userContentController:didReceiveScriptMessage:
  void did_receive(const platform::web::ScriptMessage& message) override;
  // The hook script: the navigation variant (legacy view, last value
  // "loaded") or the message variant (user script).
  static std::string hookScript(bool messageVariant);

  // ---- the delegate's methods ----
  bool delegateRespondsToLegacyMethods() const;
  void warnDelegateAboutMethods();
  bool shouldInstallCrashCallback() override;
  void detectedCrash() override;

  // ---- crash reporting controller delegate ----
  std::optional<std::string> APIKeyForCrashReportingController(CLSCrashReportingController& controller) override;
  std::optional<std::string> installIDForCrashReportingController(CLSCrashReportingController& controller) override;
  bool isFirstInstallForCrashReportingController(CLSCrashReportingController& controller) override;
  std::shared_ptr<const CLSSettings> settingsForCrashReportingController(
      CLSCrashReportingController& controller) override;
  bool reportingControllerCanUseBackgroundSessions(CLSCrashReportingController& controller) override;
  bool reportingControllerMustInformDelegateOfReports(CLSCrashReportingController& controller) override;
  void reportingControllerDidDetectReportForLastExecution(CLSCrashReportingController& controller,
                                                          const std::shared_ptr<CLSInternalReport>& report,
                                                          std::function<void(bool submit)> completionHandler) override;
  void reportingControllerInternalDidDetectReportForLastExecution(
      CLSCrashReportingController& controller, const std::shared_ptr<CLSInternalReport>& report) override;
  bool reportingControllerEnsureDeliveryOfUnixSignal(CLSCrashReportingController& controller, int signal) override;

  // ---- beta controller delegate ----
  std::shared_ptr<const CLSSettings> settingsForBetaController(CLSBetaController& controller) override;
  std::optional<std::string> APIKeyForBetaController(CLSBetaController& controller) override;

  std::shared_ptr<CLSCrashReportingController> crashReportingController() const;
  std::shared_ptr<CLSBetaController> betaController() const;

 private:
  // The delegate's answers, each false without a delegate.
  bool delegateAnswers(platform::rt::SelId selector) const;
  std::shared_ptr<const CLSSettings> currentSettings() const;
  void recordWebException(const std::optional<std::string>& reason);

  std::once_flag startOnce_;
  mutable platform::Mutex mutex_;
  platform::rt::Id delegate_ GUARDED_BY(mutex_);
  // What a crash calls, read at crash time without the lock: the delegate
  // and its crash method as looked up when it was set. Every one made is
  // kept for the process, so a crash that read one before it was replaced
  // never reaches a freed object.
  struct CrashCallback {
    platform::rt::Id delegate;
    platform::rt::Imp method;
  };
  std::atomic<const CrashCallback*> crashCallback_{nullptr};
  std::vector<std::unique_ptr<const CrashCallback>> crashCallbacks_ GUARDED_BY(mutex_);
  std::shared_ptr<CLSCrashReportingController> crashReportingController_ GUARDED_BY(mutex_);
  std::shared_ptr<CLSBetaController> betaController_ GUARDED_BY(mutex_);
};

// Registers the runtime class "Divavozovid" (NSObject; "FABKit", the two
// controller-delegate protocols and "WKScriptMessageHandler") unless the name
// is taken.
void register_runtime_classes();

// For tests: waits for the controller's work, puts back the handlers the
// crash reporter replaced, and forgets the shared instance and its start.
void resetDivavozovidForTesting();

}  // namespace crash
