// Task delegates: the suspended response queue, per-task state under the
// delegate's mutex, redirection and challenge handling, completion, and the
// data, download and upload kinds with their progress.
#include "http/task_delegate.h"

#include "http/server_trust.h"
#include "platform/dispatch/clock.h"
#include "platform/os/file_manager.h"

namespace Duvarel {

// Returns 0 when the total is 0 or below rather than dividing by it. For example, 250 of 1000
// units gives 0.25, while any completed count over a total of 0 gives 0.
double Progress::fractionCompleted() const {
  auto total = totalUnitCount();
  if (total <= 0) return 0;
  return static_cast<double>(completedUnitCount()) / static_cast<double>(total);
}

namespace {
// Builds the per-task response queue. It is serial (one operation at a time) and starts suspended,
// so response handlers queued before the task ends wait until didCompleteWithError resumes it. It
// runs at utility quality of service.
std::shared_ptr<dispatch::OperationQueue> makeResponseQueue() {
  auto q = std::make_shared<dispatch::OperationQueue>();
  q->set_max_concurrent(1);
  q->set_suspended(true);
  q->set_quality_of_service(dispatch::Qos::utility);
  return q;
}
}  // namespace

// ---- TaskDelegate -----------------------------------------------------------------

TaskDelegate::TaskDelegate(std::shared_ptr<net::Task> task) : queue_(makeResponseQueue()), task_(std::move(task)) {}

// Work waiting for a completion that can no longer come is dropped without
// running, so the suspended queue does not keep itself alive.
TaskDelegate::~TaskDelegate() {
  // Cancelling comes before unsuspending, so the pending operations are discarded rather than run
  // during teardown. A queue that was already resumed is left alone.
  if (queue_->is_suspended()) {
    queue_->cancel_all();
    queue_->set_suspended(false);
  }
}

std::optional<Error> TaskDelegate::error() const {
  platform::MutexLock lk(m_);
  return error_;
}
void TaskDelegate::setError(std::optional<Error> error) {
  platform::MutexLock lk(m_);
  error_ = std::move(error);
}

// The task has its own lock, taskLock_, separate from m_, which guards the rest of the per-task
// state.
std::shared_ptr<net::Task> TaskDelegate::task() const {
  platform::MutexLock lk(taskLock_);
  return task_;
}
void TaskDelegate::setTask(std::shared_ptr<net::Task> task) {
  platform::MutexLock lk(taskLock_);
  task_ = std::move(task);
  // reset() takes m_ while taskLock_ is still held, so the lock order here is taskLock_ then m_. A
  // new task starts with no error and no initial response time. Subclass resetState overrides also
  // clear their progress and buffers.
  reset();
}

std::optional<double> TaskDelegate::initialResponseTime() const {
  platform::MutexLock lk(m_);
  return initialResponseTime_;
}
void TaskDelegate::setInitialResponseTime(std::optional<double> t) {
  platform::MutexLock lk(m_);
  initialResponseTime_ = t;
}
std::optional<net::Credential> TaskDelegate::credential() const {
  platform::MutexLock lk(m_);
  return credential_;
}
void TaskDelegate::setCredential(std::optional<net::Credential> credential) {
  platform::MutexLock lk(m_);
  credential_ = std::move(credential);
}
std::shared_ptr<const net::TaskMetrics> TaskDelegate::metrics() const {
  platform::MutexLock lk(m_);
  return metrics_;
}
void TaskDelegate::setMetrics(std::shared_ptr<const net::TaskMetrics> metrics) {
  platform::MutexLock lk(m_);
  metrics_ = std::move(metrics);
}

// Takes m_ and then calls the virtual resetState, so the subclass state is cleared under the same
// lock.
void TaskDelegate::reset() {
  platform::MutexLock lk(m_);
  resetState();
}
// The caller must already hold m_. Each override calls its base first and then clears its own
// fields.
void TaskDelegate::resetState() {
  error_.reset();
  initialResponseTime_.reset();
}

// Generates a locked getter and setter for a hook field. The getter returns a copy, so callers
// invoke the hook after the lock is released.
#define DUVAREL_HOOK(Class, Type, getter, setter, field) \
  Class::Type Class::getter() const {                    \
    platform::MutexLock lk(m_);                          \
    return field;                                        \
  }                                                      \
  void Class::setter(Type hook) {                        \
    platform::MutexLock lk(m_);                          \
    field = std::move(hook);                             \
  }

DUVAREL_HOOK(TaskDelegate, RedirectHook, taskWillPerformHTTPRedirection, setTaskWillPerformHTTPRedirection, redirectHook_)
DUVAREL_HOOK(TaskDelegate, ChallengeHook, taskDidReceiveChallenge, setTaskDidReceiveChallenge, challengeHook_)
DUVAREL_HOOK(TaskDelegate, BodyStreamHook, taskNeedNewBodyStream, setTaskNeedNewBodyStream, bodyStreamHook_)
DUVAREL_HOOK(TaskDelegate, CompleteHook, taskDidCompleteWithError, setTaskDidCompleteWithError, completeHook_)

void TaskDelegate::stampInitialResponseTime() {
  platform::MutexLock lk(m_);
  // Only the first data, write or send callback records the time; later calls leave it unchanged
  // until reset().
  if (!initialResponseTime_) initialResponseTime_ = dispatch::absolute_time();
}

void TaskDelegate::scheduleProgress(const std::optional<ProgressHandler>& handler,
                                    const std::shared_ptr<Progress>& progress) {
  // Nothing is scheduled when there is no handler or when its closure is empty.
  if (!handler || !handler->closure) return;
  // Capturing self keeps the delegate alive until the queued call runs. The Progress is shared
  // rather than snapshotted, so the closure sees whatever counts the object holds when it runs.
  handler->queue.async([self = shared_from_this(), closure = handler->closure, progress] { closure(progress); });
}

void TaskDelegate::willPerformHTTPRedirection(net::Session& session, net::Task& task, const net::Response& response,
                                              net::Request request,
                                              std::function<void(std::optional<net::Request>)> handler) {
  // When a hook is set, its returned request, which may be empty, goes to the handler in place of
  // the proposed one. Without a hook, the proposed request is passed through unchanged.
  if (auto hook = taskWillPerformHTTPRedirection()) return handler(hook(session, task, response, request));
  handler(std::move(request));
}

void TaskDelegate::didReceiveChallenge(net::Session& session, net::Task& task, const net::Challenge& challenge,
                                       net::ChallengeHandler handler) {
  // A set hook decides the challenge entirely, and none of the default steps below run.
  if (auto hook = taskDidReceiveChallenge()) {
    auto [disposition, credential] = hook(session, task, challenge);
    return handler(disposition, std::move(credential));
  }
  if (challenge.space.authentication_method == net::auth_method_server_trust) {
    // Server-trust challenges go to evaluateServerTrust. When it gives no answer, the default
    // handling is used.
    if (auto answer = evaluateServerTrust(session, challenge)) return handler(answer->first, std::move(answer->second));
    return handler(net::AuthDisposition::perform_default, std::nullopt);
  }
  // After any earlier failure in this protection space, the space is rejected, so the same
  // credential is not offered again.
  if (challenge.previous_failure_count > 0) return handler(net::AuthDisposition::reject_protection_space, std::nullopt);
  // The delegate's own credential is tried first, then the storage's default credential for the
  // space. Without either, default handling is used.
  std::optional<net::Credential> use = credential();
  // Sessions use the process-wide credential storage.
  if (!use) use = net::CredentialStorage::shared()->default_credential(challenge.space);
  if (use) return handler(net::AuthDisposition::use_credential, std::move(use));
  handler(net::AuthDisposition::perform_default, std::nullopt);
}

void TaskDelegate::needNewBodyStream(net::Session& session, net::Task& task,
                                     std::function<void(std::shared_ptr<foundation::InputStream>)> handler) {
  if (auto hook = taskNeedNewBodyStream()) return handler(hook(session, task));
  // Without a hook, the handler gets no stream.
  handler(nullptr);
}

void TaskDelegate::didCompleteWithError(net::Session& session, net::Task& task, std::optional<Error> error) {
  // A completion hook replaces everything below, including resuming the response queue. Response
  // handlers therefore stay queued unless the hook arranges otherwise.
  if (auto hook = taskDidCompleteWithError()) return hook(session, task, error);
  if (error) {
    {
      platform::MutexLock lk(m_);
      // The first error wins. An error already set, for example by a failed file move in
      // didFinishDownloading, is not overwritten by the task's error.
      if (!error_) error_ = *error;
    }
    // This gives subclasses the task's error. The download delegate uses it to pull out resume
    // data.
    tookCompletionError(*error);
  }
  // The response handlers run on this thread, the delegate queue's: no hand-off per request.
  queue_->resume_here();
}

// ---- DataTaskDelegate -------------------------------------------------------------

DataTaskDelegate::DataTaskDelegate(std::shared_ptr<net::Task> task)
    : TaskDelegate(std::move(task)), progress_(std::make_shared<Progress>(0)) {}

std::optional<Bytes> DataTaskDelegate::data() const {
  {
    platform::MutexLock lk(m_);
    // A streaming request delivers its bytes to the stream instead of the buffer, so it reports no
    // data.
    if (dataStream_) return std::nullopt;
  }
  return mutableData_;
}

std::shared_ptr<Progress> DataTaskDelegate::progress() const {
  platform::MutexLock lk(m_);
  return progress_;
}
std::optional<ProgressHandler> DataTaskDelegate::progressHandler() const {
  platform::MutexLock lk(m_);
  return progressHandler_;
}
void DataTaskDelegate::setProgressHandler(std::optional<ProgressHandler> handler) {
  platform::MutexLock lk(m_);
  progressHandler_ = std::move(handler);
}
DataTaskDelegate::DataStream DataTaskDelegate::dataStream() const {
  platform::MutexLock lk(m_);
  return dataStream_;
}
void DataTaskDelegate::setDataStream(DataStream stream) {
  platform::MutexLock lk(m_);
  dataStream_ = std::move(stream);
}
std::int64_t DataTaskDelegate::totalBytesReceived() const {
  platform::MutexLock lk(m_);
  return totalBytesReceived_;
}
std::optional<std::int64_t> DataTaskDelegate::expectedContentLength() const {
  platform::MutexLock lk(m_);
  return expectedContentLength_;
}

DUVAREL_HOOK(DataTaskDelegate, ResponseHook, dataTaskDidReceiveResponse, setDataTaskDidReceiveResponse, responseHook_)
DUVAREL_HOOK(DataTaskDelegate, BecameDownloadHook, dataTaskDidBecomeDownloadTask, setDataTaskDidBecomeDownloadTask,
             becameDownloadHook_)
DUVAREL_HOOK(DataTaskDelegate, DataHook, dataTaskDidReceiveData, setDataTaskDidReceiveData, dataHook_)
DUVAREL_HOOK(DataTaskDelegate, CacheHook, dataTaskWillCacheResponse, setDataTaskWillCacheResponse, cacheHook_)

void DataTaskDelegate::resetState() {
  // Fresh Progress objects replace the old ones instead of zeroing them. Anyone still holding the
  // previous object keeps its final counts.
  TaskDelegate::resetState();
  progress_ = std::make_shared<Progress>(0);
  totalBytesReceived_ = 0;
  mutableData_.clear();
  expectedContentLength_.reset();
}

void DataTaskDelegate::didReceiveResponse(net::Session& session, net::DataTask& task, const net::Response& response,
                                          std::function<void(net::ResponseDisposition)> handler) {
  {
    platform::MutexLock lk(m_);
    // The expected length is recorded before the hook is consulted. Without a hook the response is
    // allowed.
    expectedContentLength_ = response.expected_content_length;
  }
  auto disposition = net::ResponseDisposition::allow;
  if (auto hook = dataTaskDidReceiveResponse()) disposition = hook(session, task, response);
  handler(disposition);
}

void DataTaskDelegate::didBecomeDownloadTask(net::Session& session, net::DataTask& task, net::DownloadTask& download) {
  if (auto hook = dataTaskDidBecomeDownloadTask()) hook(session, task, download);
}

void DataTaskDelegate::didReceiveData(net::Session& session, net::DataTask& task, const Bytes& data) {
  stampInitialResponseTime();
  // A data hook bypasses buffering and progress entirely, but the response time has already been
  // stamped.
  if (auto hook = dataTaskDidReceiveData()) return hook(session, task, data);

  DataStream stream;
  std::optional<ProgressHandler> handler;
  std::shared_ptr<Progress> progress;
  std::int64_t received;
  {
    // The stream, handler, progress and running total are read under the lock; the stream call,
    // buffering and progress update happen after it is released.
    platform::MutexLock lk(m_);
    stream = dataStream_;
    handler = progressHandler_;
    progress = progress_;
    totalBytesReceived_ += static_cast<std::int64_t>(data.size());
    received = totalBytesReceived_;
  }
  auto response = task.response();
  // The total comes from the response's expected length, or TransferSizeUnknown when there is no
  // response.
  const std::int64_t total = response ? response->expected_content_length : TransferSizeUnknown;
  if (stream) {
    stream(data);
  } else {
    // One growing buffer; a known length is reserved once up front.
    if (mutableData_.empty() && total > 0 && mutableData_.capacity() < static_cast<std::size_t>(total))
      mutableData_.reserve(static_cast<std::size_t>(total));
    // For example, with 5000 bytes expected and a first chunk of 1200, the empty buffer reserves
    // 5000 once. Later chunks only append, because the buffer is no longer empty.
    mutableData_.insert(mutableData_.end(), data.begin(), data.end());
  }
  // Continuing the example, after chunks of 1200 and 800 the progress reads 2000 of 5000, which is
  // 0.4.
  progress->setTotalUnitCount(total);
  progress->setCompletedUnitCount(received);
  scheduleProgress(handler, progress);
}

void DataTaskDelegate::willCacheResponse(net::Session& session, net::DataTask& task, net::CachedResponse proposed,
                                         std::function<void(std::optional<net::CachedResponse>)> handler) {
  if (auto hook = dataTaskWillCacheResponse()) return handler(hook(session, task, proposed));
  handler(std::move(proposed));
}

// ---- DownloadTaskDelegate ---------------------------------------------------------

DownloadTaskDelegate::DownloadTaskDelegate(std::shared_ptr<net::Task> task)
    : TaskDelegate(std::move(task)), progress_(std::make_shared<Progress>(0)) {}

std::shared_ptr<Progress> DownloadTaskDelegate::progress() const {
  platform::MutexLock lk(m_);
  return progress_;
}
std::optional<ProgressHandler> DownloadTaskDelegate::progressHandler() const {
  platform::MutexLock lk(m_);
  return progressHandler_;
}
void DownloadTaskDelegate::setProgressHandler(std::optional<ProgressHandler> handler) {
  platform::MutexLock lk(m_);
  progressHandler_ = std::move(handler);
}
std::optional<Bytes> DownloadTaskDelegate::resumeData() const {
  platform::MutexLock lk(m_);
  return resumeData_;
}
void DownloadTaskDelegate::setResumeData(std::optional<Bytes> data) {
  platform::MutexLock lk(m_);
  resumeData_ = std::move(data);
}
DownloadDestination DownloadTaskDelegate::destination() const {
  platform::MutexLock lk(m_);
  return destination_;
}
void DownloadTaskDelegate::setDestination(DownloadDestination destination) {
  platform::MutexLock lk(m_);
  destination_ = std::move(destination);
}
std::optional<foundation::Url> DownloadTaskDelegate::temporaryURL() const {
  platform::MutexLock lk(m_);
  return temporaryURL_;
}
std::optional<foundation::Url> DownloadTaskDelegate::destinationURL() const {
  platform::MutexLock lk(m_);
  return destinationURL_;
}

DUVAREL_HOOK(DownloadTaskDelegate, FinishHook, downloadTaskDidFinishDownloadingToURL,
             setDownloadTaskDidFinishDownloadingToURL, finishHook_)
DUVAREL_HOOK(DownloadTaskDelegate, WriteHook, downloadTaskDidWriteData, setDownloadTaskDidWriteData, writeHook_)
DUVAREL_HOOK(DownloadTaskDelegate, ResumeHook, downloadTaskDidResumeAtOffset, setDownloadTaskDidResumeAtOffset,
             resumeHook_)

void DownloadTaskDelegate::resetState() {
  // The destination and the temporary and destination URLs survive a reset. Only progress and
  // resume data are cleared.
  TaskDelegate::resetState();
  progress_ = std::make_shared<Progress>(0);
  resumeData_.reset();
}

void DownloadTaskDelegate::tookCompletionError(const Error& error) {
  // The error is bridged to the platform form. When its user info holds data under the resume-data
  // key, that data is kept for resuming the download.
  const foundation::Error platform = error.bridged();
  const foundation::Value* data = platform.user_info.find(foundation::key_resume_data);
  if (data && data->data()) setResumeData(*data->data());
}

void DownloadTaskDelegate::didFinishDownloading(net::Session&, net::DownloadTask& task, const foundation::Url& location) {
  DownloadDestination destination;
  {
    platform::MutexLock lk(m_);
    // The temporary location is recorded even when no move follows.
    temporaryURL_ = location;
    destination = destination_;
  }
  auto response = task.response();
  // With no destination, no response, or a response without a status, the file stays at its
  // temporary location.
  if (!destination || !response || !response->status) return;
  auto [target, options] = destination(location, *response);
  {
    platform::MutexLock lk(m_);
    destinationURL_ = target;
  }
  auto& files = platform::os::FileManager::shared();
  const auto to = target.file_path();
  auto fail = [&](const foundation::Error& e) { setError(Error(e)); };
  // The steps run in order: remove an existing file if asked, create parent directories if asked,
  // then move. The first failure stops the sequence and becomes the delegate's error, which
  // completion then keeps because the first error wins.
  if (options.contains(DownloadOptions::removeExistingFile) && files.exists(to)) {
    if (auto r = files.remove_item(to); !r) return fail(r.error());
  }
  if (options.contains(DownloadOptions::createParentDirectories)) {
    if (auto r = files.create_directory(to.parent_path(), true); !r) return fail(r.error());
  }
  if (auto r = files.move_item(location.file_path(), to); !r) return fail(r.error());
}

void DownloadTaskDelegate::didWriteData(net::Session& session, net::DownloadTask& task, std::int64_t written,
                                        std::int64_t total, std::int64_t expected) {
  stampInitialResponseTime();
  if (auto hook = downloadTaskDidWriteData()) return hook(session, task, written, total, expected);
  auto p = progress();
  // Progress uses the cumulative total written, not this write's size. For example, 4096 of 10000
  // expected bytes gives 0.4096. The per-write count only reaches the hook.
  p->setTotalUnitCount(expected);
  p->setCompletedUnitCount(total);
  scheduleProgress(progressHandler(), p);
}

void DownloadTaskDelegate::didResumeAtOffset(net::Session& session, net::DownloadTask& task, std::int64_t offset,
                                             std::int64_t expected) {
  if (auto hook = downloadTaskDidResumeAtOffset()) return hook(session, task, offset, expected);
  auto p = progress();
  p->setTotalUnitCount(expected);
  // On resume the progress jumps to the resume offset, and no progress handler call is scheduled.
  p->setCompletedUnitCount(offset);
}

// ---- UploadTaskDelegate -----------------------------------------------------------

UploadTaskDelegate::UploadTaskDelegate(std::shared_ptr<net::Task> task)
    : DataTaskDelegate(std::move(task)), uploadProgress_(std::make_shared<Progress>(0)) {}

// Upload progress is a separate object from the inherited download-side progress, and it has its
// own handler.
std::shared_ptr<Progress> UploadTaskDelegate::uploadProgress() const {
  platform::MutexLock lk(m_);
  return uploadProgress_;
}
std::optional<ProgressHandler> UploadTaskDelegate::uploadProgressHandler() const {
  platform::MutexLock lk(m_);
  return uploadProgressHandler_;
}
void UploadTaskDelegate::setUploadProgressHandler(std::optional<ProgressHandler> handler) {
  platform::MutexLock lk(m_);
  uploadProgressHandler_ = std::move(handler);
}

DUVAREL_HOOK(UploadTaskDelegate, SendBodyHook, taskDidSendBodyData, setTaskDidSendBodyData, sendBodyHook_)

void UploadTaskDelegate::resetState() {
  DataTaskDelegate::resetState();
  // The inherited data state is cleared first, then the upload progress is replaced.
  uploadProgress_ = std::make_shared<Progress>(0);
}

void UploadTaskDelegate::didSendBodyData(net::Session& session, net::Task& task, std::int64_t sent,
                                         std::int64_t totalSent, std::int64_t totalExpected) {
  stampInitialResponseTime();
  if (auto hook = taskDidSendBodyData()) return hook(session, task, sent, totalSent, totalExpected);
  auto p = uploadProgress();
  p->setTotalUnitCount(totalExpected);
  // As with downloads, progress tracks the cumulative bytes sent against the expected total, not
  // this send's size.
  p->setCompletedUnitCount(totalSent);
  scheduleProgress(uploadProgressHandler(), p);
}

#undef DUVAREL_HOOK

}  // namespace Duvarel
