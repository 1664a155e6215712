// The engine's seams: with every slot emptied a deep link, a payment update,
// a resign and the automatic events change nothing beyond first open; with
// recording doubles each seam sees the calls the engine and the entry make.
// Each test saves the slots and puts them back, whatever was installed.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/engine_seams.h"
#include "analytics/selectors.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/notification.h"
#include "platform/runtime/runtime.h"
#include "platform/store/store.h"
#include "platform/ui/application.h"
#include "tests/analytics/engine/engine_intake_support.h"

namespace {

namespace fd = platform::foundation;
namespace rt = platform::rt;
using analytics::APMAnalytics;
using analytics::APMMeasurement;
using analytics_test::MonitorRecorder;
using Transactions = analytics::APMPurchasesSeam::Transactions;

// Saves every slot on construction and puts it back on destruction.
class SeamSlotsGuard {
 public:
  // Snapshots each of the eight seam slots as it stands when the fixture is built, before any test
  // body installs doubles. The destructor can then restore exactly these objects, empty slots
  // included, whatever the test installs or empties in between.
  SeamSlotsGuard()
      : upload_(analytics::APMUploadSeamInstalled()), sessions_(analytics::APMSessionsSeamInstalled()),
        screens_(analytics::APMScreensSeamInstalled()), campaigns_(analytics::APMCampaignsSeamInstalled()),
        conditional_(analytics::APMConditionalPropertiesSeamInstalled()),
        lifetime_(analytics::APMLifetimeValueSeamInstalled()), purchases_(analytics::APMPurchasesSeamInstalled()),
        searchAds_(analytics::APMSearchAdsSeamInstalled()) {}
  // Reinstalls every saved pointer, even a null one, so a slot that was empty when the guard was
  // built is emptied again instead of keeping a test's double.
  ~SeamSlotsGuard() {
    analytics::APMInstallUploadSeam(upload_);
    analytics::APMInstallSessionsSeam(sessions_);
    analytics::APMInstallScreensSeam(screens_);
    analytics::APMInstallCampaignsSeam(campaigns_);
    analytics::APMInstallConditionalPropertiesSeam(conditional_);
    analytics::APMInstallLifetimeValueSeam(lifetime_);
    analytics::APMInstallPurchasesSeam(purchases_);
    analytics::APMInstallSearchAdsSeam(searchAds_);
  }
  // Copying is deleted so that each snapshot is restored by exactly one guard.
  SeamSlotsGuard(const SeamSlotsGuard&) = delete;
  SeamSlotsGuard& operator=(const SeamSlotsGuard&) = delete;

  // Puts nullptr into all eight slots but leaves a guard's saved pointers untouched, so a test can
  // run with nothing installed and the guard still restores the earlier seams afterwards.
  static void emptyAll() {
    analytics::APMInstallUploadSeam(nullptr);
    analytics::APMInstallSessionsSeam(nullptr);
    analytics::APMInstallScreensSeam(nullptr);
    analytics::APMInstallCampaignsSeam(nullptr);
    analytics::APMInstallConditionalPropertiesSeam(nullptr);
    analytics::APMInstallLifetimeValueSeam(nullptr);
    analytics::APMInstallPurchasesSeam(nullptr);
    analytics::APMInstallSearchAdsSeam(nullptr);
  }

