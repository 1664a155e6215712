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

ANSLogger& ANSLogger::sharedLogger() {
  static ANSLogger logger;
  return logger;
}

void ANSLogger::log(std::string_view message) const {
  if (!debugMode()) return;
  fd::console::log_line("[Zideved] " + std::string(message));
}

void ANSLogger::logWithLabel(std::string_view label, std::string_view message) const {
  if (!debugMode()) return;
  fd::console::log_line("[Zideved:" + std::string(label) + "] " + std::string(message));
}

namespace {

void answers_files_log(std::string_view label, std::string_view message) {
  ANSLogger::sharedLogger().logWithLabel(label, message);
}

std::string answers_files_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

bool answers_files_is_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool answers_files_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Removes a partial output unless it is a folder that was there before.
void answers_files_remove_partial(const fs::path& p) {
  if (answers_files_is_directory(p)) return;
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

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
    if (answers_files_extension(file) == extension) files.insert(file);
  }
  return files;
}

std::uint64_t ANSFileUtils::fileSizeAtURL(const fs::path& file) {
  // The size alone: a stat, without the platform's other attributes (their
  // extended attributes cost more than the write being measured).
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

fd::Date ANSFileUtils::fileCreatedDateAtURL(const fs::path& file, fd::Date fallback) {
  auto attributes = pos::FileManager::shared().attributes(file);
  return attributes ? attributes->creation : fallback;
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

std::optional<std::string> ANSLogLine(fd::Date timestamp, std::string_view name, const fd::Dict& payload) {
  auto json = fd::json::serialize(ANSJSONReadyValue(fd::Value(payload)));
  if (!json) return std::nullopt;
  const double ms = std::floor(timestamp.since_1970 * 1000.0);
  const auto millis = ms <= 0 ? 0ull
                      : ms >= 18446744073709551615.0 ? std::numeric_limits<unsigned long long>::max()
                                                     : static_cast<unsigned long long>(ms);
  std::string line = std::to_string(millis);
  line += '\t';
  line += name;
  line += '\t';
  line += std::to_string(static_cast<unsigned long>(json->size()));
  line += '\t';
  line.append(json->begin(), json->end());
  return line;
}

ANSWriteEventOperation::ANSWriteEventOperation(const ANSEvent& event, const ANSMetadataSerializable& metadata,
                                               fs::path logFileUrl)
    : logFileUrl_(std::move(logFileUrl)) {
  const fd::Date timestamp = event.timestamp();
  formattedEvent_ = ANSLogLine(timestamp, event.name(), event.dictionaryRepresentation());
  const std::uint64_t start = timestamp.since_1970 > 0 ? static_cast<std::uint64_t>(timestamp.since_1970) : 0;
  if (auto dict = metadata.metadataDictionary(start)) {
    formattedMetadata_ = ANSLogLine(timestamp, ANSCrashMetadata::eventName(), *dict);
  }
}

bool ANSWriteEventOperation::appendLogLine(const std::string& line, int fd) {
  const std::string bytes = line + "\n";
  std::size_t written = 0;
  for (int call = 0; call < 3 && written < bytes.size(); ++call) {
    const std::size_t remaining = bytes.size() - written;
    const ssize_t n = ::write(fd, bytes.data() + written, remaining);
    if (n < 0) {
      answers_files_log("WriteOperation", std::string("Failed to write: ") + std::strerror(errno) + "\n");
      answers_files_log("WriteOperation", "Error: length doesn't make sense (" + std::to_string(n) + ", " +
                                              std::to_string(remaining) + ")\n");
      return false;
    }
    if (n == 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == bytes.size()) return true;
  answers_files_log("WriteOperation", "Error: exited write loop without success\n");
  return false;
}

void ANSWriteEventOperation::main() {
  success_ = false;
  // Whether the log existed comes from the opens themselves: the usual case
  // (the log is there) costs one open, and a log made between a look and the
  // open cannot lose its metadata line. A directory fails both opens.
  bool existed = true;
  int fd = ::open(logFileUrl_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(logFileUrl_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    existed = false;
    if (fd < 0 && errno == EEXIST) {
      fd = ::open(logFileUrl_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      existed = true;
    }
  }
  if (fd < 0) return;
  bool ok = false;
  if (formattedEvent_ && formattedMetadata_) {
    if (!existed) {
      ok = appendLogLine(*formattedMetadata_, fd) && appendLogLine(*formattedEvent_, fd);
    } else {
      ok = appendLogLine(*formattedEvent_, fd);
    }
  }
  if (::close(fd) != 0) {
    answers_files_log("WriteOperation", std::string("Failed to close file, error: ") + std::strerror(errno));
    ok = false;
  }
  success_ = ok;
}

ANSRotateCrashMetadataOperation::ANSRotateCrashMetadataOperation(fs::path crashMetadataURL,
                                                                 const ANSMetadata& currentMetadata)
    : url_(std::move(crashMetadataURL)) {
  const double now = fd::Date::now().since_1970;
  current_ = currentMetadata.dictionaryRepresentationWithStartTime(now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

void ANSRotateCrashMetadataOperation::main() {
  if (answers_files_exists(url_)) {
    crashMetadata_ = std::make_shared<ANSCrashMetadata>(ANSCrashMetadata::readSerializedDictionaryFromURL(url_));
    (void)pos::FileManager::shared().remove_item(url_);
  } else {
    crashMetadata_ = std::make_shared<ANSCrashMetadata>(fd::Dict{});
  }
  ANSCrashMetadata::writeSerializedDictionary(current_, url_);
}

ANSCleanupFilesOperation::ANSCleanupFilesOperation(fs::path directoryUrl, std::int64_t maximumPendingMultipartFiles)
    : directory_(std::move(directoryUrl)), maximum_(maximumPendingMultipartFiles) {}

ANSURLSet ANSCleanupFilesOperation::URLsByRemovingOldFiles(const ANSURLSet& files, std::int64_t maximum) {
  const std::size_t keep = maximum < 0 ? 0 : static_cast<std::size_t>(maximum);
  if (files.size() <= keep) return files;
  std::vector<std::pair<fd::Date, fs::path>> dated;
  const fd::Date distant_past{-std::numeric_limits<double>::max()};
  for (const fs::path& f : files) dated.emplace_back(ANSFileUtils::fileCreatedDateAtURL(f, distant_past), f);
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ANSURLSet kept;
  for (std::size_t i = 0; i < dated.size(); ++i) {
    if (i < keep) {
      kept.insert(dated[i].second);
    } else {
      std::error_code ec;
      fs::remove(dated[i].second, ec);
    }
  }
  return kept;
}

void ANSCleanupFilesOperation::main() {
  std::map<std::string, fs::path> logs, compressed, packaged;
  for (const fs::path& file : ANSFileUtils::allFilesInDirectory(directory_)) {
    const std::string ext = answers_files_extension(file);
    const std::string base = file.stem().string();
    if (ext == "log") {
      logs[base] = file;
    } else if (ext == "gz") {
      compressed[base] = file;
    } else if (ext == "multipartmime") {
      packaged[base] = file;
    } else {
      std::error_code ec;
      fs::remove_all(file, ec);
    }
  }
  for (auto it = compressed.begin(); it != compressed.end();) {
    if (!logs.contains(it->first)) {
      ++it;
      continue;
    }
    auto removed = pos::FileManager::shared().remove_item(it->second);
    if (!removed) {
      answers_files_log("CleanupOperation", "Failed to remove " + it->second.string() + ": " +
                                                removed.error().localized_description());
    }
    it = compressed.erase(it);
  }
  ANSURLSet logSet, gzSet, packagedSet;
  for (const auto& [_, p] : logs) logSet.insert(p);
  for (const auto& [_, p] : compressed) gzSet.insert(p);
  for (const auto& [_, p] : packaged) packagedSet.insert(p);
  ANSURLSet kept = URLsByRemovingOldFiles(packagedSet, maximum_);
  if (successBlock_) successBlock_(logSet, gzSet, kept);
}

ANSCompressLogOperation::ANSCompressLogOperation(fs::path uncompressedLogURL, fs::path compressedLogURL)
    : input_(std::move(uncompressedLogURL)), output_(std::move(compressedLogURL)) {}

fs::path ANSCompressLogOperation::compressedURLForUncompressedURL(const fs::path& log) {
  fs::path out = log;
  out.replace_extension("gz");
  return out;
}

void ANSCompressLogOperation::main() {
  succeeded_ = false;
  std::error_code ec;
  if (!fs::exists(input_, ec) || answers_files_is_directory(input_)) {
    ANSLogger::sharedLogger().log("Error: attempting to compress nonexistent file: " + input_.string());
    return;
  }
  if (answers_files_exists(output_)) return;
  auto bytes = pos::FileManager::shared().read(input_);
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
  bool ok = written >= 0 && static_cast<std::size_t>(written) == bytes->size();
  if (!ok) ANSLogger::sharedLogger().log("Failed to compress file at " + input_.string());
  // The file is complete only once the close has flushed it.
  if (::gzclose(gz) != Z_OK) {
    if (ok) ANSLogger::sharedLogger().log("Failed to compress file at " + input_.string());
    ok = false;
  }
  if (!ok) answers_files_remove_partial(output_);
  succeeded_ = ok;
}

ANSPackageLogOperation::ANSPackageLogOperation(fs::path compressedLogURL, fs::path packagedLogURL,
                                               std::string multipartMimeBoundary)
    : input_(std::move(compressedLogURL)), output_(std::move(packagedLogURL)), boundary_(std::move(multipartMimeBoundary)) {}

fs::path ANSPackageLogOperation::multipartURLForCompressedURL(const fs::path& gz, std::string_view boundary) {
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
  if (!bytes || bytes->empty()) {
    ANSLogger::sharedLogger().log("Error packaging: " + input_.string() + " is an invalid path.");
    return;
  }
  auto stream = fd::OutputStream::to_file(output_, false);
  auto encoder = FABMultipartMimeStreamEncoder::encoderWithStream(stream, boundary_);
  const std::string part_name = input_.filename().string();
  encoder->encode([&](FABMultipartMimeStreamEncoder& e) {
    e.addFileData(*bytes, part_name, std::string(kANSEventsMimeType), part_name);
  });
  const bool ok = !encoder->failed() && stream->status() != fd::StreamStatus::error &&
                  ANSFileUtils::fileSizeAtURL(output_) == encoder->length();
  if (!ok) {
    ANSLogger::sharedLogger().log("Error packaging: " + input_.string() + " could not be written to " + output_.string());
    answers_files_remove_partial(output_);
  }
  succeeded_ = ok;
}

std::shared_ptr<ANSActivityOperation> ANSActivityOperation::operationByStartingActivity(std::string name,
                                                                                        std::uint64_t options) {
  return std::shared_ptr<ANSActivityOperation>(new ANSActivityOperation(ANSActivity::beginActivity(std::move(name), options)));
}

void ANSActivityOperation::main() {
  if (activity_) activity_->end();
}

}  // namespace kits
