#pragma once
// CLSFileManager: the crash reporter's folder tree (root, the "v3" structure
// with its active, pending, processing and prepared folders and the launch
// marker) and the few file operations the reports use. Failures are logged
// through console::log_line and answered as NO (or nil); nothing throws.
//
// Threading: no lock and no queue of its own; called from the crash
// reporter's start-up code and its serial work queue. Each report folder is
// handed to one caller at a time, so moves of one folder never overlap.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/file_manager.h"

namespace crash {

class CLSInternalReport;

class CLSFileManager {
 public:
  // nullopt stands for a nil path.
  using Path = std::optional<std::string>;
  // (full path, path extension without the dot)
  using FileBlock = std::function<void(const std::string& path, const std::string& extension)>;
  // (report of the folder, nullptr when it has no identifier; the folder's full path)
  using ReportBlock = std::function<void(const std::shared_ptr<CLSInternalReport>& report, const std::string& path)>;

  // The root is fixed here: the user caches folder / "com.divavozovid.data" / pathNamespace().
  CLSFileManager();
  // The same for another bundle identifier (the platform boots no bundle whose
  // identifier holds a "/"); nullopt stands for none.
  explicit CLSFileManager(std::optional<std::string> bundleIdentifier);
  CLSFileManager(const CLSFileManager&) = delete;
  CLSFileManager& operator=(const CLSFileManager&) = delete;

  // ---- primitives ----
  // Folder and missing parents, 0755; an existing folder counts as success.
  bool createDirectoryAtPath(const Path& path);
  // A file or a whole folder.
  bool removeItemAtPath(const Path& path);
  // Removes every visible entry, going on after a failure; YES when all went.
  bool removeContentsOfDirectoryAtPath(const Path& path);
  // Moves the item to directory + "/" + its last path component.
  bool moveItemAtPathToDirectory(const Path& path, const Path& destination);
  // Once per visible entry; a folder that cannot be listed gives no calls.
  void enumerateFilesInDirectoryUsingBlock(const Path& directory, const FileBlock& block);
  // Moves every visible entry; stops at the first failed move (the rest stay).
  bool moveItemsFromDirectoryToDirectory(const Path& source, const Path& destination);
  // nullopt (with its line) when the attributes cannot be read.
  std::optional<std::uint64_t> fileSizeAtPath(const Path& path);
  // Full paths of the visible entries in listing order; empty when unlistable.
  std::vector<std::string> contentsOfDirectory(const Path& path);

  // ---- paths ----
  // The bundle identifier with "/" replaced by "_" ("" without one).
  std::string pathNamespace() const;
  std::string structurePath() const;
  std::string activePath() const;
  std::string pendingPath() const;
  std::string processingPath() const;
  std::string preparedPath() const;
  // The launch marker file, structure + "launchmarker".
  std::string launchMarkerPath() const;

  std::vector<std::string> activePathContents();
  std::vector<std::string> preparedPathContents();
  std::vector<std::string> processingPathContents();

  // ---- state ----
  // Active, then processing, then prepared; NO at the first failure. A
  // non-folder in the place of the root, the structure or one of these is
  // removed first (with a line); a link to a folder is followed unless it
  // leads to another folder of the tree.
  bool prepareForNewLaunch();
  // active/<identifier>, or nullopt when it could not be created.
  std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& identifier);
  // With root/"sendable" present, removes the whole root (run it before prepareForNewLaunch).
  void removeLegacyDirectories();
  // Whether root/"sendable" is there, that is whether removeLegacyDirectories has work.
  bool hasLegacyDirectories() const;
  // Once per visible entry of processing, with the report made from its folder.
  void enumerateReportsInProcessingDirectoryUsingBlock(const ReportBlock& block);
  void enumerateFilesInActiveDirectoryUsingBlock(const FileBlock& block);
  void enumerateFilesInPreparedDirectoryUsingBlock(const FileBlock& block);
  bool moveProcessingContentsToPrepared();
  bool movePendingToProcessing();
  bool removeContentsOfProcessingPath();
  bool removeContentsOfPendingPath();
  // Processing, pending, prepared and active, all four attempted.
  bool removeContentsOfAllPaths();

  platform::os::FileManager& underlyingFileManager() const { return underlying_; }
  const std::string& rootPath() const { return rootPath_; }

 private:
  // Removes what stands at the path unless it is a folder or a link to a
  // folder outside the tree's other folders. YES when nothing but a folder
  // (or nothing) is left at the path.
  bool removeNonFolderAtPath(const std::string& path);

  platform::os::FileManager& underlying_;
  const std::optional<std::string> bundleIdentifier_;
  const std::string rootPath_;
};

}  // namespace crash
