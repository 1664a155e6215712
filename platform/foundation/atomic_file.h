#pragma once
// The one atomic file writer below the file manager and the property-list
// writer, and the one rule for the modes of the files and folders the
// platform makes.
//
// A write puts the bytes in a temporary file beside the target, syncs it,
// renames it over the target and syncs the folder: the target is either the
// new file, whole, or the file it was. A symbolic link at the target is
// replaced, its target left alone.
//
// Modes. follow_umask: a new file is 0644 and a new folder 0755, less the
// umask; a replaced file keeps its mode less group and others' write (nothing
// we write stays writable by others). owner_only (keys, secrets, tokens,
// identifiers, cookies): the file is 0600 and its folder 0700 whatever the
// umask and whatever they were before; the folder is made when missing, so a
// secret is never written before its folder is private.
//
// Temporary files are named ".<name>.tmp-<16 hex digits>" and stay locked
// (flock) by their writer until the rename. Each write first removes the
// temporaries of the same file that no writer holds: those of writers that
// were killed (and of the earlier ".<name>.<16 hex digits>" form).
//
// Any thread; every call works on the file system directly.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace platform::foundation {

// Who may read what a write or a new folder makes (see above).
enum class FileAccess { follow_umask, owner_only };

namespace atomic_file {

inline constexpr mode_t file_mode = 0644;
inline constexpr mode_t folder_mode = 0755;
inline constexpr mode_t secret_file_mode = 0600;
inline constexpr mode_t secret_folder_mode = 0700;

// Runs on the temporary file once its bytes are written, before it is synced:
// its descriptor, and whether a regular file is being replaced. A non-zero
// errno fails the write.
using Prepare = std::function<int(int fd, bool replacing)>;

// Writes `bytes` to `path` atomically. 0 on success, else the errno (the
// folder missing without owner_only: ENOENT; the target a folder: EISDIR).
// On failure the temporary file is gone and the target untouched.
int write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
          FileAccess access = FileAccess::follow_umask, const Prepare& prepare = {});

// Makes the folder `path`. With `intermediates` its missing parents too, and
// an existing folder is fine; without, a missing parent is ENOENT and an
// existing path EEXIST. A file in the way is EEXIST (at `path`) or ENOTDIR.
// owner_only applies to `path` alone: made 0700, or closed to 0700 when found
// open; a link at `path` is ELOOP and another user's folder EPERM, neither
// changed. `created` (optional) receives the folders made, outermost first.
// 0 or the errno.
int make_folder(const std::filesystem::path& path, bool intermediates, FileAccess access,
                std::vector<std::filesystem::path>* created = nullptr);

// Tests: `hook` runs in every write with the temporary file's path once it is
// written and synced, before the rename (a test child stops or is killed
// there). An empty function removes it.
void set_before_rename_hook_for_testing(std::function<void(const std::filesystem::path& temporary)> hook);

}  // namespace atomic_file
}  // namespace platform::foundation
