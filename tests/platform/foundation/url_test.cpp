// URLs: the parser's grammar, components, relative resolution by the RFC 3986
// examples, file URLs, percent encoding and decoding, and URL components with
// query items.
#include "platform/foundation/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/reset.h"

namespace {

using namespace platform::foundation;
using Item = UrlComponents::QueryItem;

class UrlTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::testing::reset(); }
};

TEST_F(UrlTest, ParseAcceptsReferencesMadeOfUrlCharacters) {
  for (const char* text : {"https://h:8443/p/a%20b.txt?x=1#f", "http://a", "mailto:x@y.z", "urn:isbn:0451450523",
                           "foo/bar", "/abs/path", "?q=1", "#frag", "http://[::1]:80/", "http://u:p@h/",
                           "file:///tmp/x", "http://h/?a=1&b=2;c", "http://h/p?q=/?:@", "http://h:/x",
                           "http://h/%e2%82%ac", "g;x=1/../y", "//host/p"}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->absolute_string(), text);
  }
}

TEST_F(UrlTest, ParseRejectsTextOutsideTheUrlGrammar) {
  for (const char* text :
       {"", "a b", "http://h/a b", " http://h/", "http://h/\"", "http://h/<x>", "http://h/a\\b", "http://h/^",
        "http://h/`", "http://h/{x}", "http://h/a|b", "http://h/\xc3\xa9", "http://h/\t", "http://h/\n",
        "http://h/%zz", "http://h/%4", "http://h/%", "http://h/#a#b", "http://h/[x]", "http://h/?a[]=1",
        "http://h:99999/", "http://h:8x/", "http://a@b@c/", "http://[::1/", "http://[]/", "1http://h",
        "a:b:c/d e", "ht tp://h", "-x:y", "rel:ative/with space"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST_F(UrlTest, ComponentsOfAFullUrl) {
  auto url = Url::parse("https://h:8443/p/a%20b.txt?x=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "h");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/p/a b.txt");
  EXPECT_EQ(url->percent_encoded_path(), "/p/a%20b.txt");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "f");
  EXPECT_EQ(url->last_path_component(), "a b.txt");
  EXPECT_EQ(url->path_extension(), "txt");
  EXPECT_EQ(url->user(), std::nullopt);
  EXPECT_EQ(url->password(), std::nullopt);
  EXPECT_FALSE(url->is_file_url());
  EXPECT_EQ(url->file_path(), std::filesystem::path());
}

TEST_F(UrlTest, ComponentTable) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme, user, password, host;
    std::optional<int> port;
    std::string path, last, extension;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"http://User:Pa%20ss@Example.COM/", "http", "User", "Pa ss", "Example.COM", {}, "/", "/", "", {}, {}},
      {"http://[::1]:8080/x.tar.gz", "http", {}, {}, "::1", 8080, "/x.tar.gz", "x.tar.gz", "gz", {}, {}},
      {"http://h", "http", {}, {}, "h", {}, "", "", "", {}, {}},
      {"http://h/dir/", "http", {}, {}, "h", {}, "/dir", "dir", "", {}, {}},
      {"http://h:/x", "http", {}, {}, "h", {}, "/x", "x", "", {}, {}},
      {"http://h/.hidden", "http", {}, {}, "h", {}, "/.hidden", ".hidden", "", {}, {}},
      {"http://h/name.", "http", {}, {}, "h", {}, "/name.", "name.", "", {}, {}},
      {"http://h/p?", "http", {}, {}, "h", {}, "/p", "p", "", "", {}},
      {"http://h/p?a%20b#c%20d", "http", {}, {}, "h", {}, "/p", "p", "", "a%20b", "c%20d"},
      {"HTTP://h/%C3%BC", "HTTP", {}, {}, "h", {}, "/\xc3\xbc", "\xc3\xbc", "", {}, {}},
      {"http://h/%FF", "http", {}, {}, "h", {}, "/%FF", "%FF", "", {}, {}},
      {"mailto:x@y.z", "mailto", {}, {}, {}, {}, "x@y.z", "x@y.z", "z", {}, {}},
      {"foo/bar.json?x", {}, {}, {}, {}, {}, "foo/bar.json", "bar.json", "json", "x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->last_path_component(), c.last);
    EXPECT_EQ(url->path_extension(), c.extension);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
}

TEST_F(UrlTest, RelativeResolutionFollowsRfc3986Examples) {
  auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      // normal examples
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, expected] : cases) {
    auto resolved = Url::parse(ref, *base);
    ASSERT_TRUE(resolved) << ref;
    EXPECT_EQ(resolved->absolute_string(), expected) << ref;
  }
}

