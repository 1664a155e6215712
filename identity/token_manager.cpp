// The token manager: fetch, cache, delete and invalidation of tokens.
#include "identity/token_manager.h"

#include "identity/apns_info.h"
#include "identity/auth_service.h"
#include "identity/checkin_preferences.h"
#include "identity/logger.h"
#include "identity/token_errors.h"
#include "identity/token_info.h"
#include "identity/token_operation.h"
#include "identity/utilities.h"
#include "platform/dispatch/queue.h"

namespace identity {

namespace fnd = platform::foundation;
namespace dispatch = platform::dispatch;

// Sets up only the operation queue. A manager made outside make() has no store and no auth
// service, and weak_from_this() is empty, so every fetch's start condition fails and the fetch
// ends cancelled.
FIRInstanceIDTokenManager::FIRInstanceIDTokenManager() { configureTokenOperations(); }

std::shared_ptr<FIRInstanceIDTokenManager> FIRInstanceIDTokenManager::make() {
  // Shared ownership must exist before the store is built, because the store is handed a weak
  // pointer to this manager as its delegate.
  auto manager = std::make_shared<FIRInstanceIDTokenManager>();
  // The store's reinstall check may call back into the manager, which must
  // already be reachable (shared) and have its queue.
  manager->instanceIDStore_ =
      std::make_shared<FIRInstanceIDStore>(std::weak_ptr<FIRInstanceIDStoreDelegate>(manager));
  // The auth service is made last. A reinstall delete queued by the store's constructor uses the
  // preferences the store passes in, not authService_.
  manager->authService_ = FIRInstanceIDAuthService::initWithStore(manager->instanceIDStore_);
  return manager;
}

// Cancels whatever is still queued. Completion handlers capture the manager weakly, so any that
// run later find it gone.
FIRInstanceIDTokenManager::~FIRInstanceIDTokenManager() { stopAllTokenOperations(); }

void FIRInstanceIDTokenManager::configureTokenOperations() {
  // With one operation at a time, operations reach the server in the order they were queued. The
  // sequence numbers kept in pairFetches_ rely on that order to tell whether a delete ran after a
  // fetch.
  tokenOperations_ = std::make_unique<dispatch::OperationQueue>("com.dozada.iid-token-operations");
  tokenOperations_->set_max_concurrent(1);
  tokenOperations_->set_quality_of_service(dispatch::Qos::utility);
}

void FIRInstanceIDTokenManager::addOperation(std::shared_ptr<FIRInstanceIDTokenOperation> operation) {
  tokenOperations_->add(std::move(operation));
}

std::shared_ptr<FIRInstanceIDTokenFetchOperation> FIRInstanceIDTokenManager::createFetchOperationWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope, const fnd::Dict& options,
    std::shared_ptr<FIRInstanceIDKeyPair> keyPair) {
  // Checkin preferences are read when the operation is created and may be null. The operation's
  // start() then finishes it with the registrar-failed-to-check-in error and sends nothing.
  return std::make_shared<FIRInstanceIDTokenFetchOperation>(authorizedEntity, scope, options,
                                                            authService_ ? authService_->checkinPreferences() : nullptr,
                                                            std::move(keyPair));
}

std::shared_ptr<FIRInstanceIDTokenDeleteOperation> FIRInstanceIDTokenManager::createDeleteOperationWithAuthorizedEntity(
    std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
    std::shared_ptr<FIRInstanceIDCheckinPreferences> checkinPreferences, std::shared_ptr<FIRInstanceIDKeyPair> keyPair,
    std::int64_t action) {
  // The action arrives as a plain integer and is cast straight to the action enum without a range
  // check.
  return std::make_shared<FIRInstanceIDTokenDeleteOperation>(std::move(authorizedEntity), std::move(scope),
                                                             std::move(checkinPreferences), std::move(keyPair),
                                                             static_cast<FIRInstanceIDTokenAction>(action));
}

// Fetches and deletes draw from one counter, so their sequence numbers compare in queue order.
// Returns this fetch's number for noteFetchAnswered.
std::uint64_t FIRInstanceIDTokenManager::noteFetchQueued(const Pair& pair) {
  platform::MutexLock lock(pairsMutex_);
  ++pairFetches_[pair].pending;
  return ++queueSequence_;
}

