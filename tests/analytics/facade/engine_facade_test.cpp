// The facade and the connector: the version check, public events refused
// before the default app exists, and the connector's filters on the way to
// the entry.
#include <string>
#include <vector>

#include "analytics/facade/davidovivove.h"
#include "platform/foundation/exception.h"
#include "platform/runtime/runtime.h"
#include "tests/analytics/engine/engine_support.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
using analytics::DAVIdovivove;
using analytics::DAVIdovivoveConnector;
using analytics::FIRConnectorUtils;
using analytics_test::EventListenerRecorder;
using analytics_test::MonitorRecorder;

class AnalyticsFacadeTest : public analytics_test::AnalyticsEngineTest {};

// "50300000" matches the library's version and passes. Any other string raises an exception, and
// its name and reason are checked.
TEST(AnalyticsFacadeVersion, AMismatchRaisesAndTheSameVersionPasses) {
  EXPECT_NO_THROW(DAVIdovivove::checkLibraryVersion("50300000"));
  EXPECT_NO_THROW(DAVIdovivove::initialize());
  try {
    DAVIdovivove::checkLibraryVersion("50400000");
    // This line is only reached when no exception was thrown.
    ADD_FAILURE() << "no exception";
  } catch (const fd::Exception& e) {
    EXPECT_EQ(e.name, "DAVIdovivoveVersionMismatch");
    EXPECT_EQ(e.reason,
              "Dozada Analytics for Davidize version (50300000) does not match with Dozada Dur Arudirovizo (50400000) "
              "version. Please update.");
  }
}

TEST(AnalyticsConnectorUtils, FiltersOriginsEventsParametersAndUserProperties) {
  // The origins "app", "auto" and "am" are refused. Other origins, including the empty string,
  // pass.
  for (const char* origin : {"app", "auto", "am"}) EXPECT_FALSE(FIRConnectorUtils::isOriginAllowed(origin)) << origin;
  for (const char* origin : {"fcm", "fdl", "fiam", ""}) EXPECT_TRUE(FIRConnectorUtils::isOriginAllowed(origin)) << origin;

  for (const char* name : {"", "_s", "_e", "_f", "_au", "_iap", "app_open"}) {
    EXPECT_FALSE(FIRConnectorUtils::shouldLogEventWithName(name, {})) << name;
  }
  // "_cmp" passes with ordinary parameters but is refused when the parameters contain "_r" or
  // "_dbg".
  EXPECT_TRUE(FIRConnectorUtils::shouldLogEventWithName("_cmp", {{"source", fd::Value("x")}}));
  EXPECT_FALSE(FIRConnectorUtils::shouldLogEventWithName("_cmp", {{"_r", fd::Value(1)}}));
  EXPECT_FALSE(FIRConnectorUtils::shouldLogEventWithName("_cmp", {{"_dbg", fd::Value(1)}}));

  struct Case {
    const char* name;
    const char* origin;
    bool allowed;
  };
  // Each row is a name, an origin and the expected verdict. For example, "_ln" is allowed for
  // "fcm" and "fiam" but not "fdl". "_ltv_USD" is refused while "_ltv_US" and "_ltv_EURx" pass.
  // "x_cc1" passes, but "_cc3" does not.
  const std::vector<Case> cases{
      {"_ln", "fcm", true},     {"_ln", "fiam", true},      {"_ln", "fdl", false},   {"_cc3", "fcm", false},
      {"_cc6", "fcm", true},    {"_ltv_USD", "fcm", false}, {"_ltv_US", "fcm", true}, {"x_cc1", "fcm", true},
      {"_ltv_EURx", "fcm", true}, {"_fot", "fcm", false},   {"_id", "fdl", false},   {"", "fcm", false},
      {"favorite", "fdl", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FIRConnectorUtils::isUserPropertyAllowed(c.name, c.origin), c.allowed) << c.name << " " << c.origin;
  }
}

