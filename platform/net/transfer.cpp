// The transfer: the request's hops on a curl handle, its body, headers and
// metrics, redirects and authentication, and the end of the task; the
// parsers of response heads and authentication offers.
#include "platform/net/transfer.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/net/session_internal.h"
#include "platform/kernel/threads.h"

namespace platform::net::detail {

namespace {

constexpr int kMaxRedirects = 16;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

const char* describe(std::int64_t code) {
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
    case ue::secure_connection_failed: return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case ue::server_certificate_untrusted: return "The certificate for this server is invalid.";
    case ue::file_does_not_exist: return "The requested URL was not found on this server.";
    case ue::cannot_create_file: return "The file could not be created.";
    case ue::cannot_write_to_file: return "The file could not be written.";
    case ue::bad_server_response: return "The server returned a bad response.";
    default: return "An unknown error occurred.";
  }
}

std::int64_t map_curl(CURLcode c) {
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
char* plain_get_marker() {
  static char marker;
  return &marker;
}

curl_slist* connect_to_list() {
  curl_slist* list = nullptr;
  for (const auto& [from, to] : os::profile().hosts) {
    std::string entry = from + ":" + to;  // HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT
    list = curl_slist_append(list, entry.c_str());
  }
  return list;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
  return out;
}

bool is_redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::optional<AuthOffer> parse_auth_offer(std::string_view value) {
  value = trim(value);
  auto sp = value.find(' ');
  auto scheme = lower(value.substr(0, sp));
  if (scheme != "basic" && scheme != "digest") return std::nullopt;
  AuthOffer offer{scheme, {}};
  auto pos = lower(value).find("realm=");
  if (pos != std::string::npos) {
    auto rest = value.substr(pos + 6);
    if (!rest.empty() && rest.front() == '"') {
      auto end = rest.find('"', 1);
      offer.realm = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    } else {
      auto end = rest.find_first_of(", ");
      offer.realm = std::string(rest.substr(0, end));
    }
  }
  return offer;
}

HeaderLine parse_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeaderLine out;
  if (line.substr(0, 5) == "HTTP/") {
    out.kind = HeaderLine::Kind::status;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) out.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return out;
  }
  if (line.empty()) {
    out.kind = HeaderLine::Kind::end;
    return out;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  out.kind = HeaderLine::Kind::field;
  out.name = trim(line.substr(0, colon));
  out.value = trim(line.substr(colon + 1));
  return out;
}

Error url_error(std::int64_t code, std::string description, const std::optional<Url>& url) {
  foundation::Dict info;
  info.set(std::string(foundation::key_localized_description), description.empty() ? std::string(describe(code)) : description);
  if (url) {
    info.set(std::string(foundation::key_failing_url), url->absolute_string());
    info.set(std::string(foundation::key_failing_url_string), url->absolute_string());
  }
  return Error(std::string(ue::domain), code, std::move(info));
}

fs::path download_directory() {
  auto dir = os::FileManager::shared().url_for(os::Directory::temporary);
  if (dir.empty()) dir = fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// ---- one transfer -----------------------------------------------------------

std::shared_ptr<Answer<Run::ChallengeReply>> Run::ask_challenge(const Challenge& challenge, bool session_level) {
  auto answer = std::make_shared<Answer<ChallengeReply>>();
  auto t = task;
  core->post([t, challenge, answer, session_level](Session& s, SessionDelegate* d) {
    ChallengeHandler handler = [answer](AuthDisposition disp, std::optional<Credential> cred) {
      answer->set(ChallengeReply{disp, std::move(cred)});
    };
    if (!d) return handler(AuthDisposition::perform_default, std::nullopt);
    if (session_level)
      d->did_receive_challenge(s, challenge, handler);
    else
      d->task_did_receive_challenge(s, *t, challenge, handler);
  });
  return answer;
}

Run::BodyStep Run::prepare_body(std::optional<Error>& err) {
  body_kind = BodyKind::none;
  body_bytes = nullptr;
  body_size = -1;
  if (upload_file) {
    std::fclose(upload_file);
    upload_file = nullptr;
  }
  if (stream) {
    stream->close();
    stream = nullptr;
  }
  if (req.method == "HEAD") return BodyStep::ready;
  // A stream body, opened.
  auto use_stream = [this](std::optional<Error>& failed) {
    if (stream->status() == foundation::StreamStatus::not_open) stream->open();
    if (stream->status() == foundation::StreamStatus::error) {
      failed = url_error(ue::request_body_stream_exhausted, {}, req.url);
      return BodyStep::failed;
    }
    body_kind = BodyKind::stream;
    if (auto len = req.headers.get("Content-Length")) body_size = std::atoll(len->c_str());
    return BodyStep::ready;
  };
  switch (tr.body) {
    case Transfer::Body::data:
      body_kind = BodyKind::data;
      body_bytes = &tr.body_data;
      body_size = static_cast<std::int64_t>(tr.body_data.size());
      return BodyStep::ready;
    case Transfer::Body::file: {
      upload_file = std::fopen(tr.body_file.c_str(), "rb");
      std::error_code ec;
      auto size = fs::file_size(tr.body_file, ec);
      if (!upload_file || ec) {
        err = url_error(ue::file_does_not_exist, {}, req.url);
        return BodyStep::failed;
      }
      body_kind = BodyKind::file;
      body_size = static_cast<std::int64_t>(size);
      return BodyStep::ready;
    }
    case Transfer::Body::stream_first:
      if (req.body_stream) {
        stream = req.body_stream;
        tr.body = Transfer::Body::stream_asked;  // a later hop asks for a new stream
        return use_stream(err);
      }
      [[fallthrough]];
    case Transfer::Body::stream_asked: {
      if (!core->implements(Callback::task_body_stream)) {
        err = url_error(ue::request_body_stream_exhausted, {}, req.url);
        return BodyStep::failed;
      }
      auto answer = std::make_shared<Answer<std::shared_ptr<foundation::InputStream>>>();
      auto t = task;
      const auto asked = deadline_now();
      core->post([t, answer](Session& s, SessionDelegate* d) {
        auto handler = [answer](std::shared_ptr<foundation::InputStream> st) { answer->set(std::move(st)); };
        if (d && d->implements(Callback::task_body_stream)) d->need_new_body_stream(s, *t, handler);
        else handler(nullptr);
      });
      await<std::shared_ptr<foundation::InputStream>>(asked, answer, [this, use_stream](auto got) {
        std::optional<Error> failed;
        if (!got) return finish(abort_error(CURLE_OK));
        if (!*got) return finish(url_error(ue::request_body_stream_exhausted, {}, req.url));
        stream = *got;
        if (use_stream(failed) == BodyStep::failed) return finish(failed);
        launch();
      });
      return BodyStep::asked;
    }
    case Transfer::Body::none:
      if (req.body) {
        body_kind = BodyKind::data;
        body_bytes = &*req.body;
        body_size = static_cast<std::int64_t>(req.body->size());
      } else if (req.body_stream) {
        tr.body = Transfer::Body::stream_first;
        return prepare_body(err);
      }
      return BodyStep::ready;
  }
  return BodyStep::ready;
}

bool Run::headers_are_safe() const {
  auto safe = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  for (const Headers* fields : {&req.headers, static_cast<const Headers*>(&core->config.http_additional_headers)}) {
    for (const auto& f : *fields) {
      if (!safe(f.name) || !safe(f.value)) return false;
    }
  }
  return true;
}

Slist Run::build_headers() {
  // The request's fields, then the configuration's it lacks, then the
  // defaults; written out in that order without merging them into a copy.
  const Headers& own = req.headers;
  const Headers& extra = core->config.http_additional_headers;
  auto has = [&](std::string_view name) { return own.contains(name) || extra.contains(name); };
  curl_slist* list = nullptr;
  std::string line;
  auto append_line = [&](const char* text) { list = curl_slist_append(list, text); };
  auto append = [&](std::string_view name, std::string_view value) {
    line.assign(name);
    if (value.empty()) {
      line += ';';  // an empty value is sent as "Name:"
    } else {
      line += ": ";
      line += value;
    }
    append_line(line.c_str());
  };
  for (const auto& f : own) append(f.name, f.value);
  for (const auto& f : extra) {
    if (!own.contains(f.name)) append(f.name, f.value);
  }
  if (!has("Accept-Encoding")) append("Accept-Encoding", "gzip, deflate");
  if (cookies_handled() && !has("Cookie")) {
    if (auto cookie = core->config.cookie_storage->cookie_header_for(*req.url)) append("Cookie", *cookie);
  }
  append_line("Expect:");
  if (body_kind != BodyKind::none && !has("Content-Type")) append_line("Content-Type:");
  if (body_kind == BodyKind::stream && body_size < 0 && !has("Transfer-Encoding")) {
    append_line("Transfer-Encoding: chunked");
  }
  return Slist(list);
}

namespace {
std::atomic<bool> timeouts_on_dispatch_clock{false};
}  // namespace

void Run::next_hop() {
  if (should_stop()) return finish(abort_error(CURLE_OK));
  if (!headers_are_safe()) {
    return finish(url_error(ue::bad_url, "A header field of the request holds a line break or NUL.", req.url));
  }
  std::optional<Error> err;
  switch (prepare_body(err)) {
    case BodyStep::failed: return finish(err ? std::move(err) : abort_error(CURLE_OK));
    case BodyStep::asked: return;  // launched once the delegate gives the stream
    case BodyStep::ready: return launch();
  }
}

void Run::launch() {
  status = 0;
  headers = Headers();
  block_response.reset();
  set_cookies.clear();
  block_body.clear();
  candidate = false;
  delivered = false;
  in_block = false;
  last_ul = 0;
  ul_seen = 0;
  socket_fd = CURL_SOCKET_BAD;
  socket_received = -1;
  socket_looked = Clock::now();
  // Only idempotent methods without a body stream may be sent twice.
  replayable = body_kind != BodyKind::stream &&
               (req.method == "GET" || req.method == "HEAD" || req.method == "PUT" || req.method == "DELETE" ||
                req.method == "OPTIONS" || req.method == "TRACE");
  sends = 0;
  answered = false;
  {
    platform::MutexLock lk(origin->m_);
    origin->expected_send_ = body_size;
    if (!req_published) origin->current_ = req;  // the task's current request follows each change
    req_published = true;
  }

  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(resource_deadline - deadline_now()).count();
  if (remaining <= 0) return finish(url_error(ue::timed_out, {}, req.url));

  // A plain GET (no body, no credential, no other method) on a handle whose
  // last transfer was one too keeps that handle's options: only what differs
  // between two such transfers is set again, all of it below. Any other
  // transfer starts from a reset handle (auth state included); the handle's
  // private pointer marks the plain configuration and is cleared by a reset.
  const bool plain_get = req.method == "GET" && body_kind == BodyKind::none && !credential;
  char* marker = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &marker);
  const bool configured = plain_get && marker == plain_get_marker();
  hop_url = req.url->absolute_string();
  if (!configured) {
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Run::header_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Run::write_cb);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Run::progress_cb);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Run::ssl_ctx_cb);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Run::prereq_cb);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Run::sockopt_cb);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Run::closesocket_cb);
    // verify_cb judges the chain against the platform's anchors, so curl's
    // default CA bundle would only be parsed for nothing on every connection.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // Set for every transfer.
  curl_easy_setopt(easy, CURLOPT_URL, hop_url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, core->share);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, core.get());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_error[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curl_error);
  hop_connect_to = Slist(connect_to_list());
  if (hop_connect_to || configured) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, hop_connect_to.get());

  // Idle timeout: curl's for the connect, then the progress callback's, which
  // any received byte restarts (curl's low-speed check would fire on a slow
  // but steady drip); the resource timeout is the total.
  // On a test's clock the progress callback alone measures both.
  const bool real_time = !timeouts_on_dispatch_clock.load(std::memory_order_relaxed);
  auto idle_ms = real_time ? static_cast<long>(std::max(1.0, idle * 1000)) : 0L;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, idle_ms);
  if (real_time && remaining < 0x7fffffff) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
  else if (configured || !real_time) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);

  hop_headers = build_headers();
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop_headers.get());

  if (configured) {
    // Already a GET.
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (body_kind != BodyKind::none) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (body_kind == BodyKind::data) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_bytes->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_bytes->empty() ? "" : reinterpret_cast<const char*>(body_bytes->data()));
    } else {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Run::read_cb);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Run::seek_cb);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
    }
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (credential) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, auth_scheme);
    curl_easy_setopt(easy, CURLOPT_USERNAME, credential->first.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, credential->second.c_str());
  }
  if (plain_get && !configured) curl_easy_setopt(easy, CURLOPT_PRIVATE, plain_get_marker());

  hop_tx = TaskMetrics::Transaction();
  hop_tx.request = req;
  hop_tx.fetch_start = foundation::Date::now();
  touch();
  in_multi = true;
  curl_multi_add_handle(multi, easy);
}

