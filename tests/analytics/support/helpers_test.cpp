// Analytics helpers: errors and their monitor contexts, decimal texts, the
// random integer, digests, query strings, UTF-32 lengths, the library version
// and the file places.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "analytics/support/digest.h"
#include "analytics/support/errors.h"
#include "analytics/support/files.h"
#include "analytics/support/library_version.h"
#include "analytics/support/numeric.h"
#include "analytics/support/strings.h"
#include "platform/foundation/url.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"
#include "tests/analytics/support.h"

namespace {

namespace fd = platform::foundation;
using namespace analytics;
using analytics_test::MonitorRecorder;

// The three-argument form fills both user-info keys: the text becomes the localized description
// and the third argument becomes the monitor context.
TEST(AnalyticsErrors, ConstructorsAndOutParameters) {
  fd::Error full = apm_errorWithCode(2, "disk full", "sqlite:13");
  EXPECT_EQ(full.domain, "com.dozada.ruv.measurement.ErrorDomain");
  EXPECT_EQ(full.code, 2);
  EXPECT_EQ(full.user_info, (fd::Dict{{"NSLocalizedDescription", "disk full"}, {"APMMonitorContext", "sqlite:13"}}));
  // Empty texts leave their keys out.
  EXPECT_TRUE(apm_errorWithCode(3, "").user_info.empty());
  // An empty description is dropped while a non-empty context is still kept, so the two keys are
  // independent.
  EXPECT_EQ(apm_errorWithCode(3, "", "ctx").user_info, (fd::Dict{{"APMMonitorContext", "ctx"}}));

  std::optional<fd::Error> out;
  // With a null out-parameter, APMSetError has nowhere to store the error and must simply return.
  APMSetError(nullptr, 1, "ignored", "ctx");  // no out-parameter: nothing to store, no crash
  APMSetError(&out, 1, "open failed", "ctx");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->user_info.get("APMMonitorContext"), fd::Value("ctx"));
  // The later call replaces the stored error entirely, so the context set by the call above does
  // not survive into this one.
  APMSetErrorWithoutContext(&out, 4, "plain");
  EXPECT_EQ(out->code, 4);
  EXPECT_FALSE(out->user_info.contains("APMMonitorContext"));

  out.reset();
  // APMCheckSuccess returns its condition unchanged and writes the error only when the condition
  // is false.
  EXPECT_TRUE(APMCheckSuccess(true, &out, 5, "never stored"));
  EXPECT_FALSE(out);
  EXPECT_FALSE(APMCheckSuccess(false, &out, 5, "stored"));
  EXPECT_EQ(out->code, 5);

  out.reset();
  int present = 1;
  std::optional<int> absent;
  // APMCheckNotNil is exercised with a pointer that is present and with an empty optional; only
  // the empty one stores an error, carrying the given code and description.
  EXPECT_TRUE(APMCheckNotNil(&present, &out, 6, "never stored"));
  EXPECT_FALSE(out);
  EXPECT_FALSE(APMCheckNotNil(absent, &out, 6, "missing"));
  EXPECT_EQ(out->code, 6);
  EXPECT_EQ(out->localized_description(), "missing");
}

// Only errors that carry a monitor context count: the context-less analytics error, the
// foreign-domain error, the string, the null and the plain dictionary are all skipped.
TEST(AnalyticsErrors, MonitorContextsComeOnlyFromAnalyticsErrors) {
  const fd::Array contexts{
      APMErrorContext(apm_errorWithCode(1, "a", "first")),
      APMErrorContext(apm_errorWithCode(2, "no context")),
      APMErrorContext(fd::Error("OtherDomain", 3, {{"APMMonitorContext", "foreign"}})),
      fd::Value("a string"),
      fd::Value(),
      fd::Value(fd::Dict{{"APMMonitorContext", "not an error"}}),
      APMErrorContext(apm_errorWithCode(4, "b", "second")),
  };
  // The two surviving contexts are joined with commas in array order.
  EXPECT_EQ(APMMonitorContextsFromErrors(contexts), "first,second");
  // An empty array, or one with no errors in it, gives the empty string rather than a missing
  // value.
  EXPECT_EQ(APMMonitorContextsFromErrors({}), "");
  EXPECT_EQ(APMMonitorContextsFromErrors({fd::Value(42)}), "");
}

