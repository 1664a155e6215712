#pragma once
// FABNetworkOperation: the base of the kit host's network operations; it
// holds the API key and builds requests with the kit host's default headers.
// Threading: as FABAsyncOperation.
#include <string>
#include <string_view>

#include "kits/network/async_operation.h"
#include "platform/foundation/url.h"
#include "platform/net/http.h"

namespace kits {

// The kit host's identity as its requests present it.
inline constexpr std::string_view kFABKitHostClientId = "de.rarodu.ziz.ura";
inline constexpr std::string_view kFABKitHostDisplayVersion = "1.8.0";
inline constexpr std::string_view kFABKitHostBuildVersion = "71";
inline constexpr std::string_view kFABDeveloperToken = "3c9a5e71b08d24f6a1e97c350b6d8f2e4a7c1d09";
// The idle timeout of the default request, in seconds.
inline constexpr double kFABNetworkOperationTimeout = 10;

class FABNetworkOperation : public FABAsyncOperation {
 public:
  explicit FABNetworkOperation(std::string APIKey);

  std::string className() const override { return "FABNetworkOperation"; }

  // mutableRequestWithDefaultHTTPHeadersForURL with the 10 s timeout.
  virtual platform::net::Request mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
      const platform::foundation::Url& url) const;
  // A request that reloads ignoring local data, with the timeout and the
  // nine default headers in their fixed order.
  virtual platform::net::Request mutableRequestWithDefaultHTTPHeadersForURL(const platform::foundation::Url& url,
                                                                            double timeout) const;
  // "de.rarodu.ziz.ura/1.8.0 (71)".
  virtual std::string userAgentString() const;
  // The current locale's identifier.
  virtual std::string localeIdentifier() const;
  const std::string& APIKey() const { return APIKey_; }

 private:
  const std::string APIKey_;
};

}  // namespace kits
