// The instance identity facade: creation, configuration, identifier, tokens,
// deletion and the identity reset.
#include "identity/instance_id.h"

#include <mutex>

#include "core/app/app.h"
#include "core/app/instance_id_selectors.h"
#include "core/app/options.h"
#include "identity/apns_info.h"
#include "identity/auth_service.h"
#include "identity/checkin_preferences.h"
#include "identity/key_pair.h"
#include "identity/logger.h"
#include "identity/store.h"
#include "identity/token_errors.h"
#include "identity/token_info.h"
#include "identity/token_manager.h"
#include "identity/token_operation.h"
#include "identity/utilities.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"

namespace identity {

namespace fnd = platform::foundation;
namespace rt = platform::rt;
namespace dispatch = platform::dispatch;

namespace {

// The checks a token request and a token deletion share, in their order:
// the entity, the scope, and whether the instance was started.
std::optional<std::int64_t> instanceIDRequestError(const std::string& authorizedEntity, const std::string& scope,
                                                   bool started) {
  // The checks run in this order, so an empty entity is reported even when the scope is also empty
  // or the instance never started.
  if (authorizedEntity.empty()) return kFIRInstanceIDErrorCodeInvalidAuthorizedEntity;
  if (scope.empty()) return kFIRInstanceIDErrorCodeInvalidScope;
  if (!started) return kFIRInstanceIDErrorCodeInvalidStart;
  return std::nullopt;
}

// Always queues, so a result never runs inside the caller, even on the main thread.
void on_main(std::function<void()> block) { dispatch::Queue::main().async(std::move(block)); }

// Runs at once on the main thread, else on the main queue.
void run_on_main(std::function<void()> block) {
  // Runs inline on the main thread, so work from a caller already there is not deferred behind
  // other queued blocks.
  if (dispatch::is_main_thread()) {
    block();
  } else {
    dispatch::Queue::main().async(std::move(block));
  }
}

fnd::Error instance_id_error(std::int64_t code) { return errorWithFIRInstanceIDErrorCode(code); }

}  // namespace

// ---- creation -----------------------------------------------------------------

FIRInstanceID::FIRInstanceID(rt::Class& cls) : rt::Object(cls) {}

// Observers were registered with this as owner, so removing them here stops notifications reaching
// a destroyed facade.
FIRInstanceID::~FIRInstanceID() { fnd::NotificationCenter::default_center().remove_all(this); }

std::weak_ptr<FIRInstanceID> FIRInstanceID::weak_self() {
  // Needs the object to be owned by a shared_ptr already; instanceID builds it with make_shared
  // before calling start, which uses this.
  return std::static_pointer_cast<FIRInstanceID>(shared_from_this());
}

namespace {

// Hand-written, not a GuardedSlot: the lock is recursive, as start() may ask
// for the shared instance again.
struct InstanceIDSlot {
  platform::RecursiveMutex mutex;
  std::shared_ptr<FIRInstanceID> shared GUARDED_BY(mutex);
};

InstanceIDSlot& instance_id_slot() {
  // The slot is heap-allocated and never freed, so it stays usable from code that runs during
  // program exit.
  static auto* slot = new InstanceIDSlot();
  return *slot;
}

}  // namespace

void FIRInstanceID::resetSharedInstanceForTesting() {
  std::shared_ptr<FIRInstanceID> dropped;  // let go outside the lock
  {
    auto& slot = instance_id_slot();
    platform::RecursiveMutexLock lock(slot.mutex);
    dropped = std::move(slot.shared);
  }
  // The shared token-operation session is reset too, so the next test starts without it.
  FIRInstanceIDTokenOperation::resetSharedURLSessionForTesting();
}

std::shared_ptr<FIRInstanceID> FIRInstanceID::instanceID() {
  auto& slot = instance_id_slot();
  platform::RecursiveMutexLock lock(slot.mutex);
  // Creation happens under the lock, so concurrent callers receive the same instance; other
  // threads wait while it is made.
  if (!slot.shared) {
    auto& runtime = rt::Runtime::shared();
    // The runtime class is registered on demand when instanceIDLoad has not run.
    if (!runtime.find(kFIRInstanceIDClassName)) register_runtime_class();
    auto made = std::make_shared<FIRInstanceID>(*runtime.find(kFIRInstanceIDClassName));
    // start runs before the pointer is stored in the slot, so other threads only get a started
    // instance.
    made->start();
    slot.shared = std::move(made);
  }
  return slot.shared;
}

void FIRInstanceID::start() {
  const std::string subDirectory(kFIRInstanceIDSubDirectoryName);
  // The storage subdirectory is created only when missing.
  if (!FIRInstanceIDStore::hasApplicationSupportSubDirectory(subDirectory)) {
    FIRInstanceIDStore::createApplicationSupportSubDirectory(subDirectory);
  }
  tokenManager_ = FIRInstanceIDTokenManager::make();
  keyPairStore_ = std::make_shared<FIRInstanceIDKeyPairStore>();
  // The facade is the key pair store's delegate, so a deleted key pair clears the cached tokens
  // through keyPairStoreDidDeleteKeyPair.
  keyPairStore_->setDelegate(std::static_pointer_cast<FIRInstanceIDKeyPairStoreDelegate>(
      std::static_pointer_cast<FIRInstanceID>(shared_from_this())));
  // Any invalidation here already reaches the delegate set just above.
  keyPairStore_->invalidateKeyPairsIfNeeded();

  auto& center = fnd::NotificationCenter::default_center();
  // Earlier registrations for this object are removed first, so a second start does not deliver
  // each notification twice.
  center.remove_all(this);
  auto weak = weak_self();
  // Both may be posted off the main queue (the identity reset comes from a
  // token reply); the facade's state is kept on the main queue.
  center.add_observer(this, std::string(kFIRInstanceIDIdentityInvalidatedNotification), nullptr, nullptr,
                      [weak](const fnd::Notification&) {
                        run_on_main([weak] {
                          if (auto self = weak.lock()) self->notifyIdentityReset();
                        });
                      });
  center.add_observer(this, std::string(kFIRInstanceIDAPNSTokenNotification), nullptr, nullptr,
                      [weak](const fnd::Notification& notification) {
                        run_on_main([weak, notification] {
                          if (auto self = weak.lock()) self->notifyAPNSTokenIsSet(notification);
                        });
                      });
}

// ---- configuration ------------------------------------------------------------

void FIRInstanceID::didReceiveConfigureSDKNotification(const fnd::Notification& notification) {
  const fnd::Dict& info = notification.user_info;
  // A missing default-app flag counts as default; only an explicit false stops configuration.
  if (const fnd::Value* isDefault = info.find(core::FIRAppIsDefaultAppKey)) {
    if (!isDefault->as_bool().value_or(false)) {
      IID_LOG_DEBUG(1002, "Davidize Instance ID only works with the default app.");
      return;
    }
  }
  const fnd::Value& nameValue = info.get(core::FIRAppNameKey);
  const std::string name = nameValue.string() ? *nameValue.string() : std::string();
  auto app = core::FIRApp::appNamed(name);
  // An app name that is absent or not text is shown as "(null)" in the failure reason.
  if (!app) exitWithReason("Could not find FIRApp named '" + (nameValue.string() ? name : "(null)") + "'", nullptr);
  instanceID()->configureInstanceIDWithOptions(app->options(), app);
}

void FIRInstanceID::configureInstanceIDWithOptions(const std::shared_ptr<core::FIROptions>& options,
                                                   const std::shared_ptr<core::FIRApp>& app) {
  const auto senderID = options ? options->GCMSenderID() : std::nullopt;
  // An empty sender id is treated the same as a missing one and goes to exitWithReason.
  if (!senderID || senderID->empty()) {
    IID_LOG_ERROR(1000, "Davidize not set up correctly, nil or empty senderID.");
    exitWithReason("GCM_SENDER_ID must not be nil or empty.", app);
  }
  fcmSenderID_ = senderID;
  davidizeAppID_ = options->dozadaAppID();
  // Configuration ends with didCompleteConfigure, which may start the first default token fetch.
  didCompleteConfigure();
}

fnd::Error FIRInstanceID::configureErrorWithReason(std::string_view reason) {
  fnd::Dict userInfo;
  userInfo.set(std::string(fnd::key_localized_description), "Configuration failed for service InstanceID.");
  // An empty reason becomes "Unknown reason".
  userInfo.set("NSLocalizedFailureReason", reason.empty() ? std::string("Unknown reason") : std::string(reason));
  return fnd::Error(std::string(kFIRInstanceIDConfigurationErrorDomain), kFIRInstanceIDConfigurationErrorCode,
                    std::move(userInfo));
}

void FIRInstanceID::exitWithReason(std::string_view reason, const std::shared_ptr<core::FIRApp>& app) {
  const fnd::Error error = configureErrorWithReason(reason);
  // The error is sent to the app's log service before the exception is raised, and only when an
  // app is known.
  if (app) app->sendLogsWithServiceName("InstanceID", FIRInstanceIDLibraryVersionString(), error);
  fnd::Exception::raise(std::string(kFIRInstanceIDConfigurationErrorDomain),
                        "Could not configure Davidize InstanceID. " + std::string(reason));
}

void FIRInstanceID::didCompleteConfigure() {
  // With a cached token, a fetch starts only when the token manager's refresh policy asks for it;
  // the cached token is announced either way.
  if (cachedTokenIfAvailable()) {
    if (tokenManager_->checkForTokenRefreshPolicy()) fetchDefaultToken();
    setDefaultFCMToken(token());
  } else if (isFCMAutoInitEnabled()) {
    fetchDefaultToken();
    setDefaultFCMToken(token());
  }
  // Auto-init also schedules a checkin right away.
  if (isFCMAutoInitEnabled()) tokenManager_->authService()->scheduleCheckin(true);
}

bool FIRInstanceID::isFCMAutoInitEnabled() {
  rt::Class* messaging = rt::Runtime::shared().find("FIRMessaging");
  // Without the messaging class auto-init counts as off; with it, a missing selector or instance
  // counts as on.
  if (!messaging) return false;
  static const rt::ClassSel<rt::Id()> messagingSel{"messaging"};
  static const rt::Sel<bool()> autoInitSel{"isAutoInitEnabled"};
  auto object = rt::send_if_responds(*messaging, messagingSel);
  if (!object) return true;
  if (!*object) return true;
  return rt::send_if_responds(**object, autoInitSel).value_or(true);
}

// ---- identifier and key pair --------------------------------------------------

fnd::Expected<std::string> FIRInstanceID::appInstanceID() {
  std::optional<fnd::Error> error;
  // Without a key pair store, or without a reported error, the call fails with the invalid-start
  // error.
  std::optional<std::string> identity = keyPairStore_ ? keyPairStore_->appIdentityWithError(&error) : std::nullopt;
  if (identity) return *identity;
  return error.value_or(instance_id_error(kFIRInstanceIDErrorCodeInvalidStart));
}

void FIRInstanceID::asyncLoadKeyPairWithHandler(KeyPairHandler handler) {
  // Without a generation no creation predicate is passed, so loading is not tied to any identity
  // deletion.
  asyncLoadKeyPairWithHandler(std::move(handler), std::nullopt);
}

void FIRInstanceID::asyncLoadKeyPairWithHandler(KeyPairHandler handler, std::optional<std::uint64_t> generation) {
  auto weak = weak_self();
  // The key pair is read on the global queue and the handler always gets its result on the main
  // queue.
  dispatch::Queue::global().async([weak, handler, generation] {
    auto self = weak.lock();
    std::optional<fnd::Error> error;
    std::shared_ptr<FIRInstanceIDKeyPair> keyPair =
        self && self->keyPairStore_
            ? self->keyPairStore_->loadKeyPairWithError(&error, self->mayCreateKeyPair(generation))
            : nullptr;
    on_main([handler, keyPair, error] {
      // A load error wins; a missing pair without an error becomes the invalid-key-pair error.
      if (error) {
        IID_LOG_DEBUG(3002, "Failed to retreieve keyPair %s", error->description().c_str());
        handler(nullptr, error);
      } else if (keyPair) {
        handler(keyPair, std::nullopt);
      } else {
        handler(nullptr, instance_id_error(kFIRInstanceIDErrorCodeInvalidKeyPair));
      }
    });
  });
}

void FIRInstanceID::getIDWithHandler(IDHandler handler) {
  if (!handler) {
    IID_LOG_ERROR(3003, "Invalid nil handler.");
    return;
  }
  // The store is only set by start; without it the request fails on the main queue.
  if (!keyPairStore_) {
    on_main([handler] { handler(std::nullopt, instance_id_error(kFIRInstanceIDErrorCodeInvalidStart)); });
    return;
  }
  auto weak = weak_self();
  const std::uint64_t generation = currentRequestGeneration();
  dispatch::Queue::global().async([weak, handler, generation] {
    auto self = weak.lock();
    std::optional<fnd::Error> error;
    std::optional<std::string> identity =
        self ? self->keyPairStore_->appIdentityWithError(&error, self->mayCreateKeyPair(generation)) : std::nullopt;
    if (self && self->isStaleRequest(generation)) {
      // The identity was deleted meanwhile: neither the old one nor a new one.
      identity.reset();
      error = FIRInstanceIDCancelledError();
    }
    // token() starts a default-token fetch through the main queue when none is cached.
    if (identity && self) (void)self->token();
    on_main([handler, identity, error] { handler(identity, error); });
  });
}

void FIRInstanceID::instanceIDWithHandler(ResultHandler handler) {
  auto weak = weak_self();
  const std::uint64_t generation = currentRequestGeneration();
  getIDWithHandler([weak, handler, generation](std::optional<std::string> identity, std::optional<fnd::Error> error) {
    auto self = weak.lock();
    // The generation is checked again in case the identity was deleted between the id lookup and
    // here.
    if (!error && self && self->isStaleRequest(generation)) error = FIRInstanceIDCancelledError();
    if (error || !identity || !self) {
      if (handler)
        handler(std::nullopt, error ? error : std::optional(instance_id_error(kFIRInstanceIDErrorCodeUnknown)));
      return;
    }
    FIRInstanceIDResult result{*identity, std::nullopt};
    // A cached default token completes the result at once; otherwise the default token is
    // requested and its outcome joins the id.
    if (auto cached = self->cachedTokenIfAvailable()) {
      result.token = cached;
      if (handler) handler(result, std::nullopt);
      return;
    }
    self->defaultTokenWithHandler([weak, handler, result](std::optional<std::string> token,
                                                          std::optional<fnd::Error> tokenError) mutable {
      auto inner = weak.lock();
      if (tokenError || !token) {
        IID_LOG_ERROR(3007, "Failed to retrieve the default FCM token after %lld retries",
                      static_cast<long long>(inner ? inner->retryCountForDefaultToken_ : 0));
        if (handler) handler(std::nullopt, tokenError);
        return;
      }
      // The token is stored and a refresh announced only while the facade still exists; the caller
      // gets the result either way.
      if (inner) {
        IID_LOG_DEBUG(3008, "Got default token %s", token->c_str());
        const auto previous = inner->defaultFCMToken_;
        inner->setDefaultFCMToken(token);
        inner->postDefaultTokenDelivered(*token, previous);
      }
      result.token = token;
      if (handler) handler(result, std::nullopt);
    });
  });
}

// ---- tokens -------------------------------------------------------------------

std::optional<std::string> FIRInstanceID::cachedTokenIfAvailable() {
  // Needs a token manager and a configured sender id; otherwise nothing is cached.
  if (!tokenManager_ || !fcmSenderID_) return std::nullopt;
  auto info = tokenManager_->cachedTokenInfoWithAuthorizedEntity(*fcmSenderID_, std::string(kFIRInstanceIDDefaultTokenScope));
  if (!info) return std::nullopt;
  return info->token();
}

std::optional<std::string> FIRInstanceID::token() {
  // Until configuration sets a non-empty sender id there is no default token and no fetch.
  if (!fcmSenderID_ || fcmSenderID_->empty()) return std::nullopt;
  if (auto cached = cachedTokenIfAvailable()) return cached;
  // The default-token state lives on the main queue, whichever thread asks.
  auto weak = weak_self();
  run_on_main([weak] {
    if (auto self = weak.lock()) self->fetchDefaultToken();
  });
  // A fetch started here reports through the default-token notifications; this call returns empty.
  return std::nullopt;
}

bool FIRInstanceID::isStaleRequest(std::uint64_t generation) const {
  // The token manager's generation moves on each invalidateRequests and a request keeps the one it
  // started with; without a token manager nothing counts as stale.
  return tokenManager_ && tokenManager_->requestGeneration() != generation;
}

std::uint64_t FIRInstanceID::currentRequestGeneration() const {
  return tokenManager_ ? tokenManager_->requestGeneration() : 0;
}

FIRInstanceIDKeyPairStore::MayCreateKeyPair FIRInstanceID::mayCreateKeyPair(std::optional<std::uint64_t> generation) {
  // A null predicate leaves the key pair store free to create a pair.
  if (!generation) return nullptr;
  std::weak_ptr<FIRInstanceIDTokenManager> manager = tokenManager_;
  // The predicate holds the manager weakly and allows creation only while the manager is alive and
  // the generation is unchanged.
  return [manager, generation] {
    auto current = manager.lock();
    return current && current->requestGeneration() == *generation;
  };
}

void FIRInstanceID::tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                              const std::optional<fnd::Dict>& options, TokenHandler handler) {
  // A caller's request is tied to the generation current at the call.
  tokenWithAuthorizedEntity(authorizedEntity, scope, options, currentRequestGeneration(), std::move(handler));
}

