// The legacy connection as a data task's delegate adapter, delegate calls
// posted to the scheduled run loop, and the blocking send over its own session.
#include "platform/net/connection.h"

#include <condition_variable>

#include "platform/base/thread_safety.h"
#include "platform/net/session_internal.h"

namespace platform::net {

ConnectionDelegate::~ConnectionDelegate() = default;

// Routes the internal data task's callbacks to the connection.
struct Connection::Adapter : SessionDelegate {
  // Weak, so the adapter does not keep the connection alive; once it is gone, redirects are
  // stopped, responses allowed and the rest dropped.
  std::weak_ptr<Connection> connection;

  bool implements(Callback cb) const override {
    // The redirect callback is claimed only while the delegate asks before redirects; otherwise
    // the session follows them without asking.
    if (cb == Callback::task_redirect) {
      auto c = connection.lock();
      return c && c->delegate_ && c->delegate_->asks_before_redirects();
    }
    return cb == Callback::data_response || cb == Callback::data_received || cb == Callback::task_complete ||
           cb == Callback::session_invalid;
  }
  // The delegate answers on the scheduled run loop; the handler is called
  // there, exactly once.
  void will_perform_redirection(Session&, Task&, const Response& response, Request next,
                                std::function<void(std::optional<Request>)> handler) override {
    auto c = connection.lock();
    if (!c) return handler(std::nullopt);
    // Checked when the block runs on the loop, so a connection cancelled after the redirect was
    // posted still stops there.
    c->loop_.load()->perform([c, response, next = std::move(next), handler = std::move(handler)]() mutable {
      if (c->cancelled_ || !c->delegate_) return handler(std::nullopt);
      handler(c->delegate_->will_send_request(*c, std::move(next), response));
    });
  }
  void did_receive_response(Session&, DataTask&, const Response& response,
                            std::function<void(ResponseDisposition)> handler) override {
    if (auto c = connection.lock()) {
      c->deliver([response](ConnectionDelegate& d, Connection& self) { d.did_receive_response(self, response); }, false);
    }
    // The response is allowed at once, without waiting for the delegate's call on the run loop.
    handler(ResponseDisposition::allow);
  }
  void did_receive_data(Session&, DataTask&, const Bytes& data) override {
    if (auto c = connection.lock()) {
      c->deliver([data](ConnectionDelegate& d, Connection& self) { d.did_receive_data(self, data); }, false);
    }
  }
  void did_complete(Session&, Task&, std::optional<foundation::Error> error) override {
    // The final delivery: it passes true so the run loop also drops the connection's hold on
    // itself.
    if (auto c = connection.lock()) {
      c->deliver(
          [error](ConnectionDelegate& d, Connection& self) {
            if (error) d.did_fail_with_error(self, *error);
            else d.did_finish_loading(self);
          },
          true);
    }
  }
};

Connection::Connection(Request request, std::shared_ptr<ConnectionDelegate> delegate)
    : request_(std::move(request)), delegate_(std::move(delegate)), loop_(&dispatch::RunLoop::current()) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::make(Request request, std::shared_ptr<ConnectionDelegate> delegate,
                                             bool start_immediately) {
  // Built with new because the constructor is private to make_shared.
  auto c = std::shared_ptr<Connection>(new Connection(std::move(request), std::move(delegate)));
  auto adapter = std::make_shared<Adapter>();
  adapter->connection = c;
  c->session_ = Session::make(Configuration::default_config(), adapter);
  c->task_ = c->session_->data_task(c->request_);
  if (start_immediately) c->start();
  return c;
}

// Read at each delivery, so a loop set later applies to the calls posted from then on.
void Connection::schedule(dispatch::RunLoop& loop) { loop_ = &loop; }

void Connection::start() {
  // The exchange lets only the first start through; a connection cancelled before starting never
  // runs.
  if (started_.exchange(true) || cancelled_) return;
  {
    platform::MutexLock lk(m_);
    // The self-reference keeps the connection alive while it runs, until the last delivery or
    // cancel() drops it.
    self_ = shared_from_this();
  }
  task_->resume();
}

void Connection::cancel() {
  if (cancelled_.exchange(true)) return;
  task_->cancel();
  // Declared before the lock so that, if this is the last reference, the connection and its mutex
  // are destroyed after the lock is released.
  std::shared_ptr<Connection> release;
  platform::MutexLock lk(m_);
  release = std::move(self_);
}

void Connection::deliver(std::function<void(ConnectionDelegate&, Connection&)> call, bool last) {
  auto self = shared_from_this();
  loop_.load()->perform([self, call = std::move(call), last] {
    // The posted block holds its own reference; cancellation is checked when it runs, so a cancel
    // between post and run silences the call, while the last delivery still drops the
    // self-reference.
    if (!self->cancelled_ && self->delegate_) call(*self->delegate_, *self);
    if (last) {
      std::shared_ptr<Connection> release;
      platform::MutexLock lk(self->m_);
      release = std::move(self->self_);
    }
  });
}

namespace {

// Shared with the completion handler, which may still run after a timed-out call has returned.
struct SyncState {
  platform::Mutex m;
  std::condition_variable cv;
  bool done GUARDED_BY(m) = false;
  SyncResult result GUARDED_BY(m);
};

platform::Mutex sync_mutex;
std::shared_ptr<Session>& sync_session() REQUIRES(sync_mutex) {
  // Allocated once and never freed; every blocking send reuses this one session until
  // reset_sync_session drops it.
  static auto* s = new std::shared_ptr<Session>();
  return *s;
}

}  // namespace

namespace detail {
void reset_sync_session() {
  platform::MutexLock lk(sync_mutex);
  sync_session().reset();
}
}  // namespace detail

SyncResult send_synchronous(Request request, double timeout) {
  std::shared_ptr<Session> session;
  {
    platform::MutexLock lk(sync_mutex);
    if (!sync_session()) sync_session() = Session::make(Configuration::default_config());
    session = sync_session();
  }
  if (timeout > 0) request.timeout = timeout;
  auto state = std::make_shared<SyncState>();
  auto task = session->data_task(request, [state](std::optional<Bytes> data, std::shared_ptr<const Response> response,
                                                  std::optional<foundation::Error> error) {
    {
      platform::MutexLock lk(state->m);
      state->result = SyncResult{std::move(data), std::move(response), std::move(error)};
      state->done = true;
    }
    state->cv.notify_all();
  });
  task->resume();
  // Waits a second past the timeout: a timeout of 5 waits 6 s; with 0 and a request timeout of 60
  // it waits 61 s.
  double wait_s = (timeout > 0 ? timeout : request.timeout) + 1.0;
  platform::MutexLock lk(state->m);
  if (!state->cv.wait_for(lk.native(), std::chrono::duration<double>(wait_s), [&] {
        state->m.assert_held();
        return state->done;
      })) {
    // Unlocked before cancelling, so a completion handler that takes state->m is not kept waiting
    // on it.
    lk.unlock();
    task->cancel();
    return SyncResult{std::nullopt, task->response(),
                      detail::url_error(foundation::url_error::timed_out, {}, request.url)};
  }
  return state->result;
}

}  // namespace platform::net
