// The Mach-O readers: thin and fat files from disk, the loaded images, the
// record helpers, the object layer, and hostile bytes read only in bounds.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kits/host/macho_readers.h"
#include "tests/kits/host/macho_fixture.h"
#include "platform/foundation/plist.h"
#include "platform/kernel/loader.h"
#include "platform/security/digest.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"

namespace kits::test {
namespace {

namespace fs = std::filesystem;

// Counts the process's open descriptors through /proc/self/fd. The descriptor the iteration itself
// holds is counted every time, so only differences between calls mean anything.
std::size_t readers_open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The hex SHA-1 is made directly with the platform digest, so the expectations do not rest on the
// hash helpers under test.
std::string readers_sha1_hex(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : platform::security::sha1(platform::security::bytes_of(text))) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

class KitsMachOReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh directory; mkdtemp fills in the XXXXXX in place.
    char pattern[] = "/tmp/kits-macho-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Platform state is reset before the directory goes; the error_code form keeps a failed
    // removal from throwing.
    platform::testing::reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const MachOBytes& bytes) {
    // EXPECT is used rather than ASSERT because a gtest ASSERT cannot sit in a function that
    // returns a value; the path is returned either way.
    EXPECT_TRUE(platform::testing::write_file(dir_ / name, bytes)) << name;
    return dir_ / name;
  }
  fs::path dir_;
};

// Five commands in this order: UUID, version (minimum 12.4.1, SDK 13.5.0), libSystem, an unknown
// command 99 with an 8-byte body, and libobjc. Later tests count on this order and count.
const MachOBytes kReadersArm64 =
    macho_thin(0x0100000C, 0,
               {macho_uuid(0x00), macho_version_min(37, 0x000C0401, 0x000D0500),
                macho_dylib("/usr/lib/libSystem.B.dylib"), macho_command(99, {0, 0, 0, 0, 0, 0, 0, 0}),
                macho_dylib("/usr/lib/libobjc.A.dylib")});
// This slice is 32-bit, with its version command before the UUID, whose bytes start at 0x0F.
const MachOBytes kReadersArmv7 =
    macho_thin(12, 9, {macho_version_min(36, 0x000A0000, 0x000A0100), macho_uuid(0x0F)}, /*bits32=*/true);

TEST_F(KitsMachOReadersTest, ThinAndFatFilesGiveTheirSlicesInFileOrder) {
  struct Case {
    const char* name;
    MachOBytes bytes;
    std::vector<std::pair<std::int32_t, std::int32_t>> cpus;
    std::vector<std::string> names;
  };
  // Subtypes 11 and 2 name the slices armv7s and arm64e. Sixty-four bytes with no known magic
  // still form one slice, with cpu 0/0, named unknown.
  const std::vector<Case> cases = {
      {"thin arm64", kReadersArm64, {{0x0100000C, 0}}, {"arm64"}},
      {"fat armv7+arm64",
       macho_fat({{12, 9, kReadersArmv7}, {0x0100000C, 0, kReadersArm64}}),
       {{12, 9}, {0x0100000C, 0}},
       {"armv7", "arm64"}},
      // The entry's cpu fields win over the slice header's.
      {"fat entry fields", macho_fat({{12, 11, kReadersArmv7}, {0x0100000C, 2, kReadersArm64}}),
       {{12, 11}, {0x0100000C, 2}}, {"armv7s", "arm64e"}},
      {"unknown header", MachOBytes(64, 0xAB), {{0, 0}}, {"unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLSMachOFile file;
    // The same file name is rewritten for each case.
    ASSERT_TRUE(FABMachOFileOpen(&file, write("f", c.bytes).c_str()));
    // The whole file is mapped.
    EXPECT_EQ(file.mappedSize, c.bytes.size());
    std::vector<CLSMachOSlice> slices;
    FABMachOFileEnumerateSlices(&file, [&](CLSMachOSlice s) { slices.push_back(s); });
    ASSERT_EQ(slices.size(), c.cpus.size());
    for (std::size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i].cputype, c.cpus[i].first);
      EXPECT_EQ(slices[i].cpusubtype, c.cpus[i].second);
      EXPECT_STREQ(FABMachOSliceArchitectureName(&slices[i]), c.names[i].c_str());
    }
    FABMachOFileClose(&file);
    // Closing sets the descriptor back to -1.
    EXPECT_EQ(file.fd, -1);
  }
}

