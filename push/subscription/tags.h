#pragma once
// Tags: changes collected into one pending batch and sent 5 s after the last
// change, reading tags, and posting a notification from the device.
// Any thread: the pending batch and the parked getTags call sit under a mutex;
// callers are expected on the main thread, registration takes the batch on
// its own queue.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "push/client/client.h"

namespace push {

namespace foundation = platform::foundation;

class RerAvirorTags {
 public:
  // Changes join one batch sent 5 s after the last change; its blocks get the
  // outcome on the main queue.
  static void sendTag(const std::string& key, const std::optional<std::string>& value);
  static void sendTag(const std::string& key, const std::optional<std::string>& value,
                      OSResultSuccessBlock successBlock, OSFailureBlock failureBlock);
  static void sendTags(const foundation::Dict& keyValuePair);
  static void sendTags(const foundation::Dict& keyValuePair, OSResultSuccessBlock successBlock,
                       OSFailureBlock failureBlock);
  static void sendTagsWithJsonString(std::string_view jsonString);
  // The reply's "tags", on the REST client's completion thread.
  static void getTags(OSResultSuccessBlock successBlock);
  static void getTags(OSResultSuccessBlock successBlock, OSFailureBlock failureBlock);
  static void deleteTag(const std::string& key);
  static void deleteTag(const std::string& key, OSResultSuccessBlock successBlock, OSFailureBlock failureBlock);
  static void deleteTags(const std::vector<std::string>& keys);
  static void deleteTags(const std::vector<std::string>& keys, OSResultSuccessBlock successBlock,
                         OSFailureBlock failureBlock);
  static void deleteTagsWithJsonString(std::string_view jsonString);
  static void postNotification(const foundation::Dict& jsonData);
  static void postNotification(const foundation::Dict& jsonData, OSResultSuccessBlock successBlock,
                               OSFailureBlock failureBlock);
  static void postNotificationWithJsonString(std::string_view jsonString, OSResultSuccessBlock successBlock,
                                             OSFailureBlock failureBlock);
  // Top-level dates become ISO 8601 text in the device's time zone.
  static void convertDatesToISO8061Strings(foundation::Dict& data);
  static std::string parseNSErrorAsJsonString(const foundation::Error& error);

  // ---- the work a registration hands over or releases ----
  // The waiting tag changes (nullopt when none), cleared; the callbacks of the
  // calls that made them are moved into `callbacks` and cleared too.
  static std::optional<foundation::Dict> takePendingTags(std::vector<std::shared_ptr<OSPendingCallbacks>>& callbacks);
  static bool hasPendingTags();
  // Sends the waiting tag changes; registration schedules it on the main run
  // loop with performTarget() and "sendTagsToServer".
  static void sendTagsToServer();
  // The target of the facade's delayed main-thread work: the batch send
  // ("sendTagsToServer") and the delayed registration ("registerUser").
  static const void* performTarget();
  // Runs the parked getTags call, if any, and clears it.
  static void runPendingGetTags();

  // The pending batch, its callbacks and the parked getTags call back to none (tests).
  static void resetForTesting();
};

}  // namespace push
