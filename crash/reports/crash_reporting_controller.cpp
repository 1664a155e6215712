// CLSCrashReportingController: start-up, handler installation, earlier
// reports and their prompt, leftovers in processing and prepared, upload
// results, state keys and the crash-time callback.
#include "crash/reports/crash_reporting_controller.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "crash/capture/exception.h"
#include "crash/capture/mach_exception.h"
#include "crash/capture/setup.h"
#include "crash/capture/signals.h"
#include "crash/capture/user_logging.h"
#include "crash/capture/utilities.h"
#include "crash/reports/alert.h"
#include "crash/reports/fcr_analytics.h"
#include "crash/reports/file_manager.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/package_report_operation.h"
#include "crash/reports/settings.h"
#include "kits/host/app_info.h"
#include "kits/host/divivi.h"
#include "kits/host/settings_manager.h"
#include "kits/selectors.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/console.h"
#include "platform/foundation/value.h"
#include "platform/ui/application.h"

namespace crash {

namespace fd = platform::foundation;
namespace dsp = platform::dispatch;
namespace ui = platform::ui;

namespace {

// Every controller message goes to the console with the "[Divavozovid:Crash]" prefix, with no
// filtering; controller_debug_line adds the debug-mode check.
void controller_line(const std::string& text) { fd::console::log_line("[Divavozovid:Crash] " + text); }

void controller_debug_line(const std::string& text) {
  if (kits::diviviDebugMode()) controller_line(text);
}

// Clamps settings values into the int32 fields of the context config. For example, 3'000'000'000
// becomes 2'147'483'647 instead of wrapping to a negative limit.
std::int32_t controller_int32(std::uint32_t value) {
  return value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(value);
}

// The returned pointer borrows the optional's buffer, so it is valid only while that optional
// lives. startCrashReporterWithAPIKey therefore keeps its optionals alive across
// CLSContextInitialize.
const char* controller_text(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

// Records one internal user-logging key; the timing keys and the state keys all pass through here.
void controller_record_key(const char* key, fd::Value value) {
  const fd::Value name(key);
  CLSUserLoggingRecordInternalKeyValue(&name, &value);
}

}  // namespace

std::uint64_t CLSProfilingMark() {
  return static_cast<std::uint64_t>(dsp::Clock::current().monotonic().count());
}

// A mark later than now yields 0 instead of an unsigned underflow. Otherwise the difference is
// divided by 1'000'000: a mark of 5'000'000 with now at 17'500'000 gives 12.5.
double CLSMillisecondsSinceProfilingMark(std::uint64_t mark) {
  const std::uint64_t now = CLSProfilingMark();
  if (now < mark) return 0;
  return static_cast<double>(now - mark) / 1'000'000.0;
}

CLSCrashReportingControllerDelegate::~CLSCrashReportingControllerDelegate() = default;

// One alert's delegate: it holds the report its alert asks about.
class CLSCrashReportingController::AlertDelegate : public ui::AlertViewDelegate {
 public:
  // The controller is held weakly, so an alert can outlive its controller; a later click is then
  // dropped.
  AlertDelegate(std::weak_ptr<CLSCrashReportingController> controller, std::shared_ptr<CLSInternalReport> report)
      : controller_(std::move(controller)), report_(std::move(report)) {}
  void clicked_button(ui::AlertView& view, int buttonIndex) override {
    // Forwards the click together with the report this alert was built for, since one controller
    // may show several alerts at once.
    if (auto controller = controller_.lock()) controller->alertClickedButtonForReport(view, buttonIndex, report_);
  }
  // Kept with its delegate until it is answered.
  std::shared_ptr<ui::AlertView> shown;

