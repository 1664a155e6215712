// The persisted analytics configuration over its preferences suite.
#include "analytics/config/persisted_config.h"

#include <utility>
#include <vector>

#include "analytics/monitor/monitor.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/security/random.h"

namespace analytics {

namespace dispatch = platform::dispatch;
namespace fd = platform::foundation;

struct APMPersistedConfig::Impl {
  explicit Impl(std::string_view suite)
      : name(suite), userDefaults(suite), serialQueue(dispatch::Queue::serial(std::string(kQueueLabel))) {}
  // Not on the queue: the store writes a snapshot taken under its own lock,
  // and a synced file write held there kept the main thread's reads at
  // activation waiting on the disk.
  void synchronize() { userDefaults.synchronize(); }

  const std::string name;
  APMUserDefaults userDefaults;
  dispatch::Queue serialQueue;
  platform::Mutex flushMutex;
  // Bumped by each flush request; a delayed flush runs only if still the last.
  std::uint64_t flushRequest GUARDED_BY(flushMutex) = 0;
};

APMPersistedConfig::APMPersistedConfig(std::string_view suiteName) : impl_(std::make_shared<Impl>(suiteName)) {}

APMPersistedConfig::~APMPersistedConfig() = default;

namespace {
// The shared configuration, made on first use. A test reset retires it (work
// still queued may hold it; retired ones are never freed) and the next use
// reads the new device's preferences.
struct PersistedConfigShared {
  platform::Mutex mutex;
  bool made GUARDED_BY(mutex) = false;
  APMPersistedConfig* current GUARDED_BY(mutex) = nullptr;
  std::vector<APMPersistedConfig*> retired GUARDED_BY(mutex);
};

PersistedConfigShared& persistedConfigShared() {
  static auto* shared = new PersistedConfigShared();
  return *shared;
}
}  // namespace

void resetPersistedConfigForTesting() {
  PersistedConfigShared& shared = persistedConfigShared();
  platform::MutexLock lock(shared.mutex);
  if (shared.current) shared.retired.push_back(std::exchange(shared.current, nullptr));
  shared.made = false;
}

APMPersistedConfig* APMPersistedConfig::sharedInstance() {
  PersistedConfigShared& made = persistedConfigShared();
  APMPersistedConfig* shared = nullptr;
  {
    platform::MutexLock lock(made.mutex);
    if (!made.made) {
      made.made = true;
      made.current = initWithSuiteName(kSuiteName).release();
    }
    shared = made.current;
  }
  if (shared == nullptr) {
    APMMonitor::shared().logWithLevel(kAPMLogErrorMonitored, 27001, "PersistedConfig's shared instance is nil");
  }
  return shared;
}

std::unique_ptr<APMPersistedConfig> APMPersistedConfig::initWithSuiteName(std::optional<std::string_view> suiteName) {
  if (!suiteName || suiteName->empty()) return nullptr;
  return std::unique_ptr<APMPersistedConfig>(new APMPersistedConfig(*suiteName));
}

const std::string& APMPersistedConfig::name() const { return impl_->name; }

// ---- reads ---------------------------------------------------------------------

std::optional<fd::Value> APMPersistedConfig::objectForKey(std::string_view key) const {
  std::optional<fd::Value> value;
  impl_->serialQueue.sync([&] { value = impl_->userDefaults.objectForKey(key); });
  return value;
}

std::int64_t APMPersistedConfig::int64ForKey(std::string_view key) const {
  return int64ForKey(key, impl_->userDefaults);
}

std::int64_t APMPersistedConfig::int64ForKey(std::string_view key, const APMUserDefaults& store) const {
  std::int64_t result = 0;
  impl_->serialQueue.sync([&] {
    const auto value = store.objectForKey(key);
    if (value && value->is_number()) result = value->as_int().value_or(0);
  });
  return result;
}

double APMPersistedConfig::doubleForKey(std::string_view key) const {
  double result = 0;
  impl_->serialQueue.sync([&] { result = impl_->userDefaults.doubleForKey(key); });
  return result;
}

std::optional<std::string> APMPersistedConfig::stringForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (value && value->string()) return *value->string();
  return std::nullopt;
}

