// The crash reporter's utilities: extension facts, hex, safe reads, string
// copies, file removal, activities and delayed operations.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/context.h"
#include "crash/capture/setup.h"
#include "crash/capture/utilities.h"
#include "platform/dispatch/operation.h"
#include "platform/dispatch/sync.h"
#include "platform/os/process_info.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"

namespace {

namespace fs = std::filesystem;

class UtilitiesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }
};

TEST_F(UtilitiesTest, ExtensionFacts) {
  struct Case {
    const char* name;
    platform::foundation::Dict info;
    std::optional<std::string> identifier;
    const char* logged;
  };
  const Case cases[] = {
      {"application", {}, std::nullopt, nullptr},
      {"extension", {{"NSExtension", platform::foundation::Dict{{"NSExtensionPointIdentifier", "com.widget"}}}},
       "com.widget", nullptr},
      {"NSExtension as text", {{"NSExtension", "text"}}, std::nullopt,
       "] Error: NSExtension Info.plist entry is mal-formed\n"},
      {"identifier as number", {{"NSExtension", platform::foundation::Dict{{"NSExtensionPointIdentifier", 3}}}},
       std::nullopt, "] Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n"},
  };
  for (const Case& c : cases) {
    platform::testing::TempDevice device("crash-utilities", c.info);
    ASSERT_TRUE(device.boot());
    const fs::path reports = device.root() / "report";
    fs::create_directories(reports);
    crash::CLSContextInitConfig config;
    const std::string root = reports.string();
    config.rootPath = root.c_str();
    ASSERT_TRUE(crash::CLSContextInitialize(&config));
    EXPECT_EQ(crash::CLSApplicationExtensionPointIdentifier(), c.identifier) << c.name;
    EXPECT_EQ(crash::CLSApplicationIsExtension(), c.identifier.has_value()) << c.name;
    if (c.identifier) {
      EXPECT_EQ(crash::CLSApplicationSharedInstance(), nullptr) << c.name;
    }
    crash::CLSContextResetForTesting();
    const std::string log = platform::testing::read_file(reports / "sdk.log");
    if (c.logged) {
      EXPECT_THAT(log, ::testing::HasSubstr(c.logged)) << c.name;
    } else {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("mal-formed"))) << c.name;
    }
    platform::testing::reset();
  }
}

TEST_F(UtilitiesTest, Hex) {
  char two[2] = {};
  crash::CLSSafeHexFromByte(0xA5, two);
  EXPECT_EQ(std::string(two, 2), "a5");
  crash::CLSSafeHexFromByte(0x01, nullptr);
  const std::uint8_t bytes[] = {0x00, 0xff, 0x10};
  char out[7];
  std::memset(out, 'x', sizeof out);
  crash::CLSSafeHexFromBytes(bytes, 3, out);
  EXPECT_STREQ(out, "00ff10");
  std::memset(out, 'x', sizeof out);
  crash::CLSSafeHexFromBytes(nullptr, 3, out);
  EXPECT_EQ(std::string(out, 7), std::string(7, '\0'));
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 255}, {' ', 255}};
  for (auto [c, v] : digits) EXPECT_EQ(crash::CLSHexCharToValue(c), v) << c;
}

TEST_F(UtilitiesTest, SafeReadsAndStringChecks) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* mem = static_cast<char*>(::mmap(nullptr, static_cast<std::size_t>(page) * 2, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(::mprotect(mem + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  std::strcpy(mem, "hello");
  char out[8] = {};
  EXPECT_TRUE(crash::CLSReadMemory(mem, out, 6));
  EXPECT_STREQ(out, "hello");
  EXPECT_FALSE(crash::CLSReadMemory(nullptr, out, 1));
  EXPECT_FALSE(crash::CLSReadMemory(reinterpret_cast<void*>(std::uintptr_t{4095}), out, 1));
  EXPECT_FALSE(crash::CLSReadMemory(mem + page, out, 1));

  const char* found = nullptr;
  EXPECT_TRUE(crash::CLSReadString(mem, &found, 100));
  EXPECT_EQ(found, mem);
  EXPECT_FALSE(crash::CLSReadString(mem, nullptr, 100));
  EXPECT_FALSE(crash::CLSReadString(reinterpret_cast<void*>(std::uintptr_t{100}), &found, 100));
  // A text running into the protected page without a zero fails; a limit stops first.
  std::memset(mem, 'a', static_cast<std::size_t>(page));
  found = nullptr;
  EXPECT_FALSE(crash::CLSReadString(mem + page - 4, &found, 100));
  EXPECT_TRUE(crash::CLSReadString(mem + page - 4, &found, 4));
  ::munmap(mem, static_cast<std::size_t>(page) * 2);
}

TEST_F(UtilitiesTest, DuplicateStringUsesTheCrashTimeAllocator) {
  EXPECT_EQ(crash::CLSDuplicateString(nullptr), nullptr);
  crash::CLSAllocator* allocator = crash::CLSAllocatorCreateWithPageSize(0, 4096, 4096);
  ASSERT_NE(allocator, nullptr);
  crash::_clsContext.allocator = allocator;
  const char* copy = crash::CLSDuplicateString("path/to/file");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "path/to/file");
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(copy), allocator->readOnly.start);
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(copy), allocator->readOnly.start + allocator->readOnly.size);
  crash::_clsContext.allocator = nullptr;
  ::munmap(allocator->mapping, crash::CLSAllocatorComputeLayout(0, 4096, 4096).totalSize);
}

