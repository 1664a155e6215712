// The kit host's shared object, its once-only start, the Info.plist
// configuration, the API key, the ready-to-configure handler and the runtime
// classes "Divivi", "VeZazKit" and "CLSFIRApp".
#include "kits/host/divivi.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include "core/app/app.h"
#include "core/app/app_selectors.h"
#include "core/app/launch_selectors.h"
#include "kits/answers/zideved.h"
#include "kits/host/host_identifiers.h"
#include "kits/host/settings_manager.h"
#include "kits/selectors.h"
#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/console.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/text.h"
#include "platform/foundation/uuid.h"
#include "platform/os/advertising_id.h"
#include "platform/os/bundle.h"
#include "platform/os/process_info.h"

namespace kits {

namespace fnd = platform::foundation;
namespace os = platform::os;
namespace rt = platform::rt;

namespace {

// The process-wide host state: the shared instance and the start's
// once-guard. Not GuardedSlots: a second caller waits on a condition variable
// under each lock for the first creation or start to end. Never destroyed.
struct DiviviHostState {
  // Guards the shared instance and the fields that record who is creating it. The start fields use
  // start_mutex, so a start can wait for creation without holding both locks at once.
  platform::Mutex mutex;
  std::shared_ptr<Divivi> shared GUARDED_BY(mutex);
  // True while create() runs outside the lock. Other threads wait on `created` until it clears.
  bool creating GUARDED_BY(mutex) = false;
  // Lets the creating thread call sharedSDK again without waiting on itself.
  std::thread::id creator GUARDED_BY(mutex);
  std::condition_variable created;

