// The report folder model: what a folder's files and metadata say, on
// folders of record lines as the crash-time writers leave them.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/reports/internal_report.h"
#include "crash/capture/stack_frame.h"
#include "platform/foundation/console.h"

namespace {

namespace fs = std::filesystem;
using crash::CLSInternalReport;
using platform::foundation::Date;

constexpr const char* kInternalReportMetadata =
    "{\"identity\":{\"generator\":\"Divavozovid iOS SDK/3.14.0\",\"display_version\":\"3.14.0\","
    "\"build_version\":\"3.14.0\",\"api_key\":\"key-1\",\"started_at\":1700000000,\"session_id\":\"S1\","
    "\"install_id\":\"I1\",\"beta_token\":null,\"absolute_log_timestamps\":true}}\n"
    "{\"host\":{\"model\":\"iPhone10,1\",\"machine\":\"x86_64\",\"os_build_version\":\"17F61\","
    "\"os_display_version\":\"13.5.0\",\"platform\":\"ios\",\"locale\":\"en_US\"}}\n"
    "{\"application\":{\"bundle_id\":\"org.example.intranet\",\"custom_bundle_id\":null,"
    "\"build_version\":\"42\",\"display_version\":\"1.2\"}}\n"
    "{\"executable\":{\"architecture\":\"x86_64\",\"uuid\":\"00112233445566778899aabbccddeeff\"}}\n";

class InternalReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place inside the buffer, so afterwards pattern holds
    // the created directory's path; a null return stops SetUp before any folder is built.
    std::string pattern = (fs::temp_directory_path() / "internal-report-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Every console line is appended to lines_, so a test can assert exactly which log lines a
    // read produced; tests clear lines_ before the call they check.
    platform::foundation::console::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink lambda captures this, so it is removed before the fixture goes away.
    platform::foundation::console::set_log_sink(nullptr);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }

  // A report folder holding the given files.
  fs::path folder(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path path = root_ / name;
    fs::create_directories(path);
    // Each ofstream is a temporary that closes at the end of its statement, so every file is
    // flushed before any report reads it; binary mode keeps the "\n" record endings exact.
    for (const auto& [file, text] : files) std::ofstream(path / file, std::ios::binary) << text;
    return path;
  }

  fs::path root_;
  std::vector<std::string> lines_;
};

// The identifier comes from identity.session_id, which here equals the folder name; the path
// helpers join names under the folder whether or not the file exists (binary_images.clsrecord is
// never written), and a successful read logs nothing.
TEST_F(InternalReportTest, ReadsItsIdentifierAndMetadataAnswers) {
  const fs::path path = folder("S1", {{"metadata.clsrecord", kInternalReportMetadata}});
  const auto report = CLSInternalReport::reportWithPath(path.string());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->identifier(), "S1");
  EXPECT_EQ(report->path(), path.string());
  EXPECT_EQ(report->directoryName(), "S1");
  EXPECT_EQ(report->pathForContentFile("sdk.log"), (path / "sdk.log").string());
  EXPECT_EQ(report->metadataPath(), (path / "metadata.clsrecord").string());
  EXPECT_EQ(report->binaryImagePath(), (path / "binary_images.clsrecord").string());
  EXPECT_EQ(report->APIKey(), "key-1");
  // started_at is whole seconds since 1970, compared as a Date.
  EXPECT_EQ(report->dateCreated(), Date{1700000000});
  EXPECT_EQ(report->OSVersion(), "13.5.0");
  EXPECT_EQ(report->OSBuildVersion(), "17F61");
  EXPECT_EQ(report->bundleVersion(), "42");
  EXPECT_EQ(report->bundleShortVersionString(), "1.2");
  EXPECT_EQ(report->customKeys(), std::nullopt);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(InternalReportTest, MetadataAnswersAreNilWhenMissingOrMistyped) {
  // A broken line is skipped; null and wrongly typed values count as missing.
  const fs::path path = folder(
      "S2", {{"metadata.clsrecord",
              "{\"identity\":{\"session_id\":\"S2\",\"api_key\":null,\"started_at\":\"soon\"}}\n"
              "{\"host\":{\"os_display_version\":13,\"os_build_ver\n"
              "{\"application\":{\"build_version\":null}}\n"}});
  // The host line is cut off inside a key, so os_build_version is missing because the line is
  // skipped, not because a value is empty.
  const auto report = CLSInternalReport::reportWithPath(path.string());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->identifier(), "S2");
  EXPECT_EQ(report->APIKey(), std::nullopt);
  // started_at holds a string, and os_display_version below holds a number, so both count as
  // missing.
  EXPECT_EQ(report->dateCreated(), std::nullopt);
  EXPECT_EQ(report->OSVersion(), std::nullopt);
  EXPECT_EQ(report->OSBuildVersion(), std::nullopt);
  EXPECT_EQ(report->bundleVersion(), std::nullopt);
  EXPECT_EQ(report->bundleShortVersionString(), std::nullopt);
}

