// The image list: ELF images found by dl_iterate_phdr, each with a synthetic
// Mach-O 64 header and its load commands built in memory this module owns.
#include "platform/kernel/loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/kernel/macho.h"
#include "platform/kernel/safe_read.h"

namespace platform::kernel {

namespace {

// Marks a header offset as absent: the command was not written into that header block.
constexpr std::size_t kLoaderNone = static_cast<std::size_t>(-1);

// One image as found, before its header is laid out.
struct LoaderFound {
  std::string path;
  std::intptr_t slide = 0;
  const void* phdr = nullptr;        // with the slide, identifies the loaded object
  std::uintptr_t low = 0, high = 0;  // span of its PT_LOAD segments
  std::vector<std::uint8_t> build_id;
  std::vector<std::string> needed;
  // Addresses before the slide; size 0 = absent.
  std::uint64_t text_vaddr = 0, text_size = 0;  // first PT_LOAD to the end of the last executable one
  std::uint64_t code_vaddr = 0, code_size = 0;  // the executable PT_LOAD
  std::uint64_t data_vaddr = 0, data_size = 0;  // the first writable PT_LOAD
  std::uint64_t eh_frame_hdr_vaddr = 0, eh_frame_hdr_size = 0;
  std::uint64_t eh_frame_vaddr = 0, eh_frame_size = 0;
};

// The header block of one image; 8-aligned like a real header.
struct LoaderHeader {
  // Backs the header block with 64-bit words, so the block is 8-aligned; `size` counts bytes, and
  // the block holds `size / 8` words.
  std::unique_ptr<std::uint64_t[]> words;
  std::size_t size = 0;
  // Byte offset of the LC_ENCRYPTION_INFO_64 command inside the block, set only for the main
  // program. set_boot_facts uses it to patch cryptid in place.
  std::size_t encryption_offset = kLoaderNone;
  // Byte offset of the version-min command. set_boot_facts uses it to rewrite version and sdk
  // after the block is built.
  std::size_t version_offset = kLoaderNone;
  std::uint8_t* bytes() const { return reinterpret_cast<std::uint8_t*>(words.get()); }
};

// Deques: entries only ever get appended, and references to them stay valid.
struct ImageList {
  // Every deque here is parallel: index i in each describes the same image, and loader_append
  // pushes to all of them together. Each Image points into `paths` and `headers`.
  std::deque<LoaderHeader> headers;
  std::deque<std::uintptr_t> low, high;
  std::deque<std::pair<const void*, std::intptr_t>> keys;  // program headers and slide
  std::deque<std::string> paths;  // never shrinks: superseded main paths stay readable
  std::deque<Image> images;
  unsigned long long adds = 0, subs = 0;  // the loader's counters when last compared
};

// One registration from add_image_callbacks. The pair as a whole is compared to keep duplicates
// out.
struct LoaderCallbacks {
  ImageCallback added;
  ImageCallback removed;
};

// A function-local static, so the mutex exists on first use regardless of static initialisation
// order.
platform::Mutex& list_mutex() {
  static platform::Mutex m;
  return m;
}
// Built lazily by locked_list and freed only by reset_for_testing. Every load and store shown here
// happens with list_mutex() held.
std::atomic<ImageList*> g_list{nullptr};
BootFacts g_facts GUARDED_BY(list_mutex());
std::vector<LoaderCallbacks>& loader_callbacks() REQUIRES(list_mutex()) {
  // Allocated once and never deleted, so the vector is never destroyed at exit; reset_for_testing
  // only empties it.
  static auto* callbacks = new std::vector<LoaderCallbacks>;
  return *callbacks;
}
// Set while this thread runs callbacks: a callback's own image_at does not refresh again.
thread_local bool t_loader_in_callbacks = false;

// Only an exact "app_store" distribution gives 1, anything else gives 0. strncmp is bounded by the
// field size, so an unterminated field is still compared safely.
std::uint32_t cryptid_for(const BootFacts& facts) {
  return std::strncmp(facts.distribution, "app_store", sizeof facts.distribution) == 0 ? 1u : 0u;
}

// "13.5.1" -> 13.5.1 packed; missing or malformed parts are 0.
std::uint32_t version_for(const BootFacts& facts) {
  std::uint32_t parts[3] = {0, 0, 0};
  const char* p = facts.system_version;
  // Each pass reads one decimal part and stops at the first part that does not start with a digit.
  // For "13.5.1": 13, then 5, then 1, and the loop breaks at the terminator. "13" alone gives {13,
  // 0, 0}; "x" gives {0, 0, 0}.
  for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; ++i) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 10);
    // Clamps each part to 0xFFFF before it is stored, whatever strtoul returns.
    parts[i] = v > 0xFFFFu ? 0xFFFFu : static_cast<std::uint32_t>(v);
    if (*end != '.') break;
    p = end + 1;
  }
  // Clamps the minor and patch parts to 0xFF before packing; the major part keeps its 0xFFFF
  // limit.
  return macho::pack_version(parts[0], parts[1] > 0xFF ? 0xFF : parts[1], parts[2] > 0xFF ? 0xFF : parts[2]);
}

