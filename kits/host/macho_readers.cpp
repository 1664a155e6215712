// Mach-O readers over mapped files and loaded images, and their object layer.
#include "kits/host/macho_readers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/foundation/plist.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/macho.h"
#include "platform/security/digest.h"

namespace kits {

namespace {

namespace macho = platform::kernel::macho;

// Indexed by a 4-bit nibble (0–15) to give one lower-case hex digit.
const char kReadersHex[] = "0123456789abcdef";

}  // namespace

// The record is zeroed first, so a failed open leaves fd at -1 and no mapping, and
// FABMachOFileClose then does nothing.
bool FABMachOFileOpen(CLSMachOFile* file, const char* path) {
  if (!file || !path) return false;
  *file = CLSMachOFile{};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The 16-byte floor and the regular-file check come before mapping, and each early return closes
  // the descriptor it opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) {
    ::close(fd);
    return false;
  }
  // The whole file is mapped read-only; the descriptor stays open in the record until
  // FABMachOFileClose.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  file->fd = fd;
  file->mappedSize = static_cast<std::uint64_t>(st.st_size);
  file->mappedFile = mapped;
  return true;
}

bool FABMachOFileOpenRunningImage(CLSMachOFile* file) {
  const CLSMachOSlice running = FABMachORunningImageHeader();
  // The main header's address is resolved to its image path; a nil path makes FABMachOFileOpen
  // return false.
  return FABMachOFileOpen(file, FABMachOImagePath(&running));
}

CLSMachOSlice FABMachORunningImageHeader() {
  CLSMachOSlice slice;
  // Image index 0 is taken as the main executable; the cpu fields come from the running host, not
  // from the header.
  const platform::kernel::Image* main = platform::kernel::image_at(0);
  slice.startAddress = main ? main->macho_header : nullptr;
  slice.cputype = static_cast<std::int32_t>(platform::kernel::local_cpu_type());
  slice.cpusubtype = static_cast<std::int32_t>(platform::kernel::local_cpu_subtype());
  return slice;
}

const char* FABMachOImagePath(const CLSMachOSlice* slice) {
  if (!slice || !slice->startAddress) return nullptr;
  const char* path = nullptr;
  if (!platform::kernel::address_info(reinterpret_cast<std::uintptr_t>(slice->startAddress), &path, nullptr)) {
    return nullptr;
  }
  return path;
}

void FABMachOFileClose(CLSMachOFile* file) {
  if (!file) return;
  // Unmaps only when both pointer and size are set, then resets the record so a second close does
  // nothing.
  if (file->mappedFile && file->mappedSize > 0) {
    ::munmap(const_cast<void*>(file->mappedFile), static_cast<std::size_t>(file->mappedSize));
  }
  if (file->fd >= 0) ::close(file->fd);
  *file = CLSMachOFile{};
}

void FABMachOFileEnumerateSlices(const CLSMachOFile* file, FABMachOSliceBlock block) {
  if (!file || !file->mappedFile) return;
  // The mapping size is passed on, so every slice gets an end and its reads are bounded.
  FABMachOEnumerateSlicesInRange(file->mappedFile, static_cast<std::size_t>(file->mappedSize), block);
}

const char* FABMachOSliceArchitectureName(const CLSMachOSlice* slice) {
  if (!slice) return "unknown";
  const auto type = static_cast<std::uint32_t>(slice->cputype), subtype = static_cast<std::uint32_t>(slice->cpusubtype);
  // Arm subtypes are checked before the loader's table: for example, cputype arm64 with subtype 2
  // gives "arm64e"; pairs not listed fall back to the loader's name.
  if (type == macho::kCpuTypeArm && subtype == 11) return "armv7s";
  if (type == macho::kCpuTypeArm && subtype == 12) return "armv7k";
  if (type == macho::kCpuTypeArm64 && subtype == 2) return "arm64e";
  if (type == macho::kCpuTypeArm64 && subtype == 0) return "arm64";
  const char* name = platform::kernel::architecture_name(type, subtype);
  return name ? name : "unknown";
}

CLSMachOSlice FABMachOSliceFromHeader(const void* header) {
  CLSMachOSlice slice;
  // Only the start is set: cpu fields stay zero and end stays nullptr, so the slice is read as
  // unbounded loaded memory.
  slice.startAddress = header;
  return slice;
}

bool FABMachOSliceIs64Bit(const CLSMachOSlice* slice) {
  // Tests the 64-bit ABI flag bit in the cpu type; a null slice counts as not 64-bit.
  return slice && (static_cast<std::uint32_t>(slice->cputype) & macho::kCpuArchAbi64) != 0;
}

const std::uint8_t* FABMachOUUIDCommandBytes(const void* command) {
  // The 16 UUID bytes follow the 8-byte command number and size.
  return command ? static_cast<const std::uint8_t*>(command) + 8 : nullptr;
}

