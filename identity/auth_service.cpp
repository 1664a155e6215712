// Single-flight device checkin with scheduled retries.
#include "identity/auth_service.h"

#include <algorithm>
#include <chrono>

#include "identity/logger.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification.h"

namespace identity {

namespace fd = platform::foundation;
namespace dispatch = platform::dispatch;

std::shared_ptr<FIRInstanceIDAuthService> FIRInstanceIDAuthService::initWithStore(
    std::shared_ptr<FIRInstanceIDStore> store) {
  return initWithCheckinService(std::make_shared<FIRInstanceIDCheckinService>(), std::move(store));
}

std::shared_ptr<FIRInstanceIDAuthService> FIRInstanceIDAuthService::initWithCheckinService(
    std::shared_ptr<FIRInstanceIDCheckinService> checkinService, std::shared_ptr<FIRInstanceIDStore> store) {
  return std::make_shared<FIRInstanceIDAuthService>(std::move(checkinService), std::move(store));
}

FIRInstanceIDAuthService::FIRInstanceIDAuthService(std::shared_ptr<FIRInstanceIDCheckinService> checkinService,
                                                   std::shared_ptr<FIRInstanceIDStore> store)
    : store_(std::move(store)), checkinService_(std::move(checkinService)) {
  // The record cached in the store becomes the starting credentials. It may be null, and
  // hasValidCheckinInfo then reports false.
  checkinPreferences_ = store_->cachedCheckinPreferences();
}

FIRInstanceIDAuthService::~FIRInstanceIDAuthService() {
  // exchange(0) takes the id exactly once, so the timer is invalidated at most once even if
  // clearScheduledCheckinTimer runs at the same time.
  if (const auto timer = scheduledCheckinTimer_.exchange(0)) dispatch::RunLoop::main().invalidate(timer);
}

bool FIRInstanceIDAuthService::hasValidCheckinInfo() const {
  // The shared pointer is copied under the lock and checked outside it, because the record's check
  // takes its own lock and may write the locale default.
  const auto current = checkinPreferences();
  return current && current->hasValidCheckinInfo();
}

FIRInstanceIDCheckinPreferencesRef FIRInstanceIDAuthService::checkinPreferences() const {
  platform::MutexLock lock(mutex_);
  return checkinPreferences_;
}

void FIRInstanceIDAuthService::fetchCheckinInfoWithHandler(CheckinHandler handler) {
  FIRInstanceIDCheckinPreferencesRef current;
  bool valid = false;
  {
    // Test and set in one critical section: two callers never start two checkins.
    platform::MutexLock lock(mutex_);
    // The handler is queued before the in-progress test, so a caller arriving during a checkin is
    // answered later by checkinDidComplete with that checkin's result.
    checkinHandlers_.push_back(std::move(handler));
    if (isCheckinInProgress_) return;
    current = checkinPreferences_;
    valid = current && current->hasValidCheckinInfo();
    if (!valid) isCheckinInProgress_ = true;
  }
  // A still-valid record answers every handler queued so far, not only this one, and no checkin
  // request is made.
  if (valid) {
    notifyCheckinHandlersWithCheckin(current, std::nullopt);
    return;
  }
  // The weak capture means that if the service is gone when the checkin ends, the result and the
  // queued handlers are dropped. The current record is passed on even when it is null or expired.
  std::weak_ptr<FIRInstanceIDAuthService> weak = weak_from_this();
  checkinService_->checkinWithExistingCheckin(
      current, [weak](FIRInstanceIDCheckinPreferencesRef checkin, std::optional<fd::Error> error) {
        if (auto self = weak.lock()) self->checkinDidComplete(std::move(checkin), std::move(error));
      });
}

void FIRInstanceIDAuthService::checkinDidComplete(FIRInstanceIDCheckinPreferencesRef checkin,
                                                  std::optional<fd::Error> error) {
  // The flag is cleared and the waiting handlers taken in one critical
  // section, so a caller arriving meanwhile waits for this result or starts
  // a checkin of its own, never both.
  if (error || !checkin) {
    IID_LOG_DEBUG(5003, "Failed to checkin device %s", error ? error->description().c_str() : "");
    callHandlers(finishCheckin(), nullptr, error);
    return;
  }
  IID_LOG_DEBUG(5004, "Successfully got checkin credentials");
  // This comparison must run before checkinPreferences_ is replaced below; afterwards it would
  // compare the new record with itself.
  const bool matches = cachedCheckinMatchesCheckin(checkin);
  checkin->setHasPreCachedAuthCredentials(matches);
  {
    platform::MutexLock lock(mutex_);
    checkinPreferences_ = checkin;
  }
  std::optional<fd::Error> saveError;
  const bool saved = store_->saveCheckinPreferences(*checkin, &saveError);
  // Credentials equal to the cached ones count as success even if saving fails. The fetched
  // notification is posted only for credentials that differ from the cached ones.
  if (matches || saved) {
    callHandlers(finishCheckin(), checkin, std::nullopt);
    if (!matches) {
      dispatch::Queue::main().async([] {
        fd::NotificationCenter::default_center().post(std::string(kFIRInstanceIDCheckinFetchedNotification));
      });
    }
    return;
  }
  IID_LOG_DEBUG(7004, "Unable to save checkin info, resetting checkin preferences in memory.");
  // The record was already installed as checkinPreferences_, so clearing its fields in place
  // leaves the in-memory credentials empty and later validity checks false.
  checkin->reset();
  fd::Dict userInfo;
  if (saveError) {
    // When the store reported an error, it is attached as the underlying error of the registrar
    // error.
    userInfo.set(std::string(fd::key_underlying_error), fd::Value::object(std::make_shared<fd::Error>(*saveError)));
  }
  callHandlers(finishCheckin(), nullptr,
               errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeRegistrarFailedToCheckIn, std::move(userInfo)));
}

