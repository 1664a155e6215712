#pragma once
// The answers retry decision for finished uploads: the kit response
// handler's verdict, one back-off timer per file (fixed by its first
// failure) and the challenge handling with pinning outside debug mode.
// Used from the uploader's delegate queue only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kits/answers/upload_timers.h"
#include "kits/network/certificate_pinner.h"
#include "platform/foundation/error.h"
#include "platform/net/http.h"

namespace kits {

inline constexpr std::int64_t kANSNetworkErrorNoTimer = -7;
inline constexpr std::uint64_t kANSDefaultMaxRetries = 10;   // 11 retries: the count is compared with <=
inline constexpr std::string_view kANSRetryHandlerIdentifierKey = "ANSNetworkRetryHandlerIdentifier";

class ANSNetworkRetryHandler {
 public:
  using Completion = std::function<void(bool retry, std::optional<platform::foundation::Error> error)>;

  ANSNetworkRetryHandler();

  void handleCompletedRequest(const platform::net::Request* request, const platform::net::Response* response,
                              const std::string& identifier, const std::optional<platform::foundation::Error>& error,
                              Completion completion);
  void handleCompletedRequest(const platform::net::Request* request, const platform::net::Response* response,
                              const std::string& identifier, std::uint64_t maxRetries,
                              const std::optional<platform::foundation::Error>& error, Completion completion);
  // Default handling in the kit host's debug mode or without a pinner, else the pinner.
  void handleChallenge(const platform::net::Challenge& challenge, platform::net::ChallengeHandler completion) const;

  // The file's timer: made on its first failure with that response's
  // "Retry-After" (or 2); none for an empty name.
  ANSBackoffTimer* timerForIdentifier(const std::string& identifier, double initialRetryValue);
  const std::shared_ptr<FABCertificatePinner>& certPinner() const { return certPinner_; }

  static platform::foundation::Error errorWithCode(std::int64_t code, const std::string& identifier,
                                                   const platform::net::Request* request);

 private:
  std::shared_ptr<FABCertificatePinner> certPinner_;
  std::map<std::string, std::unique_ptr<ANSBackoffTimer>> retryTimerMap_;
};

}  // namespace kits
