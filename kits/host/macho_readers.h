#pragma once
// Mach-O readers: plain functions over a file mapped read-only into memory or
// over an image already loaded in the process (the loader's synthetic
// headers): architecture slices of fat and thin files, header facts, load
// commands, UUIDs, version-minimum records and library names. Above them the
// object layer for whole files and symbol bundles.
//
// The record-level functions allocate nothing, take no lock and may run on
// any thread (also from image-load callbacks). Slices of a mapped file carry
// the end of the mapping: every fat entry, header, command size and name
// offset is checked against it, and what does not fit is not read. Slices of
// loaded memory (no end) are trusted as the loader laid them out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/url.h"
#include "platform/kernel/macho.h"

namespace kits {

// A non-owning reference to a callable; the walkers' blocks.
template <typename Signature>
class FABMachOBlock;
template <typename R, typename... Args>
class FABMachOBlock<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FABMachOBlock>>>
  FABMachOBlock(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(args...); }) {}
  R operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// A file mapped read-only.
struct CLSMachOFile {
  std::int32_t fd = -1;
  std::uint64_t mappedSize = 0;
  const void* mappedFile = nullptr;
};

// One architecture slice. `end` bounds a slice of a mapped file (the end of
// the slice, never past the end of the file); nullptr for loaded memory.
struct CLSMachOSlice {
  const void* startAddress = nullptr;
  std::int32_t cputype = 0;
  std::int32_t cpusubtype = 0;
  const void* end = nullptr;
};

struct FABMachOVersion {
  std::uint32_t major = 0, minor = 0, bugfix = 0;
  friend bool operator==(const FABMachOVersion&, const FABMachOVersion&) = default;
};

inline constexpr std::uint32_t kFABMachOLoadDylib = 12;
inline constexpr std::uint32_t kFABMachOUUID = 27;
inline constexpr std::uint32_t kFABMachOVersionMinMacOSX = 36;
inline constexpr std::uint32_t kFABMachOVersionMinIPhoneOS = 37;
inline constexpr std::uint32_t kFABMachOVersionMinTVOS = 47;
inline constexpr std::uint32_t kFABMachOVersionMinWatchOS = 48;

using FABMachOSliceBlock = FABMachOBlock<void(CLSMachOSlice)>;
// (command number, command size, command address, index from 1)
using FABMachOLoadCommandBlock = FABMachOBlock<void(std::uint32_t, std::uint32_t, const void*, std::uint32_t)>;

// Zeroes the record, opens `path` read-only and maps it whole (shared). False,
// with no descriptor left open, for a missing record or path, a file under 16
// bytes, anything but a regular file, or a failed map.
bool FABMachOFileOpen(CLSMachOFile* file, const char* path);
// FABMachOFileOpen on the file of the image holding the running main header.
bool FABMachOFileOpenRunningImage(CLSMachOFile* file);
// The running main executable's slice: the loader's main header with this
// host's cpu type and subtype; a nil start when there is no image.
CLSMachOSlice FABMachORunningImageHeader();
// The path of the loaded image holding the slice's start; nullptr for a
// missing record, a nil start or an address outside every image.
const char* FABMachOImagePath(const CLSMachOSlice* slice);
// Unmaps and closes; nothing for a missing record.
void FABMachOFileClose(CLSMachOFile* file);

// The mapping's slices, each bounded by the file.
void FABMachOFileEnumerateSlices(const CLSMachOFile* file, FABMachOSliceBlock block);
// Slices of loaded memory (unbounded).
inline void FABMachOEnumerateSlices(const void* start, FABMachOSliceBlock block);
// Slices of `size` bytes at `start` (a mapping, or bytes of unknown origin):
// fat entries that do not lie inside are skipped.
inline void FABMachOEnumerateSlicesInRange(const void* start, std::size_t size, FABMachOSliceBlock block);

