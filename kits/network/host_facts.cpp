// Host facts over the process info and the system-control names.
#include "kits/network/host_facts.h"

#include "platform/os/facts.h"
#include "platform/os/process_info.h"

namespace kits {

FABOperatingSystemVersion FABHostOSVersion() {
  const auto version = platform::os::ProcessInfo::shared().operating_system_version();
  return {version.major, version.minor, version.patch};
}

long FABHostOSMajorVersionCode(const FABOperatingSystemVersion& version) {
  return version.major >= 4 && version.major <= 10 ? version.major * 10000 : 0;
}

long FABHostOSMajorVersionCode() { return FABHostOSMajorVersionCode(FABHostOSVersion()); }

std::optional<std::string> FABSysctlString(std::string_view name) {
  auto value = platform::os::sysctl_string(name);
  // The value and its terminator must fit the 128-byte buffer, else the call fails.
  if (value && value->size() > 127) return std::nullopt;
  return value;
}

std::optional<std::string> FABHostOSBuild() { return FABSysctlString("kern.osversion"); }

std::string FABHostOSDisplayVersion() {
  const auto version = FABHostOSVersion();
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

std::optional<std::string> FABHostModel() { return FABSysctlString("hw.machine"); }

}  // namespace kits