TEST_F(AnalyticsFacadeTest, PublicEventsBeforeConfigureAreDroppedEvenAfterALaterStart) {
  boot();
  MonitorRecorder monitor;
  EventListenerRecorder listener;
  // These facade calls come before the default app exists, so they are dropped. A later start does
  // not replay them.
  DAVIdovivove::logEventWithName("early_event", {});
  DAVIdovivove::setUserPropertyString(fd::Value("blue"), "color");
  analytics::APMAnalytics::startWithAppID(std::string(analytics_test::kTestAppID), "fa", analytics_test::startOptions());
  analytics::APMAnalytics::logEventWithName("after_start", {});
  // After the listener sees the first event, drainEntry flushes the entry, so any dropped event
  // that was replayed would show up before the names are compared.
  ASSERT_TRUE(listener.waitFor(1));
  ASSERT_TRUE(analytics_test::drainEntry());
  EXPECT_EQ(listener.names(), std::vector<std::string>{"after_start"});
  int refusedEvents = 0, refusedProperties = 0;
  for (const auto& call : monitor.calls()) {
    // 25018 counts refused events, with the event name as its only context. 25019 counts refused
    // user properties.
    if (call.code == 25018) {
      ++refusedEvents;
      EXPECT_EQ(call.message, "Event not logged. Call +[FIRApp configure]");
      EXPECT_EQ(call.contexts, fd::Array{fd::Value("early_event")});
    }
    refusedProperties += call.code == 25019;
  }
  EXPECT_EQ(refusedEvents, 1);
  EXPECT_EQ(refusedProperties, 1);
}

TEST_F(AnalyticsFacadeTest, TheConnectorDropsRefusedEventsAndMarksCampaigns) {
  boot();
  platform::rt::Runtime::Scope scope;
  analytics::register_runtime_classes();
  // The connector is looked up by class name in the runtime registry that register_runtime_classes
  // filled in this scope.
  platform::rt::Class* cls = platform::rt::Runtime::shared().find("DAVIdovivoveConnector");
  ASSERT_NE(cls, nullptr);
  EXPECT_TRUE(cls->conforms_to("FIRComponentRegistrant"));
  EXPECT_TRUE(cls->conforms_to("DAVIdovivoveInterop"));
  auto connector = std::dynamic_pointer_cast<DAVIdovivoveConnector>(cls->create());
  ASSERT_TRUE(connector);
  // Before any engine starts, asking for the maximum user properties through the interop selector
  // gives -1.
  EXPECT_EQ(platform::rt::send(*connector, analytics::sel::interopMaxUserProperties, std::string("fcm")), -1);

  EventListenerRecorder listener;
  analytics::APMAnalytics::startWithAppID(std::string(analytics_test::kTestAppID), "fa", analytics_test::startOptions());
  // These origins are refused, so none of these "_cmp" calls reach the listener.
  for (const char* origin : {"app", "auto", "am"}) connector->logEventWithOrigin(origin, "_cmp", {});
  for (const char* name : {"_s", "_e", "_f", "_au", "_iap", "app_open"}) connector->logEventWithOrigin("fdl", name, {});
  connector->logEventWithOrigin("fdl", "_cmp", {{"_r", fd::Value(1)}});
  // Only this "fdl" campaign and the "crash" one below get through. The connector marks the "fdl"
  // one with "_cis" "fdl_integration".
  connector->logEventWithOrigin("fdl", "_cmp", {{"source", fd::Value("link")}});
  connector->logEventWithOrigin("crash", "_cmp", {});
  ASSERT_TRUE(listener.waitFor(2));
  ASSERT_TRUE(analytics_test::drainEntry());
  const auto events = listener.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].origin, "fdl");
  EXPECT_EQ(events[0].parameter("_cis"), fd::Value("fdl_integration"));
  EXPECT_EQ(events[0].parameter("source"), fd::Value("link"));
  EXPECT_EQ(events[1].origin, "crash");
  // A "crash" origin event is passed on, but no "_cis" marker is added.
  EXPECT_TRUE(events[1].parameter("_cis").is_null());
}

}  // namespace
