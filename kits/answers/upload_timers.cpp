// The answers back-off and flush timers.
#include "kits/answers/upload_timers.h"

#include <cmath>
#include <cstdlib>

#include "platform/dispatch/queue.h"
#include "platform/foundation/console.h"

namespace kits {

namespace dispatch = platform::dispatch;

// An invalid coefficient is only logged and is still stored. computeDelay then uses the default
// jitter in its place.
ANSBackoffTimer::ANSBackoffTimer(double initialValue, double jitterCoefficient)
    : initialValue_(initialValue), jitter_(jitterCoefficient) {
  if (!jitterCoefficientIsValid(jitterCoefficient)) {
    platform::foundation::console::log_line(
        "Invalid parameter not satisfying: [ANSBackoffTimer jitterCoefficientIsValid:jitterCoefficient]");
  }
}

double ANSBackoffTimer::computeDelay(double initialValue, std::uint64_t retryCount) const {
  const double base = initialValue >= 2 ? initialValue : 2;   // NaN too
  // A count of 0 is treated as 1, so the exponent is at least 1 and the smallest base delay is 2
  // seconds.
  const double n = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
  const double j = jitterCoefficientIsValid(jitter_) ? jitter_ : kANSBackoffDefaultJitter;
  const double u = ::drand48();
  // Maps u in [0, 1) onto [1 - j, 1 + j). With j = 0.1 and u = 0.25 this gives 0.95, so base 2 at
  // retry 3 gives 8 × 0.95 = 7.6 seconds.
  const double jitter = (1 - j) + ((1 + j) - (1 - j)) * u;
  const double delay = std::pow(base, n) * jitter;
  // The negated comparison makes a NaN or infinite delay saturate too. For example, 2^17 = 131072
  // exceeds 86400, so 86400 is returned.
  if (!(delay < kANSBackoffMaximumDelay)) return kANSBackoffMaximumDelay;
  return delay;
}

void ANSBackoffTimer::executeBlockAfterNextInterval(std::function<void()> block) {
  // The count is incremented before the delay is computed, so the first call uses exponent 1.
  // Nothing here resets the count.
  ++retryCount_;
  const double delay = computeDelay(initialValue_, retryCount_);
  dispatch::Queue::main().after(dispatch::Duration(delay), std::move(block));
}

ANSTimer::ANSTimer(double timeInterval, std::shared_ptr<dispatch::OperationQueue> queue, std::string identifier,
                   std::function<void()> block)
    : identifier_(std::move(identifier)), interval_(timeInterval), block_(std::move(block)), queue_(std::move(queue)) {}

std::shared_ptr<ANSTimer> ANSTimer::make(double timeInterval, std::shared_ptr<dispatch::OperationQueue> queue,
                                         std::string timerIdentifier, std::function<void()> block) {
  // Uses new rather than make_shared because the constructor is private.
  std::shared_ptr<ANSTimer> timer(new ANSTimer(timeInterval, std::move(queue), std::move(timerIdentifier), std::move(block)));
  timer->source_ = dispatch::TimerSource::make(dispatch::Queue::global());
  std::weak_ptr<ANSTimer> weak = timer;
  // The handler holds the timer weakly, so the timer source does not keep its owner alive. Once
  // the last shared_ptr is gone, fires do nothing and the destructor cancels the source.
  timer->source_->on_event([weak] {
    if (auto self = weak.lock()) self->executeBlock();
  });
  timer->source_->schedule_after(dispatch::Duration(timeInterval), dispatch::Duration(timeInterval),
                                 dispatch::Duration(timer->tolerance()));
  timer->source_->resume();
  return timer;
}

ANSTimer::~ANSTimer() {
  if (source_) source_->cancel();
}

void ANSTimer::executeBlock() {
  // Each fire adds a copy of the block as a new operation. Without a queue or a block, the fire is
  // dropped.
  if (queue_ && block_) queue_->add(block_);
}

}  // namespace kits
