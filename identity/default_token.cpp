// The facade's default token (retries, announcements), the push-token intake
// and the push environment decision.
#include "identity/instance_id.h"

#include <mutex>
#include <optional>

#include "identity/errors.h"
#include "identity/key_pair.h"
#include "identity/logger.h"
#include "identity/push_environment.h"
#include "identity/token_errors.h"
#include "identity/token_info.h"
#include "identity/token_manager.h"
#include "identity/utilities.h"
#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/class_name.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"
#include "platform/runtime/runtime.h"

namespace identity {

namespace fnd = platform::foundation;
namespace rt = platform::rt;
namespace dispatch = platform::dispatch;

namespace {

// Whether the messaging class is loaded decides if APNS tokens are sent with the default token
// request, whether an APNS change forces a refetch, and at which level configuration problems are
// logged.
bool messaging_class_exists() { return rt::Runtime::shared().find("FIRMessaging") != nullptr; }

// The class name a value would have as an object ("%@" of its class).
std::string class_name_of(const fnd::Value* value) { return value ? fnd::class_name(*value) : "(null)"; }

}  // namespace

std::int64_t FIRInstanceID::retryIntervalToFetchDefaultToken() const {
  const std::int64_t n = retryCountForDefaultToken_;
  // At or beyond the retry cap the longest interval is used at once.
  if (n >= maxRetryCountForDefaultToken()) return maxRetryIntervalForDefaultTokenInSeconds();
  // The delay grows linearly plus an exponential term: with n = 3 it is three times the minimum
  // plus 8 seconds, and the result never exceeds the maximum.
  const std::int64_t interval = minIntervalForDefaultTokenRetry() * n + (std::int32_t{1} << n);
  return std::min(interval, maxRetryIntervalForDefaultTokenInSeconds());
}

void FIRInstanceID::fetchDefaultToken() {
  // A request under way stores its token anyway.
  if (isFetchingDefaultToken_.load() || isDefaultTokenFetchScheduled_.load()) return;
  // The facade is held weakly, so a fetch never keeps it alive; a reply after its destruction is
  // dropped.
  auto weak = weak_self();
  defaultTokenWithHandler([weak](std::optional<std::string> token, std::optional<fnd::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error || !token) {
      IID_LOG_ERROR(3007, "Failed to retrieve the default FCM token after %lld retries",
                    static_cast<long long>(self->retryCountForDefaultToken_));
      return;
    }
    IID_LOG_DEBUG(3008, "Got default token %s", token->c_str());
    // The previous token is read before setDefaultFCMToken replaces it, so
    // postDefaultTokenDelivered announces a refresh only when the value changed.
    const auto previous = self->defaultFCMToken_;
    self->setDefaultFCMToken(token);
    self->postDefaultTokenDelivered(*token, previous);
  });
}

void FIRInstanceID::finishDefaultTokenRequest(const TokenHandler& handler, const std::optional<std::string>& token,
                                              const std::optional<fnd::Error>& error) {
  std::vector<TokenHandler> waiters;
  {
    // The fetching flag is cleared and the waiters are taken in one locked step, so a later caller
    // either starts a new request or was already queued for this outcome.
    platform::MutexLock lock(defaultTokenMutex_);
    isFetchingDefaultToken_.store(false);
    waiters.swap(defaultTokenWaiters_);
  }
  // Handlers run outside the lock, so they may start a new default-token request; the request's
  // own handler goes first, then joiners in arrival order.
  if (handler) handler(token, error);
  for (const TokenHandler& waiter : waiters) waiter(token, error);
}

std::size_t FIRInstanceID::defaultTokenWaiterCount() {
  platform::MutexLock lock(defaultTokenMutex_);
  return defaultTokenWaiters_.size();
}

