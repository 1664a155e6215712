// Received and opened processing: duplicates, the display modes, open reports,
// action ids, launch URLs, badge clearing and background pushes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/os/preferences.h"
#include "platform/runtime/runtime.h"
#include "platform/sim/app_image.h"
#include "platform/testing/manual_clock.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"
#include "platform/ui/view_controller.h"
#include "push/client/presentation.h"
#include "push/delivery/notification_dispatch.h"
#include "push/reraviror.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/states.h"
#include "testing/harness/harness.h"
#include "tests/push/support.h"

namespace {

namespace ui = platform::ui;
namespace rt = platform::rt;
using namespace push;
using platform::foundation::Array;
using platform::foundation::Dict;
using platform::foundation::Url;
using platform::foundation::Value;

// Passed to initAppId in the fixture and expected as "app_id" in every open-report body.
const std::string kProcessingAppId = "1b6a4e2c-5f0d-4c8e-9a3b-7d2f1e0c9b8a";
// Set as the subscription's user id and expected as "player_id" in open reports.
const std::string kPlayer = "player-1";

class ProcessingTestDelegate : public ui::Responder {
 public:
  explicit ProcessingTestDelegate(rt::Class& cls) : ui::Responder(cls) {}
  // Answers the launch selector with true so booting the app image succeeds.
  bool did_finish(rt::Id, Dict) { return true; }
};

// The app image names the delegate class, and register_classes defines it under that name, mapping
// did_finish_launching to the method above.
platform::sim::AppImage processing_image() {
  platform::sim::AppImage image;
  image.delegate_class = "PushProcessingTestDelegate";
  image.register_classes = [] {
    rt::ClassBuilder<ProcessingTestDelegate>("PushProcessingTestDelegate", "UIResponder")
        .method(ui::sel::did_finish_launching, &ProcessingTestDelegate::did_finish)
        .define();
  };
  return image;
}

// Records every call that reaches the presentation.
class ProcessingRecorder : public Presentation {
 public:
  // alerts holds each userInfo passed to showInAppAlert, requests and locals hold the payloads
  // passed to the two scheduling calls, and urls holds each web view URL as its absolute string.
  std::vector<Dict> alerts;
  std::vector<std::shared_ptr<OSNotificationPayload>> requests, locals;
  std::vector<std::string> urls;
  void showInAppAlert(const Dict& userInfo) override { alerts.push_back(userInfo); }
  void addNotificationRequest(const std::shared_ptr<OSNotificationPayload>& payload, FetchCompletion completion) override {
    requests.push_back(payload);
    // The completion runs at once with new_data, so BackgroundPushes counts one completion right
    // after the first rich push.
    if (completion) completion(ui::BackgroundFetchResult::new_data);
  }
  std::shared_ptr<platform::notify::LocalNotification> prepareUILocalNotification(
      const std::shared_ptr<OSNotificationPayload>& payload) override {
    locals.push_back(payload);
    auto local = platform::notify::LocalNotification::make();
    local->alert_body = payload->body().value_or("");
    local->fire_date = platform::foundation::Date{platform::foundation::Date::now().since_1970 + 60};  // stays scheduled
    return local;
  }
  void displayWebView(const Url& url) override { urls.push_back(url.absolute_string()); }
  std::shared_ptr<ui::ViewController> webVC() override { return nullptr; }
  // Both extension hooks return the content they are given, unchanged.
  std::optional<platform::notify::Content> didReceiveNotificationExtensionRequest(
      const platform::notify::Request&, std::optional<platform::notify::Content> content) override {
    return content;
  }
  std::optional<platform::notify::Content> serviceExtensionTimeWillExpireRequest(
      const platform::notify::Request&, std::optional<platform::notify::Content> content) override {
    return content;
  }
};

// The shared scripted adapter answering a fixed set of notification type
// bits and nothing else.
std::shared_ptr<push_test::ScriptedAdapter> typesAdapter() {
  // Seven is the fixed type set that the badge tests treat as allowing badges; BadgeClearing swaps
  // it for 6 to refuse them.
  auto adapter = std::make_shared<push_test::ScriptedAdapter>();
  adapter->types = 7;
  adapter->prompted = adapter->answered = adapter->accepted = std::nullopt;
  adapter->promptAnswers = false;
  return adapter;
}

// Keys in extra are set after the defaults and replace them. Passing a "custom" entry therefore
// swaps the whole section, which is how callers add "u" or "a" next to the id.
Dict customPush(const std::string& id, Dict extra = {}) {
  Dict d{{"aps", Dict{{"alert", "Hello " + id}}}, {"custom", Dict{{"i", id}}}};
  for (const auto& [k, v] : extra) d.set(k, v);
  return d;
}

class ProcessingTest : public ::testing::Test {
 protected:
  // systemVersion goes into the harness profile, so LegacyProcessingTest runs the same setup as
  // "9.3". Members are initialised in declaration order before this body runs, so adapter_ and
  // recorder_ already exist when they are installed. The two blocks append to received_ and
  // opened_.
  explicit ProcessingTest(std::string systemVersion = "13.5")
      : harness_(testing::HarnessOptions{.fakes = {testing::Fake::push},
                                         .profile = {{"system_version", systemVersion}}}) {
    app_ = &harness_.boot_app(processing_image());
    EXPECT_TRUE(RerAviror::initAppId(kProcessingAppId, std::nullopt));
    RerAviror::currentSubscriptionState()->setUserId(kPlayer);
    RerAviror::setOsNotificationSettings(adapter_);
    setPresentation(recorder_);
    RerAviror::notificationBlocks([this](const std::shared_ptr<OSNotification>& n) { received_.push_back(n); },
                                  [this](const std::shared_ptr<OSNotificationOpenedResult>& r) { opened_.push_back(r); });
    // Records every badge the application's setter is sent.
    rt::Class& cls = app_->isa();
    // The original setter is fetched before it is replaced, so the wrapper can record each badge
    // and then forward it. Without forwarding, the application's badge number would never change.
    const rt::Imp original = cls.lookup(ui::sel::set_badge.id);
    cls.replace_method(ui::sel::set_badge, rt::Imp::make(ui::sel::set_badge, [this, original](rt::Object& self,
                                                                                             std::int64_t badge) {
                         badges_.push_back(badge);
                         original.call(ui::sel::set_badge, self, badge);
                       }));
  }
  // The presentation is cleared first, and then the processing and static state are reset so the
  // next test starts from the same state.
  ~ProcessingTest() override {
    setPresentation(nullptr);
    RerAvirorProcessing::resetForTesting();
    RerAviror::clearStatics();
  }

