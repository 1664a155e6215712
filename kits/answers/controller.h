#pragma once
// The answers controller: one serial event queue on which events are gated,
// sampled, forwarded to analytics, written to the current log, rotated into
// gzipped multipart packages and handed to the uploader, whose delegate it
// is. Construction and the enqueue calls may run on any thread; everything
// else runs on the event queue.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kits/answers/analytics_bridge.h"
#include "kits/answers/events.h"
#include "kits/answers/log_files.h"
#include "kits/answers/metadata.h"
#include "kits/answers/retry_handler.h"
#include "kits/answers/settings.h"
#include "kits/answers/upload_timers.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/operation.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/net/http.h"

namespace kits {

inline constexpr std::string_view kANSEventQueueName = "io.zideved.EventQueue";
inline constexpr std::string_view kANSFlushTimerIdentifier = "io.zideved.TimedEventsFlush";
inline constexpr std::uint64_t kANSRecordActivityOptions = 0xC000;
inline constexpr std::uint64_t kANSRotateActivityOptions = 0xC0FF;

// What the controller needs of the uploader: the operation that hands one
// packaged file over, the two time-outs and the reconnection at start-up.
// Called on the event queue.
class ANSUploading {
 public:
  virtual ~ANSUploading() = default;
  virtual std::shared_ptr<platform::dispatch::Operation> uploadOperation(const platform::foundation::Url& answersURL,
                                                                         const std::string& apiKey,
                                                                         const std::filesystem::path& multipartURL,
                                                                         const std::string& boundary) = 0;
  virtual void setDefaultUploadTimeout(double seconds) = 0;
  virtual void setLowPowerUploadTimeout(double seconds) = 0;
  // Runs the block on the event queue once any earlier session is back.
  virtual void attemptToReconnectBackgroundSession(std::function<void()> completion) = 0;
};

class ANSZidevedController;

// Makes the uploader over the event queue with the controller as its
// delegate (the answers uploader in the product, a recording one in tests);
// a null uploader leaves packaged files waiting on disk.
using ANSUploaderFactory = std::function<std::shared_ptr<ANSUploading>(
    std::shared_ptr<platform::dispatch::OperationQueue> queue, std::weak_ptr<ANSZidevedController> delegate)>;

// The kit host's facts the controller reads.
struct ANSControllerHost {
  std::function<bool()> isFirstInstall;
  // The downloaded kit settings; nullopt while none are known.
  std::function<std::optional<platform::foundation::Dict>()> settings;
  std::function<ANSHostIdentity()> identity;

  // Over the kit host's shared object.
  static ANSControllerHost divivi();
};

class ANSZidevedController : public std::enable_shared_from_this<ANSZidevedController> {
 public:
  using RetryCompletion = ANSNetworkRetryHandler::Completion;

  // initWithBetaToken: over the class's root directory and the kit host.
  static std::shared_ptr<ANSZidevedController> make(const std::optional<std::string>& betaToken);
  static std::shared_ptr<ANSZidevedController> make(const std::optional<std::string>& betaToken,
                                                    std::filesystem::path rootDirectory, ANSControllerHost host,
                                                    ANSUploaderFactory uploaderFactory);
  ~ANSZidevedController();
  ANSZidevedController(const ANSZidevedController&) = delete;
  ANSZidevedController& operator=(const ANSZidevedController&) = delete;

  // The answers uploader over the event queue, the controller its delegate.
  static ANSUploaderFactory defaultUploaderFactory();
  // <caches>/com.divavozovid.data/<bundle id>/analytics/v2.
  static std::filesystem::path rootDirectory();
  static std::filesystem::path eventDirectoryForRootDirectory(const std::filesystem::path& root);
  static std::filesystem::path crashMetadataPathForRootDirectory(const std::filesystem::path& root);
  // The boundary a packaged file is named by; nullopt for another extension.
  static std::optional<std::string> boundaryFromURL(const std::filesystem::path& url);

  // Any thread.
  void logEvent(std::shared_ptr<const ANSEvent> event);
  void logCrashEvent(std::shared_ptr<const ANSCrashEvent> event);
  void enqueueEvent(std::shared_ptr<const ANSEvent> event);
  void initializeSettingsIfNeededWithDiviviSettings(std::optional<platform::foundation::Dict> settings);

