// The answers uploader against loopback servers: the request as sent, one
// task per file name, retries on the back-off schedule under a ManualClock,
// outcomes that end at once, sessions shaped by the power state and the
// time-outs, and pinning outside debug mode. A recording delegate plays the
// controller's part: the retry handler decides, finished files are deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "kits/answers/log_files.h"
#include "kits/answers/retry_handler.h"
#include "kits/answers/settings.h"
#include "kits/answers/uploader.h"
#include "kits/network/pinned_certificates.h"
#include "kits/network/pinned_certificates_testing.h"
#include "kits/network/response_handler.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/console.h"
#include "platform/os/system.h"
#include "platform/testing/files.h"
#include "testing/fakes/multipart.h"
#include "testing/fakes/raw_head_recorder.h"
#include "tests/kits/support.h"

namespace kits_test {
namespace {

using kits::ANSUploader;
using kits::ANSUploadOperation;
using testing::fakes::KitServices;
using testing::fakes::ScriptedAnswer;
namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;

constexpr const char* kUploaderEventsURL = "https://answers.example.net/spi/v2/events";

// What the controller does as the uploader's delegate, recorded.
class UploaderRecorder : public kits::ANSUploaderDelegate {
 public:
  // One finish callback: the unique name and the error, which is empty on success.
  struct Finished {
    std::string name;
    std::optional<fd::Error> error;
  };
  explicit UploaderRecorder(fs::path dir) : dir_(std::move(dir)) {}

  // Maps a unique name to its package in the test directory with the same naming package() uses,
  // so the uploader finds the file it was given.
  fs::path uploaderFilePathForUniqueName(ANSUploader&, const std::string& name) override {
    return dir_ / (name + ".multipartmime");
  }
  void uploaderDidFinishUploadWithUniqueName(ANSUploader& uploader, const std::string& name,
                                             std::optional<fd::Error> error) override {
    // Finish callbacks must arrive on the uploader's operation queue. The package is then deleted,
    // as a finished upload's would be, with an error_code so a file that is already gone does not
    // throw.
    EXPECT_EQ(dispatch::OperationQueue::current(), uploader.operationQueue().get());
    std::error_code ec;
    fs::remove(uploaderFilePathForUniqueName(uploader, name), ec);
    std::lock_guard lock(mutex_);
    finished_.push_back({name, std::move(error)});
  }
  void uploaderCompletedRequest(ANSUploader& uploader, const net::Request* request, const net::Response* response,
                                const std::string& name, std::optional<fd::Error> error,
                                RetryCompletion completion) override {
    // Completions also arrive on the uploader's queue, and the retry handler decides there whether
    // the file is tried again.
    EXPECT_EQ(dispatch::OperationQueue::current(), uploader.operationQueue().get());
    // The back-off is scheduled inside this call, before the count moves.
    handler_.handleCompletedRequest(request, response, name, error, std::move(completion));
    // The status is recorded only after the handler has run. A test that sees n statuses can
    // therefore read the n-th back-off deadline. A status of 0 marks a request that got no
    // response.
    std::lock_guard lock(mutex_);
    statuses_.push_back(response && response->status ? *response->status : 0);
  }
  void uploaderSessionDidReceiveChallenge(ANSUploader&, kits::CLSURLSession&, const net::Challenge& challenge,
                                          net::ChallengeHandler completion) override {
    {
      std::lock_guard lock(mutex_);
      // Every challenge is counted before the retry handler decides it; PinningUnlessDebug relies
      // on this count.
      ++challenges_;
    }
    handler_.handleChallenge(challenge, std::move(completion));
  }

