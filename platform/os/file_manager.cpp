// The file manager: sandbox folders, Cocoa error codes from errno, directory
// work, atomic writes with directory fsync, and the platform's extended
// attributes (backup exclusion, creation date, immutable mark) kept across
// moves and rewrites.
#include "platform/os/file_manager.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/os/detail.h"
#include "platform/os/file_faults.h"

namespace platform::os {

namespace fs = std::filesystem;
using foundation::Bytes;
using foundation::Date;
using foundation::Dict;
using foundation::Error;
using foundation::Expected;
using foundation::Value;
namespace cocoa = foundation::cocoa_error;

namespace {

// The attributes copied onto a rewritten file and across a move by copy; the immutable mark is not
// among them, so the copy made by move_by_copy or a file replaced by write_atomically does not
// carry it.
constexpr std::array<const char*, 3> kCarriedXattrs{kCreatedXattr, kBackupExcludedXattr, kProtectionXattr};

// The underlying POSIX error is attached only for a nonzero errno; the file path is always set,
// even when it is empty.
Error file_error(std::int64_t code, const fs::path& path, int error_number) {
  Dict info{{std::string(foundation::key_file_path), path.string()}};
  if (error_number != 0) {
    auto underlying = std::make_shared<Error>(std::string(foundation::posix_error::domain), error_number);
    info.set(std::string(foundation::key_underlying_error), Value::object(underlying));
  }
  return Error(std::string(cocoa::domain), code, std::move(info));
}

// Only "missing" and "not allowed" get their own codes; ENOTDIR counts as missing, since a file in
// the middle of the path means the item cannot exist.
std::int64_t read_code(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return cocoa::file_read_no_such_file;
    case EACCES:
    case EPERM: return cocoa::file_read_no_permission;
    default: return cocoa::file_read_unknown;
  }
}

// EROFS joins the permission errors, and EDQUOT counts as out of space, like ENOSPC.
std::int64_t write_code(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return cocoa::file_no_such_file;
    case EEXIST: return cocoa::file_write_file_exists;
    case ENOSPC:
    case EDQUOT: return cocoa::file_write_out_of_space;
    case EACCES:
    case EPERM:
    case EROFS: return cocoa::file_write_no_permission;
    default: return cocoa::file_write_unknown;
  }
}

Error read_error(const fs::path& p, int e) { return file_error(read_code(e), p, e); }
Error write_error(const fs::path& p, int e) { return file_error(write_code(e), p, e); }

// Creation dates come from the process clock, not the host's wall clock.
double now_since_1970() { return dispatch::Clock::current().now_since_1970(); }

// parse_date must read this text back; any text it rejects makes attributes fall back to the birth
// time.
std::string date_text(double since_1970) { return foundation::format_real(since_1970); }

