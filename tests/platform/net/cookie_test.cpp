// Cookies: Set-Cookie parsing and dates, storage matching and order,
// replacement, expiry, the accept policy, concurrent use, and the shared
// storage's file (lasting cookies only, damaged files).
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/cookie.h"
#include "platform/testing/manual_clock.h"
#include "tests/platform/net/cookie_fixture.h"

namespace platform::net::test {
namespace {

using foundation::Date;
using foundation::Dict;
using foundation::Url;
using foundation::Value;
using platform::testing::ManualClock;

// The manual clock's starting time. Max-Age and creation times in the expectations are counted
// from it until a test advances the clock.
constexpr double kNow = ManualClock::kDefaultStartSince1970;
// This is the largest time the parser yields. A huge Max-Age in the parsing table is clamped to
// it.
constexpr double kLatest = 253402300799.0;  // 9999-12-31T23:59:59Z

// A URL that fails to parse adds a failure naming its text.
Url url(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

// Builds a UTC epoch value with timegm, which ignores the local time zone. Months are 1-based and
// years are written in full, so utc(2015, 10, 21, ...) sets tm_year to 115 and tm_mon to 9.
double utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<double>(timegm(&tm));
}

// Parses each line against from and records a failure for any refused line. Only accepted cookies
// are kept, so a refused line shortens the result instead of stopping the test.
std::vector<Cookie> parse_all(std::initializer_list<std::string_view> lines, const Url& from) {
  std::vector<Cookie> out;
  for (auto line : lines) {
    auto c = Cookie::from_set_cookie(line, from);
    EXPECT_TRUE(c.has_value()) << line;
    if (c) out.push_back(*c);
  }
  return out;
}

// Returns the cookie names in the order the storage returned them. Tests use this to check both
// which cookies are present and their order.
std::vector<std::string> names(const std::vector<Cookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name);
  return out;
}

// The device fixture supplies the manual clock, the temporary device and the cookie file path.
class CookieTest : public DeviceTest {};

// ---- Set-Cookie parsing ---------------------------------------------------------

struct ParseCase {
  // The defaults describe plain "a=b" received from /dir/page: a host-only session cookie for
  // intranet.example.org on path "/dir", with no flags set. Each case overrides only the fields
  // that differ.
  std::string header;
  std::string from = "https://intranet.example.org/dir/page";
  bool accepted = true;
  std::string name = "a", value = "b", domain = "intranet.example.org";
  bool host_only = true;
  std::string path = "/dir";
  std::optional<double> expires = std::nullopt;  // nullopt: session cookie
  bool secure = false, http_only = false;
  std::string same_site = {};
};

// A table of Set-Cookie lines checked field by field. It covers attribute case and spacing,
// default and last-wins paths, domain coverage, refused names, and how Expires and Max-Age
// combine.
TEST_F(CookieTest, SetCookieParsingFollowsTheRfcTable) {
  // The instant written in the Expires cases, whether in four-digit or two-digit year form.
  const double when = utc(2015, 10, 21, 7, 28, 0);
  const std::vector<ParseCase> cases = {
      {.header = "a=b"},
      {.header = "  a = b c ;Path=/x ; Secure;HttpOnly; SameSite=lax", .value = "b c", .path = "/x", .secure = true,
       .http_only = true, .same_site = "Lax"},
      {.header = "a=b; PATH=/P; SECURE; httponly; samesite=STRICT", .path = "/P", .secure = true, .http_only = true,
       .same_site = "Strict"},
      {.header = "a=", .value = ""},
      {.header = "a=b=c", .value = "b=c"},
      // Default path: the request path up to its last "/".
      {.header = "a=b; Path=relative"},
      {.header = "a=b; Path="},
      {.header = "a=b", .from = "https://intranet.example.org/page", .path = "/"},
      {.header = "a=b", .from = "https://intranet.example.org", .path = "/"},
      {.header = "a=b", .from = "https://intranet.example.org/dir/sub/", .path = "/dir/sub"},
      {.header = "a=b; Path=/one; Path=/two", .path = "/two"},
      // Domain: leading dot stripped, lower-cased, must cover the host.
      {.header = "a=b; Domain=.Example.ORG", .domain = "example.org", .host_only = false},
      {.header = "a=b; domain=intranet.example.org", .host_only = false},
      {.header = "a=b; Domain=", .host_only = true},
      {.header = "a=b; Domain=.", .host_only = true},
      {.header = "a=b", .from = "https://INTRANET.Example.org/dir/x"},
      {.header = "a=b; Domain=other.com", .accepted = false},
      {.header = "a=b; Domain=ample.org", .accepted = false},
      {.header = "a=b; Domain=sub.intranet.example.org", .accepted = false},
      {.header = "a=b; Domain=org", .accepted = false},
      {.header = "a=b; Domain=0.0.1", .from = "http://10.0.0.1/", .accepted = false},
      {.header = "a=b; Domain=10.0.0.1", .from = "http://10.0.0.1/", .domain = "10.0.0.1", .host_only = false, .path = "/"},
      // Names: the pair needs "=" and a non-empty name.
      {.header = "=b", .accepted = false},
      {.header = "  =b; Path=/", .accepted = false},
      {.header = "nameonly", .accepted = false},
      {.header = "", .accepted = false},
      {.header = "a=b\r\nSet-Cookie: x=y", .accepted = false},
      {.header = "a=b", .from = "file:///tmp/x", .accepted = false},
      // Expires and Max-Age.
      {.header = "a=b; Expires=Wed, 21 Oct 2015 07:28:00 GMT", .expires = when},
      {.header = "a=b; expires=Wed, 21-Oct-15 07:28:00 GMT", .expires = when},
      {.header = "a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT", .expires = 0},
      {.header = "a=b; Expires=not a date"},
      {.header = "a=b; Expires=Wed, 31 Feb 2021 07:28:00 GMT"},
      {.header = "a=b; Expires=Wed, 21 Oct 2015 24:00:00 GMT"},
      {.header = "a=b; Expires=Wed, 21 Oct 1600 07:28:00 GMT"},
      {.header = "a=b; Expires="},
      {.header = "a=b; Max-Age=60", .expires = kNow + 60},
      {.header = "a=b; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT", .expires = kNow + 60},
      {.header = "a=b; Expires=Wed, 21 Oct 2015 07:28:00 GMT; max-age=60", .expires = kNow + 60},
      {.header = "a=b; Max-Age=abc; Expires=Wed, 21 Oct 2015 07:28:00 GMT", .expires = when},
      {.header = "a=b; Max-Age=1x"},
      {.header = "a=b; Max-Age=+5"},
      {.header = "a=b; Max-Age=-"},
      {.header = "a=b; Max-Age=99999999999999999999999999", .expires = kLatest},
  };
  // Runs every case.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header + " from " + tc.from);
    auto c = Cookie::from_set_cookie(tc.header, url(tc.from));
    // An acceptance mismatch stops the test. SCOPED_TRACE names the header and source URL of the
    // failing case.
    ASSERT_EQ(c.has_value(), tc.accepted);
    if (!c) continue;
    EXPECT_EQ(c->name, tc.name);
    EXPECT_EQ(c->value, tc.value);
    EXPECT_EQ(c->domain, tc.domain);
    EXPECT_EQ(c->host_only, tc.host_only);
    EXPECT_EQ(c->path, tc.path);
    // A cookie must be session-only exactly when the case expects no expiry. The expiry value is
    // compared only when both sides have one.
    EXPECT_EQ(c->session_only(), !tc.expires.has_value());
    if (tc.expires && c->expires) {
      EXPECT_DOUBLE_EQ(c->expires->since_1970, *tc.expires);
    }
    EXPECT_EQ(c->secure, tc.secure);
    EXPECT_EQ(c->http_only, tc.http_only);
    EXPECT_EQ(c->same_site, tc.same_site);
  }
}

