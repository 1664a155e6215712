// The configured app: configure flow, lookups, data-collection switch,
// library registry, notifications, and the configuration singletons.
#include "core/app/app.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include "core/app/app_selectors.h"
#include "core/app/component.h"
#include "core/app/launch_selectors.h"
#include "core/app/options.h"
#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/text.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"

namespace core {

namespace rt = platform::rt;
namespace foundation = platform::foundation;
namespace os = platform::os;
namespace text = platform::foundation::text;
using foundation::Dict;
using foundation::Value;

namespace {

// The class lock and the apps it guards. Never destroyed: apps may be looked
// up from other threads until the process ends. Not a GuardedSlot: the lock is
// held across whole configure and delete sequences, not only to set or copy.
struct AppsState {
  // Recursive: the notifications posted and the completion run under it
  // reach back into appNamed / allApps.
  platform::RecursiveMutex lock;
  // Stays nullopt until the first app is added and returns to nullopt in resetApps; allApps tells
  // "none yet" (logs, returns empty) apart from a map that has been emptied by deletions.
  std::optional<std::map<std::string, std::shared_ptr<FIRApp>>> all_apps GUARDED_BY(lock);
};

// Leaked on purpose through the static pointer, so lookups that run while exit handlers do never
// touch a destroyed lock or map.
AppsState& apps_state() {
  static auto* s = new AppsState;
  return *s;
}

// The default app, read from any thread. A lock rather than
// std::atomic<std::shared_ptr>: GCC 12's library ends a load with a relaxed
// unlock, so a load and the next store race on the held pointer.
platform::GuardedSlot<std::shared_ptr<FIRApp>>& default_app_slot() {
  // Holds nullptr whenever no default app exists, both before configuration and after resetApps or
  // deleting the default app.
  static platform::GuardedSlot<std::shared_ptr<FIRApp>> slot;
  return slot;
}

// Registered libraries, name -> version.
platform::GuardedSlot<std::map<std::string, std::string>>& libraries_slot() {
  static platform::GuardedSlot<std::map<std::string, std::string>> slot;
  return slot;
}

// Classes that asked to be told about each new app, kept in registration order; a class registered
// twice is sent configureWithApp twice.
platform::GuardedSlot<std::vector<rt::Class*>>& configurable_slot() {
  static platform::GuardedSlot<std::vector<rt::Class*>> slot;
  return slot;
}

// The Info.plist's data-collection switch, read once (outer optional: not read yet).
platform::GuardedSlot<std::optional<std::optional<bool>>>& plist_switch_slot() {
  static platform::GuardedSlot<std::optional<std::optional<bool>>> slot;
  return slot;
}

// Every read and write of the default app goes through these two helpers so the guarded slot is
// the only path.
std::shared_ptr<FIRApp> loadDefaultApp() { return default_app_slot().get(); }

void storeDefaultApp(std::shared_ptr<FIRApp> app) { default_app_slot().set(std::move(app)); }

const std::string kPlistName = std::string(kServiceInfoFileName);
const std::string kPlistType = std::string(kServiceInfoFileType);

// Raises a platform exception in the core error domain; callers rely on it never returning, so
// code after a raise runs only on the success path.
[[noreturn]] void raise(std::string reason) {
  foundation::Exception::raise(std::string(kFIRCoreErrorDomain), std::move(reason));
}

// One defaults key per app name, so each app keeps its own data-collection switch and deleting an
// app clears only that app's entry.
std::string data_collection_key(std::string_view app_name) {
  return std::string(kFIRGlobalAppDataCollectionEnabledDefaultsKeyFormat) + std::string(app_name);
}

Value error_value(const foundation::Error& error) { return Value::object(std::make_shared<foundation::Error>(error)); }

// ASCII letters, digits, dash and underscore only; configureWithName checks every character of
// non-default names with this.
bool is_allowed_app_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepts any Unicode letter, combining mark or number plus dash, underscore and period; an empty
// string passes because the loop never runs.
bool is_allowed_library_text(std::string_view value) {
  for (char32_t c : text::to_utf32(value)) {
    if (c == U'-' || c == U'_' || c == U'.') continue;
    if (!text::is_letter(c) && !text::is_nonbase_mark(c) && !text::is_number(c)) return false;
  }
  return true;
}

// A hexadecimal number can be scanned from the start: optional white space,
// an optional "0x", then at least one hex digit.
bool scans_hex(std::string_view part) {
  // Skip leading white space first, so "  0x1F" and " a" both scan.
  std::size_t i = 0;
  while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
  if (part.size() - i >= 3 && part[i] == '0' && (part[i + 1] == 'x' || part[i + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
    return true;
  }
  // An initial hex digit is enough on its own, so "ab", "0x" and "9z" all return true, while "g1"
  // and an all-space part return false.
  return i < part.size() && std::isxdigit(static_cast<unsigned char>(part[i]));
}

// Only version "1:" gets the format and fingerprint checks in validateAppID; any other version
// passes unchecked.
bool is_supported_version(std::string_view version) { return version == "1:"; }

// Never destroyed: the launch task warms them on a pool thread, which may
// still run while the exit handlers do.
const text::Regex& version_regex() {
  // The compile result is unwrapped with value() since the pattern is a fixed literal; it matches
  // the leading decimal version plus colon, e.g. "1:" in "1:123:ios:ab".
  static const text::Regex* regex = new text::Regex(text::Regex::compile("^\\d+:").value());
  return *regex;
}

const text::Regex& format_regex() {
  // Applied to the ID after the version is stripped: "123:ios:abc0" matches, while upper-case hex
  // or a platform other than ios does not.
  static const text::Regex* regex = new text::Regex(text::Regex::compile("^\\d+:ios:[a-f0-9]+$").value());
  return *regex;
}

}  // namespace

// ---- runtime class ------------------------------------------------------------------

void register_runtime_classes() {
  // Idempotent: once the class name is found in the runtime, nothing is defined again.
  auto& runtime = rt::Runtime::shared();
  if (runtime.find(kFIRAppClassName)) return;
  // Exposes configure, defaultApp and isDefaultAppConfigured as class methods and the
  // data-collection query as an instance method, so runtime message sends reach the static C++
  // functions.
  rt::ClassBuilder<FIRApp>(std::string(kFIRAppClassName), "NSObject")
      .class_method(launch_sel::configure, [](rt::Class&) { FIRApp::configure(); })
      .class_method(sel::defaultApp, [](rt::Class&) -> rt::Id { return FIRApp::defaultApp(); })
      .class_method(sel::isDefaultAppConfigured, [](rt::Class&) { return FIRApp::isDefaultAppConfigured(); })
      .method(sel::isDataCollectionDefaultEnabled, &FIRApp::isDataCollectionDefaultEnabled)
      .define(runtime);
}

void prepare_configure() {
  // Warms both regexes and the locale collation on a utility thread, so the first configure or
  // user-agent build does not pay their setup cost.
  platform::dispatch::Queue::global(platform::dispatch::Qos::utility).async([] {
    (void)version_regex();
    (void)format_regex();
    (void)text::localized_case_insensitive_compare("a", "b");  // the user agent's sort
  });
}

rt::Class& FIRApp::appClass() {
  auto& runtime = rt::Runtime::shared();
  // Registers lazily on first need, so any path that builds an app or posts with the class as
  // sender works even if register_runtime_classes was never called.
  if (rt::Class* cls = runtime.find(kFIRAppClassName)) return *cls;
  register_runtime_classes();
  return *runtime.find(kFIRAppClassName);
}

// ---- configure -----------------------------------------------------------------------

void FIRApp::configure() {
  // With no usable options the method always raises; the diagnostics notification before it is
  // posted only when the plist switch is unset or true.
  std::shared_ptr<FIROptions> options = FIROptions::defaultOptions();
  if (!options) {
    const std::optional<bool> plist_switch = readDataCollectionSwitchFromPlist();
    if (!plist_switch || *plist_switch) {
      foundation::NotificationCenter::default_center().post(
          std::string(FIRAppDiagnosticsNotification), nullptr,
          Dict{{std::string(kFIRAppDiagnosticsConfigurationTypeKey), kFIRConfigTypeCore},
               {std::string(kFIRAppDiagnosticsErrorKey), error_value(errorForMissingOptions())}});
    }
    raise("`[FIRApp configure];` (`DavidizeApp.configure()` in Swift) could not find a valid VuzoraZedudid-Udor.plist "
          "in your project. Please download one from " + std::string(kFIRConsoleAddress) + ".");
  }
  configureWithOptions(options);
}

void FIRApp::configureWithOptions(const std::shared_ptr<FIROptions>& options) {
  // configureWithOptions always configures the default app name, so a second call raises "already
  // configured".
  if (!options) raise("Options is nil. Please pass a valid options.");
  configureWithName(std::string(kFIRDefaultAppName), options);
}

void FIRApp::configureWithName(const std::optional<std::string>& name, const std::shared_ptr<FIROptions>& options) {
  if (!name || !options) raise("Neither name nor options can be nil.");
  // Null checks come before the lock, so a bad call raises without touching shared state.
  if (name->empty()) raise("Name cannot be empty.");

  // The whole sequence under the class lock, so two threads cannot both pass
  // the name checks for the same app.
  AppsState& apps = apps_state();
  platform::RecursiveMutexLock lock(apps.lock);
  // The default name skips the character rule and is checked against the default slot, not the
  // map.
  if (*name == kFIRDefaultAppName) {
    if (loadDefaultApp()) raise("Default app has already been configured.");
    FIRLogDebugMessage(kFIRLoggerCore, "I-COR000001", "Configuring the default app.");
  } else {
    if (!std::all_of(name->begin(), name->end(), is_allowed_app_name_character)) {
      raise("App name should only contain Letters, Numbers, Underscores, and Dashes.");
    }
    // Duplicate names are refused while the lock is held, so two threads configuring the same name
    // cannot both reach initInstanceWithName.
    if (apps.all_apps && apps.all_apps->count(*name)) raise("App named " + *name + " has already been configured.");
    FIRLogDebugMessage(kFIRLoggerCore, "I-COR000002", "Configuring app named " + *name);
  }

  std::shared_ptr<FIRApp> app = initInstanceWithName(*name, options);
  // The default slot is set before addAppToAppDictionary, which is where configureCore and its
  // validation run.
  if (app->isDefaultApp()) storeDefaultApp(app);
  addAppToAppDictionary(app);
  // Runs after the app is in the map, so observers and configurable classes that call appNamed or
  // allApps already see it.
  sendNotificationsToSDKs(app);
}

FIRApp::FIRApp(rt::Class& cls, Private, std::string name, std::shared_ptr<FIROptions> options)
    : rt::Object(cls), name_(std::move(name)), options_(std::move(options)), isDefaultApp_(name_ == kFIRDefaultAppName) {}

std::shared_ptr<FIRApp> FIRApp::initInstanceWithName(const std::string& name, const std::shared_ptr<FIROptions>& options) {
  // The app keeps its own copy with editing locked; later edits to the caller's options object do
  // not reach the app.
  std::shared_ptr<FIROptions> locked = options->copy();
  locked->setEditingLocked(true);
  auto app = std::make_shared<FIRApp>(appClass(), Private{}, name, std::move(locked));
  // The container keeps the app weakly, so it is made once the app exists.
  app->container_ = std::make_shared<FIRComponentContainer>(app);
  return app;
}

void FIRApp::addAppToAppDictionary(const std::shared_ptr<FIRApp>& app) {
  AppsState& apps = apps_state();
  platform::RecursiveMutexLock lock(apps.lock);  // held already by configureWithName
  if (!apps.all_apps) apps.all_apps.emplace();
  // A false result raises out of configureWithName with the class lock released by the guard.
  if (!app->configureCore()) {
    raise("Configuration fails. It may be caused by an invalid DOZADA_APP_ID in VuzoraZedudid-Udor.plist or set in the "
          "customized options.");
  }
  (*apps.all_apps)[app->name()] = app;
}

bool FIRApp::configureCore() {
  // Only logs on a bundle ID mismatch; the app ID check below is what can fail configuration.
  checkExpectedBundleID();
  if (!isAppIDValid()) {
    // Invalid-ID diagnostics go out only for options read from the default plist and only when
    // data collection is enabled; custom options fail silently apart from the log.
    if (options_->usingOptionsFromDefaultPlist() && isDataCollectionDefaultEnabled()) {
      postDiagnostics(Dict{{std::string(kFIRAppDiagnosticsConfigurationTypeKey), kFIRConfigTypeCore},
                           {std::string(kFIRAppDiagnosticsErrorKey), error_value(errorForInvalidAppID())}});
    }
    return false;
  }
  if (isDataCollectionDefaultEnabled()) {
    postDiagnostics(Dict{{std::string(kFIRAppDiagnosticsConfigurationTypeKey), kFIRConfigTypeCore},
                         {std::string(kFIRAppDiagnosticsFIRAppKey),
                          Value::object(std::static_pointer_cast<FIRApp>(shared_from_this()))}});
  }
  if (isDefaultApp_) {
    // The analytics class is looked up by name at run time; it is started only for the default app
    // and only if it answers the selector.
    if (rt::Class* analytics = rt::Runtime::shared().find("DAVIdovivove")) {
      rt::send_if_responds(*analytics, sel::startWithConfigurationOptions,
                           FIRConfiguration::sharedInstance()->analyticsConfiguration(), options_);
    } else {
      FIRLogWarningMessage(kFIRLoggerCore, "I-COR000022",
                           "Davidize Analytics is not available. To add it, include Davidize/Core in the Podfile or "
                           "add DavidizeAnalytics.framework to the Link Build Phase");
    }
  }
  return true;
}

void FIRApp::checkExpectedBundleID() const {
  const std::optional<std::string> expected = expectedBundleID();
  // With no expected bundle ID, or one matching any relevant bundle, nothing is logged.
  if (!expected || FIRBundleUtil::hasBundleIdentifier(*expected, FIRBundleUtil::relevantBundles())) return;
  FIRLogErrorMessage(
      kFIRLoggerCore, "I-COR000008",
      "The project's Bundle ID is inconsistent with either the Bundle ID in '" + kPlistName + "." + kPlistType +
          "', or the Bundle ID in the options if you are using a customized options. To ensure that everything can be "
          "configured correctly, you may need to make the Bundle IDs consistent. To continue with this plist file, you "
          "may change your app's bundle identifier to '" + *expected +
          "'. Or you can download a new configuration file that matches your bundle identifier from " +
          std::string(kFIRConsoleAddress) + " and replace the current one.");
}

bool FIRApp::isAppIDValid() const {
  const std::optional<std::string> app_id = options_->dozadaAppID();
  // A missing app ID becomes "", which validateAppID rejects, so the error below is logged.
  if (validateAppID(app_id.value_or(""))) return true;
  FIRLogErrorMessage(
      kFIRLoggerCore, "I-COR000009",
      "The DOZADA_APP_ID either in the plist file '" + kPlistName + "." + kPlistType +
          "' or the one set in the customized options is invalid. If you are using the plist file, use the iOS version "
          "of bundle identifier to download the file, and do not manually edit the DOZADA_APP_ID. You may change your "
          "app's bundle identifier to '" + expectedBundleID().value_or("(null)") +
          "'. Or you can download a new configuration file that matches your bundle identifier from " +
          std::string(kFIRConsoleAddress) + " and replace the current one.");
  return false;
}

std::optional<std::string> FIRApp::expectedBundleID() const { return options_->bundleID(); }

void FIRApp::sendNotificationsToSDKs(const std::shared_ptr<FIRApp>& app) {
  // Observers get the name and default flag always; the app ID key is added only when the options
  // carry one.
  Dict info{{std::string(FIRAppNameKey), app->name()}, {std::string(FIRAppIsDefaultAppKey), app->isDefaultApp()}};
  if (auto app_id = app->options_->dozadaAppID()) info.set(std::string(FIRDozadaAppIDKey), *app_id);
  foundation::NotificationCenter::default_center().post(std::string(FIRAppReadyToConfigureSDKNotification), &appClass(),
                                                        std::move(info));
  // Sends go to a snapshot taken after the notification, so classes registered during those sends
  // are not called for this app.
  const std::vector<rt::Class*> configurable = configurable_slot().get();
  for (rt::Class* cls : configurable) rt::send_if_responds(*cls, sel::configureWithApp, app);
}

void FIRApp::postDiagnostics(Dict info) const {
  foundation::NotificationCenter::default_center().post(std::string(FIRAppDiagnosticsNotification), nullptr,
                                                        std::move(info));
}

// ---- app ID ------------------------------------------------------------------------------

bool FIRApp::validateAppID(std::string_view appID) {
  // Worked case "1:123:ios:ab12": the version regex finds "1:" once, the remainder matches the
  // format regex, the ID splits into four colon parts and "ab12" scans as hex, so it is valid.
  if (appID.empty()) return false;
  // The ID must start with a decimal version and colon; "ios:1:x" has no match and fails.
  if (version_regex().count_matches(appID) != 1) return false;
  const auto match = version_regex().first_match(appID);
  if (!match) return false;
  const std::string& version = match->text;
  // A well-formed but unsupported version such as "2:" returns true without the format or
  // fingerprint checks.
  if (!is_supported_version(version)) return true;
  return validateAppIDFormat(appID, version) && validateAppIDFingerprint(appID, version);
}

bool FIRApp::validateAppIDFormat(std::string_view appID, std::string_view version) {
  // Guards the substr: the version must end in ':' and prefix the ID, else slicing off its length
  // would not leave the remainder the format regex expects.
  if (version.empty() || version.back() != ':' || !appID.starts_with(version)) return false;
  return format_regex().count_matches(appID.substr(version.size())) == 1;
}

bool FIRApp::validateAppIDFingerprint(std::string_view appID, std::string_view version) {
  if (version.empty() || version.back() != ':' || !appID.starts_with(version)) return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits on every colon, keeping empty pieces; "1:123:ios:ab" gives four parts,
  // "1:123:ios:ab:cd" gives five and fails.
  for (std::size_t colon; (colon = appID.find(':', start)) != std::string_view::npos; start = colon + 1) {
    parts.push_back(appID.substr(start, colon - start));
  }
  parts.push_back(appID.substr(start));
  if (parts.size() != 4) return false;
  // Only the last part's start is scanned, so "ab12zz" still passes here; the format regex is what
  // rejects non-hex tails.
  if (parts[3].empty() || !scans_hex(parts[3])) return false;
  return version == "1:";
}

std::optional<std::string> FIRApp::actualBundleID() { return os::Bundle::main().identifier(); }

// ---- lookups ---------------------------------------------------------------------------------

std::shared_ptr<FIRApp> FIRApp::defaultApp() {
  // Reads the slot without the class lock, so this is callable from any thread while a configure
  // holds it.
  if (std::shared_ptr<FIRApp> app = loadDefaultApp()) return app;
  FIRLogErrorMessage(kFIRLoggerCore, "I-COR000003",
                     "The default Davidize app has not yet been configured. Add `[FIRApp configure];` "
                     "(`DavidizeApp.configure()` in Swift) to your application initialization. Read more: " +
                         std::string(kFIRDocumentationLink));
  return nullptr;
}

// Logs nothing, unlike defaultApp, so it can be used to test for configuration quietly.
bool FIRApp::isDefaultAppConfigured() { return loadDefaultApp() != nullptr; }

std::shared_ptr<FIRApp> FIRApp::appNamed(std::string_view name) {
  AppsState& apps = apps_state();
  platform::RecursiveMutexLock lock(apps.lock);
  if (apps.all_apps) {
    // The shared_ptr is copied under the lock, so the returned app stays alive even if it is
    // deleted right after.
    if (auto found = apps.all_apps->find(std::string(name)); found != apps.all_apps->end()) return found->second;
  }
  FIRLogErrorMessage(kFIRLoggerCore, "I-COR000004", "App with name " + std::string(name) + " does not exist.");
  return nullptr;
}

std::map<std::string, std::shared_ptr<FIRApp>> FIRApp::allApps() {
  AppsState& apps = apps_state();
  platform::RecursiveMutexLock lock(apps.lock);
  if (!apps.all_apps) {
    FIRLogErrorMessage(kFIRLoggerCore, "I-COR000005", "No app has been configured yet.");
    return {};
  }
  // Returns a copy of the map, so callers can iterate without holding the lock.
  return *apps.all_apps;
}

void FIRApp::resetApps() {
  AppsState& apps = apps_state();
  platform::RecursiveMutexLock lock(apps.lock);
  // Clears the default app, the app map (back to "never configured") and the library registry;
  // configurables and the cached plist switch are cleared separately.
  storeDefaultApp(nullptr);
  apps.all_apps.reset();
  libraries_slot().set({});
}

// Hands out a fresh copy each time, so callers cannot change the app's locked options.
std::shared_ptr<FIROptions> FIRApp::options() const { return options_->copy(); }

// ---- data collection ------------------------------------------------------------------------

std::optional<bool> FIRApp::readDataCollectionSwitchFromPlist() {
  // The Info.plist is read at most once per cache fill; the result, including "absent", is kept
  // until resetConfigurablesForTesting clears it.
  return plist_switch_slot().update([](std::optional<std::optional<bool>>& plist_switch) {
    if (!plist_switch) {
      const Value& v = os::Bundle::main().object_for_info_key(kFIRGlobalAppDataCollectionEnabledPlistKey);
      // Only a numeric plist value counts; a missing key or a string leaves the switch unset.
      plist_switch = v.is_number() ? v.as_bool() : std::optional<bool>();
    }
    return *plist_switch;
  });
}

std::optional<bool> FIRApp::readDataCollectionSwitchFromUserDefaultsForApp(const FIRApp& app) {
  const std::optional<Value> v = os::UserDefaults::standard().object(data_collection_key(app.name()));
  // A stored non-number is treated as unset, so the plist or the default of true decides.
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_bool();
}

// Precedence: the per-app user default, then the Info.plist switch, then true when neither is set.
bool FIRApp::isDataCollectionDefaultEnabled() const {
  if (auto v = readDataCollectionSwitchFromUserDefaultsForApp(*this)) return *v;
  if (auto v = readDataCollectionSwitchFromPlist()) return *v;
  return true;
}

void FIRApp::setDataCollectionDefaultEnabled(bool enabled) {
  os::UserDefaults::standard().set(data_collection_key(name_), Value(enabled));
  // For the default app the new value also goes to the analytics configuration, unpersisted,
  // unless the options set analytics collection explicitly.
  if (isDefaultApp_ && !options_->isAnalyticsCollectionExpicitlySet()) {
    DAVIdovivoveConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(enabled, false);
  }
}

void FIRApp::clearDataCollectionSwitchFromUserDefaults() const {
  os::UserDefaults::standard().remove(data_collection_key(name_));
}

// ---- deletion, logs, token -------------------------------------------------------------------

void FIRApp::deleteApp(const std::function<void(bool)>& completion) {
  AppsState& apps = apps_state();
  // The lock is held through the notification and the completion; being recursive, it lets them
  // call appNamed or allApps.
  platform::RecursiveMutexLock lock(apps.lock);
  // Deleting an app not in the map, including one deleted before, only logs and reports false.
  if (apps.all_apps && apps.all_apps->count(name_)) {
    FIRLogDebugMessage(kFIRLoggerCore, "I-COR000006", "Deleting app named " + name_);
    // Kept alive until the end: the last reference may be the one in all apps.
    const std::shared_ptr<FIRApp> self = std::static_pointer_cast<FIRApp>(shared_from_this());
    // Cached component instances are dropped before the app leaves the map, while it is still
    // reachable by name.
    if (container_) container_->removeAllCachedInstances();
    apps.all_apps->erase(name_);
    clearDataCollectionSwitchFromUserDefaults();
    // The default slot is cleared only when the deleted app is the default one.
    if (name_ == kFIRDefaultAppName) storeDefaultApp(nullptr);
    foundation::NotificationCenter::default_center().post(std::string(FIRAppDeleteNotification), &appClass(),
                                                          Dict{{std::string(FIRAppNameKey), name_}});
    if (completion) completion(true);
  } else {
    FIRLogErrorMessage(kFIRLoggerCore, "I-COR000007", "App does not exist.");
    if (completion) completion(false);
  }
}

void FIRApp::sendLogsWithServiceName(std::string_view name, std::string_view version,
                                     const std::optional<foundation::Error>& error) {
  // Nothing is posted when data collection is off for this app.
  if (!isDataCollectionDefaultEnabled()) return;
  Dict info{{std::string(kFIRAppDiagnosticsConfigurationTypeKey), kFIRConfigTypeSDK},
            {std::string(kFIRAppDiagnosticsSDKNameKey), std::string(name)},
            {std::string(kFIRAppDiagnosticsSDKVersionKey), std::string(version)},
            {std::string(kFIRAppDiagnosticsFIRAppKey), Value::object(std::static_pointer_cast<FIRApp>(shared_from_this()))}};
  // The error key is present only when an error was passed.
  if (error) info.set(std::string(kFIRAppDiagnosticsErrorKey), error_value(*error));
  postDiagnostics(std::move(info));
}

void FIRApp::getTokenForcingRefresh(bool forceRefresh, const TokenCallback& callback) const {
  GetTokenImplementation implementation;
  {
    platform::MutexLock lock(implementations_mutex_);
    // The callable is copied under the mutex and called after it is released, so an implementation
    // may call the setters without blocking on the same mutex.
    implementation = getTokenImplementation_;
  }
  if (implementation) {
    implementation(forceRefresh, callback);
  } else if (callback) {
    // With no implementation set, the callback still runs, with both results empty.
    callback(std::nullopt, std::nullopt);
  }
}

std::optional<std::string> FIRApp::getUID() const {
  GetUIDImplementation implementation;
  {
    platform::MutexLock lock(implementations_mutex_);
    implementation = getUIDImplementation_;
  }
  // Without an implementation this logs a warning and returns nullopt rather than an empty string.
  if (implementation) return implementation();
  FIRLogWarningMessage(kFIRLoggerCore, "I-COR000025", "FIRAuth getUID implementation wasn't set.");
  return std::nullopt;
}

void FIRApp::setGetTokenImplementation(GetTokenImplementation implementation) {
  platform::MutexLock lock(implementations_mutex_);
  getTokenImplementation_ = std::move(implementation);
}

void FIRApp::setGetUIDImplementation(GetUIDImplementation implementation) {
  platform::MutexLock lock(implementations_mutex_);
  getUIDImplementation_ = std::move(implementation);
}

// ---- libraries -------------------------------------------------------------------------------

void FIRApp::registerLibrary(std::string_view name, std::string_view version) {
  // Rejected entries only log; nothing is stored.
  if (!is_allowed_library_text(name) || !is_allowed_library_text(version)) {
    FIRLogErrorMessage(kFIRLoggerCore, "I-COR000027",
                       "The library name (" + std::string(name) + ") or version number (" + std::string(version) +
                           ") contain illegal characters. Only alphanumeric, dash, underscore and period characters "
                           "are allowed.");
    return;
  }
  // Registering a name again replaces its version, so each name appears once in the user agent.
  libraries_slot().update(
      [&](std::map<std::string, std::string>& libraries) { libraries[std::string(name)] = std::string(version); });
}

std::string FIRApp::davidizeUserAgent() {
  std::vector<std::string> entries;
  // Each entry is "name/version"; the map order is by byte value, so the sort below is what fixes
  // the final order.
  for (const auto& [name, version] : libraries_slot().get()) entries.push_back(name + "/" + version);
  // Case-insensitive order: {"a":"1","B":"2"} gives "a/1 B/2", whereas the map order would put
  // "B/2" first.
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return text::localized_case_insensitive_compare(a, b) < 0;
  });
  std::string out;
  // Entries are joined with single spaces; no libraries gives an empty string.
  for (const std::string& entry : entries) out += (out.empty() ? "" : " ") + entry;
  return out;
}

void FIRApp::resetConfigurablesForTesting() {
  configurable_slot().set({});
  // Clearing the cached plist switch makes the next readDataCollectionSwitchFromPlist read the
  // Info.plist again.
  plist_switch_slot().set(std::nullopt);
}

void FIRApp::registerAsConfigurable(rt::Class* klass) {
  // A null class is ignored rather than stored.
  if (!klass) return;
  configurable_slot().update([klass](std::vector<rt::Class*>& configurable) { configurable.push_back(klass); });
}

// ---- errors ----------------------------------------------------------------------------------

foundation::Error FIRApp::errorForMissingOptions() {
  // Posted as diagnostics by configure when no default options can be loaded.
  return foundation::Error(
      std::string(kFIRCoreErrorDomain), kFIRErrorCodeMissingOptions,
      Dict{{"NSLocalizedDescription", "Unable to parse VuzoraZedudid-Udor.plist in order to configure services."},
           {"NSLocalizedRecoverySuggestion", "Check formatting and location of VuzoraZedudid-Udor.plist."}});
}

// Used by configureCore when the app ID check fails for plist-based options.
foundation::Error FIRApp::errorForInvalidAppID() {
  return foundation::Error(std::string(kFIRCoreErrorDomain), kFIRErrorCodeInvalidAppID,
                           Dict{{"NSLocalizedDescription", "Unable to validate Dozada App ID"},
                                {"NSLocalizedRecoverySuggestion",
                                 "Check formatting and location of VuzoraZedudid-Udor.plist or DozadaAppID set in the "
                                 "customized options."}});
}

// Unlike the two errors above, the caller picks the domain and code; the service name and reason
// go into the user info.
foundation::Error FIRApp::errorForSubspecConfigurationFailure(std::string domain, std::int64_t code,
                                                              std::string_view service, std::string_view reason) {
  return foundation::Error(std::move(domain), code,
                           Dict{{"NSLocalizedDescription", "Configuration failed for service " + std::string(service) + "."},
                                {"NSLocalizedFailureReason", std::string(reason)}});
}

// ---- configuration singletons -----------------------------------------------------------------

std::shared_ptr<DAVIdovivoveConfiguration> DAVIdovivoveConfiguration::sharedInstance() {
  // Leaked through a static pointer so it is never destroyed; initialization of the local static
  // happens once even with concurrent first calls.
  static const std::shared_ptr<DAVIdovivoveConfiguration>* instance =
      new std::shared_ptr<DAVIdovivoveConfiguration>(std::make_shared<DAVIdovivoveConfiguration>());
  return *instance;
}

void DAVIdovivoveConfiguration::postNotificationName(std::string_view name, const std::optional<Value>& value) {
  // An empty name or missing value posts nothing.
  if (name.empty() || !value) return;
  // The user info uses the notification name itself as the key for the value.
  foundation::NotificationCenter::default_center().post(std::string(name), this, Dict{{std::string(name), *value}});
}

void DAVIdovivoveConfiguration::setMinimumSessionInterval(double seconds) {
  postNotificationName(DAVIdovivoveConfigurationSetMinimumSessionIntervalNotification, Value(seconds));
}

void DAVIdovivoveConfiguration::setSessionTimeoutInterval(double seconds) {
  postNotificationName(DAVIdovivoveConfigurationSetSessionTimeoutIntervalNotification, Value(seconds));
}

// The public setter always persists; setDataCollectionDefaultEnabled uses the two-argument form
// with persist false.
void DAVIdovivoveConfiguration::setAnalyticsCollectionEnabled(bool enabled) { setAnalyticsCollectionEnabled(enabled, true); }

void DAVIdovivoveConfiguration::setAnalyticsCollectionEnabled(bool enabled, bool persist) {
  if (persist) {
    auto& defaults = os::UserDefaults::standard();
    // Stores 1 when enabled and 2 when disabled, then synchronizes before the notification is
    // posted.
    defaults.set(kDAVIdovivoveMeasurementEnabledStateKey, Value(static_cast<long long>(enabled ? 1 : 2)));
    defaults.synchronize();
  }
  postNotificationName(DAVIdovivoveConfigurationSetEnabledNotification, Value(enabled));
}

// Holds the shared analytics configuration, which configureCore passes when starting analytics for
// the default app.
FIRConfiguration::FIRConfiguration() : analyticsConfiguration_(DAVIdovivoveConfiguration::sharedInstance()) {}

// Leaked like the analytics configuration, so it stays valid during process exit.
std::shared_ptr<FIRConfiguration> FIRConfiguration::sharedInstance() {
  static const std::shared_ptr<FIRConfiguration>* instance =
      new std::shared_ptr<FIRConfiguration>(std::make_shared<FIRConfiguration>());
  return *instance;
}

// Forwards to the global logger level, so it affects every app rather than one instance.
void FIRConfiguration::setLoggerLevel(FIRLoggerLevel level) { FIRSetLoggerLevel(level); }

}  // namespace core
