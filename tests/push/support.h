#pragma once
// Shared by the push tests: a scripted permission adapter and the features'
// state back to load values.
// Test thread, with no client work running; the adapter is called on the
// threads the facade calls its adapter on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "push/client/settings.h"
#include "push/extras/focus_time.h"
#include "push/extras/location.h"
#include "push/extras/purchases.h"
#include "push/reraviror.h"
#include "push/subscription/email.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/prompt.h"
#include "push/subscription/states.h"
#include "push/subscription/tags.h"

namespace push_test {

// Writes the scripted fields into the facade's current permission state, as
// the OS adapters do; a field left unset (nullopt) is not written.
class ScriptedAdapter : public push::RerAvirorNotificationSettings {
 public:
  std::int32_t types = 0;
  std::optional<bool> prompted = false, answered = false, accepted = false, provisional;
  // A prompt answers `accepted`; with promptReportsTypes it first reports the
  // types to the facade, as an OS answer does.
  bool promptAnswers = true, promptReportsTypes = false;
  int promptCalls = 0, provisionalCalls = 0;
  std::vector<std::int32_t> promptResponses;
  std::vector<bool> apnsResponses;

  std::int32_t getNotificationTypes() override { return types; }
  std::shared_ptr<push::OSPermissionState> getNotificationPermissionState() override {
    auto state = push::RerAviror::currentPermissionState();
    state->setNotificationTypes(types);
    if (prompted) state->setHasPrompted(*prompted);
    if (answered) state->setAnsweredPrompt(*answered);
    if (accepted) state->setAccepted(*accepted);
    if (provisional) state->setProvisional(*provisional);
    return state;
  }
  void getNotificationPermissionState(std::function<void(std::shared_ptr<push::OSPermissionState>)> done) override {
    done(getNotificationPermissionState());
  }
  void promptForNotifications(std::function<void(bool)> completion) override {
    ++promptCalls;
    if (!promptAnswers) return;
    if (promptReportsTypes) {
      getNotificationPermissionState();
      push::RerAviror::updateNotificationTypes(types);
    }
    if (completion) completion(accepted.value_or(false));
  }
  void registerForProvisionalAuthorization(std::function<void(bool)>) override { ++provisionalCalls; }
  void onNotificationPromptResponse(std::int32_t response) override { promptResponses.push_back(response); }
  void onAPNsResponse(bool success) override { apnsResponses.push_back(success); }
};

// The per-app parameters' answer, prompt and switches, e-mail, tags,
// location, purchases and focus time back to load values.
inline void resetFeatures() {
  push::startupState().iosParamsReceived = false;
  push::RerAvirorEmail::resetForTesting();
  push::RerAvirorPrompt::resetForTesting();
  push::RerAvirorTags::resetForTesting();
  push::RerAvirorLocation::resetForTesting();
  push::RerAvirorTracker::resetLocals();
  push::RerAvirorTrackIAP::resetForTesting();
}

}  // namespace push_test
