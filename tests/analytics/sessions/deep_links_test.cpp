// Deep links and campaigns: the query table, the campaign event on a running
// engine, never before the first open, the launch link consumed once at first
// open, the user-activity checks and the worker-queue refusal.
#include <algorithm>

#include "analytics/config/persisted_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/identity/environment.h"
#include "analytics/sessions/deep_links.h"
#include "analytics/support/user_defaults.h"
#include "platform/testing/temp_device.h"
#include "tests/analytics/sessions/screen_support.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
namespace ui = platform::ui;
using analytics::APMCampaignQuery;
using analytics::APMDeepLinks;
using analytics_test::MonitorRecorder;

// Table-driven check of APMCampaignQueryFromString: each query is paired with the expected outcome
// and the complete parameter set. The cases show that the utm_ prefix is stripped
// ("utm_source=news" becomes "source"), that unknown keys such as foo are dropped, and that
// content and term alone are not enough while gclid alone is. An empty value, as in
// "utm_campaign=", is left out rather than stored. A malformed or truncated percent escape
// likewise empties utm_source.
TEST(DeepLinkQueries, CampaignFieldsFromTheQuery) {
  using Outcome = APMCampaignQuery::Outcome;
  // Each case holds the raw query, the outcome the parser must report and every parameter it must
  // return.
  const struct {
    std::string query;
    Outcome outcome;
    fd::Dict parameters;
  } cases[] = {
      {"utm_source=news&utm_medium=email&foo=1", Outcome::campaign,
       {{"source", fd::Value("news")}, {"medium", fd::Value("email")}}},
      {"utm_content=c&utm_term=t", Outcome::missingRequiredKeys, {}},
      {"", Outcome::emptyQuery, {}},
      {"utm_campaign=&gclid=G1", Outcome::campaign, {{"gclid", fd::Value("G1")}}},
      {"utm_campaign=spring%20sale&aclid=a&anid=n&cp1=x&utm_content=c&utm_term=t", Outcome::campaign,
       {{"aclid", fd::Value("a")},
        {"anid", fd::Value("n")},
        {"campaign", fd::Value("spring sale")},
        {"content", fd::Value("c")},
        {"cp1", fd::Value("x")},
        {"term", fd::Value("t")}}},
      // A bad escape empties the value, so the required key is missing.
      {"utm_source=%zz", Outcome::missingRequiredKeys, {}},
      {"utm_source=%E2%82", Outcome::missingRequiredKeys, {}},
  };
  for (const auto& c : cases) {
    const auto result = analytics::APMCampaignQueryFromString(c.query);
    EXPECT_EQ(result.outcome, c.outcome) << c.query;
    // Comparing the sizes first and then looking up each expected key together proves that the two
    // sets are equal, so an extra key fails the case as surely as a missing one.
    EXPECT_EQ(result.parameters.size(), c.parameters.size()) << c.query;
    for (const auto& [key, value] : c.parameters) {
      const fd::Value* got = result.parameters.find(key);
      // ASSERT_NE stops this case before the pointer is dereferenced when the key is absent.
      ASSERT_NE(got, nullptr) << c.query << " " << key;
      EXPECT_EQ(*got, value) << c.query << " " << key;
    }
  }
}

// Boots the app with a single HomeScreen root through the screen harness and keeps the shared
// measurement engine, so tests can call deep-link handling directly with its seam parts.
class DeepLinkEngineTest : public analytics_test::ScreenHarnessTest {
 protected:
  // The optional seed callback is forwarded to launch; the stored-link test uses it to write user
  // defaults before the first open is read. Waiting for "_f" guarantees that the first open is
  // logged before any link is driven.
  void launchPlain(const std::function<void()>& seed = nullptr) {
    launch({{"HomeScreen"}}, [] { return analytics_test::makeScreenController("HomeScreen"); }, {}, seed);
    ASSERT_TRUE(waitForEvents("_f", 1));
    engine_ = analytics::APMMeasurement::sharedInstance();
    ASSERT_NE(engine_, nullptr);
  }
  // Event timestamps are in seconds while the persisted first-open time is in milliseconds, so
  // 2500 ms becomes 2.5 s.
  double firstOpenSeconds() const {
    return static_cast<double>(engine_->persistedConfig()->firstOpenTimestampMilliseconds()) / 1000.0;
  }
  std::shared_ptr<analytics::APMMeasurement> engine_;
};

