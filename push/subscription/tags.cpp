// Tags: changes collected into one pending batch and sent 5 s after the last
// change, reading tags, and posting a notification from the device.
#include "push/subscription/tags.h"

#include "platform/base/thread_safety.h"
#include "platform/foundation/json.h"
#include "platform/foundation/text.h"
#include "push/client/client.h"
#include "push/client/device_facts.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/states.h"

namespace push {

namespace json = platform::foundation::json;

namespace {

// Pairs with performTarget() to name the delayed batch send, so the same pair both schedules it
// and cancels it; registration schedules it under the same name and target.
constexpr std::string_view kSendTagsSelector = "sendTagsToServer";
// Each accepted change cancels and restarts this delay, so the batch goes out this long after the
// last change: changes at 0 s and 3 s are sent together at 8 s.
constexpr double kTagBatchDelaySeconds = 5.0;

// The pending batch and the parked getTags call. Callers are expected on the
// main thread; registration takes the batch from its own queue.
struct TagState {
  platform::Mutex mutex;
  // nullopt means no batch. An engaged but empty dict still counts as a batch: hasPendingTags
  // reports it and sendTagsToServer sends it.
  std::optional<foundation::Dict> pendingTags GUARDED_BY(mutex);
  // Holds one entry per sendTags call that passed at least one block; every entry gets the outcome
  // of the one send that takes the batch.
  std::vector<std::shared_ptr<OSPendingCallbacks>> pendingTagCallbacks GUARDED_BY(mutex);
  // Set when getTags runs before a user id exists. Only one parked call is held: a second one
  // replaces the first call's blocks.
  bool getTagsParked GUARDED_BY(mutex) = false;
  OSResultSuccessBlock pendingGetTagsSuccessBlock GUARDED_BY(mutex);
  OSFailureBlock pendingGetTagsFailureBlock GUARDED_BY(mutex);
};

// Made on first use and never deleted, so code running during static destruction still finds the
// state.
TagState& tagState() {
  static TagState* s = new TagState();
  return *s;
}

// Falls back to the text "(null)" when the value cannot be serialized, so log lines always get
// some text.
std::string jsonText(const foundation::Value& value) {
  auto bytes = json::serialize(value);
  return bytes ? foundation::to_string(*bytes) : std::string("(null)");
}

// Writes two warning lines: the parser's description, then the whole input text.
void logParseError(std::string_view operation, const foundation::Error& error, std::string_view text) {
  writeLogLine(kLogWarn, std::string(operation) + " JSON Parse Error: " + error.description());
  writeLogLine(kLogWarn, std::string(operation) + " JSON Parse Error, JSON: " + std::string(text));
}

}  // namespace

// The address of a function-local static is the same on every call and differs from any other
// object's. It serves only as a key for scheduling and cancelling delayed work.
const void* RerAvirorTags::performTarget() {
  static const char target = 0;
  return &target;
}

// ---- adding changes ----

void RerAvirorTags::resetForTesting() {
  // Takes the same lock as every other user of the state, so a reset does not tear a batch that
  // registration is taking.
  auto& s = tagState();
  platform::MutexLock lock(s.mutex);
  s.pendingTags.reset();
  s.pendingTagCallbacks.clear();
  s.getTagsParked = false;
  s.pendingGetTagsSuccessBlock = nullptr;
  s.pendingGetTagsFailureBlock = nullptr;
}

void RerAvirorTags::sendTag(const std::string& key, const std::optional<std::string>& value) {
  // Each entry point checks consent under its own method name and returns before delegating. The
  // overload it calls repeats the check, which then passes.
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("sendTag:value:")) return;
  sendTag(key, value, nullptr, nullptr);
}

