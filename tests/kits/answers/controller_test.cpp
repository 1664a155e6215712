// The answers controller under a ManualClock in a temporary root, with a
// recording uploader: the first launch's queue order, rotation by lifecycle
// events, size and flush timer, disabled analytics, settings once per run,
// crash events alone with the previous run's metadata, start-up clean-up,
// failed chain steps keeping their input, sampling and forwarding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/selectors.h"
#include "kits/answers/controller.h"
#include "platform/foundation/console.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification.h"
#include "platform/os/file_manager.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"
#include "platform/ui/application.h"
#include "testing/fakes/multipart.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
namespace fs = std::filesystem;
namespace rt = platform::rt;
namespace uin = platform::ui::notification_name;
using fd::Dict;
using fd::Value;

// One log line: the event name from the second field and the JSON payload after the third tab.
struct AnswersCtlLine {
  std::string name;
  Dict payload;
};

// Each line is three tab-separated fields and then JSON, and the third field is the JSON's byte
// count. For "1\tx-line\t2\t{}" the name is "x-line", and 2 matches the length of "{}".
std::vector<AnswersCtlLine> answers_ctl_lines(const std::string& text) {
  std::vector<AnswersCtlLine> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    auto parsed = fd::json::parse(line.substr(start));
    EXPECT_TRUE(parsed && parsed->dict()) << line;
    // Checks the length field against what actually follows the third tab.
    EXPECT_EQ(std::stoul(fields[2]), line.size() - start);
    // A line that does not parse still adds an entry with an empty payload, so name lists keep
    // their positions.
    out.push_back({fields[1], parsed && parsed->dict() ? *parsed->dict() : Dict{}});
  }
  return out;
}

std::vector<std::string> answers_ctl_names(const std::vector<AnswersCtlLine>& lines) {
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(l.name);
  return names;
}

// The log a package carries: one part, named after the .gz, gunzipped.
std::string answers_ctl_unpack(const std::string& package, const std::string& boundary) {
  auto body = ::testing::fakes::split_multipart(package, boundary);
  EXPECT_TRUE(body);
  // Returns an empty log after a failed expectation, so callers see no lines instead of reading a
  // missing part.
  if (!body) return {};
  EXPECT_EQ(body->parts.size(), 1u);
  if (body->parts.size() != 1) return {};
  EXPECT_EQ(body->parts[0].header("Content-Type"), std::string(kANSEventsMimeType));
  auto log = ::testing::fakes::gunzip(body->parts[0].body);
  EXPECT_TRUE(log);
  return log.value_or("");
}

// The same without expectations: nullopt for anything but a one-part package.
std::optional<std::string> answers_ctl_try_unpack(const std::string& package, const std::string& boundary) {
  // Used on the upload operation, where a file that is not a one-part gzipped package is recorded
  // with an empty log.
  auto body = ::testing::fakes::split_multipart(package, boundary);
  if (!body || body->parts.size() != 1) return std::nullopt;
  return ::testing::fakes::gunzip(body->parts[0].body);
}

// What the recording uploader keeps for each upload: the boundary, the URL as a string, the API
// key and the unpacked log.
struct AnswersCtlUpload {
  std::string boundary;
  std::string url;
  std::string apiKey;
  std::string log;  // the gunzipped log of the package ("" for a stand-in file)
};

// Records every upload it is handed (with the package's log), then tells the
// controller the upload finished, as the real uploader does.
class AnswersRecordingUploader : public ANSUploading {
 public:
  // Held weakly, so the finish report is skipped if the controller is already gone.
  explicit AnswersRecordingUploader(std::weak_ptr<ANSZidevedController> delegate) : delegate_(std::move(delegate)) {}