  std::vector<Finished> finished() const {
    // The lists are copied under the lock, because callbacks write them from the uploader's queue
    // while the test thread reads them.
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::vector<int> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  int challenges() const {
    std::lock_guard lock(mutex_);
    return challenges_;
  }

 private:
  const fs::path dir_;
  kits::ANSNetworkRetryHandler handler_;  // the uploader's queue only
  // Mutable so the const readers can take the lock.
  mutable std::mutex mutex_;
  std::vector<Finished> finished_;
  std::vector<int> statuses_;
  int challenges_ = 0;
};

class AnswersUploaderTest : public ::testing::Test {
 protected:
  // By default the harness fakes the kit services. The debug flag goes to kitsRegisterDivivi, and
  // PinningUnlessDebug varies it.
  void boot(testing::HarnessOptions options = {.fakes = {testing::Fake::kits}}, bool debug = true) {
    // The directory is named after the process id and the test name, so tests and runs never
    // collide. It is emptied first to clear what an earlier run left.
    dir_ = fs::temp_directory_path() / ("answers-uploader-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    harness_.emplace(std::move(options));
    scope_.emplace();
    net::register_runtime_classes();
    kitsRegisterDivivi(debug);
    // The manual clock is installed before the uploader exists, so every back-off deadline lands
    // on it and moves only when a test advances it.
    clock_ = platform::testing::ManualClock::install();
    // Debug mode lets the uploader's log lines reach the sink that logged() searches.
    kits::ANSLogger::sharedLogger().setDebugMode(true);
    fd::console::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(linesMutex_);
      lines_.emplace_back(line);
    });
    queue_ = std::make_shared<dispatch::OperationQueue>("io.zideved.EventQueue");
    // One operation at a time: delegate callbacks run serially, and onQueue depends on this.
    queue_->set_max_concurrent(1);
    recorder_ = std::make_shared<UploaderRecorder>(dir_);
    uploader_ = ANSUploader::make(queue_, recorder_);
    ASSERT_TRUE(uploader_);
  }
  void TearDown() override {
    // The uploader is released first and its queue drained before the log sink, logger, runtime
    // scope and harness go, so no queued work runs against torn-down state.
    uploader_.reset();
    if (queue_) queue_->wait_until_all_finished();
    fd::console::set_log_sink(nullptr);
    kits::ANSLogger::sharedLogger().setDebugMode(false);
    scope_.reset();
    harness_.reset();
    // dir_ stays empty when boot never ran, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A real package: one log, gzipped, in one part named by the boundary.
  fs::path package(const std::string& boundary, const std::string& log = "1000\tmetadata\t2\t{}\n") {
    const fs::path logFile = dir_ / (boundary + "-log.log");
    std::ofstream(logFile, std::ios::binary) << log;
    const fs::path gz = dir_ / (boundary + "-log.gz");
    kits::ANSCompressLogOperation compress(logFile, gz);
    compress.start();
    EXPECT_TRUE(compress.succeeded());
    const fs::path packaged = dir_ / (boundary + ".multipartmime");
    // The boundary becomes both the multipart boundary and the package's stem. upload() passes
    // that stem as the unique name, and the recorder maps it back to this path.
    kits::ANSPackageLogOperation pack(gz, packaged, boundary);
    pack.start();
    EXPECT_TRUE(pack.succeeded());
    // Only the package is kept, so the test directory holds just the file the uploader should
    // delete.
    fs::remove(logFile);
    fs::remove(gz);
    return packaged;
  }
  void upload(const fs::path& packaged, const std::string& url = kUploaderEventsURL) {
    // The operation joins the uploader's serial queue, with the package's stem as its unique name.
    queue_->add(std::make_shared<ANSUploadOperation>(uploader_, *fd::Url::parse(url), "api-key-1", packaged,
                                                     packaged.stem().string()));
  }
  // Runs a block on the uploader's queue and waits for it (never from that queue).
  template <typename F>
  auto onQueue(F block) {
    // Called from the uploader's own queue, the queued block would wait behind the caller on a
    // one-at-a-time queue, so callers must be on another thread.
    std::promise<decltype(block())> promise;
    auto future = promise.get_future();
    queue_->add([&] { promise.set_value(block()); });
    // The 60 s limit is real time, not manual-clock time.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(linesMutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool finishedCount(std::size_t n) { return recorder_->finished().size() == n; }
  // Seconds to the earliest deadline on the manual clock, once one is set.
  std::optional<double> nextDelay() {
    auto deadline = dispatch::Clock::next_deadline();
    if (!deadline) return std::nullopt;
    // The delay is the earliest deadline minus the manual clock's monotonic now. For example, a
    // deadline 3.9 s ahead gives 3.9 even though no real time passes.
    return std::chrono::duration<double>(*deadline - clock_->monotonic()).count();
  }
  // Drives failed attempts: after each of the first `retries` failures the
  // back-off delay is recorded and waited out on the clock.
  std::vector<double> driveRetries(std::size_t retries) {
    std::vector<double> delays;
    for (std::size_t i = 1; i <= retries; ++i) {
      // Waiting for the i-th status means the i-th failure has already scheduled its back-off,
      // because the recorder records after the handler.
      EXPECT_TRUE(harness_->run_until([&] { return recorder_->statuses().size() == i; })) << "attempt " << i;
      const auto delay = nextDelay();
      EXPECT_TRUE(delay) << "attempt " << i;
      // Without a deadline no retry is pending, so the loop stops early and the caller's size
      // check fails.
      if (!delay) break;
      delays.push_back(*delay);
      // Advancing by exactly the recorded delay reaches the deadline and lets the retry fire.
      clock_->advance(dispatch::Duration(*delay));
    }
    return delays;
  }
  KitServices& kits() { return harness_->kits(); }

  fs::path dir_;
  std::optional<testing::Harness> harness_;
  std::optional<rt::Runtime::Scope> scope_;
  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::shared_ptr<dispatch::OperationQueue> queue_;
  std::shared_ptr<UploaderRecorder> recorder_;
  std::shared_ptr<ANSUploader> uploader_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

TEST_F(AnswersUploaderTest, TenHeadersInOrderAndTheFileAsBody) {
  testing::fakes::RawHeadRecorder head;
  head.set_reply({.status = 202, .reason = "Accepted"});
  // The raw head recorder answers 202 and is reached through the hosts profile, so the request can
  // be inspected exactly as it went out.
  boot({.profile = {{"hosts", head.host_map("answers.example.net")}}});
  const fs::path packaged = package("B0UND-HEAD");
  const std::string bytes = platform::testing::read_file(packaged);
  // Plain http, so the recorder sees the request line and the headers unencrypted.
  upload(packaged, "http://answers.example.net/spi/v2/events");
  ASSERT_TRUE(harness_->run_until([&] { return finishedCount(1); }));
  EXPECT_FALSE(recorder_->finished()[0].error);
  EXPECT_EQ(recorder_->finished()[0].name, "B0UND-HEAD");
  EXPECT_TRUE(logged("[Zideved] Transmitting packaged events for 'B0UND-HEAD'."));
  ASSERT_EQ(head.count(), 1u);
  const auto sent = head.requests()[0];
  EXPECT_EQ(sent.request_line, "POST /spi/v2/events HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& [name, value] : sent.headers()) {
    // Only the headers the uploader sets are kept, in the order they were sent.
    if (name.rfind("X-", 0) == 0 || name == "Content-Type" || name == "Content-Length" || name == "User-Agent")
      names.push_back(name + ": " + value);
  }
  // The manual clock has not moved since boot, so now() gives the same whole seconds the request
  // was stamped with.
  const std::string timestamp = std::to_string(static_cast<long long>(fd::Date::now().since_1970));
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type: multipart/form-data; boundary=B0UND-HEAD",
                                             "Content-Length: " + std::to_string(bytes.size()),
                                             "User-Agent: Zideved iOS SDK/1.4.0",
                                             "X-DIVAVOZOVID-DEVELOPER-TOKEN: 3c9a5e71b08d24f6a1e97c350b6d8f2e4a7c1d09",
                                             "X-DIVAVOZOVID-API-CLIENT-TYPE: Zideved iOS SDK",
                                             "X-DIVAVOZOVID-API-CLIENT-VERSION: 31",
                                             "X-DIVAVOZOVID-API-CLIENT-DISPLAY-VERSION: 1.4.0",
                                             "X-DIVAVOZOVID-API-CLIENT-BUILD-VERSION: 31",
                                             "X-DIVAVOZOVID-API-KEY: api-key-1",
                                             "X-Divavozovid-Api-Client-Packaged-Timestamp: " + timestamp}));
  // The file goes out with a Content-Length equal to its size, not chunked, and byte for byte as
  // packaged.
  EXPECT_FALSE(sent.chunked);
  EXPECT_EQ(sent.body, bytes);
  // The recorder's finish callback deleted the package.
  EXPECT_FALSE(fs::exists(packaged));
}

TEST_F(AnswersUploaderTest, ASecondStartWhileTheTaskRunsIsSkipped) {
  boot();
  // Holding events keeps the first request in flight, so the second start finds its task still
  // running.
  kits().hold_events();
  const std::string log = "1000\tmetadata\t2\t{}\n2000\tapp_launched\t2\t{}\n";
  const fs::path packaged = package("B0UND-TWICE", log);
  upload(packaged);
  // This wait uses real seconds, unlike the manual clock.
  ASSERT_TRUE(kits().wait_for([&] { return kits().event_upload_count() == 1; }, std::chrono::seconds(30)));
  upload(packaged);
  ASSERT_TRUE(harness_->run_until(
      [&] { return logged("[Zideved:ANSUploader] A task currently exists for 'B0UND-TWICE', skipping"); }));
  kits().release_events();
  ASSERT_TRUE(harness_->run_until([&] { return finishedCount(1); }));
  EXPECT_FALSE(recorder_->finished()[0].error);
  // One status only: the skipped start reported no completion of its own.
  EXPECT_EQ(recorder_->statuses(), std::vector<int>{202});
  ASSERT_EQ(kits().event_upload_count(), 1u);
  // The body splits into the one events part, whose gunzip is the log.
  const auto parts = kits().event_parts();
  // One upload carrying one part.
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].size(), 1u);
  EXPECT_EQ(parts[0][0].content_type, "application/vnd.divavozovid.ios.events");
  EXPECT_EQ(parts[0][0].name, "B0UND-TWICE-log.gz");
  EXPECT_EQ(parts[0][0].filename, "B0UND-TWICE-log.gz");
  EXPECT_EQ(testing::fakes::gunzip(parts[0][0].content), log);
  // Once it ended, the same name uploads again.
  const fs::path again = package("B0UND-TWICE", log);
  // The finish callback deleted the first package, so the same name is packaged again; with no
  // task left under that name, it uploads.
  upload(again);
  ASSERT_TRUE(harness_->run_until([&] { return finishedCount(2); }));
  EXPECT_EQ(kits().event_upload_count(), 2u);
}