// Max-Age of zero or below still gives an expiry rather than a session cookie, and that expiry has
// already passed at Date::now(). In the third header Max-Age=0 overrides a far-future Expires.
TEST_F(CookieTest, ZeroOrNegativeMaxAgeIsAlreadyExpired) {
  for (const char* header : {"a=b; Max-Age=0", "a=b; Max-Age=-5", "a=b; Expires=Wed, 21 Oct 2099 07:28:00 GMT; Max-Age=0"}) {
    SCOPED_TRACE(header);
    auto c = Cookie::from_set_cookie(header, url("https://intranet.example.org/"));
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->session_only());
    EXPECT_TRUE(c->expired_at(Date::now()));
  }
}

// Checks parse_cookie_date directly with valid and invalid dates.
TEST_F(CookieTest, CookieDatesFollowTheTokenAlgorithm) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  // For two-digit years, 69 becomes 2069 and 70 becomes 1970. A missing time or year, an
  // out-of-range day or minute, a day that does not exist and a five-digit year all give nullopt.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", utc(1994, 11, 6, 8, 49, 37)},
      {"6 november 1994 8:9:7", utc(1994, 11, 6, 8, 9, 7)},
      {"06 Nov 69 00:00:00", utc(2069, 11, 6, 0, 0, 0)},
      {"06 Nov 70 00:00:00", utc(1970, 11, 6, 0, 0, 0)},
      {"29 Feb 2020 00:00:00", utc(2020, 2, 29, 0, 0, 0)},
      {"31 Dec 9999 23:59:59", kLatest},
      {"29 Feb 2021 00:00:00", std::nullopt},
      {"06 Nov 1994", std::nullopt},
      {"Nov 1994 08:49:37", std::nullopt},
      {"32 Nov 1994 08:49:37", std::nullopt},
      {"06 Nov 1994 08:60:37", std::nullopt},
      {"06 Nov 19945 08:49:37", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // Compares presence first and the number of seconds since 1970 only when a date came back.
    auto d = parse_cookie_date(tc.text);
    ASSERT_EQ(d.has_value(), tc.expected.has_value());
    if (d) {
      EXPECT_DOUBLE_EQ(d->since_1970, *tc.expected);
    }
  }
}

// Builds cookies from property dictionaries and checks that the properties of a cookie rebuild the
// same cookie.
TEST_F(CookieTest, PropertiesBuildCookiesAndRoundTrip) {
  // A Domain without a leading dot gives a host-only cookie. The domain is lower-cased, the path
  // defaults to "/", and no Expires means a session cookie.
  auto host_only = Cookie::from_properties(Dict{{"Name", "PHPSESSID"}, {"Value", "s1"}, {"Domain", "Intranet.Example.org"}});
  ASSERT_TRUE(host_only.has_value());
  EXPECT_EQ(host_only->domain, "intranet.example.org");
  EXPECT_TRUE(host_only->host_only);
  EXPECT_EQ(host_only->path, "/");
  EXPECT_TRUE(host_only->session_only());

  // A leading dot makes this a domain cookie for example.org. Secure is accepted as the string
  // "TRUE" and HttpOnly as a boolean.
  auto domain = Cookie::from_properties(Dict{{"Name", "d"}, {"Value", "v"}, {"Domain", ".example.org"}, {"Path", "/p"},
                                             {"Expires", Date{kNow + 100}}, {"Secure", "TRUE"}, {"HttpOnly", true}});
  ASSERT_TRUE(domain.has_value());
  EXPECT_FALSE(domain->host_only);
  EXPECT_EQ(domain->domain, "example.org");
  ASSERT_TRUE(domain->expires.has_value());
  EXPECT_DOUBLE_EQ(domain->expires->since_1970, kNow + 100);
  EXPECT_TRUE(domain->secure);
  EXPECT_TRUE(domain->http_only);

  // Feeding properties() back in yields a cookie whose properties are the same.
  auto back = Cookie::from_properties(domain->properties());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->properties(), domain->properties());

  // Without a Domain key, OriginURL supplies a host-only domain. Max-Age "30" wins over the
  // Expires date, giving kNow + 30.
  auto origin = Cookie::from_properties(Dict{{"Name", "o"}, {"Value", "v"}, {"OriginURL", "https://push.example.net/x"},
                                             {"Max-Age", "30"}, {"Expires", Date{kNow + 999}}});
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->domain, "push.example.net");
  EXPECT_TRUE(origin->host_only);
  EXPECT_DOUBLE_EQ(origin->expires->since_1970, kNow + 30);

  // Each of these is refused: a missing Name, a missing Value, no Domain and no OriginURL, an
  // empty name, a ';' inside the value, and a name that is not a string.
  for (const Dict& bad : {Dict{{"Value", "v"}, {"Domain", "a.org"}}, Dict{{"Name", "n"}, {"Domain", "a.org"}},
                          Dict{{"Name", "n"}, {"Value", "v"}}, Dict{{"Name", ""}, {"Value", "v"}, {"Domain", "a.org"}},
                          Dict{{"Name", "n"}, {"Value", "x;y"}, {"Domain", "a.org"}},
                          Dict{{"Name", 5}, {"Value", "v"}, {"Domain", "a.org"}}}) {
    EXPECT_FALSE(Cookie::from_properties(bad).has_value()) << foundation::describe(Value(bad));
  }
}