  // Returns an operation rather than uploading at once. The package is read only when the
  // operation runs, and the finish is then reported with no error, after which the package is
  // deleted.
  std::shared_ptr<platform::dispatch::Operation> uploadOperation(const fd::Url& answersURL, const std::string& apiKey,
                                                                 const fs::path& multipartURL,
                                                                 const std::string& boundary) override {
    return std::make_shared<platform::dispatch::BlockOperation>(
        [this, url = answersURL.absolute_string(), apiKey, multipartURL, boundary] {
          AnswersCtlUpload upload{
              boundary, url, apiKey,
              answers_ctl_try_unpack(platform::testing::read_file(multipartURL), boundary).value_or("")};
          {
            std::lock_guard lock(mutex_);
            uploads_.push_back(std::move(upload));
          }
          if (auto delegate = delegate_.lock()) delegate->didFinishUpload(boundary, std::nullopt);
        });
  }
  void setDefaultUploadTimeout(double seconds) override {
    std::lock_guard lock(mutex_);
    timeouts_.push_back(seconds);
  }
  void setLowPowerUploadTimeout(double seconds) override {
    std::lock_guard lock(mutex_);
    // Recorded negated, so one list keeps both kinds of timeout in order. For example, 100 then
    // -50.
    timeouts_.push_back(-seconds);
  }
  // Completes at once; there is no session to reconnect.
  void attemptToReconnectBackgroundSession(std::function<void()> completion) override { completion(); }

  // Returns a copy taken under the lock, so callers never race the operations.
  std::vector<AnswersCtlUpload> uploads() {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  std::vector<double> timeouts() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  std::weak_ptr<ANSZidevedController> delegate_;
  std::mutex mutex_;
  std::vector<AnswersCtlUpload> uploads_;
  std::vector<double> timeouts_;
};

using AnswersForwarded = std::vector<std::string>;

// A function-local list because the class method is a captureless lambda; the fixture clears it on
// construction.
AnswersForwarded& answers_ctl_forwarded() {
  static AnswersForwarded names;
  return names;
}

class AnswersControllerTest : public ::testing::Test {
 protected:
  // The clock is installed first, so every time the controller reads comes from it. The answers
  // root sits under the harness device directory.
  AnswersControllerTest() : clock_(platform::testing::ManualClock::install()) {
    root_ = harness_.device_directory() / "answers-root";
    events_ = root_ / "events";
    answers_ctl_forwarded().clear();
    // Defined after scope_ exists, so the forwarding target leaves with the fixture.
    rt::ClassBuilder<rt::Object>("DAVIdovivove", "NSObject")
        .class_method(analytics::sel::logInternalEventWithOriginNameParameters,
                      [](rt::Class&, std::string, std::string name, Dict) { answers_ctl_forwarded().push_back(name); })
        .define();
  }
  // Drained before the controller is released, so queued work finishes while the fixture members
  // it reads still exist.
  ~AnswersControllerTest() override {
    if (controller_) controller_->waitUntilIdle();
    controller_.reset();
  }

