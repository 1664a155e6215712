// The device token: notification types, token requests, the ids-available
// callback and the prompt's answer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/runtime/runtime.h"
#include "platform/sim/app_image.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"
#include "platform/ui/view_controller.h"
#include "push/reraviror.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/states.h"
#include "testing/harness/harness.h"
#include "tests/push/support.h"

namespace {

namespace ui = platform::ui;
namespace rt = platform::rt;
using namespace push;

// App delegate that only answers did-finish-launching with true, which is enough for the harness
// to boot an app.
class TokenTestDelegate : public ui::Responder {
 public:
  explicit TokenTestDelegate(rt::Class& cls) : ui::Responder(cls) {}
  bool did_finish(rt::Id, platform::foundation::Dict) { return true; }
};

// The image registers the delegate class, derived from UIResponder, under the name set in
// delegate_class.
platform::sim::AppImage token_image() {
  platform::sim::AppImage image;
  image.delegate_class = "PushTokenTestDelegate";
  image.register_classes = [] {
    rt::ClassBuilder<TokenTestDelegate>("PushTokenTestDelegate", "UIResponder")
        .method(ui::sel::did_finish_launching, &TokenTestDelegate::did_finish)
        .define();
  };
  return image;
}

// The shared scripted adapter, writing the provisional field too.
std::shared_ptr<push_test::ScriptedAdapter> tokenAdapter() {
  auto adapter = std::make_shared<push_test::ScriptedAdapter>();
  adapter->provisional = false;
  return adapter;
}

class TokenTest : public ::testing::Test {
 protected:
  // The harness profile supplies a device token with zero delay. The adapter is installed before
  // the app boots.
  TokenTest()
      : harness_(std::make_unique<testing::Harness>(
            testing::HarnessOptions{.profile = {{"push", {{"device_token", "a1b2c3d4"}, {"token_delay_s", 0}}}}})) {
    RerAviror::setOsNotificationSettings(adapter_);
    app_ = &harness_->boot_app(token_image());
  }
  // Resets RerAviror's static state so that one test's settings do not carry into the next.
  ~TokenTest() override { RerAviror::clearStatics(); }
  // Runs the queued main-loop tasks, which is where the main-thread callbacks are delivered.
  void runMain() { platform::dispatch::RunLoop::main().run_pending(); }

