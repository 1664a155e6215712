#pragma once
// The answers upload back-off timer (exponential delays with jitter, fired
// on the main queue) and the repeating flush timer (a dispatch timer source
// that adds its block to an operation queue). A back-off timer is used from
// the uploader's delegate queue; a flush timer may be made and dropped on
// any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/operation.h"
#include "platform/dispatch/sync.h"

namespace kits {

// The single-precision 0.1 widened.
inline constexpr double kANSBackoffDefaultJitter = 0.10000000149011612;
// Longest back-off: one day, as for the kit network client.
inline constexpr double kANSBackoffMaximumDelay = 24 * 60 * 60;

class ANSBackoffTimer {
 public:
  explicit ANSBackoffTimer(double initialValue = 0, double jitterCoefficient = kANSBackoffDefaultJitter);

  // Counts one retry, then runs the block on the main queue after the delay.
  void executeBlockAfterNextInterval(std::function<void()> block);
  // max(initial, 2)^n (n = count, or 1 for 0) times a jitter in [1 - j, 1 + j],
  // saturated at the maximum delay (a server-chosen base overflows otherwise).
  double computeDelay(double initialValue, std::uint64_t retryCount) const;
  static bool jitterCoefficientIsValid(double jitter) { return jitter >= 0 && jitter < 1; }

  std::uint64_t retryCount() const { return retryCount_; }
  double initialValue() const { return initialValue_; }
  double jitterCoefficient() const { return jitter_; }

 private:
  std::uint64_t retryCount_ = 0;
  double initialValue_;
  double jitter_;
};

class ANSTimer {
 public:
  // Starts at once: the first fire one interval from now, then every
  // interval, with a tenth of it as leeway. Each fire adds the block to the queue.
  static std::shared_ptr<ANSTimer> make(double timeInterval, std::shared_ptr<platform::dispatch::OperationQueue> queue,
                                        std::string timerIdentifier, std::function<void()> block);
  ~ANSTimer();
  ANSTimer(const ANSTimer&) = delete;
  ANSTimer& operator=(const ANSTimer&) = delete;

  const std::string& timerIdentifier() const { return identifier_; }
  double timeInterval() const { return interval_; }
  double tolerance() const { return interval_ / 10; }

 private:
  ANSTimer(double timeInterval, std::shared_ptr<platform::dispatch::OperationQueue> queue, std::string identifier,
           std::function<void()> block);
  void executeBlock();

  std::string identifier_;
  double interval_;
  std::function<void()> block_;
  std::shared_ptr<platform::dispatch::OperationQueue> queue_;
  std::optional<platform::dispatch::TimerSource> source_;
};

}  // namespace kits
