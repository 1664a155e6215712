// FABNetworkResponseHandler.
#include "kits/network/response_handler.h"

#include <cmath>
#include <cstdlib>

namespace kits {

namespace fd = platform::foundation;
namespace net = platform::net;

namespace {

// Reads a leading floating-point number as the platform's string-to-double
// does: blanks skipped, an optional sign, 0 when no number starts the text;
// out of range gives infinity or 0.
double responseHandlerLeadingDouble(std::string_view text) {
  // strtod needs a NUL-terminated string, and a string_view need not end in one, so the text is
  // copied first.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // When strtod consumes nothing, the result is 0. For example, "abc" reads as 0 and " 30s" reads
  // as 30.
  return end == copy.c_str() ? 0.0 : value;
}

std::string responseHandlerHeaderOrEmpty(const net::Response* response, std::string_view key) {
  // Empty text stands for a missing response or header, so the error's user info always holds both
  // keys.
  return FABNetworkResponseHandler::headerForResponse(response, key).value_or("");
}

}  // namespace

std::optional<std::string> FABNetworkResponseHandler::headerForResponse(const net::Response* response,
                                                                        std::string_view key) {
  if (!response) return std::nullopt;
  return response->header_fields.get(key);
}

double FABNetworkResponseHandler::retryValueForResponse(const net::Response* response) {
  const auto header = headerForResponse(response, "Retry-After");
  // A missing header gives 2 seconds, which is the base that computeDelayForResponse raises to the
  // number of tries.
  if (!header) return 2.0;
  const double value = responseHandlerLeadingDouble(*header);
  // strtod accepts "nan" and a sign, so "nan" and "-5" both fall back to 2; an infinite value
  // passes through unchanged.
  if (std::isnan(value) || value < 0) return 2.0;
  return value;
}

std::optional<std::string> FABNetworkResponseHandler::requestIdForResponse(const net::Response* response) {
  return headerForResponse(response, "X-Request-Id");
}

bool FABNetworkResponseHandler::contentTypeForResponseMatchesRequest(const net::Response* response,
                                                                     const net::Request& request) {
  const auto accept = request.headers.get("Accept");
  // A request without an Accept header takes any response, even one without a Content-Type.
  if (!accept) return true;
  const auto contentType = headerForResponse(response, "Content-Type");
  if (!contentType) return false;
  static constexpr std::string_view separator = "; charset=";
  const auto at = contentType->find(separator);
  // When the separator is absent, substr(0, npos) keeps the whole value. "application/json;
  // charset=utf-8" gives "application/json", which must equal Accept as a whole, ignoring case. An
  // Accept that lists several types therefore never matches.
  const std::string_view type = std::string_view(*contentType).substr(0, at);
  if (!net::iequals(type, *accept)) return false;
  const auto acceptCharset = request.headers.get("Accept-Charset");
  // The charset is checked only when the request asks for one and the response names one; a
  // Content-Type without "; charset=" passes.
  if (acceptCharset && at != std::string::npos) {
    std::string_view charset = std::string_view(*contentType).substr(at + separator.size());
    // Only the piece up to a further separator counts, as a split gives it.
    charset = charset.substr(0, charset.find(separator));
    if (!net::iequals(charset, *acceptCharset)) return false;
  }
  return true;
}

long FABNetworkResponseHandler::cancelReasonFromURLError(const fd::Error& error) {
  // Only cancelled URL-domain errors have a reason. Other errors, and a missing or non-integer
  // reason, give -1.
  if (error.domain != fd::url_error::domain || error.code != fd::url_error::cancelled) return -1;
  const fd::Value& reason = error.user_info.get(fd::key_background_cancel_reason);
  if (const auto number = reason.as_int()) return static_cast<long>(*number);
  return -1;
}

bool FABNetworkResponseHandler::retryableURLError(const fd::Error& error) {
  // Errors from any other domain, FABNetworkError included, are never retried.
  if (error.domain != fd::url_error::domain) return false;
  switch (error.code) {
    // Only the URL-domain codes listed here are final; every other URL-domain code counts as
    // retryable.
    case -1206: case -1205: case -1204: case -1203: case -1202: case -1201: case -1200:
    case -1103: case -1101: case -1100:
    case -1022: case -1013: case -1012: case -1010: case -1007: case -1002: case -1000:
    case -995:
      return false;
    default:
      return true;
  }
}

fd::Error FABNetworkResponseHandler::errorForCode(std::int64_t code, fd::Dict userInfo) {
  return fd::Error(std::string(kFABNetworkErrorDomain), code, std::move(userInfo));
}

std::optional<fd::Error> FABNetworkResponseHandler::errorForResponse(const net::Response* response, unsigned type,
                                                                     int status) {
  // Success yields no error, so callers may pass any type.
  if (type == kFABNetworkResponseSuccess) return std::nullopt;
  fd::Dict userInfo{
      {"type", fd::Value(static_cast<long long>(type))},
      {"status_code", fd::Value(status)},
      {"request_id", fd::Value(responseHandlerHeaderOrEmpty(response, "X-Request-Id"))},
      {"content_type", fd::Value(responseHandlerHeaderOrEmpty(response, "Content-Type"))},
  };
  // Types 3 and 4, and any type outside 0 to 4, map to the retryable code -1.
  std::int64_t code = kFABNetworkErrorRetryable;
  if (type == kFABNetworkResponseClientError) {
    code = kFABNetworkErrorClient;
  } else if (type == kFABNetworkResponseUnexpected) {
    code = kFABNetworkErrorUnexpected;
  }
  return errorForCode(code, std::move(userInfo));
}

unsigned FABNetworkResponseHandler::responseTypeForStatus(int status) {
  // For example, 404 gives 2, 429 gives 4, 408 and 503 give 3, and 302 or 0 give 1.
  switch (status) {
    case 200: case 201: case 202: case 204: case 304:
      return kFABNetworkResponseSuccess;
    case 400: case 401: case 403: case 404: case 406: case 410: case 411: case 413: case 419: case 422: case 431:
      return kFABNetworkResponseClientError;
    case 420: case 429:
      return kFABNetworkResponseRateLimited;
    case 408:
      return kFABNetworkResponseServerError;
    default:
      return status >= 500 && status <= 599 ? kFABNetworkResponseServerError : kFABNetworkResponseUnexpected;
  }
}

void FABNetworkResponseHandler::clientResponseType(const net::Response* response,
                                                   const std::function<void(unsigned, int)>& handler) {
  // A missing response or status reads as 0, which responseTypeForStatus classifies as unexpected.
  const int status = response && response->status ? *response->status : 0;
  handler(responseTypeForStatus(status), status);
}

void FABNetworkResponseHandler::handleCompletedResponse(
    const net::Response* response, const net::Request& originalRequest, const std::optional<fd::Error>& error,
    const std::function<void(bool, std::optional<fd::Error>)>& block) {
  // A transport error wins over any response, and whether to retry depends only on that error's
  // domain and code.
  if (error) {
    block(retryableURLError(*error), error);
    return;
  }
  // Capturing response and originalRequest by reference holds up because clientResponseType calls
  // the handler before it returns.
  clientResponseType(response, [&](unsigned type, int status) {
    switch (type) {
      case kFABNetworkResponseSuccess:
        // A success status whose content type fails the Accept check is reported as unexpected
        // (-4) and not retried.
        if (contentTypeForResponseMatchesRequest(response, originalRequest)) {
          block(false, std::nullopt);
        } else {
          block(false, errorForResponse(response, kFABNetworkResponseUnexpected, status));
        }
        break;
      case kFABNetworkResponseUnexpected:
      case kFABNetworkResponseClientError:
        // Unexpected and client-error responses are final, so the block gets no retry.
        block(false, errorForResponse(response, type, status));
        break;
      default:
        // Server errors and rate limiting ask for a retry but still carry the -1 error, for the
        // case where the caller stops retrying.
        block(true, errorForResponse(response, type, status));
        break;
    }
  });
}

}  // namespace kits
