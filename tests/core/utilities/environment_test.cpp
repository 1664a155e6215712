// Environment facts over booted device profiles, and the Mach-O walk behind
// the encryption fact.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/utilities/environment_util.h"
#include "platform/kernel/macho.h"
#include "platform/testing/reset.h"
#include "tests/core/fixture.h"

namespace {

using core::GULAppEnvironmentUtil;
namespace fs = std::filesystem;
namespace macho = platform::kernel::macho;

// One device profile with its bundle contents, plus the facts it must yield. The defaults describe
// a development device that is not from the store, has a sandbox receipt and is not a simulator.
struct EnvironmentCase {
  const char* name;
  std::string distribution = "development";
  std::string machine = "iPhone12,1";
  std::string system_version = "13.5";
  platform::foundation::Dict info{};
  std::vector<std::string> bundle_files{};  // created in the app bundle
  bool from_app_store = false;
  bool receipt_sandbox = true;
  bool simulator = false;
  // Lets gtest print a case by its name.
  friend void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }
};

class CoreEnvironmentTest : public core_test::CoreDeviceTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(CoreEnvironmentTest, FactsFollowTheProfileAndBundle) {
  const EnvironmentCase& c = GetParam();
  // Creates the device with this case's info entries before booting it.
  device_.emplace("core-env", c.info);
  // Writes each file into the bundle before boot, so the boot sees it. Each file holds one byte.
  for (const std::string& file : c.bundle_files) std::ofstream(device_->bundle() / file) << "x";
  platform::os::DeviceProfile profile;
  profile.distribution = c.distribution;
  profile.machine = c.machine;
  profile.system_version = c.system_version;
  ASSERT_TRUE(device_->boot({.profile = profile}));

  EXPECT_EQ(GULAppEnvironmentUtil::isFromAppStore(), c.from_app_store);
  EXPECT_EQ(GULAppEnvironmentUtil::isAppStoreReceiptSandbox(), c.receipt_sandbox);
  EXPECT_EQ(GULAppEnvironmentUtil::isSimulator(), c.simulator);
  EXPECT_EQ(GULAppEnvironmentUtil::deviceModel(), c.machine);
  EXPECT_EQ(GULAppEnvironmentUtil::systemVersion(), c.system_version);
  // Booted from the app bundle itself, so no case here counts as an extension.
  EXPECT_FALSE(GULAppEnvironmentUtil::isAppExtension());
}

using Info = platform::foundation::Dict;
// With SC_Info present, setting this key to the number 0 or to false makes the app read as from
// the store with no sandbox receipt. The string "NO" changes nothing. Without SC_Info, the same
// switch only clears the sandbox receipt.
constexpr const char* kCheck = "DavidizeAppStoreReceiptURLCheckEnabled";