  void runMain() { platform::dispatch::RunLoop::main().run_pending(); }
  // rfind(prefix, 0) == 0 is a prefix test, so only PUTs under the notifications path are kept.
  std::vector<testing::fakes::RecordedRequest> notificationPuts() {
    std::vector<testing::fakes::RecordedRequest> out;
    for (const auto& r : harness_.push().requests())
      if (r.method == "PUT" && r.path.rfind("/api/v1/notifications/", 0) == 0) out.push_back(r);
    return out;
  }
  bool waitForPuts(std::size_t n) {
    // Returns false if the harness stops waiting before n such PUTs have been recorded.
    return harness_.run_until([&] { return notificationPuts().size() >= n; });
  }

  testing::Harness harness_;
  ui::Application* app_ = nullptr;
  std::shared_ptr<push_test::ScriptedAdapter> adapter_ = typesAdapter();
  std::shared_ptr<ProcessingRecorder> recorder_ = std::make_shared<ProcessingRecorder>();
  std::vector<std::shared_ptr<OSNotification>> received_;
  std::vector<std::shared_ptr<OSNotificationOpenedResult>> opened_;
  std::vector<std::int64_t> badges_;
};

TEST_F(ProcessingTest, DuplicatesAreJudgedPerActivityState) {
  // The second argument is the last processed id. A null section, a section without "i", or a
  // non-text "i" gives nullopt. A matching id gives "dup", and any other id returns the section's
  // own id, as with "A" against "B".
  EXPECT_EQ(RerAviror::checkForProcessedDups(nullptr, "x"), std::nullopt);
  const Dict noId{{"u", "https://example.org"}};
  EXPECT_EQ(RerAviror::checkForProcessedDups(&noId, std::nullopt), std::nullopt);
  const Dict wrongType{{"i", 5}};
  EXPECT_EQ(RerAviror::checkForProcessedDups(&wrongType, "5"), std::nullopt);
  const Dict section{{"i", "A"}};
  EXPECT_EQ(RerAviror::checkForProcessedDups(&section, "A"), "dup");
  EXPECT_EQ(RerAviror::checkForProcessedDups(&section, "B"), "A");

  // Mode 1 shows each processed in-focus push as an alert; the inactive road
  // opens it. The same id is processed once per activity state.
  RerAviror::setInFocusDisplayType(1);
  struct Step {
    std::string id;
    bool active;
    std::size_t alerts, opened;
  };
  // Traced for A: active gives alert one, and its repeat gives none. Inactive A is new for that
  // state, so it is opened once, and its repeat is skipped. Active B gives alert two. Active A
  // then gives alert three, because the last active id is now B.
  const Step steps[] = {
      {"A", true, 1, 0}, {"A", true, 1, 0},   // repeat while active
      {"A", false, 1, 1}, {"A", false, 1, 1},  // first time while not active, then a repeat
      {"B", true, 2, 1}, {"A", true, 3, 1},   // A again after B
  };
  for (const auto& s : steps) {
    RerAviror::notificationReceived(customPush(s.id), s.active, /*opened=*/!s.active);
    EXPECT_EQ(recorder_->alerts.size(), s.alerts) << s.id << (s.active ? " active" : " inactive");
    EXPECT_EQ(opened_.size(), s.opened) << s.id << (s.active ? " active" : " inactive");
  }
  EXPECT_TRUE(received_.empty());  // mode 1: the alert, not the received-block
}

TEST_F(ProcessingTest, ReceivedRoadReadsOsDataFirstAndOpenedRoadCustomFirst) {
  RerAviror::setInFocusDisplayType(2);
  // Both sections, each with its own id: the repeat check uses "os_data",
  // the open report "custom".
  const Dict both{{"aps", Dict{{"alert", "Both"}}},
                  {"os_data", Dict{{"i", "from-os-data"}}},
                  {"custom", Dict{{"i", "from-custom"}}}};
  const Dict sameOsData{{"aps", Dict{{"alert", "Again"}}},
                        {"os_data", Dict{{"i", "from-os-data"}}},
                        {"custom", Dict{{"i", "other-custom"}}}};
  // Inactive with opened set, so an open report is sent and the opened-block runs.
  RerAviror::notificationReceived(both, false, true);
  ASSERT_TRUE(waitForPuts(1));
  EXPECT_EQ(notificationPuts()[0].path, "/api/v1/notifications/from-custom");
  EXPECT_EQ(opened_.size(), 1u);
  // A second push with the same "os_data" id is a repeat, whatever its "custom" id.
  RerAviror::notificationReceived(sameOsData, false, true);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(ProcessingTest, InFocusRoadPerDisplayMode) {
  struct Case {
    std::int64_t mode;
    Dict push;
    std::size_t alerts, received;
  };
  // Case two has "content-available" and no alert, so mode 1 shows no alert and the received-block
  // runs instead. Modes 2 and 0 go to the received-block for a normal push.
  const Case cases[] = {
      {1, customPush("m1"), 1, 0},
      {1, Dict{{"aps", Dict{{"content-available", 1}}}, {"custom", Dict{{"i", "m1-silent"}}}}, 0, 1},
      {2, customPush("m2"), 0, 1},
      {0, customPush("m0"), 0, 1},
  };
  for (const auto& c : cases) {
    recorder_->alerts.clear();
    received_.clear();
    RerAviror::setInFocusDisplayType(c.mode);
    RerAviror::notificationReceived(c.push, true, false);
    EXPECT_EQ(recorder_->alerts.size(), c.alerts) << c.mode;
    EXPECT_EQ(received_.size(), c.received) << c.mode;
  }
  ASSERT_FALSE(received_.empty());
  // The mode-0 case runs last, so the last notification received carries display type 0.
  EXPECT_EQ(received_.back()->displayType(), 0u);

  // Foreign pushes and a missing application id end silently.
  received_.clear();
  // The first push has no "custom" or "os_data" section, and the second has a non-text id, so
  // neither is received or opened.
  RerAviror::notificationReceived(Dict{{"aps", Dict{{"alert", "x"}}}}, true, true);
  RerAviror::notificationReceived(Dict{{"custom", Dict{{"i", 3}}}}, true, true);
  EXPECT_TRUE(received_.empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ProcessingTest, ActiveTapInModeNoneReportsButCallsNoOpenedBlock) {
  RerAviror::setInFocusDisplayType(0);
  // The badge starts at 2, so the tap is expected to send 1 and then 0 through the recorded
  // setter.
  app_->set_badge_original(2);
  RerAviror::notificationReceived(customPush("tap-0", Dict{{"custom", Dict{{"i", "tap-0"}, {"u", " https://example.org/n "}}}}),
                                  true, true);
  ASSERT_TRUE(waitForPuts(1));
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(badges_, (std::vector<std::int64_t>{1, 0}));
  ASSERT_TRUE(harness_.run_until([&] { return recorder_->urls.size() == 1; }));
  // The spaces around the "u" value are trimmed before the URL reaches the presentation.
  EXPECT_EQ(recorder_->urls[0], "https://example.org/n");
}

TEST_F(ProcessingTest, OpenReportsOncePerIdAndAgainAfterAnother) {
  RerAviror::setInFocusDisplayType(2);
  const std::string a = "a/1?x", b = "b-2";
  // Sequence a, a, b, a: the second a repeats the last opened id and is skipped, while b and then
  // a are each new relative to the id before them. The result is three reports and three
  // opened-block calls.
  for (const std::string& id : {a, a, b, a}) RerAviror::handleNotificationOpened(customPush(id), false, 0, 2);
  ASSERT_TRUE(waitForPuts(3));
  runMain();
  const auto puts = notificationPuts();
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& put : puts) {
    const auto body = put.json_body();
    EXPECT_EQ(body["player_id"], kPlayer);
    EXPECT_EQ(body["app_id"], kProcessingAppId);
    EXPECT_EQ(body["opened"], true);
  }
  // The id with "/" and "?" is sent escaped: all of it reaches the path, none the query.
  std::multiset<std::string> paths;
  for (const auto& put : puts) {
    paths.insert(put.path);
    EXPECT_TRUE(put.query.empty());
  }
  EXPECT_EQ(paths, (std::multiset<std::string>{"/api/v1/notifications/" + a, "/api/v1/notifications/" + a,
                                               "/api/v1/notifications/" + b}));
  // The last opened id is kept in user defaults under this key.
  EXPECT_EQ(platform::os::UserDefaults::standard().string("GT_LAST_MESSAGE_OPENED_"), a);
  // The opened-block skips only a repeat of the last opened id.
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(opened_[0]->notification()->payload()->notificationID(), a);
  EXPECT_EQ(opened_[1]->notification()->payload()->notificationID(), b);
}

TEST_F(ProcessingTest, OpenIsStoredEvenWhenTheReportFails) {
  // The only report for "lost" is answered with status 500.
  harness_.push().set_status_sequence("/api/v1/notifications/lost", {500});
  RerAviror::submitNotificationOpened("lost");
  ASSERT_TRUE(waitForPuts(1));
  EXPECT_EQ(platform::os::UserDefaults::standard().string("GT_LAST_MESSAGE_OPENED_"), "lost");
  RerAviror::submitNotificationOpened("lost");
  // A second submit of the same id and a nullopt id are both expected to send nothing. The
  // run_until below never succeeds and only waits 200 ms, so a stray PUT would have time to show
  // up.
  RerAviror::submitNotificationOpened(std::nullopt);
  harness_.run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(notificationPuts().size(), 1u);
}

TEST_F(ProcessingTest, ButtonTapCarriesTheActionId) {
  RerAviror::setInFocusDisplayType(2);
  // The action id is read from "custom"."a"."actionSelected" here, and from the top-level key in
  // the second push. Type 1 is expected when an action id is present.
  Dict tapped = customPush("btn", Dict{{"custom", Dict{{"i", "btn"}, {"a", Dict{{"actionSelected", "reply"}}}}}});
  RerAviror::notificationReceived(tapped, false, true);
  Dict topLevel = customPush("btn2", Dict{{"actionSelected", "later"}});
  RerAviror::notificationReceived(topLevel, false, true);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0]->action()->type(), 1u);
  EXPECT_EQ(opened_[0]->action()->actionID(), "reply");
  EXPECT_EQ(opened_[1]->action()->actionID(), "later");
}