void FIRInstanceID::tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                              const std::optional<fnd::Dict>& options, std::uint64_t generation,
                                              TokenHandler handler) {
  if (!handler) {
    IID_LOG_ERROR(3000, "Invalid nil handler.");
    return;
  }
  fnd::Dict tokenOptions = options.value_or(fnd::Dict{});
  // The sandbox flag is filled in from the provisioning profile only when an APNS token is given
  // without one.
  if (tokenOptions.contains(kFIRInstanceIDTokenOptionsAPNSKey) &&
      !tokenOptions.contains(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey)) {
    tokenOptions.set(std::string(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey), isSandboxApp());
  }

  std::optional<std::int64_t> invalid;
  const bool fcmScope = FIRInstanceIDIsFCMScope(scope);
  const fnd::Value* apnsToken = tokenOptions.find(kFIRInstanceIDTokenOptionsAPNSKey);
  // For FCM scopes the APNS checks come before the shared checks, so a missing APNS token is
  // reported even for an empty entity.
  if (fcmScope && !apnsToken) {
    invalid = kFIRInstanceIDErrorCodeMissingAPNSToken;
  } else if (fcmScope && !apnsToken->is_data()) {
    invalid = kFIRInstanceIDErrorCodeInvalidPushTokenType;
  } else {
    invalid = instanceIDRequestError(authorizedEntity, scope, keyPairStore_ != nullptr);
  }
  if (invalid) {
    const fnd::Error error = instance_id_error(*invalid);
    // Validation errors are delivered on the main queue, never inside this call.
    on_main([handler, error] { handler(std::nullopt, error); });
    return;
  }
  // The app id is added after validation, so it never affects which error is reported.
  if (davidizeAppID_) tokenOptions.set(std::string(kFIRInstanceIDTokenOptionsDavidizeAppIDKey), *davidizeAppID_);

  auto weak = weak_self();
  // Checkin must succeed first; only its error is used here.
  tokenManager_->authService()->fetchCheckinInfoWithHandler(
      [weak, authorizedEntity, scope, tokenOptions, generation, handler](
          std::shared_ptr<FIRInstanceIDCheckinPreferences>, std::optional<fnd::Error> checkinError) {
        // Checkin handlers may run on the session's queue: the rest runs on main.
        on_main([weak, authorizedEntity, scope, tokenOptions, generation, handler, checkinError] {
          if (checkinError) {
            handler(std::nullopt, checkinError);
            return;
          }
          auto self = weak.lock();
          if (!self) return;
          // A request outdated while checkin ran ends with the cancelled error.
          if (self->isStaleRequest(generation)) {
            handler(std::nullopt, FIRInstanceIDCancelledError());
            return;
          }
          if (auto cached = self->tokenManager_->cachedTokenInfoWithAuthorizedEntity(authorizedEntity, scope)) {
            auto requested = FIRInstanceIDAPNSInfo::initWithTokenOptionsDictionary(tokenOptions);
            auto cachedAPNS = cached->APNSInfo();
            // The cached token is reused when neither the request nor the cache has APNS info, or
            // both have equal info; otherwise a new token is fetched.
            if ((!requested && !cachedAPNS) || (cachedAPNS && cachedAPNS->isEqualToAPNSInfo(requested.get()))) {
              handler(cached->token(), std::nullopt);
              return;
            }
          }
          self->asyncLoadKeyPairWithHandler(
              [weak, authorizedEntity, scope, tokenOptions, generation, handler](
                  std::shared_ptr<FIRInstanceIDKeyPair> keyPair, std::optional<fnd::Error>) {
                auto inner = weak.lock();
                // The staleness check is repeated after the key pair load, which ran off the main
                // queue.
                if (inner && inner->isStaleRequest(generation)) {
                  handler(std::nullopt, FIRInstanceIDCancelledError());
                  return;
                }
                if (!keyPair || !inner) {
                  handler(std::nullopt, instance_id_error(kFIRInstanceIDErrorCodeInvalidKeyPair));
                  return;
                }
                inner->tokenManager_->fetchNewTokenWithAuthorizedEntity(authorizedEntity, scope, keyPair, tokenOptions,
                                                                        generation, handler);
              },
              generation);
        });
      });
}

