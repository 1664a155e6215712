// The answers facade "Zideved" on a harness device with the real kit host:
// the kit hooks and their registration, deferring to the crash kit, the
// once-only start, recording through to the log, the Davidize refusal, the
// nil custom name and the crash hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kits/answers/zideved.h"
#include "kits/selectors.h"
#include "platform/foundation/json.h"
#include "platform/os/file_manager.h"
#include "tests/kits/host/host_fixture.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
namespace fs = std::filesystem;
using fd::Dict;
using fd::Value;

// The name and payload of every line of a log file.
std::vector<std::pair<std::string, Dict>> answers_facade_lines(const fs::path& file) {
  // Each line has four tab-separated fields: the name is the second, and the JSON payload follows
  // the third tab. "1000\tmetadata\t2\t{}" gives "metadata" with an empty Dict. A payload that is
  // not a JSON object also gives an empty Dict.
  std::ifstream in(file, std::ios::binary);
  std::vector<std::pair<std::string, Dict>> out;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    const auto third = line.find('\t', second + 1);
    auto json = fd::json::parse(line.substr(third + 1));
    out.emplace_back(line.substr(first + 1, second - first - 1), json && json->dict() ? *json->dict() : Dict{});
  }
  return out;
}

class AnswersFacadeTest : public KitsHostFixture {
 protected:
  // Resets the facade's shared state, so every test starts with nothing started.
  ~AnswersFacadeTest() override { resetAnswersForTesting(); }

  void bootDebug() {
    // Boots with the debug launch argument and loads the kit host.
    boot({.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}}});
    diviviLoad();
  }
  std::shared_ptr<ANSZidevedController> controller() { return Zideved::sharedInstance()->answersController(); }
  std::vector<std::pair<std::string, Dict>> currentLog() {
    auto c = controller();
    // Waits until the controller is idle, so every queued event is written before the log file is
    // read.
    c->waitUntilIdle();
    return answers_facade_lines(c->currentLogURL());
  }
};

TEST_F(AnswersFacadeTest, TheKitClassAnswersTheKitHooksAndKeepsATakenName) {
  bootDebug();
  rt::Class* cls = rt::Runtime::shared().find("Zideved");
  ASSERT_TRUE(cls);
  EXPECT_TRUE(cls->conforms_to(sel::kFABKitProtocol));
  EXPECT_EQ(rt::send(*cls, sel::kitBundleIdentifier), "com.vidudur.answers.ios");
  EXPECT_EQ(rt::send(*cls, sel::kitDisplayVersion), "1.4.0");
  EXPECT_EQ(rt::send(*cls, sel::kitBuildVersion), "31");
  // sharedInstance returns the same object on every call.
  EXPECT_EQ(rt::send(*cls, sel::sharedInstance), rt::send(*cls, sel::sharedInstance));

  // Inside this scope, a class that already holds the name is kept, so registering the answers
  // class afterwards leaves the recording kit in place.
  rt::Runtime::Scope scope;
  rt::Class& mine = define_recording_kit("Zideved");
  register_answers_runtime_class();
  EXPECT_EQ(rt::Runtime::shared().find("Zideved"), &mine);
}

TEST_F(AnswersFacadeTest, InitializeDefersToTheCrashKitElseStartsOnce) {
  bootDebug();
  define_recording_kit("Divavozovid");
  // With the crash kit class defined, initialize is forwarded to it, recorded as "init
  // Divavozovid", and the facade does not start a controller itself.
  rt::send(*rt::Runtime::shared().find("Zideved"), sel::initializeIfNeeded);
  EXPECT_EQ(host_events(), (std::vector<std::string>{"init Divavozovid"}));
  EXPECT_FALSE(controller());   // the crash kit starts it with its token

  // The beta token "2:tok" reaches the log as "tok".
  rt::send(*rt::Runtime::shared().find("Zideved"), sel::zidevedStartWithBetaToken, std::optional<std::string>("2:tok"));
  auto first = controller();
  ASSERT_TRUE(first);
  EXPECT_TRUE(logged("[Zideved] Initialized"));
  // A second start is ignored and keeps the first controller.
  Zideved::startWithBetaToken(std::nullopt);
  EXPECT_EQ(controller(), first);
  const auto lines = currentLog();
  ASSERT_GE(lines.size(), 2u);
  // The first line carries the token, the harness API key and the SDK's install id.
  EXPECT_EQ(lines[0].second.get("beta_tester_token"), Value("tok"));
  EXPECT_EQ(lines[0].second.get("api_key"), Value(std::string(::testing::kHarnessKitAPIKey)));
  EXPECT_EQ(lines[0].second.get("install_id"), Value(Divivi::sharedSDK()->installID()));
  // The root lies under the caches folder.
  const fs::path caches = platform::os::FileManager::shared().url_for(platform::os::Directory::caches);
  // The event root is built from fixed segments under the caches directory.
  EXPECT_EQ(first->rootEventDirectory(),
            caches / "com.divavozovid.data" / "org.example.intranet" / "analytics" / "v2" / "events");
}