// A delete is recorded only if a fetch of the pair is still pending. With no pending fetch there
// is nothing to mark, and later fetches get higher numbers anyway.
void FIRInstanceIDTokenManager::noteDeleteQueued(const Pair& pair) {
  platform::MutexLock lock(pairsMutex_);
  const std::uint64_t sequence = ++queueSequence_;
  if (auto it = pairFetches_.find(pair); it != pairFetches_.end()) it->second.deletedAt = sequence;
}

// Example: fetch queued at 5, delete queued at 6 sets deletedAt to 6, and 6 > 5 reports deleted. A
// second fetch queued at 7 sees 6 > 7 false and may cache. The entry is erased when its last
// pending fetch answers. An unknown pair returns false.
bool FIRInstanceIDTokenManager::noteFetchAnswered(const Pair& pair, std::uint64_t sequence) {
  platform::MutexLock lock(pairsMutex_);
  auto it = pairFetches_.find(pair);
  if (it == pairFetches_.end()) return false;
  const bool deleted = it->second.deletedAt > sequence;
  if (--it->second.pending == 0) pairFetches_.erase(it);
  return deleted;
}

void FIRInstanceIDTokenManager::fetchNewTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                                  const std::string& scope,
                                                                  std::shared_ptr<FIRInstanceIDKeyPair> keyPair,
                                                                  const fnd::Dict& options, TokenHandler handler) {
  // The generation is captured now, at the call, so a deletion of the identity before the fetch
  // runs or answers makes the fetch obsolete.
  fetchNewTokenWithAuthorizedEntity(authorizedEntity, scope, std::move(keyPair), options, requestGeneration(),
                                    std::move(handler));
}

void FIRInstanceIDTokenManager::fetchNewTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                                  const std::string& scope,
                                                                  std::shared_ptr<FIRInstanceIDKeyPair> keyPair,
                                                                  const fnd::Dict& options, std::uint64_t generation,
                                                                  TokenHandler handler) {
  IID_LOG_DEBUG(14000, "Fetch new token for authorizedEntity: %s, scope: %s", authorizedEntity.c_str(), scope.c_str());
  auto operation = createFetchOperationWithAuthorizedEntity(authorizedEntity, scope, options, std::move(keyPair));
  // The start condition is checked when the queue starts the operation. A false result makes
  // start() finish it as cancelled, before any network use.
  std::weak_ptr<FIRInstanceIDTokenManager> weak = weak_from_this();
  // Not sent once the identity it belongs to was deleted.
  operation->setStartCondition([weak, generation] {
    auto self = weak.lock();
    return self && self->requestGeneration() == generation;
  });
  const Pair pair{authorizedEntity, scope};
  const std::uint64_t sequence = noteFetchQueued(pair);
  // The operation may finish on the session's queue or on the caller of cancel(), so the answer is
  // moved to the main queue. Saving the token and calling the handler happen there.
  operation->addCompletionHandler(
      [weak, pair, sequence, generation, options, handler](
          FIRInstanceIDTokenOperationResult, std::optional<std::string> token, std::optional<fnd::Error> error) {
        dispatch::Queue::main().async([weak, pair, sequence, generation, options, handler, token, error] {
          const auto& [entity, pairScope] = pair;
          auto self = weak.lock();
          // This runs before every early return so each answer lowers the pair's pending count,
          // errors included. If the manager is gone, the bookkeeping went with it and deletedSince
          // is false.
          const bool deletedSince = self && self->noteFetchAnswered(pair, sequence);
          if (error) {
            if (handler) handler(std::nullopt, error);
            return;
          }
          // If the manager is gone but a token came back, this check passes and the save below
          // fails. The handler then gets the failed-to-save error rather than the token.
          if (!token || (self && self->requestGeneration() != generation)) {
            // Cancelled before it finished, or its identity was deleted meanwhile: nothing to cache.
            if (handler) handler(std::nullopt, FIRInstanceIDCancelledError());
            return;
          }
          if (deletedSince) {
            // A delete of the pair queued after this fetch went to the server after it: the token is answered as
            // the server gave it, and not cached.
            if (handler) handler(token, std::nullopt);
            return;
          }
          // ruv_app_id is kept only when the option holds a string; any other value leaves it
          // absent.
          auto info = std::make_shared<FIRInstanceIDTokenInfo>(
              entity, pairScope, *token, FIRInstanceIDBundleShortVersion(),
              options.get("ruv_app_id").string() ? std::optional<std::string>(*options.get("ruv_app_id").string())
                                                 : std::nullopt);
          info->setAPNSInfo(FIRInstanceIDAPNSInfo::initWithTokenOptionsDictionary(options));
          // saved is false when the manager or its store is gone, or when the store refuses the
          // record. In each of those cases the caller gets no token.
          const bool saved = self && self->instanceIDStore_ && self->instanceIDStore_->saveTokenInfo(*info, nullptr);
          if (saved) {
            IID_LOG_DEBUG(14001, "Token fetch successful, token: %s, authorizedEntity: %s, scope:%s", token->c_str(),
                          entity.c_str(), pairScope.c_str());
            if (handler) handler(token, std::nullopt);
          } else if (handler) {
            handler(std::nullopt, errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeFailedToSaveToken));
          }
        });
      });
  addOperation(std::move(operation));
}

