// Boot (profile, main bundle, sandbox, time zone, main thread, system log,
// crash facts), sandbox paths, the vendor identifier, app group containers,
// live network and power state with observers, and the test reset.
#include "platform/os/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <span>
#include <system_error>

#include "platform/base/guarded_slot.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/console.h"
#include "platform/foundation/notification.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/threads.h"
#include "platform/os/bundle.h"
#include "platform/os/detail.h"
#include "platform/os/process_info.h"
#include "platform/os/syslog.h"

namespace platform::os {

namespace fs = std::filesystem;
using foundation::Dict;
using foundation::Error;
using foundation::FileAccess;
namespace cocoa = foundation::cocoa_error;
namespace atomic_file = foundation::atomic_file;

namespace detail {
// Never destroyed: pool threads still finishing work at exit may read it.
State& state() {
  static auto* s = new State;
  return *s;
}
}  // namespace detail

namespace {

struct Live {
  NetworkState network;
  std::map<std::uint64_t, NetworkObserver> observers;
  std::uint64_t next_id = 1;
};

// Never destroyed: a session released on a pool thread during exit still
// removes its observer.
platform::GuardedSlot<Live>& live() {
  static platform::GuardedSlot<Live> slot;
  return slot;
}

Error boot_error(std::int64_t code, const fs::path& path, std::string why) {
  return Error(std::string(cocoa::domain), code,
               Dict{{std::string(foundation::key_file_path), path.string()},
                    {std::string(foundation::key_debug_description), std::move(why)}});
}

// A UUID text that stays the same for the same device folder.
std::string vendor_identifier_for(const fs::path& device_dir) {
  const std::string text = device_dir.string();
  auto fnv = [&](std::uint64_t h) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
  };
  std::uint64_t a = fnv(0xcbf29ce484222325ull), b = fnv(0x84222325cbf29ce4ull);
  std::uint8_t u[16];
  for (int i = 0; i < 8; ++i) {
    u[i] = static_cast<std::uint8_t>(a >> (8 * i));
    u[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2],
                u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return out;
}

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// ---- the device's folders, laid out without following links ----------------

// What the device folder holds of its own: the folders boot lays out and the
// files the platform keeps there (and an atomic writer's temporaries of them).
constexpr std::string_view kDeviceFolders[] = {"Containers", "Keychain", "Logs", "Fonts"};
constexpr std::string_view kDeviceFiles[] = {"device.json", "store.json", "store-transaction-counter"};

DeviceLayout layout_failure(int error, std::string reason) { return DeviceLayout{error, std::move(reason)}; }

std::string other_user(uid_t uid) { return "another user (uid " + std::to_string(uid) + ")"; }

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ".<file>.tmp-..." for one of `files`: a temporary an atomic write left.
bool temporary_of_one_of(std::string_view name, std::span<const std::string_view> files) {
  for (std::string_view file : files) {
    if (name.size() > file.size() + 6 && name[0] == '.' && name.substr(1, file.size()) == file &&
        name.substr(file.size() + 1, 5) == ".tmp-")
      return true;
  }
  return false;
}

// An entry of a folder that does not belong there, described ("NAME",
// "NAME, another user (uid N)'s"), or the errno of a folder that could not
// be read. Both empty when every entry fits.
struct Misfit {
  int error = 0;
  std::string entry;
  bool found() const { return error != 0 || !entry.empty(); }
};

// The first entry of the folder open at `fd` that `fits` refuses.
Misfit first_misfit(int fd, const std::function<bool(const char* name, const struct stat&)>& fits) {
  const int copy = ::dup(fd);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!dir) {
    const int e = errno;
    if (copy >= 0) ::close(copy);
    return {e, {}};
  }
  ::rewinddir(dir);
  Misfit misfit;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!fits(entry->d_name, st)) {
      misfit.entry = std::string(name);
      if (st.st_uid != ::geteuid())
        misfit.entry += ", " + other_user(st.st_uid) + "'s";
      else if (S_ISLNK(st.st_mode))
        misfit.entry += ", a symbolic link";
      break;
    }
  }
  ::closedir(dir);
  return misfit;
}

