#pragma once
// CLSCrashReportingController: runs the crash reporter for one process. Start
// checks the preconditions, prepares the folder tree, keeps the launch marker,
// opens the current run's report folder, installs the crash-time handlers and
// decides the fate of the reports earlier runs left behind (submit at once,
// ask the delegate, ask the user, or remove); it resumes the work left in
// processing and prepared, records application state changes as internal keys
// and retries failed uploads.
//
// Threads: startWithProfilingMark runs on the caller's thread (the main thread
// at launch), and so do the delegate's report decision and an urgent report's
// submission. Folder work, delegate completions and uploads run on the work
// queue "com.vidudur.divavozovid.ios.work-queue" (one operation at a time);
// alerts on the main queue; state changes are recorded on the thread that
// posts them (the main thread). Internal keys are written on the context's
// logging queue. deliverCrashDelegateCallback runs at crash time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/capture/context.h"
#include "crash/reports/network_client.h"
#include "crash/reports/reports_controller.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/operation.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification.h"
#include "platform/ui/view_controller.h"

namespace crash {

class CLSCrashReportingController;
class CLSFileManager;
class CLSInternalReport;
class CLSSettings;

inline constexpr const char* kCLSWorkQueueName = "com.vidudur.divavozovid.ios.work-queue";
// A failed package submission is uploaded again after this many seconds.
inline constexpr double kCLSUploadRetryDelay = 600;
// The handler check and the user prompt warning run this long after start.
inline constexpr double kCLSHandlerCheckDelay = 2.0;

// The internal keys this controller writes.
inline constexpr const char* kCLSKitStartTimeKey = "com.divavozovid.kit-start-time";
inline constexpr const char* kCLSFirstRunLoopTimeKey = "com.divavozovid.first-run-loop-time";
inline constexpr const char* kCLSInBackgroundKey = "com.divavozovid.in-background";
inline constexpr const char* kCLSDeviceOrientationKey = "com.divavozovid.device-orientation";
inline constexpr const char* kCLSUIOrientationKey = "com.divavozovid.ui-orientation";

// The crash reporter's owner. Called on the threads named for each method; the
// controller holds it weakly, and a gone delegate answers nil / NO.
class CLSCrashReportingControllerDelegate {
 public:
  virtual ~CLSCrashReportingControllerDelegate();
  virtual std::optional<std::string> APIKeyForCrashReportingController(CLSCrashReportingController& controller) = 0;
  virtual std::optional<std::string> installIDForCrashReportingController(
      CLSCrashReportingController& controller) = 0;
  virtual bool isFirstInstallForCrashReportingController(CLSCrashReportingController& controller) = 0;
  // Asked at first use and kept; asked again when the kit settings are
  // announced. nullptr: every setting reads NO or nothing.
  virtual std::shared_ptr<const CLSSettings> settingsForCrashReportingController(
      CLSCrashReportingController& controller) = 0;
  // Asked once, when the network client is made (at the controller's creation).
  virtual bool reportingControllerCanUseBackgroundSessions(CLSCrashReportingController& controller) = 0;
  virtual bool reportingControllerMustInformDelegateOfReports(CLSCrashReportingController& controller) = 0;
  // The report decision for one earlier report, on the thread that starts
  // the controller. The delegate calls the handler once, on any thread, with
  // whether to submit the report.
  virtual void reportingControllerDidDetectReportForLastExecution(
      CLSCrashReportingController& controller, const std::shared_ptr<CLSInternalReport>& report,
      std::function<void(bool submit)> completionHandler) = 0;
  // Every earlier report with record files, before its fate is decided (start thread).
  virtual void reportingControllerInternalDidDetectReportForLastExecution(
      CLSCrashReportingController& controller, const std::shared_ptr<CLSInternalReport>& report) = 0;
  // Asked for each of the seven crash signals during start.
  virtual bool reportingControllerEnsureDeliveryOfUnixSignal(CLSCrashReportingController& controller,
                                                             int signal) = 0;
  // Asked during start: whether the crash handler should call back at crash time.
  virtual bool shouldInstallCrashCallback() = 0;
  // Crash time, on the crashed thread (or the exception server's): only what
  // is safe inside a signal handler.
  virtual void detectedCrash() = 0;
};

class CLSCrashReportingController : public CLSReportsControllerDelegate,
                                    public CLSNetworkClientDelegate,
                                    public CLSCrashCallbackTarget,
                                    public std::enable_shared_from_this<CLSCrashReportingController> {
 public:
  // The work queue and the network client; the reports controller is made on
  // first use. The delegate is kept weakly.
  static std::shared_ptr<CLSCrashReportingController> initWithFileManager(
      std::shared_ptr<CLSFileManager> fileManager, std::weak_ptr<CLSCrashReportingControllerDelegate> delegate);
  ~CLSCrashReportingController() override;

  // The start sequence (caller's thread). `profilingMark` is a reading of
  // CLSProfilingMark() taken when the crash reporter began to start; the beta
  // token may be absent. YES when the current report was set up and the
  // handlers installed.
  bool startWithProfilingMark(std::uint64_t profilingMark, std::optional<std::string> betaToken);

  // ---- start steps ----
  bool checkPreconditions();
  // The legacy removal on the work queue (waited for), then the file manager's preparation.
  bool prepareForNewLaunch();
  // YES (urgent) when the marker was there; otherwise it is created.
  bool checkForAndCreateLaunchMarker();
  std::shared_ptr<CLSInternalReport> setupCurrentReport();
  bool startCrashReporterWithAPIKey(const std::optional<std::string>& APIKey,
                                    const std::optional<std::string>& betaToken, std::uint64_t profilingMark,
                                    const std::shared_ptr<CLSInternalReport>& report);
  bool installCrashReportingHandlers(const CLSContextInitConfig& config);
  void crashReportingSetupCompleted(std::uint64_t profilingMark);
  void checkForUserPromptSetting();
  void diviviSettingsDownloaded(const platform::foundation::Notification& notification);

  // ---- earlier reports ----
  void processExistingReportPaths(const std::vector<std::string>& paths, bool asUrgent);
  void processExistingActiveReportPath(const std::string& path, bool asUrgent);
  void handleDelegateCompletionForReport(const std::shared_ptr<CLSInternalReport>& report, bool submit);
  bool removeReport(const std::shared_ptr<CLSInternalReport>& report);
  // Takes up what earlier launches left in processing and prepared, as listed
  // before this launch's decisions moved anything there.
  void handleContentsInOtherReportingDirectories(const std::vector<std::string>& processing,
                                                 const std::vector<std::string>& prepared);
  // The prepared folder as earlier launches left it: hidden leftovers of a
  // package cut short, entries that are not regular files and files without
  // their closing boundary are removed (their folders, still in processing,
  // are packaged again). Returns the complete packages, in listing order.
  std::vector<std::string> sweepPreparedLeftovers();
  // A folder whose report already has a complete package among `prepared`
  // is removed, not packaged again.
  void handleExistingFilesInProcessing(const std::vector<std::string>& paths, const std::vector<std::string>& prepared);
  void handleExistingFilesInPrepared(const std::vector<std::string>& paths);
  void uploadPreexistingFiles(const std::vector<std::string>& paths);
  void retryUploadForReportAtPath(const std::string& path);

  // ---- user prompt ----
  void displayPermissionAlertForReport(const std::shared_ptr<CLSInternalReport>& report);
  // Main queue. Each alert acts on its own report.
  void setupAndDisplayAlertWithTitle(const std::string& title, const std::string& message,
                                     const std::string& cancel, const std::string& send,
                                     const std::optional<std::string>& alwaysSend,
                                     const std::shared_ptr<CLSInternalReport>& report);
  // The answer to one alert; the cancel button removes the report, any other submits it.
  void alertClickedButtonForReport(platform::ui::AlertView& alert, int buttonIndex,
                                   const std::shared_ptr<CLSInternalReport>& report);
  // Reports whose alert is showing (main queue).
  std::size_t reportsAwaitingUserAnswer() const;

  // ---- launch marker ----
  std::string launchFailureMarkerPath() const;
  bool createLaunchFailureMarker();
  bool launchFailureMarkerPresent() const;
  bool removeLaunchFailureMarker();

  // ---- analytics and state ----
  void registerAnalyticsEventListener();
  void setupStateNotifications();
  void captureInitialNotificationStates();

  // ---- crash time ----
  // Tells the delegate detectedCrash.
  void deliverCrashDelegateCallback() override;
  // Not called by the crash handler.
  bool potentiallySubmittableCrashOccurred();
  bool attemptCurrentReportSubmission();

  // ---- decisions ----
  bool canProcessUrgentReports();
  bool needsToPrompt();
  bool delegateNeedsToBeInformedOfReports();
  bool packagingEnabled();
  std::uint32_t machExceptionMask();

  // ---- values ----
  std::shared_ptr<const CLSSettings> settings();
  std::optional<std::string> APIKey();
  std::optional<std::string> installIdentifier();
  bool firstInstall();
  // The main bundle's identifier with "/" replaced by "_".
  std::optional<std::string> bundleIdentifier();

  // ---- reports controller delegate (work queue or start thread) ----
  std::shared_ptr<const CLSSettings> settingsForReportsController(CLSReportsController& controller) override;
  std::optional<std::string> bundleIdentifierForReportsController(CLSReportsController& controller) override;
  std::optional<std::string> APIKeyForReportsController(CLSReportsController& controller) override;
  void reportsControllerDidCompletePackageSubmission(CLSReportsController& controller, const std::string& path,
                                                     std::optional<platform::foundation::Error> error) override;
  // Drops the reports controller on the work queue; the next use makes a new one.
  void reportsControllerDidCompleteAllSubmissions(CLSReportsController& controller);

  // ---- network client delegate (work queue) ----
  bool networkClientCanUseBackgroundSessions(CLSNetworkClient& client) override;
  void networkClientDidFinishUploadWithPath(CLSNetworkClient& client, const std::string& path,
                                            std::optional<platform::foundation::Error> error) override;

  // ---- accessors ----
  // Made on first use (any thread).
  std::shared_ptr<CLSReportsController> reportsController();
  // The current one, without making one.
  std::shared_ptr<CLSReportsController> existingReportsController() const;
  const std::shared_ptr<platform::dispatch::OperationQueue>& operationQueue() const { return operationQueue_; }
  const std::shared_ptr<CLSNetworkClient>& networkClient() const { return networkClient_; }
  std::shared_ptr<CLSCrashReportingControllerDelegate> delegate() const { return delegate_.lock(); }
  // Before start only: the delegate is read without a lock.
  void setDelegate(std::weak_ptr<CLSCrashReportingControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<CLSFileManager>& fileManager() const { return fileManager_; }
  bool registeredAnalyticsEventListener() const;

  struct Private;
  CLSCrashReportingController(const Private&, std::shared_ptr<CLSFileManager> fileManager,
                              std::weak_ptr<CLSCrashReportingControllerDelegate> delegate);

 private:
  class AlertDelegate;

  const std::shared_ptr<CLSFileManager> fileManager_;
  const std::shared_ptr<platform::dispatch::OperationQueue> operationQueue_;
  std::shared_ptr<CLSNetworkClient> networkClient_;
  std::weak_ptr<CLSCrashReportingControllerDelegate> delegate_;

  mutable platform::Mutex mutex_;
  std::shared_ptr<CLSReportsController> reportsController_ GUARDED_BY(mutex_);
  std::shared_ptr<const CLSSettings> settings_ GUARDED_BY(mutex_);
  bool settingsFetched_ GUARDED_BY(mutex_) = false;
  bool registeredAnalyticsEventListener_ GUARDED_BY(mutex_) = false;
  platform::foundation::NotificationCenter::Token settingsObserver_ GUARDED_BY(mutex_);
  // Main queue: each alert showing, with the delegate that holds its report.
  std::map<const platform::ui::AlertView*, std::shared_ptr<AlertDelegate>> alerts_ GUARDED_BY(mutex_);
};

// A reading of the dispatch clock (nanoseconds) to measure start times from.
std::uint64_t CLSProfilingMark();
// Milliseconds from `mark` to now on the dispatch clock; 0 for a mark in the future.
double CLSMillisecondsSinceProfilingMark(std::uint64_t mark);

}  // namespace crash
