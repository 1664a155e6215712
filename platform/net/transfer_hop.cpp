// One hop of a transfer on its curl handle: the request's header lines, the
// handle's options, the hop's end and its error, metrics, and the idle and
// total clocks over the hop's socket.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/dispatch/clock.h"
#include "platform/net/transfer.h"
#include "platform/os/profile.h"

namespace platform::net::detail {

namespace {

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

std::atomic<bool> timeouts_on_dispatch_clock{false};

}  // namespace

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
  if (body.kind != BodyKind::none && !has("Content-Type")) append_line("Content-Type:");
  if (body.kind == BodyKind::stream && body.size < 0 && !has("Transfer-Encoding")) {
    append_line("Transfer-Encoding: chunked");
  }
  return Slist(list);
}

void Run::launch() {
  block = ResponseBlock();
  hop = Hop();
  hop.socket_looked = Clock::now();
  // Only idempotent methods without a body stream may be sent twice.
  hop.replayable =
      body.kind != BodyKind::stream && (req.method == "GET" || req.method == "HEAD" || req.method == "PUT" ||
                                        req.method == "DELETE" || req.method == "OPTIONS" || req.method == "TRACE");
  {
    platform::MutexLock lk(origin->m_);
    origin->expected_send_ = body.size;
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
  const bool plain_get = req.method == "GET" && body.kind == BodyKind::none && !auth.credential;
  char* marker = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &marker);
  const bool configured = plain_get && marker == plain_get_marker();
  hop.url = req.url->absolute_string();
  if (!configured) {
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Run::header_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Run::write_cb);
    // The progress callback reports upload progress and keeps the idle
    // clock while a body goes out; the engine's turns check cancellation
    // and the clocks of every transfer, so one without a request body
    // (curl calls it several times per request) goes without it.
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Run::progress_cb);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, body.kind == BodyKind::none ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Run::ssl_ctx_cb);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Run::prereq_cb);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Run::sockopt_cb);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Lane::closesocket_cb);
    // verify_cb judges the chain against the platform's anchors, so curl's
    // default CA bundle would only be parsed for nothing on every connection.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // Set for every transfer.
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, lane->share);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, lane);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  hop.curl_error[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.curl_error);
  hop.connect_to = Slist(connect_to_list());
  if (hop.connect_to || configured) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, hop.connect_to.get());

  // Idle timeout: curl's for the connect, then the progress callback's, which
  // any received byte restarts (curl's low-speed check would fire on a slow
  // but steady drip); the resource timeout is the total.
  // On a test's clock the progress callback alone measures both.
  const bool real_time = !timeouts_on_dispatch_clock.load(std::memory_order_relaxed);
  auto idle_ms = real_time ? static_cast<long>(std::max(1.0, idle * 1000)) : 0L;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, idle_ms);
  if (real_time && remaining < 0x7fffffff)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
  else if (configured || !real_time)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);

  hop.headers = build_headers();
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop.headers.get());

  if (configured) {
    // Already a GET.
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (body.kind != BodyKind::none) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (body.kind == BodyKind::data) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                       body.bytes->empty() ? "" : reinterpret_cast<const char*>(body.bytes->data()));
    } else {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Run::read_cb);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Run::seek_cb);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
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
  if (auth.credential) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, auth.scheme);
    curl_easy_setopt(easy, CURLOPT_USERNAME, auth.credential->first.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, auth.credential->second.c_str());
  }
  if (plain_get && !configured) curl_easy_setopt(easy, CURLOPT_PRIVATE, plain_get_marker());

  if (collect_metrics) {
    hop.tx.request = req;
    hop.tx.fetch_start = foundation::Date::now();
  }
  touch();
  hop.in_multi = true;
  curl_multi_add_handle(multi, easy);
}

void Run::stop_hop() {
  if (!hop.in_multi) return;
  curl_multi_remove_handle(multi, easy);
  hop_ended(CURLE_ABORTED_BY_CALLBACK);
}