void FIRInstanceID::deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                                    DeleteHandler handler) {
  if (!handler) {
    IID_LOG_ERROR(3001, "Invalid nil handler.");
    return;
  }
  const std::optional<std::int64_t> invalid = instanceIDRequestError(authorizedEntity, scope, keyPairStore_ != nullptr);
  if (invalid) {
    const fnd::Error error = instance_id_error(*invalid);
    on_main([handler, error] { handler(error); });
    return;
  }
  auto weak = weak_self();
  const std::uint64_t generation = currentRequestGeneration();
  tokenManager_->authService()->fetchCheckinInfoWithHandler([weak, authorizedEntity, scope, generation, handler](
                                                                std::shared_ptr<FIRInstanceIDCheckinPreferences>,
                                                                std::optional<fnd::Error> checkinError) {
    on_main([weak, authorizedEntity, scope, generation, handler, checkinError] {
      if (checkinError) {
        handler(checkinError);
        return;
      }
      auto self = weak.lock();
      if (!self) return;
      if (self->isStaleRequest(generation)) {
        handler(FIRInstanceIDCancelledError());
        return;
      }
      self->asyncLoadKeyPairWithHandler(
          [weak, authorizedEntity, scope, generation, handler](std::shared_ptr<FIRInstanceIDKeyPair> keyPair,
                                                               std::optional<fnd::Error>) {
            auto inner = weak.lock();
            if (inner && inner->isStaleRequest(generation)) {
              handler(FIRInstanceIDCancelledError());
              return;
            }
            if (!keyPair || !inner) {
              handler(instance_id_error(kFIRInstanceIDErrorCodeInvalidKeyPair));
              return;
            }
            inner->tokenManager_->deleteTokenWithAuthorizedEntity(
                authorizedEntity, scope, keyPair, [weak, authorizedEntity, scope, handler](std::optional<fnd::Error> error) {
                  auto last = weak.lock();
                  // A successful deletion of the sender's default-scope token also clears the
                  // stored default token and posts that change.
                  if (!error && last && last->fcmSenderID_ == authorizedEntity && scope == kFIRInstanceIDDefaultTokenScope) {
                    last->setDefaultFCMToken(std::nullopt);
                  }
                  handler(error);
                });
          },
          generation);
    });
  });
}