TEST_F(KitsMachOReadersTest, SliceObjectsReadUuidVersionsAndLibraries) {
  auto binary = CLSMachOBinary::MachOBinaryWithPath(
      write("fat", macho_fat({{12, 9, kReadersArmv7}, {0x0100000C, 0, kReadersArm64}})));
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->path(), dir_ / "fat");
  EXPECT_TRUE(binary->URL().is_file_url());
  ASSERT_EQ(binary->slices().size(), 2u);

  const auto arm64 = binary->sliceForArchitecture("arm64");
  ASSERT_NE(arm64, nullptr);
  EXPECT_EQ(arm64->uuid(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(arm64->minimumOSVersion(), (FABMachOVersion{12, 4, 1}));
  EXPECT_EQ(arm64->linkedSDKVersion(), (FABMachOVersion{13, 5, 0}));
  const FABMachOVersion minimum = arm64->minimumOSVersion();
  EXPECT_EQ(FABMachOVersionString(&minimum), "12.4.1");
  // A null version gives no string.
  EXPECT_EQ(FABMachOVersionString(nullptr), std::nullopt);
  // Only the two library commands give names, in file order; command 99 and the others are passed
  // over.
  EXPECT_EQ(arm64->linkedDylibs(), (std::vector<std::string>{"/usr/lib/libSystem.B.dylib", "/usr/lib/libobjc.A.dylib"}));
  EXPECT_TRUE(FABMachOSliceIs64Bit(&arm64->slice()));

  const auto armv7 = binary->sliceForArchitecture("armv7");
  ASSERT_NE(armv7, nullptr);
  EXPECT_EQ(armv7->uuid(), "0f2031425364758697a8b9cadbecfd0e");
  // Command 36 is also read as a minimum version: 0x000A0000 gives 10.0.0.
  EXPECT_EQ(armv7->minimumOSVersion(), (FABMachOVersion{10, 0, 0}));
  EXPECT_FALSE(FABMachOSliceIs64Bit(&armv7->slice()));
  // An architecture absent from the file gives null.
  EXPECT_EQ(binary->sliceForArchitecture("x86_64"), nullptr);

  std::vector<std::string> seen;
  // enumerateUUIDs goes in file order, armv7 first, while the identifier below sorts by name.
  binary->enumerateUUIDs([&](const std::string& uuid, const std::string& arch) { seen.push_back(arch + "=" + uuid); });
  EXPECT_EQ(seen, (std::vector<std::string>{"armv7=0f2031425364758697a8b9cadbecfd0e",
                                            "arm64=00112233445566778899aabbccddeeff"}));
  // Sorted by name: arm64 before armv7.
  EXPECT_EQ(binary->instanceIdentifier(),
            readers_sha1_hex("00112233445566778899aabbccddeeff0f2031425364758697a8b9cadbecfd0e"));
  // The hash stops at the embedded NUL, so "ab\0cd" hashes as "ab".
  EXPECT_EQ(CLSMachOBinary::hashNSString(std::string("ab\0cd", 5)), readers_sha1_hex("ab"));
}

TEST_F(KitsMachOReadersTest, FilesThatDoNotOpenLeaveNoDescriptor) {
  // The count is taken first, so the checks below compare against it.
  const std::size_t before = readers_open_descriptors();
  const fs::path short_file = write("short", MachOBytes(15, 0xCF));
  fs::create_directory(dir_ / "folder");
  for (const fs::path& p : {short_file, dir_ / "folder", dir_ / "missing"}) {
    SCOPED_TRACE(p);
    CLSMachOFile file;
    // A stale value shows that a failed open writes -1 itself.
    file.fd = 99;
    EXPECT_FALSE(FABMachOFileOpen(&file, p.c_str()));
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(CLSMachOBinary::MachOBinaryWithPath(p), nullptr);
  }
  // A null file or a null path fails, and closing null returns quietly.
  EXPECT_FALSE(FABMachOFileOpen(nullptr, short_file.c_str()));
  CLSMachOFile file;
  EXPECT_FALSE(FABMachOFileOpen(&file, nullptr));
  FABMachOFileClose(nullptr);
  {
    auto binary = CLSMachOBinary::MachOBinaryWithPath(write("ok", kReadersArm64));
    ASSERT_NE(binary, nullptr);
    // A live binary holds exactly one descriptor and gives it back when it goes out of scope.
    EXPECT_EQ(readers_open_descriptors(), before + 1);
  }
  EXPECT_EQ(readers_open_descriptors(), before);
  // A URL that is not a file URL gives no binary.
  EXPECT_EQ(CLSMachOBinary::initWithURL(*platform::foundation::Url::parse("https://example.net/a")), nullptr);
}

TEST_F(KitsMachOReadersTest, RecordHelpers) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  // Sixteen bytes give 32 lower-case hex digits with no dashes.
  EXPECT_EQ(FABMachOUUIDString(bytes), "00112233445566778899aabbccddeeff");
  // The packed form is 16 bits of major, then 8 of minor and 8 of patch, so 0x000C0401 is 12.4.1.
  EXPECT_EQ(FABMachOVersionFromPacked(0x000C0401), (FABMachOVersion{12, 4, 1}));

  struct Case {
    std::int32_t type, subtype;
    const char* name;
  };
  // Both cputype and subtype pick the name: type 12 with subtype 9, 11 or 12 gives armv7, armv7s
  // or armv7k, and anything unlisted is unknown.
  for (const Case& c : {Case{12, 11, "armv7s"}, Case{12, 12, "armv7k"}, Case{0x0100000C, 2, "arm64e"},
                        Case{0x0100000C, 0, "arm64"}, Case{12, 9, "armv7"}, Case{0x01000007, 3, "x86_64"},
                        Case{7, 3, "i386"}, Case{0x77, 0, "unknown"}}) {
    CLSMachOSlice slice;
    slice.cputype = c.type;
    slice.cpusubtype = c.subtype;
    EXPECT_STREQ(FABMachOSliceArchitectureName(&slice), c.name) << c.type << "/" << c.subtype;
  }

  // An unknown magic leaves the record and gives nothing.
  const MachOBytes junk(40, 0x11);
  CLSMachOSlice slice = FABMachOSliceFromHeader(junk.data());
  // A marker value that shows HeaderInfo leaves the record's fields alone.
  slice.cputype = 5;
  // A non-null start and a count of 7 show that both outputs get cleared.
  const void* first = &junk;
  std::uint32_t count = 7;
  FABMachOSliceHeaderInfo(&slice, &first, &count);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(slice.cputype, 5);
  int calls = 0;
  FABMachOSliceEnumerateLoadCommands(&slice, [&](std::uint32_t, std::uint32_t, const void*, std::uint32_t) { ++calls; });
  EXPECT_EQ(calls, 0);

  // Commands come in order with indexes from 1; unknown numbers pass through.
  const MachOBytes thin = kReadersArm64;
  CLSMachOSlice loaded = FABMachOSliceFromHeader(thin.data());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  FABMachOSliceEnumerateLoadCommands(&loaded, [&](std::uint32_t cmd, std::uint32_t, const void*, std::uint32_t index) {
    seen.emplace_back(cmd, index);
  });
  // Indexes start at 1 and follow file order, and 99 is passed on even though it is unknown.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{27, 1}, {37, 2}, {12, 3}, {99, 4}, {12, 5}}));
}