std::string main_program_path() {
  char buf[PATH_MAX];
  // readlink does not write a terminator, so the string is built from the returned length. A
  // failure gives an empty string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A non-empty main_executable from the boot facts wins over the kernel's link.
std::string main_path_for(const BootFacts& facts) {
  return facts.main_executable[0] ? std::string(facts.main_executable) : main_program_path();
}

// The NT_GNU_BUILD_ID note of one PT_NOTE segment's bytes: where its
// descriptor starts and its length. Allocation-free, so the crash-time image
// pass uses it too.
bool loader_find_build_id(const std::uint8_t* notes, std::size_t size, std::size_t align,
                          const std::uint8_t** desc, std::size_t* desc_size) {
  // Rounds up to `align`, which must be a power of two for the mask to work. With align 4: 4 stays
  // 4 and 5 becomes 8.
  auto pad = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
  std::size_t offset = 0;
  while (size - offset >= 12) {
    std::uint32_t namesz, descsz, type;
    // memcpy rather than a cast, because note words inside a buffer need not be aligned.
    std::memcpy(&namesz, notes + offset, 4);
    std::memcpy(&descsz, notes + offset + 4, 4);
    std::memcpy(&type, notes + offset + 8, 4);
    const std::size_t name_at = offset + 12;
    // The bounds checks are written as subtractions from `size`, so a huge namesz or descsz cannot
    // overflow the sum.
    if (namesz > size - name_at) return false;
    const std::size_t desc_at = name_at + pad(namesz);
    if (desc_at > size || descsz > size - desc_at) return false;
    // The name is the 4 bytes "GNU" plus its terminator. A note of any other owner or type is
    // skipped.
    if (type == NT_GNU_BUILD_ID && namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0) {
      *desc = notes + desc_at;
      *desc_size = descsz;
      return true;
    }
    // Steps past the padded descriptor. Example with align 4, namesz 4, descsz 20 at offset 0:
    // name_at 12, desc_at 16, next note at 36.
    offset = desc_at + pad(descsz);
    if (offset > size) return false;
  }
  return false;
}

// The NT_GNU_BUILD_ID note of one PT_NOTE segment, when it holds one.
bool loader_read_build_id(const std::uint8_t* notes, std::size_t size, std::size_t align,
                          std::vector<std::uint8_t>* out) {
  const std::uint8_t* desc = nullptr;
  std::size_t desc_size = 0;
  // When no build id is found, `out` is left as it was.
  if (!loader_find_build_id(notes, size, align, &desc, &desc_size)) return false;
  out->assign(desc, desc + desc_size);
  return true;
}

// One pointer of .eh_frame_hdr in its DW_EH_PE encoding; 0 when unsupported.
std::uint64_t loader_read_encoded(const std::uint8_t* at, std::uint8_t encoding, const std::uint8_t* hdr) {
  std::uint64_t value = 0;
  // The low nibble picks the stored format. Bits 0x70 pick what the value is relative to.
  switch (encoding & 0x0F) {
    // The 8-byte formats are taken as read; absptr is read as 8 bytes, which matches 64-bit
    // pointers.
    case 0x00: case 0x04: case 0x0C: std::memcpy(&value, at, 8); break;             // absptr, udata8, sdata8
    case 0x03: { std::uint32_t v; std::memcpy(&v, at, 4); value = v; break; }       // udata4
    // sdata4 is sign-extended, so negative offsets subtract when added below.
    case 0x0B: { std::int32_t v; std::memcpy(&v, at, 4); value = static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); break; }
    default: return 0;
  }
  // pcrel adds the address of the field itself; datarel adds the start of .eh_frame_hdr. Other
  // bases return 0, which the caller treats as "no .eh_frame".
  switch (encoding & 0x70) {
    case 0x00: return value;
    case 0x10: return value + reinterpret_cast<std::uintptr_t>(at);   // pcrel
    case 0x30: return value + reinterpret_cast<std::uintptr_t>(hdr);  // datarel
    default: return 0;
  }
}

