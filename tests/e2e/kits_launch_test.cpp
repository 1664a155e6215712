// The kit host in appsim as a child process: the app's launch downloads the
// kit settings from the kit service and saves them; the install identifier
// lands in the file-backed defaults store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace testing::e2e
