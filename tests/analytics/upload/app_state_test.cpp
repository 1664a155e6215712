// The engine's app-state handling: the background task and upload on resign,
// its end on return, the configuration refresh on activation, the launch link
// and the network log bridge.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/sessions/deep_links.h"
#include "analytics/support/user_defaults.h"
#include "analytics/upload/config_fetch.h"
#include "analytics/upload/uploader.h"
#include "platform/foundation/notification.h"
#include "platform/ui/application.h"
#include "tests/analytics/upload/upload_support.h"

namespace {

namespace fd = platform::foundation;
namespace ui = platform::ui;
using analytics_test::drainWorker;
using analytics_test::kTestAppID;
using analytics_test::MonitorRecorder;
using analytics_test::uploadBundle;
using analytics_test::uploadConfigBytes;

// The count of recorded monitor calls that have this code.
std::size_t appStateCount(const MonitorRecorder& monitor, std::int64_t code) {
  const auto codes = monitor.codes();
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

// Posts the named notification on the default centre with no object and no user info.
void appStatePost(std::string_view name) { fd::NotificationCenter::default_center().post(std::string(name)); }

class AppState : public analytics_test::UploadRoadTest {
 protected:
  // Applies a configuration of these settings through a fetch.
  void applySettings(const std::vector<std::pair<std::string, std::string>>& settings) {
    // Each call serves a version-2 configuration with these settings, so the version check below
    // proves this fetch was the one applied.
    collector().set_config(uploadConfigBytes(std::string(kTestAppID), 2, settings), "");
    onWorker([&] { analytics::APMFetchRemoteConfig(engine()); });
    // The fetch is applied once the collector has served exactly one more request.
    ASSERT_TRUE(settle(collector().count() + 1));
    ASSERT_EQ(engine().instanceRemoteConfig()->version(), 2);
  }
  // The number of background tasks the application currently holds open.
  std::size_t tasks() { return ui::Application::shared()->active_background_tasks(); }
};

TEST_F(AppState, ResignBeginsTheTaskAndUploadsASecondEndsTheFirstForegroundEndsIt) {
  firstContact();
  // The bundle is timestamped 10 s in the past so that it is already due for upload.
  ASSERT_TRUE(insertBundle(uploadBundle(std::string(kTestAppID), clock_->now_since_1970() - 10)));
  const std::size_t posts = collector().upload_count();
  MonitorRecorder monitor;
  // The first resign logs 23144 and 23145 once each and opens exactly one valid task.
  appStatePost(ui::notification_name::will_resign_active);
  EXPECT_EQ(appStateCount(monitor, 23144), 1u);
  EXPECT_EQ(appStateCount(monitor, 23145), 1u);
  EXPECT_EQ(tasks(), 1u);
  const std::uint64_t first = engine().backgroundUpdateTask();
  EXPECT_NE(first, ui::background_task_invalid);
  ASSERT_TRUE(harness().run_until([&] { return collector().upload_count() == posts + 1 && !pending(); }));

  // A second resign ends the first task and opens a new one: the count stays at one, the id
  // changes and 23142 is logged.
  appStatePost(ui::notification_name::will_resign_active);
  EXPECT_EQ(appStateCount(monitor, 23142), 1u);
  EXPECT_EQ(tasks(), 1u);
  EXPECT_NE(engine().backgroundUpdateTask(), first);

  // Returning to the foreground ends the task (23142 a second time) and resets the engine's id to
  // invalid.
  appStatePost(ui::notification_name::will_enter_foreground);
  EXPECT_EQ(appStateCount(monitor, 23142), 2u);
  EXPECT_EQ(tasks(), 0u);
  EXPECT_EQ(engine().backgroundUpdateTask(), ui::background_task_invalid);
}

TEST_F(AppState, WithBackgroundUploadOffResignOnlyFlushes) {
  firstContact();
  applySettings({{"measurement.upload.upload_when_app_in_background_enabled", "0"}});
  ASSERT_TRUE(insertBundle(uploadBundle(std::string(kTestAppID), clock_->now_since_1970() - 10)));
  const std::size_t requests = collector().count();
  MonitorRecorder monitor;
  appStatePost(ui::notification_name::will_resign_active);
  // The worker queue is drained first, so the absence of 23144 and of a task is checked after the
  // resign's work has run.
  drainWorker(engine());
  EXPECT_EQ(appStateCount(monitor, 23144), 0u);
  EXPECT_EQ(tasks(), 0u);
  // No request at all may reach the collector within 300 ms.
  EXPECT_FALSE(harness().run_until([&] { return collector().count() > requests; }, std::chrono::milliseconds(300)));
}

TEST_F(AppState, BecomeActiveRefreshesAStaleConfiguration) {
  firstContact();
  struct Case {
    const char* name;
    bool flag;
    std::chrono::hours age;
    bool busy;
    bool fetched;
  };
  // A fetch happens only when the flag is on, the configuration is aged 8 days rather than 1, and
  // no request is pending; a pending request logs 23143 instead.
  const std::vector<Case> cases = {
      {"flag off, stale", false, std::chrono::hours(24 * 8), false, false},
      {"flag on, fresh", true, std::chrono::hours(24), false, false},
      {"flag on, stale", true, std::chrono::hours(24 * 8), false, true},
      {"flag on, stale, request pending", true, std::chrono::hours(24 * 8), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly fetched configuration, which the clock then ages by the
    // case's hours.
    applySettings({{"measurement.upload.blacklist_internal", c.flag ? "1" : "0"}});
    clock_->advance(c.age);
    if (c.busy) onWorker([&] { analytics::APMUploaderOf(engine())->setNetworkRequestPendingForTesting(true); });
    const std::size_t fetches = collector().config_fetch_count();
    MonitorRecorder monitor;
    appStatePost(ui::notification_name::did_become_active);
    drainWorker(engine());
    if (c.fetched) {
      ASSERT_TRUE(harness().run_until([&] { return collector().config_fetch_count() == fetches + 1 && !pending(); }));
    } else {
      EXPECT_FALSE(harness().run_until([&] { return collector().config_fetch_count() > fetches; },
                                       std::chrono::milliseconds(200)));
    }
    EXPECT_EQ(appStateCount(monitor, 23143), c.busy ? 1u : 0u);
    // The pending flag is cleared again so that the next case is not blocked by it.
    if (c.busy) onWorker([&] { analytics::APMUploaderOf(engine())->setNetworkRequestPendingForTesting(false); });
    settle(0);
  }
}

// A campaign seam whose activities all give one link.
class AppStateCampaigns : public analytics::APMCampaignsSeam {
 public:
  void handleNonFirstOpenEventURL(const analytics::APMSeamParts&, const fd::Url&, double) override {}
  // A null activity gives no link; any other activity gives the same fixed link.
  std::optional<fd::Url> deepLinkFromUserActivity(const std::shared_ptr<ui::UserActivity>& activity) override {
    if (!activity) return std::nullopt;
    return fd::Url::parse("https://intranet.example.org/from-activity");
  }
  void reportStoredCampaignEventOnWorkerQueue(const analytics::APMSeamParts&, std::optional<double>) override {}
};

TEST_F(AppState, ALaunchStoresTheActivityLinkBeforeTheURL) {
  // load() installs the observer of the launch notification posted below.
  analytics::APMMeasurement::load();  // the load hook observes the launch
  auto& defaults = analytics::APMUserDefaults::standardUserDefaults();
  const auto activity = std::make_shared<ui::UserActivity>(std::string(ui::activity_type_browsing_web));
  const fd::Value url = fd::Value::object(std::make_shared<fd::Url>(*fd::Url::parse("https://intranet.example.org/from-url")));
  const fd::Dict activities{{std::string(ui::launch_key::user_activity), fd::Value::object(activity)}};
  struct Case {
    const char* name;
    bool campaigns;
    fd::Dict options;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"activity and URL: the activity's link", true,
       fd::Dict{{std::string(ui::launch_key::user_activity_dictionary), activities},
                {std::string(ui::launch_key::url), url}},
       "https://intranet.example.org/from-activity"},
      {"no campaign seam: the URL", false,
       fd::Dict{{std::string(ui::launch_key::user_activity_dictionary), activities},
                {std::string(ui::launch_key::url), url}},
       "https://intranet.example.org/from-url"},
      {"no options: nothing", true, fd::Dict{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored link and its timestamp are cleared first, so each case sees only what its own
    // launch stored.
    defaults.setObject(std::nullopt, analytics::kAPMDeepLinkKey);
    defaults.setObject(std::nullopt, analytics::kAPMDeepLinkTimestampKey);
    // A null seam removes the campaign seam, which is what makes the URL option win in the second
    // case.
    analytics::APMInstallCampaignsSeam(c.campaigns ? std::make_shared<AppStateCampaigns>() : nullptr);
    fd::NotificationCenter::default_center().post(std::string(ui::notification_name::did_finish_launching), nullptr,
                                                  c.options);
    const auto link = defaults.objectForKey(analytics::kAPMDeepLinkKey);
    EXPECT_EQ(link && link->string() ? *link->string() : std::string(), c.stored);
    const auto when = defaults.objectForKey(analytics::kAPMDeepLinkTimestampKey);
    if (c.stored.empty()) {
      EXPECT_FALSE(when);
    } else {
      ASSERT_TRUE(when);
      // The timestamp is the manual clock's current time in seconds since 1970.
      EXPECT_EQ(when->as_double(), clock_->now_since_1970());
    }
  }
  // The seam is removed so that later tests run without it.
  analytics::APMInstallCampaignsSeam(nullptr);
}

TEST_F(AppState, NetworkMessagesReachTheMonitorAtMappedLevels) {
  // Network levels 3 to 7 map to 1, 4, 3, 6 and 7; out-of-range levels such as 9 and 0 fall back
  // to 3.
  const std::vector<std::pair<std::int64_t, std::int64_t>> levels = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {9, 3}, {0, 3}};
  for (const auto& [network, expected] : levels) {
    // A new recorder for each level means every iteration sees only its own single call.
    MonitorRecorder monitor;
    engine().GULNetwork_logWithLevel(static_cast<core::GULNetworkLogLevel>(network),
                                     static_cast<core::GULNetworkMessageCode>(901001), "net text",
                                     fd::Value("ctx"));
    const auto calls = monitor.calls();
    ASSERT_EQ(calls.size(), 1u) << network;
    EXPECT_EQ(calls[0].level, expected) << network;
    EXPECT_EQ(calls[0].code, 901001);
    EXPECT_EQ(calls[0].message, "net text");
    EXPECT_EQ(calls[0].contexts, fd::Array{fd::Value("ctx")});
  }
}

}  // namespace