// The parser logs to the shared monitor, so these tests need the unbooted fixture's queue drain
// and platform reset.
class AnalyticsNumericTest : public analytics_test::AnalyticsUnbootedTest {};

TEST_F(AnalyticsNumericTest, DecimalCheck) {
  struct Case {
    const char* text;
    bool decimal;
  };
  // Accepted: digits with an optional sign and at most one point on either side. Rejected:
  // exponents, repeated or lone points, a bare sign, whitespace anywhere, commas, hex and
  // non-ASCII digits.
  const Case cases[] = {
      {"12", true},   {"12.", true},   {".5", true},     {"-0.25", true}, {"+3", true},  {"007", true},
      {"1e5", false}, {"1.2.3", false}, {".", false},    {"", false},     {"+", false},  {"- 1", false},
      {" 1", false},  {"1,5", false},   {"0x1F", false}, {"١٢", false},  {"1\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(APMIsDecimalNumberString(c.text), c.decimal) << c.text;
}

// Each accepted text must come back with every digit intact. Each rejected one must log exactly
// one level-1 call whose context is the input text.
TEST_F(AnalyticsNumericTest, DecimalParseKeepsEveryDigitOrLogs) {
  MonitorRecorder recorder;
  struct Case {
    const char* text;
    std::optional<std::string> number;  // the decimal's text
    std::int64_t code;                  // logged code, 0 for none
  };
  // This is 45 digits. The 38-digit case below parses whole, while this one is refused with code
  // 26003 rather than being rounded.
  const std::string digits45 = "123456789012345678901234567890123456789012345";
  // Leading zeros, a trailing point and trailing fractional zeros are normalised away; for example
  // "00012" gives "12" and "1.50" gives "1.5".
  const Case cases[] = {
      {"12", "12", 0},
      {"12.", "12", 0},
      {".5", "0.5", 0},
      {"-.5", "-0.5", 0},
      {"+.25", "0.25", 0},
      {"-0.25", "-0.25", 0},
      {"+3", "3", 0},
      {"1.50", "1.5", 0},
      {"00012", "12", 0},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678", 0},
      {digits45.c_str(), std::nullopt, 26003},
      {"1e5", std::nullopt, 26001},
      {"abc", std::nullopt, 26001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The recorder is cleared on every iteration, so each case sees only its own monitor calls.
    recorder.clear();
    auto number = APMDecimalNumberFromString(c.text);
    EXPECT_EQ(number ? std::optional<std::string>(number->text()) : std::nullopt, c.number);
    if (c.code == 0) {
      EXPECT_TRUE(recorder.calls().empty());
    } else {
      auto calls = recorder.calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].level, 1);
      EXPECT_EQ(calls[0].code, c.code);
      EXPECT_EQ(calls[0].contexts, fd::Array{fd::Value(c.text)});
    }
  }
  EXPECT_EQ(APMDecimalNumberFromString(".5")->to_double(), 0.5);
}

TEST_F(AnalyticsNumericTest, RandomIntegersDiffer) {
  // Two equal draws out of 2^64 would point at a generator that is not random.
  EXPECT_NE(APMNumericUtil::randomInt64(), APMNumericUtil::randomInt64());
}

TEST(AnalyticsDigest, Md5AndItsLow64Bits) {
  const auto abc = fd::to_bytes("abc");
  // The low-64-bit value below is the last 16 hex digits of this digest, d6963f7d28e17f72, read
  // big-endian.
  EXPECT_EQ(fd::hex_lower(apm_MD5Data(abc)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(apm_MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(apm_MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  // These bytes are not valid UTF-8, so there is no text to hash and the result is empty.
  EXPECT_EQ(apm_MD5String("\xff\xfe"), std::nullopt);  // no lossless UTF-8 form
  EXPECT_EQ(apm_64LSBMD5(abc), static_cast<std::int64_t>(0xd6963f7d28e17f72ULL));

  struct Case {
    fd::Bytes bytes;
    std::int64_t value;
  };
  // Only the last eight bytes count, read big-endian. For example {1,2,3} gives 0x010203 = 66051,
  // and the nine-byte input drops its leading 0.
  const Case cases[] = {
      {{}, 0},
      {{0x01, 0x02, 0x03}, 66051},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708},
      {fd::Bytes(8, 0xff), -1},
      {{0x80, 0, 0, 0, 0, 0, 0, 0}, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(apm_64LeastSignificantBits(c.bytes), c.value) << fd::hex_lower(c.bytes);
}

TEST(AnalyticsStrings, QueryStringsBothWays) {
  // A repeated key keeps its first value ("1", not "2"), and "+" decodes to a space.
  fd::Dict parsed = apm_dictionaryWithHttpArgumentsString("a=1&b=x+y&a=2");
  EXPECT_EQ(parsed, (fd::Dict{{"a", "1"}, {"b", "x y"}}));

  struct Case {
    const char* text;
    fd::Dict dict;
  };
  const Case cases[] = {
      {"", {}},
      {"&&k&", {{"k", ""}}},                            // empty parts skipped; no "=" is an empty value
      {"k=a=b", {{"k", "a=b"}}},                        // split at the first "="
      {"k=%zz&j=%41%20", {{"k", ""}, {"j", "A "}}},     // a bad escape counts as empty
      {"caf%C3%A9=%E2%82%AC", {{"café", "€"}}},
      {"%zz=1", {{"", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(c.text), c.dict) << c.text;

  // A bad escape or bytes that are not UTF-8 give no result at all, rather than partly decoded
  // text.
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("%zz"), std::nullopt);
  // An escaped plus stays a plus while a literal plus becomes a space, so "%2B+a%25" gives "+ a%".
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("%2B+a%25"), "+ a%");
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("%ff"), std::nullopt);  // not UTF-8

  // "&" and "=" stay inside keys and values; characters a URL cannot hold are escaped.
  const fd::Dict query{{"k", "a&b=c"}, {"n", 5}, {"s", "x y#%é"}, {"f", true}};
  // Pairs appear in insertion order. The number 5 is written as "5", and true is written as "1".
  EXPECT_EQ(apm_queryString(query), "k=a&b=c&n=5&s=x%20y%23%25%C3%A9&f=1");
  EXPECT_EQ(apm_queryString({}), "");
  // Round trip of a query without "&" or "=" in its texts.
  const fd::Dict plain{{"app_instance_id", "0A1B"}, {"platform", "ios"}, {"note", "a b+c"}};
  // The round trip is not exact: queryString leaves "+" unescaped, so parsing turns "a b+c" back
  // into "a b c".
  EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(apm_queryString(plain)),
            (fd::Dict{{"app_instance_id", "0A1B"}, {"platform", "ios"}, {"note", "a b c"}}));
}

TEST(AnalyticsStrings, Utf32LengthsAndBytes) {
  struct Case {
    const char* text;
    std::size_t length;
  };
  // Lengths count code points, not bytes: the 4-byte UTF-8 sequence counts as 1, and "h" plus a
  // 2-byte sequence plus "llo" counts as 5.
  const Case cases[] = {{"", 0}, {"abc", 3}, {"\xF0\x9F\x98\x80", 1}, {"h\xC3\xA9llo", 5}, {"a\xF0\x9F\x98\x80z", 3}};
  for (const auto& c : cases) EXPECT_EQ(apm_UTF32Length(c.text), c.length) << c.text;

  std::uint8_t buffer[16];
  std::memset(buffer, 0xAA, sizeof buffer);
  // Two code points give eight bytes, four little-endian bytes each. The 0xAA fill at index 8
  // shows that nothing is written past them.
  EXPECT_EQ(apm_getUTF32Bytes("a\xF0\x9F\x98\x80", buffer, 100), 8u);
  const std::uint8_t expected[] = {'a', 0, 0, 0, 0x00, 0xF6, 0x01, 0x00};
  EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof expected));
  EXPECT_EQ(buffer[8], 0xAA);

  // Never more than the limit, whole code points only.
  std::memset(buffer, 0xAA, sizeof buffer);
  // A limit of 7 bytes has room for only one whole 4-byte code point, so 4 bytes are written and
  // byte 4 keeps its fill.
  EXPECT_EQ(apm_getUTF32Bytes("abc", buffer, 7), 4u);
  EXPECT_EQ(buffer[4], 0xAA);
  // Here the 12-byte span caps the output instead of the limit of 100, so three code points are
  // written and byte 12 stays untouched.
  EXPECT_EQ(apm_getUTF32Bytes("abcdefgh", std::span<std::uint8_t>(buffer, 12), 100), 12u);
  EXPECT_EQ(buffer[12], 0xAA);
}

TEST(AnalyticsLibraryVersion, VersionTextWithoutItsLastThreeCharacters) {
  struct Case {
    const char* text;
    std::int64_t version;
  };
  // The last three characters are dropped and the leading number of what remains is read:
  // "50300000" gives 50300, "123" leaves nothing and gives 0, and "12x45" gives 12.
  const Case cases[] = {{"50300000", 50300}, {"1234", 1}, {"123", 0}, {"", 0}, {"12x45", 12}};
  for (const auto& c : cases) EXPECT_EQ(APMLibraryVersionFromText(c.text), c.version) << c.text;
  EXPECT_EQ(APMLibraryVersion(), 50300);
}

class AnalyticsFilesTest : public analytics_test::AnalyticsDeviceTest {};

TEST_F(AnalyticsFilesTest, PlacesOfAnalyticsFiles) {
  boot();
  auto& files = platform::os::FileManager::shared();
  const auto support = files.url_for(platform::os::Directory::application_support);
  ASSERT_FALSE(support.empty());
  // The database file sits two folders below Application Support.
  EXPECT_EQ(APMApplicationSupportPath("dozada-app-measurement.sql"),
            (support / "Dozada" / "Measurement" / "dozada-app-measurement.sql").string());
  // An empty name gives an empty path from both helpers, not the bare folder.
  EXPECT_EQ(APMApplicationSupportPath(""), "");
  EXPECT_EQ(APMPreferencesPlistPath(""), "");
  // The backup flag must land on the very file the platform writes for the domain.
  for (const char* suite : {"com.dozada.ruv.measurement", "com.dozada.ruv.measurement.monitor",
                            "com.dozada.ruv.measurement.dates"}) {
    // Each suite must resolve to exactly the file the platform preferences write for that domain.
    EXPECT_EQ(APMPreferencesPlistPath(suite), platform::os::Preferences::shared().file_for_domain(suite).string())
        << suite;
  }
}

TEST_F(AnalyticsFilesTest, RemoveAndExcludeFromBackup) {
  boot();
  MonitorRecorder recorder;
  std::optional<fd::Error> error;
  // An empty path fails in the analytics domain with code 1 and carries no monitor context.
  EXPECT_FALSE(APMRemoveFile("", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kAPMErrorDomain);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->localized_description(), "Received empty path for deleting file");
  EXPECT_FALSE(error->user_info.contains("APMMonitorContext"));

  // The path for "x" is only used to find the analytics folder, which is created so the test file
  // can be written there.
  const std::filesystem::path dir = APMApplicationSupportPath("x");
  std::filesystem::create_directories(dir.parent_path());
  const auto file = dir.parent_path() / "data.bin";
  std::ofstream(file) << "x";

  auto& files = platform::os::FileManager::shared();
  // A null out-parameter is accepted on success.
  EXPECT_TRUE(APMExcludeFileFromBackup(file.string(), nullptr));
  EXPECT_TRUE(files.is_excluded_from_backup(file).value_or(false));

  error.reset();
  EXPECT_TRUE(APMRemoveFile(file.string(), &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Removing a file that is already gone fails with the file manager's Cocoa-domain error, not an
  // analytics error.
  EXPECT_FALSE(APMRemoveFile(file.string(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, fd::cocoa_error::domain);
  EXPECT_FALSE(APMExcludeFileFromBackup(file.string(), &error));
  // None of these failures, including the empty path, reach the monitor.
  EXPECT_TRUE(recorder.calls().empty());
}

class AnalyticsFilesUnbootedTest : public analytics_test::AnalyticsUnbootedTest {};

TEST_F(AnalyticsFilesUnbootedTest, NoFoldersBeforeBootLogsAndGivesEmptyPaths) {
  MonitorRecorder recorder;
  EXPECT_EQ(APMApplicationSupportPath("dozada-app-measurement.sql"), "");
  EXPECT_EQ(APMPreferencesPlistPath("com.dozada.ruv.measurement"), "");
  std::vector<std::int64_t> codes;
  for (const auto& call : recorder.calls()) {
    // Only codes in the 19000 range are kept, so unrelated monitor traffic does not disturb the
    // check; the expected list pins both codes and their order, 19001 before 19000.
    if (call.code / 1000 == 19) codes.push_back(call.code);
  }
  EXPECT_EQ(codes, (std::vector<std::int64_t>{19001, 19000}));
}

}  // namespace
