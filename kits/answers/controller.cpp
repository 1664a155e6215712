// The answers controller: set-up, observers, settings, the event gate,
// writes, rotation chains, crash recording, flush timer, start-up recovery
// and the uploader delegate.
#include "kits/answers/controller.h"

#include <unistd.h>

#include <utility>

#include "kits/answers/uploader.h"
#include "kits/host/app_info.h"
#include "kits/host/divivi.h"
#include "kits/host/settings_manager.h"
#include "kits/network/multipart_encoder.h"
#include "platform/os/file_manager.h"
#include "platform/ui/application.h"

namespace kits {

namespace fd = platform::foundation;
namespace fs = std::filesystem;
namespace pd = platform::dispatch;
namespace pos = platform::os;
namespace uin = platform::ui::notification_name;

namespace {

using ControllerOps = std::vector<std::shared_ptr<pd::Operation>>;

void controller_log(const std::string& message) { ANSLogger::sharedLogger().log(message); }

// Returns the extension without its dot: "x.log" gives "log", and a path with no extension gives
// "".
std::string controller_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// Failures are swallowed through the error code, so removing a file that is already gone is
// harmless.
void controller_remove(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The dependents of a failed step must not run: their input is missing.
using ControllerWeakOps = std::vector<std::weak_ptr<pd::Operation>>;

// The completion blocks hold weak pointers: each step sits in its own chain, so strong pointers
// would make the step own itself.
ControllerWeakOps controller_weak(const ControllerOps& ops) { return ControllerWeakOps(ops.begin(), ops.end()); }

// Only steps after the failed index are cancelled. In the chain compress (0), package (1), upload
// (2), a failed compress cancels package and upload, and a failed package cancels only the upload.
void controller_cancel_after(const ControllerWeakOps& ops, std::size_t failed) {
  for (std::size_t i = failed + 1; i < ops.size(); ++i) {
    if (auto op = ops[i].lock()) op->cancel();
  }
}

// A step's input goes only once its output is complete; a failed step (at
// `index` in `ops`) keeps it for the next start-up's clean-up and stops the
// rest of the chain.
template <class Step>
void controller_on_step_done(const std::shared_ptr<Step>& step, const fs::path& (Step::*input)() const,
                             ControllerWeakOps ops, std::size_t index) {
  std::weak_ptr<Step> weak = step;
  step->set_completion_block([weak, input, ops = std::move(ops), index] {
    auto op = weak.lock();
    if (!op) return;
    if (op->succeeded()) {
      // On success the step's input is deleted: the .log after compression, the .gz after
      // packaging.
      controller_remove(((*op).*input)());
    } else {
      controller_cancel_after(ops, index);
    }
  });
}

// The uploader behind the controller's seam: upload operations over the
// answers uploader, whose delegate calls go on to the controller.
class ControllerUploaderBridge : public ANSUploading,
                                 public ANSUploaderDelegate,
                                 public std::enable_shared_from_this<ControllerUploaderBridge> {
 public:
  // Built in two steps because the uploader needs the bridge as a shared delegate, and
  // shared_from_this is unusable inside a constructor.
  static std::shared_ptr<ControllerUploaderBridge> make(std::shared_ptr<pd::OperationQueue> queue,
                                                        std::weak_ptr<ANSZidevedController> controller) {
    auto bridge = std::make_shared<ControllerUploaderBridge>(std::move(controller));
    bridge->uploader_ = ANSUploader::make(std::move(queue), bridge);
    return bridge;
  }
  explicit ControllerUploaderBridge(std::weak_ptr<ANSZidevedController> controller)
      : controller_(std::move(controller)) {}

  std::shared_ptr<pd::Operation> uploadOperation(const fd::Url& answersURL, const std::string& apiKey,
                                                 const fs::path& multipartURL, const std::string& boundary) override {
    return std::make_shared<ANSUploadOperation>(uploader_, answersURL, apiKey, multipartURL, boundary);
  }
  void setDefaultUploadTimeout(double seconds) override { uploader_->setDefaultUploadTimeout(seconds); }
  void setLowPowerUploadTimeout(double seconds) override { uploader_->setLowPowerUploadTimeout(seconds); }
  void attemptToReconnectBackgroundSession(std::function<void()> completion) override {
    uploader_->attemptToReconnectBackgroundSessionWithCompletionBlock(std::move(completion));
  }

  fs::path uploaderFilePathForUniqueName(ANSUploader&, const std::string& uniqueName) override {
    auto controller = controller_.lock();
    // Once the controller is gone, an empty path is returned.
    return controller ? controller->filePathForUniqueName(uniqueName) : fs::path();
  }
  void uploaderDidFinishUploadWithUniqueName(ANSUploader&, const std::string& uniqueName,
                                             std::optional<fd::Error> error) override {
    if (auto controller = controller_.lock()) controller->didFinishUpload(uniqueName, error);
  }
  void uploaderCompletedRequest(ANSUploader&, const platform::net::Request* request,
                                const platform::net::Response* response, const std::string& uniqueName,
                                std::optional<fd::Error> error, RetryCompletion completionHandler) override {
    if (auto controller = controller_.lock()) {
      controller->completedRequest(request, response, uniqueName, error, std::move(completionHandler));
    } else if (completionHandler) {
      completionHandler(false, std::move(error));
    }
  }
  void uploaderSessionDidReceiveChallenge(ANSUploader& uploader, CLSURLSession& session,
                                          const platform::net::Challenge& challenge,
                                          platform::net::ChallengeHandler completionHandler) override {
    if (auto controller = controller_.lock()) {
      controller->didReceiveChallenge(challenge, std::move(completionHandler));
    } else {
      // Without a controller the base delegate's default challenge handling applies.
      ANSUploaderDelegate::uploaderSessionDidReceiveChallenge(uploader, session, challenge,
                                                              std::move(completionHandler));
    }
  }

 private:
  std::weak_ptr<ANSZidevedController> controller_;
  std::shared_ptr<ANSUploader> uploader_;
};

}  // namespace

std::string ANSEventDescription(const ANSEvent& event) {
  // The first matching cast wins; kinds that are neither predefined nor custom print only their
  // name.
  if (const auto* predefined = dynamic_cast<const ANSPredefinedEvent*>(&event)) return predefined->description();
  if (const auto* custom = dynamic_cast<const ANSCustomEvent*>(&event)) return custom->description();
  if (dynamic_cast<const ANSLifecycleEvent*>(&event)) return "<ANSLifecycleEvent: " + event.name() + ">";
  if (dynamic_cast<const ANSCrashEvent*>(&event)) return "<ANSCrashEvent: " + event.name() + ">";
  return "<ANSEvent: " + event.name() + ">";
}

ANSControllerHost ANSControllerHost::divivi() {
  ANSControllerHost host;
  // Each hook reads the shared SDK when it is called, not when the host is built.
  host.isFirstInstall = [] { return Divivi::sharedSDK()->isFirstInstall(); };
  host.settings = []() -> std::optional<fd::Dict> {
    auto saved = Divivi::sharedSDK()->settings();
    // Without saved settings nullopt is returned, which the settings initialisation ignores.
    if (!saved) return std::nullopt;
    return *saved;
  };
  host.identity = [] { return ANSHostIdentity::ofDivivi(*Divivi::sharedSDK()); };
  return host;
}

fs::path ANSZidevedController::rootDirectory() {
  return pos::FileManager::shared().url_for(pos::Directory::caches) / "com.divavozovid.data" /
         FABAppInfoBundleIdentifier().value_or("") / "analytics" / "v2";
}

fs::path ANSZidevedController::eventDirectoryForRootDirectory(const fs::path& root) { return root / "events"; }

fs::path ANSZidevedController::crashMetadataPathForRootDirectory(const fs::path& root) {
  return root / "crash_metadata";
}

std::optional<std::string> ANSZidevedController::boundaryFromURL(const fs::path& url) {
  // Only ".multipartmime" files carry a boundary, namely their stem, matching
  // multipartMimeURLWithBoundary, so the boundary survives restarts in the file name.
  if (controller_extension(url) != "multipartmime") return std::nullopt;
  return url.stem().string();
}

std::shared_ptr<ANSZidevedController> ANSZidevedController::make(const std::optional<std::string>& betaToken) {
  return make(betaToken, rootDirectory(), ANSControllerHost::divivi(), defaultUploaderFactory());
}

ANSUploaderFactory ANSZidevedController::defaultUploaderFactory() {
  return [](std::shared_ptr<pd::OperationQueue> queue, std::weak_ptr<ANSZidevedController> delegate) {
    return std::shared_ptr<ANSUploading>(ControllerUploaderBridge::make(std::move(queue), std::move(delegate)));
  };
}

std::shared_ptr<ANSZidevedController> ANSZidevedController::make(const std::optional<std::string>& betaToken,
                                                                 fs::path rootDirectory, ANSControllerHost host,
                                                                 ANSUploaderFactory uploaderFactory) {
  std::shared_ptr<ANSZidevedController> controller(
      new ANSZidevedController(betaToken, std::move(rootDirectory), std::move(host), std::move(uploaderFactory)));
  // start needs shared_from_this, so it can only run once the shared_ptr owns the controller.
  controller->start();
  return controller;
}

ANSZidevedController::ANSZidevedController(const std::optional<std::string>& betaToken, fs::path root,
                                           ANSControllerHost host, ANSUploaderFactory uploaderFactory)
    : betaToken_(betaToken),
      root_(std::move(root)),
      eventsDirectory_(eventDirectoryForRootDirectory(root_)),
      host_(std::move(host)),
      uploaderFactory_(std::move(uploaderFactory)),
      queue_(std::make_shared<pd::OperationQueue>(std::string(kANSEventQueueName))) {
  // A single concurrent operation makes the queue serial: setUp, every record and every rotation
  // touch the controller's state one at a time, which the queue checks below rely on.
  queue_->set_max_concurrent(1);
  queue_->set_quality_of_service(pd::Qos::background);
}

ANSZidevedController::~ANSZidevedController() {
  // The observers hold only weak references, but their tokens are still removed so no notification
  // reaches a destroyed object.
  for (auto& token : observers_) token.remove();
}

void ANSZidevedController::start() {
  // setUp is queued before the install and launch events below, so they are added behind it.
  queue_->add([self = shared_from_this()] { self->setUp(); });
  registerForApplicationLifecycleEvents();
  std::weak_ptr<ANSZidevedController> weak = weak_from_this();
  observers_.push_back(fd::NotificationCenter::default_center().add_observer(
      this, std::string(kFABSettingsAvailableNotification), nullptr, nullptr, [weak](const fd::Notification&) {
        if (auto self = weak.lock()) self->diviviSettingsDidBecomeAvailable();
      }));
  // The install event is queued only when the host reports a first install; the launch event is
  // queued on every start.
  if (host_.isFirstInstall && host_.isFirstInstall()) enqueueEvent(ANSLifecycleEvent::installEvent());
  enqueueEvent(ANSLifecycleEvent::appLaunchedEvent());
  // Settings that are already saved are applied now; otherwise the settings notification
  // registered above brings them later.
  initializeSettingsIfNeededWithDiviviSettings(host_.settings ? host_.settings() : std::nullopt);
}

void ANSZidevedController::setUp() {
  DCHECK_ON_QUEUE(eventQueueChecker_);
  (void)pos::FileManager::shared().create_directory(eventsDirectory_, true);
  {
    platform::MutexLock lock(stateMutex_);
    // Taken under the lock because currentLogURL() reads the path from other threads.
    currentLogURL_ = generateNewLogPath();
  }
  // The first log is remembered so the clean-up does not submit it as a leftover from an earlier
  // run.
  logsBeforeCleanup_.insert(logURLOnQueue());
  // Settings start out invalid: until real ones arrive, every event is logged and every upload is
  // cancelled.
  settings_ = ANSSettings(std::nullopt);
  metadata_ = std::make_shared<ANSMetadata>(host_.identity ? host_.identity() : ANSHostIdentity{}, betaToken_);
  ANSRotateCrashMetadataOperation rotate(crashMetadataPathForRootDirectory(root_), *metadata_);
  rotate.main();
  // Crash events are written with the metadata this rotation reports, not with the current
  // metadata.
  previousExecutionMetadata_ = rotate.crashMetadata();
  networkRetryHandler_ = std::make_unique<ANSNetworkRetryHandler>();
  // Without a factory there is no uploader, and chains stop after packaging.
  if (uploaderFactory_) uploader_ = uploaderFactory_(queue_, weak_from_this());
  davidizeAnalyticsBridge_ = std::make_unique<ANSDavidizeAnalyticsBridge>();
  // Runs last, once the uploader exists, because the clean-up's success block uses it.
  cleanupAndProcessExistingFiles();
}

void ANSZidevedController::registerForApplicationLifecycleEvents() {
  std::weak_ptr<ANSZidevedController> weak = weak_from_this();
  for (std::string_view name : {uin::will_terminate, uin::did_receive_memory_warning, uin::did_enter_background,
                                uin::will_enter_foreground, uin::will_resign_active, uin::did_become_active}) {
    observers_.push_back(fd::NotificationCenter::default_center().add_observer(
        this, std::string(name), nullptr, nullptr, [weak](const fd::Notification& notification) {
          if (auto self = weak.lock()) self->applicationLifecycleEvent(notification);
        }));
  }
}

void ANSZidevedController::applicationLifecycleEvent(const fd::Notification& notification) {
  enqueueEvent(ANSLifecycleEvent::eventWithNotification(notification.name));
}

// Each rotation gets a fresh UUID-named file, so old and new logs never share a path.
fs::path ANSZidevedController::generateNewLogPath() const {
  return eventsDirectory_ / (FABNewUUIDString() + ".log");
}

void ANSZidevedController::diviviSettingsDidBecomeAvailable() {
  initializeSettingsIfNeededWithDiviviSettings(host_.settings ? host_.settings() : std::nullopt);
}

void ANSZidevedController::initializeSettingsIfNeededWithDiviviSettings(std::optional<fd::Dict> settings) {
  queue_->add([self = shared_from_this(), settings = std::move(settings)] {
    // Nothing happens when no settings are available or valid settings were already applied: the
    // first valid settings win.
    if (!settings || self->settings_.valid()) return;
    self->applySettings(*settings);
  });
}

void ANSZidevedController::applySettings(const fd::Dict& settings) {
  DCHECK_ON_QUEUE(eventQueueChecker_);
  settings_ = ANSSettings(settings);
  // When collection is disabled, all files are removed and no timer or upload is set up; the
  // settings stay valid, so shouldLogEvent then refuses every event.
  if (!settings_.shouldCollectAnalytics()) {
    controller_log("Zideved is disabled. Cleaning up.");
    removeAllLogs();
    return;
  }
  controller_log("Zideved enabled with settings: " + fd::describe(settings.get("analytics")));
  controller_log("Logging events to " + eventsDirectory_.string());
  setupFlushTimer();
  if (uploader_) {
    uploader_->setDefaultUploadTimeout(settings_.defaultUploadTimeout());
    uploader_->setLowPowerUploadTimeout(settings_.lowPowerUploadTimeout());
  }
  // Packages left waiting while the settings were invalid (their uploads were cancelled) are
  // offered again.
  uploadAllMultipartFiles();
}

// A call off the queue is only logged; callers ignore the result and go on.
bool ANSZidevedController::onEventQueue(const char* method) const {
  if (eventQueueChecker_.is_current()) return true;
  controller_log(std::string("queuing bug in ") + method + ": " + eventQueueChecker_.label() + " != " +
                 eventQueueChecker_.current_label().value_or("(null)"));
  return false;
}

void ANSZidevedController::setupFlushTimer() {
  onEventQueue("-[ANSZidevedController setupFlushTimer]");
  const double interval = settings_.flushInterval();
  std::shared_ptr<ANSTimer> timer;
  // An interval of zero or less leaves no timer, which replaces any existing one.
  if (interval > 0) {
    std::weak_ptr<ANSZidevedController> weak = weak_from_this();
    timer = ANSTimer::make(interval, queue_, std::string(kANSFlushTimerIdentifier), [weak] {
      if (auto self = weak.lock()) self->flushTimerFired();
    });
  }
  // The old timer is kept out of the locked block so it is released only after the lock is
  // dropped.
  std::shared_ptr<ANSTimer> old;
  {
    platform::MutexLock lock(stateMutex_);
    old = std::exchange(flushTimer_, std::move(timer));
  }
}

void ANSZidevedController::flushTimerFired() {
  onEventQueue("-[ANSZidevedController flushTimerFired]");
  if (settings_.flushInterval() <= 0) {
    std::shared_ptr<ANSTimer> old;
    // `old` is declared before the lock, so the lock is released first and the timer is destroyed
    // outside it.
    platform::MutexLock lock(stateMutex_);
    old = std::exchange(flushTimer_, nullptr);
    return;
  }
  // The timer rotates only an oversized log. With a negative maximum every tick rotates.
  if (shouldSubmitLogAtURL(currentLogURL())) rotateAndSubmitCurrentLog();
}

bool ANSZidevedController::hasFlushTimer() const {
  platform::MutexLock lock(stateMutex_);
  return flushTimer_ != nullptr;
}

fs::path ANSZidevedController::currentLogURL() const {
  platform::MutexLock lock(stateMutex_);
  return currentLogURL_;
}

void ANSZidevedController::removeAllLogs() {
  // Every file in the events directory goes, whatever its extension.
  for (const fs::path& file : ANSFileUtils::allFilesInDirectory(eventsDirectory_)) {
    (void)pos::FileManager::shared().remove_item(file);
  }
}

bool ANSZidevedController::shouldLogEvent() const {
  // Before valid settings arrive, events are kept.
  if (!settings_.valid()) return true;
  return settings_.shouldCollectAnalytics();
}

bool ANSZidevedController::discardedBySampling(const ANSEvent& event) const {
  if (!eventFilter_.shouldDiscardEvent(&event, metadata_->betaToken(), metadata_->installationId(),
                                       settings_.samplingRate())) {
    return false;
  }
  controller_log("Application is enabled for sampling, skipping " + ANSEventDescription(event));
  return true;
}

void ANSZidevedController::logEvent(std::shared_ptr<const ANSEvent> event) {
  // A null event is ignored.
  if (!event) return;
  // The description validates the attributes once more: only for a line that is printed.
  if (ANSLogger::sharedLogger().debugMode()) controller_log("Logging Zideved event: " + ANSEventDescription(*event));
  enqueueEvent(std::move(event));
}

// One recorded event on the event queue. Its activity, begun when the event
// is queued, ends once the gate, the write and the rotation decision are
// done, or when the operation goes unrun (cancelled or dropped).
class ANSZidevedController::RecordOperation final : public pd::Operation {
 public:
  // The activity begins in the constructor, that is, when enqueueEvent creates the operation.
  RecordOperation(std::shared_ptr<ANSZidevedController> controller, std::shared_ptr<const ANSEvent> event,
                  bool crash, const char* activityName)
      : controller_(std::move(controller)),
        event_(std::move(event)),
        crash_(crash),
        activity_(ANSActivity::beginActivity(activityName, kANSRecordActivityOptions)) {}