TEST_F(AnswersUploaderTest, BusyServerIsRetriedElevenTimesOnTheBackoffThenTheFileEnds) {
  boot();
  // Twelve 503 answers: the first attempt and all eleven retries fail.
  kits().script_events(std::vector<ScriptedAnswer>(12, ScriptedAnswer{.status = 503}));
  const fs::path packaged = package("B0UND-BUSY");
  upload(packaged);
  const auto delays = driveRetries(11);
  ASSERT_EQ(delays.size(), 11u);
  // The nominal delays double from 2 s: 2, 4 and so on up to 2^11 = 2048 s for the eleventh retry.
  // The bounds are 10% jitter with a little slack.
  double nominal = 1;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    nominal *= 2;
    EXPECT_GE(delays[i], nominal * 0.899) << "retry " << i + 1;
    EXPECT_LE(delays[i], nominal * 1.101) << "retry " << i + 1;
  }
  // After the twelfth failure no retry follows, and the file finishes with the retryable error.
  ASSERT_TRUE(harness_->run_until([&] { return finishedCount(1); }));
  EXPECT_EQ(recorder_->statuses(), std::vector<int>(12, 503));
  const auto finished = recorder_->finished()[0];
  EXPECT_EQ(finished.name, "B0UND-BUSY");
  ASSERT_TRUE(finished.error);
  EXPECT_EQ(finished.error->domain, "FABNetworkError");
  EXPECT_EQ(finished.error->code, kits::kFABNetworkErrorRetryable);
  EXPECT_EQ(kits().event_upload_count(), 12u);
  // Even a failed upload deletes its package once it ends.
  EXPECT_FALSE(fs::exists(packaged));
  EXPECT_TRUE(logged("[Zideved] Retrying task with name B0UND-BUSY"));
  // The retried request is the one first sent: the same timestamp header.
  const auto uploads = kits().event_uploads();
  // Comparing the first and last of the twelve uploads shows the retries resend the stored request
  // rather than rebuilding it.
  EXPECT_EQ(uploads.front().header("X-Divavozovid-Api-Client-Packaged-Timestamp"),
            uploads.back().header("X-Divavozovid-Api-Client-Packaged-Timestamp"));
  EXPECT_EQ(uploads.back().raw_body, uploads.front().raw_body);
}

