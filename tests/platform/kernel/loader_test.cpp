// The loader's image list: the main program first with file type 2, shared
// objects with 6, the main program's cryptid and path and every image's
// version command following the boot facts; LC_UUID from the build-id read
// back from the file on disk; LC_LOAD_DYLIB names; address_info; names.
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/loader.h"
#include "platform/kernel/macho.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"

namespace {

namespace kernel = platform::kernel;
namespace macho = platform::kernel::macho;

// Copies the header into a local struct instead of reading fields through the image's pointer.
macho::Header64 header_of(const kernel::Image& image) {
  macho::Header64 h;
  std::memcpy(&h, image.macho_header, sizeof h);
  return h;
}

// The main program's cryptid, or -1 when its header has no encryption command.
long main_cryptid() {
  // Only cmd and cmdsize are copied first, because a shorter command may end before
  // sizeof(EncryptionInfo64). The full struct is copied only on a match, and offset advances by
  // each command's cmdsize.
  const kernel::Image* image = kernel::image_at(0);
  if (!image) return -1;
  const macho::Header64 h = header_of(*image);
  const auto* commands = static_cast<const std::uint8_t*>(image->macho_header) + sizeof(macho::Header64);
  for (std::uint32_t i = 0, offset = 0; i < h.ncmds; ++i) {
    macho::EncryptionInfo64 c;
    std::memcpy(&c, commands + offset, sizeof(macho::LoadCommand));
    if (c.cmd == macho::kLcEncryptionInfo64) {
      std::memcpy(&c, commands + offset, sizeof c);
      return c.cryptid;
    }
    offset += c.cmdsize;
  }
  return -1;
}

// Each string is copied with a size - 1 bound, leaving the last byte of each field untouched. The
// defaulted "" arguments let a test set only the distribution.
kernel::BootFacts facts(const char* distribution, const char* system_version = "", const char* main = "") {
  kernel::BootFacts f;
  std::strncpy(f.distribution, distribution, sizeof f.distribution - 1);
  std::strncpy(f.system_version, system_version, sizeof f.system_version - 1);
  std::strncpy(f.main_executable, main, sizeof f.main_executable - 1);
  return f;
}

struct Command {
  std::uint32_t cmd;
  std::vector<std::uint8_t> bytes;  // the whole command
};

// Every command of a header, checking that the sizes add up to sizeofcmds.
std::vector<Command> commands_of(const void* header) {
  // Every command must be at least a LoadCommand and a multiple of 8 bytes long. The walk stops on
  // the first command that would overrun sizeofcmds, so a bad cmdsize cannot read past the
  // header's commands.
  macho::Header64 h;
  std::memcpy(&h, header, sizeof h);
  std::vector<Command> out;
  const auto* at = static_cast<const std::uint8_t*>(header) + sizeof h;
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < h.ncmds; ++i) {
    macho::LoadCommand lc;
    std::memcpy(&lc, at + total, sizeof lc);
    EXPECT_GE(lc.cmdsize, sizeof lc);
    EXPECT_EQ(lc.cmdsize % 8, 0u);
    if (lc.cmdsize < sizeof lc || total + lc.cmdsize > h.sizeofcmds) {
      ADD_FAILURE() << "command " << i << " overruns sizeofcmds";
      return out;
    }
    out.push_back({lc.cmd, std::vector<std::uint8_t>(at + total, at + total + lc.cmdsize)});
    total += lc.cmdsize;
  }
  EXPECT_EQ(total, h.sizeofcmds);
  return out;
}

// Returns the first LC_VERSION_MIN_IPHONEOS command, or nullopt if the header has none.
std::optional<macho::VersionMinCommand> version_command(const void* header) {
  for (const Command& c : commands_of(header)) {
    if (c.cmd != macho::kLcVersionMinIphoneos) continue;
    macho::VersionMinCommand v;
    std::memcpy(&v, c.bytes.data(), sizeof v);
    return v;
  }
  return std::nullopt;
}

