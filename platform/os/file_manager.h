#pragma once
// The app's file manager over the sandbox. Errors are NSCocoaErrorDomain values
// carrying NSFilePath and, for system failures, NSUnderlyingError (NSPOSIXErrorDomain, errno).
// Any thread; each call works on the file system directly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/expected.h"
#include "platform/foundation/value.h"

namespace platform::os {

enum class Directory { documents, library, application_support, caches, temporary };

// Extended attributes kept by the platform (user namespace, so ext4 accepts them as root).
inline constexpr const char* kCreatedXattr = "user.platform.created";            // seconds since 1970, text
inline constexpr const char* kBackupExcludedXattr = "user.platform.backup-excluded";
inline constexpr const char* kProtectionXattr = "user.platform.protection";
inline constexpr const char* kImmutableXattr = "user.platform.immutable";

// File protection classes; the names are the values stored in the
// protection attribute and passed by callers.
inline constexpr std::string_view kProtectionNone = "NSFileProtectionNone";
inline constexpr std::string_view kProtectionComplete = "NSFileProtectionComplete";
inline constexpr std::string_view kProtectionCompleteUnlessOpen = "NSFileProtectionCompleteUnlessOpen";
inline constexpr std::string_view kProtectionUntilFirstAuth = "NSFileProtectionCompleteUntilFirstUserAuthentication";

// Who may read what a call creates; the rule itself is the atomic writer's
// (platform/foundation/atomic_file.h): follow_umask makes files 0644 and
// folders 0755 less the umask; owner_only (secrets and credentials) makes
// files 0600 and folders 0700 whatever the umask, closing a folder or file
// found open to others.
using FileAccess = foundation::FileAccess;

struct FileAttributes {
  std::uint64_t size = 0;
  foundation::Date creation, modification;
  bool is_directory = false;
  std::optional<std::string> protection;
  bool immutable = false;   // an immutable item cannot be removed
};

class FileManager {
 public:
  // Failures are foundation::cocoa_error codes, named in each call's comment.
  static FileManager& shared();

  // Folders of the app container; temporary is the container's own tmp,
  // never the shared /tmp. Empty before boot.
  std::filesystem::path url_for(Directory directory) const;

  bool exists(const std::filesystem::path& path, bool* is_directory = nullptr) const;
  // Existing folder: fine with intermediates, file_write_file_exists
  // without. Missing parent without intermediates: file_no_such_file. New
  // folders get a creation date. `access` applies to the last folder only
  // (intermediates follow the umask).
  foundation::Expected<void> create_directory(const std::filesystem::path& path, bool intermediates,
                                              FileAccess access = FileAccess::follow_umask);
  // Removes a file or a whole folder. Missing: file_no_such_file; marked
  // immutable: file_write_no_permission.
  foundation::Expected<void> remove_item(const std::filesystem::path& path);
  // Renames; the platform's attributes (creation date, backup flag,
  // protection) travel with the item. Target exists: file_write_file_exists;
  // source missing: file_no_such_file.
  foundation::Expected<void> move_item(const std::filesystem::path& from, const std::filesystem::path& to);
  // Full paths of the entries, sorted by name. Missing: file_read_no_such_file.
  foundation::Expected<std::vector<std::filesystem::path>> contents_of_directory(const std::filesystem::path& path);

  // Creation date: the platform's xattr, else the birth time, else the
  // modification time. Missing: file_read_no_such_file.
  foundation::Expected<FileAttributes> attributes(const std::filesystem::path& path);
  // Makes creation, modification, protection and the immutable mark equal to `attributes`
  // (protection nullopt removes it); size and is_directory are ignored.
  // Missing: file_no_such_file.
  foundation::Expected<void> set_attributes(const std::filesystem::path& path, const FileAttributes& attributes);

  // Missing: file_read_no_such_file.
  foundation::Expected<bool> is_excluded_from_backup(const std::filesystem::path& path);
  // Missing: file_no_such_file.
  foundation::Expected<void> set_excluded_from_backup(const std::filesystem::path& path, bool excluded);

  // Missing: file_read_no_such_file; a folder, FIFO, socket or device is an
  // error (never waits for a writer).
  foundation::Expected<foundation::Bytes> read(const std::filesystem::path& path);
  // Writes through the atomic writer (temporary file, sync, rename, folder
  // sync). Replacing a file keeps its creation date, backup flag and
  // protection, and with follow_umask its mode; a new file gets the current
  // time as its creation date. Missing folder: file_no_such_file (with
  // owner_only the folder is made, 0700); no space: file_write_out_of_space;
  // other failures: file_write_unknown. With owner_only the file is 0600
  // whatever it was before.
  foundation::Expected<void> write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                              FileAccess access = FileAccess::follow_umask);
  // Creates an empty file, or empties an existing one, without syncing it:
  // for marker files that need only outlive the process, not the machine. A
  // new file gets the current time as its creation date. Missing folder:
  // file_no_such_file; other failures: file_write_unknown (faults as for
  // write_atomically).
  foundation::Expected<void> create_empty_file(const std::filesystem::path& path);

  // (total bytes, free bytes available to the app) of the file system holding `path`.
  foundation::Expected<std::pair<std::uint64_t, std::uint64_t>> file_system_size_and_free(const std::filesystem::path& path);

  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

 private:
  FileManager() = default;
};

}  // namespace platform::os
