// The reports controller: the report pipeline, the upload gate and outcome,
// and the upload request.
#include "crash/reports/reports_controller.h"

#include <filesystem>
#include <utility>

#include "crash/capture/utilities.h"
#include "crash/reports/fcr_analytics.h"
#include "crash/reports/file_manager.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/network_client.h"
#include "crash/reports/package_report_operation.h"
#include "crash/reports/process_report.h"
#include "crash/reports/report_request.h"
#include "crash/reports/settings.h"
#include "crash/reports/symbol_resolver.h"
#include "kits/network/multipart_encoder.h"
#include "kits/network/url_builder.h"
#include "kits/selectors.h"
#include "platform/foundation/console.h"

namespace crash {

namespace fd = platform::foundation;
namespace net = platform::net;

namespace {

// Every controller message carries the same prefix on the console.
void reports_controller_line(const std::string& text) { fd::console::log_line("[Divavozovid:Crash:Reports] " + text); }

// Prints only in the kit's debug mode; plain lines always print.
void reports_controller_debug_line(const std::string& text) {
  if (kits::diviviDebugMode()) reports_controller_line(text);
}

}  // namespace

CLSReportsControllerDelegate::~CLSReportsControllerDelegate() = default;

CLSReportsController::CLSReportsController(std::shared_ptr<platform::dispatch::OperationQueue> queue,
                                           std::weak_ptr<CLSReportsControllerDelegate> delegate,
                                           std::shared_ptr<CLSNetworkClient> client,
                                           std::shared_ptr<CLSFileManager> fileManager)
    : operationQueue_(std::move(queue)), delegate_(std::move(delegate)), networkClient_(std::move(client)),
      fileManager_(std::move(fileManager)) {}

// The delegate is held weakly and locked on each call; once it is gone this yields nullptr, and
// submissionEnabled and packagingEnabled then answer false.
std::shared_ptr<const CLSSettings> CLSReportsController::settings() {
  auto strong = delegate();
  return strong ? strong->settingsForReportsController(*this) : nullptr;
}

std::optional<std::string> CLSReportsController::appBundleIdentifier() {
  auto strong = delegate();
  return strong ? strong->bundleIdentifierForReportsController(*this) : std::nullopt;
}

// With no settings there is no endpoint, and reportURL then builds on an empty base.
std::optional<std::string> CLSReportsController::reportEndpoint() {
  auto current = settings();
  return current ? std::optional<std::string>(current->reportsEndpoint()) : std::nullopt;
}

bool CLSReportsController::submissionEnabled() {
  auto current = settings();
  return current && current->shouldSubmitReports();
}

bool CLSReportsController::packagingEnabled() {
  auto current = settings();
  return current && current->shouldPackageReports();
}

std::string CLSReportsController::localeIdentifier() const { return CLSReportsLocaleIdentifier(); }

std::optional<std::string> CLSReportsController::APIKey() {
  auto strong = delegate();
  return strong ? strong->APIKeyForReportsController(*this) : std::nullopt;
}

// Each "/" in the bundle identifier becomes "_" so the identifier stays one path component: "a/b"
// gives ".../apps/a_b/reports". A missing identifier leaves that component empty.
std::optional<fd::Url> CLSReportsController::reportURL() {
  std::string bundle = appBundleIdentifier().value_or("");
  for (char& c : bundle) {
    if (c == '/') c = '_';
  }
  kits::FABURLBuilder builder = kits::FABURLBuilder::URLWithBase(reportEndpoint().value_or(""));
  builder.appendComponent("/sdk-api/v1/platforms/");
  builder.appendComponent("ios");
  builder.appendComponent("/apps/");
  builder.appendComponent(bundle);
  builder.appendComponent("/reports");
  return builder.URL();
}

// Takes an optional URL so that reportURL's result passes through unchecked; the locale and API
// key are read anew for each request.
net::Request CLSReportsController::mutableRequestWithURL(const std::optional<fd::Url>& url, double timeout) {
  net::Request request;
  request.url = url;
  request.cache_policy = net::CachePolicy::reload_ignoring_local;
  request.timeout = timeout;
  CLSReportsSetRequestHeaders(request, localeIdentifier(), APIKey());
  return request;
}

bool CLSReportsController::fillInRequestForMultipartMimeDataAtPath(net::Request& request, const std::string& path) {
  // The boundary is the file name without its directory and extension: "dir/abc.mime" gives "abc".
  const std::string boundary = std::filesystem::path(path).stem().string();
  // Content-Type is set before the size is checked, so a false answer still leaves this field on
  // the request.
  request.headers.set("Content-Type", kits::FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary));
  const auto size = fileManager_->fileSizeAtPath(path);
  if (!size) return false;
  request.headers.set("Content-Length", std::to_string(*size));
  return true;
}

