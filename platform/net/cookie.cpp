// Cookies: Set-Cookie parsing, properties, and the storage (under a lock)
// with its property-list file for lasting cookies.
#include "platform/net/cookie.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/plist.h"
#include "platform/net/http.h"
#include "platform/os/file_manager.h"
#include "platform/os/system.h"

namespace platform::net {

using foundation::Date;
using foundation::Dict;
using foundation::Url;
using foundation::Value;

namespace {

// 1601-01-01 (the earliest cookie-date) and 9999-12-31T23:59:59Z.
constexpr double kEarliest = -11644473600.0;
// Dates computed from a header or property are clamped into kEarliest..kLatest, so a huge Max-Age
// or a far-off Expires still gives a finite time. kEarliest also serves as "already expired".
constexpr double kLatest = 253402300799.0;

// Strips only spaces and tabs from both ends; other whitespace stays part of the name or value.
std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Control characters other than tab never reach a header.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // DEL (0x7f) counts as a control character, while a tab does not.
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// The host as cookies know it: "Example.org." is "example.org".
std::optional<std::string> canonical_host(const Url& url) {
  auto host = url.host();
  if (!host) return std::nullopt;
  // "a..b" and an empty host give nullopt here, which every caller treats as "no cookie".
  return cookie_host_name(*host);
}

// Secure cookies are set by, and sent to, https only.
bool is_secure_url(const Url& url) { return iequals(url.scheme().value_or(""), "https"); }

std::string format_gmt(Date d) {
  // A NaN or infinite date prints as "-". A finite one is clamped, floored to whole seconds and
  // broken down in UTC, so 0.9 prints as "1970-01-01 00:00:00 +0000".
  if (!std::isfinite(d.since_1970)) return "-";
  auto t = static_cast<std::time_t>(std::floor(std::clamp(d.since_1970, kEarliest, kLatest)));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool valid_name(std::string_view name) {
  // ';' or '=' inside a name would split it when the pair is written back as "name=value; ...".
  return !name.empty() && !has_control(name) && name.find_first_of(";=") == std::string_view::npos;
}

// A value may be empty or contain '=', but not ';', which separates pairs in the Cookie header.
bool valid_value(std::string_view value) { return !has_control(value) && value.find(';') == std::string_view::npos; }

// Normalised form of a cookie handed in by value; nullopt when it cannot be stored.
std::optional<Cookie> normalised(Cookie c) {
  if (!valid_name(c.name) || !valid_value(c.value)) return std::nullopt;
  if (!c.domain.empty() && c.domain.front() == '.') {
    c.domain.erase(0, 1);
    c.host_only = false;
  }
  if (has_control(c.domain)) return std::nullopt;
  auto domain = cookie_host_name(c.domain);
  if (!domain) return std::nullopt;
  c.domain = std::move(*domain);
  if (c.path.empty() || c.path.front() != '/') c.path = "/";
  if (has_control(c.path) || c.path.find(';') != std::string::npos) return std::nullopt;
  if (c.expires && std::isnan(c.expires->since_1970)) return std::nullopt;
  return c;
}

// Name, domain and path are a stored cookie's identity. A cookie differing only in value, flags or
// expiry replaces or deletes the stored one.
bool same_key(const Cookie& a, const Cookie& b) { return a.name == b.name && a.domain == b.domain && a.path == b.path; }

bool host_allows(const Cookie& c, const std::string& host) {
  return c.host_only ? host == c.domain : domain_matches(host, c.domain);
}

// A domain cookie of a public suffix is for no host but the suffix itself,
// whatever put it in the storage (a file written while "co.uk." passed for
// another name than "co.uk").
bool suffix_bars(const Cookie& c, const std::string& host) {
  // Example: a domain cookie for "co.uk" is barred for "shop.co.uk" but not for "co.uk" itself.
  // Host-only cookies are never barred.
  return !c.host_only && c.domain != host && is_public_suffix(c.domain);
}

std::optional<bool> bool_of(const Value& v) {
  // Strings count as true only for "true" or "yes" in any case, or exactly "1". Other kinds,
  // including a missing key, give nullopt, which callers turn into false.
  if (v.is_bool() || v.is_integer()) return v.as_bool();
  if (const auto* s = v.string()) return iequals(*s, "true") || iequals(*s, "yes") || *s == "1";
  return std::nullopt;
}

std::optional<double> number_of(const Value& v) {
  // A numeric string is not read here, which is why from_properties parses Max-Age's string form
  // separately.
  if (v.is_integer() || v.is_real()) return v.as_double();
  return std::nullopt;
}

}  // namespace

// ---- Cookie ----

std::optional<Cookie> Cookie::from_set_cookie(std::string_view header_value, const Url& response_url) {
  // One control character anywhere refuses the whole line, even inside an attribute that would be
  // ignored.
  if (has_control(header_value)) return std::nullopt;
  auto host = canonical_host(response_url);
  if (!host) return std::nullopt;

  auto semi = header_value.find(';');
  std::string_view pair = header_value.substr(0, semi);
  // Everything before the first ';' is the name=value pair; "a=b" alone leaves no attributes.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : header_value.substr(semi + 1);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim_wsp(pair.substr(0, eq));
  std::string_view value = trim_wsp(pair.substr(eq + 1));
  // " id = 42 " gives name "id" and value "42". "=42" fails on the empty name, while "id=" gives
  // an empty value.
  if (name.empty()) return std::nullopt;

  Cookie c;
  c.name = std::string(name);
  c.value = std::string(value);
  std::optional<Date> expires_attr;
  std::optional<Date> max_age_attr;
  std::optional<std::string> domain_attr;
  std::optional<std::string> path_attr;
  const Date now = Date::now();

  // Attributes are read left to right, and a later one of a kind overwrites an earlier one.
  // Unknown attributes and unknown SameSite values are skipped.
  while (!rest.empty()) {
    auto next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    auto aeq = av.find('=');
    std::string_view aname = trim_wsp(av.substr(0, aeq));
    std::string_view avalue = aeq == std::string_view::npos ? std::string_view{} : trim_wsp(av.substr(aeq + 1));
    if (iequals(aname, "expires")) {
      // An Expires that does not parse is ignored, leaving any earlier one in place.
      if (auto d = parse_cookie_date(avalue)) expires_attr = Date{std::clamp(d->since_1970, kEarliest, kLatest)};
    } else if (iequals(aname, "max-age")) {
      // Max-Age must be an optional '-' followed only by digits; "10s" or "+10" count as absent.
      if (avalue.empty() || !(is_digit(avalue[0]) || avalue[0] == '-')) continue;
      std::string_view digits = avalue[0] == '-' ? avalue.substr(1) : avalue;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
      double delta = 0;
      for (char d : digits) {
        delta = delta * 10 + (d - '0');
        // Stopping once past the whole date range keeps a value of hundreds of digits finite; it
        // is clamped below anyway.
        if (delta > kLatest - kEarliest) break;  // beyond any representable date either way
      }
      if (avalue[0] == '-') delta = -delta;
      // Zero or less gives kEarliest, so the cookie expires at once. Max-Age=3600 at now =
      // 1,000,000 gives 1,003,600, capped at kLatest.
      max_age_attr = delta <= 0 ? Date{kEarliest} : Date{std::min(now.since_1970 + delta, kLatest)};
    } else if (iequals(aname, "domain")) {
      if (avalue.empty()) continue;
      // One leading dot is dropped, so ".example.org" and "example.org" are alike. "Domain=."
      // becomes empty, which is later treated as no Domain.
      domain_attr = std::string(avalue.front() == '.' ? avalue.substr(1) : avalue);
    } else if (iequals(aname, "path")) {
      // A Path without a leading '/' clears any earlier Path, so the default path is used.
      path_attr = avalue.empty() || avalue.front() != '/' ? std::optional<std::string>{} : std::string(avalue);
    } else if (iequals(aname, "secure")) {
      c.secure = true;
    } else if (iequals(aname, "httponly")) {
      c.http_only = true;
    } else if (iequals(aname, "samesite")) {
      if (iequals(avalue, "strict")) {
        c.same_site = "Strict";
      } else if (iequals(avalue, "lax")) {
        c.same_site = "Lax";
      } else if (iequals(avalue, "none")) {
        c.same_site = "None";
      }
    }
  }

  // Secure from a plain answer: the cookie is ignored entirely.
  if (c.secure && !is_secure_url(response_url)) return std::nullopt;
  // Max-Age wins over Expires whichever came first. With neither, the cookie is session-only.
  c.expires = max_age_attr ? max_age_attr : expires_attr;
  std::optional<std::string> domain;
  if (domain_attr && !domain_attr->empty()) {
    // Judged as the host is, without a trailing dot ("co.uk." is "co.uk");
    // a name with an empty label covers no host.
    domain = cookie_host_name(*domain_attr);
    if (!domain) return std::nullopt;
  }
  if (domain && is_public_suffix(*domain)) {
    // "co.uk" would cover every site under it; the host itself (a site at a
    // suffix) keeps the cookie to itself.
    if (*domain != *host) return std::nullopt;
    // Here the Domain equals the host, so dropping it gives a host-only cookie for that host.
    domain.reset();
  }
  if (domain) {
    // A Domain the host does not domain-match is refused.
    if (!domain_matches(*host, *domain)) return std::nullopt;
    c.domain = std::move(*domain);
    c.host_only = false;
  } else {
    c.domain = *host;
    c.host_only = true;
  }
  // The default comes from the response URL's directory: "/docs/page" gives "/docs".
  c.path = path_attr ? *path_attr : default_cookie_path(response_url);
  c.creation = now;
  return c;
}

std::optional<Cookie> Cookie::from_properties(const Dict& p) {
  const auto* name = p.get("Name").string();
  const auto* value = p.get("Value").string();
  if (!name || !value) return std::nullopt;
  Cookie c;
  c.name = *name;
  c.value = *value;
  // A non-empty Domain wins; otherwise OriginURL's host is taken as is, to be lower-cased and
  // checked by normalised. With neither, the cookie is refused.
  if (const auto* domain = p.get("Domain").string(); domain && !domain->empty()) {
    c.domain = *domain;
  } else if (const auto* origin = p.get("OriginURL").string()) {
    auto url = Url::parse(*origin);
    if (!url || !url->host()) return std::nullopt;
    c.domain = *url->host();
  } else {
    return std::nullopt;
  }
  if (const auto* path = p.get("Path").string()) c.path = *path;

  const Value& expires = p.get("Expires");
  // Expires is a date value or a number of seconds since the reference date; Max-Age below
  // overrides it.
  if (const auto* d = expires.date()) c.expires = *d;
  else if (auto n = number_of(expires)) c.expires = Date::from_reference_date(*n);
  const Value& max_age = p.get("Max-Age");
  std::optional<double> age = number_of(max_age);
  if (const auto* s = max_age.string()) {
    std::string_view digits = *s;
    // A digit-only string of at most 14 characters is also taken as Max-Age, overriding a numeric
    // one; a double holds such a number exactly.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit) && digits.size() < 15) age = std::stod(*s);
  }
  // Same rule as Set-Cookie's Max-Age: zero or less expires at once.
  if (age && std::isfinite(*age)) c.expires = *age <= 0 ? Date{kEarliest} : Date{std::min(Date::now().since_1970 + *age, kLatest)};
  // Discard true makes the cookie session-only even when Expires or Max-Age was given.
  if (bool_of(p.get("Discard")).value_or(false)) c.expires.reset();
  // An infinite expiry from a huge number refuses the cookie.
  if (c.expires && !std::isfinite(c.expires->since_1970)) return std::nullopt;

  c.secure = bool_of(p.get("Secure")).value_or(false);
  c.http_only = bool_of(p.get("HttpOnly")).value_or(false);
  if (const auto* s = p.get("SameSite").string()) c.same_site = *s;
  // Created is kept only when numeric and finite; otherwise the Cookie's default creation time
  // stays.
  if (auto created = number_of(p.get("Created")); created && std::isfinite(*created)) {
    c.creation = Date::from_reference_date(*created);
  }
  // normalised does the lower-casing and leading-dot handling, so a Domain of ".Example.org"
  // becomes a domain cookie for "example.org".
  auto n = normalised(std::move(c));
  if (!n) return std::nullopt;
  return n;
}

Dict Cookie::properties() const {
  Dict d;
  d.set("Name", name);
  d.set("Value", value);
  // The leading dot lets from_properties, through normalised, restore host_only false. Expires and
  // Created are written as seconds since the reference date, the number form from_properties reads
  // back.
  d.set("Domain", host_only ? domain : "." + domain);
  d.set("Path", path);
  if (expires) d.set("Expires", expires->since_reference_date());
  d.set("Secure", secure);
  d.set("HttpOnly", http_only);
  if (!same_site.empty()) d.set("SameSite", same_site);
  d.set("Created", creation.since_reference_date());
  return d;
}

std::string Cookie::description() const {
  // Domain cookies show with a leading dot, dates in UTC via format_gmt, and a missing expiry as
  // "(null)".
  std::string out = "<Cookie name:\"" + name + "\" value:\"" + value + "\" domain:" + (host_only ? "" : ".") + domain +
                    " path:" + path + " expires:" + (expires ? format_gmt(*expires) : "(null)") +
                    " created:" + format_gmt(creation) + " sessionOnly:" + (session_only() ? "TRUE" : "FALSE") +
                    " secure:" + (secure ? "TRUE" : "FALSE") + " httpOnly:" + (http_only ? "TRUE" : "FALSE") +
                    " sameSite:" + (same_site.empty() ? "none" : same_site) + ">";
  return out;
}

// ---- CookieStorage ----

struct CookieStorage::State {
  struct Entry {
    Cookie cookie;
    // Insertion counter from next_seq; it survives replacement of the cookie and breaks ties in
    // cookies_for's sort.
    std::uint64_t seq;
  };
  mutable platform::Mutex m;
  std::vector<Entry> entries GUARDED_BY(m);
  std::uint64_t next_seq GUARDED_BY(m) = 0;
  std::filesystem::path file GUARDED_BY(m);  // empty: kept in memory only

