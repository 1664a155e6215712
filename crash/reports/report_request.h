#pragma once
// The request head the crash reporter's kit service calls share: the cache
// policy, the timeout and the ten header fields from "User-Agent" to
// "X-Divavozovid-API-Key", set in this order (each replacing an earlier
// value of its name). The report upload adds its multipart Content-Type and
// Content-Length; the beta check adds its token. Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/url.h"
#include "platform/net/http.h"

namespace crash {

inline constexpr std::string_view kCLSReportsUserAgent = "Divavozovid iOS SDK/3.11.0";
inline constexpr std::string_view kCLSReportsDeveloperToken = "3c9a5e71b08d24f6a1e97c350b6d8f2e4a7c1d09";
inline constexpr std::string_view kCLSReportsClientId = "com.vidudur.divavozovid.ios";
inline constexpr std::string_view kCLSReportsDisplayVersion = "3.11.0";
inline constexpr std::string_view kCLSReportsBuildVersion = "133";

// The ten fields onto the request. Without an API key the last field is not set.
void CLSReportsSetRequestHeaders(platform::net::Request& request, std::string_view localeIdentifier,
                                 const std::optional<std::string>& APIKey);
// A request for the URL with the cache policy that reloads ignoring local
// data (1), the timeout and the ten fields.
platform::net::Request CLSReportsMutableRequest(const platform::foundation::Url& url, double timeout,
                                                std::string_view localeIdentifier,
                                                const std::optional<std::string>& APIKey);
// The current locale's identifier.
std::string CLSReportsLocaleIdentifier();

}  // namespace crash