TEST_F(UrlTest, RelativeResolutionEdges) {
  auto base = Url::parse("http://a/b?q#f");
  ASSERT_TRUE(base);
  EXPECT_EQ(Url::parse("", *base)->absolute_string(), "http://a/b?q");   // fragment dropped
  EXPECT_FALSE(Url::parse("a b", *base));
  EXPECT_FALSE(Url::parse("%zz", *base));
  auto no_path = Url::parse("http://a");
  EXPECT_EQ(Url::parse("x", *no_path)->absolute_string(), "http://a/x");
  auto with_user = Url::parse("https://u:p@h:8443/dir/file");
  auto resolved = Url::parse("../other?k=v", *with_user);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->absolute_string(), "https://u:p@h:8443/other?k=v");
  EXPECT_EQ(resolved->port(), 8443);
  EXPECT_EQ(resolved->user(), "u");
}

TEST_F(UrlTest, FileUrlsHaveNoHost) {
  Url plain = Url::file("/tmp/x");
  EXPECT_EQ(plain.absolute_string(), "file:///tmp/x");
  EXPECT_EQ(plain.host(), std::nullopt);
  EXPECT_TRUE(plain.is_file_url());
  EXPECT_EQ(plain.file_path(), std::filesystem::path("/tmp/x"));

  Url odd = Url::file("/tmp/a b/\xc3\xbc#?%.txt");
  EXPECT_EQ(odd.absolute_string(), "file:///tmp/a%20b/%C3%BC%23%3F%25.txt");
  EXPECT_EQ(odd.file_path(), std::filesystem::path("/tmp/a b/\xc3\xbc#?%.txt"));
  EXPECT_EQ(odd.path_extension(), "txt");

  Url dir = Url::file("/tmp/d", true);
  EXPECT_EQ(dir.absolute_string(), "file:///tmp/d/");
  EXPECT_EQ(dir.path(), "/tmp/d");
  EXPECT_EQ(dir.file_path(), std::filesystem::path("/tmp/d"));

  Url latin1_name = Url::file("/tmp/caf\xe9");   // not UTF-8
  EXPECT_EQ(latin1_name.absolute_string(), "file:///tmp/caf%E9");
  EXPECT_EQ(latin1_name.file_path(), std::filesystem::path("/tmp/caf\xe9"));

  Url relative = Url::file("rel/f.txt");
  EXPECT_EQ(relative.file_path(), std::filesystem::current_path() / "rel/f.txt");

  auto parsed = Url::parse("FILE:///var/log");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_file_url());
  EXPECT_EQ(parsed->host(), std::nullopt);
  EXPECT_EQ(parsed->file_path(), std::filesystem::path("/var/log"));
}

TEST_F(UrlTest, AppendingPathComponent) {
  struct Case {
    const char* base;
    const char* component;
    bool directory;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h/a", "b c", false, "http://h/a/b%20c"},
      {"http://h/a/", "b", false, "http://h/a/b"},
      {"http://h", "b", false, "http://h/b"},
      {"http://h/a?q=1#f", "b", true, "http://h/a/b/?q=1#f"},
      {"http://h/a", "x?y#z%;", false, "http://h/a/x%3Fy%23z%25%3B"},
      {"http://h/a/", "/b", false, "http://h/a/b"},
      {"http://h/a", "sub/dir", false, "http://h/a/sub/dir"},
      {"file:///tmp", "\xc3\xa9.txt", false, "file:///tmp/%C3%A9.txt"},
      {"?q", "a:b", false, "./a:b?q"},   // keeps a relative reference relative
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.base);
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(url->appending_path_component(c.component, c.directory).absolute_string(), c.expected) << c.base;
  }
  EXPECT_EQ(Url::file("/tmp").appending_path_component("f.txt").file_path(), std::filesystem::path("/tmp/f.txt"));
}