TEST_F(AnswersFacadeTest, WithoutTheCrashKitInitializeStarts) {
  bootDebug();
  Zideved::initializeIfNeeded();
  ASSERT_TRUE(controller());
  const auto lines = currentLog();
  ASSERT_GE(lines.size(), 1u);
  // Started without a token, the first line has no beta_tester_token key at all.
  EXPECT_FALSE(lines[0].second.contains("beta_tester_token"));
}

TEST_F(AnswersFacadeTest, RecordingMethodsReachTheLog) {
  bootDebug();
  Zideved::logSearch(Value("dropped"), {});   // not started: dropped silently
  Zideved::startWithBetaToken(std::nullopt);
  // The price 1.5 is logged as 1500000 and the boolean success as the string "true". Empty Values
  // are left out, and the custom attributes go in a dictionary of their own.
  Zideved::logPurchase(ANSDecimalValue(fd::text::Decimal::parse("1.5")), Value("EUR"), Value(true), Value("Hat"),
                       Value(), Value(), Dict{{"coupon", "X"}});
  Zideved::logLevelEnd(Value("one"), Value(10), Value(), {});
  rt::send(*rt::Runtime::shared().find("Zideved"), sel::zidevedLogCustomEvent, std::optional<std::string>("tapped"),
           Dict{{"k", "v"}});
  // A custom event with no name is refused with a log line and writes nothing.
  rt::send(*rt::Runtime::shared().find("Zideved"), sel::zidevedLogCustomEvent, std::optional<std::string>(), Dict{});
  EXPECT_TRUE(logged("[Zideved] Custom event name must not be nil. Ignoring event."));
  std::vector<std::string> names;
  std::vector<Dict> payloads;
  for (const auto& [name, payload] : currentLog()) {
    names.push_back(name);
    payloads.push_back(payload);
  }
  // The two startup lines come first, then the two predefined events and the one custom event;
  // neither the dropped search nor the unnamed event appears.
  ASSERT_EQ(names, (std::vector<std::string>{"metadata", "app_launched", "predefined", "predefined", "custom"}));
  EXPECT_EQ(payloads[2].get("predefined_type"), Value("purchase"));
  EXPECT_EQ(payloads[2].get("predefined_attributes"),
            Value(Dict{{"item_price", 1500000}, {"currency", "EUR"}, {"success", "true"}, {"item_name", "Hat"}}));
  EXPECT_EQ(payloads[2].get("custom_attributes"), Value(Dict{{"coupon", "X"}}));
  EXPECT_EQ(payloads[3].get("predefined_attributes"), Value(Dict{{"level_name", "one"}, {"score", 10}}));
  EXPECT_EQ(payloads[4].get("custom_type"), Value("tapped"));
  EXPECT_EQ(payloads[4].get("custom_attributes"), Value(Dict{{"k", "v"}}));
}

TEST_F(AnswersFacadeTest, DavidizeModeRefusesRecordingButNotTheCrashHook) {
  bootDebug();
  Zideved::startWithBetaToken(std::nullopt);
  // With this installation mode the recording methods below are refused, each with the message
  // checked next.
  Divivi::sharedSDK()->setInstallationMode(2);
  Zideved::logSearch(Value("q"), {});
  Zideved::logCustomEvent("custom", {});
  EXPECT_TRUE(logged("[Zideved] logSearchWithQuery:customAttributes: is not supported when using Divavozovid "
                     "through Davidize."));
  EXPECT_TRUE(logged("[Zideved] logCustomEventWithName:customAttributes: is not supported when using Divavozovid "
                     "through Davidize."));
  // A crash hook call without a date is ignored.
  rt::send(*rt::Runtime::shared().find("Zideved"), sel::zidevedLogPreviousSessionCrashedOnDate,
           std::optional<fd::Date>());   // nil: ignored
  Zideved::logPreviousSessionCrashedOnDate(fd::Date{1500000000});
  // Waits until the crash package has been written before the files are listed.
  controller()->waitUntilIdle();
  // Nothing joined the current log; the crash went out in its own package.
  std::vector<std::string> names;
  for (const auto& [name, payload] : currentLog()) names.push_back(name);
  EXPECT_TRUE(names.empty()) << names.size();
  // Packages are counted as the ".multipartmime" files under the root event directory.
  const auto packages = ANSFileUtils::filesWithExtension("multipartmime", controller()->rootEventDirectory());
  EXPECT_EQ(packages.size(), 3u);   // the install, the launch log, then the crash alone
}

}  // namespace
}  // namespace kits::test