TEST_F(AnswersUploaderTest, TheFirstRetryAfterFixesTheBaseOfTheFile) {
  boot();
  // The first Retry-After of 30 becomes this file's base, and the second answer's 5 does not
  // replace it.
  kits().script_events({ScriptedAnswer{.status = 503, .headers = {{"Retry-After", "30"}}},
                        ScriptedAnswer{.status = 503, .headers = {{"Retry-After", "5"}}}});
  upload(package("B0UND-AFTER"));
  const auto delays = driveRetries(2);
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_NEAR(delays[0], 30, 30 * 0.101);
  // The second retry is the base squared: 30^2 = 900 s.
  EXPECT_NEAR(delays[1], 900, 900 * 0.101);
  ASSERT_TRUE(harness_->run_until([&] { return finishedCount(1); }));
  EXPECT_FALSE(recorder_->finished()[0].error);
  // The third attempt is not scripted and gets 202, ending without error.
  EXPECT_EQ(recorder_->statuses(), (std::vector<int>{503, 503, 202}));
}

TEST_F(AnswersUploaderTest, ClientErrorEndsAtOnceAndTheFileGoes) {
  boot();
  // A 400 ends the upload at once with the client error, with no retry.
  kits().script_events({ScriptedAnswer{.status = 400}});
  const fs::path packaged = package("B0UND-BAD");
  upload(packaged);
  ASSERT_TRUE(harness_->run_until([&] { return finishedCount(1); }));
  const auto finished = recorder_->finished()[0];
  ASSERT_TRUE(finished.error);
  EXPECT_EQ(finished.error->code, kits::kFABNetworkErrorClient);
  EXPECT_FALSE(fs::exists(packaged));
  EXPECT_EQ(kits().event_upload_count(), 1u);
  // No deadline on the clock means no back-off was scheduled.
  EXPECT_FALSE(dispatch::Clock::next_deadline());
}