std::shared_ptr<FIRInstanceIDTokenInfo> FIRInstanceIDTokenManager::cachedTokenInfoWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope) const {
  // Without a store there is never a cached record.
  return instanceIDStore_ ? instanceIDStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope) : nullptr;
}

namespace {

// The operation's error reaches the handler on the main queue; a cancelled
// operation answers the cancelled error, as a cancelled fetch does.
void answer_on_main(FIRInstanceIDTokenOperation& operation, FIRInstanceIDTokenManager::DeleteHandler handler) {
  // With no handler, no completion is attached at all, so the operation's outcome is not reported
  // to anyone.
  if (!handler) return;
  operation.addCompletionHandler(
      [handler](FIRInstanceIDTokenOperationResult result, std::optional<std::string>, std::optional<fnd::Error> error) {
        // A cancelled result carries no error of its own, so one is filled in here. The handler
        // therefore receives either no error (success) or an error, never a silent failure.
        if (!error && result != FIRInstanceIDTokenOperationSucceeded) error = FIRInstanceIDCancelledError();
        dispatch::Queue::main().async([handler, error] { handler(error); });
      });
}

}  // namespace

void FIRInstanceIDTokenManager::deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                                const std::string& scope,
                                                                std::shared_ptr<FIRInstanceIDKeyPair> keyPair,
                                                                DeleteHandler handler) {
  // The local record is removed at once, before the server is asked. Lookups miss right away, even
  // if the server delete later fails.
  if (cachedTokenInfoWithAuthorizedEntity(authorizedEntity, scope)) {
    instanceIDStore_->removeCachedTokenWithAuthorizedEntity(authorizedEntity, scope);
  }
  // Fetches of the pair queued before this delete cache nothing.
  noteDeleteQueued({authorizedEntity, scope});
  // Checkin preferences are taken now. If there are none, the operation ends with the check-in
  // error once it starts.
  auto operation = createDeleteOperationWithAuthorizedEntity(
      authorizedEntity, scope, authService_ ? authService_->checkinPreferences() : nullptr, std::move(keyPair),
      FIRInstanceIDTokenActionDelete);
  answer_on_main(*operation, std::move(handler));
  addOperation(std::move(operation));
}

void FIRInstanceIDTokenManager::deleteAllTokensWithKeyPair(std::shared_ptr<FIRInstanceIDKeyPair> keyPair,
                                                           DeleteHandler handler) {
  // Without checkin preferences there is no identity on the server to delete. The handler is
  // answered on the main queue with no error, and no request is sent.
  auto checkin = authService_ ? authService_->checkinPreferences() : nullptr;
  if (!checkin) {
    if (handler) dispatch::Queue::main().async([handler] { handler(std::nullopt); });
    return;
  }
  auto operation = createDeleteOperationWithAuthorizedEntity("*", "*", std::move(checkin), std::move(keyPair),
                                                             FIRInstanceIDTokenActionDeleteAll);
  // Before the next operation starts: requests made so far belong to the deleted identity.
  std::weak_ptr<FIRInstanceIDTokenManager> weak = weak_from_this();
  // Completion handlers run in the order added, so the generation moves on before answer_on_main
  // schedules the caller's answer. This happens only on success; a failed or cancelled delete-all
  // leaves older fetches valid.
  operation->addCompletionHandler(
      [weak](FIRInstanceIDTokenOperationResult result, std::optional<std::string>, std::optional<fnd::Error>) {
        auto self = weak.lock();
        if (self && result == FIRInstanceIDTokenOperationSucceeded) self->invalidateRequests();
      });
  answer_on_main(*operation, std::move(handler));
  addOperation(std::move(operation));
}

