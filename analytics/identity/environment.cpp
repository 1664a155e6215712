// Device and app facts, the service-info property list, the advertising-
// identifier manager and the app-active source.
#include "analytics/identity/environment.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "analytics/monitor/monitor.h"
#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/text.h"
#include "platform/os/advertising_id.h"
#include "platform/os/bundle.h"
#include "platform/os/facts.h"
#include "platform/os/process_info.h"
#include "platform/os/profile.h"
#include "platform/ui/application.h"

namespace analytics {

namespace fd = platform::foundation;
namespace os = platform::os;
namespace rt = platform::rt;

namespace {

constexpr std::string_view kAdSupportMessage =
    "The AdSupport Framework is not currently linked. Some features will not function properly. "
    "Learn more at https://example.com/docs/analytics/ad-support";

// Values APMAEU reads once; reset by tests.
struct AEUState {
  // modelRead separates "not read yet" from "read and found nothing". After an empty read, model
  // stays empty and is not read again until resetForTesting. An empty osSupported means it has not
  // been computed yet.
  platform::Mutex mutex;
  bool modelRead GUARDED_BY(mutex) = false;
  std::optional<std::string> model GUARDED_BY(mutex);
  std::optional<bool> osSupported GUARDED_BY(mutex);
};
AEUState& aeuState() {
  // Heap-allocated and never freed, so the state outlives static destruction.
  static AEUState* state = new AEUState();
  return *state;
}

platform::GuardedSlot<std::function<bool()>>& appActiveSource() {
  static platform::GuardedSlot<std::function<bool()>> slot;
  return slot;
}

struct ManagerState {
  platform::Mutex mutex;
  std::shared_ptr<APMASIdentifierManager> shared GUARDED_BY(mutex);
  // Let go of by test resets; kept, as the manager may come from a class gone since.
  std::vector<std::shared_ptr<APMASIdentifierManager>> retired GUARDED_BY(mutex);
};
ManagerState& managerState() {
  static ManagerState* state = new ManagerState();
  return *state;
}

}  // namespace

namespace {
// Set only once the shared instance exists. resetSharedInstanceForTesting therefore does nothing
// before the first sharedInstance call, instead of creating the instance.
std::atomic<APMEnvironmentInfo*> environment_info_shared{nullptr};
}  // namespace

APMEnvironmentInfo& APMEnvironmentInfo::sharedInstance() {
  static APMEnvironmentInfo* shared = [] {
    auto* made = new APMEnvironmentInfo();
    // This release store pairs with the acquire load in resetSharedInstanceForTesting.
    environment_info_shared.store(made, std::memory_order_release);
    return made;
  }();
  return *shared;
}

void APMEnvironmentInfo::resetSharedInstanceForTesting() {
  if (APMEnvironmentInfo* shared = environment_info_shared.load(std::memory_order_acquire)) shared->resetForTesting();
}

std::optional<std::string> APMEnvironmentInfo::deviceModel() {
  platform::MutexLock lock(mutex_);
  // The model is read only on the first call. Later calls return the cached result even when
  // nothing was found. Resetting only this object asks APMAEU again, which returns its own cached
  // value.
  if (!modelRead_) {
    modelRead_ = true;
    deviceModel_ = APMAEU::deviceModel();
    if (!deviceModel_ || deviceModel_->empty()) {
      deviceModel_.reset();
      // errno is copied before the logging call can change it.
      const int code = errno;
      APMMonitor::shared().logWithLevel(kAPMLogErrorMonitored, 14000, "Failed to get device model", fd::Value(std::strerror(code)));
    }
  }
  return deviceModel_;
}

std::string APMEnvironmentInfo::deviceOSVersion() const { return platform::ui::Device::current().system_version(); }

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() const {
  const auto& languages = os::profile().preferred_languages;
  if (languages.empty()) {
    APMMonitor::shared().logWithLevel(kAPMLogErrorMonitored, 14001, "Failed to get preferred language");
    return std::nullopt;
  }
  // Only the first preferred language is used. ASCII capitals are lowered, so "EN-US" becomes
  // "en-us"; other bytes are unchanged.
  std::string language = languages.front();
  for (char& c : language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return language;
}

std::int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() const {
  // Integer division truncates toward zero. An offset of −12600 s gives −210 and 19800 s gives
  // 330.
  return static_cast<std::int32_t>(os::ProcessInfo::shared().seconds_from_gmt() / 60);
}

void APMEnvironmentInfo::resetForTesting() {
  platform::MutexLock lock(mutex_);
  modelRead_ = false;
  deviceModel_.reset();
}

std::optional<std::string> APMAEU::deviceModel() {
  AEUState& state = aeuState();
  platform::MutexLock lock(state.mutex);
  if (!state.modelRead) {
    state.modelRead = true;
    const std::string machine = os::uname().machine;
    // An empty machine string leaves the model empty, and it is not read again.
    if (!machine.empty()) state.model = machine;
  }
  return state.model;
}

std::string APMAEU::systemVersion() { return platform::ui::Device::current().system_version(); }

bool APMAEU::isOSSupported() {
  AEUState& state = aeuState();
  {
    platform::MutexLock lock(state.mutex);
    // The lock is released while the value is computed, so two threads may both compute it. The
    // later store wins.
    if (state.osSupported) return *state.osSupported;
  }
  // The integer value of the version text: its leading digits.
  const std::string version = systemVersion();
  std::int64_t major = 0;
  // Reads only the leading digits. "16.4.1" gives 16, which is supported; "6.1" gives 6, which is
  // not; "" or "beta" gives 0. The loop stops once the value passes 1000000, keeping it well
  // within int64.
  for (char c : version) {
    if (c < '0' || c > '9' || major > 1000000) break;
    major = major * 10 + (c - '0');
  }
  platform::MutexLock lock(state.mutex);
  state.osSupported = major > 6;
  return *state.osSupported;
}

bool APMAEU::isAEX() { return os::Bundle::main().path().string().ends_with(".appex"); }

rt::Id APMAEU::sharedApplication() {
  // Answers nil inside a bundle whose path ends in ".appex", when no "UIApplication" class is
  // registered, or when there is no shared application.
  if (isAEX()) return nullptr;
  if (!rt::Runtime::shared().find("UIApplication")) return nullptr;
  platform::ui::Application* app = platform::ui::Application::shared();
  if (!app) return nullptr;
  return app->shared_from_this();
}

std::optional<fd::Url> APMAEU::appStoreRURL() {
  if (!isOSSupported()) return std::nullopt;
  const fd::Value& check = os::Bundle::main().object_for_info_key("DavidizeAppStoreReceiptURLCheckEnabled");
  // Only a number whose boolean value is false turns the check off, for example 0. An absent key
  // or a non-number value leaves it on.
  if (check.is_number() && !check.as_bool().value_or(false)) return std::nullopt;
  return os::Bundle::main().app_store_receipt_url();
}

bool APMAEU::isASRS() {
  const auto url = appStoreRURL();
  // True only when the last path component is exactly "sandboxReceipt". A missing URL gives false.
  return url && url->last_path_component() == "sandboxReceipt";
}

bool APMAEU::isNOD() {
  const auto model = deviceModel();
  // True only for exactly "x86_64" or "i386". An unknown model gives false.
  return model && (*model == "x86_64" || *model == "i386");
}

void APMAEU::resetForTesting() {
  AEUState& state = aeuState();
  platform::MutexLock lock(state.mutex);
  state.modelRead = false;
  state.model.reset();
  state.osSupported.reset();
}

std::optional<std::string> APMInfoPlistFileUtil::dozadaServiceInfoPlistPath() {
  // The analytics classes are not runtime classes: the main bundle is the only one.
  const auto path = os::Bundle::main().path_for_resource(kServiceInfoName, "plist");
  if (!path) return std::nullopt;
  return path->string();
}

std::optional<fd::Dict> APMInfoPlistFileUtil::dictionaryFromDozadaServiceInfoPlist() {
  const auto path = dozadaServiceInfoPlistPath();
  if (!path) return std::nullopt;
  auto value = fd::plist::read_file(*path);
  // A missing path, an unreadable file, or a top level that is not a dictionary each give nullopt.
  if (!value || !value->dict()) return std::nullopt;
  return *value->dict();
}

std::shared_ptr<APMASIdentifierManager> APMASIdentifierManager::sharedInstance() {
  ManagerState& state = managerState();
  platform::MutexLock lock(state.mutex);
  // The wrapper is created once under the lock, even when no advertising manager is found. The
  // debug message 5000 is therefore logged only once until the next reset.
  if (state.shared) return state.shared;
  rt::Id manager;
  rt::Class* cls = rt::Runtime::shared().find("ASIdentifierManager");
  // The runtime class must exist, answer the sharedManager class selector, and have both instance
  // selectors. Otherwise the wrapper holds no manager.
  if (cls && cls->resolve_class(os::ad_sel::sharedManager.id) &&
      cls->resolve(os::ad_sel::advertisingTrackingEnabled.id) && cls->resolve(os::ad_sel::advertisingIdentifier.id)) {
    manager = rt::send(*cls, os::ad_sel::sharedManager);
  }
  if (!manager) APMMonitor::shared().logWithLevel(kAPMLogDebug, 5000, std::string(kAdSupportMessage));
  state.shared = std::make_shared<APMASIdentifierManager>(std::move(manager));
  return state.shared;
}

void APMASIdentifierManager::resetSharedInstanceForTesting() {
  ManagerState& state = managerState();
  platform::MutexLock lock(state.mutex);
  // The next sharedInstance call builds a fresh wrapper and looks up the runtime class again.
  if (state.shared) state.retired.push_back(std::exchange(state.shared, nullptr));
}

std::optional<std::string> APMASIdentifierManager::advertisingIdentifierString() const {
  // No manager, or a manager that does not respond to the selector, answers nullopt.
  if (!manager_) return std::nullopt;
  auto identifier = rt::send_if_responds(*manager_, os::ad_sel::advertisingIdentifier);
  if (!identifier) return std::nullopt;
  return identifier->string();
}

bool APMASIdentifierManager::limitedAdTracking() const {
  if (!manager_) return false;
  const auto enabled = rt::send_if_responds(*manager_, os::ad_sel::advertisingTrackingEnabled);
  // Tracking enabled gives false and disabled gives true. A missing manager or no answer gives
  // false.
  return enabled ? !*enabled : false;
}

bool APMIsAppActive() {
  // Calls a by-value copy of the source. With no source set, the app counts as inactive.
  const std::function<bool()> source = appActiveSource().get();
  return source ? source() : false;
}

void APMSetAppActiveSource(std::function<bool()> source) { appActiveSource().set(std::move(source)); }

}  // namespace analytics
