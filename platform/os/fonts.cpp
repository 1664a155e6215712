// Installed fonts: the sfnt table directory, the name table and the lookup
// of a font by name in the device's and the bundle's Fonts folders.
#include "platform/os/fonts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/foundation/fd_io.h"
#include "platform/foundation/text.h"
#include "platform/os/bundle.h"
#include "platform/os/system.h"

namespace platform::os {

namespace {

namespace fs = std::filesystem;
using foundation::Bytes;

// The only two values accepted as the 32-bit version at offset 0 of a font file; any other value
// makes fonts_directory_records refuse the bytes.
constexpr std::uint32_t kFontsTrueTypeVersion = 0x00010000;
constexpr std::uint32_t kFontsOpenTypeVersion = font_tag("OTTO");
constexpr std::uint32_t kFontsNameTag = font_tag("name");
// The file header is 12 bytes with the record count at offset 4, followed by 16-byte records; the
// name table starts with a 6-byte header (count at 2, storage offset at 4), followed by 12-byte
// records.
constexpr std::size_t kFontsHeaderSize = 12;
constexpr std::size_t kFontsRecordSize = 16;
constexpr std::size_t kFontsNameHeaderSize = 6;
constexpr std::size_t kFontsNameRecordSize = 12;

// Big-endian 16-bit read at `at`; callers keep `at + 1` inside `bytes`, since span indexing checks
// nothing.
std::uint16_t fonts_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Big-endian 32-bit read of bytes at..at+3, e.g. 00 01 00 00 gives 0x00010000; the caller keeps
// the range in bounds.
std::uint32_t fonts_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
         (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
}

// One directory record as read: the tag at record offset 0 and the table's file offset and length
// at 8 and 12; the field at 4 is not read.
struct FontsRecord {
  std::uint32_t tag;
  std::uint32_t offset;
  std::uint32_t length;
};

// The table directory; nullopt when the bytes are no sfnt font or any record
// (not only the one asked for) lies outside the file.
std::optional<std::vector<FontsRecord>> fonts_directory_records(std::span<const std::uint8_t> file) {
  // This also ensures that the version and the count at offset 4 can be read.
  if (file.size() < kFontsHeaderSize) return std::nullopt;
  const std::uint32_t version = fonts_u32(file, 0);
  if (version != kFontsTrueTypeVersion && version != kFontsOpenTypeVersion) return std::nullopt;
  const std::size_t count = fonts_u16(file, 4);
  // The subtraction cannot wrap because size >= 12 here; with count 3 the file needs at least 12 +
  // 3 * 16 = 60 bytes.
  if (file.size() - kFontsHeaderSize < count * kFontsRecordSize) return std::nullopt;
  std::vector<FontsRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kFontsHeaderSize + i * kFontsRecordSize;
    FontsRecord record{fonts_u32(file, at), fonts_u32(file, at + 8), fonts_u32(file, at + 12)};
    // The sum is taken in 64 bits so that an offset near 2^32 plus a length cannot wrap past the
    // check; a table ending exactly at the file's end passes.
    if (std::uint64_t(record.offset) + record.length > file.size()) return std::nullopt;
    records.push_back(record);
  }
  return records;
}

// The first record with the tag wins; fonts_directory_records has already checked every record, so
// the subspan stays inside `file`.
std::optional<std::span<const std::uint8_t>> fonts_find(std::span<const std::uint8_t> file,
                                                         const std::vector<FontsRecord>& records, std::uint32_t tag) {
  for (const auto& record : records) {
    if (record.tag == tag) return file.subspan(record.offset, record.length);
  }
  return std::nullopt;
}

// A table shorter than its header gives an empty list.
std::vector<std::string> fonts_names_in(std::span<const std::uint8_t> name) {
  std::vector<std::string> names;
  if (name.size() < kFontsNameHeaderSize) return names;
  const std::size_t count = fonts_u16(name, 2);
  const std::size_t storage = fonts_u16(name, 4);
  // A count larger than the records that fit is cut down rather than refused: a 30-byte table
  // holds (30 - 6) / 12 = 2 records whatever the count says.
  const std::size_t records = std::min(count, (name.size() - kFontsNameHeaderSize) / kFontsNameRecordSize);
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t at = kFontsNameHeaderSize + i * kFontsNameRecordSize;
    const std::uint16_t platform = fonts_u16(name, at);
    const std::uint16_t encoding = fonts_u16(name, at + 2);
    const std::uint16_t name_id = fonts_u16(name, at + 6);
    const std::size_t length = fonts_u16(name, at + 8);
    // A string's offset is relative to the storage area, which begins `storage` bytes from the
    // table start.
    const std::size_t offset = storage + fonts_u16(name, at + 10);
    if (name_id != 4 && name_id != 6) continue;
    // Written as `length > size - offset` so that no sum can wrap; a string that does not fit
    // skips only its own record, not the table.
    if (offset > name.size() || length > name.size() - offset) continue;
    const auto bytes = name.subspan(offset, length);
    std::optional<std::string> text;
    // Platforms 0 and 3 are read as UTF-16BE, platform 1 only with encoding 0 as Mac Roman; other
    // records, and any that fail to decode, add nothing.
    if (platform == 0 || platform == 3) {
      text = foundation::text::decode(bytes, foundation::text::Encoding::utf16be);
    } else if (platform == 1 && encoding == 0) {
      text = foundation::text::decode(bytes, foundation::text::Encoding::mac_roman);
    }
    if (text) names.push_back(std::move(*text));
  }
  return names;
}

