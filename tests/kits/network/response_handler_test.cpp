// FABNetworkResponseHandler on its own: content-type check, Retry-After,
// retryable URL errors, cancel reasons, responses without a status, and the
// network operation's default request and host facts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kits/network/host_facts.h"
#include "kits/network/network_client.h"
#include "kits/network/network_operation.h"
#include "kits/network/response_handler.h"
#include "testing/harness/harness.h"

namespace kits_test {
namespace {

using kits::FABNetworkResponseHandler;
namespace fd = platform::foundation;
namespace net = platform::net;

// Builds an HTTP response for one fixed URL with the given status and headers.
net::Response responseHandlerResponse(int status, net::Headers headers) {
  return net::Response::http(*fd::Url::parse("https://settings.example.net/x"), status, std::move(headers));
}

// One row of the content-type table: a label, the request's optional Accept and Accept-Charset,
// the response's optional Content-Type, and whether they should match.
struct ContentTypeCase {
  const char* what;
  std::optional<std::string> accept, acceptCharset, contentType;
  bool matches;
};

TEST(KitsResponseHandlerTest, ContentTypeTable) {
  // Media types compare without regard to case. A charset is checked only when Accept-Charset is
  // sent, and only in the "; charset=" form with the blank. Without that blank the whole value
  // fails to match, as in "application/json;charset=utf-8". Without Accept, any Content-Type
  // passes, including none.
  const std::vector<ContentTypeCase> cases{
      {"exact", "application/json", std::nullopt, "application/json", true},
      {"upper case", "application/json", std::nullopt, "APPLICATION/JSON", true},
      {"charset with Accept-Charset", "application/json", "UTF-8", "application/JSON; charset=utf-8", true},
      {"charset differs from Accept-Charset", "application/json", "utf-8", "application/json; charset=latin1", false},
      {"charset without Accept-Charset", "application/json", std::nullopt, "application/json; charset=latin1", true},
      {";charset= without the blank", "application/json", "utf-8", "application/json;charset=utf-8", false},
      {"other type", "application/json", std::nullopt, "text/html", false},
      {"no Content-Type", "application/json", std::nullopt, std::nullopt, false},
      {"no Accept", std::nullopt, "utf-8", "text/html", true},
      {"no Accept, no Content-Type", std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    net::Request request(*fd::Url::parse("https://settings.example.net/x"));
    // Headers are set only when the row has them, so nullopt rows test absence and not an empty
    // value.
    if (c.accept) request.headers.set("Accept", *c.accept);
    if (c.acceptCharset) request.headers.set("Accept-Charset", *c.acceptCharset);
    net::Headers headers;
    if (c.contentType) headers.set("Content-Type", *c.contentType);
    const auto response = responseHandlerResponse(200, headers);
    EXPECT_EQ(FABNetworkResponseHandler::contentTypeForResponseMatchesRequest(&response, request), c.matches) << c.what;
  }
  // No response at all: no Content-Type.
  net::Request accepting(*fd::Url::parse("https://settings.example.net/x"));
  accepting.headers.set("Accept", "application/json");
  // With no response there is no Content-Type, so a request that sends Accept fails to match.
  EXPECT_FALSE(FABNetworkResponseHandler::contentTypeForResponseMatchesRequest(nullptr, accepting));
}

TEST(KitsResponseHandlerTest, MismatchingContentTypeOfASuccessIsError4WithType1) {
  net::Request request(*fd::Url::parse("https://settings.example.net/x"));
  request.headers.set("Accept", "application/json");
  // A 200 carrying text/html where JSON was accepted counts as a failure. The X-Request-Id and the
  // Content-Type are carried into the error's user info.
  const auto response = responseHandlerResponse(200, {{"Content-Type", "text/html"}, {"X-Request-Id", "r-1"}});
  bool called = false;
  // No transport error is passed, so the mismatch alone decides the outcome, and the callback says
  // not to retry.
  FABNetworkResponseHandler::handleCompletedResponse(&response, request, std::nullopt,
                                                     [&](bool retry, std::optional<fd::Error> error) {
                                                       called = true;
                                                       EXPECT_FALSE(retry);
                                                       ASSERT_TRUE(error);
                                                       EXPECT_EQ(error->code, -4);
                                                       EXPECT_EQ(error->user_info.get("type"), fd::Value(1));
                                                       EXPECT_EQ(error->user_info.get("status_code"), fd::Value(200));
                                                       EXPECT_EQ(error->user_info.get("request_id"), fd::Value("r-1"));
                                                       EXPECT_EQ(error->user_info.get("content_type"), fd::Value("text/html"));
                                                     });
  // The callback has already run by the time handleCompletedResponse returns.
  EXPECT_TRUE(called);
}

TEST(KitsResponseHandlerTest, RetryAfterValues) {
  // A missing, negative or NaN value gives the default 2, while text with no leading number gives
  // 0. A leading blank is skipped and a leading number is read, so " 7" gives 7 and "12abc" gives
  // 12. "1e400" overflows to HUGE_VAL.
  const std::vector<std::pair<std::optional<std::string>, double>> cases{
      {std::nullopt, 2}, {"5", 5},   {"0", 0},         {"-3", 2}, {"2.5", 2.5}, {" 7", 7},
      {"abc", 0},        {"nan", 2}, {"1e400", HUGE_VAL}, {"12abc", 12},
  };
  for (const auto& [header, expected] : cases) {
    net::Headers headers;
    if (header) headers.set("Retry-After", *header);
    const auto response = responseHandlerResponse(503, headers);
    EXPECT_EQ(FABNetworkResponseHandler::retryValueForResponse(&response), expected) << header.value_or("<none>");
  }
  // With no response at all the default 2 is used.
  EXPECT_EQ(FABNetworkResponseHandler::retryValueForResponse(nullptr), 2);
  // A null response has no headers, so nothing is returned.
  EXPECT_FALSE(FABNetworkResponseHandler::headerForResponse(nullptr, "Retry-After"));
}

TEST(KitsResponseHandlerTest, BackOffBaseAndExponent) {
  // Base max(Retry-After, 2); exponent the count, or 1 for 0.
  const auto fiveSeconds = responseHandlerResponse(503, {{"Retry-After", "5"}});
  const auto zero = responseHandlerResponse(503, {{"Retry-After", "0"}});
  // For example, Retry-After 5 at count 2 gives 5^2 = 25. At count 0 the exponent becomes 1, so
  // the delay is 5. Retry-After 0 is raised to the base 2. No response uses the default 2, so
  // count 3 gives 2^3 = 8.
  const std::vector<std::tuple<const net::Response*, std::uint64_t, double>> cases{
      {&fiveSeconds, 0, 5}, {&fiveSeconds, 1, 5}, {&fiveSeconds, 2, 25}, {&fiveSeconds, 3, 125},
      {&zero, 0, 2},        {nullptr, 3, 8},
  };
  for (const auto& [response, count, nominal] : cases) {
    const double delay = kits::FABNetworkClient::computeDelayForResponse(response, count);
    // The delay is the nominal value times the jitter, so it lies within 10% of nominal. The extra
    // digits leave room for rounding.
    EXPECT_GE(delay, nominal * 0.8999999) << count;
    EXPECT_LE(delay, nominal * 1.1000001) << count;
  }
  // A hostile base saturates instead of overflowing.
  const auto huge = responseHandlerResponse(503, {{"Retry-After", "1e300"}});
  // 1e300 to the 9th power overflows a double, so the result is clamped to the maximum delay
  // instead.
  EXPECT_EQ(kits::FABNetworkClient::computeDelayForResponse(&huge, 9), kits::kFABNetworkClientMaximumRetryDelay);
  const auto infinite = responseHandlerResponse(503, {{"Retry-After", "1e400"}});
  // An infinite base is clamped the same way.
  EXPECT_EQ(kits::FABNetworkClient::computeDelayForResponse(&infinite, 1), kits::kFABNetworkClientMaximumRetryDelay);
  // 200 draws sample the jitter's range. The bounds are the float values 0.9f and 1.1f widened to
  // double, which differ slightly from 0.9 and 1.1.
  for (int i = 0; i < 200; ++i) {
    const double jitter = kits::FABNetworkClient::generateRandomJitter();
    EXPECT_GE(jitter, static_cast<double>(0.9f));
    EXPECT_LE(jitter, static_cast<double>(1.1f));
  }
}

TEST(KitsResponseHandlerTest, RetryableURLErrors) {
  // These URL-domain codes are final. The next list is retried, and it includes -999, which the
  // pinning tests rely on.
  const std::vector<std::int64_t> notRetryable{-1206, -1205, -1204, -1203, -1202, -1201, -1200, -1103, -1101,
                                               -1100, -1022, -1013, -1012, -1010, -1007, -1002, -1000, -995};
  for (auto code : notRetryable) {
    EXPECT_FALSE(FABNetworkResponseHandler::retryableURLError(fd::Error(std::string(fd::url_error::domain), code))) << code;
  }
  for (std::int64_t code : {-1, -999, -1001, -1003, -1004, -1005, -1009, -1102, -1011}) {
    EXPECT_TRUE(FABNetworkResponseHandler::retryableURLError(fd::Error(std::string(fd::url_error::domain), code))) << code;
  }
  // The same number in another domain is not retried, so the domain is checked and not only the
  // code.
  EXPECT_FALSE(FABNetworkResponseHandler::retryableURLError(fd::Error("NSPOSIXErrorDomain", -1001)));
}

TEST(KitsResponseHandlerTest, CancelReasonOnlyForCancelledURLErrors) {
  const std::string domain(fd::url_error::domain);
  // The reason is read from the user info only for the URL domain with code -999. Every other case
  // gives -1, including -999 without the key.
  EXPECT_EQ(FABNetworkResponseHandler::cancelReasonFromURLError(
                fd::Error(domain, -999, fd::Dict{{std::string(fd::key_background_cancel_reason), 2}})),
            2);
  EXPECT_EQ(FABNetworkResponseHandler::cancelReasonFromURLError(fd::Error(domain, -999)), -1);
  EXPECT_EQ(FABNetworkResponseHandler::cancelReasonFromURLError(
                fd::Error(domain, -1001, fd::Dict{{std::string(fd::key_background_cancel_reason), 2}})),
            -1);
  EXPECT_EQ(FABNetworkResponseHandler::cancelReasonFromURLError(
                fd::Error("Other", -999, fd::Dict{{std::string(fd::key_background_cancel_reason), 2}})),
            -1);
}

TEST(KitsResponseHandlerTest, NoStatusAndNoResponseAreType1) {
  // A response with no HTTP status, such as one for a file URL, is treated like no response at
  // all.
  net::Response noStatus;
  noStatus.url = *fd::Url::parse("file:///tmp/x");
  const std::vector<const net::Response*> responses{&noStatus, nullptr};
  for (const net::Response* response : responses) {
    unsigned type = 99;
    int status = -1;
    FABNetworkResponseHandler::clientResponseType(response, [&](unsigned t, int s) {
      type = t;
      status = s;
    });
    // Both cases report type 1 with status 0.
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(status, 0);
    // The error is still -4, and the request id and content type are present as empty strings
    // rather than missing.
    const auto error = FABNetworkResponseHandler::errorForResponse(response, type, status);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -4);
    EXPECT_EQ(error->user_info.get("request_id"), fd::Value(""));
    EXPECT_EQ(error->user_info.get("content_type"), fd::Value(""));
  }
  // Type 0 with status 200 produces no error.
  EXPECT_FALSE(FABNetworkResponseHandler::errorForResponse(nullptr, 0, 200));
}

class KitsNetworkOperationTest : public ::testing::Test {
 protected:
  // The profile's locale and system version feed the default headers and the host facts checked
  // below.
  testing::Harness harness_{{.profile = {{"locale", "de_CH"}, {"system_version", "9.3.5"}}}};
};

TEST_F(KitsNetworkOperationTest, DefaultRequestCarriesTheNineHeadersInOrder) {
  // The API key given here becomes the last of the default headers.
  kits::FABNetworkOperation operation("key-123");
  EXPECT_EQ(operation.className(), "FABNetworkOperation");
  EXPECT_EQ(operation.APIKey(), "key-123");
  const auto request =
      operation.mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*fd::Url::parse("https://settings.example.net/x"));
  // A default request bypasses the local cache and times out after 10 seconds.
  EXPECT_EQ(request.cache_policy, net::CachePolicy::reload_ignoring_local);
  EXPECT_EQ(request.timeout, 10);
  std::vector<std::pair<std::string, std::string>> fields;
  // Headers are read in the order they were set, so comparing the whole list checks both the order
  // and that there are exactly nine.
  for (const auto& field : request.headers) fields.emplace_back(field.name, field.value);
  // Both language headers come from the profile's locale, and the API key header comes from the
  // constructor.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"User-Agent", "de.rarodu.ziz.ura/1.8.0 (71)"},
                        {"Accept-Charset", "utf-8"},
                        {"Accept-Language", "de_CH"},
                        {"Content-Language", "de_CH"},
                        {"X-Divavozovid-Developer-Token", "3c9a5e71b08d24f6a1e97c350b6d8f2e4a7c1d09"},
                        {"X-Divavozovid-API-Client-Id", "de.rarodu.ziz.ura"},
                        {"X-Divavozovid-API-Client-Display-Version", "1.8.0"},
                        {"X-Divavozovid-API-Client-Build-Version", "71"},
                        {"X-Divavozovid-API-Key", "key-123"},
                    }));
}