TEST_F(AnswersUploaderTest, BadArgumentsAndUnreadableFilesEndWithoutARequest) {
  boot();
  const fs::path packaged = package("B0UND-ARGS");
  const fs::path missing = dir_ / "GONE.multipartmime";
  // A well-formed events request for the cases that fail on a different argument.
  const auto request = kitsRequest(kUploaderEventsURL);
  struct Case {
    std::optional<net::Request> request;
    fs::path path;
    std::string name;
    std::int64_t code;
    std::string infoPath, infoName;
  };
  // A missing request, an empty path or an empty name each give code -2, and a path that does not
  // exist gives -8. An empty path or name shows as "(null)" in the error info.
  const std::vector<Case> cases = {
      {std::nullopt, packaged, "N1", -2, packaged.string(), "N1"},
      {request, "", "N2", -2, "(null)", "N2"},
      {request, packaged, "", -2, packaged.string(), "(null)"},
      {request, missing, "GONE", -8, missing.string(), "GONE"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case is started directly rather than through an operation, so it finishes alone and in
    // order.
    uploader_->startUploadRequest(cases[i].request, cases[i].path, cases[i].name);
    ASSERT_TRUE(harness_->run_until([&] { return finishedCount(i + 1); })) << i;
    const auto finished = recorder_->finished()[i];
    EXPECT_EQ(finished.name, cases[i].name) << i;
    ASSERT_TRUE(finished.error) << i;
    EXPECT_EQ(finished.error->domain, "FABNetworkError") << i;
    EXPECT_EQ(finished.error->code, cases[i].code) << i;
    EXPECT_EQ(kitsInfoString(*finished.error, "NSFilePath"), cases[i].infoPath) << i;
    EXPECT_EQ(kitsInfoString(*finished.error, "ANSUploaderUniqueName"), cases[i].infoName) << i;
  }
  // An unreadable file that exists is refused the same way.
  if (::geteuid() != 0) {
    // This part is skipped when running as root, where the cleared permission bits would not stop
    // the read.
    const fs::path locked = package("B0UND-LOCKED");
    fs::permissions(locked, fs::perms::none);
    uploader_->startUploadRequest(request, locked, "B0UND-LOCKED");
    ASSERT_TRUE(harness_->run_until([&] { return finishedCount(cases.size() + 1); }));
    ASSERT_TRUE(recorder_->finished().back().error);
    EXPECT_EQ(recorder_->finished().back().error->code, -8);
  }
  // No request reached the fake kit server, and no completion was reported.
  EXPECT_EQ(kits().count(), 0u);
  EXPECT_TRUE(recorder_->statuses().empty());
}

TEST_F(AnswersUploaderTest, SessionFollowsThePowerStateAndTheTimeouts) {
  boot();
  struct Shape {
    double timeout;
    bool cellular;
  };
  // Reads the session on the uploader's queue and returns it together with its resource time-out
  // and its cellular flag.
  const auto shape = [&] {
    return onQueue([&] {
      auto session = uploader_->session();
      const auto& configuration = session->platformSession()->configuration();
      return std::pair(session, Shape{configuration.timeout_for_resource, configuration.allows_cellular_access});
    });
  };
  EXPECT_EQ(uploader_->defaultUploadTimeout(), 3600);
  EXPECT_EQ(uploader_->lowPowerUploadTimeout(), 21600);
  auto [first, normal] = shape();
  EXPECT_EQ(normal.timeout, 3600);
  EXPECT_TRUE(normal.cellular);
  EXPECT_EQ(first->delegateQueue(), queue_);
  EXPECT_EQ(&first->platformSession()->delegate_queue(), queue_.get());
  // The same session object comes back while neither power state nor time-outs change.
  EXPECT_EQ(shape().first, first);  // kept while nothing changes

  // Low power drops the session: the next one has no cellular access and the low-power time-out.
  platform::os::set_low_power_mode(true);
  // run_until, because the power change reaches the uploader asynchronously.
  ASSERT_TRUE(harness_->run_until([&] { return shape().first != first; }));
  auto [second, low] = shape();
  EXPECT_EQ(low.timeout, 21600);
  EXPECT_FALSE(low.cellular);

  // The settings' defaults replace the initial values: 3600 s in low power.
  const kits::ANSSettings settings(fd::Dict{});
  // Settings built from an empty dictionary supply their default time-outs.
  uploader_->setDefaultUploadTimeout(settings.defaultUploadTimeout());
  uploader_->setLowPowerUploadTimeout(settings.lowPowerUploadTimeout());
  auto [third, applied] = shape();
  // Setting a time-out replaces the session even without a power change.
  EXPECT_NE(third, second);
  EXPECT_EQ(applied.timeout, 3600);
  EXPECT_FALSE(applied.cellular);
  // After these setters, the default time-out reads 21600 and the low-power session uses 3600, as
  // asserted above.
  EXPECT_EQ(uploader_->defaultUploadTimeout(), 21600);

  platform::os::set_low_power_mode(false);
  ASSERT_TRUE(harness_->run_until([&] { return shape().first != third; }));
  auto [fourth, back] = shape();
  // Out of low power, the session uses the default time-out, now 21600, and allows cellular access
  // again.
  EXPECT_EQ(back.timeout, 21600);
  EXPECT_TRUE(back.cellular);
}

TEST_F(AnswersUploaderTest, NoBackgroundRoadAndReconnectionRunsOnTheQueue) {
  boot();
  // Background requests are neither used nor supported, although a background configuration can
  // still be built.
  EXPECT_FALSE(uploader_->shouldUseBackgroundRequests());
  EXPECT_FALSE(uploader_->supportsBackgroundRequests());
  const auto background = uploader_->createBackgroundSessionConfiguration();
  ASSERT_TRUE(background);
  ASSERT_TRUE(background->platform);
  EXPECT_EQ(background->platform->identifier, "io.zideved.background-session");
  EXPECT_FALSE(background->platform->sends_launch_events);
  // Uploads use the default configuration.
  EXPECT_FALSE(onQueue([&] { return uploader_->session()->platformSession()->configuration().identifier; }));

  std::promise<dispatch::OperationQueue*> ranOn;
  // The completion must run on the uploader's queue; the promise captures the operation queue that
  // was current when it ran.
  uploader_->attemptToReconnectBackgroundSessionWithCompletionBlock(
      [&] { ranOn.set_value(dispatch::OperationQueue::current()); });
  auto future = ranOn.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get(), queue_.get());
}