// ---- public suffixes and Secure ---------------------------------------------------

struct SuffixCase {
  // A case sets domain to the expected stored domain, or to nullopt when the cookie must be
  // refused.
  std::string from, header;
  std::optional<std::string> domain;  // nullopt: refused
  bool host_only = false;
};

// Parses each header against its URL and checks whether it was accepted. For accepted cookies it
// also checks the stored domain and the host-only flag.
void expect_suffix_cases(const std::vector<SuffixCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header + " from " + tc.from);
    auto c = Cookie::from_set_cookie(tc.header, url(tc.from));
    ASSERT_EQ(c.has_value(), tc.domain.has_value());
    if (!c) continue;
    EXPECT_EQ(c->domain, *tc.domain);
    EXPECT_EQ(c->host_only, tc.host_only);
  }
}

// Checks that a public suffix is refused as a Domain, including wildcard and exception rules,
// differences in letter case, trailing dots and empty labels. It then checks that storage applies
// the same rule.
TEST_F(CookieTest, ADomainThatIsAPublicSuffixIsRefused) {
  expect_suffix_cases({
      {"https://site.example.co.uk/", "a=1; Domain=co.uk", std::nullopt},
      {"https://site.example.co.uk/", "a=1; Domain=.CO.UK", std::nullopt},
      {"https://site.example.co.uk/", "a=1; Domain=uk", std::nullopt},
      {"https://site.example.co.uk/", "a=1; Domain=example.co.uk", "example.co.uk"},
      {"https://site.example.co.uk/", "a=1; Domain=site.example.co.uk", "site.example.co.uk"},
      // Wildcard rules and their exceptions: every *.kawasaki.jp is a
      // suffix, except city.kawasaki.jp.
      {"https://shop.b.kawasaki.jp/", "a=1; Domain=b.kawasaki.jp", std::nullopt},
      {"https://shop.b.kawasaki.jp/", "a=1; Domain=shop.b.kawasaki.jp", "shop.b.kawasaki.jp"},
      {"https://www.city.kawasaki.jp/", "a=1; Domain=city.kawasaki.jp", "city.kawasaki.jp"},
      {"https://www.city.kawasaki.jp/", "a=1; Domain=kawasaki.jp", std::nullopt},
      // Suffixes that companies run for their customers' sites.
      {"https://me.github.io/", "a=1; Domain=github.io", std::nullopt},
      {"https://me.github.io/", "a=1; Domain=me.github.io", "me.github.io"},
      {"https://intranet.example.org/", "a=1; Domain=org", std::nullopt},
      // A host that is itself a suffix keeps the cookie to itself.
      {"https://co.uk/", "a=1; Domain=co.uk", "co.uk", true},
      {"https://localhost/", "a=1; Domain=localhost", "localhost", true},
      // A trailing dot names the same host, on either side: judged and kept without it.
      {"https://attacker.co.uk./", "a=1; Domain=co.uk.", std::nullopt},
      {"https://attacker.co.uk./", "a=1; Domain=.CO.UK.", std::nullopt},
      {"https://attacker.co.uk./", "a=1; Domain=co.uk", std::nullopt},
      {"https://attacker.co.uk/", "a=1; Domain=co.uk.", std::nullopt},
      {"https://attacker.co.uk./", "a=1; Domain=uk.", std::nullopt},
      {"https://me.github.io./", "a=1; Domain=github.io.", std::nullopt},
      {"https://me.github.io/", "a=1; Domain=github.io.", std::nullopt},
      {"https://shop.b.kawasaki.jp./", "a=1; Domain=b.kawasaki.jp.", std::nullopt},
      {"https://a.example.co.uk./", "a=1; Domain=example.co.uk.", "example.co.uk"},
      {"https://a.example.co.uk./", "a=1; Domain=Example.co.uk", "example.co.uk"},
      {"https://a.example.co.uk/", "a=1; Domain=example.co.uk.", "example.co.uk"},
      {"https://www.city.kawasaki.jp./", "a=1; Domain=city.kawasaki.jp.", "city.kawasaki.jp"},
      {"https://A.Example.co.uk./", "a=1", "a.example.co.uk", true},
      {"https://co.uk./", "a=1; Domain=co.uk.", "co.uk", true},
      {"https://co.uk./", "a=1; Domain=co.uk", "co.uk", true},
      {"https://a.example.co.uk./", "a=1; Domain=a.example.co.uk.", "a.example.co.uk"},
      // One dot only: what is left with an empty label names no host.
      {"https://attacker.co.uk./", "a=1; Domain=co.uk..", std::nullopt},
      {"https://attacker.co.uk./", "a=1; Domain=..", std::nullopt},
      {"https://a.example.co.uk./", "a=1; Domain=example..co.uk", std::nullopt},
      {"https://attacker.co.uk../", "a=1; Domain=co.uk..", std::nullopt},
      {"https://attacker.co.uk../", "a=1", std::nullopt},
      {"https://a..example.co.uk/", "a=1", std::nullopt},
  });

  // What is refused is never stored, so never sent to a neighbour under the suffix.
  auto storage = CookieStorage::make_in_memory();
  const Url from = url("https://site.example.co.uk/");
  std::vector<Cookie> parsed;
  // Only the example.co.uk line parses. The co.uk line is refused before it reaches set_cookies.
  for (const char* line : {"wide=1; Domain=co.uk", "site=2; Domain=example.co.uk"}) {
    if (auto c = Cookie::from_set_cookie(line, from)) parsed.push_back(*c);
  }
  storage->set_cookies(parsed, from, std::nullopt);
  EXPECT_EQ(storage->cookie_header_for(url("https://other.co.uk/")), std::nullopt);
  EXPECT_EQ(storage->cookie_header_for(url("https://www.example.co.uk/")), "site=2");

  // Cookies handed over by value for a URL meet the same rule.
  Cookie by_value;
  // This cookie skips parsing, yet set_cookies still checks its domain against the URL and the
  // suffix rule, so only "site" remains stored.
  by_value.name = "wide";
  by_value.value = "1";
  by_value.domain = ".co.uk";
  storage->set_cookies(std::vector<Cookie>{by_value}, from, std::nullopt);
  EXPECT_EQ(names(storage->cookies()), std::vector<std::string>{"site"});
}