  // Drops expired cookies; true when a persistent one went.
  bool purge_locked(Date now) REQUIRES(m) {
    // True only when a removed cookie was persistent, since removing session cookies needs no file
    // rewrite.
    bool persistent = false;
    std::erase_if(entries, [&](const Entry& e) {
      bool gone = e.cookie.expired_at(now);
      persistent = persistent || (gone && !e.cookie.session_only());
      return gone;
    });
    return persistent;
  }

  // Whether storing `c` would replace or shadow a Secure cookie: one of the
  // same name whose domain covers c's or is covered by it, and whose path
  // c's path lies within.
  bool shadows_secure_locked(const Cookie& c) const REQUIRES(m) {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      const Cookie& s = e.cookie;
      return s.secure && s.name == c.name &&
             (domain_matches(s.domain, c.domain) || domain_matches(c.domain, s.domain)) && path_matches(c.path, s.path);
    });
  }

  // Inserts or replaces; true when the persistent set changed.
  bool store_locked(Cookie c, Date now) REQUIRES(m) {
    // An expired newcomer only erases its match. Replacing a session cookie with another session
    // cookie reports no change, so no file write follows.
    bool changed = false;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return same_key(e.cookie, c); });
    if (it != entries.end()) {
      changed = !it->cookie.session_only();
      if (c.expired_at(now)) {
        entries.erase(it);
        return changed;
      }
      // The replacement keeps the old creation time, slot and seq, so cookies() order and
      // cookies_for ties are unchanged.
      c.creation = it->cookie.creation;
      it->cookie = std::move(c);
      return changed || !it->cookie.session_only();
    }
    if (c.expired_at(now)) return false;
    // A new cookie's creation is always the store time, whatever the caller set.
    c.creation = now;
    changed = !c.session_only();
    entries.push_back(Entry{std::move(c), next_seq++});
    return changed;
  }

  void save_locked() const REQUIRES(m) {
    if (file.empty()) return;
    const Date now = Date::now();
    foundation::Array list;
    for (const auto& e : entries) {
      // Only persistent, unexpired cookies reach the file. Directory and write results are
      // discarded, so a failed write leaves memory unchanged.
      if (!e.cookie.session_only() && !e.cookie.expired_at(now)) list.emplace_back(e.cookie.properties());
    }
    (void)os::FileManager::shared().create_directory(file.parent_path(), true, os::FileAccess::owner_only);
    (void)foundation::plist::write_file_atomically(Value(std::move(list)), file, foundation::plist::Format::xml,
                                                   foundation::plist::Access::owner_only);
  }

  void load_locked() REQUIRES(m) {
    if (file.empty()) return;
    auto read = foundation::plist::read_file(file);
    // A missing or unreadable file, or one whose top level is not an array, leaves the storage as
    // it is.
    if (!read) return;
    const auto* list = read->array();
    if (!list) return;
    const Date now = Date::now();
    for (const auto& item : *list) {
      const auto* props = item.dict();
      if (!props) continue;
      auto c = Cookie::from_properties(*props);
      // Each item goes through from_properties, so a malformed item is skipped without stopping
      // the rest; session and expired ones are dropped too.
      if (!c || c->session_only() || c->expired_at(now)) continue;
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return same_key(e.cookie, *c); });
      // When two items share a key, the later wins and keeps the earlier slot and seq. Creation is
      // taken from the file, unlike store_locked.
      if (it != entries.end()) it->cookie = std::move(*c);
      else entries.push_back(Entry{std::move(*c), next_seq++});
    }
  }
};

