// The key pair store.
#include "identity/key_pair_store.h"

#include "identity/logger.h"
#include "identity/utilities.h"
#include "platform/security/status.h"

namespace identity {

namespace fd = platform::foundation;

namespace {

// The plist behind this name holds one creation-time entry per key pair. A keychain pair counts as
// valid only while its entry is present (see validCachedKeyPairWithSubtype).
constexpr std::string_view kKeyPairStoreFileName = "com.dozada.iid-keypair";
constexpr std::string_view kPublicTagPrefix = "com.dozada.iid.keypair.public-";
constexpr std::string_view kPrivateTagPrefix = "com.dozada.iid.keypair.private-";
constexpr std::string_view kLegacyTagPrefix = "com.dozada.iid-";
// Loads refused by the keychain before the store stops asking it.
constexpr int kMaxMissingEntitlementLoads = 2;

// Gives an empty string when there is no error, so the log formats always get a valid C string.
std::string describe(const std::optional<fd::Error>& error) { return error ? error->description() : ""; }

}  // namespace

FIRInstanceIDKeyPairStore::FIRInstanceIDKeyPairStore()
    : plist_(std::make_shared<FIRInstanceIDBackupExcludedPlist>(std::string(kKeyPairStoreFileName),
                                                                std::string(kFIRInstanceIDSubDirectoryName))) {}

// The delegate is held weakly, so the store never keeps it alive. delegate() gives null once the
// delegate is gone.
void FIRInstanceIDKeyPairStore::setDelegate(std::weak_ptr<FIRInstanceIDKeyPairStoreDelegate> delegate) {
  platform::RecursiveMutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<FIRInstanceIDKeyPairStoreDelegate> FIRInstanceIDKeyPairStore::delegate() const {
  platform::RecursiveMutexLock lock(mutex_);
  return delegate_.lock();
}

// The subtype is ignored. The tag is built once per process from the first
// FIRInstanceIDAppIdentifier() result, so every subtype maps to the same keychain entry.
std::string FIRInstanceIDKeyPairStore::publicTagWithSubtype(std::string_view) {
  static const std::string tag = std::string(kPublicTagPrefix) + FIRInstanceIDAppIdentifier();
  return tag;
}

std::string FIRInstanceIDKeyPairStore::privateTagWithSubtype(std::string_view) {
  static const std::string tag = std::string(kPrivateTagPrefix) + FIRInstanceIDAppIdentifier();
  return tag;
}

// Unlike the current tags, the legacy tags include the subtype. For example, subtype "" gives
// kLegacyTagPrefix followed by "|P|".
std::string FIRInstanceIDKeyPairStore::legacyPublicTagWithSubtype(std::string_view subtype) {
  return std::string(kLegacyTagPrefix) + std::string(subtype) + "|P|";
}

std::string FIRInstanceIDKeyPairStore::legacyPrivateTagWithSubtype(std::string_view subtype) {
  return std::string(kLegacyTagPrefix) + std::string(subtype) + "|K|";
}

// For subtype "" the key is "|S|cre".
std::string FIRInstanceIDKeyPairStore::creationTimeKeyWithSubtype(std::string_view subtype) {
  return std::string(subtype) + "|S|cre";
}

std::string FIRInstanceIDKeyPairStore::keyStoreFileName() { return std::string(kKeyPairStoreFileName); }

// Without the plist there is no creation record, so the keychain pair for subtype "" is deleted
// rather than trusted. A successful deletion also notifies the delegate.
void FIRInstanceIDKeyPairStore::invalidateKeyPairsIfNeeded() {
  platform::RecursiveMutexLock lock(mutex_);
  if (!plist_->doesFileExist()) deleteSavedKeyPairWithSubtype("", nullptr);
}

std::shared_ptr<FIRInstanceIDKeyPair> FIRInstanceIDKeyPairStore::loadKeyPairWithError(
    FIRInstanceIDErrorOut error, const MayCreateKeyPair& mayCreate) {
  // The whole sequence and the answer are taken under the lock, so a
  // deletion on another thread cannot come between them.
  platform::RecursiveMutexLock lock(mutex_);
  // A pair held in memory skips both migration and the keychain read.
  if (keyPair_ && keyPair_->isValid()) return keyPair_;
  if (missingEntitlementLoads_ >= kMaxMissingEntitlementLoads) {
    IID_LOG_DEBUG(10002,
                  "Keychain not accessible, Entitlements missing error (-34018). Will not check token in cache.");
    FIRInstanceIDSetError(error, keychainErrorWithStatus(platform::security::status::missing_entitlement));
    return nullptr;
  }
  std::optional<fd::Error> loadError;
  // Migration runs first, so that legacy keys re-tagged to the current tags are found by the cache
  // read.
  if (!keyPair_) {
    migrateKeyPairCacheIfNeeded();
    keyPair_ = validCachedKeyPairWithSubtype("", &loadError);
  }
  // An empty mayCreate means there is no limit. A refusal returns null and reports no error.
  if (!keyPair_ && mayCreate && !mayCreate()) {
    FIRInstanceIDSetError(error, std::nullopt);
    return nullptr;
  }
  // When generation succeeds, it clears loadError, so an earlier cache-miss error is not reported.
  if (!keyPair_) keyPair_ = generateAndSaveKeyWithSubtype("", FIRInstanceIDNowSeconds(), &loadError);
  if (!keyPair_ && loadError && loadError->code == platform::security::status::missing_entitlement) {
    ++missingEntitlementLoads_;
  }
  FIRInstanceIDSetError(error, loadError);
  return keyPair_;
}

std::optional<std::string> FIRInstanceIDKeyPairStore::appIdentityWithError(FIRInstanceIDErrorOut error,
                                                                           const MayCreateKeyPair& mayCreate) {
  std::optional<fd::Error> loadError;
  bool refused = false;
  MayCreateKeyPair asked;
  if (mayCreate) {
    // The wrapper records whether the caller's check refused. loadKeyPairWithError reports a
    // refusal as null with no error, so only this flag tells it apart from a failed load. The
    // reference capture is sound because the wrapper is called only during loadKeyPairWithError.
    asked = [&] {
      refused = !mayCreate();
      return !refused;
    };
  }
  const auto keyPair = loadKeyPairWithError(&loadError, asked);
  if (refused) {
    FIRInstanceIDSetError(error, std::nullopt);
    return std::nullopt;
  }
  if (!keyPair) {
    IID_LOG_ERROR(10009, "Keypair could not be loaded from Keychain. Error: %s", describe(loadError).c_str());
    FIRInstanceIDSetError(error, loadError);
    return std::nullopt;
  }
  // The error is cleared before the identity is derived. An absent or empty identity is still
  // returned, with the unknown error set.
  FIRInstanceIDSetError(error, std::nullopt);
  auto identity = FIRInstanceIDKeyPair::appIdentityWithKeyPair(keyPair.get());
  if (!identity || identity->empty()) {
    FIRInstanceIDSetError(error, errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
  }
  return identity;
}

std::shared_ptr<FIRInstanceIDKeyPair> FIRInstanceIDKeyPairStore::generateAndSaveKeyWithSubtype(
    std::string_view subtype, std::int64_t creationTime, FIRInstanceIDErrorOut error) {
  platform::RecursiveMutexLock lock(mutex_);
  const std::string publicTag = publicTagWithSubtype(subtype);
  const std::string privateTag = privateTagWithSubtype(subtype);
  auto keyPair = FIRInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(privateTag, publicTag, error);
  // On failure, error keeps whatever the key generation set.
  if (!keyPair || !keyPair->isValid()) {
    IID_LOG_ERROR(10003, "Unable to generate keypair.");
    return nullptr;
  }
  FIRInstanceIDSetError(error, std::nullopt);
  // The whole dictionary is read, changed and written back, so entries for other subtypes survive.
  // A missing plist starts from an empty dictionary.
  fd::Dict contents = plist_->contentAsDictionary().value_or(fd::Dict{});
  contents.set(creationTimeKeyWithSubtype(subtype), fd::Value(static_cast<long long>(creationTime)));
  std::optional<fd::Error> writeError;
  if (plist_->writeDictionary(contents, &writeError)) return keyPair;
  // If the creation time cannot be saved, the new keychain pair is removed. Without its entry, the
  // next load would delete it anyway, so the keychain and the plist stay in step.
  FIRInstanceIDKeyPair::deleteKeyPairWithPrivateTag(privateTag, publicTag, nullptr);
  IID_LOG_ERROR(10004, "Failed to save keypair data to plist %s", describe(writeError).c_str());
  FIRInstanceIDSetError(error, writeError);
  return nullptr;
}

std::shared_ptr<FIRInstanceIDKeyPair> FIRInstanceIDKeyPairStore::validCachedKeyPairWithSubtype(
    std::string_view subtype, FIRInstanceIDErrorOut error) {
  platform::RecursiveMutexLock lock(mutex_);
  const auto contents = plist_->contentAsDictionary();
  // A keychain pair without a creation time is deleted and reported as an invalid creation time.
  // loadKeyPairWithError then generates a new pair.
  if (contents && contents->contains(creationTimeKeyWithSubtype(subtype))) {
    return cachedKeyPairWithSubtype(subtype, error);
  }
  std::optional<fd::Error> deleteError;
  if (!deleteSavedKeyPairWithSubtype(subtype, &deleteError)) {
    IID_LOG_DEBUG(10005, "Failed to delete keyPair for subtype %s, error %s", std::string(subtype).c_str(),
                  describe(deleteError).c_str());
  }
  FIRInstanceIDSetError(error, errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidKeyPairCreationTime));
  return nullptr;
}

std::shared_ptr<FIRInstanceIDKeyPair> FIRInstanceIDKeyPairStore::cachedKeyPairWithSubtype(std::string_view subtype,
                                                                                         FIRInstanceIDErrorOut error) {
  return FIRInstanceIDKeyPair::keyPairForPrivateKeyTag(privateTagWithSubtype(subtype), publicTagWithSubtype(subtype),
                                                       error);
}

// This acts only when a valid legacy pair exists and has not been migrated yet. It re-tags the
// existing key references to the current tags. A partial move is only logged.
void FIRInstanceIDKeyPairStore::migrateKeyPairCacheIfNeeded() {
  platform::RecursiveMutexLock lock(mutex_);
  const auto legacy = FIRInstanceIDKeyPair::keyPairForPrivateKeyTag(legacyPrivateTagWithSubtype(""),
                                                                    legacyPublicTagWithSubtype(""), nullptr);
  if (!legacy || !legacy->isValid()) return;
  if (FIRInstanceIDKeyPair::hasMigratedKeyPairWithLegacyPublicKeyTag(legacyPublicTagWithSubtype(""),
                                                                     publicTagWithSubtype(""))) {
    return;
  }
  const bool publicMoved = FIRInstanceIDKeyPair::updateKeyRef(legacy->publicKey(), publicTagWithSubtype(""));
  const bool privateMoved = FIRInstanceIDKeyPair::updateKeyRef(legacy->privateKey(), privateTagWithSubtype(""));
  if (publicMoved && privateMoved) {
    IID_LOG_DEBUG(9005, "Successfully migrated the keypair from legacy ones.");
  } else {
    IID_LOG_ERROR(9004, "Unable to migrate key pair from legacy ones.");
  }
}

bool FIRInstanceIDKeyPairStore::deleteSavedKeyPairWithSubtype(std::string_view subtype, FIRInstanceIDErrorOut error) {
  platform::RecursiveMutexLock lock(mutex_);
  const std::string key = creationTimeKeyWithSubtype(subtype);
  // A failed plist write is only logged and does not stop the keychain deletion.
  if (auto contents = plist_->contentAsDictionary(); contents && contents->contains(key)) {
    contents->erase(key);
    std::optional<fd::Error> writeError;
    if (!plist_->writeDictionary(*contents, &writeError)) {
      IID_LOG_ERROR(10006, "Unable to remove keypair creation time from plist %s", describe(writeError).c_str());
    }
  }
  FIRInstanceIDSetError(error, std::nullopt);
  const bool deleted = FIRInstanceIDKeyPair::deleteKeyPairWithPrivateTag(privateTagWithSubtype(subtype),
                                                                         publicTagWithSubtype(subtype), error);
  if (!deleted) IID_LOG_ERROR(10007, "Unable to remove RSA keypair");
  // The legacy pair is removed too, but only the deletion under the current tags decides the
  // return value.
  FIRInstanceIDKeyPair::deleteKeyPairWithPrivateTag(legacyPrivateTagWithSubtype(subtype),
                                                    legacyPublicTagWithSubtype(subtype), error);
  if (deleted) {
    // The delegate is called while the recursive lock is held, so it may call back into the store
    // on this thread.
    keyPair_.reset();
    if (auto delegate = delegate_.lock()) delegate->keyPairStoreDidDeleteKeyPair(*this);
  }
  return deleted;
}

bool FIRInstanceIDKeyPairStore::removeKeyPairCreationTimePlistWithError(FIRInstanceIDErrorOut error) {
  platform::RecursiveMutexLock lock(mutex_);
  // Deleting the file drops every creation time. The next invalidateKeyPairsIfNeeded then deletes
  // the keychain pair for subtype "".
  if (!plist_->deleteFile(error)) {
    IID_LOG_ERROR(10008, "Unable to delete keypair creation times plist");
    return false;
  }
  return true;
}

// Answers true whenever the keychain holds a pair under the current tags, whether or not the plist
// has its entry. Otherwise the creation-time plist is removed, so records do not outlive their
// keys.
bool FIRInstanceIDKeyPairStore::hasCachedKeyPairs() {
  platform::RecursiveMutexLock lock(mutex_);
  std::optional<fd::Error> error;
  if (cachedKeyPairWithSubtype("", &error)) return true;
  if (error) IID_LOG_DEBUG(10000, "Failed to get cached keyPair %s", error->description().c_str());
  std::optional<fd::Error> removeError;
  if (!removeKeyPairCreationTimePlistWithError(&removeError)) {
    IID_LOG_DEBUG(10001, "Failed to remove keyPair creationTime plist %s", describe(removeError).c_str());
  }
  return false;
}

}  // namespace identity
