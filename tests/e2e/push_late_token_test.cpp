// The push token given while the first create is on the wire (the service
// answers it 503 and the push client sends it again 30 s later), played by
// appsim on a device that hands out no token by itself: the token reaches the
// push service in that run, with the player the create made.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/files.h"
#include "testing/harness/appsim_process.h"

namespace testing::e2e {
namespace {

namespace fs = std::filesystem;

TEST(PushLateTokenE2E, ATokenGivenWhileTheCreateIsDelayedReachesThePushService) {
  std::string pattern = (fs::temp_directory_path() / "push-late-token-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path device = root / "device";
  fs::create_directories(device);
  // The default profile, with no token from the device.
  std::string profile =
      platform::testing::read_file(AppSimProcess::built_executable().parent_path() / "devices" / "default.json");
  const std::string automatic = "\"device_token\": \"auto\"";
  const auto at = profile.find(automatic);
  ASSERT_NE(at, std::string::npos) << profile;
  profile.replace(at, automatic.size(), "\"device_token\": \"none\"");
  ASSERT_TRUE(platform::testing::write_file(device / "device.json", profile)) << device;

  const auto r = AppSimProcess::run({"run", "--fakes", "--device", device.string(), "--bundle",
                                     AppSimProcess::built_bundle().string(), PUSH_LATE_TOKEN_SCENARIO});
  EXPECT_EQ(r.exit_code, 0) << r.transcript();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace testing::e2e