void Run::hop_ended(CURLcode rc) {
  if (hop.in_multi) curl_multi_remove_handle(multi, easy);
  hop.in_multi = false;
  release_tls();
  hop.paused = hop.recv_paused = hop.reader_paused = false;
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);  // the share outlives no handle
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (abort == Abort::trust_asked) {
    // The handshake stopped for the delegate's trust answer: once it is
    // there, the same hop starts again and the check uses it.
    abort = Abort::none;
    auto answer = std::move(trust.asked);
    auto chain = std::move(trust.chain);
    await<ChallengeReply>(deadline_now(), answer,
                          [this, chain](std::optional<ChallengeReply> reply) REQUIRES(lane->baton) {
                            if (!reply) return finish(abort_error(CURLE_OK));
                            trust.decided.emplace(chain, std::move(*reply));
                            launch();
                          });
    return;
  }
  hop.rc = rc;
  maybe_after_hop();
}

void Run::maybe_after_hop() {
  if (!hop.rc || disposition_pending) return;
  const CURLcode rc = *hop.rc;
  hop.rc.reset();
  if (collect_metrics) record_metrics(std::move(hop.tx));
  after_hop(hop_error(rc));
}

std::optional<Error> Run::hop_error(CURLcode rc) {
  if (rc != CURLE_OK || abort != Abort::none) return abort_error(rc);
  // An answer with no final response (no valid status line, or only an
  // interim head such as a 101 with other bytes after it) is malformed.
  if (!hop.delivered && !block.candidate) return url_error(ue::bad_server_response, {}, req.url);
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
  if (block.status != 0) tx.response = response_now();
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
  const auto code = url_error_code(rc);
  return url_error(code, describe_url_error(code), req.url);
}

// A response head over curl's limits: one header line (CURL_MAX_HTTP_HEADER,
// 100 kB) or the whole head (300 kB). Before curl 8.6 the first comes as "out
// of memory" while a head is read, and the second as a receive error that
// only curl's text tells from a lost connection.
bool Run::head_too_large(CURLcode rc) const {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (rc == CURLE_TOO_LARGE) return true;
#endif
  if (rc == CURLE_OUT_OF_MEMORY) return block.in_block;
  return rc == CURLE_RECV_ERROR && std::string_view(hop.curl_error).starts_with("Too large response headers");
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
  for (auto& [fd, ports] : lane->sockets) {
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
      if (hop.socket_fd != fd) {
        // A reused connection: the first look takes what it received so far
        // as the baseline (next_deadline brings that look within
        // kSocketLook), so a request answered sooner reads no socket.
        hop.socket_fd = fd;
        hop.socket_received = -1;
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
  if (test_clock || now - last_activity > idle_time || real - hop.socket_looked >= kSocketLook) {
    hop.socket_looked = real;
    if (socket_received_more()) last_activity = now;
  }
  return now - last_activity > idle_time || now >= resource_deadline;
}

bool Run::socket_received_more() {
  const curl_socket_t fd = hop.socket_fd;
  if (fd == CURL_SOCKET_BAD) return false;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  const auto received = static_cast<std::int64_t>(info.tcpi_bytes_received);
  const bool more = hop.socket_received >= 0 && received != hop.socket_received;
  hop.socket_received = received;
  return more;
}

Clock::time_point Run::next_deadline() const {
  if (done_ || hop.paused) return Clock::time_point::max();
  if (waiting) return waiting->deadline;
  if (!hop.in_multi) return Clock::time_point::max();
  auto due = std::min(last_activity + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle)),
                      resource_deadline);
  // A reused connection's baseline is taken at the first look.
  if (hop.socket_fd != CURL_SOCKET_BAD && hop.socket_received < 0 &&
      !timeouts_on_dispatch_clock.load(std::memory_order_relaxed))
    due = std::min(due, hop.socket_looked + kSocketLook);
  return due;
}

}  // namespace platform::net::detail

namespace platform::net {
void set_timeouts_on_dispatch_clock_for_testing(bool on) { detail::timeouts_on_dispatch_clock.store(on); }
}  // namespace platform::net
