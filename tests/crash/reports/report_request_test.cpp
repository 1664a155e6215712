// The shared request head of the crash reporter's kit service calls: the ten
// fields in order with their values, replacement of earlier values, the
// cache policy and the timeout.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "crash/reports/report_request.h"

namespace {

namespace fd = platform::foundation;
namespace net = platform::net;
using ReportRequestFields = std::vector<std::pair<std::string, std::string>>;

// Copies the request's header fields into name and value pairs, in the order the headers keep
// them, so one EXPECT_EQ checks values and order together.
ReportRequestFields report_request_fields(const net::Request& request) {
  ReportRequestFields fields;
  for (const auto& field : request.headers) fields.emplace_back(field.name, field.value);
  return fields;
}

// The ten fields in the order the request head must carry them. The language fields echo the
// "de_DE" argument and the last field echoes the "key-1" argument of both tests. Because the API
// key comes last, the keyless case only has to drop the final entry.
const ReportRequestFields kReportRequestExpected = {
    {"User-Agent", "Divavozovid iOS SDK/3.11.0"},
    {"Accept", "application/json"},
    {"Accept-Charset", "utf-8"},
    {"Accept-Language", "de_DE"},
    {"Content-Language", "de_DE"},
    {"X-Divavozovid-Developer-Token", "3c9a5e71b08d24f6a1e97c350b6d8f2e4a7c1d09"},
    {"X-Divavozovid-API-Client-Id", "com.vidudur.divavozovid.ios"},
    {"X-Divavozovid-API-Client-Display-Version", "3.11.0"},
    {"X-Divavozovid-API-Client-Build-Version", "133"},
    {"X-Divavozovid-API-Key", "key-1"},
};

TEST(ReportRequestTest, TenFieldsInOrderWithTheCachePolicyAndTimeout) {
  const auto url = *fd::Url::parse("https://reports.example.net/x");
  // The URL, the timeout of 2 and the locale reach the request unchanged. The method is GET, and
  // the cache policy ignores any local copy.
  const net::Request request = crash::CLSReportsMutableRequest(url, 2, "de_DE", std::string("key-1"));
  EXPECT_EQ(request.url, url);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.cache_policy, net::CachePolicy::reload_ignoring_local);
  EXPECT_EQ(request.timeout, 2);
  EXPECT_EQ(report_request_fields(request), kReportRequestExpected);
}

TEST(ReportRequestTest, EarlierValuesAreReplacedAndAMissingKeyIsLeftOut) {
  net::Request request;
  request.headers.set("Accept", "text/html");
  request.headers.set("X-Divavozovid-API-Key", "stale");
  // Both earlier headers are set again in place rather than added beside the new ones, so the
  // count stays at ten and not twelve.
  crash::CLSReportsSetRequestHeaders(request, "de_DE", std::string("key-1"));
  ASSERT_EQ(request.headers.size(), 10u);
  EXPECT_EQ(request.headers.get("Accept"), "application/json");
  EXPECT_EQ(request.headers.get("X-Divavozovid-API-Key"), "key-1");

  net::Request keyless;
  // With no key, only the API key field is left out. The other nine keep their order, which is why
  // the expected list is the full one less its last entry.
  crash::CLSReportsSetRequestHeaders(keyless, "de_DE", std::nullopt);
  ReportRequestFields expected = kReportRequestExpected;
  expected.pop_back();
  EXPECT_EQ(report_request_fields(keyless), expected);
}

}  // namespace
