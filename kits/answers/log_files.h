#pragma once
// The answers log files: the kit's console logger, file listing helpers and
// the operations that write event lines, swap the crash metadata, clean the
// event folder, gzip a log and package it into a multipart file. The
// operations run one at a time on the answers event queue (the rotation
// inline on it); the logger may be used from any thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kits/answers/events.h"
#include "kits/answers/metadata.h"
#include "platform/dispatch/operation.h"
#include "platform/foundation/value.h"

namespace kits {

// "[Zideved] " lines on the console, only in debug mode.
class ANSLogger {
 public:
  static ANSLogger& sharedLogger();
  bool debugMode() const { return debug_.load(std::memory_order_relaxed); }
  void setDebugMode(bool debug) { debug_.store(debug, std::memory_order_relaxed); }
  void log(std::string_view message) const;
  // "[Zideved:<label>] <message>".
  void logWithLabel(std::string_view label, std::string_view message) const;

 private:
  std::atomic<bool> debug_{false};
};

using ANSURLSet = std::set<std::filesystem::path>;

class ANSFileUtils {
 public:
  static ANSURLSet allFilesInDirectory(const std::filesystem::path& directory);
  // Visible entries (no leading ".") whose extension (without the dot) is exactly `extension`.
  static ANSURLSet filesWithExtension(std::string_view extension, const std::filesystem::path& directory);
  // 0 when the attributes cannot be read.
  static std::uint64_t fileSizeAtURL(const std::filesystem::path& file);
  static platform::foundation::Date fileCreatedDateAtURL(const std::filesystem::path& file,
                                                         platform::foundation::Date fallback);
};

// The whole seconds of a time in seconds: 0 for NaN and values at or below
// 0, the largest value for 2^64 and more.
std::uint64_t ANSWholeSeconds(double seconds);

// A payload made writable as JSON: decimal number objects become exact
// integers when integral and in range, else doubles.
platform::foundation::Value ANSJSONReadyValue(const platform::foundation::Value& value);
// The payload as compact JSON text (decimal number objects written as
// numbers); nullopt when it cannot be written as JSON.
std::optional<std::string> ANSPayloadJSON(platform::foundation::Dict payload);
// "<ms>\t<name>\t<byte length>\t<json>" (no newline); nullopt when the
// payload cannot be written as JSON.
std::optional<std::string> ANSLogLine(platform::foundation::Date timestamp, std::string_view name,
                                      platform::foundation::Dict payload);

// The two lines an event write appends: the event's, and the metadata line
// with the event's timestamp (its whole seconds as the start time). The
// metadata line is spelled out only for a new log; its JSON text comes from
// the metadata's cache. A line is missing when its payload is not JSON.
class ANSEventLines {
 public:
  ANSEventLines(const ANSEvent& event, const ANSMetadataSerializable& metadata);
  std::optional<std::string> event() const;
  std::optional<std::string> metadata() const;
  // Both lines are there: only then is anything written.
  bool complete() const { return eventLine_.has_value() && metadataJSON_ != nullptr; }
  // The bytes to write, newline included; for complete lines only.
  std::string_view eventBytes() const { return *eventLine_; }
  std::string metadataBytes() const;

 private:
  platform::foundation::Date timestamp_;
  std::optional<std::string> eventLine_;  // with its newline
  std::shared_ptr<const std::string> metadataJSON_;
};

// Appends an event to the log: the metadata line first when this open
// creates the file, then the event line; nothing when a line is missing
// (the file is still created). False when the open, a write or the close
// fails. A failed or short write leaves no part of the lines: the log is cut
// back to its size before the write, and a log this call created is removed.
// `sizeBefore`, when given, receives the log's size as opened, before
// anything is written (0 for a new log); it is left empty when the open fails.
bool ANSAppendEventLines(const ANSEventLines& lines, const std::filesystem::path& log,
                         std::optional<std::uint64_t>* sizeBefore = nullptr);

class ANSWriteEventOperation : public platform::dispatch::Operation {
 public:
  // Both lines are prepared here (the metadata line's text on demand).
  ANSWriteEventOperation(const ANSEvent& event, const ANSMetadataSerializable& metadata,
                         std::filesystem::path logFileUrl);
  void main() override;
  bool success() const { return success_; }
  std::optional<std::string> formattedEvent() const { return lines_.event(); }
  std::optional<std::string> formattedMetadata() const { return lines_.metadata(); }
  const std::filesystem::path& logFileUrl() const { return logFileUrl_; }

