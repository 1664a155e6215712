// The per-request URL-session fetcher of the network client.
#include "core/network/url_session.h"

#include <cmath>
#include <map>
#include <utility>

#include "core/logger/message_code.h"
#include "core/logger/utilities_logger.h"
#include "platform/base/guarded_slot.h"
#include "platform/dispatch/operation.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/uuid.h"
#include "platform/net/credential.h"
#include "platform/os/file_manager.h"

namespace core {

namespace {

namespace foundation = platform::foundation;
namespace net = platform::net;
namespace os = platform::os;
namespace security = platform::security;
using platform::dispatch::OperationQueue;
using platform::dispatch::Queue;

// One hour in seconds; maybeRemoveTempFilesAtURL removes folder entries whose creation time is
// further than this from now.
constexpr double kGULNetworkTempFolderExpireTime = 3600;
constexpr std::int64_t kFileNotFoundForReading = 260;  // NSFileReadNoSuchFileError
constexpr std::int64_t kNoSuchFile = 4;                // NSFileNoSuchFileError

// Process-wide: set by setSessionFactory and read by every fetcher each time it makes a session;
// when empty, net::Session::make is used.
platform::GuardedSlot<GULNetworkURLSession::SessionFactory>& factorySlot() {
  // Never destroyed: sessions are made on pool threads, also during exit.
  static platform::GuardedSlot<GULNetworkURLSession::SessionFactory> slot;
  return slot;
}

// Session ID -> fetcher. Never destroyed.
using FetcherMap = std::map<std::string, std::weak_ptr<GULNetworkURLSession>, std::less<>>;
// Entries are weak, so the map never keeps a fetcher alive; lookups of a destroyed fetcher yield
// null.
platform::GuardedSlot<FetcherMap>& fetcherMap() {
  static platform::GuardedSlot<FetcherMap> slot;
  return slot;
}

// One trust evaluation at a time, across all fetchers.
platform::Mutex& trustEvaluationLock() {
  // Held on the global queue for the whole trust evaluation in task_did_receive_challenge.
  static platform::Mutex m;
  return m;
}

// Wraps a copy of the error as an object Value for the log contexts.
foundation::Value errorValue(const foundation::Error& error) {
  return foundation::Value::object(std::make_shared<foundation::Error>(error));
}

// With no request or URL the context is a null Value, which the logger protocol treats as a null
// placeholder.
foundation::Value urlValue(const std::optional<net::Request>& request) {
  if (!request || !request->url) return foundation::Value();
  return foundation::Value(request->url->absolute_string());
}

// The message goes into the user info under the Context key, in the network error domain.
foundation::Error networkError(GULNetworkErrorCode code, std::string context) {
  return foundation::Error(std::string(kGULNetworkErrorDomain), code,
                           foundation::Dict{{std::string(kGULNetworkErrorContext), std::move(context)}});
}

}  // namespace

// Affects only sessions made after the call, by any fetcher.
void GULNetworkURLSession::setSessionFactory(SessionFactory factory) { factorySlot().set(std::move(factory)); }

// Each fetcher's ID is the prefix, a dash and a random UUID, so IDs differ per fetcher and pass
// the prefix checks in handleEventsForBackgroundURLSessionID and fetcherWithSessionIdentifier.
GULNetworkURLSession::GULNetworkURLSession(Passkey, std::weak_ptr<GULNetworkLoggerDelegate> networkLoggerDelegate)
    : sessionID_(std::string(kGULNetworkBackgroundSessionConfigIDPrefix) + "-" +
                 foundation::Uuid::random().string()),
      loggerDelegate_(std::move(networkLoggerDelegate)) {
  // No container before boot: no temporary folder either, so nothing is
  // written relative to the working directory.
  auto support = os::FileManager::shared().url_for(os::Directory::application_support);
  // An empty folder path makes temporaryFilePathWithSessionID return empty and
  // ensureTemporaryDirectoryExists fail, so POST bodies are then uploaded from memory.
  if (!support.empty()) networkDirectoryURL_ = support / "GUL" / "Network" / "GULNetworkTemporaryDirectory";
}

// The session is held weakly; the lock pairs with the write in startTask.
std::shared_ptr<net::Session> GULNetworkURLSession::URLSession() const {
  platform::MutexLock lk(mutex_);
  return URLSession_.lock();
}

std::shared_ptr<GULNetworkURLSession> GULNetworkURLSession::initWithNetworkLoggerDelegate(
    std::weak_ptr<GULNetworkLoggerDelegate> networkLoggerDelegate) {
  return std::make_shared<GULNetworkURLSession>(Passkey{}, std::move(networkLoggerDelegate));
}

// ---- requests -------------------------------------------------------------------

std::optional<std::string> GULNetworkURLSession::sessionIDFromAsyncPOSTRequest(
    const net::Request& request, GULNetworkURLSessionCompletionHandler handler) {
  // Set even when no file will be written; the cleanups in startTask and did_complete do nothing
  // for an empty or absent path.
  uploadingFileURL_ = temporaryFilePathWithSessionID(sessionID_);
  // Each POST also sweeps files older than an hour left by earlier uploads.
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kGULNetworkTempFolderExpireTime);

