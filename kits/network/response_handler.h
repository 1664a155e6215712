#pragma once
// FABNetworkResponseHandler: classifies finished responses into response
// types, builds the "FABNetworkError" errors and decides retries. Stateless;
// any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/net/http.h"

namespace kits {

inline constexpr std::string_view kFABNetworkErrorDomain = "FABNetworkError";

// Error codes of "FABNetworkError".
enum : std::int64_t {
  kFABNetworkErrorRetryable = -1,       // response type 3 or 4
  kFABNetworkErrorNoTask = -3,          // the session gave no task
  kFABNetworkErrorUnexpected = -4,      // type 1, or type 0 with a mismatching content type
  kFABNetworkErrorClient = -5,          // type 2
  kFABNetworkErrorRetryLimit = -6,      // a retryable failure after the retry limit
};

// Response types.
enum : unsigned {
  kFABNetworkResponseSuccess = 0,
  kFABNetworkResponseUnexpected = 1,
  kFABNetworkResponseClientError = 2,
  kFABNetworkResponseServerError = 3,
  kFABNetworkResponseRateLimited = 4,
};

class FABNetworkResponseHandler {
 public:
  FABNetworkResponseHandler() = delete;

  // The header's value; nullopt without a response or without that header.
  static std::optional<std::string> headerForResponse(const platform::net::Response* response, std::string_view key);
  // "Retry-After" in seconds as a floating-point number: 2 when missing,
  // negative or not a number; text without a leading number reads as 0.
  static double retryValueForResponse(const platform::net::Response* response);
  static std::optional<std::string> requestIdForResponse(const platform::net::Response* response);
  static bool contentTypeForResponseMatchesRequest(const platform::net::Response* response,
                                                   const platform::net::Request& request);
  // The background-task cancel reason of a cancelled URL error, else -1.
  static long cancelReasonFromURLError(const platform::foundation::Error& error);
  static bool retryableURLError(const platform::foundation::Error& error);
  static platform::foundation::Error errorForCode(std::int64_t code, platform::foundation::Dict userInfo);
  // nullopt for type 0; -5 for type 2, -4 for type 1, -1 otherwise.
  static std::optional<platform::foundation::Error> errorForResponse(const platform::net::Response* response,
                                                                     unsigned type, int status);
  // Calls the handler at once with the type and the status (0 without one).
  static void clientResponseType(const platform::net::Response* response,
                                 const std::function<void(unsigned type, int status)>& handler);
  // The type of a status (0 for none).
  static unsigned responseTypeForStatus(int status);
  static void handleCompletedResponse(
      const platform::net::Response* response, const platform::net::Request& originalRequest,
      const std::optional<platform::foundation::Error>& error,
      const std::function<void(bool retry, std::optional<platform::foundation::Error> error)>& block);
};

}  // namespace kits
