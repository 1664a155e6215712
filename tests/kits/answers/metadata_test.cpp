// Answers run metadata on a harness device, the crash metadata file, the
// bundle's extension detection and activities with their background tasks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kits/answers/metadata.h"
#include "platform/foundation/console.h"
#include "platform/os/file_manager.h"
#include "platform/os/process_info.h"
#include "platform/sim/app_image.h"
#include "platform/testing/files.h"
#include "platform/ui/application.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
namespace ui = platform::ui;
using fd::Dict;
using fd::Value;

const ANSHostIdentity kAnswersHost{"api-key", "exec-1", "install-1", "instance-1"};

// Builds harness options whose info dictionary starts with CFBundleVersion "42" and
// CFBundleShortVersionString "4.2". Entries in `info` are applied afterwards with set, so a caller
// can override either version or add keys such as NSExtension.
testing::HarnessOptions answers_meta_options(Dict info = {}) {
  testing::HarnessOptions o;
  o.info = Dict{{"CFBundleVersion", "42"}, {"CFBundleShortVersionString", "4.2"}};
  for (const auto& [k, v] : info) o.info.set(k, v);
  return o;
}

// A full identity plus a beta token yields eighteen keys. An empty identity with no token drops
// exactly the five identity and token keys instead of storing null for them.
TEST(KitsAnswersMetadata, EighteenKeysInOrderAndNilLeftOut) {
  testing::Harness h(answers_meta_options());
  // "2:beta" unwraps to "beta" by the rule that BetaTokenUnwrapping pins down.
  ANSMetadata meta(kAnswersHost, std::string("2:beta"));
  const Dict d = meta.dictionaryRepresentationWithStartTime(1600000000);
  // The whole keys() vector is compared, so the dictionary keeps insertion order, and any
  // reordering in the builder fails here even if every value is right.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"generator", "api_key", "session_id", "started_at", "beta_tester_token",
                                                "install_id", "model", "machine", "locale", "os_build", "os_version",
                                                "platform", "platform_code", "cores", "bundle_id", "bundle_version",
                                                "bundle_short_version", "instance_id"}));
  EXPECT_EQ(d.get("generator"), Value("Zideved iOS SDK/1.4.0"));
  EXPECT_EQ(d.get("api_key"), Value("api-key"));
  EXPECT_EQ(d.get("session_id"), Value("exec-1"));
  EXPECT_EQ(d.get("started_at"), Value(1600000000));
  EXPECT_EQ(d.get("beta_tester_token"), Value("beta"));
  EXPECT_EQ(d.get("install_id"), Value("install-1"));
  EXPECT_EQ(d.get("instance_id"), Value("instance-1"));
  // The harness device's model string is not fixed here, so the test only requires a string and
  // checks that machine carries the same value.
  ASSERT_TRUE(d.get("model").is_string());
  EXPECT_EQ(d.get("model"), d.get("machine"));
  EXPECT_EQ(d.get("platform"), Value("iOS"));
  EXPECT_EQ(d.get("platform_code"), Value(1));
  // The expected core count is read from the live process info rather than a constant, so the test
  // holds on any host.
  EXPECT_EQ(d.get("cores"), Value(platform::os::ProcessInfo::shared().processor_count()));
  // bundle_id comes from the harness's own info, since answers_meta_options sets only the two
  // version keys.
  EXPECT_EQ(d.get("bundle_id"), Value("org.example.intranet"));
  EXPECT_EQ(d.get("bundle_version"), Value("42"));
  EXPECT_EQ(d.get("bundle_short_version"), Value("4.2"));
  EXPECT_EQ(meta.installationId(), "install-1");

  // With the default-constructed identity and no token, the absent keys leave 18 - 5 = 13 entries.
  ANSMetadata sparse(ANSHostIdentity{}, std::nullopt);
  const Dict s = sparse.dictionaryRepresentationWithStartTime(7);
  for (const char* absent : {"api_key", "session_id", "beta_tester_token", "install_id", "instance_id"}) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  EXPECT_EQ(s.size(), 13u);
}

TEST(KitsAnswersMetadata, BetaTokenUnwrapping) {
  // Only the exact form "2:<rest>" with no further colon unwraps. "2:" gives an empty string
  // rather than nil, and the prefix must be exactly "2", so "22:x", ":x" and "1:x" fail. A second
  // colon ("2:x:y") also fails.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"2:x", "x"},          {"2:", ""},           {"1:x", std::nullopt}, {"x", std::nullopt},
      {"2:x:y", std::nullopt}, {"22:x", std::nullopt}, {":x", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [token, expected] : cases) {
    // value_or only labels the nil case in the failure output.
    EXPECT_EQ(ANSMetadata::unwrapBetaToken(token), expected) << token.value_or("(nil)");
  }
}