TEST_F(KitsMachOReadersTest, LoadedImagesParseAndNameTheirFiles) {
  // Every loaded image is read from its in-memory header.
  for (std::size_t i = 0; i < platform::kernel::image_count(); ++i) {
    const platform::kernel::Image* image = platform::kernel::image_at(i);
    SCOPED_TRACE(image->path);
    CLSMachOSlice slice = FABMachOSliceFromHeader(image->macho_header);
    const void* first = nullptr;
    std::uint32_t count = 0;
    FABMachOSliceHeaderInfo(&slice, &first, &count);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(FABMachOSliceArchitectureName(&slice), "x86_64");
    EXPECT_STREQ(FABMachOImagePath(&slice), image->path);
    CLSMachOSliceObject object(&slice);
    // Only the first image is required to carry a UUID.
    if (i == 0) {
      ASSERT_TRUE(object.uuid().has_value());
      EXPECT_EQ(object.uuid()->size(), 32u);
    }
  }
  const CLSMachOSlice running = FABMachORunningImageHeader();
  // The running image is image 0.
  EXPECT_EQ(running.startAddress, platform::kernel::image_at(0)->macho_header);
  EXPECT_STREQ(FABMachOSliceArchitectureName(&running), "x86_64");
  EXPECT_EQ(CLSMachOSliceObject::runningSlice()->uuid(), CLSMachOSliceObject(&running).uuid());

  CLSMachOSlice nowhere;
  // A default record points at no image, and neither does address 64 or a null record.
  EXPECT_EQ(FABMachOImagePath(&nowhere), nullptr);
  EXPECT_EQ(FABMachOImagePath(nullptr), nullptr);
  nowhere.startAddress = reinterpret_cast<const void*>(std::uintptr_t{64});
  EXPECT_EQ(FABMachOImagePath(&nowhere), nullptr);

  // The test binary's own file has no Mach-O magic: it opens, its one slice is "unknown".
  CLSMachOFile file;
  ASSERT_TRUE(FABMachOFileOpenRunningImage(&file));
  std::vector<CLSMachOSlice> slices;
  FABMachOFileEnumerateSlices(&file, [&](CLSMachOSlice s) { slices.push_back(s); });
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_STREQ(FABMachOSliceArchitectureName(&slices[0]), "unknown");
  FABMachOFileClose(&file);
}