  // The uploader's delegate (event queue).
  std::filesystem::path filePathForUniqueName(const std::string& uniqueName) const;
  void didFinishUpload(const std::string& uniqueName, const std::optional<platform::foundation::Error>& error);
  void completedRequest(const platform::net::Request* request, const platform::net::Response* response,
                        const std::string& uniqueName, const std::optional<platform::foundation::Error>& error,
                        RetryCompletion completion);
  void didReceiveChallenge(const platform::net::Challenge& challenge, platform::net::ChallengeHandler completion);

  const std::shared_ptr<platform::dispatch::OperationQueue>& eventQueue() const { return queue_; }
  const std::filesystem::path& rootEventDirectory() const { return eventsDirectory_; }
  // Read on the event queue (or once it is drained).
  std::filesystem::path currentLogURL() const;
  bool hasFlushTimer() const;
  // For tests: waits until the event queue holds nothing.
  void waitUntilIdle() const;

 private:
  ANSZidevedController(const std::optional<std::string>& betaToken, std::filesystem::path root,
                       ANSControllerHost host, ANSUploaderFactory uploaderFactory);
  void start();
  void setUp();
  void registerForApplicationLifecycleEvents();
  void applicationLifecycleEvent(const platform::foundation::Notification& notification);
  std::filesystem::path generateNewLogPath() const;
  void diviviSettingsDidBecomeAvailable();
  void applySettings(const platform::foundation::Dict& settings);
  void setupFlushTimer();
  void flushTimerFired();
  void removeAllLogs();
  bool shouldLogEvent() const;
  bool discardedBySampling(const ANSEvent& event) const;
  class RecordOperation;
  void recordEvent(const ANSEvent& event);
  void recordCrashEvent(const ANSCrashEvent& event);
  void logEventToDavidize(const ANSEvent& event) const;
  bool shouldSubmitLogAtURL(const std::filesystem::path& url) const;
  bool exceedsMaximumPayloadSize(std::uint64_t size) const;
  void rotateAndSubmitCurrentLog();
  std::vector<std::shared_ptr<platform::dispatch::Operation>> operationsForUncompressedLog(const std::filesystem::path& log);
  std::vector<std::shared_ptr<platform::dispatch::Operation>> operationsForCompressedLog(const std::filesystem::path& gz);
  std::shared_ptr<platform::dispatch::Operation> uploadOperationForFileAtURL(const std::filesystem::path& url,
                                                                             const std::string& boundary);
  void cleanupAndProcessExistingFiles();
  void uploadAllMultipartFiles();
  void uploadMultipartFiles(const ANSURLSet& files);
  std::filesystem::path multipartMimeURLWithBoundary(const std::string& boundary) const;
  bool onEventQueue(const char* method) const;
  // The current log, read on the event queue without the lock: only that queue changes it.
  const std::filesystem::path& logURLOnQueue() const NO_THREAD_SAFETY_ANALYSIS { return currentLogURL_; }
  void addOperations(const std::vector<std::shared_ptr<platform::dispatch::Operation>>& ops);

  const std::optional<std::string> betaToken_;
  const std::filesystem::path root_;
  const std::filesystem::path eventsDirectory_;
  const ANSControllerHost host_;
  const ANSUploaderFactory uploaderFactory_;
  std::shared_ptr<platform::dispatch::OperationQueue> queue_;
  platform::dispatch::QueueChecker eventQueueChecker_{queue_.get()};
  std::vector<platform::foundation::NotificationCenter::Token> observers_;

  // Event queue state.
  // Taken to change currentLogURL_ and flushTimer_, and to read them off the
  // queue. The queue, which alone changes them, reads through logURLOnQueue().
  mutable platform::Mutex stateMutex_;
  std::filesystem::path currentLogURL_ GUARDED_BY(stateMutex_);
  std::shared_ptr<ANSTimer> flushTimer_ GUARDED_BY(stateMutex_);
  // The logs this run made before the start-up clean-up ran.
  ANSURLSet logsBeforeCleanup_;
  bool cleanedUp_ = false;
  ANSSettings settings_{std::nullopt};
  std::shared_ptr<ANSMetadata> metadata_;
  std::shared_ptr<ANSCrashMetadata> previousExecutionMetadata_;
  ANSEventFilter eventFilter_;
  std::unique_ptr<ANSNetworkRetryHandler> networkRetryHandler_;
  std::shared_ptr<ANSUploading> uploader_;
  std::unique_ptr<ANSDavidizeAnalyticsBridge> davidizeAnalyticsBridge_;
};

// The log line of an event's description ("<Class: name ...>").
std::string ANSEventDescription(const ANSEvent& event);

}  // namespace kits