void FIRInstanceID::scheduleDefaultTokenRequest(TokenHandler handler, std::uint64_t generation,
                                                std::optional<std::int64_t> seconds) {
  std::uint64_t ticket = 0;
  {
    platform::MutexLock lock(defaultTokenMutex_);
    isFetchingDefaultToken_.store(false);
    // While a retry is scheduled, fetching is false but scheduled is true, so requestDefaultToken
    // still makes new callers wait for it.
    isDefaultTokenFetchScheduled_.store(true);
    // Each schedule gets a new ticket and replaces the single slot, so a timer from an older
    // schedule finds a different ticket and does nothing.
    ticket = ++defaultTokenTicket_;
    scheduledDefaultToken_ = ScheduledDefaultToken{std::move(handler), generation, ticket};
  }
  auto weak = weak_self();
  auto due = [weak, ticket] {
    if (auto self = weak.lock()) self->scheduledDefaultTokenDue(ticket);
  };
  if (seconds) {
    dispatch::Queue::main().after(std::chrono::seconds(*seconds), std::move(due));
  } else {
    // With no delay the retry runs on the next turn of the main queue.
    dispatch::Queue::main().async(std::move(due));
  }
}

void FIRInstanceID::scheduledDefaultTokenDue(std::uint64_t ticket) {
  std::optional<ScheduledDefaultToken> due;
  {
    platform::MutexLock lock(defaultTokenMutex_);
    // Already ended by an identity deletion.
    if (!scheduledDefaultToken_ || scheduledDefaultToken_->ticket != ticket) return;
    // The slot is emptied under the lock, so the timer and endStaleDefaultTokenRequest cannot both
    // resume the same request.
    due.swap(scheduledDefaultToken_);
  }
  resumeDefaultTokenRequest(std::move(due->handler), due->generation);
}

void FIRInstanceID::endStaleDefaultTokenRequest() {
  std::optional<ScheduledDefaultToken> stale;
  {
    platform::MutexLock lock(defaultTokenMutex_);
    // Only a scheduled retry whose generation was invalidated is pulled forward; resuming it ends
    // it with the cancelled error at once instead of after its delay.
    if (!scheduledDefaultToken_ || !isStaleRequest(scheduledDefaultToken_->generation)) return;
    stale.swap(scheduledDefaultToken_);
  }
  resumeDefaultTokenRequest(std::move(stale->handler), stale->generation);
}

void FIRInstanceID::defaultTokenWithHandler(TokenHandler handler) {
  requestDefaultToken(std::move(handler), currentRequestGeneration());
}

void FIRInstanceID::resumeDefaultTokenRequest(TokenHandler handler, std::uint64_t generation) {
  // The scheduled flag is cleared first; otherwise requestDefaultToken would take this resumed
  // request for a joiner of itself.
  isDefaultTokenFetchScheduled_.store(false);
  if (isStaleRequest(generation)) {
    // A request outdated by an identity deletion ends with the cancelled error, which also
    // releases its waiters.
    finishDefaultTokenRequest(handler, std::nullopt, FIRInstanceIDCancelledError());
    return;
  }
  requestDefaultToken(std::move(handler), generation);
}

