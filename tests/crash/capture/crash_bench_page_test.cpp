// The crash benchmark's shared page and raw writer: a child's stamps reach
// the parent through the inherited memfd, and the raw road writes exactly
// the crash's bytes in the asked number of calls.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/files.h"
#include "platform/testing/temp_device.h"
#include "tests/crash/children/crash_bench_page.h"

namespace {

namespace fs = std::filesystem;

TEST(CrashBenchPageTest, AChildsStampsReachTheParent) {
  const int fd = crash_bench::create_page_fd();
  ASSERT_GE(fd, 0);
  crash_bench::Page* page = crash_bench::map_page(fd);
  ASSERT_NE(page, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh mapping of the inherited descriptor, as an exec'd child makes it.
    crash_bench::Page* own = crash_bench::map_page(fd);
    if (own == nullptr) _exit(3);
    crash_bench::stamp_fault(own, "/proc/self/stat");
    crash_bench::stamp_callback(own);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(page->faultNs.load(), 0u);
  EXPECT_LE(page->faultNs.load(), page->callbackNs.load());
  EXPECT_LE(page->writesAtFault.load(), page->writesAtCallback.load());
  munmap(page, crash_bench::kPageSize);
  close(fd);
}

TEST(CrashBenchPageTest, RawWritesCopyTheBytesInTheAskedCalls) {
  platform::testing::TempDevice device("crash-bench-page");
  const fs::path folder = device.root() / "raw";
  fs::create_directories(folder);
  const std::string record(1000, 'r');
  const std::string log = "WARN  [f:1] Signal: 11\n";
  struct Case {
    std::uint64_t calls;
  };
  for (const Case c : {Case{1}, Case{2}, Case{log.size() + 1}, Case{log.size() + 7}, Case{5000}}) {
    SCOPED_TRACE(c.calls);
    EXPECT_GT(crash_bench::raw_crash_writes(folder.string(), record, log, c.calls), 0u);
    EXPECT_EQ(platform::testing::read_file(folder / "signal.clsrecord"), record);
    EXPECT_EQ(platform::testing::read_file(folder / "sdk.log"), log);
  }
  // Calls are split evenly and never outnumber the bytes.
  const int fd = ::open((folder / "even").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(crash_bench::write_in_calls(fd, "abcdefghij", 3), 3u);
  EXPECT_EQ(crash_bench::write_in_calls(fd, "xyz", 10), 3u);
  EXPECT_EQ(crash_bench::write_in_calls(fd, "", 4), 1u);
  ::close(fd);
  EXPECT_EQ(platform::testing::read_file(folder / "even"), "abcdefghijxyz");
}

}  // namespace