void Run::stop_hop() {
  if (!in_multi) return;
  curl_multi_remove_handle(multi, easy);
  hop_ended(CURLE_ABORTED_BY_CALLBACK);
}

void Run::hop_ended(CURLcode rc) {
  if (in_multi) curl_multi_remove_handle(multi, easy);
  in_multi = false;
  release_tls();
  paused = recv_paused = false;
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);  // the share outlives no handle
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (abort == Abort::trust_asked) {
    // The handshake stopped for the delegate's trust answer: once it is
    // there, the same hop starts again and the check uses it.
    abort = Abort::none;
    auto answer = std::move(trust_asked);
    auto chain = std::move(trust_chain);
    await<ChallengeReply>(deadline_now(), answer, [this, chain](std::optional<ChallengeReply> reply) {
      if (!reply) return finish(abort_error(CURLE_OK));
      trust_decided.emplace(chain, std::move(*reply));
      launch();
    });
    return;
  }
  hop_rc = rc;
  maybe_after_hop();
}

void Run::maybe_after_hop() {
  if (!hop_rc || disposition_pending) return;
  const CURLcode rc = *hop_rc;
  hop_rc.reset();
  record_metrics(std::move(hop_tx));
  after_hop(hop_error(rc));
}

std::optional<Error> Run::hop_error(CURLcode rc) {
  if (rc != CURLE_OK || abort != Abort::none) return abort_error(rc);
  // An answer with no final response (no valid status line, or only an
  // interim head such as a 101 with other bytes after it) is malformed.
  if (!delivered && !candidate) return url_error(ue::bad_server_response, {}, req.url);
  return std::nullopt;
}