const char* FABMachODylibCommandName(const void* command) {
  if (!command) return nullptr;
  // The name offset stored at byte 8 is relative to the start of the command; nothing is
  // bounds-checked here, and for bounded slices the walker's soundness check covers it.
  return static_cast<const char*>(command) + detail::readers_u32(static_cast<const std::uint8_t*>(command) + 8);
}

FABMachOVersion FABMachOVersionFromPacked(std::uint32_t packed) {
  // Packed as 16 bits major, 8 minor, 8 bugfix: 0x000E0201 gives 14.2.1.
  return {packed >> 16, (packed >> 8) & 0xFFu, packed & 0xFFu};
}

FABMachOVersion FABMachOVersionMinOSVersion(const void* command) {
  // In a version-minimum command the OS version sits at byte 8 and the SDK version at byte 12.
  return FABMachOVersionFromPacked(detail::readers_u32(static_cast<const std::uint8_t*>(command) + 8));
}

FABMachOVersion FABMachOVersionMinSDKVersion(const void* command) {
  return FABMachOVersionFromPacked(detail::readers_u32(static_cast<const std::uint8_t*>(command) + 12));
}

std::string FABMachOUUIDString(const std::uint8_t* bytes) {
  std::string out;
  if (!bytes) return out;
  out.reserve(32);
  // Each byte becomes two lower-case hex digits, high nibble first, with no dashes: 0xA3 gives
  // "a3".
  for (int i = 0; i < 16; ++i) {
    out += kReadersHex[bytes[i] >> 4];
    out += kReadersHex[bytes[i] & 0xF];
  }
  return out;
}

std::optional<std::string> FABMachOVersionString(const FABMachOVersion* version) {
  if (!version) return std::nullopt;
  // 48 bytes hold three 10-digit numbers plus two dots and the terminator.
  char text[48];
  std::snprintf(text, sizeof text, "%u.%u.%u", version->major, version->minor, version->bugfix);
  return std::string(text);
}

// ---- objects -------------------------------------------------------------

std::shared_ptr<CLSMachOSliceObject> CLSMachOSliceObject::runningSlice() {
  const CLSMachOSlice running = FABMachORunningImageHeader();
  // The running slice has no end, so its load commands are read unbounded.
  return std::make_shared<CLSMachOSliceObject>(&running);
}

CLSMachOSliceObject::CLSMachOSliceObject(const CLSMachOSlice* slice) : slice_(slice ? *slice : CLSMachOSlice{}) {
  // A null slice leaves a default record whose nil start ends the walk at once, so all fields stay
  // empty. If several version-minimum or UUID commands appear, the last one wins; libraries are
  // appended in command order.
  FABMachOSliceEnumerateLoadCommands(&slice_, [this](std::uint32_t cmd, std::uint32_t, const void* command,
                                                     std::uint32_t) {
    switch (cmd) {
      case kFABMachOVersionMinMacOSX:
      case kFABMachOVersionMinIPhoneOS:
      case kFABMachOVersionMinTVOS:
      case kFABMachOVersionMinWatchOS:
        minimumOSVersion_ = FABMachOVersionMinOSVersion(command);
        linkedSDKVersion_ = FABMachOVersionMinSDKVersion(command);
        break;
      case kFABMachOLoadDylib:
        // The name is copied into a std::string up to its terminating NUL.
        linkedDylibs_.emplace_back(FABMachODylibCommandName(command));
        break;
      case kFABMachOUUID:
        uuid_ = FABMachOUUIDString(FABMachOUUIDCommandBytes(command));
        break;
      default:
        break;
    }
  });
}

std::string CLSMachOSliceObject::architectureName() const { return FABMachOSliceArchitectureName(&slice_); }

std::shared_ptr<CLSMachOBinary> CLSMachOBinary::MachOBinaryWithPath(const std::filesystem::path& path) {
  return initWithURL(platform::foundation::Url::file(path));
}

std::shared_ptr<CLSMachOBinary> CLSMachOBinary::initWithURL(const platform::foundation::Url& url) {
  if (!url.is_file_url()) return nullptr;
  // Built with new because the constructor is private. If the open fails, the zeroed record makes
  // the destructor's close do nothing.
  std::shared_ptr<CLSMachOBinary> binary(new CLSMachOBinary());
  binary->url_ = url;
  binary->path_ = url.file_path();
  if (!FABMachOFileOpen(&binary->file_, binary->path_.c_str())) return nullptr;
  // The block captures `binary` by reference; this holds because slice enumeration calls it
  // synchronously.
  FABMachOFileEnumerateSlices(&binary->file_, [&binary](CLSMachOSlice slice) {
    binary->slices_.push_back(std::make_shared<CLSMachOSliceObject>(&slice));
  });
  return binary;
}

