// Per-app parameters: the push service's switches for this application,
// downloaded once per process at start-up, before the consent gate.
#include "push/startup/startup_facade.h"
#include "push/subscription/email.h"
#include "push/subscription/state_objects.h"

#include "platform/foundation/text.h"
#include "platform/os/preferences.h"
#include "push/client/client.h"
#include "push/client/log.h"
#include "push/client/settings.h"
#include "push/client/stored_keys.h"
#include "push/delivery/analytics_bridge.h"
#include "push/subscription/states.h"

namespace push {

namespace {

// A switch's boolean value: a JSON boolean, a number (non-zero is true) or a text read as
// a boolean ("true", "YES", "1"). Null, arrays and objects have none and count as absent.
std::optional<bool> booleanField(const foundation::Dict& params, std::string_view key) {
  const foundation::Value* v = params.find(key);
  if (!v) return std::nullopt;
  if (auto b = v->as_bool()) return b;
  if (const std::string* text = v->string()) return foundation::text::bool_value(*text);
  return std::nullopt;
}

void applyIosParams(const foundation::Dict& params) {
  const auto requireEmailAuth = booleanField(params, "require_email_auth");
  if (requireEmailAuth) RerAvirorStateObjects::currentEmailSubscriptionState()->setRequiresEmailAuth(*requireEmailAuth);
  if (!RerAvirorStartup::autoPromptEnabled() && booleanField(params, "uses_provisional_auth").value_or(false)) {
    auto& defaults = platform::os::UserDefaults::standard();
    defaults.set(kUsesProvisionalPushAuthorizationKey, std::optional<foundation::Value>(std::in_place, 1));
    defaults.synchronize();
    RerAvirorStartup::checkProvisionalAuthorizationStatus();
  }
  RerAvirorTrackDavidizeAnalytics::updateFromDownloadParams(params);
  // Marked received before the replay: a parked call with a hash waits for
  // exactly this, and would otherwise park itself again.
  startupState().iosParamsReceived = true;
  if (requireEmailAuth && RerAvirorStateObjects::currentSubscriptionState()->userId())
    RerAvirorEmail::replayPendingEmail();
}

}  // namespace

void RerAvirorStartup::downloadIOSParamsWithAppId(const std::string& appId) {
  writeLogLine(kLogDebug, "Downloading iOS parameters for this application");
  // The player is named only when it belongs to this id: a changed id's
  // identifier step, still to come, drops the stored one.
  std::optional<std::string> playerId;
  if (platform::os::UserDefaults::standard().string(kAppIdKey) == appId)
    playerId = RerAvirorStateObjects::currentSubscriptionState()->userId();
  auto request = OSRequestGetIosParams::withUserId(playerId, appId);
  RerAvirorClient::sharedClient().executeRequest(
      std::move(request),
      [](const std::optional<foundation::Dict>& result) { applyIosParams(result ? *result : foundation::Dict{}); },
      nullptr);
}

}  // namespace push