  // Builds the host callbacks and the controller. The settings callback returns a copy under
  // mutex_, because postSettings changes the settings while the controller's queues may be reading
  // them.
  ANSZidevedController& start(bool firstInstall = false, std::optional<Dict> settings = std::nullopt,
                              std::optional<std::string> betaToken = std::nullopt) {
    ANSControllerHost host;
    host.isFirstInstall = [firstInstall] { return firstInstall; };
    host.settings = [this] {
      std::lock_guard lock(mutex_);
      return hostSettings_;
    };
    host.identity = [this] { return identity_; };
    {
      std::lock_guard lock(mutex_);
      // Stored before the controller is made, so its first read already sees them. nullopt means
      // no settings yet.
      hostSettings_ = std::move(settings);
    }
    // The uploader factory keeps the uploader it builds, so tests can inspect the uploads and
    // timeouts.
    controller_ = ANSZidevedController::make(betaToken, root_, std::move(host),
                                             [this](auto, std::weak_ptr<ANSZidevedController> delegate) {
                                               uploader_ = std::make_shared<AnswersRecordingUploader>(delegate);
                                               return uploader_;
                                             });
    return *controller_;
  }
  // Blocks until the controller's queued work is done; every check follows a drain.
  void drain() { controller_->waitUntilIdle(); }
  // Swaps the settings first and then posts the notification, so the controller reads the new
  // dictionary when it reacts.
  void postSettings(Dict settings) {
    {
      std::lock_guard lock(mutex_);
      hostSettings_ = std::move(settings);
    }
    fd::NotificationCenter::default_center().post("FABSettingsAvailableNotification");
  }
  // A package is a ".multipartmime" file in the events folder. The set gives no useful order.
  std::vector<fs::path> packages() {
    auto set = ANSFileUtils::filesWithExtension("multipartmime", events_);
    return {set.begin(), set.end()};
  }
  // The logs the packages on disk carry, in no particular order.
  std::vector<std::vector<AnswersCtlLine>> packagedLogs() {
    std::vector<std::vector<AnswersCtlLine>> out;
    for (const fs::path& p : packages())
      out.push_back(answers_ctl_lines(answers_ctl_unpack(platform::testing::read_file(p), p.stem())));
    return out;
  }
  std::vector<AnswersCtlLine> currentLog() {
    return answers_ctl_lines(platform::testing::read_file(controller_->currentLogURL()));
  }
  std::uint64_t currentSize() { return ANSFileUtils::fileSizeAtURL(controller_->currentLogURL()); }
  // Each event carries 90 characters of text, so the log grows quickly toward the 8000-byte limits
  // the size tests use.
  void logCustom(const std::string& name) {
    controller_->logEvent(std::make_shared<ANSCustomEvent>(name, Dict{{"text", std::string(90, 'x')}}));
  }
  // Turns collection on, with an optional "analytics" sub-dictionary for limits, timeouts, URL and
  // sampling.
  static Dict collecting(Dict analytics = {}) {
    return Dict{{"features", Dict{{"collect_analytics", true}}}, {"analytics", std::move(analytics)}};
  }

  std::shared_ptr<platform::testing::ManualClock> clock_;
  ::testing::Harness harness_;
  rt::Runtime::Scope scope_;
  fs::path root_, events_;
  std::mutex mutex_;
  std::optional<Dict> hostSettings_;
  // "exec-1" shows up as session_id and "api-key-1" as api_key in the metadata. The sampling tests
  // replace installID.
  ANSHostIdentity identity_{"api-key-1", "exec-1", "install-1", "instance-1"};
  std::shared_ptr<AnswersRecordingUploader> uploader_;
  std::shared_ptr<ANSZidevedController> controller_;
};

TEST_F(AnswersControllerTest, FirstLaunchRotatesTheInstallEventAndPackagesWaitForTheSettings) {
  start(true);
  drain();
  // "app_installed" flushed alone; "app_launched" opens the next log.
  auto logs = packagedLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(answers_ctl_names(logs[0]), (std::vector<std::string>{"metadata", "app_installed"}));
  EXPECT_EQ(logs[0][0].payload.get("session_id"), Value("exec-1"));
  EXPECT_EQ(logs[0][0].payload.get("api_key"), Value("api-key-1"));
  EXPECT_EQ(answers_ctl_names(currentLog()), (std::vector<std::string>{"metadata", "app_launched"}));
  // Only the current log besides the package: the .log and .gz are gone.
  EXPECT_EQ(ANSFileUtils::allFilesInDirectory(events_).size(), 2u);
  // Before any settings the upload is cancelled and the package waits.
  EXPECT_TRUE(uploader_->uploads().empty());
  // No flush timer exists before settings arrive.
  EXPECT_FALSE(controller_->hasFlushTimer());

  // When settings arrive, the waiting package goes to the custom URL and both timeouts are handed
  // to the uploader.
  postSettings(collecting({{"upload_timeout_secs", 100}, {"low_power_upload_timeout_secs", 50},
                           {"url", "https://answers.example.net/custom"}}));
  drain();
  auto uploads = uploader_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].url, "https://answers.example.net/custom");
  EXPECT_EQ(uploads[0].apiKey, "api-key-1");
  EXPECT_EQ(answers_ctl_names(answers_ctl_lines(uploads[0].log)), (std::vector<std::string>{"metadata", "app_installed"}));
  EXPECT_EQ(uploader_->timeouts(), (std::vector<double>{100, -50}));
  // The recording uploader reports success, and the controller then deletes the package.
  EXPECT_TRUE(packages().empty());   // deleted once its upload finished
}