void Run::record_metrics(TaskMetrics::Transaction tx) {
  auto get = [&](CURLINFO info) -> std::optional<double> {
    curl_off_t v = 0;
    if (curl_easy_getinfo(easy, info, &v) != CURLE_OK || v <= 0) return std::nullopt;
    return static_cast<double>(v) / 1e6;
  };
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  tx.reused_connection = connects == 0;
  tx.domain_lookup_end = get(CURLINFO_NAMELOOKUP_TIME_T);
  tx.connect_end = get(CURLINFO_CONNECT_TIME_T);
  tx.secure_connection_end = get(CURLINFO_APPCONNECT_TIME_T);
  tx.request_start = get(CURLINFO_PRETRANSFER_TIME_T);
  tx.response_start = get(CURLINFO_STARTTRANSFER_TIME_T);
  tx.response_end = get(CURLINFO_TOTAL_TIME_T).value_or(0);
  if (tx.reused_connection) tx.domain_lookup_end = tx.connect_end = tx.secure_connection_end = std::nullopt;
  tx.network_protocol_name = "http/1.1";
  if (status != 0) tx.response = response_now();
  metrics.transactions.push_back(std::move(tx));
}

Error Run::abort_error(CURLcode rc) {
  switch (abort) {
    case Abort::cancelled: return url_error(ue::cancelled, {}, req.url);
    case Abort::timed_out: return url_error(ue::timed_out, {}, req.url);
    case Abort::lost: return url_error(ue::network_connection_lost, {}, req.url);
    case Abort::trust_failed:
    case Abort::trust_asked: return url_error(ue::server_certificate_untrusted, {}, req.url);
    case Abort::write_failed: return url_error(ue::cannot_write_to_file, {}, req.url);
    case Abort::create_failed: return url_error(ue::cannot_create_file, {}, req.url);
    case Abort::body_stream: return url_error(ue::request_body_stream_exhausted, {}, req.url);
    case Abort::none: break;
  }
  if (head_too_large(rc)) return url_error(ue::bad_server_response, {}, req.url);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // curl names an answer it cannot read as HTTP (no valid status line) an
    // unsupported protocol too: only a scheme other than HTTP's is one.
    auto scheme = lower(req.url->scheme().value_or(""));
    if (scheme == "http" || scheme == "https") return url_error(ue::bad_server_response, {}, req.url);
  }
  std::string desc = describe(map_curl(rc));
  return url_error(map_curl(rc), desc, req.url);
}