// The regular files of a folder, sorted by name; none when it is missing.
std::vector<fs::path> fonts_files_in(const fs::path& folder) {
  // An empty path, as for a missing bundle, yields no files.
  std::vector<fs::path> files;
  if (folder.empty()) return files;
  std::error_code ec;
  // An error opening or stepping the folder ends the listing with what was gathered so far; an
  // entry whose type cannot be read is skipped.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  // Sorting makes the lookup order, and so which of two fonts with the same name wins, independent
  // of the directory's own order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Copies the table's bytes out of `file`, so the result outlives the span.
std::optional<Bytes> sfnt_table(std::span<const std::uint8_t> file, std::uint32_t tag) {
  const auto records = fonts_directory_records(file);
  if (!records) return std::nullopt;
  const auto table = fonts_find(file, *records, tag);
  if (!table) return std::nullopt;
  return Bytes(table->begin(), table->end());
}

// Empty when the bytes are no font or carry no name table.
std::vector<std::string> sfnt_font_names(std::span<const std::uint8_t> file) {
  const auto records = fonts_directory_records(file);
  if (!records) return {};
  const auto name = fonts_find(file, *records, kFontsNameTag);
  return name ? fonts_names_in(*name) : std::vector<std::string>{};
}

// Folders are searched device first, then bundle, each in sorted path order; the first matching
// file decides, even when it lacks the table.
std::optional<Bytes> font_table(std::string_view font_name, std::uint32_t tag) {
  if (font_name.empty()) return std::nullopt;
  // With no bundle path the second folder stays empty and contributes no files.
  const fs::path bundle = Bundle::main().path();
  for (const fs::path& folder : {fonts_directory(), bundle.empty() ? fs::path{} : bundle / "Fonts"}) {
    for (const fs::path& file : fonts_files_in(folder)) {
      Bytes bytes;
      // Files that cannot be read are passed over, as are files that are no fonts at the next
      // check.
      if (foundation::fd_io::read_file(file, bytes) != 0) continue;
      if (!fonts_directory_records(bytes)) continue;
      const auto names = sfnt_font_names(bytes);
      // A stem match is exact and case-sensitive: "Foo.ttf" matches "Foo" but not "foo".
      const bool named = file.stem().string() == font_name || std::find(names.begin(), names.end(), font_name) != names.end();
      // Returns here even when sfnt_table gives nullopt; later files are not tried.
      if (named) return sfnt_table(bytes, tag);
    }
  }
  return std::nullopt;
}

}  // namespace platform::os