// The suffix check follows whichever list is installed. When no list can be read, only
// single-label names count as suffixes.
TEST_F(CookieTest, TheSuffixListFileDecidesAndWithoutOneEverySingleLabelIsASuffix) {
  EXPECT_TRUE(is_public_suffix("co.uk"));
  EXPECT_FALSE(is_public_suffix("example.co.uk"));

  // A list of its own: its rules are the ones that count.
  const auto list = root_ / "suffixes.dat";
  // A list containing a comment line and two rules. Once it is installed, example.org counts as a
  // suffix and co.uk no longer does.
  std::ofstream(list) << "// test list\norg\nexample.org\n";
  use_public_suffix_list_for_testing(list);
  EXPECT_TRUE(is_public_suffix("example.org"));
  EXPECT_FALSE(is_public_suffix("co.uk"));
  expect_suffix_cases({
      {"https://www.site.example.org/", "a=1; Domain=example.org", std::nullopt},
      {"https://www.site.example.org/", "a=1; Domain=site.example.org", "site.example.org"},
  });

  // No list can be read: a bare label is still refused, two labels are not.
  use_public_suffix_list_for_testing(root_ / "no-such-list.dat");
  EXPECT_TRUE(is_public_suffix("uk"));
  EXPECT_FALSE(is_public_suffix("co.uk"));
  expect_suffix_cases({
      {"https://site.example.co.uk/", "a=1; Domain=uk", std::nullopt},
      {"https://site.example.co.uk/", "a=1; Domain=co.uk", "co.uk"},
      {"https://localhost/", "a=1; Domain=localhost", "localhost", true},
  });

  // The platform's reset goes back to the system's list.
  reset_cookie_storage_for_testing();
  EXPECT_TRUE(is_public_suffix("co.uk"));
}

// Checks that a plain http answer can neither set a Secure cookie nor replace, shadow or delete
// one.
TEST_F(CookieTest, PlainHttpCannotSetOrReplaceASecureCookie) {
  const Url secure = url("https://intranet.example.org/app/page");
  const Url plain = url("http://intranet.example.org/app/page");
  // Secure from a plain answer: the whole cookie is ignored.
  EXPECT_FALSE(Cookie::from_set_cookie("a=1; Secure", plain).has_value());
  EXPECT_FALSE(Cookie::from_set_cookie("a=1; Path=/; SECURE; HttpOnly", plain).has_value());
  ASSERT_TRUE(Cookie::from_set_cookie("a=1; Secure", secure).has_value());

  // What a plain answer tries against two Secure cookies and a plain one, and
  // the header https then gets.
  struct Case {
    std::string header;
    std::string sent;
  };
  // The expected header order is deep first for its longer /app path, then token before theme by
  // earlier creation.
  const std::string untouched = "deep=1; token=good; theme=dark";
  const std::vector<Case> cases = {
      {"token=evil; Path=/", untouched},                             // the same cookie
      {"token=evil; Path=/app", untouched},                          // shadows it on a longer path
      {"token=evil; Domain=example.org; Path=/", untouched},         // shadows it from the parent domain
      {"token=; Path=/; Max-Age=0", untouched},                      // deletes it
      {"deep=x; Path=/app/sub", untouched},                          // within the Secure one's path
      {"deep=x; Path=/", "deep=1; token=good; theme=dark; deep=x"},  // outside it: a cookie of its own
      {"theme=light; Path=/", "deep=1; token=good; theme=light"},    // a plain cookie is replaced as before
      {"new=1; Path=/", "deep=1; token=good; theme=dark; new=1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    auto storage = CookieStorage::make_in_memory();
    // Each case starts from a fresh storage holding two Secure cookies and one plain cookie set
    // over https. It then applies the plain answer and reads the https header.
    storage->set_cookies(
        parse_all({"token=good; Path=/; Secure; Max-Age=600", "deep=1; Path=/app; Secure", "theme=dark; Path=/"},
                  secure),
        secure, std::nullopt);
    storage->set_cookies(parse_all({tc.header}, plain), plain, std::nullopt);
    EXPECT_EQ(storage->cookie_header_for(secure), tc.sent);
  }

  // Cookies handed over by value for a plain URL: no Secure one gets in.
  auto storage = CookieStorage::make_in_memory();
  Cookie by_value;
  by_value.name = "token";
  by_value.value = "v";
  by_value.domain = "intranet.example.org";
  by_value.secure = true;
  // A Secure cookie handed over by value for the http URL is not stored. The same cookie given
  // with the https URL is stored.
  storage->set_cookies(std::vector<Cookie>{by_value}, plain, std::nullopt);
  EXPECT_TRUE(storage->cookies().empty());
  storage->set_cookies(std::vector<Cookie>{by_value}, secure, std::nullopt);
  EXPECT_EQ(storage->cookie_header_for(secure), "token=v");
}

// ---- storage: matching ------------------------------------------------------------

struct SentCase {
  std::string request;
  // nullopt means the request must get no Cookie header at all.
  std::optional<std::string> header;  // the Cookie header; nullopt: none
};

// Compares the Cookie header built for each request URL, tracing the URL on failure.
void expect_sent(const CookieStorage& storage, const std::vector<SentCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    EXPECT_EQ(storage.cookie_header_for(url(tc.request)), tc.header);
  }
}