// A response head over curl's limits: one header line (CURL_MAX_HTTP_HEADER,
// 100 kB) or the whole head (300 kB). Before curl 8.6 the first comes as "out
// of memory" while a head is read, and the second as a receive error that
// only curl's text tells from a lost connection.
bool Run::head_too_large(CURLcode rc) const {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (rc == CURLE_TOO_LARGE) return true;
#endif
  if (rc == CURLE_OUT_OF_MEMORY) return in_block;
  return rc == CURLE_RECV_ERROR && std::string_view(curl_error).starts_with("Too large response headers");
}

Clock::time_point Run::deadline_now() {
  if (!timeouts_on_dispatch_clock.load(std::memory_order_relaxed)) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(dispatch::Clock::current().monotonic()));
}

void Run::find_socket() {
  // curl names no socket during a transfer on the multi handle, new or
  // reused connection alike, but it does name the connection's ports: the
  // session's socket with those ports is the hop's.
  long local = -1, peer = -1;
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &peer) != CURLE_OK || local <= 0)
    return;
  for (auto& [fd, ports] : core->sockets) {
    if (ports.local <= 0) {
      sockaddr_storage a{}, b{};
      socklen_t la = sizeof a, lb = sizeof b;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0)
        continue;
      auto port_of = [](const sockaddr_storage& sa) -> long {
        if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
        if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
        return -1;
      };
      ports = {port_of(a), port_of(b)};
    }
    if (ports.local == local && ports.peer == peer) {
      if (socket_fd != fd) {
        // A reused connection: the first look takes what it received so far
        // as the baseline (next_deadline brings that look within
        // kSocketLook), so a request answered sooner reads no socket.
        socket_fd = fd;
        socket_received = -1;
      }
      return;
    }
  }
}

