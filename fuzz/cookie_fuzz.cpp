// Set-Cookie parsing on arbitrary bytes, then storing the cookie and building
// the Cookie header; the same header over plain http never gives a Secure
// cookie, a plain answer never replaces a stored Secure one, and the host
// named with its trailing dot gets the same cookie. Input: the header value
// as received.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "platform/foundation/url.h"
#include "platform/net/cookie.h"

namespace {

using platform::foundation::Url;
using platform::net::Cookie;
using platform::net::CookieStorage;

using fuzz::check;
using fuzz::has_control;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Url from = *Url::parse("https://intranet.example.org/dir/page");
  static const Url plain = *Url::parse("http://intranet.example.org/dir/page");
  static const Url dotted = *Url::parse("https://intranet.example.org./dir/page");
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto cookie = Cookie::from_set_cookie(input, from);
  (void)platform::net::parse_cookie_date(input);
  auto over_http = Cookie::from_set_cookie(input, plain);
  if (over_http) check(!over_http->secure && cookie.has_value());
  // The host named with its trailing dot is the same host: the same cookie.
  auto from_dotted = Cookie::from_set_cookie(input, dotted);
  check(from_dotted.has_value() == cookie.has_value());
  if (from_dotted) check(from_dotted->domain == cookie->domain && from_dotted->host_only == cookie->host_only);
  if (!cookie) return 0;

  // What the parser accepts is a cookie of this host that a header can carry.
  check(!cookie->name.empty());
  check(!has_control(cookie->name) && !has_control(cookie->value));
  check(cookie->name.find_first_of(";=") == std::string::npos && cookie->value.find(';') == std::string::npos);
  check(!cookie->path.empty() && cookie->path.front() == '/');
  check(cookie->host_only ? cookie->domain == "intranet.example.org"
                          : platform::net::domain_matches("intranet.example.org", cookie->domain) &&
                                !platform::net::is_public_suffix(cookie->domain));
  (void)cookie->description();
  auto again = Cookie::from_properties(cookie->properties());
  check(again.has_value());

  auto storage = CookieStorage::make_in_memory();
  storage->set_cookies({&*cookie, 1}, from, std::nullopt);
  auto header = storage->cookie_header_for(from);
  if (header) check(!has_control(*header));
  if (cookie->secure && storage->cookies().size() == 1) {
    Cookie attempt = *cookie;
    attempt.secure = false;
    attempt.value += "x";
    storage->set_cookies({&attempt, 1}, plain, std::nullopt);
    const auto kept = storage->cookies();
    check(kept.size() == 1 && kept[0].secure && kept[0].value == cookie->value);
  }
  (void)storage->cookies_for(*Url::parse("http://www.intranet.example.org/dir/sub/x"));
  storage->delete_cookie(*cookie);
  check(storage->cookies().empty());
  return 0;
}