 private:
  // Shared ownership keeps the saved seams alive while a test replaces or empties their slots.
  std::shared_ptr<analytics::APMUploadSeam> upload_;
  std::shared_ptr<analytics::APMSessionsSeam> sessions_;
  std::shared_ptr<analytics::APMScreensSeam> screens_;
  std::shared_ptr<analytics::APMCampaignsSeam> campaigns_;
  std::shared_ptr<analytics::APMConditionalPropertiesSeam> conditional_;
  std::shared_ptr<analytics::APMLifetimeValueSeam> lifetime_;
  std::shared_ptr<analytics::APMPurchasesSeam> purchases_;
  std::shared_ptr<analytics::APMSearchAdsSeam> searchAds_;
};

// The names of the calls the doubles saw, in order, from any thread.
class SeamCallLog {
 public:
  // Locked because the doubles may be called from the engine's worker or from the main run loop
  // while the test thread reads the log.
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so callers can iterate without holding the mutex.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts exact matches on that copy, so "reportStoredCampaignEvent" does not also count
  // "reportStoredCampaignEvent at first open".
  std::ptrdiff_t count(const std::string& call) const {
    const auto all = calls();
    return std::count(all.begin(), all.end(), call);
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An engine's upload that has nothing to upload: its schedule arms nothing.
class RecordingUploading : public analytics::APMUploading {
 public:
  // Records only observeApplicationState; the other overrides do nothing, and backgroundUpdateTask
  // reports 0.
  explicit RecordingUploading(SeamCallLog& log) : log_(log) {}
  void updateSchedule() override {}
  void observeApplicationState() override { log_.add("observeApplicationState"); }
  std::uint64_t backgroundUpdateTask() const override { return 0; }
  void swapBackgroundTaskWithNewTaskID(std::uint64_t) override {}

 private:
  SeamCallLog& log_;
};

// Every uploader it makes shares the same log, so the test counts the engine's calls on whichever
// instance it holds.
class RecordingUpload : public analytics::APMUploadSeam {
 public:
  explicit RecordingUpload(SeamCallLog& log) : log_(log) {}
  // Ignores the parts it is given and returns a fresh recording uploader.
  std::shared_ptr<analytics::APMUploading> makeUploading(analytics::APMUploadParts) override {
    return std::make_shared<RecordingUploading>(log_);
  }
  void handleAppDidFinishLaunching(const fd::Dict&) override { log_.add("handleAppDidFinishLaunching"); }
  void logNetworkMessage(std::int64_t, std::int64_t code, const std::optional<std::string>&,
                         const std::vector<fd::Value>&) override {
    // Only the message code goes into the entry; the test builds the same text from
    // kGULNetworkMessageCodeNetwork000 to match it.
    log_.add("logNetworkMessage " + std::to_string(code));
  }

 private:
  SeamCallLog& log_;
};

// Never reports an expired session and hands out null session ID and session number properties;
// only the expiry checks and the minimum interval are logged.
class RecordingSessionReporter : public analytics::APMSessionReporting {
 public:
  explicit RecordingSessionReporter(SeamCallLog& log) : log_(log) {}
  // Logged on each call; intake of two events is expected to ask at least twice.
  bool isSessionExpired() override {
    log_.add("isSessionExpired");
    return false;
  }
  bool extendSession() override { return true; }
  void updatePropertiesForNewSessionStart() override {}
  analytics::APMUserAttributeRef sessionIDPropertyWithTimestamp(double) override { return nullptr; }
  analytics::APMUserAttributeRef sessionNumberProperty() override { return nullptr; }
  void setReportingEnabled(bool) override {}
  // Truncated to int so 42 is logged as "42" rather than the "42.000000" std::to_string gives for
  // a double.
  void setMinimumSessionInterval(double seconds) override {
    log_.add("setMinimumSessionInterval " + std::to_string(static_cast<int>(seconds)));
  }
  void setTimeoutSessionInterval(double) override {}

 private:
  SeamCallLog& log_;
};

class RecordingSessions : public analytics::APMSessionsSeam {
 public:
  explicit RecordingSessions(SeamCallLog& log) : log_(log) {}
  // Logged per creation: the test expects one reporter at component start and a second after the
  // reset's wipe.
  std::shared_ptr<analytics::APMSessionReporting> makeSessionReporter(analytics::APMPersistedConfig*) override {
    log_.add("makeSessionReporter");
    return std::make_shared<RecordingSessionReporter>(log_);
  }
  // No session start event is ever produced.
  analytics::APMEventRef createSessionStartEvent(std::optional<std::int64_t>, double) override { return nullptr; }

 private:
  SeamCallLog& log_;
};

class RecordingScreens : public analytics::APMScreensSeam {
 public:
  explicit RecordingScreens(SeamCallLog& log) : log_(log) {}
  fd::Dict screenParameters() override { return {}; }
  // A missing screen name is logged as "-".
  void setScreenName(const std::optional<std::string>& name, const std::optional<std::string>&) override {
    log_.add("setScreenName " + name.value_or("-"));
  }

 private:
  SeamCallLog& log_;
};

class RecordingCampaigns : public analytics::APMCampaignsSeam {
 public:
  explicit RecordingCampaigns(SeamCallLog& log) : log_(log) {}
  // Logs the full URL, which lets the test match the deep link and the user activity's webpage URL
  // separately.
  void handleNonFirstOpenEventURL(const analytics::APMSeamParts&, const fd::Url& url, double) override {
    log_.add("handleNonFirstOpenEventURL " + url.absolute_string());
  }
  // Returns the activity's webpage URL, or nullopt for a null activity.
  std::optional<fd::Url> deepLinkFromUserActivity(const std::shared_ptr<platform::ui::UserActivity>& activity) override {
    log_.add("deepLinkFromUserActivity");
    return activity ? activity->webpage_url : std::nullopt;
  }
  void reportStoredCampaignEventOnWorkerQueue(const analytics::APMSeamParts&,
                                              std::optional<double> clickTime) override {
    // A click time marks the first open call, so the startup check expects one entry of each kind.
    log_.add(clickTime ? "reportStoredCampaignEvent at first open" : "reportStoredCampaignEvent");
  }

 private:
  SeamCallLog& log_;
};

// Produces "_cond_effect" after every "cond_trigger".
class RecordingConditional : public analytics::APMConditionalPropertiesSeam {
 public:
  explicit RecordingConditional(SeamCallLog& log) : log_(log) {}
  std::optional<analytics::APMConditionalEvents> processEventOnWorkerQueue(
      const analytics::APMSeamParts&, const analytics::APMEventRef& event) override {
    log_.add("processEvent " + event->name());
    // Events other than "cond_trigger" get an empty result, not nullopt.
    if (event->name() != "cond_trigger") return analytics::APMConditionalEvents{};
    // The added event takes the trigger's timestamp and goes after it, so the stored names end
    // with "cond_trigger", "_cond_effect".
    return analytics::APMConditionalEvents{
        .before = {},
        .after = {analytics::APMEvent::initWithOrigin("auto", false, "_cond_effect", event->timestamp(), 0, {})}};
  }

 private:
  SeamCallLog& log_;
};

// "purchase_item" is a purchase whose lifetime value cannot be recorded.
class RecordingLifetime : public analytics::APMLifetimeValueSeam {
 public:
  explicit RecordingLifetime(SeamCallLog& log) : log_(log) {}
  // Only "purchase_item" counts as a purchase, and recording its value always fails; the test
  // expects that event not to be stored and one matching monitor code.
  bool isPurchaseEvent(const analytics::APMEvent& event) override { return event.name() == "purchase_item"; }
  bool recordLifetimeValueToDatabase(analytics::APMDatabase&, const analytics::APMEvent& event) override {
    log_.add("recordLifetimeValue " + event.name());
    return false;
  }

 private:
  SeamCallLog& log_;
};

// Keeps only purchased transactions.
class RecordingPurchases : public analytics::APMPurchasesSeam {
 public:
  explicit RecordingPurchases(SeamCallLog& log) : log_(log) {}
  void filterPurchaseTransactions(const analytics::APMSeamParts&, const Transactions& transactions,
                                  std::function<void(Transactions)> callback) override {
    // The incoming count is logged before filtering; with seamTransactions that gives
    // "filterPurchaseTransactions 2".
    log_.add("filterPurchaseTransactions " + std::to_string(transactions.size()));
    Transactions kept;
    for (const auto& t : transactions) {
      if (t->state == platform::store::TransactionState::purchased) kept.push_back(t);
    }
    // The callback runs synchronously with only the purchased entry, so the engine then reports
    // one filtered transaction.
    callback(kept);
  }
  void paymentQueueUpdatedFilteredTransactions(platform::store::PaymentQueue&, const Transactions& filtered) override {
    log_.add("updatedFilteredTransactions " + std::to_string(filtered.size()));
  }

 private:
  SeamCallLog& log_;
};

class RecordingSearchAdReporter : public analytics::APMSearchAdReporting {
 public:
  explicit RecordingSearchAdReporter(SeamCallLog& log) : log_(log) {}
  void setSearchAdReporterEnabled(bool) override {}
  // Logged so the test can see the reporter was started, not just made.
  void start() override { log_.add("searchAdReporter start"); }

 private:
  SeamCallLog& log_;
};

class RecordingSearchAds : public analytics::APMSearchAdsSeam {
 public:
  explicit RecordingSearchAds(SeamCallLog& log) : log_(log) {}
  // The queue and the persisted config are ignored.
  std::shared_ptr<analytics::APMSearchAdReporting> makeSearchAdReporter(const platform::dispatch::Queue&,
                                                                        analytics::APMPersistedConfig*) override {
    log_.add("makeSearchAdReporter");
    return std::make_shared<RecordingSearchAdReporter>(log_);
  }

 private:
  SeamCallLog& log_;
};

// Builds one purchased transaction with identifier "t-1" and one failed one without an identifier,
// as new objects on each call.
Transactions seamTransactions() {
  auto purchased = std::make_shared<platform::store::Transaction>();
  purchased->state = platform::store::TransactionState::purchased;
  purchased->identifier = "t-1";
  auto failed = std::make_shared<platform::store::Transaction>();
  failed->state = platform::store::TransactionState::failed;
  return {purchased, failed};
}

class AnalyticsSeamsTest : public analytics_test::StartedEngineTest {
 protected:
  // Runs the main run loop until `done` (a hang check).
  static bool pumpMainUntil(const std::function<bool()>& done) {
    // Runs the main run loop until `done` holds, for at most kEngineHang; a false result means the
    // condition never came true.
    return platform::dispatch::RunLoop::main().run_until(done, analytics_test::kEngineHang);
  }
  // Built with the fixture, so the snapshot predates anything the test body installs.
  SeamSlotsGuard slots_;
  SeamCallLog log_;
};

TEST_F(AnalyticsSeamsTest, WithNothingInstalledOnlyFirstOpenHappens) {
  // Emptied before startEngine so that component start sees no seams.
  SeamSlotsGuard::emptyAll();
  startEngine();
  // Only first open and "_e" are stored, and no session reporter exists.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e"}));
  EXPECT_EQ(engine_->sessionReporter(), nullptr);
  std::atomic<int> toldListener{0};
  // The listener is expected to hear exactly once across both the deep link and the user activity.
  APMAnalytics::setOpenURLListener([&](const fd::Url&) { ++toldListener; });
  MonitorRecorder monitor;

  // A deep link and a universal link.
  APMAnalytics::handleOpenURL(*fd::Url::parse("https://intranet.example.org/promo?utm_source=mail"));
  auto activity = std::make_shared<platform::ui::UserActivity>("NSUserActivityTypeBrowsingWeb");
  activity->webpage_url = *fd::Url::parse("https://intranet.example.org/promo?utm_campaign=spring");
  APMAnalytics::handleUserActivity(activity);
  // A payment update.
  APMAnalytics::paymentQueueUpdatedTransactions(platform::store::PaymentQueue::default_queue(), seamTransactions());
  // Resigning active, then an event that starts no session.
  fd::NotificationCenter::default_center().post(std::string(platform::ui::notification_name::will_resign_active));
  handle("app", "after_resign");
  settle();

  EXPECT_EQ(toldListener.load(), 1);
  // Only the explicitly handled event was added; the links, the payment and the resign stored
  // nothing.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "after_resign"}));
  // No alarm is scheduled either.
  EXPECT_FALSE(engine_->alarm().scheduledTimestamp());
  EXPECT_EQ(engine_->sessionReporter(), nullptr);
  // The network client gets no logger: nothing bridges its messages.
  engine_->GULNetwork_logWithLevel(core::kGULNetworkLogLevelError,
                                   core::kGULNetworkMessageCodeNetwork000, "message");
  // The logging call must not produce monitor code 23062.
  const auto codes = monitor.codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 23062), 0);
}

TEST_F(AnalyticsSeamsTest, EachDoubleSeesItsCalls) {
  // All eight doubles go in before startEngine because the engine makes its reporters and uploader
  // during component start.
  analytics::APMInstallUploadSeam(std::make_shared<RecordingUpload>(log_));
  analytics::APMInstallSessionsSeam(std::make_shared<RecordingSessions>(log_));
  analytics::APMInstallScreensSeam(std::make_shared<RecordingScreens>(log_));
  analytics::APMInstallCampaignsSeam(std::make_shared<RecordingCampaigns>(log_));
  analytics::APMInstallConditionalPropertiesSeam(std::make_shared<RecordingConditional>(log_));
  analytics::APMInstallLifetimeValueSeam(std::make_shared<RecordingLifetime>(log_));
  analytics::APMInstallPurchasesSeam(std::make_shared<RecordingPurchases>(log_));
  analytics::APMInstallSearchAdsSeam(std::make_shared<RecordingSearchAds>(log_));
  startEngine();

  // Component start.
  EXPECT_EQ(log_.count("makeSessionReporter"), 1);
  // The uploader is asked to observe application state exactly once, and first open plus "_e" each
  // pass through conditional processing.
  EXPECT_EQ(log_.count("observeApplicationState"), 1);
  EXPECT_EQ(log_.count("reportStoredCampaignEvent"), 1);
  EXPECT_EQ(log_.count("reportStoredCampaignEvent at first open"), 1);
  EXPECT_EQ(log_.count("processEvent _f"), 1);
  EXPECT_EQ(log_.count("processEvent _e"), 1);
  ASSERT_TRUE(engine_->sessionReporter());

  // Intake: conditional properties add their events, a purchase whose value
  // cannot be recorded is lost, the reporter is asked about expiry.
  MonitorRecorder monitor;
  handle("app", "cond_trigger");
  handle("app", "purchase_item");
  settle();
  const auto names = storedNames();
  // Asserted first so the index size() - 2 cannot wrap around.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "cond_trigger");
  EXPECT_EQ(names.back(), "_cond_effect");
  EXPECT_EQ(log_.count("recordLifetimeValue purchase_item"), 1);
  const auto codes = monitor.codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 23053), 1);
  // At least one expiry check per handled event.
  EXPECT_GE(log_.count("isSessionExpired"), 2);

  // The entry's links and payments.
  APMAnalytics::handleOpenURL(*fd::Url::parse("https://intranet.example.org/promo?utm_source=mail"));
  auto activity = std::make_shared<platform::ui::UserActivity>("NSUserActivityTypeBrowsingWeb");
  activity->webpage_url = *fd::Url::parse("https://intranet.example.org/spring");
  APMAnalytics::handleUserActivity(activity);
  APMAnalytics::paymentQueueUpdatedTransactions(platform::store::PaymentQueue::default_queue(), seamTransactions());
  // The entry's work is drained before its effects on the doubles are checked.
  ASSERT_TRUE(analytics_test::drainEntry());
  EXPECT_EQ(log_.count("handleNonFirstOpenEventURL https://intranet.example.org/promo?utm_source=mail"), 1);
  EXPECT_EQ(log_.count("deepLinkFromUserActivity"), 1);
  EXPECT_EQ(log_.count("handleNonFirstOpenEventURL https://intranet.example.org/spring"), 1);
  // Two transactions go into the filter and one purchased transaction comes back out.
  EXPECT_EQ(log_.count("filterPurchaseTransactions 2"), 1);
  EXPECT_EQ(log_.count("updatedFilteredTransactions 1"), 1);

  // Screens on main, session settings on the worker, the network log bridge.
  APMAnalytics::setScreenName("Home", "HomeController");
  // Checked without settling: the screen name reaches the double by the time the call returns.
  EXPECT_EQ(log_.count("setScreenName Home"), 1);
  engine_->setMinimumSessionInterval(42);
  // The session interval change runs on the worker, so the queue is settled before checking.
  settle();
  EXPECT_EQ(log_.count("setMinimumSessionInterval 42"), 1);
  engine_->GULNetwork_logWithLevel(core::kGULNetworkLogLevelError,
                                   core::kGULNetworkMessageCodeNetwork000, "message");
  // The code is cast to std::int64_t so its text matches what logNetworkMessage logged.
  EXPECT_EQ(log_.count("logNetworkMessage " + std::to_string(static_cast<std::int64_t>(
                                                  core::kGULNetworkMessageCodeNetwork000))),
            1);

  // The wipe of a reset makes a new session reporter.
  engine_->resetAnalyticsData();
  settle();
  // The count rises from one to two.
  EXPECT_EQ(log_.count("makeSessionReporter"), 2);
}

