// Single-flight checkin and scheduled retries, against the identity fake over TLS.
#include <barrier>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/user_defaults/user_defaults.h"
#include "identity/auth_service.h"
#include "identity/utilities.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/notification.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/manual_clock.h"
#include "tests/identity/support.h"

namespace identity_test {
namespace {

using namespace identity;
namespace fd = platform::foundation;
using platform::dispatch::RunLoop;

// Holds checkin answers until released.
class CheckinGate {
 public:
  // Returns a fake-server handler for the checkin endpoint. Each request blocks until open() is
  // called, or for at most 60 s. It then answers with a checkin reply built from the request's
  // "id" and "security_token" fields. A missing field is read as 0.
  testing::fakes::Handler handler() {
    return [this](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
      std::unique_lock lock(mutex_);
      // The predicate form ignores spurious wakeups. The 60 s cap lets the server thread go on if
      // a test never opens the gate.
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      res.set_content(testing::fakes::IdentityService::checkin_reply(body.value("id", std::int64_t{0}),
                                                                       body.value("security_token", std::int64_t{0}))
                          .dump(),
                      "application/json");
    };
  }
  // Sets the flag under the same mutex the handler waits on, so a handler checking the predicate
  // cannot miss the wakeup. Nothing closes the gate again, so after open() every later request is
  // answered at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test boots the harness with only the identity fake and gets its own store, built with an
// empty weak_ptr and so without a delegate.
class IdentityAuthServiceTest : public IdentityHarnessTest {
 protected:
  void SetUp() override {
    boot({.fakes = {testing::Fake::identity}});
    store_ = std::make_shared<FIRInstanceIDStore>(std::weak_ptr<FIRInstanceIDStoreDelegate>{});
  }
  // Opening the gate here frees any handler still waiting in the fake server, so it does not sit
  // out its 60 s after the test has ended.
  void TearDown() override { gate_.open(); }
  // Each call builds a new service over the same store. The tests rely on this to show that stored
  // credentials carry over to a later instance.
  std::shared_ptr<FIRInstanceIDAuthService> service() { return FIRInstanceIDAuthService::initWithStore(store_); }
  // The count is cumulative for the whole test, so tests that need a per-round figure take a
  // difference.
  std::size_t checkins() { return harness().identity().count("POST", "/checkin"); }
  // Stores a record whose validity has lapsed, with the locale already stored.
  void storeExpiredCredentials(const std::string& id, const std::string& secret) {
    auto record = FIRInstanceIDCheckinPreferences::initWithDeviceID(id, secret);
    // 1000 ms after the epoch is far older than the seven-day window tested in
    // checkin_preferences_test, so the stored record starts out invalid.
    record->setLastCheckinTimestampMillis(1000);
    ASSERT_TRUE(store_->saveCheckinPreferences(*record, nullptr));
    // Storing the current preferred locale means the locale check sees no change, so the record's
    // age alone makes it invalid.
    core::GULUserDefaults::standardUserDefaults().setObject(fd::Value(FIRInstanceIDPreferredLocale()),
                                                           kFIRInstanceIDUserDefaultsKeyLocale);
  }