 private:
  std::weak_ptr<CLSCrashReportingController> controller_;
  std::shared_ptr<CLSInternalReport> report_;
};

// Only members can name this tag, so the public constructor, which make_shared needs, is reachable
// only through initWithFileManager.
struct CLSCrashReportingController::Private {};

CLSCrashReportingController::CLSCrashReportingController(const Private&, std::shared_ptr<CLSFileManager> fileManager,
                                                         std::weak_ptr<CLSCrashReportingControllerDelegate> delegate)
    : fileManager_(std::move(fileManager)),
      operationQueue_(std::make_shared<dsp::OperationQueue>(kCLSWorkQueueName)),
      delegate_(std::move(delegate)) {
  // With one operation at a time, everything the controller queues (removals, delegate and alert
  // answers, packaging, uploads, retries) runs serially in the order it was added.
  operationQueue_->set_max_concurrent(1);
}

std::shared_ptr<CLSCrashReportingController> CLSCrashReportingController::initWithFileManager(
    std::shared_ptr<CLSFileManager> fileManager, std::weak_ptr<CLSCrashReportingControllerDelegate> delegate) {
  // With no file manager, no controller is made.
  if (!fileManager) return nullptr;
  auto controller = std::make_shared<CLSCrashReportingController>(Private{}, std::move(fileManager), std::move(delegate));
  // The network client is made after make_shared because it takes the controller itself as its
  // delegate, and that pointer exists only once the object is owned.
  controller->networkClient_ =
      CLSNetworkClient::initWithQueue(controller->operationQueue_, controller->fileManager_, controller);
  return controller;
}

CLSCrashReportingController::~CLSCrashReportingController() {
  // Drops every observer registered with this as owner, including the state observers, whose
  // closures never reference the controller.
  fd::NotificationCenter::default_center().remove_all(this);
}

// ---- start ------------------------------------------------------------------------

bool CLSCrashReportingController::startWithProfilingMark(std::uint64_t profilingMark,
                                                         std::optional<std::string> betaToken) {
  // The steps run in a fixed order: bundle check, settings, legacy cleanup and folder setup,
  // marker, listings, then the current report.
  if (!checkPreconditions()) return false;
  const auto current = settings();
  // With no settings or reporting disabled, the contents of every report path are removed, so
  // earlier reports are dropped rather than kept.
  if (!current || !current->crashReportingEnabled()) {
    controller_line("Reporting is disabled");
    fileManager_->removeContentsOfAllPaths();
    return false;
  }
  if (!prepareForNewLaunch()) return false;
  // urgent is true only when the previous launch left its marker, meaning it ended before its
  // first main-queue turn removed it.
  const bool urgent = checkForAndCreateLaunchMarker();
  // The active folder is listed before setupCurrentReport makes this launch's folder, so the
  // current report is never processed as an earlier one.
  const std::vector<std::string> earlier = fileManager_->activePathContents();
  // The leftovers of earlier launches are listed now: the decisions below move
  // this launch's earlier reports into processing and prepared, and those
  // must not be taken up a second time.
  const std::vector<std::string> processing = fileManager_->processingPathContents();
  // Incomplete packages are deleted here, before any upload can pick them up.
  const std::vector<std::string> prepared = sweepPreparedLeftovers();
  auto report = setupCurrentReport();
  // A failed start only drops the current report: earlier reports and leftovers are still handled
  // below, and the method then returns false.
  if (!startCrashReporterWithAPIKey(APIKey(), betaToken, profilingMark, report)) {
    controller_line("Unable to start crash reporter");
    report.reset();
  }
  processExistingReportPaths(earlier, urgent);
  handleContentsInOtherReportingDirectories(processing, prepared);
  if (!report) return false;
  // The start time is recorded only after a successful start, measured from the caller's mark.
  controller_record_key(kCLSKitStartTimeKey, fd::Value(CLSMillisecondsSinceProfilingMark(profilingMark)));
  return true;
}

bool CLSCrashReportingController::checkPreconditions() {
  // Both a missing and an empty escaped bundle identifier stop the start before any folder is
  // touched.
  const auto bundle = bundleIdentifier();
  if (bundle && !bundle->empty()) return true;
  fd::console::log_line("[Divavozovid] An application must have a valid bundle idenifier in its Info.plist");
  return false;
}

bool CLSCrashReportingController::prepareForNewLaunch() {
  // The legacy removal takes the whole root: it must be over before this
  // launch's folders are made. Without a legacy tree there is nothing to
  // remove, and the launch does not wait for the queue.
  if (fileManager_->hasLegacyDirectories()) {
    auto manager = fileManager_;
    auto removal = std::make_shared<dsp::BlockOperation>([manager] { manager->removeLegacyDirectories(); });
    operationQueue_->add(removal);
    // Blocks the calling thread until the queue reaches the removal, including any work queued
    // ahead of it.
    removal->wait_until_finished();
  }
  return fileManager_->prepareForNewLaunch();
}

// Returns whether the previous launch's marker is still present, and creates one only when it is
// not.
bool CLSCrashReportingController::checkForAndCreateLaunchMarker() {
  if (launchFailureMarkerPresent()) {
    controller_debug_line("Last launch failed: this may indicate a crash shortly after app launch.");
    return true;
  }
  createLaunchFailureMarker();
  return false;
}

std::shared_ptr<CLSInternalReport> CLSCrashReportingController::setupCurrentReport() {
  // The marker is written here on every start, whatever checkForAndCreateLaunchMarker did, so this
  // launch has one until its first main-queue turn removes it.
  createLaunchFailureMarker();
  const std::string identifier = kits::Divivi::sharedSDK()->executionIdentifier();
  const auto path = fileManager_->setupNewPathForExecutionIdentifier(identifier);
  // The report's folder is named by the SDK's execution identifier; a null report means the folder
  // could not be turned into a report.
  auto report = CLSInternalReport::initWithPathExecutionIdentifier(path, identifier);
  if (!report) controller_line("Unable to setup a new report");
  return report;
}

bool CLSCrashReportingController::startCrashReporterWithAPIKey(const std::optional<std::string>& APIKey,
                                                               const std::optional<std::string>& betaToken,
                                                               std::uint64_t profilingMark,
                                                               const std::shared_ptr<CLSInternalReport>& report) {
  if (!report) return false;
  const auto current = settings();
  const auto strongDelegate = delegate();
  const auto install = installIdentifier();
  // path, identifier and install hold the strings whose c_str() goes into config, so they must
  // live until CLSContextInitialize has run.
  const std::string path = report->path();
  const std::string identifier = report->identifier();

  CLSContextInitConfig config;
  config.apiKey = controller_text(APIKey);
  config.firstInstall = firstInstall();
  config.rootPath = path.c_str();
  config.sessionId = identifier.c_str();
  config.installId = controller_text(install);
  config.betaToken = controller_text(betaToken);
  config.machExceptionMask = machExceptionMask();
  // Without settings, the feature flags and limits keep CLSContextInitConfig's own defaults.
  if (current) {
    config.errorsEnabled = current->errorReportingEnabled();
    config.customExceptionsEnabled = current->customExceptionsEnabled();
    config.maxCustomExceptions = controller_int32(current->maxCustomExceptions());
    config.maxErrorLogSize = controller_int32(current->errorLogBufferSize());
    config.maxLogSize = controller_int32(current->logBufferSize());
    config.maxKeyValues = controller_int32(current->maxCustomKeys());
  }
  // The context gets this as its crash-time delegate only when a live delegate asks for the
  // callback; otherwise it gets nullptr.
  config.delegate = strongDelegate && strongDelegate->shouldInstallCrashCallback() ? this : nullptr;
  if (!installCrashReportingHandlers(config)) return false;

  // The analytics listener may also be registered later from diviviSettingsDownloaded;
  // registerAnalyticsEventListener lets only the first call register.
  if (current && current->davidizeDivavozovidEnabled()) registerAnalyticsEventListener();
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  {
    platform::MutexLock lock(mutex_);
    // The token is stored under the mutex because diviviSettingsDownloaded takes it on whatever
    // thread posts the notification.
    settingsObserver_ = fd::NotificationCenter::default_center().add_observer(
        this, std::string(kits::kFABSettingsAvailableNotification), nullptr, nullptr,
        [weak](const fd::Notification& notification) {
          if (auto self = weak.lock()) self->diviviSettingsDownloaded(notification);
        });
  }
  crashReportingSetupCompleted(profilingMark);
  return true;
}

bool CLSCrashReportingController::installCrashReportingHandlers(const CLSContextInitConfig& config) {
  // If the context cannot initialize, no state observers are added and start reports failure.
  if (!CLSContextInitialize(&config)) return false;
  setupStateNotifications();
  return true;
}

void CLSCrashReportingController::crashReportingSetupCompleted(std::uint64_t profilingMark) {
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  // After kCLSHandlerCheckDelay the installed handlers are checked, and then the prompt-setting
  // warning is considered; a controller gone by then skips both.
  dsp::Queue::main().after(dsp::Duration(kCLSHandlerCheckDelay), [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Both checks stay silent when a debugger kept the handlers out.
    if (CLSContextIsInitialized()) {
      CLSExceptionCheckHandlers();
      CLSSignalCheckHandlers();
    }
    self->checkForUserPromptSetting();
  });
  // This closure runs on the main queue's first turn. Removing the marker here means a crash
  // earlier than that leaves it, and the next launch treats its earlier reports as urgent.
  dsp::Queue::main().async([weak, profilingMark] {
    auto self = weak.lock();
    if (!self) return;
    self->removeLaunchFailureMarker();
    controller_record_key(kCLSFirstRunLoopTimeKey, fd::Value(CLSMillisecondsSinceProfilingMark(profilingMark)));
  });
}

void CLSCrashReportingController::checkForUserPromptSetting() {
  const auto current = settings();
  // The warning is logged only when the prompt is enabled and no delegate insists on being told of
  // reports.
  if (!current || !current->userPromptEnabled() || delegateNeedsToBeInformedOfReports()) return;
  controller_line(
      "WARNING: the user prompt feature is enabled. As of Divavozovid 3.0.0, implementing a user prompt is the "
      "application's responsibility. See Divavozovid.h's notes about "
      "-divavozovidDidDetectReportForLastExecution:completionHandler:");
}

void CLSCrashReportingController::diviviSettingsDownloaded(const fd::Notification&) {
  // The fresh settings decide the analytics listener only: the controller's
  // own settings were fetched once, at start, and stay for the whole run.
  const auto strong = delegate();
  std::shared_ptr<const CLSSettings> fresh = strong ? strong->settingsForCrashReportingController(*this) : nullptr;
  if (fresh && fresh->davidizeDivavozovidEnabled()) registerAnalyticsEventListener();
  // The token is moved out under the lock and removed outside it, so the observer stops after the
  // first settings notification.
  fd::NotificationCenter::Token token;
  {
    platform::MutexLock lock(mutex_);
    token = std::move(settingsObserver_);
  }
  token.remove();
}

// ---- earlier reports ----------------------------------------------------------------

void CLSCrashReportingController::processExistingReportPaths(const std::vector<std::string>& paths, bool asUrgent) {
  for (const std::string& path : paths) processExistingActiveReportPath(path, asUrgent);
}

void CLSCrashReportingController::processExistingActiveReportPath(const std::string& path, bool asUrgent) {
  // A report that cannot be read, or that has nothing to submit, has its folder removal queued
  // rather than done inline.
  auto report = CLSInternalReport::reportWithPath(path);
  // No identifier, or nothing worth sending: the folder goes.
  if (!report || !report->needsToBeSubmitted()) {
    auto manager = fileManager_;
    operationQueue_->add([manager, path] { manager->removeItemAtPath(path); });
    return;
  }
  auto strong = delegate();
  // The internal callback runs for every kept report, before the urgent or delegate decision
  // below.
  if (strong) strong->reportingControllerInternalDidDetectReportForLastExecution(*this, report);
  // Urgent reports skip the delegate's answer entirely when settings allow it and neither a prompt
  // nor a delegate must be asked.
  if (asUrgent && canProcessUrgentReports()) {
    reportsController()->prepareAndSubmitReport(report, true, true);
    return;
  }
  // Without a delegate, a non-urgent report is neither submitted nor removed here.
  if (!strong) return;
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  // The shared flag makes a completion handler that is called twice act once; the report is held
  // strongly and the controller weakly.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  strong->reportingControllerDidDetectReportForLastExecution(*this, report, [weak, report, answered](bool submit) {
    if (answered->exchange(true)) return;  // one answer per report
    if (auto self = weak.lock()) self->handleDelegateCompletionForReport(report, submit);
  });
}

