// Installed fonts: lookup by name table and file stem in the device's and the
// bundle's Fonts folders, and the checks of the table directory.
#include "platform/os/fonts.h"

#include "fixture.h"
#include "platform/testing/files.h"
#include "platform/testing/font_file.h"

namespace platform::os::test {
namespace {

using platform::testing::FontFile;
using foundation::Bytes;

// Every successful lookup must return this table content byte for byte.
const Bytes kFontsToken = FontFile::token_table(1, "abc");

void fonts_write(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(platform::testing::write_file(file, bytes)) << file;
}

// Sets the length field of the directory record `index`.
Bytes fonts_with_length(Bytes font, std::size_t index, std::uint32_t length) {
  // The sfnt header is 12 bytes and each table record 16, with the length in the record's last
  // four bytes, big-endian. For example, index 1 writes bytes 40 to 43.
  const std::size_t at = 12 + 16 * index + 12;
  for (int i = 0; i < 4; ++i) font[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return font;
}

struct FontsCase {
  const char* label;
  bool in_bundle;
  const char* file;
  Bytes font;
  const char* lookup;
  bool found;
};

// Each case writes one file, looks up a name and states whether the CRSH table is found. The found
// cases show that name IDs 4 and 6, a Mac Roman name converted to UTF-8, the file stem and OTTO
// fonts all match. The rest cover a family name, another name, a missing table, an unknown version
// and damaged directories.
std::vector<FontsCase> fonts_cases() {
  const Bytes named4 = FontFile().names({{4, "Divavozovid"}}).table("CRSH", kFontsToken).bytes();
  const Bytes good = FontFile::token_font("Divavozovid", kFontsToken);
  // This is the end of the header plus two table records, so cutting one byte short leaves the
  // directory incomplete. The header-only case is one byte short of the 12-byte header.
  const std::size_t records_end = 12 + 16 * 2;
  return {
      {"name ID 4", false, "a.ttf", named4, "Divavozovid", true},
      {"name ID 6", false, "a.ttf", FontFile().names({{6, "Divavozovid"}}).table("CRSH", kFontsToken).bytes(),
       "Divavozovid", true},
      {"Mac Roman name", false, "a.ttf",
       FontFile().names({{4, "Divavoz\x9avid", true}}).table("CRSH", kFontsToken).bytes(), "Divavoz\xc3\xb6vid", true},
      {"file stem", false, "Divavozovid.ttf", FontFile().table("CRSH", kFontsToken).bytes(), "Divavozovid", true},
      {"bundle Fonts", true, "a.otf", named4, "Divavozovid", true},
      {"OpenType outlines", false, "a.otf",
       FontFile(font_tag("OTTO")).names({{6, "Divavozovid"}}).table("CRSH", kFontsToken).bytes(), "Divavozovid", true},
      {"family name only", false, "a.ttf", FontFile().names({{1, "Divavozovid"}}).table("CRSH", kFontsToken).bytes(),
       "Divavozovid", false},
      {"other name", false, "a.ttf", good, "Helvetica", false},
      {"no such table", false, "a.ttf", FontFile().names({{4, "Divavozovid"}}).bytes(), "Divavozovid", false},
      {"unknown version", false, "Divavozovid.ttf",
       FontFile(0x00020000).names({{4, "Divavozovid"}}).table("CRSH", kFontsToken).bytes(), "Divavozovid", false},
      {"truncated directory", false, "Divavozovid.ttf", Bytes(good.begin(), good.begin() + records_end - 1),
       "Divavozovid", false},
      {"header only", false, "Divavozovid.ttf", Bytes(good.begin(), good.begin() + 11), "Divavozovid", false},
      {"table past the end", false, "Divavozovid.ttf", fonts_with_length(good, 1, 0x1000), "Divavozovid", false},
      {"offset and length wrap", false, "Divavozovid.ttf", fonts_with_length(good, 1, 0xfffffff0u), "Divavozovid",
       false},
      {"other table past the end", false, "Divavozovid.ttf",
       fonts_with_length(FontFile::token_font("Divavozovid", kFontsToken), 0, 0x1000), "Divavozovid", false},
  };
}

using FontsTest = OsTest;

TEST_F(FontsTest, FindsTheTableByNameOrStemAndChecksTheDirectory) {
  boot_device();
  // Each case's file is removed after its lookup, so no earlier font can answer for a later case.
  for (const auto& c : fonts_cases()) {
    SCOPED_TRACE(c.label);
    const fs::path folder = c.in_bundle ? bundle_ / "Fonts" : device_ / "Fonts";
    fonts_write(folder / c.file, c.font);
    const auto table = font_table(c.lookup, font_tag("CRSH"));
    if (c.found) {
      ASSERT_TRUE(table.has_value());
      EXPECT_EQ(*table, kFontsToken);
    } else {
      EXPECT_FALSE(table.has_value());
    }
    fs::remove(folder / c.file);
  }
}

TEST_F(FontsTest, DeviceFontsComeBeforeTheBundleAndBrokenFilesArePassedOver) {
  boot_device();
  const Bytes device_token = FontFile::token_table(1, "device");
  const Bytes bundle_token = FontFile::token_table(1, "bundle");
  fonts_write(bundle_ / "Fonts" / "b.ttf", FontFile::token_font("Divavozovid", bundle_token));
  fonts_write(device_ / "Fonts" / "a.ttf", FontFile::token_font("Divavozovid", device_token));
  // With a matching font in both folders, the device's font wins.
  EXPECT_EQ(font_table("Divavozovid", font_tag("CRSH")), device_token);

  // A damaged file of that name in the device folder: the bundle's font answers.
  const Bytes damaged = FontFile::token_font("Divavozovid", device_token);
  // Cut to 20 bytes, the device file is passed over, as is a .txt file whose stem is the name. The
  // lookup then goes on to the bundle.
  fonts_write(device_ / "Fonts" / "a.ttf", Bytes(damaged.begin(), damaged.begin() + 20));
  write_text(device_ / "Fonts" / "Divavozovid.txt", "not a font");
  EXPECT_EQ(font_table("Divavozovid", font_tag("CRSH")), bundle_token);
}

TEST_F(FontsTest, NothingBeforeBootOrForAnEmptyName) {
  fonts_write(device_ / "Fonts" / "Divavozovid.ttf", FontFile::token_font("Divavozovid", kFontsToken));
  // Before boot_device the same file is not found. Afterwards an empty name still finds nothing
  // while a font is installed.
  EXPECT_FALSE(font_table("Divavozovid", font_tag("CRSH")).has_value());
  boot_device();
  EXPECT_TRUE(font_table("Divavozovid", font_tag("CRSH")).has_value());
  EXPECT_FALSE(font_table("", font_tag("CRSH")).has_value());
}

TEST(FontsNameTableTest, SkipsRecordsOutsideTheTableAndOtherEncodings) {
  Bytes name = FontFile::name_table({{4, "Full"}, {6, "Post"}, {6, "Mac", true}, {4, "Gone"}});
  // The last record's string offset moves past the table; a record claims more names than exist.
  name[6 + 12 * 3 + 10] = 0x40;
  name[3] = 9;
  const Bytes font = FontFile().table("name", name).bytes();
  // Names come back in record order, and the record flagged as Mac Roman is read.
  EXPECT_EQ(sfnt_font_names(font), (std::vector<std::string>{"Full", "Post", "Mac"}));

  // Platform 2 (ISO) is not read.
  Bytes iso = FontFile::name_table({{4, "Iso"}});
  // Byte 7 is the low byte of the first record's platform ID.
  iso[7] = 2;
  EXPECT_TRUE(sfnt_font_names(FontFile().table("name", iso).bytes()).empty());
  // Four bytes hold no table directory, so there are no names.
  EXPECT_TRUE(sfnt_font_names(Bytes{0, 1, 0, 0}).empty());
  EXPECT_EQ(sfnt_table(font, font_tag("name")), name);
  // A tag is its four characters packed big-endian, with the first character in the high byte.
  EXPECT_EQ(font_tag("CRSH"), 0x43525348u);
}

}  // namespace
}  // namespace platform::os::test
