#pragma once
// One transfer: a task run to its end on a curl handle borrowed from its
// session, hop by hop (redirects, authentication), with its curl callbacks,
// its TLS trust check and its download file. A run never blocks: it waits for
// the network and for delegate answers as a state its engine's driving thread
// comes back to.
//
// Threads: every member runs on the thread that holds the baton of the
// session's engine (`core->baton`), and the run's state is guarded by it.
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
  Run(CURL* e, std::shared_ptr<Task> t, Transfer& transfer, std::shared_ptr<SessionCore> c, CURLM* m)
      : easy(e),
        origin(t),
        tr(transfer),
        core(std::move(c)),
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
  CURLM* const multi;
  const bool completion_task;

  // The engine's turn: starts the task's first hop.
  void start() REQUIRES(core->baton);
  // The hop's handle left the multi handle with `rc`.
  void hop_ended(CURLcode rc) REQUIRES(core->baton);
  // Suspension, answers, cancellation, time-outs.
  void service(bool stopping) REQUIRES(core->baton);
  // The engine's wake-up time for this run (its deadlines), else max.
  Clock::time_point next_deadline() const REQUIRES(core->baton);
  // The task's end is queued: the engine drops the run.
  bool done() const REQUIRES(core->baton) { return done_; }

  // The time the idle and total time-outs are measured on (see
  // set_timeouts_on_dispatch_clock_for_testing).
  static Clock::time_point deadline_now();

 private:
  using BodyKind = RequestBody::Kind;
  static constexpr auto kSocketLook = std::chrono::milliseconds(20);

  // The task callbacks go to: changes when a data task becomes a download.
  std::shared_ptr<Task> task GUARDED_BY(core->baton);
  Request req GUARDED_BY(core->baton);
  bool req_published GUARDED_BY(core->baton) = true;  // req is the task's current request
  double idle GUARDED_BY(core->baton) = 60;
  Clock::time_point last_activity GUARDED_BY(core->baton);
  Clock::time_point resource_deadline GUARDED_BY(core->baton);
  Clock::time_point started_at GUARDED_BY(core->baton);
  // The delegate takes metrics: only then are they collected.
  bool collect_metrics GUARDED_BY(core->baton) = false;
  Abort abort GUARDED_BY(core->baton) = Abort::none;
  bool done_ GUARDED_BY(core->baton) = false;
  std::size_t redirects GUARDED_BY(core->baton) = 0;
  TaskMetrics metrics GUARDED_BY(core->baton);

  RequestBody body GUARDED_BY(core->baton);
  Hop hop GUARDED_BY(core->baton);
  ResponseBlock block GUARDED_BY(core->baton);
  KeptBody kept GUARDED_BY(core->baton);
  DownloadFile download GUARDED_BY(core->baton);
  Authentication auth GUARDED_BY(core->baton);
  ServerTrust trust GUARDED_BY(core->baton);
  std::optional<DelegateWait> waiting GUARDED_BY(core->baton);
  bool disposition_pending GUARDED_BY(core->baton) = false;
  std::function<void()> after_disposition GUARDED_BY(core->baton);  // a buffered block waits for its disposition

  void touch() REQUIRES(core->baton) { last_activity = deadline_now(); }
  // True when the connection's socket received a byte since the last look
  // (a part of a header line counts too).
  bool socket_received_more() REQUIRES(core->baton);
  // True once the idle or the total time-out has passed; a byte the
  // connection received since the last look restarts the idle clock first.
  bool time_is_up() REQUIRES(core->baton);

  // Either task counts: the data task the caller made, and the download it
  // became (`task`, once the delegate chose so).
  bool cancelled() REQUIRES(core->baton);
  // True when the transfer must stop; records why.
  bool should_stop() REQUIRES(core->baton);
  // The current task's state: once a download, the download's.
  bool suspended() REQUIRES(core->baton);

  // ---- waits on a delegate ------------------------------------------------------------
  // `asked`: when the question was posted (taken before the post: once posted,
  // the answer, or a test's clock, may move on before this runs).
  template <class T>
  void await(Clock::time_point asked, std::shared_ptr<Answer<T>> answer, std::function<void(std::optional<T>)> then)
      REQUIRES(core->baton) {
    auto deadline = std::min(asked + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle)),
                             resource_deadline);
    waiting =
        DelegateWait{[answer] { return answer->ready(); },
                     [answer, then = std::move(then)](bool ok) { then(ok ? answer->get() : std::nullopt); }, deadline};
  }
  // An answer slot that wakes this run's engine.
  template <class T>
  std::shared_ptr<Answer<T>> make_answer() const {
    return std::make_shared<Answer<T>>(core->engine);
  }
  // Posts a challenge to the delegate: its answer comes in the returned slot.
  std::shared_ptr<Answer<ChallengeReply>> ask_challenge(const Challenge& challenge, bool session_level)
      REQUIRES(core->baton);

  // ---- TLS ----------------------------------------------------------------------------
  void claim_tls(void* ctx) REQUIRES(core->baton);
  void claim_connection_tls() REQUIRES(core->baton);  // a reused connection's (prereq_cb)
  void release_tls() REQUIRES(core->baton);
  bool verify_server(X509_STORE_CTX* x) REQUIRES(core->baton);
  static int verify_cb(X509_STORE_CTX* x, void* arg);
  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* arg);

  // ---- responses ----------------------------------------------------------------------
  bool cookies_handled() const REQUIRES(core->baton);
  void store_cookies() REQUIRES(core->baton);
  // The current block's response, shared by the task, the delegate calls and
  // the metrics. The block's fields move into it: read them with block_headers().
  const std::shared_ptr<const Response>& response_now() REQUIRES(core->baton) {
    if (!block.response)
      block.response =
          std::make_shared<const Response>(Response::http(*req.url, block.status, std::move(block.headers)));
    return block.response;
  }
  const Headers& block_headers() const REQUIRES(core->baton) {
    return block.response ? block.response->header_fields : block.headers;
  }
  bool is_auth_challenge() const REQUIRES(core->baton);
  // End of a header block: store its cookies, then decide whether the block
  // is final. Returns false to stop the transfer.
  bool end_of_headers() REQUIRES(core->baton);
  bool open_download_file(const Response& response) REQUIRES(core->baton);
  void post_download_resumed(std::int64_t offset, std::int64_t total) REQUIRES(core->baton);
  // Gives the task its response and, when the delegate decides, asks for the
  // disposition (applied in settle_disposition). False stops the transfer.
  bool deliver_response(const std::shared_ptr<const Response>& shared) REQUIRES(core->baton);
  void settle_disposition(std::optional<ResponseDisposition> disp) REQUIRES(core->baton);
  bool become_download(const Response& response) REQUIRES(core->baton);
  bool cacheable(const Response& response) const REQUIRES(core->baton);
  bool deliver_body(const char* p, std::size_t n) REQUIRES(core->baton);
  // True while the delegate has more of the body to read than it may.
  bool reader_behind() const REQUIRES(core->baton);

  // ---- curl callbacks -----------------------------------------------------------------
  // Each runs inside the driving thread's curl call: it asserts the baton.
  static std::size_t header_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static std::size_t read_cb(char* p, std::size_t size, std::size_t n, void* arg);
  static int seek_cb(void* arg, curl_off_t offset, int origin_);
  static int progress_cb(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  static int sockopt_cb(void* arg, curl_socket_t fd, curlsocktype purpose);
  static int prereq_cb(void* arg, char*, char*, int, int);
  std::size_t on_header(std::string_view text) REQUIRES(core->baton);
  std::size_t on_body(char* p, std::size_t len) REQUIRES(core->baton);

  // ---- one hop ------------------------------------------------------------------------
  // Sets up the request body; `ready` runs once it is there (a stream may be
  // asked of the delegate first). False: failed or stopped (err set or abort).
  enum class BodyStep { ready, failed, asked };
  BodyStep prepare_body(std::optional<Error>& err) REQUIRES(core->baton);
  BodyStep use_stream(std::optional<Error>& err) REQUIRES(core->baton);
  // Header fields holding CR, LF or NUL would be sent as more lines.
  bool headers_are_safe() const REQUIRES(core->baton);
  Slist build_headers() REQUIRES(core->baton);
  void next_hop() REQUIRES(core->baton);
  void launch() REQUIRES(core->baton);
  // Sets the options of the hop's handle; false when it keeps a plain GET's.
  void set_options(bool configured, long remaining_ms) REQUIRES(core->baton);
  void stop_hop() REQUIRES(core->baton);
  void maybe_after_hop() REQUIRES(core->baton);
  std::optional<Error> hop_error(CURLcode rc) REQUIRES(core->baton);
  void record_metrics(TaskMetrics::Transaction tx) REQUIRES(core->baton);
  Error abort_error(CURLcode rc) REQUIRES(core->baton);
  bool head_too_large(CURLcode rc) const REQUIRES(core->baton);
  // The connection of the hop, known from curl's ports (see socket_received_more).
  void find_socket() REQUIRES(core->baton);

  // ---- redirects and authentication ---------------------------------------------------
  std::optional<Request> redirected_request() REQUIRES(core->baton);
  void after_hop(std::optional<Error> err) REQUIRES(core->baton);
  void follow_redirect(std::optional<Request> next) REQUIRES(core->baton);
  void handle_auth() REQUIRES(core->baton);
  void decide_auth(const std::optional<ChallengeReply>& reply, bool asked, const Challenge& challenge, long scheme)
      REQUIRES(core->baton);

  // A buffered block becomes the task's final response, then `then` runs.
  void deliver_block(std::function<void()> then) REQUIRES(core->baton);
  void finish(std::optional<Error> err) REQUIRES(core->baton);
};

// A run of the engine whose baton `held` this thread holds: the run's state
// is guarded by the baton of its session's engine, which is that one.
inline void check_run(const Baton& held, const Run& run) REQUIRES(held) ASSERT_CAPABILITY(run.core->baton) {
  assert(&held == &run.core->baton);
  (void)held;
  (void)run;
}

// The resume data of a download stopped at `received` bytes (resume_data.cpp).
Bytes make_resume_data(const Url& url, std::int64_t received, const fs::path& file, const Headers& h);

}  // namespace platform::net::detail