CLSMachOBinary::~CLSMachOBinary() { FABMachOFileClose(&file_); }

const std::string& CLSMachOBinary::instanceIdentifier() {
  // Computed once and cached; later calls return the stored string.
  if (!instanceIdentifier_) {
    std::vector<std::shared_ptr<CLSMachOSliceObject>> sorted = slices_;
    // A stable sort by architecture name makes the result independent of fat entry order: slices
    // arm64e then arm64 join arm64's UUID first. A slice without a UUID contributes nothing.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a->architectureName() < b->architectureName(); });
    std::string joined;
    for (const auto& s : sorted) joined += s->uuid().value_or("");
    instanceIdentifier_ = hashNSString(joined);
  }
  return *instanceIdentifier_;
}

void CLSMachOBinary::enumerateUUIDs(
    const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const {
  for (const auto& s : slices_) block(s->uuid().value_or(""), s->architectureName());
}

std::shared_ptr<CLSMachOSliceObject> CLSMachOBinary::sliceForArchitecture(const std::string& name) const {
  for (const auto& s : slices_) {
    // The first slice with a matching name is returned; nullptr when none matches.
    if (s->architectureName() == name) return s;
  }
  return nullptr;
}

std::string CLSMachOBinary::hashNSString(const std::string& text) {
  // The view built from c_str() ends at the first NUL, so bytes after an embedded NUL are not
  // hashed.
  const std::string_view upto(text.c_str());  // up to the first NUL
  const auto digest = platform::security::sha1(platform::security::bytes_of(upto));
  std::string out;
  for (std::uint8_t b : digest) {
    out += kReadersHex[b >> 4];
    out += kReadersHex[b & 0xF];
  }
  return out;
}

std::shared_ptr<CLSdSYM> CLSdSYM::dSYMWithURL(const platform::foundation::Url& url) {
  if (!url.is_file_url()) return nullptr;
  // The error_code overloads make a missing or unreadable path return nullptr instead of throwing.
  std::error_code ec;
  const std::filesystem::path bundle = url.file_path();
  if (!std::filesystem::is_directory(bundle, ec)) return nullptr;
  const std::filesystem::path dwarf = bundle / "Contents" / "Resources" / "DWARF";
  if (!std::filesystem::is_directory(dwarf, ec)) return nullptr;
  std::vector<std::filesystem::path> entries;
  // Collects files and folders at every depth; any iteration error stops the loop, and the check
  // below then returns nullptr.
  for (auto it = std::filesystem::recursive_directory_iterator(dwarf, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec || entries.empty()) return nullptr;
  // Sorting makes the first entry the lexicographically smallest path, so the choice does not
  // depend on directory order; binary_ may still be nullptr if that file does not open.
  std::sort(entries.begin(), entries.end());
  auto dsym = std::make_shared<CLSdSYM>();
  dsym->bundle_ = bundle;
  dsym->binary_ = CLSMachOBinary::MachOBinaryWithPath(entries.front());
  return dsym;
}

namespace {

std::optional<std::string> readers_info_string(const std::filesystem::path& bundle, std::string_view key) {
  // Info.plist is read from disk on each call; nothing is cached.
  auto info = platform::foundation::plist::read_file(bundle / "Contents" / "Info.plist");
  if (!info) return std::nullopt;
  if (const std::string* s = (*info)[key].string()) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CLSdSYM::bundleIdentifier() const {
  std::optional<std::string> id = readers_info_string(bundle_, "CFBundleIdentifier");
  constexpr std::string_view prefix = "com.apple.xcode.dsym.";
  // The prefix is removed only at the start: "com.apple.xcode.dsym.com.example.App" gives
  // "com.example.App".
  if (id && id->rfind(prefix, 0) == 0) id->erase(0, prefix.size());
  return id;
}

std::optional<platform::foundation::Url> CLSdSYM::executableURL() const {
  if (!binary_) return std::nullopt;
  return binary_->URL();
}

std::optional<std::filesystem::path> CLSdSYM::executablePath() const {
  if (!binary_) return std::nullopt;
  return binary_->path();
}

std::optional<std::string> CLSdSYM::bundleVersion() const { return readers_info_string(bundle_, "CFBundleVersion"); }

std::optional<std::string> CLSdSYM::shortBundleVersion() const {
  return readers_info_string(bundle_, "CFBundleShortVersionString");
}

void CLSdSYM::enumerateUUIDs(
    const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const {
  // Does nothing when the DWARF binary did not open.
  if (binary_) binary_->enumerateUUIDs(block);
}

std::shared_ptr<CLSCodeMapping> CLSCodeMapping::mappingWithURL(const platform::foundation::Url& url) {
  return std::make_shared<CLSCodeMapping>(url);
}

}  // namespace kits
