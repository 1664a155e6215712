/*
 * Builds the fixture the upload tests share. SetUp installs a ManualClock at kUploadStart, boots a
 * harness app whose analytics fake is the collector, installs an APMUploadRoad as the upload seam,
 * starts the engine and waits for the launch events and a connected network. Test bodies reach the
 * uploader, database and persisted config through onWorker, which runs a block synchronously on
 * the engine's worker queue; pending, queuedBundles and insertBundle use it to carry a value back.
 * uploadPass and settle pump the harness until the collector has seen enough requests and none is
 * outstanding. TearDown waits out a pending request before it removes the seam and the engine.
 */
#pragma once
// Shared set-up of the upload tests: an engine started on a harness device
// whose collection host is the test's AnalyticsCollector, under a ManualClock,
// with the upload road installed; worker-queue helpers; configurations made
// with the wire layer. The test's thread; the worker helpers hop to the
// engine's worker queue themselves.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/store/database.h"
#include "analytics/upload/app_state.h"
#include "analytics/upload/uploader.h"
#include "analytics/upload/upload.h"
#include "platform/sim/app_image.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"
#include "tests/analytics/upload/batch_support.h"
#include "tests/analytics/engine/engine_support.h"
#include "wire/measurement/measurement.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics_test {

// SetUp installs the manual clock at this value, so upload timestamps that the tests compare are
// this times 1000, truncated, until a test advances the clock.
inline constexpr double kUploadStart = 1599991200.0;  // 2020-09-13T10:00:00Z