// The segments and frame sections of one image, from its program headers.
void loader_segments(const dl_phdr_info* info, LoaderFound* f) {
  // Stays true until the first PT_LOAD, so first_vaddr can start from that segment's address.
  bool first = true;
  std::uint64_t first_vaddr = 0, code_end = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      if (first || ph.p_vaddr < first_vaddr) first_vaddr = ph.p_vaddr;
      first = false;
      // code_end tracks the highest end of any executable segment. code_vaddr and code_size keep
      // the first executable segment met.
      if ((ph.p_flags & PF_X) && ph.p_vaddr + ph.p_memsz > code_end) {
        code_end = ph.p_vaddr + ph.p_memsz;
        if (f->code_size == 0) {
          f->code_vaddr = ph.p_vaddr;
          f->code_size = ph.p_memsz;
        }
      }
      if ((ph.p_flags & PF_W) && f->data_size == 0) {
        f->data_vaddr = ph.p_vaddr;
        f->data_size = ph.p_memsz;
      }
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      f->eh_frame_hdr_vaddr = ph.p_vaddr;
      f->eh_frame_hdr_size = ph.p_memsz;
    }
  }
  // Without any PT_LOAD there is no text span, and the frame lookup is skipped too.
  if (first) return;
  f->text_vaddr = first_vaddr;
  // Example: PT_LOAD at 0 (read-only) and at 0x1000 (executable, memsz 0x5000) give text 0 to
  // 0x6000. Zero when no executable segment ends above the first load.
  f->text_size = code_end > first_vaddr ? code_end - first_vaddr : 0;
  // The header is a version byte (1), then the eh_frame_ptr encoding, two more encoding bytes, and
  // the encoded pointer at offset 4. 0xFF is the "omitted" encoding.
  if (f->eh_frame_hdr_size >= 8) {
    const auto* hdr = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + f->eh_frame_hdr_vaddr);
    if (hdr[0] == 1 && hdr[1] != 0xFF) {
      const std::uint64_t eh_frame = loader_read_encoded(hdr + 4, hdr[1], hdr);
      // Turns the absolute address back into a pre-slide address; results not above the slide are
      // dropped.
      if (eh_frame > info->dlpi_addr) f->eh_frame_vaddr = eh_frame - info->dlpi_addr;
    }
  }
  // .eh_frame has no size of its own in memory: it runs to the end of its segment.
  for (ElfW(Half) i = 0; f->eh_frame_vaddr && i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && f->eh_frame_vaddr >= ph.p_vaddr && f->eh_frame_vaddr < ph.p_vaddr + ph.p_memsz) {
      f->eh_frame_size = ph.p_vaddr + ph.p_memsz - f->eh_frame_vaddr;
    }
  }
  // Keeps vaddr and size both set or both zero.
  if (f->eh_frame_size == 0) f->eh_frame_vaddr = 0;
}

// Called once per loaded object by dl_iterate_phdr; returning 0 continues the walk through every
// object.
int loader_collect(dl_phdr_info* info, std::size_t, void* out) {
  auto* found = static_cast<std::vector<LoaderFound>*>(out);
  LoaderFound f;
  f.path = info->dlpi_name ? info->dlpi_name : "";
  f.slide = static_cast<std::intptr_t>(info->dlpi_addr);
  f.phdr = info->dlpi_phdr;
  loader_segments(info, &f);
  const ElfW(Dyn)* dynamic = nullptr;
  std::size_t dynamic_count = 0;
  bool first_load = true;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      // low and high are absolute addresses, with the slide added. The text/code/data fields stay
      // pre-slide.
      if (first_load || start < f.low) f.low = start;
      if (first_load || start + ph.p_memsz > f.high) f.high = start + ph.p_memsz;
      first_load = false;
    } else if (ph.p_type == PT_NOTE && f.build_id.empty()) {
      // Only the first PT_NOTE holding a build id is used. Any alignment other than 8 is treated
      // as 4.
      loader_read_build_id(reinterpret_cast<const std::uint8_t*>(start), ph.p_memsz, ph.p_align == 8 ? 8 : 4,
                           &f.build_id);
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(start);
      // The entry count is bounded by the segment size; the loop below also stops at DT_NULL.
      dynamic_count = ph.p_memsz / sizeof(ElfW(Dyn));
    }
  }
  if (dynamic) {
    std::uintptr_t strtab = 0;
    std::vector<std::uintptr_t> offsets;
    for (std::size_t i = 0; i < dynamic_count && dynamic[i].d_tag != DT_NULL; ++i) {
      if (dynamic[i].d_tag == DT_STRTAB) strtab = dynamic[i].d_un.d_ptr;
      if (dynamic[i].d_tag == DT_NEEDED) offsets.push_back(dynamic[i].d_un.d_val);
    }
    // The dynamic loader relocates DT_STRTAB in place for most objects, not all.
    if (strtab != 0 && !(strtab >= f.low && strtab < f.high)) strtab += info->dlpi_addr;
    // Names are read only when the string table lies inside this image's load span; otherwise
    // `needed` stays empty.
    if (strtab >= f.low && strtab < f.high) {
      // Each DT_NEEDED value is an offset into the string table, giving a NUL-terminated library
      // name.
      for (std::uintptr_t o : offsets) f.needed.emplace_back(reinterpret_cast<const char*>(strtab + o));
    }
  }
  // The first object reported with no name gets the path from /proc/self/exe. build() then
  // replaces that path with main_path_for anyway.
  if (found->empty() && f.path.empty()) f.path = main_program_path();
  found->push_back(std::move(f));
  return 0;
}

// Writes through memcpy, so `at` need not be aligned for T.
template <typename T>
void loader_put(std::uint8_t* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
}

// One section with its pre-slide address; size 0 means the section is left out.
struct LoaderSection {
  const char* name;
  std::uint64_t vaddr, size;
};

// Mach-O names fill all 16 bytes, without a terminator when they need them all.
void loader_put_name(char (&field)[16], const char* name) {
  // Caps the copy at 16 bytes and zero-fills the rest. "__eh_frame_hdr" (14 chars) gets 2 zero
  // bytes.
  const std::size_t length = ::strnlen(name, sizeof field);
  std::memcpy(field, name, length);
  std::memset(field + length, 0, sizeof field - length);
}