// Each lifecycle notification appends its event. Resigning and becoming active also rotate:
// everything logged so far is shipped, and the next log starts with a metadata line.
TEST_F(AnswersControllerTest, LifecycleNotificationsBecomeEventsAndTheActiveOnesRotate) {
  start(false, collecting());
  drain();
  struct Case {
    std::string_view notification;
    std::string name;
    bool rotates;
  };
  const Case cases[] = {
      {uin::will_resign_active, "app_became_inactive", true},
      {uin::did_enter_background, "app_entered_background", false},
      {uin::will_enter_foreground, "app_entered_foreground", false},
      {uin::did_become_active, "app_became_active", true},
      {uin::did_receive_memory_warning, "app_memory_warning", false},
      {uin::will_terminate, "app_terminated", false},
  };
  std::vector<std::string> expected{"metadata", "app_launched"};
  std::size_t uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.notification));
    fd::NotificationCenter::default_center().post(std::string(c.notification));
    drain();
    expected.push_back(c.name);
    if (c.rotates) {
      ASSERT_EQ(uploader_->uploads().size(), ++uploads);
      EXPECT_EQ(answers_ctl_names(answers_ctl_lines(uploader_->uploads().back().log)), expected);
      // After a rotation there is no current log file until the next event is written.
      EXPECT_FALSE(fs::exists(controller_->currentLogURL()));
      expected = {"metadata"};
    } else {
      EXPECT_EQ(uploader_->uploads().size(), uploads);
      EXPECT_EQ(answers_ctl_names(currentLog()), expected);
    }
  }
  // Another notification name is not observed.
  fd::NotificationCenter::default_center().post("SomethingElseNotification");
  drain();
  EXPECT_EQ(answers_ctl_names(currentLog()), expected);
}

// The size check runs after writing and looks at the log's size before the write. So the event
// that crosses 8000 bytes stays put, and the next event rotates with itself as the last line.
TEST_F(AnswersControllerTest, AnEventRotatesOnlyWhenTheLogWasAlreadyOversized) {
  start(false, collecting({{"max_byte_size_per_file", 8000}}));
  drain();
  bool crossed = false;
  for (int i = 0; i < 100 && uploader_->uploads().empty(); ++i) {
    const std::uint64_t before = currentSize();
    const fs::path log = controller_->currentLogURL();
    logCustom("event-" + std::to_string(i));
    drain();
    // The previous event had already pushed the log past 8000 bytes.
    if (before > 8000) {
      // This event's write came first: the package ends with it.
      ASSERT_EQ(uploader_->uploads().size(), 1u) << before;
      const auto lines = answers_ctl_lines(uploader_->uploads()[0].log);
      EXPECT_EQ(lines.back().payload.get("custom_type"), Value("event-" + std::to_string(i)));
      EXPECT_FALSE(fs::exists(log));
      EXPECT_NE(controller_->currentLogURL(), log);
    } else {
      ASSERT_TRUE(uploader_->uploads().empty()) << before;
      // Records that some event crossed the limit without causing a rotation.
      crossed = crossed || ANSFileUtils::fileSizeAtURL(log) > 8000;
    }
  }
  EXPECT_TRUE(crossed);   // the event that crossed the limit did not rotate
  EXPECT_EQ(uploader_->uploads().size(), 1u);
}