  // Up to three write calls; false (with its line) when the line is not written whole.
  static bool appendLogLine(const std::string& line, int fd);

 private:
  ANSEventLines lines_;
  std::filesystem::path logFileUrl_;
  std::atomic<bool> success_{false};
};

class ANSRotateCrashMetadataOperation : public platform::dispatch::Operation {
 public:
  // The current dictionary is built now, with this moment's whole seconds.
  ANSRotateCrashMetadataOperation(std::filesystem::path crashMetadataURL, const ANSMetadata& currentMetadata);
  void main() override;
  // After main: the previous run's metadata (none when the file was missing or unreadable).
  const std::shared_ptr<ANSCrashMetadata>& crashMetadata() const { return crashMetadata_; }
  const platform::foundation::Dict& currentMetadataDictionary() const { return current_; }

 private:
  std::filesystem::path url_;
  platform::foundation::Dict current_;
  std::shared_ptr<ANSCrashMetadata> crashMetadata_;
};

class ANSCleanupFilesOperation : public platform::dispatch::Operation {
 public:
  using SuccessBlock = std::function<void(const ANSURLSet& logs, const ANSURLSet& compressed, const ANSURLSet& packaged)>;
  // Hidden entries, packages without their closing boundary and entries of
  // other kinds are removed; so is a .gz whose complete package is there.
  ANSCleanupFilesOperation(std::filesystem::path directoryUrl, std::int64_t maximumPendingMultipartFiles);
  void setSuccessBlock(SuccessBlock block) { successBlock_ = std::move(block); }
  void main() override;
  // The newest `maximum` files by creation date (unreadable dates count as
  // the distant past); the others are deleted.
  static ANSURLSet URLsByRemovingOldFiles(const ANSURLSet& files, std::int64_t maximum);

 private:
  std::filesystem::path directory_;
  std::int64_t maximum_;
  SuccessBlock successBlock_;
};

class ANSCompressLogOperation : public platform::dispatch::Operation {
 public:
  ANSCompressLogOperation(std::filesystem::path uncompressedLogURL, std::filesystem::path compressedLogURL);
  void main() override;
  // Whether the gzip file is complete and closed. On failure no partial
  // output is left, and the log must be kept for the next clean-up.
  bool succeeded() const { return succeeded_; }
  static std::filesystem::path compressedURLForUncompressedURL(const std::filesystem::path& log);
  const std::filesystem::path& uncompressedLogURL() const { return input_; }
  const std::filesystem::path& compressedLogURL() const { return output_; }

 private:
  std::filesystem::path input_, output_;
  std::atomic<bool> succeeded_{false};
};

inline constexpr std::string_view kANSEventsMimeType = "application/vnd.divavozovid.ios.events";

class ANSPackageLogOperation : public platform::dispatch::Operation {
 public:
  ANSPackageLogOperation(std::filesystem::path compressedLogURL, std::filesystem::path packagedLogURL,
                         std::string multipartMimeBoundary);
  void main() override;
  // Whether the multipart file holds the whole part and was closed. On
  // failure no partial output is left, and the .gz must be kept.
  bool succeeded() const { return succeeded_; }
  static std::filesystem::path multipartURLForCompressedURL(const std::filesystem::path& gz, std::string_view boundary);
  // The hidden name a package is written under before it is renamed into
  // place: "." + its name, in the same folder.
  static std::filesystem::path writingURLForPackagedURL(const std::filesystem::path& packaged);
  // A regular file ending with the closing boundary its name carries.
  static bool isCompletePackage(const std::filesystem::path& packaged);
  // The file name of the package's part (the .gz it was made from).
  static std::optional<std::string> packagedFileName(const std::filesystem::path& packaged);
  const std::filesystem::path& compressedLogURL() const { return input_; }
  const std::filesystem::path& packagedLogURL() const { return output_; }

 private:
  std::filesystem::path input_, output_;
  std::string boundary_;
  std::atomic<bool> succeeded_{false};
};

// Holds an activity from creation until the operation runs.
class ANSActivityOperation : public platform::dispatch::Operation {
 public:
  static std::shared_ptr<ANSActivityOperation> operationByStartingActivity(std::string name, std::uint64_t options);
  void main() override;
  const std::shared_ptr<ANSActivity>& activity() const { return activity_; }

 private:
  explicit ANSActivityOperation(std::shared_ptr<ANSActivity> activity) : activity_(std::move(activity)) {}
  std::shared_ptr<ANSActivity> activity_;
};

}  // namespace kits
