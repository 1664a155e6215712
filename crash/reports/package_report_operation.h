#pragma once
// CLSPackageReportOperation: packages one report folder into one multipart
// file in the prepared folder, named by its boundary with the extension
// "multipartmime": "api_key", "report_id", then one part per visible,
// non-empty file of the folder, gzip-compressed into a ".gz" copy beside it
// ("text/plain" with the file's own bytes when compression fails).
//
// The body is written under a hidden name beside the final one (the final
// name with a leading ".") and renamed into place once whole, so the
// prepared folder never shows a part-written package.
//
// Threading: run once, synchronously on the crash reporting work queue (or
// any one thread through start()); finalPath() is read after it finished.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/operation.h"
#include "platform/foundation/value.h"

struct gzFile_s;

namespace kits {
class FABMultipartMimeStreamEncoder;
}

namespace crash {

class CLSFileManager;
class CLSInternalReport;

class CLSPackageReportOperation : public platform::dispatch::Operation {
 public:
  CLSPackageReportOperation(std::shared_ptr<CLSInternalReport> report, std::shared_ptr<CLSFileManager> fileManager);

  // Writes the data as a gzip file (zlib's default level); NO when it cannot
  // be opened, the data is empty, a write fails or the close fails.
  bool compressDataToPath(const platform::foundation::Bytes& data, const std::string& path);
  // One byte range through gzwrite under the record writer's retry rule.
  bool writeBytesToGZFile(const void* bytes, std::size_t length, gzFile_s* file);

  std::string reportPath() const;
  std::string destinationDirectory() const;
  // prepared + "/" + name + ".multipartmime"
  std::string packagedPathWithName(const std::string& packageName) const;

  // Builds the package; finalPath() is set only when the whole body was
  // written and renamed into place. A cancelled or failed package leaves no
  // file behind.
  void main() override;
  // The hidden name a package is written under: "." + its name, same folder.
  static std::string writingPathForPackagedPath(const std::string& packagedPath);
  // Whether the file ends with the closing boundary line of the boundary its
  // name carries (a regular file only): a body written whole.
  static bool isCompletePackageAtPath(const std::string& path);
  // The "report_id" value of a package; nullopt when its head holds none.
  static std::optional<std::string> reportIdentifierOfPackageAtPath(const std::string& path);
  // Compresses the file's data beside it and adds its file part.
  void encodeDataFromPath(kits::FABMultipartMimeStreamEncoder& encoder, const platform::foundation::Bytes& data,
                          const std::string& path);

  const std::shared_ptr<CLSInternalReport>& report() const { return report_; }
  const std::shared_ptr<CLSFileManager>& fileManager() const { return fileManager_; }
  std::optional<std::string> finalPath() const;
  void setFinalPath(std::optional<std::string> path);

 private:
  bool renameIntoPlace(const std::string& writingPath, const std::string& packagedPath);

  const std::shared_ptr<CLSInternalReport> report_;
  const std::shared_ptr<CLSFileManager> fileManager_;
  // The system error of the last failed compression (0: none known).
  int compressionError_ = 0;
  mutable platform::Mutex mutex_;
  std::optional<std::string> finalPath_ GUARDED_BY(mutex_);
};

}  // namespace crash
