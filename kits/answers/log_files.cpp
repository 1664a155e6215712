// The answers log files: line format, writes, crash metadata rotation,
// clean-up, gzip and packaging.
#include "kits/answers/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kits/network/multipart_encoder.h"
#include "platform/foundation/console.h"
#include "platform/foundation/json.h"
#include "platform/foundation/stream.h"
#include "platform/os/file_manager.h"

namespace kits {

namespace fd = platform::foundation;
namespace fs = std::filesystem;
namespace pos = platform::os;

// A function-local static is initialised once, on the first call, even when callers race. Every
// caller then shares it for the life of the process.
ANSLogger& ANSLogger::sharedLogger() {
  static ANSLogger logger;
  return logger;
}

// Returns before building any string, so outside debug mode a call costs only the atomic load.
void ANSLogger::log(std::string_view message) const {
  if (!debugMode()) return;
  fd::console::log_line("[Zideved] " + std::string(message));
}

void ANSLogger::logWithLabel(std::string_view label, std::string_view message) const {
  if (!debugMode()) return;
  fd::console::log_line("[Zideved:" + std::string(label) + "] " + std::string(message));
}

namespace {

// Sends file-layer messages through the shared logger, so they too appear only in debug mode.
void answers_files_log(std::string_view label, std::string_view message) {
  ANSLogger::sharedLogger().logWithLabel(label, message);
}

// Gives the extension without its dot: "a.log" gives "log", and "a" or ".hidden" give an empty
// string. The callers compare this result against "log", "gz" and "multipartmime".
std::string answers_files_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// The error_code overload makes an unreadable path read as false instead of throwing.
bool answers_files_is_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// symlink_status examines the link itself, so a dangling symlink still counts as existing. A
// status error gives a status that exists() reports as false.
bool answers_files_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Removes a partial output unless it is a folder that was there before.
void answers_files_remove_partial(const fs::path& p) {
  // A directory at the path is left untouched. Otherwise the file or link is removed, and a failed
  // removal is ignored.
  if (answers_files_is_directory(p)) return;
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// A missing or unreadable directory gives an empty set. Relative entries are joined to the
// directory, so every path in the result can be opened directly.
ANSURLSet ANSFileUtils::allFilesInDirectory(const fs::path& directory) {
  ANSURLSet files;
  auto listing = pos::FileManager::shared().contents_of_directory(directory);
  if (!listing) return files;
  for (const fs::path& entry : *listing) files.insert(entry.is_absolute() ? entry : directory / entry);
  return files;
}

ANSURLSet ANSFileUtils::filesWithExtension(std::string_view extension, const fs::path& directory) {
  ANSURLSet files;
  for (const fs::path& file : allFilesInDirectory(directory)) {
    if (file.filename().string().starts_with(".")) continue;  // written, not yet whole
    // For "log", "a.log" matches and "a.log.gz" does not, because the latter's extension is "gz".
    if (answers_files_extension(file) == extension) files.insert(file);
  }
  return files;
}

std::uint64_t ANSFileUtils::fileSizeAtURL(const fs::path& file) {
  // The size alone: a stat, without the platform's other attributes (their
  // extended attributes cost more than the write being measured).
  struct stat st {};
  // A failed stat, such as for a missing file, reads as size 0.
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The clean-up passes the most negative date as the fallback, so a file whose attributes cannot be
// read sorts as oldest.
fd::Date ANSFileUtils::fileCreatedDateAtURL(const fs::path& file, fd::Date fallback) {
  auto attributes = pos::FileManager::shared().attributes(file);
  return attributes ? attributes->creation : fallback;
}

std::uint64_t ANSWholeSeconds(double seconds) {
  // A damaged date may hold anything: NaN and negatives give 0, and 2^64 or
  // more the largest value (the cast alone would be undefined there).
  if (!(seconds > 0)) return 0;
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Truncates toward zero, so 12.9 gives 12.
  return static_cast<std::uint64_t>(seconds);
}

fd::Value ANSJSONReadyValue(const fd::Value& value) {
  if (auto decimal = ANSDecimalFromValue(value)) {
    if (auto exact = decimal->exact_integer()) return fd::Value(static_cast<long long>(*exact));
    return fd::Value(decimal->to_double());
  }
  if (const fd::Dict* dict = value.dict()) {
    fd::Dict out;
    out.reserve(dict->size());
    for (const auto& [k, v] : *dict) out.set(k, ANSJSONReadyValue(v));
    return out;
  }
  if (const fd::Array* array = value.array()) {
    fd::Array out;
    out.reserve(array->size());
    for (const auto& v : *array) out.push_back(ANSJSONReadyValue(v));
    return out;
  }
  return value;
}

namespace {

// Only scans and does not convert. ANSPayloadJSON uses it to skip rebuilding a payload that holds
// no decimal.
bool answers_files_holds_decimal(const fd::Value& value) {
  // An object leaf counts only when it reads as a decimal; any other object does not.
  if (value.is_object()) return ANSDecimalFromValue(value).has_value();
  if (const fd::Dict* dict = value.dict()) {
    for (const auto& [k, v] : *dict) {
      if (answers_files_holds_decimal(v)) return true;
    }
  } else if (const fd::Array* array = value.array()) {
    for (const auto& v : *array) {
      if (answers_files_holds_decimal(v)) return true;
    }
  }
  return false;
}

// Milliseconds since 1970, floored: 1.2345 s gives 1234. Times at or before 1970 give 0, and
// values of 2^64 ms or more give the largest value instead of an undefined cast.
unsigned long long answers_files_millis(fd::Date timestamp) {
  const double ms = std::floor(timestamp.since_1970 * 1000.0);
  return ms <= 0 ? 0ull
         : ms >= 18446744073709551615.0 ? std::numeric_limits<unsigned long long>::max()
                                        : static_cast<unsigned long long>(ms);
}

// "<ms>\t<name>\t<byte length>\t<json>", with a newline when asked.
std::string answers_files_line(fd::Date timestamp, std::string_view name, std::string_view json, bool newline) {
  const std::string ms = std::to_string(answers_files_millis(timestamp));
  // The length field counts the JSON's bytes: {"a":1} gives 7.
  const std::string length = std::to_string(static_cast<unsigned long>(json.size()));
  std::string line;
  // The extra 4 covers the three tabs and the optional newline, so the appends below do not
  // reallocate.
  line.reserve(ms.size() + name.size() + length.size() + json.size() + 4);
  line += ms;
  line += '\t';
  line += name;
  line += '\t';
  line += length;
  line += '\t';
  line += json;
  if (newline) line += '\n';
  return line;
}

// Up to three write calls, each going on after the bytes already written.
bool answers_files_write(std::string_view bytes, int fd) {
  std::size_t written = 0;
  // At most three calls even if bytes remain. The check after the loop turns any shortfall into
  // failure.
  for (int call = 0; call < 3 && written < bytes.size(); ++call) {
    const std::size_t remaining = bytes.size() - written;
    const ssize_t n = ::write(fd, bytes.data() + written, remaining);
    if (n < 0) {
      answers_files_log("WriteOperation", std::string("Failed to write: ") + std::strerror(errno) + "\n");
      answers_files_log("WriteOperation", "Error: length doesn't make sense (" + std::to_string(n) + ", " +
                                              std::to_string(remaining) + ")\n");
      return false;
    }
    // A zero-byte write makes no progress, so the loop stops and the length check reports the
    // failure.
    if (n == 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == bytes.size()) return true;
  answers_files_log("WriteOperation", "Error: exited write loop without success\n");
  return false;
}

}  // namespace

// The payload is taken by value so it can be moved into the Value.
std::optional<std::string> ANSPayloadJSON(fd::Dict payload) {
  fd::Value value(std::move(payload));
  // Most payloads hold no decimal object and are written as they are.
  if (answers_files_holds_decimal(value)) value = ANSJSONReadyValue(value);
  auto json = fd::json::serialize(value);
  // A serialisation failure gives nullopt, which ANSLogLine and ANSEventLines treat as a missing
  // line.
  if (!json) return std::nullopt;
  return std::string(json->begin(), json->end());
}

std::optional<std::string> ANSLogLine(fd::Date timestamp, std::string_view name, fd::Dict payload) {
  auto json = ANSPayloadJSON(std::move(payload));
  if (!json) return std::nullopt;
  return answers_files_line(timestamp, name, *json, false);
}

// Builds the event line with its newline and fetches the metadata JSON once, so the append only
// copies bytes. A timestamp of 12.75 s gives the prefix 12750 and the metadata start time 12.
ANSEventLines::ANSEventLines(const ANSEvent& event, const ANSMetadataSerializable& metadata)
    : timestamp_(event.timestamp()) {
  if (auto json = ANSPayloadJSON(event.dictionaryRepresentation())) {
    eventLine_ = answers_files_line(timestamp_, event.name(), *json, true);
  }
  metadataJSON_ = metadata.metadataJSON(ANSWholeSeconds(timestamp_.since_1970));
}

std::optional<std::string> ANSEventLines::event() const {
  if (!eventLine_) return std::nullopt;
  // Drops the stored trailing newline. The string is never empty because the line was built with
  // that newline.
  return eventLine_->substr(0, eventLine_->size() - 1);
}

std::optional<std::string> ANSEventLines::metadata() const {
  if (!metadataJSON_) return std::nullopt;
  // Formatted from the cached JSON and the event's timestamp on each call, without a newline.
  return answers_files_line(timestamp_, ANSCrashMetadata::eventName(), *metadataJSON_, false);
}

std::string ANSEventLines::metadataBytes() const {
  // Dereferences metadataJSON_ without a check, so it may be called only while complete() holds.
  return answers_files_line(timestamp_, ANSCrashMetadata::eventName(), *metadataJSON_, true);
}

bool ANSAppendEventLines(const ANSEventLines& lines, const fs::path& log, std::optional<std::uint64_t>* sizeBefore) {
  // Whether the log existed comes from the opens themselves: the usual case
  // (the log is there) costs one open, and a log made between a look and the
  // open cannot lose its metadata line. A directory fails both opens.
  bool existed = true;
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // Only a missing file leads on to creating one. Any other open error, such as a directory or
  // denied permission, reaches the fd < 0 return.
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL lets only the caller that actually creates the file see existed as false, so the
    // metadata line is written once per new log.
    fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    existed = false;
    // Another writer created the file between the two opens, so this call appends to it as an
    // existing log.
    if (fd < 0 && errno == EEXIST) {
      fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      existed = true;
    }
  }
  if (fd < 0) return false;
  // The size of the very file this write appends to, as it stands now: a
  // failed or short write is cut back to it.
  std::optional<std::uint64_t> size;
  if (!existed) {
    size = 0;
  } else if (struct stat st {}; ::fstat(fd, &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
  }
  // An unknown size is reported to the caller as 0.
  if (sizeBefore) *sizeBefore = size.value_or(0);
  bool ok = false;
  // With a line missing, nothing is written and ok stays false, so the call returns false even
  // though the open succeeded.
  if (lines.complete()) {
    if (!existed) {
      // The metadata line goes first, so a new log always starts with it before any event line.
      ok = answers_files_write(lines.metadataBytes(), fd) && answers_files_write(lines.eventBytes(), fd);
    } else {
      ok = answers_files_write(lines.eventBytes(), fd);
    }
    // Never half a line: the next event would be glued to it. A log this
    // write made goes again, so the next event starts it with its metadata line.
    if (!ok && !existed) {
      // If the unlink fails, the file is truncated to zero instead, so no partial line is left in
      // it.
      if (::unlink(log.c_str()) != 0) {
        const int removeError = errno;
        const bool emptied = ::ftruncate(fd, 0) == 0;
        answers_files_log("WriteOperation", std::string("Failed to remove the cut log: ") + std::strerror(removeError) +
                                                (emptied ? ", emptied" : ""));
      }
    } else if (!ok && (!size || ::ftruncate(fd, static_cast<off_t>(*size)) != 0)) {
      answers_files_log("WriteOperation", std::string("Failed to cut the log back: ") +
                                              (size ? std::strerror(errno) : "its size is unknown"));
    }
  }
  // A close error also makes the call report failure, even after complete writes.
  if (::close(fd) != 0) {
    answers_files_log("WriteOperation", std::string("Failed to close file, error: ") + std::strerror(errno));
    ok = false;
  }
  return ok;
}

ANSWriteEventOperation::ANSWriteEventOperation(const ANSEvent& event, const ANSMetadataSerializable& metadata,
                                               fs::path logFileUrl)
    : lines_(event, metadata), logFileUrl_(std::move(logFileUrl)) {}

bool ANSWriteEventOperation::appendLogLine(const std::string& line, int fd) {
  // The newline is appended here, so callers pass the bare line.
  return answers_files_write(line + "\n", fd);
}

void ANSWriteEventOperation::main() {
  success_ = false;
  // Cleared first, then set from the append's result.
  success_ = ANSAppendEventLines(lines_, logFileUrl_);
}

ANSRotateCrashMetadataOperation::ANSRotateCrashMetadataOperation(fs::path crashMetadataURL,
                                                                 const ANSMetadata& currentMetadata)
    : url_(std::move(crashMetadataURL)) {
  // The start time is taken when the operation is created, not when it runs, in whole seconds.
  const double now = fd::Date::now().since_1970;
  current_ = currentMetadata.dictionaryRepresentationWithStartTime(ANSWholeSeconds(now));
}

// Reads the previous run's metadata before removing the file, then writes the current dictionary
// in its place. A missing file gives an ANSCrashMetadata over an empty dictionary.
void ANSRotateCrashMetadataOperation::main() {
  if (answers_files_exists(url_)) {
    crashMetadata_ = std::make_shared<ANSCrashMetadata>(ANSCrashMetadata::readSerializedDictionaryFromURL(url_));
    (void)pos::FileManager::shared().remove_item(url_);
  } else {
    crashMetadata_ = std::make_shared<ANSCrashMetadata>(fd::Dict{});
  }
  // Written whether or not the read and removal succeeded.
  ANSCrashMetadata::writeSerializedDictionary(current_, url_);
}

ANSCleanupFilesOperation::ANSCleanupFilesOperation(fs::path directoryUrl, std::int64_t maximumPendingMultipartFiles)
    : directory_(std::move(directoryUrl)), maximum_(maximumPendingMultipartFiles) {}

ANSURLSet ANSCleanupFilesOperation::URLsByRemovingOldFiles(const ANSURLSet& files, std::int64_t maximum) {
  // A negative maximum keeps nothing and deletes every file.
  const std::size_t keep = maximum < 0 ? 0 : static_cast<std::size_t>(maximum);
  // At or under the limit, no dates are read and nothing is deleted.
  if (files.size() <= keep) return files;
  std::vector<std::pair<fd::Date, fs::path>> dated;
  // The most negative finite date, so a file whose creation date cannot be read sorts after every
  // real date and is deleted first.
  const fd::Date distant_past{-std::numeric_limits<double>::max()};
  for (const fs::path& f : files) dated.emplace_back(ANSFileUtils::fileCreatedDateAtURL(f, distant_past), f);
  // Newest first. stable_sort keeps path order among equal dates, so ties resolve the same way
  // each run. With five files and maximum 3, the three newest are returned and the other two are
  // deleted.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ANSURLSet kept;
  for (std::size_t i = 0; i < dated.size(); ++i) {
    if (i < keep) {
      kept.insert(dated[i].second);
    } else {
      std::error_code ec;
      // Removal errors are ignored. The file still drops out of the returned set.
      fs::remove(dated[i].second, ec);
    }
  }
  return kept;
}

void ANSCleanupFilesOperation::main() {
  // Keyed by stem, so "x.log" and "x.gz" both land under "x" and can be paired below.
  std::map<std::string, fs::path> logs, compressed, packaged;
  for (const fs::path& file : ANSFileUtils::allFilesInDirectory(directory_)) {
    const std::string ext = answers_files_extension(file);
    const std::string base = file.stem().string();
    const std::string entry = file.filename().string();
    // A hidden name is a package whose writer ended before it was whole; a
    // package that does not end with its closing boundary is never sent.
    const bool cut = entry.starts_with(".") || (ext == "multipartmime" && !ANSPackageLogOperation::isCompletePackage(file));
    if (cut) {
      answers_files_log("CleanupOperation", "Removing an incomplete package " + entry);
    } else if (ext == "log") {
      logs[base] = file;
      continue;
    } else if (ext == "gz") {
      compressed[base] = file;
      continue;
    } else if (ext == "multipartmime") {
      packaged[base] = file;
      continue;
    }
    std::error_code ec;
    // Reached only for cut packages and entries of other kinds. remove_all also takes a directory
    // with its contents.
    fs::remove_all(file, ec);
  }
  // A process that ended between a package and its .gz's removal left both:
  // the package carries those events, the .gz goes.
  for (const auto& [_, package] : packaged) {
    // The part's file name, read back from the package head, names the .gz the package was built
    // from.
    const auto part = ANSPackageLogOperation::packagedFileName(package);
    if (!part) continue;
    const auto gz = compressed.find(fs::path(*part).stem().string());
    // Both the stem and the full name must match. A part named "x.log" finds the "x" key but does
    // not remove "x.gz".
    if (gz == compressed.end() || gz->second.filename() != *part) continue;
    answers_files_log("CleanupOperation", "Removing " + *part + ", already packaged");
    std::error_code ec;
    fs::remove(gz->second, ec);
    compressed.erase(gz);
  }
  for (auto it = compressed.begin(); it != compressed.end();) {
    // A .gz without a matching log is kept for packaging. One whose log still exists is removed,
    // and the log stays.
    if (!logs.contains(it->first)) {
      ++it;
      continue;
    }
    auto removed = pos::FileManager::shared().remove_item(it->second);
    if (!removed) {
      answers_files_log("CleanupOperation", "Failed to remove " + it->second.string() + ": " +
                                                removed.error().localized_description());
    }
    // Erased from the result even when the removal failed, so the caller is not handed that .gz.
    it = compressed.erase(it);
  }
  ANSURLSet logSet, gzSet, packagedSet;
  for (const auto& [_, p] : logs) logSet.insert(p);
  for (const auto& [_, p] : compressed) gzSet.insert(p);
  for (const auto& [_, p] : packaged) packagedSet.insert(p);
  // Only packages are trimmed to the maximum; logs and .gz files are reported in full.
  ANSURLSet kept = URLsByRemovingOldFiles(packagedSet, maximum_);
  // Without a success block the clean-up still runs, but nothing is reported.
  if (successBlock_) successBlock_(logSet, gzSet, kept);
}

ANSCompressLogOperation::ANSCompressLogOperation(fs::path uncompressedLogURL, fs::path compressedLogURL)
    : input_(std::move(uncompressedLogURL)), output_(std::move(compressedLogURL)) {}

fs::path ANSCompressLogOperation::compressedURLForUncompressedURL(const fs::path& log) {
  fs::path out = log;
  // "dir/x.log" becomes "dir/x.gz".
  out.replace_extension("gz");
  return out;
}

void ANSCompressLogOperation::main() {
  succeeded_ = false;
  std::error_code ec;
  // The input is checked before the output, so a missing log is logged even when a .gz already
  // exists.
  if (!fs::exists(input_, ec) || answers_files_is_directory(input_)) {
    ANSLogger::sharedLogger().log("Error: attempting to compress nonexistent file: " + input_.string());
    return;
  }
  // An existing output is left as it is, and succeeded_ stays false.
  if (answers_files_exists(output_)) return;
  auto bytes = pos::FileManager::shared().read(input_);
  // gzwrite takes an unsigned length, so a larger file is refused rather than cut short.
  if (!bytes || bytes->size() > std::numeric_limits<unsigned>::max()) {
    ANSLogger::sharedLogger().log("Failed to compress file at " + input_.string());
    return;
  }
  gzFile gz = ::gzopen(output_.c_str(), "w");
  if (!gz) {
    ANSLogger::sharedLogger().log("Failed to compress file at " + input_.string());
    answers_files_remove_partial(output_);
    return;
  }
  const int written = ::gzwrite(gz, bytes->data(), static_cast<unsigned>(bytes->size()));
  // gzwrite reports the uncompressed bytes it consumed, and 0 on error. Anything short of the
  // whole file counts as failure, while an empty file with 0 written succeeds.
  bool ok = written >= 0 && static_cast<std::size_t>(written) == bytes->size();
  if (!ok) ANSLogger::sharedLogger().log("Failed to compress file at " + input_.string());
  // The file is complete only once the close has flushed it.
  if (::gzclose(gz) != Z_OK) {
    // Logs only if the write itself had not already logged a failure.
    if (ok) ANSLogger::sharedLogger().log("Failed to compress file at " + input_.string());
    ok = false;
  }
  // The incomplete .gz is removed and the log is left in place.
  if (!ok) answers_files_remove_partial(output_);
  succeeded_ = ok;
}

ANSPackageLogOperation::ANSPackageLogOperation(fs::path compressedLogURL, fs::path packagedLogURL,
                                               std::string multipartMimeBoundary)
    : input_(std::move(compressedLogURL)), output_(std::move(packagedLogURL)), boundary_(std::move(multipartMimeBoundary)) {}

fs::path ANSPackageLogOperation::writingURLForPackagedURL(const fs::path& packaged) {
  return FABMultipartMimeStreamEncoder::writingPathForPackage(packaged);
}

bool ANSPackageLogOperation::isCompletePackage(const fs::path& packaged) {
  return FABMultipartMimeStreamEncoder::isCompletePackageFile(packaged);
}

std::optional<std::string> ANSPackageLogOperation::packagedFileName(const fs::path& packaged) {
  // The one part's headers lie at the start of the body.
  const std::optional<std::string> read = FABMultipartMimeStreamEncoder::readHead(packaged, 1024);
  if (!read || read->empty()) return std::nullopt;
  const std::string& head = *read;
  // A head holding '; filename="x.gz"' gives "x.gz". An empty name or a missing closing quote
  // gives nullopt.
  const std::string marker = "; filename=\"";
  const std::size_t at = head.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + marker.size();
  const std::size_t end = head.find('"', start);
  if (end == std::string::npos || end == start) return std::nullopt;
  return head.substr(start, end - start);
}

fs::path ANSPackageLogOperation::multipartURLForCompressedURL(const fs::path& gz, std::string_view boundary) {
  // The package is named after the boundary, in the .gz's folder: boundary "b1" gives
  // "dir/b1.multipartmime".
  return gz.parent_path() / (std::string(boundary) + ".multipartmime");
}

void ANSPackageLogOperation::main() {
  succeeded_ = false;
  std::error_code ec;
  if (!fs::exists(input_, ec) || answers_files_is_directory(input_)) {
    ANSLogger::sharedLogger().log("Error: attempting to package nonexistent file: " + input_.string());
    return;
  }
  // The part is written from the bytes read here, so a file that vanished
  // or cannot be read is known before anything is written.
  auto bytes = pos::FileManager::shared().read(input_);
  // An empty .gz is refused as well, with the same message as an invalid path.
  if (!bytes || bytes->empty()) {
    ANSLogger::sharedLogger().log("Error packaging: " + input_.string() + " is an invalid path.");
    return;
  }
  // Written under a hidden name beside the package and moved into place
  // once whole: a process that ends mid-write leaves only a hidden file,
  // which the next clean-up removes, and the .gz it came from.
  const fs::path writing = writingURLForPackagedURL(output_);
  auto stream = fd::OutputStream::to_file(writing, false);
  auto encoder = FABMultipartMimeStreamEncoder::encoderWithStream(stream, boundary_);
  const std::string part_name = input_.filename().string();
  // The part carries the .gz's file name, which packagedFileName later reads back from the
  // filename header during clean-up.
  encoder->encode([&](FABMultipartMimeStreamEncoder& e) {
    e.addFileData(*bytes, part_name, std::string(kANSEventsMimeType), part_name);
  });
  // Three checks come before the rename: no encoder failure, no stream error, and a file on disk
  // exactly as long as the encoder reports.
  bool ok = !encoder->failed() && stream->status() != fd::StreamStatus::error &&
            ANSFileUtils::fileSizeAtURL(writing) == encoder->length();
  // Renamed into place only when whole, so a visible .multipartmime name marks a finished package.
  if (ok) ok = static_cast<bool>(FABMultipartMimeStreamEncoder::moveWrittenPackageIntoPlace(writing, output_));
  if (!ok) {
    ANSLogger::sharedLogger().log("Error packaging: " + input_.string() + " could not be written to " + output_.string());
    // Only the hidden file is removed; the .gz is not touched.
    answers_files_remove_partial(writing);
  }
  succeeded_ = ok;
}

std::shared_ptr<ANSActivityOperation> ANSActivityOperation::operationByStartingActivity(std::string name,
                                                                                        std::uint64_t options) {
  // A shared_ptr over new, because make_shared cannot reach the private constructor. The activity
  // begins here, when the operation is built, not when it runs.
  return std::shared_ptr<ANSActivityOperation>(new ANSActivityOperation(ANSActivity::beginActivity(std::move(name), options)));
}

void ANSActivityOperation::main() {
  // Ends the activity when the queue reaches this operation. With one operation running at a time,
  // the activity covers the work queued before it.
  if (activity_) activity_->end();
}

}  // namespace kits