void CLSCrashReportingController::handleDelegateCompletionForReport(const std::shared_ptr<CLSInternalReport>& report,
                                                                    bool submit) {
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  // The answer is acted on from the work queue, serialized with packaging and uploads.
  operationQueue_->add([weak, report, submit] {
    auto self = weak.lock();
    if (!self) return;
    if (!submit) {
      controller_debug_line("Removing report at request of delegate");
      self->removeReport(report);
      return;
    }
    // A delegate's yes still goes to the user when the prompt setting is on.
    if (self->needsToPrompt()) {
      self->displayPermissionAlertForReport(report);
      return;
    }
    self->reportsController()->prepareAndSubmitReport(report, false, true);
  });
}

bool CLSCrashReportingController::removeReport(const std::shared_ptr<CLSInternalReport>& report) {
  if (!report) return false;
  return fileManager_->removeItemAtPath(report->path());
}

std::vector<std::string> CLSCrashReportingController::sweepPreparedLeftovers() {
  std::vector<std::string> complete;
  const std::string folder = fileManager_->preparedPath();
  // An unreadable prepared folder yields no packages and removes nothing.
  auto listing = fileManager_->underlyingFileManager().contents_of_directory(folder);
  if (!listing) return complete;
  for (const std::filesystem::path& entry : *listing) {
    const std::string name = entry.filename().string();
    const std::string path = folder + "/" + name;
    // A hidden name is a package whose writer ended before it was whole;
    // anything else must be a regular file ending with its closing boundary.
    if (!name.empty() && name[0] != '.' && CLSPackageReportOperation::isCompletePackageAtPath(path)) {
      complete.push_back(path);
      continue;
    }
    controller_line("Removing an incomplete package: " + name);
    fileManager_->removeItemAtPath(path);
  }
  return complete;
}

