// The answers retry decision and challenge handling.
#include "kits/answers/retry_handler.h"

#include "kits/network/pinned_certificates.h"
#include "kits/network/response_handler.h"
#include "kits/selectors.h"

namespace kits {

namespace fd = platform::foundation;
namespace net = platform::net;

// The pinned set is parsed when a challenge first needs it, not while the
// kit sets up during the app's launch.
ANSNetworkRetryHandler::ANSNetworkRetryHandler()
    : certPinner_(std::make_shared<FABCertificatePinner>(FABCertificatePinner::FromSource{}, &FABPinnedCertificates)) {}

fd::Error ANSNetworkRetryHandler::errorWithCode(std::int64_t code, const std::string& identifier,
                                                const net::Request* request) {
  fd::Dict info;
  // An empty identifier is recorded as the text "(null)", so the key is always present in the
  // error's info.
  info.set(std::string(kANSRetryHandlerIdentifierKey), identifier.empty() ? std::string("(null)") : identifier);
  // The failing URL is added only when there is a request and it has a URL.
  if (request && request->url) info.set(std::string(fd::key_failing_url), request->url->absolute_string());
  return FABNetworkResponseHandler::errorForCode(code, std::move(info));
}

// Only the first call for a name uses initialRetryValue. Later calls return the existing timer and
// ignore the value passed. operator[] inserts an empty slot, which is filled right after.
ANSBackoffTimer* ANSNetworkRetryHandler::timerForIdentifier(const std::string& identifier, double initialRetryValue) {
  if (identifier.empty()) return nullptr;
  auto& slot = retryTimerMap_[identifier];
  if (!slot) slot = std::make_unique<ANSBackoffTimer>(initialRetryValue);
  return slot.get();
}

void ANSNetworkRetryHandler::handleCompletedRequest(const net::Request* request, const net::Response* response,
                                                    const std::string& identifier,
                                                    const std::optional<fd::Error>& error, Completion completion) {
  // Delegates with kANSDefaultMaxRetries as the limit.
  handleCompletedRequest(request, response, identifier, kANSDefaultMaxRetries, error, std::move(completion));
}

void ANSNetworkRetryHandler::handleCompletedRequest(const net::Request* request, const net::Response* response,
                                                    const std::string& identifier, std::uint64_t maxRetries,
                                                    const std::optional<fd::Error>& error, Completion completion) {
  // A null request is replaced by a default-constructed one, so the response handler always
  // receives a request object.
  const net::Request original = request ? *request : net::Request();
  FABNetworkResponseHandler::handleCompletedResponse(
      response, original, error, [&](bool retry, std::optional<fd::Error> handlerError) {
        // A "do not retry" verdict passes through the handler's own error, which may be empty.
        if (!retry) {
          completion(false, std::move(handlerError));
          return;
        }
        ANSBackoffTimer* timer =
            timerForIdentifier(identifier, FABNetworkResponseHandler::retryValueForResponse(response));
        // A retry without a timer (empty identifier) is reported as no retry, using the handler's
        // error or else kANSNetworkErrorNoTimer.
        if (!timer) {
          completion(false, handlerError ? *handlerError : errorWithCode(kANSNetworkErrorNoTimer, identifier, request));
          return;
        }
        // A timer whose retryCount() equals maxRetries still schedules a retry. With maxRetries 0,
        // a count of 0 retries once.
        if (timer->retryCount() <= maxRetries) {
          // completion and the error are captured by value, because the block runs after the next
          // interval, outside this call.
          timer->executeBlockAfterNextInterval(
              [completion, handlerError] { completion(true, handlerError); });
          return;
        }
        // Over the limit, the handler's error is preferred over the retry-limit error.
        completion(false, handlerError ? *handlerError
                                       : errorWithCode(kFABNetworkErrorRetryLimit, identifier, request));
      });
}

void ANSNetworkRetryHandler::handleChallenge(const net::Challenge& challenge, net::ChallengeHandler completion) const {
  // Debug mode, or a missing pinner, gives the default disposition with no credential.
  if (diviviDebugMode() || !certPinner_) {
    completion(net::AuthDisposition::perform_default, std::nullopt);
    return;
  }
  certPinner_->handleChallenge(challenge, completion);
}

}  // namespace kits