// Recognises the four Mach header magics; sets the record's cpu fields as
// stored and gives the first command and the command count. Unknown magic
// (or, for a bounded slice, a header that does not fit): nullptr and 0, the
// record unchanged.
inline void FABMachOSliceHeaderInfo(CLSMachOSlice* slice, const void** firstCommand, std::uint32_t* commandCount);
// "armv7s", "armv7k", "arm64e", "arm64", else the loader's name, else "unknown".
const char* FABMachOSliceArchitectureName(const CLSMachOSlice* slice);
// Each command in order, index from 1. For a bounded slice the walk stops at
// a command whose size is under 8 or runs past the slice, and a UUID,
// version-minimum or library command too short for its fields (or whose name
// does not end inside it) is not passed on.
inline void FABMachOSliceEnumerateLoadCommands(const CLSMachOSlice* slice, FABMachOLoadCommandBlock block);
CLSMachOSlice FABMachOSliceFromHeader(const void* header);
bool FABMachOSliceIs64Bit(const CLSMachOSlice* slice);

const std::uint8_t* FABMachOUUIDCommandBytes(const void* command);
const char* FABMachODylibCommandName(const void* command);
FABMachOVersion FABMachOVersionMinOSVersion(const void* command);
FABMachOVersion FABMachOVersionMinSDKVersion(const void* command);
FABMachOVersion FABMachOVersionFromPacked(std::uint32_t packed);

// 32 lower-case hex digits.
std::string FABMachOUUIDString(const std::uint8_t* bytes);
// "%d.%d.%d"; nullopt for nil.
std::optional<std::string> FABMachOVersionString(const FABMachOVersion* version);