// Processing is handled before prepared, and both use the listings taken at start, not the current
// folder contents.
void CLSCrashReportingController::handleContentsInOtherReportingDirectories(const std::vector<std::string>& processing,
                                                                            const std::vector<std::string>& prepared) {
  handleExistingFilesInProcessing(processing, prepared);
  handleExistingFilesInPrepared(prepared);
}

void CLSCrashReportingController::handleExistingFilesInProcessing(const std::vector<std::string>& paths,
                                                                  const std::vector<std::string>& prepared) {
  if (paths.empty()) return;
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  operationQueue_->add([weak, paths, prepared] {
    auto self = weak.lock();
    if (!self) return;
    // A process that ended between a package and its folder's removal left
    // both: the package is the report, the folder goes.
    std::set<std::string> packaged;
    // Identifiers of complete packages are collected so a processing folder with the same
    // identifier is deleted instead of being packaged twice. For example, a package for "abc" plus
    // a folder "abc" leaves only the package.
    for (const std::string& package : prepared) {
      if (auto identifier = CLSPackageReportOperation::reportIdentifierOfPackageAtPath(package)) {
        packaged.insert(*identifier);
      }
    }
    for (const std::string& path : paths) {
      auto report = CLSInternalReport::reportWithPath(path);
      // A folder without an identifier can never be packaged.
      if (!report) {
        self->fileManager_->removeItemAtPath(path);
        continue;
      }
      if (packaged.contains(report->identifier())) {
        controller_line("Removing a processing item whose report is already packaged: " + report->identifier());
        self->fileManager_->removeItemAtPath(path);
        continue;
      }
      // Every other readable processing folder is packaged and submitted again.
      self->reportsController()->prepareAndSubmitReport(report, false, false);
    }
  });
}

