#pragma once
// Mach-O bytes for the reader tests: thin headers with chosen commands, fat
// files over them, and helpers to write them to a temporary file.
// Pure builders: any thread.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kits::test {

using MachOBytes = std::vector<std::uint8_t>;

inline void macho_put32(MachOBytes& b, std::uint32_t v) {
  const auto at = b.size();
  b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}
inline void macho_put_big32(MachOBytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One load command's bytes (cmd, cmdsize = 8 + body, body).
inline MachOBytes macho_command(std::uint32_t cmd, const MachOBytes& body) {
  MachOBytes c;
  macho_put32(c, cmd);
  macho_put32(c, static_cast<std::uint32_t>(8 + body.size()));
  c.insert(c.end(), body.begin(), body.end());
  return c;
}
inline MachOBytes macho_uuid(std::uint8_t first) {
  MachOBytes body;
  for (int i = 0; i < 16; ++i) body.push_back(static_cast<std::uint8_t>(first + i * 0x11));
  return macho_command(27, body);
}
inline MachOBytes macho_version_min(std::uint32_t cmd, std::uint32_t version, std::uint32_t sdk) {
  MachOBytes body;
  macho_put32(body, version);
  macho_put32(body, sdk);
  return macho_command(cmd, body);
}
inline MachOBytes macho_dylib(const std::string& name) {
  MachOBytes body;
  macho_put32(body, 24);  // name offset from the command's start
  macho_put32(body, 0);
  macho_put32(body, 0x10000);
  macho_put32(body, 0x10000);
  body.insert(body.end(), name.begin(), name.end());
  body.push_back(0);
  while ((body.size() + 8) % 8) body.push_back(0);
  return macho_command(12, body);
}

// A thin header (64-bit unless `bits32`) followed by the commands.
inline MachOBytes macho_thin(std::uint32_t cputype, std::uint32_t cpusubtype, const std::vector<MachOBytes>& commands,
                             bool bits32 = false) {
  MachOBytes b;
  std::uint32_t size = 0;
  for (const auto& c : commands) size += static_cast<std::uint32_t>(c.size());
  macho_put32(b, bits32 ? 0xFEEDFACEu : 0xFEEDFACFu);
  macho_put32(b, cputype);
  macho_put32(b, cpusubtype);
  macho_put32(b, 2);
  macho_put32(b, static_cast<std::uint32_t>(commands.size()));
  macho_put32(b, size);
  macho_put32(b, 0);
  if (!bits32) macho_put32(b, 0);
  for (const auto& c : commands) b.insert(b.end(), c.begin(), c.end());
  return b;
}

struct MachOFatEntry {
  std::uint32_t cputype, cpusubtype;
  MachOBytes slice;
};
// A big-endian fat file; slices 16-aligned after the entries.
inline MachOBytes macho_fat(const std::vector<MachOFatEntry>& entries) {
  MachOBytes b;
  macho_put_big32(b, 0xCAFEBABEu);
  macho_put_big32(b, static_cast<std::uint32_t>(entries.size()));
  std::size_t offset = 8 + 20 * entries.size();
  std::vector<std::size_t> offsets;
  for (const auto& e : entries) {
    offset = (offset + 15) & ~std::size_t{15};
    offsets.push_back(offset);
    offset += e.slice.size();
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    macho_put_big32(b, entries[i].cputype);
    macho_put_big32(b, entries[i].cpusubtype);
    macho_put_big32(b, static_cast<std::uint32_t>(offsets[i]));
    macho_put_big32(b, static_cast<std::uint32_t>(entries[i].slice.size()));
    macho_put_big32(b, 4);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    b.resize(offsets[i], 0);
    b.insert(b.end(), entries[i].slice.begin(), entries[i].slice.end());
  }
  return b;
}

}  // namespace kits::test