TEST_F(CookieTest, StorageMatchesDomainPathAndSecureByTheRfc) {
  auto storage = CookieStorage::make_in_memory();
  storage->set_cookies(parse_all({"h=1", "d=2; Domain=example.org; Path=/", "s=3; Path=/; Secure",
                                  "p=4; Domain=example.org; Path=/foo", "q=5; Domain=example.org; Path=/foo/"},
                                 url("https://www.example.org/foo/page")),
                       url("https://www.example.org/foo/page"), std::nullopt);
  ASSERT_EQ(storage->cookies().size(), 5u);

  // In the first case q comes first for its longer path "/foo/". h and p share the length of
  // "/foo", and h precedes p because it was created earlier. d and s on "/" come last.
  const std::vector<SentCase> cases = {
      {"https://www.example.org/foo/page", "q=5; h=1; p=4; d=2; s=3"},
      {"http://www.example.org/foo/page", "q=5; h=1; p=4; d=2"},  // secure only over https
      {"https://WWW.Example.org/foo", "h=1; p=4; d=2; s=3"},      // "/foo/" does not match "/foo"
      {"https://www.example.org/foobar", "d=2; s=3"},             // "/foo" does not match "/foobar"
      {"https://example.org/foo/", "q=5; p=4; d=2"},              // host-only cookies stay on www
      {"https://a.b.example.org/foo/x?q=1", "q=5; p=4; d=2"},
      {"https://sub.www.example.org/foo", "p=4; d=2"},
      {"https://notexample.org/foo/x", std::nullopt},
      {"https://www.example.org.evil.com/foo", std::nullopt},
      {"https://org/", std::nullopt},
  };
  expect_sent(*storage, cases);
}

// Checks that a single trailing dot on a host or domain names the same host, both when a cookie is
// stored and when one is sent.
TEST_F(CookieTest, AHostWithItsTrailingDotIsTheSameHost) {
  auto storage = CookieStorage::make_in_memory();
  const Url from = url("https://a.example.co.uk./");
  // The Domain with a trailing dot is stored as example.co.uk, and the host-only cookie is stored
  // for a.example.co.uk without the dot.
  storage->set_cookies(parse_all({"site=2; Domain=example.co.uk.; Path=/", "host=3; Path=/"}, from), from,
                       std::nullopt);
  // Handed over by value for the same URL, a suffix's cookie is refused as a parsed one is.
  Cookie wide;
  wide.name = "wide";
  wide.value = "1";
  wide.domain = ".co.uk.";
  storage->set_cookies(std::vector<Cookie>{wide}, url("https://attacker.co.uk./"), std::nullopt);
  // Stored as given, it still goes to no host under the suffix.
  wide.domain = ".github.io.";
  // set_cookie takes no URL, so no source host is checked.
  storage->set_cookie(wide);

  std::vector<std::string> stored;
  for (const auto& c : storage->cookies()) stored.push_back(c.name + "@" + c.domain);
  // The stored domains show leading and trailing dots removed, including on the cookie stored by
  // value.
  EXPECT_EQ(stored, (std::vector<std::string>{"site@example.co.uk", "host@a.example.co.uk", "wide@github.io"}));

  const std::vector<SentCase> cases = {
      {"https://a.example.co.uk./", "site=2; host=3"},
      {"https://a.example.co.uk/", "site=2; host=3"},
      {"https://A.Example.CO.UK./x", "site=2; host=3"},
      {"https://b.example.co.uk./", "site=2"},
      {"https://example.co.uk/", "site=2"},
      {"https://victim.co.uk./", std::nullopt},
      {"https://victim.co.uk/", std::nullopt},
      {"https://you.github.io./", std::nullopt},
      {"https://you.github.io/", std::nullopt},
      {"https://a.example.co.uk../", std::nullopt},
  };
  expect_sent(*storage, cases);
}