void CLSCrashReportingController::handleExistingFilesInPrepared(const std::vector<std::string>& paths) {
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  // Prepared uploads wait until the network client has tried to reconnect its background session,
  // then move back onto the work queue; each hop checks that the controller still exists.
  networkClient_->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, paths] {
    auto self = weak.lock();
    if (!self) return;
    self->operationQueue_->add([weak, paths] {
      if (auto again = weak.lock()) again->uploadPreexistingFiles(paths);
    });
  });
}

void CLSCrashReportingController::uploadPreexistingFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Packages removed since the start-time listing are skipped.
    if (!fileManager_->underlyingFileManager().exists(path)) continue;
    reportsController()->uploadPackagedReportAtPath(path, false);
  }
}

void CLSCrashReportingController::retryUploadForReportAtPath(const std::string& path) {
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  // Each failed upload is retried once more after kCLSUploadRetryDelay, again on the work queue.
  CLSAddOperationAfter(
      operationQueue_,
      [weak, path] {
        auto self = weak.lock();
        if (!self) return;
        controller_debug_line("re-attempting report submission");
        self->reportsController()->uploadPackagedReportAtPath(path, false);
      },
      kCLSUploadRetryDelay);
}

// ---- user prompt ------------------------------------------------------------------------

void CLSCrashReportingController::displayPermissionAlertForReport(const std::shared_ptr<CLSInternalReport>& report) {
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  // In an app extension no alert is shown: the report is submitted as though the user had agreed.
  if (CLSApplicationIsExtension()) {
    operationQueue_->add([weak, report] {
      if (auto self = weak.lock()) self->reportsController()->prepareAndSubmitReport(report, false, true);
    });
    return;
  }
  const auto current = settings();
  // Without settings there are no prompt texts, and the report is neither shown nor submitted.
  if (!current) return;
  std::string title = current->interactivePromptTitle();
  std::string message = current->interactivePromptMessage();
  std::string cancel = current->interactivePromptCancelTitle();
  std::string send = current->interactivePromptSendTitle();
  std::string always = current->interactivePromptAlwaysSendTitle();
  // An empty always-send title means the alert gets no third button.
  std::optional<std::string> alwaysSend = always.empty() ? std::nullopt : std::optional<std::string>(std::move(always));
  controller_debug_line("Displaying permission alert");
  // The texts are copied into the main-queue closure because the alert is built and shown on the
  // main queue.
  dsp::Queue::main().async([weak, report, title = std::move(title), message = std::move(message),
                            cancel = std::move(cancel), send = std::move(send), alwaysSend = std::move(alwaysSend)] {
    if (auto self = weak.lock()) self->setupAndDisplayAlertWithTitle(title, message, cancel, send, alwaysSend, report);
  });
}

