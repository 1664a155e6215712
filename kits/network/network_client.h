#pragma once
// FABNetworkClient: a URL-session client with optional certificate pinning
// that runs data and download tasks and retries them with jittered
// exponential back-off up to a retry limit.
//
// Threading: tasks may be started from any thread. Completions run where the
// session delivers them (the delegate queue given at creation, or a
// fallback task's queue); delayed retries start on the default global queue.
// The client is the session's delegate, and the session holds it until the
// session is invalidated (invalidateAndCancel, or the client's release).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kits/network/certificate_pinner.h"
#include "kits/network/url_session.h"
#include "platform/dispatch/operation.h"
#include "platform/dispatch/queue.h"

namespace kits {

// The longest back-off, in seconds: a server-chosen Retry-After raised to the
// tries would otherwise overflow the nanosecond delay and fire at once.
inline constexpr double kFABNetworkClientMaximumRetryDelay = 24 * 60 * 60;
inline constexpr std::uint64_t kFABNetworkClientDefaultRetryLimit = 10;

class FABNetworkClient final : public CLSURLSessionDelegate, public std::enable_shared_from_this<FABNetworkClient> {
 public:
  using DataCompletion = CLSURLSession::DataCompletion;
  using DownloadCompletion = CLSURLSession::DownloadCompletion;
  using Certificates = std::vector<std::shared_ptr<platform::security::Certificate>>;

  // The default configuration of CLSURLSessionConfiguration; a pinner when
  // certificates are given. nullptr when no session results.
  static std::shared_ptr<FABNetworkClient> make(std::shared_ptr<platform::dispatch::OperationQueue> queue = nullptr,
                                                std::optional<Certificates> pinnedCertificates = std::nullopt);
  static std::shared_ptr<FABNetworkClient> make(std::shared_ptr<CLSURLSessionConfiguration> configuration,
                                                std::shared_ptr<platform::dispatch::OperationQueue> queue,
                                                std::optional<Certificates> pinnedCertificates);
  // The same with the pinned set taken from `pinnedCertificates` when a
  // challenge first needs it.
  static std::shared_ptr<FABNetworkClient> make(std::shared_ptr<platform::dispatch::OperationQueue> queue,
                                                std::function<Certificates()> pinnedCertificates);
  // Lets running tasks finish, then invalidates the session.
  ~FABNetworkClient() override;

  // min + (max - min) * u, u from the platform's 48-bit generator.
  static double randomDoubleWithMin(double min, double max);
  // Between single-precision 0.9 and 1.1.
  static double generateRandomJitter();
  // jitter * max(Retry-After, 2) ^ (count, or 1 for 0), in seconds, at most
  // kFABNetworkClientMaximumRetryDelay.
  static double computeDelayForResponse(const platform::net::Response* response, std::uint64_t retryCount);
  void runAfterRetryValueFromResponse(const platform::net::Response* response, std::uint64_t attempts,
                                      const platform::dispatch::Queue& queue, std::function<void()> block);
  void runAfterRetryValueFromResponse(const platform::net::Response* response, std::uint64_t attempts,
                                      std::function<void()> block);

  void startDataTaskWithRequest(platform::net::Request request, std::uint64_t retryLimit, std::uint64_t tries,
                                DataCompletion completion);
  void startDataTaskWithRequest(platform::net::Request request, std::uint64_t retryLimit, DataCompletion completion);
  void startDataTaskWithRequest(platform::net::Request request, DataCompletion completion);
  void startDownloadTaskWithRequest(platform::net::Request request, std::uint64_t retryLimit, std::uint64_t tries,
                                    DownloadCompletion completion);
  void startDownloadTaskWithRequest(platform::net::Request request, std::uint64_t retryLimit,
                                    DownloadCompletion completion);
  void startDownloadTaskWithRequest(platform::net::Request request, DownloadCompletion completion);

  void invalidateAndCancel();

  // Session delegate.
  void URLSessionDidBecomeInvalidWithError(CLSURLSession&, std::optional<platform::foundation::Error>) override {}
  // Default handling in debug mode or without a pinner, else the pinner.
  void URLSessionDidReceiveChallenge(CLSURLSession& session, const platform::net::Challenge& challenge,
                                     platform::net::ChallengeHandler completion) override;
  bool respondsTo(CLSURLSessionDelegateCall call) const override {
    return call == CLSURLSessionDelegateCall::didBecomeInvalid || call == CLSURLSessionDelegateCall::didReceiveChallenge;
  }

  const std::shared_ptr<FABCertificatePinner>& certPinner() const { return certPinner_; }
  const std::shared_ptr<CLSURLSession>& session() const { return session_; }

  struct Private;
  explicit FABNetworkClient(const Private&);

 private:
  // The client on `configuration` with `pinner` (none: default trust).
  static std::shared_ptr<FABNetworkClient> makeWithPinner(std::shared_ptr<CLSURLSessionConfiguration> configuration,
                                                          std::shared_ptr<platform::dispatch::OperationQueue> queue,
                                                          std::shared_ptr<FABCertificatePinner> pinner);

  std::shared_ptr<FABCertificatePinner> certPinner_;
  std::shared_ptr<CLSURLSession> session_;
};

}  // namespace kits