// Checks path and domain matching, the suffix check and host-name normalisation directly.
TEST_F(CookieTest, MatchingHelpers) {
  EXPECT_TRUE(path_matches("/foo", "/foo"));
  // A cookie path matches when it is equal to the request path or is a prefix ending at a "/"
  // boundary. That is why "/foobar" fails against "/foo".
  EXPECT_TRUE(path_matches("/foo/bar", "/foo"));
  EXPECT_TRUE(path_matches("/foo/bar", "/foo/"));
  EXPECT_FALSE(path_matches("/foobar", "/foo"));
  EXPECT_FALSE(path_matches("/fo", "/foo"));
  EXPECT_TRUE(path_matches("/anything", "/"));
  EXPECT_TRUE(domain_matches("a.example.org", "example.org"));
  EXPECT_FALSE(domain_matches("aexample.org", "example.org"));
  EXPECT_FALSE(domain_matches("example.org", "a.example.org"));
  EXPECT_FALSE(domain_matches("1.2.3.4", "2.3.4"));
  EXPECT_TRUE(domain_matches("1.2.3.4", "1.2.3.4"));
  EXPECT_TRUE(domain_matches("a.example.org.", "example.org"));
  EXPECT_TRUE(domain_matches("a.example.org", "example.org."));
  EXPECT_TRUE(domain_matches("example.org.", "example.org"));
  EXPECT_FALSE(domain_matches("1.2.3.4.", "2.3.4."));
  EXPECT_TRUE(is_public_suffix("co.uk."));
  EXPECT_TRUE(is_public_suffix("github.io."));
  EXPECT_FALSE(is_public_suffix("example.co.uk."));
  // The host name is lower-cased and loses one trailing dot. An IPv6 literal comes back unchanged.
  // An empty name, a leading dot or any empty label gives nullopt.
  EXPECT_EQ(cookie_host_name("Example.ORG."), "example.org");
  EXPECT_EQ(cookie_host_name("::1"), "::1");
  for (const char* no_host : {"", ".", "..", "a..", ".a", "a..b"})
    EXPECT_EQ(cookie_host_name(no_host), std::nullopt) << no_host;
}

// Checks that cookies are sent longest path first and, for equal paths, earliest created first.
TEST_F(CookieTest, RetrievalOrderIsLongerPathThenEarlierCreation) {
  auto storage = CookieStorage::make_in_memory();
  const Url from = url("https://intranet.example.org/a/b/c");
  // Each call parses and stores one line from the same URL, with no main document.
  auto set = [&](std::string_view line) { storage->set_cookies(parse_all({line}, from), from, std::nullopt); };
  set("late=1; Path=/");
  clock_->advance(std::chrono::seconds(1));
  set("later=2; Path=/");
  clock_->advance(std::chrono::seconds(1));
  set("deep=3; Path=/a/b");
  set("mid=4; Path=/a");
  clock_->advance(std::chrono::seconds(1));
  set("late=5; Path=/");  // replaces: keeps its place before "later"
  // deep (/a/b) comes before mid (/a). late=5 replaced late=1 and keeps its creation time from the
  // start, so it still comes before later, which was created one second after it.
  EXPECT_EQ(storage->cookie_header_for(from), "deep=3; mid=4; late=5; later=2");
}

// Checks that a cookie is replaced only when name, domain and path all match, and that the
// replacement keeps the original creation time.
TEST_F(CookieTest, ReplacementByNameDomainPathKeepsCreationTime) {
  auto storage = CookieStorage::make_in_memory();
  const Url from = url("https://intranet.example.org/");
  storage->set_cookies(parse_all({"a=1"}, from), from, std::nullopt);
  clock_->advance(std::chrono::seconds(30));
  // Thirty seconds later, a=2 has the same name, domain and path and so replaces a=1, gaining an
  // expiry. a=3 has a different path and a=4 a different domain, so both are new cookies.
  storage->set_cookies(parse_all({"a=2; Max-Age=600", "a=3; Path=/x", "a=4; Domain=example.org"}, from), from, std::nullopt);

  auto all = storage->cookies();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].value, "2");
  // The replaced cookie keeps kNow as its creation time even though its value was set 30 seconds
  // later.
  EXPECT_DOUBLE_EQ(all[0].creation.since_1970, kNow);
  EXPECT_FALSE(all[0].session_only());
  EXPECT_DOUBLE_EQ(all[1].creation.since_1970, kNow + 30);
  EXPECT_EQ(all[1].path, "/x");
  EXPECT_EQ(all[2].domain, "example.org");
}

// Checks that an expired cookie is neither sent nor kept.
TEST_F(CookieTest, ExpiredCookiesAreNeitherReturnedNorKept) {
  auto storage = CookieStorage::make_in_memory();
  const Url from = url("https://intranet.example.org/");
  storage->set_cookies(parse_all({"short=1; Max-Age=60", "long=2; Expires=Sun, 13 Sep 2020 12:28:40 GMT", "session=3",
                                  "gone=4; Expires=Thu, 01 Jan 2015 00:00:00 GMT"},
                                 from),
                       from, std::nullopt);
  // gone's Expires is already past when it is set, so it is never stored. The other three are sent
  // longest path first, then by creation.
  EXPECT_EQ(storage->cookie_header_for(from), "short=1; long=2; session=3");

  // At 60 seconds short's Max-Age has run out. At 120 seconds long has expired too, and cookies()
  // no longer lists the expired ones.
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(storage->cookie_header_for(from), "long=2; session=3");
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(storage->cookie_header_for(from), "session=3");
  EXPECT_EQ(names(storage->cookies()), std::vector<std::string>{"session"});

  // An expired cookie offered again deletes the stored one.
  storage->set_cookies(parse_all({"session=x; Max-Age=0"}, from), from, std::nullopt);
  EXPECT_TRUE(storage->cookies().empty());
  EXPECT_EQ(storage->cookie_header_for(from), std::nullopt);
}

// ---- storage: what is accepted --------------------------------------------------

TEST_F(CookieTest, SetCookiesDropsCookiesOfForeignDomains) {
  // Every cookie of the web view's store is offered for the registration address.
  auto storage = CookieStorage::make_in_memory();
  // The offered cookies come from property dictionaries, so none of them carries a source URL of
  // its own.
  std::vector<Cookie> offered;
  for (const Dict& p : {Dict{{"Name", "PHPSESSID"}, {"Value", "s1"}, {"Domain", "intranet.example.org"}},
                        Dict{{"Name", "shared"}, {"Value", "s2"}, {"Domain", ".example.org"}},
                        Dict{{"Name", "tracker"}, {"Value", "t"}, {"Domain", ".ads.example.com"}},
                        Dict{{"Name", "push"}, {"Value", "p"}, {"Domain", "push.example.net"}},
                        Dict{{"Name", "child"}, {"Value", "c"}, {"Domain", "www.intranet.example.org"}},
                        Dict{{"Name", "cousin"}, {"Value", "c"}, {"Domain", ".www.intranet.example.org"}}}) {
    auto c = Cookie::from_properties(p);
    ASSERT_TRUE(c.has_value());
    offered.push_back(*c);
  }
  // Only cookies the registration host may set are kept: the host-only cookie for this exact host
  // and the .example.org domain cookie. Cookies for other hosts, and for domains below this host,
  // are dropped.
  const Url registration = url("https://intranet.example.org/api/reraviror/register");
  storage->set_cookies(offered, registration, std::nullopt);

  EXPECT_EQ(names(storage->cookies()), (std::vector<std::string>{"PHPSESSID", "shared"}));
  EXPECT_EQ(storage->cookie_header_for(registration), "PHPSESSID=s1; shared=s2");
  EXPECT_EQ(storage->cookie_header_for(url("https://push.example.net/")), std::nullopt);
}

