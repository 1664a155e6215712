// The transfer's callbacks: curl's header, body, upload and progress
// callbacks and what they hand the task: the response, its cookies, the
// body or the download file.
#include "platform/net/transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/base/thread_safety.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/net/session_internal.h"
#include "platform/kernel/threads.h"

namespace platform::net::detail {

bool Run::cookies_handled() const {
  return req.should_handle_cookies && core->config.should_set_cookies && core->config.cookie_storage != nullptr;
}

void Run::store_cookies() {
  if (!cookies_handled() || set_cookies.empty()) return;
  std::vector<Cookie> parsed;
  for (const auto& line : set_cookies) {
    if (auto c = Cookie::from_set_cookie(line, *req.url)) parsed.push_back(std::move(*c));
  }
  if (!parsed.empty()) {
    core->config.cookie_storage->set_cookies(parsed, *req.url, req.main_document_url, core->config.cookie_accept_policy);
  }
}

bool Run::is_auth_challenge() const {
  if (status == 401) {
    auto v = block_headers().get("WWW-Authenticate");
    return v && parse_auth_offer(*v);
  }
  if (status == 407) {
    auto v = block_headers().get("Proxy-Authenticate");
    return v && parse_auth_offer(*v);
  }
  return false;
}

bool Run::end_of_headers() {
  store_cookies();
  if ((is_redirect_status(status) && block_headers().contains("Location")) || is_auth_challenge() ||
      (credential && status == 401)) {
    candidate = true;
    return true;
  }
  return deliver_response(response_now());
}

bool Run::open_download_file(const Response& response) {
  std::int64_t expected = response.expected_content_length;
  if (tr.resume) {
    if (status == 206) {
      file_path = tr.resume->file;
      file = std::fopen(file_path.c_str(), "ab");
      file_written = tr.resume->offset;
      auto offset = tr.resume->offset;
      auto total = expected >= 0 ? offset + expected : -1;
      post_download_resumed(offset, total);
    } else {
      file_path = tr.resume->file;
      file = std::fopen(file_path.c_str(), "wb");
      file_written = 0;
      post_download_resumed(0, expected);
    }
  } else {
    auto templ = (download_directory() / "CFNetworkDownload_XXXXXX.tmp").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), 4);
    if (fd >= 0) {
      file = ::fdopen(fd, "wb");
      if (!file) ::close(fd);
      file_path = buf.data();
    }
  }
  if (!file) {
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
  delivered = true;
  const Response& response = *shared;
  {
    platform::MutexLock lk(task->m_);
    task->response_ = shared;
    task->expected_receive_ = response.expected_content_length;
  }
  if (task->kind() == Task::Kind::download) return open_download_file(response);
  keep_data = completion_task || (core->implements(Callback::data_will_cache) && cacheable(response));
  if (completion_task || !core->implements(Callback::data_response)) return true;
  auto answer = std::make_shared<Answer<ResponseDisposition>>();
  auto t = task;
  const auto asked = deadline_now();
  core->post([t, shared, answer](Session& s, SessionDelegate* d) {
    auto handler = [answer](ResponseDisposition disp) { answer->set(disp); };
    if (d && d->implements(Callback::data_response)) d->did_receive_response(s, static_cast<DataTask&>(*t), *shared, handler);
    else handler(ResponseDisposition::allow);
  });
  // The body waits (paused in write_cb) until the answer is there.
  disposition_pending = true;
  await<ResponseDisposition>(asked, answer, [this, shared](std::optional<ResponseDisposition> disp) {
    disposition_pending = false;
    if (disp) {
      switch (*disp) {
        case ResponseDisposition::cancel: abort = Abort::cancelled; break;
        case ResponseDisposition::become_download:
          if (!become_download(*shared) && abort == Abort::none) abort = Abort::create_failed;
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
  if (in_multi) {
    if (stop) return stop_hop();
    if (recv_paused) {
      recv_paused = false;
      if (!paused) curl_easy_pause(easy, CURLPAUSE_CONT);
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
    if (std::fwrite(p, 1, n, file) != n) {
      abort = Abort::write_failed;
      return false;
    }
    file_written += static_cast<std::int64_t>(n);
    if (!completion_task && core->implements(Callback::download_wrote)) {
      auto t = task;
      std::int64_t written = static_cast<std::int64_t>(n), total = file_written, expected = task->bytes_expected_to_receive();
      if (expected >= 0 && tr.resume && status == 206) expected += tr.resume->offset;
      core->post([t, written, total, expected](Session& s, SessionDelegate* d) {
        if (d && d->implements(Callback::download_wrote)) d->did_write_data(s, static_cast<DownloadTask&>(*t), written, total, expected);
      });
    }
    return true;
  }
  if (keep_data) data.insert(data.end(), p, p + n);
  if (!completion_task && core->implements(Callback::data_received)) {
    auto t = task;
    auto chunk = std::make_shared<Bytes>(p, p + n);
    core->post([t, chunk](Session& s, SessionDelegate* d) {
      if (d && d->implements(Callback::data_received)) d->did_receive_data(s, static_cast<DataTask&>(*t), *chunk);
    });
  }
  return true;
}

std::size_t Run::header_cb(char* p, std::size_t size, std::size_t n, void* arg) {
  auto& r = *static_cast<Run*>(arg);
  std::size_t len = size * n;
  r.touch();
  r.answered = true;
  const HeaderLine line = parse_header_line(std::string_view(p, len));
  if (line.kind == HeaderLine::Kind::status) {
    r.status = line.status;
    r.headers = Headers();
    r.block_response.reset();
    r.set_cookies.clear();
    r.block_body.clear();
    r.candidate = false;
    r.in_block = true;
    return len;
  }
  if (line.kind == HeaderLine::Kind::end) {
    if (!r.in_block) return len;
    r.in_block = false;
    if (r.status / 100 == 1) return len;
    return r.end_of_headers() ? len : 0;
  }
  if (!r.in_block || line.kind != HeaderLine::Kind::field) return len;
  // Set-Cookie lines are kept one by one: their Expires dates hold commas.
  if (iequals(line.name, "Set-Cookie")) r.set_cookies.emplace_back(line.value);
  if (r.block_response) {
    // The fields went into the response: take them back before adding.
    r.headers = r.block_response->header_fields;
    r.block_response.reset();
  }
  r.headers.add(line.name, line.value);
  return len;
}

std::size_t Run::write_cb(char* p, std::size_t size, std::size_t n, void* arg) {
  auto& r = *static_cast<Run*>(arg);
  std::size_t len = size * n;
  if (r.should_stop()) return 0;
  // The body waits for the response's disposition, or while the task is
  // suspended: curl keeps it and hands it over again once unpaused.
  if (r.disposition_pending) {
    r.recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r.suspended()) {
    r.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r.candidate || !r.delivered) {
    r.block_body.insert(r.block_body.end(), p, p + len);
    return len;
  }
  return r.deliver_body(p, len) ? len : 0;
}

std::size_t Run::read_cb(char* p, std::size_t size, std::size_t n, void* arg) {
  auto& r = *static_cast<Run*>(arg);
  if (r.should_stop()) return CURL_READFUNC_ABORT;
  if (r.suspended()) {
    r.paused = true;
    return CURL_READFUNC_PAUSE;
  }
  std::size_t len = size * n;
  if (r.body_kind == BodyKind::file) return std::fread(p, 1, len, r.upload_file);
  if (r.body_kind == BodyKind::stream && r.stream) {
    auto got = r.stream->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), len));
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
  if (r.body_kind == BodyKind::file && r.upload_file && origin_ == SEEK_SET) {
    return std::fseek(r.upload_file, static_cast<long>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
  // A stream cannot go back. Asked to rewind for a send again with no answer
  // since the last one, curl is about to replay the request (see prereq_cb).
  if (r.sends > 0 && !r.answered && !r.replayable) r.abort = Abort::lost;
  return CURL_SEEKFUNC_CANTSEEK;
}

int Run::progress_cb(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& r = *static_cast<Run*>(arg);
  if (r.should_stop()) return 1;
  if (r.paused) return 0;  // suspended: the clocks stand still
  if (ulnow != r.ul_seen) {
    r.ul_seen = ulnow;
    r.touch();
  }
  // A request curl sends again (a replay on a fresh connection) counts its
  // body from zero: only bytes past the most already reported are progress.
  if (ulnow > r.last_ul) {
    std::int64_t sent = ulnow - r.last_ul;
    r.last_ul = ulnow;
    std::int64_t total = ulnow, expected = r.body_size;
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
  if (r.time_is_up()) {
    r.abort = Abort::timed_out;
    return 1;
  }
  return 0;
}

int Run::sockopt_cb(void* arg, curl_socket_t fd, curlsocktype) {
  auto& r = *static_cast<Run*>(arg);
  r.core->sockets[fd] = {};
  r.socket_fd = fd;
  r.socket_received = 0;  // a new socket, nothing received yet
  return CURL_SOCKOPT_OK;
}

int Run::closesocket_cb(void* arg, curl_socket_t fd) {
  static_cast<SessionCore*>(arg)->sockets.erase(fd);
  return ::close(fd);
}

// Called before each send of the request, the first one and any that curl
// makes on its own: when a reused connection dies before an answer, curl
// sends the whole request again on a fresh one. A request that may not be
// replayed fails there with the connection lost instead; its first send
// may already have reached the server.
int Run::prereq_cb(void* arg, char*, char*, int, int) {
  auto& r = *static_cast<Run*>(arg);
  if (r.sends > 0 && !r.answered && !r.replayable) {
    r.abort = Abort::lost;
    return CURL_PREREQFUNC_ABORT;
  }
  ++r.sends;
  r.answered = false;
  r.find_socket();
  r.claim_connection_tls();
  return CURL_PREREQFUNC_OK;
}

}  // namespace platform::net::detail