void RerAvirorTags::sendTag(const std::string& key, const std::optional<std::string>& value,
                            OSResultSuccessBlock successBlock, OSFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("sendTag:value:onSuccess:onFailure:"))
    return;
  // A missing value makes an empty change: its blocks still join the batch.
  foundation::Dict change;
  // With no value the dict stays empty, but sendTags still creates the pending batch and restarts
  // the delay.
  if (value) change.set(key, *value);
  sendTags(change, std::move(successBlock), std::move(failureBlock));
}

void RerAvirorTags::sendTags(const foundation::Dict& keyValuePair) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("sendTags:")) return;
  sendTags(keyValuePair, nullptr, nullptr);
}

void RerAvirorTags::sendTagsWithJsonString(std::string_view jsonString) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("sendTagsWithJsonString:")) return;
  auto parsed = json::parse(jsonString);
  if (!parsed) {
    logParseError("sendTags", parsed.error(), jsonString);
    return;
  }
  // Parsed text whose top level is not an object, such as "[1]", is refused here with the
  // invalid-JSON warning.
  const foundation::Dict* tags = parsed->dict();
  if (!tags) {
    writeLogLine(kLogWarn, "sendTags JSON Invalid: The following key/value pairs you attempted to send as tags are "
                           "not valid JSON: " + std::string(jsonString));
    return;
  }
  sendTags(*tags);
}

void RerAvirorTags::sendTags(const foundation::Dict& keyValuePair, OSResultSuccessBlock successBlock,
                             OSFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("sendTags:onSuccess:onFailure:")) return;
  // Refuses the whole call before anything joins the batch; its blocks are not called.
  if (!json::is_valid_object(foundation::Value(keyValuePair))) {
    writeLogLine(kLogWarn, "sendTags JSON Invalid: The following key/value pairs you attempted to send as tags are "
                           "not valid JSON: " + foundation::describe(foundation::Value(keyValuePair)));
    return;
  }
  // Only dict values are refused as nested; any nested dict drops every pair of the call, not just
  // that key.
  for (const auto& [key, value] : keyValuePair) {
    if (value.is_dict()) {
      writeLogLine(kLogWarn, "sendTags Tags JSON must not contain nested objects");
      return;
    }
  }
  auto& s = tagState();
  {
    platform::MutexLock lock(s.mutex);
    // Pairs merge by key, so a later value replaces a pending one: sendTag("a","1") then
    // sendTag("a","2") sends {"a":"2"}.
    if (!s.pendingTags) s.pendingTags.emplace();
    for (const auto& [key, value] : keyValuePair) s.pendingTags->set(key, value);
    // A call without blocks adds no callbacks entry, though its pairs still join the batch.
    if (successBlock || failureBlock) {
      auto callbacks = std::make_shared<OSPendingCallbacks>();
      callbacks->setSuccessBlock(std::move(successBlock));
      callbacks->setFailureBlock(std::move(failureBlock));
      s.pendingTagCallbacks.push_back(std::move(callbacks));
    }
  }
  // Cancelling before scheduling keeps one delayed send at most, timed from the latest change.
  cancelMainThreadPerform(performTarget(), kSendTagsSelector);
  // Without a user id nothing is scheduled. The batch waits until registration takes it with
  // takePendingTags or checks it with hasPendingTags.
  if (RerAvirorStateObjects::currentSubscriptionState()->userId()) {
    performOnMainThreadAfterDelay(performTarget(), kSendTagsSelector, kTagBatchDelaySeconds,
                                  [] { sendTagsToServer(); });
  }
}

// ---- the batch ----

std::optional<foundation::Dict> RerAvirorTags::takePendingTags(
    std::vector<std::shared_ptr<OSPendingCallbacks>>& callbacks) {
  auto& s = tagState();
  platform::MutexLock lock(s.mutex);
  std::optional<foundation::Dict> tags;
  // Swapping leaves the shared slot as nullopt, so the next change starts a new batch.
  tags.swap(s.pendingTags);
  callbacks = std::move(s.pendingTagCallbacks);
  // Cleared after the move, so the shared vector is empty whatever a move leaves behind.
  s.pendingTagCallbacks.clear();
  return tags;
}