  void main() override {
    if (crash_) {
      // The cast relies on crash_ being true only for operations built by logCrashEvent, whose
      // event is an ANSCrashEvent.
      controller_->recordCrashEvent(static_cast<const ANSCrashEvent&>(*event_));
    } else {
      controller_->recordEvent(*event_);
    }
    activity_->end();
  }

 private:
  std::shared_ptr<ANSZidevedController> controller_;
  std::shared_ptr<const ANSEvent> event_;
  bool crash_;
  std::shared_ptr<ANSActivity> activity_;  // ends with the operation at the latest
};

void ANSZidevedController::enqueueEvent(std::shared_ptr<const ANSEvent> event) {
  if (!event) return;
  // The operation holds the controller strongly, keeping it alive until the event is recorded.
  queue_->add(std::make_shared<RecordOperation>(shared_from_this(), std::move(event), false, "io.zideved.RecordEvent"));
}

void ANSZidevedController::recordEvent(const ANSEvent& event) {
  DCHECK_ON_QUEUE(eventQueueChecker_);
  // The gate and the sampling run before anything else, and the event is forwarded to analytics
  // before it is written to disk.
  if (!shouldLogEvent()) return;
  if (discardedBySampling(event)) return;
  logEventToDavidize(event);
  // The size test reads the log as this event's write opens it, before its
  // lines go in; the rotation follows the write. currentLogURL_ changes only
  // on this queue, so it is read here without the lock.
  std::optional<std::uint64_t> sizeBefore;
  ANSAppendEventLines(ANSEventLines(event, *metadata_), logURLOnQueue(), &sizeBefore);
  const std::uint64_t size = sizeBefore ? *sizeBefore : ANSFileUtils::fileSizeAtURL(logURLOnQueue());
  // Example with a maximum of 1000: if the log measured 1200 as this write opened it, the log is
  // rotated right after the write, so a log can go over the maximum by one event's lines.
  if (exceedsMaximumPayloadSize(size) || event.triggersFlush()) rotateAndSubmitCurrentLog();
}

void ANSZidevedController::logCrashEvent(std::shared_ptr<const ANSCrashEvent> event) {
  if (!event) return;
  queue_->add(
      std::make_shared<RecordOperation>(shared_from_this(), std::move(event), true, "io.zideved.RecordCrashEvent"));
}

void ANSZidevedController::recordCrashEvent(const ANSCrashEvent& event) {
  DCHECK_ON_QUEUE(eventQueueChecker_);
  controller_log("Attempting to log " + event.name());
  if (!shouldLogEvent()) return;
  if (discardedBySampling(event)) return;
  // The crash line travels alone: a current log that exists is rotated first.
  // Every earlier event's write has run by now (writes run inside their
  // record operation).
  std::error_code ec;
  // A rotation is made only when a readable current log exists, so a crash never joins earlier
  // lines and no missing log is submitted.
  if (fs::is_regular_file(logURLOnQueue(), ec) && ::access(logURLOnQueue().c_str(), R_OK) == 0) {
    rotateAndSubmitCurrentLog();
  }
  // The crash lines go to a fresh log that is rotated at once, so that log holds the crash event
  // alone.
  ANSAppendEventLines(ANSEventLines(event, *previousExecutionMetadata_), logURLOnQueue());
  rotateAndSubmitCurrentLog();
}

void ANSZidevedController::logEventToDavidize(const ANSEvent& event) const {
  if (!settings_.shouldForwardToDavidizeAnalytics()) return;
  if (const auto* predefined = dynamic_cast<const ANSPredefinedEvent*>(&event)) {
    // Purchase events are forwarded only when the settings include them.
    if (predefined->predefinedEventName() == "purchase" &&
        !settings_.shouldIncludePurchaseEventsInForwardedDavidizeEvents()) {
      return;
    }
  }
  davidizeAnalyticsBridge_->logEvent(event);
}

bool ANSZidevedController::shouldSubmitLogAtURL(const fs::path& url) const {
  return exceedsMaximumPayloadSize(ANSFileUtils::fileSizeAtURL(url));
}

bool ANSZidevedController::exceedsMaximumPayloadSize(std::uint64_t size) const {
  const std::int64_t maximum = settings_.maximumPayloadSize();
  // A negative maximum makes every size count as exceeded. With a maximum of 500, a size of 500
  // stays and 501 rotates.
  return maximum < 0 || size > static_cast<std::uint64_t>(maximum);
}

void ANSZidevedController::addOperations(const ControllerOps& ops) {
  for (const auto& op : ops) queue_->add(op);
}

void ANSZidevedController::rotateAndSubmitCurrentLog() {
  DCHECK_ON_QUEUE(eventQueueChecker_);
  auto activity = ANSActivityOperation::operationByStartingActivity("io.zideved.RotateAndSubmit", kANSRotateActivityOptions);
  fs::path old;
  {
    platform::MutexLock lock(stateMutex_);
    // Swapped under the lock: later writes go to the new path, and the old one enters the chain.
    old = std::exchange(currentLogURL_, generateNewLogPath());
  }
  // Until the clean-up has run, each new log is marked as belonging to this run.
  if (!cleanedUp_) logsBeforeCleanup_.insert(logURLOnQueue());
  ControllerOps chain = operationsForUncompressedLog(old);
  // The activity depends on every chain step, so it ends only once they have all finished or been
  // cancelled.
  for (const auto& op : chain) activity->add_dependency(op);
  addOperations(chain);
  queue_->add(activity);
}

ControllerOps ANSZidevedController::operationsForUncompressedLog(const fs::path& log) {
  // A wrong extension is only logged; the chain is still built.
  if (controller_extension(log) != "log") {
    controller_log("Error: attempted to submit file with invalid extension " + controller_extension(log) +
                   ", should be log");
  }
  const fs::path gz = ANSCompressLogOperation::compressedURLForUncompressedURL(log);
  const std::string boundary = FABMultipartMimeStreamEncoder::generateBoundary();
  // The package is named by its boundary so boundaryFromURL can recover it after a restart.
  const fs::path packaged = multipartMimeURLWithBoundary(boundary);
  auto compress = std::make_shared<ANSCompressLogOperation>(log, gz);
  auto package = std::make_shared<ANSPackageLogOperation>(gz, packaged, boundary);
  package->add_dependency(compress);
  ControllerOps ops{compress, package};
  if (auto upload = uploadOperationForFileAtURL(packaged, boundary)) {
    upload->add_dependency(package);
    ops.push_back(upload);
  }
  // The indices match the positions in `ops`: compress 0, package 1, upload 2.
  controller_on_step_done(compress, &ANSCompressLogOperation::uncompressedLogURL, controller_weak(ops), 0);
  controller_on_step_done(package, &ANSPackageLogOperation::compressedLogURL, controller_weak(ops), 1);
  return ops;
}

ControllerOps ANSZidevedController::operationsForCompressedLog(const fs::path& gz) {
  if (controller_extension(gz) != "gz") {
    controller_log("Error: attempted to submit file with invalid extension " + controller_extension(gz) +
                   ", should be gz");
  }
  const std::string boundary = FABMultipartMimeStreamEncoder::generateBoundary();
  const fs::path packaged = multipartMimeURLWithBoundary(boundary);
  auto package = std::make_shared<ANSPackageLogOperation>(gz, packaged, boundary);
  ControllerOps ops{package};
  if (auto upload = uploadOperationForFileAtURL(packaged, boundary)) {
    upload->add_dependency(package);
    ops.push_back(upload);
  }
  controller_on_step_done(package, &ANSPackageLogOperation::compressedLogURL, controller_weak(ops), 0);
  return ops;
}

std::shared_ptr<pd::Operation> ANSZidevedController::uploadOperationForFileAtURL(const fs::path& url,
                                                                                 const std::string& boundary) {
  if (!uploader_) return nullptr;
  // A missing API key is passed as an empty string.
  auto upload = uploader_->uploadOperation(settings_.answersURL(), metadata_->APIKey().value_or(""), url, boundary);
  // Before the settings the package waits for a later run or for the
  // settings' uploadAllMultipartFiles.
  if (upload && !settings_.valid()) upload->cancel();
  return upload;
}

void ANSZidevedController::cleanupAndProcessExistingFiles() {
  auto cleanup = std::make_shared<ANSCleanupFilesOperation>(eventsDirectory_, settings_.maxPendingSendFiles());
  std::weak_ptr<ANSZidevedController> weak = weak_from_this();
  cleanup->setSuccessBlock([weak](const ANSURLSet& logs, const ANSURLSet& compressed, const ANSURLSet& packaged) {
    auto self = weak.lock();
    if (!self) return;
    // Events queued before the clean-up have written their logs by now (the
    // current one, and rotated ones whose chains are queued): those were not
    // left by an earlier run.
    for (const fs::path& log : logs) {
      // Only logs from an earlier run are submitted: this run's logs are the current one or
      // already have chains.
      if (!self->logsBeforeCleanup_.contains(log)) self->addOperations(self->operationsForUncompressedLog(log));
    }
    self->logsBeforeCleanup_.clear();
    // From here on, rotations no longer record their logs in logsBeforeCleanup_.
    self->cleanedUp_ = true;
    // A .gz left by an interrupted chain is packaged and uploaded again.
    for (const fs::path& gz : compressed) self->addOperations(self->operationsForCompressedLog(gz));
    if (!self->uploader_) return;
    // Packages found on disk are uploaded only once the background-session reconnect attempt
    // completes.
    self->uploader_->attemptToReconnectBackgroundSession([weak, packaged] {
      if (auto controller = weak.lock()) controller->uploadMultipartFiles(packaged);
    });
  });
  queue_->add(cleanup);
}

void ANSZidevedController::uploadAllMultipartFiles() {
  uploadMultipartFiles(ANSFileUtils::filesWithExtension("multipartmime", eventsDirectory_));
}

void ANSZidevedController::uploadMultipartFiles(const ANSURLSet& files) {
  for (const fs::path& file : files) {
    const std::optional<std::string> boundary = boundaryFromURL(file);
    // Without a boundary an empty string is passed on; files found by the .multipartmime extension
    // always yield one.
    if (auto upload = uploadOperationForFileAtURL(file, boundary.value_or(""))) queue_->add(upload);
  }
}

fs::path ANSZidevedController::multipartMimeURLWithBoundary(const std::string& boundary) const {
  return eventsDirectory_ / (boundary + ".multipartmime");
}

fs::path ANSZidevedController::filePathForUniqueName(const std::string& uniqueName) const {
  // The uploader's unique name is the boundary, so this gives the same path as
  // multipartMimeURLWithBoundary.
  return eventsDirectory_ / (uniqueName + ".multipartmime");
}

void ANSZidevedController::didFinishUpload(const std::string& uniqueName, const std::optional<fd::Error>& error) {
  if (error) controller_log("Failed to upload '" + uniqueName + "': " + error->description());
  controller_log("Finished transmission of '" + uniqueName + "'.");
  // The package is removed whether or not the upload failed.
  controller_remove(filePathForUniqueName(uniqueName));
}

void ANSZidevedController::completedRequest(const platform::net::Request* request,
                                            const platform::net::Response* response, const std::string& uniqueName,
                                            const std::optional<fd::Error>& error, RetryCompletion completion) {
  // The retry handler decides whether to retry; its answer is logged and then handed to the
  // uploader's completion.
  networkRetryHandler_->handleCompletedRequest(
      request, response, uniqueName, error,
      [uniqueName, error, completion = std::move(completion)](bool retry, std::optional<fd::Error> answer) {
        if (error) controller_log("Error transmitting '" + uniqueName + "': " + error->description());
        if (retry) controller_log("Scheduling retry for '" + uniqueName + "'.");
        if (completion) completion(retry, std::move(answer));
      });
}

void ANSZidevedController::didReceiveChallenge(const platform::net::Challenge& challenge,
                                               platform::net::ChallengeHandler completion) {
  networkRetryHandler_->handleChallenge(challenge, std::move(completion));
}

// Blocks the caller until every queued operation, including chains and uploads added meanwhile,
// has finished.
void ANSZidevedController::waitUntilIdle() const { queue_->wait_until_all_finished(); }

}  // namespace kits
