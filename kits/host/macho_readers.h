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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/url.h"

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
void FABMachOEnumerateSlices(const void* start, FABMachOSliceBlock block);
// Slices of `size` bytes at `start` (a mapping, or bytes of unknown origin):
// fat entries that do not lie inside are skipped.
void FABMachOEnumerateSlicesInRange(const void* start, std::size_t size, FABMachOSliceBlock block);

// Recognises the four Mach header magics; sets the record's cpu fields as
// stored and gives the first command and the command count. Unknown magic
// (or, for a bounded slice, a header that does not fit): nullptr and 0, the
// record unchanged.
void FABMachOSliceHeaderInfo(CLSMachOSlice* slice, const void** firstCommand, std::uint32_t* commandCount);
// "armv7s", "armv7k", "arm64e", "arm64", else the loader's name, else "unknown".
const char* FABMachOSliceArchitectureName(const CLSMachOSlice* slice);
// Each command in order, index from 1. For a bounded slice the walk stops at
// a command whose size is under 8 or runs past the slice, and a UUID,
// version-minimum or library command too short for its fields (or whose name
// does not end inside it) is not passed on.
void FABMachOSliceEnumerateLoadCommands(const CLSMachOSlice* slice, FABMachOLoadCommandBlock block);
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