bool RerAvirorTags::hasPendingTags() {
  auto& s = tagState();
  platform::MutexLock lock(s.mutex);
  return s.pendingTags.has_value();
}

void RerAvirorTags::sendTagsToServer() {
  // Returns before taking the batch, so without consent the pending changes and their callbacks
  // stay in place.
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) return;
  std::vector<std::shared_ptr<OSPendingCallbacks>> callbacks;
  auto tags = takePendingTags(callbacks);
  // A scheduled send that finds the batch already taken, for example by registration, does
  // nothing.
  if (!tags) return;

  const auto appId = RerAvirorSettings::app_id();
  const auto netType = getNetType();
  std::map<std::string, std::shared_ptr<RerAvirorRequest>> requests;
  requests["push"] = OSRequestSendTagsToServer::withUserId(RerAvirorStateObjects::currentSubscriptionState()->userId(),
                                                           appId, tags, netType, std::nullopt);
  auto emailState = RerAvirorStateObjects::currentEmailSubscriptionState();
  // The email record gets the same changes only when it has an id, and either it needs no auth or
  // an auth code is present.
  if (const auto emailUserId = emailState->emailUserId()) {
    const auto authCode = emailState->emailAuthCode();
    if (!emailState->requiresEmailAuth() || authCode) {
      requests["email"] = OSRequestSendTagsToServer::withUserId(emailUserId, appId, tags, netType, authCode);
    }
  }
  // Both requests go out together. Every callback of the batch gets the same outcome, and they are
  // called in the order their calls were made.
  RerAvirorClient::sharedClient().executeSimultaneousRequests(
      std::move(requests),
      [callbacks](const std::map<std::string, foundation::Dict>& results) {
        std::optional<foundation::Dict> result;
        // The push result wins, so the email result reaches the blocks only when no push result
        // arrived.
        if (auto it = results.find("push"); it != results.end()) {
          result = it->second;
        } else if (auto email = results.find("email"); email != results.end()) {
          result = email->second;
        }
        for (const auto& c : callbacks)
          if (auto block = c->successBlock()) block(result);
      },
      [callbacks](const std::map<std::string, foundation::Error>& errors) {
        // Prefers the push error, then the email error. With neither, a default-constructed Error
        // is passed.
        auto it = errors.find("push");
        if (it == errors.end()) it = errors.find("email");
        const foundation::Error error = it != errors.end() ? it->second : foundation::Error{};
        for (const auto& c : callbacks)
          if (auto block = c->failureBlock()) block(error);
      });
}

// ---- reading ----

void RerAvirorTags::getTags(OSResultSuccessBlock successBlock) {
  // Forwards with no failure block after its own consent check.
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("getTags:")) return;
  getTags(std::move(successBlock), nullptr);
}

void RerAvirorTags::getTags(OSResultSuccessBlock successBlock, OSFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("getTags:onFailure:")) return;
  const auto userId = RerAvirorStateObjects::currentSubscriptionState()->userId();
  // Parks the blocks instead of failing. runPendingGetTags re-issues the call, which parks again
  // if there is still no user id.
  if (!userId) {
    auto& s = tagState();
    platform::MutexLock lock(s.mutex);
    s.getTagsParked = true;
    s.pendingGetTagsSuccessBlock = std::move(successBlock);
    s.pendingGetTagsFailureBlock = std::move(failureBlock);
    return;
  }
  RerAvirorClient::sharedClient().executeRequest(
      OSRequestGetTags::withUserId(userId, RerAvirorSettings::app_id()),
      [successBlock = std::move(successBlock)](const std::optional<foundation::Dict>& result) {
        // With no success block the reply is ignored; failures still reach failureBlock, which
        // goes to the client unchanged.
        if (!successBlock) return;
        std::optional<foundation::Dict> tags;
        // A reply without "tags", or with a "tags" value that is not an object, reaches the block
        // as nullopt.
        if (result)
          if (const auto* value = result->find("tags"); value && value->dict()) tags = *value->dict();
        successBlock(tags);
      },
      std::move(failureBlock));
}