// Local only: no request reaches the server. Returns false when there is no store.
bool FIRInstanceIDTokenManager::deleteAllTokensLocallyWithError(std::optional<fnd::Error>* error) {
  return instanceIDStore_ && instanceIDStore_->removeAllCachedTokensWithError(error);
}

// Called by the store when it deletes the old checkin's scoped tokens. No entity, scope or key
// pair is sent, only the old preferences. The outcome is only logged; nobody is answered.
void FIRInstanceIDTokenManager::store(FIRInstanceIDStore&, FIRInstanceIDCheckinPreferencesRef preferences) {
  auto operation = createDeleteOperationWithAuthorizedEntity(std::nullopt, std::nullopt, std::move(preferences),
                                                             nullptr, FIRInstanceIDTokenActionDelete);
  operation->addCompletionHandler(
      [](FIRInstanceIDTokenOperationResult result, std::optional<std::string>, std::optional<fnd::Error> error) {
        if (error || result != FIRInstanceIDTokenOperationSucceeded) {
          IID_LOG_DEBUG(14006, "Failed to delete GCM server registrations on app reset.");
        } else {
          IID_LOG_DEBUG(14007, "Successfully deleted GCM server registrations on app reset");
        }
      });
  addOperation(std::move(operation));
}

// Cancelling a token operation also finishes it at once, with the cancelled result, and stops its
// data task if one is running.
void FIRInstanceIDTokenManager::stopAllTokenOperations() {
  if (authService_) authService_->stopCheckinRequest();
  if (!tokenOperations_) return;
  for (auto& operation : tokenOperations_->operations()) {
    if (auto token = std::dynamic_pointer_cast<FIRInstanceIDTokenOperation>(operation)) {
      token->cancel();
    } else {
      operation->cancel();
    }
  }
}

// Stale records of every scope except "*" are removed here. A stale "*" record stays cached, and
// the return value tells the caller about it.
bool FIRInstanceIDTokenManager::checkForTokenRefreshPolicy() {
  if (!instanceIDStore_) return false;
  bool defaultTokenStale = false;
  std::vector<std::shared_ptr<FIRInstanceIDTokenInfo>> toRemove;
  // Removal waits until the scan is done, so the store is not changed while its list is being
  // walked.
  for (auto& info : instanceIDStore_->cachedTokenInfos()) {
    if (info->isFresh()) continue;
    IID_LOG_DEBUG(14012, "Invalidating cached token for %s (%s) due to token is no longer fresh.",
                  info->authorizedEntity().c_str(), info->scope().c_str());
    if (info->scope() == "*") {
      defaultTokenStale = true;
    } else {
      toRemove.push_back(info);
    }
  }
  for (auto& info : toRemove) {
    instanceIDStore_->removeCachedTokenWithAuthorizedEntity(info->authorizedEntity(), info->scope());
  }
  return defaultTokenStale;
}

std::vector<std::shared_ptr<FIRInstanceIDTokenInfo>> FIRInstanceIDTokenManager::updateTokensToAPNSDeviceToken(
    const fnd::Bytes& deviceToken, bool isSandbox) {
  auto info = std::make_shared<FIRInstanceIDAPNSInfo>(deviceToken, isSandbox);
  // The same push token and sandbox flag as last time changes nothing and returns an empty list
  // without scanning the store.
  if (info->isEqualToAPNSInfo(currentAPNSInfo_.get())) return {};
  currentAPNSInfo_ = info;
  std::vector<std::shared_ptr<FIRInstanceIDTokenInfo>> invalidated;
  if (!instanceIDStore_) return invalidated;
  // Every cached record whose push info is missing or differs from the new one is removed and
  // returned. Records already matching the new token stay.
  for (auto& cached : instanceIDStore_->cachedTokenInfos()) {
    const auto apns = cached->APNSInfo();
    if (apns && apns->isEqualToAPNSInfo(info.get())) continue;
    IID_LOG_DEBUG(14011, "Invalidating cached token for %s (%s) due to APNs token change.",
                  cached->authorizedEntity().c_str(), cached->scope().c_str());
    instanceIDStore_->removeCachedTokenWithAuthorizedEntity(cached->authorizedEntity(), cached->scope());
    invalidated.push_back(cached);
  }
  return invalidated;
}

}  // namespace identity
