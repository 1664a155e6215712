// The crash reporter's folder tree and its file operations over the platform's file manager.
#include "crash/reports/file_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "crash/reports/internal_report.h"
#include "kits/host/app_info.h"
#include "platform/foundation/console.h"
#include "platform/os/bundle.h"

namespace crash {

namespace fs = std::filesystem;
namespace console = platform::foundation::console;
namespace pos = platform::os;

namespace {

// Printed in place of the path whenever a nil path reaches a log line, so each failure line still
// says what it was given.
constexpr const char* kFileManagerNilText = "(null)";

// Without a bundle identifier this gives "", so every manager built without one shares the same
// root.
std::string file_manager_namespace(const std::optional<std::string>& bundleIdentifier) {
  return bundleIdentifier ? kits::FABAppInfoEscapedBundleIdentifier(*bundleIdentifier) : std::string();
}

// Joins by text with a single "/" and no normalising, so two paths are equal strings only when
// both are built this way; removeNonFolderAtPath's check other != path relies on that.
std::string file_manager_join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Entries whose name starts with "." are left out of every listing, enumeration, move and removal
// in this file; a ".DS_Store" in pending, for example, is neither moved nor removed.
bool file_manager_is_visible(const fs::path& entry) {
  const std::string name = entry.filename().string();
  return !name.empty() && name[0] != '.';
}

// The path extension of a name as the platform gives it: the text after the
// last "." of the last component, "" without one (a leading "." is no extension).
std::string file_manager_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  // For example, ".../abc/report.clsrecord" gives ".clsrecord" and then "clsrecord", while a name
  // like ".hidden" has no extension in std::filesystem and gives "".
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return ext;
}

}  // namespace

// Passes the main bundle's identifier on as is, so a bundle without one yields the shared root.
CLSFileManager::CLSFileManager() : CLSFileManager(pos::Bundle::main().identifier()) {}

// Members are initialised in their header order (underlying_, then bundleIdentifier_, then
// rootPath_), and rootPath_ reads both of the others, so that order must not change.
CLSFileManager::CLSFileManager(std::optional<std::string> bundleIdentifier)
    : underlying_(pos::FileManager::shared()),
      bundleIdentifier_(std::move(bundleIdentifier)),
      rootPath_((underlying_.url_for(pos::Directory::caches) / "com.divavozovid.data" /
                 file_manager_namespace(bundleIdentifier_))
                    .string()) {}

// A nil path fails without touching the disk; otherwise the platform error's description is what
// the log line shows.
bool CLSFileManager::createDirectoryAtPath(const Path& path) {
  if (!path) {
    console::log_line(std::string("[FileManager] Unable to create directory ") + kFileManagerNilText);
    return false;
  }
  auto created = underlying_.create_directory(*path, true);
  if (!created) {
    console::log_line("[FileManager] Unable to create directory " + created.error().description());
    return false;
  }
  return true;
}

// Unlike createDirectoryAtPath, a nil path fails here without any log line.
bool CLSFileManager::removeItemAtPath(const Path& path) {
  if (!path) return false;
  auto removed = underlying_.remove_item(*path);
  if (!removed) {
    console::log_line("[FileManager] Failed to remove file '" + *path + "' : " + removed.error().description());
    return false;
  }
  return true;
}

// An empty, missing or unlistable folder counts as success, since contentsOfDirectory gives no
// entries then.
bool CLSFileManager::removeContentsOfDirectoryAtPath(const Path& path) {
  bool success = true;
  for (const std::string& entry : contentsOfDirectory(path)) {
    if (!removeItemAtPath(entry)) success = false;
  }
  return success;
}

bool CLSFileManager::moveItemAtPathToDirectory(const Path& path, const Path& destination) {
  if (!path || !destination) {
    console::log_line("[FileManager] Failed to move file, inputs invalid");
    return false;
  }
  // The target keeps the source's last component, so moving pending/abc to processing gives
  // processing/abc.
  const std::string target = file_manager_join(*destination, fs::path(*path).filename().string());
  auto moved = underlying_.move_item(*path, target);
  if (!moved) {
    console::log_line("[FileManager] Failed to move file: " + moved.error().description());
    return false;
  }
  return true;
}

