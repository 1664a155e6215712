#pragma once
// The rules a cookie is judged by (RFC 6265 section 5.1): the cookie-date
// algorithm, domain and path matching, and the public suffix list under
// which no Domain attribute may name a whole registry ("com", "co.uk").
// Included by cookie.h; the parser and the storage apply them.
//
// A name and the same name with a trailing dot ("example.org.") are one
// host: every rule here judges the name without that dot.
//
// Threads: any thread. The public suffix list is read once, on first use,
// under a lock of its own, and is never freed while the process runs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace platform::net {

// RFC 6265 section 5.1.1 cookie-date; nullopt when the text is not a date.
std::optional<foundation::Date> parse_cookie_date(std::string_view text);
// A host name or Domain attribute (without its leading dot) as cookies keep
// it: lower-case, one trailing dot dropped. nullopt when what is left is
// empty or has an empty label ("a..b", "a.b.."): such a name has no cookies.
std::optional<std::string> cookie_host_name(std::string_view name);
// Section 5.1.3: `host` equals `domain` or ends in "." + domain and is not an
// IP address; each name judged without its trailing dot.
bool domain_matches(std::string_view host, std::string_view domain);
// Whether `domain` (lower-case, no leading dot; a trailing dot is ignored) is
// a public suffix, under which unrelated sites register names ("com",
// "co.uk", "kawasaki.jp"): by the public suffix list read through libpsl (the
// system's list file, else the library's own copy). Without any list, every
// single label is one.
bool is_public_suffix(std::string_view domain);
// Section 5.1.4.
bool path_matches(std::string_view request_path, std::string_view cookie_path);
std::string default_cookie_path(const foundation::Url& url);

// Test support: the public suffix list read from `file` from now on (a file
// that cannot be read leaves no list, so the single-label rule applies);
// nullopt goes back to the system's list. reset_cookie_storage_for_testing
// calls it with nullopt.
void use_public_suffix_list_for_testing(std::optional<std::filesystem::path> file);

}  // namespace platform::net
