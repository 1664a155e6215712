#pragma once
// CLSInternalReport: one report folder of record files written by one run,
// with what its files and metadata say. Made and read on the crash
// reporter's work queue (or any one thread at a time); the metadata is read
// once, on first use, under a once-flag, and the path has a lock of its own
// (the work queue sets it when it moves the folder).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"

namespace crash {

inline constexpr std::string_view kCLSReportMetadataFile = "metadata.clsrecord";
inline constexpr std::string_view kCLSReportBinaryImageFile = "binary_images.clsrecord";
inline constexpr std::string_view kCLSReportExceptionFile = "exception.clsrecord";
inline constexpr std::string_view kCLSReportMachExceptionFile = "mach_exception.clsrecord";
inline constexpr std::string_view kCLSReportSignalFile = "signal.clsrecord";
inline constexpr std::string_view kCLSReportCustomExceptionAFile = "custom_exception_a.clsrecord";
inline constexpr std::string_view kCLSReportCustomExceptionBFile = "custom_exception_b.clsrecord";
inline constexpr std::string_view kCLSReportErrorsAFile = "errors_a.clsrecord";
inline constexpr std::string_view kCLSReportErrorsBFile = "errors_b.clsrecord";

class CLSInternalReport {
 public:
  // The identifier is the metadata's identity "session_id"; without one the
  // line "[Divavozovid:Crash] Unable to read identifier at path %@" and nullptr.
  static std::shared_ptr<CLSInternalReport> reportWithPath(const std::optional<std::string>& path);
  static std::shared_ptr<CLSInternalReport> initWithPath(const std::optional<std::string>& path);
  // nullptr when either is missing.
  static std::shared_ptr<CLSInternalReport> initWithPathExecutionIdentifier(
      const std::optional<std::string>& path, const std::optional<std::string>& executionIdentifier);

  const std::string& identifier() const { return identifier_; }
  // A copy: the work queue may move the folder while other threads read.
  std::string path() const {
    platform::MutexLock lock(pathMutex_);
    return path_;
  }
  // The folder after a move (the reports controller moves it into processing).
  void setPath(std::string path) {
    platform::MutexLock lock(pathMutex_);
    path_ = std::move(path);
  }

  std::string directoryName() const;
  std::string pathForContentFile(std::string_view name) const;
  std::string metadataPath() const;
  std::string binaryImagePath() const;

  // Any crash, custom exception or error file present.
  bool needsToBeSubmitted() const;
  // Any of the crash files present.
  bool isCrash() const;
  // "exception.clsrecord", "mach_exception.clsrecord", "signal.clsrecord".
  static const std::vector<std::string>& crashFilenames();
  // A crash's "time": the "mach_exception" section's, else the "signal"
  // section's, else the "exception" section's of exception.clsrecord.
  std::optional<platform::foundation::Date> crashedOnDate() const;
  // The full path of each crash file, present or not.
  void enumerateSymbolicatableFilesInContent(const std::function<void(const std::string& path)>& block) const;

  // The metadata answers, each nullopt when missing.
  std::optional<std::string> APIKey() const;
  std::optional<platform::foundation::Date> dateCreated() const;
  std::optional<std::string> OSVersion() const;
  std::optional<std::string> OSBuildVersion() const;
  std::optional<std::string> bundleVersion() const;
  std::optional<std::string> bundleShortVersionString() const;
  std::optional<platform::foundation::Dict> customKeys() const { return std::nullopt; }

  // The sections of a record file, nullopt when it cannot be read.
  static std::optional<platform::foundation::Array> readCLSFileAtPath(const std::string& path);

  CLSInternalReport(std::string path, std::string identifier);

 private:
  // The section's value in the metadata; null when missing.
  const platform::foundation::Value& metadataSection(std::string_view name) const;
  std::optional<std::string> metadataString(std::string_view section, std::string_view key) const;
  bool contentFileExists(std::string_view name) const;

  std::string identifier_;
  mutable platform::Mutex pathMutex_;
  std::string path_ GUARDED_BY(pathMutex_);
  mutable std::once_flag metadataOnce_;
  mutable platform::foundation::Array metadata_;
};

// An unsigned record number: a non-negative integer, or a real in range.
std::optional<std::uint64_t> CLSReportUnsignedValue(const platform::foundation::Value& value);

}  // namespace crash