// The size test reads the log as it stands on disk, whoever changed it: a
// log grown past the limit underneath rotates after the next event's write,
// and an oversized log emptied underneath does not.
TEST_F(AnswersControllerTest, TheSizeTestReadsTheLogAsItIsOnDisk) {
  // The limit is 8000 bytes. The first event is drained, so its log file exists before it is
  // grown.
  start(false, collecting({{"max_byte_size_per_file", 8000}}));
  logCustom("first");
  drain();
  const fs::path grown = controller_->currentLogURL();
  // Appends 9000 bytes outside the controller, past the limit.
  std::ofstream(grown, std::ios::binary | std::ios::app) << std::string(9000, '#') << '\n';
  logCustom("second");
  drain();
  ASSERT_EQ(uploader_->uploads().size(), 1u);
  const std::string packaged = uploader_->uploads()[0].log;
  // The padding sits in the package before "second", which shows the write came before the
  // rotation.
  EXPECT_GT(packaged.find("\"second\""), packaged.find(std::string(9000, '#')));   // written before the rotation
  EXPECT_FALSE(fs::exists(grown));

  // Grows the new log past the limit through the controller; the crossing event does not rotate.
  for (int i = 0; i < 100 && currentSize() <= 8000; ++i) {
    logCustom("grow");
    drain();
  }
  ASSERT_GT(currentSize(), 8000u);
  ASSERT_EQ(uploader_->uploads().size(), 1u);
  const fs::path emptied = controller_->currentLogURL();
  // Truncated to 0 bytes, so the size read before the write is under the limit. "after" lands in
  // the same file and nothing rotates.
  fs::resize_file(emptied, 0);
  logCustom("after");
  drain();
  EXPECT_EQ(uploader_->uploads().size(), 1u);
  EXPECT_EQ(controller_->currentLogURL(), emptied);
  const auto lines = currentLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload.get("custom_type"), Value("after"));
}

// Turning collection off deletes every file. After that, custom, lifecycle and crash events write
// nothing and upload nothing, and later settings in the same run are ignored.
TEST_F(AnswersControllerTest, DisabledAnalyticsDeletesEveryFileAndStopsRecording) {
  start(true);
  logCustom("before");
  drain();
  ASSERT_FALSE(ANSFileUtils::allFilesInDirectory(events_).empty());
  postSettings(Dict{{"features", Dict{{"collect_analytics", false}}}});
  drain();
  EXPECT_TRUE(ANSFileUtils::allFilesInDirectory(events_).empty());
  logCustom("after");
  fd::NotificationCenter::default_center().post(std::string(uin::did_become_active));
  // Even a crash event leaves no file behind.
  controller_->logCrashEvent(std::make_shared<ANSCrashEvent>(fd::Date{1000}, 0));
  drain();
  EXPECT_TRUE(ANSFileUtils::allFilesInDirectory(events_).empty());
  EXPECT_TRUE(uploader_->uploads().empty());
  // A second notification in this run changes nothing.
  postSettings(collecting());
  logCustom("later");
  drain();
  EXPECT_TRUE(ANSFileUtils::allFilesInDirectory(events_).empty());
}

// Only the first settings apply. A flush interval of 0 creates no timer. Because the first
// settings gave no low-power timeout, 3600 is recorded.
TEST_F(AnswersControllerTest, SettingsApplyOncePerRun) {
  start(false, collecting({{"flush_interval_secs", 0}, {"upload_timeout_secs", 10}}));
  drain();
  postSettings(Dict{{"features", Dict{{"collect_analytics", false}}},
                    {"analytics", Dict{{"flush_interval_secs", 60}, {"upload_timeout_secs", 20}}}});
  drain();
  // The second settings would turn collection off, but they are ignored, so the log survives.
  EXPECT_TRUE(fs::exists(controller_->currentLogURL()));   // not cleaned up
  EXPECT_FALSE(controller_->hasFlushTimer());
  EXPECT_EQ(uploader_->timeouts(), (std::vector<double>{10, -3600}));
}

