// Helpers the response handler templates share: the request's timeline and the
// file a download left.
#include "http/response_handlers.h"

#include "platform/dispatch/clock.h"

namespace Duvarel {

// Each missing time falls back to its own clock read, so start and end may differ slightly even
// when both are absent; the serialization time is read last, at the moment of this call.
Timeline requestTimeline(const Request& request) {
  const double start = request.startTime().value_or(platform::dispatch::absolute_time());
  const double completed = request.endTime().value_or(platform::dispatch::absolute_time());
  // With no initial response time the response phase collapses onto the completion time.
  const double initialResponse = request.taskDelegate()->initialResponseTime().value_or(completed);
  const double serializationCompleted = platform::dispatch::absolute_time();
  return Timeline(start, initialResponse, completed, serializationCompleted);
}

namespace detail {

std::optional<platform::foundation::Url> downloadedFile(const DownloadTaskDelegate& delegate) {
  // The delegate's destination() check decides the branch, not whether the destination URL is
  // itself set.
  return delegate.destination() ? delegate.destinationURL() : delegate.temporaryURL();
}

std::shared_ptr<DownloadTaskDelegate> downloadDelegateOf(const Request& request) {
  auto delegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(request.taskDelegate());
  // A request whose task delegate is not a download delegate gets a fresh one built from nullptr,
  // so callers always receive a non-null pointer.
  if (!delegate) delegate = std::make_shared<DownloadTaskDelegate>(nullptr);
  return delegate;
}

}  // namespace detail

}  // namespace Duvarel
