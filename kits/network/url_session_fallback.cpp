// The fallback URL session: tasks over net::Connection on the main run loop,
// downloads through a file output stream, reports forwarded to the delegate.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "kits/network/url_session.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/stream.h"
#include "platform/net/connection.h"
#include "platform/os/file_manager.h"
#include "platform/os/process_info.h"

namespace kits {

namespace fd = platform::foundation;
namespace net = platform::net;
namespace dispatch = platform::dispatch;

namespace {

class FallbackSession;

// The fallback's data and upload task: it runs one net::Connection, gathers the received bytes,
// and on finish or failure calls its completion (if any) and then reports to the session. Every
// connection report is handled on queue_, so received_ and the completion are touched by one
// thread at a time.
class FallbackDataTask : public CLSURLSessionTask {
 public:
  // Each task gets its own serial queue. Connection reports, completions and completeForError all
  // run there.
  FallbackDataTask(Kind kind, CLSURLSession::DataCompletion completion)
      : kind_(kind), queue_(dispatch::Queue::serial(kCLSURLSessionTaskQueueLabel)), completion_(std::move(completion)) {}
  ~FallbackDataTask() override = default;

  Kind kind() const override { return kind_; }
  void resume() override;
  void cancel() override;
  std::optional<net::Request> originalRequest() const override {
    platform::MutexLock guard(mutex_);
    return original_;
  }
  std::shared_ptr<const net::Response> response() const override {
    platform::MutexLock guard(mutex_);
    return response_;
  }
  std::optional<fd::Error> error() const override {
    platform::MutexLock guard(mutex_);
    return error_;
  }

  // Set by the session when it configures the task.
  void configure(net::Request request, std::weak_ptr<FallbackSession> session) {
    platform::MutexLock guard(mutex_);
    original_ = std::move(request);
    session_ = std::move(session);
  }
  // False when the task was created with a completion. forwardTarget then withholds every delegate
  // report for it.
  bool invokesDelegate() const { return invokesDelegate_.load(); }
  void setInvokesDelegate(bool invokes) { invokesDelegate_.store(invokes); }
  const dispatch::Queue& queue() const { return queue_; }

  // Connection reports, on the task's queue.
  void connectionDidReceiveResponse(const net::Response& response);
  // Virtual so a download task writes each chunk to its file instead of accumulating it and
  // forwarding data reports.
  virtual void connectionDidReceiveData(const net::Bytes& data);
  void connectionDidFailWithError(const fd::Error& error);
  void connectionDidFinishLoading() { complete(); }
  // Removes a download's file. A data task has nothing to remove.
  virtual void cleanup() {}

 protected:
  // Exactly once: false when the task already completed.
  bool claimCompletion() { return !completed_.exchange(true); }
  virtual void complete();
  // The session is held weakly. Once it is gone, reports go nowhere, but the completion still
  // runs.
  std::shared_ptr<FallbackSession> session() const {
    platform::MutexLock guard(mutex_);
    return session_.lock();
  }
  void cancelConnection();

  mutable platform::Mutex mutex_;
  std::optional<fd::Error> error_ GUARDED_BY(mutex_);
  std::shared_ptr<const net::Response> response_ GUARDED_BY(mutex_);

 private:
  const Kind kind_;
  dispatch::Queue queue_;
  std::atomic<bool> invokesDelegate_{true};
  std::atomic<bool> completed_{false};
  std::optional<net::Request> original_ GUARDED_BY(mutex_);
  std::weak_ptr<FallbackSession> session_ GUARDED_BY(mutex_);
  std::shared_ptr<net::Connection> connection_ GUARDED_BY(mutex_);
  std::shared_ptr<net::ConnectionDelegate> connectionDelegate_ GUARDED_BY(mutex_);
  CLSURLSession::DataCompletion completion_;
  // Stays nullopt until the first data report, so a task that received no bytes hands nullopt, not
  // an empty buffer, to its completion.
  std::optional<net::Bytes> received_;  // task queue
};

// Writes received bytes to a uniquely named file in the temporary directory. It passes the file's
// URL to the completion and then to the delegate, and removes the file afterwards through
// cleanup().
class FallbackDownloadTask final : public FallbackDataTask {
 public:
  // Passes no data completion to the base, so the base completion step has nothing to call.
  // downloadCompletion_ is called from this class's complete() instead.
  explicit FallbackDownloadTask(CLSURLSession::DownloadCompletion completion);
  ~FallbackDownloadTask() override;
  // Schedules the stream; called once the task is held by a shared pointer.
  void scheduleStream();