// A MeasurementConfig for `appID` with a version and string settings, encoded.
inline std::string uploadConfigBytes(const std::string& appID, std::int64_t version,
                                     const std::vector<std::pair<std::string, std::string>>& settings = {},
                                     const platform::foundation::Array& audiences = {}) {
  // Fields are written by index: version at 0 and appID at 1. The settings array at 3 and the
  // audiences array at 5 are written only when non-empty, so an empty list leaves that field
  // absent.
  auto config = wire::RIDUZMeasurementConfig::make();
  wire::NANOSetInt64(config.get(), 0, version);
  wire::NANOSetString(config.get(), 1, appID);
  platform::foundation::Array items;
  for (const auto& [name, value] : settings) {
    auto setting = wire::RIDUZSetting::make();
    wire::NANOSetString(setting.get(), 0, name);
    wire::NANOSetString(setting.get(), 1, value);
    items.push_back(platform::foundation::Value::object(setting));
  }
  // Each setting message holds the name at index 0 and the value at index 1, in the order the
  // pairs were given.
  if (!items.empty()) wire::NANOSetArray(config.get(), 3, items);
  if (!audiences.empty()) wire::NANOSetArray(config.get(), 5, audiences);
  // An encoding failure gives an empty string, and that empty string would then be served as the
  // configuration body.
  const auto bytes = config->protoBuffer();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A queued bundle for `appID` ending at `endSeconds`, with one event.
inline std::shared_ptr<wire::RIDUZMeasurementBundle> uploadBundle(const std::string& appID, double endSeconds,
                                                                  const std::string& eventName = "level_up") {
  // Times are in milliseconds. Field 4 is one second before the end and field 5 is the end, so
  // endSeconds 100.0 gives 99000 and 100000. The cast truncates fractional milliseconds.
  auto bundle = wire::RIDUZMeasurementBundle::make();
  wire::NANOSetInt32(bundle.get(), 0, 1);
  wire::NANOSetString(bundle.get(), 14, appID);
  wire::NANOSetInt64(bundle.get(), 4, static_cast<std::int64_t>(endSeconds * 1000) - 1000);
  wire::NANOSetInt64(bundle.get(), 5, static_cast<std::int64_t>(endSeconds * 1000));
  // The single event is stamped at the end time as well. The NextUploadingTime cases treat that as
  // the newest data in the queue.
  auto event = wire::RIDUZEvent::make();
  wire::NANOSetString(event.get(), 1, eventName);
  wire::NANOSetInt64(event.get(), 2, static_cast<std::int64_t>(endSeconds * 1000));
  wire::NANOSetArray(bundle.get(), 1, platform::foundation::Array{platform::foundation::Value::object(event)});
  return bundle;
}

// Each test gets a fresh clock, harness and engine. The three fields are set in SetUp and released
// in TearDown in the reverse order.
class UploadRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before the harness and the engine exist, so every timestamp recorded
    // during start-up already derives from kUploadStart.
    clock_ = platform::testing::ManualClock::install(kUploadStart);
    harness_ = std::make_unique<testing::Harness>(testing::HarnessOptions{.fakes = {testing::Fake::analytics}, .service_plist = false});
    harness_->boot_app(platform::sim::AppImage{});
    // The seam is installed before startWithAppID and cleared in TearDown only after pending
    // requests are waited out.
    analytics::APMInstallUploadSeam(std::make_shared<analytics::APMUploadRoad>());
    EventListenerRecorder listener;
    analytics::APMAnalytics::startWithAppID(std::string(kTestAppID), "fa", startOptions());
    // Start-up must deliver at least two listener events before the engine is taken. A failed
    // ASSERT here leaves engine_ null, which TearDown checks for.
    ASSERT_TRUE(harness_->run_until([&] { return listener.events().size() >= 2; }));
    engine_ = analytics::APMMeasurement::sharedInstance();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->network());
    // Tests begin only once the engine's network reports connected, so a first upload pass cannot
    // meet a disconnected state.
    ASSERT_TRUE(harness_->run_until([&] { return engine_->network()->isNetworkConnected(); }));
    // This finishes whatever work the start queued on the worker before the test body runs.
    drainWorker(*engine_);
  }
  void TearDown() override {
    if (engine_) {
      // The run_until result is ignored. If a request never finishes, teardown still proceeds
      // after the harness gives up.
      harness_->run_until([&] { return !pending(); });
      drainWorker(*engine_);
    }
    analytics::APMInstallUploadSeam(nullptr);
    engine_.reset();
    // The entry queue is drained after the engine is dropped, and then global dispatch is waited
    // idle, so no block outlives the test.
    drainEntry();
    platform::dispatch::wait_until_idle();
  }

  analytics::APMMeasurement& engine() { return *engine_; }
  testing::fakes::AnalyticsCollector& collector() { return harness_->analytics(); }
  testing::Harness& harness() { return *harness_; }
  analytics::APMPersistedConfig& persisted() { return *engine_->persistedConfig(); }

  // Because the dispatch is synchronous, blocks may capture locals by reference and write results
  // into them. Every worker helper below relies on that.
  void onWorker(const std::function<void()>& block) {
    engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("UploadRoadTest:1", block);
  }
  bool pending() {
    bool value = false;
    // The uploader's flag is read on the worker queue, where the uploader's state is used.
    onWorker([&] { value = analytics::APMUploaderOf(*engine_)->isNetworkRequestPending(); });
    return value;
  }
  // Runs an upload pass and pumps until the engine has no request out and
  // `requests` requests reached the collector.
  bool uploadPass(std::size_t requests) {
    // The pass only starts the upload on the worker. Waiting for its network answer is left to
    // settle.
    onWorker([&] { analytics::APMUploadData(*engine_); });
    return settle(requests);
  }
  bool settle(std::size_t requests) {
    // count() covers every request the collector saw, GETs and POSTs alike. Callers pass the
    // current count plus one to wait for exactly one more request.
    return harness_->run_until([&] { return collector().count() >= requests && !pending(); });
  }
  std::size_t queuedBundles() {
    std::size_t n = 0;
    onWorker([&] {
      std::optional<platform::foundation::Error> error;
      // The query reads up to 1000 rows. A null result counts as zero, so a query error looks like
      // an empty queue.
      const auto rows = engine_->database()->queryBundlesWithCountLimit(1000, 1 << 30, &error);
      n = rows ? rows->size() : 0;
    });
    return n;
  }
  bool insertBundle(const std::shared_ptr<wire::RIDUZMeasurementBundle>& bundle) {
    bool ok = false;
    onWorker([&] {
      std::optional<platform::foundation::Error> error;
      ok = engine_->database()->insertBundle(*bundle, false, &error);
    });
    return ok;
  }
  // The first contact: configuration fetched (the collector's 404 unless a
  // test set one) and the launch's events uploaded; nothing left to send.
  void firstContact() {
    // Two requests are expected: the configuration GET and the launch's upload POST.
    ASSERT_TRUE(uploadPass(2));
    ASSERT_TRUE(harness_->run_until([&] { return collector().upload_count() >= 1 && !pending(); }));
    // An empty queue here is what lets each test count only the bundles it inserts itself.
    ASSERT_EQ(queuedBundles(), 0u);
  }

  // The clock is shared so test bodies can advance it between passes.
  std::shared_ptr<platform::testing::ManualClock> clock_;
  std::unique_ptr<testing::Harness> harness_;
  // This is released in TearDown before the entry queue is drained.
  std::shared_ptr<analytics::APMMeasurement> engine_;
};

}  // namespace analytics_test