bool Run::time_is_up() {
  // Any byte the connection received restarts the idle clock, also one of a
  // header line not yet whole, which curl hands over only once whole. The
  // socket is read at most every kSocketLook (each read is a system call,
  // and curl checks many times per request), and always before the idle
  // time-out is declared. On a test's clock, which jumps, it is read at
  // every check, so a byte counts at the time it came, not at a later jump.
  // One read of each clock: curl asks this many times per request.
  const auto idle_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle));
  const bool test_clock = timeouts_on_dispatch_clock.load(std::memory_order_relaxed);
  const auto real = Clock::now();
  const auto now = test_clock ? deadline_now() : real;
  if (test_clock || now - last_activity > idle_time || real - socket_looked >= kSocketLook) {
    socket_looked = real;
    if (socket_received_more()) last_activity = now;
  }
  return now - last_activity > idle_time || now >= resource_deadline;
}

bool Run::socket_received_more() {
  const curl_socket_t fd = socket_fd;
  if (fd == CURL_SOCKET_BAD) return false;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  const auto received = static_cast<std::int64_t>(info.tcpi_bytes_received);
  const bool more = socket_received >= 0 && received != socket_received;
  socket_received = received;
  return more;
}

namespace {
// Scheme, host and effective port: a move to any other keeps no credential.
std::tuple<std::string, std::string, int> origin_of(const Url& url) {
  auto scheme = lower(url.scheme().value_or(""));
  int port = url.port().value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
  return {std::move(scheme), lower(url.host().value_or("")), port};
}
}  // namespace

