// Search-ad attribution with a fake "ADClient" in a runtime scope and a
// manual clock: the attributed first launch, a not-attributed answer, the
// placeholder answer retried a day later, the delay after an earlier lookup,
// the lookup limit and an absent client.
#include "analytics/purchases/search_ad_reporter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "analytics/config/persisted_config.h"
#include "analytics/selectors.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/manual_clock.h"
#include "tests/analytics/purchases/purchase_support.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
namespace rt = platform::rt;
using analytics::APMSearchAdReporter;
using analytics_test::MonitorRecorder;

// What the fake client answers to an attribution-details request.
struct SearchAdAnswers {
  // When details stay empty, the fake never calls the handler, so the lookup stays unanswered.
  // requests counts every attribution-details request, whether answered or not.
  std::optional<fd::Dict> details;
  int requests = 0;
};

// Each client made by the class method holds the fixture's SearchAdAnswers through this shared
// pointer. The test can therefore change the answer and read the request count after the class is
// defined.
class SearchAdFakeClient : public rt::Object {
 public:
  using rt::Object::Object;
  std::shared_ptr<SearchAdAnswers> answers;
};

// Builds the answer as a single "Version3.1" key whose dictionary holds the four iad fields as
// strings. For example, ("true", "Spring", "shoes", "42") becomes a logged campaign "Spring" with
// term "shoes".
fd::Dict searchAdDetails(const char* attributed, const char* campaign, const char* keyword, const char* campaignID) {
  return fd::Dict{{"Version3.1", fd::Value(fd::Dict{{"iad-attribution", fd::Value(attributed)},
                                                    {"iad-campaign-name", fd::Value(campaign)},
                                                    {"iad-keyword", fd::Value(keyword)},
                                                    {"iad-campaign-id", fd::Value(campaignID)}})}};
}


class SearchAdTest : public analytics_test::PurchaseEngineTest {
 protected:
  // The manual clock starts at 1700000000.0 seconds and the runtime scope opens before boot().
  // Both live until the fixture is destroyed, because TearDown resets only the reporter and the
  // engine.
  void SetUp() override {
    clock_ = platform::testing::ManualClock::install(1700000000.0);
    scope_.emplace();
    boot();
  }
  // The base TearDown runs first, stopping the device and clearing the seams. Only then does the
  // fixture drop its own references.
  void TearDown() override {
    analytics_test::PurchaseEngineTest::TearDown();
    reporter_.reset();
    engine_.reset();
  }
  // Defines "ADClient" on NSObject inside the scope. It must run before startEngine when a test
  // expects the client to exist. The instance method counts the request and answers with no error
  // only when details are set.
  void registerClient() {
    rt::ClassBuilder<SearchAdFakeClient>("ADClient", "NSObject")
        .method(analytics::sel::adClientRequestAttributionDetails,
                [](SearchAdFakeClient& client, analytics::sel::APMAttributionDetailsHandler handler) {
                  ++client.answers->requests;
                  if (client.answers->details) handler(client.answers->details, std::nullopt);
                })
        .class_method(analytics::sel::adClientSharedClient,
                      [answers = answers_](rt::Class& cls) -> rt::Id {
                        auto client = std::make_shared<SearchAdFakeClient>(cls);
                        client->answers = answers;
                        return client;
                      })
        .define();
  }
  // A reporter of its own over the engine's configuration.
  std::shared_ptr<APMSearchAdReporter> makeReporter() {
    // Returns null whenever the stored state or the configuration refuses a new reporter. The
    // tests show null after an attributed answer, after a not-attributed answer, after ten lookups
    // and with a null configuration.
    auto reporter = APMSearchAdReporter::initWithWorkerQueue(engine_->scheduler()->workerQueue(),
                                                             engine_->persistedConfig());
    if (reporter) reporter->setSearchAdReporterEnabled(true);
    return reporter;
  }
  void runWorker() {
    // A zero advance fires timers already due on the manual clock. drainWorker then waits for the
    // work they queued.
    clock_->advance(platform::dispatch::Duration(0));
    analytics_test::drainWorker(*engine_);
  }
  void runDueLookup() {
    // start() runs synchronously on the worker. runWorker then lets a lookup that is due at once
    // go through.
    engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("PurchaseTest:9", [&] { reporter_->start(); });
    runWorker();
  }

  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::optional<rt::Runtime::Scope> scope_;
  std::shared_ptr<SearchAdAnswers> answers_ = std::make_shared<SearchAdAnswers>();
  std::shared_ptr<analytics::APMMeasurement> engine_;
  std::shared_ptr<APMSearchAdReporter> reporter_;
};