void RerAvirorTags::runPendingGetTags() {
  auto& s = tagState();
  OSResultSuccessBlock successBlock;
  OSFailureBlock failureBlock;
  {
    platform::MutexLock lock(s.mutex);
    // Does nothing unless a call is parked, so repeated calls run a parked getTags at most once.
    if (!s.getTagsParked) return;
    s.getTagsParked = false;
    successBlock = std::move(s.pendingGetTagsSuccessBlock);
    failureBlock = std::move(s.pendingGetTagsFailureBlock);
    // Reset explicitly, so the parked slots are empty whatever a move leaves behind.
    s.pendingGetTagsSuccessBlock = nullptr;
    s.pendingGetTagsFailureBlock = nullptr;
  }
  // Called after the lock is released, because getTags takes the same mutex when it parks again.
  getTags(std::move(successBlock), std::move(failureBlock));
}

// ---- deleting ----

void RerAvirorTags::deleteTag(const std::string& key) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("deleteTag:")) return;
  // The one-key forms reuse the vector path, so a single key follows the same pending-or-delete
  // rules.
  deleteTags(std::vector<std::string>{key}, nullptr, nullptr);
}

void RerAvirorTags::deleteTag(const std::string& key, OSResultSuccessBlock successBlock, OSFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("deleteTag:onSuccess:onFailure:")) return;
  deleteTags(std::vector<std::string>{key}, std::move(successBlock), std::move(failureBlock));
}

void RerAvirorTags::deleteTags(const std::vector<std::string>& keys) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("deleteTags:")) return;
  deleteTags(keys, nullptr, nullptr);
}

// Accepts only a JSON array whose elements are all strings.
void RerAvirorTags::deleteTagsWithJsonString(std::string_view jsonString) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("deleteTagsWithJsonString:")) return;
  auto parsed = json::parse(jsonString);
  if (!parsed) {
    logParseError("deleteTags", parsed.error(), jsonString);
    return;
  }
  std::vector<std::string> keys;
  const foundation::Array* array = parsed->array();
  if (array) {
    for (const auto& key : *array) {
      // Any non-string element, as in ["a",1], refuses the whole call and no key is deleted;
      // nulling array is the refusal flag.
      if (!key.string()) {
        array = nullptr;
        break;
      }
      keys.push_back(*key.string());
    }
  }
  if (!array) {
    writeLogLine(kLogWarn, "deleteTags JSON must be an array of keys: " + std::string(jsonString));
    return;
  }
  // An empty array reaches deleteTags with no keys, which still creates an empty batch and
  // restarts the delay.
  deleteTags(keys);
}

void RerAvirorTags::deleteTags(const std::vector<std::string>& keys, OSResultSuccessBlock successBlock,
                               OSFailureBlock failureBlock) {
  // Pending {"a":"1","b":""} with keys a, b and c leaves pending {"b":""}, sends deletion
  // {"c":""}, and the batch becomes {"b":"","c":""}.
  foundation::Dict deletions;
  {
    auto& s = tagState();
    platform::MutexLock lock(s.mutex);
    for (const auto& key : keys) {
      const foundation::Value* pending = s.pendingTags ? s.pendingTags->find(key) : nullptr;
      if (!pending) {
        // The empty string is the value that stands for a deletion in the batch.
        deletions.set(key, "");
      } else if (!(pending->string() && pending->string()->empty())) {
        // A pending change is dropped instead of being deleted on the service.
        s.pendingTags->erase(key);
      }
    }
  }
  // Consent, validation and the delay all come from sendTags, which is called even when no key
  // needs deleting, so the blocks still join the batch.
  sendTags(deletions, std::move(successBlock), std::move(failureBlock));
}

// ---- posting ----

void RerAvirorTags::postNotification(const foundation::Dict& jsonData) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("postNotification:")) return;
  postNotification(jsonData, nullptr, nullptr);
}

