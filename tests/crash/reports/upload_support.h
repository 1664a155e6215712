#pragma once
// Shared set-up of the report upload tests: a harness device with the kit
// services (optionally with "-FIRDebugEnabled"), the kit host's shared
// object, the crash data tree, packaged files written with the multipart
// encoder, a recording network client delegate and waits on the work queue.
// Test thread only, except the delegate, which records from any thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/reports/file_manager.h"
#include "crash/reports/network_client.h"
#include "crash/reports/report_request.h"
#include "kits/host/divivi.h"
#include "kits/network/multipart_encoder.h"
#include "kits/network/pinned_certificates_testing.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/operation.h"
#include "platform/foundation/stream.h"
#include "platform/net/session.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"

namespace crash_upload_test {

namespace fs = std::filesystem;
namespace fd = platform::foundation;
namespace net = platform::net;

inline constexpr const char* kUploadBundle = "org.example.intranet";
inline constexpr const char* kUploadReportsURL =
    "https://reports.example.net/sdk-api/v1/platforms/ios/apps/org.example.intranet/reports";
inline constexpr const char* kUploadReportsPath = "/sdk-api/v1/platforms/ios/apps/org.example.intranet/reports";

struct UploadFinish {
  std::string path;
  std::optional<fd::Error> error;
  std::thread::id thread;
};

// Records every finish; answers the background question with `background`.
class UploadTestDelegate : public crash::CLSNetworkClientDelegate {
 public:
  explicit UploadTestDelegate(bool background) : background_(background) {}
  bool networkClientCanUseBackgroundSessions(crash::CLSNetworkClient&) override { return background_; }
  void networkClientDidFinishUploadWithPath(crash::CLSNetworkClient&, const std::string& path,
                                            std::optional<fd::Error> error) override {
    {
      std::lock_guard lock(mutex_);
      finishes_.push_back({path, std::move(error), std::this_thread::get_id()});
    }
    cv_.notify_all();
  }
  std::vector<UploadFinish> finishes() const {
    std::lock_guard lock(mutex_);
    return finishes_;
  }
  // A hang detector, not a timing.
  bool waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return finishes_.size() >= count; });
  }

 private:
  const bool background_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<UploadFinish> finishes_;
};

struct UploadSetup {
  bool debug = true;
  nlohmann::json profile = nlohmann::json::object();
  // Reports go to a plain-HTTP kit services fake (the endpoint
  // "http://reports.example.net" through the environment): the blocking send's
  // 2-second timeout then never meets a TLS handshake on a loaded machine.
  bool plainReports = false;
  // More TLS sites on loopback (HarnessOptions::sites).
  std::vector<std::string> sites{};
};

class UploadTestBase : public ::testing::Test {
 protected:
  void start(UploadSetup setup = {}) {
    nlohmann::json profile = setup.profile;
    if (setup.debug) profile["launch_arguments"] = {"-FIRDebugEnabled"};
    if (setup.plainReports) {
      plain_ = std::make_unique<testing::fakes::KitServices>();
      for (const auto& [from, to] : plain_->host_map()) profile["hosts"][from] = to;
      profile["environment"]["DivavozovidReportsEndpoint"] = "http://reports.example.net";
      reportsURL_ = std::string("http://reports.example.net") + kUploadReportsPath;
    }
    harness_.emplace(testing::HarnessOptions{
        .fakes = {testing::Fake::kits}, .profile = profile, .bundle_identifier = kUploadBundle, .sites = setup.sites});
    net::register_runtime_classes();
    kits::register_runtime_classes();
    ASSERT_EQ(kits::Divivi::sharedSDK()->debug(), setup.debug);
    fileManager_ = std::make_shared<crash::CLSFileManager>();
    ASSERT_TRUE(fileManager_->prepareForNewLaunch());
    queue_ = std::make_shared<platform::dispatch::OperationQueue>("com.vidudur.divavozovid.ios.work-queue");
    queue_->set_max_concurrent(1);
  }
  void TearDown() override {
    if (queue_) queue_->wait_until_all_finished();
    queue_.reset();
    fileManager_.reset();
    kits::pinning_testing::setPinnedCertificatesForTesting(std::nullopt);
    kits::resetHostForTesting();
    harness_.reset();
    plain_.reset();
  }

  // A packaged file in prepared: prepared/<BOUNDARY>.multipartmime with a
  // value part and a file part.
  std::string writePackage(const std::string& text = "report body") {
    const std::string boundary = kits::FABMultipartMimeStreamEncoder::generateBoundary();
    const std::string path = fileManager_->preparedPath() + "/" + boundary + ".multipartmime";
    auto encoder = kits::FABMultipartMimeStreamEncoder::encoderWithStream(
        fd::OutputStream::to_file(fs::path(path), false), boundary);
    const std::string bytes = text;
    encoder->encode([&](kits::FABMultipartMimeStreamEncoder& e) {
      e.addValue(fd::Value("k"), std::string("api_key"));
      e.addFileData(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    std::string("sdk.log.gz"), std::string("text/plain"), std::string("sdk.log"));
    });
    EXPECT_FALSE(encoder->failed());
    return path;
  }
  // The report upload request for a packaged file, as the controller builds it.
  net::Request uploadRequest(const std::string& path, double timeout = 10) const {
    net::Request request = crash::CLSReportsMutableRequest(*fd::Url::parse(reportsURL_), timeout, "en_US",
                                                           std::string(testing::kHarnessKitAPIKey));
    request.method = "POST";
    const std::string boundary = fs::path(path).stem().string();
    request.headers.set("Content-Type", kits::FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary));
    request.headers.set("Content-Length", std::to_string(fs::file_size(path)));
    return request;
  }
  std::shared_ptr<crash::CLSNetworkClient> makeClient(const std::shared_ptr<UploadTestDelegate>& delegate) {
    return crash::CLSNetworkClient::initWithQueue(queue_, fileManager_, delegate);
  }
  // Returns once the work queue has run what was queued so far and what
  // that queued behind it in turn (the session's task list answers).
  void settleQueue() {
    for (int round = 0; round < 3; ++round) {
      std::promise<void> done;
      queue_->add([&] { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
  }
  // Waits until a delayed block is due on the manual clock; its delay in seconds.
  double nextDelay(platform::testing::ManualClock& clock) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (auto deadline = platform::dispatch::Clock::next_deadline()) {
        return std::chrono::duration<double>(*deadline - clock.monotonic()).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no delayed block";
    return -1;
  }
  testing::fakes::KitServices& kits() { return plain_ ? *plain_ : harness_->kits(); }

  std::unique_ptr<testing::fakes::KitServices> plain_;
  std::string reportsURL_ = kUploadReportsURL;
  std::optional<testing::Harness> harness_;
  std::shared_ptr<crash::CLSFileManager> fileManager_;
  std::shared_ptr<platform::dispatch::OperationQueue> queue_;
};

}  // namespace crash_upload_test
