// The analytics preferences store over the platform's preferences.
#include "analytics/support/user_defaults.h"

#include <utility>
#include <vector>

#include "analytics/support/files.h"
#include "analytics/support/log_codes.h"
#include "core/logger/logger.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"

namespace analytics {

namespace fd = platform::foundation;
namespace os = platform::os;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;

namespace {

// Together with the Impl pointer, this name identifies one store's pending delayed
// synchronisation, both when cancelling it and when requesting it.
constexpr std::string_view kSynchronizeRequest = "synchronize";

// The platform defaults object of a store: the suite's own when it has one,
// else the standard object (which lives for the process).
std::shared_ptr<os::UserDefaults> defaultsFor(const std::string& suiteName) {
  if (!suiteName.empty()) {
    // A suite for which the platform gives no object falls back to the standard object.
    if (auto suite = os::UserDefaults::suite(suiteName)) return suite;
  }
  // The no-op deleter lets the process-wide standard object share the suite's shared_ptr type
  // without ever being deleted.
  return std::shared_ptr<os::UserDefaults>(&os::UserDefaults::standard(), [](os::UserDefaults*) {});
}

void warn(std::int64_t code, std::string_view message) {
  // These warnings go straight to the core logger, not through the support log sink.
  core::GULLogWarningMessage(kAPMLogService, false, apmMessageCode(code), message);
}

}  // namespace

// Delayed work holds only a weak pointer to Impl, so a synchronisation that fires after the store
// is destroyed does nothing.
struct APMUserDefaults::Impl : std::enable_shared_from_this<Impl> {
  const std::string suiteName;
  // This is the domain used by the CFPreferences calls: the current-application constant when
  // there is no suite, else the suite name.
  const std::string appNameRef;

  mutable platform::Mutex modeMutex;
  // Present while CFPreferences is not used.
  std::shared_ptr<os::UserDefaults> userDefaults GUARDED_BY(modeMutex);
  // The constructor always overwrites this with the chosen mode.
  bool useCFPreferences GUARDED_BY(modeMutex) = true;

  // Held around the backup exclusion, so one caller excludes the file.
  mutable platform::Mutex backupMutex;
  bool preferenceFileExcluded GUARDED_BY(backupMutex) = false;

  explicit Impl(std::string suite)
      : suiteName(std::move(suite)),
        appNameRef(suiteName.empty() ? std::string(os::Preferences::current_application) : suiteName) {}

  // The defaults object, or nullptr in CFPreferences mode.
  std::shared_ptr<os::UserDefaults> defaults() const {
    platform::MutexLock lock(modeMutex);
    // Both fields are read under one lock, so a concurrent mode switch is never seen half done.
    // The returned object is used after the lock is released.
    return useCFPreferences ? nullptr : userDefaults;
  }

  void synchronize() {
    if (auto d = defaults()) {
      d->synchronize();
    } else if (!os::Preferences::shared().app_synchronize(appNameRef)) {
      core::GULLogErrorMessage(kAPMLogService, false, apmMessageCode(41004), "Cannot synchronize user defaults to disk");
    }
    // The lock is held through the whole exclusion, so two synchronising threads cannot both
    // exclude the file.
    platform::MutexLock lock(backupMutex);
    if (preferenceFileExcluded) return;
    // Without a Library folder (before boot) there is no file to exclude. Asked
    // anyway, the path would be reported through the monitor, which may be the
    // very object being created (its stores synchronise while it is made).
    if (os::FileManager::shared().url_for(os::Directory::library).empty()) return;
    // For the application's own domain the suite name is empty, so the path is empty and nothing
    // is excluded. standardUserDefaults marks its file as excluded from the start.
    const std::string path = APMPreferencesPlistPath(suiteName);
    if (path.empty() || !os::FileManager::shared().exists(path)) return;
    std::optional<fd::Error> error;
    if (APMExcludeFileFromBackup(path, &error)) {
      // The flag is set only on success, so a failed exclusion is tried again at the next
      // synchronisation.
      preferenceFileExcluded = true;
    } else {
      warn(41000, "Failed to exclude preferences file from backup. Error code " +
                      (error ? error->description() : std::string("(null)")));
    }
  }