// ---- identity deletion --------------------------------------------------------

void FIRInstanceID::deleteIDWithHandler(DeleteHandler handler) {
  if (!handler) {
    IID_LOG_ERROR(3004, "Invalid nil handler.");
    return;
  }
  if (!keyPairStore_) {
    on_main([handler] { handler(instance_id_error(kFIRInstanceIDErrorCodeInvalidStart)); });
    return;
  }
  // Requests made before this one end with the cancelled error and create
  // nothing, whatever the deletion's outcome.
  tokenManager_->invalidateRequests();
  auto weak = weak_self();
  // A retry waiting on its timer for the old identity is ended now rather than after its delay.
  run_on_main([weak] {
    if (auto self = weak.lock()) self->endStaleDefaultTokenRequest();
  });
  asyncLoadKeyPairWithHandler([weak, handler](std::shared_ptr<FIRInstanceIDKeyPair> keyPair, std::optional<fnd::Error>) {
    auto self = weak.lock();
    // Without a key pair the server is not asked, so nothing is deleted.
    if (!keyPair || !self) {
      handler(instance_id_error(kFIRInstanceIDErrorCodeInvalidKeyPair));
      return;
    }
    self->tokenManager_->deleteAllTokensWithKeyPair(keyPair, [weak, handler](std::optional<fnd::Error> error) {
      // A failed or cancelled deletion changes nothing here.
      if (error) {
        handler(error);
        return;
      }
      auto inner = weak.lock();
      std::optional<fnd::Error> deleteError;
      if (inner) {
        // Requests made while the server deleted belong to the old identity too.
        inner->tokenManager_->invalidateRequests();
        inner->endStaleDefaultTokenRequest();
        // Local state is removed only after the server confirmed the deletion.
        inner->deleteIdentity(&deleteError);
      }
      handler(deleteError);
    });
  });
}