TEST_F(UrlTest, EqualityComparesTheTextExactly) {
  EXPECT_EQ(*Url::parse("http://h/a"), *Url::parse("http://h/a"));
  EXPECT_FALSE(*Url::parse("http://h/a") == *Url::parse("http://H/a"));
  EXPECT_FALSE(*Url::parse("http://h/a") == *Url::parse("http://h/a/"));
  EXPECT_EQ(*Url::parse("g", *Url::parse("http://a/b/c")), *Url::parse("http://a/b/g"));
}

// ---- character sets and percent encoding ----------------------------------

std::string members(const CharSet& set) {
  std::string out;
  for (int c = 0; c < 256; ++c) {
    if (set.contains(static_cast<char>(c))) out += static_cast<char>(c);
  }
  return out;
}

TEST_F(UrlTest, CharacterSetsHoldExactlyTheirMembers) {
  const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto sorted = [&](std::string extra) {
    std::string all = alnum + extra;
    std::sort(all.begin(), all.end());
    return all;
  };
  EXPECT_EQ(members(charsets::url_query_allowed), sorted("-._~!$&'()*+,;=:@/?"));
  EXPECT_EQ(members(charsets::url_fragment_allowed), sorted("-._~!$&'()*+,;=:@/?"));
  EXPECT_EQ(members(charsets::url_path_allowed), sorted("-._~!$&'()*+,=:@/"));
  EXPECT_EQ(members(charsets::url_host_allowed), sorted("-._~!$&'()*+,;=:[]"));
  EXPECT_EQ(members(charsets::url_user_allowed), sorted("-._~!$&'()*+,;="));
  EXPECT_EQ(members(charsets::url_password_allowed), sorted("-._~!$&'()*+,;="));
  // Parameter encoding: the query set without ":#[]@" and "!$&'()*+,;=".
  EXPECT_EQ(members(charsets::url_query_allowed.without(":#[]@!$&'()*+,;=")), sorted("-._~/?"));
  EXPECT_EQ(members(CharSet("\xc3\xa9 ")), " ");   // non-ASCII bytes never join a set
}

TEST_F(UrlTest, PercentEncodeTable) {
  const CharSet parameter = charsets::url_query_allowed.without(":#[]@!$&'()*+,;=");
  struct Case {
    std::string text;
    const CharSet* allowed;
    std::string expected;
  };
  const Case cases[] = {
      {"a b&c=d/e?f", &parameter, "a%20b%26c%3Dd/e?f"},
      {"user[name]", &parameter, "user%5Bname%5D"},
      {"\xc3\xa9\xe2\x82\xac", &parameter, "%C3%A9%E2%82%AC"},
      {"", &parameter, ""},
      // invalid UTF-8 is escaped byte by byte, never passed through or refused
      {"\xff\xfe", &parameter, "%FF%FE"},
      {"ok\xc3", &parameter, "ok%C3"},
      {"\xed\xa0\x80", &charsets::url_query_allowed, "%ED%A0%80"},
      {std::string("a\0b", 3), &charsets::url_path_allowed, "a%00b"},
      {"a b&c=d?e/f#g", &charsets::legacy_escape_keep, "a%20b&c=d?e/f%23g"},
      {"\"<>\\^`{|}%", &charsets::legacy_escape_keep, "%22%3C%3E%5C%5E%60%7B%7C%7D%25"},
      {"50% off", &charsets::url_query_allowed, "50%25%20off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, *c.allowed), c.expected) << c.text;
  }
}

TEST_F(UrlTest, EveryByteOutsideTheSetIsEscaped) {
  const CharSet empty;
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    std::string encoded = percent_encode(one, empty);
    ASSERT_EQ(encoded.size(), 3u) << b;
    EXPECT_EQ(encoded[0], '%');
    std::string hex = "0123456789ABCDEF";
    EXPECT_EQ(encoded[1], hex[static_cast<std::size_t>(b >> 4)]);
    EXPECT_EQ(encoded[2], hex[static_cast<std::size_t>(b & 15)]);
  }
}

