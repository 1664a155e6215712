// The tests' whole-file read: a file's bytes as they are, and an empty string
// for a file that cannot be read, whether the open or a later read fails.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/files.h"

namespace {

namespace fs = std::filesystem;

// A new empty file of this test's own in the temporary folder.
fs::path new_file() {
  std::string pattern = (fs::temp_directory_path() / "read-file-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return fd >= 0 ? fs::path(pattern) : fs::path();
}

TEST(ReadFileTest, ReadsTheBytesAsTheyAre) {
  const fs::path file = new_file();
  ASSERT_FALSE(file.empty());
  const std::string bytes("a\0b\r\n\xff", 6);
  EXPECT_TRUE(platform::testing::write_file(file, bytes));
  EXPECT_EQ(platform::testing::read_file(file), bytes);
  fs::remove(file);
}

TEST(ReadFileTest, AFileThatCannotBeReadReadsAsEmpty) {
  const fs::path gone = new_file();
  ASSERT_FALSE(gone.empty());
  fs::remove(gone);
  struct Case {
    const char* what;
    fs::path path;
  };
  const std::vector<Case> cases = {
      {"missing", gone},
      // Open, then the first read fails, as the /proc entry of a process
      // that ended after the open does.
      {"a folder", fs::temp_directory_path()},
      {"a /proc entry whose read fails", "/proc/self/mem"},
  };
  for (const Case& c : cases) {
    std::string read = "unset";
    EXPECT_NO_THROW(read = platform::testing::read_file(c.path)) << c.what;
    EXPECT_EQ(read, "") << c.what;
  }
}

}  // namespace
