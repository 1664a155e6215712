// The REST client: the two sessions, the consent and app-id refusals, replies
// parsed into a dictionary or an error, and the re-send after a missing or
// 5xx answer.
#include "push/client/client.h"

#include <cstdio>
#include <utility>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/json.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"

namespace push {

namespace dispatch = platform::dispatch;

namespace {

foundation::Value errorValue(const foundation::Error& error) {
  // Wraps the error as an object value so it can sit inside another error's user info.
  return foundation::Value::object(std::make_shared<foundation::Error>(error));
}

// Returns nullopt when there was no body, and an empty dictionary for JSON that is not an object.
std::optional<foundation::Dict> replyDict(const std::optional<foundation::Value>& parsed) {
  if (!parsed) return std::nullopt;
  if (const auto* d = parsed->dict()) return *d;
  return foundation::Dict{};
}

// Verbose output happens when either the console level or the visual level reaches it.
bool logsAt(std::uint32_t level) { return level <= consoleLogLevel() || level <= visualLogLevel(); }

}  // namespace

// ---- ReattemptRequest, OSPendingCallbacks ----

std::shared_ptr<ReattemptRequest> ReattemptRequest::withRequest(std::shared_ptr<RerAvirorRequest> request,
                                                                OSResultSuccessBlock successBlock,
                                                                OSFailureBlock failureBlock) {
  auto r = std::make_shared<ReattemptRequest>();
  r->request = std::move(request);
  r->successBlock = std::move(successBlock);
  r->failureBlock = std::move(failureBlock);
  return r;
}

OSResultSuccessBlock OSPendingCallbacks::successBlock() const {
  // Returns a copy taken under the lock, so the caller runs the callback without holding the
  // mutex.
  platform::MutexLock lock(mutex_);
  return success_;
}
void OSPendingCallbacks::setSuccessBlock(OSResultSuccessBlock block) {
  platform::MutexLock lock(mutex_);
  success_ = std::move(block);
}
OSFailureBlock OSPendingCallbacks::failureBlock() const {
  platform::MutexLock lock(mutex_);
  return failure_;
}
void OSPendingCallbacks::setFailureBlock(OSFailureBlock block) {
  platform::MutexLock lock(mutex_);
  failure_ = std::move(block);
}

// ---- RerAvirorClient ----

RerAvirorClient& RerAvirorClient::sharedClient() {
  // Allocated once and never deleted, so it is still there for callbacks running at exit.
  static RerAvirorClient* client = new RerAvirorClient();
  return *client;
}

void RerAvirorClient::resetSharedForTesting() {
  RerAvirorClient& client = sharedClient();
  // The locals are declared before the lock, so they are destroyed after it. The old sessions are
  // therefore released with the mutex already unlocked.
  std::shared_ptr<net::Session> shared, noCache;
  platform::MutexLock lock(client.sessionsMutex_);
  shared.swap(client.sharedSession_);
  noCache.swap(client.noCacheSession_);
}

RerAvirorClient::RerAvirorClient() = default;

std::shared_ptr<net::Session> RerAvirorClient::sharedSession() const {
  platform::MutexLock lock(sessionsMutex_);
  // Created under the mutex, so concurrent first calls share one session.
  if (!sharedSession_) sharedSession_ = net::Session::make(configurationWithCachingPolicy(net::CachePolicy::use_protocol));
  return sharedSession_;
}

std::shared_ptr<net::Session> RerAvirorClient::noCacheSession() const {
  platform::MutexLock lock(sessionsMutex_);
  if (!noCacheSession_) {
    noCacheSession_ = net::Session::make(configurationWithCachingPolicy(net::CachePolicy::reload_ignoring_local));
  }
  return noCacheSession_;
}

net::Configuration RerAvirorClient::configurationWithCachingPolicy(net::CachePolicy policy) {
  auto configuration = net::Configuration::default_config();
  // Both the per-request and the per-resource timeouts are 120 s.
  configuration.timeout_for_request = kTimeoutSeconds;
  configuration.timeout_for_resource = kTimeoutSeconds;
  configuration.request_cache_policy = policy;
  return configuration;
}

std::shared_ptr<net::Session> RerAvirorClient::sessionForRequest(const RerAvirorRequest& request) const {
  // Requests that turn off local caching use the no-cache session.
  return request.disableLocalCaching() ? noCacheSession() : sharedSession();
}

foundation::Error RerAvirorClient::privacyConsentErrorWithRequestType(std::string_view type) {
  return foundation::Error(std::string(kErrorDomainSpaced), 0,
                           {{"error", "Attempted to perform an HTTP request (" + std::string(type) +
                                          ") before the user provided privacy consent."}});
}

foundation::Error RerAvirorClient::genericTimedOutError() {
  return foundation::Error(std::string(kErrorDomainSpaced), 0, {{"error", "The request timed out"}});
}

bool RerAvirorClient::validRequest(const RerAvirorRequest& request) const {
  // A valid request is logged here as a side effect, so each send logs its parameters once.
  if (request.missingAppId()) return false;
  prettyPrintDebugStatementWithRequest(request);
  return true;
}

void RerAvirorClient::handleMissingAppIdError(const OSFailureBlock& failureBlock,
                                              const RerAvirorRequest& request) const {
  const std::string message = "HTTP Request (" + std::string(request.className()) + ") must contain app_id parameter";
  writeLogLine(kLogError, message);
  // The failure uses code -1 in the domain without the space, unlike the consent and timeout
  // errors.
  if (failureBlock) failureBlock(foundation::Error(std::string(kErrorDomain), -1, {{"error", message}}));
}

void RerAvirorClient::prettyPrintDebugStatementWithRequest(const RerAvirorRequest& request) const {
  if (!logsAt(kLogVerbose)) return;
  // Nothing is logged when there are no parameters or they cannot be serialised to JSON.
  if (!request.parameters()) return;
  const foundation::Value parameters(*request.parameters());
  if (!foundation::json::is_valid_object(parameters)) return;
  auto bytes = foundation::json::serialize(parameters, {.pretty = true});
  if (!bytes) return;
  const auto url = request.urlRequest().url;
  writeLogLine(kLogVerbose, "HTTP Request (" + std::string(request.className()) + ") with URL: " +
                                (url ? url->absolute_string() : std::string("(null)")) +
                                ", with parameters: " + foundation::to_string(*bytes));
}

void RerAvirorClient::executeRequest(std::shared_ptr<RerAvirorRequest> request, OSResultSuccessBlock successBlock,
                                     OSFailureBlock failureBlock) {
  if (!request) return;
  // Only non-GET requests wait for consent, and this check comes before the app-id check. The
  // sending session depends on the request's caching flag.
  if (request->method() != GET && RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
    if (failureBlock) failureBlock(privacyConsentErrorWithRequestType(request->className()));
    return;
  }
  if (!validRequest(*request)) {
    handleMissingAppIdError(failureBlock, *request);
    return;
  }
  const auto session = sessionForRequest(*request);
  auto task = session->data_task(
      request->urlRequest(),
      [this, request, successBlock = std::move(successBlock), failureBlock = std::move(failureBlock)](
          std::optional<foundation::Bytes> data, std::shared_ptr<const net::Response> response,
          std::optional<foundation::Error> error) {
        // Passed as asynchronous, so any re-send waits for the delay.
        handleJSONNSURLResponse(response, data, error, true, request, successBlock, failureBlock);
      });
  task->resume();
}

void RerAvirorClient::handleJSONNSURLResponse(const std::shared_ptr<const net::Response>& response,
                                              const std::optional<foundation::Bytes>& data,
                                              const std::optional<foundation::Error>& error, bool isAsync,
                                              const std::shared_ptr<RerAvirorRequest>& request,
                                              const OSResultSuccessBlock& successBlock,
                                              const OSFailureBlock& failureBlock) {
  // A missing response or status gives 0, which willReattemptRequest treats as re-sendable.
  const int status = response && response->status ? *response->status : 0;
  std::optional<foundation::Value> parsed;
  // An empty body is not parsed, and parsed stays nullopt.
  if (data && !data->empty()) {
    auto result = foundation::json::parse(*data);
    if (logsAt(kLogVerbose)) {
      writeLogLine(kLogVerbose, "network response (" + std::string(request->className()) +
                                    "): " + (result ? foundation::describe(*result) : std::string("(null)")));
    }
    // A body that does not parse fails at once with the status code, before the re-send check. A
    // 503 with a non-JSON body is therefore not re-sent.
    if (!result) {
      if (failureBlock)
        failureBlock(foundation::Error(std::string(kErrorDomainSpaced), status, {{"returned", errorValue(result.error())}}));
      return;
    }
    parsed = std::move(result.value());
  }
  // The re-send check runs before success or failure. A re-sent request answers only through its
  // later attempt.
  if (willReattemptRequest(status, request, successBlock, failureBlock, isAsync)) return;
  // A 200 with no transport error succeeds with the dictionary, or with nullopt when there was no
  // body.
  if (!error && status == 200) {
    if (successBlock) successBlock(replyDict(parsed));
    return;
  }
  if (!failureBlock) return;
  // A parsed body is reported when there is no transport error; otherwise the transport error is
  // wrapped; with neither, only the status is given.
  if (parsed && !error) {
    failureBlock(foundation::Error(std::string(kErrorDomain), status, {{"returned", *parsed}}));
  } else if (error) {
    failureBlock(foundation::Error(std::string(kErrorDomain), status, {{"error", errorValue(*error)}}));
  } else {
    failureBlock(foundation::Error(std::string(kErrorDomain), status));
  }
}

bool RerAvirorClient::willReattemptRequest(int statusCode, const std::shared_ptr<RerAvirorRequest>& request,
                                           const OSResultSuccessBlock& successBlock,
                                           const OSFailureBlock& failureBlock, bool asyncRequest) {
  // Statuses 1 to 499 are never re-sent; 0 and 500 or more are. The count goes 0, 1, 2 and stops
  // at 2, so there are at most three sends in all.
  if ((statusCode >= 1 && statusCode <= 499) || request->reattemptCount() >= kMaxReattempts) return false;
  auto reattempt = ReattemptRequest::withRequest(request, successBlock, failureBlock);
  if (asyncRequest) {
    // Scheduled on the main thread after 30 s. The log then reads "in 30.000 seconds".
    performOnMainThreadAfterDelay(reattempt.get(), "reattemptRequest:", kReattemptDelaySeconds,
                                  [this, reattempt] { reattemptRequest(reattempt); });
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.3f", kReattemptDelaySeconds);
    writeLogLine(kLogDebug, "Re-scheduling request (" + std::string(request->className()) +
                                ") to be re-attempted in " + delay +
                                " seconds due to failed HTTP request with status code " + std::to_string(statusCode));
  } else {
    // The re-send goes through executeRequest, which is asynchronous. A synchronous caller
    // therefore gets its callbacks later, from the session.
    reattemptRequest(reattempt);
  }
  return true;
}

void RerAvirorClient::reattemptRequest(const std::shared_ptr<ReattemptRequest>& reattempt) {
  if (!reattempt || !reattempt->request) return;
  // The count lives on the request object, which every attempt shares.
  reattempt->request->setReattemptCount(reattempt->request->reattemptCount() + 1);
  executeRequest(reattempt->request, reattempt->successBlock, reattempt->failureBlock);
}

void RerAvirorClient::executeSimultaneousRequests(std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests,
                                                  OSMultipleSuccessBlock successBlock,
                                                  OSMultipleFailureBlock failureBlock) {
  // An empty map returns without calling either block.
  if (requests.empty()) return;
  // Runs on a global queue because group.wait blocks.
  dispatch::Queue::global().async([this, requests = std::move(requests), successBlock = std::move(successBlock),
                                   failureBlock = std::move(failureBlock)] {
    // Written by the completion threads, read once the wait ended; after that
    // late completions change nothing.
    struct Batch {
      platform::Mutex mutex;
      std::map<std::string, foundation::Dict> results GUARDED_BY(mutex);
      std::map<std::string, foundation::Error> errors GUARDED_BY(mutex);
      bool answered GUARDED_BY(mutex) = false;
    };
    // Shared with the callbacks, so late completions after the wait still touch valid memory.
    auto batch = std::make_shared<Batch>();
    dispatch::Group group;
    for (const auto& [key, request] : requests) {
      // One enter for each request; each request's callback leaves once.
      group.enter();
      executeRequest(
          request,
          [batch, group, name = key](const std::optional<foundation::Dict>& result) {
            {
              platform::MutexLock lock(batch->mutex);
              // A success with no body records nothing, so that key is missing from the results.
              if (!batch->answered && result) batch->results[name] = *result;
            }
            group.leave();
          },
          [batch, group, name = key](const foundation::Error& error) {
            {
              platform::MutexLock lock(batch->mutex);
              if (!batch->answered) batch->errors[name] = error;
            }
            group.leave();
          });
    }
    // Waits up to 450 s; false means the wait timed out.
    const bool finished = group.wait(dispatch::Duration(kBatchWaitSeconds));
    std::map<std::string, foundation::Dict> results;
    std::map<std::string, foundation::Error> errors;
    {
      platform::MutexLock lock(batch->mutex);
      batch->answered = true;
      // On timeout, only when no error has arrived yet, every key gets the timed-out error,
      // including ones that succeeded. If any error already exists, only the recorded errors are
      // reported.
      if (!finished && batch->errors.empty())
        for (const auto& entry : requests) batch->errors[entry.first] = genericTimedOutError();
      results = std::move(batch->results);
      errors = std::move(batch->errors);
    }
    dispatch::Queue::main().async([results = std::move(results), errors = std::move(errors), successBlock,
                                   failureBlock] {
      // Any error reports the error map alone, and the successes are dropped.
      if (!errors.empty()) {
        if (failureBlock) failureBlock(errors);
      } else if (successBlock) {
        successBlock(results);
      }
    });
  });
}

// Unlike executeRequest, this path has no consent check and always uses the shared session.
void RerAvirorClient::executeSynchronousRequest(std::shared_ptr<RerAvirorRequest> request,
                                                OSResultSuccessBlock successBlock, OSFailureBlock failureBlock) {
  if (!request) return;
  if (!validRequest(*request)) {
    handleMissingAppIdError(failureBlock, *request);
    return;
  }
  struct Outcome {
    platform::Mutex mutex;
    std::shared_ptr<const net::Response> response GUARDED_BY(mutex);
    std::optional<foundation::Error> error GUARDED_BY(mutex);
    // Set once the wait is over, so a completion arriving later drops its result instead of
    // storing it.
    bool waitEnded GUARDED_BY(mutex) = false;
  };
  auto outcome = std::make_shared<Outcome>();
  dispatch::Semaphore semaphore(0);
  auto task = sharedSession()->data_task(
      request->urlRequest(), [outcome, semaphore](std::optional<foundation::Bytes>,
                                                  std::shared_ptr<const net::Response> response,
                                                  std::optional<foundation::Error> error) {
        {
          platform::MutexLock lock(outcome->mutex);
          if (outcome->waitEnded) return;
          outcome->response = std::move(response);
          outcome->error = std::move(error);
        }
        semaphore.signal();
      });
  task->resume();
  // The timeout result is ignored. After a timeout the response is null and the error empty, which
  // gives status 0 and the re-send path.
  semaphore.wait(dispatch::Duration(kTimeoutSeconds));
  std::shared_ptr<const net::Response> response;
  std::optional<foundation::Error> error;
  {
    platform::MutexLock lock(outcome->mutex);
    outcome->waitEnded = true;
    response = outcome->response;
    error = outcome->error;
  }
  // The body is never passed on, so a 200 succeeds with nullopt.
  handleJSONNSURLResponse(response, std::nullopt, error, false, request, successBlock, failureBlock);
}

}  // namespace push