TEST_F(KitsNetworkOperationTest, HostFactsFromTheProfile) {
  // Parsed from the profile's "9.3.5".
  EXPECT_EQ(kits::FABHostOSVersion(), (kits::FABOperatingSystemVersion{9, 3, 5}));
  EXPECT_EQ(kits::FABHostOSDisplayVersion(), "9.3.5");
  // Across the cases shown, majors 4, 9 and 10 give the major times 10000, while 3 and 11 give 0.
  EXPECT_EQ(kits::FABHostOSMajorVersionCode(), 90000);
  EXPECT_EQ(kits::FABHostOSMajorVersionCode({3, 0, 0}), 0);
  EXPECT_EQ(kits::FABHostOSMajorVersionCode({4, 1, 0}), 40000);
  EXPECT_EQ(kits::FABHostOSMajorVersionCode({10, 0, 0}), 100000);
  EXPECT_EQ(kits::FABHostOSMajorVersionCode({11, 0, 0}), 0);
  EXPECT_EQ(kits::FABHostModel(), "iPhone12,1");
  // The build is present, and its value is not checked.
  EXPECT_TRUE(kits::FABHostOSBuild().has_value());
  // An unknown sysctl name gives no value rather than an empty string.
  EXPECT_FALSE(kits::FABSysctlString("kern.nothing"));
}

}  // namespace
}  // namespace kits_test