// The crash_metadata file from the previous run heads a package that holds only the crash. The
// pending launch log is packaged separately, and the file is then rewritten with this run's
// metadata.
TEST_F(AnswersControllerTest, ACrashEventTravelsAloneWithThePreviousRunsMetadata) {
  fs::create_directories(root_);
  ASSERT_TRUE(
      platform::testing::write_file(root_ / "crash_metadata", R"({"session_id":"previous-run","api_key":"old-key"})"));
  start(false);
  // "app_launched" is still queued for writing when the crash is recorded.
  controller_->logCrashEvent(std::make_shared<ANSCrashEvent>(fd::Date{1500000000.25}, 0));
  logCustom("after-crash");
  drain();
  auto logs = packagedLogs();
  ASSERT_EQ(logs.size(), 2u);
  // Sorted by the last event name, "app_crashed" before "app_launched", so the order is fixed.
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.back().name < b.back().name; });
  ASSERT_EQ(answers_ctl_names(logs[0]), (std::vector<std::string>{"metadata", "app_crashed"}));
  EXPECT_EQ(logs[0][0].payload, (Dict{{"session_id", "previous-run"}, {"api_key", "old-key"}}));
  // The crash event built with 0 reports crash_state "unknown".
  EXPECT_EQ(logs[0][1].payload.get("crash_state"), Value("unknown"));
  EXPECT_EQ(answers_ctl_names(logs[1]), (std::vector<std::string>{"metadata", "app_launched"}));
  EXPECT_EQ(logs[1][0].payload.get("session_id"), Value("exec-1"));
  // Later events go to a fresh log headed by this run's metadata.
  const auto current = currentLog();
  ASSERT_EQ(answers_ctl_names(current), (std::vector<std::string>{"metadata", "custom"}));
  EXPECT_EQ(current[0].payload.get("session_id"), Value("exec-1"));
  // The file now holds this run's metadata.
  auto saved = fd::json::parse(platform::testing::read_file(root_ / "crash_metadata"));
  ASSERT_TRUE(saved && saved->dict());
  EXPECT_EQ(saved->dict()->get("session_id"), Value("exec-1"));
}

// A timer tick rotates only a log that is already over the limit. A small log survives the tick.
TEST_F(AnswersControllerTest, TheFlushTimerRotatesOnlyAnOversizedLog) {
  start(false, collecting({{"flush_interval_secs", 600}}));
  drain();
  ASSERT_TRUE(controller_->hasFlushTimer());
  // 601 s is past the 600 s interval, so at least one tick has fired.
  clock_->advance(std::chrono::seconds(601));
  drain();
  EXPECT_TRUE(uploader_->uploads().empty());
  EXPECT_TRUE(fs::exists(controller_->currentLogURL()));
  // Grow the log just past the limit (the crossing event does not rotate).
  for (int i = 0; i < 100 && currentSize() <= 8000; ++i) {
    logCustom("grow");
    drain();
  }
  ASSERT_GT(currentSize(), 8000u);
  ASSERT_TRUE(uploader_->uploads().empty());
  const fs::path oversized = controller_->currentLogURL();
  // Another full interval fires a tick while the log is over the limit.
  clock_->advance(std::chrono::seconds(600));
  drain();
  ASSERT_EQ(uploader_->uploads().size(), 1u);
  EXPECT_FALSE(fs::exists(oversized));
}

