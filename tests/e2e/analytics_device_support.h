/*
 * Sets up one temporary folder per test, holding a device folder whose device.json is appsim's
 * default profile with its hosts replaced by the three fakes' host maps and its trust anchor set
 * to the authority's root certificate. Scenario texts are written as numbered files beside it and
 * run through appsim against that device. Uploaded events are counted from what the collector
 * received, and TearDown deletes the whole folder.
 */
#pragma once
// A device folder for appsim children wired to this test's intranet site,
// push service and analytics collector, with helpers to run scenario texts on
// it and count the uploaded events. Test thread only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/files.h"
#include "testing/fakes/analytics_collector.h"
#include "testing/fakes/intranet_site.h"
#include "testing/fakes/json.h"
#include "testing/fakes/push_service.h"
#include "testing/fakes/tls_authority.h"
#include "testing/harness/appsim_process.h"
#include "tests/analytics/upload/batch_support.h"

namespace testing::e2e {

class AnalyticsDeviceE2E : public ::testing::Test {
 protected:
  using Result = AppSimProcess::Result;

  void SetUp() override {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "analytics-e2e-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place inside the string's buffer, so the pattern then holds
    // the unique folder name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    device_ = root_ / "device";
    std::ifstream in(AppSimProcess::built_executable().parent_path() / "devices" / "default.json");
    // Parsing without exceptions yields a discarded value on a missing or malformed file, which
    // the is_object check below rejects.
    nlohmann::json profile = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(profile.is_object());
    nlohmann::json hosts = nlohmann::json::object();
    // If two fakes map the same host, the later one in this list wins.
    for (const fakes::FakeService* service : std::vector<const fakes::FakeService*>{&intranet_, &push_, &collector_})
      for (const auto& [from, to] : service->host_map()) hosts[from] = to;
    profile["hosts"] = hosts;
    // Points at the file written below, once the device folder exists.
    profile["trust_anchors"] = {(device_ / "ca.pem").string()};
    fs::create_directories(device_);
    ASSERT_TRUE(authority_.write_root_pem(device_ / "ca.pem"));
    std::ofstream(device_ / "device.json") << profile.dump(2);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A scenario file holding `text`, in the test's folder.
  std::filesystem::path script(const std::string& text) {
    // The pre-increment numbers scripts from 1 (script-1.txt, script-2.txt, …), so earlier scripts
    // stay on disk.
    const std::filesystem::path path = root_ / ("script-" + std::to_string(++scripts_) + ".txt");
    EXPECT_TRUE(platform::testing::write_file(path, text)) << path;
    return path;
  }
  // appsim's arguments to run `script` on the test's device (kept across runs).
  std::vector<std::string> arguments(const std::filesystem::path& scriptPath) const {
    return {"run", "--device", device_.string(), "--bundle", AppSimProcess::built_bundle().string(),
            scriptPath.string()};
  }
  Result run(const std::filesystem::path& scriptPath) { return AppSimProcess::run(arguments(scriptPath)); }
  Result runText(const std::string& text) { return run(script(text)); }

  std::size_t uploadedCount(const std::string& eventName) const {
    std::size_t n = 0;
    // The bool comparison adds 1 for each matching event and 0 otherwise.
    for (const auto& event : analytics_test::uploaded_events(collector_.uploads())) n += event.name == eventName;
    return n;
  }

  std::filesystem::path root_, device_;
  int scripts_ = 0;
  fakes::TlsAuthority authority_;
  // Declared after authority_, so the authority is constructed before the fakes that point at it.
  fakes::IntranetSite intranet_{{.authority = &authority_}};
  fakes::PushService push_{{.authority = &authority_}};
  fakes::AnalyticsCollector collector_{{.authority = &authority_}};
};

}  // namespace testing::e2e