// An LC_SEGMENT_64 with the sections that are present; returns its size.
std::size_t loader_put_segment(std::uint8_t* at, const char* name, std::uint64_t vaddr, std::uint64_t size,
                               const LoaderSection* sections, std::size_t count) {
  // With `at` null, only the size is computed. loader_header sizes the block that way first, and
  // the sizes match because both calls get the same section list and only each section's presence
  // changes the size.
  macho::SegmentCommand64 seg{};
  seg.cmd = macho::kLcSegment64;
  loader_put_name(seg.segname, name);
  seg.vmaddr = vaddr;
  seg.vmsize = size;
  // filesize is set equal to vmsize.
  seg.filesize = size;
  std::size_t written = sizeof seg;
  for (std::size_t i = 0; i < count; ++i) {
    // Absent sections are skipped, so nsects and cmdsize count only the sections written.
    if (sections[i].size == 0) continue;
    macho::Section64 sect{};
    loader_put_name(sect.sectname, sections[i].name);
    loader_put_name(sect.segname, name);
    sect.addr = sections[i].vaddr;
    sect.size = sections[i].size;
    if (at) std::memcpy(at + written, &sect, sizeof sect);
    written += sizeof sect;
    ++seg.nsects;
  }
  seg.cmdsize = static_cast<std::uint32_t>(written);
  if (at) std::memcpy(at, &seg, sizeof seg);
  return written;
}

// Writes the commands in this order: encryption info (main program only), uuid (when a build id
// exists), version-min, __TEXT, __DATA, then one load-dylib per needed library. `commands` must
// match that layout exactly.
LoaderHeader loader_header(const LoaderFound& f, bool main_program, const BootFacts& facts) {
  const LoaderSection text_sections[] = {
      {"__text", f.code_vaddr, f.code_size},
      {"__eh_frame", f.eh_frame_vaddr, f.eh_frame_size},
      {"__eh_frame_hdr", f.eh_frame_hdr_vaddr, f.eh_frame_hdr_size},
  };
  const std::size_t text_command = loader_put_segment(nullptr, "__TEXT", 0, 0, text_sections, 3);
  const std::size_t data_command = loader_put_segment(nullptr, "__DATA", 0, 0, nullptr, 0);
  std::size_t commands = sizeof(macho::VersionMinCommand) + text_command + data_command;
  if (main_program) commands += sizeof(macho::EncryptionInfo64);
  if (!f.build_id.empty()) commands += sizeof(macho::UuidCommand);
  for (const std::string& name : f.needed) commands += (sizeof(macho::DylibCommand) + name.size() + 1 + 7) & ~std::size_t{7};

  LoaderHeader h;
  h.size = sizeof(macho::Header64) + commands;
  // make_unique value-initialises the words, which supplies each dylib name's NUL, the padding
  // bytes, and zeros in any unused space.
  h.words = std::make_unique<std::uint64_t[]>(h.size / 8);  // zeroed
  std::uint8_t* b = h.bytes();
  std::size_t at = sizeof(macho::Header64);
  std::uint32_t ncmds = 0;

  if (main_program) {
    macho::EncryptionInfo64 c{};
    c.cmd = macho::kLcEncryptionInfo64;
    c.cmdsize = sizeof c;
    c.cryptid = cryptid_for(facts);
    h.encryption_offset = at;
    loader_put(b + at, c);
    at += sizeof c;
    ++ncmds;
  }
  if (!f.build_id.empty()) {
    macho::UuidCommand c{};
    c.cmd = macho::kLcUuid;
    c.cmdsize = sizeof c;
    // Build ids longer than 16 bytes are cut; shorter ones leave the rest of the zeroed uuid as
    // zeros.
    std::memcpy(c.uuid, f.build_id.data(), f.build_id.size() < 16 ? f.build_id.size() : 16);
    loader_put(b + at, c);
    at += sizeof c;
    ++ncmds;
  }
  {
    macho::VersionMinCommand c{};
    c.cmd = macho::kLcVersionMinIphoneos;
    c.cmdsize = sizeof c;
    // version and sdk get the same packed value; set_boot_facts rewrites both through
    // version_offset.
    c.version = c.sdk = version_for(facts);
    h.version_offset = at;
    loader_put(b + at, c);
    at += sizeof c;
    ++ncmds;
  }
  at += loader_put_segment(b + at, "__TEXT", f.text_vaddr, f.text_size, text_sections, 3);
  at += loader_put_segment(b + at, "__DATA", f.data_vaddr, f.data_size, nullptr, 0);
  ncmds += 2;
  for (const std::string& name : f.needed) {
    macho::DylibCommand c{};
    c.cmd = macho::kLcLoadDylib;
    c.cmdsize = static_cast<std::uint32_t>((sizeof c + name.size() + 1 + 7) & ~std::size_t{7});
    // The name follows the fixed part of the command directly; name_offset is counted from the
    // start of the command.
    c.name_offset = sizeof c;
    loader_put(b + at, c);
    std::memcpy(b + at + sizeof c, name.data(), name.size());
    at += c.cmdsize;
    ++ncmds;
  }

  macho::Header64 header{};
  header.magic = macho::kMagic64;
  header.cputype = local_cpu_type();
  header.cpusubtype = local_cpu_subtype();
  header.filetype = main_program ? macho::kFileTypeExecute : macho::kFileTypeDylib;
  header.ncmds = ncmds;
  // sizeofcmds covers the load commands only, not the Mach-O header before them.
  header.sizeofcmds = static_cast<std::uint32_t>(commands);
  loader_put(b, header);
  return h;
}