// Clean-up at start. The .tmp file and the half-written .gz are removed. The leftover .log and the
// finished .gz are packaged again, and of the 101 old packages the oldest by creation date is
// dropped.
TEST_F(AnswersControllerTest, StartUpCleanUpRecompressesPackagesAndKeepsTheNewest100) {
  fs::create_directories(events_);
  ASSERT_TRUE(platform::testing::write_file(events_ / "x.log", "1\tx-line\t2\t{}\n"));
  ASSERT_TRUE(platform::testing::write_file(events_ / "x.gz", "half-written"));
  {
    // A finished .gz without its log.
    ANSCompressLogOperation gz(events_ / "zsrc.log", events_ / "z.gz");
    ASSERT_TRUE(platform::testing::write_file(events_ / "zsrc.log", "1\tz-line\t2\t{}\n"));
    gz.start();
    ASSERT_TRUE(gz.succeeded());
    fs::remove(events_ / "zsrc.log");
  }
  ASSERT_TRUE(platform::testing::write_file(events_ / "y.tmp", "tmp"));
  auto& files = platform::os::FileManager::shared();
  for (int i = 0; i < 101; ++i) {
    const std::string boundary = "OLD" + std::to_string(1000 + i);
    const fs::path p = events_ / (boundary + ".multipartmime");
    ASSERT_TRUE(
        platform::testing::write_file(p, "MIME-Version: 1.0\r\n--" + boundary + "--\r\n"));  // whole (and empty)
    platform::os::FileAttributes a;
    // Creation times run from 1000 to 1100, so OLD1000 is the oldest.
    a.creation = fd::Date{1000.0 + i};
    ASSERT_TRUE(files.set_attributes(p, a));
  }
  // The clean-up runs before any settings, with its limit of 100.
  start(false);
  drain();
  EXPECT_FALSE(fs::exists(events_ / "y.tmp"));
  EXPECT_FALSE(fs::exists(events_ / "x.log"));
  EXPECT_FALSE(fs::exists(events_ / "x.gz"));
  EXPECT_FALSE(fs::exists(events_ / "z.gz"));
  EXPECT_FALSE(fs::exists(events_ / "OLD1000.multipartmime"));   // the oldest
  // 100 old packages plus the two packaged from x.log and z.gz.
  EXPECT_EQ(packages().size(), 102u);   // waiting for the settings
  EXPECT_TRUE(uploader_->uploads().empty());
  // A pending limit of 5 still lets all 102 waiting packages go out, as the count below shows.
  postSettings(collecting({{"max_pending_send_file_count", 5}}));
  drain();
  std::map<std::string, std::string> uploaded;   // boundary → log
  // Keyed by boundary, so each package is counted once.
  for (const auto& u : uploader_->uploads()) uploaded[u.boundary] = u.log;
  EXPECT_EQ(uploaded.size(), 102u);
  EXPECT_FALSE(uploaded.contains("OLD1000"));
  EXPECT_TRUE(uploaded.contains("OLD1100"));
  std::vector<std::string> recompressed;
  for (const auto& [boundary, log] : uploaded) {
    // Packages without the "OLD" prefix are the two made at start-up.
    if (boundary.rfind("OLD", 0) != 0) recompressed.push_back(log);
  }
  std::sort(recompressed.begin(), recompressed.end());
  // Each repackaged log carries its source log's line unchanged.
  EXPECT_EQ(recompressed, (std::vector<std::string>{"1\tx-line\t2\t{}\n", "1\tz-line\t2\t{}\n"}));
}

// When compression fails, the log stays in place with its lines, no package is made, and the
// controller moves on to a new log URL.
TEST_F(AnswersControllerTest, AFailedCompressionKeepsTheLogAndStopsTheChain) {
  start(false, collecting());
  drain();
  const fs::path log = controller_->currentLogURL();
  // A folder where the .gz would go: gzip cannot write it.
  fs::create_directories(ANSCompressLogOperation::compressedURLForUncompressedURL(log));
  const std::string before = platform::testing::read_file(log);
  fd::NotificationCenter::default_center().post(std::string(uin::did_become_active));
  drain();
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(answers_ctl_names(answers_ctl_lines(platform::testing::read_file(log))),
            (std::vector<std::string>{"metadata", "app_launched", "app_became_active"}));
  EXPECT_TRUE(packages().empty());
  EXPECT_TRUE(uploader_->uploads().empty());
  EXPECT_NE(controller_->currentLogURL(), log);
}

