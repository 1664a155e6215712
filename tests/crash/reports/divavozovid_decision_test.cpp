// The facade between the crash reporting controller and the application's
// delegate: the report decision by the delegate's methods (and on which
// thread each runs), the other delegate answers, and the previous run's crash
// date told to the answers kit. Delegates are runtime classes of a scope.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crash/reports/crash_reporting_controller.h"
#include "crash/reports/divavozovid.h"
#include "crash/reports/divavozovid_delegate.h"
#include "crash/reports/file_manager.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/report_object.h"
#include "kits/host/divivi.h"
#include "kits/selectors.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "testing/harness/harness.h"

namespace {

namespace fd = platform::foundation;
namespace fs = std::filesystem;
namespace rt = platform::rt;
namespace dsel = crash::delegate_sel;

// What the recording delegate and the recording answers kit were told: the
// message and whether it came on the main thread.
struct DecisionCall {
  // Text of the recorded message, such as "decide RUN1".
  std::string what;
  // Read at record time, so it reflects the thread on which the facade invoked the delegate or
  // answers method.
  bool onMain;
  // Defaulted equality lets the tests compare whole call lists with EXPECT_EQ, order included.
  friend bool operator==(const DecisionCall&, const DecisionCall&) = default;
};

// The registered lambdas capture nothing, so this function-local static is the only place they can
// record into; it outlives each test, which is why the fixture constructor clears it.
std::vector<DecisionCall>& decision_calls() {
  static std::vector<DecisionCall> calls;
  return calls;
}

void decision_record(std::string what) {
  decision_calls().push_back({std::move(what), platform::dispatch::is_main_thread()});
}

class DecisionDelegate : public rt::Object {
 public:
  using rt::Object::Object;
};

// Bit flags: a caller ORs them, and each set bit adds its methods to the built class. For example,
// kDecisionNotice | kDecisionCompletion = 3 defines both the notice and the completion-handler
// method.
enum DecisionMethods : unsigned {
  kDecisionNotice = 1,       // divavozovidDidDetectReportForLastExecution:
  kDecisionCompletion = 2,   // ...:completionHandler:, answering NO
  kDecisionLegacy = 4,       // both legacy methods
  kDecisionDetectCrash = 8,  // divavozovidDidDetectCrash:
  kDecisionSignals = 16,     // ensure delivery of SIGSEGV only; no background sessions
};

// Builds a runtime class named `name` under NSObject that responds only to the methods whose bits
// are set in `methods`; with 0 it responds to none of them. Returns a new instance.
rt::Id decision_delegate(const std::string& name, unsigned methods) {
  rt::ClassBuilder<DecisionDelegate> builder(name, "NSObject");
  if (methods & kDecisionNotice) {
    builder.method(dsel::didDetectReportForLastExecution, [](DecisionDelegate&, std::shared_ptr<crash::CLSReport> r) {
      // A missing identifier prints as "?"; the suffix shows whether the notice was handed a
      // read-only report.
      decision_record("notice " + r->identifier().value_or("?") + (r->isReadOnly() ? " read-only" : ""));
    });
  }
  if (methods & kDecisionCompletion) {
    builder.method(dsel::didDetectReportForLastExecutionCompletionHandler,
                   [](DecisionDelegate&, std::shared_ptr<crash::CLSReport> r, std::function<void(bool)> handler) {
                     decision_record("decide " + r->identifier().value_or("?"));
                     // The handler is answered synchronously inside the delegate call, so the
                     // decision reaches the asker on the thread that asked.
                     handler(false);
                   });
  }
  if (methods & kDecisionLegacy) {
    builder
        .method(dsel::didDetectCrashDuringPreviousExecution,
                [](DecisionDelegate&, rt::Id, std::shared_ptr<crash::CLSReport> r) {
                  decision_record("legacy " + r->identifier().value_or("?"));
                })
        .method(dsel::didDetectCrashDuringPreviousExecutionLegacy,
                [](DecisionDelegate&, rt::Id) { decision_record("legacy"); });
  }
  if (methods & kDecisionDetectCrash) {
    builder.method(dsel::didDetectCrash, [](DecisionDelegate&, rt::Id) { decision_record("crashed"); });
  }
  if (methods & kDecisionSignals) {
    // Answers true only for SIGSEGV, so SIGABRT gives false.
    builder.method(dsel::ensureDeliveryOfUnixSignal, [](DecisionDelegate&, rt::Id, int signal) { return signal == SIGSEGV; })
        .method(dsel::canUseBackgroundSessions, [](DecisionDelegate&, rt::Id) { return false; });
  }
  return builder.define().create();
}

class DivavozovidDecisionTest : public ::testing::Test {
 protected:
  DivavozovidDecisionTest() {
    // The call list is static, so calls left by an earlier test are dropped before anything can
    // record.
    decision_calls().clear();
    harness_.emplace();
    kits::register_runtime_classes();
    shared_ = crash::Divavozovid::sharedInstance();
    // The controller gets a fresh file manager together with the shared facade.
    controller_ = crash::CLSCrashReportingController::initWithFileManager(std::make_shared<crash::CLSFileManager>(),
                                                                           shared_);
    // An earlier run's folder: its metadata and a signal record.
    report_path_ = harness_->device_directory() / "earlier" / "RUN1";
    fs::create_directories(report_path_);
    std::ofstream(report_path_ / "metadata.clsrecord")
        << "{\"identity\":{\"session_id\":\"RUN1\",\"started_at\":1500000000}}\n";
    std::ofstream(report_path_ / "signal.clsrecord") << "{\"signal\":{\"number\":11,\"time\":1500000100}}\n";
    report_ = crash::CLSInternalReport::reportWithPath(report_path_.string());
  }
  // The facade and the controller are released before the harness they were created under.
  ~DivavozovidDecisionTest() override {
    shared_.reset();
    controller_.reset();
    harness_.reset();
  }

