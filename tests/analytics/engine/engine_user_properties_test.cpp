// The engine's user properties: the public cap of 25 and the per-origin cap,
// updates of stored names, queries whose database read fails, and the
// maximum per origin; callbacks always come off the worker.
#include <future>
#include <string>
#include <vector>

#include "analytics/model/value.h"
#include "platform/dispatch/queue.h"
#include "tests/analytics/engine/engine_intake_support.h"

namespace {

namespace fd = platform::foundation;
using analytics::APMUserAttribute;
using analytics::APMValue;
using analytics_test::MonitorRecorder;

// Counts how often one monitor code occurs, so a test can require an exact number of reports.
std::ptrdiff_t propertyCountOf(const std::vector<std::int64_t>& codes, std::int64_t code) {
  return std::count(codes.begin(), codes.end(), code);
}

class AnalyticsUserPropertiesTest : public analytics_test::StartedEngineTest {
 protected:
  // The attribute takes the test clock's current time. initWithOrigin can return null, and then
  // ASSERT_TRUE returns from this helper only, not from the test.
  void set(const std::string& origin, const std::string& name, const std::string& value) {
    auto attribute = APMUserAttribute::initWithOrigin(origin, name, APMValue::initWithString(fd::Value(value)),
                                                      clock_->now_since_1970());
    ASSERT_TRUE(attribute) << name;
    engine_->setUserAttribute(attribute);
  }
  // The stored properties (with the internal ones when asked), and the
  // label of the queue the callback ran on.
  std::pair<fd::Dict, std::string> properties(bool includeInternal) {
    // settle runs first so that earlier sets are stored before the query reads them.
    settle();
    // The promise is held by a shared_ptr that the callback copies, so it stays alive however late
    // the callback runs.
    auto answer = std::make_shared<std::promise<std::pair<fd::Dict, std::string>>>();
    auto future = answer->get_future();
    engine_->userPropertiesIncludingInternal(includeInternal, [answer](fd::Dict properties) {
      answer->set_value({std::move(properties), platform::dispatch::Queue::current_label()});
    });
    EXPECT_EQ(future.wait_for(analytics_test::kEngineHang), std::future_status::ready);
    return future.get();
  }
  // This reads the worker queue's own label, so a test can show that a callback did not run on the
  // worker.
  std::string workerLabel() {
    std::string label;
    onWorker([&] { label = platform::dispatch::Queue::current_label(); });
    return label;
  }
};

TEST_F(AnalyticsUserPropertiesTest, The26thPublicNameIsRefusedWhileTheStoredOnesStillUpdate) {
  startEngine();
  // Twenty-five public names fill the public cap exactly.
  for (int i = 0; i < 25; ++i) set("app", "prop_" + std::to_string(i), "v");
  EXPECT_EQ(properties(false).first.size(), 25u);

  MonitorRecorder monitor;
  set("app", "prop_25", "v");
  set("app", "prop_3", "updated");
  // "prop_25" is refused as a new name beyond the cap. "prop_3" is already stored, so its update
  // is still accepted, and the count stays at 25.
  auto [stored, label] = properties(false);
  EXPECT_EQ(stored.size(), 25u);
  EXPECT_FALSE(stored.contains("prop_25"));
  EXPECT_EQ(stored.get("prop_3"), fd::Value("updated"));
  EXPECT_EQ(propertyCountOf(monitor.codes(), 23084), 1);
  // The refused name adds error code 9 once, and the monitor sees 23084 once.
  EXPECT_EQ(errorCodes(), std::vector<std::int64_t>{9});
  EXPECT_NE(label, workerLabel());
}

TEST_F(AnalyticsUserPropertiesTest, NonPublicNamesAreCappedPerOrigin) {
  startEngine();
  // The start's own properties ("_fot" ...) count against origin "auto".
  std::int64_t automatic = 0;
  // The raw file is read on the worker, which is where the engine uses the database.
  onWorker([&] {
    analytics_test::RawSqlite file(databaseFile());
    automatic = std::stoll(file.one("SELECT COUNT(*) FROM user_attributes WHERE origin = 'auto'"));
  });
  ASSERT_LT(automatic, 25);
  // The loop starts at the current "auto" count so the origin ends exactly at 25. For example,
  // with 3 start properties it adds _p3 to _p24, which is 22 more. The ASSERT_LT above makes sure
  // "_p24" exists.
  for (std::int64_t i = automatic; i < 25; ++i) set("auto", "_p" + std::to_string(i), "v");
  MonitorRecorder monitor;
  set("auto", "_over_the_cap", "v");
  set("auto", "_p24", "updated");
  set("fa", "_other_origin", "v");
  const auto stored = properties(true).first;
  EXPECT_FALSE(stored.contains("_over_the_cap"));
  EXPECT_EQ(stored.get("_p24"), fd::Value("updated"));
  EXPECT_TRUE(stored.contains("_other_origin"));
  EXPECT_EQ(propertyCountOf(monitor.codes(), 23084), 1);
  EXPECT_EQ(errorCodes(), std::vector<std::int64_t>{9});
}

TEST_F(AnalyticsUserPropertiesTest, AFailedReadStillCallsBackOffTheWorker) {
  startEngine();
  set("app", "color", "blue");
  settle();
  // Dropping the table makes every later read of user attributes fail.
  onWorker([] {
    analytics_test::RawSqlite file(databaseFile());
    file.exec("DROP TABLE user_attributes");
  });
  MonitorRecorder monitor;
  auto [stored, label] = properties(true);
  // A failed read still calls back, with an empty dictionary, and not on the worker.
  EXPECT_TRUE(stored.empty());
  EXPECT_NE(label, workerLabel());

  auto one = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = one->get_future();
  engine_->userAttributeWithName("color", [one](analytics::APMUserAttributeRef attribute) {
    one->set_value({attribute != nullptr, platform::dispatch::Queue::current_label()});
  });
  ASSERT_EQ(future.wait_for(analytics_test::kEngineHang), std::future_status::ready);
  const auto [found, oneLabel] = future.get();
  // A single-name lookup fails the same way, with a null attribute off the worker. It adds 23091
  // and 23089 to the monitor once each.
  EXPECT_FALSE(found);
  EXPECT_NE(oneLabel, workerLabel());
  const auto codes = monitor.codes();
  EXPECT_EQ(propertyCountOf(codes, 23091), 1);
  EXPECT_EQ(propertyCountOf(codes, 23089), 1);
}

TEST_F(AnalyticsUserPropertiesTest, TheMaximumIs25ForEveryOriginAndNothingForAnEmptyOne) {
  startEngine();
  MonitorRecorder monitor;
  // Every listed origin, including one containing "+", is expected to allow 25.
  for (const std::string origin : {"app", "auto", "fcm", "some+gtm"}) {
    auto answer = std::make_shared<std::promise<std::int64_t>>();
    auto future = answer->get_future();
    engine_->maxUserPropertiesForOrigin(origin, [answer](std::int64_t max) { answer->set_value(max); });
    ASSERT_EQ(future.wait_for(analytics_test::kEngineHang), std::future_status::ready) << origin;
    EXPECT_EQ(future.get(), 25) << origin;
  }
  bool called = false;
  // An empty origin never calls back. A null callback for a valid origin is also accepted without
  // a crash.
  engine_->maxUserPropertiesForOrigin("", [&](std::int64_t) { called = true; });
  engine_->maxUserPropertiesForOrigin("app", {});
  // This waits until queued work has finished, so a late callback would have set called before the
  // check.
  platform::dispatch::wait_until_idle();
  EXPECT_FALSE(called);
  const auto codes = monitor.codes();
  EXPECT_EQ(propertyCountOf(codes, 23093), 1);
  EXPECT_EQ(propertyCountOf(codes, 23094), 1);
}

TEST_F(AnalyticsUserPropertiesTest, NumberPropertiesKeepIntegersBeyondDoublePrecision) {
  startEngine();
  struct Case {
    const char* name;
    fd::Value number;
    bool isDouble;
    std::int64_t integer;
    double real;
  };
  // 2^53 + 1 = 9007199254740993. The nearest double is 9007199254740992, so any path through a
  // double would lose the 1.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;  // not representable as a double
  const std::vector<Case> cases{
      {"big", fd::Value(big), false, big, 0},
      {"max", fd::Value(INT64_MAX), false, INT64_MAX, 0},
      {"min", fd::Value(INT64_MIN), false, INT64_MIN, 0},
      {"ratio", fd::Value(2.5), true, 0, 2.5},
  };
  // Numbers set through the facade are stored under origin "auto".
  for (const auto& c : cases) analytics::APMAnalytics::setUserAttributeNumber(c.number, c.name);
  // The string "7" is not a number, so nothing is stored under "text".
  analytics::APMAnalytics::setUserAttributeNumber(fd::Value("7"), "text");
  settle();
  onWorker([&] {
    for (const auto& c : cases) {
      const auto stored = engine_->database()->userAttributeWithName(c.name, nullptr);
      ASSERT_TRUE(stored && stored->value()) << c.name;
      EXPECT_EQ(stored->value()->isDouble(), c.isDouble) << c.name;
      EXPECT_EQ(stored->value()->int64Value(), c.integer) << c.name;
      // Integer cases are expected to give doubleValue 0, and the ratio case int64Value 0. This
      // shows that the stored kind decides which getter holds the value.
      EXPECT_EQ(stored->value()->doubleValue(), c.real) << c.name;
      EXPECT_EQ(stored->origin(), "auto") << c.name;
    }
    EXPECT_FALSE(engine_->database()->userAttributeWithName("text", nullptr)) << "a non-number is ignored";
  });
}

}  // namespace
