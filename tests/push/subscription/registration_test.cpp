// Registration against the loopback push service: first run, later sessions,
// e-mail players, failures, token and types updates, the token entry points,
// the subscription switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "platform/dispatch/dispatch.h"
#include "platform/os/preferences.h"
#include "platform/runtime/runtime.h"
#include "platform/sim/app_image.h"
#include "platform/testing/manual_clock.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"
#include "push/client/client.h"
#include "push/client/device_facts.h"
#include "push/client/log.h"
#include "push/client/utilities.h"
#include "push/reraviror.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/registration.h"
#include "push/subscription/states.h"
#include "testing/fakes/json.h"
#include "testing/fakes/push_service.h"
#include "testing/harness/harness.h"
#include "tests/push/feature_fixture.h"
#include "tests/push/support.h"

namespace {

namespace ui = platform::ui;
namespace rt = platform::rt;
namespace foundation = platform::foundation;
using namespace push;
using foundation::Dict;
using foundation::Value;
using testing::fakes::FakeService;
using ordered = nlohmann::ordered_json;

// The app id written to GT_APP_ID and expected as app_id in every record.
const std::string kAppId = "1b6a4e2c-5f0d-4c8e-9a3b-7d2f1e0c9b8a";
// The harness profile's vendor identifier; the create record's ad_id is expected to equal it.
const std::string kVendorId = "5E1D2C3B-4A59-4687-9A1B-2C3D4E5F6A7B";

class RegistrationTestDelegate : public ui::Responder {
 public:
  explicit RegistrationTestDelegate(rt::Class& cls) : ui::Responder(cls) {}
  // Answers true to the launch selector and does nothing else.
  bool did_finish(rt::Id, Dict) { return true; }
};

// App image whose delegate class is registered with the runtime by name when the image boots; the
// fixture constructor boots it.
platform::sim::AppImage registration_image() {
  platform::sim::AppImage image;
  image.delegate_class = "PushRegistrationTestDelegate";
  image.register_classes = [] {
    rt::ClassBuilder<RegistrationTestDelegate>("PushRegistrationTestDelegate", "UIResponder")
        .method(ui::sel::did_finish_launching, &RegistrationTestDelegate::did_finish)
        .define();
  };
  return image;
}

// The shared scripted adapter as a user who accepted: every field written, and
// a prompt answer reports the types to the facade.
std::shared_ptr<push_test::ScriptedAdapter> acceptedAdapter() {
  auto adapter = std::make_shared<push_test::ScriptedAdapter>();
  adapter->prompted = adapter->answered = adapter->accepted = true;
  adapter->provisional = false;
  // Gives notification_types 15 in the create and update records the tests expect.
  adapter->types = 15;
  adapter->promptReportsTypes = true;
  return adapter;
}

// Records, for each change, whether it arrived on the main thread and the user id before and
// after; the mutex covers the vectors because the test reads them at the end under the same lock.
class SubscriptionRecorder : public OSSubscriptionObserver {
 public:
  void onOSSubscriptionChanged(const std::shared_ptr<OSSubscriptionStateChanges>& changes) override {
    std::lock_guard lock(mutex);
    onMain.push_back(platform::dispatch::is_main_thread());
    from.push_back(changes->from()->userId());
    to.push_back(changes->to()->userId());
  }
  std::mutex mutex;
  std::vector<bool> onMain;
  std::vector<std::optional<std::string>> from, to;
};

// Counts the calls of a success and a failure block.
struct Calls {
  // Guards the counters and result, since the blocks can run on another thread while the test
  // polls counts().
  std::mutex mutex;
  int success = 0, failure = 0;
  // The dictionary handed to the last success call; stays nullopt when success is called without
  // one, as for an unchanged token.
  std::optional<Dict> result;
  OSResultSuccessBlock onSuccess() {
    // Captures this: the Calls object must stay alive until every block it handed out has run,
    // which is why tests wait on counts() before leaving scope.
    return [this](const std::optional<Dict>& r) {
      std::lock_guard lock(mutex);
      ++success;
      result = r;
    };
  }
  OSFailureBlock onFailure() {
    return [this](const foundation::Error&) {
      std::lock_guard lock(mutex);
      ++failure;
    };
  }
  std::pair<int, int> counts() {
    std::lock_guard lock(mutex);
    return {success, failure};
  }
};

class RegistrationTest : public ::testing::Test {
 protected:
  // The manual clock is installed before the harness boots, so start-up timers and stored times
  // run on it; the push fake is on, and the profile sets the device token to "none" and the vendor
  // id to kVendorId.
  RegistrationTest()
      : clock_(platform::testing::ManualClock::install()),
        harness_(std::make_unique<testing::Harness>(testing::HarnessOptions{
            .fakes = {testing::Fake::push},
            .profile = {{"push", {{"device_token", "none"}}}, {"vendor_identifier", kVendorId}}})) {
    // adapter_ is already built by its member initializer here, and is set before boot so start-up
    // sees it.
    RerAviror::setOsNotificationSettings(adapter_);
    app_ = &harness_->boot_app(registration_image());
  }
  ~RegistrationTest() override {
    // Clears facade and registration statics and puts log thresholds back to warn, because some
    // tests raise the level to verbose.
    RerAviror::clearStatics();
    RerAvirorRegistration::resetForTesting();
    setLogThresholds(kLogWarn, kLogNone);
  }

  // As a new launch of the client would start: no statics, this adapter.
  void restartClient() {
    // Same reset as the destructor, then the adapter is set again, since the tests re-set it after
    // every clearStatics.
    RerAviror::clearStatics();
    RerAvirorRegistration::resetForTesting();
    RerAviror::setOsNotificationSettings(adapter_);
  }

  testing::fakes::PushService& fake() { return harness_->push(); }
  platform::os::UserDefaults& defaults() { return platform::os::UserDefaults::standard(); }
  // Stores a value built in place (a moved temporary trips a false warning of sanitizer builds).
  template <class T>
  void put(std::string_view key, T value) {
    // std::in_place builds the Value inside the optional rather than moving one in.
    defaults().set(key, std::optional<Value>(std::in_place, std::move(value)));
  }
  // Seconds since 1970 from the dispatch clock, which here is the manual clock, in the same unit
  // as GT_LAST_CLOSED_TIME, so registeredBefore(60) stores now() - 60.
  double now() const { return platform::dispatch::Clock::current().now_since_1970(); }

