#pragma once
// PNG bytes of a chosen pixel size for the icon tests: signature, IHDR, an
// IDAT and IEND, each chunk with its CRC.
// Pure builders: any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace kits::test {

inline std::uint32_t png_fixture_crc(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline std::string png_fixture_big32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string png_fixture_chunk(const std::string& type, const std::string& data) {
  return png_fixture_big32(static_cast<std::uint32_t>(data.size())) + type + data +
         png_fixture_big32(png_fixture_crc(type + data));
}

// A `width` x `height` PNG; `tag` varies the bytes (and so the hash) of equal sizes.
inline std::string png_fixture(std::uint32_t width, std::uint32_t height, char tag = 0) {
  const std::string ihdr = png_fixture_big32(width) + png_fixture_big32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_fixture_chunk("IHDR", ihdr) +
         png_fixture_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8) + std::string(1, tag)) +
         png_fixture_chunk("IEND", "");
}

}  // namespace kits::test
