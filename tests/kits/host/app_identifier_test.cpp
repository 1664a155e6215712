// The application identity from the bundle's executable (the running image's
// header as sim::boot writes it, or a fat fixture put in its place) and the
// icon search over the Info.plist fields and the bundle's PNG files.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>

#include "kits/host/app_identifier.h"
#include "kits/host/app_info.h"
#include "kits/host/host_log.h"
#include "tests/kits/host/macho_fixture.h"
#include "platform/kernel/loader.h"
#include "platform/testing/files.h"
#include "tests/kits/host/png_fixture.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

using platform::foundation::Array;
using platform::foundation::Dict;
using platform::foundation::Value;

// Every icon field is set to a form that finds nothing silently (whatever the
// harness's default Info.plist holds), then the case's own fields over them.
testing::HarnessOptions identifier_options(Dict info = {}, std::map<std::string, std::string> files = {}) {
  testing::HarnessOptions o;
  // The first test expects 12.4.1 as both the minimum and the built SDK string, the same value as
  // the system_version set here.
  o.profile = {{"launch_arguments", {"-FIRDebugEnabled"}}, {"system_version", "12.4.1"}};
  // Empty icon dictionaries and an empty list are well formed, so they log no malformed-field
  // line.
  o.info = Dict{{"CFBundleIcons~ipad", Dict{}}, {"CFBundleIcons", Dict{}}, {"CFBundleIconFiles", Array{}},
                {"CFBundleIconFile", "NoSuchIcon"}};
  // set replaces a default key, so any field a case leaves out keeps the silent form above.
  for (const auto& [key, value] : info) o.info.set(key, value);
  o.bundle_files = std::move(files);
  return o;
}

// Keeps the captured lines that begin with prefix, in the order they were logged; rfind from
// position 0 can only match at the start.
std::vector<std::string> identifier_lines(testing::Harness& h, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& line : h.capture().log_lines()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(KitsAppIdentifier, TheBundleExecutableGivesTheRunningImagesUuid) {
  testing::Harness h(identifier_options());
  auto model = FABApplicationIdentiferModel::initWithInstallID("7A0F4C3E-5D5C-4E1B-9C43-0D9E6B1F2A11");
  ASSERT_NE(model, nullptr);
  const auto running = CLSMachOSliceObject::runningSlice();
  ASSERT_TRUE(running->uuid().has_value());
  // The key is x86_64, the architecture name the readers give the running image's slice.
  EXPECT_EQ(model->architectureUUIDMap(), (std::map<std::string, std::string>{{"x86_64", *running->uuid()}}));
  // With a single slice, the sorted concatenation of UUIDs is just this one, so the identifier is
  // its plain hash.
  EXPECT_EQ(model->instanceIdentifier(), CLSMachOBinary::hashNSString(*running->uuid()));
  EXPECT_EQ(model->minimumSDKString(), "12.4.1");
  EXPECT_EQ(model->builtSDKString(), "12.4.1");
  EXPECT_EQ(model->installID(), "7A0F4C3E-5D5C-4E1B-9C43-0D9E6B1F2A11");
  EXPECT_EQ(model->bundleIdentifier(), "org.example.intranet");
}

TEST(KitsAppIdentifier, TwoSlicesGiveTwoUuidsAndTheSortedHash) {
  testing::Harness h(identifier_options());
  // Built for armv7 (iOS 9.0, SDK 10.0) and arm64 (iOS 12.4.1, SDK 13.5): the later slice's versions stay.
  const MachOBytes armv7 = macho_thin(12, 9, {macho_uuid(0x0F), macho_version_min(37, 0x00090000, 0x000A0000)}, true);
  // UUID bytes start at the given byte and step by 0x11 modulo 256, so armv7's run wraps: 0x0F +
  // 15 x 0x11 = 0x10E, which gives the final 0e.
  const MachOBytes arm64 = macho_thin(0x0100000C, 0, {macho_version_min(37, 0x000C0401, 0x000D0500), macho_uuid(0x00)});
  // The fat file takes the bundle executable's place, and the model reads it from there.
  ASSERT_TRUE(
      platform::testing::write_file(h.bundle_directory() / "App", macho_fat({{12, 9, armv7}, {0x0100000C, 0, arm64}})));

  auto model = FABApplicationIdentiferModel::initWithInstallID(std::nullopt);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->architectureUUIDMap(),
            (std::map<std::string, std::string>{{"arm64", "00112233445566778899aabbccddeeff"},
                                                {"armv7", "0f2031425364758697a8b9cadbecfd0e"}}));
  // arm64 sorts before armv7, so its UUID leads the 64 hex characters that are hashed, the reverse
  // of the slice order in the file.
  EXPECT_EQ(model->instanceIdentifier(),
            FABSHA1HexOfBytes("00112233445566778899aabbccddeeff0f2031425364758697a8b9cadbecfd0e", 64));
  EXPECT_EQ(model->minimumSDKString(), "12.4.1");
  EXPECT_EQ(model->builtSDKString(), "13.5.0");
  EXPECT_EQ(model->installID(), std::nullopt);

  // A hostile executable (command sizes past the file) reads nothing out of bounds and gives no UUID.
  MachOBytes hostile = arm64;
  // Offset 32 is just past the 64-bit header, and +4 is the first command's cmdsize. arm64 lists
  // its version command first, so that size goes from 16 to 0xF0 = 240, beyond the 40 bytes of
  // commands, and neither command is read.
  hostile[32 + 4] = 0xF0;
  ASSERT_TRUE(platform::testing::write_file(h.bundle_directory() / "App", hostile));
  model = FABApplicationIdentiferModel::initWithInstallID(std::nullopt);
  ASSERT_NE(model, nullptr);
  // A model is still made, holding no UUIDs and an all-zero version.
  EXPECT_TRUE(model->architectureUUIDMap().empty());
  EXPECT_EQ(model->minimumSDKString(), "0.0.0");
}