namespace {
platform::Mutex g_shared_m;
std::shared_ptr<CookieStorage> g_shared GUARDED_BY(g_shared_m);
}  // namespace

CookieStorage::CookieStorage() : state_(std::make_unique<State>()) {}
CookieStorage::~CookieStorage() = default;

std::shared_ptr<CookieStorage> CookieStorage::make_in_memory() {
  // Never gets a file, so nothing is loaded or saved.
  return std::shared_ptr<CookieStorage>(new CookieStorage());
}

std::shared_ptr<CookieStorage> CookieStorage::shared() {
  // Holding g_shared_m across creation and loading gives concurrent first callers the same
  // instance and reads the file once. The storage's own lock is taken inside it.
  platform::MutexLock lk(g_shared_m);
  if (!g_shared) {
    auto s = std::shared_ptr<CookieStorage>(new CookieStorage());
    auto library = os::FileManager::shared().url_for(os::Directory::library);
    // With no library directory the file stays empty, and this storage stays memory-only for its
    // whole life.
    if (!library.empty()) {
      platform::MutexLock slk(s->state_->m);
      s->state_->file = library / "Cookies" / "Cookies.plist";
      s->state_->load_locked();
    }
    g_shared = std::move(s);
  }
  return g_shared;
}

void reset_cookie_storage_for_testing() {
  use_public_suffix_list_for_testing(std::nullopt);
  platform::MutexLock lk(g_shared_m);
  // Holders of the old storage keep it alive; the next shared() builds a new one and reads the
  // file again.
  g_shared.reset();
}