  const fd::Url& temporaryFileURL() const { return fileURL_; }
  void connectionDidReceiveData(const net::Bytes& data) override;
  void cleanup() override;
  // Closes the stream, cancels the connection, records an error in the download-error domain with
  // code -1 unless one is already set, then completes. It returns at once when the stream is
  // already closed, so repeated stream errors or write failures end the task only once.
  void completeForError();

 private:
  void complete() override;

  std::filesystem::path path_;
  fd::Url fileURL_;
  std::shared_ptr<fd::OutputStream> stream_;
  CLSURLSession::DownloadCompletion downloadCompletion_;
};

// Moves every connection report onto the task's queue. Holds the task until
// the connection's last report or its cancellation.
class FallbackConnectionDelegate final : public net::ConnectionDelegate {
 public:
  // Holds the task strongly while the task holds this delegate through connectionDelegate_.
  // release() or take() breaks that cycle.
  explicit FallbackConnectionDelegate(std::shared_ptr<FallbackDataTask> task) : task_(std::move(task)) {}
  // Called on cancel. Any later report from the connection finds no task and is dropped.
  void release() {
    platform::MutexLock guard(mutex_);
    task_.reset();
  }
  void did_receive_response(net::Connection&, const net::Response& response) override {
    // current() leaves the task in place because more reports may follow. The response is captured
    // by value so the block queued on the task's queue owns its own copy.
    if (auto task = current()) task->queue().async([task, response] { task->connectionDidReceiveResponse(response); });
  }
  void did_receive_data(net::Connection&, const net::Bytes& data) override {
    if (auto task = current()) task->queue().async([task, data] { task->connectionDidReceiveData(data); });
  }
  void did_fail_with_error(net::Connection&, const fd::Error& error) override {
    // take() clears task_, since a failure or finish is the connection's last report. The cycle is
    // broken, and any stray report after it is ignored.
    if (auto task = take()) task->queue().async([task, error] { task->connectionDidFailWithError(error); });
  }
  void did_finish_loading(net::Connection&) override {
    if (auto task = take()) task->queue().async([task] { task->connectionDidFinishLoading(); });
  }
  // Only the redirects that keep the credentials where they were sent.
  bool asks_before_redirects() const override { return true; }
  std::optional<net::Request> will_send_request(net::Connection&, net::Request next, const net::Response&) override {
    const auto task = current();
    const auto sent = task ? task->originalRequest() : std::nullopt;
    if (!sent || !CLSURLSessionRedirectKeepsCredentials(*sent, next)) return std::nullopt;
    return next;
  }

 private:
  std::shared_ptr<FallbackDataTask> current() {
    platform::MutexLock guard(mutex_);
    return task_;
  }
  std::shared_ptr<FallbackDataTask> take() {
    platform::MutexLock guard(mutex_);
    return std::move(task_);
  }
  platform::Mutex mutex_;
  std::shared_ptr<FallbackDataTask> task_ GUARDED_BY(mutex_);
};

// Keeps each configured task in tasks_ (touched only on private_) until its completion report is
// delivered. Task reports go to the delegate on the delegate queue, and each queued block holds
// the session alive through keep.
class FallbackSession final : public CLSURLSession {
 public:
  FallbackSession(std::shared_ptr<CLSURLSessionConfiguration> configuration, std::shared_ptr<CLSURLSessionDelegate> delegate,
                  std::shared_ptr<dispatch::OperationQueue> queue)
      : configuration_(std::move(configuration)), delegate_(std::move(delegate)), queue_(std::move(queue)),
        private_(dispatch::Queue::serial(kCLSURLSessionQueueLabel)) {}