void CLSFileManager::enumerateFilesInDirectoryUsingBlock(const Path& directory, const FileBlock& block) {
  for (const std::string& entry : contentsOfDirectory(directory)) {
    // A missing block is checked once per entry, so the folder is still listed even when nothing
    // receives the entries.
    if (block) block(entry, file_manager_extension(entry));
  }
}

// Items moved before a failed move stay moved, so source and destination can each hold part of the
// set afterwards; an unlistable source returns true.
bool CLSFileManager::moveItemsFromDirectoryToDirectory(const Path& source, const Path& destination) {
  for (const std::string& entry : contentsOfDirectory(source)) {
    if (!moveItemAtPathToDirectory(entry, destination)) return false;
  }
  return true;
}

std::optional<std::uint64_t> CLSFileManager::fileSizeAtPath(const Path& path) {
  if (!path) {
    console::log_line(std::string("[Client] Unable to read file size: ") + kFileManagerNilText);
    return std::nullopt;
  }
  // The size comes from the item's attributes rather than from opening the file; a missing file
  // gives nullopt with the error logged.
  auto attributes = underlying_.attributes(*path);
  if (!attributes) {
    console::log_line("[Client] Unable to read file size: " + attributes.error().description());
    return std::nullopt;
  }
  return attributes->size;
}

std::vector<std::string> CLSFileManager::contentsOfDirectory(const Path& path) {
  std::vector<std::string> result;
  // A nil path and an unreadable folder both give an empty list with no log line, so callers
  // cannot tell an empty folder from a missing one.
  if (!path) return result;
  auto listing = underlying_.contents_of_directory(*path);
  if (!listing) return result;
  for (const fs::path& entry : *listing) {
    // Each result is rebuilt as the folder given plus the entry's name, not taken from the
    // listing's own path.
    if (file_manager_is_visible(entry)) result.push_back(file_manager_join(*path, entry.filename().string()));
  }
  return result;
}

std::string CLSFileManager::pathNamespace() const { return file_manager_namespace(bundleIdentifier_); }
// All the state folders and the launch marker sit under rootPath_/v3, so anything that removes the
// root removes them too.
std::string CLSFileManager::structurePath() const { return file_manager_join(rootPath_, "v3"); }
std::string CLSFileManager::activePath() const { return file_manager_join(structurePath(), "active"); }
std::string CLSFileManager::pendingPath() const { return file_manager_join(structurePath(), "pending"); }
std::string CLSFileManager::processingPath() const { return file_manager_join(structurePath(), "processing"); }
std::string CLSFileManager::preparedPath() const { return file_manager_join(structurePath(), "prepared"); }
// Neither prepareForNewLaunch nor any other method here creates or removes this marker; only its
// path is given.
std::string CLSFileManager::launchMarkerPath() const { return file_manager_join(structurePath(), "launchmarker"); }

std::vector<std::string> CLSFileManager::activePathContents() { return contentsOfDirectory(activePath()); }
std::vector<std::string> CLSFileManager::preparedPathContents() { return contentsOfDirectory(preparedPath()); }
std::vector<std::string> CLSFileManager::processingPathContents() { return contentsOfDirectory(processingPath()); }