void RerAvirorTags::postNotificationWithJsonString(std::string_view jsonString, OSResultSuccessBlock successBlock,
                                                   OSFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName(
          "postNotificationWithJsonString:onSuccess:onFailure:"))
    return;
  auto parsed = json::parse(jsonString);
  if (!parsed) {
    logParseError("postNotification", parsed.error(), jsonString);
    return;
  }
  // Both parse refusals here only log; neither block is called.
  const foundation::Dict* notification = parsed->dict();
  if (!notification) {
    logParseError("postNotification",
                  foundation::Error(std::string(kErrorDomainSpaced), 0, {{"error", "not a JSON object"}}),
                  jsonString);
    return;
  }
  postNotification(*notification, std::move(successBlock), std::move(failureBlock));
}

void RerAvirorTags::postNotification(const foundation::Dict& jsonData, OSResultSuccessBlock successBlock,
                                     OSFailureBlock failureBlock) {
  if (RerAvirorSettings::shouldLogMissingPrivacyConsentErrorWithMethodName("postNotification:onSuccess:onFailure:"))
    return;
  // Works on a copy, so the caller's dict keeps its date values.
  foundation::Dict notification = jsonData;
  // Converted before the validity check, so top-level dates pass the check as text.
  convertDatesToISO8061Strings(notification);
  // Only top-level dates are converted: anything else JSON cannot carry
  // refuses the whole notification.
  if (!json::is_valid_object(foundation::Value(notification))) {
    const std::string message = "postNotification JSON Invalid: the notification holds values that are not valid "
                                "JSON (dates are converted at the top level only): " +
                                foundation::describe(foundation::Value(notification));
    writeLogLine(kLogWarn, message);
    callFailureBlockOnMainThread(std::move(failureBlock),
                                 foundation::Error(std::string(kErrorDomainSpaced), 0, {{"error", message}}));
    return;
  }
  // Each outcome hops to the main queue before logging and calling its block, so both blocks run
  // on the main queue.
  RerAvirorClient::sharedClient().executeRequest(
      OSRequestPostNotification::withAppId(RerAvirorSettings::app_id(), std::move(notification)),
      [successBlock = std::move(successBlock)](const std::optional<foundation::Dict>& result) {
        dispatch_async_on_main_queue([successBlock, result] {
          writeLogLine(kLogDebug, "HTTP create notification success " +
                                      (result ? jsonText(foundation::Value(*result)) : std::string("(null)")));
          if (successBlock) successBlock(result);
        });
      },
      [failureBlock = std::move(failureBlock)](const foundation::Error& error) {
        dispatch_async_on_main_queue([failureBlock, error] {
          writeLogLine(kLogError, "Create notification failed");
          writeLogLine(kLogInfo, error.description());
          if (failureBlock) failureBlock(error);
        });
      });
}

void RerAvirorTags::convertDatesToISO8061Strings(foundation::Dict& data) {
  for (const auto& key : data.keys()) {
    const foundation::Value* value = data.find(key);
    // Only top-level date values are rewritten; other values and anything nested stay as they are.
    if (value && value->date())
      data.set(key, foundation::text::format_date(*value->date(), "yyyy-MM-dd'T'HH:mm:ssZZZZZ"));
  }
}

std::string RerAvirorTags::parseNSErrorAsJsonString(const foundation::Error& error) {
  // The error's "returned" entry is the body to show.
  const foundation::Value* returned = error.user_info.find("returned");
  // Without that entry, or when it cannot be serialized, a fixed JSON object with an "error" text
  // is returned instead.
  if (!returned) return R"({"error": "HTTP no response error"})";
  auto bytes = json::serialize(*returned);
  if (!bytes) {
    writeLogLine(kLogError, bytes.error().description());
    return R"({"error": "Unknown error parsing error response."})";
  }
  return foundation::to_string(*bytes);
}

}  // namespace push
