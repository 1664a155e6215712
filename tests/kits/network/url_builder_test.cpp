// FABURLBuilder: separators, skipped nils, escaping and the parsed URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/network/url_builder.h"

namespace kits_test {
namespace {

using kits::FABURLBuilder;
namespace fd = platform::foundation;

// A nil value, the default Value, makes the builder skip the parameter.
struct UrlBuilderParam {
  std::string name;
  fd::Value value;
};

struct UrlBuilderCase {
  const char* what;
  std::vector<UrlBuilderParam> params;
  std::string expected;
};

TEST(KitsUrlBuilderTest, QueryParametersTable) {
  // The first parameter added gets "?" and later ones get "&", and a skipped nil does not use up
  // the "?". Values are percent-encoded, with blanks as %20 and non-ASCII as UTF-8 escapes, while
  // & = ? / pass unchanged. Numbers appear as their decimal text. Names are written as given.
  const std::vector<UrlBuilderCase> cases{
      {"first gets ?, later &", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "https://h.example/p?a=1&b=2&c=3"},
      {"nil skipped, the next is still first", {{"a", fd::Value()}, {"b", "2"}}, "https://h.example/p?b=2"},
      {"blank becomes %20", {{"q", "two words"}}, "https://h.example/p?q=two%20words"},
      {"& = ? / kept", {{"q", "a&b=c?d/e"}}, "https://h.example/p?q=a&b=c?d/e"},
      {"non-ASCII as UTF-8 escapes", {{"q", "\xC3\xA4\xE2\x82\xAC"}}, "https://h.example/p?q=%C3%A4%E2%82%AC"},
      {"quote and angle brackets escaped", {{"q", "\"<x>\""}}, "https://h.example/p?q=%22%3Cx%3E%22"},
      {"a number as its decimal text", {{"n", 42}, {"r", 2.5}}, "https://h.example/p?n=42&r=2.5"},
      {"the name is not escaped", {{"a b", "1"}}, "https://h.example/p?a b=1"},
  };
  for (const auto& c : cases) {
    auto builder = FABURLBuilder::URLWithBase("https://h.example");
    builder.appendComponent("/p");
    for (const auto& param : c.params) builder.appendValueForQueryParam(param.value, param.name);
    EXPECT_EQ(builder.URLString(), c.expected) << c.what;
  }
}

TEST(KitsUrlBuilderTest, ComponentsAndTheCount) {
  auto builder = FABURLBuilder::URLWithBase("https://settings.example.net/spi/v2");
  builder.appendComponent("/platforms/ios/apps/");
  // Unlike appendComponent, this escapes its text, so the blank becomes %20 within the path.
  builder.escapeAndAppendComponent("org.example app");
  builder.appendComponent("/settings");
  // queryParams counts only the parameters actually written. The nil below leaves it at 0.
  EXPECT_EQ(builder.queryParams(), 0u);
  builder.appendValueForQueryParam(fd::Value(), "skipped");
  EXPECT_EQ(builder.queryParams(), 0u);
  builder.appendValueForQueryParam("1.0", "build_version");
  EXPECT_EQ(builder.queryParams(), 1u);
  EXPECT_EQ(builder.URLString(),
            "https://settings.example.net/spi/v2/platforms/ios/apps/org.example%20app/settings?build_version=1.0");
  // URL parses the built text, which gives access to its host and query.
  const auto url = builder.URL();
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "settings.example.net");
  EXPECT_EQ(url->query(), "build_version=1.0");
}

TEST(KitsUrlBuilderTest, UnparsableTextGivesNoURL) {
  // A blank in the host makes the text unparsable, so no URL is returned.
  auto builder = FABURLBuilder::URLWithBase("https://bad host.example/");
  EXPECT_FALSE(builder.URL());
  // An empty base gives either no URL or a URL without a host.
  EXPECT_FALSE(FABURLBuilder::URLWithBase("").URL().has_value() && FABURLBuilder::URLWithBase("").URL()->host());
  // escapeString escapes "%" as %25 and "#" as %23.
  EXPECT_EQ(FABURLBuilder::escapeString("100%#frag"), "100%25%23frag");
}

}  // namespace
}  // namespace kits_test
