// Application facts from the booted bundle (Info.plist written whole, so
// absent keys are really absent) and the shared encoders.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kits/host/app_info.h"
#include "platform/foundation/plist.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

using platform::foundation::Bytes;
using platform::foundation::Dict;
using platform::foundation::Value;

// A harness whose Info.plist is exactly the identifier, the executable and `keys`.
testing::HarnessOptions facts_options(const Dict& keys, nlohmann::json profile = nlohmann::json::object(),
                                      std::map<std::string, std::string> files = {}) {
  // Info.plist is written whole from these two keys plus keys, so no default plist entry can stand
  // in for an absent key.
  Dict info{{"CFBundleIdentifier", "org.example.intranet"}, {"CFBundleExecutable", "App"}};
  for (const auto& [k, v] : keys) info.set(k, v);
  const auto bytes = platform::foundation::plist::serialize(Value(info), platform::foundation::plist::Format::xml);
  testing::HarnessOptions o;
  o.profile = std::move(profile);
  o.bundle_files = std::move(files);
  // This is set after the move, so it replaces any Info.plist the caller put in files.
  o.bundle_files["Info.plist"] = std::string(bytes->begin(), bytes->end());
  return o;
}

TEST(KitsAppInfo, BundleFactsAndDisplayNameFallbacks) {
  struct Case {
    Dict keys;
    std::optional<std::string> display;
  };
  // The display name falls back from CFBundleDisplayName to CFBundleName to CFBundleVersion. A
  // display name that is not a string, such as 5, is passed over, and when none of the three is
  // present there is no value.
  const std::vector<Case> cases = {
      {Dict{{"CFBundleDisplayName", "Intranet"}, {"CFBundleName", "App"}, {"CFBundleVersion", "42"}}, "Intranet"},
      {Dict{{"CFBundleName", "App"}, {"CFBundleVersion", "42"}}, "App"},
      {Dict{{"CFBundleVersion", "42"}}, "42"},
      {Dict{{"CFBundleDisplayName", 5}, {"CFBundleVersion", "42"}}, "42"},
      {Dict{}, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::Harness h(facts_options(c.keys));
    EXPECT_EQ(FABAppInfoDisplayName(), c.display);
  }
  testing::Harness h(facts_options(Dict{{"CFBundleVersion", "42"}, {"CFBundleShortVersionString", "4.2"}}));
  EXPECT_EQ(FABAppInfoBundleVersion(), "42");
  EXPECT_EQ(FABAppInfoShortVersion(), "4.2");
  EXPECT_EQ(FABAppInfoBundleIdentifier(), "org.example.intranet");
  // Every slash becomes an underscore, whether doubled or at either end; dots stay.
  EXPECT_EQ(FABAppInfoEscapedBundleIdentifier("a/b.c"), "a_b.c");
  EXPECT_EQ(FABAppInfoEscapedBundleIdentifier("/a//b/"), "_a__b_");
}

TEST(KitsAppInfo, InstallSourceLooksForTheReceiptOnlyBelowEleven) {
  struct Case {
    const char* system_version;
    bool receipt;
    Value signed_value;  // null: absent
    int source;
  };
  // Below 11 the receipt gives 4, as with 9.3 and 10.3.1. From 11 up it is ignored, and only a
  // true signed flag gives 3, with the string YES counting as true. 6.1 gives 1 even with the
  // receipt present. The string no counts as false, so 9.0 without a receipt gives 1.
  const std::vector<Case> cases = {
      {"9.3", true, Value(), 4},          {"9.3", false, Value(true), 3},     {"9.3", false, Value(), 1},
      {"10.3.1", true, Value(false), 4},  {"13.5", true, Value(), 1},         {"13.5", true, Value(true), 3},
      {"11.0", true, Value("YES"), 3},    {"6.1", true, Value(), 1},          {"9.0", false, Value("no"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system_version) + (c.receipt ? " receipt" : ""));
    Dict keys;
    if (!c.signed_value.is_null()) keys.set("DivavozovidSignedForDistribution", c.signed_value);
    std::map<std::string, std::string> files;
    // The receipt is a bundle file at this path.
    if (c.receipt) files["StoreKit/receipt"] = "receipt bytes";
    testing::Harness h(facts_options(keys, {{"system_version", c.system_version}, {"distribution", "app_store"}}, files));
    EXPECT_EQ(FABAppInfoInstallSource(), c.source);
    // HasStoreReceipt holds in exactly the rows that give 4.
    EXPECT_EQ(FABAppInfoHasStoreReceipt(), c.source == 4);
  }
}

TEST(KitsAppInfo, Encoders) {
  EXPECT_EQ(FABHexStringFromData(Bytes{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(FABHexStringFromData(Bytes{}), "");
  char buffer[7] = {'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // A null input fills the buffer with zeros, all 2 x 3 + 1 = 7 bytes of it.
  FABHexEncodeBytes(nullptr, 3, buffer);
  EXPECT_EQ(std::string(buffer, 7), std::string(7, '\0'));
  FABHexEncodeBytes("\x01\x02\x03", 3, buffer);
  // The call writes six hex digits and a terminating NUL, which EXPECT_STREQ relies on.
  EXPECT_STREQ(buffer, "010203");
  FABHexEncodeBytes("\x01", 1, nullptr);  // no buffer: nothing

  // abc is the standard test vector for both SHA-1 and SHA-256, and the last line is SHA-256 of
  // empty input.
  EXPECT_EQ(FABSHA1HexOfBytes("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(FABSHA1HexOfData(Bytes{'a', 'b', 'c'}), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(FABSHA256HexOfBytes("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FABSHA256HexOfData(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const std::string uuid = FABNewUUIDString();
  // The UUID text uses upper-case hex and dashes.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << uuid;
  EXPECT_NE(FABNewUUIDString(), uuid);
  const std::uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(FABHexStringFromUUIDBytes(bytes), "00112233445566778899aabbccddeeff");

  int calls = 0;
  // The whole buffer comes in one call, at location 0, with stop unset.
  FABEnumerateDataBytes(Bytes{1, 2, 3}, [&](const std::uint8_t* b, std::size_t location, std::size_t length, bool* stop) {
    ++calls;
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(location, 0u);
    EXPECT_EQ(length, 3u);
    EXPECT_FALSE(*stop);
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kits::test