// One folder of the device, `name` in the folder open at `parent` (`path`
// in the reasons), laid out without following a link: made when missing;
// found, it must be a folder of this user's. One found open to group or
// others' writes is closed, then must hold nothing of another user's (put
// there while it was open). The owner-only folders are 0700 whatever they
// were. Its descriptor, or -1 with `failed` set.
int lay_out_at(int parent, const fs::path& path, FileAccess access, DeviceLayout& failed) {
  const bool owner_only = access == FileAccess::owner_only;
  const std::string name = path.filename().string();
  const bool made =
      ::mkdirat(parent, name.c_str(), owner_only ? atomic_file::secret_folder_mode : atomic_file::folder_mode) == 0;
  if (!made && errno != EEXIST) {
    failed = layout_failure(errno, "cannot create " + path.string() + ": " + std::strerror(errno));
    return -1;
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      failed = layout_failure(ELOOP, path.string() + " is a symbolic link; a device's folders are never followed");
    } else {
      failed = layout_failure(e, "cannot create " + path.string() + ": " + std::strerror(e));
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failed = layout_failure(errno, "cannot use " + path.string() + ": " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    failed = layout_failure(
        EPERM, path.string() + " belongs to " + other_user(st.st_uid) + "; a device's folders must be this user's own");
    ::close(fd);
    return -1;
  }
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = owner_only ? atomic_file::secret_folder_mode : mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  if (mode != wanted && ::fchmod(fd, wanted) != 0) {
    failed = layout_failure(errno, "cannot close " + path.string() + " to others: " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (!made && (mode & (S_IWGRP | S_IWOTH)) != 0) {
    const Misfit misfit =
        first_misfit(fd, [](const char*, const struct stat& entry) { return entry.st_uid == ::geteuid(); });
    if (misfit.found()) {
      failed = misfit.error != 0
                   ? layout_failure(misfit.error, "cannot read " + path.string() + ": " + std::strerror(misfit.error))
                   : layout_failure(EPERM, path.string() + " was open to others and holds " + misfit.entry +
                                               "; a device's folders must hold nothing of another user's");
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// A file of the device at its fixed name, `name` in the folder open at
// `parent` (`path` in the reasons): absent, or a regular file of this user's
// with one name. A link or another user's entry there is never written
// through.
DeviceLayout check_device_file(int parent, const char* name, const fs::path& path) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(st.st_mode))
    return layout_failure(ELOOP, path.string() + " is a symbolic link; a device's files are never followed");
  if (st.st_uid != ::geteuid())
    return layout_failure(
        EPERM, path.string() + " belongs to " + other_user(st.st_uid) + "; a device's files must be this user's own");
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    return layout_failure(ELOOP, path.string() + " has another name (a hard link); a device's files are never shared");
  return {};
}

// The folders `folders` (relative to the device folder `device`, parents
// before their children) laid out by lay_out_at, and the files `files` there
// checked, each as soon as its folder is in place.
DeviceLayout lay_out_folders(const fs::path& device, std::span<const std::pair<fs::path, FileAccess>> folders,
                             std::span<const fs::path> files) {
  const int root = ::open(device.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return layout_failure(errno, "cannot open " + device.string() + ": " + std::strerror(errno));
  std::map<fs::path, int> open_folders{{fs::path(), root}};
  DeviceLayout result;
  const auto check_files_in = [&](const fs::path& folder, int fd) {
    for (const fs::path& file : files) {
      if (file.parent_path() != folder) continue;
      if (DeviceLayout bad = check_device_file(fd, file.filename().c_str(), device / file); bad.error != 0) return bad;
    }
    return DeviceLayout{};
  };
  result = check_files_in(fs::path(), root);
  for (const auto& [folder, access] : folders) {
    if (result.error != 0) break;
    const auto parent = open_folders.find(folder.parent_path());
    if (parent == open_folders.end()) continue;
    const int fd = lay_out_at(parent->second, device / folder, access, result);
    if (fd < 0) break;
    open_folders[folder] = fd;
    result = check_files_in(folder, fd);
  }
  for (const auto& [folder, fd] : open_folders) ::close(fd);
  return result;
}

}  // namespace

bool DeviceLayout::refused() const { return error == EPERM || error == ELOOP || error == EACCES; }

DeviceLayout make_device_folder(const fs::path& dir, std::vector<fs::path>* created,
                                std::span<const std::string_view> driver_files) {
  const std::string name = dir.string();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Missing, or under a file: making it says which.
    if (errno != ENOENT && errno != ENOTDIR)
      return layout_failure(errno, "cannot use " + name + ": " + std::strerror(errno));
    // mkdir's 0755 less the umask: never open to others.
    if (int e = atomic_file::make_folder(dir, true, FileAccess::follow_umask, created))
      return layout_failure(e, "cannot make the device folder " + name + ": " + std::strerror(e));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return layout_failure(e, "cannot use " + name + " as a device folder: " +
                                 (e == ENOTDIR ? std::string("not a folder") : std::strerror(e)));
  }
  DeviceLayout result;
  if (::fstat(fd, &st) != 0) {
    result = layout_failure(errno, "cannot use " + name + ": " + std::strerror(errno));
  } else if (st.st_uid != ::geteuid()) {
    result = layout_failure(EPERM, "the device folder " + name + " belongs to " + other_user(st.st_uid) +
                                       "; a device folder must be this user's own");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Open to others: an earlier run's device (under umask 000) is closed; a
    // folder others share keeps its mode and is refused.
    const mode_t mode = st.st_mode & 07777;
    const auto own = [&](const char* entry, const struct stat& e) {
      if (e.st_uid != ::geteuid()) return false;
      if (S_ISDIR(e.st_mode)) return is_one_of(entry, kDeviceFolders);
      return S_ISREG(e.st_mode) && (is_one_of(entry, kDeviceFiles) || is_one_of(entry, driver_files) ||
                                    temporary_of_one_of(entry, kDeviceFiles));
    };
    const auto shared = [&](const std::string& what) {
      return layout_failure(EACCES, "the device folder " + name + " is writable by others and " + what +
                                        "; its mode is left as it is: a device needs a folder of its own");
    };
    const auto refuse = [&](const Misfit& misfit) {
      return misfit.error != 0
                 ? layout_failure(misfit.error, "cannot read " + name + ": " + std::strerror(misfit.error))
                 : shared("holds " + misfit.entry + ", not part of a device");
    };
    Misfit misfit;
    if ((mode & S_ISVTX) != 0) {
      result = shared("sticky (a folder they share)");
    } else if ((misfit = first_misfit(fd, own)).found()) {
      result = refuse(misfit);
    } else if (::fchmod(fd, mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
      result = layout_failure(
          errno, "the device folder " + name + " is writable by others and cannot be closed: " + std::strerror(errno));
    } else if ((misfit = first_misfit(fd, own)).found()) {
      // Put there before the folder closed: it goes back as it was.
      (void)::fchmod(fd, mode);
      result = refuse(misfit);
    }
  }
  ::close(fd);
  return result;
}

namespace {

// The folders boot lays out in the device folder for the app `bundle_id`
// (none of the container's for an empty id), parents first, and the
// device's files at fixed names.
std::vector<std::pair<fs::path, FileAccess>> device_folders(std::string_view bundle_id) {
  std::vector<std::pair<fs::path, FileAccess>> folders{{"Containers", FileAccess::follow_umask},
                                                       {fs::path("Containers") / "Data", FileAccess::follow_umask}};
  if (!bundle_id.empty()) {
    const fs::path container = fs::path("Containers") / "Data" / std::string(bundle_id);
    // Folders of secrets and credentials (keys, tokens, identifiers, cookies,
    // the log that debug lines carry them into) are the owner's only.
    folders.insert(folders.end(), {
                                      {container, FileAccess::follow_umask},
                                      {container / "Documents", FileAccess::follow_umask},
                                      {container / "Library", FileAccess::follow_umask},
                                      {container / "Library" / "Application Support", FileAccess::follow_umask},
                                      {container / "Library" / "Caches", FileAccess::follow_umask},
                                      {container / "Library" / "Preferences", FileAccess::owner_only},
                                      {container / "Library" / "Cookies", FileAccess::owner_only},
                                      {container / "tmp", FileAccess::follow_umask},
                                  });
  }
  folders.insert(
      folders.end(),
      {{"Keychain", FileAccess::owner_only}, {"Logs", FileAccess::owner_only}, {"Fonts", FileAccess::follow_umask}});
  return folders;
}

// The device's files at their fixed names. Made at each call: boot may run
// before this file's static objects are made (a test child started from a
// static initializer).
std::vector<fs::path> device_file_paths() {
  return {"device.json",
          "store.json",
          "store-transaction-counter",
          fs::path("Keychain") / "keychain.plist",
          fs::path("Logs") / "system.log",
          fs::path("Logs") / "system.log.1"};
}

}  // namespace

DeviceLayout lay_out_device(const fs::path& dir, std::string_view bundle_id) {
  if (!bundle_id.empty() && !single_component(bundle_id))
    return layout_failure(EINVAL, "no container for the bundle id " + std::string(bundle_id));
  return lay_out_folders(dir, device_folders(bundle_id), device_file_paths());
}

foundation::Expected<void> boot(const fs::path& device_dir, const fs::path& bundle_dir, BootOptions options) {
  std::error_code ec;
  fs::path device = fs::absolute(device_dir, ec).lexically_normal();
  if (device_dir.empty() || ec) return boot_error(cocoa::file_no_such_file, device_dir, "no device folder");
  if (device.has_parent_path() && !device.has_filename()) device = device.parent_path();
  // Another user's device folder is refused before anything in it is read.
  if (struct stat st{}; ::stat(device.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    return boot_error(cocoa::file_write_no_permission, device, "the device folder is another user's");
  }

  // A profile is read only from a file of this user's, never through a link.
  if (const DeviceLayout profile =
          check_device_file(AT_FDCWD, (device / "device.json").c_str(), device / "device.json");
      profile.error != 0) {
    return boot_error(cocoa::file_write_no_permission, device / "device.json", profile.reason);
  }

  DeviceProfile p;
  if (options.profile) {
    p = std::move(*options.profile);
  } else if (fs::exists(device / "device.json", ec)) {
    auto loaded = DeviceProfile::load(device / "device.json");
    if (!loaded) return loaded.error();
    p = std::move(*loaded);
  }
  if (p.vendor_identifier.empty()) p.vendor_identifier = vendor_identifier_for(device);

  if (bundle_dir.empty() || !fs::is_directory(bundle_dir, ec)) {
    return boot_error(cocoa::file_read_no_such_file, bundle_dir, "no bundle folder");
  }
  Bundle main_candidate(fs::absolute(bundle_dir, ec).lexically_normal());
  auto id = main_candidate.identifier();
  if (!id || !single_component(*id)) {
    return boot_error(cocoa::file_read_corrupt_file, bundle_dir / "Info.plist",
                      "the bundle's Info.plist names no usable CFBundleIdentifier");
  }

  DeviceLayout laid = make_device_folder(device);
  if (laid.error == 0) laid = lay_out_device(device, *id);
  if (laid.error != 0) {
    return boot_error(laid.refused() ? cocoa::file_write_no_permission : cocoa::file_write_unknown, device,
                      "cannot lay out " + device.string() + ": " + laid.reason);
  }
  const fs::path container = device / "Containers" / "Data" / *id;
  // A log written open to others before.
  if (struct stat st{}; ::lstat((device / "Logs" / "system.log").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        (st.st_mode & 07777) != foundation::atomic_file::secret_file_mode) {
    ::chmod((device / "Logs" / "system.log").c_str(), foundation::atomic_file::secret_file_mode);
  }

  detail::State& s = detail::state();
  s.profile = std::move(p);
  s.device_dir = device;
  s.bundle_dir = fs::absolute(bundle_dir, ec).lexically_normal();
  s.container_dir = container;
  s.bundle_id = *id;
  detail::open_main_bundle(s.bundle_dir);

  ::setenv("TZ", s.profile.time_zone.c_str(), 1);
  ::tzset();
  detail::low_power_flag().store(s.profile.low_power_mode);
  live().update([&s](Live& l) { l.network = s.profile.network; });
  if (options.bind_main_thread) dispatch::RunLoop::bind_main_to_current_thread();
  foundation::console::set_system_log([](std::string_view line) { syslog::log(syslog::notice, line); });
  kernel::ensure_alt_stack();
  kernel::install_suspend_handler();
  s.booted = true;
  detail::fill_crash_facts();
  kernel::BootFacts facts;
  s.profile.distribution.copy(facts.distribution, sizeof facts.distribution - 1);
  s.profile.system_version.copy(facts.system_version, sizeof facts.system_version - 1);
  // A path that does not fit is left out rather than cut (the loader then names /proc/self/exe).
  if (const std::string exe = Bundle::main().executable_path().native(); exe.size() < sizeof facts.main_executable) {
    exe.copy(facts.main_executable, exe.size());
  }
  kernel::set_boot_facts(facts);
  return {};
}

bool booted() { return detail::state().booted; }

const fs::path& device_directory() { return detail::state().device_dir; }

const fs::path& container_directory() { return detail::state().container_dir; }

fs::path keychain_file() {
  const fs::path& device = device_directory();
  return device.empty() ? fs::path{} : device / "Keychain" / "keychain.plist";
}

fs::path fonts_directory() {
  const fs::path& device = device_directory();
  return device.empty() ? fs::path{} : device / "Fonts";
}

fs::path system_log_file() {
  const fs::path& device = device_directory();
  return device.empty() ? fs::path{} : device / "Logs" / "system.log";
}

fs::path app_group_container(std::string_view group_id) {
  const fs::path& device = device_directory();
  if (device.empty() || !single_component(group_id)) return {};
  const fs::path group = fs::path("Containers") / "Shared" / "AppGroup" / std::string(group_id);
  const std::pair<fs::path, FileAccess> folders[] = {
      {"Containers", FileAccess::follow_umask},
      {fs::path("Containers") / "Shared", FileAccess::follow_umask},
      {fs::path("Containers") / "Shared" / "AppGroup", FileAccess::follow_umask},
      {group, FileAccess::follow_umask},
      {group / "Library", FileAccess::follow_umask},
      {group / "Library" / "Preferences", FileAccess::owner_only},
  };
  if (lay_out_folders(device, folders, {}).error != 0) return {};
  return device / group;
}

void set_network_state(const NetworkState& state) {
  std::vector<NetworkObserver> observers;
  const bool changed = live().update([&](Live& l) {
    if (l.network == state) return false;
    l.network = state;
    for (const auto& [id, o] : l.observers) observers.push_back(o);
    return true;
  });
  if (!changed) return;
  for (const NetworkObserver& o : observers) o(state);
}

NetworkState network_state() {
  return live().update([](Live& l) { return l.network; });
}

std::uint64_t add_network_observer(NetworkObserver observer) {
  return live().update([&observer](Live& l) {
    std::uint64_t id = l.next_id++;
    l.observers.emplace(id, std::move(observer));
    return id;
  });
}

void remove_network_observer(std::uint64_t id) {
  live().update([id](Live& l) { l.observers.erase(id); });
}

void set_low_power_mode(bool enabled) {
  if (detail::low_power_flag().exchange(enabled) == enabled) return;
  foundation::NotificationCenter::default_center().post(kPowerStateDidChangeNotification, &ProcessInfo::shared());
}

namespace detail {
void reset_live_state() { live().set(Live{}); }
}  // namespace detail

void reset_for_testing() {
  detail::reset_preferences();
  detail::reset_file_faults();
  detail::reset_syslog();
  detail::reset_bundles();
  detail::reset_process_info();
  detail::reset_live_state();
  detail::clear_crash_facts();
  if (booted()) foundation::console::set_system_log(nullptr);
  detail::state() = detail::State{};
}

}  // namespace platform::os