// Every case lacks a string session_id: no metadata file, no key, null, a number, or a line that
// does not parse. Each gives no report and exactly one log line naming the folder's path.
TEST_F(InternalReportTest, NoIdentifierGivesNoReportWithItsLine) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
  };
  const std::vector<Case> cases = {
      {"no-metadata", {{"signal.clsrecord", "{\"signal\":{\"time\":5}}\n"}}},
      {"no-session", {{"metadata.clsrecord", "{\"identity\":{\"api_key\":\"k\"}}\n"}}},
      {"null-session", {{"metadata.clsrecord", "{\"identity\":{\"session_id\":null}}\n"}}},
      {"number-session", {{"metadata.clsrecord", "{\"identity\":{\"session_id\":7}}\n"}}},
      {"broken", {{"metadata.clsrecord", "{\"identity\":{\"session_id\":\"S\"\n"}}},
  };
  for (const Case& c : cases) {
    // Cleared per case so each case's single log line is checked alone.
    lines_.clear();
    const fs::path path = folder(c.name, c.files);
    EXPECT_EQ(CLSInternalReport::reportWithPath(path.string()), nullptr) << c.name;
    EXPECT_EQ(lines_, std::vector<std::string>{"[Divavozovid:Crash] Unable to read identifier at path " +
                                               path.string()})
        << c.name;
  }
  lines_.clear();
  // With no path at all, the same line is logged with "(null)" in place of the path.
  EXPECT_EQ(CLSInternalReport::reportWithPath(std::nullopt), nullptr);
  EXPECT_EQ(lines_, std::vector<std::string>{"[Divavozovid:Crash] Unable to read identifier at path (null)"});

  // Both arguments are required; given both, the report takes the identifier as given and needs no
  // folder on disk, and directoryName is the path's last component.
  EXPECT_EQ(CLSInternalReport::initWithPathExecutionIdentifier(std::nullopt, "S"), nullptr);
  EXPECT_EQ(CLSInternalReport::initWithPathExecutionIdentifier("/x", std::nullopt), nullptr);
  const auto given = CLSInternalReport::initWithPathExecutionIdentifier("/x/S9", "S9");
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->identifier(), "S9");
  EXPECT_EQ(given->directoryName(), "S9");
}

// Which files make a report worth sending, a crash, and its date.
TEST_F(InternalReportTest, SubmissionCrashAndDateByFolderContents) {
  const std::string signal = "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"time\":1700000100}}\n"
                             "{\"threads\":[]}\n";
  const std::string mach = "{\"mach_exception\":{\"exception\":1,\"time\":1700000200,\"codes\":[\"1\",\"0\"]}}\n";
  const std::string exception = "{\"exception\":{\"type\":\"c++\",\"name\":\"6f6f7073\",\"reason\":\"\","
                                "\"time\":1700000300}}\n{\"threads\":[]}\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool submit;
    bool crash;
    std::optional<double> date;
  };
  // Error and custom exception files make a report worth sending even when empty, but not a crash;
  // logs, keys and sdk.log alone make neither. A crash date prefers mach over signal, and signal
  // over exception; a mach record without a time falls back to the signal's time, and a crash file
  // with no time record still counts as a crash but has no date.
  const std::vector<Case> cases = {
      {"only-metadata", {}, false, false, std::nullopt},
      {"errors-a", {{"errors_a.clsrecord", "{\"error\":{}}\n"}}, true, false, std::nullopt},
      {"errors-b", {{"errors_b.clsrecord", ""}}, true, false, std::nullopt},
      {"custom-a", {{"custom_exception_a.clsrecord", ""}}, true, false, std::nullopt},
      {"custom-b", {{"custom_exception_b.clsrecord", ""}}, true, false, std::nullopt},
      {"logs-and-keys", {{"log_a.clsrecord", ""}, {"user_compacted_kv.clsrecord", ""}, {"sdk.log", "x"}},
       false, false, std::nullopt},
      {"signal", {{"signal.clsrecord", signal}}, true, true, 1700000100},
      {"mach", {{"mach_exception.clsrecord", mach}}, true, true, 1700000200},
      {"mach-and-signal", {{"mach_exception.clsrecord", mach}, {"signal.clsrecord", signal}}, true, true,
       1700000200},
      // An uncaught exception leaves no signal record: its own time.
      {"exception", {{"exception.clsrecord", exception}}, true, true, 1700000300},
      {"signal-beats-exception", {{"exception.clsrecord", exception}, {"signal.clsrecord", signal}}, true, true,
       1700000100},
      {"mach-without-time", {{"mach_exception.clsrecord", "{\"mach_exception\":{}}\n"}, {"signal.clsrecord", signal}},
       true, true, 1700000100},
      {"crash-without-time", {{"signal.clsrecord", "{\"threads\":[]}\n"}}, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto files = c.files;
    // Every folder gets the same metadata so reportWithPath succeeds; only the extra files differ
    // between cases.
    files["metadata.clsrecord"] = kInternalReportMetadata;
    const auto report = CLSInternalReport::reportWithPath(folder(c.name, files).string());
    ASSERT_NE(report, nullptr) << c.name;
    EXPECT_EQ(report->needsToBeSubmitted(), c.submit) << c.name;
    EXPECT_EQ(report->isCrash(), c.crash) << c.name;
    const auto date = report->crashedOnDate();
    EXPECT_EQ(date.has_value(), c.date.has_value()) << c.name;
    if (date && c.date) {
      // Compared as raw seconds since 1970.
      EXPECT_EQ(date->since_1970, *c.date) << c.name;
    }
  }
}