TEST_F(ProcessingTest, LaunchUrlGoesToThePresentationHalfASecondLater) {
  // A manual clock makes the half-second delay exact. Only the first URL, with its tab and
  // trailing space trimmed, is expected to be shown; the blank, null and space-containing inputs
  // are dropped.
  auto clock = platform::testing::ManualClock::install();
  RerAviror::launchWebURL("\thttps://intranet.example.org/news/4 ");
  RerAviror::launchWebURL("   ");
  RerAviror::launchWebURL(std::nullopt);
  RerAviror::launchWebURL("not a url with spaces");
  runMain();
  // At 499 ms nothing has been shown, and one more millisecond releases the URL.
  clock->advance(std::chrono::milliseconds(499));
  runMain();
  EXPECT_TRUE(recorder_->urls.empty());
  clock->advance(std::chrono::milliseconds(1));
  runMain();
  EXPECT_EQ(recorder_->urls, (std::vector<std::string>{"https://intranet.example.org/news/4"}));
}

TEST_F(ProcessingTest, BadgeClearing) {
  struct Case {
    const char* name;
    std::int64_t badge;
    std::int32_t types;
    bool fromOpen;
    bool answer;
    std::vector<std::int64_t> sent;
  };
  // A set badge with type set 7 is expected to send 1 and then 0, returning true. A zero badge, or
  // type set 6, sends nothing and returns false.
  const Case cases[] = {
      {"badge set", 3, 7, false, true, {1, 0}},
      {"badge zero", 0, 7, true, false, {}},  // Foundation of 13.5 is above 1047.25
      {"badges not allowed", 3, 6, true, false, {}},
  };
  for (const auto& c : cases) {
    badges_.clear();
    adapter_->types = c.types;
    app_->set_badge_original(c.badge);
    EXPECT_EQ(RerAviror::clearBadgeCount(c.fromOpen), c.answer) << c.name;
    EXPECT_EQ(badges_, c.sent) << c.name;
  }
  RerAviror::setOsNotificationSettings(nullptr);
  app_->set_badge_original(3);
  EXPECT_FALSE(RerAviror::clearBadgeCount(true));  // no adapter: no badge bit known
}

