#pragma once
// One transfer: a task run to its end on a curl handle borrowed from its
// session, hop by hop (redirects, authentication), with its curl callbacks,
// its TLS trust check and its download file. A run never blocks: it waits for
// the network and for delegate answers as a state the engine's event thread
// comes back to. Every call runs on that thread.
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/thread_safety.h"
#include "platform/net/session_internal.h"

namespace platform::net::detail {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Url;
namespace ue = foundation::url_error;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// ASCII lower case.
std::string lower(std::string_view s);
bool is_redirect_status(int s);

enum class Abort {
  none,
  cancelled,
  timed_out,
  lost,
  trust_failed,
  write_failed,
  create_failed,
  body_stream,
  trust_asked
};

struct Run {
  CURL* easy;
  std::shared_ptr<Task> task;    // the task callbacks go to (changes when a data task becomes a download)
  std::shared_ptr<Task> origin;  // the task the engine runs
  Transfer& tr;
  std::shared_ptr<SessionCore> core;
  bool completion_task;

  Request req;
  bool req_published = true;  // req is the task's current request (set there when it changes)
  double idle = 60;
  Clock::time_point last_activity = deadline_now();
  Clock::time_point resource_deadline;
  // The hop's connection: the socket curl made for it, else (a reused
  // connection) the one curl names; the bytes it had received at the last
  // look (-1 before a reused connection's first look), and when that look
  // was (steady time).
  curl_socket_t socket_fd = CURL_SOCKET_BAD;
  std::int64_t socket_received = -1;
  Clock::time_point socket_looked;
  static constexpr auto kSocketLook = std::chrono::milliseconds(20);
  Abort abort = Abort::none;

  // The current header block (one per response of a hop).
  int status = 0;
  Headers headers;
  std::vector<std::string> set_cookies;
  bool in_block = false;
  // The response of the current block, made once when first asked for
  // (response_now()); dropped whenever the block changes.
  std::shared_ptr<const Response> block_response;
  bool candidate = false;  // redirect or authentication: body buffered, decided after the hop
  bool delivered = false;  // a final response went to the task
  Bytes block_body;

  // Body of the request for the current hop.
  enum class BodyKind { none, data, file, stream } body_kind = BodyKind::none;
  const Bytes* body_bytes = nullptr;
  FILE* upload_file = nullptr;
  std::shared_ptr<foundation::InputStream> stream;
  std::int64_t body_size = -1;
  curl_off_t last_ul = 0;  // the most body bytes reported sent in this hop
  curl_off_t ul_seen = 0;  // curl's count at the last look

  // Sends of the current hop's request. curl sends a request again on a
  // fresh connection when a reused one dies before any answer; only a hop
  // that may be replayed lets it (see prereq_cb).
  bool replayable = true;
  int sends = 0;
  bool answered = false;  // a response line arrived since the last send

  char curl_error[CURL_ERROR_SIZE] = {};  // curl's text of the hop's failure
  bool head_too_large(CURLcode rc) const;

  // Data.
  Bytes data;
  bool keep_data = false;

  // Download file.
  FILE* file = nullptr;
  fs::path file_path;
  std::int64_t file_written = 0;

  // Authentication.
  std::optional<std::pair<std::string, std::string>> credential;
  long auth_scheme = CURLAUTH_BASIC;
  int auth_rounds = 0;
  bool default_credential_tried = false;

  TaskMetrics metrics;

  Run(CURL* e, std::shared_ptr<Task> t, Transfer& transfer, std::shared_ptr<SessionCore> c)
      : easy(e), task(t), origin(std::move(t)), tr(transfer), core(std::move(c)), completion_task(transfer.has_completion()) {}
  ~Run() {
    release_tls();
    if (upload_file) std::fclose(upload_file);
    if (file) std::fclose(file);
    if (stream) stream->close();
  }

  // The time the idle and total time-outs are measured on (see
  // set_timeouts_on_dispatch_clock_for_testing).
  static Clock::time_point deadline_now();
  void touch() { last_activity = deadline_now(); }
  // True when the connection's socket received a byte since the last look
  // (a part of a header line counts too).
  bool socket_received_more();
  // True once the idle or the total time-out has passed; a byte the
  // connection received since the last look restarts the idle clock first.
  bool time_is_up();

  // Either task counts: the data task the caller made, and the download it
  // became (`task`, once the delegate chose so).
  bool cancelled() {
    {
      platform::MutexLock lk(origin->m_);
      if (origin->cancelled_) return true;
    }
    if (task == origin) return false;
    platform::MutexLock lk(task->m_);
    return task->cancelled_;
  }
  // True when the transfer must stop; records why.
  bool should_stop() {
    if (abort != Abort::none) return true;
    if (cancelled()) abort = Abort::cancelled;
    else if (tr.network_lost.load()) abort = Abort::lost;
    return abort != Abort::none;
  }
  // The current task's state: once a download, the download's.
  bool suspended() {
    platform::MutexLock lk(task->m_);
    return task->state_ == TaskState::suspended && !task->cancelled_;
  }