bool CLSFileManager::removeNonFolderAtPath(const std::string& path) {
  struct stat entry {};
  // lstat sees a link as a link rather than as its target; a missing entry or a real folder needs
  // nothing and counts as success.
  if (::lstat(path.c_str(), &entry) != 0 || S_ISDIR(entry.st_mode)) return true;
  struct stat target {};
  // Only a link whose target resolves to a folder gets the alias check; a dangling link or a link
  // to a file falls through and is removed.
  if (S_ISLNK(entry.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    // A link to a folder stands for that folder, unless the folder is another
    // one of the tree: two state folders in one would mix their reports.
    bool alias = false;
    // The target is compared with each other known folder by device and inode. If prepared were a
    // link to active, for example, both would share one pair, so the link goes and a real prepared
    // folder is created afterwards.
    for (const std::string& other : {rootPath_, structurePath(), activePath(), processingPath(), preparedPath()}) {
      struct stat known {};
      if (other != path && ::stat(other.c_str(), &known) == 0 && known.st_dev == target.st_dev &&
          known.st_ino == target.st_ino) {
        alias = true;
      }
    }
    if (!alias) return true;
  }
  console::log_line("[Divavozovid:FileManager] Removing a non-folder where a folder belongs: " + path);
  return removeItemAtPath(path);
}

bool CLSFileManager::prepareForNewLaunch() {
  // A file (or a link to no folder) in a folder's place would fail this
  // launch and every later one: it goes, and the folder is made. A link to a
  // folder is followed.
  for (const std::string& folder : {rootPath_, structurePath()}) removeNonFolderAtPath(folder);
  // Pending is not among these, so it may not exist; movePendingToProcessing then lists nothing
  // and returns true.
  for (const std::string& folder : {activePath(), processingPath(), preparedPath()}) {
    removeNonFolderAtPath(folder);
    // The removal's result is not checked; only the create decides the return value.
    if (!createDirectoryAtPath(folder)) return false;
  }
  return true;
}

std::optional<std::string> CLSFileManager::setupNewPathForExecutionIdentifier(const std::string& identifier) {
  // The identifier is joined as a single component without checks, giving active/<identifier>;
  // nullopt means the run has no folder to write into.
  std::string path = file_manager_join(activePath(), identifier);
  if (!createDirectoryAtPath(path)) return std::nullopt;
  return path;
}

bool CLSFileManager::hasLegacyDirectories() const {
  // Only the "sendable" folder marks the old layout; a root holding just v3 is left alone.
  return underlying_.exists(file_manager_join(rootPath_, "sendable"));
}

void CLSFileManager::removeLegacyDirectories() {
  if (!hasLegacyDirectories()) return;
  // The whole root goes, so any v3 folders already under it, with their reports, are removed along
  // with the legacy ones.
  auto removed = underlying_.remove_item(rootPath_);
  if (!removed) {
    console::log_line("[Divavozovid:FileManager] Unable to remove legacy directory structure " +
                      removed.error().description());
  }
  console::log_line("[Divavozovid:FileManager] Removed legacy structure at " + rootPath_);
}

void CLSFileManager::enumerateReportsInProcessingDirectoryUsingBlock(const ReportBlock& block) {
  for (const std::string& entry : processingPathContents()) {
    // The result is nullptr for a folder whose metadata has no session_id, but the block is still
    // called with that entry's path, so it can skip or remove the folder.
    std::shared_ptr<CLSInternalReport> report = CLSInternalReport::reportWithPath(entry);
    if (block) block(report, entry);
  }
}

void CLSFileManager::enumerateFilesInActiveDirectoryUsingBlock(const FileBlock& block) {
  enumerateFilesInDirectoryUsingBlock(activePath(), block);
}

void CLSFileManager::enumerateFilesInPreparedDirectoryUsingBlock(const FileBlock& block) {
  enumerateFilesInDirectoryUsingBlock(preparedPath(), block);
}

bool CLSFileManager::moveProcessingContentsToPrepared() {
  return moveItemsFromDirectoryToDirectory(processingPath(), preparedPath());
}

bool CLSFileManager::movePendingToProcessing() {
  return moveItemsFromDirectoryToDirectory(pendingPath(), processingPath());
}

bool CLSFileManager::removeContentsOfProcessingPath() { return removeContentsOfDirectoryAtPath(processingPath()); }
bool CLSFileManager::removeContentsOfPendingPath() { return removeContentsOfDirectoryAtPath(pendingPath()); }

bool CLSFileManager::removeContentsOfAllPaths() {
  bool success = removeContentsOfProcessingPath();
  // Each removal sits before the && so that an earlier failure cannot short-circuit the later
  // ones; writing success && removeContents...() would skip them.
  success = removeContentsOfPendingPath() && success;
  success = removeContentsOfDirectoryAtPath(preparedPath()) && success;
  success = removeContentsOfDirectoryAtPath(activePath()) && success;
  return success;
}

}  // namespace crash
