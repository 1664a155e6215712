// The report object of an earlier run: cached reads and key-value writes.
#include "crash/reports/report_object.h"

#include <utility>

#include "crash/capture/user_logging.h"
#include "crash/reports/internal_report.h"

namespace crash {

namespace fd = platform::foundation;

namespace {

// Backs the report object with an earlier run's report folder. Getters read through cached(),
// whose outer optional marks a read already done, so each value, even an absent one, is read from
// the folder at most once. Prefetching reads all of them in the constructor and makes the object
// read-only. Writes pass through record(), which picks the user or internal key-value files and
// counter and calls the key-value writer under the same mutex.
std::string report_object_content_path(const std::shared_ptr<CLSInternalReport>& report, const char* name) {
  return report ? report->pathForContentFile(name) : std::string();
}

}  // namespace

// Without an internal report every path is empty, the getters find nothing and nothing can be
// recorded.
CLSReport::CLSReport(std::shared_ptr<CLSInternalReport> internalReport, bool prefetchData)
    : internalReport_(std::move(internalReport)), readOnly_(prefetchData),
      internalCompactedPath_(report_object_content_path(internalReport_, "internal_compacted_kv.clsrecord")),
      internalIncrementalPath_(report_object_content_path(internalReport_, "internal_incremental_kv.clsrecord")),
      userCompactedPath_(report_object_content_path(internalReport_, "user_compacted_kv.clsrecord")),
      userIncrementalPath_(report_object_content_path(internalReport_, "user_incremental_kv.clsrecord")) {
  if (!prefetchData) return;
  // Each call fills its slot now, so later getters never read the folder again.
  identifier();
  bundleVersion();
  bundleShortVersionString();
  dateCreated();
  crashedOnDate();
  OSVersion();
  OSBuildVersion();
  isCrash();
  customKeys();
}

template <class T, class Read>
std::optional<T> CLSReport::cached(std::optional<std::optional<T>> CLSReport::*slot, Read read) {
  platform::MutexLock lock(mutex_);
  std::optional<std::optional<T>>& value = this->*slot;
  // The read runs under the lock, so threads asking at the same moment still read only once. With
  // a null internal report, the absence itself is cached.
  if (!value) value = internalReport_ ? read(*internalReport_) : std::optional<T>();
  return *value;
}

std::optional<std::string> CLSReport::identifier() {
  return cached(&CLSReport::identifier_,
                [](const CLSInternalReport& r) { return std::optional<std::string>(r.identifier()); });
}
std::optional<std::string> CLSReport::bundleVersion() {
  return cached(&CLSReport::bundleVersion_, [](const CLSInternalReport& r) { return r.bundleVersion(); });
}
std::optional<std::string> CLSReport::bundleShortVersionString() {
  return cached(&CLSReport::bundleShortVersionString_,
                [](const CLSInternalReport& r) { return r.bundleShortVersionString(); });
}
std::optional<fd::Date> CLSReport::dateCreated() {
  return cached(&CLSReport::dateCreated_, [](const CLSInternalReport& r) { return r.dateCreated(); });
}
std::optional<fd::Date> CLSReport::crashedOnDate() {
  return cached(&CLSReport::crashedOnDate_, [](const CLSInternalReport& r) { return r.crashedOnDate(); });
}
std::optional<std::string> CLSReport::OSVersion() {
  return cached(&CLSReport::OSVersion_, [](const CLSInternalReport& r) { return r.OSVersion(); });
}
std::optional<std::string> CLSReport::OSBuildVersion() {
  return cached(&CLSReport::OSBuildVersion_, [](const CLSInternalReport& r) { return r.OSBuildVersion(); });
}
bool CLSReport::isCrash() {
  // isCrash answers false without an internal report.
  return cached(&CLSReport::isCrash_, [](const CLSInternalReport& r) { return std::optional<bool>(r.isCrash()); })
      .value_or(false);
}
std::optional<fd::Dict> CLSReport::customKeys() {
  {
    platform::MutexLock lock(mutex_);
    if (customKeys_) return *customKeys_;
  }
  // The folder is read outside the lock. If two threads race, the first stored result wins and
  // both return it.
  auto keys = readCustomKeys();
  platform::MutexLock lock(mutex_);
  if (!customKeys_) customKeys_ = std::move(keys);
  return *customKeys_;
}

CLSUserLoggingKVStorage CLSReport::internalKVStorage() const {
  const CLSReadOnlyContext* context = _clsContext.readonly;
  // The storage points into this object's path strings, so it must not outlive the report.
  return {internalIncrementalPath_.c_str(), internalCompactedPath_.c_str(), kCLSUserLoggingCompactionThreshold,
          context ? context->logging.internalKVStorage.maxEntries : 0};
}

CLSUserLoggingKVStorage CLSReport::userKVStorage() const {
  const CLSReadOnlyContext* context = _clsContext.readonly;
  return {userIncrementalPath_.c_str(), userCompactedPath_.c_str(), kCLSUserLoggingCompactionThreshold,
          context ? context->logging.userKVStorage.maxEntries : 0};
}

// Prefetching, a missing internal report or an uninitialised crash-time context each stop
// recording.
bool CLSReport::canRecordNewValues() const { return !readOnly_ && internalReport_ && CLSContextIsInitialized(); }

void CLSReport::record(const std::optional<fd::Value>& value, const std::string& key, bool internal) {
  if (!canRecordNewValues()) return;
  const CLSUserLoggingKVStorage storage = internal ? internalKVStorage() : userKVStorage();
  const fd::Value keyValue(key);
  // The lock serialises use of the counter handed to the writer.
  platform::MutexLock lock(mutex_);
  // A missing value is passed to the writer as null.
  CLSUserLoggingRecordKeyValue(&keyValue, value ? &*value : nullptr, &storage,
                               internal ? &internalCounter_ : &userCounter_);
}

void CLSReport::recordValueForInternalKey(const std::optional<fd::Value>& value, const std::string& key) {
  record(value, key, true);
}
void CLSReport::recordValueForUserKey(const std::optional<fd::Value>& value, const std::string& key) {
  record(value, key, false);
}

std::optional<fd::Dict> CLSReport::readCustomKeys() const {
  const CLSUserLoggingKVStorage storage = userKVStorage();
  return CLSUserLoggingGetCompactedKVEntries(&storage, true);
}

void CLSReport::setObjectValue(const std::optional<fd::Value>& value, const std::string& key) {
  recordValueForUserKey(value, key);
}

namespace {
std::optional<fd::Value> report_object_text(const std::optional<std::string>& text) {
  // An absent text stays absent, so clearing a name passes null to the writer.
  return text ? std::optional<fd::Value>(fd::Value(*text)) : std::nullopt;
}
}  // namespace

void CLSReport::setUserIdentifier(const std::optional<std::string>& identifier) {
  // User identity goes to the internal store under fixed keys; the matching getters still answer
  // nothing.
  recordValueForInternalKey(report_object_text(identifier), kCLSUserIdentifierKey);
}
void CLSReport::setUserName(const std::optional<std::string>& name) {
  recordValueForInternalKey(report_object_text(name), kCLSUserNameKey);
}
void CLSReport::setUserEmail(const std::optional<std::string>& email) {
  recordValueForInternalKey(report_object_text(email), kCLSUserEmailKey);
}

}  // namespace crash
