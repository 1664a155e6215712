// Preparing a run: the run's own folder (and the removal of those whose runs
// are gone), appsim's default bundle beside the executable, the device folder
// and profile, removal of the app's container for a reinstall, and the
// loopback services with their host map and trust anchor.
#include "tools/appsim/setup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/fd_io.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/os/system.h"
#include "platform/sim/services.h"
#include "testing/harness/service_control.h"

namespace appsim {

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = platform::os::FileManager::shared().read(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// "" when written, else why not. The platform's atomic writer: a fresh
// temporary of its own beside the file, never a link planted there.
std::string write_text(const fs::path& path, const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const int error = platform::foundation::atomic_file::write(path, std::span<const std::uint8_t>(bytes, text.size()));
  return error == 0 ? std::string() : std::strerror(error);
}

// The marker a run writes into its folder once it holds the folder's lock.
constexpr const char* kRunMarker = "appsim.run";
constexpr std::string_view kRunPrefix = "appsim-";
constexpr std::size_t kRunNameSize = 13;  // "appsim-" and mkdtemp's six characters

}  // namespace

std::variant<RunFolder, Failure> make_run_folder(const fs::path& temporary) {
  std::string pattern = (temporary / "appsim-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return Failure{"cannot make a temporary folder for the run in " + temporary.string() + ": " + std::strerror(errno)};
  RunFolder folder{pattern, -1};
  const auto failed = [&](const std::string& what) {
    const std::string why = std::strerror(errno);
    if (folder.lock_fd >= 0) ::close(folder.lock_fd);
    std::error_code ec;
    fs::remove_all(folder.path, ec);
    return Failure{what + " " + folder.path.string() + ": " + why};
  };
  // Locked before the marker exists: a folder with the marker and a free
  // lock is one whose run is gone.
  folder.lock_fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.lock_fd < 0 || ::flock(folder.lock_fd, LOCK_EX | LOCK_NB) != 0) return failed("cannot lock");
  const std::string pid = std::to_string(::getpid()) + "\n";
  const int marker = ::open((folder.path / kRunMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (marker < 0) return failed("cannot mark");
  (void)platform::foundation::fd_io::write_all(marker, pid);
  ::close(marker);
  return folder;
}

void remove_abandoned_run_folders(const fs::path& temporary) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temporary, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != kRunNameSize || name.compare(0, kRunPrefix.size(), kRunPrefix) != 0) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const fs::path marker = entry.path() / kRunMarker;
    if (::lstat(marker.c_str(), &info) != 0) continue;  // not a run's, or one still starting
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Taken: no process of that run is left. The marker is checked again
    // under the lock, as a run that kept its folder drops it before it ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(marker.c_str(), &info) == 0) {
      std::error_code removed;
      fs::remove_all(entry.path(), removed);
    }
    ::close(fd);
  }
}

void disown_run_folder(const RunFolder& folder) {
  std::error_code ec;
  fs::remove(folder.path / kRunMarker, ec);
}

fs::path executable_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

std::optional<std::string> bundle_identifier(const fs::path& bundle) {
  auto info = platform::foundation::plist::read_file(bundle / "Info.plist");
  const platform::foundation::Dict* dict = info ? info->dict() : nullptr;
  const std::string* identifier = dict ? dict->get("CFBundleIdentifier").string() : nullptr;
  if (!identifier || identifier->empty() || identifier->find('/') != std::string::npos || *identifier == "." ||
      *identifier == "..")
    return std::nullopt;
  return *identifier;
}

fs::path default_bundle() {
  // <build>/tools/appsim/appsim -> <build>/App.app
  return (executable_directory() / ".." / ".." / "App.app").lexically_normal();
}

namespace {

constexpr std::string_view kLockFile = "appsim.lock";

// Holds an exclusive advisory lock on <device>/appsim.lock for the rest of the
// process; the kernel drops it when the process ends, also by SIGKILL. The
// lock file is this user's own regular file with one link: a link planted in
// its place is refused, never followed, and its target never written.
std::optional<Failure> lock_device(const fs::path& device) {
  const fs::path file = device / std::string(kLockFile);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP)
    return Failure{"cannot use " + file.string() + ": a symbolic link; a device's lock file is never followed",
                   kExitUsage};
  if (fd < 0) return Failure{"cannot open " + file.string() + ": " + std::strerror(errno)};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid()) {
    ::close(fd);
    return Failure{"cannot use " + file.string() + ": not a file of this user's own (a link to another file?)",
                   kExitUsage};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string holder;
    char buffer[32] = {};
    if (::pread(fd, buffer, sizeof buffer - 1, 0) > 0) holder = std::string(buffer).substr(0, std::string(buffer).find('\n'));
    ::close(fd);
    if (error == EWOULDBLOCK)
      return Failure{"the device " + device.string() + " is in use by another run" +
                         (holder.empty() ? std::string() : " (pid " + holder + ")") + "; one run at a time",
                     kExitUsage};
    return Failure{"cannot lock " + file.string() + ": " + std::strerror(error)};
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  // The descriptor stays open (and the lock held) until the process ends.
  return std::nullopt;
}

