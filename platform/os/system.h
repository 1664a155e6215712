#pragma once
// Booting the simulated device, its sandbox paths, and the OS-side setters of
// live device state (used by the simulator; the app never calls the setters).
// Boot and reset on the thread that becomes the main thread; the live-state
// setters from any thread, observers on the setting thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/expected.h"
#include "platform/os/profile.h"

namespace platform::os {

struct BootOptions {
  // Used instead of <device>/device.json (which is then not read).
  std::optional<DeviceProfile> profile;
  // Binds RunLoop::main() and Queue::main() to the booting thread.
  bool bind_main_thread = true;
};

// Boots the device: refuses a device folder of another user, loads
// <device>/device.json (the default profile when the file is absent; a link
// or another user's file there is refused), opens the main bundle at
// `bundle_dir` (its Info.plist must name a CFBundleIdentifier), lays out the
// device folder (make_device_folder) and the sandbox of that bundle id
// (lay_out_device: folders 0755 less the umask and never writable by others;
// Keychain, Logs and the container's Library/Preferences and Library/Cookies
// 0700), sets TZ from the profile, binds the main run loop to the calling
// thread, attaches the system log to console::log_line and copies the device
// facts into the crash-time buffers. A device folder that cannot serve as it
// is (file write no permission), a malformed profile or a bundle without
// identifier is an Error, and nothing is booted.
foundation::Expected<void> boot(const std::filesystem::path& device_dir, const std::filesystem::path& bundle_dir,
                                BootOptions options = {});
bool booted();

// What laying out a device's folders found: error 0 when all is in place,
// else the errno and the reason in words, naming the path.
struct DeviceLayout {
  int error = 0;
  std::string reason;
  // The folder cannot serve as it is (rather than a failed system call):
  // EPERM, an entry of another user where the device's folder or file
  // belongs; ELOOP, a link there (or a file with a second name); EACCES, a
  // found folder others may write in that holds more than a device, or is
  // sticky.
  bool refused() const;
};

// The device folder itself, as boot lays it out and as a driver makes it
// before it writes there: made when missing (with its parents, 0755 less the
// umask). Found, it must be a folder of this user's (a link to one is
// followed). Found open to group or others' writes, it is closed only when it
// holds nothing but a device's own entries, this user's (Containers,
// Keychain, Logs and Fonts as folders, device.json and the store's files,
// and the driver's own `driver_files`): an earlier run's, under umask 000. A
// sticky one, or one holding anything else, is a folder others share: it is
// refused with its mode left as it was. `created` (optional) receives the
// folders made, outermost first.
DeviceLayout make_device_folder(const std::filesystem::path& dir, std::vector<std::filesystem::path>* created = nullptr,
                                std::span<const std::string_view> driver_files = {});

// The folders boot lays out in the device folder `dir`, those of the
// container of `bundle_id` among them (none of those for an empty id), laid
// out without following a link: each is made when missing, or must be a
// folder of this user's and not a link; one found open to group or others'
// writes is closed (the owner-only ones are 0700 whatever they were) and must
// then hold nothing of another user's. The device's files at their fixed
// names (device.json, store.json, store-transaction-counter,
// Keychain/keychain.plist, Logs/system.log and system.log.1) may not be a
// link, another user's or a second name of a file. Nothing is written or
// changed through a link, and nothing of another user's is changed.
DeviceLayout lay_out_device(const std::filesystem::path& dir, std::string_view bundle_id);

// Sandbox paths; empty before boot.
const std::filesystem::path& device_directory();
const std::filesystem::path& container_directory();  // <device>/Containers/Data/<bundle-id>
std::filesystem::path keychain_file();                 // <device>/Keychain/keychain.plist (outlives the container)
std::filesystem::path fonts_directory();               // <device>/Fonts
std::filesystem::path system_log_file();               // <device>/Logs/system.log
// <device>/Containers/Shared/AppGroup/<group-id>, created with its
// Library/Preferences on first use (as lay_out_device lays folders out).
// Empty before boot, for an id that is not a single path component, or when
// a link or another user's folder is on its way.
std::filesystem::path app_group_container(std::string_view group_id);

// ---- live state (OS side) ---------------------------------------------------
// Starts from the profile at boot. Observers run on the thread that changes
// the state, after the change, and only when it really changed.
using NetworkObserver = std::function<void(const NetworkState&)>;
void set_network_state(const NetworkState& state);
NetworkState network_state();
std::uint64_t add_network_observer(NetworkObserver observer);
void remove_network_observer(std::uint64_t id);

// Low power mode: on a change, posts "NSProcessInfoPowerStateDidChangeNotification"
// (sender: ProcessInfo::shared()) through the default notification centre.
void set_low_power_mode(bool enabled);

// Test support, called by platform::testing::reset() once the test's work has
// ended: unboots the device, dropping the profile, live state, bundles,
// preference domains (pending flushes are discarded, nothing is written),
// system-log clients and file faults.
void reset_for_testing();

}  // namespace platform::os
