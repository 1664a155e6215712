#pragma once
// The road of a delivered push: the app's blocks, received and opened
// processing, duplicates, the open report, launch URLs, background pushes,
// local actions, the service-extension entries and the analytics bridge's
// start.
// Any thread: the last-id statics and the badge switch sit under a mutex;
// blocks handed to the app run on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "push/client/presentation.h"
#include "push/client/settings.h"

namespace platform::ui {
class Application;
}

namespace push {

class RerAvirorProcessing {
 public:
  static void notificationBlocks(OSHandleNotificationReceivedBlock receivedBlock,
                                 OSHandleNotificationActionBlock actionBlock);
  // Loads the analytics switch when the analytics class exists.
  static void startAnalyticsBridge();
  // A delivered or tapped push of the service: duplicates per activity
  // state, the in-app alert or the received-block, then the opened road.
  static void notificationReceived(const foundation::Dict& payload, bool isActive, bool opened);
  // "dup", the section's "i" (the new last id), or nullopt without an id.
  static std::optional<std::string> checkForProcessedDups(const foundation::Dict* section,
                                                          const std::optional<std::string>& lastMessageId);
  // The open report, the launch URL, badge clearing, then the opened-block.
  static void handleNotificationOpened(const foundation::Dict& payload, bool isActive, std::uint64_t actionType,
                                       std::uint64_t displayType);
  // Reports an open once per id ("GT_LAST_MESSAGE_OPENED_"), whatever the answer.
  static void submitNotificationOpened(const std::optional<std::string>& messageId);
  // Hands a valid URL to the presentation 0.5 s later on the current run loop.
  static void launchWebURL(const std::optional<std::string>& urlText);
  // A background push; true when the completion was handed on.
  static bool remoteSilentNotification(platform::ui::Application* application, const foundation::Dict& userInfo,
                                       std::function<void(platform::ui::BackgroundFetchResult)> completionHandler);
  // A local notification this client scheduled, opened (with an action identifier or none).
  static void processLocalActionBasedNotification(
      const std::shared_ptr<platform::notify::LocalNotification>& notification,
      const std::optional<std::string>& identifier);
  static std::optional<platform::notify::Content> didReceiveNotificationExtensionRequest(
      const platform::notify::Request& request, std::optional<platform::notify::Content> content);
  static std::optional<platform::notify::Content> serviceExtensionTimeWillExpireRequest(
      const platform::notify::Request& request, std::optional<platform::notify::Content> content);
  static void setLastAppActiveMessageId(std::optional<std::string> messageId);
  static void setLastnonActiveMessageId(std::optional<std::string> messageId);
  // The two last ids, the dispatch state and the analytics bridge back to
  // load values (tests).
  static void resetForTesting();
};

}  // namespace push