  std::shared_ptr<CLSURLSessionTask> dataTaskWithRequest(net::Request request, DataCompletion completion) override {
    // Read before the completion is moved into the task. A task with a completion gets no delegate
    // reports.
    const bool invokes = !completion;
    auto task = std::make_shared<FallbackDataTask>(CLSURLSessionTask::Kind::data, std::move(completion));
    task->setInvokesDelegate(invokes);
    configureTask(*task, std::move(request), nullptr);
    return task;
  }
  std::shared_ptr<CLSURLSessionTask> uploadTaskWithRequest(net::Request request, const fd::Url& file,
                                                           DataCompletion completion) override {
    const bool invokes = !completion;
    auto task = std::make_shared<FallbackDataTask>(CLSURLSessionTask::Kind::upload, std::move(completion));
    task->setInvokesDelegate(invokes);
    configureTask(*task, std::move(request), [file](net::Request& copy) {
      copy.body.reset();
      copy.body_stream = fd::InputStream::from_file(file);
    });
    return task;
  }
  std::shared_ptr<CLSURLSessionTask> downloadTaskWithRequest(net::Request request,
                                                             DownloadCompletion completion) override {
    const bool invokes = !completion;
    auto task = std::make_shared<FallbackDownloadTask>(std::move(completion));
    // Must come after make_shared, since scheduleStream calls shared_from_this.
    task->scheduleStream();
    task->setInvokesDelegate(invokes);
    configureTask(*task, std::move(request), nullptr);
    return task;
  }

  void getTasksWithCompletionHandler(std::function<void(TaskList, TaskList, TaskList)> handler) override {
    if (auto queue = delegateQueue()) {
      queue->add([handler = std::move(handler)] { handler({}, {}, {}); });
    }
  }

  // Copies the set on the private queue so cancel() runs outside it. The delegate is dropped right
  // after, so reports handled later are not forwarded.
  void invalidateAndCancel() override {
    std::vector<std::shared_ptr<FallbackDataTask>> tasks;
    private_.sync([&] { tasks.assign(tasks_.begin(), tasks_.end()); });
    for (const auto& task : tasks) task->cancel();
    dropDelegate();
  }
  // Only drops the delegate. Running tasks continue and still call their completions, but no later
  // report reaches a delegate.
  void finishTasksAndInvalidate() override { dropDelegate(); }

  std::shared_ptr<CLSURLSessionDelegate> delegate() const override {
    platform::MutexLock guard(mutex_);
    return delegate_;
  }
  std::shared_ptr<dispatch::OperationQueue> delegateQueue() const override {
    platform::MutexLock guard(mutex_);
    return queue_;
  }
  std::shared_ptr<CLSURLSessionConfiguration> configuration() const override { return configuration_; }

