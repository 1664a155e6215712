// Token register and delete operations.
#include "identity/token_operation.h"

#include <atomic>
#include <mutex>

#include "identity/checkin_preferences.h"
#include "identity/deployment.h"
#include "identity/key_pair.h"
#include "identity/logger.h"
#include "identity/token_errors.h"
#include "identity/token_reply.h"
#include "platform/base/guarded_slot.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification.h"
#include "platform/net/session.h"

namespace identity {

namespace fnd = platform::foundation;
namespace net = platform::net;
namespace dispatch = platform::dispatch;

namespace {

// Touched on the main queue and the session's queue.
std::atomic<int> gPhoneRegistrationRetryCount{0};
// Limit for the shared retry counter below. The counter is global to every fetch operation, not
// kept per operation.
constexpr int kMaxPhoneRegistrationErrorRetry = 10;

// Used only for the log line. With no response it reads "(null)", and a missing status reads 0.
std::string response_description(const std::shared_ptr<const net::Response>& response) {
  if (!response) return "(null)";
  return "<NSHTTPURLResponse> { URL: " + response->url.absolute_string() + " } { Status Code: " +
         std::to_string(response->status.value_or(0)) + " }";
}

// The record's device ID; none when it has no text.
std::optional<std::string> device_id(const FIRInstanceIDCheckinPreferences& checkin) {
  // An empty device ID becomes absent, so standardQueryItemsWithDeviceID leaves out the "device"
  // item instead of sending an empty one.
  std::string id = checkin.deviceID();
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

// ---- base ---------------------------------------------------------------------

FIRInstanceIDTokenOperation::FIRInstanceIDTokenOperation(
    FIRInstanceIDTokenAction action, std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
    fnd::Dict options, std::shared_ptr<const FIRInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<FIRInstanceIDKeyPair> keyPair)
    : action_(action),
      authorizedEntity_(std::move(authorizedEntity)),
      scope_(std::move(scope)),
      options_(std::move(options)),
      checkinPreferences_(std::move(checkinPreferences)),
      keyPair_(std::move(keyPair)) {}

FIRInstanceIDTokenOperation::~FIRInstanceIDTokenOperation() = default;

FIRInstanceIDTokenOperationResult FIRInstanceIDTokenOperation::result() const {
  platform::MutexLock lock(mutex_);
  return result_;
}

// Empty handlers are dropped. finishWithResult copies the list once, so a handler added after the
// operation finishes is stored but never called.
void FIRInstanceIDTokenOperation::addCompletionHandler(Completion handler) {
  if (!handler) return;
  platform::MutexLock lock(mutex_);
  completionHandlers_.push_back(std::move(handler));
}

void FIRInstanceIDTokenOperation::setTestBlock(TestBlock block) {
  platform::MutexLock lock(mutex_);
  testBlock_ = std::move(block);
}

void FIRInstanceIDTokenOperation::setStartCondition(StartCondition condition) {
  platform::MutexLock lock(mutex_);
  startCondition_ = std::move(condition);
}

// The condition is copied under the lock and called outside it, so it may call back into the
// manager. A cancelled operation, or one whose condition says no, finishes as cancelled without
// checking checkin info.
void FIRInstanceIDTokenOperation::start() {
  StartCondition condition;
  {
    platform::MutexLock lock(mutex_);
    condition = startCondition_;
  }
  if (is_cancelled() || (condition && !condition())) {
    finishWithResult(FIRInstanceIDTokenOperationCancelled, std::nullopt, std::nullopt);
    return;
  }
  // Without usable checkin info, no request is built. The operation finishes with the
  // registrar-failed-to-check-in error.
  if (checkinPreferences_ && checkinPreferences_->hasCheckinInfo()) {
    set_executing(true);
    performTokenOperation();
  } else {
    finishWithResult(FIRInstanceIDTokenOperationError, std::nullopt,
                     errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeRegistrarFailedToCheckIn));
  }
}

// Operation::cancel() sets the cancelled flag first. A reply arriving afterwards then takes the
// cancelled path in send()'s completion.
void FIRInstanceIDTokenOperation::cancel() {
  Operation::cancel();
  std::shared_ptr<net::Task> task;
  {
    platform::MutexLock lock(mutex_);
    task = dataTask_;
  }
  // Finished before the task is cancelled: the task's cancellation error
  // reaches the session's queue and must not finish the operation first.
  finishWithResult(FIRInstanceIDTokenOperationCancelled, std::nullopt, std::nullopt);
  if (task) task->cancel();
}

// Only the first call finishes the operation; later calls return at the finishing_ check. If
// cancel() and a server reply race, only one result reaches the handlers. Handlers run outside the
// lock, in the order added, before the operation is marked finished.
void FIRInstanceIDTokenOperation::finishWithResult(FIRInstanceIDTokenOperationResult result,
                                                   std::optional<std::string> token,
                                                   std::optional<fnd::Error> error) {
  std::vector<Completion> handlers;
  {
    platform::MutexLock lock(mutex_);
    if (finishing_ || is_finished()) return;
    finishing_ = true;
    dataTask_.reset();
    result_ = result;
    handlers = completionHandlers_;
  }
  for (auto& handler : handlers) handler(result, token, error);
  set_executing(false);
  set_finished(true);
}

namespace {

// The token requests' shared session, made on first use.
platform::GuardedSlot<std::shared_ptr<net::Session>>& token_session_slot() {
  // One session for all token operations, held in a guarded slot so concurrent first uses build it
  // once.
  static platform::GuardedSlot<std::shared_ptr<net::Session>> slot;
  return slot;
}

}  // namespace

std::shared_ptr<net::Session> FIRInstanceIDTokenOperation::sharedURLSession() {
  // The update runs under the slot's guard. The first caller builds the session with a 60-second
  // resource timeout, and every later caller gets that same session.
  return token_session_slot().update([](std::shared_ptr<net::Session>& session) {
    if (!session) {
      auto configuration = net::Configuration::default_config();
      configuration.timeout_for_resource = 60;
      session = net::Session::make(std::move(configuration));
      session->session_description = "com.dozada.iid.tokens.session";
    }
    return session;
  });
}

// The next sharedURLSession() call then builds a new session.
void FIRInstanceIDTokenOperation::resetSharedURLSessionForTesting() { token_session_slot().set(nullptr); }

// Every register and unregister request is a POST to the register URL. It carries the
// checkin-derived Authorization header and the app identifier as the "app" header.
net::Request FIRInstanceIDTokenOperation::requestWithAuthHeader(const std::string& authHeader) {
  net::Request request;
  request.url = fnd::Url::parse(FIRInstanceIDRegisterURLString());
  request.method = "POST";
  request.headers.set("Authorization", authHeader);
  request.headers.set("app", FIRInstanceIDAppIdentifier());
  return request;
}

// Items are appended in a fixed order. device and X-scope appear only when given, and "plat" is
// always "2".
std::vector<FIRInstanceIDURLQueryItem> FIRInstanceIDTokenOperation::standardQueryItemsWithDeviceID(
    const std::optional<std::string>& deviceID, const std::optional<std::string>& scope) {
  std::vector<FIRInstanceIDURLQueryItem> items;
  items.push_back({"X-osv", FIRInstanceIDSystemVersion()});
  if (deviceID) items.push_back({"device", *deviceID});
  if (scope) items.push_back({"X-scope", *scope});
  items.push_back({"plat", "2"});
  items.push_back({"app", FIRInstanceIDAppIdentifier()});
  items.push_back({"app_ver", FIRInstanceIDBundleShortVersion()});
  // "%@" of an absent messaging version reads "(null)".
  items.push_back({"X-cliv", "fiid-" + FIRInstanceIDMessagingSDKVersion().value_or("(null)")});
  return items;
}

// Example: device ID "d1" and secret "s9" give "AidLogin d1:s9". Empty fields stay empty around
// the colon.
std::string FIRInstanceIDTokenOperation::HTTPAuthHeaderFromCheckin(const FIRInstanceIDCheckinPreferences& checkin) {
  return "AidLogin " + checkin.deviceID() + ":" + checkin.secretToken();
}

// Adds "appid" only when a key pair is given and an app identity can be derived from it; otherwise
// the list is empty.
std::vector<FIRInstanceIDURLQueryItem> FIRInstanceIDTokenOperation::queryItemsWithKeyPair(
    const std::shared_ptr<FIRInstanceIDKeyPair>& keyPair) const {
  std::vector<FIRInstanceIDURLQueryItem> items;
  if (!keyPair) return items;
  if (auto identity = FIRInstanceIDKeyPair::appIdentityWithKeyPair(keyPair.get())) items.push_back({"appid", *identity});
  return items;
}

// The completion holds the operation weakly, so a reply that arrives after the operation is
// destroyed is dropped.
void FIRInstanceIDTokenOperation::send(net::Request request) {
  TestBlock testBlock;
  {
    platform::MutexLock lock(mutex_);
    testBlock = testBlock_;
  }
  std::weak_ptr<FIRInstanceIDTokenOperation> weak =
      std::static_pointer_cast<FIRInstanceIDTokenOperation>(shared_from_this());
  ResponseHandler completion = [weak](std::optional<fnd::Bytes> data, std::shared_ptr<const net::Response> response,
                                      std::optional<fnd::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    // A reply that lands once the operation is cancelled (the task's own
    // cancellation error among them) answers cancelled, as cancel does.
    if (self->is_cancelled()) {
      self->finishWithResult(FIRInstanceIDTokenOperationCancelled, std::nullopt, std::nullopt);
      return;
    }
    self->handleResponseWithData(std::move(data), std::move(response), std::move(error));
  };
  // A test block replaces the network. It receives the built request and must call the completion
  // itself; no task is created or stored.
  if (testBlock) {
    testBlock(request, std::move(completion));
    return;
  }
  auto task = sharedURLSession()->data_task(std::move(request), std::move(completion));
  {
    platform::MutexLock lock(mutex_);
    // If cancel() finished the operation while the task was being made, the task is neither stored
    // nor resumed, so no request goes out.
    if (finishing_) return;  // cancelled meanwhile
    dataTask_ = task;
  }
  task->resume();
}

// ---- fetch --------------------------------------------------------------------

FIRInstanceIDTokenFetchOperation::FIRInstanceIDTokenFetchOperation(
    std::string authorizedEntity, std::string scope, fnd::Dict options,
    std::shared_ptr<const FIRInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<FIRInstanceIDKeyPair> keyPair)
    : FIRInstanceIDTokenOperation(FIRInstanceIDTokenActionFetch, std::move(authorizedEntity), std::move(scope),
                                  std::move(options), std::move(checkinPreferences), std::move(keyPair)) {}

int FIRInstanceIDTokenFetchOperation::phoneRegistrationRetryCount() { return gPhoneRegistrationRetryCount.load(); }

void FIRInstanceIDTokenFetchOperation::resetPhoneRegistrationRetryCountForTesting() {
  gPhoneRegistrationRetryCount.store(0);
}

// Both "sender" and "X-subtype" carry the authorized entity. A missing entity sends them empty.
void FIRInstanceIDTokenFetchOperation::performTokenOperation() {
  const auto& checkin = *checkinPreferences();
  net::Request request = requestWithAuthHeader(HTTPAuthHeaderFromCheckin(checkin));
  request.headers.set("info", checkin.versionInfo());

  auto items = standardQueryItemsWithDeviceID(device_id(checkin), scope());
  items.push_back({"sender", authorizedEntity().value_or("")});
  items.push_back({"X-subtype", authorizedEntity().value_or("")});
  for (auto& item : queryItemsWithKeyPair(keyPair())) items.push_back(std::move(item));
  const fnd::Value& apnsToken = options().get("apns_token");
  const fnd::Value& apnsSandbox = options().get("apns_sandbox");
  // The push token is added only when it is binary data and the sandbox flag is a number. A token
  // that yields no tuple adds nothing.
  if (apnsToken.is_data() && apnsSandbox.is_number()) {
    if (auto tuple = FIRInstanceIDAPNSTupleFromToken(*apnsToken.data(), apnsSandbox.as_bool().value_or(false))) {
      items.push_back({"apns_token", *tuple});
    }
  }
  if (const std::string* appID = options().get("ruv_app_id").string()) items.push_back({"ruv_app_id", *appID});

  const std::string content = FIRInstanceIDFormEncodedQuery(items);
  IID_LOG_DEBUG(20000, "Register request to %s content: %s", FIRInstanceIDRegisterURLString().c_str(),
                content.c_str());
  request.body = fnd::to_bytes(content);
  send(std::move(request));
}

void FIRInstanceIDTokenFetchOperation::handleResponseWithData(std::optional<fnd::Bytes> data,
                                                              std::shared_ptr<const net::Response>,
                                                              std::optional<fnd::Error> error) {
  // A transport error is passed to the handlers unchanged, with the error result.
  if (error) {
    IID_LOG_DEBUG(20001, "Token fetch HTTP error. Error Code: %lld", static_cast<long long>(error->code));
    finishWithResult(FIRInstanceIDTokenOperationError, std::nullopt, std::move(error));
    return;
  }
  const fnd::Bytes body = data.value_or(fnd::Bytes{});
  const FetchReply reply = classifyFetchReply(body);
  switch (reply.kind) {
    case FetchReplyKind::empty:
      finishWithResult(FIRInstanceIDTokenOperationError, std::nullopt,
                       errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
      return;
    case FetchReplyKind::token:
      finishWithResult(FIRInstanceIDTokenOperationSucceeded, reply.token, std::nullopt);
      return;
    // Retries use a backoff of 1 << count seconds: 1, 2, 4 … up to 512 at count 9. The counter is
    // raised when the timer fires. Once it reaches 10, the reply falls through to the
    // invalid-response error.
    case FetchReplyKind::phoneRegistrationError: {
      const int count = gPhoneRegistrationRetryCount.load();
      if (count < kMaxPhoneRegistrationErrorRetry) {
        // The operation stays executing until the retry answers.
        std::weak_ptr<FIRInstanceIDTokenFetchOperation> weak =
            std::static_pointer_cast<FIRInstanceIDTokenFetchOperation>(shared_from_this());
        dispatch::Queue::main().after(std::chrono::seconds(std::int64_t{1} << count), [weak] {
          gPhoneRegistrationRetryCount.fetch_add(1);
          if (auto self = weak.lock()) {
            // The retry re-runs the whole request with the current options. If the operation was
            // finished meanwhile, for example cancelled, nothing is sent.
            if (!self->is_finished()) self->performTokenOperation();
          }
        });
        return;
      }
      break;
    }
    case FetchReplyKind::identityReset:
      // The notification is posted before the operation finishes, so observers learn of the reset
      // before the fetch's own handlers run.
      fnd::NotificationCenter::default_center().post(std::string(kFIRInstanceIDIdentityInvalidatedNotification));
      IID_LOG_DEBUG(2001, "Identity is invalid. Server request identity reset.");
      finishWithResult(FIRInstanceIDTokenOperationError, std::nullopt,
                       errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidIdentity));
      return;
    case FetchReplyKind::invalid:
      break;
  }
  IID_LOG_DEBUG(20002, "Invalid fetch response, expected 'token' or 'Error' key");
  finishWithResult(FIRInstanceIDTokenOperationError, std::nullopt,
                   errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
}

// ---- delete -------------------------------------------------------------------

FIRInstanceIDTokenDeleteOperation::FIRInstanceIDTokenDeleteOperation(
    std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
    std::shared_ptr<const FIRInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<FIRInstanceIDKeyPair> keyPair, FIRInstanceIDTokenAction action)
    : FIRInstanceIDTokenOperation(action, std::move(authorizedEntity), std::move(scope), {},
                                  std::move(checkinPreferences), std::move(keyPair)) {}

// Unlike a fetch, no "info" header and no push or ruv items are sent. "sender" appears only when
// an entity is given, which the store's reinstall delete does not give.
void FIRInstanceIDTokenDeleteOperation::performTokenOperation() {
  const auto& checkin = *checkinPreferences();
  net::Request request = requestWithAuthHeader(HTTPAuthHeaderFromCheckin(checkin));
  auto items = standardQueryItemsWithDeviceID(device_id(checkin), scope());
  items.push_back({"delete", "true"});
  // Only a delete-all adds "iid-operation=delete". The manager also sends it with "*" as entity
  // and scope.
  if (action() == FIRInstanceIDTokenActionDeleteAll) items.push_back({"iid-operation", "delete"});
  if (authorizedEntity()) items.push_back({"sender", *authorizedEntity()});
  for (auto& item : queryItemsWithKeyPair(keyPair())) items.push_back(std::move(item));

  const std::string content = FIRInstanceIDFormEncodedQuery(items);
  IID_LOG_DEBUG(21000, "Unregister request to %s content: %s", FIRInstanceIDRegisterURLString().c_str(),
                content.c_str());
  request.body = fnd::to_bytes(content);
  send(std::move(request));
}

void FIRInstanceIDTokenDeleteOperation::handleResponseWithData(std::optional<fnd::Bytes> data,
                                                               std::shared_ptr<const net::Response> response,
                                                               std::optional<fnd::Error> error) {
  if (error) {
    IID_LOG_DEBUG(21001, "Device unregister HTTP fetch error. Error code: %lld", static_cast<long long>(error->code));
    finishWithResult(FIRInstanceIDTokenOperationError, std::nullopt, std::move(error));
    return;
  }
  // A missing body is classified as empty bytes. Only a reply classified as deleted counts as
  // success; empty and invalid replies both end with the unknown error.
  switch (classifyDeleteReply(data.value_or(fnd::Bytes{}))) {
    case DeleteReplyKind::deleted:
      finishWithResult(FIRInstanceIDTokenOperationSucceeded, std::nullopt, std::nullopt);
      return;
    case DeleteReplyKind::empty:
      finishWithResult(FIRInstanceIDTokenOperationError, std::nullopt,
                       errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
      return;
    case DeleteReplyKind::invalid:
      IID_LOG_DEBUG(21002, "Invalid unregister response %s", response_description(response).c_str());
      finishWithResult(FIRInstanceIDTokenOperationError, std::nullopt,
                       errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
      return;
  }
}

}  // namespace identity
