// FABNetworkOperation.
#include "kits/network/network_operation.h"

#include "platform/os/profile.h"

namespace kits {

namespace net = platform::net;

// The key is fixed for the operation's life and goes into the API-key header of every request that
// mutableRequestWithDefaultHTTPHeadersForURL builds.
FABNetworkOperation::FABNetworkOperation(std::string APIKey) : APIKey_(std::move(APIKey)) {}

net::Request FABNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const platform::foundation::Url& url) const {
  // This is a virtual call, so a subclass that overrides the header builder also changes the
  // requests made here with kFABNetworkOperationTimeout.
  return mutableRequestWithDefaultHTTPHeadersForURL(url, kFABNetworkOperationTimeout);
}

net::Request FABNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const platform::foundation::Url& url,
                                                                             double timeout) const {
  net::Request request(url);
  request.cache_policy = net::CachePolicy::reload_ignoring_local;
  request.timeout = timeout;
  // The locale is read once, so Accept-Language and Content-Language always carry the same
  // identifier, even if the profile changes during the build.
  const std::string locale = localeIdentifier();
  request.headers.set("User-Agent", userAgentString());
  request.headers.set("Accept-Charset", "utf-8");
  request.headers.set("Accept-Language", locale);
  request.headers.set("Content-Language", locale);
  // The token and the three host identity values are compile-time constants; only the API key
  // differs between operations.
  request.headers.set("X-Divavozovid-Developer-Token", std::string(kFABDeveloperToken));
  request.headers.set("X-Divavozovid-API-Client-Id", std::string(kFABKitHostClientId));
  request.headers.set("X-Divavozovid-API-Client-Display-Version", std::string(kFABKitHostDisplayVersion));
  request.headers.set("X-Divavozovid-API-Client-Build-Version", std::string(kFABKitHostBuildVersion));
  request.headers.set("X-Divavozovid-API-Key", APIKey_);
  return request;
}

std::string FABNetworkOperation::userAgentString() const {
  return std::string(kFABKitHostClientId) + "/" + std::string(kFABKitHostDisplayVersion) + " (" +
         std::string(kFABKitHostBuildVersion) + ")";
}

// The locale is read from the platform profile on every call and is not cached.
std::string FABNetworkOperation::localeIdentifier() const { return platform::os::profile().locale; }

}  // namespace kits