std::optional<Request> Run::redirected_request() {
  auto location = block_headers().get("Location");
  auto next_url = location ? Url::parse(trim(*location), *req.url) : std::nullopt;
  if (!next_url) return std::nullopt;
  Request next = req;
  next.url = next_url;
  bool to_get = ((status == 301 || status == 302) && req.method == "POST") || (status == 303 && req.method != "HEAD");
  if (to_get) {
    next.method = status == 303 && req.method == "HEAD" ? "HEAD" : "GET";
    next.body.reset();
    next.body_stream.reset();
    for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) next.headers.remove(name);
    tr.body = Transfer::Body::none;
  }
  if (origin_of(*req.url) != origin_of(*next_url)) {
    // Credentials set on the request stay with their host.
    next.headers.remove("Authorization");
    next.headers.remove("Proxy-Authorization");
    next.headers.remove("Cookie");
    credential.reset();
  }
  return next;
}

void Run::handle_auth() {
  bool proxy = status == 407;
  auto offer = parse_auth_offer(block_headers().get(proxy ? "Proxy-Authenticate" : "WWW-Authenticate").value_or(""));
  if (!offer) return deliver_block([this] { finish(std::nullopt); });
  Challenge challenge;
  challenge.space.host = req.url->host().value_or("");
  challenge.space.port = req.url->port().value_or(req.url->scheme() == "https" ? 443 : 80);
  challenge.space.protocol = req.url->scheme().value_or("http");
  challenge.space.realm = offer->realm;
  challenge.space.authentication_method = std::string(offer->scheme == "digest" ? auth_method_digest : auth_method_basic);
  challenge.previous_failure_count = auth_rounds;
  challenge.failure_response = response_now();
  const long scheme = offer->scheme == "digest" ? CURLAUTH_DIGEST : CURLAUTH_BASIC;
  if (!core->implements(Callback::task_challenge)) return decide_auth(std::nullopt, false, challenge, scheme);
  const auto asked = deadline_now();
  await<ChallengeReply>(asked, ask_challenge(challenge, false),
                        [this, challenge, scheme](std::optional<ChallengeReply> reply) {
                          if (!reply) return finish(abort_error(CURLE_OK));
                          decide_auth(reply, true, challenge, scheme);
                        });
}

void Run::decide_auth(const std::optional<ChallengeReply>& reply, bool asked, const Challenge& challenge, long scheme) {
  std::optional<std::pair<std::string, std::string>> use;
  bool default_handling = true;
  if (asked && reply) {
    switch (reply->first) {
      case AuthDisposition::use_credential:
        default_handling = false;
        if (reply->second && reply->second->user_password) {
          use = reply->second->user_password;
          if (reply->second->persistence != Credential::none) {
            CredentialStorage::shared()->set(*reply->second, challenge.space, true);
          }
        }
        break;
      case AuthDisposition::perform_default: break;
      case AuthDisposition::cancel: return finish(url_error(ue::cancelled, {}, req.url));
      case AuthDisposition::reject_protection_space: return deliver_block([this] { finish(std::nullopt); });
    }
  }
  if (default_handling && !default_credential_tried) {
    default_credential_tried = true;
    if (auto stored = CredentialStorage::shared()->default_credential(challenge.space); stored && stored->user_password) {
      use = stored->user_password;
    }
  }
  if (!use) return deliver_block([this] { finish(std::nullopt); });
  credential = use;
  auth_scheme = scheme;
  ++auth_rounds;
  next_hop();
}