  std::shared_ptr<net::Session> session;
  std::shared_ptr<net::Task> task;
  bool fromFile = false;
  // An absent body is uploaded as empty bytes.
  const foundation::Bytes body = request.body.value_or(foundation::Bytes{});
  if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
    auto written = os::FileManager::shared().write_atomically(uploadingFileURL_, body);
    // A failed write logs 901000 and leaves fromFile false, so the body goes from memory on a
    // default session.
    if (!written) {
      log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession000, "Failed to write request data to file",
          errorValue(written.error()));
    } else {
      excludeFromBackupForURL(uploadingFileURL_);
      auto config = backgroundSessionConfigWithSessionID(sessionID_);
      populateSessionConfig(config, request);
      session = makeSession(std::move(config));
      // fromFile is set even if no session or task was made, so no memory fallback follows;
      // startTask then removes the written file and reports error 2.
      if (session) task = session->upload_task(request, foundation::Url::file(uploadingFileURL_));
      fromFile = true;
    }
  }
  // Background sessions take no uploads from memory, so every fallback runs
  // on a default session.
  if (!fromFile) {
    auto config = net::Configuration::default_config();
    populateSessionConfig(config, request);
    session = makeSession(std::move(config));
    if (session) task = session->upload_task(request, body);
  }
  return startTask(session, task, request, std::move(handler));
}

std::optional<std::string> GULNetworkURLSession::sessionIDFromAsyncGETRequest(
    const net::Request& request, GULNetworkURLSessionCompletionHandler handler) {
  // GET uses a background session whenever they are enabled, with the URL cache turned off below.
  auto config = backgroundNetworkEnabled_ ? backgroundSessionConfigWithSessionID(sessionID_)
                                          : net::Configuration::default_config();
  populateSessionConfig(config, request);
  config.has_url_cache = false;
  auto session = makeSession(std::move(config));
  std::shared_ptr<net::Task> task;
  if (session) task = session->download_task(request);
  return startTask(session, task, request, std::move(handler));
}

// Records the configuration under the lock, then makes the session with this fetcher as its
// delegate and the main operation queue for delegate calls.
std::shared_ptr<net::Session> GULNetworkURLSession::makeSession(net::Configuration configuration) {
  {
    platform::MutexLock lk(mutex_);
    sessionConfig_ = configuration;
  }
  // Copied out of the slot, so the factory runs without holding it.
  const SessionFactory factory = factorySlot().get();
  // The main operation queue lives for the process: shared without ownership.
  std::shared_ptr<OperationQueue> mainQueue(&OperationQueue::main(), [](OperationQueue*) {});
  auto self = shared_from_this();
  if (factory) return factory(std::move(configuration), self, mainQueue);
  return net::Session::make(std::move(configuration), self, mainQueue);
}

