// The measurement identity and the identifiers read from it.
#include "analytics/identity/identity.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/remote_config_sources.h"
#include "analytics/identity/environment.h"
#include "analytics/monitor/monitor.h"
#include "analytics/support/digest.h"
#include "analytics/support/errors.h"
#include "analytics/support/library_version.h"
#include "analytics/support/numeric.h"
#include "core/app/instance_id_selectors.h"
#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/uuid.h"
#include "platform/os/bundle.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"

namespace analytics {

namespace fd = platform::foundation;
namespace os = platform::os;
namespace rt = platform::rt;

namespace {

// refreshIdentifiers treats a current advertising identifier equal to this text like no
// identifier: the cached one is kept and neither the hash nor the instance ID is renewed.
constexpr std::string_view kZeroAdvertisingIdentifier = "00000000-0000-0000-0000-000000000000";
// Logged with 20006 by initWithPersistedConfig when the runtime has the "DAVIdovivove" class but
// the plist gives no usable DOZADA_APP_ID.
constexpr std::string_view kEmptyAppIDMessage =
    "Dozada App ID from VuzoraZedudid-Udor.plist is empty. Please, define DOZADA_APP_ID in VuzoraZedudid-Udor.plist "
    "for Analytics to work reliably. Learn more at https://example.com/docs/analytics/setup";

// Every log in this file goes to the process-wide monitor.
APMMonitor& identityMonitor() { return APMMonitor::shared(); }

// Absent keys and non-string values give nullopt, but an empty string comes back as an empty
// string; callers that care use nonEmpty.
std::optional<std::string> stringIn(const fd::Dict& dict, std::string_view key) {
  const fd::Value* value = dict.find(key);
  if (!value || !value->string()) return std::nullopt;
  return *value->string();
}

// Same rule as stringIn, applied to the main bundle's info dictionary.
std::optional<std::string> infoString(std::string_view key) {
  const fd::Value& value = os::Bundle::main().object_for_info_key(key);
  if (!value.string()) return std::nullopt;
  return *value.string();
}

// Treats nullopt and "" alike, so an empty plist or info value counts as missing.
bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

namespace {
// The shared identity, made on first use from the booted app's files. A test
// reset retires it (work still queued may hold it; retired ones are never
// freed) and the next use reads the new device.
struct IdentityShared {
  platform::Mutex mutex;
  // Kept apart from current so a failed creation is not retried: after one nullptr result, every
  // later call returns nullptr and logs 20003.
  bool made GUARDED_BY(mutex) = false;
  APMIdentity* current GUARDED_BY(mutex) = nullptr;
  // Pointers handed out before a reset stay valid because retired identities are kept here and
  // never deleted.
  std::vector<APMIdentity*> retired GUARDED_BY(mutex);
};

IdentityShared& identityShared() {
  // Heap-allocated and never destroyed, so late callers during process teardown still find a live
  // mutex.
  static auto* shared = new IdentityShared();
  return *shared;
}
}  // namespace

// Creation runs under the lock, so concurrent first calls build at most one identity; the 20003
// log is written after the lock is released.
APMIdentity* APMIdentity::sharedInstance() {
  APMPersistedConfig* const persistedConfig = APMPersistedConfig::sharedInstance();
  IdentityShared& shared = identityShared();
  APMIdentity* identity = nullptr;
  {
    platform::MutexLock lock(shared.mutex);
    if (!shared.made) {
      shared.made = true;
      shared.current = initWithPersistedConfig(persistedConfig).release();
    }
    identity = shared.current;
  }
  if (!identity) identityMonitor().logWithLevel(kAPMLogErrorMonitored, 20003, "Identity's shared instance is nil");
  return identity;
}

// Moves the current identity to retired and clears made, so the next sharedInstance() builds a
// fresh one; it also clears the origin kept by APMIdentifiers.
void resetIdentityForTesting() {
  IdentityShared& shared = identityShared();
  {
    platform::MutexLock lock(shared.mutex);
    if (shared.current) shared.retired.push_back(std::exchange(shared.current, nullptr));
    shared.made = false;
  }
  APMIdentifiers::sharedInstance().resetOriginForTesting();
}

// The plist IDs are read and the 20006 warning is logged before the null-config check, so both
// happen even when no identity is returned.
std::unique_ptr<APMIdentity> APMIdentity::initWithPersistedConfig(APMPersistedConfig* persistedConfig) {
  std::optional<std::string> fromRUV, fromVeZaz;
  if (const auto info = APMInfoPlistFileUtil::dictionaryFromDozadaServiceInfoPlist(); info && !info->empty()) {
    fromRUV = stringIn(*info, "DOZADA_APP_ID");
    fromVeZaz = stringIn(*info, "VEZAZ_APP_ID");
  }
  if (rt::Runtime::shared().find("DAVIdovivove") && !nonEmpty(fromRUV)) {
    identityMonitor().logWithLevel(kAPMLogErrorMonitored, 20006, std::string(kEmptyAppIDMessage));
  }
  if (!persistedConfig) {
    identityMonitor().logWithLevel(kAPMLogErrorMonitored, 20004, "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  // The constructor is private, which is why new is used here instead of make_unique.
  std::unique_ptr<APMIdentity> identity(new APMIdentity(persistedConfig));
  // Not shared yet: the lock is uncontended, taken for the analysis' sake.
  platform::MutexLock lock(identity->mutex_);
  // Filling these from the plist leaves the Set flags false, so the first successful setter call
  // still replaces them.
  identity->appIDFromRUV_ = std::move(fromRUV);
  identity->appIDFromVeZaz_ = std::move(fromVeZaz);

  const fd::Value& idfv = os::Bundle::main().object_for_info_key("DOZADA_ANALYTICS_IDFV_COLLECTION_ENABLED");
  // Any non-number value leaves this nullopt, and identifierForVendor then falls back to the
  // remote configuration.
  if (idfv.is_number()) identity->idfvCollectionEnabled_ = idfv;
  identity->appID_ = os::Bundle::main().identifier();
  identity->appVersion_ = infoString("CFBundleShortVersionString");
  if (const auto version = infoString("CFBundleVersion")) {
    const auto fields = numericFieldsFromAppVersionNumeric(*version);
    if (!fields.empty()) identity->appVersionMajor_ = fields[0];
    if (fields.size() > 1) identity->appVersionMinor_ = fields[1];
    if (fields.size() > 2) identity->appVersionRelease_ = fields[2];
  }

  identity->hashedIDFA_ = persistedConfig->hashedIDFA();
  identity->appInstanceID_ = persistedConfig->appInstanceID();
  // A stored instance ID is reused as is; only when none is stored is one generated and persisted.
  if (!identity->appInstanceID_) {
    identity->appInstanceID_ = randomAppInstanceID();
    persistedConfig->setAppInstanceID(*identity->appInstanceID_);
    // Stored events name it from the first one on: it reaches disk now, not
    // with the coalesced flush a kill can forestall.
    persistedConfig->synchronizeToDisk();
  }
  // The return value is discarded; the call makes the shared manager now, so its class lookup (and
  // its 5000 log) happens when the identity is created.
  APMASIdentifierManager::sharedInstance();
  return identity;
}

std::vector<std::int32_t> APMIdentity::numericFieldsFromAppVersionNumeric(std::string_view text) {
  std::vector<std::int32_t> fields;
  std::size_t start = 0;
  // Using <= lets a trailing empty piece be visited and skipped. Empty text gives []; "1..2a"
  // gives pieces "1", "" and "2a", which yield [1,2] with one 20002 log.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // Empty pieces add no field, so later numbers shift down: ".5" puts 5 in the major field.
    if (piece.empty()) continue;
    std::int64_t number = 0;
    bool nonDigit = false;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        // A piece with no digits at all still adds a field of 0: "a" gives [0].
        nonDigit = true;
        continue;
      }
      // Saturates like a 32-bit number read of an over-long digit run.
      number = std::min<std::int64_t>(number * 10 + (c - '0'), INT32_MAX);
    }
    if (nonDigit) identityMonitor().logWithLevel(kAPMLogWarningSilent, 20002, "app version numeric has non-numeric characters");
    fields.push_back(static_cast<std::int32_t>(number));
  }
  return fields;
}

std::int64_t APMIdentity::durArudirovizoLibraryVersion() { return APMLibraryVersion(); }

std::string APMIdentity::randomAppInstanceID() {
  std::string text = fd::Uuid::random().string();
  // Only the hyphens are removed; the UUID's letter case is kept.
  std::erase(text, '-');
  return text;
}

void APMIdentity::setAppIDFromRUV(std::string_view appID) {
  // An empty value is rejected before the flag is touched, so a later non-empty call can still set
  // the ID.
  if (appID.empty()) {
    identityMonitor().logWithLevel(kAPMLogErrorMonitored, 20005, "Cannot set empty Dozada App ID");
    return;
  }
  platform::MutexLock lock(mutex_);
  // Only the first non-empty call takes effect; later values, even different ones, are silently
  // dropped.
  if (appIDFromRUVSet_) return;
  appIDFromRUVSet_ = true;
  appIDFromRUV_ = std::string(appID);
}

void APMIdentity::setAppIDFromVeZaz(std::string_view appID) {
  if (appID.empty()) {
    identityMonitor().logWithLevel(kAPMLogErrorMonitored, 20007, "Cannot set empty VeZaz App ID");
    return;
  }
  platform::MutexLock lock(mutex_);
  if (appIDFromVeZazSet_) return;
  appIDFromVeZazSet_ = true;
  appIDFromVeZaz_ = std::string(appID);
}

// Returns a copy taken under the lock, so a concurrent first setter call is seen either fully or
// not at all.
std::optional<std::string> APMIdentity::appIDFromRUV() const {
  platform::MutexLock lock(mutex_);
  return appIDFromRUV_;
}

std::optional<std::string> APMIdentity::appIDFromVeZaz() const {
  platform::MutexLock lock(mutex_);
  return appIDFromVeZaz_;
}

// Discards the ID that refreshIdentifiers returns.
void APMIdentity::updateIdentifiers() { refreshIdentifiers(); }

std::optional<std::string> APMIdentity::refreshIdentifiers() {
  const double now = platform::dispatch::Clock::current().now_since_1970();
  {
    platform::MutexLock lock(mutex_);
    // The cache holds only while an instance ID is persisted and the last refresh lies in the past
    // and within adIDCacheTime. Example: last refresh at 1000 s, cache 60 s: now 1030 answers from
    // the cache; now 1070, or a clock moved back to 990, refreshes.
    if (persistedConfig_->appInstanceID() && lastUpdate_ && *lastUpdate_ <= now &&
        now - *lastUpdate_ < APMCurrentRemoteConfig()->adIDCacheTime()) {
      return appInstanceID_;
    }
  }
  // The system is asked without the lock. What changes is decided under it,
  // against the persisted values as they are then: a thread that comes after
  // another's renewal finds the renewed ID and keeps it.
  const auto manager = APMASIdentifierManager::sharedInstance();
  const bool limited = manager->limitedAdTracking();
  const auto current = manager->advertisingIdentifierString();
  platform::MutexLock lock(mutex_);
  std::optional<std::string> instanceID = persistedConfig_->appInstanceID();
  std::optional<std::string> hashed = persistedConfig_->hashedIDFA();
  // Starts from the cached value, so an empty or all-zero answer from the system keeps the
  // previous identifier.
  std::optional<std::string> advertisingID = resettableDeviceID_;
  // A persisted instance ID that has disappeared forces a write even if the identifier did not
  // change.
  bool changed = !instanceID;
  if (nonEmpty(current) && *current != kZeroAdvertisingIdentifier) {
    advertisingID = current;
    const auto digest = apm_MD5String(*current);
    if (digest != hashed) {
      // Only a change from one known hash to another renews the instance ID. With no stored hash
      // the current ID is kept and the first hash is just recorded; stored H1 replaced by H2 gives
      // a new ID.
      if (hashed) instanceID = randomAppInstanceID();
      hashed = digest;
      changed = true;
    }
  }
  if (changed) {
    // Reached when the persisted ID was missing and no new one was generated above.
    if (!instanceID) instanceID = randomAppInstanceID();
    persistedConfig_->setAppInstanceID(*instanceID);
    appInstanceID_ = instanceID;
    persistedConfig_->setHashedIDFA(hashed);
    hashedIDFA_ = hashed;
    persistedConfig_->synchronizeToDisk();  // before any stored event names the new ID
  }
  // The timestamp and tracking flag are updated even when nothing changed, restarting the cache
  // window.
  lastUpdate_ = now;
  limitedAdTracking_ = limited;
  resettableDeviceID_ = advertisingID;
  return appInstanceID_;
}

std::optional<std::string> APMIdentity::appInstanceID() { return refreshIdentifiers(); }

// Refresh and read take the lock separately, so another thread's refresh can land in between and
// its values are the ones returned.
std::optional<std::string> APMIdentity::hashedIDFA() {
  updateIdentifiers();
  platform::MutexLock lock(mutex_);
  return hashedIDFA_;
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
  updateIdentifiers();
  platform::MutexLock lock(mutex_);
  return resettableDeviceID_;
}

bool APMIdentity::limitedAdTracking() {
  updateIdentifiers();
  platform::MutexLock lock(mutex_);
  return limitedAdTracking_;
}

// Answers from the manager itself, not from the state cached by the refresh.
bool APMIdentity::hasLimitedAdTracking() {
  updateIdentifiers();
  return APMASIdentifierManager::sharedInstance()->hasLimitedAdTracking();
}

std::optional<std::string> APMIdentity::identifierForVendor() {
  // Whenever a non-empty advertising identifier is cached, this returns nullopt, even if a vendor
  // ID was read earlier.
  if (nonEmpty(resettableDeviceID())) return std::nullopt;
  // A number in the info dictionary overrides the remote configuration; a number that as_bool
  // cannot read counts as false.
  const bool allowed = idfvCollectionEnabled_ ? idfvCollectionEnabled_->as_bool().value_or(false)
                                              : APMCurrentRemoteConfig()->isIdentifierForVendorCollectionEnabled();
  if (!allowed) return std::nullopt;
  platform::MutexLock lock(mutex_);
  // Read from the device once and then cached; the checks above still run on every call.
  if (!identifierForVendor_) identifierForVendor_ = platform::ui::Device::current().identifier_for_vendor().string();
  return identifierForVendor_;
}

// The class missing, a null instance, and a selector not answered all give nullopt without
// logging; only an error result logs 20001.
std::optional<std::string> APMIdentity::davidizeInstanceID() const {
  rt::Class* cls = rt::Runtime::shared().find("FIRInstanceID");
  if (!cls) return std::nullopt;
  const auto instance = rt::send_if_responds(*cls, instance_id_sel::instanceID);
  if (!instance || !*instance) return std::nullopt;
  auto result = rt::send_if_responds(**instance, instance_id_sel::appInstanceID);
  if (!result) return std::nullopt;
  if (!*result) {
    identityMonitor().logWithLevel(kAPMLogWarningMonitored, 20001, "Failed to get InstanceID", APMErrorContext(result->error()));
    return std::nullopt;
  }
  return result->value();
}

APMIdentifiers& APMIdentifiers::sharedInstance() {
  static APMIdentifiers* shared = [] {
    auto* identifiers = new APMIdentifiers();
    // Captures the raw pointer, which stays valid because the instance is never freed.
    APMSetOriginSource([identifiers] { return identifiers->origin(); });
    return identifiers;
  }();
  return *shared;
}

namespace {
// The installed source; it lives for the process.
platform::GuardedSlot<APMEngineIdentitySource>& engineIdentitySlot() {
  static platform::GuardedSlot<APMEngineIdentitySource> slot;
  return slot;
}
}  // namespace

// Replaces any earlier source; an empty function makes engineIdentity() return nullptr.
void APMSetEngineIdentitySource(APMEngineIdentitySource source) { engineIdentitySlot().set(std::move(source)); }

APMIdentity* APMIdentifiers::engineIdentity() {
  // The source is copied out of the slot and then called.
  const APMEngineIdentitySource source = engineIdentitySlot().get();
  return source ? source() : nullptr;
}

namespace {
// Reads the engine's identity when there is one, else the shared identity;
// nil logs the code of the identity asked.
template <class Read>
std::optional<std::string> readIdentity(APMIdentity* engine, Read read, std::int64_t engineCode,
                                        const char* engineMessage, std::int64_t sharedCode,
                                        const char* sharedMessage) {
  APMIdentity* identity = engine ? engine : APMIdentity::sharedInstance();
  // An empty string is a value here, so it is returned without logging. When the shared instance
  // is nullptr, sharedInstance() has already logged 20003 before the shared code is logged.
  std::optional<std::string> value = identity ? read(*identity) : std::nullopt;
  if (!value) identityMonitor().logWithLevel(kAPMLogErrorMonitored, engine ? engineCode : sharedCode, engine ? engineMessage : sharedMessage);
  return value;
}
}  // namespace

std::optional<std::string> APMIdentifiers::dozadaAppID() const {
  return readIdentity(
      engineIdentity(), [](APMIdentity& identity) { return identity.appIDFromRUV(); }, 37000,
      "Unable to fetch Dozada App ID from identity", 37001, "Unable to fetch Dozada App ID from default options");
}

std::optional<std::string> APMIdentifiers::analyticsAppID() const {
  // Unlike readIdentity, this treats an empty ID as missing and logs the single code 37005
  // whichever identity was asked.
  APMIdentity* identity = engineIdentity();
  if (!identity) identity = APMIdentity::sharedInstance();
  if (identity) {
    // The DOZADA ID wins; the VEZAZ ID is used only when the DOZADA one is missing or empty.
    if (auto id = identity->appIDFromRUV(); nonEmpty(id)) return id;
    if (auto id = identity->appIDFromVeZaz(); nonEmpty(id)) return id;
  }
  identityMonitor().logWithLevel(kAPMLogErrorMonitored, 37005, "Unable to fetch effective App ID from identity");
  return std::nullopt;
}

std::optional<std::string> APMIdentifiers::appInstanceID() const {
  return readIdentity(
      engineIdentity(), [](APMIdentity& identity) { return identity.appInstanceID(); }, 37002,
      "Unable to fetch App Instance ID from identity", 37003,
      "Unable to fetch App Instance ID from identity shared instance");
}

std::string APMIdentifiers::adEventID() {
  // Seeded once, on the first call. With seed 41 the IDs run "42", "43" and so on; the seed itself
  // is never returned.
  std::call_once(counterOnce_, [this] { adEventCounter_.store(APMNumericUtil::randomInt64()); });
  // A 64-bit two's-complement add: past INT64_MAX it wraps to INT64_MIN.
  const auto next = static_cast<std::uint64_t>(adEventCounter_.fetch_add(1)) + 1;
  return std::to_string(static_cast<std::int64_t>(next));
}

void APMIdentifiers::resetOriginForTesting() {
  platform::MutexLock lock(mutex_);
  // After this, origin() answers nullopt until setOrigin stores a new value.
  origin_.reset();
}

std::string APMIdentifiers::libraryVersion() const { return std::to_string(APMLibraryVersion()); }

// The check happens before the lock, so an empty origin never clears a stored one.
void APMIdentifiers::setOrigin(std::string_view origin) {
  if (origin.empty()) {
    identityMonitor().logWithLevel(kAPMLogErrorMonitored, 37004, "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  platform::MutexLock lock(mutex_);
  origin_ = std::string(origin);
}

std::optional<std::string> APMIdentifiers::origin() const {
  platform::MutexLock lock(mutex_);
  return origin_;
}

}  // namespace analytics