TEST_F(SearchAdTest, AnAttributedFirstLaunchLogsOneCampaignEventAndNeverAsksAgain) {
  answers_->details = searchAdDetails("true", "Spring", "shoes", "42");
  registerClient();
  engine_ = startEngine();  // the engine's own reporter, made at component start
  ASSERT_TRUE(engine_);
  runWorker();
  // The campaign event reaches storage asynchronously, so the test polls for it instead of reading
  // once.
  ASSERT_TRUE(analytics_test::eventually([&] { return !analytics_test::storedEventsNamed(*engine_, "_cmp").empty(); }));
  const auto campaigns = analytics_test::storedEventsNamed(*engine_, "_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  const auto firstOpen = engine_->persistedConfig()->firstOpenTimestampMilliseconds();
  ASSERT_GE(firstOpen, 2);
  EXPECT_EQ(campaigns[0].origin, "auto");
  EXPECT_EQ(campaigns[0].parameter("source"), fd::Value("Apple"));
  EXPECT_EQ(campaigns[0].parameter("medium"), fd::Value("search"));
  EXPECT_EQ(campaigns[0].parameter("campaign"), fd::Value("Spring"));
  EXPECT_EQ(campaigns[0].parameter("term"), fd::Value("shoes"));
  // The click time is one millisecond before first open. A first open of 1700000000000 ms gives
  // 1699999999999.
  EXPECT_EQ(campaigns[0].parameter("click_timestamp"), fd::Value(firstOpen - 1));
  EXPECT_EQ(answers_->requests, 1);

  // A day later nothing is asked; a new start (the next launch) makes no reporter.
  clock_->advance(platform::dispatch::Duration(2 * 86400));
  // Two days pass with no new request, so no retry follows an attributed answer.
  analytics_test::drainWorker(*engine_);
  EXPECT_EQ(answers_->requests, 1);
  MonitorRecorder monitor;
  // A new reporter over the same configuration is refused, and code 32002 is logged once.
  EXPECT_EQ(makeReporter(), nullptr);
  EXPECT_EQ(analytics_test::monitorCount(monitor, 32002), 1);
  // A second answer cannot log again.
  auto late = APMSearchAdReporter::initWithWorkerQueue(engine_->scheduler()->workerQueue(), nullptr);
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(analytics_test::monitorCount(monitor, 32001), 1);
}

TEST_F(SearchAdTest, ANotAttributedAnswerIsStoredAndNothingIsLogged) {
  answers_->details = searchAdDetails("false", "", "", "");
  registerClient();
  // Passing false clears the search-ads seam, so the engine makes no reporter of its own. The
  // fixture's reporter is the only one asking.
  engine_ = startEngine(false);
  ASSERT_TRUE(engine_);
  reporter_ = makeReporter();
  ASSERT_TRUE(reporter_);
  runDueLookup();
  EXPECT_EQ(answers_->requests, 1);
  // A not-attributed answer is stored as campaign value 0 and leaves no retry scheduled.
  EXPECT_EQ(engine_->persistedConfig()->searchAdCampaignValue(), fd::Value(0));
  EXPECT_FALSE(reporter_->scheduledTimestamp());
  // Both queues are drained before checking that no _cmp event was written.
  analytics_test::drainEntry();
  analytics_test::drainWorker(*engine_);
  EXPECT_TRUE(analytics_test::storedEventsNamed(*engine_, "_cmp").empty());
  EXPECT_EQ(makeReporter(), nullptr);
}

TEST_F(SearchAdTest, ThePlaceholderAnswerIsRetriedADayLater) {
  answers_->details = searchAdDetails("true", "CampaignName", "Keyword", "1234567890");
  registerClient();
  engine_ = startEngine(false);
  ASSERT_TRUE(engine_);
  reporter_ = makeReporter();
  ASSERT_TRUE(reporter_);
  MonitorRecorder monitor;
  const double now = clock_->now_since_1970();
  runDueLookup();
  EXPECT_EQ(answers_->requests, 1);
  // The placeholder answer logs code 32012 once, stores no campaign value and schedules a retry
  // 86400 s after the lookup.
  EXPECT_EQ(analytics_test::monitorCount(monitor, 32012), 1);
  EXPECT_FALSE(engine_->persistedConfig()->searchAdCampaignValue());
  ASSERT_TRUE(reporter_->scheduledTimestamp());
  EXPECT_NEAR(*reporter_->scheduledTimestamp(), now + 86400, 1);
  // One second short of the retry, no request is made yet. The answer is then swapped and 2 more
  // seconds pass the due time.
  clock_->advance(platform::dispatch::Duration(86399));
  EXPECT_EQ(answers_->requests, 1);
  answers_->details = searchAdDetails("true", "Spring", "shoes", "42");
  clock_->advance(platform::dispatch::Duration(2));
  analytics_test::drainWorker(*engine_);
  EXPECT_EQ(answers_->requests, 2);
  // The count of 2 covers both the first lookup and the retry.
  EXPECT_EQ(engine_->persistedConfig()->searchAdRetryCount(), 2);
  EXPECT_EQ(engine_->persistedConfig()->searchAdCampaignValue(), fd::Value(1));
}

TEST_F(SearchAdTest, AnEarlierLookupDelaysTheNextAndTenLookupsEndIt) {
  registerClient();  // answers nothing
  engine_ = startEngine(false);
  ASSERT_TRUE(engine_);
  auto* config = engine_->persistedConfig();
  const double now = clock_->now_since_1970();
  // A lookup three hours ago pushes the next one to 24 h after it: now − 3 h + 24 h = now + 21 h.
  config->setLastSearchAdLookUpTimestamp(now - 3 * 3600);
  reporter_ = makeReporter();
  ASSERT_TRUE(reporter_);
  engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("PurchaseTest:10", [&] { reporter_->start(); });
  ASSERT_TRUE(reporter_->scheduledTimestamp());
  EXPECT_NEAR(*reporter_->scheduledTimestamp(), now + 21 * 3600, 1);
  EXPECT_EQ(answers_->requests, 0);

  // Unanswered lookups, one a day, until ten were started.
  for (int day = 0; day < 12; ++day) clock_->advance(platform::dispatch::Duration(86400));
  analytics_test::drainWorker(*engine_);
  EXPECT_EQ(answers_->requests, 10);
  EXPECT_EQ(config->searchAdRetryCount(), 10);
  EXPECT_FALSE(reporter_->scheduledTimestamp());
  EXPECT_EQ(makeReporter(), nullptr);
}

// No client class is registered here, so start stops with code 32003 and the retry count stays 0.
TEST_F(SearchAdTest, WithoutAClientTheReporterStopsAtTheStart) {
  MonitorRecorder monitor;
  engine_ = startEngine();
  ASSERT_TRUE(engine_);
  EXPECT_EQ(analytics_test::monitorCount(monitor, 32003), 1);
  EXPECT_EQ(engine_->persistedConfig()->searchAdRetryCount(), 0);
}

}  // namespace