void Run::deliver_block(std::function<void()> then) {
  auto body = std::make_shared<Bytes>(std::move(block_body));
  block_body.clear();
  candidate = false;
  auto deliver_buffered = [this, body, then = std::move(then)] {
    if (!deliver_body(reinterpret_cast<const char*>(body->data()), body->size())) return finish(abort_error(CURLE_OK));
    then();
  };
  if (!deliver_response(response_now())) return finish(abort_error(CURLE_OK));
  if (disposition_pending) {
    after_disposition = std::move(deliver_buffered);
    return;
  }
  deliver_buffered();
}

bool Run::become_download(const Response& response) {
  auto download = core->adopt_download(origin, response);
  if (!download) return true;
  auto data_task = task;
  task = download;
  core->post([data_task, download](Session& s, SessionDelegate* d) {
    if (d && d->implements(Callback::data_became_download)) {
      d->did_become_download_task(s, static_cast<DataTask&>(*data_task), static_cast<DownloadTask&>(*download));
    }
  });
  return open_download_file(response);
}

void Run::start() {
  {
    platform::MutexLock lk(origin->m_);
    req = *origin->current_;
  }
  metrics.start = foundation::Date::now();
  started_at = Clock::now();
  idle = req.timeout != 60 ? req.timeout : core->config.timeout_for_request;
  if (idle <= 0) idle = 60;
  if (const double limit = os::profile().request_timeout_limit_s; limit > 0) idle = std::min(idle, limit);
  last_activity = deadline_now();
  resource_deadline = last_activity + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(std::min(core->config.timeout_for_resource, 1e9)));
  if (tr.resume) {
    req_published = false;
    req.headers.set("Range", "bytes=" + std::to_string(tr.resume->offset) + "-");
    if (!tr.resume->etag.empty()) req.headers.set("If-Range", tr.resume->etag);
    else if (!tr.resume->last_modified.empty()) req.headers.set("If-Range", tr.resume->last_modified);
  }
  next_hop();
}

void Run::after_hop(std::optional<Error> err) {
  if (err || !candidate) return finish(std::move(err));
  if (!(is_redirect_status(status) && block_headers().contains("Location"))) return handle_auth();
  // A redirect.
  auto next = redirected_request();
  if (!next) return deliver_block([this] { finish(std::nullopt); });
  if (redirects >= kMaxRedirects) return finish(url_error(ue::http_too_many_redirects, {}, req.url));
  if (!core->implements(Callback::task_redirect)) return follow_redirect(std::move(next));
  auto answer = std::make_shared<Answer<std::optional<Request>>>();
  auto t = task;
  auto response = response_now();
  auto proposed = *next;
  const auto asked = deadline_now();
  core->post([t, response, proposed, answer](Session& s, SessionDelegate* d) {
    auto handler = [answer](std::optional<Request> r) { answer->set(std::move(r)); };
    if (d && d->implements(Callback::task_redirect))
      d->will_perform_redirection(s, *t, *response, proposed, handler);
    else
      handler(proposed);
  });
  await<std::optional<Request>>(asked, answer, [this](std::optional<std::optional<Request>> decided) {
    if (!decided) return finish(abort_error(CURLE_OK));
    follow_redirect(std::move(*decided));
  });
}

void Run::follow_redirect(std::optional<Request> next) {
  if (!next || !next->url) return deliver_block([this] { finish(std::nullopt); });
  ++redirects;
  metrics.redirect_count = redirects;
  req = std::move(*next);
  req_published = false;
  next_hop();
}

