// The kit host in appsim as a child process: the app's launch downloads the
// kit settings from the kit service and saves them; the install identifier
// lands in the file-backed defaults store. An answers package cut short by
// the end of its process is never sent, and its events go once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/files.h"
#include "testing/fakes/kit_services.h"
#include "testing/fakes/tls_authority.h"
#include "testing/harness/appsim_process.h"

namespace testing::e2e {
namespace {

namespace fs = std::filesystem;

TEST(KitsLaunchE2E, TheKitsScenarioDownloadsAndSavesTheSettings) {
  std::string pattern = (fs::temp_directory_path() / "kits-launch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const auto r = AppSimProcess::run({"run", "--fakes", "--device", (root / "device").string(), "--bundle",
                                     AppSimProcess::built_bundle().string(), KITS_SCENARIO});
  EXPECT_EQ(r.exit_code, 0) << r.transcript();
  EXPECT_NE(r.transcript().find("de.rarodu.ziz.ura.data/org.example.intranet/settings.json"), std::string::npos)
      << r.transcript();
  EXPECT_NE(r.transcript().find("com.divavozovid/CLSUserDefaults.plist"), std::string::npos) << r.transcript();
  EXPECT_NE(r.transcript().find("[Divivi] Settings are available for consumption"), std::string::npos);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Run 2 of the device ends while it packages a large .gz an earlier run
// left: its file size limit (2 MiB) ends it by SIGXFSZ once the package body
// reaches that size, a point fixed by the sizes alone. It leaves the body cut
// short under its hidden name; beside it the test puts the same cut body
// under a package's name, as a build that wrote packages in place left it.
// Run 3 sends the .gz's events once, whole, and never a cut body.
TEST(KitsLaunchE2E, AnAnswersPackageCutShortIsNeverSentAndItsEventsGoOnce) {
  std::string pattern = (fs::temp_directory_path() / "kits-answers-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path device = root / "device";
  fs::create_directories(device);
  fakes::TlsAuthority authority;
  fakes::KitServices kits{{.authority = &authority}};
  {
    std::ifstream in(AppSimProcess::built_executable().parent_path() / "devices" / "default.json");
    nlohmann::json profile = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(profile.is_object());
    nlohmann::json hosts = nlohmann::json::object();
    for (const auto& [from, to] : kits.host_map()) hosts[from] = to;
    profile["hosts"] = hosts;
    profile["trust_anchors"] = {(device / "ca.pem").string()};
    ASSERT_TRUE(authority.write_root_pem(device / "ca.pem"));
    std::ofstream(device / "device.json") << profile.dump(2);
  }
  int runs = 0;
  auto run = [&](std::size_t sizeLimit) {
    const fs::path file = root / ("run" + std::to_string(++runs) + ".txt");
    std::ofstream(file) << "launch\nwait idle 60s\n";
    AppSimOptions options;
    options.deadline = std::chrono::seconds(180);
    std::vector<std::string> arguments{"run", "--device", device.string(), "--bundle",
                                       AppSimProcess::built_bundle().string(), file.string()};
    if (sizeLimit) {
      options.executable = "/usr/bin/prlimit";
      arguments.insert(arguments.begin(),
                       {"--fsize=" + std::to_string(sizeLimit), AppSimProcess::built_executable().string()});
    }
    return AppSimProcess::run(arguments, options);
  };
  const fs::path events = device / "Containers" / "Data" / "org.example.intranet" / "Library" / "Caches" /
                          "com.divavozovid.data" / "org.example.intranet" / "analytics" / "v2" / "events";
  auto entries = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(events)) out.push_back(entry.path());
    return out;
  };

  const auto first = run(0);
  ASSERT_EQ(first.exit_code, 0) << first.transcript();
  ASSERT_TRUE(fs::is_directory(events)) << first.transcript();
  std::string big(6u << 20, '\0');
  std::mt19937_64 random(11);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(big.data() + i, &word, 8);
  }
  std::ofstream(events / "0BIG0000-0000-4000-8000-000000000000.gz", std::ios::binary) << big;

  const auto second = run(2u << 20);
  ASSERT_EQ(second.exit_code, -SIGXFSZ) << second.transcript();
  fs::path hidden;
  for (const auto& entry : entries()) {
    if (entry.filename().string().starts_with(".") && entry.extension() == ".multipartmime") hidden = entry;
  }
  ASSERT_FALSE(hidden.empty());
  const std::string cut = platform::testing::read_file(hidden);
  const std::string boundary = hidden.stem().string().substr(1);
  EXPECT_EQ(cut.size(), 2u << 20);
  EXPECT_EQ(cut.find("--" + boundary + "--"), std::string::npos);
  std::ofstream(events / (boundary + ".multipartmime"), std::ios::binary) << cut;
  kits.clear_requests();
  const std::size_t before = kits.event_parts().size();

  const auto third = run(0);
  ASSERT_EQ(third.exit_code, 0) << third.transcript();
  EXPECT_TRUE(kits.refused_events().empty()) << third.transcript();
  const auto parts = kits.event_parts();
  int bigUploads = 0;
  for (std::size_t i = before; i < parts.size(); ++i) {
    for (const auto& part : parts[i]) {
      if (part.filename != "0BIG0000-0000-4000-8000-000000000000.gz") continue;
      ++bigUploads;
      EXPECT_TRUE(part.content == big);
    }
  }
  EXPECT_EQ(bigUploads, 1) << third.transcript();
  for (const auto& entry : entries()) {
    EXPECT_FALSE(entry.filename().string().starts_with(".")) << entry;
    EXPECT_NE(entry.extension(), ".gz") << entry;
    EXPECT_NE(entry.extension(), ".multipartmime") << entry;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace testing::e2e