TEST_F(ProcessingTest, BackgroundPushes) {
  app_->set_badge_original(0);
  ASSERT_TRUE(harness_.device().background());
  int completions = 0;
  auto completion = [&](ui::BackgroundFetchResult) { ++completions; };

  // Rich: buttons dictionary in os_data, or top-level "at"/"o".
  const Dict rich{{"aps", Dict{{"content-available", 1}}},
                  {"os_data", Dict{{"i", "r1"}, {"buttons", Dict{{"m", "Rich"}, {"o", Array{Dict{{"n", "Go"}}}}}}}}};
  // A "buttons" dictionary under "os_data" makes the push rich. It is handed to
  // addNotificationRequest with its body taken from that dictionary's "m", and the call returns
  // true.
  EXPECT_TRUE(RerAviror::remoteSilentNotification(app_, rich, completion));
  ASSERT_EQ(recorder_->requests.size(), 1u);
  EXPECT_EQ(recorder_->requests[0]->body(), "Rich");
  EXPECT_EQ(completions, 1);
  // A top-level "at" is enough to be rich as well, even with a null completion.
  EXPECT_TRUE(RerAviror::remoteSilentNotification(app_, customPush("r2", Dict{{"at", Dict{{"i", "x"}}}}), nullptr));
  EXPECT_EQ(recorder_->requests.size(), 2u);

  // A list under "buttons" is not rich: plain, in the background.
  const Dict plainList{{"aps", Dict{{"content-available", 1}}},
                       {"os_data", Dict{{"i", "p1"}, {"buttons", Array{Dict{{"n", "Go"}}}}}}};
  EXPECT_FALSE(RerAviror::remoteSilentNotification(app_, plainList, completion));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0]->displayType(), 2u);  // "os_data" → "buttons" makes it visible
  const Dict silent{{"aps", Dict{{"content-available", 1}}}, {"custom", Dict{{"i", "s1"}}}};
  EXPECT_FALSE(RerAviror::remoteSilentNotification(app_, silent, completion));
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[1]->displayType(), 0u);
  EXPECT_EQ(completions, 1);  // the caller completes when the answer is NO
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ProcessingTest, PlainPushWhileActiveIsReceivedAndOpened) {
  RerAviror::setInFocusDisplayType(2);
  // In the foreground, a plain push returns false, runs the received-block with display type 2,
  // and also opens it.
  EXPECT_FALSE(RerAviror::remoteSilentNotification(app_, customPush("act"), nullptr));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0]->displayType(), 2u);
  EXPECT_EQ(opened_.size(), 1u);
  // Silent while active: received, not opened.
  EXPECT_FALSE(RerAviror::remoteSilentNotification(
      app_, Dict{{"aps", Dict{{"content-available", 1}}}, {"custom", Dict{{"i", "quiet"}}}}, nullptr));
  EXPECT_EQ(received_.size(), 2u);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(ProcessingTest, LocalNotificationOpenedInTheBackgroundRunsTheOpenedBlockOnce) {
  ASSERT_TRUE(harness_.device().background());
  auto local = platform::notify::LocalNotification::make();
  // The local notification's user info carries a custom id and one button. Passing action "y" is
  // expected to produce an action of type 1 with that id.
  local->user_info = Dict{{"custom", Dict{{"i", "loc"}}}, {"o", Array{Dict{{"n", "Yes"}, {"i", "y"}}}}};
  RerAviror::processLocalActionBasedNotification(local, std::string("y"));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0]->action()->type(), 1u);
  EXPECT_EQ(opened_[0]->action()->actionID(), "y");

  // No user info, or one the normaliser refuses: nothing.
  RerAviror::processLocalActionBasedNotification(platform::notify::LocalNotification::make(), std::nullopt);
  auto foreign = platform::notify::LocalNotification::make();
  foreign->user_info = Dict{{"aps", Dict{{"alert", "x"}}}};
  RerAviror::processLocalActionBasedNotification(foreign, std::nullopt);
  // A null notification is also expected to be ignored without a crash.
  RerAviror::processLocalActionBasedNotification(nullptr, std::nullopt);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(ProcessingTest, WithoutPresentationEachCallIsANoOp) {
  setPresentation(nullptr);
  RerAviror::setInFocusDisplayType(1);
  RerAviror::notificationReceived(customPush("np"), true, false);
  int completions = 0;
  // With no presentation, a push with an "o" list still returns true and completes once with
  // no_data. The in-focus alert in mode 1 simply does not appear.
  EXPECT_TRUE(RerAviror::remoteSilentNotification(
      app_, customPush("np2", Dict{{"o", Array{}}}), [&](ui::BackgroundFetchResult r) {
        EXPECT_EQ(r, ui::BackgroundFetchResult::no_data);
        ++completions;
      }));
  EXPECT_EQ(completions, 1);
  platform::notify::Request request;
  request.content.body = "original";
  // With nullopt content, the extension hook returns the request's own content.
  auto content = RerAviror::didReceiveNotificationExtensionRequest(request, std::nullopt);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->body, "original");
}

class LegacyProcessingTest : public ProcessingTest {
 protected:
  LegacyProcessingTest() : ProcessingTest("9.3") {}
};

TEST_F(LegacyProcessingTest, RichBackgroundPushBecomesAScheduledLocalNotification) {
  const Dict rich = customPush("old", Dict{{"o", Array{Dict{{"n", "Go"}}}}});
  // On the 9.3 profile, the rich push returns false and becomes a local notification. The
  // recorder's future fire date keeps it in the scheduled list, where its alert body is the push's
  // alert text.
  EXPECT_FALSE(RerAviror::remoteSilentNotification(app_, rich, nullptr));
  ASSERT_EQ(recorder_->locals.size(), 1u);
  EXPECT_TRUE(recorder_->requests.empty());
  ASSERT_EQ(app_->scheduled_local_notifications().size(), 1u);
  EXPECT_EQ(app_->scheduled_local_notifications()[0]->alert_body, "Hello old");
}

}  // namespace