// Three URLs go through the public entry, and only the third carries a campaign key that the
// parser accepts, so exactly one "_cmp" follows. The live open adds no click_timestamp, drops foo
// and is never stamped earlier than the first open.
TEST_F(DeepLinkEngineTest, OpenedURLsLogCampaignsOnlyForCampaignQueries) {
  launchPlain();
  MonitorRecorder monitor;
  for (const char* url : {"intranet://open?utm_content=c&utm_term=t", "intranet://open",
                          "intranet://open?utm_source=news&utm_medium=email&foo=1"}) {
    analytics::APMAnalytics::handleOpenURL(*fd::Url::parse(url));
  }
  // Waiting for the first campaign and then settling lets a late, unwanted second event show up in
  // the size check.
  ASSERT_TRUE(waitForEvents("_cmp", 1));
  settle();
  const auto campaigns = seen("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(campaigns[0].origin, "auto");
  EXPECT_EQ(text(campaigns[0], "source"), "news");
  EXPECT_EQ(text(campaigns[0], "medium"), "email");
  EXPECT_TRUE(campaigns[0].parameter("foo").is_null());
  EXPECT_TRUE(campaigns[0].parameter("click_timestamp").is_null());
  EXPECT_GE(campaigns[0].timestamp, firstOpenSeconds());
  const auto codes = monitor.codes();
  EXPECT_EQ(analytics_test::codeCount(codes, 23001), 1u);
  EXPECT_EQ(analytics_test::codeCount(codes, 23000), 1u);
}

// The link is stamped with 1000 seconds, long before any real first open, so its campaign event is
// moved up to exactly the first-open time.
TEST_F(DeepLinkEngineTest, ALinkBeforeTheFirstOpenTakesTheFirstOpenTime) {
  launchPlain();
  APMDeepLinks::handleOpenURL(engine_->seamParts(), *fd::Url::parse("intranet://open?gclid=G"), std::nullopt, 1000.0);
  ASSERT_TRUE(waitForEvents("_cmp", 1));
  settle();
  EXPECT_DOUBLE_EQ(seen("_cmp")[0].timestamp, firstOpenSeconds());
}

// The seed stores a launch link and a click time of 1.5e9 before launch. At first open these are
// reported as one campaign, and both keys are then removed.
TEST_F(DeepLinkEngineTest, AStoredLaunchLinkIsReportedOnceAtFirstOpen) {
  launchPlain([] {
    auto& defaults = analytics::APMUserDefaults::standardUserDefaults();
    defaults.setObject(fd::Value("intranet://open?utm_source=launch&utm_campaign=spring"), analytics::kAPMDeepLinkKey);
    defaults.setObject(fd::Value(1.5e9), analytics::kAPMDeepLinkTimestampKey);
  });
  ASSERT_TRUE(waitForEvents("_cmp", 1));
  settle();
  const auto campaigns = seen("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(text(campaigns[0], "source"), "launch");
  EXPECT_EQ(text(campaigns[0], "campaign"), "spring");
  // The expected click_timestamp is one millisecond before the first open, not the stored 1.5e9.
  EXPECT_EQ(campaigns[0].parameter("click_timestamp").as_int(),
            engine_->persistedConfig()->firstOpenTimestampMilliseconds() - 1);
  auto& defaults = analytics::APMUserDefaults::standardUserDefaults();
  EXPECT_FALSE(defaults.objectForKey(analytics::kAPMDeepLinkKey).has_value());
  EXPECT_FALSE(defaults.objectForKey(analytics::kAPMDeepLinkTimestampKey).has_value());
  // Read again: nothing is left to report.
  engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("DeepLinkTest:1", [&] {
    // Runs inside a synchronous worker-queue block, as the method's name asks. The emptied
    // defaults leave nothing to report, even through a fresh APMDeepLinks object.
    APMDeepLinks().reportStoredCampaignEventOnWorkerQueue(engine_->seamParts(), std::nullopt);
  });
  settle();
  EXPECT_EQ(seen("_cmp").size(), 1u);
}

// deepLinkFromActivity yields a URL only for a web-browsing activity that has a page URL. A null
// activity, a handoff activity and a web activity without a URL give none.
TEST_F(DeepLinkEngineTest, ActivitiesAndTheWorkerQueue) {
  launchPlain();
  MonitorRecorder monitor;
  EXPECT_FALSE(APMDeepLinks::deepLinkFromActivity(nullptr));
  auto handoff = std::make_shared<ui::UserActivity>("com.example.handoff");
  handoff->webpage_url = fd::Url::parse("https://intranet.example/?utm_source=x");
  EXPECT_FALSE(APMDeepLinks::deepLinkFromActivity(handoff));
  auto web = std::make_shared<ui::UserActivity>(std::string(ui::activity_type_browsing_web));
  EXPECT_FALSE(APMDeepLinks::deepLinkFromActivity(web));  // no page address
  web->webpage_url = fd::Url::parse("https://intranet.example/page?utm_source=x");
  ASSERT_TRUE(APMDeepLinks::deepLinkFromActivity(web));
  EXPECT_EQ(APMDeepLinks::deepLinkFromActivity(web)->absolute_string(), "https://intranet.example/page?utm_source=x");

  // Handling a non-first-open URL from inside a worker-queue block is refused: no campaign is
  // logged, and the monitor counts 23003 once.
  engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("DeepLinkTest:2", [&] {
    APMDeepLinks().handleNonFirstOpenEventURL(engine_->seamParts(), *fd::Url::parse("intranet://open?utm_source=w"),
                                              2e9);
  });
  settle();
  EXPECT_TRUE(seen("_cmp").empty());
  const auto codes = monitor.codes();
  EXPECT_EQ(analytics_test::codeCount(codes, 23003), 1u);
  EXPECT_EQ(analytics_test::codeCount(codes, 23006), 2u);
  EXPECT_EQ(analytics_test::codeCount(codes, 23163), 1u);
}

// On a device reporting system version 8.4, even a complete web activity yields no link, and 23004
// is reported once.
TEST(DeepLinkSystemVersion, BelowNineThereAreNoDeepLinks) {
  platform::rt::Runtime::Scope scope;
  platform::testing::TempDevice device("deep-link-test", {});
  platform::os::DeviceProfile profile;
  profile.system_version = "8.4";
  ASSERT_TRUE(device.boot({.profile = profile}));
  analytics::APMAEU::resetForTesting();
  ui::register_runtime_classes();
  MonitorRecorder monitor;
  auto web = std::make_shared<ui::UserActivity>(std::string(ui::activity_type_browsing_web));
  web->webpage_url = fd::Url::parse("https://intranet.example/page");
  EXPECT_FALSE(APMDeepLinks::deepLinkFromActivity(web));
  EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23004), 1u);
  // Waiting until the queues are idle lets queued work finish before the device and the runtime
  // scope are destroyed.
  platform::dispatch::wait_until_idle();
}