TEST_F(InternalReportTest, CrashFilesAreEnumeratedPresentOrNot) {
  const fs::path path = folder("S1", {{"metadata.clsrecord", kInternalReportMetadata}});
  const auto report = CLSInternalReport::reportWithPath(path.string());
  ASSERT_NE(report, nullptr);
  // The crash file names come in a fixed order, and enumeration yields the full path of each one
  // even though only the metadata file exists here.
  EXPECT_EQ(CLSInternalReport::crashFilenames(),
            (std::vector<std::string>{"exception.clsrecord", "mach_exception.clsrecord", "signal.clsrecord"}));
  std::vector<std::string> seen;
  report->enumerateSymbolicatableFilesInContent([&](const std::string& file) { seen.push_back(file); });
  EXPECT_EQ(seen, (std::vector<std::string>{(path / "exception.clsrecord").string(),
                                            (path / "mach_exception.clsrecord").string(),
                                            (path / "signal.clsrecord").string()}));
  // A missing file reads as nullopt; the metadata file reads as one section per record line, four
  // in all.
  EXPECT_EQ(CLSInternalReport::readCLSFileAtPath((path / "missing.clsrecord").string()), std::nullopt);
  const auto sections = CLSInternalReport::readCLSFileAtPath(report->metadataPath());
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->size(), 4u);
}

TEST(CrashStackFrameTest, ConstructorsAndDescriptions) {
  // A default frame has address 0 and no symbol; stackFrameWithSymbol sets symbol and rawSymbol
  // alike.
  const auto empty = crash::CLSStackFrame::stackFrame();
  EXPECT_EQ(empty.address, 0u);
  EXPECT_EQ(empty.symbol, std::nullopt);
  const auto named = crash::CLSStackFrame::stackFrameWithSymbol("_Z1fv");
  EXPECT_EQ(named.symbol, "_Z1fv");
  EXPECT_EQ(named.rawSymbol, "_Z1fv");

  auto frame = crash::CLSStackFrame::stackFrameWithAddress(0x1a2b);
  frame.lineNumber = 12;
  // Without a file name the form is "{[address + line] symbol}", printing (null) for a missing
  // symbol; once fileName is set it becomes "{[address] file - symbol:line}".
  EXPECT_EQ(frame.description(), "{[0x1a2b + 12] (null)}");
  frame.symbol = "main";
  EXPECT_EQ(frame.description(), "{[0x1a2b + 12] main}");
  frame.fileName = "main.cpp";
  EXPECT_EQ(frame.description(), "{[0x1a2b] main.cpp - main:12}");
  // The largest 64-bit address and 32-bit line number print in full, with no sign and no
  // truncation.
  frame.address = 0xffffffffffffffffull;
  frame.lineNumber = 4294967295u;
  EXPECT_EQ(frame.description(), "{[0xffffffffffffffff] main.cpp - main:4294967295}");
}

}  // namespace
