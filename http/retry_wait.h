#pragma once
// RetryWait: a failed request's wait for its retrier's answer and then for
// the retry delay. It owns the wait's two flags: the retrier's first answer
// counts and later ones do nothing, and the wait ends once, by whichever
// comes first of a cancel of the request (which completes it at once, with
// the cancelled error), the retrier's no, or the end of the delay (the retry).
//
// Threads: any thread; the flags are atomic. The cancel action runs on the
// thread that cancels the request.
#include <atomic>
#include <functional>
#include <memory>

namespace Duvarel {

class Request;

class RetryWait {
 public:
  // Starts the wait: while it lasts, a cancel of the request ends it and runs
  // `onCancel`. Null, keeping nothing, when the request is cancelled already.
  static std::shared_ptr<RetryWait> begin(const std::shared_ptr<Request>& request, std::function<void()> onCancel);

  // The retrier answered: true for its first answer only.
  bool answer();
  // Ends the wait for the retrier's no or the delay's end: true when this call
  // ended it (the request's cancel action is dropped then), false when a
  // cancel or an earlier end did.
  bool end();

  struct Passkey {
    explicit Passkey() = default;
  };
  RetryWait(Passkey, const std::shared_ptr<Request>& request);

 private:
  bool settle() { return !settled_.exchange(true); }

  // Weak: the request keeps the cancel action, which keeps this wait.
  std::weak_ptr<Request> request_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> settled_{false};
};

}  // namespace Duvarel