struct LoaderCounts {
  unsigned long long adds = 0, subs = 0;
  bool known = false;
};

int loader_count(dl_phdr_info* info, std::size_t size, void* out) {
  auto* counts = static_cast<LoaderCounts*>(out);
  // When dl_phdr_info is too small to hold dlpi_subs, the counters are unavailable and `known`
  // stays false.
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counts->adds = info->dlpi_adds;
    counts->subs = info->dlpi_subs;
    counts->known = true;
  }
  // Returning nonzero stops dl_iterate_phdr after the first object.
  return 1;  // the counters are the same in every entry
}

// Pushes to every parallel deque at once, so index i stays aligned across them. The Image's path
// and header point at the elements just pushed.
void loader_append(ImageList* list, LoaderFound&& found, bool main_program, const BootFacts& facts) {
  list->headers.push_back(loader_header(found, main_program, facts));
  list->low.push_back(found.low);
  list->high.push_back(found.high);
  list->keys.emplace_back(found.phdr, found.slide);
  list->paths.push_back(std::move(found.path));
  list->images.push_back({list->paths.back().c_str(), list->headers.back().bytes(), found.slide});
}

// The counters are read before the objects are collected. A load or unload that lands between the
// two calls moves the counters past the stored values, so the next refresh rescans.
ImageList* build(const BootFacts& facts) {
  LoaderCounts counts;
  ::dl_iterate_phdr(loader_count, &counts);
  std::vector<LoaderFound> found;
  ::dl_iterate_phdr(loader_collect, &found);
  // Index 0 is taken as the main program: it gets the boot-facts path, the executable file type
  // and the encryption command.
  if (!found.empty()) found.front().path = main_path_for(facts);
  auto list = std::make_unique<ImageList>();
  list->adds = counts.adds;
  list->subs = counts.subs;
  for (std::size_t i = 0; i < found.size(); ++i) loader_append(list.get(), std::move(found[i]), i == 0, facts);
  // Ownership passes to g_list through locked_list.
  return list.release();
}

// The list, built on first use; list_mutex() must be held.
ImageList& locked_list() REQUIRES(list_mutex()) {
  // A relaxed load is enough here because the caller holds list_mutex(), as does every writer.
  if (ImageList* l = g_list.load(std::memory_order_relaxed)) return *l;
  ImageList* l = build(g_facts);
  g_list.store(l, std::memory_order_release);
  return *l;
}

// What one refresh found, handed to the callbacks outside the lock.
struct LoaderChanges {
  std::vector<const Image*> added, removed;
  std::vector<LoaderCallbacks> callbacks;
};

// Brings the list up to the dynamic loader's state when its counters moved.
LoaderChanges loader_refresh_locked() REQUIRES(list_mutex()) {
  LoaderChanges changes;
  ImageList& l = locked_list();
  LoaderCounts counts;
  ::dl_iterate_phdr(loader_count, &counts);
  // When the counters are unknown, the list is never refreshed and stays as first built.
  if (!counts.known || (counts.adds == l.adds && counts.subs == l.subs)) return changes;
  l.adds = counts.adds;
  l.subs = counts.subs;
  std::vector<LoaderFound> found;
  ::dl_iterate_phdr(loader_collect, &found);
  // Indexed by list position. Index 0 is never marked seen, and the loops below skip it, so the
  // main program is never removed.
  std::vector<bool> seen(l.images.size(), false);
  std::vector<LoaderFound*> fresh;
  for (std::size_t f = 1; f < found.size(); ++f) {  // the main program never changes
    bool known = false;
    for (std::size_t i = 1; i < l.images.size(); ++i) {
      // Unloaded entries are passed over, so an object loaded again at the same address gets a new
      // entry.
      if (!l.images[i].unloaded && l.keys[i] == std::make_pair(found[f].phdr, found[f].slide)) {
        seen[i] = known = true;
        break;
      }
    }
    if (!known) fresh.push_back(&found[f]);
  }
  for (std::size_t i = 1; i < l.images.size(); ++i) {
    if (!seen[i] && !l.images[i].unloaded) {
      // Entries are flagged, never erased, so Image pointers already handed out stay valid.
      l.images[i].unloaded = true;
      changes.removed.push_back(&l.images[i]);
    }
  }
  for (LoaderFound* f : fresh) {
    // Appended after the removal pass, so new entries are never checked against `seen`, which was
    // sized before them.
    loader_append(&l, std::move(*f), false, g_facts);
    changes.added.push_back(&l.images.back());
  }
  // A copy, so the callbacks can run after the lock is released while other threads register more.
  changes.callbacks = loader_callbacks();
  return changes;
}