std::optional<std::string> GULNetworkURLSession::startTask(const std::shared_ptr<net::Session>& session,
                                                           const std::shared_ptr<net::Task>& task,
                                                           const net::Request& request,
                                                           GULNetworkURLSessionCompletionHandler handler) {
  // Example: a session is made but download_task returns null; the session is invalidated, any
  // upload file removed, error 2 reaches the handler asynchronously on the main queue and nullopt
  // is returned.
  if (!session || !task) {
    if (session) session->finish_tasks_and_invalidate();
    // No completion will remove a body already written for the upload.
    removeTempItemAtURL(uploadingFileURL_);
    callCompletionHandler(handler, nullptr, std::nullopt,
                          networkError(GULErrorCodeNetworkSessionTaskCreation, "Cannot create network session"));
    return std::nullopt;
  }
  {
    // Stored before registration and resume, so the delegate callbacks find the handler and
    // request.
    platform::MutexLock lk(mutex_);
    URLSession_ = session;
    request_ = request;
    completionHandler_ = std::move(handler);
  }
  // Registering under an ID held by another live fetcher invalidates that fetcher's session.
  setSessionInFetcherMap(shared_from_this(), sessionID_);
  task->resume();
  return sessionID_;
}

// ---- session delegate -----------------------------------------------------------

bool GULNetworkURLSession::implements(net::Callback callback) const {
  switch (callback) {
    case net::Callback::download_finished:
    case net::Callback::task_complete:
    case net::Callback::task_challenge:
    case net::Callback::task_redirect:
    case net::Callback::background_events_finished: return true;
    default: return false;  // trust is decided per task, never per session
  }
}

// Reads the downloaded file at once; on an empty path or a read error the data stays nullopt, and
// did_complete hands that on.
void GULNetworkURLSession::did_finish_downloading(net::Session&, net::DownloadTask&, const foundation::Url& location) {
  std::optional<foundation::Bytes> data;
  const auto path = location.file_path();
  if (path.empty()) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession001,
        "Unable to read downloaded data from empty temp path");
  } else {
    auto read = os::FileManager::shared().read(path);
    if (read) {
      data = std::move(*read);
    } else {
      log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession002, "Cannot read the content of downloaded data",
          errorValue(read.error()));
    }
  }
  // Stored for did_complete, which runs later for the same task.
  platform::MutexLock lk(mutex_);
  downloadedData_ = std::move(data);
}

void GULNetworkURLSession::did_complete(net::Session& session, net::Task& task,
                                        std::optional<foundation::Error> error) {
  GULNetworkURLSessionCompletionHandler handler;
  std::optional<foundation::Bytes> data;
  {
    platform::MutexLock lk(mutex_);
    // Taking the handler out under the lock means a second completion finds none and calls
    // nothing.
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    data = downloadedData_;
  }
  auto response = task.response();
  // A response means the server took an upload's body. A download cut after
  // its headers still failed: its error is passed on.
  if (response && task.kind() != net::Task::Kind::download) {
    error.reset();
  } else if (!response && !error) {
    error = networkError(GULErrorCodeNetworkInvalidResponse, "Network Error: Empty network response");
  }
  callCompletionHandler(handler, std::move(response), std::move(data), std::move(error));

  // Runs after the handler was queued; GET fetchers have no upload path, so this removes nothing
  // for them.
  removeTempItemAtURL(uploadingFileURL_);
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kGULNetworkTempFolderExpireTime);

  session.finish_tasks_and_invalidate();
  // A default session has no identifier: its weak entry lapses with the fetcher.
  if (const auto& identifier = session.configuration().identifier) setSessionInFetcherMap(nullptr, *identifier);
}

