#pragma once
// One transfer: a task run to its end on a curl handle borrowed from its
// session, hop by hop (redirects, authentication), with its curl callbacks,
// its TLS trust check and its download file. A run never blocks: it waits for
// the network and for delegate answers as a state its engine's driving thread
// comes back to.
//
// Threads: every member runs on the thread that holds the baton of the
// engine of the session's lane it runs on (`lane->baton`), and the run's
// state is guarded by it.
// curl's and OpenSSL's callbacks come from inside that thread's calls and
// say so (Baton::assert_held).
#include <openssl/x509.h>

#include <cassert>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/thread_safety.h"
#include "platform/net/baton.h"
#include "platform/net/session_core.h"
#include "platform/net/session_internal.h"
#include "platform/net/transfer_parts.h"

namespace platform::net::detail {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Url;
namespace ue = foundation::url_error;

// ASCII lower case.
std::string lower(std::string_view s);
bool is_redirect_status(int s);
// The URL error code of a curl failure, and the text of a URL error code.
std::int64_t url_error_code(CURLcode c);
const char* describe_url_error(std::int64_t code);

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
  Run(CURL* e, std::shared_ptr<Task> t, Transfer& transfer, std::shared_ptr<SessionCore> c, Lane& l, int s, CURLM* m)
      : easy(e),
        origin(t),
        tr(transfer),
        core(std::move(c)),
        lane(&l),
        slot(s),
        multi(m),
        completion_task(transfer.has_completion()),
        task(std::move(t)) {}
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Set when the run is made.
  CURL* const easy;
  const std::shared_ptr<Task> origin;  // the task the engine runs
  Transfer& tr;
  const std::shared_ptr<SessionCore> core;
  Lane* const lane;  // the session's connections on the engine that drives the run
  const int slot;    // the host slot the run holds in its session's queue
  CURLM* const multi;
  const bool completion_task;

  // The engine's turn: starts the task's first hop.
  void start() REQUIRES(lane->baton);
  // The hop's handle left the multi handle with `rc`.
  void hop_ended(CURLcode rc) REQUIRES(lane->baton);
  // Suspension, answers, cancellation, time-outs.
  void service(bool stopping) REQUIRES(lane->baton);
  // The engine's wake-up time for this run (its deadlines), else max.
  Clock::time_point next_deadline() const REQUIRES(lane->baton);
  // The task's end is queued: the engine drops the run.
  bool done() const REQUIRES(lane->baton) { return done_; }

  // The time the idle and total time-outs are measured on (see
  // set_timeouts_on_dispatch_clock_for_testing).
  static Clock::time_point deadline_now();

 private:
  using BodyKind = RequestBody::Kind;
  static constexpr auto kSocketLook = std::chrono::milliseconds(20);

  // The task callbacks go to: changes when a data task becomes a download.
  std::shared_ptr<Task> task GUARDED_BY(lane->baton);
  Request req GUARDED_BY(lane->baton);
  bool req_published GUARDED_BY(lane->baton) = true;  // req is the task's current request
  double idle GUARDED_BY(lane->baton) = 60;
  Clock::time_point last_activity GUARDED_BY(lane->baton);
  Clock::time_point resource_deadline GUARDED_BY(lane->baton);
  Clock::time_point started_at GUARDED_BY(lane->baton);
  // The delegate takes metrics: only then are they collected.
  bool collect_metrics GUARDED_BY(lane->baton) = false;
  Abort abort GUARDED_BY(lane->baton) = Abort::none;
  bool done_ GUARDED_BY(lane->baton) = false;
  std::size_t redirects GUARDED_BY(lane->baton) = 0;
  TaskMetrics metrics GUARDED_BY(lane->baton);

  RequestBody body GUARDED_BY(lane->baton);
  Hop hop GUARDED_BY(lane->baton);
  ResponseBlock block GUARDED_BY(lane->baton);
  KeptBody kept GUARDED_BY(lane->baton);
  DownloadFile download GUARDED_BY(lane->baton);
  Authentication auth GUARDED_BY(lane->baton);
  ServerTrust trust GUARDED_BY(lane->baton);
  std::optional<DelegateWait> waiting GUARDED_BY(lane->baton);
  bool disposition_pending GUARDED_BY(lane->baton) = false;
  std::function<void()> after_disposition GUARDED_BY(lane->baton);  // a buffered block waits for its disposition

  void touch() REQUIRES(lane->baton) { last_activity = deadline_now(); }
  // True when the connection's socket received a byte since the last look
  // (a part of a header line counts too).
  bool socket_received_more() REQUIRES(lane->baton);
  // True once the idle or the total time-out has passed; a byte the
  // connection received since the last look restarts the idle clock first.
  bool time_is_up() REQUIRES(lane->baton);

  // Either task counts: the data task the caller made, and the download it
  // became (`task`, once the delegate chose so).
  bool cancelled() REQUIRES(lane->baton);
  // True when the transfer must stop; records why.
  bool should_stop() REQUIRES(lane->baton);
  // The current task's state: once a download, the download's.
  bool suspended() REQUIRES(lane->baton);