// Removals are announced before additions. Each image goes to every callback in registration
// order.
void loader_announce(const LoaderChanges& changes) {
  if (changes.added.empty() && changes.removed.empty()) return;
  // Set so that list calls made from a callback on this thread skip loader_refresh instead of
  // starting a nested refresh.
  t_loader_in_callbacks = true;
  for (const Image* image : changes.removed) {
    for (const LoaderCallbacks& c : changes.callbacks) {
      if (c.removed) c.removed(*image);
    }
  }
  for (const Image* image : changes.added) {
    for (const LoaderCallbacks& c : changes.callbacks) {
      if (c.added) c.added(*image);
    }
  }
  t_loader_in_callbacks = false;
}

void loader_refresh() {
  if (t_loader_in_callbacks) return;
  LoaderChanges changes;
  {
    platform::MutexLock lock(list_mutex());
    // The lock is released before announcing, so callbacks can call image_at and other functions
    // that take list_mutex().
    changes = loader_refresh_locked();
  }
  loader_announce(changes);
}

// Copies the whole field and forces the last byte to NUL, so the stored text is terminated even if
// the source was not.
template <std::size_t N>
void loader_copy_text(char (&to)[N], const char (&from)[N]) {
  std::memcpy(to, from, N);
  to[N - 1] = '\0';
}

struct LoaderArch {
  const char* name;
  std::uint32_t cputype, cpusubtype;
};
// Generic entry of each type first.
constexpr LoaderArch kLoaderArchs[] = {
    {"x86_64", macho::kCpuTypeX86_64, 3},  {"x86_64h", macho::kCpuTypeX86_64, 8},
    {"i386", macho::kCpuTypeX86, 3},       {"arm", macho::kCpuTypeArm, 0},
    {"armv4t", macho::kCpuTypeArm, 5},     {"armv6", macho::kCpuTypeArm, 6},
    {"armv5", macho::kCpuTypeArm, 7},      {"xscale", macho::kCpuTypeArm, 8},
    {"armv7", macho::kCpuTypeArm, 9},      {"armv7f", macho::kCpuTypeArm, 10},
    {"armv7s", macho::kCpuTypeArm, 11},    {"armv7k", macho::kCpuTypeArm, 12},
    {"armv6m", macho::kCpuTypeArm, 14},    {"armv7m", macho::kCpuTypeArm, 15},
    {"armv7em", macho::kCpuTypeArm, 16},   {"arm64", macho::kCpuTypeArm64, 0},
    {"arm64v8", macho::kCpuTypeArm64, 1},  {"arm64e", macho::kCpuTypeArm64, 2},
    {"arm64_32", 0x0200000Cu, 1},          {"ppc", 18, 0},
    {"ppc64", 0x01000012u, 0},
};

// The GNU build-id of a PT_NOTE segment's bytes into the object's uuid
// (crash time: no allocation).
void loader_safe_build_id(const std::uint8_t* notes, std::size_t size, std::size_t align, LoadedObject* object) {
  const std::uint8_t* desc = nullptr;
  std::size_t desc_size = 0;
  if (!loader_find_build_id(notes, size, align, &desc, &desc_size)) return;
  // Copies at most 16 bytes; a shorter build id leaves the rest of uuid as it was.
  std::memcpy(object->uuid, desc, desc_size < 16 ? desc_size : 16);
  object->has_uuid = true;
}

}  // namespace

// Stores the facts. If the list is already built, also patches the existing headers in place:
// version and sdk in every header, cryptid and path for the main program.
void set_boot_facts(const BootFacts& facts) {
  platform::MutexLock lock(list_mutex());
  loader_copy_text(g_facts.distribution, facts.distribution);
  loader_copy_text(g_facts.system_version, facts.system_version);
  loader_copy_text(g_facts.main_executable, facts.main_executable);
  ImageList* l = g_list.load(std::memory_order_relaxed);
  if (!l || l->headers.empty()) return;
  const std::uint32_t version = version_for(g_facts);
  for (const LoaderHeader& h : l->headers) {
    if (h.version_offset == kLoaderNone) continue;
    // offsetof lets one field be rewritten without rebuilding the whole command.
    loader_put(h.bytes() + h.version_offset + offsetof(macho::VersionMinCommand, version), version);
    loader_put(h.bytes() + h.version_offset + offsetof(macho::VersionMinCommand, sdk), version);
  }
  const LoaderHeader& main_header = l->headers.front();
  if (main_header.encryption_offset != kLoaderNone) {
    loader_put(main_header.bytes() + main_header.encryption_offset + offsetof(macho::EncryptionInfo64, cryptid),
               cryptid_for(g_facts));
  }
  std::string path = main_path_for(g_facts);
  // The new path is appended to `paths` and only the pointer moves. The old path stays in the
  // deque, so strings read earlier remain valid.
  if (path != l->images.front().path) {
    l->paths.push_back(std::move(path));
    l->images.front().path = l->paths.back().c_str();
  }
}

// The refresh and the count take the lock separately, so the count can already differ from what
// the refresh saw.
std::size_t image_count() {
  loader_refresh();
  platform::MutexLock lock(list_mutex());
  return locked_list().images.size();
}

// The pointer stays valid until reset_for_testing. Unloaded images are included; callers check
// `unloaded`.
const Image* image_at(std::size_t index) {
  loader_refresh();
  platform::MutexLock lock(list_mutex());
  const ImageList& l = locked_list();
  return index < l.images.size() ? &l.images[index] : nullptr;
}