// Test names come from each case's name, so names must stay unique and use only letters, digits
// and underscores. Further expectations: an embedded.mobileprovision file makes an app_store
// profile read as not from the store. The machines x86_64 and i386 count as simulators, and x86_64
// under app_store still reads as not from the store.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreEnvironmentTest,
    ::testing::Values(
        EnvironmentCase{.name = "Development"},
        EnvironmentCase{.name = "DevelopmentWithScInfo", .bundle_files = {"SC_Info"}},
        EnvironmentCase{.name = "CheckOffByNumberWithScInfo",
                        .info = Info{{kCheck, 0}},
                        .bundle_files = {"SC_Info"},
                        .from_app_store = true,
                        .receipt_sandbox = false},
        EnvironmentCase{.name = "CheckOffByBoolWithScInfo",
                        .info = Info{{kCheck, false}},
                        .bundle_files = {"SC_Info"},
                        .from_app_store = true,
                        .receipt_sandbox = false},
        EnvironmentCase{.name = "CheckOffByNumberUnencrypted", .info = Info{{kCheck, 0}}, .receipt_sandbox = false},
        EnvironmentCase{.name = "StringSwitchesNothingOff", .info = Info{{kCheck, "NO"}}, .bundle_files = {"SC_Info"}},
        EnvironmentCase{.name = "OldSystemSkipsReceipt",
                        .system_version = "6.1",
                        .bundle_files = {"SC_Info"},
                        .from_app_store = true,
                        .receipt_sandbox = false},
        EnvironmentCase{.name = "AppStore", .distribution = "app_store", .from_app_store = true, .receipt_sandbox = false},
        EnvironmentCase{.name = "AppStoreWithProvisioning",
                        .distribution = "app_store",
                        .bundle_files = {"embedded.mobileprovision"},
                        .receipt_sandbox = false},
        EnvironmentCase{.name = "Enterprise", .distribution = "enterprise"},
        EnvironmentCase{.name = "Simulator",
                        .distribution = "app_store",
                        .machine = "x86_64",
                        .receipt_sandbox = false,
                        .simulator = true},
        EnvironmentCase{.name = "OldSimulator", .machine = "i386", .simulator = true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Copies the app bundle into a folder ending in .appex and boots from it, which must count as an
// app extension.
TEST_F(CoreEnvironmentTest, ExtensionBundleIsAnExtension) {
  device_.emplace("core-env");
  const fs::path appex = device_->root() / "Share.appex";
  fs::copy(device_->bundle(), appex);
  ASSERT_TRUE(platform::os::boot(device_->device(), appex));
  EXPECT_TRUE(GULAppEnvironmentUtil::isAppExtension());
}

TEST_F(CoreEnvironmentTest, OnceOnlyFactsStayUntilReset) {
  // Boots with machine iPhone9,1; the facts read next are kept by the utility.
  boot([](platform::os::DeviceProfile& p) { p.machine = "iPhone9,1"; });
  EXPECT_EQ(GULAppEnvironmentUtil::deviceModel(), "iPhone9,1");
  EXPECT_FALSE(GULAppEnvironmentUtil::isFromAppStore());

  // A second device booted over the first, without a test reset between.
  platform::testing::TempDevice second("core-env-second");
  platform::os::DeviceProfile profile;
  profile.machine = "x86_64";
  profile.distribution = "app_store";
  ASSERT_TRUE(second.boot({.profile = profile}));
  // Still the first device's model: the value was computed once and kept across the second boot.
  EXPECT_EQ(GULAppEnvironmentUtil::deviceModel(), "iPhone9,1");
  // Clears the kept facts, so the next reads reflect the second profile.
  GULAppEnvironmentUtil::resetForTesting();
  EXPECT_EQ(GULAppEnvironmentUtil::deviceModel(), "x86_64");
  EXPECT_TRUE(GULAppEnvironmentUtil::isSimulator());
}

// ---- the Mach-O walk ------------------------------------------------------------

class HeaderBytes {
 public:
  // Writes a Mach-O header word by word in host byte order. The header is seven words for 32-bit
  // and eight for 64-bit, so 28 or 32 bytes. ncmds at offset 16 and sizeofcmds at offset 20 start
  // at 0 and are maintained by command().
  explicit HeaderBytes(bool is64) : is64_(is64) {
    put(is64 ? macho::kMagic64 : macho::kMagic32);
    put(macho::kCpuTypeX86_64);
    put(3);
    put(macho::kFileTypeExecute);
    put(0);  // ncmds, counted by command()
    put(0);  // sizeofcmds
    put(0);
    // Only the 64-bit header carries this extra reserved word.
    if (is64) put(0);
  }
  // A command of `size` bytes (at least 8 written), extra words after cmd/cmdsize.
  HeaderBytes& command(std::uint32_t cmd, std::uint32_t size, std::vector<std::uint32_t> words = {}) {
    // After writing, command() adds one to ncmds at offset 16 and sets sizeofcmds to the count of
    // all bytes after the header. Those are the bytes actually written, not the declared sizes.
    const std::size_t start = bytes_.size();
    put(cmd);
    put(size);
    // Words follow cmd and cmdsize, and zeros pad up to size. For example, (kLcEncryptionInfo64,
    // 24, {0, 0, 1}) writes 20 bytes plus 4 of padding, with cryptid at offset 16 of the command.
    // With a size of 0 or 4, nothing is padded, and the declared size is below the 8 bytes
    // written.
    for (std::uint32_t w : words) put(w);
    while (bytes_.size() - start < size) bytes_.push_back(0);
    set(16, get(16) + 1);
    set(20, static_cast<std::uint32_t>(bytes_.size() - (is64_ ? 32 : 28)));
    return *this;
  }
  // Overwrites the command count, so a case can claim more commands than it holds.
  HeaderBytes& ncmds(std::uint32_t n) {
    set(16, n);
    return *this;
  }
  // Cuts the bytes without touching ncmds or sizeofcmds, so the header still describes what was
  // cut away.
  HeaderBytes& truncate(std::size_t n) {
    bytes_.resize(n);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void put(std::uint32_t v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  std::uint32_t get(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, bytes_.data() + at, 4);
    return v;
  }
  // Overwrites four bytes at an offset that must already lie inside bytes_.
  void set(std::size_t at, std::uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }

  bool is64_;
  std::vector<std::uint8_t> bytes_;
};

TEST(CoreMachOWalkTest, EncryptionCommandDecides) {
  constexpr std::uint32_t kSegment64 = 0x19, kUuid = 0x1B;
  struct Case {
    const char* name;
    HeaderBytes header;
    bool encrypted;
  };
  // Worked sizes: in "command past the end", 32 + 24 + 24 = 80 bytes are cut to 76. The last
  // command's declared 24 bytes overrun by 4 even though its cryptid at bytes 72 to 75 survives,
  // and the walk must still answer false. A size of 0 or 4 is smaller than cmd and cmdsize, and
  // the walk must answer false before reaching the encrypted command. A 16-byte encryption command
  // has no room for a cryptid at offset 16. Cuts to 20 or 30 bytes leave less than the 32-byte
  // header.
  const Case cases[] = {
      {"64-bit cryptid 1", HeaderBytes(true).command(macho::kLcEncryptionInfo64, 24, {0, 0, 1}), true},
      {"64-bit cryptid 0", HeaderBytes(true).command(macho::kLcEncryptionInfo64, 24, {0, 0, 0}), false},
      {"32-bit cryptid 1", HeaderBytes(false).command(macho::kLcEncryptionInfo, 20, {0, 0, 1}), true},
      {"32-bit cryptid 0", HeaderBytes(false).command(macho::kLcEncryptionInfo, 20, {0, 0, 0}), false},
      {"after other commands",
       HeaderBytes(true).command(kSegment64, 72).command(kUuid, 24).command(macho::kLcEncryptionInfo64, 24, {0, 0, 1}),
       true},
      {"first encryption command wins",
       HeaderBytes(true).command(macho::kLcEncryptionInfo64, 24, {0, 0, 0}).command(macho::kLcEncryptionInfo64, 24, {0, 0, 1}),
       false},
      {"no load commands", HeaderBytes(true), false},
      {"no encryption command", HeaderBytes(true).command(kUuid, 24), false},
      {"command size 0", HeaderBytes(true).command(kUuid, 0).command(macho::kLcEncryptionInfo64, 24, {0, 0, 1}), false},
      {"command size 4", HeaderBytes(true).command(kUuid, 4).command(macho::kLcEncryptionInfo64, 24, {0, 0, 1}), false},
      {"command past the end", HeaderBytes(true).command(kUuid, 24).command(macho::kLcEncryptionInfo64, 24, {0, 0, 1}).truncate(32 + 24 + 20), false},
      {"encryption command too short for cryptid", HeaderBytes(true).command(macho::kLcEncryptionInfo64, 16, {0, 0}), false},
      {"more commands counted than present", HeaderBytes(true).command(kUuid, 24).ncmds(1000), false},
      {"header cut short", HeaderBytes(true).truncate(20), false},
      {"64-bit header without room for commands", HeaderBytes(true).ncmds(1).truncate(30), false},
      {"empty", HeaderBytes(true).truncate(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::GULIsMachOHeaderEncrypted(c.header.bytes()), c.encrypted);
  }
  // A byte-swapped magic is no header this walker reads.
  std::vector<std::uint8_t> swapped = HeaderBytes(true).command(macho::kLcEncryptionInfo64, 24, {0, 0, 1}).bytes();
  // Reversing the first four bytes flips the magic's byte order while the rest stays as written,
  // and the walk must answer false.
  std::reverse(swapped.begin(), swapped.begin() + 4);
  EXPECT_FALSE(core::GULIsMachOHeaderEncrypted(swapped));
}

}  // namespace