// Checks the accept policy against the document each request belongs to.
TEST_F(CookieTest, AcceptPolicyDecidesWithTheMainDocument) {
  struct Case {
    CookieAcceptPolicy policy;
    std::string line, from;
    std::optional<std::string> main_document;
    bool stored;
  };
  using P = CookieAcceptPolicy;
  const std::string dom = "a=1; Domain=example.org", from = "https://static.example.org/x";
  // always and never ignore the main document. only_from_main_document_domain stores nothing when
  // the main document is unrelated. With no main document it does no check at all.
  const std::vector<Case> cases = {
      {P::always, dom, from, std::nullopt, true},
      {P::always, dom, from, "https://www.other.com/", true},
      {P::never, dom, from, std::nullopt, false},
      {P::never, dom, from, "https://intranet.example.org/", false},
      {P::only_from_main_document_domain, dom, from, std::nullopt, true},  // no main document: no check
      {P::only_from_main_document_domain, dom, from, "https://intranet.example.org/", true},
      {P::only_from_main_document_domain, dom, from, "https://example.org/", true},
      {P::only_from_main_document_domain, dom, from, "https://www.other.com/", false},
      {P::only_from_main_document_domain, "a=1", "https://api.example.org/", "https://example.org/", true},
      {P::only_from_main_document_domain, "a=1", "https://api.example.org/", "https://www.example.org/", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line + " from " + tc.from + " main " + tc.main_document.value_or("-"));
    auto storage = CookieStorage::make_in_memory();
    storage->set_accept_policy(tc.policy);
    std::optional<Url> main;
    if (tc.main_document) main = url(*tc.main_document);
    // The main document URL, when present, is the third argument of set_cookies.
    storage->set_cookies(parse_all({tc.line}, url(tc.from)), url(tc.from), main);
    EXPECT_EQ(storage->cookies().size(), tc.stored ? 1u : 0u);
  }
}

// Checks that cookies handed over by value are normalised, that invalid ones are ignored and that
// stored ones can be deleted.
TEST_F(CookieTest, CookiesByValueAreNormalisedAndDeletable) {
  auto storage = CookieStorage::make_in_memory();
  Cookie c;
  c.name = "n";
  c.value = "v";
  c.domain = ".Example.ORG";
  c.path = "";
  // The domain ".Example.ORG" becomes the domain cookie example.org and the empty path becomes
  // "/". Because the cookie is not Secure, a plain http subdomain receives it.
  storage->set_cookie(c);
  auto all = storage->cookies();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].domain, "example.org");
  EXPECT_FALSE(all[0].host_only);
  EXPECT_EQ(all[0].path, "/");
  EXPECT_EQ(storage->cookie_header_for(url("http://a.example.org/")), "n=v");

  // Each invalid copy (empty name, CR/LF in the value, empty domain) is ignored, so exactly one
  // cookie remains.
  Cookie bad = c;
  bad.name = "";
  storage->set_cookie(bad);
  bad = c;
  bad.value = "x\r\nInjected: 1";
  storage->set_cookie(bad);
  bad = c;
  bad.domain = "";
  storage->set_cookie(bad);
  EXPECT_EQ(storage->cookies().size(), 1u);

  // Deleting with the same cookie value removes the stored cookie.
  storage->delete_cookie(c);
  EXPECT_TRUE(storage->cookies().empty());
}

// Four threads each write their own cookie 200 times and read headers in between.
TEST_F(CookieTest, ConcurrentWritersAndReadersSeeWholeCookies) {
  auto storage = CookieStorage::make_in_memory();
  const Url from = url("https://intranet.example.org/");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread reuses one name, domain and path, so every write replaces that thread's previous
    // value.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string line = "c" + std::to_string(t) + "=" + std::to_string(i);
        storage->set_cookies(parse_all({line}, from), from, std::nullopt);
        auto header = storage->cookie_header_for(from);
        // The header is never empty because this thread's cookie was stored before the read.
        EXPECT_TRUE(header.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = storage->cookies();
  ASSERT_EQ(all.size(), 4u);
  // Every thread's last value, 199, is what remains: four cookies, one per thread.
  for (const auto& c : all) EXPECT_EQ(c.value, "199") << c.name;
}

// ---- persistence --------------------------------------------------------------------

TEST_F(CookieTest, SharedStoragePersistsOnlyLastingCookies) {
  // boot creates the app's container, where the shared storage keeps its file.
  boot();
  const Url from = url("https://intranet.example.org/");
  auto storage = CookieStorage::shared();
  // shared() hands back the same instance on each call until the storage is reset.
  EXPECT_EQ(storage, CookieStorage::shared());
  storage->set_cookies(parse_all({"session=1", "lasting=2; Max-Age=3600; Domain=example.org; Secure; HttpOnly",
                                  "brief=3; Max-Age=60"},
                                 from),
                       from, std::nullopt);

  auto file = foundation::plist::read_file(cookie_file());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->array());
  std::vector<std::string> written;
  for (const auto& item : *file->array()) written.push_back(*item["Name"].string());
  // The file holds only cookies with an expiry, in the order they were set. The session cookie
  // never reaches it.
  EXPECT_EQ(written, (std::vector<std::string>{"lasting", "brief"}));

  // A new process: the file is read again, the expired cookie dropped.
  platform::net::reset_cookie_storage_for_testing();
  clock_->advance(std::chrono::seconds(120));
  auto reloaded = CookieStorage::shared();
  EXPECT_NE(reloaded, storage);
  auto all = reloaded->cookies();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "lasting");
  EXPECT_EQ(all[0].domain, "example.org");
  EXPECT_FALSE(all[0].host_only);
  EXPECT_TRUE(all[0].secure);
  EXPECT_TRUE(all[0].http_only);
  EXPECT_DOUBLE_EQ(all[0].expires->since_1970, kNow + 3600);
  // Creation time, flags and domain kind all survive the reload from the file.
  EXPECT_DOUBLE_EQ(all[0].creation.since_1970, kNow);

  // Deleting a lasting cookie rewrites the file.
  reloaded->delete_cookie(all[0]);
  // After deleting its only lasting cookie, the file is rewritten as an empty array rather than
  // removed.
  file = foundation::plist::read_file(cookie_file());
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->array() && file->array()->empty());
}

