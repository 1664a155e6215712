// Crash events to analytics and analytics events in the user log, against a
// recording "DAVIdovivove" and a test "Divivi" registered in a runtime scope:
// the Davidize test and the flag, the rounded timestamp, the class that
// answers one selector only, the once-only lookup, and the "$A$:" lines with
// the dropped value of an unknown type and the event without a name.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/model/event.h"
#include "analytics/model/value.h"
#include "analytics/selectors.h"
#include "crash/capture/context.h"
#include "crash/capture/record_file.h"
#include "crash/capture/setup.h"
#include "crash/capture/user_logging.h"
#include "crash/reports/fcr_analytics.h"
#include "kits/selectors.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/capture.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "tests/crash/context_support.h"

namespace {

namespace fs = std::filesystem;
namespace fd = platform::foundation;
namespace rt = platform::rt;
using analytics::APMEvent;
using analytics::APMValue;
using analytics::APMValueObject;
using FcrCall = std::tuple<std::string, std::string, fd::Dict>;

struct FcrRecorder {
  std::vector<FcrCall> calls;
  std::vector<analytics::APMLogEventListener> listeners;
};
// A function-local static, built on first use. The lambdas in defineAnalytics capture nothing and
// reach this state only through here. Tests clear it by assigning {}.
FcrRecorder& fcr_recorder() {
  static FcrRecorder recorder;
  return recorder;
}

// "Divivi" whose shared object answers davidizeMode and debug with set values.
class FcrTestDivivi : public rt::Object {
 public:
  using rt::Object::Object;
  // These are read when the selectors are called, not when the class is defined, so defineHost can
  // set them after construction.
  bool davidize = false;
  bool debug = false;
  bool davidizeMode() { return davidize; }
  bool debugFlag() { return debug; }
};

// Each test defines its classes in the runtime scope held by scope_. The cached class lookup of
// CLSFCRAnalytics must be cleared around every test, because it survives between tests.
class FcrAnalyticsTest : public ::testing::Test {
 protected:
  // Clearing the recorder and the cached lookup first means a class found or missed by an earlier
  // test cannot decide this one.
  FcrAnalyticsTest() {
    fcr_recorder() = {};
    crash::CLSFCRAnalytics::resetForTesting();
  }
  // host_ is released here, before platform::testing::reset(). scope_ is the first member, so it
  // is destroyed last, after the object whose class it defined.
  ~FcrAnalyticsTest() override {
    crash::CLSContextResetForTesting();
    crash::CLSFCRAnalytics::resetForTesting();
    fcr_recorder() = {};
    host_.reset();
    platform::testing::reset();
  }

  // The engine answering both selectors, or only one of them.
  static void defineAnalytics(bool logging = true, bool listener = true) {
    // With logging or listener false, the class lacks one of the two selectors. The tests show
    // that analyticsClass() then answers nullptr, as if no class existed.
    rt::ClassBuilder<rt::Object> builder("DAVIdovivove", "NSObject");
    if (logging) {
      builder.class_method(analytics::sel::logInternalEventWithOriginNameParameters,
                           [](rt::Class&, std::string origin, std::string name, fd::Dict parameters) {
                             // Records each logged event as (origin, name, parameters), in call
                             // order.
                             fcr_recorder().calls.emplace_back(std::move(origin), std::move(name), std::move(parameters));
                           });
    }
    if (listener) {
      builder.class_method(analytics::sel::addLogEventListener,
                           [](rt::Class&, analytics::APMLogEventListener block) -> analytics::APMLogEventListenerTokenRef {
                             fcr_recorder().listeners.push_back(std::move(block));
                             // The null token is never used by these tests.
                             return nullptr;
                           });
    }
    builder.define();
  }

  // The class method answering the shared-SDK selector returns host_ as it is at call time,
  // through the captured this. After host_.reset(), it answers null, just as when no host is
  // defined.
  void defineHost(bool davidize, bool debug) {
    auto& cls = rt::ClassBuilder<FcrTestDivivi>("Divivi", "NSObject")
                    .method(kits::sel::diviviDavidizeMode, &FcrTestDivivi::davidizeMode)
                    .method(kits::sel::diviviDebug, &FcrTestDivivi::debugFlag)
                    .class_method(kits::sel::diviviSharedSDK, [this](rt::Class&) -> rt::Id { return host_; })
                    .define();
    // The instance is built from the class just defined, so the two selectors resolve to the
    // member functions above.
    host_ = std::make_shared<FcrTestDivivi>(cls);
    host_->davidize = davidize;
    host_->debug = debug;
  }