void GULNetworkURLSession::task_did_receive_challenge(net::Session&, net::Task&, const net::Challenge& challenge,
                                                      net::ChallengeHandler handler) {
  std::optional<net::Request> request;
  {
    platform::MutexLock lk(mutex_);
    request = request_;
  }
  // Only server-trust challenges are evaluated; other methods get default handling.
  if (challenge.space.authentication_method != net::auth_method_server_trust) {
    handler(net::AuthDisposition::perform_default, std::nullopt);
    return;
  }
  auto trust = challenge.server_trust;
  if (!trust) {
    log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession004, "Received empty server trust for host. Host",
        urlValue(request));
    handler(net::AuthDisposition::perform_default, std::nullopt);
    return;
  }
  log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession006, "Received SSL challenge for host. Host",
      urlValue(request));
  auto self = shared_from_this();
  // Evaluation runs on the global queue, one at a time across fetchers, and the challenge handler
  // is called from there.
  Queue::global().async([self, trust, request, handler = std::move(handler)] {
    platform::MutexLock lk(trustEvaluationLock());
    security::TrustResult result = security::TrustResult::invalid;
    const security::Status status = trust->evaluate(&result);
    bool accepted = false;
    // A failed evaluation keeps accepted false, so it logs 901008 and then also 901007 before
    // cancelling.
    if (status != security::status::ok) {
      self->log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession008, "Cannot evaluate server trust. Error, host",
                std::vector<foundation::Value>{foundation::Value(static_cast<long long>(status)), urlValue(request)});
    } else {
      // Only proceed or unspecified results accept the server's trust as the credential; every
      // other result cancels.
      accepted = result == security::TrustResult::proceed || result == security::TrustResult::unspecified;
    }
    if (accepted) {
      handler(net::AuthDisposition::use_credential, net::Credential::for_trust(trust));
    } else {
      self->log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession007,
                "Cancelling authentication challenge for host. Host", urlValue(request));
      handler(net::AuthDisposition::cancel, std::nullopt);
    }
  });
}

void GULNetworkURLSession::will_perform_redirection(net::Session&, net::Task&, const net::Response& response,
                                                    net::Request newRequest,
                                                    std::function<void(std::optional<net::Request>)> handler) {
  // A missing status counts as 0, so the redirect is followed.
  const int status = response.status.value_or(0);
  // For 300, 301, 302 and 307 the handler gets nullopt instead of the new request; others, such as
  // 303 or 308, pass the new request on.
  if (status == 302 || status == 301 || status == 307 || status == 300) {
    handler(std::nullopt);
  } else {
    handler(std::move(newRequest));
  }
}

void GULNetworkURLSession::did_finish_events_for_background_session(net::Session& session) {
  // A missing identifier becomes an empty string, which matches no stored handler since
  // addSystemCompletionHandler refuses empty IDs.
  const std::string identifier = session.configuration().identifier.value_or("");
  log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession003, "Background session finished",
      foundation::Value(identifier));
  callSystemCompletionHandler(identifier);
}

// ---- system completion handlers ------------------------------------------------

void GULNetworkURLSession::addSystemCompletionHandler(GULNetworkSystemCompletionHandler handler,
                                                      const std::string& identifier) {
  // Null handlers and empty IDs are refused with a log; a second handler for the same ID replaces
  // the first after a warning.
  if (!handler) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession009,
        "Cannot store nil system completion handler in network");
    return;
  }
  if (identifier.empty()) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession010,
        "Cannot store system completion handler with empty network session identifier");
    return;
  }
  auto& handlers = sessionIDToSystemCompletionHandlerDictionary();
  if (handlers.objectForKey(identifier)) {
    log(kGULNetworkLogLevelWarning, kGULNetworkMessageCodeURLSession011,
        "Got multiple system handlers for a single session ID", foundation::Value(identifier));
  }
  handlers.setObject(std::move(handler), identifier);
}

void GULNetworkURLSession::callSystemCompletionHandler(const std::string& identifier) {
  auto& handlers = sessionIDToSystemCompletionHandlerDictionary();
  auto handler = handlers.objectForKey(identifier);
  // Removed before dispatch, so each stored handler runs at most once, asynchronously on the main
  // queue.
  if (!handler || !*handler) return;
  handlers.removeObjectForKey(identifier);
  Queue::main().async([handler = std::move(*handler)] { handler(); });
}

// ---- configuration and temporary files ----------------------------------------

void GULNetworkURLSession::setSessionID(std::string sessionID) { sessionID_ = std::move(sessionID); }

// The background configuration is named by the session ID, which is the ID later given to
// handleEventsForBackgroundURLSessionID.
net::Configuration GULNetworkURLSession::backgroundSessionConfigWithSessionID(const std::string& sessionID) const {
  return net::Configuration::background(sessionID);
}

// The request's timeout is used for both the request and resource limits.
void GULNetworkURLSession::populateSessionConfig(net::Configuration& sessionConfig, const net::Request& request) {
  sessionConfig.http_additional_headers = request.headers;
  sessionConfig.timeout_for_request = request.timeout;
  sessionConfig.timeout_for_resource = request.timeout;
  sessionConfig.request_cache_policy = request.cache_policy;
}