bool FIRInstanceID::deleteIdentity(std::optional<fnd::Error>* error) {
  std::optional<fnd::Error> tokensError;
  // Tokens are deleted locally first; if that fails, the key pair, plist and checkin are left as
  // they are.
  const bool tokensDeleted = tokenManager_->deleteAllTokensLocallyWithError(&tokensError);
  // The default token is cleared and announced even when the local token deletion failed.
  setDefaultFCMToken(std::nullopt);
  if (!tokensDeleted || tokensError) {
    IID_LOG_DEBUG(2000, "Failed to delete tokens from the cache %s",
                  tokensError ? tokensError->description().c_str() : "(null)");
    if (error) *error = tokensError;
    return false;
  }
  std::optional<fnd::Error> keyPairError, plistError;
  // Both removals are attempted; the key pair error is reported before the plist error, wrapped as
  // the underlying error of an unknown-code error.
  keyPairStore_->deleteSavedKeyPairWithSubtype(std::string(kFIRInstanceIDKeyPairSubType), &keyPairError);
  keyPairStore_->removeKeyPairCreationTimePlistWithError(&plistError);
  if (keyPairError || plistError) {
    fnd::Dict userInfo;
    userInfo.set(std::string(fnd::key_underlying_error),
                 fnd::Value::object(std::make_shared<fnd::Error>(keyPairError ? *keyPairError : *plistError)));
    if (error) *error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown, std::move(userInfo));
    return false;
  }
  std::optional<fnd::Error> checkinError;
  // A checkin reset error does not fail the deletion; it only skips the refetch.
  tokenManager_->authService()->resetCheckin(&checkinError);
  if (!checkinError && isFCMAutoInitEnabled()) {
    auto weak = weak_self();
    // With auto-init, a new default token is fetched half a second later for the new identity.
    dispatch::Queue::main().after(std::chrono::milliseconds(500), [weak] {
      if (auto self = weak.lock()) self->fetchDefaultToken();
    });
  }
  if (error) *error = std::nullopt;
  return true;
}

