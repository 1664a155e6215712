// The transfer: a task's run from its start to its end, the request body,
// the waits on delegate answers, the hand-over of the answer and the end of
// the task.
#include "platform/net/transfer.h"

#include <algorithm>
#include <cstdio>

#include "platform/os/profile.h"

namespace platform::net::detail {

// release_tls is called here as well as in finish, so a run the engine drops before it finished
// still gives back its TLS claim.
Run::~Run() {
  // The engine drops a run on its driving thread, or at its shutdown once no
  // thread drives.
  lane->baton.assert_held();
  release_tls();
}

// The origin's flag is read first. The current task's flag is read only when the two differ, so a
// data task that became a download stops when either task is cancelled.
bool Run::cancelled() {
  if (origin->cancelled_seen_.load(std::memory_order_acquire)) return true;
  return task != origin && task->cancelled_seen_.load(std::memory_order_acquire);
}

// The first recorded reason sticks: once abort is set, later calls return true without looking
// again. Cancellation is checked before network loss, so a cancelled task that also lost its
// network reports cancelled.
bool Run::should_stop() {
  if (abort != Abort::none) return true;
  if (cancelled())
    abort = Abort::cancelled;
  else if (tr.network_lost.load())
    abort = Abort::lost;
  return abort != Abort::none;
}

// A task that is both suspended and cancelled is not held, so it is not left paused and
// should_stop can end it.
bool Run::suspended() {
  return task->suspended_seen_.load(std::memory_order_acquire) &&
         !task->cancelled_seen_.load(std::memory_order_acquire);
}

// The delegate's handler fills the returned slot on the delegate's queue. With no delegate, the
// slot gets perform_default at once. session_level picks the session-wide callback over the
// task's. The caller waits on the slot through await.
std::shared_ptr<Answer<ChallengeReply>> Run::ask_challenge(const Challenge& challenge, bool session_level) {
  auto answer = make_answer<ChallengeReply>();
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

// A stream that is not yet open is opened here. One that is in error fails the hop as an exhausted
// body stream. The size comes only from a Content-Length header, parsed with atoll.
Run::BodyStep Run::use_stream(std::optional<Error>& failed) {
  if (body.stream->status() == foundation::StreamStatus::not_open) body.stream->open();
  if (body.stream->status() == foundation::StreamStatus::error) {
    failed = url_error(ue::request_body_stream_exhausted, {}, req.url);
    return BodyStep::failed;
  }
  body.kind = BodyKind::stream;
  if (auto len = req.headers.get("Content-Length")) body.size = std::atoll(len->c_str());
  return BodyStep::ready;
}

// The body is cleared at the start of every hop, and HEAD sends none. With Body::none and only a
// request stream, the mode becomes stream_first and this recurses once. stream_first uses the
// request's own stream and switches to stream_asked, so any later hop asks the delegate for a
// fresh stream instead of reusing the consumed one.
Run::BodyStep Run::prepare_body(std::optional<Error>& err) {
  body.clear();
  if (req.method == "HEAD") return BodyStep::ready;
  switch (tr.body) {
    case Transfer::Body::data:
      body.kind = BodyKind::data;
      body.bytes = &tr.body_data;
      body.size = static_cast<std::int64_t>(tr.body_data.size());
      return BodyStep::ready;
    case Transfer::Body::file: {
      // Both the open and the size query must succeed; either failure reports file_does_not_exist.
      body.file = std::fopen(tr.body_file.c_str(), "rb");
      std::error_code ec;
      auto size = fs::file_size(tr.body_file, ec);
      if (!body.file || ec) {
        err = url_error(ue::file_does_not_exist, {}, req.url);
        return BodyStep::failed;
      }
      body.kind = BodyKind::file;
      body.size = static_cast<std::int64_t>(size);
      return BodyStep::ready;
    }
    case Transfer::Body::stream_first:
      if (req.body_stream) {
        body.stream = req.body_stream;
        tr.body = Transfer::Body::stream_asked;  // a later hop asks for a new stream
        return use_stream(err);
      }
      [[fallthrough]];
    case Transfer::Body::stream_asked: {
      // Without the delegate's body-stream callback there is no way to get a new stream, so the
      // hop fails.
      if (!core->implements(Callback::task_body_stream)) {
        err = url_error(ue::request_body_stream_exhausted, {}, req.url);
        return BodyStep::failed;
      }
      auto answer = make_answer<std::shared_ptr<foundation::InputStream>>();
      auto t = task;
      const auto asked = deadline_now();
      core->post([t, answer](Session& s, SessionDelegate* d) {
        auto handler = [answer](std::shared_ptr<foundation::InputStream> st) { answer->set(std::move(st)); };
        if (d && d->implements(Callback::task_body_stream)) d->need_new_body_stream(s, *t, handler);
        else handler(nullptr);
      });
      // An empty result means the wait ended without an answer (stopped or timed out). A null
      // stream from the delegate fails as exhausted. Otherwise the stream is set up and the hop
      // launches from here, not from next_hop.
      await<std::shared_ptr<foundation::InputStream>>(asked, answer, [this](auto got) REQUIRES(lane->baton) {
        std::optional<Error> failed;
        if (!got) return finish(abort_error(CURLE_OK));
        if (!*got) return finish(url_error(ue::request_body_stream_exhausted, {}, req.url));
        body.stream = *got;
        if (use_stream(failed) == BodyStep::failed) return finish(failed);
        launch();
      });
      return BodyStep::asked;
    }
    case Transfer::Body::none:
      if (req.body) {
        body.kind = BodyKind::data;
        body.bytes = &*req.body;
        body.size = static_cast<std::int64_t>(req.body->size());
      } else if (req.body_stream) {
        tr.body = Transfer::Body::stream_first;
        return prepare_body(err);
      }
      return BodyStep::ready;
  }
  return BodyStep::ready;
}

// Each hop begins here: stop check, header check, body set-up, then launch. A body that must be
// asked for defers the launch to the await callback.
void Run::next_hop() {
  if (should_stop()) return finish(abort_error(CURLE_OK));
  if (!headers_are_safe()) {
    return finish(url_error(ue::bad_url, "A header field of the request holds a line break or NUL.", req.url));
  }
  std::optional<Error> err;
  switch (prepare_body(err)) {
    // prepare_body may fail without setting err; the abort error stands in.
    case BodyStep::failed: return finish(err ? std::move(err) : abort_error(CURLE_OK));
    case BodyStep::asked: return;  // launched once the delegate gives the stream
    case BodyStep::ready: return launch();
  }
}

// The buffered bytes move into a shared copy so the deferred lambda can outlive this call.
// Clearing candidate lets later body bytes go straight to deliver_body. The response goes first.
// If it raised a disposition question, the body waits in after_disposition, which
// settle_disposition runs or drops.
void Run::deliver_block(std::function<void()> then) {
  auto buffered = std::make_shared<Bytes>(std::move(block.buffered));
  block.buffered.clear();
  block.candidate = false;
  auto deliver_buffered = [this, buffered, then = std::move(then)]() REQUIRES(lane->baton) {
    if (!deliver_body(reinterpret_cast<const char*>(buffered->data()), buffered->size()))
      return finish(abort_error(CURLE_OK));
    then();
  };
  if (!deliver_response(response_now())) return finish(abort_error(CURLE_OK));
  if (disposition_pending) {
    after_disposition = std::move(deliver_buffered);
    return;
  }
  deliver_buffered();
}

// If adopt_download yields no download task, the run stays a data task and reports success.
// Otherwise task switches, so later callbacks and the completion go to the download. The delegate
// is told, and a failure to open the file fails the call.
bool Run::become_download(const Response& response) {
  auto made = core->adopt_download(origin, response);
  if (!made) return true;
  auto data_task = task;
  task = made;
  core->post([data_task, made](Session& s, SessionDelegate* d) {
    if (d && d->implements(Callback::data_became_download)) {
      d->did_become_download_task(s, static_cast<DataTask&>(*data_task), static_cast<DownloadTask&>(*made));
    }
  });
  return open_download_file(response);
}

// The request is copied under the origin's lock because other threads may replace current_.
void Run::start() {
  {
    platform::MutexLock lk(origin->m_);
    req = *origin->current_;
  }
  collect_metrics = core->implements(Callback::task_metrics);
  if (collect_metrics) {
    metrics.start = foundation::Date::now();
    started_at = Clock::now();
  }
  // A request timeout of exactly 60 defers to the session's value, then non-positive falls back to
  // 60 and the profile limit caps it. Example: request 60, session 30, limit 10 gives idle 10.
  // Session 0, no limit gives 60.
  idle = req.timeout != 60 ? req.timeout : core->config.timeout_for_request;
  if (idle <= 0) idle = 60;
  if (const double limit = os::profile().request_timeout_limit_s; limit > 0) idle = std::min(idle, limit);
  last_activity = deadline_now();
  resource_deadline = last_activity + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(std::min(core->config.timeout_for_resource, 1e9)));
  // Resuming at offset 5000 sends Range: bytes=5000-. If-Range prefers the ETag over
  // Last-Modified. req no longer matches the task's current request, hence req_published is false.
  if (tr.resume) {
    req_published = false;
    req.headers.set("Range", "bytes=" + std::to_string(tr.resume->offset) + "-");
    if (!tr.resume->etag.empty()) req.headers.set("If-Range", tr.resume->etag);
    else if (!tr.resume->last_modified.empty()) req.headers.set("If-Range", tr.resume->last_modified);
  }
  next_hop();
}

// done_ makes later calls no-ops. Removing the handle and clearing CURLOPT_SHARE and
// CURLOPT_ERRORBUFFER detaches the borrowed handle from this run.
void Run::finish(std::optional<Error> err) {
  if (done_) return;
  done_ = true;
  waiting.reset();
  after_disposition = nullptr;
  if (hop.in_multi) {
    curl_multi_remove_handle(multi, easy);
    hop.in_multi = false;
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  }
  release_tls();
  if (collect_metrics) metrics.duration = std::chrono::duration<double>(Clock::now() - started_at).count();
  download.close();
  std::optional<Url> location;
  std::optional<Bytes> resume_data;
  const bool is_download = task->kind() == Task::Kind::download;
  const bool is_data = !is_download;
  // A failed GET download that wrote bytes and whose response carried ETag or Last-Modified keeps
  // its file and puts resume data in the error. Example: 5000 bytes written with an ETag gives
  // resume data at 5000. Any other failed download's file is deleted.
  if (is_download && !download.path.empty()) {
    if (!err) {
      location = Url::file(download.path);
    } else {
      std::shared_ptr<const Response> response = task->response();
      bool resumable = response && download.written > 0 && req.method == "GET" &&
                       (response->header_fields.contains("ETag") || response->header_fields.contains("Last-Modified"));
      if (resumable) {
        resume_data = make_resume_data(*req.url, download.written, download.path, response->header_fields);
        err->user_info.set(std::string(foundation::key_resume_data), *resume_data);
      } else {
        std::error_code ec;
        fs::remove(download.path, ec);
      }
    }
  }
  std::function<void(std::optional<Bytes>)> resume_handler;
  {
    // Set under the download task's lock (the task a data task became).
    platform::MutexLock lk(task->m_);
    // The handler is posted even when no resume data was made; it then receives nullopt.
    resume_handler = std::move(tr.resume_data_handler);
  }
  if (resume_handler) {
    core->post([resume_handler, resume_data](Session&, SessionDelegate*) { resume_handler(resume_data); });
  }
  // will-cache for a cacheable response. No cache is kept, so its answer is
  // ignored and the completion does not wait for it: the call goes into the
  // delegate's FIFO ahead of the completion.
  // A body over the cache's limit is not offered (it was not kept). The body
  // goes to its one reader by move: the will-cache call, or the completion
  // handler.
  if (!err && !completion_task && is_data && kept.keep && core->implements(Callback::data_will_cache)) {
    auto response = task->response();
    if (response && cacheable(*response)) {
      auto t = task;
      auto proposed = std::make_shared<CachedResponse>(CachedResponse{response, std::move(kept.data)});
      core->post(
          [t, proposed](Session& s, SessionDelegate* d) {
            if (d && d->implements(Callback::data_will_cache))
              d->will_cache_response(s, static_cast<DataTask&>(*t), std::move(*proposed),
                                     [](std::optional<CachedResponse>) {});
          },
          /*last_of_transfer=*/true);
    }
  }
  std::optional<Bytes> answer_body;
  // The body goes to the completion only for a completion-handler data task. The will-cache branch
  // needs the opposite, so the two never both take it.
  if (completion_task && is_data) answer_body = std::move(kept.data);
  kept.data = Bytes();
  std::optional<TaskMetrics> collected;
  if (collect_metrics) collected = std::move(metrics);
  core->complete(task, std::move(err), std::move(answer_body), location, std::move(collected),
                 /*last_of_transfer=*/true);
  // When a data task became a download, the download got the completion above and the origin is
  // ended through complete_silently.
  if (task != origin) core->complete_silently(origin);
}

// stopping, set at engine shutdown, turns into a cancellation. While the handle is in the multi
// handle, this applies suspension, resumes a reader-paused receive once the delegate caught up,
// and checks the time-outs. Otherwise it settles a delegate wait.
void Run::service(bool stopping) {
  if (done_) return;
  if (stopping && abort == Abort::none) abort = Abort::cancelled;
  if (hop.in_multi && !waiting) {
    if (should_stop()) return stop_hop();
    // A suspended task's transfer pauses; its clocks stop meanwhile.
    const bool hold = suspended();
    if (hold && !hop.paused) {
      hop.paused = true;
      curl_easy_pause(easy, CURLPAUSE_ALL);
    } else if (!hold && hop.paused) {
      hop.paused = false;
      touch();
      // On resume, receive stays paused if a disposition or the reader still holds it.
      curl_easy_pause(easy, hop.recv_paused || hop.reader_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
    }
    if (hop.paused) return;
    if (hop.reader_paused) {
      if (reader_behind()) {
        touch();  // the server waits for us: the idle clock stands still
      } else {
        hop.reader_paused = false;
        if (!hop.recv_paused) curl_easy_pause(easy, CURLPAUSE_CONT);
      }
    }
    if (time_is_up()) {
      abort = Abort::timed_out;
      return stop_hop();
    }
    return;
  }
  if (!waiting) return;
  // A ready answer runs its continuation with true and restarts the idle clock. A stop or a passed
  // deadline runs it with false, which hands the continuation nullopt.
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

}  // namespace platform::net::detail