  // Task reports.
  void taskDidCompleteWithError(const std::shared_ptr<FallbackDataTask>& task, std::optional<fd::Error> error) {
    const auto target = forwardTarget(*task, CLSURLSessionDelegateCall::taskDidComplete);
    const auto delegate = target.first;
    const auto queue = target.second;
    // Not forwarded, so the task leaves the set at once.
    if (!delegate) {
      removeTaskFromSet(task);
      return;
    }
    // The task is removed only after the delegate call, so it stays in the set until the delegate
    // has seen its completion.
    queue->add([this, keep = shared_from_this(), delegate, task, error = std::move(error)] {
      delegate->URLSessionTaskDidCompleteWithError(*this, *task, error);
      removeTaskFromSet(task);
    });
  }
  void taskDidReceiveResponse(const std::shared_ptr<FallbackDataTask>& task, const net::Response& response) {
    const auto target = forwardTarget(*task, CLSURLSessionDelegateCall::dataTaskDidReceiveResponse);
    const auto delegate = target.first;
    const auto queue = target.second;
    if (!delegate) return;
    queue->add([this, keep = shared_from_this(), delegate, task, response] {
      // Whatever disposition the delegate answers with is discarded, and the connection continues
      // either way.
      delegate->URLSessionDataTaskDidReceiveResponse(*this, *task, response, [](net::ResponseDisposition) {});
    });
  }
  void taskDidReceiveData(const std::shared_ptr<FallbackDataTask>& task, const net::Bytes& data) {
    const auto target = forwardTarget(*task, CLSURLSessionDelegateCall::dataTaskDidReceiveData);
    const auto delegate = target.first;
    const auto queue = target.second;
    if (!delegate) return;
    queue->add([this, keep = shared_from_this(), delegate, task, data] {
      delegate->URLSessionDataTaskDidReceiveData(*this, *task, data);
    });
  }
  void downloadTaskDidFinishDownloadingToURL(const std::shared_ptr<FallbackDataTask>& task, const fd::Url& location) {
    const auto target = forwardTarget(*task, CLSURLSessionDelegateCall::downloadTaskDidFinishDownloading);
    const auto delegate = target.first;
    const auto queue = target.second;
    // No delegate will see the file, so it is removed immediately.
    if (!delegate) {
      task->cleanup();
      return;
    }
    queue->add([this, keep = shared_from_this(), delegate, task, location] {
      delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(*this, *task, location);
      // The file exists only for the duration of the delegate call.
      task->cleanup();
    });
  }

 private:
  // The request copy gets the additional headers (appended to existing
  // values), the task joins the set, then `block` adjusts the copy.
  void configureTask(FallbackDataTask& task, net::Request request, const std::function<void(net::Request&)>& block) {
    // The task was created by make_shared, so shared_from_this is valid. The set's strong
    // reference keeps the task alive even after the caller drops it.
    auto shared = std::static_pointer_cast<FallbackDataTask>(task.shared_from_this());
    private_.sync([&] {
      tasks_.insert(shared);
      for (const auto& field : configuration_->HTTPAdditionalHeaders) request.headers.add(field.name, field.value);
    });
    // For uploads, block swaps the body for a stream from the file. It runs after the headers were
    // added, so those are kept.
    if (block) block(request);
    // The task stores only a weak pointer, so a task never keeps its session alive.
    task.configure(std::move(request), std::static_pointer_cast<FallbackSession>(shared_from_this()));
  }
  void removeTaskFromSet(const std::shared_ptr<FallbackDataTask>& task) {
    // Asynchronous and on the private queue, like every other access to tasks_. keep holds the
    // session until the erase runs.
    private_.async([keep = shared_from_this(), this, task] { tasks_.erase(task); });
  }
  // The delegate and queue when the report is to be forwarded.
  std::pair<std::shared_ptr<CLSURLSessionDelegate>, std::shared_ptr<dispatch::OperationQueue>> forwardTarget(
      const FallbackDataTask& task, CLSURLSessionDelegateCall call) const {
    platform::MutexLock guard(mutex_);
    // Reads delegate_ and queue_ under mutex_ because dropDelegate may clear delegate_ from
    // another thread. Any failed check (task opted out, no delegate, no queue, call declined)
    // returns an empty pair.
    if (!task.invokesDelegate() || !delegate_ || !queue_ || !delegate_->respondsTo(call)) return {};
    return {delegate_, queue_};
  }
  void dropDelegate() {
    platform::MutexLock guard(mutex_);
    delegate_.reset();
  }