// Errors from a reset triggered by notification are not reported anywhere.
void FIRInstanceID::notifyIdentityReset() { deleteIdentity(nullptr); }

void FIRInstanceID::keyPairStoreDidDeleteKeyPair(FIRInstanceIDKeyPairStore&) {
  // When the store deletes its key pair, cached tokens are dropped too.
  if (tokenManager_) tokenManager_->deleteAllTokensLocallyWithError(nullptr);
}

// ---- default token announcements and checkin forwarding -----------------------

void FIRInstanceID::setDefaultFCMToken(std::optional<std::string> token) {
  // An equal token posts nothing; clearing always posts, with no object.
  if (token && defaultFCMToken_ && *token == *defaultFCMToken_) return;
  defaultFCMToken_ = std::move(token);
  fnd::ObjectRef object;
  if (defaultFCMToken_) object = std::make_shared<const fnd::Value>(*defaultFCMToken_);
  fnd::NotificationQueue::default_queue().enqueue(
      fnd::Notification(std::string(kFIRInstanceIDDefaultGCMTokenNotification), std::move(object)),
      fnd::PostingStyle::post_asap);
}

void FIRInstanceID::postDefaultTokenDelivered(const std::string& token, const std::optional<std::string>& previous) {
  // A refresh is announced only when the stored default token is non-empty and differs from the
  // one before the update.
  if (!defaultFCMToken_ || defaultFCMToken_->empty() || defaultFCMToken_ == previous) return;
  fnd::NotificationQueue::default_queue().enqueue(
      fnd::Notification(std::string(kFIRInstanceIDTokenRefreshNotification), std::make_shared<const fnd::Value>(token)),
      fnd::PostingStyle::post_asap);
}

