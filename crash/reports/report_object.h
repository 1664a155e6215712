#pragma once
// CLSReport: the report object the crash reporter hands to the application's
// delegate. It reads an earlier report's folder (values cached on first
// use, or all at creation with prefetch, which also makes it read-only), and
// while the crash-time context is initialised it records user and internal
// keys into that folder's key-value files, with counters of its own.
//
// Threading: any thread; reads cache under a lock, and writes go through the
// key-value writer's serialised path.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash/capture/context.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"

namespace crash {

class CLSInternalReport;

inline constexpr const char* kCLSUserIdentifierKey = "com.divavozovid.user-id";
inline constexpr const char* kCLSUserNameKey = "com.divavozovid.user-name";
inline constexpr const char* kCLSUserEmailKey = "com.divavozovid.user-email";

class CLSReport {
 public:
  explicit CLSReport(std::shared_ptr<CLSInternalReport> internalReport, bool prefetchData = false);
  CLSReport(const CLSReport&) = delete;
  CLSReport& operator=(const CLSReport&) = delete;

  // Incremental and compacted file of the folder, and the context's entry
  // limit of that kind (0 before the context is set up).
  CLSUserLoggingKVStorage internalKVStorage() const;
  CLSUserLoggingKVStorage userKVStorage() const;
  // NO for a read-only report; otherwise YES while the context is initialised.
  bool canRecordNewValues() const;
  // Nothing unless canRecordNewValues(); a null value removes the key.
  void recordValueForInternalKey(const std::optional<platform::foundation::Value>& value, const std::string& key);
  void recordValueForUserKey(const std::optional<platform::foundation::Value>& value, const std::string& key);
  // The merged user keys of the folder.
  std::optional<platform::foundation::Dict> readCustomKeys() const;

  std::optional<std::string> identifier();
  std::optional<platform::foundation::Dict> customKeys();
  std::optional<std::string> bundleVersion();
  std::optional<std::string> bundleShortVersionString();
  std::optional<platform::foundation::Date> dateCreated();
  std::optional<platform::foundation::Date> crashedOnDate();
  std::optional<std::string> OSVersion();
  std::optional<std::string> OSBuildVersion();
  bool isCrash();

  // A user key.
  void setObjectValue(const std::optional<platform::foundation::Value>& value, const std::string& key);
  // Internal keys; the getters always answer nil.
  std::optional<std::string> userIdentifier() const { return std::nullopt; }
  void setUserIdentifier(const std::optional<std::string>& identifier);
  std::optional<std::string> userName() const { return std::nullopt; }
  void setUserName(const std::optional<std::string>& name);
  std::optional<std::string> userEmail() const { return std::nullopt; }
  void setUserEmail(const std::optional<std::string>& email);

  const std::shared_ptr<CLSInternalReport>& internalReport() const { return internalReport_; }
  bool isReadOnly() const { return readOnly_; }

 private:
  // The slot (a member guarded by mutex_), read once under the lock.
  template <class T, class Read>
  std::optional<T> cached(std::optional<std::optional<T>> CLSReport::*slot, Read read) EXCLUDES(mutex_);
  void record(const std::optional<platform::foundation::Value>& value, const std::string& key, bool internal);

  const std::shared_ptr<CLSInternalReport> internalReport_;
  const bool readOnly_;
  const std::string internalCompactedPath_, internalIncrementalPath_, userCompactedPath_, userIncrementalPath_;
  platform::Mutex mutex_;
  std::int32_t internalCounter_ GUARDED_BY(mutex_) = 0;
  std::int32_t userCounter_ GUARDED_BY(mutex_) = 0;
  std::optional<std::optional<std::string>> identifier_ GUARDED_BY(mutex_), bundleVersion_ GUARDED_BY(mutex_),
      bundleShortVersionString_ GUARDED_BY(mutex_), OSVersion_ GUARDED_BY(mutex_), OSBuildVersion_ GUARDED_BY(mutex_);
  std::optional<std::optional<platform::foundation::Date>> dateCreated_ GUARDED_BY(mutex_), crashedOnDate_
      GUARDED_BY(mutex_);
  std::optional<std::optional<bool>> isCrash_ GUARDED_BY(mutex_);
  std::optional<std::optional<platform::foundation::Dict>> customKeys_ GUARDED_BY(mutex_);
};

}  // namespace crash
