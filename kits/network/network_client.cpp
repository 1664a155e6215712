// FABNetworkClient.
#include "kits/network/network_client.h"

#include <cmath>

#include "kits/network/response_handler.h"
#include "kits/selectors.h"
#include "platform/security/random.h"

namespace kits {

namespace fd = platform::foundation;
namespace net = platform::net;
namespace dispatch = platform::dispatch;

// Empty tag the constructor takes; makeWithPinner builds clients through it with make_shared.
struct FABNetworkClient::Private {};

FABNetworkClient::FABNetworkClient(const Private&) {}

std::shared_ptr<FABNetworkClient> FABNetworkClient::make(std::shared_ptr<dispatch::OperationQueue> queue,
                                                         std::optional<Certificates> pinnedCertificates) {
  return make(CLSURLSessionConfiguration::defaultSessionConfiguration(), std::move(queue), std::move(pinnedCertificates));
}

std::shared_ptr<FABNetworkClient> FABNetworkClient::make(std::shared_ptr<CLSURLSessionConfiguration> configuration,
                                                         std::shared_ptr<dispatch::OperationQueue> queue,
                                                         std::optional<Certificates> pinnedCertificates) {
  std::shared_ptr<FABCertificatePinner> pinner;
  // nullopt gives no pinner, so challenges get default handling; an empty vector gives a pinner
  // that cancels every challenge.
  if (pinnedCertificates) pinner = std::make_shared<FABCertificatePinner>(std::move(*pinnedCertificates));
  return makeWithPinner(std::move(configuration), std::move(queue), std::move(pinner));
}

std::shared_ptr<FABNetworkClient> FABNetworkClient::make(std::shared_ptr<dispatch::OperationQueue> queue,
                                                         std::function<Certificates()> pinnedCertificates) {
  std::shared_ptr<FABCertificatePinner> pinner;
  // An empty function gives no pinner; otherwise the source is first called when a challenge needs
  // the certificates.
  if (pinnedCertificates) {
    pinner = std::make_shared<FABCertificatePinner>(FABCertificatePinner::FromSource{}, std::move(pinnedCertificates));
  }
  return makeWithPinner(CLSURLSessionConfiguration::defaultSessionConfiguration(), std::move(queue), std::move(pinner));
}

std::shared_ptr<FABNetworkClient> FABNetworkClient::makeWithPinner(
    std::shared_ptr<CLSURLSessionConfiguration> configuration, std::shared_ptr<dispatch::OperationQueue> queue,
    std::shared_ptr<FABCertificatePinner> pinner) {
  auto client = std::make_shared<FABNetworkClient>(Private{});
  // The pinner is set before the session exists, so nothing the session does can see the client
  // without it.
  client->certPinner_ = std::move(pinner);
  client->session_ = CLSURLSession::sessionWithConfiguration(std::move(configuration), client, std::move(queue));
  // No session means no client: callers of make must check for nullptr.
  if (!client->session_) return nullptr;
  return client;
}

FABNetworkClient::~FABNetworkClient() {
  // Running tasks may finish before the session is invalidated.
  if (session_) session_->finishTasksAndInvalidate();
}

double FABNetworkClient::randomDoubleWithMin(double min, double max) {
  // Scales the uniform draw onto the span from min to max.
  return min + (max - min) * platform::security::uniform48();
}

double FABNetworkClient::generateRandomJitter() {
  // The bounds are float literals widened to double, so they are the nearest floats to 0.9 and
  // 1.1, not those exact values.
  return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

double FABNetworkClient::computeDelayForResponse(const net::Response* response, std::uint64_t retryCount) {
  // The server's retry value is raised to at least 2. For example, value 5 with retryCount 3 gives
  // 125 times the jitter, about 112.5 to 137.5; a value below 2 with retryCount 0 gives 2, about
  // 1.8 to 2.2.
  const double base = std::max(FABNetworkResponseHandler::retryValueForResponse(response), 2.0);
  // Counts 0 and 1 both use exponent 1, so the first two retries wait about the same.
  const double exponent = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
  // pow can overflow to infinity, and a NaN base passes through std::max; both fail the comparison
  // below and give the maximum.
  const double delay = generateRandomJitter() * std::pow(base, exponent);
  // Computed in double and saturated: a large server-chosen base must never
  // wrap the delay around to "now".
  if (!(delay <= kFABNetworkClientMaximumRetryDelay)) return kFABNetworkClientMaximumRetryDelay;
  return delay;
}

void FABNetworkClient::runAfterRetryValueFromResponse(const net::Response* response, std::uint64_t attempts,
                                                      const dispatch::Queue& queue, std::function<void()> block) {
  // The block runs once on the queue after the delay; this call returns at once.
  queue.after(dispatch::Duration(computeDelayForResponse(response, attempts)), std::move(block));
}

void FABNetworkClient::runAfterRetryValueFromResponse(const net::Response* response, std::uint64_t attempts,
                                                      std::function<void()> block) {
  // Without a queue, the block runs on the default-QoS global queue.
  runAfterRetryValueFromResponse(response, attempts, dispatch::Queue::global(dispatch::Qos::default_), std::move(block));
}

namespace {

fd::Error networkClientRetryLimitError(const net::Request& request, std::uint64_t retryLimit) {
  fd::Dict userInfo{{"retryLimit", fd::Value(static_cast<long long>(retryLimit))}};
  // The failing URL is added only when the request has one.
  if (request.url) userInfo.set(std::string(fd::key_failing_url_string), fd::Value(request.url->absolute_string()));
  return FABNetworkResponseHandler::errorForCode(kFABNetworkErrorRetryLimit, std::move(userInfo));
}

// One try of a data or download task: the result goes to the completion, or
// the request runs again after the back-off until the retry limit.
template <typename Result, typename Completion, typename MakeTask, typename Restart>
void networkClientStartTask(std::shared_ptr<FABNetworkClient> self, const net::Request& request,
                            std::uint64_t retryLimit, std::uint64_t tries, Completion completion,
                            const MakeTask& makeTask, Restart restart) {
  // Each try gets its own callback holding copies of the request, counters and completion, and a
  // shared_ptr that keeps the client alive while the callback exists.
  auto task = makeTask([self, request, retryLimit, tries, completion, restart](
                           std::optional<Result> result, std::shared_ptr<const net::Response> response,
                           std::optional<fd::Error> error) {
    // The response handler decides between handing the result over and retrying; its error, if
    // any, is the one passed on.
    FABNetworkResponseHandler::handleCompletedResponse(
        response.get(), request, error, [&](bool retry, std::optional<fd::Error> handlerError) {
          if (!retry) {
            completion(std::move(result), response, std::move(handlerError));
          } else if (tries < retryLimit) {
            // The back-off uses tries as its exponent, so it grows from the second retry on.
            self->runAfterRetryValueFromResponse(response.get(), tries, [self, request, retryLimit, tries, completion, restart] {
              // A new task is built for the next try; the old one is not reused.
              restart(*self, request, retryLimit, tries + 1, completion);
            });
          } else {
            // The last result and response are dropped; only the retry-limit error is reported.
            completion(std::nullopt, nullptr, networkClientRetryLimitError(request, retryLimit));
          }
        });
  });
  if (!task) {
    // With no task, the completion is called before this returns, with no result or response.
    completion(std::nullopt, nullptr, FABNetworkResponseHandler::errorForCode(kFABNetworkErrorNoTask, {}));
    return;
  }
  task->resume();
}

}  // namespace

void FABNetworkClient::startDataTaskWithRequest(net::Request request, std::uint64_t retryLimit, std::uint64_t tries,
                                                DataCompletion completion) {
  // makeTask is called within networkClientStartTask, while the reference to request is still
  // valid.
  networkClientStartTask<net::Bytes>(
      shared_from_this(), request, retryLimit, tries, std::move(completion),
      [&](DataCompletion handler) { return session_->dataTaskWithRequest(request, std::move(handler)); },
      [](FABNetworkClient& client, const net::Request& again, std::uint64_t limit, std::uint64_t next,
         const DataCompletion& done) { client.startDataTaskWithRequest(again, limit, next, done); });
}

void FABNetworkClient::startDataTaskWithRequest(net::Request request, std::uint64_t retryLimit,
                                                DataCompletion completion) {
  // A first call starts with no retries made.
  startDataTaskWithRequest(std::move(request), retryLimit, 0, std::move(completion));
}

void FABNetworkClient::startDataTaskWithRequest(net::Request request, DataCompletion completion) {
  startDataTaskWithRequest(std::move(request), kFABNetworkClientDefaultRetryLimit, std::move(completion));
}

void FABNetworkClient::startDownloadTaskWithRequest(net::Request request, std::uint64_t retryLimit, std::uint64_t tries,
                                                    DownloadCompletion completion) {
  networkClientStartTask<fd::Url>(
      shared_from_this(), request, retryLimit, tries, std::move(completion),
      [&](DownloadCompletion handler) { return session_->downloadTaskWithRequest(request, std::move(handler)); },
      [](FABNetworkClient& client, const net::Request& again, std::uint64_t limit, std::uint64_t next,
         const DownloadCompletion& done) { client.startDownloadTaskWithRequest(again, limit, next, done); });
}

void FABNetworkClient::startDownloadTaskWithRequest(net::Request request, std::uint64_t retryLimit,
                                                    DownloadCompletion completion) {
  startDownloadTaskWithRequest(std::move(request), retryLimit, 0, std::move(completion));
}

void FABNetworkClient::startDownloadTaskWithRequest(net::Request request, DownloadCompletion completion) {
  startDownloadTaskWithRequest(std::move(request), kFABNetworkClientDefaultRetryLimit, std::move(completion));
}

// session_ is set in every client that make returns.
void FABNetworkClient::invalidateAndCancel() { session_->invalidateAndCancel(); }

void FABNetworkClient::URLSessionDidReceiveChallenge(CLSURLSession&, const net::Challenge& challenge,
                                                     net::ChallengeHandler completion) {
  // In debug mode, or without a pinner, the platform's default handling decides and no pinning
  // takes place.
  if (diviviDebugMode() || !certPinner_) {
    completion(net::AuthDisposition::perform_default, std::nullopt);
    return;
  }
  // The pinner has called the completion by the time this returns, so its bool is not needed.
  certPinner_->handleChallenge(challenge, completion);
}

}  // namespace kits