void CookieStorage::set_cookie(const Cookie& cookie) {
  // Normalising happens before the lock; an unstorable cookie is ignored silently.
  auto c = normalised(cookie);
  if (!c) return;
  const Date now = Date::now();
  platform::MutexLock lk(state_->m);
  // Expired cookies go first, so a save triggered by either step writes the current set.
  bool changed = state_->purge_locked(now);
  changed = state_->store_locked(std::move(*c), now) || changed;
  if (changed) state_->save_locked();
}

void CookieStorage::delete_cookie(const Cookie& cookie) {
  auto c = normalised(cookie);
  if (!c) return;
  platform::MutexLock lk(state_->m);
  auto& entries = state_->entries;
  // Only name, domain and path of the argument are compared.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const State::Entry& e) { return same_key(e.cookie, *c); });
  if (it == entries.end()) return;
  bool persistent = !it->cookie.session_only();
  entries.erase(it);
  // Deleting a session cookie does not rewrite the file.
  if (persistent) state_->save_locked();
}

void CookieStorage::set_cookies(std::span<const Cookie> cookies, const Url& for_url, std::optional<Url> main_document) {
  set_cookies(cookies, for_url, std::move(main_document), accept_policy());
}

void CookieStorage::set_cookies(std::span<const Cookie> cookies, const Url& for_url, std::optional<Url> main_document,
                                CookieAcceptPolicy policy) {
  if (policy == CookieAcceptPolicy::never) return;
  auto host = canonical_host(for_url);
  if (!host) return;
  std::optional<std::string> main_host;
  // The main-document check applies only under only_from_main_document_domain with a main
  // document; a main document without host refuses every cookie.
  if (main_document && policy == CookieAcceptPolicy::only_from_main_document_domain) {
    main_host = canonical_host(*main_document);
    if (!main_host) return;
  }
  const bool secure_origin = is_secure_url(for_url);
  std::vector<Cookie> accepted;
  for (const auto& offered : cookies) {
    auto c = normalised(offered);
    if (!c || !host_allows(*c, *host) || suffix_bars(*c, *host)) continue;
    if (c->secure && !secure_origin) continue;
    if (main_host && !domain_matches(*main_host, c->domain) && !domain_matches(c->domain, *main_host)) continue;
    accepted.push_back(std::move(*c));
  }
  const Date now = Date::now();
  platform::MutexLock lk(state_->m);
  bool changed = state_->purge_locked(now);
  for (auto& c : accepted) {
    // This check sees cookies stored earlier in this same loop, so only it and the stores run
    // under the lock.
    if (!secure_origin && state_->shadows_secure_locked(c)) continue;
    changed = state_->store_locked(std::move(c), now) || changed;
  }
  if (changed) state_->save_locked();
}