void CLSCrashReportingController::setupAndDisplayAlertWithTitle(const std::string& title, const std::string& message,
                                                                const std::string& cancel, const std::string& send,
                                                                const std::optional<std::string>& alwaysSend,
                                                                const std::shared_ptr<CLSInternalReport>& report) {
  // The delegate holds the alert through shown, and alerts_ holds the delegate keyed by the alert,
  // so both stay alive until an answer erases the entry.
  auto alertDelegate = std::make_shared<AlertDelegate>(weak_from_this(), report);
  auto alert = CLSAlert::alertWithTitle(title, message, alertDelegate, cancel, std::nullopt);
  if (!alert) return;
  alert->add_button(send);
  if (alwaysSend) alert->add_button(*alwaysSend);
  alertDelegate->shown = alert;
  {
    platform::MutexLock lock(mutex_);
    alerts_[alert.get()] = alertDelegate;
  }
  alert->show();
}

void CLSCrashReportingController::alertClickedButtonForReport(ui::AlertView& alert, int buttonIndex,
                                                              const std::shared_ptr<CLSInternalReport>& report) {
  {
    platform::MutexLock lock(mutex_);
    // Each alert answers once.
    if (alerts_.erase(&alert) == 0) return;
  }
  // Any button other than cancel, always-send included, submits only this report; the always-send
  // choice is not stored here.
  const bool cancelled = buttonIndex == alert.cancel_button_index();
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  // The answer is acted on from the work queue, like the delegate's answer.
  operationQueue_->add([weak, report, cancelled] {
    auto self = weak.lock();
    if (!self) return;
    if (cancelled) {
      controller_debug_line("Removing report at request of user");
      self->removeReport(report);
      return;
    }
    self->reportsController()->prepareAndSubmitReport(report, false, true);
  });
}

std::size_t CLSCrashReportingController::reportsAwaitingUserAnswer() const {
  platform::MutexLock lock(mutex_);
  return alerts_.size();
}

// ---- launch marker ------------------------------------------------------------------------

std::string CLSCrashReportingController::launchFailureMarkerPath() const { return fileManager_->launchMarkerPath(); }

bool CLSCrashReportingController::createLaunchFailureMarker() {
  // Empty and only meant to outlive a crash of this process: not synced.
  const auto written = fileManager_->underlyingFileManager().create_empty_file(launchFailureMarkerPath());
  // On failure only a console line is written; start continues without a marker.
  if (!written) controller_line("Unable to create the launch marker: " + written.error().description());
  return static_cast<bool>(written);
}

bool CLSCrashReportingController::launchFailureMarkerPresent() const {
  return fileManager_->underlyingFileManager().exists(launchFailureMarkerPath());
}

bool CLSCrashReportingController::removeLaunchFailureMarker() {
  return fileManager_->removeItemAtPath(launchFailureMarkerPath());
}

// ---- analytics and state ------------------------------------------------------------------------

void CLSCrashReportingController::registerAnalyticsEventListener() {
  {
    // The flag is set under the lock before registering, so concurrent callers register once, and
    // the registration call itself runs outside the lock.
    platform::MutexLock lock(mutex_);
    if (registeredAnalyticsEventListener_) return;
    registeredAnalyticsEventListener_ = true;
  }
  CLSFCRAnalytics::registerAnalyticsEventListener(CLSFCRAnalyticsLogEventListener());
}

bool CLSCrashReportingController::registeredAnalyticsEventListener() const {
  platform::MutexLock lock(mutex_);
  return registeredAnalyticsEventListener_;
}

namespace {

int controller_status_bar_orientation() {
  // Yields 0 when the shared instance is not a ui::Application.
  auto* application = dynamic_cast<ui::Application*>(CLSApplicationSharedInstance().get());
  return application ? application->status_bar_orientation() : 0;
}

}  // namespace

void CLSCrashReportingController::setupStateNotifications() {
  // Initial states are written before the observers exist, so each key has a value before any
  // change arrives.
  captureInitialNotificationStates();
  auto& center = fd::NotificationCenter::default_center();
  // Each observer ignores the notification's payload and records the state it reads at that
  // moment.
  auto observe = [&](std::string_view name, std::function<void()> record) {
    center.add_observer(this, std::string(name), nullptr, nullptr,
                        [record = std::move(record)](const fd::Notification&) { record(); });
  };
  observe(ui::notification_name::will_enter_foreground,
          [] { controller_record_key(kCLSInBackgroundKey, fd::Value(false)); });
  observe(ui::notification_name::did_enter_background,
          [] { controller_record_key(kCLSInBackgroundKey, fd::Value(true)); });
  observe(ui::notification_name::device_orientation_did_change, [] {
    controller_record_key(kCLSDeviceOrientationKey, fd::Value(static_cast<std::int64_t>(ui::Device::current().orientation())));
  });
  observe(ui::notification_name::did_change_status_bar_orientation, [] {
    controller_record_key(kCLSUIOrientationKey, fd::Value(static_cast<std::int64_t>(controller_status_bar_orientation())));
  });
}