  std::shared_ptr<FIRInstanceIDStore> store_;
  CheckinGate gate_;
};

// The first caller's request is held at the gate. The loop waits until the server has seen exactly
// that one request before adding callers 1 and 2, so both arrive while the request is in flight
// and must queue behind it.
TEST_F(IdentityAuthServiceTest, CallersDuringOneCheckinShareItInArrivalOrder) {
  harness().identity().on("POST", "/checkin", gate_.handler());
  auto auth = service();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<FIRInstanceIDCheckinPreferencesRef> records;
  for (int i = 0; i < 3; ++i) {
    auth->fetchCheckinInfoWithHandler([&, i](FIRInstanceIDCheckinPreferencesRef record, std::optional<fd::Error> error) {
      EXPECT_FALSE(error);
      std::lock_guard lock(mutex);
      order.push_back(i);
      records.push_back(record);
    });
    if (i == 0) {
      ASSERT_TRUE(harness().identity().wait_for([&] { return checkins() == 1; }, std::chrono::seconds(30)));
    }
  }
  gate_.open();
  ASSERT_TRUE(harness().run_until([&] {
    std::lock_guard lock(mutex);
    return order.size() == 3;
  }));
  // Handlers run in caller order. The single request counted on the next line shows that all three
  // callers shared one checkin.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(checkins(), 1u);
  ASSERT_TRUE(records[0]);
  // All callers receive the same record reference, and it is the one the service then holds.
  EXPECT_EQ(records[0], records[2]);
  EXPECT_EQ(auth->checkinPreferences(), records[0]);
  EXPECT_TRUE(auth->hasValidCheckinInfo());
  EXPECT_TRUE(log_.has(5004));

  // A valid record answers at once, without a request.
  std::promise<FIRInstanceIDCheckinPreferencesRef> again;
  // The promise is fulfilled whenever the handler runs, so get() blocks until then, whether the
  // answer comes synchronously or on a later turn.
  auth->fetchCheckinInfoWithHandler(
      [&](FIRInstanceIDCheckinPreferencesRef record, std::optional<fd::Error>) { again.set_value(record); });
  EXPECT_EQ(again.get_future().get(), records[0]);
  EXPECT_EQ(checkins(), 1u);

  // The credentials were stored, and the next service starts with them.
  auto next = service();
  ASSERT_TRUE(next->checkinPreferences());
  EXPECT_EQ(next->checkinPreferences()->deviceID(), records[0]->deviceID());
}

// Over ten rounds, the barrier releases both threads together so their calls race. Each round must
// still produce exactly one new request.
TEST_F(IdentityAuthServiceTest, TwoThreadsAtOnceMakeOneCheckin) {
  auto auth = service();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Clearing the record makes both calls in the round find no credentials, so one of them must
    // start a request.
    auth->resetCheckin(nullptr);
    ASSERT_EQ(auth->checkinPreferences(), nullptr);
    const auto before = checkins();
    std::barrier start(2);
    std::atomic<int> answered{0};
    auto caller = [&] {
      start.arrive_and_wait();
      auth->fetchCheckinInfoWithHandler([&](FIRInstanceIDCheckinPreferencesRef record, std::optional<fd::Error>) {
        EXPECT_TRUE(record);
        ++answered;
      });
    };
    std::thread a(caller), b(caller);
    a.join();
    b.join();
    // The handlers can run after both threads have joined, so the test waits for both answers
    // before it counts requests.
    ASSERT_TRUE(harness().run_until([&] { return answered == 2; }));
    EXPECT_EQ(checkins() - before, 1u);
  }
}

TEST_F(IdentityAuthServiceTest, NewCredentialsArePostedOnMain) {
  std::atomic<int> posted{0};
  // The observer captures posted by reference, so it is removed before the test returns.
  auto token = fd::NotificationCenter::default_center().add_observer(
      nullptr, std::string(kFIRInstanceIDCheckinFetchedNotification), nullptr, nullptr,
      [&](const fd::Notification&) { ++posted; });
  auto auth = service();
  std::atomic<bool> done{false};
  auth->fetchCheckinInfoWithHandler([&](auto, auto) { done = true; });
  // The wait needs both the handler's answer and exactly one notification, which shows that fresh
  // credentials are announced once.
  ASSERT_TRUE(harness().run_until([&] { return done && posted == 1; }));
  token.remove();
}

TEST_F(IdentityAuthServiceTest, SameIdsWithAFailingSaveStillSucceedAndPostNothing) {
  // The device ID is the int64 maximum and the secret is 2^53 + 1. Any pass through a double would
  // change them, and the test later requires the device ID back unchanged.
  storeExpiredCredentials("9223372036854775807", "9007199254740993");
  auto auth = service();
  ASSERT_TRUE(auth->checkinPreferences());
  EXPECT_FALSE(auth->hasValidCheckinInfo());
  std::atomic<int> posted{0};
  auto token = fd::NotificationCenter::default_center().add_observer(
      nullptr, std::string(kFIRInstanceIDCheckinFetchedNotification), nullptr, nullptr,
      [&](const fd::Notification&) { ++posted; });
  // The next write under subDirectory() fails with ENOSPC, so saving the checkin result fails.
  platform::testing::fail_next(platform::os::FileOp::write, subDirectory(), ENOSPC);

  std::promise<std::pair<FIRInstanceIDCheckinPreferencesRef, std::optional<fd::Error>>> result;
  auth->fetchCheckinInfoWithHandler([&](auto record, auto error) { result.set_value({record, error}); });
  auto [record, error] = result.get_future().get();
  EXPECT_FALSE(error);
  ASSERT_TRUE(record);
  // Because the IDs match the stored ones, the failed save is not an error and the existing record
  // comes back.
  EXPECT_TRUE(record->hasPreCachedAuthCredentials());
  EXPECT_EQ(record->deviceID(), "9223372036854775807");
  EXPECT_TRUE(log_.has(6000));
  // Draining the main run loop delivers any notification posted asynchronously, so the zero count
  // below is conclusive.
  RunLoop::main().run_pending();
  EXPECT_EQ(posted, 0);
  token.remove();
}

// The fresh service has no stored record, so the reply carries new IDs. The failing save turns
// them into error 6 with no record for the caller.
TEST_F(IdentityAuthServiceTest, NewIdsWithAFailingSaveAreError6AndEmptyTheRecord) {
  auto auth = service();
  platform::testing::fail_next(platform::os::FileOp::write, subDirectory(), ENOSPC);
  std::promise<std::pair<FIRInstanceIDCheckinPreferencesRef, std::optional<fd::Error>>> result;
  auth->fetchCheckinInfoWithHandler([&](auto record, auto error) { result.set_value({record, error}); });
  auto [record, error] = result.get_future().get();
  EXPECT_FALSE(record);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.davidize.iid");
  EXPECT_EQ(error->code, 6);
  EXPECT_TRUE(log_.has(7004));
  // The service still holds a record object, but it has been emptied of checkin info.
  ASSERT_TRUE(auth->checkinPreferences());
  EXPECT_FALSE(auth->checkinPreferences()->hasCheckinInfo());
  // Nothing half-stored: no keychain item without its list.
  EXPECT_EQ(store_->cachedCheckinPreferences(), nullptr);
}

TEST_F(IdentityAuthServiceTest, FailedScheduledCheckinsBackOff) {
  // Under the manual clock, each attempt's timestamp is an exact whole number of seconds from
  // start.
  auto clock = platform::testing::ManualClock::install();
  std::vector<double> attempts;
  // This block replaces the network. Every attempt records the clock time and fails with a
  // timed-out URL error, so scheduled retries never succeed.
  FIRInstanceIDCheckinService::setCheckinTestBlock(
      [&](const platform::net::Request&, FIRInstanceIDCheckinService::DataCompletion done) {
        attempts.push_back(fd::Date::now().since_1970);
        done(std::nullopt, nullptr, fd::Error(std::string(fd::url_error::domain), fd::url_error::timed_out));
      });
  auto auth = service();
  // Before any failure the retry interval is 1 second.
  EXPECT_EQ(auth->calculateNextCheckinRetryIntervalInSeconds(), 1);
  const double start = fd::Date::now().since_1970;
  auth->scheduleCheckin(false);
  EXPECT_TRUE(auth->hasScheduledCheckinTimer());
  // A second call while the timer is armed does not add another schedule. The count of seven
  // attempts below depends on that.
  auth->scheduleCheckin(false);
  EXPECT_TRUE(log_.has(5000));
  // Stepping one second at a time for 95 s and running main each step fires each timer on its due
  // second. Attempts fall at 1, 3, 7, 15, 31, 63 and 95 s, and the next would be due at 127 s.
  for (int second = 0; second < 1 + 2 + 4 + 8 + 16 + 32 + 32; ++second) {
    clock->advance(std::chrono::seconds(1));
    RunLoop::main().run_pending();
  }
  ASSERT_EQ(attempts.size(), 7u);
  std::vector<double> gaps;
  double last = start;
  for (double at : attempts) {
    gaps.push_back(at - last);
    last = at;
  }
  // The interval doubles after each failure and stops growing at 32 s.
  EXPECT_EQ(gaps, (std::vector<double>{1, 2, 4, 8, 16, 32, 32}));
  EXPECT_EQ(auth->checkinRetryCount(), 7);
  EXPECT_TRUE(log_.has(5001));
  // The test block is static and captures locals by reference, so it is cleared before they go out
  // of scope.
  FIRInstanceIDCheckinService::setCheckinTestBlock({});
}

TEST_F(IdentityAuthServiceTest, RetryIntervalsAndScheduling) {
  auto auth = service();
  // A scheduled checkin that succeeds stops retrying, but the count stays.
  auth->scheduleCheckin(true);
  ASSERT_TRUE(harness().run_until([&] { return auth->checkinRetryCount() == 1; }));
  EXPECT_TRUE(auth->hasValidCheckinInfo());
  EXPECT_FALSE(auth->hasScheduledCheckinTimer());
  auth->scheduleCheckin(false);
  // While the checkin info is valid, scheduling arms no timer.
  EXPECT_FALSE(auth->hasScheduledCheckinTimer());
  // From another thread the call hops to main.
  auth->resetCheckin(nullptr);
  std::thread([&] { auth->scheduleCheckin(false); }).join();
  // Called off the main thread, the call only queues work on main, so no timer exists until main
  // runs it.
  EXPECT_FALSE(auth->hasScheduledCheckinTimer());
  ASSERT_TRUE(harness().run_until([&] { return auth->hasScheduledCheckinTimer(); }));
  auth->clearScheduledCheckinTimer();
  EXPECT_FALSE(auth->hasScheduledCheckinTimer());
}

}  // namespace
}  // namespace identity_test