TEST_F(UtilitiesTest, ImageAndSymbolNamesForAnAddress) {
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  void* getpid_in_libc = ::dlsym(libc, "getpid");
  ::dlclose(libc);
  ASSERT_NE(getpid_in_libc, nullptr);
  std::string file, symbol;
  crash::CLSDladdr(reinterpret_cast<std::uintptr_t>(getpid_in_libc), [&](const char* f, const char* s) {
    file = f;
    symbol = s;
  });
  EXPECT_THAT(file, ::testing::HasSubstr("libc.so"));
  EXPECT_THAT(symbol, ::testing::EndsWith("getpid"));  // glibc names its alias "__getpid"
  crash::CLSDladdr(16, [&](const char* f, const char* s) {
    file = f;
    symbol = s;
  });
  EXPECT_EQ(file, "unknown");
  EXPECT_EQ(symbol, "unknown");
}

TEST_F(UtilitiesTest, FileRemoval) {
  platform::testing::TempDevice device("crash-remove");
  const fs::path file = device.root() / "file";
  { std::ofstream(file) << "x"; }
  EXPECT_TRUE(crash::CLSFileRemove(file.c_str()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(crash::CLSFileRemove(file.c_str()));  // missing counts as removed
  const fs::path folder = device.root() / "folder";
  fs::create_directories(folder);
  EXPECT_FALSE(crash::CLSFileRemove(folder.c_str()));  // unlink of a folder fails
  EXPECT_FALSE(crash::CLSFileRemove(nullptr));
}

TEST_F(UtilitiesTest, ActivitiesAndDelayedOperations) {
  auto clock = platform::testing::ManualClock::install();
  platform::testing::TempDevice device("crash-activity");
  ASSERT_TRUE(device.boot());
  std::vector<std::string> during;
  crash::CLSApplicationActivity(1, "recording", [&](crash::CLSActivityToken token) {
    EXPECT_NE(token, 0u);
    during = platform::os::ProcessInfo::shared().active_activities();
  });
  EXPECT_THAT(during, ::testing::Contains("recording"));
  EXPECT_THAT(platform::os::ProcessInfo::shared().active_activities(), ::testing::Not(::testing::Contains("recording")));
  crash::CLSApplicationEndActivity(0);

  auto queue = std::make_shared<platform::dispatch::OperationQueue>("crash-test");
  queue->set_max_concurrent(1);
  std::atomic<int> count{0};
  crash::CLSAddOperationAfter(queue, [&] { count.fetch_add(1); }, 2.0);
  clock->advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(count.load(), 0);
  clock->advance(std::chrono::milliseconds(200));
  queue->wait_until_all_finished();  // advance already waited for the pool; this only guards the read
  EXPECT_EQ(count.load(), 1);
}

class UtilitiesTestExtensionContext : public crash::CLSExtensionContext {
 public:
  void openURL(const platform::foundation::Url& url, std::function<void(bool)> completion) override {
    opened = url.absolute_string();
    completion(true);
  }
  std::string opened;
};

TEST_F(UtilitiesTest, OpenURLGoesThroughTheExtensionContextWhenGiven) {
  UtilitiesTestExtensionContext context;
  auto url = platform::foundation::Url::parse("https://example.com/x");
  ASSERT_TRUE(url);
  bool answer = false;
  crash::CLSApplicationOpenURL(&context, *url, [&](bool ok) { answer = ok; });
  EXPECT_TRUE(answer);
  EXPECT_EQ(context.opened, "https://example.com/x");
  // Without an application there is nothing to open with.
  answer = true;
  crash::CLSApplicationOpenURL(nullptr, *url, [&](bool ok) { answer = ok; });
  EXPECT_FALSE(answer);
}

}  // namespace