// A duplicate pair is registered only once, but `added` is still replayed for every loaded image
// on each call.
void add_image_callbacks(ImageCallback added, ImageCallback removed) {
  loader_refresh();
  std::vector<const Image*> loaded;
  {
    platform::MutexLock lock(list_mutex());
    auto& callbacks = loader_callbacks();
    bool known = false;
    for (const LoaderCallbacks& c : callbacks) known = known || (c.added == added && c.removed == removed);
    if (!known) callbacks.push_back({added, removed});
    for (const Image& image : locked_list().images) {
      if (!image.unloaded) loaded.push_back(&image);
    }
  }
  // The replay runs outside the lock, so `added` may call back into this module.
  if (!added) return;
  for (const Image* image : loaded) added(*image);
}

// Refreshes after the load, so callbacks for any new images run on this thread before the handle
// is returned.
void* dlopen(const char* path, int flags) {
  void* handle = ::dlopen(path, flags);
  loader_refresh();
  return handle;
}

// Refreshes after the unload, so removal callbacks run on this thread before the result is
// returned.
int dlclose(void* handle) {
  const int result = ::dlclose(handle);
  loader_refresh();
  return result;
}

// Does not refresh; an out-of-range index gives an empty span.
std::span<const std::uint8_t> image_header_bytes(std::size_t index) {
  platform::MutexLock lock(list_mutex());
  const ImageList& l = locked_list();
  if (index >= l.headers.size()) return {};
  return {l.headers[index].bytes(), l.headers[index].size};
}

bool address_info(std::uintptr_t address, const char** image_path, const char** symbol) {
  return address_info(address, image_path, symbol, nullptr);
}

bool address_info(std::uintptr_t address, const char** image_path, const char** symbol,
                  std::uintptr_t* symbol_start) {
  // The outputs are cleared first, so on a false return they hold null or 0.
  if (image_path) *image_path = nullptr;
  if (symbol) *symbol = nullptr;
  if (symbol_start) *symbol_start = 0;
  platform::MutexLock lock(list_mutex());
  const ImageList& l = locked_list();
  // An address inside a synthetic header block maps to that image's path, with no symbol. Unloaded
  // images are included here.
  for (std::size_t i = 0; i < l.headers.size(); ++i) {
    const auto start = reinterpret_cast<std::uintptr_t>(l.headers[i].bytes());
    // Written as a subtraction so start + size cannot overflow.
    if (address >= start && address - start < l.headers[i].size) {
      if (image_path) *image_path = l.images[i].path;
      return true;
    }
  }
  Dl_info info{};
  const bool resolved = ::dladdr(reinterpret_cast<const void*>(address), &info) != 0;
  const bool named = resolved && info.dli_sname;
  const auto name_symbol = [&] {
    if (symbol && named) *symbol = info.dli_sname;
    if (symbol_start && named) *symbol_start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  };
  // A match in an image's load span reports the list's path, so the main program shows its
  // boot-facts path rather than dladdr's name.
  for (std::size_t i = 0; i < l.images.size(); ++i) {
    if (!l.images[i].unloaded && address >= l.low[i] && address < l.high[i]) {
      if (image_path) *image_path = l.images[i].path;
      name_symbol();
      return true;
    }
  }
  // Last resort: dladdr's file name, used only when dladdr resolved the address and named a file.
  if (!resolved || !info.dli_fname) return false;
  if (image_path) *image_path = info.dli_fname;
  name_symbol();
  return true;
}

// Feature bits are masked off first. An exact match wins; otherwise the first entry of the same
// cputype is used. An arm cputype with subtype 13, which is not listed, gives "arm".
const char* architecture_name(std::uint32_t cputype, std::uint32_t cpusubtype) {
  const std::uint32_t subtype = cpusubtype & ~macho::kCpuSubtypeFeatureMask;
  for (const LoaderArch& a : kLoaderArchs) {
    if (a.cputype == cputype && a.cpusubtype == subtype) return a.name;
  }
  for (const LoaderArch& a : kLoaderArchs) {
    if (a.cputype == cputype) return a.name;
  }
  return nullptr;
}

// Chosen at compile time from the build target.
std::uint32_t local_cpu_type() {
#if defined(__aarch64__)
  return macho::kCpuTypeArm64;
#else
  return macho::kCpuTypeX86_64;
#endif
}

std::uint32_t local_cpu_subtype() {
#if defined(__aarch64__)
  return macho::kCpuSubtypeArm64All;
#else
  return macho::kCpuSubtypeX86_64All;
#endif
}