bool CLSReportsController::prepareAndSubmitReport(const std::shared_ptr<CLSInternalReport>& report, bool asUrgent,
                                                  bool withProcessing) {
  bool result = false;
  // The pipeline's answer comes back through `result`, captured by reference; it stays false
  // unless the activity runs the block before returning.
  CLSApplicationActivity(kCLSReportProcessingActivityOptions, kCLSReportProcessingActivityReason,
                         [&](CLSActivityToken) { result = runPipeline(report, asUrgent, withProcessing); });
  return result;
}

bool CLSReportsController::runPipeline(const std::shared_ptr<CLSInternalReport>& report, bool asUrgent,
                                       bool withProcessing) {
  // Processing moves the folder into the processing directory. The report's path must then be set
  // to where the move put it, or every later step reads the old location.
  if (!report) return false;
  if (withProcessing) {
    if (!fileManager_->moveItemAtPathToDirectory(report->path(), fileManager_->processingPath())) {
      reports_controller_line("Unable to move report for processing");
      return false;
    }
    report->setPath(fileManager_->processingPath() + "/" + report->directoryName());
    // Only the operation's start is called here; its outcome is not checked, and packaging follows
    // either way.
    auto operation = std::make_shared<CLSProcessReportOperation>(report, std::make_shared<CLSSymbolResolver>());
    operation->start();
  }
  // The packaging switch is checked only after processing, so a report processed while packaging
  // is off stays in the processing directory.
  if (!packagingEnabled()) {
    reports_controller_line("Report packaging disabled");
    return false;
  }
  auto packaging = std::make_shared<CLSPackageReportOperation>(report, fileManager_);
  packaging->start();
  const auto finalPath = packaging->finalPath();
  if (!finalPath) {
    reports_controller_line("Unable to package report");
    return false;
  }
  // Read before the folder goes.
  const auto crashedOn = report->crashedOnDate();
  // A report with no crash date is announced with time stamp 0.
  const double crashSeconds = crashedOn ? crashedOn->since_1970 : 0;
  const bool isCrash = report->isCrash();
  // Failing to remove the folder is only logged; the packaged file is still uploaded.
  if (!fileManager_->removeItemAtPath(report->path())) reports_controller_line("Unable to remove a processing item");
  reports_controller_line("Packaged report with id '" + report->identifier() + "' for submission");
  const bool submitted = uploadPackagedReportAtPath(*finalPath, asUrgent);
  // Analytics hears only of crash reports that were handed to the upload, not of other reports or
  // refused uploads.
  if (submitted && isCrash) {
    auto current = settings();
    CLSFCRAnalytics::logCrashWithTimeStamp(crashSeconds, current && current->davidizeDivavozovidEnabled());
  }
  return submitted;
}

bool CLSReportsController::uploadPackagedReportAtPath(const std::string& path, bool asUrgent) {
  // This gate is checked on every upload, including uploads that come from packaging.
  if (!submissionEnabled()) {
    reports_controller_line("Submission disabled");
    return false;
  }
  reports_controller_debug_line(std::string("Submitting report") + (asUrgent ? " as urgent" : ""));
  return submitPackageMultipartMimeAtPath(path, asUrgent);
}

bool CLSReportsController::submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously) {
  reports_controller_debug_line(std::string("Submitting ") + (synchronously ? "sync" : "async") + " " + path);
  const auto size = fileManager_->fileSizeAtPath(path);
  // A missing or empty file answers false as an already-submitted report, before any request is
  // built.
  if (!size || *size == 0) {
    reports_controller_debug_line("Already-submitted report being ignored");
    return false;
  }
  // A synchronous upload without background requests blocks the caller, so its timeout drops from
  // 10 to 2 seconds.
  double timeout = 10;
  if (synchronously && !networkClient_->supportsBackgroundRequests()) timeout = 2;
  net::Request request = mutableRequestWithURL(reportURL(), timeout);
  request.method = "POST";
  if (!fillInRequestForMultipartMimeDataAtPath(request, path)) {
    reports_controller_line("Could not determine size of multipart mime file");
    return false;
  }
  // Answers true once the client has the request; whether the upload succeeds is reported later
  // through reportUploadAtPathCompletedWithError.
  networkClient_->startUploadRequest(request, path, synchronously);
  return true;
}

bool CLSReportsController::cleanUpSubmittedReportAtPath(const std::string& path) {
  // Only a failed removal answers false, and it is also logged.
  if (fileManager_->removeItemAtPath(path)) return true;
  reports_controller_line("Unable to remove packaged submission");
  return false;
}

bool CLSReportsController::reportUploadAtPathCompletedWithError(const std::string& path,
                                                                std::optional<fd::Error> error) {
  reports_controller_debug_line("completed submission of " + path);
  // A failed upload keeps its file and still answers true. Only a successful one removes the file,
  // and the answer is the result of that removal.
  bool result = true;
  if (!error) result = cleanUpSubmittedReportAtPath(path);
  // The delegate is told in both cases, after the removal, and receives the error itself; a
  // delegate that is gone is skipped.
  if (auto strong = delegate()) strong->reportsControllerDidCompletePackageSubmission(*this, path, std::move(error));
  return result;
}

}  // namespace crash