class AnswersCrashMetadataTest : public ::testing::Test {
 protected:
  // harness_ is declared first, so the harness exists before the folder is made. The folder name
  // carries the pid and the test name so concurrent processes and tests never share it.
  AnswersCrashMetadataTest() : harness_(answers_meta_options()) {
    dir_ = std::filesystem::temp_directory_path() / ("answers-meta-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a crashed earlier run left under the same name before recreating the folder.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Removes the folder even when an assertion failed mid-test.
  ~AnswersCrashMetadataTest() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& bytes) {
    // An ASSERT inside this void helper returns only from write, not from the calling test.
    ASSERT_TRUE(platform::testing::write_file(dir_ / name, bytes)) << name;
  }

  testing::Harness harness_;
  std::filesystem::path dir_;
};

TEST_F(AnswersCrashMetadataTest, RoundTripAndEveryUnreadableFormIsNone) {
  // Start time 99 is stored in the saved dictionary. The crash metadata must hand back that same
  // started_at rather than restamping it.
  const Dict saved = ANSMetadata(kAnswersHost, std::nullopt).dictionaryRepresentationWithStartTime(99);
  ASSERT_TRUE(ANSCrashMetadata::writeSerializedDictionary(saved, dir_ / "crash_metadata"));
  auto back = ANSCrashMetadata::readSerializedDictionaryFromURL(dir_ / "crash_metadata");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, saved);
  ANSCrashMetadata crash(back);
  EXPECT_EQ(crash.dictionaryRepresentation(), saved);   // unchanged, its own started_at included
  EXPECT_EQ(ANSCrashMetadata::eventName(), "metadata");