namespace {

// Copies the zero-terminated name at `source` into `buffer` through safe
// reads, one page's piece at a time (a piece reads whole or not at all): the
// copy, cut (and *cut set) at the first unreadable page or when the buffer is
// full; nullptr when nothing reads.
const char* loader_safe_copy_name(const char* source, char* buffer, std::size_t size, bool* cut) {
  *cut = false;
  // A null source gives an empty string, not nullptr, and *cut stays false.
  if (source == nullptr) return "";
  // Reads are split at 4096-byte boundaries, so one unreadable page does not lose the bytes before
  // it.
  constexpr std::uintptr_t kPage = 4096;
  std::size_t used = 0;
  while (used + 1 < size) {
    const auto at = reinterpret_cast<std::uintptr_t>(source) + used;
    // Each piece ends at the next page boundary: a source at address 0x1FF0 reads 16 bytes first.
    std::size_t piece = kPage - at % kPage;
    if (piece > size - 1 - used) piece = size - 1 - used;
    if (!safe_read(source + used, buffer + used, piece)) {
      // nullptr only when the very first piece fails; later failures keep what was read.
      if (used == 0) return nullptr;
      break;
    }
    for (std::size_t i = 0; i < piece; ++i) {
      if (buffer[used + i] == '\0') return buffer;
    }
    used += piece;
  }
  // Reached when the buffer fills or a later page fails, with no terminator found; the copy is
  // terminated and marked cut.
  buffer[used] = '\0';
  *cut = true;
  return buffer;
}

}  // namespace

// Walks the dynamic loader's link_map list through safe_read only, with no allocation or locks,
// and returns the number of objects passed to `visit`.
std::size_t safe_enumerate_loaded_objects(LoadedObjectVisitor visit, void* context) {
  if (visit == nullptr) return 0;
  r_debug debug{};
  // r_debug is copied first, so reading r_map never touches memory that fails to read.
  if (!safe_read(&_r_debug, &debug, sizeof debug)) return 0;
  std::size_t visited = 0;
  char name[kLoadedObjectPathMax];
  const link_map* at = debug.r_map;
  // The object's first page: its header, program headers and notes are
  // usually all there, so one read serves them (each read is a system call).
  alignas(8) std::uint8_t page[4096];
  // Capped at 4096 steps, so a looping or damaged list still ends.
  for (std::size_t steps = 0; at != nullptr && steps < 4096; ++steps) {
    link_map map{};
    if (!safe_read(at, &map, sizeof map)) break;
    at = map.l_next;
    ElfW(Ehdr) header{};
    const auto base = static_cast<std::uintptr_t>(map.l_addr);
    // Objects with a zero load bias are skipped.
    if (base == 0) continue;
    // The page copy is used only when base is page-aligned and the whole page reads.
    const bool paged = base % sizeof page == 0 && safe_read(reinterpret_cast<const void*>(base), page, sizeof page);
    const auto from_page = [&](std::uintptr_t address, void* out, std::size_t length) {
      // Serves the read from the page copy when it lies wholly inside it; otherwise falls back to
      // a direct safe_read.
      if (paged && address >= base && address - base <= sizeof page && length <= sizeof page - (address - base)) {
        std::memcpy(out, page + (address - base), length);
        return true;
      }
      return safe_read(reinterpret_cast<const void*>(address), out, length);
    };
    if (!from_page(base, &header, sizeof header)) continue;
    // Requires ELF magic, native-size program headers, and 1 to 64 of them, so they fit in phdrs.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phnum == 0 || header.e_phnum > 64) {
      continue;
    }
    ElfW(Phdr) phdrs[64];
    if (!from_page(base + header.e_phoff, phdrs, header.e_phnum * sizeof(ElfW(Phdr)))) continue;
    LoadedObject object{};
    // path may be nullptr when no byte of the name reads.
    object.path = loader_safe_copy_name(map.l_name, name, sizeof name, &object.path_cut);
    object.slide = static_cast<std::intptr_t>(map.l_addr);
    bool first = true;
    std::uint64_t first_vaddr = 0, code_end = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
      const ElfW(Phdr)& ph = phdrs[i];
      if (ph.p_type == PT_LOAD) {
        if (first || ph.p_vaddr < first_vaddr) first_vaddr = ph.p_vaddr;
        first = false;
        if ((ph.p_flags & PF_X) && ph.p_vaddr + ph.p_memsz > code_end) code_end = ph.p_vaddr + ph.p_memsz;
      } else if (ph.p_type == PT_GNU_EH_FRAME) {
        object.eh_frame_hdr = base + ph.p_vaddr;
      } else if (ph.p_type == PT_NOTE && !object.has_uuid) {
        // At most 512 note bytes are read, so a build id beyond that is not found.
        std::uint8_t notes[512];
        const std::size_t size = ph.p_memsz < sizeof notes ? ph.p_memsz : sizeof notes;
        // Skips only this note segment; the loop goes on to the next program header.
        if (!from_page(base + ph.p_vaddr, notes, size)) continue;
        loader_safe_build_id(notes, size, ph.p_align ? ph.p_align : 4, &object);
      }
    }
    // Objects without an executable segment above their lowest load are not visited.
    if (first || code_end <= first_vaddr) continue;
    object.text_base = base + first_vaddr;
    object.text_size = code_end - first_vaddr;
    // `object` and its path live in this function's buffers, which the next object overwrites; the
    // visitor must copy anything it keeps.
    visit(object, context);
    ++visited;
  }
  return visited;
}

// Deletes the list, so every Image pointer and header span handed out before now dangles.
void reset_for_testing() {
  platform::MutexLock lock(list_mutex());
  delete g_list.exchange(nullptr, std::memory_order_acq_rel);
  g_facts = BootFacts{};
  loader_callbacks().clear();
}

}  // namespace platform::kernel