  // A device registered earlier: app id, player id, a push token and the last session time.
  void registeredBefore(double secondsAgo, std::optional<std::string> token = "ab12") {
    // Writes the stored defaults and then the in-memory state to match, so the facade and the
    // defaults agree on app id, player, token and types.
    put("GT_APP_ID", kAppId);
    put("GT_PLAYER_ID", std::string("p1"));
    if (token) put("GT_DEVICE_TOKEN", *token);
    put("GT_LAST_CLOSED_TIME", now() - secondsAgo);
    RerAviror::initAppId(kAppId, std::nullopt);
    // Called for its effect on the facade's permission state; the tests call it the same way after
    // changing adapter fields.
    adapter_->getNotificationPermissionState();
    auto subscription = RerAviror::currentSubscriptionState();
    subscription->setUserId("p1");
    if (token) subscription->setPushToken(*token);
    // Makes the last-sent types equal the adapter's, so sendNotificationTypesUpdate reports no
    // change until a test alters them.
    RerAviror::setLastNotificationTypes(adapter_->types);
  }
  // Runs registerUser and waits until the registration queue has decided.
  void registerNow() {
    RerAviror::registerUser();
    // The queue may be absent (it is when consent is required), hence the guard; an empty sync
    // block returns only after work already queued has run.
    if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
  }
  // Waits until the registration's answer has been handled on the main thread.
  bool settle() {
    // False if registration is still in progress after 30 s.
    return harness_->run_until([] { return !RerAviror::registrationInProgress(); }, std::chrono::seconds(30));
  }
  bool waitForCount(std::string_view method, std::string_view path, std::size_t n) {
    // At least n, not exactly n; tests check exact counts separately.
    return fake().wait_for([&] { return fake().count(method, path) >= n; }, std::chrono::seconds(30));
  }
  ordered body(const testing::fakes::RecordedRequest& request) { return ordered::parse(request.body); }
  void advance(double seconds) {
    // Moving the clock alone runs nothing; pending main-loop work, including delayed
    // registrations, fires only in run_pending.
    clock_->advance(platform::dispatch::Duration(seconds));
    platform::dispatch::RunLoop::main().run_pending();
  }
  std::vector<std::string> logLines() { return harness_->capture().log_lines(); }
  // Waits for the answer of a types update, which touches the facade state.
  bool typesUpdateAnswered() {
    // The delay flag clears when a types update is answered, so waiting on it waits for the
    // answer.
    return fake().wait_for([] { return !RerAviror::shouldDelaySubscriptionSettingsUpdate(); }, std::chrono::seconds(30));
  }

  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::unique_ptr<testing::Harness> harness_;
  ui::Application* app_ = nullptr;
  // Declared last but still built before the constructor body runs, which hands it to the facade.
  std::shared_ptr<push_test::ScriptedAdapter> adapter_ = acceptedAdapter();
};

TEST_F(RegistrationTest, FirstRunCreatesThePlayerWithTheTokenAndAnnouncesIt) {
  auto observer = std::make_shared<SubscriptionRecorder>();
  RerAviror::addSubscriptionObserver(observer);
  std::vector<std::pair<std::string, std::optional<std::string>>> ids;
  RerAviror::IdsAvailable([&](const std::string& id, const std::optional<std::string>& token) {
    ids.emplace_back(id, token);
  });

  // Requests besides start-up's parameters download, which may be answered at any time.
  const auto requestsBesideParameters = [&] {
    std::size_t others = 0;
    // Start-up's parameters download may be answered at any moment, so the counts here leave it
    // out.
    for (const auto& r : fake().requests()) others += r.path.find("/ios_params.js") == std::string::npos;
    return others;
  };

  // Auto-prompt off in the settings dictionary.
  RerAviror::initWithLaunchOptions(std::nullopt, kAppId, nullptr, nullptr, Dict{{"kOSSettingsKeyAutoPrompt", false}});
  // The prompt answer started a token request, so registration waits for the token.
  EXPECT_TRUE(RerAviror::waitingForApnsResponse());
  // Ten seconds is still inside the wait window, so no request goes out.
  advance(10);
  EXPECT_EQ(requestsBesideParameters(), 0u);

  // The eight bytes become the identifier "ab01cdef007f10ff" checked below, their lower-case hex.
  RerAviror::didRegisterForRemoteNotifications(app_, foundation::Bytes{0xAB, 0x01, 0xCD, 0xEF, 0x00, 0x7F, 0x10, 0xFF});
  ASSERT_TRUE(waitForCount("POST", "/api/v1/players", 1));
  ASSERT_TRUE(settle());
  // Two 31 s steps pass the delayed registration's time; the test then expects that still only one
  // non-parameters request was made.
  advance(31);  // the delayed registration from start-up finds nothing to do
  advance(31);
  if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
  ASSERT_TRUE(settle());

  // Besides start-up's parameters download, exactly one request: the create.
  ASSERT_EQ(requestsBesideParameters(), 1u);
  const auto sent = fake().requests("POST", "/api/v1/players");
  ASSERT_EQ(sent.size(), 1u);
  const ordered record = body(sent[0]);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // The ordered json keeps the body's key order, so this checks order as well as the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "device_os", "timezone", "device_type", "ad_id", "sdk",
                                            "device_model", "game_version", "net_type", "sdk_type", "ios_bundle",
                                            "language", "notification_types", "identifier"}));
  EXPECT_EQ(record["app_id"], kAppId);
  EXPECT_EQ(record["device_os"], "13.5");
  EXPECT_TRUE(record["timezone"].is_number_integer());
  EXPECT_EQ(record["device_type"], 0);
  EXPECT_EQ(record["ad_id"], kVendorId);
  EXPECT_EQ(record["sdk"], "020809");
  EXPECT_EQ(record["device_model"], "iPhone12,1");
  EXPECT_EQ(record["game_version"], "1");
  EXPECT_TRUE(record["net_type"].is_number_integer());
  EXPECT_EQ(record["sdk_type"], "native");
  EXPECT_EQ(record["ios_bundle"], "org.example.intranet");
  EXPECT_EQ(record["language"], "en-US");
  // The accepted adapter's 15.
  EXPECT_EQ(record["notification_types"], 15);
  EXPECT_EQ(record["identifier"], "ab01cdef007f10ff");

  const std::string playerId = fake().player_id();
  EXPECT_EQ(RerAviror::getPermissionSubscriptionState()->subscriptionStatus()->userId(), playerId);
  EXPECT_EQ(defaults().string("GT_PLAYER_ID"), playerId);
  harness_->run_until([&] { return !ids.empty(); });
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], (std::pair<std::string, std::optional<std::string>>{playerId, "ab01cdef007f10ff"}));
  std::lock_guard lock(observer->mutex);
  ASSERT_FALSE(observer->to.empty());
  EXPECT_EQ(observer->to.back(), playerId);
  // nullopt: there was no player id before the create.
  EXPECT_EQ(observer->from.back(), std::nullopt);
  // Every observer call is expected on the main thread.
  for (bool onMain : observer->onMain) EXPECT_TRUE(onMain);
}