  // Top-level non-objects, truncated JSON, an empty file, a directory and a missing path must each
  // read back as none, not as an empty dictionary.
  write("array", "[1,2]");
  write("string", "\"x\"");
  write("garbage", "{\"a\":");
  write("empty", "");
  std::filesystem::create_directories(dir_ / "folder");
  for (const char* name : {"array", "string", "garbage", "empty", "folder", "missing"}) {
    EXPECT_FALSE(ANSCrashMetadata::readSerializedDictionaryFromURL(dir_ / name)) << name;
  }
  EXPECT_FALSE(ANSCrashMetadata(std::nullopt).dictionaryRepresentation());
  // Writing does not create a missing parent folder; it reports failure.
  EXPECT_FALSE(ANSCrashMetadata::writeSerializedDictionary(saved, dir_ / "no-such-folder" / "crash_metadata"));
  // A Date value cannot be serialized, so the write fails, and the following check shows no
  // partial file is left at the path.
  EXPECT_FALSE(ANSCrashMetadata::writeSerializedDictionary(Dict{{"bad", fd::Date{1}}}, dir_ / "bad"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bad"));
}

// Captured console lines for the extension checks.
struct AnswersConsoleCapture {
  // Installs a process-wide log sink that appends each line. The mutex guards lines in case the
  // sink is called off the test thread.
  AnswersConsoleCapture() {
    fd::console::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  // Resets the sink so no later log call reaches this object after it is destroyed.
  ~AnswersConsoleCapture() { fd::console::set_log_sink(nullptr); }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A missing NSExtension means no extension and no log line. A dictionary with a string identifier
// means an extension. A dictionary without a string identifier, or a non-dictionary entry, logs an
// error, and the non-dictionary case appends the described value.
TEST(KitsAnswersApplication, ExtensionDetectionTable) {
  struct Case {
    Value entry;
    bool extension;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {Value(), false, {}},
      {Value(Dict{{"NSExtensionPointIdentifier", "com.apple.widget-extension"}}), true, {}},
      {Value(Dict{}), false, {"Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n"}},
      {Value(Dict{{"NSExtensionPointIdentifier", 5}}), false,
       {"Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n"}},
      {Value("widget"), false, {"Error: NSExtension Info.plist entry is mal-formed widget\n"}},
  };
  for (const auto& c : cases) {
    Dict info{{"CFBundleIdentifier", "a.b"}, {"CFBundleVersion", "3"}, {"CFBundleShortVersionString", "1.0"}};
    // A null case value stands for leaving NSExtension out of info entirely.
    if (!c.entry.is_null()) info.set("NSExtension", c.entry);
    // A fresh capture per case is created before the application, so each case compares only the
    // lines its own construction logged.
    AnswersConsoleCapture capture;
    ANSApplication app(info);
    EXPECT_EQ(app.isExtension(), c.extension) << fd::describe(c.entry);
    EXPECT_EQ(capture.lines, c.lines) << fd::describe(c.entry);
    // The bundle keys are read the same way whatever the NSExtension case.
    EXPECT_EQ(app.bundleIdentifier(), "a.b");
    EXPECT_EQ(app.bundleVersion(), "3");
    EXPECT_EQ(app.shortVersionString(), "1.0");
  }
}

// Counts every active process activity whose reason matches; the bool comparison adds 0 or 1, so
// duplicates each count.
std::size_t answers_activity_count(const std::string& reason) {
  std::size_t n = 0;
  for (const auto& r : platform::os::ProcessInfo::shared().active_activities()) n += r == reason;
  return n;
}

TEST(KitsAnswersActivity, BackgroundTaskOnlyForTheTerminationBitsInAnApp) {
  testing::Harness h(answers_meta_options());
  ui::Application& app = h.boot_app(platform::sim::AppImage{});
  // The booted app may already hold tasks, so later counts are compared relative to this baseline.
  const std::size_t before = app.active_background_tasks();

  // Mask 0x00FF gets a process activity but no background task. In these tests 0xC0FF, 0x4000,
  // 0x8000 and 0xC000 do get one.
  auto plain = ANSActivity::beginActivity("answers-plain", 0x00FF);
  EXPECT_TRUE(plain->processInfoToken());
  EXPECT_EQ(plain->backgroundTaskIdentifier(), ui::background_task_invalid);
  EXPECT_EQ(answers_activity_count("answers-plain"), 1u);

  auto held = ANSActivity::beginActivity("answers-held", 0xC0FF);
  const ui::BackgroundTaskId task = held->backgroundTaskIdentifier();
  ASSERT_NE(task, ui::background_task_invalid);
  EXPECT_TRUE(app.is_background_task_active(task));
  EXPECT_EQ(app.active_background_tasks(), before + 1);

  // The second end must be a no-op, so the task count falls by exactly one and not two.
  held->end();
  held->end();   // idempotent
  EXPECT_FALSE(app.is_background_task_active(task));
  EXPECT_EQ(held->backgroundTaskIdentifier(), ui::background_task_invalid);
  EXPECT_FALSE(held->processInfoToken());
  EXPECT_EQ(answers_activity_count("answers-held"), 0u);
  EXPECT_EQ(app.active_background_tasks(), before);

  // Dropping the last handle ends the activity through the destructor.
  plain.reset();   // destruction ends it
  EXPECT_EQ(answers_activity_count("answers-plain"), 0u);

  bool ran = false;
  // performActivity runs the block synchronously with the activity begun and ends it before
  // returning, as the checks after the call show.
  ANSActivity::performActivity("answers-perform", 0x4000, [&](ANSActivity& a) {
    ran = true;
    EXPECT_NE(a.backgroundTaskIdentifier(), ui::background_task_invalid);
    EXPECT_EQ(answers_activity_count("answers-perform"), 1u);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(answers_activity_count("answers-perform"), 0u);
  EXPECT_EQ(app.active_background_tasks(), before);
}

// Three setups where a task-bearing mask still gets no background task: an extension bundle, a
// device profile with multitasking off, and a harness that never booted an app. The process
// activity is still begun.
TEST(KitsAnswersActivity, NoBackgroundTaskInAnExtensionOrWithoutMultitasking) {
  {
    testing::Harness h(answers_meta_options(Dict{{"NSExtension", Dict{{"NSExtensionPointIdentifier", "x.y"}}}}));
    ui::Application& app = h.boot_app(platform::sim::AppImage{});
    const std::size_t before = app.active_background_tasks();
    auto activity = ANSActivity::beginActivity("answers-extension", 0xC0FF);
    EXPECT_TRUE(activity->processInfoToken());
    EXPECT_EQ(activity->backgroundTaskIdentifier(), ui::background_task_invalid);
    EXPECT_EQ(app.active_background_tasks(), before);
    EXPECT_EQ(answers_activity_count("answers-extension"), 1u);
  }
  {
    auto options = answers_meta_options();
    options.profile = {{"multitasking", false}};
    testing::Harness h(options);
    ui::Application& app = h.boot_app(platform::sim::AppImage{});
    const std::size_t before = app.active_background_tasks();
    auto activity = ANSActivity::beginActivity("answers-single", 0xC000);
    EXPECT_EQ(activity->backgroundTaskIdentifier(), ui::background_task_invalid);
    EXPECT_EQ(app.active_background_tasks(), before);
  }
  {
    testing::Harness h(answers_meta_options());   // not launched: no shared application
    auto activity = ANSActivity::beginActivity("answers-unlaunched", 0xC000);
    EXPECT_EQ(activity->backgroundTaskIdentifier(), ui::background_task_invalid);
    EXPECT_TRUE(activity->processInfoToken());
  }
}

TEST(KitsAnswersActivity, ExpirationRunsTheCallerBlockThenEndsTheTask) {
  testing::Harness h(answers_meta_options());
  ui::Application& app = h.boot_app(platform::sim::AppImage{});
  bool expired = false;
  auto activity = ANSActivity::beginActivity("answers-expiring", 0x8000, [&] { expired = true; });
  const ui::BackgroundTaskId task = activity->backgroundTaskIdentifier();
  ASSERT_NE(task, ui::background_task_invalid);
  // Expiry calls the caller's block and clears the task identifier, but the process activity
  // survives until end removes it.
  app.expire_background_tasks();
  EXPECT_TRUE(expired);
  EXPECT_EQ(activity->backgroundTaskIdentifier(), ui::background_task_invalid);
  EXPECT_TRUE(activity->processInfoToken());   // the process activity stays until end
  activity->end();
  EXPECT_EQ(answers_activity_count("answers-expiring"), 0u);
}

}  // namespace
}  // namespace kits::test