TEST_F(AnswersUploaderTest, ATimeoutChangeLeavesTheRunningUploadAlone) {
  boot();
  // Held events keep the first upload running on the original session.
  kits().hold_events();
  upload(package("B0UND-OLD"));
  ASSERT_TRUE(kits().wait_for([&] { return kits().event_upload_count() == 1; }, std::chrono::seconds(30)));
  auto old = onQueue([&] { return uploader_->session(); });
  // Changing the time-out gives a new session, while the running task stays on the old one with
  // its 3600 s.
  uploader_->setDefaultUploadTimeout(120);
  auto fresh = onQueue([&] { return uploader_->session(); });
  ASSERT_NE(fresh, old);
  EXPECT_EQ(old->platformSession()->configuration().timeout_for_resource, 3600);
  EXPECT_EQ(fresh->platformSession()->configuration().timeout_for_resource, 120);
  // The new session does not list the old task: the same name would start
  // again, so the test starts a second file there while the first is held.
  upload(package("B0UND-NEW"));
  ASSERT_TRUE(kits().wait_for([&] { return kits().event_upload_count() == 2; }, std::chrono::seconds(30)));
  kits().release_events();
  ASSERT_TRUE(harness_->run_until([&] { return finishedCount(2); }));
  // Both held uploads finish without error, including the one on the old session.
  for (const auto& finished : recorder_->finished()) EXPECT_FALSE(finished.error) << finished.name;
  EXPECT_FALSE(fs::exists(dir_ / "B0UND-OLD.multipartmime"));
  EXPECT_FALSE(fs::exists(dir_ / "B0UND-NEW.multipartmime"));
}

