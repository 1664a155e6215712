// CLSInternalReport: the report folder model.
#include "crash/reports/internal_report.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "crash/capture/record_file.h"
#include "platform/foundation/console.h"

namespace crash {

namespace {

namespace fs = std::filesystem;
using platform::foundation::Array;
using platform::foundation::Date;
using platform::foundation::Value;

// The first section named `name` among the parsed lines; null when none.
const Value& internal_report_section(const Array& sections, std::string_view name) {
  // The first line whose dictionary has the key wins, so a later line with the same section name
  // is never seen; lines that are not dictionaries are skipped.
  for (const Value& line : sections) {
    if (const auto* dict = line.dict()) {
      if (const Value* value = dict->find(name)) return *value;
    }
  }
  // A reference to a shared null value, never to a temporary, since the result is returned by
  // reference.
  return Value::null_value();
}

std::optional<Date> internal_report_time(const std::string& path, std::string_view section) {
  // The record file is read afresh on each call. A missing or unreadable file, a missing section
  // or an unusable "time" all give nullopt, which lets crashedOnDate try the next file.
  const auto sections = CLSInternalReport::readCLSFileAtPath(path);
  if (!sections) return std::nullopt;
  // For example, a section {"time": 1234} gives Date{1234.0}, while a negative or text time gives
  // nullopt.
  const auto seconds = CLSReportUnsignedValue(internal_report_section(*sections, section)["time"]);
  if (!seconds) return std::nullopt;
  return Date{static_cast<double>(*seconds)};
}

}  // namespace

std::optional<std::uint64_t> CLSReportUnsignedValue(const Value& value) {
  if (value.is_integer()) {
    // The sign is checked before the cast, since casting -1 to uint64 would give 2^64-1.
    const std::int64_t n = *value.as_int();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_real()) {
    const double d = *value.as_double();
    // 2^64: integers above INT64_MAX read as reals.
    if (!(d >= 0) || !(d < 18446744073709551616.0)) return std::nullopt;
    // The negated comparisons above also reject NaN, which fails every comparison; 3.7 truncates
    // to 3, and -0.5 gives nullopt.
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

CLSInternalReport::CLSInternalReport(std::string path, std::string identifier)
    : identifier_(std::move(identifier)), path_(std::move(path)) {}

std::shared_ptr<CLSInternalReport> CLSInternalReport::reportWithPath(const std::optional<std::string>& path) {
  return initWithPath(path);
}

std::shared_ptr<CLSInternalReport> CLSInternalReport::initWithPath(const std::optional<std::string>& path) {
  std::optional<std::string> identifier;
  if (path) {
    // The metadata is read straight from the folder path. A nil path or a missing session_id still
    // reaches initWithPathExecutionIdentifier, which turns it into nullptr.
    if (const auto sections = readCLSFileAtPath((fs::path(*path) / kCLSReportMetadataFile).string())) {
      // session_id must be a text value; a numeric id counts as missing and gets the log line
      // below.
      if (const auto* text = internal_report_section(*sections, "identity")["session_id"].string()) {
        identifier = *text;
      }
    }
  }
  if (!identifier) {
    platform::foundation::console::log_line("[Divavozovid:Crash] Unable to read identifier at path " +
                                            path.value_or("(null)"));
  }
  return initWithPathExecutionIdentifier(path, identifier);
}

std::shared_ptr<CLSInternalReport> CLSInternalReport::initWithPathExecutionIdentifier(
    const std::optional<std::string>& path, const std::optional<std::string>& executionIdentifier) {
  if (!path || !executionIdentifier) return nullptr;
  return std::make_shared<CLSInternalReport>(*path, *executionIdentifier);
}

std::string CLSInternalReport::directoryName() const {
  fs::path p(path());
  // For example, ".../processing/abc/" has an empty filename, so its parent ".../processing/abc"
  // is used and "abc" is returned.
  if (!p.has_filename()) p = p.parent_path();  // a trailing "/"
  return p.filename().string();
}

std::string CLSInternalReport::pathForContentFile(std::string_view name) const {
  // Built from path() on every call, so after setPath each content path follows the moved folder.
  return (fs::path(path()) / name).string();
}

std::string CLSInternalReport::metadataPath() const { return pathForContentFile(kCLSReportMetadataFile); }

std::string CLSInternalReport::binaryImagePath() const { return pathForContentFile(kCLSReportBinaryImageFile); }

bool CLSInternalReport::contentFileExists(std::string_view name) const {
  // The error_code overload keeps a stat failure from throwing; such a failure reads as the file
  // being absent.
  std::error_code error;
  return fs::exists(pathForContentFile(name), error);
}

// This is broader than isCrash: a custom exception or error file on its own is enough to send a
// report.
bool CLSInternalReport::needsToBeSubmitted() const {
  for (const std::string_view name :
       {kCLSReportExceptionFile, kCLSReportSignalFile, kCLSReportCustomExceptionAFile, kCLSReportCustomExceptionBFile,
        kCLSReportMachExceptionFile, kCLSReportErrorsAFile, kCLSReportErrorsBFile}) {
    if (contentFileExists(name)) return true;
  }
  return false;
}

const std::vector<std::string>& CLSInternalReport::crashFilenames() {
  // A function-local static built once; its order is the order in which
  // enumerateSymbolicatableFilesInContent hands out paths.
  static const std::vector<std::string> names = {std::string(kCLSReportExceptionFile),
                                                 std::string(kCLSReportMachExceptionFile),
                                                 std::string(kCLSReportSignalFile)};
  return names;
}

bool CLSInternalReport::isCrash() const {
  for (const std::string& name : crashFilenames()) {
    if (contentFileExists(name)) return true;
  }
  return false;
}

std::optional<Date> CLSInternalReport::crashedOnDate() const {
  if (!isCrash()) return std::nullopt;
  // When both are recorded, the mach exception's time wins over the signal's; each file is parsed
  // whole on every call, with no caching, unlike the metadata.
  if (auto date = internal_report_time(pathForContentFile(kCLSReportMachExceptionFile), "mach_exception")) return date;
  if (auto date = internal_report_time(pathForContentFile(kCLSReportSignalFile), "signal")) return date;
  // An uncaught exception leaves only its own record.
  return internal_report_time(pathForContentFile(kCLSReportExceptionFile), "exception");
}

void CLSInternalReport::enumerateSymbolicatableFilesInContent(
    const std::function<void(const std::string& path)>& block) const {
  for (const std::string& name : crashFilenames()) block(pathForContentFile(name));
}

const Value& CLSInternalReport::metadataSection(std::string_view name) const {
  // The first caller reads the file while any concurrent callers wait. A failed read leaves
  // metadata_ empty for good, so later calls keep answering null without retrying.
  std::call_once(metadataOnce_, [this] {
    if (auto sections = readCLSFileAtPath(metadataPath())) metadata_ = std::move(*sections);
  });
  return internal_report_section(metadata_, name);
}

std::optional<std::string> CLSInternalReport::metadataString(std::string_view section, std::string_view key) const {
  // Only a text value counts; a number stored under the key gives nullopt.
  if (const auto* text = metadataSection(section)[key].string()) return *text;
  return std::nullopt;
}

std::optional<std::string> CLSInternalReport::APIKey() const { return metadataString("identity", "api_key"); }

std::optional<Date> CLSInternalReport::dateCreated() const {
  // A started_at that is negative, not a number, or 2^64 or above gives nullopt.
  const auto seconds = CLSReportUnsignedValue(metadataSection("identity")["started_at"]);
  if (!seconds) return std::nullopt;
  return Date{static_cast<double>(*seconds)};
}

std::optional<std::string> CLSInternalReport::OSVersion() const { return metadataString("host", "os_display_version"); }

std::optional<std::string> CLSInternalReport::OSBuildVersion() const {
  return metadataString("host", "os_build_version");
}

std::optional<std::string> CLSInternalReport::bundleVersion() const {
  return metadataString("application", "build_version");
}

std::optional<std::string> CLSInternalReport::bundleShortVersionString() const {
  return metadataString("application", "display_version");
}

std::optional<Array> CLSInternalReport::readCLSFileAtPath(const std::string& path) {
  return CLSFileReadSections(path.c_str(), false);
}

}  // namespace crash
