#pragma once
// Mach-O header and load-command layouts the loader presents and the readers
// walk. Plain data, little-endian, read with memcpy (no alignment assumed).
// Threads: constants and layouts only, usable from any thread and at crash time.
#include <cstdint>

namespace platform::kernel::macho {

inline constexpr std::uint32_t kMagic32 = 0xFEEDFACEu;
inline constexpr std::uint32_t kMagic64 = 0xFEEDFACFu;
inline constexpr std::uint32_t kCigam32 = 0xCEFAEDFEu;
inline constexpr std::uint32_t kCigam64 = 0xCFFAEDFEu;
inline constexpr std::uint32_t kFatMagic = 0xCAFEBABEu;
inline constexpr std::uint32_t kFatCigam = 0xBEBAFECAu;

inline constexpr std::uint32_t kCpuArchAbi64 = 0x01000000u;
inline constexpr std::uint32_t kCpuSubtypeFeatureMask = 0xFF000000u;
inline constexpr std::uint32_t kCpuTypeX86 = 7u;
inline constexpr std::uint32_t kCpuTypeX86_64 = 0x01000007u;
inline constexpr std::uint32_t kCpuTypeArm = 12u;
inline constexpr std::uint32_t kCpuTypeArm64 = 0x0100000Cu;
inline constexpr std::uint32_t kCpuSubtypeX86_64All = 3u;
inline constexpr std::uint32_t kCpuSubtypeArm64All = 0u;
inline constexpr std::uint32_t kFileTypeExecute = 2u;
inline constexpr std::uint32_t kFileTypeDylib = 6u;

inline constexpr std::uint32_t kLcSegment = 0x01u;
inline constexpr std::uint32_t kLcLoadDylib = 0x0Cu;
inline constexpr std::uint32_t kLcSegment64 = 0x19u;
inline constexpr std::uint32_t kLcUuid = 0x1Bu;
inline constexpr std::uint32_t kLcEncryptionInfo = 0x21u;
inline constexpr std::uint32_t kLcVersionMinMacosx = 0x24u;
inline constexpr std::uint32_t kLcVersionMinIphoneos = 0x25u;
inline constexpr std::uint32_t kLcEncryptionInfo64 = 0x2Cu;
inline constexpr std::uint32_t kLcVersionMinTvos = 0x2Fu;
inline constexpr std::uint32_t kLcVersionMinWatchos = 0x30u;

struct Header32 {  // 28 bytes
  std::uint32_t magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags;
};
struct Header64 {  // 32 bytes
  std::uint32_t magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags, reserved;
};
// Fat files are big-endian throughout.
struct FatHeader {  // 8 bytes
  std::uint32_t magic, nfat_arch;
};
struct FatArch {  // 20 bytes
  std::uint32_t cputype, cpusubtype, offset, size, align;
};
struct LoadCommand {
  std::uint32_t cmd, cmdsize;
};
struct EncryptionInfo64 {  // 24 bytes; the 32-bit form is the first 20
  std::uint32_t cmd, cmdsize, cryptoff, cryptsize, cryptid, pad;
};
struct UuidCommand {  // 24 bytes
  std::uint32_t cmd, cmdsize;
  std::uint8_t uuid[16];
};
struct VersionMinCommand {  // 16 bytes; version and sdk packed as xxxx.yy.zz
  std::uint32_t cmd, cmdsize, version, sdk;
};
struct DylibCommand {  // 24 bytes, then the name (name_offset counts from the command's start)
  std::uint32_t cmd, cmdsize, name_offset, timestamp, current_version, compatibility_version;
};

// A segment command is followed by nsects section records.
struct SegmentCommand32 {  // 56 bytes
  std::uint32_t cmd, cmdsize;
  char segname[16];
  std::uint32_t vmaddr, vmsize, fileoff, filesize;
  std::int32_t maxprot, initprot;
  std::uint32_t nsects, flags;
};
struct Section32 {  // 68 bytes
  char sectname[16], segname[16];
  std::uint32_t addr, size, offset, align, reloff, nreloc, flags, reserved1, reserved2;
};
struct SegmentCommand64 {  // 72 bytes
  std::uint32_t cmd, cmdsize;
  char segname[16];
  std::uint64_t vmaddr, vmsize, fileoff, filesize;
  std::int32_t maxprot, initprot;
  std::uint32_t nsects, flags;
};
struct Section64 {  // 80 bytes
  char sectname[16], segname[16];
  std::uint64_t addr, size;
  std::uint32_t offset, align, reloff, nreloc, flags, reserved1, reserved2, reserved3;
};
static_assert(sizeof(SegmentCommand32) == 56 && sizeof(Section32) == 68);
static_assert(sizeof(SegmentCommand64) == 72 && sizeof(Section64) == 80);

static_assert(sizeof(Header32) == 28 && sizeof(Header64) == 32 && sizeof(EncryptionInfo64) == 24);
static_assert(sizeof(FatHeader) == 8 && sizeof(FatArch) == 20);
static_assert(sizeof(UuidCommand) == 24 && sizeof(VersionMinCommand) == 16 && sizeof(DylibCommand) == 24);

// Major in bits 16-31, minor in 8-15, bugfix in 0-7.
constexpr std::uint32_t pack_version(std::uint32_t major, std::uint32_t minor, std::uint32_t bugfix) {
  return ((major & 0xFFFFu) << 16) | ((minor & 0xFFu) << 8) | (bugfix & 0xFFu);
}

}  // namespace platform::kernel::macho