// One upload file per fetcher, named by its session ID inside the temporary folder.
std::filesystem::path GULNetworkURLSession::temporaryFilePathWithSessionID(const std::string& sessionID) const {
  if (networkDirectoryURL_.empty()) return {};
  return networkDirectoryURL_ / ("GULUpload_temp_" + sessionID);
}

bool GULNetworkURLSession::ensureTemporaryDirectoryExists() {
  if (networkDirectoryURL_.empty()) return false;
  auto& files = os::FileManager::shared();
  // A readable folder needs no work; a missing one (260) is created silently, while other errors
  // are logged and creation is still tried.
  auto reachable = files.attributes(networkDirectoryURL_);
  if (reachable) return true;
  if (reachable.error().code != kFileNotFoundForReading) {
    log(kGULNetworkLogLevelWarning, kGULNetworkMessageCodeURLSession014,
        "Error while trying to access Network temp folder. Error", errorValue(reachable.error()));
  }
  auto created = files.create_directory(networkDirectoryURL_, true);
  if (!created) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession015, "Cannot create temporary directory. Error",
        errorValue(created.error()));
    return false;
  }
  // Only a newly created folder is marked here; upload files are marked separately after writing.
  excludeFromBackupForURL(networkDirectoryURL_);
  return true;
}

void GULNetworkURLSession::excludeFromBackupForURL(const std::filesystem::path& url) {
  if (url.empty()) return;
  auto excluded = os::FileManager::shared().set_excluded_from_backup(url, true);
  if (!excluded) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession016,
        "Cannot exclude temporary folder from iTunes backup");
  }
}

void GULNetworkURLSession::removeTempItemAtURL(const std::filesystem::path& url) {
  if (url.empty()) return;
  auto removed = os::FileManager::shared().remove_item(url);
  // A file that is already gone (code 4) is not logged.
  if (!removed && removed.error().code != kNoSuchFile) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession013,
        "Failed to remove temporary uploading data file. Error",
        foundation::Value(removed.error().localized_description()));
  }
}

// Example: with staleTime 3600, a file created 4000 s ago is removed and one created 10 s ago
// kept; as the gap is absolute, one dated 4000 s ahead is removed too.
void GULNetworkURLSession::maybeRemoveTempFilesAtURL(const std::filesystem::path& folderURL, double staleTime) {
  if (folderURL.empty()) return;
  auto& files = os::FileManager::shared();
  auto entries = files.contents_of_directory(folderURL);
  if (!entries) {
    // A missing folder (260) is normal before the first background upload and is not logged.
    if (entries.error().code != kFileNotFoundForReading) {
      log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession012,
          "Cannot get files from the temporary network folder. Error", errorValue(entries.error()));
    }
    return;
  }
  const double now = foundation::Date::now().since_1970;
  for (const auto& entry : *entries) {
    auto attributes = files.attributes(entry);
    // Entries whose attributes cannot be read are kept.
    if (!attributes) continue;
    if (std::fabs(now - attributes->creation.since_1970) > staleTime) removeTempItemAtURL(entry);
  }
}

void GULNetworkURLSession::callCompletionHandler(const GULNetworkURLSessionCompletionHandler& handler,
                                                 std::shared_ptr<const net::Response> response,
                                                 std::optional<foundation::Bytes> data,
                                                 std::optional<foundation::Error> error) {
  // The error is logged even when there is no handler to receive it.
  if (error) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession017, "Encounter network error. Code, error",
        std::vector<foundation::Value>{foundation::Value(static_cast<long long>(error->code)), errorValue(*error)});
  }
  if (!handler) return;
  // The session ID is copied at call time, and the handler runs asynchronously on the main queue.
  Queue::main().async([handler, response = std::move(response), data = std::move(data), error = std::move(error),
                       sessionID = sessionID_] { handler(response, data, sessionID, error); });
}

// ---- class-wide state ------------------------------------------------------------

