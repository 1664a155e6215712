// The transfer's callbacks: curl's header, body, upload and progress
// callbacks and what they hand the task: the response, its cookies, the
// body or the download file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "platform/net/transfer.h"

namespace platform::net::detail {

namespace {
// The largest body offered to will-cache (no cache would take more), and
// the most a kept body is grown by at once.
constexpr std::int64_t kCachedBodyLimit = 1 << 20;
constexpr std::int64_t kReserveLimit = std::int64_t{512} << 20;
}  // namespace

bool Run::cookies_handled() const {
  return req.should_handle_cookies && core->config.should_set_cookies && core->config.cookie_storage != nullptr;
}

void Run::store_cookies() {
  if (!cookies_handled() || block.set_cookies.empty()) return;
  std::vector<Cookie> parsed;
  for (const auto& line : block.set_cookies) {
    if (auto c = Cookie::from_set_cookie(line, *req.url)) parsed.push_back(std::move(*c));
  }
  if (!parsed.empty()) {
    core->config.cookie_storage->set_cookies(parsed, *req.url, req.main_document_url, core->config.cookie_accept_policy);
  }
}

bool Run::is_auth_challenge() const {
  if (block.status == 401) {
    auto v = block_headers().get("WWW-Authenticate");
    return v && parse_auth_offer(*v);
  }
  if (block.status == 407) {
    auto v = block_headers().get("Proxy-Authenticate");
    return v && parse_auth_offer(*v);
  }
  return false;
}

bool Run::end_of_headers() {
  store_cookies();
  if ((is_redirect_status(block.status) && block_headers().contains("Location")) || is_auth_challenge() ||
      (auth.credential && block.status == 401)) {
    block.candidate = true;
    return true;
  }
  return deliver_response(response_now());
}

bool Run::open_download_file(const Response& response) {
  std::int64_t expected = response.expected_content_length;
  if (tr.resume) {
    if (block.status == 206) {
      download.path = tr.resume->file;
      download.file = std::fopen(download.path.c_str(), "ab");
      download.written = tr.resume->offset;
      auto offset = tr.resume->offset;
      auto total = expected >= 0 ? offset + expected : -1;
      post_download_resumed(offset, total);
    } else {
      download.path = tr.resume->file;
      download.file = std::fopen(download.path.c_str(), "wb");
      download.written = 0;
      post_download_resumed(0, expected);
    }
  } else {
    auto templ = (download_directory() / "CFNetworkDownload_XXXXXX.tmp").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), 4);
    if (fd >= 0) {
      download.file = ::fdopen(fd, "wb");
      if (!download.file) ::close(fd);
      download.path = buf.data();
    }
  }
  if (!download.file) {
    abort = Abort::create_failed;
    return false;
  }
  return true;
}

void Run::post_download_resumed(std::int64_t offset, std::int64_t total) {
  if (completion_task || !core->implements(Callback::download_resumed)) return;
  auto t = task;
  core->post([t, offset, total](Session& s, SessionDelegate* d) {
    if (d && d->implements(Callback::download_resumed)) d->did_resume_at_offset(s, static_cast<DownloadTask&>(*t), offset, total);
  });
}

bool Run::deliver_response(const std::shared_ptr<const Response>& shared) {
  hop.delivered = true;
  const Response& response = *shared;
  {
    platform::MutexLock lk(task->m_);
    task->response_ = shared;
    task->expected_receive_ = response.expected_content_length;
  }
  if (task->kind() == Task::Kind::download) return open_download_file(response);
  // The body is kept only for a reader of the whole: the completion handler,
  // or a will-cache call for a body no larger than a cache would take.
  const std::int64_t expected = response.expected_content_length;
  kept.keep = completion_task ||
              (core->implements(Callback::data_will_cache) && cacheable(response) && expected <= kCachedBodyLimit);
  // Grown to the announced length at once: doubling a large body would
  // briefly hold it twice.
  if (kept.keep && expected > 0) kept.data.reserve(static_cast<std::size_t>(std::min(expected, kReserveLimit)));
  if (completion_task) return true;
  if (core->implements(Callback::data_received) && !kept.backlog) kept.backlog = std::make_shared<ReaderBacklog>();
  if (!core->implements(Callback::data_response)) return true;
  auto answer = make_answer<ResponseDisposition>();
  auto t = task;
  const auto asked = deadline_now();
  core->post([t, shared, answer](Session& s, SessionDelegate* d) {
    auto handler = [answer](ResponseDisposition disp) { answer->set(disp); };
    if (d && d->implements(Callback::data_response)) d->did_receive_response(s, static_cast<DataTask&>(*t), *shared, handler);
    else handler(ResponseDisposition::allow);
  });
  // The body waits (paused in write_cb) until the answer is there.
  disposition_pending = true;
  await<ResponseDisposition>(asked, answer,
                             [this, shared](std::optional<ResponseDisposition> disp) REQUIRES(lane->baton) {
                               disposition_pending = false;
                               if (disp) {
                                 switch (*disp) {
                                   case ResponseDisposition::cancel: abort = Abort::cancelled; break;
                                   case ResponseDisposition::become_download:
                                     if (!become_download(*shared) && abort == Abort::none)
                                       abort = Abort::create_failed;
                                     break;
                                   case ResponseDisposition::allow:
                                   case ResponseDisposition::become_stream: break;
                                 }
                               }
                               settle_disposition(disp);
                             });
  return true;
}

