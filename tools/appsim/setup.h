#pragma once
// What appsim prepares before the device boots: its own files, the device
// folder and profile, the reinstall, and the loopback services.
// Main thread, before the device boots; the services then serve on their own
// threads.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/os/profile.h"
#include "testing/fakes/analytics_collector.h"
#include "testing/fakes/identity_service.h"
#include "testing/fakes/intranet_site.h"
#include "testing/fakes/kit_services.h"
#include "testing/fakes/log_collector.h"
#include "testing/fakes/push_service.h"
#include "testing/fakes/tls_authority.h"
#include "tools/appsim/options.h"

namespace appsim {

namespace fs = std::filesystem;

// The folder of the running executable; devices/ and scenarios/ sit in it.
fs::path executable_directory();
// The App.app of this build tree.
fs::path default_bundle();
// The CFBundleIdentifier of the bundle's Info.plist, when usable as a folder name.
std::optional<std::string> bundle_identifier(const fs::path& bundle);

struct Failure {
  std::string message;
  int exit_code = kExitEnvironment;  // kExitUsage for the user's mistakes
};

// The run's own folder, <temporary>/appsim-XXXXXX, locked (flock on the
// folder) for as long as a process of the run holds `lock_fd` (both do after
// the fork), with a marker file inside saying a run locked it.
struct RunFolder {
  fs::path path;
  int lock_fd = -1;
};
// Makes and locks a run folder in `temporary` (TMPDIR).
std::variant<RunFolder, Failure> make_run_folder(const fs::path& temporary);
// Removes the run folders in `temporary` whose runs are gone (killed with
// SIGKILL, say): marked, owned by this user, and their lock free. A run
// still alive and a kept folder are left alone.
void remove_abandoned_run_folders(const fs::path& temporary);
// A kept folder belongs to no run any more: later runs leave it alone.
void disown_run_folder(const RunFolder& folder);

struct PreparedDevice {
  fs::path directory;
  bool temporary = false;     // made for this run (removed at the end by the supervising process)
  fs::path made;              // the outermost folder this run made for it (it and missing parents), or empty
  std::string profile_name;   // the profile copied in, or "device.json" when the folder had one
};

// The device folder `directory` (made when missing, `temporary` when the run
// made it for itself), this user's own and closed to others' writes (another
// user's folder, one others share, or one that cannot be closed, is a usage
// failure), locked for this run (<dir>/appsim.lock, held until the process
// ends however it ends; a folder locked by another run, or a link at the
// lock, is a usage failure), its folders laid out for the app of `bundle`
// without following links (a link or another user's entry where the
// device's folder or file belongs is a usage failure), with a device.json
// from devices/<profile>.json when it has none. Folders this call made are
// removed again when it fails.
std::variant<PreparedDevice, Failure> prepare_device(const Options& options, const fs::path& directory, bool temporary,
                                                     const fs::path& bundle);
// Removes the folders a failed start made (nothing for a folder that existed).
void remove_made_folder(const PreparedDevice& device);

// Deletes <device>/Containers/Data/<bundle id> (the identifier from the
// bundle's Info.plist); the keychain and the rest of the device stay.
std::variant<fs::path, Failure> remove_app_container(const fs::path& device, const fs::path& bundle);

// The loopback services with a throwaway certificate authority: the intranet
// site, the push service and the collection, log, identity and kit hosts,
// and one site per extra host name (service name = host name; no routes of
// its own, so it answers what scenarios script). Each reports its requests to
// the simulator's service record; while they run, scenarios script their
// answers through sim::set_service_control.
class LoopbackServices {
 public:
  // An extra host name one of the built-in services serves already.
  struct HostServedAlready : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Throws HostServedAlready, or std::runtime_error when one cannot listen.
  explicit LoopbackServices(const std::vector<std::string>& extra_hosts = {});
  ~LoopbackServices();
  LoopbackServices(const LoopbackServices&) = delete;
  LoopbackServices& operator=(const LoopbackServices&) = delete;

  std::map<std::string, std::string> host_map() const;
  // The services' names, as scenarios name them.
  std::vector<std::string> names() const;
  // The names the services started with `extra_hosts` will have, known
  // without starting them (the constructor checks that they agree).
  static std::vector<std::string> names_for(const std::vector<std::string>& extra_hosts);
  // The device's profile (its device.json) with the host map added and the
  // authority's root, written to <run_directory>/ca.pem, as one more trust
  // anchor: the mapping is this run's only, device.json stays as it is.
  std::variant<platform::os::DeviceProfile, Failure> profile_for(const fs::path& device,
                                                                 const fs::path& run_directory) const;
  // "intranet.example.org:443 -> 127.0.0.1:41231, push.example.net:443 -> ..., (N more)"
  std::string summary() const;
  // Stops reporting requests and scripted answers; the services keep serving.
  void silence();

 private:
  std::vector<testing::fakes::FakeService*> all() const;

  testing::fakes::TlsAuthority authority_;
  std::unique_ptr<testing::fakes::IntranetSite> intranet_;
  std::unique_ptr<testing::fakes::PushService> push_;
  std::unique_ptr<testing::fakes::AnalyticsCollector> analytics_;
  std::unique_ptr<testing::fakes::LogCollector> logs_;
  std::unique_ptr<testing::fakes::IdentityService> identity_;
  std::unique_ptr<testing::fakes::KitServices> kits_;
  std::vector<std::unique_ptr<testing::fakes::FakeService>> sites_;
};

}  // namespace appsim