TEST(KitsAppIdentifier, AnUnreadableExecutableGivesNoModel) {
  testing::Harness h(identifier_options());
  // Without a readable executable no model is made, and a directory at the same path fails the
  // same way.
  std::filesystem::remove(h.bundle_directory() / "App");
  EXPECT_EQ(FABApplicationIdentiferModel::initWithInstallID("X"), nullptr);
  std::filesystem::create_directory(h.bundle_directory() / "App");
  EXPECT_EQ(FABApplicationIdentiferModel::initWithInstallID("X"), nullptr);
}

// Builds the form that CFBundleIcons and its ~ipad twin take: a CFBundlePrimaryIcon dictionary
// with the file names and, unless prerendered is null, UIPrerenderedIcon.
Dict identifier_ios7_icons(Value files, Value prerendered = Value()) {
  Dict primary{{"CFBundleIconFiles", std::move(files)}};
  if (!prerendered.is_null()) primary.set("UIPrerenderedIcon", std::move(prerendered));
  return Dict{{"CFBundlePrimaryIcon", primary}};
}

TEST(KitsAppIdentifier, IconSearchTakesTheLargestCandidateWithinTheLimit) {
  const std::string icon60 = png_fixture(60, 60), icon120 = png_fixture(120, 120), icon180 = png_fixture(180, 180);
  struct Case {
    const char* name;
    Dict info;
    std::map<std::string, std::string> files;
    std::string expected;  // bytes of the chosen file; "" for no icon
    bool prerendered;
  };
  // The area limit is 152 x 152 = 23104, so 180 x 180 = 32400 is out and 120 x 120 = 14400 wins
  // the first case. Only a strictly larger area replaces the held icon, so First~ipad, tried
  // before Second, stays. Pad.png at 60 beats Phone.png at 120 because the ipad field is searched
  // first. Among the default names, 114 x 114 beats 72 x 72.
  const std::vector<Case> cases = {
      {"120 beats 60, 180 never wins",
       Dict{{"CFBundleIcons", identifier_ios7_icons(Array{"AppIcon60x60"}, true)}},
       {{"AppIcon60x60.png", icon60}, {"AppIcon60x60@2x.png", icon120}, {"AppIcon60x60@2x~ipad.png", icon180}},
       icon120,
       true},
      {"equal areas keep the first",
       Dict{{"CFBundleIcons", identifier_ios7_icons(Array{"First", "Second"})}},
       {{"First~ipad.png", png_fixture(120, 120, 'a')}, {"Second.png", png_fixture(120, 120, 'b')}},
       png_fixture(120, 120, 'a'),
       false},
      {"the ipad field comes first",
       Dict{{"CFBundleIcons", identifier_ios7_icons(Array{"Phone"})},
            {"CFBundleIcons~ipad", identifier_ios7_icons(Array{"Pad"}, 0)}},
       {{"Phone.png", icon120}, {"Pad.png", icon60}},
       icon60,
       false},
      {"names with the png extension get no alternates",
       Dict{{"CFBundleIconFiles", Array{"Small.png"}}},
       {{"Small.png", icon60}, {"Small.png@2x.png", icon120}, {"Small@2x.png", icon120}},
       icon60,
       false},
      {"CFBundleIconFile", Dict{{"CFBundleIconFile", "Legacy"}}, {{"Legacy@2x.png", icon120}}, icon120, false},
      {"default names, a file that is no PNG skipped",
       Dict{},
       {{"Icon.png", "not a png"}, {"Icon-72.png", png_fixture(72, 72)}, {"Icon@2x.png", png_fixture(114, 114)}},
       png_fixture(114, 114),
       false},
      {"nothing found", Dict{}, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h(identifier_options(c.info, c.files));
    FABAppIconUtility utility;
    const auto icon = utility.applicationIcon();
    if (c.expected.empty()) {
      // A failed search gives null and exactly one Unable line.
      EXPECT_EQ(icon, nullptr);
      EXPECT_EQ(identifier_lines(h, "[Divivi] Unable"),
                (std::vector<std::string>{"[Divivi] Unable to locate application icon"}));
      continue;
    }
    ASSERT_NE(icon, nullptr);
    // sizeForImage reads the PNG's own dimensions, so the expected size comes from the expected
    // bytes.
    const auto size = FABAppIconUtility::sizeForImage(platform::foundation::Bytes(c.expected.begin(), c.expected.end()));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(icon->size().width, size->width);
    EXPECT_EQ(icon->size().height, size->height);
    // This is true only where UIPrerenderedIcon is true; an absent key or 0 gives false.
    EXPECT_EQ(icon->prerendered(), c.prerendered);
    ASSERT_TRUE(icon->data().has_value());
    EXPECT_EQ(std::string(icon->data()->begin(), icon->data()->end()), c.expected);
    EXPECT_EQ(icon->dataHash(), FABSHA1HexOfBytes(c.expected.data(), c.expected.size()));
    EXPECT_EQ(utility.applicationIcon(), icon);  // kept after the first search
    // A found icon logs no host line of any kind.
    EXPECT_TRUE(identifier_lines(h, "[Divivi]").empty());
  }
}

// An icon name is a path inside the bundle: a leading "/" names a file in
// the bundle, and neither an absolute path nor ".." reaches a PNG outside it.
TEST(KitsAppIdentifier, TheIconSearchStaysInsideTheBundle) {
  // A PNG outside every bundle, and one beside the bundle.
  const std::filesystem::path outside =
      std::filesystem::temp_directory_path() / ("icon-outside-" + std::to_string(::getpid()) + ".png");
  // The process ID in the name keeps test processes that run at the same time from sharing one
  // file.
  std::ofstream(outside, std::ios::binary) << png_fixture(120, 120);
  // This is the same path without .png, so an extension added by the search cannot reach the file
  // either.
  const std::string stem = (outside.parent_path() / outside.stem()).string();
  struct Case {
    const char* name;
    std::string iconFile;
    std::map<std::string, std::string> files;
    bool found;
  };
  const std::vector<Case> cases = {
      {"absolute path outside", outside.string(), {}, false},
      {"absolute path without extension", stem, {}, false},
      {"climbing out", "../Outside.png", {}, false},
      {"climbing out past a folder", "Sub/../../Outside", {}, false},
      {"a leading slash inside", "/Inside.png", {{"Inside.png", png_fixture(60, 60)}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h(identifier_options(Dict{{"CFBundleIconFile", c.iconFile}}, c.files));
    // The file is written into the bundle directory's parent, where "../Outside.png" from the
    // bundle would land.
    std::ofstream(h.bundle_directory().parent_path() / "Outside.png", std::ios::binary) << png_fixture(120, 120);
    const auto icon = FABAppIconUtility().applicationIcon();
    // Only the leading-slash case, whose file is inside the bundle, finds an icon.
    EXPECT_EQ(icon != nullptr, c.found);
  }
  std::filesystem::remove(outside);
}

TEST(KitsAppIdentifier, MalformedIconFieldsAreNamedAndSkipped) {
  struct Case {
    Dict info;
    std::vector<std::string> fields;  // named in the malformed lines, in order
  };
  const std::vector<Case> cases = {
      {Dict{{"CFBundleIcons~ipad", "AppIcon"}, {"CFBundleIcons", 5}}, {"CFBundleIcons~ipad", "CFBundleIcons"}},
      {Dict{{"CFBundleIcons", Dict{{"CFBundlePrimaryIcon", "x"}}}}, {"CFBundlePrimaryIcon"}},
      {Dict{{"CFBundleIcons", identifier_ios7_icons("x")}}, {"CFBundleIconFiles"}},
      {Dict{{"CFBundleIconFiles", Dict{}}, {"CFBundleIconFile", 3}}, {"CFBundleIconFiles", "CFBundleIconFile"}},
      // Missing inner fields are silent.
      {Dict{{"CFBundleIcons", Dict{}}, {"CFBundleIcons~ipad", Dict{{"CFBundlePrimaryIcon", Dict{}}}}}, {}},
  };
  for (const Case& c : cases) {
    // Every case also has the default name Icon-Small.png at 29 x 29, so the search goes on past
    // the bad fields and still finds it.
    testing::Harness h(identifier_options(c.info, {{"Icon-Small.png", png_fixture(29, 29)}}));
    const auto icon = FABAppIconUtility().applicationIcon();
    ASSERT_NE(icon, nullptr);  // the default names still find one
    EXPECT_EQ(icon->size().width, 29);
    std::vector<std::string> expected;
    // Lines come in search order. A bad nested field is named by its own key, not by the outer
    // one.
    for (const std::string& f : c.fields) expected.push_back("[Divivi] Info.plist field " + f + " appears malformed");
    EXPECT_EQ(identifier_lines(h, "[Divivi]"), expected);
  }
}

TEST(KitsAppIdentifier, IconNamesAndLimits) {
  // Each name without a .png extension gives itself, @2x, ~ipad and @2x~ipad, in that order. A
  // repeated name adds nothing, and Done.PNG, whose extension matches in any letter case, stays
  // alone.
  EXPECT_EQ(FABAppIconUtility::iconNameSetWithAlternateNamesAddedToIconNameSet({"AppIcon60x60", "Done.PNG", "AppIcon60x60"}),
            (std::vector<std::string>{"AppIcon60x60", "AppIcon60x60@2x", "AppIcon60x60~ipad", "AppIcon60x60@2x~ipad",
                                      "Done.PNG"}));
  EXPECT_TRUE(FABAppIconUtility::isIconImageFileNameExtensionPresentInName("a.Png"));
  // A bare png has no dot, and in dir.png/icon the extension is not at the end.
  EXPECT_FALSE(FABAppIconUtility::isIconImageFileNameExtensionPresentInName("png"));
  EXPECT_FALSE(FABAppIconUtility::isIconImageFileNameExtensionPresentInName("dir.png/icon"));
  // 152 x 152 = 23104 is the most allowed; 152 x 153 = 23256 is one row over.
  EXPECT_TRUE(FABIcon::isWithinMaxSurfaceAreaWithImage({152, 152}));
  EXPECT_FALSE(FABIcon::isWithinMaxSurfaceAreaWithImage({152, 153}));

  const FABIcon icon(platform::foundation::Bytes{1, 2, 3}, {10, 20});
  EXPECT_TRUE(icon.prerendered());
  EXPECT_EQ(icon.dataHash(), FABSHA1HexOfBytes("\x01\x02\x03", 3));
  EXPECT_EQ(icon.surfaceArea(), 200);
  // Areas compare strictly: 10 x 19 = 190 is under 200, while 20 x 10 equals it.
  EXPECT_TRUE(icon.largerThanSize({10, 19}));
  EXPECT_FALSE(icon.largerThanSize({20, 10}));
  // A hash-only icon has no data; at 180 x 180 = 32400 it is over the 23104 limit.
  const FABIcon hash_only(std::nullopt, std::string("ab"), {180, 180}, false);
  EXPECT_FALSE(hash_only.data().has_value());
  EXPECT_FALSE(hash_only.isWithinMaxSurfaceArea());
}

}  // namespace
}  // namespace kits::test
