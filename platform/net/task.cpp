// Task objects: state, progress, resume, suspend and cancel, and the stream
// task over a socket of its own.
#include "platform/net/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/clock.h"
#include "platform/net/session_core.h"
#include "platform/net/session_internal.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/runtime/runtime.h"


namespace platform::net {

using foundation::Error;
using foundation::Url;
namespace ue = foundation::url_error;

// ---- tasks ----------------------------------------------------------------------

Task::Task(Kind kind, std::shared_ptr<detail::SessionCore> session, std::uint64_t id, std::optional<Request> request)
    : kind_(kind), session_(std::move(session)), identifier_(id), original_(request), current_(std::move(request)),
      transfer_(std::make_shared<detail::Transfer>()) {}

Task::~Task() = default;

TaskState Task::state() const { return read_locked(&Task::state_); }
std::optional<Request> Task::original_request() const { return read_locked(&Task::original_); }
std::optional<Request> Task::current_request() const { return read_locked(&Task::current_); }
std::shared_ptr<const Response> Task::response() const { return read_locked(&Task::response_); }
std::optional<Error> Task::error() const { return read_locked(&Task::error_); }
std::int64_t Task::bytes_received() const { return read_locked(&Task::received_); }
std::int64_t Task::bytes_sent() const { return read_locked(&Task::sent_); }
std::int64_t Task::bytes_expected_to_send() const { return read_locked(&Task::expected_send_); }
std::int64_t Task::bytes_expected_to_receive() const { return read_locked(&Task::expected_receive_); }

// Callers hold m_. Cancellation is sticky: once the state has been canceling, cancelled_ stays
// true through later states. The two atomics publish the state with release order to readers that
// do not take m_.
void Task::set_state_locked(TaskState state) {
  if (state == TaskState::canceling) cancelled_ = true;
  state_ = state;
  cancelled_seen_.store(cancelled_, std::memory_order_release);
  suspended_seen_.store(state == TaskState::suspended, std::memory_order_release);
}

// Does nothing for a finished, cancelled or already running task. The first resume hands the task
// to the session's start. A later resume, from suspended, only wakes the engines so the paused
// transfer goes on. m_ is let go before cv_ is notified and before calling into the session.
void Task::resume() {
  platform::MutexLock lk(m_);
  if (finished_ || cancelled_ || state_ == TaskState::running) return;
  set_state_locked(TaskState::running);
  bool first = !started_;
  started_ = true;
  lk.unlock();
  // Wakes any thread waiting on cv_ for this state change.
  cv_.notify_all();
  if (first) {
    session_->start(shared_from_this());
  } else {
    session_->wake_engines(/*queue_changed=*/true);
  }
}

// Only a running task can be suspended, so a task that was never resumed stays as it is. A stream
// task has no engine transfer, so its engines are not woken.
void Task::suspend() {
  platform::MutexLock lk(m_);
  if (finished_ || cancelled_) return;
  if (state_ != TaskState::running) return;
  set_state_locked(TaskState::suspended);
  bool started = started_;
  lk.unlock();
  if (started && kind_ != Kind::stream) session_->wake_engines(/*queue_changed=*/true);  // the transfer pauses
}

// A task cancelled before its first resume is still handed to start, in the canceling state, so
// the session takes it up and ends it. started_ is set so that path runs once.
void Task::cancel() {
  platform::MutexLock lk(m_);
  if (finished_ || cancelled_) return;
  set_state_locked(TaskState::canceling);
  bool was_started = started_;
  started_ = true;
  // The hook is copied under m_ so it can be called after the lock is let go.
  auto hook = cancel_hook_;
  lk.unlock();
  cv_.notify_all();
  if (!was_started) {
    session_->start(shared_from_this());
    return;
  }
  // A started stream task is ended by its hook, which shuts its socket down on its own queue.
  // Other tasks rely on the engines seeing cancelled_seen_ once they are woken.
  if (hook && kind_ == Kind::stream) {
    hook(detail::url_error(ue::cancelled, {}, std::nullopt));
    return;
  }
  session_->wake_engines(/*queue_changed=*/true);
}

// ---- stream tasks --------------------------------------------------------------

struct StreamTask::Impl {
  std::string host;
  int port = 0;
  // Set by stream_task_for_service. The connect step then fails with unsupported_url instead of
  // resolving.
  bool service = false;
  // A serial queue, so connect, reads, writes, half-closes and cancel run one at a time, in the
  // order they were asked for.
  dispatch::Queue queue = dispatch::Queue::serial("platform.net.stream-task");
  platform::Mutex m;
  // Stays -1 until connect_stream succeeds. Reads and writes on -1 fail with
  // cannot_connect_to_host.
  int fd GUARDED_BY(m) = -1;
  // error and done belong to `queue`: every access runs there.
  std::optional<Error> error;
  bool read_closed GUARDED_BY(m) = false;
  bool write_closed GUARDED_BY(m) = false;
  // Set when a path queues the task's completion. The cancel and both-halves-closed paths check it
  // and do not complete again.
  bool done = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Swaps host and port for a profile mapping keyed "host:port", resolves the name, then tries each
// address in order. Each try is a non-blocking connect that waits up to `timeout` seconds, for
// example 2.5 gives a 2500 ms poll per address. On success the fd is stored under impl.m and
// nullopt is returned. Otherwise the last error set is returned.
std::optional<Error> connect_stream(StreamTask::Impl& impl, double timeout) {
  std::string host = impl.host;
  int port = impl.port;
  auto mapped = os::profile().hosts.find(host + ":" + std::to_string(port));
  if (mapped != os::profile().hosts.end()) {
    auto colon = mapped->second.rfind(':');
    host = mapped->second.substr(0, colon);
    port = std::atoi(mapped->second.substr(colon + 1).c_str());
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    return detail::url_error(ue::cannot_find_host, {}, std::nullopt);
  }
  // The default failure. It becomes timed_out only when a poll ends without a socket error being
  // read, and it stays timed_out for the addresses after that.
  std::optional<Error> err = detail::url_error(ue::cannot_connect_to_host, {}, std::nullopt);
  for (auto* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // An immediate rc of 0 skips the wait. EINPROGRESS waits for writability, then reads SO_ERROR
    // to learn whether the connect really succeeded.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::poll(&p, 1, static_cast<int>(timeout * 1000)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 &&
          soerr == 0) {
        rc = 0;
      } else if (soerr == 0) {
        err = detail::url_error(ue::timed_out, {}, std::nullopt);
      }
    }
    if (rc == 0) {
      platform::MutexLock lk(impl.m);
      impl.fd = fd;
      err.reset();
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

}  // namespace

StreamTask::StreamTask(std::shared_ptr<detail::SessionCore> s, std::uint64_t id, std::string host, int port)
    : Task(Kind::stream, std::move(s), id, std::nullopt), impl_(std::make_shared<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  // Called at start (nullopt: connect) and at cancel (the error).
  cancel_hook_ = [this](std::optional<Error> err) {
    auto self = std::static_pointer_cast<StreamTask>(shared_from_this());
    auto impl = impl_;
    if (!err) {
      double timeout = session_->config.timeout_for_request;
      impl->queue.async([self, impl, timeout] {
        if (impl->service) {
          impl->error = detail::url_error(ue::unsupported_url, "Service discovery is not available.", std::nullopt);
        } else {
          impl->error = connect_stream(*impl, timeout);
        }
        // Only a failed connect completes the task here. A connected stream stays open until it is
        // cancelled or both halves are closed.
        if (impl->error) {
          impl->done = true;
          self->session_->complete(self, impl->error);
        }
      });
      return;
    }
    // This runs behind any reads or writes already queued, so a cancel waits for them to finish or
    // time out. The stored error makes every later read and write fail with it.
    impl->queue.async([self, impl, err] {
      {
        platform::MutexLock lk(impl->m);
        if (impl->fd >= 0) ::shutdown(impl->fd, SHUT_RDWR);
        if (!impl->error) impl->error = err;
        if (impl->done) return;
        impl->done = true;
      }
      self->session_->complete(self, err);
    });
  };
}

StreamTask::~StreamTask() = default;

// Reads until at least max(min, 1) bytes or `max` bytes, end of stream, an error, or the deadline.
// Poll waits are cut into slices of at most 100 ms. Example: min 100, max 200, with 40 bytes in
// hand at the deadline, the completion gets those 40 bytes, false and timed_out. The result is
// posted to the delegate queue.
void StreamTask::read(std::size_t min, std::size_t max, double timeout,
                      std::function<void(Bytes, bool, std::optional<Error>)> completion) {
  auto self = std::static_pointer_cast<StreamTask>(shared_from_this());
  auto impl = impl_;
  impl->queue.async([self, impl, min, max, timeout, completion = std::move(completion)] {
    Bytes out;
    bool eof = false;
    std::optional<Error> err = impl->error;
    int fd;
    {
      platform::MutexLock lk(impl->m);
      fd = impl->fd;
    }
    if (!err && fd < 0) err = detail::url_error(ue::cannot_connect_to_host, {}, std::nullopt);
    auto deadline = detail::Clock::now() + std::chrono::duration_cast<detail::Clock::duration>(std::chrono::duration<double>(timeout));
    while (!err && !eof && out.size() < std::max<std::size_t>(min, 1) && out.size() < max) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now()).count();
      if (left <= 0) {
        err = detail::url_error(ue::timed_out, {}, std::nullopt);
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      std::uint8_t buf[16384];
      // Never asks for more than the room left under `max`, so `out` cannot grow past it.
      auto n = ::recv(fd, buf, std::min(sizeof buf, max - out.size()), 0);
      // A recv of 0 means the peer closed its side. EAGAIN and EINTR just loop again.
      if (n == 0) eof = true;
      else if (n < 0 && errno != EAGAIN && errno != EINTR) err = detail::url_error(ue::network_connection_lost, {}, std::nullopt);
      else if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    self->session_->post([completion, out = std::move(out), eof, err](Session&, SessionDelegate*) { completion(out, eof, err); });
  });
}

// Sends until every byte has gone, a hard error occurs, or the timeout passes. A partial send
// advances `off`. MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. On failure the
// completion gets only the error, not the count already sent.
void StreamTask::write(Bytes data, double timeout, std::function<void(std::optional<Error>)> completion) {
  auto self = std::static_pointer_cast<StreamTask>(shared_from_this());
  auto impl = impl_;
  impl->queue.async([self, impl, data = std::move(data), timeout, completion = std::move(completion)] {
    std::optional<Error> err = impl->error;
    int fd;
    {
      platform::MutexLock lk(impl->m);
      fd = impl->fd;
    }
    if (!err && fd < 0) err = detail::url_error(ue::cannot_connect_to_host, {}, std::nullopt);
    auto deadline = detail::Clock::now() + std::chrono::duration_cast<detail::Clock::duration>(std::chrono::duration<double>(timeout));
    std::size_t off = 0;
    while (!err && off < data.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now()).count();
      if (left <= 0) {
        err = detail::url_error(ue::timed_out, {}, std::nullopt);
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) err = detail::url_error(ue::network_connection_lost, {}, std::nullopt);
      else if (n > 0) off += static_cast<std::size_t>(n);
    }
    self->session_->post([completion, err](Session&, SessionDelegate*) { completion(err); });
  });
}

namespace {
// Shuts one direction of the socket and records it. The delegate's read_closed or write_closed
// call is posted, and skipped when there is no delegate or it does not implement the callback.
// When both halves are now closed and nothing completed the task yet, it completes without error
// after that call.
void close_half(const std::shared_ptr<StreamTask>& self, const std::shared_ptr<StreamTask::Impl>& impl, bool read_side,
                const std::shared_ptr<detail::SessionCore>& core) {
  impl->queue.async([self, impl, read_side, core] {
    bool both;
    {
      platform::MutexLock lk(impl->m);
      if (impl->fd >= 0) ::shutdown(impl->fd, read_side ? SHUT_RD : SHUT_WR);
      (read_side ? impl->read_closed : impl->write_closed) = true;
      both = impl->read_closed && impl->write_closed && !impl->done;
      if (both) impl->done = true;
    }
    core->post([self, read_side](Session& s, SessionDelegate* d) {
      auto cb = read_side ? Callback::stream_read_closed : Callback::stream_write_closed;
      if (!d || !d->implements(cb)) return;
      if (read_side) d->read_closed(s, *self);
      else d->write_closed(s, *self);
    });
    if (both) core->complete(self, std::nullopt);
  });
}
}  // namespace

void StreamTask::close_read() {
  close_half(std::static_pointer_cast<StreamTask>(shared_from_this()), impl_, true, session_);
}
void StreamTask::close_write() {
  close_half(std::static_pointer_cast<StreamTask>(shared_from_this()), impl_, false, session_);
}

// The session's stream-task factories (they fill the task's private state).

std::shared_ptr<StreamTask> Session::stream_task(std::string host, int port) {
  // Identifiers come from the core's counter under its lock, so each task of a session gets a
  // distinct id. made() then registers the task as unstarted.
  std::uint64_t id;
  {
    platform::MutexLock lk(core_->m);
    id = core_->next_id++;
  }
  auto task = std::make_shared<StreamTask>(core_, id, std::move(host), port);
  core_->made(task, id);
  return task;
}

std::shared_ptr<StreamTask> Session::stream_task_for_service(std::string domain, std::string type, std::string name) {
  // Concatenation as written: name "a", type "_b._tcp." and domain "local." give
  // "a._b._tcp.local.", with port 0. The service flag makes the first resume fail with
  // unsupported_url.
  auto task = stream_task(name + "." + type + domain, 0);
  task->impl_->service = true;
  return task;
}

}  // namespace platform::net