void CLSCrashReportingController::captureInitialNotificationStates() {
  const auto device = static_cast<std::int64_t>(ui::Device::current().orientation());
  const auto statusBar = static_cast<std::int64_t>(controller_status_bar_orientation());
  // Orientations are read on the calling thread and written on the context's logging queue;
  // without that queue nothing is written.
  const auto logging = CLSContextLoggingQueue();
  if (!logging) return;
  logging->async([device, statusBar] {
    const fd::Value background(kCLSInBackgroundKey), no("0");
    const fd::Value deviceKey(kCLSDeviceOrientationKey), deviceValue(device);
    const fd::Value uiKey(kCLSUIOrientationKey), uiValue(statusBar);
    CLSUserLoggingWriteInternalKeyValue(&background, &no);
    CLSUserLoggingWriteInternalKeyValue(&deviceKey, &deviceValue);
    CLSUserLoggingWriteInternalKeyValue(&uiKey, &uiValue);
  });
}

// ---- crash time ------------------------------------------------------------------------------------

void CLSCrashReportingController::deliverCrashDelegateCallback() {
  // Runs at crash time and reaches the delegate only if it still exists.
  if (auto strong = delegate_.lock()) strong->detectedCrash();
}

bool CLSCrashReportingController::potentiallySubmittableCrashOccurred() {
  // Crash-time submission is attempted only when urgent processing is allowed.
  if (!canProcessUrgentReports()) return false;
  CLSSDKLogWarn("Attempting submission\n");
  return attemptCurrentReportSubmission();
}

bool CLSCrashReportingController::attemptCurrentReportSubmission() {
  CLSSDKLogWarn("Attempting to submit the current report\n");
  const std::vector<std::string> active = fileManager_->activePathContents();
  // Only exactly one active folder, the current report, is copied; none, or more than one, returns
  // false.
  if (active.size() != 1) {
    CLSSDKLogWarn("More than one directory in active - cannot submit\n");
    return false;
  }
  // The copy sits beside the original with a "-submit" suffix, for example ".../abc" becomes
  // ".../abc-submit", so the live folder itself is not handed to packaging.
  const std::string copy = active[0] + "-submit";
  std::error_code error;
  // The error_code overload reports failure through error instead of throwing.
  std::filesystem::copy(active[0], copy, std::filesystem::copy_options::recursive, error);
  if (error) {
    CLSSDKLogWarn("Error: unable to copy report for submission\n");
    return false;
  }
  return reportsController()->prepareAndSubmitReport(CLSInternalReport::reportWithPath(copy), true, true);
}

// ---- decisions -------------------------------------------------------------------------------------

bool CLSCrashReportingController::canProcessUrgentReports() {
  const auto current = settings();
  // Urgent processing is refused whenever a prompt or a delegate must answer first, since both
  // wait for a reply.
  return current && current->canProcessUrgentReports() && !needsToPrompt() && !delegateNeedsToBeInformedOfReports();
}

bool CLSCrashReportingController::needsToPrompt() {
  const auto current = settings();
  return current && current->userPromptEnabled();
}

bool CLSCrashReportingController::delegateNeedsToBeInformedOfReports() {
  const auto strong = delegate();
  return strong && strong->reportingControllerMustInformDelegateOfReports(*this);
}

bool CLSCrashReportingController::packagingEnabled() {
  const auto current = settings();
  return current && current->shouldPackageReports();
}

std::uint32_t CLSCrashReportingController::machExceptionMask() {
  const auto strong = delegate();
  // Without a delegate no Mach exception is requested.
  if (!strong) return 0;
  std::uint32_t mask = 0;
  // Adds a Mach exception class for each handled signal whose delivery the delegate asks to
  // ensure. For example, SIGABRT and SIGSEGV give Crash | BadAccess; other signals add nothing.
  CLSSignalEnumerateHandledSignals([&](std::size_t, int signal) {
    if (!strong->reportingControllerEnsureDeliveryOfUnixSignal(*this, signal)) return;
    switch (signal) {
      case SIGILL: mask |= kCLSMachExceptionMaskBadInstruction; break;
      case SIGTRAP: mask |= kCLSMachExceptionMaskBreakpoint; break;
      case SIGABRT:
      case SIGSYS: mask |= kCLSMachExceptionMaskCrash; break;
      case SIGFPE: mask |= kCLSMachExceptionMaskArithmetic; break;
      case SIGBUS:
      case SIGSEGV: mask |= kCLSMachExceptionMaskBadAccess; break;
      default: break;
    }
  });
  return mask;
}