// The GNU build-id as the file on disk holds it (program headers and notes
// read from the file, not from memory).
std::optional<std::vector<std::uint8_t>> build_id_on_disk(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // Seeks, then reads exactly size bytes; a short read or a failed stream returns false.
  auto read_at = [&in](std::uint64_t offset, void* out, std::size_t size) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
  };
  Elf64_Ehdr eh;
  // A missing file, or one that does not start with the ELF magic, gives nullopt.
  if (!in || !read_at(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!read_at(eh.e_phoff + static_cast<std::uint64_t>(i) * eh.e_phentsize, &ph, sizeof ph)) return std::nullopt;
    // Skips non-note headers and note segments over 1 MiB.
    if (ph.p_type != PT_NOTE || ph.p_filesz > (1u << 20)) continue;
    std::vector<char> notes(ph.p_filesz);
    if (!read_at(ph.p_offset, notes.data(), notes.size())) return std::nullopt;
    // Notes are padded to 8 only when the segment is 8-aligned; otherwise they are padded to 4.
    const std::size_t align = ph.p_align == 8 ? 8 : 4;
    for (std::size_t o = 0; o + 12 <= notes.size();) {
      std::uint32_t n[3];
      std::memcpy(n, notes.data() + o, sizeof n);
      // Each note is three words (namesz, descsz, type), then the name and then the desc, each
      // padded to the alignment. Example: a GNU build-id with namesz 4, descsz 20 and align 4 has
      // its name at o+12, its desc at o+16, and the next note at o+36.
      const std::size_t name = o + 12, desc = name + ((n[0] + align - 1) & ~(align - 1));
      // Stops when the desc would run past the segment's bytes.
      if (desc + n[1] > notes.size()) break;
      if (n[2] == NT_GNU_BUILD_ID && n[0] == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0) {
        return std::vector<std::uint8_t>(notes.begin() + static_cast<std::ptrdiff_t>(desc),
                                         notes.begin() + static_cast<std::ptrdiff_t>(desc + n[1]));
      }
      o = desc + ((n[1] + align - 1) & ~(align - 1));
    }
  }
  return std::nullopt;
}

std::string self_exe() {
  char exe[PATH_MAX];
  // readlink does not write a terminator, so the string is built from the returned length. An
  // error gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

int kernel_test_function() { return 7; }

class PlatformKernelLoaderTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::testing::reset(); }
};

TEST_F(PlatformKernelLoaderTest, MainProgramFirstThenSharedObjects) {
  const std::size_t count = kernel::image_count();
  ASSERT_GE(count, 2u);  // the test binary links shared libraries (libc at least)
  // One past the last index yields null.
  EXPECT_EQ(kernel::image_at(count), nullptr);

  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const kernel::Image* main_image = kernel::image_at(0);
  ASSERT_NE(main_image, nullptr);
  // Before any boot facts are set, the main image's path is the real executable.
  EXPECT_STREQ(main_image->path, std::string(exe, static_cast<std::size_t>(n)).c_str());

  bool saw_libc = false;
  for (std::size_t i = 0; i < count; ++i) {
    const kernel::Image* image = kernel::image_at(i);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(image->path, nullptr);
    const macho::Header64 h = header_of(*image);
    EXPECT_EQ(h.magic, macho::kMagic64);
    EXPECT_EQ(h.cputype, macho::kCpuTypeX86_64);
    // Only index 0 is an executable; every other image is a dylib.
    EXPECT_EQ(h.filetype, i == 0 ? macho::kFileTypeExecute : macho::kFileTypeDylib) << image->path;
    if (std::string(image->path).find("libc.so") != std::string::npos) {
      saw_libc = true;
      // libc is loaded at a nonzero base, so its slide is nonzero.
      EXPECT_NE(image->slide, 0);
    }
  }
  EXPECT_TRUE(saw_libc);
  // The list is built once: the same entries on every call.
  EXPECT_EQ(kernel::image_at(0), main_image);
}

TEST_F(PlatformKernelLoaderTest, CryptidFollowsTheDistributionGivenAtBoot) {
  struct Case {
    const char* distribution;
    long cryptid;
  };
  // Only app_store gives cryptid 1; development and enterprise give 0.
  for (const Case& c : {Case{"app_store", 1}, Case{"development", 0}, Case{"enterprise", 0}}) {
    SCOPED_TRACE(c.distribution);
    platform::testing::TempDevice device("kernel-test");
    platform::os::DeviceProfile profile;
    profile.distribution = c.distribution;
    ASSERT_TRUE(device.boot({.profile = profile}));
    EXPECT_EQ(main_cryptid(), c.cryptid);
  }
}

TEST_F(PlatformKernelLoaderTest, FactsGivenAfterFirstUseStillApply) {
  EXPECT_EQ(main_cryptid(), 0);  // built before any boot facts
  kernel::set_boot_facts(facts("app_store"));
  // set_boot_facts after the list exists still changes the cryptid read from the same main header.
  EXPECT_EQ(main_cryptid(), 1);
  kernel::set_boot_facts(facts("development"));
  EXPECT_EQ(main_cryptid(), 0);

  kernel::set_boot_facts(facts("app_store"));
  platform::testing::reset();  // drops the list and the facts
  // After the reset there are no facts, so the cryptid falls back to 0.
  EXPECT_EQ(main_cryptid(), 0);
}

}  // namespace