TEST_F(UrlTest, PercentDecodeTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a%20b", "a b"},
      {"%C3%A9", "\xc3\xa9"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"plain+text", "plain+text"},
      {"", ""},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%zz", std::nullopt},
      {"%G0", std::nullopt},
      {"%FF", std::nullopt},     // not UTF-8
      {"%C3", std::nullopt},     // truncated sequence
      {"%C0%AF", std::nullopt},  // overlong
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(percent_decode(text), expected) << text;
  for (std::string text : {"a b/\xc3\xa9?&=#%", "\xf0\x9f\x98\x80"}) {
    EXPECT_EQ(percent_decode(percent_encode(text, charsets::url_query_allowed)), text);
  }
}

// ---- UrlComponents -------------------------------------------------------

TEST_F(UrlTest, ComponentsFromAUrlRebuildIt) {
  auto c = UrlComponents::parse("https://h:8443/p/a%20b.txt?x=1#f");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scheme(), "https");
  EXPECT_EQ(c->host(), "h");
  EXPECT_EQ(c->port(), 8443);
  EXPECT_EQ(c->path(), "/p/a b.txt");
  EXPECT_EQ(c->percent_encoded_path(), "/p/a%20b.txt");
  EXPECT_EQ(c->percent_encoded_query(), "x=1");
  EXPECT_EQ(c->query_items(), (std::vector<Item>{{"x", "1"}}));
  EXPECT_EQ(c->fragment(), "f");
  ASSERT_TRUE(c->url());
  EXPECT_EQ(c->url()->absolute_string(), "https://h:8443/p/a%20b.txt?x=1#f");

  for (const char* text : {"file:///tmp/x", "http://u:p@h/", "http://[::1]:80/a", "/rel?q#f", "mailto:a@b", "http://h/p?"}) {
    auto parts = UrlComponents::parse(text);
    ASSERT_TRUE(parts) << text;
    ASSERT_TRUE(parts->url()) << text;
    EXPECT_EQ(parts->url()->absolute_string(), text);
  }
  EXPECT_EQ(UrlComponents::parse("file:///tmp/x")->host(), "");
  EXPECT_EQ(UrlComponents::parse("http://[::1]:80/a")->host(), "::1");
  EXPECT_FALSE(UrlComponents::parse("a b"));
  EXPECT_FALSE(UrlComponents::parse(""));
}

TEST_F(UrlTest, QueryItemsRoundTripThroughTheirEncoding) {
  UrlComponents c = *UrlComponents::parse("http://h/p");
  EXPECT_EQ(c.query_items(), std::nullopt);
  std::vector<Item> items = {{"a b", "1&2"}, {"flag", std::nullopt}, {"q", "x+y=z"}, {"\xc3\xa9", ""}, {"k", "/?:@"}};
  c.set_query_items(items);
  EXPECT_EQ(c.percent_encoded_query(), "a%20b=1%262&flag&q=x%2By%3Dz&%C3%A9=&k=/?:@");
  EXPECT_EQ(c.query_items(), items);
  EXPECT_EQ(c.url()->absolute_string(), "http://h/p?a%20b=1%262&flag&q=x%2By%3Dz&%C3%A9=&k=/?:@");

  c.set_query_items(std::vector<Item>{});
  EXPECT_EQ(c.url()->absolute_string(), "http://h/p?");
  c.set_query_items(std::nullopt);
  EXPECT_EQ(c.url()->absolute_string(), "http://h/p");
}