TEST_F(AnalyticsSeamsTest, TheSearchAdReporterIsMadeAndStartedAtComponentStart) {
  // Only the search ads slot is replaced; the other slots keep whatever the guard saved.
  analytics::APMInstallSearchAdsSeam(std::make_shared<RecordingSearchAds>(log_));
  startEngine();
  ASSERT_TRUE(engine_->instanceRemoteConfig()->isSearchAdReporterEnabled());  // on by default
  // At component start the reporter is made once and started once.
  EXPECT_EQ(log_.count("makeSearchAdReporter"), 1);
  EXPECT_EQ(log_.count("searchAdReporter start"), 1);
}

TEST_F(AnalyticsSeamsTest, TheInterceptorClassIsFoundByNameOnMain) {
  // Static so the captureless class method can reach the counter.
  static std::atomic<int> asked{0};
  // Defines a class under the interceptor name whose sharedInstance class method counts each call
  // and returns null.
  rt::Runtime::shared().define(
      {.name = std::string(analytics::kAPMAppDelegateInterceptorClassName),
       .superclass = "NSObject",
       .class_methods = {{analytics::sel::interceptorSharedInstance.id,
                          rt::Imp::make(analytics::sel::interceptorSharedInstance, [](rt::Class&) -> rt::Id {
                            ++asked;
                            return nullptr;
                          })}}});
  startEngine();
  // The lookup happens on the main run loop, which must be pumped; exactly one call is expected.
  EXPECT_TRUE(pumpMainUntil([] { return asked.load() == 1; }));
}

TEST_F(AnalyticsSeamsTest, TheLaunchNotificationReachesTheUploadSeam) {
  analytics::APMInstallUploadSeam(std::make_shared<RecordingUpload>(log_));
  startEngine();
  // The launch notification is posted only after load() has run.
  APMMeasurement::load();
  fd::NotificationCenter::default_center().post(std::string(platform::ui::notification_name::did_finish_launching));
  // Main is pumped until the upload double has logged the launch at least once.
  EXPECT_TRUE(pumpMainUntil([&] { return log_.count("handleAppDidFinishLaunching") >= 1; }));
}

}  // namespace