namespace {

TEST_F(PlatformKernelLoaderTest, EveryHeaderParsesAndCarriesItsBuildId) {
  std::size_t checked = 0;
  for (std::size_t i = 0; i < kernel::image_count(); ++i) {
    const kernel::Image* image = kernel::image_at(i);
    SCOPED_TRACE(image->path);
    const std::span<const std::uint8_t> bytes = kernel::image_header_bytes(i);
    // The header span starts at macho_header and covers the header plus sizeofcmds.
    ASSERT_EQ(bytes.data(), image->macho_header);
    const macho::Header64 h = header_of(*image);
    EXPECT_EQ(bytes.size(), sizeof h + h.sizeofcmds);
    std::optional<std::vector<std::uint8_t>> uuid;
    for (const Command& c : commands_of(image->macho_header)) {
      if (c.cmd == macho::kLcUuid) {
        ASSERT_EQ(c.bytes.size(), sizeof(macho::UuidCommand));
        // Skips the 8-byte cmd and cmdsize; the rest is the 16-byte uuid.
        uuid.emplace(c.bytes.begin() + 8, c.bytes.end());
      }
    }
    // Index 0 reads the real executable, because the main image's path can follow the boot facts
    // instead.
    const auto on_disk = build_id_on_disk(i == 0 ? self_exe().c_str() : image->path);
    if (!on_disk) continue;  // the vdso has no file
    ASSERT_TRUE(uuid.has_value());
    std::vector<std::uint8_t> expected(16, 0);
    // The uuid is the first 16 bytes of the build-id, zero-padded if shorter. A 20-byte SHA-1 id
    // loses its last 4 bytes.
    std::copy_n(on_disk->begin(), std::min<std::size_t>(16, on_disk->size()), expected.begin());
    EXPECT_EQ(*uuid, expected);
    if (i == 0) {
      EXPECT_EQ(on_disk->size(), 20u);  // the project links with a SHA-1 build-id
    }
    ++checked;
  }
  // At least the main program and one library must have had a file to compare against.
  EXPECT_GE(checked, 2u);
}

TEST_F(PlatformKernelLoaderTest, LoadDylibCommandsNameTheNeededLibraries) {
  std::vector<std::string> names;
  for (const Command& c : commands_of(kernel::image_at(0)->macho_header)) {
    if (c.cmd != macho::kLcLoadDylib) continue;
    macho::DylibCommand d;
    std::memcpy(&d, c.bytes.data(), sizeof d);
    // The name must start inside the command and the command's last byte must be 0, so the string
    // read below cannot run past the command.
    ASSERT_LT(d.name_offset, c.bytes.size());
    ASSERT_EQ(c.bytes.back(), 0);  // the name ends inside the command
    names.emplace_back(reinterpret_cast<const char*>(c.bytes.data() + d.name_offset));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "libc.so.6"), names.end());
  bool saw_libstdcxx = false;
  // rfind at position 0 is a prefix test, which accepts any libstdc++ soname version.
  for (const std::string& n : names) saw_libstdcxx |= n.rfind("libstdc++.so", 0) == 0;
  EXPECT_TRUE(saw_libstdcxx);
}

TEST_F(PlatformKernelLoaderTest, MainPathAndVersionFollowTheBootFacts) {
  const std::string exe = self_exe();
  EXPECT_EQ(kernel::image_at(0)->path, exe);
  ASSERT_TRUE(version_command(kernel::image_at(0)->macho_header).has_value());
  // With no system version in the facts, the version packs to 0.
  EXPECT_EQ(version_command(kernel::image_at(0)->macho_header)->version, 0u);

  struct Case {
    const char* system_version;
    std::uint32_t packed;
  };
  // The version packs as major << 16 | minor << 8 | patch, so "12.4.1" gives 0x000C0401 and "9"
  // gives 0x00090000. A minor of 300 appears as 0xFF, and a non-numeric major gives 0.
  for (const Case& c : {Case{"12.4.1", 0x000C0401u}, Case{"13.5", 0x000D0500u}, Case{"9", 0x00090000u},
                        Case{"x.1", 0u}, Case{"12.300.7", 0x000CFF07u}}) {
    SCOPED_TRACE(c.system_version);
    kernel::set_boot_facts(facts("development", c.system_version, "/bundle/App.app/App"));
    // The main image's path follows the facts' main_executable.
    EXPECT_STREQ(kernel::image_at(0)->path, "/bundle/App.app/App");
    for (std::size_t i = 0; i < kernel::image_count(); ++i) {
      const auto v = version_command(kernel::image_at(i)->macho_header);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->version, c.packed);
      // Every image, not only the main one, carries the same value in both version and sdk.
      EXPECT_EQ(v->sdk, c.packed);
    }
  }
  const char* kept = kernel::image_at(0)->path;
  kernel::set_boot_facts(facts("development"));
  EXPECT_EQ(kernel::image_at(0)->path, exe);
  // A path pointer handed out earlier must stay readable after the facts change the main path
  // back.
  EXPECT_STREQ(kept, "/bundle/App.app/App");  // a path handed out stays readable

  // A list built after boot starts from the facts; the booted bundle's executable is the main path.
  platform::testing::reset();
  platform::testing::TempDevice device("kernel-test");
  platform::os::DeviceProfile profile;
  profile.system_version = "12.4.1";
  ASSERT_TRUE(device.boot({.profile = profile}));
  EXPECT_EQ(std::filesystem::path(kernel::image_at(0)->path), device.bundle() / "App");
  EXPECT_EQ(version_command(kernel::image_at(0)->macho_header)->version, 0x000C0401u);
}