std::optional<std::string> get_xattr(const fs::path& p, const char* name) {
  // Values longer than 256 bytes make getxattr fail with ERANGE and read as absent, the same as a
  // missing attribute.
  std::array<char, 256> buf{};
  ssize_t n = ::getxattr(p.c_str(), name, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

int set_xattr(const fs::path& p, const char* name, std::string_view value) {
  // Flags 0 creates or replaces; the result is 0 or the errno.
  return ::setxattr(p.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int remove_xattr(const fs::path& p, const char* name) {
  // An attribute that is already absent counts as removed, so clearing is idempotent.
  if (::removexattr(p.c_str(), name) == 0 || errno == ENODATA) return 0;
  return errno;
}

std::optional<double> parse_date(const std::string& text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be a number: "12.5x" or a leading space gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

// tv_sec 10 and tv_nsec 500000000 give 10.5.
double timestamp(const struct statx_timestamp& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

// Copies the platform's attributes of every entry of `from` to the same entry under `to`.
void copy_platform_xattrs(const fs::path& from, const fs::path& to) {
  // The top item first, so a moved plain file carries its attributes too.
  for (const char* name : kCarriedXattrs) {
    if (auto v = get_xattr(from, name)) set_xattr(to, name, *v);
  }
  std::error_code ec;
  // A plain file has no entries to walk.
  if (!fs::is_directory(from, ec)) return;
  // Any iteration error ends the walk quietly; entries not reached keep no attributes, and
  // set_xattr failures are ignored.
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // from/a/b.txt lands on to/a/b.txt.
    fs::path target = to / it->path().lexically_relative(from);
    for (const char* name : kCarriedXattrs) {
      if (auto v = get_xattr(it->path(), name)) set_xattr(target, name, *v);
    }
  }
}

// Moves across file systems: copy everything, then remove the source.
int move_by_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Symbolic links are copied as links, not followed.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    // A failed copy leaves no partial destination and keeps the source.
    fs::remove_all(to, ignored);
    return ec.value();
  }
  // Extended attributes are copied only after the tree itself is in place.
  copy_platform_xattrs(from, to);
  // If removing the source fails, the error is returned although the copy at `to` stays.
  fs::remove_all(from, ec);
  return ec ? ec.value() : 0;
}

}  // namespace

FileManager& FileManager::shared() {
  // A function-local static, created once on first use.
  static FileManager manager;
  return manager;
}

fs::path FileManager::url_for(Directory directory) const {
  // Before boot the container is empty, so every directory is an empty path.
  const fs::path& container = detail::state().container_dir;
  if (container.empty()) return {};
  switch (directory) {
    case Directory::documents: return container / "Documents";
    case Directory::library: return container / "Library";
    case Directory::application_support: return container / "Library" / "Application Support";
    case Directory::caches: return container / "Library" / "Caches";
    case Directory::temporary: return container / "tmp";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

bool FileManager::exists(const fs::path& path, bool* is_directory) const {
  struct stat st {};
  // stat follows symbolic links: a dangling link reads as missing.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (is_directory) *is_directory = S_ISDIR(st.st_mode);
  return true;
}

Expected<void> FileManager::create_directory(const fs::path& path, bool intermediates, FileAccess access) {
  if (auto e = take_file_fault(FileOp::create_directory, path)) return write_error(path, *e);
  std::vector<fs::path> created;
  // Folders made before a failure are still listed in `created`, so they get their dates even when
  // the call fails.
  const int e = foundation::atomic_file::make_folder(path, intermediates, access, &created);
  if (!created.empty()) {
    // One timestamp is shared by every folder made in this call.
    const std::string now = date_text(now_since_1970());
    for (const fs::path& p : created) set_xattr(p, kCreatedXattr, now);
  }
  if (e != 0) return write_error(path, e);
  return {};
}

Expected<void> FileManager::remove_item(const fs::path& path) {
  if (auto e = take_file_fault(FileOp::remove, path)) return write_error(path, *e);
  struct stat st {};
  // lstat: a dangling symbolic link exists here and is itself removed.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return file_error(cocoa::file_no_such_file, path, ENOENT);
  // Only the top item's mark is read; an immutable item inside a folder does not stop the folder's
  // removal.
  if (get_xattr(path, kImmutableXattr).value_or("") == "1") return file_error(cocoa::file_write_no_permission, path, EPERM);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return write_error(path, ec.value());
  return {};
}

Expected<void> FileManager::move_item(const fs::path& from, const fs::path& to) {
  if (auto e = take_file_fault(FileOp::move, from)) return write_error(from, *e);
  struct stat st {};
  if (from.empty() || ::lstat(from.c_str(), &st) != 0) return file_error(cocoa::file_no_such_file, from, ENOENT);
  if (to.empty()) return write_error(to, ENOENT);
  // The early check gives the cocoa code; RENAME_NOREPLACE still refuses a target that appears
  // before the rename.
  if (::lstat(to.c_str(), &st) == 0) return file_error(cocoa::file_write_file_exists, to, EEXIST);
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  // When the kernel or file system does not take the flag, plain rename is used, which replaces an
  // existing target.
  if (rc == EINVAL || rc == ENOSYS) rc = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  // EXDEV: the paths are on different file systems, so the item is copied and the source removed.
  if (rc == EXDEV) rc = move_by_copy(from, to);
  // A clash is reported on the target, every other failure on the source.
  if (rc != 0) return write_error(rc == EEXIST ? to : from, rc);
  return {};
}

Expected<std::vector<fs::path>> FileManager::contents_of_directory(const fs::path& path) {
  if (auto e = take_file_fault(FileOp::list, path)) return read_error(path, *e);
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return read_error(path, ec.value());
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The error set by increment is checked at the top of the next pass, and once more after the
    // last.
    if (ec) return read_error(path, ec.value());
    entries.push_back(it->path());
  }
  if (ec) return read_error(path, ec.value());
  // All entries share one parent, so sorting full paths sorts by name.
  std::sort(entries.begin(), entries.end());
  return entries;
}

Expected<FileAttributes> FileManager::attributes(const fs::path& path) {
  if (auto e = take_file_fault(FileOp::attributes, path)) return read_error(path, *e);
  struct statx sx {};
  if (path.empty()) return read_error(path, ENOENT);
  // Flags 0 follow symbolic links; the birth time is asked for, but the file system may not supply
  // it.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return read_error(path, errno);
  FileAttributes a;
  a.size = sx.stx_size;
  a.is_directory = S_ISDIR(sx.stx_mode);
  a.modification = Date{timestamp(sx.stx_mtime)};
  std::optional<double> created;
  if (auto text = get_xattr(path, kCreatedXattr)) created = parse_date(*text);
  if (!created && (sx.stx_mask & STATX_BTIME)) created = timestamp(sx.stx_btime);
  // With no readable xattr and no birth time, an mtime of 100.25 gives a creation of 100.25.
  a.creation = Date{created.value_or(a.modification.since_1970)};
  a.protection = get_xattr(path, kProtectionXattr);
  a.immutable = get_xattr(path, kImmutableXattr).value_or("") == "1";
  return a;
}

Expected<void> FileManager::set_attributes(const fs::path& path, const FileAttributes& attributes) {
  if (auto e = take_file_fault(FileOp::set_attributes, path)) return write_error(path, *e);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return file_error(cocoa::file_no_such_file, path, ENOENT);
  // Steps run in order and stop at the first failure; changes made before it remain.
  if (int e = set_xattr(path, kCreatedXattr, date_text(attributes.creation.since_1970))) return write_error(path, e);
  double m = attributes.modification.since_1970;
  double whole = std::floor(m);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(whole);
  // 12.75 gives 12 s and 750000000 ns; -1.25 floors to -2 s plus 750000000 ns. The clamp keeps
  // float rounding inside the valid nanosecond range.
  times[1].tv_nsec = std::clamp(static_cast<long>((m - whole) * 1e9), 0L, 999999999L);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return write_error(path, errno);
  int e = attributes.protection ? set_xattr(path, kProtectionXattr, *attributes.protection)
                                : remove_xattr(path, kProtectionXattr);
  if (e) return write_error(path, e);
  e = attributes.immutable ? set_xattr(path, kImmutableXattr, "1") : remove_xattr(path, kImmutableXattr);
  if (e) return write_error(path, e);
  return {};
}

Expected<bool> FileManager::is_excluded_from_backup(const fs::path& path) {
  if (auto e = take_file_fault(FileOp::attributes, path)) return read_error(path, *e);
  struct stat st {};
  // Any stat failure, permission included, is reported as a missing file.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return read_error(path, ENOENT);
  auto v = get_xattr(path, kBackupExcludedXattr);
  // Only the exact text "1" counts as excluded.
  return v.has_value() && *v == "1";
}

Expected<void> FileManager::set_excluded_from_backup(const fs::path& path, bool excluded) {
  if (auto e = take_file_fault(FileOp::set_attributes, path)) return write_error(path, *e);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return file_error(cocoa::file_no_such_file, path, ENOENT);
  int e = excluded ? set_xattr(path, kBackupExcludedXattr, "1") : remove_xattr(path, kBackupExcludedXattr);
  if (e) return write_error(path, e);
  return {};
}

Expected<Bytes> FileManager::read(const fs::path& path) {
  if (auto e = take_file_fault(FileOp::read, path)) return read_error(path, *e);
  if (path.empty()) return read_error(path, ENOENT);
  Bytes out;
  if (int e = foundation::fd_io::read_file(path, out)) return read_error(path, e);
  return out;
}

Expected<void> FileManager::write_atomically(const fs::path& path, std::span<const std::uint8_t> bytes,
                                             FileAccess access) {
  if (auto e = take_file_fault(FileOp::write, path)) return write_error(path, *e);
  // "folder/" has no filename, so it cannot be written as a file.
  if (path.empty() || !path.has_filename()) return write_error(path, ENOENT);
  // The platform's attributes travel to the new file; a new file gets its creation date.
  auto carry_attributes = [&path](int fd, bool replacing) {
    bool dated = false;
    if (replacing) {
      for (const char* name : kCarriedXattrs) {
        if (auto v = get_xattr(path, name)) {
          (void)::fsetxattr(fd, name, v->data(), v->size(), 0);
          dated = dated || std::string_view(name) == kCreatedXattr;
        }
      }
    }
    // A new file, or a replaced one that had no creation date, is dated now.
    if (!dated) {
      const std::string now = date_text(now_since_1970());
      (void)::fsetxattr(fd, kCreatedXattr, now.data(), now.size(), 0);
    }
    return 0;
  };
  if (int e = foundation::atomic_file::write(path, bytes, access, carry_attributes)) return write_error(path, e);
  return {};
}

Expected<void> FileManager::create_empty_file(const fs::path& path) {
  if (auto e = take_file_fault(FileOp::write, path)) return write_error(path, *e);
  if (path.empty() || !path.has_filename()) return write_error(path, ENOENT);
  // O_EXCL tells a new file from an existing one, so only a new file gets a creation date.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, foundation::atomic_file::file_mode);
  const bool made = fd >= 0;
  // An existing file is emptied; its creation date stays.
  if (!made && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return write_error(path, errno);
  // The attribute's result is ignored: the empty file is already made.
  if (made) set_xattr(path, kCreatedXattr, date_text(now_since_1970()));
  // A close failure is still reported as a write failure.
  if (::close(fd) != 0) return write_error(path, errno);
  return {};
}

Expected<std::pair<std::uint64_t, std::uint64_t>> FileManager::file_system_size_and_free(const fs::path& path) {
  struct statvfs sv {};
  if (path.empty() || ::statvfs(path.c_str(), &sv) != 0) return read_error(path, path.empty() ? ENOENT : errno);
  // f_frsize is the unit of the block counts; f_bsize is used only when it is 0. 1000000 blocks of
  // 4096 give 4096000000 bytes.
  std::uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  // f_bavail counts the blocks free to unprivileged users, not every free block.
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(sv.f_blocks) * unit,
                                                 static_cast<std::uint64_t>(sv.f_bavail) * unit};
}

}  // namespace platform::os
