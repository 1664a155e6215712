// Report packaging: the multipart body of one report folder, with gzip copies of its files.
#include "crash/reports/package_report_operation.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>

#include "crash/capture/context.h"
#include "crash/capture/record_file.h"
#include "crash/reports/file_manager.h"
#include "crash/reports/internal_report.h"
#include "kits/network/multipart_encoder.h"
#include "platform/foundation/stream.h"
#include "platform/foundation/url.h"
#include "platform/os/file_manager.h"

namespace crash {

namespace fs = std::filesystem;
namespace fd = platform::foundation;
namespace pos = platform::os;

namespace {

// Packages one report folder into a single multipart body. main() names the package after a fresh
// boundary, then streams the API key, the report identifier and a gzip copy of each folder file
// through the encoder into a hidden writing file. It renames that file into the prepared folder
// only when the write finished without cancellation or error. encodeDataFromPath,
// compressDataToPath and writeBytesToGZFile form the per-file chain, and they pass the system
// cause of a compression failure back through compressionError_. finalPath is guarded by the
// mutex; main() clears it first and sets it only as its last step.
std::string package_last_component(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

CLSPackageReportOperation::CLSPackageReportOperation(std::shared_ptr<CLSInternalReport> report,
                                                     std::shared_ptr<CLSFileManager> fileManager)
    : report_(std::move(report)), fileManager_(std::move(fileManager)) {}

std::optional<std::string> CLSPackageReportOperation::finalPath() const {
  platform::MutexLock lock(mutex_);
  return finalPath_;
}

void CLSPackageReportOperation::setFinalPath(std::optional<std::string> path) {
  platform::MutexLock lock(mutex_);
  finalPath_ = std::move(path);
}

std::string CLSPackageReportOperation::reportPath() const { return report_ ? report_->path() : std::string(); }

std::string CLSPackageReportOperation::destinationDirectory() const {
  return fileManager_ ? fileManager_->preparedPath() : std::string();
}

std::string CLSPackageReportOperation::packagedPathWithName(const std::string& packageName) const {
  return destinationDirectory() + "/" + packageName + ".multipartmime";
}

std::string CLSPackageReportOperation::writingPathForPackagedPath(const std::string& packagedPath) {
  return kits::FABMultipartMimeStreamEncoder::writingPathForPackage(fs::path(packagedPath)).string();
}

void CLSPackageReportOperation::main() {
  // Cleared first so that a run stopping at any later return reports no package, even if an
  // earlier run had set one.
  setFinalPath(std::nullopt);
  if (!report_ || !fileManager_) return;
  // The boundary doubles as the package name, so a package's file name tells
  // isCompletePackageAtPath which closing boundary to look for.
  const std::string boundary = kits::FABMultipartMimeStreamEncoder::generateBoundary();
  const std::string packagedPath = packagedPathWithName(boundary);
  // Written under a hidden name and moved into place once whole.
  const std::string writingPath = writingPathForPackagedPath(packagedPath);
  const std::string identifier = report_->identifier();
  const std::optional<std::string> APIKey = report_->APIKey();

  auto stream = fd::OutputStream::to_file(fs::path(writingPath), false);
  auto encoder = stream ? kits::FABMultipartMimeStreamEncoder::encoderWithStream(stream, boundary) : nullptr;
  // Without a stream or an encoder nothing is encoded and finalPath stays empty.
  if (!encoder) return;

  encoder->encode([&](kits::FABMultipartMimeStreamEncoder& e) {
    // Parts go in this order: api_key, then report_id, then the files.
    // reportIdentifierOfPackageAtPath relies on report_id lying near the start. An empty
    // identifier adds no part.
    if (APIKey) e.addValue(fd::Value(*APIKey), std::string("api_key"));
    if (!identifier.empty()) e.addValue(fd::Value(identifier), std::string("report_id"));
    // Files with the extension gz are skipped: they are the compressed copies encodeDataFromPath
    // leaves beside each file, possibly from an earlier run, and would otherwise be packaged a
    // second time.
    fileManager_->enumerateFilesInDirectoryUsingBlock(reportPath(), [&](const std::string& path, const std::string& extension) {
      // Once the body cannot be written whole, the other files are not read.
      if (is_cancelled() || extension == "gz" || e.failed()) return;
      auto data = pos::FileManager::shared().read(path);
      // A file that cannot be read, or is empty, gets no part; the package is still built from the
      // rest.
      if (data && !data->empty()) {
        encodeDataFromPath(e, *data, path);
      } else {
        CLSSDKLogError("Error: unable to read data for compression: %s\n", package_last_component(path).c_str());
      }
    });
  });

  // A cancelled run deletes its partial body and leaves finalPath empty.
  if (is_cancelled()) {
    fileManager_->removeItemAtPath(writingPath);
    return;
  }
  // A failed or short write leaves a truncated body: it must never become an
  // upload. One line names the cause.
  if (encoder->failed() || stream->status() == fd::StreamStatus::error) {
    const auto error = stream->error();
    const std::string cause = error ? error->localized_description() : std::string("unknown cause");
    CLSSDKLogError("Error: unable to write the package %s: %s\n", package_last_component(packagedPath).c_str(),
                   cause.c_str());
    fileManager_->removeItemAtPath(writingPath);
    return;
  }
  // A failed rename also deletes the writing file, so no hidden leftover stays beside the
  // packages.
  if (!renameIntoPlace(writingPath, packagedPath)) {
    fileManager_->removeItemAtPath(writingPath);
    return;
  }
  setFinalPath(packagedPath);
}

bool CLSPackageReportOperation::renameIntoPlace(const std::string& writingPath, const std::string& packagedPath) {
  auto moved = kits::FABMultipartMimeStreamEncoder::moveWrittenPackageIntoPlace(writingPath, packagedPath);
  if (!moved) {
    CLSSDKLogError("Error: unable to move the package into place %s\n", package_last_component(packagedPath).c_str());
    return false;
  }
  return true;
}

bool CLSPackageReportOperation::isCompletePackageAtPath(const std::string& path) {
  return kits::FABMultipartMimeStreamEncoder::isCompletePackageFile(fs::path(path));
}

std::optional<std::string> CLSPackageReportOperation::reportIdentifierOfPackageAtPath(const std::string& path) {
  // "report_id" is the first or second part: it lies in the first bytes.
  const auto head = kits::FABMultipartMimeStreamEncoder::readValuePart(fs::path(path), "report_id", 4096);
  // An empty value counts as none, which matches main(), where an empty identifier gets no
  // report_id part.
  if (!head || head->empty()) return std::nullopt;
  return head;
}

void CLSPackageReportOperation::encodeDataFromPath(kits::FABMultipartMimeStreamEncoder& encoder, const fd::Bytes& data,
                                                   const std::string& path) {
  if (path.empty()) {
    CLSSDKLogError("Error: path is invalid\n");
    return;
  }
  // Example: the path "/r/a.log" gives the field name "a.log" and the file name "a.log.gz". The
  // file name keeps the .gz ending even when the fallback sends the uncompressed bytes as
  // text/plain.
  const std::string compressedPath = path + ".gz";
  const std::string fieldName = package_last_component(path);
  const std::string fileName = package_last_component(compressedPath);
  std::string file = compressedPath;
  std::string mimeType = "application/x-gzip";
  if (!compressDataToPath(data, compressedPath)) {
    // compressionError_ is read right after the call that set it; 0 means the failure had no
    // system cause, as with empty data.
    const int cause = compressionError_;
    if (cause != 0) {
      CLSSDKLogError("Error: compression failed for %s: %s\n", fileName.c_str(), std::strerror(cause));
    } else {
      CLSSDKLogError("Error: compression failed for %s\n", fileName.c_str());
    }
    file = path;
    mimeType = "text/plain";
  }
  encoder.addFile(fd::Url::file(fs::path(file)), fileName, mimeType, fieldName);
}

bool CLSPackageReportOperation::compressDataToPath(const fd::Bytes& data, const std::string& path) {
  // Both are reset so that a cause left by an earlier file or call is not reported for this one.
  compressionError_ = 0;
  errno = 0;
  gzFile file = ::gzopen(path.c_str(), "w");
  if (!file) {
    compressionError_ = errno;
    CLSSDKLogError("Error: unable to open file for compression %s\n", std::strerror(errno));
    return false;
  }
  // Empty data fails, yet the file opened above is still closed below.
  bool result = !data.empty();
  if (result && !writeBytesToGZFile(data.data(), data.size(), file)) result = false;
  // The close writes the buffered tail: a failed close is a truncated file.
  // Its cause goes with the caller's line.
  errno = 0;
  const int closed = ::gzclose(file);
  if (closed != Z_OK) {
    // A cause already recorded by a failed write is kept rather than overwritten by the close's
    // errno.
    if (compressionError_ == 0) compressionError_ = errno;
    result = false;
  }
  return result;
}

bool CLSPackageReportOperation::writeBytesToGZFile(const void* bytes, std::size_t length, gzFile_s* file) {
  const auto* cursor = static_cast<const std::uint8_t*>(bytes);
  std::size_t remaining = length;
  for (int call = 0; call < kCLSFileMaxWriteCalls && remaining > 0; ++call) {
    // gzwrite takes an unsigned length and returns an int, so each chunk is capped at INT_MAX to
    // keep the count within the return type. For example, 5,000,000,000 bytes go as 2,147,483,647,
    // then 2,147,483,647, then 705,032,706, over three calls.
    const unsigned chunk = remaining > static_cast<std::size_t>(INT_MAX) ? static_cast<unsigned>(INT_MAX)
                                                                         : static_cast<unsigned>(remaining);
    errno = 0;
    const int written = ::gzwrite(file, cursor, chunk);
    // Zero or a negative count is a failure. A short positive count only advances the cursor, and
    // the loop writes the rest.
    if (written <= 0) {
      compressionError_ = errno;
      int gzErrorNumber = 0;
      const char* gzErrorText = ::gzerror(file, &gzErrorNumber);
      CLSSDKLogError("Error: failed to write compressed bytes %d, %s, %s \n", gzErrorNumber,
                     gzErrorText ? gzErrorText : "", std::strerror(errno));
      return false;
    }
    cursor += written;
    remaining -= static_cast<std::size_t>(written);
  }
  // Running out of kCLSFileMaxWriteCalls with bytes still left also fails; a zero length succeeds
  // without any call.
  return remaining == 0;
}

}  // namespace crash