// The device folder, made or closed by the platform's mode rule before
// anything is written in it: nobody else may write there, or they could swap
// its profile (a trust anchor, a host map) or plant links where a run writes.
// A folder others share (open to their writes and holding more than a
// device, or sticky) keeps its mode and is refused.
std::optional<Failure> own_device_folder(PreparedDevice& device) {
  const std::string name = device.directory.string();
  struct stat info {};
  const bool existed = ::stat(device.directory.c_str(), &info) == 0;
  if (existed && !S_ISDIR(info.st_mode)) return Failure{"cannot use " + name + " as a device folder: not a folder"};
  const auto theirs = [&](uid_t owner) {
    return Failure{"the device folder " + name + " belongs to another user (uid " + std::to_string(owner) +
                       "); a device folder must be this user's own",
                   kExitUsage};
  };
  if (existed && info.st_uid != ::geteuid()) return theirs(info.st_uid);
  // A --device path that is a link: the link must be this user's too.
  if (struct stat link{};
      ::lstat(device.directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid())
    return theirs(link.st_uid);
  std::vector<fs::path> made;
  static constexpr std::string_view kOwnFiles[] = {kLockFile};
  const platform::os::DeviceLayout laid = platform::os::make_device_folder(device.directory, &made, kOwnFiles);
  if (!made.empty()) device.made = made.front();
  if (laid.error == 0) return std::nullopt;
  return Failure{laid.reason, existed || laid.refused() ? kExitUsage : kExitEnvironment};
}

std::variant<PreparedDevice, Failure> prepare_device_folder(const Options& options, PreparedDevice& device,
                                                            const fs::path& bundle) {
  std::error_code ec;
  if (auto failed = own_device_folder(device)) return *failed;
  if (auto locked = lock_device(device.directory)) return *locked;

  const fs::path profile_file = device.directory / "device.json";
  // One another user put there while the folder was open to them.
  struct stat info {};
  const bool has_profile = ::lstat(profile_file.c_str(), &info) == 0;
  if (has_profile && info.st_uid != ::geteuid())
    return Failure{profile_file.string() + " belongs to another user (uid " + std::to_string(info.st_uid) +
                       "); a device's profile must be this user's own",
                   kExitUsage};
  std::optional<std::string> profile_text;
  if (has_profile) {
    if (options.profile)
      return Failure{"--profile " + *options.profile + ": " + profile_file.string() +
                         " exists already; a profile is copied into a new device only",
                     kExitUsage};
    if (options.mode == Mode::demo)
      return Failure{"demo plays on a new device; " + device.directory.string() +
                         " holds one already (play a scenario on it with run)",
                     kExitUsage};
    device.profile_name = "device.json";
  } else {
    device.profile_name = options.profile.value_or("default");
    profile_text = read_text(executable_directory() / "devices" / (device.profile_name + ".json"));
    if (!profile_text) {
      std::string known;
      for (const auto& entry : fs::directory_iterator(executable_directory() / "devices", ec))
        if (entry.path().extension() == ".json") known += " " + entry.path().stem().string();
      return Failure{"--profile: no profile '" + device.profile_name + "' (known:" + known + ")", kExitUsage};
    }
  }
  // The device's folders, before anything is written or removed in them: a
  // link or another user's entry where one of its folders or files belongs
  // refuses the run.
  const platform::os::DeviceLayout laid =
      platform::os::lay_out_device(device.directory, bundle_identifier(bundle).value_or(std::string()));
  if (laid.error != 0) return Failure{laid.reason, laid.refused() ? kExitUsage : kExitEnvironment};
  if (profile_text) {
    if (const std::string why = write_text(profile_file, *profile_text); !why.empty())
      return Failure{"cannot write " + profile_file.string() + ": " + why};
  }
  return device;
}

}  // namespace

std::variant<PreparedDevice, Failure> prepare_device(const Options& options, const fs::path& directory, bool temporary,
                                                     const fs::path& bundle) {
  PreparedDevice device;
  std::error_code ec;
  device.directory = fs::absolute(directory, ec);
  device.temporary = temporary;
  auto result = prepare_device_folder(options, device, bundle);
  if (std::holds_alternative<Failure>(result)) remove_made_folder(device);
  return result;
}

void remove_made_folder(const PreparedDevice& device) {
  if (device.made.empty()) return;
  std::error_code ec;
  fs::remove_all(device.made, ec);
}