// This is the only place that clears isCheckinInProgress_, and every checkinDidComplete path calls
// it exactly once.
std::vector<FIRInstanceIDAuthService::CheckinHandler> FIRInstanceIDAuthService::finishCheckin() {
  platform::MutexLock lock(mutex_);
  isCheckinInProgress_ = false;
  std::vector<CheckinHandler> handlers;
  handlers.swap(checkinHandlers_);
  return handlers;
}

void FIRInstanceIDAuthService::callHandlers(std::vector<CheckinHandler> handlers,
                                            const FIRInstanceIDCheckinPreferencesRef& checkin,
                                            const std::optional<fd::Error>& error) {
  for (auto& handler : handlers) {
    // Empty std::function handlers are skipped, since calling one would throw
    // std::bad_function_call.
    if (handler) handler(checkin, error);
  }
}

// Unlike finishCheckin, this leaves isCheckinInProgress_ untouched; it serves the valid-record
// path, where no checkin was started.
std::vector<FIRInstanceIDAuthService::CheckinHandler> FIRInstanceIDAuthService::takeHandlers() {
  platform::MutexLock lock(mutex_);
  std::vector<CheckinHandler> handlers;
  handlers.swap(checkinHandlers_);
  return handlers;
}

void FIRInstanceIDAuthService::notifyCheckinHandlersWithCheckin(FIRInstanceIDCheckinPreferencesRef checkin,
                                                                std::optional<fd::Error> error) {
  callHandlers(takeHandlers(), checkin, error);
}

bool FIRInstanceIDAuthService::cachedCheckinMatchesCheckin(const FIRInstanceIDCheckinPreferencesRef& checkin) const {
  const auto current = checkinPreferences();
  if (!current || !checkin) return false;
  // Only the device ID and secret are compared; digest, version and timestamp may differ.
  return current->deviceID() == checkin->deviceID() && current->secretToken() == checkin->secretToken();
}