TEST_F(AnswersControllerTest, AFailedPackageKeepsTheCompressedLogAndUploadsNothing) {
  // An empty .gz left by an earlier run cannot be packaged.
  fs::create_directories(events_);
  // An empty .gz file is left in place and produces no package or upload.
  ASSERT_TRUE(platform::testing::write_file(events_ / "empty.gz", ""));
  start(false, collecting());
  drain();
  EXPECT_TRUE(fs::exists(events_ / "empty.gz"));
  EXPECT_TRUE(packages().empty());
  EXPECT_TRUE(uploader_->uploads().empty());
}

TEST_F(AnswersControllerTest, SamplingAndForwarding) {
  // "abc" hashes to 96354: a factor of 5 discards the sampled lifecycle
  // names; the bridge gets custom and predefined events while forwarding is on.
  identity_.installID = "abc";
  start(false, collecting({{"sampling_rate", 5}, {"forward_to_dozada_analytics", true}}));
  drain();
  fd::NotificationCenter::default_center().post(std::string(uin::did_become_active));
  logCustom("kept");
  // A purchase with success true is recorded, but it is not forwarded.
  controller_->logEvent(ANSPredefinedEvent::purchaseEvent(Value(), Value("EUR"), Value(true), Value(), Value(),
                                                          Value(), Dict{}));
  controller_->logEvent(ANSPredefinedEvent::searchEvent(Value("q"), Dict{}));
  drain();
  // "app_launched" was recorded before the settings arrived; the sampled
  // "app_became_active" is dropped (and so does not rotate).
  EXPECT_EQ(answers_ctl_names(currentLog()),
            (std::vector<std::string>{"metadata", "app_launched", "custom", "predefined", "predefined"}));
  EXPECT_TRUE(uploader_->uploads().empty());
  // Purchases stay out of analytics unless the settings include them.
  EXPECT_EQ(answers_ctl_forwarded(), (std::vector<std::string>{"kept", "search"}));
}

// The metadata carries "beta" from the token "2:beta". Forwarding stays off when the settings do
// not turn it on.
TEST_F(AnswersControllerTest, ABetaTokenKeepsEverySampledEvent) {
  identity_.installID = "abc";
  start(false, collecting({{"sampling_rate", 5}}), "2:beta");
  drain();
  EXPECT_EQ(answers_ctl_names(currentLog()), (std::vector<std::string>{"metadata", "app_launched"}));
  EXPECT_EQ(currentLog()[0].payload.get("beta_tester_token"), Value("beta"));
  EXPECT_TRUE(answers_ctl_forwarded().empty());   // forwarding is off by default
}

// A package is deleted even when its upload reports an error. Only ".multipartmime" names yield a
// boundary.
TEST_F(AnswersControllerTest, AFailedUploadStillDeletesItsPackage) {
  start(false);
  drain();
  // A package path is "<name>.multipartmime" in the events folder.
  const fs::path package = controller_->filePathForUniqueName("B1");
  EXPECT_EQ(package, events_ / "B1.multipartmime");
  ASSERT_TRUE(platform::testing::write_file(package, "m"));
  // Run on the controller's event queue, so the drain below waits for the deletion.
  controller_->eventQueue()->add([&] {
    controller_->didFinishUpload("B1", fd::Error("FABNetworkError", -1));
  });
  drain();
  EXPECT_FALSE(fs::exists(package));
  EXPECT_EQ(ANSZidevedController::boundaryFromURL(package), "B1");
  // A .gz path has no boundary.
  EXPECT_EQ(ANSZidevedController::boundaryFromURL(events_ / "B1.gz"), std::nullopt);
}

}  // namespace
}  // namespace kits::test
