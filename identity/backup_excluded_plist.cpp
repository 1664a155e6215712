// The backup-excluded property-list file.
#include "identity/backup_excluded_plist.h"

#include "identity/logger.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"

namespace identity {

namespace fd = platform::foundation;
namespace os = platform::os;

FIRInstanceIDBackupExcludedPlist::FIRInstanceIDBackupExcludedPlist(std::string fileName,
                                                                   std::string applicationSupportSubDirectory)
    : fileName_(std::move(fileName)), applicationSupportSubDirectory_(std::move(applicationSupportSubDirectory)) {
  // The location is decided once at construction by trying to migrate the file out of Documents.
  // All later paths use the result.
  fileInApplicationSupport_ = moveToApplicationSupportSubDirectory(applicationSupportSubDirectory_);
}

bool FIRInstanceIDBackupExcludedPlist::writeDictionary(const fd::Dict& dict, FIRInstanceIDErrorOut error) {
  const auto path = plistPathInDirectory(plistDirectory());
  // Serialized as XML before writing; a serialization failure is reported the same way as a failed
  // write.
  auto bytes = fd::plist::serialize(fd::Value(dict), fd::plist::Format::xml);
  // Checkin data and key-pair records: 0600, and the identity's own folder 0700.
  if (!path.empty() && plistDirectory() == FIRInstanceIDPlistDirectoryApplicationSupport &&
      os::FileManager::shared().exists(path.parent_path())) {
    (void)os::FileManager::shared().create_directory(path.parent_path(), true, os::FileAccess::owner_only);
  }
  // On failure, the error out-parameter is not set and the cache keeps its previous contents.
  if (path.empty() || !bytes ||
      !os::FileManager::shared().write_atomically(path, *bytes, os::FileAccess::owner_only)) {
    IID_LOG_ERROR(6000, "Failed to write to %s.plist", fileName_.c_str());
    return false;
  }
  // The cache is updated only after the bytes are on disk, so contentAsDictionary does not return
  // unwritten data.
  cachedPlistContents_ = dict;
  FIRInstanceIDSetError(error, std::nullopt);
  auto& files = os::FileManager::shared();
  const auto excluded = files.is_excluded_from_backup(path);
  // A file that is already excluded needs no second call. A failed query falls through, and the
  // mark is set anyway.
  if (excluded && *excluded) return true;
  const auto set = files.set_excluded_from_backup(path, true);
  // If the mark cannot be set, the method returns false even though the file was written and
  // cached, and the file manager's error is passed out.
  if (!set) {
    IID_LOG_ERROR(6001, "Error excluding %s from backup, %s", path.filename().c_str(),
                  set.error().description().c_str());
    FIRInstanceIDSetError(error, set.error());
    return false;
  }
  return true;
}

// Deleting a file that does not exist succeeds. The cache is cleared whatever the removal's
// outcome.
bool FIRInstanceIDBackupExcludedPlist::deleteFile(FIRInstanceIDErrorOut error) {
  bool ok = true;
  if (doesFileExist()) {
    const auto removed = os::FileManager::shared().remove_item(plistPathInDirectory(plistDirectory()));
    if (!removed) {
      FIRInstanceIDSetError(error, removed.error());
      ok = false;
    }
  }
  cachedPlistContents_.reset();
  return ok;
}

std::optional<fd::Dict> FIRInstanceIDBackupExcludedPlist::contentAsDictionary() {
  // The file is read only when nothing is cached. A missing, unreadable or non-dictionary file
  // leaves the cache empty, so the next call reads the file again.
  if (!cachedPlistContents_ && doesFileExist()) {
    const auto bytes = os::FileManager::shared().read(plistPathInDirectory(plistDirectory()));
    if (bytes) {
      auto parsed = fd::plist::parse(*bytes);
      if (parsed && parsed->dict()) cachedPlistContents_ = *parsed->dict();
    }
  }
  return cachedPlistContents_;
}

bool FIRInstanceIDBackupExcludedPlist::doesFileExist() const { return doesFileExistInDirectory(plistDirectory()); }

bool FIRInstanceIDBackupExcludedPlist::doesFileExistInDirectory(int directory) const {
  const auto path = plistPathInDirectory(directory);
  return !path.empty() && os::FileManager::shared().exists(path);
}

int FIRInstanceIDBackupExcludedPlist::plistDirectory() const {
  // Application Support is used only when the last migration attempt returned true; otherwise
  // Documents.
  return fileInApplicationSupport_ ? FIRInstanceIDPlistDirectoryApplicationSupport
                                   : FIRInstanceIDPlistDirectoryDocuments;
}

std::filesystem::path FIRInstanceIDBackupExcludedPlist::plistPathInDirectory(int directory) const {
  return pathWithName(fileName_, directory);
}

// An empty path means there is no location; callers check for it before touching the disk.
std::filesystem::path FIRInstanceIDBackupExcludedPlist::pathWithName(const std::string& name, int directory) const {
  const std::string file = name + ".plist";
  auto& files = os::FileManager::shared();
  // Before boot there is no container: no path at all, never one relative to
  // the working directory.
  switch (directory) {
    case FIRInstanceIDPlistDirectoryApplicationSupport: {
      const auto base = files.url_for(os::Directory::application_support);
      return base.empty() ? std::filesystem::path() : base / applicationSupportSubDirectory_ / file;
    }
    case FIRInstanceIDPlistDirectoryDocuments: {
      const auto base = files.url_for(os::Directory::documents);
      return base.empty() ? std::filesystem::path() : base / file;
    }
    default:
      IID_LOG_ERROR(6003, "Invalid plist directory type: %d", directory);
      return {};
  }
}

bool FIRInstanceIDBackupExcludedPlist::moveToApplicationSupportSubDirectory(const std::string& subDirectoryName) {
  auto& files = os::FileManager::shared();
  const auto applicationSupport = files.url_for(os::Directory::application_support);
  // Without the Application Support subdirectory, the file stays in Documents (false).
  if (applicationSupport.empty() || !files.exists(applicationSupport / subDirectoryName)) return false;
  const auto documents = files.url_for(os::Directory::documents);
  // With no Documents directory or no old file there is nothing to migrate, so Application Support
  // is used.
  if (documents.empty()) return true;
  const auto oldPath = documents / (fileName_ + ".plist");
  if (!files.exists(oldPath)) return true;
  const auto newPath = applicationSupport / subDirectoryName / (fileName_ + ".plist");
  // A file already at the destination is not overwritten, and returning false keeps the Documents
  // copy in use.
  if (files.exists(newPath)) return false;
  const auto moved = files.move_item(oldPath, newPath);
  if (!moved) {
    IID_LOG_ERROR(6002, "Failed to move file %s from %s to %s. Error: %s", fileName_.c_str(), oldPath.c_str(),
                  newPath.c_str(), moved.error().description().c_str());
    return false;
  }
  return true;
}

// Runs the migration again and updates the location used by every later call, for example once the
// subdirectory exists.
void FIRInstanceIDBackupExcludedPlist::moveToApplicationSupportSubDirectory() {
  fileInApplicationSupport_ = moveToApplicationSupportSubDirectory(applicationSupportSubDirectory_);
}

}  // namespace identity
