// The crash reporter facade: the shared instance and its start, the kit
// host's start through an API key, forwarding to the kit host, the recording
// API, the answers to the controller and beta delegates with the report
// decision, and the runtime class "Divavozovid".
#include "crash/reports/divavozovid.h"

#include <cstdio>
#include <utility>

#include "core/app/launch_selectors.h"
#include "crash/capture/context.h"
#include "crash/capture/exception.h"
#include "crash/capture/setup.h"
#include "crash/capture/user_logging.h"
#include "crash/capture/utilities.h"
#include "crash/reports/divavozovid_delegate.h"
#include "crash/reports/file_manager.h"
#include "crash/reports/report_object.h"
#include "crash/reports/settings.h"
#include "kits/answers/zideved.h"
#include "kits/host/divivi.h"
#include "kits/network/host_facts.h"
#include "kits/selectors.h"
#include "platform/base/guarded_slot.h"
#include "platform/dispatch/operation.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/console.h"

namespace crash {

namespace fd = platform::foundation;
namespace rt = platform::rt;
namespace dispatch = platform::dispatch;

namespace {

// The shared instance, made on first use.
platform::GuardedSlot<std::shared_ptr<Divavozovid>>& divavozovid_shared_slot() {
  static platform::GuardedSlot<std::shared_ptr<Divavozovid>> slot;
  return slot;
}

void divavozovid_line(std::string_view line) { fd::console::log_line(line); }

// The kit host's shared object as found by name; nullptr without the class or the object.
rt::Id divavozovid_host_object() {
  rt::Class* host = rt::Runtime::shared().find(kits::kHostClassName);
  if (!host) return nullptr;
  auto shared = rt::send_if_responds(*host, kits::sel::diviviSharedSDK);
  return shared ? *shared : nullptr;
}

// The "Zideved" class when it answers the selector.
template <class Selector>
rt::Class* divavozovid_answers_class(const Selector& selector) {
  rt::Class* answers = rt::Runtime::shared().find(kits::kZidevedClassName);
  if (!answers || !answers->resolve_class(selector.id)) return nullptr;
  return answers;
}

const rt::Sel<rt::Id()> kDivavozovidInit{"init"};
const rt::Sel<void()> kDivavozovidStart{"start"};
const rt::Sel<std::string()> kDivavozovidVersion{"version"};
const rt::Sel<std::string()> kDivavozovidInstanceBundleIdentifier{"bundleIdentifier"};
// +[Divivi initializeKitsWithDiviviAPIKey:], answered by newer kit hosts.
const rt::ClassSel<void(std::string)> kDivavozovidInitializeKits{"initializeKitsWithDiviviAPIKey"};

}  // namespace

// ---- identity and kit protocol ------------------------------------------------------------------

Divavozovid::Divavozovid(rt::Class& cls) : rt::Object(cls) {}
Divavozovid::~Divavozovid() = default;

std::shared_ptr<Divavozovid> Divavozovid::sharedInstance() {
  auto& slot = divavozovid_shared_slot();
  if (std::shared_ptr<Divavozovid> shared = slot.get()) return shared;
  register_runtime_classes();
  rt::Class* cls = rt::Runtime::shared().find(kDivavozovidClassName);
  return slot.update([cls](std::shared_ptr<Divavozovid>& shared) {
    // initWithSuper: a plain object of the class, whatever class took the name.
    if (!shared) shared = std::make_shared<Divavozovid>(*cls);
    return shared;
  });
}

void Divavozovid::initializeIfNeeded() { sharedInstance()->start(); }

void Divavozovid::disableUninitializedKitMessaging() { CLSUserLoggingDisableUninitializedWarning(); }

// ---- start ----------------------------------------------------------------------------------------

void Divavozovid::start() {
  std::call_once(startOnce_, [this] {
    // 1. The profiling mark.
    const std::uint64_t mark = CLSProfilingMark();
    // 2. The version lines.
    divavozovid_line("[Divavozovid] Version " + kitDisplayVersion() + " (" + kitBuildVersion() + ")");
    if (kits::Divivi::sharedSDK()->debug()) {
      divavozovid_line("[Divavozovid] Running on " + kits::FABHostModel().value_or("(null)") + ", " +
                       kits::FABHostOSDisplayVersion() + " (" + kits::FABHostOSBuild().value_or("(null)") + ")");
    }
    // 3. The delegate check, on the main operation queue.
    auto self = std::static_pointer_cast<Divavozovid>(shared_from_this());
    dispatch::OperationQueue::main().add([self] { self->warnDelegateAboutMethods(); });
    // 4. The folder tree.
    auto fileManager = std::make_shared<CLSFileManager>();
    // 5. The beta controller.
    std::optional<std::string> betaToken;
    if (CLSBetaController::isBetaSupported()) {
      auto beta = CLSBetaController::initWithDelegate(std::weak_ptr<CLSBetaControllerDelegate>(self));
      {
        platform::MutexLock lock(mutex_);
        betaController_ = beta;
      }
      if (!beta || !beta->start()) divavozovid_line("[Divavozovid] Beta could not be initialized");
      if (beta) betaToken = beta->betaToken();
    }
    // 6. The crash reporting controller.
    auto controller = CLSCrashReportingController::initWithFileManager(
        fileManager, std::weak_ptr<CLSCrashReportingControllerDelegate>(self));
    {
      platform::MutexLock lock(mutex_);
      crashReportingController_ = controller;
    }
    if (!controller->startWithProfilingMark(mark, betaToken)) {
      divavozovid_line("[Divavozovid] Crash reporting could not be initialized");
    }
    // 7. The answers kit, with the beta token.
    if (rt::Class* answers = divavozovid_answers_class(kits::sel::zidevedStartWithBetaToken)) {
      rt::send(*answers, kits::sel::zidevedStartWithBetaToken, betaToken);
    }
  });
}

std::shared_ptr<Divavozovid> Divavozovid::startWithAPIKey(const std::string& apiKey, rt::Id delegate) {
  // 1. The shared instance, with the delegate given.
  std::shared_ptr<Divavozovid> shared = sharedInstance();
  if (delegate) shared->setDelegate(std::move(delegate));
  rt::Class* host = rt::Runtime::shared().find(kits::kHostClassName);
  if (!host) return shared;
  // 2. A kit host that starts its kits from the key itself.
  if (rt::send_if_responds(*host, kDivavozovidInitializeKits, apiKey)) return shared;
  // 3. The installation mode: an app core configured first leaves the kits to it.
  if (rt::Id hostObject = divavozovid_host_object();
      hostObject && hostObject->responds_to(kits::sel::installationMode.id) &&
      hostObject->responds_to(kits::sel::setInstallationMode.id)) {
    const std::uint64_t mode = rt::send(*hostObject, kits::sel::installationMode);
    rt::send(*hostObject, kits::sel::setInstallationMode, std::uint64_t{1});
    if (mode == 2) {
      divavozovid_line(
          "[Divavozovid] Warning, calling startWithAPIKey:... after [FIRApp configure] or DavidizeApp.configure() is "
          "not supported");
      return shared;
    }
  }
  // 4. The key, then the kit host's start with this kit (its class: the
  // start takes classes).
  if (rt::Id hostObject = divavozovid_host_object()) {
    rt::send_if_responds(*hostObject, kits::sel::setAPIKey, apiKey);
  }
  rt::send_if_responds(*host, launch_sel::with, std::vector<rt::Class*>{&shared->isa()});
  return shared;
}

std::shared_ptr<Divavozovid> Divavozovid::startWithAPIKeyAfterDelay(const std::string& apiKey, double) {
  divavozovid_line("[Divavozovid] Warning, startWithAPIKey:afterDelay: is deprecated.");
  return startWithAPIKey(apiKey);
}

std::shared_ptr<Divavozovid> Divavozovid::startWithAPIKeyDelegateAfterDelay(const std::string& apiKey,
                                                                            rt::Id delegate, double) {
  divavozovid_line("[Divavozovid] Warning, startWithAPIKey:delegate:afterDelay: is deprecated.");
  return startWithAPIKey(apiKey, std::move(delegate));
}

// ---- the kit host's values ---------------------------------------------------------------------------

std::optional<std::string> Divavozovid::APIKey() { return kits::Divivi::sharedSDK()->APIKey(); }

std::string Divavozovid::installID() { return kits::Divivi::sharedSDK()->installID(); }

bool Divavozovid::isFirstInstall() { return kits::Divivi::sharedSDK()->isFirstInstall(); }

bool Divavozovid::isDivavozovidStarted() const { return crashReportingController() != nullptr; }

void Divavozovid::setDebugMode(bool) {
  kits::Divivi::sharedSDK()->setDebug(true);
  if (isDivavozovidStarted()) {
    divavozovid_line("[Divavozovid] Warning, consider enabling debug mode before starting Divavozovid");
  }
}

bool Divavozovid::debugMode() { return kits::Divivi::sharedSDK()->debug(); }

void Divavozovid::setDelegate(rt::Id delegate) {
  // Looked up here, outside this object's lock: the runtime's tables have a lock of their own.
  auto callback = std::make_unique<const CrashCallback>(
      CrashCallback{delegate, delegate ? delegate->isa().lookup(delegate_sel::didDetectCrash.id) : rt::Imp{}});
  {
    platform::MutexLock lock(mutex_);
    delegate_ = std::move(delegate);
    crashCallback_.store(callback.get(), std::memory_order_release);
    crashCallbacks_.push_back(std::move(callback));
  }
  if (isDivavozovidStarted()) {
    divavozovid_line(
        "[Divavozovid] Warning, setting delegate after start. Make sure to set the Divavozovid delegate before "
        "calling startWithAPIKey:.., or +[Divivi with...] to avoid missing some delegate callbacks.");
  }
}

rt::Id Divavozovid::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

std::shared_ptr<CLSCrashReportingController> Divavozovid::crashReportingController() const {
  platform::MutexLock lock(mutex_);
  return crashReportingController_;
}

std::shared_ptr<CLSBetaController> Divavozovid::betaController() const {
  platform::MutexLock lock(mutex_);
  return betaController_;
}

// ---- recording --------------------------------------------------------------------------------------------

// Its own frame, so a report names it: an invalid instruction, SIGILL.
__attribute__((noinline)) void Divavozovid::crash() {
  asm volatile("ud2" ::: "memory");
  __builtin_unreachable();
}

void Divavozovid::throwException() { CLSExceptionRaiseTestException(); }

namespace {

void divavozovid_internal_key(const char* key, const std::optional<std::string>& value) {
  const fd::Value keyValue(key);
  if (value) {
    const fd::Value text(*value);
    CLSUserLoggingRecordInternalKeyValue(&keyValue, &text);
  } else {
    CLSUserLoggingRecordInternalKeyValue(&keyValue, nullptr);
  }
}

}  // namespace

void Divavozovid::setUserIdentifier(const std::optional<std::string>& identifier) {
  divavozovid_internal_key(kDivavozovidUserIdentifierKey, identifier);
}

void Divavozovid::setUserName(const std::optional<std::string>& name) {
  divavozovid_internal_key(kDivavozovidUserNameKey, name);
}

void Divavozovid::setUserEmail(const std::optional<std::string>& email) {
  divavozovid_internal_key(kDivavozovidUserEmailKey, email);
}

void Divavozovid::setObjectValue(const std::optional<Value>& value, const std::string& key) {
  const fd::Value keyValue(key);
  CLSUserLoggingRecordUserKeyValue(&keyValue, value ? &*value : nullptr);
}

void Divavozovid::setIntValue(int value, const std::string& key) { setObjectValue(Value(value), key); }

void Divavozovid::setBoolValue(bool value, const std::string& key) { setObjectValue(Value(value), key); }

void Divavozovid::setFloatValue(float value, const std::string& key) {
  setObjectValue(Value(static_cast<double>(value)), key);
}

std::optional<std::string> Divavozovid::developmentPlatformName() {
  divavozovid_line("[Divavozovid] developmentPlatformName is write-only");
  return std::nullopt;
}

void Divavozovid::setDevelopmentPlatformName(const std::optional<std::string>& name) {
  divavozovid_internal_key(kDivavozovidDevelopmentPlatformNameKey, name);
}

std::optional<std::string> Divavozovid::developmentPlatformVersion() {
  divavozovid_line("[Divavozovid] developmentPlatformVersion is write-only");
  return std::nullopt;
}

void Divavozovid::setDevelopmentPlatformVersion(const std::optional<std::string>& version) {
  divavozovid_internal_key(kDivavozovidDevelopmentPlatformVersionKey, version);
}

void Divavozovid::recordError(const Value& error) { recordError(error, std::nullopt); }

void Divavozovid::recordError(const Value& error, const std::optional<Dict>& additionalUserInfo) {
  const std::optional<Dict> copy = additionalUserInfo;
  CLSUserLoggingRecordError(&error, copy ? &*copy : nullptr);
}

void Divavozovid::recordCustomException(const std::optional<std::string>& name,
                                        const std::optional<std::string>& reason,
                                        const std::vector<CLSStackFrame>& frameArray) {
  const std::optional<std::string> nameCopy = name;
  const std::optional<std::string> reasonCopy = reason;
  const std::vector<CLSStackFrame> frames = frameArray;
  CLSExceptionRecord(CLSExceptionTypeCustom, nameCopy ? nameCopy->c_str() : nullptr,
                     reasonCopy ? reasonCopy->c_str() : nullptr, frames, true);
}

void Divavozovid::logEvent(const std::optional<std::string>& name) { logEvent(name, Dict{}); }

void Divavozovid::logEvent(const std::optional<std::string>& name, const Dict& attributes) {
  if (rt::Class* answers = divavozovid_answers_class(kits::sel::zidevedLogCustomEvent)) {
    rt::send(*answers, kits::sel::zidevedLogCustomEvent, name, attributes);
  }
}

// ---- the delegate's methods ----------------------------------------------------------------------------

bool Divavozovid::delegateAnswers(rt::SelId selector) const {
  rt::Id current = delegate();
  return current && current->responds_to(selector);
}

bool Divavozovid::delegateRespondsToLegacyMethods() const {
  return delegateAnswers(delegate_sel::didDetectCrashDuringPreviousExecution.id) ||
         delegateAnswers(delegate_sel::didDetectCrashDuringPreviousExecutionLegacy.id);
}

void Divavozovid::warnDelegateAboutMethods() {
  rt::Id current = delegate();
  if (!current) return;
  if (delegateRespondsToLegacyMethods()) {
    const std::string description = rt::send_if_responds(*current, rt::sel::description).value_or("(null)");
    divavozovid_line("[Divavozovid] The Divavozovid delegate '" + description +
                     "' implements deprecated methods.  Please see Divavozovid.h for details.");
  }
  if (CLSApplicationIsExtension()) {
    if (rt::send_if_responds(*current, delegate_sel::canUseBackgroundSessions, shared_from_this()).value_or(false)) {
      divavozovid_line(
          "[Divavozovid] Background sessions are not supported in extensions. Please see Divavozovid.h for "
          "details.");
    }
  }
}

bool Divavozovid::shouldInstallCrashCallback() { return delegateAnswers(delegate_sel::didDetectCrash.id); }

void Divavozovid::detectedCrash() {
  // Crash time: a stopped thread may hold this object's lock or the
  // runtime's, so neither is waited for. The method is the one the tables
  // give now when they can be read without waiting, else the one looked up
  // when the delegate was set.
  const CrashCallback* callback = crashCallback_.load(std::memory_order_acquire);
  if (!callback || !callback->delegate) return;
  rt::Object& current = *callback->delegate;
  const rt::Imp method =
      current.isa().lookup_without_waiting(delegate_sel::didDetectCrash.id).value_or(callback->method);
  if (method.answers(delegate_sel::didDetectCrash)) {
    method.call(delegate_sel::didDetectCrash, current, shared_from_this());
  }
}

// ---- crash reporting controller delegate ------------------------------------------------------------------

std::optional<std::string> Divavozovid::APIKeyForCrashReportingController(CLSCrashReportingController&) {
  return APIKey();
}

std::optional<std::string> Divavozovid::installIDForCrashReportingController(CLSCrashReportingController&) {
  return installID();
}

bool Divavozovid::isFirstInstallForCrashReportingController(CLSCrashReportingController&) {
  return isFirstInstall();
}

std::shared_ptr<const CLSSettings> Divavozovid::currentSettings() const {
  std::shared_ptr<const fd::Dict> settings = kits::Divivi::sharedSDK()->settings();
  return std::make_shared<const CLSSettings>(settings ? std::optional<fd::Dict>(*settings) : std::nullopt);
}

std::shared_ptr<const CLSSettings> Divavozovid::settingsForCrashReportingController(CLSCrashReportingController&) {
  return currentSettings();
}

bool Divavozovid::reportingControllerCanUseBackgroundSessions(CLSCrashReportingController&) {
  if (rt::Id current = delegate()) {
    if (auto answer = rt::send_if_responds(*current, delegate_sel::canUseBackgroundSessions, shared_from_this())) {
      return *answer;
    }
  }
  return !CLSApplicationIsExtension();
}

bool Divavozovid::reportingControllerMustInformDelegateOfReports(CLSCrashReportingController&) {
  return delegateAnswers(delegate_sel::didDetectReportForLastExecutionCompletionHandler.id) ||
         delegateRespondsToLegacyMethods();
}

void Divavozovid::reportingControllerDidDetectReportForLastExecution(
    CLSCrashReportingController& controller, const std::shared_ptr<CLSInternalReport>& report,
    std::function<void(bool submit)> completionHandler) {
  rt::Id current = delegate();
  rt::Id self = shared_from_this();
  std::shared_ptr<CLSReport> publicReport;
  // 1. The plain notice, prefetched, on the main queue.
  if (current && current->responds_to(delegate_sel::didDetectReportForLastExecution.id)) {
    publicReport = std::make_shared<CLSReport>(report, true);
    dispatch::Queue::main().async([current, publicReport] {
      rt::send_if_responds(*current, delegate_sel::didDetectReportForLastExecution, publicReport);
    });
  }
  // 2. A delegate that decides: its completion-handler method here, then the
  // legacy methods on the main queue.
  if (current && reportingControllerMustInformDelegateOfReports(controller)) {
    if (!publicReport) publicReport = std::make_shared<CLSReport>(report);
    // The legacy method reads its report on the main queue while the work
    // queue may already move and remove the folder: it gets the values read
    // now, before the handler can let the report go.
    std::shared_ptr<CLSReport> legacyReport;
    if (current->responds_to(delegate_sel::didDetectCrashDuringPreviousExecution.id)) {
      legacyReport = publicReport->isReadOnly() ? publicReport : std::make_shared<CLSReport>(report, true);
    }
    if (current->responds_to(delegate_sel::didDetectReportForLastExecutionCompletionHandler.id)) {
      rt::send(*current, delegate_sel::didDetectReportForLastExecutionCompletionHandler, publicReport,
               std::move(completionHandler));
    } else if (completionHandler) {
      completionHandler(true);
    }
    dispatch::Queue::main().async([current, self, legacyReport] {
      if (legacyReport) {
        rt::send_if_responds(*current, delegate_sel::didDetectCrashDuringPreviousExecution, self, legacyReport);
      }
      rt::send_if_responds(*current, delegate_sel::didDetectCrashDuringPreviousExecutionLegacy, self);
    });
    return;
  }
  // 3. Every report is submitted.
  if (completionHandler) completionHandler(true);
}

void Divavozovid::reportingControllerInternalDidDetectReportForLastExecution(
    CLSCrashReportingController&, const std::shared_ptr<CLSInternalReport>& report) {
  auto publicReport = std::make_shared<CLSReport>(report);
  if (!publicReport->isCrash()) return;
  const std::optional<fd::Date> date = publicReport->dateCreated();
  dispatch::Queue::main().async([date] {
    if (rt::Class* answers = divavozovid_answers_class(kits::sel::zidevedLogPreviousSessionCrashedOnDate)) {
      rt::send(*answers, kits::sel::zidevedLogPreviousSessionCrashedOnDate, date);
    }
  });
}

bool Divavozovid::reportingControllerEnsureDeliveryOfUnixSignal(CLSCrashReportingController&, int signal) {
  rt::Id current = delegate();
  if (!current) return false;
  return rt::send_if_responds(*current, delegate_sel::ensureDeliveryOfUnixSignal, shared_from_this(), signal)
      .value_or(false);
}

// ---- beta controller delegate --------------------------------------------------------------------------------

std::shared_ptr<const CLSSettings> Divavozovid::settingsForBetaController(CLSBetaController&) {
  return currentSettings();
}

std::optional<std::string> Divavozovid::APIKeyForBetaController(CLSBetaController&) { return APIKey(); }

// ---- runtime class and test reset ----------------------------------------------------------------------------

namespace sel {
// The kit host's start through an API key.
const rt::ClassSel<rt::Id(std::string)> startWithAPIKey{"startWithAPIKey:"};
const rt::ClassSel<rt::Id(std::string, rt::Id)> startWithAPIKeyDelegate{"startWithAPIKey:delegate:"};
const rt::ClassSel<rt::Id(std::string, double)> startWithAPIKeyAfterDelay{"startWithAPIKey:afterDelay:"};
const rt::ClassSel<rt::Id(std::string, rt::Id, double)> startWithAPIKeyDelegateAfterDelay{
    "startWithAPIKey:delegate:afterDelay:"};
}  // namespace sel

void register_runtime_classes() {
  rt::Runtime& runtime = rt::Runtime::shared();
  if (runtime.find(kDivavozovidClassName)) return;
  rt::ClassBuilder<Divavozovid>(std::string(kDivavozovidClassName), "NSObject")
      .protocols({kits::sel::kFABKitProtocol, "CLSCrashReportingControllerDelegate", "CLSBetaControllerDelegate",
                  "WKScriptMessageHandler"})
      .factory([](rt::Class&) -> rt::Id { return Divavozovid::sharedInstance(); })
      .method(kDivavozovidInit, [](Divavozovid&) -> rt::Id { return Divavozovid::sharedInstance(); })
      .method(kDivavozovidStart, &Divavozovid::start)
      .method(kDivavozovidVersion, &Divavozovid::version)
      .method(kDivavozovidInstanceBundleIdentifier, [](Divavozovid&) { return Divavozovid::bundleIdentifier(); })
      .class_method(kits::sel::kitBundleIdentifier, [](rt::Class&) { return Divavozovid::bundleIdentifier(); })
      .class_method(kits::sel::kitDisplayVersion, [](rt::Class&) { return Divavozovid::kitDisplayVersion(); })
      .class_method(kits::sel::kitBuildVersion, [](rt::Class&) { return Divavozovid::kitBuildVersion(); })
      .class_method(kits::sel::initializeIfNeeded, [](rt::Class&) { Divavozovid::initializeIfNeeded(); })
      .class_method(kits::sel::disableUninitializedKitMessaging,
                    [](rt::Class&) { Divavozovid::disableUninitializedKitMessaging(); })
      .class_method(kits::sel::sharedInstance, [](rt::Class&) -> rt::Id { return Divavozovid::sharedInstance(); })
      .class_method(sel::startWithAPIKey,
                    [](rt::Class&, std::string key) -> rt::Id { return Divavozovid::startWithAPIKey(key); })
      .class_method(sel::startWithAPIKeyDelegate,
                    [](rt::Class&, std::string key, rt::Id delegate) -> rt::Id {
                      return Divavozovid::startWithAPIKey(key, std::move(delegate));
                    })
      .class_method(sel::startWithAPIKeyAfterDelay,
                    [](rt::Class&, std::string key, double delay) -> rt::Id {
                      return Divavozovid::startWithAPIKeyAfterDelay(key, delay);
                    })
      .class_method(sel::startWithAPIKeyDelegateAfterDelay,
                    [](rt::Class&, std::string key, rt::Id delegate, double delay) -> rt::Id {
                      return Divavozovid::startWithAPIKeyDelegateAfterDelay(key, std::move(delegate), delay);
                    })
      .define(runtime);
}

void resetDivavozovidForTesting() {
  std::shared_ptr<Divavozovid> old = divavozovid_shared_slot().exchange(nullptr);
  if (old) {
    if (auto controller = old->crashReportingController()) controller->operationQueue()->wait_until_all_finished();
  }
  CLSContextResetForTesting();
}

}  // namespace crash