std::vector<Cookie> CookieStorage::cookies() const {
  platform::MutexLock lk(state_->m);
  // Reads drop expired cookies too, without saving; load skips them from the file anyway.
  state_->purge_locked(Date::now());
  std::vector<Cookie> out;
  out.reserve(state_->entries.size());
  // Insertion order; a replaced cookie keeps its position.
  for (const auto& e : state_->entries) out.push_back(e.cookie);
  return out;
}

std::vector<Cookie> CookieStorage::cookies_for(const Url& url) const {
  {
    // Most stores hold nothing: no host or path to work out then.
    platform::MutexLock lk(state_->m);
    if (state_->entries.empty()) return {};
  }
  auto host = canonical_host(url);
  if (!host) return {};
  const bool https = is_secure_url(url);
  std::string path = url.percent_encoded_path();
  // The percent-encoded path is matched, and an empty path counts as "/".
  if (path.empty()) path = "/";
  std::vector<State::Entry> matched;
  {
    platform::MutexLock lk(state_->m);
    state_->purge_locked(Date::now());
    for (const auto& e : state_->entries) {
      const Cookie& c = e.cookie;
      if (!host_allows(c, *host) || !path_matches(path, c.path) || (c.secure && !https)) continue;
      // Entries keep their seq so the sort can use it after the lock is released.
      matched.push_back(e);
    }
  }
  // The list is asked outside the lock: its first use reads a file.
  std::erase_if(matched, [&](const State::Entry& e) { return suffix_bars(e.cookie, *host); });
  // For "/a/b/c", a "/a/b" cookie comes before an "/a" one. Equal path lengths go by earlier
  // creation, then insertion order.
  std::stable_sort(matched.begin(), matched.end(), [](const State::Entry& a, const State::Entry& b) {
    if (a.cookie.path.size() != b.cookie.path.size()) return a.cookie.path.size() > b.cookie.path.size();
    if (a.cookie.creation != b.cookie.creation) return a.cookie.creation < b.cookie.creation;
    return a.seq < b.seq;
  });
  std::vector<Cookie> out;
  out.reserve(matched.size());
  for (auto& e : matched) out.push_back(std::move(e.cookie));
  return out;
}

std::optional<std::string> CookieStorage::cookie_header_for(const Url& url) const {
  auto list = cookies_for(url);
  if (list.empty()) return std::nullopt;
  // Pairs are joined with "; " in cookies_for order, written as stored without quoting.
  std::string header;
  for (const auto& c : list) {
    if (!header.empty()) header += "; ";
    header += c.name;
    header += '=';
    header += c.value;
  }
  return header;
}

}  // namespace platform::net