// When only session cookies are stored, the file is never created, and a reset then starts from an
// empty storage.
TEST_F(CookieTest, SessionCookiesNeverReachTheFile) {
  boot();
  const Url from = url("https://intranet.example.org/");
  CookieStorage::shared()->set_cookies(parse_all({"only=1", "PHPSESSID=abc; Path=/; HttpOnly"}, from), from, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(cookie_file()));
  platform::net::reset_cookie_storage_for_testing();
  EXPECT_TRUE(CookieStorage::shared()->cookies().empty());
}

// Checks that a damaged, wrong-shaped or empty cookie file loads as an empty storage that still
// works.
TEST_F(CookieTest, UnreadableCookieFileReadsAsEmpty) {
  boot();
  struct Case {
    std::string what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"garbage", std::string("\x00\x01not a plist\xff", 14)},
      {"truncated binary", "bplist00\xd1\x01\x02"},
      {"a dict, not a list", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Name</key><string>a</string></dict></plist>"},
      {"empty", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Resetting before each case makes shared() read the file written just below instead of
    // reusing an instance.
    platform::net::reset_cookie_storage_for_testing();
    std::filesystem::create_directories(cookie_file().parent_path());
    std::ofstream(cookie_file(), std::ios::binary | std::ios::trunc) << tc.bytes;
    auto storage = CookieStorage::shared();
    EXPECT_TRUE(storage->cookies().empty());
    // The storage still works and writes a readable file again.
    const Url from = url("https://intranet.example.org/");
    storage->set_cookies(parse_all({"a=1; Max-Age=60"}, from), from, std::nullopt);
    // Storing a lasting cookie writes a file that parses again, replacing the damaged one.
    EXPECT_TRUE(foundation::plist::read_file(cookie_file()).has_value());
  }
}

TEST_F(CookieTest, ASuffixCookieLeftInTheFileIsSentNowhere) {
  // As a version that judged "co.uk." as another name than "co.uk" wrote them.
  boot();
  // Expiry numbers in the file are counted from Date::reference_offset rather than from 1970, so
  // the same instant as kNow + 3600 is written this way. The same form is used by the
  // malformed-entries test.
  const double expires = kNow - Date::reference_offset + 3600;
  foundation::Array list;
  list.emplace_back(Dict{{"Name", "wide"}, {"Value", "1"}, {"Domain", ".co.uk."}, {"Path", "/"}, {"Expires", expires}});
  list.emplace_back(
      Dict{{"Name", "site"}, {"Value", "2"}, {"Domain", ".example.co.uk."}, {"Path", "/"}, {"Expires", expires}});
  std::filesystem::create_directories(cookie_file().parent_path());
  ASSERT_TRUE(foundation::plist::write_file_atomically(Value(list), cookie_file()).has_value());
  // On load, the ".co.uk." domain comes out as the public suffix co.uk, so it is sent to no host,
  // with or without a trailing dot. The example.co.uk cookie still goes to its subdomain.
  auto storage = CookieStorage::shared();
  for (const char* victim : {"https://victim.co.uk./", "https://victim.co.uk/"}) {
    EXPECT_EQ(storage->cookie_header_for(url(victim)), std::nullopt) << victim;
  }
  EXPECT_EQ(storage->cookie_header_for(url("https://a.example.co.uk/")), "site=2");
}

// Checks that only well-formed, unexpired entries with an expiry are loaded from the file.
TEST_F(CookieTest, MalformedEntriesInTheFileAreSkipped) {
  boot();
  foundation::Array list;
  // Each entry is skipped for a different reason: it is not a dictionary, it has no Expires, it
  // has no Name, or its expiry is 60 seconds in the past. Only "good" is loaded.
  list.emplace_back("not a dict");
  list.emplace_back(Dict{{"Name", "noexpiry"}, {"Value", "v"}, {"Domain", "intranet.example.org"}});
  list.emplace_back(Dict{{"Value", "v"}, {"Domain", "intranet.example.org"}, {"Expires", kNow - Date::reference_offset + 60}});
  list.emplace_back(Dict{{"Name", "good"}, {"Value", "v"}, {"Domain", "intranet.example.org"},
                         {"Expires", kNow - Date::reference_offset + 60}});
  list.emplace_back(Dict{{"Name", "old"}, {"Value", "v"}, {"Domain", "intranet.example.org"},
                         {"Expires", kNow - Date::reference_offset - 60}});
  std::filesystem::create_directories(cookie_file().parent_path());
  ASSERT_TRUE(foundation::plist::write_file_atomically(Value(list), cookie_file()).has_value());
  EXPECT_EQ(names(CookieStorage::shared()->cookies()), std::vector<std::string>{"good"});
}

}  // namespace
}  // namespace platform::net::test
