#pragma once
// The parts of a transfer (Run, transfer.h), each with one job: the request
// body of a hop, the hop on the curl handle, the current response block, the
// body kept for a reader, the download file, authentication and trust, and
// the waits on a delegate answer. They hold state only; the run's methods
// drive them on its engine's driving thread (the run guards each part by
// that engine's baton).
#include <curl/curl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/session_internal.h"

namespace platform::net::detail {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The request body of the current hop.
struct RequestBody {
  enum class Kind { none, data, file, stream };
  Kind kind = Kind::none;
  const Bytes* bytes = nullptr;  // Kind::data
  FILE* file = nullptr;          // Kind::file
  std::shared_ptr<foundation::InputStream> stream;
  std::int64_t size = -1;

  RequestBody() = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody() { clear(); }
  // Closes the file and the stream: no body.
  void clear() {
    kind = Kind::none;
    bytes = nullptr;
    size = -1;
    if (file) std::fclose(file);
    file = nullptr;
    if (stream) stream->close();
    stream = nullptr;
  }
};

// One hop of the request on the curl handle: made anew at each launch.
struct Hop {
  bool in_multi = false;       // the handle is in the engine's multi handle
  bool paused = false;         // the task is suspended: curl paused, time-outs stopped
  bool recv_paused = false;    // the body waits for the response's disposition
  bool reader_paused = false;  // the body waits for the delegate to read what it was given
  bool delivered = false;      // a final response went to the task
  std::optional<CURLcode> rc;  // the hop ended; handled once no disposition is pending
  TaskMetrics::Transaction tx;
  Slist headers, connect_to;
  std::string url;
  // The hop's connection: the socket curl made for it, else (a reused
  // connection) the one curl names; the bytes it had received at the last
  // look (-1 before a reused connection's first look), and when that look
  // was (steady time).
  curl_socket_t socket_fd = CURL_SOCKET_BAD;
  std::int64_t socket_received = -1;
  std::chrono::steady_clock::time_point socket_looked;
  // Upload progress: the most body bytes reported sent, and curl's count at
  // the last look.
  curl_off_t last_ul = 0;
  curl_off_t ul_seen = 0;
  // Sends of the request. curl sends a request again on a fresh connection
  // when a reused one dies before any answer; only a hop that may be
  // replayed lets it (see Run::prereq_cb).
  bool replayable = true;
  int sends = 0;
  bool answered = false;                  // a response line arrived since the last send
  char curl_error[CURL_ERROR_SIZE] = {};  // curl's text of the hop's failure
};

// The current header block (one per response of a hop): made anew at each
// status line.
struct ResponseBlock {
  int status = 0;
  Headers headers;
  std::vector<std::string> set_cookies;
  bool in_block = false;
  // The block's response, made once when first asked for (Run::response_now).
  std::shared_ptr<const Response> response;
  bool candidate = false;  // redirect or authentication: body buffered, decided after the hop
  Bytes buffered;
};

// Body bytes handed to the delegate and not read yet: past a limit the
// transfer pauses until the delegate catches up, so a body streamed to a
// slow reader is not held in memory whole.
struct ReaderBacklog {
  static constexpr std::int64_t kHigh = 4 << 20;
  static constexpr std::int64_t kLow = 1 << 20;
  std::atomic<std::int64_t> bytes{0};
  std::atomic<bool> waiting{false};  // the transfer paused for it
};

// The answer's body, kept only for a reader of the whole: a completion
// handler, or a will-cache call.
struct KeptBody {
  bool keep = false;
  Bytes data;
  std::shared_ptr<ReaderBacklog> backlog;  // the delegate's did-receive-data calls
};

// The download file.
struct DownloadFile {
  FILE* file = nullptr;
  std::filesystem::path path;
  std::int64_t written = 0;

  DownloadFile() = default;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile() { close(); }
  void close() {
    if (!file) return;
    std::fflush(file);
    std::fclose(file);
    file = nullptr;
  }
};

// A trust or authentication answer of the delegate.
using ChallengeReply = std::pair<AuthDisposition, std::optional<Credential>>;

// Authentication of the request (Basic, Digest).
struct Authentication {
  std::optional<std::pair<std::string, std::string>> credential;
  long scheme = CURLAUTH_BASIC;
  int rounds = 0;
  bool default_tried = false;
};

// Server trust: a trust answer asked during a handshake stops the handshake,
// and the hop starts again with the answer for that chain once it is there.
// A TLS connection outlives the transfer that opened it: its certificate
// check (a renegotiation on a later request too) goes to the transfer that
// uses the connection now, named on the connection's SSL_CTX (curl makes one
// per connection); with none, the check fails.
struct ServerTrust {
  std::shared_ptr<Answer<ChallengeReply>> asked;
  std::string chain;
  std::optional<std::pair<std::string, ChallengeReply>> decided;
  void* ctx = nullptr;  // the SSL_CTX of the hop's connection, while the hop runs
};

// What the run waits for: a delegate answer, with the deadline of the wait
// (the idle time-out or the request's total, whichever comes first). Once
// the answer is there, `then(true)`; when the task stops or the deadline
// passes, `then(false)`.
struct DelegateWait {
  std::function<bool()> ready;
  std::function<void(bool)> then;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace platform::net::detail
