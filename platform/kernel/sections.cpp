// Segment and section lookup in a Mach-O header (32- or 64-bit, as the
// header's magic says), as getsectbynamefromheader does.
#include <cstring>

#include "platform/kernel/loader.h"
#include "platform/kernel/macho.h"

namespace platform::kernel {

namespace {

bool sections_name_is(const char (&field)[16], const char* name) { return std::strncmp(field, name, 16) == 0; }

template <typename Header, typename Segment, typename Section>
bool sections_find(const std::uint8_t* bytes, std::uint32_t segment_cmd, const char* segment, const char* section,
                   SectionInfo* out) {
  Header header;
  std::memcpy(&header, bytes, sizeof header);
  std::size_t at = sizeof header;
  const std::size_t end = sizeof header + header.sizeofcmds;
  for (std::uint32_t i = 0; i < header.ncmds && at + sizeof(macho::LoadCommand) <= end; ++i) {
    macho::LoadCommand lc;
    std::memcpy(&lc, bytes + at, sizeof lc);
    if (lc.cmdsize < sizeof lc || lc.cmdsize > end - at) return false;
    if (lc.cmd == segment_cmd && lc.cmdsize >= sizeof(Segment)) {
      Segment seg;
      std::memcpy(&seg, bytes + at, sizeof seg);
      if (sections_name_is(seg.segname, segment)) {
        if (!section) {
          out->address = seg.vmaddr;
          out->size = seg.vmsize;
          return true;
        }
        for (std::uint32_t s = 0; s < seg.nsects; ++s) {
          const std::size_t sat = at + sizeof seg + s * sizeof(Section);
          if (sat + sizeof(Section) > at + lc.cmdsize) break;
          Section sect;
          std::memcpy(&sect, bytes + sat, sizeof sect);
          if (sections_name_is(sect.sectname, section)) {
            out->address = sect.addr;
            out->size = sect.size;
            return true;
          }
        }
      }
    }
    at += lc.cmdsize;
  }
  return false;
}

bool sections_lookup(const void* header, const char* segment, const char* section, SectionInfo* out) {
  if (!header || !segment || !out) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(header);
  std::uint32_t magic;
  std::memcpy(&magic, bytes, sizeof magic);
  if (magic == macho::kMagic64) {
    return sections_find<macho::Header64, macho::SegmentCommand64, macho::Section64>(bytes, macho::kLcSegment64,
                                                                                    segment, section, out);
  }
  if (magic == macho::kMagic32) {
    return sections_find<macho::Header32, macho::SegmentCommand32, macho::Section32>(bytes, macho::kLcSegment,
                                                                                    segment, section, out);
  }
  return false;
}

}  // namespace

bool find_segment(const void* header, const char* segment, SectionInfo* out) {
  return sections_lookup(header, segment, nullptr, out);
}

bool find_section(const void* header, const char* segment, const char* section, SectionInfo* out) {
  if (!section) return false;
  return sections_lookup(header, segment, section, out);
}

}  // namespace platform::kernel