void FIRInstanceIDAuthService::scheduleCheckin(bool immediately) {
  // Scheduling runs on the main thread. Other threads re-post the call with a weak reference, so a
  // destroyed service skips it.
  if (!dispatch::is_main_thread()) {
    std::weak_ptr<FIRInstanceIDAuthService> weak = weak_from_this();
    dispatch::Queue::main().async([weak, immediately] {
      if (auto self = weak.lock()) self->scheduleCheckin(immediately);
    });
    return;
  }
  // Nothing is scheduled while the credentials are valid.
  if (hasValidCheckinInfo()) return;
  if (immediately) {
    performScheduledCheckin();
    return;
  }
  // An armed timer is left as it is, so repeated non-immediate calls do not restart the back-off
  // delay.
  if (hasScheduledCheckinTimer()) {
    IID_LOG_DEBUG(5000, "Checkin sync already scheduled. Will not schedule.");
    return;
  }
  startCheckinTimerWithDuration(calculateNextCheckinRetryIntervalInSeconds());
}

void FIRInstanceIDAuthService::startCheckinTimerWithDuration(double seconds) {
  // One-shot; the run loop has no tolerance setting (0.5 s would be allowed).
  std::weak_ptr<FIRInstanceIDAuthService> weak = weak_from_this();
  // Converts fractional seconds to the run loop's duration type; the zero repeat interval makes
  // the timer fire once.
  const auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
  const auto timer = dispatch::RunLoop::main().add_timer(delay, dispatch::Duration::zero(), [weak] {
    if (auto self = weak.lock()) self->onScheduledCheckinTimerFired();
  });
  // The new id is stored and the id it displaced is invalidated, so at most one timer is armed at
  // a time.
  if (const auto old = scheduledCheckinTimer_.exchange(timer)) dispatch::RunLoop::main().invalidate(old);
}

void FIRInstanceIDAuthService::clearScheduledCheckinTimer() {
  if (const auto timer = scheduledCheckinTimer_.exchange(0)) dispatch::RunLoop::main().invalidate(timer);
}

void FIRInstanceIDAuthService::onScheduledCheckinTimerFired() { performScheduledCheckin(); }

int FIRInstanceIDAuthService::calculateNextCheckinRetryIntervalInSeconds() const {
  // Example: a count of 0 gives 1, 3 gives 8, and 5 to 9 give 32 through std::min. Counts above 9
  // return before the shift, and negative counts act as 0.
  const int count = checkinRetryCount_.load();
  if (count > 9) return 32;
  return std::min(1 << std::max(count, 0), 32);
}

void FIRInstanceIDAuthService::performScheduledCheckin() {
  if (!dispatch::is_main_thread()) {
    std::weak_ptr<FIRInstanceIDAuthService> weak = weak_from_this();
    dispatch::Queue::main().async([weak] {
      if (auto self = weak.lock()) self->performScheduledCheckin();
    });
    return;
  }
  // The timer is cleared first, so hasScheduledCheckinTimer is false again and a later failure can
  // arm a new timer.
  clearScheduledCheckinTimer();
  if (hasValidCheckinInfo()) return;
  std::weak_ptr<FIRInstanceIDAuthService> weak = weak_from_this();
  fetchCheckinInfoWithHandler([weak](FIRInstanceIDCheckinPreferencesRef, std::optional<fd::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    // The count grows on every completion, success or failure, so each retry waits longer, up to
    // the 32-second cap.
    ++self->checkinRetryCount_;
    if (error) {
      IID_LOG_DEBUG(5001, "Checkin error %s.", error->description().c_str());
      // The retry goes through scheduleCheckin(false), so it waits on the back-off timer instead
      // of running again at once.
      dispatch::Queue::main().async([weak] {
        if (auto again = weak.lock()) again->scheduleCheckin(false);
      });
    } else {
      IID_LOG_DEBUG(5002, "Checkin success.");
    }
  });
}

void FIRInstanceIDAuthService::stopCheckinRequest() { checkinService_->stopFetching(); }

void FIRInstanceIDAuthService::resetCheckin(FIRInstanceIDErrorOut error) {
  // The in-memory credentials are dropped only after the store has removed its copy; if removal
  // fails, both are kept.
  if (store_->removeCheckinPreferences(error)) {
    platform::MutexLock lock(mutex_);
    checkinPreferences_.reset();
  }
}

}  // namespace identity