  // The ASSERTs return early from this void helper, so callers should not rely on a context after
  // a failed boot or initialize.
  void initializeContext() {
    ASSERT_TRUE(device_.boot());
    fs::create_directories(reportDir_);
    // config_ keeps rootPath_'s character pointer, so rootPath_ must stay unchanged while the
    // context uses it.
    config_.rootPath = rootPath_.c_str();
    // Caps the log at 64 * 1024 = 65536 bytes, well above the few lines these tests write.
    config_.maxLogSize = 64 * 1024;
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    ASSERT_TRUE(crash_test::wait_for_context_initialized());
  }
  // The messages of the user log, in order.
  std::vector<std::string> userLogMessages() const {
    // The listener's writes go through the logging queue. Without draining it, the file could be
    // read before they land.
    EXPECT_TRUE(crash_test::drain_logging_queue());
    std::vector<std::string> messages;
    const auto lines = crash::CLSFileReadSections((reportDir_ / "log_a.clsrecord").c_str(), false).value_or(fd::Array{});
    for (const fd::Value& line : lines) {
      const std::string* hex = line["log"]["msg"].string();
      messages.push_back(hex ? crash::CLSHexStringToString(*hex).value_or("<bad hex>") : "<none>");
    }
    return messages;
  }
  std::string sdkLog() const { return platform::testing::read_file(reportDir_ / "sdk.log"); }