std::shared_ptr<FIRInstanceIDCheckinPreferences> FIRInstanceID::cachedCheckinPreferences() {
  return tokenManager_ ? tokenManager_->authService()->checkinPreferences() : nullptr;
}

void FIRInstanceID::fetchCheckinInfoWithHandler(CheckinHandler handler) {
  // Without a token manager the handler is never called.
  if (tokenManager_) tokenManager_->authService()->fetchCheckinInfoWithHandler(std::move(handler));
}

void FIRInstanceID::stopAllRequests() {
  if (tokenManager_) tokenManager_->stopAllTokenOperations();
}

// ---- runtime class and load hook ----------------------------------------------

void register_runtime_class() {
  auto& runtime = rt::Runtime::shared();
  // An existing class is left as it is, so registering twice is harmless.
  if (runtime.find(kFIRInstanceIDClassName)) return;
  rt::ClassBuilder<FIRInstanceID>(std::string(kFIRInstanceIDClassName), "NSObject")
      .class_method(instance_id_sel::instanceID, [](rt::Class&) -> rt::Id { return FIRInstanceID::instanceID(); })
      .method(instance_id_sel::appInstanceID, [](FIRInstanceID& self) { return self.appInstanceID(); })
      .define(runtime);
}

void instanceIDLoad() {
  register_runtime_class();
  fnd::NotificationCenter::default_center().add_observer(
      nullptr, std::string(core::FIRAppReadyToConfigureSDKNotification), nullptr, nullptr,
      [](const fnd::Notification& notification) {
        rt::Class* appClass = rt::Runtime::shared().find(core::kFIRAppClassName);
        // Only notifications sent by the app class configure the instance; others are ignored.
        if (!appClass || notification.sender() != appClass) return;
        FIRInstanceID::didReceiveConfigureSDKNotification(notification);
      });
}

}  // namespace identity