  void scheduleSynchronize() {
    RunLoop& loop = RunLoop::current();
    // Cancelling first coalesces the writes. For example, writes at 0.0 s and 0.3 s leave a single
    // synchronisation at 1.3 s.
    loop.cancel_perform_requests(this, kSynchronizeRequest);
    std::weak_ptr<Impl> weak = weak_from_this();
    // The block runs only when the calling thread's run loop turns.
    loop.perform_after(this, kSynchronizeRequest, platform::dispatch::Duration(kSynchronizeDelaySeconds), [weak] {
      if (auto self = weak.lock()) self->synchronize();
    });
  }
};

namespace {
// The shared store and the Info.plist switch, made on first use. A test reset
// retires the store (kept alive: work still queued may reach it) and forgets
// the switch, so the next use reads the new device.
struct UserDefaultsShared {
  platform::Mutex mutex;
  APMUserDefaults* standard GUARDED_BY(mutex) = nullptr;
  std::vector<APMUserDefaults*> retired GUARDED_BY(mutex);  // never freed
  std::optional<bool> preferenceEnabled GUARDED_BY(mutex);
};

UserDefaultsShared& userDefaultsShared() {
  // The shared state is never deleted, so no destructor runs for it at exit.
  static auto* s = new UserDefaultsShared();
  return *s;
}
}  // namespace

void resetUserDefaultsForTesting() {
  UserDefaultsShared& shared = userDefaultsShared();
  platform::MutexLock lock(shared.mutex);
  if (shared.standard) shared.retired.push_back(std::exchange(shared.standard, nullptr));
  // With the switch forgotten, the next userPreferenceEnabled reads Info.plist again.
  shared.preferenceEnabled.reset();
}

APMUserDefaults& APMUserDefaults::standardUserDefaults() {
  // This is read before locking, because userPreferenceEnabled takes the same mutex itself.
  const bool enabled = userPreferenceEnabled();
  UserDefaultsShared& s = userDefaultsShared();
  platform::MutexLock lock(s.mutex);
  if (!s.standard) {
    auto* store = new APMUserDefaults(std::nullopt, enabled);
    store->setIsPreferenceFileExcluded(true);
    s.standard = store;
  }
  return *s.standard;
}

bool APMUserDefaults::userPreferenceEnabled() {
  UserDefaultsShared& s = userDefaultsShared();
  platform::MutexLock lock(s.mutex);
  if (!s.preferenceEnabled) {
    const fd::Value& value = os::Bundle::main().object_for_info_key("UseCFPreferencesLibrary");
    // A number is converted to bool, and true is used if the conversion gives nothing. A missing
    // key or a non-number also gives true. For example, 0 selects the user-defaults object.
    s.preferenceEnabled = value.is_number() ? value.as_bool().value_or(true) : true;
  }
  return *s.preferenceEnabled;
}

APMUserDefaults::APMUserDefaults(std::optional<std::string_view> suiteName)
    : APMUserDefaults(suiteName, userPreferenceEnabled()) {}

APMUserDefaults::APMUserDefaults(std::optional<std::string_view> suiteName, bool useCFPreferences)
    : impl_(std::make_shared<Impl>(std::string(suiteName.value_or("")))) {
  impl_->useCFPreferences = useCFPreferences;
  // The defaults object exists only in user-defaults mode; CFPreferences mode leaves it null.
  if (!impl_->useCFPreferences) impl_->userDefaults = defaultsFor(impl_->suiteName);
}

// Only a request on the destroying thread's run loop is cancelled. One on another loop finds the
// weak pointer expired.
APMUserDefaults::~APMUserDefaults() { RunLoop::current().cancel_perform_requests(impl_.get(), kSynchronizeRequest); }

std::optional<fd::Value> APMUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    warn(41001, "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  if (auto d = impl_->defaults()) return d->object(key);
  return os::Preferences::shared().copy_app_value(key, impl_->appNameRef);
}

void APMUserDefaults::setObject(std::optional<fd::Value> value, std::string_view key) {
  if (key.empty()) {
    warn(41002, "Cannot set object for invalid user default key.");
    return;
  }
  // nullopt skips the property-list check, because it means removal.
  if (value && !os::is_property_list(*value)) {
    warn(41003, "Cannot set invalid object to user defaults. Must be a string or number or an array. Value " +
                    fd::describe(*value));
    return;
  }
  if (auto d = impl_->defaults()) {
    d->set(key, std::move(value));
  } else if (!os::Preferences::shared().set_app_value(key, std::move(value), impl_->appNameRef)) {
    return;  // refused by the platform (logged there): nothing changed, nothing to write
  }
  // The synchronisation is scheduled only after a change was accepted.
  scheduleSynchronize();
}

void APMUserDefaults::removeObjectForKey(std::string_view key) {
  if (auto d = impl_->defaults()) {
    // In CFPreferences mode the same empty-key check happens inside setObject, which logs the same
    // 41002 warning.
    if (key.empty()) {
      warn(41002, "Cannot set object for invalid user default key.");
      return;
    }
    d->remove(key);
    return;
  }
  // In CFPreferences mode, removal is a nullopt write, which also schedules a synchronisation. The
  // defaults branch above does not schedule one.
  setObject(std::nullopt, key);
}

void APMUserDefaults::clearAllData() {
  if (auto d = impl_->defaults()) {
    // For the application's own domain, the persistent domain is named by the bundle identifier,
    // or "" when there is none.
    d->remove_persistent_domain(impl_->suiteName.empty() ? os::Bundle::main().identifier().value_or("")
                                                         : impl_->suiteName);
  } else {
    auto& prefs = os::Preferences::shared();
    const auto keys = prefs.copy_key_list(impl_->appNameRef);
    // An empty domain returns without scheduling a synchronisation.
    if (keys.empty()) return;
    for (const auto& key : keys) prefs.set_app_value(key, std::nullopt, impl_->appNameRef);
  }
  scheduleSynchronize();
}

void APMUserDefaults::synchronize() { impl_->synchronize(); }

void APMUserDefaults::scheduleSynchronize() { impl_->scheduleSynchronize(); }

void APMUserDefaults::setUseCFPreferencesLibrary(bool use) {
  // The switch runs synchronously on the global queue, so the caller waits for it to finish.
  Queue::global().sync([this, use] {
    platform::MutexLock lock(impl_->modeMutex);
    if (impl_->useCFPreferences == use) return;
    impl_->useCFPreferences = use;
    if (use) {
      // Switching to CFPreferences drops the defaults object. Switching back makes a new one
      // through defaultsFor.
      impl_->userDefaults.reset();
    } else if (!impl_->userDefaults) {
      impl_->userDefaults = defaultsFor(impl_->suiteName);
    }
  });
}

bool APMUserDefaults::useCFPreferencesLibrary() const {
  platform::MutexLock lock(impl_->modeMutex);
  return impl_->useCFPreferences;
}

bool APMUserDefaults::isPreferenceFileExcluded() const {
  platform::MutexLock lock(impl_->backupMutex);
  return impl_->preferenceFileExcluded;
}

void APMUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  platform::MutexLock lock(impl_->backupMutex);
  // Setting true stops synchronize from trying the exclusion. Setting false makes the next
  // synchronize try it again.
  impl_->preferenceFileExcluded = excluded;
}

const std::string& APMUserDefaults::suiteName() const { return impl_->suiteName; }

}  // namespace analytics
