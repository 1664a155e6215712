// The checkin credential record and its stored forms.
#include "identity/checkin_preferences.h"

#include "core/user_defaults/user_defaults.h"
#include "identity/utilities.h"

namespace identity {

namespace fd = platform::foundation;

FIRInstanceIDCheckinPreferences::FIRInstanceIDCheckinPreferences(std::string deviceID, std::string secretToken)
    : deviceID_(std::move(deviceID)), secretToken_(std::move(secretToken)) {}

FIRInstanceIDCheckinPreferencesRef FIRInstanceIDCheckinPreferences::initWithDeviceID(std::string deviceID,
                                                                                    std::string secretToken) {
  return std::make_shared<FIRInstanceIDCheckinPreferences>(std::move(deviceID), std::move(secretToken));
}

std::optional<std::string> FIRInstanceIDCheckinPreferences::checkinKeychainContent(std::string_view contents,
                                                                                   std::size_t index) {
  // Exactly one '|' is required. Example: "abc|xyz" gives "abc" for index 0 and "xyz" for index 1.
  // "abc" and "a|b|c" give nullopt for every index, as does any index above 1. Empty parts come
  // back as empty strings.
  const auto bar = contents.find('|');
  if (bar == std::string_view::npos || contents.find('|', bar + 1) != std::string_view::npos) return std::nullopt;
  if (index == 0) return std::string(contents.substr(0, bar));
  if (index == 1) return std::string(contents.substr(bar + 1));
  return std::nullopt;
}

std::optional<std::string> FIRInstanceIDCheckinPreferences::checkinDeviceIDFromKeychainContent(
    std::string_view contents) {
  return checkinKeychainContent(contents, 0);
}

std::optional<std::string> FIRInstanceIDCheckinPreferences::checkinSecretFromKeychainContent(std::string_view contents) {
  return checkinKeychainContent(contents, 1);
}

FIRInstanceIDCheckinPreferencesRef FIRInstanceIDCheckinPreferences::preferencesFromKeychainContents(
    std::string_view contents) {
  auto deviceID = checkinDeviceIDFromKeychainContent(contents);
  auto secret = checkinSecretFromKeychainContent(contents);
  // "|xyz" and "abc|" parse but are rejected here. Only the device ID and secret are set; every
  // other field keeps its default, with timestamp 0.
  if (!deviceID || !secret || deviceID->empty() || secret->empty()) return nullptr;
  return initWithDeviceID(std::move(*deviceID), std::move(*secret));
}

std::optional<std::string> FIRInstanceIDCheckinPreferences::checkinKeychainContent() const {
  platform::MutexLock lock(mutex_);
  // Refusing to build "|secret" or "id|" keeps the text readable by
  // preferencesFromKeychainContents.
  if (deviceID_.empty() || secretToken_.empty()) return std::nullopt;
  return deviceID_ + "|" + secretToken_;
}

fd::Dict FIRInstanceIDCheckinPreferences::checkinPlistContents() const {
  platform::MutexLock lock(mutex_);
  // The device ID and secret are left out of this form; they are stored only in the keychain text.
  fd::Dict contents;
  contents.set(std::string(kFIRInstanceIDDigestStringKey), fd::Value(digest_));
  contents.set(std::string(kFIRInstanceIDVersionInfoStringKey), fd::Value(versionInfo_));
  contents.set(std::string(kFIRInstanceIDDeviceDataVersionKey), fd::Value(deviceDataVersion_));
  // Stored as long long and read back by as_int in updateWithCheckinPlistContents.
  contents.set(std::string(kFIRInstanceIDLastCheckinTimeKey),
               fd::Value(static_cast<long long>(lastCheckinTimestampMillis_)));
  contents.set(std::string(kFIRInstanceIDGServicesDictionaryKey), fd::Value(gServicesData_));
  return contents;
}

void FIRInstanceIDCheckinPreferences::updateWithCheckinPlistContents(const fd::Dict& contents) {
  platform::MutexLock lock(mutex_);
  // Only keys present in contents are touched. A present key with the wrong kind overwrites its
  // field with "", 0 or an empty dictionary instead of keeping the old value.
  for (const auto& [key, value] : contents) {
    if (key == kFIRInstanceIDDigestStringKey) {
      digest_ = value.string() ? *value.string() : "";
    } else if (key == kFIRInstanceIDVersionInfoStringKey) {
      versionInfo_ = value.string() ? *value.string() : "";
    } else if (key == kFIRInstanceIDDeviceDataVersionKey) {
      deviceDataVersion_ = value.string() ? *value.string() : "";
    } else if (key == kFIRInstanceIDLastCheckinTimeKey) {
      lastCheckinTimestampMillis_ = value.as_int().value_or(0);
    } else if (key == kFIRInstanceIDGServicesDictionaryKey) {
      gServicesData_ = value.dict() ? *value.dict() : fd::Dict{};
    }
  }
}

// hasPreCachedAuthCredentials_ is left as it was; every other field returns to empty, with
// timestamp 0.
void FIRInstanceIDCheckinPreferences::reset() {
  platform::MutexLock lock(mutex_);
  deviceID_.clear();
  secretToken_.clear();
  digest_.clear();
  versionInfo_.clear();
  gServicesData_.clear();
  deviceDataVersion_.clear();
  lastCheckinTimestampMillis_ = 0;
}

bool FIRInstanceIDCheckinPreferences::hasCheckinInfo() const {
  platform::MutexLock lock(mutex_);
  return !deviceID_.empty() && !secretToken_.empty();
}

bool FIRInstanceIDCheckinPreferences::hasValidCheckinInfo() const {
  // Checks run in order. First, if no locale is stored yet and credentials exist, the locale is
  // stored and the record is valid without an age check. Second, if the locale changed, the new
  // one is stored and the record is invalid even with credentials. Otherwise, credentials must
  // exist and be younger than kFIRInstanceIDDefaultCheckinInterval.
  auto& defaults = core::GULUserDefaults::standardUserDefaults();
  const auto stored = defaults.stringForKey(kFIRInstanceIDUserDefaultsKeyLocale);
  // hasCheckinInfo and lastCheckinTimestampMillis each take mutex_ themselves, so this method
  // holds no lock around them.
  const bool hasInfo = hasCheckinInfo();
  if (!stored && hasInfo) {
    defaults.setObject(fd::Value(FIRInstanceIDPreferredLocale()), kFIRInstanceIDUserDefaultsKeyLocale);
    return true;
  }
  if (FIRInstanceIDLocaleDidChange()) {
    defaults.setObject(fd::Value(FIRInstanceIDPreferredLocale()), kFIRInstanceIDUserDefaultsKeyLocale);
    return false;
  }
  // Example: a checkin 3 days old has an age of 259200 s, under 604800 s, so it is valid. A reset
  // record already fails on hasInfo.
  const double age = static_cast<double>(FIRInstanceIDNowMillis() - lastCheckinTimestampMillis()) / 1000.0;
  return hasInfo && age < kFIRInstanceIDDefaultCheckinInterval;
}

// Each generated getter returns a copy made under mutex_, and each setter moves the value in under
// it, so no caller holds a reference into the guarded fields.
#define IID_ACCESSORS(Type, getter, setter, field)           \
  Type FIRInstanceIDCheckinPreferences::getter() const {     \
    platform::MutexLock lock(mutex_);                        \
    return field;                                            \
  }                                                          \
  void FIRInstanceIDCheckinPreferences::setter(Type value) { \
    platform::MutexLock lock(mutex_);                        \
    field = std::move(value);                                \
  }

IID_ACCESSORS(std::string, deviceID, setDeviceID, deviceID_)
IID_ACCESSORS(std::string, secretToken, setSecretToken, secretToken_)
IID_ACCESSORS(std::string, digest, setDigest, digest_)
IID_ACCESSORS(std::string, versionInfo, setVersionInfo, versionInfo_)
IID_ACCESSORS(std::string, deviceDataVersion, setDeviceDataVersion, deviceDataVersion_)
IID_ACCESSORS(fd::Dict, gServicesData, setGServicesData, gServicesData_)
IID_ACCESSORS(std::int64_t, lastCheckinTimestampMillis, setLastCheckinTimestampMillis, lastCheckinTimestampMillis_)
IID_ACCESSORS(bool, hasPreCachedAuthCredentials, setHasPreCachedAuthCredentials, hasPreCachedAuthCredentials_)

#undef IID_ACCESSORS

}  // namespace identity