TEST_F(UrlTest, QueryItemsSplitAtAmpersandThenFirstEquals) {
  auto c = UrlComponents::parse("http://h/?a=1&b&c=&=d&e=f=g&&q=a+b&u=%C3%BC");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->query_items(), (std::vector<Item>{{"a", "1"},
                                                 {"b", std::nullopt},
                                                 {"c", ""},
                                                 {"", "d"},
                                                 {"e", "f=g"},
                                                 {"", std::nullopt},
                                                 {"q", "a+b"},
                                                 {"u", "\xc3\xbc"}}));
  EXPECT_EQ(c->query(), "a=1&b&c=&=d&e=f=g&&q=a+b&u=\xc3\xbc");
  EXPECT_EQ(UrlComponents::parse("http://h/?")->query_items(), std::vector<Item>{});
}

TEST_F(UrlTest, PercentEncodedQueryIsAppendedAndValidated) {
  UrlComponents c = *UrlComponents::parse("http://h/p?x=1#frag");
  ASSERT_TRUE(c.set_percent_encoded_query(*c.percent_encoded_query() + "&" + "a=1"));
  EXPECT_EQ(c.url()->absolute_string(), "http://h/p?x=1&a=1#frag");

  UrlComponents bare = *UrlComponents::parse("http://h/p?");
  EXPECT_EQ(bare.percent_encoded_query(), "");
  ASSERT_TRUE(bare.set_percent_encoded_query(*bare.percent_encoded_query() + "&" + "a=1"));
  EXPECT_EQ(bare.url()->absolute_string(), "http://h/p?&a=1");

  for (const char* bad : {"a b", "%zz", "a#b", "x=[1]", "\xc3\xa9"}) {
    EXPECT_FALSE(c.set_percent_encoded_query(std::string_view(bad))) << bad;
  }
  EXPECT_EQ(c.percent_encoded_query(), "x=1&a=1");   // unchanged by refused text
  EXPECT_TRUE(c.set_percent_encoded_query(std::nullopt));
  EXPECT_EQ(c.url()->absolute_string(), "http://h/p#frag");
}

TEST_F(UrlTest, BuildingFromParts) {
  UrlComponents c;
  c.set_scheme("https");
  c.set_user("me@home");
  c.set_password("p:w");
  c.set_host("example.com");
  c.set_port(8443);
  c.set_path("/a b/\xc3\xa9");
  c.set_fragment("s p");
  EXPECT_EQ(c.string(), "https://me%40home:p%3Aw@example.com:8443/a%20b/%C3%A9#s%20p");
  ASSERT_TRUE(c.url());
  EXPECT_EQ(c.url()->user(), "me@home");
  EXPECT_EQ(c.url()->password(), "p:w");
  EXPECT_EQ(c.url()->path(), "/a b/\xc3\xa9");
  EXPECT_EQ(c.fragment(), "s p");

  c.set_host("::1");
  EXPECT_EQ(c.url()->host(), "::1");
  EXPECT_EQ(c.url()->absolute_string(), "https://me%40home:p%3Aw@[::1]:8443/a%20b/%C3%A9#s%20p");

  EXPECT_TRUE(c.set_percent_encoded_path("/x%20y"));
  EXPECT_FALSE(c.set_percent_encoded_path("/x y"));
  EXPECT_EQ(c.path(), "/x y");
}

TEST_F(UrlTest, PartsThatFormNoUrl) {
  UrlComponents c = *UrlComponents::parse("http://h/p");
  c.set_path("relative");
  EXPECT_FALSE(c.url());   // authority with a path lacking "/"
  UrlComponents d;
  d.set_path("//x");
  EXPECT_FALSE(d.url());   // would read as an authority
  UrlComponents e = *UrlComponents::parse("http://h/p");
  e.set_scheme("1http");
  EXPECT_FALSE(e.url());
  e.set_scheme("http");
  e.set_port(70000);
  EXPECT_FALSE(e.url());
  UrlComponents empty;
  EXPECT_FALSE(empty.url());
}

}  // namespace
