// sim::boot writes the main image's synthetic header to the bundle's
// executable: atomically, and only when the bytes there differ.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/kernel/loader.h"
#include "fixture.h"
#include "platform/testing/files.h"

namespace platform::sim::test {
namespace {

std::vector<std::uint8_t> sim_read_file(const std::filesystem::path& path) {
  const std::string bytes = platform::testing::read_file(path);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

ino_t sim_inode(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(SimTest, BootWritesTheMainHeaderToTheBundleExecutableOnlyWhenItDiffers) {
  const std::filesystem::path exe = temp_->bundle() / "App";
  ASSERT_TRUE(platform::testing::write_file(exe, "stale bytes of an older build"));
  os::DeviceProfile profile;
  profile.system_version = "12.4.1";
  start(profile);
  EXPECT_EQ(std::filesystem::path(kernel::image_at(0)->path), exe);
  const std::span<const std::uint8_t> header = kernel::image_header_bytes(0);
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(sim_read_file(exe), std::vector<std::uint8_t>(header.begin(), header.end()));
  const ino_t written = sim_inode(exe);
  stop();

  // The same header again: the file is left as it is (no new inode from a rename).
  start(profile);
  EXPECT_EQ(sim_inode(exe), written);
  stop();

  // Another system version changes the version command: the file follows.
  profile.system_version = "13.5";
  start(profile);
  const std::span<const std::uint8_t> changed = kernel::image_header_bytes(0);
  EXPECT_EQ(sim_read_file(exe), std::vector<std::uint8_t>(changed.begin(), changed.end()));
  std::size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(temp_->bundle())) {
    leftovers += entry.path().filename().string().find(".tmp-") != std::string::npos;
  }
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace platform::sim::test
