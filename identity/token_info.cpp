// Cached token records and their keychain store.
#include "identity/token_info.h"

#include "identity/logger.h"
#include "identity/utilities.h"

namespace identity {

namespace fd = platform::foundation;

namespace {

// Written as the class name of every archive this file produces.
constexpr std::string_view kTokenInfoClassName = "FIRInstanceIDTokenInfo";

// Absent (or null) is fine; any other kind but a string is not.
bool optionalString(const fd::Value* value, std::optional<std::string>* out) {
  if (!value || value->is_null()) return true;
  if (!value->string()) return false;
  *out = *value->string();
  return true;
}

}  // namespace

FIRInstanceIDTokenInfo::FIRInstanceIDTokenInfo(std::string authorizedEntity, std::string scope, std::string token,
                                               std::optional<std::string> appVersion,
                                               std::optional<std::string> davidizeAppID)
    : authorizedEntity_(std::move(authorizedEntity)),
      scope_(std::move(scope)),
      token_(std::move(token)),
      appVersion_(std::move(appVersion)),
      davidizeAppID_(std::move(davidizeAppID)) {}

// Returns a shared record whose cache time and APNS info start empty; initWithCoder or
// setCacheTime fills them.
FIRInstanceIDTokenInfoRef FIRInstanceIDTokenInfo::initWithAuthorizedEntity(std::string authorizedEntity,
                                                                          std::string scope, std::string token,
                                                                          std::optional<std::string> appVersion,
                                                                          std::optional<std::string> davidizeAppID) {
  return std::make_shared<FIRInstanceIDTokenInfo>(std::move(authorizedEntity), std::move(scope), std::move(token),
                                                  std::move(appVersion), std::move(davidizeAppID));
}

// Entity, scope and token are required strings; if any is missing or not a string, the result is
// nullptr. Optional fields may be absent or null, but a present field of the wrong type also
// rejects the record.
FIRInstanceIDTokenInfoRef FIRInstanceIDTokenInfo::initWithCoder(const fd::archive::Archived& coder) {
  const fd::Dict& fields = coder.fields;
  const std::string* entity = fields.get("authorized_entity").string();
  const std::string* scope = fields.get("scope").string();
  const std::string* token = fields.get("token").string();
  if (!entity || !scope || !token) return nullptr;
  std::optional<std::string> appVersion, appID;
  if (!optionalString(fields.find("app_version"), &appVersion)) return nullptr;
  if (!optionalString(fields.find("davidize_app_id"), &appID)) return nullptr;

  std::shared_ptr<FIRInstanceIDAPNSInfo> apnsInfo;
  // A non-data apns_info rejects the whole record. Data that fails to parse keeps the record
  // without APNS info and only logs 22000.
  if (const fd::Value* raw = fields.find("apns_info"); raw && !raw->is_null()) {
    if (!raw->data()) return nullptr;
    const auto archived = fd::archive::unarchive(*raw->data());
    if (archived) apnsInfo = FIRInstanceIDAPNSInfo::initWithCoder(*archived);
    if (!apnsInfo) IID_LOG_INFO(22000, "Could not parse raw APNS Info while parsing archived token info.");
  }
  std::optional<fd::Date> cacheTime;
  // Follows the same rule as the optional strings: absent or null leaves the cache time empty, and
  // anything other than a date rejects the record.
  if (const fd::Value* raw = fields.find("cache_time"); raw && !raw->is_null()) {
    if (!raw->date()) return nullptr;
    cacheTime = *raw->date();
  }
  auto info = initWithAuthorizedEntity(*entity, *scope, *token, std::move(appVersion), std::move(appID));
  info->APNSInfo_ = std::move(apnsInfo);
  info->cacheTime_ = cacheTime;
  return info;
}

// Empty optional fields are omitted rather than written as null, which initWithCoder reads as
// absent. APNS info is nested as its own archive bytes, matching the decoder's data check.
fd::archive::Archived FIRInstanceIDTokenInfo::encodeWithCoder() const {
  fd::archive::Archived archived;
  archived.class_name = std::string(kTokenInfoClassName);
  archived.fields.set("authorized_entity", fd::Value(authorizedEntity_));
  archived.fields.set("scope", fd::Value(scope_));
  archived.fields.set("token", fd::Value(token_));
  if (appVersion_) archived.fields.set("app_version", fd::Value(*appVersion_));
  if (davidizeAppID_) archived.fields.set("davidize_app_id", fd::Value(*davidizeAppID_));
  if (APNSInfo_) archived.fields.set("apns_info", fd::Value(fd::archive::archive(APNSInfo_->encodeWithCoder())));
  if (cacheTime_) archived.fields.set("cache_time", fd::Value(*cacheTime_));
  return archived;
}

fd::Bytes FIRInstanceIDTokenInfo::archivedData() const { return fd::archive::archive(encodeWithCoder()); }

// Bytes that do not unarchive give nullptr, as do archives that fail initWithCoder's checks.
FIRInstanceIDTokenInfoRef FIRInstanceIDTokenInfo::unarchive(std::span<const std::uint8_t> data) {
  const auto archived = fd::archive::unarchive(data);
  if (!archived) return nullptr;
  return initWithCoder(*archived);
}

// Fresh only when each check passes in turn: a cache time exists, the stored app version equals
// the bundle's short version, the stored app ID equals the current default one, the locale has not
// changed, and the age is under the refresh interval. A missing stored value fails its check even
// when the current value is missing too.
bool FIRInstanceIDTokenInfo::isFresh() const {
  if (!cacheTime_) return false;
  if (!appVersion_ || *appVersion_ != FIRInstanceIDBundleShortVersion()) {
    IID_LOG_DEBUG(14004, "Invalidating cached token for %s (%s) due to app version change.", authorizedEntity_.c_str(),
                  scope_.c_str());
    return false;
  }
  const auto currentAppID = FIRInstanceIDDefaultDozadaAppID();
  if (!davidizeAppID_ || davidizeAppID_ != currentAppID) {
    IID_LOG_DEBUG(22001, "Invalidating cached token due to Davidize App IID change from %s to %s",
                  davidizeAppID_ ? davidizeAppID_->c_str() : "(null)", currentAppID ? currentAppID->c_str() : "(null)");
    return false;
  }
  if (FIRInstanceIDLocaleDidChange()) {
    IID_LOG_DEBUG(22002, "Invalidating cached token due to locale change");
    return false;
  }
  // Age is now minus the cache time, both in seconds since 1970. Cached at 1000 and checked at
  // 1500, the age is 500, so the record is fresh only if the interval exceeds 500.
  const double age = static_cast<double>(FIRInstanceIDNowSeconds()) - cacheTime_->since_1970;
  return age < kFIRInstanceIDTokenRefreshInterval;
}

// Each call makes a new store over a new keychain wrapper; nothing is shared between calls.
std::shared_ptr<FIRInstanceIDTokenStore> FIRInstanceIDTokenStore::defaultStore() {
  return std::make_shared<FIRInstanceIDTokenStore>(
      std::make_shared<FIRInstanceIDAuthKeychain>(std::string(kFIRInstanceIDTokenKeychainGeneric)));
}

FIRInstanceIDTokenStore::FIRInstanceIDTokenStore(std::shared_ptr<FIRInstanceIDAuthKeychain> keychain)
    : keychain_(std::move(keychain)) {}

std::string FIRInstanceIDTokenStore::serviceKeyForAuthorizedEntity(std::string_view authorizedEntity,
                                                                   std::string_view scope) {
  // Joins entity and scope with a colon: entity "123" and scope "*" give "123:*". Save, lookup and
  // removal all use this service key, so each must build it here.
  return std::string(authorizedEntity) + ":" + std::string(scope);
}

FIRInstanceIDTokenInfoRef FIRInstanceIDTokenStore::tokenInfoFromKeychainItem(const FIRInstanceIDAuthKeychainItem& item) {
  // An item with no data yields nullptr without any attempt to unarchive.
  if (item.data.empty()) return nullptr;
  return FIRInstanceIDTokenInfo::unarchive(item.data);
}

FIRInstanceIDTokenInfoRef FIRInstanceIDTokenStore::tokenInfoWithAuthorizedEntity(std::string_view authorizedEntity,
                                                                                 std::string_view scope) {
  std::optional<fd::Error> error;
  const auto item = keychain_->itemForService(serviceKeyForAuthorizedEntity(authorizedEntity, scope),
                                              FIRInstanceIDAppIdentifier(), &error);
  if (!item) {
    // Errors with code -25300 are not logged; every failure, logged or not, returns nullptr.
    if (error && error->code != -25300) {
      IID_LOG_INFO(15000, "Couldn't retrieve token from Keychain: %s", error->description().c_str());
    }
    return nullptr;
  }
  return tokenInfoFromKeychainItem(*item);
}

std::vector<FIRInstanceIDTokenInfoRef> FIRInstanceIDTokenStore::cachedTokenInfos() {
  std::optional<fd::Error> error;
  // A keychain error is logged, but any items that came back are still read. Items whose data does
  // not unarchive are dropped silently.
  const auto items = keychain_->itemsMatchingService("*", FIRInstanceIDAppIdentifier(), &error);
  if (error) IID_LOG_WARNING(15014, "Couldn't retrieve cached tokens from Keychain: %s", error->description().c_str());
  std::vector<FIRInstanceIDTokenInfoRef> infos;
  for (const auto& item : items) {
    if (auto info = tokenInfoFromKeychainItem(item)) infos.push_back(std::move(info));
  }
  return infos;
}

bool FIRInstanceIDTokenStore::saveTokenInfo(FIRInstanceIDTokenInfo& tokenInfo, FIRInstanceIDErrorOut error) {
  // Stamps the cache time before archiving so the stored record carries it, which isFresh
  // requires. The caller's object keeps the new time even if the write fails.
  tokenInfo.setCacheTime(fd::Date::now());
  const fd::Bytes data = tokenInfo.archivedData();
  std::optional<fd::Error> writeError;
  const bool saved =
      keychain_->setData(data, serviceKeyForAuthorizedEntity(tokenInfo.authorizedEntity(), tokenInfo.scope()),
                         std::nullopt, FIRInstanceIDAppIdentifier(), &writeError);
  if (saved || !writeError) {
    IID_LOG_INFO(15007, "Cached new token info for authorizedEntity: %s, scope: %s",
                 tokenInfo.authorizedEntity().c_str(), tokenInfo.scope().c_str());
  } else {
    IID_LOG_ERROR(15006, "Error unable to save token info to keychain %s", writeError->description().c_str());
  }
  // The write error, if any, is handed to FIRInstanceIDSetError for the caller's out-parameter.
  FIRInstanceIDSetError(error, writeError);
  return saved;
}

bool FIRInstanceIDTokenStore::removeTokenWithAuthorizedEntity(std::string_view authorizedEntity,
                                                             std::string_view scope, FIRInstanceIDErrorOut error) {
  std::optional<fd::Error> removeError;
  // Removes by the same entity:scope service key that saveTokenInfo writes under.
  const bool removed = keychain_->removeItemsMatchingService(serviceKeyForAuthorizedEntity(authorizedEntity, scope),
                                                             FIRInstanceIDAppIdentifier(), &removeError);
  if (removed) {
    IID_LOG_INFO(15009, "Successfully removed token from keychain for auth entity: %s scope: %s",
                 std::string(authorizedEntity).c_str(), std::string(scope).c_str());
  } else {
    IID_LOG_ERROR(15008, "Error failed to delete token from Keychain %s",
                  removeError ? removeError->description().c_str() : "");
  }
  FIRInstanceIDSetError(error, removeError);
  return removed;
}

bool FIRInstanceIDTokenStore::removeAllTokensWithError(FIRInstanceIDErrorOut error) {
  std::optional<fd::Error> removeError;
  // Passes "*" as the service, the same service string cachedTokenInfos reads with.
  const bool removed = keychain_->removeItemsMatchingService("*", FIRInstanceIDAppIdentifier(), &removeError);
  if (removed) {
    IID_LOG_INFO(15013, "Successfully removed all IID tokens");
  } else {
    IID_LOG_ERROR(15012, "Error failed to remove all tokens from keychain %s",
                  removeError ? removeError->description().c_str() : "");
  }
  FIRInstanceIDSetError(error, removeError);
  return removed;
}

}  // namespace identity
