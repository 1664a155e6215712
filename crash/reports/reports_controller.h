#pragma once
// CLSReportsController: takes one report folder of an earlier run (or the
// copy of the current one) through processing, symbolication, packaging into
// one multipart file in prepared, removal of the folder and the hand-over to
// the upload client; builds the upload request; receives the upload's
// outcome and removes a submitted file. A crash report handed over is
// announced to analytics.
//
// Threading: called on the crash reporting work queue, or on the thread that
// handles an urgent report; prepareAndSubmitReport blocks that thread through
// symbolication, packaging and, for an urgent report without background
// sessions, the upload. The delegate is called on the caller's thread.
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/operation.h"
#include "platform/foundation/error.h"
#include "platform/foundation/url.h"
#include "platform/net/http.h"

namespace crash {

class CLSFileManager;
class CLSInternalReport;
class CLSNetworkClient;
class CLSReportsController;
class CLSSettings;

class CLSReportsControllerDelegate {
 public:
  virtual ~CLSReportsControllerDelegate();
  // nullptr answers as nil: every setting then reads NO or nothing.
  virtual std::shared_ptr<const CLSSettings> settingsForReportsController(CLSReportsController& controller) = 0;
  virtual std::optional<std::string> bundleIdentifierForReportsController(CLSReportsController& controller) = 0;
  virtual std::optional<std::string> APIKeyForReportsController(CLSReportsController& controller) = 0;
  virtual void reportsControllerDidCompletePackageSubmission(CLSReportsController& controller, const std::string& path,
                                                             std::optional<platform::foundation::Error> error) = 0;
};

// The process activity options around the pipeline (no sudden or automatic
// termination) and its reason.
inline constexpr std::uint64_t kCLSReportProcessingActivityOptions = 0xC000;
inline constexpr const char* kCLSReportProcessingActivityReason = "Divavozovid Crash Report Processing";

class CLSReportsController {
 public:
  CLSReportsController(std::shared_ptr<platform::dispatch::OperationQueue> queue,
                       std::weak_ptr<CLSReportsControllerDelegate> delegate, std::shared_ptr<CLSNetworkClient> client,
                       std::shared_ptr<CLSFileManager> fileManager);

  // Read anew through the delegate on each call.
  std::shared_ptr<const CLSSettings> settings();
  std::optional<std::string> appBundleIdentifier();
  std::optional<std::string> reportEndpoint();
  bool submissionEnabled();
  bool packagingEnabled();
  std::string localeIdentifier() const;
  std::optional<std::string> APIKey();

  // reportsEndpoint + /sdk-api/v1/platforms/ios/apps/<bundle id, "/" → "_">/reports.
  std::optional<platform::foundation::Url> reportURL();
  // Cache policy 1, the timeout and the ten header fields of the kit service calls.
  platform::net::Request mutableRequestWithURL(const std::optional<platform::foundation::Url>& url, double timeout);
  // Content-Type (the boundary is the file's stem) and Content-Length; NO
  // when the file's size cannot be read.
  bool fillInRequestForMultipartMimeDataAtPath(platform::net::Request& request, const std::string& path);

  // The pipeline; YES when the packaged report was handed to the upload.
  bool prepareAndSubmitReport(const std::shared_ptr<CLSInternalReport>& report, bool asUrgent, bool withProcessing);
  // YES when the upload was handed to the client.
  bool submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously);
  // The upload gate: NO when submission is disabled.
  bool uploadPackagedReportAtPath(const std::string& path, bool asUrgent);
  bool cleanUpSubmittedReportAtPath(const std::string& path);
  // The upload's outcome: a submitted file is removed; the delegate is told.
  bool reportUploadAtPathCompletedWithError(const std::string& path, std::optional<platform::foundation::Error> error);

  std::shared_ptr<CLSReportsControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<CLSReportsControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<platform::dispatch::OperationQueue>& operationQueue() const { return operationQueue_; }
  const std::shared_ptr<CLSNetworkClient>& networkClient() const { return networkClient_; }
  const std::shared_ptr<CLSFileManager>& fileManager() const { return fileManager_; }

 private:
  bool runPipeline(const std::shared_ptr<CLSInternalReport>& report, bool asUrgent, bool withProcessing);

  const std::shared_ptr<platform::dispatch::OperationQueue> operationQueue_;
  std::weak_ptr<CLSReportsControllerDelegate> delegate_;
  const std::shared_ptr<CLSNetworkClient> networkClient_;
  const std::shared_ptr<CLSFileManager> fileManager_;
};

}  // namespace crash