TEST_F(PlatformKernelLoaderTest, AddressInfoNamesTheImageAndSymbol) {
  kernel::set_boot_facts(facts("development", "13.5", "/bundle/App.app/App"));
  const char* path = nullptr;
  const char* symbol = nullptr;

  // An address inside the main program reports the facts' main path, not the real executable.
  ASSERT_TRUE(kernel::address_info(reinterpret_cast<std::uintptr_t>(&kernel_test_function), &path, &symbol));
  EXPECT_STREQ(path, "/bundle/App.app/App");

  for (std::size_t i = 0; i < kernel::image_count(); ++i) {
    const kernel::Image* image = kernel::image_at(i);
    const auto header = reinterpret_cast<std::uintptr_t>(image->macho_header);
    // The first and last bytes of each image's header span belong to that image but to no symbol.
    // symbol is preset to "unset" so a written null can be seen.
    for (std::uintptr_t at : {header, header + kernel::image_header_bytes(i).size() - 1}) {
      symbol = "unset";
      ASSERT_TRUE(kernel::address_info(at, &path, &symbol));
      EXPECT_EQ(path, image->path);
      EXPECT_EQ(symbol, nullptr);
    }
  }

  void* getpid_address = ::dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(getpid_address, nullptr);
  ASSERT_TRUE(kernel::address_info(reinterpret_cast<std::uintptr_t>(getpid_address), &path, &symbol));
  EXPECT_NE(std::string(path).find("libc.so"), std::string::npos);
  ASSERT_NE(symbol, nullptr);  // getpid or one of its aliases
  // The symbol reported may be an alias; dlsym on that name must give back the same address.
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, symbol), getpid_address) << symbol;

  // The symbol's start, from its first byte and from inside it.
  const auto getpid_start = reinterpret_cast<std::uintptr_t>(getpid_address);
  for (std::uintptr_t at : {getpid_start, getpid_start + 1}) {
    // start is preset to 1 so the test can tell it was written.
    std::uintptr_t start = 1;
    ASSERT_TRUE(kernel::address_info(at, &path, &symbol, &start));
    EXPECT_EQ(start, getpid_start);
  }
  std::uintptr_t no_start = 1;
  // Address 16 lies in no image, so the call returns false and writes 0 to start.
  EXPECT_FALSE(kernel::address_info(16, &path, &symbol, &no_start));
  EXPECT_EQ(no_start, 0u);

  EXPECT_FALSE(kernel::address_info(16, &path, &symbol));
  EXPECT_EQ(path, nullptr);
  // Null output pointers are accepted.
  EXPECT_TRUE(kernel::address_info(reinterpret_cast<std::uintptr_t>(getpid_address), nullptr, nullptr));
}

TEST_F(PlatformKernelLoaderTest, ArchitectureNames) {
  struct Case {
    std::uint32_t type, subtype;
    const char* name;
  };
  // Subtype 8 names x86_64h; a subtype of 0x80000003 or the unknown 99 still names x86_64. An
  // unknown cpu type gives null.
  for (const Case& c : {Case{macho::kCpuTypeX86_64, 3, "x86_64"}, Case{macho::kCpuTypeX86_64, 8, "x86_64h"},
                        Case{macho::kCpuTypeX86_64, 0x80000003u, "x86_64"}, Case{macho::kCpuTypeX86_64, 99, "x86_64"},
                        Case{macho::kCpuTypeX86, 3, "i386"}, Case{macho::kCpuTypeArm, 9, "armv7"},
                        Case{macho::kCpuTypeArm64, 0, "arm64"}, Case{macho::kCpuTypeArm64, 2, "arm64e"},
                        Case{0x1234, 0, nullptr}}) {
    SCOPED_TRACE(c.type);
    const char* name = kernel::architecture_name(c.type, c.subtype);
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
  // The local cpu type and subtype name x86_64 and match the main header's cputype.
  EXPECT_STREQ(kernel::architecture_name(kernel::local_cpu_type(), kernel::local_cpu_subtype()), "x86_64");
  EXPECT_EQ(header_of(*kernel::image_at(0)).cputype, kernel::local_cpu_type());
}

}  // namespace