  // The decision asked on a thread of its own: the handler's answer and
  // whether it came on that thread.
  struct Answer {
    std::optional<bool> submit;
    bool onAskingThread = false;
  };
  // Asks for the decision from a new thread and joins it. `submit` stays empty if the handler has
  // not run by the time the join returns.
  Answer decide() {
    Answer answer;
    std::thread asking([&] {
      const auto self = std::this_thread::get_id();
      shared_->reportingControllerDidDetectReportForLastExecution(*controller_, report_, [&](bool submit) {
        answer.submit = submit;
        // Compares against the id taken at the start of the asking thread, so a handler run
        // elsewhere gives false.
        answer.onAskingThread = std::this_thread::get_id() == self;
      });
    });
    asking.join();
    return answer;
  }
  // Runs the main queue until `count` calls were recorded.
  bool calls_reach(std::size_t count) {
    // Returns whether the count was reached while the harness drove the main queue.
    return harness_->run_until([&] { return decision_calls().size() >= count; });
  }

  // Declared first, so it outlives every other member; the runtime classes a test defines belong
  // to it.
  rt::Runtime::Scope scope_;
  std::optional<::testing::Harness> harness_;
  std::shared_ptr<crash::Divavozovid> shared_;
  std::shared_ptr<crash::CLSCrashReportingController> controller_;
  fs::path report_path_;
  std::shared_ptr<crash::CLSInternalReport> report_;
};

TEST_F(DivavozovidDecisionTest, ADelegateWithNeitherMethodSubmitsEveryReport) {
  // Covers both a null delegate and a delegate that implements none of the methods.
  for (const rt::Id& delegate : {rt::Id(), decision_delegate("PlainDelegate", 0)}) {
    shared_->setDelegate(delegate);
    EXPECT_FALSE(shared_->reportingControllerMustInformDelegateOfReports(*controller_));
    const Answer answer = decide();
    // With no method to ask, the report is submitted at once, and no call is recorded.
    EXPECT_EQ(answer.submit, true);
    EXPECT_TRUE(answer.onAskingThread);
  }
  // Drains the main queue, so any notice queued for main would have recorded by the check below.
  platform::dispatch::RunLoop::main().run_pending();
  EXPECT_TRUE(decision_calls().empty());
}

TEST_F(DivavozovidDecisionTest, TheCompletionHandlerMethodDecidesOnTheCallingThread) {
  shared_->setDelegate(decision_delegate("DecidingDelegate", kDecisionNotice | kDecisionCompletion));
  EXPECT_TRUE(shared_->reportingControllerMustInformDelegateOfReports(*controller_));
  const Answer answer = decide();
  EXPECT_EQ(answer.submit, false);
  EXPECT_TRUE(answer.onAskingThread);
  // Waits for the second call, the notice, which arrives only once the main queue runs.
  ASSERT_TRUE(calls_reach(2));
  // The decision came at once on the asking thread; the prefetched notice on main.
  EXPECT_EQ(decision_calls(),
            (std::vector<DecisionCall>{{"decide RUN1", false}, {"notice RUN1 read-only", true}}));
}

TEST_F(DivavozovidDecisionTest, TheLegacyMethodsRunOnMainAndTheReportIsSubmitted) {
  shared_->setDelegate(decision_delegate("LegacyDelegate", kDecisionLegacy));
  // The legacy methods alone are enough to make the facade inform the delegate.
  EXPECT_TRUE(shared_->delegateRespondsToLegacyMethods());
  EXPECT_TRUE(shared_->reportingControllerMustInformDelegateOfReports(*controller_));
  const Answer answer = decide();
  EXPECT_EQ(answer.submit, true);
  EXPECT_TRUE(answer.onAskingThread);
  ASSERT_TRUE(calls_reach(2));
  // Both legacy methods run on main, report method first, while the asker already got "submit".
  EXPECT_EQ(decision_calls(), (std::vector<DecisionCall>{{"legacy RUN1", true}, {"legacy", true}}));
  // The deprecation warning names the delegate.
  harness_->capture().clear();
  // The expected single line embeds the delegate's description, whose address varies, so only its
  // start and end are checked.
  shared_->warnDelegateAboutMethods();
  const auto lines = harness_->capture().log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[Divavozovid] The Divavozovid delegate '<LegacyDelegate: 0x"));
  EXPECT_TRUE(lines[0].ends_with("' implements deprecated methods.  Please see Divavozovid.h for details."));
}

// The legacy method runs on main while the work queue may already move the
// submitted report's folder and remove it: it reads values taken before
// (every one of them, the crash date included) and a guarded path.
TEST_F(DivavozovidDecisionTest, TheLegacyMethodReadsValuesTakenBeforeTheFolderMoves) {
  // Implements only the report-taking legacy method and reads every report value, so any read that
  // needs the moved folder would show.
  rt::Id delegate =
      rt::ClassBuilder<DecisionDelegate>("ReadingLegacyDelegate", "NSObject")
          .method(dsel::didDetectCrashDuringPreviousExecution,
                  [](DecisionDelegate&, rt::Id, std::shared_ptr<crash::CLSReport> r) {
                    std::string seen = "legacy " + r->identifier().value_or("?");
                    (void)r->bundleVersion();
                    (void)r->bundleShortVersionString();
                    (void)r->dateCreated();
                    (void)r->OSVersion();
                    (void)r->OSBuildVersion();
                    (void)r->customKeys();
                    (void)r->internalReport()->path();
                    seen += r->isCrash() ? " crash" : " no crash";
                    const auto date = r->crashedOnDate();
                    // The expected 1500000100 is the signal record's time, not the run's start.
                    seen += date ? " at " + std::to_string(static_cast<long long>(date->since_1970)) : " at nil";
                    decision_record(seen);
                  })
          .define()
          .create();
  shared_->setDelegate(delegate);
  // Declared outside so it can be joined after the main queue has run; it starts only if the
  // handler submits.
  std::thread mover;
  std::thread asking([&] {
    shared_->reportingControllerDidDetectReportForLastExecution(*controller_, report_, [&](bool submit) {
      if (!submit) return;
      // What the work queue does with a submitted report, at once.
      mover = std::thread([this] {
        const fs::path moved = report_path_.parent_path() / "processing";
        fs::create_directories(moved);
        fs::rename(report_path_, moved / "RUN1");
        report_->setPath((moved / "RUN1").string());
        fs::remove_all(moved / "RUN1");
      });
    });
  });
  asking.join();
  ASSERT_TRUE(calls_reach(1));
  // joinable() is false when the handler declined, since the mover was never started.
  if (mover.joinable()) mover.join();
  EXPECT_EQ(decision_calls(), (std::vector<DecisionCall>{{"legacy RUN1 crash at 1500000100", true}}));
  // The original path is gone after the rename, yet the delegate still saw the values expected
  // above.
  EXPECT_FALSE(fs::exists(report_path_));
}

TEST_F(DivavozovidDecisionTest, TheOtherAnswersFollowTheDelegate) {
  // Without a delegate: no crash callback, no signals, background sessions in an app.
  EXPECT_FALSE(shared_->shouldInstallCrashCallback());
  EXPECT_FALSE(shared_->reportingControllerEnsureDeliveryOfUnixSignal(*controller_, SIGSEGV));
  EXPECT_TRUE(shared_->reportingControllerCanUseBackgroundSessions(*controller_));
  // Without a delegate this records nothing, which the single expected call below confirms.
  shared_->detectedCrash();
  shared_->setDelegate(decision_delegate("AskingDelegate", kDecisionDetectCrash | kDecisionSignals));
  EXPECT_TRUE(shared_->shouldInstallCrashCallback());
  EXPECT_TRUE(shared_->reportingControllerEnsureDeliveryOfUnixSignal(*controller_, SIGSEGV));
  EXPECT_FALSE(shared_->reportingControllerEnsureDeliveryOfUnixSignal(*controller_, SIGABRT));
  EXPECT_FALSE(shared_->reportingControllerCanUseBackgroundSessions(*controller_));
  EXPECT_EQ(controller_->machExceptionMask(), 2u);
  // Only this second call reaches a delegate, and it records on main.
  shared_->detectedCrash();
  EXPECT_EQ(decision_calls(), (std::vector<DecisionCall>{{"crashed", true}}));
  // The kit host's values, and settings over its current dictionary.
  auto host = kits::Divivi::sharedSDK();
  EXPECT_EQ(shared_->installIDForCrashReportingController(*controller_), host->installID());
  EXPECT_EQ(shared_->isFirstInstallForCrashReportingController(*controller_), host->isFirstInstall());
  EXPECT_EQ(shared_->APIKeyForCrashReportingController(*controller_), std::string(::testing::kHarnessKitAPIKey));
  auto settings = shared_->settingsForCrashReportingController(*controller_);
  ASSERT_TRUE(settings);
  // Pointer inequality shows each call builds a new settings object.
  EXPECT_NE(settings, shared_->settingsForCrashReportingController(*controller_));   // a new one each time
  EXPECT_EQ(settings->maxCustomKeys(), 16u);
}

// Class type for the runtime class "Zideved" defined in the last test.
class DecisionAnswers : public rt::Object {
 public:
  using rt::Object::Object;
};

TEST_F(DivavozovidDecisionTest, ACrashReportTellsTheAnswersKitItsDateOnMain) {
  // A class method that records each previous-session crash date it is told, or "nil".
  rt::ClassBuilder<DecisionAnswers>("Zideved", "NSObject")
      .class_method(kits::sel::zidevedLogPreviousSessionCrashedOnDate, [](rt::Class&, std::optional<fd::Date> date) {
        decision_record("crashed on " + (date ? std::to_string(static_cast<long long>(date->since_1970)) : "nil"));
      })
      .define();
  // Not a crash: errors only.
  const fs::path errorsOnly = harness_->device_directory() / "earlier" / "RUN2";
  fs::create_directories(errorsOnly);
  std::ofstream(errorsOnly / "metadata.clsrecord") << "{\"identity\":{\"session_id\":\"RUN2\",\"started_at\":7}}\n";
  std::ofstream(errorsOnly / "errors_a.clsrecord") << "{\"error\":{}}\n";
  // Calls the internal notification directly, without the delegate's decision.
  shared_->reportingControllerInternalDidDetectReportForLastExecution(
      *controller_, crash::CLSInternalReport::reportWithPath(errorsOnly.string()));
  shared_->reportingControllerInternalDidDetectReportForLastExecution(*controller_, report_);
  ASSERT_TRUE(calls_reach(1));
  // Runs the rest of the main queue, so a call for RUN2 would appear too. Only RUN1's start time,
  // 1500000000, is expected.
  platform::dispatch::RunLoop::main().run_pending();
  EXPECT_EQ(decision_calls(), (std::vector<DecisionCall>{{"crashed on 1500000000", true}}));
}

}  // namespace
