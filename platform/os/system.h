#pragma once
// Booting the simulated device, its sandbox paths, and the OS-side setters of
// live device state (used by the simulator; the app never calls the setters).
// Boot and reset on the thread that becomes the main thread; the live-state
// setters from any thread, observers on the setting thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
// <device>/device.json (the default profile when the file is absent), opens
// the main bundle at `bundle_dir` (its Info.plist must name a
// CFBundleIdentifier), lays out the device folder and the sandbox of that
// bundle id (folders 0755 less the umask and never writable by others;
// Keychain, Logs and the container's Library/Preferences and Library/Cookies
// 0700), sets TZ from the profile, binds the main run loop to the calling
// thread, attaches the system log to console::log_line and copies the device
// facts into the crash-time buffers. Another user's device folder, a
// malformed profile or a bundle without identifier is an Error, and nothing
// is booted.
foundation::Expected<void> boot(const std::filesystem::path& device_dir, const std::filesystem::path& bundle_dir,
                                BootOptions options = {});
bool booted();

// The device folder itself, as boot lays it out and as a driver makes it
// before it writes there: made when missing (with its parents, 0755 less the
// umask), or closed to group and others' writes when found open. EPERM, and
// nothing changed, for a folder of another user (who could swap its profile
// or plant links in it); else 0 or the errno. `created` (optional) receives
// the folders made, outermost first.
int make_device_folder(const std::filesystem::path& dir, std::vector<std::filesystem::path>* created = nullptr);

// Sandbox paths; empty before boot.
const std::filesystem::path& device_directory();
const std::filesystem::path& container_directory();  // <device>/Containers/Data/<bundle-id>
std::filesystem::path keychain_file();                 // <device>/Keychain/keychain.plist (outlives the container)
std::filesystem::path fonts_directory();               // <device>/Fonts
std::filesystem::path system_log_file();               // <device>/Logs/system.log
// <device>/Containers/Shared/AppGroup/<group-id>, created with its
// Library/Preferences on first use. Empty before boot or for an id that is
// not a single path component.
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
