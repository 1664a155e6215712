// The atomic writer: a locked temporary file beside the target, synced and
// renamed over it; killed writers' temporaries removed by the next write of
// the same file; folders made by the one mode rule.
#include "platform/foundation/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "platform/base/guarded_slot.h"
#include "platform/foundation/fd_io.h"

namespace platform::foundation::atomic_file {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kSuffixLength = 16;

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[kSuffixLength + 1];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

bool is_suffix(std::string_view text) {
  return text.size() == kSuffixLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `entry` names a temporary file of a write of `name`.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  if (entry.size() < name.size() + 2 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry[name.size() + 1] != '.') {
    return false;
  }
  std::string_view rest = entry.substr(name.size() + 2);
  if (rest.starts_with(kTemporaryMark.substr(1))) rest.remove_prefix(kTemporaryMark.size() - 1);
  return is_suffix(rest);
}

int lock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Removes the temporaries of writes of `name` in `folder` that no live writer
// holds. A writer locks its temporary from creation to rename, so a lock taken
// here means the writer is gone; the name is checked to still be that file.
void remove_stale_temporaries(const fs::path& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_of(entry->d_name, name)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    if (lock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// The mode a replaced file keeps: its own, less group and others' write
// (an earlier version may have left it open to them).
mode_t kept_mode(mode_t mode) { return mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH); }

int fsync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

using BeforeRename = std::function<void(const fs::path&)>;

// Never destroyed: a write on a pool thread may still run at exit.
platform::GuardedSlot<BeforeRename>& before_rename() {
  static platform::GuardedSlot<BeforeRename> slot;
  return slot;
}

void run_before_rename_hook(const fs::path& temporary) {
  if (BeforeRename hook = before_rename().get()) hook(temporary);
}

}  // namespace

int make_folder(const fs::path& path, bool intermediates, FileAccess access, std::vector<fs::path>* created) {
  if (path.empty()) return ENOENT;
  std::vector<fs::path> chain;  // the folders to make, outermost first
  if (intermediates) {
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return p == path ? EEXIST : ENOTDIR;
        break;
      }
      chain.push_back(p);
      if (p == p.parent_path()) break;
    }
    std::reverse(chain.begin(), chain.end());
  } else {
    chain.push_back(path);
  }
  const bool owner_only = access == FileAccess::owner_only;
  for (const fs::path& p : chain) {
    if (::mkdir(p.c_str(), owner_only && p == path ? secret_folder_mode : folder_mode) != 0) {
      if (errno == EEXIST && intermediates && fs::is_directory(p)) continue;  // made meanwhile
      return errno;
    }
    if (created) created->push_back(p);
  }
  if (owner_only) {
    // The umask may have taken owner bits, and a folder found in place may be
    // open to others. Closed through a descriptor of the folder itself: a
    // link there is never followed (ELOOP) and another user's folder never
    // changed (EPERM).
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;  // ENOTDIR for a link with O_DIRECTORY
      struct stat named {};
      return ::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode) ? ELOOP : e;
    }
    struct stat st {};
    int e = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (e == 0 && st.st_uid != ::geteuid()) e = EPERM;
    if (e == 0 && (st.st_mode & 07777) != secret_folder_mode && ::fchmod(fd, secret_folder_mode) != 0) e = errno;
    ::close(fd);
    return e;
  }
  return 0;
}

int write(const fs::path& path, std::span<const std::uint8_t> bytes, FileAccess access, const Prepare& prepare) {
  if (path.empty() || !path.has_filename()) return ENOENT;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string name = path.filename().string();
  const bool owner_only = access == FileAccess::owner_only;
  if (owner_only) {
    if (int e = make_folder(folder, true, FileAccess::owner_only)) return e;
  }
  remove_stale_temporaries(folder, name);

  struct stat existing {};
  const bool replacing = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  // Created and locked; a temporary removed between the two (taken for a
  // killed writer's) is given up for a new name.
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = folder / ("." + name + std::string(kTemporaryMark) + random_suffix());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                owner_only ? secret_file_mode : file_mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return errno;
    }
    struct stat st {};
    if (int e = lock(fd, LOCK_EX); e != 0 || ::fstat(fd, &st) != 0) {
      e = e != 0 ? e : errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return e;
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      fd = -1;
      if (attempt >= 16) return EAGAIN;
    }
  }
  auto fail = [&](int e) {
    ::unlink(temporary.c_str());
    ::close(fd);
    return e;
  };
  if (owner_only) {
    if (::fchmod(fd, secret_file_mode) != 0) return fail(errno);  // whatever the umask took
  } else if (replacing && ::fchmod(fd, kept_mode(existing.st_mode)) != 0) {
    return fail(errno);
  }
  if (int e = fd_io::write_all(fd, bytes)) return fail(e);
  if (prepare) {
    if (int e = prepare(fd, replacing)) return fail(e);
  }
  if (::fsync(fd) != 0) return fail(errno);
  run_before_rename_hook(temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  ::close(fd);  // releases the temporary's lock once it is the target
  // Makes the rename itself durable; the file is in place either way.
  (void)fsync_folder(folder);
  return 0;
}

void set_before_rename_hook_for_testing(std::function<void(const fs::path& temporary)> hook) {
  before_rename().set(std::move(hook));
}

}  // namespace platform::foundation::atomic_file