  // ---- waits on a delegate ------------------------------------------------------------
  // `asked`: when the question was posted (taken before the post: once posted,
  // the answer, or a test's clock, may move on before this runs).
  template <class T>
  void await(Clock::time_point asked, std::shared_ptr<Answer<T>> answer, std::function<void(std::optional<T>)> then)
      REQUIRES(lane->baton) {
    auto deadline = std::min(asked + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle)),
                             resource_deadline);
    waiting =
        DelegateWait{[answer] { return answer->ready(); },
                     [answer, then = std::move(then)](bool ok) { then(ok ? answer->get() : std::nullopt); }, deadline};
  }
  // An answer slot that wakes this run's engine.
  template <class T>
  std::shared_ptr<Answer<T>> make_answer() const {
    return std::make_shared<Answer<T>>(lane->engine);
  }
  // Posts a challenge to the delegate: its answer comes in the returned slot.
  std::shared_ptr<Answer<ChallengeReply>> ask_challenge(const Challenge& challenge, bool session_level)
      REQUIRES(lane->baton);

  // ---- TLS ----------------------------------------------------------------------------
  void claim_tls(void* ctx) REQUIRES(lane->baton);
  void claim_connection_tls() REQUIRES(lane->baton);  // a reused connection's (prereq_cb)
  void release_tls() REQUIRES(lane->baton);
  bool verify_server(X509_STORE_CTX* x) REQUIRES(lane->baton);
  static int verify_cb(X509_STORE_CTX* x, void* arg);
  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* arg);

  // ---- responses ----------------------------------------------------------------------
  bool cookies_handled() const REQUIRES(lane->baton);
  void store_cookies() REQUIRES(lane->baton);
  // The current block's response, shared by the task, the delegate calls and
  // the metrics. The block's fields move into it: read them with block_headers().
  const std::shared_ptr<const Response>& response_now() REQUIRES(lane->baton) {
    if (!block.response)
      block.response =
          std::make_shared<const Response>(Response::http(*req.url, block.status, std::move(block.headers)));
    return block.response;
  }
  const Headers& block_headers() const REQUIRES(lane->baton) {
    return block.response ? block.response->header_fields : block.headers;
  }
  bool is_auth_challenge() const REQUIRES(lane->baton);
  // End of a header block: store its cookies, then decide whether the block
  // is final. Returns false to stop the transfer.
  bool end_of_headers() REQUIRES(lane->baton);
  bool open_download_file(const Response& response) REQUIRES(lane->baton);
  void post_download_resumed(std::int64_t offset, std::int64_t total) REQUIRES(lane->baton);
  // Gives the task its response and, when the delegate decides, asks for the
  // disposition (applied in settle_disposition). False stops the transfer.
  bool deliver_response(const std::shared_ptr<const Response>& shared) REQUIRES(lane->baton);
  void settle_disposition(std::optional<ResponseDisposition> disp) REQUIRES(lane->baton);
  bool become_download(const Response& response) REQUIRES(lane->baton);
  bool cacheable(const Response& response) const REQUIRES(lane->baton);
  bool deliver_body(const char* p, std::size_t n) REQUIRES(lane->baton);
  // True while the delegate has more of the body to read than it may.
  bool reader_behind() const REQUIRES(lane->baton);

  // ---- curl callbacks -----------------------------------------------------------------
  // Each runs inside the driving thread's curl call: it asserts the baton.
  static std::size_t header_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static std::size_t read_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static int seek_cb(void* arg, curl_off_t offset, int origin_);
  static int progress_cb(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  static int sockopt_cb(void* arg, curl_socket_t fd, curlsocktype purpose);
  static int prereq_cb(void* arg, char*, char*, int, int);
  std::size_t on_header(std::string_view text) REQUIRES(lane->baton);
  std::size_t on_body(char* p, std::size_t len) REQUIRES(lane->baton);

  // ---- one hop ------------------------------------------------------------------------
  // Sets up the request body; `ready` runs once it is there (a stream may be
  // asked of the delegate first). False: failed or stopped (err set or abort).
  enum class BodyStep { ready, failed, asked };
  BodyStep prepare_body(std::optional<Error>& err) REQUIRES(lane->baton);
  BodyStep use_stream(std::optional<Error>& err) REQUIRES(lane->baton);
  // Header fields holding CR, LF or NUL would be sent as more lines.
  bool headers_are_safe() const REQUIRES(lane->baton);
  Slist build_headers() REQUIRES(lane->baton);
  void next_hop() REQUIRES(lane->baton);
  void launch() REQUIRES(lane->baton);
  void stop_hop() REQUIRES(lane->baton);
  void maybe_after_hop() REQUIRES(lane->baton);
  std::optional<Error> hop_error(CURLcode rc) REQUIRES(lane->baton);
  void record_metrics(TaskMetrics::Transaction tx) REQUIRES(lane->baton);
  Error abort_error(CURLcode rc) REQUIRES(lane->baton);
  bool head_too_large(CURLcode rc) const REQUIRES(lane->baton);
  // The connection of the hop, known from curl's ports (see socket_received_more).
  void find_socket() REQUIRES(lane->baton);

  // ---- redirects and authentication ---------------------------------------------------
  std::optional<Request> redirected_request() REQUIRES(lane->baton);
  void after_hop(std::optional<Error> err) REQUIRES(lane->baton);
  void follow_redirect(std::optional<Request> next) REQUIRES(lane->baton);
  void handle_auth() REQUIRES(lane->baton);
  void decide_auth(const std::optional<ChallengeReply>& reply, bool asked, const Challenge& challenge, long scheme)
      REQUIRES(lane->baton);

  // A buffered block becomes the task's final response, then `then` runs.
  void deliver_block(std::function<void()> then) REQUIRES(lane->baton);
  void finish(std::optional<Error> err) REQUIRES(lane->baton);
};

// A run of the engine whose baton `held` this thread holds: the run's state
// is guarded by the baton of its lane's engine, which is that one.
inline void check_run(const Baton& held, const Run& run) REQUIRES(held) ASSERT_CAPABILITY(run.lane->baton) {
  assert(&held == &run.lane->baton);
  (void)held;
  (void)run;
}

// The resume data of a download stopped at `received` bytes (resume_data.cpp).
Bytes make_resume_data(const Url& url, std::int64_t received, const fs::path& file, const Headers& h);

}  // namespace platform::net::detail
