// RetryWait: the flags of a request's retry wait and its single end.
#include "http/retry_wait.h"

#include <utility>

#include "http/request.h"

namespace Duvarel {

RetryWait::RetryWait(Passkey, const std::shared_ptr<Request>& request) : request_(request) {}

std::shared_ptr<RetryWait> RetryWait::begin(const std::shared_ptr<Request>& request, std::function<void()> onCancel) {
  auto wait = std::make_shared<RetryWait>(Passkey{}, request);
  // The cancel action keeps the wait alive until the request drops it; settle() lets only the
  // first of a cancel or end() act, so onCancel runs only when the cancel wins.
  const bool waiting = request->awaitRetry([wait, onCancel = std::move(onCancel)] {
    if (wait->settle() && onCancel) onCancel();
  });
  if (!waiting) return nullptr;
  return wait;
}

// exchange returns the old flag, so only the first caller sees true.
bool RetryWait::answer() { return !answered_.exchange(true); }

bool RetryWait::end() {
  if (!settle()) return false;
  if (auto request = request_.lock()) request->endRetryWait();
  return true;
}

}  // namespace Duvarel