std::variant<fs::path, Failure> remove_app_container(const fs::path& device, const fs::path& bundle) {
  auto info = platform::foundation::plist::read_file(bundle / "Info.plist");
  if (!info)
    return Failure{"--reinstall: cannot read " + (bundle / "Info.plist").string() + ": " + info.error().description()};
  const auto identifier = bundle_identifier(bundle);
  if (!identifier) return Failure{"--reinstall: the bundle's Info.plist names no usable CFBundleIdentifier"};
  const fs::path container = device / "Containers" / "Data" / *identifier;
  std::error_code ec;
  fs::remove_all(container, ec);
  if (ec) return Failure{"--reinstall: cannot delete " + container.string() + ": " + ec.message()};
  return container;
}

// ---- LoopbackServices ---------------------------------------------------------

LoopbackServices::LoopbackServices(const std::vector<std::string>& extra_hosts) {
  namespace fakes = testing::fakes;
  const fakes::ServiceOptions tls{.authority = &authority_};
  intranet_ = std::make_unique<fakes::IntranetSite>(tls);
  push_ = std::make_unique<fakes::PushService>(tls);
  analytics_ = std::make_unique<fakes::AnalyticsCollector>(tls);
  logs_ = std::make_unique<fakes::LogCollector>(tls);
  identity_ = std::make_unique<fakes::IdentityService>(tls);
  kits_ = std::make_unique<fakes::KitServices>(tls);
  for (const std::string& host : extra_hosts) {
    if (host_map().count(host + ":443")) throw HostServedAlready(host + " is served already");
    sites_.push_back(std::make_unique<fakes::FakeService>(host, std::vector<std::string>{host}, tls));
  }
  for (fakes::FakeService* service : all()) {
    service->set_request_observer([name = service->name()](const fakes::RecordedRequest& r, int status) {
      platform::sim::record_service_request({name, r.method, r.path, status, r.headers, r.body});
    });
  }
  if (names() != names_for(extra_hosts))
    throw std::runtime_error("the services' names are not the ones scripts are checked against");
  testing::install_service_control(all());
}

std::vector<std::string> LoopbackServices::names_for(const std::vector<std::string>& extra_hosts) {
  std::vector<std::string> names{"intranet", "push", "analytics", "logs", "identity", "kits"};
  names.insert(names.end(), extra_hosts.begin(), extra_hosts.end());
  return names;
}

// The services stop themselves as they are destroyed.
LoopbackServices::~LoopbackServices() { silence(); }

void LoopbackServices::silence() {
  platform::sim::set_service_control({});
  for (testing::fakes::FakeService* service : all()) service->set_request_observer(nullptr);
}

std::vector<testing::fakes::FakeService*> LoopbackServices::all() const {
  std::vector<testing::fakes::FakeService*> services{intranet_.get(), push_.get(),     analytics_.get(),
                                                      logs_.get(),     identity_.get(), kits_.get()};
  for (const auto& site : sites_) services.push_back(site.get());
  return services;
}

std::map<std::string, std::string> LoopbackServices::host_map() const {
  std::map<std::string, std::string> map;
  for (const auto* service : all()) map.merge(service->host_map());
  return map;
}

std::vector<std::string> LoopbackServices::names() const {
  std::vector<std::string> out;
  for (const auto* service : all()) out.push_back(service->name());
  return out;
}

std::variant<platform::os::DeviceProfile, Failure> LoopbackServices::profile_for(const fs::path& device,
                                                                                 const fs::path& run_directory) const {
  const fs::path profile_file = device / "device.json";
  auto loaded = platform::os::DeviceProfile::load(profile_file);
  if (!loaded) return Failure{profile_file.string() + ": " + loaded.error().description()};
  platform::os::DeviceProfile profile = std::move(*loaded);
  const fs::path ca = run_directory / "ca.pem";
  if (const std::string why = write_text(ca, authority_.root_pem()); !why.empty())
    return Failure{"cannot write " + ca.string() + ": " + why};
  for (const auto& [from, to] : host_map()) profile.hosts[from] = to;
  profile.trust_anchors.push_back(ca);
  return profile;
}

std::string LoopbackServices::summary() const {
  std::string text = "loopback:";
  std::size_t shown = 0;
  const auto first = [](const testing::fakes::FakeService& s) {
    const auto map = s.host_map();
    const std::string from = s.host_names().front() + (s.tls() ? ":443" : ":80");
    return from + " -> " + map.at(from);
  };
  for (const auto* service : {static_cast<const testing::fakes::FakeService*>(intranet_.get()),
                              static_cast<const testing::fakes::FakeService*>(push_.get())}) {
    text += (shown++ ? ", " : " ") + first(*service);
  }
  const std::size_t more = host_map().size() - shown;
  if (more) text += ", (" + std::to_string(more) + " more)";
  return text;
}

}  // namespace appsim
