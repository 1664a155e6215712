#pragma once
// The facade's start-up part (`RerAviror` gathers it, push/reraviror.h): the
// entry points, which wire every area (startup_facade.cpp), and the per-app
// parameters (ios_params.cpp). The settings and flags the other areas read
// are RerAvirorSettings' (push/client/settings.h), reached through this part.
// Any thread: blocks handed to the app run on the main queue.
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "push/client/settings.h"

namespace push {

class RerAvirorStartup : public RerAvirorSettings {
 public:
  // ---- start-up (startup_facade.cpp) ----
  static void initWithLaunchOptions(std::optional<foundation::Dict> launchOptions, std::optional<std::string> appId,
                                    OSHandleNotificationReceivedBlock receivedBlock,
                                    OSHandleNotificationActionBlock actionBlock,
                                    std::optional<foundation::Dict> settings);
  static void initWithLaunchOptions(std::optional<foundation::Dict> launchOptions, std::optional<std::string> appId);
  static void initWithLaunchOptions(std::optional<foundation::Dict> launchOptions, std::optional<std::string> appId,
                                    OSHandleNotificationActionBlock actionBlock);
  static void initWithLaunchOptions(std::optional<foundation::Dict> launchOptions, std::optional<std::string> appId,
                                    OSHandleNotificationActionBlock actionBlock,
                                    std::optional<foundation::Dict> settings);
  // The identifier step: resolves, stores and checks the application id;
  // false stops start-up. A new id replaces the stored one and drops the old
  // id's player id, stored and in memory, so the next registration creates a
  // player for the new id.
  static bool initAppId(const std::optional<std::string>& appId, const std::optional<foundation::Dict>& settings);
  static void checkIfApplicationImplementsDeprecatedMethods();
  static void checkProvisionalAuthorizationStatus();
  static void registerForProvisionalAuthorization(std::function<void(bool accepted)> completion);
  // Stores the answer under "GDPR_CONSENT_GRANTED"; a granted one runs the
  // start-up parked for it.
  static void consentGranted(bool granted);

  // ---- per-app parameters (ios_params.cpp) ----
  static void downloadIOSParamsWithAppId(const std::string& appId);
};

}  // namespace push