TEST_F(KitsMachOReadersTest, SymbolBundlesAndCodeMappings) {
  namespace fnd = platform::foundation;
  const fs::path bundle = dir_ / "App.app.dSYM";
  fs::create_directories(bundle / "Contents" / "Resources" / "DWARF");
  ASSERT_TRUE(fnd::plist::write_file_atomically(
      fnd::Value(fnd::Dict{{"CFBundleIdentifier", "com.apple.xcode.dsym.org.example.intranet"},
                           {"CFBundleVersion", "42"},
                           {"CFBundleShortVersionString", "4.2"}}),
      bundle / "Contents" / "Info.plist"));
  // The bundle's DWARF folder is still empty here, so no dSYM object results.
  EXPECT_EQ(CLSdSYM::dSYMWithURL(fnd::Url::file(bundle, true)), nullptr);  // an empty DWARF folder

  ASSERT_TRUE(platform::testing::write_file(bundle / "Contents" / "Resources" / "DWARF" / "App", kReadersArm64));
  auto dsym = CLSdSYM::dSYMWithURL(fnd::Url::file(bundle, true));
  ASSERT_NE(dsym, nullptr);
  // The identifier prefix in front of org.example.intranet is dropped.
  EXPECT_EQ(dsym->bundleIdentifier(), "org.example.intranet");
  EXPECT_EQ(dsym->bundleVersion(), "42");
  EXPECT_EQ(dsym->shortBundleVersion(), "4.2");
  ASSERT_NE(dsym->binary(), nullptr);
  EXPECT_EQ(dsym->executablePath(), bundle / "Contents" / "Resources" / "DWARF" / "App");
  std::vector<std::string> uuids;
  dsym->enumerateUUIDs([&](const std::string& uuid, const std::string& arch) { uuids.push_back(arch + "=" + uuid); });
  EXPECT_EQ(uuids, (std::vector<std::string>{"arm64=00112233445566778899aabbccddeeff"}));

  // A DWARF file that does not open leaves the binary nil; a missing bundle gives no object.
  ASSERT_TRUE(platform::testing::write_file(bundle / "Contents" / "Resources" / "DWARF" / "App", MachOBytes(15, 0)));
  dsym = CLSdSYM::dSYMWithURL(fnd::Url::file(bundle, true));
  ASSERT_NE(dsym, nullptr);
  EXPECT_EQ(dsym->binary(), nullptr);
  EXPECT_EQ(dsym->executableURL(), std::nullopt);
  EXPECT_EQ(CLSdSYM::dSYMWithURL(fnd::Url::file(dir_ / "missing.dSYM", true)), nullptr);

  // A new mapping keeps its URL and starts at source 0; setSource changes it, and source 2 has no
  // name.
  auto mapping = CLSCodeMapping::mappingWithURL(fnd::Url::file(bundle, true));
  EXPECT_EQ(mapping->URL(), fnd::Url::file(bundle, true));
  EXPECT_EQ(mapping->source(), 0);
  mapping->setSource(2);
  EXPECT_EQ(mapping->source(), 2);
  EXPECT_EQ(mapping->sourceName(), std::nullopt);
}

