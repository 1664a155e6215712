#pragma once
// Installed fonts: a table of a font found by name in <device>/Fonts, then in
// <bundle>/Fonts. The sfnt table directory and the name table are read here,
// with every offset and length checked against the file. No state; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace platform::os {

// A table tag from its four characters: font_tag("CRSH") == 0x43525348.
constexpr std::uint32_t font_tag(const char (&text)[5]) {
  return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
         (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// The bytes of table `tag` of the first installed font named `font_name`: a
// font matches by its full name or PostScript name (name IDs 4 and 6, in
// UTF-16BE or Mac Roman) or by its file stem. Files that are no sfnt font
// (version 0x00010000 or "OTTO") or whose table directory points outside the
// file are passed over. nullopt when no font matches, before boot, or when
// the matching font has no such table.
std::optional<foundation::Bytes> font_table(std::string_view font_name, std::uint32_t tag);

// ---- one font file in memory -------------------------------------------------
// The bytes of table `tag` of an sfnt font file; nullopt when the bytes are no
// font, a directory record lies outside them, or the table is absent.
std::optional<foundation::Bytes> sfnt_table(std::span<const std::uint8_t> file, std::uint32_t tag);
// Name IDs 4 and 6 of the font's name table, decoded to UTF-8 (records that
// lie outside the table or do not decode are skipped), in record order.
std::vector<std::string> sfnt_font_names(std::span<const std::uint8_t> file);

}  // namespace platform::os
