// The shared request head of the crash reporter's kit service calls.
#include "crash/reports/report_request.h"

#include "platform/os/profile.h"

namespace crash {

namespace net = platform::net;

// Sets the fields in a fixed order; each set replaces any earlier value of that name, so calling
// this again on the same request overwrites rather than duplicates.
void CLSReportsSetRequestHeaders(net::Request& request, std::string_view localeIdentifier,
                                 const std::optional<std::string>& APIKey) {
  request.headers.set("User-Agent", std::string(kCLSReportsUserAgent));
  request.headers.set("Accept", "application/json");
  request.headers.set("Accept-Charset", "utf-8");
  // The one locale identifier serves as both the language asked for and the language of the body.
  request.headers.set("Accept-Language", std::string(localeIdentifier));
  request.headers.set("Content-Language", std::string(localeIdentifier));
  request.headers.set("X-Divavozovid-Developer-Token", std::string(kCLSReportsDeveloperToken));
  request.headers.set("X-Divavozovid-API-Client-Id", std::string(kCLSReportsClientId));
  request.headers.set("X-Divavozovid-API-Client-Display-Version", std::string(kCLSReportsDisplayVersion));
  request.headers.set("X-Divavozovid-API-Client-Build-Version", std::string(kCLSReportsBuildVersion));
  // With no API key the key field is left as the request already had it.
  if (APIKey) request.headers.set("X-Divavozovid-API-Key", *APIKey);
}

// Unlike mutableRequestWithURL on the controller, this needs a URL, not an optional one.
net::Request CLSReportsMutableRequest(const platform::foundation::Url& url, double timeout,
                                      std::string_view localeIdentifier, const std::optional<std::string>& APIKey) {
  net::Request request(url);
  // Reloading while ignoring local data makes every call reach the server instead of a cached
  // answer.
  request.cache_policy = net::CachePolicy::reload_ignoring_local;
  request.timeout = timeout;
  CLSReportsSetRequestHeaders(request, localeIdentifier, APIKey);
  return request;
}

// Read from the OS profile on each call, so a locale change shows up in the next request.
std::string CLSReportsLocaleIdentifier() { return platform::os::profile().locale; }

}  // namespace crash
