// The compiled-in MIME type table (checked sorted at compile time) and the
// PNG header reader.
#include "platform/os/media.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::os {

namespace {

// One row of the table: an extension in lower case without its dot, and its MIME type; both views
// point at string literals, which lets the table be constexpr.
struct MimeEntry {
  std::string_view extension, type;
};

// Sorted by extension for binary search.
constexpr std::array<MimeEntry, 58> kMimeTable{{
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"avi", "video/avi"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"caf", "audio/x-caf"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"},
    {"gz", "application/x-gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/x-m4a"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"plist", "application/x-plist"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "text/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/vnd.wave"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

// Requires strictly increasing extensions, so a duplicate also fails the static_assert; a prefix
// sorts first, as "aif" before "aiff" and "woff" before "woff2".
constexpr bool table_sorted() {
  for (std::size_t i = 1; i < kMimeTable.size(); ++i) {
    if (!(kMimeTable[i - 1].extension < kMimeTable[i].extension)) return false;
  }
  return true;
}

// Big-endian 32-bit read; callers check that four bytes remain.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

// ".PNG" becomes "png" before the search: one leading dot is removed and only ASCII A-Z are
// lowered, so any other byte is compared as given.
std::string mime_type_for_extension(std::string_view extension) {
  static_assert(table_sorted(), "kMimeTable must stay sorted by extension");
  // Only one dot is removed: "..png" keeps a dot and finds nothing.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // lower_bound gives the first entry not less than the key; the equality test below tells a hit
  // from the place where a missing key would sit.
  auto it = std::lower_bound(kMimeTable.begin(), kMimeTable.end(), lower,
                             [](const MimeEntry& e, const std::string& key) { return e.extension < key; });
  if (it != kMimeTable.end() && it->extension == lower) return std::string(it->type);
  // Also the answer for an empty extension.
  return "application/octet-stream";
}

std::optional<std::pair<int, int>> png_size(std::span<const std::uint8_t> bytes) {
  // The fixed 8-byte PNG signature; bytes that do not start with it are refused at once.
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
  std::size_t at = 8;
  bool skipped_cgbi = false;
  // Each pass needs the chunk's 4-byte length and 4-byte type.
  while (at + 8 <= bytes.size()) {
    std::uint32_t length = be32(bytes.data() + at);
    const std::uint8_t* type = bytes.data() + at + 4;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      // IHDR must hold at least the 8 bytes of width and height, which sit at chunk offsets 8 and
      // 12.
      if (length < 8 || at + 16 > bytes.size()) return std::nullopt;
      std::uint32_t w = be32(bytes.data() + at + 8), h = be32(bytes.data() + at + 12);
      // A zero size, or one above the int range, is refused, so the casts below keep their values.
      if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return std::nullopt;
      return std::pair<int, int>{static_cast<int>(w), static_cast<int>(h)};
    }
    if (skipped_cgbi || std::memcmp(type, "CgBI", 4) != 0) return std::nullopt;  // IHDR must come first
    skipped_cgbi = true;
    // For example, a CgBI chunk of length 4 moves `at` from 8 to 24, where IHDR must then begin.
    at += std::size_t{12} + length;  // length, type, data, CRC
  }
  // Reached when the bytes end before an IHDR chunk header.
  return std::nullopt;
}

}  // namespace platform::os
