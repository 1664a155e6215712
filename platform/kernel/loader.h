#pragma once
// The process's loaded images, presented as Mach-O headers. Each ELF image of
// the process (dl_iterate_phdr order: the main program first) gets a small
// Mach-O 64 header in platform-owned memory: x86_64, file type 2 for the main
// program and 6 for shared objects, followed by its load commands:
// - the main program only: an encryption-info command whose cryptid is 1
//   exactly when the boot facts name the "app_store" distribution;
// - LC_UUID: the first 16 bytes of the image's GNU build-id, zero-padded when
//   shorter (no command for an image without build-id);
// - LC_VERSION_MIN_IPHONEOS: the boot facts' system version as both the
//   minimum and the SDK version (0.0.0 before boot);
// - one LC_LOAD_DYLIB per DT_NEEDED name, in the image's order;
// - LC_SEGMENT_64 "__TEXT" from the first loadable segment to the end of the
//   last executable one (vmaddr + slide is real memory), with the sections
//   "__text" (the executable segment), "__eh_frame" (the real .eh_frame, found
//   through .eh_frame_hdr) and "__eh_frame_hdr" (PT_GNU_EH_FRAME), each only
//   when present; LC_SEGMENT_64 "__DATA" (the first writable segment), with no
//   sections ("__crash_info" never exists).
// The main program's path is the boot facts' main executable (the bundle's
// executable), else /proc/self/exe.
//
// The list is built on first use. It follows the dynamic loader: a refresh
// compares dl_phdr_info's dlpi_adds/dlpi_subs with the last values (the C
// library loads NSS and gconv modules itself) and appends new images and marks
// unloaded ones (`unloaded`); entries are never removed. The dlopen/dlclose
// wrappers, add_image_callbacks, image_count and image_at refresh. Later boot
// facts update the main entry's path, its cryptid and every version command in
// place. Entries, headers and paths stay valid until reset_for_testing(). Any
// thread may read it; none of this runs at crash time.
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::kernel {

// What the kernel is told at boot (os::boot fills it); it reads no profile itself.
// Every field is NUL-terminated.
struct BootFacts {
  char distribution[32] = {};        // "development", "app_store", "enterprise"
  char system_version[32] = {};      // "13.5"
  char main_executable[4096] = {};   // the bundle's executable; empty: /proc/self/exe
};
// Takes the facts; an image list already built follows them.
void set_boot_facts(const BootFacts& facts);

struct Image {
  const char* path;
  const void* macho_header;
  std::intptr_t slide;
  bool unloaded = false;  // set (under the list's lock) when the image went away
};

std::size_t image_count();
// nullptr past the end.
const Image* image_at(std::size_t index);
// The synthetic header of image `index` with its load commands (32 +
// sizeofcmds bytes); empty past the end.
std::span<const std::uint8_t> image_header_bytes(std::size_t index);

// dladdr over the image list: the path of the image that holds `address`
// (a synthetic header's bytes count as its image) and the nearest exported
// symbol (nullptr when none, and always for a header address). Images
// loaded after the list was built answer with the dynamic loader's own path.
// False when no image holds the address. Either output may be nullptr.
bool address_info(std::uintptr_t address, const char** image_path, const char** symbol);
// The same, with the start address of the symbol found (0 when there is none).
bool address_info(std::uintptr_t address, const char** image_path, const char** symbol,
                  std::uintptr_t* symbol_start);

// One object of the dynamic linker's own list, read at crash time.
inline constexpr std::size_t kLoadedObjectPathMax = 1024;
struct LoadedObject {
  // The linker's name for it ("" for the main program), copied through safe
  // reads into the walk's own buffer (valid during the visit only): cut at
  // the first unreadable byte or kLoadedObjectPathMax - 1 bytes (path_cut),
  // nullptr when not even its first byte reads.
  const char* path;
  bool path_cut = false;
  std::intptr_t slide;              // l_addr
  std::uintptr_t text_base = 0;     // first PT_LOAD + slide, as the image's __TEXT segment
  std::uint64_t text_size = 0;      // to the end of the last executable PT_LOAD
  std::uintptr_t eh_frame_hdr = 0;  // PT_GNU_EH_FRAME + slide; 0 when absent
  std::uint8_t uuid[16] = {};       // the first 16 bytes of the GNU build-id, zero-padded
  bool has_uuid = false;
};
// Walks the dynamic linker's list of loaded objects (_r_debug's link maps,
// every image mapped by any dlopen, not only this module's wrappers) and
// calls `visit` for each object whose ELF header and program headers read.
// Crash time: async-signal-safe, takes no lock (the list is read through
// safe reads, so a list changed under it ends the walk early instead of
// faulting), at most 4096 objects. The count of objects visited.
using LoadedObjectVisitor = void (*)(const LoadedObject& object, void* context);
std::size_t safe_enumerate_loaded_objects(LoadedObjectVisitor visit, void* context);

// Image changes. `added` runs at once, on the calling thread, for every
// loaded image, then both run for each change on the thread whose call
// (a wrapper, image_count, image_at) noticed it. Registering a pair again
// only announces the loaded images again. Either function may be nullptr.
using ImageCallback = void (*)(const Image&);
void add_image_callbacks(ImageCallback added, ImageCallback removed);
// ::dlopen / ::dlclose followed by a refresh.
void* dlopen(const char* path, int flags);
int dlclose(void* handle);

// A segment or section of a Mach-O header (64- or 32-bit by its magic), as
// getsectbynamefromheader finds it: the address before the slide and the size.
struct SectionInfo {
  std::uint64_t address;
  std::uint64_t size;
};
bool find_segment(const void* header, const char* segment, SectionInfo* out);
bool find_section(const void* header, const char* segment, const char* section, SectionInfo* out);

// The architecture-information name of a cpu type and subtype ("x86_64",
// "arm64", "armv7", ...): the exact pair, else the type's generic name, else
// nullptr. The subtype's feature bits are ignored.
const char* architecture_name(std::uint32_t cputype, std::uint32_t cpusubtype);
// This host's cpu type and subtype, as the synthetic headers carry them.
std::uint32_t local_cpu_type();
std::uint32_t local_cpu_subtype();

// Drops the image list, the boot facts and the image callbacks (platform::testing::reset()).
void reset_for_testing();

}  // namespace platform::kernel