void Run::finish(std::optional<Error> err) {
  if (done) return;
  done = true;
  waiting.reset();
  after_disposition = nullptr;
  if (in_multi) {
    curl_multi_remove_handle(multi, easy);
    in_multi = false;
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  }
  release_tls();
  metrics.duration = std::chrono::duration<double>(Clock::now() - started_at).count();
  if (file) {
    std::fflush(file);
    std::fclose(file);
    file = nullptr;
  }
  std::optional<Url> location;
  std::optional<Bytes> resume_data;
  bool is_download = task->kind() == Task::Kind::download;
  if (is_download && !file_path.empty()) {
    if (!err) {
      location = Url::file(file_path);
    } else {
      std::shared_ptr<const Response> response = task->response();
      bool resumable = response && file_written > 0 && req.method == "GET" &&
                       (response->header_fields.contains("ETag") || response->header_fields.contains("Last-Modified"));
      if (resumable) {
        resume_data = make_resume_data(*req.url, file_written, file_path, response->header_fields);
        err->user_info.set(std::string(foundation::key_resume_data), *resume_data);
      } else {
        std::error_code ec;
        fs::remove(file_path, ec);
      }
    }
  }
  std::function<void(std::optional<Bytes>)> resume_handler;
  {
    // Set under the download task's lock (the task a data task became).
    platform::MutexLock lk(task->m_);
    resume_handler = std::move(tr.resume_data_handler);
  }
  if (resume_handler) {
    core->post([resume_handler, resume_data](Session&, SessionDelegate*) { resume_handler(resume_data); });
  }
  // will-cache for a cacheable response. No cache is kept, so its answer is
  // ignored and the completion does not wait for it: the call goes into the
  // delegate's FIFO ahead of the completion.
  if (!err && !completion_task && task->kind() != Task::Kind::download && core->implements(Callback::data_will_cache)) {
    auto response = task->response();
    if (response && cacheable(*response)) {
      auto t = task;
      CachedResponse proposed{response, data};
      core->post(
          [t, proposed](Session& s, SessionDelegate* d) {
            if (d && d->implements(Callback::data_will_cache))
              d->will_cache_response(s, static_cast<DataTask&>(*t), proposed, [](std::optional<CachedResponse>) {});
          },
          /*last_of_transfer=*/true);
    }
  }
  std::optional<Bytes> body;
  if (!is_download) body = std::move(data);
  if (release) std::exchange(release, nullptr)();
  core->complete(task, std::move(err), std::move(body), location, std::move(metrics), /*last_of_transfer=*/true);
  if (task != origin) core->complete_silently(origin);
}

void Run::service(bool stopping) {
  if (done) return;
  if (stopping && abort == Abort::none) abort = Abort::cancelled;
  if (in_multi && !waiting) {
    if (should_stop()) return stop_hop();
    // A suspended task's transfer pauses; its clocks stop meanwhile.
    const bool hold = suspended();
    if (hold && !paused) {
      paused = true;
      curl_easy_pause(easy, CURLPAUSE_ALL);
    } else if (!hold && paused) {
      paused = false;
      touch();
      curl_easy_pause(easy, recv_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
    }
    if (paused) return;
    if (time_is_up()) {
      abort = Abort::timed_out;
      return stop_hop();
    }
    return;
  }
  if (!waiting) return;
  if (waiting->ready()) {
    auto w = std::move(*waiting);
    waiting.reset();
    touch();
    return w.then(true);
  }
  bool stop = should_stop();
  if (!stop && deadline_now() >= waiting->deadline) {
    abort = Abort::timed_out;
    stop = true;
  }
  if (!stop) return;
  auto w = std::move(*waiting);
  waiting.reset();
  w.then(false);
}

Clock::time_point Run::next_deadline() const {
  if (done || paused) return Clock::time_point::max();
  if (waiting) return waiting->deadline;
  if (!in_multi) return Clock::time_point::max();
  auto due = std::min(last_activity + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle)),
                      resource_deadline);
  // A reused connection's baseline is taken at the first look.
  if (socket_fd != CURL_SOCKET_BAD && socket_received < 0 &&
      !timeouts_on_dispatch_clock.load(std::memory_order_relaxed))
    due = std::min(due, socket_looked + kSocketLook);
  return due;
}

}  // namespace platform::net::detail

namespace platform::net {
void set_timeouts_on_dispatch_clock_for_testing(bool on) { detail::timeouts_on_dispatch_clock.store(on); }
}  // namespace platform::net