// A bare class takes the activity's class name inside a nested runtime scope and makes the lookup
// fail with 23005. Once that scope ends, the normal class is back and a web activity resolves
// again.
TEST(DeepLinkActivityClass, AClassWithoutTheAddressAndTypeMethodsIsNotSupported) {
  platform::rt::Runtime::Scope scope;
  platform::testing::TempDevice device("deep-link-class-test", {});
  ASSERT_TRUE(device.boot({}));
  analytics::APMAEU::resetForTesting();
  ui::register_runtime_classes();
  auto web = std::make_shared<ui::UserActivity>(std::string(ui::activity_type_browsing_web));
  web->webpage_url = fd::Url::parse("https://intranet.example/page");
  {
    // A class of that name that answers neither selector.
    platform::rt::Runtime::Scope bare;
    // The class is defined with no webpage-URL or activity-type selector, and it exists only in
    // the nested scope.
    platform::rt::ClassBuilder<ui::UserActivity>("NSUserActivity", "NSObject").define();
    MonitorRecorder monitor;
    EXPECT_FALSE(APMDeepLinks::deepLinkFromActivity(web));
    EXPECT_EQ(analytics_test::codeCount(monitor.codes(), 23005), 1u);
  }
  // A new recorder after the nested scope counts only the lookups that follow: the web activity
  // adds no call and the handoff adds exactly one.
  MonitorRecorder monitor;
  ASSERT_TRUE(APMDeepLinks::deepLinkFromActivity(web));
  auto handoff = std::make_shared<ui::UserActivity>("com.example.handoff");
  EXPECT_FALSE(APMDeepLinks::deepLinkFromActivity(handoff));
  const auto calls = monitor.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 23006);
  // The context is the activity itself.
  ASSERT_EQ(calls[0].contexts.size(), 1u);
  EXPECT_EQ(calls[0].contexts[0].object<ui::UserActivity>(), handoff);
  platform::dispatch::wait_until_idle();
}

}  // namespace
