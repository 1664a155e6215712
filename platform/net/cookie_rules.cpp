// The rules a cookie is judged by: the cookie-date algorithm, domain and path
// matching, and the public suffix list read through libpsl.
#include "platform/net/cookie_rules.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/base/guarded_slot.h"
#include "platform/net/http.h"

namespace platform::net {

using foundation::Date;
using foundation::Url;

namespace {

std::string_view without_trailing_dot(std::string_view name) {
  // Only one trailing dot goes: "example.org.." keeps one, which cookie_host_name then refuses.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  // IPv4 and IPv6 forms are both tried; 16 bytes hold either.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// ---- the public suffix list ----

// A list handle; null when no list could be read. The library's own copy is
// shared and never freed.
using SuffixList = std::shared_ptr<const psl_ctx_t>;

SuffixList suffix_list_from(const char* file, bool builtin_too) {
  // A loaded file is owned and freed with psl_free. With no file or a failed load, the built-in
  // list comes back when builtin_too, with a deleter that does nothing; otherwise null.
  if (file) {
    if (const psl_ctx_t* loaded = psl_load_file(file)) {
      return SuffixList(loaded, [](const psl_ctx_t* list) { psl_free(const_cast<psl_ctx_t*>(list)); });
    }
  }
  if (builtin_too) {
    if (const psl_ctx_t* builtin = psl_builtin()) return SuffixList(builtin, [](const psl_ctx_t*) {});
  }
  return nullptr;
}

struct SuffixListSlot {
  // Tells "never tried" from "tried and got null", so a failed load is not retried.
  bool loaded = false;
  SuffixList list;
};

// Never destroyed: a thread still running at exit may parse a cookie.
platform::GuardedSlot<SuffixListSlot>& suffix_list_slot() {
  static platform::GuardedSlot<SuffixListSlot> slot;
  return slot;
}

SuffixList suffix_list() {
  // The first call loads the distribution file, falling back to the built-in list. Callers get a
  // shared_ptr copy, so a list replaced meanwhile stays alive while in use.
  return suffix_list_slot().update([](SuffixListSlot& slot) {
    if (!slot.loaded) {
      slot.list = suffix_list_from(psl_dist_filename(), true);
      slot.loaded = true;
    }
    return slot.list;
  });
}

// ---- cookie-date (section 5.1.1) ----

bool cookie_date_digit(char c) { return c >= '0' && c <= '9'; }

bool is_delimiter(unsigned char c) {
  // Tab and punctuation split tokens; digits, ':' and letters do not, so "07:28:00" stays one
  // token.
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// Reads min..max digits at `pos`; the digits must be followed by the end or a non-digit.
bool read_digits(std::string_view t, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
  std::size_t start = pos;
  int v = 0;
  while (pos < t.size() && pos - start < max && cookie_date_digit(t[pos])) v = v * 10 + (t[pos++] - '0');
  if (pos - start < min) return false;
  // A digit right after max digits fails the read: "123" is no 1–2 digit day, while "7th" gives 7.
  if (pos < t.size() && cookie_date_digit(t[pos])) return false;
  out = v;
  return true;
}

bool parse_time_token(std::string_view t, int& h, int& m, int& s) {
  std::size_t pos = 0;
  auto field = [&](int& out) {
    std::size_t start = pos;
    int v = 0;
    while (pos < t.size() && pos - start < 2 && cookie_date_digit(t[pos])) v = v * 10 + (t[pos++] - '0');
    out = v;
    return pos > start;
  };
  if (!field(h) || pos >= t.size() || t[pos++] != ':') return false;
  if (!field(m) || pos >= t.size() || t[pos++] != ':') return false;
  if (!field(s)) return false;
  // "9:05:3" and "7:28:00GMT" pass; "07:28:001" fails. Ranges are checked later.
  return pos == t.size() || !cookie_date_digit(t[pos]);
}

int month_of(std::string_view t) {
  static constexpr std::string_view names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, in any case: "September" and "SEP" both give 9.
  if (t.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    if (iequals(t.substr(0, 3), names[i])) return i + 1;
  }
  return 0;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years counted from March put the leap day at a year's end. 1970-01-01 gives 0 and 2000-03-01
  // gives 11017.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// ---- the public suffix list ----

bool is_public_suffix(std::string_view domain) {
  // Asked with its dot, the list knows no "co.uk.".
  domain = without_trailing_dot(domain);
  if (domain.empty()) return false;
  if (auto list = suffix_list()) return psl_is_public_suffix(list.get(), std::string(domain).c_str()) != 0;
  // Without any list only single-label names count: "com" is a suffix, "co.uk" is not.
  return domain.find('.') == std::string_view::npos;
}

void use_public_suffix_list_for_testing(std::optional<std::filesystem::path> file) {
  // nullopt leaves an unloaded slot, so the default list loads again. A given file is used alone;
  // if it fails, there is no list.
  SuffixListSlot slot;
  if (file) {
    slot.list = suffix_list_from(file->c_str(), false);
    slot.loaded = true;
  }
  suffix_list_slot().set(std::move(slot));
}

// ---- matching (sections 5.1.3, 5.1.4) ----

std::optional<std::string> cookie_host_name(std::string_view name) {
  name = without_trailing_dot(name);
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(name);
  for (char& c : out) {
    // Only ASCII letters are lower-cased.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool domain_matches(std::string_view host, std::string_view domain) {
  host = without_trailing_dot(host);
  domain = without_trailing_dot(domain);
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  if (host.size() <= domain.size() + 1 || !host.ends_with(domain)) return false;
  if (host[host.size() - domain.size() - 1] != '.') return false;
  return !is_ip_address(std::string(host));
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (cookie_path.empty() || !request_path.starts_with(cookie_path)) return false;
  // Cookie path "/docs" matches "/docs/x" but not "/docsx". The index is in range because the
  // request path is the longer one.
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

std::string default_cookie_path(const Url& url) {
  std::string path = url.percent_encoded_path();
  // "/a/b/c" gives "/a/b"; "/a" and "" give "/".
  if (path.empty() || path.front() != '/') return "/";
  auto slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ---- cookie-date ----

std::optional<Date> parse_cookie_date(std::string_view text) {
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  // Each token is tried as time, day, month, then year; the first token of each kind wins.
  while (i < text.size()) {
    while (i < text.size() && is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    std::size_t pos = 0;
    int v = 0;
    if (!found_time && parse_time_token(token, hour, minute, second)) {
      found_time = true;
    } else if (!found_day && read_digits(token, pos, 1, 2, v)) {
      found_day = true;
      day = v;
    } else if (!found_month && (v = month_of(token)) != 0) {
      found_month = true;
      month = v;
    } else if (pos = 0; !found_year && read_digits(token, pos, 2, 4, v)) {
      found_year = true;
      year = v;
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  // 70–99 become 1970–1999 and 0–69 become 2000–2069, so "15" is 2015.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // "29 Feb 2023" is refused; "29 Feb 2024" passes.
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  double t =
      static_cast<double>(days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) * 86400.0 +
      hour * 3600.0 + minute * 60.0 + second;
  return Date{t};
}

}  // namespace platform::net