void Run::settle_disposition(std::optional<ResponseDisposition> disp) {
  const bool stop = !disp || abort != Abort::none;
  if (after_disposition) {
    // A block delivered after its hop: its buffered body follows.
    auto then = std::exchange(after_disposition, nullptr);
    if (stop) return finish(abort_error(CURLE_OK));
    return then();
  }
  if (hop.in_multi) {
    if (stop) return stop_hop();
    if (hop.recv_paused) {
      hop.recv_paused = false;
      if (!hop.paused && !hop.reader_paused) curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    return;
  }
  maybe_after_hop();  // the hop ended meanwhile (an answer with no body)
}

bool Run::cacheable(const Response& response) const {
  if (!core->config.has_url_cache || response.status != 200 || req.method != "GET") return false;
  const std::string* cache_control = response.header_fields.find("Cache-Control");
  return !cache_control || lower(*cache_control).find("no-store") == std::string::npos;
}

bool Run::deliver_body(const char* p, std::size_t n) {
  if (n == 0) return true;
  {
    platform::MutexLock lk(task->m_);
    task->received_ += static_cast<std::int64_t>(n);
  }
  if (task->kind() == Task::Kind::download) {
    if (std::fwrite(p, 1, n, download.file) != n) {
      abort = Abort::write_failed;
      return false;
    }
    download.written += static_cast<std::int64_t>(n);
    if (!completion_task && core->implements(Callback::download_wrote)) {
      auto t = task;
      std::int64_t written = static_cast<std::int64_t>(n), total = download.written,
                   expected = task->bytes_expected_to_receive();
      if (expected >= 0 && tr.resume && block.status == 206) expected += tr.resume->offset;
      core->post([t, written, total, expected](Session& s, SessionDelegate* d) {
        if (d && d->implements(Callback::download_wrote)) d->did_write_data(s, static_cast<DownloadTask&>(*t), written, total, expected);
      });
    }
    return true;
  }
  if (kept.keep) {
    if (!completion_task && kept.data.size() + n > static_cast<std::size_t>(kCachedBodyLimit)) {
      // Past what a cache would take: no will-cache call, nothing kept.
      kept.keep = false;
      kept.data = Bytes();
    } else {
      kept.data.insert(kept.data.end(), p, p + n);
    }
  }
  if (kept.backlog) {
    auto t = task;
    auto chunk = std::make_shared<Bytes>(p, p + n);
    auto backlog = kept.backlog;
    backlog->bytes.fetch_add(static_cast<std::int64_t>(n));
    Engine* engine = &lane->engine;
    core->post([t, chunk, backlog, engine](Session& s, SessionDelegate* d) {
      if (d && d->implements(Callback::data_received)) d->did_receive_data(s, static_cast<DataTask&>(*t), *chunk);
      const auto size = static_cast<std::int64_t>(chunk->size());
      // The paused transfer goes on once the delegate caught up.
      if (backlog->bytes.fetch_sub(size) - size <= ReaderBacklog::kLow && backlog->waiting.exchange(false))
        wake_engine(*engine);
    });
  }
  return true;
}

bool Run::reader_behind() const { return kept.backlog && kept.backlog->bytes.load() > ReaderBacklog::kLow; }

std::size_t Run::header_cb(char* p, std::size_t size, std::size_t n, void* arg) {
  auto& r = *static_cast<Run*>(arg);
  r.lane->baton.assert_held();
  return r.on_header(std::string_view(p, size * n));
}

std::size_t Run::on_header(std::string_view text) {
  const std::size_t len = text.size();
  touch();
  hop.answered = true;
  const HeaderLine line = parse_header_line(text);
  if (line.kind == HeaderLine::Kind::status) {
    block = ResponseBlock();
    block.status = line.status;
    block.in_block = true;
    return len;
  }
  if (line.kind == HeaderLine::Kind::end) {
    if (!block.in_block) return len;
    block.in_block = false;
    if (block.status / 100 == 1) return len;
    return end_of_headers() ? len : 0;
  }
  if (!block.in_block || line.kind != HeaderLine::Kind::field) return len;
  // Set-Cookie lines are kept one by one: their Expires dates hold commas.
  if (iequals(line.name, "Set-Cookie")) block.set_cookies.emplace_back(line.value);
  if (block.response) {
    // The fields went into the response: take them back before adding.
    block.headers = block.response->header_fields;
    block.response.reset();
  }
  block.headers.add(line.name, line.value);
  return len;
}

std::size_t Run::write_cb(char* p, std::size_t size, std::size_t n, void* arg) {
  auto& r = *static_cast<Run*>(arg);
  r.lane->baton.assert_held();
  return r.on_body(p, size * n);
}

std::size_t Run::on_body(char* p, std::size_t len) {
  if (should_stop()) return 0;
  // The body waits for the response's disposition, while the task is
  // suspended, or while the delegate has too much of it still to read: curl
  // keeps it and hands it over again once unpaused.
  if (disposition_pending) {
    hop.recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (suspended()) {
    hop.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (kept.backlog && kept.backlog->bytes.load() > ReaderBacklog::kHigh) {
    // Marked before the second look: a reader that catches up meanwhile wakes the engine.
    kept.backlog->waiting.store(true);
    if (kept.backlog->bytes.load() > ReaderBacklog::kLow) {
      hop.reader_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  if (block.candidate || !hop.delivered) {
    block.buffered.insert(block.buffered.end(), p, p + len);
    return len;
  }
  return deliver_body(p, len) ? len : 0;
}

std::size_t Run::read_cb(char* p, std::size_t size, std::size_t n, void* arg) {
  auto& r = *static_cast<Run*>(arg);
  r.lane->baton.assert_held();
  if (r.should_stop()) return CURL_READFUNC_ABORT;
  if (r.suspended()) {
    r.hop.paused = true;
    return CURL_READFUNC_PAUSE;
  }
  std::size_t len = size * n;
  if (r.body.kind == BodyKind::file) return std::fread(p, 1, len, r.body.file);
  if (r.body.kind == BodyKind::stream && r.body.stream) {
    auto got = r.body.stream->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), len));
    if (got < 0) {
      r.abort = Abort::body_stream;
      return CURL_READFUNC_ABORT;
    }
    return static_cast<std::size_t>(got);
  }
  return 0;
}

int Run::seek_cb(void* arg, curl_off_t offset, int origin_) {
  auto& r = *static_cast<Run*>(arg);
  r.lane->baton.assert_held();
  if (r.body.kind == BodyKind::file && r.body.file && origin_ == SEEK_SET) {
    return std::fseek(r.body.file, static_cast<long>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
  // A stream cannot go back. Asked to rewind for a send again with no answer
  // since the last one, curl is about to replay the request (see prereq_cb).
  if (r.hop.sends > 0 && !r.hop.answered && !r.hop.replayable) r.abort = Abort::lost;
  return CURL_SEEKFUNC_CANTSEEK;
}

int Run::progress_cb(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& r = *static_cast<Run*>(arg);
  r.lane->baton.assert_held();
  if (r.should_stop()) return 1;
  if (r.hop.paused) return 0;  // suspended: the clocks stand still
  if (ulnow != r.hop.ul_seen) {
    r.hop.ul_seen = ulnow;
    r.touch();
  }
  // A request curl sends again (a replay on a fresh connection) counts its
  // body from zero: only bytes past the most already reported are progress.
  if (ulnow > r.hop.last_ul) {
    std::int64_t sent = ulnow - r.hop.last_ul;
    r.hop.last_ul = ulnow;
    std::int64_t total = ulnow, expected = r.body.size;
    {
      platform::MutexLock lk(r.origin->m_);
      r.origin->sent_ = total;
    }
    if (r.core->implements(Callback::task_sent_body)) {
      auto t = r.task;
      r.core->post([t, sent, total, expected](Session& s, SessionDelegate* d) {
        if (d && d->implements(Callback::task_sent_body)) d->did_send_body_data(s, *t, sent, total, expected);
      });
    }
  }
  if (r.hop.reader_paused) r.touch();  // waiting for the delegate, not the server
  if (r.time_is_up()) {
    r.abort = Abort::timed_out;
    return 1;
  }
  return 0;
}

int Run::sockopt_cb(void* arg, curl_socket_t fd, curlsocktype) {
  auto& r = *static_cast<Run*>(arg);
  r.lane->baton.assert_held();
  r.lane->sockets[fd] = {};
  r.hop.socket_fd = fd;
  r.hop.socket_received = 0;  // a new socket, nothing received yet
  return CURL_SOCKOPT_OK;
}

int Lane::closesocket_cb(void* arg, curl_socket_t fd) {
  auto& lane = *static_cast<Lane*>(arg);
  lane.assert_connections_here();
  lane.sockets.erase(fd);
  return ::close(fd);
}

// Called before each send of the request, the first one and any that curl
// makes on its own: when a reused connection dies before an answer, curl
// sends the whole request again on a fresh one. A request that may not be
// replayed fails there with the connection lost instead; its first send
// may already have reached the server.
int Run::prereq_cb(void* arg, char*, char*, int, int) {
  auto& r = *static_cast<Run*>(arg);
  r.lane->baton.assert_held();
  if (r.hop.sends > 0 && !r.hop.answered && !r.hop.replayable) {
    r.abort = Abort::lost;
    return CURL_PREREQFUNC_ABORT;
  }
  ++r.hop.sends;
  r.hop.answered = false;
  r.find_socket();
  r.claim_connection_tls();
  return CURL_PREREQFUNC_OK;
}

}  // namespace platform::net::detail