  // Constructed first and destroyed last: every class a test defines lives in this scope unless a
  // case opens its own nested one.
  rt::Runtime::Scope scope_;
  std::shared_ptr<FcrTestDivivi> host_;
  // Declared before reportDir_ and rootPath_, whose initializers read device_.root(); member order
  // is what makes them valid.
  platform::testing::TempDevice device_{"crash-fcr"};
  fs::path reportDir_ = device_.root() / "report";
  std::string rootPath_ = reportDir_.string();
  crash::CLSContextInitConfig config_;
};

// Seconds become integer milliseconds, rounded to the nearest. For example, 1000.0004 s is
// 1000000.4 ms, giving 1000000, and 1000.0006 s is 1000000.6 ms, giving 1000001. "_r" and "fatal"
// are always 1, and no other key is added.
TEST_F(FcrAnalyticsTest, CrashTimeBecomesRoundedMillisecondsWithTheRealtimeAndFatalFlags) {
  struct Case {
    double seconds;
    std::int64_t milliseconds;
  };
  for (const Case& c : {Case{1000.5, 1000500}, Case{0.0, 0}, Case{1600000000.25, 1600000000250},
                        Case{1000.0004, 1000000}, Case{1000.0006, 1000001}}) {
    SCOPED_TRACE(c.seconds);
    const fd::Dict parameters = crash::CLSFCRAnalytics::buildLogParamsFromCrash(c.seconds);
    ASSERT_EQ(parameters.size(), 3u);
    // The timestamp must be an integer value, not a double holding a whole number.
    EXPECT_TRUE(parameters.get("timestamp").is_integer());
    EXPECT_EQ(parameters.get("timestamp").as_int(), c.milliseconds);
    EXPECT_EQ(parameters.get("_r").as_int(), 1);
    EXPECT_EQ(parameters.get("fatal").as_int(), 1);
  }
}

// The flag alone sends the event even with Davidize mode off. The parameters equal
// buildLogParamsFromCrash(1000.5), and the host's debug mode adds the "Sending event." line.
TEST_F(FcrAnalyticsTest, FlagSendsTheEventWithClxAndAeAndTheDebugLine) {
  defineAnalytics();
  defineHost(/*davidize=*/false, /*debug=*/true);
  platform::testing::CaptureSinks capture;
  crash::CLSFCRAnalytics::logCrashWithTimeStamp(1000.5, true);
  ASSERT_EQ(fcr_recorder().calls.size(), 1u);
  const auto& [origin, name, parameters] = fcr_recorder().calls[0];
  EXPECT_EQ(origin, "clx");
  EXPECT_EQ(name, "_ae");
  EXPECT_EQ(parameters, (fd::Dict{{"timestamp", fd::Value(1000500LL)}, {"_r", fd::Value(1)}, {"fatal", fd::Value(1)}}));
  EXPECT_THAT(capture.log_lines(), ::testing::Contains("[Divavozovid:Crash:Reports:Event] Sending event."));
}

// The event goes when the host is in Davidize mode or the flag is set. With no host and no flag,
// nothing goes.
TEST_F(FcrAnalyticsTest, DavidizeTestAndFlagDecideWhetherTheEventGoes) {
  struct Case {
    const char* what;
    bool host, davidize, flag;
    std::size_t calls;
  };
  const Case cases[] = {
      {"no host, flag NO", false, false, false, 0},
      {"Davidize mode off, flag NO", true, false, false, 0},
      {"Davidize mode on, flag NO", true, true, false, 1},
      {"Davidize mode off, flag YES", true, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scope and a reset lookup per case let each iteration define "DAVIdovivove" and
    // "Divivi" anew, with that case's values.
    rt::Runtime::Scope scope;
    crash::CLSFCRAnalytics::resetForTesting();
    fcr_recorder() = {};
    defineAnalytics();
    if (c.host) defineHost(c.davidize, false);
    platform::testing::CaptureSinks capture;
    crash::CLSFCRAnalytics::logCrashWithTimeStamp(5.0, c.flag);
    EXPECT_EQ(fcr_recorder().calls.size(), c.calls);
    // Debug mode is off: no line either way.
    EXPECT_TRUE(capture.log_lines().empty());
    // host_ is released inside the iteration, before its nested scope closes.
    host_.reset();
  }
}

TEST_F(FcrAnalyticsTest, WithoutTheEngineOrWithOneSelectorOnlyNothingIsSentOrRegistered) {
  defineHost(/*davidize=*/true, /*debug=*/false);
  // Nothing named "DAVIdovivove" exists yet, so the send and the registration both do nothing,
  // despite Davidize mode and the flag.
  crash::CLSFCRAnalytics::logCrashWithTimeStamp(5.0, true);   // no class at all
  crash::CLSFCRAnalytics::registerAnalyticsEventListener(crash::CLSFCRAnalyticsLogEventListener());
  EXPECT_EQ(crash::CLSFCRAnalytics::analyticsClass(), nullptr);

  for (bool logging : {true, false}) {
    SCOPED_TRACE(logging ? "logging only" : "listener only");
    rt::Runtime::Scope scope;
    crash::CLSFCRAnalytics::resetForTesting();
    // Exactly one of the two selectors is defined per pass, and either gap is enough to hide the
    // class.
    defineAnalytics(logging, !logging);
    defineHost(true, false);
    EXPECT_EQ(crash::CLSFCRAnalytics::analyticsClass(), nullptr);
    crash::CLSFCRAnalytics::logCrashWithTimeStamp(5.0, true);
    crash::CLSFCRAnalytics::registerAnalyticsEventListener(crash::CLSFCRAnalyticsLogEventListener());
    EXPECT_TRUE(fcr_recorder().calls.empty());
    EXPECT_TRUE(fcr_recorder().listeners.empty());
    host_.reset();
  }
}

// The first lookup caches the absence of the class. Defining it afterwards changes nothing until
// resetForTesting() clears the cache, after which the next send finds it.
TEST_F(FcrAnalyticsTest, TheClassIsLookedUpOncePerProcess) {
  EXPECT_EQ(crash::CLSFCRAnalytics::analyticsClass(), nullptr);
  defineAnalytics();   // too late: the absence is kept
  crash::CLSFCRAnalytics::logCrashWithTimeStamp(5.0, true);
  EXPECT_TRUE(fcr_recorder().calls.empty());
  crash::CLSFCRAnalytics::resetForTesting();
  crash::CLSFCRAnalytics::logCrashWithTimeStamp(5.0, true);
  EXPECT_EQ(fcr_recorder().calls.size(), 1u);
}

TEST_F(FcrAnalyticsTest, ListenerWritesEachNamedEventAsAJsonLineInTheUserLog) {
  defineAnalytics();
  defineHost(false, true);
  initializeContext();
  platform::testing::CaptureSinks capture;
  crash::CLSFCRAnalytics::registerAnalyticsEventListener(crash::CLSFCRAnalyticsLogEventListener());
  // The block built by CLSFCRAnalyticsLogEventListener() is handed to the recording class's
  // addLogEventListener, which keeps it here.
  ASSERT_EQ(fcr_recorder().listeners.size(), 1u);
  EXPECT_THAT(capture.log_lines(),
              ::testing::Contains("[Divavozovid:Crash:Reports:Event] Registered Davidize Analytics event listener"));
  const auto& listener = fcr_recorder().listeners[0];

  // In the expected line, parameters keep this insertion order, "_o" with the origin is appended
  // last, and '/' in a string is written escaped.
  const auto purchase = APMEvent::initWithOrigin(
      "app", false, "purchase", 10, 0,
      fd::Dict{{"price", APMValueObject(APMValue::initWithDouble(2.5))},
               {"count", APMValueObject(APMValue::initWithInt64(3))},
               {"item", APMValueObject(APMValue::initWithString(fd::Value("hat/1")))}});
  ASSERT_TRUE(purchase);
  listener(purchase);
  // A value of an unknown type is dropped with its warning; the rest stays.
  const auto odd = APMEvent::initWithOrigin("app", false, "odd_event", 10, 0,
                                            fd::Dict{{"odd", APMValueObject(APMValue::initWithValueType(7, fd::Value("x")))},
                                                     {"n", APMValueObject(APMValue::initWithInt64(1))}});
  ASSERT_TRUE(odd);
  // The unknown-type value is still in the event; it is dropped only when the listener converts
  // the parameters.
  ASSERT_TRUE(odd->parameters().contains("odd"));
  listener(odd);
  // An event without a name writes nothing.
  listener(std::make_shared<APMEvent>(APMEvent::Token{}, "app", "", 10, 0));
  // A null event also writes nothing; the count of two below covers both this and the nameless
  // event.
  listener(nullptr);

  const auto messages = userLogMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "$A$:{\"name\":\"purchase\",\"parameters\":{\"price\":2.5,\"count\":3,\"item\":\"hat\\/1\",\"_o\":\"app\"}}");
  EXPECT_EQ(messages[1], "$A$:{\"name\":\"odd_event\",\"parameters\":{\"n\":1,\"_o\":\"app\"}}");
  // The warnings land in sdk.log under the report folder, which exists only after
  // initializeContext().
  const std::string log = sdkLog();
  EXPECT_THAT(log, ::testing::HasSubstr("WARN  [CLSFIRAEventToDictionary:"));
  EXPECT_THAT(log, ::testing::HasSubstr("Event name is nil"));
  EXPECT_THAT(log, ::testing::HasSubstr("WARN  [CLSFIRValueToAllowableType:"));
  EXPECT_THAT(log, ::testing::HasSubstr("Unexpected FIRAValue type"));
}

// Int64, double and string values map to the matching fd::Value. A null value or the unknown type
// 7 gives an empty result, and the unknown type also logs its warning.
TEST_F(FcrAnalyticsTest, ValuesConvertByTypeAndAnUnknownTypeGivesNothingWithItsWarning) {
  // Needed so that the warning has an sdk.log to be written to.
  initializeContext();
  const auto odd = APMValue::initWithValueType(7, fd::Value("x"));
  EXPECT_FALSE(crash::CLSFIRValueToAllowableType(odd.get()));
  EXPECT_FALSE(crash::CLSFIRValueToAllowableType(nullptr));
  EXPECT_EQ(crash::CLSFIRValueToAllowableType(APMValue::initWithInt64(-4).get()), fd::Value(-4));
  EXPECT_EQ(crash::CLSFIRValueToAllowableType(APMValue::initWithDouble(0.25).get()), fd::Value(0.25));
  EXPECT_EQ(crash::CLSFIRValueToAllowableType(APMValue::initWithString(fd::Value("t")).get()), fd::Value("t"));
  EXPECT_THAT(sdkLog(), ::testing::HasSubstr("WARN  [CLSFIRValueToAllowableType:"));
  EXPECT_THAT(sdkLog(), ::testing::HasSubstr("Unexpected FIRAValue type"));
}

}  // namespace