// A case names the debug flag, whether the harness's root certificate is pinned, and whether the
// upload should get through.
struct UploaderPinCase {
  bool debug;
  bool pinHarnessRoot;
  bool uploaded;
};

TEST_F(AnswersUploaderTest, PinningUnlessDebug) {
  // Debug mode gets through without pinning. Outside debug the harness's certificate is refused,
  // unless its root is the pinned one.
  const std::vector<UploaderPinCase> cases = {{true, false, true}, {false, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "debug " << c.debug << " pinned " << c.pinHarnessRoot);
    // Every case tears down and boots again, so the debug flag applies to a fresh uploader. The
    // fixture's own TearDown after the test cleans up the last case.
    TearDown();
    boot({.fakes = {testing::Fake::kits}}, c.debug);
    if (c.pinHarnessRoot) {
      kits::pinning_testing::setPinnedCertificatesForTesting(
          std::vector{platform::security::Certificate::from_der(harness_->authority().root_der())});
      // The pinner is made with the delegate's retry handler: make them again.
      recorder_ = std::make_shared<UploaderRecorder>(dir_);
      // setDelegate puts the new recorder on the uploader already built.
      uploader_->setDelegate(recorder_);
    }
    upload(package("B0UND-PIN"));
    if (c.uploaded) {
      ASSERT_TRUE(harness_->run_until([&] { return finishedCount(1); }));
      EXPECT_FALSE(recorder_->finished()[0].error);
      EXPECT_EQ(kits().event_upload_count(), 1u);
    } else {
      ASSERT_TRUE(harness_->run_until([&] { return recorder_->statuses().size() == 1; }));
      EXPECT_EQ(recorder_->statuses()[0], 0);  // no response
      EXPECT_EQ(kits().event_upload_count(), 0u);
    }
    // Every case sees a challenge, including debug mode, where the handler lets it through.
    EXPECT_GE(recorder_->challenges(), 1);
    // The pin is cleared so the next boot starts without the harness root.
    if (c.pinHarnessRoot) kits::pinning_testing::setPinnedCertificatesForTesting(std::nullopt);
  }
}

}  // namespace
}  // namespace kits_test