// ---- the walkers, inline: image-load callbacks call them once per image
namespace detail {

inline std::uint32_t readers_u32(const void* at) {
  std::uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline std::uint32_t readers_big_u32(const void* at) {
  const auto* b = static_cast<const std::uint8_t*>(at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Bytes left from `at` to the slice's end; SIZE_MAX for loaded memory.
inline std::size_t readers_room(const CLSMachOSlice& slice, const void* at) {
  if (!slice.end) return SIZE_MAX;
  const auto a = reinterpret_cast<std::uintptr_t>(at), e = reinterpret_cast<std::uintptr_t>(slice.end);
  return a <= e ? e - a : 0;
}

// Whether a command of `size` bytes holds what its kind needs.
inline bool readers_command_sound(std::uint32_t cmd, std::uint32_t size, const std::uint8_t* at) {
  switch (cmd) {
    case kFABMachOUUID:
      return size >= sizeof(platform::kernel::macho::UuidCommand);
    case kFABMachOVersionMinMacOSX:
    case kFABMachOVersionMinIPhoneOS:
    case kFABMachOVersionMinTVOS:
    case kFABMachOVersionMinWatchOS:
      return size >= sizeof(platform::kernel::macho::VersionMinCommand);
    case kFABMachOLoadDylib: {
      if (size < 12) return false;
      const std::uint32_t offset = readers_u32(at + 8);
      return offset < size && std::memchr(at + offset, 0, size - offset) != nullptr;
    }
    default:
      return true;
  }
}

// The slices of `size` bytes at `start`; `bounded` false for loaded memory.
inline void readers_enumerate(const std::uint8_t* start, std::size_t size, bool bounded, FABMachOSliceBlock block) {
  namespace macho = platform::kernel::macho;
  if (!start || (bounded && size < sizeof(std::uint32_t))) return;
  const std::uint32_t magic = readers_u32(start);
  if (magic == macho::kFatCigam || magic == macho::kFatMagic) {
    if (bounded && size < sizeof(macho::FatHeader)) return;
    const std::uint32_t count = readers_big_u32(start + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = sizeof(macho::FatHeader) + std::size_t{i} * sizeof(macho::FatArch);
      if (bounded && (entry > size || size - entry < sizeof(macho::FatArch))) return;
      const std::uint8_t* e = start + entry;
      const std::uint32_t offset = readers_big_u32(e + 8), length = readers_big_u32(e + 12);
      CLSMachOSlice slice;
      slice.cputype = static_cast<std::int32_t>(readers_big_u32(e));
      slice.cpusubtype = static_cast<std::int32_t>(readers_big_u32(e + 4));
      if (bounded) {
        if (offset >= size) continue;  // an entry pointing outside the file
        slice.end = start + offset + std::min<std::size_t>(length, size - offset);
      }
      slice.startAddress = start + offset;
      block(slice);
    }
    return;
  }
  CLSMachOSlice slice;
  slice.startAddress = start;
  if (bounded) slice.end = start + size;
  FABMachOSliceHeaderInfo(&slice, nullptr, nullptr);
  block(slice);
}

}  // namespace detail

inline void FABMachOEnumerateSlices(const void* start, FABMachOSliceBlock block) {
  detail::readers_enumerate(static_cast<const std::uint8_t*>(start), SIZE_MAX, false, block);
}

inline void FABMachOEnumerateSlicesInRange(const void* start, std::size_t size, FABMachOSliceBlock block) {
  detail::readers_enumerate(static_cast<const std::uint8_t*>(start), size, true, block);
}

inline void FABMachOSliceHeaderInfo(CLSMachOSlice* slice, const void** firstCommand, std::uint32_t* commandCount) {
  namespace macho = platform::kernel::macho;
  if (firstCommand) *firstCommand = nullptr;
  if (commandCount) *commandCount = 0;
  if (!slice || !slice->startAddress) return;
  if (detail::readers_room(*slice, slice->startAddress) < sizeof(std::uint32_t)) return;
  const std::uint32_t magic = detail::readers_u32(slice->startAddress);
  std::size_t header_size;
  if (magic == macho::kMagic32 || magic == macho::kCigam32) {
    header_size = sizeof(macho::Header32);
  } else if (magic == macho::kMagic64 || magic == macho::kCigam64) {
    header_size = sizeof(macho::Header64);
  } else {
    return;
  }
  if (detail::readers_room(*slice, slice->startAddress) < header_size) return;
  const auto* h = static_cast<const std::uint8_t*>(slice->startAddress);
  slice->cputype = static_cast<std::int32_t>(detail::readers_u32(h + offsetof(macho::Header32, cputype)));
  slice->cpusubtype = static_cast<std::int32_t>(detail::readers_u32(h + offsetof(macho::Header32, cpusubtype)));
  if (firstCommand) *firstCommand = h + header_size;
  if (commandCount) *commandCount = detail::readers_u32(h + offsetof(macho::Header32, ncmds));
}

inline void FABMachOSliceEnumerateLoadCommands(const CLSMachOSlice* slice, FABMachOLoadCommandBlock block) {
  if (!slice || !slice->startAddress) return;
  CLSMachOSlice copy = *slice;
  const void* first = nullptr;
  std::uint32_t count = 0;
  FABMachOSliceHeaderInfo(&copy, &first, &count);
  const auto* at = static_cast<const std::uint8_t*>(first);
  const bool bounded = slice->end != nullptr;
  for (std::uint32_t i = 0; at && i < count; ++i) {
    if (bounded && detail::readers_room(*slice, at) < 8) return;
    const std::uint32_t cmd = detail::readers_u32(at), size = detail::readers_u32(at + 4);
    if (bounded) {
      if (size < 8 || size > detail::readers_room(*slice, at)) return;
      if (!detail::readers_command_sound(cmd, size, at)) {
        at += size;
        continue;
      }
    }
    block(cmd, size, at, i + 1);
    at += size;
  }
}

// ---- objects -------------------------------------------------------------
// The object form of a slice. (The record above holds the name CLSMachOSlice.)
class CLSMachOSliceObject {
 public:
  static std::shared_ptr<CLSMachOSliceObject> runningSlice();
  explicit CLSMachOSliceObject(const CLSMachOSlice* slice);

  const CLSMachOSlice& slice() const { return slice_; }
  const std::optional<std::string>& uuid() const { return uuid_; }
  std::string architectureName() const;
  const std::vector<std::string>& linkedDylibs() const { return linkedDylibs_; }
  FABMachOVersion minimumOSVersion() const { return minimumOSVersion_; }
  FABMachOVersion linkedSDKVersion() const { return linkedSDKVersion_; }

 private:
  CLSMachOSlice slice_;
  std::optional<std::string> uuid_;
  std::vector<std::string> linkedDylibs_;
  FABMachOVersion minimumOSVersion_, linkedSDKVersion_;
};

// A whole Mach-O file, mapped for the object's lifetime. Not shared between
// threads while instanceIdentifier() is first computed.
class CLSMachOBinary {
 public:
  // nullptr when the file does not open.
  static std::shared_ptr<CLSMachOBinary> MachOBinaryWithPath(const std::filesystem::path& path);
  // nullptr for a URL that is not a file URL or a file that does not open.
  static std::shared_ptr<CLSMachOBinary> initWithURL(const platform::foundation::Url& url);
  ~CLSMachOBinary();
  CLSMachOBinary(const CLSMachOBinary&) = delete;
  CLSMachOBinary& operator=(const CLSMachOBinary&) = delete;

  const platform::foundation::Url& URL() const { return *url_; }
  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::shared_ptr<CLSMachOSliceObject>>& slices() const { return slices_; }
  // SHA-1 (hex) of the slices' UUIDs joined in the order of their names.
  const std::string& instanceIdentifier();
  void enumerateUUIDs(const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const;
  std::shared_ptr<CLSMachOSliceObject> sliceForArchitecture(const std::string& name) const;
  // 40 lower-case hex digits of SHA-1 over the text up to its first NUL.
  static std::string hashNSString(const std::string& text);

 private:
  CLSMachOBinary() = default;
  std::optional<platform::foundation::Url> url_;
  std::filesystem::path path_;
  CLSMachOFile file_;
  std::vector<std::shared_ptr<CLSMachOSliceObject>> slices_;
  std::optional<std::string> instanceIdentifier_;
};

// A symbol bundle: <bundle>/Contents/Resources/DWARF/<first entry>.
class CLSdSYM {
 public:
  // nullptr unless the bundle folder and a non-empty DWARF folder exist.
  static std::shared_ptr<CLSdSYM> dSYMWithURL(const platform::foundation::Url& url);

  const std::filesystem::path& bundlePath() const { return bundle_; }
  // nullptr when the DWARF file does not open.
  const std::shared_ptr<CLSMachOBinary>& binary() const { return binary_; }
  std::optional<std::string> bundleIdentifier() const;
  std::optional<platform::foundation::Url> executableURL() const;
  std::optional<std::filesystem::path> executablePath() const;
  std::optional<std::string> bundleVersion() const;
  std::optional<std::string> shortBundleVersion() const;
  void enumerateUUIDs(const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const;

 private:
  std::filesystem::path bundle_;
  std::shared_ptr<CLSMachOBinary> binary_;
};

class CLSCodeMapping {
 public:
  static std::shared_ptr<CLSCodeMapping> mappingWithURL(const platform::foundation::Url& url);
  explicit CLSCodeMapping(platform::foundation::Url url) : url_(std::move(url)) {}
  const platform::foundation::Url& URL() const { return url_; }
  std::int32_t source() const { return source_; }
  void setSource(std::int32_t source) { source_ = source; }
  const std::optional<std::string>& sourceName() const { return sourceName_; }

 private:
  platform::foundation::Url url_;
  std::int32_t source_ = 0;
  std::optional<std::string> sourceName_;
};

}  // namespace kits