std::int64_t APMPersistedConfig::measurementEnabledState() const {
  return int64ForKey(kMeasurementEnabledStateKey, APMUserDefaults::standardUserDefaults());
}

bool APMPersistedConfig::startNewSession() const {
  bool result = false;
  impl_->serialQueue.sync([&] { result = impl_->userDefaults.boolForKey(kStartNewSessionKey); });
  return result;
}

std::optional<fd::Value> APMPersistedConfig::deferredAnalyticsCollection() const {
  return objectForKey(kDeferredAnalyticsCollectionKey);
}

std::optional<fd::Value> APMPersistedConfig::loadTimestampValue() const { return objectForKey(kLoadTimestampKey); }

std::optional<fd::Value> APMPersistedConfig::searchAdCampaignValue() const {
  return impl_->userDefaults.objectForKey(kSearchAdCampaignKey);
}

double APMPersistedConfig::midnightOffset() const {
  const auto stored = objectForKey(kMidnightOffsetKey);
  if (stored && stored->is_number()) return stored->as_double().value_or(0);
  // Whole milliseconds below one day, kept for the life of the install.
  const double offset = static_cast<double>(platform::security::random_uniform(86400000)) / 1000.0;
  const_cast<APMPersistedConfig*>(this)->setDouble(offset, kMidnightOffsetKey);
  return offset;
}

// ---- writes --------------------------------------------------------------------

void APMPersistedConfig::setObject(std::optional<fd::Value> value, std::string_view key, bool flush) {
  impl_->serialQueue.sync([&] {
    impl_->userDefaults.setObject(std::move(value), key);
    if (flush) scheduleSynchronizeToDisk();
  });
}

void APMPersistedConfig::setInt64(std::int64_t value, std::string_view key) { setObject(fd::Value(value), key, true); }

void APMPersistedConfig::setDouble(double value, std::string_view key) { setObject(fd::Value(value), key, true); }

void APMPersistedConfig::setString(std::optional<std::string_view> value, std::string_view key) {
  setObject(value ? std::optional<fd::Value>(fd::Value(std::string(*value))) : std::nullopt, key, true);
}

void APMPersistedConfig::setStartNewSession(bool v) { setObject(fd::Value(v), kStartNewSessionKey, false); }

void APMPersistedConfig::setDeferredAnalyticsCollection(std::optional<fd::Value> v) {
  setObject(std::move(v), kDeferredAnalyticsCollectionKey, false);
}

void APMPersistedConfig::setLoadTimestampValue(std::optional<fd::Value> v) {
  setObject(std::move(v), kLoadTimestampKey, false);
}

void APMPersistedConfig::setSearchAdCampaignValue(std::optional<fd::Value> v) {
  if (!v || !v->is_number()) return;
  impl_->userDefaults.setObject(std::move(v), kSearchAdCampaignKey);
}

void APMPersistedConfig::clearValues() {
  impl_->serialQueue.sync([this] { impl_->userDefaults.clearAllData(); });
}

// ---- flushing ------------------------------------------------------------------

void APMPersistedConfig::scheduleSynchronizeToDisk() {
  // A timer of the dispatch clock rather than the writer's run loop: the
  // engine writes on its worker queue, whose pool threads never run theirs,
  // and values such as the back-off would reach disk only with the
  // preferences' own write five seconds later.
  std::uint64_t request = 0;
  {
    platform::MutexLock lock(impl_->flushMutex);
    request = ++impl_->flushRequest;
  }
  std::weak_ptr<Impl> weak = impl_;
  dispatch::Queue::global(dispatch::Qos::utility).after(dispatch::Duration(kSynchronizeDelaySeconds), [weak, request] {
    auto impl = weak.lock();
    if (!impl) return;
    {
      platform::MutexLock lock(impl->flushMutex);
      if (impl->flushRequest != request) return;  // a later request replaced it
    }
    impl->synchronize();
  });
}

void APMPersistedConfig::synchronizeToDisk() { impl_->synchronize(); }

}  // namespace analytics
