// Values of transfers: the URL errors and their texts, curl's codes as URL
// errors, the parsers of response heads and authentication offers, the
// download folder.
#include <stdlib.h>

#include <cstdlib>

#include "platform/net/transfer.h"
#include "platform/os/file_manager.h"

namespace platform::net::detail {

namespace {

// Same whitespace set as trim_value in the redirect code: space, tab, CR and LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// url_error uses this text when it is given no description. Codes not listed get the unknown-error
// text.
const char* describe_url_error(std::int64_t code) {
  switch (code) {
    case ue::cancelled: return "cancelled";
    case ue::bad_url: return "unsupported URL";
    case ue::timed_out: return "The request timed out.";
    case ue::unsupported_url: return "unsupported URL";
    case ue::cannot_find_host: return "A server with the specified hostname could not be found.";
    case ue::cannot_connect_to_host: return "Could not connect to the server.";
    case ue::network_connection_lost: return "The network connection was lost.";
    case ue::http_too_many_redirects: return "too many HTTP redirects";
    case ue::not_connected_to_internet: return "The Internet connection appears to be offline.";
    case ue::cannot_decode_content_data: return "cannot decode raw data";
    case ue::request_body_stream_exhausted: return "request body stream exhausted";
    case ue::secure_connection_failed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case ue::server_certificate_untrusted: return "The certificate for this server is invalid.";
    case ue::file_does_not_exist: return "The requested URL was not found on this server.";
    case ue::cannot_create_file: return "The file could not be created.";
    case ue::cannot_write_to_file: return "The file could not be written.";
    case ue::bad_server_response: return "The server returned a bad response.";
    default: return "An unknown error occurred.";
  }
}

// A receive or send failure, an empty reply and a short body all become network_connection_lost.
// Any code not listed maps to ue::unknown.
std::int64_t url_error_code(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST: return ue::cannot_find_host;
    case CURLE_COULDNT_CONNECT: return ue::cannot_connect_to_host;
    case CURLE_OPERATION_TIMEDOUT: return ue::timed_out;
    case CURLE_SSL_CONNECT_ERROR: return ue::secure_connection_failed;
    case CURLE_PEER_FAILED_VERIFICATION: return ue::server_certificate_untrusted;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return ue::network_connection_lost;
    case CURLE_ABORTED_BY_CALLBACK: return ue::cancelled;
    case CURLE_UNSUPPORTED_PROTOCOL: return ue::unsupported_url;
    case CURLE_URL_MALFORMAT: return ue::bad_url;
    case CURLE_BAD_CONTENT_ENCODING: return ue::cannot_decode_content_data;
    case CURLE_TOO_MANY_REDIRECTS: return ue::http_too_many_redirects;
    case CURLE_WEIRD_SERVER_REPLY: return ue::bad_server_response;
    default: return ue::unknown;
  }
}

// The private pointer of a handle set up for plain GETs (any unique address).

std::string lower(std::string_view s) {
  std::string out(s);
  // ASCII only. Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), and every other byte, UTF-8
  // included, is kept.
  for (auto& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
  return out;
}

// 300 and 304 are not redirects here, so after_hop hands them to handle_auth.
bool is_redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::optional<AuthOffer> parse_auth_offer(std::string_view value) {
  value = trim(value);
  auto sp = value.find(' ');
  // The scheme is the first word, compared case-insensitively, so "BASIC realm=x" passes. Any
  // scheme other than basic or digest gives nullopt.
  auto scheme = lower(value.substr(0, sp));
  if (scheme != "basic" && scheme != "digest") return std::nullopt;
  AuthOffer offer{scheme, {}};
  // Offsets from the lowercased copy index `value` because lower keeps the length. For `Basic
  // Realm="Files", x=1`, rest begins at `"Files"`.
  auto pos = lower(value).find("realm=");
  if (pos != std::string::npos) {
    auto rest = value.substr(pos + 6);
    if (!rest.empty() && rest.front() == '"') {
      // A quoted realm runs to the next quote, or to the end if unclosed, giving Files. An
      // unquoted one stops at the first comma or space.
      auto end = rest.find('"', 1);
      offer.realm = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    } else {
      auto end = rest.find_first_of(", ");
      offer.realm = std::string(rest.substr(0, end));
    }
  }
  // An offer with no realm keeps an empty realm.
  return offer;
}

HeaderLine parse_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeaderLine out;
  if (line.substr(0, 5) == "HTTP/") {
    out.kind = HeaderLine::Kind::status;
    auto sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the first space is at 8, and the three characters after it give
    // 404. A status line without a space keeps the default status.
    if (sp != std::string_view::npos) out.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return out;
  }
  if (line.empty()) {
    out.kind = HeaderLine::Kind::end;
    return out;
  }
  auto colon = line.find(':');
  // A line without a colon comes back with its default kind and no name or value.
  if (colon == std::string_view::npos) return out;
  out.kind = HeaderLine::Kind::field;
  // "Content-Type:  text/html\r\n" gives the name "Content-Type" and the value "text/html".
  out.name = trim(line.substr(0, colon));
  out.value = trim(line.substr(colon + 1));
  return out;
}

Error url_error(std::int64_t code, std::string description, const std::optional<Url>& url) {
  foundation::Dict info;
  info.set(std::string(foundation::key_localized_description),
           description.empty() ? std::string(describe_url_error(code)) : description);
  if (url) {
    // Both failing-URL keys carry the same absolute string.
    info.set(std::string(foundation::key_failing_url), url->absolute_string());
    info.set(std::string(foundation::key_failing_url_string), url->absolute_string());
  }
  return Error(std::string(ue::domain), code, std::move(info));
}

fs::path download_directory() {
  auto dir = os::FileManager::shared().url_for(os::Directory::temporary);
  // The system's temporary directory is used when the file manager gives an empty path.
  if (dir.empty()) dir = fs::temp_directory_path();
  std::error_code ec;
  // The error_code overload keeps an existing folder, or a failure to create one, from throwing.
  // The path is returned either way.
  fs::create_directories(dir, ec);
  return dir;
}
}  // namespace platform::net::detail