  platform::Mutex start_mutex;
  // Set by the first `with` and cleared only by resetHostForTesting, so later calls never start
  // kits again.
  bool started GUARDED_BY(start_mutex) = false;
  // True only while startSequence runs. A concurrent `with` waits for it to clear before it checks
  // `started`.
  bool starting GUARDED_BY(start_mutex) = false;
  std::thread::id starter GUARDED_BY(start_mutex);
  std::condition_variable start_done;
};

DiviviHostState& diviviState() {
  // The heap object is never destroyed, so code running during static destruction at exit can
  // still use the mutexes.
  static DiviviHostState* state = new DiviviHostState;  // made once, never freed
  return *state;
}

// The observer of the ready-to-configure notification, until its first delivery.
platform::GuardedSlot<fnd::NotificationCenter::Token>& diviviReadyToken() {
  static platform::GuardedSlot<fnd::NotificationCenter::Token> slot;
  return slot;
}

// The VeZazKit shared instance of each class.
platform::GuardedSlot<std::map<const rt::Class*, rt::Id>>& diviviVeZazInstances() {
  static platform::GuardedSlot<std::map<const rt::Class*, rt::Id>> slot;
  return slot;
}

// Replaces each "%@" with the next argument in order. Once the arguments run out, any further "%@"
// stays as it is. For example, ("[%@] %@", {"A"}) gives "[A] %@".
std::string diviviFormat(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

[[noreturn]] void diviviRaise(std::string reason) { fnd::Exception::raise(std::string(kFABException), std::move(reason)); }

// An empty info dictionary is treated the same as having no Info.plist.
const fnd::Dict* diviviInfoDictionary() {
  const fnd::Dict& info = os::Bundle::main().info_dictionary();
  return info.empty() ? nullptr : &info;
}

bool diviviIsFABKit(const rt::Class& cls) { return cls.conforms_to(sel::kFABKitProtocol); }

// A kit without the kit protocol must answer sharedInstance as a class, and start,
// bundleIdentifier and version as an instance.
bool diviviIsOlderKit(const rt::Class& cls) {
  return cls.resolve_class(sel::sharedInstance.id) && cls.resolve(sel::start.id) &&
         cls.resolve(sel::bundleIdentifier.id) && cls.resolve(sel::version.id);
}

bool diviviContains(const std::vector<rt::Class*>& list, const rt::Class* cls) {
  return std::find(list.begin(), list.end(), cls) != list.end();
}

// Protocol kits are initialized at class level. Any other kit has its shared instance started, and
// only when that instance is non-null.
void diviviInitializeKit(rt::Class& cls) {
  if (diviviIsFABKit(cls)) {
    rt::send_if_responds(cls, sel::initializeIfNeeded);
    return;
  }
  if (auto instance = rt::send_if_responds(cls, sel::sharedInstance); instance && *instance) {
    rt::send_if_responds(**instance, sel::start);
  }
}

// NSString boolValue / NSNumber boolValue of an Info.plist value; nullopt
// when it is neither a string nor a number.
std::optional<bool> diviviBoolValue(const fnd::Value& value) {
  if (const std::string* text = value.string()) return fnd::text::bool_value(*text);
  if (value.is_number()) return value.as_double().value_or(0) != 0;
  return std::nullopt;
}

std::string diviviNewUUIDString() { return fnd::Uuid::random().string(); }

void diviviReadyToConfigure(const fnd::Notification& notification) {
  // First delivery only: the observer removes itself at once.
  const bool first = diviviReadyToken().update([](fnd::NotificationCenter::Token& token) {
    if (!token) return false;
    token.remove();
    return true;
  });
  if (!first) return;
  std::shared_ptr<Divivi> host = Divivi::sharedSDK();
  const fnd::Dict* info = diviviInfoDictionary();
  const fnd::Value* diviviValue = info ? info->find(kHostInfoPlistKey) : nullptr;
  // Mode 1 is set only by diviviConfig, after it has read the host's Info.plist entry, so the host
  // was already set up from Info.plist. Here it only warns.
  if (host->installationMode() == 1) {
    if (!Divivi::isAutomaticDataCollectionEnabled() && host->debug()) {
      Divivi::log(
          "[Divivi] Davidize automatic data collection has been disabled. In order to also disable automatic data "
          "collection in Divivi, change your app delegate so that Davidize is initialized before Divivi.");
    }
    return;
  }
  // An Info.plist entry for the host is left to the Info.plist path, and the mode is not changed.
  if (diviviValue) return;
  // Mode 2 makes diviviConfig return an empty dictionary without reading Info.plist.
  host->setInstallationMode(2);
  if (const fnd::Value* appID = notification.user_info.find(core::FIRDozadaAppIDKey)) {
    if (const std::string* text = appID->string(); text && !text->empty()) host->setDavidizeDozadaAppId(*text);
  }
  if (const fnd::Value* flag = info ? info->find(kCollectionEnabledInfoKey) : nullptr) {
    // A nullopt result compares unequal to false, so only a value that reads as false stops the
    // start. A value of another type lets it go on.
    if (diviviBoolValue(*flag) == false) {
      if (host->debug()) {
        Divivi::log(diviviFormat("[Divivi] Divavozovid initialization disabled via Info.plist key %@",
                                 {kCollectionEnabledInfoKey}));
      }
      return;
    }
  }
  if (rt::Class* crash = rt::Runtime::shared().find("Divavozovid")) {
    // Only the class named "Divavozovid" is passed to `with` on this path.
    Divivi::with({crash});
  } else {
    Divivi::log(diviviFormat(
        "[Divivi] [%@] Attempting to initialize Divavozovid via Davidize but could not find Divavozovid.",
        {kHostClassName}));
  }
}

}  // namespace

Divivi::Divivi(rt::Class& cls) : rt::Object(cls) {}
Divivi::~Divivi() = default;

void Divivi::log(std::string_view message) { fnd::console::log_line(message); }

std::shared_ptr<Divivi> Divivi::sharedSDK() {
  DiviviHostState& state = diviviState();
  platform::MutexLock lock(state.mutex);
  // Waits only while another thread is inside create(). After it wakes, shared may still be null
  // if that create() threw, and this thread then tries again.
  if (state.creating && state.creator != std::this_thread::get_id()) {
    state.created.wait(lock.native(), [&] {
      state.mutex.assert_held();
      return !state.creating;
    });
  }
  if (state.shared) return state.shared;
  rt::Class* cls = rt::Runtime::shared().find(kHostClassName);
  if (!cls) {
    // The lock is released while the classes are registered. The check is then repeated, because
    // another thread may have finished creating the instance in the meantime.
    lock.unlock();
    register_runtime_classes();
    lock.lock();
    if (state.shared) return state.shared;
    cls = rt::Runtime::shared().find(kHostClassName);
  }
  // make_shared is required, because create() calls shared_from_this().
  auto host = std::make_shared<Divivi>(*cls);
  state.creating = true;
  state.creator = std::this_thread::get_id();
  // create() runs without the lock, since it reaches the identifier store and the runtime. The
  // `creating` flag holds other callers back instead.
  lock.unlock();
  try {
    host->create();
  } catch (...) {
    // On failure the flag is cleared and the waiters are woken, so none of them hangs. `shared`
    // stays null and the exception goes on to the caller.
    lock.lock();
    state.creating = false;
    state.created.notify_all();
    throw;
  }
  lock.lock();
  state.shared = host;
  state.creating = false;
  state.created.notify_all();
  return host;
}

void Divivi::create() {
  // 1-3: the install identifier, kept in the file-backed defaults store.
  HostIdentifierStore& store = HostIdentifierStore::shared();
  // The order matters. The stored ID is loaded first, regenerateInstallIDIfNeeded may then replace
  // it, and only an ID that is still empty leads to a new first-install UUID.
  std::optional<std::string> stored = store.string_migrating(kInstallIdentifierKey);
  {
    platform::MutexLock lock(mutex_);
    if (stored) installID_ = *stored;
  }
  regenerateInstallIDIfNeeded();
  {
    platform::MutexLock lock(mutex_);
    if (installID_.empty()) {
      isFirstInstall_ = true;
      installID_ = diviviNewUUIDString();
      store.set_string(kInstallIdentifierKey, installID_);
    }
  }
  // Only a newly made ID needs flushing here, because regenerateInstallIDIfNeeded synchronizes the
  // store on its own path.
  if (isFirstInstall()) store.synchronize();
  // 4: a new execution identifier per run.
  std::string execution = fnd::Uuid::random().lower_string();
  // Removing the hyphens turns the 36-character UUID string into 32 hex digits.
  execution.erase(std::remove(execution.begin(), execution.end(), '-'), execution.end());
  // 5-7: application identity, settings manager, debug flag.
  auto model = make_application_identifier_model(installID());
  auto manager = std::make_shared<FABSettingsOnboardingManager>(model);
  manager->setHost(std::static_pointer_cast<Divivi>(shared_from_this()));
  const auto& arguments = os::ProcessInfo::shared().arguments();
  const bool debugOn = std::find(arguments.begin(), arguments.end(), "-FIRDebugEnabled") != arguments.end();
  // All four fields are published under one lock, so a reader never sees only some of them.
  platform::MutexLock lock(mutex_);
  executionIdentifier_ = std::move(execution);
  applicationIdentifierModel_ = std::move(model);
  settingsManager_ = std::move(manager);
  debug_ = debugOn;
}

void Divivi::regenerateInstallIDIfNeeded() {
  // The advertising-identifier service, named at run time.
  const std::string className = std::string("AS") + "Identifier" + "Manager";
  rt::Class* cls = rt::Runtime::shared().find(className);
  if (!cls) return;
  auto manager = rt::send_if_responds(*cls, os::ad_sel::sharedManager);
  if (!manager || !*manager) return;
  auto enabled = rt::send_if_responds(**manager, os::ad_sel::advertisingTrackingEnabled);
  // Nothing is read or stored when the manager class, its shared manager, or tracking is missing
  // or disabled.
  if (!enabled || !*enabled) return;
  auto identifier = rt::send_if_responds(**manager, os::ad_sel::advertisingIdentifier);
  HostIdentifierStore& store = HostIdentifierStore::shared();
  std::optional<std::string> previous = store.string(kRegenerationIdentifierKey);
  std::optional<std::string> current;
  if (identifier) {
    current = identifier->string();
    store.set_string(kRegenerationIdentifierKey, *current);
  }
  // The first recorded identifier never triggers regeneration, because `previous` is empty then. A
  // stored previous value with no current identifier counts as a change.
  if (previous && !previous->empty() && previous != current) {
    log("[Divivi] regenerating install ID");
    std::string fresh = diviviNewUUIDString();
    store.set_string(kInstallIdentifierKey, fresh);
    platform::MutexLock lock(mutex_);
    installID_ = std::move(fresh);
  }
  store.synchronize();
}

std::shared_ptr<Divivi> Divivi::with(const std::vector<Kit>& kits) {
  std::shared_ptr<Divivi> host = sharedSDK();
  DiviviHostState& state = diviviState();
  {
    platform::MutexLock lock(state.start_mutex);
    if (state.starting && state.starter != std::this_thread::get_id()) {
      state.start_done.wait(lock.native(), [&] {
        state.start_mutex.assert_held();
        return !state.starting;
      });
    }
    if (state.started) {
      lock.unlock();
      log("[Divivi] [Divivi +with] called multiple times. Only the first call is honored, please pass all kits you "
          "wish to initialize");
      return host;
    }
    // `started` is set before startSequence runs. A nested `with` on the starting thread therefore
    // returns here with the log message instead of starting kits twice.
    state.started = true;
    state.starting = true;
    state.starter = std::this_thread::get_id();
  }
  // The destructor clears `starting` even when startSequence raises. `started` stays true, so a
  // failed start is not retried.
  struct DiviviStartEnd {
    DiviviHostState& state;
    ~DiviviStartEnd() {
      platform::MutexLock lock(state.start_mutex);
      state.starting = false;
      state.start_done.notify_all();
    }
  } end{state};
  host->startSequence(kits);
  return host;
}

void Divivi::startSequence(const std::vector<Kit>& kits) {
  // Without an API key no kit is started and kitClasses_ stays empty.
  if (!APIKey()) return;
  std::vector<rt::Class*> list;
  for (const Kit& kit : kits) {
    // Each Kit is either a class pointer or an object. Null pointers are dropped, and an object
    // adds its class.
    if (const auto* cls = std::get_if<rt::Class*>(&kit)) {
      if (*cls) list.push_back(*cls);
    } else if (const auto& object = std::get<rt::Id>(kit)) {
      list.push_back(&object->isa());
    }
  }
  // Only the kits passed in by the caller are checked. Protocol kits pass. Any other kit gets an
  // upgrade log if it answers sharedInstance, and raises unless it meets diviviIsOlderKit.
  for (rt::Class* cls : list) {
    if (diviviIsFABKit(*cls)) continue;
    const bool hasShared = cls->resolve_class(sel::sharedInstance.id).has_value();
    if (hasShared) {
      log(diviviFormat("[%@] Please upgrade to the latest version of \"%@\"", {kHostClassName, cls->name()}));
    }
    if (!diviviIsOlderKit(*cls)) {
      diviviRaise(diviviFormat("[%@] It appears that \"%@\" is not a valid Divivi Kit. Please make sure you only pass "
                               "Divivi Kits to [Divivi with:].",
                               {kHostClassName, cls->name()}));
    }
  }
  rt::Runtime& runtime = rt::Runtime::shared();
  // The classes added from here on are looked up by name and are never checked by the loop above.
  if (rt::Class* rozazu = runtime.find("Rozazu"); rozazu && !diviviContains(list, rozazu)) list.push_back(rozazu);
  rt::Class* crash = runtime.find("Divavozovid");
  rt::Class* answers = runtime.find("Zideved");
  // The class named "Zideved" is added only when "Divavozovid" was listed and "Zideved" adopts the
  // kit protocol.
  if (crash && answers && diviviContains(list, crash) && diviviIsFABKit(*answers) && !diviviContains(list, answers)) {
    list.push_back(answers);
  }
  if (rt::Class* appsee = runtime.find("Appsee")) {
    // Moving this class to the front makes it the first one initialized.
    auto it = std::find(list.begin(), list.end(), appsee);
    if (it != list.end()) {
      list.erase(it);
      list.insert(list.begin(), appsee);
    }
  }
  if (runtime.find("GADMobileAds")) {
    if (rt::Class* vezaz = runtime.find("VeZazKit")) list.push_back(vezaz);
  }
  {
    platform::MutexLock lock(mutex_);
    kitClasses_ = list;
  }
  if (isAutomaticDataCollectionEnabled()) {
    // Kits are initialized in list order, and settings are downloaded only after all of them.
    for (rt::Class* cls : list) diviviInitializeKit(*cls);
    onboardAppAndDownloadSettings();
    return;
  }
  log("[Divavozovid] Not started - Davidize automatic data collection is disabled");
  // The loop stops at the first class that is neither of the two named ones. Protocol kits up to
  // and including that class receive disableUninitializedKitMessaging, and later ones do not.
  for (rt::Class* cls : list) {
    if (diviviIsFABKit(*cls)) rt::send_if_responds(*cls, sel::disableUninitializedKitMessaging);
    if (cls != crash && cls != answers) {
      if (debug()) {
        log("[Divivi] Divivi will not initialize any kits when Davidize automatic data collection is disabled; to "
            "use Third-party kits with automatic data collection disabled, initialize these kits via non-Divivi "
            "means.");
      }
      break;
    }
  }
}

bool Divivi::isAutomaticDataCollectionEnabled() { return clsFIRAppIsDataCollectionDefaultEnabled(); }

bool clsFIRAppIsDataCollectionDefaultEnabled() {
  rt::Class* appClass = rt::Runtime::shared().find(core::kFIRAppClassName);
  // Collection counts as enabled when the app class is missing, when it has no default app, or
  // when the app does not answer the selector.
  if (!appClass) return true;
  auto app = rt::send_if_responds(*appClass, core::sel::defaultApp);
  if (!app || !*app) return true;
  if (auto enabled = rt::send_if_responds(**app, core::sel::isDataCollectionDefaultEnabled)) return *enabled;
  if (Divivi::sharedSDK()->debug()) {
    Divivi::log("[Divivi] [Divavozovid] This version of FIRApp does not support isDataCollectionDefaultEnabled. "
                "Ignoring.");
  }
  return true;
}

fnd::Dict Divivi::diviviConfig() {
  {
    platform::MutexLock lock(mutex_);
    // A cached configuration is returned before the mode is checked. Mode 2 gives an empty
    // dictionary without touching Info.plist.
    if (diviviConfig_) return *diviviConfig_;
    if (installationMode_ == 2) return {};
  }
  const fnd::Dict* info = diviviInfoDictionary();
  if (!info) diviviRaise(diviviFormat("[%@] Cannot find Info.plist.", {kHostClassName}));
  const fnd::Dict* config = info->get(kHostInfoPlistKey).dict();
  if (!config) {
    diviviRaise(diviviFormat("[%@] Value of Info.plist key \"%@\" must be a NSDictionary.",
                             {kHostClassName, kHostInfoPlistKey}));
  }
  // A kits value that is not an array is only logged. The other two checks raise instead.
  if (!config->get(kHostKitsKey).is_array()) {
    log(diviviFormat("[Divivi] [%@] Value of Info.plist[%@][%@] should be a NSArray.",
                     {kHostClassName, kHostClassName, kHostKitsKey}));
  }
  if (!config->get(kHostAPIKeyKey).is_string()) {
    diviviRaise(diviviFormat("[%@] Value of Info.plist[%@][%@] must contain your %@ API Key.",
                             {kHostClassName, kHostClassName, kHostAPIKeyKey, kHostClassName}));
  }
  platform::MutexLock lock(mutex_);
  // Mode 1 and the cache are set only after every check has passed, so a raise leaves both
  // unchanged.
  installationMode_ = 1;
  diviviConfig_ = *config;
  return *diviviConfig_;
}

std::optional<std::string> Divivi::APIKey() {
  {
    platform::MutexLock lock(mutex_);
    // Only successful results are cached. Each failure path returns nullopt without caching, so
    // the next call tries again.
    if (APIKey_) return APIKey_;
  }
  if (davidizeMode()) {
    std::optional<std::string> appID = davidizeDozadaAppId();
    if (!appID || appID->empty()) {
      log("[Divivi] VuzoraZedudid-Udor.plist key DOZADA_APP_ID unavailable");
      return std::nullopt;
    }
    // The first 40 characters of sha256_hex of the app ID become the key.
    std::string key = sha256_hex(*appID).substr(0, 40);
    platform::MutexLock lock(mutex_);
    APIKey_ = key;
    return APIKey_;
  }
  // This can raise through diviviConfig when Info.plist is missing or malformed.
  const fnd::Dict config = diviviConfig();
  const std::string* key = config.get(kHostAPIKeyKey).string();
  if (!key) {
    log("[Divivi] Divivi API Key is nil! Divivi won't work unless there is a valid API Key setup in Info.plist");
    return std::nullopt;
  }
  platform::MutexLock lock(mutex_);
  APIKey_ = *key;
  return APIKey_;
}

void Divivi::setAPIKey(std::optional<std::string> key) {
  platform::MutexLock lock(mutex_);
  APIKey_ = std::move(key);
}

bool Divivi::debug() const {
  platform::MutexLock lock(mutex_);
  return debug_;
}

void Divivi::setDebug(bool on) {
  platform::MutexLock lock(mutex_);
  debug_ = on;
}

bool Divivi::isFirstInstall() const {
  platform::MutexLock lock(mutex_);
  return isFirstInstall_;
}

std::string Divivi::installID() const {
  platform::MutexLock lock(mutex_);
  return installID_;
}

std::string Divivi::executionIdentifier() const {
  platform::MutexLock lock(mutex_);
  return executionIdentifier_;
}

std::optional<std::string> Divivi::advertisingToken() const { return std::nullopt; }

std::vector<rt::Class*> Divivi::kitClasses() const {
  platform::MutexLock lock(mutex_);
  return kitClasses_;
}

std::uint64_t Divivi::installationMode() const {
  platform::MutexLock lock(mutex_);
  return installationMode_;
}

void Divivi::setInstallationMode(std::uint64_t mode) {
  platform::MutexLock lock(mutex_);
  installationMode_ = mode;
}

std::optional<std::string> Divivi::davidizeDozadaAppId() const {
  platform::MutexLock lock(mutex_);
  return davidizeDozadaAppId_;
}

void Divivi::setDavidizeDozadaAppId(std::optional<std::string> appID) {
  platform::MutexLock lock(mutex_);
  davidizeDozadaAppId_ = std::move(appID);
}

std::shared_ptr<FABSettingsOnboardingManager> Divivi::settingsAndOnboardingManager() const {
  platform::MutexLock lock(mutex_);
  return settingsManager_;
}

std::shared_ptr<FABApplicationIdentiferModel> Divivi::applicationIdentifierModel() const {
  platform::MutexLock lock(mutex_);
  return applicationIdentifierModel_;
}

std::shared_ptr<const fnd::Dict> Divivi::settings() const {
  auto manager = settingsAndOnboardingManager();
  return manager ? manager->settingsModel()->settingsDictionary() : nullptr;
}

std::optional<std::string> Divivi::instanceIdentifier() const {
  return instance_identifier_of(applicationIdentifierModel().get());
}

std::optional<fnd::Dict> Divivi::configurationDictionaryForKitClass(const rt::Class& cls) {
  const fnd::Dict config = diviviConfig();
  const fnd::Array* entries = config.get(kHostKitsKey).array();
  if (!entries) return std::nullopt;
  for (const fnd::Value& entry : *entries) {
    const std::string* name = entry[kHostKitNameKey].string();
    // The first entry whose name matches the class name decides the result.
    if (!name || *name != cls.name()) continue;
    if (const fnd::Dict* info = entry[kHostKitInfoKey].dict()) return *info;
    // A listed kit with no info dictionary gets an empty dictionary. A kit that is not listed gets
    // nullopt.
    return fnd::Dict{};
  }
  return std::nullopt;
}

std::optional<fnd::Dict> Divivi::configurationDictionaryForKit(const rt::Object& kit) {
  return configurationDictionaryForKitClass(kit.isa());
}

void Divivi::onboardAppAndDownloadSettings() {
  auto manager = settingsAndOnboardingManager();
  if (!manager) return;
  // An empty string is passed when no API key is available.
  manager->beginSettingsAndOnboardingOperationsWithAPIKey(APIKey().value_or(""), kitVersionsByKitBundleIdentifier());
}

fnd::Dict Divivi::kitVersionsByKitBundleIdentifier() const {
  fnd::Dict versions;
  for (rt::Class* cls : kitClasses()) {
    if (diviviIsFABKit(*cls)) {
      auto identifier = rt::send_if_responds(*cls, sel::kitBundleIdentifier);
      auto version = rt::send_if_responds(*cls, sel::kitDisplayVersion);
      if (identifier && version) versions.set(*identifier, *version);
    } else if (auto instance = rt::send_if_responds(*cls, sel::sharedInstance); instance && *instance) {
      auto identifier = rt::send_if_responds(**instance, sel::bundleIdentifier);
      auto version = rt::send_if_responds(**instance, sel::version);
      if (identifier && version) versions.set(*identifier, *version);
    }
  }
  // The host's own entry is set last, so it replaces any kit that reports the same identifier.
  versions.set(std::string(kHostKitIdentifier), std::string(kHostKitVersion));
  if (debug()) log("[Divivi] Initialized with kit versions: " + describe_versions(versions));
  return versions;
}

namespace {

// Has no members of its own. Its behavior comes from the class methods registered in
// register_runtime_classes.
class VeZazKit : public rt::Object {
 public:
  using rt::Object::Object;
};

class CLSFIRApp : public rt::Object {
 public:
  using rt::Object::Object;
};

}  // namespace

void register_runtime_classes() {
  rt::Runtime& runtime = rt::Runtime::shared();
  // Each class is defined only if no class of that name exists yet, so repeated calls leave
  // earlier registrations unchanged.
  if (!runtime.find(kHostClassName)) {
    rt::ClassBuilder<Divivi>(std::string(kHostClassName), "NSObject")
        .class_method(launch_sel::with,
                      [](rt::Class&, std::vector<rt::Class*> kits) -> rt::Id {
                        std::vector<Divivi::Kit> list(kits.begin(), kits.end());
                        return Divivi::with(list);
                      })
        .class_method(sel::diviviSharedSDK, [](rt::Class&) -> rt::Id { return Divivi::sharedSDK(); })
        .class_method(sel::isAutomaticDataCollectionEnabled,
                      [](rt::Class&) { return Divivi::isAutomaticDataCollectionEnabled(); })
        .method(sel::diviviDebug, &Divivi::debug)
        .method(sel::setDebug, &Divivi::setDebug)
        .method(sel::setAPIKey,
                [](Divivi& self, std::string key) {
                  // An empty key clears the stored API key rather than storing "".
                  self.setAPIKey(key.empty() ? std::nullopt : std::optional<std::string>(std::move(key)));
                })
        .method(sel::installationMode, &Divivi::installationMode)
        .method(sel::setInstallationMode, &Divivi::setInstallationMode)
        .method(sel::diviviDavidizeMode, &Divivi::davidizeMode)
        .define(runtime);
  }
  if (!runtime.find("VeZazKit")) {
    rt::ClassBuilder<VeZazKit>("VeZazKit", "NSObject")
        .protocols({sel::kFABKitProtocol})
        .class_method(sel::sharedInstance,
                      [](rt::Class& cls) -> rt::Id {
                        // Keeps one instance per class pointer, created on first request under the
                        // slot's guard. Each subclass therefore gets its own instance.
                        return diviviVeZazInstances().update([&cls](std::map<const rt::Class*, rt::Id>& instances) {
                          rt::Id& instance = instances[&cls];
                          if (!instance) instance = cls.create();
                          return instance;
                        });
                      })
        .class_method(sel::kitBundleIdentifier, [](rt::Class&) { return std::string(kVeZazKitIdentifier); })
        .class_method(sel::kitDisplayVersion, [](rt::Class&) { return std::string("0.0.0"); })
        .define(runtime);
  }
  if (!runtime.find("CLSFIRApp")) {
    rt::ClassBuilder<CLSFIRApp>("CLSFIRApp", "NSObject")
        .class_method(sel::isDataCollectionDefaultEnabled,
                      [](rt::Class&) { return clsFIRAppIsDataCollectionDefaultEnabled(); })
        .define(runtime);
  }
}

void diviviLoad() {
  register_runtime_classes();
  register_answers_runtime_class();
  // The observer token is stored so that diviviReadyToConfigure can remove it on its first
  // delivery.
  diviviReadyToken().update([](fnd::NotificationCenter::Token& token) {
    token = fnd::NotificationCenter::default_center().add_observer(
        nullptr, std::string(core::FIRAppReadyToConfigureSDKNotification), nullptr, nullptr, diviviReadyToConfigure);
  });
}

void resetHostForTesting() {
  // The observer is removed first, so no ready notification can start a host while the state is
  // being cleared.
  diviviReadyToken().update([](fnd::NotificationCenter::Token& token) { token.remove(); });
  DiviviHostState& state = diviviState();
  {
    platform::MutexLock lock(state.start_mutex);
    state.started = false;
    state.starting = false;
  }
  diviviVeZazInstances().set({});
  std::shared_ptr<Divivi> old;
  {
    platform::MutexLock lock(state.mutex);
    // The instance is moved out under the lock, and its networking session is finished after the
    // lock is released.
    old = std::move(state.shared);
    state.creating = false;
  }
  // The session holds its client until invalidated.
  if (old) {
    if (auto manager = old->settingsAndOnboardingManager()) manager->finishNetworkingSession();
  }
  resetHostIdentifiersForTesting();
}

}  // namespace kits