void FIRInstanceID::requestDefaultToken(TokenHandler handler, std::uint64_t generation) {
  {
    platform::MutexLock lock(defaultTokenMutex_);
    if (isFetchingDefaultToken_.load() || isDefaultTokenFetchScheduled_.load()) {
      // Joins the request under way and gets its outcome.
      if (handler) defaultTokenWaiters_.push_back(std::move(handler));
      return;
    }
    // The flag is set under the same lock as the check, so two concurrent callers cannot both
    // start a fetch.
    isFetchingDefaultToken_.store(true);
  }
  fnd::Dict options;
  const bool messaging = messaging_class_exists();
  if (messaging && apnsTokenData_) {
    // An APNS type of 1 means sandbox, any other non-zero type means production, and 0 falls back
    // to the app's provisioning profile.
    const bool sandbox = apnsTokenType_ != 0 ? apnsTokenType_ == 1 : isSandboxApp();
    options.set(std::string(kFIRInstanceIDTokenOptionsAPNSKey), *apnsTokenData_);
    options.set(std::string(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey), sandbox);
  }
  auto weak = weak_self();
  // A missing sender id is passed as an empty entity, which tokenWithAuthorizedEntity's checks
  // turn into an error.
  tokenWithAuthorizedEntity(
      fcmSenderID_.value_or(""), std::string(kFIRInstanceIDDefaultTokenScope), options, generation,
      [weak, handler, options, messaging, generation](std::optional<std::string> token,
                                                      std::optional<fnd::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if ((error || !token) && self->isStaleRequest(generation)) {
          // Its identity was deleted: no retry, which would make a new one.
          self->finishDefaultTokenRequest(handler, std::nullopt, error.value_or(FIRInstanceIDCancelledError()));
          return;
        }
        if (error || !token) {
          // A reply with neither token nor error counts as a failure with code 0 in the library's
          // domain.
          const fnd::Error failure = error.value_or(fnd::Error(std::string(kFIRInstanceIDDomain), 0));
          IID_LOG_ERROR(3009, "Failed to fetch default token %s", failure.description().c_str());
          // Each failed attempt is announced, including ones that will be retried.
          fnd::NotificationQueue::default_queue().enqueue(
              fnd::Notification(std::string(kFIRInstanceIDDefaultGCMTokenFailNotification),
                                std::make_shared<const fnd::Value>(fnd::Value::object(std::make_shared<fnd::Error>(failure)))),
              fnd::PostingStyle::post_asap);
          // The count is capped at the maximum; reaching it ends the request with the last failure
          // instead of scheduling another try.
          self->retryCountForDefaultToken_ =
              std::min(self->retryCountForDefaultToken_ + 1, maxRetryCountForDefaultToken());
          if (self->retryCountForDefaultToken_ < maxRetryCountForDefaultToken()) {
            self->scheduleDefaultTokenRequest(handler, generation, self->retryIntervalToFetchDefaultToken());
          } else {
            self->finishDefaultTokenRequest(handler, std::nullopt, failure);
          }
          return;
        }
        // The APNS token and sandbox flag come from the options captured when the request was
        // sent, so the comparison is against what the server received.
        const fnd::Value& apnsToken = options.get(kFIRInstanceIDTokenOptionsAPNSKey);
        const bool sandbox = options.get(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey).as_bool().value_or(false);
        const auto tuple = FIRInstanceIDAPNSTupleFromToken(
            apnsToken.data() ? std::optional<fnd::Bytes>(*apnsToken.data()) : std::nullopt, sandbox);
        // If an APNS token arrived or changed while the fetch ran, the fetched token is dropped
        // and the request starts over at once, keeping its handler and generation; without the
        // messaging class no refetch happens.
        if ((tuple || self->APNSTupleString_) && tuple != self->APNSTupleString_ && messaging) {
          self->scheduleDefaultTokenRequest(handler, generation, std::nullopt);
          IID_LOG_DEBUG(3016, "Received APNS token while fetching default token. Refetching default token.");
          return;
        }
        IID_LOG_INFO(3010, "Successfully fetched default token.");
        self->finishDefaultTokenRequest(handler, token, std::nullopt);
      });
}

void FIRInstanceID::notifyAPNSTokenIsSet(const fnd::Notification& notification) {
  // Only a Value holding data is a token; any other object is refused, never read as one.
  const auto* object = notification.object_as<fnd::Value>();
  if (!object || !object->is_data()) {
    // The log names the value's class, a generic object name for a non-Value object, or "(null)"
    // when nothing was attached.
    const std::string type = object ? class_name_of(object) : notification.object ? "NSObject" : "(null)";
    IID_LOG_DEBUG(2002, "Invalid APNS token type %s", type.c_str());
    return;
  }
  const fnd::Bytes& token = *object->data();
  // A missing or non-integer type reads as 0, leaving the environment to the profile.
  const std::int64_t type = notification.user_info.get(kFIRInstanceIDAPNSTokenType).as_int().value_or(0);
  // A repeated token returns before the type is stored, so a type change alone is ignored.
  if (apnsTokenData_ && *apnsTokenData_ == token) {
    IID_LOG_DEBUG(3011, "Trying to reset APNS token to the same value. Will return");
    return;
  }
  apnsTokenType_ = type;
  const bool sandbox = type != 0 ? type == 1 : isSandboxApp();
  apnsTokenData_ = token;
  APNSTupleString_ = FIRInstanceIDAPNSTupleFromToken(token, sandbox);

  // The manager reports the cached tokens the new device token invalidated; with none, nothing is
  // refetched.
  auto invalidated = tokenManager_->updateTokensToAPNSDeviceToken(token, sandbox);
  if (invalidated.empty()) return;
  auto weak = weak_self();
  // The key pair is loaded off the main thread and the refetch runs in its handler back on main;
  // options are rebuilt from the current APNS token, which may be newer than the one that
  // triggered this.
  asyncLoadKeyPairWithHandler([weak, invalidated, sandbox](std::shared_ptr<FIRInstanceIDKeyPair> keyPair,
                                                           std::optional<fnd::Error>) {
    auto self = weak.lock();
    if (!self) return;
    fnd::Dict options;
    if (self->apnsTokenData_) options.set(std::string(kFIRInstanceIDTokenOptionsAPNSKey), *self->apnsTokenData_);
    options.set(std::string(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey), sandbox);
    if (self->davidizeAppID_) options.set(std::string(kFIRInstanceIDTokenOptionsDavidizeAppIDKey), *self->davidizeAppID_);
    for (const auto& info : invalidated) {
      // The default token goes through fetchDefaultToken so its retries and announcements apply;
      // other tokens are refetched with a handler that ignores the outcome.
      if (info->token() == self->defaultFCMToken_) {
        self->fetchDefaultToken();
      } else {
        self->tokenManager_->fetchNewTokenWithAuthorizedEntity(info->authorizedEntity(), info->scope(), keyPair, options,
                                                               [](std::optional<std::string>, std::optional<fnd::Error>) {});
      }
    }
  });
}