TEST_F(RegistrationTest, TokenRequestWithinTheWaitWindowDefersRegistration) {
  RerAviror::initWithLaunchOptions(std::nullopt, kAppId, nullptr, nullptr, Dict{{"kOSSettingsKeyAutoPrompt", false}});
  ASSERT_TRUE(RerAviror::waitingForApnsResponse());
  // Without a token the create omits identifier and carries -14 as its types, the value the test
  // expects.
  advance(31);  // 31 s after start-up the wait window is over: the create request goes without a token
  ASSERT_TRUE(waitForCount("POST", "/api/v1/players", 1));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(body(fake().requests("POST", "/api/v1/players")[0]).contains("identifier"));
  EXPECT_EQ(body(fake().requests("POST", "/api/v1/players")[0])["notification_types"], -14);
}

TEST_F(RegistrationTest, SessionRule) {
  struct Case {
    std::string name;
    double secondsAgo;
    bool highPriority;
    bool sent;
  };
  // Boundary of the session rule: 30 s away is not sent, 31 s is; high priority sends even at 5 s.
  const std::vector<Case> cases = {
      {"20 s away", 20, false, false},
      {"exactly 30 s away", 30, false, false},
      {"31 s away", 31, false, true},
      {"5 s away, high priority", 5, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per row; registeredBefore rewrites the stored state each time.
    fake().clear_requests();
    registeredBefore(c.secondsAgo);
    RerAviror::setNextRegistrationHighPriority(c.highPriority);
    registerNow();
    ASSERT_TRUE(settle());
    EXPECT_EQ(fake().count("POST", "/api/v1/players/p1/on_session"), c.sent ? 1u : 0u);
    EXPECT_EQ(fake().count(), c.sent ? 1u : 0u);
    if (c.sent) {
      const ordered record = body(fake().requests()[0]);
      // A session record leaves out sdk_type and ios_bundle, which the create carries, but keeps
      // the identifier.
      EXPECT_FALSE(record.contains("sdk_type"));
      EXPECT_FALSE(record.contains("ios_bundle"));
      EXPECT_EQ(record["identifier"], "ab12");
      // Sending clears the high-priority flag and stores now as the last closed time.
      EXPECT_FALSE(RerAviror::nextRegistrationHighPriority());
      EXPECT_DOUBLE_EQ(defaults().real("GT_LAST_CLOSED_TIME"), now());
    }
  }
}

TEST_F(RegistrationTest, FirstSessionEverStoresTheTimeAndRegisters) {
  registeredBefore(0);
  // With no stored session time, shouldRegisterNow answers true and stores now.
  defaults().remove("GT_LAST_CLOSED_TIME");
  EXPECT_TRUE(RerAviror::shouldRegisterNow());
  EXPECT_DOUBLE_EQ(defaults().real("GT_LAST_CLOSED_TIME"), now());
  RerAviror::setRequiresUserPrivacyConsent(true);
  // With consent required nothing registers and no register queue is even made.
  registerNow();
  EXPECT_FALSE(RerAviror::shouldRegisterNow());
  EXPECT_FALSE(RerAviror::getRegisterQueue().has_value());
  // Reset here as well as by the destructor's clearStatics.
  RerAviror::setRequiresUserPrivacyConsent(false);
}

TEST_F(RegistrationTest, RegistrationCancelsTheDelayedOneButNotTheTagSend) {
  registeredBefore(60);
  bool tagSend = false;
  // Scheduled on the same perform target as the delayed registration but under another name, so
  // cancelling the registration must leave it.
  performOnMainThreadAfterDelay(RerAviror::performTarget(), "sendTagsToServer", 5.0, [&] { tagSend = true; });
  RerAviror::registerUserAfterDelay();
  RerAviror::registerUserAfterDelay();  // replaces the first
  registerNow();                        // cancels from the registration queue
  ASSERT_TRUE(settle());
  EXPECT_EQ(fake().count("POST", "/api/v1/players/p1/on_session"), 1u);
  // The last session is set 60 s back again, so a delayed registration that survived would send a
  // second on_session.
  put("GT_LAST_CLOSED_TIME", now() - 60);
  advance(31);
  if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
  ASSERT_TRUE(settle());
  EXPECT_TRUE(tagSend);
  EXPECT_EQ(fake().count("POST", "/api/v1/players/p1/on_session"), 1u);
}

// Tags given before any player id go inside the create record; the success block receives the tags
// and the pending set is emptied.
TEST_F(RegistrationTest, TagsWaitingBeforeThePlayerIdRideInTheCreateRecord) {
  RerAviror::initAppId(kAppId, std::nullopt);
  Calls tags;
  RerAviror::sendTags(Dict{{"team", "blue"}}, tags.onSuccess(), tags.onFailure());
  registerNow();
  ASSERT_TRUE(settle());
  ASSERT_EQ(fake().count("POST", "/api/v1/players"), 1u);
  EXPECT_EQ(nlohmann::json::parse(fake().requests("POST", "/api/v1/players")[0].body)["tags"],
            (nlohmann::json{{"team", "blue"}}));
  EXPECT_EQ(tags.counts(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(tags.result, (Dict{{"team", "blue"}}));
  EXPECT_FALSE(RerAviror::hasPendingTags());
}

// While the session's answer is held, a further trigger is dropped even at high priority: one
// on_session in all.
TEST_F(RegistrationTest, TriggerWhileTheAnswerIsHeldIsDropped) {
  registeredBefore(60);
  fake().on("POST", "/api/v1/players/p1/on_session", fake().held_until_released());
  registerNow();
  ASSERT_TRUE(waitForCount("POST", "/api/v1/players/p1/on_session", 1));
  EXPECT_TRUE(RerAviror::registrationInProgress());
  RerAviror::setNextRegistrationHighPriority(true);
  registerNow();
  fake().release_held();
  ASSERT_TRUE(settle());
  EXPECT_EQ(fake().count("POST", "/api/v1/players/p1/on_session"), 1u);
}

TEST_F(RegistrationTest, EmailPlayerGetsItsOwnOnSession) {
  struct Case {
    std::string name;
    bool requiresAuth;
    std::optional<std::string> authCode;
    bool emailSent;
  };
  // The e-mail player gets its own on_session, except when auth is required and no code is stored.
  const std::vector<Case> cases = {
      {"auth code", true, "hash-1", true},
      {"no auth needed", false, std::nullopt, true},
      {"auth needed, no code", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per row; the adapter is set again afterwards, as restartClient does.
    RerAviror::clearStatics();
    fake().clear_requests();
    put("GT_EMAIL_PLAYER_ID", std::string("e1"));
    // The e-mail flags are stored before registeredBefore so this row's registration reads them.
    put("GT_REQUIRE_EMAIL_AUTH", c.requiresAuth);
    if (c.authCode) {
      put("GT_EMAIL_AUTH_CODE", *c.authCode);
    } else {
      defaults().remove("GT_EMAIL_AUTH_CODE");
    }
    RerAviror::setOsNotificationSettings(adapter_);
    registeredBefore(60);
    registerNow();
    ASSERT_TRUE(settle());
    ASSERT_EQ(fake().count("POST", "/api/v1/players/p1/on_session"), 1u);
    const ordered pushRecord = body(fake().requests("POST", "/api/v1/players/p1/on_session")[0]);
    EXPECT_EQ(pushRecord["device_type"], 0);
    // The push record never carries the auth hash.
    EXPECT_FALSE(pushRecord.contains("email_auth_hash"));
    ASSERT_EQ(fake().count("POST", "/api/v1/players/e1/on_session"), c.emailSent ? 1u : 0u);
    if (!c.emailSent) continue;
    const ordered emailRecord = body(fake().requests("POST", "/api/v1/players/e1/on_session")[0]);
    EXPECT_EQ(emailRecord["device_type"], 11);
    EXPECT_EQ(emailRecord.contains("email_auth_hash"), c.authCode.has_value());
    if (c.authCode) {
      EXPECT_EQ(emailRecord["email_auth_hash"], *c.authCode);
    }
    EXPECT_FALSE(emailRecord.contains("identifier"));
    // Same record otherwise, same key order.
    ordered expected = pushRecord;
    expected.erase("identifier");
    expected["device_type"] = 11;
    if (c.authCode) expected["email_auth_hash"] = *c.authCode;
    // Comparing the dumps checks key order too.
    EXPECT_EQ(emailRecord.dump(), expected.dump());
    EXPECT_EQ(defaults().string("GT_EMAIL_PLAYER_ID"), "e1");
  }
}

TEST_F(RegistrationTest, BatchFailureLogsBothKeysAndTheNextCallIsHighPriority) {
  put("GT_EMAIL_PLAYER_ID", std::string("e1"));
  registeredBefore(60);
  // The push player's on_session answers 404 and the e-mail player's an empty 201; both are
  // expected to be logged as failures.
  fake().on("POST", "/api/v1/players/p1/on_session", FakeService::not_found_json());
  fake().on("POST", "/api/v1/players/e1/on_session", FakeService::empty(201));
  harness_->capture().clear();
  registerNow();
  ASSERT_TRUE(settle());
  std::vector<std::string> failures;
  for (const auto& line : logLines())
    if (line.find("Encountered error during") != std::string::npos) failures.push_back(line);
  ASSERT_EQ(failures.size(), 2u);
  // rfind(prefix, 0) == 0 is a prefix test.
  EXPECT_EQ(failures[0].rfind("ERROR: Encountered error during push registration with RerAviror: Error Domain=RerAvirorError Code=404", 0), 0u);
  EXPECT_EQ(failures[1].rfind("ERROR: Encountered error during email registration with RerAviror: Error Domain=RerAvirorError Code=201", 0), 0u);
  EXPECT_TRUE(RerAviror::nextRegistrationHighPriority());

  fake().clear_overrides();
  // It is sent because the failure set high priority; the success then clears the flag.
  registerNow();  // within 30 s of the last session, still sent
  ASSERT_TRUE(settle());
  EXPECT_EQ(fake().count("POST", "/api/v1/players/p1/on_session"), 2u);
  EXPECT_FALSE(RerAviror::nextRegistrationHighPriority());
}

TEST_F(RegistrationTest, RepliesWithoutAUsableIdStoreNothing) {
  struct Case {
    std::string name;
    testing::fakes::Handler answer;
  };
  // Each answer lacks a usable string id: no body, an array, a number, an empty string.
  const std::vector<Case> cases = {
      {"empty body", FakeService::empty(200)},
      {"array", FakeService::json(200, nlohmann::json::array({"id"}))},
      {"numeric id", FakeService::json(200, {{"id", 42}})},
      {"empty id", FakeService::json(200, {{"id", ""}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarted and player id removed per row, so every row sends a fresh create.
    restartClient();
    defaults().remove("GT_PLAYER_ID");
    RerAviror::initAppId(kAppId, std::nullopt);
    fake().on("POST", "/api/v1/players", c.answer);
    registerNow();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(RerAviror::currentSubscriptionState()->userId().has_value());
    EXPECT_FALSE(defaults().string("GT_PLAYER_ID").has_value());
  }
}

TEST_F(RegistrationTest, TokenBeforeThePlayerIdIsAnsweredOnceByTheRegistration) {
  RerAviror::initAppId(kAppId, std::nullopt);
  // Marked unanswered so the token alone does not start a registration.
  adapter_->answered = false;  // the token alone must not register yet
  adapter_->prompted = false;
  adapter_->accepted = false;
  adapter_->getNotificationPermissionState();
  Calls calls;
  RerAviror::updateDeviceToken("aa11", calls.onSuccess(), calls.onFailure());
  // The blocks stay uncalled until the registration runs.
  EXPECT_EQ(calls.counts(), (std::pair<int, int>{0, 0}));
  if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
  EXPECT_EQ(fake().count(), 0u);
  // The token is reported to the adapter as a successful APNs response.
  EXPECT_EQ(adapter_->apnsResponses, std::vector<bool>{true});

  // The delayed registration fires at 30 s and carries the token in its create.
  advance(30);  // the delayed registration
  ASSERT_TRUE(waitForCount("POST", "/api/v1/players", 1));
  ASSERT_TRUE(settle());
  EXPECT_EQ(body(fake().requests()[0])["identifier"], "aa11");
  harness_->run_until([&] { return calls.counts().first == 1; });
  EXPECT_EQ(calls.counts(), (std::pair<int, int>{1, 0}));
  // The token equals the one already stored, so success comes without a dictionary and no PUT is
  // made.
  EXPECT_EQ(calls.result, std::nullopt);  // the same token was stored: no PUT

  put("GT_LAST_CLOSED_TIME", now() - 60);
  registerNow();
  ASSERT_TRUE(settle());
  EXPECT_EQ(fake().count("POST", "/api/v1/players/" + fake().player_id() + "/on_session"), 1u);
  platform::dispatch::RunLoop::main().run_pending();
  // A later session does not call the token's blocks again.
  EXPECT_EQ(calls.counts(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(fake().count("PUT", "/api/v1/players/" + fake().player_id()), 0u);
}

// A token that arrives while the create is on the wire: its own registerUser
// is dropped, so the create's answer gives it to the new player.
TEST_F(RegistrationTest, ATokenGivenWhileTheCreateIsHeldReachesTheService) {
  struct Case {
    std::string name;
    std::optional<std::string> inCreate;  // the token the create carried
  };
  const std::vector<Case> cases = {{"no token in the create", std::nullopt}, {"another token in the create", "bb22"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restartClient();
    defaults().remove("GT_PLAYER_ID");
    fake().clear_requests();
    RerAviror::initAppId(kAppId, std::nullopt);
    adapter_->getNotificationPermissionState();
    // The second row puts another token into the create, so the answer must still send aa11.
    if (c.inCreate) RerAviror::currentSubscriptionState()->setPushToken(*c.inCreate);
    fake().on("POST", "/api/v1/players",
              fake().held_until_released(FakeService::json(200, {{"success", true}, {"id", fake().player_id()}})));
    registerNow();
    ASSERT_TRUE(waitForCount("POST", "/api/v1/players", 1));

    Calls calls;
    RerAviror::updateDeviceToken("aa11", calls.onSuccess(), calls.onFailure());
    if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
    EXPECT_EQ(fake().count(), 1u);  // dropped: the create is still on the wire
    fake().release_held();
    ASSERT_TRUE(settle());

    const ordered create = body(fake().requests("POST", "/api/v1/players")[0]);
    // identifier appears in the create only when a token was set before it.
    EXPECT_EQ(create.contains("identifier"), c.inCreate.has_value());
    const std::string player = "/api/v1/players/" + fake().player_id();
    ASSERT_TRUE(waitForCount("PUT", player, 1));
    const auto puts = fake().requests("PUT", player);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(body(puts[0])["identifier"], "aa11");
    // The token update's blocks get the PUT's answer.
    ASSERT_TRUE(harness_->run_until([&] { return calls.counts().first == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(calls.counts(), (std::pair<int, int>{1, 0}));
    EXPECT_TRUE(calls.result.has_value());
    EXPECT_EQ(fake().count("POST", "/api/v1/players"), 1u);
    // Overrides are cleared per row so the held handler does not catch the next row's create.
    fake().clear_overrides();
  }
}

// A token given to an existing player while its on_session is on the wire
// goes out once, by the token update itself; the session's answer only
// sends a token that waited for a player id.
TEST_F(RegistrationTest, ATokenGivenDuringAnExistingPlayersSessionIsSentOnce) {
  registeredBefore(60);
  fake().on("POST", "/api/v1/players/p1/on_session",
            fake().held_until_released(FakeService::json(200, {{"success", true}, {"id", "p1"}})));
  registerNow();
  ASSERT_TRUE(waitForCount("POST", "/api/v1/players/p1/on_session", 1));
  EXPECT_EQ(body(fake().requests("POST", "/api/v1/players/p1/on_session")[0])["identifier"], "ab12");

  harness_->capture().clear();
  // Log level is raised so each PUT leaves a line to count.
  RerAviror::setLogLevel(kLogVerbose, kLogNone);  // each PUT logs a line as it is made
  Calls calls;
  RerAviror::updateDeviceToken("cd34", calls.onSuccess(), calls.onFailure());
  ASSERT_TRUE(waitForCount("PUT", "/api/v1/players/p1", 1));
  ASSERT_TRUE(harness_->run_until([&] { return calls.counts().first == 1; }, std::chrono::seconds(30)));

  fake().release_held();
  ASSERT_TRUE(settle());  // the answer was handled whole on the main thread
  std::size_t puts = 0;
  // Counting log lines as well as requests shows the session's answer made no PUT of its own.
  for (const auto& line : logLines()) puts += line.find("Calling RerAviror PUT updated pushToken!") != std::string::npos;
  EXPECT_EQ(puts, 1u);
  EXPECT_EQ(fake().count("PUT", "/api/v1/players/p1"), 1u);
  EXPECT_EQ(body(fake().requests("PUT", "/api/v1/players/p1")[0])["identifier"], "cd34");
  EXPECT_EQ(calls.counts(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(RerAviror::currentSubscriptionState()->pushToken(), "cd34");
  fake().clear_overrides();
}

// Calls registerUser from another thread the moment the e-mail player's id
// is stored, which the create's answer does before it handles the push
// player's id, and waits until the registration queue has decided.
class RegistrationRaceHook : public OSEmailSubscriptionStateObserver {
 public:
  void onChanged(const std::shared_ptr<OSEmailSubscriptionState>& state) override {
    // exchange makes it fire once only; ids other than e1 are ignored.
    if (state->emailUserId() != "e1" || fired.exchange(true)) return;
    std::thread other([] {
      RerAviror::registerUser();
      if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
    });
    // Joining makes the notifying thread wait until the other thread's registerUser has been
    // decided.
    other.join();
  }
  std::atomic<bool> fired{false};
};

TEST_F(RegistrationTest, RegisterUserFromAnotherThreadWhileTheCreateIsAnsweredSendsNoSecondCreate) {
  // The race is repeated in twenty rounds, each reset to a device with an e-mail player but no
  // push player.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RerAviror::clearStatics();
    RerAvirorRegistration::resetForTesting();
    defaults().remove("GT_PLAYER_ID");
    defaults().remove("GT_LAST_CLOSED_TIME");
    put("GT_EMAIL_PLAYER_ID", std::string("e1"));
    put("GT_REQUIRE_EMAIL_AUTH", false);
    RerAviror::setOsNotificationSettings(adapter_);
    fake().clear_requests();
    RerAviror::initAppId(kAppId, std::nullopt);
    adapter_->getNotificationPermissionState();
    fake().on("POST", "/api/v1/players",
              fake().held_until_released(FakeService::json(200, {{"success", true}, {"id", fake().player_id()}})));
    // Listens for the e-mail id being stored, the moment the create's answer writes it.
    auto hook = std::make_shared<RegistrationRaceHook>();
    auto email = RerAviror::currentEmailSubscriptionState();
    email->observable()->addObserver(hook);
    registerNow();
    ASSERT_TRUE(waitForCount("POST", "/api/v1/players", 1));

    // Another thread keeps calling registerUser while the answer is handled.
    std::atomic<bool> handled{false};
    std::thread hammer([&handled] {
      // Bounded at 100000 calls so it ends even if the answer never settles.
      for (int i = 0; i < 100000 && !handled.load(); ++i) {
        RerAviror::registerUser();
        if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
      }
    });
    fake().release_held();
    const bool settled = harness_->run_until(
        [] { return RerAviror::currentSubscriptionState()->userId().has_value() && !RerAviror::registrationInProgress(); },
        std::chrono::seconds(30));
    // Set and joined before the asserts: an ASSERT returning with the thread still joinable would
    // end the process.
    handled = true;
    hammer.join();
    if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
    ASSERT_TRUE(settled);
    ASSERT_TRUE(settle());
    // Removed each round so state changes in later rounds do not reach an old hook.
    email->observable()->removeObserver(hook.get());
    EXPECT_TRUE(hook->fired.load());
    // Exactly one create despite the calls from both threads.
    EXPECT_EQ(fake().count("POST", "/api/v1/players"), 1u);
    EXPECT_EQ(defaults().string("GT_PLAYER_ID"), fake().player_id());
    fake().clear_overrides();
  }
}

TEST_F(RegistrationTest, TokenUpdateWithAPlayerId) {
  registeredBefore(5);
  Calls same;
  // The stored token again: success at once with no dictionary, and the flag stays clear.
  RerAviror::updateDeviceToken("ab12", same.onSuccess(), same.onFailure());
  EXPECT_EQ(same.counts(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(same.result, std::nullopt);
  EXPECT_FALSE(RerAviror::nextRegistrationHighPriority());

  // The entry point's text is the bytes in lower-case hex.
  RerAviror::didRegisterForRemoteNotifications(app_, foundation::Bytes{0x0C, 0xD3});
  // 0x0C, 0xD3 becomes "0cd3" in the PUT.
  ASSERT_TRUE(waitForCount("PUT", "/api/v1/players/p1", 1));
  EXPECT_EQ(nlohmann::json::parse(fake().requests("PUT", "/api/v1/players/p1")[0].body),
            (nlohmann::json{{"app_id", kAppId}, {"notification_types", 15}, {"identifier", "0cd3"}}));
  // A changed token sets high priority for the next registration.
  EXPECT_TRUE(RerAviror::nextRegistrationHighPriority());

  Calls changed;
  RerAviror::updateDeviceToken("cd34", changed.onSuccess(), changed.onFailure());
  ASSERT_TRUE(waitForCount("PUT", "/api/v1/players/p1", 2));
  fake().wait_for([&] { return changed.counts().first == 1; }, std::chrono::seconds(30));
  EXPECT_EQ(changed.counts(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(nlohmann::json::parse(fake().requests("PUT", "/api/v1/players/p1")[1].body)["identifier"], "cd34");
  EXPECT_EQ(RerAviror::currentSubscriptionState()->pushToken(), "cd34");
  // The two PUTs are all the requests made.
  EXPECT_EQ(fake().count(), 2u);
}

TEST_F(RegistrationTest, EmptyTokenDataIsRejected) {
  registeredBefore(5);
  harness_->capture().clear();
  // Set beforehand to show that empty data leaves it set.
  RerAviror::setWaitingForApnsResponse(true);
  RerAviror::didRegisterForRemoteNotifications(app_, foundation::Bytes{});
  EXPECT_EQ(RerAviror::currentSubscriptionState()->pushToken(), "ab12");
  EXPECT_TRUE(RerAviror::waitingForApnsResponse());
  ASSERT_EQ(logLines().size(), 1u);
  // Exactly one line, starting "ERROR: ".
  EXPECT_EQ(logLines()[0].rfind("ERROR: ", 0), 0u);
}

TEST_F(RegistrationTest, TokenRefusalTable) {
  struct Case {
    std::string name;
    std::int64_t code;
    std::string description;
    std::int32_t status;
    std::string message;  // the start of the logged line
  };
  // Code and description pick the status and the logged line; code 3000 splits on the description
  // text.
  const std::vector<Case> cases = {
      {"capability off", 3000, "no valid 'aps-environment' entitlement string found for application", -13,
       "ERROR: ERROR! 'Push Notification' capability not turned on! Enable it in Xcode under 'Project Target' -> "
       "Capability."},
      {"other 3000", 3000, "something else", -17,
       "ERROR: ERROR! Unknown 3000 error returned from APNs when getting a push token: Error Domain=NSCocoaErrorDomain "
       "Code=3000"},
      {"simulator", 3010, "remote notifications are not supported in the simulator", -15,
       "ERROR: Error! iOS Simulator does not support push! Please test on a real iOS device. Error: Error "
       "Domain=NSCocoaErrorDomain Code=3010"},
      {"anything else", 5, "other", -16,
       "ERROR: Error registering for Apple push notifications! Error: Error Domain=NSCocoaErrorDomain Code=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restartClient();
    // The adapter is shared by the rows, so its recorded responses are cleared per row.
    adapter_->apnsResponses.clear();
    registeredBefore(5);
    RerAviror::setWaitingForApnsResponse(true);
    harness_->capture().clear();
    RerAviror::handleDidFailRegisterForRemoteNotification(
        foundation::Error("NSCocoaErrorDomain", c.code, {{"NSLocalizedDescription", c.description}}));
    // A refusal ends the wait, reports false to the adapter and leaves no usable token.
    EXPECT_FALSE(RerAviror::waitingForApnsResponse());
    EXPECT_EQ(RerAviror::mSubscriptionStatus(), c.status);
    EXPECT_EQ(RerAviror::getNotificationTypes(), c.status);
    EXPECT_FALSE(RerAviror::getUsableDeviceToken().has_value());
    EXPECT_EQ(adapter_->apnsResponses, std::vector<bool>{false});
    bool found = false;
    for (const auto& line : logLines()) found = found || line.rfind(c.message, 0) == 0;
    EXPECT_TRUE(found);
    // The status goes to the service as the types value.
    ASSERT_TRUE(waitForCount("PUT", "/api/v1/players/p1", 1));
    const auto puts = fake().requests("PUT", "/api/v1/players/p1");
    EXPECT_EQ(nlohmann::json::parse(puts.back().body)["notification_types"], c.status);
    // The answer is awaited so the delay flag is clear before the next row.
    ASSERT_TRUE(typesUpdateAnswered());
    fake().clear_requests();
  }
}

TEST_F(RegistrationTest, NotificationTypesUpdate) {
  // With no player id no update is sent.
  EXPECT_FALSE(RerAviror::sendNotificationTypesUpdate());  // no player id
  registeredBefore(5);
  EXPECT_FALSE(RerAviror::sendNotificationTypesUpdate());  // unchanged
  adapter_->types = 7;
  adapter_->getNotificationPermissionState();
  // Types changed from 15 to 7, so one PUT with app_id and types only, and 7 becomes the last
  // types.
  EXPECT_TRUE(RerAviror::sendNotificationTypesUpdate());
  EXPECT_EQ(RerAviror::lastNotificationTypes(), 7);
  ASSERT_TRUE(waitForCount("PUT", "/api/v1/players/p1", 1));
  EXPECT_EQ(nlohmann::json::parse(fake().requests()[0].body),
            (nlohmann::json{{"app_id", kAppId}, {"notification_types", 7}}));
  EXPECT_FALSE(RerAviror::sendNotificationTypesUpdate());  // sent already
  ASSERT_TRUE(typesUpdateAnswered());

  RerAviror::setRequiresUserPrivacyConsent(true);
  adapter_->types = 3;
  // With consent required no update goes out even for changed types.
  EXPECT_FALSE(RerAviror::sendNotificationTypesUpdate());
  RerAviror::setRequiresUserPrivacyConsent(false);
}

TEST_F(RegistrationTest, FailedTypesUpdateStillDeliversTheDelayedSubscriptionChange) {
  adapter_->accepted = false;
  adapter_->types = 0;
  registeredBefore(5);
  auto subscription = RerAviror::currentSubscriptionState();
  ASSERT_FALSE(subscription->accpeted());
  // The PUT is held and then fails.
  fake().on("PUT", "/api/v1/players/p1", fake().held_until_released(FakeService::unavailable_html()));
  adapter_->types = 7;
  ASSERT_TRUE(RerAviror::sendNotificationTypesUpdate());
  ASSERT_TRUE(waitForCount("PUT", "/api/v1/players/p1", 1));
  // The OS reports the permission while the update is on the wire: held back.
  adapter_->accepted = true;
  adapter_->getNotificationPermissionState();
  // A permission change that arrives while the update is on the wire is held back: accepted stays
  // false.
  EXPECT_TRUE(RerAviror::shouldDelaySubscriptionSettingsUpdate());
  EXPECT_FALSE(subscription->accpeted());
  fake().release_held();  // the update fails
  // After the failure the held-back change is still applied.
  ASSERT_TRUE(fake().wait_for([&] { return subscription->accpeted(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(RerAviror::shouldDelaySubscriptionSettingsUpdate());
  EXPECT_TRUE(subscription->subscribed());
}

TEST_F(RegistrationTest, TheTypesAnswerAppliesTheTypesOfItsMomentAndTheHeldBackMarkStays) {
  adapter_->accepted = false;
  adapter_->types = 0;
  registeredBefore(5);
  auto subscription = RerAviror::currentSubscriptionState();
  // The PUT is held, then succeeds.
  fake().on("PUT", "/api/v1/players/p1", fake().held_until_released(FakeService::json(200, {{"success", true}})));
  adapter_->types = 7;
  ASSERT_TRUE(RerAviror::sendNotificationTypesUpdate());
  ASSERT_TRUE(waitForCount("PUT", "/api/v1/players/p1", 1));
  adapter_->accepted = true;
  adapter_->getNotificationPermissionState();  // held back
  ASSERT_TRUE(subscription->delayedObserverUpdate());
  // The types fall to 0 before the answer: the answer applies 0, not the 7 it sent.
  adapter_->types = 0;
  fake().release_held();
  ASSERT_TRUE(typesUpdateAnswered());
  EXPECT_FALSE(subscription->accpeted());
  // The held-back mark survives the answer.
  EXPECT_TRUE(subscription->delayedObserverUpdate());

  // The mark stays, so the next answer re-applies the types again.
  fake().on("PUT", "/api/v1/players/p1", FakeService::json(200, {{"success", true}}));
  // The next answer re-applies with types 3, so accepted turns true while the mark stays set.
  adapter_->types = 3;
  ASSERT_TRUE(RerAviror::sendNotificationTypesUpdate());
  ASSERT_TRUE(fake().wait_for([&] { return subscription->accpeted(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(subscription->delayedObserverUpdate());
}

TEST_F(RegistrationTest, PurchasesGoToThePushAndEmailPlayers) {
  const foundation::Array purchases{Dict{{"sku", "s1"}, {"amount", 1.5}, {"iso", "EUR"}}};
  // With no player id nothing is sent.
  RerAviror::sendPurchases(purchases);  // no player id: nothing
  put("GT_EMAIL_PLAYER_ID", std::string("e1"));
  put("GT_EMAIL_AUTH_CODE", std::string("h1"));
  registeredBefore(5);
  RerAviror::sendPurchases(purchases);
  ASSERT_TRUE(waitForCount("POST", "/api/v1/players/e1/on_purchase", 1));
  ASSERT_TRUE(waitForCount("POST", "/api/v1/players/p1/on_purchase", 1));
  // One request to each player, and the e-mail one carries the stored auth hash.
  EXPECT_EQ(fake().count(), 2u);
  const auto push = nlohmann::json::parse(fake().requests("POST", "/api/v1/players/p1/on_purchase")[0].body);
  EXPECT_EQ(push["purchases"][0]["sku"], "s1");
  const auto email = nlohmann::json::parse(fake().requests("POST", "/api/v1/players/e1/on_purchase")[0].body);
  EXPECT_EQ(email["email_auth_hash"], "h1");
}

// Classes the platform never registers, as a device would provide them.
class FakeAdManager : public rt::Object {
 public:
  explicit FakeAdManager(rt::Class& cls) : rt::Object(cls) {}
  // The value returned by the advertisingTrackingEnabled method bound below.
  bool tracking = false;
};
class FakeCarrier : public rt::Object {
 public:
  explicit FakeCarrier(rt::Class& cls) : rt::Object(cls) {}
};
class FakeNetworkInfo : public rt::Object {
 public:
  explicit FakeNetworkInfo(rt::Class& cls) : rt::Object(cls) {}
};

TEST_F(RegistrationTest, AdvertisingIdAndCarrierFromClassesFoundByName) {
  const std::string adId = "0A1B2C3D-4E5F-4061-8273-A4B5C6D7E8F9";
  struct Case {
    std::string name;
    bool adClass, tracking, carrierClass;
    std::optional<std::string> carrierName;
    std::optional<std::string> asId, carrier;
  };
  // as_id is the id when tracking is on and "OptedOut" when it is off; the carrier key needs a
  // carrier class that gives a name.
  const std::vector<Case> cases = {
      {"no classes", false, false, false, std::nullopt, std::nullopt, std::nullopt},
      {"tracking off", true, false, false, std::nullopt, "OptedOut", std::nullopt},
      {"tracking on, carrier", true, true, true, "Carrier One", adId, "Carrier One"},
      {"carrier without a name", false, false, true, std::nullopt, std::nullopt, std::nullopt},
  };
  registeredBefore(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The classes for each row are defined inside this scope; the "no classes" row expects neither
    // key.
    rt::Runtime::Scope scope;
    if (c.adClass) {
      rt::ClassBuilder<FakeAdManager>("ASIdentifierManager", "NSObject")
          .method(device_sel::advertisingTrackingEnabled, [](FakeAdManager& m) { return m.tracking; })
          .method(device_sel::advertisingIdentifier, [adId](FakeAdManager&) { return *foundation::Uuid::parse(adId); })
          .class_method(device_sel::sharedManager,
                        [tracking = c.tracking](rt::Class& cls) -> rt::Id {
                          // Each sharedManager call builds a new manager carrying this row's
                          // tracking flag.
                          auto manager = std::make_shared<FakeAdManager>(cls);
                          manager->tracking = tracking;
                          return manager;
                        })
          .define();
    }
    if (c.carrierClass) {
      rt::Class& carrierCls =
          rt::ClassBuilder<FakeCarrier>("CTCarrier", "NSObject")
              .method(device_sel::carrierName, [name = c.carrierName](FakeCarrier&) { return name; })
              .define();
      rt::ClassBuilder<FakeNetworkInfo>("CTTelephonyNetworkInfo", "NSObject")
          .method(device_sel::subscriberCellularProvider,
                  [&carrierCls](FakeNetworkInfo&) -> rt::Id { return carrierCls.create(); })
          .define();
    }
    const Dict record = RerAviror::registrationRecord();
    const Value* asId = record.find("as_id");
    EXPECT_EQ(asId ? std::optional<std::string>(*asId->string()) : std::nullopt, c.asId);
    const Value* carrier = record.find("carrier");
    EXPECT_EQ(carrier ? std::optional<std::string>(*carrier->string()) : std::nullopt, c.carrier);
    if (c.asId && c.carrier) {
      // In table order: after the types value.
      const auto keys = record.keys();
      const auto at = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
      // In the record, the types value comes before as_id, which comes before carrier.
      EXPECT_LT(at("notification_types"), at("as_id"));
      EXPECT_LT(at("as_id"), at("carrier"));
    }
  }
}

TEST_F(RegistrationTest, TestTypeFollowsTheEmbeddedProfile) {
  struct Case {
    std::string name;
    std::optional<std::string> profile;
    std::optional<std::int64_t> testType;
  };
  // A property list giving aps-environment as development, with non-text bytes before and after
  // it.
  const std::string devProfile =
      "\x30\x82signed<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Entitlements</key>"
      "<dict><key>aps-environment</key><string>development</string></dict></dict></plist>\n\xff\xfe";
  const std::vector<Case> cases = {
      {"no profile", std::nullopt, std::nullopt},
      {"development", devProfile, 1},
      {"unreadable profile", std::string("no property list here"), std::nullopt},
  };
  registeredBefore(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is cleared so each row reads its own file; the file is removed first, so "no
    // profile" has none.
    RerAvirorMobileProvision::clearCache();
    const auto path = harness_->bundle_directory() / "embedded.mobileprovision";
    std::filesystem::remove(path);
    if (c.profile) std::ofstream(path, std::ios::binary) << *c.profile;
    const Dict record = RerAviror::registrationRecord();
    const Value* testType = record.find("test_type");
    // development gives test_type 1; a missing or unreadable profile gives no key.
    EXPECT_EQ(testType ? testType->as_int() : std::nullopt, c.testType);
  }
  RerAvirorMobileProvision::clearCache();
}

TEST_F(RegistrationTest, AbsentAppIdLeavesOutOnlyItsOwnKey) {
  const Dict record = RerAviror::registrationRecord();
  // No initAppId has been called, so app_id is left out while the first five keys keep their
  // order.
  EXPECT_FALSE(record.contains("app_id"));
  const auto keys = record.keys();
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"device_os", "timezone", "device_type", "ad_id", "sdk"}));
}

}  // namespace

// The subscription switch, over the feature fixture: it sends the types update.
namespace push_test {
namespace {

using push::RerAviror;

class SubscriptionSwitchCounter : public push::OSSubscriptionObserver {
 public:
  std::atomic<int> changes{0};
  // Counts changes only; atomic because the observer may be called off the test thread.
  void onOSSubscriptionChanged(const std::shared_ptr<push::OSSubscriptionStateChanges>&) override { ++changes; }
};

class SubscriptionSwitchTest : public FeatureTest {
 protected:
  platform::os::UserDefaults& defaults() { return platform::os::UserDefaults::standard(); }
};

TEST_F(SubscriptionSwitchTest, SubscriptionSwitch) {
  start();
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->prompted = adapter->answered = adapter->accepted = true;
  adapter->types = 7;
  RerAviror::setOsNotificationSettings(adapter);
  setPlayer("p1");
  RerAviror::currentSubscriptionState()->setPushToken("a1b2c3d4");
  auto observer = std::make_shared<SubscriptionSwitchCounter>();
  RerAviror::addSubscriptionObserver(observer);
  runMain();
  const int before = observer->changes;

  RerAviror::setSubscription(false);
  // Switching off stores "no", sets the delay and sends types -2, the value the test expects.
  EXPECT_EQ(defaults().string("RERAVIROR_SUBSCRIPTION"), "no");
  EXPECT_TRUE(RerAviror::shouldDelaySubscriptionSettingsUpdate());
  EXPECT_FALSE(RerAviror::currentSubscriptionState()->userSubscriptionSetting());
  ASSERT_TRUE(runUntil([&] { return count("PUT", "players/p1") == 1; }));
  EXPECT_EQ(body("PUT", "players/p1")["notification_types"], -2);
  settle();
  // Exactly one change reaches the observer once the update is answered.
  EXPECT_EQ(observer->changes, before + 1);

  RerAviror::setSubscription(true);
  // Switching on removes the stored key.
  EXPECT_FALSE(defaults().object("RERAVIROR_SUBSCRIPTION"));
  EXPECT_TRUE(RerAviror::currentSubscriptionState()->userSubscriptionSetting());
}

TEST_F(SubscriptionSwitchTest, ASwitchChangeWithNothingToSendDoesNotSilenceSubscriptionObservers) {
  start();
  auto observer = std::make_shared<SubscriptionSwitchCounter>();
  RerAviror::addSubscriptionObserver(observer);
  runMain();
  // No player id yet: no types update goes out, so none can end the delay.
  RerAviror::setSubscription(false);
  settle();
  EXPECT_EQ(fake().count(), 0u);
  EXPECT_FALSE(RerAviror::shouldDelaySubscriptionSettingsUpdate());
  const int before = observer->changes;
  RerAviror::setSubscription(true);
  RerAviror::currentSubscriptionState()->setAccepted(true);
  RerAviror::currentSubscriptionState()->setPushToken("a1b2c3d4");
  RerAviror::currentSubscriptionState()->setUserId(std::string("p1"));
  runMain();
  // Later state changes still reach the observer.
  EXPECT_GT(observer->changes, before);
  EXPECT_TRUE(RerAviror::currentSubscriptionState()->subscribed());
}

}  // namespace
}  // namespace push_test