  // ---- waiting (the engine's event thread comes back to a run) ------------------
  // What the run waits for: a delegate answer, with the deadline of the wait
  // (the idle time-out or the request's total, whichever comes first). Once
  // the answer is there, `then(true)`; when the task stops or the deadline
  // passes, `then(false)` with `abort` set.
  struct Wait {
    std::function<bool()> ready;
    std::function<void(bool)> then;
    Clock::time_point deadline;
  };
  std::optional<Wait> waiting;
  // `asked`: when the question was posted (taken before the post: once posted,
  // the answer, or a test's clock, may move on before this runs).
  template <class T>
  void await(Clock::time_point asked, std::shared_ptr<Answer<T>> answer, std::function<void(std::optional<T>)> then) {
    auto deadline = std::min(asked + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle)),
                             resource_deadline);
    waiting = Wait{[answer] { return answer->ready(); },
                   [answer, then = std::move(then)](bool ok) { then(ok ? answer->get() : std::nullopt); }, deadline};
  }
  // The engine's turn: suspension, answers, cancellation, time-outs.
  void service(bool stopping);
  // The engine's wake-up time for this run (its deadlines), else max.
  Clock::time_point next_deadline() const;

  // State of the current hop on the engine's multi handle.
  CURLM* multi = nullptr;
  bool in_multi = false;
  bool done = false;         // the task's end is queued: the engine drops the run
  bool paused = false;       // the task is suspended: curl paused, time-outs stopped
  bool recv_paused = false;  // the body waits for the response's disposition
  bool disposition_pending = false;
  std::optional<CURLcode> hop_rc;           // the hop ended; handled once no disposition is pending
  std::function<void()> after_disposition;  // a buffered block waits for its disposition
  TaskMetrics::Transaction hop_tx;
  Slist hop_headers, hop_connect_to;
  std::string hop_url;
  // A trust answer asked during a handshake: the handshake stops, and the hop
  // starts again with the answer for that chain once it is there.
  using ChallengeReply = std::pair<AuthDisposition, std::optional<Credential>>;
  std::shared_ptr<Answer<ChallengeReply>> trust_asked;
  std::string trust_chain;
  std::optional<std::pair<std::string, ChallengeReply>> trust_decided;

  // Posts a challenge to the delegate: its answer comes in the returned slot.
  std::shared_ptr<Answer<ChallengeReply>> ask_challenge(const Challenge& challenge, bool session_level);

  // ---- TLS --------------------------------------------------------------------
  // A TLS connection outlives the transfer that opened it: its certificate
  // check (a renegotiation on a later request too) goes to the transfer that
  // uses the connection now, found by the connection's SSL_CTX (curl makes
  // one per connection); with none, the check fails.
  void* tls_ctx = nullptr;  // the SSL_CTX of the hop's connection, while the hop runs
  void claim_tls(void* ctx);
  void claim_connection_tls();  // a reused connection's (prereq_cb)
  void release_tls();
  bool verify_server(X509_STORE_CTX* x);
  static int verify_cb(X509_STORE_CTX* x, void* arg);
  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* arg);

  // ---- responses ----------------------------------------------------------------
  bool cookies_handled() const;
  void store_cookies();

  // The current block's response, shared by the task, the delegate calls and
  // the metrics. The block's fields move into it: read them with block_headers().
  const std::shared_ptr<const Response>& response_now() {
    if (!block_response) block_response = std::make_shared<const Response>(Response::http(*req.url, status, std::move(headers)));
    return block_response;
  }
  const Headers& block_headers() const { return block_response ? block_response->header_fields : headers; }

  bool is_auth_challenge() const;

  // End of a header block: store its cookies, then decide whether the block
  // is final. Returns false to stop the transfer.
  bool end_of_headers();
  bool open_download_file(const Response& response);
  void post_download_resumed(std::int64_t offset, std::int64_t total);
  // Gives the task its response and, when the delegate decides, asks for the
  // disposition (applied in settle_disposition). False stops the transfer.
  bool deliver_response(const std::shared_ptr<const Response>& shared);
  void settle_disposition(std::optional<ResponseDisposition> disp);
  bool become_download(const Response& response);
  bool cacheable(const Response& response) const;
  bool deliver_body(const char* p, std::size_t n);

  // ---- curl callbacks ---------------------------------------------------------------
  static std::size_t header_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static std::size_t read_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static int seek_cb(void* arg, curl_off_t offset, int origin_);
  static int progress_cb(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  static int sockopt_cb(void* arg, curl_socket_t fd, curlsocktype purpose);
  static int closesocket_cb(void* arg, curl_socket_t fd);
  static int prereq_cb(void* arg, char*, char*, int, int);

  // ---- one hop ----------------------------------------------------------------------
  // Sets up the request body; `ready` runs once it is there (a stream may be
  // asked of the delegate first). False: failed or stopped (err set or abort).
  enum class BodyStep { ready, failed, asked };
  BodyStep prepare_body(std::optional<Error>& err);
  // Header fields holding CR, LF or NUL would be sent as more lines.
  bool headers_are_safe() const;
  Slist build_headers();
  void next_hop();
  void launch();
  void hop_ended(CURLcode rc);
  void stop_hop();
  void maybe_after_hop();
  std::optional<Error> hop_error(CURLcode rc);
  void record_metrics(TaskMetrics::Transaction tx);
  Error abort_error(CURLcode rc);
  // The connection of the hop, known from curl's ports (see socket_received_more).
  void find_socket();

  // ---- redirects and authentication ------------------------------------------------------
  std::optional<Request> redirected_request();
  void after_hop(std::optional<Error> err);
  void follow_redirect(std::optional<Request> next);
  void handle_auth();
  void decide_auth(const std::optional<ChallengeReply>& reply, bool asked, const Challenge& challenge, long scheme);

  // A buffered block becomes the task's final response, then `then` runs.
  void deliver_block(std::function<void()> then);
  void start();
  void finish(std::optional<Error> err);
  // Gives the handle and the host slot back (before the completion is queued,
  // so a task the completion starts reuses the connection).
  std::function<void()> release;
  std::size_t redirects = 0;
  Clock::time_point started_at;
};

// The resume data of a download stopped at `received` bytes (resume_data.cpp).
Bytes make_resume_data(const Url& url, std::int64_t received, const fs::path& file, const Headers& h);

}  // namespace platform::net::detail