namespace {

// Whether the app uses the sandbox push environment, decided once per
// device; a platform test reset forgets it.
platform::GuardedSlot<std::optional<bool>>& default_token_sandbox_cache() {
  // The guarded slot lets isSandboxApp be called from any thread.
  static platform::GuardedSlot<std::optional<bool>> cache;
  return cache;
}

}  // namespace

void FIRInstanceID::resetSandboxAppForTesting() { default_token_sandbox_cache().set(std::nullopt); }

bool FIRInstanceID::isSandboxApp() {
  return default_token_sandbox_cache().update([](std::optional<bool>& sandbox) {
    // The profile is consulted once; later calls return the cached answer until
    // resetSandboxAppForTesting clears it.
    if (!sandbox) sandbox = !isProductionApp();
    return *sandbox;
  });
}

bool FIRInstanceID::isProductionApp() {
  if (rt::Class* util = rt::Runtime::shared().find("FIRAppEnvironmentUtil")) {
    static const rt::ClassSel<bool()> isSimulator{"isSimulator"};
    // On a simulator production is chosen without reading the profile.
    if (rt::send_if_responds(*util, isSimulator).value_or(false)) {
      logAPNSConfigurationError("Running InstanceID on a simulator doesn't have APNS. Use prod profile by default.");
      return true;
    }
  }
  const auto path = platform::os::Bundle::main().path() / "embedded.mobileprovision";
  // The profile file in the app bundle decides; a read failure is passed on as an error so
  // decidePushEnvironment can still choose and report.
  auto bytes = platform::os::FileManager::shared().read(path);
  const PushEnvironmentDecision decision =
      bytes ? decidePushEnvironment(std::span<const std::uint8_t>(*bytes), std::nullopt)
            : decidePushEnvironment(std::nullopt, bytes.error());
  if (decision.provisionedDevices) {
    IID_LOG_DEBUG(3012, "Provisioning profile has specifically provisioned devices, most likely a Dev profile.");
  }
  if (decision.apsEnvironmentText) {
    IID_LOG_DEBUG(3013, "APNS Environment in profile: %s", decision.apsEnvironmentText->c_str());
  }
  // The decision's report, if any, is logged as a configuration problem.
  if (decision.report) logAPNSConfigurationError(*decision.report);
  return decision.production;
}

void FIRInstanceID::logAPNSConfigurationError(std::string_view message) {
  const std::string text(message);
  // Configuration problems are logged as errors only when the messaging class is present,
  // otherwise at debug level.
  if (messaging_class_exists()) {
    IID_LOG_ERROR(3014, "%s", text.c_str());
  } else {
    IID_LOG_DEBUG(3015, "%s", text.c_str());
  }
}

}  // namespace identity