  std::unique_ptr<testing::Harness> harness_;
  ui::Application* app_ = nullptr;
  // Members are initialized before the constructor body runs, so the constructor installs this
  // adapter even though it is declared last.
  std::shared_ptr<push_test::ScriptedAdapter> adapter_ = tokenAdapter();
};

TEST_F(TokenTest, NotificationTypesValue) {
  EXPECT_EQ(RerAviror::getNotificationTypes(), -18);  // never prompted
  adapter_->prompted = true;
  EXPECT_EQ(RerAviror::getNotificationTypes(), -19);  // shown, not answered
  adapter_->answered = true;
  EXPECT_EQ(RerAviror::getNotificationTypes(), 0);  // refused: no bits
  adapter_->accepted = true;
  adapter_->types = 7;
  EXPECT_EQ(RerAviror::getNotificationTypes(), 7);
  // An unsubscribed user gives -2 even though types are 7.
  RerAviror::currentSubscriptionState()->setUserSubscriptionSetting(false);
  EXPECT_EQ(RerAviror::getNotificationTypes(), -2);
  RerAviror::currentSubscriptionState()->setUserSubscriptionSetting(true);

  // While waiting for a token with none set, the value is -14; setting a token brings back 7.
  RerAviror::setWaitingForApnsResponse(true);
  EXPECT_EQ(RerAviror::getNotificationTypes(), -14);
  RerAviror::currentSubscriptionState()->setPushToken("ab12");
  EXPECT_EQ(RerAviror::getNotificationTypes(), 7);

  // An error status set here takes precedence over the types.
  RerAviror::setSubscriptionErrorStatus(-13);
  EXPECT_EQ(RerAviror::getNotificationTypes(), -13);

  // A provisional-only adapter with types 64 and status -1 reports 64.
  auto provisionalOnly = tokenAdapter();
  provisionalOnly->provisional = true;
  provisionalOnly->types = 64;
  RerAviror::setOsNotificationSettings(provisionalOnly);
  RerAviror::setMSubscriptionStatus(-1);
  EXPECT_EQ(RerAviror::getNotificationTypes(), 64);
}

TEST_F(TokenTest, TokenRequests) {
  EXPECT_FALSE(RerAviror::registerForAPNsToken());  // no permission, no background mode
  EXPECT_FALSE(app_->is_registered_for_remote_notifications());

  adapter_->accepted = true;
  // Even with permission, status -13 refuses the token request.
  RerAviror::setMSubscriptionStatus(-13);
  EXPECT_FALSE(RerAviror::registerForAPNsToken());
  EXPECT_FALSE(app_->is_registered_for_remote_notifications());

  RerAviror::setMSubscriptionStatus(-1);
  EXPECT_TRUE(RerAviror::registerForAPNsToken());
  // Registration completes asynchronously, so the test waits for it.
  harness_->run_until([&] { return app_->is_registered_for_remote_notifications(); });
  EXPECT_TRUE(app_->is_registered_for_remote_notifications());
  EXPECT_TRUE(RerAviror::waitingForApnsResponse());
  // A second request while one is outstanding returns true.
  EXPECT_TRUE(RerAviror::registerForAPNsToken());  // outstanding: not asked again
}

TEST_F(TokenTest, IdsAvailableFiresWithoutTokenThenWithItOnce) {
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  RerAviror::IdsAvailable([&](const std::string& userId, const std::optional<std::string>& token) {
    EXPECT_TRUE(platform::dispatch::is_main_thread());
    calls.emplace_back(userId, token);
  });
  runMain();
  EXPECT_TRUE(calls.empty());  // no player id yet

  RerAviror::currentSubscriptionState()->setUserId("p1");
  // With a user id but no token, the callback runs on the main thread with nullopt.
  RerAviror::fireIdsAvailableCallback();
  runMain();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::optional<std::string>>{"p1", std::nullopt}));

  adapter_->accepted = true;
  adapter_->answered = true;
  adapter_->prompted = true;
  adapter_->getNotificationPermissionState();
  RerAviror::currentSubscriptionState()->setPushToken("ab12");
  // Updating the types to 7 fires the callback again with the token, and records 7 as the prompt
  // response.
  RerAviror::updateNotificationTypes(7);
  runMain();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::pair<std::string, std::optional<std::string>>{"p1", "ab12"}));
  EXPECT_EQ(adapter_->promptResponses, std::vector<std::int32_t>{7});

  RerAviror::fireIdsAvailableCallback();  // forgotten once the token was given
  runMain();
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(TokenTest, PromptMarksPromptedAndPassesTheAnswer) {
  adapter_->accepted = true;
  std::optional<bool> answer;
  RerAviror::promptForPushNotificationsWithUserResponse([&](bool accepted) { answer = accepted; });
  // The answer arrives before the call returns, with no run of the main loop.
  EXPECT_EQ(answer, true);
  EXPECT_TRUE(RerAviror::currentPermissionState()->hasPrompted());

  RerAviror::setRequiresUserPrivacyConsent(true);
  harness_->capture().clear();
  answer.reset();
  RerAviror::promptForPushNotificationsWithUserResponse([&](bool accepted) { answer = accepted; });
  // While consent is required, the block is never called and exactly one warning is logged.
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(harness_->capture().log_lines(),
            std::vector<std::string>{"WARNING: Your application has called promptForPushNotificationsWithUserResponse: "
                                     "before the user granted privacy permission. Please call `consentGranted(bool)` "
                                     "in order to provide user privacy consent"});
}

}  // namespace