// ---- values ------------------------------------------------------------------------------------------

std::shared_ptr<const CLSSettings> CLSCrashReportingController::settings() {
  {
    platform::MutexLock lock(mutex_);
    // Settings are fetched once per controller. A null result is cached too, but a missing
    // delegate is not, so a later call asks again.
    if (settingsFetched_) return settings_;
  }
  const auto strong = delegate();
  if (!strong) return nullptr;
  // The delegate is called outside the lock; if two threads race, the first to store wins and both
  // return that value.
  auto fetched = strong->settingsForCrashReportingController(*this);
  platform::MutexLock lock(mutex_);
  if (!settingsFetched_) {
    settings_ = std::move(fetched);
    settingsFetched_ = true;
  }
  return settings_;
}

std::optional<std::string> CLSCrashReportingController::APIKey() {
  const auto strong = delegate();
  return strong ? strong->APIKeyForCrashReportingController(*this) : std::nullopt;
}

std::optional<std::string> CLSCrashReportingController::installIdentifier() {
  const auto strong = delegate();
  return strong ? strong->installIDForCrashReportingController(*this) : std::nullopt;
}

bool CLSCrashReportingController::firstInstall() {
  const auto strong = delegate();
  return strong && strong->isFirstInstallForCrashReportingController(*this);
}

std::optional<std::string> CLSCrashReportingController::bundleIdentifier() {
  const auto bundle = kits::FABAppInfoBundleIdentifier();
  // Without a bundle identifier, nullopt is returned; otherwise the escaped form is returned.
  if (!bundle) return std::nullopt;
  return kits::FABAppInfoEscapedBundleIdentifier(*bundle);
}

// ---- reports controller delegate ----------------------------------------------------------------------

std::shared_ptr<const CLSSettings> CLSCrashReportingController::settingsForReportsController(CLSReportsController&) {
  return settings();
}

std::optional<std::string> CLSCrashReportingController::bundleIdentifierForReportsController(CLSReportsController&) {
  return bundleIdentifier();
}

std::optional<std::string> CLSCrashReportingController::APIKeyForReportsController(CLSReportsController&) {
  return APIKey();
}

void CLSCrashReportingController::reportsControllerDidCompletePackageSubmission(CLSReportsController&,
                                                                                const std::string& path,
                                                                                std::optional<fd::Error> error) {
  // Success only logs, while failure also schedules a retry of the same package, with no count
  // kept.
  if (!error) {
    controller_debug_line("report submission successful");
    return;
  }
  const std::string description = error->description();
  controller_debug_line("report submission failed with error " + description);
  CLSSDKLogWarn("Error: failed to submit report '%s'\n", description.c_str());
  retryUploadForReportAtPath(path);
}

void CLSCrashReportingController::reportsControllerDidCompleteAllSubmissions(CLSReportsController&) {
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  // The reports controller is released on the work queue, after work already queued, and the next
  // reportsController() call builds a fresh one.
  operationQueue_->add([weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      platform::MutexLock lock(self->mutex_);
      self->reportsController_.reset();
    }
    controller_debug_line("report submission complete");
  });
}

// ---- network client delegate ----------------------------------------------------------------------------

bool CLSCrashReportingController::networkClientCanUseBackgroundSessions(CLSNetworkClient&) {
  const auto strong = delegate();
  return strong && strong->reportingControllerCanUseBackgroundSessions(*this);
}

void CLSCrashReportingController::networkClientDidFinishUploadWithPath(CLSNetworkClient&, const std::string& path,
                                                                       std::optional<fd::Error> error) {
  // Upload results go to the reports controller, which is rebuilt here if it was released.
  reportsController()->reportUploadAtPathCompletedWithError(path, std::move(error));
}

// ---- accessors ------------------------------------------------------------------------------------------

std::shared_ptr<CLSReportsController> CLSCrashReportingController::reportsController() {
  // Made lazily under the mutex, with this controller as its delegate through a weak pointer and
  // sharing the queue, network client and file manager.
  platform::MutexLock lock(mutex_);
  if (!reportsController_) {
    reportsController_ =
        std::make_shared<CLSReportsController>(operationQueue_, weak_from_this(), networkClient_, fileManager_);
  }
  return reportsController_;
}

std::shared_ptr<CLSReportsController> CLSCrashReportingController::existingReportsController() const {
  // Returns the current reports controller without creating one, so the result may be null.
  platform::MutexLock lock(mutex_);
  return reportsController_;
}

}  // namespace crash