  const std::shared_ptr<CLSURLSessionConfiguration> configuration_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<CLSURLSessionDelegate> delegate_ GUARDED_BY(mutex_);
  std::shared_ptr<dispatch::OperationQueue> queue_ GUARDED_BY(mutex_);
  dispatch::Queue private_;
  // Only touched on private_, which serializes inserts and erases without mutex_.
  std::set<std::shared_ptr<FallbackDataTask>> tasks_;  // private queue
};

// ---- data tasks ----------------------------------------------------------------

void FallbackDataTask::resume() {
  // The block holds a strong pointer, so the task outlives the hop even if the caller drops it.
  auto self = std::static_pointer_cast<FallbackDataTask>(shared_from_this());
  queue_.async([self] {
    std::shared_ptr<net::Connection> connection;
    {
      platform::MutexLock guard(self->mutex_);
      // Does nothing when a connection already exists, the task has completed, or it was never
      // configured, so resuming twice starts only one connection.
      if (self->connection_ || self->completed_.load() || !self->original_) return;
      self->connectionDelegate_ = std::make_shared<FallbackConnectionDelegate>(self);
      self->connection_ = net::Connection::make(*self->original_, self->connectionDelegate_, false);
      connection = self->connection_;
    }
    // Connection reports arrive on the main run loop, which must turn for the task to progress.
    // The connection delegate then moves them onto queue_.
    connection->schedule(dispatch::RunLoop::main());
    connection->start();
  });
}

void FallbackDataTask::cancelConnection() {
  std::shared_ptr<net::Connection> connection;
  std::shared_ptr<net::ConnectionDelegate> delegate;
  {
    platform::MutexLock guard(mutex_);
    connection = connection_;
    delegate = connectionDelegate_;
  }
  if (connection) connection->cancel();
  // Drops the connection delegate's hold on the task, breaking the task–delegate cycle. Reports
  // still arriving from the connection are ignored.
  if (delegate) static_cast<FallbackConnectionDelegate&>(*delegate).release();
}

void FallbackDataTask::cancel() {
  auto self = std::static_pointer_cast<FallbackDataTask>(shared_from_this());
  queue_.async([self] { self->cancelConnection(); });
}

void FallbackDataTask::connectionDidReceiveResponse(const net::Response& response) {
  auto self = std::static_pointer_cast<FallbackDataTask>(shared_from_this());
  // The delegate report is queued before response_ is stored. The delegate call itself runs later,
  // on the delegate queue.
  if (auto owner = session()) owner->taskDidReceiveResponse(self, response);
  platform::MutexLock guard(mutex_);
  response_ = std::make_shared<const net::Response>(response);
}

void FallbackDataTask::connectionDidReceiveData(const net::Bytes& data) {
  if (!received_) received_.emplace();
  received_->insert(received_->end(), data.begin(), data.end());
  // Each chunk is both added to the buffer for the completion and forwarded to the delegate on its
  // own.
  if (auto owner = session()) owner->taskDidReceiveData(std::static_pointer_cast<FallbackDataTask>(shared_from_this()), data);
}

void FallbackDataTask::connectionDidFailWithError(const fd::Error& error) {
  {
    platform::MutexLock guard(mutex_);
    // Stored before complete() so that the completion and the session report both see it.
    error_ = error;
  }
  complete();
}

void FallbackDataTask::complete() {
  if (!claimCompletion()) return;
  auto self = std::static_pointer_cast<FallbackDataTask>(shared_from_this());
  const auto response = this->response();
  const auto error = this->error();
  // Runs on the task's queue with the accumulated bytes (nullopt if none arrived), the last
  // response and any error.
  if (completion_) completion_(received_, response, error);
  // Comes after the completion. For a task with a completion, the delegate call is withheld, but
  // the session still removes the task from its set.
  if (auto owner = session()) owner->taskDidCompleteWithError(self, error);
}

// ---- download tasks ------------------------------------------------------------

FallbackDownloadTask::FallbackDownloadTask(CLSURLSession::DownloadCompletion completion)
    : FallbackDataTask(Kind::download, nullptr),
      path_(platform::os::FileManager::shared().url_for(platform::os::Directory::temporary) /
            platform::os::ProcessInfo::shared().globally_unique_string()),
      fileURL_(fd::Url::file(path_)),
      stream_(fd::OutputStream::to_file(path_, false)),
      downloadCompletion_(std::move(completion)) {}

FallbackDownloadTask::~FallbackDownloadTask() {
  // The stream may still be open if the task is dropped before it completes.
  if (stream_) stream_->close();
}

void FallbackDownloadTask::scheduleStream() {
  // Weak, because the task owns the stream. A strong capture in the stream's callback would keep
  // the task alive through its own stream.
  std::weak_ptr<FallbackDataTask> weak = std::static_pointer_cast<FallbackDataTask>(shared_from_this());
  stream_->schedule(dispatch::RunLoop::main(), [weak](fd::StreamEvent event) {
    // Only errors matter here; every other stream event is ignored.
    if (event != fd::StreamEvent::error_occurred) return;
    if (auto task = weak.lock()) {
      // Moved onto the task's queue so completeForError runs in order with the other connection
      // reports.
      task->queue().async([task] { static_cast<FallbackDownloadTask&>(*task).completeForError(); });
    }
  });
}

void FallbackDownloadTask::connectionDidReceiveData(const net::Bytes& data) {
  // The file is opened lazily, on the first chunk.
  if (stream_->status() == fd::StreamStatus::not_open) stream_->open();
  // A failed write ends the task at once: bytes arriving later must not
  // complete it as a success with a truncated file.
  if (stream_->write(data) < 0) completeForError();
}

void FallbackDownloadTask::completeForError() {
  if (stream_->status() == fd::StreamStatus::closed) return;
  stream_->close();
  cancelConnection();
  {
    platform::MutexLock guard(mutex_);
    // An error the connection already reported is kept in preference to the generic download
    // error.
    if (!error_) error_ = fd::Error(std::string(kCLSURLSessionDownloadTaskErrorDomain), -1);
  }
  complete();
}

void FallbackDownloadTask::complete() {
  if (!claimCompletion()) return;
  // An empty body still leaves a (empty) file at the target.
  if (stream_->status() == fd::StreamStatus::not_open) stream_->open();
  stream_->close();
  auto self = std::static_pointer_cast<FallbackDataTask>(shared_from_this());
  const auto response = this->response();
  const auto error = this->error();
  // The completion gets the file URL even when the download failed.
  if (downloadCompletion_) downloadCompletion_(fileURL_, response, error);
  auto owner = session();
  // Without a delegate to see it, a file is not kept; nor is a failed one.
  if (!owner || error) {
    cleanup();
    // A failed download still reports completion, after its file has been removed.
    if (owner) owner->taskDidCompleteWithError(self, error);
    return;
  }
  // The file report is queued first and removes the file once the delegate returns. The completion
  // report follows it on the same delegate queue.
  owner->downloadTaskDidFinishDownloadingToURL(self, fileURL_);
  owner->taskDidCompleteWithError(self, error);
}

void FallbackDownloadTask::cleanup() {
  std::error_code ignored;
  // The error_code overload means a missing file or a failed removal is ignored without throwing.
  std::filesystem::remove(path_, ignored);
}

}  // namespace

namespace detail {

// Builds the session from the arguments as given. The configuration must be non-null, since
// configureTask reads its headers for every task.
std::shared_ptr<CLSURLSession> makeFallbackURLSession(std::shared_ptr<CLSURLSessionConfiguration> configuration,
                                                      std::shared_ptr<CLSURLSessionDelegate> delegate,
                                                      std::shared_ptr<dispatch::OperationQueue> queue) {
  return std::make_shared<FallbackSession>(std::move(configuration), std::move(delegate), std::move(queue));
}

}  // namespace detail

}  // namespace kits