// Each hostile file sits in a heap buffer of its exact size, so that a read
// past its end is an AddressSanitizer report.
TEST_F(KitsMachOReadersTest, HostileBytesAreReadOnlyInBounds) {
  // Writes ncmds, the fifth 32-bit header field at offset 16, and leaves sizeofcmds as it was.
  auto with_ncmds = [](MachOBytes b, std::uint32_t n) {
    std::memcpy(b.data() + 16, &n, 4);
    return b;
  };
  // A fat magic and a count of 0xFFFFFFFF with no entries after them: eight bytes in all.
  MachOBytes huge_fat;
  macho_put_big32(huge_fat, 0xCAFEBABEu);
  macho_put_big32(huge_fat, 0xFFFFFFFFu);
  MachOBytes fat_outside = macho_fat({{0x0100000C, 0, kReadersArm64}});
  // Byte 8 + 8 is the top, big-endian byte of the first entry's offset, after the 8-byte fat
  // header and the two 4-byte cpu fields.
  fat_outside[8 + 8] = 0x7F;  // the entry's offset far beyond the file
  MachOBytes fat_long = macho_fat({{0x0100000C, 0, kReadersArm64}});
  // Likewise, byte 8 + 12 is the top byte of the entry's size.
  fat_long[8 + 12] = 0x7F;  // the entry's size far beyond the file
  MachOBytes zero_size = macho_thin(0x0100000C, 0, {macho_uuid(0)});
  // Sets the UUID command's cmdsize to 0; it sits right after the 32-byte header and the command's
  // cmd field.
  std::memset(zero_size.data() + 32 + 4, 0, 4);
  MachOBytes long_command = macho_thin(0x0100000C, 0, {macho_uuid(0)});
  // The size goes from 24 = 0x18 by setting its second little-endian byte.
  long_command[32 + 5] = 0x10;  // cmdsize 0x1018
  const MachOBytes short_uuid = macho_thin(0x0100000C, 0, {macho_command(27, {})});
  const MachOBytes short_version = macho_thin(0x0100000C, 0, {macho_command(37, {1, 2, 3, 4})});
  MachOBytes far_name = macho_thin(0x0100000C, 0, {macho_dylib("lib")});
  // The body's first word is the name offset, 24, here raised to 0xF0 = 240.
  far_name[32 + 8] = 0xF0;  // the name offset past the command
  MachOBytes unterminated = macho_thin(0x0100000C, 0, {macho_dylib("libabc")});
  // The fill runs from the name's first byte to the end of the file, wiping the NUL and the
  // padding.
  std::fill(unterminated.begin() + 32 + 24, unterminated.end(), 'x');
  MachOBytes cut_header = kReadersArm64;
  // Twenty bytes end the file partway through the header's fields.
  cut_header.resize(20);

  struct Case {
    const char* name;
    MachOBytes bytes;
    std::size_t slices;
    std::size_t commands;  // passed on, over all slices
  };
  // A fat entry too long for the file still gives its slice and all five commands, and an ncmds
  // far beyond the commands still ends after five. A zero, overlong or too-short command is not
  // passed on, and these files hold no other command. Three bytes give no slice.
  const std::vector<Case> cases = {
      {"fat count beyond the file", huge_fat, 0, 0},
      {"fat entry outside the file", fat_outside, 0, 0},
      {"fat entry longer than the file", fat_long, 1, 5},
      {"ncmds beyond the commands", with_ncmds(kReadersArm64, 0xFFFFFFFFu), 1, 5},
      {"cmdsize 0", zero_size, 1, 0},
      {"cmdsize past the end", long_command, 1, 0},
      {"UUID command without bytes", short_uuid, 1, 0},
      {"version command cut short", short_version, 1, 0},
      {"library name offset past the command", far_name, 1, 0},
      {"library name without NUL", unterminated, 1, 0},
      {"header cut short", cut_header, 1, 0},
      {"three bytes", MachOBytes{0xCF, 0xFA, 0xED}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy is used, unlike the vector, whose capacity may exceed its size, so
    // any read past the end lands outside the allocation.
    auto heap = std::make_unique<std::uint8_t[]>(c.bytes.size());
    std::memcpy(heap.get(), c.bytes.data(), c.bytes.size());
    std::size_t slices = 0, commands = 0;
    FABMachOEnumerateSlicesInRange(heap.get(), c.bytes.size(), [&](CLSMachOSlice s) {
      ++slices;
      FABMachOSliceEnumerateLoadCommands(&s, [&](std::uint32_t, std::uint32_t, const void*, std::uint32_t) { ++commands; });
      // Building the object and asking its name reads the slice through the object layer too.
      CLSMachOSliceObject object(&s);
      (void)object.architectureName();
    });
    EXPECT_EQ(slices, c.slices);
    EXPECT_EQ(commands, c.commands);
  }
}

}  // namespace
}  // namespace kits::test