void GULNetworkURLSession::handleEventsForBackgroundURLSessionID(
    const std::string& sessionID, GULNetworkSystemCompletionHandler systemCompletionHandler) {
  // IDs without this client's prefix belong to other code and are ignored silently.
  if (!sessionID.starts_with(kGULNetworkBackgroundSessionConfigIDPrefix)) return;
  auto fetcher = fetcherWithSessionIdentifier(sessionID);
  if (fetcher) {
    fetcher->addSystemCompletionHandler(std::move(systemCompletionHandler), sessionID);
  } else {
    GULLogErrorMessage("[GULNetwork]", false, GULMessageCode("I-NET", kGULNetworkMessageCodeNetwork003),
                       "Failed to retrieve background session with ID " + sessionID + " after app is relaunched.");
  }
}

std::shared_ptr<GULNetworkURLSession> GULNetworkURLSession::fetcherWithSessionIdentifier(
    const std::string& sessionIdentifier) {
  auto fetcher = sessionFromFetcherMapForSessionID(sessionIdentifier);
  // An unknown background ID gets a new fetcher without a logger delegate, registered so later
  // lookups for that ID share it.
  if (!fetcher && sessionIdentifier.starts_with(kGULNetworkBackgroundSessionConfigIDPrefix)) {
    fetcher = initWithNetworkLoggerDelegate({});
    fetcher->setSessionID(sessionIdentifier);
    setSessionInFetcherMap(fetcher, sessionIdentifier);
  }
  return fetcher;
}

void GULNetworkURLSession::setSessionInFetcherMap(const std::shared_ptr<GULNetworkURLSession>& session,
                                                  const std::string& sessionID) {
  // Example: registering fetcher B under an ID held by live fetcher A invalidates A's session and
  // logs the discard; passing null erases the entry; an expired entry is simply overwritten.
  fetcherMap().update([&](FetcherMap& fetchers) {
    auto it = fetchers.find(sessionID);
    auto existing = it == fetchers.end() ? nullptr : it->second.lock();
    if (existing && existing != session) {
      if (auto existingSession = existing->URLSession()) existingSession->finish_tasks_and_invalidate();
      if (session) {
        existing->log(kGULNetworkLogLevelInfo, kGULNetworkMessageCodeURLSession019, "Discarding session: " + sessionID);
      }
    }
    if (session) {
      fetchers[sessionID] = session;
    } else if (it != fetchers.end()) {
      fetchers.erase(it);
    }
  });
}

std::shared_ptr<GULNetworkURLSession> GULNetworkURLSession::sessionFromFetcherMapForSessionID(
    const std::string& sessionID) {
  // An expired weak entry yields null, the same as a missing one.
  return fetcherMap().update([&](const FetcherMap& fetchers) -> std::shared_ptr<GULNetworkURLSession> {
    auto it = fetchers.find(sessionID);
    return it == fetchers.end() ? nullptr : it->second.lock();
  });
}

GULMutableDictionary<GULNetworkSystemCompletionHandler>&
GULNetworkURLSession::sessionIDToSystemCompletionHandlerDictionary() {
  // Allocated once and never freed, so it outlives static destruction; shared by all fetchers and
  // keyed by session ID.
  static auto* handlers = new GULMutableDictionary<GULNetworkSystemCompletionHandler>();
  return *handlers;
}

// ---- logging ------------------------------------------------------------------------

void GULNetworkURLSession::log(GULNetworkLogLevel level, GULNetworkMessageCode code, const std::string& message) const {
  // Each overload forwards only while the logger delegate is alive; fetchers made by
  // fetcherWithSessionIdentifier have none and log nothing.
  if (auto delegate = loggerDelegate_.lock()) delegate->GULNetwork_logWithLevel(level, code, message);
}

void GULNetworkURLSession::log(GULNetworkLogLevel level, GULNetworkMessageCode code, const std::string& message,
                               const foundation::Value& context) const {
  if (auto delegate = loggerDelegate_.lock()) delegate->GULNetwork_logWithLevel(level, code, message, context);
}

void GULNetworkURLSession::log(GULNetworkLogLevel level, GULNetworkMessageCode code, const std::string& message,
                               const std::vector<foundation::Value>& contexts) const {
  if (auto delegate = loggerDelegate_.lock()) delegate->GULNetwork_logWithLevel(level, code, message, contexts);
}

}  // namespace core
